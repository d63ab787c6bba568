/*
 * restapi_auth.h: tokens (restapi_jwt.cpp), key sets (restapi_jwks.cpp)
 * and the authentication of a request (restapi_auth_request.cpp).
 */
#pragma once

#include "restapi_request.h"

extern "C" {
#include "utils/jsonb.h"
}

/* Algorithm identifiers a token's "alg" maps to; 0 is every other name. */
#define RESTAPI_JWT_ALG_NONE    0
#define RESTAPI_JWT_ALG_HS256   1
#define RESTAPI_JWT_ALG_RS256   2
#define RESTAPI_JWT_ALG_ES256   3

/* One split token; every member is allocated in the current memory context. */
typedef struct RestApiJwtParts
{
    int         alg;
    char       *kid;                /* NULL when the header has none */
    Jsonb      *payload;            /* always a JSON object */
    uint8      *sig;
    int         siglen;
    int         signed_len;         /* bytes of the token before the second "." */
} RestApiJwtParts;

/*
 * Helpers with names too plain for the process-wide symbol table keep C++
 * linkage.
 */
extern Jsonb *parse_json(const char *txt);
extern Jsonb *parse_json_object(const char *txt);

extern "C" {
extern char *restapi_b64url_decode(const char *in, int inlen, int *outlen);
extern bool restapi_jwt_split(const char *token, RestApiJwtParts *parts, const char **err);
extern bool restapi_jwt_check_times(Jsonb *payload, const char **err);
extern bool restapi_jwt_configured(void);
extern bool restapi_jwt_verify(const char *token, char **role, char **claims,
                               const char **err);
extern char *restapi_jwt_sign(const char *payload_json, const char *secret);
extern bool restapi_jwt_decode(const char *token, const char *secret,
                               char **payload_json, const char **err);

/*
 * Key sets (restapi_jwks.cpp). A usable public key of a JSON Web Key Set;
 * pkey is the OpenSSL EVP_PKEY, owned by its set.
 */
typedef struct RestApiJwk
{
    char       *kid;                /* NULL when the key has none */
    int         alg;                /* RESTAPI_JWT_ALG_RS256 or _ES256 */
    void       *pkey;
} RestApiJwk;

/* Keys and "kid" copies live in cxt, which the set's owner chooses. */
typedef struct RestApiJwkSet
{
    MemoryContext cxt;
    int         nkeys;              /* at most 64 */
    RestApiJwk *keys;               /* room for 64, allocated with the first key */
    int         nskipped;           /* keys refused with an error */
    const char *skip_reason;        /* message of the first refused key */
} RestApiJwkSet;

extern char *restapi_jwt_jwks;
extern char *restapi_jwt_issuers;
extern int  restapi_jwt_jwks_refresh;

extern void restapi_jwks_define_gucs(void);
extern bool restapi_jwks_configured(void);
extern bool restapi_jwks_parse(const char *json, RestApiJwkSet *set, const char **err);
extern void restapi_jwks_free(RestApiJwkSet *set);
extern bool restapi_jwks_verify(const RestApiJwkSet *set, int alg, const char *kid,
                                const char *msg, int msglen, const uint8 *sig, int siglen,
                                int *candidates);
extern bool restapi_jwks_verify_configured(int alg, const char *kid, const char *msg,
                                           int msglen, const uint8 *sig, int siglen,
                                           const char **err);
extern bool restapi_jwt_issuer_ok(const char *iss, int len);

extern RestApiResponse *restapi_authenticate(RestApiRequest *req, const char *what);
extern void restapi_set_request_claims(const char *claims);
extern bool restapi_bearer_ok(const char *authorization, const char *token);
}
