/*
 * memkeep.h: what the SQL layer calls of the shared store, and the records
 * both share. Include inside extern "C" after postgres.h.
 */
#ifndef MEMKEEP_H
#define MEMKEEP_H

#include "access/xact.h"
#include "datatype/timestamp.h"
#include "lib/ilist.h"
#include "port/atomics.h"
#include "storage/lwlock.h"
#include "utils/dsa.h"
#include "utils/hsearch.h"

#define MEMKEEP_KEY_SIZE 256

typedef struct CacheItem
{
    char        key[MEMKEEP_KEY_SIZE];
    dsa_pointer value;
    uint32      value_len;
    uint8       flags;
    volatile bool visited;
    TimestampTz created_at;
    TimestampTz expires_at;
    dlist_node  fifo;
} CacheItem;

typedef struct CacheControl
{
    LWLock     *lock;
    int         dsa_tranche;
    int         max_entries;
    Size        max_memory;
    int         num_entries;
    uint64      value_bytes;
    dlist_head  queue;
    CacheItem  *hand;
    pg_atomic_uint64 hits;
    pg_atomic_uint64 misses;
    pg_atomic_uint64 evictions;
    pg_atomic_uint64 expired;
    pg_atomic_uint64 dropped;
    /* the in-place dynamic shared area follows, MAXALIGNed */
} CacheControl;

/* The item that holds a queue node (dlist_container's type check is C only). */
static inline CacheItem *
item_of(dlist_node *node)
{
    return (CacheItem *) ((char *) node - offsetof(CacheItem, fifo));
}

/* memkeep_store.cpp */
extern bool cache_transactional;
extern CacheControl *CacheCtl;
extern HTAB *CacheHash;

extern void cache_check_loaded(void);
extern dsa_area *cache_dsa(void);
extern Size cache_max_value_len(void);
extern bool cache_item_expired(const CacheItem *item, TimestampTz now);
extern bool cache_store_put(const char *key, const char *value, uint32 len, uint8 flags,
                            TimestampTz expires_at, bool throw_errors);
extern bool cache_store_delete(const char *key);
extern int64 cache_store_flush(void);
extern bool cache_store_expire(const char *key, TimestampTz expires_at);
extern bool evict_one(TimestampTz now);
extern void item_remove(CacheItem *item);

/* memkeep_sql.cpp */
extern void cache_xact_callback(XactEvent event, void *arg);
extern void cache_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
                                   SubTransactionId parentSubid, void *arg);

#endif
