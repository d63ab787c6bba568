/*
 * restapi_storage_upload.cpp: single-request uploads (raw body or
 * multipart form), the bucket limits they obey, and the object rows they
 * write.
 */
#include "restapi_storage_core.h"
#include "restapi_multipart.h"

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

// The settings are read between priv_enter and priv_leave, so the limits hold even where the role
// cannot see the bucket row. For an unknown bucket the result is false and cfg keeps its defaults:
// not public, no limit of its own, no type list.
bool
bucket_cfg(StorageReq *sr, const char *bucket, BucketCfg *cfg)
{
    PrivStep    ps = priv_enter(sr);
    const char *args[1] = {bucket};
    bool        found;

    cfg->is_public = false;
    cfg->size_limit = 0;
    cfg->mime_types = NIL;
    found = sqlv("SELECT b.public, b.file_size_limit, "
                 "pg_catalog.array_to_string(b.allowed_mime_types, E'\\n') "
                 "FROM storage.buckets b WHERE b.id = $1", 1, args) == 1;
    if (found)
    {
        char       *pub = val(0, 0);
        char       *lim = val(0, 1);
        char       *types = val(0, 2);

        cfg->is_public = pub != NULL && strcmp(pub, "t") == 0;
        // A NULL limit becomes 0, which check_limits takes as no limit set by the bucket.
        cfg->size_limit = lim ? strtoll(lim, NULL, 10) : 0;
        if (types != NULL && types[0] != '\0')
        {
            char       *save = NULL;

            // strtok_r cuts the text in place, so the list elements point into types and must not
            // outlive it; empty lines yield no element. Entries are lowered here because
            // check_limits compares them with case-sensitive functions.
            for (char *t = strtok_r(types, "\n", &save); t; t = strtok_r(NULL, "\n", &save))
            {
                for (char *p = t; *p; p++)
                    *p = pg_ascii_tolower(*p);
                cfg->mime_types = lappend(cfg->mime_types, t);
            }
        }
    }
    priv_leave(sr, ps);
    return found;
}

/* ====================================================================== */
/* Writes and uploads                                                     */
/* ====================================================================== */

RestApiResponse *
split_object(StorageReq *sr, const char *raw, char **bucket, char **name, bool name_required)
{
    // The split is made on the raw text, before decoding, so an encoded slash stays in its part:
    // "a%2Fb/c" gives the bucket text "a/b", which valid_bucket_id then judges, and the name "c".
    const char *slash = strchr(raw, '/');
    size_t      blen = slash ? (size_t) (slash - raw) : strlen(raw);
    char       *b = pct_decode(raw, blen, false);

    *bucket = NULL;
    *name = NULL;
    if (b == NULL || !valid_bucket_id(b))
        return sr_error(sr, 400, "InvalidRequest", "invalid bucket id");
    *bucket = b;
    // A slash with nothing behind it, as in "photos/", counts as no name.
    if (slash != NULL && slash[1] != '\0')
    {
        char       *n = pct_decode(slash + 1, strlen(slash + 1), false);

        if (n == NULL)
            return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", slash + 1));
        if (!valid_object_name(n))
            return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", n));
        *name = n;
    }
    // Object routes and bucket routes share this parser. A missing name is an error of the key,
    // while a surplus one means that no such route exists.
    if (name_required && *name == NULL)
        return sr_error(sr, 400, "InvalidKey", "object name is required");
    if (!name_required && *name != NULL)
        return sr_error(sr, 404, "NotFound", "Route not found");
    return NULL;
}

// Returns NULL when both size and type are acceptable. The size is tested first, so an object that
// fails both tests is answered with 413.
RestApiResponse *
check_limits(StorageReq *sr, const BucketCfg *cfg, int64 size, const char *mimetype)
{
    // The cast comes before the multiplication, so the conversion to bytes is done in 64 bits and
    // cannot overflow an int.
    int64       global = (int64) restapi_storage_max_file_size * 1024;
    // A bucket can lower the server's limit but not raise it. With a setting of 1024 the server
    // allows 1048576 bytes: a bucket limit of 500000 wins, while 2000000 or 0 leaves 1048576. A
    // size equal to the limit passes.
    int64       limit = (cfg->size_limit > 0 && cfg->size_limit < global) ? cfg->size_limit : global;
    ListCell   *lc;

    if (size > limit)
        return sr_error(sr, 413, "EntityTooLarge", "The object exceeded the maximum allowed size");
    // A bucket without a type list accepts any type.
    if (cfg->mime_types == NIL)
        return NULL;
    char       *base = mime_base(mimetype);

    if (base == NULL)
        base = pstrdup("");
    foreach(lc, cfg->mime_types)
    {
        const char *e = (const char *) lfirst(lc);
        size_t      el = strlen(e);

        if (strcmp(e, base) == 0 || strcmp(e, "*") == 0 || strcmp(e, "*/*") == 0)
            return NULL;
        if (el > 1 && e[el - 2] == '/' && e[el - 1] == '*' && strncmp(base, e, el - 1) == 0)
            return NULL;
    }
    return sr_error(sr, 415, "InvalidMimeType", psprintf("mime type %s is not supported", base));
}

/* Metadata JSON of an object row from ETag $a, size $b, type $c, cache $d, encoding $e. */
static char *
metadata_expr(int etag, int size, int type, int cache, int enc)
{
    // The arguments are parameter numbers and not values, so no value enters the SQL text. The
    // size parameter fills both size and contentLength, and contentEncoding is added only when its
    // parameter is not NULL, so the key is absent otherwise. The time is now(), the start of the
    // transaction.
    return psprintf("pg_catalog.jsonb_build_object('eTag', $%d, 'size', $%d::bigint, "
                    "'mimetype', $%d, 'cacheControl', $%d, 'lastModified', "
                    "pg_catalog.to_char(pg_catalog.now() AT TIME ZONE 'UTC', "
                    "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'contentLength', $%d::bigint, "
                    "'httpStatusCode', 200) OPERATOR(pg_catalog.||) CASE WHEN $%d IS NULL "
                    "THEN '{}'::pg_catalog.jsonb ELSE pg_catalog.jsonb_build_object("
                    "'contentEncoding', $%d) END",
                    etag, size, type, cache, size, enc, enc);
}

// Yields two expressions from one parameter: owner as a uuid, or NULL if the text is not one, and
// owner_id as text, or NULL if it is empty. "alice" gives NULL and "alice". The CASE keeps the
// cast from raising on such an id.
static char *
owner_expr(int n)
{
    return psprintf("CASE WHEN $%d OPERATOR(pg_catalog.~*) "
                    "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' "
                    "THEN $%d::uuid END, NULLIF($%d, '')", n, n, n);
}

/* Rewrites the row of E to a new version, or answers the refusal. */
RestApiResponse *
update_object_row(StorageReq *sr, const char *id, const char *version, const char *etag,
                  const char *size, const char *mimetype, const char *cache_control,
                  const char *content_encoding, const char *user_metadata, const char *owner,
                  bool touch_accessed)
{
    char       *own = owner_expr(9);
    // The cut falls at "END, ": the first half loses its END, which the format string below puts
    // back, and comma + 5 skips these five characters to reach NULLIF. Rewording owner_expr would
    // break this split.
    char       *comma = strstr(own, "END, ");

    /* owner_expr yields two columns; the update names each */
    *comma = '\0';
    char       *sql = psprintf("UPDATE storage.objects SET version = $2, metadata = %s, "
                               "user_metadata = $8::jsonb, owner = %sEND, owner_id = %s, "
                               "updated_at = pg_catalog.now()%s WHERE id = $1::uuid",
                               metadata_expr(3, 4, 5, 6, 7), own, comma + 5,
                               touch_accessed ? ", last_accessed_at = pg_catalog.now()" : "");
    // The order here defines $1 to $9 and has to agree with the numbers given to metadata_expr and
    // owner_expr above.
    const char *args[9] = {id, version, etag, size, mimetype, cache_control, content_encoding,
                           user_metadata, owner};

    // An update policy can filter the row out, in which case the statement succeeds but changes
    // nothing. The row count is what reveals that refusal.
    if (sqlv(sql, 9, args) != 1)
        return sr_error(sr, 403, "AccessDenied", "new row violates row-level security policy");
    return NULL;
}

/*
 * Whether an object the request's role cannot see holds the name. Writing
 * there must not tell that the name is taken: the answer is the refusal of
 * a write the role may not make, as for a free name it may not write.
 */
bool
name_held_unseen(StorageReq *sr, const char *bucket, const char *name)
{
    const char *args[2] = {bucket, name};
    constexpr char q[] = "SELECT 1 FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2";

    // With rights already raised, or with a row the role can see for itself, there is nothing to
    // conceal, and the caller goes on to its normal answer.
    if (sr->priv || sqlv(q, 2, args) == 1)
        return false;
    // Only this second look, with raised rights, tells a hidden row from a free name.
    PrivStep    ps = priv_enter(sr);
    bool        held = sqlv(q, 2, args) == 1;

    priv_leave(sr, ps);
    return held;
}

// Adds the row of a new object. Refusals leave here as raised errors, unlike those of
// update_object_row, which returns its answer.
void
insert_object_row(StorageReq *sr, const char *id, const char *bucket, const char *name,
                  const char *owner, const char *etag, const char *size, const char *mimetype,
                  const char *cache_control, const char *content_encoding,
                  const char *user_metadata, const char *version, bool fk_override)
{
    char       *sql = psprintf("INSERT INTO storage.objects (id, bucket_id, name, owner, owner_id, "
                               "metadata, user_metadata, version) VALUES ($1::uuid, $2, $3, %s, %s, "
                               "$10::jsonb, $11)",
                               owner_expr(4), metadata_expr(5, 6, 7, 8, 9));
    // The position in this array is the parameter number: the owner is $4, the five metadata
    // values are $5 to $9, and user metadata and version follow as $10 and $11.
    const char *args[11] = {id, bucket, name, owner, etag, size, mimetype, cache_control,
                            content_encoding, user_metadata, version};

    // Asked before the insert, because the unique violation caused by a hidden row would give away
    // that the name is taken.
    if (name_held_unseen(sr, bucket, name))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", kRlsRefusal)));
    if (fk_override)
    {
        // These fields describe the answer for a foreign key violation. If the insert raises, the
        // reset below is skipped, so they are still set while the error is handled; after a
        // success they must not affect later statements.
        sr->fk_status = 404;
        sr->fk_code = "NoSuchBucket";
        sr->fk_message = "Bucket not found";
    }
    (void) sqlv(sql, 11, args);
    sr->fk_status = 0;
}

// The bytes are written before the row because the row needs the ETag that blob_write returns.
// Each write gets a fresh version, so new bytes do not share a version with old ones, and the old
// version goes to blob_delete_later only once the row names the new one. *id_out is set on success
// only.
static RestApiResponse *
store_object(StorageReq *sr, const char *bucket, const char *name, StoreMode mode,
             const char *owner, const char *data, size_t len, const char *mimetype,
             const char *cache_control, const char *user_metadata,
             const char *content_encoding, char **id_out)
{
    char       *size = psprintf("%zu", len);
    char       *id = NULL;
    char       *version;
    char       *old_version = NULL;
    bool        existing = false;

    // A plain insert skips the lookup; if the name is taken, insert_object_row raises.
    if (mode != STORE_INSERT)
    {
        const char *args[2] = {bucket, name};

        // FOR UPDATE holds the row until the transaction ends, so two overwrites of one object
        // cannot both replace the same old version. If no row comes back, an upsert goes on as an
        // insert and an update ends with 404.
        if (sqlv("SELECT o.id::text, o.version FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2 FOR UPDATE", 2, args) == 1)
        {
            existing = true;
            id = val(0, 0);
            old_version = val(0, 1);
        }
        else if (mode == STORE_UPDATE)
            return sr_error(sr, 404, "NoSuchKey", "Object not found");
    }
    // An overwrite keeps the object's id and changes only the version, so download links, which
    // are bound to the id, go on working.
    if (!existing)
        id = new_uuid();
    version = new_uuid();

    char       *etag = blob_write(sr, id, version, data, len);

    if (existing)
    {
        RestApiResponse *r = update_object_row(sr, id, version, etag, size, mimetype,
                                               cache_control, content_encoding, user_metadata,
                                               owner, true);

        if (r != NULL)
            return r;
        blob_delete_later(sr, id, old_version);
    }
    else
        insert_object_row(sr, id, bucket, name, owner, etag, size, mimetype, cache_control,
                          content_encoding, user_metadata, version, true);
    *id_out = id;
    return NULL;
}

/* A header or form value as a C string; one holding a zero byte fails validation later. */
static char *
text_or_bad(const char *p, size_t n)
{
    // pnstrdup stops at a zero byte, so without this test a value would be shortened silently and
    // could then look valid.
    if (memchr(p, '\0', n) != NULL)
        return pstrdup("\x01");
    return pnstrdup(p, n);
}

// Accepts a single token of 1 to 64 characters. Comma and space are not in the set, so "gzip"
// passes and "gzip, br" is refused.
static bool
valid_content_encoding(const char *s)
{
    size_t      n = strlen(s);

    if (n < 1 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char        c = s[i];

        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("!#$%&'*+-.^_`|~", c) != NULL))
            return false;
    }
    return true;
}

// Both body forms are reduced to the same values: bytes, length, type, cache control, metadata and
// encoding. The defaults and checks after the two branches then apply to either form, and nothing
// is stored until they have passed.
RestApiResponse *
upload(StorageReq *sr, const char *bucket, const char *name, StoreMode mode, const char *owner)
{
    RestApiRequest *req = sr->req;
    BucketCfg   cfg;
    // Room for 70 characters, the longest boundary MIME allows, and the terminating zero.
    char        boundary[71];
    char       *ct = restapi_req_header(req, "content-type");
    const char *data;
    size_t      len;
    char       *mimetype = NULL;
    char       *cache_control = NULL;
    char       *user_metadata = NULL;
    char       *content_encoding = NULL;

    if (!bucket_cfg(sr, bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");

    if (ct != NULL && multipart_boundary(ct, strlen(ct), boundary, sizeof(boundary)) == 0)
    {
        MultipartIter it;
        MultipartPart part;
        bool        have_file = false;
        int         rc;

        // The parser walks a buffer, so a spooled body has to be brought into memory before
        // req->body is read on the next line.
        spool_to_memory(sr);
        multipart_init(&it, req->body ? req->body : "", req->body ? req->body_len : 0, boundary);
        data = NULL;
        len = 0;
        while ((rc = multipart_next(&it, &part)) == 1)
        {
            // A filename marks the file part. Only the first one is stored; later ones are skipped
            // without an error.
            if (part.filename != NULL)
            {
                if (have_file)
                    continue;
                have_file = true;
                data = part.data;
                len = part.data_len;
                mimetype = part.content_type ? text_or_bad(part.content_type,
                                                           part.content_type_len) : NULL;
                continue;
            }
            // Tested before the copy, since pnstrdup would cut the field at the zero byte and hide
            // the rest.
            if (memchr(part.data, '\0', part.data_len) != NULL)
                return sr_error(sr, 400, "InvalidRequest", "form fields must be text");
            char       *v = pnstrdup(part.data, part.data_len);
            size_t      nl = part.name_len;
            const char *nm = part.name ? part.name : "";

            if (nl == 12 && memcmp(nm, "cacheControl", 12) == 0)
                cache_control = cache_control_value(v);
            else if (nl == 8 && memcmp(nm, "metadata", 8) == 0)
                user_metadata = v;
            else if (nl == 15 && memcmp(nm, "contentEncoding", 15) == 0)
                content_encoding = v;
            else if (nl == 11 && memcmp(nm, "contentType", 11) == 0 && mimetype == NULL)
                mimetype = v;
        }
        // A negative result means a malformed body, while zero is the normal end. The file and
        // fields collected up to the error are dropped with the request.
        if (rc < 0)
            return sr_error(sr, 400, "InvalidRequest", "malformed multipart/form-data body");
        if (!have_file)
            return sr_error(sr, 400, "InvalidRequest", "no file in the form data");
    }
    else
    {
        /* a streamed body stays in its file: blob_write takes it from there */
        data = req->body_spool != NULL ? NULL : req->body ? req->body : "";
        // For a streamed body data is NULL while len is still the full body length, so
        // check_limits judges the true size.
        len = req->body_spool != NULL || req->body ? (size_t) req->body_len : 0;
        mimetype = ct;
        cache_control = restapi_req_header(req, "cache-control");
        /* the request record keeps 63 bytes; a longer value is judged whole */
        if (req->content_encoding[0] != '\0')
            content_encoding = restapi_req_header(req, "Content-Encoding");
        char       *xm = restapi_req_header(req, "x-metadata");

        if (xm != NULL)
        {
            int         xl = (int) strlen(xm);
            int         cap = pg_b64_dec_len(xl);
            // One byte more than the decoder may write, for the terminating zero set below.
            uint8      *dec = (uint8 *) palloc(cap + 1);
            int         n = pg_b64_decode(xm, xl, dec, cap);

            // The sign is tested first, because a negative count handed to memchr would turn into
            // a huge length.
            if (n < 0 || memchr(dec, '\0', n) != NULL)
                return sr_error(sr, 400, "InvalidRequest",
                                "invalid x-metadata header (base64 JSON object expected)");
            dec[n] = '\0';
            user_metadata = (char *) dec;
        }
    }

    if (mimetype == NULL || mimetype[0] == '\0')
        mimetype = pstrdup("application/octet-stream");
    if (mime_base(mimetype) == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid content type");
    if (cache_control == NULL || cache_control[0] == '\0')
        cache_control = pstrdup("no-cache");
    if (!printable_ascii(cache_control, 255))
        return sr_error(sr, 400, "InvalidRequest", "invalid cache control value");
    if (content_encoding != NULL && !valid_content_encoding(content_encoding))
        return sr_error(sr, 400, "InvalidRequest", "invalid content encoding");
    if (user_metadata != NULL && !valid_json_object(user_metadata))
        return sr_error(sr, 400, "InvalidRequest", "metadata must be a JSON object");
    // Placed after the parsing because the size and type of a form's file part are known only
    // then. The other fields and the boundaries of a form do not count towards the limit.
    RestApiResponse *r = check_limits(sr, &cfg, (int64) len, mimetype);

    if (r != NULL)
        return r;

    char       *id = NULL;

    r = store_object(sr, bucket, name, mode, owner, data, len, mimetype, cache_control,
                     user_metadata, content_encoding, &id);
    if (r != NULL)
        return r;
    return key_response(sr, id, bucket, name);
}
