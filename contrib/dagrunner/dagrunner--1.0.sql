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
    task_id     bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE,
    dep_task_id bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE,
    PRIMARY KEY (task_id, dep_task_id)
);
SELECT pg_catalog.pg_extension_config_dump('public.pipeline_task_deps', '');

CREATE TABLE public.pipeline_task_runs (
    task_run_id   bigserial PRIMARY KEY,
    run_id        bigint NOT NULL,
    task_id       bigint NOT NULL REFERENCES public.pipeline_tasks ON DELETE CASCADE,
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
