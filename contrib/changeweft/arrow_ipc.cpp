/*
 * arrow_ipc.cpp: the framing of changeweft's messages. Each message is the
 * continuation marker, the padded metadata length, a plain little-endian
 * metadata record and, for batches, the body. Writers only append to the
 * buffer they are given; they never send anything themselves.
 *
 * Batch metadata carries, per column and after the null count, wire type and
 * the three buffer lengths, the batch's fixed list size (vector columns, 0
 * otherwise), the number of unchanged-TOAST rows and the length of their
 * bitmap, which follows the data in the body. Every batch is self-describing
 * even when its schema message was sent earlier in the transaction.
 */
extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
}

#include "changeweft.h"

namespace {

constexpr int32 MSG_SCHEMA = 1;
constexpr int32 MSG_BATCH = 2;

void
put32(StringInfo buf, int32 v)
{
    uint32      u = (uint32) v;
    unsigned char b[4] = {(unsigned char) u, (unsigned char) (u >> 8),
                          (unsigned char) (u >> 16), (unsigned char) (u >> 24)};

    appendBinaryStringInfo(buf, b, 4);
}

void
put64(StringInfo buf, int64 v)
{
    put32(buf, (int32) (uint32) ((uint64) v & 0xffffffff));
    put32(buf, (int32) (uint32) ((uint64) v >> 32));
}

void
pad8(StringInfo buf, int from)
{
    while ((buf->len - from) % 8 != 0)
        appendStringInfoCharMacro(buf, '\0');
}

/* Appends the marker and length, then meta (padded); returns nothing. */
void
frame(StringInfo out, StringInfo meta)
{
    int         padded = (meta->len + 7) & ~7;

    put32(out, -1);
    put32(out, padded);
    appendBinaryStringInfo(out, meta->data, meta->len);
    for (int i = meta->len; i < padded; i++)
        appendStringInfoCharMacro(out, '\0');
}

bool
has_offsets(const ArrowColumnBuffer *c)
{
    return c->type_id == ARROW_TYPE_UTF8 || c->type_id == ARROW_TYPE_BINARY;
}

} // namespace

int32
arrow_wire_type(ArrowTypeId t)
{
    switch (t)
    {
        case ARROW_TYPE_BOOL:
            return 2;
        case ARROW_TYPE_INT32:
            return 3;
        case ARROW_TYPE_INT64:
            return 4;
        case ARROW_TYPE_FLOAT32:
            return 5;
        case ARROW_TYPE_FLOAT64:
            return 6;
        case ARROW_TYPE_UTF8:
            return 7;
        case ARROW_TYPE_BINARY:
            return 8;
        case ARROW_TYPE_TIMESTAMP_USEC:
            return 10;
        case ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32:
            return 16;
    }
    return 7;
}

void
arrow_ipc_write_schema(StringInfo buf, ArrowBatchBuilder *b)
{
    StringInfoData meta;

    initStringInfo(&meta);
    put32(&meta, MSG_SCHEMA);
    put32(&meta, b->ncols);
    for (int i = 0; i < b->ncols; i++)
    {
        const ArrowColumnBuffer *c = &b->columns[i];
        int         len = (int) strlen(b->col_names[i]);

        put32(&meta, len);
        appendBinaryStringInfo(&meta, b->col_names[i], len);
        put32(&meta, arrow_wire_type(c->type_id));
        put32(&meta, c->type_id == ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32 ? c->list_size : 0);
        appendStringInfoCharMacro(&meta, 1);
    }
    frame(buf, &meta);
    pfree(meta.data);
}

void
arrow_ipc_write_batch(StringInfo buf, ArrowBatchBuilder *b)
{
    StringInfoData meta;
    int         body_start;

    initStringInfo(&meta);
    put32(&meta, MSG_BATCH);
    put64(&meta, b->nrows);
    put32(&meta, b->ncols);
    for (int i = 0; i < b->ncols; i++)
    {
        const ArrowColumnBuffer *c = &b->columns[i];

        put32(&meta, c->null_count);
        put32(&meta, arrow_wire_type(c->type_id));
        put64(&meta, c->validity_buf.len);
        put64(&meta, has_offsets(c) ? c->offsets_buf.len : 0);
        put64(&meta, c->data_buf.len);
        put32(&meta, c->type_id == ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32 ? c->list_size : 0);
        put32(&meta, c->unchanged_count);
        put64(&meta, c->unchanged_count > 0 ? c->unchanged_buf.len : 0);
    }
    frame(buf, &meta);
    pfree(meta.data);

    body_start = buf->len;
    for (int i = 0; i < b->ncols; i++)
    {
        const ArrowColumnBuffer *c = &b->columns[i];

        appendBinaryStringInfo(buf, c->validity_buf.data, c->validity_buf.len);
        pad8(buf, body_start);
        if (has_offsets(c))
        {
            appendBinaryStringInfo(buf, c->offsets_buf.data, c->offsets_buf.len);
            pad8(buf, body_start);
        }
        appendBinaryStringInfo(buf, c->data_buf.data, c->data_buf.len);
        pad8(buf, body_start);
        if (c->unchanged_count > 0)
        {
            appendBinaryStringInfo(buf, c->unchanged_buf.data, c->unchanged_buf.len);
            pad8(buf, body_start);
        }
    }
}
