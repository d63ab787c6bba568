/*
 * changeweft.cpp: logical decoding output plugin that emits each
 * transaction's row changes as column batches, one batch per run of changes
 * to the same relation (framing in arrow_ipc.cpp).
 *
 * A change-data-capture plugin must never wedge its slot on valid data: an
 * error here is raised again on every restart from the same position. So a
 * descriptor change or a vector of another dimension starts a new batch (with
 * its own schema) instead of failing, and unreadable unchanged TOAST values
 * go out as flagged NULLs.
 */
#include <cstdlib>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "nodes/parsenodes.h"
#include "replication/logical.h"
#include "replication/output_plugin.h"
#include "utils/memutils.h"
#include "utils/rel.h"
}

#include "changeweft.h"
#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace {

struct CdcArrowData
{
    MemoryContext context;
    int         batch_size;
    bool        schema_sent;
};

struct CdcArrowTxnData
{
    ArrowBatchBuilder *builder;
    TupleDesc   last_tupdesc;
    Oid         last_relid;
    bool        wrote_changes;
};

void
cdc_arrow_startup(LogicalDecodingContext *ctx, OutputPluginOptions *opt, bool is_init)
{
    CdcArrowData *data = (CdcArrowData *) palloc0(sizeof(CdcArrowData));
    ListCell   *lc;

    (void) is_init;
    data->context = AllocSetContextCreate(ctx->context, "CDC Arrow context",
                                          8 * 1024, 8 * 1024, 8 * 1024 * 1024);
    data->batch_size = 1000;
    ctx->output_plugin_private = data;
    opt->output_type = OUTPUT_PLUGIN_BINARY_OUTPUT;
    opt->receive_rewrites = false;

    foreach(lc, ctx->output_plugin_options)
    {
        DefElem    *elem = (DefElem *) lfirst(lc);

        if (strcmp(elem->defname, "batch_size") == 0 ||
            strcmp(elem->defname, "batch-size") == 0)
        {
            const char *val;

            if (elem->arg == NULL)
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("option \"%s\" requires a value", elem->defname)));
            val = strVal(elem->arg);
            long        n = strtol(val, NULL, 10);

            if (n < 1 || n > PG_INT32_MAX)
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("invalid value for option \"%s\": \"%s\"", elem->defname, val)));
            data->batch_size = (int) n;
        }
        else
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("option \"%s\" = \"%s\" is unknown", elem->defname,
                            elem->arg ? strVal(elem->arg) : "(null)")));
    }
}

void
cdc_arrow_shutdown(LogicalDecodingContext *ctx)
{
    CdcArrowData *data = (CdcArrowData *) ctx->output_plugin_private;

    MemoryContextDelete(data->context);
}

void
cdc_arrow_begin_txn(LogicalDecodingContext *ctx, ReorderBufferTXN *txn)
{
    txn->output_plugin_private = MemoryContextAllocZero(ctx->context, sizeof(CdcArrowTxnData));
}

/* Sends the open batch (preceded by its schema when none went out yet). */
void
flush_batch(LogicalDecodingContext *ctx, CdcArrowTxnData *txd, bool last_write)
{
    CdcArrowData *data = (CdcArrowData *) ctx->output_plugin_private;
    ArrowBatchBuilder *b = txd->builder;

    if (b == NULL || b->nrows == 0)
        return;
    arrow_builder_finish(b);
    OutputPluginPrepareWrite(ctx, last_write);
    if (!data->schema_sent || !arrow_builder_schema_current(b))
    {
        arrow_ipc_write_schema(ctx->out, b);
        arrow_builder_schema_sent(b);
        data->schema_sent = true;
    }
    arrow_ipc_write_batch(ctx->out, b);
    OutputPluginWrite(ctx, last_write);
    txd->wrote_changes = true;
    arrow_builder_reset(b);
}

void
drop_builder(CdcArrowTxnData *txd)
{
    if (txd->builder)
        arrow_builder_free(txd->builder);
    txd->builder = NULL;
    txd->last_tupdesc = NULL;
    txd->last_relid = InvalidOid;
}

void
cdc_arrow_change(LogicalDecodingContext *ctx, ReorderBufferTXN *txn, Relation relation,
                 ReorderBufferChange *change)
{
    CdcArrowData *data = (CdcArrowData *) ctx->output_plugin_private;
    CdcArrowTxnData *txd = (CdcArrowTxnData *) txn->output_plugin_private;
    TupleDesc   tupdesc = RelationGetDescr(relation);
    HeapTuple   tuple;
    MemoryContext old;

    switch (change->action)
    {
        case REORDER_BUFFER_CHANGE_INSERT:
        case REORDER_BUFFER_CHANGE_UPDATE:
            tuple = change->data.tp.newtuple;
            break;
        case REORDER_BUFFER_CHANGE_DELETE:
            tuple = change->data.tp.oldtuple;
            break;
        default:
            return;
    }
    if (tuple == NULL)
        return;

    old = MemoryContextSwitchTo(data->context);

    /*
     * Another relation, or the same one with other columns (ALTER TABLE
     * inside the transaction): the batch so far goes out, and a fresh one
     * with its own schema takes the row.
     */
    if (txd->builder &&
        (txd->last_relid != RelationGetRelid(relation) ||
         !arrow_builder_matches(txd->builder, tupdesc)))
    {
        flush_batch(ctx, txd, false);
        drop_builder(txd);
    }
    if (txd->builder == NULL)
    {
        txd->builder = arrow_builder_init(tupdesc, data->context);
        txd->last_tupdesc = tupdesc;
        txd->last_relid = RelationGetRelid(relation);
        data->schema_sent = false;
    }
    else if (!arrow_builder_row_fits(txd->builder, tuple, tupdesc))
    {
        /* a vector of another dimension: a new batch, announced by a schema */
        flush_batch(ctx, txd, false);
        data->schema_sent = false;
    }

    arrow_builder_add_row(txd->builder, tuple, tupdesc);
    if (txd->builder->nrows >= data->batch_size)
        flush_batch(ctx, txd, false);
    MemoryContextSwitchTo(old);
}

void
cdc_arrow_commit_txn(LogicalDecodingContext *ctx, ReorderBufferTXN *txn, XLogRecPtr commit_lsn)
{
    CdcArrowData *data = (CdcArrowData *) ctx->output_plugin_private;
    CdcArrowTxnData *txd = (CdcArrowTxnData *) txn->output_plugin_private;
    MemoryContext old;

    (void) commit_lsn;
    if (txd == NULL)
        return;
    old = MemoryContextSwitchTo(data->context);
    flush_batch(ctx, txd, true);
    drop_builder(txd);
    MemoryContextSwitchTo(old);
    pfree(txd);
    txn->output_plugin_private = NULL;
}

} // namespace

extern "C" {

PGDLLEXPORT void _PG_output_plugin_init(OutputPluginCallbacks *cb);

void
_PG_output_plugin_init(OutputPluginCallbacks *cb)
{
    cb->startup_cb = cdc_arrow_startup;
    cb->begin_cb = cdc_arrow_begin_txn;
    cb->change_cb = cdc_arrow_change;
    cb->commit_cb = cdc_arrow_commit_txn;
    cb->shutdown_cb = cdc_arrow_shutdown;
}

} // extern "C"
