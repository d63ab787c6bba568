/*
 * shardnet.cpp: sharding metadata on one server. Distributing turns a
 * table into a hash-partitioned one with a partition per shard and
 * registers it; undistributing makes it one plain table again; nodes,
 * placement reports, rebalancing plans and the command runner are
 * bookkeeping only.
 *
 * Both rebuilds must keep every row and everything that hangs on the table
 * (norvane/table_carry.h), block writes from the copy to the end of the
 * transaction, and drop the old table only with RESTRICT. The new table and
 * its shards are the owner's before the rows and indexes reach them, so
 * the owner's code in them never runs with the caller's rights. The command
 * runner connects nowhere and must never report that a command ran.
 *
 * A table's owner may distribute it without any right on the registry:
 * the table functions write their bookkeeping as the registry's owner, in
 * the extension's schema, and only after the caller has shown ownership of
 * the table. Each registered table keeps its oid, so a namesake in another
 * schema, owned by someone else, never changes or removes its rows.
 */
extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "commands/tablecmds.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "nodes/makefuncs.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"
#include "norvane/run_as.h"
#include "norvane/table_carry.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(shardnet_distribute_table);
PG_FUNCTION_INFO_V1(shardnet_undistribute_table);
PG_FUNCTION_INFO_V1(shardnet_create_reference_table);
PG_FUNCTION_INFO_V1(shardnet_add_node);
PG_FUNCTION_INFO_V1(shardnet_remove_node);
PG_FUNCTION_INFO_V1(shardnet_table_info);
PG_FUNCTION_INFO_V1(shardnet_rebalance_shards);
PG_FUNCTION_INFO_V1(shardnet_run_on_all_nodes);
}

namespace {

constexpr const char *UNDIST_NAME = "_norvane_undist_tmp";

void
exec_spi_command(const char *sql, int nargs = 0, Oid *types = NULL, Datum *values = NULL)
{
    int         rc = SPI_execute_with_args(sql, nargs, types, values, NULL, false, 0);

    if (rc < 0)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("SPI_execute failed: %s", SPI_result_code_string(rc)),
                        errdetail("Command was: %s", sql)));
}

/*
 * One fixed statement on the registry, as the registry's owner; every "%1$s"
 * in fmt stands for the extension's schema. Restricted and with the path
 * pinned, so nothing the caller planted (a schema first on the path, a
 * pg_temp object) runs with the owner's rights; the statements name every
 * function and operator schema-qualified.
 */
void
registry_write(const char *fmt, int nargs, Oid *types, Datum *values)
{
    Oid         nsp = get_extension_schema(get_extension_oid("shardnet", false));
    Oid         rel = get_relname_relid("shardnet_tables", nsp);

    if (!OidIsValid(rel))
        elog(ERROR, "shardnet: registry table shardnet_tables is missing");

    const char *sql = psprintf(fmt, quote_identifier(get_namespace_name(nsp)));

    norvane::run_as(norvane_relation_owner(rel), SECURITY_RESTRICTED_OPERATION,
                    [&] { exec_spi_command(sql, nargs, types, values); });
}

void
connect_spi()
{
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
}

/* a derived name the server would cut short could be some other table's */
char *
derived_name(const char *table, const char *fmt, int i)
{
    char       *suffix = psprintf(fmt, i);
    char       *name = psprintf("%s%s", table, suffix);

    if (strlen(name) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("table name \"%s\" is too long to derive \"%s\" from it", table, suffix)));
    return name;
}

/*
 * The registry is shared and keyed by bare name, and a temporary table's
 * row would outlive its table: any role could claim a name for good with
 * a table of its session.
 */
void
refuse_temporary(Oid relid, const char *name)
{
    if (get_rel_persistence(relid) == RELPERSISTENCE_TEMP)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot register temporary table \"%s\"", name)));
}

/* The table named by one identifier, through the search path, locked against writes. */
Oid
resolve_table(const char *name)
{
    return RangeVarGetRelidExtended(makeRangeVar(NULL, pstrdup(name), -1), ExclusiveLock, 0,
                                    RangeVarCallbackOwnsRelation, NULL);
}

CarryColumn *
same_columns(const char *qname, int *n)
{
    Datum       arg = CStringGetTextDatum(qname);
    Oid         type = TEXTOID;
    CarryColumn *cols;

    exec_spi_command("SELECT attname FROM pg_attribute WHERE attrelid = $1::regclass "
                     "AND attnum > 0 AND NOT attisdropped ORDER BY attnum", 1, &type, &arg);
    *n = (int) SPI_processed;
    cols = (CarryColumn *) palloc(sizeof(CarryColumn) * (*n + 1));
    for (int i = 0; i < *n; i++)
        cols[i].old_name = cols[i].new_name =
            SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
    return cols;
}

void
distribute(const char *table, const char *column, int count)
{
    Oid         relid;
    TableCarry *carry;
    const char *nsp;
    char       *orig;
    char       *orig_q;
    char       *new_q;
    CarryColumn *cols;
    int         ncols;
    Datum       args[5];
    Oid         types[5] = {TEXTOID, TEXTOID, TEXTOID, INT4OID, OIDOID};

    if (count < 1 || count > 1024)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("shard_count must be between 1 and 1024")));
    orig = derived_name(table, "_original", 0);
    (void) derived_name(table, "_shard_%d", count - 1);

    relid = resolve_table(table);
    refuse_temporary(relid, table);
    connect_spi();
    carry = table_carry_capture(relid, CARRY_PLAIN, "shardnet_distribute_table");
    nsp = table_carry_nspname(carry);
    new_q = pstrdup(table_carry_qualified(carry));
    orig_q = quote_qualified_identifier(nsp, orig);
    cols = same_columns(new_q, &ncols);

    exec_spi_command(psprintf("ALTER TABLE %s RENAME TO %s", new_q, quote_identifier(orig)));
    exec_spi_command(psprintf("CREATE TABLE %s (LIKE %s INCLUDING ALL EXCLUDING INDEXES) "
                              "PARTITION BY HASH (%s)", new_q, orig_q, quote_identifier(column)));
    table_carry_prepare(carry, new_q);
    for (int i = 0; i < count; i++)
    {
        char       *shard_q = quote_qualified_identifier(nsp, derived_name(table, "_shard_%d", i));

        exec_spi_command(psprintf("CREATE TABLE %s PARTITION OF %s FOR VALUES WITH "
                                  "(MODULUS %d, REMAINDER %d)", shard_q, new_q, count, i));
        table_carry_reloptions(carry, shard_q);
    }
    table_carry_own(carry, new_q);
    table_carry_copy(carry, orig_q, new_q, cols, ncols);
    table_carry_indexes(carry, new_q);
    table_carry_foreign_keys_out(carry, new_q);
    table_carry_attach(carry, new_q);
    table_carry_finish(carry, orig_q, table);

    args[0] = CStringGetTextDatum(table);
    args[1] = CStringGetTextDatum(column);
    args[2] = CStringGetTextDatum("hash");
    args[3] = Int32GetDatum(count);
    args[4] = ObjectIdGetDatum(RangeVarGetRelid(makeRangeVar(pstrdup(nsp), pstrdup(table), -1), NoLock, false));
    registry_write("INSERT INTO %1$s.shardnet_tables (table_name, dist_column, dist_method, shard_count, table_oid) "
                   "VALUES ($1, $2, $3, $4, $5)", 5, types, args);
    types[1] = INT4OID;
    args[1] = args[3];
    registry_write("INSERT INTO %1$s.shardnet_shards (table_name, shard_index, status) "
                   "SELECT $1, i, 'active' "
                   "FROM pg_catalog.generate_series(0, $2 OPERATOR(pg_catalog.-) 1) i",
                   2, types, args);
    SPI_finish();
}

void
undistribute(const char *table)
{
    Oid         relid;
    TableCarry *carry;
    const char *nsp;
    char       *old;
    char       *old_q;
    char       *tmp_q;
    const char *q;
    CarryColumn *cols;
    int         ncols;
    Datum       args[2];
    Oid         types[2] = {TEXTOID, OIDOID};

    old = derived_name(table, "_original", 0);
    relid = resolve_table(table);
    connect_spi();
    carry = table_carry_capture(relid, CARRY_PARTITIONED, "shardnet_undistribute_table");
    nsp = table_carry_nspname(carry);
    q = table_carry_qualified(carry);
    tmp_q = quote_qualified_identifier(nsp, UNDIST_NAME);
    old_q = quote_qualified_identifier(nsp, old);
    cols = same_columns(q, &ncols);

    exec_spi_command(psprintf("CREATE TABLE %s (LIKE %s INCLUDING ALL EXCLUDING INDEXES)", tmp_q, q));
    table_carry_own(carry, tmp_q);
    table_carry_prepare(carry, tmp_q);
    table_carry_reloptions(carry, tmp_q);
    table_carry_copy(carry, q, tmp_q, cols, ncols);
    table_carry_indexes(carry, tmp_q);
    table_carry_foreign_keys_out(carry, tmp_q);
    table_carry_attach(carry, tmp_q);
    exec_spi_command(psprintf("ALTER TABLE %s RENAME TO %s", q, quote_identifier(old)));
    exec_spi_command(psprintf("ALTER TABLE %s RENAME TO %s", tmp_q,
                              quote_identifier(table_carry_relname(carry))));
    table_carry_finish(carry, old_q, UNDIST_NAME);

    /* only this table's rows: a namesake elsewhere may be registered under the name */
    args[0] = CStringGetTextDatum(table);
    args[1] = ObjectIdGetDatum(relid);
    registry_write("DELETE FROM %1$s.shardnet_shards WHERE table_name OPERATOR(pg_catalog.=) $1 AND EXISTS "
                   "(SELECT 1 FROM %1$s.shardnet_tables WHERE table_name OPERATOR(pg_catalog.=) $1 "
                   "AND table_oid OPERATOR(pg_catalog.=) $2)",
                   2, types, args);
    registry_write("DELETE FROM %1$s.shardnet_tables WHERE table_name OPERATOR(pg_catalog.=) $1 "
                   "AND table_oid OPERATOR(pg_catalog.=) $2",
                   2, types, args);
    SPI_finish();
}

void
put_rows(FunctionCallInfo fcinfo)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    TupleDesc   desc = rsinfo->setDesc;
    Datum      *values = (Datum *) palloc(sizeof(Datum) * desc->natts);
    bool       *nulls = (bool *) palloc(sizeof(bool) * desc->natts);

    for (uint64 r = 0; r < SPI_processed; r++)
    {
        heap_deform_tuple(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, values, nulls);
        tuplestore_putvalues(rsinfo->setResult, desc, values, nulls);
    }
}

}  // namespace

extern "C" Datum
shardnet_distribute_table(PG_FUNCTION_ARGS)
{
    distribute(text_to_cstring(PG_GETARG_TEXT_PP(0)), text_to_cstring(PG_GETARG_TEXT_PP(1)),
               PG_GETARG_INT32(2));
    PG_RETURN_VOID();
}

extern "C" Datum
shardnet_undistribute_table(PG_FUNCTION_ARGS)
{
    undistribute(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    PG_RETURN_VOID();
}

extern "C" Datum
shardnet_create_reference_table(PG_FUNCTION_ARGS)
{
    char       *table = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Datum       args[2];
    Oid         types[2] = {TEXTOID, OIDOID};

    /* only the owner of the table registers it */
    args[0] = PG_GETARG_DATUM(0);
    args[1] = ObjectIdGetDatum(RangeVarGetRelidExtended(makeRangeVar(NULL, table, -1), AccessShareLock, 0,
                                                        RangeVarCallbackOwnsRelation, NULL));
    refuse_temporary(DatumGetObjectId(args[1]), table);
    connect_spi();
    registry_write("INSERT INTO %1$s.shardnet_tables (table_name, dist_column, dist_method, shard_count, table_oid) "
                   "VALUES ($1, '*', 'reference', 1, $2) ON CONFLICT (table_name) "
                   "DO UPDATE SET dist_method = 'reference', shard_count = 1 "
                   "WHERE shardnet_tables.table_oid OPERATOR(pg_catalog.=) EXCLUDED.table_oid", 2, types, args);
    if (SPI_processed != 1)
        ereport(ERROR, (errcode(ERRCODE_DUPLICATE_OBJECT),
                        errmsg("table name \"%s\" is registered for another table", table)));
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
shardnet_add_node(PG_FUNCTION_ARGS)
{
    Datum       args[4] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), PG_GETARG_DATUM(2), PG_GETARG_DATUM(3)};
    Oid         types[4] = {TEXTOID, TEXTOID, INT4OID, TEXTOID};
    bool        isnull = true;
    int32       id = 0;

    connect_spi();
    exec_spi_command("INSERT INTO shardnet_nodes (node_name, host, port, dbname) "
                     "VALUES ($1, $2, $3, $4) RETURNING node_id", 4, types, args);
    if (SPI_processed == 1)
        id = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    if (SPI_processed != 1 || isnull)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to insert node")));
    SPI_finish();
    PG_RETURN_INT32(id);
}

extern "C" Datum
shardnet_remove_node(PG_FUNCTION_ARGS)
{
    Datum       arg = PG_GETARG_DATUM(0);
    Oid         type = TEXTOID;

    connect_spi();
    exec_spi_command("UPDATE shardnet_shards SET node_id = NULL WHERE node_id IN "
                     "(SELECT node_id FROM shardnet_nodes WHERE node_name = $1)", 1, &type, &arg);
    exec_spi_command("DELETE FROM shardnet_nodes WHERE node_name = $1", 1, &type, &arg);
    SPI_finish();
    PG_RETURN_VOID();
}

/*
 * The row count is the planner's estimate of the shard in the table's own
 * schema (through the search path, as the table was named), never a
 * relation of that name elsewhere; a never-analysed shard counts 0.
 */
extern "C" Datum
shardnet_table_info(PG_FUNCTION_ARGS)
{
    Datum       arg = PG_GETARG_DATUM(0);
    Oid         type = TEXTOID;

    InitMaterializedSRF(fcinfo, 0);
    connect_spi();
    if (SPI_execute_with_args(
            "SELECT s.shard_id, s.shard_index, n.node_name, s.status, "
            "  coalesce((SELECT greatest(c.reltuples, 0)::bigint FROM pg_class c WHERE c.oid = "
            "    to_regclass(quote_ident(s.table_name || '_shard_' || s.shard_index))), 0) "
            "FROM shardnet_shards s LEFT JOIN shardnet_nodes n ON n.node_id = s.node_id "
            "WHERE s.table_name = $1 ORDER BY s.shard_index", 1, &type, &arg, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to query shard info")));
    put_rows(fcinfo);
    SPI_finish();
    return (Datum) 0;
}

extern "C" Datum
shardnet_rebalance_shards(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    int         nnodes;
    int32      *node_ids;
    char      **node_names;
    int64      *counts;
    uint64      nshards;
    SPITupleTable *shards;
    int64       target;

    InitMaterializedSRF(fcinfo, 0);
    connect_spi();
    if (SPI_execute("SELECT node_id, node_name FROM shardnet_nodes WHERE status = 'active' "
                    "ORDER BY node_id", true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to query nodes")));
    nnodes = (int) SPI_processed;
    if (nnodes == 0)
    {
        SPI_finish();
        return (Datum) 0;
    }
    node_ids = (int32 *) palloc(sizeof(int32) * nnodes);
    node_names = (char **) palloc(sizeof(char *) * nnodes);
    counts = (int64 *) palloc0(sizeof(int64) * nnodes);
    for (int j = 0; j < nnodes; j++)
    {
        node_ids[j] = atoi(SPI_getvalue(SPI_tuptable->vals[j], SPI_tuptable->tupdesc, 1));
        node_names[j] = SPI_getvalue(SPI_tuptable->vals[j], SPI_tuptable->tupdesc, 2);
    }
    if (SPI_execute("SELECT s.shard_id, s.node_id, n.node_name FROM shardnet_shards s "
                    "LEFT JOIN shardnet_nodes n ON n.node_id = s.node_id ORDER BY s.shard_id",
                    true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to query shards")));
    shards = SPI_tuptable;
    nshards = SPI_processed;
    target = (int64) ((nshards + nnodes - 1) / nnodes);

    auto node_index = [&](const char *id) -> int {
        if (id == NULL)
            return -1;
        for (int j = 0; j < nnodes; j++)
            if (node_ids[j] == atoi(id))
                return j;
        return -2;
    };
    /* each shard's node is looked up among all nodes: shards x nodes */
    for (uint64 i = 0; i < nshards; i++)
    {
        CHECK_FOR_INTERRUPTS();
        if (int j = node_index(SPI_getvalue(shards->vals[i], shards->tupdesc, 2)); j >= 0)
            counts[j]++;
    }

    for (uint64 i = 0; i < nshards; i++)
    {
        char       *sid = SPI_getvalue(shards->vals[i], shards->tupdesc, 1);
        int         j = node_index(SPI_getvalue(shards->vals[i], shards->tupdesc, 2));
        const char *from;
        int         best = 0;
        Datum       values[4];
        bool        nulls[4] = {false, false, false, false};

        CHECK_FOR_INTERRUPTS();
        if (j == -2)
            continue;           /* on a node that is not active: left alone */
        if (j == -1)
            from = "(unassigned)";
        else
        {
            char       *name = SPI_getvalue(shards->vals[i], shards->tupdesc, 3);

            if (counts[j] <= target)
                continue;
            from = name ? name : "(unknown)";
            counts[j]--;
        }
        for (int k = 1; k < nnodes; k++)
            if (counts[k] < counts[best])
                best = k;
        counts[best]++;
        values[0] = Int32GetDatum(atoi(sid));
        values[1] = CStringGetTextDatum(from);
        values[2] = CStringGetTextDatum(node_names[best] ? node_names[best] : "(unknown)");
        values[3] = CStringGetTextDatum("planned");
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    SPI_finish();
    return (Datum) 0;
}

/*
 * Nothing is executed and no connection is made, so no row may say the
 * command succeeded: each names what would have run, with success false.
 */
extern "C" Datum
shardnet_run_on_all_nodes(PG_FUNCTION_ARGS)
{
    Datum       arg = PG_GETARG_DATUM(0);
    Oid         type = TEXTOID;

    InitMaterializedSRF(fcinfo, 0);
    connect_spi();
    if (SPI_execute_with_args("SELECT node_name, format('would execute on %s:%s/%s: %s', host, port, "
                              "dbname, $1), false FROM shardnet_nodes WHERE status = 'active' "
                              "ORDER BY node_id", 1, &type, &arg, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("failed to query nodes")));
    put_rows(fcinfo);
    SPI_finish();
    return (Datum) 0;
}
