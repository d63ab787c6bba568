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


# Each case: the statements one session runs (an error is expected of some),
# and the secret none of the lines they log may show. "psql:" runs the rest
# through psql, for the extended protocol's own lines; a statement written
# "task:..." or "job:..." is a dagrunner task's or a ticktable job's command,
# run by the worker (and handed over hex-coded, so that only the worker's
# lines could show it). A case of three has what more it needs: other
# deliverables, or the README's words for a form the log does not cover,
# whose secret may then be in the log (never in the query store).
NOT_COVERED_WRAPPER = "through a function of your own that passes its"
NOT_COVERED_BUILT = "a name built while it runs"
SERVER_JWT_SECRET = "SERVER-JWT-SECRET-0123456789abcdefgh"
LEAK_CASES = [
    # a line comment ends at a carriage return as well as at a newline
    (["SELECT sealkeep_store('c1', --x\r'CR-COMMENT-SECRET')"], "CR-COMMENT-SECRET"),
    (["SET trailwatch--\r.encryption_key = 'CR-NAME-SECRET'"], "CR-NAME-SECRET"),
    # an E'' literal goes on, escapes and all, past a newline into the next quote
    (["SELECT sealkeep_store('c2', E'x'\n'\\'CONTINUED-SECRET')"], "CONTINUED-SECRET"),
    # with standard_conforming_strings off a backslash escapes in a plain literal
    (["SET standard_conforming_strings = off",
      "SELECT sealkeep_store('c3', 'x\\'NONSTANDARD-SECRET')"], "NONSTANDARD-SECRET"),
    # ... and with it on, the same mistyped literal is a syntax error near the secret
    (["SELECT sealkeep_store('c4', 'x\\'MISESCAPEDSECRET rest')"], "MISESCAPEDSECRET"),
    # a secret left unquoted is a column the server names in its error, and
    # a literal that does not cast is quoted in one
    (["SELECT sealkeep_store('c5', \"UNQUOTED-SECRET\")"], "UNQUOTED-SECRET"),
    (["SELECT sealkeep_store('c6', 'UNCAST-SECRET'::int::text)"], "UNCAST-SECRET"),
    # a vault value fetched, then shown by a failed cast or a RAISE of it
    (["SELECT sealkeep_store('f1', 'FETCHED-VALUE-SECRET')",
      "SELECT sealkeep_fetch('f1')::int"], "FETCHED-VALUE-SECRET"),
    (["SELECT sealkeep_store('f2', 'RAISED-VALUE-SECRET')",
      "DO $$BEGIN RAISE WARNING 'got %', sealkeep_fetch('f2'); END$$"], "RAISED-VALUE-SECRET"),
    # a secret setting's current value in a failed statement that names nothing
    (["SET sealkeep.passphrase = 'SETTING-VALUE-SECRET'", "SELECT 'SETTING-VALUE-SECRET'::int"],
     "SETTING-VALUE-SECRET"),
    # a password statement a function runs shows in the error's context
    (["CREATE FUNCTION set_pw(r text, p text) RETURNS void LANGUAGE plpgsql AS "
      "$$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', r, p); END$$",
      "SELECT set_pw('no_such_role', 'CONTEXT-PW-' || 'SECRET')"], "CONTEXT-PW-SECRET"),
    # the QUERY line of dynamic SQL that does not parse, with a typed literal
    (["DO $$BEGIN EXECUTE 'SELECT sealkeep_store(''q'', text''QUERY-TYPED-' || "
      "'SECRET'', 1 +)'; END$$"], "QUERY-TYPED-SECRET"),
    # a prepared secret statement's EXECUTE that fails
    (["PREPARE st7(text, text) AS SELECT sealkeep_store($1, $2)",
      "EXECUTE st7('c7', 'EXECUTE-ERROR-SECRET' || (1/0)::text)"], "EXECUTE-ERROR-SECRET"),
    # ... and the prepared statement's text the server shows beside an EXECUTE
    (["PREPARE st9(text) AS SELECT sealkeep_store('c9', text'PREPARED-TYPED-SECRET' || $1)",
      "EXECUTE st9('x')"], "PREPARED-TYPED-SECRET"),
    (["PREPARE \"St8\"(text, text) AS SELECT sealkeep_store($1, $2)",
      "EXECUTE /* x */ \"St8\"('c8', 'QUOTED-EXECUTE-SECRET' || (1/0)::text)"], "QUOTED-EXECUTE-SECRET"),
    # a secret setting set through pg_settings, named by a pattern
    (["UPDATE pg_settings SET setting = 'PG-SETTINGS-SECRET' WHERE name LIKE 'sealkeep.passphras_'"],
     "PG-SETTINGS-SECRET"),
    # a password statement's duration lines under the extended protocol
    (["psql:", "CREATE ROLE pw9 PASSWORD 'x' /* EXTENDED-COMMENT-SECRET */ \\bind \\g"],
     "EXTENDED-COMMENT-SECRET"),
    # a user mapping's key password, and a password inside a connection URI
    (["CREATE FOREIGN DATA WRAPPER leak_fdw", "CREATE SERVER leak_srv FOREIGN DATA WRAPPER leak_fdw",
      "CREATE USER MAPPING FOR postgres SERVER leak_srv OPTIONS (sslpassword 'SSL-KEY-SECRET')"],
     "SSL-KEY-SECRET"),
    (["CREATE SUBSCRIPTION leak_sub CONNECTION 'postgresql://rep:URI-KEY-SECRET@127.0.0.1:1/x' "
      "PUBLICATION p WITH (connect = false)"], "URI-KEY-SECRET"),
    # the gateway's signing function takes a secret, as a literal or bound
    (["SELECT wirehall_jwt_sign('{\"role\": \"anon\"}', 'JWT-LITERAL-SECRET-0123456789abcdef')"],
     "JWT-LITERAL-SECRET-0123456789abcdef", {"needs": ("wirehall",)}),
    (["psql:", "SELECT wirehall_jwt_sign($1, $2) \\bind '{}' 'JWT-BOUND-SECRET-0123456789abcdefgh' \\g"],
     "JWT-BOUND-SECRET-0123456789abcdefgh", {"needs": ("wirehall",)}),
    # ... and what it was given is masked later in the transaction, where
    # the statement names nothing
    (["CREATE FUNCTION app_sign(s text) RETURNS text LANGUAGE plpgsql AS $$BEGIN "
      "PERFORM wirehall_jwt_sign('{}', s); RAISE WARNING 'signed with %', s; RETURN 'ok'; END$$",
      "psql:", "SET log_parameter_max_length = 0;",
      "SELECT app_sign($1) \\bind 'JWT-RAISED-SECRET-0123456789abcdefgh' \\g"],
     "JWT-RAISED-SECRET-0123456789abcdefgh", {"needs": ("wirehall",)}),
    # a secret setting in capitals, and the signing secret's own value
    (["SELECT set_config('WIREHALL.JWT_SECRET', 'UPPER-SETTING-SECRET-0123456789abcdef', false)"],
     "UPPER-SETTING-SECRET-0123456789abcdef", {"needs": ("stmtlog",)}),
    ([f"SELECT length('{SERVER_JWT_SECRET}')"], SERVER_JWT_SECRET, {"needs": ("stmtlog",)}),
    (["SELECT sealkeep_store('s1', 'STORED-LITERAL-SECRET')"], "STORED-LITERAL-SECRET",
     {"needs": ("stmtlog",)}),
    # a worker's unit failing on a secret: its warning is masked as the
    # session's error would be, also when the command names nothing but the
    # vault was handed the value before
    (["task:SELECT sealkeep_store('t1', 'TASK-CAST-SECRET'::int::text)"], "TASK-CAST-SECRET",
     {"needs": ("dagrunner",)}),
    (["job:SELECT sealkeep_store('j1', 'JOB-CAST-SECRET'::int::text)"], "JOB-CAST-SECRET",
     {"needs": ("ticktable",)}),
    (["CREATE FUNCTION app_store_then_cast(k text, v text) RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN PERFORM sealkeep_store(k, v); RETURN v::int; END$$",
      "task:SELECT app_store_then_cast('t2', 'TASK-WRAPPED-SECRET')"], "TASK-WRAPPED-SECRET",
     {"needs": ("dagrunner",)}),
    # not covered in the log: a statement that names no secret before it runs
    (["CREATE FUNCTION app_store(k text, v text) RETURNS void LANGUAGE sql "
      "AS $$SELECT sealkeep_store(k, v)$$",
      "SELECT app_store('w1', 'WRAPPER-LITERAL-SECRET')"], "WRAPPER-LITERAL-SECRET",
     {"needs": ("stmtlog",), "readme": NOT_COVERED_WRAPPER}),
    (["DO $$BEGIN EXECUTE format('SELECT %s(%L, %L)', concat('sealkeep', '_store'), 'w2', "
      "'BUILT-NAME-SECRET'); END$$"], "BUILT-NAME-SECRET",
     {"needs": ("stmtlog",), "readme": NOT_COVERED_BUILT}),
    # ... and what the README offers for it: bound, with parameters not logged
    (["psql:", "SET log_parameter_max_length = 0;",
      "SELECT app_store($1, $2) \\bind 'w3' 'WRAPPER-BOUND-SECRET' \\g"], "WRAPPER-BOUND-SECRET",
     {"needs": ("stmtlog",)}),
]


def run_leak_cases(c, cases):
    """Runs each case's statements in a session of its own, and the workers'
    commands after them all; returns once every command has run."""
    import os
    import subprocess
    import pgcluster
    from waiting import wait_until

    psql = os.path.join(pgcluster.pg_config("--bindir"), "psql")
    tasks, jobs = [], []
    for case in cases:
        stmts = case[0]
        session = [x for x in stmts if not x.startswith(("task:", "job:"))]
        tasks += [x[5:] for x in stmts if x.startswith("task:")]
        jobs += [x[4:] for x in stmts if x.startswith("job:")]
        if "psql:" in session:
            at = session.index("psql:")
            session, through_psql = session[:at], session[at + 1:]
        else:
            through_psql = []
        conn = c.connect()
        try:
            for stmt in session:
                try:
                    conn.cursor().execute(stmt)
                except psycopg2.Error:
                    pass
        finally:
            conn.close()
        if through_psql:
            r = subprocess.run([psql, "-X", "-d", c.dsn()], input="\n".join(through_psql) + "\n",
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
    runs = []
    for i, command in enumerate(tasks):
        t = c.sql("INSERT INTO pipeline_tasks (task_name, command) "
                  "VALUES (%s, convert_from(decode(%s, 'hex'), 'UTF8')) RETURNING task_id",
                  (f"leak{i}", command.encode().hex()))[0][0]
        runs.append(c.sql("INSERT INTO pipeline_task_runs (run_id, task_id) VALUES (1, %s) "
                          "RETURNING task_run_id", (t,))[0][0])
    jobids = [c.sql("SELECT cron_schedule('* * * * *', convert_from(decode(%s, 'hex'), 'UTF8'))",
                    (command.encode().hex(),))[0][0] for command in jobs]
    wait_until(lambda: all(c.sql("SELECT status IN ('completed', 'failed') FROM pipeline_task_runs "
                                 "WHERE task_run_id = %s", (r,))[0][0] for r in runs),
               what="the tasks' runs")
    wait_until(lambda: all(c.sql("SELECT count(*) FROM ticktable_job_run_details WHERE jobid = %s",
                                 (j,))[0][0] for j in jobids),
               what="the jobs' runs")
    for j in jobids:
        c.sql("SELECT cron_unschedule(%s)", (j,))
    return runs, jobids


def test_no_reading_of_a_statement_lets_its_secret_through(make_cluster):
    """Every line of every statement logged, and each case's secret in none:
    the literal forms SQL's scanner reads differently from message text, a
    statement's tokens in its error, and secrets reached by a way that names
    no secret in the statement itself."""
    c = make_cluster(preload=("sealkeep",),
                     conf={"log_statement": "all", "log_min_duration_statement": 0,
                           "log_min_error_statement": "error",
                           "sealkeep.passphrase": "vault-pass-phrase-2"})
    c.sql("CREATE EXTENSION sealkeep CASCADE")
    cases = [case for case in LEAK_CASES if len(case) == 2]
    run_leak_cases(c, cases)
    c.sql("SELECT 'cases-done-marker'")
    c.wait_for_log("cases-done-marker")
    log = c.log_text()
    leaked = [secret for _, secret in cases if secret in log]
    assert leaked == []
    # the lines are still there, masked rather than dropped
    for line in ("column \"********\" does not exist", "ERROR:  division by zero",
                 "QUERY:  SELECT sealkeep_store('********', text'********', 1 +)",
                 "statement: UPDATE pg_settings SET setting = '********'",
                 "ms  statement: (not shown: it may hold a secret)"):
        assert line in log, line


def suite_stage(stage, names):
    """The deliverables beside the vault that the cases need: from this run's
    stage, or from the build when the run is limited to the vault."""
    import os
    import pgcluster

    def has_all(st):
        return all(os.path.exists(os.path.join(st.libdir, n + ".so")) for n in names)

    if has_all(stage):
        return stage
    try:
        st = pgcluster.Stage(os.environ.get("NORVANE_BUILD_DIR"), ["sealkeep"] + list(names))
    except Exception:
        st = None
    if st is None or not has_all(st):
        pgcluster.missing_dependency(f"{', '.join(names)} not built")
    return st


def test_every_case_stays_out_of_the_log_and_the_query_store(stage):
    """Every case again, on a server that also runs the workers, the gateway's
    functions and the query store: no case's secret in any line (unless the
    README says its form is not covered) nor in any statement the store
    keeps, which is read by pg_read_all_stats."""
    import os
    import pgcluster
    from fakeclock import start_with_clock

    needed = ["wirehall", "stmtlog", "dagrunner", "ticktable"]
    st = suite_stage(stage, needed)
    c = pgcluster.Cluster(st, ("sealkeep", "stmtlog", "dagrunner", "ticktable"), {
        "log_statement": "all", "log_min_duration_statement": 0,
        "log_min_error_statement": "error", "sealkeep.passphrase": "vault-pass-phrase-3",
        "wirehall.jwt_secret": SERVER_JWT_SECRET,
        "dagrunner.check_interval": 1, "ticktable.check_interval": 10}).init()
    # a schedule minute passes in a second: a job due every minute runs at each cycle
    start_with_clock(c, "+0 x60")
    try:
        for ext in ("sealkeep CASCADE", "wirehall", "stmtlog", "dagrunner", "ticktable"):
            c.sql(f"CREATE EXTENSION {ext}")
        c.sql("SELECT query_store_reset()")
        runs, jobs = run_leak_cases(c, LEAK_CASES)
        # the worker cases failed, and said so
        assert [r[0] for r in c.sql("SELECT status FROM pipeline_task_runs ORDER BY task_run_id")] \
            == ["failed"] * len(runs)
        c.sql("SELECT 'all-cases-done-marker'")
        c.wait_for_log("all-cases-done-marker")
        log = c.log_text()
        readme = open(os.path.join(pgcluster.REPO, "README.md")).read()
        readme = " ".join(readme.split())
        says = [case[2]["readme"] for case in LEAK_CASES if len(case) == 3 and "readme" in case[2]]
        assert [words for words in says if words not in readme] == []
        logged = [case[1] for case in LEAK_CASES if case[1] in log and
                  not (len(case) == 3 and "readme" in case[2])]
        stored = "\n".join(r[0] for r in c.sql("SELECT query_text FROM query_store_entries()"))
        kept = [case[1] for case in LEAK_CASES if case[1] in stored]
        assert (logged, kept) == ([], [])
        # the lines and entries are there, masked
        for line in ('failed: invalid input syntax for type integer: "********"',
                     "ticktable: executing job %d: SELECT sealkeep_store('********'" % jobs[0],
                     "WARNING:  signed with ********"):
            assert line in log, line
        for text in ("SELECT sealkeep_store('********', '********')",
                     "SELECT set_config('********', '********', false)",
                     "SELECT app_store($1, $2)"):
            assert text in stored, text
    finally:
        c.destroy()


def test_a_statement_too_big_to_mask_keeps_its_own_error(make_cluster):
    """The hook runs inside error reporting and must raise nothing there: a
    secret statement whose masked text outgrows what memory may hold (every
    '' grows to '********') is left out, and the statement's own error is
    the one the client and the log see."""
    import pgcluster

    c = make_cluster(preload=("sealkeep",), conf={"log_min_error_statement": "error"})
    conn = c.connect()
    try:
        with pytest.raises(psycopg2.errors.SyntaxError):
            conn.cursor().execute("SELECT sealkeep_store(1 1 " + "'' " * 100_000_000)
        assert pgcluster.query(conn, "SELECT 'still-serving'") == [("still-serving",)]
    finally:
        conn.close()
    c.wait_for_log("ERROR:  syntax error at or near")
    assert "string buffer" not in c.log_text()
