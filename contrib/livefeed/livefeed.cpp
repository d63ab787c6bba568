/*
 * livefeed.cpp: a change feed. Each subscription puts a row trigger on its
 * table; the trigger writes the new and old row as JSON into
 * livefeed_events and queues a notification on channel "livefeed", both in
 * the changing transaction.
 *
 * The event table belongs to the extension's owner: the trigger writes it
 * and livefeed_poll reads it as that owner, so any role allowed to change a
 * subscribed table produces events, and a reader only ever sees events of
 * tables it may SELECT itself. Catalog objects are always reached qualified
 * with the extension's schema, never through the caller's search path.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "access/genam.h"
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/dependency.h"
#include "catalog/index.h"
#include "commands/sequence.h"
#include "executor/tuptable.h"
#include "nodes/primnodes.h"
#include "rewrite/rewriteHandler.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/fmgroids.h"
#include "utils/timestamp.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/partition.h"
#include "catalog/pg_type.h"
#include "commands/async.h"
#include "commands/extension.h"
#include "commands/trigger.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/rls.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "catalog/pg_class.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"
#include "norvane/run_as.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(livefeed_subscribe);
PG_FUNCTION_INFO_V1(livefeed_unsubscribe);
PG_FUNCTION_INFO_V1(livefeed_poll);
PG_FUNCTION_INFO_V1(livefeed_cleanup);
PG_FUNCTION_INFO_V1(livefeed_trigger);
extern void _PG_init(void);
}

#include "norvane/common.h"
#include "norvane/spi_stream.h"

static int realtime_max_events = 100000;

void
_PG_init(void)
{
    DefineCustomIntVariable("livefeed.max_events",
                            "Maximum number of events to retain in the events table.",
                            "Events beyond this limit may be purged by cleanup.",
                            &realtime_max_events, 100000, 1000, INT_MAX, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
}

namespace {

constexpr const char *TRIGGER_PREFIX = "lfd_";

/* The extension's schema, quoted, for qualifying its tables and functions. */
const char *
ext_schema()
{
    Oid         ext = get_extension_oid("livefeed", false);

    return quote_identifier(get_namespace_name(get_extension_schema(ext)));
}

void
spi_connect(const char *who)
{
    int         rc = SPI_connect();

    if (rc != SPI_OK_CONNECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("%s: SPI_connect failed: %s", who, SPI_result_code_string(rc))));
}

[[noreturn]] void
spi_fail(const char *fmt, int rc)
{
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt, SPI_result_code_string(rc))));
    pg_unreachable();
}

/*
 * Output functions of a table's columns, looked up once per statement: the
 * trigger's FmgrInfo (and so fn_extra) lives as long as the statement's
 * result relation, and a table's column types cannot change under a
 * running statement. Keyed by the descriptor, since each partition brings
 * its own.
 */
struct ColumnOutputs
{
    TupleDesc   desc;
    int         natts;
    FmgrInfo    out[FLEXIBLE_ARRAY_MEMBER];
};

ColumnOutputs *
column_outputs(FmgrInfo *flinfo, TupleDesc desc)
{
    ColumnOutputs *co = (ColumnOutputs *) flinfo->fn_extra;

    if (co != nullptr && co->desc == desc && co->natts == desc->natts)
        return co;
    co = (ColumnOutputs *) MemoryContextAllocZero(flinfo->fn_mcxt,
                                                  offsetof(ColumnOutputs, out) + sizeof(FmgrInfo) * Max(desc->natts, 1));
    co->desc = desc;
    co->natts = desc->natts;
    for (int i = 0; i < desc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        Oid         outfn;
        bool        varlena;

        if (att->attisdropped)
            continue;
        getTypeOutputInfo(att->atttypid, &outfn, &varlena);
        fmgr_info_cxt(outfn, &co->out[i], flinfo->fn_mcxt);
    }
    flinfo->fn_extra = co;
    return co;
}

/* Every live column as "name": "text output" (or null), in column order. */
char *
tuple_to_json(HeapTuple tuple, TupleDesc desc, ColumnOutputs *co)
{
    StringInfoData buf;
    bool        first = true;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '{');
    for (int i = 0; i < desc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        bool        isnull;
        Datum       value;

        if (att->attisdropped)
            continue;
        if (!first)
            appendStringInfoString(&buf, ", ");
        first = false;
        norvane::json_escape(&buf, NameStr(att->attname));
        appendStringInfoString(&buf, ": ");
        value = heap_getattr(tuple, i + 1, desc, &isnull);
        if (isnull)
            appendStringInfoString(&buf, "null");
        else
            norvane::json_escape(&buf, OutputFunctionCall(&co->out[i], value));
    }
    appendStringInfoChar(&buf, '}');
    return buf.data;
}

Oid
events_owner()
{
    Oid         nsp = get_extension_schema(get_extension_oid("livefeed", false));
    Oid         rel = get_relname_relid("livefeed_events", nsp);
    HeapTuple   tp;
    Oid         owner;

    if (!OidIsValid(rel))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("livefeed: the event table is missing")));
    tp = SearchSysCache1(RELOID, ObjectIdGetDatum(rel));
    if (!HeapTupleIsValid(tp))
        elog(ERROR, "livefeed: cache lookup failed for relation %u", rel);
    owner = ((Form_pg_class) GETSTRUCT(tp))->relowner;
    ReleaseSysCache(tp);
    return owner;
}

/*
 * The trigger's per-row lookups, kept for one transaction: the schema and
 * owner of the event table can only change between transactions that a
 * trigger firing now could not see anyway. The insert's plan is kept for
 * the session and made anew when the schema moves.
 */
struct TriggerCache
{
    LocalTransactionId lxid;
    const char *schema;         /* quoted, in TopMemoryContext */
    Oid         owner;
    SPIPlanPtr  insert_plan;
    char       *plan_schema;
    int32       checked_sub;    /* a subscription found to be of checked_rel */
    Oid         checked_rel;
    int32       absent_sub;     /* a subscription found not to exist, for absent_rel */
    Oid         absent_rel;
    Oid         events_rel;
    TupleDesc   direct_desc;    /* the event table's descriptor found fit for direct_insert */
    Oid         events_seq;     /* its identity's sequence */
};

TriggerCache trigger_cache = {InvalidLocalTransactionId, nullptr, InvalidOid, nullptr, nullptr, 0,
                              InvalidOid, 0, InvalidOid, InvalidOid, nullptr, InvalidOid};

/* The last trigger whose missing subscription this process reported. */
int32       warned_sub = 0;
Oid         warned_rel = InvalidOid;

void
refresh_trigger_cache()
{
    if (trigger_cache.lxid == MyProc->vxid.lxid && trigger_cache.schema != nullptr)
        return;
    const char *schema = ext_schema();
    Oid         owner = events_owner();

    if (trigger_cache.schema)
        pfree((void *) trigger_cache.schema);
    trigger_cache.schema = MemoryContextStrdup(TopMemoryContext, schema);
    trigger_cache.owner = owner;
    trigger_cache.checked_sub = 0;
    trigger_cache.checked_rel = InvalidOid;
    trigger_cache.absent_sub = 0;
    trigger_cache.absent_rel = InvalidOid;
    trigger_cache.events_rel = get_relname_relid("livefeed_events",
                                                 get_extension_schema(get_extension_oid("livefeed", false)));
    trigger_cache.direct_desc = nullptr;
    trigger_cache.lxid = MyProc->vxid.lxid;
}

/*
 * Anyone may put a trigger of the right name on a table of their own; only
 * the subscription's own table (or a partition of it) may write events
 * under its id, or a role
 * could forge events that readers of the subscribed table take for its
 * changes. Called as the event table's owner, who may read the
 * subscriptions. False when no subscription has the id: a table restored
 * without its subscription (a dump of one schema, a data-only load before
 * the subscriptions) stays writable and records nothing.
 */
bool
check_subscription_table(int32 sub_id, Relation rel)
{
    Oid         relid = RelationGetRelid(rel);

    if (trigger_cache.checked_sub == sub_id && trigger_cache.checked_rel == relid)
        return true;
    if (trigger_cache.absent_sub == sub_id && trigger_cache.absent_rel == relid)
        return false;

    Oid         types[1] = {INT4OID};
    Datum       values[1] = {Int32GetDatum(sub_id)};
    bool        isnull = true;
    Oid         subrel = InvalidOid;
    int         rc = SPI_execute_with_args(psprintf("SELECT table_name::pg_catalog.oid FROM %s.livefeed_subscriptions "
                                                    "WHERE id OPERATOR(pg_catalog.=) $1", trigger_cache.schema),
                                           1, types, values, nullptr, true, 1);

    if (rc != SPI_OK_SELECT)
        spi_fail("livefeed_trigger: failed to look up subscription: %s", rc);
    if (SPI_processed == 0)
    {
        trigger_cache.absent_sub = sub_id;
        trigger_cache.absent_rel = relid;
        return false;
    }
    subrel = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    /* a partitioned table's trigger fires, as a clone, on its partitions */
    if (!isnull && subrel != relid && rel->rd_rel->relispartition &&
        list_member_oid(get_partition_ancestors(relid), subrel))
        subrel = relid;
    if (isnull || subrel != relid)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("livefeed_trigger: subscription %d is not a subscription of table \"%s\"",
                               sub_id, RelationGetRelationName(rel))));
    trigger_cache.checked_sub = sub_id;
    trigger_cache.checked_rel = relid;
    return true;
}

SPIPlanPtr
event_insert_plan()
{
    if (trigger_cache.insert_plan != nullptr && strcmp(trigger_cache.plan_schema, trigger_cache.schema) == 0)
        return trigger_cache.insert_plan;
    if (trigger_cache.insert_plan != nullptr)
    {
        SPI_freeplan(trigger_cache.insert_plan);
        trigger_cache.insert_plan = nullptr;
        pfree(trigger_cache.plan_schema);
    }
    /* the row texts are built valid here, so they go in as json without being parsed again */
    Oid         types[5] = {INT4OID, TEXTOID, TEXTOID, JSONOID, JSONOID};
    SPIPlanPtr  plan = SPI_prepare(psprintf("INSERT INTO %s.livefeed_events "
                                            "(subscription_id, table_name, operation, row_data, old_row_data) "
                                            "VALUES ($1, $2, $3, $4, $5) RETURNING event_id",
                                            trigger_cache.schema), 5, types);

    if (plan == nullptr)
        spi_fail("livefeed_trigger: failed to insert event: %s", SPI_result);
    SPI_keepplan(plan);
    trigger_cache.plan_schema = MemoryContextStrdup(TopMemoryContext, trigger_cache.schema);
    trigger_cache.insert_plan = plan;
    return plan;
}

/*
 * The event row is the trigger's whole cost beyond the notification, and an
 * INSERT through SPI spends most of its time starting and ending an
 * executor for one row. The table as the extension creates it needs none
 * of that: every column but the defaulted two is given, the identity and
 * now() are what the defaults compute, and its indexes are plain columns.
 * So the row goes straight into the heap and its indexes, as long as the
 * table still has that shape; anything an administrator added (triggers,
 * rules, row security, checks, other defaults, expression or partial or
 * deferred indexes, a revoked INSERT) sends the row through the INSERT
 * statement, which honours it.
 */
bool
event_table_fits(Relation rel)
{
    TupleDesc   desc = RelationGetDescr(rel);
    static const Oid want[7] = {INT8OID, INT4OID, TEXTOID, TEXTOID, JSONOID, JSONOID, TIMESTAMPTZOID};

    if (trigger_cache.direct_desc == desc)
        return true;
    if (rel->rd_rel->relkind != RELKIND_RELATION || rel->rd_rel->relhastriggers ||
        rel->rd_rel->relrowsecurity || rel->rd_rules != nullptr || desc->natts != 7)
        return false;
    if (desc->constr != nullptr && (desc->constr->num_check > 0 || desc->constr->has_generated_stored ||
                                    desc->constr->has_generated_virtual))
        return false;
    for (int i = 0; i < 7; i++)
    {
        Form_pg_attribute att = TupleDescAttr(desc, i);

        if (att->attisdropped || att->atttypid != want[i])
            return false;
    }
    if (TupleDescAttr(desc, 0)->attidentity != ATTRIBUTE_IDENTITY_ALWAYS &&
        TupleDescAttr(desc, 0)->attidentity != ATTRIBUTE_IDENTITY_BY_DEFAULT)
        return false;
    Node       *dflt = build_column_default(rel, 7);

    if (dflt == nullptr || !IsA(dflt, FuncExpr) || ((FuncExpr *) dflt)->funcid != F_NOW)
        return false;
    if (pg_class_aclcheck(RelationGetRelid(rel), GetUserId(), ACL_INSERT) != ACLCHECK_OK)
        return false;
    trigger_cache.events_seq = getIdentitySequence(rel, 1, false);
    trigger_cache.direct_desc = desc;
    return true;
}

/* The event's id, or -1 when the table's shape asks for the INSERT statement. */
int64
direct_insert(Datum *given, const char *given_nulls)
{
    if (!OidIsValid(trigger_cache.events_rel))
        return -1;
    Relation    rel = table_open(trigger_cache.events_rel, RowExclusiveLock);

    if (!event_table_fits(rel))
    {
        table_close(rel, RowExclusiveLock);
        return -1;
    }

    List       *indexes = RelationGetIndexList(rel);
    int         nidx = list_length(indexes);
    Relation   *idxrels = (Relation *) palloc(sizeof(Relation) * Max(nidx, 1));
    IndexInfo **infos = (IndexInfo **) palloc(sizeof(IndexInfo *) * Max(nidx, 1));
    int         n = 0;
    bool        fits = true;

    foreach_oid(idxoid, indexes)
    {
        Relation    idx = index_open(idxoid, RowExclusiveLock);
        IndexInfo  *info = BuildIndexInfo(idx);

        idxrels[n] = idx;
        infos[n++] = info;
        if (info->ii_Expressions != NIL || info->ii_Predicate != NIL || info->ii_ExclusionOps != nullptr ||
            !idx->rd_index->indimmediate)
            fits = false;
    }
    if (!fits)
    {
        for (int i = 0; i < n; i++)
            index_close(idxrels[i], RowExclusiveLock);
        table_close(rel, RowExclusiveLock);
        return -1;
    }

    int64       event_id = nextval_internal(trigger_cache.events_seq, false);
    Datum       values[7];
    bool        nulls[7] = {false, false, false, false, false, false, false};

    values[0] = Int64GetDatum(event_id);
    for (int i = 0; i < 5; i++)
    {
        values[i + 1] = given[i];
        nulls[i + 1] = given_nulls[i] == 'n';
    }
    values[6] = TimestampTzGetDatum(GetCurrentTransactionStartTimestamp());

    HeapTuple   tup = heap_form_tuple(RelationGetDescr(rel), values, nulls);

    simple_heap_insert(rel, tup);

    TupleTableSlot *slot = MakeSingleTupleTableSlot(RelationGetDescr(rel), &TTSOpsHeapTuple);

    ExecStoreHeapTuple(tup, slot, false);
    for (int i = 0; i < n; i++)
    {
        Datum       ivalues[INDEX_MAX_KEYS];
        bool        inulls[INDEX_MAX_KEYS];

        if (!infos[i]->ii_ReadyForInserts)
            continue;
        FormIndexDatum(infos[i], slot, nullptr, ivalues, inulls);
        index_insert(idxrels[i], ivalues, inulls, &tup->t_self, rel,
                     idxrels[i]->rd_index->indisunique ? UNIQUE_CHECK_YES : UNIQUE_CHECK_NO, false, infos[i]);
    }
    ExecDropSingleTupleTableSlot(slot);
    for (int i = 0; i < n; i++)
        index_close(idxrels[i], RowExclusiveLock);
    table_close(rel, RowExclusiveLock);
    return event_id;
}

} // namespace

extern "C" Datum
livefeed_subscribe(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("livefeed_subscribe: table must not be NULL")));
    Oid         relid = PG_GETARG_OID(0);
    char       *relname = get_rel_name(relid);
    char       *nspname;
    char       *qualified;
    const char *schema = ext_schema();
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       values[2];
    char        nulls[3] = {' ', PG_ARGISNULL(1) ? 'n' : ' ', '\0'};
    bool        isnull;
    int32       id;
    int         rc;

    if (relname == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation with OID %u does not exist", relid)));
    nspname = get_namespace_name(get_rel_namespace(relid));
    if (nspname == NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_SCHEMA_NAME),
                        errmsg("schema for relation with OID %u does not exist", relid)));
    qualified = psprintf("%s.%s", quote_identifier(nspname), quote_identifier(relname));
    values[0] = CStringGetTextDatum(qualified);
    values[1] = PG_ARGISNULL(1) ? (Datum) 0 : PG_GETARG_DATUM(1);

    spi_connect("livefeed_subscribe");
    PushActiveSnapshot(GetTransactionSnapshot());
    rc = SPI_execute_with_args(psprintf("INSERT INTO %s.livefeed_subscriptions (table_name, filter_expr, channel) "
                                        "VALUES ($1::regclass, $2, 'livefeed') RETURNING id", schema),
                               2, types, values, nulls, false, 0);
    if (rc != SPI_OK_INSERT_RETURNING || SPI_processed != 1)
        spi_fail("livefeed_subscribe: failed to insert subscription: %s", rc);
    id = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("livefeed_subscribe: subscription ID is NULL")));
    rc = SPI_execute(psprintf("CREATE TRIGGER %s AFTER INSERT OR UPDATE OR DELETE ON %s "
                              "FOR EACH ROW EXECUTE FUNCTION %s.livefeed_trigger()",
                              quote_identifier(psprintf("%s%d", TRIGGER_PREFIX, id)), qualified, schema),
                     false, 0);
    if (rc != SPI_OK_UTILITY)
        spi_fail("livefeed_subscribe: failed to create trigger: %s", rc);
    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_INT32(id);
}

extern "C" Datum
livefeed_unsubscribe(PG_FUNCTION_ARGS)
{
    int32       id = PG_GETARG_INT32(0);
    const char *schema = ext_schema();
    Oid         types[1] = {INT4OID};
    Datum       values[1] = {Int32GetDatum(id)};
    bool        isnull;
    Oid         relid;
    int         rc;

    spi_connect("livefeed_unsubscribe");
    PushActiveSnapshot(GetTransactionSnapshot());
    rc = SPI_execute_with_args(psprintf("SELECT table_name::oid FROM %s.livefeed_subscriptions WHERE id = $1",
                                        schema), 1, types, values, nullptr, false, 1);
    if (rc != SPI_OK_SELECT)
        spi_fail("livefeed_unsubscribe: failed to look up subscription: %s", rc);
    if (SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("livefeed_unsubscribe: subscription %d does not exist", id)));
    relid = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("livefeed_unsubscribe: table name is NULL for subscription %d", id)));
    /* a dropped table took its trigger with it */
    char       *relname = get_rel_name(relid);

    if (relname != NULL)
    {
        char       *qualified = psprintf("%s.%s", quote_identifier(get_namespace_name(get_rel_namespace(relid))),
                                         quote_identifier(relname));

        rc = SPI_execute(psprintf("DROP TRIGGER IF EXISTS %s ON %s",
                                  quote_identifier(psprintf("%s%d", TRIGGER_PREFIX, id)), qualified),
                         false, 0);
        if (rc != SPI_OK_UTILITY)
            spi_fail("livefeed_unsubscribe: failed to drop trigger: %s", rc);
    }
    rc = SPI_execute_with_args(psprintf("DELETE FROM %s.livefeed_subscriptions WHERE id = $1", schema),
                               1, types, values, nullptr, false, 0);
    if (rc != SPI_OK_DELETE)
        spi_fail("livefeed_unsubscribe: failed to delete subscription: %s", rc);
    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
livefeed_poll(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *schema = ext_schema();
    Oid         caller = GetUserId();
    Oid         owner = events_owner();
    int         rc = 0;

    InitMaterializedSRF(fcinfo, 0);
    spi_connect("livefeed_poll");
    PushActiveSnapshot(GetTransactionSnapshot());
    /*
     * Read as the owner (restricted, path pinned, every name qualified),
     * filtered by the caller's own rights, checked for the caller's role
     * without any SQL: events of a table the caller may not read stay
     * hidden, as do events whose subscription is gone, unless the caller
     * may read the event table. Row security of a subscribed table cannot
     * be applied to a row kept as JSON, so a caller whom a policy limits on
     * that table sees none of its events: they would hand out rows the
     * policy hides. The rights are settled per subscription first, so the
     * event read itself skips what the caller may not see and its rows go
     * straight into the result, never gathered.
     */
    Oid         events_rel = get_relname_relid("livefeed_events",
                                               get_extension_schema(get_extension_oid("livefeed", false)));
    bool        all_events = pg_class_aclcheck(events_rel, caller, ACL_SELECT) == ACLCHECK_OK;
    Datum       visible = (Datum) 0;

    if (!all_events)
    {
        norvane::run_as(owner, SECURITY_RESTRICTED_OPERATION, [&] {
            rc = SPI_execute(psprintf("SELECT id, table_name::pg_catalog.oid FROM %s.livefeed_subscriptions",
                                      schema), true, 0);
        });
        if (rc != SPI_OK_SELECT)
            spi_fail("livefeed_poll: query failed: %s", rc);

        Datum      *ids = (Datum *) palloc(sizeof(Datum) * Max(SPI_processed, 1));
        int         nids = 0;

        for (uint64 r = 0; r < SPI_processed; r++)
        {
            HeapTuple   tup = SPI_tuptable->vals[r];
            bool        id_null, rel_null, missing = false;
            Datum       id = SPI_getbinval(tup, SPI_tuptable->tupdesc, 1, &id_null);
            Oid         rel = DatumGetObjectId(SPI_getbinval(tup, SPI_tuptable->tupdesc, 2, &rel_null));

            CHECK_FOR_INTERRUPTS();
            if (id_null || rel_null)
                continue;
            if (pg_class_aclcheck_ext(rel, caller, ACL_SELECT, &missing) != ACLCHECK_OK || missing ||
                check_enable_rls(rel, caller, true) == RLS_ENABLED)
                continue;
            ids[nids++] = id;
        }
        visible = PointerGetDatum(construct_array_builtin(ids, nids, INT4OID));
    }

    Oid         types[2] = {INT8OID, INT4ARRAYOID};
    Datum       values[2] = {PG_GETARG_DATUM(0), visible};

    norvane::run_as(owner, SECURITY_RESTRICTED_OPERATION, [&] {
        rc = norvane_spi_stream_to_set(
            rsinfo,
            psprintf("SELECT e.event_id, e.subscription_id, e.table_name, e.operation, e.row_data, "
                     "e.old_row_data, e.created_at FROM %s.livefeed_events e "
                     "WHERE e.event_id OPERATOR(pg_catalog.>) $1%s ORDER BY e.event_id", schema,
                     all_events ? "" : " AND e.subscription_id OPERATOR(pg_catalog.=) ANY ($2)"),
            all_events ? 1 : 2, types, values, nullptr, true, nullptr);
    });
    if (rc != SPI_OK_SELECT)
        spi_fail("livefeed_poll: query failed: %s", rc);
    PopActiveSnapshot();
    SPI_finish();
    return (Datum) 0;
}

extern "C" Datum
livefeed_cleanup(PG_FUNCTION_ARGS)
{
    Oid         types[1] = {INTERVALOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};
    int64       deleted;
    int         rc;

    spi_connect("livefeed_cleanup");
    PushActiveSnapshot(GetTransactionSnapshot());
    rc = SPI_execute_with_args(psprintf("DELETE FROM %s.livefeed_events WHERE created_at OPERATOR(pg_catalog.<) "
                                        "(pg_catalog.now() OPERATOR(pg_catalog.-) $1)",
                                        ext_schema()), 1, types, values, nullptr, false, 0);
    if (rc != SPI_OK_DELETE)
        spi_fail("livefeed_cleanup: delete failed: %s", rc);
    deleted = (int64) SPI_processed;
    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_INT32((int32) Min(deleted, (int64) PG_INT32_MAX));
}

extern "C" Datum
livefeed_trigger(PG_FUNCTION_ARGS)
{
    if (!CALLED_AS_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("livefeed_trigger: must be called as a trigger")));
    TriggerData *trig = (TriggerData *) fcinfo->context;

    if (!TRIGGER_FIRED_AFTER(trig->tg_event))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("livefeed_trigger: must be an AFTER trigger")));
    if (!TRIGGER_FIRED_FOR_ROW(trig->tg_event))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("livefeed_trigger: must be a FOR EACH ROW trigger")));

    const char *tgname = trig->tg_trigger->tgname;
    char       *end = nullptr;
    long        sub_id = 0;

    if (strncmp(tgname, TRIGGER_PREFIX, strlen(TRIGGER_PREFIX)) == 0)
    {
        const char *digits = tgname + strlen(TRIGGER_PREFIX);

        errno = 0;
        if (*digits >= '0' && *digits <= '9')
            sub_id = strtol(digits, &end, 10);
        if (errno != 0 || sub_id > PG_INT32_MAX)
            end = nullptr;
    }
    if (end == nullptr || *end != '\0')
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("livefeed_trigger: unexpected trigger name \"%s\"", tgname)));

    TupleDesc   desc = RelationGetDescr(trig->tg_relation);
    ColumnOutputs *co = column_outputs(fcinfo->flinfo, desc);
    char        op;
    char       *row_data = nullptr;
    char       *old_row_data = nullptr;
    HeapTuple   result;

    if (TRIGGER_FIRED_BY_INSERT(trig->tg_event))
    {
        op = 'I';
        row_data = tuple_to_json(trig->tg_trigtuple, desc, co);
        result = trig->tg_trigtuple;
    }
    else if (TRIGGER_FIRED_BY_UPDATE(trig->tg_event))
    {
        op = 'U';
        row_data = tuple_to_json(trig->tg_newtuple, desc, co);
        old_row_data = tuple_to_json(trig->tg_trigtuple, desc, co);
        result = trig->tg_newtuple;
    }
    else if (TRIGGER_FIRED_BY_DELETE(trig->tg_event))
    {
        op = 'D';
        old_row_data = tuple_to_json(trig->tg_trigtuple, desc, co);
        result = trig->tg_trigtuple;
    }
    else
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("livefeed_trigger: unsupported trigger event")));

    const char *relname = RelationGetRelationName(trig->tg_relation);
    char        opstr[2] = {op, '\0'};
    Datum       values[5] = {Int32GetDatum((int32) sub_id), CStringGetTextDatum(relname),
                             CStringGetTextDatum(opstr),
                             row_data ? CStringGetTextDatum(row_data) : (Datum) 0,
                             old_row_data ? CStringGetTextDatum(old_row_data) : (Datum) 0};
    char        nulls[6] = {' ', ' ', ' ', row_data ? ' ' : 'n', old_row_data ? ' ' : 'n', '\0'};
    int64       event_id = -1;
    bool        isnull;
    int         rc;

    refresh_trigger_cache();
    /*
     * The lookup and the insert run as the event table's owner, restricted,
     * with the path pinned: the writer's search path must not supply their
     * operators or types, and the event table's code is its owner's.
     */
    bool        subscribed = true;

    if (trigger_cache.checked_sub != (int32) sub_id || trigger_cache.checked_rel != RelationGetRelid(trig->tg_relation))
        norvane::run_as(trigger_cache.owner, SECURITY_RESTRICTED_OPERATION, [&] {
            spi_connect("livefeed_trigger");
            subscribed = check_subscription_table((int32) sub_id, trig->tg_relation);
            SPI_finish();
        });
    if (!subscribed)
    {
        /* said once per process and table, not on every write */
        if (warned_sub != (int32) sub_id || warned_rel != RelationGetRelid(trig->tg_relation))
        {
            warned_sub = (int32) sub_id;
            warned_rel = RelationGetRelid(trig->tg_relation);
            ereport(WARNING,
                    (errmsg("livefeed_trigger: subscription %d of table \"%s\" does not exist; "
                            "its changes are not recorded", (int) sub_id, relname),
                     errhint("Drop the trigger \"%s\" or subscribe the table again.", tgname)));
        }
        return PointerGetDatum(result);
    }
    norvane::run_as(trigger_cache.owner, SECURITY_RESTRICTED_OPERATION,
                    [&] { event_id = direct_insert(values, nulls); });
    if (event_id < 0)
        norvane::run_as(trigger_cache.owner, SECURITY_RESTRICTED_OPERATION, [&] {
            spi_connect("livefeed_trigger");
            SPIPlanPtr  plan = event_insert_plan();

            rc = SPI_execute_plan(plan, values, nulls, false, 0);
            if (rc != SPI_OK_INSERT_RETURNING || SPI_processed != 1)
                spi_fail("livefeed_trigger: failed to insert event: %s", rc);
            event_id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
            SPI_finish();
        });

    StringInfoData payload;

    initStringInfo(&payload);
    appendStringInfoString(&payload, "{\"table\":");
    norvane::json_escape(&payload, relname);
    appendStringInfo(&payload, ",\"op\":\"%c\",\"event_id\":%lld}", op, (long long) event_id);
    Async_Notify("livefeed", payload.data);
    return PointerGetDatum(result);
}
