/*
 * edgeweave_cypher_test.cpp: test-only SQL access to the Cypher front's
 * internals: compile one expression against a graph's catalog, with value,
 * node, relationship and path variables read from columns of a row alias v,
 * and list the procedure signatures. Never installed.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "utils/array.h"
#include "utils/builtins.h"
}

#include "norvane/module_magic.h"
#include "cypher_expr.h"

extern "C" {
// Runs one expression through the Cypher front's own steps, load_catalog, lex, parse_expr and
// compj, and returns the SQL text they produce instead of executing it. test_var supplies the
// variables the expression may name, and a second function walks the procs table and returns the
// signatures as a text array.
NORVANE_MODULE_MAGIC;
PG_FUNCTION_INFO_V1(edgeweave_cypher_test_compile);
PG_FUNCTION_INFO_V1(edgeweave_cypher_test_signatures);
}

/* The loader's settings, which the extension's own library defines. */
int         graph_max_edges = 10000000;
int         graph_cypher_max_hops = 10;

namespace {

// Reads a spec of the form name:kind, split at the first colon. "a:node" gives name a with its id
// read as (v.a ->> 'id')::pg_catalog.int8. A missing or unknown kind makes a plain value.
CVar *
test_var(const char *spec)
{
    CVar       *v = (CVar *) palloc0(sizeof(CVar));
    const char *colon = strchr(spec, ':');
    const char *kind = colon != nullptr ? colon + 1 : "value";
    char       *col;

    v->name = colon != nullptr ? pnstrdup(spec, colon - spec) : pstrdup(spec);
    col = psprintf("v.%s", quote_identifier(v->name));
    if (strcmp(kind, "node") == 0)
    {
        v->kind = VK_NODE;
        v->id = psprintf("(%s ->> 'id')::pg_catalog.int8", col);
        v->label = psprintf("(%s ->> 'label')", col);
        v->props = psprintf("(%s -> 'properties')", col);
    }
    else if (strcmp(kind, "rel") == 0)
    {
        v->kind = VK_REL;
        // A relationship's id stays text, while node ids and both endpoints are cast to int8.
        v->id = psprintf("(%s ->> 'id')", col);
        v->label = psprintf("(%s ->> 'type')", col);
        v->start = psprintf("(%s ->> 'start')::pg_catalog.int8", col);
        v->end = psprintf("(%s ->> 'end')::pg_catalog.int8", col);
        v->props = psprintf("(%s -> 'properties')", col);
    }
    else
    {
        v->kind = VK_VALUE;
        v->expr = col;
        v->ispath = strcmp(kind, "path") == 0;
    }
    return v;
}

}   /* namespace */

extern "C" Datum
edgeweave_cypher_test_compile(PG_FUNCTION_ARGS)
{
    CyCtx       cx;
    List       *vars = NIL;

    init_ctx(&cx, fcinfo);
    if (!PG_ARGISNULL(3))
    {
        Datum      *elems;
        bool       *nulls;
        int         n;

        deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(3), TEXTOID, &elems, &nulls, &n);
        for (int i = 0; i < n; i++)
            if (!nulls[i])
                vars = lappend(vars, test_var(TextDatumGetCString(elems[i])));
    }
    cx.mode = 0;
    SPI_connect();
    load_catalog(&cx);
    lex(&cx);
    // Set before parsing starts; a NULL argument counts as false.
    cx.allow_agg = !PG_ARGISNULL(4) && PG_GETARG_BOOL(4);
    CyExpr     *e = parse_expr(&cx);

    // parse_expr stops where the expression ends, so leftover tokens must be rejected here or they
    // would be ignored.
    if (cx.toks[cx.cur].type != TK_EOF)
        syntax_error(&cx, "end of query");
    char       *sql = compj(&cx, vars, e);
    // SPI_finish frees memory allocated while connected. SPI_palloc takes the copy from the
    // caller's context, so it survives.
    char       *res = (char *) SPI_palloc(strlen(sql) + 1);

    strcpy(res, sql);
    SPI_finish();
    PG_RETURN_TEXT_P(cstring_to_text(res));
}

extern "C" Datum
edgeweave_cypher_test_signatures(PG_FUNCTION_ARGS)
{
    ArrayBuildState *astate = nullptr;

    // The table ends at an entry whose name is null.
    for (const ProcDef *pd = procs; pd->name != nullptr; pd++)
        astate = accumArrayResult(astate, CStringGetTextDatum(proc_signature(pd)), false, TEXTOID,
                                  CurrentMemoryContext);
    PG_RETURN_DATUM(makeArrayResult(astate, CurrentMemoryContext));
}
