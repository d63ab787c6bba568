"""connmux's pool table and settings on a preloading cluster (without
preloading: test/integration/test_without_preloading.py)."""
import time

import psycopg2
import pytest


def test_status_settings_reset_and_reload(make_cluster):
    c = make_cluster(preload=("connmux",), conf={"connmux.port": 6543})
    c.wait_for_log(r"connmux: connection pooler started on port 6543 \(pool_size=20\)")
    c.sql("CREATE EXTENSION connmux")
    assert c.sql("SELECT * FROM pool_status()") == []
    deadline = time.monotonic() + 10
    while c.sql("SELECT value FROM pool_settings() WHERE key = 'running'") != [("true",)]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert c.sql("SELECT * FROM pool_settings()") == [
        ("pool_port", "6543"), ("pool_size", "20"), ("running", "true"), ("num_pools", "0")]

    conn = c.connect()
    cur = conn.cursor()
    cur.execute("SELECT pool_reset('x')")
    assert any('connmux: pool "x" not found' in n for n in conn.notices)
    cur.execute("SELECT pool_reset(NULL)")
    cur.execute("SELECT pool_reset()")
    conn.close()

    c.sql("ALTER SYSTEM SET connmux.port = 7001")
    c.sql("ALTER SYSTEM SET connmux.size = 5")
    c.sql("SELECT pg_reload_conf()")
    c.wait_for_log(r"connmux: configuration reloaded \(port=7001, pool_size=5\)", timeout=10)

    # a session started after the reload reports the new values
    reloaded = [("pool_port", "7001"), ("pool_size", "5"), ("running", "true"), ("num_pools", "0")]
    assert c.sql("SELECT * FROM pool_settings()") == reloaded
    # preloaded, a misspelt setting is refused rather than kept as a placeholder
    with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
        c.sql("SET connmux.nothing = 1")
    c.sql("CREATE ROLE pooluser LOGIN")
    with pytest.raises(psycopg2.Error) as e:
        c.sql("SELECT pool_reset()", user="pooluser")
    assert e.value.pgcode == "42501"
    assert c.sql("SELECT * FROM pool_settings()", user="pooluser") == reloaded
