/*
 * livealter.cpp: ALTER TABLE applied to a shadow copy of the table, the
 * rows copied over, the shadow swapped in under the table's name and the
 * change logged.
 *
 * The statement is parsed by the server's own parser and its relation
 * resolved like ALTER TABLE would. The shadow first takes the rows, the
 * indexes under their own names and everything that hangs on the table
 * (keys both ways, grants, policies, triggers, sequences); then it gets the
 * very parse tree with only its relation replaced, so the server applies
 * the change to all of it as it would to the table. Writes to the table
 * are blocked from the lock before the copy until the caller's transaction
 * ends, so no committed row is left behind in the old table. Subcommands
 * the swap would undo are refused before anything changes.
 *
 * The shadow is the table owner's from its creation, and the copy (and a
 * change that re-checks the rows) run as that owner, restricted: they
 * evaluate the owner's checks, domains, generated columns and index
 * expressions, which must never run with the rights of a caller acting for
 * the owner (a superuser).
 *
 * The change log is written only here, as the log's owner: callers read it
 * but cannot forge, rewrite or delete its rows.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "commands/tablecmds.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "parser/parser.h"
#include "parser/parse_type.h"
#include "storage/lmgr.h"
#include "tcop/dest.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"
#include "norvane/run_as.h"
#include "norvane/table_carry.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(online_alter_table);
PG_FUNCTION_INFO_V1(online_alter_status);
PG_FUNCTION_INFO_V1(online_alter_cancel);
}

namespace {

constexpr const char *SHADOW_PREFIX = "_norv_shadow_";
constexpr const char *OLD_PREFIX = "_norv_old_";

/* The log in the extension's own schema (never one a search path puts first), and its owner. */
const char *
log_table(Oid *owner)
{
    Oid         nsp = get_extension_schema(get_extension_oid("livealter", false));
    Oid         rel = get_relname_relid("livealters", nsp);
    HeapTuple   tup;

    if (!OidIsValid(rel))
        elog(ERROR, "livealter: change log table livealters is missing");
    tup = SearchSysCache1(RELOID, ObjectIdGetDatum(rel));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for relation %u", rel);
    *owner = ((Form_pg_class) GETSTRUCT(tup))->relowner;
    ReleaseSysCache(tup);
    return quote_qualified_identifier(get_namespace_name(nsp), "livealters");
}

/*
 * One fixed statement on the log (%s is the log's name) run as the log's
 * owner: restricted, with the path pinned, so nothing of the caller's (a
 * schema first on the path, a pg_temp object) runs with the owner's rights.
 * The statements name everything schema-qualified.
 */
int
log_write(const char *fmt, int nargs, Oid *types, Datum *args)
{
    Oid         owner;
    int         rc = 0;
    const char *sql = psprintf(fmt, log_table(&owner));

    norvane::run_as(owner, SECURITY_RESTRICTED_OPERATION, [&] {
        rc = SPI_execute_with_args(sql, nargs, types, args, NULL, false, 0);
    });
    return rc;
}

[[noreturn]] void
not_parsed(const char *detail)
{
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("could not parse table name from DDL"),
                    errdetail("%s", detail)));
    pg_unreachable();
}

/*
 * Subcommands the shadow reproduces faithfully. Anything else (owner,
 * triggers, row security, replica identity, clustering, inheritance,
 * partitions) is refused: it needs no rebuild, or the swap would put back
 * what it changed.
 */
void
check_subcommand(AlterTableCmd *cmd)
{
    switch (cmd->subtype)
    {
        case AT_AddColumn:
        case AT_ColumnDefault:
        case AT_DropNotNull:
        case AT_SetNotNull:
        case AT_SetExpression:
        case AT_DropExpression:
        case AT_SetStatistics:
        case AT_SetOptions:
        case AT_ResetOptions:
        case AT_SetStorage:
        case AT_SetCompression:
        case AT_DropColumn:
        case AT_AddConstraint:
        case AT_AlterConstraint:
        case AT_ValidateConstraint:
        case AT_DropConstraint:
        case AT_SetLogged:
        case AT_SetUnLogged:
        case AT_SetAccessMethod:
        case AT_SetTableSpace:
        case AT_SetRelOptions:
        case AT_ResetRelOptions:
        case AT_AddIdentity:
        case AT_SetIdentity:
        case AT_DropIdentity:
            return;
        case AT_AlterColumnType:
            return;
        default:
            break;
    }
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("online_alter_table cannot apply this ALTER TABLE subcommand through a shadow table"),
                    errhint("Run the statement as a plain ALTER TABLE.")));
}

/* The statement's relation, after checking that it is one we can apply. */
RangeVar *
statement_relation(Node *stmt, bool *missing_ok)
{
    if (IsA(stmt, AlterTableStmt))
    {
        AlterTableStmt *a = (AlterTableStmt *) stmt;
        ListCell   *lc;

        if (a->objtype != OBJECT_TABLE)
            not_parsed("online_alter_table applies ALTER TABLE statements only.");
        foreach(lc, a->cmds)
            check_subcommand(lfirst_node(AlterTableCmd, lc));
        *missing_ok = a->missing_ok;
        return a->relation;
    }
    if (IsA(stmt, RenameStmt))
    {
        RenameStmt *r = (RenameStmt *) stmt;

        if (r->renameType == OBJECT_COLUMN && r->relationType == OBJECT_TABLE)
        {
            *missing_ok = r->missing_ok;
            return r->relation;
        }
        if (r->renameType != OBJECT_TABLE && r->relationType != OBJECT_TABLE)
            not_parsed("online_alter_table applies ALTER TABLE statements only.");
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("online_alter_table cannot apply this ALTER TABLE subcommand through a shadow table"),
                        errhint("Run the statement as a plain ALTER TABLE.")));
    }
    not_parsed("online_alter_table applies ALTER TABLE statements only.");
}

char *
working_name(const char *prefix, const char *relname)
{
    char       *name = psprintf("%s%s", prefix, relname);

    /* a name the server cut short could be some other table's */
    if (strlen(name) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("table name \"%s\" is too long for online_alter_table", relname),
                        errdetail("The working name \"%s\" would exceed %d bytes.", name,
                                  NAMEDATALEN - 1)));
    return name;
}

/* live columns in attribute order: names, and attnums when asked */
int
live_columns(const char *qname, char ***names, int **attnums)
{
    Datum       arg = CStringGetTextDatum(qname);
    Oid         type = TEXTOID;
    int         n;

    if (SPI_execute_with_args("SELECT attname, attnum FROM pg_attribute WHERE attrelid = $1::regclass "
                              "AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                              1, &type, &arg, NULL, false, 0) != SPI_OK_SELECT)
        elog(ERROR, "could not read the columns of %s", qname);
    n = (int) SPI_processed;
    *names = (char **) palloc(sizeof(char *) * (n + 1));
    *attnums = (int *) palloc(sizeof(int) * (n + 1));
    for (int i = 0; i < n; i++)
    {
        (*names)[i] = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
        (*attnums)[i] = atoi(SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2));
    }
    return n;
}

/*
 * Whether the change evaluates the owner's code over the rows: the checks
 * on a column whose type changes are checked anew and the generated
 * columns that depend on it computed anew, a domain it becomes (or a
 * column added of a domain) checks every row, and a constraint validated
 * checks every row. What else the
 * statement evaluates is its own (a new default, a USING expression, a new
 * check) or the server's, which builds and rebuilds indexes as the owner
 * by itself.
 */
bool
runs_owner_code(Node *stmt, Oid shadow)
{
    ListCell   *lc;

    if (!IsA(stmt, AlterTableStmt))
        return false;
    foreach(lc, ((AlterTableStmt *) stmt)->cmds)
    {
        AlterTableCmd *cmd = lfirst_node(AlterTableCmd, lc);
        ColumnDef  *def;
        AttrNumber  att;
        Type        type;
        bool        domain;
        bool        found = false;

        if (cmd->subtype == AT_ValidateConstraint)
            return true;
        if (cmd->subtype != AT_AlterColumnType && cmd->subtype != AT_AddColumn)
            continue;
        def = castNode(ColumnDef, cmd->def);
        type = def->typeName ? LookupTypeName(NULL, def->typeName, NULL, true) : NULL;
        domain = type != NULL && ((Form_pg_type) GETSTRUCT(type))->typtype == TYPTYPE_DOMAIN;
        if (type != NULL)
            ReleaseSysCache(type);
        if (domain)
            return true;
        if (cmd->subtype != AT_AlterColumnType || cmd->name == NULL)
            continue;
        att = get_attnum(shadow, cmd->name);
        if (att == InvalidAttrNumber)
            continue;           /* the server reports it */
        norvane::pinned([&] {
            Datum       args[2] = {ObjectIdGetDatum(shadow), Int16GetDatum(att)};
            Oid         types[2] = {OIDOID, INT2OID};

            if (SPI_execute_with_args(
                    "SELECT 1 FROM pg_catalog.pg_constraint k "
                    "WHERE k.conrelid OPERATOR(pg_catalog.=) $1 AND k.contype OPERATOR(pg_catalog.=) 'c' "
                    "AND $2 OPERATOR(pg_catalog.=) ANY (k.conkey) "
                    "UNION ALL SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_attribute a "
                    "ON a.attrelid OPERATOR(pg_catalog.=) d.objid AND a.attnum OPERATOR(pg_catalog.=) d.objsubid "
                    "WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass "
                    "AND d.objid OPERATOR(pg_catalog.=) $1 "
                    "AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass "
                    "AND d.refobjid OPERATOR(pg_catalog.=) $1 AND d.refobjsubid OPERATOR(pg_catalog.=) $2 "
                    "AND a.attgenerated OPERATOR(pg_catalog.<>) ''",
                    2, types, args, NULL, true, 1) != SPI_OK_SELECT)
                elog(ERROR, "could not read the constraints of the shadow table");
            found = SPI_processed > 0;
        });
        if (found)
            return true;
    }
    return false;
}

/*
 * A change that evaluates the owner's code over the rows runs as the
 * table's owner, restricted, as the rebuild before it: those checks,
 * domains and generated columns must not run with the rights of a caller
 * who acts for the owner. The statement is the caller's own, so its names
 * resolve on the caller's path, which the scope otherwise pins; and a
 * change that needs a right the owner lacks then fails. Any other change
 * runs as ALTER TABLE would, with the caller's rights.
 */
void
run_on_shadow(RawStmt *raw, const char *ddl, Oid shadow, Oid owner)
{
    PlannedStmt *pstmt = makeNode(PlannedStmt);
    char       *path = pstrdup(GetConfigOption("search_path", false, false));

    pstmt->commandType = CMD_UTILITY;
    pstmt->canSetTag = false;
    pstmt->utilityStmt = raw->stmt;
    pstmt->stmt_location = raw->stmt_location;
    pstmt->stmt_len = raw->stmt_len;
    if (!runs_owner_code(raw->stmt, shadow))
    {
        ProcessUtility(pstmt, ddl, false, PROCESS_UTILITY_QUERY, NULL, NULL, None_Receiver, NULL);
        CommandCounterIncrement();
        return;
    }
    norvane::run_as(owner, SECURITY_RESTRICTED_OPERATION, [&] {
        (void) set_config_option("search_path", path, PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE,
                                 true, 0, false);
        ProcessUtility(pstmt, ddl, false, PROCESS_UTILITY_QUERY, NULL, NULL, None_Receiver, NULL);
        CommandCounterIncrement();
    });
}

int64
alter_online(const char *ddl)
{
    List       *stmts = raw_parser(ddl, RAW_PARSE_DEFAULT);
    RawStmt    *raw;
    RangeVar   *rv;
    bool        missing_ok = false;
    Oid         relid;
    TableCarry *carry;
    const char *nsp;
    const char *relname;
    char       *shadow;
    char       *shadow_q;
    char       *old;
    char       *old_q;
    char      **old_names;
    int        *old_attnums;
    int         nold;
    char      **new_names;
    int        *new_attnums;
    int         nnew;
    CarryColumn *cols;
    Datum       args[2];
    Oid         types[2] = {TEXTOID, TEXTOID};
    int64       change_id = 0;

    if (list_length(stmts) != 1)
        not_parsed("online_alter_table takes exactly one statement.");
    raw = linitial_node(RawStmt, stmts);
    rv = statement_relation(raw->stmt, &missing_ok);

    /* resolved and locked as ALTER TABLE would; from here no writes */
    relid = RangeVarGetRelidExtended(rv, ExclusiveLock, missing_ok ? RVR_MISSING_OK : 0,
                                     RangeVarCallbackOwnsRelation, NULL);
    if (!OidIsValid(relid))
    {
        ereport(NOTICE, (errmsg("relation \"%s\" does not exist, skipping", rv->relname)));
        return 0;
    }

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    carry = table_carry_capture(relid, CARRY_PLAIN, "online_alter_table");
    nsp = table_carry_nspname(carry);
    relname = table_carry_relname(carry);
    shadow = working_name(SHADOW_PREFIX, relname);
    old = working_name(OLD_PREFIX, relname);
    shadow_q = quote_qualified_identifier(nsp, shadow);
    old_q = quote_qualified_identifier(nsp, old);

    nold = live_columns(table_carry_qualified(carry), &old_names, &old_attnums);
    if (SPI_execute(psprintf("CREATE TABLE %s (LIKE %s INCLUDING ALL EXCLUDING INDEXES)", shadow_q,
                             table_carry_qualified(carry)), false, 0) != SPI_OK_UTILITY)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to create shadow table")));
    table_carry_own(carry, shadow_q);
    table_carry_prepare(carry, shadow_q);
    table_carry_reloptions(carry, shadow_q);

    /* LIKE keeps the column order: the k-th live column of each is one */
    nnew = live_columns(shadow_q, &new_names, &new_attnums);
    if (nnew != nold)
        elog(ERROR, "shadow table %s does not match table %s", shadow_q, table_carry_qualified(carry));

    /*
     * The rows go over first and the statement is then applied to them by
     * the server itself, so a column type changed USING an expression, a
     * volatile default or a new check sees the rows as ALTER TABLE would.
     */
    cols = (CarryColumn *) palloc(sizeof(CarryColumn) * (nold + 1));
    for (int i = 0; i < nold; i++)
    {
        cols[i].old_name = old_names[i];
        cols[i].new_name = old_names[i];
    }
    table_carry_copy(carry, table_carry_qualified(carry), shadow_q, cols, nold);
    table_carry_indexes(carry, shadow_q);
    table_carry_foreign_keys_out(carry, shadow_q);
    table_carry_attach(carry, shadow_q);

    rv->schemaname = pstrdup(nsp);
    rv->relname = shadow;
    rv->inh = true;
    if (IsA(raw->stmt, AlterTableStmt))
        ((AlterTableStmt *) raw->stmt)->missing_ok = false;
    else
        ((RenameStmt *) raw->stmt)->missing_ok = false;
    run_on_shadow(raw, ddl, RangeVarGetRelid(rv, NoLock, false), table_carry_owner(carry));

    SPI_execute(psprintf("ALTER TABLE %s RENAME TO %s", table_carry_qualified(carry),
                         quote_identifier(old)), false, 0);
    SPI_execute(psprintf("ALTER TABLE %s RENAME TO %s", shadow_q, quote_identifier(relname)),
                false, 0);
    table_carry_finish(carry, old_q, shadow);

    args[0] = CStringGetTextDatum(ddl);
    args[1] = CStringGetTextDatum(table_carry_qualified(carry));
    if (log_write("INSERT INTO %s (ddl_statement, table_name, status, started_at, "
                  "completed_at) VALUES ($1, $2, 'completed', pg_catalog.now(), "
                  "pg_catalog.now()) "
                  "RETURNING change_id", 2, types, args) == SPI_OK_INSERT_RETURNING
        && SPI_processed == 1)
    {
        bool        isnull;
        Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

        change_id = isnull ? 0 : DatumGetInt64(d);
    }
    SPI_finish();
    return change_id;
}

}  // namespace

extern "C" Datum
online_alter_table(PG_FUNCTION_ARGS)
{
    PG_RETURN_INT64(alter_online(text_to_cstring(PG_GETARG_TEXT_PP(0))));
}

extern "C" Datum
online_alter_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    bool        all = PG_ARGISNULL(0);
    Datum       arg = all ? (Datum) 0 : PG_GETARG_DATUM(0);
    Oid         type = INT8OID;
    TupleDesc   desc;
    Oid         owner;
    const char *log;

    InitMaterializedSRF(fcinfo, 0);
    desc = rsinfo->setDesc;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    log = log_table(&owner);
    if (SPI_execute_with_args(psprintf(all
                                       ? "SELECT l.change_id::text, l.ddl_statement, l.table_name, l.status, "
                                         "l.started_at::text, l.completed_at::text FROM %s l "
                                         "ORDER BY l.change_id DESC"
                                       : "SELECT l.change_id::text, l.ddl_statement, l.table_name, l.status, "
                                         "l.started_at::text, l.completed_at::text FROM %s l "
                                         "WHERE l.change_id = $1", log),
                              all ? 0 : 1, &type, &arg, NULL, true, 0) != SPI_OK_SELECT)
        elog(ERROR, "could not read livealters");
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        Datum       values[6];
        bool        nulls[6];

        heap_deform_tuple(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, values, nulls);
        tuplestore_putvalues(rsinfo->setResult, desc, values, nulls);
    }
    SPI_finish();
    return (Datum) 0;
}

/*
 * true only when a running change was marked cancelled. The log is written
 * with its owner's rights, so the caller's own are checked in the statement:
 * only a role that acts as the changed table's owner cancels its change (and
 * one that acts as the log's owner, when the table is gone).
 */
extern "C" Datum
online_alter_cancel(PG_FUNCTION_ARGS)
{
    Oid         log_owner;
    Datum       args[3];
    Oid         types[3] = {INT8OID, OIDOID, OIDOID};
    bool        cancelled;

    (void) log_table(&log_owner);
    args[0] = PG_GETARG_DATUM(0);
    args[1] = ObjectIdGetDatum(GetUserId());
    args[2] = ObjectIdGetDatum(log_owner);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    if (log_write("UPDATE %s l SET status = 'cancelled' WHERE l.change_id OPERATOR(pg_catalog.=) $1 "
                  "AND l.status OPERATOR(pg_catalog.=) 'running' "
                  "AND pg_catalog.pg_has_role($2, coalesce("
                  "(SELECT c.relowner FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                  "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                  "WHERE n.nspname OPERATOR(pg_catalog.=) "
                  "(pg_catalog.parse_ident(l.table_name, false))[1] "
                  "AND c.relname OPERATOR(pg_catalog.=) "
                  "(pg_catalog.parse_ident(l.table_name, false))[2]), $3), 'USAGE')",
                  3, types, args) != SPI_OK_UPDATE)
        elog(ERROR, "could not update livealters");
    cancelled = SPI_processed > 0;
    SPI_finish();
    PG_RETURN_BOOL(cancelled);
}
