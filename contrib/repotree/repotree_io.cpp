/*
 * repotree_io.cpp: export of a branch into a directory and import of a
 * directory tree into a branch.
 *
 * Both reach the server's file system, so they are for roles with the
 * server's file-access privileges only, and never write into the data
 * directory. Import never follows a symbolic link and never stores a file
 * it cannot keep whole: a binary file or one that is not text in the
 * database's encoding is reported as skipped, not cut short.
 */
extern "C" {
#include "postgres.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/pg_authid_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"

#include "repotree.h"

// These records must stand inside extern "C": the server looks both functions up by their plain C
// names, which C++ mangling would change.
PG_FUNCTION_INFO_V1(repotree_export_to_disk);
PG_FUNCTION_INFO_V1(repotree_import_from_disk);
}

namespace {

// The source directory is depth 0, so directories down to depth 64 are read; one found inside a
// depth-64 directory is reported, not entered. This bounds the recursion.
constexpr int MAX_DEPTH = 64;

// Needs InitMaterializedSRF to have run, since that sets setResult and setDesc. The tuplestore
// keeps its own copy of the row, so callers need not keep the strings alive.
void
put_row(ReturnSetInfo *rsinfo, const char *path, const char *status)
{
    Datum       v[2] = {PointerGetDatum(cstring_to_text(path)),
                        PointerGetDatum(cstring_to_text(status))};
    bool        nulls[2] = {false, false};

    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
}

// Does not return if the role is missing. `what` completes both "permission denied to ..." and
// "may ...", so it has to be a verb phrase.
void
require_role(Oid role, const char *rolename, const char *what)
{
    if (!has_privs_of_role(GetUserId(), role))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: permission denied to %s", what),
                        errdetail("Only roles with privileges of the \"%s\" role may %s.",
                                  rolename, what)));
}

/* The offloaded copy of a file, only from under the policy's binary directory. */
char *
offloaded_content(const char *disk_path, const char *checksum, size_t *len, char **why)
{
    char       *dir;

    // This query replaces SPI's last result, so a caller looping over rows must have saved its own
    // table pointer and row count first.
    rt_exec("SELECT binary_storage_path FROM repotree_policies WHERE policy_name = 'default'",
            NULL);
    // The prefix must end at a slash: with "/srv/bin", "/srv/bin/a.gz" passes, while
    // "/srv/binary/a" fails because its ninth character is "a".
    dir = rt_get(0, 1);
    if (dir == NULL || dir[0] == '\0' || strncmp(disk_path, dir, strlen(dir)) != 0 ||
        disk_path[strlen(dir)] != '/' || strstr(disk_path, "/../") != NULL)
    {
        *why = pstrdup("offloaded copy lies outside the binary directory");
        return NULL;
    }
    // A ".gz" copy comes back decompressed, with len counting the decompressed bytes; a NULL or
    // differing checksum makes this fail with a reason in why.
    return rt_read_archive(disk_path, checksum, len, why);
}

// One instance is passed down the whole recursion. count rises only for files stored, not for
// those reported as skipped.
struct ImportState
{
    ReturnSetInfo *rsinfo;
    const char *branch;
    int         count;
};

// qsort hands over pointers to the array's elements, which are pointers themselves, hence the
// extra dereference. strcmp gives byte order, whatever the locale.
int
name_cmp(const void *a, const void *b)
{
    return strcmp(*(char *const *) a, *(char *const *) b);
}

// full is opened, rel is what gets stored. A refused file yields its row and returns, so the walk
// goes on. In the statement, `old` sees the row as it was before the upsert beside it, which is
// how a change is detected. A live file with the same checksum gets no new version; a deleted one
// does. Numbering continues from the highest: none gives 1, 3 gives 4.
void
import_file(ImportState *st, const char *full, const char *rel)
{
    size_t      len = 0;
    char       *why = NULL;
    char       *data;
    char        sum[65];
    RtParams    p = {};

    if (!repotree_path_is_valid(rel))
    {
        put_row(st->rsinfo, rel, "skipped: invalid path");
        return;
    }
    data = rt_read_file(full, &len, &why);
    if (data == NULL)
    {
        put_row(st->rsinfo, rel, psprintf("skipped: %s", why));
        return;
    }
    // A text value cannot hold a zero byte. The search covers len bytes only, so the terminator
    // rt_read_file adds is not found, and an empty file passes.
    if (memchr(data, '\0', len) != NULL)
    {
        put_row(st->rsinfo, rel, "skipped: binary file");
        return;
    }
    // The last argument makes bad encoding return false instead of raising an error that would end
    // the whole import.
    if (!pg_verifymbstr(data, (int) len, true))
    {
        put_row(st->rsinfo, rel, "skipped: not text in the database encoding");
        return;
    }
    repotree_compute_sha256(data, len, sum);

    // The order of these calls fixes the numbers: $1 path, $2 content, $3 size, $4 MIME type, $5
    // checksum, $6 branch. Moving one shifts the statement's parameters.
    rt_text(&p, rel);
    rt_text_len(&p, data, len);
    rt_int8(&p, (int64) len);
    rt_text(&p, guess_mime_type(rel));
    rt_text(&p, sum);
    rt_text(&p, st->branch);

    /*
     * A re-imported file is live again, whatever became of it before; new or
     * changed content gets a version, so a later change never loses it.
     */
    rt_exec("WITH old AS (SELECT checksum, is_deleted FROM repotree_files "
            "WHERE path = $1 AND branch = $6), "
            "f AS (INSERT INTO repotree_files AS f (path, content, size_bytes, mime_type, "
            "is_binary, checksum, branch, created_by) "
            "VALUES ($1, $2, $3, $4, false, $5, $6, current_user) "
            "ON CONFLICT (path, branch) DO UPDATE SET content = excluded.content, "
            "size_bytes = excluded.size_bytes, checksum = excluded.checksum, updated_at = now(), "
            "is_deleted = false, is_binary = false, metadata = f.metadata - 'binary_disk_path' "
            "RETURNING file_id) "
            "INSERT INTO repotree_versions (file_id, version_num, content, checksum, size_bytes, "
            "commit_msg, committed_by) "
            "SELECT f.file_id, coalesce((SELECT max(w.version_num) FROM repotree_versions w "
            "WHERE w.file_id = f.file_id), 0) + 1, $2, $5, $3, 'imported from disk', "
            "current_user FROM f "
            "WHERE NOT EXISTS (SELECT 1 FROM old WHERE old.checksum = $5 AND NOT old.is_deleted)",
            &p);
    put_row(st->rsinfo, rel, "imported");
    st->count++;
}

// Names are collected and the directory closed before any descent, so only one directory is open
// at a time however deep the tree; sorting makes the order of rows repeatable.
void
import_dir_recursive(ImportState *st, const char *dir, const char *prefix, int depth)
{
    DIR        *d;
    struct dirent *de;
    char      **names;
    int         n = 0,
                cap = 32;

    // A directory that cannot be opened adds no rows, and the walk continues with its siblings.
    d = AllocateDir(dir);
    if (d == NULL)
        return;
    names = (char **) palloc(sizeof(char *) * cap);
    while ((de = ReadDirExtended(d, dir, DEBUG1)) != NULL)
    {
        // Without this, "." and ".." would send the recursion round in circles. Other dot names,
        // such as ".git", are passed over too, without a row.
        if (de->d_name[0] == '.')
            continue;
        if (n == cap)
            names = (char **) repalloc(names, sizeof(char *) * (cap *= 2));
        names[n++] = pstrdup(de->d_name);
    }
    FreeDir(d);
    qsort(names, n, sizeof(char *), name_cmp);

    for (int i = 0; i < n; i++)
    {
        char       *full = psprintf("%s/%s", dir, names[i]);
        // With source "/srv/in", the entry "src" has rel "src", and "a.c" below it has rel
        // "src/a.c": stored paths never contain the source directory.
        char       *rel = prefix[0] ? psprintf("%s/%s", prefix, names[i]) : names[i];
        struct stat sb;

        CHECK_FOR_INTERRUPTS();
        if (strlen(full) > REPOTREE_MAX_FULLNAME || strlen(rel) > 4095)
        {
            put_row(st->rsinfo, rel, "skipped: name too long");
            continue;
        }
        // lstat describes a link itself, where stat would describe its target. An entry gone since
        // the listing is passed over.
        if (lstat(full, &sb) != 0)
            continue;
        if (S_ISLNK(sb.st_mode))
            put_row(st->rsinfo, rel, "skipped: symbolic link");
        else if (S_ISDIR(sb.st_mode))
        {
            if (depth >= MAX_DEPTH)
                put_row(st->rsinfo, rel, "skipped: too deeply nested");
            else
                import_dir_recursive(st, full, rel, depth + 1);
        }
        else if (S_ISREG(sb.st_mode))
            import_file(st, full, rel);
    }
}

} // namespace

extern "C" Datum
repotree_export_to_disk(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *branch;
    const char *target;
    SPITupleTable *rows;
    uint64      n;
    RtParams    p = {};

    require_role(ROLE_PG_WRITE_SERVER_FILES, "pg_write_server_files", "export to the server's files");
    branch = PG_ARGISNULL(0) ? "main" : text_to_cstring(PG_GETARG_TEXT_PP(0));
    target = PG_ARGISNULL(1) ? "/var/lib/norvane/repotree/export"
        : text_to_cstring(PG_GETARG_TEXT_PP(1));
    // Relative targets are refused here as well, before any directory is created.
    rt_require_outside_data_dir(target);
    InitMaterializedSRF(fcinfo, 0);

    SPI_connect();
    PushActiveSnapshot(GetTransactionSnapshot());
    rt_text(&p, branch);
    rt_exec("SELECT path, content, checksum, metadata->>'binary_disk_path' FROM repotree_files "
            "WHERE branch = $1 AND NOT is_deleted "
            "AND (content IS NOT NULL OR metadata ? 'binary_disk_path') ORDER BY path", &p);
    // Saved because offloaded_content runs another query inside the loop, which overwrites both
    // globals; the rows themselves last until SPI_finish.
    rows = SPI_tuptable;
    n = SPI_processed;
    for (uint64 r = 0; r < n; r++)
    {
        HeapTuple   t = rows->vals[r];
        char       *path = SPI_getvalue(t, rows->tupdesc, 1);
        char       *content = SPI_getvalue(t, rows->tupdesc, 2);
        char       *checksum = SPI_getvalue(t, rows->tupdesc, 3);
        char       *disk = SPI_getvalue(t, rows->tupdesc, 4);
        char       *why = NULL;
        char       *full;
        size_t      len = 0;

        if (path == NULL)
            continue;
        if (!repotree_path_is_valid(path))
        {
            put_row(rsinfo, path, "error: invalid path");
            continue;
        }
        if (content == NULL)
        {
            // disk can be NULL although the key exists, when its JSON value is null; why then
            // stays NULL and "no content" is reported.
            content = disk ? offloaded_content(disk, checksum, &len, &why) : NULL;
            if (content == NULL)
            {
                put_row(rsinfo, path, psprintf("error: %s", why ? why : "no content"));
                continue;
            }
        }
        else
            len = strlen(content);
        full = psprintf("%s/%s", target, path);
        if (strlen(full) > REPOTREE_MAX_FULLNAME)
        {
            put_row(rsinfo, path, "error: file name too long");
            continue;
        }
        // Not exclusive, so a repeated export replaces the earlier file. The writer's own limit is
        // 8191 - 24 = 8167 bytes, so a longer name that passed the check above ends here as
        // "cannot write".
        if (!rt_mkdirs_for(full, &why) || !rt_write_file_atomic(full, content, len, false, &why))
        {
            ereport(DEBUG1, (errmsg("repotree: export of '%s': %s", path, why)));
            put_row(rsinfo, path, "error: cannot write");
            continue;
        }
        put_row(rsinfo, path, "exported");
    }
    PopActiveSnapshot();
    SPI_finish();
    // The rows travel in the tuplestore; the returned value carries nothing.
    return (Datum) 0;
}

extern "C" Datum
repotree_import_from_disk(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    ImportState st = {};
    char       *source;

    require_role(ROLE_PG_READ_SERVER_FILES, "pg_read_server_files", "import from the server's files");
    if (PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("repotree: source directory cannot be NULL")));
    // source and branch are used in the notice after SPI_finish, which frees memory allocated
    // since SPI_connect, so both must be made before connecting.
    source = text_to_cstring(PG_GETARG_TEXT_PP(0));
    st.branch = PG_ARGISNULL(1) ? "main" : text_to_cstring(PG_GETARG_TEXT_PP(1));
    InitMaterializedSRF(fcinfo, 0);
    st.rsinfo = rsinfo;

    SPI_connect();
    PushActiveSnapshot(GetTransactionSnapshot());
    import_dir_recursive(&st, source, "", 0);
    PopActiveSnapshot();
    SPI_finish();
    ereport(NOTICE, (errmsg("repotree: imported %d files from '%s' to branch '%s'",
                            st.count, source, st.branch)));
    return (Datum) 0;
}
