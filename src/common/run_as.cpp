/*
 * run_as.cpp: scopes that run SQL as another role, or the suite's own SQL,
 * with the search path pinned (see norvane/run_as.h).
 *
 * The idiom is the server's own for maintenance run as a table's owner
 * (matview.c, vacuum.c): switch the user with the local-change flag, open a
 * GUC nest level, pin the path; on the way out revert the nest level and
 * put the user back. Plain C over server calls: nothing here may hold an
 * object with a destructor across an error.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "miscadmin.h"
#include "utils/guc.h"
#include "utils/syscache.h"
}

#include "norvane/run_as.h"

void
norvane_run_as_enter(NorvaneRunAs *scope, Oid role, int sec_flags)
{
    GetUserIdAndSecContext(&scope->save_userid, &scope->save_sec_context);
    if (OidIsValid(role))
        SetUserIdAndSecContext(role, scope->save_sec_context | SECURITY_LOCAL_USERID_CHANGE |
                               sec_flags);
    else if (sec_flags != 0)
        SetUserIdAndSecContext(scope->save_userid, scope->save_sec_context | sec_flags);
    scope->nestlevel = NewGUCNestLevel();
    RestrictSearchPath();
}

void
norvane_run_as_leave(NorvaneRunAs *scope)
{
    AtEOXact_GUC(false, scope->nestlevel);
    SetUserIdAndSecContext(scope->save_userid, scope->save_sec_context);
}

void
norvane_run_as(Oid role, int sec_flags, void (*fn) (void *arg), void *arg)
{
    NorvaneRunAs scope;

    norvane_run_as_enter(&scope, role, sec_flags);
    PG_TRY();
    {
        fn(arg);
    }
    PG_FINALLY();
    {
        /*
         * On an error too: a caller that catches it without a
         * subtransaction's abort must not go on as role or with the pinned
         * path; the abort that usually follows then finds nothing to undo.
         */
        norvane_run_as_leave(&scope);
    }
    PG_END_TRY();
}

Oid
norvane_relation_owner(Oid relid)
{
    HeapTuple   tup = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    Oid         owner;

    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    owner = ((Form_pg_class) GETSTRUCT(tup))->relowner;
    ReleaseSysCache(tup);
    return owner;
}
