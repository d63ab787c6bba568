/*
 * restapi_storage_buckets.cpp: the bucket routes under /storage/v1/bucket:
 * create, list, get, update, empty and delete, as the request's role.
 */
#include "restapi_storage_core.h"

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

/* The member itself, JSON null included, so that a present null can clear a setting. */
JsonbValue *
jraw(JsonbContainer *c, const char *key)
{
    return getKeyJsonValueFromContainer(c, key, strlen(key), NULL);
}

/* A size such as 10485760, "10 MB" or "1.5kb"; false when it is not one. */
static bool
parse_size_text(const char *s, double *out)
{
    // The number is delimited by hand before strtod sees it, which keeps out the signs, exponents,
    // hex forms and "inf" that strtod would accept. Digits may be missing on one side of the
    // point, so "5." and ".5" pass while "." alone does not.
    const char *p = s;
    const char *digits = p;
    double      v;
    char       *end;

    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '.')
    {
        p++;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    if (p == digits || (p == digits + 1 && *digits == '.'))
        return false;
    // strtod reports an overflow through errno and never clears it, so an old value would be taken
    // for a failure.
    errno = 0;
    v = strtod(pnstrdup(digits, p - digits), &end);
    if (errno != 0 || !std::isfinite(v))
        return false;
    // What follows the spaces must match a unit as a whole, in any case, with steps of 1024:
    // "1.5kb" gives 1.5 * 1024 = 1536, while "10 MBs" is refused.
    while (*p == ' ')
        p++;
    if (*p != '\0')
    {
        static const struct { const char *unit; double mul; } units[] = {
            {"B", 1.0}, {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0},
            {"TB", 1099511627776.0}
        };
        bool        known = false;

        for (const auto &u : units)
            if (pg_strcasecmp(p, u.unit) == 0)
            {
                v *= u.mul;
                if (!std::isfinite(v))
                    return false;
                known = true;
                break;
            }
        if (!known)
            return false;
    }
    *out = v;
    return true;
}

// Shared by create and update: returns NULL when both settings are acceptable, else the error
// reply to send. The _set flags tell an absent member from a null one: {"file_size_limit": null}
// gives limit_set true with limit 0, which the statements store as NULL, while an empty object
// gives false.
static RestApiResponse *
bucket_options(StorageReq *sr, JsonbContainer *jb, int64 *limit, bool *limit_set,
               char **types_json, bool *types_set)
{
    JsonbValue *v = jraw(jb, "file_size_limit");

    *limit = 0;
    *limit_set = v != NULL;
    *types_json = NULL;
    if (v != NULL && v->type != jbvNull)
    {
        double      d = -1;
        bool        ok = false;

        if (v->type == jbvNumeric)
            ok = numeric_double(v->val.numeric, &d);
        else if (v->type == jbvString)
            ok = parse_size_text(pnstrdup(v->val.string.val, v->val.string.len), &d);
        // Written as !(d >= 0) so that NaN is refused along with negative numbers. The upper bound
        // is 2^62, which keeps the cast to int64 in range.
        if (!ok || !(d >= 0) || d > 4611686018427387904.0)
            return sr_error(sr, 400, "InvalidRequest", "invalid file_size_limit");
        *limit = (int64) d;
        // The setting counts in units of 1024 bytes: 51200 allows 51200 * 1024 = 52428800 bytes.
        // It is widened before the multiplication, which could overflow an int.
        if (*limit > (int64) restapi_storage_max_file_size * 1024)
            return sr_error(sr, 413, "EntityTooLarge",
                            "file_size_limit exceeds the server limit (wirehall.storage_max_file_size)");
    }

    v = jraw(jb, "allowed_mime_types");
    *types_set = v != NULL;
    if (v != NULL && v->type != jbvNull)
    {
        List       *types = NIL;

        if (v->type != jbvBinary || !JsonContainerIsArray(v->val.binary.data))
            return sr_error(sr, 400, "InvalidRequest", "allowed_mime_types must be an array of strings");
        uint32      n = JsonContainerSize(v->val.binary.data);

        for (uint32 i = 0; i < n; i++)
        {
            JsonbValue *e = getIthJsonbValueFromContainer(v->val.binary.data, i);

            if (e == NULL || e->type != jbvString)
                return sr_error(sr, 400, "InvalidRequest",
                                "allowed_mime_types must be an array of strings");
            types = lappend(types, pnstrdup(e->val.string.val, e->val.string.len));
        }
        foreach_ptr(char, t, types)
        {
            // The two wildcards are accepted as they are. Anything else must satisfy mime_base and
            // hold no semicolon or space, which rules out parameters such as "text/html;
            // charset=utf-8".
            bool        ok = strcmp(t, "*") == 0 || strcmp(t, "*/*") == 0 ||
                (strpbrk(t, "; ") == NULL && mime_base(t) != NULL);

            if (!ok)
                return sr_error(sr, 400, "InvalidRequest", psprintf("invalid mime type \"%s\"", t));
        }
        // An empty array leaves types_json NULL, so it clears the restriction just as null does.
        if (types != NIL)
            *types_json = json_array_of(types);
    }
    return NULL;
}

// Either id or name is enough, since the two have to be equal: {"name": "avatars"} creates the
// bucket avatars. The row is inserted as the request's role.
static RestApiResponse *
bucket_create(StorageReq *sr)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    // bad gathers type errors from several members, so one test further down covers them together.
    char       *id = jstr(&body->root, "id", &bad);
    char       *name = jstr(&body->root, "name", &bad);
    JsonbValue *pv = jget(&body->root, "public");
    bool        is_public = false;

    if (pv != NULL)
    {
        if (pv->type == jbvBool)
            is_public = pv->val.boolean;
        else
            bad = true;
    }
    if (!bad && id != NULL && name != NULL && strcmp(id, name) != 0)
        return sr_error(sr, 400, "InvalidRequest", "name must equal id");
    if (id == NULL)
        id = name;
    if (bad || id == NULL)
        return sr_error(sr, 400, "InvalidRequest", "id is required");
    if (!valid_bucket_id(id))
        return sr_error(sr, 400, "InvalidRequest",
                        "Bucket name invalid: use 1-100 letters, digits, '.', '_' or '-' "
                        "(and not a reserved route name)");
    JsonbValue *tv = jget(&body->root, "type");

    // Strings inside jsonb carry no terminating NUL, so the length is compared before the bytes.
    if (tv != NULL && tv->type == jbvString &&
        !(tv->val.string.len == 8 && memcmp(tv->val.string.val, "STANDARD", 8) == 0))
        return sr_error(sr, 400, "NotSupported", "only STANDARD buckets are supported");

    int64       limit;
    bool        limit_set,
                types_set;
    char       *types_json;
    RestApiResponse *r = bucket_options(sr, &body->root, &limit, &limit_set, &types_json,
                                        &types_set);

    if (r != NULL)
        return r;
    // The set flags are not needed here, because in a new row an absent setting and a null one
    // both end as NULL. The statement casts $2 to uuid only when it matches the pattern, so a
    // subject of another form fills owner_id and leaves owner NULL instead of raising.
    const char *args[5] = {id, sr->sub, is_public ? "true" : "false",
                           psprintf(INT64_FORMAT, limit), types_json};

    (void) sqlv("INSERT INTO storage.buckets (id, name, owner, owner_id, public, file_size_limit, "
                "allowed_mime_types) VALUES ($1, $1, CASE WHEN $2 ~* "
                "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN $2::uuid END, "
                "NULLIF($2, ''), $3::boolean, NULLIF($4::bigint, 0), CASE WHEN $5 IS NULL OR "
                "$5 = '[]' THEN NULL ELSE ARRAY(SELECT pg_catalog.jsonb_array_elements_text("
                "$5::jsonb)) END)", 5, args);

    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"name\": ");
    restapi_json_escape(&b, id);
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

/* The leading integer of a query value: optional sign and digits, 0 without digits. */
static int64
leading_int(const char *s)
{
    // Reading stops at the first other character: "12abc" gives 12 and "abc" gives 0. Digits are
    // added only while v is within int range, so v stays below 22 billion and cannot overflow;
    // 99999999999 ends as 2147483647.
    bool        neg = false;
    int64       v = 0;

    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    /* anything past int range reads as the range's end; the statement takes an int */
    for (; *s >= '0' && *s <= '9'; s++)
        if (v <= PG_INT32_MAX)
            v = v * 10 + (*s - '0');
    if (v > PG_INT32_MAX)
        v = PG_INT32_MAX;
    return neg ? -v : v;
}

// Builds the whole reply in SQL as one JSON array, "[]" when no row matches. Without a limit
// parameter $2 is NULL, which LIMIT takes as no limit.
static RestApiResponse *
bucket_list(StorageReq *sr)
{
    char       *limit = query_param(sr->req, "limit");
    char       *offset = query_param(sr->req, "offset");
    char       *search = query_param(sr->req, "search");
    char       *col = query_param(sr->req, "sortColumn");
    char       *ord = query_param(sr->req, "sortOrder");
    const char *lim_txt = NULL;
    const char *off_txt = "0";

    if (limit != NULL)
    {
        // Text without leading digits reads as 0, so limit=abc is refused here just like limit=0,
        // while offset=abc below simply means 0.
        int64       l = leading_int(limit);

        if (l < 1)
            return sr_error(sr, 400, "InvalidRequest", "invalid limit");
        lim_txt = psprintf(INT64_FORMAT, l);
    }
    if (offset != NULL)
    {
        int64       o = leading_int(offset);

        if (o < 0)
            return sr_error(sr, 400, "InvalidRequest", "invalid offset");
        off_txt = psprintf(INT64_FORMAT, o);
    }
    if (col == NULL)
        col = pstrdup("name");
    // A column name cannot be a statement parameter and goes into the SQL text, so only these four
    // are let through. The sort direction below is likewise one of two fixed words.
    if (!(strcmp(col, "id") == 0 || strcmp(col, "name") == 0 || strcmp(col, "created_at") == 0 ||
          strcmp(col, "updated_at") == 0))
        return sr_error(sr, 400, "InvalidRequest",
                        "sortColumn must be id, name, created_at or updated_at");
    const char *order;

    if (ord == NULL || pg_strcasecmp(ord, "asc") == 0)
        order = "ASC";
    else if (pg_strcasecmp(ord, "desc") == 0)
        order = "DESC";
    else
        return sr_error(sr, 400, "InvalidRequest", "sortOrder must be asc or desc");

    const char *args[3] = {search, lim_txt, off_txt};
    // The order is applied twice for a reason: the inner one decides which rows fall on the page,
    // and row_number carries it to json_agg, which promises no order of its own. b.id breaks ties,
    // so pages do not overlap when names or times are equal. Each %% becomes a single % in the
    // statement.
    char       *sql = psprintf(
        "SELECT COALESCE(pg_catalog.json_agg(x.j ORDER BY x.ord), '[]')::text FROM (SELECT "
        "pg_catalog.json_build_object('id', b.id, 'name', b.name, 'owner', "
        "COALESCE(b.owner_id, b.owner::text, ''), 'owner_id', b.owner_id, 'public', b.public, "
        "'type', 'STANDARD', 'file_size_limit', b.file_size_limit, 'allowed_mime_types', "
        "b.allowed_mime_types, 'created_at', b.created_at, 'updated_at', b.updated_at) AS j, "
        "pg_catalog.row_number() OVER (ORDER BY b.%s %s, b.id) AS ord FROM storage.buckets b "
        "WHERE $1 IS NULL OR b.name ILIKE '%%' || storage.like_escape($1) || '%%' "
        "ORDER BY b.%s %s, b.id LIMIT $2::int OFFSET $3::int) x",
        quote_identifier(col), order, quote_identifier(col), order);

    (void) sqlv(sql, 3, args);
    return sr_json(sr, 200, val(0, 0));
}

// A bucket the role may not see gives no row, so it is answered with the same 404 as one that does
// not exist.
static RestApiResponse *
bucket_get(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    if (sqlv("SELECT pg_catalog.json_build_object('id', b.id, 'name', b.name, 'owner', "
             "COALESCE(b.owner_id, b.owner::text, ''), 'owner_id', b.owner_id, 'public', b.public, "
             "'type', 'STANDARD', 'file_size_limit', b.file_size_limit, 'allowed_mime_types', "
             "b.allowed_mime_types, 'created_at', b.created_at, 'updated_at', b.updated_at)::text "
             "FROM storage.buckets b WHERE b.id = $1", 1, args) != 1)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    return sr_json(sr, 200, val(0, 0));
}

// Changes only the members the body names; one statement with CASE switches covers each
// combination of them.
static RestApiResponse *
bucket_update(StorageReq *sr, const char *id)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    bool        public_set = jget(&body->root, "public") != NULL;
    bool        is_public = jbool(&body->root, "public", false, &bad);

    if (bad)
        return sr_error(sr, 400, "InvalidRequest", "public must be a boolean");
    int64       limit;
    bool        limit_set,
                types_set;
    char       *types_json;
    RestApiResponse *r = bucket_options(sr, &body->root, &limit, &limit_set, &types_json,
                                        &types_set);

    if (r != NULL)
        return r;
    // Flags and values go in pairs. {"public": true} sends $2 and $3 as true and $4 and $6 as
    // false, so the limit and the mime types keep their values. {"file_size_limit": null} sends $4
    // true and $5 0, which NULLIF turns into NULL.
    const char *args[7] = {id, public_set ? "true" : "false", is_public ? "true" : "false",
                           limit_set ? "true" : "false", psprintf(INT64_FORMAT, limit),
                           types_set ? "true" : "false", types_json};

    if (sqlv("UPDATE storage.buckets b SET public = CASE WHEN $2::boolean THEN $3::boolean "
             "ELSE b.public END, file_size_limit = CASE WHEN $4::boolean THEN "
             "NULLIF($5::bigint, 0) ELSE b.file_size_limit END, allowed_mime_types = CASE WHEN "
             "$6::boolean THEN (CASE WHEN $7 IS NULL OR $7 = '[]' THEN NULL ELSE "
             "ARRAY(SELECT pg_catalog.jsonb_array_elements_text($7::jsonb)) END) ELSE "
             "b.allowed_mime_types END, updated_at = pg_catalog.now() WHERE b.id = $1",
             7, args) != 1)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    return sr_message(sr, "Successfully updated");
}

// Asks as the request's role, so row security decides; callers must not be inside priv_enter when
// they use it.
static bool
bucket_visible(const char *id)
{
    const char *args[1] = {id};

    return sqlv("SELECT 1 FROM storage.buckets b WHERE b.id = $1", 1, args) == 1;
}

// Deletes the object rows as the request's role and queues the bytes of just those rows RETURNING
// reports. Objects the role may not delete keep both row and bytes, and the reply is a success
// even when no row went.
static RestApiResponse *
bucket_empty(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    if (!bucket_visible(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    int         n = sqlv("DELETE FROM storage.objects o WHERE o.bucket_id = $1 "
                         "RETURNING o.id::text, o.version", 1, args);
    // blob_delete_later runs statements of its own, which replace SPI_tuptable, so the loop holds
    // on to this result.
    SPITupleTable *tt = SPI_tuptable;

    for (int i = 0; i < n; i++)
        blob_delete_later(sr, SPI_getvalue(tt->vals[i], tt->tupdesc, 1),
                          SPI_getvalue(tt->vals[i], tt->tupdesc, 2));
    return sr_message(sr, "Successfully emptied");
}

// Works in three steps: visibility as the role gives 404, a privileged look for objects gives 409,
// and the DELETE runs as the role again.
static RestApiResponse *
bucket_delete(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    if (!bucket_visible(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    /* objects the role cannot see still keep the bucket */
    PrivStep    ps = priv_enter(sr);
    // Raised privileges cover this one query; they are given back before the DELETE, so the role's
    // own rights decide it.
    bool        nonempty = sqlv("SELECT 1 FROM storage.objects o WHERE o.bucket_id = $1 LIMIT 1",
                                1, args) > 0;

    priv_leave(sr, ps);
    if (nonempty)
        return sr_error(sr, 409, "InvalidRequest", "The bucket you tried to delete is not empty");
    // An object inserted after the check above can still make the DELETE violate the foreign key.
    // These fields give that failure the same 409 reply, and fk_status is reset afterwards so that
    // they apply to this statement alone.
    sr->fk_status = 409;
    sr->fk_code = "InvalidRequest";
    sr->fk_message = "The bucket you tried to delete is not empty";
    int         n = sqlv("DELETE FROM storage.buckets b WHERE b.id = $1", 1, args);

    sr->fk_status = 0;
    // The bucket was visible a moment ago, so a DELETE that touches no row is answered as a
    // missing permission rather than a missing bucket.
    if (n != 1)
        return sr_error(sr, 403, "AccessDenied", "You do not have permission to delete this bucket");
    return sr_message(sr, "Successfully deleted");
}

// Tells the collection, with or without its trailing slash, from a single bucket, then picks the
// handler by method. Other routes must begin with "bucket/", because the code below skips those
// seven characters unchecked.
RestApiResponse *
bucket_route(StorageReq *sr)
{
    const char *route = sr->route;
    const char *m = sr->req->method;

    if (strcmp(route, "bucket") == 0 || strcmp(route, "bucket/") == 0)
    {
        if (strcmp(m, "POST") == 0)
            return bucket_create(sr);
        if (is_get(sr->req))
            return bucket_list(sr);
        return method_not_allowed(sr);
    }
    // For "bucket/avatars/empty" raw is "avatars/empty" and slash points at "/empty", the one
    // suffix a bucket has; "bucket/avatars/x" is no route.
    const char *raw = route + 7;
    const char *slash = strchr(raw, '/');
    bool        empty = slash != NULL;

    if (slash != NULL && strcmp(slash, "/empty") != 0)
        return route_not_found(sr);
    // Decoded after the split, so an encoded slash in the id does not count as a separator. An id
    // that fails to decode or is not valid cannot name a bucket and gets the 404 of a missing one.
    char       *id = pct_decode(raw, slash ? (size_t) (slash - raw) : strlen(raw), false);

    if (id == NULL || !valid_bucket_id(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if (empty)
        return strcmp(m, "POST") == 0 ? bucket_empty(sr, id) : method_not_allowed(sr);
    if (is_get(sr->req))
        return bucket_get(sr, id);
    if (strcmp(m, "PUT") == 0)
        return bucket_update(sr, id);
    if (strcmp(m, "DELETE") == 0)
        return bucket_delete(sr, id);
    return method_not_allowed(sr);
}
