/*
 * restapi_rpc.cpp: the legacy function API served at /rpc (also called from
 * SQL by wirehall_rpc).
 *
 * Every /rpc request runs in a transaction of its own; whatever the called
 * function raises is caught here, rolled back and mapped to a status, so a
 * failing function never costs the connection. The function API must never
 * run anything as a superuser or call a function the request's role could
 * not call itself.
 */
#include "restapi_settings.h"
#include "restapi_routes.h"
#include "restapi_legacy.h"
#include "restapi_auth.h"
#include "restapi_driver.h"
#include "restapi_factcache.h"
#include "restapi_exposure.h"

#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/varlena.h"
}

namespace {

/*
 * Input arguments of a function in declaration order: modes in, inout and
 * variadic (a function without proargmodes has only inputs).
 */
#define RPC_INPUT_ARGS \
    "FROM ROWS FROM (pg_catalog.unnest(COALESCE(p.proallargtypes, " \
    "p.proargtypes::pg_catalog.oid[])), pg_catalog.unnest(p.proargnames), " \
    "pg_catalog.unnest(p.proargmodes)) WITH ORDINALITY AS a(type, name, mode, ord) " \
    "WHERE a.type IS NOT NULL AND COALESCE(a.mode, 'i') IN ('i', 'b', 'v')"

#define RPC_CANDIDATES \
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace " \
    "WHERE p.prokind = 'f' AND n.nspname = ANY($1::pg_catalog.text[]) " \
    "AND pg_catalog.has_function_privilege(p.oid, 'EXECUTE') " \
    "AND " RESTAPI_OPEN_SQL("pg_catalog.pg_proc", "p.oid", "p.proacl", "f", "p.proowner", \
                            "'EXECUTE'") " " \
    "AND p.proname NOT LIKE '\\_%' AND p.proname NOT LIKE '%\\_\\_%' "

constexpr const char kLookupSql[] =
    "SELECT p.oid, n.nspname, p.proretset, p.prorettype, p.pronargdefaults, "
    "ARRAY(SELECT COALESCE(a.name, '') " RPC_INPUT_ARGS " ORDER BY a.ord), "
    "ARRAY(SELECT pg_catalog.format_type(a.type, NULL) " RPC_INPUT_ARGS " ORDER BY a.ord) "
    RPC_CANDIDATES "AND p.proname = $2";

constexpr const char kListSql[] =
    "SELECT COALESCE(pg_catalog.json_agg(pg_catalog.json_build_object("
    "'schema', c.nspname, 'name', c.proname, 'args', c.args, "
    "'returns', pg_catalog.format_type(c.prorettype, NULL), 'set', c.proretset, "
    "'description', pg_catalog.obj_description(c.oid, 'pg_proc')) "
    "ORDER BY c.nspname, c.proname, c.oid), '[]')::pg_catalog.text "
    "FROM (SELECT p.oid, n.nspname, p.proname, p.proretset, p.prorettype, "
    "(SELECT COALESCE(pg_catalog.json_agg(pg_catalog.json_build_object("
    "'name', COALESCE(a.name, ''), 'type', pg_catalog.format_type(a.type, NULL), "
    "'required', a.pos <= p.pronargs - p.pronargdefaults) ORDER BY a.pos), '[]') "
    "FROM (SELECT a.type, a.name, pg_catalog.row_number() OVER (ORDER BY a.ord) AS pos "
    RPC_INPUT_ARGS ") a) AS args " RPC_CANDIDATES ") c";

struct RpcFunc
{
    char       *schema;
    bool        retset;
    Oid         rettype;
    List       *names;
    List       *types;
};

RestApiResponse *
json_answer(const char *text)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    resp->status_code = 200;
    resp->body = pstrdup(text);
    resp->body_len = (int) strlen(text);
    return resp;
}

RestApiResponse *
rpc_list(const char *schemas)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(schemas)};
    char       *text;

    if (SPI_execute_with_args(kListSql, 1, types, values, NULL, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        return restapi_error_response(500, "could not list functions");
    text = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    return json_answer(text ? text : "null");
}

bool
list_has(List *list, const char *s)
{
    ListCell   *lc;

    foreach(lc, list)
        if (strcmp((const char *) lfirst(lc), s) == 0)
            return true;
    return false;
}

/* A candidate matches when the body names exactly a valid set of its arguments. */
bool
rpc_matches(List *names, int ndefaults, List *keys)
{
    int         required = list_length(names) - ndefaults;
    ListCell   *lc;
    int         i = 0;

    foreach(lc, keys)
        if (!list_has(names, (const char *) lfirst(lc)))
            return false;
    foreach(lc, names)
    {
        const char *name = (const char *) lfirst(lc);

        if (name[0] == '\0')
            return false;
        if (i < required && !list_has(keys, name))
            return false;
        i++;
    }
    return true;
}

} // namespace

char *
rpc_schema_array(void)
{
    char       *copy;
    List       *names = NIL;
    ListCell   *lc;
    StringInfoData out;

    if (restapi_rpc_schemas == NULL || restapi_rpc_schemas[0] == '\0')
        return NULL;
    copy = pstrdup(restapi_rpc_schemas);
    if (!SplitIdentifierString(copy, ',', &names))
        return NULL;
    initStringInfo(&out);
    appendStringInfoChar(&out, '{');
    foreach(lc, names)
    {
        if (foreach_current_index(lc) > 0)
            appendStringInfoChar(&out, ',');
        appendStringInfoChar(&out, '"');
        for (const char *c = (const char *) lfirst(lc); *c; c++)
        {
            if (*c == '"' || *c == '\\')
                appendStringInfoChar(&out, '\\');
            appendStringInfoChar(&out, *c);
        }
        appendStringInfoChar(&out, '"');
    }
    appendStringInfoChar(&out, '}');
    return out.data;
}

bool
valid_ident(const char *s)
{
    size_t      len = strlen(s);

    if (len < 1 || len > 63)
        return false;
    for (const char *c = s; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
              (*c >= '0' && *c <= '9') || *c == '_'))
            return false;
    return true;
}

static List *
text_array_to_list(Datum d)
{
    ArrayType  *arr = DatumGetArrayTypeP(d);
    Datum      *elems;
    bool       *nulls;
    int         n;
    List       *out = NIL;

    deconstruct_array_builtin(arr, TEXTOID, &elems, &nulls, &n);
    for (int i = 0; i < n; i++)
        out = lappend(out, nulls[i] ? pstrdup("") : TextDatumGetCString(elems[i]));
    return out;
}

/*
 * Runs a statement through the plan the data API keeps for its text: a call
 * is three statements, and parsing and planning them again each time cost
 * more than running them. The kept plans go on any catalog change.
 */
static int
rpc_execute(const char *sql, int nargs, Oid *types, Datum *values, bool read_only, long tcount)
{
    SPIPlanPtr  plan = plancache_fetch(sql, nargs, types);

    if (plan == NULL)
    {
        plan = SPI_prepare(sql, nargs, types);
        if (plan == NULL)
            ereport(ERROR, (errmsg("wirehall: could not prepare query: %s",
                                   SPI_result_code_string(SPI_result))));
        if (SPI_keepplan(plan) == 0)
            plancache_store(sql, nargs, types, plan);
    }
    return SPI_execute_plan(plan, values, NULL, read_only, tcount);
}

/*
 * The candidates for a call: running the lookup cost a third of a trivial
 * call, so its answer is kept by the worker. Besides the catalog rows (kept
 * until any function, type, schema or role changes) and the search path
 * that format_type qualifies by, it depends on the role whose EXECUTE right
 * it checks, which is therefore part of the key.
 */
static int
rpc_lookup(const char *schemas, const char *fname, Oid *types, Datum *values)
{
    char        role[16];
    const char *key[3] = {schemas, fname, role};
    uint64      ticket;
    int         rc;

    snprintf(role, sizeof(role), "%u", GetUserId());
    if (factcache_fetch(kLookupSql, 3, key, &ticket))
        return SPI_OK_SELECT;
    rc = rpc_execute(kLookupSql, 2, types, values, true, 0);
    if (rc == SPI_OK_SELECT)
        factcache_store(kLookupSql, 3, key, ticket, NULL, FACTCACHE_ANY_RELATION);
    return rc;
}

RestApiResponse *
rpc_call(const char *schemas, const char *fname, const char *body)
{
    const char *args = (body != NULL && body[0] != '\0') ? body : "{}";
    Oid         text1[1] = {TEXTOID};
    Datum       argv1[1] = {CStringGetTextDatum(args)};
    bool        isnull;
    List       *keys;
    RpcFunc     match = {};
    int         nmatches = 0;
    char        msg[512];

    /*
     * The JSON parser does not check the encoding, so invalid bytes in the
     * body would reach the called function's text arguments and the tables
     * it writes; refused here with the server's own error.
     */
    (void) pg_verifymbstr(args, (int) strlen(args), false);

    if (rpc_execute("SELECT pg_catalog.jsonb_typeof($1::pg_catalog.jsonb) = 'object', "
                    "ARRAY(SELECT pg_catalog.jsonb_object_keys(CASE WHEN "
                    "pg_catalog.jsonb_typeof($1::pg_catalog.jsonb) = 'object' "
                    "THEN $1::pg_catalog.jsonb "
                    "ELSE '{}' END))",
                    1, text1, argv1, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        return restapi_error_response(400, "request body must be a JSON object");
    Datum       isobj = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

    if (isnull || !DatumGetBool(isobj))
        return restapi_error_response(400, "request body must be a JSON object of named arguments");
    keys = text_array_to_list(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2,
                                            &isnull));

    Oid         types2[2] = {TEXTOID, TEXTOID};
    Datum       argv2[2] = {CStringGetTextDatum(schemas), CStringGetTextDatum(fname)};

    if (rpc_lookup(schemas, fname, types2, argv2) != SPI_OK_SELECT)
        return restapi_error_response(500, "function lookup failed");
    if (SPI_processed == 0)
    {
        snprintf(msg, sizeof(msg),
                 "function \"%s\" not found or not executable (see wirehall.rpc_schemas)", fname);
        return restapi_error_response(404, msg);
    }
    SPITupleTable *tt = SPI_tuptable;

    for (uint64 r = 0; r < SPI_processed; r++)
    {
        HeapTuple   tup = tt->vals[r];
        List       *names = text_array_to_list(SPI_getbinval(tup, tt->tupdesc, 6, &isnull));
        int         ndefaults = DatumGetInt16(SPI_getbinval(tup, tt->tupdesc, 5, &isnull));

        if (!rpc_matches(names, ndefaults, keys))
            continue;
        nmatches++;
        match.schema = SPI_getvalue(tup, tt->tupdesc, 2);
        match.retset = DatumGetBool(SPI_getbinval(tup, tt->tupdesc, 3, &isnull));
        match.rettype = DatumGetObjectId(SPI_getbinval(tup, tt->tupdesc, 4, &isnull));
        match.names = names;
        match.types = text_array_to_list(SPI_getbinval(tup, tt->tupdesc, 7, &isnull));
    }
    if (nmatches == 0)
    {
        snprintf(msg, sizeof(msg),
                 "no version of \"%s\" takes these arguments (unknown or missing argument names; see GET /rpc)",
                 fname);
        return restapi_error_response(400, msg);
    }
    if (nmatches > 1)
    {
        snprintf(msg, sizeof(msg), "call to \"%s\" is ambiguous; pass more arguments", fname);
        return restapi_error_response(400, msg);
    }

    StringInfoData coldefs;
    StringInfoData callargs;
    StringInfoData sql;
    ListCell   *ln,
               *lt;

    initStringInfo(&coldefs);
    initStringInfo(&callargs);
    forboth(ln, match.names, lt, match.types)
    {
        const char *name = (const char *) lfirst(ln);
        const char *qname = quote_identifier(name);

        if (!list_has(keys, name))
            continue;
        if (coldefs.len > 0)
        {
            appendStringInfoString(&coldefs, ", ");
            appendStringInfoString(&callargs, ", ");
        }
        appendStringInfo(&coldefs, "%s %s", qname, (const char *) lfirst(lt));
        appendStringInfo(&callargs, "%s => a.%s", qname, qname);
    }

    /*
     * r.*, not r: a result column named "r" would otherwise be taken for the
     * whole row, and a composite answered as that one column. For a scalar
     * result r.* is the value itself.
     */
    initStringInfo(&sql);
    if (match.retset)
        appendStringInfoString(&sql, "SELECT COALESCE(pg_catalog.jsonb_agg(pg_catalog.to_jsonb("
                               "r.*)), '[]')::pg_catalog.text FROM ");
    else if (match.rettype == VOIDOID)
        appendStringInfoString(&sql, "SELECT 'null'::pg_catalog.text FROM ");
    else
        appendStringInfoString(&sql, "SELECT pg_catalog.to_jsonb(r.*)::pg_catalog.text FROM ");
    if (callargs.len > 0)
        appendStringInfo(&sql, "pg_catalog.jsonb_to_record($1::pg_catalog.jsonb) AS a(%s), ",
                         coldefs.data);
    appendStringInfo(&sql, "LATERAL %s.%s(%s) AS r", quote_identifier(match.schema),
                     quote_identifier(fname), callargs.data);

    int         rc = callargs.len > 0
        ? rpc_execute(sql.data, 1, text1, argv1, false, 0)
        : rpc_execute(sql.data, 0, NULL, NULL, false, 0);

    if (rc != SPI_OK_SELECT)
        return restapi_error_response(500, "function call failed");
    if (SPI_processed == 0)
        return json_answer(match.retset ? "[]" : "null");
    char       *text = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

    return json_answer(text ? text : "null");
}

namespace {

struct RpcCall
{
    RestApiRequest *req;
    const char *fname;              /* NULL: the listing */
    char       *schemas;
};

RestApiResponse *
rpc_work(void *arg, bool *rollback)
{
    RpcCall    *call = (RpcCall *) arg;
    RestApiResponse *answer = restapi_authenticate(call->req, "RPC API");

    (void) rollback;
    if (answer != NULL)
        return answer;
    return call->fname != NULL ? rpc_call(call->schemas, call->fname, call->req->body) :
        rpc_list(call->schemas);
}

RestApiResponse *
rpc_error(void *arg, ErrorData *edata)
{
    RpcCall    *call = (RpcCall *) arg;
    RestApiResponse *result = restapi_error_from_edata(edata);

    if (result->status_code >= 500)
        ereport(LOG, (errmsg("wirehall: RPC %s failed: %s", call->fname ? call->fname : "list",
                             edata->message ? edata->message : "error")));
    return result;
}

const RestApiRoute rpc_route = {"wirehall: RPC", RESTAPI_COMMIT_BELOW_400, rpc_work, rpc_error,
                                false};

} // namespace

RestApiResponse *
restapi_handle_rpc(RestApiRequest *req, MemoryContext resp_cxt)
{
    RpcCall     call = {req, NULL, NULL};

    MemoryContextSwitchTo(resp_cxt);
    call.schemas = rpc_schema_array();
    if (call.schemas == NULL)
        return restapi_error_response(404, "RPC API disabled: set wirehall.rpc_schemas");

    if (strcmp(req->path, "/rpc") == 0 || strcmp(req->path, "/rpc/") == 0)
    {
        if (strcmp(req->method, "GET") != 0)
            return restapi_error_response(405, "use GET /rpc to list functions");
    }
    else
    {
        call.fname = req->path + strlen("/rpc/");
        if (!valid_ident(call.fname))
            return restapi_error_response(400, "invalid function name: letters, digits and underscore only");
        if (strcmp(req->method, "POST") != 0)
            return restapi_error_response(405, "use POST to call a function");
    }
    return restapi_run_route(&rpc_route, &call, resp_cxt, NULL);
}
