/*
 * graph_loader.h: the graph catalog as the loader reads it, the in-memory
 * graph one call works on, and the argument helpers every SQL entry point of
 * edgeweave shares.
 *
 * Everything here is plain server memory: a LoadedGraph and all its arrays
 * live in its own memory context and go away with one MemoryContextDelete.
 * Nothing here may keep state between calls.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "utils/array.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"
}

/* edgeweave.cpp: the settings, read at load time */
extern int  graph_max_edges;
extern int  graph_cypher_max_hops;

enum GraphDirection
{
    GDIR_OUT = 0,
    GDIR_IN = 1,
    GDIR_BOTH = 2
};

struct GraphEdge
{
    int64       src;
    int64       dst;
    int32       si;
    int32       di;
    double      weight;
    TimestampTz valid_from;
    TimestampTz valid_to;
    int16       label;
    bool        directed;
    bool        vf_null;
    bool        vt_null;
};

struct LoadedGraph
{
    MemoryContext cxt;
    int         nlabels;
    char      **label_names;
    int64       nedges;
    int64       edges_alloc;
    GraphEdge  *edges;
    int32       nverts;
    int64      *ids;
    HTAB       *idmap;
    int64       nextra;
    int64       extra_alloc;
    int64      *extra_ids;
    bool        has_adj;
    GraphDirection adj_dir;
    int64      *adj_off;
    int32      *adj_to;
    int64      *adj_edge;
};

struct VertexMapEntry
{
    int64       id;
    int32       idx;
};

struct LoadOptions
{
    const char *graph;
    ArrayType  *edge_labels;
    bool        has_as_of;
    TimestampTz as_of;
    bool        load_vertices;
    bool        has_vertex_filter;
    int64       filter_vertex;
    GraphDirection filter_dir;
};

typedef void (*GraphRowCallback) (LoadedGraph *g, HeapTuple tup, TupleDesc desc, void *arg);

void        load_opts_init(LoadOptions *opt, FunctionCallInfo fcinfo, int labels_arg, int as_of_arg);
char       *text_arg(FunctionCallInfo fcinfo, int argno, const char *what);
GraphDirection direction_arg(FunctionCallInfo fcinfo, int argno);
char       *graph_catalog_schema(void);

LoadedGraph *graph_load(const LoadOptions *opt, MemoryContext parent);
void        graph_build_index(LoadedGraph *g);
int32       graph_vertex_index(const LoadedGraph *g, int64 id);
void        graph_build_adjacency(LoadedGraph *g, GraphDirection dir);
void        run_cursor(const char *query, int nargs, Oid *argtypes, Datum *values,
                       const char *nulls, LoadedGraph *g, GraphRowCallback cb, void *arg);

/* the order of one vertex's arcs: far vertex, label, weight, start, load order */
struct ArcSortItem
{
    int32       to;
    int64       edge;
};
int         cmp_arc_items(const GraphEdge *edges, const ArcSortItem *a, const ArcSortItem *b);

/* working arrays of a graph may pass 1 GB on big graphs */
static inline void *
graph_alloc(MemoryContext cxt, bool zero, Size size)
{
    return MemoryContextAllocExtended(cxt, size > 0 ? size : 1,
                                      MCXT_ALLOC_HUGE | (zero ? MCXT_ALLOC_ZERO : 0));
}

/* graph_algorithms.cpp: the computations behind the SQL functions */
void        graph_dijkstra(LoadedGraph *g, int32 s, int32 t, double *dist, int32 *parent);
double     *graph_pagerank_compute(LoadedGraph *g, double damping, int iterations);
int64      *graph_components_compute(LoadedGraph *g);
