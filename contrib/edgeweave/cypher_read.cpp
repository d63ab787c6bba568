/*
 * cypher_read.cpp: read queries translated clause by clause into one SQL
 * statement, and the entry points that run it (graph_cypher) or show it
 * (graph_cypher_sql).
 *
 * The whole query becomes a single SELECT so the planner sees every join at
 * once. Nothing here writes: the statement runs read-only, with the caller's
 * rights, the parameter object as $1 and the as-of instant as $2.
 */
#include "cypher_expr.h"

#include <cmath>

extern "C" {
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/jsonfuncs.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"
#include "utils/typcache.h"
#include "utils/tuplestore.h"
}

namespace {

// One counter serves every prefix, so names differ even across kinds: with seq at 4, alias "w"
// gives w5 and the next alias "c" gives c6.
char *
alias(CyCtx *cx, const char *prefix)
{
    return psprintf("%s%d", prefix, ++cx->seq);
}

// The support function is written with its schema, so the generated SQL finds it whatever the
// caller's search_path is.
char *
fn_name(CyCtx *cx, const char *name)
{
    return psprintf("%s._graph_cypher_%s", cx->schema, name);
}

// Call it before appending an entry: it adds the comma only when the list already holds something.
void
sep(StringInfo buf)
{
    if (buf->len > 0)
        appendStringInfoString(buf, ", ");
}

/*
 * Appends the select-list columns carrying a variable out of a subquery and
 * returns the variable as read through the subquery's alias.
 */
CVar *
export_var(StringInfo buf, const CVar *v, const char *name, const char *prefix, const char *rel)
{
    // Zeroed memory matters: fields that do not apply to the kind stay null, and later code tests
    // eids for null to see whether there is such a column.
    CVar       *n = (CVar *) palloc0(sizeof(CVar));

    n->name = name != nullptr ? pstrdup(name) : nullptr;
    n->kind = v->kind;
    n->ispath = v->ispath;
    sep(buf);
    // A value travels as one column. With prefix c7 and subquery w3 the list gets "expr AS c7" and
    // the new variable reads w3.c7; a variable with eids gets a second column, c7_eids.
    if (v->kind == VK_VALUE)
    {
        appendStringInfo(buf, "%s AS %s", v->expr, prefix);
        n->expr = psprintf("%s.%s", rel, prefix);
        if (v->eids != nullptr)
        {
            appendStringInfo(buf, ", %s AS %s_eids", v->eids, prefix);
            n->eids = psprintf("%s.%s_eids", rel, prefix);
        }
        return n;
    }
    // An entity stays split into columns (c7_id, c7_label, c7_props) instead of becoming one jsonb
    // value, so later clauses can still use its id and label directly. A relationship adds
    // c7_start and c7_end.
    appendStringInfo(buf, "%s AS %s_id, %s AS %s_label, %s AS %s_props", v->id, prefix, v->label, prefix,
                     v->props, prefix);
    n->id = psprintf("%s.%s_id", rel, prefix);
    n->label = psprintf("%s.%s_label", rel, prefix);
    n->props = psprintf("%s.%s_props", rel, prefix);
    if (v->kind == VK_REL)
    {
        appendStringInfo(buf, ", %s AS %s_start, %s AS %s_end", v->start, prefix, v->end, prefix);
        n->start = psprintf("%s.%s_start", rel, prefix);
        n->end = psprintf("%s.%s_end", rel, prefix);
    }
    return n;
}

/* One projected item as translated: what ORDER BY may refer back to. */
struct ItemOut
{
    char       *alias;
    // The generated column name, used inside the SQL in place of the user's alias, which then
    // needs no quoting as an identifier.
    char       *col;
    char       *sql;            /* the item's SQL; NULL for an exported entity */
    // How the sort clause names the item; the p in it is the alias of the inner SELECT.
    char       *sortref;
    bool        plain;          /* the reference sorts as is (an entity key) */
};

// Builds an inner SELECT with the items, grouping and DISTINCT, and wraps it as p, on which
// sorting, OFFSET and LIMIT act. WITH stores the result in newst as the sole FROM item of the next
// stage and returns nullptr; RETURN leaves newst alone, so it may be null, and returns the
// finished SQL text.
char *
translate_projection(CyCtx *cx, Stage *stage, Projection *pj, bool is_return, Stage *newst)
{
    const char *kw = is_return ? "RETURN" : "WITH";
    char       *w = alias(cx, is_return ? "p" : "w");
    List       *items = NIL;

    if (pj->star)
    {
        List       *seen = NIL;

        foreach_ptr(CVar, v, stage->vars)
        {
            bool        dup = false;

            // Variables without a name cannot be referred to by the user, so the star leaves them
            // out.
            if (v->name == nullptr)
                continue;
            foreach_ptr(char, s, seen)
                dup = dup || strcmp(s, v->name) == 0;
            if (dup)
                continue;
            seen = lappend(seen, v->name);
            ProjItem   *it = (ProjItem *) palloc0(sizeof(ProjItem));
            CyExpr     *e = (CyExpr *) palloc0(sizeof(CyExpr));

            e->kind = EK_VAR;
            // The made-up expression has no place of its own in the query, so errors about it
            // point at the projection.
            e->pos = pj->pos;
            e->str = v->name;
            it->e = e;
            it->alias = v->name;
            it->pos = pj->pos;
            items = lappend(items, it);
        }
    }
    // Explicit items follow those of the star and pass through the same duplicate check, so WITH
    // *, a fails when a is already in scope.
    items = list_concat(items, pj->items);
    if (items == NIL)
        cy_error(cx, "42601", pj->pos, "%s * has no variables in scope", kw);

    // Whether any item aggregates must be known before the first one is translated, since it
    // decides if the plain items become grouping keys.
    bool        agg = false;

    for (int i = 0; i < list_length(items); i++)
    {
        ProjItem   *it = (ProjItem *) list_nth(items, i);

        for (int k = 0; k < i; k++)
            if (strcmp(((ProjItem *) list_nth(items, k))->alias, it->alias) == 0)
                cy_error(cx, "42601", it->pos, "duplicate column name \"%s\"", it->alias);
        agg = agg || has_agg(it->e);
    }
    // Every column takes two arguments of jsonb_build_object, its name and its value, so 50
    // columns make 100, PostgreSQL's usual limit on function arguments.
    if (is_return && list_length(items) > 50)
        cy_error(cx, "54000", pj->pos, "RETURN supports at most 50 columns");

    StringInfoData list;
    StringInfoData group;
    List       *outs = NIL;
    List       *newvars = NIL;
    List       *ordscope = NIL;

    initStringInfo(&list);
    initStringInfo(&group);
    foreach_ptr(ProjItem, it, items)
    {
        ItemOut    *o = (ItemOut *) palloc0(sizeof(ItemOut));
        CVar       *bare = nullptr;

        o->alias = it->alias;
        o->col = alias(cx, "c");
        if (it->e->kind == EK_VAR)
        {
            bare = lookup_var(stage->vars, it->e->str);
            if (bare == nullptr)
                cy_error(cx, "42703", it->e->pos, "variable `%s` is not defined", it->e->str);
        }
        // Only WITH carries an entity on in columns; RETURN lets it fall through to compj, which
        // gives the single value that goes into the result object.
        if (!is_return && bare != nullptr && bare->kind != VK_VALUE)
        {
            newvars = lappend(newvars, export_var(&list, bare, it->alias, o->col, w));
            // Sorting by an entity uses its id column as it is, without the sortkey function. sql
            // stays null here, so the text comparison under ORDER BY skips this item.
            o->sortref = psprintf("p.%s_id", o->col);
            o->plain = true;
            // The select list holds these columns outside any aggregate, so SQL requires them in
            // GROUP BY. The source expressions are used, not the new aliases.
            if (agg)
            {
                sep(&group);
                appendStringInfo(&group, "%s, %s, %s", bare->id, bare->label, bare->props);
                if (bare->kind == VK_REL)
                    appendStringInfo(&group, ", %s, %s", bare->start, bare->end);
            }
            // ORDER BY may use the new name, but its expression is compiled into the inner SELECT,
            // where only the old columns exist. Hence a copy of the old variable under the new
            // alias.
            CVar       *ov = (CVar *) palloc(sizeof(CVar));

            *ov = *bare;
            ov->name = it->alias;
            ordscope = lappend(ordscope, ov);
            outs = lappend(outs, o);
            continue;
        }
        // Aggregates are permitted just while an item is compiled. The flag is dropped at once so
        // that a later WHERE, SKIP or LIMIT does not inherit it.
        cx->allow_agg = true;
        char       *x = compj(cx, stage->vars, it->e);

        cx->allow_agg = false;
        sep(&list);
        appendStringInfo(&list, "%s AS %s", x, o->col);
        o->sql = x;
        o->sortref = psprintf("p.%s", o->col);
        if (!is_return)
        {
            CVar       *nv = (CVar *) palloc0(sizeof(CVar));

            nv->name = it->alias;
            nv->kind = VK_VALUE;
            nv->expr = psprintf("%s.%s", w, o->col);
            nv->ispath = bare != nullptr && bare->ispath;
            // The companion column has to be carried along with the value, or the variable would
            // lose its eids after the WITH.
            if (bare != nullptr && bare->eids != nullptr)
            {
                appendStringInfo(&list, ", %s AS %s_eids", bare->eids, o->col);
                nv->eids = psprintf("%s.%s_eids", w, o->col);
            }
            newvars = lappend(newvars, nv);
        }
        // Cypher has no GROUP BY: the items without an aggregate are the keys. RETURN n.city,
        // count(*) groups by the SQL of n.city.
        if (agg && !has_agg(it->e))
        {
            sep(&group);
            appendStringInfoString(&group, x);
        }
        sql_guard(cx, (size_t) list.len + group.len, it->pos);
        CVar       *ov = (CVar *) palloc0(sizeof(CVar));

        ov->name = it->alias;
        ov->kind = VK_VALUE;
        // The item's own SQL, not p.cN: a sort expression built on the alias is evaluated inside
        // p, where that column name is not yet visible.
        ov->expr = x;
        ov->ispath = bare != nullptr && bare->ispath;
        ordscope = lappend(ordscope, ov);
        outs = lappend(outs, o);
    }

    StringInfoData tail;

    initStringInfo(&tail);
    if (pj->order != NIL)
    {
        bool        first = true;

        appendStringInfoString(&tail, " ORDER BY ");
        foreach_ptr(SortItem, s, pj->order)
        {
            const char *desc = s->desc ? " DESC" : "";
            const char *sp = first ? "" : ", ";
            ItemOut    *ref = nullptr;

            first = false;
            // A bare name is first looked up among the projected aliases, so it sorts by the
            // output column even if an older variable has the same name.
            if (s->e->kind == EK_VAR)
            {
                foreach_ptr(ItemOut, o, outs)
                    if (ref == nullptr && strcmp(o->alias, s->e->str) == 0)
                        ref = o;
            }
            if (ref == nullptr)
            {
                // An aggregate in ORDER BY makes sense only when the projection itself aggregates.
                cx->allow_agg = agg;
                // list_concat extends its first argument in place, so it gets a copy; otherwise
                // every sort item would add the stage's variables to ordscope again.
                char       *x = compj(cx, list_concat(list_copy(ordscope), stage->vars), s->e);

                cx->allow_agg = false;
                // Equal SQL text means the expression is already projected: RETURN n.age AS a
                // ORDER BY n.age reuses the column of a. This also makes such a sort legal after
                // DISTINCT.
                foreach_ptr(ItemOut, o, outs)
                    if (ref == nullptr && o->sql != nullptr && strcmp(o->sql, x) == 0)
                        ref = o;
                if (ref == nullptr)
                {
                    // A hidden sort column would take part in removing duplicates: rows equal in
                    // the projected columns but different in the hidden one would both survive.
                    if (pj->distinct)
                        cy_error(cx, "42601", s->e->pos,
                                 "ORDER BY after DISTINCT may only refer to projected expressions");
                    // The expression is added to the inner select list under a name of its own. It
                    // is not in outs or newvars, so neither the result object nor a later clause
                    // sees it. This must happen before inner is assembled from list.
                    char       *hidden = alias(cx, "o");

                    sep(&list);
                    appendStringInfo(&list, "%s AS %s", x, hidden);
                    appendStringInfo(&tail, "%s%s(p.%s)%s", sp, fn_name(cx, "sortkey"), hidden, desc);
                    continue;
                }
            }
            // Values go through the sortkey function because plain jsonb order is not Cypher's
            // order across types and lists.
            if (ref->plain)
                appendStringInfo(&tail, "%s%s%s", sp, ref->sortref, desc);
            else
                appendStringInfo(&tail, "%s%s(%s)%s", sp, fn_name(cx, "sortkey"), ref->sortref, desc);
        }
    }
    // Compiled with no variables in scope: SKIP and LIMIT hold for the whole result and cannot
    // depend on a row.
    if (pj->skip != nullptr)
        appendStringInfo(&tail, " OFFSET (%s)::pg_catalog.int8", compj(cx, NIL, pj->skip));
    if (pj->limit != nullptr)
        appendStringInfo(&tail, " LIMIT (%s)::pg_catalog.int8", compj(cx, NIL, pj->limit));

    StringInfoData inner;

    initStringInfo(&inner);
    appendStringInfo(&inner, "SELECT %s%s", pj->distinct ? "DISTINCT " : "",
                     list.len > 0 ? list.data : "1 AS dummy");
    append_from_where(&inner, stage);
    // An aggregate without keys gets no GROUP BY, and SQL then gives one row even for empty input:
    // RETURN count(*) yields 0, not an empty result.
    if (agg && group.len > 0)
        appendStringInfo(&inner, " GROUP BY %s", group.data);

    if (!is_return)
    {
        // The next stage starts from this one derived table, so variables that were not projected
        // go out of scope. Sorting and LIMIT sit inside its parentheses and act before anything a
        // later clause joins.
        newst->from = list_make1(psprintf("(SELECT * FROM (%s) p%s) %s", inner.data, tail.data, w));
        newst->where = NIL;
        newst->vars = newvars;
        return nullptr;
    }

    StringInfoData sql;

    initStringInfo(&sql);
    appendStringInfoString(&sql, "SELECT pg_catalog.jsonb_build_object(");
    cx->ret_aliases = NIL;
    bool        first = true;

    foreach_ptr(ItemOut, o, outs)
    {
        // The alias is the user's text and becomes a string literal, so it must go through
        // quote_literal_cstr. The cast gives that untyped literal a definite type.
        appendStringInfo(&sql, "%s%s::pg_catalog.text, p.%s", first ? "" : ", ",
                         quote_literal_cstr(o->alias), o->col);
        first = false;
        // Kept in output order for translate_query, which compares the columns of the parts of a
        // UNION.
        cx->ret_aliases = lappend(cx->ret_aliases, o->alias);
    }
    appendStringInfo(&sql, ") AS result FROM (%s) p%s", inner.data, tail.data);
    return sql.data;
}

// The patterns become a subquery left-joined to a one-row table, so an outer row without a match
// survives once, with nulls in the new variables. The WHERE belongs inside that subquery: placed
// on the outer stage it would remove those rows.
void
translate_optional(CyCtx *cx, Stage *stage, Clause *c)
{
    char       *o = alias(cx, "o");
    // The patterns may refer to outer variables, which LATERAL makes visible. The list is a copy
    // so that variables added by the patterns do not get into the outer stage with their inner
    // expressions.
    Stage       sub = {NIL, NIL, list_copy(stage->vars)};
    int         before = list_length(sub.vars);
    StringInfoData list;
    StringInfoData item;
    List       *exported = NIL;

    translate_patterns(cx, &sub, c->patterns);
    if (c->where != nullptr)
        sub.where = lappend(sub.where, compb(cx, sub.vars, c->where));
    initStringInfo(&list);
    // New variables are appended behind the copied ones, so everything from index before onward
    // was declared by this clause and has to be exported.
    for (int i = before; i < list_length(sub.vars); i++)
    {
        CVar       *v = (CVar *) list_nth(sub.vars, i);

        exported = lappend(exported, export_var(&list, v, v->name, alias(cx, "c"), o));
    }
    initStringInfo(&item);
    // A pattern that declares nothing new still needs a select list, hence the constant column. It
    // still repeats the outer row for each match.
    appendStringInfo(&item, "LATERAL (SELECT q.* FROM (SELECT 1) u LEFT JOIN LATERAL (SELECT %s",
                     list.len > 0 ? list.data : "true AS matched");
    append_from_where(&item, &sub);
    appendStringInfo(&item, ") q ON true) %s", o);
    stage->from = lappend(stage->from, item.data);
    stage->vars = list_concat(stage->vars, exported);
}

}   /* namespace */

namespace {

/*
 * Plans of recent read statements, by their exact text. Planning the
 * generated statement costs more than running it for a query that touches a
 * few rows, and the same Cypher query called again with other parameters
 * translates to the same text. The text carries every catalog fact the
 * statement depends on (tables, columns, labels), so a changed catalog gives
 * another text and never reuses a plan; the server's plan cache replans on
 * changed tables, search_path or role as for any prepared statement.
 */
constexpr int read_plan_slots = 32;

struct ReadPlan
{
    // Null marks a free slot; the static array starts out that way.
    char       *sql;
    int         nargs;
    SPIPlanPtr  plan;
};

ReadPlan    read_plans[read_plan_slots];
// The slot to be replaced next. Slots are reused in turn, without regard to how recently a plan
// was used.
int         read_plan_next;

// Needs an open SPI connection. A hit compares the text and the number of parameters but not their
// types, so one text must always come with the same types, as it does from graph_cypher.
SPIPlanPtr
cached_read_plan(const char *sql, int nargs, Oid *types)
{
    for (ReadPlan &r : read_plans)
        if (r.sql != nullptr && r.nargs == nargs && strcmp(r.sql, sql) == 0)
            return r.plan;
    SPIPlanPtr  plan = SPI_prepare(sql, nargs, types);

    if (plan == nullptr)
        elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
    // Without this the plan would be freed by SPI_finish and the cache would keep a dangling
    // pointer.
    if (SPI_keepplan(plan) != 0)
        elog(ERROR, "SPI_keepplan failed");

    // The old entry is touched only after the new plan has been prepared and kept, so an error in
    // planning leaves the cache as it was.
    ReadPlan   &slot = read_plans[read_plan_next];

    read_plan_next = (read_plan_next + 1) % read_plan_slots;
    if (slot.sql != nullptr)
    {
        SPI_freeplan(slot.plan);
        pfree(slot.sql);
        // Cleared before the copy below, which can fail for lack of memory: the slot then counts
        // as free instead of pointing at freed memory.
        slot.sql = nullptr;
    }
    // The cache outlives the call, so its key must not live in the memory of the current query.
    slot.sql = MemoryContextStrdup(TopMemoryContext, sql);
    slot.nargs = nargs;
    slot.plan = plan;
    return plan;
}

}   /* namespace */

// Copies the first column of the result into ts through a cursor. The caller holds the SPI
// connection and must have created ts and desc in memory that outlives it. The column has to be a
// variable-length type such as jsonb, since every non-null value is detoasted.
void
stream_query(const char *sql, int nargs, Oid *types, Datum *values, const char *nulls, bool read_only,
             Tuplestorestate *ts, TupleDesc desc)
{
    // Only read statements are cached; any other is planned for this one call.
    SPIPlanPtr  plan = read_only ? cached_read_plan(sql, nargs, types) : nullptr;
    Portal      portal = plan != nullptr
        ? SPI_cursor_open(nullptr, plan, values, nulls, read_only)
        : SPI_cursor_open_with_args(nullptr, sql, nargs, types, values, nulls, read_only, 0);

    for (;;)
    {
        // Batches bound the memory in use. 2500 rows arrive as 1000, 1000 and 500, and a fourth
        // fetch that finds nothing ends the loop.
        SPI_cursor_fetch(portal, true, 1000);
        if (SPI_processed == 0)
            break;
        for (uint64 i = 0; i < SPI_processed; i++)
        {
            bool        isnull;
            Datum       d = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &isnull);

            /* the result outlives the statement: no pointers into its storage */
            Datum       stored = isnull ? d : PointerGetDatum(PG_DETOAST_DATUM(d));

            tuplestore_putvalues(ts, desc, &stored, &isnull);
            /* the tuplestore copied it; a detoasted copy per row would pile up */
            if (!isnull && stored != d)
                pfree(DatumGetPointer(stored));
        }
        // SPI would otherwise keep every batch until SPI_finish, which defeats the batching.
        SPI_freetuptable(SPI_tuptable);
        CHECK_FOR_INTERRUPTS();
    }
    SPI_cursor_close(portal);
}


// Walks the whole expression tree, so an aggregate nested in arithmetic, a function argument or a
// CASE also counts. A null node has none, which lets callers pass absent operands.
bool
has_agg(CyExpr *e)
{
    if (e == nullptr)
        return false;
    if (e->kind == EK_COUNTSTAR || (e->kind == EK_FUNC && is_agg_name(e->str)))
        return true;
    /* in a comparison chain the later comparison's left operand was seen already */
    if (e->kind == EK_BIN && e->flag)
        return has_agg(e->a) || has_agg(e->b->b);
    if (has_agg(e->a) || has_agg(e->b))
        return true;
    if (e->kind != EK_HASLABEL)
        foreach_ptr(CyExpr, x, e->args)
            if (has_agg(x))
                return true;
    if (e->kind == EK_CASE)
        foreach_ptr(CyExpr, x, e->keys)
            if (has_agg(x))
                return true;
    return false;
}

// Clauses run in query order, each one extending or replacing *stage. RETURN ends the walk with
// the SQL text; a list without RETURN gives nullptr, which translate_query treats as an error.
char *
translate_clauses(CyCtx *cx, Stage *stage, List *clauses)
{
    foreach_ptr(Clause, c, clauses)
    {
        switch (c->kind)
        {
            case CK_MATCH:
                if (c->optional)
                {
                    translate_optional(cx, stage, c);
                    break;
                }
                translate_patterns(cx, stage, c->patterns);
                if (c->where != nullptr)
                    stage->where = lappend(stage->where, compb(cx, stage->vars, c->where));
                break;
            case CK_WITH:
                {
                    // The new stage is filled separately because the projection still reads the
                    // old one while it runs. Only then does it replace *stage.
                    Stage       next = {};

                    translate_projection(cx, stage, c->proj, false, &next);
                    *stage = next;
                    // Compiled against the new scope and applied outside the derived table, so it
                    // filters after grouping, sorting and LIMIT, much like HAVING for an
                    // aggregate.
                    if (c->where != nullptr)
                        stage->where = lappend(stage->where, compb(cx, stage->vars, c->where));
                    break;
                }
            case CK_UNWIND:
                {
                    char       *u = alias(cx, "u");

                    if (lookup_var(stage->vars, c->var) != nullptr)
                        cy_error(cx, "42712", c->pos, "variable `%s` is already declared", c->var);
                    // Compiled before the new variable is appended, so the list expression cannot
                    // refer to the variable it defines.
                    char       *x = compj(cx, stage->vars, c->expr);
                    CVar       *v = (CVar *) palloc0(sizeof(CVar));

                    // LATERAL lets the expression use variables of earlier FROM items. With alias
                    // u3 the element is read as u3.v.
                    stage->from = lappend(stage->from, psprintf("LATERAL %s(%s) %s(v)",
                                                                fn_name(cx, "unwind"), x, u));
                    v->name = c->var;
                    v->kind = VK_VALUE;
                    v->expr = psprintf("%s.v", u);
                    stage->vars = lappend(stage->vars, v);
                    break;
                }
            case CK_CALL:
                translate_call(cx, stage, c);
                break;
            case CK_RETURN:
                return translate_projection(cx, stage, c->proj, true, nullptr);
            default:
                elog(ERROR, "unexpected Cypher write clause in read translation");
        }
    }
    return nullptr;
}

// Translates the parts of a UNION one after another and joins their SQL. Tokens come from lex,
// which must run first; parse_single_query moves cx->cur past one part, and what follows decides
// whether the loop goes on.
char *
translate_query(CyCtx *cx)
{
    StringInfoData out;
    List       *aliases = NIL;
    bool        first = true;

    lex(cx);
    initStringInfo(&out);
    for (;;)
    {
        int         pos = cx->toks[cx->cur].pos;
        List       *clauses = parse_single_query(cx);
        // Each part starts with an empty stage, so variables of one are unknown in the next.
        Stage       st = {};
        char       *sql = translate_clauses(cx, &st, clauses);

        if (sql == nullptr)
            elog(ERROR, "Cypher query without RETURN");
        sql_guard(cx, strlen(sql) + out.len, pos);
        if (first)
        {
            appendStringInfoString(&out, sql);
            // The first part's column names are the reference; later parts must have the same
            // names in the same order.
            aliases = cx->ret_aliases;
        }
        else
        {
            bool        same = list_length(aliases) == list_length(cx->ret_aliases);

            for (int i = 0; same && i < list_length(aliases); i++)
                same = strcmp((char *) list_nth(aliases, i), (char *) list_nth(cx->ret_aliases, i)) == 0;
            if (!same)
                cy_error(cx, "42601", pos, "all sub queries in a UNION must have the same column names");
            // The parentheses tie a part's ORDER BY and LIMIT to that part; without them SQL would
            // apply them to the whole union.
            appendStringInfo(&out, "(%s)", sql);
        }
        if (accept_kw(cx, "UNION"))
        {
            // The first part is written bare, as most queries have no UNION, and gets its
            // parentheses only now. The text is copied before the buffer is reset. Two parts end
            // up as (A) UNION ALL (B).
            if (first)
            {
                char       *q = psprintf("(%s)", out.data);

                resetStringInfo(&out);
                appendStringInfoString(&out, q);
            }
            appendStringInfoString(&out, accept_kw(cx, "ALL") ? " UNION ALL " : " UNION ");
            first = false;
            continue;
        }
        // One closing semicolon is optional; anything after it is a syntax error, so a second
        // statement cannot follow.
        accept_op(cx, ";");
        if (cx->toks[cx->cur].type != TK_EOF)
            syntax_error(cx, "end of query");
        return out.data;
    }
}

extern "C" {
PG_FUNCTION_INFO_V1(graph_cypher);
PG_FUNCTION_INFO_V1(graph_cypher_sql);
}

// Returns the whole result at once as a tuplestore (materialize mode) instead of row by row, so
// the SPI connection is opened and closed within a single call.
extern "C" Datum
graph_cypher(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    CyCtx       cx;

    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || (rsinfo->allowedModes & SFRM_Materialize) == 0)
        ereport(ERROR, errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                errmsg("graph_cypher must be called in a context that accepts a set"));
    init_ctx(&cx, fcinfo);
    // The count is tested first: a call with fewer than four arguments has no argument slot 3 to
    // look at.
    bool        has_as_of = PG_NARGS() >= 4 && !PG_ARGISNULL(3);
    Datum       as_of = has_as_of ? PG_GETARG_DATUM(3) : (Datum) 0;

    // The result is read after this function returns, so the descriptor and the tuplestore go into
    // per-query memory. Both are made before SPI_connect, which switches to a context that
    // SPI_finish frees.
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    TupleDesc   desc = CreateTemplateTupleDesc(1);

    TupleDescInitEntry(desc, (AttrNumber) 1, "graph_cypher", JSONBOID, -1, 0);
    // The store keeps up to work_mem in memory and spills to disk beyond that.
    Tuplestorestate *ts = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
                                                false, work_mem);

    MemoryContextSwitchTo(old);

    SPI_connect();
    load_catalog(&cx);
    cx.mode = 0;
    char       *sql = translate_query(&cx);
    Oid         types[2] = {JSONBOID, TIMESTAMPTZOID};
    Datum       values[2] = {JsonbPGetDatum(cx.params), as_of};
    // SPI marks a null parameter with 'n' and a present one with a blank. Without an as-of instant
    // $2 is therefore NULL, and the zero Datum is never read.
    char        nulls[2] = {' ', has_as_of ? ' ' : 'n'};

    stream_query(sql, 2, types, values, nulls, true, ts, desc);
    SPI_finish();

    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = ts;
    rsinfo->setDesc = desc;
    return (Datum) 0;
}

// Takes the same path as graph_cypher up to the finished text, then returns it instead of running
// it.
extern "C" Datum
graph_cypher_sql(PG_FUNCTION_ARGS)
{
    CyCtx       cx;

    init_ctx(&cx, fcinfo);
    SPI_connect();
    load_catalog(&cx);
    cx.mode = 0;
    char       *sql = translate_query(&cx);
    // SPI_finish frees the memory sql lives in. SPI_palloc allocates in the caller's context, so
    // this copy survives; the extra byte is for the terminator.
    char       *res = (char *) SPI_palloc(strlen(sql) + 1);

    strcpy(res, sql);
    SPI_finish();
    PG_RETURN_TEXT_P(cstring_to_text(res));
}

/*
 * Cypher values that come from SQL values: to_jsonb(), except that a float
 * keeps a fraction (to_jsonb of the float8 5.0 is 5, which the support
 * functions would take for an integer), in a row's columns as well. A row
 * gives an object of all its columns, NULL ones as JSON null, as to_jsonb
 * does.
 */
namespace {

/* A finite float as a numeric with a fraction; false for anything else. */
bool
float_numeric(Datum v, Oid type, JsonbValue *jv)
{
    if (type != FLOAT8OID && type != FLOAT4OID)
        return false;
    double      d = type == FLOAT8OID ? DatumGetFloat8(v) : (double) DatumGetFloat4(v);

    if (std::isnan(d) || std::isinf(d))
        return false;           /* to_jsonb's strings "NaN", "Infinity" */
    jv->type = jbvNumeric;
    // Goes through text so that the digits after the point, and with them the numeric's scale, are
    // kept. The -1 type modifier means no limit on precision.
    jv->val.numeric = DatumGetNumeric(DirectFunctionCall3(numeric_in, CStringGetDatum(float_plain_text(d)),
                                                          ObjectIdGetDatum(InvalidOid), Int32GetDatum(-1)));
    return true;
}

Jsonb *
plain_jsonb(Datum v, Oid type)
{
    // The steps of to_jsonb: find the type's category and output function, then convert. v must
    // not be null.
    JsonTypeCategory cat;
    Oid         outfunc;

    json_categorize_type(type, true, &cat, &outfunc);
    return DatumGetJsonbP(datum_to_jsonb(v, cat, outfunc));
}

void
push_sql_value(JsonbParseState **st, JsonbIteratorToken seq, Datum v, Oid type)
{
    JsonbValue  jv;

    // Floats are tried first because plain_jsonb would lose the fraction of a whole number.
    if (float_numeric(v, type, &jv))
    {
        (void) pushJsonbValue(st, seq, &jv);
        return;
    }
    Jsonb      *jb = plain_jsonb(v, type);

    // A jsonb scalar is stored as a one-element array marked as scalar. It has to be unwrapped, or
    // it would be pushed as an array; objects and real arrays are pushed whole as a binary value.
    if (JB_ROOT_IS_SCALAR(jb))
        (void) JsonbExtractScalar(&jb->root, &jv);
    else
    {
        jv.type = jbvBinary;
        jv.val.binary.data = &jb->root;
        // The length is that of the container alone, without the varlena header.
        jv.val.binary.len = VARSIZE(jb) - VARHDRSZ;
    }
    (void) pushJsonbValue(st, seq, &jv);
}

/*
 * The rank of a value's kind in Cypher's order across types (maps, nodes,
 * relationships, lists, paths, strings, booleans, numbers), as
 * _graph_cypher_sortkey ranks it; -1 for null, which min() and max() skip.
 */
int
cypher_rank(Jsonb *j)
{
    // Must come before the array test: a scalar's root also carries the array flag, so a string
    // would otherwise rank as a list.
    if (JB_ROOT_IS_SCALAR(j))
    {
        JsonbValue  v;

        (void) JsonbExtractScalar(&j->root, &v);
        switch (v.type)
        {
            case jbvString:
                return 5;
            case jbvBool:
                return 6;
            case jbvNumeric:
                return 7;
            default:
                return -1;
        }
    }
    if (JB_ROOT_IS_ARRAY(j))
        return 3;
    // Entities are stored as JSON objects; ent_kind tells them apart, and any other object is a
    // map with rank 0.
    switch (ent_kind(j))
    {
        case ENT_NODE:
            return 1;
        case ENT_REL:
            return 2;
        case ENT_PATH:
            return 4;
        default:
            return 0;
    }
}

/* a null inside a list: after every value, as Cypher orders nulls */
constexpr int kNullRank = 8;

void
push_rank(JsonbParseState **st, int rank)
{
    JsonbValue  r;

    r.type = jbvNumeric;
    r.val.numeric = int64_to_numeric(rank);
    (void) pushJsonbValue(st, WJB_ELEM, &r);
}

/*
 * Pushes, as an element, the sort key of j: [rank, value], whose jsonb order
 * is Cypher's order of the values. jsonb orders a longer array after a
 * shorter one whatever their elements, so a list's value is written as a
 * chain of pairs [key of the first element, [key of the second, ... []]],
 * which jsonb compares element by element, a list before any list it
 * begins; a null element ranks after every value, at every depth.
 */
void
push_sort_key(JsonbParseState **st, Jsonb *j)
{
    // The list [1, 2] gives [3, [[7, 1], [[7, 2], []]]], and the empty list gives [3, []]. [1]
    // sorts before [1, 2] because at the second place [] has fewer elements than a pair.
    int         rank = cypher_rank(j);

    // Nested lists recurse, so deep input must end in an error and not in a crash of the backend.
    check_stack_depth();
    (void) pushJsonbValue(st, WJB_BEGIN_ARRAY, nullptr);
    if (rank < 0)
    {
        JsonbValue  nv;

        nv.type = jbvNull;
        push_rank(st, kNullRank);
        (void) pushJsonbValue(st, WJB_ELEM, &nv);
    }
    else if (rank == 3)
    {
        JsonbIterator *it = JsonbIteratorInit(&j->root);
        JsonbValue  v;
        JsonbIteratorToken tok;
        int         n = 0;

        push_rank(st, rank);
        // The last argument skips nested containers: an inner list arrives as one binary element,
        // and the recursive call below takes it apart.
        while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
        {
            if (tok != WJB_ELEM)
                continue;
            CHECK_FOR_INTERRUPTS();
            (void) pushJsonbValue(st, WJB_BEGIN_ARRAY, nullptr);
            push_sort_key(st, JsonbValueToJsonb(&v));
            // Counts the pairs left open; they can be closed only after the final [] has been
            // written inside the innermost one.
            n++;
        }
        (void) pushJsonbValue(st, WJB_BEGIN_ARRAY, nullptr);
        (void) pushJsonbValue(st, WJB_END_ARRAY, nullptr);
        while (n-- > 0)
            (void) pushJsonbValue(st, WJB_END_ARRAY, nullptr);
    }
    else
    {
        JsonbValue  v;

        push_rank(st, rank);
        if (JB_ROOT_IS_SCALAR(j))
            (void) JsonbExtractScalar(&j->root, &v);
        else
        {
            v.type = jbvBinary;
            v.val.binary.data = &j->root;
            v.val.binary.len = VARSIZE(j) - VARHDRSZ;
        }
        (void) pushJsonbValue(st, WJB_ELEM, &v);
    }
    (void) pushJsonbValue(st, WJB_END_ARRAY, nullptr);
}

/* The sort key of a value that is not null. */
Jsonb *
cypher_sort_key(Jsonb *j)
{
    JsonbParseState *st = nullptr;
    JsonbValue *res;

    (void) pushJsonbValue(&st, WJB_BEGIN_ARRAY, nullptr);
    push_sort_key(&st, j);
    // Only closing the outermost array hands back the complete tree, so the results of the earlier
    // pushes are ignored.
    res = pushJsonbValue(&st, WJB_END_ARRAY, nullptr);
    /* the outer array holds the one key: its first element is the key */
    return JsonbValueToJsonb(&res->val.array.elems[0]);
}

/*
 * One step of min() or max(): the state keeps the single value that wins so
 * far, so the aggregate holds one value whatever the number of rows.
 */
Datum
cypher_extreme(FunctionCallInfo fcinfo, bool greatest)
{
    // Argument 0 is the state and argument 1 the next value. JSON null is handled below, but
    // neither argument is tested for SQL NULL, so the function must not be called with one.
    Jsonb      *a = PG_GETARG_JSONB_P(0);
    Jsonb      *b = PG_GETARG_JSONB_P(1);
    int         ra = cypher_rank(a);
    int         rb = cypher_rank(b);

    // A null input never replaces the state, and a null state gives way to the first real value,
    // so the result is JSON null only if no other value was seen.
    if (rb < 0)
        return PG_GETARG_DATUM(0);
    if (ra < 0)
        PG_RETURN_JSONB_P(b);
    // Different ranks settle the order without building keys: the string "a" (5) against the
    // number 3 (7) gives -1, so least keeps the string and greatest takes the number.
    int         c = ra != rb ? (ra < rb ? -1 : 1)
        : DatumGetInt32(DirectFunctionCall2(jsonb_cmp, JsonbPGetDatum(cypher_sort_key(a)),
                                            JsonbPGetDatum(cypher_sort_key(b))));

    // On a tie the state stays, so the first of several equal values wins.
    if (greatest ? c < 0 : c > 0)
        PG_RETURN_JSONB_P(b);
    return PG_GETARG_DATUM(0);
}

}   /* namespace */

extern "C" {
PG_FUNCTION_INFO_V1(graph_cypher_least);
PG_FUNCTION_INFO_V1(graph_cypher_greatest);
}

extern "C" Datum
graph_cypher_least(PG_FUNCTION_ARGS)
{
    return cypher_extreme(fcinfo, false);
}

extern "C" Datum
graph_cypher_greatest(PG_FUNCTION_ARGS)
{
    return cypher_extreme(fcinfo, true);
}

extern "C" {
PG_FUNCTION_INFO_V1(graph_cypher_sortkey);
PG_FUNCTION_INFO_V1(graph_cypher_jsonb);
}

/* ORDER BY's key: SQL's order of the keys is Cypher's order of the values. */
extern "C" Datum
graph_cypher_sortkey(PG_FUNCTION_ARGS)
{
    Jsonb      *j = PG_GETARG_JSONB_P(0);

    // JSON null becomes SQL NULL, which PostgreSQL puts last in ascending order and first in
    // descending order, as Cypher does.
    if (cypher_rank(j) < 0)
        PG_RETURN_NULL();
    PG_RETURN_JSONB_P(cypher_sort_key(j));
}

extern "C" Datum
graph_cypher_jsonb(PG_FUNCTION_ARGS)
{
    // The type comes from the call expression, since the Datum alone does not tell it. A call made
    // without expression information gives an invalid type and ends in the error below.
    Oid         type = get_fn_expr_argtype(fcinfo->flinfo, 0);
    Datum       v = PG_GETARG_DATUM(0);
    JsonbParseState *st = nullptr;
    JsonbValue *res;

    if (!OidIsValid(type))
        elog(ERROR, "could not determine the argument type of _graph_cypher_jsonb");
    if (!type_is_rowtype(type))
    {
        JsonbValue  jv;

        if (float_numeric(v, type, &jv))
            PG_RETURN_POINTER(JsonbValueToJsonb(&jv));
        PG_RETURN_POINTER(plain_jsonb(v, type));
    }

    HeapTupleHeader td = DatumGetHeapTupleHeader(v);
    // The row carries its own type and modifier, which also covers anonymous records. The
    // descriptor is reference-counted and needs the ReleaseTupleDesc at the end.
    TupleDesc   desc = lookup_rowtype_tupdesc(HeapTupleHeaderGetTypeId(td), HeapTupleHeaderGetTypMod(td));
    HeapTupleData tuple;

    // heap_getattr expects a HeapTuple, so a local one is wrapped around the row's data. Nothing
    // is copied, and the row has no position in a table.
    tuple.t_len = HeapTupleHeaderGetDatumLength(td);
    ItemPointerSetInvalid(&tuple.t_self);
    tuple.t_tableOid = InvalidOid;
    tuple.t_data = td;

    (void) pushJsonbValue(&st, WJB_BEGIN_OBJECT, nullptr);
    for (int i = 0; i < desc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        bool        isnull;

        // A dropped column keeps its place in the descriptor, so it has to be skipped by hand.
        if (att->attisdropped)
            continue;
        JsonbValue  key;

        key.type = jbvString;
        key.val.string.val = NameStr(att->attname);
        key.val.string.len = (int) strlen(NameStr(att->attname));
        (void) pushJsonbValue(&st, WJB_KEY, &key);

        // Attribute numbers start at 1, the loop at 0.
        Datum       col = heap_getattr(&tuple, i + 1, desc, &isnull);

        if (isnull)
        {
            JsonbValue  nv;

            nv.type = jbvNull;
            (void) pushJsonbValue(&st, WJB_VALUE, &nv);
        }
        else
            push_sql_value(&st, WJB_VALUE, col, att->atttypid);
    }
    res = pushJsonbValue(&st, WJB_END_OBJECT, nullptr);
    ReleaseTupleDesc(desc);
    PG_RETURN_POINTER(JsonbValueToJsonb(res));
}
