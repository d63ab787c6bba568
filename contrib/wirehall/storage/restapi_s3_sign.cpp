/*
 * restapi_s3_sign.cpp: AWS Signature Version 4 for the S3 client, the
 * percent-encoding that the signature and the request line share, and the
 * small XML reading and escaping the S3 answers and request bodies need.
 *
 * The path and query that are signed are exactly the ones sent, so they are
 * built here once and handed to the transport. Key material is wiped as soon
 * as it is no longer needed. Nothing here raises a server error: a failing
 * hash is a false result, and the caller decides what it costs.
 */
#include "restapi_s3.h"

#include <cstring>

#include "norvane/sigv4.h"

namespace {

struct Hdr
{
    const char *name;
    const char *value;
};

} // namespace

void
s3_uri_encode(StringInfo buf, const char *s, bool keep_slash)
{
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
    {
        unsigned char c = *p;

        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash))
            appendStringInfoChar(buf, (char) c);
        else
            appendStringInfo(buf, "%%%02X", c);
    }
}

bool
s3_sign(const S3SignInput *in, S3Signed *out)
{
    StringInfoData b;
    Hdr         hs[S3_MAX_SIGNED_HEADERS];
    int         n = 0;
    char        date8[9];
    char        crhash[65];

    memset(out, 0, sizeof(*out));

    /* canonical URI: the base, "/", the key with its slashes kept */
    initStringInfo(&b);
    appendStringInfoString(&b, in->base ? in->base : "");
    appendStringInfoChar(&b, '/');
    if (in->key)
        s3_uri_encode(&b, in->key, true);
    out->path = b.data;

    /* canonical query, in the order the operation gave it */
    initStringInfo(&b);
    for (int i = 0; i + 1 < S3_MAX_PAIRS && in->query[i]; i += 2)
    {
        if (b.len > 0)
            appendStringInfoChar(&b, '&');
        s3_uri_encode(&b, in->query[i], false);
        appendStringInfoChar(&b, '=');
        if (in->query[i + 1])
            s3_uri_encode(&b, in->query[i + 1], false);
    }
    out->query = b.data;

    hs[n++] = {"host", in->host};
    for (int i = 0; i + 1 < S3_MAX_PAIRS && in->hdrs[i]; i += 2)
        hs[n++] = {in->hdrs[i], in->hdrs[i + 1] ? in->hdrs[i + 1] : ""};
    hs[n++] = {"x-amz-content-sha256", in->payload_hash};
    hs[n++] = {"x-amz-date", in->timestamp};
    if (in->token && in->token[0])
        hs[n++] = {"x-amz-security-token", in->token};
    /* stable insertion sort by plain byte comparison of the names */
    for (int i = 1; i < n; i++)
    {
        Hdr         h = hs[i];
        int         j = i - 1;

        while (j >= 0 && strcmp(hs[j].name, h.name) > 0)
        {
            hs[j + 1] = hs[j];
            j--;
        }
        hs[j + 1] = h;
    }

    initStringInfo(&b);
    for (int i = 0; i < n; i++)
    {
        if (i > 0)
            appendStringInfoChar(&b, ';');
        appendStringInfoString(&b, hs[i].name);
    }
    out->signed_headers = b.data;

    initStringInfo(&b);
    appendStringInfo(&b, "%s\n%s\n%s\n", in->method, out->path, out->query);
    for (int i = 0; i < n; i++)
        appendStringInfo(&b, "%s:%s\n", hs[i].name, hs[i].value);
    appendStringInfo(&b, "\n%s\n%s", out->signed_headers, in->payload_hash);
    out->canonical_request = b.data;

    memcpy(date8, in->timestamp, 8);
    date8[8] = '\0';
    if (!norvane::sha256_hex(out->canonical_request, strlen(out->canonical_request), crhash))
        return false;
    initStringInfo(&b);
    appendStringInfo(&b, "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s",
                     in->timestamp, date8, in->region, crhash);
    out->string_to_sign = b.data;

    if (!norvane::sigv4_signature(in->secret, date8, in->region, "s3", out->string_to_sign,
                                  out->signature))
        return false;

    out->nheaders = n;
    for (int i = 0; i < n; i++)
        out->header_lines[i] = psprintf("%s: %s", hs[i].name, hs[i].value);
    out->authorization =
        psprintf("Authorization: AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request, "
                 "SignedHeaders=%s, Signature=%s",
                 in->akid, date8, in->region, out->signed_headers, out->signature);
    return true;
}

/* The signature authorises this one request until it expires: wipe every copy. */
void
s3_sign_wipe(S3Signed *s)
{
    norvane::secure_wipe(s->signature, sizeof(s->signature));
    if (s->authorization)
        norvane::secure_wipe(s->authorization, strlen(s->authorization));
}

char *
s3_xml_tag(const char *s, const char *end, const char *tag)
{
    size_t      tlen = strlen(tag);
    char       *open = psprintf("<%s>", tag);
    char       *close = psprintf("</%s>", tag);
    const char *a;
    const char *z;
    StringInfoData b;

    if (end == NULL)
        end = s + strlen(s);
    a = strstr(s, open);
    if (a == NULL || a >= end)
        return NULL;
    a += tlen + 2;
    z = strstr(a, close);
    if (z == NULL || z + tlen + 3 > end)
        return NULL;

    initStringInfo(&b);
    for (const char *p = a; p < z; p++)
    {
        const char *semi;
        size_t      elen;

        if (*p != '&')
        {
            appendStringInfoChar(&b, *p);
            continue;
        }
        semi = (const char *) memchr(p, ';', z - p);
        if (semi == NULL)
        {
            appendStringInfoChar(&b, '&');
            continue;
        }
        elen = semi - p - 1;
        if (elen == 2 && strncmp(p + 1, "lt", 2) == 0)
            appendStringInfoChar(&b, '<');
        else if (elen == 2 && strncmp(p + 1, "gt", 2) == 0)
            appendStringInfoChar(&b, '>');
        else if (elen == 3 && strncmp(p + 1, "amp", 3) == 0)
            appendStringInfoChar(&b, '&');
        else if (elen == 4 && strncmp(p + 1, "quot", 4) == 0)
            appendStringInfoChar(&b, '"');
        else if (elen == 4 && strncmp(p + 1, "apos", 4) == 0)
            appendStringInfoChar(&b, '\'');
        else if (elen >= 2 && p[1] == '#')
        {
            bool        hex = (p[2] == 'x' || p[2] == 'X');
            const char *d = p + (hex ? 3 : 2);
            long        v = 0;
            bool        ok = d < semi;

            for (; ok && d < semi; d++)
            {
                int         dv;

                if (*d >= '0' && *d <= '9')
                    dv = *d - '0';
                else if (hex && *d >= 'a' && *d <= 'f')
                    dv = *d - 'a' + 10;
                else if (hex && *d >= 'A' && *d <= 'F')
                    dv = *d - 'A' + 10;
                else
                {
                    ok = false;
                    break;
                }
                v = v * (hex ? 16 : 10) + dv;
                if (v > 127)
                    ok = false;
            }
            if (ok && v >= 1 && v <= 127)
                appendStringInfoChar(&b, (char) v);
        }
        /* anything else is an entity we do not know: dropped whole */
        p = semi;
    }
    pfree(open);
    pfree(close);
    return b.data;
}

char *
s3_xml_escape(const char *s)
{
    StringInfoData b;

    initStringInfo(&b);
    for (const char *p = s; *p; p++)
    {
        switch (*p)
        {
            case '&':
                appendStringInfoString(&b, "&amp;");
                break;
            case '<':
                appendStringInfoString(&b, "&lt;");
                break;
            case '>':
                appendStringInfoString(&b, "&gt;");
                break;
            case '"':
                appendStringInfoString(&b, "&quot;");
                break;
            default:
                appendStringInfoChar(&b, *p);
        }
    }
    return b.data;
}
