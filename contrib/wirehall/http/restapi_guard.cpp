/*
 * restapi_guard.cpp: one request's statement may not take the worker's
 * memory, nor run on for a client that has gone.
 *
 * A statement that nests JSON over related rows can multiply a small
 * request into gigabytes inside a single executor node, long before any
 * answer exists to measure, and every other client of the worker waits
 * meanwhile. The executor calls each node for every row it produces, so
 * wrapping the nodes of the guarded statement gives a point between rows
 * at which to measure what the statement holds and to look at the
 * client's socket: the statement stops within a row of its bound. Only
 * the statement named by restapi_guard_begin is wrapped; statements that
 * functions run inside it keep their own plans untouched.
 *
 * Must never raise from the hook itself for a statement it does not guard,
 * and never call the wrapped nodes' functions after their statement ended.
 */
#include "restapi_guard.h"

extern "C" {
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/nodeFuncs.h"
#include "utils/memutils.h"
}

#include <cerrno>
#include <poll.h>

namespace {

struct Guard
{
    const char *sql;                /* the guarded text; NULL when none */
    int64       mem_limit;
    const char *what;
    EState     *estate;             /* the wrapped execution, NULL until it starts */
    ExecProcNodeMtd *orig;          /* by plan_node_id, in the estate's memory */
    int         norig;
    uint32      calls;
};

Guard       guard;
pgsocket    client_fd = PGINVALID_SOCKET;
ExecutorStart_hook_type prev_executor_start = NULL;

/* Between two looks at the client's socket: a system call, so not per row. */
constexpr uint32 kClientEvery = 4096;

/* Whether the client has closed its side or the connection broke. */
bool
client_gone(void)
{
    struct pollfd p;

    if (client_fd == PGINVALID_SOCKET)
        return false;
    p.fd = client_fd;
#ifdef POLLRDHUP
    p.events = POLLIN | POLLRDHUP;
#else
    p.events = POLLIN;
#endif
    p.revents = 0;
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return true;
#ifdef POLLRDHUP
    return (p.revents & POLLRDHUP) != 0;
#else
    {
        char        c;

        /* pipelined bytes mean a live client; end of stream means gone */
        return recv(client_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
#endif
}

void
check_statement(EState *estate)
{
    Size        held = MemoryContextMemAllocated(estate->es_query_cxt, true);

    if ((int64) held > guard.mem_limit)
        ereport(ERROR,
                errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                errmsg("the response is too large"),
                errdetail("Building it took more than %lld kB of memory, the bound that %s sets.",
                          (long long) (guard.mem_limit / 1024), guard.what),
                errhint("Ask for fewer rows or fewer nested resources."));
    if (++guard.calls % kClientEvery == 0 && client_gone())
        ereport(ERROR,
                errcode(ERRCODE_QUERY_CANCELED),
                errmsg("canceling statement because the client closed the connection"));
}

TupleTableSlot *
guarded_node(PlanState *ps)
{
    TupleTableSlot *slot = guard.orig[ps->plan->plan_node_id](ps);

    check_statement(ps->state);
    return slot;
}

bool
max_node_id(PlanState *ps, void *arg)
{
    int        *max = (int *) arg;

    if (ps == NULL)
        return false;
    *max = Max(*max, ps->plan->plan_node_id);
    return planstate_tree_walker(ps, max_node_id, arg);
}

bool
wrap_node(PlanState *ps, void *arg)
{
    if (ps == NULL)
        return false;
    /* the node's first call still goes through the executor's own first-call step */
    if (ps->ExecProcNodeReal != NULL && ps->plan->plan_node_id >= 0 &&
        ps->plan->plan_node_id < guard.norig && guard.orig[ps->plan->plan_node_id] == NULL)
    {
        guard.orig[ps->plan->plan_node_id] = ps->ExecProcNodeReal;
        ps->ExecProcNodeReal = guarded_node;
    }
    return planstate_tree_walker(ps, wrap_node, arg);
}

void
guard_executor_start(QueryDesc *qd, int eflags)
{
    int         max = -1;

    if (prev_executor_start != NULL)
        prev_executor_start(qd, eflags);
    else
        standard_ExecutorStart(qd, eflags);

    if (guard.sql == NULL || guard.estate != NULL || qd->planstate == NULL ||
        (eflags & EXEC_FLAG_EXPLAIN_ONLY) || qd->sourceText == NULL ||
        strcmp(qd->sourceText, guard.sql) != 0)
        return;
    (void) max_node_id(qd->planstate, &max);
    if (max < 0)
        return;
    guard.norig = max + 1;
    guard.orig = (ExecProcNodeMtd *)
        MemoryContextAllocZero(qd->estate->es_query_cxt, sizeof(ExecProcNodeMtd) * guard.norig);
    guard.estate = qd->estate;
    (void) wrap_node(qd->planstate, NULL);
}

} // namespace

void
restapi_guard_install(void)
{
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = guard_executor_start;
}

void
restapi_guard_set_client(pgsocket fd)
{
    client_fd = fd;
}

void
restapi_guard_begin(const char *sql, int64 mem_limit, const char *what)
{
    guard.sql = sql;
    guard.mem_limit = mem_limit;
    guard.what = what;
    guard.estate = NULL;
    guard.orig = NULL;
    guard.norig = 0;
    guard.calls = 0;
}

void
restapi_guard_end(void)
{
    /*
     * The wrapped nodes and their table go with the statement's executor
     * state, which is gone (or going with the transaction) by now.
     */
    guard.sql = NULL;
    guard.estate = NULL;
    guard.orig = NULL;
    guard.norig = 0;
}

int64
restapi_guard_answer_memory(int64 limit)
{
    /*
     * The answer's own bytes, one copy as a level of nesting hands it up,
     * and the work areas the statement's sorts, hashes and caches may
     * fill before they spill.
     */
    return 2 * limit + 4 * (int64) get_hash_memory_limit();
}
