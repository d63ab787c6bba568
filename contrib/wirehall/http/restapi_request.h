/*
 * restapi_request.h: the helpers every route uses to read a request and
 * write its answer (restapi_request.cpp; header access in
 * restapi_http.cpp).
 */
#pragma once

#include "wirehall.h"

extern "C" {
extern char *http_header_value(RestApiRequest *req, const char *name);
extern char *restapi_req_header(RestApiRequest *req, const char *name);
extern void restapi_req_headers_json(RestApiRequest *req, StringInfo buf, const char **skip);

extern RestApiResponse *restapi_error_response(int status_code, const char *message);
extern RestApiResponse *restapi_error_from_edata(ErrorData *edata);
extern char *restapi_memdup(const char *src, int len);
extern void restapi_json_escape(StringInfo buf, const char *s);
}

/* Value of one hexadecimal digit, or -1 (percent-encoding, chunk sizes). */
static inline int
restapi_hex_value(unsigned char c)
{
    return norvane::hex_value(c);
}
