/*
 * restapi_driver.cpp: the transaction frame of every database-backed route
 * (start, snapshot, SPI, the role switch, the catch, commit or roll back),
 * written once and parameterised by each route's commit rule and error
 * dialect.
 *
 * All requests share the worker's one session, so a request must leave
 * nothing behind that a later request (of another role) would see: its
 * setting changes, session-level ones included, are undone at its end (a
 * GUC nest level, as a function's SET clause is undone), its utility
 * statements run as security-restricted operations (no SET ROLE, temporary
 * tables, PREPARE, LISTEN or held cursors), the temporary objects that
 * restriction lets through (domains, functions) are dropped before it
 * commits, and session-level advisory locks it took are released. Must
 * never let an error escape with the role switched: the abort restores the
 * user the transaction started with.
 */
#include "restapi_driver.h"
#include "restapi_guard.h"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/indexing.h"
#include "catalog/pg_db_role_setting.h"
#include "commands/sequence.h"
#include "commands/trigger.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "pgstat.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/inval.h"
#include "utils/guc.h"
#include "catalog/namespace.h"
#include "utils/guc_tables.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timeout.h"
}

namespace {

/* The frame in progress; only one, since routes do not nest. */
struct Frame
{
    bool        open;
    Oid         save_userid;        /* the worker's own user */
    int         save_sec_context;
    Oid         role;               /* InvalidOid while running as the worker */
    bool        as_role;            /* the request's role is in effect */
    TimestampTz started;
    bool        timing;             /* statement_timeout counts from started */
};

Frame       frame;

/*
 * The request's role, in a security-definer context: SET ROLE and SET
 * SESSION AUTHORIZATION are refused from here on. The rest of what a
 * security-restricted operation refuses is reached only through utility
 * statements, which request_utility restricts one by one. The request as
 * a whole is not restricted, because the server refuses to queue a
 * deferred trigger inside a restricted operation: a table with a deferred
 * constraint could not be written, nor a function inserting a child before
 * its parent run.
 */
void
become_role(Oid role)
{
    SetUserIdAndSecContext(role, frame.save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
    frame.as_role = true;
}

/*
 * Deferred triggers fire at the end of the request's transaction, still
 * as the request's role, with its settings and inside its error handling,
 * so a violation answers as the constraint's error. The commit then finds
 * none left.
 */
void
fire_deferred_as_role(void)
{
    if (OidIsValid(frame.role))
        become_role(frame.role);
    AfterTriggerFireDeferred();
}

/*
 * Statements that only run other statements (each restricted in turn when
 * it is a utility) stay unrestricted, so the rows they write may queue
 * deferred checks like any other statement of the request.
 */
bool
runs_nested_statements(const Node *stmt)
{
    switch (nodeTag(stmt))
    {
        case T_CallStmt:
        case T_DoStmt:
            return true;
        default:
            return false;
    }
}

GucIntCheckHook transaction_timeout_check = NULL;
GucBoolCheckHook exit_on_error_check = NULL;
GucIntAssignHook statement_timeout_assign = NULL;

/*
 * Every request runs in the worker's one process, so one without a limit
 * delays every other client. A request is one statement for
 * statement_timeout: the worker's value is armed when the request starts,
 * and a request's SET (a function's SET clause included) moves the limit,
 * still counted from the request's start. Past it the request fails with
 * 57014 like a statement that timed out.
 */
void
arm_statement_timeout(int ms)
{
    if (ms > 0)
        enable_timeout_at(STATEMENT_TIMEOUT, TimestampTzPlusMilliseconds(frame.started, ms));
    else if (get_timeout_active(STATEMENT_TIMEOUT))
        disable_timeout(STATEMENT_TIMEOUT, false);
}

void
assign_worker_statement_timeout(int newval, void *extra)
{
    if (statement_timeout_assign != NULL)
        statement_timeout_assign(newval, extra);
    if (frame.open && frame.timing)
        arm_statement_timeout(newval);
}

/* A time-out that fired after the request's last check must not cancel the next one. */
void
disarm_statement_timeout(void)
{
    frame.timing = false;
    if (get_timeout_active(STATEMENT_TIMEOUT))
        disable_timeout(STATEMENT_TIMEOUT, false);
    if (get_timeout_indicator(STATEMENT_TIMEOUT, true))
        QueryCancelPending = false;
}

bool
refuse_in_request(GucSource source)
{
    if (source < PGC_S_INTERACTIVE)
        return false;
    GUC_check_errdetail("The gateway serves every request in one shared session.");
    return true;
}

/*
 * Of the settings any role may change, these two turn a request's error or
 * time-out into FATAL, and the session is the gateway's: any request could
 * end it for every client. Values from the configuration are overridden at
 * worker start; a request's SET (or a function's SET clause) is refused.
 * The other settings that end a session (idle time-outs, the client
 * connection check) are armed only by a client backend's command loop.
 */
bool
check_worker_transaction_timeout(int *newval, void **extra, GucSource source)
{
    if (*newval != 0 && refuse_in_request(source))
        return false;
    return transaction_timeout_check == NULL || transaction_timeout_check(newval, extra, source);
}

bool
check_worker_exit_on_error(bool *newval, void **extra, GucSource source)
{
    if (*newval && refuse_in_request(source))
        return false;
    return exit_on_error_check == NULL || exit_on_error_check(newval, extra, source);
}

} // namespace

void
restapi_pin_worker_settings(void)
{
    struct config_generic *gen = find_option("transaction_timeout", false, true, WARNING);

    SetConfigOption("transaction_timeout", "0", PGC_SUSET, PGC_S_OVERRIDE);
    if (gen != NULL && gen->vartype == PGC_INT)
    {
        struct config_int *conf = (struct config_int *) gen;

        if (conf->check_hook != check_worker_transaction_timeout)
        {
            transaction_timeout_check = conf->check_hook;
            conf->check_hook = check_worker_transaction_timeout;
        }
    }

    gen = find_option("statement_timeout", false, true, WARNING);
    if (gen != NULL && gen->vartype == PGC_INT)
    {
        struct config_int *conf = (struct config_int *) gen;

        if (conf->assign_hook != assign_worker_statement_timeout)
        {
            statement_timeout_assign = conf->assign_hook;
            conf->assign_hook = assign_worker_statement_timeout;
        }
    }

    gen = find_option("exit_on_error", false, true, WARNING);
    SetConfigOption("exit_on_error", "off", PGC_SUSET, PGC_S_OVERRIDE);
    if (gen != NULL && gen->vartype == PGC_BOOL)
    {
        struct config_bool *conf = (struct config_bool *) gen;

        if (conf->check_hook != check_worker_exit_on_error)
        {
            exit_on_error_check = conf->check_hook;
            conf->check_hook = check_worker_exit_on_error;
        }
    }
}

namespace {

/*
 * The statement_timeout values that ALTER ROLE ... [IN DATABASE ...] SET
 * gave a role, in the order they apply: kept per worker, since reading
 * them locks a shared catalog, whose locks go through the main lock table
 * and make the workers queue behind each other on every request. The
 * server sends no invalidation when those settings change (a session reads
 * them once, at login), so every process that has the gateway preloaded
 * has its utility statements that change them send one for the catalog,
 * which a worker takes at its next transaction start.
 */
struct RoleTimeouts
{
    Oid         role;
    int         n;
    char      **values;
};

constexpr int role_cache_size = 32;
RoleTimeouts role_cache[role_cache_size];
int         role_cache_used;
MemoryContext role_cache_cxt;
uint64      role_cache_generation;          /* bumped by every invalidation */
bool        role_cache_stale;
ProcessUtility_hook_type prev_process_utility = NULL;

/* Only takes note: it can fire inside any lock acquisition. */
void
forget_role_timeouts(Datum, Oid relid)
{
    if (OidIsValid(relid) && relid != DbRoleSettingRelationId)
        return;
    role_cache_generation++;
    role_cache_stale = true;
}

void
next_process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                     ProcessUtilityContext context, ParamListInfo params,
                     QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
    if (prev_process_utility != NULL)
        prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                             dest, qc);
    else
        standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                                dest, qc);
}

void
request_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                ProcessUtilityContext context, ParamListInfo params,
                QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
    switch (nodeTag(pstmt->utilityStmt))
    {
        case T_AlterRoleSetStmt:
        case T_AlterDatabaseSetStmt:
        case T_DropRoleStmt:
        case T_DropdbStmt:
            /* sent when the statement's transaction commits, dropped if it aborts */
            CacheInvalidateRelcacheByRelid(DbRoleSettingRelationId);
            break;
        default:
            break;
    }
    if (!frame.open || !frame.as_role || runs_nested_statements(pstmt->utilityStmt))
    {
        next_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                             dest, qc);
        return;
    }

    /*
     * A request's utility statement (its own, a function's, a trigger's)
     * runs restricted: the session is shared with later requests of other
     * roles, and temporary tables, prepared statements, LISTEN and held
     * cursors would outlive the request.
     */
    Oid         userid;
    int         sec_context;

    GetUserIdAndSecContext(&userid, &sec_context);
    SetUserIdAndSecContext(userid, sec_context | SECURITY_RESTRICTED_OPERATION);
    PG_TRY();
    {
        next_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                             dest, qc);
    }
    PG_FINALLY();
    {
        SetUserIdAndSecContext(userid, sec_context);
    }
    PG_END_TRY();
}

/* The role's values read from the catalog, in the current memory context. */
RoleTimeouts
read_role_timeouts(Oid roleid)
{
    /* the database's setting for the role comes last and wins */
    static const bool levels[] = {false, true};
    RoleTimeouts found = {roleid, 0, NULL};
    int         cap = 0;
    Relation    rel = table_open(DbRoleSettingRelationId, AccessShareLock);

    for (bool this_database : levels)
    {
        ScanKeyData keys[2];
        SysScanDesc scan;
        HeapTuple   tup;

        ScanKeyInit(&keys[0], Anum_pg_db_role_setting_setdatabase, BTEqualStrategyNumber,
                    F_OIDEQ, ObjectIdGetDatum(this_database ? MyDatabaseId : InvalidOid));
        ScanKeyInit(&keys[1], Anum_pg_db_role_setting_setrole, BTEqualStrategyNumber,
                    F_OIDEQ, ObjectIdGetDatum(roleid));
        scan = systable_beginscan(rel, DbRoleSettingDatidRolidIndexId, true, NULL, 2, keys);
        while (HeapTupleIsValid(tup = systable_getnext(scan)))
        {
            bool        isnull;
            Datum       datum = heap_getattr(tup, Anum_pg_db_role_setting_setconfig,
                                             RelationGetDescr(rel), &isnull);
            Datum      *items;
            int         n;

            if (isnull)
                continue;
            deconstruct_array_builtin(DatumGetArrayTypeP(datum), TEXTOID, &items, NULL, &n);
            for (int i = 0; i < n; i++)
            {
                char       *item = TextDatumGetCString(items[i]);
                static const char name[] = "statement_timeout=";

                if (pg_strncasecmp(item, name, sizeof(name) - 1) != 0)
                    continue;
                if (found.n == cap)
                {
                    cap = cap == 0 ? 2 : cap * 2;
                    found.values = found.values == NULL
                        ? (char **) palloc(cap * sizeof(char *))
                        : (char **) repalloc(found.values, cap * sizeof(char *));
                }
                found.values[found.n++] = item + sizeof(name) - 1;
            }
        }
        systable_endscan(scan);
    }
    table_close(rel, AccessShareLock);
    return found;
}

/* The role's values, kept from an earlier request when nothing changed since. */
RoleTimeouts
role_timeouts(Oid roleid)
{
    static bool watching = false;
    uint64      generation;
    RoleTimeouts found;
    RoleTimeouts *slot;

    if (!watching)
    {
        role_cache_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall role settings",
                                               ALLOCSET_SMALL_SIZES);
        CacheRegisterRelcacheCallback(forget_role_timeouts, (Datum) 0);
        watching = true;
    }
    if (role_cache_stale)
    {
        MemoryContextReset(role_cache_cxt);
        role_cache_used = 0;
        role_cache_stale = false;
    }
    for (int i = 0; i < role_cache_used; i++)
        if (role_cache[i].role == roleid)
            return role_cache[i];

    generation = role_cache_generation;
    found = read_role_timeouts(roleid);
    /* an invalidation taken while reading may have made what was read stale */
    if (generation != role_cache_generation)
        return found;
    if (role_cache_used == role_cache_size)
    {
        /* more roles than entries: start over rather than free entry by entry */
        MemoryContextReset(role_cache_cxt);
        role_cache_used = 0;
    }
    slot = &role_cache[role_cache_used++];
    slot->role = roleid;
    slot->n = found.n;
    slot->values = NULL;
    if (found.n > 0)
    {
        slot->values = (char **) MemoryContextAlloc(role_cache_cxt, found.n * sizeof(char *));
        for (int i = 0; i < found.n; i++)
            slot->values[i] = MemoryContextStrdup(role_cache_cxt, found.values[i]);
    }
    return found;
}

/*
 * The statement_timeout that ALTER ROLE ... [IN DATABASE ...] SET gave the
 * request's role bounds its request, as it would bound the role's own
 * statements; the role's other settings are not applied. Reverted with the
 * request's other settings.
 */
void
apply_role_statement_timeout(Oid roleid)
{
    RoleTimeouts timeouts = role_timeouts(roleid);

    /*
     * Set as the request's own SET would be (a lower source would become the
     * worker's reset value and outlive the request).
     */
    for (int i = 0; i < timeouts.n; i++)
        (void) set_config_option("statement_timeout", timeouts.values[i], PGC_SUSET,
                                 PGC_S_SESSION, GUC_ACTION_SET, true, WARNING, false);
}

} // namespace

void
restapi_watch_role_settings(void)
{
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = request_utility;
}

bool
restapi_set_local_role(const char *role)
{
    Oid         roleid = get_role_oid(role, false);

    if (!frame.open)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall: role switch outside a request"));
    frame.role = roleid;
    apply_role_statement_timeout(roleid);
    become_role(roleid);
    return true;
}

void
restapi_role_unlock(void)
{
    if (!frame.open)
        return;
    SetUserIdAndSecContext(frame.save_userid, frame.save_sec_context);
    frame.as_role = false;
}

static RestApiResponse *
restapi_response_copy(const RestApiResponse *r, MemoryContext cxt)
{
    MemoryContext old = MemoryContextSwitchTo(cxt);
    RestApiResponse *copy = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    copy->status_code = r->status_code;
    copy->content_type = r->content_type ? pstrdup(r->content_type) : NULL;
    copy->extra_headers = r->extra_headers;     /* static text */
    copy->headers = r->headers ? pstrdup(r->headers) : NULL;
    copy->body_len = r->body_len;
    if (r->body != NULL)
        copy->body = restapi_memdup(r->body, Max(r->body_len, 0));
    MemoryContextSwitchTo(old);
    return copy;
}

/*
 * A request's code may still make a temporary domain or function (the
 * restricted operation refuses only relations), and pg_temp comes first on
 * the session's path for types: a domain named text would run its check in
 * the next statement of the worker or of another role that casts to text.
 * Such objects go before the request commits, with the unit that made
 * them. Free while the session has no temporary namespace.
 */
static void
drop_temporary_objects(void)
{
    Oid         temp_nsp;
    Oid         temp_toast_nsp;

    GetTempNamespaceState(&temp_nsp, &temp_toast_nsp);
    if (!OidIsValid(temp_nsp))
        return;
    /* so that what the request's last command made is seen by the scan */
    CommandCounterIncrement();
    PushActiveSnapshot(GetTransactionSnapshot());
    ResetTempTableNamespace();
    PopActiveSnapshot();
}

/*
 * random() starts from a fresh seed in every request: the worker's session
 * outlives its callers, and a setseed() of one would otherwise make the
 * next caller's "random" values known in advance.
 */
static void
reseed_random(void)
{
    uint64      bits;

    if (!pg_strong_random(&bits, sizeof(bits)))
        return;
    /* 53 random bits spread over setseed's range [-1, 1] */
    DirectFunctionCall1(setseed, Float8GetDatum((double) (bits >> 11) / (double) (UINT64CONST(1) << 52) - 1.0));
}

RestApiResponse *
restapi_run_route(const RestApiRoute *route, void *arg, MemoryContext resp_cxt,
                  RestApiOutcome *outcome)
{
    ErrorContextCallback *save_context = error_context_stack;
    RestApiResponse *volatile result = NULL;
    volatile bool committed = false;
    ErrorData  *volatile edata = NULL;

    Assert(!frame.open);
    MemoryContextSwitchTo(resp_cxt);
    PG_TRY();
    {
        RestApiResponse *answer;
        bool        rollback = false;
        int         nest;

        SetCurrentStatementStartTimestamp();
        StartTransactionCommand();
        SPI_connect();
        PushActiveSnapshot(GetTransactionSnapshot());
        /*
         * Requests may not keep temporary objects (see
         * drop_temporary_objects); should one exist all the same, it goes
         * before this request runs, so no request ever finds another role's
         * object first on its path.
         */
        ResetTempTableNamespace();
        reseed_random();
        pgstat_report_activity(STATE_RUNNING, route->activity);
        GetUserIdAndSecContext(&frame.save_userid, &frame.save_sec_context);
        frame.role = InvalidOid;
        frame.as_role = false;
        frame.open = true;
        frame.started = GetCurrentStatementStartTimestamp();
        frame.timing = true;
        arm_statement_timeout(StatementTimeout);
        nest = NewGUCNestLevel();

        answer = route->work(arg, &rollback);
        if (answer != NULL && !route->answer_in_resp_cxt)
            answer = restapi_response_copy(answer, resp_cxt);

        switch (answer != NULL ? route->commit : RESTAPI_COMMIT_ALWAYS)
        {
            case RESTAPI_COMMIT_ALWAYS:
                break;
            case RESTAPI_COMMIT_BELOW_400:
                rollback |= answer->status_code > 399;
                break;
            case RESTAPI_COMMIT_TYPED:
                rollback |= answer->status_code > 399 && answer->content_type == NULL;
                break;
        }

        PopActiveSnapshot();
        SPI_finish();
        if (!rollback)
            fire_deferred_as_role();
        disarm_statement_timeout();
        AtEOXact_GUC(false, nest);
        SetUserIdAndSecContext(frame.save_userid, frame.save_sec_context);
        frame.as_role = false;
        frame.open = false;
        if (rollback)
            AbortCurrentTransaction();
        else
        {
            drop_temporary_objects();
            CommitTransactionCommand();
            committed = true;
        }
        result = answer;
    }
    PG_CATCH();
    {
        /* the abort restores the transaction's first user and the settings */
        frame.open = false;
        frame.as_role = false;
        disarm_statement_timeout();
        restapi_guard_end();
        error_context_stack = save_context;
        MemoryContextSwitchTo(resp_cxt);
        if (route->log_errors)
            EmitErrorReport();
        edata = CopyErrorData();
        FlushErrorState();
        AbortCurrentTransaction();
        result = route->error(arg, edata);
    }
    PG_END_TRY();

    error_context_stack = save_context;
    MemoryContextSwitchTo(resp_cxt);

    /*
     * pg_advisory_lock and its kind outlive the transaction; nothing a
     * request holds may stay with the session.
     */
    LockReleaseSession(USER_LOCKMETHOD);

    /* lastval() would answer the next request, of any role, with this one's */
    ResetSequenceCaches();
    pgstat_report_activity(STATE_IDLE, NULL);
    if (outcome != NULL)
    {
        outcome->committed = committed;
        outcome->edata = edata;
    }
    return result;
}
