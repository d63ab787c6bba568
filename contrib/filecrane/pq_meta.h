/*
 * pq_meta.h: the in-memory model of a Parquet footer (schema tree, leaves,
 * top-level fields, row groups, statistics, page index) and its parser.
 * Usable outside the server (the fuzz target parses footers with it): it
 * needs only palloc, pq_raise and the two catalog facts declared below.
 */
#pragma once

#include "norvane/parquet/pq_common.h"

extern "C" {
#include "catalog/pg_type_d.h"
}

/* ---- footer model (pq_meta) ---- */

enum
{
    /* The numbers are the physical type codes that Parquet writes in its footer, so they cannot be
       reordered or renumbered. */
    PT_BOOLEAN = 0, PT_INT32 = 1, PT_INT64 = 2, PT_INT96 = 3,
    PT_FLOAT = 4, PT_DOUBLE = 5, PT_BYTE_ARRAY = 6, PT_FIXED = 7,
};

enum
{
    REP_REQUIRED = 0, REP_OPTIONAL = 1, REP_REPEATED = 2,
};

enum
{
    CT_UTF8 = 0, CT_MAP = 1, CT_MAP_KEY_VALUE = 2, CT_LIST = 3, CT_ENUM = 4, CT_DECIMAL = 5,
    CT_DATE = 6, CT_TIME_MILLIS = 7, CT_TIME_MICROS = 8, CT_TIMESTAMP_MILLIS = 9,
    CT_TIMESTAMP_MICROS = 10, CT_UINT_8 = 11, CT_UINT_16 = 12, CT_UINT_32 = 13, CT_UINT_64 = 14,
    CT_INT_8 = 15, CT_INT_16 = 16, CT_INT_32 = 17, CT_INT_64 = 18, CT_JSON = 19, CT_BSON = 20,
    CT_INTERVAL = 21,
};

/* Unlike the converted types above, these are the field ids of a Thrift union, which is why they
   start at 1 and skip 9. */
enum
{
    LT_STRING = 1, LT_MAP = 2, LT_LIST = 3, LT_ENUM = 4, LT_DECIMAL = 5, LT_DATE = 6,
    LT_TIME = 7, LT_TIMESTAMP = 8, LT_INTEGER = 10, LT_UNKNOWN = 11, LT_JSON = 12,
    LT_BSON = 13, LT_UUID = 14, LT_FLOAT16 = 15,
};

enum
{
    TU_MILLIS = 1, TU_MICROS = 2, TU_NANOS = 3,
};

/* Parquet stores the schema as a depth-first list in which each group gives only its child count,
   so tree positions and levels have to be derived. An optional or repeated node adds one
   definition level, and a repeated node also adds one repetition level: an optional list group,
   its repeated group and an optional element end at definition level 3, repetition level 1. */
typedef struct PqElem
{
    char       *name;
    int         ptype;
    int         type_length;
    int         repetition;
    int         num_children;
    int         converted;
    int         scale,
                precision;
    int         logical;
    bool        utc;
    int         unit;
    int         int_bits;
    bool        int_signed;
    int         lt_scale,
                lt_precision;
    int         parent;
    int         def_level,
                rep_level;
    int         first_child;
    int         subtree_end;
    int         leaf;
    /* Depth-first order keeps the leaves below a node contiguous, so a start and a count can
       describe them. */
    int         first_leaf,
                nleaves;
} PqElem;

typedef enum PqConv
{
    PQC_BOOL, PQC_INT32, PQC_INT64, PQC_UINT64, PQC_DATE, PQC_TIME32, PQC_TIME64, PQC_TS64,
    PQC_TS96, PQC_DEC32, PQC_DEC64, PQC_DECBIN, PQC_FLOAT, PQC_DOUBLE, PQC_FLOAT16, PQC_TEXT,
    PQC_JSONB, PQC_BYTEA, PQC_UUID, PQC_INTERVAL,
} PqConv;

typedef struct PqTypeInfo
{
    /* Kept apart from ptype because one physical type carries several meanings: an INT32 may be a
       plain integer, a date, a time of day or a decimal. */
    PqConv      conv;
    Oid         typid;
    int32       typmod;
    int16       typlen;
    bool        typbyval;
    int         ptype;
    int         type_length;
    int         scale;
    int         precision;
    int         unit;
    bool        utc;
    bool        is_unsigned;
    bool        stats_usable;
    bool        legacy_stats_usable;
} PqTypeInfo;

typedef struct PqLeaf
{
    int         elem;
    int         field;
    /* A value is present only where its definition level reaches the column's maximum; a lower
       level marks a null or an empty list further up. */
    int         max_def;
    int         max_rep;
    char       *path;
    bool        order_known;
    PqTypeInfo  ti;
} PqLeaf;

typedef enum PqFieldKind
{
    PQF_SCALAR = 0, PQF_ARRAY = 1, PQF_JSON = 2,
} PqFieldKind;

typedef struct PqField
{
    char       *name;
    int         elem;
    PqFieldKind kind;
    Oid         typid;
    int32       typmod;
    int         leaf;
    int         first_leaf;
    int         nleaves;
    int         list_def;
    char       *ptype_desc;
} PqField;

typedef struct PqStatsRaw
{
    bool        has_min,
                has_max;
    char       *min,
               *max;
    /* Lengths are needed because the bounds are raw bytes that may contain zeros. */
    int         min_len,
                max_len;
    bool        legacy;
    /* Separates a recorded count of zero nulls from a count the file does not give. */
    bool        has_null_count;
    int64       null_count;
} PqStatsRaw;

typedef struct PqChunkMeta
{
    int         ptype;
    int         codec;
    /* Counts nulls too, and can differ from the row count in repeated columns: one row holding a
       list of three elements adds three. */
    int64       num_values;
    int64       total_compressed;
    int64       total_uncompressed;
    int64       data_page_offset;
    int64       dict_page_offset;
    int64       start;
    PqStatsRaw  stats;
    int64       offset_index_offset;
    int32       offset_index_length;
    int64       column_index_offset;
    int32       column_index_length;
} PqChunkMeta;

typedef struct PqRowGroupMeta
{
    int64       num_rows;
    int64       total_byte_size;
    PqChunkMeta *chunks;
} PqRowGroupMeta;

typedef struct PqFileMeta
{
    PqElem     *elems;
    int         nelems;
    PqLeaf     *leaves;
    int         nleaves;
    PqField    *fields;
    int         nfields;
    PqRowGroupMeta *rgs;
    int         nrgs;
    int64       num_rows;
    int64       file_size;
    char       *created_by;
    /* Column orders are optional in a footer, and the ordering behind the newer min and max
       statistics is defined through them. */
    bool        have_column_orders;
    int64       pageidx_start;
    int64       pageidx_end;
} PqFileMeta;

typedef struct PqPageIndex
{
    int         npages;
    int64      *offset;
    int32      *size;
    /* Row numbers count from the start of the row group. First rows 0, 100 and 250 in a group of
       300 rows mean pages of 100, 150 and 50 rows, so the last page needs the group's num_rows. */
    int64      *first_row;
    bool        have_ci;
    bool       *null_page;
    char      **min;
    int        *min_len;
    char      **max;
    int        *max_len;
    bool        have_null_counts;
    int64      *null_count;
} PqPageIndex;

[[noreturn]] void pq_corrupt(const char *detail);

/*
 * palloc0 of an array whose length comes from a file: a product beyond what
 * one allocation may hold is damaged metadata, not an allocation attempt.
 */
static inline void *
pq_alloc0(int64 count, size_t size)
{
    /* Dividing the limit avoids a product that could wrap before it is compared. The size must not
       be zero, and pq_corrupt does not return, so the allocation below sees only counts that
       passed. */
    if (count < 0 || (uint64) count > PQ_MAX_ALLOC / size)
        pq_corrupt("metadata too large");
    /* A count of zero still requests one byte, but the result then has no element to read. */
    return palloc0(Max((size_t) count * size, 1));
}
PqFileMeta *pq_parse_footer(const uint8 *data, size_t len, int64 file_size);
PqPageIndex *pq_parse_page_index(PqFileMeta *fm, int leaf, const uint8 *oi, size_t oi_len,
                                 const uint8 *ci, size_t ci_len);
int         pq_find_field(PqFileMeta *fm, const char *name);
char       *pq_type_sql(Oid typid, int32 typmod);

/* Catalog facts the footer model needs (pq_meta_catalog; stubbed in fuzzing). */
void        pq_type_layout(Oid typid, int16 *typlen, bool *typbyval);
/* Returns InvalidOid, through get_array_type, when the type has no array type, so callers must
   test for it. */
Oid         pq_array_type(Oid typid);

