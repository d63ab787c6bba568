/*
 * restapi_exposure.h: whether an HTTP route may serve an object that an
 * extension installed (restapi_exposure.cpp).
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "nodes/parsenodes.h"
}

extern "C" {
/*
 * True when objid of catalog classid is no extension's member, or when the
 * current user holds every right in mode on it by a grant that names the
 * user or a role whose privileges the user has (ownership included); a
 * grant to PUBLIC alone does not count.
 */
extern bool restapi_member_exposed(Oid classid, Oid objid, AclMode mode);
}

/*
 * The same test as an SQL condition on a catalog row, for the statements
 * that list what a role may use: CAT the catalog's name, OID, ACL and OWNER
 * the row's columns, KIND the acldefault letter, PRIVS a list of privilege
 * names of which any one suffices.
 */
#define RESTAPI_OPEN_SQL(CAT, OID, ACL, KIND, OWNER, PRIVS) \
    "(NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = '" CAT \
    "'::pg_catalog.regclass AND d.objid = " OID " AND d.objsubid = 0 AND d.deptype = 'e') " \
    "OR pg_catalog.pg_has_role(" OWNER ", 'USAGE') " \
    "OR EXISTS (SELECT 1 FROM pg_catalog.aclexplode(COALESCE(" ACL ", pg_catalog.acldefault('" \
    KIND "', " OWNER "))) g WHERE g.grantee <> 0 AND g.privilege_type IN (" PRIVS ") " \
    "AND pg_catalog.pg_has_role(g.grantee, 'USAGE')))"
