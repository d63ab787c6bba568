/*
 * restapi_settings.h: the settings of the gateway core (defined in
 * wirehall.cpp, read across the gateway) and the module's initialisation.
 * Settings of one part (TLS, key sets, storage, realtime, images) live with
 * that part.
 */
#pragma once

#include "wirehall.h"

extern "C" {
extern int  restapi_port;
extern char *restapi_database;
extern char *restapi_default_role;
extern char *restapi_schema;
extern char *restapi_listen_address;
extern int  restapi_max_body_size;
extern char *restapi_otlp_traces_function;
extern char *restapi_otlp_token;
extern char *restapi_api_token;
extern char *restapi_allowed_roles;
extern char *restapi_rpc_schemas;
extern char *restapi_functions_schema;
extern char *restapi_jwt_secret;
extern char *restapi_jwt_aud;
extern char *restapi_jwt_roles;
extern int  restapi_jwt_leeway;
extern int  restapi_otlp_grpc_port;
extern char *restapi_rest_schemas;
extern int  restapi_rest_max_rows;
extern bool restapi_rest_aggregates;
extern int  restapi_max_response_size;    /* kB */
extern int  restapi_otlp_max_elements;
extern int  restapi_max_connections;
extern int  restapi_max_connections_per_address;
extern int  restapi_body_memory_budget;     /* kB */
extern int  restapi_keepalive_timeout;
extern int  restapi_keepalive_requests;
extern int  restapi_request_timeout;

/* module initialisation (wirehall.cpp), run by _PG_init */
extern void restapi_module_init(void);
}
