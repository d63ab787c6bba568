/*
 * pq_internal.h: the types and entry points that filecrane's Parquet reading
 * engine shares between its sources: the parsed footer, the page readers,
 * the allow-lists and remote options, the file sources and footer cache,
 * remote transfers and the scan engine. Server code only.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "access/tupdesc.h"
#include "executor/execExpr.h"
#include "lib/stringinfo.h"
#include "nodes/execnodes.h"
#include "nodes/pg_list.h"
#include "port/atomics.h"
#include "utils/palloc.h"
}

#include "norvane/parquet/pq_common.h"

#include "pq_meta.h"

/* ---- page readers (pq_decode) ---- */

typedef struct PqSegment
{
    const uint8 *p;
    size_t      len;
    int64       first_row;
} PqSegment;

typedef struct PqPageHeader
{
    int         type;
    int32       usize;
    int32       csize;
    int32       num_values;
    int32       num_rows;
    int         encoding;
    int         def_enc;
    int         rep_enc;
    int32       def_len;
    int32       rep_len;
    bool        is_compressed;
} PqPageHeader;

typedef struct PqRowBuf
{
    int         n;
    int         cap;
    int32      *def;
    int32      *rep;
    Datum      *val;
} PqRowBuf;

/*
 * A leaf reader's page buffers. A scan gives each reader slot the same one
 * for every row group, so they grow to the largest page and stay mapped for
 * the whole scan instead of being freed and faulted in again per page.
 */
typedef struct PqReaderBufs
{
    MemoryContext cxt;          /* owns the arrays; outlives the readers */
    MemoryContext text_cxt;     /* a page's by-reference values */
    Size        text_keep;      /* what text_cxt keeps across a reset */
    int32      *def;
    int32      *rep;
    Datum      *vals;
    uint32     *idx;
    int         cap_lev;
    int         cap_val;
    int         cap_idx;
    uint8      *ubuf;
    size_t      ubuf_cap;
} PqReaderBufs;

/* Where an RLE/bit-packed hybrid stream stands between two reads. */
typedef struct PqHybrid
{
    const uint8 *p;             /* next run header */
    const uint8 *end;
    int         bw;
    uint64      rle_left;       /* repetitions of rle_val still to hand out */
    uint32      rle_val;
    const uint8 *bp;            /* the bit-packed run being read */
    uint64      bp_i;
    uint64      bp_n;
} PqHybrid;

typedef struct PqLeafReader
{
    PqFileMeta *fm;
    PqLeaf     *leaf;
    PqTypeInfo *ti;
    int         codec;
    int64       rg_rows;
    bool        indexed;
    PqSegment  *segs;
    int         nsegs;
    int         seg;
    size_t      pos;
    MemoryContext cxt;
    MemoryContext page_cxt;
    MemoryContext row_cxt;      /* a row's values kept past its pages' ends */
    PqReaderBufs *bufs;
    Datum      *dict;
    int         ndict;
    int32      *def;
    int32      *rep;
    int         nlev;
    int         lev_i;
    Datum      *vals;
    int         nvals;
    int         val_i;
    int         cap_lev;
    int         cap_val;
    int         cap_idx;
    uint32     *idx;
    uint8      *ubuf;
    size_t      ubuf_cap;
    int64       next_row;
    int64       pages_skipped;
    bool        seg_started;
    /*
     * A page of a non-repeated leaf in the common encodings is decoded a
     * window of rows at a time, so its levels and values are read back
     * from cache rather than from memory.
     */
    int         page_left;      /* levels of the page not decoded yet */
    int         page_enc;
    PqHybrid    def_h;          /* definition levels still to come */
    PqHybrid    val_h;          /* dictionary indices or boolean RLE values */
    bool        val_h_ready;
    uint8      *vp;             /* PLAIN values still to come */
    const uint8 *vend;
    uint64      vbit;           /* next bit of PLAIN BOOLEAN values */
    bool        v_in_place;     /* vp lies in the page buffer and may be written */
} PqLeafReader;

void        pq_reader_init(PqLeafReader *lr, PqFileMeta *fm, int leaf, PqChunkMeta *cm,
                           int64 rg_rows, PqSegment *segs, int nsegs, bool indexed,
                           PqReaderBufs *bufs, PqTypeInfo *ti);
void        pq_reader_skip_to(PqLeafReader *lr, int64 row);
void        pq_reader_scalar(PqLeafReader *lr, Datum *val, bool *isnull);
/* rb's values last until the next call for the same reader */
void        pq_reader_row(PqLeafReader *lr, PqRowBuf *rb);

/* value conversion (pq_decode) */
const uint8 *decode_plain(PqTypeInfo *ti, const uint8 *p, const uint8 *end, int n, Datum *out);
bool        conv_i32(PqTypeInfo *ti, int32 v, bool soft, Datum *out);
bool        conv_i64(PqTypeInfo *ti, int64 v, bool soft, Datum *out);
bool        conv_bytes(PqTypeInfo *ti, const uint8 *s, uint32 len, bool soft, Datum *out);
bool        pq_decode_stat(PqTypeInfo *ti, const char *p, int len, Datum *out);
Datum       pq_build_array(PqFileMeta *fm, PqField *f, PqRowBuf *rb, bool *isnull);
Datum       pq_build_json(PqFileMeta *fm, PqField *f, PqRowBuf *rbs, bool *isnull);
void        pq_datum_to_json(StringInfo out, Oid typid, Datum d);
void        pq_json_float(StringInfo out, double v, bool single);

/* ---- settings, allow-lists, remote options (filecrane, pq_io) ---- */

extern char *filecrane_allowed_paths;
extern bool pq_enable_pushdown;
extern bool pq_enable_page_index;
extern char *pq_allowed_urls;
extern int  pq_remote_timeout;
extern int  pq_remote_max_mb;
extern int  pq_max_footer_mb;

typedef struct PqRemoteOpts
{
    char       *region;
    char       *endpoint;
    bool        path_style;
    bool        path_style_set;
    char       *access_key;
    char       *secret_key;
    char       *session_token;
} PqRemoteOpts;

bool        parquet_validate_path(const char *filepath);
void        pq_check_read_privilege(const char *what);
void        pq_check_local_allowed(const char *path);
char       *pq_local_open_name(const char *path);
bool        pq_opened_file_allowed(int fd);
void        pq_check_remote_allowed(const char *url);
bool        pq_is_url(const char *spec);
char       *pq_redact(const char *name);
PqRemoteOpts *pq_remote_opts_from_list(List *options, PqRemoteOpts *base);
struct UserMapping *pq_user_mapping(Oid serverid);
void        pq_io_init_gucs(void);

/* ---- sources, expansion, footer cache (pq_io) ---- */

typedef enum PqSourceKind
{
    PQS_LOCAL = 0, PQS_HTTP = 1, PQS_S3 = 2,
} PqSourceKind;

typedef struct PqLocation
{
    PqSourceKind kind;
    char       *name;
    char       *bucket;
    char       *key;
    int         npart;
    char      **part_keys;
    char      **part_vals;
} PqLocation;

typedef struct PqSource
{
    PqLocation *loc;
    PqRemoteOpts *ro;
    int         fd;             /* File (virtual fd) of a local file, -1 otherwise */
    int64       size;
    char       *etag;
    char       *mtime;
} PqSource;

typedef struct PqScanCounters
{
    int64       files;
    int64       files_pruned;
    int64       row_groups;
    int64       rg_skipped_stats;
    int64       rg_skipped_pages;
    int64       pages_skipped;
    int64       rows;
    int64       bytes_read;
    int64       requests;
} PqScanCounters;

List       *pq_expand(const char *spec, PqRemoteOpts *ro, int hive);
bool        pq_has_parquet_files(const char *path);
PqSource   *pq_source_open(PqLocation *loc, PqRemoteOpts *ro, PqScanCounters *cnt);
void        pq_source_close(PqSource *src);
void        pq_source_read(PqSource *src, int64 off, int64 len, uint8 *dst, PqScanCounters *cnt);
PqFileMeta *pq_meta_get(PqSource *src, PqScanCounters *cnt);
void        pq_meta_release(PqFileMeta *fm);
bool        pq_glob_match(const char *pat, const char *s);
const char *pq_partition_type(List *locs, const char *key);

/* ---- remote reads (pq_remote) ---- */

typedef struct PqHttpResult
{
    long        status;
    int64       total_size;
    char       *etag;
    char       *last_modified;
    int64       nbytes;
} PqHttpResult;

bool        pq_remote_available(void);
void        pq_remote_get(PqLocation *loc, PqRemoteOpts *ro, const char *method, const char *query,
                          int64 off, int64 len, bool suffix, StringInfo body, uint8 *dst,
                          int64 dst_cap, PqHttpResult *res);
List       *pq_s3_list(PqRemoteOpts *ro, const char *bucket, const char *prefix);

/* ---- scan engine (pq_scan) ---- */

typedef enum PqQualKind
{
    PQQ_CMP = 0, PQQ_IN = 1, PQQ_ISNULL = 2, PQQ_NOTNULL = 3,
} PqQualKind;

/*
 * What the planner settles about a pushed clause. The executor's qual takes
 * it over whole, so the two sides cannot drift apart field by field.
 */
struct PqQualOp
{
    int16       attno;
    PqQualKind  kind;
    int         strategy;
    Oid         cmp_proc;
    Oid         collation;
    bool        is_float;
    Oid         valtype;
};

typedef struct PqQual : PqQualOp
{
    ExprState  *valexpr;
    bool        ready;
    bool        value_null;
    Datum       value;
    int         nvals;
    Datum      *vals;
    FmgrInfo    cmpfn;
} PqQual;

typedef struct PqScanCol
{
    int16       attno;
    char       *name;
    Oid         typid;
    int32       typmod;
    int         field;
    int         part;
    Datum       part_value;
    bool        part_null;
    Oid         src_typid;
    int32       src_typmod;
    ExprState  *coerce;
    bool        filter_col;
    FmgrInfo    inproc;
    Oid         typioparam;
    int         first_reader;
    /*
     * A DECIMAL held as INT32 or INT64 read as float8: its readers decode
     * with this copy of the leaf's type, which yields the float8 directly
     * instead of a numeric that the coercion would print and parse again.
     */
    bool        dec_float8;
    PqTypeInfo  float8_ti;
    /* the file's type differs but is binary-compatible: no coercion runs */
    bool        relabel;
    /* a plain scalar column's reader in the current row group, else null */
    struct PqLeafReader *fast;
} PqScanCol;

typedef struct PqRange
{
    int64       off;
    int64       len;
    const uint8 *ptr;
} PqRange;

typedef struct PqParallelState
{
    pg_atomic_uint64 next_unit;
    pg_atomic_uint64 c_files;
    pg_atomic_uint64 c_row_groups;
    pg_atomic_uint64 c_rg_stats;
    pg_atomic_uint64 c_rg_pages;
    pg_atomic_uint64 c_pages;
    pg_atomic_uint64 c_rows;
    pg_atomic_uint64 c_bytes;
    pg_atomic_uint64 c_requests;
    int         nlocs;
    int64       nunits;
    Size        data_len;
    char        data[FLEXIBLE_ARRAY_MEMBER];
} PqParallelState;

typedef bool (*PqRowFilter) (void *arg, Datum *values, bool *nulls);

typedef struct PqCoercion
{
    Oid         src_typid;
    int32       src_typmod;
    Oid         dst_typid;
    int32       dst_typmod;
    ExprState  *state;
} PqCoercion;

typedef struct PqScan
{
    MemoryContext cxt;
    MemoryContext file_cxt;
    MemoryContext rg_cxt;
    MemoryContext row_cxt;
    /* buffers kept from row group to row group until the scan ends */
    MemoryContext buf_cxt;
    PqReaderBufs *bufs;
    int         nbufs;
    uint8      *rgbuf;
    Size        rgbuf_cap;
    TupleDesc   tupdesc;
    int         ncols;
    PqScanCol  *cols;
    List       *locs;
    int         nlocs;
    PqLocation **locarr;
    PqRemoteOpts *ro;
    PqQual     *quals;
    int         nquals;
    ExprContext *econtext;
    ExprContext *coerce_econtext;
    List       *coercions;
    bool        quals_ready;
    /* current file */
    uint8      *pageidx_buf;
    bool        pageidx_tried;
    int         cur_loc;
    PqSource   *src;
    PqFileMeta *fm;
    /* current row group */
    int         cur_rg;
    bool        rg_active;
    int64       rg_rows;
    int         nreaders;
    PqLeafReader *readers;
    PqRowBuf   *rowbufs;
    /* row selection */
    int64      *sel;            /* pairs [start, end) */
    int         nsel;
    int         sel_i;
    int64       row;
    int64       range_end;
    /* parallel */
    PqParallelState *pstate;
    bool        published;
    int64      *unit_start;
    double      sample_prob;
    PqRowFilter filter;
    void       *filter_arg;
    Datum      *init_values;
    PqScanCounters cnt;
} PqScan;

typedef struct PqScanEstimate
{
    double      total_rows;
    double      scan_rows;
    double      bytes;
    double      file_bytes;
    int         files_pruned;
    int         row_groups;
    int         rg_skipped;
} PqScanEstimate;

PqScan     *pq_scan_begin(TupleDesc tupdesc, List *attnos, List *colnames, List *locs,
                          PqRemoteOpts *ro, PqQual *quals, int nquals, ExprContext *econtext);
bool        pq_scan_next(PqScan *scan, Datum *values, bool *nulls);
void        pq_scan_rescan(PqScan *scan);
void        pq_scan_end(PqScan *scan);
void        pq_scan_estimate(PqScan *scan, PqScanEstimate *est);
void        pq_scan_prepare_quals(PqScan *scan);
bool        pq_qual_may_match(PqQual *qual, bool have_minmax, Datum min, Datum max,
                              bool have_nulls, int64 null_count, int64 nvalues);
Size        pq_parallel_size(PqScan *scan);
void        pq_parallel_init(PqScan *scan, PqParallelState *ps);
void        pq_parallel_reset(PqParallelState *ps);
List       *pq_parallel_locations(PqParallelState *ps);
void        pq_parallel_attach(PqScan *scan, PqParallelState *ps);
void        pq_parallel_publish(PqScan *scan);
void        pq_parallel_collect(PqParallelState *ps, PqScanCounters *cnt);

/* ---- options shared by the functions and the wrapper (pq_functions) ---- */
void        pq_parse_options(Datum options, bool options_null, const char *location,
                             int *hive, PqRemoteOpts **ro);
