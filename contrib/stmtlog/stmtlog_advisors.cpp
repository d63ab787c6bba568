/*
 * stmtlog_advisors.cpp: suggestions read from the server's statistics
 * views: indexes worth creating, indexes never used, tables that need a
 * vacuum.
 *
 * Each advisor is one read-only query run with the caller's rights, so a
 * role sees advice only on what its statistics views show it. Names reach
 * the suggested statements only through format()'s identifier quoting.
 */
extern "C" {
#include "postgres.h"

#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "utils/tuplestore.h"

// Turns fixed queries over the statistics views into set-returning functions. Each entry point
// hands its query to advise, which runs it through SPI and copies the rows into a tuplestore for
// the executor. Columns are matched by position, so a query's select list and the SQL declaration
// of its function must change together.
PG_FUNCTION_INFO_V1(index_advisor_recommend);
PG_FUNCTION_INFO_V1(index_advisor_unused_indexes);
PG_FUNCTION_INFO_V1(autovacuum_suggestions);
}

namespace {

// Yields one row per candidate column, not per table. A table with 500 sequential scans qualifies
// at 40 index scans (500 > 400) but not at 60; idx_scan is NULL when it has no index at all. A
// column found at any position of an existing index is left out, and NOT inherited keeps a parent
// table's second set of statistics from doubling its rows.
constexpr char recommend_sql[] =
    "SELECT s.schemaname || '.' || s.relname, st.attname::text, 'btree', "
    "       'seq_scan=' || s.seq_scan || ' idx_scan=' || coalesce(s.idx_scan, 0)"
    "       || ' n_distinct=' || round(st.n_distinct::numeric, 2)"
    "       || ' correlation=' || round(abs(st.correlation)::numeric, 2), "
    "       format('CREATE INDEX ON %I.%I USING btree (%I)', s.schemaname, s.relname, st.attname) "
    "FROM pg_catalog.pg_stat_user_tables s "
    "JOIN pg_catalog.pg_stats st ON st.schemaname = s.schemaname AND st.tablename = s.relname "
    "     AND NOT st.inherited "
    "WHERE s.seq_scan > 100 AND (s.idx_scan IS NULL OR s.seq_scan > s.idx_scan * 10) "
    "  AND s.n_live_tup > 1000 AND st.n_distinct > 10 AND abs(st.correlation) > 0.3 "
    "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index i "
    "                  JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid "
    "                   AND a.attnum = ANY (i.indkey) "
    "                  WHERE i.indrelid = s.relid AND a.attname = st.attname) "
    "ORDER BY s.seq_scan DESC LIMIT 50";

// Primary key and unique indexes are left out because they enforce a constraint even when no query
// scans them. The count runs from the last statistics reset, so zero covers only that period.
constexpr char unused_sql[] =
    "SELECT s.schemaname || '.' || s.indexrelname, s.schemaname || '.' || s.relname, "
    "       pg_catalog.pg_size_pretty(pg_catalog.pg_relation_size(s.indexrelid)), s.idx_scan "
    "FROM pg_catalog.pg_stat_user_indexes s "
    "JOIN pg_catalog.pg_index i ON i.indexrelid = s.indexrelid "
    "WHERE s.idx_scan = 0 AND NOT i.indisprimary AND NOT i.indisunique "
    "ORDER BY pg_catalog.pg_relation_size(s.indexrelid) DESC LIMIT 50";

// The first matching CASE branch wins: 3000 dead to 12000 live rows is 25.00 percent and gets the
// VACUUM advice, 15 percent the scale factor advice. With no live rows the percentage shows 0 and
// only the last two branches can apply. greatest() guards the division because SQL does not
// promise to test n_live_tup = 0 first.
constexpr char vacuum_sql[] =
    "SELECT schemaname || '.' || relname, n_dead_tup, n_live_tup, "
    "       CASE WHEN n_live_tup > 0 "
    "            THEN round(n_dead_tup::numeric / n_live_tup * 100, 2) ELSE 0 END, "
    "       coalesce(last_autovacuum::text, 'never'), "
    "       CASE WHEN n_live_tup > 0 AND n_dead_tup::float8 / n_live_tup > 0.2 "
    "            THEN 'VACUUM ANALYZE recommended - dead tuple ratio > 20%' "
    "            WHEN n_live_tup > 0 AND n_dead_tup::float8 / n_live_tup > 0.1 "
    "            THEN 'Consider lowering autovacuum_vacuum_scale_factor for this table' "
    "            WHEN last_autovacuum IS NULL AND n_dead_tup > 10000 "
    "            THEN 'Autovacuum has never run - check autovacuum settings' "
    "            ELSE 'Monitor - dead tuple count is elevated' END "
    "FROM pg_catalog.pg_stat_user_tables "
    "WHERE n_dead_tup > 1000 "
    "  AND (n_live_tup = 0 OR n_dead_tup::float8 / greatest(n_live_tup, 1) > 0.05) "
    "ORDER BY n_dead_tup DESC LIMIT 50";

/*
 * Runs sql and returns its rows converted through their text forms into the
 * columns the caller's declaration expects.
 */
Datum
advise(FunctionCallInfo fcinfo, const char *who, const char *sql)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    AttInMetadata *attinmeta;
    int         ret;

    // Sets up setResult and setDesc, which the code below uses, so it must come first. It and the
    // input metadata also precede SPI_connect, which switches to a memory context that SPI_finish
    // frees.
    InitMaterializedSRF(fcinfo, 0);
    attinmeta = TupleDescGetAttInMetadata(rsinfo->setDesc);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "%s: SPI_connect failed", who);
    // The true makes SPI refuse commands that are not read-only, and 0 sets no row limit; the
    // queries bring their own LIMIT.
    ret = SPI_execute(sql, true, 0);
    if (ret != SPI_OK_SELECT)
        ereport(ERROR,
                errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("%s: SPI_execute failed: %s", who, SPI_result_code_string(ret)));
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        int         natts = rsinfo->setDesc->natts;
        char      **values = (char **) palloc(sizeof(char *) * natts);
        MemoryContext old;
        HeapTuple   tup;

        // SPI numbers columns from 1. A NULL comes back as a null pointer, which
        // BuildTupleFromCStrings turns into a NULL column again.
        for (int i = 0; i < natts; i++)
            values[i] = SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, i + 1);
        old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
        tup = BuildTupleFromCStrings(attinmeta, values);
        // The tuplestore keeps its own copy, so the rows outlive SPI_finish, which releases the
        // SPI result and the values arrays.
        tuplestore_puttuple(rsinfo->setResult, tup);
        MemoryContextSwitchTo(old);
    }
    SPI_finish();
    // The rows travel in setResult; the returned Datum carries nothing.
    return (Datum) 0;
}

} // namespace

extern "C" {

// The name passed along only labels error messages and does not select the query.
Datum
index_advisor_recommend(PG_FUNCTION_ARGS)
{
    return advise(fcinfo, "index_advisor_recommend", recommend_sql);
}

Datum
index_advisor_unused_indexes(PG_FUNCTION_ARGS)
{
    return advise(fcinfo, "index_advisor_unused_indexes", unused_sql);
}

Datum
autovacuum_suggestions(PG_FUNCTION_ARGS)
{
    return advise(fcinfo, "autovacuum_suggestions", vacuum_sql);
}

} // extern "C"
