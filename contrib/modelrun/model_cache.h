/*
 * model_cache.h: the per-backend cache of loaded models, least recently used
 * first out. Nothing is shared between backends; the spinlock only orders
 * access within the process.
 */
#pragma once

extern "C" {
#include "postgres.h"

#include "storage/spin.h"
#include "utils/timestamp.h"
}

constexpr int MODEL_NAME_LEN = 128;

struct ModelCacheEntry
{
    char        name[MODEL_NAME_LEN];
    TimestampTz loaded_at;
    char       *input_shape;
    char       *output_shape;
    bool        in_use;
    int         lru_counter;
};

struct ModelCache
{
    int         max_entries;
    int         num_entries;
    int         lru_clock;
    slock_t     lock;
    ModelCacheEntry *entries;
};

void model_cache_init(int max_entries);
ModelCacheEntry *model_cache_find(const char *name);
ModelCacheEntry *model_cache_allocate(const char *name);
void model_cache_remove(const char *name);
void model_cache_touch(ModelCacheEntry *slot);
int model_cache_count(void);
ModelCacheEntry *model_cache_get_entries(int *count);
