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


def test_bound_and_indirect_secrets_stay_out_of_the_log(make_cluster):
    """Every way a statement hands the vault a secret, with every statement
    and its duration logged: a driver's bound parameters, the function's name
    spelled as the server reads it, a prepared statement, and a function of
    the user's own that raises what it was given."""
    import os
    import subprocess
    import pgcluster

    c = make_cluster(preload=("sealkeep",),
                     conf={"log_statement": "all", "log_min_duration_statement": 0,
                           "sealkeep.passphrase": "vault-pass-phrase-1"})
    c.sql("CREATE EXTENSION sealkeep CASCADE")
    psql = os.path.join(pgcluster.pg_config("--bindir"), "psql")
    bound = [
        "SELECT sealkeep_store($1, $2, 'd') \\bind 'k1' 'BOUND-SECRET-ONE' \\g",
        "SELECT \"sealkeep_store\"($1, $2) \\bind 'k2' 'BOUND-SECRET-TWO' \\g",
        "SELECT public . sealkeep_store /* x */ ($1, $2) \\bind 'k3' 'BOUND-SECRET-THREE' \\g",
    ]
    for line in bound:
        r = subprocess.run([psql, "-X", "-v", "ON_ERROR_STOP=1", "-d", c.dsn()], input=line + "\n",
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    conn = c.connect()
    try:
        cur = conn.cursor()
        cur.execute("PREPARE st(text, text) AS SELECT sealkeep_store($1, $2)")
        cur.execute("EXECUTE st('k4', 'PREPARED-SECRET')")
        cur.execute("DO $$DECLARE v text := 'RAISED-SECRET'; BEGIN "
                    "PERFORM sealkeep_store('k5', v, 'd'); RAISE WARNING 'kept %', v; END$$")
        # literal forms that message text does not show as literals
        cur.execute("SELECT sealkeep_store('k6', E'x\\'ESCAPED-SECRET')")
        cur.execute("SELECT sealkeep_store('k7', text'TYPED-SECRET')")
        cur.execute("SELECT sealkeep_store('k8', $q$DOLLAR-SECRET$q$)")
        # a role's password, whichever library of the suite keeps the log
        cur.execute("CREATE ROLE pw PASSWORD'ROLE-PASSWORD-SECRET'")
        cur.execute("SELECT 'done-marker'")
    finally:
        conn.close()
    assert c.sql("SELECT sealkeep_fetch('k2')") == [("BOUND-SECRET-TWO",)]
    c.wait_for_log("done-marker")
    log = c.log_text()
    for secret in ("BOUND-SECRET-ONE", "BOUND-SECRET-TWO", "BOUND-SECRET-THREE",
                   "PREPARED-SECRET", "RAISED-SECRET", "ESCAPED-SECRET", "TYPED-SECRET",
                   "DOLLAR-SECRET", "ROLE-PASSWORD-SECRET", "vault-pass-phrase-1"):
        assert secret not in log, secret
    # the lines are still there, with their values masked
    assert "Parameters: $1 = '********', $2 = '********'" in log
    assert "sealkeep_store('********', text'********')" in log
    assert "statement: (not shown: it may hold a secret)" in log
