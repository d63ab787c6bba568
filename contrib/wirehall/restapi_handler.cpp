/*
 * restapi_handler.cpp: the gateway's generic error answer and the small
 * helpers handlers share.
 *
 * Everything here allocates in the caller's current memory context (the
 * request context while a request is processed) and must never raise for
 * any input bytes: the error answer is built for messages that may carry
 * anything a client or the server put into them.
 */
#include "wirehall.h"

#include <cstring>

extern "C" {
#include "lib/stringinfo.h"
}

/*
 * JSON string escaping for gateway messages: the control characters JSON
 * forbids are escaped, every other byte (non-ASCII included) is copied as
 * it is, so a UTF-8 message arrives unchanged.
 */
void
restapi_json_escape(StringInfo buf, const char *s)
{
    appendStringInfoChar(buf, '"');
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
    {
        switch (*p)
        {
            case '\t':
                appendStringInfoString(buf, "\\t");
                break;
            case '\n':
                appendStringInfoString(buf, "\\n");
                break;
            case '\r':
                appendStringInfoString(buf, "\\r");
                break;
            case '"':
                appendStringInfoString(buf, "\\\"");
                break;
            case '\\':
                appendStringInfoString(buf, "\\\\");
                break;
            default:
                if (*p < 0x20)
                    appendStringInfo(buf, "\\u%04x", *p);
                else
                    appendStringInfoChar(buf, (char) *p);
        }
    }
    appendStringInfoChar(buf, '"');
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
