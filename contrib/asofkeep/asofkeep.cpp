/*
 * asofkeep.cpp: system-versioned tables. Enabling adds the period columns,
 * a history table and a row trigger; the trigger copies every old version
 * into the history table with its end time; the readers unite the table and
 * its history as of an instant or over a range.
 *
 * The history must never lose a version or put a value in the wrong
 * column: the trigger reads the clock once per call, so a version's end and
 * its successor's start are the same instant, and it writes history by
 * column name with the values as parameters, adding to the history table a
 * column the table gained since. A version must never be read through a
 * row description that does not match the table's columns.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tupdesc.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_type_d.h"
#include "commands/trigger.h"
#include "executor/executor.h"
#include "executor/spi.h"
#include "nodes/makefuncs.h"
#include "parser/parse_relation.h"
#include "commands/trigger.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "catalog/pg_class.h"
#include "catalog/partition.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"
#include "norvane/run_as.h"
#include "norvane/spi_stream.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(pg_enable_system_versioning);
PG_FUNCTION_INFO_V1(pg_disable_system_versioning);
PG_FUNCTION_INFO_V1(asofkeep_versioning_trigger);
PG_FUNCTION_INFO_V1(pg_as_of);
PG_FUNCTION_INFO_V1(pg_versions_between);
PG_FUNCTION_INFO_V1(asofkeep_status);
void _PG_init(void);
}

namespace {

bool        keep_history = true;

/*
 * An UPDATE that moves a row to another partition fires the row's BEFORE
 * DELETE triggers right after its BEFORE UPDATE ones. The update has kept
 * the version already, so the delete that follows for the same tuple, in
 * the same transaction and command, keeps nothing. Anything else in between
 * changes the command id, and the delete then keeps its version as usual.
 */
struct MovedRow
{
    bool        set;
    Oid         relid;
    ItemPointerData tid;
    TransactionId xid;
    CommandId   cid;
};
MovedRow    last_update;

bool
moved_by_last_update(Relation rel, HeapTuple oldtup)
{
    bool        moved = last_update.set && last_update.relid == RelationGetRelid(rel) &&
        ItemPointerEquals(&last_update.tid, &oldtup->t_self) &&
        last_update.xid == GetCurrentTransactionIdIfAny() &&
        last_update.cid == GetCurrentCommandId(false);

    last_update.set = false;
    return moved;
}

constexpr const char *ROW_START = "row_start";
constexpr const char *ROW_END = "row_end";
constexpr const char *HISTORY_SUFFIX = "_history";

/* The table's schema-qualified, quoted name. */
char *
temporal_get_qualified_name(Oid relid)
{
    char       *rel = get_rel_name(relid);
    char       *nsp;

    if (rel == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation with OID %u does not exist", relid)));
    nsp = get_namespace_name(get_rel_namespace(relid));
    if (nsp == NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_SCHEMA_NAME),
                        errmsg("schema for relation \"%s\" does not exist", rel)));
    return quote_qualified_identifier(nsp, rel);
}

/*
 * The history table's unqualified name. A name the server would cut to
 * NAMEDATALEN would name some other table than the one every later call
 * looks for, so it is refused.
 */
char *
history_relname(Oid relid)
{
    char       *rel = get_rel_name(relid);

    if (rel == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation with OID %u does not exist", relid)));
    if (strlen(rel) + strlen(HISTORY_SUFFIX) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("history table name for \"%s\" would be too long", rel)));
    return psprintf("%s%s", rel, HISTORY_SUFFIX);
}

char *
temporal_get_history_name(Oid relid)
{
    char       *hist = history_relname(relid);
    char       *nsp = get_namespace_name(get_rel_namespace(relid));

    if (nsp == NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_SCHEMA_NAME),
                        errmsg("schema for relation \"%s\" does not exist", get_rel_name(relid))));
    return quote_qualified_identifier(nsp, hist);
}

Oid
get_rel_owner(Oid relid)
{
    HeapTuple   tp = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    Oid         owner;

    if (!HeapTupleIsValid(tp))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation with OID %u does not exist", relid)));
    owner = ((Form_pg_class) GETSTRUCT(tp))->relowner;
    ReleaseSysCache(tp);
    return owner;
}

/* OID of the table's history table, InvalidOid when there is none. */
Oid
history_oid(Oid relid)
{
    return get_relname_relid(history_relname(relid), get_rel_namespace(relid));
}

void
run_checked(const char *sql, int expected, const char *fmt, const char *arg)
{
    int         rc = SPI_execute(sql, false, 0);

    if (rc != expected)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt, arg)));
}

char *
type_name(Oid type, int32 typmod)
{
    return format_type_extended(type, typmod,
                                FORMAT_TYPE_TYPEMOD_GIVEN | FORMAT_TYPE_FORCE_QUALIFY);
}

/* ---------------------------------------------------------------- enabling */

void
enable_versioning(Oid relid)
{
    char       *qname = temporal_get_qualified_name(relid);
    char       *hname = temporal_get_history_name(relid);
    char       *hrel = history_relname(relid);
    StringInfoData sql;
    Datum       args[3];
    Oid         types[3] = {REGCLASSOID, TEXTOID, TIMESTAMPTZOID};

    /* the columns are added with the owner's rights: only who acts as the owner may ask */
    if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, get_rel_name(relid));

    /*
     * Adding the columns rewrites the rows and rebuilds the indexes: the
     * owner's code (index expressions, generated columns) runs as the owner,
     * restricted, whoever enables versioning.
     */
    initStringInfo(&sql);
    appendStringInfo(&sql,
                     "ALTER TABLE %s ADD COLUMN row_start pg_catalog.timestamptz NOT NULL "
                     "DEFAULT pg_catalog.clock_timestamp(), "
                     "ADD COLUMN row_end pg_catalog.timestamptz NOT NULL DEFAULT 'infinity'", qname);
    norvane::run_as(get_rel_owner(relid), SECURITY_RESTRICTED_OPERATION, [&] {
        run_checked(sql.data, SPI_OK_UTILITY, "failed to add temporal columns to %s", qname);
    });

    resetStringInfo(&sql);
    appendStringInfo(&sql,
                     "CREATE TABLE %s (LIKE %s INCLUDING DEFAULTS INCLUDING STORAGE "
                     "INCLUDING COMPRESSION INCLUDING COMMENTS)", hname, qname);
    run_checked(sql.data, SPI_OK_UTILITY, "failed to create history table %s", hname);

    /*
     * The history belongs to the table's owner: the trigger writes it with
     * the owner's rights, so whoever may change the table keeps its history
     * without needing rights on the history table.
     */
    resetStringInfo(&sql);
    appendStringInfo(&sql, "ALTER TABLE %s OWNER TO %s", hname,
                     quote_identifier(GetUserNameFromId(get_rel_owner(relid), false)));
    run_checked(sql.data, SPI_OK_UTILITY, "failed to create history table %s", hname);

    resetStringInfo(&sql);
    appendStringInfo(&sql, "CREATE INDEX ON %s (row_start, row_end)", hname);
    run_checked(sql.data, SPI_OK_UTILITY, "failed to create index on history table %s", hname);

    resetStringInfo(&sql);
    appendStringInfo(&sql,
                     "CREATE TRIGGER asofkeep_trig BEFORE UPDATE OR DELETE ON %s "
                     "FOR EACH ROW EXECUTE FUNCTION asofkeep_versioning_trigger()", qname);
    run_checked(sql.data, SPI_OK_UTILITY, "failed to create versioning trigger on %s", qname);

    args[0] = ObjectIdGetDatum(relid);
    args[1] = CStringGetTextDatum(hrel);
    args[2] = TimestampTzGetDatum(GetCurrentTransactionStartTimestamp());
    if (SPI_execute_with_args("INSERT INTO asofkeep_tables (table_name, history_table, enabled_at) "
                              "VALUES ($1, $2, $3)", 3, types, args, NULL, false, 0) != SPI_OK_INSERT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("failed to register table in asofkeep_tables")));
}

void
disable_versioning(Oid relid)
{
    char       *qname = temporal_get_qualified_name(relid);
    char       *hname = temporal_get_history_name(relid);
    StringInfoData sql;
    Datum       arg = ObjectIdGetDatum(relid);
    Oid         type = REGCLASSOID;

    initStringInfo(&sql);
    appendStringInfo(&sql, "DROP TRIGGER IF EXISTS asofkeep_trig ON %s", qname);
    run_checked(sql.data, SPI_OK_UTILITY, "failed to drop versioning trigger on %s", qname);

    if (SPI_execute_with_args("DELETE FROM asofkeep_tables WHERE table_name = $1",
                              1, &type, &arg, NULL, false, 0) != SPI_OK_DELETE)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("failed to remove table from asofkeep_tables")));

    if (!keep_history)
    {
        resetStringInfo(&sql);
        appendStringInfo(&sql, "DROP TABLE IF EXISTS %s", hname);
        run_checked(sql.data, SPI_OK_UTILITY, "failed to drop history table %s", hname);
    }

    resetStringInfo(&sql);
    appendStringInfo(&sql, "ALTER TABLE %s DROP COLUMN row_start, DROP COLUMN row_end", qname);
    run_checked(sql.data, SPI_OK_UTILITY, "failed to drop temporal columns from %s", qname);
}

/* ----------------------------------------------------------------- trigger */

/*
 * One prepared history insert per table, kept while the table's row shape
 * and its history table stay the same; the plan cache replans it after DDL
 * on the history table, and a changed table is seen by its descriptor.
 */
struct InsertPlan
{
    Oid         relid;
    Oid         hoid;
    TupleDesc   desc;           /* in TopMemoryContext */
    SPIPlanPtr  plan;
};

constexpr int PLAN_SLOTS = 32;
InsertPlan  plans[PLAN_SLOTS];
int         plan_next = 0;

InsertPlan *
cached_plan(Oid relid, Oid hoid, TupleDesc tdesc)
{
    for (int i = 0; i < PLAN_SLOTS; i++)
        if (plans[i].relid == relid && plans[i].plan != NULL)
            return plans[i].hoid == hoid && equalTupleDescs(plans[i].desc, tdesc) ? &plans[i] : NULL;
    return NULL;
}

void
keep_plan(Oid relid, Oid hoid, TupleDesc tdesc, SPIPlanPtr plan)
{
    InsertPlan *slot = NULL;
    MemoryContext old;

    for (int i = 0; i < PLAN_SLOTS && slot == NULL; i++)
        if (plans[i].relid == relid)
            slot = &plans[i];
    if (slot == NULL)
    {
        slot = &plans[plan_next];
        plan_next = (plan_next + 1) % PLAN_SLOTS;
    }
    if (slot->plan)
        SPI_freeplan(slot->plan);
    if (slot->desc)
        FreeTupleDesc(slot->desc);
    slot->plan = NULL;
    slot->desc = NULL;
    if (SPI_keepplan(plan) != 0)
        return;
    old = MemoryContextSwitchTo(TopMemoryContext);
    slot->desc = CreateTupleDescCopyConstr(tdesc);
    MemoryContextSwitchTo(old);
    slot->relid = relid;
    slot->hoid = hoid;
    slot->plan = plan;
}

/*
 * Adds to the history table, as its owner, every column the table gained
 * since versioning was enabled and gives its columns the table's types of
 * today, so that no value of an old version is left behind or cut.
 *
 * Changing the history runs the column types' code (casts, domain checks)
 * as the history's owner, so it is done only for a table whose owner holds
 * that owner's rights: a right to insert into another role's table is not
 * a right to alter it.
 */
void
add_missing_history_columns(TupleDesc tdesc, Oid hoid, const char *hname, Oid base)
{
    Relation    hrel = table_open(hoid, AccessShareLock);
    TupleDesc   hdesc = RelationGetDescr(hrel);
    StringInfoData sql;
    bool        any = false;

    initStringInfo(&sql);
    appendStringInfo(&sql, "ALTER TABLE %s", hname);
    for (int i = 0; i < tdesc->natts; i++)
    {
        Form_pg_attribute a = TupleDescAttr(tdesc, i);
        bool        found = false;
        bool        same_type = true;

        if (a->attisdropped)
            continue;
        for (int j = 0; j < hdesc->natts && !found; j++)
        {
            Form_pg_attribute h = TupleDescAttr(hdesc, j);

            found = !h->attisdropped && strcmp(NameStr(h->attname), NameStr(a->attname)) == 0;
            if (found)
                same_type = h->atttypid == a->atttypid && h->atttypmod == a->atttypmod;
        }
        if (!same_type)
        {
            /*
             * The table's column changed type: the history's follows, its
             * old values converted as the table's were (or the change
             * fails), so newer values always fit.
             */
            const char *col = quote_identifier(NameStr(a->attname));
            const char *typ = type_name(a->atttypid, a->atttypmod);

            appendStringInfo(&sql, "%s ALTER COLUMN %s TYPE %s USING %s::%s", any ? "," : "",
                             col, typ, col, typ);
            any = true;
        }
        if (!found)
        {
            appendStringInfo(&sql, "%s ADD COLUMN IF NOT EXISTS %s %s", any ? "," : "",
                             quote_identifier(NameStr(a->attname)),
                             type_name(a->atttypid, a->atttypmod));
            any = true;
        }
    }
    /* ALTER TABLE refuses a relation this backend still has open */
    table_close(hrel, AccessShareLock);
    if (any && !has_privs_of_role(get_rel_owner(base), get_rel_owner(hoid)))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("asofkeep_versioning_trigger: the owner of table %s may not change its history table %s",
                               temporal_get_qualified_name(base), hname),
                        errdetail("The table has columns, or column types, that its history table lacks."),
                        errhint("Let the history table's owner add them.")));
    if (any && SPI_execute(sql.data, false, 0) != SPI_OK_UTILITY)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("asofkeep_versioning_trigger: failed to insert into history table %s",
                               hname)));
}

/*
 * The history row written straight through the executor's single-row
 * insert (constraints, indexes and the history table's own triggers
 * included), values matched by column name. Returns false, having written
 * nothing, when a value would need converting (a column's type changed
 * since) or a history column of the table's lacks a value but has a
 * default, or a column of the table is missing: the SQL path handles those.
 */
bool
write_history_direct(Relation rel, HeapTuple oldtup, TimestampTz now, Oid hoid)
{
    TupleDesc   tdesc = RelationGetDescr(rel);
    Relation    hrel = table_open(hoid, RowExclusiveLock);
    TupleDesc   hdesc = RelationGetDescr(hrel);
    int        *src = (int *) palloc(sizeof(int) * (hdesc->natts + 1));
    int         matched = 0;
    int         live = 0;
    bool        ok = true;
    EState     *estate;
    RangeTblEntry *rte;
    List       *perminfos = NIL;
    ResultRelInfo *rri;
    TupleTableSlot *slot;

    for (int i = 0; i < tdesc->natts; i++)
        if (!TupleDescAttr(tdesc, i)->attisdropped)
            live++;
    for (int j = 0; j < hdesc->natts && ok; j++)
    {
        Form_pg_attribute h = TupleDescAttr(hdesc, j);

        src[j] = -1;
        if (h->attisdropped)
            continue;
        for (int i = 0; i < tdesc->natts; i++)
        {
            Form_pg_attribute a = TupleDescAttr(tdesc, i);

            if (!a->attisdropped && strcmp(NameStr(a->attname), NameStr(h->attname)) == 0)
            {
                src[j] = i;
                ok = a->atttypid == h->atttypid && a->atttypmod == h->atttypmod;
                matched++;
                break;
            }
        }
        if (src[j] < 0 && (h->atthasdef || h->attgenerated))
            ok = false;
    }
    if (!ok || matched != live)
    {
        table_close(hrel, NoLock);
        return false;
    }

    estate = CreateExecutorState();
    rte = makeNode(RangeTblEntry);
    rte->rtekind = RTE_RELATION;
    rte->relid = hoid;
    rte->relkind = hrel->rd_rel->relkind;
    rte->rellockmode = RowExclusiveLock;
    addRTEPermissionInfo(&perminfos, rte);
    ExecInitRangeTable(estate, list_make1(rte), perminfos, bms_make_singleton(1));
    rri = makeNode(ResultRelInfo);
    InitResultRelInfo(rri, hrel, 1, NULL, 0);
    estate->es_opened_result_relations = lappend(estate->es_opened_result_relations, rri);
    estate->es_output_cid = GetCurrentCommandId(true);
    AfterTriggerBeginQuery();
    ExecOpenIndices(rri, false);

    slot = ExecInitExtraTupleSlot(estate, hdesc, &TTSOpsVirtual);
    ExecClearTuple(slot);
    for (int j = 0; j < hdesc->natts; j++)
    {
        Form_pg_attribute h = TupleDescAttr(hdesc, j);

        if (src[j] < 0)
        {
            slot->tts_values[j] = (Datum) 0;
            slot->tts_isnull[j] = true;
        }
        else if (strcmp(NameStr(h->attname), ROW_END) == 0)
        {
            slot->tts_values[j] = TimestampTzGetDatum(now);
            slot->tts_isnull[j] = false;
        }
        else
            slot->tts_values[j] = heap_getattr(oldtup, src[j] + 1, tdesc, &slot->tts_isnull[j]);
    }
    ExecStoreVirtualTuple(slot);
    ExecSimpleRelationInsert(rri, estate, slot);

    ExecCloseIndices(rri);
    AfterTriggerEndQuery(estate);
    ExecResetTupleTable(estate->es_tupleTable, false);
    FreeExecutorState(estate);
    table_close(hrel, NoLock);
    return true;
}

/*
 * The history insert through SPI, for a history table whose shape the
 * direct insert does not take; runs as the history's owner, with the path
 * pinned (see write_history).
 */
void
write_history_spi(Relation rel, HeapTuple oldtup, TimestampTz now, Oid base, Oid hoid)
{
    TupleDesc   tdesc = RelationGetDescr(rel);
    Oid         relid = RelationGetRelid(rel);
    char       *hname;
    StringInfoData sql;
    StringInfoData vals;
    Datum      *values = (Datum *) palloc(sizeof(Datum) * tdesc->natts);
    char       *nulls = (char *) palloc(sizeof(char) * (tdesc->natts + 1));
    Oid        *types = (Oid *) palloc(sizeof(Oid) * tdesc->natts);
    int         n = 0;
    SPIPlanPtr  plan = NULL;
    InsertPlan *cache;

    hname = temporal_get_history_name(base);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    cache = cached_plan(relid, hoid, tdesc);
    if (cache == NULL)
    {
        add_missing_history_columns(tdesc, hoid, hname, base);
        initStringInfo(&sql);
        initStringInfo(&vals);
        appendStringInfo(&sql, "INSERT INTO %s (", hname);
    }
    for (int i = 0; i < tdesc->natts; i++)
    {
        Form_pg_attribute a = TupleDescAttr(tdesc, i);
        bool        isnull;

        if (a->attisdropped)
            continue;
        if (strcmp(NameStr(a->attname), ROW_END) == 0)
        {
            values[n] = TimestampTzGetDatum(now);
            isnull = false;
        }
        else
            values[n] = heap_getattr(oldtup, i + 1, tdesc, &isnull);
        nulls[n] = isnull ? 'n' : ' ';
        types[n] = a->atttypid;
        if (cache == NULL)
        {
            appendStringInfo(&sql, "%s%s", n ? ", " : "", quote_identifier(NameStr(a->attname)));
            appendStringInfo(&vals, "%s$%d", n ? ", " : "", n + 1);
        }
        n++;
    }
    if (cache == NULL)
    {
        appendStringInfo(&sql, ") VALUES (%s)", vals.data);
        plan = SPI_prepare(sql.data, n, types);
        if (plan != NULL)
            keep_plan(relid, hoid, tdesc, plan);
    }
    else
        plan = cache->plan;

    if (plan == NULL || SPI_execute_plan(plan, values, nulls, false, 0) != SPI_OK_INSERT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("asofkeep_versioning_trigger: failed to insert into history table %s",
                               hname)));
    SPI_finish();
}


void
write_history(Relation rel, HeapTuple oldtup, TimestampTz now)
{
    Oid         relid = RelationGetRelid(rel);
    /* a partition's versions go to the history of the table it belongs to */
    Oid         base = rel->rd_rel->relispartition ? llast_oid(get_partition_ancestors(relid)) : relid;
    Oid         hoid = history_oid(base);
    Oid         owner;

    if (!OidIsValid(hoid))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation \"%s\" does not exist", temporal_get_history_name(base))));
    /*
     * The trigger function is anyone's to attach: a table may only keep its
     * versions in a history table its own owner could write, or another
     * role's table of that name would take rows with that role's rights.
     */
    if (pg_class_aclcheck(hoid, get_rel_owner(base), ACL_INSERT) != ACLCHECK_OK)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("asofkeep_versioning_trigger: the owner of table %s may not write its history table %s",
                               temporal_get_qualified_name(base), temporal_get_history_name(base))));
    /*
     * As the history's owner, restricted, with the path pinned: the insert
     * runs the history table's checks, domains and defaults, that role's
     * code, whoever changed the row.
     */
    owner = get_rel_owner(hoid);
    norvane::run_as(owner, SECURITY_RESTRICTED_OPERATION, [&] {
        if (!write_history_direct(rel, oldtup, now, hoid))
            write_history_spi(rel, oldtup, now, base, hoid);
    });
}

/* ----------------------------------------------------------------- reading */

/*
 * The table's live columns as a select list; for the history table each is
 * cast to the table's current type, and one the history lacks reads NULL.
 */
char *
select_list(TupleDesc tdesc, TupleDesc hdesc)
{
    StringInfoData s;
    bool        first = true;

    initStringInfo(&s);
    for (int i = 0; i < tdesc->natts; i++)
    {
        Form_pg_attribute a = TupleDescAttr(tdesc, i);
        const char *name = NameStr(a->attname);
        bool        found = hdesc == NULL;

        if (a->attisdropped)
            continue;
        for (int j = 0; hdesc && j < hdesc->natts && !found; j++)
        {
            Form_pg_attribute h = TupleDescAttr(hdesc, j);

            found = !h->attisdropped && strcmp(NameStr(h->attname), name) == 0;
        }
        if (!first)
            appendStringInfoString(&s, ", ");
        first = false;
        if (hdesc == NULL)
            appendStringInfoString(&s, quote_identifier(name));
        else
            appendStringInfo(&s, "%s::%s", found ? quote_identifier(name) : "NULL",
                             type_name(a->atttypid, a->atttypmod));
    }
    return s.data;
}

/*
 * The caller's row description must be the table's live columns with their
 * types: a value read through a description of another type would be
 * misread.
 */
void
check_description(TupleDesc expected, TupleDesc tdesc, const char *qname)
{
    int         j = 0;
    bool        ok = true;

    for (int i = 0; i < tdesc->natts && ok; i++)
    {
        Form_pg_attribute a = TupleDescAttr(tdesc, i);

        if (a->attisdropped)
            continue;
        ok = j < expected->natts && TupleDescAttr(expected, j)->atttypid == a->atttypid;
        j++;
    }
    if (!ok || j != expected->natts)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("the row description does not match the columns of table %s", qname)));
}

void
read_versions(FunctionCallInfo fcinfo, Oid relid, TimestampTz from, TimestampTz to,
              bool as_of, const char *failure)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *qname = temporal_get_qualified_name(relid);
    char       *hname = temporal_get_history_name(relid);
    Oid         hoid = history_oid(relid);
    Relation    rel;
    Relation    hrel;
    char       *cols;
    char       *hcols;
    StringInfoData sql;
    Datum       args[2] = {TimestampTzGetDatum(from), TimestampTzGetDatum(to)};
    Oid         types[2] = {TIMESTAMPTZOID, TIMESTAMPTZOID};
    TupleDesc   desc;

    if (!OidIsValid(hoid))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation \"%s\" does not exist", hname)));
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    desc = rsinfo->setDesc;

    rel = table_open(relid, AccessShareLock);
    hrel = table_open(hoid, AccessShareLock);
    check_description(desc, RelationGetDescr(rel), qname);
    cols = select_list(RelationGetDescr(rel), NULL);
    hcols = select_list(RelationGetDescr(rel), RelationGetDescr(hrel));
    table_close(hrel, AccessShareLock);
    table_close(rel, AccessShareLock);

    initStringInfo(&sql);
    if (as_of)
        appendStringInfo(&sql,
                         "SELECT %s FROM %s WHERE row_start <= $1 AND row_end > $1 UNION ALL "
                         "SELECT %s FROM %s WHERE row_start <= $1 AND row_end > $1",
                         cols, qname, hcols, hname);
    else
        appendStringInfo(&sql,
                         "SELECT %s FROM %s WHERE row_start < $2 AND row_end > $1 UNION ALL "
                         "SELECT %s FROM %s WHERE row_start < $2 AND row_end > $1",
                         cols, qname, hcols, hname);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    /* every version goes into the result as it is read, never gathered in SPI first */
    if (norvane_spi_stream_to_set(rsinfo, sql.data, as_of ? 1 : 2, types, args, NULL, true, NULL) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", failure)));
    SPI_finish();
}

}  // namespace

void
_PG_init(void)
{
    DefineCustomBoolVariable("asofkeep.keep_history",
                             "Keep history table when disabling system versioning.",
                             "When false, the history table is dropped on pg_disable_system_versioning().",
                             &keep_history, true, PGC_SUSET, 0, NULL, NULL, NULL);
    MarkGUCPrefixReserved("asofkeep");
}

extern "C" Datum
pg_enable_system_versioning(PG_FUNCTION_ARGS)
{
    Oid         relid = PG_GETARG_OID(0);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    enable_versioning(relid);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
pg_disable_system_versioning(PG_FUNCTION_ARGS)
{
    Oid         relid = PG_GETARG_OID(0);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    disable_versioning(relid);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
asofkeep_versioning_trigger(PG_FUNCTION_ARGS)
{
    TriggerData *trigdata = (TriggerData *) fcinfo->context;
    Relation    rel;
    TupleDesc   tdesc;
    int         start_att;
    int         end_att;
    TimestampTz now;
    HeapTuple   result;

    if (!CALLED_AS_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("asofkeep_versioning_trigger: not called as trigger")));
    if (!TRIGGER_FIRED_BEFORE(trigdata->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("asofkeep_versioning_trigger: must be fired BEFORE")));
    if (!TRIGGER_FIRED_BY_UPDATE(trigdata->tg_event) && !TRIGGER_FIRED_BY_DELETE(trigdata->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("asofkeep_versioning_trigger: must be fired for UPDATE or DELETE")));
    /* a statement-level call carries no row to keep */
    if (!TRIGGER_FIRED_FOR_ROW(trigdata->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("asofkeep_versioning_trigger: must be fired FOR EACH ROW")));

    rel = trigdata->tg_relation;
    tdesc = RelationGetDescr(rel);
    start_att = SPI_fnumber(tdesc, ROW_START);
    end_att = SPI_fnumber(tdesc, ROW_END);
    if (start_att <= 0 || end_att <= 0 ||
        TupleDescAttr(tdesc, start_att - 1)->atttypid != TIMESTAMPTZOID ||
        TupleDescAttr(tdesc, end_att - 1)->atttypid != TIMESTAMPTZOID)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN),
                        errmsg("table \"%s\" is missing temporal columns \"%s\" and/or \"%s\"",
                               RelationGetRelationName(rel), ROW_START, ROW_END)));

    /* one reading: the old version ends exactly where the new one starts */
    now = GetCurrentTimestamp();

    if (TRIGGER_FIRED_BY_DELETE(trigdata->tg_event))
    {
        if (!moved_by_last_update(rel, trigdata->tg_trigtuple))
            write_history(rel, trigdata->tg_trigtuple, now);
        return PointerGetDatum(trigdata->tg_trigtuple);
    }
    last_update.set = false;
    write_history(rel, trigdata->tg_trigtuple, now);
    last_update.relid = RelationGetRelid(rel);
    last_update.tid = trigdata->tg_trigtuple->t_self;
    last_update.xid = GetCurrentTransactionIdIfAny();
    last_update.cid = GetCurrentCommandId(false);
    last_update.set = true;
    {
        int         col = start_att;
        Datum       val = TimestampTzGetDatum(now);
        bool        isnull = false;

        result = heap_modify_tuple_by_cols(trigdata->tg_newtuple, tdesc, 1, &col, &val, &isnull);
        if (result == NULL)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("asofkeep_versioning_trigger: SPI_modifytuple failed")));
    }
    return PointerGetDatum(result);
}

extern "C" Datum
pg_as_of(PG_FUNCTION_ARGS)
{
    TimestampTz t = PG_GETARG_TIMESTAMPTZ(1);

    read_versions(fcinfo, PG_GETARG_OID(0), t, t, true, "pg_as_of: failed to execute time-travel query");
    return (Datum) 0;
}

extern "C" Datum
pg_versions_between(PG_FUNCTION_ARGS)
{
    read_versions(fcinfo, PG_GETARG_OID(0), PG_GETARG_TIMESTAMPTZ(1), PG_GETARG_TIMESTAMPTZ(2), false,
                  "pg_versions_between: failed to execute time-range query");
    return (Datum) 0;
}

extern "C" Datum
asofkeep_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    TupleDesc   desc;

    InitMaterializedSRF(fcinfo, 0);
    desc = rsinfo->setDesc;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    if (SPI_execute("SELECT table_name::regclass::text, history_table, enabled_at "
                    "FROM asofkeep_tables ORDER BY enabled_at", true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("asofkeep_status: failed to query registry")));
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        Datum       values[3];
        bool        nulls[3];

        heap_deform_tuple(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, values, nulls);
        tuplestore_putvalues(rsinfo->setResult, desc, values, nulls);
    }
    SPI_finish();
    return (Datum) 0;
}
