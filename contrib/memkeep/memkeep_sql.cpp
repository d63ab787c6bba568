/*
 * memkeep_sql.cpp: the SQL functions and the per-session queue of writes
 * that a transaction applies to the shared store when it commits.
 *
 * A transaction's queued writes must never reach the store unless it
 * commits, and a rolled-back savepoint must take its own writes with it.
 * Applying the queue happens after the commit is durable, where no error may
 * be raised: a set that cannot be stored there is counted, not reported.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/pg_collation_d.h"
#include "common/int.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#include "memkeep.h"

// Each function called from SQL needs this version-1 record. The macros stand inside extern "C"
// because the server looks the symbols up by plain name, which C++ mangling would hide. The macro
// also declares the function, so the definitions below get C linkage too.
PG_FUNCTION_INFO_V1(cache_set);
PG_FUNCTION_INFO_V1(cache_set_text);
PG_FUNCTION_INFO_V1(cache_get);
PG_FUNCTION_INFO_V1(cache_get_text);
PG_FUNCTION_INFO_V1(cache_delete);
PG_FUNCTION_INFO_V1(cache_flush);
PG_FUNCTION_INFO_V1(cache_expire);
PG_FUNCTION_INFO_V1(cache_ttl);
PG_FUNCTION_INFO_V1(cache_add);
PG_FUNCTION_INFO_V1(cache_incr);
PG_FUNCTION_INFO_V1(cache_keys);
PG_FUNCTION_INFO_V1(cache_purge_expired);
PG_FUNCTION_INFO_V1(cache_stats);
}

enum CacheOpKind : int
{
    CACHE_OP_SET = 0,
    CACHE_OP_DELETE = 1,
    CACHE_OP_EXPIRE = 2,
    CACHE_OP_FLUSH = 3,
};

// One queued write. It lives in TopTransactionContext, so it outlasts the SQL call and any
// savepoint, and it goes when the top-level transaction ends.
struct CachePendingOp
{
    CacheOpKind kind;
    // Nesting level of the subtransaction that owns the write: 1 is the top level. A released
    // savepoint hands its writes to the level below; a rolled-back one removes those at its level
    // or deeper.
    int         nest_level;
    char        key[MEMKEEP_KEY_SIZE];
    // Private copy of the value with a NUL added after value_len bytes. Set for CACHE_OP_SET only,
    // NULL for the other kinds.
    char       *value;
    uint32      value_len;
    uint8       flags;
    TimestampTz expires_at;
};

// Maps a key to the newest queued set or delete for it. The key must stay the first field, because
// dynahash looks for it at the start of the entry.
struct PendingIndexEntry
{
    char        key[MEMKEEP_KEY_SIZE];
    CachePendingOp *op;
};

/* queues at least this long are searched through a key index */
#define INDEX_THRESHOLD 16

// Kept in call order, which is also the order of application at commit, so a later write to a key
// wins over an earlier one.
static List *pending_ops = NIL;
static HTAB *pending_index = NULL;
// True while the queue holds a flush. With an index in use, it tells that a key missing from the
// index was emptied by this transaction and must not be looked for in the store.
static bool pending_flush = false;

/* ---- arguments ---- */

static void
key_from_text(text *t, char *key)
{
    // Copies the key into a buffer of MEMKEEP_KEY_SIZE bytes, after checks that keep it a valid C
    // string of 1 to 255 bytes.
    int         len = VARSIZE_ANY_EXHDR(t);
    const char *p = VARDATA_ANY(t);

    if (len == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("memkeep key must not be empty")));
    if (len > MEMKEEP_KEY_SIZE - 1)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("memkeep key too long (%d bytes, maximum is %d)",
                               len, MEMKEEP_KEY_SIZE - 1)));
    // Keys are later compared with strcmp and copied with strlcpy, both of which stop at a NUL, so
    // two keys that differ only after one would be taken for the same.
    if (memchr(p, '\0', len) != NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("memkeep key must not contain NUL bytes")));
    memcpy(key, p, len);
    // Zeroes the whole tail: this ends the string and gives equal keys equal bytes throughout the
    // buffer.
    memset(key + len, 0, MEMKEEP_KEY_SIZE - len);
}

/* a + b * scale, saturating at the int64 limits */
static int64
sat_add_scaled(int64 a, int64 b, int64 scale)
{
    int64       prod;
    int64       sum;

    // An overflowing product takes the limit on the side of its true sign: negative if exactly one
    // factor is negative.
    if (pg_mul_s64_overflow(b, scale, &prod))
        prod = (b < 0) != (scale < 0) ? PG_INT64_MIN : PG_INT64_MAX;
    // A sum can overflow only if both terms have the same sign, so the sign of prod alone picks
    // the limit.
    if (pg_add_s64_overflow(a, prod, &sum))
        return prod > 0 ? PG_INT64_MAX : PG_INT64_MIN;
    return sum;
}

/*
 * Bound of what adding ttl to a time can add, in microseconds: a month is
 * 28 to 31 days and a day 22 to 26 hours where daylight saving time
 * changes, so the calendar sum lies between the two bounds.
 */
static int64
ttl_bound(const Interval *ttl, bool upper)
{
    const int64 month_long = 31 * 26 * USECS_PER_HOUR;
    const int64 month_short = 28 * 22 * USECS_PER_HOUR;
    const int64 day_long = 26 * USECS_PER_HOUR;
    const int64 day_short = 22 * USECS_PER_HOUR;
    int64       us = ttl->time;

    // The long day is the upper bound only for a positive count. For -1 day the upper bound is -22
    // hours and the lower one -26, so the sign and the wanted side together choose the length.
    us = sat_add_scaled(us, ttl->day, (ttl->day > 0) == upper ? day_long : day_short);
    return sat_add_scaled(us, ttl->month, (ttl->month > 0) == upper ? month_long : month_short);
}

/*
 * Expiry time for the optional interval argument argno; 0 means never. The
 * current time plus the interval, in calendar terms; a TTL that reaches
 * past the last representable time saturates there (as throttlekit's
 * intervals do) rather than failing with the timestamp's range error.
 */
static TimestampTz
expiry_from_ttl(FunctionCallInfo fcinfo, int argno)
{
    Interval   *ttl;
    TimestampTz now;
    TimestampTz at;
    int64       most;

    // An argument that was left out and one passed as NULL mean the same: no expiry.
    if (PG_NARGS() <= argno || PG_ARGISNULL(argno))
        return 0;
    ttl = PG_GETARG_INTERVAL_P(argno);
    now = GetCurrentTimestamp();
    if (INTERVAL_NOT_FINITE(ttl))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("memkeep TTL must be a positive, finite interval")));
    // A first test without calendar arithmetic: if even the largest possible sum is not above
    // zero, the TTL cannot be positive.
    most = ttl_bound(ttl, true);
    if (most <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("memkeep TTL must be a positive, finite interval")));
    // The room left is found by subtraction, because now + most could overflow int64 when most has
    // saturated. END_TIMESTAMP itself is out of range, so the last valid time is one microsecond
    // before it.
    if (most >= END_TIMESTAMP - now)
        return END_TIMESTAMP - 1;
    at = DatumGetTimestampTz(DirectFunctionCall2(timestamptz_pl_interval,
                                                 TimestampTzGetDatum(now),
                                                 IntervalPGetDatum(ttl)));
    // Mixed signs can pass the bound and still not lie ahead. For '1 month -30 days' the bound is
    // 31 * 26 - 30 * 22 = 146 hours, yet from a day in April the calendar sum comes back to now,
    // and the TTL is refused here.
    if (TIMESTAMP_NOT_FINITE(at) || at <= now)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("memkeep TTL must be a positive, finite interval")));
    return at;
}

// Decides whether a write is queued until commit or goes to the store at once.
static bool
cache_in_transaction(void)
{
    return cache_transactional && IsTransactionState();
}

static void
value_too_large(uint32 len)
{
    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                    errmsg("memkeep value too large (%u bytes, maximum is %zu)",
                           len, cache_max_value_len())));
}

/* ---- the queue ---- */

static void
index_op(CachePendingOp *op)
{
    PendingIndexEntry *e;

    // Created on first use. It belongs to TopTransactionContext, so pending_forget may simply drop
    // the pointer; 64 is only a starting size, as the table grows.
    if (pending_index == NULL)
    {
        HASHCTL     info;

        memset(&info, 0, sizeof(info));
        info.keysize = MEMKEEP_KEY_SIZE;
        info.entrysize = sizeof(PendingIndexEntry);
        info.hcxt = TopTransactionContext;
        pending_index = hash_create("memkeep pending writes", 64, &info,
                                    HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
    }
    // HASH_ENTER returns the existing entry for a repeated key, so replacing its op makes the
    // newest write the one that lookups find.
    e = (PendingIndexEntry *) hash_search(pending_index, op->key, HASH_ENTER, NULL);
    e->op = op;
}

static void pending_reindex(void);

static void
drop_index(void)
{
    if (pending_index)
        hash_destroy(pending_index);
    pending_index = NULL;
}

// Appends one write to the queue and keeps the index in step with it. The key and value are
// copied, so callers may pass stack buffers or the value of an op that is already queued.
static void
cache_pending_add(CacheOpKind kind, const char *key, const char *value, uint32 len,
                  uint8 flags, TimestampTz expires_at)
{
    MemoryContext old;
    CachePendingOp *op;

    (void) cache_dsa();
    // The op, its value and the list cells must all survive until commit, long after the memory of
    // the current call is gone.
    old = MemoryContextSwitchTo(TopTransactionContext);
    op = (CachePendingOp *) palloc0(sizeof(CachePendingOp));
    op->kind = kind;
    op->nest_level = GetCurrentTransactionNestLevel();
    if (key)
        strlcpy(op->key, key, MEMKEEP_KEY_SIZE);
    if (kind == CACHE_OP_SET)
    {
        op->value = (char *) palloc((Size) len + 1);
        memcpy(op->value, value, len);
        op->value[len] = '\0';
    }
    op->value_len = len;
    op->flags = flags;
    op->expires_at = expires_at;
    pending_ops = lappend(pending_ops, op);
    MemoryContextSwitchTo(old);

    // A flush hides every earlier write, so their index is of no more use. After 20 sets, a flush
    // and one more set the queue has 22 ops, and the rebuild below leaves just the last key in the
    // index.
    if (kind == CACHE_OP_FLUSH)
    {
        drop_index();
        pending_flush = true;
    }
    else if (pending_index != NULL)
    {
        // An expire carries no value and so does not decide what a key holds. Indexing it would
        // hide the set or delete queued before it.
        if (kind != CACHE_OP_EXPIRE)
            index_op(op);
    }
    else if (list_length(pending_ops) >= INDEX_THRESHOLD)
        pending_reindex();
}

// Tells whether this transaction's queue decides the key. False means the store must be asked.
// True with an op gives the deciding set or delete; true with a NULL op means that a flush came
// after any set or delete of the key.
static bool
cache_pending_lookup(const char *key, CachePendingOp **op)
{
    if (pending_index == NULL)
    {
        /* a short queue is searched from its newest write back */
        for (int i = list_length(pending_ops) - 1; i >= 0; i--)
        {
            CachePendingOp *o = (CachePendingOp *) list_nth(pending_ops, i);

            // Going backwards, the first flush met is newer than all that is left, so the search
            // can end here.
            if (o->kind == CACHE_OP_FLUSH)
            {
                *op = NULL;
                return true;
            }
            if (o->kind != CACHE_OP_EXPIRE && strcmp(o->key, key) == 0)
            {
                *op = o;
                return true;
            }
        }
        return false;
    }
    if (pending_index)
    {
        PendingIndexEntry *e = (PendingIndexEntry *) hash_search(pending_index, key, HASH_FIND,
                                                                 NULL);

        // An entry found here is newer than any queued flush, since a flush drops the index. It
        // must therefore be tried before pending_flush.
        if (e)
        {
            *op = e->op;
            return true;
        }
    }
    if (pending_flush)
    {
        *op = NULL;
        return true;
    }
    return false;
}

/*
 * Rebuilds the key index from the queue, or goes without one while the
 * queue is short enough to search (most transactions write a key or two,
 * and a hash table per transaction would cost more than it saves).
 */
static void
pending_reindex(void)
{
    ListCell   *lc;
    bool        use_index = list_length(pending_ops) >= INDEX_THRESHOLD;

    drop_index();
    pending_flush = false;
    // Replays the queue from oldest to newest, so that the state afterwards is the one
    // cache_pending_add would have reached. If a rollback cuts 18 ops to 14, no index is built and
    // lookups go back to scanning the list.
    foreach(lc, pending_ops)
    {
        CachePendingOp *op = (CachePendingOp *) lfirst(lc);

        if (op->kind == CACHE_OP_FLUSH)
        {
            drop_index();
            pending_flush = true;
        }
        else if (op->kind != CACHE_OP_EXPIRE && use_index)
            index_op(op);
    }
}

// Must run at every end of a top-level transaction: the pointers would otherwise outlive the
// memory they point to and be followed in the next one.
static void
pending_forget(void)
{
    /* the memory goes with the top-level transaction's context */
    pending_ops = NIL;
    pending_index = NULL;
    pending_flush = false;
}

static void
pending_apply(void)
{
    ListCell   *lc;

    // One exclusive hold covers the whole queue, so a session that reads under the lock sees
    // either none or all of this transaction's writes.
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    foreach(lc, pending_ops)
    {
        CachePendingOp *op = (CachePendingOp *) lfirst(lc);

        switch (op->kind)
        {
            case CACHE_OP_SET:
                // The last argument asks for a false result instead of an error, since the
                // transaction has already committed and can no longer fail.
                if (!cache_store_put(op->key, op->value, op->value_len, op->flags,
                                     op->expires_at, false))
                    pg_atomic_fetch_add_u64(&CacheCtl->dropped, 1);
                break;
            case CACHE_OP_DELETE:
                cache_store_delete(op->key);
                break;
            case CACHE_OP_EXPIRE:
                cache_store_expire(op->key, op->expires_at);
                break;
            case CACHE_OP_FLUSH:
                cache_store_flush();
                break;
        }
    }
    LWLockRelease(CacheCtl->lock);
}

// Ties the queue to the end of the top-level transaction: a commit applies and then forgets it, an
// abort only forgets it.
void
cache_xact_callback(XactEvent event, void *)
{
    switch (event)
    {
        case XACT_EVENT_COMMIT:
        case XACT_EVENT_PARALLEL_COMMIT:
            if (pending_ops != NIL && CacheCtl != NULL)
                pending_apply();
            pending_forget();
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT:
        case XACT_EVENT_PREPARE:
            pending_forget();
            break;
        // Refused at this stage because an error can still abort the transaction. By
        // XACT_EVENT_PREPARE the queue is thus empty, and only the pointers are reset.
        case XACT_EVENT_PRE_PREPARE:
            if (pending_ops != NIL)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot PREPARE a transaction that has pending memkeep writes")));
            break;
        default:
            break;
    }
}

// Keeps the queue in line with savepoints. The level read here is still that of the subtransaction
// that is ending, not of its parent.
void
cache_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *)
{
    int         level = GetCurrentTransactionNestLevel();
    ListCell   *lc;
    bool        removed = false;

    if (pending_ops == NIL)
        return;
    if (event == SUBXACT_EVENT_COMMIT_SUB)
    {
        foreach(lc, pending_ops)
        {
            CachePendingOp *op = (CachePendingOp *) lfirst(lc);

            // The parent takes over the writes. Those made at level 3 become level 2 when that
            // savepoint is released, so a later rollback of level 2 removes them as well.
            if (op->nest_level >= level)
                op->nest_level = level - 1;
        }
    }
    else if (event == SUBXACT_EVENT_ABORT_SUB)
    {
        foreach(lc, pending_ops)
        {
            CachePendingOp *op = (CachePendingOp *) lfirst(lc);

            if (op->nest_level >= level)
            {
                // The macro also steps the loop back, so the op that moves into the freed place is
                // not skipped.
                pending_ops = foreach_delete_current(pending_ops, lc);
                removed = true;
            }
        }
        // The index may still point to removed ops, and an older write or the store may decide
        // those keys again, so it is rebuilt from what remains.
        if (removed)
            pending_reindex();
    }
}

/* ---- reads ---- */

static char *
lookup_value(const char *key, uint32 *len, uint8 *flags, TimestampTz *expires_at,
             bool count_stats)
{
    CachePendingOp *op;
    CacheItem  *item;
    TimestampTz now;
    char       *copy;

    // The transaction's own writes come first, so it reads what it has queued. A queued delete or
    // flush gives NULL even if the store still has the key. Neither outcome touches the hit and
    // miss counters.
    if (cache_pending_lookup(key, &op))
    {
        if (op == NULL || op->kind != CACHE_OP_SET)
            return NULL;
        copy = (char *) palloc((Size) op->value_len + 1);
        // The extra byte is the NUL that cache_pending_add put after the value.
        memcpy(copy, op->value, op->value_len + 1);
        *len = op->value_len;
        *flags = op->flags;
        *expires_at = op->expires_at;
        return copy;
    }

    now = GetCurrentTimestamp();
    (void) cache_dsa();
    LWLockAcquire(CacheCtl->lock, LW_SHARED);
    item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);
    if (item == NULL || cache_item_expired(item, now))
    {
        LWLockRelease(CacheCtl->lock);
        if (count_stats)
            pg_atomic_fetch_add_u64(&CacheCtl->misses, 1);
        return NULL;
    }
    copy = (char *) palloc((Size) item->value_len + 1);
    // The value is copied while the lock is held, because another session may replace or remove
    // the item once it is released. The NUL added next lets callers use the copy as a C string.
    memcpy(copy, dsa_get_address(cache_dsa(), item->value), item->value_len);
    copy[item->value_len] = '\0';
    *len = item->value_len;
    *flags = item->flags;
    *expires_at = item->expires_at;
    // Written under a shared lock only: readers that do so at the same time all store the same
    // value.
    item->visited = true;
    LWLockRelease(CacheCtl->lock);
    if (count_stats)
        pg_atomic_fetch_add_u64(&CacheCtl->hits, 1);
    return copy;
}

/* ---- writes ---- */

static void
do_set(const char *key, const char *value, uint32 len, uint8 flags, TimestampTz expires_at)
{
    // Checked before the write is queued, while it can still be reported to the caller; at commit
    // an oversized value could only be counted as dropped.
    if ((Size) len > cache_max_value_len())
        value_too_large(len);
    if (cache_in_transaction())
        cache_pending_add(CACHE_OP_SET, key, value, len, flags, expires_at);
    else
    {
        (void) cache_dsa();
        LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
        cache_store_put(key, value, len, flags, expires_at, true);
        LWLockRelease(CacheCtl->lock);
    }
}

// The TTL may be NULL, so the callers have to deal with NULL arguments themselves. This must run
// before argument 0 or 1 is read.
static void
require_key_and_value(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("memkeep key and value must not be NULL")));
}

Datum
cache_set(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    Jsonb      *jb;
    char       *s;

    cache_check_loaded();
    require_key_and_value(fcinfo);
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    jb = PG_GETARG_JSONB_P(1);
    // The document is stored as its JSON text, not in binary form, and cache_get parses it again.
    s = JsonbToCString(NULL, &jb->root, VARSIZE(jb));
    do_set(key, s, (uint32) strlen(s), 1, expiry_from_ttl(fcinfo, 2));
    PG_RETURN_VOID();
}

Datum
cache_set_text(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    text       *v;

    cache_check_loaded();
    require_key_and_value(fcinfo);
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    v = PG_GETARG_TEXT_PP(1);
    // The data of a text value has no NUL at its end, so the length goes with it all the way.
    do_set(key, VARDATA_ANY(v), (uint32) VARSIZE_ANY_EXHDR(v), 0, expiry_from_ttl(fcinfo, 2));
    PG_RETURN_VOID();
}

Datum
cache_get(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    uint32      len;
    uint8       flags;
    TimestampTz exp;
    char       *v;

    cache_check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    v = lookup_value(key, &len, &flags, &exp, true);
    if (v == NULL)
        PG_RETURN_NULL();
    // Parsing happens on every read, so a value that is not valid JSON, such as plain text from
    // cache_set_text, raises the error of jsonb_in.
    PG_RETURN_DATUM(DirectFunctionCall1(jsonb_in, CStringGetDatum(v)));
}

Datum
cache_get_text(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    uint32      len;
    uint8       flags;
    TimestampTz exp;
    char       *v;

    cache_check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    v = lookup_value(key, &len, &flags, &exp, true);
    if (v == NULL)
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(cstring_to_text_with_len(v, len));
}

Datum
cache_delete(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    bool        had;

    cache_check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    if (cache_in_transaction())
    {
        uint32      len;
        uint8       flags;
        TimestampTz exp;

        // Read without counting, since the caller asked for no value. The answer covers the
        // transaction's own queue as well as the store.
        had = lookup_value(key, &len, &flags, &exp, false) != NULL;
        // Queued even when the key was not found: another session may store it before this commit,
        // and the queued delete must then remove it.
        cache_pending_add(CACHE_OP_DELETE, key, NULL, 0, 0, 0);
        PG_RETURN_BOOL(had);
    }
    (void) cache_dsa();
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    had = cache_store_delete(key);
    LWLockRelease(CacheCtl->lock);
    PG_RETURN_BOOL(had);
}

Datum
cache_flush(PG_FUNCTION_ARGS)
{
    int64       n;

    cache_check_loaded();
    (void) cache_dsa();
    if (cache_in_transaction())
    {
        LWLockAcquire(CacheCtl->lock, LW_SHARED);
        // The store's count at this moment, without the transaction's queued writes. The number
        // removed at commit may differ and is not reported.
        n = CacheCtl->num_entries;
        LWLockRelease(CacheCtl->lock);
        cache_pending_add(CACHE_OP_FLUSH, NULL, NULL, 0, 0, 0);
        PG_RETURN_INT64(n);
    }
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    n = cache_store_flush();
    LWLockRelease(CacheCtl->lock);
    PG_RETURN_INT64(n);
}

Datum
cache_expire(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    TimestampTz exp;
    bool        ok;

    cache_check_loaded();
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    // With no TTL this is 0, so the call takes away the key's expiry.
    exp = expiry_from_ttl(fcinfo, 1);
    (void) cache_dsa();

    if (cache_in_transaction())
    {
        CachePendingOp *op;

        if (cache_pending_lookup(key, &op))
        {
            if (op == NULL || op->kind != CACHE_OP_SET)
                PG_RETURN_BOOL(false);
            // Queues the same value again with the new expiry instead of an expire, so that later
            // lookups in the transaction find both in one op.
            cache_pending_add(CACHE_OP_SET, key, op->value, op->value_len, op->flags, exp);
            PG_RETURN_BOOL(true);
        }
        LWLockAcquire(CacheCtl->lock, LW_SHARED);
        {
            CacheItem  *item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);

            // The result describes the store as it is now; what the queued expire finds at commit
            // is not reported back.
            ok = item != NULL && !cache_item_expired(item, GetCurrentTimestamp());
        }
        LWLockRelease(CacheCtl->lock);
        if (ok)
            cache_pending_add(CACHE_OP_EXPIRE, key, NULL, 0, 0, exp);
        PG_RETURN_BOOL(ok);
    }
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    ok = cache_store_expire(key, exp);
    LWLockRelease(CacheCtl->lock);
    PG_RETURN_BOOL(ok);
}

Datum
cache_ttl(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    uint32      len;
    uint8       flags;
    TimestampTz exp;
    Interval   *result;

    cache_check_loaded();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    if (lookup_value(key, &len, &flags, &exp, false) == NULL)
        PG_RETURN_NULL();
    result = (Interval *) palloc0(sizeof(Interval));
    if (exp == 0)
        INTERVAL_NOEND(result);
    else
        result->time = Max((int64) 0, (int64) (exp - GetCurrentTimestamp()));
    PG_RETURN_INTERVAL_P(result);
}

Datum
cache_add(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    text       *v;
    uint32      len;
    TimestampTz exp;
    CachePendingOp *op;
    CacheItem  *item;
    bool        ok;

    cache_check_loaded();
    require_key_and_value(fcinfo);
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    v = PG_GETARG_TEXT_PP(1);
    len = (uint32) VARSIZE_ANY_EXHDR(v);
    if ((Size) len > cache_max_value_len())
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("memkeep value too large")));
    exp = expiry_from_ttl(fcinfo, 2);
    if (cache_pending_lookup(key, &op) && op != NULL && op->kind == CACHE_OP_SET)
        PG_RETURN_BOOL(false);

    (void) cache_dsa();
    // The test and the put share one exclusive hold. If the lock were given up in between, two
    // sessions could both find the key absent and both report success.
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);
    if (item != NULL && !cache_item_expired(item, GetCurrentTimestamp()))
        ok = false;
    else
        ok = cache_store_put(key, VARDATA_ANY(v), len, 0, exp, true);
    LWLockRelease(CacheCtl->lock);
    PG_RETURN_BOOL(ok);
}

/* A stored counter: 1 to 31 bytes, all of it one signed base-10 int64. */
static bool
parse_counter(const char *p, uint32 len, int64 *out)
{
    char        buf[32];
    char       *end;
    long long   v;

    // At most 31 bytes leave room for the NUL in buf. An embedded NUL is refused because strtoll
    // would stop there and take the digits before it for the whole value.
    if (len < 1 || len > 31 || memchr(p, '\0', len) != NULL)
        return false;
    memcpy(buf, p, len);
    buf[len] = '\0';
    errno = 0;
    v = strtoll(buf, &end, 10);
    // Out-of-range numbers set errno, which strtoll never clears, hence the reset above. For "12a"
    // end points to the "a", so the value is refused instead of read as 12.
    if (errno != 0 || end == buf || *end != '\0')
        return false;
    /* strtoll accepts a bare sign or white space only as "no digits": end == buf */
    *out = (int64) v;
    return true;
}

static int64
counter_sum(int64 cur, int64 delta)
{
    int64       result;

    if (pg_add_s64_overflow(cur, delta, &result))
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("cache_incr result out of range")));
    return result;
}

pg_noreturn static void
not_a_counter(const char *key)
{
    ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                    errmsg("memkeep value for key \"%s\" is not an integer", key)));
}

/*
 * When a write this transaction queued decides the key, an increment made
 * at once would be overwritten by that write at commit: the queued value
 * is incremented and the result queued instead (after a queued delete or
 * flush the count starts from delta), as cache_add consults the queue.
 * Otherwise the store is incremented at once under its lock.
 */
Datum
cache_incr(PG_FUNCTION_ARGS)
{
    char        key[MEMKEEP_KEY_SIZE];
    int64       delta;
    int64       result;
    TimestampTz exp;
    TimestampTz now;
    CacheItem  *item;
    CachePendingOp *op;
    dsa_area   *area;
    char        num[32];

    cache_check_loaded();
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    key_from_text(PG_GETARG_TEXT_PP(0), key);
    delta = PG_ARGISNULL(1) ? 1 : PG_GETARG_INT64(1);
    // Worked out first, so a bad TTL is an error even if the counter exists. The result is used
    // only when the count starts afresh; a live counter keeps its own expiry.
    exp = expiry_from_ttl(fcinfo, 2);

    if (cache_pending_lookup(key, &op))
    {
        if (op != NULL && op->kind == CACHE_OP_SET)
        {
            int64       cur;

            if (!parse_counter(op->value, op->value_len, &cur))
                not_a_counter(key);
            result = counter_sum(cur, delta);
            exp = op->expires_at;
        }
        else
            result = delta;
        // The longest int64, with its sign, takes 20 characters, so num has room to spare.
        snprintf(num, sizeof(num), "%lld", (long long) result);
        cache_pending_add(CACHE_OP_SET, key, num, (uint32) strlen(num), 0, exp);
        PG_RETURN_INT64(result);
    }

    area = cache_dsa();
    now = GetCurrentTimestamp();
    // Held from the lookup to the put, so that increments from two sessions cannot start from the
    // same value and lose one.
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);
    if (item != NULL && !cache_item_expired(item, now))
    {
        int64       cur;

        if (!parse_counter((const char *) dsa_get_address(area, item->value), item->value_len,
                           &cur))
        {
            LWLockRelease(CacheCtl->lock);
            not_a_counter(key);
        }
        // Not done through counter_sum, which raises the error itself: here the lock is released
        // first.
        if (pg_add_s64_overflow(cur, delta, &result))
        {
            LWLockRelease(CacheCtl->lock);
            ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                            errmsg("cache_incr result out of range")));
        }
        exp = item->expires_at;
    }
    else
        result = delta;
    snprintf(num, sizeof(num), "%lld", (long long) result);
    cache_store_put(key, num, (uint32) strlen(num), 0, exp, true);
    LWLockRelease(CacheCtl->lock);
    PG_RETURN_INT64(result);
}

Datum
cache_keys(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    text       *pattern;
    char      **keys;
    int         nkeys = 0;
    int         cap;
    TimestampTz now;
    HASH_SEQ_STATUS seq;
    CacheItem  *item;

    cache_check_loaded();
    pattern = PG_ARGISNULL(0) ? cstring_to_text("%") : PG_GETARG_TEXT_PP(0);
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);

    now = GetCurrentTimestamp();
    // Only the store is listed; writes still queued by the transaction do not show.
    LWLockAcquire(CacheCtl->lock, LW_SHARED);
    cap = Max(CacheCtl->num_entries, 1);
    keys = (char **) palloc(sizeof(char *) * cap);
    hash_seq_init(&seq, CacheHash);
    while ((item = (CacheItem *) hash_seq_search(&seq)) != NULL)
    {
        // A full array skips items rather than leaving the loop, because a dynahash scan must run
        // to its end or be closed with hash_seq_term.
        if (cache_item_expired(item, now) || nkeys >= cap)
            continue;
        // Keys are copied under the lock and matched after its release, so a slow or invalid
        // pattern does not hold up writers.
        keys[nkeys++] = pstrdup(item->key);
    }
    LWLockRelease(CacheCtl->lock);

    for (int i = 0; i < nkeys; i++)
    {
        Datum       k = PointerGetDatum(cstring_to_text(keys[i]));
        bool        isnull = false;

        // The fixed C collation keeps the match independent of the database's locale.
        if (!DatumGetBool(DirectFunctionCall2Coll(textlike, C_COLLATION_OID, k,
                                                  PointerGetDatum(pattern))))
            continue;
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &k, &isnull);
    }
    return (Datum) 0;
}

Datum
cache_purge_expired(PG_FUNCTION_ARGS)
{
    TimestampTz now;
    dlist_node *node;
    int64       n = 0;

    cache_check_loaded();
    (void) cache_dsa();
    now = GetCurrentTimestamp();
    LWLockAcquire(CacheCtl->lock, LW_EXCLUSIVE);
    /* newest to oldest; the next node is taken before the item goes */
    for (node = CacheCtl->queue.head.next; node != &CacheCtl->queue.head;)
    {
        CacheItem  *item = item_of(node);

        node = node->next;
        if (cache_item_expired(item, now))
        {
            item_remove(item);
            n++;
        }
    }
    LWLockRelease(CacheCtl->lock);
    // The counter is atomic, so it can be raised after the lock is released.
    pg_atomic_fetch_add_u64(&CacheCtl->expired, (uint64) n);
    PG_RETURN_INT64(n);
}

Datum
cache_stats(PG_FUNCTION_ARGS)
{
    TupleDesc   desc;
    Datum       values[9];
    bool        nulls[9] = {false};

    cache_check_loaded();
    if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    // These four values are read under one hold and agree with each other. The counters below are
    // read without the lock and may already include later activity.
    LWLockAcquire(CacheCtl->lock, LW_SHARED);
    values[0] = Int64GetDatum((int64) CacheCtl->num_entries);
    values[1] = Int64GetDatum((int64) CacheCtl->max_entries);
    values[2] = Int64GetDatum((int64) CacheCtl->value_bytes);
    values[3] = Int64GetDatum((int64) CacheCtl->max_memory);
    LWLockRelease(CacheCtl->lock);
    values[4] = Int64GetDatum((int64) pg_atomic_read_u64(&CacheCtl->hits));
    values[5] = Int64GetDatum((int64) pg_atomic_read_u64(&CacheCtl->misses));
    values[6] = Int64GetDatum((int64) pg_atomic_read_u64(&CacheCtl->evictions));
    values[7] = Int64GetDatum((int64) pg_atomic_read_u64(&CacheCtl->expired));
    values[8] = Int64GetDatum((int64) pg_atomic_read_u64(&CacheCtl->dropped));
    // Values are matched to columns by position, so their order and number must follow the
    // function's declared row type.
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}
