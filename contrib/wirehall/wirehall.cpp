/*
 * wirehall.cpp: the gateway's module initialisation (called by _PG_init in
 * wirehall_module.cpp). Defines every setting on each load, and only while
 * being preloaded reserves the "wirehall" prefix and registers the HTTP
 * worker.
 *
 * Must never start network activity or touch shared memory here: the library
 * is also loaded into ordinary backends for its SQL functions.
 */
#include "restapi_settings.h"
#include "restapi_workers.h"
#include "restapi_conn.h"
#include "restapi_legacy.h"
#include "restapi_auth.h"
#include "restapi_storage.h"
#include "restapi_realtime.h"
#include "restapi_driver.h"

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"
}

/* Setting variables; other files read them directly at use. */
int         restapi_port = 8432;
char       *restapi_database = NULL;
char       *restapi_default_role = NULL;
char       *restapi_schema = NULL;
char       *restapi_listen_address = NULL;
int         restapi_max_body_size = 16384;
char       *restapi_otlp_traces_function = NULL;
char       *restapi_otlp_token = NULL;
char       *restapi_api_token = NULL;
char       *restapi_allowed_roles = NULL;
char       *restapi_rpc_schemas = NULL;
char       *restapi_functions_schema = NULL;
char       *restapi_jwt_secret = NULL;
char       *restapi_jwt_aud = NULL;
char       *restapi_jwt_roles = NULL;
int         restapi_jwt_leeway = 30;
int         restapi_otlp_grpc_port = 0;
char       *restapi_rest_schemas = NULL;
int         restapi_rest_max_rows = 1000;
int         restapi_max_response_size = 65536;
int         restapi_otlp_max_elements = 1000000;
bool        restapi_rest_aggregates = false;
int         restapi_max_connections = 256;
int         restapi_max_connections_per_address = 128;
int         restapi_body_memory_budget = 262144;
int         restapi_keepalive_timeout = 15;
int         restapi_keepalive_requests = 1000;
int         restapi_request_timeout = 30;
static int restapi_workers = 0;

/* Number of HTTP workers registered by the preloading initialisation. */
int         restapi_nworkers = 0;

static void
define_string(const char *name, const char *short_desc, const char *long_desc,
              char **var, const char *boot, GucContext ctx, int flags)
{
    DefineCustomStringVariable(name, short_desc, long_desc, var, boot, ctx, flags,
                               NULL, NULL, NULL);
}

static void
define_int(const char *name, const char *short_desc, const char *long_desc,
           int *var, int boot, int min, int max, GucContext ctx, int flags)
{
    DefineCustomIntVariable(name, short_desc, long_desc, var, boot, min, max, ctx,
                            flags, NULL, NULL, NULL);
}

/* The settings from port to jwt_leeway, in their documented order. */
static void
define_core_settings(void)
{
    define_int("wirehall.port", "TCP port for the REST API HTTP server.", NULL,
               &restapi_port, 8432, 1024, 65535, PGC_SIGHUP, 0);
    define_string("wirehall.database",
                  "Database the REST API background worker connects to.", NULL,
                  &restapi_database, "postgres", PGC_SIGHUP, 0);
    define_string("wirehall.default_role",
                  "Default PostgreSQL role for unauthenticated REST API requests.", NULL,
                  &restapi_default_role, "", PGC_SIGHUP, 0);
    define_string("wirehall.schema", "Schema to expose tables from via the REST API.", NULL,
                  &restapi_schema, "public", PGC_SIGHUP, 0);
    define_string("wirehall.listen_address",
                  "IPv4 address the HTTP server binds to (\"*\" = all, \"localhost\").",
                  "Read when the background worker starts (server restart).",
                  &restapi_listen_address, "*", PGC_SIGHUP, 0);
    define_int("wirehall.max_body_size",
               "Largest accepted HTTP request body (after decompression).", NULL,
               &restapi_max_body_size, 16384, 64, 524288, PGC_SIGHUP, GUC_UNIT_KB);
    define_string("wirehall.otlp_traces_function",
                  "SQL function receiving OTLP/JSON trace exports posted to /v1/traces; "
                  "empty disables the endpoint.",
                  "The function is called as func(body::jsonb) with the decoded export, "
                  "for example a function that inserts the spans into a table, such as "
                  "telemetry.ingest_traces(jsonb).",
                  &restapi_otlp_traces_function, "", PGC_SIGHUP, 0);
    define_string("wirehall.otlp_token",
                  "Bearer token required on /v1/traces; empty means no authentication.", NULL,
                  &restapi_otlp_token, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY);
    define_string("wirehall.api_token",
                  "Bearer token required on the /api/ table endpoints; empty means no "
                  "authentication.", NULL,
                  &restapi_api_token, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY);
    define_string("wirehall.allowed_roles",
                  "Roles a client may select with the X-PG-Role header (comma-separated).",
                  "Empty means the header is rejected and every request runs as "
                  "wirehall.default_role.  Superuser roles are always refused.",
                  &restapi_allowed_roles, "", PGC_SIGHUP, GUC_LIST_INPUT);
    define_string("wirehall.rpc_schemas",
                  "Schemas whose functions are callable through POST /rpc/<function> "
                  "(comma-separated).",
                  "Empty disables the RPC API.  Calls run as the request's role and need "
                  "EXECUTE.",
                  &restapi_rpc_schemas, "", PGC_SUSET, GUC_LIST_INPUT);
    define_string("wirehall.functions_schema",
                  "Schema of the functions served at /functions/v1/<name>; empty disables "
                  "them.",
                  "Each function takes (request jsonb); see the README.",
                  &restapi_functions_schema, "", PGC_SUSET, 0);
    define_string("wirehall.jwt_secret",
                  "HS256 secret for JSON Web Tokens (at least 32 characters); empty "
                  "disables JWT authentication.", NULL,
                  &restapi_jwt_secret, "", PGC_SUSET,
                  GUC_SUPERUSER_ONLY | GUC_NOT_IN_SAMPLE | GUC_NO_SHOW_ALL);
    define_string("wirehall.jwt_aud",
                  "Required JWT audience (\"aud\" claim); empty accepts any.", NULL,
                  &restapi_jwt_aud, "", PGC_SUSET, 0);
    define_string("wirehall.jwt_roles",
                  "Roles a JWT may act as through its \"role\" claim (comma-separated).",
                  "Superuser roles are always refused.",
                  &restapi_jwt_roles, "anon,authenticated,service_role", PGC_SUSET,
                  GUC_LIST_INPUT);
    define_int("wirehall.jwt_leeway", "Clock skew allowed when checking JWT exp/nbf.", NULL,
               &restapi_jwt_leeway, 30, 0, 3600, PGC_SUSET, GUC_UNIT_S);
}

static void
define_late_settings(void)
{
    define_string("wirehall.rest_schemas",
                  "Schemas exposed by the table REST API at /rest/v1 (comma-separated).",
                  "The first is the default; Accept-Profile / Content-Profile select "
                  "another.  Empty disables /rest/v1.",
                  &restapi_rest_schemas, "public", PGC_SIGHUP, GUC_LIST_INPUT);
    define_int("wirehall.rest_max_rows",
               "Maximum rows returned by one /rest/v1 read; 0 means no limit.", NULL,
               &restapi_rest_max_rows, 1000, 0, INT_MAX, PGC_SIGHUP, 0);
    DefineCustomBoolVariable("wirehall.rest_aggregates",
                             "Allow aggregate functions (count(), col.sum(), ...) in "
                             "/rest/v1 select=.", NULL,
                             &restapi_rest_aggregates, false, PGC_SIGHUP, 0,
                             NULL, NULL, NULL);
    define_int("wirehall.max_response_size",
               "Largest /rest/v1 response body; a larger answer is refused with 413.",
               "The statement that builds the answer stops as soon as it holds twice this "
               "much memory and its work areas (four times work_mem times "
               "hash_mem_multiplier), however far nested resources multiply the rows.",
               &restapi_max_response_size, 65536, 64, 1048575, PGC_SIGHUP, GUC_UNIT_KB);
    define_int("wirehall.otlp_max_elements",
               "Most JSON elements (objects, arrays, member names and values) one OTLP "
               "trace export may hold; a larger export is refused with 413.",
               "Counted before the export is transcoded or handed to "
               "wirehall.otlp_traces_function, whose jsonb argument grows with every "
               "element however small the compressed body was.",
               &restapi_otlp_max_elements, 1000000, 1000, INT_MAX, PGC_SIGHUP, 0);
    define_int("wirehall.max_connections",
               "Maximum simultaneous client connections of the wirehall worker.",
               "Read when the background worker starts (server restart).  Realtime "
               "WebSocket clients keep their connection open.  Always at most 56 on "
               "Windows.",
               &restapi_max_connections, 256, 8, 100000, PGC_SIGHUP, 0);
    define_int("wirehall.max_connections_per_address",
               "Maximum connection slots one client address may hold; 0 means no limit.",
               "Behind a reverse proxy every client has the proxy's address: raise "
               "it or set 0 there.",
               &restapi_max_connections_per_address, 128, 0, 100000, PGC_SIGHUP, 0);
    /* Hidden like the server's own developer options; tests set it low. */
    define_int("wirehall.body_memory_budget",
               "Request bytes all connections together may hold in memory before "
               "new bodies are refused with 503.",
               "At least one request of the largest allowed body always fits.",
               &restapi_body_memory_budget, 262144, 1024, INT_MAX, PGC_SIGHUP,
               GUC_UNIT_KB | GUC_NOT_IN_SAMPLE | GUC_NO_SHOW_ALL | GUC_SUPERUSER_ONLY);
    define_int("wirehall.keepalive_timeout",
               "How long an idle HTTP connection is kept open for its next request; 0 "
               "closes each connection after one response.", NULL,
               &restapi_keepalive_timeout, 15, 0, 3600, PGC_SIGHUP, GUC_UNIT_S);
    define_int("wirehall.keepalive_requests",
               "Maximum requests served on one HTTP connection before it is closed.", NULL,
               &restapi_keepalive_requests, 1000, 1, 1000000, PGC_SIGHUP, 0);
    define_int("wirehall.request_timeout",
               "Time allowed for receiving a request's headers, and for a request body or "
               "response that makes no progress, before the HTTP connection is closed.",
               "Protects the connection slots and memory from clients that send or read "
               "very slowly; 0 disables it.",
               &restapi_request_timeout, 30, 0, 3600, PGC_SIGHUP, GUC_UNIT_S);
    define_int("wirehall.workers", "Number of HTTP worker processes; 0 chooses automatically.",
               "Automatic: the number of CPUs the server may use, at most 8 and at most a "
               "quarter of max_worker_processes.  Each worker is a background worker "
               "(counted in max_worker_processes) with its own connection slots "
               "(wirehall.max_connections each).  Linux and FreeBSD only; elsewhere one "
               "worker runs.",
               &restapi_workers, 0, 0, 64,
               process_shared_preload_libraries_in_progress ? PGC_POSTMASTER : PGC_SIGHUP, 0);
}

static void
register_http_worker(void)
{
    BackgroundWorker worker;
    const char *why = NULL;

    restapi_nworkers = restapi_workers_to_start(restapi_workers, max_worker_processes, &why);

    if (why != NULL)
        ereport(LOG, (errmsg("wirehall: starting one HTTP worker: %s", why)));

    memset(&worker, 0, sizeof(worker));
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    worker.bgw_restart_time = 60;
    strlcpy(worker.bgw_library_name, "wirehall", sizeof(worker.bgw_library_name));
    strlcpy(worker.bgw_function_name, "wirehall_worker_main", sizeof(worker.bgw_function_name));
    strlcpy(worker.bgw_type, "wirehall", sizeof(worker.bgw_type));
    worker.bgw_notify_pid = 0;

    if (IsBinaryUpgrade)
        return;
    for (int i = 0; i < restapi_nworkers; i++)
    {
        if (i == 0)
            strlcpy(worker.bgw_name, "wirehall worker", sizeof(worker.bgw_name));
        else
            snprintf(worker.bgw_name, sizeof(worker.bgw_name), "wirehall worker %d", i);
        worker.bgw_main_arg = Int32GetDatum(i);
        RegisterBackgroundWorker(&worker);
    }
}

void
restapi_module_init(void)
{
    define_core_settings();
    restapi_jwks_define_gucs();
    define_int("wirehall.otlp_grpc_port",
               "TCP port for the OTLP/gRPC trace receiver (HTTP/2, over TLS when "
               "wirehall.ssl is on); 0 disables it.",
               "Read when the background worker starts (server restart).  Listens on "
               "wirehall.listen_address and uses the same ingest function, role and token "
               "as /v1/traces.",
               &restapi_otlp_grpc_port, 0, 0, 65535, PGC_SIGHUP, 0);
    restapi_storage_define_gucs();
    define_late_settings();
    restapi_realtime_define_gucs();
    restapi_tls_define_gucs();

    if (!process_shared_preload_libraries_in_progress)
        return;

    MarkGUCPrefixReserved("wirehall");
    restapi_watch_role_settings();
    register_http_worker();
}

/* ====================================================================== */
/* SQL-callable gateway functions                                         */
/* ====================================================================== */

extern "C" {
#include "executor/spi.h"
#include "funcapi.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(wirehall_rpc);
PG_FUNCTION_INFO_V1(wirehall_handle);
PG_FUNCTION_INFO_V1(wirehall_status);
PG_FUNCTION_INFO_V1(wirehall_endpoints);
}

namespace {

const char *
or_default(const char *value, const char *fallback)
{
    return (value != NULL && value[0] != '\0') ? value : fallback;
}

/* Only whether a secret is configured, never the secret. */
const char *
secret_shown(const char *value)
{
    return (value != NULL && value[0] != '\0') ? "(set)" : "";
}

/* The "error" member of an error answer's body, or the whole body. */
const char *
rpc_error_message(const char *body)
{
    Jsonb      *jb = DatumGetJsonbP(DirectFunctionCall1(jsonb_in, CStringGetDatum(body)));
    JsonbValue  v;

    if (JB_ROOT_IS_OBJECT(jb) && getKeyJsonValueFromContainer(&jb->root, "error", 5, &v) &&
        v.type == jbvString)
        return pnstrdup(v.val.string.val, v.val.string.len);
    return body;
}

void
put_text_row(ReturnSetInfo *rsinfo, const char *const *cols, int ncols)
{
    Datum       values[3];
    bool        nulls[3] = {false, false, false};

    for (int i = 0; i < ncols; i++)
        values[i] = CStringGetTextDatum(cols[i]);
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

} // namespace

/*
 * Runs as the calling user without any role switch: the candidate lookup
 * checks that user's EXECUTE, so this reaches nothing the caller could not
 * call directly.
 */
Datum
wirehall_rpc(PG_FUNCTION_ARGS)
{
    MemoryContext caller_cxt = CurrentMemoryContext;
    const char *body;
    const char *fname;
    char       *schemas;
    RestApiResponse *answer;
    char       *out;
    int         status;

    if (PG_ARGISNULL(0))
        ereport(ERROR, errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                errmsg("function name must not be NULL"));
    fname = text_to_cstring(PG_GETARG_TEXT_PP(0));
    body = PG_ARGISNULL(1) ? "{}"
        : DatumGetCString(DirectFunctionCall1(jsonb_out, PG_GETARG_DATUM(1)));

    schemas = rpc_schema_array();
    if (schemas == NULL)
        ereport(ERROR, errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                errmsg("RPC API disabled: set wirehall.rpc_schemas"));
    if (!valid_ident(fname))
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("invalid function name: letters, digits and underscore only"));

    SPI_connect();
    answer = rpc_call(schemas, fname, body);
    status = answer->status_code;
    out = (char *) MemoryContextAlloc(caller_cxt, (Size) Max(answer->body_len, 0) + 1);
    if (answer->body_len > 0)
        memcpy(out, answer->body, answer->body_len);
    out[Max(answer->body_len, 0)] = '\0';
    SPI_finish();

    if (status <= 399)
        PG_RETURN_DATUM(DirectFunctionCall1(jsonb_in, CStringGetDatum(out)));
    ereport(ERROR,
            errcode(status == 404 ? ERRCODE_UNDEFINED_FUNCTION : ERRCODE_INVALID_PARAMETER_VALUE),
            errmsg("%s", rpc_error_message(out)));
    PG_RETURN_NULL();
}

/*
 * The table API without authentication: it runs as the calling user. A
 * caller that may SET ROLE to wirehall.default_role (a member with the SET
 * option, a superuser) is served as that role instead, as the gateway
 * serves an anonymous request; that switch outlasts the call, to the end of
 * the caller's transaction. Nobody gains a role it could not take itself.
 */
Datum
wirehall_handle(PG_FUNCTION_ARGS)
{
    MemoryContext caller_cxt = CurrentMemoryContext;
    RestApiRequest *req;
    RestApiResponse *answer;
    text       *result;

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        ereport(ERROR, errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                errmsg("method and path must not be NULL"));

    req = (RestApiRequest *) palloc0(sizeof(RestApiRequest));
    strlcpy(req->method, text_to_cstring(PG_GETARG_TEXT_PP(0)), sizeof(req->method));
    strlcpy(req->path, text_to_cstring(PG_GETARG_TEXT_PP(1)), sizeof(req->path));
    if (!PG_ARGISNULL(2))
    {
        req->body = text_to_cstring(PG_GETARG_TEXT_PP(2));
        req->body_len = (int) strlen(req->body);
    }
    if (restapi_default_role != NULL && restapi_default_role[0] != '\0')
    {
        Oid         rid = get_role_oid(restapi_default_role, true);

        if (OidIsValid(rid) && member_can_set_role(GetUserId(), rid))
            strlcpy(req->role, restapi_default_role, sizeof(req->role));
    }

    SPI_connect();
    PushActiveSnapshot(GetTransactionSnapshot());
    answer = restapi_handle_request(req);

    MemoryContext spi_cxt = MemoryContextSwitchTo(caller_cxt);

    if (answer->body != NULL && answer->body_len > 0)
        result = cstring_to_text_with_len(answer->body, answer->body_len);
    else
        result = cstring_to_text(psprintf("{\"status\": %d}", answer->status_code));
    MemoryContextSwitchTo(spi_cxt);

    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_TEXT_P(result);
}

Datum
wirehall_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *rows[][2] = {
        {"port", psprintf("%d", restapi_port)},
        {"database", or_default(restapi_database, "postgres")},
        {"schema", or_default(restapi_schema, "public")},
        {"default_role", or_default(restapi_default_role, "")},
        {"listen_address", or_default(restapi_listen_address, "*")},
        {"max_body_size", psprintf("%dkB", restapi_max_body_size)},
        {"otlp_traces_function", or_default(restapi_otlp_traces_function, "")},
        {"otlp_token", secret_shown(restapi_otlp_token)},
        {"api_token", secret_shown(restapi_api_token)},
        {"allowed_roles", or_default(restapi_allowed_roles, "")},
        {"rpc_schemas", or_default(restapi_rpc_schemas, "")},
        {"otlp_grpc_port", psprintf("%d", restapi_otlp_grpc_port)},
        {"workers", psprintf("%d", restapi_nworkers)},
    };

    InitMaterializedSRF(fcinfo, 0);
    for (const auto &row : rows)
        put_text_row(rsinfo, row, 2);
    return (Datum) 0;
}

Datum
wirehall_endpoints(PG_FUNCTION_ARGS)
{
    static constexpr const char *methods[] = {"GET", "POST", "PUT", "DELETE"};
    static constexpr const char *descs[] = {"List rows or get by ID", "Insert a new row",
                                            "Update a row by ID", "Delete a row by ID"};
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    InitMaterializedSRF(fcinfo, 0);
    SPI_connect();
    if (SPI_execute(psprintf("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = %s "
                             "ORDER BY tablename",
                             quote_literal_cstr(or_default(restapi_schema, "public"))),
                    true, 0) != SPI_OK_SELECT)
    {
        SPI_finish();
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR),
                errmsg("wirehall: failed to query pg_tables"));
    }
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        const char *path = psprintf("/api/%s",
                                    SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 1));

        for (size_t i = 0; i < lengthof(methods); i++)
        {
            const char *row[3] = {methods[i], path, descs[i]};

            put_text_row(rsinfo, row, 3);
        }
    }
    SPI_finish();
    return (Datum) 0;
}
