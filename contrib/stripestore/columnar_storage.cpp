/*
 * columnar_storage.cpp: the metapage of a columnar relation and its stripe
 * data stream, a byte sequence spread over the pages after block 0.
 *
 * Every page change goes through a generic WAL record, one page per record,
 * so recovery and standbys replay columnar relations without a resource
 * manager of ours. This file never interprets stripe bytes.
 */
#include "stripestore.h"

extern "C" {
#include "access/generic_xlog.h"
#include "access/transam.h"
#include "catalog/namespace.h"
#include "commands/sequence.h"
#include "miscadmin.h"
#include "storage/bufpage.h"
#include "storage/lmgr.h"
#include "storage/smgr.h"
#include "utils/lsyscache.h"
#include "catalog/storage.h"
}

// The struct sits directly behind the page header of block 0, with no line pointers around it.
static inline ColumnarMetapage *
meta_of(Page page)
{
	return (ColumnarMetapage *) (page + SizeOfPageHeaderData);
}

// Returns normally for COLUMNAR_VERSION alone; each other path ends in ereport(ERROR), which does
// not return. The magic is tested first because the version field means nothing on a page that is
// not ours.
static void
check_metapage(Relation rel, const ColumnarMetapage *m)
{
	if (m->magic != COLUMNAR_MAGIC)
		ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
						errmsg("columnar relation \"%s\" has an invalid metapage",
							   RelationGetRelationName(rel))));
	if (m->version == 1)
		ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
						errmsg("columnar relation \"%s\" uses the stripestore 1.0 storage format",
							   RelationGetRelationName(rel)),
						errdetail("The stripestore 2.0 storage format is incompatible with 1.0."),
						errhint("Rewrite it with ALTER TABLE ... SET ACCESS METHOD heap using stripestore 1.0 first.")));
	if (m->version == COLUMNAR_VERSION)
		return;
	if (m->version == 2)
		ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
						errmsg("columnar relation \"%s\" has unsupported storage version %u",
							   RelationGetRelationName(rel), m->version),
						errhint("The table was written by a pre-release build of stripestore 2.0; recreate it.")));
	ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
					errmsg("columnar relation \"%s\" has unsupported storage version %u",
						   RelationGetRelationName(rel), m->version)));
}

static BlockNumber
main_fork_blocks(Relation rel)
{
	if (!smgrexists(RelationGetSmgr(rel), MAIN_FORKNUM))
		return 0;
	return RelationGetNumberOfBlocks(rel);
}

// Copies the metapage out under a share lock and checks the copy once the buffer is released.
// False means no storage has been set up yet: no main fork, no blocks, or a block 0 that is still
// all zeros.
bool
columnar_read_metapage(Relation rel, ColumnarMetapage *out)
{
	if (main_fork_blocks(rel) == 0)
		return false;
	Buffer		buf = ReadBuffer(rel, 0);

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	Page		page = BufferGetPage(buf);

	if (PageIsNew(page))
	{
		UnlockReleaseBuffer(buf);
		return false;
	}
	memcpy(out, meta_of(page), sizeof(ColumnarMetapage));
	UnlockReleaseBuffer(buf);
	check_metapage(rel, out);
	return true;
}

uint64
columnar_storage_id(Relation rel)
{
	ColumnarMetapage m;

	return columnar_read_metapage(rel, &m) ? m.storage_id : 0;
}

// RBM_ZERO_ON_ERROR turns a block that fails verification into zeros, so a damaged metapage yields
// id 0, as do a wrong magic and another version, where columnar_storage_id would raise.
// columnar_object_access relies on this to let such a table be dropped.
uint64
columnar_storage_id_noerror(Relation rel)
{
	if (main_fork_blocks(rel) == 0)
		return 0;
	Buffer		buf = ReadBufferExtended(rel, MAIN_FORKNUM, 0, RBM_ZERO_ON_ERROR, NULL);

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	Page		page = BufferGetPage(buf);
	uint64		id = 0;

	if (!PageIsNew(page))
	{
		ColumnarMetapage *m = meta_of(page);

		if (m->magic == COLUMNAR_MAGIC && m->version == COLUMNAR_VERSION)
			id = m->storage_id;
	}
	UnlockReleaseBuffer(buf);
	return id;
}

void
columnar_get_storage(Relation rel, ColumnarStorage *out)
{
	ColumnarMetapage m;

	out->storage_id = 0;
	out->rewrite_xid = InvalidTransactionId;
	if (!columnar_read_metapage(rel, &m))
		return;
	out->storage_id = m.storage_id;
	if (m.rewrite_fxid != 0)
	{
		uint64		next = U64FromFullTransactionId(ReadNextFullTransactionId());

		// The stored 64-bit xid is cut to 32 bits only while it is near the next xid. With next =
		// 0x100000010 and rewrite_fxid = 0xFFFFFFF0 the distance is 0x20, so rewrite_xid becomes
		// 0xFFFFFFF0. An older value, or one ahead of next, whose difference wraps to a huge
		// number, leaves InvalidTransactionId.
		if (next - m.rewrite_fxid <= UINT64CONST(0x3FFFFFFE))
			out->rewrite_xid = (TransactionId) (m.rewrite_fxid & 0xFFFFFFFF);
	}
}

// nextval is not undone by an abort, so an id that ends up unused simply leaves a gap.
static uint64
next_storage_id(void)
{
	Oid			nsp = get_namespace_oid("norv_columnar", true);
	Oid			seq = OidIsValid(nsp) ? get_relname_relid("storage_id_seq", nsp) : InvalidOid;

	if (!OidIsValid(seq))
		ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
						errmsg("stripestore metadata schema is missing"),
						errhint("Run ALTER EXTENSION stripestore UPDATE.")));
	return (uint64) nextval_internal(seq, false);
}

// The caller holds buf exclusively locked. Row numbers start at 1, which leaves 0 free to mean "no
// row".
static void
init_metapage(Relation rel, Buffer buf, uint64 storage_id)
{
	GenericXLogState *state = GenericXLogStart(rel);
	Page		page = GenericXLogRegisterBuffer(state, buf, GENERIC_XLOG_FULL_IMAGE);

	PageInit(page, BLCKSZ, 0);
	ColumnarMetapage *m = meta_of(page);

	memset(m, 0, sizeof(*m));
	m->magic = COLUMNAR_MAGIC;
	m->version = COLUMNAR_VERSION;
	m->storage_id = storage_id;
	m->reserved_row_number = 1;
	m->reserved_offset = 0;
	m->reserved_stripe_id = 1;
	((PageHeader) page)->pd_lower = COLUMNAR_META_LOWER;
	// Until now only a working copy of the page has changed. Finish copies it into the buffer and
	// zeroes the gap between pd_lower and pd_upper, so the struct would be wiped if pd_lower had
	// not been moved past it.
	GenericXLogFinish(state);
}

/*
 * The storage id is drawn with the content lock released: nextval may do
 * I/O and take locks of its own, which must not happen under a buffer lock.
 */
static Buffer
lock_metapage_for_update(Relation rel)
{
	if (main_fork_blocks(rel) == 0)
	{
		// Two backends can both see an empty fork and both extend it, so this block need not be
		// block 0. That is why it is released and block 0 is read afresh; a spare zeroed block is
		// initialised later by columnar_write_bytes.
		Buffer		b = ExtendBufferedRel(BMR_REL(rel), MAIN_FORKNUM, NULL, EB_LOCK_FIRST);

		UnlockReleaseBuffer(b);
	}
	Buffer		buf = ReadBuffer(rel, 0);

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	if (!PageIsNew(BufferGetPage(buf)))
	{
		check_metapage(rel, meta_of(BufferGetPage(buf)));
		return buf;
	}
	LockBuffer(buf, BUFFER_LOCK_UNLOCK);
	uint64		id = next_storage_id();

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	// Another backend may have initialised the page while the lock was released. Its metapage then
	// stands and the id drawn here is dropped.
	if (PageIsNew(BufferGetPage(buf)))
		init_metapage(rel, buf, id);
	check_metapage(rel, meta_of(BufferGetPage(buf)));
	return buf;
}

uint64
columnar_ensure_metapage(Relation rel)
{
	Buffer		buf = lock_metapage_for_update(rel);
	uint64		id = meta_of(BufferGetPage(buf))->storage_id;

	UnlockReleaseBuffer(buf);
	return id;
}

/* Runs fn on the WAL-registered image of the metapage under one record. */
template <typename Fn>
static void
update_metapage(Relation rel, Fn &&fn)
{
	// The exclusive lock is held from reading the counters until the change is finished, so two
	// backends cannot be handed the same rows, bytes or stripe id.
	Buffer		buf = lock_metapage_for_update(rel);
	GenericXLogState *state = GenericXLogStart(rel);
	Page		page = GenericXLogRegisterBuffer(state, buf, 0);

	// fn edits a working copy. When it returns false, the abort discards that copy and neither the
	// buffer nor the WAL changes.
	if (fn(meta_of(page)))
		GenericXLogFinish(state);
	else
		GenericXLogAbort(state);
	UnlockReleaseBuffer(buf);
}

// Reserves the range from first up to first + count: a counter at 1 and a count of 150000 return 1
// and leave the counter at 150001. An abort does not undo this, so row numbers can have gaps.
uint64
columnar_reserve_rows(Relation rel, uint64 count)
{
	uint64		first = 0;
	bool		exhausted = false;

	update_metapage(rel, [&](ColumnarMetapage *m) {
		// The second test catches a sum that wraps past 64 bits. A flag carries the failure out,
		// so the error is raised after the buffer has been released.
		if (m->reserved_row_number + count > COLUMNAR_ROW_NUMBER_CAP ||
			m->reserved_row_number + count < m->reserved_row_number)
		{
			exhausted = true;
			return false;
		}
		first = m->reserved_row_number;
		m->reserved_row_number += count;
		return true;
	});
	if (exhausted)
		ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
						errmsg("columnar relation \"%s\" has run out of row numbers",
							   RelationGetRelationName(rel)),
						errhint("Rewrite the table with VACUUM FULL.")));
	return first;
}

// Grows an earlier reservation in place if nobody has reserved since. With expected_next = 1001
// and count = 500, a counter of 1001 moves to 1501, while a counter of 2001 shows that another
// reservation came first and gives false.
bool
columnar_extend_rows(Relation rel, uint64 expected_next, uint64 count)
{
	bool		ok = false;

	update_metapage(rel, [&](ColumnarMetapage *m) {
		if (m->reserved_row_number != expected_next ||
			expected_next + count > COLUMNAR_ROW_NUMBER_CAP)
			return false;
		m->reserved_row_number = expected_next + count;
		ok = true;
		return true;
	});
	return ok;
}

void
columnar_reserve_stripe(Relation rel, uint64 length, uint64 nrows, uint64 *offset, uint64 *stripe_id)
{
	update_metapage(rel, [&](ColumnarMetapage *m) {
		*offset = m->reserved_offset;
		*stripe_id = m->reserved_stripe_id;
		m->reserved_offset += length;
		m->rows_written += nrows;
		m->reserved_stripe_id += 1;
		return true;
	});
}

void
columnar_set_rewrite_xid(Relation rel, FullTransactionId fxid)
{
	update_metapage(rel, [&](ColumnarMetapage *m) {
		m->rewrite_fxid = TransactionIdIsValid(XidFromFullTransactionId(fxid))
			? U64FromFullTransactionId(fxid) : 0;
		return true;
	});
}

void
columnar_set_estimates(Relation rel, uint64 live_rows, uint64 rows_written)
{
	update_metapage(rel, [&](ColumnarMetapage *m) {
		m->est_live_rows = live_rows;
		// The clamp keeps this at or below rows_written, so the difference taken in
		// columnar_relation_estimate_size starts from zero or more.
		m->est_rows_written = Min(rows_written, m->rows_written);
		return true;
	});
}

// Rounds up to whole pages and adds the metapage: offset 0 gives 1, COLUMNAR_PAGE_DATA gives 2,
// and one byte more gives 3.
BlockNumber
columnar_blocks_for_offset(uint64 offset)
{
	return (BlockNumber) ((offset + COLUMNAR_PAGE_DATA - 1) / COLUMNAR_PAGE_DATA + 1);
}

void
columnar_write_bytes(Relation rel, uint64 offset, const char *data, uint64 length)
{
	while (length > 0)
	{
		// Block 0 is the metapage, so stream byte 2 * COLUMNAR_PAGE_DATA + 10 lands in block 3 at
		// position 10. The copy then runs to the end of that page at most.
		BlockNumber block = (BlockNumber) (offset / COLUMNAR_PAGE_DATA + 1);
		uint32		p = (uint32) (offset % COLUMNAR_PAGE_DATA);
		uint32		n = (uint32) Min((uint64) (COLUMNAR_PAGE_DATA - p), length);
		Buffer		buf;

		CHECK_FOR_INTERRUPTS();
		if (block < RelationGetNumberOfBlocks(rel))
			buf = ReadBuffer(rel, block);
		else
			buf = ExtendBufferedRelTo(BMR_REL(rel), MAIN_FORKNUM, NULL, EB_CLEAR_SIZE_CACHE,
									  block + 1, RBM_NORMAL);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		// An existing block can still be all zeros, since extending to a far block also creates
		// the ones before it.
		bool		isnew = PageIsNew(BufferGetPage(buf));
		GenericXLogState *state = GenericXLogStart(rel);
		Page		page = GenericXLogRegisterBuffer(state, buf, isnew ? GENERIC_XLOG_FULL_IMAGE : 0);

		if (isnew)
			PageInit(page, BLCKSZ, 0);
		memcpy(page + SizeOfPageHeaderData + p, data, n);
		PageHeader	ph = (PageHeader) page;

		// Stripes can share a page and be written in either order, so pd_lower is raised but not
		// lowered. Lowering it would make GenericXLogFinish zero the bytes of the stripe further
		// on.
		if (ph->pd_lower < SizeOfPageHeaderData + p + n)
			ph->pd_lower = (LocationIndex) (SizeOfPageHeaderData + p + n);
		GenericXLogFinish(state);
		UnlockReleaseBuffer(buf);
		offset += n;
		data += n;
		length -= n;
	}
}

void
columnar_read_bytes(Relation rel, uint64 offset, char *dest, uint64 length, BufferAccessStrategy strategy)
{
	BlockNumber nblocks = length > 0 ? RelationGetNumberOfBlocks(rel) : 0;

	while (length > 0)
	{
		BlockNumber block = (BlockNumber) (offset / COLUMNAR_PAGE_DATA + 1);
		uint32		p = (uint32) (offset % COLUMNAR_PAGE_DATA);
		uint32		n = (uint32) Min((uint64) (COLUMNAR_PAGE_DATA - p), length);

		if (block >= nblocks)
		{
			// The size was taken before the loop, and the relation may have grown since, so it is
			// asked for again before this counts as corruption.
			nblocks = smgrnblocks(RelationGetSmgr(rel), MAIN_FORKNUM);
			if (block >= nblocks)
				ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
								errmsg("columnar relation \"%s\": stripe data beyond end of relation (block %u)",
									   RelationGetRelationName(rel), block)));
		}
		Buffer		buf = ReadBufferExtended(rel, MAIN_FORKNUM, block, RBM_NORMAL, strategy);

		LockBuffer(buf, BUFFER_LOCK_SHARE);
		Page		page = BufferGetPage(buf);

		// pd_lower marks the end of the furthest write to the page, so a smaller value means the
		// wanted bytes were not all written.
		if (PageIsNew(page) || ((PageHeader) page)->pd_lower < SizeOfPageHeaderData + p + n)
		{
			UnlockReleaseBuffer(buf);
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar relation \"%s\": stripe data missing in block %u",
								   RelationGetRelationName(rel), block)));
		}
		memcpy(dest, page + SizeOfPageHeaderData + p, n);
		UnlockReleaseBuffer(buf);
		offset += n;
		dest += n;
		length -= n;
	}
}

void
columnar_truncate_storage(Relation rel, uint64 keep_offset)
{
	BlockNumber keep = columnar_blocks_for_offset(keep_offset);

	if (RelationGetNumberOfBlocks(rel) <= keep)
		return;
	// The write position is pulled back before the pages go, and is not moved forward. keep is at
	// least 1, so the metapage survives the truncation.
	update_metapage(rel, [&](ColumnarMetapage *m) {
		if (keep_offset < m->reserved_offset)
			m->reserved_offset = keep_offset;
		return true;
	});
	RelationTruncate(rel, keep);
}
