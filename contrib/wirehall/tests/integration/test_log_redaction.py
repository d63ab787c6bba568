"""Secret settings never reach the server log in clear: not in the server's
own reload message, nor in a statement that sets one."""
import psycopg2

from httpwire import gateway

OLD = "old-secret-0123456789-0123456789-abcd"
NEW = "NEW-SECRET-9876543210-9876543210-wxyz"


def test_reload_and_statements_mask_secret_settings(stage):
    c = gateway(stage, {"wirehall.jwt_secret": OLD, "wirehall.api_token": "tok-old-1",
                        "log_statement": "all"})
    try:
        c.sql(f"ALTER SYSTEM SET wirehall.jwt_secret = '{NEW}'")
        c.sql("ALTER SYSTEM SET wirehall.api_token = 'tok-NEW-2'")
        c.sql("SELECT pg_reload_conf()")
        c.wait_for_log(r'parameter "wirehall.jwt_secret" changed to "\*\*\*\*\*\*\*\*"')
        c.wait_for_log(r'parameter "wirehall.api_token" changed to "\*\*\*\*\*\*\*\*"')
        try:
            c.sql(f"SET wirehall.jwt_secret = 'x{NEW}'")
        except psycopg2.Error:
            pass
        log = c.log_text()
        for secret in (OLD, NEW, "tok-old-1", "tok-NEW-2"):
            assert secret not in log
        # the rest of the log still says what happened
        assert "ALTER SYSTEM SET wirehall.jwt_secret = '********'" in log
    finally:
        c.destroy()


SPELLINGS = [
    # (statement, secret it carries)
    ("SET \"wirehall\".\"jwt_secret\" = 'spelled-quoted-0123456789'", "spelled-quoted-0123456789"),
    ("SET wirehall . jwt_secret = 'spelled-spaced-0123456789'", "spelled-spaced-0123456789"),
    ("SET wirehall/* c */.jwt_secret = 'spelled-comment-0123456789'", "spelled-comment-0123456789"),
    ("SELECT set_config('wirehall.' || 'jwt_secret', 'spelled-concat-0123456789', false)",
     "spelled-concat-0123456789"),
    ("SELECT set_config(pg_catalog.concat('wirehall.', 'jwt_secret'), 'spelled-call-0123456789', false)",
     "spelled-call-0123456789"),
    ("SELECT current_setting('wirehall.jwt_secret')::int", OLD),
    ("DO $$BEGIN RAISE WARNING '%', current_setting('wirehall.' || 'jwt_' || 'secret'); END$$", OLD),
    ("ALTER SYSTEM SET wirehall.jwt_secret = 'unterminated-0123456789", "unterminated-0123456789"),
]


def test_every_spelling_of_a_secret_setting_is_masked(stage):
    """With every statement and its duration logged, a secret setting's value
    stays out of the log whichever way the statement spells its name, and
    wherever the value itself shows up in a message."""
    c = gateway(stage, {"wirehall.jwt_secret": OLD, "log_statement": "all",
                        "log_min_duration_statement": 0})
    try:
        conn = c.connect()
        try:
            cur = conn.cursor()
            for stmt, _ in SPELLINGS:
                try:
                    cur.execute(stmt)
                except psycopg2.Error:
                    pass
            cur.execute("SELECT 'done-marker'")
        finally:
            conn.close()
        c.wait_for_log("done-marker")
        log = c.log_text()
        for stmt, secret in SPELLINGS:
            assert secret not in log, stmt
        # the lines say what happened, without the values
        assert "invalid input syntax for type integer" in log
        assert "unterminated quoted string" in log
    finally:
        c.destroy()
