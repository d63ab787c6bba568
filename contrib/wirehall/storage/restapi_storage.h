/*
 * restapi_storage.h: the storage API under /storage/v1/ as the rest of the
 * gateway calls it: the registration of its settings, the body limit the
 * transport applies before routing, its error dialect and its route.
 */
#pragma once

#include "wirehall.h"

extern "C" {
extern void restapi_storage_define_gucs(void);
/* Largest request body the transport buffers for a storage route (bytes). */
extern int  restapi_storage_body_limit(void);
extern RestApiResponse *restapi_storage_error(int status, const char *code, const char *message);
extern RestApiResponse *restapi_handle_storage(RestApiRequest *req, MemoryContext resp_cxt);
/*
 * A new file beside the object tree that an upload body can stream into,
 * its path in TopMemoryContext and its descriptor in *fd; NULL when new
 * objects do not go to the file tree. Never raises.
 */
extern char *restapi_storage_spool_open(int *fd);
}
