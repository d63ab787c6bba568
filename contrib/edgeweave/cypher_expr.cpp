/*
 * cypher_expr.cpp: compiles Cypher expressions to SQL text over jsonb.
 *
 * Every Cypher value is a jsonb value in the generated SQL; predicates may
 * stay SQL booleans and are converted only where a value is needed. Where
 * Cypher's meaning differs from SQL's on jsonb (ordering, arithmetic, string
 * tests) the SQL calls the extension's support functions instead of
 * inlining the logic. Names and strings from the query enter the SQL only as
 * quoted literals; parameters only through the parameter object $1.
 */
#include "cypher_expr.h"

#include <initializer_list>

extern "C" {
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
}

namespace {

// Declared ahead because comp() and comp_kind() call each other. Operands are compiled through
// comp(), which wraps this dispatcher with the stack, interrupt and SQL size checks, so calling it
// directly would skip them for that level.
CExp        comp_kind(CyCtx *cx, List *vars, CyExpr *e);

// Gives the qualified name of a support function: with schema s, "eq" becomes s._graph_cypher_eq.
// cx->schema is spliced in as it stands, so it must already be valid as an identifier in SQL text.
char *
H(CyCtx *cx, const char *name)
{
    return psprintf("%s._graph_cypher_%s", cx->schema, name);
}

// to_jsonb() is strict, so a predicate that comes out as SQL NULL stays SQL NULL here and does not
// turn into a JSON null.
char *
as_json(const CExp &c)
{
    return c.isbool ? psprintf("pg_catalog.to_jsonb(%s)", c.sql) : c.sql;
}

// The cast from jsonb to bool raises an error at run time for a number or a string, so a
// non-boolean value used as a condition fails the query instead of counting as true or false.
char *
as_bool(const CExp &c)
{
    return c.isbool ? c.sql : psprintf("(%s)::pg_catalog.bool", c.sql);
}

// Marks the SQL as yielding jsonb. The mark decides whether as_json() and as_bool() add a
// conversion, so a wrong one produces SQL with mismatched types.
CExp
jexp(char *sql)
{
    return CExp{sql, false};
}

CExp
bexp(char *sql)
{
    return CExp{sql, true};
}

/*
 * A sub-expression that a form needs more than once is evaluated once in a
 * subquery of its own and read back through its column, so that nesting
 * such forms makes the SQL grow with the query instead of doubling per
 * level. OFFSET 0 keeps the planner from pulling the subquery up, which
 * would copy the expression into every reference again. A short operand
 * (a column, a parameter, a literal) is simply repeated.
 */
constexpr size_t kRepeatInline = 96;
// One alias serves every nesting level: a form puts its own ew1 reference straight into its body,
// and an operand's compiled SQL carries any ew1 it needs in a subquery of its own, where the inner
// name hides the outer one.
constexpr const char *kOnceAlias = "ew1";

// Looks for a variable reference anywhere below e, so that has_varless_agg() can tell count(n)
// from sum(1). A null e holds none, which lets callers pass optional children unchecked.
bool
has_var(CyExpr *e)
{
    if (e == nullptr)
        return false;
    if (e->kind == EK_VAR)
        return true;
    // In a comparison chain, e->b is a comparison whose left operand is also the right operand of
    // the one before it. Visiting just e->b->b avoids walking the shared operand twice, which
    // would double the work at each nested chain.
    if (e->kind == EK_BIN && e->flag)
        return has_var(e->a) || has_var(e->b->b);
    if (has_var(e->a) || has_var(e->b))
        return true;
    // A label test keeps plain label strings in args, so reading them as expressions would follow
    // wrong pointers. Its variable sits in e->a and was visited above.
    if (e->kind != EK_HASLABEL)
        foreach_ptr(CyExpr, x, e->args)
            if (has_var(x))
                return true;
    // The keys of a CASE are its THEN expressions, while the keys of a map are name strings; hence
    // the test on the kind before the cast.
    if (e->kind == EK_CASE)
        foreach_ptr(CyExpr, x, e->keys)
            if (has_var(x))
                return true;
    return false;
}

/*
 * An aggregate over no variable (count(*), sum(1)) belongs to the innermost
 * query it is written in, so moving it into a subquery would change what it
 * counts. An operand holding one is repeated instead; the size limit still
 * bounds the SQL.
 */
bool
has_varless_agg(CyExpr *e)
{
    if (e == nullptr)
        return false;
    if (e->kind == EK_COUNTSTAR)
        return true;
    // linitial() needs at least one argument. That holds because the operand has been compiled
    // before this walk, and comp_agg() rejects any count other than one. Nothing deeper needs
    // checking, since nested aggregates are rejected there too.
    if (e->kind == EK_FUNC && is_agg_name(e->str))
        return !has_var((CyExpr *) linitial(e->args));
    if (e->kind == EK_BIN && e->flag)
        return has_varless_agg(e->a) || has_varless_agg(e->b->b);
    if (has_varless_agg(e->a) || has_varless_agg(e->b))
        return true;
    if (e->kind != EK_HASLABEL)
        foreach_ptr(CyExpr, x, e->args)
            if (has_varless_agg(x))
                return true;
    if (e->kind == EK_CASE)
        foreach_ptr(CyExpr, x, e->keys)
            if (has_varless_agg(x))
                return true;
    return false;
}

/* Whether the operand e, compiled to x, is evaluated once in a subquery. */
bool
evaluate_once(const char *x, CyExpr *e)
{
    // The limit is on the compiled SQL, not on the Cypher source: an operand of 96 characters is
    // still repeated, one of 97 goes into a subquery.
    return strlen(x) > kRepeatInline && !has_varless_agg(e);
}

/* How a form refers to its operand x: x itself, or the column of once_wrap(). */
char *
once_ref(const char *x, bool once)
{
    return once ? psprintf("%s.x", kOnceAlias) : psprintf("(%s)", x);
}

/* The form's SQL body, written with once_ref(x), over a single evaluation of x. */
char *
once_wrap(const char *x, bool once, char *body)
{
    if (!once)
        return body;
    // The inner SELECT has no FROM and so yields exactly one row, which makes the whole form a
    // scalar subquery with one value. The body must have been built with once_ref() under the same
    // value of once, or ew1.x would not resolve.
    return psprintf("(SELECT %s FROM (SELECT %s AS x OFFSET 0) %s)", body, x, kOnceAlias);
}

CyExpr *
arg(CyExpr *e, int n)
{
    return (CyExpr *) list_nth(e->args, n);
}

// Looks the name up as a top-level key of the params object. A key whose value is JSON null counts
// as supplied, and cx->params must be set because its root is read without a check.
bool
param_supplied(CyCtx *cx, const char *name)
{
    JsonbValue  key;

    key.type = jbvString;
    key.val.string.val = (char *) name;
    key.val.string.len = (int) strlen(name);
    return findJsonbValueFromContainer(&cx->params->root, JB_FOBJECT, &key) != nullptr;
}

/* The bound node or relationship variable an expression names, if any. */
CVar *
entity_var(List *vars, CyExpr *e)
{
    if (e->kind != EK_VAR)
        return nullptr;
    CVar       *v = lookup_var(vars, e->str);

    // An undefined name gives nullptr just like a plain value does. Callers then take their
    // general path, where compiling the expression reaches bound_var() and raises the undefined
    // variable error.
    return (v != nullptr && v->kind != VK_VALUE) ? v : nullptr;
}

CVar *
bound_var(CyCtx *cx, List *vars, CyExpr *e)
{
    CVar       *v = lookup_var(vars, e->str);

    if (v == nullptr)
        cy_error(cx, "42703", e->pos, "variable `%s` is not defined", e->str);
    return v;
}

// Turns a variable into a jsonb value. A node or relationship is assembled from its separate id,
// label and property SQL; a value variable already has its SQL in expr.
CExp
comp_var(CyCtx *cx, List *vars, CyExpr *e)
{
    CVar       *v = bound_var(cx, vars, e);

    switch (v->kind)
    {
        // The test on the id makes an unmatched entity a SQL NULL. Without it the result would be
        // an object full of null fields, and IS NULL on the variable would be false.
        case VK_NODE:
            return jexp(psprintf("CASE WHEN %s IS NULL THEN NULL ELSE pg_catalog.jsonb_build_object("
                                 "'id', %s, 'label', %s, 'properties', %s) END",
                                 v->id, v->id, v->label, v->props));
        case VK_REL:
            return jexp(psprintf("CASE WHEN %s IS NULL THEN NULL ELSE pg_catalog.jsonb_build_object("
                                 "'id', %s, 'type', %s, 'start', %s, 'end', %s, 'properties', %s) END",
                                 v->id, v->id, v->label, v->start, v->end, v->props));
        case VK_VALUE:
            break;
    }
    return jexp(v->expr);
}

// Builds one equality per label, joined by AND. An entity has a single label, so n:A:B with two
// different labels is false for every node that has a label. Names are checked against the catalog
// first, which turns a misspelt label into an error instead of an empty result.
CExp
comp_haslabel(CyCtx *cx, List *vars, CyExpr *e)
{
    CVar       *v = bound_var(cx, vars, e->a);
    StringInfoData buf;
    bool        first = true;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '(');
    foreach_ptr(char, label, e->args)
    {
        if (!first)
            appendStringInfoString(&buf, " AND ");
        first = false;
        if (v->kind == VK_REL)
        {
            if (elabel_index(cx, label) < 0)
                cy_error(cx, "42704", e->pos, "relationship type \"%s\" does not exist in graph \"%s\"",
                         label, cx->graph);
            appendStringInfo(&buf, "%s = %s", v->label, quote_literal_cstr(label));
            continue;
        }
        if (vlabel_index(cx, label) < 0)
            cy_error(cx, "42704", e->pos, "vertex label \"%s\" does not exist in graph \"%s\"",
                     label, cx->graph);
        // A bound node has its label as SQL of its own; a node held in a value variable has it
        // inside the jsonb, where ->> fetches it as text. A value without that key gives NULL, not
        // false.
        if (v->kind == VK_NODE)
            appendStringInfo(&buf, "%s = %s", v->label, quote_literal_cstr(label));
        else
            appendStringInfo(&buf, "(%s ->> 'label') = %s", v->expr, quote_literal_cstr(label));
    }
    appendStringInfoChar(&buf, ')');
    return bexp(buf.data);
}

/* A literal is a string, number or boolean: never a list or map. */
static bool
scalar_operand(const CyExpr *e)
{
    return e->kind == EK_LIT || e->kind == EK_NULL;
}

/* A comparison or other binary operator over its compiled operands. */
CExp
bin_sql(CyCtx *cx, const char *op, const CExp &a, const CExp &b, bool scalar)
{
    // The operands are forced to SQL booleans, so SQL's three-valued logic applies: NULL AND false
    // is false, NULL OR true is true.
    if (strcmp(op, "AND") == 0 || strcmp(op, "OR") == 0)
        return bexp(psprintf("(%s %s %s)", as_bool(a), op, as_bool(b)));
    if (strcmp(op, "XOR") == 0)
        return bexp(psprintf("(%s <> %s)", as_bool(a), as_bool(b)));
    if (strcmp(op, "=") == 0 || strcmp(op, "<>") == 0)
    {
        /* two predicates compare as booleans, anything else as values */
        if (a.isbool && b.isbool)
            return bexp(psprintf("(%s %s %s)", a.sql, op, b.sql));
        // With a literal on either side, as in n.age = 30, this stays a plain jsonb comparison.
        // Something like n.tags = m.tags goes on to the eq support function below, where <> is its
        // negation and a NULL result stays NULL under NOT.
        if (scalar)
            return bexp(psprintf("(%s %s %s)", as_json(a), op, as_json(b)));
        /*
         * Lists and maps holding a null compare as null where jsonb calls them
         * equal or different; a scalar literal operand never meets that, so
         * its comparison stays the plain one the planner estimates and joins on.
         */
        return bexp(psprintf("%s%s(%s, %s)", op[0] == '<' ? "NOT " : "", H(cx, "eq"), as_json(a), as_json(b)));
    }

    struct OpFn
    {
        const char *op;
        const char *fn;
        bool        swap;
        bool        isbool;
    };
    // Maps an operator to its support function. swap exchanges the operands so that two functions
    // cover four orderings: a > b becomes lt(b, a) and a >= b becomes le(b, a). isbool must match
    // the function's SQL return type, because it decides the later conversions.
    static const OpFn ops[] = {
        {"<", "lt", false, true}, {"<=", "le", false, true}, {">", "lt", true, true},
        {">=", "le", true, true}, {"=~", "regex", false, true}, {"IN", "in", false, true},
        {"STARTS", "starts_with", false, true}, {"ENDS", "ends_with", false, true},
        {"CONTAINS", "contains", false, true}, {"+", "add", false, false},
        {"-", "sub", false, false}, {"*", "mul", false, false}, {"/", "div", false, false},
        {"%", "mod", false, false}, {"^", "pow", false, false},
    };
    for (const OpFn &o : ops)
    {
        if (strcmp(o.op, op) != 0)
            continue;
        char       *x = as_json(a);
        char       *y = as_json(b);
        char       *sql = psprintf("%s(%s, %s)", H(cx, o.fn), o.swap ? y : x, o.swap ? x : y);

        return CExp{sql, o.isbool};
    }
    elog(ERROR, "unexpected Cypher operator \"%s\"", op);
}

/*
 * A chain a < b < c ... : the parser shares each middle operand between two
 * comparisons. Each operand is compiled once; a long middle one is evaluated
 * once in a subquery and read by both comparisons.
 */
CExp
comp_chain(CyCtx *cx, List *vars, CyExpr *e)
{
    List       *cmps = NIL;

    // The tree leans left, so walking down e->a meets the last comparison first, and lcons()
    // restores source order. For a < b < c the list becomes a < b, then b < c.
    for (; e->kind == EK_BIN && e->flag && strcmp(e->str, "AND") == 0; e = e->a)
        cmps = lcons(e->b, cmps);
    cmps = lcons(e, cmps);

    int         n = list_length(cmps);
    CExp       *opnd = (CExp *) palloc(sizeof(CExp) * (n + 1));
    StringInfoData cols;

    initStringInfo(&cols);
    for (int i = 0; i <= n; i++)
    {
        // n comparisons have n + 1 operands: number 0 is the left side of the first, number i the
        // right side of comparison i - 1. The left sides of later comparisons are the shared
        // operands and are not compiled again.
        CyExpr     *src = i == 0 ? ((CyExpr *) linitial(cmps))->a : ((CyExpr *) list_nth(cmps, i - 1))->b;

        opnd[i] = comp(cx, vars, src);
        // The first and last operands occur once in the result and stay inline. A long middle one
        // moves to a column named after its index, so several can share one subquery; operand 1 is
        // read as ew1.x1.
        if (i > 0 && i < n && evaluate_once(opnd[i].sql, src))
        {
            appendStringInfo(&cols, "%s%s AS x%d", cols.len > 0 ? ", " : "", opnd[i].sql, i);
            opnd[i].sql = psprintf("%s.x%d", kOnceAlias, i);
        }
    }

    CExp        acc = bin_sql(cx, ((CyExpr *) linitial(cmps))->str, opnd[0], opnd[1],
                              scalar_operand(((CyExpr *) linitial(cmps))->a) ||
                              scalar_operand(((CyExpr *) linitial(cmps))->b));

    // Each further comparison takes operands i and i + 1 and is joined to the result so far. For 1
    // <= n.age < 65 this yields le(1, age) AND lt(age, 65), with age standing for the compiled
    // operand.
    for (int i = 1; i < n; i++)
        acc = bexp(psprintf("(%s AND %s)", acc.sql,
                            as_bool(bin_sql(cx, ((CyExpr *) list_nth(cmps, i))->str, opnd[i], opnd[i + 1],
                                            scalar_operand(((CyExpr *) list_nth(cmps, i))->a) ||
                                            scalar_operand(((CyExpr *) list_nth(cmps, i))->b)))));
    // Wrapped just when some operand was moved out; otherwise no ew1 reference exists and the
    // condition can stand alone.
    if (cols.len > 0)
        acc.sql = psprintf("(SELECT %s FROM (SELECT %s OFFSET 0) %s)", acc.sql, cols.data, kOnceAlias);
    return acc;
}

CExp
comp_bin(CyCtx *cx, List *vars, CyExpr *e)
{
    // Here the flag marks an AND that the parser built from a comparison chain; an AND without it
    // is compiled as an ordinary operator.
    if (e->flag && strcmp(e->str, "AND") == 0)
        return comp_chain(cx, vars, e);
    return bin_sql(cx, e->str, comp(cx, vars, e->a), comp(cx, vars, e->b),
                   scalar_operand(e->a) || scalar_operand(e->b));
}

// Unwinds the list into rows, filters and projects them, and aggregates them back into a list. [x
// IN [3, 1] WHERE x > 1 | x * 2] keeps the row 3 and gives [6].
CExp
comp_listcomp(CyCtx *cx, List *vars, CyExpr *e)
{
    // The sequence number gives each comprehension its own alias, so a nested one can still refer
    // to the element of the outer one. The list is compiled with the outer variables, as the
    // element is not in scope there.
    char       *alias = psprintf("%s%d", "lc", ++cx->seq);
    char       *list = compj(cx, vars, e->a);
    CVar       *elem = (CVar *) palloc0(sizeof(CVar));

    elem->name = e->str;
    elem->kind = VK_VALUE;
    elem->expr = psprintf("%s.x", alias);

    // The element goes to the front because lookup_var() takes the first match, so it hides an
    // outer variable of the same name. Copying the list keeps it out of the caller's scope.
    List       *inner = lcons(elem, list_copy(vars));
    char       *filter = e->b != nullptr ? compb(cx, inner, e->b) : nullptr;
    char       *proj = e->args != NIL ? compj(cx, inner, (CyExpr *) linitial(e->args)) : elem->expr;

    bool        once = evaluate_once(list, e->a);
    char       *l = once_ref(list, once);

    // A null list gives NULL through the CASE without ELSE, while a list with no surviving
    // elements gives [] through COALESCE, since jsonb_agg() over no rows is NULL. Ordering by the
    // ordinality column keeps the elements in list order.
    return jexp(once_wrap(list, once, psprintf("CASE WHEN %s IS NOT NULL THEN (SELECT COALESCE(pg_catalog.jsonb_agg(%s "
                                         "ORDER BY %s.o), '[]'::pg_catalog.jsonb) FROM %s(%s) WITH ORDINALITY "
                                         "%s(x, o)%s%s) END",
                                         l, proj, alias, H(cx, "unwind"), l, alias,
                                         filter != nullptr ? " WHERE " : "", filter != nullptr ? filter : "")));
}

// args holds the WHEN parts and keys the THEN parts, matched by position, so keys must be at least
// as long as args.
CExp
comp_case(CyCtx *cx, List *vars, CyExpr *e)
{
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "CASE");
    if (e->a != nullptr)
        appendStringInfo(&buf, " %s", compj(cx, vars, e->a));
    for (int i = 0; i < list_length(e->args); i++)
    {
        CyExpr     *w = (CyExpr *) list_nth(e->args, i);

        // With an operand, SQL compares two jsonb values, so a null operand matches no branch.
        // Without one, each WHEN is a condition and must be a boolean.
        appendStringInfo(&buf, " WHEN %s", e->a != nullptr ? compj(cx, vars, w) : compb(cx, vars, w));
        appendStringInfo(&buf, " THEN %s", compj(cx, vars, (CyExpr *) list_nth(e->keys, i)));
        // Every branch has passed its own size check in comp(), but their sum has not. Checking
        // inside the loop stops a long CASE before the buffer grows far past the limit.
        sql_guard(cx, buf.len, w->pos);
    }
    if (e->b != nullptr)
        appendStringInfo(&buf, " ELSE %s", compj(cx, vars, e->b));
    appendStringInfoString(&buf, " END");
    return jexp(buf.data);
}

// Compiles count, collect, sum, avg, min and max. Nulls reach the SQL aggregate as SQL NULL and
// are skipped by count, sum and avg; collect needs a FILTER because jsonb_agg() would keep them.
CExp
comp_agg(CyCtx *cx, List *vars, CyExpr *e)
{
    const char *name = e->str;

    if (list_length(e->args) != 1)
        cy_error(cx, "42601", e->pos, "aggregate %s() takes 1 argument", name);
    if (!cx->allow_agg)
        cy_error(cx, "42601", e->pos, "aggregate %s() is only allowed in WITH and RETURN", name);
    if (cx->in_agg)
        cy_error(cx, "42601", e->pos, "aggregate functions cannot be nested");
    // Held while the argument is compiled, so an aggregate at any depth inside it is refused. It
    // must be cleared before returning, or the next aggregate in the same clause would be refused
    // as well.
    cx->in_agg = true;
    char       *x = compj(cx, vars, arg(e, 0));

    cx->in_agg = false;
    const char *d = e->flag ? "DISTINCT " : "";

    if (strcmp(name, "count") == 0)
        return jexp(psprintf("pg_catalog.to_jsonb(pg_catalog.count(%s%s))", d, x));
    if (strcmp(name, "collect") == 0)
        return jexp(psprintf("COALESCE(pg_catalog.jsonb_agg(%s%s) FILTER (WHERE (%s) IS NOT NULL), "
                             "'[]'::pg_catalog.jsonb)", d, x, x));
    // Over no rows SQL's sum is NULL and COALESCE makes it 0, whereas avg below has no such
    // default. Both casts raise an error on a jsonb string.
    if (strcmp(name, "sum") == 0)
        return jexp(psprintf("pg_catalog.to_jsonb(COALESCE(pg_catalog.sum(%s(%s)::pg_catalog.numeric), 0))",
                             d, x));
    if (strcmp(name, "avg") == 0)
        return jexp(psprintf("%s(pg_catalog.avg(%s(%s)::pg_catalog.float8))", H(cx, "jsonb"), d, x));
    /* min, max: DISTINCT changes nothing */
    return jexp(psprintf("%s(%s)", H(cx, strcmp(name, "max") == 0 ? "max" : "min"), x));
}

/* id, labels, type, properties, keys */
CExp
comp_entity_fn(CyCtx *cx, List *vars, CyExpr *e)
{
    const char *name = e->str;

    check_nargs(cx, e, 1);
    CVar       *v = entity_var(vars, arg(e, 0));

    // For a bound entity the answer comes straight from its SQL columns, without building the
    // jsonb object first. It also lets labels() on a relationship and type() on a node fail at
    // compile time.
    if (v != nullptr)
    {
        bool        node = v->kind == VK_NODE;

        if (strcmp(name, "id") == 0)
            return jexp(psprintf("pg_catalog.to_jsonb(%s)", v->id));
        if (strcmp(name, "labels") == 0)
        {
            if (!node)
                cy_error(cx, "42804", e->pos, "labels() expects a node, got a relationship");
            return jexp(psprintf("CASE WHEN %s IS NULL THEN NULL ELSE pg_catalog.jsonb_build_array(%s) END",
                                 v->id, v->label));
        }
        if (strcmp(name, "type") == 0)
        {
            if (node)
                cy_error(cx, "42804", e->pos, "type() expects a relationship, got a node");
            return jexp(psprintf("pg_catalog.to_jsonb(%s)", v->label));
        }
        if (strcmp(name, "properties") == 0)
            return jexp(v->props);
        return jexp(psprintf("%s(%s)", H(cx, "keys"), v->props));
    }
    char       *x = compj(cx, vars, arg(e, 0));

    // From here on the argument is an arbitrary value whose kind is known at run time at the
    // earliest. A missing key gives SQL NULL, and NULLIF turns a stored JSON null into the same.
    if (strcmp(name, "id") == 0)
        return jexp(psprintf("NULLIF((%s) -> 'id', 'null'::pg_catalog.jsonb)", x));
    if (strcmp(name, "type") == 0)
        return jexp(psprintf("NULLIF((%s) -> 'type', 'null'::pg_catalog.jsonb)", x));
    if (strcmp(name, "labels") == 0)
    {
        bool        once = evaluate_once(x, arg(e, 0));
        char       *r = once_ref(x, once);

        // A node value such as {"label": "Person"} gives ["Person"]. A value without the key, a
        // relationship for example, falls out of the CASE as NULL.
        return jexp(once_wrap(x, once, psprintf("CASE WHEN %s ? 'label' THEN pg_catalog.jsonb_build_array(%s -> "
                                          "'label') END", r, r)));
    }
    if (strcmp(name, "properties") == 0)
        return jexp(psprintf("%s(%s)", H(cx, "props"), x));
    return jexp(psprintf("%s(%s(%s))", H(cx, "keys"), H(cx, "props"), x));
}

// Finds the vertex at one end of a relationship by id and, where the catalog names one, by label.
// The label comes from a CASE over the edge types, since the type of a relationship may be known
// just at run time.
CExp
comp_endpoint(CyCtx *cx, List *vars, CyExpr *e, bool start)
{
    const char *shown = start ? "startNode" : "endNode";

    check_nargs(cx, e, 1);
    CyExpr     *a = arg(e, 0);
    CVar       *v = entity_var(vars, a);
    char       *idsql;
    char       *typesql;
    char       *x = nullptr;
    bool        once = false;

    if (v != nullptr && v->kind == VK_NODE)
        cy_error(cx, "42804", e->pos, "%s() expects a relationship, got a node", shown);
    if (v != nullptr)
    {
        idsql = start ? v->start : v->end;
        typesql = v->label;
    }
    else
    {
        // x stays null for a bound variable, which is fine because once is then false and
        // once_wrap() returns the body without reading x.
        x = compj(cx, vars, a);
        once = evaluate_once(x, a);
        char       *r = once_ref(x, once);

        idsql = psprintf("(%s ->> '%s')::pg_catalog.int8", r, start ? "start" : "end");
        typesql = psprintf("(%s ->> 'type')", r);
    }
    // With no edge labels the CASE below would have no WHEN branch and be invalid SQL.
    if (cx->elabels == NIL)
        return jexp(pstrdup("NULL::pg_catalog.jsonb"));

    StringInfoData lab;

    initStringInfo(&lab);
    appendStringInfo(&lab, "CASE %s", typesql);
    foreach_ptr(ELabel, el, cx->elabels)
    {
        const char *end = start ? el->src_label : el->dst_label;

        appendStringInfo(&lab, " WHEN %s THEN %s::pg_catalog.text", quote_literal_cstr(el->label),
                         end != nullptr ? quote_literal_cstr(end) : "NULL");
    }
    appendStringInfoString(&lab, " END");
    // If the edge type is unknown or its entry names no vertex label, the CASE is NULL and
    // COALESCE compares x.label with itself, leaving the id alone to decide. LIMIT 1 keeps the
    // scalar subquery from failing when vertices under different labels share an id.
    char       *sql = psprintf("(SELECT pg_catalog.jsonb_build_object('id', x.id, 'label', x.label, "
                                "'properties', x.props) FROM %s x WHERE x.id = %s AND x.label = "
                                "COALESCE(%s, x.label) LIMIT 1)",
                                vertex_rel(cx, NIL), idsql, lab.data);

    return jexp(once_wrap(x, once, sql));
}

// Picks the SQL for a call by exact comparison with lower-case names, so e->str must arrive in
// lower case. Groups with common argument handling are table driven; a name that matches nothing
// ends in the unknown function error.
CExp
comp_func(CyCtx *cx, List *vars, CyExpr *e)
{
    const char *name = e->str;
    int         nargs = list_length(e->args);

    if (is_agg_name(name))
        return comp_agg(cx, vars, e);

    for (const char *f : {"id", "labels", "type", "properties", "keys"})
        if (strcmp(name, f) == 0)
            return comp_entity_fn(cx, vars, e);

    bool        path_length = false;

    // length() has two meanings: for a variable known to hold a path it counts relationships, for
    // anything else it falls through to the size support function. The argument count is tested
    // first because arg() needs an existing element.
    if (strcmp(name, "length") == 0 && nargs == 1 && arg(e, 0)->kind == EK_VAR)
    {
        CVar       *v = lookup_var(vars, arg(e, 0)->str);

        path_length = v != nullptr && v->kind == VK_VALUE && v->ispath;
    }
    if (strcmp(name, "nodes") == 0 || strcmp(name, "relationships") == 0 ||
        strcmp(name, "rels") == 0 || path_length)
    {
        check_nargs(cx, e, 1);
        char       *x = compj(cx, vars, arg(e, 0));

        if (path_length)
            return jexp(psprintf("pg_catalog.to_jsonb(pg_catalog.jsonb_array_length((%s) -> 'relationships'))",
                                 x));
        bool        once = evaluate_once(x, arg(e, 0));
        char       *r = once_ref(x, once);

        // The typeof test gives NULL for an argument that is no object. rels is an alias of
        // relationships and reads the same key.
        return jexp(once_wrap(x, once, psprintf("CASE WHEN pg_catalog.jsonb_typeof(%s) = 'object' THEN %s -> '%s' END",
                                          r, r, strcmp(name, "nodes") == 0 ? "nodes" : "relationships")));
    }

    if (strcmp(name, "coalesce") == 0)
    {
        if (nargs == 0)
            cy_error(cx, "42601", e->pos, "coalesce() needs at least one argument");
        if (e->flag)
            cy_error(cx, "42601", e->pos, "DISTINCT is only allowed in aggregate functions");
        StringInfoData buf;
        bool        first = true;

        initStringInfo(&buf);
        appendStringInfoString(&buf, "COALESCE(");
        foreach_ptr(CyExpr, a, e->args)
        {
            // Each argument is converted to jsonb, as SQL's COALESCE needs one common type; a
            // predicate next to a property would otherwise not compile in SQL.
            appendStringInfo(&buf, "%s%s", first ? "" : ", ", compj(cx, vars, a));
            first = false;
            sql_guard(cx, buf.len, a->pos);
        }
        appendStringInfoChar(&buf, ')');
        return jexp(buf.data);
    }

    if (strcmp(name, "exists") == 0)
    {
        check_nargs(cx, e, 1);
        return bexp(psprintf("((%s) IS NOT NULL)", compj(cx, vars, arg(e, 0))));
    }

    static const char *const onearg[] = {
        "size", "length", "tolower", "toupper", "tostring", "tointeger", "tofloat", "toboolean",
        "abs", "trim", "head", "last", "tostringornull", "tointegerornull", "tofloatornull",
        "tobooleanornull",
    };
    for (const char *f : onearg)
    {
        if (strcmp(name, f) != 0)
            continue;
        check_nargs(cx, e, 1);
        // Copied because the suffix may be cut off in place below, and e->str must stay whole for
        // error messages.
        char       *fn = strcmp(name, "length") == 0 ? pstrdup("size") : pstrdup(name);
        size_t      n = strlen(fn);

        // The OrNull variants share the plain function: tointegerornull has 15 characters and is
        // cut at 9, leaving tointeger.
        if (n > 6 && strcmp(fn + n - 6, "ornull") == 0)
            fn[n - 6] = '\0';
        return jexp(psprintf("%s(%s)", H(cx, fn), compj(cx, vars, arg(e, 0))));
    }

    struct Fn13
    {
        const char *name;
        int         min;
        int         max;
    };
    static const Fn13 v13[] = {
        {"range", 2, 3}, {"reverse", 1, 1}, {"tail", 1, 1}, {"split", 2, 2},
        {"substring", 2, 3}, {"left", 2, 2}, {"right", 2, 2}, {"ltrim", 1, 1},
        {"rtrim", 1, 1}, {"replace", 3, 3}, {"round", 1, 2}, {"isempty", 1, 1},
    };
    for (const Fn13 &f : v13)
    {
        if (strcmp(name, f.name) != 0)
            continue;
        check_nargs_range(cx, e, f.min, f.max);
        StringInfoData buf;

        initStringInfo(&buf);
        appendStringInfo(&buf, "%s(", fn13(cx, name, e->pos));
        for (int i = 0; i < f.max; i++)
        {
            // The SQL function is called with its full argument count, so omitted ones are filled
            // in: range(1, 5) passes a step of 1, while substring(s, 2) passes NULL for the
            // length.
            const char *a = i < nargs ? compj(cx, vars, arg(e, i))
                : strcmp(name, "range") == 0 ? "'1'::pg_catalog.jsonb" : "NULL::pg_catalog.jsonb";

            appendStringInfo(&buf, "%s%s", i > 0 ? ", " : "", a);
        }
        appendStringInfoChar(&buf, ')');
        return jexp(buf.data);
    }

    static const char *const mathfns[] = {
        "ceil", "floor", "sqrt", "sign", "exp", "log", "log10", "sin", "cos", "tan", "cot",
        "asin", "acos", "atan", "degrees", "radians",
    };
    for (const char *f : mathfns)
    {
        if (strcmp(name, f) != 0)
            continue;
        check_nargs(cx, e, 1);
        // All of these share one support function, which gets the Cypher name as its second
        // argument. A new entry in the table therefore needs matching support there.
        return jexp(psprintf("%s(%s, %s)", fn13(cx, "math", e->pos), compj(cx, vars, arg(e, 0)),
                             quote_literal_cstr(name)));
    }

    if (strcmp(name, "atan2") == 0)
    {
        check_nargs(cx, e, 2);
        return jexp(psprintf("%s(pg_catalog.atan2(%s(%s, 'atan2')::pg_catalog.float8, "
                             "%s(%s, 'atan2')::pg_catalog.float8))",
                             H(cx, "jsonb"), H(cx, "num"), compj(cx, vars, arg(e, 0)), H(cx, "num"),
                             compj(cx, vars, arg(e, 1))));
    }

    /* a float result keeps its fraction through the jsonb support function */
    struct Fn0
    {
        const char *name;
        const char *sql;
        bool        isfloat;
    };
    // now() is the start of the transaction, so timestamp() gives the same milliseconds for every
    // call and row in one transaction, while rand() is evaluated anew.
    static const Fn0 noargs[] = {
        {"pi", "pg_catalog.pi()", true},
        {"e", "pg_catalog.exp(1::pg_catalog.float8)", true},
        {"rand", "pg_catalog.random()", true},
        {"randomuuid", "pg_catalog.to_jsonb(pg_catalog.gen_random_uuid()::pg_catalog.text)", false},
        {"timestamp", "pg_catalog.to_jsonb(pg_catalog.floor(EXTRACT(EPOCH FROM pg_catalog.now()) * 1000)"
         "::pg_catalog.int8)", false},
    };
    for (const Fn0 &f : noargs)
    {
        if (strcmp(name, f.name) != 0)
            continue;
        check_nargs(cx, e, 0);
        return jexp(f.isfloat ? psprintf("%s(%s)", H(cx, "jsonb"), f.sql) : pstrdup(f.sql));
    }

    if (strcmp(name, "date") == 0 || strcmp(name, "datetime") == 0)
    {
        const char *t = strcmp(name, "date") == 0 ? "date" : "timestamptz";

        check_nargs_range(cx, e, 0, 1);
        if (nargs == 0)
            return jexp(psprintf("pg_catalog.to_jsonb(pg_catalog.now()::pg_catalog.%s)", t));
        char       *x = compj(cx, vars, arg(e, 0));
        bool        once = evaluate_once(x, arg(e, 0));
        char       *r = once_ref(x, once);

        // A non-string argument gives NULL, but a string that does not parse as a date makes the
        // cast raise an error. #>> '{}' takes the text without its JSON quotes.
        return jexp(once_wrap(x, once, psprintf("CASE WHEN pg_catalog.jsonb_typeof(%s) = 'string' THEN "
                                          "pg_catalog.to_jsonb((%s #>> '{}')::pg_catalog.%s) END", r, r, t)));
    }

    if (strcmp(name, "startnode") == 0 || strcmp(name, "endnode") == 0)
        return comp_endpoint(cx, vars, e, strcmp(name, "startnode") == 0);

    // A node's element id joins label and id, so node 42 of Person is "Person:42"; a
    // relationship's is its id alone. The general form below tells the two apart by the label or
    // type key and must keep the same formats.
    if (strcmp(name, "elementid") == 0)
    {
        check_nargs(cx, e, 1);
        CVar       *v = entity_var(vars, arg(e, 0));

        if (v != nullptr && v->kind == VK_NODE)
            return jexp(psprintf("pg_catalog.to_jsonb(%s || ':' || %s)", v->label, v->id));
        if (v != nullptr)
            return jexp(psprintf("pg_catalog.to_jsonb(%s)", v->id));
        char       *x = compj(cx, vars, arg(e, 0));
        bool        once = evaluate_once(x, arg(e, 0));
        char       *r = once_ref(x, once);

        return jexp(once_wrap(x, once, psprintf("CASE WHEN %s ? 'label' THEN pg_catalog.to_jsonb((%s ->> 'label') "
                                          "|| ':' || (%s ->> 'id')) WHEN %s ? 'type' THEN %s -> 'id' END",
                                          r, r, r, r, r)));
    }

    cy_error(cx, "42883", e->pos, "unknown function %s()", name);
}

}   /* namespace */

// The first match wins, which is how an inner scope hides an outer one: its variables are put at
// the front. Entries without a name are skipped and cannot be reached by a query.
CVar *
lookup_var(List *vars, const char *name)
{
    foreach_ptr(CVar, v, vars)
    {
        if (v->name != nullptr && strcmp(v->name, name) == 0)
            return v;
    }
    return nullptr;
}

bool
is_agg_name(const char *name)
{
    for (const char *a : {"count", "collect", "sum", "avg", "min", "max"})
        if (strcmp(name, a) == 0)
            return true;
    return false;
}

// Also refuses DISTINCT, which the parser records in e->flag. A function that bypasses this check,
// as coalesce() does, has to test the flag itself.
void
check_nargs(CyCtx *cx, CyExpr *e, int n)
{
    if (list_length(e->args) != n)
        cy_error(cx, "42601", e->pos, "function %s() takes %d argument%s", e->str, n,
                 n == 1 ? "" : "s");
    if (e->flag)
        cy_error(cx, "42601", e->pos, "DISTINCT is only allowed in aggregate functions");
}

void
check_nargs_range(CyCtx *cx, CyExpr *e, int min, int max)
{
    // Delegating a fixed count keeps the message natural: "takes 2 arguments" and not "takes 2 to
    // 2 arguments".
    if (min == max)
    {
        check_nargs(cx, e, min);
        return;
    }
    int         n = list_length(e->args);

    if (n < min || n > max)
        cy_error(cx, "42601", e->pos, "function %s() takes %d to %d arguments", e->str, min, max);
    if (e->flag)
        cy_error(cx, "42601", e->pos, "DISTINCT is only allowed in aggregate functions");
}

// Names a support function added in extension version 1.3, after checking that the installed SQL
// objects are that recent. The range function stands for the whole set. The probe runs through
// SPI, so the caller must already be connected.
char *
fn13(CyCtx *cx, const char *name, int pos)
{
    // One probe per context is enough: a success is remembered, and a failure raises an error.
    // to_regproc() returns NULL for a missing function where a direct call would fail with a less
    // helpful message.
    if (!cx->v13_checked)
    {
        char       *probe = psprintf("SELECT pg_catalog.to_regproc(%s)",
                                     quote_literal_cstr(H(cx, "range")));
        bool        isnull;

        if (SPI_execute(probe, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
            elog(ERROR, "SPI_execute failed");
        (void) SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
        if (isnull)
            cy_error(cx, "0A000", pos,
                     "this feature requires edgeweave 1.3; run ALTER EXTENSION edgeweave UPDATE");
        cx->v13_checked = true;
    }
    return H(cx, name);
}

char *
compj(CyCtx *cx, List *vars, CyExpr *e)
{
    return as_json(comp(cx, vars, e));
}

char *
compb(CyCtx *cx, List *vars, CyExpr *e)
{
    return as_bool(comp(cx, vars, e));
}

/*
 * A call of a variadic jsonb builder over any number of arguments: a
 * function call takes at most 100 (FUNC_MAX_ARGS), so longer lists are
 * built in calls of at most 100 arguments joined by ||, which concatenates
 * arrays and merges objects. Lists that fit keep the single call.
 */
char *
build_call(const char *fn, List *args)
{
    /* an object's pair is one list entry and two arguments */
    int         chunk = strcmp(fn, "pg_catalog.jsonb_build_object") == 0 ? 50 : 100;
    StringInfoData buf;

    initStringInfo(&buf);
    if (args == NIL)
        return psprintf("%s()", fn);
    // With 250 array elements the result is one parenthesised expression joining calls of 100, 100
    // and 50 arguments. The parentheses stop an operator around it from binding to the last call
    // alone.
    if (list_length(args) > chunk)
        appendStringInfoChar(&buf, '(');
    for (int i = 0; i < list_length(args); i++)
    {
        if (i == 0)
            appendStringInfo(&buf, "%s(", fn);
        else if (i % chunk == 0)
            appendStringInfo(&buf, ") || %s(", fn);
        else
            appendStringInfoString(&buf, ", ");
        appendStringInfoString(&buf, (const char *) list_nth(args, i));
    }
    appendStringInfoChar(&buf, ')');
    if (list_length(args) > chunk)
        appendStringInfoChar(&buf, ')');
    return buf.data;
}

// Expects the query to have a FROM item with the alias t. Null columns are dropped, so they read
// as absent properties; jsonb_strip_nulls() also removes null fields from objects nested in a
// column.
char *
row_props(CyCtx *cx)
{
    return psprintf("pg_catalog.jsonb_strip_nulls(%s._graph_cypher_jsonb(t.*))", cx->schema);
}

// A length equal to the limit still passes. Loops that join many pieces call this with their
// running total, so the error points at the piece that crossed the limit.
void
sql_guard(CyCtx *cx, size_t len, int pos)
{
    if (len > (size_t) kCypherMaxSql)
        cy_error(cx, "54000", pos, "the SQL generated for this query exceeds %d MB", kCypherMaxSql / (1024 * 1024));
}

// Entry point for compiling one expression node, and the function the recursion runs through. Deep
// nesting ends in a stack depth error instead of a crash, and a long compilation can be cancelled.
CExp
comp(CyCtx *cx, List *vars, CyExpr *e)
{
    check_stack_depth();
    CHECK_FOR_INTERRUPTS();

    CExp        r = comp_kind(cx, vars, e);

    sql_guard(cx, strlen(r.sql), e->pos);
    return r;
}

namespace {

CExp
comp_kind(CyCtx *cx, List *vars, CyExpr *e)
{
    switch (e->kind)
    {
        case EK_LIT:
            // The text is used as it is, so a literal's str must already be complete SQL that
            // yields jsonb.
            return jexp(e->str);
        case EK_NULL:
            return jexp(pstrdup("NULL::pg_catalog.jsonb"));
        case EK_PARAM:
            // A parameter that was left out is an error at compile time, while one supplied as
            // null is a legal value and becomes SQL NULL through NULLIF.
            if (!param_supplied(cx, e->str))
                cy_error(cx, "42P02", e->pos, "parameter $%s is not supplied in params", e->str);
            return jexp(psprintf("NULLIF($1 -> %s, 'null'::pg_catalog.jsonb)",
                                 quote_literal_cstr(e->str)));
        case EK_VAR:
            return comp_var(cx, vars, e);
        case EK_PROP:
            {
                // A property of a bound entity is read directly from its property SQL; any other
                // base goes through the prop support function, which takes the whole value and the
                // key.
                CVar       *v = entity_var(vars, e->a);

                if (v != nullptr)
                    return jexp(psprintf("(%s -> %s)", v->props, quote_literal_cstr(e->str)));
                return jexp(psprintf("%s(%s, %s)", H(cx, "prop"), compj(cx, vars, e->a),
                                     quote_literal_cstr(e->str)));
            }
        case EK_INDEX:
            return jexp(psprintf("%s(%s, %s)", H(cx, "index"), compj(cx, vars, e->a),
                                 compj(cx, vars, e->b)));
        case EK_HASLABEL:
            return comp_haslabel(cx, vars, e);
        case EK_LIST:
            {
                if (e->args == NIL)
                    return jexp(pstrdup("'[]'::pg_catalog.jsonb"));
                List       *items = NIL;
                size_t      len = 0;

                foreach_ptr(CyExpr, item, e->args)
                {
                    char       *x = compj(cx, vars, item);

                    items = lappend(items, x);
                    // Counts the item and its ", " separator, so the limit is enforced before
                    // build_call() copies all items into one string.
                    len += strlen(x) + 2;
                    sql_guard(cx, len, item->pos);
                }
                return jexp(build_call("pg_catalog.jsonb_build_array", items));
            }
        case EK_MAP:
            {
                if (e->keys == NIL)
                    return jexp(pstrdup("'{}'::pg_catalog.jsonb"));
                List       *pairs = NIL;
                size_t      len = 0;

                for (int i = 0; i < list_length(e->keys); i++)
                {
                    // keys holds name strings and args the values at the same positions.
                    // jsonb_build_object() accepts arguments of any type, so the cast states the
                    // type of the quoted key.
                    char       *pair = psprintf("%s::pg_catalog.text, %s",
                                                quote_literal_cstr((char *) list_nth(e->keys, i)),
                                                compj(cx, vars, arg(e, i)));

                    pairs = lappend(pairs, pair);
                    len += strlen(pair) + 2;
                    sql_guard(cx, len, arg(e, i)->pos);
                }
                return jexp(build_call("pg_catalog.jsonb_build_object", pairs));
            }
        case EK_BIN:
            return comp_bin(cx, vars, e);
        case EK_UN:
            if (strcmp(e->str, "NOT") == 0)
                return bexp(psprintf("(NOT %s)", compb(cx, vars, e->a)));
            return jexp(psprintf("%s(%s)", H(cx, "neg"), compj(cx, vars, e->a)));
        case EK_ISNULL:
            return bexp(psprintf("((%s) IS %sNULL)", compj(cx, vars, e->a), e->flag ? "NOT " : ""));
        case EK_FUNC:
            return comp_func(cx, vars, e);
        case EK_COUNTSTAR:
            // Follows the same placement rules as comp_agg(), but has no argument to compile and
            // so leaves in_agg alone. It counts rows, including those where every variable is
            // null.
            if (!cx->allow_agg)
                cy_error(cx, "42601", e->pos, "count(*) is only allowed in WITH and RETURN");
            if (cx->in_agg)
                cy_error(cx, "42601", e->pos, "aggregate functions cannot be nested");
            return jexp(pstrdup("pg_catalog.to_jsonb(pg_catalog.count(*))"));
        case EK_CASE:
            return comp_case(cx, vars, e);
        case EK_LISTCOMP:
            return comp_listcomp(cx, vars, e);
    }
    elog(ERROR, "unexpected Cypher expression kind %d", (int) e->kind);
}

}   /* namespace */
