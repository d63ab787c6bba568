/*
 * dagrunner.cpp: settings and the worker cycle that promotes waiting task
 * runs whose dependencies completed and runs the ready ones.
 *
 * A task's command is the user's SQL: it runs only as the task's owner,
 * through the worker loop's restricted unit, never with the worker's rights.
 * A task run is started only while it is still ready, so one cancelled or
 * finished elsewhere between the pick and its turn never runs.
 */
extern "C" {
#include "postgres.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
}

#include "norvane/log_redact.h"
#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace {

const NorvaneWorkerSettings settings = {
    .name = "dagrunner",
    .interval_desc = "Interval between pipeline task polls (seconds).",
    .interval_long_desc = NULL,
    .interval_default = 5,
    .interval_min = 1,
    .interval_max = 3600,
    .database_desc = "Database the pipeline background worker connects to.",
};

int         pipeline_max_parallel = 4;

struct PickedTask
{
    int64       task_run_id;
    char       *task_name;
    char       *command;        /* whole: a command is never run cut short */
    Oid         owner;          /* invalid: the role that defined it is gone */
};

/* One task run, in a transaction of its own. */
void
run_task(const PickedTask *t)
{
    const char *status = "completed";
    char       *message = NULL;

    norvane_worker_begin("dagrunner: advancing tasks");
    if (SPI_execute(psprintf("UPDATE public.pipeline_task_runs SET status = 'running', "
                             "started_at = pg_catalog.now() "
                             "WHERE task_run_id OPERATOR(pg_catalog.=) %lld "
                             "AND status OPERATOR(pg_catalog.=) 'ready'",
                             (long long) t->task_run_id), false, 0) != SPI_OK_UPDATE ||
        SPI_processed == 0)
    {
        /* cancelled, finished or removed since the pick */
        norvane_worker_commit();
        return;
    }

    pgstat_report_activity(STATE_RUNNING, t->command);
    if (!SearchSysCacheExists1(AUTHOID, ObjectIdGetDatum(t->owner)) ||
        !norvane_worker_role_can_login(t->owner))
    {
        status = "failed";
        message = SearchSysCacheExists1(AUTHOID, ObjectIdGetDatum(t->owner))
            ? psprintf("role \"%s\" is not permitted to log in", GetUserNameFromId(t->owner, false))
            : psprintf("the role that defined task \"%s\" no longer exists", t->task_name);
        ereport(WARNING, (errmsg("dagrunner: task \"%s\" failed: %s", t->task_name, message)));

        /*
         * A task whose owner is gone is marked so, so that a dump taken now
         * carries the refusal and no role of the same name created later,
         * here or in a cluster the dump lands in, ever runs it.
         */
        if (!OidIsValid(t->owner))
            SPI_execute(psprintf("UPDATE public.pipeline_tasks t SET owner_oid = 0 "
                                 "FROM public.pipeline_task_runs tr "
                                 "WHERE tr.task_run_id OPERATOR(pg_catalog.=) %lld "
                                 "AND t.task_id OPERATOR(pg_catalog.=) tr.task_id "
                                 "AND t.owner_oid OPERATOR(pg_catalog.<>) 0 "
                                 "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r "
                                 "WHERE r.oid OPERATOR(pg_catalog.=) t.owner_oid "
                                 "AND r.rolname OPERATOR(pg_catalog.=) t.owner)",
                                 (long long) t->task_run_id),
                        false, 0);
    }
    else if (!norvane_worker_run_command(psprintf("task \"%s\" failed", t->task_name), t->owner,
                                         t->command, NULL, &message))
        status = "failed";

    /* as parameters: the message may quote a secret the command held */
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       values[2] = {CStringGetTextDatum(status),
                             message ? CStringGetTextDatum(message) : (Datum) 0};
    char        nulls[2] = {' ', message ? ' ' : 'n'};

    SPI_execute_with_args(psprintf("UPDATE public.pipeline_task_runs SET status = $1, "
                                   "finished_at = pg_catalog.now(), "
                                   "    error_message = $2 "
                                   "WHERE task_run_id OPERATOR(pg_catalog.=) %lld",
                                   (long long) t->task_run_id),
                          2, types, values, nulls, false, 0);
    norvane_worker_commit();
}

void
copy_task(void *dst, HeapTuple row, TupleDesc desc, MemoryContext cxt)
{
    PickedTask *t = (PickedTask *) dst;
    bool        isnull;

    t->task_run_id = DatumGetInt64(SPI_getbinval(row, desc, 1, &isnull));
    t->task_name = norvane_worker_copy_text(cxt, row, desc, 2);
    t->command = norvane_worker_copy_text(cxt, row, desc, 3);
    t->owner = norvane_worker_get_oid(row, desc, 4);
}

void
pipeline_advance()
{
    MemoryContext cxt = CurrentMemoryContext;
    PickedTask *tasks;
    int         ntasks;

    norvane_worker_begin("dagrunner: advancing tasks");
    if (!norvane_worker_table_exists("public", "pipeline_task_runs"))
    {
        norvane_worker_commit();
        return;
    }
    if (SPI_execute("UPDATE public.pipeline_task_runs tr SET    status = 'ready', started_at = NULL "
                    "WHERE  tr.status OPERATOR(pg_catalog.=) 'waiting'   AND  NOT EXISTS ("
                    "    SELECT 1 FROM public.pipeline_task_deps d     JOIN   public.pipeline_task_runs dr "
                    "           ON  dr.run_id OPERATOR(pg_catalog.=) tr.run_id "
                    "           AND dr.task_id OPERATOR(pg_catalog.=) d.dep_task_id "
                    "    WHERE  d.task_id OPERATOR(pg_catalog.=) tr.task_id "
                    "      AND  dr.status OPERATOR(pg_catalog.<>) 'completed'  )",
                    false, 0) < 0)
        ereport(WARNING, (errmsg("dagrunner: failed to promote waiting tasks")));

    /* locking, and after the promotion above: not read-only */
    tasks = (PickedTask *) norvane_worker_read_rows(
        psprintf("SELECT tr.task_run_id, t.task_name, t.command, "
                 "(SELECT r.oid FROM pg_catalog.pg_roles r "
                 "WHERE r.oid OPERATOR(pg_catalog.=) t.owner_oid "
                 "AND r.rolname OPERATOR(pg_catalog.=) t.owner) "
                 "FROM   public.pipeline_task_runs tr "
                 "JOIN   public.pipeline_tasks t ON t.task_id OPERATOR(pg_catalog.=) tr.task_id "
                 "WHERE  tr.status OPERATOR(pg_catalog.=) 'ready' ORDER BY tr.task_run_id "
                 "LIMIT  %d FOR UPDATE SKIP LOCKED", pipeline_max_parallel),
        false, cxt, sizeof(PickedTask), copy_task, NULL, &ntasks);
    norvane_worker_commit();

    for (int i = 0; i < ntasks; i++)
    {
        run_task(&tasks[i]);
        MemoryContextSwitchTo(cxt);
    }
}

void
pipeline_started()
{
    ereport(LOG, (errmsg("dagrunner: background worker started, interval=%ds, max_parallel=%d, "
                         "database=\"%s\"", norvane_worker_check_interval(),
                         pipeline_max_parallel, norvane_worker_database())));
}

} // namespace

NORVANE_WORKER_MAIN(dagrunner_worker_main, {
    .name = "dagrunner",
    .wait_event = "NorvanePipelineMain",
    .database = norvane_worker_database,
    .interval_ms = norvane_worker_interval_ms,
    .cycle = pipeline_advance,
    .reloaded = NULL,
    .started = pipeline_started,
})

extern "C" void
_PG_init(void)
{
    norvane_worker_define_settings(&settings);
    /* a task's command may hand a secret to the vault or set one */
    norvane_log_redact_install();
    DefineCustomIntVariable("dagrunner.max_parallel",
                            "Maximum number of pipeline tasks to run in parallel.",
                            NULL, &pipeline_max_parallel, 4, 1, 64, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
    norvane_worker_preload("dagrunner", "dagrunner_worker_main");
}
