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
#include "common/pg_prng.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
}

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph_loader.h"

namespace {

/* Opens SPI; the graph hangs off the caller's context, not SPI's. */
LoadedGraph *
open_and_load(LoadOptions *opt)
{
    // Read this before SPI_connect, which makes a context of its own current. Read afterwards, it
    // would tie the graph to memory that SPI_finish releases.
    MemoryContext caller = CurrentMemoryContext;

    // SPI is still open when this function returns, since callers go on to use it. Each return
    // path after a load therefore has to go through finish().
    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SPI_connect failed")));
    return graph_load(opt, caller);
}

// Ends what open_and_load() began. The rows must already be in the tuplestore, because the graph
// and every array taken from graph_array() go away here; nothing reached through g may be read
// afterwards.
void
finish(LoadedGraph *g)
{
    MemoryContextDelete(g->cxt);
    SPI_finish();
}

// Appends one result row. InitMaterializedSRF must have run first, as it sets up setResult and
// setDesc. The tuplestore forms its own tuple from the values, so the caller may free or reuse
// them at once.
inline void
put_row(FunctionCallInfo fcinfo, Datum *values, bool *nulls)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

// Allocates n elements, not bytes, that live as long as the graph. With zero = false the contents
// are undefined, so such callers fill each slot before reading it.
template <typename T>
T *
graph_array(LoadedGraph *g, int64 n, bool zero = true)
{
    return static_cast<T *>(graph_alloc(g->cxt, zero, sizeof(T) * n));
}

/* int8[] of ids, built in the current (SPI) context; the tuplestore copies it */
Datum
id_array(const int64 *ids, int n)
{
    // The request is never smaller than one element, so an empty list still gets a real buffer;
    // the array built from it then has no elements.
    Datum      *d = static_cast<Datum *>(palloc(sizeof(Datum) * Max(n, 1)));

    for (int i = 0; i < n; i++)
        d[i] = Int64GetDatum(ids[i]);
    return PointerGetDatum(construct_array_builtin(d, n, INT8OID));
}

/* ids along the parent chain, start first */
Datum
parent_path(const LoadedGraph *g, const int32 *parent, int32 v, int len)
{
    int64      *ids = static_cast<int64 *>(palloc(sizeof(int64) * Max(len, 1)));

    // Parent links lead back to the start, so the array is filled from its end. len must be the
    // exact number of vertices on the chain: a vertex at depth 2 needs len 3. After the last step
    // v is the start's parent, -1, and is not used as an index again.
    for (int i = len - 1; i >= 0; i--)
    {
        ids[i] = g->ids[v];
        v = parent[v];
    }
    return id_array(ids, len);
}

// Splits an int8[] into datums and null flags allocated in the current context. FLOAT8PASSBYVAL
// fits because int8 and float8 are both eight bytes and are passed the same way. NULL elements are
// not refused here; the callers skip them.
void
int8_elements(ArrayType *arr, Datum **elems, bool **nulls, int *n)
{
    deconstruct_array(arr, INT8OID, sizeof(int64), FLOAT8PASSBYVAL, TYPALIGN_DOUBLE, elems, nulls, n);
}

/*
 * Paths are as long as the graph is deep: built per row and dropped once the
 * tuplestore has its copy, or a long chain would hold them all at once.
 */
MemoryContext
row_context(LoadedGraph *g)
{
    // Being a child of the graph's context, it disappears with the graph in finish() and needs no
    // delete of its own.
    return AllocSetContextCreate(g->cxt, "edgeweave row", ALLOCSET_DEFAULT_SIZES);
}

// An SQL NULL for the direction means outgoing edges; other values are parsed by direction_arg().
GraphDirection
optional_direction(FunctionCallInfo fcinfo, int argno)
{
    return PG_ARGISNULL(argno) ? GDIR_OUT : direction_arg(fcinfo, argno);
}

// dist is the distance known when the entry was pushed. It is not updated later, so it can be
// larger than the vertex's current distance.
struct HeapItem
{
    double      dist;
    int32       v;
};

// A binary heap stored in an array: the children of slot i are at 2i + 1 and 2i + 2, and no parent
// has a larger dist than its children. n slots are in use out of cap allocated.
struct MinHeap
{
    HeapItem   *items;
    int64       n;
    int64       cap;
    MemoryContext cxt;
};

// Opens a hole at the end and moves it up until the parent is no larger, then fills it once.
// Pushing 3 onto distances 1, 5, 4 starts at slot 3; its parent in slot 1 holds 5 and moves down,
// the root holds 1 and stops the climb, so 3 lands in slot 1.
void
heap_push(MinHeap *h, double dist, int32 v)
{
    int64       i;

    if (h->n == h->cap)
    {
        // Doubling relies on cap starting above zero; graph_dijkstra() starts it at 64. The huge
        // variant is needed because lazy deletion can leave far more entries than vertices, which
        // may pass the ordinary allocation limit.
        h->cap *= 2;
        h->items = static_cast<HeapItem *>(repalloc_huge(h->items, sizeof(HeapItem) * h->cap));
    }
    i = h->n++;
    while (i > 0)
    {
        int64       p = (i - 1) / 2;

        if (!(dist < h->items[p].dist))
            break;
        h->items[i] = h->items[p];
        i = p;
    }
    h->items[i] = HeapItem{dist, v};
}

/*
 * Writes v's distinct far vertices into buf in adjacency order; mark[w] ==
 * stamp says w was taken in this call, so marks never need clearing.
 */
int64
distinct_neighbors(const LoadedGraph *g, int32 v, int32 *buf, int64 *mark, int64 stamp)
{
    int64       n = 0;

    // adj_off[v] to adj_off[v + 1] is v's slice of the adjacency arrays; it is empty for a vertex
    // without edges in the chosen direction.
    for (int64 k = g->adj_off[v]; k < g->adj_off[v + 1]; k++)
    {
        int32       w = g->adj_to[k];

        // Parallel edges repeat a far vertex, and only its first entry is kept: 5, 7, 5 gives 5, 7
        // and a result of 2. buf needs room for every vertex. Callers start mark at -1 and count
        // stamps up from 0, so a fresh mark never matches.
        if (mark[w] != stamp)
        {
            mark[w] = stamp;
            buf[n++] = w;
        }
    }
    return n;
}

}                               /* namespace */

/*
 * Dijkstra with lazy deletion: a vertex may sit in the heap several times and
 * stale entries are skipped once it is settled. Stops when t is settled.
 */
void
graph_dijkstra(LoadedGraph *g, int32 s, int32 t, double *dist, int32 *parent)
{
    bool       *settled = graph_array<bool>(g, g->nverts);
    MinHeap     h;

    for (int32 v = 0; v < g->nverts; v++)
    {
        // Infinity means not reached, and callers test for it. A parent of -1 ends the chain,
        // which is also how the start vertex is recognised.
        dist[v] = std::numeric_limits<double>::infinity();
        parent[v] = -1;
    }
    h.cxt = g->cxt;
    h.cap = 64;
    h.n = 0;
    h.items = static_cast<HeapItem *>(graph_alloc(g->cxt, false, sizeof(HeapItem) * h.cap));
    dist[s] = 0;
    heap_push(&h, 0, s);
    while (h.n > 0)
    {
        // The root is copied out first because the sift below overwrites slot 0.
        HeapItem    top = h.items[0];
        HeapItem    last = h.items[--h.n];
        int64       i = 0;

        /* move the last item to the root and sift it down */
        for (;;)
        {
            // The hole left at the root sinks along the smaller child until the last item fits. If
            // the heap held one item, h.n is now 0, the loop ends at once and nothing is written
            // back.
            int64       c = 2 * i + 1;

            if (c >= h.n)
                break;
            if (c + 1 < h.n && h.items[c + 1].dist < h.items[c].dist)
                c++;
            if (last.dist <= h.items[c].dist)
                break;
            h.items[i] = h.items[c];
            i = c;
        }
        if (h.n > 0)
            h.items[i] = last;

        CHECK_FOR_INTERRUPTS();
        int32       u = top.v;

        // Example of a stale entry: w is pushed at distance 9 and later at 5. The 5 comes out
        // first and settles w; when the 9 surfaces it is dropped here.
        if (settled[u])
            continue;
        settled[u] = true;
        // Vertices that are not settled by now may hold distances that are still too large. The
        // caller must read dist only along t's parent chain, where every vertex is settled.
        if (u == t)
            break;
        for (int64 k = g->adj_off[u]; k < g->adj_off[u + 1]; k++)
        {
            int32       w = g->adj_to[k];
            double      nd;

            // With non-negative weights no later route can improve a settled vertex.
            // graph_shortest_path() checks the weights before it calls this function.
            if (settled[w])
                continue;
            // adj_to gives the far vertex and adj_edge the position in the edge list, where the
            // weight is stored.
            nd = dist[u] + g->edges[g->adj_edge[k]].weight;
            if (nd < dist[w])
            {
                dist[w] = nd;
                parent[w] = u;
                // The older entry for w stays in the heap. Adding a second one avoids having to
                // track where each vertex sits.
                heap_push(&h, nd, w);
            }
        }
    }
    pfree(h.items);
    pfree(settled);
}

// Power iteration over the adjacency, which must already be built for outgoing edges. It needs at
// least one vertex, because it divides by n. The returned array belongs to the graph's context;
// zero iterations return the uniform start value 1/n.
double *
graph_pagerank_compute(LoadedGraph *g, double damping, int iterations)
{
    int64       n = g->nverts;
    double     *rank = graph_array<double>(g, n, false);
    double     *next = graph_array<double>(g, n, false);

    for (int64 v = 0; v < n; v++)
        rank[v] = 1.0 / n;
    for (int it = 0; it < iterations; it++)
    {
        double      dangling = 0;
        double      base;

        CHECK_FOR_INTERRUPTS();
        memset(next, 0, sizeof(double) * n);
        for (int64 j = 0; j < n; j++)
        {
            int64       deg = g->adj_off[j + 1] - g->adj_off[j];

            // A vertex with no outgoing edge has nowhere to send its rank. It is collected and
            // spread over all vertices below; otherwise the total would shrink with each round.
            if (deg == 0)
            {
                dangling += rank[j];
                continue;
            }
            // The rank is split per adjacency entry, so two parallel edges to the same vertex pass
            // it two shares.
            double      share = rank[j] / deg;

            for (int64 k = g->adj_off[j]; k < g->adj_off[j + 1]; k++)
                next[g->adj_to[k]] += share;
        }
        // This is the part each vertex gets regardless of its edges. With n = 4, damping 0.85 and
        // 0.2 of the rank dangling it is 0.0375 + 0.0425 = 0.08. The ranks keep summing to 1,
        // apart from rounding.
        base = (1.0 - damping) / n + dangling * damping / n;
        for (int64 v = 0; v < n; v++)
            next[v] = next[v] * damping + base;
        // The buffers trade roles rather than being copied, so rank holds the newest values both
        // for the next round and after the loop.
        std::swap(rank, next);
    }
    pfree(next);
    return rank;
}

namespace {

// Finds the root of x's set, a root being its own parent. It shortens the path as it walks, so it
// writes to parent even though it looks like a lookup.
int32
uf_find(int32 *parent, int32 x)
{
    while (parent[x] != x)
    {
        // Points x at its grandparent and continues from there. For 4 -> 3 -> 2 -> 1 with root 1,
        // a search from 4 leaves 4 pointing at 2 and 2 pointing at 1. At a child of the root the
        // grandparent is the root itself.
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

}                               /* namespace */

// Union-find over the plain edge list, so no adjacency is needed and edge direction plays no part.
// Entry v of the result is the smallest vertex id in v's component. The caller gets an array in
// the graph's context; the working arrays are freed here.
int64 *
graph_components_compute(LoadedGraph *g)
{
    int32       n = g->nverts;
    int32      *parent = graph_array<int32>(g, n, false);
    int32      *size = graph_array<int32>(g, n, false);
    int64      *comp = graph_array<int64>(g, n, false);
    int64      *root_min = graph_array<int64>(g, n, false);
    bool       *seen = graph_array<bool>(g, n);

    for (int32 v = 0; v < n; v++)
    {
        parent[v] = v;
        size[v] = 1;
    }
    for (int64 i = 0; i < g->nedges; i++)
    {
        int32       a, b;

        // Looks for a cancel request once per 65536 edges, as the work for one edge is tiny.
        if ((i & 65535) == 0)
            CHECK_FOR_INTERRUPTS();
        a = uf_find(parent, g->edges[i].si);
        b = uf_find(parent, g->edges[i].di);
        if (a == b)
            continue;
        /* the larger set's root stays; on a tie the source side's */
        if (size[b] > size[a])
            std::swap(a, b);
        // Hanging the smaller tree under the larger keeps the search paths short. size is kept
        // current for roots alone; the entry of b is stale from here on and is not read again.
        parent[b] = a;
        size[a] += size[b];
    }
    /* ids ascend with the index, so a root's first member is its smallest */
    for (int32 v = 0; v < n; v++)
    {
        int32       r = uf_find(parent, v);

        // With ids 10, 20, 30 and one edge from 30 to 20, the tie makes index 2 the root. Index 1
        // reaches that root first and records 20, so 20 and 30 both report 20, while 10 reports
        // itself.
        if (!seen[r])
        {
            seen[r] = true;
            root_min[r] = g->ids[v];
        }
        comp[v] = root_min[r];
    }
    pfree(parent);
    pfree(size);
    pfree(root_min);
    pfree(seen);
    return comp;
}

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
    // Set before the load, as in the other functions that return a row for each vertex of the
    // graph.
    opt.load_vertices = true;
    InitMaterializedSRF(fcinfo, 0);
    g = open_and_load(&opt);
    indeg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    outdeg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    deg = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * g->nverts));
    for (int64 i = 0; i < g->nedges; i++)
    {
        const GraphEdge &e = g->edges[i];

        if ((i & 0xFFFF) == 0)
            CHECK_FOR_INTERRUPTS();
        // A directed edge adds one to out at its source, one to in at its target and one to the
        // degree of each. An undirected edge adds in and out at both ends but still one degree
        // each. A self-loop adds one to in, out and degree of its vertex. So degree is not always
        // in plus out.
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
    // Index order is ascending id order, so the rows come out sorted by vertex id.
    for (int32 v = 0; v < g->nverts; v++)
    {
        Datum       values[4] = {Int64GetDatum(g->ids[v]), Int64GetDatum(indeg[v]),
                                 Int64GetDatum(outdeg[v]), Int64GetDatum(deg[v])};
        bool        nulls[4] = {false, false, false, false};

        CHECK_FOR_INTERRUPTS();
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_neighbors);
Datum
graph_neighbors(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    int32       vi;

    load_opts_init(&opt, fcinfo, 2, 4);
    dir = optional_direction(fcinfo, 3);
    InitMaterializedSRF(fcinfo, 0);
    // A NULL vertex gives an empty result. The test comes after InitMaterializedSRF, so the empty
    // set is valid, and before SPI is opened, so there is nothing to finish.
    if (PG_ARGISNULL(1))
        return (Datum) 0;
    // The filter has to name the same vertex and direction that the adjacency is built and read
    // with below.
    opt.has_vertex_filter = true;
    opt.filter_vertex = PG_GETARG_INT64(1);
    opt.filter_dir = dir;
    g = open_and_load(&opt);
    graph_build_adjacency(g, dir);
    vi = graph_vertex_index(g, opt.filter_vertex);
    // A negative index means the vertex is not in the loaded graph; the result is then empty and
    // no error is raised.
    if (vi >= 0)
    {
        for (int64 k = g->adj_off[vi]; k < g->adj_off[vi + 1]; k++)
        {
            const GraphEdge &e = g->edges[g->adj_edge[k]];
            const char *word;
            Datum       values[6];
            bool        nulls[6] = {false, false, false, false, e.vf_null, e.vt_null};

            CHECK_FOR_INTERRUPTS();
            // An undirected edge is labelled so whatever the requested direction. For a directed
            // one, OUT or IN already settles the word; otherwise the stored source decides, which
            // makes a self-loop read "out".
            if (!e.directed)
                word = "undirected";
            else if (dir == GDIR_OUT)
                word = "out";
            else if (dir == GDIR_IN)
                word = "in";
            else
                word = e.si == vi ? "out" : "in";
            // The adjacency names the far end whichever way the edge is stored. Parallel edges
            // each give a row, since they can differ in label, weight and validity.
            values[0] = Int64GetDatum(g->ids[g->adj_to[k]]);
            values[1] = CStringGetTextDatum(g->label_names[e.label]);
            values[2] = CStringGetTextDatum(word);
            values[3] = Float8GetDatum(e.weight);
            values[4] = TimestampTzGetDatum(e.valid_from);
            values[5] = TimestampTzGetDatum(e.valid_to);
            put_row(fcinfo, values, nulls);
        }
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_bfs);
Datum
graph_bfs(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    // NULL means no limit in practice: the largest int32 is a depth no search here can exceed.
    int32       max_depth = PG_ARGISNULL(2) ? PG_INT32_MAX : PG_GETARG_INT32(2);
    int64       start;
    int32       s;
    int32      *depth, *parent, *queue;
    int64       qhead = 0, qtail = 0;
    MemoryContext rowcxt;

    if (max_depth < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("max_depth must not be negative")));
    load_opts_init(&opt, fcinfo, 3, 4);
    dir = optional_direction(fcinfo, 5);
    InitMaterializedSRF(fcinfo, 0);
    if (PG_ARGISNULL(1))
        return (Datum) 0;
    start = PG_GETARG_INT64(1);
    g = open_and_load(&opt);
    graph_build_adjacency(g, dir);
    s = graph_vertex_index(g, start);
    // A start vertex that is not in the loaded graph still reaches itself: one row with depth 0
    // and a path holding just its id.
    if (s < 0)
    {
        Datum       values[3] = {Int64GetDatum(start), Int32GetDatum(0), id_array(&start, 1)};
        bool        nulls[3] = {false, false, false};

        put_row(fcinfo, values, nulls);
        finish(g);
        return (Datum) 0;
    }
    depth = graph_array<int32>(g, g->nverts, false);
    parent = graph_array<int32>(g, g->nverts, false);
    // A vertex enters the queue at most once, so one slot per vertex is enough and the queue never
    // wraps.
    queue = graph_array<int32>(g, g->nverts, false);
    for (int32 v = 0; v < g->nverts; v++)
        depth[v] = -1;
    depth[s] = 0;
    parent[s] = -1;
    queue[qtail++] = s;
    while (qhead < qtail)
    {
        int32       u = queue[qhead++];

        CHECK_FOR_INTERRUPTS();
        // A vertex at the limit is reported but not expanded. With max_depth 0 just the start
        // vertex comes back.
        if (depth[u] >= max_depth)
            continue;
        for (int64 k = g->adj_off[u]; k < g->adj_off[u + 1]; k++)
        {
            int32       w = g->adj_to[k];

            // The queue yields vertices in order of depth, so the first visit uses the fewest
            // edges and later ones are ignored. The first parent found is the one the path shows.
            if (depth[w] >= 0)
                continue;
            depth[w] = depth[u] + 1;
            parent[w] = u;
            queue[qtail++] = w;
        }
    }
    rowcxt = row_context(g);
    // Everything ever queued is still in the array, so it serves as the result list, ordered by
    // depth and without the unreached vertices.
    for (int64 i = 0; i < qtail; i++)
    {
        int32       v = queue[i];
        MemoryContext old = MemoryContextSwitchTo(rowcxt);
        Datum       values[3] = {Int64GetDatum(g->ids[v]), Int32GetDatum(depth[v]),
                                 parent_path(g, parent, v, depth[v] + 1)};
        bool        nulls[3] = {false, false, false};

        put_row(fcinfo, values, nulls);
        MemoryContextSwitchTo(old);
        MemoryContextReset(rowcxt);
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_shortest_path);
Datum
graph_shortest_path(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    int64       src, dst;
    int32       s, t;
    double     *dist;
    int32      *parent;

    load_opts_init(&opt, fcinfo, 3, 4);
    dir = optional_direction(fcinfo, 5);
    InitMaterializedSRF(fcinfo, 0);
    if (PG_ARGISNULL(1) || PG_ARGISNULL(2))
        return (Datum) 0;
    src = PG_GETARG_INT64(1);
    dst = PG_GETARG_INT64(2);
    g = open_and_load(&opt);
    // Answered before the weight check and the index lookup, so a vertex outside the loaded graph
    // also has a path to itself at cost 0.
    if (src == dst)
    {
        Datum       values[3] = {Int32GetDatum(0), Int64GetDatum(src), Float8GetDatum(0.0)};
        bool        nulls[3] = {false, false, false};

        put_row(fcinfo, values, nulls);
        finish(g);
        return (Datum) 0;
    }
    for (int64 i = 0; i < g->nedges; i++)
    {
        const GraphEdge &e = g->edges[i];

        // Written as a negated comparison so that NaN fails as well. All loaded edges are checked,
        // including those the search would never touch, so the outcome does not depend on the
        // route taken.
        if (!(e.weight >= 0) || std::isinf(e.weight))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("edge weights must be finite and non-negative for shortest paths"),
                     errdetail("Edge %lld -> %lld of label \"%s\" has weight %g.",
                               (long long) e.src, (long long) e.dst,
                               g->label_names[e.label], e.weight)));
    }
    graph_build_adjacency(g, dir);
    s = graph_vertex_index(g, src);
    t = graph_vertex_index(g, dst);
    if (s < 0 || t < 0)
    {
        finish(g);
        return (Datum) 0;
    }
    dist = graph_array<double>(g, g->nverts, false);
    parent = graph_array<int32>(g, g->nverts, false);
    graph_dijkstra(g, s, t, dist, parent);
    // t keeps an infinite distance when no route exists, and the result is then empty.
    if (!std::isinf(dist[t]))
    {
        int32       len = 0;
        int32      *chain;

        // Walks the chain once to count it, then again to fill the array from its end, so the rows
        // start at the source.
        for (int32 v = t; v >= 0; v = parent[v])
            len++;
        chain = graph_array<int32>(g, len, false);
        for (int32 v = t, i = len - 1; v >= 0; v = parent[v], i--)
            chain[i] = v;
        // Each row holds the step, the vertex and the cost up to it. For 1 -> 2 with weight 2 and
        // 2 -> 3 with weight 1.5 the rows are (0, 1, 0), (1, 2, 2) and (2, 3, 3.5).
        for (int32 i = 0; i < len; i++)
        {
            Datum       values[3] = {Int32GetDatum(i), Int64GetDatum(g->ids[chain[i]]),
                                     Float8GetDatum(dist[chain[i]])};
            bool        nulls[3] = {false, false, false};

            put_row(fcinfo, values, nulls);
        }
    }
    finish(g);
    return (Datum) 0;
}

}                               /* extern "C" */

namespace {

/* Paths share their prefixes: a vertex's path is its id after its predecessor's. */
struct PathNode
{
    int64       id;
    // NULL at the start vertex. Nodes are not changed once built: an improved arrival gets a new
    // node, and paths that already lead through the old one keep their shape.
    const PathNode *prev;
    int32       len;
};

// Allocates in the graph's context whatever context is current, because a node can be shared by
// many paths and must last until the rows are written.
const PathNode *
path_node(LoadedGraph *g, int64 id, const PathNode *prev)
{
    PathNode   *p = static_cast<PathNode *>(MemoryContextAlloc(g->cxt, sizeof(PathNode)));

    p->id = id;
    p->prev = prev;
    p->len = prev ? prev->len + 1 : 1;
    return p;
}

Datum
path_array(const PathNode *p)
{
    int64      *ids = static_cast<int64 *>(palloc(sizeof(int64) * p->len));
    // The length is copied first because the loop moves p back along the chain while it fills the
    // array from the end.
    int         n = p->len;

    for (int i = n - 1; i >= 0; i--, p = p->prev)
        ids[i] = p->id;
    return id_array(ids, n);
}

}                               /* namespace */

extern "C" {

/*
 * Earliest arrival with a hop limit, edges being instantaneous events at
 * their valid_from. Pass k relaxes only the vertices whose arrival changed
 * in pass k-1, from their arrival as committed before this pass, so after
 * pass k every arrival is the earliest over walks of at most k edges.
 */
PG_FUNCTION_INFO_V1(graph_temporal_paths);
Datum
graph_temporal_paths(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    int64       start;
    TimestampTz start_time;
    int32       max_hops;
    int32       s, n;
    bool       *reached, *changed;
    TimestampTz *arr_commit, *arr_cur;
    int32      *hops, *pred, *active, *next;
    const PathNode **path_commit, **path_cur;
    int64       nactive = 0;
    MemoryContext rowcxt;

    // A missing start time is an error, while a missing start vertex gives an empty result further
    // down.
    if (PG_ARGISNULL(2))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("start_time must not be NULL")));
    start_time = PG_GETARG_TIMESTAMPTZ(2);
    max_hops = PG_ARGISNULL(3) ? PG_INT32_MAX : PG_GETARG_INT32(3);
    if (max_hops < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("max_hops must not be negative")));
    load_opts_init(&opt, fcinfo, 4, -1);
    dir = optional_direction(fcinfo, 5);
    InitMaterializedSRF(fcinfo, 0);
    if (PG_ARGISNULL(1))
        return (Datum) 0;
    start = PG_GETARG_INT64(1);
    g = open_and_load(&opt);
    graph_build_adjacency(g, dir);
    s = graph_vertex_index(g, start);
    if (s < 0)
    {
        Datum       values[4] = {Int64GetDatum(start), TimestampTzGetDatum(start_time),
                                 Int32GetDatum(0), id_array(&start, 1)};
        bool        nulls[4] = {false, false, false, false};

        put_row(fcinfo, values, nulls);
        finish(g);
        return (Datum) 0;
    }
    n = g->nverts;
    reached = graph_array<bool>(g, n);
    changed = graph_array<bool>(g, n);
    // arr_commit and path_commit hold the state at the end of the previous pass; arr_cur and
    // path_cur collect the improvements of the running one. Reading from one and writing to the
    // other is what keeps a pass to a single extra edge.
    arr_commit = graph_array<TimestampTz>(g, n);
    arr_cur = graph_array<TimestampTz>(g, n);
    hops = graph_array<int32>(g, n);
    pred = graph_array<int32>(g, n);
    active = graph_array<int32>(g, n, false);
    next = graph_array<int32>(g, n, false);
    path_commit = graph_array<const PathNode *>(g, n);
    path_cur = graph_array<const PathNode *>(g, n);

    reached[s] = true;
    arr_commit[s] = arr_cur[s] = start_time;
    path_commit[s] = path_cur[s] = path_node(g, start, NULL);
    pred[s] = -1;
    active[nactive++] = s;

    // k is 64 bits wide so that it can step past the largest int32 when there is no hop limit. The
    // loop also ends once a pass changes nothing.
    for (int64 k = 1; k <= max_hops && nactive > 0; k++)
    {
        int64       nnext = 0;

        for (int64 a = 0; a < nactive; a++)
        {
            int32       u = active[a];

            CHECK_FOR_INTERRUPTS();
            for (int64 x = g->adj_off[u]; x < g->adj_off[u + 1]; x++)
            {
                const GraphEdge &e = g->edges[g->adj_edge[x]];
                int32       w = g->adj_to[x];

                // An edge can be taken at or after the arrival at u, never before. Starting at
                // time 10 with s -> a at 12 and a -> b at 11 and 15, the edge at 11 is missed and
                // b is reached at 15. An edge without valid_from has no time and cannot be used.
                if (e.vf_null || e.valid_from < arr_commit[u])
                    continue;
                // Only a strictly earlier arrival replaces the present one, so on a tie the first
                // edge found stays. The start vertex is never replaced, as no usable edge lies
                // before start_time.
                if (reached[w] && !(e.valid_from < arr_cur[w]))
                    continue;
                reached[w] = true;
                arr_cur[w] = e.valid_from;
                hops[w] = (int32) k;
                pred[w] = u;
                // w may improve several times within a pass but is listed once, so next cannot
                // outgrow its n slots.
                if (!changed[w])
                {
                    changed[w] = true;
                    next[nnext++] = w;
                }
            }
        }
        /* new paths read the predecessors' paths as committed before this pass */
        for (int64 a = 0; a < nnext; a++)
            path_cur[next[a]] = path_node(g, g->ids[next[a]], path_commit[pred[next[a]]]);
        // Commits in a separate loop, after all new paths are built. Done in one loop, a vertex
        // whose predecessor also changed in this pass could pick up the predecessor's new path,
        // which does not belong to the arrival it used.
        for (int64 a = 0; a < nnext; a++)
        {
            int32       w = next[a];

            changed[w] = false;
            arr_commit[w] = arr_cur[w];
            path_commit[w] = path_cur[w];
        }
        // Since ties go to the first edge found, the order of the active list affects which path
        // is kept. Sorting makes it follow the vertex index instead of the order of discovery.
        std::sort(next, next + nnext);
        std::swap(active, next);
        nactive = nnext;
    }
    rowcxt = row_context(g);
    for (int32 v = 0; v < n; v++)
    {
        if (!reached[v])
            continue;
        MemoryContext old = MemoryContextSwitchTo(rowcxt);
        Datum       values[4] = {Int64GetDatum(g->ids[v]), TimestampTzGetDatum(arr_commit[v]),
                                 Int32GetDatum(hops[v]), path_array(path_commit[v])};
        bool        nulls[4] = {false, false, false, false};

        put_row(fcinfo, values, nulls);
        MemoryContextSwitchTo(old);
        MemoryContextReset(rowcxt);
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_pagerank);
Datum
graph_pagerank(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    double      damping = PG_ARGISNULL(1) ? 0.85 : PG_GETARG_FLOAT8(1);
    int32       iterations = PG_ARGISNULL(2) ? 20 : PG_GETARG_INT32(2);
    double     *rank;

    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(damping >= 0 && damping <= 1))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("damping must be between 0 and 1")));
    if (iterations < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("iterations must not be negative")));
    load_opts_init(&opt, fcinfo, 3, 4);
    opt.load_vertices = true;
    InitMaterializedSRF(fcinfo, 0);
    g = open_and_load(&opt);
    // An empty graph returns no rows; graph_pagerank_compute() would divide by its vertex count.
    if (g->nverts > 0)
    {
        // The direction is fixed because the computation takes each adjacency slice to be the
        // vertex's outgoing edges.
        graph_build_adjacency(g, GDIR_OUT);
        rank = graph_pagerank_compute(g, damping, iterations);
        for (int32 v = 0; v < g->nverts; v++)
        {
            Datum       values[2] = {Int64GetDatum(g->ids[v]), Float8GetDatum(rank[v])};
            bool        nulls[2] = {false, false};

            CHECK_FOR_INTERRUPTS();
            put_row(fcinfo, values, nulls);
        }
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_connected_components);
Datum
graph_connected_components(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    int64      *comp;

    load_opts_init(&opt, fcinfo, 1, 2);
    opt.load_vertices = true;
    InitMaterializedSRF(fcinfo, 0);
    g = open_and_load(&opt);
    // Works from the edge list alone, hence no graph_build_adjacency() call here.
    comp = graph_components_compute(g);
    for (int32 v = 0; v < g->nverts; v++)
    {
        Datum       values[2] = {Int64GetDatum(g->ids[v]), Int64GetDatum(comp[v])};
        bool        nulls[2] = {false, false};

        CHECK_FOR_INTERRUPTS();
        put_row(fcinfo, values, nulls);
    }
    finish(g);
    return (Datum) 0;
}

PG_FUNCTION_INFO_V1(graph_sample_neighbors);
Datum
graph_sample_neighbors(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    ArrayType  *fan_arr;
    Datum      *fan_d, *seed_d;
    bool       *fan_n, *seed_n;
    int         nfan, nseed;
    pg_prng_state prng;
    int32      *frontier, *next, *buf;
    int64      *mark, *taken;
    int64       nfront = 0, stamp = 0;

    if (PG_ARGISNULL(2))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("fanouts must not be NULL")));
    fan_arr = PG_GETARG_ARRAYTYPE_P(2);
    deconstruct_array_builtin(fan_arr, INT4OID, &fan_d, &fan_n, &nfan);
    // All fanouts are checked before the graph is loaded, so a bad value late in the array fails
    // early and not after some hops.
    for (int i = 0; i < nfan; i++)
    {
        if (fan_n[i])
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                     errmsg("fanouts must not contain NULL")));
        if (DatumGetInt32(fan_d[i]) < -1)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("fanout must be -1 (all neighbors) or >= 0")));
    }
    load_opts_init(&opt, fcinfo, 3, 4);
    dir = optional_direction(fcinfo, 6);
    InitMaterializedSRF(fcinfo, 0);
    if (PG_ARGISNULL(1))
        return (Datum) 0;
    // A given seed makes the random choices repeatable for the same graph and arguments. Without
    // one the generator takes strong random bytes, or the current time if those cannot be had.
    if (!PG_ARGISNULL(5))
        pg_prng_seed(&prng, (uint64) (int64) PG_GETARG_INT32(5));
    else if (!pg_prng_strong_seed(&prng))
        pg_prng_seed(&prng, (uint64) GetCurrentTimestamp());
    int8_elements(PG_GETARG_ARRAYTYPE_P(1), &seed_d, &seed_n, &nseed);

    g = open_and_load(&opt);
    if (g->nverts == 0)
    {
        finish(g);
        return (Datum) 0;
    }
    graph_build_adjacency(g, dir);
    frontier = graph_array<int32>(g, g->nverts, false);
    next = graph_array<int32>(g, g->nverts, false);
    buf = graph_array<int32>(g, g->nverts, false);
    mark = graph_array<int64>(g, g->nverts, false);
    taken = graph_array<int64>(g, g->nverts, false);
    // -1 matches neither a stamp nor a hop number, both of which start at 0. In taken, 0 stands
    // for the seeds and h for the hop that last put the vertex on a frontier.
    for (int32 v = 0; v < g->nverts; v++)
        mark[v] = taken[v] = -1;
    for (int i = 0; i < nseed; i++)
    {
        int32       v;

        // NULL seeds and ids that are not in the loaded graph are passed over without an error.
        if (seed_n[i] || (v = graph_vertex_index(g, DatumGetInt64(seed_d[i]))) < 0)
            continue;
        // A seed given twice is expanded once.
        if (taken[v] != 0)
        {
            taken[v] = 0;
            frontier[nfront++] = v;
        }
    }
    // Hop h expands the current frontier using the fanout at position h - 1 and builds the next
    // frontier. It stops early when a hop adds no vertex.
    for (int h = 1; h <= nfan && nfront > 0; h++)
    {
        int32       f = DatumGetInt32(fan_d[h - 1]);
        int64       nnext = 0;

        for (int64 a = 0; a < nfront; a++)
        {
            int32       u = frontier[a];
            int64       cnt, keep;

            CHECK_FOR_INTERRUPTS();
            cnt = distinct_neighbors(g, u, buf, mark, stamp++);
            if (f == -1 || f >= cnt)
                keep = cnt;
            else if (f == 0)
                keep = 0;
            else
            {
                // A partial shuffle: step i swaps a random one of the remaining entries into place
                // i, giving f distinct neighbors with equal chances. With 5 neighbors and f = 2 it
                // draws from positions 0 to 4, then 1 to 4. Here f is below cnt, so the range is
                // never empty.
                for (int64 i = 0; i < f; i++)
                {
                    int64       j = (int64) pg_prng_uint64_range(&prng, i, cnt - 1);

                    std::swap(buf[i], buf[j]);
                }
                // Puts the sample in index order, so the rows do not show the order of the draws.
                std::sort(buf, buf + f);
                keep = f;
            }
            for (int64 i = 0; i < keep; i++)
            {
                int32       w = buf[i];
                Datum       values[3] = {Int32GetDatum(h), Int64GetDatum(g->ids[u]),
                                         Int64GetDatum(g->ids[w])};
                bool        nulls[3] = {false, false, false};

                put_row(fcinfo, values, nulls);
                // Each sampled edge gives a row, but its far vertex joins the next frontier once
                // per hop. The test is against this hop alone, so a vertex seen in an earlier hop,
                // or a seed, can be expanded again.
                if (taken[w] != h)
                {
                    taken[w] = h;
                    next[nnext++] = w;
                }
            }
        }
        std::swap(frontier, next);
        nfront = nnext;
    }
    finish(g);
    return (Datum) 0;
}

}                               /* extern "C" */

namespace {

// The hash table finds its key at the start of an entry, so id must remain the first field. vals
// is a separate allocation of dim values in the graph's context.
struct FeatureEntry
{
    int64       id;
    int32       dim;
    double     *vals;
};

// Receives one row of the feature query: the vertex id, then its vector as float8[]. arg is the
// hash table that graph_node_features() reads its vectors from.
void
feature_row_cb(LoadedGraph *, HeapTuple tup, TupleDesc desc, void *arg)
{
    HTAB       *features = static_cast<HTAB *>(arg);
    bool        isnull;
    int64       id = DatumGetInt64(SPI_getbinval(tup, desc, 1, &isnull));
    Datum       d = SPI_getbinval(tup, desc, 2, &isnull);
    FeatureEntry *fe;
    bool        found;
    Datum      *elems;
    bool       *enulls;
    int         n;

    /* a missing vector is no vector; only NULL elements inside one are refused */
    if (isnull)
        return;
    deconstruct_array_builtin(DatumGetArrayTypeP(d), FLOAT8OID, &elems, &enulls, &n);
    for (int i = 0; i < n; i++)
        if (enulls[i])
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                     errmsg("feature of vertex %lld contains NULL elements", (long long) id)));
    fe = static_cast<FeatureEntry *>(hash_search(features, &id, HASH_ENTER, &found));
    // The first vector stored for an id is kept. Labels are read in label order, so an id found in
    // two label tables takes its feature from the earlier label.
    if (!found)
    {
        fe->dim = n;
        fe->vals = static_cast<double *>(palloc(sizeof(double) * Max(n, 1)));
        for (int i = 0; i < n; i++)
            fe->vals[i] = DatumGetFloat8(elems[i]);
    }
    /* this runs in the graph's context: drop what one row needed */
    pfree(elems);
    pfree(enulls);
}

}                               /* namespace */

extern "C" {

PG_FUNCTION_INFO_V1(graph_node_features);
Datum
graph_node_features(PG_FUNCTION_ARGS)
{
    LoadOptions opt;
    LoadedGraph *g;
    GraphDirection dir;
    char       *column;
    Datum      *req_d;
    bool       *req_n;
    int         nreq;
    int32      *buf;
    int64      *mark, *needed_ids;
    bool       *needed;
    int64       nneeded = 0, stamp = 0;
    HASHCTL     ctl;
    HTAB       *features;
    char       *schema;
    uint64      nlab;
    char      **ltbl, **lkey, **lcat, **lelem;
    double     *sum;

    column = text_arg(fcinfo, 2, "feature_column");
    load_opts_init(&opt, fcinfo, 3, 4);
    dir = optional_direction(fcinfo, 5);
    InitMaterializedSRF(fcinfo, 0);
    if (PG_ARGISNULL(1))
        return (Datum) 0;
    // The requested ids are walked twice: first to collect which neighbors need a vector, so that
    // just those are fetched, then to average the vectors per requested vertex.
    int8_elements(PG_GETARG_ARRAYTYPE_P(1), &req_d, &req_n, &nreq);

    g = open_and_load(&opt);
    graph_build_adjacency(g, dir);
    buf = graph_array<int32>(g, g->nverts, false);
    mark = graph_array<int64>(g, g->nverts, false);
    needed = graph_array<bool>(g, g->nverts);
    needed_ids = graph_array<int64>(g, g->nverts, false);
    for (int32 v = 0; v < g->nverts; v++)
        mark[v] = -1;
    for (int i = 0; i < nreq; i++)
    {
        int32       v;
        int64       cnt;

        CHECK_FOR_INTERRUPTS();
        if (req_n[i] || (v = graph_vertex_index(g, DatumGetInt64(req_d[i]))) < 0)
            continue;
        cnt = distinct_neighbors(g, v, buf, mark, stamp++);
        for (int64 k = 0; k < cnt; k++)
        {
            // Requested vertices may share neighbors; the flag lists each one once, which also
            // keeps needed_ids within its size.
            if (!needed[buf[k]])
            {
                needed[buf[k]] = true;
                needed_ids[nneeded++] = g->ids[buf[k]];
            }
        }
    }

    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(int64);
    ctl.entrysize = sizeof(FeatureEntry);
    ctl.hcxt = g->cxt;
    // HASH_BLOBS compares the int8 keys as raw bytes, and HASH_CONTEXT places the table under the
    // graph's context so that finish() releases it too.
    features = hash_create("edgeweave features", Max(16, nneeded), &ctl,
                           HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);

    schema = graph_catalog_schema();
    {
        // Gives one row per vertex label whose table has a live column of that name, with the type
        // category of the column. The element category is filled for array types and is NULL for
        // the rest because of the left join.
        char       *sql = psprintf("SELECT v.table_name::text, v.key_column, t.typcategory::text, "
                                   "et.typcategory::text FROM %s.edgeweave_vertex_labels v "
                                   "JOIN pg_catalog.pg_attribute a ON a.attrelid = v.table_name "
                                   " AND a.attname = $2::pg_catalog.name AND a.attnum > 0 "
                                   "AND NOT a.attisdropped "
                                   "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                                   "LEFT JOIN pg_catalog.pg_type et ON t.typcategory = 'A' "
                                   "AND et.oid = t.typelem WHERE v.graph_name = $1 ORDER BY v.label",
                                   schema);
        Oid         types[2] = {TEXTOID, TEXTOID};
        Datum       values[2] = {CStringGetTextDatum(opt.graph), CStringGetTextDatum(column)};
        int         ret = SPI_execute_with_args(sql, 2, types, values, NULL, true, 0);

        if (ret < 0)
            ereport(ERROR,
                    (errcode(ERRCODE_INTERNAL_ERROR),
                     errmsg("SPI_execute_with_args failed: %s", SPI_result_code_string(ret))));
    }
    // Copied at once because later SPI calls overwrite SPI_processed.
    nlab = SPI_processed;
    if (nlab == 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_COLUMN),
                 errmsg("no vertex label of graph \"%s\" has a column \"%s\"", opt.graph, column)));
    ltbl = static_cast<char **>(palloc(sizeof(char *) * nlab));
    lkey = static_cast<char **>(palloc(sizeof(char *) * nlab));
    lcat = static_cast<char **>(palloc(sizeof(char *) * nlab));
    lelem = static_cast<char **>(palloc(sizeof(char *) * nlab));
    for (uint64 i = 0; i < nlab; i++)
    {
        HeapTuple   row = SPI_tuptable->vals[i];
        TupleDesc   desc = SPI_tuptable->tupdesc;

        // SPI_getvalue returns freshly allocated strings, so the names outlive the result table
        // that is freed after this loop.
        ltbl[i] = SPI_getvalue(row, desc, 1);
        lkey[i] = SPI_getvalue(row, desc, 2);
        lcat[i] = SPI_getvalue(row, desc, 3);
        lelem[i] = SPI_getvalue(row, desc, 4);
    }
    SPI_freetuptable(SPI_tuptable);

    if (nneeded > 0)
    {
        // One array holds all needed ids and is passed to each label's query; a label's table
        // returns the ones it contains.
        Datum       idarr = id_array(needed_ids, (int) nneeded);

        for (uint64 i = 0; i < nlab; i++)
        {
            const char *qk = quote_identifier(lkey[i]);
            const char *qc = quote_identifier(column);
            StringInfoData q;
            Oid         types[1] = {INT8ARRAYOID};
            Datum       values[1] = {idarr};

            initStringInfo(&q);
            appendStringInfo(&q, "SELECT t.%s::pg_catalog.int8, ", qk);
            // Each column kind is brought to float8[]. A number becomes an array of one element, a
            // numeric array is cast, and anything else goes through its text form, where [1,2,3]
            // is turned into {1,2,3} and parsed as an array.
            if (lcat[i] && strcmp(lcat[i], "N") == 0)
                appendStringInfo(&q, "ARRAY[t.%s::pg_catalog.float8]", qc);
            else if (lcat[i] && strcmp(lcat[i], "A") == 0 && lelem[i] && strcmp(lelem[i], "N") == 0)
                appendStringInfo(&q, "t.%s::pg_catalog.float8[]", qc);
            else
                appendStringInfo(&q, "pg_catalog.translate(t.%s::pg_catalog.text, '[]', '{}')"
                                 "::pg_catalog.float8[]", qc);
            /* a vertex whose feature is NULL simply has no vector */
            appendStringInfo(&q, " FROM %s t WHERE t.%s = ANY($1) AND t.%s IS NOT NULL",
                             ltbl[i], qk, qc);
            run_cursor(q.data, 1, types, values, NULL, g, feature_row_cb, features);
        }
    }

    sum = NULL;
    // Rows follow the request order, and an id asked for twice gets two rows. NULL ids are
    // dropped, but an id that is not in the graph still gets a row with degree 0, count 0 and a
    // NULL vector.
    for (int i = 0; i < nreq; i++)
    {
        int64       id;
        int32       v, dim = -1, count = 0, degree = 0;
        Datum       values[4];
        bool        nulls[4] = {false, false, false, true};

        CHECK_FOR_INTERRUPTS();
        if (req_n[i])
            continue;
        id = DatumGetInt64(req_d[i]);
        v = graph_vertex_index(g, id);
        if (v >= 0)
        {
            // The stamps continue from the first walk, so marks left there do not hide neighbors
            // here.
            int64       cnt = distinct_neighbors(g, v, buf, mark, stamp++);

            // The degree counts adjacency entries, the average counts distinct neighbors. Two
            // edges to 5 and one to 7 give degree 3 but at most two vectors.
            degree = (int32) (g->adj_off[v + 1] - g->adj_off[v]);
            for (int64 k = 0; k < cnt; k++)
            {
                int64       wid = g->ids[buf[k]];
                FeatureEntry *fe = static_cast<FeatureEntry *>(
                    hash_search(features, &wid, HASH_FIND, NULL));

                // A neighbor without a vector adds neither to the sum nor to the count, so it does
                // not pull the mean toward zero.
                if (fe == NULL)
                    continue;
                // The first vector found fixes the dimension for this vertex and gets a zeroed
                // sum. dim starts again at -1 for the next one, so different requested vertices
                // may have different dimensions.
                if (dim < 0)
                {
                    dim = fe->dim;
                    sum = static_cast<double *>(graph_alloc(g->cxt, true, sizeof(double) * dim));
                }
                else if (fe->dim != dim)
                    ereport(ERROR,
                            (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                             errmsg("feature dimensions differ (%d vs %d) among neighbors of vertex %lld",
                                    dim, fe->dim, (long long) id)));
                for (int32 j = 0; j < dim; j++)
                    sum[j] += fe->vals[j];
                count++;
            }
        }
        values[0] = Int64GetDatum(id);
        values[1] = Int32GetDatum(degree);
        values[2] = Int32GetDatum(count);
        // The mean is taken per position: {1,2} and {3,6} give {2,4}. With no vector found the
        // column stays NULL and the division is not reached.
        if (count > 0)
        {
            Datum      *d = static_cast<Datum *>(palloc(sizeof(Datum) * Max(dim, 1)));

            for (int32 j = 0; j < dim; j++)
                d[j] = Float8GetDatum(sum[j] / count);
            values[3] = PointerGetDatum(construct_array_builtin(d, dim, FLOAT8OID));
            nulls[3] = false;
        }
        put_row(fcinfo, values, nulls);
    }
    finish(g);
    return (Datum) 0;
}

}                               /* extern "C" */
