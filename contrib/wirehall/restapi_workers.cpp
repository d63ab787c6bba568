/*
 * restapi_workers.cpp: how many HTTP workers run, and the one piece of state
 * the gateway's processes share: the hourly storage garbage-collection claim.
 *
 * Must never take a lock for the claim: it is a single compare-and-swap so a
 * backend running the SQL collector and the worker can race safely.
 */
#include "wirehall.h"

extern "C" {
#include "storage/dsm_registry.h"
#include "utils/timestamp.h"
}

RestApiShared *restapi_shared = NULL;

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

void
restapi_shared_init(void *ptr)
{
    RestApiShared *shared = (RestApiShared *) ptr;

    shared->tranche_id = LWLockNewTrancheId();
    LWLockInitialize(&shared->lock, shared->tranche_id);
    pg_atomic_init_u64(&shared->storage_gc_last, 0);
}

/*
 * True for exactly one caller per interval across every process of the
 * server. Callers that read the same previous claim race on the swap and
 * only one wins.
 */
bool
restapi_storage_gc_claim(TimestampTz now, int interval_secs)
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

    uint64      last = pg_atomic_read_u64(&restapi_shared->storage_gc_last);

    if (last != 0 &&
        !TimestampDifferenceExceeds((TimestampTz) last, now, interval_secs * 1000))
        return false;

    return pg_atomic_compare_exchange_u64(&restapi_shared->storage_gc_last,
                                          &last, (uint64) now);
}
