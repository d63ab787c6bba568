\echo Use "CREATE EXTENSION ticktable" to load this file. \quit

-- A job runs as `username` only when the role that last wrote the row
-- (scheduled_by) may SET ROLE to it; the worker checks again at every run,
-- the trigger refuses the write up front. The scheduler is kept twice:
-- scheduled_by_oid is the role itself in this cluster (a dropped and
-- re-created name is another role, whose jobs these are not), scheduled_by
-- its name, which is what a dump carries: a restore binds the job to the
-- role of that name in the cluster it lands in, or to none when there is no
-- such role. OID 0 marks a job whose scheduler is gone; it never runs, in
-- this cluster or in any the dump is restored into.
CREATE TABLE public.ticktable_jobs (
    jobid            serial PRIMARY KEY,
    jobname          text UNIQUE,
    schedule         text NOT NULL,
    command          text NOT NULL,
    database         text NOT NULL DEFAULT pg_catalog.current_database(),
    username         text NOT NULL DEFAULT CURRENT_USER,
    active           boolean NOT NULL DEFAULT true,
    scheduled_by     name NOT NULL,
    scheduled_by_oid oid NOT NULL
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
DECLARE
    named oid;
BEGIN
    -- A new row that names its scheduler (pg_restore loading a dump, a
    -- superuser copying jobs) keeps it when the writer may become that role
    -- anyway, so a restore does not turn every job into the restoring
    -- role's. It is bound by name: a role that merely has the old OID here
    -- is someone else. A scheduler that is no role here (dropped before the
    -- dump, or never restored) or a row written as refused stays refused.
    -- Every other write makes the writer the scheduler.
    IF TG_OP = 'INSERT' AND NEW.scheduled_by IS NOT NULL THEN
        IF NEW.scheduled_by_oid OPERATOR(pg_catalog.=) 0 THEN
            RETURN NEW;
        END IF;
        SELECT r.oid INTO named FROM pg_catalog.pg_roles r
         WHERE r.rolname OPERATOR(pg_catalog.=) NEW.scheduled_by;
        IF named IS NULL THEN
            NEW.scheduled_by_oid := 0;
            RETURN NEW;
        END IF;
        IF pg_catalog.pg_has_role(CURRENT_USER, named, 'SET') THEN
            -- the worker refuses a job whose role is gone at every run
            IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                           WHERE r.rolname OPERATOR(pg_catalog.=) NEW.username)
               OR pg_catalog.pg_has_role(CURRENT_USER, NEW.username::pg_catalog.name, 'SET') THEN
                NEW.scheduled_by_oid := named;
                RETURN NEW;
            END IF;
        END IF;
    END IF;
    -- marking a job refused (its scheduler is gone) changes nothing else
    IF TG_OP = 'UPDATE' AND NEW.scheduled_by_oid OPERATOR(pg_catalog.=) 0
       AND (NEW.jobid, NEW.jobname, NEW.schedule, NEW.command, NEW.database, NEW.username,
            NEW.active, NEW.scheduled_by)
           IS NOT DISTINCT FROM (OLD.jobid, OLD.jobname, OLD.schedule, OLD.command, OLD.database,
                                 OLD.username, OLD.active, OLD.scheduled_by) THEN
        RETURN NEW;
    END IF;
    NEW.scheduled_by := CURRENT_USER;
    NEW.scheduled_by_oid := (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = CURRENT_USER);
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
