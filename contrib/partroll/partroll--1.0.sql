\echo Use "CREATE EXTENSION partroll" to load this file. \quit

CREATE TABLE public.partroll_config (
    table_name         regclass PRIMARY KEY,
    partition_column   text NOT NULL,
    partition_interval interval NOT NULL,
    -- a retention that is not positive would put every partition past it
    retention_interval interval CHECK (retention_interval > interval '0'),
    premake_count      integer DEFAULT 3 CHECK (premake_count >= 0),
    enabled            boolean NOT NULL DEFAULT true
);
SELECT pg_catalog.pg_extension_config_dump('public.partroll_config', '');

-- A table is managed, and so has partitions made and dropped as its owner,
-- only on the word of its owner (or a role with the owner's privileges).
ALTER TABLE public.partroll_config ENABLE ROW LEVEL SECURITY;
CREATE POLICY partroll_own_tables ON public.partroll_config
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_class c
                   WHERE c.oid = table_name
                     AND pg_catalog.pg_has_role(CURRENT_USER, c.relowner, 'USAGE')));
GRANT SELECT, INSERT, UPDATE, DELETE ON public.partroll_config TO PUBLIC;

CREATE FUNCTION public.partroll_manage(p_table regclass, partition_column text,
                                       partition_interval interval,
                                       retention_interval interval DEFAULT NULL)
RETURNS void LANGUAGE C AS 'MODULE_PATHNAME', 'partroll_manage';

CREATE FUNCTION public.partroll_unmanage(p_table regclass) RETURNS void
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'partroll_unmanage';

CREATE FUNCTION public.partroll_maintain_now() RETURNS void
LANGUAGE C AS 'MODULE_PATHNAME', 'partroll_maintain_now';

CREATE FUNCTION public.partroll_status(
    OUT table_name text, OUT partition_column text, OUT partition_interval interval,
    OUT retention_interval interval, OUT partition_count integer, OUT enabled boolean)
RETURNS SETOF record LANGUAGE C AS 'MODULE_PATHNAME', 'partroll_status';

CREATE FUNCTION public.pg_time_bucket_timestamptz(bucket_width interval, ts timestamptz)
RETURNS timestamptz STRICT IMMUTABLE PARALLEL SAFE
LANGUAGE C AS 'MODULE_PATHNAME', 'pg_time_bucket_timestamptz';

CREATE FUNCTION public.pg_time_bucket_timestamp(bucket_width interval, ts timestamp)
RETURNS timestamp STRICT IMMUTABLE PARALLEL SAFE
LANGUAGE C AS 'MODULE_PATHNAME', 'pg_time_bucket_timestamp';

-- A managed table that is dropped takes its registration with it: left
-- behind, it would name a bare OID, which a dump writes as a number that a
-- restore gives to whatever table has it there. Runs as the extension's
-- owner: by the time it runs the table is gone, and with it the row's
-- visibility to the dropping owner.
CREATE FUNCTION public.partroll_forget_dropped() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    -- dropping the extension, or the schema, drops the registry first
    IF pg_catalog.to_regclass('public.partroll_config') IS NULL THEN
        RETURN;
    END IF;
    DELETE FROM public.partroll_config c
     WHERE c.table_name::pg_catalog.oid OPERATOR(pg_catalog.=) ANY (
           SELECT d.objid FROM pg_catalog.pg_event_trigger_dropped_objects() d
            WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass
              AND d.objsubid OPERATOR(pg_catalog.=) 0);
END
$$;
CREATE EVENT TRIGGER partroll_forget_dropped ON sql_drop EXECUTE FUNCTION public.partroll_forget_dropped();
