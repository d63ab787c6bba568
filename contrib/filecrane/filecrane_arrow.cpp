/*
 * filecrane_arrow.cpp: write_arrow() (Arrow IPC file) and arrow_ipc_stream()
 * (one encapsulated message per row): a query's rows as record batches with
 * a FlatBuffers builder of our own for the metadata.
 *
 * The writer's subset: one schema, uncompressed batches, no dictionaries,
 * little-endian data, every field nullable, lists only of floats with one
 * child named "item". Memory holds one open batch at a time.
 */
#include <climits>

extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"
#include "utils/uuid.h"
#include "varatt.h"
}

#include "filecrane_export.h"

namespace {

/* ---- FlatBuffers builder: bytes are placed from the end toward the start ---- */

struct FBBuilder
{
    // The used bytes are the tail of buf, from head up to cap. Positions in the builder are
    // distances from the end of the buffer, so they stay valid when the buffer grows and its
    // contents move.
    uint8      *buf;
    size_t      cap;
    size_t      head;
    // Largest alignment requested so far; fb_finish pads the whole buffer to it.
    size_t      minalign;
    // For the table being built, the position of each field by slot, 0 meaning absent. Only one
    // table can be open at a time, so strings, vectors and child tables must be finished before
    // fb_start.
    uint32      vtable[16];
    int         nfields;
    uint32      obj_end;
};

uint32
fb_used(FBBuilder *b)
{
    return (uint32) (b->cap - b->head);
}

void
fb_init(FBBuilder *b)
{
    b->cap = 1024;
    b->buf = (uint8 *) palloc0(b->cap);
    b->head = b->cap;
    b->minalign = 1;
    b->nfields = 0;
}

// Doubles the buffer until n bytes fit in front of head, keeping the contents at the tail. With
// cap 1024, head 24 and n 100, the 1000 used bytes move into a buffer of 2048 and head becomes
// 1048. Pointers into the old buf are invalid afterwards.
void
fb_reserve(FBBuilder *b, size_t n)
{
    while (b->head < n)
    {
        size_t      used = fb_used(b);
        size_t      ncap = b->cap * 2;
        uint8      *nb = (uint8 *) palloc0(ncap);

        memcpy(nb + ncap - used, b->buf + b->head, used);
        pfree(b->buf);
        b->buf = nb;
        b->head = ncap - used;
        b->cap = ncap;
    }
}

void
fb_pad(FBBuilder *b, size_t n)
{
    fb_reserve(b, n);
    b->head -= n;
    memset(b->buf + b->head, 0, n);
}

// Pads so that, once additional bytes have been written, the position is a multiple of size, which
// must be a power of two. With 5 bytes used, size 4 and nothing additional, 3 zero bytes go in and
// a following 4-byte value ends at 12.
void
fb_prep(FBBuilder *b, size_t size, size_t additional)
{
    if (size > b->minalign)
        b->minalign = size;
    size_t      align = (~(fb_used(b) + additional) + 1) & (size - 1);

    fb_reserve(b, align + size + additional);
    fb_pad(b, align);
}

void
fb_put_bytes(FBBuilder *b, const void *p, size_t n)
{
    fb_reserve(b, n);
    b->head -= n;
    memcpy(b->buf + b->head, p, n);
}

template <typename T>
void
fb_scalar(FBBuilder *b, T v)
{
    fb_prep(b, sizeof(T), 0);
    fb_put_bytes(b, &v, sizeof(T));     /* little-endian hosts, as the format */
}

// Writes a reference to the object at position off. The stored number is the distance from the
// reference itself forward to its target, hence the 4 added for the bytes about to be written.
uint32
fb_uoffset(FBBuilder *b, uint32 off)
{
    fb_prep(b, 4, 0);
    uint32      v = fb_used(b) + 4 - off;

    fb_put_bytes(b, &v, 4);
    return fb_used(b);
}

uint32
fb_string(FBBuilder *b, const char *s, int len)
{
    // Alignment is settled before the text, since the length word must directly precede it. For
    // "item" in an empty builder, 3 bytes of padding, the terminator, 4 characters and the length
    // make 12.
    fb_prep(b, 4, len + 1);
    fb_pad(b, 1);
    fb_put_bytes(b, s, len);
    uint32      n = (uint32) len;

    fb_put_bytes(b, &n, 4);
    return fb_used(b);
}

uint32
fb_vec_offsets(FBBuilder *b, const uint32 *offs, int n)
{
    fb_prep(b, 4, 4 * (size_t) n);
    // Elements go in last to first because the buffer grows toward its start; a reader then finds
    // offs[0] right after the count.
    for (int i = n - 1; i >= 0; i--)
        fb_uoffset(b, offs[i]);
    uint32      cnt = (uint32) n;

    fb_put_bytes(b, &cnt, 4);
    return fb_used(b);
}

uint32
fb_vec_structs(FBBuilder *b, const void *data, int n, int size)
{
    // The first call aligns the count and the second the elements to 8 bytes, both measured past
    // the n * size bytes of data. The count can then follow without padding between it and the
    // first element. With n = 0 nothing is read from data, so it may be null.
    fb_prep(b, 4, (size_t) n * size);
    fb_prep(b, 8, (size_t) n * size);
    fb_put_bytes(b, data, (size_t) n * size);
    uint32      cnt = (uint32) n;

    fb_put_bytes(b, &cnt, 4);
    return fb_used(b);
}

void
fb_start(FBBuilder *b, int nfields)
{
    memset(b->vtable, 0, sizeof(b->vtable));
    b->nfields = nfields;
    b->obj_end = fb_used(b);
}

// Writes the value even when it is zero and records its position in the slot. A position is above
// 0 once something is written, so a stored zero value cannot be confused with an absent field. The
// slot must be below the nfields given to fb_start, or fb_end leaves it out.
template <typename T>
void
fb_field(FBBuilder *b, int slot, T v)
{
    fb_scalar<T>(b, v);
    b->vtable[slot] = fb_used(b);
}

void
fb_field_off(FBBuilder *b, int slot, uint32 off)
{
    fb_uoffset(b, off);
    b->vtable[slot] = fb_used(b);
}

// Closes the table and writes its vtable in front of it, returning the table's position. For one
// int16 field in an empty builder, the field is at 2 and the table at 8 after padding, so the
// vtable holds field offset 6, table size 8 and its own size 6.
uint32
fb_end(FBBuilder *b)
{
    // Placeholder for the distance to the vtable, which is known only after the vtable has been
    // written; the memcpy below fills it in. The address is computed from cap and obj at that
    // moment because the buffer may have been reallocated meanwhile.
    fb_scalar<int32>(b, 0);
    uint32      obj = fb_used(b);

    for (int i = b->nfields - 1; i >= 0; i--)
        fb_scalar<uint16>(b, (uint16) (b->vtable[i] ? obj - b->vtable[i] : 0));
    fb_scalar<uint16>(b, (uint16) (obj - b->obj_end));
    fb_scalar<uint16>(b, (uint16) (4 + 2 * b->nfields));
    uint32      vt = fb_used(b);
    int32       soff = (int32) (vt - obj);

    memcpy(b->buf + b->cap - obj, &soff, 4);
    return obj;
}

// Writes the root reference as the first bytes of the buffer. The padding counts these 4 bytes, so
// the total length is a multiple of minalign and the alignments chosen from the end also hold from
// the start.
void
fb_finish(FBBuilder *b, uint32 root)
{
    fb_prep(b, b->minalign, 4);
    fb_uoffset(b, root);
}

/* ---- columns and batches ---- */

enum ArrowType
{
    // These values are the type tags of the Arrow schema and are written as they are into each
    // field's metadata, so they must not be renumbered.
    AT_INT = 2,
    AT_FLOAT = 3,
    AT_BINARY = 4,
    AT_UTF8 = 5,
    AT_BOOL = 6,
    AT_DATE = 8,
    AT_TIMESTAMP = 10,
    AT_LIST = 12,
    AT_FIXED_BINARY = 15,
    AT_FIXED_LIST = 16,
};

struct ArrowCol
{
    // One output column with its buffers for the open batch. atype selects the Arrow layout, while
    // ec->kind says how to read the Datum.
    ExportColumn *ec;
    int         atype;
    // Bytes per value for fixed-width types, also used to fill the slot of a null. It stays 0 for
    // booleans, strings and lists, which are sized in other ways.
    int         width;
    bool        is_list;
    int         child_width;
    int         list_size;
    // Bitmaps hold one bit per row (validity) or per list element (cvalidity), lowest bit first.
    // For lists, data holds the elements rather than the rows.
    StringInfoData validity, offsets, data, cvalidity;
    // clength counts the list elements in the open batch, including those that fill a null row of
    // a fixed-size list.
    int64       null_count, cnull_count, clength;
};

struct ArrowBlock
{
    // Where a record batch lies in the file, for the footer. meta_len includes the 8-byte prefix
    // and the padding of the metadata.
    int64       offset;
    int32       meta_len;
    int64       body_len;
};

struct ArrowSink
{
    // Selects the destination: when file is set, messages go to it and blocks is maintained; when
    // it is null, each message becomes a row in store and blocks stays unused.
    ExportFile *file;
    ArrowBlock *blocks;
    int         nblocks, cap;
    Tuplestorestate *store;
    TupleDesc   desc;
    // Bytes waiting for sink_emit, which empties it after each delivery.
    StringInfoData msg;
};

struct ArrowWriter
{
    int         ncols;
    ArrowCol   *cols;
    int64       nrows;
};

// Starts an empty batch while keeping the allocated buffers. Variable-length columns begin with
// offset 0, because n rows need n + 1 offsets; add_value then appends just the end of each row.
void
aw_reset(ArrowWriter *w)
{
    for (int i = 0; i < w->ncols; i++)
    {
        ArrowCol   *c = &w->cols[i];

        resetStringInfo(&c->validity);
        resetStringInfo(&c->offsets);
        resetStringInfo(&c->data);
        resetStringInfo(&c->cvalidity);
        c->null_count = c->cnull_count = c->clength = 0;
        if (c->atype == AT_UTF8 || c->atype == AT_BINARY || c->atype == AT_LIST)
            append_le32(&c->offsets, 0);
    }
    w->nrows = 0;
}

void
setup_col(ArrowCol *c, ExportColumn *ec)
{
    memset(c, 0, sizeof(*c));
    c->ec = ec;
    switch (ec->kind)
    {
        case EK_BOOL:
            c->atype = AT_BOOL;
            break;
        case EK_INT16:
            c->atype = AT_INT;
            c->width = 2;
            break;
        case EK_INT32:
            c->atype = AT_INT;
            c->width = 4;
            break;
        case EK_INT64:
            c->atype = AT_INT;
            c->width = 8;
            break;
        case EK_FLOAT4:
            c->atype = AT_FLOAT;
            c->width = 4;
            break;
        case EK_FLOAT8:
            c->atype = AT_FLOAT;
            c->width = 8;
            break;
        case EK_BYTEA:
            c->atype = AT_BINARY;
            break;
        case EK_DATE:
            c->atype = AT_DATE;
            c->width = 4;
            break;
        case EK_TIMESTAMP:
        case EK_TIMESTAMPTZ:
            c->atype = AT_TIMESTAMP;
            c->width = 8;
            break;
        case EK_UUID:
            c->atype = AT_FIXED_BINARY;
            c->width = 16;
            break;
        // A vector with a known dimension becomes a fixed-size list, which needs no offsets;
        // otherwise each row may have its own length and a variable list is used.
        case EK_VECTOR:
            c->is_list = true;
            c->child_width = 4;
            if (ec->fixed_dim > 0)
            {
                c->atype = AT_FIXED_LIST;
                c->list_size = ec->fixed_dim;
            }
            else
                c->atype = AT_LIST;
            break;
        case EK_FLOAT4_ARRAY:
        case EK_FLOAT8_ARRAY:
            c->is_list = true;
            c->atype = AT_LIST;
            c->child_width = ec->kind == EK_FLOAT4_ARRAY ? 4 : 8;
            break;
        // Kinds without a case of their own, such as EK_JSON, are written as text.
        default:
            c->atype = AT_UTF8;
            break;
    }
    initStringInfo(&c->validity);
    initStringInfo(&c->offsets);
    initStringInfo(&c->data);
    initStringInfo(&c->cvalidity);
}

void
set_bit(StringInfo bm, int64 i)
{
    while ((int64) bm->len <= i / 8)
        appendStringInfoCharMacro(bm, '\0');
    bm->data[i / 8] |= (char) (1 << (i % 8));
}

void
zeros(StringInfo b, int n)
{
    for (int i = 0; i < n; i++)
        appendStringInfoCharMacro(b, '\0');
}

// Records the end of the current row's elements, so clength must already include them. Offsets are
// signed 32-bit numbers in this list layout, hence the limit.
void
list_offset(ArrowCol *c)
{
    if (c->clength > PG_INT32_MAX)
        elog(ERROR, "Arrow list offset overflow");
    append_le32(&c->offsets, (uint32) c->clength);
}

void
child_valid(ArrowCol *c, int n)
{
    for (int k = 0; k < n; k++)
        set_bit(&c->cvalidity, c->clength + k);
}

// Appends row r of the open batch to one column. Rows must come in order from 0 without gaps,
// since a bitmap byte is added just when r reaches a multiple of 8. Row 10, for example, sets bit
// 2 of byte 1, which was added at row 8.
void
add_value(ArrowCol *c, int64 r, Datum d, bool isnull)
{
    if (r % 8 == 0)
        appendStringInfoChar(&c->validity, '\0');
    if (!isnull)
        c->validity.data[r / 8] |= (char) (1 << (r % 8));
    if (c->atype == AT_BOOL && r % 8 == 0)
        appendStringInfoChar(&c->data, '\0');

    if (isnull)
    {
        c->null_count++;
        switch (c->atype)
        {
            case AT_BOOL:
                break;
            case AT_UTF8:
            case AT_BINARY:
                // A null repeats the previous end and so has length zero: "ab", null, "cde" give
                // the offsets 0, 2, 2, 5.
                append_le32(&c->offsets, (uint32) c->data.len);
                break;
            case AT_LIST:
                list_offset(c);
                break;
            case AT_FIXED_LIST:
                // A fixed-size list has no offsets, so a null row must still occupy its elements.
                // With list_size 3, a null in row 2 fills elements 6 to 8. They are marked valid,
                // because the row's own bit already makes it null.
                zeros(&c->data, c->list_size * 4);
                child_valid(c, c->list_size);
                c->clength += c->list_size;
                break;
            default:
                // Fixed-width values are found by row number, so a null takes up a zeroed slot to
                // keep later rows in place.
                zeros(&c->data, c->width);
                break;
        }
        return;
    }

    ExportColumn *ec = c->ec;

    switch (ec->kind)
    {
        case EK_BOOL:
            // The byte was added as zero above, so false needs no write.
            if (DatumGetBool(d))
                c->data.data[r / 8] |= (char) (1 << (r % 8));
            break;
        case EK_INT16:
            append_le16(&c->data, (uint16) DatumGetInt16(d));
            break;
        case EK_INT32:
            append_le32(&c->data, (uint32) DatumGetInt32(d));
            break;
        case EK_INT64:
            append_le64(&c->data, (uint64) DatumGetInt64(d));
            break;
        case EK_FLOAT4:
            append_f32(&c->data, DatumGetFloat4(d));
            break;
        case EK_FLOAT8:
            append_f64(&c->data, DatumGetFloat8(d));
            break;
        case EK_DATE:
            append_le32(&c->data, (uint32) export_date_value(d));
            break;
        case EK_TIMESTAMP:
        case EK_TIMESTAMPTZ:
            append_le64(&c->data, (uint64) export_timestamp_value(d));
            break;
        case EK_UUID:
            appendBinaryStringInfo(&c->data, DatumGetUUIDP(d)->data, 16);
            break;
        case EK_VECTOR:
            {
                int         dim;
                const float *x = export_vector_value(ec, d, &dim);

                append_f32_array(&c->data, x, dim);
                // Vector elements have no nulls of their own; the bits are set before clength
                // moves on, as they are placed relative to it.
                child_valid(c, dim);
                c->clength += dim;
                if (c->atype == AT_LIST)
                    list_offset(c);
                break;
            }
        case EK_FLOAT4_ARRAY:
        case EK_FLOAT8_ARRAY:
            {
                Datum      *el;
                bool       *nl;
                int         n = export_float_array_value(ec, d, &el, &nl);

                for (int k = 0; k < n; k++)
                {
                    int64       slot = c->clength + k;

                    if (slot % 8 == 0)
                        appendStringInfoChar(&c->cvalidity, '\0');
                    if (nl[k])
                    {
                        // A null element is counted apart from null rows and keeps a zeroed slot,
                        // so element positions in data and cvalidity stay in step.
                        c->cnull_count++;
                        zeros(&c->data, c->child_width);
                        continue;
                    }
                    c->cvalidity.data[slot / 8] |= (char) (1 << (slot % 8));
                    if (c->child_width == 4)
                        append_f32(&c->data, DatumGetFloat4(el[k]));
                    else
                        append_f64(&c->data, DatumGetFloat8(el[k]));
                }
                c->clength += n;
                list_offset(c);
                break;
            }
        default:
            {
                int         len;
                const char *s = export_text_value(ec, d, &len);

                appendBinaryStringInfo(&c->data, s, len);
                append_le32(&c->offsets, (uint32) c->data.len);
                break;
            }
    }
}

// Wraps a finished header table in an Arrow message. header_type must match the table: 1 for a
// schema, 3 for a record batch. body_len is the padded length of the bytes that follow the
// metadata, 0 for a schema. Writing the widest field first keeps padding low, while the slot
// numbers fix the meaning.
uint32
build_message(FBBuilder *b, uint8 header_type, uint32 header, int64 body_len)
{
    fb_start(b, 4);
    fb_field<int64>(b, 3, body_len);
    fb_field_off(b, 2, header);
    fb_field<int16>(b, 0, 4);
    fb_field<uint8>(b, 1, header_type);
    return fb_end(b);
}

uint32
build_kv(FBBuilder *b, const char *k, const char *v)
{
    uint32      ks = fb_string(b, k, (int) strlen(k));
    uint32      vs = fb_string(b, v, (int) strlen(v));

    fb_start(b, 2);
    fb_field_off(b, 0, ks);
    fb_field_off(b, 1, vs);
    return fb_end(b);
}

uint32
build_float_type(FBBuilder *b, int width)
{
    fb_start(b, 1);
    // Arrow's precision codes: 1 is single, 2 is double.
    fb_field<int16>(b, 0, width == 4 ? 1 : 2);
    return fb_end(b);
}

uint32
empty_table(FBBuilder *b)
{
    fb_start(b, 0);
    return fb_end(b);
}

// Builds the schema table in b and returns its position. It is called twice for a file, once for
// the leading message and again for the footer, each time into a fresh builder because positions
// are valid in one buffer only.
uint32
build_schema(FBBuilder *b, ArrowWriter *w)
{
    uint32     *fields = (uint32 *) palloc(sizeof(uint32) * w->ncols);

    for (int i = 0; i < w->ncols; i++)
    {
        ArrowCol   *c = &w->cols[i];
        uint32      children;
        uint32      meta = 0;

        // The element field is complete before the list field is started. It has an empty child
        // vector of its own and carries the float type, with the width taken from child_width.
        if (c->is_list)
        {
            uint32      nm = fb_string(b, "item", 4);
            uint32      ft = build_float_type(b, c->child_width);
            uint32      ch = fb_vec_offsets(b, NULL, 0);

            fb_start(b, 7);
            fb_field_off(b, 0, nm);
            fb_field<uint8>(b, 1, 1);
            fb_field<uint8>(b, 2, AT_FLOAT);
            fb_field_off(b, 3, ft);
            fb_field_off(b, 5, ch);
            uint32      child = fb_end(b);

            children = fb_vec_offsets(b, &child, 1);
        }
        else
            children = fb_vec_offsets(b, NULL, 0);

        // UUID and JSON are stored as plain fixed binary and text; the extension name tells
        // readers that know it what the values mean.
        if (c->ec->kind == EK_UUID || c->ec->kind == EK_JSON)
        {
            uint32      kv[2];

            kv[0] = build_kv(b, "ARROW:extension:name",
                             c->ec->kind == EK_UUID ? "arrow.uuid" : "arrow.json");
            kv[1] = build_kv(b, "ARROW:extension:metadata", "");
            meta = fb_vec_offsets(b, kv, 2);
        }
        uint32      name = fb_string(b, c->ec->name, c->ec->namelen);
        uint32      type;

        switch (c->atype)
        {
            case AT_INT:
                fb_start(b, 2);
                fb_field<int32>(b, 0, c->width * 8);
                fb_field<uint8>(b, 1, 1);
                type = fb_end(b);
                break;
            case AT_FLOAT:
                type = build_float_type(b, c->width);
                break;
            case AT_DATE:
                fb_start(b, 1);
                fb_field<int16>(b, 0, 0);
                type = fb_end(b);
                break;
            case AT_TIMESTAMP:
                {
                    // 0 stands for no time zone here, as a finished string has a position above 0.
                    // The field is then left out, which in Arrow marks a timestamp without zone.
                    uint32      tz = 0;

                    if (c->ec->kind == EK_TIMESTAMPTZ)
                        tz = fb_string(b, "UTC", 3);
                    fb_start(b, 2);
                    fb_field<int16>(b, 0, 2);
                    if (tz)
                        fb_field_off(b, 1, tz);
                    type = fb_end(b);
                    break;
                }
            case AT_FIXED_BINARY:
                fb_start(b, 1);
                fb_field<int32>(b, 0, 16);
                type = fb_end(b);
                break;
            case AT_FIXED_LIST:
                fb_start(b, 1);
                fb_field<int32>(b, 0, c->list_size);
                type = fb_end(b);
                break;
            default:
                type = empty_table(b);
                break;
        }
        fb_start(b, 7);
        fb_field_off(b, 0, name);
        fb_field<uint8>(b, 1, 1);
        fb_field<uint8>(b, 2, (uint8) c->atype);
        fb_field_off(b, 3, type);
        fb_field_off(b, 5, children);
        if (meta)
            fb_field_off(b, 6, meta);
        fields[i] = fb_end(b);
    }
    uint32      fv = fb_vec_offsets(b, fields, w->ncols);

    fb_start(b, 2);
    fb_field<int16>(b, 0, 0);
    fb_field_off(b, 1, fv);
    return fb_end(b);
}

/* Continuation marker, padded metadata length, metadata, zero padding. */
void
encapsulate(StringInfo out, FBBuilder *b)
{
    // Both the 8-byte prefix and the padded metadata are multiples of 8, so a body that follows
    // keeps its alignment. Metadata of 300 bytes, for example, is announced as 304 and followed by
    // 4 zeros.
    uint32      len = fb_used(b);
    uint32      padded = (len + 7) & ~7u;

    append_le32(out, 0xFFFFFFFF);
    append_le32(out, padded);
    appendBinaryStringInfo(out, b->buf + b->head, len);
    zeros(out, padded - len);
}

void
sink_emit(ArrowSink *s)
{
    if (s->file)
        export_file_write(s->file, s->msg.data, s->msg.len);
    else
    {
        bytea      *v = (bytea *) palloc(VARHDRSZ + s->msg.len);
        Datum       d;
        bool        isnull = false;

        // The message is copied into a bytea, and tuplestore_putvalues stores its own copy, so v
        // can be freed at once.
        SET_VARSIZE(v, VARHDRSZ + s->msg.len);
        memcpy(VARDATA(v), s->msg.data, s->msg.len);
        d = PointerGetDatum(v);
        tuplestore_putvalues(s->store, s->desc, &d, &isnull);
        pfree(v);
    }
    resetStringInfo(&s->msg);
}

// Writes the open batch as one message and empties the columns. The body is laid out first,
// because the metadata lists the position and length of each buffer in it. Nodes and buffers must
// follow the column order of the schema, with a list's element node right after its own.
void
emit_batch_message(ArrowWriter *w, ArrowSink *s)
{
    int         nnodes = 0;

    for (int i = 0; i < w->ncols; i++)
        nnodes += w->cols[i].is_list ? 2 : 1;

    int64      *nodes = (int64 *) palloc(sizeof(int64) * 2 * nnodes);
    // Room for five offset and length pairs per column; a variable list, the largest case, uses
    // four.
    int64      *bufs = (int64 *) palloc(sizeof(int64) * 2 * 5 * w->ncols);
    int         nb = 0;
    int         nn = 0;
    StringInfoData body;

    initStringInfo(&body);
    auto        add_buf = [&](const char *data, int len) {
        // The recorded length leaves out the padding. A 5-byte buffer at 0 is listed with length
        // 5, and the next one starts at 8.
        bufs[2 * nb] = body.len;
        bufs[2 * nb + 1] = len;
        nb++;
        appendBinaryStringInfo(&body, data, len);
        zeros(&body, ((len + 7) & ~7) - len);
    };

    for (int i = 0; i < w->ncols; i++)
    {
        ArrowCol   *c = &w->cols[i];

        nodes[2 * nn] = w->nrows;
        nodes[2 * nn + 1] = c->null_count;
        nn++;
        if (c->is_list)
        {
            nodes[2 * nn] = c->clength;
            nodes[2 * nn + 1] = c->cnull_count;
            nn++;
        }
        // With no nulls the bitmap is left out, but its entry remains with length 0, since readers
        // assign buffers to columns by position.
        add_buf(c->validity.data, c->null_count > 0 ? c->validity.len : 0);
        if (c->atype == AT_UTF8 || c->atype == AT_BINARY)
        {
            add_buf(c->offsets.data, c->offsets.len);
            add_buf(c->data.data, c->data.len);
        }
        else if (c->atype == AT_LIST || c->atype == AT_FIXED_LIST)
        {
            if (c->atype == AT_LIST)
                add_buf(c->offsets.data, c->offsets.len);
            add_buf(c->cvalidity.data, c->cnull_count > 0 ? c->cvalidity.len : 0);
            add_buf(c->data.data, c->data.len);
        }
        else
            add_buf(c->data.data, c->data.len);
    }

    FBBuilder   b;

    fb_init(&b);
    uint32      nv = fb_vec_structs(&b, nodes, nn, 16);
    uint32      bv = fb_vec_structs(&b, bufs, nb, 16);

    fb_start(&b, 3);
    fb_field<int64>(&b, 0, w->nrows);
    fb_field_off(&b, 1, nv);
    fb_field_off(&b, 2, bv);
    uint32      rb = fb_end(&b);

    fb_finish(&b, build_message(&b, 3, rb, body.len));

    if (s->file)
    {
        if (s->nblocks == s->cap)
        {
            s->cap *= 2;
            s->blocks = (ArrowBlock *) repalloc(s->blocks, sizeof(ArrowBlock) * s->cap);
        }
        // Recorded before msg is filled, so the offset is that of the message's first byte. With
        // 300 bytes of metadata, meta_len is 8 + 304 = 312.
        ArrowBlock *blk = &s->blocks[s->nblocks++];

        blk->offset = (int64) (s->file->offset + s->msg.len);
        blk->meta_len = 8 + (int32) ((fb_used(&b) + 7) & ~7u);
        blk->body_len = body.len;
    }
    encapsulate(&s->msg, &b);
    appendBinaryStringInfo(&s->msg, body.data, body.len);
    sink_emit(s);
    pfree(body.data);
    pfree(b.buf);
    pfree(nodes);
    pfree(bufs);
    // Clears the row count as well, so the next row is row 0 of a new batch.
    aw_reset(w);
}

// Runs the query through a cursor and writes the schema, the batches and the end marker to sink,
// returning the number of rows. The caller must have connected SPI and made cxt current, since the
// column buffers are allocated there; rowcxt is for values that are needed only while rows are
// being added.
int64
arrow_run_query(const char *query, int batch_rows, ArrowSink *sink, MemoryContext cxt,
                MemoryContext rowcxt)
{
    Portal      portal = export_open_cursor(query);
    ArrowWriter w;
    ExportColumn *ecs = export_describe(portal->tupDesc, &w.ncols);
    int64       total = 0;

    w.cols = (ArrowCol *) palloc0(sizeof(ArrowCol) * w.ncols);
    for (int i = 0; i < w.ncols; i++)
        setup_col(&w.cols[i], &ecs[i]);
    aw_reset(&w);
    initStringInfo(&sink->msg);
    // The file magic is padded to 8 bytes so that the first message starts aligned. A stream has
    // no magic.
    if (sink->file)
        appendBinaryStringInfo(&sink->msg, "ARROW1\0\0", 8);

    FBBuilder   b;

    fb_init(&b);
    // The schema is sent before any row is fetched, so a query without rows still yields its
    // columns.
    fb_finish(&b, build_message(&b, 1, build_schema(&b, &w), 0));
    encapsulate(&sink->msg, &b);
    sink_emit(sink);

    Datum      *values = (Datum *) palloc(sizeof(Datum) * w.ncols);
    bool       *nulls = (bool *) palloc(sizeof(bool) * w.ncols);

    for (;;)
    {
        SPI_cursor_fetch(portal, true, 1000);
        if (SPI_processed == 0)
            break;
        // Kept in a local variable because SPI_processed is global and changes with later SPI
        // calls.
        uint64      fetched = SPI_processed;

        for (uint64 r = 0; r < fetched; r++)
        {
            // Temporary memory from reading values goes to rowcxt. The column buffers stay in cxt
            // even if they grow here, as repalloc keeps a chunk in its own context.
            MemoryContextSwitchTo(rowcxt);
            heap_deform_tuple(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, values, nulls);
            for (int i = 0; i < w.ncols; i++)
                add_value(&w.cols[i], w.nrows, values[i], nulls[i]);
            MemoryContextSwitchTo(cxt);
            w.nrows++;
            // A batch is closed at batch_rows rows or, checked every 1024 rows, once offsets and
            // data reach 128 MiB. With rows of 200 kB and batch_rows 5000, it is closed at row
            // 1024.
            if (w.nrows >= batch_rows)
                emit_batch_message(&w, sink);
            else if (w.nrows % 1024 == 0)
            {
                int64       sum = 0;

                for (int i = 0; i < w.ncols; i++)
                    sum += w.cols[i].offsets.len + w.cols[i].data.len;
                if (sum > 134217727)
                    emit_batch_message(&w, sink);
            }
        }
        // Deformed values can point into these tuples, so they are released only after the rows
        // have been copied into the column buffers.
        SPI_freetuptable(SPI_tuptable);
        MemoryContextReset(rowcxt);
        CHECK_FOR_INTERRUPTS();
        total += fetched;
    }
    // Rows left after the last full batch; when the count came out even, nrows is 0 and no empty
    // batch is written.
    if (w.nrows > 0)
        emit_batch_message(&w, sink);
    // End-of-stream marker: a continuation word and a zero length. In stream mode it becomes the
    // last row, so a query without rows returns two rows, schema and marker.
    append_le32(&sink->msg, 0xFFFFFFFF);
    append_le32(&sink->msg, 0);
    if (sink->file)
    {
        FBBuilder   f;

        fb_init(&f);
        uint32      schema = build_schema(&f, &w);
        StringInfoData blocks;

        initStringInfo(&blocks);
        // Each block takes 24 bytes: offset, metadata length, 4 bytes of padding to align the next
        // 64-bit number, and body length.
        for (int i = 0; i < sink->nblocks; i++)
        {
            append_le64(&blocks, (uint64) sink->blocks[i].offset);
            append_le32(&blocks, (uint32) sink->blocks[i].meta_len);
            append_le32(&blocks, 0);
            append_le64(&blocks, (uint64) sink->blocks[i].body_len);
        }
        uint32      bv = fb_vec_structs(&f, blocks.data, sink->nblocks, 24);
        uint32      dv = fb_vec_structs(&f, NULL, 0, 24);

        fb_start(&f, 4);
        fb_field_off(&f, 1, schema);
        fb_field_off(&f, 2, dv);
        fb_field_off(&f, 3, bv);
        fb_field<int16>(&f, 0, 4);
        fb_finish(&f, fb_end(&f));
        appendBinaryStringInfo(&sink->msg, f.buf + f.head, fb_used(&f));
        // A reader starts at the end of the file: the magic, then this length, lead it back to the
        // footer. The footer therefore has no continuation prefix.
        append_le32(&sink->msg, fb_used(&f));
        appendBinaryStringInfo(&sink->msg, "ARROW1", 6);
    }
    sink_emit(sink);
    SPI_cursor_close(portal);
    return total;
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(write_arrow);
PG_FUNCTION_INFO_V1(arrow_ipc_stream);

// Writes the result of a query to a file and returns the row count. Arguments are checked before
// SPI is connected or the file is opened.
Datum
write_arrow(PG_FUNCTION_ARGS)
{
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *path = text_to_cstring(PG_GETARG_TEXT_PP(1));
    int32       batch_rows = PG_GETARG_INT32(2);
    char       *full = export_check_output_path(path);

    if (batch_rows < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("batch_rows must be at least 1")));

    MemoryContext caller = CurrentMemoryContext;
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "write_arrow",
                                              8 * 1024, 8 * 1024, 8 * 1024 * 1024);
    // A child of cxt, so deleting cxt at the end removes it too.
    MemoryContext rowcxt = AllocSetContextCreate(cxt, "write_arrow rows",
                                                 8 * 1024, 8 * 1024, 8 * 1024 * 1024);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // SPI_connect makes its own context current; switching to cxt ties the writer's buffers to a
    // context that is deleted here.
    MemoryContextSwitchTo(cxt);

    // The sink is allocated, not a local struct, so the file pointer assigned inside PG_TRY can be
    // read reliably in PG_CATCH.
    ArrowSink  *sink = (ArrowSink *) palloc0(sizeof(ArrowSink));
    int64       total = 0;

    sink->cap = 64;
    sink->blocks = (ArrowBlock *) palloc(sizeof(ArrowBlock) * sink->cap);
    PG_TRY();
    {
        sink->file = export_file_open(full);
        total = arrow_run_query(query, batch_rows, sink, cxt, rowcxt);
        // Reached only after the footer has been handed over; an error on the way goes to the
        // abort branch and is then raised again.
        export_file_commit(sink->file);
    }
    PG_CATCH();
    {
        export_file_abort(sink->file);
        PG_RE_THROW();
    }
    PG_END_TRY();

    // cxt must not be the current context when it is deleted; total is a plain local value and
    // outlives it.
    MemoryContextSwitchTo(caller);
    SPI_finish();
    MemoryContextDelete(cxt);
    PG_RETURN_INT64(total);
}

// Returns the same messages as rows of bytea: the schema, then the batches, then the end marker.
// Joined in order they form an Arrow IPC stream.
Datum
arrow_ipc_stream(PG_FUNCTION_ARGS)
{
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    int32       batch_rows = PG_GETARG_INT32(1);
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    if (batch_rows < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("batch_rows must be at least 1")));
    // Sets up the tuplestore and row descriptor in rsinfo, so it must come before both are copied
    // into the sink.
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);

    MemoryContext caller = CurrentMemoryContext;
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "arrow_ipc_stream",
                                              8 * 1024, 8 * 1024, 8 * 1024 * 1024);
    MemoryContext rowcxt = AllocSetContextCreate(cxt, "arrow_ipc_stream rows",
                                                 8 * 1024, 8 * 1024, 8 * 1024 * 1024);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    MemoryContextSwitchTo(cxt);

    // Zeroed allocation leaves file null, which is what sends the messages to the tuplestore.
    ArrowSink  *sink = (ArrowSink *) palloc0(sizeof(ArrowSink));

    sink->store = rsinfo->setResult;
    sink->desc = rsinfo->setDesc;
    (void) arrow_run_query(query, batch_rows, sink, cxt, rowcxt);

    MemoryContextSwitchTo(caller);
    SPI_finish();
    MemoryContextDelete(cxt);
    // The rows are delivered through the tuplestore, so the return value itself carries nothing.
    return (Datum) 0;
}

} // extern "C"
