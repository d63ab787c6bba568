/*
 * bucketlink_transport.cpp: the pieces every provider client shares: one
 * libcurl transfer, the endpoint rule, percent-encoding, config reading and
 * the small XML scanner of the listing documents.
 *
 * A transfer never follows a redirect (a 3xx is a failed request) and never
 * speaks plain http to anything but a loopback address, so a credential or
 * an answer cannot send object data or signed headers elsewhere. libcurl
 * calls back only into the suite's shared client, which stores bytes in
 * malloc'd memory: nothing in a callback can raise a server error through
 * libcurl's frames.
 */
#include <cstdlib>

extern "C" {
#include "postgres.h"
#include "miscadmin.h"
#include "utils/memutils.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "varatt.h"
}

#include "bucketlink.h"
#include "norvane/http_client.h"

namespace {

// Leaves room for the varlena header, so a body at the limit still fits one palloc: VARHDRSZ +
// MAX_BODY is MaxAllocSize - 1.
constexpr size_t MAX_BODY = MaxAllocSize - VARHDRSZ - 1;

// Expects the authority part alone, with or without a port. In "[::1]:9000" the closing bracket is
// at index 4, so the length test sees 4 - 0 - 1 = 3 characters. Another spelling of the same IPv6
// address is not recognised.
bool
is_loopback_host(const char *authority)
{
    const char *h = authority;
    size_t      len;

    if (*h == '[')
    {
        const char *e = strchr(h, ']');

        return e && (size_t) (e - h - 1) == 3 && strncmp(h + 1, "::1", 3) == 0;
    }
    len = strcspn(h, ":");
    if (len == 9 && pg_strncasecmp(h, "localhost", 9) == 0)
        return true;
    // The prefix alone is not enough: "127.example.com" is an ordinary DNS name, so the rest of
    // the host up to the port must be digits and dots.
    if (len >= 4 && strncmp(h, "127.", 4) == 0)
    {
        for (size_t i = 4; i < len; i++)
            if (!(isdigit((unsigned char) h[i]) || h[i] == '.'))
                return false;
        return true;
    }
    return false;
}

// One flag per server process. It is set only after curl_global_init() succeeds, so a failed start
// is tried again by the next transfer.
bool        curl_ready = false;

} // namespace

// Returns a zeroed entry that is already counted. The pointer holds only until the next call,
// because growing the array may move it.
BucketlinkListResult *
bucketlink_list_add(BucketlinkList *l)
{
    if (l->items == NULL)
    {
        l->cap = 64;
        l->items = (BucketlinkListResult *) palloc0(sizeof(BucketlinkListResult) * l->cap);
    }
    else if (l->count == l->cap)
    {
        // repalloc leaves the added half uninitialised. Going from 64 to 128 entries, the memset
        // clears entries 64 to 127, and cap is doubled only after both lines have used the old
        // value.
        l->items = (BucketlinkListResult *)
            repalloc(l->items, sizeof(BucketlinkListResult) * l->cap * 2);
        memset(l->items + l->cap, 0, sizeof(BucketlinkListResult) * l->cap);
        l->cap *= 2;
    }
    return &l->items[l->count++];
}

// A missing key, a value that is not a string and an empty string all come back as NULL, so
// callers have one case for "not set". The limit counts bytes, and 0 or less means no limit. The
// result is a palloc'd, terminated copy, since strings inside a Jsonb carry no terminator.
char *
bucketlink_config_get(Jsonb *config, const char *key, int limit)
{
    JsonbValue  k;
    JsonbValue *v;
    int         len;

    if (config == NULL || !JB_ROOT_IS_OBJECT(config))
        return NULL;
    k.type = jbvString;
    k.val.string.val = (char *) key;
    k.val.string.len = (int) strlen(key);
    v = findJsonbValueFromContainer(&config->root, JB_FOBJECT, &k);
    if (v == NULL || v->type != jbvString || v->val.string.len == 0)
        return NULL;
    len = v->val.string.len;
    if (limit > 0 && len > limit)
        len = limit;
    return pnstrdup(v->val.string.val, len);
}

void
bucketlink_parse_endpoint(const char *endpoint, const char *what, BucketlinkEndpoint *out)
{
    const char *sep = strstr(endpoint, "://");
    const char *auth = endpoint;

    if (sep)
    {
        out->scheme = pnstrdup(endpoint, sep - endpoint);
        auth = sep + 3;
    }
    else
        out->scheme = pstrdup("https");
    out->authority = pnstrdup(auth, strcspn(auth, "/?#"));
    for (char *p = out->scheme; *p; p++)
        *p = pg_ascii_tolower(*p);

    if (out->authority[0] == '\0' || strchr(out->authority, '@') ||
        strcspn(out->authority, " \t\r\n\\") != strlen(out->authority))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("bucketlink: %s \"%s\" is not a valid endpoint", what, endpoint),
                 errhint("Give a URL such as https://host:port or a bare host name.")));
    if (strcmp(out->scheme, "https") == 0)
        return;
    if (strcmp(out->scheme, "http") == 0 && is_loopback_host(out->authority))
        return;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("bucketlink: %s \"%s\" must use https", what, endpoint),
             errdetail("Plain http is allowed only to loopback addresses.")));
}

// Appends to buf without resetting it. Bytes are encoded one at a time, so a UTF-8 "é" (C3 A9)
// becomes "%C3%A9". With keep_slash a "/" stays a path separator; without it the slash becomes
// "%2F", as a query value needs.
void
bucketlink_uri_encode(StringInfo buf, const char *s, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";

    // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
    // into hex.
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
    {
        unsigned char c = *p;

        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
            appendStringInfoChar(buf, (char) c);
        else
        {
            appendStringInfoChar(buf, '%');
            appendStringInfoChar(buf, hex[c >> 4]);
            appendStringInfoChar(buf, hex[c & 15]);
        }
    }
}

// Works in place, which is possible because each replacement is shorter than its entity, so w
// never passes r. The output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<". Unlisted
// entities and numeric references stay as they are.
void
bucketlink_xml_unescape(char *s)
{
    static const struct
    {
        const char *ent;
        char        ch;
    }           ents[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    char       *w = s;

    for (char *r = s; *r;)
    {
        bool        done = false;

        if (*r == '&')
            for (const auto &e : ents)
            {
                size_t      n = strlen(e.ent);

                if (strncmp(r, e.ent, n) == 0)
                {
                    *w++ = e.ch;
                    r += n;
                    done = true;
                    break;
                }
            }
        if (!done)
            *w++ = *r++;
    }
    *w = '\0';
}

// Finds the first element with this exact tag between from and end and returns a palloc'd copy of
// its raw text, with entities still escaped. An opening tag with attributes does not match. To
// walk repeated elements, pass the position stored in after as the next from; it is left untouched
// when NULL is returned.
char *
bucketlink_xml_text(const char *from, const char *end, const char *tag, int limit,
                    const char **after)
{
    char       *open = psprintf("<%s>", tag);
    char       *close = psprintf("</%s>", tag);
    const char *s = from;
    const char *b;
    const char *e;
    int         len;

    for (;;)
    {
        // memmem takes explicit lengths, so the search stops at end and the caller can confine it
        // to one enclosing element.
        s = (const char *) memmem(s, end - s, open, strlen(open));
        if (s == NULL)
            return NULL;
        b = s + strlen(open);
        e = (const char *) memmem(b, end - b, close, strlen(close));
        if (e == NULL)
            return NULL;
        break;
    }
    if (after)
        *after = e + strlen(close);
    len = (int) (e - b);
    if (limit > 0 && len > limit)
        len = limit;
    return pnstrdup(b, len);
}

// The list is malloc'd by libcurl, outside any memory context. bucketlink_transfer() only reads
// it, so the caller has to free it after the transfer.
struct curl_slist *
bucketlink_headers(const char *const *lines, int n)
{
    struct curl_slist *list = NULL;

    for (int i = 0; i < n; i++)
        if (!norvane_http_header_add(&list, lines[i]))
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                            errmsg("out of memory"),
                            errdetail("Could not build the headers of an HTTP request.")));
    return list;
}

// Failures come back in two ways. Setup trouble and lack of memory raise an error; a failed
// transfer or a status outside 200 to 299 gives a WARNING and ok = false. Status then tells them
// apart: 0 means no complete answer, while 404, for instance, is the server's reply. On success
// body is a palloc'd bytea, possibly empty.
BucketlinkResponse
bucketlink_transfer(const char *who, const char *method, const char *url, const char *shown_url,
                    struct curl_slist *headers, const char *body, size_t body_len, long timeout_s)
{
    BucketlinkResponse r = {false, 0, NULL};
    NorvaneHttpBuf rb;
    NorvaneHttpOptions opts;
    NorvaneHttpXfer xfer;
    CURL       *h;
    CURLcode    rc;

    if (!curl_ready)
    {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            ereport(ERROR, (errmsg("%s: could not initialise libcurl", who)));
        curl_ready = true;
    }
    memset(&rb, 0, sizeof(rb));
    rb.limit = MAX_BODY;
    memset(&opts, 0, sizeof(opts));
    // Plain http is let through here because the loopback rule was applied earlier, in
    // bucketlink_parse_endpoint(); this function does not check the URL again.
    opts.protocols = "http,https";
    opts.timeout_ms = timeout_s * 1000L;

    h = curl_easy_init();
    if (h == NULL || !norvane_http_setup(h, &opts, &xfer))
    {
        curl_easy_cleanup(h);
        ereport(ERROR, (errmsg("%s: could not create a transfer handle", who)));
    }
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, norvane_http_write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &rb);
    /* the path goes out as signed: "." and ".." in a key name stay part of it */
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // A method other than PUT, POST or DELETE goes out as libcurl's default GET, and body is used
    // only by PUT and POST.
    if (strcmp(method, "PUT") == 0)
    {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        // POSTFIELDS supplies the body and would make the request a POST; CUSTOMREQUEST changes
        // just the verb. libcurl keeps the pointer without copying, so body must stay valid until
        // the transfer ends. The explicit size lets the data contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body_len);
    }
    else if (strcmp(method, "POST") == 0)
    {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body_len);
    }
    else if (strcmp(method, "DELETE") == 0)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");

    rc = curl_easy_perform(h);
    if (rc == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);

    if (rc != CURLE_OK)
    {
        char        msg[CURL_ERROR_SIZE + 64];

        /* libcurl's message may quote the address; show only its own words */
        strlcpy(msg, rb.too_large ? "response too large" : curl_easy_strerror(rc), sizeof(msg));
        // Freed before the interrupt check, which may leave the function by a longjmp and would
        // otherwise strand the malloc'd buffer.
        norvane_http_buf_free(&rb);
        CHECK_FOR_INTERRUPTS();
        ereport(WARNING, (errmsg("%s: curl error: %s", who, msg)));
        return r;
    }
    if (r.status < 200 || r.status > 299)
    {
        norvane_http_buf_free(&rb);
        ereport(WARNING, (errmsg("%s: HTTP %ld for %s", who, r.status, shown_url)));
        return r;
    }

    /* the malloc'd buffer must not outlive a failed allocation */
    bytea      *out = (bytea *) palloc_extended(VARHDRSZ + rb.len, MCXT_ALLOC_NO_OOM);

    if (out == NULL)
    {
        norvane_http_buf_free(&rb);
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    }
    SET_VARSIZE(out, VARHDRSZ + rb.len);
    if (rb.len > 0)
        memcpy(VARDATA(out), rb.data, rb.len);
    norvane_http_buf_free(&rb);
    r.ok = true;
    r.body = out;
    return r;
}
