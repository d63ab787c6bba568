/*
 * edgescript.cpp: the language `js`: settings, the call, inline and
 * validator handlers, the per-backend cache of JavaScript contexts with
 * their limits, compiling and running a function, and the mapping of errors
 * between the engine and the server.
 *
 * Never let a server error unwind through engine frames unnoticed (an entry
 * whose engine was left mid-call is broken and dropped), never keep a C++
 * object with a destructor alive across anything that can raise, and never
 * call the engine's own free functions on a dropped entry: its memory
 * context holds all of it.
 */
#include "edgescript_internal.h"
#include "edgescript_edge_response.h"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/trigger.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "mb/pg_wchar.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"
#include "utils/typcache.h"
#include "norvane/module_magic.h"

// Runs SQL functions, triggers and DO blocks written in JavaScript. A call takes a cached entry or
// builds one from the pg_proc row, and run_entry then compiles on first use, converts the
// arguments, calls the script and pumps promise jobs and timers until the result settles. The
// result is converted into the caller's memory context before the entry is kept or dropped. The
// call stack, the engine frame counter and the entry list are backend-wide state, so whatever
// raises them must lower them on the error path too. The validator compiles in a throwaway runtime
// and touches none of the cached entries.
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(edgescript_call_handler);
PG_FUNCTION_INFO_V1(edgescript_inline_handler);
PG_FUNCTION_INFO_V1(edgescript_validator);
PG_FUNCTION_INFO_V1(edgescript_reset);
PG_FUNCTION_INFO_V1(edgescript_contexts);
PG_FUNCTION_INFO_V1(edgescript_engine_version);
}

/* ---------------------------------------------------------------- settings */

int         es_memory_limit_kb = 65536;
// begin_outer_call reads this when an outermost call starts, so changing it while a script runs
// affects the next outermost call and not the running one.
int         es_time_limit_ms = 10000;
// Set by a superuser to bound the user-settable time limit. Zero means no bound, so it must be
// tested before it is compared.
int         es_max_time_limit_ms = 0;
// Counts idle and busy entries alike. Only idle ones can be evicted, so deep nesting across many
// functions may exceed it for a while.
int         es_max_contexts = 32;
bool        es_context_reuse = true;
char       *es_fetch_allowed_hosts = NULL;
int         es_fetch_timeout_ms = 10000;
int         es_fetch_max_bytes = 10485760;
int         es_console_level = LOG;

// The third field hides a spelling: "debug" and "info" are accepted on input but left out when the
// server lists the permitted values.
static const struct config_enum_entry console_level_options[] = {
    {"debug5", DEBUG5, false},
    {"debug4", DEBUG4, false},
    {"debug3", DEBUG3, false},
    {"debug2", DEBUG2, false},
    {"debug1", DEBUG1, false},
    {"debug", DEBUG2, true},
    {"log", LOG, false},
    {"info", INFO, true},
    {"notice", NOTICE, false},
    {"warning", WARNING, false},
    {NULL, 0, false}
};

/* ---------------------------------------------------------------- state */

EdgescriptCall *es_current_call = NULL;
// Number of run_entry calls active in this backend, whichever entry they use. edge_capture needs
// it to be exactly 1, so a function called from inside a script cannot take over the outer
// request's response.
int         es_call_depth = 0;
// Raised around each direct step into the engine and lowered on return. A server error that jumps
// over the lowering leaves it too high, and run_entry detects this by comparing it with the value
// it saved on entry.
int         es_engine_frames = 0;

// Holds only entries whose cached flag is set; DO block entries and entries still being built are
// not linked here. n_entries must change together with this list.
static EdgescriptEntry *entries = NULL;  /* most recently used first */

// Takes an entry out of the doubly linked list. Call it only on a linked entry: one with no
// lru_prev is taken to be the head, so an unlinked entry would overwrite the list head with its
// own NULL lru_next.
static void
lru_unlink(EdgescriptEntry *e)
{
    if (e->lru_prev)
        e->lru_prev->lru_next = e->lru_next;
    else
        entries = e->lru_next;
    if (e->lru_next)
        e->lru_next->lru_prev = e->lru_prev;
    // Cleared so that lru_push_head, or a later look at the links, does not meet neighbours that
    // may have been freed since.
    e->lru_prev = e->lru_next = NULL;
}

// Puts an unlinked entry in front. A cache hit calls lru_unlink and then this, which is what keeps
// the least recently used entry at the tail for eviction.
static void
lru_push_head(EdgescriptEntry *e)
{
    e->lru_prev = NULL;
    e->lru_next = entries;
    if (entries)
        entries->lru_prev = e;
    entries = e;
}
static int  n_entries = 0;
// Compiled form of the prelude, made by the first runtime of the backend and read by later ones to
// save parsing it again. It is allocated in TopMemoryContext because it must outlive the entry
// that produced it.
static uint8_t *prelude_bytecode = NULL;
static size_t prelude_bytecode_len = 0;

// What compiling needs, filled from pg_proc by load_source or by hand for a DO block. It is needed
// only until compile_entry has run, so a call that finds a cached entry passes NULL instead.
struct EdgescriptSource
{
    char       *src;
    // Counts input parameters only. OUT and TABLE columns are left out, and argnames uses the same
    // numbering.
    int         nargs;
    // May be NULL when the function declares no names. Single names may also be empty or unusable
    // as JavaScript identifiers; wrap_body then falls back to $1, $2 and so on.
    char      **argnames;
    bool        is_trigger;
    bool        is_module;
};

extern "C" void _PG_init(void);

void
_PG_init(void)
{
    // The unit is kB and the code multiplies by 1024 after widening to size_t, so the upper bound
    // of 2097151 stays just below 2 GB. begin_outer_call applies a new value to contexts that
    // already exist.
    DefineCustomIntVariable("edgescript.memory_limit",
                            "Heap limit of each JavaScript context.", NULL,
                            &es_memory_limit_kb, 65536, 1024, 2097151,
                            PGC_SUSET, GUC_UNIT_KB, NULL, NULL, NULL);
    // Any user may set this one, which is why it is clamped by the superuser-only maximum at the
    // start of each outermost call and not when it is set.
    DefineCustomIntVariable("edgescript.time_limit",
                            "Time limit of each outermost JavaScript call (0 = none).",
                            "Capped by edgescript.max_time_limit; statement_timeout and query cancel also stop a running script.",
                            &es_time_limit_ms, 10000, 0, INT_MAX,
                            PGC_USERSET, GUC_UNIT_MS, NULL, NULL, NULL);
    DefineCustomIntVariable("edgescript.max_time_limit",
                            "Upper bound of edgescript.time_limit (0 = no bound).", NULL,
                            &es_max_time_limit_ms, 0, 0, INT_MAX,
                            PGC_SUSET, GUC_UNIT_MS, NULL, NULL, NULL);
    DefineCustomIntVariable("edgescript.max_contexts",
                            "Number of JavaScript contexts (function, role) cached per backend.", NULL,
                            &es_max_contexts, 32, 1, 10000,
                            PGC_SUSET, 0, NULL, NULL, NULL);
    // With reuse off, get_entry accepts no cached entry and the call handler drops the entry after
    // the call, so script globals do not last from one outermost call to the next.
    DefineCustomBoolVariable("edgescript.context_reuse",
                             "Reuse a function's JavaScript context for later calls by the same role.",
                             "When off, every outermost call gets a fresh context.",
                             &es_context_reuse, true, PGC_SUSET, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("edgescript.fetch_allowed_hosts",
                               "Hosts JavaScript fetch() may connect to (comma-separated; empty disables fetch).",
                               "Entries: host, host:port, *.domain, or * for any host.",
                               &es_fetch_allowed_hosts, "", PGC_SUSET, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("edgescript.fetch_timeout",
                            "Timeout of each JavaScript fetch() request.", NULL,
                            &es_fetch_timeout_ms, 10000, 1, INT_MAX,
                            PGC_SUSET, GUC_UNIT_MS, NULL, NULL, NULL);
    DefineCustomIntVariable("edgescript.fetch_max_bytes",
                            "Largest response body JavaScript fetch() accepts.", NULL,
                            &es_fetch_max_bytes, 10485760, 1024, 1073741822,
                            PGC_SUSET, GUC_UNIT_BYTE, NULL, NULL, NULL);
    DefineCustomEnumVariable("edgescript.console_level",
                             "Message level of JavaScript console.log() output.",
                             "console.debug() always uses DEBUG1.",
                             &es_console_level, LOG, console_level_options,
                             PGC_SUSET, 0, NULL, NULL, NULL);
    // Must follow the definitions above. It makes the server reject unknown edgescript.* names, so
    // a variable defined after it would risk having its earlier setting thrown away.
    MarkGUCPrefixReserved("edgescript");
}

/* ---------------------------------------------------------------- allocator */

/*
 * Engine memory lives in the entry's heap context. Every block carries its
 * requested size in front (the engine asks for usable sizes without an
 * opaque pointer). Failures return NULL so the engine raises its own
 * out-of-memory exception instead of a server error inside engine frames.
 */
#define ES_PREFIX 8

// Allocates size bytes plus the prefix and returns the address after it. The prefix is 8 bytes, so
// the result keeps the 8-byte alignment of the server's block, and a request for zero bytes still
// yields a usable pointer.
static void *
es_malloc(void *opaque, size_t size)
{
    // Written as a subtraction on the constant side because size + ES_PREFIX could wrap around for
    // a huge size and pass the test.
    if (size > MaxAllocHugeSize - ES_PREFIX)
        return NULL;
    char       *p = (char *) MemoryContextAllocExtended((MemoryContext) opaque, size + ES_PREFIX,
                                                         MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
    if (p == NULL)
        return NULL;
    *(size_t *) p = size;
    return p + ES_PREFIX;
}

static void *
es_calloc(void *opaque, size_t count, size_t size)
{
    // Dividing the limit by size avoids computing count * size before it is known to fit. A size
    // of zero is tested first to avoid a division by zero.
    if (size != 0 && count > (MaxAllocHugeSize - ES_PREFIX) / size)
        return NULL;
    size_t      n = count * size;
    char       *p = (char *) MemoryContextAllocExtended((MemoryContext) opaque, n + ES_PREFIX,
                                                         MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM | MCXT_ALLOC_ZERO);
    if (p == NULL)
        return NULL;
    *(size_t *) p = n;
    return p + ES_PREFIX;
}

// The server's block begins ES_PREFIX bytes before the pointer the engine holds, so pfree must get
// the shifted address. NULL is accepted, as free() does.
static void
es_free(void *opaque, void *ptr)
{
    (void) opaque;
    if (ptr)
        pfree((char *) ptr - ES_PREFIX);
}

// Follows the usual realloc rules: a NULL pointer allocates, a zero size frees and returns NULL,
// and a failed request returns NULL with the old block still valid and owned by the engine.
static void *
es_realloc(void *opaque, void *ptr, size_t size)
{
    if (ptr == NULL)
        return es_malloc(opaque, size);
    if (size == 0)
    {
        es_free(opaque, ptr);
        return NULL;
    }
    if (size > MaxAllocHugeSize - ES_PREFIX)
        return NULL;
    // The prefix moves along with the data but still holds the old size afterwards, so it has to
    // be rewritten before the pointer is handed out.
    char       *p = (char *) repalloc_extended((char *) ptr - ES_PREFIX, size + ES_PREFIX,
                                               MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
    if (p == NULL)
        return NULL;
    *(size_t *) p = size;
    return p + ES_PREFIX;
}

// Reports the size the engine asked for and not what the server really set aside. The engine's own
// memory accounting therefore runs a little below what MemoryContextMemAllocated shows for the
// same heap.
static size_t
es_usable_size(const void *ptr)
{
    if (ptr == NULL)
        return 0;
    return *(const size_t *) ((const char *) ptr - ES_PREFIX);
}

// The members are positional, in the engine's order: calloc, malloc, free, realloc, usable size.
static const JSMallocFunctions edgescript_malloc_funcs = {
    es_calloc, es_malloc, es_free, es_realloc, es_usable_size
};

/* ---------------------------------------------------------------- runtime */

static size_t
stack_size(void)
{
    // This is -1 when the limit cannot be read and a very large number when the stack is
    // unlimited. The first case takes the fixed fallback below and the second is cut by the upper
    // clamp.
    ssize_t     rl = get_stack_depth_rlimit();

    if (rl <= 0)
        return 524288;
    // Gives the engine what is left after the server's own max_stack_depth (in kB) and 512 kB of
    // reserve. With an 8 MB limit and max_stack_depth at 2048 kB this is 8388608 - 2560 * 1024 =
    // 5767168 bytes. The result is then held between 256 kB and 8 MB.
    ssize_t     s = rl - ((ssize_t) max_stack_depth + 512) * 1024;
    if (s < 262144)
        s = 262144;
    if (s > 8388608)
        s = 8388608;
    return (size_t) s;
}

static int interrupt_handler(JSRuntime *rt, void *opaque);

// Creates a runtime whose memory all lies in a new child context of parent. Deleting parent
// therefore frees the engine, and errors raised here need no cleanup of their own.
static JSRuntime *
new_js_runtime(MemoryContext parent, MemoryContext *heap_out)
{
    // The engine gets a context apart from the entry's own data, so that heap_too_big and the
    // out-of-memory test in report_exception measure engine memory alone.
    MemoryContext heap = AllocSetContextCreate(parent, "edgescript heap", ALLOCSET_DEFAULT_SIZES);
    JSRuntime  *rt = JS_NewRuntime2(&edgescript_malloc_funcs, heap);

    if (rt == NULL)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("could not create a JavaScript runtime")));
    JS_SetMemoryLimit(rt, (size_t) es_memory_limit_kb * 1024);
    // Makes blocking waits such as Atomics.wait throw instead of stopping the backend where no
    // interrupt check would run.
    JS_SetCanBlock(rt, false);
    // The engine measures stack use from this point, so it has to be recorded before a size limit
    // means anything.
    JS_UpdateStackTop(rt);
    JS_SetMaxStackSize(rt, stack_size());
    if (heap_out)
        *heap_out = heap;
    return rt;
}

// Maps an engine context back to its entry through the opaque pointer set in init_runtime. The
// validator's context has no such pointer, so callers must cope with NULL.
EdgescriptEntry *
edgescript_current_entry(JSContext *ctx)
{
    if (ctx == NULL)
        return es_current_call ? es_current_call->entry : NULL;
    return (EdgescriptEntry *) JS_GetContextOpaque(ctx);
}

/*
 * The earliest deadline of the calls running now: SQL a script runs may
 * take no longer than what is left of it, nested calls included.
 */
TimestampTz
edgescript_sql_deadline(void)
{
    TimestampTz dl = 0;

    // Walks from the innermost call outwards. Example: an outer call with 3 s left runs SQL that
    // calls another function with a 10 s limit; the outer deadline is earlier and wins. A deadline
    // of 0 means no limit and is skipped.
    for (EdgescriptCall *c = es_current_call; c; c = c->prev)
        if (c->entry && c->entry->deadline != 0 && (dl == 0 || c->entry->deadline < dl))
            dl = c->entry->deadline;
    return dl;
}

// Besides answering, this records the timeout in timed_out. The flag stays set until the next
// outer call and makes report_exception and check_stopped raise the time limit error in place of
// whatever the script threw.
static bool
deadline_passed(EdgescriptEntry *e)
{
    if (e == NULL || e->deadline == 0)
        return false;
    if (GetCurrentTimestamp() >= e->deadline)
    {
        e->timed_out = true;
        return true;
    }
    return false;
}

// True when the script has to stop, for a cancel, a backend shutdown or its own deadline. The
// server's flags come first, so a pending cancel is not recorded as a timeout.
bool
edgescript_interrupt_requested(EdgescriptEntry *e)
{
    if (QueryCancelPending || ProcDiePending)
        return true;
    return deadline_passed(e);
}

/*
 * The engine's interrupt is an uncatchable error, but a promise executor, an
 * async function or a promise reaction turns any error into a rejection and
 * returns to the script, which may go on looping. So once a stop is pending
 * no JavaScript function may start again: the stack limit is moved to the
 * top recorded at the outer call's start, which every frame of the call lies
 * below, and the frames still running meet the interrupt at their next poll.
 * The next outer call restores the limit.
 */
static int
interrupt_handler(JSRuntime *rt, void *opaque)
{
    EdgescriptEntry *e = (EdgescriptEntry *) opaque;

    if (!edgescript_interrupt_requested(e))
        return 0;
    // Remembered because the script may absorb the interrupt and return normally; check_stopped
    // and run_entry look at this flag afterwards.
    if (e != NULL)
        e->stopped = true;
    // One byte and not zero, since the engine takes a stack size of zero as no limit at all.
    JS_SetMaxStackSize(rt, 1);
    return 1;
}

/*
 * Who calls, beyond the role: the signed-in subject the gateway publishes.
 * Every user of an application shares one role (authenticated), so a
 * context kept for the role alone would carry one user's script state into
 * another's calls.
 */
static const char *
caller_subject(void)
{
    // With missing_ok set, a session where the setting was never defined gives NULL, which is
    // treated as the empty subject. The returned string belongs to the settings code and is valid
    // only for a short time, so new_entry keeps its own copy.
    const char *sub = GetConfigOption("request.jwt.claim.sub", true, false);

    return sub ? sub : "";
}

// Allocates the entry inside its own memory context, directly under TopMemoryContext, so it
// outlives the transaction. The caller must either link it into the cache or delete e->mcxt on
// every path, or it stays until the backend exits.
static EdgescriptEntry *
new_entry(Oid fn_oid, const char *name, Oid owner)
{
    MemoryContext cxt = AllocSetContextCreate(TopMemoryContext, "edgescript context", 0, 1024, 8192);
    EdgescriptEntry *e = (EdgescriptEntry *) MemoryContextAllocZero(cxt, sizeof(EdgescriptEntry));

    e->mcxt = cxt;
    e->fn_oid = fn_oid;
    e->owner = owner;
    e->name = MemoryContextStrdup(cxt, name);
    e->userid = GetUserId();
    e->caller = MemoryContextStrdup(cxt, caller_subject());
    // These must be set explicitly: zeroed memory is not the engine's undefined value, and
    // run_entry takes an undefined func to mean that the function is not compiled yet.
    e->internals = JS_UNDEFINED;
    e->func = JS_UNDEFINED;
    e->this_val = JS_UNDEFINED;
    return e;
}

// Builds the engine side of an entry: runtime, context, prelude and the internals object through
// which the C++ code reaches the prelude's helpers. It raises on failure and leaves the partly
// built engine behind, so callers delete the whole entry then.
static void
init_runtime(EdgescriptEntry *e)
{
    JSContext  *ctx;
    JSValue     fn;

    e->rt = new_js_runtime(e->mcxt, &e->heap);
    // The entry is passed as the opaque pointer, so the handler can find the deadline without
    // looking at the current call.
    JS_SetInterruptHandler(e->rt, interrupt_handler, e);
    ctx = JS_NewContext(e->rt);
    if (ctx == NULL)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("could not create a JavaScript context")));
    e->ctx = ctx;
    JS_SetContextOpaque(ctx, e);
    JS_AddIntrinsicDOMException(ctx);
    e->internals = JS_UNDEFINED;
    e->func = JS_UNDEFINED;
    e->this_val = JS_UNDEFINED;

    es_engine_frames++;
    if (prelude_bytecode)
        fn = JS_ReadObject(ctx, prelude_bytecode, prelude_bytecode_len, JS_READ_OBJ_BYTECODE);
    else
    {
        fn = JS_Eval(ctx, edgescript_prelude_src, edgescript_prelude_len, "<edgescript prelude>",
                     JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
        if (!JS_IsException(fn))
        {
            size_t      len = 0;
            // Serialises the compiled prelude so that later runtimes can load it. If this fails
            // the exception is discarded and fn is used as it is; the next runtime simply tries
            // again.
            uint8_t    *buf = JS_WriteObject(ctx, &len, fn, JS_WRITE_OBJ_BYTECODE);

            if (buf)
            {
                // MemoryContextAlloc may raise a server error, and no engine frame is active at
                // this point. Leaving the counter raised would make an enclosing run_entry believe
                // its own engine had been left in the middle of a call.
                es_engine_frames--;
                uint8_t    *copy = (uint8_t *) MemoryContextAlloc(TopMemoryContext, len);

                es_engine_frames++;
                memcpy(copy, buf, len);
                // The engine allocated buf, so it has to go back through the engine's allocator
                // and not through pfree, which would miss the size prefix.
                js_free(ctx, buf);
                prelude_bytecode = copy;
                prelude_bytecode_len = len;
            }
            else
                JS_FreeValue(ctx, JS_GetException(ctx));
        }
    }
    es_engine_frames--;
    edgescript_check_exception(ctx, fn);

    es_engine_frames++;
    // Evaluating the prelude consumes fn and yields a function. That function is called below with
    // the object of native helpers and returns internals.
    JSValue     outer = JS_EvalFunction(ctx, fn);

    es_engine_frames--;
    edgescript_check_exception(ctx, outer);

    JSValue     native = JS_NewObject(ctx);

    edgescript_check_exception(ctx, native);
    edgescript_add_native(ctx, native);
    JSValue     internals = es_call(ctx, outer, JS_UNDEFINED, 1, (JSValueConst *) &native);

    JS_FreeValue(ctx, outer);
    JS_FreeValue(ctx, native);
    if (JS_IsException(internals))
    {
        e->internals = JS_UNDEFINED;
        // This does not return, so the assignment to e->internals below is reached only with a
        // real value.
        edgescript_report_exception(ctx);
    }
    e->internals = internals;
}

// Frees an entry with everything it owns, whether it is cached or not. The caller must make sure
// that depth is 0, because a running call still uses the entry, its engine and its name.
static void
drop_entry(EdgescriptEntry *e)
{
    if (e->cached)
    {
        // Unlinking has to come before the delete, since the list links are stored inside the
        // memory that is about to be freed.
        lru_unlink(e);
        e->cached = false;
        n_entries--;
    }
    MemoryContextDelete(e->mcxt);
}

// Tells whether an idle context has grown enough that keeping it costs more than building it
// again. The call handler then drops it after a successful call.
static bool
heap_too_big(EdgescriptEntry *e)
{
    if (e->heap == NULL)
        return false;
    Size        limit = (Size) es_memory_limit_kb * 1024;
    // Half of the limit for limits below 64 MB, and 32 MB from there on. A limit of 16 MB gives 8
    // MB; the default of 65536 kB gives 32 MB, and so does a limit of 1 GB.
    Size        threshold = limit < (Size) 64 * 1024 * 1024 ? limit / 2 : (Size) 33554432;

    return MemoryContextMemAllocated(e->heap, true) > threshold;
}

// Resets the per-call state of an entry before its first frame. Nested calls into the same entry
// skip this and so share the outer call's deadline, stack top and flags.
static void
begin_outer_call(EdgescriptEntry *e)
{
    if (e->rt)
    {
        // A reused context may be entered from another stack depth than last time. Setting the
        // size again also undoes the one-byte limit that interrupt_handler leaves behind after a
        // stop.
        JS_UpdateStackTop(e->rt);
        JS_SetMaxStackSize(e->rt, stack_size());
        JS_SetMemoryLimit(e->rt, (size_t) es_memory_limit_kb * 1024);
    }
    e->timed_out = false;
    e->stopped = false;
    int         limit = es_time_limit_ms;

    // Zero means unlimited, so it counts as larger than any bound. With a bound of 5000, a limit
    // of 0 or 10000 becomes 5000 and a limit of 2000 stays as it is.
    if (es_max_time_limit_ms > 0 && (limit == 0 || limit > es_max_time_limit_ms))
        limit = es_max_time_limit_ms;
    e->time_limit_ms = limit;
    e->deadline = limit > 0 ? TimestampTzPlusMilliseconds(GetCurrentTimestamp(), limit) : 0;
}

// Ends the outermost call by clearing leftover timers. A timer set by one call would otherwise
// still be pending in the next call that reuses the context.
static void
end_outer_call(EdgescriptEntry *e)
{
    // Cleared first so that the clean-up script below is not interrupted by a deadline that has
    // already passed.
    e->deadline = 0;
    if (!e->broken && e->ctx && !JS_IsUndefined(e->internals))
    {
        JSValue     f = JS_GetPropertyStr(e->ctx, e->internals, "clearTimers");
        JSValue     r = es_call(e->ctx, f, e->internals, 0, NULL);

        JS_FreeValue(e->ctx, f);
        // A failure to clear timers is swallowed: this runs from a finally block, where the call's
        // own result or error has to go on undisturbed.
        if (JS_IsException(r))
            JS_FreeValue(e->ctx, JS_GetException(e->ctx));
        JS_FreeValue(e->ctx, r);
    }
}

pg_noreturn static void
time_limit_error(EdgescriptEntry *e)
{
    ereport(ERROR, (errcode(ERRCODE_QUERY_CANCELED),
                    errmsg("JavaScript function \"%s\" exceeded the time limit of %d ms",
                           e->name, e->time_limit_ms),
                    errhint("The limit is set by edgescript.time_limit.")));
}

static void
check_deadline(EdgescriptEntry *e)
{
    if (deadline_passed(e))
        time_limit_error(e);
}

/*
 * A script the interrupt reached ends with the stop's error even when it
 * caught or absorbed every interrupt and returned.
 */
static void
check_stopped(EdgescriptEntry *e, bool poll)
{
    if (!e->stopped && !(poll && edgescript_interrupt_requested(e)))
        return;
    e->stopped = true;
    // Gives the server the first chance to raise its own cancel or shutdown message. Control
    // passes this line when there is no such request or when interrupts are held off at the
    // moment, and the errors below then end the call.
    CHECK_FOR_INTERRUPTS();
    if (QueryCancelPending || ProcDiePending || !e->timed_out)
        ereport(ERROR, (errcode(ERRCODE_QUERY_CANCELED),
                        errmsg("JavaScript function \"%s\" was interrupted", e->name)));
    time_limit_error(e);
}

/* ---------------------------------------------------------------- errors */

char *
edgescript_to_server(const char *utf8)
{
    if (GetDatabaseEncoding() == PG_UTF8 || utf8 == NULL)
        return (char *) utf8;
    // Volatile because it is assigned inside PG_TRY and read after a possible longjmp.
    char       *volatile res = (char *) utf8;
    MemoryContext oldcxt = CurrentMemoryContext;

    PG_TRY();
    {
        res = (char *) pg_do_encoding_conversion((unsigned char *) utf8, strlen(utf8),
                                                 PG_UTF8, GetDatabaseEncoding());
    }
    PG_CATCH();
    {
        // Text that cannot be converted is reported in UTF-8 instead. Raising here would replace
        // the script's real error with an encoding error.
        MemoryContextSwitchTo(oldcxt);
        FlushErrorState();
        res = (char *) utf8;
    }
    PG_END_TRY();
    return res;
}

// Turns a value into a palloc'd UTF-8 string, or NULL if the conversion throws, for example on a
// symbol. The exception is cleared, so the engine is left with none pending. The copy ends at the
// first zero byte.
char *
edgescript_safe_string(JSContext *ctx, JSValueConst v)
{
    size_t      len;
    const char *s = JS_ToCStringLen(ctx, &len, v);

    if (s == NULL)
    {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return NULL;
    }
    // Copied before the engine's string is released, as the copy may be used after the context is
    // gone.
    char       *copy = pnstrdup(s, len);

    JS_FreeCString(ctx, s);
    return copy;
}

// Reads a property only if it already is a string; other types give NULL instead of being
// converted. A getter that throws also gives NULL, so reading an error object cannot raise a
// second error.
static char *
safe_prop_string(JSContext *ctx, JSValueConst obj, const char *prop)
{
    if (!JS_IsObject(obj))
        return NULL;
    JSValue     v = JS_GetPropertyStr(ctx, obj, prop);

    if (JS_IsException(v))
    {
        JS_FreeValue(ctx, JS_GetException(ctx));
        return NULL;
    }
    char       *res = NULL;

    if (JS_IsString(v))
        res = edgescript_safe_string(ctx, v);
    JS_FreeValue(ctx, v);
    return res;
}

// Drops blank lines and frames of the prelude from a stack trace, so that users see frames of
// their own code. Returns NULL when nothing is left, and the context line is then omitted.
static char *
clean_stack(const char *stack)
{
    if (stack == NULL)
        return NULL;
    StringInfoData buf;

    initStringInfo(&buf);
    const char *p = stack;

    while (*p)
    {
        const char *nl = strchr(p, '\n');
        size_t      len = nl ? (size_t) (nl - p) : strlen(p);
        bool        blank = true;

        for (size_t i = 0; i < len; i++)
            if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r')
                blank = false;
        char       *line = pnstrdup(p, len);

        if (!blank && strstr(line, "<edgescript prelude>") == NULL)
        {
            if (buf.len > 0)
                appendStringInfoChar(&buf, '\n');
            appendStringInfoString(&buf, line);
        }
        pfree(line);
        p += len;
        if (*p == '\n')
            p++;
    }
    return buf.len > 0 ? buf.data : NULL;
}

// Accepts five characters from 0-9 and A-Z, the set MAKE_SQLSTATE can pack: "P0001" passes, while
// "p0001" and "P001" do not. A script can put any string in the property, so it is checked before
// use.
static bool
valid_sqlstate(const char *s)
{
    if (s == NULL || strlen(s) != 5)
        return false;
    for (int i = 0; i < 5; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z')))
            return false;
    return true;
}

// Turns the pending exception into a server error and does not return. The order matters: a
// stashed server error comes first, then cancel, timeout and stop, and only then what the script
// threw, because a stopped script may well end with an unrelated exception.
static void
report_exception(EdgescriptEntry *e, JSContext *ctx)
{
    JSValue     exc = JS_GetException(ctx);

    if (es_current_call && es_current_call->stashed)
    {
        ErrorData  *ed = es_current_call->stashed;

        // Taken off the call before rethrowing, because the stash is read only once and its
        // ErrorData now belongs to this function.
        es_current_call->stashed = NULL;
        JS_FreeValue(ctx, exc);
        /* a statement the call's own deadline cancelled: the call ran out of time */
        if (e && e->timed_out && ed->sqlerrcode == ERRCODE_QUERY_CANCELED)
        {
            FreeErrorData(ed);
            time_limit_error(e);
        }
        ReThrowError(ed);
    }
    // The entry may be missing for a context that carries no opaque pointer, so a placeholder name
    // is used in the messages.
    const char *ename = e ? e->name : "?";

    if (QueryCancelPending || ProcDiePending)
    {
        JS_FreeValue(ctx, exc);
        CHECK_FOR_INTERRUPTS();
        ereport(ERROR, (errcode(ERRCODE_QUERY_CANCELED),
                        errmsg("JavaScript function \"%s\" was interrupted", ename)));
    }
    if (e && e->timed_out)
    {
        JS_FreeValue(ctx, exc);
        time_limit_error(e);
    }
    if (e && e->stopped)
    {
        JS_FreeValue(ctx, exc);
        check_stopped(e, false);
    }

    char       *message = NULL;

    // At the memory limit the engine may be unable to build even an error object and leaves null.
    // If the heap has also reached 90 percent of the limit, null is read as out of memory. With
    // 65536 kB that is 65536 * 9216 / 10 = 60397977 bytes; below it, null counts as a thrown null.
    if ((JS_IsNull(exc) || JS_IsUninitialized(exc)) && e && e->heap && es_memory_limit_kb > 0 &&
        MemoryContextMemAllocated(e->heap, true) >= (Size) es_memory_limit_kb * 9216 / 10)
        message = pstrdup("InternalError: out of memory");
    else if (JS_IsObject(exc))
    {
        char       *name = safe_prop_string(ctx, exc, "name");
        char       *msg = safe_prop_string(ctx, exc, "message");
        bool        is_error = JS_IsError(exc);

        // Gives "TypeError: x is undefined" for ordinary errors and just the name if the message
        // is empty. Plain objects without both strings are shown as JSON, so throw {a: 1} reads:
        // uncaught exception: {"a":1}.
        if (name && msg && msg[0])
            message = psprintf("%s: %s", name, msg);
        else if (name && msg && is_error)
            message = pstrdup(name);
        else if (is_error && (name || msg))
            message = pstrdup(name ? name : msg);
        else
        {
            JSValue     j = JS_JSONStringify(ctx, exc, JS_UNDEFINED, JS_UNDEFINED);

            if (JS_IsException(j))
                JS_FreeValue(ctx, JS_GetException(ctx));
            else if (JS_IsString(j))
            {
                char       *s = edgescript_safe_string(ctx, j);

                if (s)
                    message = psprintf("uncaught exception: %s", s);
            }
            JS_FreeValue(ctx, j);
        }
    }
    // Reached for primitives and for objects that JSON could not represent, so that throw 5 gives
    // "uncaught exception: 5". From here on message is not NULL, which the strstr calls below
    // need.
    if (message == NULL)
    {
        char       *s = edgescript_safe_string(ctx, exc);

        message = s ? psprintf("uncaught exception: %s", s) : pstrdup("uncaught exception");
    }

    char       *stack = safe_prop_string(ctx, exc, "stack");
    char       *sqlstate = safe_prop_string(ctx, exc, "sqlstate");
    char       *detail = safe_prop_string(ctx, exc, "detail");
    char       *hint = safe_prop_string(ctx, exc, "hint");
    int         code;

    if (valid_sqlstate(sqlstate))
        code = MAKE_SQLSTATE(sqlstate[0], sqlstate[1], sqlstate[2], sqlstate[3], sqlstate[4]);
    else if (strstr(message, "out of memory"))
    {
        // The prefix separates the engine's own failure from a script that throws new Error("out
        // of memory"), which is an ordinary exception and leaves the context usable.
        if (strncmp(message, "InternalError", 13) == 0)
        {
            code = ERRCODE_PROGRAM_LIMIT_EXCEEDED;
            hint = pstrdup("The JavaScript heap of each context is limited by edgescript.memory_limit.");
            // After a real out-of-memory failure the context is not reused: the call handler drops
            // it once no call is using it.
            if (e)
                e->broken = true;
        }
        else
            code = ERRCODE_EXTERNAL_ROUTINE_EXCEPTION;
    }
    else if (strstr(message, "stack overflow"))
        code = strncmp(message, "InternalError", 13) == 0 ? ERRCODE_STATEMENT_TOO_COMPLEX
            : ERRCODE_EXTERNAL_ROUTINE_EXCEPTION;
    /* QuickJS-ng 0.17 reports the engine's stack limit in these words */
    else if (strcmp(message, "RangeError: Maximum call stack size exceeded") == 0)
        code = ERRCODE_STATEMENT_TOO_COMPLEX;
    else
        code = ERRCODE_EXTERNAL_ROUTINE_EXCEPTION;

    // Released only after the properties were copied out, and before ereport, which does not come
    // back.
    JS_FreeValue(ctx, exc);
    char       *cstack = clean_stack(stack);

    message = edgescript_to_server(message);
    if (detail)
        detail = edgescript_to_server(detail);
    if (hint)
        hint = edgescript_to_server(hint);
    if (cstack)
        cstack = edgescript_to_server(cstack);
    // message is passed through "%s" because text from a script may contain percent signs. The
    // last errcontext names the function even when there is no stack.
    ereport(ERROR, (errcode(code), errmsg("%s", message),
                    detail ? errdetail("%s", detail) : 0,
                    hint ? errhint("%s", hint) : 0,
                    cstack ? errcontext("JavaScript stack:\n%s", cstack) : 0,
                    errcontext("JavaScript function \"%s\"", ename)));
}

void
edgescript_report_exception(JSContext *ctx)
{
    report_exception(edgescript_current_entry(ctx), ctx);
    pg_unreachable();
}

// Does nothing for a normal value and raises for an exception. Values the caller still holds are
// not released then; their memory goes away with the entry.
void
edgescript_check_exception(JSContext *ctx, JSValue v)
{
    if (JS_IsException(v))
        edgescript_report_exception(ctx);
}

// Turns a caught server error into a JavaScript exception carrying name, sqlstate, detail and
// hint, so a script can catch it, and report_exception can restore the same fields if it does not.
// Takes over edata, which is either freed or stashed.
JSValue
edgescript_throw_pg_error(JSContext *ctx, ErrorData *edata)
{
    // Points into edata until it is converted, so edata must not be freed before the engine has
    // copied the text. If the conversion fails the original bytes are used.
    const char *volatile msg = edata->message ? edata->message : "error";

    if (GetDatabaseEncoding() != PG_UTF8)
    {
        MemoryContext oldcxt = CurrentMemoryContext;

        PG_TRY();
        {
            msg = (const char *) pg_do_encoding_conversion((unsigned char *) msg, strlen(msg),
                                                           GetDatabaseEncoding(), PG_UTF8);
        }
        PG_CATCH();
        {
            MemoryContextSwitchTo(oldcxt);
            FlushErrorState();
        }
        PG_END_TRY();
    }
    JS_ThrowPlainError(ctx, "%s", (const char *) msg);
    // The error was thrown just to have the engine build it. It is taken back here to receive its
    // properties and is thrown again at the end.
    JSValue     err = JS_GetException(ctx);

    JS_SetPropertyStr(ctx, err, "name", JS_NewString(ctx, "SqlError"));
    JS_SetPropertyStr(ctx, err, "sqlstate", JS_NewString(ctx, unpack_sql_state(edata->sqlerrcode)));
    if (edata->detail)
        JS_SetPropertyStr(ctx, err, "detail", JS_NewString(ctx, edata->detail));
    if (edata->hint)
        JS_SetPropertyStr(ctx, err, "hint", JS_NewString(ctx, edata->hint));
    /* cancels and terminations must not be swallowed by JavaScript */
    if (ERRCODE_TO_CATEGORY(edata->sqlerrcode) == ERRCODE_OPERATOR_INTERVENTION)
    {
        // Keeps the first such error for report_exception, which rethrows the original and not a
        // copy rebuilt from JavaScript properties. Later ones are freed, as a call has room for
        // one.
        if (es_current_call && es_current_call->stashed == NULL)
            es_current_call->stashed = edata;
        else
            FreeErrorData(edata);
        JS_SetUncatchableError(ctx, err);
    }
    else
        FreeErrorData(edata);
    return JS_Throw(ctx, err);
}

/* ---------------------------------------------------------------- sources */

static const char *const reserved_words[] = {
    "arguments", "await", "break", "case", "catch", "class", "const", "continue",
    "debugger", "default", "delete", "do", "else", "enum", "eval", "export",
    "extends", "false", "finally", "for", "function", "if", "implements", "import",
    "in", "instanceof", "interface", "let", "new", "null", "package", "private",
    "protected", "public", "return", "static", "super", "switch", "this", "throw",
    "true", "try", "typeof", "var", "void", "while", "with", "yield"
};

// ASCII only, so a name with other letters is not recognised as an identifier and param_name_ok
// rejects it.
static bool
ident_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

static bool
ident_char(char c)
{
    return ident_start(c) || (c >= '0' && c <= '9');
}

// Guesses from the text whether a source is a module, by looking for an import or export keyword
// where a statement can begin. Comments and quoted text are skipped. A wrong guess shows up as a
// syntax error when the source is compiled.
static bool
source_is_module(const char *s)
{
    // Last significant character seen. It starts as ';' because the beginning of the source is a
    // place where a statement can begin.
    char        last = ';';
    size_t      i = 0,
                n = strlen(s);

    while (i < n)
    {
        char        c = s[i];

        if (c == '/' && i + 1 < n && s[i + 1] == '/')
        {
            while (i < n && s[i] != '\n')
                i++;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*')
        {
            const char *end = strstr(s + i + 2, "*/");

            // An unterminated comment or string makes the source a plain function body, and the
            // compiler then reports the real error.
            if (end == NULL)
                return false;
            i = (end - s) + 2;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`')
        {
            i++;
            while (i < n && s[i] != c)
            {
                // Skips the character after a backslash, so that an escaped quote does not end the
                // string.
                if (s[i] == '\\')
                    i++;
                i++;
            }
            if (i >= n)
                return false;
            last = c;
            i++;
            continue;
        }
        if (c == '\n')
        {
            // A newline ends the statement unless the line clearly goes on. After "const a = 1"
            // the next line may start with export, but after "x =" or "f(" it may not.
            if (last != '(' && last != ',' && last != '.' && last != '=')
                last = ';';
            i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
        {
            i++;
            continue;
        }
        if (ident_start(c))
        {
            size_t      st = i;

            while (i < n && ident_char(s[i]))
                i++;
            size_t      wl = i - st;
            bool        is_export = wl == 6 && strncmp(s + st, "export", 6) == 0;
            bool        is_import = wl == 6 && strncmp(s + st, "import", 6) == 0;

            // Excludes property access: in obj.export the last character is a dot, so the word is
            // not taken as a keyword.
            if ((is_export || is_import) && (last == ';' || last == '{' || last == '}'))
            {
                size_t      j = i;

                while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n'))
                    j++;
                if (j < n)
                {
                    char        d = s[j];
                    bool        letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');

                    // What follows decides. "export default" and "export {" count, while the
                    // object key in { export: 1 } is followed by a colon and does not.
                    if (is_export && (letter || d == '{' || d == '*'))
                        return true;
                    // A parenthesis or a dot is not in this list, so dynamic import("x") and
                    // import.meta leave the source a function body, where import() is allowed.
                    if (is_import && (letter || d == '{' || d == '*' || d == '"' || d == '\'' || d == '$' || d == '_'))
                        return true;
                }
            }
            // Any letter will do: it marks that a word came before, so that a keyword later on the
            // same line is not at the start of a statement.
            last = 'a';
            continue;
        }
        last = c;
        i++;
    }
    return false;
}

// Decides whether an SQL argument name can be pasted into the wrapper as it stands. The name
// becomes source text there, so quoted names with spaces or punctuation and JavaScript keywords
// must be refused.
static bool
param_name_ok(const char *name)
{
    if (name == NULL || name[0] == '\0' || !ident_start(name[0]))
        return false;
    for (const char *p = name; *p; p++)
        if (!ident_char(*p))
            return false;
    for (const char *w : reserved_words)
        if (strcmp(w, name) == 0)
            return false;
    return true;
}

// Wraps a function body in an async function expression, which lets it use await and return; each
// call then yields a promise for await_value. Arguments (user_id, class) give "(async function
// (user_id, $2) {", since class is reserved.
static char *
wrap_body(const char *body, int nargs, char **argnames, bool is_trigger)
{
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "(async function (");
    if (is_trigger)
        appendStringInfoString(&buf, "NEW, OLD, TG");
    else
        for (int i = 0; i < nargs; i++)
        {
            if (i > 0)
                appendStringInfoString(&buf, ", ");
            if (argnames && param_name_ok(argnames[i]))
                appendStringInfoString(&buf, argnames[i]);
            else
                appendStringInfo(&buf, "$%d", i + 1);
        }
    appendStringInfoString(&buf, ") {");
    appendStringInfoString(&buf, body);
    // The newline keeps a trailing // comment in the body from swallowing the closing brace.
    appendStringInfoString(&buf, "\n})");
    return buf.data;
}

/* The engine reads UTF-8; function sources are stored in the database encoding. */
static char *
source_to_utf8(char *s)
{
    int         enc = GetDatabaseEncoding();

    if (enc == PG_UTF8 || enc == PG_SQL_ASCII)
        return s;
    return (char *) pg_do_encoding_conversion((unsigned char *) s, (int) strlen(s), enc, PG_UTF8);
}

// Reads source text, input parameters and kind from a pg_proc row. Everything is allocated in the
// current context, so the caller chooses the lifetime; get_entry switches to the entry's context
// first.
static void
load_source(HeapTuple proctup, EdgescriptSource *src)
{
    Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(proctup);
    Datum       d = SysCacheGetAttrNotNull(PROCOID, proctup, Anum_pg_proc_prosrc);
    Oid        *types;
    char      **names;
    char       *modes;
    int         n = get_func_arg_info(proctup, &types, &names, &modes);

    src->src = source_to_utf8(TextDatumGetCString(d));
    src->is_trigger = proc->prorettype == TRIGGEROID;
    src->nargs = 0;
    src->argnames = NULL;
    // The extra element keeps the allocation from being empty. The array is sized for all
    // parameters, though only the input ones are filled in.
    if (names)
        src->argnames = (char **) palloc0(sizeof(char *) * (n + 1));
    for (int i = 0; i < n; i++)
    {
        // With no modes array every parameter is an input. For f(a int, OUT b int, c int) the loop
        // keeps a and c, giving nargs = 2, which matches the positions in fcinfo->args.
        if (modes && !(modes[i] == PROARGMODE_IN || modes[i] == PROARGMODE_INOUT || modes[i] == PROARGMODE_VARIADIC))
            continue;
        if (names)
            src->argnames[src->nargs] = names[i];
        src->nargs++;
    }
    src->is_module = source_is_module(src->src);
}

// Fills the declared type of each input argument, with the same filter as load_source so that
// index i means the same argument in both. The call handler runs it once per entry, as long as
// argtypes is NULL.
static void
load_argtypes(EdgescriptEntry *e)
{
    HeapTuple   tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(e->fn_oid));

    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for function %u", e->fn_oid);
    Oid        *types;
    char      **names;
    char       *modes;
    int         n = get_func_arg_info(tup, &types, &names, &modes);
    Oid        *arr = (Oid *) MemoryContextAllocZero(e->mcxt, sizeof(Oid) * Max(n, 1));
    int         k = 0;

    for (int i = 0; i < n; i++)
    {
        if (modes && !(modes[i] == PROARGMODE_IN || modes[i] == PROARGMODE_INOUT || modes[i] == PROARGMODE_VARIADIC))
            continue;
        arr[k++] = types[i];
    }
    ReleaseSysCache(tup);
    e->argtypes = arr;
}

/* ---------------------------------------------------------------- cache */

static EdgescriptEntry *
get_entry(Oid fn_oid, EdgescriptSource *src, bool *created)
{
    HeapTuple   tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn_oid));

    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for function %u", fn_oid);
    // xmin and the row's position together identify the version of the pg_proc row. CREATE OR
    // REPLACE FUNCTION writes a new version, so entries built from the old one stop matching.
    TransactionId xmin = HeapTupleHeaderGetRawXmin(tup->t_data);
    Oid         role = GetUserId();
    const char *who = caller_subject();

    /* another caller of the same role gets a fresh context, never this one's state */
    for (EdgescriptEntry *e = entries, *next; e; e = next)
    {
        // Read before the body, since drop_entry may free e.
        next = e->lru_next;
        if (e->fn_oid != fn_oid || e->userid != role)
            continue;
        if (!e->broken && es_context_reuse && strcmp(e->caller, who) == 0 &&
            e->fn_xmin == xmin && ItemPointerEquals(&e->fn_tid, &tup->t_self))
        {
            lru_unlink(e);
            lru_push_head(e);
            ReleaseSysCache(tup);
            *created = false;
            return e;
        }
        // A stale or foreign entry is dropped at once if idle. A busy one belongs to a call
        // further up the stack and is left to it, so two entries for the same function can exist
        // for a time.
        if (e->depth == 0)
            drop_entry(e);
    }

    Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(tup);
    char       *nsp = get_namespace_name(proc->pronamespace);
    char       *name = psprintf("%s.%s", nsp ? nsp : "?", NameStr(proc->proname));
    EdgescriptEntry *e = new_entry(fn_oid, name, proc->proowner);

    e->fn_xmin = xmin;
    e->fn_tid = tup->t_self;
    // STABLE and IMMUTABLE functions are marked read-only.
    e->readonly = proc->provolatile != PROVOLATILE_VOLATILE;
    e->rettype = proc->prorettype;
    e->retset = proc->proretset;

    /*
     * The entry is not cached until it works: every error from here on
     * (converting the source to UTF-8 included) deletes its context.
     */
    MemoryContext caller = CurrentMemoryContext;

    PG_TRY();
    {
        MemoryContextSwitchTo(e->mcxt);
        load_source(tup, src);
        MemoryContextSwitchTo(caller);
        e->nargs = src->nargs;
        e->is_trigger = src->is_trigger;
        // A module whose only declared parameter is a jsonb input is treated as a request handler:
        // call_function then passes a request, the env object and a context instead of the plain
        // argument.
        e->is_edge = src->is_module && src->nargs == 1 && proc->pronargs == 1 &&
            proc->proargtypes.values[0] == JSONBOID;
        ReleaseSysCache(tup);

        // Makes room for one more, so the test is >= : with a maximum of 32 and 32 cached, one is
        // dropped before the new one is added. It comes before init_runtime so that memory is
        // released before more is taken.
        while (n_entries >= es_max_contexts)
        {
            EdgescriptEntry *victim = NULL;
            EdgescriptEntry *tail = entries;

            while (tail && tail->lru_next)
                tail = tail->lru_next;
            for (EdgescriptEntry *c = tail; c; c = c->lru_prev)
                if (c->depth == 0)
                {
                    victim = c;
                    break;
                }
            // All cached entries are in use by calls further up, so the limit is exceeded for now
            // instead of failing the call.
            if (victim == NULL)
                break;
            drop_entry(victim);
        }

        init_runtime(e);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        MemoryContextDelete(e->mcxt);
        PG_RE_THROW();
    }
    PG_END_TRY();
    lru_push_head(e);
    e->cached = true;
    n_entries++;
    *created = true;
    return e;
}

/* ---------------------------------------------------------------- running */

static JSValue
call_internal(EdgescriptEntry *e, const char *name, int argc, JSValueConst *argv)
{
    JSContext  *ctx = e->ctx;
    JSValue     f = JS_GetPropertyStr(ctx, e->internals, name);

    edgescript_check_exception(ctx, f);
    JSValue     r = es_call(ctx, f, e->internals, argc, argv);

    JS_FreeValue(ctx, f);
    edgescript_check_exception(ctx, r);
    return r;
}

// Runs the promise jobs still queued after the result has settled, so that reactions the script
// left behind belong to this call and do not run during the next one.
static void
drain_jobs(EdgescriptEntry *e)
{
    for (;;)
    {
        JSContext  *jctx;

        es_engine_frames++;
        int         r = JS_ExecutePendingJob(e->rt, &jctx);

        es_engine_frames--;
        if (r < 0)
            edgescript_report_exception(jctx);
        // Checked after each job and before the loop can end. A job that absorbed an interrupt
        // looks successful to the engine, and a chain of jobs that queue each other would not stop
        // otherwise.
        check_stopped(e, true);
        if (r == 0)
            break;
    }
}

// Sleeps until a timer is due, in slices of at most 10 ms so that a cancel or the deadline is
// noticed soon. A wait of 25 ms takes slices of about 10, 10 and 5 ms.
static void
wait_ms(EdgescriptEntry *e, double d)
{
    TimestampTz end = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), (int64) ceil(d));

    for (;;)
    {
        TimestampTz now = GetCurrentTimestamp();

        CHECK_FOR_INTERRUPTS();
        check_deadline(e);
        if (now >= end)
            break;
        long        rem = (long) ((end - now) / 1000);

        // Less than a millisecond left would round down to a sleep of zero and make the loop spin.
        if (rem < 1)
            rem = 1;
        if (rem > 10)
            rem = 10;
        pg_usleep(rem * 1000L);
    }
}

// Takes over v and returns what it settles to; a value that is not a promise comes back unchanged.
// Rejections are raised as server errors. Each round looks at the state, runs one job, and turns
// to timers only when the job queue is empty, the usual JavaScript order.
static JSValue
await_value(EdgescriptEntry *e, JSValue v)
{
    JSContext  *ctx = e->ctx;

    if (!JS_IsPromise(v))
        return v;
    for (;;)
    {
        JSPromiseStateEnum st = JS_PromiseState(ctx, v);

        if (st == JS_PROMISE_FULFILLED)
        {
            JSValue     r = JS_PromiseResult(ctx, v);

            JS_FreeValue(ctx, v);
            return r;
        }
        if (st == JS_PROMISE_REJECTED)
        {
            JSValue     reason = JS_PromiseResult(ctx, v);

            JS_FreeValue(ctx, v);
            // Throwing the reason again makes it the pending exception, so a rejection is reported
            // by the same code as a direct throw.
            JS_Throw(ctx, reason);
            edgescript_report_exception(ctx);
        }
        JSContext  *jctx;

        es_engine_frames++;
        int         r = JS_ExecutePendingJob(e->rt, &jctx);

        es_engine_frames--;
        if (r < 0)
        {
            JS_FreeValue(ctx, v);
            edgescript_report_exception(jctx);
        }
        if (e->stopped || edgescript_interrupt_requested(e))
        {
            JS_FreeValue(ctx, v);
            check_stopped(e, true);
        }
        if (r > 0)
            continue;
        // The helper's result steers the loop: 0 means look at the promise again, a positive
        // number is the wait in milliseconds until the next timer, and a negative one means
        // nothing is pending.
        JSValue     t = call_internal(e, "runTimers", 0, NULL);
        double      d = 0;

        JS_ToFloat64(ctx, &d, t);
        JS_FreeValue(ctx, t);
        if (d == 0)
            continue;
        // With neither jobs nor timers left, nothing can settle the promise any more. Waiting on
        // would hang until the time limit, or forever without one.
        if (d < 0)
        {
            JS_FreeValue(ctx, v);
            ereport(ERROR, (errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                            errmsg("the promise returned by JavaScript function \"%s\" never settled", e->name),
                            errdetail("No promise jobs or timers were pending.")));
        }
        wait_ms(e, d);
    }
}

// Compiles the source and stores the function to call in e->func, along with its this value. A
// module's top-level code runs here, within the call's time limit, and only once for each entry.
static void
compile_entry(EdgescriptEntry *e, EdgescriptSource *src)
{
    JSContext  *ctx = e->ctx;

    if (!src->is_module)
    {
        char       *w = wrap_body(src->src, src->nargs, src->argnames, src->is_trigger);
        JSValue     f = es_eval(ctx, w, strlen(w), e->name, JS_EVAL_TYPE_GLOBAL);

        pfree(w);
        edgescript_check_exception(ctx, f);
        e->func = f;
        e->this_val = JS_UNDEFINED;
        e->is_module = false;
        return;
    }
    e->is_module = true;
    JSValue     m = es_eval(ctx, src->src, strlen(src->src), e->name,
                            JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);

    edgescript_check_exception(ctx, m);
    // Taken before evaluation, which consumes m. The definition itself stays with the context, and
    // its namespace is read once the module has run.
    JSModuleDef *md = (JSModuleDef *) JS_VALUE_GET_PTR(m);

    es_engine_frames++;
    JSValue     p = JS_EvalFunction(ctx, m);

    es_engine_frames--;
    edgescript_check_exception(ctx, p);
    // A module evaluates to a promise, so top-level await is finished here and errors at the top
    // level are raised before the exports are read.
    JS_FreeValue(ctx, await_value(e, p));
    JSValue     ns = JS_GetModuleNamespace(ctx, md);

    edgescript_check_exception(ctx, ns);
    JSValue     def = JS_GetPropertyStr(ctx, ns, "default");

    JS_FreeValue(ctx, ns);
    edgescript_check_exception(ctx, def);
    // For a DO block, running the module was the whole job and it needs no default export. JS_NULL
    // marks the entry as compiled.
    if (e->fn_oid == InvalidOid)
    {
        JS_FreeValue(ctx, def);
        e->func = JS_NULL;
        return;
    }
    if (JS_IsFunction(ctx, def))
    {
        e->func = def;
        e->this_val = JS_UNDEFINED;
        return;
    }
    if (JS_IsObject(def))
    {
        JSValue     f = JS_GetPropertyStr(ctx, def, "fetch");

        if (JS_IsException(f))
        {
            JS_FreeValue(ctx, def);
            edgescript_report_exception(ctx);
        }
        if (JS_IsFunction(ctx, f))
        {
            e->func = f;
            // The object is kept as this, so that fetch() can reach its other members. The entry
            // now owns both references.
            e->this_val = def;
            return;
        }
        JS_FreeValue(ctx, f);
        JS_FreeValue(ctx, def);
        ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                        errmsg("the default export of JavaScript module \"%s\" has no fetch() method", e->name)));
    }
    JS_FreeValue(ctx, def);
    ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                    errmsg("JavaScript module \"%s\" must export default a function or an object with a fetch() method",
                           e->name)));
}

// Types the caller's expression resolves. The declared type says nothing about the value then, so
// call_function asks for the actual argument type.
static bool
is_polymorphic_type(Oid t)
{
    switch (t)
    {
        case ANYARRAYOID:
        case ANYELEMENTOID:
        case ANYNONARRAYOID:
        case ANYENUMOID:
        case ANYRANGEOID:
        case ANYMULTIRANGEOID:
        case ANYCOMPATIBLEMULTIRANGEOID:
        case ANYCOMPATIBLEOID:
        case ANYCOMPATIBLEARRAYOID:
        case ANYCOMPATIBLENONARRAYOID:
        case ANYCOMPATIBLERANGEOID:
            return true;
        default:
            return false;
    }
}

/* ---- the edge-response record */

static const char *const skip_headers[] = {
    "content-type", "content-length", "transfer-encoding", "connection", "keep-alive",
    "upgrade", "te", "trailer", "proxy-connection", "access-control-allow-origin",
    "access-control-allow-methods", "access-control-allow-headers"
};

// Decides whether a header from a script may go into the response. Names must consist of the
// characters HTTP allows in a token and be 1 to 256 long, and the names in skip_headers are
// dropped without an error.
static bool
header_ok(const char *name, const char *value)
{
    size_t      nl = strlen(name);

    if (nl == 0 || nl > 256)
        return false;
    for (const char *p = name; *p; p++)
    {
        unsigned char c = (unsigned char) *p;

        if (!(isalnum(c) && c < 128) && !strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    // A line break in a value would end the header line and start a new one when the block is
    // sent.
    if (strlen(value) > 8192 || strpbrk(value, "\r\n"))
        return false;
    for (const char *s : skip_headers)
        if (pg_strcasecmp(s, name) == 0)
            return false;
    return true;
}

// Looks for a response record that a cooperating module published through the server's rendezvous
// variables. It is used only if its version matches, it is still empty, it names this function and
// this is the outermost call; otherwise the response becomes an ordinary SQL value.
static EdgescriptEdgeResponse *
edge_capture(EdgescriptEntry *e)
{
    void      **slot = (void **) find_rendezvous_variable(EDGESCRIPT_EDGE_RESPONSE_VAR);
    EdgescriptEdgeResponse *rec = slot ? (EdgescriptEdgeResponse *) *slot : NULL;

    if (rec == NULL || rec->version != EDGESCRIPT_EDGE_RESPONSE_VERSION || rec->filled ||
        rec->fn_oid != e->fn_oid || es_call_depth != 1)
        return NULL;
    return rec;
}

// Copies status, headers and body of a response into the record. Odd parts are left out instead of
// failing the call; an oversized body does raise.
static void
fill_edge_response(EdgescriptEntry *e, JSValue parts, EdgescriptEdgeResponse *rec)
{
    JSContext  *ctx = e->ctx;
    // The record is read after this call and possibly after the entry is gone, so its strings must
    // be allocated in its own context.
    MemoryContext old = MemoryContextSwitchTo(rec->mcxt);
    JSValue     st = JS_GetPropertyStr(ctx, parts, "status");
    int32_t     status = 0;

    if (JS_ToInt32(ctx, &status, st) < 0)
        JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, st);

    JSValue     hs = JS_GetPropertyStr(ctx, parts, "headers");
    int64_t     n = 0;
    StringInfoData hdr;
    char       *ctype = NULL;

    initStringInfo(&hdr);
    if (JS_GetLength(ctx, hs, &n) < 0)
    {
        JS_FreeValue(ctx, JS_GetException(ctx));
        n = 0;
    }
    for (int64_t i = 0; i < n; i++)
    {
        JSValue     pair = JS_GetPropertyInt64(ctx, hs, i);
        char       *name = NULL,
                   *value = NULL;

        if (JS_IsException(pair))
            JS_FreeValue(ctx, JS_GetException(ctx));
        else
        {
            JSValue     a = JS_GetPropertyUint32(ctx, pair, 0);
            JSValue     b = JS_GetPropertyUint32(ctx, pair, 1);

            if (!JS_IsException(a))
                name = edgescript_safe_string(ctx, a);
            else
                JS_FreeValue(ctx, JS_GetException(ctx));
            if (!JS_IsException(b))
                value = edgescript_safe_string(ctx, b);
            else
                JS_FreeValue(ctx, JS_GetException(ctx));
            JS_FreeValue(ctx, a);
            JS_FreeValue(ctx, b);
        }
        JS_FreeValue(ctx, pair);
        if (!name || !value)
            continue;
        if (pg_strcasecmp(name, "content-type") == 0)
        {
            // Kept apart from the other headers. If several are given, the last acceptable one
            // wins.
            if (strlen(value) <= 255 && !strpbrk(value, "\r\n"))
                ctype = value;
        }
        else if (header_ok(name, value))
            appendStringInfo(&hdr, "%s: %s\r\n", name, value);
    }
    JS_FreeValue(ctx, hs);

    rec->content_type = ctype;
    rec->headers = hdr.len > 0 ? hdr.data : NULL;
    rec->body = NULL;
    rec->body_len = 0;

    JSValue     body = JS_GetPropertyStr(ctx, parts, "body");

    if (!JS_IsNull(body) && !JS_IsUndefined(body) && !JS_IsException(body))
    {
        size_t      len;
        uint8_t    *p = JS_GetUint8Array(ctx, &len, body);

        if (p == NULL)
            JS_FreeValue(ctx, JS_GetException(ctx));
        else
        {
            // One below the largest size palloc accepts, 1073741823, because a terminating zero is
            // added. That zero is not counted in body_len.
            if (len > 1073741822)
            {
                JS_FreeValue(ctx, body);
                ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                                errmsg("response body too large")));
            }
            rec->body = (char *) palloc(len + 1);
            memcpy(rec->body, p, len);
            rec->body[len] = '\0';
            rec->body_len = (int) len;
        }
    }
    else if (JS_IsException(body))
        JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, body);
    // Codes outside 200 to 599 become 500. An unreadable status was left at 0 and ends up there
    // too.
    rec->status = (status >= 200 && status <= 599) ? status : 500;
    // Set last, so a record whose filling was cut short by an error is not taken for a complete
    // response.
    rec->filled = true;
    MemoryContextSwitchTo(old);
}

/* ---- results */

static Datum
convert_result(EdgescriptEntry *e, FunctionCallInfo fcinfo, JSValue value, MemoryContext callcxt)
{
    JSContext  *ctx = e->ctx;
    Oid         rettype = e->rettype;

    fcinfo->isnull = false;
    if (JS_IsObject(value) && !JS_IsUndefined(e->internals))
    {
        JSValue     isr = call_internal(e, "isResponse", 1, (JSValueConst *) &value);
        bool        is_resp = JS_ToBool(ctx, isr) > 0;

        JS_FreeValue(ctx, isr);
        if (is_resp)
        {
            JSValue     fparts = JS_GetPropertyStr(ctx, e->internals, "responseParts");
            JSValue     parts = es_call(ctx, fparts, e->internals, 1, (JSValueConst *) &value);
            JS_FreeValue(ctx, fparts);
            if (JS_IsException(parts))
            {
                JS_FreeValue(ctx, value);
                edgescript_report_exception(ctx);
            }
            EdgescriptEdgeResponse *rec = edge_capture(e);

            if (rec)
            {
                JS_FreeValue(ctx, value);
                PG_TRY();
                {
                    fill_edge_response(e, parts, rec);
                }
                PG_CATCH();
                {
                    JS_FreeValue(ctx, parts);
                    PG_RE_THROW();
                }
                PG_END_TRY();
                JS_FreeValue(ctx, parts);
                // The response travels in the record, so the SQL result itself is NULL.
                fcinfo->isnull = true;
                return (Datum) 0;
            }
            JS_FreeValue(ctx, value);
            // Without a record the return type decides: bytea gets the raw body, text and varchar
            // the body as text, and other types an envelope object. The flag passed to the
            // envelope helper tells whether the type is json or jsonb.
            if ((rettype == BYTEAOID || rettype == VOIDOID) && !e->retset)
                value = JS_GetPropertyStr(ctx, parts, "body");
            else if (rettype == TEXTOID || rettype == VARCHAROID)
                value = call_internal(e, "responseText", 1, (JSValueConst *) &parts);
            else
            {
                JSValue     args[2] = {parts, JS_NewBool(ctx, rettype == JSONOID || rettype == JSONBOID)};

                value = call_internal(e, "responseEnvelope", 2, args);
            }
            JS_FreeValue(ctx, parts);
        }
    }

    volatile Datum result = (Datum) 0;
    // The handler runs inside an SPI connection whose memory vanishes at SPI_finish, so the result
    // has to be built in the context the caller was in.
    MemoryContext old = MemoryContextSwitchTo(callcxt);

    PG_TRY();
    {
        if (e->retset)
        {
            ReturnSetInfo *rsi = (ReturnSetInfo *) fcinfo->resultinfo;

            if (rsi == NULL || !IsA(rsi, ReturnSetInfo) || !(rsi->allowedModes & SFRM_Materialize))
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("set-valued function called in context that cannot accept a set")));
            JSValue     arr = call_internal(e, "toArray", 1, (JSValueConst *) &value);
            TupleDesc   tupdesc = NULL;
            TypeFuncClass cls = get_call_result_type(fcinfo, NULL, &tupdesc);
            bool        composite = (cls == TYPEFUNC_COMPOSITE || cls == TYPEFUNC_COMPOSITE_DOMAIN);

            // The descriptor the query expects is preferred, since it is what the rows will be
            // read with. A set of scalars without one gets a single column named "value".
            if (rsi->expectedDesc)
                tupdesc = rsi->expectedDesc;
            if (tupdesc == NULL)
            {
                Oid         rt = get_fn_expr_rettype(fcinfo->flinfo);

                tupdesc = CreateTemplateTupleDesc(1);
                TupleDescInitEntry(tupdesc, 1, "value", OidIsValid(rt) ? rt : rettype, -1, 0);
            }
            // The tuplestore and its descriptor are read after this function returns, so they have
            // to live as long as the query.
            MemoryContext pq = MemoryContextSwitchTo(rsi->econtext->ecxt_per_query_memory);

            tupdesc = CreateTupleDescCopy(tupdesc);
            BlessTupleDesc(tupdesc);
            Tuplestorestate *ts = tuplestore_begin_heap(rsi->allowedModes & SFRM_Materialize_Random, false, work_mem);

            MemoryContextSwitchTo(pq);
            int64_t     n = 0;

            if (JS_GetLength(ctx, arr, &n) < 0)
            {
                JS_FreeValue(ctx, arr);
                edgescript_report_exception(ctx);
            }
            for (int64_t i = 0; i < n; i++)
            {
                JSValue     el = JS_GetPropertyInt64(ctx, arr, i);

                if (JS_IsException(el))
                {
                    JS_FreeValue(ctx, arr);
                    edgescript_report_exception(ctx);
                }
                if (composite)
                {
                    HeapTuple   t = edgescript_js_to_tuple(ctx, el, tupdesc);

                    tuplestore_puttuple(ts, t);
                }
                else
                {
                    bool        isnull;
                    Datum       d = edgescript_js_to_datum(ctx, el, TupleDescAttr(tupdesc, 0)->atttypid,
                                                           TupleDescAttr(tupdesc, 0)->atttypmod, &isnull);

                    tuplestore_putvalues(ts, tupdesc, &d, &isnull);
                }
                JS_FreeValue(ctx, el);
                CHECK_FOR_INTERRUPTS();
            }
            JS_FreeValue(ctx, arr);
            rsi->returnMode = SFRM_Materialize;
            rsi->setResult = ts;
            rsi->setDesc = tupdesc;
            // In materialize mode the rows are taken from setResult, and the plain return value is
            // not used.
            fcinfo->isnull = true;
            result = (Datum) 0;
        }
        else if (rettype == VOIDOID)
            result = (Datum) 0;
        else
        {
            Oid         rt;
            TupleDesc   tupdesc;
            TypeFuncClass cls = get_call_result_type(fcinfo, &rt, &tupdesc);

            if (cls == TYPEFUNC_COMPOSITE || cls == TYPEFUNC_COMPOSITE_DOMAIN)
            {
                if (JS_IsNull(value) || JS_IsUndefined(value))
                {
                    fcinfo->isnull = true;
                    result = (Datum) 0;
                }
                else if (JS_IsString(value) && cls == TYPEFUNC_COMPOSITE && rt != RECORDOID)
                {
                    bool        isnull;

                    result = edgescript_js_to_datum(ctx, value, rt, tupdesc->tdtypmod, &isnull);
                    fcinfo->isnull = isnull;
                }
                else
                {
                    BlessTupleDesc(tupdesc);
                    HeapTuple   t = edgescript_js_to_tuple(ctx, value, tupdesc);

                    result = HeapTupleGetDatum(t);
                    // The tuple was built for the underlying row type, so the constraints of the
                    // domain have not been checked yet.
                    if (cls == TYPEFUNC_COMPOSITE_DOMAIN)
                        domain_check(result, false, rt, NULL, NULL);
                }
            }
            else if (cls == TYPEFUNC_RECORD)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("function returning record called in context that cannot accept type record")));
            else
            {
                bool        isnull;

                // For a polymorphic function rt is the type resolved for this call; the declared
                // type is only the fallback.
                result = edgescript_js_to_datum(ctx, value, OidIsValid(rt) ? rt : rettype, -1, &isnull);
                fcinfo->isnull = isnull;
            }
        }
    }
    PG_CATCH();
    {
        JS_FreeValue(ctx, value);
        PG_RE_THROW();
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);
    JS_FreeValue(ctx, value);
    return result;
}

// Runs an ordinary function: converts the arguments, calls it, waits for the promise, drains the
// remaining jobs and converts the result. An edge handler also waits for its background work
// before the response is converted.
static Datum
call_function(EdgescriptEntry *e, FunctionCallInfo fcinfo, MemoryContext callcxt)
{
    JSContext  *ctx = e->ctx;
    JSValue     args[100];
    volatile int nargs = 0;     /* read after a longjmp */

    if (e->is_edge)
    {
        JSValue     req = edgescript_datum_to_js(ctx, fcinfo->args[0].value, fcinfo->args[0].isnull, JSONBOID);
        JSValue     global = JS_GetGlobalObject(ctx);

        args[0] = call_internal(e, "makeRequest", 1, (JSValueConst *) &req);
        args[1] = JS_GetPropertyStr(ctx, global, "env");
        JS_FreeValue(ctx, global);
        args[2] = call_internal(e, "makeContext", 1, (JSValueConst *) &req);
        JS_FreeValue(ctx, req);
        nargs = 3;
    }
    else
    {
        // Bounded by the size of args as well as by both argument counts, so a mismatch between
        // catalog and call cannot run past the arrays.
        int         n = Min(e->nargs, Min(fcinfo->nargs, 100));

        PG_TRY();
        {
            for (int i = 0; i < n; i++)
            {
                Oid         t = e->argtypes ? e->argtypes[i] : InvalidOid;

                if (!OidIsValid(t) || is_polymorphic_type(t))
                    t = get_fn_expr_argtype(fcinfo->flinfo, i);
                args[i] = edgescript_datum_to_js(ctx, fcinfo->args[i].value, fcinfo->args[i].isnull, t);
                // Raised only after the conversion succeeded. If argument 3 fails, nargs is 2 and
                // the clean-up frees just the two values that exist.
                nargs = i + 1;
            }
        }
        PG_CATCH();
        {
            for (int i = 0; i < nargs; i++)
                JS_FreeValue(ctx, args[i]);
            PG_RE_THROW();
        }
        PG_END_TRY();
    }
    JSValue     r = es_call(ctx, e->func, e->this_val, nargs, (JSValueConst *) args);

    for (int i = 0; i < nargs; i++)
        JS_FreeValue(ctx, args[i]);
    edgescript_check_exception(ctx, r);
    r = await_value(e, r);
    drain_jobs(e);
    if (e->is_edge)
    {
        // Waits for work the script registered on the context object, so it finishes within this
        // call and its time limit.
        JSValue     w = call_internal(e, "waitAll", 0, NULL);

        JS_FreeValue(ctx, await_value(e, w));
    }
    return convert_result(e, fcinfo, r, callcxt);
}

// Runs a trigger function with NEW, OLD and TG. For row triggers that fire before or instead of
// the change, the returned value decides what happens to the row; in other cases it is ignored and
// a null pointer is returned.
static Datum
call_trigger(EdgescriptEntry *e, FunctionCallInfo fcinfo, MemoryContext callcxt)
{
    JSContext  *ctx = e->ctx;
    TriggerData *td = (TriggerData *) fcinfo->context;
    TupleDesc   desc = RelationGetDescr(td->tg_relation);
    // These stay null where there is no such row: OLD on INSERT, NEW on DELETE, and both for
    // statement triggers.
    JSValue     NEW = JS_NULL,
                OLD = JS_NULL;
    bool        row = TRIGGER_FIRED_FOR_ROW(td->tg_event);

    if (row)
    {
        if (TRIGGER_FIRED_BY_INSERT(td->tg_event))
            NEW = edgescript_tuple_to_js(ctx, td->tg_trigtuple, desc);
        else if (TRIGGER_FIRED_BY_DELETE(td->tg_event))
            OLD = edgescript_tuple_to_js(ctx, td->tg_trigtuple, desc);
        else if (TRIGGER_FIRED_BY_UPDATE(td->tg_event))
        {
            // In an update tg_trigtuple is the old row and tg_newtuple the new one, while for an
            // insert tg_trigtuple is the new row.
            NEW = edgescript_tuple_to_js(ctx, td->tg_newtuple, desc);
            OLD = edgescript_tuple_to_js(ctx, td->tg_trigtuple, desc);
        }
    }
    JSValue     TG = JS_NewObject(ctx);
    const char *when = TRIGGER_FIRED_BEFORE(td->tg_event) ? "BEFORE"
        : TRIGGER_FIRED_AFTER(td->tg_event) ? "AFTER" : "INSTEAD OF";
    const char *op = TRIGGER_FIRED_BY_INSERT(td->tg_event) ? "INSERT"
        : TRIGGER_FIRED_BY_UPDATE(td->tg_event) ? "UPDATE"
        : TRIGGER_FIRED_BY_DELETE(td->tg_event) ? "DELETE" : "TRUNCATE";
    const char *tn = td->tg_trigger->tgname;
    const char *rn = RelationGetRelationName(td->tg_relation);
    char       *sn = get_namespace_name(RelationGetNamespace(td->tg_relation));

    JS_SetPropertyStr(ctx, TG, "name", edgescript_new_string(ctx, tn, strlen(tn)));
    JS_SetPropertyStr(ctx, TG, "when", JS_NewString(ctx, when));
    JS_SetPropertyStr(ctx, TG, "level", JS_NewString(ctx, row ? "ROW" : "STATEMENT"));
    JS_SetPropertyStr(ctx, TG, "op", JS_NewString(ctx, op));
    JS_SetPropertyStr(ctx, TG, "table", edgescript_new_string(ctx, rn, strlen(rn)));
    JS_SetPropertyStr(ctx, TG, "schema", edgescript_new_string(ctx, sn ? sn : "", sn ? strlen(sn) : 0));
    // An Oid is unsigned and may exceed a signed 32-bit integer; a double holds each value
    // exactly.
    JS_SetPropertyStr(ctx, TG, "relid", JS_NewFloat64(ctx, (double) RelationGetRelid(td->tg_relation)));
    JSValue     targs = JS_NewArray(ctx);

    for (int i = 0; i < td->tg_trigger->tgnargs; i++)
    {
        const char *a = td->tg_trigger->tgargs[i];

        JS_SetPropertyUint32(ctx, targs, i, edgescript_new_string(ctx, a, strlen(a)));
    }
    // Setting the property hands the array over to TG, so targs is not freed separately below.
    JS_SetPropertyStr(ctx, TG, "args", targs);

    JSValue     argv[3] = {NEW, OLD, TG};
    JSValue     r = es_call(ctx, e->func, JS_UNDEFINED, 3, (JSValueConst *) argv);

    if (JS_IsException(r))
    {
        JS_FreeValue(ctx, NEW);
        JS_FreeValue(ctx, OLD);
        JS_FreeValue(ctx, TG);
        edgescript_report_exception(ctx);
    }
    r = await_value(e, r);
    drain_jobs(e);

    volatile Datum result = (Datum) 0;

    if (row && !TRIGGER_FIRED_AFTER(td->tg_event))
    {
        MemoryContext old = MemoryContextSwitchTo(callcxt);

        PG_TRY();
        {
            // For a delete, null skips the row and anything else lets the delete go on with the
            // original tuple.
            if (TRIGGER_FIRED_BY_DELETE(td->tg_event))
                result = JS_IsNull(r) ? (Datum) 0 : PointerGetDatum(td->tg_trigtuple);
            else if (JS_IsNull(r))
                result = (Datum) 0;
            else if (JS_IsUndefined(r))
                result = PointerGetDatum(edgescript_js_to_tuple(ctx, NEW, desc));
            else
                result = PointerGetDatum(edgescript_js_to_tuple(ctx, r, desc));
        }
        PG_CATCH();
        {
            JS_FreeValue(ctx, r);
            JS_FreeValue(ctx, NEW);
            JS_FreeValue(ctx, OLD);
            JS_FreeValue(ctx, TG);
            PG_RE_THROW();
        }
        PG_END_TRY();
        MemoryContextSwitchTo(old);
    }
    JS_FreeValue(ctx, r);
    JS_FreeValue(ctx, NEW);
    JS_FreeValue(ctx, OLD);
    JS_FreeValue(ctx, TG);
    return result;
}

// Runs one call on an entry and keeps the call bookkeeping right on success and on error. src is
// needed only while the entry is uncompiled, and a NULL fcinfo means a DO block. Limits are set
// and timers cleared only by the outermost call on this entry.
static Datum
run_entry(EdgescriptEntry *e, EdgescriptSource *src, FunctionCallInfo fcinfo, MemoryContext callcxt)
{
    bool        outer = e->depth == 0;

    if (outer)
        begin_outer_call(e);
    es_call_depth++;
    e->depth++;
    // Lives on the C stack and is linked into es_current_call, so it must be unlinked before this
    // function is left. It records the engine frame count on entry.
    EdgescriptCall call = {e, es_engine_frames, NULL, es_current_call};

    es_current_call = &call;
    volatile Datum result = (Datum) 0;

    PG_TRY();
    {
        if (JS_IsUndefined(e->func))
        {
            // Can be reached when a module's top-level code calls its own function through SQL:
            // the entry is cached already but its compilation has not finished.
            if (src == NULL)
                elog(ERROR, "edgescript: entry \"%s\" has no compiled code", e->name);
            compile_entry(e, src);
        }
        if (fcinfo)
            result = e->is_trigger ? call_trigger(e, fcinfo, callcxt) : call_function(e, fcinfo, callcxt);
        else if (!e->is_module)
        {
            JSValue     r = es_call(e->ctx, e->func, JS_UNDEFINED, 0, NULL);

            edgescript_check_exception(e->ctx, r);
            r = await_value(e, r);
            drain_jobs(e);
            JS_FreeValue(e->ctx, r);
        }
        if (outer)
        {
            /* SQL the script ran was cut at the deadline: past its time, whatever it caught */
            if (e->timed_out)
                time_limit_error(e);
            check_stopped(e, false);
        }
    }
    PG_FINALLY();
    {
        es_call_depth--;
        es_current_call = call.prev;
        e->depth--;
        // A difference means a server error jumped out of engine frames. The engine's state is
        // then unknown, so the count is restored and the entry marked; end_outer_call leaves such
        // an engine alone.
        if (es_engine_frames != call.saved_in_engine)
        {
            es_engine_frames = call.saved_in_engine;
            e->broken = true;
        }
        if (outer)
            end_outer_call(e);
    }
    PG_END_TRY();
    return result;
}

/* ---------------------------------------------------------------- handlers */

Datum
edgescript_call_handler(PG_FUNCTION_ARGS)
{
    Oid         fn_oid = fcinfo->flinfo->fn_oid;
    // Remembered before SPI_connect, which switches to a context of its own.
    MemoryContext callcxt = CurrentMemoryContext;
    EdgescriptSource src;
    bool        created;

    // Scripts can run SQL that calls scripts again, so the recursion passes through here and is
    // bounded by the server's limit.
    check_stack_depth();
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    EdgescriptEntry *e = get_entry(fn_oid, &src, &created);

    if (!e->is_trigger && e->argtypes == NULL)
        load_argtypes(e);
    volatile Datum result = (Datum) 0;

    PG_TRY();
    {
        // src was filled only if the entry is new; on a cache hit it is uninitialised and must not
        // be passed on.
        result = run_entry(e, created ? &src : NULL, fcinfo, callcxt);
    }
    PG_CATCH();
    {
        // After any error the entry is discarded, as script state may be half changed. In a nested
        // call the outer frames still use it, so it is only marked and the outermost call drops
        // it.
        if (e->depth == 0)
            drop_entry(e);
        else
            e->broken = true;
        PG_RE_THROW();
    }
    PG_END_TRY();
    // By now the result is stored outside the entry, so dropping its heap does not affect the
    // value returned below.
    if (e->depth == 0 && (e->broken || !es_context_reuse || heap_too_big(e)))
        drop_entry(e);
    if (SPI_finish() != SPI_OK_FINISH)
        elog(ERROR, "SPI_finish failed");
    return result;
}

// Runs a DO block in a fresh entry that is not put in the cache, so nothing of its script state
// carries over to a later block.
Datum
edgescript_inline_handler(PG_FUNCTION_ARGS)
{
    InlineCodeBlock *cb = (InlineCodeBlock *) PG_GETARG_POINTER(0);
    EdgescriptSource src;

    check_stack_depth();
    src.src = source_to_utf8(cb->source_text);
    src.is_module = source_is_module(src.src);
    src.nargs = 0;
    src.argnames = NULL;
    src.is_trigger = false;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    EdgescriptEntry *e = new_entry(InvalidOid, "DO block", GetUserId());

    e->rettype = VOIDOID;
    PG_TRY();
    {
        init_runtime(e);
        run_entry(e, &src, NULL, CurrentMemoryContext);
    }
    PG_FINALLY();
    {
        // Deleting the context is the whole clean-up, since the entry was not linked into the
        // list. It also runs when init_runtime fails half way.
        MemoryContextDelete(e->mcxt);
    }
    PG_END_TRY();
    SPI_finish();
    PG_RETURN_VOID();
}

// Pseudo-types the handler can deal with. Polymorphic ones are fine both ways; record, void and
// trigger only as a result. Others, such as cstring or internal, are refused.
static bool
pseudo_ok(Oid t, bool as_result)
{
    if (as_result && (t == RECORDOID || t == VOIDOID || t == TRIGGEROID))
        return true;
    return is_polymorphic_type(t);
}

// Checks a function when it is created: types first, then syntax by compiling without running.
// Top-level module code is not executed, so a missing default export is noticed only at the first
// call.
Datum
edgescript_validator(PG_FUNCTION_ARGS)
{
    Oid         fn_oid = PG_GETARG_OID(0);

    if (!CheckFunctionValidatorAccess(fcinfo->flinfo->fn_oid, fn_oid))
        PG_RETURN_VOID();
    HeapTuple   tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn_oid));

    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for function %u", fn_oid);
    Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(tup);

    if (get_typtype(proc->prorettype) == TYPTYPE_PSEUDO && !pseudo_ok(proc->prorettype, true))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("JavaScript functions cannot return type %s", format_type_be(proc->prorettype))));
    for (int i = 0; i < proc->pronargs; i++)
    {
        Oid         t = proc->proargtypes.values[i];

        if (get_typtype(t) == TYPTYPE_PSEUDO && !pseudo_ok(t, false))
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("JavaScript functions cannot accept type %s", format_type_be(t))));
    }
    if (proc->prorettype == TRIGGEROID && proc->pronargs > 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
                        errmsg("trigger functions cannot have declared arguments")));
    // With the setting off, as when a dump is restored, the source is not compiled, but the type
    // checks above have been made.
    if (!check_function_bodies)
    {
        ReleaseSysCache(tup);
        PG_RETURN_VOID();
    }
    EdgescriptSource src;

    load_source(tup, &src);
    char       *nsp = get_namespace_name(proc->pronamespace);
    char       *name = psprintf("%s.%s", nsp ? nsp : "?", NameStr(proc->proname));

    ReleaseSysCache(tup);
    // Builds the same text compile_entry would, so that a body accepted here also parses at the
    // first call.
    char       *text = src.is_module ? src.src : wrap_body(src.src, src.nargs, src.argnames, src.is_trigger);
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "edgescript validator", ALLOCSET_DEFAULT_SIZES);
    // A bare runtime without the prelude is enough for parsing. It hangs below cxt, which goes
    // away with the surrounding context if an error is raised.
    JSRuntime  *rt = new_js_runtime(cxt, NULL);
    JSContext  *ctx = JS_NewContext(rt);

    if (ctx == NULL)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("could not create a JavaScript context")));
    JSValue     r = es_eval(ctx, text, strlen(text), name,
                            (src.is_module ? JS_EVAL_TYPE_MODULE : JS_EVAL_TYPE_GLOBAL) | JS_EVAL_FLAG_COMPILE_ONLY);

    if (JS_IsException(r))
    {
        JSValue     exc = JS_GetException(ctx);
        char       *msg = edgescript_safe_string(ctx, exc);
        char       *stack = clean_stack(safe_prop_string(ctx, exc, "stack"));

        msg = msg ? edgescript_to_server(msg) : pstrdup("JavaScript syntax error");
        if (stack)
            stack = edgescript_to_server(stack);
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", msg),
                        stack ? errcontext("JavaScript stack:\n%s", stack) : 0,
                        errcontext("JavaScript function \"%s\"", name)));
    }
    MemoryContextDelete(cxt);
    PG_RETURN_VOID();
}

// Drops the idle contexts of this backend and returns how many there were. Entries in use are
// skipped, so a script that calls this through SQL does not pull its own context away.
Datum
edgescript_reset(PG_FUNCTION_ARGS)
{
    int         n = 0;

    for (EdgescriptEntry *e = entries, *next; e; e = next)
    {
        next = e->lru_next;
        if (e->depth <= 0)
        {
            drop_entry(e);
            n++;
        }
    }
    PG_RETURN_INT32(n);
}

// Returns one row for each cached context, most recently used first. The order of values must
// match the columns declared in SQL.
Datum
edgescript_contexts(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsi = (ReturnSetInfo *) fcinfo->resultinfo;
    // Creates the tuplestore and descriptor that the loop below uses through rsi.
    InitMaterializedSRF(fcinfo, 0);
    for (EdgescriptEntry *e = entries; e; e = e->lru_next)
    {
        Datum       values[5];
        bool        nulls[5] = {false, false, false, false, false};
        JSMemoryUsage mu;

        memset(&mu, 0, sizeof(mu));
        if (e->rt)
            JS_ComputeMemoryUsage(e->rt, &mu);
        values[0] = ObjectIdGetDatum(e->fn_oid);
        values[1] = CStringGetTextDatum(e->name);
        values[2] = ObjectIdGetDatum(e->userid);
        values[3] = Int64GetDatum(mu.memory_used_size);
        values[4] = BoolGetDatum(e->is_module);
        tuplestore_putvalues(rsi->setResult, rsi->setDesc, values, nulls);
    }
    return (Datum) 0;
}

Datum
edgescript_engine_version(PG_FUNCTION_ARGS)
{
    PG_RETURN_TEXT_P(cstring_to_text(JS_GetVersion()));
}
