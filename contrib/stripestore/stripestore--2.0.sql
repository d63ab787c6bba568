-- stripestore: the columnar table access method, its catalog and functions
\echo Use "CREATE EXTENSION stripestore" to load this file. \quit

CREATE SCHEMA norv_columnar;

CREATE SEQUENCE norv_columnar.storage_id_seq MINVALUE 1 NO CYCLE;

CREATE TABLE norv_columnar.stripe (
    storage_id bigint NOT NULL,
    stripe_id bigint NOT NULL,
    first_row bigint NOT NULL,
    row_count bigint NOT NULL,
    file_offset bigint NOT NULL,
    data_length bigint NOT NULL,
    raw_length bigint NOT NULL,
    column_count integer NOT NULL,
    chunk_group_row_limit integer NOT NULL,
    chunk_group_count integer NOT NULL,
    insert_xid xid
) WITH (user_catalog_table = true);
CREATE UNIQUE INDEX stripe_pkey ON norv_columnar.stripe (storage_id, stripe_id);
CREATE INDEX stripe_first_row_idx ON norv_columnar.stripe (storage_id, first_row);

CREATE TABLE norv_columnar.chunk_group (
    storage_id bigint NOT NULL,
    stripe_id bigint NOT NULL,
    chunk_group_num integer NOT NULL,
    row_count integer NOT NULL,
    deleted_mask bytea NOT NULL
) WITH (user_catalog_table = true);
CREATE UNIQUE INDEX chunk_group_pkey ON norv_columnar.chunk_group (storage_id, stripe_id, chunk_group_num);

CREATE TABLE norv_columnar.chunk (
    storage_id bigint NOT NULL,
    stripe_id bigint NOT NULL,
    attr_num integer NOT NULL,
    chunk_group_num integer NOT NULL,
    chunk_offset bigint NOT NULL,
    exists_length integer NOT NULL,
    value_length integer NOT NULL,
    value_raw_length integer NOT NULL,
    compression integer NOT NULL,
    compression_level integer NOT NULL,
    value_count integer NOT NULL,
    minimum_value bytea,
    maximum_value bytea,
    minmax_type oid,
    minmax_collation oid
) WITH (user_catalog_table = true);
CREATE UNIQUE INDEX chunk_pkey ON norv_columnar.chunk (storage_id, stripe_id, attr_num, chunk_group_num);

CREATE TABLE norv_columnar.row_state (
    storage_id bigint NOT NULL,
    rownum bigint NOT NULL,
    state smallint NOT NULL,
    next_row bigint,
    delete_xid xid
) WITH (user_catalog_table = true);
CREATE INDEX row_state_key ON norv_columnar.row_state (storage_id, rownum, state);

CREATE TABLE norv_columnar.row_reservation (
    storage_id bigint NOT NULL,
    first_row bigint NOT NULL,
    row_count bigint NOT NULL
) WITH (user_catalog_table = true);
CREATE INDEX row_reservation_idx ON norv_columnar.row_reservation (storage_id, first_row);

-- A table's options are its owner's configuration: dumped, with the table
-- named (regclass) so that they find the restored table. The other catalog
-- tables describe where a relation's bytes lie; a restore writes the rows
-- again and they are made anew.
CREATE TABLE norv_columnar.options (
    relid regclass NOT NULL,
    stripe_row_limit integer,
    chunk_group_row_limit integer,
    compression text,
    compression_level integer
);
CREATE UNIQUE INDEX options_pkey ON norv_columnar.options (relid);
SELECT pg_catalog.pg_extension_config_dump('norv_columnar.options', '');

-- The catalog is written by the access method itself on behalf of whoever
-- writes a columnar table. Its chunk bounds are values of the tables, so
-- only the inspection functions, which check the table's SELECT right,
-- show them to other users.
REVOKE ALL ON ALL TABLES IN SCHEMA norv_columnar FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA norv_columnar FROM PUBLIC;

CREATE FUNCTION columnar_tableam_handler(internal)
RETURNS table_am_handler
AS 'MODULE_PATHNAME', 'columnar_tableam_handler'
LANGUAGE C STRICT;

CREATE ACCESS METHOD columnar TYPE TABLE HANDLER columnar_tableam_handler;
COMMENT ON ACCESS METHOD columnar IS 'columnar table access method (stripes of compressed column chunks)';

CREATE FUNCTION stripestore_ddl_start()
RETURNS event_trigger
AS 'MODULE_PATHNAME', 'stripestore_ddl_start'
LANGUAGE C;

CREATE EVENT TRIGGER stripestore_ddl_start ON ddl_command_start
    WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'ALTER TABLE')
    EXECUTE FUNCTION stripestore_ddl_start();

CREATE FUNCTION stripestore_set_options(relation regclass,
                                        compression text DEFAULT NULL,
                                        compression_level integer DEFAULT NULL,
                                        stripe_row_limit integer DEFAULT NULL,
                                        chunk_group_row_limit integer DEFAULT NULL)
RETURNS void
AS 'MODULE_PATHNAME', 'stripestore_set_options'
LANGUAGE C CALLED ON NULL INPUT;

CREATE FUNCTION stripestore_reset_options(relation regclass,
                                          compression boolean DEFAULT false,
                                          compression_level boolean DEFAULT false,
                                          stripe_row_limit boolean DEFAULT false,
                                          chunk_group_row_limit boolean DEFAULT false)
RETURNS void
AS 'MODULE_PATHNAME', 'stripestore_reset_options'
LANGUAGE C CALLED ON NULL INPUT;

CREATE FUNCTION stripestore_get_options(relation regclass,
    OUT compression text, OUT compression_level integer,
    OUT stripe_row_limit integer, OUT chunk_group_row_limit integer)
RETURNS record
AS 'MODULE_PATHNAME', 'stripestore_get_options'
LANGUAGE C STRICT STABLE;

CREATE FUNCTION stripestore_info(relation regclass,
    OUT stripes integer, OUT chunk_groups bigint, OUT rows bigint,
    OUT deleted_rows bigint, OUT live_rows bigint, OUT data_bytes bigint,
    OUT raw_bytes bigint, OUT compression_ratio double precision,
    OUT relation_bytes bigint)
RETURNS record
AS 'MODULE_PATHNAME', 'stripestore_info'
LANGUAGE C STRICT STABLE;

CREATE FUNCTION stripestore_stripes(relation regclass,
    OUT stripe_id bigint, OUT first_row bigint, OUT row_count bigint,
    OUT deleted_rows bigint, OUT chunk_group_count integer,
    OUT chunk_group_row_limit integer, OUT column_count integer,
    OUT file_offset bigint, OUT data_length bigint, OUT raw_length bigint,
    OUT compression_ratio double precision)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'stripestore_stripes'
LANGUAGE C STRICT STABLE;

CREATE FUNCTION stripestore_chunk_groups(relation regclass,
    OUT stripe_id bigint, OUT chunk_group integer, OUT row_count integer,
    OUT deleted_rows integer)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'stripestore_chunk_groups'
LANGUAGE C STRICT STABLE;

CREATE FUNCTION stripestore_chunks(relation regclass,
    OUT stripe_id bigint, OUT attr_num integer, OUT chunk_group integer,
    OUT value_count integer, OUT minimum text, OUT maximum text,
    OUT compression text, OUT compression_level integer,
    OUT stored_bytes bigint, OUT raw_bytes bigint)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'stripestore_chunks'
LANGUAGE C STRICT STABLE;
