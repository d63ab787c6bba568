-- the ColumnarScan custom scan: projection, pushed-down quals, switches
CREATE EXTENSION IF NOT EXISTS stripestore;
CREATE TABLE cs (x int, y int, z text) USING columnar;
SELECT stripestore_set_options('cs', chunk_group_row_limit => 100);
INSERT INTO cs SELECT g, g % 10, 'z' || g FROM generate_series(1, 1000) g;
ANALYZE cs;
SET max_parallel_workers_per_gather = 0;

EXPLAIN (COSTS OFF, VERBOSE) SELECT count(*) FROM cs;
SELECT count(*) FROM cs;
EXPLAIN (COSTS OFF, VERBOSE) SELECT * FROM cs WHERE x > 990;
-- a constant on the left is pushed through the commutator
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT x FROM cs WHERE 950 < x;
SELECT x FROM cs WHERE 995 < x;
-- two columns, or a volatile function, are not pushed
EXPLAIN (COSTS OFF) SELECT x FROM cs WHERE x < y;
EXPLAIN (COSTS OFF) SELECT x FROM cs WHERE x < random();
-- equality and ranges across groups
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT z FROM cs WHERE x = 555;
SELECT z FROM cs WHERE x = 555;
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT count(*) FROM cs WHERE x >= 101 AND x <= 300;
SELECT count(*) FROM cs WHERE x >= 101 AND x <= 300;
-- parameters are evaluated at run time; NULL builds no key and matches nothing
PREPARE p(int) AS SELECT count(*) FROM cs WHERE x = $1;
SET plan_cache_mode = force_generic_plan;
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) EXECUTE p(42);
EXECUTE p(42);
EXECUTE p(NULL);
RESET plan_cache_mode;
-- filtering off: filters listed, nothing removed
SET stripestore.enable_chunk_group_filtering = off;
EXPLAIN (COSTS OFF, ANALYZE, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT count(*) FROM cs WHERE x > 900;
RESET stripestore.enable_chunk_group_filtering;
-- custom scan off: ordinary paths
SET stripestore.enable_custom_scan = off;
EXPLAIN (COSTS OFF) SELECT count(*) FROM cs WHERE x > 900;
RESET stripestore.enable_custom_scan;
-- TABLESAMPLE and inheritance parents get no custom path
EXPLAIN (COSTS OFF) SELECT count(*) FROM cs TABLESAMPLE SYSTEM (50);
CREATE TABLE cs_child () INHERITS (cs) USING columnar;
INSERT INTO cs_child VALUES (5000, 1, 'child');
EXPLAIN (COSTS OFF) SELECT count(*) FROM cs WHERE x > 4000;
SELECT count(*) FROM cs WHERE x > 4000;
-- a whole-row reference reads every column
EXPLAIN (COSTS OFF, VERBOSE) SELECT c FROM ONLY cs c WHERE x = 1;
SELECT c FROM ONLY cs c WHERE x = 1;
-- rows updated and deleted between scans
UPDATE cs SET y = -1 WHERE x BETWEEN 10 AND 19;
DELETE FROM cs WHERE x BETWEEN 15 AND 25;
SELECT x, y FROM ONLY cs WHERE x BETWEEN 8 AND 27 ORDER BY x;
-- ON CONFLICT with the same key twice in one command
CREATE TABLE uq (k int PRIMARY KEY, v int) USING columnar;
INSERT INTO uq VALUES (1, 1), (2, 2);
INSERT INTO uq VALUES (1, 10) ON CONFLICT (k) DO UPDATE SET v = excluded.v;
INSERT INTO uq VALUES (3, 3), (3, 4) ON CONFLICT (k) DO UPDATE SET v = excluded.v;
INSERT INTO uq VALUES (2, 20);
SELECT * FROM uq ORDER BY k;
DROP TABLE cs, uq CASCADE;
