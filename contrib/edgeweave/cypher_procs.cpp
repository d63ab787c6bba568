/*
 * cypher_procs.cpp: the table of procedures reachable with CALL, their
 * printed signatures, and the small catalog look-ups and SQL assembly that
 * every translation stage shares.
 *
 * Plain data and string building only: this file is also compiled outside
 * the server for the parser's unit tests and fuzzer, so it must not call
 * anything that needs a backend.
 */
#include "cypher_ctx.h"

// Each row gives the name used in CALL, the SQL function behind it (nullptr for the db.* and
// edgeweave.* rows, whose yields read columns c0, c1 and so on), the number of required arguments,
// then arguments and yields as pairs of Cypher name and SQL name. Required arguments must come
// first, because proc_signature takes the first nreq of them as mandatory. The empty last row has
// a null name, which ends the loops over the table; a new row has to go above it.
const ProcDef procs[] = {
    {"algo.bfs", "graph_bfs", 1, true,
     {{"start", "start", PA_VERTEX}, {"maxDepth", "max_depth", PA_INT},
      {"relationshipTypes", "edge_labels", PA_LABELS}, {"direction", "direction", PA_TEXT}},
     {{"node", "vertex", true}, {"depth", "depth", false}, {"nodeIds", "path", false}}},
    {"algo.connectedComponents", "graph_connected_components", 0, true,
     {{"relationshipTypes", "edge_labels", PA_LABELS}},
     {{"node", "vertex", true}, {"componentId", "component", false}}},
    {"algo.degree", "graph_degree", 0, true,
     {{"relationshipTypes", "edge_labels", PA_LABELS}},
     {{"node", "vertex", true}, {"inDegree", "in_degree", false},
      {"outDegree", "out_degree", false}, {"degree", "degree", false}}},
    {"algo.neighbors", "graph_neighbors", 1, true,
     {{"node", "vertex", PA_VERTEX}, {"relationshipTypes", "edge_labels", PA_LABELS},
      {"direction", "direction", PA_TEXT}},
     {{"neighbor", "neighbor", true}, {"relationshipType", "edge_label", false},
      {"direction", "edge_direction", false}, {"weight", "weight", false},
      {"validFrom", "valid_from", false}, {"validTo", "valid_to", false}}},
    {"algo.pageRank", "graph_pagerank", 0, true,
     {{"dampingFactor", "damping", PA_FLOAT}, {"iterations", "iterations", PA_INT},
      {"relationshipTypes", "edge_labels", PA_LABELS}},
     {{"node", "vertex", true}, {"score", "rank", false}}},
    {"algo.shortestPath", "graph_shortest_path", 2, true,
     {{"start", "src", PA_VERTEX}, {"end", "dst", PA_VERTEX},
      {"relationshipTypes", "edge_labels", PA_LABELS}, {"direction", "direction", PA_TEXT}},
     {{"step", "step", false}, {"node", "vertex", true}, {"cost", "cost", false}}},
    {"algo.temporalPaths", "graph_temporal_paths", 2, false,
     {{"start", "start", PA_VERTEX}, {"startTime", "start_time", PA_TIMESTAMP},
      {"maxHops", "max_hops", PA_INT}, {"relationshipTypes", "edge_labels", PA_LABELS},
      {"direction", "direction", PA_TEXT}},
     {{"node", "vertex", true}, {"arrival", "arrival", false}, {"hops", "hops", false},
      {"nodeIds", "path", false}}},
    {"db.labels", nullptr, 0, false, {}, {{"label", "c0", false}}},
    {"db.propertyKeys", nullptr, 0, false, {}, {{"propertyKey", "c0", false}}},
    {"db.relationshipTypes", nullptr, 0, false, {},
     {{"relationshipType", "c0", false}, {"startLabel", "c1", false},
      {"endLabel", "c2", false}, {"directed", "c3", false}}},
    {"edgeweave.labels", nullptr, 0, false, {}, {{"label", "c0", false}}},
    {"edgeweave.procedures", nullptr, 0, false, {},
     {{"name", "c0", false}, {"signature", "c1", false}, {"yields", "c2", false}}},
    {"edgeweave.propertyKeys", nullptr, 0, false, {}, {{"propertyKey", "c0", false}}},
    {"edgeweave.relationshipTypes", nullptr, 0, false, {},
     {{"relationshipType", "c0", false}, {"startLabel", "c1", false},
      {"endLabel", "c2", false}, {"directed", "c3", false}}},
    {},
};

// Linear search that ignores case, so ALGO.BFS finds algo.bfs. The result points into the constant
// table and must not be freed; an unknown name gives nullptr.
const ProcDef *
find_proc(const char *name)
{
    for (const ProcDef *pd = procs; pd->name != nullptr; pd++)
        if (pg_strcasecmp(pd->name, name) == 0)
            return pd;
    return nullptr;
}

// Same search for callers that need an entry: an unknown name raises SQLSTATE 42883 (undefined
// function) at pos, with the names from the table in the message so the user can pick a valid one.
const ProcDef *
find_proc_or_error(CyCtx *cx, const char *name, int pos)
{
    const ProcDef *pd = find_proc(name);

    if (pd == nullptr)
    {
        StringInfoData all;

        initStringInfo(&all);
        for (const ProcDef *p = procs; p->name != nullptr; p++)
            appendStringInfo(&all, "%s%s", p == procs ? "" : ", ", p->name);
        cy_error(cx, "42883", pos, "unknown procedure %s(); available procedures: %s", name, all.data);
    }
    return pd;
}

// Optional arguments are printed as nested brackets, since a later one can only be given after the
// earlier ones. algo.bfs has one required argument of four and prints as algo.bfs(start [,
// maxDepth [, relationshipTypes [, direction]]]).
char *
proc_signature(const ProcDef *pd)
{
    StringInfoData buf;
    int         nargs = 0;
    int         nopt = 0;

    initStringInfo(&buf);
    appendStringInfo(&buf, "%s(", pd->name);
    // The bound of 5 is needed besides the null test: algo.temporalPaths fills five argument
    // places, so no empty entry ends its list.
    for (; nargs < 5 && pd->args[nargs].name != nullptr; nargs++)
    {
        if (nargs < pd->nreq)
        {
            if (nargs > 0)
                appendStringInfoString(&buf, ", ");
        }
        else
        {
            // With no required argument the first bracket has no comma before its name:
            // algo.degree([relationshipTypes]).
            appendStringInfoString(&buf, nargs == 0 ? "[" : " [, ");
            nopt++;
        }
        appendStringInfoString(&buf, pd->args[nargs].name);
    }
    // Brackets opened in the loop are closed together here, one for each optional argument.
    for (int i = 0; i < nopt; i++)
        appendStringInfoChar(&buf, ']');
    appendStringInfoChar(&buf, ')');
    return buf.data;
}

// Zero-based position in cx->vlabels, compared with case. Both a null label and an unknown one
// give -1, so test for that before using the result as an index.
int
vlabel_index(CyCtx *cx, const char *label)
{
    int         i = 0;

    if (label == nullptr)
        return -1;
    foreach_ptr(VLabel, v, cx->vlabels)
    {
        if (strcmp(v->label, label) == 0)
            return i;
        i++;
    }
    return -1;
}

// The same look-up over cx->elabels. The two index spaces are separate: a number from here means
// nothing in vlabels.
int
elabel_index(CyCtx *cx, const char *label)
{
    int         i = 0;

    if (label == nullptr)
        return -1;
    foreach_ptr(ELabel, e, cx->elabels)
    {
        if (strcmp(e->label, label) == 0)
            return i;
        i++;
    }
    return -1;
}

// From items a and b with conditions x OR y and z, this appends " FROM a, b WHERE (x OR y) AND
// (z)". An empty list adds no keyword at all.
void
append_from_where(StringInfo buf, Stage *stage)
{
    bool        first = true;

    foreach_ptr(char, f, stage->from)
    {
        // The order of the list is kept, because a LATERAL item may refer only to items before it.
        appendStringInfoString(buf, first ? " FROM " : ", ");
        appendStringInfoString(buf, f);
        first = false;
    }
    first = true;
    foreach_ptr(char, w, stage->where)
    {
        appendStringInfoString(buf, first ? " WHERE " : " AND ");
        // The parentheses keep an OR inside one condition from swallowing the AND that joins it to
        // the next.
        appendStringInfo(buf, "(%s)", w);
        first = false;
    }
}

// Returns silently when the column list has the property, with case significant; otherwise raises
// 42703 (undefined column). label and isrel serve only the message, and cols must already be the
// columns of that label.
void
check_prop(CyCtx *cx, int pos, List *cols, bool isrel, const char *label, const char *prop)
{
    foreach_ptr(ColInfo, c, cols)
    {
        if (strcmp(c->name, prop) == 0)
            return;
    }
    cy_error(cx, "42703", pos, "%s \"%s\" has no property \"%s\"",
             isrel ? "relationship type" : "label", label, prop);
}
