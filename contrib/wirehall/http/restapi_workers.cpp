/*
 * restapi_workers.cpp: how many HTTP workers run, and the one piece of state
 * the gateway's processes share: the hourly storage garbage-collection claim
 * and the start of each worker's storage transaction in flight, which the
 * collector must not outrun.
 *
 * Must never take a lock for the claim: it is a single compare-and-swap so a
 * backend running the SQL collector and the worker can race safely.
 */
#include "restapi_workers.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include "port/atomics.h"
#include "storage/dsm_registry.h"
#include "storage/lwlock.h"
#include "utils/timestamp.h"
}

/*
 * The named segment "wirehall_workers". It carries the storage collector's
 * claim and, per worker, the start of its storage transaction in flight;
 * the lock exists for future shared state and is never taken.
 */
typedef struct RestApiShared
{
    LWLock      lock;
    int         tranche_id;
    pg_atomic_uint64 storage_gc_last;   /* TimestampTz of the last won claim */
    /* TimestampTz per worker index; 0: no storage transaction */
    pg_atomic_uint64 storage_write_start[RESTAPI_MAX_WORKERS];
} RestApiShared;

static RestApiShared *restapi_shared = NULL;

/* The worker index whose storage-transaction slot this process writes. */
static int  write_slot = 0;

#if defined(SO_REUSEPORT) && (defined(__linux__) || defined(__FreeBSD__))

/* The CPUs this process may run on: a container or taskset may allow fewer than the machine has. */
static int
usable_cpus(void)
{
#ifdef __linux__
    cpu_set_t   set;

    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    long        n = sysconf(_SC_NPROCESSORS_ONLN);

    return n > 0 ? (int) n : 1;
}

/*
 * Every worker listens on the same port and the kernel spreads new
 * connections over them. Automatic picks one per usable CPU, at most 8 and
 * at most a quarter of max_worker_processes, so parallel query and logical
 * replication keep slots; an explicit setting is only bounded by
 * max_worker_processes, beyond which the server could not start them.
 */
int
restapi_workers_to_start(int setting, int max_worker_processes, const char **why_one)
{
    int         n = setting;

    if (n == 0)
        n = Min(Min(usable_cpus(), 8), max_worker_processes / 4);
    n = Max(1, Min(n, Min(max_worker_processes, RESTAPI_MAX_WORKERS)));
    if (why_one)
        *why_one = NULL;
    return n;
}

#else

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

#endif

static void
restapi_shared_init(void *ptr)
{
    RestApiShared *shared = (RestApiShared *) ptr;

    shared->tranche_id = LWLockNewTrancheId();
    LWLockInitialize(&shared->lock, shared->tranche_id);
    pg_atomic_init_u64(&shared->storage_gc_last, 0);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        pg_atomic_init_u64(&shared->storage_write_start[i], 0);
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

void
restapi_storage_write_slot(int worker_index)
{
    write_slot = (worker_index >= 0 && worker_index < RESTAPI_MAX_WORKERS) ? worker_index : 0;
}

/*
 * A gateway worker's storage transaction writes its files before its rows
 * become visible; a collector in another process reads these to leave alone
 * every file any worker's transaction may have written. Each worker has a
 * slot of its own, so one worker's end never hides another's transaction.
 * Exchanges are full barriers: the start is published before any file is
 * written, and the end only after the transaction's commit or abort.
 */
void
restapi_storage_write_begin(TimestampTz start)
{
    (void) pg_atomic_exchange_u64(&shared_segment()->storage_write_start[write_slot],
                                  (uint64) start);
}

void
restapi_storage_write_end(void)
{
    /* called outside the request's error trap: never attach (and fail) here */
    if (restapi_shared != NULL)
        (void) pg_atomic_exchange_u64(&restapi_shared->storage_write_start[write_slot], 0);
}

/* The oldest start of a storage transaction in flight in any worker; 0: none. */
TimestampTz
restapi_storage_write_since(void)
{
    RestApiShared *shared = shared_segment();
    uint64      oldest = 0;

    pg_memory_barrier();
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
    {
        uint64      start = pg_atomic_read_u64(&shared->storage_write_start[i]);

        if (start != 0 && (oldest == 0 || start < oldest))
            oldest = start;
    }
    return (TimestampTz) oldest;
}
