/*
 * worker_loop.cpp: the background-worker life every deliverable shares
 * (see norvane/worker_loop.h).
 *
 * Written as plain C over the server's own recovery idiom: the cycle is
 * re-entered through sigsetjmp after an error, so nothing here may hold a
 * C++ object with a destructor. What a unit of users' work may never do is
 * leave this process acting as someone else or with changed settings: both
 * are restored by the subtransaction machinery whichever way the unit ends.
 */
extern "C" {
#include "postgres.h"

#include <setjmp.h>

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/aio_subsys.h"
#include "storage/bufmgr.h"
#include "storage/condition_variable.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/smgr.h"
#include "tcop/tcopprot.h"
#include "utils/acl.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timeout.h"
#include "utils/wait_event.h"
}

#include "norvane/worker_loop.h"

static const char *worker_name = "worker";

/* Where norvane_worker_commit() returns: the caller's context at begin. */
static MemoryContext begin_cxt = NULL;

void
norvane_worker_set_name(const char *name)
{
    worker_name = name;
}

void
norvane_worker_register(const char *library, const char *entry,
                        const char *bgw_name, const char *bgw_type,
                        int restart_seconds)
{
    BackgroundWorker worker;

    memset(&worker, 0, sizeof(worker));
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    worker.bgw_restart_time = restart_seconds;
    strlcpy(worker.bgw_library_name, library, MAXPGPATH);
    strlcpy(worker.bgw_function_name, entry, BGW_MAXLEN);
    strlcpy(worker.bgw_name, bgw_name, BGW_MAXLEN);
    strlcpy(worker.bgw_type, bgw_type, BGW_MAXLEN);
    worker.bgw_main_arg = (Datum) 0;
    worker.bgw_notify_pid = 0;
    RegisterBackgroundWorker(&worker);
}

void
norvane_worker_begin(const char *activity)
{
    begin_cxt = CurrentMemoryContext;
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "%s: SPI_connect failed", worker_name);
    PushActiveSnapshot(GetTransactionSnapshot());
    pgstat_report_activity(STATE_RUNNING, activity ? activity : worker_name);
}

void
norvane_worker_commit(void)
{
    SPI_finish();
    PopActiveSnapshot();
    CommitTransactionCommand();
    /* the commit leaves TopMemoryContext current; the caller's work goes on in its own */
    MemoryContextSwitchTo(begin_cxt);
    pgstat_report_stat(false);
    pgstat_report_activity(STATE_IDLE, NULL);
}

bool
norvane_worker_unit(const char *what, Oid role, void (*fn) (void *arg), void *arg,
                    char **errmsg_out)
{
    MemoryContext callercxt = CurrentMemoryContext;
    ResourceOwner callerowner = CurrentResourceOwner;
    Oid         save_userid;
    int         save_sec_context;
    volatile bool ok = true;

    if (errmsg_out)
        *errmsg_out = NULL;
    GetUserIdAndSecContext(&save_userid, &save_sec_context);

    BeginInternalSubTransaction(NULL);
    MemoryContextSwitchTo(callercxt);

    PG_TRY();
    {
        /*
         * The nest level makes every SET the unit does (SET LOCAL, set_config,
         * a function's SET clause left behind) revert when we leave, so one
         * unit's search_path or role settings never reach the next.
         */
        int         nestlevel = NewGUCNestLevel();

        if (OidIsValid(role))
            SetUserIdAndSecContext(role, save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
        fn(arg);
        AtEOXact_GUC(false, nestlevel);
        SetUserIdAndSecContext(save_userid, save_sec_context);
        ReleaseCurrentSubTransaction();
        MemoryContextSwitchTo(callercxt);
        CurrentResourceOwner = callerowner;
    }
    PG_CATCH();
    {
        ErrorData  *edata;

        MemoryContextSwitchTo(callercxt);
        edata = CopyErrorData();
        FlushErrorState();
        /* rolling back restores the user id, security context and settings */
        RollbackAndReleaseCurrentSubTransaction();
        SetUserIdAndSecContext(save_userid, save_sec_context);
        MemoryContextSwitchTo(callercxt);
        CurrentResourceOwner = callerowner;

        ereport(WARNING,
                (errcode(edata->sqlerrcode),
                 errmsg("%s: %s: %s", worker_name, what, edata->message),
                 edata->detail ? errdetail_internal("%s", edata->detail) : 0,
                 edata->hint ? errhint("%s", edata->hint) : 0));
        if (errmsg_out)
            *errmsg_out = pstrdup(edata->message);
        FreeErrorData(edata);
        ok = false;
    }
    PG_END_TRY();

    return ok;
}

void
norvane_worker_as_role(Oid role, void (*fn) (void *arg), void *arg)
{
    Oid         save_userid;
    int         save_sec_context;
    int         nestlevel;

    GetUserIdAndSecContext(&save_userid, &save_sec_context);
    nestlevel = NewGUCNestLevel();
    SetUserIdAndSecContext(role, save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
    fn(arg);
    AtEOXact_GUC(false, nestlevel);
    SetUserIdAndSecContext(save_userid, save_sec_context);
}

Oid
norvane_worker_role_oid(const char *rolname)
{
    return get_role_oid(rolname, true);
}

bool
norvane_worker_role_can_login(Oid role)
{
    HeapTuple   tup;
    bool        canlogin;

    tup = SearchSysCache1(AUTHOID, ObjectIdGetDatum(role));
    if (!HeapTupleIsValid(tup))
        return false;
    canlogin = ((Form_pg_authid) GETSTRUCT(tup))->rolcanlogin;
    ReleaseSysCache(tup);
    return canlogin;
}

/*
 * Error recovery for an error that escaped a cycle: the server's own
 * long-lived processes do the same (autovacuum launcher), so a failure in
 * one cycle leaves no lock, wait state, buffer pin or transaction behind.
 */
static void
recover_from_error(MemoryContext loopcxt)
{
    error_context_stack = NULL;
    HOLD_INTERRUPTS();
    disable_all_timeouts(false);
    QueryCancelPending = false;
    EmitErrorReport();
    AbortOutOfAnyTransaction();
    LWLockReleaseAll();
    ConditionVariableCancelSleep();
    pgstat_report_wait_end();
    pgaio_error_cleanup();
    UnlockBuffers();
    AtEOXact_Buffers(false);
    AtEOXact_SMgr();
    AtEOXact_Files(false);
    AtEOXact_HashTables(false);
    MemoryContextSwitchTo(loopcxt);
    FlushErrorState();
    MemoryContextReset(loopcxt);
    pgstat_report_activity(STATE_IDLE, NULL);
    RESUME_INTERRUPTS();
}

void
norvane_worker_run(const NorvaneWorker *w)
{
    sigjmp_buf  local_sigjmp_buf;
    MemoryContext loopcxt;
    uint32      wait_event;
    const char *db = w->database ? w->database() : NULL;

    worker_name = w->name;
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();
    BackgroundWorkerInitializeConnection(db && db[0] ? db : "postgres", NULL, 0);
    wait_event = WaitEventExtensionNew(w->wait_event);
    if (w->started)
        w->started();
    else
        elog(LOG, "%s: background worker started for database \"%s\"",
             w->name, db && db[0] ? db : "postgres");

    loopcxt = AllocSetContextCreate(TopMemoryContext, "norvane worker cycle",
                                    ALLOCSET_DEFAULT_SIZES);
    MemoryContextSwitchTo(loopcxt);

    if (sigsetjmp(local_sigjmp_buf, 1) != 0)
    {
        recover_from_error(loopcxt);
        /* do not fill the log as fast as a failing cycle can run */
        (void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
                         1000L, wait_event);
        ResetLatch(MyLatch);
    }
    PG_exception_stack = &local_sigjmp_buf;

    for (;;)
    {
        int         interval = w->interval_ms ? w->interval_ms() : 1000;
        int         events = WL_LATCH_SET | WL_EXIT_ON_PM_DEATH;

        if (interval > 0)
            events |= WL_TIMEOUT;
        (void) WaitLatch(MyLatch, events, interval > 0 ? interval : -1L, wait_event);
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();

        if (ConfigReloadPending)
        {
            ConfigReloadPending = false;
            ProcessConfigFile(PGC_SIGHUP);
            if (w->reloaded)
                w->reloaded();
        }

        w->cycle();

        /* a cycle must end outside any transaction */
        if (IsTransactionState())
            elog(ERROR, "%s: cycle left a transaction open", w->name);
        MemoryContextSwitchTo(loopcxt);
        MemoryContextReset(loopcxt);
        pgstat_report_stat(true);
        pgstat_report_activity(STATE_IDLE, NULL);
    }
}
