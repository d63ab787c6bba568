-- damaged storage is reported, never returned as short or stale data
CREATE EXTENSION IF NOT EXISTS stripestore;
CREATE TABLE dmg (a int, t text) USING columnar;
SELECT stripestore_set_options('dmg', compression => 'zstd');
INSERT INTO dmg SELECT g, repeat('abc', 30) || g FROM generate_series(1, 500) g;
SELECT count(*), sum(length(t)) FROM dmg;
SELECT compression FROM stripestore_chunks('dmg') WHERE attr_num = 2;
SELECT storage_id AS sid FROM norv_columnar.stripe LIMIT 1 \gset
-- chunk rows are read under any visibility: old versions are vacuumed away
-- an unknown method
UPDATE norv_columnar.chunk SET compression = 4 WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg;
-- stored bytes cut short
UPDATE norv_columnar.chunk SET compression = 3, value_length = value_length - 5 WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg;
-- a raw length that does not match the decompressed bytes
UPDATE norv_columnar.chunk SET value_length = value_length + 5, value_raw_length = value_raw_length + 1
  WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg;
-- a chunk beyond the end of the relation
UPDATE norv_columnar.chunk SET value_raw_length = value_raw_length - 1, chunk_offset = chunk_offset + 100000000
  WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg;
-- the untouched column still reads
SELECT sum(a) FROM dmg;
DROP TABLE dmg;
-- pglz and lz4 refuse bytes cut short or a raw length that does not match, as zstd does
CREATE TABLE dmg_pglz (a int, t text) USING columnar;
SELECT stripestore_set_options('dmg_pglz', compression => 'pglz');
INSERT INTO dmg_pglz SELECT g, repeat('abc', 30) || g FROM generate_series(1, 500) g;
SELECT max(storage_id) AS sid FROM norv_columnar.stripe \gset
SELECT compression FROM stripestore_chunks('dmg_pglz') WHERE attr_num = 2;
UPDATE norv_columnar.chunk SET value_length = value_length - 5 WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg_pglz;
UPDATE norv_columnar.chunk SET value_length = value_length + 5, value_raw_length = value_raw_length + 1
  WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg_pglz;
SELECT sum(a) FROM dmg_pglz;
DROP TABLE dmg_pglz;
CREATE TABLE dmg_lz4 (a int, t text) USING columnar;
SELECT stripestore_set_options('dmg_lz4', compression => 'lz4');
INSERT INTO dmg_lz4 SELECT g, repeat('abc', 30) || g FROM generate_series(1, 500) g;
SELECT max(storage_id) AS sid FROM norv_columnar.stripe \gset
SELECT compression FROM stripestore_chunks('dmg_lz4') WHERE attr_num = 2;
UPDATE norv_columnar.chunk SET value_length = value_length - 5 WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg_lz4;
UPDATE norv_columnar.chunk SET value_length = value_length + 5, value_raw_length = value_raw_length + 1
  WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT max(t) FROM dmg_lz4;
SELECT sum(a) FROM dmg_lz4;
DROP TABLE dmg_lz4;
-- fixed-width columns without NULLs, stored uncompressed and cut short: a
-- whole value missing, then part of one
CREATE TABLE dmg_raw (a int, b bigint) USING columnar;
SELECT stripestore_set_options('dmg_raw', compression => 'none');
INSERT INTO dmg_raw SELECT g, g * 3 FROM generate_series(1, 500) g;
SELECT max(storage_id) AS sid FROM norv_columnar.stripe \gset
SELECT attr_num, value_count, compression, stored_bytes = raw_bytes AS raw FROM stripestore_chunks('dmg_raw') ORDER BY 1;
UPDATE norv_columnar.chunk SET value_length = value_length - 4, value_raw_length = value_raw_length - 4
  WHERE storage_id = :sid AND attr_num = 1;
UPDATE norv_columnar.chunk SET value_length = value_length - 3, value_raw_length = value_raw_length - 3
  WHERE storage_id = :sid AND attr_num = 2;
VACUUM norv_columnar.chunk;
SELECT sum(a) FROM dmg_raw;
SELECT sum(b) FROM dmg_raw;
DROP TABLE dmg_raw;
