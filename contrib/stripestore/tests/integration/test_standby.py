"""Replication: a streaming standby of a primary that checks generic WAL
records page by page at replay stays consistent and answers queries on
columnar tables as the primary does."""
import os
import shutil
import subprocess
import time

import pytest

QUERIES = [
    "SELECT count(*), sum(a), count(b) FROM r",
    "SELECT a, b FROM r WHERE a % 97 = 0 ORDER BY a",
    "SELECT count(*) FROM r WHERE a BETWEEN 5000 AND 6000",
]


def wait_caught_up(primary, standby):
    # the insert position: with asynchronous commit the last commit record
    # may not be written out yet, and the standby must replay it too
    lsn = primary.sql("SELECT pg_current_wal_insert_lsn()::text")[0][0]
    for _ in range(600):
        done = standby.sql("SELECT pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,))[0][0]
        if done:
            return
        time.sleep(0.1)
    raise AssertionError("standby did not catch up")


def test_standby_consistent(make_cluster):
    primary = make_cluster(conf={"wal_level": "replica", "max_wal_senders": 4,
                                 "wal_consistency_checking": "generic", "full_page_writes": "on"})
    primary.sql("CREATE EXTENSION stripestore")
    primary.sql("CREATE TABLE r (a int, b text) USING columnar")
    primary.sql("INSERT INTO r SELECT g, 'v' || g FROM generate_series(1, 1000) g")

    standby = make_cluster(start=False)
    shutil.rmtree(standby.datadir)
    standby._run(["pg_basebackup", "-h", primary.host, "-p", str(primary.port), "-U", "postgres",
                  "-D", standby.datadir, "-X", "stream", "-R"])
    standby.set_conf({"port": standby.port, "unix_socket_directories": standby.sockdir,
                      "hot_standby": "on"})
    standby.start()

    primary.sql("SELECT stripestore_set_options('r', stripe_row_limit => 3000, chunk_group_row_limit => 500)")
    primary.sql("INSERT INTO r SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE md5(g::text) END "
                "FROM generate_series(1001, 20000) g")
    primary.sql("UPDATE r SET b = 'upd' WHERE a % 10 = 0")
    primary.sql("DELETE FROM r WHERE a % 7 = 0")
    primary.sql("CREATE INDEX ON r (a)")
    primary.sql("VACUUM r")
    primary.sql("INSERT INTO r SELECT g, 'late' FROM generate_series(20001, 21000) g")
    primary.sql("VACUUM FULL r")
    primary.sql("DELETE FROM r WHERE a > 20500")
    primary.sql("VACUUM r")
    wait_caught_up(primary, standby)
    for q in QUERIES:
        assert standby.sql(q) == primary.sql(q), q
    assert "inconsistent page" not in standby.log_text()
