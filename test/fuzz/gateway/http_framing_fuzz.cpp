/*
 * http_framing_fuzz.cpp: the HTTP/1.1 request head (request line, header
 * lines, Content-Length, Transfer-Encoding, Connection) and chunked bodies
 * with extensions and trailers.
 *
 * Input: a request as a client sends it. The body after the head is decoded
 * as chunked in one call and again arriving a few bytes at a time, resuming
 * as the connection does between reads: both must agree on the outcome, the
 * bytes consumed and the decoded body.
 */
#include "backend_shim.h"

#include <string.h>

#include "restapi_http.h"

/* the request handler's copy helper, which the head parser uses */
char *
restapi_memdup(const char *src, int len)
{
    char       *copy = static_cast<char *>(palloc((Size) len + 1));

    if (len > 0)
        memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}

namespace {

struct Chunked
{
    int         rc;
    int         out_len;
    char       *out;
};

Chunked
scan_whole(const char *p, int len)
{
    Chunked     r = {0, -1, static_cast<char *>(palloc(len + 1))};

    r.rc = chunked_scan(p, len, r.out, &r.out_len, nullptr, nullptr);
    return r;
}

Chunked
scan_pieces(const char *src, int len, int step)
{
    Chunked     r = {0, -1, static_cast<char *>(palloc(len + 1))};
    int         resume_pos = 0;
    int         resume_decoded = 0;

    for (int have = Min(step, len);; have = Min(have + step, len))
    {
        /* exactly the bytes arrived so far, so a read past them is caught */
        char       *p = static_cast<char *>(palloc(have ? have : 1));

        memcpy(p, src, have);
        r.rc = chunked_scan(p, have, r.out, &r.out_len, &resume_pos, &resume_decoded);
        fuzz_check(resume_pos <= have && resume_decoded <= resume_pos,
                   "resume point past the bytes read");
        pfree(p);
        if (r.rc != 0 || have == len)
            return r;
    }
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;

    int         len = (int) size;
    char       *raw = static_cast<char *>(palloc(len ? len : 1));

    memcpy(raw, data, len);
    int         hlen = find_header_end(raw, len);

    fuzz_check(hlen == -1 || (hlen >= 4 && hlen <= len), "head end out of range");
    if (hlen > 0)
    {
        HttpFraming f;
        int         status = http_parse_framing(raw, hlen, &f);

        fuzz_check(status == 0 || (status >= 400 && status < 600), "framing status");
        if (status == 0)
        {
            fuzz_check(!(f.chunked && f.have_length), "both a length and chunked framing");
            fuzz_check(f.content_length >= 0, "negative content length");
        }

        RestApiRequest *req = static_cast<RestApiRequest *>(palloc(sizeof(RestApiRequest)));

        if (http_parse_request(raw, len, req))
        {
            fuzz_check(status == 0, "request accepted with bad framing");
            fuzz_check(strnlen(req->method, sizeof(req->method)) < sizeof(req->method),
                       "method not terminated");
            fuzz_check(strnlen(req->path, sizeof(req->path)) < sizeof(req->path),
                       "path not terminated");
            fuzz_check(req->chunked == f.chunked, "request and framing disagree");
            if (f.chunked)
            {
                /* the body the request holds is the chunked decoding of what follows */
                Chunked     c = scan_whole(raw + hlen, len - hlen);

                fuzz_check(c.rc > 0 && req->body_len == c.out_len &&
                           req->content_length == c.out_len &&
                           memcmp(req->body, c.out, c.out_len) == 0,
                           "request body is not the chunked decoding");
            }
            else
                fuzz_check(req->content_length == f.content_length &&
                           req->body_len == Max(f.content_length, 0) &&
                           (req->body_len == 0 ||
                            memcmp(req->body, raw + hlen, req->body_len) == 0),
                           "request body is not the bytes its length announced");
            fuzz_check(req->headers_len >= 0 && req->headers_len <= hlen, "headers length");
        }
    }

    const char *body = hlen > 0 ? raw + hlen : raw;
    int         blen = hlen > 0 ? len - hlen : len;
    Chunked     whole = scan_whole(body, blen);
    int         step = blen <= 256 ? 1 : blen / 128 + 1;
    Chunked     pieces = scan_pieces(body, blen, step);

    fuzz_check(whole.rc >= -1 && whole.rc <= blen, "chunked result out of range");
    if (whole.rc != 0)
    {
        fuzz_check(pieces.rc == whole.rc, "chunked outcome depends on how bytes arrive");
        if (whole.rc > 0)
        {
            fuzz_check(whole.out_len >= 0 && whole.out_len <= whole.rc, "decoded length");
            fuzz_check(pieces.out_len == whole.out_len &&
                       memcmp(pieces.out, whole.out, whole.out_len) == 0,
                       "chunked body decoded in pieces differs");
        }
    }
    else
        fuzz_check(pieces.rc == 0, "incomplete body finished in pieces");
    fuzz_release_all();
    return 0;
}
