/*
 * graph_algorithms.cpp: the SQL-callable graph functions. Each one opens
 * SPI, loads the graph into its own context, computes, materializes its rows
 * and deletes the graph before returning.
 *
 * No C++ object with a destructor lives here: everything is server memory in
 * the graph's context, so an error anywhere releases it with the call.
 */
extern "C" {
#include "postgres.h"
#include "catalog/pg_type_d.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"
}

#include "graph_loader.h"

namespace {

/* Opens SPI; the graph hangs off the caller's context, not SPI's. */
LoadedGraph *
open_and_load(LoadOptions *opt)
{
    MemoryContext caller = CurrentMemoryContext;

    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SPI_connect failed")));
    return graph_load(opt, caller);
}

void
finish(LoadedGraph *g)
{
    MemoryContextDelete(g->cxt);
    SPI_finish();
}

}                               /* namespace */

extern "C" {

PG_FUNCTION_INFO_V1(graph_degree);
Datum
graph_degree(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    LoadOptions opt;
    LoadedGraph *g;
    int64      *indeg, *outdeg, *deg;

    load_opts_init(&opt, fcinfo, 1, 2);
    opt.load_vertices = true;
    InitMaterializedSRF(fcinfo, 0);
    g = open_and_load(&opt);
    indeg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    outdeg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    deg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    for (int64 i = 0; i < g->nedges; i++)
    {
        const GraphEdge &e = g->edges[i];

        outdeg[e.si]++;
        indeg[e.di]++;
        deg[e.si]++;
        if (e.si != e.di)
        {
            deg[e.di]++;
            if (!e.directed)
            {
                outdeg[e.di]++;
                indeg[e.si]++;
            }
        }
    }
    for (int32 v = 0; v < g->nverts; v++)
    {
        Datum       values[4] = {Int64GetDatum(g->ids[v]), Int64GetDatum(indeg[v]),
                                 Int64GetDatum(outdeg[v]), Int64GetDatum(deg[v])};
        bool        nulls[4] = {false, false, false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    finish(g);
    return (Datum) 0;
}

}                               /* extern "C" */
