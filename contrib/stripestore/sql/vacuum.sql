-- VACUUM folds deletions, reports its work and truncates unused tail pages; ANALYZE samples
CREATE EXTENSION IF NOT EXISTS stripestore;
CREATE TABLE vac (a int, b text) USING columnar;
INSERT INTO vac SELECT g, 'b' || g FROM generate_series(1, 10) g;
DELETE FROM vac WHERE a IN (2, 5, 9);
VACUUM (VERBOSE) vac;
SELECT count(*) FROM norv_columnar.row_state;
SELECT * FROM stripestore_chunk_groups('vac');
SELECT a FROM vac ORDER BY a;
-- a second VACUUM has nothing new to fold
VACUUM (VERBOSE) vac;

-- a lock leaves an anchor that VACUUM removes
BEGIN;
SELECT a FROM vac WHERE a = 3 FOR UPDATE;
COMMIT;
SELECT state, count(*) FROM norv_columnar.row_state GROUP BY state;
VACUUM vac;
SELECT count(*) FROM norv_columnar.row_state;

-- bytes of an aborted load at the tail are cut off, unless truncation is off
BEGIN;
INSERT INTO vac SELECT g, md5(g::text) || md5((-g)::text) FROM generate_series(100, 20000) g;
ROLLBACK;
SELECT pg_relation_size('vac') > 8192 * 10 AS grown;
VACUUM (TRUNCATE false) vac;
SELECT pg_relation_size('vac') > 8192 * 10 AS still_grown;
VACUUM (VERBOSE) vac;
SELECT pg_relation_size('vac') / 8192 AS pages;
SELECT a FROM vac ORDER BY a;

-- folded rows keep their bytes; VACUUM FULL rewrites without them
DELETE FROM vac;
VACUUM vac;
SELECT rows, deleted_rows FROM stripestore_info('vac');
VACUUM FULL vac;
SELECT rows, deleted_rows FROM stripestore_info('vac');

-- ANALYZE on a table larger than its sample, with deleted rows
CREATE TABLE big (a int, b int) USING columnar;
INSERT INTO big SELECT g, g % 10 FROM generate_series(1, 40000) g;
DELETE FROM big WHERE a % 4 = 0;
ANALYZE big;
SELECT reltuples BETWEEN 28000 AND 32000 AS estimate_ok FROM pg_class WHERE relname = 'big';
SELECT n_distinct FROM pg_stats WHERE tablename = 'big' AND attname = 'b';
ANALYZE vac;
DROP TABLE vac, big;

-- a rewrite writes the new stripes with the table's own options
CREATE TABLE keepopt (a int) USING columnar;
SELECT stripestore_set_options('keepopt', chunk_group_row_limit => 100, stripe_row_limit => 1000);
INSERT INTO keepopt SELECT generate_series(1, 3000);
VACUUM FULL keepopt;
SELECT count(*), max(chunk_group_row_limit), max(row_count) FROM stripestore_stripes('keepopt');
CREATE INDEX keepopt_a ON keepopt (a);
CLUSTER keepopt USING keepopt_a;
SELECT count(*), max(chunk_group_row_limit), max(row_count) FROM stripestore_stripes('keepopt');
DROP TABLE keepopt;
