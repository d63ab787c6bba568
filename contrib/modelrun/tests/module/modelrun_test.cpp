/*
 * modelrun_test.cpp: the model cache's operations made callable for tests,
 * which the extension itself never reaches while no runtime is linked.
 */
#include "model_cache.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "utils/builtins.h"
}

#include "norvane/module_magic.h"

extern "C" {
// Passes SQL arguments straight to the model cache and returns something a test can compare: a
// count, a slot number, a flag or a set of rows. The calls act on the cache of the backend that
// runs them, so the steps of one test must share a session.
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(modelrun_test_init);
PG_FUNCTION_INFO_V1(modelrun_test_allocate);
PG_FUNCTION_INFO_V1(modelrun_test_touch);
PG_FUNCTION_INFO_V1(modelrun_test_remove);
PG_FUNCTION_INFO_V1(modelrun_test_slots);
}

extern "C" Datum
modelrun_test_init(PG_FUNCTION_ARGS)
{
    model_cache_init(PG_GETARG_INT32(0));
    PG_RETURN_INT32(model_cache_count());
}

extern "C" Datum
modelrun_test_allocate(PG_FUNCTION_ARGS)
{
    ModelCacheEntry *e = model_cache_allocate(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    int         n;
    // The pointer difference is the entry's index in the slot array: the third element gives 2,
    // the same number modelrun_test_slots shows for it.
    PG_RETURN_INT32((int) (e - model_cache_get_entries(&n)));
}

extern "C" Datum
modelrun_test_touch(PG_FUNCTION_ARGS)
{
    ModelCacheEntry *e = model_cache_find(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    model_cache_touch(e);
    PG_RETURN_BOOL(e != nullptr);
}

extern "C" Datum
modelrun_test_remove(PG_FUNCTION_ARGS)
{
    model_cache_remove(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    PG_RETURN_INT32(model_cache_count());
}

/* slot, name and counter of every slot in use */
extern "C" Datum
modelrun_test_slots(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    int         n;
    ModelCacheEntry *e = model_cache_get_entries(&n);

    // Must precede the loop: it creates the tuplestore and descriptor that are then read through
    // rsinfo.
    InitMaterializedSRF(fcinfo, 0);
    for (int i = 0; i < n; i++)
        if (e[i].in_use)
        {
            Datum values[3] = {Int32GetDatum(i), CStringGetTextDatum(e[i].name), Int32GetDatum(e[i].lru_counter)};
            bool nulls[3] = {false, false, false};
            tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
        }
    // The rows are already in the tuplestore, so this value carries nothing.
    return (Datum) 0;
}
