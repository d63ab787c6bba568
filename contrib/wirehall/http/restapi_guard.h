/*
 * restapi_guard.h: the bound on what one statement of a request may build
 * in the worker, and its stop when the client that asked has gone.
 */
#pragma once

#include "wirehall.h"

extern "C" {
/* Installs the executor hook; once, in the worker, before any request. */
extern void restapi_guard_install(void);

/*
 * The client of the request being served (PGINVALID_SOCKET between
 * requests): a guarded statement stops when it has hung up.
 */
extern void restapi_guard_set_client(pgsocket fd);

/*
 * Guards the next execution of the statement whose text is sql: it stops
 * with SQLSTATE 54000 once its executor holds more than mem_limit bytes,
 * and with 57014 when the client has gone. what names the limit's setting
 * in the message. Ends at restapi_guard_end, which must follow on every
 * path (an error included: restapi_run_route's catch calls it).
 */
extern void restapi_guard_begin(const char *sql, int64 mem_limit, const char *what);
extern void restapi_guard_end(void);

/* The memory bound of a statement building an answer of at most limit bytes. */
extern int64 restapi_guard_answer_memory(int64 limit);
}
