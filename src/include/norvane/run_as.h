/*
 * norvane/run_as.h: running SQL as another role, or the suite's own SQL in
 * a session other roles can reach, with the search path pinned.
 *
 * Whenever the suite runs statements as a role other than the caller (the
 * owner of a log table, of a registry, of a function) or runs its own
 * statements where a user's code could have planted objects (a worker, a
 * maintenance pass in someone's session), name resolution must not depend
 * on the caller's search_path: a schema of the caller's placed before
 * pg_catalog would supply functions and operators, and pg_temp (searched
 * first for relations and types unless named) would supply tables, domains
 * and types. The scope pins search_path to "pg_catalog, pg_temp" inside a
 * GUC nest level of its own, as the server does for maintenance run as a
 * table's owner (VACUUM, REINDEX, REFRESH MATERIALIZED VIEW). The statements
 * run inside must still be written schema-qualified (pg_catalog.now(),
 * OPERATOR(pg_catalog.=), tables as schema.table): the pinned path is the
 * second wall, not the first.
 *
 * Never put users' own statements (a job's command) inside a pinned scope:
 * they keep the settings their role runs with.
 *
 * Declared with C linkage whether included inside extern "C" or not.
 */
#ifndef NORVANE_RUN_AS_H
#define NORVANE_RUN_AS_H

#ifdef __cplusplus
extern "C" {
#endif

#include "postgres.h"
#include "miscadmin.h"

/* State of one scope; lives on the caller's stack between enter and leave. */
typedef struct NorvaneRunAs
{
    Oid         save_userid;
    int         save_sec_context;
    int         nestlevel;
} NorvaneRunAs;

/*
 * Opens a scope: a GUC nest level with search_path pinned and, when role is
 * valid, the current user switched to role in the security context that
 * refuses SET ROLE (SECURITY_LOCAL_USERID_CHANGE) plus sec_flags (pass
 * SECURITY_RESTRICTED_OPERATION where the work allows it: it refuses
 * temporary tables, cursors WITH HOLD, and other session state that would
 * outlive the work). role InvalidOid keeps the current user and only pins
 * the path (and adds sec_flags when non-zero).
 *
 * Must be inside a transaction. Scopes nest; leave them in reverse order.
 */
extern void norvane_run_as_enter(NorvaneRunAs *scope, Oid role, int sec_flags);

/* Closes a scope on success: the settings and the user come back. */
extern void norvane_run_as_leave(NorvaneRunAs *scope);

/*
 * fn(arg) inside a scope (see norvane_run_as_enter), closed whether fn
 * returns or raises; an error is re-raised after the user and settings are
 * back, so a caller that catches it (a subtransaction's PG_CATCH) is never
 * left acting as role.
 */
extern void norvane_run_as(Oid role, int sec_flags, void (*fn) (void *arg), void *arg);

/* The owner of relation relid (error when there is none). */
extern Oid  norvane_relation_owner(Oid relid);

#ifdef __cplusplus
}

extern "C++" {
#include <type_traits>

namespace norvane {

/*
 * norvane_run_as over a callable: fn must hold nothing with a destructor
 * (capture by reference), as every server-facing lambda of the suite.
 */
template <typename F>
void
run_as(Oid role, int sec_flags, F &&fn)
{
    using T = std::remove_reference_t<F>;

    norvane_run_as(role, sec_flags, [](void *p) { (*static_cast<T *>(p))(); },
                   const_cast<void *>(static_cast<const void *>(&fn)));
}

/* The suite's own statements with the path pinned, as the current user. */
template <typename F>
void
pinned(F &&fn)
{
    run_as(InvalidOid, 0, static_cast<F &&>(fn));
}

} // namespace norvane
}
#endif

#endif                          /* NORVANE_RUN_AS_H */
