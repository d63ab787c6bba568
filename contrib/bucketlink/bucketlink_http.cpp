/*
 * bucketlink_http.cpp: Google Cloud Storage (JSON API, OAuth 2.0 service
 * account token) and Azure Blob Storage (shared access signature) clients.
 *
 * Object and blob names are percent-encoded wherever they enter a path or a
 * query. The shared access signature and tokens never appear in a message:
 * addresses are shown with their query replaced by "?...".
 */
#include <ctime>

extern "C" {
#include "postgres.h"
#include "common/base64.h"
#include "nodes/miscnodes.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/fmgrprotos.h"
#include "utils/jsonb.h"
#include "varatt.h"
}

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "bucketlink.h"

namespace {

constexpr const char *GCS_API = "https://storage.googleapis.com";
constexpr const char *GCS_TOKEN_URI = "https://oauth2.googleapis.com/token";
constexpr const char *GCS_SCOPE = "https://www.googleapis.com/auth/devstorage.read_write";

char *
shown(const char *url)
{
    const char *q = strpbrk(url, "?#");

    return q ? psprintf("%.*s?...", (int) (q - url), url) : pstrdup(url);
}

// Encodes as standard base64 first, then rewrites the text in place into the URL alphabet without
// padding that a JWT needs. The single byte 0xFB gives "+w==", which becomes "-w". Rewriting in
// place works because w never runs ahead of i.
char *
b64url(const unsigned char *d, int len)
{
    // One byte more than the encoded length, because pg_b64_encode writes no terminator and the
    // loop's result needs one.
    char       *out = (char *) palloc(pg_b64_enc_len(len) + 1);
    int         n = pg_b64_encode(d, len, out, pg_b64_enc_len(len));
    int         w = 0;

    for (int i = 0; i < n; i++)
    {
        char        c = out[i];

        if (c == '=')
            continue;
        out[w++] = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    out[w] = '\0';
    return out;
}

/* Parses JSON without raising: NULL for text that is not JSON. */
Jsonb *
json_parse_soft(const char *text)
{
    // The node tag lets jsonb_in recognise a soft error context: a syntax error is recorded here
    // and the call returns false. Errors of other kinds, such as out of memory, still raise.
    ErrorSaveContext escontext = {T_ErrorSaveContext};
    Datum       d;

    if (!DirectInputFunctionCallSafe(jsonb_in, (char *) text, InvalidOid, -1,
                                     (Node *) &escontext, &d))
        return NULL;
    return DatumGetJsonbP(d);
}

// VARDATA and VARSIZE hold only for a value with a plain four-byte header, so do not pass a short
// or compressed bytea. The text ends at the first zero byte if the body contains one.
char *
bytea_cstring(bytea *b)
{
    return pnstrdup(VARDATA(b), VARSIZE(b) - VARHDRSZ);
}

char *
gcs_base(Jsonb *config)
{
    char       *endpoint = bucketlink_config_get(config, "endpoint", 255);
    BucketlinkEndpoint ep;

    if (endpoint == NULL)
        return pstrdup(GCS_API);
    bucketlink_parse_endpoint(endpoint, "GCS endpoint", &ep);
    return psprintf("%s://%s", ep.scheme, ep.authority);
}

char *
gcs_token_uri(Jsonb *config)
{
    char       *uri = bucketlink_config_get(config, "token_uri", 511);
    BucketlinkEndpoint ep;

    if (uri == NULL)
        return pstrdup(GCS_TOKEN_URI);
    // Called for its checks alone; ep is not used afterwards.
    bucketlink_parse_endpoint(uri, "GCS token_uri", &ep);
    /* the path matters here; the rule above only vets scheme and host */
    return uri;
}

// Trades a JWT signed with the account's own key for an access token. Nothing is cached, so each
// GCS operation costs a token exchange before its own transfer. NULL means that no token was
// obtained and a WARNING has been given; a refused token_uri raises instead.
char *
gcs_get_access_token(Jsonb *config)
{
    char       *email = bucketlink_config_get(config, "client_email", 255);
    char       *pem = bucketlink_config_get(config, "private_key", 4095);
    char       *token_uri;
    StringInfoData claims;
    StringInfoData input;
    long        now = (long) time(NULL);
    const char *hdr = "{\"alg\":\"RS256\",\"typ\":\"JWT\"}";
    unsigned char sig[1024];
    size_t      siglen = sizeof(sig);
    bool        signed_ok = false;

    if (email == NULL || pem == NULL)
    {
        ereport(WARNING, (errmsg("bucketlink_http: GCS config missing client_email or private_key")));
        return NULL;
    }
    token_uri = gcs_token_uri(config);

    initStringInfo(&claims);
    appendStringInfoString(&claims, "{\"iss\":");
    // escape_json adds the surrounding quotes and escapes the value, so a quote or backslash in
    // the configured address cannot break the claims object.
    escape_json(&claims, email);
    appendStringInfoString(&claims, ",\"scope\":");
    escape_json(&claims, GCS_SCOPE);
    appendStringInfoString(&claims, ",\"aud\":");
    // The audience is the very string the assertion is later posted to, so both must keep coming
    // from token_uri.
    escape_json(&claims, token_uri);
    // The assertion expires 3600 seconds after it is issued, the longest lifetime Google accepts:
    // issued at 1700000000, it ends at 1700003600.
    appendStringInfo(&claims, ",\"exp\":%ld,\"iat\":%ld}", now + 3600, now);

    initStringInfo(&input);
    appendStringInfoString(&input, b64url((const unsigned char *) hdr, strlen(hdr)));
    appendStringInfoChar(&input, '.');
    // From here input holds "header.claims", exactly the bytes to be signed. The second dot and
    // the signature may be appended only after signing.
    appendStringInfoString(&input, b64url((const unsigned char *) claims.data, claims.len));

    BIO        *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY   *key = bio ? PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL) : NULL;

    if (bio)
        BIO_free(bio);
    // The memory BIO reads pem in place without copying it, so the text can be cleared only once
    // the key is parsed. Clearing before the NULL test covers a failed parse as well.
    explicit_bzero(pem, strlen(pem));
    if (key == NULL)
    {
        ereport(WARNING, (errmsg("bucketlink_http: GCS: failed to load private key")));
        return NULL;
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();

    // The first EVP_DigestSignFinal has no buffer and only stores the size needed in siglen. That
    // size is checked against sig before the second call writes there. A 2048-bit RSA key needs
    // 256 bytes, and the 1024 available are enough for 8192 bits. A NULL md stops the chain at its
    // first test.
    if (md && EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, key) == 1 &&
        EVP_DigestSignUpdate(md, input.data, input.len) == 1 &&
        EVP_DigestSignFinal(md, NULL, &siglen) == 1 && siglen <= sizeof(sig) &&
        EVP_DigestSignFinal(md, sig, &siglen) == 1)
        signed_ok = true;
    // Memory contexts do not release OpenSSL objects, so both are freed before anything below can
    // raise. EVP_MD_CTX_free accepts NULL, which covers a failed allocation.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!signed_ok)
    {
        ereport(WARNING, (errmsg("bucketlink_http: GCS: failed to sign the token request")));
        return NULL;
    }
    appendStringInfoChar(&input, '.');
    appendStringInfoString(&input, b64url(sig, (int) siglen));

    StringInfoData form;

    initStringInfo(&form);
    appendStringInfoString(&form, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=");
    appendStringInfoString(&form, input.data);  /* base64url needs no encoding */

    const char *form_type = "Content-Type: application/x-www-form-urlencoded";
    struct curl_slist *hdrs = bucketlink_headers(&form_type, 1);
    BucketlinkResponse r;

    // The header list is libcurl's own memory, which transaction cleanup would not free, so it has
    // to be released even when the transfer or shown() raises.
    PG_TRY();
    {
        r = bucketlink_transfer("bucketlink_http", "POST", token_uri, shown(token_uri), hdrs,
                                form.data, form.len, 10);
    }
    PG_FINALLY();
    {
        curl_slist_free_all(hdrs);
    }
    PG_END_TRY();
    explicit_bzero(form.data, form.len);
    if (!r.ok)
        return NULL;

    char       *text = bytea_cstring(r.body);
    Jsonb      *j = json_parse_soft(text);
    // The reply is a JSON object like a credential's config, so the same reader serves for it. A
    // reply that is not JSON leaves j NULL and is handled like one without a token.
    char       *tok = j ? bucketlink_config_get(j, "access_token", 511) : NULL;

    if (tok == NULL)
        ereport(WARNING, (errmsg("bucketlink_http: GCS token exchange failed: %s", text)));
    return tok;
}

// What build() hands to run(): one request that is ready to send. Callers must test bad first,
// because url is still NULL when it is set.
struct Req
{
    const char *method;
    char       *url;
    bool        bad;
    /* header lines gathered before the list is built */
    const char *lines[6];
    // An Azure put uses the most entries, five: version, blob type, content type, length and
    // "Expect:". Check the size of lines before adding another header.
    int         nlines;
    // Points to the same string as one entry of lines, not to a copy. It stays NULL for Azure,
    // whose signature travels in the address.
    char       *secret;         /* the line zeroed once libcurl copied it */
};

void
split_gcs(const char *uri, char **bucket, char **object)
{
    const char *p = uri;
    const char *slash;

    if (pg_strncasecmp(p, "gcs://", 6) == 0)
        p += 6;
    slash = strchr(p, '/');
    *bucket = pnstrdup(p, Min(slash ? (size_t) (slash - p) : strlen(p), (size_t) 255));
    *object = pnstrdup(slash ? slash + 1 : "", 1023);
}

/* azure://account/container/blob: only the blob part counts. */
char *
azure_blob(const char *uri)
{
    const char *p = uri;
    const char *s1;
    const char *s2;

    if (pg_strncasecmp(p, "azure://", 8) == 0)
        p += 8;
    s1 = strchr(p, '/');
    s2 = s1 ? strchr(s1 + 1, '/') : NULL;
    return pnstrdup(s2 ? s2 + 1 : "", 1023);
}

/*
 * The Blob service address of the credential's account: under a configured
 * endpoint path-style (endpoint/account/container), otherwise the account's
 * own host (https://account.blob.core.windows.net/container).
 */
char *
azure_container_url(Jsonb *config)
{
    char       *account = bucketlink_config_get(config, "account", 127);
    char       *container = bucketlink_config_get(config, "container", 255);
    char       *endpoint = bucketlink_config_get(config, "endpoint", 255);
    StringInfoData u;

    if (account == NULL)
        account = pstrdup("");
    if (container == NULL)
        container = pstrdup("");
    initStringInfo(&u);
    if (endpoint)
    {
        BucketlinkEndpoint ep;

        bucketlink_parse_endpoint(endpoint, "Azure endpoint", &ep);
        appendStringInfo(&u, "%s://%s/", ep.scheme, ep.authority);
        bucketlink_uri_encode(&u, account, false);
    }
    else
    {
        // Here the account becomes part of the host name, where a character such as '/' or '.'
        // could change which host is addressed. Only letters and digits pass, and "a.b" raises an
        // error. Under an endpoint the account is a percent-encoded path segment instead.
        for (const char *c = account; *c; c++)
            if (!isalnum((unsigned char) *c))
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("bucketlink: invalid Azure account name \"%s\"", account)));
        appendStringInfo(&u, "https://%s.blob.core.windows.net", account);
    }
    appendStringInfoChar(&u, '/');
    // Slashes are encoded too, which keeps the container a single path segment.
    bucketlink_uri_encode(&u, container, false);
    return u.data;
}

/* Builds the request of one operation; bad is set when no request can be made. */
Req
build(const char *op, const char *uri, Jsonb *config, const char *provider, size_t body_len,
      int max_keys)
{
    Req         r = {NULL, NULL, false, {}, 0, NULL};
    StringInfoData u;

    initStringInfo(&u);
    if (strcmp(provider, "gcs") == 0)
    {
        char       *bucket;
        char       *object;

        split_gcs(uri, &bucket, &object);
        appendStringInfoString(&u, gcs_base(config));
        // Uploads have their own path, and the object name moves into the query: "a/b" in bucket
        // "bkt" gives "/upload/storage/v1/b/bkt/o?uploadType=media&name=a%2Fb".
        if (strcmp(op, "put") == 0)
        {
            appendStringInfoString(&u, "/upload/storage/v1/b/");
            bucketlink_uri_encode(&u, bucket, false);
            appendStringInfoString(&u, "/o?uploadType=media&name=");
            bucketlink_uri_encode(&u, object, false);
            r.method = "POST";
        }
        else
        {
            appendStringInfoString(&u, "/storage/v1/b/");
            bucketlink_uri_encode(&u, bucket, false);
            appendStringInfoString(&u, "/o");
            if (strcmp(op, "list") == 0)
            {
                appendStringInfo(&u, "?maxResults=%d&prefix=", max_keys);
                bucketlink_uri_encode(&u, object, false);
                r.method = "GET";
            }
            else
            {
                appendStringInfoChar(&u, '/');
                // The JSON API takes the object name as one path segment, so its slashes must be
                // encoded: "a/b" gives "/o/a%2Fb". With a bare slash the address would name a
                // different resource.
                bucketlink_uri_encode(&u, object, false);
                if (strcmp(op, "get") == 0)
                {
                    // Without alt=media the API answers with the object's metadata as JSON instead
                    // of its contents.
                    appendStringInfoString(&u, "?alt=media");
                    r.method = "GET";
                }
                else
                    r.method = "DELETE";
            }
        }
        // The token is fetched after the address is built, so a refused endpoint raises before any
        // network traffic.
        char       *tok = gcs_get_access_token(config);

        if (tok == NULL)
        {
            r.bad = true;
            return r;
        }
        char       *authh = psprintf("Authorization: Bearer %s", tok);

        // Both names refer to one string, which lets run() clear the token through secret.
        r.lines[r.nlines++] = r.secret = authh;
        if (strcmp(op, "put") == 0)
        {
            r.lines[r.nlines++] = "Content-Type: application/octet-stream";
            r.lines[r.nlines++] = psprintf("Content-Length: %zu", body_len);
        }
    }
    else
    {
        char       *sas = bucketlink_config_get(config, "sas_token", 511);
        char       *blob = azure_blob(uri);

        appendStringInfoString(&u, azure_container_url(config));
        if (strcmp(op, "list") == 0)
        {
            appendStringInfo(&u, "?restype=container&comp=list&maxresults=%d&prefix=", max_keys);
            bucketlink_uri_encode(&u, blob, false);
            // The signature is inserted as it stands, so the config must hold it already encoded
            // and without a leading '?'. It follows '&' here because the query has begun, and '?'
            // in the branch below. With no sas_token the request goes out without a signature.
            if (sas)
                appendStringInfo(&u, "&%s", sas);
            r.method = "GET";
        }
        else
        {
            appendStringInfoChar(&u, '/');
            // Slashes stay as they are in an Azure blob path: "dir/x y" becomes "dir/x%20y".
            bucketlink_uri_encode(&u, blob, true);
            if (sas)
                appendStringInfo(&u, "?%s", sas);
            // Anything other than get or put ends as DELETE, here and in the GCS branch alike. A
            // new operation therefore needs its own test before this point.
            r.method = strcmp(op, "get") == 0 ? "GET" : strcmp(op, "put") == 0 ? "PUT" : "DELETE";
        }
        r.lines[r.nlines++] = "x-ms-version: 2020-10-02";
        if (strcmp(op, "put") == 0)
        {
            // Azure refuses an upload of a new blob that does not state its blob type.
            r.lines[r.nlines++] = "x-ms-blob-type: BlockBlob";
            r.lines[r.nlines++] = "Content-Type: application/octet-stream";
            r.lines[r.nlines++] = psprintf("Content-Length: %zu", body_len);
        }
    }
    // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
    // it may send "Expect: 100-continue" with a larger body and wait for the server's answer.
    r.lines[r.nlines++] = "Expect:";
    r.url = u.data;
    return r;
}

// Sends a request whose bad flag is clear and frees its header list on every way out. A GCS
// request can be run only once, because its authorization line is cleared on the way.
BucketlinkResponse
run(Req &req, const char *body, size_t body_len)
{
    BucketlinkResponse r = {false, 0, NULL};
    struct curl_slist *h = bucketlink_headers(req.lines, req.nlines);

    // libcurl has copied each line into its list by now, so clearing this string does not affect
    // the request.
    if (req.secret)
        explicit_bzero(req.secret, strlen(req.secret));

    // shown() allocates and can raise as well, so it is called inside the block that protects the
    // header list.
    PG_TRY();
    {
        r = bucketlink_transfer("bucketlink_http", req.method, req.url, shown(req.url), h,
                                body, body_len, 30);
    }
    PG_CATCH();
    {
        curl_slist_free_all(h);
        PG_RE_THROW();
    }
    PG_END_TRY();
    curl_slist_free_all(h);
    return r;
}

// build() treats every provider but "gcs" as Azure, so each entry point has to call this first.
// The comparison is case-sensitive.
bool
known(const char *provider)
{
    return strcmp(provider, "gcs") == 0 || strcmp(provider, "azure") == 0;
}

} // namespace

// NULL stands for an unknown provider, a missing token or a failed transfer. Of the four entry
// points only this one warns about an unknown provider; the others just return false.
bytea *
http_object_get(const char *uri, Jsonb *config, const char *provider)
{
    if (!known(provider))
    {
        ereport(WARNING, (errmsg("bucketlink_http: unknown provider \"%s\"", provider)));
        return NULL;
    }
    Req         req = build("get", uri, config, provider, 0, 0);

    if (req.bad)
        return NULL;
    BucketlinkResponse r = run(req, NULL, 0);

    return r.ok ? r.body : NULL;
}

bool
http_object_put(const char *uri, bytea *data, Jsonb *config, const char *provider)
{
    if (!known(provider))
        return false;
    // data must already be detoasted: the ANY macros read short and four-byte headers, but not
    // compressed or external values. The same length goes into Content-Length and into the
    // transfer.
    Req         req = build("put", uri, config, provider, VARSIZE_ANY_EXHDR(data), 0);

    return !req.bad && run(req, VARDATA_ANY(data), VARSIZE_ANY_EXHDR(data)).ok;
}

// Success means a 2xx status, so deleting an object that does not exist, answered with 404,
// returns false.
bool
http_object_delete(const char *uri, Jsonb *config, const char *provider)
{
    if (!known(provider))
        return false;
    Req         req = build("delete", uri, config, provider, 0, 0);

    return !req.bad && run(req, NULL, 0).ok;
}

// Sends one request and appends what it finds to out. The limit is compared with out->count, so
// entries already in the list count towards max_keys. A false result from a malformed GCS reply
// comes before anything is appended.
bool
http_object_list(const char *prefix_uri, Jsonb *config, const char *provider, int max_keys,
                 BucketlinkList *out)
{
    if (!known(provider))
        return false;
    Req         req = build("list", prefix_uri, config, provider, 0, max_keys);

    if (req.bad)
        return false;
    BucketlinkResponse r = run(req, NULL, 0);

    if (!r.ok)
        return false;

    char       *text = bytea_cstring(r.body);

    if (strcmp(provider, "gcs") == 0)
    {
        Jsonb      *j = json_parse_soft(text);
        JsonbValue *items;

        // The key lookup below works on an object only, so an array or scalar at the root has to
        // be turned away first.
        if (j == NULL || !JB_ROOT_IS_OBJECT(j))
        {
            ereport(WARNING, (errmsg("bucketlink_http: GCS listing is not a JSON object")));
            return false;
        }
        items = getKeyJsonValueFromContainer(&j->root, "items", 5, NULL);
        if (items == NULL)
            return true;        /* no objects under the prefix */
        if (items->type != jbvBinary || !JsonContainerIsArray(items->val.binary.data))
        {
            ereport(WARNING, (errmsg("bucketlink_http: GCS listing has no item array")));
            return false;
        }

        int         n = JsonContainerSize(items->val.binary.data);

        /* a store that sends more than was asked for gets no more kept */
        for (int i = 0; i < n && out->count < max_keys; i++)
        {
            JsonbValue *it = getIthJsonbValueFromContainer(items->val.binary.data, i);
            JsonbValue *v;

            if (it == NULL || it->type != jbvBinary || !JsonContainerIsObject(it->val.binary.data))
                continue;

            BucketlinkListResult *item = bucketlink_list_add(out);

            v = getKeyJsonValueFromContainer(it->val.binary.data, "name", 4, NULL);
            // Strings inside a jsonb value carry a length and no terminator, hence the copy. Its
            // limit of 1023 bytes leaves room for the terminator in key.
            if (v && v->type == jbvString)
                strlcpy(item->key, pnstrdup(v->val.string.val, Min(v->val.string.len, 1023)),
                        sizeof(item->key));
            v = getKeyJsonValueFromContainer(it->val.binary.data, "size", 4, NULL);
            // GCS sends 64-bit sizes as JSON strings, so "2048" is read as 2048. A size given as a
            // JSON number is passed over.
            if (v && v->type == jbvString)
                item->size_bytes = strtoll(pnstrdup(v->val.string.val, Min(v->val.string.len, 31)),
                                           NULL, 10);
        }
        return true;
    }

    const char *s = text;
    const char *end = text + strlen(text);

    while (out->count < max_keys)
    {
        const char *after;
        char       *name = bucketlink_xml_text(s, end, "Name", 1023, &after);

        if (name == NULL)
            break;
        BucketlinkListResult *item = bucketlink_list_add(out);

        // Names arrive XML-escaped, so "a&amp;b" has to become "a&b" before it can serve as a key.
        bucketlink_xml_unescape(name);
        strlcpy(item->key, name, sizeof(item->key));

        // The length tag must lie within 512 bytes after the name, clipped to the end of the text.
        // This bounds how far the search can run into later entries when a blob has no length.
        const char *lim = Min(end, after + 512);
        const char *cl = (const char *) memmem(after, lim - after, "<Content-Length>", 16);

        if (cl)
        {
            // Reads from the tag up to end rather than lim, so a number that crosses the edge of
            // the window is still read whole.
            char       *v = bucketlink_xml_text(cl, end, "Content-Length", 31, NULL);

            if (v)
                item->size_bytes = strtoll(v, NULL, 10);
        }
        // Continuing behind this name's end tag makes each round find the next blob.
        s = after;
    }
    return true;
}
