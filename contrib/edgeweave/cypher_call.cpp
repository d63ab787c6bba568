/*
 * cypher_call.cpp: CALL of a built-in procedure inside a read statement.
 *
 * Graph algorithms are called as set-returning functions in a LATERAL FROM
 * item, by named arguments; catalog listings are inline relations built from
 * the catalog in the context. Catalog names reach the SQL only as quoted
 * literals.
 */
#include "cypher_expr.h"

extern "C" {
#include "utils/builtins.h"
}

namespace {

// Numbers come from the one counter in the context, whatever the prefix, so two aliases of a query
// cannot collide: with seq at 4, "pc" gives pc5 and the next "pn" gives pn6.
char *
alias(CyCtx *cx, const char *prefix)
{
    return psprintf("%s%d", prefix, ++cx->seq);
}

char *
json_lit(const char *s)
{
    return psprintf("%s::pg_catalog.jsonb", cypher_json_literal(s));
}

// Turns one argument expression into SQL of the type its parameter takes. Apart from a bare node
// variable, the expression is compiled to jsonb by compj and then converted.
char *
proc_arg_sql(CyCtx *cx, Stage *stage, CyExpr *e, int type)
{
    // A bare node variable already has its id as a column, so that column is passed on without
    // building a value. A relationship is refused here by name; an unknown variable or a plain
    // value goes on to compj.
    if (type == PA_VERTEX && e->kind == EK_VAR)
    {
        CVar       *v = lookup_var(stage->vars, e->str);

        if (v != nullptr && v->kind == VK_NODE)
            return v->id;
        if (v != nullptr && v->kind == VK_REL)
            cy_error(cx, "42804", e->pos, "expected a node or an integer vertex key, got a relationship");
    }
    char       *x = compj(cx, stage->vars, e);

    switch (type)
    {
        case PA_VERTEX:
            return psprintf("%s(%s)", fn13(cx, "vid", e->pos), x);
        case PA_INT:
            // Casting jsonb to a number takes JSON numbers only: the string "3" raises an error at
            // run time and is not parsed.
            return psprintf("(%s)::pg_catalog.int4", x);
        case PA_FLOAT:
            return psprintf("(%s)::pg_catalog.float8", x);
        case PA_TEXT:
            // The empty path selects the whole value as unquoted text, so the JSON string "abc"
            // arrives as abc and JSON null as SQL NULL. A plain cast to text would keep the
            // quotes.
            return psprintf("((%s) #>> '{}')", x);
        case PA_TIMESTAMP:
            return psprintf("((%s) #>> '{}')::pg_catalog.timestamptz", x);
        case PA_LABELS:
            return psprintf("%s(%s)", fn13(cx, "textarr", e->pos), x);
    }
    elog(ERROR, "unexpected procedure argument type %d", type);
}

// Builds a parenthesised relation under alias a, its columns named c0, c1 and so on.
// translate_call reads them through the sql name of each output column, so the two must agree in
// number and order.
char *
catalog_proc_sql(CyCtx *cx, const ProcDef *pd, const char *a)
{
    // The name must contain a dot; what follows the first one picks the branch.
    const char *suffix = strchr(pd->name, '.') + 1;
    StringInfoData buf;
    bool        any = false;

    initStringInfo(&buf);
    if (strcmp(suffix, "labels") == 0)
    {
        foreach_ptr(VLabel, v, cx->vlabels)
        {
            // The first row opens the parenthesis that the final append closes: labels A and B
            // give (VALUES (A), (B)) pc1(c0).
            appendStringInfo(&buf, "%s(%s)", any ? ", " : "(VALUES ", json_lit(v->label));
            any = true;
        }
        // VALUES needs at least one row, so a graph without labels gets a typed SELECT that
        // returns none.
        if (!any)
            appendStringInfoString(&buf, "(SELECT NULL::pg_catalog.jsonb WHERE false");
        appendStringInfo(&buf, ") %s(c0)", a);
    }
    else if (strcmp(suffix, "relationshipTypes") == 0)
    {
        foreach_ptr(ELabel, e, cx->elabels)
        {
            // The NULLs are typed because a column of bare NULLs would resolve to text, not jsonb.
            appendStringInfo(&buf, "%s(%s, %s, %s, '%s'::pg_catalog.jsonb)", any ? ", " : "(VALUES ",
                             json_lit(e->label),
                             e->src_label != nullptr ? json_lit(e->src_label) : "NULL::pg_catalog.jsonb",
                             e->dst_label != nullptr ? json_lit(e->dst_label) : "NULL::pg_catalog.jsonb",
                             e->directed ? "true" : "false");
            any = true;
        }
        if (!any)
            appendStringInfoString(&buf, "(SELECT NULL::pg_catalog.jsonb, NULL::pg_catalog.jsonb, "
                                   "NULL::pg_catalog.jsonb, NULL::pg_catalog.jsonb WHERE false");
        appendStringInfo(&buf, ") %s(c0, c1, c2, c3)", a);
    }
    else if (strcmp(suffix, "propertyKeys") == 0)
    {
        // Property keys are the live user columns of the label tables; DISTINCT merges a name that
        // several tables share. System columns have attnum below 1.
        appendStringInfoString(&buf, "(SELECT DISTINCT pg_catalog.to_jsonb(a.attname::pg_catalog.text) FROM "
                               "pg_catalog.pg_attribute a WHERE a.attnum > 0 AND NOT a.attisdropped AND "
                               "a.attrelid IN (");
        foreach_ptr(VLabel, v, cx->vlabels)
        {
            appendStringInfo(&buf, "%s%s::pg_catalog.regclass", any ? ", " : "", quote_literal_cstr(v->tbl));
            any = true;
        }
        foreach_ptr(ELabel, e, cx->elabels)
        {
            appendStringInfo(&buf, "%s%s::pg_catalog.regclass", any ? ", " : "", quote_literal_cstr(e->tbl));
            any = true;
        }
        // An empty IN list is a syntax error, while IN (NULL) matches no row.
        if (!any)
            appendStringInfoString(&buf, "NULL");
        appendStringInfo(&buf, ")) %s(c0)", a);
    }
    else if (strcmp(suffix, "procedures") == 0)
    {
        for (const ProcDef *p = procs; p->name != nullptr; p++)
        {
            appendStringInfo(&buf, "%s(%s, %s, pg_catalog.jsonb_build_array(", p == procs ? "(VALUES " : ", ",
                             json_lit(p->name), json_lit(proc_signature(p)));
            for (int i = 0; i < 6 && p->cols[i].yield != nullptr; i++)
                appendStringInfo(&buf, "%s%s::pg_catalog.text", i > 0 ? ", " : "",
                                 quote_literal_cstr(p->cols[i].yield));
            appendStringInfoString(&buf, "))");
        }
        appendStringInfo(&buf, ") %s(c0, c1, c2)", a);
    }
    else
        elog(ERROR, "unexpected catalog procedure %s", pd->name);
    return buf.data;
}

}   /* namespace */

// Adds the call to the stage's FROM, then declares its yielded columns as variables. Arguments are
// compiled before those variables exist, so they see only earlier ones; the WHERE is compiled last
// and sees both.
void
translate_call(CyCtx *cx, Stage *stage, Clause *c)
{
    const ProcDef *pd = find_proc_or_error(cx, c->proc, c->pos);
    int         nargs = 0;
    int         ncols = 0;
    int         given = list_length(c->exprs);

    // The bound is tested first, as a full array has no terminating entry.
    while (nargs < 5 && pd->args[nargs].name != nullptr)
        nargs++;
    while (ncols < 6 && pd->cols[ncols].yield != nullptr)
        ncols++;
    char       *pc = alias(cx, "pc");

    if (given < pd->nreq || given > nargs)
    {
        if (pd->nreq == nargs)
            cy_error(cx, "42601", c->pos, "procedure %s() takes %d argument%s: %s", pd->name, nargs,
                     nargs == 1 ? "" : "s", proc_signature(pd));
        cy_error(cx, "42601", c->pos, "procedure %s() takes %d to %d arguments: %s", pd->name, pd->nreq,
                 nargs, proc_signature(pd));
    }
    // Must precede the compiling of the arguments and the WHERE.
    cx->allow_agg = false;

    // An entry left null marks a column that is a plain value.
    char      **nodealias = (char **) palloc0(sizeof(char *) * 6);

    if (pd->func == nullptr)
        stage->from = lappend(stage->from, catalog_proc_sql(cx, pd, pc));
    else
    {
        StringInfoData f;

        initStringInfo(&f);
        appendStringInfo(&f, "LATERAL %s.%s(graph => %s::pg_catalog.text", cx->schema, pd->func,
                         quote_literal_cstr(cx->graph));
        // Optional arguments not given are left out, so the function's own defaults apply.
        for (int i = 0; i < given; i++)
            appendStringInfo(&f, ", %s => %s", pd->args[i].param,
                             proc_arg_sql(cx, stage, (CyExpr *) list_nth(c->exprs, i), pd->args[i].type));
        // wtypes declares $2 as timestamptz.
        if (pd->as_of)
            appendStringInfoString(&f, ", as_of => $2");
        appendStringInfo(&f, ") %s", pc);
        stage->from = lappend(stage->from, f.data);
        for (int i = 0; i < ncols; i++)
        {
            // A node column holds only an id, so the vertex relation is joined to supply label and
            // properties. This happens even if the column is not yielded, and a row whose id
            // matches no vertex drops out.
            if (!pd->cols[i].isnode)
                continue;
            nodealias[i] = alias(cx, "pn");
            stage->from = lappend(stage->from, psprintf("%s %s", vertex_rel(cx, NIL), nodealias[i]));
            stage->where = lappend(stage->where, psprintf("%s.id = %s.%s", nodealias[i], pc, pd->cols[i].sql));
        }
    }

    List       *items = c->yields;

    // Without YIELD, every output column is declared under its own name.
    if (items == NIL)
    {
        for (int i = 0; i < ncols; i++)
        {
            YieldItem  *y = (YieldItem *) palloc0(sizeof(YieldItem));

            y->name = y->alias = pstrdup(pd->cols[i].yield);
            y->pos = c->pos;
            items = lappend(items, y);
        }
    }
    List       *added = NIL;

    foreach_ptr(YieldItem, y, items)
    {
        int         col = -1;

        for (int i = 0; i < ncols && col < 0; i++)
            if (strcmp(pd->cols[i].yield, y->name) == 0)
                col = i;
        if (col < 0)
        {
            StringInfoData names;

            initStringInfo(&names);
            for (int i = 0; i < ncols; i++)
                appendStringInfo(&names, "%s%s", i > 0 ? ", " : "", pd->cols[i].yield);
            cy_error(cx, "42703", y->pos, "procedure %s() has no output column `%s`; it yields %s", pd->name,
                     y->name, names.data);
        }
        // New variables are not in stage->vars until the loop ends, so added is searched too;
        // otherwise YIELD a AS x, b AS x would pass.
        if (lookup_var(stage->vars, y->alias) != nullptr || lookup_var(added, y->alias) != nullptr)
            cy_error(cx, "42712", y->pos, "variable `%s` is already declared", y->alias);
        CVar       *v = (CVar *) palloc0(sizeof(CVar));

        v->name = y->alias;
        if (nodealias[col] != nullptr)
        {
            v->kind = VK_NODE;
            v->id = psprintf("%s.id", nodealias[col]);
            v->label = psprintf("%s.label", nodealias[col]);
            v->props = psprintf("%s.props", nodealias[col]);
        }
        else
        {
            v->kind = VK_VALUE;
            // Catalog columns are jsonb already; a function's columns have SQL types and need
            // converting.
            v->expr = pd->func == nullptr ? psprintf("%s.%s", pc, pd->cols[col].sql)
                : psprintf("%s._graph_cypher_jsonb(%s.%s)", cx->schema, pc, pd->cols[col].sql);
        }
        added = lappend(added, v);
    }
    stage->vars = list_concat(stage->vars, added);
    if (c->where != nullptr)
        stage->where = lappend(stage->where, compb(cx, stage->vars, c->where));
}
