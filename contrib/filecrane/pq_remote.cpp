/*
 * pq_remote.cpp: remote reads over HTTP(S) and S3: ranged GET and HEAD
 * requests through libcurl, AWS Signature Version 4 for S3, retries of
 * transient failures, and ListObjectsV2 listings.
 *
 * libcurl's callbacks never raise a server error (that would longjmp through
 * the library); they only record what happened, and the outcome is judged
 * after the transfer returns. Redirects are not followed, only http and
 * https are spoken, and secrets never reach a message: derived key material
 * is wiped as soon as it has been used.
 */
#include <time.h>

#include <curl/curl.h>

#include "pq_internal.h"
#include "norvane/sigv4.h"
#include "norvane/http_client.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
}

// Turns a location into an HTTP request, runs it on one process-wide libcurl handle and judges the
// answer. All transfers go through pq_remote_get, which builds the address once and then loops
// over attempts, each with a cleared PqSink, new header lines and, for S3, a new signature. While
// libcurl runs, callbacks fill malloc'd buffers or the caller's memory; afterwards drain_sink
// moves the bytes to palloc'd memory and has read_headers fill the result. pq_s3_list calls
// pq_remote_get page by page and picks the keys out of the XML with xml_tag.
#define EMPTY_SHA256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
// The most leading bytes, 64 MB, that a read throws away when a server ignores the requested
// range; a larger offset is an error.
#define RANGE_SKIP_MAX  ((int64) 64 << 20)

// Created on first use and kept for the life of the process, so later requests can reuse its open
// connections; curl_easy_reset clears options but not those.
static CURL *pq_curl = nullptr;

// One request's address, reused by each attempt. For plain HTTP just url and host are set.
typedef struct PqRequest
{
    char       *url;
    char       *host;
    // The encoded path and query enter both the URL and the signature. If the two uses differed by
    // a byte, the server would reject the signature.
    char       *canon_uri;
    char       *canon_query;
    bool        is_s3;
} PqRequest;

/*
 * Where a transfer's bytes go. libcurl calls back from inside its own
 * frames, which a server error must never cross: the callbacks only copy
 * into the caller's buffer or into malloc'd memory, and the bytes reach
 * palloc'd memory (and the headers are read) after the transfer returned.
 */
typedef struct PqSink
{
    uint8      *dst;
    int64       cap;
    StringInfo  si;             /* filled from mem after the transfer */
    NorvaneHttpBuf mem;
    int64       skip;
    int64       got;
    // Set when dst had no room for the rest, which tells a deliberate stop from a real write
    // error.
    bool        full;
    long        status;
    NorvaneHttpBuf err;         /* an error answer's first 4 kB */
    NorvaneHttpBuf headers;     /* the last response's header block */
    CURL       *curl;
} PqSink;

bool
pq_remote_available(void)
{
    return true;
}

// Writes bytes other than letters, digits and - . _ ~ as a percent sign and two uppercase hex
// digits, the form that is signed. With keep_slash "a b/c" gives a%20b/c, as object keys need;
// without it a%20b%2Fc, for query values and bucket names.
static void
uri_encode(StringInfo out, const char *s, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";

    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
    {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~' ||
            (keep_slash && *p == '/'))
            appendStringInfoChar(out, (char) *p);
        else
        {
            appendStringInfoChar(out, '%');
            appendStringInfoChar(out, hex[*p >> 4]);
            appendStringInfoChar(out, hex[*p & 15]);
        }
    }
}

// Fills rq for an object, or for the bucket itself when key is null, as in listings. ro may be
// null; region and scheme then take their defaults. The query must arrive already encoded and
// sorted by parameter name, since it is signed as it stands.
static void
build_s3_request(PqRemoteOpts *ro, const char *bucket, const char *key, const char *query,
                 PqRequest *rq)
{
    const char *scheme = "https";
    char       *authority;
    bool        have_ep = ro && ro->endpoint && ro->endpoint[0];
    bool        path_style;

    if (have_ep)
    {
        const char *ep = ro->endpoint;
        const char *sep = strstr(ep, "://");

        if (sep)
        {
            scheme = pnstrdup(ep, sep - ep);
            ep = sep + 3;
        }
        authority = pnstrdup(ep, strcspn(ep, "/"));
    }
    else
        authority = psprintf("s3.%s.amazonaws.com", ro && ro->region ? ro->region : "us-east-1");

    // An explicit setting wins. Otherwise the bucket goes into the path for custom endpoints and
    // for bucket names with a dot, because a wildcard TLS certificate covers just one label:
    // "logs" becomes part of the host name, "my.logs" part of the path.
    if (ro && ro->path_style_set)
        path_style = ro->path_style;
    else
        path_style = have_ep || strchr(bucket, '.') != nullptr;

    StringInfoData uri;

    initStringInfo(&uri);
    appendStringInfoChar(&uri, '/');
    if (path_style)
    {
        rq->host = authority;
        uri_encode(&uri, bucket, false);
        appendStringInfoChar(&uri, '/');
    }
    else
        rq->host = psprintf("%s.%s", bucket, authority);
    if (key)
        uri_encode(&uri, key, true);
    rq->canon_uri = uri.data;
    rq->canon_query = pstrdup(query ? query : "");
    rq->url = psprintf("%s://%s%s%s%s", scheme, rq->host, rq->canon_uri,
                       rq->canon_query[0] ? "?" : "", rq->canon_query);
    rq->is_s3 = true;
}

static void
sha256_hex(const char *s, size_t len, char *out)
{
    if (!norvane::sha256_hex(s, len, out))
        elog(ERROR, "SHA-256 computation failed");
}

/*
 * The S3 header lines, signed when both keys are set, palloc'd into lines
 * (room for four); returns how many. Lines only: the list is built once
 * every line exists, so no error leaves a half-built list behind.
 */
static int
s3_header_lines(PqRemoteOpts *ro, const char *method, PqRequest *rq, char **lines)
{
    int         n = 0;

    // GET and HEAD carry no body, so one constant payload hash fits each request. Without both
    // keys this is the only line and the request goes out unsigned.
    lines[n++] = pstrdup("x-amz-content-sha256: " EMPTY_SHA256);
    if (ro == nullptr || ro->access_key == nullptr || ro->secret_key == nullptr)
        return n;

    char        date[32],
                day[16];
    // Both strings come from one clock reading in UTC. With two readings around midnight, the day
    // in the credential scope could contradict the full time stamp.
    time_t      now = time(nullptr);
    struct tm   tm;

    gmtime_r(&now, &tm);
    strftime(date, sizeof(date), "%Y%m%dT%H%M%SZ", &tm);
    strftime(day, sizeof(day), "%Y%m%d", &tm);
    const char *region = ro->region ? ro->region : "us-east-1";
    bool        tok = ro->session_token != nullptr;
    // Alphabetical, and it must name exactly the headers written into the canonical request below,
    // in the same order.
    const char *signed_headers = tok ? "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
        : "host;x-amz-content-sha256;x-amz-date";
    StringInfoData cr;

    initStringInfo(&cr);
    // The canonical request: method, path, query, one line per signed header, an empty line, the
    // header names and the payload hash. The server rebuilds this text from what it receives, so
    // its layout and line ends must not change.
    appendStringInfo(&cr, "%s\n%s\n%s\n", method, rq->canon_uri, rq->canon_query);
    appendStringInfo(&cr, "host:%s\nx-amz-content-sha256:%s\nx-amz-date:%s\n", rq->host,
                     EMPTY_SHA256, date);
    if (tok)
        appendStringInfo(&cr, "x-amz-security-token:%s\n", ro->session_token);
    appendStringInfo(&cr, "\n%s\n%s", signed_headers, EMPTY_SHA256);
    char        crhash[65];

    sha256_hex(cr.data, cr.len, crhash);
    char       *sts = psprintf("AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s", date, day, region,
                               crhash);
    char        sighex[65];

    if (!norvane::sigv4_signature(ro->secret_key, day, region, "s3", sts, sighex))
        elog(ERROR, "HMAC-SHA256 computation failed");

    lines[n++] = psprintf("x-amz-date: %s", date);
    if (tok)
        lines[n++] = psprintf("x-amz-security-token: %s", ro->session_token);
    lines[n++] = psprintf("Authorization: AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request, "
                          "SignedHeaders=%s, Signature=%s", ro->access_key, day, region,
                          signed_headers, sighex);
    explicit_bzero(sighex, sizeof(sighex));
    return n;
}

// Takes one piece of the body. Returning the piece's full size lets libcurl go on; returning 0
// ends the transfer with CURLE_WRITE_ERROR, and the flags in the sink tell pq_remote_get why.
static size_t
body_cb(char *ptr, size_t size, size_t nmemb, void *ud)
{
    PqSink     *s = (PqSink *) ud;
    size_t      n = size * nmemb;
    size_t      total = n;

    if (s->status == 0)
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
    // An error answer must not land in the caller's data. Its first 4096 bytes are kept for the
    // message, the rest is accepted and dropped so that the transfer ends normally and the status
    // can be judged.
    if (s->status > 299)
    {
        size_t      room = s->err.len < 4096 ? 4096 - s->err.len : 0;

        if (room > 0 && !norvane_http_buf_append(&s->err, ptr, Min(room, n)))
            return 0;
        return total;
    }
    // With skip at 20000 and a piece of 16384 bytes, the whole piece is dropped and 3616 remain
    // for the next one.
    if (s->skip > 0)
    {
        size_t      k = (size_t) Min((int64) n, s->skip);

        s->skip -= k;
        ptr += k;
        n -= k;
    }
    if (n == 0)
        return total;
    if (s->dst)
    {
        // With room for 100 bytes and a piece of 250, 100 are copied and the transfer stops;
        // pq_remote_get counts that as success.
        size_t      room = (size_t) (s->cap - s->got);
        size_t      k = Min(room, n);

        memcpy(s->dst + s->got, ptr, k);
        s->got += k;
        if (k < n)
        {
            s->full = true;
            return 0;
        }
        return total;
    }
    if (!norvane_http_buf_append(&s->mem, ptr, n))
        return 0;
    s->got += n;
    return total;
}

// Returns the trimmed value as a palloc'd copy if the line is the named header in any letter case,
// else null. The line has no terminator, so the length test comes first and keeps line[nl] inside
// it.
static char *
header_value(const char *line, size_t len, const char *name)
{
    size_t      nl = strlen(name);

    if (len <= nl || pg_strncasecmp(line, name, nl) != 0 || line[nl] != ':')
        return nullptr;
    const char *v = line + nl + 1;
    const char *end = line + len;

    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    while (end > v && (end[-1] == ' ' || end[-1] == '\r' || end[-1] == '\n' || end[-1] == '\t'))
        end--;
    return pnstrdup(v, end - v);
}

/* The size, ETag and modification time the last response's headers give. */
static void
read_headers(const char *block, size_t blen, PqHttpResult *res)
{
    bool        seen_range_total = false;
    const char *p = block;
    const char *end = block + blen;

    res->total_size = -1;
    while (p < end)
    {
        const char *nl = (const char *) memchr(p, '\n', end - p);
        size_t      n = nl ? (size_t) (nl - p + 1) : (size_t) (end - p);
        char       *v;

        if ((v = header_value(p, n, "Content-Range")) != nullptr)
        {
            char       *slash = strchr(v, '/');

            // Content-Range gives the size of the whole object, Content-Length that of this body.
            // For "bytes 0-99/5000" with a length of 100 the result is 5000, whichever header
            // comes first.
            if (slash && slash[1] != '*' && slash[1] != '\0')
            {
                res->total_size = strtoll(slash + 1, nullptr, 10);
                seen_range_total = true;
            }
        }
        else if ((v = header_value(p, n, "Content-Length")) != nullptr)
        {
            if (!seen_range_total)
                res->total_size = strtoll(v, nullptr, 10);
        }
        else if ((v = header_value(p, n, "ETag")) != nullptr)
            res->etag = v;
        else if ((v = header_value(p, n, "Last-Modified")) != nullptr)
            res->last_modified = v;
        p += n;
    }
}

/* Any pending interrupt ends the transfer; the caller serves it and retries. */
static bool
interrupt_pending(void *)
{
    return InterruptPending;
}

static void
free_sink(PqSink *s)
{
    norvane_http_buf_free(&s->mem);
    norvane_http_buf_free(&s->err);
    norvane_http_buf_free(&s->headers);
}

/* The transfer's malloc'd bytes move into palloc'd memory and are freed. */
static void
drain_sink(PqSink *s, StringInfo errbuf, PqHttpResult *res)
{
    // Appending can raise an error, and memory contexts know nothing of the malloc'd buffers, so
    // they are freed before the error moves on.
    PG_TRY();
    {
        resetStringInfo(errbuf);
        if (s->err.len > 0)
            appendBinaryStringInfo(errbuf, s->err.data, (int) s->err.len);
        if (s->si && s->mem.len > 0)
            appendBinaryStringInfo(s->si, s->mem.data, (int) s->mem.len);
        read_headers(s->headers.data ? s->headers.data : "", s->headers.len, res);
    }
    PG_CATCH();
    {
        free_sink(s);
        PG_RE_THROW();
    }
    PG_END_TRY();
    free_sink(s);
}

static CURL *
get_curl(void)
{
    if (pq_curl == nullptr)
    {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            elog(ERROR, "could not initialize libcurl");
        pq_curl = curl_easy_init();
        if (pq_curl == nullptr)
            elog(ERROR, "could not create a libcurl handle");
    }
    return pq_curl;
}

// Returns the decoded text of the first element named tag, palloc'd, or null if its start or end
// is missing. This is plain text search, so a start tag with attributes is not found. after is set
// past the end tag on success and left alone on failure.
static char *
xml_tag(const char *doc, const char *tag, const char **after)
{
    char       *open = psprintf("<%s>", tag);
    char       *close = psprintf("</%s>", tag);
    const char *a = strstr(doc, open);

    if (a == nullptr)
        return nullptr;
    a += strlen(open);
    const char *b = strstr(a, close);

    if (b == nullptr)
        return nullptr;
    if (after)
        *after = b + strlen(close);
    StringInfoData s;

    initStringInfo(&s);
    // Entities are decoded in one pass, so text produced by one is not decoded again; unknown
    // entities are copied unchanged.
    for (const char *p = a; p < b; p++)
    {
        static const struct
        {
            const char *ent;
            char        c;
        }           ents[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
        {"&apos;", '\''}};
        bool        done = false;

        if (*p == '&')
            for (const auto &e : ents)
                if (strncmp(p, e.ent, strlen(e.ent)) == 0 && p + strlen(e.ent) <= b)
                {
                    appendStringInfoChar(&s, e.c);
                    p += strlen(e.ent) - 1;
                    done = true;
                    break;
                }
        if (!done)
            appendStringInfoChar(&s, *p);
    }
    return s.data;
}

// Performs one GET or HEAD: the last len bytes with suffix, len bytes from off if len is positive,
// else the whole object. Bytes go to dst if given, else to body, else to a scratch buffer. It
// returns only after a 2xx answer and raises an error otherwise. res may be null.
void
pq_remote_get(PqLocation *loc, PqRemoteOpts *ro, const char *method, const char *query,
              int64 off, int64 len, bool suffix, StringInfo body, uint8 *dst, int64 dst_cap,
              PqHttpResult *res)
{
    PqRequest   rq;
    PqHttpResult local;
    const char *name;

    memset(&rq, 0, sizeof(rq));
    if (res == nullptr)
        res = &local;
    if (loc->kind == PQS_S3)
    {
        build_s3_request(ro, loc->bucket, loc->key, query, &rq);
        name = loc->name;
    }
    else
    {
        const char *rest = strstr(loc->name, "://");

        rest = rest ? rest + 3 : loc->name;
        // The Host header must not carry user and password, so the text after the last @ is taken;
        // libcurl gets the URL unchanged.
        char       *auth = pnstrdup(rest, strcspn(rest, "/?#"));
        char       *at = strrchr(auth, '@');

        rq.url = loc->name;
        rq.host = at ? at + 1 : auth;
        name = loc->name;
    }
    char       *display = pq_redact(name);
    bool        head = strcmp(method, "HEAD") == 0;
    StringInfoData scratch,
                errbuf;
    PqSink      s;
    NorvaneHttpXfer xfer;
    int         attempt = 0;
    int64       skip = 0;

    initStringInfo(&scratch);
    initStringInfo(&errbuf);
    // Each pass clears options, sink and result and empties body, so bytes of a failed attempt
    // cannot mix with those of the next; dst is refilled from its start.
    for (;;)
    {
        CHECK_FOR_INTERRUPTS();
        CURL       *c = get_curl();

        curl_easy_reset(c);
        memset(&s, 0, sizeof(s));
        memset(res, 0, sizeof(*res));
        res->total_size = -1;
        s.curl = c;
        s.headers.limit = 262144;
        s.skip = skip;
        if (dst)
        {
            s.dst = dst;
            s.cap = dst_cap;
        }
        else if (body)
        {
            resetStringInfo(body);
            s.si = body;
            /* what a StringInfo can hold, whatever the setting allows */
            s.mem.limit = (size_t) Min(((int64) pq_max_footer_mb << 20) + 65536,
                                       (int64) MaxAllocSize - 1);
        }
        else
        {
            resetStringInfo(&scratch);
            s.si = &scratch;
            s.mem.limit = 1 << 20;
        }

        char       *lines[5];
        int         nlines = 0;
        struct curl_slist *hdrs = nullptr;
        bool        hdrs_ok = true;

        lines[nlines++] = psprintf("Host: %s", rq.host);
        if (rq.is_s3)
            nlines += s3_header_lines(ro, method, &rq, lines + nlines);
        for (int i = 0; i < nlines; i++)
        {
            // After a failure the remaining lines are still wiped, since they can hold the session
            // token and the signature; the error waits until the loop is done.
            hdrs_ok = hdrs_ok && norvane_http_header_add(&hdrs, lines[i]);
            explicit_bzero(lines[i], strlen(lines[i]));
        }
        if (!hdrs_ok)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
        char        range[64];

        range[0] = '\0';
        // Range ends are inclusive: off 100 and len 50 give 100-149, a suffix of 8 gives -8. Once
        // skip is set the server has already ignored a range, so none is sent.
        if (skip == 0)
        {
            if (suffix)
                snprintf(range, sizeof(range), "-%lld", (long long) len);
            else if (len > 0)
                snprintf(range, sizeof(range), "%lld-%lld", (long long) off,
                         (long long) (off + len - 1));
        }
        NorvaneHttpOptions opts;

        memset(&opts, 0, sizeof(opts));
        opts.protocols = "http,https";
        opts.connect_timeout_ms = Min(pq_remote_timeout, 30) * 1000L;
        opts.low_speed_limit = 1;
        opts.low_speed_time_s = pq_remote_timeout;
        opts.user_agent = "Norvane filecrane";
        opts.cancel = interrupt_pending;
        if (!norvane_http_setup(c, &opts, &xfer))
        {
            curl_slist_free_all(hdrs);
            elog(ERROR, "could not set up the transfer of \"%s\"", display);
        }
        curl_easy_setopt(c, CURLOPT_URL, rq.url);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, norvane_http_header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &s.headers);
        if (head)
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        if (range[0])
            curl_easy_setopt(c, CURLOPT_RANGE, range);

        CURLcode    rc = curl_easy_perform(c);
        long        status = 0;

        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // The handle outlives this call, so its pointer to the list is cleared before the list is
        // freed.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        for (struct curl_slist *h = hdrs; h; h = h->next)
            explicit_bzero(h->data, strlen(h->data));
        curl_slist_free_all(hdrs);

        bool        overflow = s.mem.too_large;
        bool        oom = s.mem.out_of_memory || s.err.out_of_memory || s.headers.out_of_memory;

        drain_sink(&s, &errbuf, res);

        // The cancel callback stopped the transfer. If serving the interrupt raises no error, the
        // request starts over without using up an attempt.
        if (rc == CURLE_ABORTED_BY_CALLBACK)
        {
            CHECK_FOR_INTERRUPTS();
            continue;
        }
        if (oom)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
        if (rc == CURLE_WRITE_ERROR && s.full)
            rc = CURLE_OK;
        else if (rc == CURLE_WRITE_ERROR && overflow)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("response from \"%s\" is too large", display)));
        if (rc != CURLE_OK)
        {
            // At most two retries, after 200 ms and 400 ms. Answers of 500 and above share the
            // same counter below.
            if (attempt < 2)
            {
                pg_usleep(200000L << attempt);
                attempt++;
                continue;
            }
            ereport(ERROR,
                    (errcode(ERRCODE_CONNECTION_FAILURE),
                     errmsg("could not read \"%s\": %s", display,
                            norvane_http_failure(rc, &xfer))));
        }
        if (status >= 500 && attempt < 2)
        {
            pg_usleep(200000L << attempt);
            attempt++;
            continue;
        }
        // A 200 here means that the server ignored the range and sent the object from its start,
        // so the request is repeated with off bytes skipped. At offset 0 the leading bytes are
        // already the wanted ones. The test of skip keeps this from looping.
        if (status == 200 && !head && len > 0 && !suffix && skip == 0 && off > 0)
        {
            if (off > RANGE_SKIP_MAX)
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                         errmsg("server for \"%s\" does not support range requests", display)));
            skip = off;
            attempt++;
            continue;
        }
        if (status < 200 || status > 299)
        {
            // S3 puts a short reason into the Code element of its error body; the message shows it
            // after the status.
            char       *code = errbuf.len > 0 ? xml_tag(errbuf.data, "Code", nullptr) : nullptr;
            int         sqlstate = status == 404 ? ERRCODE_UNDEFINED_FILE
                : (status == 401 || status == 403) ? ERRCODE_INSUFFICIENT_PRIVILEGE
                : ERRCODE_CONNECTION_FAILURE;

            ereport(ERROR,
                    (errcode(sqlstate),
                     errmsg("could not read \"%s\": HTTP status %ld%s%s", display, status,
                            code ? ", " : "", code ? code : "")));
        }
        // The suffix range was ignored and everything came: of 1000 bytes with len 100, bytes 900
        // to 999 move to the front. The ranges can overlap, hence memmove. Before the cut, got is
        // also the object's size.
        if (status == 200 && suffix && s.si != nullptr)
        {
            res->total_size = s.got;
            if (s.got > len)
            {
                memmove(s.si->data, s.si->data + (s.got - len), len);
                s.si->len = (int) len;
                s.si->data[len] = '\0';
                s.got = len;
            }
        }
        res->status = status;
        res->nbytes = s.got;
        if (dst && len > 0 && !suffix && s.got < len)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("short read from \"%s\": got %lld of %lld bytes", display,
                            (long long) s.got, (long long) len)));
        return;
    }
}

// Returns the keys under prefix as palloc'd strings in the server's order, or NIL if there are
// none. More than 100000 keys are an error.
List *
pq_s3_list(PqRemoteOpts *ro, const char *bucket, const char *prefix)
{
    List       *keys = NIL;
    char       *token = nullptr;
    char       *display = psprintf("s3://%s/%s", bucket, prefix);
    PqLocation  loc;
    StringInfoData pfx;

    initStringInfo(&pfx);
    uri_encode(&pfx, prefix, false);
    memset(&loc, 0, sizeof(loc));
    loc.kind = PQS_S3;
    loc.name = display;
    loc.bucket = (char *) bucket;
    loc.key = nullptr;
    for (;;)
    {
        StringInfoData q,
                    body;

        initStringInfo(&q);
        initStringInfo(&body);
        if (token)
        {
            // continuation-token, list-type and prefix must stay in this alphabetical order,
            // because the query is signed as given.
            appendStringInfoString(&q, "continuation-token=");
            uri_encode(&q, token, false);
            appendStringInfoChar(&q, '&');
        }
        appendStringInfo(&q, "list-type=2&prefix=%s", pfx.data);
        pq_remote_get(&loc, ro, "GET", q.data, 0, 0, false, &body, nullptr, 0, nullptr);

        const char *p = body.data;

        while ((p = strstr(p, "<Contents>")) != nullptr)
        {
            const char *after;
            char       *k = xml_tag(p, "Key", &after);

            if (k == nullptr)
                break;
            keys = lappend(keys, k);
            if (list_length(keys) > 100000)
                ereport(ERROR,
                        (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                         errmsg("more than 100000 objects under \"%s\"", display)));
            p = after;
        }
        char       *trunc = xml_tag(body.data, "IsTruncated", nullptr);

        token = xml_tag(body.data, "NextContinuationToken", nullptr);
        // Another page is fetched only if the list is cut short and a token came with it; without
        // the token the next request would return the first page again.
        if (trunc == nullptr || strcmp(trunc, "true") != 0 || token == nullptr)
            break;
        CHECK_FOR_INTERRUPTS();
    }
    return keys;
}
