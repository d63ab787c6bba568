/*
 * throttlekit_ratelimit.cpp: start-up and the rate limits kept in shared
 * memory, one entry per caller-chosen key, seen by every session.
 *
 * The key table has a fixed size reserved at start: keys invented by callers
 * must never be able to take shared memory that the rest of the server
 * needs, so a full table refuses new keys instead of growing.
 */
extern "C" {
#include "postgres.h"
#include "utils/injection_point.h"
#include "fmgr.h"
#include "funcapi.h"
#include "common/int.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);

PG_FUNCTION_INFO_V1(ratelimit_check);
PG_FUNCTION_INFO_V1(ratelimit_remaining);
PG_FUNCTION_INFO_V1(ratelimit_reset);
PG_FUNCTION_INFO_V1(ratelimit_reset_all);
PG_FUNCTION_INFO_V1(ratelimit_sliding_window);
PG_FUNCTION_INFO_V1(ratelimit_stats);
}

#include "norvane/shmem.h"

#include <cmath>

namespace {

constexpr int KEY_SIZE = 256;
constexpr int WINDOW_SLOTS = 60;

struct RateLimitEntry
{
    char        key[KEY_SIZE];
    double      tokens;
    double      max_tokens;
    double      refill_rate;
    int64       refill_interval_us;
    int64       last_refill_time;
    int64       window_counts[WINDOW_SLOTS];
    int64       window_start;
};

int         ratelimit_max_entries = 10000;
HTAB       *ratelimit_hash = NULL;
LWLock     *ratelimit_lock = NULL;

Size
ratelimit_shmem_size(void)
{
    return hash_estimate_size(ratelimit_max_entries, sizeof(RateLimitEntry));
}

void
ratelimit_shmem_startup(void)
{
    HASHCTL     info;

    memset(&info, 0, sizeof(info));
    info.keysize = KEY_SIZE;
    info.entrysize = sizeof(RateLimitEntry);
    ratelimit_hash = ShmemInitHash("throttlekit_hash", ratelimit_max_entries,
                                   ratelimit_max_entries, &info,
                                   HASH_ELEM | HASH_STRINGS | HASH_FIXED_SIZE);
    ratelimit_lock = &(GetNamedLWLockTranche("throttlekit"))->lock;
}

void
check_loaded(void)
{
    if (ratelimit_hash == NULL || ratelimit_lock == NULL)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("throttlekit must be loaded via shared_preload_libraries")));
}

/* Copies the key into a zero-padded buffer; longer keys would share an entry. */
void
key_from_text(text *t, char *key)
{
    int         len = VARSIZE_ANY_EXHDR(t);

    if (len > KEY_SIZE - 1)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("throttlekit key too long (%d bytes, maximum is %d)",
                               len, KEY_SIZE - 1)));
    if (memchr(VARDATA_ANY(t), '\0', len) != NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("throttlekit key must not contain NUL bytes")));
    memset(key, 0, KEY_SIZE);
    memcpy(key, VARDATA_ANY(t), len);
}

/* Sums that would overflow saturate: a huge interval simply never refills. */
int64
sat_add(int64 a, int64 b)
{
    int64       r;

    if (pg_add_s64_overflow(a, b, &r))
        return b > 0 ? PG_INT64_MAX : PG_INT64_MIN;
    return r;
}

int64
sat_mul(int64 a, int64 b)
{
    int64       r;

    if (pg_mul_s64_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? PG_INT64_MIN : PG_INT64_MAX;
    return r;
}

int64
interval_us(const Interval *iv)
{
    return sat_add(sat_add(sat_mul(iv->month, INT64CONST(2592000000000)),
                           sat_mul(iv->day, INT64CONST(86400000000))), iv->time);
}

int64
interval_seconds(const Interval *iv)
{
    return sat_add(sat_add(iv->time / USECS_PER_SEC, sat_mul(iv->day, 86400)),
                   sat_mul(iv->month, 2592000));
}

/* Finds or enters a key; the caller holds the lock exclusively. */
RateLimitEntry *
entry_enter(const char *key, bool *found)
{
    RateLimitEntry *e = (RateLimitEntry *) hash_search(ratelimit_hash, key, HASH_ENTER_NULL,
                                                       found);

    if (e == NULL)
    {
        LWLockRelease(ratelimit_lock);
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("out of shared memory"),
                        errdetail("All %d rate limit entries are in use.", ratelimit_max_entries),
                        errhint("Increase \"throttlekit.max_entries\" or reset unused keys.")));
    }
    return e;
}

void
refill_tokens(RateLimitEntry *e, int64 now)
{
    if (e->refill_interval_us > 0 && now > e->last_refill_time)
    {
        double      elapsed = (double) (now - e->last_refill_time);
        double      t = e->tokens + elapsed / (double) e->refill_interval_us * e->refill_rate;

        e->last_refill_time = now;
        e->tokens = Min(e->max_tokens, t);
    }
}

} // namespace

extern "C" void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;
    DefineCustomIntVariable("throttlekit.max_entries", "Maximum number of rate limit entries",
                            NULL, &ratelimit_max_entries, 10000, 100, 1000000,
                            PGC_POSTMASTER, 0, NULL, NULL, NULL);
    static const NorvaneShmem shmem = {
        .tranche = "throttlekit",
        .nlocks = 1,
        .size = ratelimit_shmem_size,
        .startup = ratelimit_shmem_startup,
    };

    norvane_shmem_register(&shmem);
}

extern "C" Datum
ratelimit_check(PG_FUNCTION_ARGS)
{
    char        key[KEY_SIZE];
    int32       max_tokens = PG_GETARG_INT32(1);
    double      rate = PG_GETARG_FLOAT8(2);
    int64       ius;
    int64       now;
    RateLimitEntry *e;
    bool        found;
    bool        admitted;

    check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    if (max_tokens <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("throttlekit max_tokens must be positive")));
    if (std::isnan(rate) || rate < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("throttlekit refill_rate must be a non-negative number")));
    ius = interval_us(PG_GETARG_INTERVAL_P(3));
    now = GetCurrentTimestamp();

    LWLockAcquire(ratelimit_lock, LW_EXCLUSIVE);
    e = entry_enter(key, &found);
    if (!found)
    {
        e->tokens = max_tokens;
        e->last_refill_time = now;
        memset(e->window_counts, 0, sizeof(e->window_counts));
        e->window_start = 0;
    }
    e->max_tokens = max_tokens;
    e->refill_rate = rate;
    e->refill_interval_us = ius;
    refill_tokens(e, now);
    admitted = e->tokens >= 1.0;
    if (admitted)
        e->tokens -= 1.0;
    LWLockRelease(ratelimit_lock);
    PG_RETURN_BOOL(admitted);
}

extern "C" Datum
ratelimit_remaining(PG_FUNCTION_ARGS)
{
    char        key[KEY_SIZE];
    RateLimitEntry *e;
    int32       left = 0;

    check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    LWLockAcquire(ratelimit_lock, LW_EXCLUSIVE);
    e = (RateLimitEntry *) hash_search(ratelimit_hash, key, HASH_FIND, NULL);
    if (e)
    {
        refill_tokens(e, GetCurrentTimestamp());
        left = (int32) std::trunc(Min(e->tokens, (double) PG_INT32_MAX));
    }
    LWLockRelease(ratelimit_lock);
    PG_RETURN_INT32(left);
}

extern "C" Datum
ratelimit_reset(PG_FUNCTION_ARGS)
{
    char        key[KEY_SIZE];

    check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    LWLockAcquire(ratelimit_lock, LW_EXCLUSIVE);
    hash_search(ratelimit_hash, key, HASH_REMOVE, NULL);
    LWLockRelease(ratelimit_lock);
    PG_RETURN_VOID();
}

extern "C" Datum
ratelimit_reset_all(PG_FUNCTION_ARGS)
{
    HASH_SEQ_STATUS seq;
    RateLimitEntry *e;

    check_loaded();
    LWLockAcquire(ratelimit_lock, LW_EXCLUSIVE);
    hash_seq_init(&seq, ratelimit_hash);
    /* removing the entry just returned is allowed during a sequential scan */
    while ((e = (RateLimitEntry *) hash_seq_search(&seq)) != NULL)
        hash_search(ratelimit_hash, e->key, HASH_REMOVE, NULL);
    LWLockRelease(ratelimit_lock);
    PG_RETURN_VOID();
}

extern "C" Datum
ratelimit_sliding_window(PG_FUNCTION_ARGS)
{
    char        key[KEY_SIZE];
    int32       max_requests = PG_GETARG_INT32(1);
    int64       window;
    int64       second;
    int64       sum = 0;
    RateLimitEntry *e;
    bool        found;
    bool        admitted;

    check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    if (max_requests <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("throttlekit max_requests must be positive")));
    window = interval_seconds(PG_GETARG_INTERVAL_P(2));
    window = Max((int64) 1, Min((int64) WINDOW_SLOTS, window));
    second = GetCurrentTimestamp() / USECS_PER_SEC;

    LWLockAcquire(ratelimit_lock, LW_EXCLUSIVE);
    e = entry_enter(key, &found);
    if (!found)
    {
        memset(e->window_counts, 0, sizeof(e->window_counts));
        e->window_start = second;
        e->tokens = e->max_tokens = e->refill_rate = 0;
        e->refill_interval_us = 0;
        e->last_refill_time = 0;
    }
    else if (e->window_start < second)
    {
        int64       passed = second - e->window_start;

        if (passed > WINDOW_SLOTS - 1)
            memset(e->window_counts, 0, sizeof(e->window_counts));
        else
        {
            memmove(e->window_counts, e->window_counts + passed,
                    sizeof(int64) * (WINDOW_SLOTS - passed));
            memset(e->window_counts + (WINDOW_SLOTS - passed), 0, sizeof(int64) * passed);
        }
        e->window_start = second;
    }
    for (int64 i = WINDOW_SLOTS - window; i < WINDOW_SLOTS; i++)
        sum += e->window_counts[i];
    admitted = sum < max_requests;
    if (admitted)
        e->window_counts[WINDOW_SLOTS - 1]++;
    LWLockRelease(ratelimit_lock);
    PG_RETURN_BOOL(admitted);
}

/*
 * The entries are copied under the lock in shared mode and the result is
 * built after it is released: the tuplestore may spill to disk, and every
 * ratelimit_check needs the lock exclusively meanwhile.
 */
extern "C" Datum
ratelimit_stats(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    HASH_SEQ_STATUS seq;
    RateLimitEntry *e;
    struct StatsRow
    {
        char        key[KEY_SIZE];
        double      tokens;
        double      max_tokens;
        int64       last_refill_time;
    }          *rows;
    long        cap,
                n = 0;

    check_loaded();
    InitMaterializedSRF(fcinfo, 0);
    LWLockAcquire(ratelimit_lock, LW_SHARED);
    /* entries change only under the exclusive lock */
    cap = hash_get_num_entries(ratelimit_hash);
    rows = (StatsRow *) palloc(sizeof(StatsRow) * Max(cap, 1));
    hash_seq_init(&seq, ratelimit_hash);
    while ((e = (RateLimitEntry *) hash_seq_search(&seq)) != NULL)
    {
        if (n == cap)
        {
            hash_seq_term(&seq);
            break;
        }
        memcpy(rows[n].key, e->key, KEY_SIZE);
        rows[n].tokens = e->tokens;
        rows[n].max_tokens = e->max_tokens;
        rows[n].last_refill_time = e->last_refill_time;
        n++;
    }
    LWLockRelease(ratelimit_lock);
    INJECTION_POINT("throttlekit-stats-build", NULL);

    for (long i = 0; i < n; i++)
    {
        Datum       values[4];
        bool        nulls[4] = {false, false, false, false};

        values[0] = PointerGetDatum(cstring_to_text(rows[i].key));
        values[1] = Float8GetDatum(rows[i].tokens);
        values[2] = Float8GetDatum(rows[i].max_tokens);
        values[3] = TimestampTzGetDatum((TimestampTz) rows[i].last_refill_time);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    pfree(rows);
    return (Datum) 0;
}
