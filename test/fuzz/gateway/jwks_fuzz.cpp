/*
 * jwks_fuzz.cpp: a JSON Web Key Set document as fetched from a URL or read
 * from a file: the JSON reader, the members of each key, base64url key
 * material, the DER public keys built from it and OpenSSL's reading of them,
 * and a signature check against the keys that came out.
 *
 * Input: the document text (cut at a NUL, as a fetched one with a NUL is
 * refused before parsing). Properties:
 *  - a parse that succeeds holds 1 to 64 keys, each RS256 or ES256 with an
 *    OpenSSL key and a "kid" of at most 255 bytes; a failed one holds none
 *    and says why;
 *  - refused keys are counted with the first reason kept;
 *  - no signature made of the input's own bytes verifies, and at most 16
 *    keys are tried for one token;
 *  - freeing the set frees every OpenSSL key (the leak checker sees the rest).
 */
#include "backend_shim.h"

#include <string.h>

#include <initializer_list>

#include "restapi_auth.h"

extern "C" {
#include "mb/pg_wchar.h"
}

extern "C" int
GetDatabaseEncoding(void)
{
    return PG_UTF8;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char       *text = static_cast<char *>(palloc(size + 1));
    RestApiJwkSet set;
    const char *err = nullptr;
    bool        ok = false;

    memcpy(text, data, size);
    text[size] = '\0';
    memset(&set, 0, sizeof(set));
    set.cxt = CurrentMemoryContext;

    fuzz_check(fuzz_catch([&] { ok = restapi_jwks_parse(text, &set, &err); }),
               "key-set parse raised");
    if (ok)
    {
        uint8       sig[512];
        const char *kid = nullptr;

        fuzz_check(err == nullptr, "message on success");
        fuzz_check(set.nkeys >= 1 && set.nkeys <= 64, "key count out of range");
        for (int i = 0; i < set.nkeys; i++)
        {
            const RestApiJwk *k = &set.keys[i];

            fuzz_check(k->alg == RESTAPI_JWT_ALG_RS256 || k->alg == RESTAPI_JWT_ALG_ES256,
                       "key of another algorithm");
            fuzz_check(k->pkey != nullptr, "key without a public key");
            fuzz_check(k->kid == nullptr || strlen(k->kid) <= 255, "kid over 255 bytes");
            if (kid == nullptr)
                kid = k->kid;
        }

        /* the input's bytes as a forged signature, for each length a key may want */
        for (size_t i = 0; i < sizeof(sig); i++)
            sig[i] = size > 0 ? data[i % size] : 0;
        for (int alg : {RESTAPI_JWT_ALG_RS256, RESTAPI_JWT_ALG_ES256})
            for (const char *want : {(const char *) nullptr, kid})
            {
                /* RSA keys of 2048 bits, or any other size the input chose */
                int         siglen = alg == RESTAPI_JWT_ALG_ES256 ? 64 :
                    size % 2 == 0 ? 256 : (int) (size % sizeof(sig)) + 1;
                int         candidates = 0;

                fuzz_check(!restapi_jwks_verify(&set, alg, want, text, (int) size, sig, siglen,
                                                &candidates),
                           "a forged signature verified");
                fuzz_check(candidates <= 16, "more than 16 keys tried");
            }
    }
    else
    {
        fuzz_check(err != nullptr && err[0] != '\0', "failure without a message");
        fuzz_check(set.nkeys == 0, "keys left after a failed parse");
    }
    fuzz_check(set.nskipped == 0 || set.skip_reason != nullptr, "skipped keys without a reason");
    restapi_jwks_free(&set);
    fuzz_check(set.nkeys == 0 && set.keys == nullptr, "set not empty after free");

    fuzz_release_all();
    return 0;
}
