\echo Use "CREATE EXTENSION dagrunner" to load this file. \quit

-- A task runs as `owner`, the role that created its row (the role itself,
-- so that a dropped and re-created name is not taken for the old role; a
-- dump writes it by name, so it names the same role again once the roles
-- are restored into another cluster). An edit keeps it: otherwise a
-- superuser renaming a user's task would make the user's command run as
-- superuser. It changes only when set explicitly, to a role the writer may
-- become.
CREATE TABLE public.pipeline_tasks (
    task_id   bigserial PRIMARY KEY,
    task_name text NOT NULL,
    command   text NOT NULL,
    owner     regrole NOT NULL DEFAULT 0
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
BEGIN
    IF TG_OP = 'INSERT' AND coalesce(NEW.owner::pg_catalog.oid, 0) OPERATOR(pg_catalog.=) 0 THEN
        NEW.owner := (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = CURRENT_USER);
        RETURN NEW;
    END IF;
    IF TG_OP = 'UPDATE' AND NEW.owner IS NOT DISTINCT FROM OLD.owner THEN
        RETURN NEW;
    END IF;
    -- A new row whose owner is no role any more is a task whose owner was
    -- dropped before a dump was taken: it never ran and, owned by no role,
    -- still does not (and the restore that loads it goes on).
    IF TG_OP = 'INSERT' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                                        WHERE r.oid OPERATOR(pg_catalog.=) NEW.owner) THEN
        NEW.owner := 0;
        RETURN NEW;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r WHERE r.oid = NEW.owner) THEN
        RAISE EXCEPTION 'dagrunner: task owner % is not a role', NEW.owner
            USING ERRCODE = '42704';
    END IF;
    IF NOT pg_catalog.pg_has_role(CURRENT_USER, NEW.owner, 'SET') THEN
        RAISE EXCEPTION 'dagrunner: permission denied to make role "%" the owner of a task',
            (SELECT r.rolname FROM pg_catalog.pg_roles r WHERE r.oid = NEW.owner)
            USING ERRCODE = '42501';
    END IF;
    RETURN NEW;
END
$$;
CREATE TRIGGER pipeline_tasks_owner BEFORE INSERT OR UPDATE ON public.pipeline_tasks
    FOR EACH ROW EXECUTE FUNCTION public.pipeline_tasks_owner();

-- Whoever may define pipelines sees, changes and starts only tasks owned by
-- a role they can become.
ALTER TABLE public.pipeline_tasks ENABLE ROW LEVEL SECURITY;
CREATE POLICY pipeline_own_tasks ON public.pipeline_tasks
    USING (pg_catalog.pg_has_role(CURRENT_USER, owner, 'SET'));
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
