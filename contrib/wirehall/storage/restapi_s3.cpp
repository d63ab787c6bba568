/*
 * restapi_s3.cpp: the S3 client behind the storage API's s3 backend: its
 * settings, the resolution of endpoint, addressing and credentials, the one
 * routine that sends a signed request over libcurl (s3_perform), the checks
 * of S3 answers, and the fixed set of S3 actions built on them.
 *
 * Requests run synchronously in the gateway worker, so every transfer is
 * bounded by wirehall.storage_s3_timeout and aborts when the worker is asked
 * to stop. There is no retry: one action is one exchange, and the first
 * failure raises. Credentials and signatures never reach a log line or an
 * error message; error texts come only from the store's Code and Message.
 */
#include "restapi_s3.h"
#include "norvane/sigv4.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <curl/curl.h>
#include <openssl/evp.h>

extern "C" {
#include "common/base64.h"
#include "miscadmin.h"
#include "utils/guc.h"
#include "utils/memutils.h"
}

namespace {

// URL_AUTO is settled for each request in s3_target, from the endpoint and the bucket name.
enum S3UrlStyle
{
    URL_AUTO = 0,
    URL_PATH = 1,
    URL_VIRTUAL = 2
};

const struct config_enum_entry url_style_options[] = {
    {"auto", URL_AUTO, false},
    {"path", URL_PATH, false},
    {"virtual", URL_VIRTUAL, false},
    {NULL, 0, false}
};

char       *s3_endpoint = NULL;
char       *s3_region = NULL;
char       *s3_bucket = NULL;
char       *s3_prefix = NULL;
int         s3_url_style = URL_AUTO;
char       *s3_access_key_id = NULL;
/*
 * The secret and the token keep their real values in the setting itself, so
 * that every process that receives settings by copy (parallel workers, a
 * reload) gets a usable value; the setting is superuser-only, hidden from
 * SHOW ALL, and its show hook prints the mask instead.
 */
char       *s3_secret_access_key = NULL;
char       *s3_session_token = NULL;
int         s3_timeout_ms = 30000;
int         s3_part_size_kb = 16384;

// Set once curl_global_init has succeeded in this process, so that s3_perform runs it only until
// then.
bool        curl_ready = false;

// 5 MiB, the least S3 takes for a part that is not the last one; restapi_s3_part_bytes does not go
// below it.
constexpr int64 kMinPart = 5242880;
// 5 GiB, the most one CopyObject request can copy; restapi_s3_copy changes to a multipart copy
// above it.
constexpr int64 kMaxCopy = INT64CONST(5368709120);
// 1 GiB for each part of a multipart copy.
constexpr int64 kCopyPart = INT64CONST(1073741824);
// 8 MiB, the limit for an answer gathered in rs->body when the request has no out buffer.
constexpr size_t kBodyCap = 8388608;
// 64 KiB, the limit for rs->body when the request has an out buffer and only an error text is
// expected there.
constexpr size_t kErrorCap = 65536;

const char kS3Ns[] = "http://s3.amazonaws.com/doc/2006-03-01/";
const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Where a request goes and who signs it, filled by s3_target. The credentials point straight at
// the settings or the environment and are not copied. base is the path before the object key and
// has no slash at its end.
struct S3Target
{
    const char *scheme;
    const char *host;
    const char *base;
    const char *akid;
    const char *secret;
    const char *token;
    const char *region;
};

// One request as an action describes it. rq_init must clear it first, since unused slots have to
// be NULL. The strings are borrowed and must live until s3_perform returns.
struct S3Request
{
    const char *method;
    const char *key;
    // Names and values alternate: slot 0 is a name, slot 1 its value. A name without a value gets
    // an empty string, since NULL marks an unused slot. hdrs is laid out the same way.
    const char *query[S3_MAX_PAIRS];
    const char *hdrs[S3_MAX_PAIRS];
    const char *body;
    size_t      body_len;
    // When set, the bytes of a 2xx answer go straight here, at most out_cap of them, and not into
    // body.
    char       *out;
    int64       out_cap;
};

// The answer as the callbacks and s3_perform leave it. body and etag are allocated in the caller's
// memory context, so an etag can be handed on after this struct is gone.
struct S3Response
{
    long        status;
    StringInfoData body;
    int64       out_len;
    // The code read from the latest status line. s3_write_cb needs it while the transfer still
    // runs, whereas status is filled only after it has ended.
    int         http_status;
    // Set when an answer passes its limit or memory for it runs out; s3_perform turns it into an
    // error, because the callbacks may not raise.
    bool        overflow;
    char       *etag;
    // -1 when the answer had no usable Content-Length, which keeps that case apart from an empty
    // object.
    int64       content_length;
};

struct S3WriteCtx
{
    S3Request  *rq;
    S3Response *rs;
};

// Prints the same mask whether or not a value is set, so SHOW does not even tell that much.
const char *
show_masked(void)
{
    return "********";
}

pg_noreturn void
config_error(const char *msg)
{
    ereport(ERROR, errcode(ERRCODE_CONFIG_FILE_ERROR),
            errmsg("S3 storage is not configured: %s", msg));
}

// True when each byte lies in 0x21 to 0x7e, so spaces, control characters and non-ASCII bytes
// fail. An empty string passes; callers that need a value test for that themselves.
bool
printable(const char *s)
{
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
        if (*p < 0x21 || *p > 0x7e)
            return false;
    return true;
}

// Turns an unset variable into an empty string, so that callers can test the first byte without a
// NULL check. The result points into the environment and must not be freed.
const char *
env_or_empty(const char *name)
{
    const char *v = getenv(name);

    return v ? v : "";
}

// Resolves the current settings into a target, checking each value before it can enter a URL, a
// header or a signature. It raises through config_error on the first bad one. It runs for each
// request, so a configuration reload takes effect with the next one.
void
s3_target(S3Target *t)
{
    const char *region = (s3_region && s3_region[0]) ? s3_region : "us-east-1";
    const char *bucket = s3_bucket ? s3_bucket : "";
    const char *endpoint = s3_endpoint ? s3_endpoint : "";
    char       *ehost;
    char       *epath;
    bool        is_virtual;

    memset(t, 0, sizeof(*t));
    t->region = region;

    if (bucket[0] == '\0')
        config_error("set wirehall.storage_s3_bucket");
    // The bucket becomes part of the host name or of the path, so characters that would end or
    // split either one are refused.
    if (!printable(bucket) || strlen(bucket) > 255 || strpbrk(bucket, "/?#%") != NULL)
        config_error("invalid wirehall.storage_s3_bucket");
    // The region is one element of the slash-separated SigV4 credential scope; a slash in it would
    // shift the elements behind it.
    if (!printable(region) || strlen(region) > 64 || strchr(region, '/') != NULL)
        config_error("invalid wirehall.storage_s3_region");

    if (endpoint[0] == '\0')
    {
        t->scheme = "https";
        ehost = psprintf("s3.%s.amazonaws.com", region);
        epath = pstrdup("");
    }
    else
    {
        const char *rest;
        const char *slash;
        size_t      plen;

        if (pg_strncasecmp(endpoint, "https://", 8) == 0)
        {
            t->scheme = "https";
            rest = endpoint + 8;
        }
        else if (pg_strncasecmp(endpoint, "http://", 7) == 0)
        {
            t->scheme = "http";
            rest = endpoint + 7;
        }
        else
            config_error("wirehall.storage_s3_endpoint must start with http:// or https://");
        slash = strchr(rest, '/');
        if (slash)
        {
            ehost = pnstrdup(rest, slash - rest);
            epath = pstrdup(slash);
        }
        else
        {
            ehost = pstrdup(rest);
            epath = pstrdup("");
        }
        plen = strlen(epath);
        while (plen > 0 && epath[plen - 1] == '/')
            epath[--plen] = '\0';
        if (ehost[0] == '\0' || !printable(ehost) || strlen(ehost) > 255 ||
            strchr(ehost, '@') != NULL)
            config_error("invalid wirehall.storage_s3_endpoint");
        if (epath[0] && (!printable(epath) || strlen(epath) > 255))
            config_error("invalid wirehall.storage_s3_endpoint");
        if (strpbrk(epath, "?#") != NULL)
            config_error("invalid wirehall.storage_s3_endpoint");
        // Letters, digits, dots, hyphens and underscores make up names, the colon separates a
        // port, and the brackets enclose an IPv6 address.
        for (const char *p = ehost; *p; p++)
            if (!isalnum((unsigned char) *p) && strchr(".-:[]_", *p) == NULL)
                config_error("invalid host in wirehall.storage_s3_endpoint");
    }

    // A bucket name with a dot uses the path style in auto mode: as a subdomain it would add more
    // than one label, which the wildcard TLS certificate of the AWS host does not match. With a
    // custom endpoint, auto means path style as well.
    is_virtual = s3_url_style == URL_VIRTUAL ||
        (s3_url_style == URL_AUTO && endpoint[0] == '\0' && strchr(bucket, '.') == NULL);
    if (is_virtual)
    {
        t->host = psprintf("%s.%s", bucket, ehost);
        t->base = epath;
    }
    else
    {
        StringInfoData b;

        initStringInfo(&b);
        appendStringInfo(&b, "%s/", epath);
        s3_uri_encode(&b, bucket, false);
        t->host = ehost;
        t->base = b.data;
    }

    // The access key id decides the source of the credentials. If it is set, id, secret and token
    // all come from the settings and the environment is ignored. If not, id and secret both come
    // from the environment, and only the token may still come from its setting.
    if (s3_access_key_id && s3_access_key_id[0])
    {
        t->akid = s3_access_key_id;
        t->secret = s3_secret_access_key ? s3_secret_access_key : "";
        t->token = s3_session_token ? s3_session_token : "";
    }
    else
    {
        t->akid = env_or_empty("AWS_ACCESS_KEY_ID");
        t->secret = env_or_empty("AWS_SECRET_ACCESS_KEY");
        t->token = (s3_session_token && s3_session_token[0]) ? s3_session_token
            : env_or_empty("AWS_SESSION_TOKEN");
    }
    if (t->akid[0] == '\0' || t->secret[0] == '\0')
        config_error("set wirehall.storage_s3_access_key_id and storage_s3_secret_access_key "
                     "(or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)");
    // The id stands in the Authorization header as Credential=id/scope, followed by a comma, so
    // neither separator may occur inside it.
    if (!printable(t->akid) || strlen(t->akid) > 128 || strpbrk(t->akid, "/,") != NULL)
        config_error("invalid wirehall.storage_s3_access_key_id");
    if (t->token[0] && (!printable(t->token) || strlen(t->token) > 8192))
        config_error("invalid session token");
}

/* ---- libcurl callbacks: plain C, never raise ---- */

size_t
s3_header_cb(char *buf, size_t size, size_t nitems, void *arg)
{
    S3Response *rs = (S3Response *) arg;
    size_t      n = size * nitems;

    // A status line opens a new header block, for example after an interim 100 answer, so what an
    // earlier block left is reset and only the last block counts. From "HTTP/1.1 200 OK" the loop
    // reads 200; it stops at a non-digit or once the value reaches 1000.
    if (n >= 6 && pg_strncasecmp(buf, "HTTP/", 5) == 0)
    {
        const char *sp = (const char *) memchr(buf, ' ', n);

        rs->etag = NULL;
        rs->content_length = -1;
        rs->http_status = 0;
        if (sp && (size_t) (buf + n - (sp + 1)) >= 3)
        {
            int         v = 0;

            for (const char *p = sp + 1; p < buf + n && *p >= '0' && *p <= '9' && v < 1000; p++)
                v = v * 10 + (*p - '0');
            rs->http_status = v;
        }
    }
    else if (n > 5 && n < 512 && pg_strncasecmp(buf, "ETag:", 5) == 0)
    {
        const char *a = buf + 5;
        const char *z = buf + n;

        // Blanks and the line end are trimmed, but the quotes around the ETag stay, as they are
        // part of its value. If the allocation fails, etag stays NULL and the caller sees an
        // answer without an ETag.
        while (a < z && (*a == ' ' || *a == '\t'))
            a++;
        while (z > a && (z[-1] == '\r' || z[-1] == '\n' || z[-1] == ' '))
            z--;
        /* header callbacks run outside any error context: allocate nothing that can raise */
        rs->etag = (char *) MemoryContextAllocExtended(CurrentMemoryContext, z - a + 1,
                                                       MCXT_ALLOC_NO_OOM);
        if (rs->etag)
        {
            memcpy(rs->etag, a, z - a);
            rs->etag[z - a] = '\0';
        }
    }
    else if (n > 15 && n < 64 && pg_strncasecmp(buf, "Content-Length:", 15) == 0)
    {
        const char *p = buf + 15;
        int64       v = 0;
        int         digits = 0;
        bool        range = false;

        while (p < buf + n && (*p == ' ' || *p == '\t'))
            p++;
        for (; p < buf + n && *p >= '0' && *p <= '9'; p++, digits++)
        {
            // Stops before v * 10 + 9 could pass the int64 range. A number that is too large
            // leaves content_length at -1, the same as a missing header.
            if (v > (PG_INT64_MAX - 9) / 10)
                range = true;
            else
                v = v * 10 + (*p - '0');
        }
        if (digits > 0 && !range)
            rs->content_length = v;
    }
    return n;
}

// Routes the answer's bytes either to the caller's buffer or to rs->body. Returning less than n
// makes libcurl end the transfer with a write error, and overflow tells s3_perform why.
size_t
s3_write_cb(char *buf, size_t size, size_t nitems, void *arg)
{
    S3WriteCtx *w = (S3WriteCtx *) arg;
    size_t      n = size * nitems;

    // Only a 2xx body may enter the caller's buffer. An error document goes into rs->body instead,
    // where s3_error_text can read it.
    if (w->rq->out && w->rs->http_status >= 200 && w->rs->http_status <= 299)
    {
        if (w->rs->out_len + (int64) n > w->rq->out_cap)
        {
            w->rs->overflow = true;
            return 0;
        }
        memcpy(w->rq->out + w->rs->out_len, buf, n);
        w->rs->out_len += n;
        return n;
    }
    if ((size_t) w->rs->body.len + n > (w->rq->out ? kErrorCap : kBodyCap))
    {
        w->rs->overflow = true;
        return 0;
    }
    // Grows the buffer by hand, because appendStringInfo raises when memory runs out. Doubling
    // keeps the number of copies low, and the extra byte is for the NUL that strstr and the XML
    // helpers rely on.
    if ((size_t) w->rs->body.len + n + 1 > (size_t) w->rs->body.maxlen)
    {
        /* no allocation here may raise: a longjmp must not cross libcurl */
        size_t      cap = Max((size_t) w->rs->body.maxlen * 2, (size_t) w->rs->body.len + n + 1);
        char       *p = (char *) repalloc_extended(w->rs->body.data, cap, MCXT_ALLOC_NO_OOM);

        if (p == NULL)
        {
            w->rs->overflow = true;
            return 0;
        }
        w->rs->body.data = p;
        w->rs->body.maxlen = (int) cap;
    }
    memcpy(w->rs->body.data + w->rs->body.len, buf, n);
    w->rs->body.len += n;
    w->rs->body.data[w->rs->body.len] = '\0';
    return n;
}

// Only looks at the pending flags, since handling the interrupt here would longjmp through
// libcurl. A non-zero result aborts the transfer, and CHECK_FOR_INTERRUPTS in s3_perform then
// raises the real cancel or shutdown.
int
s3_progress_cb(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return (InterruptPending && (QueryCancelPending || ProcDiePending)) ? 1 : 0;
}

// Signs and sends one request and fills rs. It raises if the exchange itself fails or the answer
// is too large, but returns normally for each HTTP status, so the caller must check rs->status.
// The order is fixed: resolve the target, hash the body, sign, send, release, and only then raise.
void
s3_perform(S3Request *rq, S3Response *rs)
{
    S3Target    t;
    S3SignInput in;
    S3Signed    sg;
    char        phash[65];
    char        ts[17];
    time_t      now = time(NULL);
    struct tm   tmv;
    char       *url;
    char      **lines;
    int         nlines = 0;
    S3WriteCtx  wctx = {rq, rs};
    CURL       *h;
    struct curl_slist *list = NULL;
    CURLcode    rc;
    bool        built = true;
    char        errbuf[CURL_ERROR_SIZE];

    s3_target(&t);
    // The response is readied before anything is sent, since the callbacks write into it.
    // content_length starts at -1 and body as an empty string, so it can be searched even if
    // nothing arrives.
    memset(rs, 0, sizeof(*rs));
    initStringInfo(&rs->body);
    rs->content_length = -1;

    // A request without a body is signed with the hash of zero bytes. The hash takes 64 hex digits
    // and a NUL, the 65 bytes of phash.
    if (!norvane::sha256_hex(rq->body ? rq->body : "", rq->body ? rq->body_len : 0, phash))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute SHA-256"));
    gmtime_r(&now, &tmv);
    // SigV4 wants UTC in this compact form: 16 characters and the NUL fill ts exactly.
    snprintf(ts, sizeof(ts), "%04d%02d%02dT%02d%02d%02dZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);

    memset(&in, 0, sizeof(in));
    in.method = rq->method;
    in.host = t.host;
    in.base = t.base;
    in.key = rq->key;
    // Copies the pointers, not the strings, so the request's strings must stay valid until signing
    // is done.
    memcpy(in.query, rq->query, sizeof(in.query));
    memcpy(in.hdrs, rq->hdrs, sizeof(in.hdrs));
    in.payload_hash = phash;
    in.timestamp = ts;
    in.region = t.region;
    in.akid = t.akid;
    in.secret = t.secret;
    in.token = t.token;
    if (!s3_sign(&in, &sg))
    {
        s3_sign_wipe(&sg);
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("could not compute HMAC-SHA256"));
    }

    // The URL is put together from the path and query that s3_sign returned, so what is sent has
    // the same encoding as what was signed.
    url = psprintf("%s://%s%s%s%s", t.scheme, t.host, sg.path, sg.query[0] ? "?" : "", sg.query);
    // At most four lines follow the signed ones, so nheaders + 5 leaves room for all.
    lines = (char **) palloc(sizeof(char *) * (sg.nheaders + 5));
    for (int i = 0; i < sg.nheaders; i++)
        lines[nlines++] = sg.header_lines[i];
    lines[nlines++] = sg.authorization;
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add itself. Without an Expect header there is no wait for a 100 answer before a large body.
    lines[nlines++] = (char *) "Expect:";
    lines[nlines++] = (char *) "Accept:";
    // Without this line libcurl would label the body as form data, its default when POSTFIELDS is
    // used.
    if (rq->body)
        lines[nlines++] = (char *) "Content-Type: application/octet-stream";

    // The flag is set only after success, so a failed start is tried again by the next request.
    if (!curl_ready)
    {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        {
            s3_sign_wipe(&sg);
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("could not initialize libcurl"));
        }
        curl_ready = true;
    }

    /*
     * From here to the clean-up nothing may raise: the easy handle, the
     * header list and the signature must be released and wiped on every
     * path, and libcurl's own calls and our callbacks never longjmp.
     */
    h = curl_easy_init();
    if (h == NULL)
    {
        s3_sign_wipe(&sg);
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("curl_easy_init failed"));
    }
    // curl_slist_append returns NULL without freeing the list, so the old head is kept in list and
    // can still be released below.
    for (int i = 0; i < nlines && built; i++)
    {
        struct curl_slist *l = curl_slist_append(list, lines[i]);

        if (l == NULL)
            built = false;
        else
            list = l;
    }
    errbuf[0] = '\0';
    if (built)
    {
        curl_easy_setopt(h, CURLOPT_URL, url);
        // Limits libcurl to the two schemes that s3_target accepts.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Otherwise libcurl would fold /./ and /../ in the path, and the path sent would differ
        // from the signed one.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        if (strcmp(rq->method, "HEAD") == 0)
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else if (strcmp(rq->method, "GET") == 0)
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        else
        {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq->method);
            // libcurl does not copy the body, so rq->body must stay in place during the transfer.
            // An empty but non-NULL body takes this branch too and is sent with length zero.
            if (rq->body)
            {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) rq->body_len);
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq->body);
            }
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "wirehall");
        // The signature covers the host and path, so it would not fit the target of a redirect. A
        // 3xx answer goes back to the caller as a status.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, s3_header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, rs);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, s3_write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &wctx);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, s3_progress_cb);
        // libcurl calls the progress callback only with NOPROGRESS off; without this line a cancel
        // would have to wait for the timeout.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long) s3_timeout_ms);
        // Connecting gets the whole limit but at most 10 seconds: a timeout of 30000 gives 10000,
        // one of 5000 stays 5000.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, (long) Min(s3_timeout_ms, 10000));
        // Keeps libcurl from using signals for its timeouts, which would get in the way of the
        // worker's own handlers.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        rc = curl_easy_perform(h);
        if (rc == CURLE_OK)
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rs->status);
    }
    else
        rc = CURLE_OUT_OF_MEMORY;
    // The handle still refers to the header list during the transfer, so the list is freed only
    // here.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    s3_sign_wipe(&sg);
    for (int i = 0; i < sg.nheaders; i++)
        pfree(sg.header_lines[i]);
    pfree(lines);

    // Comes before the checks of rc: a transfer aborted by s3_progress_cb should end as the cancel
    // that caused it, not as a failed connection.
    CHECK_FOR_INTERRUPTS();

    if (rc == CURLE_OK && !rs->overflow)
        return;
    // Tested before the general message, because libcurl reports an overflow only as a write
    // error.
    if (rs->overflow)
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 %s response is larger than expected", rq->method));
    ereport(ERROR, errcode(ERRCODE_CONNECTION_FAILURE),
            errmsg("S3 %s request failed: %s", rq->method,
                   errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

// Builds "Code: Message" from an S3 error document, or an empty string if there is none, as after
// a HEAD. If only one of the two is found, it stands alone without the colon.
char *
s3_error_text(S3Response *rs)
{
    char       *code = NULL;
    char       *msg = NULL;
    char       *t;
    size_t      n;

    if (rs->body.len > 0)
    {
        code = s3_xml_tag(rs->body.data, NULL, "Code");
        msg = s3_xml_tag(rs->body.data, NULL, "Message");
    }
    t = psprintf("%s%s%s", code ? code : "", (code && msg) ? ": " : "", msg ? msg : "");
    n = strlen(t);
    // At most 200 bytes are kept. The cut may fall inside a multibyte character, but the loop
    // below replaces each non-ASCII byte with a question mark, so the text stays valid in any
    // server encoding.
    if (n > 200)
        t[n = 200] = '\0';
    for (size_t i = 0; i < n; i++)
        if ((unsigned char) t[i] < 0x20 || (unsigned char) t[i] > 0x7e)
            t[i] = '?';
    return t;
}

// Sorts failures for the caller by SQLSTATE. 5xx and 429 become a connection failure, a state of
// the store that may pass; the rest, such as 403, are reported as a refused request.
pg_noreturn void
s3_fail(const char *what, S3Response *rs)
{
    char       *et = s3_error_text(rs);

    if (rs->status >= 500 || rs->status == 429)
        ereport(ERROR, errcode(ERRCODE_CONNECTION_FAILURE),
                errmsg("S3 is unavailable (%s: HTTP %ld%s%s)", what, rs->status,
                       et[0] ? " " : "", et));
    ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
            errmsg("S3 %s failed: HTTP %ld%s%s", what, rs->status, et[0] ? " " : "", et));
}

// Checks the answers that carry an XML body. Status 200 alone is not enough: S3 can send it first
// and report a failure in the body, as it does for long copies and for completing an upload.
// DeleteObjects also lists keys it could not delete as Error elements under a 200.
void
s3_check_xml_ok(const char *what, S3Response *rs)
{
    if (rs->status != 200)
        s3_fail(what, rs);
    if (rs->body.len > 0 && strstr(rs->body.data, "<Error>") != NULL)
    {
        char       *et = s3_error_text(rs);

        // With status 200 there is no 5xx to go by, so the two codes for a passing condition are
        // looked for in the body and given the same SQLSTATE as in s3_fail.
        if (strstr(rs->body.data, "InternalError") || strstr(rs->body.data, "SlowDown"))
            ereport(ERROR, errcode(ERRCODE_CONNECTION_FAILURE),
                    errmsg("S3 is unavailable (%s: %s)", what, et));
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 %s failed: %s", what, et));
    }
}

// For uploads, whose ETag comes in a header. The result is the string stored by s3_header_cb, not
// a copy.
char *
etag_or_fail(const char *what, S3Response *rs)
{
    if (rs->status != 200)
        s3_fail(what, rs);
    if (rs->etag == NULL || rs->etag[0] == '\0')
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 %s answered without an ETag", what));
    return rs->etag;
}

// Makes the value of a Content-MD5 header, against which S3 checks the body it received. 16 digest
// bytes become 24 base64 characters plus the NUL. data may be NULL only if len is 0.
char *
md5_base64(const char *data, int64 len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    char       *out = (char *) palloc(pg_b64_enc_len(16) + 1);
    int         n;

    if (EVP_Digest(data ? data : "", (size_t) len, md, &mdlen, EVP_md5(), NULL) != 1 ||
        mdlen != 16)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute MD5"));
    n = pg_b64_encode(md, 16, out, pg_b64_enc_len(16));
    if (n < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not encode MD5"));
    out[n] = '\0';
    return out;
}

// Gives /bucket/key, percent-encoded, for the copy-source header. The source is in the configured
// bucket, so copies stay within it.
char *
copy_source(const char *src_key)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoChar(&b, '/');
    s3_uri_encode(&b, s3_bucket ? s3_bucket : "", false);
    appendStringInfoChar(&b, '/');
    s3_uri_encode(&b, src_key, true);
    return b.data;
}

// HTTP ranges include their last byte, hence the -1: offset 100 and length 50 give bytes=100-149.
// len must be at least 1.
char *
range_text(int64 off, int64 len)
{
    return psprintf("bytes=" INT64_FORMAT "-" INT64_FORMAT, off, off + len - 1);
}

// Clears all slots so that unused ones are NULL. A NULL key addresses the bucket itself, as the
// list and multi-delete actions need.
void
rq_init(S3Request *rq, const char *method, const char *key)
{
    memset(rq, 0, sizeof(*rq));
    rq->method = method;
    rq->key = key;
}

} // namespace

/* ====================================================================== */
/* Settings                                                               */
/* ====================================================================== */

void
restapi_s3_define_gucs(void)
{
    // The settings change only with a configuration reload or restart. They have no check hooks,
    // so a bad endpoint, bucket or key is not refused on reload but raises in s3_target at the
    // next use.
    DefineCustomStringVariable("wirehall.storage_s3_endpoint",
                               "S3 endpoint URL for storage_backend = s3; empty means AWS S3 "
                               "of the region.",
                               "For a local S3-compatible server, for example "
                               "http://127.0.0.1:9000.",
                               &s3_endpoint, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.storage_s3_region",
                               "S3 region used for request signing.",
                               "On AWS, the bucket's region; S3-compatible stores often accept "
                               "any value (some expect \"auto\").",
                               &s3_region, "us-east-1", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.storage_s3_bucket",
                               "S3 bucket that holds Storage API object bytes (storage_backend = s3).",
                               NULL, &s3_bucket, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.storage_s3_prefix",
                               "Key prefix inside the S3 bucket (a '/' is added if missing).",
                               "Keys are <prefix><database oid>/<id[0:2]>/<object id>/<version>.",
                               &s3_prefix, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
    DefineCustomEnumVariable("wirehall.storage_s3_url_style",
                             "S3 addressing: path (endpoint/bucket/key), virtual "
                             "(bucket.endpoint/key) or auto.",
                             "auto uses virtual-hosted style for AWS (no endpoint set) and path "
                             "style otherwise.",
                             &s3_url_style, URL_AUTO, url_style_options, PGC_SIGHUP,
                             GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.storage_s3_access_key_id",
                               "S3 access key id (empty: the AWS_ACCESS_KEY_ID environment variable).",
                               NULL, &s3_access_key_id, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    // GUC_NO_SHOW_ALL keeps the value out of SHOW ALL, and show_masked covers a direct SHOW.
    DefineCustomStringVariable("wirehall.storage_s3_secret_access_key",
                               "S3 secret access key (empty: AWS_SECRET_ACCESS_KEY).  Always "
                               "shown as ********.",
                               NULL, &s3_secret_access_key, "", PGC_SIGHUP,
                               GUC_SUPERUSER_ONLY | GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE,
                               NULL, NULL, show_masked);
    DefineCustomStringVariable("wirehall.storage_s3_session_token",
                               "S3 session token for temporary credentials (empty: "
                               "AWS_SESSION_TOKEN).  Always shown as ********.",
                               NULL, &s3_session_token, "", PGC_SIGHUP,
                               GUC_SUPERUSER_ONLY | GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE,
                               NULL, NULL, show_masked);
    DefineCustomIntVariable("wirehall.storage_s3_timeout",
                            "Time limit for one S3 request (connecting: at most 10 s).",
                            "The worker serves one request at a time, so keep it short.",
                            &s3_timeout_ms, 30000, 1000, 600000, PGC_SIGHUP, GUC_UNIT_MS,
                            NULL, NULL, NULL);
    // The lower bound, 5120 kB, equals kMinPart.
    DefineCustomIntVariable("wirehall.storage_s3_part_size",
                            "Part size of S3 multipart uploads; larger objects are uploaded in parts.",
                            NULL, &s3_part_size_kb, 16384, 5120, 524288, PGC_SIGHUP, GUC_UNIT_KB,
                            NULL, NULL, NULL);
}

bool
restapi_s3_available(void)
{
    return true;
}

// Looks at the bucket only and does not raise. Credentials and the other values are checked by
// restapi_s3_check_ready or by the first request.
bool
restapi_s3_configured(void)
{
    return s3_bucket != NULL && s3_bucket[0] != '\0';
}

// The setting counts in kB: the default 16384 gives 16777216 bytes, or 16 MiB.
int64
restapi_s3_part_bytes(void)
{
    return Max((int64) s3_part_size_kb * 1024, kMinPart);
}

// Returns a palloc'd prefix that is either empty or ends in a slash, so callers can append to it
// directly: media becomes media/, while media/ stays as it is. A leading slash, a double slash, a
// backslash or two dots in a row raise an error.
char *
restapi_s3_key_prefix(void)
{
    const char *p = s3_prefix ? s3_prefix : "";
    size_t      n = strlen(p);

    if (n == 0)
        return pstrdup("");
    if (!printable(p) || n > 512 || p[0] == '/' || strstr(p, "..") || strchr(p, '\\') ||
        strstr(p, "//"))
        config_error("invalid wirehall.storage_s3_prefix");
    return p[n - 1] == '/' ? pstrdup(p) : psprintf("%s/", p);
}

// Runs all checks of the settings without contacting the store, so a mistake shows up before any
// object is touched. It raises on a bad value and otherwise returns the key prefix; the resolved
// target is dropped.
char *
restapi_s3_check_ready(void)
{
    S3Target    t;

    s3_target(&t);
    return restapi_s3_key_prefix();
}

// Signs with the service name fixed to s3. The result is palloc'd: 64 hex digits and the NUL.
char *
restapi_s3_sigv4(const char *secret, const char *date8, const char *region,
                 const char *string_to_sign)
{
    char       *out = (char *) palloc(65);

    if (!norvane::sigv4_signature(secret, date8, region, "s3", string_to_sign, out))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute HMAC-SHA256"));
    return out;
}

/* ====================================================================== */
/* Actions                                                                */
/* ====================================================================== */

bool
restapi_s3_stat(const char *key, int64 *size, char **etag)
{
    S3Request   rq;
    S3Response  rs;

    rq_init(&rq, "HEAD", key);
    s3_perform(&rq, &rs);
    // A missing object is a normal result here, not an error; size and etag are then left unset.
    if (rs.status == 404)
        return false;
    if (rs.status != 200)
        s3_fail("HeadObject", &rs);
    if (rs.content_length < 0)
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 HeadObject answered without a Content-Length"));
    *size = rs.content_length;
    // The ETag is optional for the caller, and it may come back NULL if the store sent none.
    if (etag)
        *etag = rs.etag;
    return true;
}

bool
restapi_s3_head(const char *key, int64 *size)
{
    return restapi_s3_stat(key, size, NULL);
}

// Reads exactly len bytes from off into buf, which must have room for them; anything else raises.
// After an error buf may already hold part of the data. A len below 1 sends nothing, as no HTTP
// range can express it.
void
restapi_s3_get_range(const char *key, int64 off, int64 len, char *buf)
{
    S3Request   rq;
    S3Response  rs;

    if (len < 1)
        return;
    rq_init(&rq, "GET", key);
    rq.hdrs[0] = "range";
    rq.hdrs[1] = range_text(off, len);
    rq.out = buf;
    rq.out_cap = len;
    s3_perform(&rq, &rs);
    if (rs.status == 404)
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("object data not found in S3"));
    // 200 means that the store ignored the range and sent the object from its start, which fits
    // only if off is 0. If the object is then longer than len, s3_write_cb has already stopped it
    // as an overflow.
    if (!(rs.status == 206 || (rs.status == 200 && off == 0)))
        s3_fail("GetObject", &rs);
    // The store shortens a range that passes the end of the object, so a short answer must be
    // caught here.
    if (rs.out_len != len)
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 GetObject returned " INT64_FORMAT " bytes instead of " INT64_FORMAT,
                       rs.out_len, len));
}

// An object that is already gone counts as deleted, so the call can be repeated.
void
restapi_s3_delete(const char *key)
{
    S3Request   rq;
    S3Response  rs;

    rq_init(&rq, "DELETE", key);
    s3_perform(&rq, &rs);
    if (rs.status != 200 && rs.status != 204 && rs.status != 404)
        s3_fail("DeleteObject", &rs);
}

// Deletes the keys, a list of C strings, in batches of up to 1000, the S3 limit for one request.
// 2500 keys make three requests of 1000, 1000 and 500. If a batch fails, the error leaves the
// earlier ones deleted and the later ones untouched.
void
restapi_s3_delete_many(List *keys)
{
    ListCell   *lc;
    int         n = 0;
    StringInfoData b;

    if (keys == NIL)
        return;
    if (list_length(keys) == 1)
    {
        restapi_s3_delete((const char *) linitial(keys));
        return;
    }
    initStringInfo(&b);
    foreach(lc, keys)
    {
        // n is 0 at the start and after each batch sent, so the buffer is reused with a fresh
        // document head. Quiet makes the store report only the keys that failed.
        if (n == 0)
        {
            resetStringInfo(&b);
            appendStringInfo(&b, "%s<Delete xmlns=\"%s\"><Quiet>true</Quiet>", kXmlDecl, kS3Ns);
        }
        appendStringInfo(&b, "<Object><Key>%s</Key></Object>",
                         s3_xml_escape((const char *) lfirst(lc)));
        // The second test sends the last, partly filled batch.
        if (++n == 1000 || lnext(keys, lc) == NULL)
        {
            S3Request   rq;
            S3Response  rs;

            appendStringInfoString(&b, "</Delete>");
            rq_init(&rq, "POST", NULL);
            rq.query[0] = "delete";
            rq.query[1] = "";
            rq.hdrs[0] = "content-md5";
            // S3 wants a checksum for this action. It must be taken after the closing tag was
            // added, or it would not match the body.
            rq.hdrs[1] = md5_base64(b.data, b.len);
            rq.body = b.data;
            rq.body_len = b.len;
            s3_perform(&rq, &rs);
            s3_check_xml_ok("DeleteObjects", &rs);
            n = 0;
        }
    }
}

// Starts a multipart upload and returns its id. From then on the store keeps the parts until the
// upload is completed or aborted, so the caller owns the duty to do one of the two.
char *
restapi_s3_mpu_create(const char *key)
{
    S3Request   rq;
    S3Response  rs;
    char       *id;

    rq_init(&rq, "POST", key);
    rq.query[0] = "uploads";
    rq.query[1] = "";
    // Empty, not NULL, so that the POST goes out as one with a body of length zero.
    rq.body = "";
    rq.body_len = 0;
    s3_perform(&rq, &rs);
    s3_check_xml_ok("CreateMultipartUpload", &rs);
    id = s3_xml_tag(rs.body.data, NULL, "UploadId");
    // The id goes into the query of each later request, so it is checked like a setting, though it
    // comes from the store.
    if (id == NULL || id[0] == '\0' || !printable(id) || strlen(id) > 1024)
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 CreateMultipartUpload answered without a valid UploadId"));
    return id;
}

// Uploads one part and returns its ETag, which the caller must keep in part order for
// restapi_s3_mpu_complete. Part numbers begin at 1.
char *
restapi_s3_mpu_part(const char *key, const char *upload_id, int part, const char *data, int64 len)
{
    S3Request   rq;
    S3Response  rs;

    rq_init(&rq, "PUT", key);
    // The names are given in sorted order, as in SigV4's canonical query; partNumber comes before
    // uploadId.
    rq.query[0] = "partNumber";
    rq.query[1] = psprintf("%d", part);
    rq.query[2] = "uploadId";
    rq.query[3] = upload_id;
    rq.hdrs[0] = "content-md5";
    rq.hdrs[1] = md5_base64(data, len);
    rq.body = data ? data : "";
    rq.body_len = (size_t) len;
    s3_perform(&rq, &rs);
    return etag_or_fail("UploadPart", &rs);
}

// Like restapi_s3_mpu_part, but the store takes the bytes from another object, so none pass
// through the worker. The request has no body.
char *
restapi_s3_mpu_part_copy(const char *key, const char *upload_id, int part, const char *src_key,
                         int64 off, int64 len)
{
    S3Request   rq;
    S3Response  rs;
    char       *etag;

    rq_init(&rq, "PUT", key);
    rq.query[0] = "partNumber";
    rq.query[1] = psprintf("%d", part);
    rq.query[2] = "uploadId";
    rq.query[3] = upload_id;
    rq.hdrs[0] = "x-amz-copy-source";
    rq.hdrs[1] = copy_source(src_key);
    rq.hdrs[2] = "x-amz-copy-source-range";
    rq.hdrs[3] = range_text(off, len);
    s3_perform(&rq, &rs);
    s3_check_xml_ok("UploadPartCopy", &rs);
    // For a copied part the ETag comes in the XML body, not in a header as for an uploaded part.
    etag = s3_xml_tag(rs.body.data, NULL, "ETag");
    if (etag == NULL || etag[0] == '\0')
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 UploadPartCopy answered without an ETag"));
    return etag;
}

// Joins the parts into the object. The position in etags gives the part number, so the list must
// hold the parts in upload order without gaps. Returns the ETag of the finished object.
char *
restapi_s3_mpu_complete(const char *key, const char *upload_id, List *etags)
{
    S3Request   rq;
    S3Response  rs;
    StringInfoData b;
    ListCell   *lc;
    int         i = 0;
    char       *etag;

    initStringInfo(&b);
    appendStringInfo(&b, "%s<CompleteMultipartUpload xmlns=\"%s\">", kXmlDecl, kS3Ns);
    foreach(lc, etags)
        appendStringInfo(&b, "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", ++i,
                         s3_xml_escape((const char *) lfirst(lc)));
    appendStringInfoString(&b, "</CompleteMultipartUpload>");
    rq_init(&rq, "POST", key);
    rq.query[0] = "uploadId";
    rq.query[1] = upload_id;
    rq.body = b.data;
    rq.body_len = b.len;
    s3_perform(&rq, &rs);
    // A failure while joining can come under status 200, so the body is searched for an error
    // before the ETag is trusted.
    s3_check_xml_ok("CompleteMultipartUpload", &rs);
    etag = s3_xml_tag(rs.body.data, NULL, "ETag");
    if (etag == NULL || etag[0] == '\0')
        ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                errmsg("S3 CompleteMultipartUpload answered without an ETag"));
    return etag;
}

// Drops the upload and its parts. 404 means the upload no longer exists and counts as done; other
// failures raise, so a caller that is already handling an error must catch them.
void
restapi_s3_mpu_abort(const char *key, const char *upload_id)
{
    S3Request   rq;
    S3Response  rs;

    rq_init(&rq, "DELETE", key);
    rq.query[0] = "uploadId";
    rq.query[1] = upload_id;
    s3_perform(&rq, &rs);
    if (rs.status != 200 && rs.status != 204 && rs.status != 404)
        s3_fail("AbortMultipartUpload", &rs);
}

// Copies inside the store and returns the new ETag. size must be the real size of the source,
// since it selects the method and sets the part ranges.
char *
restapi_s3_copy(const char *src_key, const char *dst_key, int64 size)
{
    char       *etag;

    if (size <= kMaxCopy)
    {
        S3Request   rq;
        S3Response  rs;

        rq_init(&rq, "PUT", dst_key);
        rq.hdrs[0] = "x-amz-copy-source";
        rq.hdrs[1] = copy_source(src_key);
        s3_perform(&rq, &rs);
        s3_check_xml_ok("CopyObject", &rs);
        etag = s3_xml_tag(rs.body.data, NULL, "ETag");
        if (etag == NULL || etag[0] == '\0')
            ereport(ERROR, errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                    errmsg("S3 CopyObject answered without an ETag"));
        return etag;
    }
    else
    {
        /* an unfinished upload left by a failure here is collected later */
        char       *upload_id = restapi_s3_mpu_create(dst_key);
        List       *etags = NIL;
        int         part = 0;

        // An object of 5.5 GiB gives six parts, five of 1 GiB and a last one of 0.5 GiB.
        for (int64 off = 0; off < size; off += kCopyPart)
        {
            int64       n = Min(kCopyPart, size - off);

            etags = lappend(etags, restapi_s3_mpu_part_copy(dst_key, upload_id, ++part, src_key,
                                                            off, n));
            CHECK_FOR_INTERRUPTS();
        }
        return restapi_s3_mpu_complete(dst_key, upload_id, etags);
    }
}

// Stores data under key and returns the ETag. Up to one part size, including an empty object, it
// is a single PUT; above that a multipart upload. With 16 MiB parts, 40 MiB go up as 16, 16 and 8,
// while exactly 16 MiB is still one PUT.
char *
restapi_s3_put(const char *key, const char *data, int64 len)
{
    // The part size is read once, so all parts of this upload use the same one. result is volatile
    // because it is set inside PG_TRY and read after it.
    volatile int64 part_bytes = restapi_s3_part_bytes();
    char       *upload_id;
    char       *volatile result = NULL;
    MemoryContext cxt = CurrentMemoryContext;

    if (len <= part_bytes)
    {
        S3Request   rq;
        S3Response  rs;

        rq_init(&rq, "PUT", key);
        rq.hdrs[0] = "content-md5";
        rq.hdrs[1] = md5_base64(data, len);
        rq.body = data ? data : "";
        rq.body_len = (size_t) len;
        s3_perform(&rq, &rs);
        return etag_or_fail("PutObject", &rs);
    }

    // Created before PG_TRY: if this fails, there is no upload to abort.
    upload_id = restapi_s3_mpu_create(key);
    PG_TRY();
    {
        List       *etags = NIL;
        int         part = 0;

        for (int64 off = 0; off < len; off += part_bytes)
        {
            int64       n = Min(part_bytes, len - off);

            etags = lappend(etags, restapi_s3_mpu_part(key, upload_id, ++part, data + off, n));
            CHECK_FOR_INTERRUPTS();
        }
        result = restapi_s3_mpu_complete(key, upload_id, etags);
    }
    PG_CATCH();
    {
        ErrorData  *first;

        // CopyErrorData must not run in the error context, which FlushErrorState then empties. The
        // first error is saved this way so that the abort, itself a full request, starts with a
        // clean error state.
        MemoryContextSwitchTo(cxt);
        first = CopyErrorData();
        FlushErrorState();
        /* the store keeps the parts of an unfinished upload until it is aborted */
        PG_TRY();
        {
            restapi_s3_mpu_abort(key, upload_id);
        }
        PG_CATCH();
        {
            MemoryContextSwitchTo(cxt);
            // A failure of the abort is dropped, as the first error tells the caller more.
            FlushErrorState();
        }
        PG_END_TRY();
        ReThrowError(first);
    }
    PG_END_TRY();
    return result;
}

// Returns one page of keys under prefix, with their times, as RestApiS3Entry items whose upload_id
// stays NULL. If truncated comes back true, the caller can pass the last key as start_after for
// the next page.
List *
restapi_s3_list(const char *prefix, const char *start_after, int max_keys, bool *truncated)
{
    S3Request   rq;
    S3Response  rs;
    List       *out = NIL;
    const char *p;
    char       *tr;
    int         q = 0;

    rq_init(&rq, "GET", NULL);
    /* SigV4 canonical order: list-type, max-keys, prefix, start-after */
    rq.query[q++] = "list-type";
    rq.query[q++] = "2";
    rq.query[q++] = "max-keys";
    // Clamped to 1 to 1000, the most S3 returns in one page.
    rq.query[q++] = psprintf("%d", Max(1, Min(max_keys, 1000)));
    rq.query[q++] = "prefix";
    rq.query[q++] = prefix ? prefix : "";
    if (start_after && start_after[0])
    {
        rq.query[q++] = "start-after";
        rq.query[q++] = start_after;
    }
    s3_perform(&rq, &rs);
    s3_check_xml_ok("ListObjectsV2", &rs);

    p = rs.body.data;
    // Walks the answer entry by entry. z marks the end of the current one and bounds the tag
    // lookups, so a tag missing here is not taken from the next entry. An entry without its end
    // ends the walk.
    while ((p = strstr(p, "<Contents>")) != NULL)
    {
        const char *z = strstr(p, "</Contents>");
        char       *key;
        char       *time;

        if (z == NULL)
            break;
        key = s3_xml_tag(p, z, "Key");
        time = s3_xml_tag(p, z, "LastModified");
        if (key && time)
        {
            RestApiS3Entry *e = (RestApiS3Entry *) palloc0(sizeof(RestApiS3Entry));

            e->key = key;
            e->time = time;
            out = lappend(out, e);
        }
        // 11 is the length of the closing Contents tag.
        p = z + 11;
    }
    tr = s3_xml_tag(rs.body.data, NULL, "IsTruncated");
    *truncated = tr != NULL && strcmp(tr, "true") == 0;
    return out;
}

// Returns the unfinished uploads under prefix, with key, upload id and start time, which is what
// restapi_s3_mpu_abort needs to remove them. One call fetches one page of at most 1000.
List *
restapi_s3_list_uploads(const char *prefix, int max_uploads)
{
    S3Request   rq;
    S3Response  rs;
    List       *out = NIL;
    const char *p;

    rq_init(&rq, "GET", NULL);
    rq.query[0] = "max-uploads";
    rq.query[1] = psprintf("%d", Max(1, Min(max_uploads, 1000)));
    rq.query[2] = "prefix";
    rq.query[3] = prefix ? prefix : "";
    rq.query[4] = "uploads";
    rq.query[5] = "";
    s3_perform(&rq, &rs);
    /*
     * Some S3-compatible stores do not list unfinished uploads at all; their
     * uploads cannot be found this way, and that must not stop the rest of a
     * collection.
     */
    if (rs.status == 501)
        return NIL;
    s3_check_xml_ok("ListMultipartUploads", &rs);

    p = rs.body.data;
    while ((p = strstr(p, "<Upload>")) != NULL)
    {
        const char *z = strstr(p, "</Upload>");
        char       *key;
        char       *uid;
        char       *time;

        if (z == NULL)
            break;
        key = s3_xml_tag(p, z, "Key");
        uid = s3_xml_tag(p, z, "UploadId");
        time = s3_xml_tag(p, z, "Initiated");
        // An entry that lacks one of the three values is left out, since it could be neither dated
        // nor aborted.
        if (key && uid && time)
        {
            RestApiS3Entry *e = (RestApiS3Entry *) palloc0(sizeof(RestApiS3Entry));

            e->key = key;
            e->upload_id = uid;
            e->time = time;
            out = lappend(out, e);
        }
        // 9 is the length of the closing Upload tag.
        p = z + 9;
    }
    return out;
}
