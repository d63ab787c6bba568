"""Next-run tables of the server's search against croniter.

croniter walks naive local wall-clock minutes (with day_or=False: day of
month AND day of week, as this scheduler combines them); each of its minutes
becomes an instant through the server's own reading of a local time in the
zone (`timestamp AT TIME ZONE`), which is also what a cron user means by
"02:30 in Berlin"; local minutes that a spring-forward gap maps onto an
instant already passed add no run. Chains of runs start next to daylight-saving changes in
zones with one-hour, half-hour, midnight and no shifts.
"""
from datetime import datetime, timedelta

import pytest

from pgcluster import missing_dependency

try:
    import croniter
except ImportError:
    missing_dependency("python3-croniter is not installed")

EXPRESSIONS = [
    "* * * * *",
    "*/20 * * * *",
    "5/20 * * * *",
    "10-10/5 * * * *",
    "30 2 * * *",
    "0,30 0-3 * * *",
    "15 1,2,3 * * 0",
    "*/15 9-17/4 * * 1-5",
    "0 12 13 * 5",
    "0 0 31 * *",
    "0 0 29 2 *",
    "59 23 31 12 *",
    "0 0 1 */3 *",
    "0 0 * * 7",
    "0 0 * * 0,7",
    "*/7 */5 1-7 * 1",
    "45 23 * 3,10,11 6",
    "0 0 1-7 * 0",
]

# (zone, local starting points just before its changes in 2026)
ZONES = [
    ("America/New_York", ["2026-03-07 23:10", "2026-10-31 22:40"]),
    ("Europe/Berlin", ["2026-03-28 23:50", "2026-10-24 23:55"]),
    ("Australia/Lord_Howe", ["2026-04-04 23:20", "2026-10-03 22:00"]),
    ("America/Santiago", ["2026-04-04 21:00", "2026-09-05 21:30"]),
    ("Asia/Kolkata", ["2026-02-27 23:58"]),
    ("UTC", ["2027-12-31 23:30"]),
]

RUNS = 10


@pytest.fixture(scope="module")
def conn(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    k = c.connect()
    k.cursor().execute("CREATE EXTENSION ticktable_test")
    yield k
    k.close()
    c.destroy()


def oracle(cur, expr, zone, start):
    it = croniter.croniter(expr, datetime.fromisoformat(start), day_or=False)
    local = [it.get_next(datetime).strftime("%Y-%m-%d %H:%M") for _ in range(RUNS + 120)]
    cur.execute("SELECT t::timestamp AT TIME ZONE %s, (t::timestamp AT TIME ZONE %s)::text "
                "FROM unnest(%s::text[]) WITH ORDINALITY u(t, n) ORDER BY n",
                (zone, zone, local))
    # local minutes that a spring-forward gap maps onto instants already
    # passed name no new instant: a job runs once per instant
    runs, last = [], None
    for at, text in cur.fetchall():
        if last is None or at > last:
            runs.append(text)
            last = at
    return runs[:RUNS]


def ours(cur, expr, zone, start):
    cur.execute("SELECT (%s::timestamp AT TIME ZONE %s)", (start, zone))
    at = cur.fetchone()[0]
    runs = []
    for _ in range(RUNS):
        cur.execute("SELECT ticktable_test_next_run(%s, %s), ticktable_test_next_run(%s, %s)::text",
                    (expr, at, expr, at))
        at, text = cur.fetchone()
        runs.append(text)
    return runs


@pytest.mark.parametrize("zone,starts", ZONES, ids=[z for z, _ in ZONES])
def test_next_runs_match_croniter(conn, zone, starts):
    cur = conn.cursor()
    cur.execute("SET TimeZone = %s", (zone,))
    for start in starts:
        for expr in EXPRESSIONS:
            assert ours(cur, expr, zone, start) == oracle(cur, expr, zone, start), (expr, start)


def test_runs_only_move_forward_through_the_repeated_hour(conn):
    """In the hour a fall-back repeats, every minute of the first pass is
    read as the second pass (the server's rule for an ambiguous local time):
    a job may skip that hour but never gets an instant at or before the
    previous run, which would run it twice."""
    cur = conn.cursor()
    cur.execute("SET TimeZone = 'America/New_York'")
    cur.execute("SELECT ticktable_test_next_run('* * * * *', t)::text, "
                "       ticktable_test_next_run('* * * * *', t) > t "
                "FROM unnest(ARRAY['2026-11-01 01:30-04'::timestamptz, "
                "                  '2026-11-01 01:30-05', '2026-11-01 00:59:59-04']) t")
    assert cur.fetchall() == [("2026-11-01 01:31:00-05", True),
                              ("2026-11-01 01:31:00-05", True),
                              ("2026-11-01 01:00:00-05", True)]


def test_search_edges(conn):
    cur = conn.cursor()
    cur.execute("SET TimeZone = 'UTC'")
    cases = [
        ("* * * * *", "2026-03-01 10:15:42+00", "2026-03-01 10:16:00+00"),
        ("* * * * *", "2026-03-01 10:16:00+00", "2026-03-01 10:17:00+00"),
        ("0 0 31 * *", "2026-04-30 23:59+00", "2026-05-31 00:00:00+00"),
        ("0 0 29 2 *", "2025-03-01 00:00+00", "2028-02-29 00:00:00+00"),
        ("0 0 30 2 *", "2025-03-01 00:00+00", "-infinity"),
        ("61 * * * *", "2025-03-01 00:00+00", None),
        ("0 0 * * *", "infinity", "-infinity"),
    ]
    for expr, start, want in cases:
        cur.execute("SELECT ticktable_test_next_run(%s, %s)::text", (expr, start))
        assert cur.fetchone()[0] == want, expr
