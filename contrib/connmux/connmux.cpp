/*
 * connmux.cpp: the pooler's settings and its table of pools in shared
 * memory, published by a worker.
 *
 * The worker opens no socket and accepts no connection: it publishes the
 * configured port and pool size and marks the pooler running. It sleeps on
 * its latch alone, so an idle server pays nothing for it; a reload signal
 * sets the latch and is handled at once.
 */
extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/tuplestore.h"

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

// During preload, _PG_init defines the settings, registers the shared memory and registers the
// worker. The worker copies the settings into shared memory when it starts and after a reload. The
// SQL functions first check that this process has the shared state, then read or reset it under
// its single lock. Results are built after the lock is released, from local copies.
NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
PG_FUNCTION_INFO_V1(pool_status);
PG_FUNCTION_INFO_V1(pool_reset);
PG_FUNCTION_INFO_V1(pool_settings);
}

#include "norvane/shmem.h"

namespace {

constexpr int MAX_POOLS = 64;

struct PoolEntry
{
    char        name[64];
    int32       active;
    int32       idle;
    int32       waiting;
    int64       total_served;
    int32       pool_size;
};

// One instance lives in shared memory. Everything after the lock pointer is read and written under
// that lock once startup has filled it in.
struct PoolSharedState
{
    LWLock     *lock;
    int32       num_pools;
    PoolEntry   pools[MAX_POOLS];
    int32       pool_port;
    int32       pool_size;
    bool        running;
};

// These initial values repeat the defaults given to DefineCustomIntVariable and should be changed
// together with them.
int         pool_port_guc = 6432;
int         pool_size_guc = 20;
// Stays NULL in a process where the startup hook has not run, which is what require_shared tests.
PoolSharedState *pool_shared = NULL;

Size
pool_shmem_size(void)
{
    return MAXALIGN(sizeof(PoolSharedState));
}

void
pool_shmem_startup(void)
{
    bool        found;

    pool_shared = (PoolSharedState *) ShmemInitStruct("connmux", pool_shmem_size(), &found);
    // Only the first caller initializes. A process that finds the segment already there just
    // attaches, since clearing it again would wipe the counters and the lock pointer.
    if (!found)
    {
        memset(pool_shared, 0, sizeof(PoolSharedState));
        // The tranche name must equal the one registered in _PG_init, or the lookup raises an
        // error.
        pool_shared->lock = &(GetNamedLWLockTranche("connmux"))->lock;
        pool_shared->pool_port = pool_port_guc;
        pool_shared->pool_size = pool_size_guc;
    }
}

void
require_shared(void)
{
    if (!pool_shared)
        ereport(ERROR,
                errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                errmsg("connmux must be loaded via shared_preload_libraries"));
}

void
publish_settings(bool start)
{
    // Port and size change under one exclusive lock, so a reader holding the lock cannot see a new
    // port with an old size. A reload passes false and leaves running as it is.
    LWLockAcquire(pool_shared->lock, LW_EXCLUSIVE);
    if (start)
        pool_shared->running = true;
    pool_shared->pool_port = pool_port_guc;
    pool_shared->pool_size = pool_size_guc;
    LWLockRelease(pool_shared->lock);
}

void
worker_started(void)
{
    ereport(LOG, errmsg("connmux: connection pooler started on port %d (pool_size=%d)",
                        pool_port_guc, pool_size_guc));
    publish_settings(true);
}

void
worker_reloaded(void)
{
    ereport(LOG, errmsg("connmux: configuration reloaded (port=%d, pool_size=%d)",
                        pool_port_guc, pool_size_guc));
    publish_settings(false);
}

int
worker_interval(void)
{
    return -1;                  /* the latch only: reloads and shutdown set it */
}

// Nothing is done periodically; the worker's work is in its started and reloaded callbacks.
void
worker_cycle(void)
{
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    // Loaded later, by a first function call for example, the library defines no settings and
    // registers no shared memory, and require_shared then reports the missing preload.
    if (!process_shared_preload_libraries_in_progress)
        return;

    DefineCustomIntVariable("connmux.port", "TCP port the connection pooler listens on.", NULL,
                            &pool_port_guc, 6432, 1024, 65535, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("connmux.size", "Maximum number of backend connections per pool.",
                            NULL, &pool_size_guc, 20, 1, 1000, PGC_SIGHUP, 0, NULL, NULL, NULL);
    // Has to follow the definitions: reserving the prefix discards any connmux setting not defined
    // by then.
    MarkGUCPrefixReserved("connmux");

    // Static, so the address handed to the registration stays valid after _PG_init returns.
    static const NorvaneShmem shmem = {
        .tranche = "connmux",
        .nlocks = 1,
        .size = pool_shmem_size,
        .startup = pool_shmem_startup,
    };

    norvane_shmem_register(&shmem);

    // A binary upgrade gets the settings and shared memory but no worker. The entry point is given
    // by name and must match the NORVANE_WORKER_MAIN below.
    if (!IsBinaryUpgrade)
        norvane_worker_register("connmux", "pool_main", "connmux worker", "connmux", 60);
}

NORVANE_WORKER_MAIN(pool_main, {
    .name = "connmux",
    .wait_event = "NorvanePoolMain",
    .database = NULL,
    .interval_ms = worker_interval,
    .cycle = worker_cycle,
    .reloaded = worker_reloaded,
    .started = worker_started,
})

Datum
pool_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    PoolEntry  *copy;
    int         n;

    require_shared();
    InitMaterializedSRF(fcinfo, 0);
    // Allocated at full size before locking, because the count is known only under the lock and an
    // allocation there would hold up others.
    copy = (PoolEntry *) palloc(sizeof(PoolEntry) * MAX_POOLS);
    LWLockAcquire(pool_shared->lock, LW_SHARED);
    // The count is clamped to the array before it sizes the copy: 70 becomes 64 and -1 becomes 0.
    n = Min(Max(pool_shared->num_pools, 0), MAX_POOLS);
    memcpy(copy, pool_shared->pools, sizeof(PoolEntry) * n);
    LWLockRelease(pool_shared->lock);
    for (int i = 0; i < n; i++)
    {
        Datum       values[6];
        bool        nulls[6] = {false};

        // Guarantees a terminator inside the 64 bytes, so the conversion to text cannot run past
        // the name.
        copy[i].name[sizeof(copy[i].name) - 1] = '\0';
        values[0] = CStringGetTextDatum(copy[i].name);
        values[1] = Int32GetDatum(copy[i].active);
        values[2] = Int32GetDatum(copy[i].idle);
        values[3] = Int32GetDatum(copy[i].waiting);
        values[4] = Int64GetDatum(copy[i].total_served);
        values[5] = Int32GetDatum(copy[i].pool_size);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum) 0;
}

// A NULL argument resets every pool in use; a name resets the first pool that matches exactly.
Datum
pool_reset(PG_FUNCTION_ARGS)
{
    char       *name = PG_ARGISNULL(0) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(0));
    bool        found = false;

    require_shared();
    LWLockAcquire(pool_shared->lock, LW_EXCLUSIVE);
    for (int i = 0; i < Min(pool_shared->num_pools, MAX_POOLS); i++)
    {
        PoolEntry  *p = &pool_shared->pools[i];

        if (name && strcmp(p->name, name) != 0)
            continue;
        // Only the counters are cleared. The pool keeps its name, its size and its place in the
        // table.
        p->active = p->idle = p->waiting = 0;
        p->total_served = 0;
        found = true;
        if (name)
            break;
    }
    LWLockRelease(pool_shared->lock);
    // Reported after the lock is released. An unknown name is a warning, not an error, while a
    // NULL argument with no pools is silent.
    if (name && !found)
        ereport(WARNING, errmsg("connmux: pool \"%s\" not found", name));
    PG_RETURN_VOID();
}

Datum
pool_settings(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    bool        running;
    int         num_pools;
    const char *rows[4][2];

    require_shared();
    InitMaterializedSRF(fcinfo, 0);
    LWLockAcquire(pool_shared->lock, LW_SHARED);
    running = pool_shared->running;
    LWLockRelease(pool_shared->lock);
    LWLockAcquire(pool_shared->lock, LW_SHARED);
    num_pools = pool_shared->num_pools;
    LWLockRelease(pool_shared->lock);

    rows[0][0] = "pool_port";
    // Port and size are this process's own setting values, while running and num_pools come from
    // shared memory. Numbers are formatted as text because all rows share one value column.
    rows[0][1] = psprintf("%d", pool_port_guc);
    rows[1][0] = "pool_size";
    rows[1][1] = psprintf("%d", pool_size_guc);
    rows[2][0] = "running";
    rows[2][1] = running ? "true" : "false";
    rows[3][0] = "num_pools";
    rows[3][1] = psprintf("%d", num_pools);
    for (int i = 0; i < 4; i++)
    {
        Datum       values[2] = {CStringGetTextDatum(rows[i][0]), CStringGetTextDatum(rows[i][1])};
        bool        nulls[2] = {false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum) 0;
}

} // extern "C"
