\echo Use "CREATE EXTENSION ticktable" to load this file. \quit

-- A job runs as `username` only when the role that last wrote the row
-- (scheduled_by) may SET ROLE to it; the worker checks again at every run,
-- the trigger refuses the write up front. scheduled_by is the role itself
-- (its OID: a dropped and re-created name is another role, whose jobs these
-- are not), written out by name in a dump so that it names the same role
-- again once the roles are restored into another cluster.
CREATE TABLE public.ticktable_jobs (
    jobid        serial PRIMARY KEY,
    jobname      text UNIQUE,
    schedule     text NOT NULL,
    command      text NOT NULL,
    database     text NOT NULL DEFAULT pg_catalog.current_database(),
    username     text NOT NULL DEFAULT CURRENT_USER,
    active       boolean NOT NULL DEFAULT true,
    scheduled_by regrole NOT NULL DEFAULT 0
);
SELECT pg_catalog.pg_extension_config_dump('public.ticktable_jobs', '');
SELECT pg_catalog.pg_extension_config_dump('public.ticktable_jobs_jobid_seq', '');

CREATE TABLE public.ticktable_job_run_details (
    jobid          integer NOT NULL,
    status         text NOT NULL,
    return_message text,
    start_time     timestamptz NOT NULL,
    end_time       timestamptz NOT NULL
);
CREATE INDEX ON public.ticktable_job_run_details (jobid, start_time DESC);

CREATE FUNCTION public.ticktable_jobs_guard() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    -- A new row that names its scheduler (pg_restore loading a dump, a
    -- superuser copying jobs) keeps it when the writer may become that role
    -- anyway, so a restore does not turn every job into the restoring
    -- role's. A scheduler that is no role any more (dropped before the dump)
    -- stays none: such a job never ran and still does not. Every other
    -- write makes the writer the scheduler.
    IF TG_OP = 'INSERT' AND NEW.scheduled_by OPERATOR(pg_catalog.<>) 0 THEN
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                       WHERE r.oid OPERATOR(pg_catalog.=) NEW.scheduled_by) THEN
            NEW.scheduled_by := 0;
            RETURN NEW;
        END IF;
        IF pg_catalog.pg_has_role(CURRENT_USER, NEW.scheduled_by, 'SET') THEN
            -- the worker refuses a job whose role is gone at every run
            IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                           WHERE r.rolname OPERATOR(pg_catalog.=) NEW.username)
               OR pg_catalog.pg_has_role(CURRENT_USER, NEW.username::pg_catalog.name, 'SET') THEN
                RETURN NEW;
            END IF;
        END IF;
    END IF;
    NEW.scheduled_by := (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = CURRENT_USER);
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                   WHERE r.rolname = NEW.username
                     AND pg_catalog.pg_has_role(CURRENT_USER, r.oid, 'SET')) THEN
        RAISE EXCEPTION 'permission denied to schedule a job as role "%"', NEW.username
            USING ERRCODE = '42501';
    END IF;
    RETURN NEW;
END
$$;

CREATE TRIGGER ticktable_jobs_guard BEFORE INSERT OR UPDATE ON public.ticktable_jobs
    FOR EACH ROW EXECUTE FUNCTION public.ticktable_jobs_guard();

-- Whoever may schedule sees and changes only jobs that run as a role they
-- can become; the worker reads every row as the table's owner.
ALTER TABLE public.ticktable_jobs ENABLE ROW LEVEL SECURITY;
CREATE POLICY ticktable_own_jobs ON public.ticktable_jobs
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                   WHERE r.rolname = username
                     AND pg_catalog.pg_has_role(CURRENT_USER, r.oid, 'SET')));
GRANT SELECT ON public.ticktable_jobs TO PUBLIC;

ALTER TABLE public.ticktable_job_run_details ENABLE ROW LEVEL SECURITY;
CREATE POLICY ticktable_own_runs ON public.ticktable_job_run_details FOR SELECT
    USING (EXISTS (SELECT 1 FROM public.ticktable_jobs j
                   WHERE j.jobid = ticktable_job_run_details.jobid));
GRANT SELECT ON public.ticktable_job_run_details TO PUBLIC;

CREATE FUNCTION public.cron_schedule(schedule text, command text) RETURNS integer
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'cron_schedule';

CREATE FUNCTION public.cron_schedule_named(jobname text, schedule text, command text)
RETURNS integer STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'cron_schedule_named';

CREATE FUNCTION public.cron_unschedule(jobid integer) RETURNS boolean
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'cron_unschedule';

CREATE FUNCTION public.cron_unschedule_named(jobname text) RETURNS boolean
STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'cron_unschedule_named';

CREATE FUNCTION public.cron_job_status(
    OUT jobid integer, OUT jobname text, OUT schedule text, OUT command text,
    OUT active boolean, OUT last_run timestamptz, OUT last_status text,
    OUT next_run timestamptz)
RETURNS SETOF record STRICT LANGUAGE C AS 'MODULE_PATHNAME', 'cron_job_status';

-- Privileges. Scheduling runs a role's SQL every minute without anyone
-- there: granted by name to the roles that may schedule (the README says
-- what), never to every role (an HTTP gateway's anonymous role among them).
-- Reading one's own jobs and runs stays open.
REVOKE EXECUTE ON FUNCTION cron_schedule(text, text), cron_schedule_named(text, text, text),
    cron_unschedule(integer), cron_unschedule_named(text) FROM PUBLIC;
