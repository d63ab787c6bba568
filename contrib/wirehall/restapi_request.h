/*
 * restapi_request.h: a request as the routes see it, the answer they
 * build, and the helpers every route uses to read the one and write the
 * other (restapi_request.cpp; header access in restapi_http.cpp).
 */
#pragma once

#include "wirehall.h"

typedef struct RestApiRequest
{
    char        method[8];
    char        path[256];
    char       *body;
    int         body_len;
    char        role[64];
    int         content_length;
    bool        chunked;
    char        content_type[128];
    char        content_encoding[64];
    char        authorization[8192];
    char        apikey[8192];
    char       *target;
    char       *query;
    char       *headers;
    int         headers_len;
    const char *hdr_start;          /* inside the read buffer, while processing */
    const char *hdr_end;
    bool        tls;
    bool        credential_cut;     /* Authorization or apikey did not fit */
} RestApiRequest;

typedef struct RestApiResponse
{
    int         status_code;
    char       *body;
    int         body_len;           /* announced even when body is NULL (HEAD) */
    const char *content_type;       /* NULL: application/json */
    const char *extra_headers;
    char       *headers;
} RestApiResponse;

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
