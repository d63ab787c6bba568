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
