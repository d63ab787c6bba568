/*
 * restapi_storage_signed.cpp: signed URLs: issuing download, render and
 * upload links as the request's role, and honouring them without
 * credentials.
 *
 * A link is bound to one object and one kind until it expires; its token is
 * signed with a label of its own, so it never passes as an API token. A
 * download or render link names the object by its id as well as by its
 * path: after the object is deleted, whatever is stored later under the
 * same name is another object, which the link does not reach.
 */
#include "restapi_storage_core.h"
#include "restapi_settings.h"
#include "restapi_auth.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "common/base64.h"
#include "common/file_perm.h"
#include "common/md5.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "port.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/resowner.h"
#include "utils/timestamp.h"
}

/* Keeps signed-URL tokens from ever passing as API tokens, and the reverse. */
constexpr char kSignLabel[] = "wirehall-storage-signed-url";
constexpr char kNoSecret[] = "signed URLs need wirehall.jwt_secret (at least 32 characters)";
// In seconds, so an upload link lives two hours; unlike expiresIn of a download link, the request
// cannot choose it.
constexpr int kUploadLifetime = 7200;

// sign_key formats the secret without testing it for NULL, so each route has to pass this check
// before it signs or verifies.
static bool
sign_secret_ok(void)
{
    return restapi_jwt_secret != NULL && strlen(restapi_jwt_secret) >= 32;
}

// Issuing and checking must derive the key in the same way; a change to the label or the format
// makes the links already handed out fail.
static char *
sign_key(void)
{
    return psprintf("%s:%s", kSignLabel, restapi_jwt_secret);
}

// GetCurrentTimestamp counts microseconds from 2000-01-01, and 946684800 is the number of seconds
// from the Unix epoch to that day. The iat and exp claims are Unix seconds.
static long long
unix_now(void)
{
    return (long long) (GetCurrentTimestamp() / USECS_PER_SEC) + 946684800LL;
}

// Builds the payload as text and signs it. The url, typ, iat and exp claims are always written;
// owner with upsert, transform and oid only when their argument is not NULL. check_token,
// token_covers and the signed routes look the claims up by name, so a renamed claim must be
// changed there too.
static char *
make_token_ex(const char *typ, const char *bucket, const char *name, int expires,
              const char *owner, bool upsert, const char *transform, const char *oid = NULL)
{
    StringInfoData p;
    long long   iat = unix_now();

    initStringInfo(&p);
    appendStringInfoString(&p, "{\"url\":");
    restapi_json_escape(&p, psprintf("%s/%s", bucket, name));
    appendStringInfoString(&p, ",\"typ\":");
    restapi_json_escape(&p, typ);
    // Both values come from one reading of the clock: a link for 60 seconds issued at 1000 carries
    // iat 1000 and exp 1060.
    appendStringInfo(&p, ",\"iat\":%lld,\"exp\":%lld", iat, iat + expires);
    // Download links pass a NULL owner and so carry neither claim; signed_upload reads a missing
    // owner as empty and a missing upsert as false.
    if (owner != NULL)
    {
        appendStringInfoString(&p, ",\"owner\":");
        restapi_json_escape(&p, owner);
        appendStringInfo(&p, ",\"upsert\":%s", upsert ? "true" : "false");
    }
    if (transform != NULL)
    {
        appendStringInfoString(&p, ",\"transform\":");
        restapi_json_escape(&p, transform);
    }
    if (oid != NULL)
    {
        appendStringInfoString(&p, ",\"oid\":");
        restapi_json_escape(&p, oid);
    }
    appendStringInfoChar(&p, '}');
    return restapi_jwt_sign(p.data, sign_key());
}

// Returns NULL and sets *claims only when all checks pass. On a refusal *claims is left unset, so
// callers must test the result before they read it.
static RestApiResponse *
check_token(StorageReq *sr, const char *typ, const char *bucket, const char *name, Jsonb **claims)
{
    char       *token = query_param(sr->req, "token");
    char       *payload = NULL;
    const char *err = NULL;
    bool        bad = false;
    double      exp = 0;

    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    if (token == NULL || token[0] == '\0')
        return sr_error(sr, 400, "InvalidSignature", "Missing token");
    // The payload is parsed only if decoding succeeded. A failure of either step leaves jb NULL,
    // and the lookups below are then skipped.
    Jsonb      *jb = restapi_jwt_decode(token, sign_key(), &payload, &err) ?
        parse_json_object(payload) : NULL;
    char       *url = jb ? jstr(&jb->root, "url", &bad) : NULL;
    char       *got = jb ? jstr(&jb->root, "typ", &bad) : NULL;
    JsonbValue *ev = jb ? jget(&jb->root, "exp") : NULL;

    // The typ test keeps a download token from serving as an upload token and the reverse. These
    // failures share one message, so the answer does not tell which part was wrong.
    if (jb == NULL || bad || url == NULL || got == NULL || strcmp(got, typ) != 0 ||
        ev == NULL || ev->type != jbvNumeric || !numeric_double(ev->val.numeric, &exp))
        return sr_error(sr, 400, "InvalidSignature", "Invalid signature");
    // The second named by exp still counts: with exp 1060 the token passes at 1060 and fails at
    // 1061.
    if ((double) unix_now() > exp)
        return sr_error(sr, 400, "InvalidJWT", "jwt expired");
    // The claim holds the plain bucket and name as make_token_ex joined them, not the
    // percent-encoded form that appears in the link.
    if (strcmp(url, psprintf("%s/%s", bucket, name)) != 0)
        return sr_error(sr, 400, "InvalidSignature", "The signature does not match this object");
    *claims = jb;
    return NULL;
}

// Takes a JSON number or a string holding one. Failures return 0, and *ok is what tells the caller
// of them. Fractions are cut off, so 90.7 gives 90.
static int
expires_in(JsonbContainer *c, bool *ok)
{
    JsonbValue *v = jget(c, "expiresIn");
    double      d = 0;

    *ok = false;
    if (v == NULL)
        return 0;
    if (v->type == jbvNumeric)
    {
        if (!numeric_double(v->val.numeric, &d))
            return 0;
    }
    else if (v->type == jbvString)
    {
        char       *s = pnstrdup(v->val.string.val, v->val.string.len);
        char       *end;

        // The filter runs before strtod, which would otherwise take leading blanks, hexadecimal,
        // "inf" and "nan". "1e3" passes and means 1000.
        if (s[0] == '\0' || strspn(s, "0123456789.+-eE") != strlen(s))
            return 0;
        d = strtod(s, &end);
        // Catches allowed characters that do not form one number, such as "1-2", where strtod
        // stops at the minus.
        if (*end != '\0')
            return 0;
    }
    else
        return 0;
    // The negated range also refuses a NaN, for which both comparisons are false. The largest
    // result is 315360000 seconds, or 3650 days, which fits an int.
    if (!(d >= 1 && d < 315360001))
        return 0;
    *ok = true;
    return (int) d;
}

/* The body of both creating routes up to the secret check; NULL when it passes. */
static RestApiResponse *
sign_request(StorageReq *sr, Jsonb **body, int *expires)
{
    bool        ok;

    *body = body_json(sr->req);
    if (*body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    *expires = expires_in(&(*body)->root, &ok);
    if (!ok)
        return sr_error(sr, 400, "InvalidRequest", "expiresIn must be a positive number of seconds");
    return NULL;
}

/*
 * Bucket and name percent-encoded segment by segment, "/" kept: a name with
 * "?", "#", "%" or a space must come back to the same object.
 */
static char *
url_path(const char *bucket, const char *name)
{
    const char *parts[] = {bucket, name};
    StringInfoData b;

    initStringInfo(&b);
    for (int i = 0; i < 2; i++)
    {
        if (i > 0)
            appendStringInfoChar(&b, '/');
        for (const unsigned char *p = (const unsigned char *) parts[i]; *p; p++)
        {
            // The loop ends at the zero byte, so strchr is not asked for it and cannot match its
            // own terminator. Bytes outside the set are encoded one at a time: "a b" becomes
            // "a%20b", and a two-byte UTF-8 character becomes two escapes.
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                (*p >= '0' && *p <= '9') || strchr("-._~!$&'()*+,;=:@/", *p) != NULL)
                appendStringInfoChar(&b, (char) *p);
            else
                appendStringInfo(&b, "%%%02X", *p);
        }
    }
    return b.data;
}

static char *
download_url(const char *bucket, const char *name, const char *token)
{
    return psprintf("/object/%s/%s?token=%s", "sign", url_path(bucket, name), token);
}

// Issues a download link, or a render link when the body has a transform. The lookup runs without
// priv_enter, so an object the role cannot see gets the same 404 as a missing one. The id found is
// what ties the token to this object.
RestApiResponse *
object_sign(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *body;
    int         expires;
    RestApiResponse *r = sign_request(sr, &body, &expires);

    if (r != NULL)
        return r;
    JsonbValue *tv = jraw(&body->root, "transform");
    char       *transform = NULL;

    // An explicit null counts as an absent transform and leads to a plain download link.
    if (tv != NULL && tv->type == jbvNull)
        tv = NULL;
    if (tv != NULL)
    {
        RestApiImageTransform t;
        const char *msg = restapi_image_parse_jsonb(&t, tv);

        if (msg != NULL)
            return sr_error(sr, 400, "InvalidRequest", msg);
        // The canonical text is what gets signed, so that signed_render can parse it back and
        // compare it with strcmp.
        transform = restapi_image_canonical(&t);
    }
    if (jraw(&body->root, "versionId") != NULL)
        return sr_error(sr, 400, "NotSupported", "object versioning is not supported");
    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    const char *args[2] = {bucket, name};

    if (sqlv("SELECT o.id::text FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2",
             2, args) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");

    StringInfoData b;
    char       *oid = val(0, 0);

    initStringInfo(&b);
    char       *token = make_token_ex("storage-url", bucket, name, expires, NULL, false, transform,
                                      oid);

    appendStringInfoString(&b, "{\"signedURL\": ");
    // The transform decides the route, and each route refuses the other's token: signed_download
    // one with a transform, signed_render one without.
    restapi_json_escape(&b, transform != NULL ?
                        psprintf("/render/image/sign/%s?token=%s", url_path(bucket, name), token) :
                        download_url(bucket, name, token));
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

// Signs up to 1000 names with a single query and answers one entry per name in the order of the
// request. A name that is not found becomes an error entry and does not fail the others.
RestApiResponse *
object_sign_many(StorageReq *sr, const char *bucket)
{
    Jsonb      *body;
    int         expires;
    bool        present = false;
    bool        bad = false;
    RestApiResponse *r = sign_request(sr, &body, &expires);

    if (r != NULL)
        return r;
    List       *paths = jstrlist(&body->root, "paths", &present, &bad);

    if (bad || paths == NIL || list_length(paths) > 1000)
        return sr_error(sr, 400, "InvalidRequest", "paths must be an array of 1 to 1000 object names");
    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    const char *args[2] = {bucket, json_array_of(paths)};
    // The scalar subquery gives NULL for a name without a visible row, so each path keeps its row
    // and the ordinality keeps row i in step with path i. A join that dropped missing names would
    // shift later ids to the wrong paths.
    int         n = sqlv("SELECT (SELECT o.id::text FROM storage.objects o WHERE o.bucket_id = $1 "
                         "AND o.name = p.p) FROM pg_catalog.jsonb_array_elements_text($2::jsonb) "
                         "WITH ORDINALITY AS p(p, ord) ORDER BY p.ord", 2, args);
    // Held in a local variable because SPI_tuptable is a global that a later SPI call would
    // replace.
    SPITupleTable *tt = SPI_tuptable;
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoChar(&b, '[');
    for (int i = 0; i < n && i < list_length(paths); i++)
    {
        const char *path = (const char *) list_nth(paths, i);
        char       *oid = SPI_getvalue(tt->vals[i], tt->tupdesc, 1);
        // Names are judged here and not before the query, so a malformed one costs only its own
        // entry.
        bool        found = oid != NULL && valid_object_name(path);

        if (i > 0)
            appendStringInfoChar(&b, ',');
        appendStringInfoString(&b, "{\"error\": ");
        if (found)
        {
            appendStringInfoString(&b, "null, \"path\": ");
            restapi_json_escape(&b, path);
            appendStringInfoString(&b, ", \"signedURL\": ");
            restapi_json_escape(&b, download_url(bucket, path,
                                                 make_token_ex("storage-url", bucket, path,
                                                               expires, NULL, false, NULL, oid)));
        }
        else
        {
            restapi_json_escape(&b, "Either the object does not exist or you do not have access to it");
            appendStringInfoString(&b, ", \"path\": ");
            restapi_json_escape(&b, path);
            appendStringInfoString(&b, ", \"signedURL\": null");
        }
        appendStringInfoChar(&b, '}');
    }
    appendStringInfoChar(&b, ']');
    return sr_json(sr, 200, b.data);
}

/* Whether the request's role could write the object now; the rows never stay. */
RestApiResponse *
try_insert(StorageReq *sr, const char *bucket, const char *name, bool upsert)
{
    // The subtransaction switches both the memory context and the resource owner, so both are
    // saved here and put back after the rollback.
    MemoryContext cxt = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    const char *upd_args[2] = {bucket, name};
    const char *ins_args[3] = {bucket, name, sr->sub};
    // Both variables are assigned inside the PG_TRY construct and read after a possible longjmp,
    // hence volatile.
    volatile bool touched = false;
    ErrorData  *volatile e = NULL;

    BeginInternalSubTransaction(NULL);
    MemoryContextSwitchTo(cxt);
    PG_TRY();
    {
        // The update comes first to learn whether the role may change an existing row; touched is
        // true only if a row was updated. The insert runs in either case, so an upsert has its
        // insert rights probed as well.
        if (upsert)
            touched = sqlv("UPDATE storage.objects SET owner = owner WHERE bucket_id = $1 "
                           "AND name = $2", 2, upd_args) > 0;
        (void) sqlv("INSERT INTO storage.objects (bucket_id, name, owner, owner_id, metadata) "
                    "VALUES ($1, $2, CASE WHEN $3 ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                    "[0-9a-f]{4}-[0-9a-f]{12}$' THEN $3::uuid END, NULLIF($3, ''), '{}')",
                    3, ins_args);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        e = CopyErrorData();
        FlushErrorState();
    }
    PG_END_TRY();
    // Rolled back after success too, since the rows were only a probe. The error was copied into
    // the outer context and so survives the rollback.
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(cxt);
    CurrentResourceOwner = owner;

    if (e == NULL)
        return NULL;
    // The name is taken. An upsert whose update reached the row passes. Otherwise a row hidden
    // from the role gets the general refusal, and a visible one gets 403 for an upsert or 409 for
    // a plain insert.
    if (e->sqlerrcode == ERRCODE_UNIQUE_VIOLATION)
    {
        if (upsert && touched)
            return NULL;
        if (name_held_unseen(sr, bucket, name))
            return sr_error(sr, 403, "AccessDenied", kRlsRefusal);
        if (upsert)
            return sr_error(sr, 403, "AccessDenied",
                            "new row violates row-level security policy (UPDATE of the existing object)");
        return sr_error(sr, 409, "Duplicate", "The resource already exists");
    }
    if (e->sqlerrcode == ERRCODE_INSUFFICIENT_PRIVILEGE)
        return sr_error(sr, 403, "AccessDenied", e->message ? e->message : "permission denied");
    if (e->sqlerrcode == ERRCODE_FOREIGN_KEY_VIOLATION)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    // An error that is none of the refusals above is raised again, now outside the subtransaction.
    ReThrowError(e);
}

// Permission is settled when the link is issued: try_insert probes the write with the request's
// own rights, because signed_upload later stores the object after priv_on. The owner and the
// upsert choice are fixed in the token for the same reason.
RestApiResponse *
object_upload_sign(StorageReq *sr, const char *bucket, const char *name)
{
    char       *ups = restapi_req_header(sr->req, "x-upsert");
    bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;
    BucketCfg   cfg;
    RestApiResponse *r;

    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    if (!bucket_cfg(sr, bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if ((r = try_insert(sr, bucket, name, upsert)) != NULL)
        return r;
    // No object id is passed, as the object may not exist yet; an upload link is bound to its path
    // alone.
    char       *token = make_token_ex("storage-upload", bucket, name, kUploadLifetime, sr->sub,
                                      upsert, NULL);
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"url\": ");
    restapi_json_escape(&b, psprintf("/object/%s/%s?token=%s", "upload/sign",
                                     url_path(bucket, name), token));
    appendStringInfoString(&b, ", \"token\": ");
    restapi_json_escape(&b, token);
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

/*
 * Whether the row is the object the token was issued for: its id, or, for
 * a token issued before links carried one, an object no younger than the
 * token.
 */
static bool
token_covers(Jsonb *claims, const ObjRow *row)
{
    JsonbValue *ov = jget(&claims->root, "oid");

    // An oid claim decides alone, with no fallback to the age, and one that is not a string counts
    // as a mismatch. The lengths are compared first, so memcmp stays within both strings.
    if (ov != NULL)
        return ov->type == jbvString &&
            strlen(row->id) == (size_t) ov->val.string.len &&
            memcmp(row->id, ov->val.string.val, ov->val.string.len) == 0;

    JsonbValue *iv = jget(&claims->root, "iat");
    double      iat = 0;

    // A token with iat 1000 covers an object created at 999.5 but not one created at 1000.2. A
    // missing or non-numeric iat, or an unknown creation time, covers nothing.
    return iv != NULL && iv->type == jbvNumeric && numeric_double(iv->val.numeric, &iat) &&
        row->created != NULL && strtod(row->created, NULL) <= iat;
}

// The token takes the place of credentials, so the row is read between priv_enter and priv_leave
// and not with the caller's own rights. A replaced object and a missing one get the same 404.
RestApiResponse *
signed_download(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    ObjRow      row;
    RestApiResponse *r = check_token(sr, "storage-url", bucket, name, &claims);

    if (r != NULL)
        return r;
    if (jraw(&claims->root, "transform") != NULL)
        return sr_error(sr, 400, "InvalidSignature",
                        "This token is for a transformed image (/render/image/sign/)");
    if (has_transform_params(sr))
        return sr_error(sr, 400, "InvalidRequest",
                            "transformations of a signed URL must be signed: pass transform "
                            "when creating the signed URL");
    PrivStep    ps = priv_enter(sr);
    bool        found = fetch_objrow(kObjRowSql, bucket, name, &row);

    // Left before the row is judged, so that neither the 404 below nor serve_object runs inside
    // the privileged step.
    priv_leave(sr, ps);
    if (!found || !token_covers(claims, &row))
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return serve_object(sr, &row, name);
}

// The transform applied is the one from the token. Query parameters may repeat it but cannot
// change it.
RestApiResponse *
signed_render(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    ObjRow      row;
    RestApiImageTransform t;
    RestApiResponse *r = check_token(sr, "storage-url", bucket, name, &claims);

    if (r != NULL)
        return r;
    JsonbValue *tv = jget(&claims->root, "transform");

    if (tv == NULL || tv->type != jbvString)
        return sr_error(sr, 400, "InvalidSignature",
                        "This token does not cover an image transformation");
    // A string in a JsonbValue has a length and no terminating zero, so it is copied before it is
    // parsed as a C string.
    const char *msg = restapi_image_parse_canonical(&t, pnstrdup(tv->val.string.val,
                                                                 tv->val.string.len));

    if (msg != NULL)
        return sr_error(sr, 400, "InvalidSignature", msg);
    if (has_transform_params(sr))
    {
        RestApiImageTransform q;

        if ((r = query_transform(sr, &q)) != NULL)
            return r;
        // Both sides go through restapi_image_canonical, so the parsed transforms are compared and
        // not the way the query spells them.
        if (strcmp(restapi_image_canonical(&q), restapi_image_canonical(&t)) != 0)
            return sr_error(sr, 400, "InvalidSignature",
                            "The transformation does not match the signed URL");
    }
    PrivStep    ps = priv_enter(sr);
    bool        found = fetch_objrow(kObjRowSql, bucket, name, &row);

    priv_leave(sr, ps);
    if (!found || !token_covers(claims, &row))
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return serve_image(sr, &row, name, &t);
}

RestApiResponse *
signed_upload(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    RestApiResponse *r = check_token(sr, "storage-upload", bucket, name, &claims);

    if (r != NULL)
        return r;
    JsonbValue *ov = jget(&claims->root, "owner");
    JsonbValue *uv = jget(&claims->root, "upsert");
    // Without an owner claim the empty string is passed on, which owner_expr turns into NULL for
    // both owner and owner_id.
    const char *owner = (ov != NULL && ov->type == jbvString) ?
        pnstrdup(ov->val.string.val, ov->val.string.len) : "";
    bool        upsert = uv != NULL && uv->type == jbvBool && uv->val.boolean;

    // Switched on only after the token has passed. There is no matching leave here, so the whole
    // of upload runs under it.
    priv_on(sr);
    return upload(sr, bucket, name, upsert ? STORE_UPSERT : STORE_INSERT, owner);
}
