-- per-table options and the inspection functions
CREATE EXTENSION IF NOT EXISTS stripestore;
CREATE TABLE opt (a int, b text) USING columnar;
CREATE TABLE plain_heap (a int);

SELECT * FROM stripestore_get_options('opt');
SELECT stripestore_set_options('opt', compression => 'ZSTD', stripe_row_limit => 1000);
SELECT * FROM stripestore_get_options('opt');
SELECT compression, stripe_row_limit FROM norv_columnar.options WHERE relid = 'opt'::regclass;
-- setting one option keeps the others
SELECT stripestore_set_options('opt', compression_level => 7);
SELECT * FROM stripestore_get_options('opt');

-- validation
SELECT stripestore_set_options('opt', compression => 'gzip');
SELECT stripestore_set_options('opt', compression_level => 20);
SELECT stripestore_set_options('opt', stripe_row_limit => 99);
SELECT stripestore_set_options('opt', stripe_row_limit => -1);
SELECT stripestore_set_options('opt', chunk_group_row_limit => 50001);
SELECT stripestore_set_options('opt', stripe_row_limit => 100, chunk_group_row_limit => 50000);
SELECT stripestore_set_options(NULL, compression => 'lz4');
SELECT stripestore_set_options('plain_heap', compression => 'lz4');
SELECT * FROM stripestore_info('plain_heap');

-- resetting every option removes the row; the settings apply again
SELECT stripestore_reset_options('opt', true, true, true, true);
SELECT count(*) FROM norv_columnar.options WHERE relid = 'opt'::regclass;
SELECT * FROM stripestore_get_options('opt');
SET stripestore.compression = 'lz4';
SELECT * FROM stripestore_get_options('opt');
RESET stripestore.compression;

-- an empty table
SELECT * FROM stripestore_info('opt');

-- chunk layout: 250 rows in chunk groups of 100, one stripe
SELECT stripestore_set_options('opt', chunk_group_row_limit => 100, compression => 'none');
INSERT INTO opt SELECT g, CASE WHEN g % 2 = 0 THEN 'v' || g END FROM generate_series(1, 250) g;
SELECT stripes, chunk_groups, rows, deleted_rows, live_rows FROM stripestore_info('opt');
SELECT stripe_id, first_row, row_count, chunk_group_count, chunk_group_row_limit, column_count
  FROM stripestore_stripes('opt');
SELECT * FROM stripestore_chunk_groups('opt');
SELECT attr_num, chunk_group, value_count, minimum, maximum, compression, stored_bytes, raw_bytes
  FROM stripestore_chunks('opt') ORDER BY attr_num, chunk_group;
DELETE FROM opt WHERE a <= 10;
SELECT * FROM stripestore_chunk_groups('opt');
SELECT stripes, rows, deleted_rows, live_rows FROM stripestore_info('opt');

-- values longer than 256 bytes get no bounds
CREATE TABLE longtext (t text) USING columnar;
INSERT INTO longtext VALUES (repeat('x', 300)), (repeat('y', 400));
SELECT attr_num, value_count, minimum IS NULL AS no_min, maximum IS NULL AS no_max FROM stripestore_chunks('longtext');
SELECT minimum_value IS NULL, maximum_value IS NULL, minmax_type IS NULL FROM norv_columnar.chunk c
  JOIN stripestore_stripes('longtext') s USING (stripe_id)
  WHERE c.storage_id = (SELECT max(storage_id) FROM norv_columnar.chunk);

-- an all-NULL column has a chunk without bytes or bounds
CREATE TABLE allnull (a int, b int) USING columnar;
INSERT INTO allnull SELECT g, NULL FROM generate_series(1, 10) g;
SELECT attr_num, value_count, minimum, stored_bytes FROM stripestore_chunks('allnull') ORDER BY attr_num;
-- a dropped column has no chunks in later stripes
ALTER TABLE allnull DROP COLUMN b;
INSERT INTO allnull SELECT g FROM generate_series(11, 20) g;
SELECT stripe_id, attr_num, value_count FROM stripestore_chunks('allnull') ORDER BY stripe_id, attr_num;
SELECT count(*), sum(a) FROM allnull;

-- other users need SELECT on the table, owners for options
CREATE ROLE opt_reader;
SET ROLE opt_reader;
SELECT * FROM stripestore_info('opt');
SELECT stripestore_set_options('opt', compression => 'lz4');
RESET ROLE;
GRANT SELECT ON opt TO opt_reader;
SET ROLE opt_reader;
SELECT rows FROM stripestore_info('opt');
SELECT stripestore_set_options('opt', compression => 'lz4');
SELECT count(*) FROM norv_columnar.chunk;
RESET ROLE;
DROP TABLE opt, longtext, allnull, plain_heap;
DROP ROLE opt_reader;
