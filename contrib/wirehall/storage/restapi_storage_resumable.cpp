/*
 * restapi_storage_resumable.cpp: resumable uploads at "upload/resumable"
 * (tus 1.0.0 with creation, creation-defer-length, termination and
 * concatenation), and the object write that turns staged uploads into an
 * object on the file tree, the database table or S3.
 *
 * An upload is a row of storage.resumable_uploads plus staged bytes kept by
 * the backend chosen at creation. Every route runs as the request's role;
 * only the gateway's own rows and bytes are touched privileged, and an
 * upload is visible only to the role and subject that created it.
 *
 * On S3 a completed multipart upload cannot be taken back by a rollback, so
 * every check that can refuse the object runs before the upload is
 * completed, and a final key that an earlier request completed is never
 * deleted by this one: a retried request finds it and finishes the object.
 */
#include "restapi_storage_core.h"
#include "restapi_s3.h"
#include "restapi_storage_s3.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "catalog/pg_type_d.h"
#include "common/base64.h"
#include "common/cryptohash.h"
#include "common/md5.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/builtins.h"
}

namespace {

// 5 MiB, the smallest size S3 takes for a multipart part other than the last. tus_s3_append holds
// data back until this much is pending, and s3_assemble copies a range inside the store only when
// at least this much of an upload remains.
constexpr int64 kMinPart = 5242880;
// The most that s3_assemble asks for in one server-side part copy, 1 GiB. S3 caps a copied part at
// 5 GiB, so an upload larger than that has to be copied in several ranges anyway.
constexpr int64 kCopyPart = INT64CONST(1073741824);
// S3 numbers parts from 1 to 10000, so a list that already holds this many takes no further part.
constexpr int kMaxParts = 10000;
// Live uploads one role and subject may hold at a time. Rows older than a day are not counted.
constexpr int kMaxUploads = 100;
// The most URLs one final request may list. Repeated URLs count each time, because each repeat
// adds its bytes again.
constexpr int kMaxConcat = 1000;

// The working copy of an upload's row. tus_fetch fills it from the table and tus_create builds it
// by hand; tus_patch changes length, offset and the S3 fields here and writes them back in one
// UPDATE.
struct TusRow
{
    char       *id;
    char       *bucket;
    char       *name;
    char       *owner;
    int64       length;         /* -1 while deferred */
    // Bytes accepted so far, including those that still wait in chunk rows for an S3 part. The
    // upload is complete when this equals a length that is not negative.
    int64       offset;
    char       *ctype;
    char       *cc;
    char       *umeta;
    bool        upsert;
    // A partial upload never becomes an object by itself; its bytes are only a source for a later
    // "final" request, and its row stays after completion for that purpose.
    bool        partial;
    int         backend;
    // Set together with version, and only for whole uploads on S3: the final key is built from
    // both, so they have to be chosen before the first byte is sent.
    char       *object_id;
    char       *version;
    // For a partial upload this is a staging key of its own; for a whole upload it is already the
    // key of the future object.
    char       *s3_key;
    // NULL until the first part is sent and NULL again once the upload is completed, so non-NULL
    // means a multipart upload is open in the store.
    char       *s3_upload_id;
    // What the store answered for each part, in part order. The position gives the number: with
    // three entries the next part is number 4.
    List       *s3_parts;
    // Not a column of the table: it is known only within the request that completes the upload,
    // which is also the request that writes the object.
    char       *s3_etag;
};

// The decoded Upload-Metadata header. After tus_parse_meta succeeds, bucket and name are either
// both set or both NULL, and ctype and cc are always set.
struct TusMeta
{
    char       *bucket;
    char       *name;
    char       *ctype;
    char       *cc;
    char       *umeta;
};

// The setting counts kilobytes. The cast comes before the multiplication so that the product is
// computed in 64 bits: 51200 gives 52428800 bytes.
int64
server_limit(void)
{
    return (int64) restapi_storage_max_file_size * 1024;
}

// The spelling kept in the backend column. tus_fetch maps it back, so the two have to change
// together.
const char *
backend_text(int b)
{
    return b == BACKEND_S3 ? "s3" : b == BACKEND_DATABASE ? "database" : "file";
}

char *
hdr(StorageReq *sr, const char *name)
{
    return http_header_value(sr->req, name);
}

// Digits only: a sign, a space or an empty string fails, and *out is left untouched on failure.
bool
parse_length(const char *s, int64 *out)
{
    int64       v = 0;

    if (s == NULL || *s == '\0')
        return false;
    for (const char *p = s; *p; p++)
    {
        if (*p < '0' || *p > '9')
            return false;
        // Tests for overflow before multiplying. With v at 922337203685477580, a following 7 still
        // fits and gives the largest int64, while a following 8 is refused because the bound has
        // dropped to 922337203685477579.
        if (v > (PG_INT64_MAX - (*p - '0')) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// The limit is exclusive, so 256 admits at most 255 characters. CR and LF fall outside the
// accepted range, which keeps a value from ending the header line it is put on. An empty string
// passes.
bool
printable_below(const char *s, size_t limit)
{
    size_t      n = 0;

    for (const unsigned char *p = (const unsigned char *) s; *p; p++, n++)
        if (*p < 0x20 || *p > 0x7e)
            return false;
    return n < limit;
}

// Queues an entry for unlink_commit or unlink_abort. Both the list cells and the string are
// allocated in resp_cxt, so they do not depend on the memory context the caller happens to be in.
// The prefix names the kind: "upload:" for a staged file, "s3:" for a key, "s3mpu:" for a key and
// upload id parted by a newline.
void
remember_str(StorageReq *sr, List **list, const char *entry)
{
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

    *list = lappend(*list, pstrdup(entry));
    MemoryContextSwitchTo(old);
}

char *
i64(int64 v)
{
    return psprintf(INT64_FORMAT, v);
}

/* ---- answers ---- */

char *
tus_lines(const char *extra)
{
    // The extra text is appended as it is, so each line in it has to bring its own CRLF. The size
    // limit is computed for each answer and is not cached.
    return psprintf("Tus-Resumable: 1.0.0\r\nTus-Version: 1.0.0\r\n"
                    "Tus-Extension: creation,creation-defer-length,termination,concatenation\r\n"
                    "Tus-Max-Size: " INT64_FORMAT "\r\nCache-Control: no-store\r\n%s",
                    server_limit(), extra ? extra : "");
}

RestApiResponse *
tus_resp(StorageReq *sr, int status, const char *extra)
{
    return sr_resp(sr, status, NULL, 0, NULL, tus_lines(extra));
}

// Builds an absolute URL for Location out of the request's own headers, since the client sends its
// later PATCH, HEAD and DELETE requests there.
RestApiResponse *
tus_created(StorageReq *sr, const char *id, int64 offset)
{
    const char *fwd = hdr(sr, "X-Forwarded-Proto");
    const char *host = hdr(sr, "Host");
    // TLS may end at this server or at a proxy in front of it; either one makes the URL https.
    const char *scheme = (sr->req->tls || (fwd && strcmp(fwd, "https") == 0)) ? "https" : "http";

    // The host is copied into a response header, so one that is missing, empty, has a space or
    // control character, or is 256 characters or longer is replaced.
    if (host == NULL || !printable_below(host, 256) || strchr(host, ' ') != NULL || host[0] == '\0')
        host = "localhost";
    return tus_resp(sr, 201,
                    psprintf("Location: %s://%s/storage/v1/upload/resumable/%s\r\n"
                             "Upload-Offset: " INT64_FORMAT "\r\n", scheme, host, id, offset));
}

/* ---- Upload-Metadata ---- */

char *
tus_meta(const char *header, const char *key)
{
    // The header is a comma-separated list of "key base64value" pairs. For "bucketName
    // YXZhdGFycw==,flag" the key bucketName gives "avatars" and flag, which has no value, gives
    // "". NULL stands for an absent key and for a value that does not decode. The first pair with
    // the key wins.
    size_t      klen = strlen(key);
    const char *p = header;

    if (header == NULL)
        return NULL;
    while (*p)
    {
        const char *end = strchr(p, ',');
        const char *item;
        const char *sp;
        size_t      ilen;

        // The last pair has no comma after it and ends at the terminator.
        if (end == NULL)
            end = p + strlen(p);
        item = p;
        while (item < end && *item == ' ')
            item++;
        ilen = end - item;
        sp = (const char *) memchr(item, ' ', ilen);
        // The lengths are compared as well as the characters, so a key that merely begins with the
        // wanted one does not match.
        if ((size_t) ((sp ? sp : end) - item) == klen && strncmp(item, key, klen) == 0)
        {
            const char *v;
            const char *ve = end;
            int         dlen;
            char       *out;

            if (sp == NULL)
                return pstrdup("");
            v = sp + 1;
            // Spaces before the comma have to go first, because pg_b64_decode fails on whitespace.
            while (ve > v && ve[-1] == ' ')
                ve--;
            dlen = pg_b64_dec_len((int) (ve - v));
            out = (char *) palloc(dlen + 1);
            dlen = pg_b64_decode(v, (int) (ve - v), (uint8 *) out, dlen);
            // A decoded NUL byte would silently cut the C string short, so such a value is treated
            // like one that cannot be decoded.
            if (dlen < 0 || memchr(out, '\0', dlen) != NULL)
                return NULL;
            out[dlen] = '\0';
            return out;
        }
        // Steps over the comma, or stays on the terminator, which ends the loop.
        p = *end ? end + 1 : end;
    }
    return NULL;
}

// Returns NULL when the metadata is acceptable, otherwise the answer to send. name_required is
// false only for a new partial upload, which may leave out bucket and name; even then, one without
// the other is refused.
RestApiResponse *
tus_parse_meta(StorageReq *sr, TusMeta *m, bool name_required)
{
    const char *h = hdr(sr, "Upload-Metadata");
    char       *ct;
    char       *cc;

    memset(m, 0, sizeof(*m));
    m->bucket = tus_meta(h, "bucketName");
    m->name = tus_meta(h, "objectName");
    if (m->bucket != NULL)
    {
        if (m->name == NULL)
            return sr_error(sr, 400, "InvalidRequest",
                            "Upload-Metadata must contain bucketName and objectName");
        if (!valid_bucket_id(m->bucket))
            return sr_error(sr, 400, "InvalidRequest", "invalid bucket id");
        if (!valid_object_name(m->name))
            return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", m->name));
    }
    else if (m->name != NULL || name_required)
        return sr_error(sr, 400, "InvalidRequest",
                        "Upload-Metadata must contain bucketName and objectName");

    ct = tus_meta(h, "contentType");
    m->ctype = (ct == NULL || ct[0] == '\0') ? pstrdup("application/octet-stream") : ct;
    if (mime_base(m->ctype) == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid content type");
    cc = tus_meta(h, "cacheControl");
    m->cc = cache_control_value((cc == NULL || cc[0] == '\0') ? "no-cache" : cc);
    // The check runs on the converted value, since that is the text that gets stored.
    if (!printable_below(m->cc, 256))
        return sr_error(sr, 400, "InvalidRequest", "invalid cache control value");
    m->umeta = tus_meta(h, "metadata");
    if (m->umeta != NULL && !valid_json_object(m->umeta))
        return sr_error(sr, 400, "InvalidRequest", "metadata must be a JSON object");
    return NULL;
}

/* ---- rows ---- */

List *
split_lines(const char *s)
{
    // Undoes the array_to_string call in tus_fetch: "a\nb" becomes a list of two strings. NULL and
    // "" both give an empty list, so an upload without parts starts with none.
    List       *out = NIL;

    if (s == NULL || s[0] == '\0')
        return NIL;
    for (;;)
    {
        const char *nl = strchr(s, '\n');

        if (nl == NULL)
        {
            out = lappend(out, pstrdup(s));
            return out;
        }
        out = lappend(out, pnstrdup(s, nl - s));
        s = nl + 1;
    }
}

// Loads and locks one live upload. The row lock lasts until the transaction ends, so a second
// request for the same upload waits and then sees the offset the first one left. A foreign or
// day-old upload looks the same as a missing one. The id is cast to uuid, which raises an error on
// malformed text, so callers test it with valid_uuid first.
bool
tus_fetch(StorageReq *sr, const char *id, TusRow *row)
{
    PrivStep    ps = priv_enter(sr);
    const char *args[3] = {id, sr->role, sr->sub};
    bool        found;

    found = sqlv("SELECT id::text, bucket_id, name, COALESCE(owner_id, ''), upload_length, "
                 "upload_offset, content_type, cache_control, user_metadata::text, upsert, "
                 "is_partial, backend, object_id::text, version, s3_key, s3_upload_id, "
                 "pg_catalog.array_to_string(s3_parts, E'\\n') FROM storage.resumable_uploads "
                 "WHERE id = $1::uuid AND role = $2 AND COALESCE(owner_id, '') = $3 AND "
                 "created_at > pg_catalog.now() - interval '1 day' FOR UPDATE", 3, args) == 1;
    if (found)
    {
        // val() takes the column's position in the SELECT list above, counted from zero; changing
        // that list means renumbering the reads here.
        char       *len = val(0, 4);
        char       *be = val(0, 11);

        memset(row, 0, sizeof(*row));
        row->id = val(0, 0);
        row->bucket = val(0, 1);
        row->name = val(0, 2);
        row->owner = val(0, 3);
        // A NULL length means the client deferred it, which the rest of the code knows as -1.
        row->length = len ? strtoll(len, NULL, 10) : -1;
        row->offset = strtoll(val(0, 5), NULL, 10);
        row->ctype = val(0, 6);
        row->cc = val(0, 7);
        row->umeta = val(0, 8);
        row->upsert = val(0, 9) && strcmp(val(0, 9), "t") == 0;
        row->partial = val(0, 10) && strcmp(val(0, 10), "t") == 0;
        row->backend = (be && strcmp(be, "s3") == 0) ? BACKEND_S3 :
            (be && strcmp(be, "database") == 0) ? BACKEND_DATABASE : BACKEND_FILE;
        row->object_id = val(0, 12);
        row->version = val(0, 13);
        row->s3_key = val(0, 14);
        row->s3_upload_id = val(0, 15);
        row->s3_parts = split_lines(val(0, 16));
    }
    priv_leave(sr, ps);
    return found;
}

// Deletes the row now but only queues the staged bytes for removal at commit: if the transaction
// rolls back, the row returns and still needs them.
void
tus_drop(StorageReq *sr, TusRow *row)
{
    PrivStep    ps = priv_enter(sr);
    const char *args[1] = {row->id};

    (void) sqlv("DELETE FROM storage.resumable_uploads WHERE id = $1::uuid", 1, args);
    priv_leave(sr, ps);
    if (row->backend == BACKEND_FILE)
        remember_str(sr, &sr->unlink_commit, psprintf("upload:%s", row->id));
    else if (row->backend == BACKEND_S3 && row->s3_key != NULL)
    {
        // With a deferred length the upload is never complete, whatever its offset.
        bool        complete = row->length >= 0 && row->offset == row->length;

        // A completed partial upload is an ordinary object under its staging key and is deleted;
        // an unfinished upload has only an open multipart upload to abort. A completed whole
        // upload queues nothing, since its key may by now be the object's own.
        if (row->partial && complete)
            remember_str(sr, &sr->unlink_commit, psprintf("s3:%s", row->s3_key));
        else if (!complete && row->s3_upload_id != NULL)
            remember_str(sr, &sr->unlink_commit,
                         psprintf("s3mpu:%s\n%s", row->s3_key, row->s3_upload_id));
    }
}

// Stores one chunk under the position of its first byte in the upload. Reading the rows back in
// chunk_offset order restores the byte sequence. The data is bound as bytea, so it needs no text
// encoding and may contain NUL bytes.
void
chunk_insert(StorageReq *sr, const char *id, int64 offset, const char *data, int64 len)
{
    PrivStep    ps = priv_enter(sr);
    Oid         types[3] = {TEXTOID, INT8OID, BYTEAOID};
    Datum       vals[3];
    bytea      *b = (bytea *) palloc(VARHDRSZ + len);

    // A varlena's size counts its own header.
    SET_VARSIZE(b, VARHDRSZ + len);
    memcpy(VARDATA(b), data, len);
    vals[0] = CStringGetTextDatum(id);
    vals[1] = Int64GetDatum(offset);
    vals[2] = PointerGetDatum(b);
    if (SPI_execute_with_args("INSERT INTO storage.resumable_upload_chunks (upload_id, "
                              "chunk_offset, data) VALUES ($1::uuid, $2, $3)", 3, types, vals,
                              NULL, false, 0) < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not store upload data"));
    pfree(b);
    priv_leave(sr, ps);
}

// Partial uploads without a bucket fall under no bucket limit, so their sizes are summed per role
// and subject and held to the server limit. "more" is the size the current upload would have, and
// "except" leaves its own row out so that it is not counted twice. With a limit of 50 MiB, others
// at 20 and 15 MiB and more at 20, the sum is 55 and the answer is 413. An upload of deferred
// length counts with its offset.
RestApiResponse *
tus_check_unbound(StorageReq *sr, const char *except, int64 more)
{
    PrivStep    ps = priv_enter(sr);
    const char *args[3] = {sr->role, sr->sub, except};
    int64       sum;

    (void) sqlv("SELECT COALESCE(pg_catalog.sum(COALESCE(upload_length, upload_offset)), 0) "
                "FROM storage.resumable_uploads WHERE role = $1 AND COALESCE(owner_id, '') = $2 "
                "AND is_partial AND bucket_id IS NULL AND id::text <> COALESCE($3, '') AND "
                "created_at > pg_catalog.now() - interval '1 day'", 3, args);
    sum = strtoll(val(0, 0), NULL, 10);
    priv_leave(sr, ps);
    if (sum + more > server_limit())
        return sr_error(sr, 413, "EntityTooLarge",
                        "partial uploads without a bucket exceed the maximum object size together");
    return NULL;
}

/* ---- S3 staging ---- */

/*
 * The pending chunks followed by this one are sent as the next part once at
 * least the store's minimum part size is pending, or when the upload
 * completes; smaller chunks wait in chunk rows.
 */
RestApiResponse *
tus_s3_append(StorageReq *sr, TusRow *row, const char *data, int64 len, bool completing)
{
    PrivStep    ps = priv_enter(sr);
    const char *args[1] = {row->id};
    bytea      *pending;
    int64       plen;
    char       *all;
    int64       alen;
    bool        isnull;

    if (sqlv("SELECT COALESCE(pg_catalog.string_agg(data, ''::bytea ORDER BY chunk_offset), "
             "''::bytea) FROM storage.resumable_upload_chunks WHERE upload_id = $1::uuid",
             1, args) != 1)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not read upload data"));
    // The value may carry a short varlena header, so its size and data are read with the _ANY
    // macros below.
    pending = DatumGetByteaPP(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                            &isnull));
    plen = VARSIZE_ANY_EXHDR(pending);
    priv_leave(sr, ps);

    // With 3 MiB pending, a 1 MiB chunk makes 4 MiB and only becomes a chunk row; a further 2 MiB
    // makes 6 MiB and all of it goes out as one part. A completing request never waits, because
    // the last part may be small.
    if (plen + len < kMinPart && !completing)
    {
        // row->offset still holds the position before this chunk, since tus_patch advances it only
        // after this method returns. An empty request stores no row.
        if (len > 0)
            chunk_insert(sr, row->id, row->offset, data, len);
        return NULL;
    }

    alen = plen + len;
    // The huge flag lifts the usual 1 GB limit on a palloc, and the Max avoids a request for zero
    // bytes when an empty upload completes.
    all = (char *) palloc_extended(Max(alen, 1), MCXT_ALLOC_HUGE);
    memcpy(all, VARDATA_ANY(pending), plen);
    if (len > 0)
        memcpy(all + plen, data, len);

    // No multipart upload is open yet. If everything arrived before one was needed, a plain PUT is
    // enough, and it also covers the empty object, which multipart upload has no part for.
    if (row->s3_upload_id == NULL)
    {
        if (completing)
        {
            /* written in this request: a rollback takes it away again */
            remember_str(sr, &sr->unlink_abort, psprintf("s3:%s", row->s3_key));
            row->s3_etag = restapi_s3_put(row->s3_key, all, alen);
        }
        else if (alen > 0)
        {
            // The entry for a rollback needs the upload id, so it can be queued only after the
            // store has returned one.
            row->s3_upload_id = restapi_s3_mpu_create(row->s3_key);
            remember_str(sr, &sr->unlink_abort,
                         psprintf("s3mpu:%s\n%s", row->s3_key, row->s3_upload_id));
        }
    }
    else if (completing)
    {
        int64       size = 0;
        char       *etag = NULL;

        /*
         * A request that completed this upload may have been rolled back
         * afterwards; its object is then already in place, and the upload it
         * completed no longer takes parts.
         */
        if (restapi_s3_stat(row->s3_key, &size, &etag) && size == row->offset + len &&
            etag != NULL)
        {
            row->s3_etag = etag;
            row->s3_upload_id = NULL;
            // Clearing these two skips both the part and the completion below, while the chunk
            // rows, already contained in that object, are still deleted.
            alen = 0;
            completing = false;
        }
    }
    if (row->s3_upload_id != NULL && alen > 0)
    {
        // With 9999 parts sent, this one becomes number 10000 and passes; with 10000 sent there is
        // no number left.
        if (list_length(row->s3_parts) > kMaxParts - 1)
            return sr_error(sr, 413, "EntityTooLarge",
                            "too many chunks for one upload: send larger chunks");
        row->s3_parts = lappend(row->s3_parts,
                                restapi_s3_mpu_part(row->s3_key, row->s3_upload_id,
                                                    list_length(row->s3_parts) + 1, all, alen));
    }
    if (completing && row->s3_upload_id != NULL)
    {
        row->s3_etag = restapi_s3_mpu_complete(row->s3_key, row->s3_upload_id, row->s3_parts);
        // The multipart upload no longer exists in the store, so the row that tus_patch writes
        // next must not name it.
        row->s3_upload_id = NULL;
        row->s3_parts = NIL;
    }
    pfree(all);

    // The pending bytes are now in the store. Rows left behind would be read again and sent a
    // second time with the next part.
    if (plen > 0)
    {
        ps = priv_enter(sr);
        (void) sqlv("DELETE FROM storage.resumable_upload_chunks WHERE upload_id = $1::uuid",
                    1, args);
        priv_leave(sr, ps);
    }
    return NULL;
}

/* ---- the object write from staged uploads ---- */

char *
quoted_etag(const char *e)
{
    // Some ETags come back from the store with quotes and some without; the object row gets the
    // quoted form in both cases.
    return e[0] == '"' ? pstrdup(e) : psprintf("\"%s\"", e);
}

/* The quoted hex MD5 an assembled object's ETag is, from the hash of its bytes. */
char *
md5_etag(pg_cryptohash_ctx *ctx, bool failed)
{
    // Finishes and frees the context. The callers collect hashing errors in a flag and pass it in
    // here, so that they can close their files before the error is raised.
    uint8       sum[MD5_DIGEST_LENGTH];
    char        hex[2 * MD5_DIGEST_LENGTH + 1];

    if (failed || pg_cryptohash_final(ctx, sum, sizeof(sum)) < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute MD5"));
    pg_cryptohash_free(ctx);
    hex_encode((const char *) sum, MD5_DIGEST_LENGTH, hex);
    hex[2 * MD5_DIGEST_LENGTH] = '\0';
    return psprintf("\"%s\"", hex);
}

// Builds the object file from staged files and returns its ETag. A single upload is hard-linked
// into place, which moves no data; several uploads, or a link that cannot be made, are copied
// through a temporary file that is renamed at the end.
char *
file_assemble(StorageReq *sr, const char *id, const char *version, List *ups)
{
    char       *dir = blob_dir(id);
    char       *final = blob_file(id, version);
    pg_cryptohash_ctx *ctx;
    char       *buf = (char *) palloc(kIoChunk);
    const char *err = NULL;

    // Queued before anything is created, so a failure at any later step still has the rollback
    // remove the version.
    remember(sr, &sr->unlink_abort, id, version);
    make_dirs(dir);
    ctx = pg_cryptohash_create(PG_MD5);
    if (ctx == NULL || pg_cryptohash_init(ctx) < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute MD5"));

    if (list_length(ups) == 1)
    {
        TusRow     *u = (TusRow *) linitial(ups);
        char       *src = upload_path(u->id);
        struct stat st;

        // The link is used only when the staged file has exactly the expected size, because it
        // would take over any surplus bytes too. Both names then share one file, so removing the
        // upload's name at commit leaves the object's data in place.
        if (stat(src, &st) == 0 && st.st_size == u->length && link(src, final) == 0)
        {
            int         fd;
            int64       done = 0;

            /* the collector counts a version's age from now, not from the upload's start */
            (void) utimes(final, NULL);
            // Makes the new directory entry survive a crash; the contents were already synced by
            // the PATCH requests that wrote them.
            fsync_fname(dir, true);
            fd = OpenTransientFile(final, O_RDONLY | PG_BINARY);
            if (fd < 0)
                ereport(ERROR, storage_file_errcode(), errmsg("could not open \"%s\": %m", final));
            // Linking saves the copy but not the read: the ETag still needs one pass over the
            // bytes.
            while (done < u->length)
            {
                ssize_t     r = pg_pread(fd, buf, Min((int64) kIoChunk, u->length - done), done);

                if (r <= 0)
                {
                    // End of file sets no errno, so one is supplied for the %m in the message.
                    if (r == 0)
                        errno = EIO;
                    CloseTransientFile(fd);
                    ereport(ERROR, storage_file_errcode(),
                            errmsg("could not read \"%s\": %m", final));
                }
                if (pg_cryptohash_update(ctx, (uint8 *) buf, r) < 0)
                    err = "md5";
                done += r;
            }
            CloseTransientFile(fd);
            return md5_etag(ctx, err != NULL);
        }
    }

    {
        // The temporary file sits in the destination directory, which keeps the rename within one
        // file system. O_EXCL makes an existing file of that name an error and not something to
        // overwrite.
        char       *tmp = psprintf("%s/.tmp.%s", dir, version);
        int         out = OpenTransientFile(tmp, O_WRONLY | O_CREAT | O_EXCL | PG_BINARY);
        ListCell   *lc;

        if (out < 0)
            ereport(ERROR, storage_file_errcode(), errmsg("could not create file \"%s\": %m", tmp));
        // List order is byte order. Each source is read only up to its recorded length, so a
        // longer tail in the staged file is ignored.
        foreach(lc, ups)
        {
            TusRow     *u = (TusRow *) lfirst(lc);
            char       *src = upload_path(u->id);
            int         in = OpenTransientFile(src, O_RDONLY | PG_BINARY);
            int64       done = 0;

            if (in < 0)
            {
                // Closing and unlinking can change errno, which both the error code and %m still
                // need.
                int         save = errno;

                CloseTransientFile(out);
                unlink(tmp);
                errno = save;
                ereport(ERROR, storage_file_errcode(), errmsg("could not open \"%s\": %m", src));
            }
            while (done < u->length)
            {
                ssize_t     r = pg_pread(in, buf, Min((int64) kIoChunk, u->length - done), done);

                if (r <= 0)
                {
                    int         save = r == 0 ? EIO : errno;

                    CloseTransientFile(in);
                    CloseTransientFile(out);
                    unlink(tmp);
                    errno = save;
                    ereport(ERROR, storage_file_errcode(),
                            errmsg("could not read \"%s\": %m", src));
                }
                write_all(out, tmp, buf, r);
                if (pg_cryptohash_update(ctx, (uint8 *) buf, r) < 0)
                    err = "md5";
                done += r;
            }
            CloseTransientFile(in);
        }
        // The data must be on disk before the final name points to it, or a crash could leave a
        // named object with missing contents.
        if (pg_fsync(out) != 0)
        {
            int         save = errno;

            CloseTransientFile(out);
            unlink(tmp);
            errno = save;
            ereport(ERROR, storage_file_errcode(), errmsg("could not fsync file \"%s\": %m", tmp));
        }
        CloseTransientFile(out);
        // Called with LOG, durable_rename reports failure by its result and does not raise, which
        // leaves room to remove the temporary file first.
        if (durable_rename(tmp, final, LOG) != 0)
        {
            unlink(tmp);
            ereport(ERROR, storage_file_errcode(), errmsg("could not store object data"));
        }
    }
    return md5_etag(ctx, err != NULL);
}

// Joins all chunks within one INSERT, so the bytes never pass through this process as separate
// buffers. For uploads A with chunks at 0 and 100 and B with one at 0, the order is A0, A100, B0:
// the ordinality keeps the order of the list, and chunk_offset the order within an upload. An id
// listed twice is joined twice.
char *
db_assemble(StorageReq *sr, const char *id, const char *version, List *ups, int64 size)
{
    List       *ids = NIL;
    ListCell   *lc;
    PrivStep    ps;
    char       *etag;

    foreach(lc, ups)
        ids = lappend(ids, ((TusRow *) lfirst(lc))->id);
    const char *args[3] = {id, version, json_array_of(ids)};

    // The length of the stored value is compared with the expected size, so a missing chunk raises
    // an error and rolls the insert back. Uploads without chunks give an empty value through
    // COALESCE.
    ps = priv_enter(sr);
    if (sqlv("INSERT INTO storage.object_blobs (object_id, version, data) SELECT $1::uuid, $2, "
             "COALESCE((SELECT pg_catalog.string_agg(c.data, ''::bytea ORDER BY u.ord, "
             "c.chunk_offset) FROM pg_catalog.jsonb_array_elements_text($3::jsonb) WITH "
             "ORDINALITY AS u(id, ord) JOIN storage.resumable_upload_chunks c ON c.upload_id = "
             "u.id::uuid), ''::bytea) RETURNING pg_catalog.md5(data), "
             "pg_catalog.octet_length(data)", 3, args) != 1 ||
        strtoll(val(0, 1), NULL, 10) != size)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("resumable upload data is incomplete"));
    etag = psprintf("\"%s\"", val(0, 0));
    priv_leave(sr, ps);
    return etag;
}

// Puts the object under its final key in one of three ways: the bytes are already there, one whole
// upload is copied from the key it used, or several uploads are joined through a buffer and
// server-side part copies.
char *
s3_assemble(StorageReq *sr, const char *id, const char *version, List *ups)
{
    char       *key = s3_blob_key(id, version);
    int64       psize = restapi_s3_part_bytes();
    TusRow     *one = list_length(ups) == 1 ? (TusRow *) linitial(ups) : NULL;
    char       *buf;
    int64       used = 0;
    char       *upload_id = NULL;
    List       *etags = NIL;
    ListCell   *lc;

    if (one != NULL && !one->partial && one->s3_key && strcmp(one->s3_key, key) == 0)
    {
        /*
         * The upload wrote the final key itself, completed before the checks
         * that could refuse it; the key is the upload's, and a rollback
         * leaves it for a retry or for the collection.
         */
        if (one->s3_etag == NULL)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("resumable upload is not complete"));
        return quoted_etag(one->s3_etag);
    }
    // The upload went to the key reserved at creation, but store_staged had to choose another id
    // or version, for instance because the target of an upsert was created in the meantime. The
    // old key is queued here because tus_drop leaves the key of a completed whole upload alone.
    if (one != NULL && !one->partial && one->s3_key)
    {
        char       *etag;

        remember_str(sr, &sr->unlink_abort, psprintf("s3:%s", key));
        etag = restapi_s3_copy(one->s3_key, key, one->length);
        remember_str(sr, &sr->unlink_commit, psprintf("s3:%s", one->s3_key));
        return quoted_etag(etag);
    }

    // Queued before the first write, so whichever branch creates the key, a rollback can remove
    // it.
    remember_str(sr, &sr->unlink_abort, psprintf("s3:%s", key));
    buf = (char *) palloc_extended(psize, MCXT_ALLOC_HUGE);
    foreach(lc, ups)
    {
        TusRow     *u = (TusRow *) lfirst(lc);
        int64       off = 0;

        while (off < u->length)
        {
            int64       r = u->length - off;

            // Bytes already in the buffer come earlier in the object, so nothing may be copied
            // past them. With 8 MiB parts and uploads of 3 and 20 MiB, the first goes into the
            // buffer, the next 5 MiB fill it as part 1, and the remaining 15 MiB are copied inside
            // the store as part 2. A remainder under the minimum part size is buffered too, since
            // it may not be the last part.
            if (used > 0 || r < kMinPart)
            {
                int64       n = Min(r, psize - used);

                restapi_s3_get_range(u->s3_key, off, n, buf + used);
                used += n;
                off += n;
                CHECK_FOR_INTERRUPTS();
                // Not full yet: go on with this upload or the next one. Only a full buffer becomes
                // a part here, which keeps every part but the last above the minimum.
                if (used < psize)
                    continue;
            }
            else
            {
                int64       n = Min(r, kCopyPart);

                // The multipart upload is opened only when a first part exists, so small totals
                // never start one.
                if (upload_id == NULL)
                {
                    upload_id = restapi_s3_mpu_create(key);
                    remember_str(sr, &sr->unlink_abort, psprintf("s3mpu:%s\n%s", key, upload_id));
                }
                if (list_length(etags) >= kMaxParts)
                    ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("too many S3 parts"));
                etags = lappend(etags, restapi_s3_mpu_part_copy(key, upload_id,
                                                                list_length(etags) + 1,
                                                                u->s3_key, off, n));
                off += n;
                CHECK_FOR_INTERRUPTS();
                continue;
            }
            /* the buffer is full: it becomes the next part */
            if (upload_id == NULL)
            {
                upload_id = restapi_s3_mpu_create(key);
                remember_str(sr, &sr->unlink_abort, psprintf("s3mpu:%s\n%s", key, upload_id));
            }
            if (list_length(etags) >= kMaxParts)
                ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("too many S3 parts"));
            etags = lappend(etags, restapi_s3_mpu_part(key, upload_id, list_length(etags) + 1,
                                                       buf, used));
            used = 0;
            CHECK_FOR_INTERRUPTS();
        }
    }
    if (upload_id != NULL)
    {
        // What is left in the buffer becomes the last part, which may be shorter than the minimum.
        if (used > 0)
        {
            if (list_length(etags) >= kMaxParts)
                ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("too many S3 parts"));
            etags = lappend(etags, restapi_s3_mpu_part(key, upload_id, list_length(etags) + 1,
                                                       buf, used));
        }
        return quoted_etag(restapi_s3_mpu_complete(key, upload_id, etags));
    }
    (void) restapi_s3_put(key, buf, used);
    // Reached when the whole object fitted in the buffer without filling it, the empty object
    // included. The ETag is computed here from the buffer, as for a file.
    return psprintf("\"%s\"", md5_hex(buf, used));
}

/* The object write of a single-request upload, with staged uploads as the source. */
RestApiResponse *
store_staged(StorageReq *sr, const char *bucket, const char *name, StoreMode mode,
             const char *owner, const char *ctype, const char *cc, const char *umeta,
             List *ups, int64 size, char **id_out)
{
    // The upload whose object id and version were reserved at creation, or NULL. Keeping that pair
    // is what lets s3_assemble find the bytes already under the final key.
    TusRow     *p = NULL;
    char       *id = NULL;
    char       *version = NULL;
    char       *old_version = NULL;
    bool        existing = false;
    char       *etag;
    char       *size_txt = i64(size);

    if (list_length(ups) == 1)
    {
        TusRow     *u = (TusRow *) linitial(ups);

        if (u->object_id != NULL && !u->partial)
            p = u;
    }
    if (mode == STORE_UPSERT)
    {
        const char *args[2] = {bucket, name};

        // Locks the current object so that its version cannot change between this read and the
        // update below.
        if (sqlv("SELECT o.id::text, o.version FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2 FOR UPDATE", 2, args) == 1)
        {
            existing = true;
            id = val(0, 0);
            old_version = val(0, 1);
            // An existing object keeps its id. The reserved version fits only if the reservation
            // was for this same object; otherwise a new version is made, and on S3 the bytes are
            // then copied to the matching key.
            version = (p != NULL && strcmp(id, p->object_id) == 0) ? p->version : new_uuid();
        }
    }
    if (!existing)
    {
        if (p != NULL)
        {
            // Looked up with privileges, because the reserved id may belong to a row that the
            // request's role cannot see. If it is taken, both id and version are replaced.
            PrivStep    ps = priv_enter(sr);
            const char *args[1] = {p->object_id};
            bool        taken = sqlv("SELECT 1 FROM storage.objects WHERE id = $1::uuid", 1,
                                     args) > 0;

            priv_leave(sr, ps);
            id = taken ? new_uuid() : p->object_id;
            version = taken ? new_uuid() : p->version;
        }
        else
        {
            id = new_uuid();
            version = new_uuid();
        }
    }

    // The backend recorded with the upload decides, not the current setting, since that is where
    // the bytes are. Looking at the first one is enough: tus_concat refuses a mix.
    switch (((TusRow *) linitial(ups))->backend)
    {
        case BACKEND_DATABASE:
            etag = db_assemble(sr, id, version, ups, size);
            break;
        case BACKEND_S3:
            etag = s3_assemble(sr, id, version, ups);
            break;
        default:
            etag = file_assemble(sr, id, version, ups);
    }

    // The bytes are written before the row, because the row needs their ETag.
    if (existing)
    {
        RestApiResponse *r = update_object_row(sr, id, version, etag, size_txt, ctype, cc, NULL,
                                               umeta, owner, true);

        if (r != NULL)
            return r;
        // The old version is given up only after the row has accepted the new one; a refused
        // update returns above and leaves it alone.
        blob_delete_later(sr, id, old_version);
    }
    else
        insert_object_row(sr, id, bucket, name, owner, etag, size_txt, ctype, cc, NULL, umeta,
                          version, true);
    *id_out = id;
    return NULL;
}

/* Every check that can refuse the object of a whole upload, before any byte is final. */
RestApiResponse *
tus_precheck(StorageReq *sr, TusRow *row)
{
    // Needed only on S3, before tus_s3_append completes the upload. The length is known at this
    // point, because both callers reach it only for an upload that is complete or about to be.
    BucketCfg   cfg;
    RestApiResponse *r;

    if (!bucket_cfg(sr, row->bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if ((r = check_limits(sr, &cfg, row->length, row->ctype)) != NULL)
        return r;
    return try_insert(sr, row->bucket, row->name, row->upsert);
}

// Turns a complete whole upload into its object and then drops the upload. The bucket and its
// limits are read again, as they may have changed since creation, and for the file and database
// backends no earlier call in the completing request does this in full.
RestApiResponse *
tus_finish(StorageReq *sr, TusRow *row)
{
    BucketCfg   cfg;
    RestApiResponse *r;
    char       *id;

    if (!bucket_cfg(sr, row->bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if ((r = check_limits(sr, &cfg, row->length, row->ctype)) != NULL)
        return r;
    if ((r = store_staged(sr, row->bucket, row->name, row->upsert ? STORE_UPSERT : STORE_INSERT,
                          row->owner, row->ctype, row->cc, row->umeta, list_make1(row),
                          row->length, &id)) != NULL)
        return r;
    tus_drop(sr, row);
    return NULL;
}

/* ---- routes ---- */

RestApiResponse *
tus_patch(StorageReq *sr, TusRow *row)
{
    // Takes the next chunk. The order is fixed: headers and limits are checked first, then the
    // bytes are stored, then the new offset is recorded, and a whole upload that is now complete
    // becomes an object at the end, all under the row lock taken by tus_fetch.
    const char *ct = hdr(sr, "Content-Type");
    const char *off_h = hdr(sr, "Upload-Offset");
    const char *len_h = hdr(sr, "Upload-Length");
    const char *data = sr->req->body ? sr->req->body : "";
    int64       n = sr->req->body ? sr->req->body_len : 0;
    int64       off;
    int64       newlen = -1;
    int64       limit = server_limit();
    bool        completes = false;
    RestApiResponse *r;

    if (ct == NULL || pg_strcasecmp(ct, "application/offset+octet-stream") != 0)
        return sr_error(sr, 415, "InvalidRequest",
                        "Content-Type must be application/offset+octet-stream");
    if (off_h == NULL)
        return sr_error(sr, 400, "InvalidRequest", "Upload-Offset is required");
    // Chunks are accepted only at the current end. A repeated or skipped chunk gets 409, and the
    // client can ask for the right offset with HEAD.
    if (!parse_length(off_h, &off) || off != row->offset)
        return sr_error(sr, 409, "InvalidRequest", "Upload-Offset does not match the upload");
    // -1 means the header was absent and -2 that it was malformed; neither can equal a real length
    // in the comparison for complete uploads below.
    if (len_h != NULL && !parse_length(len_h, &newlen))
        newlen = -2;

    // Nothing can be added any more. An empty PATCH that names no other length is answered as a
    // success, so a client may repeat its last request.
    if (row->length >= 0 && row->offset == row->length)
    {
        if (n == 0 && (len_h == NULL || newlen == row->length))
            return tus_resp(sr, 204, psprintf("Upload-Offset: " INT64_FORMAT "\r\n", row->offset));
        return sr_error(sr, 400, "InvalidRequest", "the upload is complete");
    }

    if (row->bucket != NULL)
    {
        BucketCfg   cfg;

        if (!bucket_cfg(sr, row->bucket, &cfg))
            return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
        // The smaller of the two limits applies, and a bucket limit of zero or less sets none. It
        // is read for each PATCH, so a lowered limit also reaches uploads already under way.
        if (cfg.size_limit > 0 && cfg.size_limit < limit)
            limit = cfg.size_limit;
    }
    if (len_h != NULL)
    {
        if (newlen == -2)
            return sr_error(sr, 400, "InvalidRequest", "invalid Upload-Length");
        // A deferred length can be fixed once. With 700 bytes stored, 500 is refused and 1000
        // accepted; from then on a repeated header has to say 1000.
        if (row->length < 0)
        {
            if (newlen > limit)
                return sr_error(sr, 413, "EntityTooLarge",
                                "The object exceeded the maximum allowed size");
            if (newlen < row->offset)
                return sr_error(sr, 400, "InvalidRequest",
                                "Upload-Length is smaller than the data already uploaded");
            row->length = newlen;
        }
        else
        {
            if (newlen != row->length)
                return sr_error(sr, 400, "InvalidRequest", "Upload-Length cannot change");
            if (newlen > limit)
                return sr_error(sr, 413, "EntityTooLarge",
                                "The object exceeded the maximum allowed size");
        }
    }
    if (row->length >= 0)
    {
        // Compared by subtraction, which cannot overflow because offset never exceeds length. At
        // length 1000 and offset 700, 300 bytes fit and 301 do not.
        if (n > row->length - row->offset)
            return sr_error(sr, 413, "EntityTooLarge", "chunk exceeds Upload-Length");
        if (row->offset + n > limit)
            return sr_error(sr, 413, "EntityTooLarge",
                            "The object exceeded the maximum allowed size");
        // Also true for an empty body: if the client defers the length, sends 700 bytes and then
        // declares 700, that last PATCH completes the upload.
        completes = row->offset + n == row->length;
    }
    else if (row->offset + n > limit)
        return sr_error(sr, 413, "EntityTooLarge", "The object exceeded the maximum allowed size");

    if (row->bucket == NULL &&
        (r = tus_check_unbound(sr, row->id, row->length >= 0 ? row->length : row->offset + n)) != NULL)
        return r;

    switch (row->backend)
    {
        case BACKEND_FILE:
            {
                char       *path = upload_path(row->id);
                int         fd = OpenTransientFile(path, O_WRONLY | PG_BINARY);
                struct stat st;

                if (fd < 0)
                    ereport(ERROR, storage_file_errcode(),
                            errmsg("could not open \"%s\": %m", path));
                /* bytes past the offset were left by a request that was rolled back */
                if (fstat(fd, &st) != 0 ||
                    (st.st_size != row->offset && ftruncate(fd, row->offset) != 0) ||
                    lseek(fd, row->offset, SEEK_SET) < 0)
                {
                    int         save = errno;

                    CloseTransientFile(fd);
                    errno = save;
                    ereport(ERROR, storage_file_errcode(),
                            errmsg("could not prepare \"%s\": %m", path));
                }
                write_all(fd, path, data, n);
                // The bytes have to be on disk before the offset that vouches for them commits;
                // otherwise a crash could leave a row that promises data the file lacks.
                if (pg_fsync(fd) != 0)
                {
                    int         save = errno;

                    CloseTransientFile(fd);
                    errno = save;
                    ereport(ERROR, storage_file_errcode(),
                            errmsg("could not fsync \"%s\": %m", path));
                }
                CloseTransientFile(fd);
                break;
            }
        case BACKEND_DATABASE:
            if (n > 0)
                chunk_insert(sr, row->id, row->offset, data, n);
            break;
        default:
            // A partial upload has no object to check, so it skips this step.
            if (completes && !row->partial && (r = tus_precheck(sr, row)) != NULL)
                return r;
            if ((r = tus_s3_append(sr, row, data, n, completes)) != NULL)
                return r;
    }

    // Advanced only after the backend has taken the bytes, since tus_s3_append and chunk_insert
    // use the old value as the chunk's position.
    row->offset += n;
    {
        PrivStep    ps = priv_enter(sr);
        // A length that is still deferred is written as NULL. The part list travels as a JSON
        // array and is turned back into a text array by the statement.
        const char *args[5] = {row->id, row->length >= 0 ? i64(row->length) : NULL,
                               i64(row->offset), row->s3_upload_id, json_array_of(row->s3_parts)};

        (void) sqlv("UPDATE storage.resumable_uploads SET upload_length = $2::bigint, "
                    "upload_offset = $3::bigint, s3_upload_id = $4, s3_parts = ARRAY(SELECT "
                    "pg_catalog.jsonb_array_elements_text($5::jsonb)) WHERE id = $1::uuid",
                    5, args);
        priv_leave(sr, ps);
    }
    // The same row structure is passed on, because on S3 it carries the ETag that tus_s3_append
    // has just obtained and that is not stored in the table.
    if (completes && !row->partial && (r = tus_finish(sr, row)) != NULL)
        return r;
    return tus_resp(sr, 204, psprintf("Upload-Offset: " INT64_FORMAT "\r\n", row->offset));
}

// Handles "final;" requests: loads and checks each listed partial upload, joins them in the given
// order into one object, then drops them. It all happens in this one request, and no upload row is
// created for the result.
RestApiResponse *
tus_concat(StorageReq *sr, const char *urls)
{
    bool        upsert = hdr(sr, "x-upsert") && pg_strcasecmp(hdr(sr, "x-upsert"), "true") == 0;
    TusMeta     m;
    RestApiResponse *r;
    List       *ups = NIL;
    List       *seen = NIL;
    int64       sum = 0;
    BucketCfg   cfg;
    char       *id;
    // strtok_r writes into the string it splits, so it works on a copy of the header. Repeated
    // spaces give no empty items.
    char       *list = pstrdup(urls);
    char       *save = NULL;
    ListCell   *lc;

    if (hdr(sr, "Upload-Length") || hdr(sr, "Upload-Defer-Length"))
        return sr_error(sr, 400, "InvalidRequest",
                        "a final upload takes no Upload-Length: it is the sum of its parts");
    if ((r = tus_parse_meta(sr, &m, true)) != NULL)
        return r;

    for (char *tok = strtok_r(list, " ", &save); tok; tok = strtok_r(NULL, " ", &save))
    {
        // Only the last path segment counts, so a full URL, a path and a bare id all work.
        const char *slash = strrchr(tok, '/');
        const char *uid = slash ? slash + 1 : tok;
        TusRow     *u = (TusRow *) palloc0(sizeof(TusRow));

        if (!valid_uuid(uid))
            return sr_error(sr, 400, "InvalidRequest",
                            "Upload-Concat: final needs the URLs of partial uploads");
        if (list_length(ups) >= kMaxConcat)
            return sr_error(sr, 400, "InvalidRequest", "too many partial uploads");
        // The fetch also locks the partial upload, so it cannot be terminated or used by another
        // request while it is being joined.
        if (!tus_fetch(sr, uid, u))
            return sr_error(sr, 404, "NotFound", psprintf("Upload not found: %s", uid));
        if (!u->partial)
            return sr_error(sr, 400, "InvalidRequest",
                            psprintf("upload %s is not a partial upload", uid));
        if (u->length < 0 || u->offset != u->length)
            return sr_error(sr, 400, "InvalidRequest",
                            psprintf("partial upload %s is not complete", uid));
        // One assembly routine handles the whole list, and each of them reads from its own backend
        // only.
        if (ups != NIL && u->backend != ((TusRow *) linitial(ups))->backend)
            return sr_error(sr, 400, "InvalidRequest",
                            "partial uploads use different storage backends");
        // An upload listed twice is added twice, which matches the bytes: A of 6 MiB, A again and
        // B of 2 MiB give an object of 14 MiB.
        sum += u->length;
        ups = lappend(ups, u);
    }
    if (ups == NIL)
        return sr_error(sr, 400, "InvalidRequest",
                        "Upload-Concat: final needs the URLs of partial uploads");
    if (sum > server_limit())
        return sr_error(sr, 413, "EntityTooLarge", "The object exceeded the maximum allowed size");
    if (!bucket_cfg(sr, m.bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if ((r = check_limits(sr, &cfg, sum, m.ctype)) != NULL)
        return r;
    if ((r = store_staged(sr, m.bucket, m.name, upsert ? STORE_UPSERT : STORE_INSERT, sr->sub,
                          m.ctype, m.cc, m.umeta, ups, sum, &id)) != NULL)
        return r;
    foreach(lc, ups)
    {
        TusRow     *u = (TusRow *) lfirst(lc);

        // A repeated upload contributes its bytes each time but is dropped only once. The String
        // nodes compare by content, which recognises the repeats.
        if (list_member(seen, makeString(u->id)))
            continue;
        seen = lappend(seen, makeString(u->id));
        tus_drop(sr, u);
    }
    // The object is already finished, so the offset reported is the full size, and the id in
    // Location is a fresh one.
    return tus_created(sr, new_uuid(), sum);
}

// Opens an upload: checks headers, metadata, limits and permission, then reserves the backend's
// staging place and inserts the row. Refusals come before any place is reserved, so a client
// learns of them without sending data. A "final;" request goes to tus_concat and never gets this
// far.
RestApiResponse *
tus_create(StorageReq *sr)
{
    const char *concat = hdr(sr, "Upload-Concat");
    const char *len_h = hdr(sr, "Upload-Length");
    const char *defer = hdr(sr, "Upload-Defer-Length");
    bool        partial = false;
    bool        upsert;
    int64       length = -1;
    TusMeta     m;
    TusRow      row;
    RestApiResponse *r;
    int         backend = restapi_storage_backend;

    if (concat != NULL && strncmp(concat, "final;", 6) == 0)
        return tus_concat(sr, concat + 6);
    if (concat != NULL)
    {
        if (strcmp(concat, "partial") != 0)
            return sr_error(sr, 400, "InvalidRequest",
                            "Upload-Concat must be partial or final;<urls>");
        partial = true;
    }
    if (len_h != NULL && defer != NULL)
        return sr_error(sr, 400, "InvalidRequest",
                        "send either Upload-Length or Upload-Defer-Length");
    if (len_h != NULL)
    {
        if (!parse_length(len_h, &length))
            return sr_error(sr, 400, "InvalidRequest", "invalid Upload-Length");
    }
    else if (defer == NULL || strcmp(defer, "1") != 0)
        return sr_error(sr, 400, "InvalidRequest",
                        "Upload-Length (or Upload-Defer-Length: 1) is required");
    upsert = hdr(sr, "x-upsert") && pg_strcasecmp(hdr(sr, "x-upsert"), "true") == 0;
    if ((r = tus_parse_meta(sr, &m, !partial)) != NULL)
        return r;

    if (m.bucket != NULL)
    {
        BucketCfg   cfg;

        if (!bucket_cfg(sr, m.bucket, &cfg))
            return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
        // A deferred length is checked as 0 here, which leaves the content type to be judged now
        // and the size to tus_patch.
        if ((r = check_limits(sr, &cfg, Max(length, 0), m.ctype)) != NULL)
            return r;
        if ((r = try_insert(sr, m.bucket, m.name, upsert)) != NULL)
            return r;
    }
    else
    {
        if (length > server_limit())
            return sr_error(sr, 413, "EntityTooLarge",
                            "The object exceeded the maximum allowed size");
        // There is no row for this upload yet, so nothing is left out of the sum.
        if ((r = tus_check_unbound(sr, NULL, Max(length, 0))) != NULL)
            return r;
    }

    // Zeroing matters for the fields not set below: offset starts at 0, and a NULL s3_upload_id
    // tells tus_s3_append that no multipart upload is open.
    memset(&row, 0, sizeof(row));
    row.id = new_uuid();
    row.bucket = m.bucket;
    row.name = m.name;
    row.owner = sr->sub;
    row.length = length;
    row.ctype = m.ctype;
    row.cc = m.cc;
    row.umeta = m.umeta;
    row.upsert = upsert;
    row.partial = partial;
    row.backend = backend;

    {
        PrivStep    ps = priv_enter(sr);
        const char *args[3] = {sr->role, sr->sub, i64(kMaxUploads)};
        bool        full;

        (void) sqlv("SELECT pg_catalog.count(*) >= $3::int FROM storage.resumable_uploads "
                    "WHERE role = $1 AND COALESCE(owner_id, '') = $2 AND "
                    "created_at > pg_catalog.now() - interval '1 day'", 3, args);
        // With 100 live uploads the comparison is already true, so the 101st is refused.
        full = strcmp(val(0, 0), "t") == 0;
        priv_leave(sr, ps);
        if (full)
            return sr_error(sr, 429, "TooManyUploads",
                            "too many resumable uploads in progress: finish or terminate some");
    }

    if (backend == BACKEND_S3)
    {
        (void) restapi_s3_check_ready();
        // A partial upload gets a staging key of its own. A whole upload writes straight to the
        // key of its future object, which usually spares a copy at the end.
        if (partial)
            row.s3_key = s3_upload_key(row.id);
        else
        {
            row.version = new_uuid();
            if (upsert)
            {
                PrivStep    ps = priv_enter(sr);
                const char *args[2] = {m.bucket, m.name};

                // Reserving the id of the object to be replaced makes the key match the one
                // store_staged will choose. The row is not locked here, so store_staged looks
                // again and copies if the target has changed.
                if (sqlv("SELECT id::text FROM storage.objects WHERE bucket_id = $1 AND "
                         "name = $2", 2, args) == 1)
                    row.object_id = val(0, 0);
                priv_leave(sr, ps);
            }
            if (row.object_id == NULL)
                row.object_id = new_uuid();
            row.s3_key = s3_blob_key(row.object_id, row.version);
        }
    }
    else if (backend == BACKEND_FILE)
    {
        char       *dir = psprintf("%s/uploads", blob_root());
        char       *path = upload_path(row.id);
        int         fd;

        make_dirs(dir);
        // The empty file has to exist from the start, because tus_patch opens it without O_CREAT.
        fd = OpenTransientFile(path, O_WRONLY | O_CREAT | O_EXCL | PG_BINARY);
        if (fd < 0)
            ereport(ERROR, storage_file_errcode(),
                    errmsg("could not create file \"%s\": %m", path));
        CloseTransientFile(fd);
        remember_str(sr, &sr->unlink_abort, psprintf("upload:%s", row.id));
    }

    {
        PrivStep    ps = priv_enter(sr);
        // The order follows $1 to $15 below. upload_offset is not in the list, so the column's
        // default applies; a NULL length marks it as deferred.
        const char *args[15] = {row.id, m.bucket, m.name, sr->role, sr->sub,
                                length >= 0 ? i64(length) : NULL, m.ctype, m.cc, m.umeta,
                                upsert ? "true" : "false", partial ? "true" : "false",
                                backend_text(backend), row.object_id, row.version, row.s3_key};

        (void) sqlv("INSERT INTO storage.resumable_uploads (id, bucket_id, name, role, owner_id, "
                    "upload_length, content_type, cache_control, user_metadata, upsert, "
                    "is_partial, backend, object_id, version, s3_key) VALUES ($1::uuid, $2, $3, "
                    "$4, NULLIF($5, ''), $6::bigint, $7, $8, $9::jsonb, $10::boolean, "
                    "$11::boolean, $12, $13::uuid, $14, $15)", 15, args);
        priv_leave(sr, ps);
    }

    // An upload of length 0 is complete as soon as it exists, so the steps of a last PATCH run
    // here. On S3 a partial one also writes an empty object, as a later "final" expects each
    // part's key. A deferred length is -1 and does not enter.
    if (length == 0)
    {
        if (backend == BACKEND_S3)
        {
            if (!partial && (r = tus_precheck(sr, &row)) != NULL)
                return r;
            if ((r = tus_s3_append(sr, &row, NULL, 0, true)) != NULL)
                return r;
        }
        if (!partial && (r = tus_finish(sr, &row)) != NULL)
            return r;
    }
    return tus_created(sr, row.id, 0);
}

} // namespace

// Entry point for the route. Only the bare path creates uploads; the other methods need an id in
// the path and share one fetch, so ownership, age and locking are handled the same way for each.
RestApiResponse *
restapi_storage_resumable(StorageReq *sr)
{
    const char *route = sr->route;
    const char *m = sr->req->method;
    const char *tr = hdr(sr, "Tus-Resumable");
    TusRow      row;

    if (tr == NULL || strcmp(tr, "1.0.0") != 0)
        return sr_resp(sr, 412, NULL, 0, NULL,
                       "Tus-Resumable: 1.0.0\r\nTus-Version: 1.0.0\r\n"
                       "Tus-Extension: creation,creation-defer-length,termination,concatenation\r\n");
    if (strcmp(route, "upload/resumable") == 0 || strcmp(route, "upload/resumable/") == 0)
    {
        if (strcmp(m, "POST") != 0)
            return sr_error(sr, 405, "MethodNotAllowed", "Method not allowed");
        return tus_create(sr);
    }
    // 17 is the length of "upload/resumable/". The id is checked before tus_fetch, where malformed
    // text would raise an error in the uuid cast and not give a 404.
    if (strncmp(route, "upload/resumable/", 17) != 0 || !valid_uuid(route + 17))
        return sr_error(sr, 404, "NotFound", "Upload not found");
    // The fetch locks the row for HEAD as well, so a HEAD sent during a running PATCH waits and
    // reports the offset that PATCH leaves.
    if (!tus_fetch(sr, route + 17, &row))
        return sr_error(sr, 404, "NotFound", "Upload not found");
    if (strcmp(m, "HEAD") == 0)
    {
        // The offset tells the client where to resume. An unknown length is reported as deferred
        // and not as a number.
        StringInfoData h;

        initStringInfo(&h);
        appendStringInfo(&h, "Upload-Offset: " INT64_FORMAT "\r\n", row.offset);
        if (row.length >= 0)
            appendStringInfo(&h, "Upload-Length: " INT64_FORMAT "\r\n", row.length);
        else
            appendStringInfoString(&h, "Upload-Defer-Length: 1\r\n");
        if (row.partial)
            appendStringInfoString(&h, "Upload-Concat: partial\r\n");
        return tus_resp(sr, 200, h.data);
    }
    if (strcmp(m, "PATCH") == 0)
        return tus_patch(sr, &row);
    if (strcmp(m, "DELETE") == 0)
    {
        // The upload's row goes at once; staged files and S3 data are queued and removed after the
        // commit.
        tus_drop(sr, &row);
        return tus_resp(sr, 204, NULL);
    }
    return sr_error(sr, 405, "MethodNotAllowed", "Method not allowed");
}
