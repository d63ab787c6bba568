/*
 * filecrane_export.cpp: the export layer under write_parquet, write_arrow
 * and arrow_ipc_stream.
 *
 * A file is written beside its target under a temporary name, synced, renamed
 * over the target and the directory synced, so a crash leaves either the old
 * file or the complete new one, never a torn one. Output paths are judged by
 * their resolved real directory, and only roles with pg_write_server_files
 * may write at all.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_authid_d.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "varatt.h"
}

#include "filecrane_export.h"
#include "norvane/platform_types.h"

// Turns query results into bytes in a file, in pieces that format writers call. A query is opened
// as an SPI cursor, its row descriptor becomes an ExportColumn array, and that array steers how
// later values are converted. Converted values and little-endian numbers are appended to byte
// buffers, and an ExportFile gathers output in memory and drains it to a temporary file. A path
// goes through export_check_output_path first, and the string it returns is the one to open. After
// opening, writes are followed by either commit, which publishes the file, or abort, which removes
// the temporary one.
extern char *filecrane_allowed_paths;

namespace {

// Buffered bytes reach the file once they total 1 MiB. Smaller pieces join a buffer that is below
// this mark, so it stays under 2 MiB.
constexpr size_t EXPORT_FLUSH_BYTES = 1048576;
// Microseconds from 1970-01-01 to 2000-01-01, the zero points of Unix time and PostgreSQL
// timestamps: 10957 days times 86400000000.
constexpr int64 UNIX_EPOCH_SHIFT_USEC = INT64CONST(946684800000000);

// Expects a base type, since a domain's own OID would match no case and fall to the text fallback.
ExportKind
kind_for(Oid t, Oid vector_oid)
{
    // The vector type's OID is looked up at run time, so it cannot be a case label. An invalid OID
    // skips the test.
    if (OidIsValid(vector_oid) && t == vector_oid)
        return EK_VECTOR;
    switch (t)
    {
        case BOOLOID:
            return EK_BOOL;
        case INT2OID:
            return EK_INT16;
        case INT4OID:
            return EK_INT32;
        case INT8OID:
            return EK_INT64;
        case FLOAT4OID:
            return EK_FLOAT4;
        case FLOAT8OID:
            return EK_FLOAT8;
        case TEXTOID:
        case BPCHAROID:
        case VARCHAROID:
            return EK_TEXT;
        case BYTEAOID:
            return EK_BYTEA;
        case DATEOID:
            return EK_DATE;
        case TIMESTAMPOID:
            return EK_TIMESTAMP;
        case TIMESTAMPTZOID:
            return EK_TIMESTAMPTZ;
        case UUIDOID:
            return EK_UUID;
        case JSONOID:
        case JSONBOID:
            return EK_JSON;
        case FLOAT4ARRAYOID:
            return EK_FLOAT4_ARRAY;
        case FLOAT8ARRAYOID:
            return EK_FLOAT8_ARRAY;
        // Types without a case, numeric for example, are still exported, as the text their output
        // function prints.
        default:
            return EK_OUTPUT_TEXT;
    }
}

bool
path_is_absolute(const char *p)
{
    if (p[0] == '/' || p[0] == '\\')
        return true;
    // The && chain stops at the terminator, so a short string such as "C:" is never read past its
    // end. "C:x" is refused because no separator follows the colon.
    return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '/' || p[2] == '\\');
}

/* realpath() into a palloc'd, canonicalised string; NULL with errno set on failure. */
char *
resolve_dir(const char *dir)
{
    char        buf[PATH_MAX];

    // realpath() follows symbolic links and fails if the directory does not exist. Returning at
    // once keeps errno intact for the caller's %m.
    if (realpath(dir, buf) == NULL)
        return NULL;
    char       *out = pstrdup(buf);

    canonicalize_path(out);
    return out;
}

// Expects a path whose directory is already resolved. An unset or empty list permits nothing.
bool
allowed_by_setting(const char *full)
{
    if (filecrane_allowed_paths == NULL || filecrane_allowed_paths[0] == '\0')
        return false;

    // The loop cuts the list up in place, so it works on a copy and leaves the setting's own
    // string untouched.
    char       *list = pstrdup(filecrane_allowed_paths);

    for (char *tok = list; tok != NULL;)
    {
        char       *comma = strchr(tok, ',');

        if (comma)
            *comma = '\0';
        while (*tok == ' ')
            tok++;
        size_t      n = strlen(tok);

        while (n > 0 && tok[n - 1] == ' ')
            tok[--n] = '\0';
        // Blank and relative entries are skipped without an error, so they grant nothing.
        if (n > 0 && path_is_absolute(tok))
        {
            char       *entry = pstrdup(tok);

            canonicalize_path(entry);
            // Entries are resolved like the output directory, so both sides compare as real paths.
            // If /data/link points to /srv/out, listing /data/link permits /srv/out/a.parquet. An
            // entry that cannot be resolved is compared in its canonical spelling.
            char       *real = resolve_dir(entry);

            if (real)
                entry = real;
            n = strlen(entry);
            while (n > 1 && entry[n - 1] == '/')
                entry[--n] = '\0';
            // The root needs its own case: the prefix test below would look for a slash at
            // full[1], which "/data/x" does not have.
            if (strcmp(entry, "/") == 0)
                return true;
            // The slash after the prefix keeps matches on directory boundaries: /data/out permits
            // /data/out/a and /data/out/sub/a, but not /data/outside/a.
            if (strncmp(full, entry, n) == 0 && full[n] == '/')
                return true;
        }
        tok = comma ? comma + 1 : NULL;
    }
    return false;
}

// Empties the buffer into the descriptor. The buffer is reset only after all of its bytes are
// written.
void
flush_buf(ExportFile *f)
{
    const char *p = f->buf->data;
    size_t      left = f->buf->len;

    while (left > 0)
    {
        // write() may accept only part of the data: with 1000 bytes left and 600 taken, the next
        // pass sends the remaining 400.
        ssize_t     n = write(f->fd, p, left);

        if (n < 0 && errno == EINTR)
            continue;
        // A zero return sets no errno, so one is supplied for the %m in the message.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            ereport(ERROR,
                    (errcode_for_file_access(),
                     errmsg("could not write file \"%s\": %m", f->tmppath)));
        p += n;
        left -= n;
    }
    resetStringInfo(f->buf);
}

} // namespace

// Needs an open SPI connection. The plan is not saved, so it belongs to that connection.
Portal
export_open_cursor(const char *query)
{
    SPIPlanPtr  plan = SPI_prepare(query, 0, NULL);

    if (plan == NULL)
        elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
    // Rejects several statements in one string as well as commands that return no rows.
    if (!SPI_is_cursor_plan(plan))
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                 errmsg("query must be a single statement that returns rows")));

    // The NULL name lets PostgreSQL choose an unused portal name. The final false means the query
    // is not run as read-only.
    Portal      portal = SPI_cursor_open(NULL, plan, NULL, NULL, false);

    if (portal == NULL)
        elog(ERROR, "SPI_cursor_open failed: %s", SPI_result_code_string(SPI_result));
    return portal;
}

// The array and the function lookups inside it are allocated in the current memory context, which
// must therefore last as long as rows are being converted.
ExportColumn *
export_describe(TupleDesc tupdesc, int *ncols)
{
    Oid         vector_oid = norvane::vector_type_oid();
    ExportColumn *cols;

    if (tupdesc->natts == 0)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("query must return at least one column")));
    cols = (ExportColumn *) palloc0(sizeof(ExportColumn) * tupdesc->natts);
    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);
        ExportColumn *c = &cols[i];
        int32       basemod = att->atttypmod;

        // pg_server_to_any returns its input when no conversion is needed, so the name may point
        // into tupdesc, which must then outlive the array.
        c->name = pg_server_to_any(NameStr(att->attname), strlen(NameStr(att->attname)), PG_UTF8);
        c->namelen = (int) strlen(c->name);
        c->typid = att->atttypid;
        c->typmod = att->atttypmod;
        // Looks through domains and picks up the modifier they carry: a domain over vector(3) has
        // atttypmod -1 but yields basemod 3.
        c->basetype = getBaseTypeAndTypmod(att->atttypid, &basemod);
        // -1 means that the dimension is not fixed and rows may differ in length.
        c->fixed_dim = -1;
        c->kind = kind_for(c->basetype, vector_oid);
        if (c->kind == EK_VECTOR && basemod > 0)
            c->fixed_dim = basemod;
        // json is stored as plain text and can be copied directly, while jsonb is a binary tree
        // that its output function must print.
        c->use_outfunc = c->kind == EK_OUTPUT_TEXT || (c->kind == EK_JSON && c->basetype == JSONBOID);
        if (c->use_outfunc)
        {
            Oid         fn;
            bool        varlena;

            getTypeOutputInfo(c->typid, &fn, &varlena);
            // Looked up once per column here, so export_text_value can call it for each row
            // without another catalog lookup.
            fmgr_info(fn, &c->outfunc);
        }
        // Compares the converted names byte for byte with the earlier columns, so "ID" and "id"
        // count as different.
        for (int j = 0; j < i; j++)
            if (cols[j].namelen == c->namelen && memcmp(cols[j].name, c->name, c->namelen) == 0)
                ereport(ERROR,
                        (errcode(ERRCODE_DUPLICATE_COLUMN),
                         errmsg("query result contains duplicate column name \"%s\"",
                                NameStr(att->attname)),
                         errhint("Use column aliases to give every output column a unique name.")));
    }
    *ncols = tupdesc->natts;
    return cols;
}

// The result may point into the datum itself and need not end in a zero byte, so callers must rely
// on *len and use it while the row's memory is valid.
const char *
export_text_value(ExportColumn *col, Datum d, int *len)
{
    const char *s;
    int         n;

    if (col->use_outfunc)
    {
        s = OutputFunctionCall(&col->outfunc, d);
        n = (int) strlen(s);
    }
    else
    {
        struct varlena *v = PG_DETOAST_DATUM_PACKED(d);

        s = VARDATA_ANY(v);
        n = (int) VARSIZE_ANY_EXHDR(v);
    }
    // bytea holds raw bytes, and an encoding conversion would corrupt or reject them.
    if (col->kind != EK_BYTEA)
    {
        const char *u = pg_server_to_any(s, n, PG_UTF8);

        // A changed pointer means a converted, zero-terminated copy whose length can differ: "é"
        // is one byte in LATIN1 and two in UTF-8. An unchanged pointer keeps the length already
        // found.
        if (u != s)
        {
            s = u;
            n = (int) strlen(u);
        }
    }
    *len = n;
    return s;
}

int32
export_date_value(Datum d)
{
    DateADT     v = DatumGetDateADT(d);

    // Infinity is stored as an extreme integer, and shifting it would overflow or give an
    // ordinary-looking wrong date.
    if (DATE_NOT_FINITE(v))
        ereport(ERROR,
                (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                 errmsg("cannot export infinite date value")));
    // Moves the day count from 2000-01-01 to 1970-01-01: 2000-01-01 is stored as 0 and becomes
    // 10957, 1999-12-31 is -1 and becomes 10956.
    return v + 10957;
}

int64
export_timestamp_value(Datum d)
{
    int64       v = DatumGetInt64(d);

    if (TIMESTAMP_NOT_FINITE(v))
        ereport(ERROR,
                (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                 errmsg("cannot export infinite timestamp value")));
    // Only the upper end can overflow, as the shift is positive. Testing before adding avoids
    // signed overflow. PostgreSQL accepts timestamps late in the year 294276, but those beyond
    // January 294247 do not fit once shifted.
    if (v > PG_INT64_MAX - UNIX_EPOCH_SHIFT_USEC)
        ereport(ERROR,
                (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                 errmsg("timestamp out of range")));
    return v + UNIX_EPOCH_SHIFT_USEC;
}

// The returned floats lie inside the detoasted value, not in a separate copy, and are valid only
// as long as that value is.
const float *
export_vector_value(ExportColumn *col, Datum d, int *dim)
{
    auto       *v = (norvane::PlatformVector *) PG_DETOAST_DATUM(d);

    // A column declared vector(3) rejects a value of 4 dimensions here, so a fixed-size layout
    // never receives a row of another length.
    if (col->fixed_dim >= 1 && v->dim != col->fixed_dim)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("vector in column \"%s\" has %d dimensions, expected %d",
                        col->name, (int) v->dim, col->fixed_dim)));
    *dim = v->dim;
    return v->x;
}

// Returns the element count. For {1,NULL} that is 2, with nulls[1] set and elems[1] not to be
// read.
int
export_float_array_value(ExportColumn *col, Datum d, Datum **elems, bool **nulls)
{
    ArrayType  *a = DatumGetArrayTypeP(d);
    int         n;

    if (ARR_NDIM(a) > 1)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot export multidimensional array in column \"%s\"", col->name),
                 errhint("Only one-dimensional float4[] and float8[] arrays are exported as lists.")));
    // An empty array has zero dimensions. Both pointers become NULL, so callers must go by the
    // count.
    if (ARR_NDIM(a) == 0)
    {
        *elems = NULL;
        *nulls = NULL;
        return 0;
    }
    // Width and alignment must match the stored elements. Any kind other than EK_FLOAT4_ARRAY is
    // read as float8, so only the two array kinds may be passed.
    if (col->kind == EK_FLOAT4_ARRAY)
        deconstruct_array(a, FLOAT4OID, 4, true, TYPALIGN_INT, elems, nulls, &n);
    else
        deconstruct_array(a, FLOAT8OID, 8, true, TYPALIGN_DOUBLE, elems, nulls, &n);
    return n;
}

// Shifting fixes the byte order whatever the host uses: 0x1234 is written as 34 12.
void
append_le16(StringInfo buf, uint16 v)
{
    unsigned char b[2] = {(unsigned char) v, (unsigned char) (v >> 8)};

    appendBinaryStringInfo(buf, b, 2);
}

void
append_le32(StringInfo buf, uint32 v)
{
    unsigned char b[4] = {(unsigned char) v, (unsigned char) (v >> 8), (unsigned char) (v >> 16),
                          (unsigned char) (v >> 24)};

    appendBinaryStringInfo(buf, b, 4);
}

void
append_le64(StringInfo buf, uint64 v)
{
    // Low half first, which together with append_le32 gives eight bytes in little-endian order.
    append_le32(buf, (uint32) v);
    append_le32(buf, (uint32) (v >> 32));
}

void
append_f32(StringInfo buf, float v)
{
    uint32      u;

    // Copies the bit pattern rather than converting the number, so NaN and negative zero survive.
    // 1.0 is 0x3F800000 and is written as 00 00 80 3F.
    memcpy(&u, &v, 4);
    append_le32(buf, u);
}

void
append_f64(StringInfo buf, double v)
{
    uint64      u;

    memcpy(&u, &v, 8);
    append_le64(buf, u);
}

void
append_f32_array(StringInfo buf, const float *v, int n)
{
    for (int i = 0; i < n; i++)
        append_f32(buf, v[i]);
}

// Returns the resolved path, which callers should open in place of their input, because the
// permission decision was made on it. Each refusal raises an error, so a return means the path
// passed.
char *
export_check_output_path(const char *path)
{
    if (!has_privs_of_role(GetUserId(), ROLE_PG_WRITE_SERVER_FILES))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("permission denied to write server file"),
                 errdetail("Only roles with privileges of the \"%s\" role may write files on the server.",
                           "pg_write_server_files")));
    if (path[0] == '\0' || !path_is_absolute(path))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME),
                 errmsg("output path must be absolute: \"%s\"", path)));
    if (strlen(path) > 4031)
        ereport(ERROR,
                (errcode(ERRCODE_NAME_TOO_LONG),
                 errmsg("output path is too long")));
    // At least 1, as the empty path was refused above, so path[plen - 1] is a valid index.
    size_t      plen = strlen(path);

    // Tested on the raw input because canonicalize_path drops trailing slashes: "/data/out/" would
    // otherwise pass as a file named "out" in /data.
    if (path[plen - 1] == '/' || path[plen - 1] == '\\')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME),
                 errmsg("output path \"%s\" does not name a file", path)));

    char       *canon = pstrdup(path);

    canonicalize_path(canon);
    char       *slash = strrchr(canon, '/');

    // A path such as "\data" counts as absolute above, yet may hold no forward slash where
    // backslashes are not converted.
    if (slash == NULL)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME),
                 errmsg("output path must be absolute: \"%s\"", path)));
    char       *fname = pstrdup(slash + 1);
    char       *dir = slash == canon ? pstrdup("/") : pnstrdup(canon, slash - canon);

    if (fname[0] == '\0' || strcmp(fname, ".") == 0 || strcmp(fname, "..") == 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME),
                 errmsg("output path \"%s\" does not name a file", path)));

    // Only the directory is resolved, since the output file need not exist yet.
    char       *real = resolve_dir(dir);

    if (real == NULL)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not access output directory \"%s\": %m", dir)));

    // The root already ends in a slash, so it is joined separately to avoid "//name", which the
    // prefix comparison would treat differently.
    char       *full = strcmp(real, "/") == 0 ? psprintf("/%s", fname) : psprintf("%s/%s", real, fname);

    if (!allowed_by_setting(full))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("output path \"%s\" is not in an allowed directory", path),
                 errhint("Add the directory to \"filecrane.allowed_paths\".")));
    return full;
}

ExportFile *
export_file_open(const char *path)
{
    ExportFile *f = (ExportFile *) palloc0(sizeof(ExportFile));

    f->path = pstrdup(path);
    // Staying in the target's directory keeps the later rename within one file system, and the
    // process ID keeps concurrent backends apart.
    f->tmppath = psprintf("%s.tmp.%d", path, MyProcPid);
    // Marks the descriptor as not open, since 0 would be a valid one.
    f->fd = -1;
    (void) unlink(f->tmppath);
    // O_EXCL fails if the name exists, even as a symbolic link, so the unlink just before clears
    // any leftover. A transient file must be closed with CloseTransientFile, and PostgreSQL closes
    // it at transaction end if that is missed.
    f->fd = OpenTransientFile(f->tmppath, O_WRONLY | O_CREAT | O_EXCL | PG_BINARY);
    if (f->fd < 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not create file \"%s\": %m", f->tmppath)));
    f->buf = makeStringInfo();
    f->offset = 0;
    return f;
}

void
export_file_write(ExportFile *f, const void *data, size_t len)
{
    // Counts bytes accepted, including those still buffered, so it gives the position in the
    // finished file rather than what is on disk.
    f->offset += len;
    if (len >= EXPORT_FLUSH_BYTES)
    {
        const char *p = (const char *) data;

        // Earlier bytes must go out before the large block to keep the file in order.
        flush_buf(f);
        while (len > 0)
        {
            // A block of 2500000 bytes goes out as 1048576, 1048576 and 402848, which keeps the
            // buffer small and each length within int.
            size_t      n = Min(len, EXPORT_FLUSH_BYTES);

            appendBinaryStringInfo(f->buf, p, (int) n);
            flush_buf(f);
            p += n;
            len -= n;
        }
        return;
    }
    appendBinaryStringInfo(f->buf, data, (int) len);
    if ((size_t) f->buf->len >= EXPORT_FLUSH_BYTES)
        flush_buf(f);
}

/*
 * The new file is on disk before its name replaces the old one, and the
 * directory entry is on disk before the call reports success.
 */
void
export_file_commit(ExportFile *f)
{
    flush_buf(f);
    // data_sync_elevel raises the error to PANIC unless data_sync_retry is on, because a repeated
    // fsync could report success for data the kernel has already dropped.
    if (pg_fsync(f->fd) != 0)
        ereport(data_sync_elevel(ERROR),
                (errcode_for_file_access(),
                 errmsg("could not fsync file \"%s\": %m", f->tmppath)));
    if (CloseTransientFile(f->fd) != 0)
    {
        // Cleared even when closing fails, so a following export_file_abort removes the file
        // without closing the descriptor twice.
        f->fd = -1;
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not close file \"%s\": %m", f->tmppath)));
    }
    f->fd = -1;
    if (rename(f->tmppath, f->path) != 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not rename file \"%s\" to \"%s\": %m", f->tmppath, f->path)));

    // get_parent_directory shortens its argument in place, so it gets a copy and f->path stays
    // whole.
    char       *dir = pstrdup(f->path);

    get_parent_directory(dir);
    // An error here comes after the rename, so the target name already refers to the new file.
    fsync_fname(dir[0] ? dir : "/", true);
}

// Accepts NULL and can be called twice, since the descriptor is closed only while it is open and
// the result of unlink is ignored. The target itself is not touched.
void
export_file_abort(ExportFile *f)
{
    if (f == NULL)
        return;
    if (f->fd >= 0)
    {
        CloseTransientFile(f->fd);
        f->fd = -1;
    }
    (void) unlink(f->tmppath);
}
