/*
 * wirehall.cpp: the gateway's module entry. Defines every setting on each
 * load, and only while being preloaded reserves the "wirehall" prefix and
 * registers the HTTP worker.
 *
 * Must never start network activity or touch shared memory here: the library
 * is also loaded into ordinary backends for its SQL functions.
 */
#include "wirehall.h"

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"

PG_MODULE_MAGIC_EXT(.name = "wirehall", .version = "1.0");

PGDLLEXPORT void _PG_init(void);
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
bool        restapi_rest_aggregates = false;
int         restapi_max_connections = 256;
int         restapi_keepalive_timeout = 15;
int         restapi_keepalive_requests = 1000;
int         restapi_request_timeout = 30;
int         restapi_workers = 0;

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
    define_int("wirehall.max_connections",
               "Maximum simultaneous client connections of the wirehall worker.",
               "Read when the background worker starts (server restart).  Realtime "
               "WebSocket clients keep their connection open.  Always at most 56 on "
               "Windows.",
               &restapi_max_connections, 256, 8, 100000, PGC_SIGHUP, 0);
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
               "Automatic: the number of CPUs, at most 4 and at most a quarter of "
               "max_worker_processes.  Each worker is a background worker (counted in "
               "max_worker_processes).  Linux and FreeBSD only; elsewhere one worker runs.",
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
    strlcpy(worker.bgw_name, "wirehall worker", sizeof(worker.bgw_name));
    worker.bgw_notify_pid = 0;
    worker.bgw_main_arg = Int32GetDatum(0);

    if (IsBinaryUpgrade)
        return;
    RegisterBackgroundWorker(&worker);
}

void
_PG_init(void)
{
    define_core_settings();
    /* key-set settings are defined here once key sets exist */
    define_int("wirehall.otlp_grpc_port",
               "TCP port for the OTLP/gRPC trace receiver (HTTP/2, over TLS when "
               "wirehall.ssl is on); 0 disables it.",
               "Read when the background worker starts (server restart).  Listens on "
               "wirehall.listen_address and uses the same ingest function, role and token "
               "as /v1/traces.",
               &restapi_otlp_grpc_port, 0, 0, 65535, PGC_SIGHUP, 0);
    /* storage settings are defined here once storage exists */
    define_late_settings();
    /* realtime settings are defined here once that layer exists */
    restapi_tls_define_gucs();

    if (!process_shared_preload_libraries_in_progress)
        return;

    MarkGUCPrefixReserved("wirehall");
    register_http_worker();
}
