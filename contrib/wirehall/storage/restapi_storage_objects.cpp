/*
 * restapi_storage_objects.cpp: downloads (with ranges and image
 * transformation), information, listing, move, copy and removal of objects.
 *
 * Every statement on storage.objects runs as the request's role, so row
 * level security decides what a request may see or change.
 */
#include "restapi_storage_core.h"
#include "restapi_s3.h"
#include "restapi_storage_s3.h"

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

// Upper bound on the bytes one answer may carry. It stays below the int maximum, which is why the
// casts to r->body_len in serve_object cannot overflow once the limit has been checked. The limit
// applies to the part sent, so a larger object can still be fetched in ranges.
constexpr int64 kResponseLimit = 1073676287;   /* 1 GiB - 65537 */
// Appended to a statement that already ends in a WHERE clause, hence the leading " AND". The
// statement must alias storage.objects as o. An object in a bucket that is not public then looks
// exactly like a missing one.
constexpr char kPublicCond[] =
    " AND EXISTS (SELECT 1 FROM storage.buckets b WHERE b.id = o.bucket_id AND b.public)";

// The statement must take bucket and name as $1 and $2 and return the nine columns of kObjRowSql
// in that order, because the fields are filled by position. Any row count other than one gives
// false and leaves *row unset. A row hidden by row-level security is therefore reported like an
// absent one.
bool
fetch_objrow(const char *sql, const char *bucket, const char *name, ObjRow *row)
{
    const char *args[2] = {bucket, name};

    if (sqlv(sql, 2, args) != 1)
        return false;
    row->id = val(0, 0);
    row->version = val(0, 1);
    // From here to etag and content_encoding the values come out of the metadata JSON and are NULL
    // when the key is absent, so users of ObjRow test them before use.
    row->mimetype = val(0, 2);
    row->cache_control = val(0, 3);
    row->etag = val(0, 4);
    row->content_encoding = val(0, 5);
    row->last_modified = val(0, 6);
    row->bucket = val(0, 7);
    row->created = val(0, 8);
    return true;
}

/*
 * Types a browser runs or renders as a document of the gateway's own
 * origin: served inline, an upload of one of them in a shared bucket would
 * run as the site. They go out as attachments unless the bucket's owner
 * lists the type itself among the bucket's allowed types (a wildcard does
 * not count).
 */
static bool
active_type(const char *base)
{
    static const char *const kActive[] = {
        "text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml",
        "text/xsl", "application/xslt+xml", "text/javascript", "application/javascript",
        "application/x-javascript", "text/ecmascript", "application/ecmascript",
        "application/x-ecmascript", "text/jscript", "text/livescript",
        "multipart/x-mixed-replace", "text/cache-manifest",
    };
    size_t      n = strlen(base);

    for (const char *t : kActive)
        if (strcmp(base, t) == 0)
            return true;
    // Catches the XML types the list does not name: "application/atom+xml" has 20 characters and
    // its last four are "+xml". The length test keeps the pointer inside the string and refuses a
    // bare "+xml".
    return n > 4 && strcmp(base + n - 4, "+xml") == 0;
}

// Decides the disposition when the request did not ask for a download: true lets the browser show
// the object, false turns it into an attachment.
static bool
inline_allowed(StorageReq *sr, const ObjRow *row, const char *ctype)
{
    const char *base = mime_base(ctype);
    BucketCfg   cfg;

    if (base == NULL || !active_type(base))
        return true;
    // When the bucket is not known or its limits cannot be read, nothing shows that the owner
    // listed the type, so the answer is an attachment.
    if (row->bucket == NULL || !bucket_cfg(sr, row->bucket, &cfg))
        return false;
    for (ListCell *lc = list_head(cfg.mime_types); lc != NULL; lc = lnext(cfg.mime_types, lc))
        if (strcmp((const char *) lfirst(lc), base) == 0)
            return true;
    return false;
}

/* A non-negative decimal number at *p; advances past it. */
static bool
read_number(const char **p, int64 *out)
{
    const char *s = *p;
    int64       v = 0;

    // At least one digit must come first; a sign, a space or an empty string fails. On failure
    // neither *p nor *out has changed, because the work is done on local copies.
    if (*s < '0' || *s > '9')
        return false;
    while (*s >= '0' && *s <= '9')
    {
        // Tested before multiplying, so that v * 10 + 9 still fits. The largest v let through is
        // 922337203685477579, which gives at most 9223372036854775799.
        if (v > (PG_INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*s - '0');
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

/*
 * Lets the connection send len bytes from offset straight from the object's
 * file, so that a download never holds the object in memory. The
 * descriptor is a duplicate that survives blob_close and the transaction;
 * the request frame closes it when the answer does not go out. False when
 * the bytes are not in a file: the caller reads them.
 */
static bool
send_from_file(StorageReq *sr, const BlobHandle *h, RestApiResponse *r, int64 offset, int64 len)
{
    int         fd;

    // Database and S3 objects have no descriptor, an empty part has nothing to send, and a request
    // can hold just one streaming descriptor, since stream_fd has room for one.
    if (h->fd < 0 || len <= 0 || sr->stream_fd >= 0)
        return false;
    // When no descriptor can be had, the caller's fallback still serves the bytes by reading them
    // into memory.
    fd = fcntl(h->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Recording the duplicate here hands its ownership to the request. Without this the descriptor
    // would leak if the answer were dropped.
    sr->stream_fd = fd;
    r->body_file_fd = fd;
    r->body_file_off = offset;
    r->body_file_len = len;
    // The length travels in body_file_len; body_len counts bytes in memory and there are none.
    r->body_len = 0;
    return true;
}

// Answers with the stored bytes. The steps go from cheap to costly: open the object, build the
// headers shared by all successful answers, then try the 304, the HEAD answer, a single range and
// at last the whole object. Each exit after the open closes the handle. The caller must have
// fetched row under the request's role, since no access check follows here.
RestApiResponse *
serve_object(StorageReq *sr, const ObjRow *row, const char *name)
{
    RestApiRequest *req = sr->req;
    bool        head = strcmp(req->method, "HEAD") == 0;
    char       *download = query_param(req, "download");
    char       *inm = restapi_req_header(req, "if-none-match");
    BlobHandle  h;
    StringInfoData hd;
    const char *ctype;
    const char *last = strrchr(name, '/');

    last = last ? last + 1 : name;
    // The object is opened even for HEAD and for a conditional request: its size is known only
    // from the handle, and a row whose bytes are missing must answer 404 in those cases too.
    if (!blob_open(sr, row->id, row->version, &h))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    // A missing type, or one mime_base cannot read, is served as plain binary.
    ctype = (row->mimetype && mime_base(row->mimetype)) ? row->mimetype : "application/octet-stream";

    initStringInfo(&hd);
    // The values in this block are stored metadata placed into raw header lines. One that
    // printable_ascii refuses or that is too long is left out, and the download goes on without
    // it.
    if (row->cache_control && printable_ascii(row->cache_control, 255))
        appendStringInfo(&hd, "Cache-Control: %s\r\n", row->cache_control);
    if (row->etag && printable_ascii(row->etag, 100))
        appendStringInfo(&hd, "ETag: %s\r\n", row->etag);
    if (row->last_modified)
        appendStringInfo(&hd, "Last-Modified: %s\r\n", row->last_modified);
    // An encoding containing a space is dropped as well, so the header carries a single token or a
    // list written without spaces.
    if (row->content_encoding && printable_ascii(row->content_encoding, 64) &&
        strchr(row->content_encoding, ' ') == NULL)
        appendStringInfo(&hd, "Content-Encoding: %s\r\n", row->content_encoding);
    // The policy tells a browser to load nothing and to run no scripts if the object is opened as
    // a page, in addition to the attachment rule below.
    appendStringInfoString(&hd, "Accept-Ranges: bytes\r\n"
                           "Content-Security-Policy: default-src 'none'; sandbox\r\n");
    // The parameter's presence alone forces an attachment. "?download=" keeps the object's own
    // last path component, so "a/b/c.png" is saved as "c.png", while "?download=x.png" names the
    // file itself.
    if (download != NULL)
        append_disposition(&hd, "attachment", download[0] != '\0' ? download : last);
    else
        append_disposition(&hd, inline_allowed(sr, row, ctype) ? "inline" : "attachment", last);

    // This comes before the HEAD and range handling, so a matching tag yields 304 whatever else
    // the request asks for. The headers built so far go along with it.
    if (inm != NULL && row->etag != NULL && (strcmp(inm, row->etag) == 0 || strcmp(inm, "*") == 0))
    {
        blob_close(&h);
        return sr_resp(sr, 304, NULL, 0, ctype, hd.data);
    }
    if (head)
    {
        blob_close(&h);
        // A HEAD answer reports the size a GET would send, so it is refused at the same limit.
        // Range headers are not looked at for HEAD.
        if (h.size > kResponseLimit)
            return sr_error(sr, 500, "InternalError",
                            "object too large for one response: request it in parts with Range");
        return sr_resp(sr, 200, NULL, h.size, ctype, hd.data);
    }

    char       *range = restapi_req_header(req, "range");

    // Just one byte range is supported. Other units and comma-separated lists skip this block and
    // get the whole object with status 200, which HTTP allows a server to do.
    if (range != NULL && strncmp(range, "bytes=", 6) == 0 && strchr(range, ',') == NULL)
    {
        const char *p = range + 6;
        int64       start = 0,
                    end = 0;
        // Two separate verdicts: a range that does not parse leaves usable false and is ignored in
        // favour of the full answer, while one that parses but lies outside the object is refused
        // with 416.
        bool        usable = false;
        bool        unsatisfiable = false;

        while (*p == ' ')
            p++;
        if (*p == '-')
        {
            int64       n;

            p++;
            if (read_number(&p, &n) && *p == '\0')
            {
                usable = true;
                // A suffix of zero bytes, or any suffix of an empty object, selects nothing.
                if (n == 0 || h.size == 0)
                    unsatisfiable = true;
                else
                {
                    // The last n bytes: for an object of 2000 bytes "-500" gives 1500 to 1999, and
                    // "-5000" asks for more than there is and starts at 0.
                    start = n >= h.size ? 0 : h.size - n;
                    end = h.size - 1;
                }
            }
        }
        else
        {
            int64       s;

            if (read_number(&p, &s) && *p == '-')
            {
                p++;
                if (*p == '\0')
                {
                    usable = true;
                    start = s;
                    end = h.size - 1;
                }
                else
                {
                    int64       e;

                    // The whole value must be consumed and the end may not precede the start.
                    // "bytes=500-400" therefore counts as malformed and is ignored rather than
                    // refused.
                    if (read_number(&p, &e) && *p == '\0' && e >= s)
                    {
                        usable = true;
                        start = s;
                        // An end past the object is cut to its last byte: with 1000 bytes,
                        // "900-2000" becomes 900 to 999, a part of 100 bytes.
                        end = Min(e, h.size - 1);
                    }
                }
                // Has to be settled before the length is computed: with 1000 bytes and
                // "bytes=1000-" the end is 999, below the start. An empty object lands here for
                // every start.
                if (usable && s >= h.size)
                    unsatisfiable = true;
            }
        }
        if (usable)
        {
            if (unsatisfiable)
            {
                RestApiResponse *r = sr_error(sr, 416, "InvalidRange",
                                              "The requested range is not satisfiable");
                // The header text must live as long as the answer, which outlives the transaction,
                // so it is built in resp_cxt.
                MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

                r->extra_headers = psprintf("%sContent-Range: bytes */" INT64_FORMAT "\r\n",
                                            kStdHeaders, h.size);
                MemoryContextSwitchTo(old);
                blob_close(&h);
                return r;
            }
            // Measures the requested part and not the object, which is what lets a client fetch a
            // very large object piece by piece.
            if (end - start + 1 > kResponseLimit)
            {
                blob_close(&h);
                return sr_error(sr, 500, "InternalError",
                                "object too large for one response: request it in parts with Range");
            }
            appendStringInfo(&hd, "Content-Range: bytes " INT64_FORMAT "-" INT64_FORMAT "/"
                             INT64_FORMAT "\r\n", start, end, h.size);
            // Created with an empty body; either send_from_file or the fallback below fills in the
            // bytes and the length.
            RestApiResponse *r = sr_resp(sr, 206, NULL, 0, ctype, hd.data);

            if (!send_from_file(sr, &h, r, start, end - start + 1))
            {
                // The bytes are read into resp_cxt because they are sent after the transaction's
                // memory is gone.
                r->body = blob_read(sr, &h, start, end - start + 1, sr->resp_cxt);
                r->body_len = (int) (end - start + 1);
            }
            // Closing the handle does not disturb a streaming answer, which holds its own
            // duplicate of the descriptor.
            blob_close(&h);
            return r;
        }
    }
    if (h.size > kResponseLimit)
    {
        blob_close(&h);
        return sr_error(sr, 500, "InternalError",
                        "object too large for one response: request it in parts with Range");
    }
    RestApiResponse *r = sr_resp(sr, 200, NULL, 0, ctype, hd.data);

    // An empty object takes the fallback too, as send_from_file declines a length of zero.
    if (!send_from_file(sr, &h, r, 0, h.size))
    {
        r->body = blob_read(sr, &h, 0, h.size, sr->resp_cxt);
        r->body_len = (int) h.size;
    }
    blob_close(&h);
    return r;
}

// These names must match the ones query_transform reads. A parameter missing here would not by
// itself turn a plain download into an image request.
const char *const kImageParams[] = {"width", "height", "resize", "format", "quality"};

// Presence is enough; whether the values make sense is left to query_transform, so that a bad one
// is answered with an error and not silently ignored.
bool
has_transform_params(StorageReq *sr)
{
    for (const char *p : kImageParams)
        if (query_param(sr->req, p) != NULL)
            return true;
    return false;
}

// NULL means *t is filled and ready to use; otherwise the result is the 400 answer to return and
// *t must not be used.
RestApiResponse *
query_transform(StorageReq *sr, RestApiImageTransform *t)
{
    RestApiRequest *req = sr->req;
    const char *msg = restapi_image_parse(t, query_param(req, "width"), query_param(req, "height"),
                                          query_param(req, "resize"), query_param(req, "quality"),
                                          query_param(req, "format"));

    return msg != NULL ? sr_error(sr, 400, "InvalidRequest", msg) : NULL;
}

// Answers with a transformed image, taken from the cache or rendered now. As in serve_object, row
// must already have passed the request's access check, because a cache hit consults neither the
// table nor the stored bytes.
RestApiResponse *
serve_image(StorageReq *sr, const ObjRow *row, const char *name, const RestApiImageTransform *t)
{
    RestApiRequest *req = sr->req;
    const char *why = restapi_image_unavailable();

    if (why != NULL)
        return sr_error(sr, 501, "NotSupported", why);

    char       *accept = restapi_req_header(req, "accept");
    char       *download = query_param(req, "download");
    const char *last = strrchr(name, '/');
    // The key names the source bytes: the database, the object and its version. An overwrite
    // stores a new version, so images made from older bytes are no longer found. The
    // transformation and the Accept header are passed beside the key because they select among the
    // images of one source.
    char       *okey = psprintf("%u/%s/%s", MyDatabaseId, row->id, row->version);
    RestApiImageResult res;

    last = last ? last + 1 : name;
    if (!restapi_image_lookup(okey, t, accept, &res))
    {
        BlobHandle  h;

        if (!blob_open(sr, row->id, row->version, &h))
            return sr_error(sr, 404, "NoSuchKey", "Object data not found");
        // Checked before reading, since the renderer needs the whole source in memory.
        if (h.size > restapi_image_max_source_bytes())
        {
            blob_close(&h);
            return sr_error(sr, 413, "ImageTooLarge",
                            "the object is larger than wirehall.storage_image_max_source_size");
        }
        // The source is needed only until rendering ends, so it goes to the current context and is
        // freed at once; just the result is later copied to resp_cxt.
        char       *src = blob_read(sr, &h, 0, h.size, CurrentMemoryContext);

        blob_close(&h);
        restapi_image_render(okey, (const unsigned char *) src, (size_t) h.size, t, accept, &res);
        pfree(src);
        if (res.status != 200)
            return sr_error(sr, res.status, res.code, res.message);
    }

    // No ETag is sent, as the stored one belongs to the source bytes and not to the image. Ranges
    // are neither announced nor handled here.
    StringInfoData hd;

    initStringInfo(&hd);
    if (row->cache_control && printable_ascii(row->cache_control, 255))
        appendStringInfo(&hd, "Cache-Control: %s\r\n", row->cache_control);
    if (row->last_modified)
        appendStringInfo(&hd, "Last-Modified: %s\r\n", row->last_modified);
    // The Accept header takes part in choosing the result, so shared caches must keep the answers
    // for different Accept values apart.
    appendStringInfoString(&hd, "Vary: Accept\r\n"
                           "Content-Security-Policy: default-src 'none'; sandbox\r\n");
    if (download != NULL)
        append_disposition(&hd, "attachment", download[0] != '\0' ? download : last);
    else
        append_disposition(&hd, "inline", last);
    // HEAD comes this late because the length and type are known only after the lookup or the
    // rendering.
    if (strcmp(req->method, "HEAD") == 0)
        return sr_resp(sr, 200, NULL, (int64) res.len, res.content_type, hd.data);

    RestApiResponse *r = sr_resp(sr, 200, NULL, 0, res.content_type, hd.data);
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

    // Copied so that the answer does not depend on memory owned by the image code. At least one
    // byte is allocated, which keeps body a real pointer even for an empty result.
    r->body = (char *) palloc(res.len > 0 ? res.len : 1);
    MemoryContextSwitchTo(old);
    memcpy(r->body, res.data, res.len);
    r->body_len = (int) res.len;
    return r;
}

// Sends a download down one of two paths: with no image parameter the stored bytes go out
// unchanged, with at least one the object is treated as an image.
static RestApiResponse *
serve_maybe_image(StorageReq *sr, const ObjRow *row, const char *name)
{
    RestApiImageTransform t;
    RestApiResponse *r;

    if (!has_transform_params(sr))
        return serve_object(sr, row, name);
    if ((r = query_transform(sr, &t)) != NULL)
        return r;
    return serve_image(sr, row, name, &t);
}

// The JSON is built by the server, so the query returns one text column that is passed on as it
// is. On the public route an object in a private bucket gives the same 404 as a missing one.
RestApiResponse *
object_info(StorageReq *sr, const char *bucket, const char *name, bool public_route)
{
    const char *args[2] = {bucket, name};
    // This text is a psprintf format with one %s at its end; a literal percent sign added to the
    // SQL would have to be doubled.
    char       *sql = psprintf(
        "SELECT pg_catalog.json_build_object('id', o.id, 'version', o.version, 'name', o.name, "
        "'bucket_id', o.bucket_id, 'owner', COALESCE(o.owner_id, o.owner::text), "
        "'created_at', o.created_at, 'updated_at', o.updated_at, "
        "'last_accessed_at', o.last_accessed_at, 'size', o.metadata->'size', "
        "'content_type', o.metadata->>'mimetype', 'cache_control', o.metadata->>'cacheControl', "
        "'content_encoding', o.metadata->>'contentEncoding', 'etag', o.metadata->>'eTag', "
        "'last_modified', o.metadata->>'lastModified', 'metadata', o.user_metadata)::text "
        "FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2%s",
        public_route ? kPublicCond : "");

    if (sqlv(sql, 2, args) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return sr_json(sr, 200, val(0, 0));
}

// Shared by move and copy. NULL means the four names are set and valid; otherwise the result is
// the refusal and the outputs may be partly set or untouched.
static RestApiResponse *
move_copy_args(StorageReq *sr, Jsonb *body, char **sb, char **sk, char **db, char **dk)
{
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    *sb = jstr(&body->root, "bucketId", &bad);
    *sk = jstr(&body->root, "sourceKey", &bad);
    *dk = jstr(&body->root, "destinationKey", &bad);
    *db = jstr(&body->root, "destinationBucket", &bad);
    // One flag collects the type errors of all four fields, so a destinationBucket of the wrong
    // type is refused here although the field is optional.
    if (bad || *sb == NULL || *sk == NULL || *dk == NULL)
        return sr_error(sr, 400, "InvalidRequest",
                        "bucketId, sourceKey and destinationKey are required");
    // Without a destination bucket the source's own is used. Both pointers then refer to the same
    // string, which nothing here modifies.
    if (*db == NULL)
        *db = *sb;
    // Refused instead of ignored: the caller asked for a particular older version and would
    // otherwise get the current one without noticing.
    if (jget(&body->root, "sourceVersionId") != NULL)
        return sr_error(sr, 400, "NotSupported", "object versioning is not supported");
    if (!valid_bucket_id(*sb) || !valid_bucket_id(*db))
        return sr_error(sr, 400, "InvalidRequest", "invalid bucket id");
    if (!valid_object_name(*sk))
        return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", *sk));
    if (!valid_object_name(*dk))
        return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", *dk));
    return NULL;
}

// Only the row changes. The stored bytes are found by object id and version, and a move alters
// neither, so no data is copied and no cleanup entry is needed.
RestApiResponse *
object_move(StorageReq *sr)
{
    char       *sb, *sk, *db, *dk;
    RestApiResponse *r = move_copy_args(sr, body_json(sr->req), &sb, &sk, &db, &dk);

    if (r != NULL)
        return r;
    // Source and destination are the same, so there is nothing to change and the table is not
    // touched.
    if (strcmp(sb, db) == 0 && strcmp(sk, dk) == 0)
        return sr_message(sr, "Successfully moved");
    // The limits belong to the bucket, so they matter only when the object enters another one; a
    // rename within a bucket skips the check.
    if (strcmp(sb, db) != 0)
    {
        const char *args[2] = {sb, sk};
        BucketCfg   cfg;

        if (sqlv("SELECT o.metadata->>'size', COALESCE(o.metadata->>'mimetype', "
                 "'application/octet-stream') FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2", 2, args) != 1)
            return sr_error(sr, 404, "NoSuchKey", "Object not found");
        char       *size = val(0, 0);
        char       *type = val(0, 1);

        if (!bucket_cfg(sr, db, &cfg))
            return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
        // The size comes from the object's metadata, and a missing one counts as 0.
        r = check_limits(sr, &cfg, size ? strtoll(size, NULL, 10) : 0, type);
        if (r != NULL)
            return r;
    }
    const char *args[4] = {sb, sk, db, dk};

    // While these are set, a foreign-key violation is answered as a missing bucket. An error
    // leaves this function before the reset below, so they are still in place when it is mapped;
    // after success they are cleared so later statements map as usual.
    sr->fk_status = 404;
    sr->fk_code = "NoSuchBucket";
    sr->fk_message = "Bucket not found";
    int         n = sqlv("UPDATE storage.objects SET bucket_id = $3, name = $4, "
                         "updated_at = pg_catalog.now() WHERE bucket_id = $1 AND name = $2",
                         4, args);

    sr->fk_status = 0;
    // No row was updated: the source does not exist or the role's policies hide it.
    if (n != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return sr_message(sr, "Successfully moved");
}

/* New bytes for (nid, nver) from the source's backend; false when the source is gone. */
static bool
blob_copy(StorageReq *sr, const char *sid, const char *sver, const char *nid, const char *nver)
{
    BlobHandle  h;

    if (!blob_open(sr, sid, sver, &h))
        return false;
    // An open descriptor means the file backend. The copy is a second hard link to the same file,
    // so it takes no further data space, and removing one name leaves the other readable.
    if (h.fd >= 0)
    {
        char       *dir = blob_dir(nid);
        char       *src = blob_file(sid, sver);
        char       *dst = blob_file(nid, nver);

        make_dirs(dir);
        // Noted before the file exists, so that an error at any later point still gets the new
        // name removed when the transaction aborts.
        remember(sr, &sr->unlink_abort, nid, nver);
        if (link(src, dst) == 0)
        {
            /* the collector's age limit counts from the moment of linking */
            (void) utimes(dst, NULL);
            // Flushes the directory so that the new name survives a crash; a failure raises an
            // error and aborts the copy.
            fsync_fname_ext(dir, true, false, ERROR);
        }
        else
        {
            // Linking can fail, for example when the file system does not support it or the link
            // count is exhausted. The bytes are then read whole into memory and written as a new
            // file.
            char       *buf = blob_read(sr, &h, 0, h.size, CurrentMemoryContext);

            file_put(nid, nver, buf, (size_t) h.size);
        }
        blob_close(&h);
        return true;
    }
    blob_close(&h);
    if (h.s3key != NULL)
    {
        char       *key = s3_blob_key(nid, nver);
        // The list and its entries are read when the transaction is over, so both must be
        // allocated in resp_cxt. The entry is added before the copy starts, for the same reason as
        // in the file case.
        MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

        /* copied inside the store, never through the worker */
        sr->unlink_abort = lappend(sr->unlink_abort, psprintf("s3:%s", key));
        MemoryContextSwitchTo(old);
        (void) restapi_s3_copy(h.s3key, key, h.size);
        return true;
    }

    // The database backend keeps the bytes in a table that is written as the worker's own role.
    // The new row belongs to the transaction and vanishes with a rollback, so no abort entry is
    // made. priv_leave keeps privileged mode on if the caller already had it on.
    PrivStep    ps = priv_enter(sr);
    const char *args[4] = {sid, sver, nid, nver};

    (void) sqlv("INSERT INTO storage.object_blobs (object_id, version, data) "
                "SELECT $3::uuid, $4, data FROM storage.object_blobs "
                "WHERE object_id = $1::uuid AND version = $2", 4, args);
    priv_leave(sr, ps);
    return true;
}

// Copies in this order: check the request, read the source row, settle the metadata, check the
// destination bucket's limits, copy the bytes, then write the row. The new bytes always get a new
// version, so they never overwrite those of an existing object.
RestApiResponse *
object_copy(StorageReq *sr)
{
    char       *sb, *sk, *db, *dk;
    Jsonb      *body = body_json(sr->req);
    RestApiResponse *r = move_copy_args(sr, body, &sb, &sk, &db, &dk);
    char       *ups = restapi_req_header(sr->req, "x-upsert");
    bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;
    char       *nver = new_uuid();

    // This also covers an unreadable body: move_copy_args refuses a NULL one, so body can be
    // dereferenced below.
    if (r != NULL)
        return r;

    const char *sargs[2] = {sb, sk};

    if (sqlv("SELECT o.id::text, o.version, o.metadata->>'mimetype', o.metadata->>'cacheControl', "
             "o.metadata->>'contentEncoding', o.user_metadata::text, o.metadata->>'eTag' "
             "FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2", 2, sargs) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    // All of these are taken before the next statement runs, since that replaces the query result
    // they are read from.
    char       *sid = val(0, 0);
    char       *sver = val(0, 1);
    char       *type = val(0, 2);
    char       *cache = val(0, 3);
    char       *enc = val(0, 4);
    char       *umeta = val(0, 5);
    char       *etag = val(0, 6);

    if (type == NULL)
        type = pstrdup("application/octet-stream");
    if (cache == NULL)
        cache = pstrdup("no-cache");

    bool        bad = false;
    // By default the copy inherits the type, cache control, encoding and user metadata of its
    // source.
    bool        copy_meta = jbool(&body->root, "copyMetadata", true, &bad);

    if (!copy_meta)
    {
        JsonbContainer *m = jobject(&body->root, "metadata");

        // With copyMetadata false the user metadata is dropped, but the other three keep the
        // source's values unless "metadata" names them. Sending just {"mimetype": "image/png"}
        // changes the type and leaves cache control and encoding as they were.
        umeta = NULL;
        if (m != NULL)
        {
            char       *v;

            if ((v = jstr(m, "mimetype", &bad)) != NULL)
                type = v;
            if ((v = jstr(m, "cacheControl", &bad)) != NULL)
                cache = cache_control_value(v);
            if ((v = jstr(m, "contentEncoding", &bad)) != NULL)
                enc = v;
        }
    }
    // Runs after the overrides, so it covers values from the request and values inherited from the
    // source alike.
    if (mime_base(type) == NULL || !printable_ascii(cache, 255) ||
        (enc != NULL && !printable_ascii(enc, 64)))
        return sr_error(sr, 400, "InvalidRequest", "invalid metadata");
    if (bad)
        return sr_error(sr, 400, "InvalidRequest", "invalid copy options");

    BucketCfg   cfg;
    BlobHandle  h;

    if (!bucket_cfg(sr, db, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    // Opened only to learn the real size for the limit check; unlike a move, a copy does not rely
    // on the size in the metadata. blob_copy opens the source again for itself.
    if (!blob_open(sr, sid, sver, &h))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    int64       size = h.size;

    blob_close(&h);
    r = check_limits(sr, &cfg, size, type);
    if (r != NULL)
        return r;

    char       *eid = NULL;
    char       *ever = NULL;

    if (upsert)
    {
        const char *dargs[2] = {db, dk};

        // The row lock keeps another request from replacing or deleting the destination before
        // this transaction ends, so ever is still the version to clean up below. With no row found
        // the copy goes on as an insert.
        if (sqlv("SELECT o.id::text, o.version FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2 FOR UPDATE", 2, dargs) == 1)
        {
            eid = val(0, 0);
            ever = val(0, 1);
        }
    }
    // An overwritten object keeps its id and changes only its version; a new object gets a new id.
    char       *nid = eid ? eid : new_uuid();

    if (!blob_copy(sr, sid, sver, nid, nver))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    char       *size_txt = psprintf(INT64_FORMAT, size);

    if (etag == NULL)
        etag = pstrdup("");
    if (eid != NULL)
    {
        r = update_object_row(sr, eid, nver, etag, size_txt, type, cache, enc, umeta, sr->sub,
                              false);
        if (r != NULL)
            return r;
        // Queued only after the row points to the new version. The old bytes share the id, so the
        // old version is what tells the two apart.
        blob_delete_later(sr, eid, ever);
    }
    else
        insert_object_row(sr, nid, db, dk, sr->sub, etag, size_txt, type, cache, enc, umeta,
                          nver, false);
    return key_response(sr, nid, db, dk);
}

/* sortBy of both list forms; NULL or a refusal. */
static RestApiResponse *
sort_options(StorageReq *sr, Jsonb *body, bool v2, char **column, char **order, bool *bad)
{
    // Missing parts fall back one by one: without sortBy the order is name ascending, and with
    // only a column given the order stays ascending.
    JsonbContainer *s = jobject(&body->root, "sortBy");

    *column = pstrdup("name");
    *order = pstrdup("asc");
    if (s != NULL)
    {
        char       *c = jstr(s, "column", bad);
        char       *o = jstr(s, "order", bad);

        if (c != NULL)
            *column = c;
        if (o != NULL)
            *order = o;
    }
    if (*bad)
        return sr_error(sr, 400, "InvalidRequest", "invalid list options");
    // Only these column names pass, so the SQL functions never see an arbitrary one. The older
    // list form also accepts last_accessed_at.
    if (!(strcmp(*column, "name") == 0 || strcmp(*column, "updated_at") == 0 ||
          strcmp(*column, "created_at") == 0 ||
          (!v2 && strcmp(*column, "last_accessed_at") == 0)))
        return sr_error(sr, 400, "InvalidRequest",
                        v2 ? "sortBy.column must be name, updated_at or created_at" :
                        "sortBy.column must be name, updated_at, created_at or last_accessed_at");
    // Case is ignored here, and both queries lower the value before using it.
    if (pg_strcasecmp(*order, "asc") != 0 && pg_strcasecmp(*order, "desc") != 0)
        return sr_error(sr, 400, "InvalidRequest", "sortBy.order must be asc or desc");
    return NULL;
}

// Pages through a bucket by limit and offset. The defaults are 100 entries from offset 0, and a
// missing prefix or search string becomes an empty one in the SQL.
RestApiResponse *
object_list(StorageReq *sr, const char *bucket)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;
    double      limit = 100,
                offset = 0;
    char       *column,
               *order;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    char       *prefix = jstr(&body->root, "prefix", &bad);
    char       *search = jstr(&body->root, "search", &bad);

    jnum(&body->root, "limit", &limit, &bad);
    jnum(&body->root, "offset", &offset, &bad);
    // Written as "not inside the range" so that a NaN would be refused as well. The upper bounds
    // make the int casts below valid; fractions are cut off, so a limit of 10.7 becomes 10.
    if (bad || !(limit >= 1 && limit <= 10000) || !(offset >= 0 && offset <= 2147483647.0))
        return sr_error(sr, 400, "InvalidRequest", "invalid list options");
    RestApiResponse *r = sort_options(sr, body, false, &column, &order, &bad);

    if (r != NULL)
        return r;
    char       *lim = psprintf("%d", (int) limit);
    char       *off = psprintf("%d", (int) offset);
    // Arguments are passed as text and cast in the SQL. The query numbers the function's rows and
    // aggregates them by that number, because json_agg by itself promises no order; an empty
    // listing gives "[]" instead of NULL.
    const char *args[7] = {bucket, prefix, search, lim, off, column, order};

    (void) sqlv("SELECT COALESCE(pg_catalog.json_agg(pg_catalog.json_build_object('name', l.name, "
                "'id', l.id, 'updated_at', l.updated_at, 'created_at', l.created_at, "
                "'last_accessed_at', l.last_accessed_at, 'metadata', l.metadata) ORDER BY l.ord), "
                "'[]')::text FROM storage.list_objects($1, COALESCE($2, ''), COALESCE($3, ''), "
                "$4::int, $5::int, $6, pg_catalog.lower($7)) WITH ORDINALITY "
                "AS l(name, id, updated_at, created_at, last_accessed_at, metadata, ord)", 7, args);
    return sr_json(sr, 200, val(0, 0));
}

// Pages by cursor instead of offset, with a default of 1000 entries. Grouping, paging and the
// shape of the answer are left to the SQL function, whose result is returned unchanged.
RestApiResponse *
object_list_v2(StorageReq *sr, const char *bucket)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;
    double      limit = 1000;
    char       *column,
               *order;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    char       *prefix = jstr(&body->root, "prefix", &bad);
    char       *cursor = jstr(&body->root, "cursor", &bad);

    jnum(&body->root, "limit", &limit, &bad);
    bool        delim = jbool(&body->root, "with_delimiter", false, &bad);

    if (bad || !(limit >= 1 && limit <= 10000))
        return sr_error(sr, 400, "InvalidRequest", "invalid list options");
    // A cursor is at most ten characters, all digits. An empty string passes this test, and the
    // query turns it, like a missing cursor, into 0, the start of the listing.
    if (cursor != NULL && (strlen(cursor) > 10 || strspn(cursor, "0123456789") != strlen(cursor)))
        return sr_error(sr, 400, "InvalidRequest", "invalid cursor");
    RestApiResponse *r = sort_options(sr, body, true, &column, &order, &bad);

    if (r != NULL)
        return r;
    char       *lim = psprintf("%d", (int) limit);
    const char *args[7] = {bucket, prefix, cursor, lim, delim ? "true" : "false", column, order};

    (void) sqlv("SELECT storage.list_objects_v2($1, COALESCE($2, ''), "
                "COALESCE(NULLIF($3, ''), '0')::int, $4::int, $5::boolean, $6, "
                "pg_catalog.lower($7))::text", 7, args);
    char       *out = val(0, 0);

    return sr_json(sr, 200, out ? out : "null");
}

// Removes up to 1000 objects with one statement and answers with the rows that were really
// deleted. Names that do not exist or that the role may not delete are simply absent from the
// answer, which is "[]" when nothing matched.
RestApiResponse *
object_remove(StorageReq *sr, const char *bucket)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;
    bool        present;
    ListCell   *lc;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    List       *names = jstrlist(&body->root, "prefixes", &present, &bad);

    // A missing list and an empty one both arrive as NIL and are refused.
    if (bad || names == NIL)
        return sr_error(sr, 400, "InvalidRequest",
                        "prefixes must be a non-empty array of object names");
    if (list_length(names) > 1000)
        return sr_error(sr, 400, "InvalidRequest", "at most 1000 objects can be removed at once");
    // All names are checked before the statement runs, so one invalid name means nothing is
    // deleted.
    foreach(lc, names)
        if (!valid_object_name((const char *) lfirst(lc)))
            return sr_error(sr, 400, "InvalidKey",
                            psprintf("Invalid key: %s", (const char *) lfirst(lc)));

    // The names travel as a single JSON array, which keeps the statement the same for any number
    // of them. A name listed twice matches its row once and is reported once.
    const char *args[2] = {bucket, json_array_of(names)};
    int         n = sqlv("WITH d AS (DELETE FROM storage.objects o WHERE o.bucket_id = $1 AND "
                         "o.name = ANY (ARRAY(SELECT pg_catalog.jsonb_array_elements_text($2::jsonb))) "
                         "RETURNING o.*) SELECT o.id::text, o.version, pg_catalog.json_build_object("
                         "'name', o.name, 'id', o.id, 'bucket_id', o.bucket_id, "
                         "'owner', COALESCE(o.owner_id, o.owner::text), 'owner_id', o.owner_id, "
                         "'version', o.version, 'created_at', o.created_at, "
                         "'updated_at', o.updated_at, 'last_accessed_at', o.last_accessed_at, "
                         "'metadata', o.metadata, 'user_metadata', o.user_metadata)::text FROM d o",
                         2, args);
    // SPI_tuptable is a global that the next statement overwrites, so the pointer is kept for the
    // loop.
    SPITupleTable *tt = SPI_tuptable;
    StringInfoData out;
    List       *gone = NIL;

    initStringInfo(&out);
    appendStringInfoChar(&out, '[');
    for (int i = 0; i < n; i++)
    {
        if (i > 0)
            appendStringInfoChar(&out, ',');
        // SPI_getvalue counts columns from 1: column 3 is the finished JSON, columns 1 and 2 are
        // the id and version.
        appendStringInfoString(&out, SPI_getvalue(tt->vals[i], tt->tupdesc, 3));
        gone = lappend(gone, SPI_getvalue(tt->vals[i], tt->tupdesc, 1));
        gone = lappend(gone, SPI_getvalue(tt->vals[i], tt->tupdesc, 2));
    }
    appendStringInfoChar(&out, ']');
    RestApiResponse *resp = sr_json(sr, 200, out.data);

    // The list holds id and version in turn, so it is walked in steps of two. This waits until the
    // rows have been read and the answer built, because queueing a deletion may itself run SQL.
    for (int i = 0; i + 1 < list_length(gone); i += 2)
        blob_delete_later(sr, (const char *) list_nth(gone, i), (const char *) list_nth(gone, i + 1));
    return resp;
}

// The row is fetched first, under the request's role, and the bytes are opened only if that
// succeeds.
RestApiResponse *
download(StorageReq *sr, const char *bucket, const char *name, bool public_route)
{
    ObjRow      row;
    const char *sql = public_route ? psprintf("%s%s", kObjRowSql, kPublicCond) : kObjRowSql;

    if (!fetch_objrow(sql, bucket, name, &row))
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return serve_maybe_image(sr, &row, name);
}

/* render/image/public and render/image/authenticated: always transformed. */
RestApiResponse *
render(StorageReq *sr, const char *bucket, const char *name, bool public_route)
{
    ObjRow      row;
    RestApiImageTransform t;
    RestApiResponse *r;
    const char *sql = public_route ? psprintf("%s%s", kObjRowSql, kPublicCond) : kObjRowSql;

    // The object is looked up before the parameters are parsed, so a missing object gives 404 even
    // when the parameters are wrong as well.
    if (!fetch_objrow(sql, bucket, name, &row))
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    if ((r = query_transform(sr, &t)) != NULL)
        return r;
    return serve_image(sr, &row, name, &t);
}

// Deletes the row and gets its id and version back from the same statement, since they could not
// be looked up afterwards and the stored bytes are found by them. A row the role may not delete
// gives 404 like a missing one.
RestApiResponse *
delete_one(StorageReq *sr, const char *bucket, const char *name)
{
    const char *args[2] = {bucket, name};

    if (sqlv("DELETE FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2 "
             "RETURNING o.id::text, o.version", 2, args) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    char       *id = val(0, 0);
    char       *version = val(0, 1);

    blob_delete_later(sr, id, version);
    return sr_message(sr, "Successfully deleted");
}
