/*
 * columnar_metadata.cpp: the catalog of stripes, chunk groups, chunks,
 * row reservations and per-table options in schema norv_columnar, and the
 * SQL functions that set options and show how a table is stored.
 *
 * The catalog tables are read and written through the heap and index
 * interfaces directly, never through SQL, so MVCC decides which stripes a
 * snapshot sees. Nothing here touches the columnar relation's own pages
 * except through columnar_storage.cpp.
 */
#include "stripestore.h"

extern "C" {
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/multixact.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/index.h"
#include "catalog/namespace.h"
#include "catalog/pg_am.h"
#include "catalog/pg_type.h"
#include "executor/executor.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/procarray.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
#include "access/detoast.h"
}

/* ---------------------------------------------------------------- OIDs */

namespace {

// Backend-local cache of catalog OIDs. The other fields can be relied on only while valid is true:
// get_meta_oids fills them in place one by one and sets the flag last, and an invalidation clears
// the flag but leaves the old OIDs behind.
struct MetadataOids
{
	bool		valid;
	Oid			stripe, stripe_pkey, stripe_first_row_idx;
	Oid			chunk_group, chunk_group_pkey;
	Oid			chunk, chunk_pkey;
	Oid			row_state, row_state_key;
	Oid			row_reservation, row_reservation_idx;
	Oid			options, options_pkey;
};

MetadataOids meta_oids;
bool		inval_registered = false;

// Relcache callback. An invalid relid means that the whole relcache was reset, so the cache is
// dropped then too. Otherwise it is dropped when one of the six catalog tables is named. No lookup
// happens here; the next get_meta_oids call does it.
void
meta_inval_callback(Datum, Oid relid)
{
	if (!OidIsValid(relid) || relid == meta_oids.stripe || relid == meta_oids.chunk_group ||
		relid == meta_oids.chunk || relid == meta_oids.row_state ||
		relid == meta_oids.row_reservation || relid == meta_oids.options)
		meta_oids.valid = false;
}

// Returns the cached OIDs, resolving them by name on first use and after an invalidation. The
// result refers to the shared static struct, so a caller sees later refreshes rather than a
// private copy. Raises an error if the schema or one of the relations is missing.
const MetadataOids &
get_meta_oids()
{
	if (meta_oids.valid)
		return meta_oids;
	// A relcache callback cannot be unregistered and the slots for them are limited, so it is
	// registered once per backend, however often the OIDs are looked up again.
	if (!inval_registered)
	{
		CacheRegisterRelcacheCallback(meta_inval_callback, (Datum) 0);
		inval_registered = true;
	}
	// missing_ok is true so that a missing schema reaches the error below, with its hint, instead
	// of the generic one from the lookup.
	Oid			nsp = get_namespace_oid("norv_columnar", true);

	if (!OidIsValid(nsp))
		ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
						errmsg("stripestore metadata schema \"norv_columnar\" is missing"),
						errhint("Run ALTER EXTENSION stripestore UPDATE.")));
	// Pairs each relation name with the field that receives its OID. A new catalog table or index
	// needs an entry here as well as a field, and a table also needs a test in
	// meta_inval_callback.
	struct
	{
		const char *name;
		Oid		   *dest;
	}			rels[] = {
		{"stripe", &meta_oids.stripe}, {"stripe_pkey", &meta_oids.stripe_pkey},
		{"stripe_first_row_idx", &meta_oids.stripe_first_row_idx},
		{"chunk_group", &meta_oids.chunk_group}, {"chunk_group_pkey", &meta_oids.chunk_group_pkey},
		{"chunk", &meta_oids.chunk}, {"chunk_pkey", &meta_oids.chunk_pkey},
		{"row_state", &meta_oids.row_state}, {"row_state_key", &meta_oids.row_state_key},
		{"row_reservation", &meta_oids.row_reservation},
		{"row_reservation_idx", &meta_oids.row_reservation_idx},
		{"options", &meta_oids.options}, {"options_pkey", &meta_oids.options_pkey},
	};
	for (auto &r : rels)
	{
		*r.dest = get_relname_relid(r.name, nsp);
		if (!OidIsValid(*r.dest))
			ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
							errmsg("stripestore metadata relation \"norv_columnar.%s\" is missing", r.name),
							errhint("Run ALTER EXTENSION stripestore UPDATE.")));
	}
	meta_oids.valid = true;
	return meta_oids;
}

/* An open catalog table with its indexes, for insertions and updates. */
struct MetaRel
{
	Relation	rel;
	int			nindexes;
	Relation   *indexes;
	IndexInfo **infos;
	// Scratch slot used to compute index keys; it holds a tuple only during meta_index_insert.
	TupleTableSlot *slot;
};

// Opens a catalog table with its indexes and prepares what is needed to maintain them on writes.
// The same lock mode is taken on table and indexes, and the caller must hand that mode to
// meta_close.
MetaRel *
meta_open(Oid relid, LOCKMODE lock)
{
	MetaRel    *m = (MetaRel *) palloc0(sizeof(MetaRel));

	m->rel = table_open(relid, lock);
	List	   *idx = RelationGetIndexList(m->rel);

	m->nindexes = list_length(idx);
	m->indexes = (Relation *) palloc0(sizeof(Relation) * Max(m->nindexes, 1));
	m->infos = (IndexInfo **) palloc0(sizeof(IndexInfo *) * Max(m->nindexes, 1));
	int			i = 0;

	foreach_oid(ioid, idx)
	{
		m->indexes[i] = index_open(ioid, lock);
		m->infos[i] = BuildIndexInfo(m->indexes[i]);
		i++;
	}
	list_free(idx);
	// ExecStoreHeapTuple accepts only a heap-tuple slot, so the slot kind is fixed here rather
	// than taken from the table.
	m->slot = MakeSingleTupleTableSlot(RelationGetDescr(m->rel), &TTSOpsHeapTuple);
	return m;
}

// Releases the locks at once instead of holding them to the end of the transaction. The struct and
// its arrays are left to the memory context.
void
meta_close(MetaRel *m, LOCKMODE lock)
{
	ExecDropSingleTupleTableSlot(m->slot);
	for (int i = 0; i < m->nindexes; i++)
		index_close(m->indexes[i], lock);
	table_close(m->rel, lock);
}

// Adds entries for one heap tuple to the table's indexes. The tuple must already be in the heap,
// because its t_self is what the index entries point to. Unique indexes are checked immediately,
// so a duplicate key raises an error here.
void
meta_index_insert(MetaRel *m, HeapTuple tup)
{
	Datum		values[INDEX_MAX_KEYS];
	bool		isnull[INDEX_MAX_KEYS];

	ExecStoreHeapTuple(tup, m->slot, false);
	for (int i = 0; i < m->nindexes; i++)
	{
		FormIndexDatum(m->infos[i], m->slot, NULL, values, isnull);
		index_insert(m->indexes[i], values, isnull, &tup->t_self, m->rel,
					 m->indexes[i]->rd_index->indisunique ? UNIQUE_CHECK_YES : UNIQUE_CHECK_NO,
					 false, m->infos[i]);
	}
	ExecClearTuple(m->slot);
}

// Forms a row, stores it and indexes it. The heap insert has to come first since it assigns
// t_self. The returned tuple carries that position, which columnar_insert_reservation passes on to
// its caller.
HeapTuple
meta_insert(MetaRel *m, Datum *values, bool *nulls, CommandId cid, int options = 0)
{
	HeapTuple	tup = heap_form_tuple(RelationGetDescr(m->rel), values, nulls);

	heap_insert(m->rel, tup, cid, options, NULL);
	meta_index_insert(m, tup);
	return tup;
}

/* Replaces a catalog row by a new version, as an ordinary update does. */
void
meta_update(MetaRel *m, HeapTuple oldtup, Datum *values, bool *nulls, bool *replace)
{
	HeapTuple	newtup = heap_modify_tuple(oldtup, RelationGetDescr(m->rel), values, nulls, replace);
	TU_UpdateIndexes upd;

	// simple_heap_update raises an error if another transaction changed the row meanwhile; there
	// is no retry. oldtup must therefore still carry the t_self of the current version.
	simple_heap_update(m->rel, &oldtup->t_self, newtup, &upd);
	// TU_None means a heap-only update: the existing index entries reach the new version through
	// the update chain, so new entries are not needed.
	if (upd != TU_None)
		meta_index_insert(m, newtup);
}

// Chooses the snapshot for scanning the catalog itself. MVCC, historic and dirty snapshots are
// used as they are. NULL and the remaining kinds fall back to SnapshotSelf, which sees committed
// rows and this transaction's own changes, including those of the current command.
Snapshot
metadata_snapshot(Snapshot snapshot)
{
	if (snapshot != NULL &&
		(snapshot->snapshot_type == SNAPSHOT_MVCC ||
		 snapshot->snapshot_type == SNAPSHOT_HISTORIC_MVCC ||
		 snapshot->snapshot_type == SNAPSHOT_DIRTY))
		return snapshot;
	return SnapshotSelf;
}

// Reads an int8 column as unsigned, the reverse of the cast made when the row was written. NULL
// reads as 0, so a caller cannot tell the two apart.
inline uint64
get_u64(HeapTuple tup, TupleDesc desc, int attno)
{
	bool		isnull;
	Datum		d = heap_getattr(tup, attno, desc, &isnull);

	return isnull ? 0 : (uint64) DatumGetInt64(d);
}

// Like get_u64 for int4, but wasnull lets a caller tell NULL from a stored 0; columnar_get_options
// depends on that to keep its defaults.
inline int32
get_i32(HeapTuple tup, TupleDesc desc, int attno, bool *wasnull = nullptr)
{
	bool		isnull;
	Datum		d = heap_getattr(tup, attno, desc, &isnull);

	if (wasnull)
		*wasnull = isnull;
	return isnull ? 0 : DatumGetInt32(d);
}

/* inserting transaction of a catalog row: 2 once frozen */
inline TransactionId
row_xmin(HeapTuple tup)
{
	return HeapTupleHeaderGetXmin(tup->t_data);
}

// Unpacks a stripe row. Attribute numbers count from 1, so attribute 2 here is v[1] in
// columnar_register_stripe, and the two must change together. Attribute 1, the storage id, is
// skipped because callers already scan by it.
void
decode_stripe(HeapTuple tup, TupleDesc desc, ColumnarStripe *s)
{
	bool		isnull;

	s->stripe_id = get_u64(tup, desc, 2);
	s->first_row = get_u64(tup, desc, 3);
	s->row_count = get_u64(tup, desc, 4);
	s->file_offset = get_u64(tup, desc, 5);
	s->data_length = get_u64(tup, desc, 6);
	s->raw_length = get_u64(tup, desc, 7);
	s->column_count = get_i32(tup, desc, 8);
	s->chunk_group_row_limit = get_i32(tup, desc, 9);
	s->chunk_group_count = get_i32(tup, desc, 10);
	Datum		x = heap_getattr(tup, 11, desc, &isnull);

	// NULL means that the stripe carries no inserter of its own; columnar_xid_visible treats the
	// resulting invalid xid as visible, leaving the decision to the visibility of the catalog row.
	s->insert_xid = isnull ? InvalidTransactionId : DatumGetTransactionId(x);
}

}							/* namespace */

// Forces a fresh name lookup at the next get_meta_oids call. The relcache callback stays
// registered.
void
columnar_reset_metadata_cache(void)
{
	meta_oids.valid = false;
}

Oid
columnar_rowstate_relid(void)
{
	return get_meta_oids().row_state;
}

Oid
columnar_rowstate_indexid(void)
{
	return get_meta_oids().row_state_key;
}

/* All six tables present: a drop of the extension's schema first is survived. */
bool
columnar_metadata_exists(void)
{
	Oid			nsp = get_namespace_oid("norv_columnar", true);

	if (!OidIsValid(nsp))
		return false;
	static const char *const tables[] = {"stripe", "chunk_group", "chunk", "row_state", "row_reservation", "options"};

	for (const char *n : tables)
		if (!OidIsValid(get_relname_relid(n, nsp)))
			return false;
	return true;
}

// Row count of chunk group cg; every group but the last is full. With 25000 rows and a limit of
// 10000, groups 0 and 1 have 10000 rows, group 2 has 5000, and group 3 would start at 30000 and
// gives 0.
int
columnar_chunk_group_rows(const ColumnarStripe *stripe, int cg)
{
	// Widened before multiplying so that the product cannot overflow int.
	uint64		start = (uint64) cg * stripe->chunk_group_row_limit;

	if (start >= stripe->row_count)
		return 0;
	return (int) Min((uint64) stripe->chunk_group_row_limit, stripe->row_count - start);
}

/* ------------------------------------------------------- visibility */

ColumnarXidStatus
columnar_xid_status(TransactionId xid)
{
	// An invalid xid counts as aborted here, whereas columnar_xid_visible calls it visible, so the
	// two are not interchangeable for stripes without an inserter. The other special xids,
	// bootstrap and frozen, count as committed.
	if (xid == InvalidTransactionId)
		return COLUMNAR_XID_ABORTED;
	if (!TransactionIdIsNormal(xid))
		return COLUMNAR_XID_COMMITTED;
	if (TransactionIdIsCurrentTransactionId(xid))
		return COLUMNAR_XID_CURRENT;
	// The running test must precede the commit test. In the reverse order, a transaction that
	// committed between the two calls would fail both and be reported as aborted.
	if (TransactionIdIsInProgress(xid))
		return COLUMNAR_XID_IN_PROGRESS;
	if (TransactionIdDidCommit(xid))
		return COLUMNAR_XID_COMMITTED;
	return COLUMNAR_XID_ABORTED;
}

// Visibility under a logical decoding snapshot, where xip has the opposite meaning from an
// ordinary snapshot: it lists transactions between xmin and xmax that did commit. Being found
// there makes an xid visible, and one in that range that is absent is not.
static bool
historic_xid_visible(TransactionId xid, Snapshot snapshot)
{
	if (TransactionIdPrecedes(xid, snapshot->xmin))
		return TransactionIdDidCommit(xid);
	if (!TransactionIdPrecedes(xid, snapshot->xmax))
		return false;
	for (uint32 i = 0; i < snapshot->xcnt; i++)
		if (TransactionIdEquals(snapshot->xip[i], xid))
			return true;
	return false;
}

// Decides whether work stamped with xid is visible to a snapshot. Stripe readers apply it to
// insert_xid on top of the catalog row's own visibility. A special xid, a NULL snapshot,
// SNAPSHOT_ANY and SNAPSHOT_NON_VACUUMABLE pass at once, and so does the current transaction.
bool
columnar_xid_visible(TransactionId xid, Snapshot snapshot)
{
	if (!TransactionIdIsNormal(xid) || snapshot == NULL)
		return true;
	if (snapshot->snapshot_type == SNAPSHOT_ANY || snapshot->snapshot_type == SNAPSHOT_NON_VACUUMABLE)
		return true;
	if (TransactionIdIsCurrentTransactionId(xid))
		return true;
	if (snapshot->snapshot_type == SNAPSHOT_MVCC)
	{
		// XidInMVCCSnapshot also returns true for xids at or beyond the snapshot's xmax, so a
		// transaction that has committed since the snapshot was taken stays hidden.
		if (XidInMVCCSnapshot(xid, snapshot))
			return false;
		return TransactionIdDidCommit(xid);
	}
	if (snapshot->snapshot_type == SNAPSHOT_HISTORIC_MVCC)
		return historic_xid_visible(xid, snapshot);
	if (TransactionIdIsInProgress(xid))
		return false;
	return TransactionIdDidCommit(xid);
}

// Returns the xid that rewrote this storage if the snapshot does not yet see that transaction,
// otherwise an invalid xid. In that case the catalog rows the rewrite inserted are invisible to
// the snapshot although the storage is the one being read. Loaders respond with a second pass that
// fetches exactly those rows.
TransactionId
columnar_hidden_rewrite_xid(const ColumnarStorage *storage, Snapshot snapshot)
{
	TransactionId x = storage->rewrite_xid;

	if (!TransactionIdIsNormal(x) || snapshot == NULL)
		return InvalidTransactionId;
	if (snapshot->snapshot_type != SNAPSHOT_MVCC && snapshot->snapshot_type != SNAPSHOT_HISTORIC_MVCC)
		return InvalidTransactionId;
	if (TransactionIdIsCurrentTransactionId(x))
		return InvalidTransactionId;
	// For example, with a snapshot xmax of 100 and a rewrite xid of 120, the rewrite counts as in
	// progress even if it has since committed, and 120 is returned.
	bool		inprog = snapshot->snapshot_type == SNAPSHOT_MVCC
		? XidInMVCCSnapshot(x, snapshot) : !historic_xid_visible(x, snapshot);

	return inprog ? x : InvalidTransactionId;
}

/* ------------------------------------------------------- registration */

void
columnar_register_stripe(const ColumnarStripeRegistration *reg)
{
	// Writes one stripe row, a row for each chunk group, and a row for each chunk that is present.
	// They share reg->cid, so they become visible to the transaction's snapshots at the same
	// command.
	const MetadataOids &o = get_meta_oids();
	const ColumnarStripe *s = &reg->stripe;

	MetaRel    *m = meta_open(o.stripe, RowExclusiveLock);
	{
		Datum		v[11];
		bool		n[11] = {false};

		v[0] = Int64GetDatum((int64) reg->storage_id);
		v[1] = Int64GetDatum((int64) s->stripe_id);
		v[2] = Int64GetDatum((int64) s->first_row);
		v[3] = Int64GetDatum((int64) s->row_count);
		v[4] = Int64GetDatum((int64) s->file_offset);
		v[5] = Int64GetDatum((int64) s->data_length);
		v[6] = Int64GetDatum((int64) s->raw_length);
		v[7] = Int32GetDatum(s->column_count);
		v[8] = Int32GetDatum(s->chunk_group_row_limit);
		v[9] = Int32GetDatum(s->chunk_group_count);
		v[10] = TransactionIdGetDatum(s->insert_xid);
		// An xid that is not a normal one is stored as NULL, which decode_stripe turns back into
		// an invalid xid.
		n[10] = !TransactionIdIsNormal(s->insert_xid);
		meta_insert(m, v, n, reg->cid);
	}
	meta_close(m, RowExclusiveLock);

	m = meta_open(o.chunk_group, RowExclusiveLock);
	for (int g = 0; g < s->chunk_group_count; g++)
	{
		Datum		v[5];
		bool		n[5] = {false};

		v[0] = Int64GetDatum((int64) reg->storage_id);
		v[1] = Int64GetDatum((int64) s->stripe_id);
		v[2] = Int32GetDatum(g);
		v[3] = Int32GetDatum(columnar_chunk_group_rows(s, g));
		// The mask column is written as not null, so reg->masks needs a valid bytea for every
		// chunk group, even when no row is deleted.
		v[4] = PointerGetDatum(reg->masks[g]);
		meta_insert(m, v, n, reg->cid);
	}
	meta_close(m, RowExclusiveLock);

	m = meta_open(o.chunk, RowExclusiveLock);
	for (int a = 0; a < reg->natts; a++)
		for (int g = 0; g < s->chunk_group_count; g++)
		{
			// Chunks are laid out by group, then column, and minmax_bytes holds a min and max pair
			// per chunk. With 3 columns, group 1 and column index 2 give idx 5, whose bounds are
			// entries 10 and 11.
			int			idx = g * reg->natts + a;
			const ColumnarChunk *c = &reg->chunks[idx];

			// An absent chunk gets no row; columnar_load_chunks then leaves its entry zeroed, with
			// present false.
			if (!c->present)
				continue;
			Datum		v[15];
			bool		n[15] = {false};
			bytea	   *mn = reg->minmax_bytes[idx * 2];
			bytea	   *mx = reg->minmax_bytes[idx * 2 + 1];
			// Bounds are stored as a pair or not at all. columnar_serialize_datum gives NULL for a
			// long value, and if one side is missing, both bounds and their type and collation
			// become NULL.
			bool		bounds = mn != NULL && mx != NULL;

			v[0] = Int64GetDatum((int64) reg->storage_id);
			v[1] = Int64GetDatum((int64) s->stripe_id);
			v[2] = Int32GetDatum(a + 1);
			v[3] = Int32GetDatum(g);
			v[4] = Int64GetDatum((int64) c->chunk_offset);
			v[5] = Int32GetDatum((int32) c->exists_length);
			v[6] = Int32GetDatum((int32) c->value_length);
			v[7] = Int32GetDatum((int32) c->value_raw_length);
			v[8] = Int32GetDatum(c->compression);
			v[9] = Int32GetDatum(c->compression_level);
			v[10] = Int32GetDatum((int32) c->value_count);
			v[11] = PointerGetDatum(mn);
			v[12] = PointerGetDatum(mx);
			v[13] = ObjectIdGetDatum(c->minmax_type);
			v[14] = ObjectIdGetDatum(c->minmax_collation);
			n[11] = n[12] = n[13] = n[14] = !bounds;
			meta_insert(m, v, n, reg->cid);
		}
	meta_close(m, RowExclusiveLock);
}

// Records that rows from first_row up to, but not including, first_row + row_limit are reserved.
// If tid is given, it receives the position of the new row.
void
columnar_insert_reservation(uint64 storage_id, uint64 first_row, uint64 row_limit, ItemPointer tid)
{
	MetaRel    *m = meta_open(get_meta_oids().row_reservation, RowExclusiveLock);
	Datum		v[3] = {Int64GetDatum((int64) storage_id), Int64GetDatum((int64) first_row),
	Int64GetDatum((int64) row_limit)};
	bool		n[3] = {false, false, false};
	HeapTuple	tup = meta_insert(m, v, n, GetCurrentCommandId(true));

	if (tid)
		*tid = tup->t_self;
	meta_close(m, RowExclusiveLock);
}

// Deletes the storage's leftover reservation rows whose inserting transaction has ended. Storage
// id 0 stands for no storage and does nothing.
void
columnar_cleanup_reservations(uint64 storage_id, void (*before_write) (void))
{
	if (storage_id == 0)
		return;
	const MetadataOids &o = get_meta_oids();
	Relation	rel = table_open(o.row_reservation, RowExclusiveLock);
	ScanKeyData key;

	ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	SysScanDesc scan = systable_beginscan(rel, o.row_reservation_idx, true, SnapshotSelf, 1, &key);
	HeapTuple	tup;

	while ((tup = systable_getnext(scan)) != NULL)
	{
		TransactionId x = HeapTupleHeaderGetXmin(tup->t_data);

		// A reservation of a running transaction, this one included, may still be in use;
		// columnar_row_reserved_in_progress consults such rows.
		if (TransactionIdIsCurrentTransactionId(x) || TransactionIdIsInProgress(x))
			continue;
		// The hook runs before each delete and not at all if there is nothing to delete, so it
		// must tolerate repeated calls.
		if (before_write)
			before_write();
		simple_heap_delete(rel, &tup->t_self);
	}
	systable_endscan(scan);
	table_close(rel, RowExclusiveLock);
}

/* ------------------------------------------------------- stripe loads */

ColumnarStripe *
columnar_load_stripes(const ColumnarStorage *storage, Snapshot snapshot, int *count)
{
	// Returns a palloc'd array of the stripes visible to the snapshot, sorted by first_row, with
	// the length in count. The array is allocated even when it is empty, so the result is not
	// NULL.
	int			cap = 16;
	ColumnarStripe *out = (ColumnarStripe *) palloc(sizeof(ColumnarStripe) * cap);

	*count = 0;
	if (storage->storage_id == 0)
		return out;
	const MetadataOids &o = get_meta_oids();
	TransactionId hidden = columnar_hidden_rewrite_xid(storage, snapshot);
	Relation	rel = table_open(o.stripe, AccessShareLock);
	Relation	idx = index_open(o.stripe_first_row_idx, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);

	// Pass 0 reads rows the snapshot sees. Pass 1 runs only for a hidden rewrite and reads with
	// SnapshotAny, keeping just the rows that the rewrite inserted. The snapshot cannot see those
	// rows, so the passes do not return the same one twice.
	for (int pass = 0; pass < (hidden ? 2 : 1); pass++)
	{
		ScanKeyData key;

		ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage->storage_id));
		SysScanDesc scan = systable_beginscan_ordered(rel, idx,
													  pass == 0 ? metadata_snapshot(snapshot) : SnapshotAny,
													  1, &key);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, ForwardScanDirection)) != NULL)
		{
			// The raw xmin survives freezing, so an old frozen row could carry the same number
			// after xid wraparound. The frozen test rules out such a match.
			if (pass == 1 && (HeapTupleHeaderGetRawXmin(tup->t_data) != hidden ||
							  HeapTupleHeaderXminFrozen(tup->t_data)))
				continue;
			ColumnarStripe s;

			decode_stripe(tup, desc, &s);
			// Needed above all for pass 1, which ignores row visibility: insert_xid then says
			// whether the snapshot may see the stripe's contents.
			if (!columnar_xid_visible(s.insert_xid, snapshot))
				continue;
			if (*count == cap)
			{
				cap *= 2;
				out = (ColumnarStripe *) repalloc(out, sizeof(ColumnarStripe) * cap);
			}
			out[(*count)++] = s;
		}
		systable_endscan_ordered(scan);
	}
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	// Each pass is ordered by itself, but the second is appended to the first, so the combined
	// array has to be sorted. The comparison avoids subtraction, since a 64-bit unsigned
	// difference would not fit the int result.
	if (*count > 1)
		qsort(out, *count, sizeof(ColumnarStripe), [](const void *a, const void *b) -> int {
			uint64		x = ((const ColumnarStripe *) a)->first_row;
			uint64		y = ((const ColumnarStripe *) b)->first_row;

			return x < y ? -1 : (x > y ? 1 : 0);
		});
	return out;
}

// Finds the visible stripe containing rownum and fills *stripe only on success. It uses the same
// two passes as columnar_load_stripes, but looks at a single candidate in each.
bool
columnar_find_stripe(const ColumnarStorage *storage, uint64 rownum, Snapshot snapshot,
					 ColumnarStripe *stripe, TransactionId *inprogress_inserter)
{
	if (inprogress_inserter)
		*inprogress_inserter = InvalidTransactionId;
	if (storage->storage_id == 0)
		return false;
	const MetadataOids &o = get_meta_oids();
	TransactionId hidden = columnar_hidden_rewrite_xid(storage, snapshot);
	Relation	rel = table_open(o.stripe, AccessShareLock);
	Relation	idx = index_open(o.stripe_first_row_idx, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);
	Snapshot	msnap = metadata_snapshot(snapshot);
	bool		found = false;

	for (int pass = 0; pass < (hidden ? 2 : 1) && !found; pass++)
	{
		ScanKeyData keys[2];

		ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage->storage_id));
		// Key attribute numbers are those of the table (3 is first_row); the scan translates them
		// to index columns. Together with the backward scan this yields the greatest first_row not
		// above rownum.
		ScanKeyInit(&keys[1], 3, BTLessEqualStrategyNumber, F_INT8LE, Int64GetDatum((int64) rownum));
		SysScanDesc scan = systable_beginscan_ordered(rel, idx, pass == 0 ? msnap : SnapshotAny, 2, keys);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, BackwardScanDirection)) != NULL)
		{
			if (pass == 1 && (HeapTupleHeaderGetRawXmin(tup->t_data) != hidden ||
							  HeapTupleHeaderXminFrozen(tup->t_data)))
				continue;
			ColumnarStripe s;

			decode_stripe(tup, desc, &s);
			// The candidate may end before rownum. With stripes starting at 1 and 1001, row 1500
			// selects the second; if that has 300 rows, it covers 1001 to 1300 and the row is not
			// found.
			if (rownum >= s.first_row && rownum < s.first_row + s.row_count &&
				columnar_xid_visible(s.insert_xid, snapshot))
			{
				*stripe = s;
				found = true;
				if (inprogress_inserter)
				{
					// A scan with a dirty snapshot stores a still running foreign inserter in the
					// snapshot's xmin, or an invalid xid if there is none. With other snapshots
					// the caller gets the row's xmin, which may well be committed.
					if (msnap->snapshot_type == SNAPSHOT_DIRTY)
						*inprogress_inserter = msnap->xmin;
					else
						*inprogress_inserter = row_xmin(tup);
				}
			}
			// Only the nearest candidate matters, whether or not it matched; in pass 1 the skipped
			// rows above do not count as candidates.
			break;
		}
		systable_endscan_ordered(scan);
	}
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	return found;
}

// Tells whether rownum lies in a reservation whose transaction is still running, and if so returns
// the xid in *xid. On false, *xid is left untouched. Just the reservation with the greatest first
// row not above rownum is examined.
bool
columnar_row_reserved_in_progress(uint64 storage_id, uint64 rownum, TransactionId *xid)
{
	const MetadataOids &o = get_meta_oids();
	SnapshotData dirty;

	// The dirty snapshot makes uncommitted reservations visible. It has to be a private struct
	// because the scan writes the running inserter's xid into it.
	InitDirtySnapshot(dirty);
	Relation	rel = table_open(o.row_reservation, AccessShareLock);
	Relation	idx = index_open(o.row_reservation_idx, AccessShareLock);
	ScanKeyData keys[2];

	ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	ScanKeyInit(&keys[1], 2, BTLessEqualStrategyNumber, F_INT8LE, Int64GetDatum((int64) rownum));
	SysScanDesc scan = systable_beginscan_ordered(rel, idx, &dirty, 2, keys);
	HeapTuple	tup = systable_getnext_ordered(scan, BackwardScanDirection);
	bool		result = false;

	if (tup)
	{
		TupleDesc	desc = RelationGetDescr(rel);
		uint64		first = get_u64(tup, desc, 2);
		uint64		cnt = get_u64(tup, desc, 3);

		if (rownum >= first && rownum < first + cnt)
		{
			// A valid dirty.xmin names another running transaction. For a reservation of our own
			// it is invalid, so the second branch checks for that and reports the top-level xid,
			// even if a subtransaction made the row. A committed reservation matches neither
			// branch and yields false.
			if (TransactionIdIsValid(dirty.xmin))
			{
				*xid = dirty.xmin;
				result = true;
			}
			else if (TransactionIdIsCurrentTransactionId(HeapTupleHeaderGetXmin(tup->t_data)))
			{
				*xid = GetTopTransactionIdIfAny();
				result = true;
			}
		}
	}
	systable_endscan_ordered(scan);
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	return result;
}

// Sets the stripe's insert_xid to NULL so that later readers no longer test that xid and go by the
// catalog row alone. Does nothing if the stripe is not found.
void
columnar_freeze_stripe_xid(uint64 storage_id, uint64 stripe_id)
{
	const MetadataOids &o = get_meta_oids();
	MetaRel    *m = meta_open(o.stripe, RowExclusiveLock);
	ScanKeyData keys[2];

	ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) stripe_id));
	SysScanDesc scan = systable_beginscan(m->rel, o.stripe_pkey, true, SnapshotSelf, 2, keys);
	HeapTuple	tup = systable_getnext(scan);

	if (tup)
	{
		Datum		v[11] = {0};
		bool		n[11] = {false};
		bool		r[11] = {false};

		n[10] = true;
		r[10] = true;
		// The scan owns tup, so a copy is passed on; the copy keeps t_self, which the update
		// needs.
		meta_update(m, heap_copytuple(tup), v, n, r);
	}
	systable_endscan(scan);
	meta_close(m, RowExclusiveLock);
}

/* ------------------------------------------------------- chunks */

bytea *
columnar_serialize_datum(Datum value, Form_pg_attribute attr)
{
	// Packs a min or max value into a bytea holding its raw bytes, or returns NULL if they exceed
	// 256. It covers the four storage forms: by value, fixed length by reference, varlena, and C
	// string including its terminator.
	const char *src;
	Size		len;
	union
	{
		char		b[8];
		int64		align;
	}			tmp;

	if (attr->attbyval)
	{
		store_att_byval(tmp.b, value, attr->attlen);
		src = tmp.b;
		len = attr->attlen;
	}
	else if (attr->attlen > 0)
	{
		src = DatumGetPointer(value);
		len = attr->attlen;
	}
	else if (attr->attlen == -1)
	{
		// The bytes kept include a plain four-byte header, so columnar_deserialize_datum can hand
		// them back as a varlena unchanged. Since the header counts towards the limit, the longest
		// payload that fits is 252 bytes.
		struct varlena *v = (struct varlena *) DatumGetPointer(value);

		if (VARATT_IS_EXTENDED(v))
		{
			/* cheap refusal before de-TOASTing a value that is surely too long */
			if (VARATT_IS_EXTERNAL(v) && toast_raw_datum_size(value) > 256)
				return NULL;
			// Short-header, compressed and out-of-line forms all become a plain varlena here, so
			// VARSIZE below is valid.
			v = detoast_attr(v);
		}
		src = (const char *) v;
		len = VARSIZE(v);
	}
	else
	{
		src = DatumGetCString(value);
		len = strlen(src) + 1;
	}
	if (len > 256)
		return NULL;
	bytea	   *out = (bytea *) palloc(VARHDRSZ + len);

	SET_VARSIZE(out, VARHDRSZ + len);
	memcpy(VARDATA(out), src, len);
	return out;
}

// Reverses columnar_serialize_datum using the same attribute description. A by-value datum must
// have exactly the type's length, or an error is raised; other kinds are returned as a copy.
Datum
columnar_deserialize_datum(bytea *bytes, Form_pg_attribute attr)
{
	Size		len = VARSIZE_ANY_EXHDR(bytes);
	const char *p = VARDATA_ANY(bytes);

	if (attr->attbyval)
	{
		if (len != (Size) attr->attlen)
			ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
							errmsg("columnar: corrupt min/max value for column \"%s\" (%zu bytes, expected %d)",
								   NameStr(attr->attname), len, attr->attlen)));
		union
		{
			char		b[8];
			int64		align;
		}			tmp;

		memcpy(tmp.b, p, len);
		return fetch_att(tmp.b, true, attr->attlen);
	}
	// The payload of a packed bytea may be unaligned and belongs to the catalog tuple, so the
	// value is copied into palloc'd memory, which is aligned for any type and outlives the scan.
	char	   *copy = (char *) palloc(Max(len, (Size) 1));

	memcpy(copy, p, len);
	return PointerGetDatum(copy);
}

// Fills chunks, indexed as g * natts + a, from the chunk rows of one stripe. The caller provides
// room for natts * chunk_group_count entries. A NULL needed means every column, and a negative
// only_cg means every chunk group.
void
columnar_load_chunks(uint64 storage_id, const ColumnarStripe *stripe, TupleDesc tupdesc,
					 const bool *needed, int only_cg, ColumnarChunk *chunks)
{
	int			natts = tupdesc->natts;

	memset(chunks, 0, sizeof(ColumnarChunk) * natts * Max(stripe->chunk_group_count, 0));
	const MetadataOids &o = get_meta_oids();
	Relation	rel = table_open(o.chunk, AccessShareLock);
	Relation	idx = index_open(o.chunk_pkey, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);
	// A stripe written before a column was added has fewer columns than the table. Entries for the
	// newer columns stay zeroed, with present false.
	int			upto = Min(stripe->column_count, natts);

	for (int a = 0; a < upto; a++)
	{
		Form_pg_attribute attr = TupleDescAttr(tupdesc, a);

		if ((needed && !needed[a]) || attr->attisdropped)
			continue;
		ScanKeyData keys[4];
		int			nkeys = 3;

		ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
		ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) stripe->stripe_id));
		ScanKeyInit(&keys[2], 3, BTEqualStrategyNumber, F_INT4EQ, Int32GetDatum(a + 1));
		if (only_cg >= 0)
		{
			ScanKeyInit(&keys[3], 4, BTEqualStrategyNumber, F_INT4EQ, Int32GetDatum(only_cg));
			nkeys = 4;
		}
		// SnapshotAny is used because visibility was settled when the caller obtained the stripe;
		// the chunk rows are not judged again. This also lets a stripe from a hidden rewrite find
		// its chunks without a second pass.
		SysScanDesc scan = systable_beginscan_ordered(rel, idx, SnapshotAny, nkeys, keys);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, ForwardScanDirection)) != NULL)
		{
			int			g = get_i32(tup, desc, 4);

			if (g < 0 || g >= stripe->chunk_group_count)
				continue;
			ColumnarChunk *c = &chunks[g * natts + a];

			// SnapshotAny may return more than one version of a row, so the first one found is
			// kept.
			if (c->present)
				continue;
			c->present = true;
			c->chunk_offset = get_u64(tup, desc, 5);
			c->exists_length = (uint32) get_i32(tup, desc, 6);
			c->value_length = (uint32) get_i32(tup, desc, 7);
			c->value_raw_length = (uint32) get_i32(tup, desc, 8);
			c->compression = get_i32(tup, desc, 9);
			c->compression_level = get_i32(tup, desc, 10);
			c->value_count = (uint32) get_i32(tup, desc, 11);
			bool		n1,
						n2,
						n3,
						n4;
			Datum		mn = heap_getattr(tup, 12, desc, &n1);
			Datum		mx = heap_getattr(tup, 13, desc, &n2);
			Datum		ty = heap_getattr(tup, 14, desc, &n3);
			Datum		co = heap_getattr(tup, 15, desc, &n4);

			c->minmax_type = n3 ? InvalidOid : DatumGetObjectId(ty);
			c->minmax_collation = n4 ? InvalidOid : DatumGetObjectId(co);
			// Bounds are used only if they were computed under the column's present type and
			// collation. After a change of either, the stored bytes or their ordering could be
			// wrong for the column, so has_minmax stays false.
			if (!n1 && !n2 && !n3 && c->minmax_type == attr->atttypid &&
				c->minmax_collation == attr->attcollation)
			{
				c->has_minmax = true;
				c->min_value = columnar_deserialize_datum(DatumGetByteaPP(mn), attr);
				c->max_value = columnar_deserialize_datum(DatumGetByteaPP(mx), attr);
			}
		}
		systable_endscan_ordered(scan);
	}
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
}

// Counts the set bits among the first nrows bits, lowest bit first within a byte. A NULL mask
// means that nothing is deleted.
uint64
columnar_count_deleted(const uint8 *deleted, int nrows)
{
	if (deleted == NULL || nrows <= 0)
		return 0;
	uint64		n = 0;

	for (int i = 0; i < nrows / 8; i++)
		n += pg_number_of_ones[deleted[i]];
	// The last partial byte is read bit by bit so that bits beyond nrows do not count. For 13
	// rows, the table lookup handles byte 0 and this loop tests bits 8 to 12.
	for (int i = nrows - nrows % 8; i < nrows; i++)
		n += (deleted[i / 8] >> (i % 8)) & 1;
	return n;
}

// Loads the deletion masks kept in the chunk_group rows as an array with one entry per chunk
// group. An entry is NULL if no deletion was found for it or if only_cg excluded it. xmin, if
// given, receives the inserting transaction of the row read.
ColumnarDeleted *
columnar_load_folded(const ColumnarStorage *storage, const ColumnarStripe *stripe, Snapshot snapshot,
					 int only_cg, TransactionId *xmin)
{
	ColumnarDeleted *out = (ColumnarDeleted *) palloc0(sizeof(ColumnarDeleted) * Max(stripe->chunk_group_count, 1));

	if (xmin)
		*xmin = InvalidTransactionId;
	const MetadataOids &o = get_meta_oids();
	// A dirty scan would also return masks written by transactions that are still running;
	// SnapshotSelf limits the result to committed ones and our own.
	if (snapshot && snapshot->snapshot_type == SNAPSHOT_DIRTY)
		snapshot = SnapshotSelf;
	TransactionId hidden = columnar_hidden_rewrite_xid(storage, snapshot);
	Relation	rel = table_open(o.chunk_group, AccessShareLock);
	Relation	idx = index_open(o.chunk_group_pkey, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);

	for (int pass = 0; pass < (hidden ? 2 : 1); pass++)
	{
		ScanKeyData keys[3];
		int			nkeys = 2;

		ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage->storage_id));
		ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) stripe->stripe_id));
		if (only_cg >= 0)
		{
			ScanKeyInit(&keys[2], 3, BTEqualStrategyNumber, F_INT4EQ, Int32GetDatum(only_cg));
			nkeys = 3;
		}
		SysScanDesc scan = systable_beginscan_ordered(rel, idx,
													  pass == 0 ? metadata_snapshot(snapshot) : SnapshotAny,
													  nkeys, keys);
		HeapTuple	tup;

		while ((tup = systable_getnext_ordered(scan, ForwardScanDirection)) != NULL)
		{
			if (pass == 1 && (HeapTupleHeaderGetRawXmin(tup->t_data) != hidden ||
							  HeapTupleHeaderXminFrozen(tup->t_data)))
				continue;
			int			g = get_i32(tup, desc, 3);

			if (g < 0 || g >= stripe->chunk_group_count)
				continue;
			// Set before the mask is examined, so the xid is reported even if no bit is set. With
			// several chunk groups, the last row read determines it.
			if (xmin)
				*xmin = row_xmin(tup);
			bool		isnull;
			bytea	   *mask = DatumGetByteaPP(heap_getattr(tup, 5, desc, &isnull));

			if (isnull)
				continue;
			int			rows = columnar_chunk_group_rows(stripe, g);
			// One bit per row, rounded up to bytes: 13 rows need 2. A shorter stored mask is
			// padded with zeros and a longer one is cut, so readers can rely on this many bytes.
			int			need = (rows + 7) / 8;
			int			n = Min((int) VARSIZE_ANY_EXHDR(mask), need);
			const uint8 *b = (const uint8 *) VARDATA_ANY(mask);
			bool		any = false;

			for (int i = 0; i < n; i++)
				any |= b[i] != 0;
			// An all-zero mask stays NULL, letting readers recognise an untouched chunk group by
			// the pointer.
			if (!any)
				continue;
			out[g] = (uint8 *) palloc0(Max(need, 1));
			memcpy(out[g], b, n);
		}
		systable_endscan_ordered(scan);
	}
	index_close(idx, AccessShareLock);
	table_close(rel, AccessShareLock);
	return out;
}

// Merges bits into the stored deletion mask of one chunk group and writes a new row version. bits
// must cover the group's rows, rounded up to whole bytes. If the row is missing, nothing is stored
// and no error is raised.
void
columnar_store_folded(uint64 storage_id, const ColumnarStripe *stripe, int cg, const uint8 *bits)
{
	const MetadataOids &o = get_meta_oids();
	MetaRel    *m = meta_open(o.chunk_group, RowExclusiveLock);
	ScanKeyData keys[3];

	ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
	ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) stripe->stripe_id));
	ScanKeyInit(&keys[2], 3, BTEqualStrategyNumber, F_INT4EQ, Int32GetDatum(cg));
	SysScanDesc scan = systable_beginscan(m->rel, o.chunk_group_pkey, true, SnapshotSelf, 3, keys);
	HeapTuple	tup = systable_getnext(scan);

	if (tup)
	{
		TupleDesc	desc = RelationGetDescr(m->rel);
		int			need = (columnar_chunk_group_rows(stripe, cg) + 7) / 8;
		bool		isnull;
		bytea	   *old = DatumGetByteaPP(heap_getattr(tup, 5, desc, &isnull));
		bytea	   *mask = (bytea *) palloc0(VARHDRSZ + need);

		SET_VARSIZE(mask, VARHDRSZ + need);
		uint8	   *dst = (uint8 *) VARDATA(mask);

		if (!isnull)
			memcpy(dst, VARDATA_ANY(old), Min((int) VARSIZE_ANY_EXHDR(old), need));
		// The bits are combined with OR, so a row once marked as deleted cannot be brought back
		// through this path.
		for (int i = 0; i < need; i++)
			dst[i] |= bits[i];
		Datum		v[5] = {0};
		bool		n[5] = {false};
		bool		r[5] = {false};

		v[4] = PointerGetDatum(mask);
		r[4] = true;
		meta_update(m, heap_copytuple(tup), v, n, r);
	}
	systable_endscan(scan);
	meta_close(m, RowExclusiveLock);
}

// Removes what the five tables keyed by storage id hold for one storage. Options are keyed by
// relation OID and are removed by columnar_delete_options instead.
void
columnar_delete_storage_metadata(uint64 storage_id)
{
	if (storage_id == 0)
		return;
	const MetadataOids &o = get_meta_oids();
	Oid			tables[][2] = {
		{o.stripe, o.stripe_pkey}, {o.chunk_group, o.chunk_group_pkey}, {o.chunk, o.chunk_pkey},
		{o.row_state, o.row_state_key}, {o.row_reservation, o.row_reservation_idx},
	};

	for (auto &t : tables)
	{
		Relation	rel = table_open(t[0], RowExclusiveLock);
		ScanKeyData key;

		ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum((int64) storage_id));
		SysScanDesc scan = systable_beginscan(rel, t[1], true, SnapshotSelf, 1, &key);
		HeapTuple	tup;

		while ((tup = systable_getnext(scan)) != NULL)
		{
			// Unlike simple_heap_delete, heap_delete reports a concurrently changed row through
			// its result rather than an error. The result is discarded, so such a row does not
			// stop the loop.
			TM_FailureData tmfd;

			(void) heap_delete(rel, &tup->t_self, GetCurrentCommandId(true), InvalidSnapshot,
							   true, &tmfd, false);
		}
		systable_endscan(scan);
		table_close(rel, RowExclusiveLock);
	}
}

// Totals stored and deleted rows as SnapshotSelf sees them, so this transaction's latest changes
// are included. *rows counts deleted rows too; live rows are the difference. max_end may be NULL.
void
columnar_compute_live_stats(Relation rel, uint64 *rows, uint64 *deleted, uint64 *max_end)
{
	ColumnarStorage storage;
	int			n;

	columnar_get_storage(rel, &storage);
	*rows = *deleted = 0;
	if (max_end)
		*max_end = 0;
	ColumnarStripe *stripes = columnar_load_stripes(&storage, SnapshotSelf, &n);

	for (int i = 0; i < n; i++)
	{
		ColumnarStripe *s = &stripes[i];

		*rows += s->row_count;
		ColumnarDeleted *d = columnar_load_deleted(&storage, s, SnapshotSelf, -1);

		for (int g = 0; g < s->chunk_group_count; g++)
			*deleted += columnar_count_deleted(d[g], columnar_chunk_group_rows(s, g));
		// Keeps the largest end offset, since stripes come in row order, which need not be their
		// order in the file.
		if (max_end && s->file_offset + s->data_length > *max_end)
			*max_end = s->file_offset + s->data_length;
	}
}

/* ------------------------------------------------------- options */

void
columnar_get_options(Oid relid, ColumnarOptions *opts)
{
	// Starts from the session settings and lets each non-NULL column of the table's options row
	// replace its setting. A table without a row, or a NULL column, thus follows the settings in
	// force at the time of the call.
	opts->stripe_row_limit = columnar_stripe_row_limit;
	opts->chunk_group_row_limit = columnar_chunk_group_row_limit;
	opts->compression = columnar_compression;
	opts->compression_level = columnar_compression_level;
	const MetadataOids &o = get_meta_oids();
	Relation	rel = table_open(o.options, AccessShareLock);
	ScanKeyData key;

	ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
	SysScanDesc scan = systable_beginscan(rel, o.options_pkey, true, SnapshotSelf, 1, &key);
	HeapTuple	tup = systable_getnext(scan);

	if (tup)
	{
		TupleDesc	desc = RelationGetDescr(rel);
		bool		isnull;
		int32		v;

		v = get_i32(tup, desc, 2, &isnull);
		if (!isnull)
			opts->stripe_row_limit = v;
		v = get_i32(tup, desc, 3, &isnull);
		if (!isnull)
			opts->chunk_group_row_limit = v;
		Datum		c = heap_getattr(tup, 4, desc, &isnull);

		if (!isnull)
		{
			int			id = columnar_compression_from_name(TextDatumGetCString(c));

			// A stored name that is unknown, or a method this build lacks, is passed over without
			// an error and the session's compression stays in effect.
			if (id >= 0 && columnar_compression_available(id))
				opts->compression = id;
		}
		v = get_i32(tup, desc, 5, &isnull);
		if (!isnull)
			opts->compression_level = v;
	}
	systable_endscan(scan);
	table_close(rel, AccessShareLock);
}

// Drops the options row of a relation; having none is not an error.
void
columnar_delete_options(Oid relid)
{
	const MetadataOids &o = get_meta_oids();
	Relation	rel = table_open(o.options, RowExclusiveLock);
	ScanKeyData key;

	ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
	SysScanDesc scan = systable_beginscan(rel, o.options_pkey, true, SnapshotSelf, 1, &key);
	HeapTuple	tup;

	while ((tup = systable_getnext(scan)) != NULL)
		simple_heap_delete(rel, &tup->t_self);
	systable_endscan(scan);
	table_close(rel, RowExclusiveLock);
}

/* ------------------------------------------------------- SQL functions */

static Relation
open_columnar_for_user(Oid relid, bool owner)
{
	// Opens a relation for the SQL functions below after checking that it is columnar and that the
	// user owns it (owner true) or may SELECT from it. The caller must close it with
	// AccessShareLock; on an error, the abort releases the lock.
	Relation	rel = relation_open(relid, AccessShareLock);

	if (!columnar_is_columnar_rel(rel))
		ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
						errmsg("\"%s\" is not a columnar table", RelationGetRelationName(rel))));
	if (owner)
	{
		if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
			aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, RelationGetRelationName(rel));
	}
	else
	{
		AclResult	r = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);

		if (r != ACLCHECK_OK)
			aclcheck_error(r, OBJECT_TABLE, RelationGetRelationName(rel));
	}
	return rel;
}

/* values[i]/set[i] for stripe_row_limit, chunk_group_row_limit, compression, compression_level */
static void
update_options_row(Oid relid, const Datum *values, const bool *isnull, const bool *set)
{
	// Merges the columns marked in set into the options row by deleting the old row and inserting
	// a new one. Unmarked columns keep their stored values. An isnull entry that is marked clears
	// its column.
	const MetadataOids &o = get_meta_oids();
	MetaRel    *m = meta_open(o.options, RowExclusiveLock);
	Datum		cur[5] = {0};
	bool		curnull[5] = {false, true, true, true, true};
	ScanKeyData key;

	ScanKeyInit(&key, 1, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
	SysScanDesc scan = systable_beginscan(m->rel, o.options_pkey, true, SnapshotSelf, 1, &key);
	HeapTuple	tup = systable_getnext(scan);

	if (tup)
	{
		// cur will point into this tuple, for example at the compression text, and is used after
		// the scan has ended, so the scan's own tuple would not do.
		HeapTuple	copy = heap_copytuple(tup);

		heap_deform_tuple(copy, RelationGetDescr(m->rel), cur, curnull);
		simple_heap_delete(m->rel, &tup->t_self);
	}
	systable_endscan(scan);
	CommandCounterIncrement();
	bool		any = false;

	for (int i = 0; i < 4; i++)
	{
		if (set[i])
		{
			// cur has the relation OID at position 0, so option i belongs at i + 1.
			cur[i + 1] = values[i];
			curnull[i + 1] = isnull[i];
		}
		any |= !curnull[i + 1];
	}
	cur[0] = ObjectIdGetDatum(relid);
	curnull[0] = false;
	// If every option has ended up NULL, no row is written back, and the table is again
	// indistinguishable from one that never had options.
	if (any)
		meta_insert(m, cur, curnull, GetCurrentCommandId(true));
	meta_close(m, RowExclusiveLock);
	// Makes the new row visible to later commands of the same transaction.
	CommandCounterIncrement();
}

extern "C" {
PG_FUNCTION_INFO_V1(stripestore_set_options);
PG_FUNCTION_INFO_V1(stripestore_reset_options);
PG_FUNCTION_INFO_V1(stripestore_get_options);
PG_FUNCTION_INFO_V1(stripestore_info);
PG_FUNCTION_INFO_V1(stripestore_stripes);
PG_FUNCTION_INFO_V1(stripestore_chunk_groups);
PG_FUNCTION_INFO_V1(stripestore_chunks);
}

Datum
stripestore_set_options(PG_FUNCTION_ARGS)
{
	// Arguments after the relation are compression, level, stripe limit and chunk group limit,
	// while values follows the catalog order, so they land at 2, 3, 0 and 1. A NULL argument
	// leaves that option as it is. The range checks come before anything is written.
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("relation must not be NULL")));
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, true);
	Datum		values[4] = {0};
	bool		isnull[4] = {true, true, true, true};
	bool		set[4] = {false, false, false, false};
	int			method = -1;

	if (!PG_ARGISNULL(1))
	{
		char	   *name = text_to_cstring(PG_GETARG_TEXT_PP(1));

		method = columnar_compression_from_name(name);
		if (method < 0)
			ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							errmsg("unknown compression \"%s\"", name),
							errhint("Valid values are none, pglz, lz4 and zstd.")));
		// The name is regenerated from the method number, so what is stored is the name that
		// columnar_compression_name gives, not the user's spelling.
		values[2] = CStringGetTextDatum(columnar_compression_name(method));
		isnull[2] = false;
		set[2] = true;
	}
	if (!PG_ARGISNULL(2))
	{
		values[3] = PG_GETARG_DATUM(2);
		isnull[3] = false;
		set[3] = true;
	}
	if (!PG_ARGISNULL(3))
	{
		values[0] = PG_GETARG_DATUM(3);
		isnull[0] = false;
		set[0] = true;
	}
	if (!PG_ARGISNULL(4))
	{
		values[1] = PG_GETARG_DATUM(4);
		isnull[1] = false;
		set[1] = true;
	}
	// Separate from the unknown-name error above: the method exists, but this build cannot use it.
	if (set[2] && !columnar_compression_available(method))
		ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						errmsg("compression \"%s\" is not supported by this build",
							   columnar_compression_name(method))));
	if (set[3] && (DatumGetInt32(values[3]) < 1 || DatumGetInt32(values[3]) > 19))
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("compression_level must be between 1 and %d", 19)));
	if (set[0] && (DatumGetInt32(values[0]) < 100 || DatumGetInt32(values[0]) > 10000000))
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("stripe_row_limit must be between %d and %d", 100, 10000000)));
	if (set[1] && (DatumGetInt32(values[1]) < 100 || DatumGetInt32(values[1]) > 50000))
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						errmsg("chunk_group_row_limit must be between %d and %d", 100, 50000)));
	columnar_flush_relation(rel);
	update_options_row(relid, values, isnull, set);
	relation_close(rel, AccessShareLock);
	PG_RETURN_VOID();
}

// Clears the chosen options. values and isnull stay at their NULL defaults, so marking a column in
// set makes update_options_row store NULL, which hands the option back to the session setting. A
// NULL flag counts as false.
Datum
stripestore_reset_options(PG_FUNCTION_ARGS)
{
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("relation must not be NULL")));
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, true);
	Datum		values[4] = {0};
	bool		isnull[4] = {true, true, true, true};
	bool		set[4];

	/* argument order: compression, level, stripe limit, chunk group limit */
	set[2] = !PG_ARGISNULL(1) && PG_GETARG_BOOL(1);
	set[3] = !PG_ARGISNULL(2) && PG_GETARG_BOOL(2);
	set[0] = !PG_ARGISNULL(3) && PG_GETARG_BOOL(3);
	set[1] = !PG_ARGISNULL(4) && PG_GETARG_BOOL(4);
	columnar_flush_relation(rel);
	update_options_row(relid, values, isnull, set);
	relation_close(rel, AccessShareLock);
	PG_RETURN_VOID();
}

// Shows the effective options, session settings included, not just what the catalog row holds. The
// result columns follow the argument order of stripestore_set_options, not the column order of the
// table.
Datum
stripestore_get_options(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, false);
	TupleDesc	desc;

	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	ColumnarOptions opts;

	columnar_get_options(relid, &opts);
	Datum		v[4] = {CStringGetTextDatum(columnar_compression_name(opts.compression)),
		Int32GetDatum(opts.compression_level), Int32GetDatum(opts.stripe_row_limit),
	Int32GetDatum(opts.chunk_group_row_limit)};
	bool		n[4] = {false, false, false, false};

	relation_close(rel, AccessShareLock);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), v, n)));
}

// Counts a stripe's deleted rows under the active snapshot. If out is given, it receives the
// per-group masks, so that a caller needing both loads them once.
static uint64
stripe_deleted_rows(const ColumnarStorage *storage, const ColumnarStripe *s, ColumnarDeleted **out)
{
	ColumnarDeleted *d = columnar_load_deleted(storage, s, GetActiveSnapshot(), -1);
	uint64		n = 0;

	for (int g = 0; g < s->chunk_group_count; g++)
		n += columnar_count_deleted(d[g], columnar_chunk_group_rows(s, g));
	if (out)
		*out = d;
	return n;
}

// Sums the stripes visible to the active snapshot into one row; rows includes deleted ones and the
// live count is rows - del.
Datum
stripestore_info(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, false);
	TupleDesc	desc;

	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	ColumnarStorage storage;
	int			n;

	columnar_get_storage(rel, &storage);
	ColumnarStripe *stripes = columnar_load_stripes(&storage, GetActiveSnapshot(), &n);
	int64		cgs = 0,
				rows = 0,
				del = 0,
				data = 0,
				raw = 0;

	for (int i = 0; i < n; i++)
	{
		cgs += stripes[i].chunk_group_count;
		rows += stripes[i].row_count;
		del += stripe_deleted_rows(&storage, &stripes[i], NULL);
		data += stripes[i].data_length;
		raw += stripes[i].raw_length;
	}
	Datum		v[9];
	bool		nulls[9] = {false};

	v[0] = Int32GetDatum(n);
	v[1] = Int64GetDatum(cgs);
	v[2] = Int64GetDatum(rows);
	v[3] = Int64GetDatum(del);
	v[4] = Int64GetDatum(rows - del);
	v[5] = Int64GetDatum(data);
	v[6] = Int64GetDatum(raw);
	// Raw size divided by stored size: 300 raw bytes in 100 stored give 3. With no data the ratio
	// is NULL, and the 0 merely avoids a division by zero.
	v[7] = Float8GetDatum(data ? (double) raw / (double) data : 0);
	nulls[7] = data == 0;
	v[8] = Int64GetDatum((int64) table_relation_size(rel, InvalidForkNumber));
	relation_close(rel, AccessShareLock);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), v, nulls)));
}

// Returns one row per visible stripe, in first_row order as columnar_load_stripes delivers them.
Datum
stripestore_stripes(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, false);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	// Sets up setResult and setDesc in rsinfo, so it must run before the first
	// tuplestore_putvalues.
	InitMaterializedSRF(fcinfo, 0);
	ColumnarStorage storage;
	int			n;

	columnar_get_storage(rel, &storage);
	ColumnarStripe *stripes = columnar_load_stripes(&storage, GetActiveSnapshot(), &n);

	for (int i = 0; i < n; i++)
	{
		ColumnarStripe *s = &stripes[i];
		Datum		v[11];
		bool		nulls[11] = {false};

		v[0] = Int64GetDatum((int64) s->stripe_id);
		v[1] = Int64GetDatum((int64) s->first_row);
		v[2] = Int64GetDatum((int64) s->row_count);
		v[3] = Int64GetDatum((int64) stripe_deleted_rows(&storage, s, NULL));
		v[4] = Int32GetDatum(s->chunk_group_count);
		v[5] = Int32GetDatum(s->chunk_group_row_limit);
		v[6] = Int32GetDatum(s->column_count);
		v[7] = Int64GetDatum((int64) s->file_offset);
		v[8] = Int64GetDatum((int64) s->data_length);
		v[9] = Int64GetDatum((int64) s->raw_length);
		v[10] = Float8GetDatum(s->data_length ? (double) s->raw_length / (double) s->data_length : 0);
		nulls[10] = s->data_length == 0;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
	}
	relation_close(rel, AccessShareLock);
	return (Datum) 0;
}

// Returns one row per chunk group of each visible stripe, with its row count and the number of
// those rows that are deleted.
Datum
stripestore_chunk_groups(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, false);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	ColumnarStorage storage;
	int			n;

	columnar_get_storage(rel, &storage);
	ColumnarStripe *stripes = columnar_load_stripes(&storage, GetActiveSnapshot(), &n);

	for (int i = 0; i < n; i++)
	{
		ColumnarStripe *s = &stripes[i];
		ColumnarDeleted *d;

		// Called for the masks; the stripe total is not needed here.
		stripe_deleted_rows(&storage, s, &d);
		for (int g = 0; g < s->chunk_group_count; g++)
		{
			int			rows = columnar_chunk_group_rows(s, g);
			Datum		v[4] = {Int64GetDatum((int64) s->stripe_id), Int32GetDatum(g), Int32GetDatum(rows),
			Int32GetDatum((int32) columnar_count_deleted(d[g], rows))};
			bool		nulls[4] = {false, false, false, false};

			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
		}
	}
	relation_close(rel, AccessShareLock);
	return (Datum) 0;
}

// Returns one row per stored chunk, ordered by stripe, then column, then chunk group. Dropped
// columns and columns added after a stripe was written have no chunk there and produce no row.
Datum
stripestore_chunks(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel = open_columnar_for_user(relid, false);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	ColumnarStorage storage;
	int			n;
	TupleDesc	tupdesc = RelationGetDescr(rel);
	int			natts = tupdesc->natts;

	columnar_get_storage(rel, &storage);
	ColumnarStripe *stripes = columnar_load_stripes(&storage, GetActiveSnapshot(), &n);

	for (int i = 0; i < n; i++)
	{
		ColumnarStripe *s = &stripes[i];
		// Sized by the table's current column count, which is also the stride that
		// columnar_load_chunks uses.
		ColumnarChunk *chunks = (ColumnarChunk *) palloc0(sizeof(ColumnarChunk) * natts * Max(s->chunk_group_count, 1));

		columnar_load_chunks(storage.storage_id, s, tupdesc, NULL, -1, chunks);
		for (int a = 0; a < natts; a++)
		{
			Form_pg_attribute attr = TupleDescAttr(tupdesc, a);

			for (int g = 0; g < s->chunk_group_count; g++)
			{
				ColumnarChunk *c = &chunks[g * natts + a];

				if (!c->present)
					continue;
				Datum		v[10];
				bool		nulls[10] = {false};

				v[0] = Int64GetDatum((int64) s->stripe_id);
				v[1] = Int32GetDatum(a + 1);
				v[2] = Int32GetDatum(g);
				v[3] = Int32GetDatum((int32) c->value_count);
				// Bounds are shown as text through the type's output function. They are NULL if
				// none were stored or if the column's type or collation has changed since.
				if (c->has_minmax)
				{
					Oid			out;
					bool		varlena;

					getTypeOutputInfo(attr->atttypid, &out, &varlena);
					v[4] = CStringGetTextDatum(OidOutputFunctionCall(out, c->min_value));
					v[5] = CStringGetTextDatum(OidOutputFunctionCall(out, c->max_value));
				}
				else
					nulls[4] = nulls[5] = true;
				v[6] = CStringGetTextDatum(columnar_compression_name(c->compression));
				v[7] = Int32GetDatum(c->compression_level);
				// The cast applies to the first operand, so the sum is computed in 64 bits and two
				// large 32-bit lengths cannot wrap.
				v[8] = Int64GetDatum((int64) c->exists_length + c->value_length);
				v[9] = Int64GetDatum((int64) c->exists_length + c->value_raw_length);
				tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
			}
		}
	}
	relation_close(rel, AccessShareLock);
	return (Datum) 0;
}
