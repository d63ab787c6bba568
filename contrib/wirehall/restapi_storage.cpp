/*
 * restapi_storage.cpp: the storage API under /storage/v1/: its settings,
 * error dialect, request frame and routes, the helpers every storage handler
 * shares, the object backends (file tree and database table) with their blob
 * handles, single-request uploads, and downloads, information, listing, move,
 * copy and removal of objects.
 *
 * Object bytes are addressed by object id and version, both UUIDs the
 * gateway draws itself; a path in the file tree is built from nothing else,
 * so no client text ever reaches the file system. Access control is the row
 * level security of the storage tables: statements on storage.objects run as
 * the request's role, and only the gateway's own statements (blobs, bucket
 * limits) run privileged, between priv_on and priv_off.
 */
#include "restapi_driver.h"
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

// NULL or empty means there is no file tree. blob_open then skips the tree and goes on to the
// table and S3, while blob_root raises a configuration error, which map_error answers with status
// 503.
char       *restapi_storage_path = NULL;
// Holds a StorageBackend value and decides where blob_write puts new bytes. Reading does not
// depend on it: blob_open looks through the tree, the table and S3 in turn, so objects stored
// before a change of this setting stay readable.
int         restapi_storage_backend = 0;
// Counted in kilobytes, because of GUC_UNIT_KB below, so code that compares it with a byte count
// multiplies by 1024 first. The value 51200 is 50 MiB.
int         restapi_storage_max_file_size = 51200;

/* tus uploads at "upload/resumable" (restapi_storage_resumable.cpp) */
extern RestApiResponse *restapi_storage_resumable(StorageReq *sr);

/* Named, not anonymous: restapi_storage_resumable.cpp calls these helpers. */
namespace wirehall_storage {

// These values are what the server stores in restapi_storage_backend through backend_options. The
// switch in blob_write handles file and database by name and sends anything else to S3, so a new
// value needs a case of its own there.
enum StorageBackend
{
    BACKEND_FILE = 0,
    BACKEND_DATABASE = 1,
    BACKEND_S3 = 2
};

// The entry with a NULL name ends the table for the server's settings code and must stay last.
const struct config_enum_entry backend_options[] = {
    {"file", BACKEND_FILE, false},
    {"database", BACKEND_DATABASE, false},
    {"s3", BACKEND_S3, false},
    {NULL, 0, false}
};

// Each header line ends in CRLF, the last one too, because sr_resp and the 416 answer in
// serve_object append further header lines directly behind this text.
constexpr char kStdHeaders[] =
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Content-Disposition, ETag, "
    "Last-Modified, Location, Upload-Offset, Upload-Length, Upload-Defer-Length, Upload-Concat, "
    "Tus-Resumable, Tus-Version, Tus-Max-Size, Tus-Extension\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// Body lengths travel in an int. serve_object compares 64-bit sizes with this limit before it
// narrows them, so a larger object is refused instead of being announced with a wrapped length.
constexpr int64 kResponseLimit = 1073676287;   /* 1 GiB - 65537 */
// Upper bound in bytes for one write or read call. write_all and blob_read loop until the whole
// length is done, so a 2.5 MiB object takes at least three calls.
constexpr size_t kIoChunk = 1048576;

// Words that follow "object/" or open a route in dispatch. A bucket called "sign" would make
// object/sign/x mean both an object x and a signing request, so valid_bucket_id refuses these
// names in upper or lower case.
const char *const reserved_buckets[] = {
    "list", "list-v2", "move", "copy", "sign", "upload", "info", "public",
    "authenticated", "render", "bucket", "object"
};

// How store_object treats a name that is already taken. INSERT does not look and leaves a clash to
// the unique constraint, UPSERT replaces the row or creates one, and UPDATE answers 404 when there
// is no row to replace.
enum StoreMode
{
    STORE_INSERT = 0,
    STORE_UPSERT = 1,
    STORE_UPDATE = 2
};

// Filled by bucket_cfg and judged by check_limits. A size_limit of 0 means that the bucket sets
// none, and an empty mime_types list allows any type. The entries of that list are already in
// lower case.
struct BucketCfg
{
    bool        is_public;
    int64       size_limit;
    List       *mime_types;
};

// Text forms of the columns of kObjRowSql, in the order in which fetch_objrow reads them. A member
// is NULL when the column or metadata key is absent, so each use tests for that before it builds a
// header.
struct ObjRow
{
    char       *id;
    char       *version;
    char       *mimetype;
    char       *cache_control;
    char       *etag;
    char       *content_encoding;
    char       *last_modified;
};

} // namespace wirehall_storage

using namespace wirehall_storage;

/* ====================================================================== */
/* Settings and the error dialect                                         */
/* ====================================================================== */

void
restapi_storage_define_gucs(void)
{
    // GUC_SUPERUSER_ONLY keeps ordinary roles from reading the directory with SHOW, and PGC_SIGHUP
    // lets a reload of the configuration change it without a restart.
    DefineCustomStringVariable("wirehall.storage_path",
                               "Directory for Storage API object bytes (file backend); empty disables it.",
                               "Must be an absolute path the server can write.  Files are named by "
                               "object id and version, never by object name.",
                               &restapi_storage_path, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomEnumVariable("wirehall.storage_backend",
                             "Where the Storage API stores new object bytes: file, database or s3.",
                             "\"database\" keeps them in storage.object_blobs (bytea), for small "
                             "deployments; \"s3\" in an S3-compatible bucket (wirehall.storage_s3_*).",
                             &restapi_storage_backend, BACKEND_FILE, backend_options, PGC_SIGHUP, 0,
                             NULL, NULL, NULL);
    // The range is 1 kB to 524288 kB, which is 512 MiB. The upper end keeps the limit times 1024
    // within an int, and restapi_storage_body_limit relies on the same bound for its own cap.
    DefineCustomIntVariable("wirehall.storage_max_file_size",
                            "Largest object the Storage API accepts (buckets may set a lower limit).",
                            "Uploads to /storage/v1/ may exceed wirehall.max_body_size up to this "
                            "size; the request is buffered in memory.",
                            &restapi_storage_max_file_size, 51200, 1, 524288, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    restapi_image_define_gucs();
    restapi_s3_define_gucs();
}

int
restapi_storage_body_limit(void)
{
    // Adds 1 MiB to the object limit, which leaves room for the form fields and boundaries around
    // a file. The default gives (51200 + 1024) * 1024 = 53477376 bytes, and the largest setting
    // gives 537919488, exactly the cap below. The 64-bit cast comes first so that the product
    // cannot overflow.
    int64       v = ((int64) restapi_storage_max_file_size + 1024) * 1024;

    return (int) Min(v, (int64) 537919488);
}

/*
 * Messages quote client text (an object key) that may not be UTF-8; a JSON
 * body must be. Each byte that starts no valid sequence becomes U+FFFD.
 */
static const char *
utf8_or_replaced(const char *s)
{
    // Returns s itself when it was valid and a new string otherwise, so a caller must not free the
    // result. The copy is built in the current memory context.
    size_t      n = strlen(s);
    StringInfoData out;
    bool        replaced = false;

    initStringInfo(&out);
    for (size_t i = 0; i < n;)
    {
        // The length comes from the lead byte alone and may reach past the end of a cut sequence,
        // so i + len is checked against n before the legality test reads those bytes.
        int         len = pg_utf_mblen((const unsigned char *) s + i);

        if (i + len <= n && pg_utf8_islegal((const unsigned char *) s + i, len))
        {
            appendBinaryStringInfo(&out, s + i, len);
            i += len;
        }
        else
        {
            // Skips one byte, not the announced length, so that a valid character behind a broken
            // lead byte survives. The bytes 'a', 0xC3, '(' come out as 'a', U+FFFD, '('.
            appendStringInfoString(&out, "\xEF\xBF\xBD");
            replaced = true;
            i++;
        }
    }
    if (!replaced)
    {
        pfree(out.data);
        return s;
    }
    return out.data;
}

// Allocates in the current memory context, which sr_error switches to the response's own. The
// status also appears in the body as a string, the code is written twice, as "code" and as
// "error", and content_type stays NULL, which means JSON.
RestApiResponse *
restapi_storage_error(int status, const char *code, const char *message)
{
    StringInfoData b;
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    message = utf8_or_replaced(message);
    initStringInfo(&b);
    appendStringInfo(&b, "{\"statusCode\": \"%d\", \"code\": ", status);
    restapi_json_escape(&b, code);
    appendStringInfoString(&b, ", \"error\": ");
    restapi_json_escape(&b, code);
    appendStringInfoString(&b, ", \"message\": ");
    restapi_json_escape(&b, message);
    appendStringInfoChar(&b, '}');
    resp->status_code = status;
    resp->body = b.data;
    resp->body_len = b.len;
    resp->extra_headers = kStdHeaders;
    return resp;
}

namespace wirehall_storage {

/* ====================================================================== */
/* Request helpers                                                        */
/* ====================================================================== */

int
sqlv(const char *sql, int nargs, const char *const *args)
{
    // Room for 16 parameters, guarded by an assertion that exists only in assert-enabled builds.
    // The longest list passed in this file has eleven, so a longer statement has to be checked
    // against this size.
    Oid         types[16];
    Datum       vals[16];
    char        nulls[16];
    int         rc;

    Assert(nargs <= 16);
    for (int i = 0; i < nargs; i++)
    {
        // All parameters go over as text, which is why the statements cast them, as in $1::uuid. A
        // NULL pointer becomes SQL NULL, marked by 'n' in the nulls array, where a blank means
        // that a value is present.
        types[i] = TEXTOID;
        nulls[i] = args[i] == NULL ? 'n' : ' ';
        vals[i] = args[i] == NULL ? (Datum) 0 : CStringGetTextDatum(args[i]);
    }
    // Runs read-write and without a row limit. The result replaces SPI_tuptable, so a caller reads
    // its values with val, or keeps the table pointer, before the next statement. A constraint or
    // policy failure does not come back as rc but as an ERROR that leaves this function.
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
    // SPI counts columns from 1 and the callers here count from 0, so val(0, 1) is the second
    // column of the first row. The text is a fresh allocation and stays usable after the next
    // statement.
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col + 1);
}

// For statements without parameters, chiefly SET LOCAL, whose effect ends with the transaction.
// Nothing is reported back except failure, which is raised.
void
exec_utility(const char *sql)
{
    int         rc = SPI_execute(sql, false, 0);

    if (rc < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
}

// Enters the privileged state in which the gateway runs its own statements. The search path is
// pinned to pg_catalog with pg_temp last, so unqualified names and operators in those statements
// cannot resolve to objects from a user's schema.
void
priv_on(StorageReq *sr)
{
    if (sr->priv)
        return;
    restapi_role_unlock();
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    sr->priv = true;
}

// Goes back to the request's role and the default search path. Before sr_auth has run, role is
// NULL and there is nothing to go back to, so the request stays privileged; the public and signed
// routes work that way. The flag falls only after the role was really set.
void
priv_off(StorageReq *sr)
{
    if (!sr->priv || sr->role == NULL)
        return;
    exec_utility("SET LOCAL search_path TO DEFAULT");
    if (!restapi_set_local_role(sr->role))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not set role"));
    sr->priv = false;
}

/* Turns privileged mode on for a step and back off only when it was off. */
struct PrivStep
{
    bool        was;
};

// Remembers the state before the step so that steps can nest. Inside signed_upload, which is
// privileged throughout, was is true, and the matching priv_leave then leaves the mode on for the
// caller.
inline PrivStep
priv_enter(StorageReq *sr)
{
    PrivStep    s = {sr->priv};

    priv_on(sr);
    return s;
}

// Must be reached on each normal way out of a step. A return in between would let the statements
// that follow on storage.objects run without the row level security of the request's role.
inline void
priv_leave(StorageReq *sr, PrivStep s)
{
    if (!s.was)
        priv_off(sr);
}

// Builds an answer whose parts all live in resp_cxt, so it outlasts the memory of the statements
// that produced it. With a NULL body, len is still announced, which is how HEAD reports a size
// without sending bytes.
RestApiResponse *
sr_resp(StorageReq *sr, int status, const char *body, int64 len, const char *ctype,
        const char *extra)
{
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    resp->status_code = status;
    if (body != NULL)
    {
        // The huge variant is used because a plain palloc refuses requests of 1 GiB or more. The
        // extra byte holds a terminator that body_len does not count.
        char       *copy = (char *) MemoryContextAllocHuge(sr->resp_cxt, len + 1);

        memcpy(copy, body, len);
        copy[len] = '\0';
        resp->body = copy;
    }
    resp->body_len = (int) len;
    resp->content_type = ctype ? pstrdup(ctype) : NULL;
    // Without extra lines the constant itself is used, so extra_headers is not always allocated
    // memory and must not be freed. An extra text has to consist of complete lines ending in CRLF.
    resp->extra_headers = extra ? psprintf("%s%s", kStdHeaders, extra) : kStdHeaders;
    MemoryContextSwitchTo(old);
    return resp;
}

RestApiResponse *
sr_json(StorageReq *sr, int status, const char *json)
{
    return sr_resp(sr, status, json, strlen(json), NULL, NULL);
}

// Switches context first because restapi_storage_error allocates wherever it is called, and the
// answer has to survive the end of the transaction.
RestApiResponse *
sr_error(StorageReq *sr, int status, const char *code, const char *message)
{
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

// Answer of uploads and copies. For bucket "photos" and name "a/b.png" the Key is
// "photos/a/b.png"; both values are escaped as JSON, since a name may hold quotes.
RestApiResponse *
key_response(StorageReq *sr, const char *id, const char *bucket, const char *name)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"Id\": ");
    restapi_json_escape(&b, id);
    appendStringInfoString(&b, ", \"Key\": ");
    restapi_json_escape(&b, psprintf("%s/%s", bucket, name));
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

/* ---- JSON bodies ---- */

Jsonb *
body_json(RestApiRequest *req)
{
    // A missing body reads as an empty object, so callers see absent members and apply their
    // defaults instead of refusing the request.
    if (req->body == NULL || req->body_len == 0)
        return parse_json_object("{}");
    // The parser takes a C string, which would end at a zero byte and silently drop the rest of
    // the body. Such a body is reported as invalid, as NULL.
    if (memchr(req->body, '\0', req->body_len) != NULL)
        return NULL;
    return parse_json_object(pnstrdup(req->body, req->body_len));
}

bool
valid_json_object(const char *text)
{
    return parse_json_object(text) != NULL;
}

// An absent member and a JSON null look the same here. Code that must tell them apart, such as
// bucket_options, where null clears a setting, uses jraw instead.
JsonbValue *
jget(JsonbContainer *c, const char *key)
{
    JsonbValue *v = getKeyJsonValueFromContainer(c, key, strlen(key), NULL);

    return (v == NULL || v->type == jbvNull) ? NULL : v;
}

// Sets *bad for a value of the wrong type and never resets it, so a caller can read several
// members with one flag and test it once at the end. The copy is needed because strings inside a
// jsonb value carry no terminator.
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

    // strtod reports a value out of range through errno and leaves errno alone on success, so an
    // old value has to be cleared before the call.
    errno = 0;
    *out = strtod(s, &end);
    return *end == '\0' && errno == 0 && std::isfinite(*out);
}

// Takes a number or a string holding one, such as "50". When the member is absent *out is left
// alone, so the default that the caller stored there stands; false by itself therefore does not
// mean an error, *bad does.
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
        // The test of the first character is needed because strtod accepts an empty string as 0
        // with nothing left over.
        if (s[0] != '\0' && *end == '\0' && errno == 0 && std::isfinite(*out))
            return true;
    }
    *bad = true;
    return false;
}

// Accepts JSON booleans and the exact strings "true" and "false". Anything else, "True" included,
// sets *bad and yields the default.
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
        // The length is compared first because the bytes are not terminated and a shorter string
        // must not be read past its end.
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
    // A nested array or object arrives as a binary container, while scalars have types of their
    // own, so both the type and the kind of container are tested before the elements are touched.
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

        // One element that is not a string spoils the whole list: the result is NIL with *bad set,
        // never a shortened list that would look complete.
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

// Packs a list of names into one text parameter, which the statements unpack again with
// jsonb_array_elements_text. That keeps a single parameter for any number of names and needs no
// SQL quoting. An empty list gives "[]".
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
    // The allowed characters below are all ASCII, so the limit of 100 bytes is also one of 100
    // characters. "." and ".." pass the character test and need their own refusal.
    size_t      n = strlen(s);

    if (n < 1 || n > 100 || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char        c = s[i];

        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    }
    // Compared without regard to case, so "Sign" is refused as well as "sign".
    for (const char *r : reserved_buckets)
        if (pg_strcasecmp(s, r) == 0)
            return false;
    return true;
}

// Checks length, encoding, control characters and then each path segment, in that order. The
// length is measured in bytes, so a name in a multibyte script reaches the limit of 1024 with
// fewer characters.
bool
valid_object_name(const char *s)
{
    size_t      n = strlen(s);

    if (n < 1 || n > 1024)
        return false;
    // With its last argument true this check returns false instead of raising, so a badly encoded
    // name becomes an ordinary InvalidKey answer before it reaches a statement.
    if (!pg_verifymbstr(s, (int) n, true))
        return false;
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char) s[i];

        // The byte is unsigned, so the bytes of multibyte characters, 0x80 and above, pass.
        // Control characters, DEL and the backslash do not.
        if (c < 0x20 || c == 0x7F || c == '\\')
            return false;
    }
    // Walks the segments between slashes and refuses an empty one, "." and "..". That rules out
    // "/a", "a//b", "a/" and "a/../b", while "a/..b" is an ordinary name.
    const char *seg = s;

    for (;;)
    {
        const char *slash = strchr(seg, '/');
        size_t      len = slash ? (size_t) (slash - seg) : strlen(seg);

        if (len == 0 || (len == 1 && seg[0] == '.') ||
            (len == 2 && seg[0] == '.' && seg[1] == '.'))
            return false;
        if (slash == NULL)
            return true;
        seg = slash + 1;
    }
}

// Accepts the lower-case form with dashes at positions 8, 13, 18 and 23, as new_uuid writes it,
// and returns false for NULL. The path builders depend on this check: a string that passes holds
// no slash and no dot, so it cannot lead out of its directory.
bool
valid_uuid(const char *s)
{
    if (s == NULL || strlen(s) != 36)
        return false;
    for (int i = 0; i < 36; i++)
    {
        char        c = s[i];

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

// A value that passes holds no CR or LF and can therefore be written into a header line without
// starting another one. The empty string passes, so callers that need a value test for that
// themselves.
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

// Returns the bare type in lower case without parameters, or NULL when the text is not a type:
// "Text/HTML; charset=utf-8" gives "text/html". Callers use it both to validate a type and to
// compare it with a bucket's list.
char *
mime_base(const char *ct)
{
    if (ct == NULL || !printable_ascii(ct, 255) || ct[0] == ';')
        return NULL;
    // The type ends at the first semicolon or space. A leading space gives length 0, finds no
    // slash and so ends in the refusal below.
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
    // Refuses a missing slash, where slash is still -1, as well as an empty type or subtype, where
    // the slash comes first or last.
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
    // Decoding never makes the text longer, so n + 1 bytes are enough. The flag plus is set for
    // query strings, where '+' means a space, and clear for paths, where it is an ordinary
    // character.
    char       *out = (char *) palloc(n + 1);
    size_t      o = 0;

    for (size_t i = 0; i < n; i++)
    {
        if (s[i] == '%')
        {
            // Both digits must lie within the n bytes given. For "%4" with n = 2 the test is 2 >=
            // 2 and the escape is refused, while "%41" with n = 3 goes through and becomes 'A'.
            if (i + 2 >= n)
                return NULL;
            int         h = restapi_hex_value(s[i + 1]);
            int         l = restapi_hex_value(s[i + 2]);

            // %00 is refused like a broken escape, because a decoded zero byte would end the C
            // string early and hide what follows it from the checks.
            if (h < 0 || l < 0 || (h == 0 && l == 0))
                return NULL;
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

// Finds the first parameter whose decoded name matches. "download" without '=' gives an empty
// string, an absent one gives NULL, and so does a value with a broken escape, which callers
// therefore treat as absent.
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
            // Takes the part behind the equals sign: for "width=10" the item has 8 bytes and the
            // key 5, which leaves 8 - 5 - 1 = 2 bytes of value.
            return pct_decode(eq + 1, ilen - klen - 1, true);
        }
        q += ilen;
        if (*q == '&')
            q++;
    }
    return NULL;
}

// A value of digits alone is taken as seconds, so "3600" becomes "max-age=3600"; other text is
// copied as it is, and NULL stays NULL. The result is not validated here, so callers still run
// printable_ascii on it.
char *
cache_control_value(const char *v)
{
    if (v != NULL && v[0] != '\0' && strspn(v, "0123456789") == strlen(v))
        return psprintf("max-age=%s", v);
    return v ? pstrdup(v) : NULL;
}

// Writes the file name twice: an ASCII form in quotes, and the percent-encoded UTF-8 form that
// newer clients prefer. In the first, bytes outside the short list become '_', so a quote or line
// break in the name cannot end the value. The two UTF-8 bytes of an e with acute give "__" there
// and %C3%A9 in the second form.
void
append_disposition(StringInfo h, const char *kind, const char *filename)
{
    appendStringInfo(h, "Content-Disposition: %s; filename=\"", kind);
    for (const unsigned char *p = (const unsigned char *) filename; *p; p++)
    {
        unsigned char c = *p;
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
    // Sets the version and variant bits of a random UUID. A byte of 0xFF becomes 0x4F here and
    // 0xBF in the next line, so the third group starts with 4 and the fourth with 8, 9, a or b.
    b[6] = (uint8) ((b[6] & 0x0F) | 0x40);
    b[8] = (uint8) ((b[8] & 0x3F) | 0x80);
    return psprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                    b[11], b[12], b[13], b[14], b[15]);
}

char *
md5_hex(const char *data, size_t len)
{
    // 32 hexadecimal digits and the terminator.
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
    // Raises when the setting is empty or relative, so code that must not fail either tests the
    // setting first or catches the error. The error code used here is the one that map_error turns
    // into 503 StorageNotReady.
    const char *p = restapi_storage_path;

    if (p == NULL || p[0] == '\0')
        ereport(ERROR, errcode(ERRCODE_CONFIG_FILE_ERROR),
                errmsg("storage is not configured: set wirehall.storage_path"));
    // Accepts a leading slash or backslash and a drive form such as "C:/data". The tests run from
    // left to right and stop at the first mismatch, so a short string is not read past its
    // terminator.
    bool        absolute = p[0] == '/' || p[0] == '\\' ||
        (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\'));

    if (!absolute)
        ereport(ERROR, errcode(ERRCODE_CONFIG_FILE_ERROR),
                errmsg("wirehall.storage_path must be an absolute path"));
    // Each database gets its own subtree named by its OID, so the collection in one database never
    // judges the files of another by its own tables. With "/srv/store" and OID 16384 the root is
    // "/srv/store/16384".
    return psprintf("%s/%u", p, MyDatabaseId);
}

void
make_dirs(const char *dir)
{
    // pg_mkdir_p writes into its argument while it works, hence the copy; dir itself is still
    // needed for the message. Directories that already exist are not an error.
    char       *p = pstrdup(dir);
    char       *parent;

    if (pg_mkdir_p(p, pg_dir_create_mode) != 0)
        ereport(ERROR, errcode_for_file_access(),
                errmsg("could not create directory \"%s\": %m", dir));
    // The entry of a new directory is stored in its parent, so the parent is synced; otherwise a
    // crash could lose the directory together with the files in it.
    parent = pstrdup(dir);
    get_parent_directory(parent);
    /* ERROR, not the server's PANIC: this tree holds no WAL-protected data */
    fsync_fname_ext(parent, true, false, ERROR);
}

void
write_all(int fd, const char *path, const char *data, size_t len)
{
    // Either writes everything or raises. On failure it has already closed fd and removed the file
    // at path, so the caller must do neither.
    size_t      done = 0;

    while (done < len)
    {
        size_t      n = Min(len - done, kIoChunk);
        ssize_t     w;

        // A short write may leave errno untouched. With errno cleared, that case is recognised and
        // reported as a full disk.
        errno = 0;
        w = write(fd, data + done, n);
        if (w < 1)
        {
            // Saved before the clean-up, because closing and unlinking can overwrite errno, and %m
            // in the message reads it afterwards.
            int         save = errno ? errno : ENOSPC;

            CloseTransientFile(fd);
            unlink(path);
            errno = save;
            ereport(ERROR, errcode_for_file_access(),
                    errmsg("could not write file \"%s\": %m", path));
        }
        done += (size_t) w;
    }
}

/* ====================================================================== */
/* Object backends and blob handles                                       */
/* ====================================================================== */

char *
blob_dir(const char *id)
{
    // The id is checked again here although callers usually did so already, because it becomes
    // part of a path. Files lie under {root}/{first two characters}/{id}, so id 3f2a... lives in
    // {root}/3f/3f2a..., which spreads the objects over up to 256 directories.
    if (!valid_uuid(id))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid object id \"%s\"", id));
    return psprintf("%s/%.2s/%s", blob_root(), id, id);
}

char *
blob_file(const char *id, const char *version)
{
    // One file per version inside the object's directory. A replaced object therefore has its old
    // and new bytes side by side until the transaction is decided.
    char       *dir = blob_dir(id);

    if (!valid_uuid(version))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid object version"));
    return psprintf("%s/%s", dir, version);
}

char *
upload_path(const char *upload_id)
{
    // Staging files of resumable uploads lie in {root}/uploads. That name is longer than two
    // characters, so the walk over the object directories in storage_gc_local passes it by and
    // handles it separately.
    if (!valid_uuid(upload_id))
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("invalid upload id"));
    return psprintf("%s/%s", psprintf("%s/uploads", blob_root()), upload_id);
}

// Notes a file for the clean-up after the transaction. The entry is "{id}/{version}", 36 + 1 + 36
// = 73 characters, the length that file_unlink checks. It is allocated in resp_cxt because the
// list is read when the transaction and its memory are gone.
void
remember(StorageReq *sr, List **list, const char *id, const char *version)
{
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

    *list = lappend(*list, psprintf("%s/%s", id, version));
    MemoryContextSwitchTo(old);
}

// Writes to a temporary name, syncs, closes and then renames, so the final name never shows a
// partly written file, not even after a crash. The caller notes the file in unlink_abort
// beforehand, since a rollback does not remove it.
void
file_put(const char *id, const char *version, const char *data, size_t len)
{
    char       *dir = blob_dir(id);
    char       *final = blob_file(id, version);
    char       *tmp = psprintf("%s/.tmp.%s", dir, version);
    int         fd;

    make_dirs(dir);
    // O_EXCL makes a leftover of the same name an error instead of writing into it; versions are
    // freshly drawn, so none is expected. The transient descriptor is closed by the server if an
    // ERROR ends the transaction.
    fd = OpenTransientFilePerm(tmp, O_CREAT | O_EXCL | O_WRONLY | PG_BINARY, pg_file_create_mode);
    if (fd < 0)
        ereport(ERROR, errcode_for_file_access(),
                errmsg("could not create file \"%s\": %m", tmp));
    write_all(fd, tmp, data, len);
    if (pg_fsync(fd) != 0)
    {
        int         save = errno;

        CloseTransientFile(fd);
        unlink(tmp);
        errno = save;
        ereport(ERROR, errcode_for_file_access(),
                errmsg("could not fsync file \"%s\": %m", tmp));
    }
    // Closing can report a delayed write error, so its result is checked before the file gets its
    // final name.
    if (CloseTransientFile(fd) != 0)
    {
        int         save = errno;

        unlink(tmp);
        errno = save;
        ereport(ERROR, errcode_for_file_access(),
                errmsg("could not write file \"%s\": %m", tmp));
    }
    // With level LOG the function writes its reason to the log and returns instead of raising,
    // which leaves the chance to remove the temporary file before the ERROR.
    if (durable_rename(tmp, final, LOG) != 0)
    {
        unlink(tmp);
        ereport(ERROR, errcode_for_file_access(), errmsg("could not store object data"));
    }
}

// Finds the bytes of a version and their size, looking in the file tree, then in the table, then
// in S3, whichever backend is configured now. The handle records the place: fd for a file, s3key
// for S3, and neither for the table. False means that none of them has the bytes.
bool
blob_open(StorageReq *sr, const char *id, const char *version, BlobHandle *h)
{
    // The handle is put into its empty state before the first return, so blob_close can be called
    // on it whatever the outcome.
    h->fd = -1;
    h->s3key = NULL;
    h->id = pstrdup(id ? id : "");
    h->version = pstrdup(version ? version : "");
    h->size = 0;
    if (!valid_uuid(h->id) || !valid_uuid(h->version))
        return false;

    // An empty setting skips the tree, because blob_file would raise through blob_root and objects
    // in the table or in S3 could no longer be read.
    if (restapi_storage_path != NULL && restapi_storage_path[0] != '\0')
    {
        char       *path = blob_file(h->id, h->version);
        int         fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);

        if (fd >= 0)
        {
            struct stat st;

            bool        ok = fstat(fd, &st) == 0;

            if (!ok || !S_ISREG(st.st_mode))
            {
                // Something other than a regular file leaves no errno behind, so one is supplied
                // for the message.
                int         save = ok ? EISDIR : errno;

                CloseTransientFile(fd);
                errno = save;
                ereport(ERROR, errcode_for_file_access(),
                        errmsg("could not stat \"%s\": %m", path));
            }
            h->fd = fd;
            h->size = st.st_size;
            return true;
        }
        // A missing file is the sole failure that lets the search go on. A permission or I/O error
        // is raised, since it would otherwise be reported to the client as a missing object.
        if (errno != ENOENT)
            ereport(ERROR, errcode_for_file_access(), errmsg("could not open \"%s\": %m", path));
    }

    // The blob table is read with the gateway's own rights. Whether the role may see the object
    // was decided before, by the statement on storage.objects that supplied the id and version.
    PrivStep    ps = priv_enter(sr);
    const char *args[2] = {h->id, h->version};

    // Fetches the length and not the data, so that HEAD, 304 and limit checks cost no copy of the
    // object; blob_read gets the bytes when they are needed.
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

// Can be called more than once, because fd goes back to -1. It leaves s3key and size alone, and
// blob_copy and the HEAD branch of serve_object use them after closing.
void
blob_close(BlobHandle *h)
{
    if (h->fd >= 0)
        CloseTransientFile(h->fd);
    h->fd = -1;
}

// Returns exactly len bytes plus a terminator, allocated in cxt, or raises; there is no short
// result. The caller keeps offset + len within h->size. A length of 0 gives an empty string
// without asking a backend.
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

        while (done < len)
        {
            size_t      n = (size_t) Min(len - done, (int64) kIoChunk);
            // Reads at an explicit offset, so the position of the descriptor plays no part, and a
            // short read simply continues from offset + done.
            ssize_t     r = pg_pread(h->fd, buf + done, n, (off_t) (offset + done));

            if (r <= 0)
            {
                // Zero bytes before the end mean that the file is shorter than fstat reported.
                // That sets no errno, so EIO is supplied.
                if (r == 0)
                    errno = EIO;
                ereport(ERROR, errcode_for_file_access(),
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
    // sqlv passes parameters as text, so the numbers are printed first and the statement casts
    // them back.
    char        off_txt[32];
    char        len_txt[32];

    snprintf(off_txt, sizeof(off_txt), INT64_FORMAT, offset);
    snprintf(len_txt, sizeof(len_txt), INT64_FORMAT, len);
    {
        const char *args[4] = {h->id, h->version, off_txt, len_txt};
        bool        isnull;

        // substr counts from 1, hence the + 1: offset 0 starts at byte 1 of the column.
        if (sqlv("SELECT pg_catalog.substr(data, $3::int + 1, $4::int) FROM storage.object_blobs "
                 "WHERE object_id = $1::uuid AND version = $2", 4, args) != 1)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("object data disappeared"));
        Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

        if (isnull)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("object data has an unexpected size"));
        bytea      *b = DatumGetByteaPP(d);

        // substr returns fewer bytes when the value is shorter than expected. The comparison turns
        // that into an error before memcpy would read beyond the value.
        if ((int64) VARSIZE_ANY_EXHDR(b) != len)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("object data has an unexpected size"));
        memcpy(buf, VARDATA_ANY(b), len);
    }
    priv_leave(sr, ps);
    return buf;
}

/* Whether the version's file exists under a usable root; never raises. */
bool
file_version_exists(const char *id, const char *version)
{
    // found is volatile because it changes inside PG_TRY and is read after a possible jump out of
    // it.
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
        // The error is dropped without a subtransaction. That works because the block does nothing
        // but build a path and call stat; a database statement put in there would need one.
        MemoryContextSwitchTo(cxt);
        FlushErrorState();
    }
    PG_END_TRY();
    return found;
}

// Gives up the bytes of one version without losing them on rollback. The table row goes at once,
// since the transaction can restore it; files and S3 objects cannot be restored, so they are noted
// in unlink_commit and removed after the commit. Invalid ids are ignored.
void
blob_delete_later(StorageReq *sr, const char *id, const char *version)
{
    if (!valid_uuid(id) || !valid_uuid(version))
        return;
    remember(sr, &sr->unlink_commit, id, version);

    PrivStep    ps = priv_enter(sr);
    const char *args[2] = {id, version};

    // The row count doubles as the answer to where the bytes were: 1 means the table, and 0 leaves
    // the tree or S3.
    int         rows = sqlv("DELETE FROM storage.object_blobs WHERE object_id = $1::uuid "
                            "AND version = $2", 2, args);

    /* neither in the table nor in the tree: the bytes are in S3 */
    if (rows == 0 && restapi_s3_configured() && !file_version_exists(id, version))
    {
        // The entry joins the plain one noted above. For bytes in S3 the plain entry finds no file
        // later, and file_unlink passes over that quietly.
        MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

        sr->unlink_commit = lappend(sr->unlink_commit,
                                    psprintf("s3:%s", s3_blob_key(id, version)));
        MemoryContextSwitchTo(old);
    }
    priv_leave(sr, ps);
}

/* Never raises: a file left behind is found by the collector later. */
void
file_unlink(const char *entry)
{
    MemoryContext cxt = CurrentMemoryContext;

    // Checks the exact shape of "{id}/{version}" before it is cut apart. An empty setting ends
    // here as well, which is normal for objects kept in the table or in S3.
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
        char       *path = blob_file(id, entry + 37);

        // A missing file is no news, since objects stored elsewhere are listed here too. The rmdir
        // that follows succeeds when this was the last version in the object's directory, and its
        // failure in the other case is expected and ignored.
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
bool
s3_available(void)
{
    return restapi_s3_available() && restapi_s3_configured();
}

/* The staging file of a resumable upload; an unusable root leaves it to the collection. */
void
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
    ListCell   *lc;
    List       *s3_keys = NIL;
    List       *s3_uploads = NIL;

    // The prefix of an entry tells its kind: "upload:" a staging file, "s3:" an object key,
    // "s3mpu:" an unfinished multipart upload, and none an "{id}/{version}" file. The S3 lists
    // point into the entries and copy nothing, so list has to outlive the call below.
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
    // Frees the list cells and not the strings, which still belong to the entries of list.
    list_free(s3_keys);
    list_free(s3_uploads);
}

/*
 * Asks the newest snapshot, not the caller's: an older one (repeatable read)
 * would miss rows committed since and give up bytes that are in use.
 */
bool
referenced(SPIPlanPtr plan, const char *a, const char *b)
{
    Datum       vals[2];
    int         rc;

    vals[0] = CStringGetTextDatum(a);
    // b is NULL for a plan with one parameter, such as the one for resumable uploads; the second
    // slot is then not used by the plan.
    vals[1] = b != NULL ? CStringGetTextDatum(b) : (Datum) 0;
    // The row limit of 1 is enough, because the question is merely whether a reference exists.
    rc = SPI_execute_snapshot(plan, vals, NULL, GetLatestSnapshot(), InvalidSnapshot,
                              false, false, 1);
    if (rc < 0)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(rc)));
    return SPI_processed > 0;
}

SPIPlanPtr
gc_plan(const char *sql, int nargs)
{
    // Sized for the two parameters that referenced can supply, so nargs is 1 or 2. The plan is
    // prepared once and then run for each file found; it is not saved and ends with the SPI
    // connection.
    Oid         types[2] = {TEXTOID, TEXTOID};
    SPIPlanPtr  plan = SPI_prepare(sql, nargs, types);

    if (plan == NULL)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall storage: SPI error %s", SPI_result_code_string(SPI_result)));
    return plan;
}

/* A directory of the tree itself: a symbolic link would lead the walk out of {root}. */
bool
real_dir(const char *path)
{
    struct stat st;

    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* An old regular file: last modified no later than limit. */
bool
old_file(const char *path, time_t limit)
{
    struct stat st;

    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= limit;
}

/* A directory of the walk, or NULL; a missing one is no news, other failures are logged. */
DIR *
open_dir(const char *path)
{
    DIR        *d = AllocateDir(path);

    if (d == NULL && errno != ENOENT)
        ereport(LOG, errcode_for_file_access(),
                errmsg("wirehall storage: could not open directory \"%s\": %m", path));
    return d;
}

// Returns what to add to the count of removed files. A failure is logged and counts as 0, so one
// undeletable file does not stop the walk.
int64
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
int64
storage_gc_local(int64 min_age)
{
    time_t      now = time(NULL);
    time_t      limit = now - (time_t) min_age;
    // Start of the storage write in progress, or 0 when there is none. It is asked for before the
    // scan, so a write already under way is taken into account when the limit is set below.
    TimestampTz in_flight = restapi_storage_write_since();
    char        age[32];
    const char *args[1] = {age};
    int64       n;

    snprintf(age, sizeof(age), INT64_FORMAT, min_age);
    // Decides by the blob's own creation time and by a missing row with the same id and version. A
    // blob whose object has moved on to a newer version counts as unreferenced too.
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
    // With min_age 0, now = 1000 and a write running since 990, the limit is first lowered to 998
    // and then to 988. Files touched after that are kept, whether or not a row for them is
    // visible.
    if (in_flight != 0 && timestamptz_to_time_t(in_flight) - 2 < limit)
        limit = timestamptz_to_time_t(in_flight) - 2;

    char       *root = blob_root();
    SPIPlanPtr  objects = gc_plan("SELECT 1 FROM storage.objects "
                                  "WHERE id = $1::uuid AND version = $2", 2);
    DIR        *top = open_dir(root);
    struct dirent *de;

    // No tree exists until the first object is written to it, so this is a normal end with the
    // count of table rows so far.
    if (top == NULL)
        return n;
    while ((de = ReadDirExtended(top, root, LOG)) != NULL)
    {
        // The object directories are named by the first two characters of an id. The length test
        // drops "." and "uploads", and the dot test drops "..".
        if (strlen(de->d_name) != 2 || de->d_name[0] == '.')
            continue;
        char       *prefix = psprintf("%s/%s", root, de->d_name);
        DIR        *pd;
        struct dirent *ide;

        if (!real_dir(prefix) || (pd = open_dir(prefix)) == NULL)
            continue;
        while ((ide = ReadDirExtended(pd, prefix, LOG)) != NULL)
        {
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

                // The age is tested first, which spares young files a query. A temporary file is
                // judged by age alone, a version file goes when no row references it, and a file
                // of another name is left in place.
                if (old_file(path, limit) &&
                    (strncmp(ve->d_name, ".tmp.", 5) == 0 ||
                     (valid_uuid(ve->d_name) && !referenced(objects, ide->d_name, ve->d_name))))
                    n += remove_file(path);
                pfree(path);
            }
            // The directory is closed before its removal is tried. The rmdir fails without harm as
            // long as a file is left in it.
            FreeDir(vd);
            (void) rmdir(iddir);
            pfree(iddir);
        }
        FreeDir(pd);
        pfree(prefix);
    }
    FreeDir(top);

    // Second part of the walk: staging files of resumable uploads, judged against their own table.
    char       *staging = psprintf("%s/uploads", root);
    SPIPlanPtr  uploads = NULL;
    DIR        *ud;

    if (!real_dir(staging) || (ud = open_dir(staging)) == NULL)
        return n;
    while ((de = ReadDirExtended(ud, staging, LOG)) != NULL)
    {
        if (!valid_uuid(de->d_name))
            continue;
        char       *path = psprintf("%s/%s", staging, de->d_name);

        if (old_file(path, limit))
        {
            // Prepared when the first old file turns up, so the table storage.resumable_uploads
            // has to exist only if there is something to compare with it.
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
    // Outlives the collection's transaction, so the entries in expired can be used after the
    // commit. They have the "upload:" form that cleanup_files understands.
    MemoryContext cxt;
    List       *expired;
    int64       removed;
};

RestApiResponse *
gc_work(void *arg, bool *rollback)
{
    GcRun      *run = (GcRun *) arg;

    (void) rollback;
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    // to_regclass yields NULL for a missing table instead of raising, so a database without this
    // table skips the collection quietly.
    if (sqlv("SELECT pg_catalog.to_regclass('storage.resumable_uploads') IS NOT NULL",
             0, NULL) == 1 && val(0, 0) != NULL && strcmp(val(0, 0), "t") == 0)
    {
        // Removes uploads more than a day old. Their staging files are noted and not deleted here,
        // because a rollback would bring the rows back while the files would be gone.
        int         rows = sqlv("DELETE FROM storage.resumable_uploads WHERE created_at < "
                                "pg_catalog.now() - interval '1 day' RETURNING id::text",
                                0, NULL);
        // The ids come back in memory that ends with the transaction, so the notes are written
        // into the longer-lived context of the run.
        MemoryContext old = MemoryContextSwitchTo(run->cxt);

        for (int i = 0; i < rows; i++)
            run->expired = lappend(run->expired, psprintf("upload:%s", val(i, 0)));
        MemoryContextSwitchTo(old);
        // Seconds, so files and rows younger than one hour are left alone.
        run->removed = storage_gc_local(3600);
        if (s3_available())
            run->removed += storage_gc_s3(3600, 10);
    }
    return NULL;
}

RestApiResponse *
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
    // After a rollback the rows of the expired uploads are back, so their files must stay and the
    // list is dropped.
    if (!outcome.committed)
        return;
    // The list holds nothing but "upload:" entries, so S3 is declared out of reach and not asked.
    cleanup_files(run.expired, false);
    if (run.removed > 0)
        ereport(LOG, errmsg("wirehall storage: removed %lld unreferenced files",
                            (long long) run.removed));
}

/* Bytes of a single-request write, into the configured backend; the ETag. */
char *
blob_write(StorageReq *sr, const char *id, const char *version, const char *data, size_t len)
{
    switch (restapi_storage_backend)
    {
        case BACKEND_FILE:
            // Noted before the write, so that a failure at any later point of the request still
            // finds the file in unlink_abort. Noted afterwards, an error in file_put after its
            // rename would leave the file to the collection.
            remember(sr, &sr->unlink_abort, id, version);
            file_put(id, version, data, len);
            break;
        case BACKEND_DATABASE:
            {
                // No clean-up entry is needed in this branch, because the inserted row disappears
                // with a rollback. The statement does not go through sqlv, since that passes text
                // and the data needs a bytea parameter.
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
                // The key is noted before the transfer as with files, because a put that reports
                // failure may still have left an object behind.
                char       *key = s3_blob_key(id, version);
                MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

                sr->unlink_abort = lappend(sr->unlink_abort, psprintf("s3:%s", key));
                MemoryContextSwitchTo(old);
                (void) restapi_s3_put(key, data, len);
                break;
            }
    }
    // The MD5 of the content in double quotes, the form an ETag header needs. It is computed here
    // for each backend, so the value does not depend on where the bytes went.
    return psprintf("\"%s\"", md5_hex(data, len));
}

/* ====================================================================== */
/* Buckets as the upload checks use them                                  */
/* ====================================================================== */

bool
bucket_cfg(StorageReq *sr, const char *bucket, BucketCfg *cfg)
{
    // Reads the bucket privileged, so a role that may write objects without being allowed to see
    // storage.buckets is still held to the bucket's limits.
    PrivStep    ps = priv_enter(sr);
    const char *args[1] = {bucket};
    bool        found;

    cfg->is_public = false;
    cfg->size_limit = 0;
    cfg->mime_types = NIL;
    // The array of types comes back as one text with a line break between entries and is cut apart
    // again below. A NULL array gives NULL and leaves the list empty, which allows any type.
    found = sqlv("SELECT b.public, b.file_size_limit, "
                 "pg_catalog.array_to_string(b.allowed_mime_types, E'\\n') "
                 "FROM storage.buckets b WHERE b.id = $1", 1, args) == 1;
    if (found)
    {
        char       *pub = val(0, 0);
        char       *lim = val(0, 1);
        char       *types = val(0, 2);

        cfg->is_public = pub != NULL && strcmp(pub, "t") == 0;
        cfg->size_limit = lim ? strtoll(lim, NULL, 10) : 0;
        if (types != NULL && types[0] != '\0')
        {
            char       *save = NULL;

            for (char *t = strtok_r(types, "\n", &save); t; t = strtok_r(NULL, "\n", &save))
            {
                // mime_base returns lower case, so the bucket's entries are brought to the same
                // form and check_limits can compare with strcmp.
                for (char *p = t; *p; p++)
                    *p = pg_ascii_tolower(*p);
                cfg->mime_types = lappend(cfg->mime_types, t);
            }
        }
    }
    priv_leave(sr, ps);
    return found;
}

/* ====================================================================== */
/* Writes and uploads                                                     */
/* ====================================================================== */

RestApiResponse *
split_object(StorageReq *sr, const char *raw, char **bucket, char **name, bool name_required)
{
    // Splits at the first slash while the text is still percent-encoded, and decodes the halves
    // separately. An encoded slash in "my%2Fbucket/a" thus stays in the bucket part and is refused
    // there, while "a%2Fb" as a name means the object a/b.
    const char *slash = strchr(raw, '/');
    size_t      blen = slash ? (size_t) (slash - raw) : strlen(raw);
    char       *b = pct_decode(raw, blen, false);

    *bucket = NULL;
    *name = NULL;
    if (b == NULL || !valid_bucket_id(b))
        return sr_error(sr, 400, "InvalidRequest", "invalid bucket id");
    *bucket = b;
    // A trailing slash with nothing behind it counts as no name, so "photos/" and "photos" mean
    // the same.
    if (slash != NULL && slash[1] != '\0')
    {
        char       *n = pct_decode(slash + 1, strlen(slash + 1), false);

        // Quotes the raw text because there is no decoded form; the refusal below can quote the
        // decoded name.
        if (n == NULL)
            return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", slash + 1));
        if (!valid_object_name(n))
            return sr_error(sr, 400, "InvalidKey", psprintf("Invalid key: %s", n));
        *name = n;
    }
    // The flag works both ways: a route for one object needs a name, and a route for a whole
    // bucket refuses one as an unknown route. Callers may use *name without a NULL test after
    // passing true.
    if (name_required && *name == NULL)
        return sr_error(sr, 400, "InvalidKey", "object name is required");
    if (!name_required && *name != NULL)
        return sr_error(sr, 404, "NotFound", "Route not found");
    return NULL;
}

RestApiResponse *
check_limits(StorageReq *sr, const BucketCfg *cfg, int64 size, const char *mimetype)
{
    int64       global = (int64) restapi_storage_max_file_size * 1024;
    // A bucket can lower the server's limit but not raise it. With the server at 50 MiB, a bucket
    // limit of 10 MiB counts, while 0 or 80 MiB leaves 50 MiB in force.
    int64       limit = (cfg->size_limit > 0 && cfg->size_limit < global) ? cfg->size_limit : global;
    ListCell   *lc;

    if (size > limit)
        return sr_error(sr, 413, "EntityTooLarge", "The object exceeded the maximum allowed size");
    if (cfg->mime_types == NIL)
        return NULL;
    char       *base = mime_base(mimetype);

    if (base == NULL)
        base = pstrdup("");
    foreach(lc, cfg->mime_types)
    {
        const char *e = (const char *) lfirst(lc);
        size_t      el = strlen(e);

        if (strcmp(e, base) == 0 || strcmp(e, "*") == 0 || strcmp(e, "*/*") == 0)
            return NULL;
        if (el > 1 && e[el - 2] == '/' && e[el - 1] == '*' && strncmp(base, e, el - 1) == 0)
            return NULL;
    }
    return sr_error(sr, 415, "InvalidMimeType", psprintf("mime type %s is not supported", base));
}

/* Metadata JSON of an object row from ETag $a, size $b, type $c, cache $d, encoding $e. */
char *
metadata_expr(int etag, int size, int type, int cache, int enc)
{
    // The arguments are parameter numbers, not values, so both the insert and the update can place
    // them where their own lists need them. The encoding is merged in as a separate object, which
    // leaves the key out altogether when there is none.
    return psprintf("pg_catalog.jsonb_build_object('eTag', $%d, 'size', $%d::bigint, "
                    "'mimetype', $%d, 'cacheControl', $%d, 'lastModified', "
                    "pg_catalog.to_char(pg_catalog.now() AT TIME ZONE 'UTC', "
                    "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'contentLength', $%d::bigint, "
                    "'httpStatusCode', 200) OPERATOR(pg_catalog.||) CASE WHEN $%d IS NULL "
                    "THEN '{}'::pg_catalog.jsonb ELSE pg_catalog.jsonb_build_object("
                    "'contentEncoding', $%d) END",
                    etag, size, type, cache, size, enc, enc);
}

char *
owner_expr(int n)
{
    // Yields two select expressions with a comma between them, for the columns owner and owner_id.
    // The pattern test guards the cast, so a subject that is not a UUID gives a NULL owner instead
    // of an error and is still kept as text in owner_id.
    return psprintf("CASE WHEN $%d OPERATOR(pg_catalog.~*) "
                    "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' "
                    "THEN $%d::uuid END, NULLIF($%d, '')", n, n, n);
}

/* Rewrites the row of E to a new version, or answers the refusal. */
RestApiResponse *
update_object_row(StorageReq *sr, const char *id, const char *version, const char *etag,
                  const char *size, const char *mimetype, const char *cache_control,
                  const char *content_encoding, const char *user_metadata, const char *owner,
                  bool touch_accessed)
{
    char       *own = owner_expr(9);
    // Cuts the text of owner_expr at its "END, ": the first half gets its END back from the format
    // below, and comma + 5 skips these five characters to the second expression. A change to the
    // wording in owner_expr has to be matched here.
    char       *comma = strstr(own, "END, ");

    /* owner_expr yields two columns; the update names each */
    *comma = '\0';
    char       *sql = psprintf("UPDATE storage.objects SET version = $2, metadata = %s, "
                               "user_metadata = $8::jsonb, owner = %sEND, owner_id = %s, "
                               "updated_at = pg_catalog.now()%s WHERE id = $1::uuid",
                               metadata_expr(3, 4, 5, 6, 7), own, comma + 5,
                               touch_accessed ? ", last_accessed_at = pg_catalog.now()" : "");
    const char *args[9] = {id, version, etag, size, mimetype, cache_control, content_encoding,
                           user_metadata, owner};

    // The callers have just locked this row, so an update that reaches no row means that a policy
    // hides it from writing. The answer is 403, and its status also rolls back the bytes already
    // stored.
    if (sqlv(sql, 9, args) != 1)
        return sr_error(sr, 403, "AccessDenied", "new row violates row-level security policy");
    return NULL;
}

void
insert_object_row(StorageReq *sr, const char *id, const char *bucket, const char *name,
                  const char *owner, const char *etag, const char *size, const char *mimetype,
                  const char *cache_control, const char *content_encoding,
                  const char *user_metadata, const char *version, bool fk_override)
{
    // The two values of owner_expr fill the columns owner and owner_id, which therefore have to
    // stand side by side in the column list.
    char       *sql = psprintf("INSERT INTO storage.objects (id, bucket_id, name, owner, owner_id, "
                               "metadata, user_metadata, version) VALUES ($1::uuid, $2, $3, %s, %s, "
                               "$10::jsonb, $11)",
                               owner_expr(4), metadata_expr(5, 6, 7, 8, 9));
    const char *args[11] = {id, bucket, name, owner, etag, size, mimetype, cache_control,
                            content_encoding, user_metadata, version};

    if (fk_override)
    {
        // Tells map_error what a foreign key violation would mean in this statement. An ERROR
        // leaves sqlv without returning, so the fields are still set when map_error reads them.
        sr->fk_status = 404;
        sr->fk_code = "NoSuchBucket";
        sr->fk_message = "Bucket not found";
    }
    (void) sqlv(sql, 11, args);
    // Cleared after success, so that a foreign key failure in a later statement is not reported as
    // a missing bucket.
    sr->fk_status = 0;
}

// Stores the bytes first and the row second, in one transaction. The row of an existing name keeps
// its id and gets a new version, so the old bytes stay untouched and readable until the commit.
RestApiResponse *
store_object(StorageReq *sr, const char *bucket, const char *name, StoreMode mode,
             const char *owner, const char *data, size_t len, const char *mimetype,
             const char *cache_control, const char *user_metadata,
             const char *content_encoding, char **id_out)
{
    char       *size = psprintf("%zu", len);
    char       *id = NULL;
    char       *version;
    char       *old_version = NULL;
    bool        existing = false;

    if (mode != STORE_INSERT)
    {
        const char *args[2] = {bucket, name};

        // FOR UPDATE holds the row until the transaction ends. Two requests replacing the same
        // object therefore follow each other, and the second sees the version that the first one
        // wrote.
        if (sqlv("SELECT o.id::text, o.version FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2 FOR UPDATE", 2, args) == 1)
        {
            existing = true;
            id = val(0, 0);
            old_version = val(0, 1);
        }
        else if (mode == STORE_UPDATE)
            return sr_error(sr, 404, "NoSuchKey", "Object not found");
    }
    if (!existing)
        id = new_uuid();
    version = new_uuid();

    char       *etag = blob_write(sr, id, version, data, len);

    if (existing)
    {
        // A refusal returns before the old bytes are given up. The new ones are in unlink_abort or
        // in the transaction and go when the answer's status rolls it back.
        RestApiResponse *r = update_object_row(sr, id, version, etag, size, mimetype,
                                               cache_control, content_encoding, user_metadata,
                                               owner, true);

        if (r != NULL)
            return r;
        // Reached once the row points to the new version; the old bytes then have no reference
        // left after the commit.
        blob_delete_later(sr, id, old_version);
    }
    else
        insert_object_row(sr, id, bucket, name, owner, etag, size, mimetype, cache_control,
                          content_encoding, user_metadata, version, true);
    *id_out = id;
    return NULL;
}

/* A header or form value as a C string; one holding a zero byte fails validation later. */
char *
text_or_bad(const char *p, size_t n)
{
    // The one-byte string 0x01 returned for such a value is not printable, so mime_base refuses
    // it. Copying the value up to its zero byte would instead have let a shortened form pass.
    if (memchr(p, '\0', n) != NULL)
        return pstrdup("\x01");
    return pnstrdup(p, n);
}

bool
valid_content_encoding(const char *s)
{
    // One token of 1 to 64 characters. A space or comma is not in the set, so a list such as
    // "gzip, br" is refused as a whole.
    size_t      n = strlen(s);

    if (n < 1 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char        c = s[i];

        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("!#$%&'*+-.^_`|~", c) != NULL))
            return false;
    }
    return true;
}

// Takes the file either from multipart form data or from the raw body, then fills in defaults,
// validates the values, checks the bucket's limits and hands over to store_object. Nothing is
// stored before the checks are through. owner comes from the caller, because a signed upload takes
// it from the token.
RestApiResponse *
upload(StorageReq *sr, const char *bucket, const char *name, StoreMode mode, const char *owner)
{
    RestApiRequest *req = sr->req;
    BucketCfg   cfg;
    // Room for a boundary of 70 characters, the longest that MIME allows, and its terminator.
    char        boundary[71];
    char       *ct = restapi_req_header(req, "content-type");
    const char *data;
    size_t      len;
    char       *mimetype = NULL;
    char       *cache_control = NULL;
    char       *user_metadata = NULL;
    char       *content_encoding = NULL;

    // Asked first, so a wrong bucket is answered before the body is taken apart.
    if (!bucket_cfg(sr, bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");

    if (ct != NULL && multipart_boundary(ct, strlen(ct), boundary, sizeof(boundary)) == 0)
    {
        MultipartIter it;
        MultipartPart part;
        bool        have_file = false;
        int         rc;

        multipart_init(&it, req->body ? req->body : "", req->body ? req->body_len : 0, boundary);
        data = NULL;
        len = 0;
        while ((rc = multipart_next(&it, &part)) == 1)
        {
            // A part with a file name is the file and the others are form fields. The first file
            // counts and further ones are passed over.
            if (part.filename != NULL)
            {
                if (have_file)
                    continue;
                have_file = true;
                // Points at the part's bytes without a copy, so a large upload is not held twice
                // at this stage.
                data = part.data;
                len = part.data_len;
                mimetype = part.content_type ? text_or_bad(part.content_type,
                                                           part.content_type_len) : NULL;
                continue;
            }
            // The fields become C strings, which a zero byte would cut short, so such a field is
            // refused.
            if (memchr(part.data, '\0', part.data_len) != NULL)
                return sr_error(sr, 400, "InvalidRequest", "form fields must be text");
            char       *v = pnstrdup(part.data, part.data_len);
            size_t      nl = part.name_len;
            const char *nm = part.name ? part.name : "";

            // A part's name is given by pointer and length, so the length is compared before the
            // bytes.
            if (nl == 12 && memcmp(nm, "cacheControl", 12) == 0)
                cache_control = cache_control_value(v);
            else if (nl == 8 && memcmp(nm, "metadata", 8) == 0)
                user_metadata = v;
            else if (nl == 15 && memcmp(nm, "contentEncoding", 15) == 0)
                content_encoding = v;
            else if (nl == 11 && memcmp(nm, "contentType", 11) == 0 && mimetype == NULL)
                mimetype = v;
        }
        // The iterator ends with 0 after the last part and with a negative value for a damaged
        // body. The damage is reported first, since a missing file may be no more than its
        // consequence.
        if (rc < 0)
            return sr_error(sr, 400, "InvalidRequest", "malformed multipart/form-data body");
        if (!have_file)
            return sr_error(sr, 400, "InvalidRequest", "no file in the form data");
    }
    else
    {
        data = req->body ? req->body : "";
        len = req->body ? (size_t) req->body_len : 0;
        mimetype = ct;
        cache_control = restapi_req_header(req, "cache-control");
        /* the request record keeps 63 bytes; a longer value is judged whole */
        if (req->content_encoding[0] != '\0')
            content_encoding = restapi_req_header(req, "Content-Encoding");
        char       *xm = restapi_req_header(req, "x-metadata");

        if (xm != NULL)
        {
            int         xl = (int) strlen(xm);
            // Upper bound of the decoded size for this many base64 characters. One byte more is
            // allocated for the terminator written below, and n may be smaller than cap.
            int         cap = pg_b64_dec_len(xl);
            uint8      *dec = (uint8 *) palloc(cap + 1);
            int         n = pg_b64_decode(xm, xl, dec, cap);

            if (n < 0 || memchr(dec, '\0', n) != NULL)
                return sr_error(sr, 400, "InvalidRequest",
                                "invalid x-metadata header (base64 JSON object expected)");
            dec[n] = '\0';
            user_metadata = (char *) dec;
        }
    }

    if (mimetype == NULL || mimetype[0] == '\0')
        mimetype = pstrdup("application/octet-stream");
    if (mime_base(mimetype) == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid content type");
    if (cache_control == NULL || cache_control[0] == '\0')
        cache_control = pstrdup("no-cache");
    // The value is returned as a header on later downloads, so it has to be printable ASCII of at
    // most 255 characters.
    if (!printable_ascii(cache_control, 255))
        return sr_error(sr, 400, "InvalidRequest", "invalid cache control value");
    if (content_encoding != NULL && !valid_content_encoding(content_encoding))
        return sr_error(sr, 400, "InvalidRequest", "invalid content encoding");
    if (user_metadata != NULL && !valid_json_object(user_metadata))
        return sr_error(sr, 400, "InvalidRequest", "metadata must be a JSON object");
    // Comes after the defaults, because the bucket's list of types is applied to
    // "application/octet-stream" as well when the client sent none.
    RestApiResponse *r = check_limits(sr, &cfg, (int64) len, mimetype);

    if (r != NULL)
        return r;

    char       *id = NULL;

    r = store_object(sr, bucket, name, mode, owner, data, len, mimetype, cache_control,
                     user_metadata, content_encoding, &id);
    if (r != NULL)
        return r;
    return key_response(sr, id, bucket, name);
}

/* ====================================================================== */
/* Downloads, information, listing, move, copy and removal                */
/* ====================================================================== */

constexpr char kObjRowSql[] =
    "SELECT o.id::text, o.version, o.metadata->>'mimetype', o.metadata->>'cacheControl', "
    "o.metadata->>'eTag', o.metadata->>'contentEncoding', "
    "pg_catalog.to_char(o.updated_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"') "
    "FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2";
// Appended to statements that call storage.objects "o" and end in a WHERE clause, hence the
// leading blank and AND.
constexpr char kPublicCond[] =
    " AND EXISTS (SELECT 1 FROM storage.buckets b WHERE b.id = o.bucket_id AND b.public)";

// Reads one row by bucket and name; sql must return the columns in the order of ObjRow and take
// these two parameters. False covers a missing row and one that the row level security hides, so
// callers answer 404 for both.
bool
fetch_objrow(const char *sql, const char *bucket, const char *name, ObjRow *row)
{
    const char *args[2] = {bucket, name};

    if (sqlv(sql, 2, args) != 1)
        return false;
    row->id = val(0, 0);
    row->version = val(0, 1);
    row->mimetype = val(0, 2);
    row->cache_control = val(0, 3);
    row->etag = val(0, 4);
    row->content_encoding = val(0, 5);
    row->last_modified = val(0, 6);
    return true;
}

/* A non-negative decimal number at *p; advances past it. */
bool
read_number(const char **p, int64 *out)
{
    const char *s = *p;
    int64       v = 0;

    if (*s < '0' || *s > '9')
        return false;
    while (*s >= '0' && *s <= '9')
    {
        // Stops before v * 10 + 9 could pass the largest 64-bit value. On this and the other
        // failure neither *p nor *out has been changed.
        if (v > (PG_INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*s - '0');
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

// Opens the bytes, collects the headers, and then answers the first case that fits: 304, HEAD, a
// single range or the whole object. The blob is opened even for 304 and HEAD, so a row whose data
// is gone gives 404 in each of them. Each way out closes the handle.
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
    // The file name offered to the client is the last segment of the object name: "a/b.png" gives
    // "b.png".
    const char *last = strrchr(name, '/');

    last = last ? last + 1 : name;
    if (!blob_open(sr, row->id, row->version, &h))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    // A stored type that does not parse is replaced, so it can neither break the header line nor
    // be sent as it is.
    ctype = (row->mimetype && mime_base(row->mimetype)) ? row->mimetype : "application/octet-stream";

    initStringInfo(&hd);
    // The values come from table rows, which may have been written by other means than the upload
    // checks, so they are tested again before they go into header lines. One that fails is left
    // out.
    if (row->cache_control && printable_ascii(row->cache_control, 255))
        appendStringInfo(&hd, "Cache-Control: %s\r\n", row->cache_control);
    if (row->etag && printable_ascii(row->etag, 100))
        appendStringInfo(&hd, "ETag: %s\r\n", row->etag);
    if (row->last_modified)
        appendStringInfo(&hd, "Last-Modified: %s\r\n", row->last_modified);
    if (row->content_encoding && printable_ascii(row->content_encoding, 64) &&
        strchr(row->content_encoding, ' ') == NULL)
        appendStringInfo(&hd, "Content-Encoding: %s\r\n", row->content_encoding);
    appendStringInfoString(&hd, "Accept-Ranges: bytes\r\n"
                           "Content-Security-Policy: default-src 'none'; sandbox\r\n");
    if (download != NULL)
        append_disposition(&hd, "attachment", download[0] != '\0' ? download : last);
    else
        append_disposition(&hd, "inline", last);

    // A plain comparison with the whole header value. A list of tags, or a tag with the W/ prefix,
    // does not match and gets the full answer, which is correct though larger.
    if (inm != NULL && row->etag != NULL && (strcmp(inm, row->etag) == 0 || strcmp(inm, "*") == 0))
    {
        blob_close(&h);
        return sr_resp(sr, 304, NULL, 0, ctype, hd.data);
    }
    if (head)
    {
        blob_close(&h);
        if (h.size > kResponseLimit)
            return sr_error(sr, 500, "InternalError",
                            "object too large for one response: request it in parts with Range");
        // Announces the object's size with a NULL body. The Range header is read further down, so
        // it has no effect on HEAD.
        return sr_resp(sr, 200, NULL, h.size, ctype, hd.data);
    }

    char       *range = restapi_req_header(req, "range");

    // Handles one range in bytes. Another unit, a list with commas or a form that does not parse
    // is ignored, and the whole object goes out with status 200, as HTTP allows.
    if (range != NULL && strncmp(range, "bytes=", 6) == 0 && strchr(range, ',') == NULL)
    {
        const char *p = range + 6;
        int64       start = 0,
                    end = 0;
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
                if (n == 0 || h.size == 0)
                    unsatisfiable = true;
                else
                {
                    // The form "bytes=-n" asks for the last n bytes. For an object of 2000 bytes,
                    // "-500" gives 1500 to 1999, and "-5000" starts at 0 and gives the whole
                    // object as a 206.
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
                // The form "s-" runs to the end of the object, and "s-e" is cut at it: with 2000
                // bytes, "100-99999" gives 100 to 1999. An end before the start leaves usable
                // false, and the range is ignored.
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

                    if (read_number(&p, &e) && *p == '\0' && e >= s)
                    {
                        usable = true;
                        start = s;
                        end = Min(e, h.size - 1);
                    }
                }
                // A start at or past the end cannot be served. This also covers an empty object,
                // where no start is small enough.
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
                MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

                // Replaces the standard headers that sr_error set by the same text with the
                // object's size added, so a client learns which ranges are possible. It is built
                // in resp_cxt because the answer keeps the pointer.
                r->extra_headers = psprintf("%sContent-Range: bytes */" INT64_FORMAT "\r\n",
                                            kStdHeaders, h.size);
                MemoryContextSwitchTo(old);
                blob_close(&h);
                return r;
            }
            // Both ends are inclusive, so the length is end - start + 1. A part of a very large
            // object can be served although the whole is above the limit.
            if (end - start + 1 > kResponseLimit)
            {
                blob_close(&h);
                return sr_error(sr, 500, "InternalError",
                                "object too large for one response: request it in parts with Range");
            }
            appendStringInfo(&hd, "Content-Range: bytes " INT64_FORMAT "-" INT64_FORMAT "/"
                             INT64_FORMAT "\r\n", start, end, h.size);
            // Reads directly into the response's context. The answer is built without a body and
            // gets this buffer afterwards, which saves the second copy that sr_resp would make.
            char       *buf = blob_read(sr, &h, start, end - start + 1, sr->resp_cxt);

            blob_close(&h);
            RestApiResponse *r = sr_resp(sr, 206, NULL, 0, ctype, hd.data);

            r->body = buf;
            r->body_len = (int) (end - start + 1);
            return r;
        }
    }
    if (h.size > kResponseLimit)
    {
        blob_close(&h);
        return sr_error(sr, 500, "InternalError",
                        "object too large for one response: request it in parts with Range");
    }
    char       *buf = blob_read(sr, &h, 0, h.size, sr->resp_cxt);

    blob_close(&h);
    RestApiResponse *r = sr_resp(sr, 200, NULL, 0, ctype, hd.data);

    r->body = buf;
    r->body_len = (int) h.size;
    return r;
}

// Any one of these in the query turns a plain download into a transformation, even with an empty
// value, because query_param returns "" and not NULL for it.
const char *const kImageParams[] = {"width", "height", "resize", "format", "quality"};

bool
has_transform_params(StorageReq *sr)
{
    for (const char *p : kImageParams)
        if (query_param(sr->req, p) != NULL)
            return true;
    return false;
}

RestApiResponse *
query_transform(StorageReq *sr, RestApiImageTransform *t)
{
    RestApiRequest *req = sr->req;
    const char *msg = restapi_image_parse(t, query_param(req, "width"), query_param(req, "height"),
                                          query_param(req, "resize"), query_param(req, "quality"),
                                          query_param(req, "format"));

    return msg != NULL ? sr_error(sr, 400, "InvalidRequest", msg) : NULL;
}

// Serves a rendering of the object and asks restapi_image_lookup before it reads any source bytes.
// On a miss the source is opened, checked for size, read and rendered into res.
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
    // The key contains the version, which changes with each upload, so a rendering of replaced
    // bytes is not found for the new ones. The database OID keeps equal ids of different databases
    // apart.
    char       *okey = psprintf("%u/%s/%s", MyDatabaseId, row->id, row->version);
    RestApiImageResult res;

    last = last ? last + 1 : name;
    if (!restapi_image_lookup(okey, t, accept, &res))
    {
        BlobHandle  h;

        if (!blob_open(sr, row->id, row->version, &h))
            return sr_error(sr, 404, "NoSuchKey", "Object data not found");
        // Tested before reading, so an oversized source is refused without being loaded into
        // memory.
        if (h.size > restapi_image_max_source_bytes())
        {
            blob_close(&h);
            return sr_error(sr, 413, "ImageTooLarge",
                            "the object is larger than wirehall.storage_image_max_source_size");
        }
        char       *src = blob_read(sr, &h, 0, h.size, CurrentMemoryContext);

        blob_close(&h);
        restapi_image_render(okey, (const unsigned char *) src, (size_t) h.size, t, accept, &res);
        pfree(src);
        if (res.status != 200)
            return sr_error(sr, res.status, res.code, res.message);
    }

    StringInfoData hd;

    initStringInfo(&hd);
    // No ETag is sent with a rendering, since the one in the row stands for the source bytes.
    if (row->cache_control && printable_ascii(row->cache_control, 255))
        appendStringInfo(&hd, "Cache-Control: %s\r\n", row->cache_control);
    if (row->last_modified)
        appendStringInfo(&hd, "Last-Modified: %s\r\n", row->last_modified);
    // The Accept header takes part in the rendering, so caches are told to keep the answers for
    // different values apart.
    appendStringInfoString(&hd, "Vary: Accept\r\n"
                           "Content-Security-Policy: default-src 'none'; sandbox\r\n");
    if (download != NULL)
        append_disposition(&hd, "attachment", download[0] != '\0' ? download : last);
    else
        append_disposition(&hd, "inline", last);
    if (strcmp(req->method, "HEAD") == 0)
        return sr_resp(sr, 200, NULL, (int64) res.len, res.content_type, hd.data);

    RestApiResponse *r = sr_resp(sr, 200, NULL, 0, res.content_type, hd.data);
    MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

    // At least one byte is allocated, so the body is a valid pointer even for an empty result. The
    // bytes are copied because the answer needs them in its own context.
    r->body = (char *) palloc(res.len > 0 ? res.len : 1);
    MemoryContextSwitchTo(old);
    memcpy(r->body, res.data, res.len);
    r->body_len = (int) res.len;
    return r;
}

RestApiResponse *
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

RestApiResponse *
object_info(StorageReq *sr, const char *bucket, const char *name, bool public_route)
{
    const char *args[2] = {bucket, name};
    // The statement builds the JSON itself. The condition for public buckets is added on the
    // public route alone, where no role is set; on the authenticated one the role's policies
    // decide which rows are seen.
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

// Reads and checks the body shared by move and copy. The outputs count only when NULL is returned;
// a refusal may leave some of them NULL or, without a body, unset.
RestApiResponse *
move_copy_args(StorageReq *sr, Jsonb *body, char **sb, char **sk, char **db, char **dk)
{
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    *sb = jstr(&body->root, "bucketId", &bad);
    *sk = jstr(&body->root, "sourceKey", &bad);
    *dk = jstr(&body->root, "destinationKey", &bad);
    *db = jstr(&body->root, "destinationBucket", &bad);
    // One flag covers all four members, so a destinationBucket of the wrong type is refused here
    // and not taken for an absent one.
    if (bad || *sb == NULL || *sk == NULL || *dk == NULL)
        return sr_error(sr, 400, "InvalidRequest",
                        "bucketId, sourceKey and destinationKey are required");
    if (*db == NULL)
        *db = *sb;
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

// Changes the row and nothing else: bytes are addressed by id and version, so a new bucket or name
// leaves them where they are.
RestApiResponse *
object_move(StorageReq *sr)
{
    char       *sb, *sk, *db, *dk;
    RestApiResponse *r = move_copy_args(sr, body_json(sr->req), &sb, &sk, &db, &dk);

    if (r != NULL)
        return r;
    // Source and destination are the same, so there is nothing to change. This is answered without
    // looking whether the object exists.
    if (strcmp(sb, db) == 0 && strcmp(sk, dk) == 0)
        return sr_message(sr, "Successfully moved");
    // The target bucket may have stricter limits than the source, so size and type from the
    // metadata are checked against them. Within one bucket they were checked when the object was
    // stored.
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
        r = check_limits(sr, &cfg, size ? strtoll(size, NULL, 10) : 0, type);
        if (r != NULL)
            return r;
    }
    const char *args[4] = {sb, sk, db, dk};

    // A bucket that vanishes after the check above makes the update fail on its foreign key, and
    // these fields turn that into 404.
    sr->fk_status = 404;
    sr->fk_code = "NoSuchBucket";
    sr->fk_message = "Bucket not found";
    int         n = sqlv("UPDATE storage.objects SET bucket_id = $3, name = $4, "
                         "updated_at = pg_catalog.now() WHERE bucket_id = $1 AND name = $2",
                         4, args);

    sr->fk_status = 0;
    // No updated row means that the object does not exist or that the role may not see or change
    // it. A name already taken at the destination arrives as a unique violation and becomes 409 in
    // map_error.
    if (n != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return sr_message(sr, "Successfully moved");
}

/* New bytes for (nid, nver) from the source's backend; false when the source is gone. */
bool
blob_copy(StorageReq *sr, const char *sid, const char *sver, const char *nid, const char *nver)
{
    BlobHandle  h;

    if (!blob_open(sr, sid, sver, &h))
        return false;
    if (h.fd >= 0)
    {
        // In the file tree a copy is a second hard link to the same bytes. That is sound because
        // file_put always creates a new file and never writes into an existing version, and
        // removing one name leaves the other usable.
        char       *dir = blob_dir(nid);
        char       *src = blob_file(sid, sver);
        char       *dst = blob_file(nid, nver);

        make_dirs(dir);
        // Noted before the link is made, so a failure from here on leaves nothing behind after the
        // rollback.
        remember(sr, &sr->unlink_abort, nid, nver);
        if (link(src, dst) == 0)
        {
            /* the collector's age limit counts from the moment of linking */
            (void) utimes(dst, NULL);
            fsync_fname_ext(dir, true, false, ERROR);
        }
        else
        {
            // Not every file system has hard links, and an object can have reached the limit on
            // them, so the bytes are then read and written as a new file.
            char       *buf = blob_read(sr, &h, 0, h.size, CurrentMemoryContext);

            file_put(nid, nver, buf, (size_t) h.size);
        }
        blob_close(&h);
        return true;
    }
    blob_close(&h);
    // The handle was closed above, but blob_close keeps s3key, which is still needed as the source
    // of the copy.
    if (h.s3key != NULL)
    {
        char       *key = s3_blob_key(nid, nver);
        MemoryContext old = MemoryContextSwitchTo(sr->resp_cxt);

        /* copied inside the store, never through the worker */
        sr->unlink_abort = lappend(sr->unlink_abort, psprintf("s3:%s", key));
        MemoryContextSwitchTo(old);
        (void) restapi_s3_copy(h.s3key, key, h.size);
        return true;
    }

    // Neither a file nor an S3 key means that the bytes are in the table, and the database copies
    // them without sending them through this process's parameters.
    PrivStep    ps = priv_enter(sr);
    const char *args[4] = {sid, sver, nid, nver};

    (void) sqlv("INSERT INTO storage.object_blobs (object_id, version, data) "
                "SELECT $3::uuid, $4, data FROM storage.object_blobs "
                "WHERE object_id = $1::uuid AND version = $2", 4, args);
    priv_leave(sr, ps);
    return true;
}

// Reads the source row, works out the metadata, checks the target bucket and then copies the bytes
// before it writes the row. Replacing an existing target needs the x-upsert header; without it the
// insert fails on the taken name and the answer is 409.
RestApiResponse *
object_copy(StorageReq *sr)
{
    char       *sb, *sk, *db, *dk;
    Jsonb      *body = body_json(sr->req);
    RestApiResponse *r = move_copy_args(sr, body, &sb, &sk, &db, &dk);
    char       *ups = restapi_req_header(sr->req, "x-upsert");
    bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;
    char       *nver = new_uuid();

    if (r != NULL)
        return r;

    const char *sargs[2] = {sb, sk};

    if (sqlv("SELECT o.id::text, o.version, o.metadata->>'mimetype', o.metadata->>'cacheControl', "
             "o.metadata->>'contentEncoding', o.user_metadata::text, o.metadata->>'eTag' "
             "FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2", 2, sargs) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    // All columns are taken over now, because the next statement replaces the result that val
    // reads from.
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
    bool        copy_meta = jbool(&body->root, "copyMetadata", true, &bad);

    if (!copy_meta)
    {
        JsonbContainer *m = jobject(&body->root, "metadata");

        // With copyMetadata false the user metadata is dropped. Type, cache control and encoding
        // keep the source's values unless the body's metadata object names new ones.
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
    // Judges the values that will be stored, whether they come from the source row or from the
    // body.
    if (mime_base(type) == NULL || !printable_ascii(cache, 255) ||
        (enc != NULL && !printable_ascii(enc, 64)))
        return sr_error(sr, 400, "InvalidRequest", "invalid metadata");
    if (bad)
        return sr_error(sr, 400, "InvalidRequest", "invalid copy options");

    BucketCfg   cfg;
    BlobHandle  h;

    if (!bucket_cfg(sr, db, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if (!blob_open(sr, sid, sver, &h))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    // The size comes from the stored bytes and not from the metadata, so the limit is applied to
    // what is really copied.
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

        // Locks an existing target row, as store_object does. It keeps its id and receives the new
        // version, and its old bytes are given up further down.
        if (sqlv("SELECT o.id::text, o.version FROM storage.objects o "
                 "WHERE o.bucket_id = $1 AND o.name = $2 FOR UPDATE", 2, dargs) == 1)
        {
            eid = val(0, 0);
            ever = val(0, 1);
        }
    }
    char       *nid = eid ? eid : new_uuid();

    if (!blob_copy(sr, sid, sver, nid, nver))
        return sr_error(sr, 404, "NoSuchKey", "Object data not found");
    char       *size_txt = psprintf(INT64_FORMAT, size);

    // Source metadata without an eTag member gives an empty string here, and that is what the
    // copy's row stores.
    if (etag == NULL)
        etag = pstrdup("");
    if (eid != NULL)
    {
        r = update_object_row(sr, eid, nver, etag, size_txt, type, cache, enc, umeta, sr->sub,
                              false);
        if (r != NULL)
            return r;
        // ever is the target's former version, not the source's; the source row and its bytes stay
        // as they are.
        blob_delete_later(sr, eid, ever);
    }
    else
        insert_object_row(sr, nid, db, dk, sr->sub, etag, size_txt, type, cache, enc, umeta,
                          nver, false);
    return key_response(sr, nid, db, dk);
}

/* sortBy of both list forms; NULL or a refusal. */
RestApiResponse *
sort_options(StorageReq *sr, Jsonb *body, bool v2, char **column, char **order, bool *bad)
{
    // Fills in name and asc first, so an absent sortBy or one with a single member works. The flag
    // bad may already be set by the caller's own reads and is judged here together with the new
    // ones.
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
    // The listing functions receive the column as a value, and the names accepted here are the
    // ones the messages list. Version 2 does not sort by last_accessed_at.
    if (!(strcmp(*column, "name") == 0 || strcmp(*column, "updated_at") == 0 ||
          strcmp(*column, "created_at") == 0 ||
          (!v2 && strcmp(*column, "last_accessed_at") == 0)))
        return sr_error(sr, 400, "InvalidRequest",
                        v2 ? "sortBy.column must be name, updated_at or created_at" :
                        "sortBy.column must be name, updated_at, created_at or last_accessed_at");
    if (pg_strcasecmp(*order, "asc") != 0 && pg_strcasecmp(*order, "desc") != 0)
        return sr_error(sr, 400, "InvalidRequest", "sortBy.order must be asc or desc");
    return NULL;
}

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
    // The range test comes before the conversion to int below, so the casts cannot overflow.
    // Fractions are cut, and a limit of 10.7 becomes 10.
    if (bad || !(limit >= 1 && limit <= 10000) || !(offset >= 0 && offset <= 2147483647.0))
        return sr_error(sr, 400, "InvalidRequest", "invalid list options");
    RestApiResponse *r = sort_options(sr, body, false, &column, &order, &bad);

    if (r != NULL)
        return r;
    char       *lim = psprintf("%d", (int) limit);
    char       *off = psprintf("%d", (int) offset);
    // The statement numbers the rows of the listing function and aggregates them in that order,
    // since json_agg alone would promise none. An empty result becomes "[]" instead of NULL.
    const char *args[7] = {bucket, prefix, search, lim, off, column, order};

    (void) sqlv("SELECT COALESCE(pg_catalog.json_agg(pg_catalog.json_build_object('name', l.name, "
                "'id', l.id, 'updated_at', l.updated_at, 'created_at', l.created_at, "
                "'last_accessed_at', l.last_accessed_at, 'metadata', l.metadata) ORDER BY l.ord), "
                "'[]')::text FROM storage.list_objects($1, COALESCE($2, ''), COALESCE($3, ''), "
                "$4::int, $5::int, $6, pg_catalog.lower($7)) WITH ORDINALITY "
                "AS l(name, id, updated_at, created_at, last_accessed_at, metadata, ord)", 7, args);
    return sr_json(sr, 200, val(0, 0));
}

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
    // The cursor is a decimal number of at most ten digits, and an absent or empty one starts at
    // 0. One beyond the range of an int, such as 9999999999, passes here and fails in the cast,
    // which map_error answers with 400.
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

    // An absent list and an empty one are refused alike, so a request without names never turns
    // into a deletion of everything.
    if (bad || names == NIL)
        return sr_error(sr, 400, "InvalidRequest",
                        "prefixes must be a non-empty array of object names");
    if (list_length(names) > 1000)
        return sr_error(sr, 400, "InvalidRequest", "at most 1000 objects can be removed at once");
    // All names are checked before the statement runs, so one bad name refuses the request and
    // deletes nothing.
    foreach(lc, names)
        if (!valid_object_name((const char *) lfirst(lc)))
            return sr_error(sr, 400, "InvalidKey",
                            psprintf("Invalid key: %s", (const char *) lfirst(lc)));

    const char *args[2] = {bucket, json_array_of(names)};
    // One statement deletes the rows and returns what the answer and the clean-up need. Names that
    // do not exist, or that the role may not delete, are simply missing from the answer.
    int         n = sqlv("WITH d AS (DELETE FROM storage.objects o WHERE o.bucket_id = $1 AND "
                         "o.name = ANY (ARRAY(SELECT pg_catalog.jsonb_array_elements_text($2::jsonb))) "
                         "RETURNING o.*) SELECT o.id::text, o.version, pg_catalog.json_build_object("
                         "'name', o.name, 'id', o.id, 'bucket_id', o.bucket_id, "
                         "'owner', COALESCE(o.owner_id, o.owner::text), 'owner_id', o.owner_id, "
                         "'version', o.version, 'created_at', o.created_at, "
                         "'updated_at', o.updated_at, 'last_accessed_at', o.last_accessed_at, "
                         "'metadata', o.metadata, 'user_metadata', o.user_metadata)::text FROM d o",
                         2, args);
    // Kept in a variable because SPI_tuptable changes with the next statement, and
    // blob_delete_later runs some.
    SPITupleTable *tt = SPI_tuptable;
    StringInfoData out;
    List       *gone = NIL;

    initStringInfo(&out);
    appendStringInfoChar(&out, '[');
    for (int i = 0; i < n; i++)
    {
        if (i > 0)
            appendStringInfoChar(&out, ',');
        appendStringInfoString(&out, SPI_getvalue(tt->vals[i], tt->tupdesc, 3));
        // Id and version go into the list as neighbours, so n deleted objects give 2n entries and
        // the loop below advances by two.
        gone = lappend(gone, SPI_getvalue(tt->vals[i], tt->tupdesc, 1));
        gone = lappend(gone, SPI_getvalue(tt->vals[i], tt->tupdesc, 2));
    }
    appendStringInfoChar(&out, ']');
    RestApiResponse *resp = sr_json(sr, 200, out.data);

    for (int i = 0; i + 1 < list_length(gone); i += 2)
        blob_delete_later(sr, (const char *) list_nth(gone, i), (const char *) list_nth(gone, i + 1));
    return resp;
}

/* ====================================================================== */
/* Authentication, routing and the request frame                          */
/* ====================================================================== */

RestApiResponse *
sr_auth(StorageReq *sr)
{
    // Authentication answers NULL on success. A refusal comes in the shape used by the other
    // routes, so its message is taken out and wrapped in the storage error form with the same
    // status.
    RestApiResponse *ref = restapi_authenticate(sr->req, "Storage API");

    if (ref != NULL)
    {
        const char *msg = "unauthorized";

        if (ref->body != NULL && ref->body_len > 0)
        {
            Jsonb      *jb = parse_json_object(pnstrdup(ref->body, ref->body_len));
            bool        bad = false;
            char       *e = jb ? jstr(&jb->root, "error", &bad) : NULL;

            if (e != NULL)
                msg = e;
        }
        return sr_error(sr, ref->status_code,
                        ref->status_code == 401 ? "InvalidJWT" : "AccessDenied", msg);
    }
    // From here on the request runs as its role. Setting role makes priv_off effective, and priv =
    // false records that the privileged mode is over.
    sr->role = MemoryContextStrdup(sr->resp_cxt, sr->req->role);
    sr->priv = false;
    // Undoes the pinned search path of storage_work, which holds until the role is known.
    exec_utility("SET LOCAL search_path TO DEFAULT");
    // The second argument true makes a missing setting NULL instead of an error. A token without a
    // subject gives an empty string, which owner_expr stores as no owner.
    if (sqlv("SELECT pg_catalog.current_setting('request.jwt.claim.sub', true)", 0, NULL) == 1)
    {
        char       *s = val(0, 0);

        sr->sub = MemoryContextStrdup(sr->resp_cxt, s ? s : "");
    }
    return NULL;
}

bool
starts(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// HEAD is routed like GET, and the serving functions leave out the body by testing the method
// themselves.
bool
is_get(const RestApiRequest *req)
{
    return strcmp(req->method, "GET") == 0 || strcmp(req->method, "HEAD") == 0;
}

RestApiResponse *
method_not_allowed(StorageReq *sr)
{
    return sr_error(sr, 405, "MethodNotAllowed", "Method not allowed");
}

RestApiResponse *
route_not_found(StorageReq *sr)
{
    return sr_error(sr, 404, "NotFound", "Route not found");
}

/* An authenticated download or information request on one object. */
RestApiResponse *
download(StorageReq *sr, const char *bucket, const char *name, bool public_route)
{
    ObjRow      row;
    // Public routes do not pass through sr_auth, so their statements run privileged and no policy
    // filters the rows. The condition on the bucket's public flag is what limits them and must not
    // be dropped.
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

    // The row is looked up before the parameters are parsed, so a missing object answers 404 even
    // when the transformation is invalid too.
    if (!fetch_objrow(sql, bucket, name, &row))
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    if ((r = query_transform(sr, &t)) != NULL)
        return r;
    return serve_image(sr, &row, name, &t);
}

RestApiResponse *
delete_one(StorageReq *sr, const char *bucket, const char *name)
{
    const char *args[2] = {bucket, name};

    // Id and version come from the deleted row itself, so the bytes given up are those of the
    // version that was really removed.
    if (sqlv("DELETE FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2 "
             "RETURNING o.id::text, o.version", 2, args) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    char       *id = val(0, 0);
    char       *version = val(0, 1);

    blob_delete_later(sr, id, version);
    return sr_message(sr, "Successfully deleted");
}

/* ====================================================================== */
/* Buckets                                                                */
/* ====================================================================== */

/* The member itself, JSON null included, so that a present null can clear a setting. */
JsonbValue *
jraw(JsonbContainer *c, const char *key)
{
    return getKeyJsonValueFromContainer(c, key, strlen(key), NULL);
}

/* A size such as 10485760, "10 MB" or "1.5kb"; false when it is not one. */
bool
parse_size_text(const char *s, double *out)
{
    const char *p = s;
    const char *digits = p;
    double      v;
    char       *end;

    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '.')
    {
        p++;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    // Refuses text without any digit, the empty string and a lone "." included, while "5." and
    // ".5" pass.
    if (p == digits || (p == digits + 1 && *digits == '.'))
        return false;
    errno = 0;
    // The number is copied out first, so strtod sees nothing of the unit behind it.
    v = strtod(pnstrdup(digits, p - digits), &end);
    if (errno != 0 || !std::isfinite(v))
        return false;
    while (*p == ' ')
        p++;
    if (*p != '\0')
    {
        // Units are powers of 1024 and are matched without regard to case: "10 MB" is 10485760 and
        // "1.5kb" is 1536. A number without a unit counts bytes.
        static const struct { const char *unit; double mul; } units[] = {
            {"B", 1.0}, {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0},
            {"TB", 1099511627776.0}
        };
        bool        known = false;

        for (const auto &u : units)
            if (pg_strcasecmp(p, u.unit) == 0)
            {
                v *= u.mul;
                if (!std::isfinite(v))
                    return false;
                known = true;
                break;
            }
        if (!known)
            return false;
    }
    *out = v;
    return true;
}

RestApiResponse *
bucket_options(StorageReq *sr, JsonbContainer *jb, int64 *limit, bool *limit_set,
               char **types_json, bool *types_set)
{
    // Each of the two settings has a flag saying that the member was present. Present with null
    // means that the setting is cleared, and absent means that bucket_update keeps the old value,
    // so jraw is used here and not jget.
    JsonbValue *v = jraw(jb, "file_size_limit");

    *limit = 0;
    *limit_set = v != NULL;
    *types_json = NULL;
    if (v != NULL && v->type != jbvNull)
    {
        double      d = -1;
        bool        ok = false;

        if (v->type == jbvNumeric)
            ok = numeric_double(v->val.numeric, &d);
        else if (v->type == jbvString)
            ok = parse_size_text(pnstrdup(v->val.string.val, v->val.string.len), &d);
        // Written as a negated comparison, and with an upper bound of 2^62, so the cast to int64
        // below is defined for whatever gets through.
        if (!ok || !(d >= 0) || d > 4611686018427387904.0)
            return sr_error(sr, 400, "InvalidRequest", "invalid file_size_limit");
        *limit = (int64) d;
        if (*limit > (int64) restapi_storage_max_file_size * 1024)
            return sr_error(sr, 413, "EntityTooLarge",
                            "file_size_limit exceeds the server limit (wirehall.storage_max_file_size)");
    }

    v = jraw(jb, "allowed_mime_types");
    *types_set = v != NULL;
    if (v != NULL && v->type != jbvNull)
    {
        List       *types = NIL;

        if (v->type != jbvBinary || !JsonContainerIsArray(v->val.binary.data))
            return sr_error(sr, 400, "InvalidRequest", "allowed_mime_types must be an array of strings");
        uint32      n = JsonContainerSize(v->val.binary.data);

        for (uint32 i = 0; i < n; i++)
        {
            JsonbValue *e = getIthJsonbValueFromContainer(v->val.binary.data, i);

            if (e == NULL || e->type != jbvString)
                return sr_error(sr, 400, "InvalidRequest",
                                "allowed_mime_types must be an array of strings");
            types = lappend(types, pnstrdup(e->val.string.val, e->val.string.len));
        }
        foreach_ptr(char, t, types)
        {
            bool        ok = strcmp(t, "*") == 0 || strcmp(t, "*/*") == 0 ||
                (strpbrk(t, "; ") == NULL && mime_base(t) != NULL);

            if (!ok)
                return sr_error(sr, 400, "InvalidRequest", psprintf("invalid mime type \"%s\"", t));
        }
        // An empty array leaves *types_json NULL, the same as null, and both end as a bucket that
        // accepts any type.
        if (types != NIL)
            *types_json = json_array_of(types);
    }
    return NULL;
}

RestApiResponse *
bucket_create(StorageReq *sr)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    char       *id = jstr(&body->root, "id", &bad);
    char       *name = jstr(&body->root, "name", &bad);
    JsonbValue *pv = jget(&body->root, "public");
    bool        is_public = false;

    if (pv != NULL)
    {
        // Wants a real JSON boolean; the strings "true" and "false", which jbool accepts in an
        // update, are refused here.
        if (pv->type == jbvBool)
            is_public = pv->val.boolean;
        else
            bad = true;
    }
    // Either member alone is enough and stands for both, because id and name hold the same value
    // in the row.
    if (!bad && id != NULL && name != NULL && strcmp(id, name) != 0)
        return sr_error(sr, 400, "InvalidRequest", "name must equal id");
    if (id == NULL)
        id = name;
    if (bad || id == NULL)
        return sr_error(sr, 400, "InvalidRequest", "id is required");
    if (!valid_bucket_id(id))
        return sr_error(sr, 400, "InvalidRequest",
                        "Bucket name invalid: use 1-100 letters, digits, '.', '_' or '-' "
                        "(and not a reserved route name)");
    JsonbValue *tv = jget(&body->root, "type");

    if (tv != NULL && tv->type == jbvString &&
        !(tv->val.string.len == 8 && memcmp(tv->val.string.val, "STANDARD", 8) == 0))
        return sr_error(sr, 400, "NotSupported", "only STANDARD buckets are supported");

    int64       limit;
    bool        limit_set,
                types_set;
    char       *types_json;
    RestApiResponse *r = bucket_options(sr, &body->root, &limit, &limit_set, &types_json,
                                        &types_set);

    if (r != NULL)
        return r;
    // Runs as the request's role, so the policies on storage.buckets decide who may create one. A
    // limit of 0 is stored as NULL, and an id already in use comes back as 409 through map_error.
    const char *args[5] = {id, sr->sub, is_public ? "true" : "false",
                           psprintf(INT64_FORMAT, limit), types_json};

    (void) sqlv("INSERT INTO storage.buckets (id, name, owner, owner_id, public, file_size_limit, "
                "allowed_mime_types) VALUES ($1, $1, CASE WHEN $2 ~* "
                "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN $2::uuid END, "
                "NULLIF($2, ''), $3::boolean, NULLIF($4::bigint, 0), CASE WHEN $5 IS NULL OR "
                "$5 = '[]' THEN NULL ELSE ARRAY(SELECT pg_catalog.jsonb_array_elements_text("
                "$5::jsonb)) END)", 5, args);

    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"name\": ");
    restapi_json_escape(&b, id);
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

/* The leading integer of a query value: optional sign and digits, 0 without digits. */
int64
leading_int(const char *s)
{
    bool        neg = false;
    int64       v = 0;

    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    /* anything past int range reads as the range's end; the statement takes an int */
    for (; *s >= '0' && *s <= '9'; s++)
        if (v <= PG_INT32_MAX)
            v = v * 10 + (*s - '0');
    // "12abc" reads as 12, "-5" as -5, "abc" as 0 and "99999999999" as 2147483647. The loop above
    // stops adding digits once v is past the int range, so the 64-bit value cannot overflow
    // however long the text is.
    if (v > PG_INT32_MAX)
        v = PG_INT32_MAX;
    return neg ? -v : v;
}

RestApiResponse *
bucket_list(StorageReq *sr)
{
    char       *limit = query_param(sr->req, "limit");
    char       *offset = query_param(sr->req, "offset");
    char       *search = query_param(sr->req, "search");
    char       *col = query_param(sr->req, "sortColumn");
    char       *ord = query_param(sr->req, "sortOrder");
    const char *lim_txt = NULL;
    const char *off_txt = "0";

    if (limit != NULL)
    {
        int64       l = leading_int(limit);

        if (l < 1)
            return sr_error(sr, 400, "InvalidRequest", "invalid limit");
        // Without a limit the parameter stays NULL, and LIMIT NULL returns all rows.
        lim_txt = psprintf(INT64_FORMAT, l);
    }
    if (offset != NULL)
    {
        int64       o = leading_int(offset);

        if (o < 0)
            return sr_error(sr, 400, "InvalidRequest", "invalid offset");
        off_txt = psprintf(INT64_FORMAT, o);
    }
    if (col == NULL)
        col = pstrdup("name");
    // The column and the order are written into the SQL text, where a parameter cannot stand, so
    // they must come from this fixed list and from the two constants below.
    if (!(strcmp(col, "id") == 0 || strcmp(col, "name") == 0 || strcmp(col, "created_at") == 0 ||
          strcmp(col, "updated_at") == 0))
        return sr_error(sr, 400, "InvalidRequest",
                        "sortColumn must be id, name, created_at or updated_at");
    const char *order;

    if (ord == NULL || pg_strcasecmp(ord, "asc") == 0)
        order = "ASC";
    else if (pg_strcasecmp(ord, "desc") == 0)
        order = "DESC";
    else
        return sr_error(sr, 400, "InvalidRequest", "sortOrder must be asc or desc");

    const char *args[3] = {search, lim_txt, off_txt};
    // The id as second sort key gives equal values a fixed order, so pages taken with LIMIT and
    // OFFSET fit together. Percent signs are doubled because the text is a format, and like_escape
    // keeps wildcards in the search text literal.
    char       *sql = psprintf(
        "SELECT COALESCE(pg_catalog.json_agg(x.j ORDER BY x.ord), '[]')::text FROM (SELECT "
        "pg_catalog.json_build_object('id', b.id, 'name', b.name, 'owner', "
        "COALESCE(b.owner_id, b.owner::text, ''), 'owner_id', b.owner_id, 'public', b.public, "
        "'type', 'STANDARD', 'file_size_limit', b.file_size_limit, 'allowed_mime_types', "
        "b.allowed_mime_types, 'created_at', b.created_at, 'updated_at', b.updated_at) AS j, "
        "pg_catalog.row_number() OVER (ORDER BY b.%s %s, b.id) AS ord FROM storage.buckets b "
        "WHERE $1 IS NULL OR b.name ILIKE '%%' || storage.like_escape($1) || '%%' "
        "ORDER BY b.%s %s, b.id LIMIT $2::int OFFSET $3::int) x",
        quote_identifier(col), order, quote_identifier(col), order);

    (void) sqlv(sql, 3, args);
    return sr_json(sr, 200, val(0, 0));
}

RestApiResponse *
bucket_get(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    // Runs as the request's role, so a bucket that its policies hide is answered as not found.
    if (sqlv("SELECT pg_catalog.json_build_object('id', b.id, 'name', b.name, 'owner', "
             "COALESCE(b.owner_id, b.owner::text, ''), 'owner_id', b.owner_id, 'public', b.public, "
             "'type', 'STANDARD', 'file_size_limit', b.file_size_limit, 'allowed_mime_types', "
             "b.allowed_mime_types, 'created_at', b.created_at, 'updated_at', b.updated_at)::text "
             "FROM storage.buckets b WHERE b.id = $1", 1, args) != 1)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    return sr_json(sr, 200, val(0, 0));
}

RestApiResponse *
bucket_update(StorageReq *sr, const char *id)
{
    Jsonb      *body = body_json(sr->req);
    bool        bad = false;

    if (body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    // For public, null counts as absent and keeps the stored value, unlike the two other settings,
    // where null clears.
    bool        public_set = jget(&body->root, "public") != NULL;
    bool        is_public = jbool(&body->root, "public", false, &bad);

    if (bad)
        return sr_error(sr, 400, "InvalidRequest", "public must be a boolean");
    int64       limit;
    bool        limit_set,
                types_set;
    char       *types_json;
    RestApiResponse *r = bucket_options(sr, &body->root, &limit, &limit_set, &types_json,
                                        &types_set);

    if (r != NULL)
        return r;
    const char *args[7] = {id, public_set ? "true" : "false", is_public ? "true" : "false",
                           limit_set ? "true" : "false", psprintf(INT64_FORMAT, limit),
                           types_set ? "true" : "false", types_json};

    // Each column is guarded by its own flag parameter, so one statement serves any combination of
    // members. No row means that the bucket is missing or that the role may not update it.
    if (sqlv("UPDATE storage.buckets b SET public = CASE WHEN $2::boolean THEN $3::boolean "
             "ELSE b.public END, file_size_limit = CASE WHEN $4::boolean THEN "
             "NULLIF($5::bigint, 0) ELSE b.file_size_limit END, allowed_mime_types = CASE WHEN "
             "$6::boolean THEN (CASE WHEN $7 IS NULL OR $7 = '[]' THEN NULL ELSE "
             "ARRAY(SELECT pg_catalog.jsonb_array_elements_text($7::jsonb)) END) ELSE "
             "b.allowed_mime_types END, updated_at = pg_catalog.now() WHERE b.id = $1",
             7, args) != 1)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    return sr_message(sr, "Successfully updated");
}

bool
bucket_visible(const char *id)
{
    const char *args[1] = {id};

    // Asks as the request's role. bucket_empty and bucket_delete use it to tell a bucket that the
    // role cannot see from one whose rows it cannot delete.
    return sqlv("SELECT 1 FROM storage.buckets b WHERE b.id = $1", 1, args) == 1;
}

RestApiResponse *
bucket_empty(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    if (!bucket_visible(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    // Removes the objects that the role may delete; others stay, and the answer is the same.
    int         n = sqlv("DELETE FROM storage.objects o WHERE o.bucket_id = $1 "
                         "RETURNING o.id::text, o.version", 1, args);
    // Held in a variable, since blob_delete_later runs statements of its own inside the loop and
    // replaces SPI_tuptable while the rows are still being read.
    SPITupleTable *tt = SPI_tuptable;

    for (int i = 0; i < n; i++)
        blob_delete_later(sr, SPI_getvalue(tt->vals[i], tt->tupdesc, 1),
                          SPI_getvalue(tt->vals[i], tt->tupdesc, 2));
    return sr_message(sr, "Successfully emptied");
}

RestApiResponse *
bucket_delete(StorageReq *sr, const char *id)
{
    const char *args[1] = {id};

    if (!bucket_visible(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    /* objects the role cannot see still keep the bucket */
    PrivStep    ps = priv_enter(sr);
    bool        nonempty = sqlv("SELECT 1 FROM storage.objects o WHERE o.bucket_id = $1 LIMIT 1",
                                1, args) > 0;

    priv_leave(sr, ps);
    if (nonempty)
        return sr_error(sr, 409, "InvalidRequest", "The bucket you tried to delete is not empty");
    // An object added between the test above and the deletion makes the foreign key refuse it.
    // These fields give that case the same answer as the test, 409.
    sr->fk_status = 409;
    sr->fk_code = "InvalidRequest";
    sr->fk_message = "The bucket you tried to delete is not empty";
    int         n = sqlv("DELETE FROM storage.buckets b WHERE b.id = $1", 1, args);

    sr->fk_status = 0;
    // The bucket was visible a moment ago, so a deletion without a row points to a policy and is
    // answered with 403 instead of 404.
    if (n != 1)
        return sr_error(sr, 403, "AccessDenied", "You do not have permission to delete this bucket");
    return sr_message(sr, "Successfully deleted");
}

RestApiResponse *
bucket_route(StorageReq *sr)
{
    const char *route = sr->route;
    const char *m = sr->req->method;

    if (strcmp(route, "bucket") == 0 || strcmp(route, "bucket/") == 0)
    {
        if (strcmp(m, "POST") == 0)
            return bucket_create(sr);
        if (is_get(sr->req))
            return bucket_list(sr);
        return method_not_allowed(sr);
    }
    // Skips "bucket/", seven characters; the two forms without an id were handled above.
    const char *raw = route + 7;
    const char *slash = strchr(raw, '/');
    bool        empty = slash != NULL;

    // What may follow the id is exactly "/empty". A trailing slash alone, as in "bucket/a/", is an
    // unknown route.
    if (slash != NULL && strcmp(slash, "/empty") != 0)
        return route_not_found(sr);
    char       *id = pct_decode(raw, slash ? (size_t) (slash - raw) : strlen(raw), false);

    // An id that could never have been created is answered like one that does not exist.
    if (id == NULL || !valid_bucket_id(id))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    if (empty)
        return strcmp(m, "POST") == 0 ? bucket_empty(sr, id) : method_not_allowed(sr);
    if (is_get(sr->req))
        return bucket_get(sr, id);
    if (strcmp(m, "PUT") == 0)
        return bucket_update(sr, id);
    if (strcmp(m, "DELETE") == 0)
        return bucket_delete(sr, id);
    return method_not_allowed(sr);
}

/* ====================================================================== */
/* Signed URLs                                                            */
/* ====================================================================== */

/* Keeps signed-URL tokens from ever passing as API tokens, and the reverse. */
constexpr char kSignLabel[] = "wirehall-storage-signed-url";
constexpr char kNoSecret[] = "signed URLs need wirehall.jwt_secret (at least 32 characters)";
// Seconds, so a signed upload URL can be used for two hours; unlike a download URL, its lifetime
// is not chosen by the client.
constexpr int kUploadLifetime = 7200;

bool
sign_secret_ok(void)
{
    // Asked before a token is made and before one is checked, so no token is ever signed or
    // accepted with a missing or short secret.
    return restapi_jwt_secret != NULL && strlen(restapi_jwt_secret) >= 32;
}

char *
sign_key(void)
{
    return psprintf("%s:%s", kSignLabel, restapi_jwt_secret);
}

long long
unix_now(void)
{
    // Server timestamps count microseconds from 2000-01-01, and 946684800 is the number of seconds
    // between 1970-01-01 and that day. Token times need the Unix epoch.
    return (long long) (GetCurrentTimestamp() / USECS_PER_SEC) + 946684800LL;
}

// Builds and signs the claims of a signed URL. url binds the token to one object and typ to one
// use; owner and upsert are present in upload tokens, and transform in tokens for rendered images.
// For an iat of 1000 and expires of 60, exp is 1060.
char *
make_token_ex(const char *typ, const char *bucket, const char *name, int expires,
              const char *owner, bool upsert, const char *transform)
{
    StringInfoData p;
    long long   iat = unix_now();

    initStringInfo(&p);
    appendStringInfoString(&p, "{\"url\":");
    restapi_json_escape(&p, psprintf("%s/%s", bucket, name));
    appendStringInfoString(&p, ",\"typ\":");
    restapi_json_escape(&p, typ);
    appendStringInfo(&p, ",\"iat\":%lld,\"exp\":%lld", iat, iat + expires);
    if (owner != NULL)
    {
        appendStringInfoString(&p, ",\"owner\":");
        restapi_json_escape(&p, owner);
        appendStringInfo(&p, ",\"upsert\":%s", upsert ? "true" : "false");
    }
    if (transform != NULL)
    {
        appendStringInfoString(&p, ",\"transform\":");
        restapi_json_escape(&p, transform);
    }
    appendStringInfoChar(&p, '}');
    return restapi_jwt_sign(p.data, sign_key());
}

// Checks a token against the route it arrived on and hands out its claims. The signature comes
// first, since nothing in the payload may be believed before that, then the use, the expiry and
// the object.
RestApiResponse *
check_token(StorageReq *sr, const char *typ, const char *bucket, const char *name, Jsonb **claims)
{
    char       *token = query_param(sr->req, "token");
    char       *payload = NULL;
    const char *err = NULL;
    bool        bad = false;
    double      exp = 0;

    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    if (token == NULL || token[0] == '\0')
        return sr_error(sr, 400, "InvalidSignature", "Missing token");
    Jsonb      *jb = restapi_jwt_decode(token, sign_key(), &payload, &err) ?
        parse_json_object(payload) : NULL;
    char       *url = jb ? jstr(&jb->root, "url", &bad) : NULL;
    char       *got = jb ? jstr(&jb->root, "typ", &bad) : NULL;
    JsonbValue *ev = jb ? jget(&jb->root, "exp") : NULL;

    // Comparing typ keeps a download token from being used for an upload and the reverse. The
    // failures here share one message, so the answer does not tell which claim was wrong.
    if (jb == NULL || bad || url == NULL || got == NULL || strcmp(got, typ) != 0 ||
        ev == NULL || ev->type != jbvNumeric || !numeric_double(ev->val.numeric, &exp))
        return sr_error(sr, 400, "InvalidSignature", "Invalid signature");
    // The token is still good during the second named by exp and is refused afterwards.
    if ((double) unix_now() > exp)
        return sr_error(sr, 400, "InvalidJWT", "jwt expired");
    // The text is put together exactly as in make_token_ex, from the decoded bucket and name, so
    // the way the client encoded the path makes no difference.
    if (strcmp(url, psprintf("%s/%s", bucket, name)) != 0)
        return sr_error(sr, 400, "InvalidSignature", "The signature does not match this object");
    *claims = jb;
    return NULL;
}

int
expires_in(JsonbContainer *c, bool *ok)
{
    JsonbValue *v = jget(c, "expiresIn");
    double      d = 0;

    *ok = false;
    if (v == NULL)
        return 0;
    if (v->type == jbvNumeric)
    {
        if (!numeric_double(v->val.numeric, &d))
            return 0;
    }
    else if (v->type == jbvString)
    {
        char       *s = pnstrdup(v->val.string.val, v->val.string.len);
        char       *end;

        // strtod would also take leading blanks, hexadecimal numbers, "inf" and "nan"; restricting
        // the characters first excludes them.
        if (s[0] == '\0' || strspn(s, "0123456789.+-eE") != strlen(s))
            return 0;
        d = strtod(s, &end);
        if (*end != '\0')
            return 0;
    }
    else
        return 0;
    // Allows 1 second to 315360000 seconds, which is 3650 days. A fraction is cut on return, so
    // 90.9 means 90.
    if (!(d >= 1 && d < 315360001))
        return 0;
    *ok = true;
    return (int) d;
}

/* The body of both creating routes up to the secret check; NULL when it passes. */
RestApiResponse *
sign_request(StorageReq *sr, Jsonb **body, int *expires)
{
    bool        ok;

    *body = body_json(sr->req);
    if (*body == NULL)
        return sr_error(sr, 400, "InvalidRequest", "invalid JSON body");
    *expires = expires_in(&(*body)->root, &ok);
    if (!ok)
        return sr_error(sr, 400, "InvalidRequest", "expiresIn must be a positive number of seconds");
    return NULL;
}

/*
 * Bucket and name percent-encoded segment by segment, "/" kept: a name with
 * "?", "#", "%" or a space must come back to the same object.
 */
char *
url_path(const char *bucket, const char *name)
{
    const char *parts[] = {bucket, name};
    StringInfoData b;

    initStringInfo(&b);
    for (int i = 0; i < 2; i++)
    {
        if (i > 0)
            appendStringInfoChar(&b, '/');
        for (const unsigned char *p = (const unsigned char *) parts[i]; *p; p++)
        {
            // The slash is in the kept set, so the segments of a name stay visible: "a b/c?.png"
            // becomes "a%20b/c%3F.png". split_object decodes it to the same name again.
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                (*p >= '0' && *p <= '9') || strchr("-._~!$&'()*+,;=:@/", *p) != NULL)
                appendStringInfoChar(&b, (char) *p);
            else
                appendStringInfo(&b, "%%%02X", *p);
        }
    }
    return b.data;
}

char *
download_url(const char *bucket, const char *name, const char *token)
{
    // The path starts below the storage prefix and leads to the "object/sign/" route of dispatch.
    // The token is added as it is, and only the path is percent-encoded.
    return psprintf("/object/%s/%s?token=%s", "sign", url_path(bucket, name), token);
}

RestApiResponse *
object_sign(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *body;
    int         expires;
    RestApiResponse *r = sign_request(sr, &body, &expires);

    if (r != NULL)
        return r;
    JsonbValue *tv = jraw(&body->root, "transform");
    char       *transform = NULL;

    // A null transformation is the same as none and gives an ordinary download URL.
    if (tv != NULL && tv->type == jbvNull)
        tv = NULL;
    if (tv != NULL)
    {
        RestApiImageTransform t;
        const char *msg = restapi_image_parse_jsonb(&t, tv);

        if (msg != NULL)
            return sr_error(sr, 400, "InvalidRequest", msg);
        // The canonical text goes into the token, so signed_render can rebuild the transformation
        // and compare it with query parameters as plain strings.
        transform = restapi_image_canonical(&t);
    }
    if (jraw(&body->root, "versionId") != NULL)
        return sr_error(sr, 400, "NotSupported", "object versioning is not supported");
    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    const char *args[2] = {bucket, name};

    // Looks the object up as the request's role. This is the permission check of the signed URL:
    // the download itself runs privileged and asks for no role any more.
    if (sqlv("SELECT 1 FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2", 2, args) != 1)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");

    StringInfoData b;

    initStringInfo(&b);
    char       *token = make_token_ex("storage-url", bucket, name, expires, NULL, false, transform);

    appendStringInfoString(&b, "{\"signedURL\": ");
    restapi_json_escape(&b, transform != NULL ?
                        psprintf("/render/image/sign/%s?token=%s", url_path(bucket, name), token) :
                        download_url(bucket, name, token));
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

RestApiResponse *
object_sign_many(StorageReq *sr, const char *bucket)
{
    Jsonb      *body;
    int         expires;
    bool        present = false;
    bool        bad = false;
    RestApiResponse *r = sign_request(sr, &body, &expires);

    if (r != NULL)
        return r;
    List       *paths = jstrlist(&body->root, "paths", &present, &bad);

    // Limits the list to 1000 entries and refuses an empty one before the secret is looked at or a
    // statement runs.
    if (bad || paths == NIL || list_length(paths) > 1000)
        return sr_error(sr, 400, "InvalidRequest", "paths must be an array of 1 to 1000 object names");
    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    const char *args[2] = {bucket, json_array_of(paths)};
    // WITH ORDINALITY and the ORDER BY return one row per path in the order of the request, so row
    // i belongs to path i, duplicates included.
    int         n = sqlv("SELECT EXISTS (SELECT 1 FROM storage.objects o WHERE o.bucket_id = $1 "
                         "AND o.name = p.p) FROM pg_catalog.jsonb_array_elements_text($2::jsonb) "
                         "WITH ORDINALITY AS p(p, ord) ORDER BY p.ord", 2, args);
    SPITupleTable *tt = SPI_tuptable;
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoChar(&b, '[');
    for (int i = 0; i < n && i < list_length(paths); i++)
    {
        const char *path = (const char *) list_nth(paths, i);
        char       *flag = SPI_getvalue(tt->vals[i], tt->tupdesc, 1);
        // An invalid or unseen path gets an error entry of its own in the answer, and the other
        // paths are still signed.
        bool        found = flag != NULL && strcmp(flag, "t") == 0 && valid_object_name(path);

        if (i > 0)
            appendStringInfoChar(&b, ',');
        appendStringInfoString(&b, "{\"error\": ");
        if (found)
        {
            appendStringInfoString(&b, "null, \"path\": ");
            restapi_json_escape(&b, path);
            appendStringInfoString(&b, ", \"signedURL\": ");
            restapi_json_escape(&b, download_url(bucket, path,
                                                 make_token_ex("storage-url", bucket, path,
                                                               expires, NULL, false, NULL)));
        }
        else
        {
            restapi_json_escape(&b, "Either the object does not exist or you do not have access to it");
            appendStringInfoString(&b, ", \"path\": ");
            restapi_json_escape(&b, path);
            appendStringInfoString(&b, ", \"signedURL\": null");
        }
        appendStringInfoChar(&b, '}');
    }
    appendStringInfoChar(&b, ']');
    return sr_json(sr, 200, b.data);
}

/* Whether the request's role could write the object now; the rows never stay. */
RestApiResponse *
try_insert(StorageReq *sr, const char *bucket, const char *name, bool upsert)
{
    MemoryContext cxt = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    const char *upd_args[2] = {bucket, name};
    const char *ins_args[3] = {bucket, name, sr->sub};
    // Set inside PG_TRY and read after a possible jump, hence volatile; the same goes for the
    // pointer e.
    volatile bool touched = false;
    ErrorData  *volatile e = NULL;

    // The attempt runs in a subtransaction that is rolled back on success as well as on failure.
    // The policies and constraints are thereby tested by the real statements, and the outer
    // transaction stays usable after an error.
    BeginInternalSubTransaction(NULL);
    MemoryContextSwitchTo(cxt);
    PG_TRY();
    {
        // The update comes first, because the insert that follows is bound to fail on an existing
        // name. Whether a row was touched then tells a permitted overwrite from a forbidden one.
        if (upsert)
            touched = sqlv("UPDATE storage.objects SET owner = owner WHERE bucket_id = $1 "
                           "AND name = $2", 2, upd_args) > 0;
        (void) sqlv("INSERT INTO storage.objects (bucket_id, name, owner, owner_id, metadata) "
                    "VALUES ($1, $2, CASE WHEN $3 ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                    "[0-9a-f]{4}-[0-9a-f]{12}$' THEN $3::uuid END, NULLIF($3, ''), '{}')",
                    3, ins_args);
    }
    PG_CATCH();
    {
        // The context must be left first, since the error data may not be copied while still in
        // the error context, and the copy has to outlive FlushErrorState.
        MemoryContextSwitchTo(cxt);
        e = CopyErrorData();
        FlushErrorState();
    }
    PG_END_TRY();
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(cxt);
    // The rollback leaves another resource owner in place, so the saved one is put back for the
    // statements that follow.
    CurrentResourceOwner = owner;

    if (e == NULL)
        return NULL;
    if (e->sqlerrcode == ERRCODE_UNIQUE_VIOLATION)
    {
        // The name is taken, but the role could update the row, so an upload with upsert would
        // succeed and the check passes. Without a touched row the policies forbid the overwrite,
        // which gives 403.
        if (upsert && touched)
            return NULL;
        if (upsert)
            return sr_error(sr, 403, "AccessDenied",
                            "new row violates row-level security policy (UPDATE of the existing object)");
        return sr_error(sr, 409, "Duplicate", "The resource already exists");
    }
    if (e->sqlerrcode == ERRCODE_INSUFFICIENT_PRIVILEGE)
        return sr_error(sr, 403, "AccessDenied", e->message ? e->message : "permission denied");
    if (e->sqlerrcode == ERRCODE_FOREIGN_KEY_VIOLATION)
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    // Anything else is not an answer about permission and goes on to map_error through the usual
    // error path.
    ReThrowError(e);
}

RestApiResponse *
object_upload_sign(StorageReq *sr, const char *bucket, const char *name)
{
    char       *ups = restapi_req_header(sr->req, "x-upsert");
    bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;
    BucketCfg   cfg;
    RestApiResponse *r;

    if (!sign_secret_ok())
        return sr_error(sr, 500, "InternalError", kNoSecret);
    if (!bucket_cfg(sr, bucket, &cfg))
        return sr_error(sr, 404, "NoSuchBucket", "Bucket not found");
    // The role's right to write is tested now, because signed_upload runs privileged and does not
    // test it again.
    if ((r = try_insert(sr, bucket, name, upsert)) != NULL)
        return r;
    // The subject and the upsert choice are fixed in the token, so whoever uses the URL can change
    // neither the recorded owner nor whether an object may be replaced.
    char       *token = make_token_ex("storage-upload", bucket, name, kUploadLifetime, sr->sub,
                                      upsert, NULL);
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"url\": ");
    restapi_json_escape(&b, psprintf("/object/%s/%s?token=%s", "upload/sign",
                                     url_path(bucket, name), token));
    appendStringInfoString(&b, ", \"token\": ");
    restapi_json_escape(&b, token);
    appendStringInfoChar(&b, '}');
    return sr_json(sr, 200, b.data);
}

RestApiResponse *
signed_download(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    ObjRow      row;
    RestApiResponse *r = check_token(sr, "storage-url", bucket, name, &claims);

    if (r != NULL)
        return r;
    // A token for a rendered image must not give access to the original bytes, so it is refused on
    // this route.
    if (jraw(&claims->root, "transform") != NULL)
        return sr_error(sr, 400, "InvalidSignature",
                        "This token is for a transformed image (/render/image/sign/)");
    // Query parameters lie outside the signature. Accepting them would let the holder of a URL ask
    // for renderings that nobody signed.
    if (has_transform_params(sr))
        return sr_error(sr, 400, "InvalidRequest",
                            "transformations of a signed URL must be signed: pass transform "
                            "when creating the signed URL");
    PrivStep    ps = priv_enter(sr);
    bool        found = fetch_objrow(kObjRowSql, bucket, name, &row);

    priv_leave(sr, ps);
    if (!found)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return serve_object(sr, &row, name);
}

RestApiResponse *
signed_render(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    ObjRow      row;
    RestApiImageTransform t;
    RestApiResponse *r = check_token(sr, "storage-url", bucket, name, &claims);

    if (r != NULL)
        return r;
    JsonbValue *tv = jget(&claims->root, "transform");

    // The reverse of the test in signed_download: a token for the plain object does not open the
    // rendering route.
    if (tv == NULL || tv->type != jbvString)
        return sr_error(sr, 400, "InvalidSignature",
                        "This token does not cover an image transformation");
    const char *msg = restapi_image_parse_canonical(&t, pnstrdup(tv->val.string.val,
                                                                 tv->val.string.len));

    if (msg != NULL)
        return sr_error(sr, 400, "InvalidSignature", msg);
    // Parameters in the URL are tolerated when they describe the same transformation as the token.
    // Comparing the canonical forms makes their order and spelling irrelevant, and it is the
    // token's version that gets rendered.
    if (has_transform_params(sr))
    {
        RestApiImageTransform q;

        if ((r = query_transform(sr, &q)) != NULL)
            return r;
        if (strcmp(restapi_image_canonical(&q), restapi_image_canonical(&t)) != 0)
            return sr_error(sr, 400, "InvalidSignature",
                            "The transformation does not match the signed URL");
    }
    PrivStep    ps = priv_enter(sr);
    bool        found = fetch_objrow(kObjRowSql, bucket, name, &row);

    priv_leave(sr, ps);
    if (!found)
        return sr_error(sr, 404, "NoSuchKey", "Object not found");
    return serve_image(sr, &row, name, &t);
}

RestApiResponse *
signed_upload(StorageReq *sr, const char *bucket, const char *name)
{
    Jsonb      *claims;
    RestApiResponse *r = check_token(sr, "storage-upload", bucket, name, &claims);

    if (r != NULL)
        return r;
    JsonbValue *ov = jget(&claims->root, "owner");
    JsonbValue *uv = jget(&claims->root, "upsert");
    // A missing owner claim becomes an empty string, which is stored as no owner.
    const char *owner = (ov != NULL && ov->type == jbvString) ?
        pnstrdup(ov->val.string.val, ov->val.string.len) : "";
    bool        upsert = uv != NULL && uv->type == jbvBool && uv->val.boolean;

    // Keeps the privileged mode on for the whole upload, because there is no role to write the row
    // as. The token has taken the place of the policies.
    priv_on(sr);
    return upload(sr, bucket, name, upsert ? STORE_UPSERT : STORE_INSERT, owner);
}

RestApiResponse *
dispatch(StorageReq *sr)
{
    // The order of the routes matters. Up to the call of sr_auth stand those that need no role,
    // the public ones and those carrying a signed token; whatever comes after runs as the
    // request's role. A new route belongs above that call only if it does its own check.
    RestApiRequest *req = sr->req;
    const char *route = sr->route;
    const char *m = req->method;
    char       *bucket;
    char       *name;
    RestApiResponse *r;

    if (starts(route, "render/"))
    {
        if (!starts(route, "render/image/"))
            return route_not_found(sr);
        if (!is_get(req))
            return method_not_allowed(sr);
        // The offset is the length of "render/image/". The numbers added to route and rest in this
        // function are lengths of the prefix just tested and have to change with it.
        const char *rest = route + 13;

        if (starts(rest, "public/"))
        {
            if ((r = split_object(sr, rest + 7, &bucket, &name, true)) != NULL)
                return r;
            return render(sr, bucket, name, true);
        }
        if (starts(rest, "sign/"))
        {
            if ((r = split_object(sr, rest + 5, &bucket, &name, true)) != NULL)
                return r;
            return signed_render(sr, bucket, name);
        }
        if (!starts(rest, "authenticated/"))
            return route_not_found(sr);
        if ((r = sr_auth(sr)) != NULL)
            return r;
        if ((r = split_object(sr, rest + 14, &bucket, &name, true)) != NULL)
            return r;
        return render(sr, bucket, name, false);
    }
    if (is_get(req) && starts(route, "object/public/"))
    {
        if ((r = split_object(sr, route + 14, &bucket, &name, true)) != NULL)
            return r;
        return download(sr, bucket, name, true);
    }
    if (is_get(req) && starts(route, "object/info/public/"))
    {
        if ((r = split_object(sr, route + 19, &bucket, &name, true)) != NULL)
            return r;
        return object_info(sr, bucket, name, true);
    }

    if (is_get(req) && starts(route, "object/sign/"))
    {
        if ((r = split_object(sr, route + 12, &bucket, &name, true)) != NULL)
            return r;
        return signed_download(sr, bucket, name);
    }
    // PUT uses a signed upload URL and therefore comes before the authentication. POST on the same
    // path creates such a URL and is handled after it.
    if (strcmp(m, "PUT") == 0 && starts(route, "object/upload/sign/"))
    {
        if ((r = split_object(sr, route + 19, &bucket, &name, true)) != NULL)
            return r;
        return signed_upload(sr, bucket, name);
    }

    if ((r = sr_auth(sr)) != NULL)
        return r;

    if (starts(route, "upload/resumable"))
        return restapi_storage_resumable(sr);
    if (starts(route, "object/upload/sign/"))
    {
        if ((r = split_object(sr, route + 19, &bucket, &name, true)) != NULL)
            return r;
        return strcmp(m, "POST") == 0 ? object_upload_sign(sr, bucket, name) : method_not_allowed(sr);
    }
    if (starts(route, "object/sign/"))
    {
        const char *rest = route + 12;
        const char *slash = strchr(rest, '/');
        // With an object name behind the bucket one URL is signed; without it the body lists the
        // paths. The flag also tells split_object whether a name is required.
        bool        one = slash != NULL && slash[1] != '\0';

        if ((r = split_object(sr, rest, &bucket, &name, one)) != NULL)
            return r;
        if (strcmp(m, "POST") != 0)
            return method_not_allowed(sr);
        return one ? object_sign(sr, bucket, name) : object_sign_many(sr, bucket);
    }
    if (strcmp(route, "bucket") == 0 || starts(route, "bucket/"))
        return bucket_route(sr);

    if (strcmp(route, "object/move") == 0)
        return strcmp(m, "POST") == 0 ? object_move(sr) : method_not_allowed(sr);
    if (strcmp(route, "object/copy") == 0)
        return strcmp(m, "POST") == 0 ? object_copy(sr) : method_not_allowed(sr);
    if (starts(route, "object/list/") || starts(route, "object/list-v2/"))
    {
        bool        v2 = starts(route, "object/list-v2/");

        // 15 and 12 are the lengths of "object/list-v2/" and "object/list/". The two prefixes
        // cannot be confused, because the character after "list" differs.
        if ((r = split_object(sr, route + (v2 ? 15 : 12), &bucket, &name, false)) != NULL)
            return r;
        if (strcmp(m, "POST") != 0)
            return method_not_allowed(sr);
        return v2 ? object_list_v2(sr, bucket) : object_list(sr, bucket);
    }
    if (starts(route, "object/info/"))
    {
        const char *rest = route + 12;

        // The longer form is an alias, and its extra 14 characters are skipped. It cannot hide a
        // bucket, since "authenticated" is a reserved name.
        if (starts(rest, "authenticated/"))
            rest += 14;
        if ((r = split_object(sr, rest, &bucket, &name, true)) != NULL)
            return r;
        if (!is_get(req))
            return method_not_allowed(sr);
        return object_info(sr, bucket, name, false);
    }
    if (starts(route, "object/authenticated/"))
    {
        if (!is_get(req))
            return method_not_allowed(sr);
        if ((r = split_object(sr, route + 21, &bucket, &name, true)) != NULL)
            return r;
        return download(sr, bucket, name, false);
    }
    // Takes what the more specific routes left over and has to stay behind them. The reserved
    // bucket names make sure that object/sign/x and its like never mean an object in a bucket.
    if (starts(route, "object/"))
    {
        const char *rest = route + 7;
        const char *slash = strchr(rest, '/');

        if (slash != NULL && slash[1] != '\0')
        {
            if ((r = split_object(sr, rest, &bucket, &name, true)) != NULL)
                return r;
            if (is_get(req))
                return download(sr, bucket, name, false);
            if (strcmp(m, "POST") == 0)
            {
                char       *ups = restapi_req_header(req, "x-upsert");
                bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;

                return upload(sr, bucket, name, upsert ? STORE_UPSERT : STORE_INSERT, sr->sub);
            }
            if (strcmp(m, "PUT") == 0)
                return upload(sr, bucket, name, STORE_UPDATE, sr->sub);
            if (strcmp(m, "DELETE") == 0)
                return delete_one(sr, bucket, name);
            return method_not_allowed(sr);
        }
        // Without an object name the path means the whole bucket, for which DELETE with a list of
        // names in the body is the one method accepted.
        if ((r = split_object(sr, rest, &bucket, &name, false)) != NULL)
            return r;
        if (strcmp(m, "DELETE") == 0)
            return object_remove(sr, bucket);
        return method_not_allowed(sr);
    }
    return route_not_found(sr);
}

RestApiResponse *
map_error(StorageReq *sr, ErrorData *e)
{
    int         code = e->sqlerrcode;
    // The category is the class of the error code, its first two characters. Single codes are
    // tested before the categories that contain them: a unique violation belongs to the integrity
    // class and would otherwise end as a plain 400.
    int         cat = ERRCODE_TO_CATEGORY(code);
    const char *msg = e->message ? e->message : "error";

    if (code == ERRCODE_UNIQUE_VIOLATION)
        return sr_error(sr, 409, "Duplicate", "The resource already exists");
    // Used when the failing statement had announced what its foreign key means. Without that, the
    // violation falls through to the integrity class and gives 400.
    if (code == ERRCODE_FOREIGN_KEY_VIOLATION && sr->fk_status != 0)
        return sr_error(sr, sr->fk_status, sr->fk_code, sr->fk_message);
    if (code == ERRCODE_INSUFFICIENT_PRIVILEGE)
        return sr_error(sr, 403, "AccessDenied", msg);
    if (code == ERRCODE_CONFIG_FILE_ERROR)
        return sr_error(sr, 503, "StorageNotReady", msg);
    if (code == ERRCODE_CONNECTION_FAILURE)
    {
        // The reason goes to the server log, while the client gets a general text without details
        // of the store.
        ereport(LOG, errmsg("wirehall storage: %s %s: %s", sr->req->method, sr->route, msg));
        return sr_error(sr, 503, "StorageUnavailable",
                        "the object store is unavailable, try again later");
    }
    if (code == ERRCODE_FEATURE_NOT_SUPPORTED)
        return sr_error(sr, 501, "NotSupported", msg);
    if (cat == ERRCODE_DATA_EXCEPTION || cat == ERRCODE_INTEGRITY_CONSTRAINT_VIOLATION ||
        code == ERRCODE_RAISE_EXCEPTION)
        return sr_error(sr, 400, "InvalidRequest", msg);
    // Conflicts, exhausted resources, cancellations and lock timeouts may pass when repeated, so
    // they are answered with 503, which invites another try.
    if (cat == ERRCODE_TRANSACTION_ROLLBACK || cat == ERRCODE_INSUFFICIENT_RESOURCES ||
        cat == ERRCODE_OPERATOR_INTERVENTION || code == ERRCODE_LOCK_NOT_AVAILABLE)
        return sr_error(sr, 503, "DatabaseTimeout", "the database is busy, try again");
    ereport(LOG, errmsg("wirehall storage: %s %s failed: %s", sr->req->method, sr->route, msg));
    return sr_error(sr, 500, "InternalError", "internal error");
}

RestApiResponse *
storage_work(void *arg, bool *rollback)
{
    StorageReq *sr = (StorageReq *) arg;

    (void) rollback;
    // The request starts privileged, before a role is known, so the search path is pinned before
    // the first statement that looks anything up.
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    // to_regclass returns NULL for a missing table, so a database without the storage schema gets
    // a clear 503 instead of an error from a later statement.
    if (sqlv("SELECT pg_catalog.to_regclass('storage.objects') IS NOT NULL AND "
             "pg_catalog.to_regclass('storage.object_blobs') IS NOT NULL", 0, NULL) != 1 ||
        val(0, 0) == NULL || strcmp(val(0, 0), "t") != 0)
        return sr_error(sr, 503, "StorageNotReady",
                        "Storage is not set up in this database: CREATE EXTENSION blobhall");
    return dispatch(sr);
}

RestApiResponse *
storage_failed(void *arg, ErrorData *edata)
{
    return map_error((StorageReq *) arg, edata);
}

/* Every answer of status 400 or more rolls back. */
const RestApiRoute storage_route = {"wirehall: storage", RESTAPI_COMMIT_BELOW_400, storage_work,
                                    storage_failed, true};

} // namespace wirehall_storage

using namespace wirehall_storage;

RestApiResponse *
restapi_handle_storage(RestApiRequest *req, MemoryContext resp_cxt)
{
    StorageReq  sr;
    RestApiResponse *result;
    RestApiOutcome outcome;
    const char *target = req->target ? req->target : req->path;

    MemoryContextSwitchTo(resp_cxt);
    // Zeroes the clean-up lists, the role and the foreign key fields; a NULL list is an empty one.
    memset(&sr, 0, sizeof(sr));
    sr.req = req;
    sr.resp_cxt = resp_cxt;
    // Drops "/storage/v1/", twelve characters, and treats a shorter target as an empty route. The
    // query is cut off in the next line, and the route stays percent-encoded until split_object
    // decodes its parts.
    target = strlen(target) >= 12 ? target + 12 : "";
    sr.route = pnstrdup(target, strcspn(target, "?"));
    sr.sub = pstrdup("");
    // No role has been taken on yet, so the state counts as privileged until sr_auth sets it to
    // false.
    sr.priv = true;

    maybe_gc();
    // Marks the time from which this request may write files. storage_gc_local reads the mark and
    // spares files from then on, because their rows are not yet visible to it.
    restapi_storage_write_begin(GetCurrentTimestamp());
    result = restapi_run_route(&storage_route, &sr, resp_cxt, &outcome);
    restapi_storage_write_end();
    // After a commit the replaced and deleted bytes go; after a rollback the newly written ones go
    // instead. When the request failed because the store could not be reached, S3 is not asked
    // again here and its leftovers wait for the collection.
    cleanup_files(outcome.committed ? sr.unlink_commit : sr.unlink_abort,
                  outcome.edata == NULL || outcome.edata->sqlerrcode != ERRCODE_CONNECTION_FAILURE);
    return result;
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

    // Checked before anything else, because the walk deletes files with the server's own rights,
    // whoever calls the function.
    if (!superuser())
        ereport(ERROR, errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                errmsg("must be superuser to run storage.gc()"));
    // Turns the interval into seconds with a month counted as 30 days. One month, two days and one
    // hour give 2592000 + 172800 + 3600 = 2768400.
    min_age = (int64) iv->day * 86400 + (int64) iv->month * 2592000 + iv->time / 1000000;
    // A negative age would put the limit into the future, so it is taken as 0; the margins in
    // storage_gc_local still apply to the files then.
    if (min_age < 0)
        min_age = 0;
    SPI_connect();
    n = storage_gc_local(min_age);
    if (s3_available())
        n += storage_gc_s3(min_age, 100);
    // n is a plain integer and not SPI memory, so it is still valid for the return after the
    // connection is closed.
    SPI_finish();
    PG_RETURN_INT64(n);
}
