/*
 * model_cache.cpp: the per-backend model cache. Every operation holds the
 * spinlock only for its own bookkeeping and releases it before raising, and
 * never allocates or frees while holding it.
 */
#include "model_cache.h"

extern "C" {
#include "utils/memutils.h"
}

namespace {

// Stays null until model_cache_init has run. Most functions here treat null as an empty cache, but
// model_cache_allocate raises an error.
ModelCache *cache = nullptr;

/* Empties a slot; its shapes go to *garbage, freed once the lock is let go. */
void clear_slot(ModelCacheEntry *e, void *garbage[2])
{
    // The shape pointers must be saved before the memset wipes them. Zeroing also clears in_use,
    // which is what marks the slot free.
    garbage[0] = e->input_shape;
    garbage[1] = e->output_shape;
    memset(e, 0, sizeof(*e));
}

void free_garbage(void *garbage[2])
{
    for (int i = 0; i < 2; i++)
        if (garbage[i])
            pfree(garbage[i]);
}

/* with the lock held: the slot in use with the smallest counter, lowest slot on ties */
int evict_lru(void *garbage[2])
{
    int victim = -1;
    // The strict comparison keeps the earlier slot on ties: with counters 7, 3, 3 in slots 0 to 2,
    // slot 1 is chosen. The result is -1 only if no slot is in use.
    for (int i = 0; i < cache->max_entries; i++)
        if (cache->entries[i].in_use &&
            (victim < 0 || cache->entries[i].lru_counter < cache->entries[victim].lru_counter))
            victim = i;
    if (victim >= 0)
    {
        clear_slot(&cache->entries[victim], garbage);
        cache->num_entries--;
    }
    return victim;
}

} // namespace

void model_cache_init(int max_entries)
{
    // The first call fixes the size; later calls change nothing, even with another max_entries.
    if (cache)
        return;
    if (max_entries < 1)
        max_entries = 10;
    ModelCache *c = (ModelCache *) MemoryContextAllocZero(TopMemoryContext, sizeof(ModelCache));
    c->max_entries = max_entries;
    c->entries = (ModelCacheEntry *) MemoryContextAllocZero(TopMemoryContext,
                                                            sizeof(ModelCacheEntry) * max_entries);
    SpinLockInit(&c->lock);
    // Set only after both allocations succeed, so an error in either leaves the cache null and
    // init can be called again.
    cache = c;
}

// Returns a pointer into the slot array, not a copy, so it describes this model only until the
// entry is removed or evicted. A lookup does not count as use; model_cache_touch does that.
ModelCacheEntry *model_cache_find(const char *name)
{
    ModelCacheEntry *found = nullptr;
    if (!cache)
        return nullptr;
    SpinLockAcquire(&cache->lock);
    for (int i = 0; i < cache->max_entries && !found; i++)
        if (cache->entries[i].in_use && strcmp(cache->entries[i].name, name) == 0)
            found = &cache->entries[i];
    SpinLockRelease(&cache->lock);
    return found;
}

ModelCacheEntry *model_cache_allocate(const char *name)
{
    if (!cache)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("modelrun: model cache not initialized")));
    if (strlen(name) >= (size_t) MODEL_NAME_LEN)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("model name too long"),
                 errdetail("Maximum model name length is %d characters.", MODEL_NAME_LEN - 1)));

    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    TimestampTz now = GetCurrentTimestamp();
    int         slot = -1, evicted = -1;
    bool        duplicate = false;
    void       *garbage[2] = {nullptr, nullptr};

    SpinLockAcquire(&cache->lock);
    // The name is checked against the whole array first, so a rejected duplicate never evicts
    // another model.
    for (int i = 0; i < cache->max_entries; i++)
        if (cache->entries[i].in_use && strcmp(cache->entries[i].name, name) == 0)
            duplicate = true;
    if (!duplicate)
    {
        for (int i = 0; i < cache->max_entries && slot < 0; i++)
            if (!cache->entries[i].in_use)
                slot = i;
        // Eviction happens only when no slot is free. evicted otherwise stays -1, which suppresses
        // the debug message below.
        if (slot < 0)
            slot = evicted = evict_lru(garbage);
        if (slot >= 0)
        {
            ModelCacheEntry *e = &cache->entries[slot];
            memset(e, 0, sizeof(*e));
            strlcpy(e->name, name, sizeof(e->name));
            e->in_use = true;
            e->loaded_at = now;
            // Advancing the clock first makes the new entry the most recent: at clock 7 it gets 8,
            // above every counter handed out before.
            e->lru_counter = ++cache->lru_clock;
            cache->num_entries++;
        }
    }
    SpinLockRelease(&cache->lock);
    free_garbage(garbage);
    MemoryContextSwitchTo(old);

    // ereport(ERROR) does not return, so the lock, the garbage and the memory context are all
    // dealt with before this point.
    if (duplicate)
        ereport(ERROR, (errcode(ERRCODE_DUPLICATE_OBJECT), errmsg("model \"%s\" is already loaded", name)));
    if (slot < 0)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("modelrun: could not evict model from cache")));
    if (evicted >= 0)
        ereport(DEBUG1, (errmsg("modelrun: evicted model from cache slot %d", evicted)));
    // Both shape pointers are still null here. Anything stored in them must be palloc'd memory
    // that outlives the entry, because eviction and removal pfree it.
    return &cache->entries[slot];
}

void model_cache_remove(const char *name)
{
    bool found = false;
    void *garbage[2] = {nullptr, nullptr};
    if (cache)
    {
        SpinLockAcquire(&cache->lock);
        for (int i = 0; i < cache->max_entries && !found; i++)
            if (cache->entries[i].in_use && strcmp(cache->entries[i].name, name) == 0)
            {
                clear_slot(&cache->entries[i], garbage);
                cache->num_entries--;
                found = true;
            }
        SpinLockRelease(&cache->lock);
        free_garbage(garbage);
    }
    // An uninitialized cache ends here too, reported as a model that is not loaded.
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT), errmsg("model \"%s\" is not loaded", name)));
}

void model_cache_touch(ModelCacheEntry *slot)
{
    if (!cache || !slot)
        return;
    SpinLockAcquire(&cache->lock);
    slot->lru_counter = ++cache->lru_clock;
    SpinLockRelease(&cache->lock);
}

int model_cache_count(void)
{
    return cache ? cache->num_entries : 0;
}

// The count is the array's capacity, not the number of loaded models, so callers must skip slots
// whose in_use is false.
ModelCacheEntry *model_cache_get_entries(int *count)
{
    *count = cache ? cache->max_entries : 0;
    return cache ? cache->entries : nullptr;
}
