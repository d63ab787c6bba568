/*
 * restapi_storage_s3.cpp: the storage API's s3 backend around the S3
 * client: the key layout of versions and staged uploads in the bucket, the
 * removal of a request's S3 leftovers once its transaction has ended, and
 * the S3 share of the garbage collection.
 *
 * Keys are built from the database OID and gateway-drawn UUIDs only, so no
 * client text ever becomes part of a key. The collection deletes a key only
 * when no row refers to it and it is older than the age limit, so bytes of
 * transactions in flight are never touched.
 */
#include "restapi_storage_s3.h"
#include "restapi_s3.h"
#include "restapi_storage_core.h"

#include <cstring>

extern "C" {
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
}

namespace {

/* The caught error goes to the log; the next S3 run of the collection retries. */
void
log_cleanup_error(MemoryContext cxt, const char *what)
{
    ErrorData  *e;

    // PG_CATCH leaves the backend in ErrorContext, which FlushErrorState resets, so the copy has
    // to be made in the caller's context to be still readable when it is logged.
    MemoryContextSwitchTo(cxt);
    e = CopyErrorData();
    FlushErrorState();
    ereport(LOG, errmsg("wirehall storage: could not %s (storage.gc() will retry): %s", what,
                        e->message ? e->message : "error"));
    FreeErrorData(e);
}

// Appends one more member to an object that already holds one: the comma comes first, so the
// caller must have written "key" before. The value is escaped but the name is not, so names must
// be plain literals.
void
json_member(StringInfo b, const char *name, const char *value)
{
    appendStringInfo(b, ", \"%s\": ", name);
    escape_json(b, value);
}

} // namespace

// The database OID keeps databases that share a bucket apart, and the trailing slash keeps the
// prefix of database 5 from matching the keys of database 51 in a listing.
static char *
s3_base_key(void)
{
    return psprintf("%s%u/", restapi_s3_key_prefix(), MyDatabaseId);
}

char *
s3_blob_key(const char *id, const char *version)
{
    // storage_gc_s3 recognises blob keys by length and slash positions, so a malformed part must
    // raise here rather than yield a key the collection would skip on each run.
    if (!valid_uuid(id) || !valid_uuid(version))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid object id or version"));
    // An id starting with 3f goes under 3f/, since "%.2s" takes its first two characters. A change
    // to this layout has to be mirrored in the offsets of storage_gc_s3.
    return psprintf("%s%.2s/%s/%s", s3_base_key(), id, id, version);
}

char *
s3_upload_key(const char *upload_id)
{
    if (!valid_uuid(upload_id))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid upload id"));
    // The segment "uploads" cannot be mistaken for the leading part of a blob key, which is two
    // characters long.
    return psprintf("%suploads/%s", s3_base_key(), upload_id);
}

void
storage_cleanup_s3(List *keys, List *uploads)
{
    MemoryContext cxt = CurrentMemoryContext;
    ResourceOwner saved = CurrentResourceOwner;
    ResourceOwner owner;
    ListCell   *lc;

    if (keys == NIL && uploads == NIL)
        return;
    /* the transaction has ended, so nothing owns resources any more */
    owner = ResourceOwnerCreate(NULL, "wirehall storage cleanup");
    CurrentResourceOwner = owner;
    // Each abort has its own PG_TRY, so one failing upload is logged and the others are still
    // tried.
    foreach(lc, uploads)
    {
        const char *entry = (const char *) lfirst(lc);
        const char *nl = strchr(entry, '\n');

        // An entry without the newline names no upload id and is passed over without a log line.
        if (nl == NULL)
            continue;
        PG_TRY();
        {
            char       *key = pnstrdup(entry, nl - entry);

            restapi_s3_mpu_abort(key, nl + 1);
        }
        PG_CATCH();
        {
            log_cleanup_error(cxt, "abort an S3 multipart upload");
        }
        PG_END_TRY();
    }
    PG_TRY();
    {
        restapi_s3_delete_many(keys);
    }
    PG_CATCH();
    {
        log_cleanup_error(cxt, "remove S3 objects");
    }
    PG_END_TRY();
    // Reached after success and after a caught error alike, since no catch block rethrows. The
    // saved owner is put back first so that CurrentResourceOwner never points to a deleted one;
    // the three release phases run in this order before the delete.
    CurrentResourceOwner = saved;
    ResourceOwnerRelease(owner, RESOURCE_RELEASE_BEFORE_LOCKS, false, true);
    ResourceOwnerRelease(owner, RESOURCE_RELEASE_LOCKS, false, true);
    ResourceOwnerRelease(owner, RESOURCE_RELEASE_AFTER_LOCKS, false, true);
    ResourceOwnerDelete(owner);
}

// Works in two passes: stored keys page by page, each page judged by one query against the rows,
// then unfinished multipart uploads. The caller must already be connected to SPI, as nothing here
// connects. The result is the number of keys handed to deletion plus the uploads aborted.
int64
storage_gc_s3(int64 min_age, int max_pages)
{
    char       *base = s3_base_key();
    size_t      blen = strlen(base);
    char       *age = psprintf(INT64_FORMAT, min_age);
    char       *after = pstrdup("");
    int64       n = 0;
    bool        truncated = true;

    // Ends at max_pages, at a listing that is not truncated, or at an empty page. With max_pages
    // 2, up to 2000 keys are requested; the next call starts from the beginning again.
    for (int page = 0; page < max_pages && truncated; page++)
    {
        List       *entries = restapi_s3_list(base, after, 1000, &truncated);
        StringInfoData j;
        ListCell   *lc;
        int         count = 0;

        if (entries == NIL)
            break;
        initStringInfo(&j);
        appendStringInfoChar(&j, '[');
        foreach(lc, entries)
        {
            RestApiS3Entry *e = (RestApiS3Entry *) lfirst(lc);
            const char *rel;
            size_t      rlen;

            // Advanced even for entries skipped below, so that the next page starts behind the
            // last key listed.
            after = e->key;
            if (strncmp(e->key, base, blen) != 0)
                continue;
            rel = e->key + blen;
            rlen = strlen(rel);
            appendStringInfoString(&j, count++ ? ", {\"key\": " : "{\"key\": ");
            escape_json(&j, e->key);
            json_member(&j, "t", e->time);
            // A blob key has 2 + 1 + 36 + 1 + 36 = 76 characters after the base: slashes at 2 and
            // 39, the id from 3, the version from 40. The first two characters must repeat those
            // of the id. The length is tested first, so the fixed offsets stay inside the string.
            if (rlen == 76 && rel[2] == '/' && rel[39] == '/' && uuid_text(rel + 3, 36) &&
                uuid_text(rel + 40, 36) && rel[0] == rel[3] && rel[1] == rel[4])
            {
                json_member(&j, "oid", pnstrdup(rel + 3, 36));
                json_member(&j, "ver", rel + 40);
            }
            else if (rlen == 44 && strncmp(rel, "uploads/", 8) == 0 && uuid_text(rel + 8, 36))
                json_member(&j, "upl", rel + 8);
            else
                appendStringInfoString(&j, ", \"skip\": true");
            appendStringInfoChar(&j, '}');
        }
        appendStringInfoChar(&j, ']');
        if (count > 0)
        {
            Oid         types[2] = {TEXTOID, TEXTOID};
            Datum       vals[2] = {CStringGetTextDatum(j.data), CStringGetTextDatum(age)};
            List       *doomed = NIL;
            int         rc;

            // Keys of unknown shape carry skip and do not qualify. A blob key is spared by an
            // object row or a resumable upload with the same id and version, a staged key by its
            // upload row. The age travels as text and is cast in the query.
            rc = SPI_execute_with_args(
                "SELECT k.key FROM pg_catalog.jsonb_to_recordset($1::jsonb) AS k(key text, "
                "t timestamptz, oid uuid, ver text, upl uuid, skip boolean) "
                "WHERE k.skip IS NOT TRUE AND k.t < pg_catalog.now() - "
                "pg_catalog.make_interval(secs => $2::double precision) AND "
                "CASE WHEN k.oid IS NOT NULL THEN NOT EXISTS (SELECT 1 FROM storage.objects o "
                "  WHERE o.id = k.oid AND o.version = k.ver) "
                "  AND NOT EXISTS (SELECT 1 FROM storage.resumable_uploads r "
                "  WHERE r.object_id = k.oid AND r.version = k.ver) "
                "ELSE NOT EXISTS (SELECT 1 FROM storage.resumable_uploads r WHERE r.id = k.upl) END",
                2, types, vals, NULL, false, 0);
            if (rc < 0)
                ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
            for (uint64 i = 0; i < SPI_processed; i++)
                doomed = lappend(doomed, SPI_getvalue(SPI_tuptable->vals[i],
                                                      SPI_tuptable->tupdesc, 1));
            restapi_s3_delete_many(doomed);
            n += list_length(doomed);
        }
        // Lets a cancel request stop a long collection between two pages.
        CHECK_FOR_INTERRUPTS();
    }

    {
        // Unfinished multipart uploads are not objects, so the key listing above does not show
        // them. One batch of up to 1000 is requested per call, whatever max_pages is.
        List       *ups = restapi_s3_list_uploads(base, 1000);
        StringInfoData j;
        ListCell   *lc;
        int         count = 0;

        initStringInfo(&j);
        appendStringInfoChar(&j, '[');
        foreach(lc, ups)
        {
            RestApiS3Entry *e = (RestApiS3Entry *) lfirst(lc);

            appendStringInfoString(&j, count++ ? ", {\"key\": " : "{\"key\": ");
            escape_json(&j, e->key);
            json_member(&j, "uid", e->upload_id);
            json_member(&j, "t", e->time);
            appendStringInfoChar(&j, '}');
        }
        appendStringInfoChar(&j, ']');
        if (count > 0)
        {
            Oid         types[2] = {TEXTOID, TEXTOID};
            Datum       vals[2] = {CStringGetTextDatum(j.data), CStringGetTextDatum(age)};
            List       *keys = NIL;
            List       *uids = NIL;
            ListCell   *a;
            ListCell   *b;
            int         rc;

            // Matched by the S3 upload id and not by key, because S3 allows several open uploads
            // for one key.
            rc = SPI_execute_with_args(
                "SELECT k.key, k.uid FROM pg_catalog.jsonb_to_recordset($1::jsonb) AS "
                "k(key text, uid text, t timestamptz) WHERE k.t < pg_catalog.now() - "
                "pg_catalog.make_interval(secs => $2::double precision) AND NOT EXISTS "
                "(SELECT 1 FROM storage.resumable_uploads r WHERE r.s3_upload_id = k.uid)",
                2, types, vals, NULL, false, 0);
            if (rc < 0)
                ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
            for (uint64 i = 0; i < SPI_processed; i++)
            {
                keys = lappend(keys, SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1));
                uids = lappend(uids, SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2));
            }
            // Both lists were filled in the same loop, so equal positions describe the same
            // upload.
            forboth(a, keys, b, uids)
            {
                restapi_s3_mpu_abort((const char *) lfirst(a), (const char *) lfirst(b));
                n++;
            }
        }
    }
    return n;
}
