/*
 * columnar_writer.cpp: per-backend write buffers that collect inserted rows
 * column by column, encode chunk groups into compressed chunks and flush
 * whole stripes into the relation and the catalog.
 *
 * Buffers never outlive their transaction: pre-commit flushes them, a
 * subtransaction abort discards its own. Registrations made inside a
 * subtransaction for rows a parent owns are remembered, so an abort of that
 * subtransaction does not lose rows the parent still commits.
 */
#include "stripestore.h"

extern "C" {
#include "access/detoast.h"
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "utils/datum.h"
#include "utils/memutils.h"
#include "utils/relcache.h"
#include "utils/typcache.h"
#include "varatt.h"
}

namespace {

// Tested after each inserted row against the unencoded bytes of the open chunk group. 0x8000000 is
// 134217728, so a group that reaches 128 MiB sends the stripe out even though its row limit is not
// reached.
constexpr uint64 CUR_BYTES_LIMIT = 0x8000000;
// Bound on the open group's unencoded bytes plus the encoded bytes of the closed groups. The
// stripe is flushed once the sum exceeds 536870911.
constexpr uint64 TOTAL_BYTES_LIMIT = 0x1FFFFFFF;

// One column of one closed chunk group, held in the buffer's context until the flush copies its
// lengths and bytes out. An entry left all zero, with value_count 0, stands for a dropped column
// or a group in which the column is entirely null.
struct EncodedChunk
{
	// Bitmap with a set bit for each non-null row; NULL with length 0 when the group has no nulls.
	char	   *exists;
	uint32		exists_len;
	char	   *data;
	uint32		data_len;
	// Length before compression, which the reader needs to size its output. It equals the
	// encoder's output length, whatever was done to data afterwards.
	uint32		raw_len;
	int			compression;
	uint32		value_count;
	// Serialized bounds. Either both are set or both are NULL, so a half-open range is never
	// recorded.
	bytea	   *min;
	bytea	   *max;
	Oid			minmax_type;
	Oid			minmax_collation;
};

// Rows of one relation that will become one stripe. The struct lives inside its own cxt, so
// deleting that context frees the buffer and what hangs off it. The rows share one cid and one
// insert_xid, since a stripe records each just once.
struct WriteBuffer
{
	Oid			relid;
	uint64		storage_id;
	// Subtransaction whose abort discards these rows; moves to the parent when that subtransaction
	// commits.
	SubTransactionId owner;
	CommandId	cid;
	TransactionId insert_xid;
	ColumnarOptions opts;
	TupleDesc	tupdesc;
	int			natts;
	uint64		first_row;
	uint64		nrows;
	// Row numbers claimed so far, starting at first_row. nrows must not pass it, or row numbers
	// would be used that this buffer does not hold.
	uint64		reserved;
	MemoryContext cxt;
	// Holds the copied values of the open chunk group and is reset as soon as the group is
	// encoded.
	MemoryContext cg_cxt;
	// Closed groups, natts entries per group: column a of group g is at g * natts + a. done_cap
	// counts groups, not entries.
	EncodedChunk *done;
	int			done_cap;
	int			ncg_done;
	uint64		done_bytes;
	// Indexed by column and then by row within the open group; each inner array has room for
	// chunk_group_row_limit rows.
	Datum	  **values;
	bool	  **nulls;
	int			cur_rows;
	uint64		cur_bytes;
	FmgrInfo   *cmp;
	bool	   *has_cmp;
	// Positions of killed rows counted from first_row, not absolute row numbers. The flush turns
	// them into mask bits.
	uint64	   *dead;
	int			ndead;
	int			dead_cap;
	bool		has_reservation;
	ItemPointerData reservation_tid;
	WriteBuffer *next;
};

// Deep copy of a stripe registration made in a subtransaction other than the one that owns the
// rows. While reg_subid is InvalidSubTransactionId, the catalog entries have been rolled back and
// must be made again.
struct TrackedRegistration
{
	ColumnarStripeRegistration reg;
	bool		has_reservation;
	ItemPointerData reservation_tid;
	TrackedRegistration *next;
};

WriteBuffer *buffers = nullptr;
/* a rewrite writes the new storage with the options of the table it copies */
Oid			options_for_relid = InvalidOid;
// Used in place of the relation's own options when a buffer is created for options_for_relid. Both
// are cleared at transaction end.
Oid			options_from_relid = InvalidOid;
TrackedRegistration *tracked = nullptr;
bool		writer_initialised = false;

// Takes the buffer off the list and frees it. The buffer struct and cg_cxt both belong to cxt, so
// buf must not be touched afterwards, and callers walking the list have to read next beforehand.
void
unlink_buffer(WriteBuffer *buf)
{
	for (WriteBuffer **p = &buffers; *p; p = &(*p)->next)
		if (*p == buf)
		{
			*p = buf->next;
			break;
		}
	MemoryContextDelete(buf->cxt);
}

/*
 * Storage the type declares plain must keep the 4-byte header: its
 * functions read the value with VARDATA and never expect a short one.
 */
inline bool
may_pack(Form_pg_attribute attr)
{
	return attr->attstorage != TYPSTORAGE_PLAIN;
}

// Encodes the open group column by column into the next row of done entries, then empties it. A
// live buffer closes a group only when it is full; only the flush may close a shorter one, and
// then it is the last. Finding a row by dividing its position by the group's row limit depends on
// this.
void
finish_chunk_group(WriteBuffer *buf)
{
	if (buf->cur_rows == 0)
		return;
	// The encoded bytes and the bounds have to survive the reset of cg_cxt at the end, so they are
	// allocated in the buffer's context.
	MemoryContext old = MemoryContextSwitchTo(buf->cxt);

	if (buf->ncg_done == buf->done_cap)
	{
		// done_cap is doubled first, so done_cap / 2 is the old size. Going from 4 to 8 groups
		// with 3 columns grows the array from 12 to 24 entries and zeroes the new ones.
		buf->done_cap *= 2;
		buf->done = (EncodedChunk *) repalloc0(buf->done, sizeof(EncodedChunk) * buf->natts * (buf->done_cap / 2),
											   sizeof(EncodedChunk) * buf->natts * buf->done_cap);
	}
	for (int a = 0; a < buf->natts; a++)
	{
		Form_pg_attribute attr = TupleDescAttr(buf->tupdesc, a);
		EncodedChunk *ec = &buf->done[buf->ncg_done * buf->natts + a];

		memset(ec, 0, sizeof(*ec));
		if (attr->attisdropped)
			continue;
		uint32		count = 0;

		for (int i = 0; i < buf->cur_rows; i++)
			count += !buf->nulls[a][i];
		// An all-null column stores no bytes at all; value_count 0 is enough for the fetch to
		// return NULL.
		if (count == 0)
			continue;
		StringInfoData ex,
					data;

		initStringInfo(&ex);
		initStringInfo(&data);
		columnar_encode_chunk(attr, buf->values[a], buf->nulls[a], buf->cur_rows, &ex, &data);
		ec->value_count = count;
		ec->exists = ex.len ? ex.data : NULL;
		ec->exists_len = ex.len;
		ec->raw_len = data.len;
		uint32		stored;
		int			used;
		char	   *comp = columnar_compress(buf->opts.compression, buf->opts.compression_level,
											 data.data, data.len, &stored, &used);

		// A null result means the encoded bytes are kept as they are. stored and used are read in
		// both cases.
		if (comp)
		{
			pfree(data.data);
			ec->data = comp;
		}
		else
			ec->data = data.data;
		ec->data_len = stored;
		ec->compression = used;
		buf->done_bytes += stored + ec->exists_len;
		ec->minmax_type = attr->atttypid;
		ec->minmax_collation = attr->attcollation;
		if (buf->has_cmp[a])
		{
			Datum		mn = 0,
						mx = 0;
			// The first non-null value seeds both bounds, so the comparison function is never
			// handed a null.
			bool		first = true;

			for (int i = 0; i < buf->cur_rows; i++)
			{
				if (buf->nulls[a][i])
					continue;
				Datum		v = buf->values[a][i];

				if (first)
				{
					mn = mx = v;
					first = false;
					continue;
				}
				if (DatumGetInt32(FunctionCall2Coll(&buf->cmp[a], attr->attcollation, v, mn)) < 0)
					mn = v;
				if (DatumGetInt32(FunctionCall2Coll(&buf->cmp[a], attr->attcollation, v, mx)) > 0)
					mx = v;
			}
			// mn and mx may point into cg_cxt, which is about to be reset, so the bounds are
			// serialized before that. If either cannot be serialized, both are dropped.
			ec->min = columnar_serialize_datum(mn, attr);
			ec->max = columnar_serialize_datum(mx, attr);
			if (!ec->min || !ec->max)
				ec->min = ec->max = NULL;
		}
	}
	buf->ncg_done++;
	buf->cur_rows = 0;
	buf->cur_bytes = 0;
	MemoryContextSwitchTo(old);
	MemoryContextReset(buf->cg_cxt);
}

// Copies the registration and everything it points to into cxt, because the source arrays die with
// the write buffer. A missing bound stays NULL, but there must be a mask for each chunk group.
ColumnarStripeRegistration *
copy_registration(const ColumnarStripeRegistration *src, MemoryContext cxt)
{
	MemoryContext old = MemoryContextSwitchTo(cxt);
	ColumnarStripeRegistration *r = (ColumnarStripeRegistration *) palloc(sizeof(*r));
	int			nchunks = src->natts * src->stripe.chunk_group_count;

	*r = *src;
	r->chunks = (ColumnarChunk *) palloc(sizeof(ColumnarChunk) * Max(nchunks, 1));
	memcpy(r->chunks, src->chunks, sizeof(ColumnarChunk) * nchunks);
	r->minmax_bytes = (bytea **) palloc0(sizeof(bytea *) * Max(nchunks * 2, 1));
	for (int i = 0; i < nchunks * 2; i++)
		if (src->minmax_bytes[i])
			r->minmax_bytes[i] = (bytea *) datumCopy(PointerGetDatum(src->minmax_bytes[i]), false, -1);
	r->masks = (bytea **) palloc0(sizeof(bytea *) * Max(src->stripe.chunk_group_count, 1));
	for (int g = 0; g < src->stripe.chunk_group_count; g++)
		r->masks[g] = (bytea *) datumCopy(PointerGetDatum(src->masks[g]), false, -1);
	MemoryContextSwitchTo(old);
	return r;
}

// Turns the buffer into one stripe: close the open group, lay out the chunks, reserve file space,
// write the bytes, then register the stripe. The buffer is freed on every path, so the caller must
// not use buf again.
void
flush_buffer(Relation rel, WriteBuffer *buf)
{
	SubTransactionId cur = GetCurrentSubTransactionId();

	finish_chunk_group(buf);
	if (buf->nrows == 0)
	{
		unlink_buffer(buf);
		return;
	}
	MemoryContext old = MemoryContextSwitchTo(buf->cxt);
	ColumnarStripeRegistration reg;
	int			natts = buf->natts;
	int			ncg = buf->ncg_done;

	memset(&reg, 0, sizeof(reg));
	reg.relid = buf->relid;
	reg.storage_id = buf->storage_id;
	reg.cid = buf->cid;
	reg.owner_subid = buf->owner;
	reg.reg_subid = cur;
	reg.natts = natts;
	// Chunks are indexed like done, and each chunk has two bounds. With 3 columns, column 1 of
	// group 2 is chunk 7, with its minimum at 14 and its maximum at 15.
	reg.chunks = (ColumnarChunk *) palloc0(sizeof(ColumnarChunk) * Max(natts * ncg, 1));
	reg.minmax_bytes = (bytea **) palloc0(sizeof(bytea *) * Max(natts * ncg * 2, 1));
	reg.masks = (bytea **) palloc0(sizeof(bytea *) * Max(ncg, 1));
	uint64		running = 0,
				raw = 0;

	// Offsets are assigned column by column, so the chunks of one column lie next to each other in
	// the file while the arrays stay ordered by group. Offsets are relative to the stripe, whose
	// place is not known until the total length is.
	for (int a = 0; a < natts; a++)
	{
		if (TupleDescAttr(buf->tupdesc, a)->attisdropped)
			continue;
		for (int g = 0; g < ncg; g++)
		{
			EncodedChunk *ec = &buf->done[g * natts + a];
			ColumnarChunk *c = &reg.chunks[g * natts + a];

			// Set for an all-null chunk as well, which then has zero lengths; a dropped column
			// keeps present false and is skipped when writing.
			c->present = true;
			c->chunk_offset = running;
			c->exists_length = ec->exists_len;
			c->value_length = ec->data_len;
			c->value_raw_length = ec->raw_len;
			c->compression = ec->compression;
			c->compression_level = buf->opts.compression_level;
			c->value_count = ec->value_count;
			c->minmax_type = ec->minmax_type;
			c->minmax_collation = ec->minmax_collation;
			reg.minmax_bytes[(g * natts + a) * 2] = ec->min;
			reg.minmax_bytes[(g * natts + a) * 2 + 1] = ec->max;
			running += ec->exists_len + ec->data_len;
			raw += ec->exists_len + ec->raw_len;
		}
	}
	ColumnarStripe *s = &reg.stripe;

	s->first_row = buf->first_row;
	s->row_count = buf->nrows;
	s->data_length = running;
	s->raw_length = raw;
	s->column_count = natts;
	s->chunk_group_row_limit = buf->opts.chunk_group_row_limit;
	s->chunk_group_count = ncg;
	s->insert_xid = buf->insert_xid;
	for (int g = 0; g < ncg; g++)
	{
		// One bit per row, rounded up to whole bytes: 10 rows take 2 bytes. A set bit marks a
		// killed row.
		int			rows = columnar_chunk_group_rows(s, g);
		int			len = (rows + 7) / 8;
		bytea	   *m = (bytea *) palloc0(VARHDRSZ + len);

		SET_VARSIZE(m, VARHDRSZ + len);
		reg.masks[g] = m;
	}
	for (int i = 0; i < buf->ndead; i++)
	{
		// With 10000 rows per group, position 25003 is row 5003 of group 2, which is bit 3 of byte
		// 625. A position listed twice sets the same bit again and does no harm.
		uint64		r = buf->dead[i];
		int			g = (int) (r / buf->opts.chunk_group_row_limit);
		int			bit = (int) (r % buf->opts.chunk_group_row_limit);

		((uint8 *) VARDATA(reg.masks[g]))[bit / 8] |= (uint8) (1 << (bit % 8));
	}
	// Fills in file_offset and stripe_id, which the writes and the registration below need.
	columnar_reserve_stripe(rel, running, buf->nrows, &s->file_offset, &s->stripe_id);
	for (int a = 0; a < natts; a++)
		for (int g = 0; g < ncg; g++)
		{
			ColumnarChunk *c = &reg.chunks[g * natts + a];
			EncodedChunk *ec = &buf->done[g * natts + a];

			if (!c->present)
				continue;
			// The bitmap comes first and the values follow directly, matching the single
			// chunk_offset kept for both.
			if (ec->exists_len)
				columnar_write_bytes(rel, s->file_offset + c->chunk_offset, ec->exists, ec->exists_len);
			if (ec->data_len)
				columnar_write_bytes(rel, s->file_offset + c->chunk_offset + ec->exists_len,
									 ec->data, ec->data_len);
		}
	columnar_register_stripe(&reg);
	// The catalog entries now belong to the current subtransaction but the rows to another. Should
	// the current one abort, the entries vanish while the owner may still commit, so a copy is
	// kept for registering the stripe again.
	if (cur != buf->owner)
	{
		TrackedRegistration *t = (TrackedRegistration *) MemoryContextAllocZero(TopTransactionContext,
																				 sizeof(TrackedRegistration));

		t->reg = *copy_registration(&reg, TopTransactionContext);
		t->has_reservation = buf->has_reservation;
		t->reservation_tid = buf->reservation_tid;
		t->next = tracked;
		tracked = t;
	}
	MemoryContextSwitchTo(old);
	unlink_buffer(buf);
}

// Unlinks the entries for which pred holds. The lambdas passed in capture nothing, as a plain
// function pointer requires, so the value they compare with travels in the second argument; the
// abort path passes a subtransaction id there.
void
drop_tracked_if(bool (*pred) (TrackedRegistration *, Oid), Oid relid)
{
	for (TrackedRegistration **p = &tracked; *p;)
	{
		if (pred(*p, relid))
			*p = (*p)->next;	/* memory belongs to the transaction */
		else
			p = &(*p)->next;
	}
}

// Registers again the stripes whose catalog entries were rolled back, for one relation or, with
// InvalidOid, for all. The stripe's bytes are not written again. An entry is forgotten once owner
// and registrar are the same subtransaction, because both then commit or abort together.
void
process_pending_registrations(Oid relid)
{
	SubTransactionId cur = GetCurrentSubTransactionId();

	for (TrackedRegistration *t = tracked; t; t = t->next)
		if (t->reg.reg_subid == InvalidSubTransactionId && (relid == InvalidOid || t->reg.relid == relid))
		{
			t->reg.reg_subid = cur;
			columnar_register_stripe(&t->reg);
		}
	drop_tracked_if([](TrackedRegistration *t, Oid) { return t->reg.owner_subid == t->reg.reg_subid; },
					InvalidOid);
}

// Sets up an empty buffer owned by the current subtransaction and claims its first row numbers.
WriteBuffer *
create_buffer(Relation rel, CommandId cid, TransactionId insert_xid, uint64 first_reservation)
{
	// A child of TopTransactionContext, so the buffer outlives the subtransaction that created it
	// and can pass to the parent.
	MemoryContext cxt = AllocSetContextCreate(TopTransactionContext, "columnar write buffer",
											  ALLOCSET_DEFAULT_SIZES);
	MemoryContext old = MemoryContextSwitchTo(cxt);
	WriteBuffer *buf = (WriteBuffer *) palloc0(sizeof(WriteBuffer));

	buf->cxt = cxt;
	buf->cg_cxt = AllocSetContextCreate(cxt, "columnar chunk group values", ALLOCSET_DEFAULT_SIZES);
	buf->relid = RelationGetRelid(rel);
	buf->owner = GetCurrentSubTransactionId();
	buf->cid = cid;
	buf->insert_xid = insert_xid;
	// A private copy: the rows are encoded with the columns as they were when the buffer was made,
	// even if the relation's descriptor changes later.
	buf->tupdesc = CreateTupleDescCopy(RelationGetDescr(rel));
	buf->natts = buf->tupdesc->natts;
	columnar_get_options(buf->relid == options_for_relid ? options_from_relid : buf->relid, &buf->opts);
	buf->cmp = (FmgrInfo *) palloc0(sizeof(FmgrInfo) * Max(buf->natts, 1));
	buf->has_cmp = (bool *) palloc0(sizeof(bool) * Max(buf->natts, 1));
	for (int a = 0; a < buf->natts; a++)
	{
		Form_pg_attribute attr = TupleDescAttr(buf->tupdesc, a);

		if (attr->attisdropped)
			continue;
		TypeCacheEntry *tc = lookup_type_cache(attr->atttypid, TYPECACHE_CMP_PROC_FINFO);

		// A type without a default comparison function gets no bounds; its chunks are stored
		// without min and max.
		if (OidIsValid(tc->cmp_proc_finfo.fn_oid))
		{
			// Copied into cxt so that whatever the function caches lives as long as the buffer.
			fmgr_info_copy(&buf->cmp[a], &tc->cmp_proc_finfo, cxt);
			buf->has_cmp[a] = true;
		}
	}
	buf->done_cap = 4;
	buf->done = (EncodedChunk *) palloc0(sizeof(EncodedChunk) * Max(buf->natts, 1) * buf->done_cap);
	buf->values = (Datum **) palloc0(sizeof(Datum *) * Max(buf->natts, 1));
	buf->nulls = (bool **) palloc0(sizeof(bool *) * Max(buf->natts, 1));
	for (int a = 0; a < buf->natts; a++)
	{
		buf->values[a] = (Datum *) palloc(sizeof(Datum) * buf->opts.chunk_group_row_limit);
		buf->nulls[a] = (bool *) palloc(sizeof(bool) * buf->opts.chunk_group_row_limit);
	}
	MemoryContextSwitchTo(old);
	buf->storage_id = columnar_ensure_metapage(rel);
	// Never claims more than one stripe can hold: a request for 200000 with a limit of 150000
	// claims 150000.
	buf->reserved = Min(first_reservation, (uint64) buf->opts.stripe_row_limit);
	buf->first_row = columnar_reserve_rows(rel, buf->reserved);
	if (RelationGetForm(rel)->relhasindex)
	{
		columnar_insert_reservation(buf->storage_id, buf->first_row, buf->reserved, &buf->reservation_tid);
		buf->has_reservation = true;
	}
	// Linked last, so an error in any step above leaves no half-built buffer on the list.
	buf->next = buffers;
	buffers = buf;
	return buf;
}

void
writer_subxact_callback(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid, void *)
{
	if (event == SUBXACT_EVENT_COMMIT_SUB)
	{
		// The rows now stand or fall with the parent. The parent may end up owning two buffers for
		// one relation; inserts use the first one found, and the other waits for its flush.
		for (WriteBuffer *b = buffers; b; b = b->next)
			if (b->owner == mySubid)
				b->owner = parentSubid;
		for (TrackedRegistration *t = tracked; t; t = t->next)
		{
			if (t->reg.owner_subid == mySubid)
				t->reg.owner_subid = parentSubid;
			if (t->reg.reg_subid == mySubid)
				t->reg.reg_subid = parentSubid;
		}
		// Moving both ids up may have made them equal, and such an entry can no longer lose its
		// registration separately.
		drop_tracked_if([](TrackedRegistration *t, Oid) { return t->reg.owner_subid == t->reg.reg_subid; },
						InvalidOid);
	}
	else if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		for (WriteBuffer *b = buffers, *next; b; b = next)
		{
			next = b->next;
			if (b->owner == mySubid)
				unlink_buffer(b);
		}
		// Entries whose rows are gone go first. Those left that this subtransaction had registered
		// belong to a surviving owner and are marked to be registered again.
		drop_tracked_if([](TrackedRegistration *t, Oid sub) { return t->reg.owner_subid == sub; }, (Oid) mySubid);
		for (TrackedRegistration *t = tracked; t; t = t->next)
			if (t->reg.reg_subid == mySubid)
				t->reg.reg_subid = InvalidSubTransactionId;
	}
}

void
writer_xact_callback(XactEvent event, void *)
{
	switch (event)
	{
		// Last point at which catalog rows can still be written. All subtransactions have ended,
		// so the flushes run in the owner itself and add nothing to tracked.
		case XACT_EVENT_PRE_COMMIT:
		case XACT_EVENT_PRE_PREPARE:
			if (tracked)
				process_pending_registrations(InvalidOid);
			while (buffers)
			{
				WriteBuffer *b = buffers;
				Relation	rel = RelationIdGetRelation(b->relid);

				// The relation no longer exists, so its rows have nowhere to go. Each pass removes
				// the head of the list, which is what ends the loop.
				if (!RelationIsValid(rel))
				{
					unlink_buffer(b);
					continue;
				}
				flush_buffer(rel, b);
				RelationClose(rel);
			}
			break;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PARALLEL_COMMIT:
		case XACT_EVENT_ABORT:
		case XACT_EVENT_PARALLEL_ABORT:
		case XACT_EVENT_PREPARE:
			// Only the pointers are reset; the memory goes with TopTransactionContext.
			buffers = nullptr;
			tracked = nullptr;
			options_for_relid = options_from_relid = InvalidOid;
			break;
		default:
			break;
	}
}

// Tests against nrows, not reserved, so a number that is claimed but not yet used is not found.
WriteBuffer *
buffer_holding(Oid relid, uint64 rownum)
{
	for (WriteBuffer *b = buffers; b; b = b->next)
		if (b->relid == relid && rownum >= b->first_row && rownum < b->first_row + b->nrows)
			return b;
	return nullptr;
}

}							/* namespace */

void
columnar_set_rewrite_options_source(Oid newrelid, Oid oldrelid)
{
	options_for_relid = newrelid;
	options_from_relid = oldrelid;
}

// May be called repeatedly; the flag keeps the callbacks from being registered, and so run, twice
// in a backend.
void
columnar_writer_init(void)
{
	if (writer_initialised)
		return;
	RegisterXactCallback(writer_xact_callback, NULL);
	RegisterSubXactCallback(writer_subxact_callback, NULL);
	writer_initialised = true;
}

// Appends the null bitmap and the packed non-null values to the two strings. Nulls take no room in
// data, so a reader needs the bitmap to match values to rows. A varlena must not be an external
// pointer, which would be copied as a mere reference; the insert path fetches those beforehand.
void
columnar_encode_chunk(Form_pg_attribute attr, const Datum *values, const bool *nulls, int nrows,
					  StringInfo exists, StringInfo data)
{
	bool		anynull = false;

	for (int i = 0; i < nrows; i++)
		anynull |= nulls[i];
	// Without nulls the bitmap is left out altogether. For the values 5, NULL, 7 it is one byte
	// with bits 0 and 2 set, 0x05.
	if (anynull)
	{
		int			len = (nrows + 7) / 8;
		int			start = exists->len;

		enlargeStringInfo(exists, len);
		memset(exists->data + start, 0, len);
		for (int i = 0; i < nrows; i++)
			if (!nulls[i])
				exists->data[start + i / 8] |= (char) (1 << (i % 8));
		exists->len += len;
		exists->data[exists->len] = '\0';
	}
	// Alignment is counted from here, so the layout does not depend on what data already held.
	int			base = data->len;

	for (int i = 0; i < nrows; i++)
	{
		if (nulls[i])
			continue;
		Datum		v = values[i];

		if (attr->attlen > 0)
		{
			int			off = att_align_nominal(data->len - base, attr->attalign);

			/* the padding is zero bytes, which readers step over by alignment */
			while (data->len - base < off)
				appendStringInfoChar(data, '\0');
			// Makes room for the value and a trailing zero byte. It may move the string, so dst is
			// taken only afterwards.
			enlargeStringInfo(data, attr->attlen);
			char	   *dst = data->data + data->len;

			if (attr->attbyval)
				store_att_byval(dst, v, attr->attlen);
			else
				memcpy(dst, DatumGetPointer(v), attr->attlen);
			data->len += attr->attlen;
			data->data[data->len] = '\0';
		}
		else if (attr->attlen == -1)
		{
			const char *p = DatumGetPointer(v);

			// A short header needs no alignment and is copied as is. The next branch takes values
			// that need four bytes: those of plain storage, and payloads over 126 bytes. A payload
			// of 126 bytes therefore packs into 127, while one of 127 takes 131 plus padding.
			if (VARATT_IS_SHORT(p) && may_pack(attr))
				appendBinaryStringInfo(data, p, VARSIZE_SHORT(p));
			else if (VARATT_IS_SHORT(p) || (VARATT_IS_4B_U(p) && !may_pack(attr)) ||
					 (VARATT_IS_4B_U(p) && VARSIZE(p) - VARHDRSZ > VARATT_SHORT_MAX - VARHDRSZ_SHORT))
			{
				/* four-byte header form, aligned */
				uint32		dlen = VARSIZE_ANY_EXHDR(p);
				int			off = att_align_nominal(data->len - base, attr->attalign);

				while (data->len - base < off)
					appendStringInfoChar(data, '\0');
				enlargeStringInfo(data, dlen + VARHDRSZ);
				SET_VARSIZE(data->data + data->len, dlen + VARHDRSZ);
				memcpy(data->data + data->len + VARHDRSZ, VARDATA_ANY(p), dlen);
				data->len += dlen + VARHDRSZ;
				data->data[data->len] = '\0';
			}
			else if (VARATT_IS_4B_U(p))
			{
				uint32		dlen = VARSIZE(p) - VARHDRSZ;
				char		hdr;

				// The one-byte header counts itself, so a 10-byte payload is stored with length
				// 11. It is never zero, which keeps it distinct from padding.
				SET_VARSIZE_SHORT(&hdr, dlen + VARHDRSZ_SHORT);
				appendStringInfoChar(data, hdr);
				appendBinaryStringInfo(data, VARDATA(p), dlen);
			}
			else
			{
				/* compressed inline: copied whole with its header */
				int			off = att_align_nominal(data->len - base, attr->attalign);

				while (data->len - base < off)
					appendStringInfoChar(data, '\0');
				appendBinaryStringInfo(data, p, VARSIZE_ANY(p));
			}
		}
		else
			appendBinaryStringInfo(data, DatumGetCString(v), strlen(DatumGetCString(v)) + 1);
	}
}

void
columnar_insert_slot(Relation rel, TupleTableSlot *slot, CommandId cid)
{
	columnar_insert_slot_xid(rel, slot, cid, InvalidTransactionId);
}

// Adds the slot's row to the buffer of this relation and subtransaction and gives the slot its
// tid. The row may stay in memory after the return, or the whole stripe may be flushed by this
// very call.
void
columnar_insert_slot_xid(Relation rel, TupleTableSlot *slot, CommandId cid, TransactionId insert_xid)
{
	Oid			relid = RelationGetRelid(rel);
	SubTransactionId sub = GetCurrentSubTransactionId();
	int			natts = RelationGetDescr(rel)->natts;

	if (tracked)
		process_pending_registrations(relid);
	WriteBuffer *buf = nullptr;

	for (WriteBuffer *b = buffers; b; b = b->next)
		if (b->relid == relid && b->owner == sub)
		{
			buf = b;
			break;
		}
	// A change of command, inserting transaction or column count ends the stripe, since the buffer
	// holds just one of each.
	if (buf && buf->cid == cid && buf->insert_xid == insert_xid && buf->natts == natts)
	{
		if (buf->nrows >= buf->reserved)
		{
			// Doubles the claim up to the stripe limit. With a limit of 150000 it grows 1024, 2048
			// and so on to 131072, and the last step adds 18928.
			uint64		more = Min(buf->reserved, (uint64) buf->opts.stripe_row_limit - buf->reserved);

			// The extension must directly follow the claimed range, because a row's number is
			// first_row plus its position. If that fails, this stripe ends and a new buffer starts
			// elsewhere with a larger claim.
			if (buf->reserved < (uint64) buf->opts.stripe_row_limit && more > 0 &&
				columnar_extend_rows(rel, buf->first_row + buf->reserved, more))
			{
				if (buf->has_reservation)
					columnar_insert_reservation(buf->storage_id, buf->first_row + buf->reserved, more, NULL);
				buf->reserved += more;
			}
			else
			{
				// Computed before the flush, which frees buf.
				uint64		next = Max((uint64) 1024, buf->reserved * 2);

				flush_buffer(rel, buf);
				buf = create_buffer(rel, cid, insert_xid, next);
			}
		}
	}
	else
	{
		if (buf)
			flush_buffer(rel, buf);
		buf = create_buffer(rel, cid, insert_xid, 1024);
	}

	slot_getallattrs(slot);
	// The values must outlast the slot's contents, so they are copied here and stay until the
	// group is encoded.
	MemoryContext old = MemoryContextSwitchTo(buf->cg_cxt);
	int			row = buf->cur_rows;

	for (int a = 0; a < buf->natts; a++)
	{
		Form_pg_attribute attr = TupleDescAttr(buf->tupdesc, a);

		if (attr->attisdropped || a >= slot->tts_nvalid || slot->tts_isnull[a])
		{
			buf->nulls[a][row] = true;
			buf->values[a][row] = (Datum) 0;
			continue;
		}
		Datum		v = slot->tts_values[a];

		buf->nulls[a][row] = false;
		if (attr->attlen == -1)
		{
			struct varlena *p = (struct varlena *) DatumGetPointer(v);

			// Fetches an out-of-line value now, so the stripe does not depend on the toast
			// relation. A value compressed inline stays compressed.
			if (VARATT_IS_EXTERNAL(p))
				p = detoast_external_attr(p);
			else
			{
				Size		sz = VARSIZE_ANY(p);
				struct varlena *c = (struct varlena *) palloc(sz);

				memcpy(c, p, sz);
				p = c;
			}
			buf->values[a][row] = PointerGetDatum(p);
			buf->cur_bytes += VARSIZE_ANY(p);
		}
		else if (attr->attlen == -2)
		{
			buf->values[a][row] = PointerGetDatum(pstrdup(DatumGetCString(v)));
			buf->cur_bytes += strlen(DatumGetCString(v)) + 1;
		}
		else
		{
			buf->values[a][row] = datumCopy(v, attr->attbyval, attr->attlen);
			buf->cur_bytes += attr->attlen;
		}
	}
	MemoryContextSwitchTo(old);
	uint64		rownum = buf->first_row + buf->nrows;

	// The tid is final before the row reaches disk: the flush keeps first_row and the row order.
	columnar_row_to_tid(rownum, &slot->tts_tid);
	slot->tts_tableOid = relid;
	buf->cur_rows++;
	buf->nrows++;
	// Closed at once when full, since the value arrays have no slot for another row. This also
	// zeroes cur_bytes before the size checks below.
	if (buf->cur_rows >= buf->opts.chunk_group_row_limit)
		finish_chunk_group(buf);
	if (buf->nrows >= (uint64) buf->opts.stripe_row_limit || buf->cur_bytes >= CUR_BYTES_LIMIT ||
		buf->cur_bytes + buf->done_bytes > TOTAL_BYTES_LIMIT)
		flush_buffer(rel, buf);
}

void
columnar_flush_relation(Relation rel)
{
	Oid			relid = RelationGetRelid(rel);

	if (tracked)
		process_pending_registrations(relid);
	for (WriteBuffer *b = buffers, *next; b; b = next)
	{
		next = b->next;
		if (b->relid == relid)
		{
			flush_buffer(rel, b);
			next = buffers;		/* the list changed under us */
		}
	}
}

// Flushes only what the snapshot may see. Other snapshot types have no command cutoff to compare
// with, so for them everything is flushed.
void
columnar_flush_relation_visible(Relation rel, Snapshot snapshot)
{
	if (snapshot == NULL ||
		(snapshot->snapshot_type != SNAPSHOT_MVCC && snapshot->snapshot_type != SNAPSHOT_HISTORIC_MVCC))
	{
		columnar_flush_relation(rel);
		return;
	}
	Oid			relid = RelationGetRelid(rel);

	if (tracked)
		process_pending_registrations(relid);
	for (WriteBuffer *b = buffers, *next; b; b = next)
	{
		next = b->next;
		// With curcid 5, rows of command 4 are flushed and rows of command 5 stay buffered, so a
		// statement reading the table it inserts into does not cut its own stripe short.
		if (b->relid == relid && b->cid < snapshot->curcid)
		{
			flush_buffer(rel, b);
			next = buffers;
		}
	}
}

// Ends the buffers filled by one command in the current subtransaction, for whichever relations it
// wrote.
void
columnar_flush_command(CommandId cid)
{
	SubTransactionId sub = GetCurrentSubTransactionId();

	for (WriteBuffer *b = buffers, *next; b; b = next)
	{
		next = b->next;
		if (b->cid != cid || b->owner != sub)
			continue;
		Relation	rel = RelationIdGetRelation(b->relid);

		if (!RelationIsValid(rel))
			continue;
		flush_buffer(rel, b);
		RelationClose(rel);
		next = buffers;
	}
}

/*
 * Parallel workers see only stripes, never this backend's buffers: before a
 * parallel query starts, every buffered row its snapshot must see goes to a
 * stripe, also rows of a statement that is still running around it.
 */
void
columnar_flush_for_parallel(CommandId curcid)
{
	if (tracked)
		process_pending_registrations(InvalidOid);
	for (WriteBuffer *b = buffers, *next; b; b = next)
	{
		next = b->next;
		if (b->cid >= curcid)
			continue;
		Relation	rel = RelationIdGetRelation(b->relid);

		if (!RelationIsValid(rel))
			continue;
		flush_buffer(rel, b);
		RelationClose(rel);
		next = buffers;
	}
}

// Throws the buffered rows away unwritten. The tracked registrations must go too, or the
// pre-commit step could register stripes of the discarded contents again.
void
columnar_discard_relation(Oid relid)
{
	for (WriteBuffer *b = buffers, *next; b; b = next)
	{
		next = b->next;
		if (b->relid == relid)
			unlink_buffer(b);
	}
	drop_tracked_if([](TrackedRegistration *t, Oid r) { return t->reg.relid == r; }, relid);
}

// Decides by row number alone; neither the command id nor the list of killed rows is consulted.
bool
columnar_buffered_row_owned(Oid relid, uint64 rownum)
{
	return buffer_holding(relid, rownum) != nullptr;
}

// Rebuilds one row from memory, from the encoded chunks if its group is closed and otherwise from
// the value arrays. Returns false if the row is not buffered, was killed, or comes from a command
// the MVCC snapshot does not see.
bool
columnar_fetch_buffered_row(Relation rel, uint64 rownum, Snapshot snapshot, TupleTableSlot *slot)
{
	WriteBuffer *buf = buffer_holding(RelationGetRelid(rel), rownum);

	if (!buf)
		return false;
	if (snapshot &&
		(snapshot->snapshot_type == SNAPSHOT_MVCC || snapshot->snapshot_type == SNAPSHOT_HISTORIC_MVCC) &&
		buf->cid >= snapshot->curcid)
		return false;
	uint64		idx = rownum - buf->first_row;

	for (int i = 0; i < buf->ndead; i++)
		if (buf->dead[i] == idx)
			return false;
	// Each column of a closed group is decoded whole to obtain one value, so the scratch memory is
	// kept apart and freed in one go.
	MemoryContext tmp = AllocSetContextCreate(CurrentMemoryContext, "columnar buffered fetch",
											  ALLOCSET_DEFAULT_SIZES);
	MemoryContext old = MemoryContextSwitchTo(tmp);
	int			limit = buf->opts.chunk_group_row_limit;
	int			g = (int) (idx / limit);
	int			r = (int) (idx % limit);
	TupleDesc	sdesc = slot->tts_tupleDescriptor;

	ExecClearTuple(slot);
	for (int a = 0; a < sdesc->natts; a++)
	{
		slot->tts_isnull[a] = true;
		slot->tts_values[a] = (Datum) 0;
		// Columns the buffer does not know, or had as dropped, read as NULL.
		if (a >= buf->natts || TupleDescAttr(buf->tupdesc, a)->attisdropped)
			continue;
		if (g < buf->ncg_done)
		{
			EncodedChunk *ec = &buf->done[g * buf->natts + a];

			if (ec->value_count == 0)
				continue;
			char	   *raw = ec->data;

			if (ec->compression != COLUMNAR_COMPRESSION_NONE)
			{
				raw = (char *) palloc(ec->raw_len + 1);
				columnar_decompress(ec->compression, ec->data, ec->data_len, raw, ec->raw_len);
			}
			Datum	   *vals = (Datum *) palloc(sizeof(Datum) * limit);
			bool	   *nulls = (bool *) palloc(sizeof(bool) * limit);

			// Decoding limit rows is right because a closed group in a live buffer is always full.
			columnar_decode_chunk(TupleDescAttr(buf->tupdesc, a), ec->exists, ec->exists_len, raw,
								  ec->raw_len, limit, vals, nulls);
			slot->tts_isnull[a] = nulls[r];
			slot->tts_values[a] = vals[r];
		}
		else
		{
			slot->tts_isnull[a] = buf->nulls[a][r];
			slot->tts_values[a] = buf->values[a][r];
		}
	}
	ExecStoreVirtualTuple(slot);
	MemoryContextSwitchTo(old);
	// The values may still point into tmp or the buffer, so the slot must take its own copy before
	// tmp is deleted.
	ExecMaterializeSlot(slot);
	MemoryContextDelete(tmp);
	// Set only now, since ExecClearTuple above invalidates the slot's tid.
	columnar_row_to_tid(rownum, &slot->tts_tid);
	slot->tts_tableOid = RelationGetRelid(rel);
	return true;
}

// Marks a still buffered row as dead in memory, to be written into the stripe's mask at the flush.
// A row no longer buffered is killed through the stored stripe instead.
void
columnar_kill_inserted_row(Relation rel, ItemPointer tid)
{
	uint64		rownum = columnar_tid_to_row(tid);
	WriteBuffer *buf = buffer_holding(RelationGetRelid(rel), rownum);

	if (buf)
	{
		if (buf->ndead == buf->dead_cap)
		{
			// Grows 8, 16, 32 and so on. The first allocation names buf->cxt and repalloc stays in
			// that context, so the list lives exactly as long as the buffer.
			buf->dead_cap = buf->dead_cap ? buf->dead_cap * 2 : 8;
			buf->dead = buf->dead
				? (uint64 *) repalloc(buf->dead, sizeof(uint64) * buf->dead_cap)
				: (uint64 *) MemoryContextAlloc(buf->cxt, sizeof(uint64) * buf->dead_cap);
		}
		buf->dead[buf->ndead++] = rownum - buf->first_row;
		return;
	}
	columnar_row_kill(rel, columnar_storage_id(rel), rownum);
}
