/*
 * restapi_otlp.cpp: OpenTelemetry trace exports received at POST /v1/traces
 * (OTLP/HTTP, JSON or protobuf, optionally compressed) and handed, as
 * OTLP/JSON, to the SQL function named in wirehall.otlp_traces_function,
 * run in a transaction of its own as wirehall.default_role. The checks and
 * the ingest are shared with the gRPC receiver.
 *
 * Every failure becomes a result (status, gRPC code, message), never an
 * error raised out of here. The export body only ever reaches the database
 * as a statement parameter, and the setting's name is re-quoted part by part
 * so that no setting text can add anything to the statement.
 */
#include "restapi_settings.h"
#include "restapi_routes.h"
#include "restapi_auth.h"
#include "restapi_driver.h"
#include "restapi_otlp.h"

#include <cstring>

#include <zlib.h>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/varlena.h"
}

namespace {

// Unit by which the inflate buffer starts and grows.
constexpr int kInflateStep = 65536;
// Ceiling on the JSON made from a protobuf body; it takes over once eight times max_body_size
// would be larger.
constexpr size_t kMaxJson = 536870911;
constexpr const char kProtobuf[] = "application/x-protobuf";

// The message is copied into the memory context current at the call, so a literal, a psprintf
// result or the text of an ErrorData can be passed alike.
void
set_result(RestApiOtlpResult *r, int status, int code, const char *message)
{
    r->status = status;
    r->grpc_code = code;
    r->message = message != NULL ? pstrdup(message) : NULL;
}

// Sorts an SQL error by its SQLSTATE. Bad data and violated constraints give 400, a missing
// privilege 403; rollbacks, exhausted resources, operator intervention and an unavailable lock
// give 503, which tells a client that the same export may succeed later. The rest is 500. A unique
// violation, 23505, thus becomes 400 with gRPC code 3, and a deadlock, 40P01, becomes 503 with 14.
void
classify(const char *sqlstate, int *status, int *code)
{
    if (strncmp(sqlstate, "22", 2) == 0 || strncmp(sqlstate, "23", 2) == 0)
        *status = 400, *code = 3;
    else if (strcmp(sqlstate, "42501") == 0)
        *status = 403, *code = 7;
    else if (strncmp(sqlstate, "40", 2) == 0 || strncmp(sqlstate, "53", 2) == 0 ||
             strncmp(sqlstate, "57", 2) == 0 || strcmp(sqlstate, "55P03") == 0)
        *status = 503, *code = 14;
    else
        *status = 500, *code = 13;
}

/*
 * The setting as a function name, each part quoted: a name the setting spells
 * with quotes, dots or anything else can only ever name a function.
 */
char *
ingest_function_name(void)
{
    // SplitIdentifierString cuts its input up in place and the parts point into it, so it works on
    // a copy and the setting stays intact.
    char       *copy = pstrdup(restapi_otlp_traces_function);
    List       *parts = NIL;
    StringInfoData out;

    // One part is a bare function name, two are schema and function. Unquoted parts are folded to
    // lower case: My.Ingest comes out as my.ingest, while "My".Ingest keeps its capital and is
    // quoted again below.
    if (!SplitIdentifierString(copy, '.', &parts) || list_length(parts) < 1 ||
        list_length(parts) > 2)
        return NULL;
    initStringInfo(&out);
    foreach_ptr(char, part, parts)
    {
        // A quoted empty identifier gets through the split, so it is refused here. The separator
        // test below relies on this: after the first part, out is never empty.
        if (part[0] == '\0')
            return NULL;
        if (out.len > 0)
            appendStringInfoChar(&out, '.');
        appendStringInfoString(&out, quote_identifier(part));
    }
    return out.data;
}

void *
zalloc(void *opaque, uInt items, uInt size)
{
    // NO_OOM returns NULL when memory runs out, so zlib reports the failure through its return
    // code instead of an error jumping out of inflate. The product is computed in Size, not in the
    // 32 bits of uInt.
    return MemoryContextAllocExtended((MemoryContext) opaque, (Size) items * size,
                                      MCXT_ALLOC_NO_OOM);
}

void
zfree(void *opaque, void *ptr)
{
    (void) opaque;
    // pfree, unlike free, does not accept NULL.
    if (ptr != NULL)
        pfree(ptr);
}

void
too_many_elements(RestApiOtlpResult *r)
{
    set_result(r, 413, 8, psprintf("export exceeds wirehall.otlp_max_elements (%d)",
                                   restapi_otlp_max_elements));
}

// Answers in the format the client sent: a protobuf Status for a protobuf request, the JSON error
// object for the others, including those of an unsupported type.
RestApiResponse *
failure_response(bool pb, const RestApiOtlpResult *r)
{
    if (!pb)
        return restapi_otlp_error(r->status, r->grpc_code, r->message);

    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    resp->status_code = r->status;
    resp->body = otlp_pb_status(r->grpc_code, r->message, &resp->body_len);
    resp->content_type = kProtobuf;
    return resp;
}

} // namespace

// Builds the JSON form of an error by hand; only the message needs escaping, and a NULL message is
// written as an empty string.
RestApiResponse *
restapi_otlp_error(int status_code, int grpc_code, const char *message)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    StringInfoData body;

    initStringInfo(&body);
    appendStringInfo(&body, "{\"code\": %d, \"message\": ", grpc_code);
    restapi_json_escape(&body, message != NULL ? message : "");
    appendStringInfoChar(&body, '}');
    resp->status_code = status_code;
    resp->body = body.data;
    resp->body_len = body.len;
    return resp;
}

// Both settings are required: the function to call, and the role that otlp_work switches to before
// calling it. On false, r holds the complete answer.
bool
restapi_otlp_check_enabled(RestApiOtlpResult *r)
{
    if (restapi_otlp_traces_function == NULL || restapi_otlp_traces_function[0] == '\0')
    {
        set_result(r, 404, 5, "OTLP receiver is disabled; set wirehall.otlp_traces_function");
        return false;
    }
    if (restapi_default_role == NULL || restapi_default_role[0] == '\0')
    {
        set_result(r, 403, 7, "OTLP receiver disabled: set wirehall.default_role");
        return false;
    }
    return true;
}

// The token is optional: while wirehall.otlp_token is empty, every request passes, whatever its
// Authorization value. On false, r holds the 401.
bool
restapi_otlp_check_token(const char *authorization, RestApiOtlpResult *r)
{
    if (restapi_otlp_token == NULL || restapi_otlp_token[0] == '\0' ||
        restapi_bearer_ok(authorization, restapi_otlp_token))
        return true;
    set_result(r, 401, 16, "missing or invalid bearer token");
    return false;
}

// Returns 0 with a NUL-terminated buffer in the current memory context, or an HTTP status: 413
// once the output passes max_out, 400 for input that cannot be inflated. *out and *out_len are set
// only on success.
int
restapi_otlp_inflate(const char *in, int in_len, int max_out, char **out, int *out_len)
{
    z_stream    zs;
    char       *buf;
    int64       cap = kInflateStep;
    int         rc;

    memset(&zs, 0, sizeof(zs));
    zs.zalloc = zalloc;
    zs.zfree = zfree;
    zs.opaque = CurrentMemoryContext;
    // 15 is the largest window; adding 32 makes zlib detect a gzip or a zlib header by itself, so
    // one call serves both encodings.
    if (inflateInit2(&zs, 15 + 32) != Z_OK)
        return 400;
    buf = (char *) palloc(cap + 1);
    zs.next_in = (Bytef *) in;
    zs.avail_in = (uInt) in_len;
    for (;;)
    {
        // Recomputed on each round, because repalloc_huge may have moved the buffer; total_out is
        // the offset already filled.
        zs.next_out = (Bytef *) buf + zs.total_out;
        zs.avail_out = (uInt) (cap - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Checked after each step, so a small body that expands enormously is stopped early. With
        // max_out 100000 the first 65536 bytes pass, the buffer grows to 131072, and filling it
        // gives 413.
        if (zs.total_out > (uLong) max_out)
        {
            inflateEnd(&zs);
            return 413;
        }
        if (rc == Z_STREAM_END)
            break;
        // A full output buffer with no input left is not yet an error, as zlib may still hold
        // pending output. If it holds none, the next call returns Z_BUF_ERROR and ends here.
        if (rc != Z_OK || (zs.avail_out > 0 && zs.avail_in == 0))
        {
            /* an error, or input that ended before the stream did */
            inflateEnd(&zs);
            return 400;
        }
        if (zs.avail_out == 0)
        {
            cap += kInflateStep;
            // The huge variant is needed because plain repalloc raises an error at 1 GB.
            buf = (char *) repalloc_huge(buf, cap + 1);
        }
    }
    inflateEnd(&zs);
    buf[zs.total_out] = '\0';
    *out = buf;
    *out_len = (int) zs.total_out;
    return 0;
}

/*
 * The elements of a JSON text (objects, arrays, member names and values),
 * counted without building anything; counting ends once it passes
 * stop_after. Invalid JSON is counted all the same: the cast that reads it
 * refuses it later.
 */
size_t
restapi_json_count_elements(const char *s, size_t len, size_t stop_after)
{
    size_t      n = 0;
    char        prev = '\0';       /* last structural byte outside strings */

    // A string is stepped over as a whole, so brackets and commas inside it count for nothing.
    // {"a":[1,2]} gives 5: the object, the name, the array and two numbers.
    for (size_t i = 0; i < len && n <= stop_after; i++)
    {
        char        c = s[i];

        switch (c)
        {
            case '"':
                n++;
                // A backslash takes the next byte with it, so an escaped quote does not end the
                // string. An unterminated string simply runs to len.
                for (i++; i < len && s[i] != '"'; i++)
                    if (s[i] == '\\')
                        i++;
                prev = '"';
                break;
            case '{':
            case '[':
                n++;
                prev = c;
                break;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            default:
                /* a number or literal starts after a separator or an opening */
                if (prev == '\0' || prev == ':' || prev == ',' || prev == '[')
                    n++;
                prev = c;
                break;
        }
    }
    return n;
}

namespace {

struct OtlpCall
{
    const char *sql;
    const char *text;
    RestApiOtlpResult *r;
};

// Runs inside the route's transaction. Errors are raised freely here; otlp_failed turns them into
// a result.
RestApiResponse *
otlp_work(void *arg, bool *rollback)
{
    OtlpCall   *call = (OtlpCall *) arg;
    Oid         types[1] = {TEXTOID};
    Datum       values[1];
    int         rc;

    (void) rollback;
    if (!restapi_set_local_role(restapi_default_role))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("wirehall: could not set role \"%s\"", restapi_default_role)));
    // Must follow the role switch, since superuser() looks at the current user, which is now the
    // default role.
    if (superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("wirehall.default_role must not be a superuser role")));
    // The export travels as parameter $1 and is cast to jsonb by the statement, so malformed JSON
    // surfaces as a class 22 error and is answered with 400.
    values[0] = CStringGetTextDatum(call->text);
    rc = SPI_execute_with_args(call->sql, 1, types, values, NULL, false, 0);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("wirehall: OTLP function call failed: %s",
                               SPI_result_code_string(rc))));
    call->r->status = 200;
    call->r->grpc_code = 0;
    call->r->message = NULL;
    return (RestApiResponse *) palloc0(sizeof(RestApiResponse));
}

// Turns the caught error into the result the sender sees, and logs it: statuses below 500 as
// "rejected", the others, 503 included, as "failed".
RestApiResponse *
otlp_failed(void *arg, ErrorData *edata)
{
    OtlpCall   *call = (OtlpCall *) arg;
    int         status;
    int         code;

    classify(unpack_sql_state(edata->sqlerrcode), &status, &code);
    set_result(call->r, status, code, edata->message ? edata->message : "error");
    ereport(LOG, (errmsg("wirehall: OTLP export %s (HTTP %d): %s",
                         status < 500 ? "rejected" : "failed", status, call->r->message)));
    return (RestApiResponse *) palloc0(sizeof(RestApiResponse));
}

/* The outcome travels in the result record; the answer is only a token. */
const RestApiRoute otlp_route = {"wirehall: OTLP traces export", RESTAPI_COMMIT_ALWAYS, otlp_work,
                                 otlp_failed, true};

} // namespace

// Takes an uncompressed body through conversion, element count, encoding check and function call,
// in that order; each step that fails fills r and ends the ingest. Only the last step opens a
// transaction, so a refused body costs none.
void
restapi_otlp_ingest(const char *body, int body_len, bool pb, MemoryContext cxt,
                    RestApiOtlpResult *r)
{
    char       *fname;
    char       *sql;
    char       *text;

    MemoryContextSwitchTo(cxt);
    memset(r, 0, sizeof(*r));
    if (!restapi_otlp_check_enabled(r))
        return;

    if (pb)
    {
        // With max_body_size at 1024 kB the JSON may reach 8 MB; at 65536 kB the product is
        // 536870912, one more than kMaxJson, and the cap applies.
        size_t      max_out = Min((size_t) restapi_max_body_size * 1024 * 8, kMaxJson);
        const char *err = NULL;
        int         len = 0;
        bool        too_many = false;
        char       *json = otlp_pb_traces_to_json_bounded(body, body_len, max_out,
                                                         (size_t) restapi_otlp_max_elements,
                                                         &len, &err, &too_many);

        if (json == NULL && too_many)
        {
            too_many_elements(r);
            return;
        }
        if (json == NULL)
        {
            set_result(r, 400, 3, psprintf("invalid OTLP protobuf request: %s", err));
            return;
        }
        body = json;
        body_len = len;
    }
    if (body == NULL || body_len == 0)
    {
        set_result(r, 400, 3, "empty request body");
        return;
    }
    /* the function's jsonb grows with every element, whatever the text's size */
    if (restapi_json_count_elements(body, (size_t) body_len, (size_t) restapi_otlp_max_elements) >
        (size_t) restapi_otlp_max_elements)
    {
        too_many_elements(r);
        return;
    }
    // This also refuses zero bytes, so the C string made below is not cut short when it becomes a
    // text datum.
    if (!pg_verifymbstr(body, body_len, true))
    {
        set_result(r, 400, 3, "request body is not valid text in the database encoding");
        return;
    }
    fname = ingest_function_name();
    if (fname == NULL)
    {
        set_result(r, 500, 13, "invalid wirehall.otlp_traces_function");
        return;
    }
    sql = psprintf("SELECT %s($1::pg_catalog.jsonb)", fname);
    // The body comes with a length and need not end in NUL; the copy does.
    text = pnstrdup(body, body_len);

    OtlpCall    call = {sql, text, r};

    (void) restapi_run_route(&otlp_route, &call, cxt, NULL);
    // Running the route may leave another context current; the caller goes on allocating in cxt.
    MemoryContextSwitchTo(cxt);
}

// Checks run from cheap to costly: settings, method, token, media type, then decompression. A
// request with a wrong token is therefore never inflated.
RestApiResponse *
restapi_handle_otlp(RestApiRequest *req, MemoryContext resp_cxt)
{
    char        media[sizeof(req->content_type)];
    int         n;
    bool        pb;
    RestApiOtlpResult r = {0, 0, NULL};
    const char *body = req->body;
    int         body_len = req->body_len;

    MemoryContextSwitchTo(resp_cxt);
    // Parameters and blanks before them are cut off and case is folded: "Application/JSON ;
    // charset=utf-8" becomes "application/json". The format is settled before the first check, as
    // every refusal is written in it.
    n = (int) strcspn(req->content_type, ";");
    while (n > 0 && (req->content_type[n - 1] == ' ' || req->content_type[n - 1] == '\t'))
        n--;
    for (int i = 0; i < n; i++)
        media[i] = pg_ascii_tolower((unsigned char) req->content_type[i]);
    media[n] = '\0';
    pb = strcmp(media, kProtobuf) == 0 || strcmp(media, "application/protobuf") == 0;

    if (!restapi_otlp_check_enabled(&r))
        return failure_response(pb, &r);
    if (strcmp(req->method, "POST") != 0)
    {
        set_result(&r, 405, 12, "use POST for /v1/traces");
        return failure_response(pb, &r);
    }
    if (!restapi_otlp_check_token(req->authorization, &r))
        return failure_response(pb, &r);
    // A missing Content-Type is taken as JSON.
    if (!pb && media[0] != '\0' && strcmp(media, "application/json") != 0)
    {
        set_result(&r, 415, 12, "unsupported Content-Type; send application/x-protobuf or application/json");
        return failure_response(pb, &r);
    }

    if (pg_strcasecmp(req->content_encoding, "gzip") == 0 ||
        pg_strcasecmp(req->content_encoding, "deflate") == 0)
    {
        char       *out;
        int         out_len;
        // A NULL body is passed as an empty one, which inflate reports as an incomplete stream,
        // hence 400.
        int         rc = restapi_otlp_inflate(body ? body : "", body ? body_len : 0,
                                              restapi_max_body_size * 1024, &out, &out_len);

        if (rc == 413)
        {
            set_result(&r, 413, 8,
                       psprintf("decompressed body exceeds wirehall.max_body_size (%d kB)",
                                restapi_max_body_size));
            return failure_response(pb, &r);
        }
        if (rc != 0)
        {
            set_result(&r, 400, 3, "corrupt compressed body");
            return failure_response(pb, &r);
        }
        body = out;
        body_len = out_len;
    }
    else if (req->content_encoding[0] != '\0' &&
             pg_strcasecmp(req->content_encoding, "identity") != 0)
    {
        set_result(&r, 415, 12, "unsupported Content-Encoding (use gzip or none)");
        return failure_response(pb, &r);
    }

    restapi_otlp_ingest(body, body_len, pb, resp_cxt, &r);
    if (r.status != 200)
        return failure_response(pb, &r);

    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    // Success is an empty response message: zero bytes in protobuf, where body and length stay
    // zero, and {} in JSON.
    resp->status_code = 200;
    if (pb)
        resp->content_type = kProtobuf;
    else
    {
        resp->body = pstrdup("{}");
        resp->body_len = 2;
    }
    return resp;
}
