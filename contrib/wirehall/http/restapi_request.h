/*
 * restapi_request.h: the helpers every route uses to read a request and
 * write its answer (restapi_request.cpp; header access in
 * restapi_http.cpp).
 */
#pragma once

#include "wirehall.h"

extern "C" {
#include "utils/hsearch.h"

extern char *http_header_value(RestApiRequest *req, const char *name);
extern char *restapi_req_header(RestApiRequest *req, const char *name);
extern void restapi_req_headers_json(RestApiRequest *req, StringInfo buf, const char **skip);

extern RestApiResponse *restapi_error_response(int status_code, const char *message);
extern RestApiResponse *restapi_error_from_edata(ErrorData *edata);
extern char *restapi_memdup(const char *src, int len);
/*
 * A hash table in the current memory context whose entries (entrysize
 * bytes) begin with a const char * key: the text it points at, compared
 * whole, is the key; the text must outlive its entry.
 */
extern HTAB *restapi_text_key_table(const char *tabname, Size entrysize);
extern void restapi_json_escape(StringInfo buf, const char *s);
}

/* Value of one hexadecimal digit, or -1 (percent-encoding, chunk sizes). */
static inline int
restapi_hex_value(unsigned char c)
{
    return norvane::hex_value(c);
}
