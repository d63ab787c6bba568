/*
 * changeweft.h: the column batch of one relation run and its framing, shared
 * by the output plugin (changeweft.cpp), the builder (arrow_builder.cpp) and
 * the message writer (arrow_ipc.cpp). Nothing here may keep state across
 * decoding runs.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "access/htup.h"
#include "access/tupdesc.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
}

enum ArrowTypeId
{
    ARROW_TYPE_BOOL = 0,
    ARROW_TYPE_INT32,
    ARROW_TYPE_INT64,
    ARROW_TYPE_FLOAT32,
    ARROW_TYPE_FLOAT64,
    ARROW_TYPE_UTF8,
    ARROW_TYPE_BINARY,
    ARROW_TYPE_TIMESTAMP_USEC,
    ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32,
};

struct ArrowColumnBuffer
{
    ArrowTypeId type_id;
    AttrNumber  attnum;         /* 1-based attribute number in the descriptor */
    StringInfoData validity_buf;
    StringInfoData data_buf;
    StringInfoData offsets_buf;
    /* rows whose value was an unchanged TOASTed datum the decoder cannot read */
    StringInfoData unchanged_buf;
    int         list_size;
    /* list_size of the last schema sent for this column, -1 before one */
    int         schema_list_size;
    bool        list_size_known;
    int         pending_list_rows;  /* NULL vector rows before list_size was known */
    int         null_count;
    int         unchanged_count;
    bool        has_outfunc;
    FmgrInfo    outfunc;
};

struct ArrowBatchBuilder
{
    MemoryContext mcxt;
    MemoryContext rowcxt;
    int         ncols;
    int64       nrows;
    ArrowColumnBuffer *columns;
    char      **col_names;
    Oid        *col_type_oids;
};

/* arrow_builder.cpp */
ArrowBatchBuilder *arrow_builder_init(TupleDesc tupdesc, MemoryContext mcxt);
bool        arrow_builder_matches(ArrowBatchBuilder *b, TupleDesc tupdesc);
bool        arrow_builder_row_fits(ArrowBatchBuilder *b, HeapTuple tuple, TupleDesc tupdesc);
void        arrow_builder_add_row(ArrowBatchBuilder *b, HeapTuple tuple, TupleDesc tupdesc);
void        arrow_builder_finish(ArrowBatchBuilder *b);
void        arrow_builder_reset(ArrowBatchBuilder *b);
void        arrow_builder_free(ArrowBatchBuilder *b);
bool        arrow_builder_schema_current(ArrowBatchBuilder *b);
void        arrow_builder_schema_sent(ArrowBatchBuilder *b);
int64       arrow_timestamp_usec(int64 pg_usec);

/* arrow_ipc.cpp */
int32       arrow_wire_type(ArrowTypeId t);
void        arrow_ipc_write_schema(StringInfo buf, ArrowBatchBuilder *b);
void        arrow_ipc_write_batch(StringInfo buf, ArrowBatchBuilder *b);
