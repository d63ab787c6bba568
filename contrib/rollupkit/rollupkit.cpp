/*
 * rollupkit.cpp: continuous aggregates, projections and time-series helpers.
 *
 * Summary views are materialized views whose statements run through SPI in
 * the caller's transaction; names reach the SQL only as quoted identifiers or
 * literals, while the defining query is the caller's own text, run as given.
 * A projection is refreshed by a trigger on its source table; whoever inserts
 * there must not need rights on the view, nor be able to redirect the refresh
 * through their search_path, so the refresh runs as the projection's creator
 * with a fixed search_path and the view's qualified name.
 *
 * The window and aggregate helpers never hold C++ objects: every call into
 * the server may raise.
 */
extern "C" {
#include "postgres.h"

#include <math.h>

#include "catalog/namespace.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
#include "windowapi.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;

// Each SQL-callable C function needs an info record with exactly its name, or the server refuses
// the function when it looks it up in the library. A new entry point needs its own line here.
PG_FUNCTION_INFO_V1(analytics_create_cont_agg);
PG_FUNCTION_INFO_V1(analytics_drop_cont_agg);
PG_FUNCTION_INFO_V1(analytics_refresh_cont_agg);
PG_FUNCTION_INFO_V1(analytics_cont_agg_status);
PG_FUNCTION_INFO_V1(analytics_create_projection);
PG_FUNCTION_INFO_V1(analytics_drop_projection);
PG_FUNCTION_INFO_V1(analytics_interpolate);
PG_FUNCTION_INFO_V1(analytics_moving_avg);
PG_FUNCTION_INFO_V1(analytics_moving_sum);
PG_FUNCTION_INFO_V1(analytics_delta);
PG_FUNCTION_INFO_V1(analytics_rate);
PG_FUNCTION_INFO_V1(analytics_gap_fill);
PG_FUNCTION_INFO_V1(analytics_first_transfn);
PG_FUNCTION_INFO_V1(analytics_last_transfn);
PG_FUNCTION_INFO_V1(analytics_first_finalfn);
PG_FUNCTION_INFO_V1(analytics_last_finalfn);
}

namespace {

// Per-group state, allocated in the aggregate's memory context by first_last_trans. For a
// by-reference type, value points to a private copy that the state owns and frees when a better
// row replaces it.
struct FirstLastState
{
    Datum       value;
    Datum       time;
    bool        is_set;
    Oid         val_type;
    Oid         time_type;
    // Length and by-value flag of the value's type, looked up once when the state is created so
    // that later rows can copy and free without a catalog lookup.
    int16       val_typlen;
    bool        val_typbyval;
    int16       time_typlen;
    bool        time_typbyval;
};

// Carried between calls of the set-returning function. The series is over once current is greater
// than end_ts, so storing DT_NOEND and DT_NOBEGIN ends it whatever the arguments were.
struct GapFillState
{
    TimestampTz current;
    TimestampTz end_ts;
    Interval    bucket;
};

/* The registry is the extension's own table, never one that a caller's
 * search_path happens to put first. */
char *registry_name(void)
{
    // The false argument makes a missing extension an error instead of an invalid OID. The schema
    // is read from the catalogs on each call, so nothing cached can go stale.
    Oid ext = get_extension_oid("rollupkit", false);
    return quote_qualified_identifier(get_namespace_name(get_extension_schema(ext)), "rollupkit_cont_aggs");
}

char *arg_text(FunctionCallInfo fcinfo, int n, const char *what)
{
    if (PG_ARGISNULL(n))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("%s must not be NULL", what)));
    return text_to_cstring(PG_GETARG_TEXT_PP(n));
}

int run(const char *sql, bool read_only)
{
    // A count of 0 means no row limit. With read_only false, each statement sees the effects of
    // those run before it in the same call. SQL errors raise straight through, so the returned
    // code only tells which kind of statement ran or that SPI itself refused the call.
    return SPI_execute(sql, read_only, 0);
}

} // namespace

extern "C" Datum
analytics_create_cont_agg(PG_FUNCTION_ARGS)
{
    char       *name = arg_text(fcinfo, 0, "continuous aggregate name");
    char       *source = arg_text(fcinfo, 1, "source table");
    char       *query = arg_text(fcinfo, 2, "aggregate query");
    char       *wcol = arg_text(fcinfo, 3, "watermark column");
    char       *interval = PG_ARGISNULL(4) ? pstrdup("1 hour") : text_to_cstring(PG_GETARG_TEXT_PP(4));
    const char *qname = quote_identifier(name);

    SPI_connect();
    // WITH NO DATA only defines the view. The query is first run by the REFRESH below, after the
    // registry row is in. An error at any step aborts the whole call, so neither the view nor the
    // row is left behind alone.
    if (run(psprintf("CREATE MATERIALIZED VIEW %s AS %s WITH NO DATA", qname, query), false) != SPI_OK_UTILITY)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("failed to create materialized view \"%s\"", name)));
    // The interval travels as text and is parsed by the ::interval cast, so a malformed refresh
    // interval raises here and undoes the view as well.
    if (run(psprintf("INSERT INTO %s (name, source_table, agg_query, watermark_col, refresh_interval, last_watermark) "
                     "VALUES (%s, %s, %s, %s, %s::interval, NULL)",
                     registry_name(), quote_literal_cstr(name), quote_literal_cstr(source),
                     quote_literal_cstr(query), quote_literal_cstr(wcol), quote_literal_cstr(interval)),
            false) != SPI_OK_INSERT)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("failed to register continuous aggregate \"%s\"", name)));
    run(psprintf("REFRESH MATERIALIZED VIEW %s", qname), false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
analytics_drop_cont_agg(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));

    SPI_connect();
    // IF EXISTS lets the registry row be removed even when the view is already gone. Without
    // CASCADE, a view that other objects depend on raises here, and the row then stays too.
    run(psprintf("DROP MATERIALIZED VIEW IF EXISTS %s", quote_identifier(name)), false);
    run(psprintf("DELETE FROM %s WHERE name = %s", registry_name(), quote_literal_cstr(name)), false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
analytics_refresh_cont_agg(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));

    SPI_connect();
    // A failed refresh raises, so last_refresh moves only after a successful one. It records
    // now(), the start of the transaction, not the moment the refresh ended. A view without a
    // registry row is still refreshed; the UPDATE then matches nothing.
    run(psprintf("REFRESH MATERIALIZED VIEW %s", quote_identifier(name)), false);
    run(psprintf("UPDATE %s SET last_refresh = now() WHERE name = %s", registry_name(), quote_literal_cstr(name)),
        false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
analytics_cont_agg_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    MemoryContext caller = CurrentMemoryContext;

    InitMaterializedSRF(fcinfo, 0);
    SPI_connect();
    if (run(psprintf("SELECT name, source_table, watermark_col, refresh_interval::text, last_refresh::text, "
                     "last_watermark::text FROM %s ORDER BY name", registry_name()), true) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to read continuous aggregates")));
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        // The six slots follow the order of the SELECT list, and the function's declared result
        // row must match it. SPI numbers columns from 1, hence c + 1 below.
        Datum       values[6];
        bool        nulls[6];
        for (int c = 0; c < 6; c++)
        {
            values[c] = SPI_getbinval(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, c + 1, &nulls[c]);
        }
        /* the tuplestore copies the values into its own memory */
        MemoryContext spi = MemoryContextSwitchTo(caller);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
        MemoryContextSwitchTo(spi);
    }
    SPI_finish();
    return (Datum) 0;
}

// The steps depend on each other: the view must exist before its schema can be looked up, and the
// function before the trigger can name it. The name and source are each quoted as one identifier,
// so they must be bare names found through the search_path.
extern "C" Datum
analytics_create_projection(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *source = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(2));

    SPI_connect();
    run(psprintf("CREATE MATERIALIZED VIEW %s AS %s", quote_identifier(name), query), false);

    /* the view's own schema qualifies both it and its refresh function */
    Oid         viewid = RangeVarGetRelid(makeRangeVar(NULL, name, -1), NoLock, false);
    char       *nsp = get_namespace_name(get_rel_namespace(viewid));
    char       *qview = quote_qualified_identifier(nsp, name);
    char       *qfn = quote_qualified_identifier(nsp, psprintf("%s_refresh_fn", name));
    // The view name is quoted as an identifier here, and the whole body is quoted again as a
    // literal below, so quotes in a name survive both levels. An AFTER trigger's result is
    // ignored, but a plpgsql trigger function must still return something.
    char       *body = psprintf("BEGIN REFRESH MATERIALIZED VIEW %s; RETURN NULL; END", qview);

    run(psprintf("CREATE OR REPLACE FUNCTION %s() RETURNS trigger LANGUAGE plpgsql "
                 "SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS %s",
                 qfn, quote_literal_cstr(body)), false);
    // New functions are executable by PUBLIC by default. Firing a trigger does not check EXECUTE
    // on its function, so inserts still refresh the view, while other roles can't attach this
    // function to triggers of their own.
    run(psprintf("REVOKE ALL ON FUNCTION %s() FROM PUBLIC", qfn), false);
    // A statement-level trigger refreshes once per INSERT: 1000 rows in one statement cost one
    // full refresh, 1000 single-row statements cost 1000. Updates and deletes do not fire it. The
    // plain REFRESH holds its exclusive lock on the view until the inserting transaction ends.
    run(psprintf("CREATE TRIGGER %s AFTER INSERT ON %s FOR EACH STATEMENT EXECUTE FUNCTION %s()",
                 quote_identifier(psprintf("%s_refresh_trig", name)), quote_identifier(source), qfn), false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
analytics_drop_projection(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *trig = psprintf("%s_refresh_trig", name);
    // The true argument yields an invalid OID when the view is gone. The unqualified names used in
    // that case still let the trigger and function be dropped, found through the search_path.
    Oid         viewid = RangeVarGetRelid(makeRangeVar(NULL, name, -1), NoLock, true);
    const char *qview, *qfn;

    if (OidIsValid(viewid))
    {
        char *nsp = get_namespace_name(get_rel_namespace(viewid));
        qview = quote_qualified_identifier(nsp, name);
        qfn = quote_qualified_identifier(nsp, psprintf("%s_refresh_fn", name));
    }
    else
    {
        qview = quote_identifier(name);
        qfn = quote_identifier(psprintf("%s_refresh_fn", name));
    }

    SPI_connect();
    // The caller doesn't pass the source table, so it is found through the trigger's name. The
    // regclass text is already quoted and qualified where needed, so it goes into DROP TRIGGER as
    // it is; quoting it again would break it.
    if (run(psprintf("SELECT tgrelid::regclass::text FROM pg_catalog.pg_trigger WHERE tgname = %s",
                     quote_literal_cstr(trig)), true) == SPI_OK_SELECT)
    {
        // Each run() in the loop overwrites SPI_processed and SPI_tuptable, so the count and the
        // result are saved first. The saved rows stay valid until SPI_finish.
        uint64 n = SPI_processed;
        SPITupleTable *tt = SPI_tuptable;
        for (uint64 i = 0; i < n; i++)
            run(psprintf("DROP TRIGGER IF EXISTS %s ON %s", quote_identifier(trig),
                         SPI_getvalue(tt->vals[i], tt->tupdesc, 1)), false);
    }
    run(psprintf("DROP FUNCTION IF EXISTS %s() CASCADE", qfn), false);
    run(psprintf("DROP MATERIALIZED VIEW IF EXISTS %s CASCADE", qview), false);
    SPI_finish();
    PG_RETURN_VOID();
}

/* ---- window functions: positions are rows of the partition in window order ---- */

namespace {

/* the value of argument argno at absolute position pos; false when NULL or outside */
bool value_at(WindowObject w, int argno, int64 pos, double *out)
{
    bool isnull, isout;
    // The window API takes an int position, so a larger one counts as outside instead of wrapping
    // in the cast.
    if (pos < 0 || pos > INT_MAX)
        return false;
    // The set-mark argument stays false: moving the mark would let the server discard earlier rows
    // that later calls go back to. The argument must be declared float8, as the datum is read
    // without conversion.
    Datum d = WinGetFuncArgInPartition(w, argno, (int) pos, WINDOW_SEEK_HEAD, false, &isnull, &isout);
    if (isout || isnull)
        return false;
    *out = DatumGetFloat8(d);
    return true;
}

// Tells a NULL row from the end of the partition, which value_at reports alike. The forward scan
// in analytics_interpolate needs this to step over NULLs and still stop at the end.
bool in_partition(WindowObject w, int argno, int64 pos)
{
    bool isnull, isout;
    if (pos < 0 || pos > INT_MAX)
        return false;
    (void) WinGetFuncArgInPartition(w, argno, (int) pos, WINDOW_SEEK_HEAD, false, &isnull, &isout);
    return !isout;
}

Datum moving(FunctionCallInfo fcinfo, bool average)
{
    WindowObject w = PG_WINDOW_OBJECT();
    int64       cur = WinGetCurrentPosition(w);
    bool        isnull;
    // The size is read at the current row, so it may differ from row to row. A NULL size or one
    // below 1 gives NULL.
    Datum       sz = WinGetFuncArgCurrent(w, 1, &isnull);

    if (isnull)
        PG_RETURN_NULL();
    int64 size = DatumGetInt32(sz);
    if (size < 1)
        PG_RETURN_NULL();
    // NULL rows take up a place in the frame but add nothing. With size 3 at position 5, rows 3 to
    // 5 are read; values 4, NULL, 8 give sum 12 and average 6. At position 1 the frame is cut to
    // rows 0 and 1.
    double sum = 0;
    int64 count = 0;
    /* the frame is the caller's size, so a partition costs up to n^2 fetches */
    for (int64 p = Max((int64) 0, cur - size + 1); p <= cur; p++)
    {
        CHECK_FOR_INTERRUPTS();
        double v;
        if (value_at(w, 0, p, &v))
        {
            sum += v;
            count++;
        }
    }
    if (count == 0)
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8(average ? sum / count : sum);
}

} // namespace

extern "C" Datum
analytics_interpolate(PG_FUNCTION_ARGS)
{
    WindowObject w = PG_WINDOW_OBJECT();
    int64       cur = WinGetCurrentPosition(w);
    double      v, p = 0, n = 0;
    // Positions start at 0, so -1 means no neighbour was found. p and n are meaningful only when i
    // and j respectively are set.
    int64       i = -1, j = -1;

    if (value_at(w, 1, cur, &v))
        PG_RETURN_FLOAT8(v);
    /* a long run of NULLs is scanned from each of its rows: n^2 fetches */
    for (int64 k = cur - 1; k >= 0; k--)
    {
        CHECK_FOR_INTERRUPTS();
        if (value_at(w, 1, k, &p))
        {
            i = k;
            break;
        }
    }
    for (int64 k = cur + 1; in_partition(w, 1, k); k++)
    {
        CHECK_FOR_INTERRUPTS();
        if (value_at(w, 1, k, &n))
        {
            j = k;
            break;
        }
    }
    // Interpolation goes by row position, not by time. For 10, NULL, NULL, 40 at positions 0 to 3,
    // row 1 gets 10 + 30 * 1 / 3 = 20 and row 2 gets 30.
    if (i >= 0 && j >= 0)
        PG_RETURN_FLOAT8(p + (n - p) * (double) (cur - i) / (double) (j - i));
    // With a neighbour on one side only, its value is repeated: leading NULLs take the first known
    // value and trailing ones the last. A partition of NULLs stays NULL.
    if (i >= 0)
        PG_RETURN_FLOAT8(p);
    if (j >= 0)
        PG_RETURN_FLOAT8(n);
    PG_RETURN_NULL();
}

extern "C" Datum
analytics_moving_avg(PG_FUNCTION_ARGS)
{
    return moving(fcinfo, true);
}

extern "C" Datum
analytics_moving_sum(PG_FUNCTION_ARGS)
{
    return moving(fcinfo, false);
}

extern "C" Datum
analytics_delta(PG_FUNCTION_ARGS)
{
    WindowObject w = PG_WINDOW_OBJECT();
    int64       cur = WinGetCurrentPosition(w);
    double      v, prev;

    // Only the directly preceding row counts. For 5, NULL, 9 all three rows give NULL: the first
    // has no predecessor, the second no value, the third a NULL predecessor.
    if (cur == 0 || !value_at(w, 0, cur, &v) || !value_at(w, 0, cur - 1, &prev))
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8(v - prev);
}

extern "C" Datum
analytics_rate(PG_FUNCTION_ARGS)
{
    WindowObject w = PG_WINDOW_OBJECT();
    int64       cur = WinGetCurrentPosition(w);
    double      v, prev;
    bool        n1, n2, o1, o2;

    if (cur == 0 || !value_at(w, 0, cur, &v) || !value_at(w, 0, cur - 1, &prev))
        PG_RETURN_NULL();
    // cur fits an int here, because value_at has already turned away larger positions.
    Datum t = WinGetFuncArgInPartition(w, 1, (int) cur, WINDOW_SEEK_HEAD, false, &n1, &o1);
    Datum tp = WinGetFuncArgInPartition(w, 1, (int) cur - 1, WINDOW_SEEK_HEAD, false, &n2, &o2);
    if (n1 || n2 || o1 || o2)
        PG_RETURN_NULL();
    /* two finite timestamps differ by well under 2^63 microseconds, but an
     * infinite one does not: take the difference in floating point */
    double dt = ((double) DatumGetTimestampTz(t) - (double) DatumGetTimestampTz(tp)) / 1000000.0;
    if (dt == 0)
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8((v - prev) / dt);
}

extern "C" Datum
analytics_gap_fill(PG_FUNCTION_ARGS)
{
    FuncCallContext *fctx;
    GapFillState *st;

    if (SRF_IS_FIRSTCALL())
    {
        fctx = SRF_FIRSTCALL_INIT();
        // A NULL bucket, start or end gives an empty set; returning here also means the state is
        // never read unset.
        if (PG_ARGISNULL(1) || PG_ARGISNULL(2) || PG_ARGISNULL(3))
            SRF_RETURN_DONE(fctx);
        Interval   *bucket = PG_GETARG_INTERVAL_P(1);
        // The state must outlive this call, so it goes into the multi-call context. The bucket is
        // copied by value because the argument itself need not last until the next call.
        MemoryContext old = MemoryContextSwitchTo(fctx->multi_call_memory_ctx);
        st = (GapFillState *) palloc(sizeof(GapFillState));
        st->current = PG_GETARG_TIMESTAMPTZ(2);
        st->end_ts = PG_GETARG_TIMESTAMPTZ(3);
        st->bucket = *bucket;
        MemoryContextSwitchTo(old);
        // A rough length with 30-day months, used only to reject zero and negative buckets. It is
        // computed in floating point because a large month count in microseconds would overflow 64
        // bits.
        double len = (double) bucket->month * 30.0 * USECS_PER_DAY + (double) bucket->day * USECS_PER_DAY +
            (double) bucket->time;
        if (len < 1.0)
            st->current = DT_NOEND, st->end_ts = DT_NOBEGIN;    /* nothing to generate */
        fctx->user_fctx = st;
    }
    fctx = SRF_PERCALL_SETUP();
    st = (GapFillState *) fctx->user_fctx;

    // The end is inclusive only when a step lands on it: from 00:00 to 01:00, 30 minutes gives
    // 00:00, 00:30, 01:00, while 25 minutes gives 00:00, 00:25, 00:50. A start after the end gives
    // no rows.
    if (st->current > st->end_ts)
        SRF_RETURN_DONE(fctx);

    TimestampTz result = st->current;
    if (result == st->end_ts)
    {
        /* the last row: no step needed, which also spares a step past the range */
        st->current = DT_NOEND;
        st->end_ts = DT_NOBEGIN;
        SRF_RETURN_NEXT(fctx, TimestampTzGetDatum(result));
    }
    // Each step adds to the previous row, not to the start, so clipping at a month's end stays:
    // January 31 plus monthly steps gives February 28, then March 28 in a common year. Days and
    // months are added in the session's time zone.
    TimestampTz next = DatumGetTimestampTz(DirectFunctionCall2(timestamptz_pl_interval,
                                                               TimestampTzGetDatum(result),
                                                               IntervalPGetDatum(&st->bucket)));
    /* a positive length is not enough: a month forward and four weeks back stands
     * still from a month's last day, and would go on forever */
    if (next <= result)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("gap fill bucket does not move forward from %s",
                        timestamptz_to_str(result))));
    st->current = next;
    SRF_RETURN_NEXT(fctx, TimestampTzGetDatum(result));
}

/* ---- first and last by time ---- */

namespace {

Datum first_last_trans(FunctionCallInfo fcinfo, bool first)
{
    MemoryContext aggctx;

    if (!AggCheckCallContext(fcinfo, &aggctx))
        elog(ERROR, "called in non-aggregate context");

    FirstLastState *st = PG_ARGISNULL(0) ? NULL : (FirstLastState *) PG_GETARG_POINTER(0);
    // A row with a NULL value or time is skipped, and the state stays NULL until a row has both.
    if (PG_ARGISNULL(1) || PG_ARGISNULL(2))
    {
        if (st)
            PG_RETURN_POINTER(st);
        PG_RETURN_NULL();
    }
    TimestampTz t = PG_GETARG_TIMESTAMPTZ(2);
    if (st == NULL)
    {
        st = (FirstLastState *) MemoryContextAllocZero(aggctx, sizeof(FirstLastState));
        // The value's actual type comes from the call expression, so one function can serve many
        // types.
        st->val_type = get_fn_expr_argtype(fcinfo->flinfo, 1);
        st->time_type = TIMESTAMPTZOID;
        get_typlenbyval(st->val_type, &st->val_typlen, &st->val_typbyval);
        get_typlenbyval(st->time_type, &st->time_typlen, &st->time_typbyval);
    }
    else
    {
        TimestampTz kept = DatumGetTimestampTz(st->time);
        // Ties keep the row that arrived first, for both aggregates. With a at 10:00, b at 09:00
        // and c at 09:00, first gives b.
        if (first ? !(t < kept) : !(t > kept))
            PG_RETURN_POINTER(st);
        // Freeing the replaced copy keeps one value per group instead of one per improvement.
        if (!st->val_typbyval)
            pfree(DatumGetPointer(st->value));
    }
    // The argument lives only as long as the current row, so it is copied into the aggregate's
    // context.
    MemoryContext old = MemoryContextSwitchTo(aggctx);
    st->value = datumCopy(PG_GETARG_DATUM(1), st->val_typbyval, st->val_typlen);
    MemoryContextSwitchTo(old);
    st->time = TimestampTzGetDatum(t);
    st->is_set = true;
    PG_RETURN_POINTER(st);
}

// Leaves the state unchanged and returns its value without a copy, so finalizing the same state
// again gives the same answer. A group where no row had both value and time gives NULL.
Datum first_last_final(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    FirstLastState *st = (FirstLastState *) PG_GETARG_POINTER(0);
    if (!st->is_set)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(st->value);
}

} // namespace

extern "C" Datum
analytics_first_transfn(PG_FUNCTION_ARGS)
{
    return first_last_trans(fcinfo, true);
}

extern "C" Datum
analytics_last_transfn(PG_FUNCTION_ARGS)
{
    return first_last_trans(fcinfo, false);
}

extern "C" Datum
analytics_first_finalfn(PG_FUNCTION_ARGS)
{
    return first_last_final(fcinfo);
}

extern "C" Datum
analytics_last_finalfn(PG_FUNCTION_ARGS)
{
    return first_last_final(fcinfo);
}
