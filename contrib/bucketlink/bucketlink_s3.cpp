/*
 * bucketlink_s3.cpp: GET, PUT, DELETE of one object and a one-page
 * ListObjectsV2 against S3-compatible storage, signed with AWS Signature
 * Version 4. Keys are percent-encoded once, and the address and the signed
 * path are the same string. Secrets go into the signature only, never into
 * a message.
 */
#include <ctime>

extern "C" {
#include "postgres.h"
#include "utils/builtins.h"
#include "varatt.h"
}

#include "norvane/sigv4.h"

#include "bucketlink.h"

namespace {

// One parsed address with its credential, filled by parse_s3_uri(). host and base_path belong
// together: the bucket is named in exactly one of them. base_path never ends in a slash, so users
// of it add their own.
struct S3Target
{
    char       *bucket;
    char       *key;
    char       *region;
    char       *access_key;
    char       *secret_key;
    char       *scheme;
    char       *host;           /* Host header and signed host */
    char       *base_path;      /* "" or "/bucket" (path style) */
};

// out needs 65 bytes: 64 hex digits and the terminator. A failed digest raises, so callers can use
// the result unchecked.
void
sha256_hex(const void *data, size_t len, char *out)
{
    if (!norvane::sha256_hex(data, len, out))
        ereport(ERROR, (errmsg("bucketlink_s3: SHA-256 failed")));
}

/* Bucket names become part of a host name: only what a DNS label may hold. */
bool
valid_host_bucket(const char *b)
{
    // An empty name would give a host that begins with a dot or has an empty label. The region
    // passes through the same check, since it enters the host name too.
    if (*b == '\0')
        return false;
    for (const char *p = b; *p; p++)
        if (!(isalnum((unsigned char) *p) || *p == '-' || *p == '.'))
            return false;
    return true;
}

S3Target
parse_s3_uri(const char *uri, Jsonb *config)
{
    S3Target    t;
    const char *p = uri;
    const char *slash;
    char       *endpoint;

    if (pg_strncasecmp(p, "s3://", 5) == 0)
        p += 5;
    slash = strchr(p, '/');
    t.bucket = pnstrdup(p, Min(slash ? (size_t) (slash - p) : strlen(p), (size_t) 255));
    t.key = pnstrdup(slash ? slash + 1 : "", 1023);
    t.region = bucketlink_config_get(config, "region", 63);
    if (t.region == NULL)
        t.region = pstrdup("us-east-1");
    t.access_key = bucketlink_config_get(config, "access_key_id", 127);
    t.secret_key = bucketlink_config_get(config, "secret_access_key", 255);
    if (t.access_key == NULL || t.secret_key == NULL)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("bucketlink: S3 credential is missing \"access_key_id\" or \"secret_access_key\"")));

    endpoint = bucketlink_config_get(config, "endpoint", 255);
    if (endpoint)
    {
        BucketlinkEndpoint ep;
        StringInfoData bp;

        bucketlink_parse_endpoint(endpoint, "S3 endpoint", &ep);
        t.scheme = ep.scheme;
        // The port stays part of the host, because the signed value must equal the Host header
        // sent.
        t.host = ep.authority;
        initStringInfo(&bp);
        appendStringInfoChar(&bp, '/');
        // In the path the bucket is percent-encoded, so the host name check is needed only in the
        // other branch.
        bucketlink_uri_encode(&bp, t.bucket, false);
        t.base_path = bp.data;
    }
    else
    {
        if (!valid_host_bucket(t.bucket) || !valid_host_bucket(t.region))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("bucketlink: invalid S3 bucket name \"%s\"", t.bucket)));
        t.scheme = pstrdup("https");
        t.host = psprintf("%s.s3.%s.amazonaws.com", t.bucket, t.region);
        t.base_path = pstrdup("");
    }
    return t;
}

/*
 * Signs and sends one request. path is the encoded path (the same string in
 * the address and the canonical request); query is the canonical query.
 */
BucketlinkResponse
s3_do_request(const char *method, const S3Target &t, const char *path, const char *query,
              const char *body, size_t body_len)
{
    char        payload_hash[65];
    char        amz_date[32];
    char        date_stamp[16];
    // The clock is read once so that both stamps agree: the first eight characters of amz_date
    // must equal date_stamp, even around midnight. Signature Version 4 counts in UTC, hence
    // gmtime_r.
    time_t      now = time(NULL);
    struct tm   tm;
    StringInfoData creq;
    StringInfoData sts;
    char        creq_hash[65];
    char       *scope;
    char        sighex[65];
    struct curl_slist *hdrs = NULL;
    char       *url;

    // A request without a body is signed with the digest of the empty string, not with an empty
    // field.
    sha256_hex(body ? body : "", body ? body_len : 0, payload_hash);
    gmtime_r(&now, &tm);
    strftime(amz_date, sizeof(amz_date), "%Y%m%dT%H%M%SZ", &tm);
    strftime(date_stamp, sizeof(date_stamp), "%Y%m%d", &tm);
    scope = psprintf("%s/%s/s3/aws4_request", date_stamp, t.region);

    initStringInfo(&creq);
    // The layout is fixed by the signing scheme: header names in lower case and sorted, a blank
    // line, the list of names, then the payload hash. The three headers must be sent with exactly
    // these values. Headers outside the list, such as Content-Type, are not covered by the
    // signature.
    appendStringInfo(&creq, "%s\n%s\n%s\nhost:%s\nx-amz-content-sha256:%s\nx-amz-date:%s\n\n"
                     "host;x-amz-content-sha256;x-amz-date\n%s",
                     method, path, query, t.host, payload_hash, amz_date, payload_hash);
    sha256_hex(creq.data, creq.len, creq_hash);
    initStringInfo(&sts);
    appendStringInfo(&sts, "AWS4-HMAC-SHA256\n%s\n%s\n%s", amz_date, scope, creq_hash);

    // Date, region and service must be the ones written in scope, or the server derives a
    // different key and rejects the signature.
    if (!norvane::sigv4_signature(t.secret_key, date_stamp, t.region, "s3", sts.data, sighex))
        ereport(ERROR, (errmsg("bucketlink_s3: HMAC-SHA256 failed")));

    // path and query go in exactly as they were signed; encoding them again here would invalidate
    // the signature.
    url = psprintf("%s://%s%s%s%s", t.scheme, t.host, path, query[0] ? "?" : "", query);

    char       *auth = psprintf("Authorization: AWS4-HMAC-SHA256 Credential=%s/%s, "
                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=%s",
                                t.access_key, scope, sighex);
    char       *hosth = psprintf("Host: %s", t.host);
    char       *dateh = psprintf("Date: %s", date_stamp);
    char       *amzh = psprintf("x-amz-date: %s", amz_date);
    char       *shah = psprintf("x-amz-content-sha256: %s", payload_hash);

    // Content-Type stands last so that the count passed below can drop it for requests other than
    // PUT.
    const char *lines[] = {auth, hosth, dateh, amzh, shah, "Expect:",
    "Content-Type: application/octet-stream"};

    hdrs = bucketlink_headers(lines, strcmp(method, "PUT") == 0 ? 7 : 6);

    BucketlinkResponse r;

    PG_TRY();
    {
        // The address can be shown unchanged, since the credential and signature travel only in
        // the headers.
        r = bucketlink_transfer("bucketlink_s3", method, url, url, hdrs, body, body_len, 30);
    }
    PG_FINALLY();
    {
        curl_slist_free_all(hdrs);
    }
    PG_END_TRY();
    return r;
}

// Key "a b/c" gives "/bkt/a%20b/c" under an endpoint and "/a%20b/c" otherwise. Slashes in the key
// are kept as path separators.
char *
object_path(const S3Target &t)
{
    StringInfoData p;

    initStringInfo(&p);
    appendStringInfoString(&p, t.base_path);
    appendStringInfoChar(&p, '/');
    bucketlink_uri_encode(&p, t.key, true);
    return p.data;
}

} // namespace

// NULL reports a failed transfer or a status outside 2xx, while a missing access key or bad
// endpoint raises from parse_s3_uri().
bytea *
s3_object_get(const char *uri, Jsonb *config)
{
    S3Target    t = parse_s3_uri(uri, config);
    BucketlinkResponse r = s3_do_request("GET", t, object_path(t), "", NULL, 0);

    return r.ok ? r.body : NULL;
}

bool
s3_object_put(const char *uri, bytea *data, Jsonb *config)
{
    S3Target    t = parse_s3_uri(uri, config);

    return s3_do_request("PUT", t, object_path(t), "", VARDATA_ANY(data),
                         VARSIZE_ANY_EXHDR(data)).ok;
}

bool
s3_object_delete(const char *uri, Jsonb *config)
{
    S3Target    t = parse_s3_uri(uri, config);

    return s3_do_request("DELETE", t, object_path(t), "", NULL, 0).ok;
}

bool
s3_object_list(const char *prefix_uri, Jsonb *config, int max_keys, BucketlinkList *out)
{
    S3Target    t = parse_s3_uri(prefix_uri, config);
    StringInfoData q;
    // A listing addresses the bucket itself, so the path is "/bkt/" under an endpoint and "/" when
    // the host names the bucket.
    char       *path = t.base_path[0] ? psprintf("%s/", t.base_path) : pstrdup("/");

    initStringInfo(&q);
    // This string also serves as the canonical query, which must be sorted by parameter name:
    // list-type, max-keys, prefix. A new parameter has to go in its sorted place.
    appendStringInfo(&q, "list-type=2&max-keys=%d&prefix=", max_keys);
    // Inside a query the signing scheme wants slashes encoded as well, so "logs/" becomes
    // "logs%2F".
    bucketlink_uri_encode(&q, t.key, false);

    BucketlinkResponse r = s3_do_request("GET", t, path, q.data, NULL, 0);

    if (!r.ok)
        return false;

    // The body is scanned in place without a terminator, so end is what bounds every search in it.
    const char *s = VARDATA(r.body);
    const char *end = s + VARSIZE(r.body) - VARHDRSZ;

    /* a store that sends more than was asked for gets no more kept */
    while (out->count < max_keys)
    {
        const char *after;
        // contents is a separate copy of one entry. Searching only inside it means that a missing
        // field cannot be filled from the next entry.
        char       *contents = bucketlink_xml_text(s, end, "Contents", 0, &after);

        if (contents == NULL)
            break;

        const char *cend = contents + strlen(contents);
        BucketlinkListResult *item = bucketlink_list_add(out);
        char       *v;

        if ((v = bucketlink_xml_text(contents, cend, "Key", 1023, NULL)) != NULL)
        {
            bucketlink_xml_unescape(v);
            strlcpy(item->key, v, sizeof(item->key));
        }
        if ((v = bucketlink_xml_text(contents, cend, "Size", 31, NULL)) != NULL)
            item->size_bytes = strtoll(v, NULL, 10);
        if ((v = bucketlink_xml_text(contents, cend, "ETag", 127, NULL)) != NULL)
        {
            // An ETag comes wrapped in double quotes, which may be escaped as entities. They
            // become plain quotes here and remain part of the stored value.
            bucketlink_xml_unescape(v);
            strlcpy(item->etag, v, sizeof(item->etag));
        }
        // after points into the response body, not into the copy, so the scan moves on to the next
        // entry.
        s = after;
    }
    return true;
}
