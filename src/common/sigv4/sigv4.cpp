/*
 * sigv4.cpp: SHA-256 and the Signature Version 4 key chain (see
 * norvane/sigv4.h).
 */
#include "norvane/sigv4.h"

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace norvane {

namespace {

// Writes two digits per byte, high nibble first, so 0xAF becomes "af". The buffer must hold 2 * n
// + 1 bytes: the 32-byte digests here need 65, which is why callers pass out[65].
void
to_hex(const unsigned char *in, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";

    for (size_t i = 0; i < n; i++)
    {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * n] = '\0';
}

bool
hmac256(const void *key, size_t klen, const char *msg, unsigned char out[32])
{
    unsigned int olen = 0;

    return HMAC(EVP_sha256(), key, (int) klen, (const unsigned char *) msg, strlen(msg), out,
                &olen) != nullptr && olen == 32;
}

} // namespace

// The volatile pointer keeps the compiler from dropping these stores as dead when the buffer is
// freed or goes out of scope right after.
void
secure_wipe(void *p, size_t n)
{
    volatile unsigned char *v = (volatile unsigned char *) p;

    while (n--)
        *v++ = 0;
}

bool
sha256_hex(const void *data, size_t len, char out[65])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;

    if (EVP_Digest(data, len, md, &mdlen, EVP_sha256(), nullptr) != 1 || mdlen != 32)
    {
        out[0] = '\0';
        return false;
    }
    to_hex(md, 32, out);
    return true;
}

// Each HMAC result is the key of the next one: date, region, service, the fixed terminator, then
// the string to sign. Once a link fails, ok skips the rest, but the wipes still run, and out stays
// the empty string set at the start.
bool
sigv4_signature(const char *secret, const char *date8, const char *region, const char *service,
                const char *string_to_sign, char out[65])
{
    // The buffer holds the 4-byte prefix, the secret and its NUL, hence slen + 5; the HMAC key is
    // slen + 4 bytes, without the NUL.
    size_t      slen = strlen(secret);
    /* malloc, not palloc: this also runs where no memory context exists */
    char       *k = (char *) malloc(slen + 5);
    unsigned char kdate[32];
    unsigned char kregion[32];
    unsigned char kservice[32];
    unsigned char ksigning[32];
    unsigned char sig[32];
    bool        ok;

    out[0] = '\0';
    if (k == nullptr)
        return false;
    memcpy(k, "AWS4", 4);
    memcpy(k + 4, secret, slen + 1);
    ok = hmac256(k, slen + 4, date8, kdate);
    secure_wipe(k, slen + 4);
    free(k);
    ok = ok && hmac256(kdate, 32, region, kregion);
    ok = ok && hmac256(kregion, 32, service, kservice);
    ok = ok && hmac256(kservice, 32, "aws4_request", ksigning);
    ok = ok && hmac256(ksigning, 32, string_to_sign, sig);
    secure_wipe(kdate, sizeof(kdate));
    secure_wipe(kregion, sizeof(kregion));
    secure_wipe(kservice, sizeof(kservice));
    secure_wipe(ksigning, sizeof(ksigning));
    if (ok)
        to_hex(sig, 32, out);
    secure_wipe(sig, sizeof(sig));
    return ok;
}

} // namespace norvane
