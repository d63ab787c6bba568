/*
 * worker_loop.cpp: the background-worker life every deliverable shares
 * (see norvane/worker_loop.h).
 *
 * Written as plain C over the server's own recovery idiom: the cycle is
 * re-entered through sigsetjmp after an error, so nothing here may hold a
 * C++ object with a destructor. What a unit of users' work may never do is
 * leave this process acting as someone else or with changed settings: both
 * are restored by the subtransaction machinery whichever way the unit ends.
 *
 * One session serves units of many roles and the worker's own statements,
 * so nothing a unit leaves in the session may reach a later unit or the
 * worker: after every unit the session state DISCARD ALL would drop and
 * that can outlive a subtransaction (cursors, temporary objects, prepared
 * statements, session advisory locks, LISTEN, sequence caches) is dropped,
 * random() is reseeded, and the worker's own statements run with
 * search_path pinned to "pg_catalog, pg_temp" from norvane_worker_begin()
 * to its commit.
 */
extern "C" {
#include "postgres.h"

#include <setjmp.h>

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_namespace.h"
#include "commands/async.h"
#include "commands/prepare.h"
#include "commands/sequence.h"
#include "commands/trigger.h"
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
#include "storage/lock.h"
#include "storage/lwlock.h"
#include "storage/smgr.h"
#include "tcop/tcopprot.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/portal.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timeout.h"
#include "utils/wait_event.h"
}

#include "norvane/run_as.h"
#include "norvane/worker_loop.h"

static const char *worker_name = "worker";

/* Where norvane_worker_commit() returns: the caller's context at begin. */
static MemoryContext begin_cxt = NULL;

/*
 * Set in a worker on this loop. Units also run on the SQL path of ordinary
 * sessions (a maintenance pass called by hand), whose session state is the
 * caller's own and must be left alone.
 */
static bool in_worker = false;

/* The worker's own statements' pinned path, from begin to commit. */
static NorvaneRunAs begin_scope;
static bool begin_scope_open = false;

/*
 * random() goes on from a fresh seed: a setseed() of one unit would make
 * the values of the next unit, or of the session a unit ran in, known in
 * advance. The seed cannot be read back, so it is never restored, only
 * made unknown again.
 */
static void
reseed_random(void)
{
    uint64      bits;

    if (!pg_strong_random(&bits, sizeof(bits)))
        elog(ERROR, "could not generate a random seed");
    /* 53 random bits spread over setseed's range [-1, 1] */
    DirectFunctionCall1(setseed, Float8GetDatum((double) (bits >> 11) / (double) (UINT64CONST(1) << 52) - 1.0));
}

/*
 * Drops what a unit may have left in the session beyond its
 * subtransaction, as DISCARD ALL does, in a form that works inside the
 * worker's transaction: every step is one the server also runs inside a
 * transaction (DEALLOCATE ALL, UNLISTEN *, pg_advisory_unlock_all(),
 * DISCARD TEMP's deletion, DISCARD SEQUENCES). Cursors are closed inside
 * the unit itself, as its role, since closing one may run its code.
 * Temporary objects go with their dependents; no user code runs for that.
 * random() goes on from a fresh seed.
 */
static void
session_reset(void)
{
    reseed_random();
    DropAllPreparedStatements();
    Async_UnlistenAll();
    LockReleaseSession(USER_LOCKMETHOD);
    ResetTempTableNamespace();
    ResetSequenceCaches();
    CommandCounterIncrement();
}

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

    /*
     * Whatever an earlier cycle left (one cut short by an error, code that
     * ran outside a unit) is gone before the worker's first statement, and
     * its statements resolve names as pg_catalog first, pg_temp last.
     */
    session_reset();
    norvane_run_as_enter(&begin_scope, InvalidOid, 0);
    begin_scope_open = true;
}

void
norvane_worker_commit(void)
{
    /*
     * Deferred triggers a unit queued fire now, each as the role that
     * queued it, rather than inside the commit: a cursor WITH HOLD that one
     * of them opened would be run to its end by the commit, as the worker.
     * Such cursors, and whatever else the triggers left, go before it.
     */
    AfterTriggerFireDeferred();
    PortalHashTableDeleteAll();
    session_reset();
    if (begin_scope_open)
    {
        norvane_run_as_leave(&begin_scope);
        begin_scope_open = false;
    }
    SPI_finish();
    PopActiveSnapshot();
    CommitTransactionCommand();
    /* the commit leaves TopMemoryContext current; the caller's work goes on in its own */
    MemoryContextSwitchTo(begin_cxt);
    pgstat_report_stat(false);
    pgstat_report_activity(STATE_IDLE, NULL);
}

void
norvane_worker_step_begin(bool own, const char *activity)
{
    if (own)
        norvane_worker_begin(activity);
}

void
norvane_worker_step_commit(bool own)
{
    if (own)
        norvane_worker_commit();
}

/*
 * The unit's body, entered in its subtransaction. A role's own statements
 * (a job's command) run with the settings the session started with, as
 * they would in a session of their own; the suite's own work keeps the
 * worker's pinned path, and runs restricted when it runs as a role.
 */
static void
unit_enter(NorvaneRunAs *scope, Oid role, bool own_statements)
{
    if (own_statements && OidIsValid(role))
    {
        GetUserIdAndSecContext(&scope->save_userid, &scope->save_sec_context);
        scope->nestlevel = NewGUCNestLevel();
        SetUserIdAndSecContext(role, scope->save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
        (void) set_config_option("search_path", NULL, PGC_USERSET, PGC_S_SESSION,
                                 GUC_ACTION_SAVE, true, 0, false);
    }
    else
        norvane_run_as_enter(scope, role, OidIsValid(role) ? SECURITY_RESTRICTED_OPERATION : 0);
}

/* Objects in this session's temporary schema (each depends on the schema). */
static int64
temp_object_count(void)
{
    Oid         nsp;
    Oid         toastnsp;
    Relation    dep;
    ScanKeyData key[2];
    SysScanDesc scan;
    int64       n = 0;

    GetTempNamespaceState(&nsp, &toastnsp);
    if (!OidIsValid(nsp))
        return 0;
    dep = table_open(DependRelationId, AccessShareLock);
    ScanKeyInit(&key[0], Anum_pg_depend_refclassid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(NamespaceRelationId));
    ScanKeyInit(&key[1], Anum_pg_depend_refobjid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(nsp));
    scan = systable_beginscan(dep, DependReferenceIndexId, true, NULL, 2, key);
    while (HeapTupleIsValid(systable_getnext(scan)))
        n++;
    systable_endscan(scan);
    table_close(dep, AccessShareLock);
    return n;
}

/* The advisory locks this backend holds, one (tag, mode) each. */
typedef struct HeldLocks
{
    int         n;
    LOCKTAG    *tags;
    LOCKMODE   *modes;
} HeldLocks;

static void
advisory_locks_held(HeldLocks *held)
{
    LockData   *data = GetLockStatusData();

    /* every lock of the server is listed: sized by the lock table, not by input */
    held->n = 0;
    held->tags = (LOCKTAG *) palloc(sizeof(LOCKTAG) * (data->nelements + 1) * MAX_LOCKMODES);
    held->modes = (LOCKMODE *) palloc(sizeof(LOCKMODE) * (data->nelements + 1) * MAX_LOCKMODES);
    for (int i = 0; i < data->nelements; i++)
    {
        LockInstanceData *l = &data->locks[i];

        CHECK_FOR_INTERRUPTS();
        if (l->pid != MyProcPid || l->locktag.locktag_type != LOCKTAG_ADVISORY)
            continue;
        for (LOCKMODE m = 1; m < MAX_LOCKMODES; m++)
            if (l->holdMask & LOCKBIT_ON(m))
            {
                held->tags[held->n] = l->locktag;
                held->modes[held->n] = m;
                held->n++;
            }
    }
    pfree(data->locks);
    pfree(data);
}

static bool
lock_in(const HeldLocks *held, const LOCKTAG *tag, LOCKMODE mode)
{
    for (int i = 0; i < held->n; i++)
        if (held->modes[i] == mode && memcmp(&held->tags[i], tag, sizeof(LOCKTAG)) == 0)
            return true;
    return false;
}

/* true when an advisory lock is held now that was not in before */
static bool
advisory_locks_added(const HeldLocks *before)
{
    HeldLocks   now;

    advisory_locks_held(&now);
    for (int i = 0; i < now.n; i++)
        if (!lock_in(before, &now.tags[i], now.modes[i]))
            return true;
    return false;
}

/*
 * After the unit's rollback, which ended the transaction-level locks it
 * took: the session-level ones it took go too. The caller's own stay.
 */
static void
release_added_advisory_locks(const HeldLocks *before)
{
    HeldLocks   now;

    advisory_locks_held(&now);
    for (int i = 0; i < now.n; i++)
    {
        if (lock_in(before, &now.tags[i], now.modes[i]))
            continue;
        while (LockHeldByMe(&now.tags[i], now.modes[i], false))
            if (!LockRelease(&now.tags[i], now.modes[i], true))
                break;
    }
}

static bool
run_unit(const char *what, Oid role, bool own_statements, void (*fn) (void *arg), void *arg,
         char **errmsg_out)
{
    MemoryContext callercxt = CurrentMemoryContext;
    ResourceOwner callerowner = CurrentResourceOwner;
    Oid         save_userid;
    int         save_sec_context;
    volatile bool ok = true;
    bool        guard;
    HeldLocks   locks_before = {0, NULL, NULL};

    if (errmsg_out)
        *errmsg_out = NULL;
    GetUserIdAndSecContext(&save_userid, &save_sec_context);

    /*
     * In someone else's session, code run as another role (the owner's
     * partition key, a domain's check) must leave that session as it found
     * it. The session is not ours to clear: what the unit could leave and
     * the restricted context allows (temporary objects, advisory locks) is
     * measured, and a unit that left any fails, its rollback and the
     * release below taking them away again; settings revert with the
     * unit's nest level; prepared statements, cursors WITH HOLD and LISTEN
     * the restricted context refuses. The random seed, which cannot be
     * read back, is made unknown again after the unit.
     */
    guard = !in_worker && !own_statements && OidIsValid(role) && role != save_userid;
    if (guard)
        advisory_locks_held(&locks_before);

    BeginInternalSubTransaction(NULL);
    MemoryContextSwitchTo(callercxt);

    PG_TRY();
    {
        /*
         * The nest level makes every SET the unit does (SET LOCAL, set_config,
         * a function's SET clause left behind) revert when we leave, so one
         * unit's search_path or role settings never reach the next.
         */
        NorvaneRunAs scope;
        int64       temp_before = 0;

        /* pg_temp comes first for the caller's later relation and type names */
        if (guard)
            temp_before = temp_object_count();
        unit_enter(&scope, role, own_statements);
        fn(arg);

        /*
         * A constraint or trigger the unit deferred is the unit's own work:
         * checked here, its failure fails this unit alone, as it would have
         * failed the commit of a session of its own. Left to the worker's
         * commit, it would abort the cycle with nothing recorded.
         */
        if (in_worker)
            AfterTriggerFireDeferred();
        if (guard && temp_object_count() > temp_before)
            ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                            errmsg("code run as role \"%s\" created temporary objects",
                                   GetUserNameFromId(role, false))));
        if (guard && advisory_locks_added(&locks_before))
            ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                            errmsg("code run as role \"%s\" took advisory locks",
                                   GetUserNameFromId(role, false))));

        /*
         * The unit's cursors close while it is still itself: closing one
         * finishes its query, and one WITH HOLD would otherwise be run to
         * its end at commit, as the worker. The worker holds no cursor of
         * its own while a unit runs. (On the SQL path the cursors are the
         * caller's; there the restricted context refuses WITH HOLD.)
         */
        if (in_worker)
            PortalHashTableDeleteAll();
        norvane_run_as_leave(&scope);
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

    /* a failed unit's prepared statements and session locks outlive its rollback */
    if (in_worker)
        session_reset();
    if (guard)
    {
        release_added_advisory_locks(&locks_before);
        reseed_random();
    }
    return ok;
}

bool
norvane_worker_unit(const char *what, Oid role, void (*fn) (void *arg), void *arg,
                    char **errmsg_out)
{
    return run_unit(what, role, true, fn, arg, errmsg_out);
}

typedef struct CommandRun
{
    const char *command;
    int         spi_rc;
    uint64      processed;
} CommandRun;

static void
run_command(void *arg)
{
    CommandRun *r = (CommandRun *) arg;

    r->spi_rc = SPI_execute(r->command, false, 0);
    r->processed = SPI_processed;
}

bool
norvane_worker_run_command(const char *what, Oid role, const char *command,
                           uint64 *processed, char **errmsg)
{
    CommandRun  r = {command, 0, 0};
    char       *err = NULL;
    const char *save_query = debug_query_string;
    volatile bool ok = false;

    *errmsg = NULL;
    if (processed)
        *processed = 0;

    /*
     * The command is the statement every line of the unit belongs to, its
     * failure's warning included, as a session's statement is to its
     * lines: the log hook masks a secret the command reaches by it.
     */
    debug_query_string = command;
    PG_TRY();
    {
        ok = norvane_worker_unit(what, role, run_command, &r, &err);
    }
    PG_FINALLY();
    {
        debug_query_string = save_query;
    }
    PG_END_TRY();
    if (!ok)
    {
        *errmsg = err ? err : pstrdup("unknown error");
        return false;
    }
    if (r.spi_rc < 0)
    {
        *errmsg = pstrdup("SPI_execute returned error");
        return false;
    }
    if (processed)
        *processed = r.processed;
    return true;
}

bool
norvane_worker_suite_unit(const char *what, Oid role, void (*fn) (void *arg), void *arg,
                          char **errmsg_out)
{
    return run_unit(what, role, false, fn, arg, errmsg_out);
}

void
norvane_worker_as_role(Oid role, void (*fn) (void *arg), void *arg)
{
    NorvaneRunAs scope;

    norvane_run_as_enter(&scope, role, 0);
    fn(arg);
    if (in_worker)
        PortalHashTableDeleteAll();
    norvane_run_as_leave(&scope);
    if (in_worker)
        session_reset();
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
    /* the abort popped the pinned path's nest level */
    begin_scope_open = false;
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
    in_worker = true;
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

bool
norvane_worker_table_exists(const char *nspname, const char *relname)
{
    Oid         nsp = get_namespace_oid(nspname, true);

    return OidIsValid(nsp) && OidIsValid(get_relname_relid(relname, nsp));
}

char *
norvane_worker_copy_text(MemoryContext cxt, HeapTuple row, TupleDesc desc, int col)
{
    char       *v = SPI_getvalue(row, desc, col);

    return MemoryContextStrdup(cxt, v ? v : "");
}

Oid
norvane_worker_get_oid(HeapTuple row, TupleDesc desc, int col)
{
    bool        isnull;
    Datum       d = SPI_getbinval(row, desc, col, &isnull);

    return isnull ? InvalidOid : DatumGetObjectId(d);
}

void *
norvane_worker_read_rows(const char *sql, bool read_only, MemoryContext cxt, Size row_size,
                         NorvaneWorkerRowCopy copy, const char *what, int *nrows)
{
    int         rc = SPI_execute(sql, read_only, 0);
    /* held apart: a copy that runs a statement of its own replaces SPI's globals */
    SPITupleTable *tuptable = SPI_tuptable;
    uint64      n = SPI_processed;
    char       *rows;

    *nrows = 0;
    if (rc != SPI_OK_SELECT)
    {
        if (what)
            ereport(WARNING, (errmsg("%s: failed to read %s: error code %d",
                                     worker_name, what, rc)));
        return NULL;
    }
    if (n == 0)
        return NULL;
    rows = (char *) MemoryContextAllocZero(cxt, row_size * n);
    for (uint64 i = 0; i < n; i++)
        copy(rows + i * row_size, tuptable->vals[i], tuptable->tupdesc, cxt);
    *nrows = (int) n;
    return rows;
}

/*
 * The settings norvane_worker_define_settings() defines. The library links
 * this code statically and keeps its symbols to itself, so every library
 * has a pair of its own.
 */
static const NorvaneWorkerSettings *settings = NULL;
static int  settings_check_interval = 0;
static char *settings_database = NULL;

void
norvane_worker_define_settings(const NorvaneWorkerSettings *s)
{
    settings = s;
    /* the server copies the names, not the descriptions: those are the caller's constants */
    DefineCustomIntVariable(psprintf("%s.check_interval", s->name), s->interval_desc,
                            s->interval_long_desc, &settings_check_interval,
                            s->interval_default, s->interval_min, s->interval_max,
                            PGC_SIGHUP, GUC_UNIT_S, NULL, NULL, NULL);
    DefineCustomStringVariable(psprintf("%s.database", s->name), s->database_desc, NULL,
                               &settings_database, "postgres", PGC_SIGHUP, 0,
                               NULL, NULL, NULL);
}

int
norvane_worker_check_interval(void)
{
    return settings_check_interval;
}

int
norvane_worker_interval_ms(void)
{
    return settings_check_interval * 1000;
}

const char *
norvane_worker_database(void)
{
    return settings_database && settings_database[0] ? settings_database : "postgres";
}

void
norvane_worker_log_started(void)
{
    ereport(LOG, (errmsg("%s: background worker started, check interval = %d s, "
                         "database = \"%s\"", settings->name, settings_check_interval,
                         norvane_worker_database())));
}

void
norvane_worker_log_reloaded(void)
{
    ereport(LOG, (errmsg("%s: configuration reloaded, check interval = %d s",
                         settings->name, settings_check_interval)));
}

void
norvane_worker_preload(const char *name, const char *entry)
{
    char        bgw_name[BGW_MAXLEN];

    if (!process_shared_preload_libraries_in_progress)
        return;
    MarkGUCPrefixReserved(name);
    if (IsBinaryUpgrade)
        return;
    snprintf(bgw_name, sizeof(bgw_name), "%s worker", name);
    norvane_worker_register(name, entry, bgw_name, name, 60);
}
