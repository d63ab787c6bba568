/*
 * cypher_shortest.cpp: shortestPath() and allShortestPaths() answered by a
 * level-by-level breadth-first search over the label tables.
 *
 * One query per level reads the relationships leaving the whole frontier
 * through the same edge relation MATCH uses, so types, direction, validity
 * and label tables behave alike; one query per label and level fetches the
 * newly reached vertices. The search tree lives in a hash table in the
 * call's memory and never outlives the call.
 */
#include "cypher_expr.h"

extern "C" {
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/jsonb.h"
#include "utils/tuplestore.h"
}

namespace {

// Key of the search table. A vertex is identified by its id together with its label index, because
// the same id may be looked up under several labels. The table compares raw bytes, so pad gives
// the last four of the 16 bytes a name and lets them be zeroed.
struct BfsKey
{
    int64       id;
    int32       lbl;
    int32       pad;
};

struct BfsNode;

// One recorded way into a vertex: the vertex one level nearer the start and the JSON text of the
// relationship used. Parallel relationships between the same two vertices give separate entries,
// hence separate paths. The from pointer stays good because dynahash does not move entries when it
// grows.
struct BfsParent
{
    BfsNode    *from;
    char       *rel;
};

struct BfsNode
{
    // dynahash requires the key at the start of the entry.
    BfsKey      key;
    int         depth;
    // Set only once the label table has returned the vertex; until then json is null and the
    // vertex is neither expanded nor accepted as the target.
    bool        visible;
    char       *json;
    List       *parents;
};

struct Emit
{
    Tuplestorestate *ts;
    TupleDesc   desc;
    bool        all;
    // Scratch arrays for the path being built, overwritten while backtracking. With len 2, nodes
    // uses slots 0 to 2 and rels slots 0 to 1, where rels[i] joins nodes[i] and nodes[i + 1].
    char      **nodes;
    char      **rels;
    int         len;
    MemoryContext rowcxt;       /* one path's text and value, reset per row */
};

// Finds or creates the entry for a vertex. dynahash fills in only the key of a new entry, so the
// remaining fields are set here; an existing entry keeps its depth and parents.
BfsNode *
bfs_enter(HTAB *hash, int64 id, int lbl, bool *found)
{
    BfsKey      key;

    memset(&key, 0, sizeof(key));
    key.id = id;
    key.lbl = lbl;
    BfsNode    *n = (BfsNode *) hash_search(hash, &key, HASH_ENTER, found);

    if (!*found)
    {
        n->depth = 0;
        n->visible = false;
        n->json = nullptr;
        n->parents = NIL;
    }
    return n;
}

BfsNode *
bfs_find(HTAB *hash, int64 id, int lbl)
{
    BfsKey      key;

    memset(&key, 0, sizeof(key));
    key.id = id;
    key.lbl = lbl;
    return (BfsNode *) hash_search(hash, &key, HASH_FIND, nullptr);
}

// Covers failures SPI reports as negative codes; errors raised while the query runs do not come
// back here.
void
spi_check(int rc)
{
    if (rc < 0)
        elog(ERROR, "SPI_execute_with_args failed: %s", SPI_result_code_string(rc));
}

// Builds the bigint array bound to the = ANY conditions. Labels are dropped, so an id may appear
// twice, and callers must match returned rows back to a label themselves.
Datum
int8_array(List *nodes)
{
    int         n = list_length(nodes);
    Datum      *d = (Datum *) palloc(sizeof(Datum) * (n > 0 ? n : 1));
    int         i = 0;

    foreach_ptr(BfsNode, b, nodes)
        d[i++] = Int64GetDatum(b->key.id);
    return PointerGetDatum(construct_array_builtin(d, n, INT8OID));
}

/* Marks the pending entries that exist in their label's table, with their values. */
void
bfs_fetch_nodes(CyCtx *cx, HTAB *hash, List *pending)
{
    // li must advance for every label, including those with nothing pending, since it is the list
    // position used as lbl in the keys.
    int         li = 0;

    foreach_ptr(VLabel, vl, cx->vlabels)
    {
        List       *mine = NIL;

        foreach_ptr(BfsNode, b, pending)
            if (b->key.lbl == li)
                mine = lappend(mine, b);
        if (mine != NIL)
        {
            Oid         types[1] = {INT8ARRAYOID};
            Datum       values[1] = {int8_array(mine)};

            spi_check(SPI_execute_with_args(
                psprintf("SELECT v.id, pg_catalog.jsonb_build_object('id', v.id, 'label', v.label, "
                         "'properties', v.props) FROM %s v WHERE v.id = ANY ($1)",
                         vertex_rel(cx, list_make1(vl->label))),
                1, types, values, nullptr, true, 0));
            for (uint64 r = 0; r < SPI_processed; r++)
            {
                bool        isnull;
                int64       id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 1,
                                                             &isnull));
                BfsNode    *b = bfs_find(hash, id, li);

                if (b != nullptr)
                {
                    b->visible = true;
                    // SPI_getvalue allocates its text in the current memory context, so the JSON
                    // survives freeing the result table below.
                    b->json = SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 2);
                }
            }
            SPI_freetuptable(SPI_tuptable);
        }
        li++;
    }
}

/*
 * Writes one path row. The path is built in a context reset once the
 * tuplestore has copied the row, so that memory stays bounded by the
 * tuplestore's own budget however many shortest paths there are.
 */
void
bfs_emit(Emit *em)
{
    MemoryContext old = MemoryContextSwitchTo(em->rowcxt);
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"nodes\": [");
    for (int i = 0; i <= em->len; i++)
        appendStringInfo(&buf, "%s%s", i > 0 ? ", " : "", em->nodes[i]);
    appendStringInfoString(&buf, "], \"relationships\": [");
    for (int i = 0; i < em->len; i++)
        appendStringInfo(&buf, "%s%s", i > 0 ? ", " : "", em->rels[i]);
    appendStringInfoString(&buf, "]}");

    Datum       d = DirectFunctionCall1(jsonb_in, CStringGetDatum(buf.data));
    bool        isnull = false;

    // The tuplestore keeps its own copy of the row, which is what allows the reset two steps
    // later.
    tuplestore_putvalues(em->ts, em->desc, &d, &isnull);
    MemoryContextSwitchTo(old);
    MemoryContextReset(em->rowcxt);
}

/* Walks parents back from node at depth pos; returns whether a path was emitted. */
bool
bfs_paths(Emit *em, BfsNode *node, int pos)
{
    check_stack_depth();
    CHECK_FOR_INTERRUPTS();
    em->nodes[pos] = node->json;
    if (pos == 0)
    {
        bfs_emit(em);
        return true;
    }
    bool        any = false;

    foreach_ptr(BfsParent, p, node->parents)
    {
        // Depth drops by exactly one per step, so the recursion ends at position 0 with the start
        // vertex and cannot loop.
        if (!p->from->visible || p->from->depth != pos - 1)
            continue;
        em->rels[pos - 1] = p->rel;
        // The call stands before the || so that it runs even when any is already true; the other
        // way round, short-circuiting would stop allShortestPaths after its first path. Two
        // parents at each of two levels give 2 * 2 = 4 rows.
        any = bfs_paths(em, p->from, pos - 1) || any;
        if (!em->all && any)
            break;
    }
    return any;
}

/* The label indexes a row's label column allows: the named one, or any when unset. */
List *
label_choices(CyCtx *cx, const char *label)
{
    List       *l = NIL;

    if (label != nullptr)
    {
        int         li = vlabel_index(cx, label);

        // A named label absent from the catalog list gives no choices, so the row contributes
        // nothing.
        return li >= 0 ? list_make1_int(li) : NIL;
    }
    for (int i = 0; i < list_length(cx->vlabels); i++)
        l = lappend_int(l, i);
    return l;
}

}   /* namespace */

extern "C" {
PG_FUNCTION_INFO_V1(graph_cypher_shortest);
}

extern "C" Datum
graph_cypher_shortest(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || (rsinfo->allowedModes & SFRM_Materialize) == 0)
        ereport(ERROR, errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                errmsg("_graph_cypher_shortest must be called in a context that accepts a set"));

    // The tuplestore and its descriptor are read after this function returns, so they must live in
    // per-query memory.
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    TupleDesc   desc = CreateTemplateTupleDesc(1);

    TupleDescInitEntry(desc, (AttrNumber) 1, "path", JSONBOID, -1, 0);
    Tuplestorestate *ts = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
                                                false, work_mem);

    MemoryContextSwitchTo(old);
    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = ts;
    rsinfo->setDesc = desc;

    // The empty result is already installed, so a null argument yields no rows. Argument 5, the
    // type list, may be null, and argument 10 is tested separately.
    for (int i = 0; i < 10; i++)
        if (i != 5 && PG_ARGISNULL(i))
            return (Datum) 0;
    int64       src = PG_GETARG_INT64(1);
    char       *srcl = text_to_cstring(PG_GETARG_TEXT_PP(2));
    int64       dst = PG_GETARG_INT64(3);
    char       *dstl = text_to_cstring(PG_GETARG_TEXT_PP(4));
    int         dir = PG_GETARG_INT32(6);
    int         minh = PG_GETARG_INT32(7);
    int         maxh = PG_GETARG_INT32(8);
    bool        all = PG_GETARG_BOOL(9);
    bool        has_as_of = !PG_ARGISNULL(10);

    if (dir < 0 || dir > 2 || minh < 0 || minh > 1 || maxh < 0)
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid shortest path arguments"));

    CyCtx       cx;

    memset(&cx, 0, sizeof(cx));
    cx.graph = text_to_cstring(PG_GETARG_TEXT_PP(0));
    cx.query = pstrdup("");
    // From here until SPI_finish, allocations land in SPI's procedure context, which holds the
    // whole search and is released in one go.
    SPI_connect();
    load_catalog(&cx);

    List       *types = NIL;

    if (!PG_ARGISNULL(5))
    {
        Datum      *elems;
        bool       *nulls;
        int         n;

        deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(5), TEXTOID, &elems, &nulls, &n);
        for (int i = 0; i < n; i++)
        {
            // Null elements are ignored; an array of nothing but nulls leaves the same empty list
            // as a null argument.
            if (nulls[i])
                continue;
            char       *t = TextDatumGetCString(elems[i]);

            if (elabel_index(&cx, t) < 0)
                ereport(ERROR, errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("relationship type \"%s\" does not exist in graph \"%s\"", t, cx.graph));
            types = lappend(types, t);
        }
    }
    int         sli = vlabel_index(&cx, srcl);
    int         dli = vlabel_index(&cx, dstl);

    if (sli < 0 || dli < 0)
    {
        SPI_finish();
        return (Datum) 0;
    }

    HASHCTL     hctl;

    memset(&hctl, 0, sizeof(hctl));
    hctl.keysize = sizeof(BfsKey);
    hctl.entrysize = sizeof(BfsNode);
    hctl.hcxt = CurrentMemoryContext;
    // HASH_BLOBS selects byte-wise hashing and comparison of the key, and HASH_CONTEXT ties the
    // table to the SPI context.
    HTAB       *hash = hash_create("edgeweave shortest path", 1024, &hctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    bool        found;
    BfsNode    *start = bfs_enter(hash, src, sli, &found);

    bfs_fetch_nodes(&cx, hash, list_make1(start));

    Emit        em = {ts, desc, all, nullptr, nullptr, 0,
                      AllocSetContextCreate(CurrentMemoryContext, "edgeweave shortest path row",
                                            ALLOCSET_DEFAULT_SIZES)};
    BfsNode    *target = nullptr;

    // These cases need no search. The start holds depth 0 and can never be entered again at a
    // later level, so equal endpoints must be answered here: one path of a single vertex when minh
    // is 0, no rows when it is 1.
    if (!start->visible || maxh == 0 || (src == dst && sli == dli))
    {
        if (start->visible && src == dst && sli == dli && minh == 0)
        {
            em.nodes = (char **) palloc(sizeof(char *));
            em.rels = (char **) palloc(sizeof(char *));
            em.nodes[0] = start->json;
            bfs_emit(&em);
        }
        SPI_finish();
        return (Datum) 0;
    }

    // f is the end a step leaves from and g the end it arrives at; direction 1 swaps them.
    // Direction 2 keeps the order of 0 and passes true to edge_rel_ext instead.
    const char *f = dir == 1 ? "d" : "s";
    const char *g = dir == 1 ? "s" : "d";
    // Prepared once and run per level with only the id array changing. The ordering matters when a
    // single path is wanted, because the first row reaching a vertex becomes its only parent.
    char       *level_sql = psprintf("SELECT e.%s, e.%sl, e.%s, e.%sl, pg_catalog.jsonb_build_object('id', e.eid, "
                                     "'type', e.type, 'start', e.sid, 'end', e.did, 'properties', e.props) "
                                     "FROM %s e WHERE e.%s = ANY ($3) ORDER BY 1, 3, e.eid",
                                     f, f, g, g, edge_rel_ext(&cx, types, dir == 2, true), f);
    SPIPlanPtr  plan;
    Oid         argtypes[3] = {JSONBOID, TIMESTAMPTZOID, INT8ARRAYOID};

    plan = SPI_prepare(level_sql, 3, argtypes);
    if (plan == nullptr)
        elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));

    List       *frontier = list_make1(start);
    int         level = 0;

    while (target == nullptr)
    {
        // The first parameter is always null, the second is null unless argument 10 was given, and
        // the third carries the frontier's ids.
        Datum       values[3] = {(Datum) 0, has_as_of ? PG_GETARG_DATUM(10) : (Datum) 0, int8_array(frontier)};
        char        nulls[3] = {'n', has_as_of ? ' ' : 'n', ' '};
        List       *next = NIL;

        spi_check(SPI_execute_plan(plan, values, nulls, true, 0));
        level++;
        // SPI_tuptable and SPI_processed are globals that the next query overwrites.
        SPITupleTable *tt = SPI_tuptable;
        uint64      nrows = SPI_processed;

        for (uint64 r = 0; r < nrows; r++)
        {
            CHECK_FOR_INTERRUPTS();
            HeapTuple   tup = tt->vals[r];
            bool        isnull;
            int64       fk = DatumGetInt64(SPI_getbinval(tup, tt->tupdesc, 1, &isnull));
            char       *fl = SPI_getvalue(tup, tt->tupdesc, 2);
            int64       nk = DatumGetInt64(SPI_getbinval(tup, tt->tupdesc, 3, &isnull));
            char       *nl = SPI_getvalue(tup, tt->tupdesc, 4);
            // Rendered at most once per row, only if some parent is recorded, and shared by all
            // parents that row produces.
            char       *rel = nullptr;

            /* an unset end label of the edge label lets any vertex label sit there */
            foreach_int(fli, label_choices(&cx, fl))
            {
                BfsNode    *from = bfs_find(hash, fk, fli);

                // The query matched on id alone, so this keeps only a vertex of the right label
                // that belongs to the frontier just expanded.
                if (from == nullptr || from->depth != level - 1 || !from->visible)
                    continue;
                foreach_int(nli, label_choices(&cx, nl))
                {
                    BfsNode    *to = bfs_enter(hash, nk, nli, &found);

                    // A new vertex gets this level as its depth. One seen at an earlier level is
                    // skipped, which also discards self-loops and steps back. One seen at this
                    // level gains a further parent only when all paths are wanted.
                    if (!found)
                    {
                        to->depth = level;
                        next = lappend(next, to);
                    }
                    else if (to->depth != level || !(all || to->parents == NIL))
                        continue;
                    if (rel == nullptr)
                        rel = SPI_getvalue(tup, tt->tupdesc, 5);
                    BfsParent  *p = (BfsParent *) palloc(sizeof(BfsParent));

                    p->from = from;
                    p->rel = rel;
                    to->parents = lappend(to->parents, p);
                }
            }
        }
        SPI_freetuptable(tt);
        // Labels are checked against the tables only after the whole level is read, one query per
        // label. Vertices not found stay in the hash, so they are not looked up again.
        bfs_fetch_nodes(&cx, hash, next);
        frontier = NIL;
        foreach_ptr(BfsNode, b, next)
        {
            if (!b->visible)
                continue;
            frontier = lappend(frontier, b);
            // The target is recognised only after the full level has been processed, so all its
            // parents are known by then.
            if (b->key.id == dst && b->key.lbl == dli && minh <= level)
                target = b;
        }
        CHECK_FOR_INTERRUPTS();
        // With maxh 2, the search gives up after the second level if the target has not appeared;
        // an empty frontier ends it sooner.
        if (target == nullptr && (frontier == NIL || level >= maxh))
            break;
    }
    if (target != nullptr)
    {
        em.len = target->depth;
        em.nodes = (char **) palloc(sizeof(char *) * (em.len + 1));
        em.rels = (char **) palloc(sizeof(char *) * (em.len > 0 ? em.len : 1));
        bfs_paths(&em, target, target->depth);
    }
    // Frees the hash table, the plan and the path texts; the emitted rows are already in the
    // tuplestore.
    SPI_finish();
    return (Datum) 0;
}
