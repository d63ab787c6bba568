/*
 * filecrane.cpp: module initialisation (the magic block and the settings)
 * and the local path allow-list that every reader of the deliverable goes
 * through before it touches a file.
 *
 * The allow-list is judged on the path the kernel would really open:
 * "..", symbolic links and links swapped in after the check all resolve to
 * the real location, which must lie inside an allowed directory. Nothing
 * here opens or reads a file.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "pq_internal.h"

extern "C" {
#include "catalog/pg_authid.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/guc.h"

#include "norvane/module_magic.h"
NORVANE_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

char       *filecrane_allowed_paths = nullptr;
bool        pq_enable_pushdown = true;
bool        pq_enable_page_index = true;

void
_PG_init(void)
{
    /*
     * Empty by default: reading server files is opt-in, and "/tmp" is where
     * every local user can plant a file.
     */
    DefineCustomStringVariable("filecrane.allowed_paths",
                               "Comma-separated list of directories that filecrane may read from and write to",
                               nullptr, &filecrane_allowed_paths, "",
                               PGC_SUSET, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("filecrane.enable_pushdown",
                             "Use Parquet statistics and partition values to skip data",
                             nullptr, &pq_enable_pushdown, true,
                             PGC_USERSET, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("filecrane.enable_page_index",
                             "Use Parquet page indexes to skip pages",
                             nullptr, &pq_enable_page_index, true,
                             PGC_USERSET, 0, nullptr, nullptr, nullptr);
    pq_io_init_gucs();
    MarkGUCPrefixReserved("filecrane");
}

/*
 * Absolute, lexically normalised form of path (".", ".." and repeated
 * slashes resolved), palloc'd; null when it cannot be formed.
 */
static char *
lexical_absolute(const char *path)
{
    char       *abs;

    if (is_absolute_path(path))
        abs = pstrdup(path);
    else
    {
        char        cwd[MAXPGPATH];

        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            return nullptr;
        abs = psprintf("%s/%s", cwd, path);
    }
    if (strlen(abs) >= 4096)
        return nullptr;
    canonicalize_path(abs);
    return abs;
}

/*
 * The real location of path: symbolic links resolved as far as the path
 * exists; a missing tail (a file not created yet) is appended to the real
 * form of its deepest existing ancestor, so a link there cannot lead out.
 */
static char *
real_location(const char *path)
{
    char       *lex = lexical_absolute(path);
    char        buf[PATH_MAX];

    if (lex == nullptr)
        return nullptr;
    if (realpath(lex, buf) != nullptr)
        return pstrdup(buf);

    /* walk up to the deepest ancestor that exists */
    char       *head = pstrdup(lex);
    size_t      len = strlen(head);

    while (len > 1)
    {
        char       *slash = strrchr(head, '/');

        if (slash == nullptr)
            break;
        if (slash == head)
            head[1] = '\0';
        else
            *slash = '\0';
        len = strlen(head);
        if (realpath(head, buf) != nullptr)
        {
            const char *rest = lex + (len == 1 ? 1 : len + 1);

            if (strcmp(buf, "/") == 0)
                return psprintf("/%s", rest);
            return psprintf("%s/%s", buf, rest);
        }
    }
    return lex;
}

static bool
entry_matches(const char *path, const char *entry)
{
    size_t      n = strlen(entry);

    if (strncmp(path, entry, n) != 0)
        return false;
    return entry[n - 1] == '/' || entry[n - 1] == '\\' || path[n] == '\0' ||
        path[n] == '/' || path[n] == '\\';
}

bool
parquet_validate_path(const char *filepath)
{
    if (filepath == nullptr || filepath[0] == '\0')
        return false;
    if (filecrane_allowed_paths == nullptr || filecrane_allowed_paths[0] == '\0')
        return false;

    char       *real = real_location(filepath);

    if (real == nullptr)
        real = pstrdup(filepath);

    char       *list = pstrdup(filecrane_allowed_paths);
    bool        ok = false;

    for (char *tok = list; tok != nullptr && !ok;)
    {
        char       *comma = strchr(tok, ',');

        if (comma)
            *comma = '\0';
        while (*tok == ' ')
            tok++;
        size_t      n = strlen(tok);

        while (n > 0 && tok[n - 1] == ' ')
            tok[--n] = '\0';
        if (n > 0)
        {
            /*
             * An entry is compared in its real form too, so an allowed
             * directory reached through a link still admits its files; a
             * trailing slash keeps its meaning (the directory itself is out).
             */
            bool        slash = tok[n - 1] == '/' || tok[n - 1] == '\\';
            char       *ereal = real_location(tok);

            if (ereal != nullptr && slash && strcmp(ereal, "/") != 0)
                ereal = psprintf("%s/", ereal);
            if (ereal != nullptr && entry_matches(real, ereal))
                ok = true;
        }
        tok = comma ? comma + 1 : nullptr;
    }
    return ok;
}

void
pq_check_local_allowed(const char *path)
{
    if (!parquet_validate_path(path))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in an allowed directory", path),
                 errhint("Set filecrane.allowed_paths to allow this directory.")));
}

/*
 * Reading files of the server's file system is the right of superusers and
 * of pg_read_server_files, as for COPY FROM a file; the allow-list only
 * narrows it further.
 */
void
pq_check_read_privilege(const char *what)
{
    if (superuser() || has_privs_of_role(GetUserId(), ROLE_PG_READ_SERVER_FILES))
        return;
    ereport(ERROR,
            (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
             errmsg("permission denied to read %s", what),
             errdetail("Only roles with privileges of the \"pg_read_server_files\" role may read server files with this function."),
             errhint("Grant SELECT on a filecrane foreign table instead.")));
}
