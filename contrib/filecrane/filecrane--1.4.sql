-- filecrane: Parquet, Arrow, CSV and JSON-lines files read and written where they lie

\echo Use "CREATE EXTENSION filecrane" to load this file. \quit

-- Rows of any Parquet location (file, directory, glob, URL, s3://) as the
-- record type given by the call's column definition list.
CREATE FUNCTION read_parquet_typed(location text, options jsonb DEFAULT NULL)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'read_parquet_typed'
LANGUAGE C VOLATILE;

-- The columns of a location's first file, then its hive partition keys.
CREATE FUNCTION parquet_schema(location text, options jsonb DEFAULT NULL,
    OUT column_name text, OUT sql_type text, OUT parquet_type text, OUT nullable boolean)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'parquet_schema'
LANGUAGE C VOLATILE;

-- Parquet data as read-only foreign tables.
CREATE FUNCTION filecrane_fdw_handler()
RETURNS fdw_handler
AS 'MODULE_PATHNAME', 'filecrane_fdw_handler'
LANGUAGE C STRICT;

CREATE FUNCTION filecrane_fdw_validator(text[], oid)
RETURNS void
AS 'MODULE_PATHNAME', 'filecrane_fdw_validator'
LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER filecrane
  HANDLER filecrane_fdw_handler
  VALIDATOR filecrane_fdw_validator;

-- Every row of a local Parquet file as one jsonb object.
CREATE FUNCTION read_parquet_full(filepath text)
RETURNS SETOF jsonb
AS 'MODULE_PATHNAME', 'read_parquet_full'
LANGUAGE C STRICT VOLATILE;

-- Query results written as files on the server (pg_write_server_files and
-- filecrane.allowed_paths decide where), and as an Arrow IPC stream.
CREATE FUNCTION write_parquet(query text, path text, codec text DEFAULT 'snappy',
    row_group_rows integer DEFAULT 1000000)
RETURNS bigint
AS 'MODULE_PATHNAME', 'write_parquet'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION write_parquet(query text, path text, codec text, row_group_rows integer,
    page_rows integer)
RETURNS bigint
AS 'MODULE_PATHNAME', 'write_parquet'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION write_arrow(query text, path text, batch_rows integer DEFAULT 65536)
RETURNS bigint
AS 'MODULE_PATHNAME', 'write_arrow'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION arrow_ipc_stream(query text, batch_rows integer DEFAULT 65536)
RETURNS SETOF bytea
AS 'MODULE_PATHNAME', 'arrow_ipc_stream'
LANGUAGE C STRICT VOLATILE;

-- Local text files as jsonb rows: delimited text and newline-delimited JSON,
-- and a quick check of a file's Parquet framing.
CREATE FUNCTION read_csv(path text, delimiter text DEFAULT ',', has_header boolean DEFAULT true)
RETURNS SETOF jsonb
AS 'MODULE_PATHNAME', 'read_csv'
LANGUAGE C CALLED ON NULL INPUT VOLATILE;

CREATE FUNCTION read_json_file(path text)
RETURNS SETOF jsonb
AS 'MODULE_PATHNAME', 'read_json_file'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION read_parquet(path text)
RETURNS SETOF jsonb
AS 'MODULE_PATHNAME', 'read_parquet'
LANGUAGE C STRICT VOLATILE;
