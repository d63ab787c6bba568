/*
 * restapi_jose.cpp: reading JSON Web Tokens and key-set documents from
 * bytes: base64url, the split of a token into its parts with the header
 * checks, and a small JSON value built by the server's own JSON parser.
 *
 * Everything here reads bytes from anonymous clients (tokens) or from the
 * network (key sets): no input may make it raise, read outside its buffer or
 * recurse without bound. It must not use jsonb, catalogs or a transaction,
 * so that request authentication can judge a token before a transaction
 * starts and the fuzz targets can build it without the server.
 */
#include "restapi_auth.h"
#include "restapi_jose.h"

#include <cstring>

extern "C" {
#include "common/base64.h"
#include "common/jsonapi.h"
#include "mb/pg_wchar.h"
#include "utils/memutils.h"
}

namespace {

// Checked before anything is decoded, so it bounds the memory and work one token can cost: 16384
// bytes pass, 16385 do not.
constexpr int jwt_max_len = 16384;
constexpr int kid_max_len = 255;

// The state the parser callbacks share. stack[0] to stack[depth - 1] are the containers still
// open, innermost last; root is set by the value met at depth 0.
struct Builder
{
    JoseValue  *root;
    JoseValue  *stack[JOSE_MAX_DEPTH + 1];
    int         depth;
    char       *name;               /* member name waiting for its value */
};

// The zeroed fields matter: add_child takes cap 0 and items NULL to mean a container that has no
// arrays yet.
JoseValue *
new_value(JoseKind kind)
{
    JoseValue  *v = (JoseValue *) palloc0(sizeof(JoseValue));

    v->kind = kind;
    return v;
}

// Keeps the name and child pointers without copying them, so both must live as long as the parent.
// names runs parallel to items and stays NULL for an array.
void
add_child(JoseValue *parent, const char *name, JoseValue *child)
{
    if (parent->n == parent->cap)
    {
        // Room grows 4, 8, 16 and so on, so a long key set costs few reallocations.
        int         cap = parent->cap == 0 ? 4 : parent->cap * 2;

        // repalloc cannot start from NULL, so the first growth has to allocate.
        if (parent->items == NULL)
        {
            parent->items = (JoseValue **) palloc(cap * sizeof(JoseValue *));
            if (parent->kind == JOSE_OBJECT)
                parent->names = (const char **) palloc(cap * sizeof(char *));
        }
        else
        {
            parent->items = (JoseValue **) repalloc(parent->items, cap * sizeof(JoseValue *));
            if (parent->kind == JOSE_OBJECT)
                parent->names = (const char **) repalloc(parent->names, cap * sizeof(char *));
        }
        parent->cap = cap;
    }
    if (parent->kind == JOSE_OBJECT)
        parent->names[parent->n] = name;
    parent->items[parent->n++] = child;
}

/* Hangs a finished or opened value under the open container, or makes it the root. */
void
attach(Builder *b, JoseValue *v)
{
    if (b->depth == 0)
        b->root = v;
    else
    {
        add_child(b->stack[b->depth - 1], b->name, v);
        b->name = NULL;
    }
}

// The 64th nested container still opens; the 65th stops the parse with an error, which
// restapi_jose_parse returns as NULL.
JsonParseErrorType
open_container(Builder *b, JoseKind kind)
{
    JoseValue  *v;

    if (b->depth >= JOSE_MAX_DEPTH)
        return JSON_SEM_ACTION_FAILED;
    v = new_value(kind);
    // Attached before it is pushed, while the top of the stack is still its parent; the other way
    // round it would become its own child.
    attach(b, v);
    b->stack[b->depth++] = v;
    return JSON_SUCCESS;
}

JsonParseErrorType
on_object_start(void *state)
{
    return open_container((Builder *) state, JOSE_OBJECT);
}

JsonParseErrorType
on_array_start(void *state)
{
    return open_container((Builder *) state, JOSE_ARRAY);
}

// Serves objects and arrays alike. The container was hung in the tree when it opened, so closing
// it only makes its parent the innermost one again.
JsonParseErrorType
on_close(void *state)
{
    Builder    *b = (Builder *) state;

    b->depth--;
    return JSON_SUCCESS;
}

// The parser reports a member's name before its value, so the name waits here until attach uses
// it, be the value a scalar or a container.
JsonParseErrorType
on_field(void *state, char *fname, bool isnull)
{
    (void) isnull;
    ((Builder *) state)->name = fname;
    return JSON_SUCCESS;
}

JsonParseErrorType
on_scalar(void *state, char *token, JsonTokenType type)
{
    Builder    *b = (Builder *) state;
    JoseValue  *v;

    switch (type)
    {
        case JSON_TOKEN_STRING:
            v = new_value(JOSE_STRING);
            break;
        case JSON_TOKEN_NUMBER:
            // A number keeps its text unconverted, so no precision is lost here and the reader
            // decides how to interpret it.
            v = new_value(JOSE_NUMBER);
            break;
        case JSON_TOKEN_TRUE:
        case JSON_TOKEN_FALSE:
            v = new_value(JOSE_BOOL);
            v->boolean = type == JSON_TOKEN_TRUE;
            break;
        default:
            v = new_value(JOSE_NULL);
            break;
    }
    if (v->kind == JOSE_STRING || v->kind == JOSE_NUMBER)
    {
        /* the lexer refuses \u0000, so the text ends at its first NUL */
        v->str = token != NULL ? token : "";
        v->len = (int) strlen(v->str);
    }
    attach(b, v);
    return JSON_SUCCESS;
}

}   // namespace

// For "aa.bbb.cc" the positions are 2 and 6. They mean something only when the result is true,
// since one may be set before the count turns out wrong.
bool
restapi_jwt_find_dots(const char *token, int *first, int *second)
{
    size_t      len = strlen(token);
    int         dots = 0;

    if (len > (size_t) jwt_max_len)
        return false;
    for (int i = 0; i < (int) len; i++)
    {
        if (token[i] != '.')
            continue;
        if (++dots == 1)
            *first = i;
        else if (dots == 2)
            *second = i;
    }
    return dots == 2;
}

// Takes the URL alphabet without padding: "=", "+" and "/" are refused. Empty input decodes to an
// empty string, not NULL. On NULL, outlen is left unset.
char *
restapi_b64url_decode(const char *in, int inlen, int *outlen)
{
    int         padded;
    char       *std;
    uint8      *out;
    int         cap;
    int         n;

    // Keeps the padded copy under palloc's limit, which would otherwise raise an error.
    if (inlen < 0 || (Size) inlen > MaxAllocSize / 2)
        return NULL;
    // Pads to a multiple of four: 6 characters become 8, and 8 stay 8. A length of 5 gets three
    // "=", which the decoder refuses, as no bytes encode to that length.
    padded = inlen + (4 - inlen % 4) % 4;
    std = (char *) palloc(padded + 1);
    for (int i = 0; i < inlen; i++)
    {
        unsigned char c = (unsigned char) in[i];

        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
        {
            pfree(std);
            return NULL;
        }
        std[i] = (char) c;
    }
    for (int i = inlen; i < padded; i++)
        std[i] = '=';
    std[padded] = '\0';

    cap = pg_b64_dec_len(padded);
    // The extra byte holds the terminator written below, even when the decoded bytes fill cap.
    out = (uint8 *) palloc(cap + 1);
    n = pg_b64_decode(std, padded, out, cap);
    pfree(std);
    if (n < 0)
    {
        pfree(out);
        return NULL;
    }
    out[n] = '\0';
    *outlen = n;
    return (char *) out;
}

// The match is exact and case-sensitive, so "none" and "hs256" both give RESTAPI_JWT_ALG_NONE.
// Testing the length first keeps memcmp within the name.
int
restapi_jwt_alg_from_name(const char *name, int len)
{
    if (len != 5)
        return RESTAPI_JWT_ALG_NONE;
    if (memcmp(name, "HS256", 5) == 0)
        return RESTAPI_JWT_ALG_HS256;
    if (memcmp(name, "RS256", 5) == 0)
        return RESTAPI_JWT_ALG_RS256;
    if (memcmp(name, "ES256", 5) == 0)
        return RESTAPI_JWT_ALG_ES256;
    return RESTAPI_JWT_ALG_NONE;
}

/*
 * Decoded token parts and fetched key sets are arbitrary bytes: text that is
 * not valid in the database encoding is treated like any other text that is
 * not JSON.
 */
JoseValue *
restapi_jose_parse(const char *text, int len, int encoding)
{
    JsonLexContext lex;
    JsonSemAction sem;
    Builder     b;
    JsonParseErrorType rc;

    // The verifier returns how many bytes are valid, so any shortfall means bad text. This comes
    // before the lexer, which assumes valid encoding.
    if (len < 0 || pg_encoding_verifymbstr(encoding, text, len) != len)
        return NULL;
    memset(&b, 0, sizeof(b));
    memset(&sem, 0, sizeof(sem));
    sem.semstate = &b;
    sem.object_start = on_object_start;
    sem.object_end = on_close;
    sem.array_start = on_array_start;
    sem.array_end = on_close;
    sem.object_field_start = on_field;
    sem.scalar = on_scalar;

    // The last argument asks for de-escaped strings; without it on_field and on_scalar would get
    // NULL for names and strings.
    makeJsonLexContextCstringLen(&lex, text, len, encoding, true);
    rc = pg_parse_json(&lex, &sem);
    freeJsonLexContext(&lex);
    return rc == JSON_SUCCESS ? b.root : NULL;
}

// Searches from the end so a repeated name yields its last value: {"alg":"HS256","alg":"RS256"}
// gives RS256. A NULL or non-object obj gives NULL, so lookups can be chained.
const JoseValue *
restapi_jose_member(const JoseValue *obj, const char *name)
{
    if (obj == NULL || obj->kind != JOSE_OBJECT)
        return NULL;
    for (int i = obj->n - 1; i >= 0; i--)
        if (strcmp(obj->names[i], name) == 0)
            return obj->items[i];
    return NULL;
}

bool
restapi_jose_string_is(const JoseValue *v, const char *s)
{
    size_t      len = strlen(s);

    return v != NULL && v->kind == JOSE_STRING && (size_t) v->len == len &&
        memcmp(v->str, s, len) == 0;
}

bool
restapi_jose_split(const char *token, int encoding, JoseToken *out, const char **err)
{
    int         d1 = 0;
    int         d2 = 0;
    int         hlen;
    char       *hdr;
    JoseValue  *header;
    const JoseValue *v;

    // Fields are filled in as the checks pass, so after a failure out may be partly set and must
    // not be used.
    memset(out, 0, sizeof(*out));
    *err = "malformed JWT";
    if (!restapi_jwt_find_dots(token, &d1, &d2))
        return false;
    // With dots at 2 and 6, the header is bytes 0 to 1, the payload 3 to 5 and the signature
    // starts at 7.
    hdr = restapi_b64url_decode(token, d1, &hlen);
    out->payload_text = restapi_b64url_decode(token + d1 + 1, d2 - d1 - 1, &out->payload_len);
    out->sig = (uint8 *) restapi_b64url_decode(token + d2 + 1, (int) strlen(token + d2 + 1),
                                               &out->siglen);
    // The NULL tests must come first, as a failed decode leaves its length unset. Comparing strlen
    // refuses a NUL inside the header or payload, which would cut the text short for C string
    // readers. The signature is binary and exempt.
    if (hdr == NULL || out->payload_text == NULL || out->sig == NULL ||
        (int) strlen(hdr) != hlen || (int) strlen(out->payload_text) != out->payload_len)
        return false;

    header = restapi_jose_parse(hdr, hlen, encoding);
    if (header == NULL || header->kind != JOSE_OBJECT)
    {
        *err = "malformed JWT header";
        return false;
    }
    v = restapi_jose_member(header, "alg");
    // A missing or non-string "alg" leaves the zero from memset, so the test below relies on
    // RESTAPI_JWT_ALG_NONE being zero.
    if (v != NULL && v->kind == JOSE_STRING)
        out->alg = restapi_jwt_alg_from_name(v->str, v->len);
    if (out->alg == RESTAPI_JWT_ALG_NONE)
    {
        *err = "unsupported JWT algorithm (HS256, RS256 or ES256 required)";
        return false;
    }
    // "crit" lists extensions a reader must understand; none are handled here, so its mere
    // presence refuses the token, whatever its value.
    if (restapi_jose_member(header, "crit") != NULL)
    {
        *err = "unsupported JWT header parameter \"crit\"";
        return false;
    }
    v = restapi_jose_member(header, "kid");
    if (v != NULL)
    {
        // A "kid" of 255 bytes passes and 256 does not. An empty one is kept as "", distinct from
        // the NULL of a header without it.
        if (v->kind != JOSE_STRING || v->len > kid_max_len)
        {
            *err = "malformed JWT header";
            return false;
        }
        out->kid = pnstrdup(v->str, v->len);
    }

    out->payload = restapi_jose_parse(out->payload_text, out->payload_len, encoding);
    if (out->payload == NULL || out->payload->kind != JOSE_OBJECT)
    {
        // A payload such as [1] parses but is no object; clearing it keeps the promise that
        // payload is an object or NULL.
        out->payload = NULL;
        *err = "malformed JWT payload";
        return false;
    }
    // The signature covers header, first dot and payload as sent, still encoded: the first 6 bytes
    // of "aa.bbb.cc".
    out->signed_len = d2;
    *err = NULL;
    return true;
}
