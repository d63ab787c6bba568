\echo Use "CREATE EXTENSION ticktable" to load this file. \quit

-- A job runs as `username` only when the role that last wrote the row
-- (scheduled_by, kept as an oid so that a dropped and re-created name is not
-- mistaken for the old role) may SET ROLE to it; the worker checks again at
-- every run, the trigger refuses the write up front.
CREATE TABLE public.ticktable_jobs (
    jobid        serial PRIMARY KEY,
    jobname      text UNIQUE,
    schedule     text NOT NULL,
    command      text NOT NULL,
    database     text NOT NULL DEFAULT pg_catalog.current_database(),
    username     text NOT NULL DEFAULT CURRENT_USER,
    active       boolean NOT NULL DEFAULT true,
    scheduled_by oid NOT NULL DEFAULT 0
);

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

-- Everyone may schedule, but sees and changes only jobs that run as a role
-- they can become; the worker reads every row as the table's owner.
ALTER TABLE public.ticktable_jobs ENABLE ROW LEVEL SECURITY;
CREATE POLICY ticktable_own_jobs ON public.ticktable_jobs
    USING (EXISTS (SELECT 1 FROM pg_catalog.pg_roles r
                   WHERE r.rolname = username
                     AND pg_catalog.pg_has_role(CURRENT_USER, r.oid, 'SET')));
GRANT SELECT, INSERT, UPDATE, DELETE ON public.ticktable_jobs TO PUBLIC;
GRANT USAGE ON SEQUENCE public.ticktable_jobs_jobid_seq TO PUBLIC;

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
