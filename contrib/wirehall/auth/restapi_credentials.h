/*
 * restapi_credentials.h: judging a request's credential outside its
 * transaction, and the key-set transfers the event loop drives so that no
 * request waits for the network.
 */
#pragma once

#include "restapi_request.h"

extern "C" {

/*
 * Key-set work due now (restapi_jwks_sources.cpp): starts the fetches of URL
 * key sets that have no keys yet and moves the transfers in flight. Returns
 * the longest wait in milliseconds before it wants to run again, -1 for no
 * limit. Called by the event loop once per iteration; a process that calls
 * it never waits for a fetch inside a request.
 */
extern long restapi_jwks_tick(void);

/*
 * The answer restapi_authenticate would give the request from its
 * credential alone (restapi_auth_request.cpp): NULL when the credential may
 * be good or only the database can judge it (an API key, no credential at
 * all), else the 401 message. Needs no transaction; only the head's fields
 * of req are read.
 */
extern const char *restapi_credential_refusal(const RestApiRequest *req);
}
