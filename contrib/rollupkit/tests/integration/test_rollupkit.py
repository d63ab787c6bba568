"""Window helpers and gap filling against the server's own window functions
and generate_series on random data; first/last; continuous aggregates; and
projections refreshed for every inserting user."""
import math
import random

import psycopg2
import pytest

from pgcluster import query as q


@pytest.fixture(scope="module")
def series(conn):
    rnd = random.Random(4)
    rows = []
    for part in range(4):
        t = 1_700_000_000.0
        for i in range(rnd.randint(1, 60)):
            t += rnd.choice([0, 1, 2.5, 60, 3600])
            v = None if rnd.random() < 0.25 else rnd.uniform(-100, 100)
            rows.append((part, i, t, v, rnd.choice([None, 1, 2, 3, 5, 100, 0, -1])))
    q(conn, "CREATE TABLE ts (p int, i int, t timestamptz, v float8, w int)")
    q(conn, "INSERT INTO ts SELECT p, i, to_timestamp(t), v, w FROM unnest(%s::int[], %s::int[], %s::float8[], "
            "%s::float8[], %s::int[]) AS u(p, i, t, v, w)", [list(c) for c in zip(*rows)])
    return rows


def close(a, b):
    return (a is None and b is None) or (a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9))


def test_window_helpers_match_server_windows(conn, series):
    rows = q(conn, """
        SELECT analytics_delta(v) OVER o, v - lag(v) OVER o, analytics_rate(v, t) OVER o,
               (v - lag(v) OVER o) / NULLIF(extract(epoch FROM t - lag(t) OVER o)::float8, 0)
          FROM ts WINDOW o AS (PARTITION BY p ORDER BY i)""")
    for d, rd, rate, rrate in rows:
        assert close(d, rd) and close(rate, rrate)
    assert sum(1 for r in rows if r[2] is not None) > 20
    # moving windows whose size changes from row to row, against an aggregate over the same rows
    checked = 0
    varying = q(conn, """
        SELECT analytics_moving_avg(v, w) OVER o, analytics_moving_sum(v, w) OVER o,
               (SELECT avg(b.v) FROM ts b WHERE b.p = a.p AND b.i BETWEEN a.i - a.w + 1 AND a.i),
               (SELECT sum(b.v) FROM ts b WHERE b.p = a.p AND b.i BETWEEN a.i - a.w + 1 AND a.i)
          FROM ts a WINDOW o AS (PARTITION BY p ORDER BY i)""")
    for mavg, msum, ravg, rsum in varying:
        assert close(mavg, ravg) and close(msum, rsum)
        checked += mavg is not None
    assert checked > 20


def test_interpolation_by_row_position(conn, series):
    got = q(conn, "SELECT p, i, analytics_interpolate(t, v) OVER (PARTITION BY p ORDER BY i) FROM ts ORDER BY p, i")
    byp = {}
    for p, i, t, v, w in series:
        byp.setdefault(p, []).append(v)
    for p, i, val in got:
        vals = byp[p]
        if vals[i] is not None:
            want = vals[i]
        else:
            prev = next(((k, vals[k]) for k in range(i - 1, -1, -1) if vals[k] is not None), None)
            nxt = next(((k, vals[k]) for k in range(i + 1, len(vals)) if vals[k] is not None), None)
            if prev and nxt:
                want = prev[1] + (nxt[1] - prev[1]) * (i - prev[0]) / (nxt[0] - prev[0])
            else:
                want = (prev or nxt or (None, None))[1]
        assert close(val, want), (p, i)


@pytest.mark.parametrize("values,expected", [
    ([1, None, None, 4], [1, 2, 3, 4]),
    ([None, 5], [5, 5]),
    ([None, None], [None, None]),
])
def test_interpolation_cases(conn, values, expected):
    got = q(conn, "SELECT analytics_interpolate(i, v) OVER (ORDER BY i) FROM unnest(%s::float8[]) WITH ORDINALITY "
                  "AS u(v, i) ORDER BY i", (values,))
    assert [r[0] for r in got] == expected


def test_moving_average_and_rate_cases(conn):
    got = q(conn, "SELECT analytics_moving_avg(v, 3) OVER (ORDER BY i) FROM unnest(ARRAY[1, 2, NULL, 4]::float8[]) "
                  "WITH ORDINALITY AS u(v, i) ORDER BY i")
    assert [r[0] for r in got] == [1, 1.5, 1.5, 3]
    got = q(conn, "SELECT analytics_rate(v, t) OVER (ORDER BY v) FROM (VALUES (1.0, '2024-01-01'::timestamptz), "
                  "(2.0, '2024-01-01'), (5.0, '2024-01-01 00:00:02'), (6.0, 'infinity'), (7.0, '-infinity')) x(v, t)")
    got = [r[0] for r in got]
    assert got[:3] == [None, None, 1.5]
    # the distance between the infinities does not fit in an int64 of microseconds
    assert 0 < got[3] < 1e-9 and -1e-9 < got[4] < 0


def test_gap_fill_matches_generate_series(conn):
    rnd = random.Random(8)
    coarse = ["1 hour", "15 minutes", "1 day", "1 mon", "1 mon 3 days", "7 days -1 hour", "2 years",
              "1 mon -27 days"]
    fine = ["00:00:00.000001", "1 day -86399 seconds", "0.5 seconds"]
    for _ in range(40):
        if rnd.random() < 0.7:
            b, span = rnd.choice(coarse), rnd.choice(["0", "5 hours", "3 days", "400 days", "-1 day"])
        else:
            b, span = rnd.choice(fine), rnd.choice(["0", "0.000003 seconds", "90 seconds", "-1 second"])
        start = f"2024-0{rnd.randint(1, 9)}-{rnd.randint(1, 28):02d} {rnd.randint(0, 23):02d}:17:00+00"
        got = q(conn, "SELECT analytics_gap_fill(NULL::int, %s::interval, %s::timestamptz, "
                      "%s::timestamptz + %s::interval)", (b, start, start, span))
        want = q(conn, "SELECT generate_series(%s::timestamptz, %s::timestamptz + %s::interval, %s::interval)",
                 (start, start, span, b))
        assert got == want, (b, start, span)


def test_gap_fill_edges(conn):
    got = q(conn, "SELECT analytics_gap_fill(1, '1 hour', '2024-01-01 00:00+00', '2024-01-01 02:30+00')::text")
    assert [r[0] for r in got] == ["2024-01-01 00:00:00+00", "2024-01-01 01:00:00+00", "2024-01-01 02:00:00+00"]
    assert q(conn, "SELECT count(*) FROM analytics_gap_fill(1, '0', now(), now() + '1 day')") == [(0,)]
    assert q(conn, "SELECT count(*) FROM analytics_gap_fill(1, '-1 hour', now(), now() + '1 day')") == [(0,)]
    # a month forward and 28 days back from the last of January stands still
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="does not move forward"):
        q(conn, "SELECT count(*) FROM analytics_gap_fill(1, '1 mon -28 days', '2023-01-31', '2023-06-01')")
    # ... and 29 days back goes backwards, though the bucket counts as a day long
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="does not move forward"):
        q(conn, "SELECT count(*) FROM analytics_gap_fill(1, '1 mon -29 days', '2023-01-31', '2023-06-01')")
    # the last row may sit at the end of the representable range
    assert q(conn, "SELECT count(*) FROM analytics_gap_fill(1, '1 day', '294276-12-30 00:00+00', "
                   "'294276-12-31 00:00+00')") == [(2,)]


def test_first_and_last(conn, series):
    assert q(conn, "SELECT analytics_first(v, t), analytics_last(v, t) FROM (VALUES ('a', '2024-01-02'::timestamptz), "
                   "('b', '2024-01-01'), ('c', '2024-01-01'), ('d', '2024-01-02'), (NULL, '2025-01-01'), "
                   "('e', NULL)) x(v, t)") == [("b", "a")]
    got = q(conn, "SELECT p, analytics_first(v, t ORDER BY i), analytics_last(v, t ORDER BY i), "
                  "(array_agg(v ORDER BY t, i) FILTER (WHERE v IS NOT NULL))[1], "
                  "(array_agg(v ORDER BY t DESC, i) FILTER (WHERE v IS NOT NULL))[1] FROM ts GROUP BY p")
    for p, f, l, wf, wl in got:
        assert f == wf and l == wl
    assert q(conn, "SELECT analytics_first(x, now()) FROM (SELECT NULL::numeric x) s") == [(None,)]
    assert q(conn, "SELECT analytics_last(ARRAY[i], t) FROM ts WHERE p = 0 AND false") == [(None,)]


def test_continuous_aggregate_lifecycle(conn, series):
    q(conn, "SELECT analytics_create_cont_agg('hourly', 'ts', "
            "'SELECT p, date_trunc(''hour'', t) AS h, avg(v) FROM ts GROUP BY 1, 2', 't', NULL)")
    assert q(conn, "SELECT * FROM analytics_cont_agg_status()") == [("hourly", "ts", "t", "01:00:00", None, None)]
    assert q(conn, "SELECT count(*) FROM hourly")[0][0] > 0     # filled at creation
    q(conn, "INSERT INTO ts VALUES (99, 0, '2030-01-01', 1, 1)")
    assert q(conn, "SELECT count(*) FROM hourly WHERE p = 99") == [(0,)]
    q(conn, "SELECT analytics_refresh_cont_agg('hourly')")
    assert q(conn, "SELECT count(*) FROM hourly WHERE p = 99") == [(1,)]
    assert q(conn, "SELECT last_refresh IS NOT NULL FROM analytics_cont_agg_status()") == [(True,)]
    q(conn, "SELECT analytics_drop_cont_agg('hourly')")
    q(conn, "SELECT analytics_drop_cont_agg('never there')")
    assert q(conn, "SELECT count(*) FROM analytics_cont_agg_status()") == [(0,)]
    assert q(conn, "SELECT to_regclass('hourly')") == [(None,)]
    # a failed creation leaves neither view nor registry row
    with pytest.raises(psycopg2.Error):
        q(conn, "SELECT analytics_create_cont_agg('broken', 'ts', 'SELECT nosuchcol FROM ts', 't', '5 min')")
    with pytest.raises(psycopg2.errors.NullValueNotAllowed):
        q(conn, "SELECT analytics_create_cont_agg('x', NULL, 'SELECT 1', 't', NULL)")
    assert q(conn, "SELECT count(*) FROM analytics_cont_agg_status()") == [(0,)]
    assert q(conn, "SELECT to_regclass('broken')") == [(None,)]


def test_projection_refreshes_for_every_inserting_user(cluster, conn):
    q(conn, "CREATE ROLE owner_r LOGIN")
    q(conn, "CREATE ROLE writer_r LOGIN")
    q(conn, "CREATE SCHEMA app AUTHORIZATION owner_r")
    q(conn, "CREATE SCHEMA decoy AUTHORIZATION writer_r")
    q(conn, "GRANT CREATE ON SCHEMA public TO owner_r")
    own = cluster.connect(user="owner_r")
    wr = cluster.connect(user="writer_r")
    try:
        q(own, "SET search_path = app")
        q(own, "CREATE TABLE app.events (k text, n int)")
        q(own, "GRANT USAGE ON SCHEMA app TO writer_r")
        q(own, "GRANT INSERT ON app.events TO writer_r")
        q(own, "SELECT public.analytics_create_projection('Event Totals', 'events', "
               "'SELECT k, sum(n) AS n FROM app.events GROUP BY k')")
        fn = q(own, "SELECT proname, prosecdef, proconfig FROM pg_proc WHERE proname = 'Event Totals_refresh_fn'")
        assert fn == [("Event Totals_refresh_fn", True, ["search_path=pg_catalog, pg_temp"])]
        assert q(own, "SELECT count(*) FROM pg_trigger WHERE tgname = 'Event Totals_refresh_trig'") == [(1,)]
        # the writer has no rights on the view and a search_path whose first
        # schema holds a view of the same name
        q(wr, "CREATE MATERIALIZED VIEW decoy.\"Event Totals\" AS SELECT 1 AS x")
        q(wr, "SET search_path = decoy, app")
        q(wr, "INSERT INTO app.events SELECT 'a', g FROM generate_series(1, 4) g")
        q(wr, "INSERT INTO events VALUES ('b', 7)")
        assert q(own, "SELECT k, n FROM app.\"Event Totals\" ORDER BY k") == [("a", 10), ("b", 7)]
        assert q(wr, "SELECT x FROM decoy.\"Event Totals\"") == [(1,)]
        with pytest.raises(psycopg2.errors.InsufficientPrivilege):
            q(wr, "SELECT * FROM app.\"Event Totals\"")
        q(own, "SELECT public.analytics_drop_projection('Event Totals')")
        assert q(own, "SELECT to_regclass('app.\"Event Totals\"'), "
                      "(SELECT count(*) FROM pg_proc WHERE proname = 'Event Totals_refresh_fn'), "
                      "(SELECT count(*) FROM pg_trigger WHERE tgname = 'Event Totals_refresh_trig')") == [(None, 0, 0)]
        q(wr, "INSERT INTO app.events VALUES ('c', 1)")
    finally:
        own.close()
        wr.close()
