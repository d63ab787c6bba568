/*
 * edgescript_native.cpp: the native helper object the prelude is built on:
 * UTF-8, Base64, randomness, digests and HMAC, logging, database queries,
 * environment values and outbound HTTP.
 *
 * Helpers run inside engine frames: a server error must never unwind through
 * them. Every helper that calls into the server where it may raise does that
 * work under an error trap and throws the copied error into JavaScript as a
 * SqlError. Outbound HTTP never follows redirects by itself, never connects
 * to a host the allow-list does not name, and never outlives the call's
 * deadline, a query cancel or a termination.
 */
#include "edgescript_internal.h"

#include <curl/curl.h>

#include "norvane/http_client.h"
#include "norvane/run_as.h"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "common/base64.h"
#include "common/cryptohash.h"
#include "common/hmac.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "mb/pg_wchar.h"
#include "nodes/params.h"
#include "parser/parse_param.h"
#include "utils/builtins.h"
#include "utils/injection_point.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/timeout.h"
}

/* ---------------------------------------------------------------- bytes */

bool
edgescript_get_bytes(JSContext *ctx, JSValueConst v, uint8_t **p, size_t *len)
{
    // Hands out a pointer into the engine's memory without copying. It is good only while v lives
    // and no script runs that could detach or resize the buffer, so callers fetch it after all
    // other argument conversions. On false no exception is left pending, and callers throw one
    // with their own wording.
    if (!JS_IsObject(v))
        return false;
    int         tt = JS_GetTypedArrayType(v);

    if (tt == JS_TYPED_ARRAY_UINT8)
    {
        uint8_t    *b = JS_GetUint8Array(ctx, len, v);

        if (b == NULL)
        {
            JS_FreeValue(ctx, JS_GetException(ctx));
            return false;
        }
        *p = b;
        return true;
    }
    if (JS_IsArrayBuffer(v))
    {
        uint8_t    *b = JS_GetArrayBuffer(ctx, len, v);

        if (b == NULL && *len != 0)
        {
            JS_FreeValue(ctx, JS_GetException(ctx));
            return false;
        }
        *p = b ? b : (uint8_t *) "";
        return true;
    }
    if (tt >= 0)
    {
        // Any other typed array is read as raw bytes of its buffer, limited to the part it shows:
        // a Uint16Array of 3 elements at byte offset 4 gives off 4 and blen 6.
        size_t      off,
                    blen,
                    per;
        JSValue     buf = JS_GetTypedArrayBuffer(ctx, v, &off, &blen, &per);

        if (JS_IsException(buf))
        {
            JS_FreeValue(ctx, JS_GetException(ctx));
            return false;
        }
        size_t      total;
        uint8_t    *b = JS_GetArrayBuffer(ctx, &total, buf);

        // Letting go of this reference does not end the buffer, because the typed array v still
        // holds its own.
        JS_FreeValue(ctx, buf);
        if (b == NULL && blen != 0)
        {
            JS_FreeValue(ctx, JS_GetException(ctx));
            return false;
        }
        *p = b ? b + off : (uint8_t *) "";
        *len = blen;
        return true;
    }
    return false;
}

/* ---------------------------------------------------------------- UTF-8 */

static int
utf8_seq(const uint8_t *s, size_t left)
{
    // Returns the length of the sequence at s, 1 to 4, or 0 if it is not well-formed. E2 82 AC
    // gives n = 3 and cp 2, then 130, then 8364 (U+20AC), so the result is 3. Lead bytes C0 and C1
    // are refused outright, since they could only start overlong forms of ASCII.
    uint8_t     c = s[0];
    int         n;
    uint32_t    cp;

    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the input is malformed; testing this first also keeps the
    // loop from reading past the buffer.
    if (left < (size_t) n)
        return 0;
    for (int i = 1; i < n; i++)
    {
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The bytes fit the pattern, but the value must also need this length and be no surrogate: E0
    // 80 80 yields 0, which is overlong, and ED A0 80 yields D800. The four-byte test below does
    // the same for values under 10000 and over 10FFFF.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
        return 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))
        return 0;
    return n;
}

// Copies the engine's UTF-8 form into a new Uint8Array and repairs that copy in place, since the
// engine's own string must not be changed.
static JSValue
n_utf8_encode(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    size_t      len;
    const char *s = JS_ToCStringLen(ctx, &len, argc > 0 ? argv[0] : JS_UNDEFINED);

    if (s == NULL)
        return JS_EXCEPTION;
    JSValue     r = JS_NewUint8ArrayCopy(ctx, (const uint8_t *) s, len);

    JS_FreeCString(ctx, s);
    if (JS_IsException(r))
        return r;
    size_t      n;
    uint8_t    *b = JS_GetUint8Array(ctx, &n, r);

    /* lone surrogates come out as three-byte sequences ED A0..BF xx */
    for (size_t i = 0; b && i + 2 < n + 0 && i < n; i++)
        if (b[i] == 0xED && i + 2 < n && b[i + 1] >= 0xA0 && b[i + 1] <= 0xBF)
        {
            // Writes U+FFFD, which is three bytes long just like the sequence it replaces, so no
            // other byte has to move. Together with the loop's own step, i then passes all three.
            b[i] = 0xEF;
            b[i + 1] = 0xBF;
            b[i + 2] = 0xBD;
            i += 2;
        }
    return r;
}

// Takes bytes, a fatal flag and an ignoreBOM flag. The input is validated once in full; if it is
// well-formed it goes to the engine in one piece, and only malformed input pays for the repaired
// copy.
static JSValue
n_utf8_decode(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    uint8_t    *p;
    size_t      len;
    bool        fatal = argc > 1 && JS_ToBool(ctx, argv[1]) > 0;
    bool        ignore_bom = argc > 2 && JS_ToBool(ctx, argv[2]) > 0;

    if (argc < 1 || !edgescript_get_bytes(ctx, argv[0], &p, &len))
        return JS_ThrowTypeError(ctx, "expected a Uint8Array");
    size_t      start = 0;

    // A leading byte order mark is dropped unless the script asked to keep it. Input made of
    // nothing but the mark gives the empty string.
    if (!ignore_bom && len >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        start = 3;
    if (len - start == 0)
        return JS_NewString(ctx, "");
    size_t      i = start;

    while (i < len)
    {
        int         n = utf8_seq(p + i, len - i);

        if (n == 0)
            break;
        i += n;
    }
    if (i == len)
        return JS_NewStringLen(ctx, (const char *) p + start, len - start);
    if (fatal)
        return JS_ThrowTypeError(ctx, "The encoded data was not valid utf-8");
    // In the worst case every input byte becomes a three-byte U+FFFD, so three times the length is
    // always enough and the loop needs no bounds checks.
    size_t      cap = 3 * (len - start) + 1;
    char       *buf = (char *) js_malloc(ctx, cap);

    if (buf == NULL)
        return JS_EXCEPTION;
    size_t      o = 0;

    i = start;
    while (i < len)
    {
        int         n = utf8_seq(p + i, len - i);

        if (n > 0)
        {
            memcpy(buf + o, p + i, n);
            o += n;
            i += n;
            continue;
        }
        buf[o++] = (char) 0xEF;
        buf[o++] = (char) 0xBF;
        buf[o++] = (char) 0xBD;
        // After a bad lead byte one following continuation byte is skipped with it, so the pair
        // gives a single U+FFFD: E2 82 41 becomes U+FFFD and A. A stray continuation byte is
        // replaced alone.
        bool        cont = p[i] >= 0x80 && p[i] <= 0xBF;

        i++;
        if (!cont && i < len && p[i] >= 0x80 && p[i] <= 0xBF)
            i++;
    }
    JSValue     r = JS_NewStringLen(ctx, buf, o);

    js_free(ctx, buf);
    return r;
}

/* ---------------------------------------------------------------- Base64 */

static JSValue
n_b64encode(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    uint8_t    *p;
    size_t      len;

    if (argc < 1 || !edgescript_get_bytes(ctx, argv[0], &p, &len))
        return JS_ThrowTypeError(ctx, "expected bytes");
    // Keeps the sizes below within int: the largest input allowed, 536870911 bytes, needs
    // 715827884 characters, as every started group of 3 bytes takes 4.
    if (len > 0x1FFFFFFF)
        return JS_ThrowRangeError(ctx, "value too large");
    if (len == 0)
        return JS_NewString(ctx, "");
    int         cap = pg_b64_enc_len((int) len);
    char       *out = (char *) js_malloc(ctx, cap + 1);

    if (out == NULL)
        return JS_EXCEPTION;
    // The encoder writes no terminating NUL, so the string is built from the returned length n.
    int         n = pg_b64_encode(p, (int) len, out, cap);

    if (n < 0)
    {
        js_free(ctx, out);
        return JS_ThrowInternalError(ctx, "base64 encoding failed");
    }
    JSValue     r = JS_NewStringLen(ctx, out, n);

    js_free(ctx, out);
    return r;
}

// The input is text, so a non-string argument is first converted by JavaScript's rules. Malformed
// data throws a TypeError that a script can catch.
static JSValue
n_b64decode(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    size_t      len;
    const char *s = JS_ToCStringLen(ctx, &len, argc > 0 ? argv[0] : JS_UNDEFINED);

    if (s == NULL)
        return JS_EXCEPTION;
    if (len > 0x1FFFFFFF)
    {
        JS_FreeCString(ctx, s);
        return JS_ThrowRangeError(ctx, "value too large");
    }
    if (len == 0)
    {
        JS_FreeCString(ctx, s);
        return JS_NewUint8ArrayCopy(ctx, (const uint8_t *) "", 0);
    }
    int         cap = pg_b64_dec_len((int) len);
    uint8_t    *out = (uint8_t *) js_malloc(ctx, cap + 1);

    if (out == NULL)
    {
        JS_FreeCString(ctx, s);
        return JS_EXCEPTION;
    }
    int         n = pg_b64_decode(s, (int) len, out, cap);

    // The decoder reads straight from the engine's string, which is why it is released only now,
    // ahead of the error test so that both outcomes pass here.
    JS_FreeCString(ctx, s);
    if (n < 0)
    {
        js_free(ctx, out);
        return JS_ThrowTypeError(ctx, "invalid base64 data");
    }
    JSValue     r = JS_NewUint8ArrayCopy(ctx, out, n);

    js_free(ctx, out);
    return r;
}

/* ---------------------------------------------------------------- crypto */

static JSValue
n_random_fill(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    size_t      len;
    // Fills the script's own array in place instead of returning a new one. Only a Uint8Array is
    // accepted; for anything else the engine has already set the exception.
    uint8_t    *p = JS_GetUint8Array(ctx, &len, argc > 0 ? argv[0] : JS_UNDEFINED);

    if (p == NULL)
        return JS_EXCEPTION;
    if (len == 0)
        return JS_UNDEFINED;
    if (!pg_strong_random(p, len))
        return JS_ThrowInternalError(ctx, "could not generate random values");
    return JS_UNDEFINED;
}

// A false result has two meanings that exc tells apart: the name could not be converted and an
// exception is pending, or the name is simply not supported and the caller throws. Names are
// compared exactly, so "sha-256" is refused. The largest dlen is 64, the size of the callers'
// output buffers.
static bool
hash_type(JSContext *ctx, JSValueConst v, pg_cryptohash_type *t, int *dlen, bool *exc)
{
    *exc = false;
    const char *s = JS_ToCString(ctx, v);

    if (s == NULL)
    {
        *exc = true;
        return false;
    }
    bool        ok = true;

    if (strcmp(s, "SHA-1") == 0)
        *t = PG_SHA1, *dlen = 20;
    else if (strcmp(s, "SHA-256") == 0)
        *t = PG_SHA256, *dlen = 32;
    else if (strcmp(s, "SHA-384") == 0)
        *t = PG_SHA384, *dlen = 48;
    else if (strcmp(s, "SHA-512") == 0)
        *t = PG_SHA512, *dlen = 64;
    else
        ok = false;
    JS_FreeCString(ctx, s);
    return ok;
}

static JSValue
n_digest(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    pg_cryptohash_type t;
    int         dlen;
    bool        exc;
    uint8_t    *p;
    size_t      len;

    // The hash name is converted before the bytes are fetched, because its conversion can run a
    // script's toString, which could invalidate a pointer taken earlier.
    if (!hash_type(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, &t, &dlen, &exc))
        return exc ? JS_EXCEPTION : JS_ThrowTypeError(ctx, "unsupported hash");
    if (argc < 2 || !edgescript_get_bytes(ctx, argv[1], &p, &len))
        return JS_ThrowTypeError(ctx, "expected bytes");
    uint8_t     out[64];
    bool        ok = false;
    MemoryContext old = CurrentMemoryContext;

    PG_TRY();
    {
        pg_cryptohash_ctx *h = pg_cryptohash_create(t);

        // The chain stops at the first failing step, also when no context could be created, and
        // control still reaches the free call below. Only then is ok looked at.
        ok = h && pg_cryptohash_init(h) == 0 && pg_cryptohash_update(h, p, len) == 0 &&
            pg_cryptohash_final(h, out, sizeof(out)) == 0;
        pg_cryptohash_free(h);
    }
    PG_CATCH();
    {
        // The error must be copied outside the error context, which FlushErrorState empties, so
        // the caller's context is restored first. Returning from the catch block is allowed, since
        // the outer error handler is already back in place there.
        MemoryContextSwitchTo(old);
        ErrorData  *ed = CopyErrorData();

        FlushErrorState();
        return edgescript_throw_pg_error(ctx, ed);
    }
    PG_END_TRY();
    if (!ok)
        return JS_ThrowInternalError(ctx, "hash computation failed");
    return JS_NewArrayBufferCopy(ctx, out, dlen);
}

static JSValue
n_hmac(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    pg_cryptohash_type t;
    int         dlen;
    bool        exc;
    uint8_t    *k,
               *p;
    size_t      klen,
                len;

    // Same order as in n_digest: the name first, as it may run script code, then both byte
    // pointers. Fetching the second pointer runs no script, so the first one stays good until the
    // computation is over.
    if (!hash_type(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, &t, &dlen, &exc))
        return exc ? JS_EXCEPTION : JS_ThrowTypeError(ctx, "unsupported hash");
    if (argc < 2 || !edgescript_get_bytes(ctx, argv[1], &k, &klen))
        return JS_ThrowTypeError(ctx, "expected key bytes");
    if (argc < 3 || !edgescript_get_bytes(ctx, argv[2], &p, &len))
        return JS_ThrowTypeError(ctx, "expected bytes");
    uint8_t     out[64];
    bool        ok = false;
    MemoryContext old = CurrentMemoryContext;

    PG_TRY();
    {
        pg_hmac_ctx *h = pg_hmac_create(t);

        // HMAC output is as long as the hash, so dlen both limits the write into out and sizes the
        // returned buffer.
        ok = h && pg_hmac_init(h, k, klen) == 0 && pg_hmac_update(h, p, len) == 0 &&
            pg_hmac_final(h, out, dlen) == 0;
        pg_hmac_free(h);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        ErrorData  *ed = CopyErrorData();

        FlushErrorState();
        return edgescript_throw_pg_error(ctx, ed);
    }
    PG_END_TRY();
    if (!ok)
        return JS_ThrowInternalError(ctx, "HMAC computation failed");
    return JS_NewArrayBufferCopy(ctx, out, dlen);
}

/* ---------------------------------------------------------------- log */

static JSValue
n_log(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    int32_t     level = 0;

    if (JS_ToInt32(ctx, &level, argc > 0 ? argv[0] : JS_UNDEFINED) < 0)
        return JS_EXCEPTION;
    // Both arguments are converted outside the trap, because these are engine calls that can run
    // script code and report failure by their return value.
    const char *s = JS_ToCString(ctx, argc > 1 ? argv[1] : JS_UNDEFINED);

    if (s == NULL)
        return JS_EXCEPTION;
    // The tag tells a script's levels apart in the text. On the server side there are just two
    // levels: negative ones are DEBUG1 and all others use the configured console level, so an
    // "error" line is not raised as a server error by its tag.
    const char *tag = level < 0 ? "debug" : level == 0 ? "log" : level == 1 ? "warn" : "error";
    int         elevel = level < 0 ? DEBUG1 : es_console_level;
    EdgescriptEntry *e = edgescript_current_entry(ctx);
    MemoryContext old = CurrentMemoryContext;
    JSValue     ret = JS_UNDEFINED;

    PG_TRY();
    {
        // Skips the encoding conversion when nobody would see the message. The conversion can
        // raise for characters the database encoding lacks, hence its place inside the trap.
        if (message_level_is_interesting(elevel))
        {
            char       *text = edgescript_to_server(s);

            ereport(elevel, (errmsg_internal("[js %s] %s: %s", tag, e ? e->name : "?", text),
                             errhidestmt(true), errhidecontext(true)));
        }
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        ErrorData  *ed = CopyErrorData();

        FlushErrorState();
        ret = edgescript_throw_pg_error(ctx, ed);
    }
    PG_END_TRY();
    // Reached with and without an error, so the engine's string is released in both cases.
    JS_FreeCString(ctx, s);
    return ret;
}

/* ---------------------------------------------------------------- SQL */

struct EdgescriptParamState
{
    // The parser gets the addresses of both fields: it may enlarge the array and raise n when the
    // query names a higher $n, and it fills in the types it infers. The struct must therefore
    // outlive the prepare call.
    Oid        *types;
    int         n;
};

static void
param_setup(ParseState *pstate, void *arg)
{
    EdgescriptParamState *st = (EdgescriptParamState *) arg;

    setup_parse_variable_parameters(pstate, &st->types, &st->n);
}

// Gives the script the statement's kind without a row count. The RETURNING forms are reported like
// the plain ones and SELECT INTO as SELECT; any other successful code is "OK".
static const char *
command_tag(int rc)
{
    switch (rc)
    {
        case SPI_OK_UTILITY:
            return "UTILITY";
        case SPI_OK_SELECT:
        case SPI_OK_SELINTO:
            return "SELECT";
        case SPI_OK_INSERT:
        case SPI_OK_INSERT_RETURNING:
            return "INSERT";
        case SPI_OK_DELETE:
        case SPI_OK_DELETE_RETURNING:
            return "DELETE";
        case SPI_OK_UPDATE:
        case SPI_OK_UPDATE_RETURNING:
            return "UPDATE";
        case SPI_OK_MERGE:
        case SPI_OK_MERGE_RETURNING:
            return "MERGE";
        default:
            return "OK";
    }
}

struct SqlTimer
{
    // True only while this timer has replaced the server's setting; it tells sql_timer_disarm
    // whether there is anything to put back. The two was_ fields remember the earlier limit, and
    // deadline the one set here.
    bool        armed;
    bool        was_active;
    TimestampTz was_fin;
    TimestampTz deadline;
};

// Uses the statement timer for the script's deadline, where 0 means there is none. With
// statement_timeout due in 5 seconds and the deadline in 3, the timer is moved to 3 and the old
// finish time kept; with the two swapped nothing is changed.
static void
sql_timer_arm(SqlTimer *t)
{
    TimestampTz dl = edgescript_sql_deadline();

    t->armed = false;
    if (dl == 0)
        return;
    t->was_active = get_timeout_active(STATEMENT_TIMEOUT);
    t->was_fin = t->was_active ? get_timeout_finish_time(STATEMENT_TIMEOUT) : 0;
    if (t->was_active && t->was_fin <= dl)
        return;
    enable_timeout_at(STATEMENT_TIMEOUT, dl);
    t->deadline = dl;
    t->armed = true;
}

/*
 * Puts back the limit that was armed before. When the call's own deadline
 * fired, the script is past its time: the call ends with the time limit's
 * error (also when the script catches the statement's), so the pending
 * cancel it left must not cancel anything else.
 */
static void
sql_timer_disarm(SqlTimer *t)
{
    if (!t->armed)
        return;
    // Cleared first so that a second call does nothing. in_subxact needs this: an error raised
    // after body() had already disarmed the timer leads to the catch block, which disarms again.
    t->armed = false;
    /* a cancel the statement already took has reset the indicator */
    bool        pending = get_timeout_indicator(STATEMENT_TIMEOUT, true);

    // The earlier limit returns with its original finish time, not a fresh span, so the time the
    // script's statement took still counts against it.
    if (t->was_active)
        enable_timeout_at(STATEMENT_TIMEOUT, t->was_fin);
    else
        disable_timeout(STATEMENT_TIMEOUT, false);
    if (pending)
        QueryCancelPending = false;
    // Not pending can also mean that the statement already took the cancel, so the clock is asked
    // as well. Only when neither shows the deadline has passed is the call still within its time.
    if (!pending && GetCurrentTimestamp() < t->deadline)
        return;
    // Nested calls can share one deadline; every running call with this one is marked, so none of
    // them carries on as if it had time left.
    for (EdgescriptCall *c = es_current_call; c; c = c->prev)
        if (c->entry && c->entry->deadline == t->deadline)
            c->entry->timed_out = true;
}

/*
 * Runs body() in an internal subtransaction; a server error inside is
 * rolled back and thrown into JavaScript. *out is freed on error, and so
 * are the nheld values at held, where body() keeps the values it holds
 * across calls that can raise (it sets a slot to JS_UNDEFINED once it let
 * go of the value).
 */
template <typename Fn>
static JSValue
in_subxact(JSContext *ctx, JSValue *out, Fn body, JSValue *held = NULL, int nheld = 0,
           bool timed = false)
{
    // body() is left by a long jump when the server raises, so C++ destructors in it would not
    // run. Whatever it must not lose belongs in server memory, in *out or in a held slot.
    MemoryContext oldcxt = CurrentMemoryContext;
    ResourceOwner oldowner = CurrentResourceOwner;
    ErrorData  *volatile ed = NULL;
    // Volatile because it is changed inside the TRY and read in the catch block; the compiler
    // could otherwise keep stale values across the jump. The same goes for ed.
    volatile SqlTimer timer = {false, false, 0, 0};

    BeginInternalSubTransaction(NULL);
    // Starting a subtransaction switches to its own memory context. Going back lets what body()
    // allocates outlive the subtransaction.
    MemoryContextSwitchTo(oldcxt);
    PG_TRY();
    {
        if (timed)
            sql_timer_arm((SqlTimer *) &timer);
        body();
        sql_timer_disarm((SqlTimer *) &timer);
        ReleaseCurrentSubTransaction();
        MemoryContextSwitchTo(oldcxt);
        CurrentResourceOwner = oldowner;
    }
    PG_CATCH();
    {
        // The timer is put back before the rollback, so the script's deadline cannot fire during
        // the cleanup. The error is then copied into the caller's context before the rollback
        // frees the subtransaction's memory.
        sql_timer_disarm((SqlTimer *) &timer);
        MemoryContextSwitchTo(oldcxt);
        ed = CopyErrorData();
        FlushErrorState();
        RollbackAndReleaseCurrentSubTransaction();
        MemoryContextSwitchTo(oldcxt);
        CurrentResourceOwner = oldowner;
    }
    PG_END_TRY();
    // Runs after success as well; slots body() has set to JS_UNDEFINED are harmless to free. A
    // slot that still holds a value already given to another object would be freed twice.
    for (int i = 0; i < nheld; i++)
    {
        JS_FreeValue(ctx, held[i]);
        held[i] = JS_UNDEFINED;
    }
    if (ed)
    {
        JS_FreeValue(ctx, *out);
        *out = JS_UNDEFINED;
        /* an exception already pending in the engine came from our own report */
        if (JS_HasException(ctx))
            JS_FreeValue(ctx, JS_GetException(ctx));
        return edgescript_throw_pg_error(ctx, ed);
    }
    return *out;
}

/*
 * SQL a script runs counts against the script's own limits. Its rows go
 * straight into the JavaScript array as the executor produces them, so
 * they are bounded by edgescript.memory_limit as they arrive instead of
 * being collected whole in server memory first. Each statement gets
 * statement_timeout's timer set to what is left of the call's time (an
 * earlier limit already armed stays), so a slow statement cannot outlive
 * edgescript.time_limit.
 */
struct RowSink
{
    // Must stay the first member: the executor only knows the DestReceiver, and the callbacks cast
    // that pointer back to RowSink.
    DestReceiver pub;
    JSContext  *ctx;
    JSValue    *rows;           /* the array being filled (a held slot) */
    int64_t     n;
    // Holds the server's copies for one row and is emptied after each, so server memory does not
    // grow with the number of rows.
    MemoryContext tmp;
};

static bool
sink_receive(TupleTableSlot *slot, DestReceiver *self)
{
    RowSink    *s = (RowSink *) self;
    MemoryContext old = MemoryContextSwitchTo(s->tmp);
    HeapTuple   tup = ExecCopySlotHeapTuple(slot);
    JSValue     r = edgescript_tuple_to_js(s->ctx, tup, slot->tts_tupleDescriptor);

    // r is an engine value and does not live in the row context, so that context can be emptied
    // before r is stored.
    MemoryContextSwitchTo(old);
    MemoryContextReset(s->tmp);
    // The engine takes over r even when storing it fails. The second test catches an exception
    // left by an earlier engine call whose result was not looked at. The error raised here ends
    // the executor and is caught by in_subxact.
    if (JS_SetPropertyInt64(s->ctx, *s->rows, s->n, r) < 0 || JS_HasException(s->ctx))
        edgescript_report_exception(s->ctx);
    s->n++;
    return true;
}

/* Of several statements, the rows of the last one are the result. */
static void
sink_startup(DestReceiver *self, int, TupleDesc)
{
    RowSink    *s = (RowSink *) self;

    // The array n_query made is still empty and can be used as it is. Otherwise an earlier
    // statement has filled it: for "SELECT 1; SELECT 2" it is replaced, and only the second row is
    // returned.
    if (s->n == 0)
        return;
    JS_FreeValue(s->ctx, *s->rows);
    *s->rows = JS_NewArray(s->ctx);
    edgescript_check_exception(s->ctx, *s->rows);
    s->n = 0;
}

// Does nothing, as n_query owns the row context and the array, but the executor calls it through
// the pointer, so it has to exist.
static void
sink_shutdown(DestReceiver *)
{
}

static void
sink_destroy(DestReceiver *)
{
}

// Runs one db.query(): prepare the text with inferred parameter types, convert the values to those
// types, execute into a RowSink, then build {rows, rowCount, command}. All of it happens in a
// subtransaction, so a script that catches the error can go on using the transaction.
static JSValue
n_query(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    if (!IsTransactionState())
        return JS_ThrowInternalError(ctx, "db.query(): no transaction");
    // These slots live in palloc'd memory and not in local variables, since locals changed after
    // the error trap was set have no defined value once an error jumps back.
    JSValue    *res = (JSValue *) palloc(sizeof(JSValue));
    JSValueConst textv = argc > 0 ? argv[0] : JS_UNDEFINED;
    JSValueConst params = argc > 1 ? argv[1] : JS_UNDEFINED;

    /* a parameter being converted and the rows array: held across raising calls */
    JSValue    *held = (JSValue *) palloc(2 * sizeof(JSValue));

    held[0] = held[1] = JS_UNDEFINED;
    *res = JS_UNDEFINED;
    return in_subxact(ctx, res, [&]() {
        char       *sql = edgescript_to_server_cstring(ctx, textv, NULL);
        int64_t     count = 0;

        if (JS_GetLength(ctx, params, &count) < 0)
            edgescript_report_exception(ctx);
        if (count > 65535)
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                            errmsg("too many query parameters (%lld)", (long long) count)));
        EdgescriptParamState st;

        st.n = (int) count;
        // Unknown as the starting type asks the parser to infer each one from its use: in "WHERE
        // id = $1" with an integer id, $1 becomes an integer. Room for one entry is kept even
        // without parameters.
        st.types = (Oid *) palloc(sizeof(Oid) * Max(count, 1));
        for (int i = 0; i < Max(count, 1); i++)
            st.types[i] = UNKNOWNOID;
        SPIPrepareOptions popts;

        memset(&popts, 0, sizeof(popts));
        popts.parserSetup = param_setup;
        popts.parserSetupArg = &st;
        popts.parseMode = RAW_PARSE_DEFAULT;
        popts.cursorOptions = 0;
        SPIPlanPtr  plan = SPI_prepare_extended(sql, &popts);

        if (plan == NULL)
            elog(ERROR, "SPI_prepare_extended failed: %s", SPI_result_code_string(SPI_result));
        // st.n started as the number of values and the parser only raises it. For a query with $3
        // and two values it is now 3, which is reported here before any value is converted.
        if (st.n > count)
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_PARAMETER),
                            errmsg("the query uses parameter $%d but only %lld values were given",
                                   st.n, (long long) count)));
        /* parameters the parser left untyped are bound as text */
        bool        untyped = false;

        // A parameter can stay untyped when the query never uses it: in "SELECT $2::int" with two
        // values nothing determines $1. The statement is then prepared again with the full list of
        // types, so the plan and the bound values agree.
        for (int i = 0; i < st.n; i++)
            if (st.types[i] == UNKNOWNOID || !OidIsValid(st.types[i]))
            {
                st.types[i] = TEXTOID;
                untyped = true;
            }
        if (untyped)
        {
            SPI_freeplan(plan);
            plan = SPI_prepare(sql, st.n, st.types);
            if (plan == NULL)
                elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
        }
        ParamListInfo pl = NULL;

        if (count > 0)
        {
            pl = makeParamList((int) count);
            for (int i = 0; i < count; i++)
            {
                Oid         t = (i < st.n && st.types[i] != UNKNOWNOID && OidIsValid(st.types[i]))
                    ? st.types[i] : TEXTOID;
                // The value sits in the held slot during conversion, which can run script code and
                // raise. It is released right after, since the datum no longer needs it.
                held[0] = JS_GetPropertyInt64(ctx, params, i);
                edgescript_check_exception(ctx, held[0]);
                bool        isnull;
                Datum       d = edgescript_js_to_datum(ctx, held[0], t, -1, &isnull);

                JS_FreeValue(ctx, held[0]);
                held[0] = JS_UNDEFINED;
                pl->params[i].value = d;
                pl->params[i].isnull = isnull;
                // Marks the value as constant, which lets the planner fold it into the plan, for
                // example when it estimates how many rows match.
                pl->params[i].pflags = PARAM_FLAG_CONST;
                pl->params[i].ptype = t;
            }
        }
        EdgescriptEntry *e = edgescript_current_entry(ctx);
        SPIExecuteOptions eopts;
        RowSink     sink;

        // The sink gets the address of the slot, not the array, so when sink_startup replaces the
        // array the new one is still the one that in_subxact frees on an error.
        held[1] = JS_NewArray(ctx);
        edgescript_check_exception(ctx, held[1]);
        memset(&sink, 0, sizeof(sink));
        sink.pub.receiveSlot = sink_receive;
        sink.pub.rStartup = sink_startup;
        sink.pub.rShutdown = sink_shutdown;
        sink.pub.rDestroy = sink_destroy;
        /* neither DestNone (rows discarded) nor DestSPI (rows collected) */
        sink.pub.mydest = DestTuplestore;
        sink.ctx = ctx;
        sink.rows = &held[1];
        sink.tmp = AllocSetContextCreate(CurrentMemoryContext, "edgescript row",
                                         ALLOCSET_DEFAULT_SIZES);
        memset(&eopts, 0, sizeof(eopts));
        eopts.params = pl;
        // A function marked read-only passes that on: SPI then refuses statements that change
        // data. A row limit of 0 means no limit.
        eopts.read_only = e ? e->readonly : false;
        eopts.tcount = 0;
        eopts.dest = &sink.pub;
        int         rc = SPI_execute_plan_extended(plan, &eopts);

        if (rc < 0)
            elog(ERROR, "query failed: %s", SPI_result_code_string(rc));
        // SPI_processed is a global that the next SPI call overwrites, so it is read at once.
        uint64      processed = SPI_processed;

        MemoryContextDelete(sink.tmp);
        JSValue     obj = JS_NewObject(ctx);

        edgescript_check_exception(ctx, obj);
        *res = obj;
        // The object takes over the array, so the slot must be cleared or in_subxact would free
        // the array a second time. obj was stored in *res before this, which leaves it covered if
        // a later step raises.
        JS_SetPropertyStr(ctx, obj, "rows", held[1]);
        held[1] = JS_UNDEFINED;
        // Counts beyond the int32 range are passed as a double.
        JS_SetPropertyStr(ctx, obj, "rowCount",
                          processed <= INT32_MAX ? JS_NewInt32(ctx, (int32) processed)
                          : JS_NewFloat64(ctx, (double) processed));
        JS_SetPropertyStr(ctx, obj, "command", JS_NewString(ctx, command_tag(rc)));
        SPI_freeplan(plan);
    }, held, 2, true);
}

// Looks a name up in edgescript_env and returns its text. A row with a value wins; a row with only
// a vault key leads to a second lookup by that key. If neither gives a text, the result stays
// undefined and no error is thrown.
static JSValue
n_env_get(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    size_t      nlen;
    const char *ns = JS_ToCStringLen(ctx, &nlen, argc > 0 ? argv[0] : JS_UNDEFINED);

    if (ns == NULL)
        return JS_EXCEPTION;
    char       *name = pnstrdup(ns, nlen);

    JS_FreeCString(ctx, ns);
    if (!IsTransactionState())
        return JS_ThrowInternalError(ctx, "env.get(): no transaction");
    JSValue    *res = (JSValue *) palloc(sizeof(JSValue));

    *res = JS_UNDEFINED;
    return in_subxact(ctx, res, [&]() {
        // Converted inside the subtransaction because it raises when the database encoding lacks
        // one of the characters.
        char       *sname = pg_any_to_server(name, (int) strlen(name), PG_UTF8);
        Oid         ext = get_extension_oid("edgescript", true);

        if (!OidIsValid(ext))
            ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                            errmsg("env.get() needs the edgescript extension in this database")));
        // The table is addressed through the schema the extension is installed in, so the lookup
        // works wherever that is. The quoted schema is the only part put into the SQL text; the
        // name itself travels as $1.
        char       *schema = get_namespace_name(get_extension_schema(ext));
        EdgescriptEntry *e = edgescript_current_entry(ctx);
        NorvaneRunAs scope;

        /*
         * As the function's owner, restricted and with the path pinned: the
         * caller's search path must supply nothing the lookup runs (an
         * error rolls the subtransaction back, which undoes the scope).
         */
        norvane_run_as_enter(&scope, e ? e->owner : GetUserId(), SECURITY_RESTRICTED_OPERATION);
        char       *q = psprintf("SELECT value, vault_key FROM %s.edgescript_env "
                                 "WHERE name OPERATOR(pg_catalog.=) $1",
                                 quote_identifier(schema));
        Oid         argt[1] = {TEXTOID};
        Datum       argv1[1] = {CStringGetTextDatum(sname)};
        int         rc = SPI_execute_with_args(q, 1, argt, argv1, NULL, true, 1);

        if (rc != SPI_OK_SELECT)
            elog(ERROR, "env lookup failed");
        char       *value = NULL;

        if (SPI_processed > 0)
        {
            // Both columns are copied out before the second query runs, because that query
            // replaces SPI_tuptable.
            value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
            char       *vkey = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);

            if (value == NULL && vkey != NULL)
            {
                Oid         vext = get_extension_oid("sealkeep", true);

                if (!OidIsValid(vext))
                    ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                                    errmsg("secret \"%s\" is stored in the vault, but sealkeep is not installed",
                                           sname)));
                char       *vs = get_namespace_name(get_extension_schema(vext));
                char       *vq = psprintf("SELECT %s.sealkeep_fetch($1)", quote_identifier(vs));
                Datum       va[1] = {CStringGetTextDatum(vkey)};

                rc = SPI_execute_with_args(vq, 1, argt, va, NULL, false, 1);
                if (rc != SPI_OK_SELECT)
                    elog(ERROR, "vault lookup failed");
                if (SPI_processed > 0)
                    value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
            }
        }
        // Owner rights end here, before the engine is touched again, so they cover the lookups and
        // nothing else.
        norvane_run_as_leave(&scope);
        if (value)
        {
            JSValue     v = edgescript_new_string(ctx, value, strlen(value));

            edgescript_check_exception(ctx, v);
            *res = v;
        }
    });
}

/* ---------------------------------------------------------------- fetch */

struct FetchState
{
    /* malloc'd by the transfer, which must never raise */
    NorvaneHttpBuf body;
    // Collects the raw header lines, status line first; do_fetch and fetch_result both parse this
    // text.
    NorvaneHttpBuf headers;
    // The call this transfer belongs to, or NULL. Its deadline ends the transfer, and its
    // timed_out flag is set when that happens.
    EdgescriptEntry *entry;
    bool        interrupted;
    /* libcurl's, freed by fetch_state_free() after an error too */
    CURLU      *cur;
    // The URL before the latest redirect, kept beside cur to compare the two origins.
    CURLU      *prev;
    // The request headers of the current hop. They hang here while being built, so an error
    // half-way does not lose them.
    struct curl_slist *hl;
};

// Every release call here accepts NULL, so this works whatever stage the fetch reached. The
// pointers are cleared afterwards, which makes a second call harmless.
static void
fetch_state_free(FetchState *st)
{
    curl_url_cleanup(st->cur);
    curl_url_cleanup(st->prev);
    curl_slist_free_all(st->hl);
    free(st->body.data);
    free(st->headers.data);
    st->cur = st->prev = NULL;
    st->hl = NULL;
    st->body.data = st->headers.data = NULL;
}

// One handle for the life of the process. curl_easy_reset clears its options but keeps open
// connections and caches, so later requests to the same host can reuse them.
static CURL *curl_handle = NULL;

/* The call's own deadline, cancel or termination ends the transfer. */
static bool
fetch_cancelled(void *arg)
{
    FetchState *st = (FetchState *) arg;

    // Polled by the HTTP client during the transfer. The flag is needed because libcurl's result
    // code alone does not tell do_fetch that the stop came from here.
    if (edgescript_interrupt_requested(st->entry))
    {
        st->interrupted = true;
        return true;
    }
    return false;
}

/*
 * A URL as it may appear in a message: user information is removed, so a
 * password written into a URL never reaches a log or a client.
 */
static char *
redact_url(const char *url)
{
    return norvane_http_redacted(url, false);
}

// True if an entry of the comma- or space-separated allow-list matches. An entry is *, a host, or
// *.domain, the latter two with an optional port, and an IPv6 address may be in brackets. Letter
// case does not matter. too_long lets the caller give a message that does not repeat an oversized
// name.
static bool
host_allowed(const char *host_in, long port, bool *too_long)
{
    *too_long = false;
    size_t      hl = strlen(host_in);

    if (hl > 255)
    {
        *too_long = true;
        return false;
    }
    char       *host = pstrdup(host_in);

    // Brackets around an IPv6 address are taken off here and from the entries below, so both sides
    // are compared bare.
    if (host[0] == '[' && hl > 1 && host[hl - 1] == ']')
    {
        host[hl - 1] = '\0';
        host++;
    }
    for (char *c = host; *c; c++)
        *c = pg_tolower((unsigned char) *c);
    // strtok_r writes into the text it splits, so it works on a copy and leaves the setting
    // unchanged.
    char       *list = pstrdup(es_fetch_allowed_hosts ? es_fetch_allowed_hosts : "");
    char       *save = NULL;

    for (char *tok = strtok_r(list, ", \t", &save); tok; tok = strtok_r(NULL, ", \t", &save))
    {
        if (strcmp(tok, "*") == 0)
            return true;
        char       *ent = pnstrdup(tok, 255);

        for (char *c = ent; *c; c++)
            *c = pg_tolower((unsigned char) *c);
        char       *colon = strrchr(ent, ':');
        char       *rb = strchr(ent, ']');

        // In a bracketed entry only a colon behind the bracket starts a port: [::1]:443 has port
        // 443, while [::1] has none and is left whole.
        if (colon && (ent[0] != '[' || (rb && rb < colon)))
        {
            *colon = '\0';
            long        eport = strtol(colon + 1, NULL, 10);
            bool        numeric = colon[1] != '\0' && strspn(colon + 1, "0123456789") == strlen(colon + 1);

            if (!numeric)
                eport = 0;
            // An entry with a port matches only that port: api.example.com:8443 does not permit a
            // request to port 443.
            if (eport != 0 && eport != port)
                continue;
        }
        size_t      el = strlen(ent);

        if (ent[0] == '[' && el > 1 && ent[el - 1] == ']')
        {
            ent[el - 1] = '\0';
            ent++;
            el -= 2;
        }
        if (ent[0] == '*' && ent[1] == '.')
        {
            // The suffix keeps its dot, so *.example.com matches a.example.com and a.b.example.com
            // but not badexample.com. The host must be longer than the suffix, and example.com
            // itself needs its own entry.
            const char *suffix = ent + 1;
            size_t      sl = strlen(suffix);
            size_t      hl2 = strlen(host);

            if (hl2 > sl && strcmp(host + hl2 - sl, suffix) == 0)
                return true;
        }
        else if (strcmp(ent, host) == 0)
            return true;
    }
    return false;
}

/* same origin: scheme, host and port */
static bool
same_origin(CURLU *a, CURLU *b)
{
    char       *sa = NULL,
               *sb = NULL,
               *ha = NULL,
               *hb = NULL,
               *pa = NULL,
               *pb = NULL;
    bool        same;

    curl_url_get(a, CURLUPART_SCHEME, &sa, 0);
    curl_url_get(b, CURLUPART_SCHEME, &sb, 0);
    curl_url_get(a, CURLUPART_HOST, &ha, 0);
    curl_url_get(b, CURLUPART_HOST, &hb, 0);
    curl_url_get(a, CURLUPART_PORT, &pa, CURLU_DEFAULT_PORT);
    curl_url_get(b, CURLUPART_PORT, &pb, CURLU_DEFAULT_PORT);
    same = sa && sb && ha && hb && pa && pb && pg_strcasecmp(sa, sb) == 0 &&
        pg_strcasecmp(ha, hb) == 0 && strcmp(pa, pb) == 0;
    curl_free(sa);
    curl_free(sb);
    curl_free(ha);
    curl_free(hb);
    curl_free(pa);
    curl_free(pb);
    return same;
}

struct FetchArgs
{
    char       *method;
    char       *url;
    char       *redirect;
    // In milliseconds, and applied anew to each request of a redirect chain. The call's deadline
    // still limits the whole chain through fetch_cancelled.
    int         timeout;
    uint8_t    *body;
    size_t      body_len;
    // Separate from body_len, because an empty body and no body are sent differently for some
    // methods.
    bool        has_body;
    bool        deadline_cut;   /* the time-out is what is left of the call's time */
    int         nheaders;
    char      **hname;
    char      **hvalue;
};

// Tells n_fetch which JavaScript error to throw: TypeError, RangeError or InternalError. An
// internal failure with st->interrupted set becomes the uncatchable one.
enum FetchErrKind
{
    FE_NONE, FE_TYPE, FE_RANGE, FE_INTERNAL
};

/*
 * The exchange itself, with every failure turned into a message for
 * JavaScript. Runs outside engine frames' reach of server errors: the
 * caller traps them.
 */
static FetchErrKind
do_fetch(FetchArgs *a, FetchState *st, StringInfo err, long *status_out, char **final_url,
         bool *redirected, char **status_text)
{
    // Each pass of the loop below is one request. A redirect changes cur and starts the next pass,
    // so scheme and allow-list are checked again for every target before a connection is made.
    // method and has_body are local copies since a redirect may change them.
    char       *method = a->method;
    bool        has_body = a->has_body;
    int         redirects = 0;
    CURLU      *cur = st->cur = curl_url();
    // Once set it stays set: a chain that leaves the origin and later returns to it does not get
    // the credentials back.
    bool        drop_credentials = false;
    FetchErrKind kind = FE_NONE;

    *redirected = false;
    if (cur == NULL)
    {
        appendStringInfoString(err, "out of memory");
        return FE_TYPE;
    }
    char       *url = pstrdup(a->url);

    if (curl_url_set(cur, CURLUPART_URL, url, 0) != CURLUE_OK)
    {
        appendStringInfoString(err, "invalid URL");
        return FE_TYPE;
    }
    for (;;)
    {
        char       *scheme = NULL,
                   *host = NULL,
                   *portstr = NULL,
                   *full = NULL;

        if (curl_url_get(cur, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
            curl_url_get(cur, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
            curl_url_get(cur, CURLUPART_PORT, &portstr, CURLU_DEFAULT_PORT) != CURLUE_OK ||
            curl_url_get(cur, CURLUPART_URL, &full, 0) != CURLUE_OK)
        {
            curl_free(scheme);
            curl_free(host);
            curl_free(portstr);
            curl_free(full);
            appendStringInfoString(err, "invalid URL");
            kind = FE_TYPE;
            break;
        }
        bool        http = pg_strcasecmp(scheme, "http") == 0 || pg_strcasecmp(scheme, "https") == 0;
        long        port = strtol(portstr, NULL, 10);
        /* copies that cannot raise while libcurl's strings are held */
        char       *hostc = (char *) palloc_extended(strlen(host) + 1, MCXT_ALLOC_NO_OOM);
        char       *urlc = (char *) palloc_extended(strlen(full) + 1, MCXT_ALLOC_NO_OOM);

        if (hostc)
            strcpy(hostc, host);
        if (urlc)
            strcpy(urlc, full);
        curl_free(scheme);
        curl_free(host);
        curl_free(portstr);
        curl_free(full);
        // Raised only after libcurl's strings are freed, because an error leaves this function at
        // once and nobody else knows them.
        if (hostc == NULL || urlc == NULL)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
        url = urlc;
        if (!http)
        {
            appendStringInfoString(err, "only http and https URLs are supported");
            kind = FE_TYPE;
            break;
        }
        if (es_fetch_allowed_hosts == NULL || es_fetch_allowed_hosts[0] == '\0')
        {
            appendStringInfoString(err, "fetch() is disabled on this server (edgescript.fetch_allowed_hosts is empty)");
            kind = FE_TYPE;
            break;
        }
        bool        too_long;

        if (!host_allowed(hostc, port, &too_long))
        {
            if (too_long)
                appendStringInfoString(err, "host name longer than 255 bytes is not allowed");
            else
                appendStringInfo(err, "host \"%s\" is not in edgescript.fetch_allowed_hosts", hostc);
            kind = FE_TYPE;
            break;
        }

        // The handle still has the options of the previous request, perhaps one with a body or
        // another method. They must be cleared before new ones are set.
        if (curl_handle)
            curl_easy_reset(curl_handle);
        else
            curl_handle = curl_easy_init();
        if (curl_handle == NULL)
        {
            appendStringInfoString(err, "could not initialize the HTTP client");
            kind = FE_INTERNAL;
            break;
        }
        // Emptied for every hop, so only the last response's headers and body reach the script.
        norvane_http_buf_reset(&st->body);
        norvane_http_buf_reset(&st->headers);
        st->interrupted = false;

        // A reference to the field, not a copy: psprintf below can raise, and fetch_state_free
        // then finds the list built so far.
        struct curl_slist *&hl = st->hl;

        for (int i = 0; i < a->nheaders; i++)
        {
            const char *n = a->hname[i],
                       *v = a->hvalue[i];

            // A line break would end this header and begin another, and a colon in the name would
            // move the border between name and value. Such headers are left out without an error.
            if (strpbrk(n, "\r\n:") || strpbrk(v, "\r\n"))
                continue;
            // These describe the connection and the framing of the message, which the HTTP client
            // works out itself.
            if (pg_strcasecmp(n, "host") == 0 || pg_strcasecmp(n, "content-length") == 0 ||
                pg_strcasecmp(n, "transfer-encoding") == 0 || pg_strcasecmp(n, "connection") == 0)
                continue;
            /* credentials stay with the origin they were written for */
            if (drop_credentials && (pg_strcasecmp(n, "authorization") == 0 || pg_strcasecmp(n, "cookie") == 0 ||
                                     pg_strcasecmp(n, "proxy-authorization") == 0))
                continue;
            char       *line = psprintf("%s: %s", n, v);
            // libcurl copies the line. It returns NULL when out of memory and leaves the old list
            // intact, so hl is replaced only on success.
            struct curl_slist *nl = curl_slist_append(hl, line);

            if (nl)
                hl = nl;
        }
        {
            // A name without a value tells libcurl to leave out the header it would add by itself.
            // Without this it could send Expect: 100-continue for larger bodies and wait for an
            // answer first.
            struct curl_slist *nl = curl_slist_append(hl, "Expect:");

            if (nl)
                hl = nl;
        }
        NorvaneHttpOptions opts;
        NorvaneHttpXfer xfer;
        CURL       *h = curl_handle;

        memset(&opts, 0, sizeof(opts));
        opts.protocols = "http,https";
        opts.connect_timeout_ms = a->timeout;
        opts.timeout_ms = a->timeout;
        opts.max_bytes = es_fetch_max_bytes;
        opts.user_agent = "Norvane edgescript/1.0";
        opts.cancel = fetch_cancelled;
        opts.cancel_arg = st;
        if (!norvane_http_setup(h, &opts, &xfer))
        {
            appendStringInfoString(err, "could not initialize the HTTP client");
            kind = FE_INTERNAL;
            break;
        }
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, norvane_http_write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &st->body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, norvane_http_header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &st->headers);
        if (strcmp(method, "GET") == 0)
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        else if (strcmp(method, "HEAD") == 0)
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else
        {
            // This changes only the method's name in the request; whether a body is sent depends
            // on the fields set below.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
            if (has_body)
            {
                // The explicit size lets a body contain NUL bytes. libcurl keeps the pointer and
                // does not copy, so the bytes have to stay in place until the transfer is over.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) a->body_len);
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, a->body_len ? (char *) a->body : "");
            }
            else if (strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 || strcmp(method, "PATCH") == 0)
            {
                // These methods normally carry a body, so an empty one of length 0 is sent.
                // Others, such as DELETE, go out without any.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) 0);
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            }
        }
        CURLcode    rc = curl_easy_perform(h);

        // The handle outlives this request, so it must stop pointing at the list before the list
        // is freed. Clearing hl also clears st->hl and prevents a second free.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, NULL);
        curl_slist_free_all(hl);
        hl = NULL;
        if (rc != CURLE_OK)
        {
            /* a time-out cut to the call's deadline is the deadline */
            if (st->interrupted || edgescript_interrupt_requested(st->entry) ||
                (rc == CURLE_OPERATION_TIMEDOUT && a->deadline_cut))
            {
                st->interrupted = true;
                // A user's cancel or a termination is not a time limit, so the flag is set only
                // when neither is pending; otherwise the call would end with the wrong error.
                if (st->entry && !QueryCancelPending && !ProcDiePending)
                    st->entry->timed_out = true;
                appendStringInfoString(err, "interrupted");
                kind = FE_INTERNAL;
            }
            else if (st->body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            {
                appendStringInfo(err, "response body exceeds edgescript.fetch_max_bytes (%d bytes)", es_fetch_max_bytes);
                kind = FE_RANGE;
            }
            else if (rc == CURLE_OPERATION_TIMEDOUT)
            {
                appendStringInfo(err, "request timed out after %d ms", a->timeout);
                kind = FE_TYPE;
            }
            else
            {
                /* the client's message may quote the URL: never its user information */
                char       *m = pstrdup(norvane_http_failure(rc, &xfer));

                if (strstr(m, "@"))
                    m = redact_url(m);
                appendStringInfoString(err, m);
                kind = FE_TYPE;
            }
            break;
        }
        long        status = 0;

        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        /* the status line's reason and the Location header */
        char       *location = NULL;
        char       *stext = pstrdup("");
        char       *hdrs = st->headers.data ? st->headers.data : (char *) "";
        char       *nl = strchr(hdrs, '\n');
        size_t      l0 = nl ? (size_t) (nl - hdrs) : strlen(hdrs);
        char       *first = pnstrdup(hdrs, l0);

        if (l0 > 0 && first[l0 - 1] == '\r')
            first[l0 - 1] = '\0';
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
        // A status line without a second space leaves it empty.
        char       *sp1 = strchr(first, ' ');
        char       *sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;

        if (sp2)
            stext = pstrdup(sp2 + 1);
        for (char *ln = nl ? nl + 1 : NULL; ln && *ln;)
        {
            char       *e2 = strchr(ln, '\n');
            size_t      ll = e2 ? (size_t) (e2 - ln) : strlen(ln);
            char       *line = pnstrdup(ln, ll);

            if (ll > 0 && line[ll - 1] == '\r')
                line[ll - 1] = '\0';
            char       *c = strchr(line, ':');

            // The colon at offset 8 makes sure the name is exactly "location" and not a longer one
            // starting with it. If the header is repeated, the last one counts.
            if (c && c - line == 8 && pg_strncasecmp(line, "location", 8) == 0)
            {
                char       *v = c + 1;

                while (*v == ' ' || *v == '\t')
                    v++;
                size_t      vl = strlen(v);

                while (vl > 0 && (v[vl - 1] == ' ' || v[vl - 1] == '\t'))
                    v[--vl] = '\0';
                location = v;
            }
            ln = e2 ? e2 + 1 : NULL;
        }
        // A redirect status without a Location header is returned to the script as an ordinary
        // response.
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location)
        {
            if (strcmp(a->redirect, "manual") == 0)
            {
                *status_out = status;
                *final_url = url;
                *status_text = stext;
                break;
            }
            if (strcmp(a->redirect, "error") == 0)
            {
                appendStringInfo(err, "redirect to %s refused (redirect: \"error\")", redact_url(location));
                kind = FE_TYPE;
                break;
            }
            // Twenty redirects are followed; the next one fails.
            if (redirects >= 20)
            {
                appendStringInfoString(err, "too many redirects");
                kind = FE_TYPE;
                break;
            }
            curl_url_cleanup(st->prev);
            st->prev = curl_url_dup(cur);
            if (curl_url_set(cur, CURLUPART_URL, location, 0) != CURLUE_OK)
            {
                appendStringInfoString(err, "invalid redirect location");
                kind = FE_TYPE;
                break;
            }
            if (!same_origin(st->prev, cur))
                drop_credentials = true;
            // A 303 turns every method but HEAD into GET; 301 and 302 do so only for POST. A PUT
            // answered with 301, and any request answered with 307 or 308, is repeated with its
            // method and body.
            if (status == 303 || ((status == 301 || status == 302) && strcmp(method, "POST") == 0))
            {
                if (strcmp(method, "HEAD") != 0)
                    method = pstrdup("GET");
                has_body = false;
            }
            redirects++;
            *redirected = true;
            continue;
        }
        *status_out = status;
        *final_url = url;
        *status_text = stext;
        break;
    }
    return kind;
}

// Builds the plain object for the prelude with engine allocations alone, so no server error can
// arise out here, beyond the TRY in n_fetch.
static JSValue
fetch_result(JSContext *ctx, FetchState *st, long status, const char *stext, const char *url, bool redirected)
{
    JSValue     obj = JS_NewObject(ctx);

    if (JS_IsException(obj))
        return obj;
    JS_SetPropertyStr(ctx, obj, "status", JS_NewInt32(ctx, (int32_t) status));
    JS_SetPropertyStr(ctx, obj, "statusText", JS_NewString(ctx, stext));
    JS_SetPropertyStr(ctx, obj, "url", JS_NewString(ctx, url));
    JS_SetPropertyStr(ctx, obj, "redirected", JS_NewBool(ctx, redirected));
    JSValue     hs = JS_NewArray(ctx);
    char       *hdrs = st->headers.data ? st->headers.data : (char *) "";
    char       *nl = strchr(hdrs, '\n');
    uint32_t    k = 0;

    // Starts after the first line break to skip the status line. Headers become [name, value]
    // pairs in the order received, so repeated ones such as Set-Cookie stay apart. Blank lines
    // have no colon and add nothing.
    for (char *ln = nl ? nl + 1 : NULL; ln && *ln;)
    {
        char       *e2 = strchr(ln, '\n');
        size_t      ll = e2 ? (size_t) (e2 - ln) : strlen(ln);

        if (ll > 0 && ln[ll - 1] == '\r')
            ll--;
        char       *c = (char *) memchr(ln, ':', ll);

        if (ll > 0 && c)
        {
            char       *v = c + 1;
            char       *end = ln + ll;

            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            while (end > v && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            JSValue     pair = JS_NewArray(ctx);

            JS_SetPropertyUint32(ctx, pair, 0, JS_NewStringLen(ctx, ln, c - ln));
            JS_SetPropertyUint32(ctx, pair, 1, JS_NewStringLen(ctx, v, end - v));
            JS_SetPropertyUint32(ctx, hs, k++, pair);
        }
        ln = e2 ? e2 + 1 : NULL;
    }
    JS_SetPropertyStr(ctx, obj, "headers", hs);
    // The bytes are copied, since fetch_state_free releases the client's buffer right after this
    // returns.
    JS_SetPropertyStr(ctx, obj, "body", JS_NewUint8ArrayCopy(ctx, (const uint8_t *) (st->body.data ? st->body.data : ""),
                                                             st->body.len));
    return obj;
}

/*
 * An exchange ended by a cancel, a termination or the call's deadline: the
 * call must end too, so JavaScript may not catch this (the call runner turns
 * it into the server's cancel or the time-limit error).
 */
static JSValue
throw_uncatchable(JSContext *ctx, const char *msg)
{
    // Throwing first lets the engine build a normal error object; it is then taken back, marked
    // and thrown again. The message goes through "%s", so percent signs in it are not read as
    // formats.
    JS_ThrowInternalError(ctx, "%s", msg);
    JSValue     err = JS_GetException(ctx);

    JS_SetUncatchableError(ctx, err);
    return JS_Throw(ctx, err);
}

/*
 * What fetch() takes from JavaScript, as strings the engine owns: reading
 * them allocates only in the engine, so no server error can arise while the
 * engine's frames are live above us.
 */
struct FetchJsArgs
{
    const char *method;
    const char *url;
    const char *redirect;
    // Counts complete pairs only. The cleanup relies on it, as slots beyond this number hold
    // nothing to free.
    int         nheaders;
    const char **hname;
    const char **hvalue;
};

// Works at every stage of reading, provided the struct was zeroed first: strings not yet read are
// NULL, which these functions accept.
static void
fetch_js_args_free(JSContext *ctx, FetchJsArgs *j)
{
    JS_FreeCString(ctx, j->method);
    JS_FreeCString(ctx, j->url);
    JS_FreeCString(ctx, j->redirect);
    for (int i = 0; i < j->nheaders; i++)
    {
        JS_FreeCString(ctx, j->hname[i]);
        JS_FreeCString(ctx, j->hvalue[i]);
    }
    js_free(ctx, j->hname);
    js_free(ctx, j->hvalue);
}

/* Reads the header pairs; false with an exception pending in the engine. */
static bool
fetch_js_headers(JSContext *ctx, JSValueConst list, FetchJsArgs *j)
{
    int64_t     nh = 0;

    if (JS_GetLength(ctx, list, &nh) < 0)
        return false;
    if (nh > INT_MAX / 2)
    {
        JS_ThrowRangeError(ctx, "fetch: too many headers");
        return false;
    }
    // At least one slot is requested, since an allocation of size zero may return NULL and would
    // look like a failure. The free function copes if only one of the two arrays was obtained.
    j->hname = (const char **) js_mallocz(ctx, sizeof(char *) * Max(nh, 1));
    j->hvalue = (const char **) js_mallocz(ctx, sizeof(char *) * Max(nh, 1));
    if (j->hname == NULL || j->hvalue == NULL)
        return false;
    for (int64_t i = 0; i < nh; i++)
    {
        JSValue     pair = JS_GetPropertyInt64(ctx, list, i);

        if (JS_IsException(pair))
            return false;
        JSValue     n = JS_GetPropertyUint32(ctx, pair, 0);
        JSValue     v = JS_GetPropertyUint32(ctx, pair, 1);
        // After the first failure no further conversion is tried, so the pending exception is the
        // one that explains it.
        const char *ns = JS_IsException(n) ? NULL : JS_ToCString(ctx, n);
        const char *vs = (ns && !JS_IsException(v)) ? JS_ToCString(ctx, v) : NULL;

        JS_FreeValue(ctx, n);
        JS_FreeValue(ctx, v);
        JS_FreeValue(ctx, pair);
        if (!ns || !vs)
        {
            // This name is not yet in the arrays, so the cleanup would miss it.
            JS_FreeCString(ctx, ns);
            return false;
        }
        j->hname[j->nheaders] = ns;
        j->hvalue[j->nheaders] = vs;
        j->nheaders++;
    }
    return true;
}

static JSValue
n_fetch(JSContext *ctx, JSValueConst, int argc, JSValueConst *argv)
{
    // The arguments are method, URL, header pairs, body, redirect mode and time-out in
    // milliseconds. The work is split in three: read everything from the engine, run do_fetch
    // under an error trap, then build the result or the exception once the trap is closed.
    if (argc < 6)
        return JS_ThrowTypeError(ctx, "fetch: bad arguments");
    FetchJsArgs j;

    memset(&j, 0, sizeof(j));
    int32_t     t = 0;
    uint8_t    *body = NULL;
    size_t      body_len = 0;
    bool        has_body = false;
    bool        deadline_cut = false;

    if (!(j.method = JS_ToCString(ctx, argv[0])) || !(j.url = JS_ToCString(ctx, argv[1])) ||
        !(j.redirect = JS_ToCString(ctx, argv[4])) || JS_ToInt32(ctx, &t, argv[5]) < 0 ||
        !fetch_js_headers(ctx, argv[2], &j))
    {
        fetch_js_args_free(ctx, &j);
        return JS_EXCEPTION;
    }
    // A script can shorten the server's time-out but not extend it; zero and negative values mean
    // the server's setting.
    if (t <= 0 || t > es_fetch_timeout_ms)
        t = es_fetch_timeout_ms;
    EdgescriptEntry *e = edgescript_current_entry(ctx);

    if (e && e->deadline != 0)
    {
        // Timestamps count microseconds, hence the division. It is computed after the arguments
        // were read, because their conversion may have run script code and used up time. With 250
        // ms left and t = 5000, t becomes 250 and deadline_cut is set.
        int64       rem = (e->deadline - GetCurrentTimestamp()) / 1000;

        if (rem <= 0)
        {
            fetch_js_args_free(ctx, &j);
            e->timed_out = true;
            return throw_uncatchable(ctx, "time limit reached");
        }
        if (rem < t)
        {
            t = (int32_t) rem;
            deadline_cut = true;
        }
    }
    /* the body stays the engine's: no JavaScript runs until the exchange ends */
    if (!JS_IsNull(argv[3]) && !JS_IsUndefined(argv[3]))
    {
        if (!edgescript_get_bytes(ctx, argv[3], &body, &body_len))
        {
            fetch_js_args_free(ctx, &j);
            return JS_ThrowTypeError(ctx, "fetch: invalid body");
        }
        has_body = true;
    }

    /*
     * From here every server allocation sits inside the TRY, so an error
     * (out of memory included) becomes a JavaScript exception instead of
     * unwinding through the engine.  The answer's buffers are malloc'd by
     * the HTTP client and freed whatever happened.
     */
    FetchState *volatile st = NULL;
    // kind, st and ed are volatile since they are set inside the TRY and read after a possible
    // jump out of it. The other results are read only when no error was raised.
    StringInfoData err;
    long        status = 0;
    char       *final_url = NULL;
    char       *stext = NULL;
    bool        redirected = false;
    volatile FetchErrKind kind = FE_NONE;
    ErrorData  *volatile ed = NULL;
    MemoryContext old = CurrentMemoryContext;

    err.data = NULL;
    PG_TRY();
    {
        FetchArgs  *a = (FetchArgs *) palloc0(sizeof(FetchArgs));

        /* tests make the request's allocations fail here */
        INJECTION_POINT("edgescript-fetch-request", NULL);
        // The strings still belong to the engine and are not copied, so fetch_js_args_free may run
        // only after the exchange, and final_url is a copy of its own.
        a->method = (char *) j.method;
        a->url = (char *) j.url;
        a->redirect = (char *) j.redirect;
        a->timeout = t;
        a->deadline_cut = deadline_cut;
        a->body = body;
        a->body_len = body_len;
        a->has_body = has_body;
        a->nheaders = j.nheaders;
        a->hname = (char **) j.hname;
        a->hvalue = (char **) j.hvalue;
        st = (FetchState *) palloc0(sizeof(FetchState));
        // Limits for the buffers in bytes; the body's follows the setting, the header limit is
        // fixed.
        st->body.limit = (size_t) es_fetch_max_bytes;
        st->headers.limit = 262144;
        st->entry = e;
        initStringInfo(&err);
        kind = do_fetch(a, st, &err, &status, &final_url, &redirected, &stext);
        // Failed exchanges leave the URL unset.
        if (final_url == NULL)
            final_url = pstrdup(j.url);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        ed = CopyErrorData();
        FlushErrorState();
    }
    PG_END_TRY();
    fetch_js_args_free(ctx, &j);
    JSValue     result;

    // Exceptions are thrown only now, with the error trap closed and the arguments released. The
    // interrupted case has to come before the general internal one, or a script could catch the
    // error and run on past its deadline.
    if (ed)
        result = edgescript_throw_pg_error(ctx, ed);
    else if (kind == FE_TYPE)
        result = JS_ThrowTypeError(ctx, "%s", err.data);
    else if (kind == FE_RANGE)
        result = JS_ThrowRangeError(ctx, "%s", err.data);
    else if (kind == FE_INTERNAL && st->interrupted)
        result = throw_uncatchable(ctx, err.data);
    else if (kind == FE_INTERNAL)
        result = JS_ThrowInternalError(ctx, "%s", err.data);
    else
        result = fetch_result(ctx, st, status, stext ? stext : "", final_url, redirected);
    // st is still NULL if its own allocation, or one before it, failed. The result holds copies of
    // everything it needs from it.
    if (st)
        fetch_state_free(st);
    return result;
}

/* ---------------------------------------------------------------- object */

static const JSCFunctionListEntry native_funcs[] = {
    JS_CFUNC_DEF("utf8Encode", 1, n_utf8_encode),
    JS_CFUNC_DEF("utf8Decode", 3, n_utf8_decode),
    JS_CFUNC_DEF("b64encode", 1, n_b64encode),
    JS_CFUNC_DEF("b64decode", 1, n_b64decode),
    JS_CFUNC_DEF("randomFill", 1, n_random_fill),
    JS_CFUNC_DEF("digest", 2, n_digest),
    JS_CFUNC_DEF("hmac", 3, n_hmac),
    JS_CFUNC_DEF("log", 2, n_log),
    JS_CFUNC_DEF("query", 2, n_query),
    JS_CFUNC_DEF("envGet", 1, n_env_get),
    JS_CFUNC_DEF("fetch", 6, n_fetch),
};

void
edgescript_add_native(JSContext *ctx, JSValueConst obj)
{
    // The function table is static because the engine can create the functions later, on first
    // use, from the same entries. The numbers in it are only the length property each function
    // shows to scripts; the helpers check their argument count themselves.
    JS_SetPropertyFunctionList(ctx, obj, native_funcs, lengthof(native_funcs));
}
