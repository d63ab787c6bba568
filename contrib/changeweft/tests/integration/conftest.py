import pytest


@pytest.fixture
def cdc(make_cluster):
    # decoding reads only flushed WAL: commits must be flushed when they return
    c = make_cluster(conf={"wal_level": "logical", "max_replication_slots": 4,
                           "max_wal_senders": 4, "synchronous_commit": "on",
                           "output_plugin_libraries": "pgoutput, test_decoding, changeweft"})
    c.sql("CREATE EXTENSION norvane_types")
    return c
