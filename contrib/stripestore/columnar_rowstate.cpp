/*
 * columnar_rowstate.cpp: what happens to a columnar row after it was
 * written (deletion, replacement by an UPDATE, row locks), kept as small
 * heap records in norv_columnar.row_state.
 *
 * Because the records are heap tuples, the server's MVCC rules, tuple locks
 * and transaction waits give columnar rows heap's concurrency behaviour:
 * a deletion is a record inserted by the deleter, a row lock is a heap lock
 * on an anchor record. Stripes themselves are never changed here; VACUUM
 * folds settled deletions into the chunk groups' deleted masks.
 */
#include "stripestore.h"

extern "C" {
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/multixact.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/index.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "storage/procarray.h"
#include "utils/fmgroids.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
}

namespace {

// Running verdict on one row, built up by analyze_record over the records found for it. It must
// start zeroed. An anchor and a tombstone can both be set, for example while the transaction that
// replaced the anchor is still in progress, and columnar_row_modify then tests the tombstone
// first.
struct RowLookup
{
	bool		has_anchor;
	ItemPointerData anchor_tid;
	bool		has_tomb;
	// State of the tombstone: 1 for a plain deletion, 2 for a row replaced by an UPDATE. State 0
	// marks an anchor and is not stored here.
	int16		state;
	// Row number of the replacing version, or 0 when the record's column is null. For state 2,
	// columnar_row_modify reports 0 as a row moved to another partition.
	uint64		next_row;
	// The deleting transaction: the record's xmin, or the stored delete xid when preserved is set.
	// A frozen record gives FrozenTransactionId, which fails TransactionIdIsNormal and so counts
	// as old enough for everyone.
	TransactionId xid;
	ColumnarXidStatus status;
	// Meaningful only when the current transaction wrote the deletion itself; otherwise 0.
	CommandId	cmin;
	bool		preserved;
	ItemPointerData tomb_tid;
};

// Row state table, index, scan and slot kept open between calls, so that repeated row changes in
// one transaction rescan instead of reopening. open_rsa fills it and columnar_rowstate_release
// empties it; the pointers are valid only while open is true.
struct RowStateAccess
{
	bool		open;
	Relation	rel;
	Relation	index;
	IndexInfo  *info;
	IndexScanDesc scan;
	TupleTableSlot *slot;
};

RowStateAccess rsa;

// True when a committed transaction other than the current one deleted or replaced the record. The
// caller holds the buffer lock, since xmax and its flag bits can change under a reader. A pure row
// lock in xmax does not count.
bool
superseded_by_committed(HeapTupleHeader h)
{
	uint16		mask = h->t_infomask;

	if (mask & HEAP_XMAX_INVALID)
		return false;
	if (HEAP_XMAX_IS_LOCKED_ONLY(mask))
		return false;
	TransactionId xmax;

	// A multixact may combine lockers with one updater, and only the updater can supersede the
	// record.
	if (mask & HEAP_XMAX_IS_MULTI)
		xmax = HeapTupleGetUpdateXid(h);
	else
	{
		if (mask & HEAP_XMAX_COMMITTED)
			return true;
		xmax = HeapTupleHeaderGetRawXmax(h);
	}
	// The in-progress test has to precede the commit test: a transaction is marked committed in
	// the commit log shortly before it stops being listed as running.
	return TransactionIdIsNormal(xmax) && !TransactionIdIsCurrentTransactionId(xmax) &&
		!TransactionIdIsInProgress(xmax) && TransactionIdDidCommit(xmax);
}

// Merges one heap record into rl. Aborted records are ignored, and a committed tombstone already
// found is never displaced, whereas an unsettled one gives way to the next valid record. The scan
// order therefore cannot hide a committed deletion.
void
analyze_record(HeapTuple tup, TupleDesc desc, RowLookup *rl)
{
	HeapTupleHeader h = tup->t_data;
	bool		isnull;
	int16		state = DatumGetInt16(heap_getattr(tup, 3, desc, &isnull));
	Datum		nr = heap_getattr(tup, 4, desc, &isnull);
	uint64		next_row = isnull ? 0 : (uint64) DatumGetInt64(nr);
	Datum		dx = heap_getattr(tup, 5, desc, &isnull);
	TransactionId delete_xid = isnull ? InvalidTransactionId : DatumGetTransactionId(dx);
	TransactionId xid;
	ColumnarXidStatus status;
	bool		preserved = false;

	// The isnull tested here belongs to column 5. With a stored delete xid the record's own xmin
	// is merely the transaction that copied it, so the deletion is judged by the stored xid
	// instead.
	if (!isnull && state != 0 && delete_xid != InvalidTransactionId)
	{
		preserved = true;
		xid = delete_xid;
		status = columnar_xid_status(xid);
	}
	else if (state == 0)
	{
		// An anchor whose replacement is uncommitted or aborted still counts. If a deleter rolls
		// back, its tombstone drops out and the old anchor is in force again.
		if (superseded_by_committed(h))
			return;
		/* an anchor whose insertion failed never counts */
		if (!HeapTupleHeaderXminFrozen(h) && columnar_xid_status(HeapTupleHeaderGetRawXmin(h)) == COLUMNAR_XID_ABORTED)
			return;
		rl->has_anchor = true;
		rl->anchor_tid = tup->t_self;
		return;
	}
	else
	{
		xid = HeapTupleHeaderGetRawXmin(h);
		if (HeapTupleHeaderXminCommitted(h) || HeapTupleHeaderXminFrozen(h))
		{
			// The hint bits settle this record without a transaction status lookup. It may
			// overwrite an unsettled tombstone, but not a committed one.
			if (rl->has_tomb && rl->status == COLUMNAR_XID_COMMITTED)
				return;
			rl->has_tomb = true;
			rl->state = state;
			rl->next_row = next_row;
			rl->xid = HeapTupleHeaderXminFrozen(h) ? FrozenTransactionId : xid;
			rl->status = COLUMNAR_XID_COMMITTED;
			rl->preserved = false;
			rl->cmin = 0;
			rl->tomb_tid = tup->t_self;
			return;
		}
		if (HeapTupleHeaderXminInvalid(h))
			return;
		status = columnar_xid_status(xid);
	}
	if (status == COLUMNAR_XID_ABORTED)
		return;
	if (rl->has_tomb && rl->status == COLUMNAR_XID_COMMITTED)
		return;
	rl->has_tomb = true;
	rl->state = state;
	rl->next_row = next_row;
	rl->xid = xid;
	rl->status = status;
	rl->preserved = preserved;
	// A command id can be read from the header only if the current transaction inserted the tuple.
	// For a preserved record it would belong to the copying command, not to the deletion.
	rl->cmin = (status == COLUMNAR_XID_CURRENT && !preserved) ? HeapTupleHeaderGetCmin(h) : 0;
	rl->tomb_tid = tup->t_self;
}

// Opens the cached handles on first use. They are allocated in the top transaction's memory
// context and owned by its resource owner, so the end of a query or subtransaction does not take
// them away.
void
open_rsa()
{
	if (rsa.open)
		return;
	ResourceOwner oldowner = CurrentResourceOwner;
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);

	CurrentResourceOwner = TopTransactionResourceOwner;
	rsa.rel = table_open(columnar_rowstate_relid(), RowExclusiveLock);
	rsa.index = index_open(columnar_rowstate_indexid(), RowExclusiveLock);
	rsa.info = BuildIndexInfo(rsa.index);
	// SnapshotAny returns uncommitted and dead versions as well. analyze_record needs them to
	// notice a deleter that is still running, which an MVCC snapshot would hide.
	rsa.scan = index_beginscan(rsa.rel, rsa.index, SnapshotAny, NULL, 2, 0);
	rsa.slot = table_slot_create(rsa.rel, NULL);
	// Set last, so an error in any step above does not leave a half-filled cache marked as usable.
	rsa.open = true;
	CurrentResourceOwner = oldowner;
	MemoryContextSwitchTo(old);
}

void
row_keys(ScanKeyData *keys, uint64 storage_id, uint64 rownum)
{
	ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) rownum));
}

// Analyses the slot's tuple under a share lock on its buffer, because other backends may set xmax
// and flag bits in the header meanwhile. The slot's pin keeps the page in place, and the tuple is
// not copied.
void
examine_slot_tuple(TupleTableSlot *slot, TupleDesc desc, RowLookup *rl)
{
	BufferHeapTupleTableSlot *bslot = (BufferHeapTupleTableSlot *) slot;
	bool		should_free;
	HeapTuple	tup = ExecFetchSlotHeapTuple(slot, false, &should_free);

	if (BufferIsValid(bslot->buffer))
		LockBuffer(bslot->buffer, BUFFER_LOCK_SHARE);
	analyze_record(tup, desc, rl);
	if (BufferIsValid(bslot->buffer))
		LockBuffer(bslot->buffer, BUFFER_LOCK_UNLOCK);
}

// Looks the row up through the shared scan. Clearing the slot afterwards drops its buffer pin,
// which would otherwise last until the next lookup. The scan holds one position, so lookups
// through it cannot be nested.
RowLookup
lookup_cached(uint64 storage_id, uint64 rownum)
{
	RowLookup	rl;
	ScanKeyData keys[2];

	memset(&rl, 0, sizeof(rl));
	open_rsa();
	row_keys(keys, storage_id, rownum);
	index_rescan(rsa.scan, keys, 2, NULL, 0);
	while (index_getnext_slot(rsa.scan, ForwardScanDirection, rsa.slot))
		examine_slot_tuple(rsa.slot, RelationGetDescr(rsa.rel), &rl);
	ExecClearTuple(rsa.slot);
	return rl;
}

// Same result as lookup_cached, but with handles opened and closed within the call and only
// AccessShareLock taken. Read paths thus leave nothing for columnar_rowstate_release to clean up.
RowLookup
lookup_private(uint64 storage_id, uint64 rownum)
{
	RowLookup	rl;
	ScanKeyData keys[2];

	memset(&rl, 0, sizeof(rl));
	Relation	rel = table_open(columnar_rowstate_relid(), AccessShareLock);
	Relation	idx = index_open(columnar_rowstate_indexid(), AccessShareLock);

	row_keys(keys, storage_id, rownum);
	IndexScanDesc scan = index_beginscan(rel, idx, SnapshotAny, NULL, 2, 0);
	TupleTableSlot *slot = table_slot_create(rel, NULL);

	index_rescan(scan, keys, 2, NULL, 0);
	while (index_getnext_slot(scan, ForwardScanDirection, slot))
		examine_slot_tuple(slot, RelationGetDescr(rel), &rl);
	ExecDropSingleTupleTableSlot(slot);
	index_endscan(scan);
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	return rl;
}

// Forms a record and adds its index entry by hand, as heap_insert does not maintain indexes. The
// three index values must stay in step with the index columns: storage id, row number, state.
// next_row and delete_xid are stored as null when absent.
void
insert_record(Relation rel, Relation idx, IndexInfo *info, uint64 storage_id, uint64 rownum, int16 state,
			  bool has_next, uint64 next_row, TransactionId delete_xid, CommandId cid, bool frozen)
{
	Datum		v[5];
	bool		n[5] = {false, false, false, !has_next, !TransactionIdIsValid(delete_xid)};

	v[0] = Int64GetDatum((int64) storage_id);
	v[1] = Int64GetDatum((int64) rownum);
	v[2] = Int16GetDatum(state);
	v[3] = Int64GetDatum((int64) next_row);
	v[4] = TransactionIdGetDatum(delete_xid);
	HeapTuple	tup = heap_form_tuple(RelationGetDescr(rel), v, n);

	// A frozen record is valid for every session at once and stays so even if the inserting
	// transaction rolls back. That suits anchors, which say nothing about the row's fate; a
	// tombstone must keep a real xmin.
	heap_insert(rel, tup, cid, frozen ? HEAP_INSERT_FROZEN : 0, NULL);
	Datum		iv[3] = {v[0], v[1], v[2]};
	bool		in[3] = {false, false, false};

	(void) info;
	index_insert(idx, iv, in, &tup->t_self, rel, UNIQUE_CHECK_NO, false, info);
}

[[noreturn]] void
lock_not_available(Relation rel)
{
	ereport(ERROR, (errcode(ERRCODE_LOCK_NOT_AVAILABLE),
					errmsg("could not obtain lock on row in relation \"%s\"", RelationGetRelationName(rel))));
	pg_unreachable();
}

}							/* namespace */

// Deletes, replaces or locks one row. Each round looks the row up afresh and either settles the
// outcome or waits and starts over, because a wait can end in commit or rollback. A tombstone
// decides first, then an anchor is locked or turned into a tombstone, and with neither present a
// first record is created. Conflict details go to tmfd in heap's conventions.
TM_Result
columnar_row_modify(Relation rel, uint64 storage_id, uint64 rownum, ColumnarRowOp op, uint64 next_row,
					CommandId cid, LockTupleMode mode, LockWaitPolicy wait_policy, bool follow,
					TM_FailureData *tmfd)
{
	ItemPointerData rowtid;
	int16		new_state = op == COLUMNAR_OP_UPDATE ? 2 : 1;

	open_rsa();
	tmfd->traversed = false;
	columnar_row_to_tid(rownum, &rowtid);
	for (;;)
	{
		CHECK_FOR_INTERRUPTS();
		RowLookup	rl = lookup_cached(storage_id, rownum);

		if (rl.has_tomb)
		{
			// As in heap, ctid leads to the next version after an update and to the row itself
			// after a deletion.
			if (rl.state == 2)
			{
				if (rl.next_row != 0)
					columnar_row_to_tid(rl.next_row, &tmfd->ctid);
				else
					ItemPointerSetMovedPartitions(&tmfd->ctid);
			}
			else
				tmfd->ctid = rowtid;
			tmfd->xmax = rl.xid;
			if (rl.status == COLUMNAR_XID_CURRENT)
			{
				tmfd->cmax = rl.cmin;
				// The row was removed by this command or a later one: with cid 5, a cmin of 5 or 7
				// ends here, while a cmin of 3 is an earlier command's work and goes on to the
				// tests below.
				if (rl.cmin >= cid)
					return TM_SelfModified;
				if (op == COLUMNAR_OP_LOCK)
				{
					if (follow)
						return rl.state == 2 ? TM_Updated : TM_Deleted;
					return TM_Invisible;
				}
				return TM_SelfModified;
			}
			tmfd->cmax = InvalidCommandId;
			if (rl.status == COLUMNAR_XID_IN_PROGRESS)
			{
				if (op == COLUMNAR_OP_LOCK)
				{
					if (wait_policy == LockWaitSkip)
					{
						// A true result means the deleter has finished, so control falls through
						// to the continue and the row is judged again.
						if (!ConditionalXactLockTableWait(rl.xid, false))
							return TM_WouldBlock;
					}
					else if (wait_policy == LockWaitError)
					{
						if (!ConditionalXactLockTableWait(rl.xid, false))
							lock_not_available(rel);
					}
					else
						XactLockTableWait(rl.xid, rel, &rowtid, XLTW_Lock);
				}
				else
				{
					// Callers that do not block get the conflict back with the deleter's xid
					// already in tmfd->xmax.
					if (wait_policy != LockWaitBlock)
						return TM_BeingModified;
					XactLockTableWait(rl.xid, rel, &rowtid,
									  op == COLUMNAR_OP_UPDATE ? XLTW_Update : XLTW_Delete);
				}
				continue;
			}
			return rl.state == 2 ? TM_Updated : TM_Deleted;
		}
		if (rl.has_anchor)
		{
			if (op == COLUMNAR_OP_LOCK)
			{
				HeapTupleData tuple;
				Buffer		buf;
				TM_FailureData hfd;

				tuple.t_self = rl.anchor_tid;
				// LockWaitError is passed down as LockWaitSkip, so that the failure comes back as
				// TM_WouldBlock and the error raised below names the user's table instead of the
				// row state table.
				TM_Result	r = heap_lock_tuple(rsa.rel, &tuple, cid, mode,
												wait_policy == LockWaitError ? LockWaitSkip : wait_policy,
												false, &buf, &hfd);

				// heap_lock_tuple returns the buffer pinned but not locked, so dropping the pin is
				// enough.
				if (BufferIsValid(buf))
					ReleaseBuffer(buf);
				switch (r)
				{
					case TM_Ok:
						return TM_Ok;
					case TM_SelfModified:
					case TM_Updated:
					case TM_Deleted:
						// The anchor was replaced or removed in the meantime, by a deleter or by
						// VACUUM. The next lookup finds the tombstone, or no record at all, and
						// takes the matching branch.
						continue;
					case TM_WouldBlock:
						if (wait_policy == LockWaitError)
							lock_not_available(rel);
						tmfd->ctid = rowtid;
						tmfd->xmax = hfd.xmax;
						tmfd->cmax = InvalidCommandId;
						return TM_WouldBlock;
					default:
						elog(ERROR, "columnar: unexpected result %d locking row state", (int) r);
				}
			}
			Datum		v[5];
			bool		n[5] = {false, false, false, op != COLUMNAR_OP_UPDATE, true};

			v[0] = Int64GetDatum((int64) storage_id);
			v[1] = Int64GetDatum((int64) rownum);
			v[2] = Int16GetDatum(new_state);
			v[3] = Int64GetDatum((int64) next_row);
			v[4] = (Datum) 0;
			HeapTuple	newtup = heap_form_tuple(RelationGetDescr(rsa.rel), v, n);
			TM_FailureData hfd;
			LockTupleMode lm;
			TU_UpdateIndexes upd;
			// Updating the anchor in place of a plain insert makes the deletion collide with row
			// locks held on it: heap_update waits for the lockers, or returns TM_BeingModified
			// when waiting is not allowed.
			TM_Result	r = heap_update(rsa.rel, &rl.anchor_tid, newtup, cid, InvalidSnapshot,
										wait_policy == LockWaitBlock, &hfd, &lm, &upd);

			switch (r)
			{
				case TM_Ok:
					// TU_None means that no index needs a new entry. Otherwise the new version
					// must be indexed here, or later lookups would miss the tombstone.
					if (upd != TU_None)
					{
						Datum		iv[3] = {v[0], v[1], v[2]};
						bool		in[3] = {false, false, false};

						index_insert(rsa.index, iv, in, &newtup->t_self, rsa.rel, UNIQUE_CHECK_NO, false, rsa.info);
					}
					return TM_Ok;
				case TM_SelfModified:
				case TM_Updated:
				case TM_Deleted:
					continue;
				case TM_BeingModified:
					tmfd->ctid = rowtid;
					tmfd->xmax = hfd.xmax;
					tmfd->cmax = InvalidCommandId;
					return TM_BeingModified;
				default:
					elog(ERROR, "columnar: unexpected result %d updating row state", (int) r);
			}
		}
		/* no record yet: the heavyweight tuple lock serialises the first one */
		LockTuple(rel, &rowtid, ExclusiveLock);
		// The look before the lock proves nothing, since another backend may have inserted a
		// record in between. Without this second look two sessions could both create a first
		// record and miss each other's.
		rl = lookup_cached(storage_id, rownum);
		if (rl.has_tomb || rl.has_anchor)
		{
			UnlockTuple(rel, &rowtid, ExclusiveLock);
			continue;
		}
		if (op != COLUMNAR_OP_LOCK)
		{
			insert_record(rsa.rel, rsa.index, rsa.info, storage_id, rownum, new_state,
						  op == COLUMNAR_OP_UPDATE, next_row, InvalidTransactionId, cid, false);
			// The lock can go before commit: the uncommitted tombstone is already visible to
			// SnapshotAny lookups, and later sessions wait on its transaction.
			UnlockTuple(rel, &rowtid, ExclusiveLock);
			return TM_Ok;
		}
		// For a lock request this only creates the anchor. The loop then comes round and takes the
		// actual lock through the anchor branch.
		insert_record(rsa.rel, rsa.index, rsa.info, storage_id, rownum, 0, false, 0,
					  InvalidTransactionId, cid, true);
		UnlockTuple(rel, &rowtid, ExclusiveLock);
	}
}

// Deletes a row, waiting for any concurrent transaction that holds it. The outcome is discarded,
// so a row that is already gone causes no error.
void
columnar_row_kill(Relation rel, uint64 storage_id, uint64 rownum)
{
	TM_FailureData tmfd;

	(void) columnar_row_modify(rel, storage_id, rownum, COLUMNAR_OP_DELETE, 0, GetCurrentCommandId(true),
							   LockTupleExclusive, LockWaitBlock, false, &tmfd);
}

// Writes a tombstone for a row copied into new storage. When delete_xid is valid, readers judge
// the deletion by that transaction and not by the one doing the copy. next_row is kept for state 2
// alone.
void
columnar_insert_rewritten_tombstone(uint64 storage_id, uint64 rownum, int16 state, uint64 next_row,
									TransactionId delete_xid)
{
	Relation	rel = table_open(columnar_rowstate_relid(), RowExclusiveLock);
	Relation	idx = index_open(columnar_rowstate_indexid(), RowExclusiveLock);
	IndexInfo  *info = BuildIndexInfo(idx);

	insert_record(rel, idx, info, storage_id, rownum, state, state == 2, next_row, delete_xid,
				  GetCurrentCommandId(true), false);
	index_close(idx, RowExclusiveLock);
	table_close(rel, RowExclusiveLock);
}

static inline bool
mvcc_snapshot(Snapshot s)
{
	return s && (s->snapshot_type == SNAPSHOT_MVCC || s->snapshot_type == SNAPSHOT_HISTORIC_MVCC);
}

// Sets a bit in deleted for each row whose tombstone counts under the snapshot, adding to masks
// already there. Pass only_cg as -1 for the whole stripe. A group without deletions keeps its NULL
// entry.
void
columnar_load_tombstones(const ColumnarStorage *storage, const ColumnarStripe *stripe, int only_cg,
						 Snapshot snapshot, ColumnarDeleted *deleted)
{
	if (storage->storage_id == 0)
		return;
	uint64		lo = stripe->first_row,
				hi = stripe->first_row + stripe->row_count;

	if (only_cg >= 0)
	{
		// Half-open range of one chunk group: with first_row 1001, a limit of 1000 and only_cg 2,
		// lo is 3001.
		lo = stripe->first_row + (uint64) only_cg * stripe->chunk_group_row_limit;
		hi = lo + columnar_chunk_group_rows(stripe, only_cg);
	}
	Snapshot	scan_snap = mvcc_snapshot(snapshot) ? snapshot : SnapshotSelf;
	Snapshot	vis_snap = mvcc_snapshot(snapshot) ? snapshot : SnapshotSelf;
	TransactionId hidden = columnar_hidden_rewrite_xid(storage, snapshot);
	Relation	rel = table_open(columnar_rowstate_relid(), AccessShareLock);
	Relation	idx = index_open(columnar_rowstate_indexid(), AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);

	// The second pass runs when there is a rewriting transaction whose records the snapshot cannot
	// see. It reads with SnapshotAny and keeps just that transaction's unfrozen records; frozen
	// ones are visible in the first pass anyway.
	for (int pass = 0; pass < (hidden ? 2 : 1); pass++)
	{
		ScanKeyData keys[3];

		ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage->storage_id));
		ScanKeyInit(&keys[1], 2, BTGreaterEqualStrategyNumber, F_INT8GE, Int64GetDatum((int64) lo));
		ScanKeyInit(&keys[2], 2, BTLessStrategyNumber, F_INT8LT, Int64GetDatum((int64) hi));
		SysScanDesc scan = systable_beginscan_ordered(rel, idx, pass == 0 ? scan_snap : SnapshotAny, 3, keys);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, ForwardScanDirection)) != NULL)
		{
			if (pass == 1 && (HeapTupleHeaderGetRawXmin(tup->t_data) != hidden ||
							  HeapTupleHeaderXminFrozen(tup->t_data)))
				continue;
			bool		isnull;
			int16		state = DatumGetInt16(heap_getattr(tup, 3, desc, &isnull));

			if (state == 0)
				continue;
			uint64		rownum = (uint64) DatumGetInt64(heap_getattr(tup, 2, desc, &isnull));
			Datum		dx = heap_getattr(tup, 5, desc, &isnull);

			// Seeing the record is not enough when it carries a delete xid: the snapshot must also
			// see the original deletion, or the row is still live for it.
			if (!isnull && DatumGetTransactionId(dx) != InvalidTransactionId &&
				!columnar_xid_visible(DatumGetTransactionId(dx), vis_snap))
				continue;
			if (rownum < lo || rownum >= hi)
				continue;
			// With a limit of 1000, offset 2503 gives group 2, row 503, and so bit 7 of byte 62.
			uint64		off = rownum - stripe->first_row;
			int			g = (int) (off / stripe->chunk_group_row_limit);
			int			r = (int) (off % stripe->chunk_group_row_limit);

			if (deleted[g] == NULL)
				deleted[g] = (uint8 *) palloc0((columnar_chunk_group_rows(stripe, g) + 7) / 8);
			deleted[g][r / 8] |= (uint8) (1 << (r % 8));
		}
		systable_endscan_ordered(scan);
	}
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
}

// Starts from the masks VACUUM has folded and adds the tombstones still held as records; neither
// source is complete alone.
ColumnarDeleted *
columnar_load_deleted(const ColumnarStorage *storage, const ColumnarStripe *stripe, Snapshot snapshot, int only_cg)
{
	ColumnarDeleted *d = columnar_load_folded(storage, stripe, snapshot, only_cg, NULL);

	columnar_load_tombstones(storage, stripe, only_cg, snapshot, d);
	return d;
}

// Tells whether a tombstone record hides the row; folded masks are not consulted. Under a non-MVCC
// snapshot a running deleter yields false and is reported through inprogress_deleter, so the
// caller can wait for it. The MVCC path leaves that output invalid.
bool
columnar_row_tombstoned(const ColumnarStorage *storage, uint64 rownum, Snapshot snapshot,
						TransactionId *inprogress_deleter)
{
	if (inprogress_deleter)
		*inprogress_deleter = InvalidTransactionId;
	if (mvcc_snapshot(snapshot))
	{
		// A made-up stripe of one row lets the stripe loader answer for a single row: the offset
		// is 0, so the result is bit 0 of d[0].
		ColumnarStripe one;

		memset(&one, 0, sizeof(one));
		one.first_row = rownum;
		one.row_count = 1;
		one.chunk_group_row_limit = 1;
		one.chunk_group_count = 1;
		ColumnarDeleted d[1] = {NULL};

		columnar_load_tombstones(storage, &one, -1, snapshot, d);
		return d[0] != NULL && (d[0][0] & 1);
	}
	RowLookup	rl = lookup_private(storage->storage_id, rownum);

	if (!rl.has_tomb)
		return false;
	if (rl.status == COLUMNAR_XID_IN_PROGRESS)
	{
		if (inprogress_deleter)
			*inprogress_deleter = rl.xid;
		return false;
	}
	return true;
}

// True when no snapshot can still need the row. The xid output receives the transaction that had
// to pass this test, and stays invalid when the deletion is frozen or the answer is false.
bool
columnar_row_dead_to_all(Relation rel, const ColumnarStorage *storage, const ColumnarStripe *stripe,
						 uint64 rownum, TransactionId *xid)
{
	GlobalVisState *vis = GlobalVisTestFor(rel);

	*xid = InvalidTransactionId;
	RowLookup	rl = lookup_private(storage->storage_id, rownum);

	if (rl.has_tomb)
	{
		if (rl.status != COLUMNAR_XID_COMMITTED)
			return false;
		if (TransactionIdIsNormal(rl.xid))
		{
			if (!GlobalVisTestIsRemovableXid(vis, rl.xid))
				return false;
			*xid = rl.xid;
		}
		return true;
	}
	uint64		off = rownum - stripe->first_row;
	int			g = (int) (off / stripe->chunk_group_row_limit);
	int			r = (int) (off % stripe->chunk_group_row_limit);
	TransactionId writer;
	// Without a tombstone the deletion may already be folded, so the group's mask is checked, and
	// its writer must pass the same horizon test as a deleter.
	ColumnarDeleted *d = columnar_load_folded(storage, stripe, SnapshotSelf, g, &writer);

	if (!d[g] || !((d[g][r / 8] >> (r % 8)) & 1))
		return false;
	if (!TransactionIdIsNormal(writer))
		return true;
	if (TransactionIdIsCurrentTransactionId(writer))
		return false;
	if (GlobalVisTestIsRemovableXid(vis, writer))
	{
		*xid = writer;
		return true;
	}
	return false;
}

// Finds the version that replaced a row. The tombstone's status is not looked at, so the successor
// of an update still in progress is reported too.
bool
columnar_row_successor(uint64 storage_id, uint64 rownum, uint64 *next_row)
{
	RowLookup	rl = lookup_private(storage_id, rownum);

	if (rl.has_tomb && rl.state == 2 && rl.next_row != 0)
	{
		*next_row = rl.next_row;
		return true;
	}
	return false;
}

// Returns the storage's tombstones that are neither aborted nor already removed by a committed
// transaction, in row number order because the index is scanned forward. columnar_vacuum_rowstate
// relies on that order. Running deleters are included, so callers must check status.
ColumnarTombstone *
columnar_collect_tombstones(uint64 storage_id, int *count)
{
	int			cap = 64;
	ColumnarTombstone *out = (ColumnarTombstone *) palloc(sizeof(ColumnarTombstone) * cap);

	*count = 0;
	Relation	rel = table_open(columnar_rowstate_relid(), AccessShareLock);
	Relation	idx = index_open(columnar_rowstate_indexid(), AccessShareLock);
	ScanKeyData key;

	ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	IndexScanDesc scan = index_beginscan(rel, idx, SnapshotAny, NULL, 1, 0);
	TupleTableSlot *slot = table_slot_create(rel, NULL);

	index_rescan(scan, &key, 1, NULL, 0);
	while (index_getnext_slot(scan, ForwardScanDirection, slot))
	{
		RowLookup	rl;
		BufferHeapTupleTableSlot *bslot = (BufferHeapTupleTableSlot *) slot;
		bool		should_free;
		HeapTuple	tup = ExecFetchSlotHeapTuple(slot, false, &should_free);
		bool		superseded;

		// A fresh verdict per record keeps the precedence rules between records out of play: every
		// valid tombstone is listed on its own.
		memset(&rl, 0, sizeof(rl));
		LockBuffer(bslot->buffer, BUFFER_LOCK_SHARE);
		analyze_record(tup, RelationGetDescr(rel), &rl);
		superseded = superseded_by_committed(tup->t_data);
		LockBuffer(bslot->buffer, BUFFER_LOCK_UNLOCK);
		if (!rl.has_tomb || superseded)
			continue;
		if (*count == cap)
		{
			cap *= 2;
			out = (ColumnarTombstone *) repalloc(out, sizeof(ColumnarTombstone) * cap);
		}
		bool		isnull;
		ColumnarTombstone *t = &out[(*count)++];

		t->rownum = (uint64) DatumGetInt64(heap_getattr(tup, 2, RelationGetDescr(rel), &isnull));
		t->state = rl.state;
		t->next_row = rl.next_row;
		t->xid = rl.xid;
		t->status = rl.status;
		t->tid = tup->t_self;
		t->preserved = rl.preserved;
	}
	ExecDropSingleTupleTableSlot(slot);
	index_endscan(scan);
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	return out;
}

// Folds tombstones old enough for everyone into chunk group masks, deletes their records, and
// optionally removes anchors. Returns the number of tombstones folded, not counting anchors.
// before_write runs at most once, just ahead of the first write. min_xid is read as well as
// written, so the caller must initialise it.
uint64
columnar_vacuum_rowstate(Relation userrel, const ColumnarStorage *storage, bool can_remove_anchors,
						 void (*before_write) (void), TransactionId *min_xid)
{
	if (storage->storage_id == 0)
		return 0;
	GlobalVisState *vis = GlobalVisTestFor(userrel);
	int			ntomb,
				nstripes;
	ColumnarTombstone *tombs = columnar_collect_tombstones(storage->storage_id, &ntomb);
	ColumnarStripe *stripes = columnar_load_stripes(storage, SnapshotSelf, &nstripes);
	bool		wrote = false;
	Relation	rel = NULL;
	uint64		folded = 0;
	int			i = 0;

	while (i < ntomb)
	{
		uint64		rn = tombs[i].rownum;
		int			l = 0,
					h = nstripes;

		// Finds the first stripe ending after rn, which needs stripes sorted by first_row. With
		// stripes covering rows 1 to 100 and 201 to 300, row 150 lands on the second, whose
		// first_row is larger, so the tombstone is skipped.
		while (l < h)
		{
			int			m = (l + h) / 2;

			if (stripes[m].first_row + stripes[m].row_count <= rn)
				l = m + 1;
			else
				h = m;
		}
		if (l >= nstripes || stripes[l].first_row > rn)
		{
			i++;
			continue;
		}
		const ColumnarStripe *s = &stripes[l];
		int			g = (int) ((rn - s->first_row) / s->chunk_group_row_limit);
		// For a stripe of 2500 rows starting at 1 with a limit of 1000, row 2100 lies in group 2,
		// which starts at 2001 and ends before 2501, cut off by the stripe's end.
		uint64		gstart = s->first_row + (uint64) g * s->chunk_group_row_limit;
		uint64		end = Min(s->first_row + (uint64) (g + 1) * s->chunk_group_row_limit,
							  s->first_row + s->row_count);
		int			rows = columnar_chunk_group_rows(s, g);
		// Holds only the deletions of this run, not those folded into the group earlier.
		uint8	   *bits = (uint8 *) palloc0((rows + 7) / 8);
		int			run_start = i;
		bool		any = false;

		for (; i < ntomb && tombs[i].rownum < end; i++)
		{
			ColumnarTombstone *t = &tombs[i];
			bool		foldable = t->status == COLUMNAR_XID_COMMITTED &&
				(!TransactionIdIsNormal(t->xid) || GlobalVisTestIsRemovableXid(vis, t->xid));

			if (foldable)
			{
				int			r = (int) (t->rownum - gstart);

				bits[r / 8] |= (uint8) (1 << (r % 8));
				any = true;
			}
			else
			{
				// A preserved xid is ordinary column data that heap freezing does not look at, so
				// the oldest one still needed is handed to the caller.
				if (t->preserved && TransactionIdIsNormal(t->xid) &&
					(*min_xid == InvalidTransactionId || TransactionIdPrecedes(t->xid, *min_xid)))
					*min_xid = t->xid;
				t->status = COLUMNAR_XID_ABORTED;	/* marks "not foldable" for the deletion below */
			}
		}
		if (any)
		{
			if (!wrote)
			{
				if (before_write)
					before_write();
				wrote = true;
				rel = table_open(columnar_rowstate_relid(), RowExclusiveLock);
			}
			columnar_store_folded(storage->storage_id, s, g, bits);
			for (int j = run_start; j < i; j++)
				if (tombs[j].status == COLUMNAR_XID_COMMITTED)
				{
					simple_heap_delete(rel, &tombs[j].tid);
					folded++;
				}
			CHECK_FOR_INTERRUPTS();
		}
	}
	if (can_remove_anchors)
	{
		// Anchors are gathered first and deleted once the scan is closed. SnapshotSelf leaves out
		// those already deleted.
		Relation	r2 = table_open(columnar_rowstate_relid(), AccessShareLock);
		Relation	idx = index_open(columnar_rowstate_indexid(), AccessShareLock);
		ScanKeyData key;
		int			cap = 64,
					n = 0;
		ItemPointerData *anchors = (ItemPointerData *) palloc(sizeof(ItemPointerData) * cap);

		ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage->storage_id));
		SysScanDesc scan = systable_beginscan_ordered(r2, idx, SnapshotSelf, 1, &key);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, ForwardScanDirection)) != NULL)
		{
			bool		isnull;

			if (DatumGetInt16(heap_getattr(tup, 3, RelationGetDescr(r2), &isnull)) != 0)
				continue;
			if (n == cap)
			{
				cap *= 2;
				anchors = (ItemPointerData *) repalloc(anchors, sizeof(ItemPointerData) * cap);
			}
			anchors[n++] = tup->t_self;
		}
		systable_endscan_ordered(scan);
		index_close(idx, AccessShareLock);
		table_close(r2, AccessShareLock);
		if (n > 0)
		{
			if (!wrote)
			{
				if (before_write)
					before_write();
				wrote = true;
				rel = table_open(columnar_rowstate_relid(), RowExclusiveLock);
			}
			for (int j = 0; j < n; j++)
			{
				// The delete does not wait and its result is ignored, so an anchor that another
				// transaction has locked simply stays.
				TM_FailureData tmfd;

				(void) heap_delete(rel, &anchors[j], GetCurrentCommandId(true), InvalidSnapshot, false,
								   &tmfd, false);
			}
		}
	}
	// NoLock keeps the table lock until the transaction ends.
	if (rel)
		table_close(rel, NoLock);
	return folded;
}

// Must run at the end of each transaction that used the cache, while the top resource owner still
// exists; otherwise the next one would use dangling pointers. On abort, resetting the flag is
// enough, as transaction cleanup frees the rest.
void
columnar_rowstate_release(bool commit)
{
	if (!rsa.open)
		return;
	rsa.open = false;
	if (!commit)
		return;
	ResourceOwner oldowner = CurrentResourceOwner;

	// The handles have to be released under the owner that open_rsa registered them with.
	CurrentResourceOwner = TopTransactionResourceOwner;
	ExecDropSingleTupleTableSlot(rsa.slot);
	index_endscan(rsa.scan);
	index_close(rsa.index, NoLock);
	table_close(rsa.rel, NoLock);
	CurrentResourceOwner = oldowner;
}
