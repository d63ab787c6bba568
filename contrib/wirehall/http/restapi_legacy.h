/*
 * restapi_legacy.h: the table and function APIs of the first releases as
 * the SQL functions wirehall_handle and wirehall_rpc call them
 * (restapi_handler.cpp, restapi_rpc.cpp).
 */
#pragma once

#include "restapi_request.h"

extern "C" {
extern RestApiResponse *restapi_handle_request(RestApiRequest *req);
extern RestApiResponse *rpc_call(const char *schemas, const char *fname, const char *body);
extern char *rpc_schema_array(void);
extern bool valid_ident(const char *s);
}
