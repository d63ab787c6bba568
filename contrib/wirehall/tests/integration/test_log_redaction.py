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
