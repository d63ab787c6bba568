/*
 * stmtlog_store.cpp: the query store, one shared entry per statement text
 * with its executions, times and rows.
 *
 * Only runs that happened are counted: EXPLAIN without ANALYZE plans but
 * never runs, and a parallel worker's run is part of its leader's, which is
 * counted once with all its rows. Every run is timed by the store itself, so
 * a time of 0 means fast; a statement never timed reports NULL, never 0.
 * The table has a fixed size reserved at start and never takes more.
 *
 * Its readers are not the server log's, and must not learn more from it: a
 * statement that reaches a secret is kept as the log shows it, literals
 * masked, and keyed by that text (a hash of the secret's text would let a
 * guess be checked).
 */
extern "C" {
#include "postgres.h"
#include "utils/injection_point.h"

#include "access/parallel.h"
#include "common/hashfn.h"
#include "executor/executor.h"
#include "executor/instrument.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "storage/spin.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
PG_FUNCTION_INFO_V1(query_store_entries);
PG_FUNCTION_INFO_V1(query_store_reset);
PG_FUNCTION_INFO_V1(query_store_stats);
}

#include "norvane/log_redact.h"
#include "norvane/shmem.h"

namespace {

constexpr long QS_CAPACITY = 5000;
constexpr int QS_TEXT_MAX = 1023;

struct QsEntry
{
    uint32      query_hash;     /* the key */
    slock_t     mutex;          /* guards the counters below */
    char        query_text[QS_TEXT_MAX + 1];
    int64       calls;
    int64       timed_calls;    /* runs whose time was measured */
    double      total_time;
    double      min_time;
    double      max_time;
    int64       rows;
    int64       shared_blks_hit;
    int64       shared_blks_read;
    TimestampTz first_seen;
    TimestampTz last_seen;
};

/*
 * The lock guards the table's shape: taken shared to find an entry and
 * update its counters under the entry's own spinlock, exclusively only to
 * add or remove entries. Sessions running the same statements never queue
 * behind each other on the one lock.
 */
struct QsSharedState
{
    LWLock     *lock;
};

QsSharedState *qs_state = NULL;
HTAB       *qs_hash = NULL;

ExecutorStart_hook_type prev_ExecutorStart = NULL;
ExecutorEnd_hook_type prev_ExecutorEnd = NULL;

Size
qs_shmem_size(void)
{
    return add_size(MAXALIGN(sizeof(QsSharedState)),
                    hash_estimate_size(QS_CAPACITY, sizeof(QsEntry)));
}

void
qs_shmem_startup(void)
{
    bool        found;
    HASHCTL     info;

    qs_state = (QsSharedState *) ShmemInitStruct("stmtlog", sizeof(QsSharedState), &found);
    if (!found)
        qs_state->lock = &(GetNamedLWLockTranche("stmtlog"))->lock;
    memset(&info, 0, sizeof(info));
    info.keysize = sizeof(uint32);
    info.entrysize = sizeof(QsEntry);
    qs_hash = ShmemInitHash("stmtlog_hash", QS_CAPACITY, QS_CAPACITY, &info,
                            HASH_ELEM | HASH_BLOBS);
}

bool
run_is_real(int eflags)
{
    return !IsParallelWorker() && !(eflags & EXEC_FLAG_EXPLAIN_ONLY);
}

void
qs_ExecutorStart(QueryDesc *qd, int eflags)
{
    if (prev_ExecutorStart)
        prev_ExecutorStart(qd, eflags);
    else
        standard_ExecutorStart(qd, eflags);

    /* time the whole run ourselves unless someone already does */
    if (qs_hash && run_is_real(eflags) && qd->totaltime == NULL)
    {
        MemoryContext old = MemoryContextSwitchTo(qd->estate->es_query_cxt);

        qd->totaltime = InstrAlloc(1, INSTRUMENT_TIMER | INSTRUMENT_BUFFERS, false);
        MemoryContextSwitchTo(old);
    }
}

void
qs_record(QueryDesc *qd)
{
    char       *redacted = norvane_redact_statement(qd->sourceText);
    const char *text = redacted != NULL ? redacted : qd->sourceText;
    Instrumentation *instr = qd->totaltime;
    bool        timed = instr && instr->need_timer;
    double      t = 0;
    uint64      rows = qd->estate ? qd->estate->es_processed : 0;
    TimestampTz now = GetCurrentTimestamp();
    int         len = (int) strlen(text);
    uint32      hash = hash_bytes((const unsigned char *) text, len);
    QsEntry    *e;
    bool        found;

    if (instr)
    {
        InstrEndLoop(instr);
        t = instr->total * 1000.0;
    }

    LWLockAcquire(qs_state->lock, LW_SHARED);
    e = (QsEntry *) hash_search(qs_hash, &hash, HASH_FIND, NULL);
    if (!e)
    {
        LWLockRelease(qs_state->lock);
        LWLockAcquire(qs_state->lock, LW_EXCLUSIVE);
        e = (QsEntry *) hash_search(qs_hash, &hash, HASH_FIND, NULL);
        if (!e && hash_get_num_entries(qs_hash) < QS_CAPACITY)
        {
            e = (QsEntry *) hash_search(qs_hash, &hash, HASH_ENTER_NULL, &found);
            if (e)
            {
                /* cut at a character boundary: the text must stay valid */
                int         keep = pg_mbcliplen(text, len, QS_TEXT_MAX);

                memset(((char *) e) + sizeof(uint32), 0, sizeof(QsEntry) - sizeof(uint32));
                SpinLockInit(&e->mutex);
                memcpy(e->query_text, text, keep);
                e->query_text[keep] = '\0';
                e->first_seen = now;
            }
        }
    }
    if (e)
    {
        SpinLockAcquire(&e->mutex);
        e->calls++;
        e->rows += (int64) rows;
        e->last_seen = now;
        if (timed)
        {
            e->min_time = e->timed_calls == 0 ? t : Min(e->min_time, t);
            e->max_time = e->timed_calls == 0 ? t : Max(e->max_time, t);
            e->total_time += t;
            e->timed_calls++;
        }
        if (instr)
        {
            e->shared_blks_hit += instr->bufusage.shared_blks_hit;
            e->shared_blks_read += instr->bufusage.shared_blks_read;
        }
        SpinLockRelease(&e->mutex);
    }
    LWLockRelease(qs_state->lock);
    if (redacted != NULL)
        pfree(redacted);
}

void
qs_ExecutorEnd(QueryDesc *qd)
{
    if (qs_hash && qd->sourceText && qd->estate &&
        run_is_real(qd->estate->es_top_eflags))
        qs_record(qd);
    if (prev_ExecutorEnd)
        prev_ExecutorEnd(qd);
    else
        standard_ExecutorEnd(qd);
}

void
require_store(void)
{
    if (!qs_hash || !qs_state)
        ereport(ERROR,
                errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                errmsg("stmtlog must be loaded via shared_preload_libraries"));
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;
    static const NorvaneShmem shmem = {
        .tranche = "stmtlog",
        .nlocks = 1,
        .size = qs_shmem_size,
        .startup = qs_shmem_startup,
    };

    norvane_shmem_register(&shmem);
    /* the values the hook masks (a vault value stored this transaction) are masked here too */
    norvane_log_redact_install();
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = qs_ExecutorStart;
    prev_ExecutorEnd = ExecutorEnd_hook;
    ExecutorEnd_hook = qs_ExecutorEnd;
}

/*
 * The entries are copied under the lock in shared mode and the result is
 * built after it is released: the tuplestore may spill to disk, and every
 * new statement needs the lock exclusively to add its entry meanwhile.
 */
Datum
query_store_entries(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    HASH_SEQ_STATUS seq;
    QsEntry    *e;
    QsEntry    *copies;
    long        cap,
                n = 0;

    require_store();
    InitMaterializedSRF(fcinfo, 0);
    LWLockAcquire(qs_state->lock, LW_SHARED);
    /* entries come and go only under the exclusive lock */
    cap = hash_get_num_entries(qs_hash);
    copies = (QsEntry *) palloc(sizeof(QsEntry) * Max(cap, 1));
    hash_seq_init(&seq, qs_hash);
    while ((e = (QsEntry *) hash_seq_search(&seq)) != NULL)
    {
        if (n == cap)
        {
            hash_seq_term(&seq);
            break;
        }
        SpinLockAcquire(&e->mutex);
        copies[n++] = *e;
        SpinLockRelease(&e->mutex);
    }
    LWLockRelease(qs_state->lock);
    INJECTION_POINT("stmtlog-entries-build", NULL);

    for (long i = 0; i < n; i++)
    {
        Datum       values[10];
        bool        nulls[10] = {false};
        const QsEntry *c = &copies[i];
        bool        timed = c->timed_calls > 0;

        values[0] = Int64GetDatum((int64) c->query_hash);
        values[1] = CStringGetTextDatum(c->query_text);
        values[2] = Int64GetDatum(c->calls);
        values[3] = Float8GetDatum(c->total_time);
        values[4] = Float8GetDatum(timed ? c->total_time / c->timed_calls : 0);
        values[5] = Float8GetDatum(c->min_time);
        values[6] = Float8GetDatum(c->max_time);
        for (int k = 3; k <= 6; k++)
            nulls[k] = !timed;
        values[7] = Int64GetDatum(c->rows);
        values[8] = TimestampTzGetDatum(c->first_seen);
        values[9] = TimestampTzGetDatum(c->last_seen);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    pfree(copies);
    return (Datum) 0;
}

Datum
query_store_reset(PG_FUNCTION_ARGS)
{
    HASH_SEQ_STATUS seq;
    QsEntry    *e;

    require_store();
    LWLockAcquire(qs_state->lock, LW_EXCLUSIVE);
    hash_seq_init(&seq, qs_hash);
    while ((e = (QsEntry *) hash_seq_search(&seq)) != NULL)
        hash_search(qs_hash, &e->query_hash, HASH_REMOVE, NULL);
    LWLockRelease(qs_state->lock);
    PG_RETURN_VOID();
}

Datum
query_store_stats(PG_FUNCTION_ARGS)
{
    TupleDesc   tupdesc;
    Datum       values[2];
    bool        nulls[2] = {false};
    long        n;

    require_store();
    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    LWLockAcquire(qs_state->lock, LW_SHARED);
    n = hash_get_num_entries(qs_hash);
    LWLockRelease(qs_state->lock);
    values[0] = Int64GetDatum((int64) n);
    values[1] = Int64GetDatum((int64) QS_CAPACITY);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls)));
}

} // extern "C"
