/*
 * graph_loader.cpp: reads a graph's catalog rows and label tables through
 * SPI into a LoadedGraph, then builds its vertex index and compressed
 * adjacency.
 *
 * Label tables are user tables: their names reach SQL only through the
 * regclass text and quote_identifier, never as given. Rows are streamed in
 * batches so no SPI result ever holds a whole table. Nothing built here may
 * outlive the graph's own memory context.
 */
extern "C" {
#include "postgres.h"
#include "catalog/namespace.h"
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
}

#include <algorithm>
#include <cmath>

#include "graph_loader.h"

namespace {

// Turns catalog rows into an in-memory graph in two stages. graph_load checks the graph and label
// names, streams each label table through run_cursor into a row callback that appends to g->edges
// or g->extra_ids, then calls graph_build_index to give each distinct vertex id a dense int32
// index. graph_build_adjacency is a separate later step that needs those indexes, since it
// addresses its arrays by si and di. The code never calls SPI_connect, so the caller must already
// be connected, and catalog results pass between helpers through the globals SPI_tuptable and
// SPI_processed.
constexpr int64 kInitialEdges = 1024;
constexpr int64 kInitialExtra = 256;
// Rows per cursor fetch. It bounds how many tuples are in memory at once and how long the load
// runs between interrupt checks.
constexpr long kFetchRows = 10000;

// Per-label constants handed to edge_row_cb through run_cursor's void pointer, because the edge
// query does not return them. label is the position in LoadedGraph.label_names.
struct EdgeRowArg
{
    int16       label;
    bool        directed;
};

// Does not return: ereport(ERROR) jumps out, so catalog_query's callers can rely on a valid
// result.
void
spi_failed(int ret)
{
    ereport(ERROR,
            (errcode(ERRCODE_INTERNAL_ERROR),
             errmsg("SPI_execute_with_args failed: %s", SPI_result_code_string(ret))));
}

/* Catalog statements: $1 graph name, $2 the label filter (NULL for none). */
void
catalog_query(const char *sql, const char *graph, ArrayType *labels, long count)
{
    // Both parameters are bound on each call with explicit types, so a statement that never
    // mentions $2 still plans.
    Oid         types[2] = {TEXTOID, TEXTARRAYOID};
    Datum       values[2];
    char        nulls[2] = {' ', ' '};
    int         ret;

    values[0] = CStringGetTextDatum(graph);
    values[1] = labels ? PointerGetDatum(labels) : (Datum) 0;
    // SPI marks a null parameter with 'n' and a non-null one with a space.
    if (!labels)
        nulls[1] = 'n';
    // Read-only execution keeps the caller's snapshot, so successive catalog reads agree with each
    // other. A count of 0 means no row limit. The rows stay in SPI_tuptable until the next SPI
    // call replaces it.
    ret = SPI_execute_with_args(sql, 2, types, values, nulls, true, count);
    if (ret < 0)
        spi_failed(ret);
}

// Reads the first row of the latest SPI result, so the caller must have seen SPI_processed > 0.
// Columns count from 1, and an SQL NULL comes back as a null pointer.
char *
column_text(int col)
{
    return SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, col);
}

// Appends one edge. The columns must come in the order edge_query selects them: source,
// destination, weight, valid-from, valid-to.
void
edge_row_cb(LoadedGraph *g, HeapTuple tup, TupleDesc desc, void *argp)
{
    const EdgeRowArg *arg = static_cast<const EdgeRowArg *>(argp);
    GraphEdge  *e;
    bool        isnull;
    Datum       d;

    // Tested before the array grows, so the limit also bounds memory. With a limit of 1000, the
    // 1001st row raises the error. The count runs over all labels of the load.
    if (g->nedges >= graph_max_edges)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("graph has more than %d edges", graph_max_edges),
                 errhint("Restrict edge_labels or raise edgeweave.max_edges.")));
    // Doubling keeps the copying cost per edge constant on average: 1024 slots become 2048, then
    // 4096. The array may move here, so a pointer into g->edges must be taken after this step, not
    // before.
    if (g->nedges == g->edges_alloc)
    {
        g->edges_alloc *= 2;
        g->edges = static_cast<GraphEdge *>(
            repalloc_huge(g->edges, sizeof(GraphEdge) * g->edges_alloc));
    }
    e = &g->edges[g->nedges];
    memset(e, 0, sizeof(*e));
    // isnull is ignored for both ends because edge_query already filters out rows where either is
    // NULL.
    e->src = DatumGetInt64(SPI_getbinval(tup, desc, 1, &isnull));
    e->dst = DatumGetInt64(SPI_getbinval(tup, desc, 2, &isnull));
    d = SPI_getbinval(tup, desc, 3, &isnull);
    // An edge without a weight, or a label without a weight column, counts as 1.0.
    e->weight = isnull ? 1.0 : DatumGetFloat8(d);
    d = SPI_getbinval(tup, desc, 4, &isnull);
    // The null flag carries the meaning of an open bound; the 0 stored beside it is itself a valid
    // timestamp and must not be read as "no limit".
    e->vf_null = isnull;
    e->valid_from = isnull ? 0 : DatumGetTimestampTz(d);
    d = SPI_getbinval(tup, desc, 5, &isnull);
    e->vt_null = isnull;
    e->valid_to = isnull ? 0 : DatumGetTimestampTz(d);
    e->label = arg->label;
    e->directed = arg->directed;
    // Marks the indexes as unset. They can only be filled once all ids are known, in
    // graph_build_index.
    e->si = e->di = -1;
    g->nedges++;
}

// Collects ids from vertex tables so that vertices without edges also get an index. Ids that edges
// already mention are stored again here; graph_build_index removes the duplicates.
void
vertex_row_cb(LoadedGraph *g, HeapTuple tup, TupleDesc desc, void *)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tup, desc, 1, &isnull);

    if (isnull)
        return;
    // The edge setting is reused as a separate limit on these ids; edges do not count towards it.
    if (g->nextra >= graph_max_edges)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("graph has more than %d vertices", graph_max_edges),
                 errhint("Raise edgeweave.max_edges.")));
    if (g->nextra == g->extra_alloc)
    {
        g->extra_alloc *= 2;
        g->extra_ids = static_cast<int64 *>(
            repalloc_huge(g->extra_ids, sizeof(int64) * g->extra_alloc));
    }
    g->extra_ids[g->nextra++] = DatumGetInt64(d);
}

// An empty array has zero dimensions and passes. It then selects no labels at all, unlike a NULL
// filter, which selects all of them. A NULL element must be refused here: it would equal no label,
// and the missing-label check would then report a null name.
void
check_label_array(ArrayType *labels)
{
    if (ARR_NDIM(labels) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                 errmsg("edge_labels must be a one-dimensional array")));
    if (array_contains_nulls(labels))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("edge_labels must not contain NULL")));
}

/* One label's edge query; the options decide which filters it carries. */
char *
edge_query(const LoadOptions *opt, const char *tbl, const char *src, const char *dst,
           const char *weight, const char *vf, const char *vt, bool directed)
{
    StringInfoData q;
    const char *qs = quote_identifier(src);
    const char *qd = quote_identifier(dst);

    initStringInfo(&q);
    // The casts name pg_catalog explicitly, so the search path cannot change which type they mean.
    // A column the label lacks is replaced by a typed NULL, which keeps the five result positions
    // fixed for edge_row_cb.
    appendStringInfo(&q, "SELECT t.%s::pg_catalog.int8, t.%s::pg_catalog.int8, ", qs, qd);
    if (weight)
        appendStringInfo(&q, "t.%s::pg_catalog.float8, ", quote_identifier(weight));
    else
        appendStringInfoString(&q, "NULL::pg_catalog.float8, ");
    if (vf)
        appendStringInfo(&q, "t.%s::pg_catalog.timestamptz, ", quote_identifier(vf));
    else
        appendStringInfoString(&q, "NULL::pg_catalog.timestamptz, ");
    if (vt)
        appendStringInfo(&q, "t.%s::pg_catalog.timestamptz ", quote_identifier(vt));
    else
        appendStringInfoString(&q, "NULL::pg_catalog.timestamptz ");
    appendStringInfo(&q, "FROM %s t WHERE t.%s IS NOT NULL AND t.%s IS NOT NULL", tbl, qs, qd);
    // $1 is the as-of time and $2 the filter vertex, as graph_load binds them. Validity is
    // half-open: an edge valid from 10 to 20 is kept at 10 and at 19 but dropped at 20. A NULL
    // bound is open on that side.
    if (opt->has_as_of)
    {
        if (vf)
            appendStringInfo(&q, " AND (t.%s IS NULL OR t.%s <= $1)",
                             quote_identifier(vf), quote_identifier(vf));
        if (vt)
            appendStringInfo(&q, " AND (t.%s IS NULL OR t.%s > $1)",
                             quote_identifier(vt), quote_identifier(vt));
    }
    if (opt->has_vertex_filter)
    {
        // An undirected edge can be walked from either end, so both columns are tested whatever
        // the direction. For a directed edge 7 to 9 and filter vertex 9, GDIR_IN keeps it and
        // GDIR_OUT does not.
        if (!directed || opt->filter_dir == GDIR_BOTH)
            appendStringInfo(&q, " AND (t.%s = $2 OR t.%s = $2)", qs, qd);
        else if (opt->filter_dir == GDIR_OUT)
            appendStringInfo(&q, " AND t.%s = $2", qs);
        else
            appendStringInfo(&q, " AND t.%s = $2", qd);
    }
    return q.data;
}

}                               /* namespace */

char *
text_arg(FunctionCallInfo fcinfo, int argno, const char *what)
{
    if (PG_ARGISNULL(argno))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("%s must not be NULL", what)));
    return text_to_cstring(PG_GETARG_TEXT_PP(argno));
}

// Matches without regard to case; an unknown word raises an error rather than falling back to a
// default.
GraphDirection
direction_arg(FunctionCallInfo fcinfo, int argno)
{
    char       *s = text_to_cstring(PG_GETARG_TEXT_PP(argno));

    if (pg_strcasecmp(s, "out") == 0)
        return GDIR_OUT;
    if (pg_strcasecmp(s, "in") == 0)
        return GDIR_IN;
    if (pg_strcasecmp(s, "both") == 0)
        return GDIR_BOTH;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid direction \"%s\"", s),
             errhint("Valid directions are \"out\", \"in\" and \"both\".")));
    pg_unreachable();
}

// Argument 0 must be the graph name. Passing -1 for labels_arg or as_of_arg says the SQL function
// has no such argument. The memset leaves vertex loading and the vertex filter off, so a caller
// that wants them sets those fields afterwards.
void
load_opts_init(LoadOptions *opt, FunctionCallInfo fcinfo, int labels_arg, int as_of_arg)
{
    memset(opt, 0, sizeof(*opt));
    opt->graph = text_arg(fcinfo, 0, "graph");
    if (labels_arg >= 0 && !PG_ARGISNULL(labels_arg))
        opt->edge_labels = PG_GETARG_ARRAYTYPE_P(labels_arg);
    if (as_of_arg != -1 && !PG_ARGISNULL(as_of_arg))
    {
        opt->has_as_of = true;
        opt->as_of = PG_GETARG_TIMESTAMPTZ(as_of_arg);
    }
}

// The name comes back already quoted, so callers put it into SQL with a plain %s; quoting it again
// would break names that need quotes.
char *
graph_catalog_schema(void)
{
    Oid         ext = get_extension_oid("edgeweave", false);
    char       *name = get_namespace_name(get_extension_schema(ext));

    if (name == NULL)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("could not find schema of extension edgeweave")));
    return pstrdup(quote_identifier(name));
}

void
run_cursor(const char *query, int nargs, Oid *argtypes, Datum *values, const char *nulls,
           LoadedGraph *g, GraphRowCallback cb, void *arg)
{
    Portal      portal = SPI_cursor_open_with_args(NULL, query, nargs, argtypes, values,
                                                   nulls, true, 0);

    for (;;)
    {
        SPI_cursor_fetch(portal, true, kFetchRows);
        if (SPI_processed == 0)
        {
            SPI_freetuptable(SPI_tuptable);
            break;
        }
        // Both globals are saved before the callbacks run, because any SPI call made in one would
        // overwrite them.
        SPITupleTable *tt = SPI_tuptable;
        uint64      n = SPI_processed;

        for (uint64 i = 0; i < n; i++)
        {
            // The callback runs in the graph's context, so whatever it allocates lives as long as
            // the graph and not just for this batch.
            MemoryContext old = MemoryContextSwitchTo(g->cxt);

            cb(g, tt->vals[i], tt->tupdesc, arg);
            MemoryContextSwitchTo(old);
        }
        SPI_freetuptable(tt);
        CHECK_FOR_INTERRUPTS();
    }
    SPI_cursor_close(portal);
}

// The caller owns the result. The struct itself is allocated in parent and its arrays in the child
// context g->cxt, so parent must live as long as the graph is used. Scratch strings go to the
// current context.
LoadedGraph *
graph_load(const LoadOptions *opt, MemoryContext parent)
{
    char       *schema = graph_catalog_schema();
    ArrayType  *labels = opt->edge_labels;
    LoadedGraph *g;
    char       *sql;
    uint64      nlab;
    char      **tbl, **src, **dst, **wcol, **vfcol, **vtcol;
    bool       *directed;

    if (labels)
        check_label_array(labels);

    g = static_cast<LoadedGraph *>(MemoryContextAllocZero(parent, sizeof(LoadedGraph)));
    g->cxt = AllocSetContextCreate(parent, "edgeweave", ALLOCSET_DEFAULT_SIZES);
    g->edges_alloc = kInitialEdges;
    g->edges = static_cast<GraphEdge *>(
        graph_alloc(g->cxt, false, sizeof(GraphEdge) * g->edges_alloc));
    g->extra_alloc = kInitialExtra;
    g->extra_ids = static_cast<int64 *>(
        graph_alloc(g->cxt, false, sizeof(int64) * g->extra_alloc));

    sql = psprintf("SELECT 1 FROM %s.edgeweave_graphs WHERE graph_name = $1", schema);
    catalog_query(sql, opt->graph, NULL, 1);
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT),
                 errmsg("graph \"%s\" does not exist", opt->graph)));

    if (labels)
    {
        // Finds one requested label the graph does not have. Without this check a misspelt label
        // would silently load fewer edges.
        sql = psprintf("SELECT l FROM pg_catalog.unnest($2) AS l WHERE NOT EXISTS "
                       "(SELECT 1 FROM %s.edgeweave_edge_labels e "
                       "WHERE e.graph_name = $1 AND e.label = l) LIMIT 1", schema);
        catalog_query(sql, opt->graph, labels, 0);
        if (SPI_processed > 0)
            ereport(ERROR,
                    (errcode(ERRCODE_UNDEFINED_OBJECT),
                     errmsg("edge label \"%s\" does not exist in graph \"%s\"",
                            column_text(1), opt->graph)));
    }

    // The order by label makes the label indexes, and with them the arc order, follow the label
    // names.
    sql = psprintf("SELECT e.label, e.table_name::text, e.src_column, e.dst_column, "
                   "e.weight_column, e.valid_from_column, e.valid_to_column, e.directed::text "
                   "FROM %s.edgeweave_edge_labels e WHERE e.graph_name = $1 "
                   "AND ($2 IS NULL OR e.label = ANY($2)) ORDER BY e.label", schema);
    catalog_query(sql, opt->graph, labels, 0);
    nlab = SPI_processed;
    // GraphEdge.label is an int16 index into label_names.
    if (nlab > PG_INT16_MAX)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("too many edge labels")));

    /* copy the label rows out: the per-label cursors below replace SPI_tuptable */
    g->nlabels = (int) nlab;
    g->label_names = static_cast<char **>(MemoryContextAllocZero(g->cxt, sizeof(char *) * (nlab + 1)));
    tbl = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    src = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    dst = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    wcol = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    vfcol = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    vtcol = static_cast<char **>(palloc0(sizeof(char *) * (nlab + 1)));
    directed = static_cast<bool *>(palloc0(sizeof(bool) * (nlab + 1)));
    {
        SPITupleTable *tt = SPI_tuptable;

        for (uint64 i = 0; i < nlab; i++)
        {
            HeapTuple   row = tt->vals[i];
            char       *dir;

            // label_names must outlive SPI_finish, hence the copy into the graph's context. The
            // other strings are needed only during the load.
            g->label_names[i] = MemoryContextStrdup(g->cxt, SPI_getvalue(row, tt->tupdesc, 1));
            tbl[i] = SPI_getvalue(row, tt->tupdesc, 2);
            src[i] = SPI_getvalue(row, tt->tupdesc, 3);
            dst[i] = SPI_getvalue(row, tt->tupdesc, 4);
            wcol[i] = SPI_getvalue(row, tt->tupdesc, 5);
            vfcol[i] = SPI_getvalue(row, tt->tupdesc, 6);
            vtcol[i] = SPI_getvalue(row, tt->tupdesc, 7);
            dir = SPI_getvalue(row, tt->tupdesc, 8);
            // The query casts to text, which spells a boolean "true" where its plain output would
            // be "t". A NULL counts as undirected.
            directed[i] = dir && strcmp(dir, "true") == 0;
        }
        SPI_freetuptable(tt);
    }

    for (uint64 i = 0; i < nlab; i++)
    {
        // Order and types must match $1 and $2 in edge_query. Both are passed even when the query
        // uses neither.
        Oid         types[2] = {TIMESTAMPTZOID, INT8OID};
        Datum       values[2] = {TimestampTzGetDatum(opt->as_of), Int64GetDatum(opt->filter_vertex)};
        char        nulls[2] = {opt->has_as_of ? ' ' : 'n', opt->has_vertex_filter ? ' ' : 'n'};
        EdgeRowArg  arg = {(int16) i, directed[i]};
        char       *q = edge_query(opt, tbl[i], src[i], dst[i], wcol[i], vfcol[i], vtcol[i],
                                   directed[i]);

        run_cursor(q, 2, types, values, nulls, g, edge_row_cb, &arg);
        pfree(q);
    }

    if (opt->load_vertices)
    {
        uint64      nv;
        char      **vt, **vk;

        // Without a label filter all vertex labels are read. With one, only those named as source
        // or destination of a chosen edge label are.
        sql = psprintf("SELECT v.table_name::text, v.key_column FROM %s.edgeweave_vertex_labels v "
                       "WHERE v.graph_name = $1 AND ($2 IS NULL OR v.label IN ("
                       "SELECT e.src_label FROM %s.edgeweave_edge_labels e "
                       " WHERE e.graph_name = $1 AND e.label = ANY($2) "
                       " UNION SELECT e.dst_label FROM %s.edgeweave_edge_labels e "
                       " WHERE e.graph_name = $1 AND e.label = ANY($2))) ORDER BY v.label",
                       schema, schema, schema);
        catalog_query(sql, opt->graph, labels, 0);
        nv = SPI_processed;
        vt = static_cast<char **>(palloc0(sizeof(char *) * (nv + 1)));
        vk = static_cast<char **>(palloc0(sizeof(char *) * (nv + 1)));
        for (uint64 i = 0; i < nv; i++)
        {
            vt[i] = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
            vk[i] = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2);
        }
        SPI_freetuptable(SPI_tuptable);
        for (uint64 i = 0; i < nv; i++)
        {
            const char *qk = quote_identifier(vk[i]);
            char       *q = psprintf("SELECT t.%s::pg_catalog.int8 FROM %s t WHERE t.%s IS NOT NULL",
                                     qk, vt[i], qk);

            run_cursor(q, 0, NULL, NULL, NULL, g, vertex_row_cb, NULL);
            pfree(q);
        }
    }

    graph_build_index(g);
    return g;
}

// Gathers all ids, sorts them and drops duplicates; an id's position is its index. Edges 5 to 9
// and 9 to 5 plus extra id 7 gather 5, 9, 9, 5, 7, which reduces to 5, 7, 9 with indexes 0, 1, 2.
// So ids[] is ascending and maps an index back to its id, while idmap maps the other way.
void
graph_build_index(LoadedGraph *g)
{
    MemoryContext old = MemoryContextSwitchTo(g->cxt);
    int64       total = 2 * g->nedges + g->nextra;
    int64      *all = static_cast<int64 *>(graph_alloc(g->cxt, false, sizeof(int64) * total));
    int64       n = 0;
    HASHCTL     ctl;

    for (int64 i = 0; i < g->nedges; i++)
    {
        all[n++] = g->edges[i].src;
        all[n++] = g->edges[i].dst;
    }
    for (int64 i = 0; i < g->nextra; i++)
        all[n++] = g->extra_ids[i];
    std::sort(all, all + n);
    n = std::unique(all, all + n) - all;
    // Indexes and nverts are int32; this bound leaves room for nverts + 1 as well.
    if (n > 2147483646)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("graph has too many vertices")));
    /* keep only the distinct ids; the gathered array may be twice the edge count */
    g->ids = static_cast<int64 *>(graph_alloc(g->cxt, false, sizeof(int64) * n));
    memcpy(g->ids, all, sizeof(int64) * n);
    pfree(all);
    g->nverts = (int32) n;

    memset(&ctl, 0, sizeof(ctl));
    // HASH_BLOBS hashes the first keysize bytes of an entry, so id must stay the first member of
    // VertexMapEntry.
    ctl.keysize = sizeof(int64);
    ctl.entrysize = sizeof(VertexMapEntry);
    ctl.hcxt = g->cxt;
    g->idmap = hash_create("edgeweave vertex map", Max(16, n), &ctl,
                           HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    for (int64 i = 0; i < n; i++)
    {
        bool        found;
        VertexMapEntry *e = static_cast<VertexMapEntry *>(
            hash_search(g->idmap, &g->ids[i], HASH_ENTER, &found));

        e->idx = (int32) i;
        if ((i & 65535) == 0)
            CHECK_FOR_INTERRUPTS();
    }
    for (int64 i = 0; i < g->nedges; i++)
    {
        // Both ends of each edge were gathered above, so neither lookup can return -1.
        // graph_build_adjacency depends on that when it indexes by si and di.
        g->edges[i].si = graph_vertex_index(g, g->edges[i].src);
        g->edges[i].di = graph_vertex_index(g, g->edges[i].dst);
    }
    MemoryContextSwitchTo(old);
}

// Returns -1 for an id the graph does not contain, and also before the index is built.
int32
graph_vertex_index(const LoadedGraph *g, int64 id)
{
    VertexMapEntry *e;

    if (g->idmap == NULL)
        return -1;
    e = static_cast<VertexMapEntry *>(hash_search(g->idmap, &id, HASH_FIND, NULL));
    return e ? e->idx : -1;
}

/*
 * The arc order must be a strict weak ordering or the sort may run past the
 * range it sorts: a NaN weight therefore sorts after every number and equal
 * to other NaNs, and the later keys still decide between two NaNs.
 */
int
cmp_arc_items(const GraphEdge *edges, const ArcSortItem *a, const ArcSortItem *b)
{
    const GraphEdge *ea = &edges[a->edge];
    const GraphEdge *eb = &edges[b->edge];

    if (a->to != b->to)
        return a->to < b->to ? -1 : 1;
    if (ea->label != eb->label)
        return ea->label < eb->label ? -1 : 1;
    {
        bool        na = std::isnan(ea->weight);
        bool        nb = std::isnan(eb->weight);

        if (na != nb)
            return na ? 1 : -1;
        if (!na && ea->weight != eb->weight)
            return ea->weight < eb->weight ? -1 : 1;
    }
    // An edge with no start sorts before any dated one, as if it began earliest.
    if (ea->vf_null != eb->vf_null)
        return ea->vf_null ? -1 : 1;
    if (!ea->vf_null && ea->valid_from != eb->valid_from)
        return ea->valid_from < eb->valid_from ? -1 : 1;
    // Load position is the last key, so two different edges never compare equal and the unstable
    // std::sort still gives a repeatable order.
    if (a->edge != b->edge)
        return a->edge < b->edge ? -1 : 1;
    return 0;
}

// Builds the arc lists in two passes: count the arcs per vertex, turn counts into offsets, then
// place each arc in its slot. The arcs of vertex v end up at positions off[v] up to, but not
// including, off[v + 1]. graph_build_index must have run first.
void
graph_build_adjacency(LoadedGraph *g, GraphDirection dir)
{
    MemoryContext old = MemoryContextSwitchTo(g->cxt);
    int64       nv = g->nverts;
    int64      *off = static_cast<int64 *>(graph_alloc(g->cxt, true, sizeof(int64) * (nv + 1)));
    int64      *fill;
    ArcSortItem *arcs;
    int64       narcs;

    /* which ends of an edge get an arc: a self-loop gets exactly one */
    auto arc_ends = [dir](const GraphEdge &e, bool &at_src, bool &at_dst) {
        // Without this case an undirected loop, or any loop under GDIR_BOTH, would be listed twice
        // at its vertex.
        if (e.si == e.di)
        {
            at_src = true;
            at_dst = false;
            return;
        }
        at_src = !e.directed || dir != GDIR_IN;
        at_dst = !e.directed || dir != GDIR_OUT;
    };

    // Counts are kept one slot to the right so the running sum yields start offsets in place. With
    // three vertices and directed edges 0 to 1 and 0 to 2 under GDIR_OUT, off goes from 0, 2, 0, 0
    // to 0, 2, 2, 2.
    for (int64 i = 0; i < g->nedges; i++)
    {
        bool        s, d;

        arc_ends(g->edges[i], s, d);
        if (s)
            off[g->edges[i].si + 1]++;
        if (d)
            off[g->edges[i].di + 1]++;
    }
    for (int64 v = 0; v < nv; v++)
        off[v + 1] += off[v];
    narcs = off[nv];

    fill = static_cast<int64 *>(graph_alloc(g->cxt, false, sizeof(int64) * Max(nv, 1)));
    // fill holds the next free slot of each vertex, and off stays untouched. This pass must apply
    // the same arc_ends rule as the count, or arcs would spill into a neighbour's range.
    memcpy(fill, off, sizeof(int64) * nv);
    arcs = static_cast<ArcSortItem *>(graph_alloc(g->cxt, false, sizeof(ArcSortItem) * Max(narcs, 1)));
    for (int64 i = 0; i < g->nedges; i++)
    {
        const GraphEdge &e = g->edges[i];
        bool        s, d;

        arc_ends(e, s, d);
        if (s)
            arcs[fill[e.si]++] = ArcSortItem{e.di, i};
        if (d)
            arcs[fill[e.di]++] = ArcSortItem{e.si, i};
    }
    pfree(fill);

    {
        const GraphEdge *edges = g->edges;
        auto        less = [edges](const ArcSortItem &a, const ArcSortItem &b) {
            return cmp_arc_items(edges, &a, &b) < 0;
        };

        for (int64 v = 0; v < nv; v++)
        {
            if ((v & 4095) == 0)
                CHECK_FOR_INTERRUPTS();
            // Each vertex's range is sorted on its own; ranges of zero or one arc are already in
            // order.
            if (off[v + 1] - off[v] > 1)
                std::sort(arcs + off[v], arcs + off[v + 1], less);
        }
    }

    g->adj_to = static_cast<int32 *>(graph_alloc(g->cxt, false, sizeof(int32) * Max(narcs, 1)));
    g->adj_edge = static_cast<int64 *>(graph_alloc(g->cxt, false, sizeof(int64) * Max(narcs, 1)));
    for (int64 k = 0; k < narcs; k++)
    {
        g->adj_to[k] = arcs[k].to;
        g->adj_edge[k] = arcs[k].edge;
    }
    pfree(arcs);
    // adj_dir records which direction the lists were built for, so a reader can tell whether they
    // fit its traversal.
    g->adj_off = off;
    g->has_adj = true;
    g->adj_dir = dir;
    MemoryContextSwitchTo(old);
}
