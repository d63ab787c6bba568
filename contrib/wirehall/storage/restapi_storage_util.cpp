/*
 * restapi_storage_util.cpp: the helpers every storage route shares: SQL
 * with text arguments, privileged steps, answers in the storage dialect, JSON
 * bodies, validation of names and values, encodings, identifiers, digests
 * and the file tree's directories.
 *
 * Paths in the file tree are built from the gateway's own UUIDs only, never
 * from client text; the routes check bucket and object names with the
 * validators here.
 */
#include "restapi_storage_core.h"
#include "restapi_auth.h"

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

// Client input, SQL, replies and files each have a group of helpers here. body_json and
// query_param turn a request into parsed JSON or decoded text, and the validators answer false or
// NULL so that the caller picks the reply. sqlv leaves its rows in SPI's global result table,
// where val reads them, and the sr_* builders put the reply in sr->resp_cxt, apart from the
// context the work ran in. priv_on and priv_off share the flag sr->priv. Failures of the server
// itself, in SPI, random bytes or file access, are raised with ereport instead of being returned.
const char *const reserved_buckets[] = {
    "list", "list-v2", "move", "copy", "sign", "upload", "info", "public",
    "authenticated", "render", "bucket", "object"
};

// Runs one statement with up to 16 parameters and returns the row count. The caller must already
// be connected to SPI. Rows stay in SPI_tuptable only until the next SPI call replaces it, so read
// them with val before running anything else, including priv_on or priv_off.
int
sqlv(const char *sql, int nargs, const char *const *args)
{
    Oid         types[16];
    Datum       vals[16];
    char        nulls[16];
    int         rc;

    Assert(nargs <= 16);
    for (int i = 0; i < nargs; i++)
    {
        // Each parameter is declared as text, so the SQL has to cast where it needs another type,
        // as in $1::uuid. A NULL pointer becomes SQL NULL, while an empty string stays an empty
        // string.
        types[i] = TEXTOID;
        nulls[i] = args[i] == NULL ? 'n' : ' ';
        vals[i] = args[i] == NULL ? (Datum) 0 : CStringGetTextDatum(args[i]);
    }
    rc = SPI_execute_with_args(sql, nargs, types, vals, nulls, false, 0);
    if (rc < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
    return (int) SPI_processed;
}

/* Text form of one result value; NULL for SQL NULL. */
char *
val(int row, int col)
{
    // SPI numbers columns from 1, so callers count both row and col from 0.
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col + 1);
}

void
exec_utility(const char *sql)
{
    int         rc = SPI_execute(sql, false, 0);

    if (rc < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
}

// Lifts the request's role for work on the gateway's own tables. The state is a flag and not a
// depth: a second call does nothing, and a single priv_off ends it however many calls came before.
void
priv_on(StorageReq *sr)
{
    if (sr->priv)
        return;
    restapi_role_unlock();
    // Naming pg_temp last matters: when it is left out of the path, temporary tables are searched
    // first and could stand in for catalog names.
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    sr->priv = true;
}

// Returns to the request's role. With no role in sr->role there is nothing to return to, so the
// privileged state and its flag stay as they are.
void
priv_off(StorageReq *sr)
{
    if (!sr->priv || sr->role == NULL)
        return;
    exec_utility("SET LOCAL search_path TO DEFAULT");
    if (!restapi_set_local_role(sr->role))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not set role"));
    // Cleared only after the role is really set; an error above leaves the flag still saying
    // privileged.
    sr->priv = false;
}

// Builds a reply that lives in resp_cxt, copying body, content type and extra headers, so callers
// may pass short-lived buffers. A NULL body leaves resp->body unset while body_len still carries
// len.
RestApiResponse *
sr_resp(StorageReq *sr, int status, const char *body, int64 len, const char *ctype,
        const char *extra)
{
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    resp->status_code = status;
    if (body != NULL)
    {
        // palloc refuses requests of 1 GB and more, hence the huge allocator. The extra byte holds
        // a terminator that body_len does not count.
        char       *copy = (char *) MemoryContextAllocHuge(sr->resp_cxt, len + 1);

        memcpy(copy, body, len);
        copy[len] = '\0';
        resp->body = copy;
    }
    resp->body_len = (int) len;
    resp->content_type = ctype ? pstrdup(ctype) : NULL;
    // Without extra headers the reply points at kStdHeaders itself and not at a copy, so this
    // field must not be freed or edited. Text in extra is appended as it stands and must bring its
    // own line ends.
    resp->extra_headers = extra ? psprintf("%s%s", kStdHeaders, extra) : kStdHeaders;
    MemoryContextSwitchTo(old);
    return resp;
}

RestApiResponse *
sr_json(StorageReq *sr, int status, const char *json)
{
    return sr_resp(sr, status, json, strlen(json), NULL, NULL);
}

RestApiResponse *
sr_error(StorageReq *sr, int status, const char *code, const char *message)
{
    // The reply is built by another function, so the context is switched around the call for what
    // it allocates in the current context to land in resp_cxt.
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);
    RestApiResponse *resp = restapi_storage_error(status, code, message);

    MemoryContextSwitchTo(old);
    return resp;
}

RestApiResponse *
sr_message(StorageReq *sr, const char *message)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"message\": ");
    restapi_json_escape(&b, message);
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

RestApiResponse *
key_response(StorageReq *sr, const char *id, const char *bucket, const char *name)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"Id\": ");
    restapi_json_escape(&b, id);
    appendStringInfoString(&b, ", \"Key\": ");
    // Key joins bucket and object name: "photos" and "a/b.png" give "photos/a/b.png".
    restapi_json_escape(&b, psprintf("%s/%s", bucket, name));
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

/* ---- JSON bodies ---- */

Jsonb *
body_json(RestApiRequest *req)
{
    // A missing body counts as an empty object, so routes with only optional members need no
    // special case.
    if (req->body == NULL || req->body_len == 0)
        return parse_json_object("{}");
    // pnstrdup stops at the first NUL byte. Without this check, a body of {} followed by NUL and
    // more bytes would be accepted as {}.
    if (memchr(req->body, '\0', req->body_len) != NULL)
        return NULL;
    return parse_json_object(pnstrdup(req->body, req->body_len));
}

bool
valid_json_object(const char *text)
{
    return parse_json_object(text) != NULL;
}

// Treats a member that is JSON null like one that is absent, and the typed readers below inherit
// that.
JsonbValue *
jget(JsonbContainer *c, const char *key)
{
    JsonbValue *v = getKeyJsonValueFromContainer(c, key, strlen(key), NULL);

    return (v == NULL || v->type == jbvNull) ? NULL : v;
}

// Returns a terminated copy, since strings inside jsonb carry a length and no terminator. As in
// the other readers with this parameter, *bad is set on a wrong type and not cleared otherwise, so
// a caller can start it at false, read several members and test it once.
char *
jstr(JsonbContainer *c, const char *key, bool *bad)
{
    JsonbValue *v = jget(c, key);

    if (v == NULL)
        return NULL;
    if (v->type != jbvString)
    {
        *bad = true;
        return NULL;
    }
    return pnstrdup(v->val.string.val, v->val.string.len);
}

/*
 * A JSON number as a double, through its text: one beyond a double (1e400)
 * is false here, where the server's conversion would raise its own error.
 */
bool
numeric_double(Numeric n, double *out)
{
    char       *s = DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(n)));
    char       *end;

    errno = 0;
    *out = strtod(s, &end);
    // errno catches a range error and isfinite catches NaN and infinity, which strtod accepts as
    // text.
    return *end == '\0' && errno == 0 && std::isfinite(*out);
}

// Accepts a number or a string holding one, so 80 and "80" give the same result. False with *bad
// untouched means absent; false with *bad set means unusable, and *out may then have been written.
bool
jnum(JsonbContainer *c, const char *key, double *out, bool *bad)
{
    JsonbValue *v = jget(c, key);

    if (v == NULL)
        return false;
    if (v->type == jbvNumeric && numeric_double(v->val.numeric, out))
        return true;
    if (v->type == jbvString)
    {
        char       *s = pnstrdup(v->val.string.val, v->val.string.len);
        char       *end;

        errno = 0;
        *out = strtod(s, &end);
        // An empty string needs its own test: strtod consumes nothing and end already points at
        // the terminator, so it would otherwise pass as 0.
        if (s[0] != '\0' && *end == '\0' && errno == 0 && std::isfinite(*out))
            return true;
    }
    *bad = true;
    return false;
}

// Takes true and false as JSON booleans or as exactly those lower-case strings; "True" or the
// number 1 sets *bad and returns def.
bool
jbool(JsonbContainer *c, const char *key, bool def, bool *bad)
{
    JsonbValue *v = jget(c, key);

    if (v == NULL)
        return def;
    if (v->type == jbvBool)
        return v->val.boolean;
    if (v->type == jbvString)
    {
        if (v->val.string.len == 4 && memcmp(v->val.string.val, "true", 4) == 0)
            return true;
        if (v->val.string.len == 5 && memcmp(v->val.string.val, "false", 5) == 0)
            return false;
    }
    *bad = true;
    return def;
}

/* NULL for absent; sets *present for an array even when it is empty. */
List *
jstrlist(JsonbContainer *c, const char *key, bool *present, bool *bad)
{
    JsonbValue *v = jget(c, key);
    List       *out = NIL;

    *present = false;
    if (v == NULL)
        return NIL;
    // Nested arrays and objects both arrive as jbvBinary, so the container header has to tell them
    // apart.
    if (v->type != jbvBinary || !JsonContainerIsArray(v->val.binary.data))
    {
        *bad = true;
        return NIL;
    }
    *present = true;
    uint32      n = JsonContainerSize(v->val.binary.data);

    for (uint32 i = 0; i < n; i++)
    {
        JsonbValue *e = getIthJsonbValueFromContainer(v->val.binary.data, i);

        // One element that is not a string, null included, spoils the whole list. *present is
        // already true by then, so callers must test *bad before trusting an empty result.
        if (e == NULL || e->type != jbvString)
        {
            *bad = true;
            return NIL;
        }
        out = lappend(out, pnstrdup(e->val.string.val, e->val.string.len));
    }
    return out;
}

/* A JSON object member as a container, or NULL when it is not an object. */
JsonbContainer *
jobject(JsonbContainer *c, const char *key)
{
    JsonbValue *v = jget(c, key);

    if (v == NULL || v->type != jbvBinary || !JsonContainerIsObject(v->val.binary.data))
        return NULL;
    return v->val.binary.data;
}

// Writes a list of C strings as JSON text, with NIL giving []. This lets sqlv, which passes only
// text, carry a whole list in one parameter.
char *
json_array_of(List *list)
{
    StringInfoData b;
    ListCell   *lc;

    initStringInfo(&b);
    appendStringInfoChar(&b, '[');
    foreach(lc, list)
    {
        if (foreach_current_index(lc) > 0)
            appendStringInfoChar(&b, ',');
        restapi_json_escape(&b, (const char *) lfirst(lc));
    }
    appendStringInfoChar(&b, ']');
    return b.data;
}

/* ---- validation ---- */

bool
valid_bucket_id(const char *s)
{
    size_t      n = strlen(s);

    // "." and ".." consist of allowed characters, so the loop below would let them through.
    if (n < 1 || n > 100 || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char        c = s[i];

        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    }
    // Compared without regard to case, so "Upload" is refused as well as "upload".
    for (const char *r : reserved_buckets)
        if (pg_strcasecmp(s, r) == 0)
            return false;
    return true;
}

// Checks a name of 1 to 1024 bytes, not characters, that may contain slashes. The encoding check
// uses the database encoding and returns false instead of raising an error.
bool
valid_object_name(const char *s)
{
    size_t      n = strlen(s);

    if (n < 1 || n > 1024)
        return false;
    if (!pg_verifymbstr(s, (int) n, true))
        return false;
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char) s[i];

        if (c < 0x20 || c == 0x7F || c == '\\')
            return false;
    }
    const char *seg = s;

    for (;;)
    {
        const char *slash = strchr(seg, '/');
        size_t      len = slash ? (size_t) (slash - seg) : strlen(seg);

        // An empty segment covers a leading, trailing or doubled slash: "/a", "a/" and "a//b" all
        // fail here. "a/../b" fails on its second segment, while "a/..." passes because three dots
        // are an ordinary name.
        if (len == 0 || (len == 1 && seg[0] == '.') ||
            (len == 2 && seg[0] == '.' && seg[1] == '.'))
            return false;
        if (slash == NULL)
            return true;
        seg = slash + 1;
    }
}

/* n bytes of canonical lower-case UUID text, as ids and versions are written */
bool
uuid_text(const char *s, size_t n)
{
    if (n != 36)
        return false;
    for (size_t i = 0; i < 36; i++)
    {
        char        c = s[i];

        // The groups are 8-4-4-4-12 digits, which puts the hyphens at offsets 8, 13, 18 and 23.
        // Version and variant digits are not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
                return false;
        }
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool
valid_uuid(const char *s)
{
    return s != NULL && strlen(s) == 36 && uuid_text(s, 36);
}

// Allows bytes 0x20 to 0x7E, which keeps out CR and LF. An empty string passes.
bool
printable_ascii(const char *s, size_t maxlen_inclusive)
{
    size_t      n = strlen(s);

    if (n > maxlen_inclusive)
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char) s[i] < 0x20 || (unsigned char) s[i] > 0x7E)
            return false;
    return true;
}

// Reduces a content type to its lower-case type/subtype, or NULL when malformed: "Text/HTML;
// charset=utf-8" has n = 9 and slash = 4 and yields "text/html". Parameters are dropped without
// being parsed beyond the printable check.
char *
mime_base(const char *ct)
{
    if (ct == NULL || !printable_ascii(ct, 255) || ct[0] == ';')
        return NULL;
    size_t      n = strcspn(ct, "; ");
    int         slash = -1;

    for (size_t i = 0; i < n; i++)
    {
        char        c = ct[i];

        if (c == '/')
        {
            if (slash >= 0)
                return NULL;
            slash = (int) i;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("!#$%&'*+-.^_`|~", c) != NULL))
            return NULL;
    }
    // Both sides of the slash must be non-empty. "/png" has slash = 0, and "image/" has slash = 5
    // = n - 1.
    if (slash <= 0 || (size_t) slash == n - 1)
        return NULL;
    char       *out = pnstrdup(ct, n);

    for (char *p = out; *p; p++)
        *p = pg_ascii_tolower(*p);
    return out;
}

/* ---- encodings ---- */

char *
pct_decode(const char *s, size_t n, bool plus)
{
    // Decoding never lengthens the text, so n + 1 bytes are enough.
    char       *out = (char *) palloc(n + 1);
    size_t      o = 0;

    for (size_t i = 0; i < n; i++)
    {
        if (s[i] == '%')
        {
            // Both digits must lie inside the n bytes: "%4" has i + 2 = 2 = n and is refused,
            // while "%41" has n = 3 and goes on.
            if (i + 2 >= n)
                return NULL;
            int         h = restapi_hex_value(s[i + 1]);
            int         l = restapi_hex_value(s[i + 2]);

            // %00 is refused because a zero byte would end the C string early and hide what
            // follows it.
            if (h < 0 || l < 0 || (h == 0 && l == 0))
                return NULL;
            // For "%2F" this is 2 * 16 + 15 = 47, a slash.
            out[o++] = (char) (h * 16 + l);
            i += 2;
        }
        else if (plus && s[i] == '+')
            out[o++] = ' ';
        else
            out[o++] = s[i];
    }
    out[o] = '\0';
    return out;
}

// Returns the decoded value of the first item with this name. A name without "=" gives an empty
// string. A malformed value gives NULL, just like an absent one, and an item whose name cannot be
// decoded is skipped.
char *
query_param(RestApiRequest *req, const char *name)
{
    const char *q = req->query;

    if (q == NULL)
        return NULL;
    while (*q != '\0')
    {
        size_t      ilen = strcspn(q, "&");
        const char *eq = (const char *) memchr(q, '=', ilen);
        size_t      klen = eq ? (size_t) (eq - q) : ilen;
        char       *key = pct_decode(q, klen, true);

        if (key != NULL && strcmp(key, name) == 0)
        {
            if (eq == NULL)
                return pstrdup("");
            // For "name=a+b", ilen is 8 and klen is 4, leaving 3 bytes after the "=", which decode
            // to "a b".
            return pct_decode(eq + 1, ilen - klen - 1, true);
        }
        q += ilen;
        if (*q == '&')
            q++;
    }
    return NULL;
}

// A value of digits only is taken as seconds, so "3600" becomes "max-age=3600". Other text, the
// empty string included, is copied unchanged.
char *
cache_control_value(const char *v)
{
    if (v != NULL && v[0] != '\0' && strspn(v, "0123456789") == strlen(v))
        return psprintf("max-age=%s", v);
    return v ? pstrdup(v) : NULL;
}

// Appends the whole header line with two forms of the name: a plain ASCII fallback and a
// percent-encoded one labelled UTF-8. A file called "é.png" in UTF-8 gives "__.png" and
// "%C3%A9.png", since both loops work byte by byte. kind is written as given.
void
append_disposition(StringInfo h, const char *kind, const char *filename)
{
    appendStringInfo(h, "Content-Disposition: %s; filename=\"", kind);
    for (const unsigned char *p = (const unsigned char *) filename; *p; p++)
    {
        unsigned char c = *p;
        // Quotes, backslashes and line breaks are not in the kept set, so the name cannot end the
        // quoted string or the header. The test for zero is there because strchr also matches the
        // terminator.
        bool        keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9') || (c != 0 && strchr(" ._-()+,", c) != NULL);

        appendStringInfoChar(h, keep ? (char) c : '_');
    }
    appendStringInfoString(h, "\"; filename*=UTF-8''");
    for (const unsigned char *p = (const unsigned char *) filename; *p; p++)
    {
        unsigned char c = *p;

        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            appendStringInfoChar(h, (char) c);
        else
            appendStringInfo(h, "%%%02X", c);
    }
    appendStringInfoString(h, "\r\n");
}

/* ---- identifiers and digests ---- */

char *
new_uuid(void)
{
    uint8       b[16];

    if (!pg_strong_random(b, sizeof(b)))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("could not generate random UUID"));
    // Sets the version to 4 and the variant bits to binary 10, leaving 122 random bits: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The lower-case format is the one
    // uuid_text accepts.
    b[6] = (uint8) ((b[6] & 0x0F) | 0x40);
    b[8] = (uint8) ((b[8] & 0x3F) | 0x80);
    return psprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                    b[11], b[12], b[13], b[14], b[15]);
}

char *
md5_hex(const char *data, size_t len)
{
    // 32 hex digits and the terminator.
    char       *out = (char *) palloc(33);
    const char *err = NULL;

    if (!pg_md5_hash(data, len, out, &err))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute MD5"));
    return out;
}

/* ---- the file tree ---- */

char *
blob_root(void)
{
    const char *p = restapi_storage_path;

    if (p == NULL || p[0] == '\0')
        ereport(ERROR, errcode(ERRCODE_CONFIG_FILE_ERROR),
                errmsg("storage is not configured: set wirehall.storage_path"));
    // Accepts a leading slash or backslash, or a drive letter with a separator. "C:data" and a
    // bare "C:" are relative to a drive's current directory and fail on p[2].
    bool        absolute = p[0] == '/' || p[0] == '\\' ||
        (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\'));

    if (!absolute)
        ereport(ERROR, errcode(ERRCODE_CONFIG_FILE_ERROR),
                errmsg("wirehall.storage_path must be an absolute path"));
    // Each database gets a directory named by its OID, so databases sharing one storage path stay
    // apart: "/srv/blobs" becomes "/srv/blobs/16384".
    return psprintf("%s/%u", p, MyDatabaseId);
}

// Meant to be called among ereport's arguments, because it sets the code on the error being built.
// The 0 it returns is a dummy value, as with errcode.
int
storage_file_errcode(void)
{
    errcode_for_file_access();
    // A refusal by the operating system would otherwise carry the same code as a missing SQL
    // privilege; a separate code lets handlers tell the two apart.
    if (geterrcode() == ERRCODE_INSUFFICIENT_PRIVILEGE)
        errcode(ERRCODE_STORAGE_FILE_REFUSED);
    return 0;
}

void
make_dirs(const char *dir)
{
    // pg_mkdir_p edits the path it is given, so it gets a copy and the message still shows the
    // full name. Directories that already exist are not an error.
    char       *p = pstrdup(dir);
    char       *parent;

    if (pg_mkdir_p(p, pg_dir_create_mode) != 0)
        ereport(ERROR, storage_file_errcode(),
                errmsg("could not create directory \"%s\": %m", dir));
    // A directory's entry is stored in its parent, so the parent must be synced for the new
    // directory to survive a crash.
    parent = pstrdup(dir);
    get_parent_directory(parent);
    /* ERROR, not the server's PANIC: this tree holds no WAL-protected data */
    fsync_fname_ext(parent, true, false, ERROR);
}

// Writes all len bytes in pieces of at most kIoChunk, continuing after a short write. On success
// fd stays open and nothing has been synced. On failure fd is closed and the file removed before
// the error is raised, so fd must come from OpenTransientFile and an error handler must not close
// it again.
void
write_all(int fd, const char *path, const char *data, size_t len)
{
    size_t      done = 0;

    while (done < len)
    {
        size_t      n = Min(len - done, kIoChunk);
        ssize_t     w;

        errno = 0;
        w = write(fd, data + done, n);
        if (w < 1)
        {
            // A write that makes no progress may leave errno at 0, which is reported as a full
            // disk. The value is saved because the close and the unlink can overwrite it before %m
            // reads it.
            int         save = errno ? errno : ENOSPC;

            CloseTransientFile(fd);
            unlink(path);
            errno = save;
            ereport(ERROR, storage_file_errcode(),
                    errmsg("could not write file \"%s\": %m", path));
        }
        done += (size_t) w;
    }
}
