/*
 * restapi_jwks.cpp: the keys of JSON Web Key Sets, the public keys of RS256
 * and ES256 tokens: a key-set document turned into OpenSSL public keys, and
 * a signature checked against them. Where key sets come from (files, URLs)
 * and when they are read again is restapi_jwks_sources.cpp.
 *
 * Key-set documents come from the network: no text may make this raise,
 * read outside a buffer, keep more than 64 keys or try more than 16 of them
 * for one token. OpenSSL objects are freed on every path. Nothing here may
 * need a transaction or jsonb: the fuzz targets build this file alone.
 */
#include "restapi_auth.h"
#include "restapi_jose.h"

#include <cstring>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

extern "C" {
#include "mb/pg_wchar.h"
}

namespace {

constexpr int max_keys = 64;
constexpr int max_candidates = 16;
constexpr int kid_max_len = 255;
constexpr int es256_part_len = 32;
/* SEQUENCE { OID rsaEncryption, NULL } */
constexpr uint8 rsa_algorithm_id[] = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00
};

/* SubjectPublicKeyInfo of a P-256 key up to the uncompressed point's 0x04. */
constexpr uint8 p256_spki_prefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
    0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00
};
static_assert(sizeof(rsa_algorithm_id) == 15 && sizeof(p256_spki_prefix) == 26);

/* Room for the largest RSA key accepted: a 512-byte modulus, an 8-byte exponent. */
constexpr int der_max = 1024;

constexpr const char *msg_kid = "invalid \"kid\" in a JSON Web Key";
constexpr const char *msg_too_many = "too many keys in the JSON Web Key Set";
constexpr const char *msg_rsa = "invalid RSA JSON Web Key (\"n\", \"e\")";
constexpr const char *msg_p256 = "invalid P-256 JSON Web Key (\"x\", \"y\")";
constexpr const char *msg_pubkey = "invalid public key in a JSON Web Key";
constexpr const char *msg_rsa_bits = "RSA JSON Web Keys must have 2048 to 4096 bits";

enum class KeyVerdict
{
    added,
    passed_over,                    /* of no use for verification; not an error */
    refused
};

bool
is_string(const JoseValue *v, std::string_view s)
{
    return v != NULL && v->kind == JOSE_STRING &&
        std::string_view(v->str, v->len) == s;
}

bool
array_has_string(const JoseValue *v, std::string_view s)
{
    if (v == NULL || v->kind != JOSE_ARRAY)
        return false;
    for (int i = 0; i < v->n; i++)
        if (is_string(v->items[i], s))
            return true;
    return false;
}

/* ---- DER ---- */

int
der_header(uint8 *out, uint8 tag, int len)
{
    out[0] = tag;
    if (len <= 127)
    {
        out[1] = (uint8) len;
        return 2;
    }
    if (len <= 255)
    {
        out[1] = 0x81;
        out[2] = (uint8) len;
        return 3;
    }
    out[1] = 0x82;
    out[2] = (uint8) (len >> 8);
    out[3] = (uint8) len;
    return 4;
}

/* An unsigned big-endian number as a DER INTEGER; returns the bytes written. */
int
der_uint(uint8 *out, const uint8 *bytes, int len)
{
    int         n;
    bool        pad;

    while (len > 1 && bytes[0] == 0)
    {
        bytes++;
        len--;
    }
    pad = (bytes[0] & 0x80) != 0;
    n = der_header(out, 0x02, len + (pad ? 1 : 0));
    if (pad)
        out[n++] = 0x00;
    memcpy(out + n, bytes, len);
    return n + len;
}

/* tag, length and a copy of the content; returns the bytes written */
int
der_wrap(uint8 *out, uint8 tag, const uint8 *content, int len)
{
    int         n = der_header(out, tag, len);

    memmove(out + n, content, len);
    return n + len;
}

int
rsa_spki(uint8 *out, const uint8 *n, int nlen, const uint8 *e, int elen)
{
    uint8       a[der_max];
    uint8       b[der_max];
    int         len;

    len = der_uint(a, n, nlen);
    len += der_uint(a + len, e, elen);
    len = der_wrap(b + 1, 0x30, a, len);
    b[0] = 0x00;                    /* no unused bits in the BIT STRING */
    len = der_wrap(a, 0x03, b, len + 1);
    memcpy(b, rsa_algorithm_id, sizeof(rsa_algorithm_id));
    memcpy(b + sizeof(rsa_algorithm_id), a, len);
    return der_wrap(out, 0x30, b, (int) sizeof(rsa_algorithm_id) + len);
}

/* JWS carries ES256 signatures as r || s; OpenSSL wants DER. */
int
es256_der_signature(uint8 *out, const uint8 *sig)
{
    uint8       ints[2 * (4 + es256_part_len + 1)];
    int         len;

    len = der_uint(ints, sig, es256_part_len);
    len += der_uint(ints + len, sig + es256_part_len, es256_part_len);
    return der_wrap(out, 0x30, ints, len);
}

/* ---- keys ---- */


/* Base64url key material of minlen to maxlen bytes, or NULL. */
uint8 *
jwk_bytes(const JoseValue *obj, const char *name, int minlen, int maxlen, int *len)
{
    const JoseValue *v = restapi_jose_member(obj, name);
    char       *bytes;

    if (v == NULL || v->kind != JOSE_STRING || v->len > 4 * maxlen)
        return NULL;
    bytes = restapi_b64url_decode(v->str, v->len, len);
    if (bytes != NULL && (*len < minlen || *len > maxlen))
    {
        pfree(bytes);
        return NULL;
    }
    return (uint8 *) bytes;
}

/* The DER must be one whole key; OpenSSL's reasons are not worth keeping. */
EVP_PKEY *
read_public_key(const uint8 *der, int len)
{
    const unsigned char *p = der;
    EVP_PKEY   *pkey = d2i_PUBKEY(NULL, &p, len);

    if (pkey != NULL && p != der + len)
    {
        EVP_PKEY_free(pkey);
        pkey = NULL;
    }
    ERR_clear_error();
    return pkey;
}

KeyVerdict
jwks_add_key(RestApiJwkSet *set, const JoseValue *obj, const char **reason)
{
    const JoseValue *v;
    const JoseValue *kid_value;
    int         alg;
    const char *alg_name;
    uint8       der[der_max];
    int         derlen;
    EVP_PKEY   *pkey;
    RestApiJwk *key;

    v = restapi_jose_member(obj, "kty");
    if (is_string(v, "RSA"))
    {
        alg = RESTAPI_JWT_ALG_RS256;
        alg_name = "RS256";
    }
    else if (is_string(v, "EC") && is_string(restapi_jose_member(obj, "crv"), "P-256"))
    {
        alg = RESTAPI_JWT_ALG_ES256;
        alg_name = "ES256";
    }
    else
        return KeyVerdict::passed_over;
    if (((v = restapi_jose_member(obj, "alg")) != NULL && !is_string(v, alg_name)) ||
        ((v = restapi_jose_member(obj, "use")) != NULL && !is_string(v, "sig")) ||
        ((v = restapi_jose_member(obj, "key_ops")) != NULL && !array_has_string(v, "verify")))
        return KeyVerdict::passed_over;

    kid_value = restapi_jose_member(obj, "kid");
    if (kid_value != NULL && (kid_value->kind != JOSE_STRING || kid_value->len > kid_max_len))
    {
        *reason = msg_kid;
        return KeyVerdict::refused;
    }
    if (set->nkeys >= max_keys)
    {
        *reason = msg_too_many;
        return KeyVerdict::refused;
    }

    if (alg == RESTAPI_JWT_ALG_RS256)
    {
        int         nlen;
        int         elen;
        uint8      *n = jwk_bytes(obj, "n", 1, 512, &nlen);
        uint8      *e = jwk_bytes(obj, "e", 1, 8, &elen);

        if (n == NULL || e == NULL)
        {
            *reason = msg_rsa;
            return KeyVerdict::refused;
        }
        derlen = rsa_spki(der, n, nlen, e, elen);
        pfree(n);
        pfree(e);
    }
    else
    {
        int         xlen;
        int         ylen;
        uint8      *x = jwk_bytes(obj, "x", es256_part_len, es256_part_len, &xlen);
        uint8      *y = jwk_bytes(obj, "y", es256_part_len, es256_part_len, &ylen);

        if (x == NULL || y == NULL)
        {
            *reason = msg_p256;
            return KeyVerdict::refused;
        }
        memcpy(der, p256_spki_prefix, sizeof(p256_spki_prefix));
        derlen = (int) sizeof(p256_spki_prefix);
        der[derlen++] = 0x04;
        memcpy(der + derlen, x, es256_part_len);
        memcpy(der + derlen + es256_part_len, y, es256_part_len);
        derlen += 2 * es256_part_len;
        pfree(x);
        pfree(y);
    }

    /* Allocated before the OpenSSL key exists, so that no error can leak it. */
    if (set->keys == NULL)
        set->keys = (RestApiJwk *) MemoryContextAllocZero(set->cxt, max_keys * sizeof(RestApiJwk));
    pkey = read_public_key(der, derlen);
    if (pkey == NULL)
    {
        *reason = msg_pubkey;
        return KeyVerdict::refused;
    }
    if (alg == RESTAPI_JWT_ALG_RS256 &&
        (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA ||
         EVP_PKEY_get_bits(pkey) < 2048 || EVP_PKEY_get_bits(pkey) > 4096))
    {
        EVP_PKEY_free(pkey);
        *reason = msg_rsa_bits;
        return KeyVerdict::refused;
    }

    /* In the set at once, so that whoever frees the set frees the key. */
    key = &set->keys[set->nkeys++];
    key->alg = alg;
    key->pkey = pkey;
    key->kid = NULL;
    if (kid_value != NULL)
    {
        char       *kid = (char *) MemoryContextAlloc(set->cxt, kid_value->len + 1);

        memcpy(kid, kid_value->str, kid_value->len);
        kid[kid_value->len] = '\0';
        key->kid = kid;
    }
    return KeyVerdict::added;
}


bool
verify_with_key(const RestApiJwk *key, const char *msg, int msglen, const uint8 *sig,
                int siglen)
{
    EVP_PKEY   *pkey = (EVP_PKEY *) key->pkey;
    uint8       der[2 * (4 + es256_part_len + 1) + 4];
    EVP_MD_CTX *md;
    bool        ok;

    if (key->alg == RESTAPI_JWT_ALG_ES256)
    {
        if (siglen != 2 * es256_part_len)
            return false;
        siglen = es256_der_signature(der, sig);
        sig = der;
    }
    else if (siglen != EVP_PKEY_get_size(pkey))
        return false;

    md = EVP_MD_CTX_new();
    ok = md != NULL &&
        EVP_DigestVerifyInit(md, NULL, EVP_sha256(), NULL, pkey) == 1 &&
        EVP_DigestVerify(md, sig, siglen, (const unsigned char *) msg, msglen) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

}   // namespace

bool
restapi_jwks_parse(const char *json, RestApiJwkSet *set, const char **err)
{
    const JoseValue *doc;
    const JoseValue *keys;

    set->nkeys = 0;
    set->keys = NULL;
    set->nskipped = 0;
    set->skip_reason = NULL;

    doc = restapi_jose_parse(json, (int) strlen(json), GetDatabaseEncoding());
    if (doc == NULL)
    {
        *err = "the JSON Web Key Set is not valid JSON";
        return false;
    }
    if (doc->kind != JOSE_OBJECT)
    {
        *err = "a JSON Web Key Set must be a JSON object";
        return false;
    }

    keys = restapi_jose_member(doc, "keys");
    if (keys == NULL)
    {
        const char *reason;

        if (restapi_jose_member(doc, "kty") != NULL &&
            jwks_add_key(set, doc, &reason) == KeyVerdict::refused)
        {
            set->nskipped++;
            set->skip_reason = reason;
        }
    }
    else
    {
        if (keys->kind != JOSE_ARRAY)
        {
            *err = "\"keys\" of a JSON Web Key Set must be an array";
            return false;
        }
        for (int i = 0; i < keys->n; i++)
        {
            const char *reason;

            if (keys->items[i]->kind != JOSE_OBJECT)
            {
                restapi_jwks_free(set);
                *err = "each key of a JSON Web Key Set must be an object";
                return false;
            }
            if (jwks_add_key(set, keys->items[i], &reason) == KeyVerdict::refused)
            {
                if (set->nskipped++ == 0)
                    set->skip_reason = reason;
            }
        }
    }

    if (set->nkeys == 0)
    {
        *err = set->skip_reason != NULL ? set->skip_reason
            : "the JSON Web Key Set has no RS256 or ES256 signing key";
        return false;
    }
    *err = NULL;
    return true;
}

void
restapi_jwks_free(RestApiJwkSet *set)
{
    for (int i = 0; i < set->nkeys; i++)
    {
        EVP_PKEY_free((EVP_PKEY *) set->keys[i].pkey);
        if (set->keys[i].kid != NULL)
            pfree(set->keys[i].kid);
    }
    if (set->keys != NULL)
        pfree(set->keys);
    set->keys = NULL;
    set->nkeys = 0;
}

/*
 * candidates counts the keys tried for this token over every set, so that
 * one token never costs more than 16 public-key operations.
 */
bool
restapi_jwks_verify(const RestApiJwkSet *set, int alg, const char *kid, const char *msg,
                    int msglen, const uint8 *sig, int siglen, int *candidates)
{
    for (int i = 0; i < set->nkeys; i++)
    {
        const RestApiJwk *key = &set->keys[i];

        if (*candidates >= max_candidates)
            return false;
        if (key->alg != alg || (kid != NULL && (key->kid == NULL || strcmp(key->kid, kid) != 0)))
            continue;
        (*candidates)++;
        if (verify_with_key(key, msg, msglen, sig, siglen))
            return true;
    }
    return false;
}

