/*
 * restapi_storage_blobs.cpp: the object backends (file tree, database
 * table, S3) behind one blob handle, the cleanup of bytes after a request's
 * transaction, and garbage collection (hourly and through
 * wirehall_storage_gc).
 *
 * Cleanup and collection never raise into a request: what they cannot
 * remove is logged and found by a later collection. Bytes the storage
 * transaction in flight may still reference are never collected.
 */
#include "restapi_storage.h"
#include "restapi_storage_core.h"
#include "restapi_workers.h"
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

// Ids become path components here, so the UUID check comes first: an id holding a slash or dots
// would otherwise lead outside the root. The first two characters form a fan-out directory, so an
// id starting 3f2a lies under {root}/3f/, and storage_gc_local walks this same layout.
char *
blob_dir(const char *id)
{
    if (!valid_uuid(id))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid object id \"%s\"", id));
    return psprintf("%s/%.2s/%s", blob_root(), id, id);
}

// The version names the file inside the object's directory, so versions of one object lie side by
// side and writing a new one leaves the older bytes untouched.
char *
blob_file(const char *id, const char *version)
{
    char       *dir = blob_dir(id);

    if (!valid_uuid(version))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid object version"));
    return psprintf("%s/%s", dir, version);
}

// Staging files lie flat in {root}/uploads, named by the bare upload id. That directory name is
// longer than two characters, so the object walk in storage_gc_local passes over it and a second
// loop there handles it.
char *
upload_path(const char *upload_id)
{
    if (!valid_uuid(upload_id))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid upload id"));
    return psprintf("%s/%s", psprintf("%s/uploads", blob_root()), upload_id);
}

// Appends "id/version" to one of the request's cleanup lists. List and strings live in resp_cxt
// because cleanup_files reads them after the transaction. An entry has 36 + 1 + 36 = 73
// characters, the length file_unlink insists on.
void
remember(StorageReq *sr, List **list, const char *id, const char *version)
{
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

    *list = lappend(*list, psprintf("%s/%s", id, version));
    MemoryContextSwitchTo(old);
}

// Writes under a temporary name in the destination directory, flushes it and then renames it, so a
// reader of the final name finds either no file or the complete one. The file does not roll back
// with the transaction, so the version has to be on unlink_abort beforehand, as blob_write
// arranges.
void
file_put(const char *id, const char *version, const char *data, size_t len)
{
    char       *dir = blob_dir(id);
    char       *final = blob_file(id, version);
    char       *tmp = psprintf("%s/.tmp.%s", dir, version);
    int         fd;

    make_dirs(dir);
    // O_EXCL turns a leftover of the same name into an error instead of writing over it. A crash
    // after this point leaves the temporary file behind; storage_gc_local recognises its .tmp.
    // prefix and removes it by age alone.
    fd = OpenTransientFilePerm(tmp, O_CREAT | O_EXCL | O_WRONLY | PG_BINARY, pg_file_create_mode);
    if (fd < 0)
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not create file \"%s\": %m", tmp));
    write_all(fd, tmp, data, len);
    if (pg_fsync(fd) != 0)
    {
        // Closing and unlinking can both change errno, which %m reads afterwards, so the cause of
        // the fsync failure is kept aside.
        int         save = errno;

        CloseTransientFile(fd);
        unlink(tmp);
        errno = save;
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not fsync file \"%s\": %m", tmp));
    }
    // Some file systems report a failed write as late as close, so its result counts too.
    if (CloseTransientFile(fd) != 0)
    {
        int         save = errno;

        unlink(tmp);
        errno = save;
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not write file \"%s\": %m", tmp));
    }
    // At LOG level durable_rename returns -1 instead of raising, which leaves the chance to unlink
    // the temporary file first. On success the directory entry has been flushed as well, so the
    // new name survives a crash.
    if (durable_rename(tmp, final, LOG) != 0)
    {
        unlink(tmp);
        ereport(ERROR, storage_file_errcode(), errmsg("could not store object data"));
    }
}

// Searches the file tree, then the blob table, then S3, whichever backend takes new writes, so
// objects stored under another setting stay readable. On true the handle tells where the bytes
// are: fd >= 0 for a file, s3key set for S3, neither for the table. A caller that got true owes a
// blob_close.
bool
blob_open(StorageReq *sr, const char *id, const char *version, BlobHandle *h)
{
    // The handle is filled before the first return, so blob_close also works after a failed open.
    // An invalid id or version ends as not found here, before blob_file or the uuid cast could
    // raise on it.
    h->fd = -1;
    h->s3key = NULL;
    h->id = pstrdup(id ? id : "");
    h->version = pstrdup(version ? version : "");
    h->size = 0;
    if (!valid_uuid(h->id) || !valid_uuid(h->version))
        return false;

    if (restapi_storage_path != NULL && restapi_storage_path[0] != '\0')
    {
        char       *path = blob_file(h->id, h->version);
        int         fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);

        if (fd >= 0)
        {
            struct stat st;

            bool        ok = fstat(fd, &st) == 0;

            // A directory can be opened for reading, so the file type is tested separately. fstat
            // has succeeded in that case and set no errno, hence the explicit EISDIR for %m.
            if (!ok || !S_ISREG(st.st_mode))
            {
                int         save = ok ? EISDIR : errno;

                CloseTransientFile(fd);
                errno = save;
                ereport(ERROR, storage_file_errcode(),
                        errmsg("could not stat \"%s\": %m", path));
            }
            h->fd = fd;
            h->size = st.st_size;
            return true;
        }
        // Only a missing file lets the search go on to the table and S3. A permission or I/O
        // failure raises, since it says nothing about whether the object exists.
        if (errno != ENOENT)
            ereport(ERROR, storage_file_errcode(), errmsg("could not open \"%s\": %m", path));
    }

    PrivStep    ps = priv_enter(sr);
    const char *args[2] = {h->id, h->version};

    // octet_length yields the size without fetching the data itself; blob_read brings the bytes
    // when they are wanted.
    if (sqlv("SELECT pg_catalog.octet_length(data) FROM storage.object_blobs "
             "WHERE object_id = $1::uuid AND version = $2", 2, args) == 1)
    {
        char       *v = val(0, 0);

        h->size = v ? strtoll(v, NULL, 10) : 0;
        priv_leave(sr, ps);
        return true;
    }
    priv_leave(sr, ps);

    if (restapi_s3_configured())
    {
        char       *key = s3_blob_key(h->id, h->version);

        if (restapi_s3_head(key, &h->size))
        {
            h->s3key = key;
            return true;
        }
    }

    /* a broken configuration is reported as such, not as a missing object */
    if (restapi_storage_backend == BACKEND_FILE)
        (void) blob_root();
    else if (restapi_storage_backend == BACKEND_S3)
        (void) restapi_s3_check_ready();
    return false;
}

// Only a file handle holds a resource. Resetting fd makes a second call harmless, but it also
// makes a file handle look like one for the table, so a closed handle must not be read.
void
blob_close(BlobHandle *h)
{
    if (h->fd >= 0)
        CloseTransientFile(h->fd);
    h->fd = -1;
}

// Picks the source from the handle as blob_open left it. One byte more than len is allocated for a
// terminating NUL, and a len of zero or less gives an empty string without touching a backend.
// From a file or the table the caller gets all len bytes or an error, so the range has to lie
// within h->size.
char *
blob_read(StorageReq *sr, BlobHandle *h, int64 offset, int64 len, MemoryContext cxt)
{
    char       *buf = (char *) MemoryContextAllocHuge(cxt, Max(len, 0) + 1);

    buf[Max(len, 0)] = '\0';
    if (len <= 0)
        return buf;
    if (h->fd >= 0)
    {
        int64       done = 0;

        // pg_pread may return less than asked, so the loop goes on from done, at most kIoChunk
        // bytes at a time. End of file before len bytes shows as 0 with no errno set, hence EIO.
        while (done < len)
        {
            size_t      n = (size_t) Min(len - done, (int64) kIoChunk);
            ssize_t     r = pg_pread(h->fd, buf + done, n, (off_t) (offset + done));

            if (r <= 0)
            {
                if (r == 0)
                    errno = EIO;
                ereport(ERROR, storage_file_errcode(),
                        errmsg("could not read object data: %m"));
            }
            done += r;
        }
        return buf;
    }
    if (h->s3key != NULL)
    {
        restapi_s3_get_range(h->s3key, offset, len, buf);
        return buf;
    }

    PrivStep    ps = priv_enter(sr);
    char        off_txt[32];
    char        len_txt[32];

    snprintf(off_txt, sizeof(off_txt), INT64_FORMAT, offset);
    snprintf(len_txt, sizeof(len_txt), INT64_FORMAT, len);
    {
        const char *args[4] = {h->id, h->version, off_txt, len_txt};
        bool        isnull;

        // substr counts from 1, so offset 100 with len 50 asks for bytes 101 to 150. A range
        // reaching past the end comes back shorter rather than failing, and the length check below
        // catches that before memcpy.
        if (sqlv("SELECT pg_catalog.substr(data, $3::int + 1, $4::int) FROM storage.object_blobs "
                 "WHERE object_id = $1::uuid AND version = $2", 4, args) != 1)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("object data disappeared"));
        Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

        if (isnull)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("object data has an unexpected size"));
        bytea      *b = DatumGetByteaPP(d);

        if ((int64) VARSIZE_ANY_EXHDR(b) != len)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("object data has an unexpected size"));
        memcpy(buf, VARDATA_ANY(b), len);
    }
    priv_leave(sr, ps);
    return buf;
}

/* Whether the version's file exists under a usable root; never raises. */
static bool
file_version_exists(const char *id, const char *version)
{
    // Building the path can raise on an unusable root, while the caller wants a plain yes or no,
    // so the error is dropped here. The block does no database work and needs no subtransaction to
    // recover. found is volatile because it is set between the setjmp of PG_TRY and a possible
    // longjmp.
    MemoryContext cxt = CurrentMemoryContext;
    volatile bool found = false;

    if (restapi_storage_path == NULL || restapi_storage_path[0] == '\0')
        return false;
    PG_TRY();
    {
        struct stat st;

        found = stat(blob_file(id, version), &st) == 0;
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        FlushErrorState();
    }
    PG_END_TRY();
    return found;
}

// The bytes may lie in any of the three places, so each is covered: a table row is deleted at once
// and rolls back with the transaction, while a file or an S3 key is only put on the list for after
// the commit. The file entry is added without looking, since file_unlink accepts a missing file.
void
blob_delete_later(StorageReq *sr, const char *id, const char *version)
{
    if (!valid_uuid(id) || !valid_uuid(version))
        return;
    remember(sr, &sr->unlink_commit, id, version);

    PrivStep    ps = priv_enter(sr);
    const char *args[2] = {id, version};

    int         rows = sqlv("DELETE FROM storage.object_blobs WHERE object_id = $1::uuid "
                            "AND version = $2", 2, args);

    /* neither in the table nor in the tree: the bytes are in S3 */
    if (rows == 0 && restapi_s3_configured() && !file_version_exists(id, version))
    {
        MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

        sr->unlink_commit = lappend(sr->unlink_commit,
                                    psprintf("s3:%s", s3_blob_key(id, version)));
        MemoryContextSwitchTo(old);
    }
    priv_leave(sr, ps);
}

/* Never raises: a file left behind is found by the collector later. */
static void
file_unlink(const char *entry)
{
    MemoryContext cxt = CurrentMemoryContext;

    // Two UUIDs of 36 characters and the slash at index 36 make 73; an entry of another shape is
    // ignored.
    if (strlen(entry) != 73 || entry[36] != '/' ||
        restapi_storage_path == NULL || restapi_storage_path[0] == '\0')
        return;
    char        id[37];

    memcpy(id, entry, 36);
    id[36] = '\0';
    if (!valid_uuid(id) || !valid_uuid(entry + 37))
        return;
    PG_TRY();
    {
        // The rmdir below refuses a directory that still holds another version, so it clears away
        // only one left empty, and its result does not matter.
        char       *path = blob_file(id, entry + 37);

        if (unlink(path) != 0 && errno != ENOENT)
            ereport(LOG, errcode_for_file_access(),
                    errmsg("wirehall storage: could not remove \"%s\": %m", path));
        (void) rmdir(blob_dir(id));
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        FlushErrorState();
    }
    PG_END_TRY();
}

/* Whether S3 can hold bytes at all: the collection and cleanups ask it first. */
static bool
s3_available(void)
{
    return restapi_s3_available() && restapi_s3_configured();
}

/* The staging file of a resumable upload; an unusable root leaves it to the collection. */
static void
unlink_upload(const char *upload_id)
{
    MemoryContext cxt = CurrentMemoryContext;

    if (!valid_uuid(upload_id) || restapi_storage_path == NULL ||
        restapi_storage_path[0] == '\0')
        return;
    PG_TRY();
    {
        (void) unlink(upload_path(upload_id));
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        FlushErrorState();
    }
    PG_END_TRY();
}

/* Carries out a request's cleanup list after its transaction; never raises. */
void
cleanup_files(List *list, bool s3_reachable)
{
    // The prefix of an entry picks its handler, and one without a prefix is an id/version file.
    // The forms cannot collide: a UUID starts with a hex digit, and neither u nor s is one. The S3
    // lists point into the entries themselves, so list has to outlive this call, and the list_free
    // calls release only the cells.
    ListCell   *lc;
    List       *s3_keys = NIL;
    List       *s3_uploads = NIL;

    foreach(lc, list)
    {
        const char *entry = (const char *) lfirst(lc);

        if (strncmp(entry, "upload:", 7) == 0)
            unlink_upload(entry + 7);
        else if (strncmp(entry, "s3:", 3) == 0)
            s3_keys = lappend(s3_keys, (void *) (entry + 3));
        else if (strncmp(entry, "s3mpu:", 6) == 0)
            s3_uploads = lappend(s3_uploads, (void *) (entry + 6));
        else
            file_unlink(entry);
    }

    /*
     * The S3 leftovers: abort the multipart uploads, then delete the keys in
     * one batch, under a resource owner of their own since no transaction is
     * left. Unreachable or absent, they stay for the collection, which finds
     * them because no row references them.
     */
    if ((s3_keys != NIL || s3_uploads != NIL) && s3_reachable && s3_available())
        storage_cleanup_s3(s3_keys, s3_uploads);
    list_free(s3_keys);
    list_free(s3_uploads);
}

/*
 * Asks the newest snapshot, not the caller's: an older one (repeatable read)
 * would miss rows committed since and give up bytes that are in use.
 */
static bool
referenced(SPIPlanPtr plan, const char *a, const char *b)
{
    Datum       vals[2];
    int         rc;

    // b is NULL for a plan with one parameter, whose second slot SPI does not read. One row
    // settles the question, hence the row limit of 1.
    vals[0] = CStringGetTextDatum(a);
    vals[1] = b != NULL ? CStringGetTextDatum(b) : (Datum) 0;
    rc = SPI_execute_snapshot(plan, vals, NULL, GetLatestSnapshot(), InvalidSnapshot,
                              false, false, 1);
    if (rc < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
    return SPI_processed > 0;
}

// Prepares a lookup once per collection, so the walk does not parse the same query again for each
// file. The plan belongs to the current SPI connection and must not be used after SPI_finish.
// nargs is at most 2, the size of types.
static SPIPlanPtr
gc_plan(const char *sql, int nargs)
{
    Oid         types[2] = {TEXTOID, TEXTOID};
    SPIPlanPtr  plan = SPI_prepare(sql, nargs, types);

    if (plan == NULL)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(SPI_result)));
    return plan;
}

/* A directory of the tree itself: a symbolic link would lead the walk out of {root}. */
static bool
real_dir(const char *path)
{
    struct stat st;

    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* An old regular file: last modified no later than limit. */
static bool
old_file(const char *path, time_t limit)
{
    struct stat st;

    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= limit;
}

/* A directory of the walk, or NULL; a missing one is no news, other failures are logged. */
static DIR *
open_dir(const char *path)
{
    DIR        *d = AllocateDir(path);

    if (d == NULL && errno != ENOENT)
        ereport(LOG, errcode_for_file_access(),
                errmsg("wirehall storage: could not open directory \"%s\": %m", path));
    return d;
}

// Returns 1 or 0 so that callers can add it to their count. A file that somebody else removed in
// the meantime gives 0 and no log line.
static int64
remove_file(const char *path)
{
    if (unlink(path) == 0)
        return 1;
    if (errno != ENOENT)
        ereport(LOG, errcode_for_file_access(),
                errmsg("wirehall storage: could not remove \"%s\": %m", path));
    return 0;
}

/*
 * Removes blob rows and files of the database and file-tree backends that no
 * row references and that are at least min_age seconds old; needs SPI.
 */
static int64
storage_gc_local(int64 min_age)
{
    // Works in three passes, the blob table, the object tree and the staging directory, and adds
    // up one count. Deleted rows belong to the current transaction, but a removed file is gone at
    // once.
    time_t      now = time(NULL);
    time_t      limit = now - (time_t) min_age;
    TimestampTz in_flight = restapi_storage_write_since();
    char        age[32];
    const char *args[1] = {age};
    int64       n;

    snprintf(age, sizeof(age), INT64_FORMAT, min_age);
    // A blob row that another transaction has not committed is invisible to this DELETE, so it
    // needs none of the margins applied to files below.
    n = sqlv("DELETE FROM storage.object_blobs b WHERE b.created_at < pg_catalog.now() - "
             "pg_catalog.make_interval(secs => $1::double precision) AND NOT EXISTS "
             "(SELECT 1 FROM storage.objects o WHERE o.id = b.object_id AND o.version = b.version)",
             1, args);
    if (restapi_storage_path == NULL || restapi_storage_path[0] == '\0')
        return n;

    /*
     * Files of the storage transaction in flight have no visible row yet, and
     * one that begins after this point writes none older than now; file
     * clocks run coarse, hence the two seconds of margin on both.
     */
    if (limit > now - 2)
        limit = now - 2;
    // With now at 10000 and min_age 3600 the limit is 6400. A transaction in flight since 5000
    // lowers it to 4998; with min_age 0 and nothing in flight it is 9998.
    if (in_flight != 0 && timestamptz_to_time_t(in_flight) - 2 < limit)
        limit = timestamptz_to_time_t(in_flight) - 2;

    char       *root = blob_root();
    SPIPlanPtr  objects = gc_plan("SELECT 1 FROM storage.objects "
                                  "WHERE id = $1::uuid AND version = $2", 2);
    DIR        *top = open_dir(root);
    struct dirent *de;

    if (top == NULL)
        return n;
    while ((de = ReadDirExtended(top, root, LOG)) != NULL)
    {
        // Fan-out directories have two-character names; this also passes over ".", ".." and
        // uploads.
        if (strlen(de->d_name) != 2 || de->d_name[0] == '.')
            continue;
        char       *prefix = psprintf("%s/%s", root, de->d_name);
        DIR        *pd;
        struct dirent *ide;

        if (!real_dir(prefix) || (pd = open_dir(prefix)) == NULL)
            continue;
        while ((ide = ReadDirExtended(pd, prefix, LOG)) != NULL)
        {
            // The name is cast to uuid in the lookup, where a stray one would raise and end the
            // whole collection.
            if (!valid_uuid(ide->d_name))
                continue;
            char       *iddir = psprintf("%s/%s", prefix, ide->d_name);
            DIR        *vd;
            struct dirent *ve;

            if (!real_dir(iddir) || (vd = open_dir(iddir)) == NULL)
                continue;
            while ((ve = ReadDirExtended(vd, iddir, LOG)) != NULL)
            {
                if (strcmp(ve->d_name, ".") == 0 || strcmp(ve->d_name, "..") == 0)
                    continue;
                char       *path = psprintf("%s/%s", iddir, ve->d_name);

                // The age test comes first, so the lookup runs only for old files. Temporary files
                // are in no row and go by age alone; a file whose name is neither form is left in
                // place.
                if (old_file(path, limit) &&
                    (strncmp(ve->d_name, ".tmp.", 5) == 0 ||
                     (valid_uuid(ve->d_name) && !referenced(objects, ide->d_name, ve->d_name))))
                    n += remove_file(path);
                pfree(path);
            }
            // The rmdir that follows succeeds only when the walk has left the directory empty, so
            // one with remaining versions stays.
            FreeDir(vd);
            (void) rmdir(iddir);
            pfree(iddir);
        }
        FreeDir(pd);
        pfree(prefix);
    }
    FreeDir(top);

    char       *staging = psprintf("%s/uploads", root);
    SPIPlanPtr  uploads = NULL;
    DIR        *ud;

    if (!real_dir(staging) || (ud = open_dir(staging)) == NULL)
        return n;
    while ((de = ReadDirExtended(ud, staging, LOG)) != NULL)
    {
        /* a body whose worker died while it streamed in */
        if (strncmp(de->d_name, kSpoolPrefix, strlen(kSpoolPrefix)) == 0)
        {
            char       *path = psprintf("%s/%s", staging, de->d_name);

            if (old_file(path, limit))
                n += remove_file(path);
            pfree(path);
            continue;
        }
        if (!valid_uuid(de->d_name))
            continue;
        char       *path = psprintf("%s/%s", staging, de->d_name);

        if (old_file(path, limit))
        {
            // Prepared at the first old staging file, so a pass that meets none does without it.
            if (uploads == NULL)
                uploads = gc_plan("SELECT 1 FROM storage.resumable_uploads WHERE id = $1::uuid", 1);
            if (!referenced(uploads, de->d_name, NULL))
                n += remove_file(path);
        }
        pfree(path);
    }
    FreeDir(ud);
    return n;
}

/*
 * The hourly collection, before a storage request's transaction: one worker
 * per hour wins the claim. Its failure is logged and never reaches the
 * request; the claim is spent either way.
 */
struct GcRun
{
    // Outlives the run's transaction; the strings in expired are allocated here.
    MemoryContext cxt;
    // Cleanup entries for the upload rows gc_work deleted, carried out once the deletion has
    // committed.
    List       *expired;
    // The sum of what the collectors report; staging files unlinked through expired are not
    // counted.
    int64       removed;
};

// Runs inside the route's transaction: it first drops upload rows older than a day, then collects
// what is at least an hour old. The dropped uploads are handed to maybe_gc through run->expired.
static RestApiResponse *
gc_work(void *arg, bool *rollback)
{
    GcRun      *run = (GcRun *) arg;

    (void) rollback;
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    // to_regclass gives NULL for an absent table instead of raising, so in a database without the
    // storage schema the run ends quietly.
    if (sqlv("SELECT pg_catalog.to_regclass('storage.resumable_uploads') IS NOT NULL",
             0, NULL) == 1 && val(0, 0) != NULL && strcmp(val(0, 0), "t") == 0)
    {
        int         rows = sqlv("DELETE FROM storage.resumable_uploads WHERE created_at < "
                                "pg_catalog.now() - interval '1 day' RETURNING id::text",
                                0, NULL);
        // The returned ids live in SPI memory, so they are copied into run->cxt. This has to
        // happen before storage_gc_local, whose own queries replace the result val reads.
        MemoryContext old = MemoryContextSwitchTo(run->cxt);

        for (int i = 0; i < rows; i++)
            run->expired = lappend(run->expired, psprintf("upload:%s", val(i, 0)));
        MemoryContextSwitchTo(old);
        run->removed = storage_gc_local(3600);
        if (s3_available())
            run->removed += storage_gc_s3(3600, 10);
    }
    return NULL;
}

// Returning NULL is enough here, since maybe_gc learns of the failure from outcome.committed.
static RestApiResponse *
gc_failed(void *arg, ErrorData *edata)
{
    (void) arg;
    (void) edata;
    return NULL;
}

const RestApiRoute gc_route = {"wirehall: storage garbage collection", RESTAPI_COMMIT_ALWAYS,
                               gc_work, gc_failed, true, true};

/* The hourly collection, run before a storage request when its claim is won. */
void
maybe_gc(void)
{
    GcRun       run = {CurrentMemoryContext, NIL, 0};
    RestApiOutcome outcome;

    if (!restapi_storage_gc_claim(GetCurrentTimestamp(), 3600))
        return;
    (void) restapi_run_route(&gc_route, &run, run.cxt, &outcome);
    // Without a commit the upload rows still exist and need their staging files, so the list is
    // dropped unused.
    if (!outcome.committed)
        return;
    // The list holds nothing but upload: entries, so S3 is not needed.
    cleanup_files(run.expired, false);
    if (run.removed > 0)
        ereport(LOG, errmsg("wirehall storage: removed %lld unreferenced files",
                            (long long) run.removed));
}

// Uses plain open because a descriptor from OpenTransientFile would be closed at the end of a
// transaction; this one belongs to the caller, who must close it. A directory or file that cannot
// be created gives NULL instead of an error.
char *
restapi_storage_spool_open(int *fd)
{
    static uint32 spools = 0;
    const char *p = restapi_storage_path;
    char        dir[MAXPGPATH];
    char        path[MAXPGPATH];
    int         f;

    if (restapi_storage_backend != BACKEND_FILE || p == NULL || p[0] != '/')
        return NULL;
    snprintf(dir, sizeof(dir), "%s/%u/uploads", p, MyDatabaseId);
    if (pg_mkdir_p(dir, pg_dir_create_mode) != 0 && errno != EEXIST)
        return NULL;
    // Process id and a counter keep names apart: the third spool of process 4242 ends in 4242.3.
    // Should a leftover already carry the name, O_EXCL makes the open fail. storage_gc_local finds
    // abandoned spools by the prefix.
    snprintf(path, sizeof(path), "%s/%s%d.%u", dir, kSpoolPrefix, MyProcPid, ++spools);
    f = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | PG_BINARY, pg_file_create_mode);
    if (f < 0)
        return NULL;
    *fd = f;
    return MemoryContextStrdup(TopMemoryContext, path);
}

/*
 * The body the transport streamed into a file, read into memory for the
 * handlers that need it there (forms, JSON, other backends).
 */
void
spool_to_memory(StorageReq *sr)
{
    RestApiRequest *req = sr->req;
    int64       len = req->body_len;
    char       *buf;
    int         fd;
    int64       done = 0;

    if (req->body_spool == NULL)
        return;
    // A write error met while the body streamed in was only recorded; it surfaces here, before an
    // incomplete file is read.
    if (req->body_spool_errno != 0)
    {
        errno = req->body_spool_errno;
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not write file \"%s\": %m", req->body_spool));
    }
    buf = (char *) MemoryContextAllocHuge(sr->resp_cxt, len + 1);
    fd = OpenTransientFile(req->body_spool, O_RDONLY | PG_BINARY);
    if (fd < 0)
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not open file \"%s\": %m", req->body_spool));
    while (done < len)
    {
        ssize_t     r = pg_pread(fd, buf + done, (size_t) Min(len - done, (int64) kIoChunk),
                                 (off_t) done);

        if (r <= 0)
        {
            if (r == 0)
                errno = EIO;
            ereport(ERROR, storage_file_errcode(),
                    errmsg("could not read file \"%s\": %m", req->body_spool));
        }
        done += r;
    }
    CloseTransientFile(fd);
    buf[len] = '\0';
    // From here on the request looks as if its body had been buffered in memory, and the cleared
    // body_spool makes a second call return at once. The file itself is not removed here.
    req->body = buf;
    req->body_spool = NULL;
}

/* Puts the streamed body in place as the version's file; the checks before it have passed. */
static void
spool_put(StorageReq *sr, const char *id, const char *version)
{
    RestApiRequest *req = sr->req;
    char       *dir = blob_dir(id);
    char       *final = blob_file(id, version);

    if (req->body_spool_errno != 0)
    {
        errno = req->body_spool_errno;
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not write file \"%s\": %m", req->body_spool));
    }
    // Renaming spares a copy of the body, and works because the spool lies beside the object tree
    // on the same file system. durable_rename flushes the spool's contents before it renames, so
    // no separate fsync is needed.
    make_dirs(dir);
    if (durable_rename(req->body_spool, final, LOG) != 0)
        ereport(ERROR, storage_file_errcode(), errmsg("could not store object data"));
}

/*
 * Bytes of a single-request write, into the configured backend; the ETag.
 * data NULL: the body is the request's spool file.
 */
char *
blob_write(StorageReq *sr, const char *id, const char *version, const char *data, size_t len)
{
    if (data == NULL && sr->req->body_spool != NULL)
    {
        // The file backend can adopt the spool as it is and takes the ETag from body_md5 without
        // reading the data again. The other backends need the bytes in memory.
        if (restapi_storage_backend == BACKEND_FILE)
        {
            remember(sr, &sr->unlink_abort, id, version);
            spool_put(sr, id, version);
            return psprintf("\"%s\"", sr->req->body_md5);
        }
        spool_to_memory(sr);
        data = sr->req->body;
    }
    switch (restapi_storage_backend)
    {
        case BACKEND_FILE:
            // Listed before the bytes are written, so the cleanup after an abort knows the name
            // even when the write fails half way. The S3 branch keeps the same order with its key.
            remember(sr, &sr->unlink_abort, id, version);
            file_put(id, version, data, len);
            break;
        // The row rolls back with the transaction, so nothing goes on unlink_abort. The data is
        // passed as a binary parameter, which spares escaping it into the text arguments sqlv
        // takes.
        case BACKEND_DATABASE:
            {
                PrivStep    ps = priv_enter(sr);
                Oid         types[3] = {TEXTOID, TEXTOID, BYTEAOID};
                Datum       vals[3];
                bytea      *b = (bytea *) palloc(VARHDRSZ + len);

                SET_VARSIZE(b, VARHDRSZ + len);
                memcpy(VARDATA(b), data, len);
                vals[0] = CStringGetTextDatum(id);
                vals[1] = CStringGetTextDatum(version);
                vals[2] = PointerGetDatum(b);
                if (SPI_execute_with_args("INSERT INTO storage.object_blobs (object_id, version, data) "
                                          "VALUES ($1::uuid, $2, $3)", 3, types, vals, NULL,
                                          false, 0) < 0)
                    ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("could not store object data"));
                priv_leave(sr, ps);
                break;
            }
        default:
            {
                char       *key = s3_blob_key(id, version);
                MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

                sr->unlink_abort = lappend(sr->unlink_abort, psprintf("s3:%s", key));
                MemoryContextSwitchTo(old);
                (void) restapi_s3_put(key, data, len);
                break;
            }
    }
    // The quoted MD5 in hex, the same form the spool branch returns.
    return psprintf("\"%s\"", md5_hex(data, len));
}

/* ====================================================================== */
/* Garbage collection on demand                                           */
/* ====================================================================== */

extern "C" {
PG_FUNCTION_INFO_V1(wirehall_storage_gc);
}

/*
 * The collection with an age of the caller's choosing, in the caller's
 * transaction: its deletions of blob rows commit or roll back with it.
 */
extern "C" Datum
wirehall_storage_gc(PG_FUNCTION_ARGS)
{
    Interval   *iv = PG_GETARG_INTERVAL_P(0);
    int64       min_age;
    int64       n;

    if (!superuser())
        ereport(ERROR, errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                errmsg("must be superuser to run storage.gc()"));
    // A month counts as 30 days and fractions of a second are dropped: '1 day 02:00' gives 86400 +
    // 7200 = 93600. A negative interval counts as 0.
    min_age = (int64) iv->day * 86400 + (int64) iv->month * 2592000 + iv->time / 1000000;
    if (min_age < 0)
        min_age = 0;
    // storage_gc_local needs an open SPI connection; SPI_finish also frees the plans it prepared.
    SPI_connect();
    n = storage_gc_local(min_age);
    if (s3_available())
        n += storage_gc_s3(min_age, 100);
    SPI_finish();
    PG_RETURN_INT64(n);
}
