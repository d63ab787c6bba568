/*
 * restapi_jose.h: the byte-level reading of JSON Web Tokens and key sets:
 * base64url, a token's split into header, payload and signature, and a
 * small read-only JSON value that the header, the claims and key-set
 * documents are parsed into. Built on the server's JSON lexer and parser
 * (common/jsonapi) without the jsonb type, so that it runs outside a
 * transaction and in the fuzz targets alike.
 */
#pragma once

extern "C" {
#include "postgres.h"
}

/* One parsed JSON value; everything lives in the memory context it was parsed in. */
typedef enum JoseKind
{
    JOSE_NULL = 0,
    JOSE_BOOL,
    JOSE_NUMBER,
    JOSE_STRING,
    JOSE_ARRAY,
    JOSE_OBJECT
} JoseKind;

typedef struct JoseValue
{
    JoseKind    kind;
    bool        boolean;
    const char *str;                /* de-escaped string, or a number's text; NUL-terminated */
    int         len;
    int         n;                  /* elements of an array, members of an object */
    int         cap;
    struct JoseValue **items;
    const char **names;             /* member names of an object, in document order */
} JoseValue;

/* Nesting deeper than this is refused as not JSON (the parser recurses). */
#define JOSE_MAX_DEPTH 64

/* One split token; every member is allocated in the current memory context. */
typedef struct JoseToken
{
    int         alg;                /* RESTAPI_JWT_ALG_* */
    char       *kid;                /* NULL when the header has none */
    char       *payload_text;       /* the decoded payload, NUL-terminated */
    int         payload_len;
    JoseValue  *payload;            /* always a JSON object */
    uint8      *sig;
    int         siglen;
    int         signed_len;         /* bytes of the token before the second "." */
} JoseToken;

extern "C" {
extern char *restapi_b64url_decode(const char *in, int inlen, int *outlen);

/* Positions of a token's two dots, or false when it has not exactly two or is too long. */
extern bool restapi_jwt_find_dots(const char *token, int *first, int *second);
extern int  restapi_jwt_alg_from_name(const char *name, int len);

/*
 * Parses len bytes of text in the given server encoding; NULL when they are
 * not one JSON value (or are not valid in that encoding, or nest too deep).
 * Never raises for bad text.
 */
extern JoseValue *restapi_jose_parse(const char *text, int len, int encoding);

/* The value of an object's member (the last one of that name, as jsonb keeps), or NULL. */
extern const JoseValue *restapi_jose_member(const JoseValue *obj, const char *name);

/* Whether v is a string equal to s byte for byte. */
extern bool restapi_jose_string_is(const JoseValue *v, const char *s);

/*
 * The token's structure: dots, length, base64url parts, the header's "alg",
 * "crit" and "kid", and a payload that is a JSON object. On failure err is a
 * static message; nothing here checks a signature.
 */
extern bool restapi_jose_split(const char *token, int encoding, JoseToken *out,
                               const char **err);
}
