/*
 * burstplan.cpp: runs a caller's query, its EXPLAIN ANALYZE or a timing
 * loop under one fixed set of settings that favour large analytical
 * queries, and reports those settings.
 *
 * The caller's SQL runs through SPI with the caller's own rights; the
 * settings are SET LOCAL, so they end with the calling transaction. No
 * state is kept between calls.
 */
#include <time.h>

extern "C" {
#include "postgres.h"

#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(vectorize_query);
PG_FUNCTION_INFO_V1(vectorize_explain);
PG_FUNCTION_INFO_V1(vectorize_status);
PG_FUNCTION_INFO_V1(vectorize_benchmark);
}

#include "norvane/spi_stream.h"

namespace {

struct VectorizeGUC
{
	const char *name;
	const char *value;
};

constexpr VectorizeGUC vectorize_gucs[] = {
	{"work_mem", "256MB"},
	{"max_parallel_workers_per_gather", "4"},
	{"parallel_tuple_cost", "0.001"},
	{"parallel_setup_cost", "100"},
	{"jit", "on"},
	{"jit_above_cost", "10000"},
	{"jit_inline_above_cost", "50000"},
	{"jit_optimize_above_cost", "50000"},
};

constexpr const char *status_guc_names[] = {
	"work_mem", "max_parallel_workers_per_gather", "max_parallel_workers",
	"parallel_tuple_cost", "parallel_setup_cost", "jit", "jit_above_cost",
	"jit_inline_above_cost", "jit_optimize_above_cost", "enable_parallel_append",
	"enable_parallel_hash", "enable_hashagg", "enable_hashjoin",
};

void
apply_vectorize_gucs()
{
	for (const VectorizeGUC &g : vectorize_gucs)
	{
		char	   *cmd = psprintf("SET LOCAL %s = '%s'", g.name, g.value);

		if (SPI_execute(cmd, false, 0) < 0)
			ereport(WARNING, (errmsg("burstplan: failed to set %s", g.name)));
		pfree(cmd);
	}
}

char *
sql_text_arg(FunctionCallInfo fcinfo)
{
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("sql_text must not be NULL")));
	return text_to_cstring(PG_GETARG_TEXT_PP(0));
}

void
begin_frame()
{
	if (SPI_connect() != SPI_OK_CONNECT)
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("burstplan: SPI_connect failed")));
	PushActiveSnapshot(GetTransactionSnapshot());
	apply_vectorize_gucs();
}

void
end_frame()
{
	PopActiveSnapshot();
	SPI_finish();
}

double
elapsed_ms(const struct timespec &a, const struct timespec &b)
{
	return (double) (b.tv_sec - a.tv_sec) * 1000.0 + (double) (b.tv_nsec - a.tv_nsec) / 1000000.0;
}

}							/* namespace */

/*
 * Values are carried as text from the query's columns into the types the
 * caller declared, so any query shape fits any column definition list
 * whose types can read the text.
 */
Datum
vectorize_query(PG_FUNCTION_ARGS)
{
	char	   *sql = sql_text_arg(fcinfo);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	TupleDesc	expected = rsinfo->setDesc;
	int			natts = expected->natts;
	Oid		   *infuncs = (Oid *) palloc(sizeof(Oid) * Max(natts, 1));
	Oid		   *ioparams = (Oid *) palloc(sizeof(Oid) * Max(natts, 1));
	FmgrInfo   *inputs = (FmgrInfo *) palloc(sizeof(FmgrInfo) * Max(natts, 1));

	for (int j = 0; j < natts; j++)
	{
		getTypeInputInfo(TupleDescAttr(expected, j)->atttypid, &infuncs[j], &ioparams[j]);
		fmgr_info(infuncs[j], &inputs[j]);
	}
	Datum	   *values = (Datum *) palloc(sizeof(Datum) * Max(natts, 1));
	bool	   *nulls = (bool *) palloc(sizeof(bool) * Max(natts, 1));
	FmgrInfo   *outfuncs = (FmgrInfo *) palloc(sizeof(FmgrInfo) * Max(natts, 1));
	int			nout = -1;		/* the query's columns read, known from its first row */

	begin_frame();

	/*
	 * Each row is converted and stored as the executor makes it: the set
	 * spills to disk past the caller's work_mem (the tuplestore was made
	 * before the settings raised it), never held whole in SPI.
	 */
	int			rc = norvane::spi_stream(sql, 0, nullptr, nullptr, nullptr, true, [&](TupleTableSlot *slot) {
		TupleDesc	qdesc = slot->tts_tupleDescriptor;

		if (nout < 0)
		{
			nout = Min(natts, qdesc->natts);
			for (int j = 0; j < nout; j++)
			{
				Oid			outfunc;
				bool		varlena;

				getTypeOutputInfo(TupleDescAttr(qdesc, j)->atttypid, &outfunc, &varlena);
				fmgr_info_cxt(outfunc, &outfuncs[j], rsinfo->econtext->ecxt_per_query_memory);
			}
		}
		for (int j = 0; j < natts; j++)
		{
			nulls[j] = j >= nout || slot->tts_isnull[j];
			values[j] = nulls[j] ? (Datum) 0
				: InputFunctionCall(&inputs[j], OutputFunctionCall(&outfuncs[j], slot->tts_values[j]),
									ioparams[j], TupleDescAttr(expected, j)->atttypmod);
		}
		tuplestore_putvalues(rsinfo->setResult, expected, values, nulls);
	});

	if (rc < 0)
	{
		end_frame();
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("burstplan: query execution failed: %s", sql)));
	}
	end_frame();
	return (Datum) 0;
}

Datum
vectorize_explain(PG_FUNCTION_ARGS)
{
	char	   *sql = sql_text_arg(fcinfo);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	begin_frame();
	char	   *cmd = psprintf("EXPLAIN (ANALYZE, BUFFERS, FORMAT TEXT) %s", sql);
	int			rc = SPI_execute(cmd, false, 0);

	if (rc < 0)
	{
		end_frame();
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("burstplan: EXPLAIN failed for query: %s", sql)));
	}
	Datum		v;
	bool		n = false;

	v = CStringGetTextDatum("-- Norvane Vectorize: Analytical Execution Plan --");
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &v, &n);
	if (SPI_tuptable)
		for (uint64 i = 0; i < SPI_processed; i++)
		{
			char	   *line = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);

			n = line == NULL;
			v = n ? (Datum) 0 : CStringGetTextDatum(line);
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &v, &n);
		}
	n = false;
	v = CStringGetTextDatum("-- Vectorize GUCs: work_mem=256MB, parallel_workers=4, jit=on --");
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &v, &n);
	end_frame();
	return (Datum) 0;
}

Datum
vectorize_status(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	for (const char *name : status_guc_names)
	{
		const char *val = GetConfigOptionByName(name, NULL, true);
		Datum		v[2] = {CStringGetTextDatum(name), val ? CStringGetTextDatum(val) : (Datum) 0};
		bool		n[2] = {false, val == NULL};

		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, n);
	}
	return (Datum) 0;
}

Datum
vectorize_benchmark(PG_FUNCTION_ARGS)
{
	char	   *sql = sql_text_arg(fcinfo);
	int			iterations = PG_ARGISNULL(1) ? 10 : PG_GETARG_INT32(1);

	if (iterations < 1)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("iterations must be at least 1")));
	if (iterations > 10000)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("iterations must not exceed 10000")));
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	/* the rows are not wanted: none is kept, however many the query makes */
	SPIExecuteOptions discard;

	memset(&discard, 0, sizeof(discard));
	discard.read_only = true;
	discard.dest = None_Receiver;

	InitMaterializedSRF(fcinfo, 0);
	begin_frame();
	for (int i = 1; i <= iterations; i++)
	{
		struct timespec a,
					b;

		CHECK_FOR_INTERRUPTS();
		clock_gettime(CLOCK_MONOTONIC, &a);
		int			rc = SPI_execute_extended(sql, &discard);

		if (rc < 0)
		{
			end_frame();
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("burstplan: benchmark query failed at iteration %d: %s", i, sql)));
		}
		clock_gettime(CLOCK_MONOTONIC, &b);
		Datum		v[2] = {Int32GetDatum(i), Float8GetDatum(elapsed_ms(a, b))};
		bool		n[2] = {false, false};

		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, n);
	}
	end_frame();
	return (Datum) 0;
}
