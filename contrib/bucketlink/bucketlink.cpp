/*
 * bucketlink.cpp: the SQL functions: read the named credential, dispatch to
 * the provider's client, log GET, PUT and DELETE in bucketlink_log.
 *
 * The label, URI and messages reach SQL only as parameters. No remote call is
 * made before the credential was read and its provider recognised, and no
 * secret of the credential is copied into the log or into a message.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
#include "varatt.h"
}

#include "bucketlink.h"
#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace {

// Returned by value: provider is held inline, while config points to a jsonb copy in the memory
// context that was current when fetch_credential_config was called, so it lives only as long as
// that context.
struct Credential
{
    char        provider[32];
    Jsonb      *config;
};

// Looks the label up through SPI and hands back a Credential that outlives the SPI session. A
// missing label or a null config raises an error, so callers never have to test for an absent
// credential.
Credential
fetch_credential_config(const char *label)
{
    Credential  c;
    Oid         argtypes[1] = {TEXTOID};
    Datum       args[1] = {CStringGetTextDatum(label)};
    MemoryContext caller = CurrentMemoryContext;

    // Zeroing leaves provider as an empty string when the column is null; dispatch then rejects it
    // as unknown.
    memset(&c, 0, sizeof(c));
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // A read-only SPI query runs under the active snapshot instead of taking its own, so one is
    // pushed first and popped before SPI_finish.
    PushActiveSnapshot(GetTransactionSnapshot());
    if (SPI_execute_with_args("SELECT provider, config FROM public.bucketlink_credentials "
                              "WHERE label = $1 LIMIT 1", 1, argtypes, args, NULL, true, 1)
        != SPI_OK_SELECT)
        elog(ERROR, "could not read bucketlink_credentials");
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_NO_DATA_FOUND),
                 errmsg("bucketlink: credential label \"%s\" not found", label)));

    bool        isnull;
    Datum       prov = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

    // A name longer than 31 bytes is cut to fit the buffer. The cut name still cannot match the
    // short names dispatch accepts, so it ends in the unknown-provider error.
    if (!isnull)
        strlcpy(c.provider, TextDatumGetCString(prov), sizeof(c.provider));

    Datum       cfg = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &isnull);

    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("bucketlink: credential \"%s\" has null config", label)));

    // SPI_connect made a context of its own current, and SPI_finish frees it along with the result
    // row. The jsonb must therefore be copied into the caller's context before SPI_finish, or
    // config would dangle.
    MemoryContext old = MemoryContextSwitchTo(caller);

    c.config = DatumGetJsonbPCopy(cfg);
    MemoryContextSwitchTo(old);
    PopActiveSnapshot();
    SPI_finish();
    return c;
}

enum class Provider
{
    S3,
    HTTP
};

// Chooses the client by exact, case-sensitive name, so "s3" is accepted but "S3" raises an error.
// The callers evaluate it before choosing which client function to call.
Provider
dispatch(const Credential &c)
{
    if (strcmp(c.provider, "s3") == 0)
        return Provider::S3;
    // Both names share the HTTP client, which is why its functions also take c.provider while the
    // S3 ones do not.
    if (strcmp(c.provider, "gcs") == 0 || strcmp(c.provider, "azure") == 0)
        return Provider::HTTP;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("bucketlink: unknown provider \"%s\"", c.provider)));
    pg_unreachable();
}

/* Milliseconds since start, for the log's duration_ms. */
double
elapsed_ms(TimestampTz start)
{
    // TimestampTz counts microseconds, so a difference of 2500 gives 2.5 ms. GetCurrentTimestamp
    // reads the clock on each call, unlike the transaction's start time, which would make every
    // duration zero.
    return (double) (GetCurrentTimestamp() - start) / 1000.0;
}

// Inserts one row in the caller's transaction, so the row stays only if that transaction commits.
// A null message is stored as SQL NULL.
void
log_operation(const char *op, const char *uri, int64 bytes, bool success, const char *message,
              double duration_ms)
{
    Oid         argtypes[6] = {TEXTOID, TEXTOID, INT8OID, BOOLOID, TEXTOID, FLOAT8OID};
    Datum       args[6] = {CStringGetTextDatum(op), CStringGetTextDatum(uri), Int64GetDatum(bytes),
                           BoolGetDatum(success), message ? CStringGetTextDatum(message) : (Datum) 0,
                           Float8GetDatum(duration_ms)};
    // SPI marks a null parameter with 'n' and any other with a space. The placeholder Datum for an
    // absent message is never read because its flag is 'n'.
    char        nulls[6] = {' ', ' ', ' ', ' ', message ? ' ' : 'n', ' '};

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
    // Parameters are numbered by their place in args, not by column order: duration_ms is the
    // fourth column but takes $6, the last array element. Reordering either side means changing
    // argtypes, args and nulls together.
    if (SPI_execute_with_args("INSERT INTO public.bucketlink_log (operation, uri, bytes_transferred, "
                              "duration_ms, success, error_message) VALUES ($1, $2, $3, $6, $4, $5)",
                              6, argtypes, args, nulls, false, 0) != SPI_OK_INSERT)
        elog(ERROR, "could not write bucketlink_log");
    PopActiveSnapshot();
    SPI_finish();
}

// Passes the client's NULL through unchanged; both GET functions turn it into SQL NULL rather than
// an error.
bytea *
do_get(const char *uri, const Credential &c)
{
    return dispatch(c) == Provider::S3 ? s3_object_get(uri, c.config)
        : http_object_get(uri, c.config, c.provider);
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(bucketlink_get);
PG_FUNCTION_INFO_V1(bucketlink_get_text);
PG_FUNCTION_INFO_V1(bucketlink_put);
PG_FUNCTION_INFO_V1(bucketlink_list);
PG_FUNCTION_INFO_V1(bucketlink_delete);

Datum
bucketlink_get(PG_FUNCTION_ARGS)
{
    char       *uri = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Credential  c = fetch_credential_config(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    // Started after the credential lookup, so the logged duration covers the remote call and not
    // the SPI read.
    TimestampTz start = GetCurrentTimestamp();
    bytea      *obj = do_get(uri, c);

    // The object carries a full four-byte length header, which is taken off the count: a VARSIZE
    // of 1028 is logged as 1024 bytes. A NULL object is logged as 0 bytes with success false.
    log_operation("GET", uri, obj ? (int64) VARSIZE(obj) - VARHDRSZ : 0, obj != NULL, NULL,
                  elapsed_ms(start));
    if (obj == NULL)
        PG_RETURN_NULL();
    PG_RETURN_BYTEA_P(obj);
}

Datum
bucketlink_get_text(PG_FUNCTION_ARGS)
{
    char       *uri = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Credential  c = fetch_credential_config(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    bytea      *obj = do_get(uri, c);

    if (obj == NULL)
        PG_RETURN_NULL();
    /* text must be valid in the database encoding; bytes that are not are refused */
    (void) pg_verifymbstr(VARDATA(obj), VARSIZE(obj) - VARHDRSZ, false);
    // bytea and text share the same varlena layout, so the verified bytes are returned without a
    // copy.
    PG_RETURN_TEXT_P((text *) obj);
}

Datum
bucketlink_put(PG_FUNCTION_ARGS)
{
    char       *uri = text_to_cstring(PG_GETARG_TEXT_PP(0));
    bytea      *data = PG_GETARG_BYTEA_PP(1);
    Credential  c = fetch_credential_config(text_to_cstring(PG_GETARG_TEXT_PP(2)));
    TimestampTz start = GetCurrentTimestamp();
    bool        ok = dispatch(c) == Provider::S3 ? s3_object_put(uri, data, c.config)
        : http_object_put(uri, data, c.config, c.provider);

    // The argument was fetched in packed form and may have a one-byte header, so its length is
    // taken with VARSIZE_ANY_EXHDR; plain VARSIZE would misread a short value.
    log_operation("PUT", uri, ok ? (int64) VARSIZE_ANY_EXHDR(data) : 0, ok, ok ? NULL : "PUT failed",
                  elapsed_ms(start));
    if (!ok)
        ereport(ERROR,
                (errcode(ERRCODE_IO_ERROR),
                 errmsg("bucketlink: PUT to \"%s\" failed", uri)));
    PG_RETURN_VOID();
}

Datum
bucketlink_delete(PG_FUNCTION_ARGS)
{
    char       *uri = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Credential  c = fetch_credential_config(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    TimestampTz start = GetCurrentTimestamp();
    bool        ok = dispatch(c) == Provider::S3 ? s3_object_delete(uri, c.config)
        : http_object_delete(uri, c.config, c.provider);

    log_operation("DELETE", uri, 0, ok, ok ? NULL : "DELETE failed", elapsed_ms(start));
    if (!ok)
        ereport(ERROR,
                (errcode(ERRCODE_IO_ERROR),
                 errmsg("bucketlink: DELETE \"%s\" failed", uri)));
    PG_RETURN_VOID();
}

// Returns the whole listing in materialize mode: the rows go into a tuplestore that the executor
// reads after this single call.
Datum
bucketlink_list(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *prefix = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *label = text_to_cstring(PG_GETARG_TEXT_PP(1));
    int32       max_keys = PG_GETARG_INT32(2);
    TupleDesc   tupdesc;
    Tuplestorestate *store;
    MemoryContext old;
    BucketlinkList list = {NULL, 0, 0};

    if (rsinfo == NULL || !IsA(rsinfo, ReturnSetInfo))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("set-valued function called in context that cannot accept a set")));
    if (!(rsinfo->allowedModes & SFRM_Materialize))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("materialize mode required")));
    // Checked before the credential is read, so an out-of-range limit costs no lookup and no
    // remote call.
    if (max_keys < 1 || max_keys > 1000)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("bucketlink: max_keys must be between 1 and 1000")));

    // The descriptor and the tuplestore are read after this function returns, so they must live in
    // per-query memory. The context is switched back before the credential and listing are
    // fetched, keeping those out of it.
    old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    tupdesc = CreateTemplateTupleDesc(4);
    TupleDescInitEntry(tupdesc, 1, "key", TEXTOID, -1, 0);
    TupleDescInitEntry(tupdesc, 2, "size_bytes", INT8OID, -1, 0);
    TupleDescInitEntry(tupdesc, 3, "last_modified", TIMESTAMPTZOID, -1, 0);
    TupleDescInitEntry(tupdesc, 4, "etag", TEXTOID, -1, 0);
    tupdesc = BlessTupleDesc(tupdesc);
    // Random access is allowed, and rows beyond work_mem spill to disk.
    store = tuplestore_begin_heap(true, false, work_mem);
    MemoryContextSwitchTo(old);

    Credential  c = fetch_credential_config(label);
    bool        ok = dispatch(c) == Provider::S3
        ? s3_object_list(prefix, c.config, max_keys, &list)
        : http_object_list(prefix, c.config, c.provider, max_keys, &list);

    /* an empty answer must mean "no objects", never "could not ask" */
    if (!ok)
        ereport(ERROR,
                (errcode(ERRCODE_IO_ERROR),
                 errmsg("bucketlink: listing \"%s\" failed", prefix)));

    // With a count of zero the loop is skipped and the caller gets an empty set.
    for (int i = 0; i < list.count; i++)
    {
        BucketlinkListResult *it = &list.items[i];
        Datum       values[4];
        bool        nulls[4] = {false, false, false, false};

        values[0] = CStringGetTextDatum(it->key);
        values[1] = Int64GetDatum(it->size_bytes);
        // Zero or a negative time becomes NULL. Others are converted from Unix seconds to the
        // server's epoch of 2000-01-01 UTC, so 946684800 becomes timestamp 0.
        if (it->last_modified > 0)
            values[2] = TimestampTzGetDatum(time_t_to_timestamptz((pg_time_t) it->last_modified));
        else
            nulls[2] = true;
        // An empty etag is reported as NULL, not as an empty string.
        if (it->etag[0])
            values[3] = CStringGetTextDatum(it->etag);
        else
            nulls[3] = true;
        // The tuplestore keeps its own copy of the row, so values and nulls can be reused on the
        // next pass.
        tuplestore_putvalues(store, tupdesc, values, nulls);
    }
    // These three fields carry the result to the executor; the Datum returned below is ignored in
    // this mode.
    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = store;
    rsinfo->setDesc = tupdesc;
    return (Datum) 0;
}

} // extern "C"
