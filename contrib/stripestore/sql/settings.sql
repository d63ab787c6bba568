-- settings of the columnar access method and the event trigger function
CREATE EXTENSION stripestore;

-- bounds: a value outside is refused, the ones at the edges are what a
-- table without options of its own then takes
CREATE TABLE st_probe (a int) USING columnar;
SET stripestore.stripe_row_limit = 99;
SET stripestore.stripe_row_limit = 10000001;
SET stripestore.stripe_row_limit = 100;
SELECT stripe_row_limit FROM stripestore_get_options('st_probe');
SET stripestore.stripe_row_limit = 10000000;
SELECT stripe_row_limit FROM stripestore_get_options('st_probe');
RESET stripestore.stripe_row_limit;
DROP TABLE st_probe;
SET stripestore.chunk_group_row_limit = 50001;
SET stripestore.chunk_group_row_limit = 99;
SET stripestore.compression_level = 20;
SET stripestore.compression_level = 0;

-- every method of this build is accepted, in any letter case
SET stripestore.compression = 'lz4';
SET stripestore.compression = 'PGLZ';
SHOW stripestore.compression;
SET stripestore.compression = 'none';
SET stripestore.compression = 'gzip';
RESET stripestore.compression;

-- the prefix is reserved
SET stripestore.no_such_setting = 1;

SELECT stripestore_ddl_start();

-- the event trigger fires and does nothing
CREATE TABLE evt_probe (a int) USING columnar;
DROP TABLE evt_probe;
