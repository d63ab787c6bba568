-- table lifecycle: metadata follows the relation through drops, truncation and rewrites
CREATE EXTENSION IF NOT EXISTS stripestore;
CREATE TABLE life (a int, b text) USING columnar;
INSERT INTO life SELECT g, 'r' || g FROM generate_series(1, 1000) g;
SELECT count(*), sum(a) FROM life;
SELECT count(*) > 0 AS has_stripes FROM norv_columnar.stripe;

-- a statement's rows reach stripes when it ends; later statements see them
BEGIN;
INSERT INTO life VALUES (1001, 'x');
SELECT count(*) FROM life;
INSERT INTO life SELECT a + 2000, b FROM life WHERE a > 995;
SELECT count(*) FROM life;
ROLLBACK;
SELECT count(*) FROM life;

TRUNCATE life;
SELECT count(*) FROM life;
INSERT INTO life VALUES (1, 'one');
SELECT * FROM life;

-- truncation of a table created in the same transaction
BEGIN;
CREATE TABLE fresh (a int) USING columnar;
INSERT INTO fresh SELECT generate_series(1, 10);
TRUNCATE fresh;
INSERT INTO fresh VALUES (42);
SELECT * FROM fresh;
COMMIT;
SELECT * FROM fresh;

-- columns added later read as their default for old stripes
ALTER TABLE life ADD COLUMN c int DEFAULT 7;
ALTER TABLE life ADD COLUMN d text;
INSERT INTO life VALUES (2, 'two', 8, 'dee');
SELECT * FROM life ORDER BY a;

-- rewrites keep the rows
ALTER TABLE life ALTER COLUMN a TYPE bigint;
SELECT * FROM life ORDER BY a;
VACUUM FULL life;
SELECT * FROM life ORDER BY a;
ALTER TABLE life SET ACCESS METHOD heap;
SELECT * FROM life ORDER BY a;
ALTER TABLE life SET ACCESS METHOD columnar;
SELECT * FROM life ORDER BY a;

-- a tablespace move copies the pages, and with them the storage id
SET allow_in_place_tablespaces = on;
CREATE TABLESPACE ts_columnar LOCATION '';
ALTER TABLE life SET TABLESPACE ts_columnar;
SELECT * FROM life ORDER BY a;
ALTER TABLE life SET TABLESPACE pg_default;
DROP TABLESPACE ts_columnar;

-- unlogged tables and materialized views
CREATE UNLOGGED TABLE ul (a int) USING columnar;
INSERT INTO ul SELECT generate_series(1, 5);
SELECT sum(a) FROM ul;
CREATE MATERIALIZED VIEW mv USING columnar AS SELECT a, b FROM life;
REFRESH MATERIALIZED VIEW mv;
SELECT * FROM mv ORDER BY a;
DROP MATERIALIZED VIEW mv;
DROP TABLE ul;

-- dropping heap tables, indexes or columns leaves the columnar metadata alone
CREATE TABLE h (a int);
CREATE INDEX life_a ON life (a);
SELECT count(*) AS before FROM norv_columnar.stripe \gset
DROP TABLE h;
DROP INDEX life_a;
ALTER TABLE life DROP COLUMN d;
SELECT count(*) = :before AS unchanged FROM norv_columnar.stripe;
SELECT * FROM life ORDER BY a;

-- BRIN is refused, other index kinds work
CREATE INDEX ON life USING brin (a);
CREATE INDEX life_hash ON life USING hash (b);
SET enable_seqscan = off;
SET stripestore.enable_custom_scan = off;
SELECT a FROM life WHERE b = 'two';
RESET enable_seqscan;
RESET stripestore.enable_custom_scan;

-- backward scans are refused
BEGIN;
SET LOCAL stripestore.enable_custom_scan = off;
DECLARE cur SCROLL CURSOR FOR SELECT a FROM life;
FETCH NEXT FROM cur;
FETCH PRIOR FROM cur;
ROLLBACK;

-- dropping the table removes its metadata
DROP TABLE life, fresh;
SELECT count(*) FROM norv_columnar.stripe;
SELECT count(*) FROM norv_columnar.chunk;

-- dropping a columnar table after the metadata schema is gone still works
CREATE TABLE orphan (a int) USING columnar;
INSERT INTO orphan VALUES (1);
ALTER EXTENSION stripestore DROP TABLE norv_columnar.stripe;
DROP TABLE norv_columnar.stripe;
DROP TABLE orphan;
