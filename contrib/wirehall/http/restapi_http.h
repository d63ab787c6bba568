/*
 * restapi_http.h: HTTP/1.1 messages as the worker's loop reads them
 * (restapi_http.cpp): the head's end, its framing, chunked bodies and the
 * request line. Declared for the fuzz targets, which drive them directly.
 */
#pragma once

#include "restapi_request.h"

typedef struct HttpFraming
{
    bool        have_length;
    int         content_length;
    bool        chunked;
    bool        expect_continue;
    bool        keep_alive;
} HttpFraming;

extern "C" {
extern int  find_header_end(const char *buf, int len);
extern int  chunked_scan(const char *p, int len, char *out, int *out_len,
                         int *resume_pos, int *resume_decoded);
extern int  http_parse_framing(const char *raw, int hlen, HttpFraming *f);
extern bool http_parse_request(const char *raw, int raw_len, RestApiRequest *req);
}
