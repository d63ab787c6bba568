"""env.get() from JavaScript: values from edgescript_env, values kept in the
sealkeep vault (fetched and audited at every read), and the errors when an
extension is missing."""
import pytest

from pgcluster import Cluster


@pytest.fixture(scope="module")
def cl(stage):
    c = Cluster(stage, conf={"sealkeep.passphrase": "vault pass"}).init().start()
    yield c
    c.destroy()


def run(conn, body, dbname=None):
    import psycopg2
    with conn.cursor() as cur:
        cur.execute("CREATE OR REPLACE FUNCTION env_probe() RETURNS jsonb LANGUAGE js AS %s", (body,))
        try:
            cur.execute("SELECT env_probe()")
            return cur.fetchone()[0], None
        except psycopg2.Error as e:
            return None, (e.pgcode, e.diag.message_primary)


def test_env_values_and_vault(cl):
    cl.sql("CREATE DATABASE envdb")
    conn = cl.connect("envdb")
    with conn.cursor() as cur:
        cur.execute("CREATE EXTENSION edgescript")
        cur.execute("INSERT INTO edgescript_env VALUES ('PLAIN', 'p', NULL), ('NOTHING', NULL, NULL), "
                    "('SECRET', NULL, 'api-key'), ('GONE', NULL, 'no-such-key')")
    body = "return [env.get('PLAIN'), env.PLAIN, env.has('PLAIN'), env.get('missing') ?? 'undef', " \
           "env.NOTHING ?? 'undef', env.has('NOTHING')]"
    res, err = run(conn, body)
    assert res == ["p", "p", True, "undef", "undef", False], err
    res, err = run(conn, "return env.get('SECRET')")
    assert err == ("55000", 'SqlError: secret "SECRET" is stored in the vault, but sealkeep is not installed')
    # caught in JavaScript, the statement goes on
    res, err = run(conn, "try { env.get('SECRET') } catch (e) { return [e.name, e.sqlstate] }")
    assert res == ["SqlError", "55000"], err
    with conn.cursor() as cur:
        cur.execute("CREATE EXTENSION sealkeep CASCADE")
        cur.execute("SELECT sealkeep_store('api-key', 'the secret')")
    res, err = run(conn, "return [env.get('SECRET'), env.has('SECRET'), env.SECRET, env.get('GONE') ?? 'undef']")
    assert res == ["the secret", True, "the secret", "undef"], err
    with conn.cursor() as cur:
        cur.execute("SELECT operation, key_name FROM sealkeep_audit WHERE operation LIKE 'FETCH%' ORDER BY id")
        assert cur.fetchall() == [("FETCH", "api-key")] * 3 + [("FETCH_NOT_FOUND", "no-such-key")]
    # env is read-only
    res, err = run(conn, "'use strict'; env.X = 1; return 1")
    assert err and err[0] == "38000" and "TypeError" in err[1]
    # the lookup runs as the function's owner, not the caller
    with conn.cursor() as cur:
        cur.execute("CREATE ROLE env_caller")
        cur.execute("GRANT EXECUTE ON FUNCTION env_probe() TO env_caller")
        cur.execute("CREATE OR REPLACE FUNCTION env_probe() RETURNS jsonb LANGUAGE js AS "
                    "$$ return env.get('PLAIN') $$")
        cur.execute("SET ROLE env_caller")
        cur.execute("SELECT env_probe()")
        assert cur.fetchone()[0] == "p"
        cur.execute("RESET ROLE")
    conn.close()


def test_env_without_the_extension(cl):
    cl.sql("CREATE DATABASE noext")
    conn = cl.connect("noext")
    with conn.cursor() as cur:
        cur.execute("CREATE EXTENSION edgescript")
        cur.execute("DROP EXTENSION edgescript")
        # the language is gone with the extension: a bare handler keeps js callable
        cur.execute("CREATE FUNCTION h() RETURNS language_handler AS 'edgescript', 'edgescript_call_handler' LANGUAGE C")
        cur.execute("CREATE LANGUAGE js HANDLER h")
    res, err = run(conn, "return env.get('X')")
    assert err == ("55000", "SqlError: env.get() needs the edgescript extension in this database")
    conn.close()
