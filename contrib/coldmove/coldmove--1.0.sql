\echo Use "CREATE EXTENSION coldmove" to load this file. \quit

CREATE TABLE public.coldmove_rules (
    id                serial PRIMARY KEY,
    parent_table      regclass NOT NULL,
    age_threshold     interval NOT NULL,
    target_tablespace text NOT NULL,
    enabled           boolean NOT NULL DEFAULT true
);
SELECT pg_catalog.pg_extension_config_dump('public.coldmove_rules', '');
SELECT pg_catalog.pg_extension_config_dump('public.coldmove_rules_id_seq', '');

-- Partitions are moved as the parent's owner: only the owner may write a
-- rule for a table, and only into a tablespace it may create in (the
-- database's default tablespace needs no grant, as for ALTER TABLE).
CREATE FUNCTION public.coldmove_rules_guard() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    spc oid;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c
                   WHERE c.oid = NEW.parent_table
                     AND pg_catalog.pg_has_role(CURRENT_USER, c.relowner, 'USAGE')) THEN
        RAISE EXCEPTION 'must be owner of table %', NEW.parent_table USING ERRCODE = '42501';
    END IF;
    SELECT t.oid INTO spc FROM pg_catalog.pg_tablespace t WHERE t.spcname = NEW.target_tablespace;
    IF spc IS NULL THEN
        RAISE EXCEPTION 'tablespace "%" does not exist', NEW.target_tablespace
            USING ERRCODE = '42704';
    END IF;
    IF spc <> (SELECT d.dattablespace FROM pg_catalog.pg_database d
               WHERE d.datname = pg_catalog.current_database())
       AND NOT pg_catalog.has_tablespace_privilege(spc, 'CREATE') THEN
        RAISE EXCEPTION 'permission denied for tablespace %', NEW.target_tablespace
            USING ERRCODE = '42501';
    END IF;
    RETURN NEW;
END
$$;
CREATE TRIGGER coldmove_rules_guard BEFORE INSERT OR UPDATE ON public.coldmove_rules
    FOR EACH ROW EXECUTE FUNCTION public.coldmove_rules_guard();

ALTER TABLE public.coldmove_rules ENABLE ROW LEVEL SECURITY;
CREATE POLICY coldmove_own_rules ON public.coldmove_rules
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_class c
                   WHERE c.oid = parent_table
                     AND pg_catalog.pg_has_role(CURRENT_USER, c.relowner, 'USAGE')));
GRANT SELECT, INSERT, UPDATE, DELETE ON public.coldmove_rules TO PUBLIC;
GRANT USAGE ON SEQUENCE public.coldmove_rules_id_seq TO PUBLIC;

CREATE FUNCTION public.coldmove_check_now() RETURNS void
LANGUAGE C AS 'MODULE_PATHNAME', 'coldmove_check_now';

CREATE FUNCTION public.coldmove_status(
    OUT rule_id integer, OUT parent_table text, OUT partitions_moved integer,
    OUT last_check timestamptz)
RETURNS SETOF record LANGUAGE C AS 'MODULE_PATHNAME', 'coldmove_status';

-- A registered table that is dropped takes its registration with it: left
-- behind, it would name a bare OID, which a dump writes as a number that a
-- restore gives to whatever table has it there. Runs as the extension's
-- owner: by the time it runs the table is gone, and with it the row's
-- visibility to the dropping owner.
CREATE FUNCTION public.coldmove_forget_dropped() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    -- dropping the extension, or the schema, drops the registry first
    IF pg_catalog.to_regclass('public.coldmove_rules') IS NULL THEN
        RETURN;
    END IF;
    DELETE FROM public.coldmove_rules r
     WHERE r.parent_table::pg_catalog.oid OPERATOR(pg_catalog.=) ANY (
           SELECT d.objid FROM pg_catalog.pg_event_trigger_dropped_objects() d
            WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass
              AND d.objsubid OPERATOR(pg_catalog.=) 0);
END
$$;
CREATE EVENT TRIGGER coldmove_forget_dropped ON sql_drop EXECUTE FUNCTION public.coldmove_forget_dropped();
