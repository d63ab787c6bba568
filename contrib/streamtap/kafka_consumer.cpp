/*
 * kafka_consumer.cpp: the registry's SQL functions and the poll of one
 * consumer. This build consumes nothing: a poll reports 0 messages, so no
 * network connection is ever made. Registry changes go through SPI as the
 * calling user, so the tables' own privileges decide who may change them.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
}

#include "streamtap.h"

// Lets SQL callers start, stop and list the consumers in public.streamtap_consumers, and gives the
// worker the function it calls for each running one. Start and stop both go through set_status,
// which only rewrites the row's status; the worker notices when it next lists the running rows.
// The status function joins the registry with public.streamtap_stats and returns the rows in one
// tuplestore. consumer_type must not be NULL here, since it goes straight to strcmp.
int64
kafka_poll_once(int64 consumer_id, const char *consumer_name, const char *consumer_type,
                const char *brokers, const char *topic, const char *group_id)
{
    (void) consumer_id;
    (void) brokers;
    (void) topic;
    (void) group_id;
    if (strcmp(consumer_type, "kinesis") == 0)
        elog(DEBUG1, "streamtap: Kinesis consumer \"%s\" poll deferred (requires bucketlink for HTTP transport)",
             consumer_name);
    return 0;
}

namespace {

// Opens and closes its own SPI connection around a single UPDATE. An UPDATE that matches no row
// still reports SPI_OK_UPDATE, so an unknown name ends without an error.
void
set_status(const char *fn, const char *verb, text *name, const char *status)
{
    // Copied before SPI_connect, so the string lives in the caller's memory context and is still
    // valid for the error message after SPI_finish.
    char       *cname = text_to_cstring(name);
    Oid         argtypes[2] = {TEXTOID, TEXTOID};
    Datum       values[2] = {CStringGetTextDatum(status), PointerGetDatum(name)};
    int         ret;

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
    /* the name travels as a parameter: it never becomes part of the statement */
    ret = SPI_execute_with_args("UPDATE public.streamtap_consumers SET status = $1 "
                                "WHERE consumer_name = $2",
                                2, argtypes, values, NULL, false, 0);
    PopActiveSnapshot();
    SPI_finish();
    if (ret != SPI_OK_UPDATE)
        elog(ERROR, "%s: failed to %s consumer \"%s\"", fn, verb, cname);
}

} // namespace

extern "C" {

// These records tell the function manager to use the version-1 calling convention; the surrounding
// extern "C" keeps the symbols findable by their plain names.
PG_FUNCTION_INFO_V1(kafka_consumer_start);
PG_FUNCTION_INFO_V1(kafka_consumer_stop);
PG_FUNCTION_INFO_V1(kafka_consumer_status);

Datum
kafka_consumer_start(PG_FUNCTION_ARGS)
{
    set_status("kafka_consumer_start", "start", PG_GETARG_TEXT_PP(0), "running");
    PG_RETURN_VOID();
}

Datum
kafka_consumer_stop(PG_FUNCTION_ARGS)
{
    set_status("kafka_consumer_stop", "stop", PG_GETARG_TEXT_PP(0), "stopped");
    PG_RETURN_VOID();
}

Datum
kafka_consumer_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    TupleDesc   tupdesc;
    Tuplestorestate *store;
    MemoryContext oldcxt;

    if (rsinfo == NULL || !IsA(rsinfo, ReturnSetInfo))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("set-valued function called in context that cannot accept a set")));
    // The rows are handed over as a finished tuplestore, so accepting a set is not enough: the
    // caller must also allow materialize mode.
    if (!(rsinfo->allowedModes & SFRM_Materialize))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("materialize mode required")));

    // The caller reads the descriptor and the store after this function has returned, so both must
    // be built in per-query memory.
    oldcxt = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    tupdesc = CreateTemplateTupleDesc(6);
    TupleDescInitEntry(tupdesc, 1, "consumer_name", TEXTOID, -1, 0);
    TupleDescInitEntry(tupdesc, 2, "consumer_type", TEXTOID, -1, 0);
    TupleDescInitEntry(tupdesc, 3, "topic_or_stream", TEXTOID, -1, 0);
    TupleDescInitEntry(tupdesc, 4, "status", TEXTOID, -1, 0);
    TupleDescInitEntry(tupdesc, 5, "messages_received", INT8OID, -1, 0);
    TupleDescInitEntry(tupdesc, 6, "last_polled_at", TIMESTAMPTZOID, -1, 0);
    tupdesc = BlessTupleDesc(tupdesc);
    store = tuplestore_begin_heap(true, false, work_mem);
    MemoryContextSwitchTo(oldcxt);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // A read-only SPI query runs under the active snapshot instead of taking its own, so one has
    // to be pushed first.
    PushActiveSnapshot(GetTransactionSnapshot());
    // Values are stored in binary form without conversion, so the casts must keep matching the
    // types declared in tupdesc. A consumer with no stats row shows 0 messages and a NULL
    // last_polled_at.
    if (SPI_execute("SELECT c.consumer_name::text, c.consumer_type::text, "
                    "c.topic_or_stream::text, c.status::text, "
                    "COALESCE(s.messages_received, 0)::bigint, s.last_polled_at::timestamptz "
                    "FROM public.streamtap_consumers c "
                    "LEFT JOIN public.streamtap_stats s ON s.consumer_id = c.consumer_id "
                    "ORDER BY c.consumer_name", true, 0) != SPI_OK_SELECT)
        elog(ERROR, "could not read the stream consumers");
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        Datum       values[6];
        bool        nulls[6];
        HeapTuple   row = SPI_tuptable->vals[r];

        oldcxt = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
        for (int c = 0; c < 6; c++)
        {
            values[c] = SPI_getbinval(row, SPI_tuptable->tupdesc, c + 1, &nulls[c]);
            // Indexes 0 to 3 are text, copied as variable length (-1); 4 and 5 are bigint and
            // timestamptz, 8 bytes passed by value. A NULL has no datum to copy.
            if (!nulls[c])
                values[c] = datumCopy(values[c], c >= 4, c < 4 ? -1 : 8);
        }
        tuplestore_putvalues(store, tupdesc, values, nulls);
        MemoryContextSwitchTo(oldcxt);
    }
    PopActiveSnapshot();
    SPI_finish();

    // In materialize mode the result travels through rsinfo; the returned datum carries nothing.
    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = store;
    rsinfo->setDesc = tupdesc;
    return (Datum) 0;
}

} // extern "C"
