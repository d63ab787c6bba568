\echo Use "CREATE EXTENSION livealter" to load this file. \quit

CREATE TABLE livealters (
    change_id     bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ddl_statement text NOT NULL,
    table_name    text NOT NULL,
    status        text NOT NULL CHECK (status IN ('running', 'completed', 'cancelled')),
    started_at    timestamptz,
    completed_at  timestamptz
);
SELECT pg_catalog.pg_extension_config_dump('livealters', '');
SELECT pg_catalog.pg_extension_config_dump('livealters_change_id_seq', '');
-- Every table owner may change tables online and read the log; only the
-- extension's functions write it (as the log's owner), so its rows are the
-- changes that were made.
GRANT SELECT ON livealters TO PUBLIC;

CREATE FUNCTION online_alter_table(ddl text) RETURNS bigint
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'online_alter_table';

CREATE FUNCTION online_alter_status(for_change_id bigint DEFAULT NULL,
    OUT change_id text, OUT ddl_statement text, OUT table_name text, OUT status text,
    OUT started_at text, OUT completed_at text)
RETURNS SETOF record LANGUAGE C AS 'MODULE_PATHNAME', 'online_alter_status';

CREATE FUNCTION online_alter_cancel(change_id bigint) RETURNS boolean
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'online_alter_cancel';
