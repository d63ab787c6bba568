/*
 * http_client.cpp: the shared outbound HTTP set-up (norvane/http_client.h).
 *
 * Everything here but norvane_http_redacted() (which builds messages after
 * a transfer) may run inside curl_easy_perform(): it must never raise a
 * server error, allocate with palloc or take a lock. Memory is malloc'd and
 * owned by the caller's buffers.
 */
extern "C" {
#include "postgres.h"
#include "miscadmin.h"
}

#include "norvane/http_client.h"

bool
norvane_http_buf_append(NorvaneHttpBuf *b, const char *p, size_t n)
{
    // A limit of 0 means none. The test subtracts instead of adding so that it cannot overflow:
    // with limit 100 and len 90, 10 more bytes pass (90 > 90 is false) and 11 fail.
    if (b->limit > 0 && (n > b->limit || b->len > b->limit - n))
    {
        b->too_large = true;
        return false;
    }
    // One byte more is reserved for the NUL. With cap 4096, len 4000 and n 200, 4201 bytes are
    // needed and the capacity doubles to 8192.
    if (b->len + n + 1 > b->cap)
    {
        size_t      nc = b->cap ? b->cap : 4096;

        while (nc < b->len + n + 1)
            nc *= 2;
        // Kept in a separate pointer because a failed realloc() leaves the old block valid, and b
        // still has to own it.
        char       *d = static_cast<char *>(realloc(b->data, nc));

        if (d == NULL)
        {
            b->out_of_memory = true;
            return false;
        }
        b->data = d;
        b->cap = nc;
    }
    memcpy(b->data + b->len, p, n);
    b->len += n;
    b->data[b->len] = '\0';
    return true;
}

// Keeps the memory, capacity and limit, so the buffer can be filled again without a new
// allocation.
void
norvane_http_buf_reset(NorvaneHttpBuf *b)
{
    b->len = 0;
    b->too_large = false;
    b->out_of_memory = false;
    if (b->data)
        b->data[0] = '\0';
}

void
norvane_http_buf_free(NorvaneHttpBuf *b)
{
    free(b->data);
    b->data = NULL;
    b->len = b->cap = 0;
}

// Returning fewer bytes than given makes libcurl abort the transfer; the buffer's too_large and
// out_of_memory flags then tell the reason.
size_t
norvane_http_write_cb(char *p, size_t size, size_t nmemb, void *buf)
{
    size_t      n = size * nmemb;

    return norvane_http_buf_append(static_cast<NorvaneHttpBuf *>(buf), p, n) ? n : 0;
}

size_t
norvane_http_header_cb(char *p, size_t size, size_t nmemb, void *buf)
{
    NorvaneHttpBuf *b = static_cast<NorvaneHttpBuf *>(buf);
    size_t      n = size * nmemb;

    // A status line starts a new response, for instance the final one after an interim 100
    // Continue. Dropping what came before leaves just the last response's headers.
    if (n >= 5 && strncmp(p, "HTTP/", 5) == 0)
        norvane_http_buf_reset(b);
    return norvane_http_buf_append(b, p, n) ? n : 0;
}

bool
norvane_http_backend_interrupted(void)
{
    /* statement_timeout and lock_timeout arrive as a cancel request */
    return InterruptPending && (QueryCancelPending || ProcDiePending);
}

// A cancel callback in the options replaces the backend's own interrupt check. A non-zero result
// makes libcurl abort, and x->interrupted lets the caller tell this from a network failure.
static int
progress_cb(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    NorvaneHttpXfer *x = static_cast<NorvaneHttpXfer *>(arg);
    const NorvaneHttpOptions *o = x->opts;
    bool        stop = o->cancel ? o->cancel(o->cancel_arg) : norvane_http_backend_interrupted();

    if (stop)
        x->interrupted = true;
    return stop ? 1 : 0;
}

// The handle keeps pointers to x and its errbuf, and x points to o, so both must outlive the
// transfer. Options are still applied after one fails; the result is true only if they all
// succeeded.
bool
norvane_http_setup(CURL *h, const NorvaneHttpOptions *o, NorvaneHttpXfer *x)
{
    bool        ok = true;

    x->opts = o;
    x->interrupted = false;
    x->errbuf[0] = '\0';
    // Keeps libcurl from using signals, whose handlers belong to the server process.
    ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                           o->protocols ? o->protocols : "http,https") == CURLE_OK;
    // Redirects are left to the caller, who can resolve one with norvane_http_redirect() and see
    // whether the origin changed before sending anything there.
    ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    if (o->connect_timeout_ms > 0)
        ok &= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o->connect_timeout_ms) == CURLE_OK;
    if (o->timeout_ms > 0)
        ok &= curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o->timeout_ms) == CURLE_OK;
    if (o->low_speed_time_s > 0)
    {
        ok &= curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o->low_speed_time_s) == CURLE_OK;
        ok &= curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o->low_speed_limit) == CURLE_OK;
    }
    if (o->max_bytes > 0)
        ok &= curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) o->max_bytes) == CURLE_OK;
    if (o->ca_file && o->ca_file[0])
        ok &= curl_easy_setopt(h, CURLOPT_CAINFO, o->ca_file) == CURLE_OK;
    if (o->user_agent)
        ok &= curl_easy_setopt(h, CURLOPT_USERAGENT, o->user_agent) == CURLE_OK;
    // Progress must be switched on explicitly, or libcurl would not call progress_cb and a cancel
    // would go unnoticed.
    ok &= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFODATA, x) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x->errbuf) == CURLE_OK;
    return ok;
}

const char *
norvane_http_failure(CURLcode rc, const NorvaneHttpXfer *x)
{
    return x->errbuf[0] ? x->errbuf : curl_easy_strerror(rc);
}

static bool
origin_parts(CURLU *u, char **scheme, char **host, char **port)
{
    *scheme = *host = *port = NULL;
    return curl_url_get(u, CURLUPART_SCHEME, scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, port, CURLU_DEFAULT_PORT) == CURLUE_OK;
}

bool
norvane_http_redirect(const char *from, const char *location, char **to, bool *origin_changed)
{
    CURLU      *a = curl_url();
    CURLU      *b = NULL;
    char       *sa, *ha, *pa, *sb = NULL, *hb = NULL, *pb = NULL;
    bool        ok = false;

    *to = NULL;
    *origin_changed = true;
    if (a == NULL || curl_url_set(a, CURLUPART_URL, from, 0) != CURLUE_OK)
    {
        curl_url_cleanup(a);
        return false;
    }
    b = curl_url_dup(a);
    if (b && curl_url_set(b, CURLUPART_URL, location, 0) == CURLUE_OK &&
        curl_url_get(b, CURLUPART_URL, to, 0) == CURLUE_OK)
    {
        ok = true;
        // If the first call fails the second is skipped, which is why sb, hb and pb start as NULL:
        // the curl_free() calls below run either way.
        if (origin_parts(a, &sa, &ha, &pa) && origin_parts(b, &sb, &hb, &pb))
            *origin_changed = !(strcasecmp(sa, sb) == 0 && strcasecmp(ha, hb) == 0 &&
                                strcmp(pa, pb) == 0);
        curl_free(sa);
        curl_free(ha);
        curl_free(pa);
        curl_free(sb);
        curl_free(hb);
        curl_free(pb);
    }
    curl_url_cleanup(a);
    curl_url_cleanup(b);
    return ok;
}

// On failure the whole list is freed and *list set to NULL, so the caller has nothing left to
// clean up.
bool
norvane_http_header_add(struct curl_slist **list, const char *line)
{
    struct curl_slist *n = curl_slist_append(*list, line);

    if (n == NULL)
    {
        curl_slist_free_all(*list);
        *list = NULL;
        return false;
    }
    *list = n;
    return true;
}

bool
norvane_http_is_credential_header(const char *name, size_t len)
{
    static const char *const names[] = {"authorization", "cookie", "proxy-authorization"};

    // name need not be NUL-terminated, so the lengths are compared first; "cookie" does not match
    // "cookie2".
    for (const char *n : names)
        if (strlen(n) == len && strncasecmp(name, n, len) == 0)
            return true;
    return false;
}

void
norvane_http_redact_url(const char *url, bool drop_query, char *out, size_t outlen)
{
    const char *scheme_end = strstr(url, "://");
    const char *auth = scheme_end ? scheme_end + 3 : url;
    size_t      alen = strcspn(auth, "/?#");
    const char *host = auth;
    size_t      o = 0;

    if (outlen == 0)
        return;
    // Takes the last @ within the authority, so a password containing one is dropped whole. An @
    // in the path or query lies beyond alen and is ignored.
    for (size_t i = 0; i < alen; i++)
        if (auth[i] == '@')
            host = auth + i + 1;
    /* scheme, then the authority without user information, then the rest */
    for (const char *p = url; p < auth && o + 1 < outlen; p++)
        out[o++] = *p;
    for (const char *p = host; *p && o + 1 < outlen; p++)
    {
        if (drop_query && p >= auth + alen && (*p == '?' || *p == '#'))
            break;
        out[o++] = *p;
    }
    out[o] = '\0';
}

char *
norvane_http_redacted(const char *url, bool drop_query)
{
    // Redaction only removes characters, so a buffer of the URL's own size is enough and nothing
    // is cut off.
    size_t      n = strlen(url) + 1;
    char       *out = static_cast<char *>(palloc(n));

    norvane_http_redact_url(url, drop_query, out, n);
    return out;
}
