/*
 * restapi_auth.h: tokens (restapi_jwt.cpp), key sets (restapi_jwks.cpp)
 * and the authentication of a request (restapi_auth_request.cpp).
 */
#pragma once

#include "restapi_request.h"

/* C++ linkage: a name too plain for the process-wide symbol table. */
extern Jsonb *parse_json_object(const char *txt);

extern "C" {
extern bool restapi_jwt_split(const char *token, RestApiJwtParts *parts, const char **err);
extern bool restapi_jwt_check_times(Jsonb *payload, const char **err);
extern bool restapi_jwt_configured(void);
/* Called inside the handler's transaction by restapi_authenticate and outside any by
   restapi_credential_refusal, so it must not depend on one. On false, err becomes the text of the
   401 answer. */
extern bool restapi_jwt_verify(const char *token, char **role, char **claims,
                               const char **err);
extern char *restapi_jwt_sign(const char *payload_json, const char *secret);
extern bool restapi_jwt_decode(const char *token, const char *secret,
                               char **payload_json, const char **err);

/* wirehall.jwt_issuers (restapi_jwks_sources.cpp), also read by restapi_jwt.cpp */
extern char *restapi_jwt_issuers;

extern void restapi_jwks_define_gucs(void);
extern bool restapi_jwks_configured(void);
extern bool restapi_jwks_parse(const char *json, RestApiJwkSet *set, const char **err);
extern void restapi_jwks_free(RestApiJwkSet *set);
extern bool restapi_jwks_verify(const RestApiJwkSet *set, int alg, const char *kid,
                                const char *msg, int msglen, const uint8 *sig, int siglen,
                                int *candidates);
extern bool restapi_jwks_verify_configured(int alg, const char *kid, const char *msg,
                                           int msglen, const uint8 *sig, int siglen,
                                           const char **err);
extern bool restapi_jwt_issuer_ok(const char *iss, int len);

/* NULL means the request may go on, with req->role overwritten by the role now in force; anything
   else is the error response to send. what only fills in the "disabled" message. */
extern RestApiResponse *restapi_authenticate(RestApiRequest *req, const char *what);
/* NULL claims are published as "{}". A sub, role or email the document lacks is set to an empty
   string. */
extern void restapi_set_request_claims(const char *claims);
/* The scheme matches in any case and may be followed by "%20" instead of a space. A NULL argument
   gives false. */
extern bool restapi_bearer_ok(const char *authorization, const char *token);
}
