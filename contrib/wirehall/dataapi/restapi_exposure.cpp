/*
 * restapi_exposure.cpp: which extension-owned objects the HTTP routes serve.
 *
 * Extensions put their tables and functions into whatever schema they are
 * created in, often the one the data API serves, and the server grants
 * EXECUTE on every new function to PUBLIC. A scheduler's table that every
 * login may write, or a cache flush that PUBLIC may call, is still no part
 * of an application's API: an anonymous client must not reach it because
 * nobody thought to revoke it. So an extension's member is served only to a
 * role that the operator granted the right by name (to the role itself, or
 * to a role whose privileges it has); a grant to PUBLIC alone does not
 * expose it. Objects the operator made (not extension members) keep the
 * server's ordinary rules.
 *
 * This only ever refuses: the statement that then runs is still checked by
 * the server as the request's role. Never widen anything here.
 */
#include "restapi_exposure.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/dependency.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/syscache.h"
}

bool
restapi_member_exposed(Oid classid, Oid objid, AclMode mode)
{
    Oid         roleid = GetUserId();
    int         cacheid;
    AttrNumber  aclattr;
    HeapTuple   tup;
    Datum       datum;
    bool        isnull;
    Oid         owner;
    Acl        *acl = NULL;
    AclMode     held = 0;

    if (!OidIsValid(objid) || !OidIsValid(getExtensionOfObject(classid, objid)))
        return true;
    if (superuser_arg(roleid))
        return true;
    if (classid == RelationRelationId)
    {
        cacheid = RELOID;
        aclattr = Anum_pg_class_relacl;
    }
    else if (classid == ProcedureRelationId)
    {
        cacheid = PROCOID;
        aclattr = Anum_pg_proc_proacl;
    }
    else
        return false;

    tup = SearchSysCache1(cacheid, ObjectIdGetDatum(objid));
    if (!HeapTupleIsValid(tup))
        return false;
    owner = classid == RelationRelationId ? ((Form_pg_class) GETSTRUCT(tup))->relowner
                                          : ((Form_pg_proc) GETSTRUCT(tup))->proowner;
    datum = SysCacheGetAttr(cacheid, tup, aclattr, &isnull);
    if (!isnull)
        acl = DatumGetAclPCopy(datum);
    ReleaseSysCache(tup);

    /* the owner's rights are granted by name, also while the ACL is the default */
    if (has_privs_of_role(roleid, owner))
        return true;
    if (acl == NULL)
        return false;
    for (int i = 0; i < ACL_NUM(acl); i++)
    {
        const AclItem *item = &ACL_DAT(acl)[i];

        if (item->ai_grantee == ACL_ID_PUBLIC)
            continue;
        if ((ACLITEM_GET_PRIVS(*item) & mode & ~held) == 0)
            continue;
        if (has_privs_of_role(roleid, item->ai_grantee))
            held |= ACLITEM_GET_PRIVS(*item) & mode;
        if (held == mode)
            return true;
    }
    return false;
}
