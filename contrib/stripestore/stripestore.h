/*
 * stripestore.h: the records and calls the columnar access method's files
 * share with one another.
 *
 * Columnar rows are identified by 64-bit row numbers; storage (metapage and
 * stripe byte stream), catalog rows, write buffers, readers and row states
 * all meet through them. Nothing here is visible outside the library.
 */
#pragma once

extern "C" {
#include "postgres.h"

#include "access/genam.h"
#include "access/relscan.h"
#include "access/tableam.h"
#include "access/tupdesc.h"
#include "executor/tuptable.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "port/atomics.h"
#include "storage/bufmgr.h"
#include "storage/itemptr.h"
#include "utils/rel.h"
#include "utils/snapshot.h"
}

/* ---- storage (columnar_storage.cpp) ---- */

constexpr uint32 COLUMNAR_MAGIC = 0x434F4C4D;
constexpr uint32 COLUMNAR_VERSION = 3;
/* Virtual block width for mapping row numbers to TIDs; it has nothing to do with how many rows a
   physical page holds. 291 equals MaxHeapTuplesPerPage with 8 kB pages, the highest offset a TID
   bitmap accepts. Changing it would make TIDs already stored in indexes decode to different rows. */
constexpr uint64 COLUMNAR_ROWS_PER_BLOCK = 291;
/* Equal to (2^32 - 2) * 291 - 1. This row number maps to block 4294967293, offset 291, so numbers
   up to it stay clear of InvalidBlockNumber and fit the 32-bit block half of a TID. */
constexpr uint64 COLUMNAR_ROW_NUMBER_CAP = UINT64CONST(1249835482553);
/* Payload bytes per page once the page header is taken off. A run of 20,000 bytes starting on a
   page boundary therefore needs three pages: two full ones (16,336 bytes) and 3,664 bytes of the
   third. */
constexpr uint64 COLUMNAR_PAGE_DATA = BLCKSZ - SizeOfPageHeaderData;	/* 8168 */
/* The 24-byte page header plus the 72 bytes of ColumnarMetapage (two uint32 and eight uint64). A
   field added to that struct changes the sum, so the two must be changed together. */
constexpr uint16 COLUMNAR_META_LOWER = 96;

typedef struct ColumnarMetapage
{
	uint32		magic;
	uint32		version;
	uint64		storage_id;
	uint64		reserved_row_number;
	uint64		reserved_offset;
	uint64		reserved_stripe_id;
	/* Kept at 64 bits, epoch included, so that a value left on disk cannot be mistaken for a newer
	   transaction after the 32-bit counter wraps. ColumnarStorage carries only the 32-bit form. */
	uint64		rewrite_fxid;
	uint64		rows_written;
	uint64		est_live_rows;
	uint64		est_rows_written;
} ColumnarMetapage;

typedef struct ColumnarStorage
{
	uint64		storage_id;
	TransactionId rewrite_xid;
} ColumnarStorage;

/* Row numbers start at 0 but heap-style offsets start at 1, hence the + 1. Row 0 becomes (0,1),
   row 290 (0,291), row 291 (1,1) and row 1000 (3,128). The block cast drops high bits, so the row
   must be below 2^32 * 291. */
static inline void
columnar_row_to_tid(uint64 row, ItemPointer tid)
{
	ItemPointerSet(tid, (BlockNumber) (row / COLUMNAR_ROWS_PER_BLOCK),
				   (OffsetNumber) (row % COLUMNAR_ROWS_PER_BLOCK + 1));
}

/* Exact inverse for offsets 1 to 291: (3,128) gives 3 * 291 + 128 - 1 = 1000. Offsets are not
   checked here. (0,292) gives the same row as (1,1), and (0,0) wraps around to the largest uint64. */
static inline uint64
columnar_tid_to_row(ItemPointer tid)
{
	/* Widen before multiplying: in 32 bits the product would overflow from block 14,759,339 on. */
	return (uint64) ItemPointerGetBlockNumberNoCheck(tid) * COLUMNAR_ROWS_PER_BLOCK +
		ItemPointerGetOffsetNumberNoCheck(tid) - 1;
}

extern bool columnar_read_metapage(Relation rel, ColumnarMetapage *out);
extern uint64 columnar_storage_id(Relation rel);
extern uint64 columnar_storage_id_noerror(Relation rel);
extern void columnar_get_storage(Relation rel, ColumnarStorage *out);
extern uint64 columnar_ensure_metapage(Relation rel);
extern uint64 columnar_reserve_rows(Relation rel, uint64 count);
extern bool columnar_extend_rows(Relation rel, uint64 expected_next, uint64 count);
extern void columnar_reserve_stripe(Relation rel, uint64 length, uint64 nrows,
									uint64 *offset, uint64 *stripe_id);
extern void columnar_set_rewrite_xid(Relation rel, FullTransactionId fxid);
extern void columnar_set_estimates(Relation rel, uint64 live_rows, uint64 rows_written);
extern BlockNumber columnar_blocks_for_offset(uint64 offset);
extern void columnar_write_bytes(Relation rel, uint64 offset, const char *data, uint64 length);
extern void columnar_read_bytes(Relation rel, uint64 offset, char *dest, uint64 length,
								BufferAccessStrategy strategy);
extern void columnar_truncate_storage(Relation rel, uint64 keep_offset);

/* ---- compression (columnar_compression.cpp) ---- */

typedef enum ColumnarCompression
{
	/* These numbers travel as plain integers in ColumnarChunk and ColumnarOptions, so an existing
	   value must keep its meaning and new methods need new numbers. */
	COLUMNAR_COMPRESSION_NONE = 0,
	COLUMNAR_COMPRESSION_PGLZ = 1,
	COLUMNAR_COMPRESSION_LZ4 = 2,
	COLUMNAR_COMPRESSION_ZSTD = 3,
} ColumnarCompression;

extern const char *columnar_compression_name(int id);
extern int	columnar_compression_from_name(const char *name);
extern bool columnar_compression_available(int id);
/* The method asked for and the method used are reported separately. *used_method is the one that
   belongs with the stored bytes, because columnar_decompress() has to be told how they were
   encoded. */
extern char *columnar_compress(int method, int level, const char *src, uint32 srclen,
							   uint32 *stored_len, int *used_method);
/* The caller supplies the uncompressed size and a dest buffer of at least that size; this is why
   each chunk record keeps value_raw_length beside value_length. */
extern void columnar_decompress(int method, const char *src, uint32 srclen,
								char *dest, uint32 rawlen);

/* ---- settings (stripestore.cpp) ---- */

extern int	columnar_compression;
extern int	columnar_compression_level;
extern int	columnar_stripe_row_limit;
extern int	columnar_chunk_group_row_limit;
extern bool columnar_enable_custom_scan;
extern bool columnar_enable_chunk_group_filtering;
extern bool columnar_enable_parallel_scan;

extern const TableAmRoutine columnar_am_methods;
extern bool columnar_is_columnar_rel(Relation rel);

/* ---- metadata catalog (columnar_metadata.cpp) ---- */

typedef struct ColumnarOptions
{
	int			stripe_row_limit;
	int			chunk_group_row_limit;
	int			compression;
	int			compression_level;
} ColumnarOptions;

/* One flushed batch of consecutive rows, numbered from first_row to first_row + row_count - 1.
   With first_row 1000 and row_count 500 the last row is 1499, and 1500 lies outside. */
typedef struct ColumnarStripe
{
	uint64		stripe_id;
	uint64		first_row;
	uint64		row_count;
	uint64		file_offset;
	uint64		data_length;
	uint64		raw_length;
	int32		column_count;
	/* Recorded per stripe, separately from the limit in ColumnarOptions, so that changing the
	   table option does not alter how an existing stripe's rows divide into groups. */
	int32		chunk_group_row_limit;
	int32		chunk_group_count;
	/* A single xid stands for every row of the stripe, so rows inserted under different
	   transactions cannot share one. */
	TransactionId insert_xid;
} ColumnarStripe;

typedef struct ColumnarChunk
{
	bool		present;
	uint64		chunk_offset;
	uint32		exists_length;
	uint32		value_length;
	uint32		value_raw_length;
	int32		compression;
	int32		compression_level;
	uint32		value_count;
	/* min_value and max_value mean something only when this is set. A chunk without bounds can't
	   be ruled out by comparing against them. */
	bool		has_minmax;
	Oid			minmax_type;
	Oid			minmax_collation;
	Datum		min_value;
	Datum		max_value;
} ColumnarChunk;

/* one chunk group's deleted bits, or NULL for none */
typedef uint8 *ColumnarDeleted;

/* The backend's own transaction is told apart from other running ones, so code that asks whether
   an xid is still running has to test both CURRENT and IN_PROGRESS. */
typedef enum ColumnarXidStatus
{
	COLUMNAR_XID_ABORTED,
	COLUMNAR_XID_COMMITTED,
	COLUMNAR_XID_CURRENT,
	COLUMNAR_XID_IN_PROGRESS,
} ColumnarXidStatus;

typedef struct ColumnarStripeRegistration
{
	Oid			relid;
	uint64		storage_id;
	ColumnarStripe stripe;
	int			natts;
	/* For natts 4, group 2 and attidx 1 the index is 9, and that chunk's pair in minmax_bytes sits
	   at 18 and 19. */
	ColumnarChunk *chunks;		/* group * natts + attidx */
	bytea	  **minmax_bytes;	/* two per chunk */
	bytea	  **masks;			/* one per chunk group */
	CommandId	cid;
	SubTransactionId owner_subid;
	SubTransactionId reg_subid;
} ColumnarStripeRegistration;

extern void columnar_reset_metadata_cache(void);
extern Oid	columnar_rowstate_relid(void);
extern Oid	columnar_rowstate_indexid(void);
extern bool columnar_metadata_exists(void);
extern ColumnarXidStatus columnar_xid_status(TransactionId xid);
extern bool columnar_xid_visible(TransactionId xid, Snapshot snapshot);
extern TransactionId columnar_hidden_rewrite_xid(const ColumnarStorage *storage, Snapshot snapshot);
extern void columnar_register_stripe(const ColumnarStripeRegistration *reg);
extern void columnar_insert_reservation(uint64 storage_id, uint64 first_row, uint64 row_limit,
										ItemPointer tid);
extern void columnar_cleanup_reservations(uint64 storage_id, void (*before_write) (void));
extern ColumnarStripe *columnar_load_stripes(const ColumnarStorage *storage, Snapshot snapshot,
											 int *count);
extern bool columnar_find_stripe(const ColumnarStorage *storage, uint64 rownum, Snapshot snapshot,
								 ColumnarStripe *stripe, TransactionId *inprogress_inserter);
extern bool columnar_row_reserved_in_progress(uint64 storage_id, uint64 rownum, TransactionId *xid);
extern void columnar_freeze_stripe_xid(uint64 storage_id, uint64 stripe_id);
extern void columnar_load_chunks(uint64 storage_id, const ColumnarStripe *stripe, TupleDesc tupdesc,
								 const bool *needed, int only_cg, ColumnarChunk *chunks);
extern uint64 columnar_count_deleted(const uint8 *deleted, int nrows);
/* Yields an array with one entry per chunk group. An entry can itself be NULL when the group has
   no deleted rows, so test it before reading bits. */
extern ColumnarDeleted *columnar_load_folded(const ColumnarStorage *storage, const ColumnarStripe *stripe,
											 Snapshot snapshot, int only_cg, TransactionId *xmin);
extern void columnar_store_folded(uint64 storage_id, const ColumnarStripe *stripe, int cg,
								  const uint8 *bits);
extern void columnar_delete_storage_metadata(uint64 storage_id);
extern void columnar_compute_live_stats(Relation rel, uint64 *rows, uint64 *deleted, uint64 *max_end);
extern void columnar_get_options(Oid relid, ColumnarOptions *opts);
extern void columnar_delete_options(Oid relid);
extern bytea *columnar_serialize_datum(Datum value, Form_pg_attribute attr);
extern Datum columnar_deserialize_datum(bytea *bytes, Form_pg_attribute attr);
extern int	columnar_chunk_group_rows(const ColumnarStripe *stripe, int cg);

/* ---- write buffers (columnar_writer.cpp) ---- */

extern void columnar_insert_slot(Relation rel, TupleTableSlot *slot, CommandId cid);
extern void columnar_insert_slot_xid(Relation rel, TupleTableSlot *slot, CommandId cid,
									 TransactionId insert_xid);
/* Produces two separate streams, null information in exists and the values in data.
   columnar_decode_chunk() takes both back and must be given a matching attribute, since nothing
   else passed to it describes the type. */
extern void columnar_encode_chunk(Form_pg_attribute attr, const Datum *values, const bool *nulls,
								  int nrows, StringInfo exists, StringInfo data);
extern void columnar_flush_relation(Relation rel);
extern void columnar_flush_relation_visible(Relation rel, Snapshot snapshot);
extern void columnar_flush_command(CommandId cid);
extern void columnar_flush_for_parallel(CommandId curcid);
extern void columnar_discard_relation(Oid relid);
extern bool columnar_buffered_row_owned(Oid relid, uint64 rownum);
extern bool columnar_fetch_buffered_row(Relation rel, uint64 rownum, Snapshot snapshot,
										TupleTableSlot *slot);
extern void columnar_kill_inserted_row(Relation rel, ItemPointer tid);
extern void columnar_writer_init(void);
extern void columnar_set_rewrite_options_source(Oid newrelid, Oid oldrelid);

/* ---- read path (columnar_reader.cpp) ---- */

typedef struct ColumnarChunkGroupData
{
	int			nrows;
	Datum	  **values;
	bool	  **nulls;
} ColumnarChunkGroupData;

/*
 * One column's decode buffers, kept by a scan across its chunk groups so
 * that each group decodes into memory already faulted in.
 */
typedef struct ColumnarDecodeBuf
{
	Datum	   *values;
	bool	   *nulls;
	int			rows;			/* capacity of values and nulls */
	char	   *exists;
	uint32		exists_cap;
	char	   *stored;
	uint32		stored_cap;
	char	   *raw;
	uint32		raw_cap;
} ColumnarDecodeBuf;

/* Bounds are tested with <= and >= alone. For a search for 5 in a chunk whose min is 10 and max is
   20, min <= 5 is false, so no row can match. Call le_fn or ge_fn only when its have_ flag is set. */
typedef struct ColumnarSkipKey
{
	int16		attno;
	int			strategy;
	Datum		value;
	Oid			collation;
	FmgrInfo	le_fn;
	FmgrInfo	ge_fn;
	bool		have_le;
	bool		have_ge;
} ColumnarSkipKey;

/* State of one sequential read, walking stripes, then chunk groups, then rows. The memory contexts
   follow those lifetimes: stripe_cxt for one stripe's metadata, cg_cxt for one group, and buf_cxt
   for decode buffers that must outlive both. */
typedef struct ColumnarReadState
{
	Relation	rel;
	Snapshot	snapshot;
	ColumnarStorage storage;
	int			natts;
	TupleDesc	tupdesc;
	bool		tupdesc_set;
	bool	   *needed;
	bool		ignore_masks;
	bool		report_deleted;
	ColumnarSkipKey *skip_keys;
	int			nskip_keys;
	uint64		chunk_groups_removed;
	ColumnarStripe *stripes;
	int			nstripes;
	int			stripe_pos;
	int			cur_stripe;
	/* Points at a counter shared between the processes of a parallel scan, such as next_stripe in
	   ParallelColumnarScanDescData. It must be advanced atomically, or two workers could take the
	   same stripe. */
	pg_atomic_uint64 *parallel_next;
	pg_atomic_uint64 *shared_removed;
	MemoryContext stripe_cxt;
	ColumnarChunk *chunks;
	ColumnarDeleted *deleted;
	int			cur_cg;
	MemoryContext cg_cxt;
	ColumnarChunkGroupData cg;
	ColumnarDecodeBuf *bufs;	/* per column, in the scan's context */
	MemoryContext buf_cxt;
	int		   *copy_atts;		/* columns of the loaded group, the rest are NULL */
	int			ncopy;
	/* Only the ncopy columns need writing for each row while the same slot is used. A different
	   slot still holds unset columns and has to be primed first. */
	TupleTableSlot *primed_slot;	/* whose other columns are already NULL */
	bool		cg_loaded;
	int			cur_row;
	bool		row_deleted;
	uint64		min_row;
	uint64		max_row;
	bool		range_done;
	BufferAccessStrategy strategy;
} ColumnarReadState;

/* Identifies a snapshot by content as well as address. PostgreSQL reuses snapshot memory, so an
   equal pointer may hold a newer snapshot, and curcid changes as commands within one transaction
   advance. */
typedef struct ColumnarSnapKey
{
	Snapshot	snapshot;
	TransactionId xmin;
	TransactionId xmax;
	CommandId	curcid;
} ColumnarSnapKey;

constexpr int COLUMNAR_FETCHER_SLOTS = 8;

typedef struct ColumnarCachedChunkGroup
{
	bool		valid;
	uint64		stripe_id;
	int			cg_index;
	uint64		last_used;
	MemoryContext cxt;
	ColumnarChunkGroupData cg;
	/* Needed beside the pointer because NULL in deleted is a real answer, meaning no deleted rows.
	   Decoded values don't depend on the snapshot, so the bits can go stale and be reloaded while
	   cg is kept. */
	bool		deleted_valid;
	ColumnarSnapKey deleted_snap;
	uint8	   *deleted;
	int			probes;
} ColumnarCachedChunkGroup;

/* Fetches single rows by number, keeping the last stripe and a few decoded chunk groups for nearby
   lookups. use_counter supplies the last_used stamps that order the slots by age. cur points into
   the embedded cache array, so the struct must not be copied or moved. */
typedef struct ColumnarFetcher
{
	Relation	rel;
	MemoryContext cxt;
	MemoryContext tmp_cxt;
	ColumnarStorage storage;
	bool		have_stripe;
	ColumnarStripe stripe;
	ColumnarSnapKey stripe_snap;
	ColumnarCachedChunkGroup cache[COLUMNAR_FETCHER_SLOTS];
	uint64		use_counter;
	ColumnarCachedChunkGroup *cur;
} ColumnarFetcher;

extern ColumnarReadState *columnar_begin_read(Relation rel, Snapshot snapshot, const bool *needed,
											  MemoryContext cxt);
extern void columnar_set_skip_keys(ColumnarReadState *rs, ColumnarSkipKey *keys, int nkeys);
extern bool columnar_read_next_row(ColumnarReadState *rs, TupleTableSlot *slot);
extern void columnar_read_seek(ColumnarReadState *rs, uint64 lo, uint64 hi);
extern void columnar_rescan_read(ColumnarReadState *rs);
extern void columnar_end_read(ColumnarReadState *rs);
extern void columnar_load_chunk_group(Relation rel, TupleDesc tupdesc, const ColumnarStripe *stripe,
									  const ColumnarChunk *chunks, int cg, const bool *needed,
									  ColumnarChunkGroupData *out, BufferAccessStrategy strategy);
/* Variant that decodes into the caller's per-column buffers. What out refers to is overwritten
   when the next group is loaded through the same bufs, so finish with one group before loading
   another. */
extern void columnar_load_chunk_group_into(Relation rel, TupleDesc tupdesc, const ColumnarStripe *stripe,
										   const ColumnarChunk *chunks, int cg, const bool *needed,
										   ColumnarChunkGroupData *out, BufferAccessStrategy strategy,
										   ColumnarDecodeBuf *bufs, MemoryContext buf_cxt);
extern void columnar_decode_chunk(Form_pg_attribute attr, const char *exists, uint32 exists_len,
								  const char *data, uint32 data_len, int nrows,
								  Datum *values, bool *nulls);

extern ColumnarFetcher *columnar_fetcher_create(Relation rel);
extern void columnar_fetcher_reset(ColumnarFetcher *f);
extern void columnar_fetcher_destroy(ColumnarFetcher *f);
extern bool columnar_fetch_row(ColumnarFetcher *f, uint64 rownum, Snapshot snapshot,
							   TupleTableSlot *slot, bool *all_dead);
/* Takes no snapshot, unlike columnar_fetch_row(), so a returned row says nothing about visibility;
   the caller has to judge that, with stripe_out to help. */
extern bool columnar_fetch_row_any(ColumnarFetcher *f, uint64 rownum, TupleTableSlot *slot,
								   ColumnarStripe *stripe_out);
extern bool columnar_fetcher_find_stripe(ColumnarFetcher *f, uint64 rownum, ColumnarStripe *stripe_out);

/* ---- row state (columnar_rowstate.cpp) ---- */

typedef enum ColumnarRowOp
{
	COLUMNAR_OP_DELETE = 0,
	COLUMNAR_OP_UPDATE = 1,
	COLUMNAR_OP_LOCK = 2,
} ColumnarRowOp;

typedef struct ColumnarTombstone
{
	uint64		rownum;
	int16		state;
	uint64		next_row;
	TransactionId xid;
	ColumnarXidStatus status;
	ItemPointerData tid;
	bool		preserved;
} ColumnarTombstone;

extern TM_Result columnar_row_modify(Relation rel, uint64 storage_id, uint64 rownum, ColumnarRowOp op,
									 uint64 next_row, CommandId cid, LockTupleMode mode,
									 LockWaitPolicy wait_policy, bool follow, TM_FailureData *tmfd);
extern void columnar_row_kill(Relation rel, uint64 storage_id, uint64 rownum);
extern void columnar_insert_rewritten_tombstone(uint64 storage_id, uint64 rownum, int16 state,
												uint64 next_row, TransactionId delete_xid);
extern void columnar_load_tombstones(const ColumnarStorage *storage, const ColumnarStripe *stripe,
									 int only_cg, Snapshot snapshot, ColumnarDeleted *deleted);
extern ColumnarDeleted *columnar_load_deleted(const ColumnarStorage *storage, const ColumnarStripe *stripe,
											  Snapshot snapshot, int only_cg);
extern bool columnar_row_tombstoned(const ColumnarStorage *storage, uint64 rownum, Snapshot snapshot,
									TransactionId *inprogress_deleter);
extern bool columnar_row_dead_to_all(Relation rel, const ColumnarStorage *storage,
									 const ColumnarStripe *stripe, uint64 rownum, TransactionId *xid);
extern bool columnar_row_successor(uint64 storage_id, uint64 rownum, uint64 *next_row);
extern ColumnarTombstone *columnar_collect_tombstones(uint64 storage_id, int *count);
extern uint64 columnar_vacuum_rowstate(Relation userrel, const ColumnarStorage *storage,
									   bool can_remove_anchors, void (*before_write) (void),
									   TransactionId *min_xid);
extern void columnar_rowstate_release(bool commit);

/* ---- access method (columnar_tableam.cpp) ---- */

typedef struct ColumnarScanDescData
{
	TableScanDescData base;
	ColumnarReadState *rs;
	MemoryContext scan_cxt;
	ColumnarFetcher *fetcher;
	/* Large enough for a whole virtual block, as its offsets run from 1 to 291. An entry of 128
	   for block 3 stands for row 1000. */
	OffsetNumber offsets[COLUMNAR_ROWS_PER_BLOCK];
	int			noffsets;
	int			cur_offset;
	BlockNumber tbm_block;
	bool		tbm_lossy;
	bool		have_block;
	BlockNumber sample_block;
	BlockNumber sample_nblocks;
	BlockNumber analyze_nblocks;
	uint64		analyze_row;
	uint64		analyze_row_end;
} ColumnarScanDescData;
typedef ColumnarScanDescData *ColumnarScanDesc;

/* Lives in memory shared by the parallel workers, so it may hold no backend-local pointers. base
   comes first for the same cast as in the scan descriptor. */
typedef struct ParallelColumnarScanDescData
{
	ParallelTableScanDescData base;
	pg_atomic_uint64 next_stripe;
} ParallelColumnarScanDescData;

extern ColumnarFetcher *get_cached_fetcher(Relation rel);
extern void columnar_forget_fetchers(void);

/* ---- custom scan (columnar_customscan.cpp) ---- */

extern void columnar_customscan_init(void);
