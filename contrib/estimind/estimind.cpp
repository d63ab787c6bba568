/*
 * estimind.cpp: samples of finished SELECTs in a shared ring, the trainer
 * worker and the SQL functions.
 *
 * Every session writes its sample under the one lock, held only for the
 * copy into the ring; training copies the ring out, fits without any lock
 * and swaps the model in, so no SELECT in the cluster ever waits for a fit.
 * Plans that were never run (EXPLAIN without ANALYZE) and the partial runs
 * of parallel workers give no sample; collecting one must never fail the
 * statement nor leave the lock behind.
 */
#include "estimind.h"

extern "C" {
#include "access/parallel.h"
#include "access/htup_details.h"
#include "access/transam.h"
#include "catalog/pg_class.h"
#include "catalog/pg_statistic.h"
#include "executor/executor.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/plannodes.h"
#include "optimizer/optimizer.h"
#include "parser/parsetree.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/selfuncs.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

// Turns finished SELECTs into training samples for a row-count model and keeps that model in
// shared memory. _PG_init sets up the shared state, chains the hooks and registers the trainer;
// from then on the ExecutorEnd hook derives eight features and the real row count from a plan and
// stores them in the ring. lstat_train_now, reached from the worker's cycle or from
// estimind_train, turns the ring into a model. The ring, the model and the generation counter
// share one lock, and the generation ties a fit to the samples it was made from. The two planner
// hooks only pass on to the previous hook.
NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
PG_FUNCTION_INFO_V1(estimind_status);
PG_FUNCTION_INFO_V1(estimind_train);
PG_FUNCTION_INFO_V1(estimind_reset);
}

#include "norvane/shmem.h"

#include <cmath>

namespace {

bool        lstat_enabled = false;
// In seconds. The initial value repeats the boot value given to DefineCustomIntVariable; keep the
// two equal.
int         lstat_train_interval = 300;
// Stays NULL until lstat_shmem_startup has run, so code reachable without preloading must test it
// before use, as lstat_ExecutorEnd and require_shared do.
LearnedStatsSharedState *lstat_shared = NULL;

// The hooks found at load time. Ours call them, so other extensions hooked in earlier keep
// working.
get_relation_stats_hook_type prev_get_relation_stats = NULL;
get_index_stats_hook_type prev_get_index_stats = NULL;
ExecutorEnd_hook_type prev_ExecutorEnd = NULL;

// Serves both the registration in _PG_init and ShmemInitStruct, so that the space asked for and
// the space claimed agree.
Size
lstat_shmem_size(void)
{
    return MAXALIGN(sizeof(LearnedStatsSharedState));
}

void
lstat_shmem_startup(void)
{
    bool        found;

    lstat_shared = (LearnedStatsSharedState *)
        ShmemInitStruct("estimind", lstat_shmem_size(), &found);
    // The struct is set up once, by whoever creates it. When it was found, it may already hold
    // samples and a model, and clearing it again would wipe them.
    if (!found)
    {
        memset(lstat_shared, 0, sizeof(LearnedStatsSharedState));
        // The tranche name must be the one registered in _PG_init, which asks for a single lock
        // under it.
        lstat_shared->lock = &(GetNamedLWLockTranche("estimind"))->lock;
        pg_atomic_init_u64(&lstat_shared->total_queries_logged, 0);
        lstat_model_reset(&lstat_shared->model);
    }
}

/* Corrected estimates are not offered yet: the planner keeps its own. */
bool
lstat_get_relation_stats(PlannerInfo *root, RangeTblEntry *rte, AttrNumber attnum,
                         VariableStatData *vardata)
{
    // Returning false tells the planner that no hook supplied statistics, so it looks them up
    // itself.
    return prev_get_relation_stats ? prev_get_relation_stats(root, rte, attnum, vardata) : false;
}

bool
lstat_get_index_stats(PlannerInfo *root, Oid indexOid, AttrNumber attnum,
                      VariableStatData *vardata)
{
    return prev_get_index_stats ? prev_get_index_stats(root, indexOid, attnum, vardata) : false;
}

// Zero and negative input give 0 instead of minus infinity or NaN, which would spoil the sums and
// comparisons of the fit.
double
safe_log2(double v)
{
    return v > 0 ? std::log2(v) : 0;
}

// Counts the top-level entries of plan->qual over the tree reached through lefttree and righttree.
// An AND list of three conditions counts 3, while one OR expression counts 1.
int
count_quals(Plan *plan)
{
    return plan ? list_length(plan->qual) + count_quals(plan->lefttree) +
        count_quals(plan->righttree) : 0;
}

// Maps a clause to one bit: 1 equality, 2 ordering or inequality, 4 the LIKE operators, 8 the
// operators <->, <#> and <=>, 16 a bare function call, 32 anything else. Operators are told apart
// by name alone, so the operand types play no part. A boolean expression is not descended into and
// gives 32.
int
classify_clause(Node *clause)
{
    if (IsA(clause, OpExpr))
    {
        char       *name = get_opname(((OpExpr *) clause)->opno);

        // get_opname returns NULL when the operator has no catalog row, and strcmp must not see
        // that.
        if (!name)
            return 32;
        if (strcmp(name, "=") == 0)
            return 1;
        if (strcmp(name, "<") == 0 || strcmp(name, ">") == 0 || strcmp(name, "<=") == 0 ||
            strcmp(name, ">=") == 0 || strcmp(name, "<>") == 0)
            return 2;
        if (strcmp(name, "~~") == 0 || strcmp(name, "~~*") == 0)
            return 4;
        if (strcmp(name, "<->") == 0 || strcmp(name, "<#>") == 0 || strcmp(name, "<=>") == 0)
            return 8;
        return 32;
    }
    if (IsA(clause, FuncExpr))
        return 16;
    return 32;
}

// ORs the class bits over the same nodes count_quals visits. A scan filtered by a = 1 under a join
// filtered by a bare f(x) gives 1 | 16 = 17; repeated classes do not add up.
int
lstat_classify_predicates(Plan *plan)
{
    ListCell   *lc;
    int         bits = 0;

    if (!plan)
        return 0;
    foreach(lc, plan->qual)
        bits |= classify_clause((Node *) lfirst(lc));
    return bits | lstat_classify_predicates(plan->lefttree) |
        lstat_classify_predicates(plan->righttree);
}

// Follows lefttree only. A bitmap heap scan is recognised through the BitmapIndexScan below it,
// while an index scan on the right side of a join is not looked at.
bool
plan_is_index_scan(Plan *plan)
{
    for (; plan; plan = plan->lefttree)
        if (IsA(plan, IndexScan) || IsA(plan, IndexOnlyScan) || IsA(plan, BitmapIndexScan))
            return true;
    return false;
}

// Fills relid and the eight feature slots. The caller must have zeroed the sample: relid is tested
// here before it is surely set, and a slot whose catalog row is absent is left as it was. The slot
// numbers are a contract with the model, whose tree nodes refer to features by these positions, so
// changing a slot's meaning invalidates samples and models already in shared memory.
void
lstat_extract_features(QueryDesc *qd, LearnedStatsSample *s)
{
    Plan       *top = qd->plannedstmt->planTree;
    ListCell   *lc;

    foreach(lc, qd->plannedstmt->rtable)
    {
        RangeTblEntry *rte = (RangeTblEntry *) lfirst(lc);

        // Takes the first table in the range table whose OID is in the range for user-created
        // objects; system catalogs are passed over. With no such table relid stays 0 and the table
        // features stay 0.
        if (rte->rtekind == RTE_RELATION && rte->relid >= FirstNormalObjectId)
        {
            s->relid = rte->relid;
            break;
        }
    }
    if (OidIsValid(s->relid))
    {
        HeapTuple   tup = SearchSysCache1(RELOID, ObjectIdGetDatum(s->relid));

        if (HeapTupleIsValid(tup))
        {
            Form_pg_class c = (Form_pg_class) GETSTRUCT(tup);

            s->features[0] = safe_log2(Max(c->relpages, 1));
            // reltuples is -1 for a table never vacuumed or analyzed, which becomes 0 here; 1024
            // rows become 10.
            s->features[1] = c->reltuples > 0 ? std::log2(c->reltuples) : 0;
            ReleaseSysCache(tup);
        }
        // Statistics of the table's first column, without those of inheritance children.
        tup = SearchSysCache3(STATRELATTINH, ObjectIdGetDatum(s->relid), Int16GetDatum(1),
                              BoolGetDatum(false));
        if (HeapTupleIsValid(tup))
        {
            AttStatsSlot sslot;

            // Stored as the catalog has it: a positive value is a number of distinct values, a
            // negative one a fraction of the row count.
            s->features[4] = ((Form_pg_statistic) GETSTRUCT(tup))->stadistinct;
            if (get_attstatsslot(&sslot, tup, STATISTIC_KIND_CORRELATION, InvalidOid,
                                 ATTSTATSSLOT_NUMBERS))
            {
                if (sslot.nnumbers > 0)
                    s->features[5] = sslot.numbers[0];
                free_attstatsslot(&sslot);
            }
            ReleaseSysCache(tup);
        }
    }
    s->features[2] = count_quals(top);
    s->features[3] = lstat_classify_predicates(top);
    // A plan estimate of zero is taken as 1, so the feature becomes 0.
    s->features[6] = safe_log2(top->plan_rows > 0 ? top->plan_rows : 1);
    s->features[7] = plan_is_index_scan(top) ? 1 : 0;
}

void
lstat_collect_sample(QueryDesc *qd)
{
    // Rows the executor counted for this run; the value lives in estate, hence the collection
    // before the executor is shut down.
    double      actual = qd->estate ? (double) qd->estate->es_processed : 0;
    double      estimate = qd->plannedstmt->planTree->plan_rows;
    LearnedStatsSample s;

    if (actual <= 0 && estimate <= 0)
        return;
    // Zeroing gives lstat_extract_features the blank sample it relies on.
    memset(&s, 0, sizeof(s));
    lstat_extract_features(qd, &s);
    // Adding 1 keeps an empty result defined: 0 rows give 0 and 1023 rows give 10. A prediction is
    // in the same unit.
    s.log_actual_rows = std::log2(1 + actual);
    s.valid = true;

    // The sample is finished before the lock is taken, so no catalog lookup that could raise an
    // error runs while it is held.
    LWLockAcquire(lstat_shared->lock, LW_SHARED);
    {
        // The fetch-add returns the old count, so concurrent sessions get different numbers.
        // Counts 0 to 4095 fill the ring in order, and 4096 overwrites slot 0.
        uint64      n = pg_atomic_fetch_add_u64(&lstat_shared->total_queries_logged, 1);

        lstat_shared->samples[n % LSTAT_MAX_SAMPLES] = s;
    }
    LWLockRelease(lstat_shared->lock);
}

// Sampling comes before the chained call because ending the executor frees the estate that holds
// the row count.
void
lstat_ExecutorEnd(QueryDesc *qd)
{
    if (lstat_shared && qd->operation == CMD_SELECT && qd->plannedstmt &&
        qd->planstate && qd->plannedstmt->planTree && !IsParallelWorker() &&
        !(qd->estate && (qd->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY)))
    {
        /*
         * No error is caught here: without a subtransaction a swallowed error
         * would leave its cache references and locks behind, and the errors
         * the catalog lookups can raise are a query cancel or out-of-memory,
         * which the statement must see.
         */
        lstat_collect_sample(qd);
    }
    // Exactly one of the two runs; a previous hook takes on the duty of calling
    // standard_ExecutorEnd.
    if (prev_ExecutorEnd)
        prev_ExecutorEnd(qd);
    else
        standard_ExecutorEnd(qd);
}

// The count keeps growing after the ring is full, so it is capped: 5000 logged queries still mean
// 4096 samples. Both callers hold the lock, which keeps a reset out meanwhile.
int
num_samples(void)
{
    uint64      n = pg_atomic_read_u64(&lstat_shared->total_queries_logged);

    return (int) Min(n, (uint64) LSTAT_MAX_SAMPLES);
}

void
require_shared(void)
{
    if (!lstat_shared)
        ereport(ERROR,
                errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                errmsg("estimind must be loaded via shared_preload_libraries"));
}

/*
 * Copy out under the lock, fit without it, swap in under it. A reset while
 * fitting wins: the model of the discarded samples is dropped.
 */
void
lstat_train_now(void)
{
    LearnedStatsSample *copy = (LearnedStatsSample *)
        palloc(sizeof(LearnedStatsSample) * LSTAT_MAX_SAMPLES);
    GBTModel   *model = (GBTModel *) palloc(sizeof(GBTModel));
    uint64      generation;
    int         nvalid;
    bool        swapped = false;

    LWLockAcquire(lstat_shared->lock, LW_EXCLUSIVE);
    memcpy(copy, lstat_shared->samples, sizeof(LearnedStatsSample) * LSTAT_MAX_SAMPLES);
    // Read in the same lock hold as the copy, so the number belongs to exactly these samples.
    generation = lstat_shared->generation;
    LWLockRelease(lstat_shared->lock);

    // nvalid is set on failure too, and the notice below uses it.
    if (!lstat_model_fit(copy, LSTAT_MAX_SAMPLES, model, &nvalid))
    {
        ereport(NOTICE, errmsg("estimind: only %d samples, need %d to train", nvalid,
                               LSTAT_MIN_SAMPLES));
        pfree(copy);
        pfree(model);
        return;
    }
    LWLockAcquire(lstat_shared->lock, LW_EXCLUSIVE);
    // If the copy was made at generation 3 and a reset has since made it 4, the fitted model is
    // thrown away.
    if (lstat_shared->generation == generation)
    {
        memcpy(&lstat_shared->model, model, sizeof(GBTModel));
        lstat_shared->last_train_time = GetCurrentTimestamp();
        swapped = true;
    }
    LWLockRelease(lstat_shared->lock);
    // Logged after the lock is released, so that sessions do not wait on log output.
    if (swapped)
        ereport(LOG, errmsg("estimind: trained model with %d trees on %d samples",
                            model->num_trees, nvalid));
    pfree(copy);
    pfree(model);
}

int
trainer_interval_ms(void)
{
    // The upper bound of the setting, 86400 seconds, gives 86,400,000 ms, which fits an int.
    return lstat_train_interval * 1000;
}

void
trainer_started(void)
{
    ereport(LOG, errmsg("estimind: background trainer started"));
}

// One round of the worker. An error in training is logged and swallowed here, so that it does not
// end the worker.
void
trainer_cycle(void)
{
    MemoryContext cxt = CurrentMemoryContext;
    int         n;

    LWLockAcquire(lstat_shared->lock, LW_SHARED);
    n = num_samples();
    LWLockRelease(lstat_shared->lock);
    // Spares the copy of the whole ring, and the notice of lstat_train_now, while too few samples
    // exist.
    if (n < LSTAT_MIN_SAMPLES)
        return;
    PG_TRY();
    {
        lstat_train_now();
    }
    PG_CATCH();
    {
        // After an error ErrorContext is current, and FlushErrorState clears it, so the context
        // held on entry must be restored first.
        MemoryContextSwitchTo(cxt);
        // Catching the error skips the cleanup that would release lightweight locks; a lock kept
        // here would block the sessions that log samples.
        if (LWLockHeldByMe(lstat_shared->lock))
            LWLockRelease(lstat_shared->lock);
        FlushErrorState();
        ereport(LOG, errmsg("estimind: training failed, will retry"));
    }
    PG_END_TRY();
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    // Shared memory and a static worker can be requested only during preloading. Loaded later, the
    // library leaves lstat_shared NULL and the SQL functions raise through require_shared.
    if (!process_shared_preload_libraries_in_progress)
        return;

    DefineCustomBoolVariable("estimind.enabled", "Enable ML-assisted cardinality estimation.",
                             "When enabled and the model is trained, the extension provides "
                             "corrected selectivity estimates to the planner.",
                             &lstat_enabled, false, PGC_SUSET, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("estimind.train_interval", "Background training interval in seconds.",
                            "How often the background worker retrains the model on accumulated "
                            "query feedback data.",
                            &lstat_train_interval, 300, 10, 86400, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
    // Must follow the definitions: it discards settings under this prefix that are still unknown
    // and refuses new ones.
    MarkGUCPrefixReserved("estimind");

    // Static, because registration receives only its address and the struct must outlive this
    // function.
    static const NorvaneShmem shmem = {
        .tranche = "estimind",
        .nlocks = 1,
        .size = lstat_shmem_size,
        .startup = lstat_shmem_startup,
    };

    norvane_shmem_register(&shmem);
    prev_get_relation_stats = get_relation_stats_hook;
    get_relation_stats_hook = lstat_get_relation_stats;
    prev_get_index_stats = get_index_stats_hook;
    get_index_stats_hook = lstat_get_index_stats;
    prev_ExecutorEnd = ExecutorEnd_hook;
    ExecutorEnd_hook = lstat_ExecutorEnd;

    // During a binary upgrade no trainer should run against the cluster.
    if (!IsBinaryUpgrade)
        norvane_worker_register("estimind", "lstat_bgworker_main", "estimind trainer",
                                "estimind trainer", 60);
}

// The function name must match the string passed to norvane_worker_register, by which the worker's
// entry point is found.
NORVANE_WORKER_MAIN(lstat_bgworker_main, {
    .name = "estimind",
    .wait_event = "NorvaneEstimatorTrain",
    .database = NULL,
    .interval_ms = trainer_interval_ms,
    .cycle = trainer_cycle,
    .reloaded = NULL,
    .started = trainer_started,
})

Datum
estimind_status(PG_FUNCTION_ARGS)
{
    TupleDesc   tupdesc;
    Datum       values[3];
    bool        nulls[3] = {false};
    TimestampTz last;

    require_shared();
    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    // All three columns are read in one lock hold, so the row cannot mix the state before a
    // training or reset with the state after it.
    LWLockAcquire(lstat_shared->lock, LW_SHARED);
    values[0] = Int32GetDatum(num_samples());
    values[1] = BoolGetDatum(lstat_shared->model.trained);
    last = lstat_shared->last_train_time;
    LWLockRelease(lstat_shared->lock);
    values[2] = TimestampTzGetDatum(last);
    // A zero time means that no model was trained since startup or the last reset, and is shown as
    // NULL.
    nulls[2] = last == 0;
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls)));
}

Datum
estimind_train(PG_FUNCTION_ARGS)
{
    require_shared();
    // Runs the fit in the calling session, which waits for it; unlike in the worker, an error
    // reaches the caller.
    lstat_train_now();
    PG_RETURN_VOID();
}

Datum
estimind_reset(PG_FUNCTION_ARGS)
{
    require_shared();
    LWLockAcquire(lstat_shared->lock, LW_EXCLUSIVE);
    // Fields are cleared one by one because a memset of the whole struct would also wipe the lock
    // pointer and the generation.
    memset(lstat_shared->samples, 0, sizeof(lstat_shared->samples));
    pg_atomic_write_u64(&lstat_shared->total_queries_logged, 0);
    lstat_shared->total_predictions_made = 0;
    lstat_shared->total_fallbacks = 0;
    lstat_shared->last_train_time = 0;
    // Raised in the same lock hold as the clearing, so a fit in progress finds a different number
    // when it comes to swap its model in.
    lstat_shared->generation++;
    lstat_model_reset(&lstat_shared->model);
    LWLockRelease(lstat_shared->lock);
    ereport(NOTICE, errmsg("estimind: all training data and model have been reset"));
    PG_RETURN_VOID();
}

} // extern "C"
