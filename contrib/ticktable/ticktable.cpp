/*
 * ticktable.cpp: settings, the scheduling functions, next-run times in the
 * session's time zone, and the worker cycle that runs due jobs.
 *
 * A job's command is the user's SQL: it must only ever run as a role its
 * scheduler could become, through the worker loop's restricted unit, and never
 * with the worker's own superuser rights. A job must not run twice for one
 * matching minute, so due windows follow each other without overlap.
 */
extern "C" {
#include "postgres.h"
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "tcop/tcopprot.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/datetime.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"
}

#include "cron_expr.h"
#include "norvane/log_redact.h"
#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"
#include "ticktable.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(cron_schedule);
PG_FUNCTION_INFO_V1(cron_schedule_named);
PG_FUNCTION_INFO_V1(cron_unschedule);
PG_FUNCTION_INFO_V1(cron_unschedule_named);
PG_FUNCTION_INFO_V1(cron_job_status);
}

namespace {

const NorvaneWorkerSettings settings = {
    .name = "ticktable",
    .interval_desc = "Interval between cron job checks (in seconds).",
    .interval_long_desc = "The background worker sleeps for this duration between scans of "
                          "the job table.",
    .interval_default = 60,
    .interval_min = 10,
    .interval_max = 3600,
    .database_desc = "Database the cron background worker connects to.",
};

} // namespace

/* ---------------------------------------------------------------- SQL side */

namespace {

void
check_schedule(text *schedule)
{
    char       *s = text_to_cstring(schedule);
    CronSchedule sched;

    if (!cron_parse(s, &sched))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid cron expression: \"%s\"", s)));
    pfree(s);
}

/*
 * The job's values go in as parameters, never into the statement's text: a
 * command may hold a secret, and the text of every statement run is kept
 * where others read it (a query store, a logged statement). Returns the
 * SPI result and the number of rows, and the jobid of the first.
 */
int
insert_job(const char *sql, int nargs, Datum *values, int32 *jobid, uint64 *rows)
{
    Oid         types[3] = {TEXTOID, TEXTOID, TEXTOID};
    int         rc;

    SPI_connect();
    rc = SPI_execute_with_args(sql, nargs, types, values, NULL, false, 1);
    *rows = SPI_processed;
    *jobid = 0;
    if (rc == SPI_OK_INSERT_RETURNING && *rows == 1)
    {
        bool        isnull;

        *jobid = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                             &isnull));
        if (isnull)
            *rows = 0;
    }
    SPI_finish();
    return rc;
}

bool
delete_jobs(const char *sql)
{
    bool        deleted;

    SPI_connect();
    deleted = SPI_execute(sql, false, 0) == SPI_OK_DELETE && SPI_processed > 0;
    SPI_finish();
    return deleted;
}

} // namespace

extern "C" Datum
cron_schedule(PG_FUNCTION_ARGS)
{
    check_schedule(PG_GETARG_TEXT_PP(0));
    Datum       values[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)};
    int32       jobid;
    uint64      rows;

    if (insert_job("INSERT INTO public.ticktable_jobs (schedule, command) "
                   "VALUES ($1, $2) RETURNING jobid", 2, values, &jobid, &rows)
        != SPI_OK_INSERT_RETURNING || rows != 1)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("ticktable: failed to insert job")));
    PG_RETURN_INT32(jobid);
}

/*
 * A name belongs to the role its job runs as, and only that role replaces
 * it. Row security hides other roles' rows only from those who cannot
 * become their role: a superuser (or any member of the role) would
 * otherwise take over the row, its command then run as the holder with the
 * holder free to read and change it. The update's condition turns such a
 * replacement into no row at all, before row security would judge the
 * existing one, so both sides of it get the same refusal.
 */
extern "C" Datum
cron_schedule_named(PG_FUNCTION_ARGS)
{
    check_schedule(PG_GETARG_TEXT_PP(1));
    Datum       values[3] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), PG_GETARG_DATUM(2)};
    int32       jobid;
    uint64      rows;
    int         rc = insert_job("INSERT INTO public.ticktable_jobs (jobname, schedule, command) "
                                "VALUES ($1, $2, $3) ON CONFLICT (jobname) DO UPDATE "
                                "SET schedule = EXCLUDED.schedule,     "
                                "command = EXCLUDED.command,     active = true "
                                "WHERE public.ticktable_jobs.username OPERATOR(pg_catalog.=) "
                                "CURRENT_USER::pg_catalog.text RETURNING jobid",
                                3, values, &jobid, &rows);

    if (rc == SPI_OK_INSERT_RETURNING && rows == 0)
        ereport(ERROR,
                (errcode(ERRCODE_DUPLICATE_OBJECT),
                 errmsg("ticktable: job name \"%s\" is held by another role",
                        text_to_cstring(PG_GETARG_TEXT_PP(0))),
                 errhint("A named job is replaced only by the role it runs as.")));
    if (rc != SPI_OK_INSERT_RETURNING || rows != 1)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("ticktable: failed to insert/update named job")));
    PG_RETURN_INT32(jobid);
}

extern "C" Datum
cron_unschedule(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(delete_jobs(psprintf("DELETE FROM public.ticktable_jobs WHERE jobid = %d",
                                        PG_GETARG_INT32(0))));
}

extern "C" Datum
cron_unschedule_named(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(delete_jobs(psprintf("DELETE FROM public.ticktable_jobs WHERE jobname = %s",
                                        quote_literal_cstr(text_to_cstring(PG_GETARG_TEXT_PP(0))))));
}

extern "C" Datum
cron_job_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    TimestampTz now = GetCurrentTimestamp();

    InitMaterializedSRF(fcinfo, 0);
    SPI_connect();
    if (SPI_execute("SELECT j.jobid, j.jobname, j.schedule, j.command, j.active, "
                    "       d.start_time AS last_run, d.status AS last_status "
                    "FROM public.ticktable_jobs j "
                    "LEFT JOIN LATERAL ("
                    "    SELECT start_time, status "
                    "    FROM public.ticktable_job_run_details "
                    "    WHERE jobid = j.jobid "
                    "    ORDER BY start_time DESC LIMIT 1) d ON true "
                    "ORDER BY j.jobid", true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("ticktable: failed to query job status")));

    for (uint64 i = 0; i < SPI_processed; i++)
    {
        Datum       values[8];
        bool        nulls[8];
        HeapTuple   row = SPI_tuptable->vals[i];

        for (int c = 0; c < 7; c++)
            values[c] = SPI_getbinval(row, SPI_tuptable->tupdesc, c + 1, &nulls[c]);
        nulls[7] = true;
        values[7] = (Datum) 0;
        if (!nulls[2])
        {
            char       *s = TextDatumGetCString(values[2]);
            CronSchedule sched;

            if (cron_parse(s, &sched))
            {
                TimestampTz next = cron_next_run(&sched, now);

                if (!TIMESTAMP_IS_NOBEGIN(next))
                {
                    values[7] = TimestampTzGetDatum(next);
                    nulls[7] = false;
                }
            }
        }
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    SPI_finish();
    return (Datum) 0;
}

/* ------------------------------------------------------------------ worker */

namespace {

struct CronJob
{
    int32       jobid;
    char       *schedule;
    char       *command;        /* whole: a command is never run cut short */
    char       *database;
    char       *username;
    Oid         scheduled_by;   /* invalid: the role that scheduled it is gone */
};

/* End of the last window looked at: the next one starts where it stopped. */
TimestampTz window_end = 0;

/*
 * The role a job may act as: its named user when the role that scheduled it
 * may become that user, else the scheduler itself; never a role that cannot
 * log in. Sets *why and returns InvalidOid when the job may not run.
 */
Oid
job_role(const CronJob *job, const char **why)
{
    Oid         named = norvane_worker_role_oid(job->username);
    Oid         role;

    if (!OidIsValid(job->scheduled_by) || !SearchSysCacheExists1(AUTHOID,
                                                                 ObjectIdGetDatum(job->scheduled_by)))
    {
        *why = psprintf("the role that scheduled job %d no longer exists", job->jobid);
        return InvalidOid;
    }
    role = OidIsValid(named) && member_can_set_role(job->scheduled_by, named)
        ? named : job->scheduled_by;
    if (!norvane_worker_role_can_login(role))
    {
        *why = psprintf("role \"%s\" is not permitted to log in",
                        GetUserNameFromId(role, false));
        return InvalidOid;
    }
    return role;
}

void
execute_job(const CronJob *job)
{
    TimestampTz start = GetCurrentTimestamp();
    const char *status = "succeeded";
    char       *message = NULL;
    const char *why = NULL;
    Oid         role;

    pgstat_report_activity(STATE_RUNNING, job->command);
    role = job_role(job, &why);
    if (!OidIsValid(role))
    {
        ereport(WARNING, (errmsg("ticktable: job %d failed: %s", job->jobid, why)));
        status = "failed";
        message = pstrdup(why);
    }
    else
    {
        uint64      processed;

        if (!norvane_worker_run_command(psprintf("job %d failed", job->jobid), role,
                                        job->command, &processed, &message))
            status = "failed";
        else
            message = psprintf("OK: %llu row(s) affected", (unsigned long long) processed);
    }

    TimestampTz end = GetCurrentTimestamp();

    /* as parameters: the message may quote a secret the command held */
    Oid         types[4] = {TEXTOID, TEXTOID, TIMESTAMPTZOID, TIMESTAMPTZOID};
    Datum       values[4] = {CStringGetTextDatum(status), CStringGetTextDatum(message),
                             TimestampTzGetDatum(start), TimestampTzGetDatum(end)};

    SPI_execute_with_args(psprintf("INSERT INTO public.ticktable_job_run_details "
                                   "(jobid, status, return_message, start_time, end_time) "
                                   "VALUES (%d, $1, $2, $3, $4)", job->jobid),
                          4, types, values, NULL, false, 0);

    /*
     * A job whose scheduler is gone is marked so, so that a dump taken now
     * carries the refusal and no role of the same name created later, here
     * or in a cluster the dump lands in, ever runs it.
     */
    if (!OidIsValid(job->scheduled_by))
        SPI_execute(psprintf("UPDATE public.ticktable_jobs j SET scheduled_by_oid = 0 "
                             "WHERE j.jobid OPERATOR(pg_catalog.=) %d "
                             "AND j.scheduled_by_oid OPERATOR(pg_catalog.<>) 0 "
                             "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r "
                             "WHERE r.oid OPERATOR(pg_catalog.=) j.scheduled_by_oid "
                             "AND r.rolname OPERATOR(pg_catalog.=) j.scheduled_by)",
                             job->jobid),
                    false, 0);
}

/*
 * The line shows the command's start, which may hold a secret that only a
 * name further on gives away: the log hook judges it by the whole command.
 */
void
log_executing(const CronJob *job)
{
    debug_query_string = job->command;
    PG_TRY();
    {
        ereport(LOG, (errmsg("ticktable: executing job %d: %.128s", job->jobid, job->command),
                      errhidestmt(true)));
    }
    PG_FINALLY();
    {
        debug_query_string = NULL;
    }
    PG_END_TRY();
}

void
copy_job(void *dst, HeapTuple row, TupleDesc desc, MemoryContext cxt)
{
    CronJob    *j = (CronJob *) dst;
    bool        isnull;

    j->jobid = DatumGetInt32(SPI_getbinval(row, desc, 1, &isnull));
    j->schedule = norvane_worker_copy_text(cxt, row, desc, 2);
    j->command = norvane_worker_copy_text(cxt, row, desc, 3);
    j->database = norvane_worker_copy_text(cxt, row, desc, 4);
    j->username = norvane_worker_copy_text(cxt, row, desc, 5);
    j->scheduled_by = norvane_worker_get_oid(row, desc, 6);
}

void
cron_cycle()
{
    MemoryContext cyclecxt = CurrentMemoryContext;
    CronJob    *jobs = NULL;
    int         njobs = 0;
    TimestampTz from = window_end;
    TimestampTz now;
    char       *mydb;

    norvane_worker_begin("ticktable: checking jobs");
    if (norvane_worker_table_exists("public", "ticktable_jobs"))
        jobs = (CronJob *) norvane_worker_read_rows(
            "SELECT j.jobid, j.schedule, j.command, j.database, j.username, "
            "r.oid FROM public.ticktable_jobs j "
            "LEFT JOIN pg_catalog.pg_roles r "
            "ON r.oid OPERATOR(pg_catalog.=) j.scheduled_by_oid "
            "AND r.rolname OPERATOR(pg_catalog.=) j.scheduled_by "
            "WHERE j.active ORDER BY j.jobid",
            true, cyclecxt, sizeof(CronJob), copy_job, "jobs table", &njobs);
    mydb = MemoryContextStrdup(cyclecxt, get_database_name(MyDatabaseId));
    norvane_worker_commit();

    /*
     * The window is (end of the last one, now]: an early wake (a reload) or a
     * late one (long jobs) neither repeats nor skips a matching minute. It
     * moves on before any job runs, so an error that ends the cycle can skip
     * a run but never repeat one.
     */
    now = GetCurrentTimestamp();
    window_end = now;

    for (int i = 0; i < njobs; i++)
    {
        CronJob    *job = &jobs[i];
        CronSchedule sched;

        if (!cron_parse(job->schedule, &sched))
        {
            ereport(WARNING, (errmsg("ticktable: job %d has invalid schedule: %s",
                                     job->jobid, job->schedule)));
            continue;
        }
        TimestampTz next = cron_next_run(&sched, from);

        if (TIMESTAMP_IS_NOBEGIN(next) || next > now)
            continue;
        if (strcmp(job->database, mydb) != 0)
            continue;

        norvane_worker_begin("ticktable: running job");
        log_executing(job);
        execute_job(job);
        norvane_worker_commit();
    }
}

void
cron_started()
{
    window_end = GetCurrentTimestamp();
    norvane_worker_log_started();
}

} // namespace

NORVANE_WORKER_MAIN(ticktable_worker_main, {
    .name = "ticktable",
    .wait_event = "NorvaneCronMain",
    .database = norvane_worker_database,
    .interval_ms = norvane_worker_interval_ms,
    .cycle = cron_cycle,
    .reloaded = norvane_worker_log_reloaded,
    .started = cron_started,
})

extern "C" void
_PG_init(void)
{
    norvane_worker_define_settings(&settings);
    /* a job's command may hand a secret to the vault or set one */
    norvane_log_redact_install();
    norvane_worker_preload("ticktable", "ticktable_worker_main");
}
