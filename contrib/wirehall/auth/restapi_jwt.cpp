/*
 * restapi_jwt.cpp: the gateway's JSON Web Tokens (compact JWS): base64url,
 * splitting, HS256 signing and verification under wirehall.jwt_secret, the
 * time, audience and role checks, and the SQL functions wirehall_jwt_sign
 * and wirehall_jwt_verify.
 *
 * Checks report by returning false with a static English message; only the
 * SQL functions raise. Nothing here may put a secret into a message or the
 * log, and no token text, however broken, may make a check raise.
 */
#include "restapi_settings.h"
#include "restapi_auth.h"
#include "restapi_jose.h"
#include "norvane/log_redact.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

extern "C" {
#include "common/base64.h"
#include "common/sha2.h"
#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/varlena.h"

PG_FUNCTION_INFO_V1(wirehall_jwt_sign);
PG_FUNCTION_INFO_V1(wirehall_jwt_verify);
}

namespace {

constexpr size_t secret_min_len = 32;
constexpr int hs256_len = PG_SHA256_DIGEST_LENGTH;

/* Every signed token starts with this header, byte for byte. */
constexpr char hs256_header[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
static_assert(sizeof(hs256_header) - 1 == 27);

constexpr const char *msg_not_configured =
    "JWT authentication is not configured (wirehall.jwt_secret, at least 32 characters, "
    "or wirehall.jwt_jwks)";

bool
secret_usable(const char *secret)
{
    return secret != NULL && strlen(secret) >= secret_min_len;
}

/* Compares in time that depends only on the length, not on where bytes differ. */
bool
equal_const_time(const uint8 *a, const uint8 *b, int len)
{
    return CRYPTO_memcmp(a, b, len) == 0;
}

bool
get_member(Jsonb *obj, const char *key, JsonbValue *out)
{
    return getKeyJsonValueFromContainer(&obj->root, key, strlen(key), out) != NULL;
}

bool
string_is(const JsonbValue *v, const char *s)
{
    size_t      len = strlen(s);

    return v->type == jbvString && (size_t) v->val.string.len == len &&
        memcmp(v->val.string.val, s, len) == 0;
}

double
numeric_to_double(Numeric num)
{
    /* The no-overflow form turns 1e400 into infinity instead of raising. */
    return DatumGetFloat8(DirectFunctionCall1(numeric_float8_no_overflow,
                                              NumericGetDatum(num)));
}

bool
audience_ok(Jsonb *payload, const char *want)
{
    JsonbValue  aud;

    if (!get_member(payload, "aud", &aud))
        return false;
    if (aud.type == jbvString)
        return string_is(&aud, want);
    if (aud.type != jbvBinary || !JsonContainerIsArray(aud.val.binary.data))
        return false;
    for (uint32 i = 0; i < JsonContainerSize(aud.val.binary.data); i++)
    {
        JsonbValue *elem = getIthJsonbValueFromContainer(aud.val.binary.data, i);

        if (elem != NULL && string_is(elem, want))
            return true;
    }
    return false;
}

/*
 * The role list is parsed like any identifier list of the server, so a
 * quoted name keeps its case; the claim itself is compared as sent.
 */
bool
role_allowed(const char *role, int len)
{
    List       *names;
    char       *raw;
    bool        found = false;

    if (restapi_jwt_roles == NULL || restapi_jwt_roles[0] == '\0')
        return false;
    raw = pstrdup(restapi_jwt_roles);
    if (!SplitIdentifierString(raw, ',', &names))
        return false;
    foreach_ptr(char, name, names)
    {
        if (strlen(name) == (size_t) len && memcmp(name, role, len) == 0)
            found = true;
    }
    list_free(names);
    pfree(raw);
    return found;
}

}   // namespace

static char *
b64url_encode(const uint8 *data, int len)
{
    int         cap = pg_b64_enc_len(len);
    char       *out = (char *) palloc(cap + 1);
    int         n = pg_b64_encode(data, len, out, cap);
    int         w = 0;

    if (n < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("base64 encoding failed"));
    for (int i = 0; i < n; i++)
    {
        char        c = out[i];

        if (c == '=')
            break;
        out[w++] = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    out[w] = '\0';
    return out;
}

/*
 * OpenSSL's own HMAC rather than the server's, which needs a resource owner:
 * request authentication also judges a token before any transaction starts.
 */
static bool
hs256(const uint8 *key, size_t keylen, const uint8 *msg, size_t msglen, uint8 *out)
{
    size_t      outlen = 0;

    if (EVP_Q_mac(NULL, "HMAC", NULL, "SHA256", NULL, key, keylen, msg, msglen, out,
                  hs256_len, &outlen) == NULL)
    {
        ERR_clear_error();
        return false;
    }
    return outlen == (size_t) hs256_len;
}

/*
 * Decoded token parts and fetched key sets are arbitrary bytes: text that is
 * not valid in the database encoding is treated like any other text that is
 * not JSON.
 */
static Jsonb *
parse_json(const char *txt)
{
    ErrorSaveContext escontext = {T_ErrorSaveContext, false, false, NULL};
    Datum       value;

    if (!pg_verifymbstr(txt, (int) strlen(txt), true))
        return NULL;
    if (!DirectInputFunctionCallSafe(jsonb_in, (char *) txt, InvalidOid, -1,
                                     (Node *) &escontext, &value))
        return NULL;
    return DatumGetJsonbP(value);
}

Jsonb *
parse_json_object(const char *txt)
{
    Jsonb      *jb = parse_json(txt);

    return jb != NULL && JB_ROOT_IS_OBJECT(jb) ? jb : NULL;
}

/* The token's structure is read from its bytes; the claims become jsonb here. */
bool
restapi_jwt_split(const char *token, RestApiJwtParts *parts, const char **err)
{
    JoseToken   t;

    memset(parts, 0, sizeof(*parts));
    if (!restapi_jose_split(token, GetDatabaseEncoding(), &t, err))
        return false;
    parts->payload = parse_json_object(t.payload_text);
    if (parts->payload == NULL)
    {
        *err = "malformed JWT payload";
        return false;
    }
    parts->alg = t.alg;
    parts->kid = t.kid;
    parts->sig = t.sig;
    parts->siglen = t.siglen;
    parts->signed_len = t.signed_len;
    return true;
}

bool
restapi_jwt_check_times(Jsonb *payload, const char **err)
{
    double      now = (double) timestamptz_to_time_t(GetCurrentTimestamp());
    double      leeway = restapi_jwt_leeway;
    JsonbValue  v;

    *err = NULL;
    if (get_member(payload, "exp", &v))
    {
        if (v.type != jbvNumeric)
        {
            *err = "invalid exp claim";
            return false;
        }
        if (now > numeric_to_double(v.val.numeric) + leeway)
        {
            *err = "JWT expired";
            return false;
        }
    }
    if (get_member(payload, "nbf", &v))
    {
        if (v.type != jbvNumeric)
        {
            *err = "invalid nbf claim";
            return false;
        }
        if (numeric_to_double(v.val.numeric) > now + leeway)
        {
            *err = "JWT not yet valid";
            return false;
        }
    }
    return true;
}

bool
restapi_jwt_configured(void)
{
    return secret_usable(restapi_jwt_secret) || restapi_jwks_configured();
}

bool
restapi_jwt_verify(const char *token, char **role, char **claims, const char **err)
{
    RestApiJwtParts parts;
    JsonbValue  v;

    *err = NULL;
    if (!restapi_jwt_configured())
    {
        *err = msg_not_configured;
        return false;
    }
    if (!restapi_jwt_split(token, &parts, err))
        return false;

    if (parts.alg == RESTAPI_JWT_ALG_HS256)
    {
        uint8       mac[hs256_len];

        if (!secret_usable(restapi_jwt_secret))
        {
            *err = "HS256 tokens are not accepted (wirehall.jwt_secret is not set)";
            return false;
        }
        if (!hs256((const uint8 *) restapi_jwt_secret, strlen(restapi_jwt_secret),
                   (const uint8 *) token, parts.signed_len, mac) ||
            parts.siglen != hs256_len ||
            !equal_const_time(mac, parts.sig, hs256_len))
        {
            *err = "invalid JWT signature";
            return false;
        }
        if (!restapi_jwt_check_times(parts.payload, err))
            return false;
    }
    else
    {
        const char *iss = NULL;
        int         isslen = 0;

        if (!restapi_jwks_configured())
        {
            *err = "RS256 and ES256 tokens are not accepted (wirehall.jwt_jwks is not set)";
            return false;
        }
        if (!restapi_jwks_verify_configured(parts.alg, parts.kid, token, parts.signed_len,
                                            parts.sig, parts.siglen, err))
            return false;
        if (!restapi_jwt_check_times(parts.payload, err))
            return false;
        /*
         * An identity provider's keys sign tokens for other applications
         * too: without a list of issuers such a token proves nothing here.
         */
        if (restapi_jwt_issuers == NULL || restapi_jwt_issuers[0] == '\0')
        {
            *err = "RS256 and ES256 tokens need wirehall.jwt_issuers";
            return false;
        }
        if (get_member(parts.payload, "iss", &v) && v.type == jbvString)
        {
            iss = v.val.string.val;
            isslen = v.val.string.len;
        }
        if (!restapi_jwt_issuer_ok(iss, isslen))
        {
            *err = "JWT issuer not accepted (see wirehall.jwt_issuers)";
            return false;
        }
    }

    if (restapi_jwt_aud != NULL && restapi_jwt_aud[0] != '\0' &&
        !audience_ok(parts.payload, restapi_jwt_aud))
    {
        *err = "JWT audience not accepted";
        return false;
    }

    if (!get_member(parts.payload, "role", &v) || v.type != jbvString ||
        v.val.string.len < 1 || v.val.string.len > NAMEDATALEN - 1)
    {
        *err = "JWT has no role claim";
        return false;
    }
    if (!role_allowed(v.val.string.val, v.val.string.len))
    {
        *err = "JWT role is not allowed (see wirehall.jwt_roles)";
        return false;
    }

    *role = pnstrdup(v.val.string.val, v.val.string.len);
    *claims = JsonbToCString(NULL, &parts.payload->root, VARSIZE(parts.payload));
    return true;
}

char *
restapi_jwt_sign(const char *payload_json, const char *secret)
{
    StringInfoData buf;
    uint8       mac[hs256_len];

    initStringInfo(&buf);
    appendStringInfoString(&buf, b64url_encode((const uint8 *) hs256_header,
                                               sizeof(hs256_header) - 1));
    appendStringInfoChar(&buf, '.');
    appendStringInfoString(&buf, b64url_encode((const uint8 *) payload_json,
                                               (int) strlen(payload_json)));
    if (!hs256((const uint8 *) secret, strlen(secret), (const uint8 *) buf.data,
               buf.len, mac))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("HMAC-SHA256 failed"));
    appendStringInfoChar(&buf, '.');
    appendStringInfoString(&buf, b64url_encode(mac, hs256_len));
    return buf.data;
}

bool
restapi_jwt_decode(const char *token, const char *secret, char **payload_json,
                   const char **err)
{
    int         d1 = 0;
    int         d2 = 0;
    int         hlen;
    int         plen;
    int         siglen;
    char       *hdr;
    char       *pay;
    uint8      *sig;
    Jsonb      *header;
    JsonbValue  alg;
    uint8       mac[hs256_len];

    *err = "malformed token";
    if (!restapi_jwt_find_dots(token, &d1, &d2))
        return false;
    hdr = restapi_b64url_decode(token, d1, &hlen);
    pay = restapi_b64url_decode(token + d1 + 1, d2 - d1 - 1, &plen);
    sig = (uint8 *) restapi_b64url_decode(token + d2 + 1, (int) strlen(token + d2 + 1),
                                          &siglen);
    if (hdr == NULL || pay == NULL || sig == NULL ||
        (int) strlen(hdr) != hlen || (int) strlen(pay) != plen)
        return false;
    header = parse_json_object(hdr);
    if (header == NULL || !get_member(header, "alg", &alg) || !string_is(&alg, "HS256"))
        return false;

    if (!hs256((const uint8 *) secret, strlen(secret), (const uint8 *) token, d2, mac) ||
        siglen != hs256_len || !equal_const_time(mac, sig, hs256_len))
    {
        *err = "invalid signature";
        return false;
    }
    if (parse_json_object(pay) == NULL)
        return false;
    *payload_json = pay;
    *err = NULL;
    return true;
}

/*
 * wirehall_jwt_sign(claims jsonb, secret text): a NULL secret stands for
 * wirehall.jwt_secret, so the function cannot be STRICT. Signing with the
 * server's secret mints tokens for any allowed role, service_role included:
 * only a superuser may do it, whoever else has been granted EXECUTE.
 */
extern "C" Datum
wirehall_jwt_sign(PG_FUNCTION_ARGS)
{
    Jsonb      *claims;
    const char *secret;

    if (PG_ARGISNULL(0))
        ereport(ERROR, errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                errmsg("JWT claims must not be null"));
    claims = PG_GETARG_JSONB_P(0);
    if (!JB_ROOT_IS_OBJECT(claims))
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("JWT claims must be a JSON object"));

    if (PG_ARGISNULL(1))
    {
        /* Checked before the length so the server secret's state stays hidden. */
        if (!superuser())
            ereport(ERROR, errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied to sign with wirehall.jwt_secret"),
                    errdetail("Only superusers may sign tokens with the server's secret."),
                    errhint("Pass a secret of your own as the second argument."));
        secret = restapi_jwt_secret;
    }
    else
    {
        secret = text_to_cstring(PG_GETARG_TEXT_PP(1));
        /* a line later in the transaction that shows it (a RAISE of it) masks it */
        norvane_log_redact_hold(secret, strlen(secret));
    }

    if (!secret_usable(secret))
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("JWT secret must be at least 32 characters (set wirehall.jwt_secret)"));

    PG_RETURN_TEXT_P(cstring_to_text(
        restapi_jwt_sign(JsonbToCString(NULL, &claims->root, VARSIZE(claims)), secret)));
}

/* wirehall_jwt_verify(token text): STRICT, so the token is never NULL here. */
extern "C" Datum
wirehall_jwt_verify(PG_FUNCTION_ARGS)
{
    char       *token = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *role;
    char       *claims;
    const char *err;

    if (!restapi_jwt_verify(token, &role, &claims, &err))
        ereport(ERROR, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("%s", err));
    PG_RETURN_DATUM(DirectFunctionCall1(jsonb_in, CStringGetDatum(claims)));
}
