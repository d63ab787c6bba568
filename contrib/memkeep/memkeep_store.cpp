/*
 * memkeep_store.cpp: the shared store: start-up, settings, the control block,
 * the fixed-size item table, values in the in-place dynamic shared area,
 * SIEVE eviction and expiry.
 *
 * All of the cache's memory is reserved when the server starts; the store
 * must never ask the operating system for more, and must never leave the
 * queue, the table and the two totals disagreeing, also when a store fails
 * half way (the caller may have asked for errors to be swallowed at commit).
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/freepage.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

#include "norvane/module_magic.h"
#include "memkeep.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
}

#include "norvane/shmem.h"

int         cache_max_entries = 10000;
int         cache_max_memory_mb = 32;
bool        cache_transactional = true;

CacheControl *CacheCtl = NULL;
HTAB       *CacheHash = NULL;
static dsa_area *cache_area = NULL;

static Size
control_fixed_size(void)
{
    return MAXALIGN(sizeof(CacheControl));
}

static void *
dsa_space(CacheControl *ctl)
{
    return (char *) ctl + control_fixed_size();
}

/*
 * The dynamic shared area needs more than the values' bytes: its own control
 * block and free-page map, a page-map word per page, one superblock that each
 * size class of small chunks keeps even when empty, span descriptors for
 * large chunks, and the rounding of every value up to its size class (at most
 * a quarter) or to whole pages (under a half, for values just over the
 * largest class). The area is sized for all of that beyond max_memory, and
 * values are evicted against their own bytes, so that max_memory of values
 * always fits however their sizes have varied.
 */
constexpr Size DSA_SMALL_SIZE_CLASSES = 40;         /* dsa.c has 38 and the span blocks */
constexpr Size DSA_SUPERBLOCK_BYTES = 16 * FPM_PAGE_SIZE;

static Size
area_size(Size max_memory)
{
    Size        room = add_size(max_memory, max_memory / 2);

    room = add_size(room, DSA_SMALL_SIZE_CLASSES * DSA_SUPERBLOCK_BYTES);
    room = add_size(room, max_memory / 64);         /* span descriptors of large values */
    /* a page-map word for every page, metadata pages included */
    room = add_size(room, add_size(room / (FPM_PAGE_SIZE / sizeof(dsa_pointer)), FPM_PAGE_SIZE));
    return add_size(room, dsa_minimum_size());
}

static Size
max_memory_bytes(void)
{
    return mul_size((Size) cache_max_memory_mb, (Size) 1024 * 1024);
}

static Size
control_size(void)
{
    return add_size(control_fixed_size(), area_size(max_memory_bytes()));
}

static HTAB *
attach_hash(void)
{
    HASHCTL     info;

    memset(&info, 0, sizeof(info));
    info.keysize = MEMKEEP_KEY_SIZE;
    info.entrysize = sizeof(CacheItem);
    return ShmemInitHash("memkeep hash", cache_max_entries, cache_max_entries, &info,
                         HASH_ELEM | HASH_STRINGS | HASH_FIXED_SIZE);
}

static Size
cache_shmem_size(void)
{
    return add_size(control_size(),
                    hash_estimate_size(cache_max_entries, sizeof(CacheItem)));
}

static void
cache_shmem_startup(void)
{
    bool        found;

    CacheCtl = (CacheControl *) ShmemInitStruct("memkeep control", control_size(), &found);
    if (!found)
    {
        dsa_area   *area;
        Size        mem = max_memory_bytes();
        Size        space = area_size(mem);

        CacheCtl->lock = &(GetNamedLWLockTranche("memkeep"))->lock;
        CacheCtl->dsa_tranche = LWLockNewTrancheId();
        CacheCtl->max_entries = cache_max_entries;
        CacheCtl->max_memory = mem;
        CacheCtl->num_entries = 0;
        CacheCtl->value_bytes = 0;
        CacheCtl->hand = NULL;
        pg_atomic_init_u64(&CacheCtl->hits, 0);
        pg_atomic_init_u64(&CacheCtl->misses, 0);
        pg_atomic_init_u64(&CacheCtl->evictions, 0);
        pg_atomic_init_u64(&CacheCtl->expired, 0);
        pg_atomic_init_u64(&CacheCtl->dropped, 0);
        dlist_init(&CacheCtl->queue);
        LWLockRegisterTranche(CacheCtl->dsa_tranche, "memkeep_dsa");
        area = dsa_create_in_place_ext(dsa_space(CacheCtl), space, CacheCtl->dsa_tranche, NULL,
                                       (Size) 1048576, (Size) 1099511627776);
        dsa_pin(area);
        /* the in-place space is all there is: the area must never add segments */
        dsa_set_size_limit(area, space);
        dsa_detach(area);
    }
    CacheHash = attach_hash();
}

void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;

    DefineCustomIntVariable("memkeep.max_entries",
                            "Maximum number of entries in the shared memory cache.",
                            NULL, &cache_max_entries, 10000, 16, 50000000,
                            PGC_POSTMASTER, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("memkeep.max_memory",
                            "Memory reserved for cached values.",
                            "Values are evicted (SIEVE) when it is full.",
                            &cache_max_memory_mb, 32, 1, 1048576,
                            PGC_POSTMASTER, GUC_UNIT_MB, NULL, NULL, NULL);
    DefineCustomBoolVariable("memkeep.transactional",
                             "Apply cache writes only when the writing transaction commits.",
                             "When off, cache_set, cache_delete, cache_expire and cache_flush "
                             "take effect immediately.",
                             &cache_transactional, true, PGC_USERSET, 0, NULL, NULL, NULL);
    MarkGUCPrefixReserved("memkeep");

    static const NorvaneShmem shmem = {
        .tranche = "memkeep",
        .nlocks = 1,
        .size = cache_shmem_size,
        .startup = cache_shmem_startup,
    };

    norvane_shmem_register(&shmem);

    RegisterXactCallback(cache_xact_callback, NULL);
    RegisterSubXactCallback(cache_subxact_callback, NULL);
}

void
cache_check_loaded(void)
{
    if (CacheCtl == NULL || CacheHash == NULL)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("memkeep must be loaded via \"shared_preload_libraries\"")));
}

dsa_area *
cache_dsa(void)
{
    if (cache_area == NULL)
    {
        MemoryContext old;

        cache_check_loaded();
        LWLockRegisterTranche(CacheCtl->dsa_tranche, "memkeep_dsa");
        old = MemoryContextSwitchTo(TopMemoryContext);
        cache_area = dsa_attach_in_place(dsa_space(CacheCtl), NULL);
        dsa_pin_mapping(cache_area);
        MemoryContextSwitchTo(old);
    }
    return cache_area;
}

Size
cache_max_value_len(void)
{
    Size        limit = CacheCtl ? CacheCtl->max_memory / 4
                                 : (Size) cache_max_memory_mb * 1024 * 1024 / 4;

    return Min(limit, (Size) 1073741822);
}

bool
cache_item_expired(const CacheItem *item, TimestampTz now)
{
    return item->expires_at != 0 && now >= item->expires_at;
}

/* The next newer item, or NULL past the newest. */
static CacheItem *
item_newer(CacheItem *item)
{
    if (!dlist_has_prev(&CacheCtl->queue, &item->fifo))
        return NULL;
    return item_of(dlist_prev_node(&CacheCtl->queue, &item->fifo));
}

void
item_remove(CacheItem *item)
{
    if (CacheCtl->hand == item)
        CacheCtl->hand = item_newer(item);
    dlist_delete(&item->fifo);
    if (DsaPointerIsValid(item->value))
        dsa_free(cache_dsa(), item->value);
    CacheCtl->value_bytes -= item->value_len;
    CacheCtl->num_entries--;
    hash_search(CacheHash, item->key, HASH_REMOVE, NULL);
}

bool
evict_one(TimestampTz now)
{
    CacheItem  *item;

    if (CacheCtl->queue.head.next == NULL || dlist_is_empty(&CacheCtl->queue))
        return false;

    item = CacheCtl->hand;
    if (item == NULL)
        item = item_of(dlist_tail_node(&CacheCtl->queue));

    for (;;)
    {
        bool        expired = cache_item_expired(item, now);

        if (item->visited && !expired)
        {
            CacheItem  *next;

            item->visited = false;
            next = item_newer(item);
            item = next ? next : item_of(dlist_tail_node(&CacheCtl->queue));
            continue;
        }
        pg_atomic_fetch_add_u64(expired ? &CacheCtl->expired : &CacheCtl->evictions, 1);
        CacheCtl->hand = item;
        item_remove(item);
        return true;
    }
}

bool
cache_store_put(const char *key, const char *value, uint32 len, uint8 flags,
                TimestampTz expires_at, bool throw_errors)
{
    dsa_area   *area = cache_dsa();
    TimestampTz now = GetCurrentTimestamp();
    CacheItem  *item;
    dsa_pointer dp;
    bool        found;

    if ((Size) len > cache_max_value_len())
    {
        if (!throw_errors)
            return false;
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("memkeep value too large (%u bytes, maximum is %zu)",
                               len, cache_max_value_len())));
    }

    item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);
    if (item && item->value_len == len && len > 0)
    {
        /*
         * Same size: overwrite in place. The result is that of a removal and
         * a fresh store (new head of the queue, unvisited, new creation
         * time) without going through the area's allocator and the table.
         */
        if (CacheCtl->hand == item)
            CacheCtl->hand = item_newer(item);
        memcpy(dsa_get_address(area, item->value), value, len);
        item->flags = flags;
        item->expires_at = expires_at;
        item->visited = false;
        item->created_at = now;
        dlist_move_head(&CacheCtl->queue, &item->fifo);
        return true;
    }
    if (item)
        item_remove(item);

    while (CacheCtl->num_entries >= CacheCtl->max_entries && evict_one(now))
        ;
    /* the area has room for max_memory of values, whatever their sizes */
    while (CacheCtl->value_bytes + len > CacheCtl->max_memory && evict_one(now))
        ;

    /*
     * Only a run of pages split by other chunks can still fail here; freeing
     * more values joins runs.
     */
    for (;;)
    {
        dp = dsa_allocate_extended(area, len > 0 ? len : 1, DSA_ALLOC_NO_OOM);
        if (DsaPointerIsValid(dp))
            break;
        if (!evict_one(now))
        {
            if (!throw_errors)
                return false;
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                            errmsg("memkeep could not allocate %u bytes", len),
                            errhint("Increase \"memkeep.max_memory\".")));
        }
    }

    item = (CacheItem *) hash_search(CacheHash, key, HASH_ENTER_NULL, &found);
    if (item == NULL)
    {
        dsa_free(area, dp);
        if (!throw_errors)
            return false;
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("memkeep hash table is full")));
    }

    if (len > 0)
        memcpy(dsa_get_address(area, dp), value, len);
    item->value = dp;
    item->value_len = len;
    item->flags = flags;
    item->expires_at = expires_at;
    item->visited = false;
    item->created_at = now;
    dlist_push_head(&CacheCtl->queue, &item->fifo);
    CacheCtl->num_entries++;
    CacheCtl->value_bytes += len;
    return true;
}

bool
cache_store_delete(const char *key)
{
    CacheItem  *item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);

    if (item == NULL)
        return false;
    item_remove(item);
    return true;
}

int64
cache_store_flush(void)
{
    int64       n = 0;

    while (!dlist_is_empty(&CacheCtl->queue))
    {
        item_remove(item_of(dlist_head_node(&CacheCtl->queue)));
        n++;
    }
    CacheCtl->hand = NULL;
    return n;
}

bool
cache_store_expire(const char *key, TimestampTz expires_at)
{
    CacheItem  *item = (CacheItem *) hash_search(CacheHash, key, HASH_FIND, NULL);

    if (item == NULL || cache_item_expired(item, GetCurrentTimestamp()))
        return false;
    item->expires_at = expires_at;
    return true;
}
