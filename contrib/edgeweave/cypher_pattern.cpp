/*
 * cypher_pattern.cpp: MATCH patterns translated into FROM items and
 * conditions over the label tables, and the relations those items read.
 *
 * Table names come from the catalog's regclass rendering (already quoted),
 * column names go through quote_identifier and label names through
 * quote_literal_cstr: no catalog text reaches the SQL unquoted.
 */
#include "cypher_expr.h"

extern "C" {
#include "executor/spi.h"
#include "utils/builtins.h"
}

#include "graph_loader.h"

#include <initializer_list>

namespace {

/* One relationship of a MATCH clause, kept for the distinctness conditions. */
struct RelUse
{
    // Decides how expr is read: false means expr is SQL text for one edge id, true means it is SQL
    // text for an array of edge ids.
    bool        varlen;
    char       *expr;
};

RelUse *
rel_use(bool varlen, char *expr)
{
    RelUse     *u = (RelUse *) palloc(sizeof(RelUse));

    u->varlen = varlen;
    u->expr = expr;
    return u;
}

// The counter in cx is shared by the prefixes, so two names differ even when their prefixes are
// the same or one prefix starts with another. From a counter of 0, calls with "n", "n" and "e"
// give n1, n2 and e3.
char *
alias(CyCtx *cx, const char *prefix)
{
    return psprintf("%s%d", prefix, ++cx->seq);
}

// lappend can return a different list, above all when the list was NIL, so the result has to be
// stored back. The text in cond is kept by pointer, not copied.
void
add_cond(Stage *stage, char *cond)
{
    stage->where = lappend(stage->where, cond);
}

// The zeroed allocation leaves the unset SQL texts null, so a caller fills in just what its kind
// uses. A null name is an anonymous pattern element.
CVar *
new_var(const char *name, VarKind kind)
{
    CVar       *v = (CVar *) palloc0(sizeof(CVar));

    v->name = name != nullptr ? pstrdup(name) : nullptr;
    v->kind = kind;
    return v;
}

bool
in_list(List *names, const char *name)
{
    foreach_ptr(char, n, names)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

/* The edge labels a relationship pattern can match: its types, or all. */
List *
matching_elabels(CyCtx *cx, RelPat *r)
{
    List       *l = NIL;

    foreach_ptr(ELabel, e, cx->elabels)
        if (r->types == NIL || in_list(r->types, e->label))
            l = lappend(l, e);
    return l;
}

// Raises an error for the first type that the graph does not have and otherwise hands the
// pattern's own list back. NIL passes through and keeps its meaning of "no type named". The
// elision test in translate_patterns looks at the types before this runs; an unknown name matches
// no edge label there, and the error comes once the relationships are translated.
List *
validate_types(CyCtx *cx, RelPat *r)
{
    foreach_ptr(char, t, r->types)
    {
        if (elabel_index(cx, t) < 0)
            cy_error(cx, "42704", r->pos, "relationship type \"%s\" does not exist in graph \"%s\"",
                     t, cx->graph);
    }
    return r->types;
}

// True when each edge label the pattern can match is marked enforced. One unmarked label among
// several is enough for false, and an empty match set gives true.
bool
types_enforced(CyCtx *cx, RelPat *r)
{
    foreach_ptr(ELabel, e, matching_elabels(cx, r))
        if (!e->enforced)
            return false;
    return true;
}

// Adds to a set kept as a list: a name already present is not added again. Callers must take the
// returned list, and the label pointer is stored as it is, so it has to outlive the list.
List *
add_label(List *l, CyCtx *cx, const char *label)
{
    /* an unset end label does not narrow the end: any vertex label may sit there */
    if (label == nullptr)
    {
        foreach_ptr(VLabel, v, cx->vlabels)
            if (!in_list(l, v->label))
                l = lappend(l, v->label);
        return l;
    }
    if (!in_list(l, label))
        l = lappend(l, (void *) label);
    return l;
}

// Collects the vertex labels that can sit at one end of a relationship pattern, read from left to
// right: far_end false is the left node, true the right one.
List *
endpoint_labels(CyCtx *cx, RelPat *r, bool far_end)
{
    List       *l = NIL;

    foreach_ptr(ELabel, e, matching_elabels(cx, r))
    {
        if (r->dir != 2 && e->directed)
        {
            // For a left-to-right pattern (dir 0) the near end is the source and the far end the
            // destination; dir 1 swaps them. With dir 1 and far_end true this is false != true, so
            // the source label is taken.
            bool        start = (r->dir == 0) != far_end;

            l = add_label(l, cx, start ? e->src_label : e->dst_label);
        }
        else
        {
            // A pattern without direction, or an edge label that is itself undirected, can be met
            // from both sides, so both end labels are candidates.
            l = add_label(l, cx, e->src_label);
            l = add_label(l, cx, e->dst_label);
        }
    }
    return l;
}

/* One label of the edge relation in one orientation. */
void
edge_part(CyCtx *cx, StringInfo buf, ELabel *e, bool reverse, bool labels)
{
    // The s and d columns follow the orientation being read, while sid and did keep the stored
    // one. An edge stored as 1 to 2 and read in reverse gives s = 2, d = 1, sid = 1, did = 2, so
    // joins can walk it backwards and the relationship object still shows its real start and end.
    const char *a = quote_identifier(reverse ? e->dst : e->src);
    const char *b = quote_identifier(reverse ? e->src : e->dst);
    char       *lit = quote_literal_cstr(e->label);

    // eid is built from the label, the table's oid and the row's ctid, such as KNOWS:16401(0,7). A
    // ctid is unique within one physical table, hence the tableoid. Both orientations of a row
    // give the same eid, which the distinctness tests rely on. An update gives the row a new ctid,
    // so an eid is no lasting key.
    appendStringInfo(buf,
                     "SELECT %s || ':' || t.tableoid::pg_catalog.oid::pg_catalog.text || "
                     "t.ctid::pg_catalog.text AS eid, %s::pg_catalog.text AS type, "
                     "t.%s::pg_catalog.int8 AS s, t.%s::pg_catalog.int8 AS d, "
                     "t.%s::pg_catalog.int8 AS sid, t.%s::pg_catalog.int8 AS did, "
                     "%s AS props",
                     lit, lit, a, b, quote_identifier(e->src), quote_identifier(e->dst), row_props(cx));
    if (labels)
    {
        // The end labels swap together with s and d, so sl names the label at s and dl the label
        // at d. An unset end label becomes a typed NULL, which keeps the columns alike across the
        // UNION ALL parts.
        const char *x = reverse ? e->dst_label : e->src_label;
        const char *y = reverse ? e->src_label : e->dst_label;

        appendStringInfo(buf, ", %s::pg_catalog.text AS sl, %s::pg_catalog.text AS dl",
                         x != nullptr ? quote_literal_cstr(x) : "NULL",
                         y != nullptr ? quote_literal_cstr(y) : "NULL");
    }
    // An edge row with a null end connects nothing and is left out before any join sees it.
    appendStringInfo(buf, " FROM %s t WHERE t.%s IS NOT NULL AND t.%s IS NOT NULL", e->tbl,
                     quote_identifier(e->src), quote_identifier(e->dst));
    /* a self-loop is one relationship whichever way it is read: match it once */
    if (reverse)
        appendStringInfo(buf, " AND t.%s <> t.%s", quote_identifier(e->src), quote_identifier(e->dst));
    // Validity columns limit the edge to the time in $2; a null $2 turns the test off. The range
    // includes its start and excludes its end: an edge valid from 1 January to 1 February matches
    // at 1 January but not at 1 February. A null bound is open on that side.
    if (e->vf != nullptr || e->vt != nullptr)
    {
        appendStringInfoString(buf, " AND ($2 IS NULL OR (");
        if (e->vf != nullptr)
            appendStringInfo(buf, "(t.%s IS NULL OR t.%s::pg_catalog.timestamptz <= $2)",
                             quote_identifier(e->vf), quote_identifier(e->vf));
        if (e->vf != nullptr && e->vt != nullptr)
            appendStringInfoString(buf, " AND ");
        if (e->vt != nullptr)
            appendStringInfo(buf, "(t.%s IS NULL OR t.%s::pg_catalog.timestamptz > $2)",
                             quote_identifier(e->vt), quote_identifier(e->vt));
        appendStringInfoString(buf, "))");
    }
}

char       *translate_shortest(CyCtx *cx, Stage *stage, PathPat *p, CVar **nv);

/*
 * A property map that names the key column of the node's label also gets
 * the same test on the key itself, which the key's index can answer: the
 * map's test on the whole properties object is not indexable and would scan
 * the label table. The added condition follows from the map's own, so it
 * changes no result.
 */
void
add_key_cond(CyCtx *cx, Stage *stage, CVar *v, const char *label, List *keys, List *vals)
{
    // The label must already be known to exist, since the index goes straight into list_nth.
    // translate_patterns checks the labels of a node before it calls this.
    VLabel     *vl = (VLabel *) list_nth(cx->vlabels, vlabel_index(cx, label));

    for (int i = 0; i < list_length(keys); i++)
    {
        if (strcmp((char *) list_nth(keys, i), vl->key) != 0)
            continue;
        add_cond(stage, psprintf("%s = %s._graph_cypher_keyval(%s)", v->id, cx->schema,
                                 compj(cx, stage->vars, (CyExpr *) list_nth(vals, i))));
    }
}

}   /* namespace */

/*
 * The vertices of the named labels (all labels when labels is NIL) as one
 * parenthesised relation (id int8, label text, props jsonb).
 */
char *
vertex_rel(CyCtx *cx, List *labels)
{
    StringInfoData buf;
    bool        any = false;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '(');
    foreach_ptr(VLabel, v, cx->vlabels)
    {
        // The loop runs over the catalog's labels rather than the names asked for, so a name given
        // twice does not read its table twice, and an unknown name adds nothing.
        if (labels != NIL)
        {
            bool        wanted = false;

            foreach_ptr(char, l, labels)
                wanted = wanted || strcmp(l, v->label) == 0;
            if (!wanted)
                continue;
        }
        if (any)
            appendStringInfoString(&buf, " UNION ALL ");
        appendStringInfo(&buf,
                         "SELECT t.%s::pg_catalog.int8 AS id, %s::pg_catalog.text AS label, "
                         "%s AS props FROM %s t",
                         quote_identifier(v->key), quote_literal_cstr(v->label), row_props(cx), v->tbl);
        any = true;
    }
    // With no table to read, the relation still has to be valid SQL with the same column names and
    // types, so it becomes a select that returns no rows.
    if (!any)
        appendStringInfoString(&buf, "SELECT NULL::pg_catalog.int8 AS id, NULL::pg_catalog.text AS label, "
                               "NULL::pg_catalog.jsonb AS props WHERE false");
    appendStringInfoChar(&buf, ')');
    return buf.data;
}

// Builds the edge counterpart of vertex_rel: one parenthesised UNION ALL over the edge labels in
// types, or over all of them when types is NIL. With both set, directed edges are also read
// backwards; with labels set, the columns sl and dl are added for the end labels.
char *
edge_rel_ext(CyCtx *cx, List *types, bool both, bool labels)
{
    StringInfoData buf;
    bool        any = false;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '(');
    foreach_ptr(ELabel, e, cx->elabels)
    {
        if (types != NIL && !in_list(types, e->label))
            continue;
        // Pass 0 reads the edge as stored and pass 1 reversed. A directed label stops after pass 0
        // unless both is set; an undirected label gets both passes even when the pattern has an
        // arrow.
        for (int rev = 0; rev < 2; rev++)
        {
            if (rev == 1 && !both && e->directed)
                break;
            if (any)
                appendStringInfoString(&buf, " UNION ALL ");
            edge_part(cx, &buf, e, rev == 1, labels);
            any = true;
        }
    }
    if (!any)
        appendStringInfo(&buf, "SELECT NULL::pg_catalog.text AS eid, NULL::pg_catalog.text AS type, "
                         "NULL::pg_catalog.int8 AS s, NULL::pg_catalog.int8 AS d, "
                         "NULL::pg_catalog.int8 AS sid, NULL::pg_catalog.int8 AS did, "
                         "NULL::pg_catalog.jsonb AS props%s WHERE false",
                         labels ? ", NULL::pg_catalog.text AS sl, NULL::pg_catalog.text AS dl" : "");
    appendStringInfoChar(&buf, ')');
    return buf.data;
}

char *
edge_rel(CyCtx *cx, List *types, bool both)
{
    return edge_rel_ext(cx, types, both, false);
}

// Gives the SQL that turns a node's columns into its JSON object. The CASE is needed because
// jsonb_build_object on a null id would return an object with null fields, not a null value.
char *
node_form(const CVar *v)
{
    return psprintf("CASE WHEN %s IS NULL THEN NULL ELSE pg_catalog.jsonb_build_object('id', %s, "
                    "'label', %s, 'properties', %s) END", v->id, v->id, v->label, v->props);
}

char *
rel_form(const CVar *v)
{
    return psprintf("CASE WHEN %s IS NULL THEN NULL ELSE pg_catalog.jsonb_build_object('id', %s, "
                    "'type', %s, 'start', %s, 'end', %s, 'properties', %s) END",
                    v->id, v->id, v->label, v->start, v->end, v->props);
}

// Goes the opposite way from node_form and rel_form: base is SQL for a JSON object of that shape,
// and the variable's columns are picked out of it. The key names here must stay in step with those
// two functions. base is pasted in once per column, so its text must be a complete operand that
// can stand before an arrow operator.
CVar *
bvar_cvar(VarKind kind, bool ispath, const char *base)
{
    CVar       *v = new_var(nullptr, kind);

    switch (kind)
    {
        case VK_NODE:
            v->id = psprintf("(%s ->> 'id')::pg_catalog.int8", base);
            v->label = psprintf("(%s ->> 'label')", base);
            v->props = psprintf("(%s -> 'properties')", base);
            break;
        case VK_REL:
            // A relationship id stays text because eid is text, while node ids and the two ends
            // are cast to int8 to compare with table keys.
            v->id = psprintf("(%s ->> 'id')", base);
            v->label = psprintf("(%s ->> 'type')", base);
            v->start = psprintf("(%s ->> 'start')::pg_catalog.int8", base);
            v->end = psprintf("(%s ->> 'end')::pg_catalog.int8", base);
            v->props = psprintf("(%s -> 'properties')", base);
            break;
        case VK_VALUE:
            v->expr = pstrdup(base);
            v->ispath = ispath;
            break;
    }
    return v;
}

// Adds one equality per map entry, pairing keys and vals by position, so both lists need the same
// length. A key absent from props makes the left side null, and the row is dropped. scope is
// passed apart from stage because a variable-length walk collects its conditions in a scratch
// stage while its values still refer to the outer variables.
void
add_prop_conds(CyCtx *cx, Stage *stage, List *scope, const char *props, List *keys, List *vals)
{
    for (int i = 0; i < list_length(keys); i++)
        add_cond(stage, psprintf("(%s -> %s) = %s", props,
                                 quote_literal_cstr((char *) list_nth(keys, i)),
                                 compj(cx, scope, (CyExpr *) list_nth(vals, i))));
}

// Translates the patterns of one MATCH into stage. For each path the nodes come first and the
// relationships second, so an edge finds both of its end ids ready, or null where an elided node
// is to take its id from the edge.
void
translate_patterns(CyCtx *cx, Stage *stage, List *patterns)
{
    // Declared outside the pattern loop so that relationships in different comma-separated
    // patterns are also compared with one another.
    List       *uses = NIL;

    foreach_ptr(PathPat, p, patterns)
    {
        int         n = list_length(p->nodes);
        // ids holds the SQL for each node's id, nv its variable, cands the possible labels of an
        // elided node. For an elided node ids and nv start out null.
        char      **ids = (char **) palloc0(sizeof(char *) * n);
        CVar      **nv = (CVar **) palloc0(sizeof(CVar *) * n);
        List      **cands = (List **) palloc0(sizeof(List *) * n);
        bool       *elided = (bool *) palloc0(sizeof(bool) * n);

        if (p->pvar != nullptr && lookup_var(stage->vars, p->pvar) != nullptr)
            cy_error(cx, "42712", p->pos, "variable `%s` is already declared", p->pvar);
        bool        track_nodes = p->pvar != nullptr;
        // A path variable and shortest-path translation both need the node's columns, so those
        // patterns keep all their nodes. A pattern of one node has no edge to take the id from.
        bool        may_elide = p->pvar == nullptr && p->shortest == 0 && n != 1;

        for (int j = 0; j < n; j++)
        {
            NodePat    *np = (NodePat *) list_nth(p->nodes, j);
            CVar       *bound = np->var != nullptr ? lookup_var(stage->vars, np->var) : nullptr;

            foreach_ptr(char, l, np->labels)
            {
                if (vlabel_index(cx, l) < 0)
                    cy_error(cx, "42704", np->pos, "vertex label \"%s\" does not exist in graph \"%s\"",
                             l, cx->graph);
            }
            // A variable bound earlier, in this pattern or before it, gets no new FROM item, just
            // further conditions on the existing one. In (a)-->(a) the second a takes this branch,
            // so both ends of the edge are compared with the same id.
            if (bound != nullptr)
            {
                if (bound->kind != VK_NODE)
                    cy_error(cx, "42804", np->pos, "variable `%s` is already declared as a %s",
                             np->var, bound->kind == VK_REL ? "relationship" : "value");
                foreach_ptr(char, l, np->labels)
                    add_cond(stage, psprintf("%s = %s", bound->label, quote_literal_cstr(l)));
                add_prop_conds(cx, stage, stage->vars, bound->props, np->pkeys, np->pvals);
                ids[j] = bound->id;
                nv[j] = bound;
                continue;
            }
            // A bare () between fixed-length relationships needs no vertex scan: its id can be
            // read from the edge. Both neighbours must allow it. A variable-length neighbour rules
            // it out because its walk needs a ready id to start from and to end at.
            if (np->var == nullptr && np->labels == NIL && np->pkeys == NIL && may_elide)
            {
                RelPat     *left = j > 0 ? (RelPat *) list_nth(p->rels, j - 1) : nullptr;
                RelPat     *right = j < n - 1 ? (RelPat *) list_nth(p->rels, j) : nullptr;
                bool        ok = true;

                for (RelPat *r : {left, right})
                    if (r != nullptr && (r->varlen || !types_enforced(cx, r)))
                        ok = false;
                if (ok)
                {
                    elided[j] = true;
                    // The left relationship sees this node as its far end; the first node has none
                    // and is the near end of the relationship to its right.
                    cands[j] = left != nullptr ? endpoint_labels(cx, left, true)
                        : endpoint_labels(cx, right, false);
                    continue;
                }
            }
            char       *a = alias(cx, "n");
            List       *first = np->labels != NIL ? list_make1(linitial(np->labels)) : NIL;
            CVar       *v = new_var(np->var, VK_NODE);

            // The first label picks the table to read and the others become equality tests. A row
            // carries one label, so (n:A:B) reads A's table, then asks for label = 'B' and finds
            // nothing.
            stage->from = lappend(stage->from, psprintf("%s %s", vertex_rel(cx, first), a));
            v->id = psprintf("%s.id", a);
            v->label = psprintf("%s.label", a);
            v->props = psprintf("%s.props", a);
            // Registered before its property map is compiled, so the map and later parts of the
            // pattern can refer to this variable.
            stage->vars = lappend(stage->vars, v);
            for (int k = 1; k < list_length(np->labels); k++)
                add_cond(stage, psprintf("%s = %s", v->label,
                                         quote_literal_cstr((char *) list_nth(np->labels, k))));
            add_prop_conds(cx, stage, stage->vars, v->props, np->pkeys, np->pvals);
            if (np->labels != NIL)
                add_key_cond(cx, stage, v, (char *) linitial(np->labels), np->pkeys, np->pvals);
            ids[j] = v->id;
            nv[j] = v;
        }

        // The helper adds its own FROM item and variables, so the edge joins below are skipped.
        // Its relationships are not added to uses and take no part in the distinctness conditions.
        if (p->shortest != 0)
        {
            translate_shortest(cx, stage, p, nv);
            continue;
        }

        StringInfoData rels;
        StringInfoData nodes;

        initStringInfo(&rels);
        initStringInfo(&nodes);
        if (track_nodes)
            appendStringInfo(&nodes, "pg_catalog.jsonb_build_array(%s)", node_form(nv[0]));
        for (int i = 0; i < n - 1; i++)
        {
            RelPat     *r = (RelPat *) list_nth(p->rels, i);
            List       *types = validate_types(cx, r);

            if (r->var != nullptr && lookup_var(stage->vars, r->var) != nullptr)
                cy_error(cx, "0A000", r->pos,
                         "variable `%s` is already declared; re-binding relationship variables is not supported",
                         r->var);
            // An undirected pattern uses the same columns as a left-to-right one, because edge_rel
            // then already returns each edge in both orientations.
            const char *nearc = r->dir == 1 ? "d" : "s";
            const char *farc = r->dir == 1 ? "s" : "d";
            CVar       *rv;
            char       *piece;

            if (!r->varlen)
            {
                char       *a = alias(cx, "e");

                stage->from = lappend(stage->from, psprintf("%s %s", edge_rel(cx, types, r->dir == 2), a));
                // A known id becomes a join condition; an unknown one is taken from the edge
                // column. With the counter at 0, (a)-[:X]->()-[:Y]->(b) gives n1, n2, e3 and e4:
                // e3.s = n1.id, the middle id becomes e3.d, then e4.s = e3.d and e4.d = n2.id.
                if (ids[i] != nullptr)
                    add_cond(stage, psprintf("%s.%s = %s", a, nearc, ids[i]));
                else
                    ids[i] = psprintf("%s.%s", a, nearc);
                if (ids[i + 1] != nullptr)
                    add_cond(stage, psprintf("%s.%s = %s", a, farc, ids[i + 1]));
                else
                    ids[i + 1] = psprintf("%s.%s", a, farc);
                add_prop_conds(cx, stage, stage->vars, psprintf("%s.props", a), r->pkeys, r->pvals);
                rv = new_var(r->var, VK_REL);
                rv->id = psprintf("%s.eid", a);
                rv->label = psprintf("%s.type", a);
                rv->props = psprintf("%s.props", a);
                rv->start = psprintf("%s.sid", a);
                rv->end = psprintf("%s.did", a);
                uses = lappend(uses, rel_use(false, rv->id));
                // Wrapped in an array so that the pieces of a path join with || into one flat
                // list, whether they come from a single edge or from a walk.
                piece = psprintf("pg_catalog.jsonb_build_array(%s)", rel_form(rv));
            }
            else
            {
                // A negative maxh means that the pattern gave no upper bound, and the setting
                // supplies it. With a setting of 15, *20.. is an error rather than a match that
                // silently finds nothing.
                int         maxh = r->maxh >= 0 ? r->maxh : graph_cypher_max_hops;

                if (r->minh > maxh)
                    cy_error(cx, "22023", r->pos, "lower hop bound %d exceeds edgeweave.cypher_max_hops (%d)",
                             r->minh, maxh);
                char       *a = alias(cx, "vl");
                char       *cte = alias(cx, "r");
                const char *step = r->dir == 1 ? "s" : "d";
                const char *join = r->dir == 1 ? "d" : "s";
                // A scratch stage: the map's conditions are moved into the recursive step, so they
                // are tested on each edge as the walk takes it and a failing edge is not followed
                // further.
                Stage       hop = {};
                StringInfoData f;

                add_prop_conds(cx, &hop, stage->vars, "e.props", r->pkeys, r->pvals);
                /*
                 * The walk's relationship objects are built only when a
                 * variable or a path reads them: building one per step is
                 * most of a walk's cost.
                 */
                bool        keep_rels = r->var != nullptr || track_nodes;

                initStringInfo(&f);
                // The walk starts with one row at depth 0 on the near node and adds one edge per
                // step. For *2..3 it extends rows while depth < 3 and the outer select keeps
                // depths 2 and 3. Refusing an edge id already in eids keeps relationships distinct
                // within the walk and also ends cycles. LATERAL lets the seed refer to the near
                // node's FROM item, which was added earlier.
                appendStringInfo(&f,
                                 "LATERAL (WITH RECURSIVE %s(endid, depth, eids, rels%s) AS (SELECT %s, 0, "
                                 "ARRAY[]::pg_catalog.text[], '[]'::pg_catalog.jsonb%s UNION ALL SELECT e.%s, "
                                 "p.depth + 1, p.eids || e.eid, %s",
                                 cte, track_nodes ? ", nodes" : "", ids[i],
                                 track_nodes ? ", '[]'::pg_catalog.jsonb" : "", step,
                                 keep_rels ? "p.rels || pg_catalog.jsonb_build_array("
                                 "pg_catalog.jsonb_build_object('id', e.eid, 'type', e.type, 'start', e.sid, "
                                 "'end', e.did, 'properties', e.props))" : "p.rels");
                // Records the id and label of the node just reached. The pair sits in a second
                // array because || would otherwise merge its two elements into the list: [] ||
                // [[7, "P"]] gives [[7, "P"]].
                if (track_nodes)
                    appendStringInfo(&f, ", p.nodes || pg_catalog.jsonb_build_array(pg_catalog.jsonb_build_array("
                                     "e.%s, e.%sl))", step, step);
                appendStringInfo(&f, " FROM %s p JOIN %s e ON e.%s = p.endid WHERE p.depth < %d AND "
                                 "NOT (e.eid = ANY (p.eids))",
                                 cte, edge_rel_ext(cx, types, r->dir == 2, track_nodes), join, maxh);
                foreach_ptr(char, c, hop.where)
                    appendStringInfo(&f, " AND %s", c);
                appendStringInfo(&f, ") SELECT endid, eids, rels%s FROM %s WHERE depth >= %d) %s",
                                 track_nodes ? ", nodes" : "", cte, r->minh, a);
                stage->from = lappend(stage->from, f.data);
                add_cond(stage, psprintf("%s.endid = %s", a, ids[i + 1]));
                // The variable is a plain value, a list of relationships, not a single one. eids
                // is kept beside it for the distinctness test and is filled even when the
                // relationship objects are not built.
                rv = new_var(r->var, VK_VALUE);
                rv->expr = psprintf("%s.rels", a);
                rv->eids = psprintf("%s.eids", a);
                uses = lappend(uses, rel_use(true, rv->eids));
                piece = rv->expr;
                /* a step whose edge label names no end label is looked up among all of them */
                if (track_nodes)
                    appendStringInfo(&nodes,
                                     " || (SELECT COALESCE(pg_catalog.jsonb_agg((SELECT pg_catalog.jsonb_build_object("
                                     "'id', v.id, 'label', v.label, 'properties', v.props) FROM %s v WHERE v.id = "
                                     "(x.n ->> 0)::pg_catalog.int8 AND v.label = COALESCE(x.n ->> 1, v.label) LIMIT 1) "
                                     "ORDER BY x.o), "
                                     "'[]'::pg_catalog.jsonb) FROM pg_catalog.jsonb_array_elements(%s.nodes) WITH "
                                     "ORDINALITY x(n, o) WHERE x.o < pg_catalog.jsonb_array_length(%s.nodes))",
                                     vertex_rel(cx, NIL), a, a);
            }
            // The far node has its own FROM item, so its object comes from there. That is why the
            // lookup above leaves out the walk's last entry: a three-hop walk records three nodes,
            // looks up the first two and gets the third here. A one-hop walk has none to look up,
            // hence the COALESCE to an empty array.
            if (track_nodes)
                appendStringInfo(&nodes, " || pg_catalog.jsonb_build_array(%s)", node_form(nv[i + 1]));
            appendStringInfo(&rels, "%s%s", i > 0 ? " || " : "", piece);
            // Added after the relationship's own map was compiled, so that map cannot refer to
            // this variable, but later relationships can.
            if (r->var != nullptr)
                stage->vars = lappend(stage->vars, rv);
        }
        if (p->pvar != nullptr)
        {
            CVar       *pv = new_var(p->pvar, VK_VALUE);

            pv->ispath = true;
            pv->expr = psprintf("pg_catalog.jsonb_build_object('nodes', %s, 'relationships', %s)",
                                nodes.data, n > 1 ? rels.data : "'[]'::pg_catalog.jsonb");
            stage->vars = lappend(stage->vars, pv);
        }
        // Has to follow the relationship loop, which is what gives elided nodes their ids. EXISTS
        // checks that the vertex is present in one of the candidate tables without adding columns
        // or multiplying rows. No candidate table at all means no match, hence the constant false.
        for (int j = 0; j < n; j++)
        {
            if (!elided[j])
                continue;
            StringInfoData c;
            bool        any = false;

            initStringInfo(&c);
            foreach_ptr(char, l, cands[j])
            {
                int         vi = vlabel_index(cx, l);

                if (vi < 0)
                    continue;
                VLabel     *vl = (VLabel *) list_nth(cx->vlabels, vi);

                appendStringInfo(&c, "%sEXISTS (SELECT 1 FROM %s t WHERE t.%s = %s)", any ? " OR " : "",
                                 vl->tbl, quote_identifier(vl->key), ids[j]);
                any = true;
            }
            add_cond(stage, any ? c.data : pstrdup("false"));
        }
    }

    /* relationships of one MATCH are distinct */
    for (int a = 0; a < list_length(uses); a++)
        for (int b = a + 1; b < list_length(uses); b++)
        {
            // Compares each pair once: three relationships give three conditions. Two single edges
            // use <>, a single edge and a walk test membership in the walk's id array, and two
            // walks use the array overlap operator &&.
            RelUse     *x = (RelUse *) list_nth(uses, a);
            RelUse     *y = (RelUse *) list_nth(uses, b);

            if (!x->varlen && !y->varlen)
                add_cond(stage, psprintf("%s <> %s", x->expr, y->expr));
            else if (!x->varlen)
                add_cond(stage, psprintf("NOT (%s = ANY (%s))", x->expr, y->expr));
            else if (!y->varlen)
                add_cond(stage, psprintf("NOT (%s = ANY (%s))", y->expr, x->expr));
            else
                add_cond(stage, psprintf("NOT (%s && %s)", x->expr, y->expr));
        }
}

namespace {

// Hands the search to an SQL function and exposes its result as one path column. It works through
// stage, to which it adds the FROM item and the variables. It reads nv[0] and nv[1], so both end
// nodes must have been translated in full beforehand.
char *
translate_shortest(CyCtx *cx, Stage *stage, PathPat *p, CVar **nv)
{
    RelPat     *r = (RelPat *) linitial(p->rels);
    const char *word = p->shortest == 1 ? "shortestPath" : "allShortestPaths";
    List       *types = validate_types(cx, r);
    // A relationship without a star is at most one hop long; a starred one uses its own upper
    // bound or, failing that, the setting.
    int         maxh = !r->varlen ? 1 : r->maxh >= 0 ? r->maxh : graph_cypher_max_hops;
    int         minh = !r->varlen ? 0 : r->minh;
    char       *a = alias(cx, "sp");

    if (r->pkeys != NIL)
        cy_error(cx, "0A000", r->pos, "property maps on the relationship of %s() are not supported", word);
    if (minh > 1)
        cy_error(cx, "0A000", r->pos, "%s() supports a minimum length of 0 or 1", word);
    if (r->var != nullptr && lookup_var(stage->vars, r->var) != nullptr)
        cy_error(cx, "0A000", r->pos,
                 "variable `%s` is already declared; re-binding relationship variables is not supported",
                 r->var);
    char       *fn = psprintf("%s._graph_cypher_%s", cx->schema, "shortest");

    if (!cx->sp_checked)
    {
        // to_regproc returns null for a missing function instead of raising an error, which allows
        // the clearer message below. The flag in cx saves the catalog query for further shortest
        // paths in the same call. SPI must already be connected here.
        bool        isnull;

        if (SPI_execute(psprintf("SELECT pg_catalog.to_regproc(%s)", quote_literal_cstr(fn)), true, 1) !=
            SPI_OK_SELECT || SPI_processed != 1)
            elog(ERROR, "SPI_execute failed");
        (void) SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
        if (isnull)
            cy_error(cx, "0A000", p->pos, "shortestPath() requires edgeweave 1.2; run ALTER EXTENSION edgeweave UPDATE");
        cx->sp_checked = true;
    }
    StringInfoData tl;

    initStringInfo(&tl);
    // No type named is passed as a null array; the cast gives the bare NULL a type for the
    // function call.
    if (types == NIL)
        appendStringInfoString(&tl, "NULL::pg_catalog.text[]");
    else
    {
        appendStringInfoString(&tl, "ARRAY[");
        for (int i = 0; i < list_length(types); i++)
            appendStringInfo(&tl, "%s%s", i > 0 ? ", " : "", quote_literal_cstr((char *) list_nth(types, i)));
        appendStringInfoString(&tl, "]::pg_catalog.text[]");
    }
    // LATERAL is needed because the arguments read the ids and labels of the two end nodes from
    // earlier FROM items. The last number pair is the hop range, the boolean asks for all shortest
    // paths instead of one, and $2 is the same point in time that edge_part filters by.
    stage->from = lappend(stage->from,
                          psprintf("LATERAL %s(%s::pg_catalog.text, %s, %s, %s, %s, %s, %d, %d, %d, %s, $2) %s(path)",
                                   fn, quote_literal_cstr(cx->graph), nv[0]->id, nv[0]->label, nv[1]->id,
                                   nv[1]->label, tl.data, r->dir, minh, maxh,
                                   p->shortest == 2 ? "true" : "false", a));
    // Bound as a value because the path's relationships form a list, even when the pattern has no
    // star.
    if (r->var != nullptr)
    {
        CVar       *rv = new_var(r->var, VK_VALUE);

        rv->expr = psprintf("(%s.path -> 'relationships')", a);
        stage->vars = lappend(stage->vars, rv);
    }
    if (p->pvar != nullptr)
    {
        CVar       *pv = new_var(p->pvar, VK_VALUE);

        // The function's result is used as the path object directly, without the assembly that
        // translate_patterns does for ordinary paths.
        pv->ispath = true;
        pv->expr = psprintf("%s.path", a);
        stage->vars = lappend(stage->vars, pv);
    }
    return nullptr;
}

}   /* namespace */
