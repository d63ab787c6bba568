"""A statement that must give way to a cancel: under a short
statement_timeout it ends with 57014 within a bound. The bound is generous
(a loaded machine needs time to start the statement and deliver the cancel);
the statements' natural runs are far longer, and an unchecked loop also ends
in 57014 once it returns, so the bound is what tells the two apart."""
import time

import psycopg2
import pytest

BOUND_S = 30


def assert_cancelled(cluster, statement, timeout_ms=1000, bound_s=BOUND_S):
    conn = cluster.connect()
    try:
        with conn.cursor() as cur:
            cur.execute(f"SET statement_timeout = {timeout_ms}")
            t0 = time.monotonic()
            with pytest.raises(psycopg2.Error) as e:
                cur.execute(statement)
            took = time.monotonic() - t0
        assert e.value.pgcode == "57014", e.value
        assert took < bound_s, f"cancelled only after {took:.1f} s"
    finally:
        conn.close()
