"""streamtap's registry functions and its worker's poll cycle."""
import time

import psycopg2
import pytest


def test_registry_functions(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION streamtap")
    c.sql("""INSERT INTO streamtap_consumers (consumer_name, consumer_type, brokers, topic_or_stream)
             VALUES ('orders', 'kafka', 'b1:9092', 'orders-topic'),
                    ('clicks', 'kinesis', NULL, 'click-stream'),
                    ('it''s', 'kafka', NULL, 'q')""")
    c.sql("""INSERT INTO streamtap_stats SELECT consumer_id, 42, '2024-01-01 00:00:00+00'
             FROM streamtap_consumers WHERE consumer_name = 'orders'""")
    c.sql("SELECT kafka_consumer_start('orders')")
    c.sql("SELECT kafka_consumer_start('it''s')")
    c.sql("SELECT kafka_consumer_start('nobody')")  # no such consumer: not an error
    c.sql("SELECT kafka_consumer_stop('it''s')")
    rows = c.sql("SELECT consumer_name, consumer_type, topic_or_stream, status, messages_received, "
                 "last_polled_at::text FROM kafka_consumer_status()")
    assert rows == [
        ("clicks", "kinesis", "click-stream", "stopped", 0, None),
        ("it's", "kafka", "q", "stopped", 0, None),
        ("orders", "kafka", "orders-topic", "running", 42, "2024-01-01 00:00:00+00"),
    ]


def test_settings_without_preload(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION streamtap")
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("LOAD 'streamtap'")
    cur.execute("SHOW streamtap.poll_interval_ms")
    assert cur.fetchone() == ("1000",)
    cur.execute("SHOW streamtap.database")
    assert cur.fetchone() == ("postgres",)
    # the prefix is not reserved without preloading: unknown names are placeholders
    cur.execute("SET streamtap.no_such_setting = 'x'")
    conn.close()
    assert not c.sql("SELECT 1 FROM pg_stat_activity WHERE backend_type = 'streamtap'")


# ALTER SYSTEM values of the poll interval around its bounds: (value, accepted)
INTERVALS = [("50", False), ("99", False), ("100", True), ("60000", True), ("60001", False)]


def test_worker_cycles(make_cluster):
    c = make_cluster(preload=("streamtap",),
                     conf={"streamtap.poll_interval_ms": 100, "log_min_messages": "debug1"})
    c.wait_for_log(r'streamtap: background worker started, poll_interval=100ms, database="postgres"')
    # no registry yet: the cycles pass without errors until it appears
    c.sql("CREATE EXTENSION streamtap")
    c.sql("""INSERT INTO streamtap_consumers (consumer_name, consumer_type, topic_or_stream, status)
             VALUES ('clicks', 'kinesis', 'click-stream', 'running'),
                    ('quiet', 'kinesis', 'other', 'stopped')""")
    c.sql("INSERT INTO streamtap_stats (consumer_id) SELECT consumer_id FROM streamtap_consumers")
    line = r'streamtap: Kinesis consumer "clicks" poll deferred \(requires bucketlink for HTTP transport\)'
    c.wait_for_log(line + r"(.|\n)*" + line)
    log = c.log_text()
    assert '"quiet"' not in log
    assert "ERROR" not in log
    assert c.sql("SELECT messages_received, last_polled_at FROM streamtap_stats ORDER BY 1") == \
        [(0, None), (0, None)]
    # between cycles the worker waits under its own event; a sample taken while
    # it polls shows none, so look until one lands in the wait
    deadline = time.monotonic() + 60
    while True:
        seen = c.sql("SELECT wait_event FROM pg_stat_activity WHERE backend_type = 'streamtap'")
        if seen == [("NorvaneKafkaMain",)] or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert seen == [("NorvaneKafkaMain",)]
    # the worker runs at the lowest interval; values outside the range are refused
    for value, ok in INTERVALS:
        if ok:
            c.sql(f"ALTER SYSTEM SET streamtap.poll_interval_ms = {value}")
        else:
            with pytest.raises(psycopg2.Error) as e:
                c.sql(f"ALTER SYSTEM SET streamtap.poll_interval_ms = {value}")
            assert e.value.pgcode == "22023", value
    c.sql("ALTER SYSTEM RESET streamtap.poll_interval_ms")
