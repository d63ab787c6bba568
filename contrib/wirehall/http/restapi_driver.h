/*
 * restapi_driver.h: the one transaction frame every database-backed route
 * runs its request in, and the role switch that narrows a request to the
 * role it was authenticated as.
 */
#pragma once

#include "restapi_request.h"

/* When a route's answer commits. */
typedef enum RestApiCommitRule
{
    RESTAPI_COMMIT_ALWAYS = 0,      /* roll back only when SQL failed */
    RESTAPI_COMMIT_BELOW_400,       /* any status of 400 or more rolls back */
    RESTAPI_COMMIT_TYPED            /* below 400, or the answer names its content type */
} RestApiCommitRule;

/* A route's part in the frame. */
typedef struct RestApiRoute
{
    const char *activity;           /* shown in pg_stat_activity while running */
    RestApiCommitRule commit;

    /*
     * Runs inside the transaction with SPI connected and a snapshot pushed.
     * Returns the answer; set *rollback to roll back whatever the rule says.
     */
    RestApiResponse *(*work) (void *arg, bool *rollback);

    /* A caught error (copied into resp_cxt, which is current) to its answer. */
    RestApiResponse *(*error) (void *arg, ErrorData *edata);

    /* The work's answer is already in resp_cxt: skip the copy. */
    bool        answer_in_resp_cxt;

    /* A caught error is reported to the server log whole, as raised. */
    bool        log_errors;
} RestApiRoute;

/* How the transaction ended; edata is the caught error, or NULL. */
typedef struct RestApiOutcome
{
    bool        committed;
    ErrorData  *edata;
} RestApiOutcome;

extern "C" {
extern RestApiResponse *restapi_run_route(const RestApiRoute *route, void *arg,
                                          MemoryContext resp_cxt, RestApiOutcome *outcome);

/* A copy of an answer's status, type, header lines and body in cxt. */

/*
 * Narrows the rest of the request to role, as a security-restricted
 * operation (as a materialized view's refresh runs): SET ROLE, session
 * objects and session-level changes that outlive the request are refused.
 * Raises when the role does not exist. Only inside restapi_run_route.
 */
extern bool restapi_set_local_role(const char *role);

/*
 * The gateway's own statements between here and the next
 * restapi_set_local_role run as the worker: no SQL of the request may run
 * meanwhile.
 */
extern void restapi_role_unlock(void);

/* Refuses the settings that end the session in the worker's requests (see the .cpp). */
extern void restapi_pin_worker_settings(void);

/*
 * Makes this process's statements that change role or database settings
 * tell the workers to read them again; from _PG_init while preloading.
 */
extern void restapi_watch_role_settings(void);
}
