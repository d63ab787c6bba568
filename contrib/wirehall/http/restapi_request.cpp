/*
 * restapi_request.cpp: the answers every route builds the same way: the
 * generic error answer, the answer to a caught server error, and the small
 * helpers behind them.
 *
 * They allocate in the caller's current memory context (the request context
 * while a request is processed) and must never raise for any input bytes:
 * the error answers are built for messages that may carry anything a client
 * or the server put into them. The answer to a server error never shows the
 * details of an internal error: those stay in the server log.
 */
#include "restapi_request.h"

#include <cstring>

extern "C" {
#include "common/hashfn.h"
}

/* JSON strings of gateway messages, escaped by the server's own rules. */
void
restapi_json_escape(StringInfo buf, const char *s)
{
    norvane::json_escape(buf, s);
}

RestApiResponse *
restapi_error_response(int status_code, const char *message)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    StringInfoData body;

    initStringInfo(&body);
    appendStringInfoString(&body, "{\"error\": ");
    restapi_json_escape(&body, message);
    appendStringInfoChar(&body, '}');

    resp->status_code = status_code;
    resp->body = body.data;
    resp->body_len = body.len;
    return resp;
}

char *
restapi_memdup(const char *src, int len)
{
    char       *copy = (char *) palloc((Size) len + 1);

    if (len > 0)
        memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}

namespace {

uint32
text_key_hash(const void *key, Size keysize)
{
    const char *s = *(const char *const *) key;

    (void) keysize;
    return DatumGetUInt32(hash_any((const unsigned char *) s, (int) strlen(s)));
}

int
text_key_match(const void *key1, const void *key2, Size keysize)
{
    (void) keysize;
    return strcmp(*(const char *const *) key1, *(const char *const *) key2);
}

} // namespace

HTAB *
restapi_text_key_table(const char *tabname, Size entrysize)
{
    HASHCTL     ctl;

    ctl.keysize = sizeof(const char *);
    ctl.entrysize = entrysize;
    ctl.hash = text_key_hash;
    ctl.match = text_key_match;
    ctl.hcxt = CurrentMemoryContext;
    return hash_create(tabname, 64, &ctl, HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
}

/* ---- server errors as HTTP answers ---- */

namespace {

bool
sqlstate_is(const char *code, const char *want)
{
    return strcmp(code, want) == 0;
}

bool
sqlstate_class(const char *code, const char *cls)
{
    return strncmp(code, cls, 2) == 0;
}

int
status_for_sqlstate(const char *code)
{
    if (sqlstate_is(code, "42501"))
        return 403;
    if (sqlstate_is(code, "42883") || sqlstate_is(code, "P0002"))
        return 404;
    if (sqlstate_class(code, "22") || sqlstate_class(code, "23"))
        return 400;
    if (sqlstate_class(code, "42") || sqlstate_class(code, "2B") ||
        sqlstate_is(code, "0A000") || sqlstate_is(code, "P0001"))
        return 400;
    if (sqlstate_class(code, "40") || sqlstate_class(code, "53") ||
        sqlstate_class(code, "57") || sqlstate_is(code, "55P03"))
        return 503;
    return 500;
}

} // namespace

RestApiResponse *
restapi_error_from_edata(ErrorData *edata)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    const char *code = unpack_sql_state(edata->sqlerrcode);
    StringInfoData body;

    resp->status_code = status_for_sqlstate(code);
    initStringInfo(&body);
    appendStringInfoString(&body, "{\"error\": ");
    if (resp->status_code == 500)
    {
        /* internal details stay in the server log */
        restapi_json_escape(&body, "internal error");
        appendStringInfoString(&body, ", \"sqlstate\": ");
        restapi_json_escape(&body, code);
    }
    else
    {
        restapi_json_escape(&body, edata->message ? edata->message : "error");
        appendStringInfoString(&body, ", \"sqlstate\": ");
        restapi_json_escape(&body, code);
        if (edata->detail != NULL)
        {
            appendStringInfoString(&body, ", \"detail\": ");
            restapi_json_escape(&body, edata->detail);
        }
        if (edata->hint != NULL)
        {
            appendStringInfoString(&body, ", \"hint\": ");
            restapi_json_escape(&body, edata->hint);
        }
    }
    appendStringInfoChar(&body, '}');
    resp->body = body.data;
    resp->body_len = body.len;
    return resp;
}
