/*
 * columnar_reader.cpp: reading rows back out of stripes, sequentially (one
 * chunk group at a time, only the needed columns, skipping groups that the
 * bounds or the deleted bits rule out) and by row number through a small
 * cache of decoded chunk groups.
 *
 * Rows come back as virtual tuples whose values point into memory this
 * file owns; callers that keep a row beyond the next read materialise it.
 */
#include "stripestore.h"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "miscadmin.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "varatt.h"
}

/* ---------------------------------------------------------------- decoding */

void
columnar_decode_chunk(Form_pg_attribute attr, const char *exists, uint32 exists_len,
					  const char *data, uint32 data_len, int nrows, Datum *values, bool *nulls)
{
	// Offset of the next value in data. A NULL row stores no bytes, so it leaves off where it is.
	uint32		off = 0;

	/*
	 * The common chunk of a fixed-width by-value column without NULLs is a
	 * plain array: its values sit one length apart when the length is a
	 * multiple of the alignment. Read it in one pass without the per-value
	 * checks; a chunk too short for its rows takes the careful loop below,
	 * which reports where it ends.
	 */
	if (exists_len == 0 && attr->attbyval && attr->attlen > 0 && nrows > 0 &&
		attr->attlen % (int) att_align_nominal(1, attr->attalign) == 0 &&
		(uint64) nrows * attr->attlen <= data_len)
	{
		memset(nulls, false, sizeof(bool) * nrows);
		switch (attr->attlen)
		{
			case 8:
				for (int i = 0; i < nrows; i++)
				{
					int64		v;

					memcpy(&v, data + (size_t) i * 8, 8);
					values[i] = Int64GetDatum(v);
				}
				return;
			case 4:
				for (int i = 0; i < nrows; i++)
				{
					int32		v;

					memcpy(&v, data + (size_t) i * 4, 4);
					values[i] = Int32GetDatum(v);
				}
				return;
			case 2:
				for (int i = 0; i < nrows; i++)
				{
					int16		v;

					memcpy(&v, data + (size_t) i * 2, 2);
					values[i] = Int16GetDatum(v);
				}
				return;
			case 1:
				for (int i = 0; i < nrows; i++)
					values[i] = CharGetDatum(data[i]);
				return;
			// A by-value column of another width falls through to the loop below, which writes
			// values and nulls again from row 0.
			default:
				break;
		}
	}

	for (int i = 0; i < nrows; i++)
	{
		// One bit per row, lowest bit first, and a set bit means a value is stored: row 10 is bit
		// 2 of byte 1. An exists_len of zero stands for a chunk without NULLs, so exists may then
		// be a null pointer.
		if (exists_len > 0 && ((((const uint8 *) exists)[i / 8] >> (i % 8)) & 1) == 0)
		{
			nulls[i] = true;
			values[i] = (Datum) 0;
			continue;
		}
		if (off >= data_len)
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar: chunk of column \"%s\" is truncated", NameStr(attr->attname))));
		// Fixed-width values are padded to their alignment: a 4-byte aligned value at offset 5 is
		// read at 8. For a varlena, a nonzero byte at off is either a short header, which is
		// stored unaligned, or a long header already in place; a zero byte may be padding, so the
		// offset is rounded up. C strings are taken where they lie.
		if (attr->attlen > 0 || (attr->attlen == -1 && data[off] == 0))
			off = att_align_nominal(off, attr->attalign);
		// The padding step can move off past the end, so it is tested again before p is read.
		if (off >= data_len)
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar: chunk of column \"%s\" is truncated", NameStr(attr->attname))));
		const char *p = data + off;
		// 64 bits wide so that off + len below cannot wrap for a damaged length.
		uint64		len;

		if (attr->attlen > 0)
			len = attr->attlen;
		else if (attr->attlen == -1)
		{
			/*
			 * The writer never stores out-of-line pointers; one found in a
			 * chunk is damage, and following it would read arbitrary memory.
			 */
			if (VARATT_IS_1B_E(p))
				len = data_len + 1;
			else if (!VARATT_IS_1B(p) && off + VARHDRSZ > data_len)
				len = data_len + 1;
			else
				len = VARSIZE_ANY(p);
		}
		else
			len = strnlen(p, data_len - off) + 1;
		// The failure paths above all land here. An unterminated C string gets the remaining bytes
		// plus one and so overshoots, and data_len + 1 marks a bad varlena. A zero length, as from
		// a zeroed long header, must be refused too, because off would not advance.
		if ((uint64) off + len > data_len || len == 0)
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar: chunk of column \"%s\" is corrupt", NameStr(attr->attname))));
		nulls[i] = false;
		// By-value data is copied into the Datum, while a by-reference value becomes a pointer
		// into data. The raw buffer therefore has to live as long as the values array.
		values[i] = fetch_att(p, attr->attbyval, attr->attlen);
		off += (uint32) len;
	}
}

/*
 * A buffer of at least want bytes: the scan's kept one, grown (never
 * shrunk) in its context, or a fresh one in the current context.
 */
static char *
decode_space(char **buf, uint32 *cap, uint32 want, MemoryContext buf_cxt)
{
	// Without a kept buffer cap may be null as well, so this test must come before cap is read.
	// Asking for at least one byte gives the caller a usable pointer even for an empty chunk.
	if (buf == NULL)
		return (char *) palloc(Max(want, 1));
	if (*cap < Max(want, 1))
	{
		// The old contents are dropped rather than copied, because callers fill the buffer from
		// its start. Capacity at least doubles on growth: a request for 100 bytes against a
		// capacity of 80 allocates 160.
		if (*buf != NULL)
			pfree(*buf);
		*cap = Max(Max(want, 1), *cap * 2);
		*buf = (char *) MemoryContextAlloc(buf_cxt, *cap);
	}
	return *buf;
}

// With no kept buffers, every array and byte buffer comes from the caller's current context.
// fetcher_load_cg depends on this to place a whole decoded group in the context of one cache slot.
void
columnar_load_chunk_group(Relation rel, TupleDesc tupdesc, const ColumnarStripe *stripe,
						  const ColumnarChunk *chunks, int cg, const bool *needed,
						  ColumnarChunkGroupData *out, BufferAccessStrategy strategy)
{
	columnar_load_chunk_group_into(rel, tupdesc, stripe, chunks, cg, needed, out, strategy, NULL, NULL);
}

/*
 * Decodes the needed columns of one chunk group; the others are left NULL
 * in out and their chunks are never read. With bufs the decoded values
 * live in the scan's kept buffers, valid until the next group is loaded.
 */
void
columnar_load_chunk_group_into(Relation rel, TupleDesc tupdesc, const ColumnarStripe *stripe,
							   const ColumnarChunk *chunks, int cg, const bool *needed,
							   ColumnarChunkGroupData *out, BufferAccessStrategy strategy,
							   ColumnarDecodeBuf *bufs, MemoryContext buf_cxt)
{
	int			n = columnar_chunk_group_rows(stripe, cg);
	int			natts = tupdesc->natts;

	out->nrows = n;
	// The pointer arrays come from the current context even when bufs is given; only the decoded
	// data lives in buf_cxt. Zeroing matters, since a null column pointer is how next_chunk_group
	// and fetcher_store_row recognise a column that was not decoded.
	out->values = (Datum **) palloc0(sizeof(Datum *) * Max(natts, 1));
	out->nulls = (bool **) palloc0(sizeof(bool *) * Max(natts, 1));
	for (int a = 0; a < natts; a++)
	{
		if (needed && !needed[a])
			continue;
		Form_pg_attribute attr = TupleDescAttr(tupdesc, a);
		ColumnarDecodeBuf *b = bufs ? &bufs[a] : NULL;
		Datum	   *vals;
		bool	   *nulls;

		if (b != NULL)
		{
			if (b->rows < Max(n, 1))
			{
				if (b->values != NULL)
				{
					pfree(b->values);
					pfree(b->nulls);
				}
				b->rows = Max(n, 1);
				b->values = (Datum *) MemoryContextAlloc(buf_cxt, sizeof(Datum) * b->rows);
				b->nulls = (bool *) MemoryContextAlloc(buf_cxt, sizeof(bool) * b->rows);
			}
			vals = b->values;
			nulls = b->nulls;
		}
		else
		{
			vals = (Datum *) palloc0(sizeof(Datum) * Max(n, 1));
			nulls = (bool *) palloc(sizeof(bool) * Max(n, 1));
		}

		out->values[a] = vals;
		out->nulls[a] = nulls;
		// Only nulls is filled here and for a chunk with no values. A kept values array can still
		// hold datums from an earlier group, so readers must look at nulls before using a value.
		if (attr->attisdropped)
		{
			memset(nulls, true, sizeof(bool) * Max(n, 1));
			continue;
		}
		// The stripe has fewer columns than the table now has, so there is no chunk to read and
		// every row shares the column's missing value, or NULL if it has none. Attribute numbers
		// start at 1, hence a + 1.
		if (a >= stripe->column_count)
		{
			bool		isnull;
			Datum		d = getmissingattr(tupdesc, a + 1, &isnull);

			for (int i = 0; i < n; i++)
			{
				vals[i] = d;
				nulls[i] = isnull;
			}
			continue;
		}
		// chunks is a flat array with natts entries per chunk group: with 5 columns, group 2 and a
		// = 3 give entry 13. The stride has to match the one used by whoever filled the array.
		const ColumnarChunk *c = &chunks[cg * natts + a];

		if (!c->present)
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar: missing chunk metadata for column %d of stripe %llu",
								   a + 1, (unsigned long long) stripe->stripe_id)));
		if (c->value_count == 0)
		{
			memset(nulls, true, sizeof(bool) * Max(n, 1));
			continue;
		}
		// The exists bitmap comes first at this position and the value bytes follow it directly.
		uint64		pos = stripe->file_offset + c->chunk_offset;
		char	   *exists = NULL;

		if (c->exists_length > 0)
		{
			exists = decode_space(b ? &b->exists : NULL, b ? &b->exists_cap : NULL,
								  c->exists_length, buf_cxt);
			columnar_read_bytes(rel, pos, exists, c->exists_length, strategy);
			// columnar_decode_chunk tests bits without checking the bitmap's length, so a bitmap
			// too small for n rows must be stopped here. For 10 rows at least 2 bytes are needed.
			if (c->exists_length < (uint32) (n + 7) / 8)
				ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
								errmsg("columnar: chunk of column \"%s\" is truncated", NameStr(attr->attname))));
		}
		char	   *stored = decode_space(b ? &b->stored : NULL, b ? &b->stored_cap : NULL,
										  c->value_length, buf_cxt);

		columnar_read_bytes(rel, pos + c->exists_length, stored, c->value_length, strategy);
		char	   *raw = stored;

		// Decoded values may point into raw, so raw has to stay, but the compressed bytes are
		// finished with after decompression and are freed unless they sit in a kept buffer. For an
		// uncompressed chunk raw and stored are the same memory, which must not be freed.
		if (c->compression != COLUMNAR_COMPRESSION_NONE)
		{
			raw = decode_space(b ? &b->raw : NULL, b ? &b->raw_cap : NULL, c->value_raw_length, buf_cxt);
			columnar_decompress(c->compression, stored, c->value_length, raw, c->value_raw_length);
			if (b == NULL)
				pfree(stored);
		}
		else if (c->value_length != c->value_raw_length)
			columnar_decompress(COLUMNAR_COMPRESSION_NONE, stored, c->value_length, raw, c->value_raw_length);
		columnar_decode_chunk(attr, exists, c->exists_length, raw, c->value_raw_length, n, vals, nulls);
	}
}

/* ------------------------------------------------------- sequential reader */

ColumnarReadState *
columnar_begin_read(Relation rel, Snapshot snapshot, const bool *needed, MemoryContext cxt)
{
	MemoryContext old = MemoryContextSwitchTo(cxt);
	ColumnarReadState *rs = (ColumnarReadState *) palloc0(sizeof(ColumnarReadState));

	rs->rel = rel;
	rs->snapshot = snapshot;
	rs->tupdesc = RelationGetDescr(rel);
	rs->natts = rs->tupdesc->natts;
	rs->needed = (bool *) palloc(sizeof(bool) * Max(rs->natts, 1));
	for (int a = 0; a < rs->natts; a++)
		rs->needed[a] = needed ? needed[a] : true;
	// A null snapshot or SNAPSHOT_ANY returns deleted rows as well. This flag also decides in
	// load_stripe which deletion bits are loaded.
	rs->ignore_masks = snapshot == NULL || snapshot->snapshot_type == SNAPSHOT_ANY;
	columnar_get_storage(rel, &rs->storage);
	rs->stripes = columnar_load_stripes(&rs->storage, snapshot, &rs->nstripes);
	rs->cur_stripe = -1;
	// Three lifetimes are kept apart: stripe_cxt holds chunk metadata and deletion bits and is
	// reset per stripe, cg_cxt holds the pointer arrays of one group, and buf_cxt keeps the decode
	// buffers across groups so that they can be reused.
	rs->stripe_cxt = AllocSetContextCreate(cxt, "columnar stripe", ALLOCSET_DEFAULT_SIZES);
	rs->cg_cxt = AllocSetContextCreate(cxt, "columnar chunk group", ALLOCSET_DEFAULT_SIZES);
	rs->buf_cxt = AllocSetContextCreate(cxt, "columnar decode buffers", ALLOCSET_DEFAULT_SIZES);
	rs->bufs = (ColumnarDecodeBuf *) MemoryContextAllocZero(rs->buf_cxt,
															sizeof(ColumnarDecodeBuf) * Max(rs->natts, 1));
	rs->copy_atts = (int *) palloc(sizeof(int) * Max(rs->natts, 1));
	MemoryContextSwitchTo(old);
	return rs;
}

void
columnar_set_skip_keys(ColumnarReadState *rs, ColumnarSkipKey *keys, int nkeys)
{
	// The array is referenced, not copied, so it must outlive the scan. Set the keys before the
	// first read: load_stripe consults them to decide which columns' chunk metadata to load, and a
	// key whose chunk is not marked present filters nothing.
	rs->skip_keys = keys;
	rs->nskip_keys = nkeys;
}

static void
load_stripe(ColumnarReadState *rs)
{
	const ColumnarStripe *s = &rs->stripes[rs->cur_stripe];

	MemoryContextReset(rs->stripe_cxt);
	MemoryContextReset(rs->cg_cxt);
	MemoryContext old = MemoryContextSwitchTo(rs->stripe_cxt);
	bool	   *cols = (bool *) palloc(sizeof(bool) * Max(rs->natts, 1));

	// Key columns are added to the needed ones so that their bounds are available to
	// group_removed_by_keys. Their values are still not decoded unless the scan needs them, since
	// decoding goes by rs->needed.
	memcpy(cols, rs->needed, sizeof(bool) * rs->natts);
	for (int k = 0; k < rs->nskip_keys; k++)
		if (rs->skip_keys[k].attno >= 1 && rs->skip_keys[k].attno <= rs->natts)
			cols[rs->skip_keys[k].attno - 1] = true;
	rs->chunks = (ColumnarChunk *) palloc0(sizeof(ColumnarChunk) * Max(rs->natts * s->chunk_group_count, 1));
	columnar_load_chunks(rs->storage.storage_id, s, rs->tupdesc, cols, -1, rs->chunks);
	// A normal scan loads the deletions its snapshot sees. A scan that ignores them loads them
	// under SnapshotSelf only when report_deleted asks for it, and then just to set row_deleted on
	// the rows it returns.
	if (!rs->ignore_masks)
		rs->deleted = columnar_load_deleted(&rs->storage, s, rs->snapshot, -1);
	else if (rs->report_deleted)
		rs->deleted = columnar_load_deleted(&rs->storage, s, SnapshotSelf, -1);
	else
		rs->deleted = NULL;
	MemoryContextSwitchTo(old);
	// One before the first group, because next_chunk_group starts at cur_cg + 1.
	// columnar_read_seek overwrites this after the stripe is loaded.
	rs->cur_cg = -1;
	rs->cg_loaded = false;
	rs->cg.nrows = 0;
	rs->cur_row = 0;
}

static bool
group_removed_by_keys(ColumnarReadState *rs, const ColumnarStripe *s, int cg)
{
	// The keys are combined with AND, so one key that no row can meet is enough to drop the group.
	// A key that cannot be judged is passed over, which keeps the group.
	for (int k = 0; k < rs->nskip_keys; k++)
	{
		ColumnarSkipKey *key = &rs->skip_keys[k];

		// A column newer than the stripe has no chunk or bounds here, as its rows take the missing
		// value, so the key cannot rule anything out.
		if (key->attno < 1 || key->attno > s->column_count || key->attno > rs->natts)
			continue;
		const ColumnarChunk *c = &rs->chunks[cg * rs->natts + key->attno - 1];

		if (!c->present)
			continue;
		// Every row is NULL in this column. Dropping the group is right only for keys that a NULL
		// cannot satisfy, so no other kind may be put in skip_keys.
		if (c->value_count == 0)
			return true;
		if (!c->has_minmax)
			continue;
		// The group survives if min <= value, and for have_ge if max >= value. With bounds 10 to
		// 20, a have_le key of 5 fails on 10 <= 5 and a have_ge key of 25 fails on 20 >= 25;
		// either one removes the group.
		if (key->have_le &&
			!DatumGetBool(FunctionCall2Coll(&key->le_fn, key->collation, c->min_value, key->value)))
			return true;
		if (key->have_ge &&
			!DatumGetBool(FunctionCall2Coll(&key->ge_fn, key->collation, c->max_value, key->value)))
			return true;
	}
	return false;
}

static bool
next_chunk_group(ColumnarReadState *rs)
{
	const ColumnarStripe *s = &rs->stripes[rs->cur_stripe];

	for (int cg = rs->cur_cg + 1; cg < s->chunk_group_count; cg++)
	{
		rs->cur_cg = cg;
		rs->cg_loaded = false;
		int			n = columnar_chunk_group_rows(s, cg);
		uint64		start = s->first_row + (uint64) cg * s->chunk_group_row_limit;

		// max_row is exclusive, and zero means that no range is set. A group holding rows 1000 to
		// 1999 is kept for the range 1500 to 1600 because 1500 < 2000 and 1000 < 1600.
		if (rs->max_row != 0 && !(rs->min_row < start + n && start < rs->max_row))
			continue;
		// A group whose rows are all deleted is skipped before any of its data is read. This must
		// not happen when masks are ignored, since that scan has to return those rows.
		if (!rs->ignore_masks && rs->deleted && rs->deleted[cg] &&
			columnar_count_deleted(rs->deleted[cg], n) == (uint64) n)
			continue;
		if (rs->nskip_keys > 0 && columnar_enable_chunk_group_filtering &&
			group_removed_by_keys(rs, s, cg))
		{
			rs->chunk_groups_removed++;
			if (rs->shared_removed)
				pg_atomic_fetch_add_u64(rs->shared_removed, 1);
			continue;
		}
		MemoryContextReset(rs->cg_cxt);
		MemoryContext old = MemoryContextSwitchTo(rs->cg_cxt);

		columnar_load_chunk_group_into(rs->rel, rs->tupdesc, s, rs->chunks, cg, rs->needed, &rs->cg,
									   rs->strategy, rs->bufs, rs->buf_cxt);
		MemoryContextSwitchTo(old);
		// Lists the decoded columns in ascending order. columnar_read_next_row relies on that
		// order when it stops at the first column beyond the slot's width.
		rs->ncopy = 0;
		for (int a = 0; a < rs->natts; a++)
			if (rs->cg.values[a] != NULL)
				rs->copy_atts[rs->ncopy++] = a;
		rs->primed_slot = NULL;
		rs->cg_loaded = true;
		rs->cur_row = 0;
		return true;
	}
	return false;
}

static bool
claim_stripe(ColumnarReadState *rs)
{
	// Stripes are taken until one has a chunk group that survives the filters, so a true result
	// means a group is loaded and ready.
	for (;;)
	{
		int64		index;

		// In a parallel scan the atomic counter gives each stripe index to one participant only;
		// otherwise the scan's own position is used.
		if (rs->parallel_next)
			index = (int64) pg_atomic_fetch_add_u64(rs->parallel_next, 1);
		else
			index = rs->stripe_pos++;
		// Stopping at the first stripe past the range assumes stripes are sorted by first_row, as
		// the binary search in columnar_read_seek does too.
		if (index >= rs->nstripes ||
			(rs->max_row != 0 && rs->stripes[index].first_row >= rs->max_row))
		{
			rs->cur_stripe = -1;
			rs->range_done = rs->max_row != 0;
			return false;
		}
		rs->cur_stripe = (int) index;
		load_stripe(rs);
		if (next_chunk_group(rs))
			return true;
	}
}

bool
columnar_read_next_row(ColumnarReadState *rs, TupleTableSlot *slot)
{
	if (!rs->tupdesc_set)
	{
		rs->tupdesc_set = true;
		if (slot->tts_tupleDescriptor->natts == rs->natts)
			rs->tupdesc = slot->tts_tupleDescriptor;
	}
	if (rs->range_done)
		return false;
	for (;;)
	{
		CHECK_FOR_INTERRUPTS();
		if (rs->cur_stripe < 0)
		{
			if (!claim_stripe(rs))
				return false;
		}
		// After a seek cur_cg is one short of the target and cg_loaded is false, so the wanted
		// group gets loaded here. The loop then starts over instead of assuming that the new group
		// has a row.
		if (!rs->cg_loaded || rs->cur_row >= rs->cg.nrows)
		{
			if (!next_chunk_group(rs))
			{
				if (!claim_stripe(rs))
					return false;
			}
			continue;
		}
		const ColumnarStripe *s = &rs->stripes[rs->cur_stripe];
		int			r = rs->cur_row;
		// With first_row 1000 and a limit of 100 rows per group, row 5 of group 2 is number 1205.
		uint64		rownum = s->first_row + (uint64) rs->cur_cg * s->chunk_group_row_limit + r;

		rs->cur_row++;
		if (rs->max_row != 0)
		{
			if (rownum >= rs->max_row)
			{
				rs->cur_row--;
				rs->range_done = true;
				return false;
			}
			// A newly loaded group starts at row 0 even after a seek, so the rows ahead of the
			// range are stepped over here.
			if (rownum < rs->min_row)
				continue;
		}
		// When masks are ignored the deleted row is still returned, and row_deleted tells the
		// caller about it.
		if (rs->deleted && rs->deleted[rs->cur_cg] && ((rs->deleted[rs->cur_cg][r / 8] >> (r % 8)) & 1))
		{
			rs->row_deleted = true;
			if (!rs->ignore_masks)
				continue;
		}
		else
			rs->row_deleted = false;
		ExecClearTuple(slot);
		int			snatts = slot->tts_tupleDescriptor->natts;

		/*
		 * The columns the scan does not read are set NULL once per chunk
		 * group and slot; each row then copies only the columns it needs.
		 */
		if (slot != rs->primed_slot)
		{
			for (int a = 0; a < snatts; a++)
			{
				slot->tts_values[a] = (Datum) 0;
				slot->tts_isnull[a] = true;
			}
			rs->primed_slot = slot;
		}
		for (int k = 0; k < rs->ncopy; k++)
		{
			int			a = rs->copy_atts[k];

			if (a >= snatts)
				break;
			slot->tts_values[a] = rs->cg.values[a][r];
			slot->tts_isnull[a] = rs->cg.nulls[a][r];
		}
		ExecStoreVirtualTuple(slot);
		columnar_row_to_tid(rownum, &slot->tts_tid);
		slot->tts_tableOid = RelationGetRelid(rs->rel);
		return true;
	}
}

void
columnar_read_seek(ColumnarReadState *rs, uint64 lo, uint64 hi)
{
	rs->min_row = lo;
	// An empty or reversed range becomes the single row lo: 50 to 50 gives a max_row of 51. It
	// also keeps max_row above zero, which would otherwise mean no range.
	rs->max_row = Max(hi, lo + 1);
	rs->range_done = false;
	int			l = 0,
				h = rs->nstripes;

	// Finds the first stripe that ends after lo. If lo falls in a gap between stripes, this is the
	// stripe after the gap, and it counts only if it begins before max_row.
	while (l < h)
	{
		int			m = (l + h) / 2;

		if (rs->stripes[m].first_row + rs->stripes[m].row_count > lo)
			h = m;
		else
			l = m + 1;
	}
	if (l >= rs->nstripes || rs->stripes[l].first_row >= rs->max_row)
	{
		rs->range_done = true;
		return;
	}
	const ColumnarStripe *s = &rs->stripes[l];
	// With first_row 1000, a limit of 100 and lo = 1250, the target is group 2 and the start is
	// row 50. A stripe that begins at or after lo is read from its first row.
	int			target = s->first_row < lo ? (int) ((lo - s->first_row) / s->chunk_group_row_limit) : 0;
	int			start = s->first_row < lo ? (int) ((lo - s->first_row) % s->chunk_group_row_limit) : 0;

	if (rs->cur_stripe != l)
	{
		rs->cur_stripe = l;
		load_stripe(rs);
		// Must follow load_stripe, which sets cur_cg to -1. next_chunk_group then begins its
		// search at the target group.
		rs->cur_cg = target - 1;
		rs->cg_loaded = false;
		rs->cur_row = 0;
	}
	else if (rs->cg_loaded && rs->cur_cg == target)
		rs->cur_row = start;
	else
	{
		// Same stripe but another group: the chunk metadata and deletion bits stay valid, and only
		// the group position moves, backwards if need be.
		rs->cur_cg = target - 1;
		rs->cg_loaded = false;
	}
	// Lets claim_stripe carry on with the following stripe when the range runs past this one.
	rs->stripe_pos = l + 1;
}

void
columnar_rescan_read(ColumnarReadState *rs)
{
	rs->stripe_pos = 0;
	rs->cur_stripe = -1;
	rs->range_done = false;
	// chunks, deleted and the group's pointer arrays live in these contexts, so the pointers are
	// cleared below along with them. The stripe list, the decode buffers and any row range set by
	// a seek are kept.
	MemoryContextReset(rs->stripe_cxt);
	MemoryContextReset(rs->cg_cxt);
	rs->cg_loaded = false;
	rs->cg.nrows = 0;
	rs->chunks = NULL;
	rs->deleted = NULL;
}

void
columnar_end_read(ColumnarReadState *rs)
{
	MemoryContextDelete(rs->stripe_cxt);
	MemoryContextDelete(rs->cg_cxt);
}

/* ---------------------------------------------------------------- fetcher */

static inline bool
is_mvcc(Snapshot s)
{
	return s && (s->snapshot_type == SNAPSHOT_MVCC || s->snapshot_type == SNAPSHOT_HISTORIC_MVCC);
}

static void
snap_key(Snapshot s, ColumnarSnapKey *k)
{
	// The address alone does not identify an MVCC snapshot, because the same struct can be
	// refilled with new contents; xmin, xmax and curcid are therefore kept too. A key made from
	// NULL marks a stripe that was found without an MVCC snapshot.
	k->snapshot = s;
	k->xmin = is_mvcc(s) ? s->xmin : InvalidTransactionId;
	k->xmax = is_mvcc(s) ? s->xmax : InvalidTransactionId;
	k->curcid = is_mvcc(s) ? s->curcid : InvalidCommandId;
}

static bool
snap_key_matches(const ColumnarSnapKey *k, Snapshot s)
{
	if (k->snapshot != s)
		return false;
	if (is_mvcc(s))
		return k->xmin == s->xmin && k->xmax == s->xmax && k->curcid == s->curcid;
	return true;
}

ColumnarFetcher *
columnar_fetcher_create(Relation rel)
{
	// The fetcher and all its child contexts hang off this one context, so deleting it in
	// columnar_fetcher_destroy frees everything together.
	MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "columnar fetcher", ALLOCSET_DEFAULT_SIZES);
	ColumnarFetcher *f = (ColumnarFetcher *) MemoryContextAllocZero(cxt, sizeof(ColumnarFetcher));

	f->rel = rel;
	f->cxt = cxt;
	f->tmp_cxt = AllocSetContextCreate(cxt, "columnar fetcher temp", ALLOCSET_SMALL_SIZES);
	for (int i = 0; i < COLUMNAR_FETCHER_SLOTS; i++)
		f->cache[i].cxt = AllocSetContextCreate(cxt, "columnar fetcher chunk group", ALLOCSET_DEFAULT_SIZES);
	columnar_get_storage(rel, &f->storage);
	return f;
}

void
columnar_fetcher_reset(ColumnarFetcher *f)
{
	f->have_stripe = false;
	f->cur = NULL;
	for (int i = 0; i < COLUMNAR_FETCHER_SLOTS; i++)
	{
		f->cache[i].valid = false;
		f->cache[i].deleted_valid = false;
		f->cache[i].deleted = NULL;
		f->cache[i].probes = 0;
		MemoryContextReset(f->cache[i].cxt);
	}
	columnar_get_storage(f->rel, &f->storage);
}

void
columnar_fetcher_destroy(ColumnarFetcher *f)
{
	MemoryContextDelete(f->cxt);
}

static void
fetcher_load_cg(ColumnarFetcher *f, int cg)
{
	ColumnarCachedChunkGroup *victim = NULL;

	for (int i = 0; i < COLUMNAR_FETCHER_SLOTS; i++)
	{
		ColumnarCachedChunkGroup *c = &f->cache[i];

		if (c->valid && c->stripe_id == f->stripe.stripe_id && c->cg_index == cg)
		{
			c->last_used = ++f->use_counter;
			f->cur = c;
			return;
		}
	}
	// An empty slot is preferred; only when all are in use does the one with the smallest
	// last_used give way.
	for (int i = 0; i < COLUMNAR_FETCHER_SLOTS && !victim; i++)
		if (!f->cache[i].valid)
			victim = &f->cache[i];
	if (!victim)
	{
		victim = &f->cache[0];
		for (int i = 1; i < COLUMNAR_FETCHER_SLOTS; i++)
			if (f->cache[i].last_used < victim->last_used)
				victim = &f->cache[i];
	}
	// Marked invalid before its memory is reset and set valid only after the load succeeds, so an
	// error in between leaves an empty slot and not a half-filled one.
	victim->valid = false;
	victim->deleted_valid = false;
	victim->probes = 0;
	victim->deleted = NULL;
	MemoryContextReset(victim->cxt);
	MemoryContext old = MemoryContextSwitchTo(victim->cxt);
	TupleDesc	desc = RelationGetDescr(f->rel);
	// Only group cg is loaded, but the array has room for all groups because
	// columnar_load_chunk_group finds its entries at cg * natts.
	ColumnarChunk *chunks = (ColumnarChunk *) palloc0(sizeof(ColumnarChunk) * Max(desc->natts * f->stripe.chunk_group_count, 1));

	columnar_load_chunks(f->storage.storage_id, &f->stripe, desc, NULL, cg, chunks);
	columnar_load_chunk_group(f->rel, desc, &f->stripe, chunks, cg, NULL, &victim->cg, NULL);
	MemoryContextSwitchTo(old);
	victim->valid = true;
	victim->stripe_id = f->stripe.stripe_id;
	victim->cg_index = cg;
	victim->last_used = ++f->use_counter;
	f->cur = victim;
}

static void
fetcher_store_row(ColumnarFetcher *f, int r, uint64 rownum, TupleTableSlot *slot)
{
	int			natts = RelationGetDescr(f->rel)->natts;
	ColumnarChunkGroupData *cg = &f->cur->cg;

	ExecClearTuple(slot);
	for (int a = 0; a < slot->tts_tupleDescriptor->natts; a++)
	{
		if (a < natts && cg->values[a])
		{
			slot->tts_values[a] = cg->values[a][r];
			slot->tts_isnull[a] = cg->nulls[a][r];
		}
		else
		{
			slot->tts_values[a] = (Datum) 0;
			slot->tts_isnull[a] = true;
		}
	}
	ExecStoreVirtualTuple(slot);
	columnar_row_to_tid(rownum, &slot->tts_tid);
	slot->tts_tableOid = RelationGetRelid(f->rel);
}

static bool
find_stripe_self(ColumnarFetcher *f, uint64 rownum)
{
	if (f->storage.storage_id == 0)
		columnar_get_storage(f->rel, &f->storage);
	// A stripe found under an MVCC snapshot is not reused here; only one whose key was made from
	// NULL qualifies.
	if (f->have_stripe && f->stripe_snap.snapshot == NULL &&
		rownum >= f->stripe.first_row && rownum < f->stripe.first_row + f->stripe.row_count)
		return true;
	if (!columnar_find_stripe(&f->storage, rownum, SnapshotSelf, &f->stripe, NULL))
	{
		f->have_stripe = false;
		return false;
	}
	f->have_stripe = true;
	snap_key(NULL, &f->stripe_snap);
	return true;
}

bool
columnar_fetcher_find_stripe(ColumnarFetcher *f, uint64 rownum, ColumnarStripe *stripe_out)
{
	if (!find_stripe_self(f, rownum))
		return false;
	if (stripe_out)
		*stripe_out = f->stripe;
	return true;
}

bool
columnar_fetch_row_any(ColumnarFetcher *f, uint64 rownum, TupleTableSlot *slot, ColumnarStripe *stripe_out)
{
	// Deletion marks are not consulted on this path, so a deleted row is returned like a live one.
	if (!find_stripe_self(f, rownum))
		return false;
	uint64		idx = rownum - f->stripe.first_row;

	fetcher_load_cg(f, (int) (idx / f->stripe.chunk_group_row_limit));
	fetcher_store_row(f, (int) (idx % f->stripe.chunk_group_row_limit), rownum, slot);
	if (stripe_out)
		*stripe_out = f->stripe;
	return true;
}

static bool
folded_bit(ColumnarFetcher *f, int cg, int r, Snapshot snapshot)
{
	// The result is allocated in the current context; columnar_fetch_row calls this while in
	// tmp_cxt, so it is released at the next fetch.
	ColumnarDeleted *d = columnar_load_folded(&f->storage, &f->stripe, snapshot, cg, NULL);

	return d[cg] && ((d[cg][r / 8] >> (r % 8)) & 1);
}

bool
columnar_fetch_row(ColumnarFetcher *f, uint64 rownum, Snapshot snapshot, TupleTableSlot *slot, bool *all_dead)
{
	// Scratch memory is cleared at the start of a fetch, which spares each of the return paths
	// below from doing it.
	MemoryContextReset(f->tmp_cxt);
	MemoryContext old = MemoryContextSwitchTo(f->tmp_cxt);
	bool		result = false;

	if (all_dead)
		*all_dead = false;
	bool		dirty = snapshot && snapshot->snapshot_type == SNAPSHOT_DIRTY;

	if (dirty)
	{
		// For a dirty snapshot these fields are outputs: they report a transaction still inserting
		// or deleting the row, so values left from an earlier fetch must be cleared first.
		snapshot->xmin = snapshot->xmax = InvalidTransactionId;
		snapshot->speculativeToken = 0;
	}
	if (columnar_buffered_row_owned(RelationGetRelid(f->rel), rownum))
	{
		MemoryContextSwitchTo(old);
		return columnar_fetch_buffered_row(f->rel, rownum, snapshot, slot);
	}
	if (f->storage.storage_id == 0)
		columnar_get_storage(f->rel, &f->storage);
	if (f->storage.storage_id == 0)
	{
		MemoryContextSwitchTo(old);
		return false;
	}

	TransactionId inserter = InvalidTransactionId;
	bool		reuse = false;

	// A dirty fetch looks the stripe up afresh each time because it also needs the inserter, which
	// is not cached.
	if (f->have_stripe && !dirty &&
		rownum >= f->stripe.first_row && rownum < f->stripe.first_row + f->stripe.row_count)
	{
		if (is_mvcc(snapshot))
			reuse = snap_key_matches(&f->stripe_snap, snapshot);
		else
			reuse = f->stripe_snap.snapshot == NULL;
	}
	if (!reuse)
	{
		f->have_stripe = false;
		if (dirty)
		{
			// A local snapshot is used so that the lookup does not write into the caller's xmin
			// and xmax; these are set further down, once the outcome is known.
			SnapshotData private_dirty;

			InitDirtySnapshot(private_dirty);
			if (!columnar_find_stripe(&f->storage, rownum, &private_dirty, &f->stripe, &inserter))
			{
				TransactionId rx;

				// The row number is reserved by another transaction that is still running, so
				// there are no values to show yet. The fetch returns true with an all-NULL row and
				// that transaction in xmin, and the caller must look at xmin before relying on the
				// columns.
				if (columnar_row_reserved_in_progress(f->storage.storage_id, rownum, &rx) &&
					!TransactionIdIsCurrentTransactionId(rx))
				{
					snapshot->xmin = rx;
					ExecClearTuple(slot);
					for (int a = 0; a < slot->tts_tupleDescriptor->natts; a++)
						slot->tts_isnull[a] = true;
					ExecStoreVirtualTuple(slot);
					columnar_row_to_tid(rownum, &slot->tts_tid);
					slot->tts_tableOid = RelationGetRelid(f->rel);
					MemoryContextSwitchTo(old);
					return true;
				}
				MemoryContextSwitchTo(old);
				return false;
			}
			f->have_stripe = true;
			snap_key(NULL, &f->stripe_snap);
		}
		else if (is_mvcc(snapshot))
		{
			if (!columnar_find_stripe(&f->storage, rownum, snapshot, &f->stripe, NULL))
			{
				MemoryContextSwitchTo(old);
				return false;
			}
			f->have_stripe = true;
			snap_key(snapshot, &f->stripe_snap);
		}
		else
		{
			if (!columnar_find_stripe(&f->storage, rownum, SnapshotSelf, &f->stripe, NULL))
			{
				MemoryContextSwitchTo(old);
				return false;
			}
			f->have_stripe = true;
			snap_key(NULL, &f->stripe_snap);
		}
	}
	uint64		idx = rownum - f->stripe.first_row;
	int			cg = (int) (idx / f->stripe.chunk_group_row_limit);
	int			r = (int) (idx % f->stripe.chunk_group_row_limit);

	MemoryContextSwitchTo(old);
	fetcher_load_cg(f, cg);
	MemoryContextSwitchTo(f->tmp_cxt);
	ColumnarCachedChunkGroup *slotc = f->cur;

	// These snapshots get the row whether or not it is deleted, so the deletion lookup is skipped.
	if (snapshot && (snapshot->snapshot_type == SNAPSHOT_ANY ||
					 snapshot->snapshot_type == SNAPSHOT_NON_VACUUMABLE))
	{
		MemoryContextSwitchTo(old);
		fetcher_store_row(f, r, rownum, slot);
		return true;
	}
	bool		deleted;
	TransactionId deleter = InvalidTransactionId;

	if (is_mvcc(snapshot))
	{
		if (slotc->deleted_valid && snap_key_matches(&slotc->deleted_snap, snapshot))
			deleted = slotc->deleted && ((slotc->deleted[r / 8] >> (r % 8)) & 1);
		else
		{
			// The first two probes of a cached group under one snapshot check just the single row,
			// and the third loads the whole group's bits. A new snapshot sets probes to 1, the
			// next probe makes it 2, and the one after that finds 2 and clears single.
			bool		single = true;

			if (!snap_key_matches(&slotc->deleted_snap, snapshot))
			{
				snap_key(snapshot, &slotc->deleted_snap);
				slotc->deleted_valid = false;
				slotc->probes = 1;
			}
			else if (slotc->probes <= 1)
				slotc->probes++;
			else
				single = false;
			if (single)
				deleted = columnar_row_tombstoned(&f->storage, rownum, snapshot, NULL) ||
					folded_bit(f, cg, r, snapshot);
			else
			{
				ColumnarDeleted *d = columnar_load_deleted(&f->storage, &f->stripe, snapshot, cg);
				int			rows = columnar_chunk_group_rows(&f->stripe, cg);

				// Left null when the group has no deleted rows; together with deleted_valid this
				// is a cached answer, not an unknown one.
				slotc->deleted = NULL;
				if (d[cg])
				{
					// d lives in tmp_cxt, which the next fetch resets, so the bits are copied into
					// the cache slot's own context.
					slotc->deleted = (uint8 *) MemoryContextAlloc(slotc->cxt, (rows + 7) / 8);
					memcpy(slotc->deleted, d[cg], (rows + 7) / 8);
				}
				slotc->deleted_valid = true;
				deleted = slotc->deleted && ((slotc->deleted[r / 8] >> (r % 8)) & 1);
			}
		}
	}
	else
		deleted = columnar_row_tombstoned(&f->storage, rownum, snapshot, &deleter) ||
			folded_bit(f, cg, r, SnapshotSelf);

	if (!deleted)
	{
		if (dirty)
		{
			// The caller's own inserts are not reported, and neither are special ids such as the
			// frozen one, since there is nobody to wait for.
			if (TransactionIdIsValid(inserter) && !TransactionIdIsCurrentTransactionId(inserter) &&
				TransactionIdIsNormal(inserter))
				snapshot->xmin = inserter;
			if (TransactionIdIsValid(deleter))
				snapshot->xmax = deleter;
		}
		MemoryContextSwitchTo(old);
		fetcher_store_row(f, r, rownum, slot);
		result = true;
	}
	else
	{
		// Asked only for a row this snapshot sees as deleted; in the other cases all_dead keeps
		// the false set at the start.
		if (all_dead)
		{
			TransactionId x;

			*all_dead = columnar_row_dead_to_all(f->rel, &f->storage, &f->stripe, rownum, &x);
		}
		MemoryContextSwitchTo(old);
	}
	return result;
}
