/*
 * columnar_tableam.cpp: the "columnar" table access method: module start-up
 * and settings, the routine table, scans and row fetches, row
 * modifications and locks, index builds, vacuum, rewrites and sizes.
 *
 * Row numbers are the identity of a columnar row; item pointers are only
 * their encoding (291 rows per block). Concurrency outcomes are reported
 * with the server's TM_Result codes as heap does; only corruption,
 * unsupported requests and impossible states raise errors.
 */
#include "stripestore.h"


extern "C" {
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/multixact.h"
#include "access/table.h"
#include "access/tsmapi.h"
#include "access/xact.h"
#include "catalog/index.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_am.h"
#include "catalog/pg_class.h"
#include "catalog/storage.h"
#include "catalog/storage_xlog.h"
#include "commands/event_trigger.h"
#include "commands/progress.h"
#include "commands/vacuum.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/tidbitmap.h"
#include "pgstat.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "storage/read_stream.h"
#include "storage/smgr.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
#include "utils/tuplesort.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

/* ---------------------------------------------------------------- settings */

int			columnar_compression = COLUMNAR_COMPRESSION_ZSTD;
// The values here repeat the boot values passed in _PG_init, which overwrite them when the
// variables are defined; change both together.
int			columnar_compression_level = 3;
int			columnar_stripe_row_limit = 150000;
int			columnar_chunk_group_row_limit = 10000;
bool		columnar_enable_custom_scan = true;
bool		columnar_enable_chunk_group_filtering = true;
bool		columnar_enable_parallel_scan = true;

static const struct config_enum_entry compression_options[] = {
	{"none", COLUMNAR_COMPRESSION_NONE, false},
	{"pglz", COLUMNAR_COMPRESSION_PGLZ, false},
	{"lz4", COLUMNAR_COMPRESSION_LZ4, false},
	{"zstd", COLUMNAR_COMPRESSION_ZSTD, false},
	{NULL, 0, false},
};

// Hooks that were installed before ours. The replacements call them, so other modules keep
// working.
static ExecutorStart_hook_type prev_ExecutorStart = NULL;
static ExecutorEnd_hook_type prev_ExecutorEnd = NULL;
static object_access_hook_type prev_object_access = NULL;

// One entry per relation used in the current transaction, allocated in TopTransactionContext and
// found by relid.
struct CachedFetcher
{
	// Set to InvalidOid once the relation is dropped, so that no later lookup matches the entry.
	Oid			relid;
	// Column count when the fetcher was last set up; a different count in the relation forces a
	// reset.
	int			natts;
	ColumnarFetcher *f;
	CachedFetcher *next;
};

static CachedFetcher *fetcher_cache = NULL;

// Rejects a method this server was not built with at SET time, before any stripe would be written
// with it.
static bool
check_compression(int *newval, void **, GucSource)
{
	if (columnar_compression_available(*newval))
		return true;
	GUC_check_errdetail("This server was built without support for \"%s\".",
						columnar_compression_name(*newval));
	return false;
}

// At the end of a transaction the list head is just cleared, because the entries are freed
// together with TopTransactionContext. The pre-commit events keep the list, as that memory is
// still valid then.
static void
fetcher_cache_xact_callback(XactEvent event, void *)
{
	switch (event)
	{
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PARALLEL_COMMIT:
		case XACT_EVENT_ABORT:
		case XACT_EVENT_PARALLEL_ABORT:
		case XACT_EVENT_PREPARE:
			columnar_rowstate_release(false);
			fetcher_cache = NULL;
			break;
		case XACT_EVENT_PRE_COMMIT:
		case XACT_EVENT_PARALLEL_PRE_COMMIT:
		case XACT_EVENT_PRE_PREPARE:
			columnar_rowstate_release(true);
			break;
		default:
			break;
	}
}

// Cache entries live in TopTransactionContext and so outlast an aborted subtransaction. They are
// therefore reset one by one, not dropped. A subtransaction that commits needs nothing here.
static void
rowstate_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *)
{
	if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		columnar_rowstate_release(true);
		/* fetchers may hold rows read inside the aborted subtransaction */
		for (CachedFetcher *c = fetcher_cache; c; c = c->next)
			columnar_fetcher_reset(c->f);
	}
}

static void
columnar_ExecutorStart(QueryDesc *queryDesc, int eflags)
{
	// Workers cannot see rows buffered in this backend's memory, so those are flushed before a
	// parallel plan starts. It has to happen here because writes are refused once parallel mode is
	// entered. The MVCC test guards the use of curcid, the command id up to which the snapshot
	// sees our own changes.
	if (queryDesc->plannedstmt->parallelModeNeeded && !IsInParallelMode() && IsTransactionState() &&
		queryDesc->snapshot && queryDesc->snapshot->snapshot_type == SNAPSHOT_MVCC)
		columnar_flush_for_parallel(queryDesc->snapshot->curcid);
	if (prev_ExecutorStart)
		prev_ExecutorStart(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);
}

static void
columnar_ExecutorEnd(QueryDesc *queryDesc)
{
	// The command id is copied out first, because standard_ExecutorEnd frees the estate it is
	// stored in.
	CommandId	cid = InvalidCommandId;

	if (queryDesc->estate)
		cid = queryDesc->estate->es_output_cid;
	if (prev_ExecutorEnd)
		prev_ExecutorEnd(queryDesc);
	else
		standard_ExecutorEnd(queryDesc);
	// Runs after the executor has shut down. A backend in parallel mode may not write, so it skips
	// the flush.
	if (cid != InvalidCommandId && !IsInParallelMode() && IsTransactionState())
		columnar_flush_command(cid);
	if (IsTransactionState())
		columnar_rowstate_release(true);
}

static void
columnar_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access)
		prev_object_access(access, classId, objectId, subId, arg);
	// subId is nonzero when a single column is dropped, which leaves the table's storage in use.
	if (access != OAT_DROP || classId != RelationRelationId || subId != 0)
		return;
	// The drop hook fires while the relation's catalog entries still exist, so it can still be
	// opened to read its storage id.
	Relation	rel = RelationIdGetRelation(objectId);

	if (!RelationIsValid(rel))
		return;
	if (columnar_is_columnar_rel(rel))
	{
		columnar_discard_relation(objectId);
		columnar_reset_metadata_cache();
		// Without the metadata tables there is nothing to delete from, and trying would raise an
		// error and block the drop.
		if (columnar_metadata_exists())
		{
			columnar_delete_storage_metadata(columnar_storage_id_noerror(rel));
			columnar_delete_options(objectId);
		}
		// Entries are disabled in place. Their memory goes away at the end of the transaction.
		for (CachedFetcher *c = fetcher_cache; c; c = c->next)
			if (c->relid == objectId)
				c->relid = InvalidOid;
	}
	RelationClose(rel);
}

// Compares the address of the routine table, so it holds just for relations served by this module.
// The relkind test limits it to tables and materialized views.
bool
columnar_is_columnar_rel(Relation rel)
{
	return rel->rd_tableam == &columnar_am_methods &&
		(rel->rd_rel->relkind == RELKIND_RELATION || rel->rd_rel->relkind == RELKIND_MATVIEW);
}

extern "C" PGDLLEXPORT void _PG_init(void);

void
_PG_init(void)
{
	DefineCustomEnumVariable("stripestore.compression",
							 "Compression method for newly written columnar stripes.", NULL,
							 &columnar_compression, COLUMNAR_COMPRESSION_ZSTD, compression_options,
							 PGC_USERSET, 0, check_compression, NULL, NULL);
	DefineCustomIntVariable("stripestore.compression_level", "Compression level (used by zstd).", NULL,
							&columnar_compression_level, 3, 1, 19, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("stripestore.stripe_row_limit", "Maximum number of rows per columnar stripe.", NULL,
							&columnar_stripe_row_limit, 150000, 100, 10000000, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("stripestore.chunk_group_row_limit", "Number of rows per columnar chunk group.", NULL,
							&columnar_chunk_group_row_limit, 10000, 100, 50000, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("stripestore.enable_custom_scan",
							 "Use the columnar custom scan (projection and chunk group filtering).", NULL,
							 &columnar_enable_custom_scan, true, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("stripestore.enable_chunk_group_filtering",
							 "Skip chunk groups whose min/max values cannot match the scan's quals.", NULL,
							 &columnar_enable_chunk_group_filtering, true, PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("stripestore.enable_parallel_scan", "Allow parallel columnar custom scans.", NULL,
							 &columnar_enable_parallel_scan, true, PGC_USERSET, 0, NULL, NULL, NULL);
	// Must follow the definitions above: reserving the prefix discards settings under it that no
	// variable has claimed and refuses new ones.
	MarkGUCPrefixReserved("stripestore");
	columnar_writer_init();
	RegisterXactCallback(fetcher_cache_xact_callback, NULL);
	RegisterSubXactCallback(rowstate_subxact_callback, NULL);
	// Each old hook is saved before it is replaced; in the other order our function would end up
	// calling itself.
	prev_ExecutorStart = ExecutorStart_hook;
	ExecutorStart_hook = columnar_ExecutorStart;
	prev_ExecutorEnd = ExecutorEnd_hook;
	ExecutorEnd_hook = columnar_ExecutorEnd;
	prev_object_access = object_access_hook;
	object_access_hook = columnar_object_access;
	columnar_customscan_init();
}

/* ---------------------------------------------------------------- fetchers */

ColumnarFetcher *
get_cached_fetcher(Relation rel)
{
	ColumnarStorage storage;
	Oid			relid = RelationGetRelid(rel);
	int			natts = RelationGetDescr(rel)->natts;

	// The storage is read on each call because TRUNCATE or a rewrite can give the same relid a new
	// storage id within one transaction.
	columnar_get_storage(rel, &storage);
	for (CachedFetcher *c = fetcher_cache; c; c = c->next)
		if (c->relid == relid)
		{
			// The Relation pointer from an earlier call may have been closed since, so it is
			// replaced on each hit.
			c->f->rel = rel;
			// A changed column count or storage id means that whatever the fetcher holds describes
			// another row layout or another data stream.
			if (c->natts != natts || c->f->storage.storage_id != storage.storage_id)
			{
				columnar_fetcher_reset(c->f);
				c->natts = natts;
			}
			c->f->storage = storage;
			return c->f;
		}
	// The entry has to outlive the statement that creates it, and must not outlive fetcher_cache,
	// which the transaction callback clears.
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);
	CachedFetcher *c = (CachedFetcher *) palloc0(sizeof(CachedFetcher));

	c->relid = relid;
	c->natts = natts;
	c->f = columnar_fetcher_create(rel);
	c->f->storage = storage;
	c->next = fetcher_cache;
	fetcher_cache = c;
	MemoryContextSwitchTo(old);
	return c->f;
}

/* ---------------------------------------------------------------- scans */

static const TupleTableSlotOps *
columnar_slot_callbacks(Relation)
{
	// Callers thus get heap-tuple slots, which is the case columnar_scan_analyze_next_tuple
	// handles specially.
	return &TTSOpsHeapTuple;
}

static TableScanDesc
columnar_scan_begin(Relation rel, Snapshot snapshot, int nkeys, ScanKeyData *keys,
					ParallelTableScanDesc pscan, uint32 flags)
{
	// Makes this backend's own buffered rows readable for the scan. In parallel mode nothing can
	// be written; columnar_ExecutorStart has flushed beforehand.
	if (!IsInParallelMode())
		columnar_flush_relation_visible(rel, snapshot);
	// The descriptor, keys and reader are allocated in a context of their own, so
	// columnar_scan_end can free them with one delete.
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar scan", ALLOCSET_DEFAULT_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	ColumnarScanDesc scan = (ColumnarScanDesc) palloc0(sizeof(ColumnarScanDescData));

	scan->scan_cxt = cxt;
	scan->base.rs_rd = rel;
	scan->base.rs_snapshot = snapshot;
	scan->base.rs_nkeys = nkeys;
	scan->base.rs_flags = flags;
	scan->base.rs_parallel = pscan;
	if (nkeys > 0)
	{
		scan->base.rs_key = (ScanKeyData *) palloc(sizeof(ScanKeyData) * nkeys);
		memcpy(scan->base.rs_key, keys, sizeof(ScanKeyData) * nkeys);
	}
	scan->rs = columnar_begin_read(rel, snapshot, NULL, cxt);
	// Participants of a parallel scan share this counter to divide the stripes among themselves.
	if (pscan)
		scan->rs->parallel_next = &((ParallelColumnarScanDescData *) pscan)->next_stripe;
	// These scan types ask for rows by item pointer, which the sequential reader does not do, so
	// they get a fetcher as well.
	if (flags & (SO_TYPE_BITMAPSCAN | SO_TYPE_SAMPLESCAN | SO_TYPE_TIDSCAN))
		scan->fetcher = columnar_fetcher_create(rel);
	// ANALYZE has to count dead rows, so deleted rows are returned with a flag instead of being
	// skipped.
	if (flags & SO_TYPE_ANALYZE)
	{
		scan->rs->ignore_masks = true;
		scan->rs->report_deleted = true;
		scan->analyze_nblocks = RelationGetNumberOfBlocks(rel);
	}
	scan->sample_block = InvalidBlockNumber;
	if (flags & SO_TYPE_SAMPLESCAN)
	{
		ColumnarMetapage m;

		// Sampling works on blocks of the row number encoding, not on physical pages. With 291
		// rows per block and a counter of 583, rows run up to 582, and (583 + 290) / 291 gives 3
		// blocks; row 582 is the first one in block 2.
		scan->sample_nblocks = columnar_read_metapage(rel, &m)
			? (BlockNumber) ((m.reserved_row_number + COLUMNAR_ROWS_PER_BLOCK - 1) / COLUMNAR_ROWS_PER_BLOCK) : 0;
	}
	MemoryContextSwitchTo(old);
	return &scan->base;
}

static void
columnar_scan_end(TableScanDesc sscan)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;

	// The fetcher and the reader are closed before the context they were given is deleted.
	if (scan->fetcher)
		columnar_fetcher_destroy(scan->fetcher);
	columnar_end_read(scan->rs);
	// With SO_TEMP_SNAPSHOT the scan owns the snapshot's registration and has to give it back.
	if (sscan->rs_flags & SO_TEMP_SNAPSHOT)
		UnregisterSnapshot(sscan->rs_snapshot);
	MemoryContextDelete(scan->scan_cxt);
}

// Restarts the reader and forgets the bitmap and sample positions. The shared counter of a
// parallel scan is not touched here; columnar_parallelscan_reinitialize does that.
static void
columnar_scan_rescan(TableScanDesc sscan, ScanKeyData *keys, bool, bool, bool, bool)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;

	if (keys && sscan->rs_nkeys > 0)
		memcpy(sscan->rs_key, keys, sizeof(ScanKeyData) * sscan->rs_nkeys);
	columnar_rescan_read(scan->rs);
	scan->have_block = false;
	scan->sample_block = InvalidBlockNumber;
}

// The keys are joined by AND. A null key argument or a null column value fails the row without
// calling the comparison function, as the operators are taken to be strict.
static bool
scan_keys_pass(TableScanDesc sscan, TupleTableSlot *slot)
{
	for (int k = 0; k < sscan->rs_nkeys; k++)
	{
		ScanKey		key = &sscan->rs_key[k];

		if (key->sk_flags & SK_ISNULL)
			return false;
		bool		isnull;
		Datum		v = slot_getattr(slot, key->sk_attno, &isnull);

		if (isnull)
			return false;
		if (!DatumGetBool(FunctionCall2Coll(&key->sk_func, key->sk_collation, v, key->sk_argument)))
			return false;
	}
	return true;
}

static bool
columnar_scan_getnextslot(TableScanDesc sscan, ScanDirection direction, TupleTableSlot *slot)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;

	// The reader only moves forward.
	if (ScanDirectionIsBackward(direction))
		ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						errmsg("backward scans are not supported on columnar tables")));
	while (columnar_read_next_row(scan->rs, slot))
	{
		// Keys are tested after the row has been read, and rows that fail are not counted in the
		// statistics.
		if (!scan_keys_pass(sscan, slot))
			continue;
		pgstat_count_heap_getnext(sscan->rs_rd);
		return true;
	}
	ExecClearTuple(slot);
	return false;
}

static Size
columnar_parallelscan_estimate(Relation)
{
	return sizeof(ParallelColumnarScanDescData);
}

static Size
columnar_parallelscan_initialize(Relation rel, ParallelTableScanDesc pscan)
{
	ParallelColumnarScanDescData *p = (ParallelColumnarScanDescData *) pscan;

	p->base.phs_locator = rel->rd_locator;
	p->base.phs_syncscan = false;
	// Starts at 0 and is the only state the participants change during the scan, hence the atomic.
	pg_atomic_init_u64(&p->next_stripe, 0);
	return sizeof(ParallelColumnarScanDescData);
}

static void
columnar_parallelscan_reinitialize(Relation, ParallelTableScanDesc pscan)
{
	pg_atomic_write_u64(&((ParallelColumnarScanDescData *) pscan)->next_stripe, 0);
}

// base has to stay the first member, because the callbacks cast between the two pointer types.
struct ColumnarIndexFetchData
{
	IndexFetchTableData base;
	ColumnarFetcher *fetcher;
};

// Each index scan gets a fetcher of its own, separate from the per-transaction cache, and
// columnar_index_fetch_end destroys it.
static IndexFetchTableData *
columnar_index_fetch_begin(Relation rel)
{
	ColumnarIndexFetchData *d = (ColumnarIndexFetchData *) palloc0(sizeof(ColumnarIndexFetchData));

	d->base.rel = rel;
	d->fetcher = columnar_fetcher_create(rel);
	return &d->base;
}

// Deliberately empty: the fetcher is kept across rescans of the index.
static void
columnar_index_fetch_reset(IndexFetchTableData *)
{
}

static void
columnar_index_fetch_end(IndexFetchTableData *data)
{
	ColumnarIndexFetchData *d = (ColumnarIndexFetchData *) data;

	columnar_fetcher_destroy(d->fetcher);
	pfree(d);
}

static bool
columnar_index_fetch_tuple(IndexFetchTableData *data, ItemPointer tid, Snapshot snapshot,
						   TupleTableSlot *slot, bool *call_again, bool *all_dead)
{
	ColumnarIndexFetchData *d = (ColumnarIndexFetchData *) data;

	*call_again = false;
	d->fetcher->rel = data->rel;
	bool		found = columnar_fetch_row(d->fetcher, columnar_tid_to_row(tid), snapshot, slot, all_dead);

	if (found)
		pgstat_count_heap_fetch(data->rel);
	return found;
}

static bool
columnar_fetch_row_version(Relation rel, ItemPointer tid, Snapshot snapshot, TupleTableSlot *slot)
{
	ColumnarFetcher *f = get_cached_fetcher(rel);

	if (!columnar_fetch_row(f, columnar_tid_to_row(tid), snapshot, slot, NULL))
		return false;
	// The fetcher is shared by the whole transaction and may be reset or moved to another row, so
	// the slot takes its own copy.
	ExecMaterializeSlot(slot);
	return true;
}

static bool
columnar_tuple_tid_valid(TableScanDesc scan, ItemPointer tid)
{
	ColumnarMetapage m;

	if (!columnar_read_metapage(scan->rs_rd, &m))
		return false;
	uint64		r = columnar_tid_to_row(tid);

	// Accepts numbers that have been handed out, from 1 up to but not including the counter. It
	// does not tell whether the row was ever written or is visible.
	return r > 0 && r < m.reserved_row_number;
}

static bool
columnar_tuple_satisfies_snapshot(Relation rel, TupleTableSlot *slot, Snapshot snapshot)
{
	ColumnarFetcher *f = get_cached_fetcher(rel);
	// The row is fetched into a scratch slot so that the caller's slot keeps its contents.
	TupleTableSlot *tmp = MakeSingleTupleTableSlot(RelationGetDescr(rel), &TTSOpsVirtual);
	bool		r = columnar_fetch_row(f, columnar_tid_to_row(&slot->tts_tid), snapshot, tmp, NULL);

	ExecDropSingleTupleTableSlot(tmp);
	return r;
}

// Walks from version to version through the successor links and overwrites tid at each version the
// snapshot can see. tid therefore ends at the last visible one, or stays as it was if none is
// visible.
static void
columnar_tuple_get_latest_tid(TableScanDesc scan, ItemPointer tid)
{
	Relation	rel = scan->rs_rd;
	ColumnarFetcher *f = get_cached_fetcher(rel);

	if (f->storage.storage_id == 0)
		return;
	uint64		row = columnar_tid_to_row(tid);
	TupleTableSlot *tmp = MakeSingleTupleTableSlot(RelationGetDescr(rel), &TTSOpsVirtual);

	// The bound exceeds the number of possible row numbers, so even links that form a circle end
	// the loop.
	for (uint64 i = 0; i < COLUMNAR_ROW_NUMBER_CAP + 2; i++)
	{
		CHECK_FOR_INTERRUPTS();
		if (columnar_fetch_row(f, row, scan->rs_snapshot, tmp, NULL))
			columnar_row_to_tid(row, tid);
		uint64		next;

		if (!columnar_row_successor(f->storage.storage_id, row, &next) || next == row)
			break;
		row = next;
	}
	ExecDropSingleTupleTableSlot(tmp);
}

// Marks index entries whose rows are dead to all, and returns the newest xid that made one of them
// dead. The caller logs that xid so that standbys can cancel queries that still need the rows.
static TransactionId
columnar_index_delete_tuples(Relation rel, TM_IndexDeleteOp *delstate)
{
	TransactionId latest = InvalidTransactionId;

	if (delstate->ndeltids == 0)
	{
		if (delstate->bottomup)
			delstate->ndeltids = 0;
		return latest;
	}
	ColumnarStorage storage;
	ColumnarStripe stripe;
	bool		have = false;
	int			checked = 0;

	columnar_get_storage(rel, &storage);
	for (int i = 0; i < delstate->ndeltids; i++)
	{
		TM_IndexDelete *d = &delstate->deltids[i];
		TM_IndexStatus *st = &delstate->status[d->id];

		if (delstate->bottomup)
		{
			// Bottom-up deletion is speculative, so it looks just at entries the index calls
			// promising, and at 64 of them at most.
			if (!st->promising || checked >= 64)
				continue;
			checked++;
		}
		uint64		row = columnar_tid_to_row(&d->tid);

		// Neighbouring entries often point into the same stripe, so the last one found is used
		// again while the row lies inside it. A stripe with first_row 1001 and row_count 500
		// serves rows 1001 to 1500.
		if (!have || row < stripe.first_row || row >= stripe.first_row + stripe.row_count)
		{
			// A row without a stripe visible to SnapshotSelf may belong to an insert still in
			// progress, so its entry is left alone.
			have = columnar_find_stripe(&storage, row, SnapshotSelf, &stripe, NULL);
			if (!have)
				continue;
		}
		TransactionId x;

		if (columnar_row_dead_to_all(rel, &storage, &stripe, row, &x))
		{
			st->knowndeletable = true;
			// Comparison is by TransactionIdFollows, because plain > is wrong once xids have
			// wrapped around.
			if (TransactionIdIsValid(x) &&
				(!TransactionIdIsValid(latest) || TransactionIdFollows(x, latest)))
				latest = x;
		}
	}
	// Bottom-up callers expect the array cut down to the deletable entries. Others get it at full
	// length and read the status flags.
	if (delstate->bottomup)
	{
		int			n = 0;

		for (int i = 0; i < delstate->ndeltids; i++)
			if (delstate->status[delstate->deltids[i].id].knowndeletable)
				delstate->deltids[n++] = delstate->deltids[i];
		delstate->ndeltids = n;
	}
	return latest;
}

// Turns each bitmap block into a list of offsets and fetches those rows one at a time, keeping its
// place in the scan descriptor between calls.
static bool
columnar_scan_bitmap_next_tuple(TableScanDesc sscan, TupleTableSlot *slot, bool *recheck,
								uint64 *lossy_pages, uint64 *exact_pages)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;

	for (;;)
	{
		if (!scan->have_block || scan->cur_offset >= scan->noffsets)
		{
			TBMIterateResult tbmres;

			if (!tbm_iterate(&sscan->st.rs_tbmiterator, &tbmres))
				return false;
			scan->tbm_block = tbmres.blockno;
			scan->tbm_lossy = tbmres.lossy;
			if (tbmres.lossy)
			{
				// A lossy block names no rows, so all offsets of the block are tried, and recheck
				// makes the executor test the condition again.
				for (int o = 0; o < (int) COLUMNAR_ROWS_PER_BLOCK; o++)
					scan->offsets[o] = (OffsetNumber) (o + 1);
				scan->noffsets = COLUMNAR_ROWS_PER_BLOCK;
				(*lossy_pages)++;
			}
			else
			{
				OffsetNumber offs[TBM_MAX_TUPLES_PER_PAGE];
				int			n = tbm_extract_page_tuple(&tbmres, offs, TBM_MAX_TUPLES_PER_PAGE);

				scan->noffsets = 0;
				// The bitmap code allows more offsets per page than a columnar block has rows, so
				// the copy stops at the size of a block.
				for (int o = 0; o < n && scan->noffsets < (int) COLUMNAR_ROWS_PER_BLOCK; o++)
					scan->offsets[scan->noffsets++] = offs[o];
				(*exact_pages)++;
			}
			*recheck = tbmres.recheck || tbmres.lossy;
			scan->cur_offset = 0;
			scan->have_block = true;
		}
		while (scan->cur_offset < scan->noffsets)
		{
			OffsetNumber o = scan->offsets[scan->cur_offset++];
			// Undoes the item pointer encoding, where offsets start at 1: block 2, offset 5 gives
			// 2 * 291 + 5 - 1 = 586. Offset 1 of block 0 gives 0, which no row has.
			uint64		row = (uint64) scan->tbm_block * COLUMNAR_ROWS_PER_BLOCK + o - 1;

			// Rows that do not exist or are not visible are passed over, and the loop moves on to
			// the next offset or block.
			if (columnar_fetch_row(scan->fetcher, row, sscan->rs_snapshot, slot, NULL))
			{
				pgstat_count_heap_fetch(sscan->rs_rd);
				return true;
			}
		}
	}
}

static bool
columnar_scan_sample_next_block(TableScanDesc sscan, SampleScanState *scanstate)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;
	TsmRoutine *tsm = scanstate->tsmroutine;

	if (scan->sample_nblocks == 0)
		return false;
	BlockNumber b;

	// A sampling method without NextSampleBlock wants all blocks, which are then counted up from
	// 0. InvalidBlockNumber means the scan has not started.
	if (tsm->NextSampleBlock)
		b = tsm->NextSampleBlock(scanstate, scan->sample_nblocks);
	else if (scan->sample_block == InvalidBlockNumber)
		b = 0;
	else
		b = scan->sample_block + 1;
	if (BlockNumberIsValid(b) && b < scan->sample_nblocks)
	{
		scan->sample_block = b;
		return true;
	}
	// Puts the position back to the starting state.
	scan->sample_block = InvalidBlockNumber;
	return false;
}

static bool
columnar_scan_sample_next_tuple(TableScanDesc sscan, SampleScanState *scanstate, TupleTableSlot *slot)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;
	TsmRoutine *tsm = scanstate->tsmroutine;

	for (;;)
	{
		CHECK_FOR_INTERRUPTS();
		// The method is told that each block is full, even the last one. Offsets without a visible
		// row are skipped by the fetch below.
		OffsetNumber o = tsm->NextSampleTuple(scanstate, scan->sample_block, (OffsetNumber) COLUMNAR_ROWS_PER_BLOCK);

		if (!OffsetNumberIsValid(o))
		{
			ExecClearTuple(slot);
			return false;
		}
		uint64		row = (uint64) scan->sample_block * COLUMNAR_ROWS_PER_BLOCK + o - 1;

		if (columnar_fetch_row(scan->fetcher, row, sscan->rs_snapshot, slot, NULL))
			return true;
	}
}

// ANALYZE picks physical pages, but a page holds compressed stripe bytes, not whole rows. Each
// page number is therefore mapped to a proportional share of the row numbers.
static bool
columnar_scan_analyze_next_block(TableScanDesc sscan, ReadStream *stream)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;
	Buffer		buf = read_stream_next_buffer(stream, NULL);

	if (!BufferIsValid(buf))
		return false;
	BlockNumber b = BufferGetBlockNumber(buf);

	// The buffer served only to learn the block number; the page itself is not read.
	ReleaseBuffer(buf);
	ColumnarMetapage m;

	if (columnar_read_metapage(sscan->rs_rd, &m))
	{
		uint64		R = m.reserved_row_number;
		uint64		d = Max(scan->analyze_nblocks, (BlockNumber) 1);

		// With R = 1001 and 10 blocks, block 3 covers rows 301 up to but not including 401, and
		// block 9 covers 901 up to 1001. Each range starts where the one before ends, so no row is
		// counted twice.
		scan->analyze_row = (uint64) b * (R - 1) / d + 1;
		scan->analyze_row_end = (b + 1 < d) ? (R - 1) * (b + 1) / d + 1 : R;
		// With fewer rows than blocks a range can be empty: R = 3 and 10 blocks give block 0 the
		// range 1 to 1. The Max hands the reader a range that is not empty, and the next-tuple
		// callback stops on its own first test.
		columnar_read_seek(scan->rs, scan->analyze_row, Max(scan->analyze_row_end, scan->analyze_row + 1));
	}
	else
	{
		scan->analyze_row = scan->analyze_row_end = 0;
		columnar_read_seek(scan->rs, 1, 2);
	}
	return true;
}

static bool
columnar_scan_analyze_next_tuple(TableScanDesc sscan, TransactionId, double *liverows, double *deadrows,
								 TupleTableSlot *slot)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) sscan;

	// Covers the empty ranges and the case without a metapage, where both ends are 0.
	if (scan->analyze_row >= scan->analyze_row_end)
		return false;
	while (columnar_read_next_row(scan->rs, slot))
	{
		if (scan->rs->row_deleted)
		{
			*deadrows += 1;
			continue;
		}
		*liverows += 1;
		if (TTS_IS_HEAPTUPLE(slot))
		{
			/* ANALYZE sorts its sample by the tuples' own item pointers */
			ItemPointerData tid = slot->tts_tid;
			// A real tuple is built from the slot's arrays before the slot is overwritten. Passing
			// true hands the tuple to the slot, which frees it later.
			HeapTuple	tup = heap_form_tuple(slot->tts_tupleDescriptor, slot->tts_values, slot->tts_isnull);

			tup->t_self = tid;
			tup->t_tableOid = RelationGetRelid(sscan->rs_rd);
			ExecStoreHeapTuple(tup, slot, true);
			slot->tts_tid = tid;
		}
		return true;
	}
	ExecClearTuple(slot);
	return false;
}

/* ---------------------------------------------------------------- modifications */

static void
columnar_tuple_insert(Relation rel, TupleTableSlot *slot, CommandId cid, int, BulkInsertStateData *)
{
	// columnar_insert_slot leaves the new row's item pointer in slot->tts_tid, which index
	// insertion and columnar_tuple_update depend on.
	columnar_insert_slot(rel, slot, cid);
	pgstat_count_heap_insert(rel, 1);
}

// The row goes in like any other and the speculative token is ignored. If the conflict check fails
// afterwards, columnar_tuple_complete_speculative kills the row by its item pointer.
static void
columnar_tuple_insert_speculative(Relation rel, TupleTableSlot *slot, CommandId cid, int,
								  BulkInsertStateData *, uint32)
{
	columnar_insert_slot(rel, slot, cid);
	pgstat_count_heap_insert(rel, 1);
}

static void
columnar_tuple_complete_speculative(Relation rel, TupleTableSlot *slot, uint32, bool succeeded)
{
	if (!succeeded)
		columnar_kill_inserted_row(rel, &slot->tts_tid);
}

static void
columnar_multi_insert(Relation rel, TupleTableSlot **slots, int nslots, CommandId cid, int, BulkInsertStateData *)
{
	for (int i = 0; i < nslots; i++)
		columnar_insert_slot(rel, slots[i], cid);
	pgstat_count_heap_insert(rel, nslots);
}

static void
columnar_finish_bulk_insert(Relation rel, int)
{
	columnar_flush_relation(rel);
}

// A row that is still in this backend's write buffer belongs to no stripe yet, so the stripe
// lookups of the callers would not find it. Flushing the relation gives it one.
static void
flush_if_buffered(Relation rel, ItemPointer tid)
{
	if (!IsInParallelMode() && columnar_buffered_row_owned(RelationGetRelid(rel), columnar_tid_to_row(tid)))
		columnar_flush_relation(rel);
}

// Common path of delete and update: finds the row's stripe, applies the crosscheck snapshot, then
// lets columnar_row_modify take the lock and record the change. next_row is the successor, or 0 if
// there is none.
static TM_Result
modify_row_internal(Relation rel, ItemPointer tid, CommandId cid, Snapshot crosscheck, bool wait,
					TM_FailureData *tmfd, ColumnarRowOp op, uint64 next_row)
{
	// Has to come before get_cached_fetcher, which reads the storage id from the metapage; the
	// flush may be what creates that metapage.
	flush_if_buffered(rel, tid);
	ColumnarFetcher *f = get_cached_fetcher(rel);
	uint64		row = columnar_tid_to_row(tid);
	ColumnarStripe stripe;

	if (f->storage.storage_id == 0 || !columnar_fetcher_find_stripe(f, row, &stripe))
		return TM_Invisible;
	if (crosscheck != InvalidSnapshot)
	{
		ColumnarStripe s2;

		// The row must exist and be undeleted for the crosscheck snapshot too. If not, the caller
		// gets TM_Updated with the row's own item pointer and no xid, so there is no newer version
		// to follow.
		if (!columnar_find_stripe(&f->storage, row, crosscheck, &s2, NULL) ||
			columnar_row_tombstoned(&f->storage, row, crosscheck, NULL))
		{
			tmfd->ctid = *tid;
			tmfd->xmax = InvalidTransactionId;
			tmfd->cmax = InvalidCommandId;
			tmfd->traversed = false;
			return TM_Updated;
		}
	}
	TM_Result	r = columnar_row_modify(rel, f->storage.storage_id, row, op, next_row, cid,
										LockTupleExclusive, wait ? LockWaitBlock : LockWaitSkip, false, tmfd);

	// Updates come through here as well, so replacing a row also counts as a delete.
	if (r == TM_Ok)
		pgstat_count_heap_delete(rel);
	return r;
}

static TM_Result
columnar_tuple_delete(Relation rel, ItemPointer tid, CommandId cid, Snapshot, Snapshot crosscheck,
					  bool wait, TM_FailureData *tmfd, bool changingPart)
{
	// Lookups for one row allocate in this context, so a statement that deletes many rows does not
	// pile up memory.
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar row modification",
											  ALLOCSET_SMALL_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	// A row leaving for another partition is recorded as an update with successor 0, because its
	// new version is not in this relation.
	TM_Result	r = modify_row_internal(rel, tid, cid, crosscheck, wait, tmfd,
										changingPart ? COLUMNAR_OP_UPDATE : COLUMNAR_OP_DELETE, 0);

	MemoryContextSwitchTo(old);
	MemoryContextDelete(cxt);
	return r;
}

// Inserts the new version first, since its row number must be known before the old version can
// point to it. If the old row cannot be modified, the new one is killed again.
static TM_Result
columnar_tuple_update(Relation rel, ItemPointer otid, TupleTableSlot *slot, CommandId cid, Snapshot,
					  Snapshot crosscheck, bool wait, TM_FailureData *tmfd, LockTupleMode *lockmode,
					  TU_UpdateIndexes *update_indexes)
{
	*lockmode = LockTupleExclusive;
	*update_indexes = TU_None;
	// Flushing the old row before the insert means that modify_row_internal need not flush it
	// later, which would push the new row out of the buffer too.
	flush_if_buffered(rel, otid);
	columnar_insert_slot(rel, slot, cid);
	uint64		newrow = columnar_tid_to_row(&slot->tts_tid);
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar row modification",
											  ALLOCSET_SMALL_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	TM_Result	r = modify_row_internal(rel, otid, cid, crosscheck, wait, tmfd, COLUMNAR_OP_UPDATE, newrow);

	MemoryContextSwitchTo(old);
	MemoryContextDelete(cxt);
	if (r != TM_Ok)
	{
		// Another transaction got to the old row first, or it cannot be seen. Without this the new
		// version would appear as an extra row.
		columnar_kill_inserted_row(rel, &slot->tts_tid);
		return r;
	}
	*update_indexes = TU_All;
	// The new version has a new row number, so the caller has to add an entry to each index,
	// whichever columns changed.
	return TM_Ok;
}

// Raised when a command meets a row that it wrote itself, as when INSERT ... ON CONFLICT DO UPDATE
// proposes the same key twice.
[[noreturn]] static void
second_time_error(void)
{
	ereport(ERROR, (errcode(ERRCODE_CARDINALITY_VIOLATION),
					errmsg("command cannot affect row a second time"),
					errhint("Ensure that no rows proposed for insertion within the same command have duplicate constrained values.")));
	pg_unreachable();
}

// Locks one row version per pass. If that version was updated and the caller asked for the last
// version, the loop goes on with the successor; otherwise it reports the outcome.
static TM_Result
columnar_tuple_lock(Relation rel, ItemPointer tid, Snapshot snapshot, TupleTableSlot *slot, CommandId cid,
					LockTupleMode mode, LockWaitPolicy wait_policy, uint8 flags, TM_FailureData *tmfd)
{
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar row lock", ALLOCSET_SMALL_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	uint64		row = columnar_tid_to_row(tid);
	bool		traversed = false;
	bool		mvcc = snapshot && (snapshot->snapshot_type == SNAPSHOT_MVCC ||
									snapshot->snapshot_type == SNAPSHOT_HISTORIC_MVCC);
	TM_Result	result;

	// A row in our own buffer that the snapshot cannot see was written too late for it, that is,
	// by the running command or a later one.
	if (mvcc && columnar_buffered_row_owned(RelationGetRelid(rel), row))
	{
		TupleTableSlot *tmp = MakeSingleTupleTableSlot(RelationGetDescr(rel), &TTSOpsVirtual);
		bool		visible = columnar_fetch_buffered_row(rel, row, snapshot, tmp);

		ExecDropSingleTupleTableSlot(tmp);
		if (!visible)
			second_time_error();
	}
	ColumnarFetcher *f = get_cached_fetcher(rel);
	bool		follow = (flags & TUPLE_LOCK_FLAG_FIND_LAST_VERSION) != 0;

	for (;;)
	{
		ColumnarStripe stripe;

		flush_if_buffered(rel, tid);
		// The cached storage can still say 0 when the flush above has only just created the
		// metapage.
		if (f->storage.storage_id == 0)
			columnar_get_storage(rel, &f->storage);
		if (f->storage.storage_id == 0 || !columnar_fetcher_find_stripe(f, row, &stripe))
		{
			// Failing to find the first version means that it is not visible. Failing after
			// following a link means that the row went away on the way there.
			result = traversed ? TM_Deleted : TM_Invisible;
			tmfd->traversed = traversed;
			break;
		}
		if (!traversed && mvcc)
		{
			ColumnarStripe s2;
			TransactionId inserter;

			// The same test as above for rows already flushed: hidden from the snapshot, visible
			// to SnapshotSelf, and inserted by this transaction. Versions reached by following
			// links are exempt, since they are expected to be newer than the snapshot.
			if (!columnar_find_stripe(&f->storage, row, snapshot, &s2, NULL) &&
				columnar_find_stripe(&f->storage, row, SnapshotSelf, &s2, &inserter) &&
				TransactionIdIsCurrentTransactionId(inserter))
				second_time_error();
		}
		result = columnar_row_modify(rel, f->storage.storage_id, row, COLUMNAR_OP_LOCK, 0, cid, mode,
									 wait_policy, follow, tmfd);
		if (result == TM_Updated && follow)
		{
			// The successor lives in another partition, so there is no row here to continue with.
			if (ItemPointerIndicatesMovedPartitions(&tmfd->ctid))
				ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
								errmsg("tuple to be locked was already moved to another partition due to concurrent update")));
			*tid = tmfd->ctid;
			// tid now names the newer version, which also tells the caller which one was locked.
			row = columnar_tid_to_row(tid);
			traversed = true;
			continue;
		}
		tmfd->traversed = traversed;
		if (result == TM_Ok)
		{
			// The slot is filled in the caller's context, because cxt is deleted before the caller
			// reads it.
			MemoryContextSwitchTo(old);
			if (columnar_fetch_row_any(f, row, slot, NULL))
				ExecMaterializeSlot(slot);
			else
				result = TM_Deleted;
			MemoryContextSwitchTo(cxt);
		}
		break;
	}
	MemoryContextSwitchTo(old);
	MemoryContextDelete(cxt);
	return result;
}

/* ---------------------------------------------------------------- index builds */

static double
columnar_index_build_range_scan(Relation table, Relation index, IndexInfo *indexInfo, bool allow_sync,
								bool, bool, BlockNumber start_block, BlockNumber numblocks,
								IndexBuildCallback callback, void *callback_state, TableScanDesc scan)
{
	if (index->rd_rel->relam == BRIN_AM_OID)
		ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						errmsg("BRIN indexes are not supported on columnar tables")));
	Snapshot	snapshot = NULL;
	bool		registered = false;

	if (scan == NULL)
	{
		// Rows still buffered in this backend would otherwise be left out of the index.
		if (!IsInParallelMode())
			columnar_flush_relation(table);
		// A concurrent build indexes what one MVCC snapshot sees. A plain build uses SnapshotAny,
		// because older snapshots may still need rows that are already deleted.
		if (indexInfo->ii_Concurrent)
		{
			snapshot = RegisterSnapshot(GetTransactionSnapshot());
			registered = true;
		}
		else
			snapshot = SnapshotAny;
		scan = table_beginscan_strat(table, snapshot, 0, NULL, true, allow_sync);
	}
	ColumnarScanDesc cscan = (ColumnarScanDesc) scan;

	// Deleted rows come back flagged, so the loop below can choose between skipping them and
	// indexing them as dead.
	cscan->rs->report_deleted = true;
	bool		ranged = numblocks != InvalidBlockNumber || start_block != 0;
	// Blocks are those of the row number encoding: start_block 2 with numblocks 3 covers rows 582
	// to 1454. The scan still reads the whole table, and rows outside the range are dropped in the
	// loop.
	uint64		lo = (uint64) start_block * COLUMNAR_ROWS_PER_BLOCK;
	uint64		hi = numblocks == InvalidBlockNumber ? PG_UINT64_MAX
		: (uint64) (start_block + numblocks) * COLUMNAR_ROWS_PER_BLOCK;
	EState	   *estate = CreateExecutorState();
	ExprContext *econtext = GetPerTupleExprContext(estate);
	TupleTableSlot *slot = table_slot_create(table, NULL);

	econtext->ecxt_scantuple = slot;
	ExprState  *predicate = ExecPrepareQual(indexInfo->ii_Predicate, estate);
	double		live = 0;
	Datum		values[INDEX_MAX_KEYS];
	bool		isnull[INDEX_MAX_KEYS];

	while (columnar_read_next_row(cscan->rs, slot))
	{
		CHECK_FOR_INTERRUPTS();
		uint64		row = columnar_tid_to_row(&slot->tts_tid);

		if (ranged && (row < lo || row >= hi))
			continue;
		bool		alive = true;

		if (cscan->rs->row_deleted)
		{
			// With ignore_masks set, a deleted row is still indexed for the sake of older
			// snapshots. Passing alive as false keeps it from causing a uniqueness error.
			if (!cscan->rs->ignore_masks)
				continue;
			alive = false;
		}
		else
			live += 1;
		MemoryContextReset(econtext->ecxt_per_tuple_memory);
		if (predicate && !ExecQual(predicate, econtext))
			continue;
		FormIndexDatum(indexInfo, slot, estate, values, isnull);
		callback(index, &slot->tts_tid, values, isnull, alive, callback_state);
	}
	// Also ends a scan that the caller passed in.
	table_endscan(scan);
	if (registered)
		UnregisterSnapshot(snapshot);
	ExecDropSingleTupleTableSlot(slot);
	FreeExecutorState(estate);
	// Both states were allocated in the executor state just freed, so the pointers must not remain
	// in indexInfo.
	indexInfo->ii_ExpressionsState = NIL;
	indexInfo->ii_PredicateState = NULL;
	return live;
}

// Second phase of a concurrent build: merges the sorted item pointers already in the index with a
// table scan and inserts the rows that the index lacks. Both inputs have to come in ascending
// order, so the scan is opened without synchronized start.
static void
columnar_index_validate_scan(Relation table, Relation index, IndexInfo *indexInfo, Snapshot snapshot,
							 ValidateIndexState *state)
{
	EState	   *estate = CreateExecutorState();
	ExprContext *econtext = GetPerTupleExprContext(estate);
	TupleTableSlot *slot = table_slot_create(table, NULL);

	econtext->ecxt_scantuple = slot;
	ExprState  *predicate = ExecPrepareQual(indexInfo->ii_Predicate, estate);
	TableScanDesc scan = table_beginscan_strat(table, snapshot, 0, NULL, true, false);
	ItemPointerData decoded;
	ItemPointer cursor = NULL;
	bool		sort_empty = false;
	Datum		values[INDEX_MAX_KEYS];
	bool		isnull[INDEX_MAX_KEYS];

	while (table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		CHECK_FOR_INTERRUPTS();
		state->htups += 1;
		// Moves the index side up to the current row. With 5 and 9 in the index and rows 5, 7 and
		// 9 in the table, row 5 matches, row 7 finds the cursor at 9 and is inserted, and row 9
		// matches.
		while (!sort_empty && (!cursor || ItemPointerCompare(cursor, &slot->tts_tid) < 0))
		{
			Datum		v;
			bool		n;

			// The end of the sort is remembered, so that it is not read again; all later rows are
			// then treated as not indexed.
			sort_empty = !tuplesort_getdatum(state->tuplesort, true, false, &v, &n, NULL);
			if (!sort_empty)
			{
				itemptr_decode(&decoded, DatumGetInt64(v));
				cursor = &decoded;
			}
			else
				cursor = NULL;
		}
		if (cursor && ItemPointerCompare(cursor, &slot->tts_tid) == 0)
			continue;
		MemoryContextReset(econtext->ecxt_per_tuple_memory);
		if (predicate && !ExecQual(predicate, econtext))
			continue;
		FormIndexDatum(indexInfo, slot, estate, values, isnull);
		index_insert(index, values, isnull, &slot->tts_tid, table,
					 indexInfo->ii_Unique ? UNIQUE_CHECK_YES : UNIQUE_CHECK_NO, false, indexInfo);
		state->tups_inserted += 1;
	}
	table_endscan(scan);
	ExecDropSingleTupleTableSlot(slot);
	FreeExecutorState(estate);
	indexInfo->ii_ExpressionsState = NIL;
	indexInfo->ii_PredicateState = NULL;
}

/* ---------------------------------------------------------------- vacuum */

/*
 * VACUUM writes catalog rows; a backend flagged as in vacuum is left out of
 * other backends' snapshot horizons, which must not happen to a writer.
 */
static void
vacuum_allow_writes(void)
{
	// Makes repeated calls cheap: after the first one the flag is gone and no lock is taken.
	if (!(MyProc->statusFlags & PROC_IN_VACUUM))
		return;
	LWLockAcquire(ProcArrayLock, LW_EXCLUSIVE);
	MyProc->statusFlags &= ~PROC_IN_VACUUM;
	// The flags exist twice, in MyProc and in the dense array that snapshot code scans. Both are
	// changed under ProcArrayLock so that they agree.
	ProcGlobal->statusFlags[MyProc->pgxactoff] = MyProc->statusFlags;
	LWLockRelease(ProcArrayLock);
}

// Keeps the oldest xid seen, with InvalidTransactionId standing for none yet.
// TransactionIdPrecedes is needed because xids wrap around.
static void
lower_min_xid(TransactionId *min_xid, TransactionId x)
{
	if (*min_xid == InvalidTransactionId || TransactionIdPrecedes(x, *min_xid))
		*min_xid = x;
}

// Cleans up row state, freezes old stripes, cuts off unused pages at the end and updates
// statistics. It does not rewrite stripes, so the space of deleted rows inside them stays in use.
// min_xid gathers the oldest xid that has to remain.
static void
columnar_relation_vacuum(Relation rel, VacuumParams *params, BufferAccessStrategy)
{
	TimestampTz start = GetCurrentTimestamp();
	int			elevel = (params->options & VACOPT_VERBOSE) ? INFO : DEBUG2;
	GlobalVisState *vis = GlobalVisTestFor(rel);
	TransactionId min_xid = InvalidTransactionId;
	ColumnarStorage storage;

	columnar_get_storage(rel, &storage);
	// Does not wait for the lock. The row state cleanup is told whether it was obtained and runs
	// in either case.
	bool		excl = ConditionalLockRelation(rel, ExclusiveLock);
	uint64		newly = columnar_vacuum_rowstate(rel, &storage, excl, vacuum_allow_writes, &min_xid);

	if (excl)
		UnlockRelation(rel, ExclusiveLock);
	if (storage.storage_id != 0)
	{
		int			n;
		ColumnarStripe *stripes = columnar_load_stripes(&storage, SnapshotSelf, &n);

		for (int i = 0; i < n; i++)
		{
			TransactionId x = stripes[i].insert_xid;

			// Stripes without a normal xid are already frozen or carry no xid of their own, so
			// there is nothing to do for them.
			if (!TransactionIdIsNormal(x))
				continue;
			// Once all snapshots see the inserter as finished, its xid can be replaced. Otherwise
			// it holds back the new relfrozenxid.
			if (GlobalVisTestIsRemovableXid(vis, x))
			{
				vacuum_allow_writes();
				columnar_freeze_stripe_xid(storage.storage_id, stripes[i].stripe_id);
			}
			else
				lower_min_xid(&min_xid, x);
		}
	}
	if (TransactionIdIsNormal(storage.rewrite_xid))
	{
		// The rewrite xid follows the same rule as the stripes: cleared when old enough, otherwise
		// counted in min_xid.
		if (GlobalVisTestIsRemovableXid(vis, storage.rewrite_xid))
			columnar_set_rewrite_xid(rel, InvalidFullTransactionId);
		else
			lower_min_xid(&min_xid, storage.rewrite_xid);
	}
	columnar_cleanup_reservations(storage.storage_id, vacuum_allow_writes);
	uint64		rows,
				deleted,
				max_end;

	columnar_compute_live_stats(rel, &rows, &deleted, &max_end);
	if (params->truncate != VACOPTVALUE_DISABLED && ConditionalLockRelation(rel, AccessExclusiveLock))
	{
		ColumnarMetapage m;

		// Computed again under the exclusive lock, because another backend may have added stripes
		// since the first call. Truncating with the old max_end could cut those off.
		columnar_compute_live_stats(rel, &rows, &deleted, &max_end);
		BlockNumber before = RelationGetNumberOfBlocks(rel);

		if (columnar_read_metapage(rel, &m) && columnar_blocks_for_offset(max_end) < before)
		{
			columnar_truncate_storage(rel, max_end);
			ereport(elevel, (errmsg("\"%s\": truncated %u to %u pages", RelationGetRelationName(rel),
									before, RelationGetNumberOfBlocks(rel))));
		}
		UnlockRelation(rel, AccessExclusiveLock);
	}
	TransactionId newfrozen = InvalidTransactionId;

	if (TransactionIdIsNormal(rel->rd_rel->relfrozenxid))
	{
		// The new relfrozenxid is the visibility horizon, or min_xid if that is older: a horizon
		// of 5000 with an unfrozen stripe from xid 4200 gives 4200. If the table has no
		// relfrozenxid, InvalidTransactionId is passed and the field stays unchanged.
		newfrozen = GetOldestNonRemovableTransactionId(rel);
		if (min_xid != InvalidTransactionId && TransactionIdPrecedes(min_xid, newfrozen))
			newfrozen = min_xid;
	}
	BlockNumber nblocks = RelationGetNumberOfBlocks(rel);
	uint64		live = rows - deleted;

	vac_update_relstats(rel, nblocks, (double) live, 0, 0, rel->rd_rel->relhasindex, newfrozen,
						InvalidMultiXactId, NULL, NULL, false);
	ColumnarMetapage m;

	// Stores the live count next to the rows written so far, so that the planner can add what is
	// written after this vacuum.
	if (columnar_read_metapage(rel, &m))
		columnar_set_estimates(rel, live, m.rows_written);
	pgstat_report_vacuum(RelationGetRelid(rel), rel->rd_rel->relisshared, (PgStat_Counter) live, 0, start);
	if (deleted != 0)
		ereport(elevel, (errmsg("columnar table \"%s\": %llu rows, %llu deleted rows (%llu newly folded), %u pages",
								RelationGetRelationName(rel), (unsigned long long) rows,
								(unsigned long long) deleted, (unsigned long long) newly, nblocks),
						 errhint("Use VACUUM FULL to reclaim the space of deleted rows.")));
	else
		ereport(elevel, (errmsg("columnar table \"%s\": %llu rows, %llu deleted rows (%llu newly folded), %u pages",
								RelationGetRelationName(rel), (unsigned long long) rows,
								(unsigned long long) deleted, (unsigned long long) newly, nblocks)));
}

/* ---------------------------------------------------------------- rewrite */

struct RewriteMapEntry
{
	// Hash key; dynahash expects it at the start of the entry.
	uint64		old_row;
	// 0 until the row has been copied to the new table.
	uint64		new_row;
};

struct RewriteState
{
	Relation	newrel;
	CommandId	cid;
	// Stays NULL until a tombstone turns up that has to be carried over.
	HTAB	   *map;
	double		kept;
};

// Writes one row to the new table and, if the map already has an entry for its old number, records
// the new one. HASH_FIND keeps the map limited to rows that tombstones refer to.
static void
rewrite_put(RewriteState *st, TupleTableSlot *slot, uint64 old_row, TransactionId insert_xid)
{
	columnar_insert_slot_xid(st->newrel, slot, st->cid, insert_xid);
	st->kept += 1;
	if (st->map)
	{
		bool		found;
		RewriteMapEntry *e = (RewriteMapEntry *) hash_search(st->map, &old_row, HASH_FIND, &found);

		if (e)
			e->new_row = columnar_tid_to_row(&slot->tts_tid);
	}
}

// Copies the rows that some snapshot may still need into NewTable, sorted by OldIndex if one is
// given. Row numbers change on the way, so deletions that are too recent to apply are kept as
// tombstones, and these are translated to the new numbers at the end.
static void
columnar_relation_copy_for_cluster(Relation OldTable, Relation NewTable, Relation OldIndex, bool,
								   TransactionId OldestXmin, TransactionId *xid_cutoff,
								   MultiXactId *multi_cutoff, double *num_tuples, double *tups_vacuumed,
								   double *tups_recently_dead)
{
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar cluster", ALLOCSET_DEFAULT_SIZES);
	MemoryContext stripe_cxt = AllocSetContextCreate(cxt, "columnar cluster stripe", ALLOCSET_DEFAULT_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	TupleDesc	desc = RelationGetDescr(OldTable);
	TupleTableSlot *vslot = MakeSingleTupleTableSlot(desc, &TTSOpsVirtual);
	TupleTableSlot *hslot = MakeSingleTupleTableSlot(desc, &TTSOpsHeapTuple);
	ColumnarStorage storage;
	RewriteState st;

	// Rows still in the write buffer have to be in stripes before the stripe list is loaded.
	columnar_flush_relation(OldTable);
	columnar_get_storage(OldTable, &storage);
	st.newrel = NewTable;
	st.cid = GetCurrentCommandId(true);
	st.map = NULL;
	st.kept = 0;
	columnar_ensure_metapage(NewTable);
	// Recorded before the first row is written. A later rewrite compares stripe xids with it in
	// order to recognise the stripes written here.
	columnar_set_rewrite_xid(NewTable, GetTopFullTransactionId());
	columnar_set_rewrite_options_source(RelationGetRelid(NewTable), RelationGetRelid(OldTable));

	int			nstripes = 0,
				ntomb = 0;
	ColumnarStripe *stripes = columnar_load_stripes(&storage, SnapshotSelf, &nstripes);
	ColumnarTombstone *tombs = storage.storage_id ? columnar_collect_tombstones(storage.storage_id, &ntomb) : NULL;

	/* kind: 0 ignored, 1 kept, 2 final */
	int		   *kind = (int *) palloc0(sizeof(int) * Max(ntomb, 1));

	for (int i = 0; i < ntomb; i++)
	{
		ColumnarTombstone *t = &tombs[i];

		if (t->status != COLUMNAR_XID_COMMITTED)
			continue;
		// A deletion that is not older than OldestXmin may still be invisible to some snapshot, so
		// the row is kept along with its tombstone. Older or frozen ones are final and the row is
		// left out. Deletions that did not commit keep kind 0 and have no effect.
		if (TransactionIdIsNormal(t->xid) && !TransactionIdPrecedes(t->xid, OldestXmin))
		{
			kind[i] = 1;
			if (!st.map)
			{
				HASHCTL		ctl;

				ctl.keysize = sizeof(uint64);
				ctl.entrysize = sizeof(RewriteMapEntry);
				ctl.hcxt = cxt;
				st.map = hash_create("columnar rewrite map", 1024, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
			}
			bool		found;
			RewriteMapEntry *e = (RewriteMapEntry *) hash_search(st.map, &t->rownum, HASH_ENTER, &found);

			// The entry may exist already: with updates 10 to 20 and 20 to 30, row 20 is entered
			// once as a successor and once as an old row.
			if (!found)
				e->new_row = 0;
			if (t->state == 2 && t->next_row != 0)
			{
				e = (RewriteMapEntry *) hash_search(st.map, &t->next_row, HASH_ENTER, &found);
				if (!found)
					e->new_row = 0;
			}
		}
		else
			kind[i] = 2;
	}
	Tuplesortstate *sort = NULL;

	// Random access is needed because the sorted result is read twice.
	if (OldIndex)
		sort = tuplesort_begin_cluster(desc, OldIndex, maintenance_work_mem, NULL, TUPLESORT_RANDOMACCESS);
	double		vacuumed = 0,
				recently_dead = 0;
	int			tcur = 0;

	for (int si = 0; si < nstripes; si++)
	{
		ColumnarStripe *s = &stripes[si];
		TransactionId x = s->insert_xid;

		// The stripe has no xid stored in itself, so the inserter is taken from the lookup
		// instead.
		if (x == InvalidTransactionId)
		{
			ColumnarStripe s2;
			TransactionId ins;

			if (!columnar_find_stripe(&storage, s->first_row, SnapshotSelf, &s2, &ins))
				continue;
			x = ins;
		}
		// InvalidTransactionId marks rows that all snapshots may see, including those brought in
		// by an earlier rewrite. Other rows keep their inserter's xid, so snapshots that could not
		// see them before still cannot.
		TransactionId keep_xid = (!TransactionIdIsNormal(x) || x == storage.rewrite_xid ||
								  TransactionIdPrecedes(x, OldestXmin)) ? InvalidTransactionId : x;

		// Frees the chunk list, the masks and the group context of the previous stripe in one
		// step, so memory use does not grow with the number of stripes.
		MemoryContextReset(stripe_cxt);
		MemoryContextSwitchTo(stripe_cxt);
		ColumnarChunk *chunks = (ColumnarChunk *) palloc0(sizeof(ColumnarChunk) * Max(desc->natts * s->chunk_group_count, 1));

		columnar_load_chunks(storage.storage_id, s, desc, NULL, -1, chunks);
		ColumnarDeleted *folded = columnar_load_folded(&storage, s, SnapshotSelf, -1, NULL);

		// tcur moves forward through the tombstones in step with the rows, which works because
		// both are taken in ascending row order.
		while (tcur < ntomb && tombs[tcur].rownum < s->first_row)
			tcur++;
		MemoryContext cgcxt = AllocSetContextCreate(stripe_cxt, "cg", ALLOCSET_DEFAULT_SIZES);

		for (int g = 0; g < s->chunk_group_count; g++)
		{
			MemoryContextReset(cgcxt);
			MemoryContextSwitchTo(cgcxt);
			ColumnarChunkGroupData cg;

			columnar_load_chunk_group(OldTable, desc, s, chunks, g, NULL, &cg, NULL);
			for (int r = 0; r < cg.nrows; r++)
			{
				CHECK_FOR_INTERRUPTS();
				// With first_row 150001 and a group limit of 10000, row 5 of group 2 has number
				// 170006.
				uint64		n = s->first_row + (uint64) g * s->chunk_group_row_limit + r;
				// One bit per row, lowest bit first: row 10 is bit 2 of byte 1. A null mask means
				// that no row of the group is folded as deleted.
				bool		fbit = folded[g] && ((folded[g][r / 8] >> (r % 8)) & 1);

				while (tcur < ntomb && tombs[tcur].rownum < n)
					tcur++;
				int			tk = -1;

				// A row can have several tombstones, such as one left by an aborted delete. The
				// last committed one counts.
				for (int j = tcur; j < ntomb && tombs[j].rownum == n; j++)
					if (tombs[j].status == COLUMNAR_XID_COMMITTED)
						tk = j;
				if (tk >= 0)
				{
					// Dead to all, so it is counted as vacuumed and not copied.
					if (fbit || kind[tk] == 2)
					{
						vacuumed += 1;
						continue;
					}
					// Deleted but perhaps still visible to someone, so it falls through and is
					// copied; its tombstone follows after the copy.
					recently_dead += 1;
				}
				else if (fbit)
				{
					vacuumed += 1;
					continue;
				}
				ExecClearTuple(vslot);
				for (int a = 0; a < desc->natts; a++)
				{
					vslot->tts_values[a] = cg.values[a][r];
					vslot->tts_isnull[a] = cg.nulls[a][r];
				}
				ExecStoreVirtualTuple(vslot);
				if (!sort)
					rewrite_put(&st, vslot, n, keep_xid);
				else
				{
					// The sort carries whole heap tuples, so the header is used to take along the
					// inserter's xid in xmin and the old row number in t_self.
					HeapTuple	tup = heap_form_tuple(desc, vslot->tts_values, vslot->tts_isnull);

					HeapTupleHeaderSetXmin(tup->t_data, keep_xid ? keep_xid : FrozenTransactionId);
					columnar_row_to_tid(n, &tup->t_self);
					tuplesort_putheaptuple(sort, tup);
					// The sort has made its own copy.
					heap_freetuple(tup);
				}
			}
		}
		MemoryContextSwitchTo(cxt);
	}
	if (sort)
	{
		tuplesort_performsort(sort);
		// A stripe records a single inserter xid, so the rows are written in two runs, each in
		// index order: first the frozen ones, then those that keep an xid.
		for (int pass = 0; pass < 2; pass++)
		{
			if (pass == 1)
				tuplesort_rescan(sort);
			HeapTuple	tup;

			while ((tup = tuplesort_getheaptuple(sort, true)) != NULL)
			{
				TransactionId tx = HeapTupleHeaderGetRawXmin(tup->t_data);
				bool		frozen = tx == FrozenTransactionId;

				// Pass 0 takes the frozen rows and pass 1 the others, so each tuple is written
				// exactly once.
				if (frozen != (pass == 0))
					continue;
				// The tuple belongs to the sort, hence false for freeing it.
				ExecForceStoreHeapTuple(tup, hslot, false);
				slot_getallattrs(hslot);
				ExecClearTuple(vslot);
				for (int a = 0; a < desc->natts; a++)
				{
					vslot->tts_values[a] = hslot->tts_values[a];
					vslot->tts_isnull[a] = hslot->tts_isnull[a];
				}
				ExecStoreVirtualTuple(vslot);
				rewrite_put(&st, vslot, columnar_tid_to_row(&tup->t_self),
							frozen ? InvalidTransactionId : tx);
			}
		}
		tuplesort_end(sort);
	}
	columnar_flush_relation(NewTable);
	// Reset after the flush, which can still write stripes of NewTable and needs the setting until
	// then.
	columnar_set_rewrite_options_source(InvalidOid, InvalidOid);
	if (st.map)
	{
		uint64		newsid = columnar_storage_id(NewTable);

		for (int i = 0; i < ntomb; i++)
		{
			if (kind[i] != 1)
				continue;
			ColumnarTombstone *t = &tombs[i];
			bool		found;
			RewriteMapEntry *e = (RewriteMapEntry *) hash_search(st.map, &t->rownum, HASH_FIND, &found);

			// The row itself was not copied, so there is nothing to mark as deleted.
			if (!e || e->new_row == 0)
				continue;
			int16		state = t->state;
			uint64		next = 0;

			if (state == 2 && t->next_row != 0)
			{
				// If the successor was copied, the link gets its new number. If it was not, the
				// tombstone changes from state 2 to state 1 without a successor, so that no link
				// points to a row number that does not exist.
				RewriteMapEntry *ne = (RewriteMapEntry *) hash_search(st.map, &t->next_row, HASH_FIND, &found);

				if (ne && ne->new_row != 0)
					next = ne->new_row;
				else
					state = 1;
			}
			// Keeps the original xid, so the deletion stays visible to the same snapshots as
			// before.
			columnar_insert_rewritten_tombstone(newsid, e->new_row, state, next, t->xid);
		}
	}
	columnar_rowstate_release(true);
	ExecDropSingleTupleTableSlot(vslot);
	ExecDropSingleTupleTableSlot(hslot);
	MemoryContextSwitchTo(old);
	MemoryContextDelete(cxt);
	// Xids carried into the new table are not older than OldestXmin, so the cutoff recorded for it
	// must not be newer than that.
	if (!TransactionIdIsNormal(OldestXmin) || TransactionIdFollows(*xid_cutoff, OldestXmin))
		*xid_cutoff = OldestXmin;
	*multi_cutoff = InvalidMultiXactId;
	*num_tuples = st.kept;
	*tups_vacuumed = vacuumed;
	*tups_recently_dead = recently_dead;
}

/* ---------------------------------------------------------------- storage */

static void
columnar_relation_set_new_filelocator(Relation rel, const RelFileLocator *newrlocator, char persistence,
									  TransactionId *freezeXid, MultiXactId *minmulti)
{
	// True when an existing table gets new storage, as in TRUNCATE; a table being created has no
	// main fork yet. The old storage id has to be read here, while rel still points to the old
	// file.
	if (!RelFileLocatorEquals(*newrlocator, rel->rd_locator) &&
		smgrexists(RelationGetSmgr(rel), MAIN_FORKNUM))
	{
		columnar_flush_relation(rel);
		columnar_delete_storage_metadata(columnar_storage_id_noerror(rel));
	}
	*freezeXid = InvalidTransactionId;
	*minmulti = InvalidMultiXactId;
	// Creates an empty file without a metapage. lock_metapage_for_update adds one on first use,
	// and readers treat the table as empty until then.
	SMgrRelation srel = RelationCreateStorage(*newrlocator, persistence, true);

	// After a crash an unlogged table is reset from its init fork. Left empty, that fork gives
	// back a table with no blocks, and its creation is logged so that standbys have it too.
	if (persistence == RELPERSISTENCE_UNLOGGED)
	{
		smgrcreate(srel, INIT_FORKNUM, false);
		log_smgrcreate(newrlocator, INIT_FORKNUM);
	}
	smgrclose(srel);
}

static void
columnar_relation_nontransactional_truncate(Relation rel)
{
	// Read before the truncation removes the metapage. The next write creates a new one with a
	// fresh id, so old metadata cannot be taken for the new contents.
	uint64		id = columnar_storage_id_noerror(rel);

	columnar_discard_relation(RelationGetRelid(rel));
	columnar_delete_storage_metadata(id);
	RelationTruncate(rel, 0);
}

static void
columnar_relation_copy_data(Relation rel, const RelFileLocator *newrlocator)
{
	columnar_flush_relation(rel);
	// The copy below reads the file directly and would miss pages changed only in shared buffers.
	FlushRelationBuffers(rel);
	SMgrRelation dst = RelationCreateStorage(*newrlocator, rel->rd_rel->relpersistence, true);

	// The metapage is copied with its storage id, so the stripe metadata stays valid for the new
	// file.
	RelationCopyStorage(RelationGetSmgr(rel), dst, MAIN_FORKNUM, rel->rd_rel->relpersistence);
	for (int fork = MAIN_FORKNUM + 1; fork <= MAX_FORKNUM; fork++)
	{
		if (!smgrexists(RelationGetSmgr(rel), (ForkNumber) fork))
			continue;
		smgrcreate(dst, (ForkNumber) fork, false);
		// Creation is logged for permanent tables, and for the init fork of unlogged ones, since a
		// standby needs that fork.
		if (RelationIsPermanent(rel) ||
			(rel->rd_rel->relpersistence == RELPERSISTENCE_UNLOGGED && fork == INIT_FORKNUM))
			log_smgrcreate(newrlocator, (ForkNumber) fork);
		RelationCopyStorage(RelationGetSmgr(rel), dst, (ForkNumber) fork, rel->rd_rel->relpersistence);
	}
	// The old file is only scheduled for removal and goes away at commit, so an abort still finds
	// it.
	RelationDropStorage(rel);
	smgrclose(dst);
}

static uint64
columnar_relation_size(Relation rel, ForkNumber fork)
{
	uint64		blocks = 0;

	// InvalidForkNumber asks for the total over all forks.
	if (fork == InvalidForkNumber)
	{
		for (int i = 0; i <= MAX_FORKNUM; i++)
			if (smgrexists(RelationGetSmgr(rel), (ForkNumber) i))
				blocks += smgrnblocks(RelationGetSmgr(rel), (ForkNumber) i);
	}
	else if (smgrexists(RelationGetSmgr(rel), fork))
		blocks = smgrnblocks(RelationGetSmgr(rel), fork);
	return blocks * BLCKSZ;
}

static bool
columnar_relation_needs_toast_table(Relation)
{
	// Wide values are stored in the stripe stream like all others, so no TOAST table is created.
	return false;
}

static void
columnar_relation_estimate_size(Relation rel, int32 *, BlockNumber *pages, double *tuples, double *allvisfrac)
{
	*pages = smgrexists(RelationGetSmgr(rel), MAIN_FORKNUM) ? RelationGetNumberOfBlocks(rel) : 0;
	*tuples = 0;
	*allvisfrac = 0;
	ColumnarMetapage m;

	// Adds the rows written since the last vacuum to the live count it stored. With 900 live of
	// 1000 written at that time and 1200 written now, the estimate is 1100; rows deleted since
	// then are not subtracted.
	if (*pages > 0 && columnar_read_metapage(rel, &m))
		*tuples = (double) m.est_live_rows +
			(m.rows_written >= m.est_rows_written ? (double) (m.rows_written - m.est_rows_written) : 0);
}

/* ---------------------------------------------------------------- routine table */

const TableAmRoutine columnar_am_methods = {
	.type = T_TableAmRoutine,
	.slot_callbacks = columnar_slot_callbacks,
	.scan_begin = columnar_scan_begin,
	.scan_end = columnar_scan_end,
	.scan_rescan = columnar_scan_rescan,
	.scan_getnextslot = columnar_scan_getnextslot,
	.scan_set_tidrange = NULL,
	.scan_getnextslot_tidrange = NULL,
	.parallelscan_estimate = columnar_parallelscan_estimate,
	.parallelscan_initialize = columnar_parallelscan_initialize,
	.parallelscan_reinitialize = columnar_parallelscan_reinitialize,
	.index_fetch_begin = columnar_index_fetch_begin,
	.index_fetch_reset = columnar_index_fetch_reset,
	.index_fetch_end = columnar_index_fetch_end,
	.index_fetch_tuple = columnar_index_fetch_tuple,
	.tuple_fetch_row_version = columnar_fetch_row_version,
	.tuple_tid_valid = columnar_tuple_tid_valid,
	.tuple_get_latest_tid = columnar_tuple_get_latest_tid,
	.tuple_satisfies_snapshot = columnar_tuple_satisfies_snapshot,
	.index_delete_tuples = columnar_index_delete_tuples,
	.tuple_insert = columnar_tuple_insert,
	.tuple_insert_speculative = columnar_tuple_insert_speculative,
	.tuple_complete_speculative = columnar_tuple_complete_speculative,
	.multi_insert = columnar_multi_insert,
	.tuple_delete = columnar_tuple_delete,
	.tuple_update = columnar_tuple_update,
	.tuple_lock = columnar_tuple_lock,
	.finish_bulk_insert = columnar_finish_bulk_insert,
	.relation_set_new_filelocator = columnar_relation_set_new_filelocator,
	.relation_nontransactional_truncate = columnar_relation_nontransactional_truncate,
	.relation_copy_data = columnar_relation_copy_data,
	.relation_copy_for_cluster = columnar_relation_copy_for_cluster,
	.relation_vacuum = columnar_relation_vacuum,
	.scan_analyze_next_block = columnar_scan_analyze_next_block,
	.scan_analyze_next_tuple = columnar_scan_analyze_next_tuple,
	.index_build_range_scan = columnar_index_build_range_scan,
	.index_validate_scan = columnar_index_validate_scan,
	.relation_size = columnar_relation_size,
	.relation_needs_toast_table = columnar_relation_needs_toast_table,
	.relation_toast_am = NULL,
	.relation_fetch_toast_slice = NULL,
	.relation_estimate_size = columnar_relation_estimate_size,
	.scan_bitmap_next_tuple = columnar_scan_bitmap_next_tuple,
	.scan_sample_next_block = columnar_scan_sample_next_block,
	.scan_sample_next_tuple = columnar_scan_sample_next_tuple,
};

extern "C" {
PG_FUNCTION_INFO_V1(columnar_tableam_handler);
PG_FUNCTION_INFO_V1(stripestore_ddl_start);
}

Datum
columnar_tableam_handler(PG_FUNCTION_ARGS)
{
	// The server keeps using this pointer after the call returns, which is why the table has
	// static storage.
	PG_RETURN_POINTER(&columnar_am_methods);
}

// Does nothing beyond checking that it was called as an event trigger.
Datum
stripestore_ddl_start(PG_FUNCTION_ARGS)
{
	if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
		elog(ERROR, "not fired by event trigger manager");
	PG_RETURN_NULL();
}
