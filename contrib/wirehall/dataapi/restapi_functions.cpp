/*
 * restapi_functions.cpp: the edge function route /functions/v1/<name>. One
 * request becomes one call of <name>(request jsonb) in
 * wirehall.functions_schema, run in a transaction of its own as the role
 * request authentication chose, and the call's result becomes the answer.
 * A JavaScript function (language "js", edgescript) may answer with a whole
 * HTTP response through the edge-response record.
 *
 * Client text only ever reaches the call statement as parameters; the
 * statement text holds nothing but quoted identifiers and fixed fragments.
 * The record's address must never stay in the rendezvous slot once the call
 * is over, whatever way it ends: the record lives on this file's stack.
 */
#include "restapi_settings.h"
#include "restapi_routes.h"
#include "restapi_auth.h"
#include "restapi_driver.h"

#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "pgstat.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/fmgrprotos.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"

#include "edgescript_edge_response.h"
}

namespace {

// restapi_handle_functions skips this many bytes of the path without comparing them, so a request
// must already be known to start with the prefix when it gets there.
constexpr char kPrefix[] = "/functions/v1/";

/* Credentials never reach JavaScript code: it could log or forward them. */
const char *js_hidden_headers[] = {"authorization", "apikey", "x-pg-role",
                                   "proxy-authorization", NULL};

// At most one row can match: schema, name and the single jsonb argument together identify a
// function in pg_proc. The privilege test is made for the current role, so this must run after
// authentication has chosen it. Procedures, aggregates and set-returning functions are left out,
// which lets the call statement count on a single result row.
constexpr const char kLookupSql[] =
    "SELECT p.oid, pg_catalog.format_type(p.prorettype, NULL), l.lanname "
    "FROM pg_catalog.pg_proc p "
    "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
    "WHERE n.nspname = $1 AND p.proname = $2 AND p.prokind = 'f' AND p.pronargs = 1 "
    "AND p.proargtypes[0] = 'pg_catalog.jsonb'::pg_catalog.regtype AND NOT p.proretset "
    "AND pg_catalog.has_function_privilege(p.oid, 'EXECUTE')";

/* Keys of the query string as the route documents them: no percent-decoding. */
constexpr const char kQueryExpr[] =
    "COALESCE((SELECT pg_catalog.jsonb_object_agg(pg_catalog.split_part(q.piece, '=', 1), "
    "pg_catalog.replace(pg_catalog.substr(q.piece, pg_catalog.strpos(q.piece, '=') + 1), '+', ' ') "
    "ORDER BY q.n) "
    "FROM pg_catalog.string_to_table($3, '&') WITH ORDINALITY AS q(piece, n) "
    "WHERE pg_catalog.strpos(q.piece, '=') > 0), '{}'::pg_catalog.jsonb)";

// Uses json rather than jsonb because json keeps duplicate keys and their order: if both
// "Content-Type" and "content-type" are present, the first one written wins. A value that is JSON
// but not an object yields no row instead of an error.
constexpr const char kContentTypeSql[] =
    "SELECT e.value FROM pg_catalog.json_each_text(CASE WHEN "
    "pg_catalog.json_typeof($1::pg_catalog.json) = 'object' THEN $1::pg_catalog.json "
    "ELSE '{}'::pg_catalog.json END) WITH ORDINALITY AS e(key, value, n) "
    "WHERE pg_catalog.lower(e.key) = 'content-type' ORDER BY e.n LIMIT 1";

// Picked from the declared return type, then used twice: call_sql shapes the select list by it and
// call_function reads the columns back by it. The two switches must agree on column positions: 1
// text or body, 2 status, 3 headers, 4 raw bytea.
enum RetKind
{
    RET_TEXT,
    RET_VOID,
    RET_JSON,
    RET_BYTEA,
    RET_HTTP_RESPONSE
};

// NULL counts as valid, so optional request fields can be passed straight in. The length is in
// bytes, and the check reports failure by its result instead of raising.
bool
valid_text(const char *s, int len)
{
    return s == NULL || pg_verifymbstr(s, len, true);
}

// Copies the body but keeps only the pointer to the content type, so callers must pass a literal
// or a string that lives as long as the response. With a NULL body the length stays 0, whatever
// body_len says.
RestApiResponse *
answer(int status, const char *content_type, const char *body, int body_len)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    resp->status_code = status;
    resp->content_type = content_type;
    if (body != NULL)
    {
        resp->body = restapi_memdup(body, body_len);
        resp->body_len = body_len;
    }
    return resp;
}

/* The Host header when it can only be a host name or address, else localhost. */
const char *
url_host(RestApiRequest *req)
{
    char       *host = restapi_req_header(req, "Host");
    size_t      len = host ? strlen(host) : 0;

    if (len == 0 || len > 255)
        return "localhost";
    // The loop stops at the terminator, which matters for strchr: it would otherwise find the zero
    // byte at the end of its set and accept it.
    for (const char *c = host; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
              (*c >= '0' && *c <= '9') || strchr(".-:[]_", *c) != NULL))
            return "localhost";
    return host;
}

char *
request_url(RestApiRequest *req)
{
    const char *target = req->target != NULL ? req->target : req->path;

    return psprintf("%s://%s%s", req->tls ? "https" : "http", url_host(req),
                    target[0] == '/' ? target : "/");
}

/* Valid JSON as far as jsonb goes (a \u0000 escape is not), without raising. */
bool
body_is_jsonb(const char *body)
{
    ErrorSaveContext escontext = {T_ErrorSaveContext};
    Datum       ignored;

    return DirectInputFunctionCallSafe(jsonb_in, (char *) body, InvalidOid, -1,
                                       (Node *) &escontext, &ignored);
}

// Parameter numbers are fixed and must match the arrays in call_function: $1 method, $2 path, $3
// query, $4 content type, $5 body as text, $6 role. $7 headers, $8 URL and $9 body bytes appear
// only when js is true, so other languages are called with the first six.
char *
call_sql(const char *schema, const char *fname, bool js, bool body_json, RetKind kind)
{
    StringInfoData sql;

    initStringInfo(&sql);
    // An unset or empty claims setting becomes an empty object. A NULL $5 comes out as a JSON null
    // body. Functions in other languages see just one header, content-type, which is null when $4
    // is the empty string.
    appendStringInfo(&sql,
                     "WITH req AS (SELECT pg_catalog.jsonb_build_object("
                     "'method', $1::pg_catalog.text, 'path', $2::pg_catalog.text, "
                     "'query', %s, 'headers', %s, 'body', %s, "
                     "'claims', COALESCE(NULLIF(pg_catalog.current_setting("
                     "'request.jwt.claims', true), '')::pg_catalog.jsonb, '{}'::pg_catalog.jsonb), "
                     "'role', $6::pg_catalog.text",
                     kQueryExpr,
                     js ? "$7::pg_catalog.jsonb"
                     : "pg_catalog.jsonb_build_object('content-type', NULLIF($4, ''))",
                     body_json ? "$5::pg_catalog.jsonb" : "pg_catalog.to_jsonb($5)");
    // encode breaks base64 output into lines of 76 characters; translate removes those newlines so
    // the script gets one unbroken string.
    if (js)
        appendStringInfoString(&sql,
                               ", 'url', $8::pg_catalog.text, 'rawQuery', $3::pg_catalog.text, "
                               "'bodyBase64', pg_catalog.translate(pg_catalog.encode($9, 'base64'), "
                               "E'\\n', '')");
    appendStringInfoString(&sql, ") AS request) SELECT ");
    switch (kind)
    {
        // The bytea stays in its own column and is fetched in binary form; a cast to text would
        // give the escaped or hex spelling instead of the bytes.
        case RET_BYTEA:
            appendStringInfoString(&sql, "NULL::pg_catalog.text, NULL::pg_catalog.int4, "
                                   "NULL::pg_catalog.jsonb, r");
            break;
        case RET_HTTP_RESPONSE:
            appendStringInfoString(&sql, "r.body::pg_catalog.text, r.status::pg_catalog.int4, "
                                   "r.headers::pg_catalog.text");
            break;
        default:
            appendStringInfoString(&sql, "r::pg_catalog.text, NULL::pg_catalog.int4, "
                                   "NULL::pg_catalog.jsonb");
            break;
    }
    // LATERAL lets the function in FROM take req.request as its argument, and the alias r is the
    // name all three select lists above refer to.
    appendStringInfo(&sql, " FROM req, LATERAL %s.%s(req.request) AS r",
                     quote_identifier(schema), quote_identifier(fname));
    return sql.data;
}

// Runs another SPI query, which replaces SPI_tuptable and SPI_processed, so the caller must fetch
// what it needs from the function's row first. Text that is not JSON raises an error; a missing
// header gives NULL and the caller falls back to plain text.
const char *
composite_content_type(const char *headers)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(headers)};
    char       *v;

    if (SPI_execute_with_args(kContentTypeSql, 1, types, values, NULL, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        return NULL;
    v = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    // A line break in the value would end the header line early in the answer, so such a value is
    // dropped, as is one of 128 bytes or more.
    if (v == NULL || strlen(v) >= 128 || strpbrk(v, "\r\n") != NULL)
        return NULL;
    return v;
}

RestApiResponse *
call_function(RestApiRequest *req, const char *fname, const char *rest)
{
    const char *schema = restapi_functions_schema;
    Oid         ltypes[2] = {TEXTOID, TEXTOID};
    Datum       lvalues[2] = {CStringGetTextDatum(schema), CStringGetTextDatum(fname)};
    Oid         fn_oid;
    char       *rettype;
    bool        js;
    RetKind     kind;
    bool        isnull;
    char       *content_type = req->content_type[0] != '\0' ? req->content_type : NULL;
    bool        has_body = req->body != NULL && req->body_len > 0;
    bool        body_as_bytes = false;
    char       *headers_json = NULL;
    char       *url = NULL;

    if (SPI_execute_with_args(kLookupSql, 2, ltypes, lvalues, NULL, true, 1) != SPI_OK_SELECT)
        return restapi_error_response(500, "function lookup failed");
    // A function the role may not execute gets the same answer as one that does not exist.
    if (SPI_processed != 1)
        return restapi_error_response(
            404, psprintf("function \"%s\" not found, not executable, or not declared as "
                          "%s.%s(request jsonb)", fname, schema, fname));
    fn_oid = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                            &isnull));
    // format_type leaves out the schema only for types visible on the search path.
    // wirehall_http_response therefore has to be visible under that bare name to be recognised;
    // otherwise its row is answered as text.
    rettype = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);
    js = strcmp(SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 3), "js") == 0;

    if (strcmp(rettype, "void") == 0)
        kind = RET_VOID;
    else if (strcmp(rettype, "json") == 0 || strcmp(rettype, "jsonb") == 0)
        kind = RET_JSON;
    else if (strcmp(rettype, "bytea") == 0)
        kind = RET_BYTEA;
    else if (strcmp(rettype, "wirehall_http_response") == 0)
        kind = RET_HTTP_RESPONSE;
    else
        kind = RET_TEXT;

    // For JavaScript a body that cannot be passed as text is not refused: $5 stays NULL and the
    // bytes travel in $9 alone. The three bytes "a", zero, "b" arrive as body null and bodyBase64
    // "YQBi". The zero byte is looked for because a C string would end there.
    if (has_body && js)
        body_as_bytes = GetDatabaseEncoding() != PG_UTF8 ||
            memchr(req->body, '\0', req->body_len) != NULL ||
            !pg_verifymbstr(req->body, req->body_len, true);
    else if (has_body && !valid_text(req->body, req->body_len))
    {
        /*
         * Only JavaScript functions get a byte copy of the body; for the
         * others invalid text would become an invalid JSON string.
         */
        return restapi_error_response(400, "request body is not valid text in the database encoding");
    }

    /*
     * Text parameters are built here, not by the type's input function, so
     * nothing else would stop bytes that are not text in the database
     * encoding from reaching the function's request.
     */
    if (!valid_text(req->method, (int) strlen(req->method)) ||
        !valid_text(rest, (int) strlen(rest)) ||
        !valid_text(req->query, req->query ? (int) strlen(req->query) : 0) ||
        !valid_text(content_type, content_type ? (int) strlen(content_type) : 0) ||
        (js && !valid_text(req->target, req->target ? (int) strlen(req->target) : 0)))
        return restapi_error_response(400, "request is not valid text in the database encoding");

    if (js)
    {
        StringInfoData hj;

        initStringInfo(&hj);
        restapi_req_headers_json(req, &hj, js_hidden_headers);
        headers_json = hj.data;
        url = request_url(req);
    }

    // 16 is the length of "application/json", so a suffix like "; charset=utf-8" still matches. A
    // body that fails to parse is no error: {"a":1} reaches the function as an object, {a:1} as
    // the string "{a:1}".
    bool        body_json = has_body && !body_as_bytes && content_type != NULL &&
        pg_strncasecmp(content_type, "application/json", 16) == 0 && body_is_jsonb(req->body);
    char       *sql = call_sql(schema, fname, js, body_json, kind);
    Oid         types[9] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID,
                            TEXTOID, TEXTOID, BYTEAOID};
    Datum       values[9] = {0};
    char        nulls[9];

    // SPI marks a non-null parameter with a space and a null one with 'n', so all start as present
    // and the branches below mark the absent ones.
    memset(nulls, ' ', sizeof(nulls));
    values[0] = CStringGetTextDatum(req->method);
    values[1] = CStringGetTextDatum(rest);
    // A NULL query yields no rows in the query expression, which COALESCE turns into an empty
    // object.
    if (req->query != NULL)
        values[2] = CStringGetTextDatum(req->query);
    else
        nulls[2] = 'n';
    values[3] = CStringGetTextDatum(content_type ? content_type : "");
    if (has_body && !body_as_bytes)
        values[4] = CStringGetTextDatum(req->body);
    else
        nulls[4] = 'n';
    values[5] = CStringGetTextDatum(req->role);
    if (js)
    {
        values[6] = CStringGetTextDatum(headers_json);
        values[7] = CStringGetTextDatum(url);
        /* JavaScript reads the bytes as sent, never a re-serialised JSON body */
        if (has_body)
        {
            bytea      *b = (bytea *) palloc(VARHDRSZ + req->body_len);

            // The stored size includes the header of VARHDRSZ bytes: a 5-byte body makes a value
            // of 9 bytes.
            SET_VARSIZE(b, VARHDRSZ + req->body_len);
            memcpy(VARDATA(b), req->body, req->body_len);
            values[8] = PointerGetDatum(b);
        }
        else
            nulls[8] = 'n';
    }

    EdgescriptEdgeResponse rec;
    void      **slot = find_rendezvous_variable(EDGESCRIPT_EDGE_RESPONSE_VAR);
    int         rc;

    // The record must be complete before its address is published, with filled false, since filled
    // is what later tells an edge response from an ordinary result.
    memset(&rec, 0, sizeof(rec));
    rec.version = EDGESCRIPT_EDGE_RESPONSE_VERSION;
    rec.fn_oid = fn_oid;
    rec.mcxt = CurrentMemoryContext;
    rec.filled = false;
    if (js)
        *slot = &rec;
    // The finally block runs on success and on error alike. After an error it raises again and
    // ends up in function_error, so the code below is reached only when rc has been set.
    PG_TRY();
    {
        // Not read-only, because the function may write and must see its own changes.
        rc = SPI_execute_with_args(sql, js ? 9 : 6, types, values, nulls, false, 1);
    }
    PG_FINALLY();
    {
        *slot = NULL;
    }
    PG_END_TRY();

    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        return restapi_error_response(500, "function call failed");

    // A filled record takes precedence over the declared return type; the row the statement
    // returned is then ignored. The strings are duplicated because answer copies only the body.
    if (rec.filled)
    {
        RestApiResponse *resp = answer(rec.status,
                                       rec.content_type ? pstrdup(rec.content_type)
                                       : "application/octet-stream",
                                       rec.body, rec.body_len);

        resp->headers = rec.headers ? pstrdup(rec.headers) : NULL;
        return resp;
    }

    HeapTuple   tup = SPI_tuptable->vals[0];
    TupleDesc   desc = SPI_tuptable->tupdesc;

    switch (kind)
    {
        case RET_VOID:
            return answer(204, NULL, NULL, 0);
        case RET_BYTEA:
            {
                Datum       d = SPI_getbinval(tup, desc, 4, &isnull);

                if (isnull)
                    return answer(200, "application/octet-stream", NULL, 0);
                // This form may keep a short varlena header, so data and length must be read with
                // the _ANY macros.
                bytea      *b = DatumGetByteaPP(d);

                return answer(200, "application/octet-stream", VARDATA_ANY(b),
                              (int) VARSIZE_ANY_EXHDR(b));
            }
        case RET_HTTP_RESPONSE:
            {
                char       *body = SPI_getvalue(tup, desc, 1);
                Datum       st = SPI_getbinval(tup, desc, 2, &isnull);
                // A NULL status means 200; anything outside 100 to 599 becomes a 500 below.
                int         status = isnull ? 200 : DatumGetInt32(st);
                char       *headers = SPI_getvalue(tup, desc, 3);
                const char *ct = NULL;

                if (status < 100 || status > 599)
                    return restapi_error_response(500, "function returned an invalid HTTP status");
                if (headers != NULL)
                    ct = composite_content_type(headers);
                return answer(status, ct ? ct : "text/plain; charset=utf-8", body,
                              body ? (int) strlen(body) : 0);
            }
        case RET_JSON:
            {
                char       *v = SPI_getvalue(tup, desc, 1);

                // SQL NULL is sent as the four bytes of JSON null, so the body is still a valid
                // JSON document.
                return answer(200, "application/json", v ? v : "null", v ? (int) strlen(v) : 4);
            }
        default:
            {
                char       *v = SPI_getvalue(tup, desc, 1);

                return answer(200, "text/plain; charset=utf-8", v, v ? (int) strlen(v) : 0);
            }
    }
}

// Carries the arguments through restapi_run_route's void pointer. It owns nothing: fname points
// into the handler's stack buffer, which stays valid because the handler waits for the route to
// return.
struct FunctionCall
{
    RestApiRequest *req;
    const char *fname;
    const char *rest;
};

// Authentication comes first, and an answer from it ends the request before any lookup or call is
// made.
RestApiResponse *
function_work(void *arg, bool *rollback)
{
    FunctionCall *call = (FunctionCall *) arg;
    RestApiResponse *ans = restapi_authenticate(call->req, "functions API");

    (void) rollback;
    /* SPI memory, edgescript's strings included, goes away after this */
    return ans != NULL ? ans : call_function(call->req, call->fname, call->rest);
}

// Only statuses of 500 and above are logged, so errors that map to a client status do not fill the
// server log.
RestApiResponse *
function_error(void *arg, ErrorData *edata)
{
    FunctionCall *call = (FunctionCall *) arg;
    RestApiResponse *result = restapi_error_from_edata(edata);

    if (result->status_code >= 500)
        ereport(LOG, (errmsg("wirehall: function %s failed: %s", call->fname,
                             edata->message ? edata->message : "error")));
    return result;
}

/* A function that answers its own error status (with its type) still commits. */
const RestApiRoute function_route = {"wirehall: function", RESTAPI_COMMIT_TYPED, function_work,
                                     function_error, false};

} // namespace

RestApiResponse *
restapi_handle_functions(RestApiRequest *req, MemoryContext resp_cxt)
{
    // Room for 63 characters and the terminator, the longest identifier a standard PostgreSQL
    // build keeps.
    char        fname[64];
    int         n = 0;
    const char *p = req->path + strlen(kPrefix);
    const char *rest;

    // Switched before the first check so that the early error answers are allocated in the
    // response's context.
    MemoryContextSwitchTo(resp_cxt);
    if (restapi_functions_schema == NULL || restapi_functions_schema[0] == '\0')
        return restapi_error_response(404, "functions API disabled: set wirehall.functions_schema");

    for (; *p != '\0' && *p != '/'; p++)
    {
        char        c = *p;

        // The length test comes before the store: the 63rd character is accepted and a 64th is
        // refused, never cut off.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-') || n >= 63)
            return restapi_error_response(400, "invalid function name: letters, digits, '_' and '-' only");
        // Hyphens become underscores while case is kept, so "send-mail" and "send_mail" both call
        // send_mail.
        fname[n++] = c == '-' ? '_' : c;
    }
    fname[n] = '\0';
    if (n == 0)
        return restapi_error_response(400, "invalid function name: letters, digits, '_' and '-' only");
    // The remainder keeps its leading slash: "/functions/v1/send-mail/a/b" passes "/a/b", and a
    // path ending at the name passes "/".
    rest = *p == '/' ? p : "/";

    FunctionCall call = {req, fname, rest};

    return restapi_run_route(&function_route, &call, resp_cxt, NULL);
}
