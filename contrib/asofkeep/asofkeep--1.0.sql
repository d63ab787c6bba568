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

-- A registered table that is dropped takes its registration with it: left
-- behind, it would name a bare OID, which a dump writes as a number that a
-- restore gives to whatever table has it there. Runs as the extension's
-- owner: by the time it runs the table is gone, and with it the row's
-- visibility to the dropping owner.
CREATE FUNCTION asofkeep_forget_dropped() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    -- dropping the extension, or the schema, drops the registry first
    IF pg_catalog.to_regclass('@extschema@.asofkeep_tables') IS NULL THEN
        RETURN;
    END IF;
    DELETE FROM @extschema@.asofkeep_tables r
     WHERE r.table_name::pg_catalog.oid OPERATOR(pg_catalog.=) ANY (
           SELECT d.objid FROM pg_catalog.pg_event_trigger_dropped_objects() d
            WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass
              AND d.objsubid OPERATOR(pg_catalog.=) 0);
END
$$;
CREATE EVENT TRIGGER asofkeep_forget_dropped ON sql_drop EXECUTE FUNCTION asofkeep_forget_dropped();
