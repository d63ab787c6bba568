/*
 * repotree_fs.cpp: the file operations behind the workers and the directory
 * functions: directories, durable writes, gzip, and reading archives back.
 *
 * A content may be removed from the database only once a copy of it is
 * known to be on disk: every write goes to a temporary name, every write
 * and the close are checked, the file and its directory are synced, and the
 * final name is taken atomically (exclusively where two rows must never
 * share one file). Failures are returned with a reason, never raised, so
 * that callers can leave the row as it was and go on.
 */
extern "C" {
#include "postgres.h"
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include "miscadmin.h"
#include "utils/memutils.h"
#include "storage/fd.h"

#include "repotree.h"
}

namespace {

char *
why_errno(const char *what, const char *name)
{
    return psprintf("%s \"%s\": %s", what, name, strerror(errno));
}

/* The canonical form of a path whose tail may not exist yet. */
char *
resolve(const char *path)
{
    char        buf[PATH_MAX];
    char       *head = pstrdup(path);
    const char *rest = "";

    for (;;)
    {
        if (realpath(head, buf) != NULL)
            return psprintf("%s%s", buf, rest);
        char       *slash = strrchr(head, '/');

        if (slash == NULL || slash == head)
            return NULL;
        rest = psprintf("%s%s", slash, rest);
        *slash = '\0';
    }
}

bool
fsync_dir_of(const char *name)
{
    char       *dir = pstrdup(name);
    char       *slash = strrchr(dir, '/');
    int         fd;
    bool        ok;

    if (slash == NULL)
        return true;
    *slash = '\0';
    fd = OpenTransientFile(dir[0] ? dir : "/", O_RDONLY | PG_BINARY);
    if (fd < 0)
        return false;
    ok = pg_fsync(fd) == 0;
    CloseTransientFile(fd);
    return ok;
}

/* Reads a whole regular file without following a symbolic link. */
char *
read_all(const char *name, size_t *len, char **why)
{
    int         fd = OpenTransientFile(name, O_RDONLY | O_NOFOLLOW | PG_BINARY);
    struct stat st;
    char       *buf;
    size_t      got = 0;

    if (fd < 0)
    {
        *why = why_errno("cannot open", name);
        return NULL;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        CloseTransientFile(fd);
        *why = psprintf("\"%s\" is not a regular file", name);
        return NULL;
    }
    if ((Size) st.st_size >= MaxAllocSize)
    {
        CloseTransientFile(fd);
        *why = psprintf("\"%s\" is too large", name);
        return NULL;
    }
    buf = (char *) palloc((Size) st.st_size + 1);
    while (got < (size_t) st.st_size)
    {
        ssize_t     n = read(fd, buf + got, (size_t) st.st_size - got);

        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            *why = n < 0 ? why_errno("cannot read", name) : psprintf("\"%s\" shrank", name);
            CloseTransientFile(fd);
            return NULL;
        }
        got += (size_t) n;
    }
    CloseTransientFile(fd);
    buf[got] = '\0';
    *len = got;
    return buf;
}

bool
has_suffix(const char *s, const char *suffix)
{
    size_t      a = strlen(s),
                b = strlen(suffix);

    return a >= b && strcmp(s + a - b, suffix) == 0;
}

} // namespace

bool
rt_path_inside_data_dir(const char *path)
{
    char       *target;
    char       *data;
    size_t      n;

    /* a relative name would be resolved against the data directory */
    if (path == NULL || path[0] != '/')
        return true;
    target = resolve(path);
    data = resolve(DataDir);
    if (target == NULL || data == NULL)
        return true;
    n = strlen(data);
    return strncmp(target, data, n) == 0 && (target[n] == '\0' || target[n] == '/');
}

void
rt_require_outside_data_dir(const char *path)
{
    if (rt_path_inside_data_dir(path))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: directory \"%s\" is not an absolute path outside the data directory",
                               path)));
}

bool
rt_mkdirs(const char *dir, char **why)
{
    char       *buf = pstrdup(dir);
    struct stat st;

    for (char *p = buf + 1;; p++)
    {
        if (*p == '/' || *p == '\0')
        {
            char        saved = *p;

            *p = '\0';
            if (mkdir(buf, 0755) != 0 && errno != EEXIST)
            {
                *why = why_errno("cannot create directory", buf);
                return false;
            }
            if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
            {
                *why = psprintf("\"%s\" is not a directory", buf);
                return false;
            }
            *p = saved;
            if (saved == '\0')
                break;
        }
    }
    return true;
}

bool
rt_mkdirs_for(const char *file, char **why)
{
    char       *dir = pstrdup(file);
    char       *slash = strrchr(dir, '/');

    if (slash == NULL || slash == dir)
        return true;
    *slash = '\0';
    return rt_mkdirs(dir, why);
}

bool
rt_write_file_atomic(const char *name, const char *data, size_t len, bool exclusive, char **why)
{
    char       *tmp;
    int         fd;
    size_t      done = 0;

    if (strlen(name) > REPOTREE_MAX_FULLNAME - 24)
    {
        *why = psprintf("file name too long (%zu bytes)", strlen(name));
        return false;
    }
    tmp = psprintf("%s.tmp.%d", name, MyProcPid);
    (void) unlink(tmp);
    fd = OpenTransientFilePerm(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | PG_BINARY, 0644);
    if (fd < 0)
    {
        *why = why_errno("cannot create", tmp);
        return false;
    }
    while (done < len)
    {
        ssize_t     n = write(fd, data + done, len - done);

        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = ENOSPC;
            *why = why_errno("cannot write", tmp);
            CloseTransientFile(fd);
            unlink(tmp);
            return false;
        }
        done += (size_t) n;
    }
    if (pg_fsync(fd) != 0)
    {
        *why = why_errno("cannot sync", tmp);
        CloseTransientFile(fd);
        unlink(tmp);
        return false;
    }
    if (CloseTransientFile(fd) != 0)
    {
        *why = why_errno("cannot close", tmp);
        unlink(tmp);
        return false;
    }
    if (exclusive)
    {
        /* a name is never reused for other bytes; the same bytes (a cycle
         * that wrote the file but did not commit) are taken as they are */
        if (link(tmp, name) != 0)
        {
            int         saved = errno;
            size_t      have_len = 0;
            char       *why2 = NULL;
            char       *have = saved == EEXIST ? read_all(name, &have_len, &why2) : NULL;

            unlink(tmp);
            if (have == NULL || have_len != len || memcmp(have, data, len) != 0)
            {
                errno = saved;
                *why = saved == EEXIST ? psprintf("\"%s\" already exists with other contents", name)
                    : why_errno("cannot create", name);
                return false;
            }
        }
        else
            unlink(tmp);
    }
    else if (rename(tmp, name) != 0)
    {
        *why = why_errno("cannot rename to", name);
        unlink(tmp);
        return false;
    }
    if (!fsync_dir_of(name))
    {
        *why = why_errno("cannot sync the directory of", name);
        return false;
    }
    return true;
}

/*
 * zlib's state lives in the current memory context: an error raised while
 * a stream is open (an allocation of the output, say) then leaves nothing
 * behind, where a malloc'd state would leak until the process exits. A
 * failed allocation is zlib's Z_MEM_ERROR, never a longjmp out of zlib.
 */
static voidpf
zlib_palloc(voidpf, uInt items, uInt size)
{
    return palloc_extended((Size) items * size, MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
}

static void
zlib_pfree(voidpf, voidpf p)
{
    if (p)
        pfree(p);
}

static void
zlib_stream_init(z_stream *zs)
{
    memset(zs, 0, sizeof(*zs));
    zs->zalloc = zlib_palloc;
    zs->zfree = zlib_pfree;
}

bool
rt_gzip(const char *data, size_t len, char **out, size_t *outlen)
{
    z_stream    zs;
    uLong       bound;
    int         rc;

    zlib_stream_init(&zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bound = deflateBound(&zs, (uLong) len) + 32;
    *out = (char *) palloc_extended(bound, MCXT_ALLOC_HUGE);
    zs.next_in = (Bytef *) data;
    zs.avail_in = (uInt) len;
    zs.next_out = (Bytef *) *out;
    zs.avail_out = (uInt) bound;
    rc = deflate(&zs, Z_FINISH);
    *outlen = zs.total_out;
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

char *
rt_read_file(const char *name, size_t *len, char **why)
{
    return read_all(name, len, why);
}

char *
rt_read_archive(const char *name, const char *checksum, size_t *len, char **why)
{
    size_t      rawlen;
    char       *raw = read_all(name, &rawlen, why);
    char       *data = raw;
    char        sum[65];

    if (raw == NULL)
        return NULL;
    *len = rawlen;
    if (has_suffix(name, ".gz"))
    {
        z_stream    zs;
        size_t      cap = Max(rawlen * 4, (size_t) 1024);
        int         rc;

        zlib_stream_init(&zs);
        if (inflateInit2(&zs, 15 + 16) != Z_OK)
        {
            *why = pstrdup("cannot start decompression");
            return NULL;
        }
        data = (char *) palloc_extended(cap + 1, MCXT_ALLOC_HUGE);
        zs.next_in = (Bytef *) raw;
        zs.avail_in = (uInt) rawlen;
        for (;;)
        {
            zs.next_out = (Bytef *) data + zs.total_out;
            zs.avail_out = (uInt) (cap - zs.total_out);
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                break;
            if (zs.avail_out == 0)
            {
                if (cap >= MaxAllocHugeSize / 2)
                    break;
                cap *= 2;
                data = (char *) repalloc_huge(data, cap + 1);
            }
            else if (zs.avail_in == 0)
                break;
        }
        *len = zs.total_out;
        inflateEnd(&zs);
        if (rc != Z_STREAM_END)
        {
            *why = pstrdup("not a complete gzip stream");
            return NULL;
        }
        data[*len] = '\0';
    }
    repotree_compute_sha256(data, *len, sum);
    if (checksum == NULL || strcmp(sum, checksum) != 0)
    {
        *why = psprintf("content does not match its recorded checksum");
        return NULL;
    }
    return data;
}
