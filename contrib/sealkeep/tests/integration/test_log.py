"""The vault's secret arguments never reach the server log: a failed call's
statement is left out and a logged statement has its literals masked."""
import psycopg2
import pytest


def test_failed_calls_do_not_log_their_secrets(make_cluster):
    # preloaded, the hook sees the lines a backend logs before its first call
    c = make_cluster(preload=("sealkeep",), conf={"log_min_error_statement": "error"})
    c.sql("CREATE EXTENSION sealkeep CASCADE")
    calls = [
        "SELECT sealkeep_store('api_key', 'TOP-SECRET-VALUE', 'd')",      # no passphrase set
        "SELECT sealkeep_rotate_key($$OLD-PASS-PHRASE$$, E'NEW-PASS-PHRASE')",
    ]
    for stmt in calls:
        with pytest.raises(psycopg2.Error):
            c.sql(stmt)
    conn = c.connect()
    try:
        cur = conn.cursor()
        cur.execute("SET log_statement = 'all'")
        with pytest.raises(psycopg2.Error):
            cur.execute("SELECT sealkeep_store('k', 'LOGGED-SECRET')")
    finally:
        conn.close()
    c.wait_for_log(r"sealkeep_store\('\*\*\*\*\*\*\*\*', '\*\*\*\*\*\*\*\*'\)")
    log = c.log_text()
    for secret in ("TOP-SECRET-VALUE", "OLD-PASS-PHRASE", "NEW-PASS-PHRASE", "LOGGED-SECRET"):
        assert secret not in log
    assert "sealkeep.passphrase is not set" in log
