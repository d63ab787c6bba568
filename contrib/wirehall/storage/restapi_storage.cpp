/*
 * restapi_storage.cpp: the storage API under /storage/v1/: its settings,
 * error dialect, authentication, routing and the request frame every storage
 * route runs in.
 *
 * Object bytes are addressed by object id and version, both UUIDs the
 * gateway draws itself; a path in the file tree is built from nothing else,
 * so no client text ever reaches the file system. Access control is the row
 * level security of the storage tables: statements on storage.objects run as
 * the request's role, and only the gateway's own statements (blobs, bucket
 * limits) run privileged, between priv_on and priv_off.
 */
#include "restapi_storage_core.h"
#include "restapi_workers.h"
#include "restapi_auth.h"
#include "restapi_s3.h"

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

// Null until restapi_storage_define_gucs registers the setting, which then points it at the
// configured string; the default is "", not null.
char       *restapi_storage_path = NULL;
int         restapi_storage_backend = 0;
// Counted in kilobytes, so the default of 51200 is 50 MB; restapi_storage_body_limit turns it into
// bytes.
int         restapi_storage_max_file_size = 51200;

// Maps the setting's text to the BACKEND_ constants. The null name ends the table, and the false
// in each entry keeps the value visible in the hints the server prints.
static const struct config_enum_entry backend_options[] = {
    {"file", BACKEND_FILE, false},
    {"database", BACKEND_DATABASE, false},
    {"s3", BACKEND_S3, false},
    {NULL, 0, false}
};

// Registers the settings of the whole storage API, those of the image and S3 parts included. They
// take effect on a configuration reload, so values can change between two requests without a
// server restart.
void
restapi_storage_define_gucs(void)
{
    // GUC_SUPERUSER_ONLY hides the directory from ordinary roles, in line with map_error, which
    // logs messages that name server paths and does not send them to the client.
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
    // A bare number is read as kilobytes because of GUC_UNIT_KB. The range runs from 1 KB to
    // 524288 KB (512 MB), and restapi_storage_body_limit relies on that upper end to keep its
    // result inside an int.
    DefineCustomIntVariable("wirehall.storage_max_file_size",
                            "Largest object the Storage API accepts (buckets may set a lower limit).",
                            "Uploads to /storage/v1/ may exceed wirehall.max_body_size up to this "
                            "size; the request is buffered in memory.",
                            &restapi_storage_max_file_size, 51200, 1, 524288, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    restapi_image_define_gucs();
    restapi_s3_define_gucs();
}

// Gives the largest request body in bytes: the file limit plus 1 MB of headroom for whatever
// surrounds the object bytes. The default yields (51200 + 1024) * 1024 = 53477376. The highest
// allowed setting yields (524288 + 1024) * 1024 = 537919488, exactly the cap below, so raising the
// setting's maximum means raising the cap too.
int
restapi_storage_body_limit(void)
{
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
    size_t      n = strlen(s);
    StringInfoData out;
    bool        replaced = false;

    initStringInfo(&out);
    for (size_t i = 0; i < n;)
    {
        // The length comes from the lead byte alone, so the bounds test has to run before the
        // legality test, or a sequence cut off at the end of the string would be read past its
        // terminator.
        int         len = pg_utf_mblen((const unsigned char *) s + i);

        if (i + len <= n && pg_utf8_islegal((const unsigned char *) s + i, len))
        {
            appendBinaryStringInfo(&out, s + i, len);
            i += len;
        }
        else
        {
            appendStringInfoString(&out, "\xEF\xBF\xBD");
            replaced = true;
            // Stepping one byte, not len, keeps valid text that follows a bad lead byte. For the
            // bytes C3 28, C3 claims two bytes but the pair is illegal, so C3 becomes U+FFFD and
            // the "(" is copied on the next round.
            i++;
        }
    }
    // Valid input comes back as the same pointer, so the result may alias the argument and callers
    // must not free it as if it were a copy.
    if (!replaced)
    {
        pfree(out.data);
        return s;
    }
    return out.data;
}

// Builds the JSON error body in the current memory context. The status is written as a string and
// the code appears twice, under "code" and "error": 404 with NotFound gives "statusCode": "404",
// "code": "NotFound", "error": "NotFound". Only the message is repaired to valid UTF-8, so the
// code has to be plain text already.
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

/* ====================================================================== */
/* Authentication, routing and the request frame                          */
/* ====================================================================== */

static RestApiResponse *
sr_auth(StorageReq *sr)
{
    // A null result means the request is authenticated. Otherwise the refusal is recast in the
    // storage error format: its status is kept, its "error" text becomes the message if the body
    // parses and has one, and "unauthorized" stands in if not.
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
    // Copied into the response context so that the role name does not depend on the lifetime of
    // the request's own string.
    sr->role = MemoryContextStrdup(sr->resp_cxt, sr->req->role);
    // priv starts out true in restapi_handle_storage and is cleared only here, after
    // authentication succeeded. Routes that dispatch serves without calling sr_auth therefore
    // reach their handlers with it still true.
    sr->priv = false;
    // Replaces the narrow path set by storage_work for the rest of the transaction, so from here
    // on unqualified names resolve through the session's default path. Statements that run after
    // this point should qualify their names.
    exec_utility("SET LOCAL search_path TO DEFAULT");
    // The second argument makes a missing setting yield null and not an error. A token without a
    // subject thus leaves sub as "", never null.
    if (sqlv("SELECT pg_catalog.current_setting('request.jwt.claim.sub', true)", 0, NULL) == 1)
    {
        char       *s = val(0, 0);

        sr->sub = MemoryContextStrdup(sr->resp_cxt, s ? s : "");
    }
    return NULL;
}

// A string shorter than the prefix simply fails to match, because the comparison stops at its
// terminator. The fixed offsets in dispatch depend on a match here having proved that many
// characters exist.
static bool
starts(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// HEAD counts as GET, so both take the same route and handler. The comparison is case-sensitive,
// as HTTP methods are.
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
static RestApiResponse *
dispatch(StorageReq *sr)
{
    // The order of the tests is part of the access rules. Public and signed routes are matched
    // first and return before sr_auth; everything after the shared sr_auth call needs a valid
    // login. A new route must be placed on the correct side of that call, and ahead of the general
    // object/ branch, which would otherwise take its first word for a bucket.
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
        // 13 is the length of "render/image/", and the later offsets are likewise prefix lengths.
        // For "render/image/public/b/k", rest is "public/b/k" and rest + 7 is "b/k", which
        // split_object takes apart.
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
        // This branch returns before the shared sr_auth call further down, so it has to
        // authenticate for itself. Doing so ahead of split_object means a caller without a login
        // gets the authentication error, not one about the path.
        if ((r = sr_auth(sr)) != NULL)
            return r;
        if ((r = split_object(sr, rest + 14, &bucket, &name, true)) != NULL)
            return r;
        return render(sr, bucket, name, false);
    }
    // The method is part of the match: a POST to "object/public/x" is not a public route. It falls
    // through to sr_auth and then to the general object/ branch, where "public" stands in the
    // bucket position.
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

    // Only GET and HEAD are taken here. A POST to the same prefix goes on to the authenticated
    // object/sign/ branch, which creates signatures. The upload/sign/ pair below is divided in the
    // same way, with PUT before authentication and POST after it.
    if (is_get(req) && starts(route, "object/sign/"))
    {
        if ((r = split_object(sr, route + 12, &bucket, &name, true)) != NULL)
            return r;
        return signed_download(sr, bucket, name);
    }
    if (strcmp(m, "PUT") == 0 && starts(route, "object/upload/sign/"))
    {
        if ((r = split_object(sr, route + 19, &bucket, &name, true)) != NULL)
            return r;
        return signed_upload(sr, bucket, name);
    }

    // From here on every route is authenticated, unknown ones included, so a caller without a
    // login sees the authentication error and not a 404.
    if ((r = sr_auth(sr)) != NULL)
        return r;

    // The prefix has no trailing slash, so both the bare route and anything beneath it go to the
    // resumable handler, which gets all methods.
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
        // True only when text follows the slash. "object/sign/b/k.png" signs one object, while
        // "object/sign/b" and "object/sign/b/" sign many in bucket b. The same flag goes to
        // split_object as its last argument.
        bool        one = slash != NULL && slash[1] != '\0';

        if ((r = split_object(sr, rest, &bucket, &name, one)) != NULL)
            return r;
        if (strcmp(m, "POST") != 0)
            return method_not_allowed(sr);
        return one ? object_sign(sr, bucket, name) : object_sign_many(sr, bucket);
    }
    if (strcmp(route, "bucket") == 0 || starts(route, "bucket/"))
        return bucket_route(sr);

    // Matched exactly, and before the general object/ branch, where "move" would be taken for a
    // bucket. "object/move/x" is not caught here and does go to that branch.
    if (strcmp(route, "object/move") == 0)
        return strcmp(m, "POST") == 0 ? object_move(sr) : method_not_allowed(sr);
    if (strcmp(route, "object/copy") == 0)
        return strcmp(m, "POST") == 0 ? object_copy(sr) : method_not_allowed(sr);
    if (starts(route, "object/list/") || starts(route, "object/list-v2/"))
    {
        bool        v2 = starts(route, "object/list-v2/");

        // 15 and 12 are the lengths of "object/list-v2/" and "object/list/". The two prefixes
        // cannot be confused, since the character after "list" differs.
        if ((r = split_object(sr, route + (v2 ? 15 : 12), &bucket, &name, false)) != NULL)
            return r;
        if (strcmp(m, "POST") != 0)
            return method_not_allowed(sr);
        return v2 ? object_list_v2(sr, bucket) : object_list(sr, bucket);
    }
    if (starts(route, "object/info/"))
    {
        const char *rest = route + 12;

        // The extra word is optional: "object/info/authenticated/b/k" and "object/info/b/k" lead
        // to the same lookup.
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
    if (starts(route, "object/"))
    {
        const char *rest = route + 7;
        const char *slash = strchr(rest, '/');

        // With a name after the slash the request concerns one object; without one, as in
        // "object/b" or "object/b/", it concerns the bucket, and only DELETE is accepted there.
        if (slash != NULL && slash[1] != '\0')
        {
            if ((r = split_object(sr, rest, &bucket, &name, true)) != NULL)
                return r;
            if (is_get(req))
                return download(sr, bucket, name, false);
            if (strcmp(m, "POST") == 0)
            {
                char       *ups = restapi_req_header(req, "x-upsert");
                // Any value but "true", in whatever case, counts as no, and so does a missing
                // header; the POST is then a plain insert. PUT ignores the header and asks for
                // STORE_UPDATE.
                bool        upsert = ups != NULL && pg_strcasecmp(ups, "true") == 0;

                return upload(sr, bucket, name, upsert ? STORE_UPSERT : STORE_INSERT, sr->sub);
            }
            if (strcmp(m, "PUT") == 0)
                return upload(sr, bucket, name, STORE_UPDATE, sr->sub);
            if (strcmp(m, "DELETE") == 0)
                return delete_one(sr, bucket, name);
            return method_not_allowed(sr);
        }
        if ((r = split_object(sr, rest, &bucket, &name, false)) != NULL)
            return r;
        if (strcmp(m, "DELETE") == 0)
            return object_remove(sr, bucket);
        return method_not_allowed(sr);
    }
    return route_not_found(sr);
}

static RestApiResponse *
map_error(StorageReq *sr, ErrorData *e)
{
    // The first match wins, so single codes are tested before the category they belong to. A
    // unique violation is also an integrity violation and would otherwise become a 400, and a full
    // disk is also an insufficient-resources error and would otherwise be reported as a busy
    // database.
    int         code = e->sqlerrcode;
    int         cat = ERRCODE_TO_CATEGORY(code);
    const char *msg = e->message ? e->message : "error";

    if (code == ERRCODE_UNIQUE_VIOLATION)
        return sr_error(sr, 409, "Duplicate", "The resource already exists");
    // The fk_ fields say what a missing reference means for the current request. While fk_status
    // is zero, the violation falls through to the general 400 with the server's own message.
    if (code == ERRCODE_FOREIGN_KEY_VIOLATION && sr->fk_status != 0)
        return sr_error(sr, sr->fk_status, sr->fk_code, sr->fk_message);
    /*
     * The file backend refused its own tree (a directory the server may not
     * write): the server's fault, and the text names server paths, so it is
     * logged, never shown.
     */
    if (code == ERRCODE_STORAGE_FILE_REFUSED)
    {
        ereport(LOG, errmsg("wirehall storage: %s %s failed: %s", sr->req->method, sr->route, msg));
        return sr_error(sr, 500, "InternalError", "internal error");
    }
    if (code == ERRCODE_INSUFFICIENT_PRIVILEGE)
        return sr_error(sr, 403, "AccessDenied", msg);
    if (code == ERRCODE_CONFIG_FILE_ERROR)
        return sr_error(sr, 503, "StorageNotReady", msg);
    // The details go to the log and the client gets a fixed text. restapi_handle_storage tests for
    // this same code when it cleans up.
    if (code == ERRCODE_CONNECTION_FAILURE)
    {
        ereport(LOG, errmsg("wirehall storage: %s %s: %s", sr->req->method, sr->route, msg));
        return sr_error(sr, 503, "StorageUnavailable",
                        "the object store is unavailable, try again later");
    }
    if (code == ERRCODE_FEATURE_NOT_SUPPORTED)
        return sr_error(sr, 501, "NotSupported", msg);
    // ERRCODE_RAISE_EXCEPTION is what a plain RAISE EXCEPTION in PL/pgSQL produces, so the message
    // of a trigger on the storage tables reaches the client as a 400.
    if (cat == ERRCODE_DATA_EXCEPTION || cat == ERRCODE_INTEGRITY_CONSTRAINT_VIOLATION ||
        code == ERRCODE_RAISE_EXCEPTION)
        return sr_error(sr, 400, "InvalidRequest", msg);
    /* waiting does not cure a full disk: the client must not be told it is busy */
    if (code == ERRCODE_DISK_FULL)
        return sr_error(sr, 503, "StorageUnavailable", "the disk is full, no more can be stored");
    // These are the failures a retry can cure: serialization failures and deadlocks, exhausted
    // resources, cancelled statements (a statement timeout among them) and locks not obtained.
    if (cat == ERRCODE_TRANSACTION_ROLLBACK || cat == ERRCODE_INSUFFICIENT_RESOURCES ||
        cat == ERRCODE_OPERATOR_INTERVENTION || code == ERRCODE_LOCK_NOT_AVAILABLE)
        return sr_error(sr, 503, "DatabaseTimeout", "the database is busy, try again");
    // Whatever was not recognised above may carry internal details, so the text is logged and
    // withheld. The S3 client's 38000 errors end here as well.
    ereport(LOG, errmsg("wirehall storage: %s %s failed: %s", sr->req->method, sr->route, msg));
    return sr_error(sr, 500, "InternalError", "internal error");
}

/* The routes whose handler is upload(): object/{bucket}/{name} and a signed upload. */
static bool
object_upload_route(StorageReq *sr)
{
    const char *route = sr->route;
    const char *m = sr->req->method;
    static const char *const others[] = {
        "object/move", "object/copy", "object/sign/", "object/list/", "object/list-v2/",
        "object/info/", "object/authenticated/", "object/public/", "object/upload/sign/"};

    if (strcmp(m, "POST") != 0 && strcmp(m, "PUT") != 0)
        return false;
    // Tested before the list below, which also holds this prefix: PUT there uploads bytes, whereas
    // POST only creates a signature.
    if (starts(route, "object/upload/sign/"))
        return strcmp(m, "PUT") == 0;
    if (!starts(route, "object/"))
        return false;
    // These prefixes have other handlers in dispatch. Answering false is the cautious choice,
    // since storage_work then loads the body into memory; answering true leaves it in the spool
    // file, so the handler must be able to read it from there. A new POST or PUT route under
    // object/ belongs in this list unless it ends in upload().
    for (const char *o : others)
        if (starts(route, o))
            return false;
    return true;
}

static RestApiResponse *
storage_work(void *arg, bool *rollback)
{
    StorageReq *sr = (StorageReq *) arg;

    (void) rollback;
    // Naming pg_temp last matters: left out, it would be searched first for tables, and a
    // temporary table could shadow a catalog one. sr_auth later resets the path for authenticated
    // routes.
    exec_utility("SET LOCAL search_path = pg_catalog, pg_temp");
    // to_regclass yields null for a missing table where a direct reference would raise an error,
    // so an absent setup gets a clear 503 before any body is loaded or route is run.
    if (sqlv("SELECT pg_catalog.to_regclass('storage.objects') IS NOT NULL AND "
             "pg_catalog.to_regclass('storage.object_blobs') IS NOT NULL", 0, NULL) != 1 ||
        val(0, 0) == NULL || strcmp(val(0, 0), "t") != 0)
        return sr_error(sr, 503, "StorageNotReady",
                        "Storage is not set up in this database: CREATE EXTENSION blobhall");
    /* only an object upload takes its body from the spool file itself */
    if (sr->req->body_spool != NULL && !object_upload_route(sr))
        spool_to_memory(sr);
    return dispatch(sr);
}

static RestApiResponse *
storage_failed(void *arg, ErrorData *edata)
{
    return map_error((StorageReq *) arg, edata);
}

/* Every answer of status 400 or more rolls back. */
const RestApiRoute storage_route = {"wirehall: storage", RESTAPI_COMMIT_BELOW_400, storage_work,
                                    storage_failed, true};



// Runs one storage request from start to end: it fills in the request state, runs the route in its
// transaction frame, then settles what a transaction cannot undo, namely the open download file
// and the files to unlink. Those last steps need the outcome, so they must stay after
// restapi_run_route.
RestApiResponse *
restapi_handle_storage(RestApiRequest *req, MemoryContext resp_cxt)
{
    StorageReq  sr;
    RestApiResponse *result;
    RestApiOutcome outcome;
    const char *target = req->target ? req->target : req->path;

    // The strings made below, and the route in particular, are read again while an error is being
    // answered, so they are allocated in the response context.
    MemoryContextSwitchTo(resp_cxt);
    memset(&sr, 0, sizeof(sr));
    sr.req = req;
    sr.resp_cxt = resp_cxt;
    // 12 is the length of "/storage/v1/". "/storage/v1/object/b/k?x=1" gives the route
    // "object/b/k", with the query cut off. A shorter target gives "", which matches no route in
    // dispatch.
    target = strlen(target) >= 12 ? target + 12 : "";
    sr.route = pnstrdup(target, strcspn(target, "?"));
    sr.sub = pstrdup("");
    sr.priv = true;
    // The memset left 0 here, which is a valid descriptor; -1 marks that no file is open, and the
    // check after the route would otherwise close descriptor 0.
    sr.stream_fd = -1;

    maybe_gc();
    // The clock is read before the route starts, so the recorded time is no later than anything
    // the route writes. The matching end call has to follow on every path, which is why no return
    // stands between the two.
    restapi_storage_write_begin(GetCurrentTimestamp());
    result = restapi_run_route(&storage_route, &sr, resp_cxt, &outcome);
    restapi_storage_write_end();
    /* a download answer that did not survive the frame must not keep its file open */
    if (sr.stream_fd >= 0 &&
        (result == NULL || result->body_file_len <= 0 || result->body_file_fd != sr.stream_fd))
        close(sr.stream_fd);
    // Unlinking a file cannot be rolled back, so it waits until the outcome is known, and just one
    // of the two lists is used. A 4xx answer rolls back without an error, leaving edata null; the
    // second argument is then true. It is false only when the route failed with a connection
    // failure.
    cleanup_files(outcome.committed ? sr.unlink_commit : sr.unlink_abort,
                  outcome.edata == NULL || outcome.edata->sqlerrcode != ERRCODE_CONNECTION_FAILURE);
    return result;
}
