"""One cluster with seriesmath for every test module of the extension, and
exact conversions between microsecond integers and timestamptz values."""
import pytest


@pytest.fixture(scope="module")
def sm(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION seriesmath")
    # integer microseconds since 2000-01-01 <-> timestamptz, exact over the
    # whole range and the infinities (send gives the stored int64)
    c.sql("""CREATE FUNCTION us_ts(x int8) RETURNS timestamptz LANGUAGE sql IMMUTABLE AS $$
               SELECT CASE x WHEN -9223372036854775808 THEN '-infinity'::timestamptz
                             WHEN 9223372036854775807 THEN 'infinity'::timestamptz
                             ELSE '2000-01-01 00:00:00+00'::timestamptz + (x::text || ' us')::interval END $$""")
    c.sql("""CREATE FUNCTION ts_us(t timestamptz) RETURNS int8 LANGUAGE sql IMMUTABLE AS $$
               SELECT ('x' || encode(timestamptz_send(t), 'hex'))::bit(64)::int8 $$""")
    s = Session(c.connect())
    s.q("SET timezone = 'UTC'")
    yield s
    s.conn.close()
    c.destroy()


class Session:
    """One autocommit connection; q() runs a statement and returns its rows."""

    def __init__(self, conn):
        self.conn = conn

    def q(self, sql, params=None):
        with self.conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else None
