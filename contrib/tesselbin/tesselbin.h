/*
 * tesselbin.h: what the SQL functions of tesselbin share: array metadata
 * and its geometry, regions and their intersection with chunks, the per-call
 * storage context and the chunk operations. Grouped by the file that
 * defines them.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "executor/spi.h"
#include "utils/array.h"
}

#include "norvane/platform_types.h"

/* Sizes the fixed arrays in the structs below. An index into them must stay under the ndim in use,
   which can be at most 8. */
constexpr int ND_MAX_DIMS = 8;
/* Chunk buffers hold doubles, so a chunk at this limit needs 8388608 * 8 bytes, or 64 MiB, in
   memory. */
constexpr int64 ND_MAX_CHUNK_ELEMS = 8388608;
/* A server array has at most 6 dimensions, so a stored array may have more dimensions than one
   result can carry. */
constexpr int ND_MAX_RESULT_DIMS = 6;
/* As float8 values this is 256 MiB, which stays below the server's 1 GB limit on a single value. */
constexpr int64 ND_MAX_RESULT_ELEMS = 33554432;
constexpr int64 ND_MAX_TENSOR_ELEMS = 1048576;
constexpr int64 ND_MAX_TENSOR_EXTENT = 65535;

/* The values run from 0 to 3 without gaps, matching the four entries of nd_dtype_names and
   nd_dtype_size. A new type needs a new entry in both tables. */
enum NdDtype
{
    ND_FLOAT32 = 0,
    ND_FLOAT64 = 1,
    ND_INT32 = 2,
    ND_INT64 = 3
};

extern const char *const nd_dtype_names[4];
extern const int nd_dtype_size[4];

struct NdMeta
{
    int64       id;
    NdDtype     dtype;
    bool        zstd;
    /* A double for every dtype, like the chunk buffers. An integer is exact in it only up to 2^53
       in magnitude. */
    double      fill;
    int         ndim;
    /* In this and the other per-dimension arrays, only the first ndim entries belong to the array. */
    int64       shape[ND_MAX_DIMS];
    int64       chunk[ND_MAX_DIMS];
    int64       grid[ND_MAX_DIMS];
    int64       cstride[ND_MAX_DIMS];
    int64       gstride[ND_MAX_DIMS];
    int64       nelems;
    int64       nchunks;
    int64       chunk_elems;
    int64       chunk_bytes;
};

struct NdRegion
{
    int         ndim;
    int64       start[ND_MAX_DIMS];
    int64       stop[ND_MAX_DIMS];
    int64       step[ND_MAX_DIMS];
    int64       count[ND_MAX_DIMS];
    int64       nelems;
};

struct NdIsect
{
    int64       cc[ND_MAX_DIMS];
    int64       n[ND_MAX_DIMS];
    int64       o0[ND_MAX_DIMS];
    int64       l0[ND_MAX_DIMS];
    int64       nelems;
};

/* Holds all the state of one walk, so nd_iter_init has to fill it before the first nd_iter_next,
   and separate walks need separate iterators. */
struct NdIter
{
    int         ndim;
    int64       n[ND_MAX_DIMS];
    int64       cs[ND_MAX_DIMS];
    int64       os[ND_MAX_DIMS];
    int64       ctr[ND_MAX_DIMS];
    int64       coff;
    int64       ooff;
    bool        first;
};

struct NdReadState
{
    double     *out;
    int64       ostride[ND_MAX_DIMS];
};

enum NdStoreMode
{
    ND_STORE_INSERT = 0,
    ND_STORE_INSERT_IF_ABSENT = 1,
    ND_STORE_UPDATE = 2
};

struct NdCtx
{
    /* Memory allocated under an SPI connection is freed when it closes, so a value that outlives
       the call must be allocated in a longer-lived context. */
    MemoryContext callerctx;
    MemoryContext tmpctx;
    bool        read_only;
    char       *meta_tab;
    char       *chunk_tab;
    SPIPlanPtr  fetch_plan;
    SPIPlanPtr  fetch_upd_plan;
    SPIPlanPtr  insert_plan;
    SPIPlanPtr  insert_nothing_plan;
    SPIPlanPtr  update_plan;
};

/* A plain function pointer cannot carry captures, so a callback gets its own state through arg.
   The buffer is const: a visitor reads it and does not change it. */
typedef void (*nd_visit_cb) (const NdMeta *m, const NdRegion *r, const NdIsect *is,
                             const double *buf, void *arg);

/* nd_storage.cpp */
void        nd_begin(NdCtx *ctx, bool read_only);
void        nd_end(NdCtx *ctx);
NdDtype     nd_parse_dtype(const char *s);
bool        nd_parse_codec(const char *s);
/* Returns nothing, so unusable metadata can be reported only by raising an error. */
void        nd_setup_meta(NdMeta *m);
double      nd_convert(NdDtype dtype, double x);
void        nd_parse_index_vec(ArrayType *a, int n, int64 *out, const char *what);
void        nd_load_meta(NdCtx *ctx, const char *name, bool lock, NdMeta *m);
void        nd_create_internal(NdCtx *ctx, const char *name, NdMeta *m, Datum attrs, bool attrs_null);
void        nd_make_region(const NdMeta *m, const int64 *start, const int64 *stop,
                           const int64 *step, NdRegion *r);
void        nd_region_from_args(const NdMeta *m, ArrayType *start, ArrayType *stop,
                                ArrayType *step, NdRegion *r);
void        nd_full_region(const NdMeta *m, NdRegion *r);
bool        nd_isect(const NdMeta *m, const NdRegion *r, const int64 *cc, NdIsect *is);
void        nd_iter_init(NdIter *it, const NdMeta *m, const NdRegion *r, const NdIsect *is,
                         const int64 *ostride);
bool        nd_iter_next(NdIter *it);
void        nd_chunk_coords(const NdMeta *m, int64 idx, int64 *cc);
bool        nd_fetch_chunk(NdCtx *ctx, const NdMeta *m, int64 idx, bool for_update, double *out);
bool        nd_store_chunk(NdCtx *ctx, const NdMeta *m, int64 idx, const double *buf, NdStoreMode mode);
bytea      *nd_encode(const NdMeta *m, const double *buf);
void        nd_decode_datum(const NdMeta *m, Datum datum, double *out);
void        nd_visit_stored(NdCtx *ctx, const NdMeta *m, const NdRegion *r, double *buf,
                            nd_visit_cb cb, void *arg);
void        nd_read_region(NdCtx *ctx, const NdMeta *m, const NdRegion *r, double *out);
/* Takes a start and a count but no step, so the target is a box without gaps, unlike an NdRegion. */
void        nd_write_region(NdCtx *ctx, const NdMeta *m, const int64 *start, const int64 *count,
                            const double *src);
uint8      *nd_stored_bitmap(NdCtx *ctx, const NdMeta *m);
int64       nd_tuple_chunk_idx(const NdMeta *m, HeapTuple tuple, TupleDesc desc, int col);
ArrayType  *nd_alloc_float8_array(int ndim, const int64 *count, int64 nelems);
norvane::PlatformTensor *nd_check_tensor(Datum d);
SPIPlanPtr  nd_prepare(const char *sql, int nargs, Oid *argtypes);
char       *nd_spi_text(HeapTuple tuple, TupleDesc desc, int col);
void        nd_fill(double *buf, int64 n, double v);
