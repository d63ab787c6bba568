/*
 * pq_io.cpp: the input layer of the Parquet reader: remote settings, the URL
 * allow-list, redaction of remote names, remote options and named S3
 * credentials; the expansion of a location into files (directories, globs,
 * hive partitions, S3 listings); file sources; and the per-backend cache of
 * parsed footers.
 *
 * Every local file is checked against the path allow-list when it is found
 * and again on the descriptor actually opened, so a link swapped in between
 * cannot lead outside. Remote URLs are compared by their parsed scheme,
 * host and port. No secret from the remote options ever reaches a message.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "pq_internal.h"

extern "C" {
#include "access/xact.h"
#include "catalog/dependency.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "common/hashfn.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
}

// Null until pq_io_init_gucs registers the setting, then the configured list.
// pq_check_remote_allowed treats null and the empty string alike, as remote reads turned off.
char       *pq_allowed_urls = nullptr;
int         pq_remote_timeout = 30;
// In megabytes, with 0 for no limit. pq_source_read compares it with the bytes counted in the
// PqScanCounters it is handed.
int         pq_remote_max_mb = 0;
int         pq_max_footer_mb = 64;
// A soft limit: pinned footers are not evicted, so the cache can hold more entries than this while
// they are in use. With 0, newly read footers are not cached at all.
static int  pq_cache_entries = 256;

// These bound a directory walk. Passing the file limit raises an error, while directories below
// the depth limit are left out silently. The depth limit also ends a walk through a symbolic link
// that points back up the tree, since walk_dir follows links.
#define MAX_WALK_FILES  100000
#define MAX_WALK_DEPTH  32
// Bytes fetched from the end of a file in the first footer read. The last 8 hold the footer length
// and the magic, so a footer of up to 65528 bytes needs no second read.
#define TAIL_BYTES      65536

void
pq_io_init_gucs(void)
{
    // The allow-list, the transfer limit and the footer limit are PGC_SUSET, so an ordinary user
    // cannot widen them for a session. The timeout and the cache size are PGC_USERSET because they
    // only tune the user's own session.
    DefineCustomStringVariable("filecrane.allowed_urls",
                               "Comma-separated URL prefixes (https://..., http://..., s3://bucket/...) that filecrane may read Parquet files from; \"*\" allows any",
                               "Empty (the default) disables remote reads.",
                               &pq_allowed_urls, "", PGC_SUSET, 0, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("filecrane.remote_timeout",
                            "Seconds to wait for a remote server to connect or send data",
                            nullptr, &pq_remote_timeout, 30, 1, 3600, PGC_USERSET, GUC_UNIT_S,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("filecrane.remote_max_mb",
                            "Maximum megabytes one scan may read from remote files (0 = no limit)",
                            nullptr, &pq_remote_max_mb, 0, 0, PG_INT32_MAX, PGC_SUSET, GUC_UNIT_MB,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("filecrane.max_footer_mb",
                            "Largest Parquet footer (file metadata) that is read, in megabytes",
                            nullptr, &pq_max_footer_mb, 64, 1, 1024, PGC_SUSET, GUC_UNIT_MB,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("filecrane.metadata_cache_entries",
                            "Number of parsed Parquet footers each session keeps",
                            nullptr, &pq_cache_entries, 256, 0, 100000, PGC_USERSET, 0,
                            nullptr, nullptr, nullptr);
}

/* ---- names ---- */

static bool
has_prefix_ci(const char *s, const char *prefix)
{
    return pg_strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// Only these three schemes, in any letter case, count as remote. Null gives false.
bool
pq_is_url(const char *spec)
{
    return spec && (has_prefix_ci(spec, "http://") || has_prefix_ci(spec, "https://") ||
                    has_prefix_ci(spec, "s3://"));
}

char *
pq_redact(const char *name)
{
    if (name == nullptr)
        return pstrdup("");
    if (!has_prefix_ci(name, "http://") && !has_prefix_ci(name, "https://"))
        return pstrdup(name);

    const char *rest = strstr(name, "://") + 3;
    StringInfoData s;
    const char *slash = strchr(rest, '/');
    const char *at = strchr(rest, '@');

    initStringInfo(&s);
    appendBinaryStringInfo(&s, name, (int) (rest - name));
    // An '@' counts as the end of user information only when it stands before the first '/',
    // because one inside the path belongs to an object's name.
    if (at && (slash == nullptr || at < slash))
        rest = at + 1;
    // Everything from the first '?' or '#' is cut, since signed URLs carry their signature in the
    // query. The "?..." added below shows the reader that something was left out.
    size_t      cut = strcspn(rest, "?#");

    appendBinaryStringInfo(&s, rest, (int) cut);
    if (rest[cut] != '\0')
        appendStringInfoString(&s, "?...");
    return s.data;
}

/* ---- URL allow-list ---- */

typedef struct ParsedUrl
{
    // The scheme and host are lower-cased by parse_url_parts, so they can be compared with strcmp.
    // The strings are palloc'd and belong to the caller's memory context.
    char       *scheme;
    char       *host;
    long        port;
    char       *path;
    // Set when the URL has a user name or a password. The values themselves are not kept, and both
    // the checked URL and an allow-list entry are turned down when this is set.
    bool        userinfo;
} ParsedUrl;

/*
 * Moves a string libcurl allocated into palloc'd memory, raising only once
 * libcurl's copy is freed.
 */
static char *
take_curl_string(char *part)
{
    size_t      n = strlen(part) + 1;
    // A plain palloc would leave by longjmp when memory runs out and leak libcurl's string. With
    // NO_OOM the failure comes back as null, so the string can be freed before the error is
    // raised.
    char       *c = (char *) palloc_extended(n, MCXT_ALLOC_NO_OOM);

    if (c)
        memcpy(c, part, n);
    curl_free(part);
    if (c == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    return c;
}

/*
 * Parses a URL with libcurl's own parser, the one the transfer will use, so
 * the allow-list judges exactly the server that would be contacted.
 */
static bool
parse_url_parts(CURLU *h, const char *url, ParsedUrl *pu)
{
    char       *part = nullptr;

    // CURLU_NON_SUPPORT_SCHEME lets s3 URLs through the parser, which would otherwise refuse a
    // scheme that libcurl cannot transfer.
    if (curl_url_set(h, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        return false;
    pu->scheme = take_curl_string(part);
    part = nullptr;
    for (char *c = pu->scheme; *c; c++)
        *c = pg_ascii_tolower(*c);
    if (curl_url_get(h, CURLUPART_USER, &part, 0) == CURLUE_OK)
    {
        pu->userinfo = true;
        curl_free(part);
        part = nullptr;
    }
    if (curl_url_get(h, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK)
    {
        pu->userinfo = true;
        curl_free(part);
        part = nullptr;
    }
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) != CURLUE_OK)
        return false;
    pu->host = take_curl_string(part);
    part = nullptr;
    for (char *c = pu->host; *c; c++)
        *c = pg_ascii_tolower(*c);
    // CURLU_DEFAULT_PORT fills in the port of a known scheme, without which an entry that spells
    // out the default port would not match a URL that omits it.
    if (curl_url_get(h, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK)
    {
        pu->port = strtol(part, nullptr, 10);
        curl_free(part);
        part = nullptr;
    }
    else
        pu->port = 0;
    if (curl_url_get(h, CURLUPART_PATH, &part, 0) == CURLUE_OK)
    {
        pu->path = take_curl_string(part);
        part = nullptr;
    }
    else
        pu->path = pstrdup("/");
    return true;
}

// Owns the libcurl handle around parse_url_parts. The handle is not palloc'd memory, so no memory
// context would free it if an error were raised halfway; the PG_FINALLY block does so on both
// paths. On false, pu may be only partly filled.
static bool
parse_url(const char *url, ParsedUrl *pu)
{
    CURLU      *h = curl_url();
    // Volatile because it is set inside PG_TRY, which is built on sigsetjmp, and read after it.
    volatile bool ok = false;

    memset(pu, 0, sizeof(*pu));
    if (h == nullptr)
        return false;
    PG_TRY();
    {
        ok = parse_url_parts(h, url, pu);
    }
    PG_FINALLY();
    {
        curl_url_cleanup(h);
    }
    PG_END_TRY();
    return ok;
}

// Tells whether one allow-list entry covers a parsed URL: scheme, host and port must be equal, and
// the entry's path must be a prefix that ends on a component boundary. An entry that does not
// parse or has user information allows nothing.
static bool
url_entry_allows(const ParsedUrl *u, const char *entry)
{
    ParsedUrl   e;

    if (!parse_url(entry, &e) || e.userinfo)
        return false;
    if (strcmp(u->scheme, e.scheme) != 0 || strcmp(u->host, e.host) != 0 || u->port != e.port)
        return false;
    size_t      n = strlen(e.path);

    // An empty path or a lone "/" stands for the whole server, or for the whole bucket in an s3
    // entry, where the bucket is in the host's place.
    if (n <= 1)
        return true;
    if (strncmp(u->path, e.path, n) != 0)
        return false;
    return e.path[n - 1] == '/' || u->path[n] == '\0' || u->path[n] == '/';
}

// Returns only when the URL is allowed and raises an error otherwise, so callers need no result to
// test. The URL goes through pq_redact before it enters a message.
void
pq_check_remote_allowed(const char *url)
{
    if (pq_allowed_urls == nullptr || pq_allowed_urls[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("remote Parquet access is disabled"),
                 errhint("A superuser can list allowed URL prefixes in filecrane.allowed_urls.")));

    ParsedUrl   u;
    bool        parsed = parse_url(url, &u);

    // Checked before the list is looked at, so not even the "*" entry admits a URL with user
    // information.
    if (parsed && u.userinfo)
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("URL \"%s\" is not in filecrane.allowed_urls", pq_redact(url)),
                 errdetail("URLs with user information are not read.")));

    // A copy, because the loop cuts it into entries in place by writing NUL over commas and
    // trailing blanks; the setting's own string must stay whole.
    char       *list = pstrdup(pq_allowed_urls);

    for (char *tok = list; tok != nullptr;)
    {
        char       *comma = strchr(tok, ',');

        if (comma)
            *comma = '\0';
        while (*tok == ' ')
            tok++;
        size_t      n = strlen(tok);

        while (n > 0 && tok[n - 1] == ' ')
            tok[--n] = '\0';
        // Blank entries are skipped, so a doubled or trailing comma neither matches anything nor
        // ends the search.
        if (n > 0)
        {
            if (strcmp(tok, "*") == 0)
                return;
            if (parsed && url_entry_allows(&u, tok))
                return;
        }
        tok = comma ? comma + 1 : nullptr;
    }
    ereport(ERROR,
            (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
             errmsg("URL \"%s\" is not in filecrane.allowed_urls", pq_redact(url))));
}

/* ---- remote options ---- */

static void
load_credential(PqRemoteOpts *ro, const char *label, MemoryContext target)
{
    /*
     * The table is bucketlink's own, found through its extension's schema:
     * a same-named table earlier in the search path is never consulted.
     */
    Oid         extoid = get_extension_oid("bucketlink", true);
    Oid         nsp = InvalidOid;

    if (OidIsValid(extoid))
    {
        /* the extension's own schema first, then public where it keeps it */
        Oid         cands[2] = {get_extension_schema(extoid), PG_PUBLIC_NAMESPACE};

        for (Oid c : cands)
        {
            Oid         relid = OidIsValid(c) ? get_relname_relid("bucketlink_credentials", c)
                : InvalidOid;

            // The table must be registered as a member of the bucketlink extension. A table that
            // merely has the right name, which another user could have created in public, is
            // passed over.
            if (OidIsValid(relid) && getExtensionOfObject(RelationRelationId, relid) == extoid)
            {
                nsp = c;
                break;
            }
        }
    }
    if (!OidIsValid(nsp))
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT),
                 errmsg("S3 credential \"%s\" not found", label),
                 errhint("Named credentials come from bucketlink (bucketlink_credential_register).")));

    // The schema name is quoted and written into the text because an identifier cannot be a
    // parameter, while the label goes in as $1 and so is never parsed as SQL.
    char       *sql = psprintf("SELECT config->>'access_key_id', config->>'secret_access_key', "
                               "config->>'region', config->>'endpoint', config->>'session_token' "
                               "FROM %s.bucketlink_credentials WHERE label = $1 AND provider = 's3'",
                               quote_identifier(get_namespace_name(nsp)));
    Oid         argtypes[1] = {TEXTOID};
    Datum       args[1] = {CStringGetTextDatum(label)};

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // Run read-only with a limit of 2 rows: one more than wanted is enough to tell a unique label
    // from an ambiguous one. Zero rows and two rows are both reported as not found.
    int         rc = SPI_execute_with_args(sql, 1, argtypes, args, nullptr, true, 2);

    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT),
                 errmsg("S3 credential \"%s\" not found", label)));

    // The order must match the query's select list, since the loop below pairs slot i with result
    // column i + 1.
    char      **slots[5] = {&ro->access_key, &ro->secret_key, &ro->region, &ro->endpoint,
    &ro->session_token};

    for (int i = 0; i < 5; i++)
    {
        char       *v = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1);

        // Only empty slots are filled, so an option given explicitly wins over the stored
        // credential. The copy goes into target because SPI_finish frees the memory that
        // SPI_getvalue allocated.
        if (v != nullptr && *slots[i] == nullptr)
            *slots[i] = MemoryContextStrdup(target, v);
    }
    SPI_finish();
}

// Turns a list of DefElem options into remote options. With a base, the base is changed in place
// and returned, so later lists override earlier ones key by key. Option names not handled here are
// ignored without an error.
PqRemoteOpts *
pq_remote_opts_from_list(List *options, PqRemoteOpts *base)
{
    PqRemoteOpts *ro = base ? base : (PqRemoteOpts *) palloc0(sizeof(PqRemoteOpts));
    const char *label = nullptr;
    ListCell   *lc;

    foreach(lc, options)
    {
        DefElem    *d = (DefElem *) lfirst(lc);
        const char *v = defGetString(d);

        if (strcmp(d->defname, "region") == 0)
            ro->region = pstrdup(v);
        else if (strcmp(d->defname, "endpoint") == 0)
            ro->endpoint = pstrdup(v);
        else if (strcmp(d->defname, "access_key_id") == 0)
            ro->access_key = pstrdup(v);
        else if (strcmp(d->defname, "secret_access_key") == 0)
            ro->secret_key = pstrdup(v);
        else if (strcmp(d->defname, "session_token") == 0)
            ro->session_token = pstrdup(v);
        else if (strcmp(d->defname, "url_style") == 0)
        {
            if (pg_strcasecmp(v, "path") == 0)
                ro->path_style = true;
            else if (pg_strcasecmp(v, "virtual") == 0 || pg_strcasecmp(v, "vhost") == 0)
                ro->path_style = false;
            else
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("url_style must be \"path\" or \"virtual\"")));
            // Records that the style was chosen explicitly, since path_style alone cannot tell
            // "virtual" from an option that was not given.
            ro->path_style_set = true;
        }
        else if (strcmp(d->defname, "credential") == 0)
            label = v;
    }
    // Loaded after the loop so that the result does not depend on where "credential" stands in the
    // list: by then the explicit options are in place and only the gaps are filled.
    if (label != nullptr)
        load_credential(ro, label, CurrentMemoryContext);
    return ro;
}

// Finds the current user's mapping for a server, or the PUBLIC one, and returns null when there is
// neither. GetUserMapping raises an error in that case, which is why the syscache is probed first.
UserMapping *
pq_user_mapping(Oid serverid)
{
    HeapTuple   tp = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(GetUserId()),
                                     ObjectIdGetDatum(serverid));

    // A mapping for PUBLIC is stored with InvalidOid as its user.
    if (!HeapTupleIsValid(tp))
        tp = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(InvalidOid),
                             ObjectIdGetDatum(serverid));
    if (!HeapTupleIsValid(tp))
        return nullptr;
    ReleaseSysCache(tp);
    return GetUserMapping(GetUserId(), serverid);
}

/* ---- expansion ---- */

static bool
has_wildcard(const char *s)
{
    return strpbrk(s, "*?[") != nullptr;
}

static bool
ends_with_parquet(const char *name)
{
    size_t      n = strlen(name);

    return n >= 8 && pg_strcasecmp(name + n - 8, ".parquet") == 0;
}

/* Glob match on bytes: ?, *, ** (also across '/'), [...] sets. */
bool
pq_glob_match(const char *p, const char *s)
{
    while (*p)
    {
        if (p[0] == '*' && p[1] == '*')
        {
            const char *rest = p + 2;

            /* "**" followed by '/' may also stand for no directory at all */
            if (*rest == '/' && pq_glob_match(rest + 1, s))
                return true;
            for (const char *t = s;; t++)
            {
                if (pq_glob_match(rest, t))
                    return true;
                if (*t == '\0')
                    return false;
            }
        }
        if (*p == '*')
        {
            // Like the loop for "**", but it stops at a '/' after trying that position, so a
            // single '*' stays within one path component and may match nothing.
            for (const char *t = s;; t++)
            {
                if (pq_glob_match(p + 1, t))
                    return true;
                if (*t == '\0' || *t == '/')
                    return false;
            }
        }
        // From here on each pattern element consumes exactly one character, so an exhausted string
        // cannot match. The star cases come first because they can match an empty rest.
        if (*s == '\0')
            return false;
        if (*p == '?')
        {
            if (*s == '/')
                return false;
            p++;
            s++;
            continue;
        }
        if (*p == '[')
        {
            const char *q = p + 1;
            bool        neg = false,
                        found = false;

            if (*q == '!' || *q == '^')
            {
                neg = true;
                q++;
            }
            // A ']' directly after the opening bracket or the negation sign is a member of the set
            // and does not close it, so "[]a]" matches ']' or 'a'.
            const char *first = q;

            while (*q && (q == first || *q != ']'))
            {
                // A '-' makes a range only with a character on both sides; in "[a-]" the next
                // character closes the set, so 'a' and '-' are plain members. The bounds are
                // compared as unsigned bytes so that bytes above 127 sort after ASCII.
                if (q[1] == '-' && q[2] && q[2] != ']')
                {
                    if ((unsigned char) *s >= (unsigned char) q[0] &&
                        (unsigned char) *s <= (unsigned char) q[2])
                        found = true;
                    q += 3;
                }
                else
                {
                    if (*s == *q)
                        found = true;
                    q++;
                }
            }
            // An unclosed set makes the whole pattern fail; the '[' is not taken literally.
            if (*q != ']')
                return false;
            // No set matches a '/', not even a negated one, so a set cannot cross into another
            // directory.
            if (*s == '/' || found == neg)
                return false;
            p = q + 1;
            s++;
            continue;
        }
        if (*p != *s)
            return false;
        p++;
        s++;
    }
    return *s == '\0';
}

// Appends the regular files under dir to *out, in directory order and whatever their extension;
// filtering, sorting and the allow-list check are left to the caller. The paths are palloc'd in
// the current memory context.
static void
walk_dir(const char *dir, bool recursive, int depth, List **out)
{
    DIR        *d = AllocateDir(dir);
    struct dirent *de;

    if (d == nullptr)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not open directory \"%s\": %m", dir)));
    while ((de = ReadDir(d, dir)) != nullptr)
    {
        // Skips "." and ".." along with hidden files and names such as "_SUCCESS" or "_temporary",
        // which data-writing jobs leave beside their output. It applies to directories too, so
        // nothing below them is visited.
        if (de->d_name[0] == '.' || de->d_name[0] == '_')
            continue;
        char       *path = psprintf("%s/%s", dir, de->d_name);
        struct stat st;

        // stat follows links, so linked files and directories are found as well. An entry that
        // cannot be examined, perhaps because it has just been removed, is skipped without an
        // error.
        if (stat(path, &st) == 0)
        {
            if (S_ISDIR(st.st_mode))
            {
                if (recursive && depth != MAX_WALK_DEPTH)
                    walk_dir(path, recursive, depth + 1, out);
            }
            else if (S_ISREG(st.st_mode))
                *out = lappend(*out, path);
        }
        // *out is shared by the whole recursion, so the limit applies to the walk in total and not
        // to each directory.
        if (list_length(*out) > MAX_WALK_FILES)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("more than %d files under \"%s\"", MAX_WALK_FILES, dir)));
        CHECK_FOR_INTERRUPTS();
    }
    FreeDir(d);
}

// Decodes %XX escapes in place, which works because the result is never longer than the input:
// "a%20b" becomes "a b". A '%' without two hex digits after it is kept as it stands.
static void
percent_decode(char *s)
{
    char       *w = s;

    for (char *r = s; *r; r++)
    {
        if (r[0] == '%' && isxdigit((unsigned char) r[1]) && isxdigit((unsigned char) r[2]))
        {
            char        hex[3] = {r[1], r[2], 0};

            *w++ = (char) strtol(hex, nullptr, 16);
            r += 2;
        }
        else
            *w++ = *r;
    }
    *w = '\0';
}

// Collects the key=value directories between base and the file name into loc's parallel arrays.
// With base "/d/", the name "/d/y=2024/m=1/f.parquet" gives y=2024 and m=1. Directories above base
// are not considered, and a location outside it gets no pairs.
static void
hive_pairs(PqLocation *loc, const char *base)
{
    size_t      bl = strlen(base);

    if (strncmp(loc->name, base, bl) != 0)
        return;
    char       *rest = pstrdup(loc->name + bl);
    int         cap = 4;

    for (char *comp = rest;;)
    {
        char       *slash = strchr(comp, '/');

        if (slash == nullptr)
            break;              /* the file name itself is never a pair */
        *slash = '\0';
        char       *eq = strchr(comp, '=');

        // A component with nothing before the '=' is an ordinary directory. Only the first '='
        // separates, so a value may contain further ones.
        if (eq != nullptr && eq != comp)
        {
            *eq = '\0';
            char       *k = pstrdup(comp);
            char       *v = pstrdup(eq + 1);

            // Decoded only after the path has been split, so an escaped '/' or '=' stays part of
            // the value: "p=a%2Fb" gives the value "a/b".
            percent_decode(k);
            percent_decode(v);
            if (loc->part_keys == nullptr)
            {
                loc->part_keys = (char **) palloc(sizeof(char *) * cap);
                loc->part_vals = (char **) palloc(sizeof(char *) * cap);
            }
            else if (loc->npart == cap)
            {
                cap *= 2;
                loc->part_keys = (char **) repalloc(loc->part_keys, sizeof(char *) * cap);
                loc->part_vals = (char **) repalloc(loc->part_vals, sizeof(char *) * cap);
            }
            loc->part_keys[loc->npart] = k;
            // Hive writes this directory name for rows whose key is null, so it is stored as a
            // null pointer. Readers of part_vals must test for that.
            loc->part_vals[loc->npart] = strcmp(v, "__HIVE_DEFAULT_PARTITION__") == 0 ? nullptr : v;
            loc->npart++;
        }
        comp = slash + 1;
    }
}

static int
loc_cmp(const ListCell *a, const ListCell *b)
{
    return strcmp(((PqLocation *) lfirst(a))->name, ((PqLocation *) lfirst(b))->name);
}

static PqLocation *
new_loc(PqSourceKind kind, const char *name)
{
    PqLocation *l = (PqLocation *) palloc0(sizeof(PqLocation));

    l->kind = kind;
    l->name = pstrdup(name);
    return l;
}

/* The spec up to and including the last '/' before its first wildcard. */
static char *
literal_prefix(const char *spec)
{
    size_t      w = strcspn(spec, "*?[");
    int         last = -1;

    for (size_t i = 0; i < w; i++)
        if (spec[i] == '/')
            last = (int) i;
    return pnstrdup(spec, last + 1);
}

// Turns one location into a list of files, or raises an error when there are none. An http URL, a
// single S3 object and a path that is not a directory return early as one location, without an
// existence check or partition values. Directories, prefixes and wildcards are listed, filtered,
// given their hive pairs and sorted.
List *
pq_expand(const char *spec, PqRemoteOpts *ro, int hive)
{
    List       *locs = NIL;
    char       *base = nullptr;

    if (spec == nullptr || spec[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("no Parquet file location given")));
    if (has_prefix_ci(spec, "http://") || has_prefix_ci(spec, "https://"))
    {
        // No listing is made for http, so wildcard characters in the URL are not expanded and the
        // URL stands for one file.
        pq_check_remote_allowed(spec);
        return list_make1(new_loc(PQS_HTTP, spec));
    }
    if (has_prefix_ci(spec, "s3://"))
    {
        const char *rest = spec + 5;
        const char *slash = strchr(rest, '/');
        char       *bucket = slash ? pnstrdup(rest, slash - rest) : pstrdup(rest);
        char       *key = slash ? pstrdup(slash + 1) : pstrdup("");

        pq_check_remote_allowed(spec);
        // With a custom endpoint the requests go to that host, so it must be allowed in its own
        // right and not just the s3 URL. This also holds for an endpoint that came from a named
        // credential.
        if (ro && ro->endpoint && ro->endpoint[0])
        {
            char       *ep = pstrdup(ro->endpoint);
            size_t      n = strlen(ep);

            while (n > 0 && ep[n - 1] == '/')
                ep[--n] = '\0';
            pq_check_remote_allowed(psprintf("%s/", ep));
        }
        if (bucket[0] == '\0')
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("invalid S3 location \"%s\"", spec)));
        size_t      kl = strlen(key);

        if (!has_wildcard(key) && kl > 0 && key[kl - 1] != '/')
        {
            PqLocation *l = new_loc(PQS_S3, spec);

            l->bucket = bucket;
            l->key = key;
            return list_make1(l);
        }
        char       *prefix,
                   *pattern;
        bool        wild = has_wildcard(key);

        if (wild)
        {
            prefix = literal_prefix(key);
            pattern = key;
        }
        else
        {
            prefix = key;
            pattern = psprintf("%s**", key);
        }
        base = psprintf("s3://%s/%s", bucket, prefix);
        List       *keys = pq_s3_list(ro, bucket, prefix);
        ListCell   *lc;

        foreach(lc, keys)
        {
            char       *k = (char *) lfirst(lc);
            size_t      n = strlen(k);
            const char *lastc = strrchr(k, '/');

            lastc = lastc ? lastc + 1 : k;
            // Keys that end in '/' are placeholders for folders and hold no data. Names that start
            // with '.' or '_' are skipped as in walk_dir, but here only the last component is
            // looked at.
            if (n == 0 || k[n - 1] == '/' || lastc[0] == '.' || lastc[0] == '_')
                continue;
            if (!pq_glob_match(pattern, k))
                continue;
            // The extension is required only when a prefix was given. With a wildcard the caller's
            // pattern decides, so files named otherwise can be selected on purpose.
            if (!wild && !ends_with_parquet(k))
                continue;
            PqLocation *l = new_loc(PQS_S3, psprintf("s3://%s/%s", bucket, k));

            l->bucket = bucket;
            l->key = pstrdup(k);
            locs = lappend(locs, l);
        }
    }
    else
    {
        // Besides '/', a leading backslash and a drive letter such as "C:/" count as absolute.
        // Relative paths are refused because they would depend on the server's working directory.
        bool        abs = spec[0] == '/' || spec[0] == '\\' ||
            (isalpha((unsigned char) spec[0]) && spec[1] == ':' && (spec[2] == '/' || spec[2] == '\\'));

        if (!abs)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("Parquet file path \"%s\" must be absolute", spec)));
        if (!has_wildcard(spec))
        {
            struct stat st;

            // A path that does not exist is treated as a file too. The failure then comes from
            // pq_source_open, which reports the system's reason.
            if (stat(spec, &st) != 0 || !S_ISDIR(st.st_mode))
            {
                pq_check_local_allowed(spec);
                return list_make1(new_loc(PQS_LOCAL, spec));
            }
            char       *dir = pstrdup(spec);
            size_t      n = strlen(dir);

            if (n > 1 && dir[n - 1] == '/')
                dir[n - 1] = '\0';
            pq_check_local_allowed(dir);
            List       *files = NIL;

            walk_dir(dir, true, 0, &files);
            ListCell   *lc;

            foreach(lc, files)
            {
                char       *f = (char *) lfirst(lc);

                if (ends_with_parquet(f))
                    locs = lappend(locs, new_loc(PQS_LOCAL, f));
            }
            base = strcmp(dir, "/") == 0 ? pstrdup("/") : psprintf("%s/", dir);
        }
        else
        {
            char       *prefix = literal_prefix(spec);
            bool        recursive = strchr(spec + strlen(prefix), '/') != nullptr;
            char       *dir = pstrdup(prefix);
            size_t      n = strlen(dir);

            if (n > 1 && dir[n - 1] == '/')
                dir[n - 1] = '\0';
            pq_check_local_allowed(dir);
            List       *files = NIL;

            walk_dir(dir, recursive, 0, &files);
            ListCell   *lc;

            foreach(lc, files)
            {
                char       *f = (char *) lfirst(lc);

                if (pq_glob_match(spec, f))
                    locs = lappend(locs, new_loc(PQS_LOCAL, f));
            }
            base = prefix;
        }
        ListCell   *lc;

        // The walk follows links, so a name found under an allowed directory may still lead
        // elsewhere. Each selected file is therefore checked, not just the directory where the
        // walk began.
        foreach(lc, locs)
            pq_check_local_allowed(((PqLocation *) lfirst(lc))->name);
    }

    if (locs == NIL)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_FILE),
                 errmsg("no Parquet files match \"%s\"", pq_redact(spec))));
    // 0 turns partition columns off, 1 requires them, and other values take them where they are
    // found. It must run before the check for hive == 1, which reads the npart counts set here.
    if (hive != 0 && base != nullptr)
    {
        ListCell   *lc;

        foreach(lc, locs)
            hive_pairs((PqLocation *) lfirst(lc), base);
    }
    // Directory listings come in no particular order; sorting by the bytes of the name gives the
    // same file order on every run, whatever the locale.
    list_sort(locs, loc_cmp);
    if (hive == 1)
    {
        bool        any = false;
        ListCell   *lc;

        // One file with a pair is enough, so files directly under the base may be mixed with
        // partitioned ones.
        foreach(lc, locs)
            any |= ((PqLocation *) lfirst(lc))->npart > 0;
        if (!any)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("no key=value partition directories under \"%s\"", pq_redact(spec))));
    }
    return locs;
}

// A probe that answers false for a missing path, but walk_dir can still raise an error for a
// directory that cannot be opened or holds too many files. The whole tree is listed before the
// names are examined.
bool
pq_has_parquet_files(const char *path)
{
    struct stat st;

    if (stat(path, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return ends_with_parquet(path);
    if (!S_ISDIR(st.st_mode))
        return false;
    List       *files = NIL;
    ListCell   *lc;

    walk_dir(path, true, 0, &files);
    foreach(lc, files)
        if (ends_with_parquet((char *) lfirst(lc)))
            return true;
    return false;
}

/*
 * The type a partition key's values fit over all locations: bigint when
 * every non-null value is an optional '-' and 1 to 18 digits, date when
 * every one looks like YYYY-MM-DD, else text.
 */
const char *
pq_partition_type(List *locs, const char *key)
{
    bool        all_int = true,
                all_date = true,
                any = false;
    ListCell   *lc;

    foreach(lc, locs)
    {
        PqLocation *l = (PqLocation *) lfirst(lc);

        for (int i = 0; i < l->npart; i++)
        {
            // Keys are compared without regard to case, as unquoted column names would be. Null
            // partitions have no say in the type.
            if (pg_strcasecmp(l->part_keys[i], key) != 0 || l->part_vals[i] == nullptr)
                continue;
            const char *v = l->part_vals[i];
            size_t      n = strlen(v);
            const char *d = v[0] == '-' ? v + 1 : v;
            size_t      dn = strlen(d);

            any = true;
            // Any 18-digit number fits in a bigint, whose largest value has 19 digits, so the
            // length alone rules out overflow. One value such as "12a" turns the whole key away
            // from bigint.
            if (dn < 1 || dn > 18 || strspn(d, "0123456789") != dn)
                all_int = false;
            // The length is tested first, so positions 4 and 7 exist when they are read.
            if (n != 10 || v[4] != '-' || v[7] != '-' || strspn(v, "0123456789-") != 10)
                all_date = false;
        }
    }
    // A key whose values are all null, or that occurs nowhere, has nothing to infer from and falls
    // back to text.
    if (!any)
        return "text";
    if (all_int)
        return "bigint";
    if (all_date)
        return "date";
    return "text";
}

/* ---- sources ---- */

/*
 * Local files a scan left open when its statement failed: closed at the end
 * of the transaction, since virtual file descriptors opened by name stay
 * open until closed.
 */
static File *open_files = nullptr;
// open_files holds n_open_files live entries in room for cap_open_files. The array is kept for the
// life of the backend, and its order has no meaning.
static int  n_open_files = 0;
static int  cap_open_files = 0;
static bool xact_callback_registered = false;

// Closes what is still listed when a transaction commits or aborts, in a parallel worker too.
// Files closed normally were taken off the list by pq_source_close, so none is closed twice.
static void
pq_files_xact(XactEvent event, void *arg)
{
    (void) arg;
    if (event != XACT_EVENT_COMMIT && event != XACT_EVENT_PARALLEL_COMMIT &&
        event != XACT_EVENT_ABORT && event != XACT_EVENT_PARALLEL_ABORT)
        return;
    for (int i = 0; i < n_open_files; i++)
        FileClose(open_files[i]);
    n_open_files = 0;
}

static void
remember_file(File f)
{
    // Registered callbacks stay for the whole session, so registering on every open would run this
    // one many times over.
    if (!xact_callback_registered)
    {
        RegisterXactCallback(pq_files_xact, nullptr);
        xact_callback_registered = true;
    }
    if (n_open_files == cap_open_files)
    {
        int         cap = cap_open_files ? cap_open_files * 2 : 16;

        // The first allocation is in TopMemoryContext because the array must outlive the
        // statement, and repalloc keeps it there. Room grows from 16 to 32, 64 and so on.
        open_files = open_files
            ? (File *) repalloc(open_files, sizeof(File) * cap)
            : (File *) MemoryContextAlloc(TopMemoryContext, sizeof(File) * cap);
        cap_open_files = cap;
    }
    open_files[n_open_files++] = f;
}

static void
forget_file(File f)
{
    for (int i = 0; i < n_open_files; i++)
        if (open_files[i] == f)
        {
            // The last entry fills the gap, which avoids shifting the rest. A file that is not
            // listed is ignored.
            open_files[i] = open_files[--n_open_files];
            return;
        }
}

/*
 * The real path of an open descriptor. Linux names it under /proc; this is
 * the one place that knows how.
 */
static char *
fd_real_path(int fd)
{
    char        link[64];
    char        buf[MAXPGPATH];
    ssize_t     n;

    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not terminate its result, so one byte is held back for the NUL written below.
    n = readlink(link, buf, sizeof(buf) - 1);
    if (n < 0)
        return nullptr;
    buf[n] = '\0';
    return pstrdup(buf);
}

/*
 * The name to open for path: path itself, or, when its last component is a
 * symbolic link, the link's target once the target is judged allowed. Links
 * are never followed by the open itself, so nothing outside the allowed
 * directories (a device or a FIFO included) is ever opened through one.
 */
char *
pq_local_open_name(const char *path)
{
    struct stat st;

    // The name itself is judged first, so the file system is not asked about a link at a path that
    // is not allowed.
    pq_check_local_allowed(path);
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return pstrdup(path);

    char       *target = realpath(path, nullptr);
    char       *name;

    if (target == nullptr)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not open file \"%s\": %m", path)));
    // realpath returns malloc'd memory, which no memory context would release, so it is swapped
    // for a palloc'd copy at once.
    name = pstrdup(target);
    free(target);
    if (!parquet_validate_path(name))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in an allowed directory", path),
                 errhint("Set filecrane.allowed_paths to allow this directory.")));
    return name;
}

/*
 * Judges the file that was really opened, since the name may have changed
 * between the check and the open: its real path must be allowed, and it
 * must have no other hard link, which could sit outside the allowed
 * directories. False when it is refused.
 */
bool
pq_opened_file_allowed(int fd)
{
    char       *real = fd_real_path(fd);
    struct stat st;

    if (real == nullptr || !parquet_validate_path(real))
        return false;
    if (fstat(fd, &st) != 0)
        return false;
    // Files that are not regular pass the link count test, since directories normally have several
    // links. pq_source_open refuses them afterwards by their type.
    return !S_ISREG(st.st_mode) || st.st_nlink <= 1;
}

// Prepares a location for reading. A remote source makes no request here: its size stays -1 until
// pq_meta_get fills it from the cache or a response. A local file is opened, judged and measured
// at once, and its descriptor is held until pq_source_close or the end of the transaction.
PqSource *
pq_source_open(PqLocation *loc, PqRemoteOpts *ro, PqScanCounters *cnt)
{
    PqSource   *src = (PqSource *) palloc0(sizeof(PqSource));

    (void) cnt;
    src->loc = loc;
    src->ro = ro;
    src->fd = -1;
    src->size = -1;
    if (loc->kind != PQS_LOCAL)
        return src;

    /* non-blocking: opening a FIFO must not wait for a writer */
    File        f = PathNameOpenFile(pq_local_open_name(loc->name),
                                     O_RDONLY | PG_BINARY | O_NOFOLLOW | O_NONBLOCK);

    if (f < 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not open file \"%s\": %m", loc->name)));
    src->fd = f;
    // Listed before the checks that follow, so an error raised by any of them still leaves the
    // file to be closed by pq_files_xact.
    remember_file(f);

    /* judge what was really opened, not the name that led there */
    if (!pq_opened_file_allowed(FileGetRawDesc(f)))
    {
        // Taken off the list before it is closed; otherwise the transaction callback would close
        // the same number again, by which time it might belong to another file.
        forget_file(f);
        FileClose(f);
        src->fd = -1;
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in an allowed directory", loc->name),
                 errhint("Set filecrane.allowed_paths to allow this directory.")));
    }

    struct stat st;

    if (fstat(FileGetRawDesc(f), &st) != 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not stat file \"%s\": %m", loc->name)));
    if (!S_ISREG(st.st_mode))
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                 errmsg("\"%s\" is not a valid Parquet file", loc->name)));
    src->size = (int64) st.st_size;
    // Serves as the version of a cached footer, built from the modification time in seconds, the
    // inode and the device. A file replaced by renaming another over it gets a new inode and so a
    // new version, even with an equal time.
    src->mtime = psprintf("%lld.%lu.%lu", (long long) st.st_mtime, (unsigned long) st.st_ino,
                          (unsigned long) st.st_dev);
    return src;
}

void
pq_source_close(PqSource *src)
{
    // Remote sources have fd -1 and need no closing. Setting -1 after the close makes a second
    // call do nothing. The PqSource itself stays with its memory context.
    if (src && src->fd >= 0)
    {
        forget_file(src->fd);
        FileClose(src->fd);
        src->fd = -1;
    }
}

// Reads exactly len bytes at off into dst, which must have room for them, or raises an error;
// there is no short result. A length below 1 does nothing, and a null cnt leaves the read
// uncounted and unlimited.
void
pq_source_read(PqSource *src, int64 off, int64 len, uint8 *dst, PqScanCounters *cnt)
{
    if (len < 1)
        return;
    // Written as off > size - len because off + len could overflow with offsets taken from a
    // damaged file. With size 100 and len 30, offset 70 is accepted and 71 refused. A size of -1
    // is not yet known and is not checked.
    if (off < 0 || (src->size >= 0 && (len > src->size || off > src->size - len)))
        pq_corrupt("read past the end of the file");
    if (cnt)
    {
        // Counted before the transfer, so a read that would pass the limit is refused without
        // being made. With a limit of 1 MB, a total of exactly 1048576 bytes is still allowed.
        cnt->bytes_read += len;
        cnt->requests += 1;
        if (src->loc->kind != PQS_LOCAL && pq_remote_max_mb > 0 &&
            cnt->bytes_read > ((int64) pq_remote_max_mb << 20))
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("scan would read more than %d MB from remote files", pq_remote_max_mb),
                     errhint("Raise filecrane.remote_max_mb.")));
    }
    if (src->loc->kind != PQS_LOCAL)
    {
        pq_remote_get(src->loc, src->ro, "GET", nullptr, off, len, false, nullptr, dst, len, nullptr);
        return;
    }
    int64       done = 0;

    while (done < len)
    {
        // FileRead reports its count as an int, so a long read is split into pieces of at most 64
        // MB: 150 MB is asked for as 64, 64 and 22. A shorter result just moves the next piece's
        // offset.
        int         chunk = (int) Min(len - done, (int64) 64 << 20);
        int         n = FileRead(src->fd, dst + done, chunk, off + done, WAIT_EVENT_DATA_FILE_READ);

        if (n < 0)
            ereport(ERROR,
                    (errcode_for_file_access(),
                     errmsg("could not read file \"%s\": %m", src->loc->name)));
        // The range was within the size taken at open, so reaching the end here means the file has
        // been cut short since. Without this test the loop would never finish.
        if (n == 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_CORRUPTED),
                     errmsg("unexpected end of file \"%s\"", src->loc->name)));
        done += n;
    }
}

/* ---- footer cache ---- */

typedef struct PqCacheEntry
{
    // The hash table's key, which dynahash requires to be the first field. It is a hash of the
    // name and not the name itself, so two files can share it, and the name field is there to tell
    // them apart.
    uint64      hash;
    char       *name;
    // Owns the parsed footer, the name and the version, so deleting this context frees them
    // together. The entry itself belongs to the hash table.
    MemoryContext cxt;
    PqFileMeta *fm;
    int64       size;
    // The mtime string from pq_source_open for a local file, or the ETag or else the Last-Modified
    // value for a remote one. Null means that nothing can confirm the entry later.
    char       *version;
    // Start time of the statement that last confirmed the entry. A remote entry is not checked
    // again while that same statement runs.
    TimestampTz validated;
    // How many users hold fm at the moment. An entry with pins must not be freed, because scans
    // point straight into its footer.
    int         pins;
} PqCacheEntry;

static HTAB *pq_cache = nullptr;
static MemoryContext pq_cache_cxt = nullptr;

// Drops all pins at the end of a transaction. A scan ended by an error never calls
// pq_meta_release, and its entry could otherwise not be evicted for the rest of the session.
// Nothing may therefore use a footer beyond the transaction that fetched it.
static void
pq_cache_xact(XactEvent event, void *arg)
{
    (void) arg;
    if (pq_cache == nullptr)
        return;
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT ||
        event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT)
    {
        HASH_SEQ_STATUS hs;
        PqCacheEntry *e;

        hash_seq_init(&hs, pq_cache);
        while ((e = (PqCacheEntry *) hash_seq_search(&hs)) != nullptr)
            e->pins = 0;
    }
}

// Creates the cache on first use and registers its callback along with it, once per backend. The
// cache lives under TopMemoryContext so that footers last from one transaction to the next.
static void
cache_init(void)
{
    if (pq_cache != nullptr)
        return;
    pq_cache_cxt = AllocSetContextCreate(TopMemoryContext, "filecrane footer cache",
                                         ALLOCSET_DEFAULT_SIZES);
    HASHCTL     ctl;

    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(uint64);
    ctl.entrysize = sizeof(PqCacheEntry);
    ctl.hcxt = pq_cache_cxt;
    // HASH_BLOBS makes dynahash treat the key as 8 raw bytes and not as a string. 64 is only the
    // starting size, and the table grows as needed.
    pq_cache = hash_create("filecrane footers", 64, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    RegisterXactCallback(pq_cache_xact, nullptr);
}

static char *
display_name(PqSource *src)
{
    return pq_redact(src->loc->name);
}

// Fetches the end of the file, checks the magic and the footer length there, and hands the
// footer's bytes to pq_parse_footer. Memory comes from the current context, which pq_meta_get sets
// to the footer's own. For a remote source it also sets src's size, etag and mtime.
static PqFileMeta *
read_footer(PqSource *src, PqScanCounters *cnt)
{
    const char *name = display_name(src);
    uint8      *tail;
    int64       tail_len;
    int64       size;

    if (src->loc->kind == PQS_LOCAL)
    {
        uint8       head[4];

        size = src->size;
        // The smallest possible frame is 12 bytes: the magic at both ends and the 4-byte footer
        // length.
        if (size <= 11)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("\"%s\" is not a valid Parquet file", name)));
        pq_source_read(src, 0, 4, head, nullptr);
        if (memcmp(head, "PAR1", 4) != 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("\"%s\" is not a valid Parquet file", name)));
        tail_len = Min(size, (int64) TAIL_BYTES);
        tail = (uint8 *) palloc(tail_len);
        pq_source_read(src, size - tail_len, tail_len, tail, nullptr);
    }
    else
    {
        PqHttpResult res;

        if (cnt)
            cnt->requests++;
        StringInfoData body;

        /*
         * A string sink: a server that ignores the suffix range sends the
         * whole object, whose last bytes are the ones kept.
         */
        initStringInfo(&body);
        pq_remote_get(src->loc, src->ro, "GET", nullptr, 0, TAIL_BYTES, true, &body, nullptr, 0,
                      &res);
        tail = (uint8 *) body.data;
        tail_len = body.len;
        if (cnt)
            cnt->bytes_read += tail_len;
        // Without a total size from the server, the body is taken to be the whole object.
        size = res.total_size >= 0 ? res.total_size : tail_len;
        src->size = size;
        src->etag = res.etag;
        src->mtime = res.last_modified;
        // The test for 8 bytes protects the reads of the magic and the length below, since a
        // server may send fewer bytes than were asked for.
        if (size <= 11 || tail_len < 8 || tail_len > size)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("\"%s\" is not a valid Parquet file", name)));
    }
    const uint8 *magic = tail + tail_len - 4;

    // Parquet ends a file with an encrypted footer in this magic, so it gets a message of its own
    // instead of being called invalid.
    if (memcmp(magic, "PARE", 4) == 0)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("encrypted Parquet file \"%s\" is not supported", name)));
    if (memcmp(magic, "PAR1", 4) != 0)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("\"%s\" is not a valid Parquet file (bad footer magic)", name)));
    // The length is stored little-endian just before the magic and is put together byte by byte,
    // so the host's byte order does not matter: 88 13 00 00 gives 0x1388, or 5000.
    uint32      flen = (uint32) tail[tail_len - 8] | ((uint32) tail[tail_len - 7] << 8) |
        ((uint32) tail[tail_len - 6] << 16) | ((uint32) tail[tail_len - 5] << 24);

    // The 12 bytes of framing cannot belong to the footer. This bound also keeps the offset size -
    // 8 - flen used below from going under 4, the end of the leading magic.
    if (flen == 0 || (int64) flen > size - 12)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("invalid Parquet footer length %u in \"%s\"", flen, name)));
    // Checked before the buffer is allocated, so a huge length in a damaged file does not cost
    // that much memory.
    if ((int64) flen > ((int64) pq_max_footer_mb << 20))
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("Parquet footer of \"%s\" is larger than %d MB", name, pq_max_footer_mb),
                 errhint("Raise filecrane.max_footer_mb.")));
    const uint8 *footer;

    // With a 65536-byte tail and a footer of 5000 bytes, the footer starts at 65536 - 8 - 5000 =
    // 60528 in the tail. A footer of 70000 bytes does not fit, and in a file of 1000000 bytes it
    // is read again from offset 929992.
    if ((int64) flen + 8 <= tail_len)
        footer = tail + tail_len - 8 - flen;
    else
    {
        uint8      *buf = (uint8 *) palloc(flen);

        pq_source_read(src, size - 8 - flen, flen, buf, cnt);
        footer = buf;
    }
    return pq_parse_footer(footer, flen, size);
}

// An s3 name does not say which server it is on, so the endpoint is part of the key; the same
// bucket and key on two endpoints are different files.
static char *
cache_key(PqSource *src)
{
    if (src->loc->kind == PQS_S3)
        return psprintf("%s|%s", src->loc->name,
                        src->ro && src->ro->endpoint ? src->ro->endpoint : "");
    return pstrdup(src->loc->name);
}

// Returns the parsed footer of src, from the cache when it is still current and otherwise freshly
// read. The result belongs to the cache or to the transaction, never to the caller, who gives it
// back with pq_meta_release. A remote source also has its size set on return, which pq_source_read
// needs for its range check.
PqFileMeta *
pq_meta_get(PqSource *src, PqScanCounters *cnt)
{
    cache_init();

    char       *key = cache_key(src);
    uint64      h = hash_bytes_extended((const unsigned char *) key, (int) strlen(key), 0);
    bool        found;
    PqCacheEntry *e = (PqCacheEntry *) hash_search(pq_cache, &h, HASH_FIND, &found);
    bool        stale_pinned = false;

    if (found)
    {
        bool        valid = false;

        // Guards against two names with the same hash. A mismatch leaves valid false, so the other
        // file's entry is handled like a stale one.
        if (strcmp(e->name, key) == 0)
        {
            if (src->loc->kind == PQS_LOCAL)
                valid = src->size == e->size && src->mtime && e->version &&
                    strcmp(src->mtime, e->version) == 0;
            else if (e->validated == GetCurrentStatementStartTimestamp())
                valid = true;
            else
            {
                PqHttpResult res;

                if (cnt)
                    cnt->requests++;
                // A HEAD request fetches only the headers, enough to compare the size and version
                // without transferring the footer again.
                pq_remote_get(src->loc, src->ro, "HEAD", nullptr, 0, 0, false, nullptr, nullptr, 0,
                              &res);
                const char *ver = res.etag ? res.etag : res.last_modified;

                // A server that sends neither an ETag nor a modification time cannot confirm
                // anything, so the footer is then read anew in each statement.
                valid = ver != nullptr && e->version != nullptr && res.total_size == e->size &&
                    strcmp(ver, e->version) == 0;
            }
        }
        if (valid)
        {
            // The source was opened with size -1 and no footer is read on this path, so the size
            // has to come from the entry.
            if (src->loc->kind != PQS_LOCAL)
                src->size = e->size;
            e->validated = GetCurrentStatementStartTimestamp();
            e->pins++;
            return e->fm;
        }
        // A stale entry is freed only when nobody uses it. While it is pinned it keeps its place
        // under this hash, and the new footer has to live outside the cache.
        if (e->pins == 0)
        {
            MemoryContextDelete(e->cxt);
            hash_search(pq_cache, &h, HASH_REMOVE, nullptr);
        }
        else
            stale_pinned = true;
    }

    // Created under the cache's context and made current while the footer is read, so the parsed
    // result and the raw bytes fetched for it are freed together.
    MemoryContext fcxt = AllocSetContextCreate(pq_cache_cxt, "parquet footer",
                                               ALLOCSET_SMALL_SIZES);
    MemoryContext old = MemoryContextSwitchTo(fcxt);
    PqFileMeta *fm = nullptr;

    PG_TRY();
    {
        fm = read_footer(src, cnt);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        // The context hangs under the session-long cache, so without this every failed read would
        // keep its memory until the backend exits.
        MemoryContextDelete(fcxt);
        PG_RE_THROW();
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);

    if (stale_pinned || pq_cache_entries == 0)
    {
        // Moved under the transaction's context, which frees the footer later. No entry refers to
        // it, so pq_meta_release finds nothing to do for it.
        MemoryContextSetParent(fcxt, CurTransactionContext);
        return fm;
    }
    // When the cache is full, every unpinned entry goes at once, without regard to age. If all are
    // pinned, none goes and the table grows past the setting.
    if (hash_get_num_entries(pq_cache) >= pq_cache_entries)
    {
        HASH_SEQ_STATUS hs;
        PqCacheEntry *v;

        hash_seq_init(&hs, pq_cache);
        while ((v = (PqCacheEntry *) hash_seq_search(&hs)) != nullptr)
        {
            if (v->pins == 0)
            {
                MemoryContextDelete(v->cxt);
                // dynahash allows the entry just returned by a sequential scan to be removed, so
                // the loop can go on. The entry is not touched after this call.
                hash_search(pq_cache, &v->hash, HASH_REMOVE, nullptr);
            }
        }
    }
    e = (PqCacheEntry *) hash_search(pq_cache, &h, HASH_ENTER, &found);
    // key was allocated in the caller's context, which may be gone long before the entry, so the
    // name is copied into the footer's own context.
    e->name = MemoryContextStrdup(fcxt, key);
    e->cxt = fcxt;
    e->fm = fm;
    e->size = src->size;
    if (src->loc->kind == PQS_LOCAL)
        e->version = src->mtime ? MemoryContextStrdup(fcxt, src->mtime) : nullptr;
    else
    {
        // The ETag comes first, in the same order as in the HEAD check above. If the two differed,
        // a version of one kind would be compared with the other and never match.
        const char *ver = src->etag ? src->etag : src->mtime;

        e->version = ver ? MemoryContextStrdup(fcxt, ver) : nullptr;
    }
    e->validated = GetCurrentStatementStartTimestamp();
    e->pins = 1;
    return fm;
}

// Gives back one pin taken by pq_meta_get. The entry stays cached for later use. Null and footers
// that were never cached are accepted and ignored.
void
pq_meta_release(PqFileMeta *fm)
{
    if (fm == nullptr || pq_cache == nullptr)
        return;
    HASH_SEQ_STATUS hs;
    PqCacheEntry *e;

    hash_seq_init(&hs, pq_cache);
    while ((e = (PqCacheEntry *) hash_seq_search(&hs)) != nullptr)
    {
        if (e->fm == fm)
        {
            // The count may already be 0 when the end of a transaction has cleared it, and it must
            // not go negative.
            if (e->pins > 0)
                e->pins--;
            // A sequential scan left before its end must be closed explicitly, or dynahash keeps
            // it registered and reports a leaked scan at commit.
            hash_seq_term(&hs);
            return;
        }
    }
}
