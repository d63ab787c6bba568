/*
 * restapi_dataapi_rpc.cpp: /rest/v1/rpc/<name>: calls a function of the
 * request's schema with named arguments from the query string (GET, HEAD)
 * or the JSON body (POST), chooses among overloads by the argument names,
 * and shapes the answer by the result type: a JSON value, a JSON array of
 * a set of scalars, rows with the whole read grammar, or 204 for void.
 *
 * Argument values reach the call only as statement parameters (the body as
 * one jsonb parameter that jsonb_to_record takes apart); argument names
 * and types come from the catalog, never from the request: a name the
 * client wrote is used only after it was found among the chosen overload's
 * argument names, and then double-quoted.
 *
 * Runs inside the request driver's transaction (read-only for GET and
 * HEAD); every allocation is request memory. No object with a destructor
 * may live here.
 */
#include "restapi_request.h"
#include "restapi_dapi.h"
#include "restapi_exposure.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
}

namespace {

/* One overload from the catalog. */
struct Func
{
    Oid         oid;
    bool        retset;
    Oid         rettype;
    char        volatility;
    int         ndefaults;
    char        typtype;
    Oid         typrelid;
    const char *retrelname;     /* empty unless a relation of the schema */
    bool        has_out;
    int         nargs;
    char      **names;          /* input arguments; "" when unnamed */
    char      **types;
    Oid        *typoids;
    bool        variadic;
};

/* The input arguments of p: modes in, inout and variadic, in order. */
#define INPUT_ARGS(EXPR) \
    "ARRAY(SELECT " EXPR " FROM pg_catalog.unnest(COALESCE(p.proallargtypes, " \
    "p.proargtypes::pg_catalog.oid[])) WITH ORDINALITY AS a(t, o) WHERE p.proargmodes IS NULL " \
    "OR p.proargmodes[a.o] IN ('i', 'b', 'v') ORDER BY a.o)"

/*
 * Every plain function of schema $1 named $2, oldest first, with its
 * input arguments in declaration order.
 */

constexpr const char function_sql[] =
    "SELECT p.oid, p.proretset, p.prorettype, p.provolatile::pg_catalog.text, p.pronargdefaults, "
    "t.typtype::pg_catalog.text, t.typrelid, "
    "COALESCE((SELECT c.relname::pg_catalog.text FROM pg_catalog.pg_class c "
    "WHERE c.oid = t.typrelid AND c.relnamespace = p.pronamespace "
    "AND c.relkind IN ('r', 'v', 'm', 'f', 'p')), ''), "
    "COALESCE(p.proargmodes && ARRAY['o', 't', 'b']::pg_catalog.\"char\"[], false), "
    INPUT_ARGS("COALESCE(p.proargnames[a.o], '')") ", "
    INPUT_ARGS("pg_catalog.format_type(a.t, NULL)") ", "
    INPUT_ARGS("a.t::pg_catalog.text") ", "
    "p.provariadic <> 0 "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "JOIN pg_catalog.pg_type t ON t.oid = p.prorettype "
    "WHERE n.nspname = $1 AND p.proname = $2 AND p.prokind = 'f' ORDER BY p.oid";

Oid
oid_of(const char *s)
{
    return s != NULL ? (Oid) strtoul(s, NULL, 10) : InvalidOid;
}

Func *
load_funcs(Ctx *c, const char *fname, int *nfuncs)
{
    const char *args[2] = {c->schema, fname};
    Func       *funcs;
    SPITupleTable *tt;
    uint64      rows;
    int         kept = 0;

    if (catalog_facts_query(function_sql, 2, args) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("function lookup failed")));
    tt = SPI_tuptable;
    rows = SPI_processed;
    funcs = (Func *) palloc0(sizeof(Func) * (rows + 1));
    for (uint64 r = 0; r < rows; r++)
    {
        HeapTuple   tup = tt->vals[r];
        TupleDesc   desc = tt->tupdesc;
        Func       *f = &funcs[kept];
        char       *s;
        char      **oids;
        int         n;

        f->oid = oid_of(SPI_getvalue(tup, desc, 1));
        /* an extension's function not granted by name is not there for this role */
        if (!restapi_member_exposed(ProcedureRelationId, f->oid, ACL_EXECUTE))
        {
            f->oid = InvalidOid;
            continue;
        }
        kept++;
        f->retset = col_bool(tup, desc, 2);
        f->rettype = oid_of(SPI_getvalue(tup, desc, 3));
        s = SPI_getvalue(tup, desc, 4);
        f->volatility = s != NULL ? s[0] : 'v';
        f->ndefaults = (int) strtol(SPI_getvalue(tup, desc, 5), NULL, 10);
        s = SPI_getvalue(tup, desc, 6);
        f->typtype = s != NULL ? s[0] : 'b';
        f->typrelid = oid_of(SPI_getvalue(tup, desc, 7));
        f->retrelname = SPI_getvalue(tup, desc, 8);
        f->has_out = col_bool(tup, desc, 9);
        f->names = text_array(tup, desc, 10, &f->nargs);
        f->types = text_array(tup, desc, 11, &n);
        oids = text_array(tup, desc, 12, &n);
        f->typoids = (Oid *) palloc0(sizeof(Oid) * (f->nargs + 1));
        for (int i = 0; i < f->nargs; i++)
            f->typoids[i] = oid_of(oids[i]);
        f->variadic = col_bool(tup, desc, 13);
    }
    *nfuncs = kept;
    return funcs;
}

bool
is_json_type(Oid type)
{
    return type == JSONOID || type == JSONBOID;
}

bool
arg_named(const Func *f, const char *name)
{
    for (int i = 0; i < f->nargs; i++)
        if (f->names[i][0] != '\0' && strcmp(f->names[i], name) == 0)
            return true;
    return false;
}

bool
key_given(const char **keys, int nkeys, const char *name)
{
    for (int i = 0; i < nkeys; i++)
        if (strcmp(keys[i], name) == 0)
            return true;
    return false;
}

/*
 * An overload takes exactly these names when each is one of its arguments
 * and every argument without a default is among them; names cannot reach
 * an unnamed argument, so an overload with one takes no names at all.
 */
bool
func_matches(const Func *f, const char **keys, int nkeys)
{
    int         required = f->nargs - f->ndefaults;

    for (int i = 0; i < nkeys; i++)
        if (!arg_named(f, keys[i]))
            return false;
    if (nkeys > 0)
        for (int i = 0; i < f->nargs; i++)
            if (f->names[i][0] == '\0')
                return false;
    for (int i = 0; i < required; i++)
        if (f->names[i][0] == '\0' || !key_given(keys, nkeys, f->names[i]))
            return false;
    return true;
}

bool
ambiguous(Ctx *c, const char *fname, Func **cands, int n)
{
    StringInfoData list;

    initStringInfo(&list);
    for (int i = 0; i < n; i++)
    {
        const Func *f = cands[i];

        appendStringInfo(&list, "%s%s.%s(", i > 0 ? ", " : "", c->schema, fname);
        for (int a = 0; a < f->nargs; a++)
            appendStringInfo(&list, "%s%s => %s", a > 0 ? ", " : "", f->names[a], f->types[a]);
        appendStringInfoChar(&list, ')');
    }
    return fail(c, 300, "DAPI203",
                psprintf("Could not choose the best candidate function between: %s", list.data),
                NULL,
                "Try renaming the parameters or the function itself in the database so function "
                "overloading can be resolved");
}

/* Every value of a repeated query key as an array literal, in query order. */
const char *
array_literal(Ctx *c, const char *name)
{
    StringInfoData b;
    bool        first = true;

    initStringInfo(&b);
    appendStringInfoChar(&b, '{');
    for (int i = 0; i < c->nparams; i++)
    {
        if (strcmp(c->params[i].key, name) != 0)
            continue;
        appendStringInfoString(&b, first ? "\"" : ",\"");
        for (const char *p = c->params[i].value; *p; p++)
        {
            if (*p == '"' || *p == '\\')
                appendStringInfoChar(&b, '\\');
            appendStringInfoChar(&b, *p);
        }
        appendStringInfoChar(&b, '"');
        first = false;
    }
    appendStringInfoChar(&b, '}');
    return b.data;
}

/* The value of a query argument; all its parameters are marked used. */
const char *
query_arg(Ctx *c, const char *name)
{
    const char *value = NULL;
    int         count = 0;

    for (int i = 0; i < c->nparams; i++)
        if (strcmp(c->params[i].key, name) == 0)
        {
            c->params[i].used = true;
            value = c->params[i].value;
            count++;
        }
    return count > 1 ? array_literal(c, name) : value;
}

/* The argument names of GET and HEAD: keys that some overload calls so. */
const char **
query_arg_names(Ctx *c, const Func *funcs, int nfuncs, int *nkeys)
{
    const char **keys = (const char **) palloc(sizeof(char *) * (c->nparams + 1));
    int         n = 0;

    for (int i = 0; i < c->nparams; i++)
    {
        const char *k = c->params[i].key;
        bool        named = false;

        if (strchr(k, '.') != NULL || is_reserved_key(k) || strcmp(k, "order") == 0 ||
            strcmp(k, "limit") == 0 || strcmp(k, "offset") == 0 || strcmp(k, "or") == 0 ||
            strcmp(k, "and") == 0 || key_given(keys, n, k))
            continue;
        for (int f = 0; f < nfuncs && !named; f++)
            named = arg_named(&funcs[f], k);
        if (named)
            keys[n++] = k;
    }
    keys[n] = NULL;
    *nkeys = n;
    return keys;
}

const char **
body_keys(Jsonb *jb, int *nkeys)
{
    JsonbIterator *it = JsonbIteratorInit(&jb->root);
    JsonbValue  v;
    JsonbIteratorToken tok;
    const char **keys = (const char **) palloc(sizeof(char *) * (JB_ROOT_COUNT(jb) + 1));
    int         n = 0;

    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
        if (tok == WJB_KEY)
            keys[n++] = pnstrdup(v.val.string.val, v.val.string.len);
    keys[n] = NULL;
    *nkeys = n;
    return keys;
}

RestApiResponse *
not_found(Ctx *c, const char *fname, const char **keys, int nkeys)
{
    const char *details = NULL;

    if (c->is_read)
    {
        StringInfoData names;

        initStringInfo(&names);
        appendStringInfoChar(&names, '(');
        for (int i = 0; i < nkeys; i++)
            appendStringInfo(&names, "%s%s", i > 0 ? ", " : "", keys[i]);
        appendStringInfoChar(&names, ')');
        details = psprintf("Searched for the function %s.%s with parameters %s or with a single "
                           "unnamed json/jsonb parameter, but no matches were found in the "
                           "schema cache.", c->schema, fname, names.data);
    }
    fail(c, 404, "DAPI202",
         psprintf("Could not find the function %s in the schema cache",
                  func_signature(c, fname, keys, nkeys)), details, NULL);
    return NULL;
}

} // namespace

RestApiResponse *
handle_rpc(Ctx *c, const char *fname)
{
    bool        is_post = strcmp(c->method, "POST") == 0;
    Func       *funcs;
    int         nfuncs;
    const char **keys = NULL;
    int         nkeys = 0;
    const Func *f = NULL;
    const char *body = NULL;
    bool        single = false;
    StringInfoData call;
    StringInfoData args_item;
    const char *from;
    QNode      *root;

    if (!c->is_read && !is_post)
    {
        fail(c, 405, "DAPI101", "Only GET and POST verbs are allowed for functions", NULL, NULL);
        return NULL;
    }
    if (strncmp(fname, "_dapi_", 6) != 0)
        c->ra = qi(fname);
    funcs = load_funcs(c, fname, &nfuncs);

    if (c->is_read)
        keys = query_arg_names(c, funcs, nfuncs, &nkeys);
    else
    {
        int         len = c->req->body_len;
        Jsonb      *jb;
        Func      **singles = (Func **) palloc(sizeof(Func *) * (nfuncs + 1));
        int         nsingles = 0;

        if (c->req->body == NULL || len <= 0)
            body = "{}";
        else if (memchr(c->req->body, '\0', len) != NULL)
        {
            fail(c, 400, "DAPI102", "Empty or invalid json", NULL, NULL);
            return NULL;
        }
        else
            body = pnstrdup(c->req->body, len);
        check_encoding(body);
        jb = parse_jsonb_soft(body);
        if (jb == NULL)
        {
            fail(c, 400, "DAPI102", "Empty or invalid json", NULL, NULL);
            return NULL;
        }
        for (int i = 0; i < nfuncs; i++)
            if (funcs[i].nargs == 1 && is_json_type(funcs[i].typoids[0]) &&
                (funcs[i].names[0][0] == '\0' || c->prefer.params_single))
                singles[nsingles++] = &funcs[i];
        if (nsingles > 1)
        {
            Func      **all = (Func **) palloc(sizeof(Func *) * nfuncs);

            for (int i = 0; i < nfuncs; i++)
                all[i] = &funcs[i];
            ambiguous(c, fname, all, nfuncs);
            return NULL;
        }
        if (nsingles == 1)
        {
            f = singles[0];
            single = true;
            if (c->prefer.params_single)
                apply_pref(c, "params=single-object");
        }
        else if (!JB_ROOT_IS_OBJECT(jb) || JB_ROOT_IS_SCALAR(jb))
        {
            fail(c, 400, "DAPI102", "Request body must be a JSON object of named arguments", NULL,
                 NULL);
            return NULL;
        }
        else
            keys = body_keys(jb, &nkeys);
    }

    if (!single)
    {
        Func      **matches = (Func **) palloc(sizeof(Func *) * (nfuncs + 1));
        int         nmatches = 0;

        qsort(keys, nkeys, sizeof(char *), cmp_str);
        for (int i = 0; i < nfuncs; i++)
            if (func_matches(&funcs[i], keys, nkeys))
                matches[nmatches++] = &funcs[i];
        if (nmatches == 0)
            return not_found(c, fname, keys, nkeys);
        if (nmatches > 1)
        {
            ambiguous(c, fname, matches, nmatches);
            return NULL;
        }
        f = matches[0];
    }

    /* the call: values as parameters, names and types from the catalog */
    initStringInfo(&call);
    initStringInfo(&args_item);
    appendStringInfo(&call, "%s(", qual(c->schema, fname));
    if (single)
    {
        add_param(c, &call, body);
        appendStringInfoString(&call, f->typoids[0] == JSONBOID ? "::pg_catalog.jsonb"
                               : "::pg_catalog.json");
    }
    else if (nkeys > 0)
    {
        bool        first = true;

        if (is_post)
        {
            appendStringInfoString(&args_item, "pg_catalog.jsonb_to_record(");
            add_param(c, &args_item, body);
            appendStringInfoString(&args_item, "::pg_catalog.jsonb) AS \"_dapi_args\"(");
        }
        for (int i = 0; i < f->nargs; i++)
        {
            const char *name = f->names[i];

            if (!key_given(keys, nkeys, name))
                continue;
            appendStringInfo(&call, "%s%s", first ? "" : ", ",
                             f->variadic && i == f->nargs - 1 ? "VARIADIC " : "");
            append_qi(&call, name);
            appendStringInfoString(&call, " => ");
            if (is_post)
            {
                appendStringInfoString(&args_item, first ? "" : ", ");
                append_qi(&args_item, name);
                appendStringInfo(&args_item, " %s", f->types[i]);
                appendStringInfoString(&call, "\"_dapi_args\".");
                append_qi(&call, name);
            }
            else
            {
                add_param(c, &call, query_arg(c, name));
                appendStringInfo(&call, "::%s", f->types[i]);
            }
            first = false;
        }
        if (is_post)
            appendStringInfoChar(&args_item, ')');
    }
    appendStringInfoChar(&call, ')');

    if (!f->has_out && f->rettype == RECORDOID && f->typtype != 'c')
    {
        fail(c, 400, "DAPI100", "functions returning an undescribed record cannot be called", NULL,
             NULL);
        return NULL;
    }

    /* a scalar: the JSON of the one value */
    if (!f->has_out && f->typtype != 'c' && !f->retset)
    {
        bool        is_void = f->rettype == VOIDOID;
        char       *sql = psprintf(is_void ? "SELECT %s::pg_catalog.text" : "SELECT pg_catalog.to_json(%s)::pg_catalog.text",
                                   call.data);
        char       *value;

        if (args_item.len > 0)
            sql = psprintf("%s FROM %s", sql, args_item.data);
        if (run_sql(c, sql, 0) != SPI_OK_SELECT)
            ereport(ERROR, (errmsg("wirehall: function call failed")));
        if (is_void)
            return answer(204, NULL);
        value = result_text(0, 1);
        return answer(200, value != NULL ? value : pstrdup("null"));
    }

    root = new_node();
    root->key = root->name = root->relname = fname;
    if (args_item.len > 0)
        from = psprintf("%s CROSS JOIN LATERAL %s AS %s", args_item.data, call.data, c->ra);
    else
        from = psprintf("%s AS %s", call.data, c->ra);

    /* a set of scalars: one column named after the function */
    if (!f->has_out && f->typtype != 'c')
    {
        DapiParam  *sel = first_param(c, "select");

        if (sel != NULL)
            sel->used = true;
        from = psprintf("%s(%s)", from, qi(fname));
        if (!apply_params(c, root))
            return NULL;
        return read_rows(c, root, from, fname, false);
    }

    /* rows: the read grammar, embedding from the relation they belong to */
    if (f->retrelname != NULL && f->retrelname[0] != '\0')
    {
        root->relid = f->typrelid;
        root->relname = f->retrelname;
    }
    if (!parse_select_param(c, root) || !build_tree(c, root) || !apply_params(c, root))
        return NULL;
    return read_rows(c, root, from, NULL, !f->retset);
}
