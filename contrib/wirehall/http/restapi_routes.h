/*
 * restapi_routes.h: the handlers of the route table (restapi_http.cpp),
 * one per prefix, each defined by the part that serves it. The storage
 * API's is in restapi_storage.h.
 */
#pragma once

#include "restapi_conn.h"
#include "restapi_request.h"

extern "C" {
/* /rest/v1/: the data API (restapi_dataapi.cpp) */
extern RestApiResponse *restapi_handle_rest(RestApiRequest *req, MemoryContext resp_cxt);
/* /functions/v1/: edge functions (restapi_functions.cpp) */
extern RestApiResponse *restapi_handle_functions(RestApiRequest *req, MemoryContext resp_cxt);
/* /auth/v1: the authentication bridge (restapi_auth.cpp) */
extern RestApiResponse *restapi_handle_auth(RestApiRequest *req, RestApiConn *conn,
                                            MemoryContext resp_cxt);
/* /v1/traces: OTLP trace ingest over HTTP (restapi_otlp.cpp) */
extern RestApiResponse *restapi_handle_otlp(RestApiRequest *req, MemoryContext resp_cxt);
/* /rpc: the legacy function API (restapi_rpc.cpp) */
extern RestApiResponse *restapi_handle_rpc(RestApiRequest *req, MemoryContext resp_cxt);
/* any other path: the legacy table API (restapi_handler.cpp) */
extern RestApiResponse *restapi_run_table_request(RestApiRequest *req, MemoryContext work_cxt);
}
