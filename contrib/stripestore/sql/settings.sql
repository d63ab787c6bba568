-- settings of the columnar access method and the event trigger function
CREATE EXTENSION stripestore;

SHOW stripestore.compression;
SHOW stripestore.compression_level;
SHOW stripestore.stripe_row_limit;
SHOW stripestore.chunk_group_row_limit;

-- bounds
SET stripestore.stripe_row_limit = 99;
SET stripestore.stripe_row_limit = 10000001;
SET stripestore.stripe_row_limit = 100;
SET stripestore.stripe_row_limit = 10000000;
RESET stripestore.stripe_row_limit;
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
