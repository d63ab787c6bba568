/*
 * jwt_fuzz.cpp: a bearer token as request authentication first reads it:
 * the split at its dots, base64url decoding of the three parts, the header's
 * "alg", "crit" and "kid", and the claims, all parsed by the JSON reader the
 * gateway uses without jsonb.
 *
 * Input: the token text (cut at a NUL, as the header value would be). The
 * same bytes are also parsed as one JSON document. Properties:
 *  - a split that succeeds has a known algorithm, a "kid" of at most 255
 *    bytes without NUL, a payload object whose decoded text holds no NUL,
 *    and a signing input that ends exactly at the token's second dot;
 *  - a failed split says why with one of its fixed messages;
 *  - every parsed JSON value is a well-formed tree: strings and numbers are
 *    NUL-terminated at their length, objects have a name per member, and no
 *    container nests deeper than the parser's limit;
 *  - base64url decoding accepts exactly the unpadded alphabet and gives the
 *    length it reports.
 */
#include "backend_shim.h"

#include <string.h>

#include "wirehall.h"
#include "restapi_jose.h"

extern "C" {
#include "mb/pg_wchar.h"
}

/* The database encoding of the gateway's tests. */
extern "C" int
GetDatabaseEncoding(void)
{
    return PG_UTF8;
}

namespace {

const char *const kSplitMessages[] = {
    "malformed JWT",
    "malformed JWT header",
    "unsupported JWT algorithm (HS256, RS256 or ES256 required)",
    "unsupported JWT header parameter \"crit\"",
    "malformed JWT payload",
};

void
walk(const JoseValue *v, int depth)
{
    fuzz_check(v != nullptr, "null value in a tree");
    fuzz_check(depth <= JOSE_MAX_DEPTH ||
               (depth == JOSE_MAX_DEPTH + 1 && v->kind != JOSE_ARRAY && v->kind != JOSE_OBJECT),
               "container nested beyond the limit");
    switch (v->kind)
    {
        case JOSE_STRING:
        case JOSE_NUMBER:
            fuzz_check(v->str != nullptr && (int) strlen(v->str) == v->len,
                       "text length differs from its NUL");
            fuzz_check(v->kind != JOSE_NUMBER || v->len > 0, "empty number");
            break;
        case JOSE_ARRAY:
        case JOSE_OBJECT:
            fuzz_check(v->n >= 0 && v->n <= v->cap, "more items than room");
            for (int i = 0; i < v->n; i++)
            {
                if (v->kind == JOSE_OBJECT)
                {
                    fuzz_check(v->names[i] != nullptr, "member without a name");
                    fuzz_check(restapi_jose_member(v, v->names[i]) != nullptr,
                               "member not found by its own name");
                }
                walk(v->items[i], depth + 1);
            }
            break;
        case JOSE_NULL:
        case JOSE_BOOL:
            break;
    }
}

bool
b64url_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_';
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char       *text = static_cast<char *>(palloc(size + 1));
    JoseToken   t;
    const char *err = nullptr;

    memcpy(text, data, size);
    text[size] = '\0';

    if (restapi_jose_split(text, PG_UTF8, &t, &err))
    {
        const char *second;

        fuzz_check(err == nullptr, "message on success");
        fuzz_check(t.alg >= RESTAPI_JWT_ALG_HS256 && t.alg <= RESTAPI_JWT_ALG_ES256,
                   "unknown algorithm accepted");
        fuzz_check(t.kid == nullptr || strlen(t.kid) <= 255, "kid over 255 bytes");
        fuzz_check(t.payload != nullptr && t.payload->kind == JOSE_OBJECT, "payload not an object");
        fuzz_check((int) strlen(t.payload_text) == t.payload_len, "NUL inside the payload");
        second = strchr(strchr(text, '.') + 1, '.');
        fuzz_check(second != nullptr && second - text == t.signed_len, "signing input end");
        fuzz_check(t.siglen >= 0 && t.sig != nullptr, "signature missing");
        walk(t.payload, 1);
    }
    else
    {
        bool        known = false;

        for (const char *m : kSplitMessages)
            known |= err != nullptr && strcmp(err, m) == 0;
        fuzz_check(known, "split failed without a known message");
    }

    JoseValue  *doc = restapi_jose_parse(text, (int) strlen(text), PG_UTF8);

    if (doc != nullptr)
        walk(doc, 1);

    /* base64url: the whole text up to its first dot */
    {
        const char *dot = strchr(text, '.');
        int         len = dot != nullptr ? (int) (dot - text) : (int) strlen(text);
        int         outlen = -1;
        bool        alphabet = true;
        char       *bytes;

        for (int i = 0; i < len; i++)
            alphabet &= b64url_char((unsigned char) text[i]);
        bytes = restapi_b64url_decode(text, len, &outlen);
        fuzz_check(bytes == nullptr || alphabet, "decoded a byte outside the alphabet");
        fuzz_check(bytes == nullptr || len % 4 != 1, "decoded a length of 1 modulo 4");
        if (bytes != nullptr)
        {
            fuzz_check(outlen == len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1),
                       "decoded length");
            fuzz_check(bytes[outlen] == '\0', "decoded bytes not NUL-terminated");
        }
    }

    fuzz_release_all();
    return 0;
}
