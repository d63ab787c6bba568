/*
 * modelrun.cpp: the SQL face of the model cache. The inference runtime is
 * named but not linked, so loading, unloading and running models report
 * that it is missing before reading any argument; only the listing of the
 * (per-backend) cache works.
 */
#include "model_cache.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/guc.h"
}

#include "norvane/module_magic.h"

extern "C" {
// Sets up the module's settings at load, then answers SQL calls. _PG_init defines both settings
// and sizes the cache from one of them before any function here can run. The functions that would
// load, unload or run a model go straight to ort_not_available, which raises an error.
// pg_list_models walks the cache's slot array, one row per call, and keeps its place between calls
// in a ListModelsSRFContext.
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(pg_load_model);
PG_FUNCTION_INFO_V1(pg_unload_model);
PG_FUNCTION_INFO_V1(pg_infer);
PG_FUNCTION_INFO_V1(pg_batch_infer);
PG_FUNCTION_INFO_V1(pg_list_models);
void _PG_init(void);
}

namespace {

enum InferenceDevice { INFERENCE_DEVICE_CPU = 0, INFERENCE_DEVICE_CUDA = 1 };

// The settings code reads this table up to the entry with a null name, so that entry must stay
// last.
const struct config_enum_entry device_options[] = {
    {"cpu", INFERENCE_DEVICE_CPU, false},
    {"cuda", INFERENCE_DEVICE_CUDA, false},
    {nullptr, 0, false},
};

int inference_device = INFERENCE_DEVICE_CPU;
// _PG_init passes the same 10 as the boot value, and registration writes that over this one, so
// change both together.
int max_models = 10;

struct ListModelsSRFContext
{
    // Points into the cache's own array, so each call reads the slots as they stand at that
    // moment.
    ModelCacheEntry *entries;
    int         max_entries;
    int         current;
};

// Declared as not returning, which lets the Datum functions below do without a return statement.
pg_noreturn void ort_not_available(void)
{
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("ONNX Runtime not available"),
             errdetail("This PostgreSQL build was compiled without ONNX Runtime support."),
             errhint("Rebuild PostgreSQL with ONNX Runtime to enable ML inference.")));
}

} // namespace

void
_PG_init(void)
{
    DefineCustomEnumVariable("modelrun.device", "Inference device to use (cpu or cuda).", nullptr,
                             &inference_device, INFERENCE_DEVICE_CPU, device_options, PGC_SUSET, 0,
                             nullptr, nullptr, nullptr);
    DefineCustomIntVariable("modelrun.max_models", "Maximum number of ONNX models to cache.", nullptr,
                            &max_models, 10, 1, 1024, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    // Comes after both definitions: reserving the prefix discards modelrun.* placeholders that
    // have no definition by then.
    MarkGUCPrefixReserved("modelrun");
    // Defining the setting has already applied a configured value, so max_models is final here and
    // lies between 1 and 1024.
    model_cache_init(max_models);
}

extern "C" Datum pg_load_model(PG_FUNCTION_ARGS) { ort_not_available(); }
extern "C" Datum pg_unload_model(PG_FUNCTION_ARGS) { ort_not_available(); }
extern "C" Datum pg_infer(PG_FUNCTION_ARGS) { ort_not_available(); }
extern "C" Datum pg_batch_infer(PG_FUNCTION_ARGS) { ort_not_available(); }

extern "C" Datum
pg_list_models(PG_FUNCTION_ARGS)
{
    FuncCallContext *fctx;
    ListModelsSRFContext *st;

    if (SRF_IS_FIRSTCALL())
    {
        fctx = SRF_FIRSTCALL_INIT();
        // The descriptor and the position must outlive this call; the per-call context is reset
        // between rows.
        MemoryContext old = MemoryContextSwitchTo(fctx->multi_call_memory_ctx);
        TupleDesc   td = CreateTemplateTupleDesc(4);
        TupleDescInitEntry(td, 1, "name", TEXTOID, -1, 0);
        TupleDescInitEntry(td, 2, "loaded_at", TIMESTAMPTZOID, -1, 0);
        TupleDescInitEntry(td, 3, "input_shape", TEXTOID, -1, 0);
        TupleDescInitEntry(td, 4, "output_shape", TEXTOID, -1, 0);
        fctx->tuple_desc = BlessTupleDesc(td);
        st = (ListModelsSRFContext *) palloc0(sizeof(ListModelsSRFContext));
        st->entries = model_cache_get_entries(&st->max_entries);
        fctx->user_fctx = st;
        MemoryContextSwitchTo(old);
    }
    fctx = SRF_PERCALL_SETUP();
    st = (ListModelsSRFContext *) fctx->user_fctx;
    // Free slots can lie between used ones: with slots 0 and 2 in use, the calls return 0, skip 1,
    // return 2, then finish.
    while (st->current < st->max_entries && !st->entries[st->current].in_use)
        st->current++;
    if (st->current >= st->max_entries)
        SRF_RETURN_DONE(fctx);

    ModelCacheEntry *e = &st->entries[st->current++];
    Datum       values[4];
    bool        nulls[4] = {false, false, false, false};
    values[0] = CStringGetTextDatum(e->name);
    values[1] = TimestampTzGetDatum(e->loaded_at);
    // A missing shape is shown as "unknown", so no column is NULL and the nulls array stays false.
    values[2] = CStringGetTextDatum(e->input_shape ? e->input_shape : "unknown");
    values[3] = CStringGetTextDatum(e->output_shape ? e->output_shape : "unknown");
    SRF_RETURN_NEXT(fctx, HeapTupleGetDatum(heap_form_tuple(fctx->tuple_desc, values, nulls)));
}
