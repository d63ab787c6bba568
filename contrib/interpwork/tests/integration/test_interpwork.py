"""interpwork's setting, loaded in a session and preloaded."""
import psycopg2
import pytest


def test_setting_after_load(make_cluster):
    c = make_cluster()
    c.sql("CREATE ROLE plain LOGIN")
    conn = c.connect()
    try:
        cur = conn.cursor()
        cur.execute("CREATE EXTENSION interpwork")
        # before the library is loaded the name is an ordinary placeholder
        cur.execute("SELECT current_setting('interpwork.executable', true)")
        assert cur.fetchone() == (None,)
        cur.execute("LOAD 'interpwork'")
        cur.execute("SHOW interpwork.executable")
        assert cur.fetchone() == ("python3",)
        cur.execute("SET interpwork.executable = '/opt/py/bin/python3'")
        cur.execute("SHOW interpwork.executable")
        assert cur.fetchone() == ("/opt/py/bin/python3",)
        with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
            cur.execute("SET interpwork.bogus = 1")
        cur.execute("SET ROLE plain")
        with pytest.raises(psycopg2.errors.InsufficientPrivilege):
            cur.execute("SET interpwork.executable = 'python'")
        cur.execute("SHOW interpwork.executable")
        assert cur.fetchone() == ("/opt/py/bin/python3",)
        # the superuser's choice was for this session only
        cur.execute("RESET ROLE; RESET interpwork.executable; SHOW interpwork.executable")
        assert cur.fetchone() == ("python3",)
    finally:
        conn.close()


def test_preloaded_with_configured_value(make_cluster):
    c = make_cluster(preload=("interpwork",), conf={"interpwork.executable": "/usr/bin/python3.11"})
    assert c.sql("SHOW interpwork.executable") == [("/usr/bin/python3.11",)]
    with pytest.raises(psycopg2.errors.InsufficientPrivilege):
        c.sql("CREATE ROLE plain LOGIN; SET ROLE plain; SET interpwork.executable = 'x'")
    # nothing is callable: the library exports no SQL function
    assert c.sql("SELECT count(*) FROM pg_proc WHERE prosrc LIKE 'interpwork%'") == [(0,)]
