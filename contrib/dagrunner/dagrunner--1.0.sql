\echo Use "CREATE EXTENSION dagrunner" to load this file. \quit

-- A task runs as its owner, the role that created its row. An edit keeps
-- it: otherwise a superuser renaming a user's task would make the user's
-- command run as superuser. It changes only when set explicitly, to a role
-- the writer may become. The owner is kept twice: owner_oid is the role
-- itself in this cluster (a dropped and re-created name is another role),
-- owner its name, which is what a dump carries: a restore binds the task to
-- the role of that name in the cluster it lands in, or to none when there is
-- no such role. OID 0 marks a task whose owner is gone; it never runs, in
-- this cluster or in any the dump is restored into.
CREATE TABLE public.pipeline_tasks (
    task_id   bigserial PRIMARY KEY,
    task_name text NOT NULL,
    command   text NOT NULL,
    owner     name NOT NULL,
    owner_oid oid NOT NULL
);
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_tasks', '');
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_tasks_task_id_seq', '');

CREATE TABLE public.pipeline_task_deps (
    task_id     bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE NOT ENFORCED,
    dep_task_id bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE NOT ENFORCED,
    PRIMARY KEY (task_id, dep_task_id)
);
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_task_deps', '');

CREATE TABLE public.pipeline_task_runs (
    task_run_id   bigserial PRIMARY KEY,
    run_id        bigint NOT NULL,
    task_id       bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE NOT ENFORCED,
    status        text NOT NULL DEFAULT 'waiting',
    started_at    timestamptz,
    finished_at   timestamptz,
    error_message text
);
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_task_runs', '');
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_task_runs_task_run_id_seq', '');
CREATE INDEX ON public.pipeline_task_runs (status, task_run_id);
CREATE INDEX ON public.pipeline_task_runs (run_id, task_id);

CREATE FUNCTION public.pipeline_tasks_owner() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    named oid;
BEGIN
    IF TG_OP = 'INSERT' AND NEW.owner IS NULL THEN
        NEW.owner := CURRENT_USER;
        NEW.owner_oid := (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = CURRENT_USER);
        RETURN NEW;
    END IF;
    IF TG_OP = 'UPDATE' AND NEW.owner OPERATOR(pg_catalog.=) OLD.owner
       AND (NEW.owner_oid OPERATOR(pg_catalog.=) OLD.owner_oid
            -- marking a task refused (its owner is gone) is always allowed
            OR NEW.owner_oid OPERATOR(pg_catalog.=) 0) THEN
        RETURN NEW;
    END IF;
    -- A new row written as refused stays refused; one whose owner is no
    -- role here is a task whose owner was dropped before a dump was taken,
    -- or was not restored: it runs as no role (and the restore that loads
    -- it goes on). A role that merely has the old OID here is someone else.
    IF TG_OP = 'INSERT' AND NEW.owner_oid OPERATOR(pg_catalog.=) 0 THEN
        RETURN NEW;
    END IF;
    SELECT r.oid INTO named FROM pg_catalog.pg_roles r
     WHERE r.rolname OPERATOR(pg_catalog.=) NEW.owner;
    IF TG_OP = 'INSERT' AND named IS NULL THEN
        NEW.owner_oid := 0;
        RETURN NEW;
    END IF;
    IF named IS NULL THEN
        RAISE EXCEPTION 'dagrunner: task owner % is not a role', NEW.owner
            USING ERRCODE = '42704';
    END IF;
    IF NOT pg_catalog.pg_has_role(CURRENT_USER, named, 'SET') THEN
        RAISE EXCEPTION 'dagrunner: permission denied to make role "%" the owner of a task',
            NEW.owner USING ERRCODE = '42501';
    END IF;
    NEW.owner_oid := named;
    RETURN NEW;
END
$$;
CREATE TRIGGER pipeline_tasks_owner BEFORE INSERT OR UPDATE ON public.pipeline_tasks
    FOR EACH ROW EXECUTE FUNCTION public.pipeline_tasks_owner();

-- Whoever may define pipelines sees, changes and starts only tasks owned by
-- a role they can become.
ALTER TABLE public.pipeline_tasks ENABLE ROW LEVEL SECURITY;
CREATE POLICY pipeline_own_tasks ON public.pipeline_tasks
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                   WHERE r.oid = owner_oid AND r.rolname = owner
                     AND pg_catalog.pg_has_role(CURRENT_USER, r.oid, 'SET')));
ALTER TABLE public.pipeline_task_deps ENABLE ROW LEVEL SECURITY;
CREATE POLICY pipeline_own_deps ON public.pipeline_task_deps
    USING (EXISTS (SELECT 1 FROM public.pipeline_tasks t WHERE t.task_id = pipeline_task_deps.task_id)
           AND EXISTS (SELECT 1 FROM public.pipeline_tasks t
                       WHERE t.task_id = pipeline_task_deps.dep_task_id));
ALTER TABLE public.pipeline_task_runs ENABLE ROW LEVEL SECURITY;
CREATE POLICY pipeline_own_runs ON public.pipeline_task_runs
    USING (EXISTS (SELECT 1 FROM public.pipeline_tasks t WHERE t.task_id = pipeline_task_runs.task_id));

-- Privileges. Defining and starting pipelines runs a role's SQL with no one
-- there: the writes are granted by name to the roles that may (the README
-- says what), never to every role (an HTTP gateway's anonymous role among
-- them). Reading one's own tasks and runs stays open.
GRANT SELECT ON public.pipeline_tasks, public.pipeline_task_deps, public.pipeline_task_runs TO PUBLIC;

-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION public.dagrunner_reference_check() RETURNS trigger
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
                          ON e.oid = d.refobjid AND e.extname = 'dagrunner'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'dagrunner: "%" is not a foreign key of one of its tables', TG_ARGV[0]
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
CREATE FUNCTION public.dagrunner_reference_parent() RETURNS trigger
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
                          ON e.oid = d.refobjid AND e.extname = 'dagrunner'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'dagrunner: "%" is not a foreign key of one of its tables', TG_ARGV[0]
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
CREATE TRIGGER pipeline_task_deps_task_id_fkey_check BEFORE INSERT OR UPDATE ON public.pipeline_task_deps
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_check('pipeline_task_deps_task_id_fkey');
CREATE TRIGGER pipeline_task_deps_task_id_fkey_parent AFTER DELETE OR UPDATE ON public.pipeline_tasks
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_parent('pipeline_task_deps_task_id_fkey');
CREATE TRIGGER pipeline_task_deps_dep_task_id_fkey_check BEFORE INSERT OR UPDATE ON public.pipeline_task_deps
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_check('pipeline_task_deps_dep_task_id_fkey');
CREATE TRIGGER pipeline_task_deps_dep_task_id_fkey_parent AFTER DELETE OR UPDATE ON public.pipeline_tasks
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_parent('pipeline_task_deps_dep_task_id_fkey');
CREATE TRIGGER pipeline_task_runs_task_id_fkey_check BEFORE INSERT OR UPDATE ON public.pipeline_task_runs
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_check('pipeline_task_runs_task_id_fkey');
CREATE TRIGGER pipeline_task_runs_task_id_fkey_parent AFTER DELETE OR UPDATE ON public.pipeline_tasks
    FOR EACH ROW EXECUTE FUNCTION public.dagrunner_reference_parent('pipeline_task_runs_task_id_fkey');
