/*
 * edgescript_internal.h: what the language's sources share: the cached
 * context entry, the running-call stack, the settings and the functions each
 * file offers the others.
 *
 * Everything here is backend-local and single-threaded. Engine values that
 * outlive a call live in the entry's memory context and vanish with it; the
 * engine's own free functions are never run on a dropped entry.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "access/htup.h"
#include "access/tupdesc.h"
#include "storage/itemptr.h"
#include "utils/elog.h"
#include "utils/timestamp.h"
}

#include "quickjs.h"

struct EdgescriptEntry
{
    EdgescriptEntry *lru_prev;
    EdgescriptEntry *lru_next;
    bool        cached;
    Oid         fn_oid;
    Oid         userid;
    char       *caller;         /* the caller's subject: one context serves one identity */
    Oid         owner;
    TransactionId fn_xmin;
    ItemPointerData fn_tid;
    char       *name;
    MemoryContext mcxt;
    JSRuntime  *rt;
    JSContext  *ctx;
    MemoryContext heap;
    JSValue     internals;
    JSValue     func;
    JSValue     this_val;
    bool        is_module;
    bool        is_edge;
    bool        readonly;
    bool        is_trigger;
    int         nargs;
    Oid        *argtypes;
    Oid         rettype;
    bool        retset;
    int         depth;
    TimestampTz deadline;
    int         time_limit_ms;
    bool        timed_out;
    bool        stopped;        /* the interrupt reached the engine */
    bool        broken;
};

struct EdgescriptCall
{
    EdgescriptEntry *entry;
    int         saved_in_engine;
    ErrorData  *stashed;
    EdgescriptCall *prev;
};

/* settings */
extern int  es_memory_limit_kb;
extern int  es_time_limit_ms;
extern int  es_max_time_limit_ms;
extern int  es_max_contexts;
extern bool es_context_reuse;
extern char *es_fetch_allowed_hosts;
extern int  es_fetch_timeout_ms;
extern int  es_fetch_max_bytes;
extern int  es_console_level;

/* call state */
extern EdgescriptCall *es_current_call;
extern int  es_call_depth;
extern int  es_engine_frames;

/*
 * Engine calls go through these so that a server error unwinding through
 * active engine frames is noticed (the entry is then unusable).
 */
static inline JSValue
es_call(JSContext *ctx, JSValueConst f, JSValueConst this_val, int argc, JSValueConst *argv)
{
    es_engine_frames++;
    JSValue     r = JS_Call(ctx, f, this_val, argc, argv);
    es_engine_frames--;
    return r;
}

static inline JSValue
es_eval(JSContext *ctx, const char *src, size_t len, const char *name, int flags)
{
    es_engine_frames++;
    JSValue     r = JS_Eval(ctx, src, len, name, flags);
    es_engine_frames--;
    return r;
}

/* edgescript.cpp */
EdgescriptEntry *edgescript_current_entry(JSContext *ctx);
TimestampTz edgescript_sql_deadline(void);
bool        edgescript_interrupt_requested(EdgescriptEntry *e);
void        edgescript_check_exception(JSContext *ctx, JSValue v);
pg_noreturn void edgescript_report_exception(JSContext *ctx);
JSValue     edgescript_throw_pg_error(JSContext *ctx, ErrorData *edata);
char       *edgescript_safe_string(JSContext *ctx, JSValueConst v);
char       *edgescript_to_server(const char *utf8);

/* edgescript_convert.cpp */
JSValue     edgescript_datum_to_js(JSContext *ctx, Datum d, bool isnull, Oid type);
JSValue     edgescript_tuple_to_js(JSContext *ctx, HeapTuple tup, TupleDesc desc);
Datum       edgescript_js_to_datum(JSContext *ctx, JSValueConst v, Oid type, int32 typmod, bool *isnull);
HeapTuple   edgescript_js_to_tuple(JSContext *ctx, JSValueConst v, TupleDesc desc);
JSValue     edgescript_new_string(JSContext *ctx, const char *bytes, size_t len);
char       *edgescript_to_server_cstring(JSContext *ctx, JSValueConst v, size_t *len);

/* edgescript_native.cpp */
void        edgescript_add_native(JSContext *ctx, JSValueConst obj);
bool        edgescript_get_bytes(JSContext *ctx, JSValueConst v, uint8_t **p, size_t *len);

/* the prelude (generated) */
extern "C" const char edgescript_prelude_src[];
extern "C" const unsigned long edgescript_prelude_len;
