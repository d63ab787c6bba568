\echo Use "CREATE EXTENSION asofkeep" to load this file. \quit

CREATE TABLE asofkeep_tables (
    table_name    regclass PRIMARY KEY,
    history_table text NOT NULL,
    enabled_at    timestamptz NOT NULL
);
SELECT pg_catalog.pg_extension_config_dump('asofkeep_tables', '');
-- Enabling and disabling run as the caller, who must own the table; the
-- registry lets each see and change only the rows of tables it owns.
ALTER TABLE asofkeep_tables ENABLE ROW LEVEL SECURITY;
CREATE POLICY asofkeep_own_tables ON asofkeep_tables
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_class c
                   WHERE c.oid = table_name
                     AND pg_catalog.pg_has_role(CURRENT_USER, c.relowner, 'USAGE')));
GRANT SELECT, INSERT, DELETE ON asofkeep_tables TO PUBLIC;

CREATE FUNCTION pg_enable_system_versioning(regclass) RETURNS void
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'pg_enable_system_versioning';

CREATE FUNCTION pg_disable_system_versioning(regclass) RETURNS void
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'pg_disable_system_versioning';

CREATE FUNCTION asofkeep_versioning_trigger() RETURNS trigger
LANGUAGE C AS 'MODULE_PATHNAME', 'asofkeep_versioning_trigger';

CREATE FUNCTION pg_as_of(regclass, timestamptz) RETURNS SETOF record
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'pg_as_of';

CREATE FUNCTION pg_versions_between(regclass, timestamptz, timestamptz) RETURNS SETOF record
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'pg_versions_between';

CREATE FUNCTION asofkeep_status(OUT "table" text, OUT history_table text,
                                OUT enabled_at timestamptz)
RETURNS SETOF record LANGUAGE C AS 'MODULE_PATHNAME', 'asofkeep_status';
