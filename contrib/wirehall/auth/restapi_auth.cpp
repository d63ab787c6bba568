/*
 * restapi_auth.cpp: the authentication bridge /auth/v1. Every request below
 * that path is handed whole (method, sub-path, decoded query, all headers,
 * body, client address) to auth.http_request, which implements the
 * authentication service in SQL, and its answer is sent back as it is.
 *
 * The gateway authenticates nothing here: the credentials are the SQL
 * function's business. It must therefore never run that function as anything
 * but auth_admin, never as a superuser, and never let the function's header
 * values split the response head.
 */
#include "restapi_routes.h"
#include "restapi_driver.h"
#include "restapi_dapi.h"
#include "restapi_request.h"

#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/hsearch.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
}

namespace {

constexpr char kPrefix[] = "/auth/v1";

constexpr const char kExistsSql[] =
    "SELECT pg_catalog.to_regprocedure('auth.http_request(text,text,jsonb,jsonb,text,text)') "
    "IS NOT NULL";

/*
 * Header members become header lines only with a plain token name and a
 * value that cannot end the line; the framing headers stay the gateway's.
 */
constexpr const char kCallSql[] =
    "SELECT r.status, "
    "CASE WHEN r.body IS NULL OR pg_catalog.jsonb_typeof(r.body) = 'null' THEN NULL "
    "WHEN pg_catalog.jsonb_typeof(r.body) = 'string' "
    "AND COALESCE(r.headers ->> 'Content-Type', '') !~* 'json' THEN r.body #>> '{}' "
    "ELSE r.body::pg_catalog.text END, "
    "r.headers ->> 'Content-Type', "
    "(SELECT pg_catalog.string_agg(h.key || ': ' || h.value, E'\\r\\n' ORDER BY h.n) || E'\\r\\n' "
    "FROM pg_catalog.jsonb_each_text(CASE WHEN pg_catalog.jsonb_typeof(r.headers) = 'object' "
    "THEN r.headers ELSE '{}'::pg_catalog.jsonb END) WITH ORDINALITY AS h(key, value, n) "
    "WHERE h.key ~ '^[A-Za-z0-9-]+$' AND h.value !~ '[\\r\\n]' "
    "AND pg_catalog.lower(h.key) NOT IN ('content-type', 'content-length', 'connection')) "
    "FROM auth.http_request($1, $2, $3::pg_catalog.jsonb, $4::pg_catalog.jsonb, $5, $6) AS r";

bool
db_text(const char *s, int len)
{
    return pg_verifymbstr(s, len, true);
}

RestApiResponse *
auth_error(int status, const char *code, const char *msg)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    StringInfoData body;

    initStringInfo(&body);
    appendStringInfo(&body, "{\"code\": %d, \"error_code\": ", status);
    escape_json(&body, code);
    appendStringInfoString(&body, ", \"msg\": ");
    escape_json(&body, msg);
    appendStringInfoChar(&body, '}');
    resp->status_code = status;
    resp->body = body.data;
    resp->body_len = body.len;
    return resp;
}

/*
 * A request the service would refuse as invalid_request, refused here where
 * the service could no longer tell: the bridge's error with the OAuth 2.0
 * members beside it (RFC 6749 section 5.2), as the service answers.
 */
RestApiResponse *
auth_request_error(int status, const char *msg)
{
    RestApiResponse *resp = auth_error(status, "bad_request", msg);
    StringInfoData body;

    initStringInfo(&body);
    appendBinaryStringInfo(&body, resp->body, resp->body_len - 1);
    appendStringInfoString(&body, ", \"error\": \"invalid_request\", \"error_description\": ");
    escape_json(&body, msg);
    appendStringInfoChar(&body, '}');
    resp->body = body.data;
    resp->body_len = body.len;
    return resp;
}

/* Form decoding; text that cannot be a database string becomes "". */
char *
decoded_piece(const char *s, int len)
{
    char       *out = NULL;

    /* refuses a NUL, raw or encoded, as the form value's end would be lost */
    if (dapi_url_decode(s, len, true, &out))
    {
        if (db_text(out, (int) strlen(out)))
            return out;
        pfree(out);
    }
    return pstrdup("");
}

void
append_decoded_json(StringInfo buf, const char *s, int len)
{
    char       *out = decoded_piece(s, len);

    escape_json(buf, out);
    pfree(out);
}

struct QueryKey
{
    const char *name;               /* key: the decoded parameter name */
};

/*
 * The query as a JSON object. A parameter given twice is refused by the
 * authentication protocol (RFC 6749 section 3.1), and the object's jsonb
 * form would keep only one copy of it: *repeated is set to the first
 * decoded name seen again, found through a hash table since a head of the
 * largest size holds many thousands of pieces.
 */
char *
query_json(const char *query, char **repeated)
{
    StringInfoData out;
    bool        first = true;
    HTAB       *seen = restapi_text_key_table("wirehall auth query", sizeof(QueryKey));

    *repeated = NULL;
    initStringInfo(&out);
    appendStringInfoChar(&out, '{');
    for (const char *p = query; p != NULL && *p != '\0';)
    {
        const char *amp = strchr(p, '&');
        int         len = amp ? (int) (amp - p) : (int) strlen(p);
        const char *eq = (const char *) memchr(p, '=', len);

        CHECK_FOR_INTERRUPTS();
        if (len > 0)
        {
            int         klen = eq ? (int) (eq - p) : len;
            char       *key = decoded_piece(p, klen);
            bool        found;

            hash_search(seen, &key, HASH_ENTER, &found);
            if (found && *repeated == NULL)
                *repeated = key;
            if (!first)
                appendStringInfoString(&out, ", ");
            first = false;
            escape_json(&out, key);
            appendStringInfoString(&out, ": ");
            if (eq)
                append_decoded_json(&out, eq + 1, len - klen - 1);
            else
                appendStringInfoString(&out, "\"\"");
        }
        p = amp ? amp + 1 : NULL;
    }
    appendStringInfoChar(&out, '}');
    hash_destroy(seen);
    return out.data;
}

/*
 * All header lines, credentials included; values keep their trailing
 * blanks, as the function may want the bytes as sent.
 */
char *
headers_json(RestApiRequest *req)
{
    StringInfoData out;
    bool        first = true;

    initStringInfo(&out);
    appendStringInfoChar(&out, '{');
    if (req->hdr_start != NULL)
    {
        const char *p = req->hdr_start;
        const char *end = req->hdr_end;

        while (p < end)
        {
            const char *lf = (const char *) memchr(p, '\n', end - p);
            const char *le = lf ? lf : end;
            const char *next = lf ? lf + 1 : end;

            if (le > p && le[-1] == '\r')
                le--;
            if (le == p)
                break;
            const char *colon = (const char *) memchr(p, ':', le - p);

            if (colon != NULL && colon != p)
            {
                const char *v = colon + 1;
                int         nlen = (int) (colon - p);

                while (v < le && (*v == ' ' || *v == '\t'))
                    v++;
                if (db_text(p, nlen) && db_text(v, (int) (le - v)))
                {
                    char       *name = restapi_memdup(p, nlen);

                    for (char *c = name; *c; c++)
                        *c = pg_ascii_tolower((unsigned char) *c);
                    if (!first)
                        appendStringInfoString(&out, ", ");
                    first = false;
                    escape_json(&out, name);
                    appendStringInfoString(&out, ": ");
                    escape_json_with_len(&out, v, (int) (le - v));
                }
            }
            p = next;
        }
    }
    appendStringInfoChar(&out, '}');
    return out.data;
}

char *
peer_address(RestApiConn *conn)
{
    struct sockaddr_storage addr;
    socklen_t   alen = sizeof(addr);
    char        host[NI_MAXHOST];

    if (conn == NULL || conn->fd == PGINVALID_SOCKET ||
        getpeername(conn->fd, (struct sockaddr *) &addr, &alen) != 0 ||
        getnameinfo((struct sockaddr *) &addr, alen, host, sizeof(host), NULL, 0,
                    NI_NUMERICHOST) != 0)
        return NULL;
    return pstrdup(host);
}

struct AuthCall
{
    RestApiRequest *req;
    const char *rest;
    char       *query;
    char       *headers;
    char       *addr;
    MemoryContext resp_cxt;
};

RestApiResponse *
auth_work(void *arg, bool *rollback)
{
    AuthCall   *call = (AuthCall *) arg;
    RestApiRequest *req = call->req;
    MemoryContext resp_cxt = call->resp_cxt;
    const char *rest = call->rest;
    const char *query = call->query;
    const char *headers = call->headers;
    const char *addr = call->addr;
    RestApiResponse *copy;
    Oid         types[6] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID};
    Datum       values[6];
    char        nulls[6];
    bool        enabled = false;

    (void) rollback;
    if (SPI_execute(kExistsSql, true, 1) == SPI_OK_SELECT && SPI_processed == 1)
    {
        char       *t = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

        enabled = t != NULL && strcmp(t, "t") == 0;
    }
    if (!enabled)
    {
        MemoryContext spi_cxt = MemoryContextSwitchTo(resp_cxt);

        copy = auth_error(404, "not_found",
                          "authentication is not enabled: CREATE EXTENSION idgate in wirehall.database");
        MemoryContextSwitchTo(spi_cxt);
    }
    else
    {
        if (!restapi_set_local_role("auth_admin"))
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("could not switch to role auth_admin")));
        if (superuser())
            ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                            errmsg("refusing to serve /auth/v1 as a superuser role (auth_admin)")));

        memset(nulls, ' ', sizeof(nulls));
        values[0] = CStringGetTextDatum(req->method);
        values[1] = CStringGetTextDatum(rest);
        values[2] = CStringGetTextDatum(query);
        values[3] = CStringGetTextDatum(headers);
        if (req->body != NULL)
            values[4] = CStringGetTextDatum(req->body);
        else
            nulls[4] = 'n';
        if (addr != NULL)
            values[5] = CStringGetTextDatum(addr);
        else
            nulls[5] = 'n';

        if (SPI_execute_with_args(kCallSql, 6, types, values, nulls, false, 1) != SPI_OK_SELECT ||
            SPI_processed != 1)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("auth.http_request returned no row")));

        HeapTuple   tup = SPI_tuptable->vals[0];
        TupleDesc   desc = SPI_tuptable->tupdesc;
        bool        isnull;
        Datum       st = SPI_getbinval(tup, desc, 1, &isnull);
        char       *body = SPI_getvalue(tup, desc, 2);
        char       *ctype = SPI_getvalue(tup, desc, 3);
        char       *lines = SPI_getvalue(tup, desc, 4);
        MemoryContext spi_cxt = MemoryContextSwitchTo(resp_cxt);

        copy = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
        copy->status_code = isnull ? 500 : DatumGetInt32(st);
        if (body != NULL)
        {
            copy->body_len = (int) strlen(body);
            copy->body = restapi_memdup(body, copy->body_len);
        }
        if (ctype != NULL && strpbrk(ctype, "\r\n") == NULL)
            copy->content_type = pstrdup(ctype);
        if (lines != NULL)
            copy->headers = pstrdup(lines);
        MemoryContextSwitchTo(spi_cxt);
    }

    return copy;
}

RestApiResponse *
auth_failed(void *arg, ErrorData *edata)
{
    AuthCall   *call = (AuthCall *) arg;

    ereport(LOG, (errmsg("wirehall: %s %s failed: %s", call->req->method, call->req->path,
                         edata->message ? edata->message : "error")));
    return auth_error(500, "unexpected_failure", "internal server error");
}

/* The bridge answers client errors itself: only a failed call rolls back. */
const RestApiRoute auth_route = {"wirehall: auth", RESTAPI_COMMIT_ALWAYS, auth_work, auth_failed,
                                 true};

} // namespace

RestApiResponse *
restapi_handle_auth(RestApiRequest *req, RestApiConn *conn, MemoryContext resp_cxt)
{
    const char *rest;
    char       *repeated;
    AuthCall    call;

    MemoryContextSwitchTo(resp_cxt);
    rest = req->path + strlen(kPrefix);
    if (*rest != '\0' && *rest != '/')
        return auth_error(404, "not_found", "not found");
    if (*rest == '\0')
        rest = "/";

    /*
     * These become text parameters without passing the type's input
     * function, which is what would otherwise refuse bytes that are not
     * text in the database encoding.
     */
    if (!db_text(req->method, (int) strlen(req->method)) || !db_text(rest, (int) strlen(rest)) ||
        (req->body != NULL && req->body_len > 0 && !db_text(req->body, req->body_len)))
        return auth_error(400, "bad_request", "request is not valid text in the database encoding");

    call.req = req;
    call.rest = rest;
    call.query = query_json(req->query, &repeated);
    if (repeated != NULL)
    {
        StringInfoData msg;

        initStringInfo(&msg);
        appendStringInfoString(&msg, "query parameter ");
        escape_json(&msg, repeated);
        appendStringInfoString(&msg, " is given more than once");
        return auth_request_error(400, msg.data);
    }
    call.headers = headers_json(req);
    call.addr = peer_address(conn);
    call.resp_cxt = resp_cxt;
    return restapi_run_route(&auth_route, &call, resp_cxt, NULL);
}

