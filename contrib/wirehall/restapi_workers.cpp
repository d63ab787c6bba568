/*
 * restapi_workers.cpp: how many HTTP workers run, and the one piece of state
 * the gateway's processes share: the hourly storage garbage-collection claim
 * and the start of the storage transaction in flight, which the collector
 * must not outrun.
 *
 * Must never take a lock for the claim: it is a single compare-and-swap so a
 * backend running the SQL collector and the worker can race safely.
 */
#include "restapi_workers.h"

extern "C" {
#include "port/atomics.h"
#include "storage/dsm_registry.h"
#include "storage/lwlock.h"
#include "utils/timestamp.h"
}

/*
 * The named segment "wirehall_workers". It carries the storage collector's
 * claim and the start of the storage transaction in flight; the lock exists
 * for future shared state and is never taken.
 */
typedef struct RestApiShared
{
    LWLock      lock;
    int         tranche_id;
    pg_atomic_uint64 storage_gc_last;   /* TimestampTz of the last won claim */
    pg_atomic_uint64 storage_write_start;   /* TimestampTz; 0: no storage transaction */
} RestApiShared;

static RestApiShared *restapi_shared = NULL;

/*
 * One worker always runs: connections are multiplexed by one event loop and
 * this build cannot hand connections to several listen sockets. Only an
 * explicit request for exactly one worker needs no explanation in the log.
 */
int
restapi_workers_to_start(int setting, int max_worker_processes, const char **why_one)
{
    (void) max_worker_processes;
    if (why_one)
        *why_one = (setting == 1)
            ? NULL
            : "this platform cannot spread connections over several listen sockets";
    return 1;
}

static void
restapi_shared_init(void *ptr)
{
    RestApiShared *shared = (RestApiShared *) ptr;

    shared->tranche_id = LWLockNewTrancheId();
    LWLockInitialize(&shared->lock, shared->tranche_id);
    pg_atomic_init_u64(&shared->storage_gc_last, 0);
    pg_atomic_init_u64(&shared->storage_write_start, 0);
}

static RestApiShared *
shared_segment(void)
{
    if (restapi_shared == NULL)
    {
        bool        found;

        restapi_shared = (RestApiShared *) GetNamedDSMSegment("wirehall_workers",
                                                              sizeof(RestApiShared),
                                                              restapi_shared_init,
                                                              &found);
        LWLockRegisterTranche(restapi_shared->tranche_id, "wirehall_workers");
    }
    return restapi_shared;
}

/*
 * True for exactly one caller per interval across every process of the
 * server. Callers that read the same previous claim race on the swap and
 * only one wins.
 */
bool
restapi_storage_gc_claim(TimestampTz now, int interval_secs)
{
    uint64      last = pg_atomic_read_u64(&shared_segment()->storage_gc_last);

    if (last != 0 &&
        !TimestampDifferenceExceeds((TimestampTz) last, now, interval_secs * 1000))
        return false;

    return pg_atomic_compare_exchange_u64(&restapi_shared->storage_gc_last,
                                          &last, (uint64) now);
}

/*
 * The storage transaction of the (single) gateway worker writes its files
 * before its rows become visible; a collector in another backend reads this
 * to leave alone every file that transaction may have written. Exchanges
 * are full barriers: the start is published before any file is written, and
 * the end only after the transaction's commit or abort.
 */
void
restapi_storage_write_begin(TimestampTz start)
{
    (void) pg_atomic_exchange_u64(&shared_segment()->storage_write_start, (uint64) start);
}

void
restapi_storage_write_end(void)
{
    /* called outside the request's error trap: never attach (and fail) here */
    if (restapi_shared != NULL)
        (void) pg_atomic_exchange_u64(&restapi_shared->storage_write_start, 0);
}

TimestampTz
restapi_storage_write_since(void)
{
    pg_memory_barrier();
    return (TimestampTz) pg_atomic_read_u64(&shared_segment()->storage_write_start);
}
