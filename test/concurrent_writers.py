"""Writers committing while a statement rebuilds their table: the scaffold
of the tools that swap a table under its users (livealter, shardnet).

A table `name` (id int PRIMARY KEY, v text) holds 20000 seed rows; a write
is open before the statement starts and commits while it waits; four
writers insert without pause until the statement's transaction has
committed and a little after. No seed row, no early row and no insert the
server confirmed may be missing afterwards."""
import threading
import time

import psycopg2

SEED_ROWS = 20000
EARLY_ID = -30000
WRITERS = 4


def create_busy_table(cluster, name):
    cluster.sql(f"CREATE TABLE {name} (id int PRIMARY KEY, v text)")
    cluster.sql(f"INSERT INTO {name} SELECT g, 'seed' FROM generate_series(-{SEED_ROWS}, -1) g")


def assert_writers_lose_nothing(cluster, statement, name="busy"):
    """Creates the table, runs `statement` (SQL naming it) in a transaction
    of its own while the writers insert, and checks that every committed
    row is still there. The statement's transaction commits only after
    writers have queued behind its lock, so its swap meets waiting writes."""
    create_busy_table(cluster, name)
    committed = []
    stop = threading.Event()

    def writer(k):
        conn = cluster.connect()
        cur = conn.cursor()
        i = k
        while not stop.is_set():
            try:
                cur.execute(f"INSERT INTO {name} (id, v) VALUES (%s, 'w')", (i,))
                committed.append(i)
            except psycopg2.Error:
                pass  # refused while the table is swapped: not committed, not counted
            i += WRITERS
        conn.close()

    # a write open before the statement starts, committed while it waits
    early = cluster.connect(autocommit=False)
    early.cursor().execute(f"INSERT INTO {name} VALUES ({EARLY_ID}, 'early')")
    threads = [threading.Thread(target=writer, args=(k,)) for k in range(WRITERS)]
    for th in threads:
        th.start()
    changer = cluster.connect(autocommit=False)
    done = []
    runner = threading.Thread(target=lambda: done.append(changer.cursor().execute(statement)))
    try:
        runner.start()
        time.sleep(0.3)
        early.commit()
        runner.join()
        time.sleep(0.2)          # writers queue up behind the lock
        changer.commit()
        time.sleep(0.3)
    finally:
        stop.set()
        for th in threads:
            th.join()
        early.close()
        changer.close()
    got = {r[0] for r in cluster.sql(f"SELECT id FROM {name}")}
    assert done, f"the statement failed: {statement}"
    assert committed, "no writer committed"
    assert set(committed) <= got, f"{len(set(committed) - got)} committed rows lost"
    assert EARLY_ID in got
    assert len([i for i in got if -SEED_ROWS <= i < 0]) == SEED_ROWS
