/*
 * restapi_auth_request.cpp: which role a request runs as. From the
 * request's credential (a gateway API key, a JSON Web Token, the configured
 * API token, the X-PG-Role header or the default role) it sets the role for
 * the handler's transaction and publishes the token's claims as
 * transaction-local settings.
 *
 * Runs inside the handler's transaction, after SPI_connect. It must never
 * let a request run as a superuser, never put a credential into a
 * statement's text, a message or the log, and never trust X-PG-Role beyond
 * the configured roles.
 */
#include "restapi_credentials.h"
#include "restapi_settings.h"
#include "restapi_auth.h"
#include "restapi_driver.h"

#include <cstring>

#include <openssl/crypto.h>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/varlena.h"
}

namespace {

/* Gateway API keys start with this; no JSON Web Token can ("ey..."). */
constexpr char api_key_prefix[] = "wh_";

constexpr const char key_schema_sql[] =
    "SELECT n.nspname FROM pg_catalog.pg_extension e "
    "JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
    "WHERE e.extname = 'wirehall' AND pg_catalog.to_regclass("
    "pg_catalog.quote_ident(n.nspname) || '.wirehall_api_keys') IS NOT NULL";

constexpr const char key_lookup_sql[] =
    "SELECT k.role, k.last_used_at IS NULL OR k.last_used_at < pg_catalog.now() - interval '1 minute' "
    "FROM %s.wirehall_api_keys k "
    "WHERE k.key_hash = pg_catalog.sha256(pg_catalog.convert_to($1, 'UTF8')) "
    "AND k.revoked_at IS NULL AND (k.expires_at IS NULL OR k.expires_at > pg_catalog.now())";

/*
 * A row another request holds is skipped rather than waited for: the use
 * time is a hint, not worth stalling the single worker.
 */
constexpr const char key_touch_sql[] =
    "UPDATE %s.wirehall_api_keys k SET last_used_at = pg_catalog.now() "
    "WHERE k.id = (SELECT id FROM %s.wirehall_api_keys "
    "WHERE key_hash = pg_catalog.sha256(pg_catalog.convert_to($1, 'UTF8')) "
    "FOR UPDATE SKIP LOCKED)";

/* A non-empty bearer token wins over the apikey header. */
const char *
request_token(const RestApiRequest *req)
{
    const char *a = req->authorization;

    if (pg_strncasecmp(a, "Bearer ", 7) == 0)
    {
        a += 7;
        while (*a == ' ')
            a++;
        if (*a != '\0')
            return a;
    }
    return req->apikey[0] != '\0' ? req->apikey : NULL;
}

bool
jwt_shaped(const char *token)
{
    int         dots = 0;

    for (const char *c = token; *c; c++)
    {
        if (*c == '.')
            dots++;
        else if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                   (*c >= '0' && *c <= '9') || *c == '_' || *c == '-'))
            return false;
    }
    return dots == 2;
}

/*
 * The role of a valid, unrevoked, unexpired key, or NULL. The key is only
 * ever a statement parameter and is compared by its hash; bytes that are not
 * text in the database encoding cannot be a key, and must not reach the
 * encoding check of the statement, whose error would quote them.
 */
char *
api_key_role(const char *key)
{
    Oid         argtypes[1] = {TEXTOID};
    Datum       args[1] = {CStringGetTextDatum(key)};
    const char *schema;
    char       *role;
    bool        isnull;
    Datum       touch;

    if (!pg_verifymbstr(key, (int) strlen(key), true))
        return NULL;
    if (SPI_execute(key_schema_sql, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
        return NULL;
    schema = quote_identifier(SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1));

    if (SPI_execute_with_args(psprintf(key_lookup_sql, schema), 1, argtypes, args, NULL,
                              true, 1) != SPI_OK_SELECT || SPI_processed != 1)
        return NULL;
    role = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    touch = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &isnull);

    if (role != NULL && !isnull && DatumGetBool(touch))
        (void) SPI_execute_with_args(psprintf(key_touch_sql, schema, schema), 1, argtypes,
                                     args, NULL, false, 0);
    return role;
}

/* X-PG-Role may name the default role, or one listed in wirehall.allowed_roles. */
bool
header_role_allowed(const char *role)
{
    char       *copy;
    List       *names = NIL;
    bool        found = false;

    if (restapi_default_role != NULL && strcmp(role, restapi_default_role) == 0)
        return true;
    if (restapi_allowed_roles == NULL || restapi_allowed_roles[0] == '\0')
        return false;
    copy = pstrdup(restapi_allowed_roles);
    if (!SplitGUCList(copy, ',', &names))
        return false;
    foreach_ptr(char, name, names)
    {
        if (strcmp(name, role) == 0)
            found = true;
    }
    return found;
}

}   // namespace

RestApiResponse *
restapi_authenticate(RestApiRequest *req, const char *what)
{
    const char *token = request_token(req);
    char       *role = NULL;
    char       *claims = NULL;

    /* a cut credential would be judged as some other one, or as none */
    if (req->credential_cut)
        return restapi_error_response(401, "credential too long");
    if (token != NULL && strncmp(token, api_key_prefix, sizeof(api_key_prefix) - 1) == 0)
    {
        role = api_key_role(token);
        if (role == NULL)
            return restapi_error_response(401, "invalid, expired or revoked API key");
    }
    else if (token != NULL && jwt_shaped(token) && restapi_jwt_configured())
    {
        const char *err;

        if (!restapi_jwt_verify(token, &role, &claims, &err))
            return restapi_error_response(401, err);
    }
    else
    {
        if (restapi_api_token != NULL && restapi_api_token[0] != '\0' &&
            !restapi_bearer_ok(req->authorization, restapi_api_token))
            return restapi_error_response(401, "missing or invalid bearer token");
        if (req->role[0] != '\0')
        {
            if (!header_role_allowed(req->role))
                return restapi_error_response(403, "role not allowed (see wirehall.allowed_roles)");
            role = pstrdup(req->role);
        }
        else if (restapi_default_role != NULL && restapi_default_role[0] != '\0')
            role = pstrdup(restapi_default_role);
        else
            return restapi_error_response(
                403, psprintf("%s disabled: set wirehall.default_role or use an API key", what));
    }

    if (!restapi_set_local_role(role))
        return restapi_error_response(500, "failed to set role");
    /* The role stays set: the caller's transaction ends without running anything more. */
    if (superuser())
        return restapi_error_response(403, "refusing to serve requests as a superuser role");

    strlcpy(req->role, role, sizeof(req->role));
    restapi_set_request_claims(claims);
    return NULL;
}

/*
 * The part of restapi_authenticate that needs neither the database nor the
 * body, with the same verdicts and messages: a cut credential, a token
 * refused by its own signature, times and claims, and a bearer token that is
 * not the configured API token. Runs before a large body is read, outside any
 * transaction: whatever it allocates goes with a context of its own.
 */
const char *
restapi_credential_refusal(const RestApiRequest *req)
{
    const char *token = request_token(req);
    const char *refusal = NULL;
    MemoryContext scratch;
    MemoryContext old;

    if (req->credential_cut)
        return "credential too long";
    if (token == NULL ||
        strncmp(token, api_key_prefix, sizeof(api_key_prefix) - 1) == 0)
        return NULL;

    scratch = AllocSetContextCreate(CurrentMemoryContext, "wirehall credential check",
                                    ALLOCSET_SMALL_SIZES);
    old = MemoryContextSwitchTo(scratch);
    if (jwt_shaped(token) && restapi_jwt_configured())
    {
        char       *role;
        char       *claims;
        const char *err;

        if (!restapi_jwt_verify(token, &role, &claims, &err))
            refusal = err;
    }
    else if (restapi_api_token != NULL && restapi_api_token[0] != '\0' &&
             !restapi_bearer_ok(req->authorization, restapi_api_token))
        refusal = "missing or invalid bearer token";
    MemoryContextSwitchTo(old);
    if (refusal != NULL)
        refusal = pstrdup(refusal);
    MemoryContextDelete(scratch);
    return refusal;
}

/*
 * Every request publishes its claims: made as set_config(name, value, true)
 * and ->> would make them, called directly rather than through a statement.
 * Most requests of a worker carry the same claims (none, or one client's
 * token), so the members of the last document read are kept.
 */
void
restapi_set_request_claims(const char *claims)
{
    static const char *const fields[] = {"sub", "role", "email"};
    static char *last_doc = NULL;
    static char *last_values[3];
    const char *doc = claims != NULL ? claims : "{}";
    GucContext  context = superuser() ? PGC_SUSET : PGC_USERSET;

    if (last_doc == NULL || strcmp(last_doc, doc) != 0)
    {
        Datum       jb = DirectFunctionCall1(jsonb_in, CStringGetDatum(doc));
        const char *values[3];

        for (int f = 0; f < 3; f++)
        {
            LOCAL_FCINFO(fcinfo, 2);
            Datum       value;

            InitFunctionCallInfoData(*fcinfo, NULL, 2, InvalidOid, NULL, NULL);
            fcinfo->args[0].value = jb;
            fcinfo->args[0].isnull = false;
            fcinfo->args[1].value = CStringGetTextDatum(fields[f]);
            fcinfo->args[1].isnull = false;
            value = jsonb_object_field_text(fcinfo);
            values[f] = fcinfo->isnull ? "" : TextDatumGetCString(value);
        }
        /* replaced only once the new document has been read whole */
        if (last_doc != NULL)
        {
            pfree(last_doc);
            for (char *v : last_values)
                pfree(v);
        }
        last_doc = MemoryContextStrdup(TopMemoryContext, doc);
        for (int f = 0; f < 3; f++)
            last_values[f] = MemoryContextStrdup(TopMemoryContext, values[f]);
    }

    (void) set_config_option("request.jwt.claims", doc, context, PGC_S_SESSION,
                             GUC_ACTION_LOCAL, true, 0, false);
    for (int f = 0; f < 3; f++)
    {
        char        name[32];

        snprintf(name, sizeof(name), "request.jwt.claim.%s", fields[f]);
        (void) set_config_option(name, last_values[f], context, PGC_S_SESSION,
                                 GUC_ACTION_LOCAL, true, 0, false);
    }
}

/*
 * Also the check of the OTLP receiver's token. Compared in constant time so
 * the answer's timing tells nothing about how much of a guess was right.
 */
bool
restapi_bearer_ok(const char *authorization, const char *token)
{
    const char *p;
    size_t      len;

    if (authorization == NULL || token == NULL)
        return false;
    if (pg_strncasecmp(authorization, "Bearer ", 7) == 0)
        p = authorization + 7;
    else if (pg_strncasecmp(authorization, "Bearer%20", 9) == 0)
        p = authorization + 9;
    else
        return false;
    while (*p == ' ')
        p++;
    len = strlen(token);
    return strlen(p) == len && CRYPTO_memcmp(p, token, len) == 0;
}
