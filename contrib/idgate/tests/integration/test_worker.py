"""The mail outbox worker on a preloaded cluster."""
import os
import signal

import pytest

from waiting import wait_for_value


def worker_pid(c):
    rows = c.sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'idgate'")
    return rows[0][0] if rows else None


def configure(c, port):
    c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr, from_name)"
          " VALUES (%s, 'none', 'noreply@example.org', 'Example')", (f"smtp://127.0.0.1:{port}",))


def test_without_preload_settings_exist_and_no_worker(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION idgate CASCADE")
    conn = c.connect()
    with conn.cursor() as cur:
        cur.execute("SELECT idgate_have_curl(), idgate_have_webauthn(), idgate_saml_available()")
        assert cur.fetchone() == (True, True, True)
        cur.execute("SELECT current_setting('idgate.database'), current_setting('idgate.mail_interval')")
        assert cur.fetchone() == ("postgres", "5s")
    conn.close()
    assert c.sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'idgate'") == [(0,)]


def test_outbox_is_delivered(idgate_cluster, smtp_server):
    peer = smtp_server()
    c = idgate_cluster({"idgate.mail_interval": 1})
    c.wait_for_log(r'idgate: mail worker started for database "postgres"')
    configure(c, peer.port)
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES"
          " ('a@example.com', 'first', 'one'), ('b@example.com', 'second', 'two'),"
          " ('bad address@example.com', 'third', 'three')")
    wait_for_value(c, "SELECT count(*) = 2 FROM auth.email_outbox WHERE sent_at IS NOT NULL")
    wait_for_value(c, "SELECT last_error FROM auth.email_outbox WHERE subject = 'third'")
    assert sorted(m[0].rcpt_tos[0] for m in peer.messages) == ["a@example.com", "b@example.com"]
    rows = c.sql("SELECT subject, message_id IS NOT NULL, last_error FROM auth.email_outbox ORDER BY id")
    assert rows[:2] == [("first", True, None), ("second", True, None)]
    assert rows[2][2] == "invalid recipient address"
    assert c.sql("SELECT query FROM pg_stat_activity WHERE backend_type = 'idgate'") \
        == [("idgate: mail outbox",)]


def test_interval_zero_pauses(idgate_cluster, smtp_server):
    peer = smtp_server()
    c = idgate_cluster({"idgate.mail_interval": 0})
    configure(c, peer.port)
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('a@example.com', 's', 't')")
    # Each reload wakes the worker; the application name it reports shows it
    # has re-read the configuration. It handles one wake-up at a time, so
    # once the third name shows, a cycle the first two woke would be done.
    for i in range(3):
        c.sql(f"ALTER SYSTEM SET application_name = 'idgate-probe-{i}'")
        c.sql("SELECT pg_reload_conf()")
        wait_for_value(c, "SELECT application_name = 'idgate-probe-%d' FROM pg_stat_activity"
                          " WHERE backend_type = 'idgate'" % i)
    assert c.sql("SELECT query FROM pg_stat_activity WHERE backend_type = 'idgate'") == [("",)]
    assert c.sql("SELECT count(*) FROM auth.email_outbox WHERE sent_at IS NULL") == [(1,)]
    assert peer.messages == []

    c.sql("ALTER SYSTEM SET idgate.mail_interval = 1")
    c.sql("SELECT pg_reload_conf()")
    wait_for_value(c, "SELECT sent_at IS NOT NULL FROM auth.email_outbox")
    assert len(peer.messages) == 1


def test_failing_cycles_and_restart(idgate_cluster):
    c = idgate_cluster({"idgate.mail_interval": 1})
    c.wait_for_log(r"mail worker started")
    c.sql("CREATE OR REPLACE FUNCTION auth.process_outbox() RETURNS integer LANGUAGE plpgsql"
          " AS $$ BEGIN RAISE EXCEPTION 'relay unavailable'; END $$")
    pid = wait_for_value(c, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'idgate'")
    c.wait_for_log(r"(?s)ERROR:  relay unavailable.*ERROR:  relay unavailable")
    assert worker_pid(c) == pid

    # a worker that dies is started again by the server
    c.sql("SELECT pg_terminate_backend(%s)", (pid,))
    c.wait_for_log(r"(?s)mail worker started.*mail worker started", timeout=60)
    new_pid = wait_for_value(c, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'idgate'")
    assert new_pid != pid


def test_missing_extension_is_quiet(idgate_cluster, smtp_server):
    c = idgate_cluster({"idgate.mail_interval": 1}, create=False)
    c.wait_for_log(r"mail worker started")
    wait_for_value(c, "SELECT query = 'idgate: mail outbox' FROM pg_stat_activity WHERE backend_type = 'idgate'")
    assert "ERROR" not in c.log_text()


def test_relay_password_from_the_vault_needs_the_vault(cluster):
    cluster.sql("INSERT INTO auth.email_settings (smtp_url, username, password_secret, from_addr)"
                " VALUES ('smtp://127.0.0.1:9', 'mailer', 'smtp-relay', 'noreply@example.org')")
    conn = cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET ROLE auth_admin")
            with pytest.raises(Exception) as ei:
                cur.execute("SELECT auth.process_outbox()")
            assert "names a vault secret but sealkeep is not installed" in str(ei.value)
    finally:
        conn.close()


def test_relay_secret_is_fetched_only_when_mail_is_due(idgate_cluster):
    c = idgate_cluster({"idgate.mail_interval": 0, "sealkeep.passphrase": "vault pass"})
    c.sql("CREATE EXTENSION sealkeep CASCADE")
    c.sql("SELECT sealkeep_store('smtp-relay', 'relay password')")
    c.sql("GRANT EXECUTE ON FUNCTION sealkeep_fetch(text) TO auth_admin")
    c.sql("INSERT INTO auth.email_settings (smtp_url, username, password_secret, from_addr,"
          " timeout_ms) VALUES ('smtp://127.0.0.1:9', 'mailer', 'smtp-relay',"
          " 'noreply@example.org', 1000)")
    fetches = "SELECT count(*) FROM sealkeep_audit WHERE operation = 'FETCH'"
    conn = c.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET ROLE auth_admin")
            for _ in range(3):
                cur.execute("SELECT auth.process_outbox()")
            assert c.sql(fetches)[0][0] == 0
            c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text)"
                  " VALUES ('a@example.org', 'hi', 'body'), ('b@example.org', 'hi', 'body')")
            cur.execute("SELECT auth.process_outbox()")
            assert c.sql(fetches)[0][0] == 1
    finally:
        conn.close()


def test_outbox_gives_up_after_its_attempts(idgate_cluster, smtp_server, dropping_server):
    c = idgate_cluster({"idgate.mail_interval": 0})
    c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr, max_attempts, timeout_ms)"
          " VALUES (%s, 'none', 'noreply@example.org', 2, 5000)",
          (f"smtp://127.0.0.1:{dropping_server}",))
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('a@example.com', 'lost', 'x')")
    assert [c.sql("SELECT auth.process_outbox()")[0][0] for _ in range(3)] == [0, 0, 0]
    rows = c.sql("SELECT attempts, last_error IS NOT NULL, sent_at FROM auth.email_outbox")
    assert rows == [(2, True, None)]
    # a relay that works again sends what is new, never what was given up
    peer = smtp_server()
    c.sql("UPDATE auth.email_settings SET smtp_url = %s", (f"smtp://127.0.0.1:{peer.port}",))
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('b@example.com', 'new', 'y')")
    assert c.sql("SELECT auth.process_outbox()") == [(1,)]
    assert [m[0].rcpt_tos for m in peer.messages] == [["b@example.com"]]
    assert c.sql("SELECT subject, attempts, sent_at IS NOT NULL FROM auth.email_outbox ORDER BY id") == \
        [("lost", 2, False), ("new", 1, True)]


def test_concurrent_outbox_runs_send_each_message_once(idgate_cluster, smtp_server):
    # the first run's transaction is still open, holding what it sent, when
    # a second run starts: that one takes only what came in since
    peer = smtp_server()
    c = idgate_cluster({"idgate.mail_interval": 0})
    configure(c, peer.port)
    c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES"
          " ('a@example.com', 's', 't'), ('b@example.com', 's', 't')")
    first = c.connect(autocommit=False)
    try:
        with first.cursor() as cur:
            cur.execute("SELECT auth.process_outbox()")
            assert cur.fetchone()[0] == 2
            c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('c@example.com', 's', 't')")
            # (a run that waited for the first one's rows would fail here, not hang)
            assert c.sql("SET lock_timeout = '30s'; SELECT auth.process_outbox()") == [(1,)]
        first.commit()
    finally:
        first.close()
    assert c.sql("SELECT auth.process_outbox()") == [(0,)]
    assert sorted(m[0].rcpt_tos[0] for m in peer.messages) == \
        ["a@example.com", "b@example.com", "c@example.com"]
    assert c.sql("SELECT count(*) FROM auth.email_outbox WHERE sent_at IS NOT NULL AND attempts = 1") == [(3,)]
