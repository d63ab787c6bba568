/*
 * pq_common.h: the Thrift compact protocol codec and the page compression
 * codecs that filecrane's Parquet readers and its writer share.
 *
 * Only bare structs are coded: every user walks the fields it knows by hand
 * and passes the rest to tr_skip. The reader never reads past its length and
 * raises a data-corrupted error instead; the decompressors never write past
 * their destination. Errors go through pq_raise, which the server build
 * turns into ereport and the unit tests and fuzz targets provide themselves.
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#endif
#include "lib/stringinfo.h"
}

/* The largest single allocation palloc grants (MaxAllocSize). */
#define PQ_MAX_ALLOC ((size_t) 0x3fffffff)

/* What kind of failure pq_raise reports (the SQLSTATE it carries). */
enum PqErrKind
{
    PQ_ERR_CORRUPT,             /* XX001 data corrupted */
    PQ_ERR_UNSUPPORTED,         /* 0A000 feature not supported */
    PQ_ERR_INTERNAL,            /* XX000 internal error */
};

/* Raises an error; hint may be null. Never returns. */
[[noreturn]] void pq_raise(PqErrKind kind, const char *hint, const char *fmt, ...)
    pg_attribute_printf(3, 4);

/* The reader's one error for any damage to Thrift-encoded metadata. */
[[noreturn]] void tr_corrupt(void);

/* Compact-protocol type codes. */
enum
{
    TT_BOOL_TRUE = 1,
    TT_BOOL_FALSE = 2,
    TT_BYTE = 3,
    TT_I16 = 4,
    TT_I32 = 5,
    TT_I64 = 6,
    TT_DOUBLE = 7,
    TT_BINARY = 8,
    TT_LIST = 9,
    TT_SET = 10,
    TT_MAP = 11,
    TT_STRUCT = 12,
};

/* Input cursor; the caller owns the bytes, which must outlive the reader. */
typedef struct ThriftReader
{
    const uint8 *data;
    size_t      pos;
    size_t      len;
} ThriftReader;

#define TW_MAX_DEPTH 16

typedef struct ThriftWriter
{
    StringInfo  buf;
    int         depth;
    int16       last_fid[TW_MAX_DEPTH];
} ThriftWriter;

static inline void
tr_init(ThriftReader *r, const uint8 *data, size_t len)
{
    r->data = data;
    r->pos = 0;
    r->len = len;
}

/* Unsigned base-128 varint, at most 10 bytes. */
static inline uint64
tr_varint(ThriftReader *r)
{
    uint64      v = 0;

    for (int i = 0; i < 10; i++)
    {
        if (r->pos >= r->len)
            tr_corrupt();
        uint8       b = r->data[r->pos++];

        v |= (uint64) (b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
            return v;
    }
    tr_corrupt();
}

static inline int64
tr_zigzag(ThriftReader *r)
{
    uint64      n = tr_varint(r);

    return (int64) ((n >> 1) ^ (~(n & 1) + 1));
}

bool        tr_field(ThriftReader *r, int *last_fid, int *fid, int *ftype);
void        tr_list_header(ThriftReader *r, int *elemtype, int *count);
char       *tr_binary(ThriftReader *r, int *len);
bool        tr_bool(ThriftReader *r, int ftype);
void        tr_skip(ThriftReader *r, int ftype, int depth);
/* One signed byte (the wire form of an i8 struct field). */
int8        tr_byte(ThriftReader *r);

void        tw_init(ThriftWriter *w, StringInfo buf);
void        tw_field_i32(ThriftWriter *w, int fid, int32 v);
void        tw_field_i64(ThriftWriter *w, int fid, int64 v);
void        tw_field_bool(ThriftWriter *w, int fid, bool v);
void        tw_field_byte(ThriftWriter *w, int fid, int8 v);
void        tw_field_binary(ThriftWriter *w, int fid, const char *data, int len);
void        tw_field_struct_begin(ThriftWriter *w, int fid);
void        tw_field_list_begin(ThriftWriter *w, int fid, int elemtype, int count);
void        tw_list_struct_begin(ThriftWriter *w);
void        tw_list_i32(ThriftWriter *w, int32 v);
void        tw_list_i64(ThriftWriter *w, int64 v);
void        tw_list_bool(ThriftWriter *w, bool v);
void        tw_list_binary(ThriftWriter *w, const char *data, int len);
void        tw_struct_end(ThriftWriter *w);

/* Parquet CompressionCodec values. */
enum
{
    PQ_CODEC_UNCOMPRESSED = 0,
    PQ_CODEC_SNAPPY = 1,
    PQ_CODEC_GZIP = 2,
    PQ_CODEC_LZO = 3,
    PQ_CODEC_BROTLI = 4,
    PQ_CODEC_LZ4 = 5,
    PQ_CODEC_ZSTD = 6,
    PQ_CODEC_LZ4_RAW = 7,
};

const char *pq_codec_name(int codec);
bool        pq_codec_supported(int codec);
int         pq_codec_from_name(const char *name);
void        pq_decompress(int codec, const uint8 *src, size_t src_len,
                          uint8 *dst, size_t dst_len);
void        pq_compress(int codec, const uint8 *src, size_t src_len, StringInfo dst);

bool        snappy_uncompressed_length(const uint8 *src, size_t src_len, uint32 *result);
bool        snappy_decompress(const uint8 *src, size_t src_len, uint8 *dst, size_t dst_len);
void        snappy_compress(const uint8 *src, size_t src_len, StringInfo dst);
