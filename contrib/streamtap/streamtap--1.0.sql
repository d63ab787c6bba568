-- streamtap: stream consumer registry

\echo Use "CREATE EXTENSION streamtap" to load this file. \quit

CREATE TABLE public.streamtap_consumers (
  consumer_id      bigserial PRIMARY KEY,
  consumer_name    text NOT NULL UNIQUE,
  consumer_type    text NOT NULL DEFAULT 'kafka' CHECK (consumer_type IN ('kafka', 'kinesis')),
  brokers          text,
  topic_or_stream  text NOT NULL,
  consumer_group   text,
  extra_config     jsonb NOT NULL DEFAULT '{}',
  status           text NOT NULL DEFAULT 'stopped' CHECK (status IN ('running', 'stopped')),
  created_at       timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_consumers', '');
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_consumers_consumer_id_seq', '');

CREATE TABLE public.streamtap_stats (
  consumer_id        bigint PRIMARY KEY REFERENCES public.streamtap_consumers ON DELETE CASCADE NOT ENFORCED,
  messages_received  bigint NOT NULL DEFAULT 0,
  last_polled_at     timestamptz
);
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_stats', '');

CREATE FUNCTION kafka_consumer_start(consumer_name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION kafka_consumer_stop(consumer_name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION kafka_consumer_status(
    OUT consumer_name text, OUT consumer_type text, OUT topic_or_stream text,
    OUT status text, OUT messages_received bigint, OUT last_polled_at timestamptz)
  RETURNS SETOF record
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- The registry names brokers and streams: only those granted may see or change it.
REVOKE ALL ON public.streamtap_consumers, public.streamtap_stats FROM PUBLIC;

-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION public.streamtap_reference_check() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    missing boolean;
    writer text;
    val text;
    n bigint;
BEGIN
    -- only on this extension's own tables, for their own keys
    SELECT c.conname, c.confrelid::pg_catalog.regclass AS parent, pc.relname AS parent_name,
           a.attname AS fk, pa.attname AS pk, cl.relowner
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cl ON cl.oid = c.conrelid
      JOIN pg_catalog.pg_class pc ON pc.oid = c.confrelid
     WHERE c.conrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'streamtap'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'streamtap: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I IS NULL OR ($2).%I IS NOT DISTINCT FROM ($1).%I',
                              con.fk, con.fk, con.fk)
        INTO missing USING NEW, CASE WHEN TG_OP = 'UPDATE' THEN OLD END;
    IF missing THEN
        RETURN NEW;                     -- no key, or one already checked
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s p WHERE p.%I = ($1).%I FOR KEY SHARE OF p',
                              con.parent, con.pk, con.fk) USING NEW;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        RETURN NEW;
    END IF;
    -- the role the write is for: inside this function the current user is
    -- the owner, so the session's own role (or the one it SET ROLE to)
    writer := pg_catalog.current_setting('role');
    IF writer = 'none' THEN
        writer := SESSION_USER;
    END IF;
    EXECUTE pg_catalog.format('SELECT NOT EXISTS (SELECT 1 FROM ONLY %s)', con.parent) INTO missing;
    IF missing AND pg_catalog.pg_has_role(writer::pg_catalog.name, con.relowner, 'USAGE') THEN
        RETURN NEW;
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.fk) INTO val USING NEW;
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"',
        TG_TABLE_NAME, con.conname
        USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
              CONSTRAINT = con.conname,
              DETAIL = pg_catalog.format('Key (%s)=(%s) is not present in table "%s".', con.fk,
                                         val, con.parent_name);
END
$$;

-- The referenced side: a deleted row takes the rows referring to it along
-- (ON DELETE CASCADE) or is refused while they exist, and so is a change of
-- its key.
CREATE FUNCTION public.streamtap_reference_parent() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    same boolean;
    val text;
    n bigint;
BEGIN
    SELECT c.conname, c.conrelid::pg_catalog.regclass AS child, cc.relname AS child_name,
           c.confdeltype, a.attname AS fk, pa.attname AS pk
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cc ON cc.oid = c.conrelid
     WHERE c.confrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'streamtap'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'streamtap: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    IF TG_OP = 'UPDATE' THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I IS NOT DISTINCT FROM ($2).%I', con.pk, con.pk)
            INTO same USING NEW, OLD;
        IF same THEN
            RETURN NULL;
        END IF;
    ELSIF con.confdeltype = 'c' THEN
        EXECUTE pg_catalog.format('DELETE FROM ONLY %s c WHERE c.%I = ($1).%I',
                                  con.child, con.fk, con.pk) USING OLD;
        RETURN NULL;
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s c WHERE c.%I = ($1).%I LIMIT 1 FOR KEY SHARE OF c',
                              con.child, con.fk, con.pk) USING OLD;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.pk) INTO val USING OLD;
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, con.conname, con.child_name
            USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
                  CONSTRAINT = con.conname,
                  DETAIL = pg_catalog.format('Key (%s)=(%s) is still referenced from table "%s".',
                                             con.pk, val, con.child_name);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER streamtap_stats_consumer_id_fkey_check BEFORE INSERT OR UPDATE ON public.streamtap_stats
    FOR EACH ROW EXECUTE FUNCTION public.streamtap_reference_check('streamtap_stats_consumer_id_fkey');
CREATE TRIGGER streamtap_stats_consumer_id_fkey_parent AFTER DELETE OR UPDATE ON public.streamtap_consumers
    FOR EACH ROW EXECUTE FUNCTION public.streamtap_reference_parent('streamtap_stats_consumer_id_fkey');
