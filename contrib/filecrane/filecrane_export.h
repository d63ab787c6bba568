/*
 * filecrane_export.h: the layer the Parquet and Arrow writers share: the
 * query cursor, one description per result column, value extraction in the
 * forms the writers need, the output path check and the temporary file
 * that a rename moves into place. Server code only; everything may raise.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "access/tupdesc.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "utils/portal.h"
}

enum ExportKind
{
    EK_BOOL = 0,
    EK_INT16,
    EK_INT32,
    EK_INT64,
    EK_FLOAT4,
    EK_FLOAT8,
    EK_TEXT,
    EK_BYTEA,
    EK_DATE,
    EK_TIMESTAMP,
    EK_TIMESTAMPTZ,
    EK_UUID,
    EK_JSON,
    EK_VECTOR,
    EK_FLOAT4_ARRAY,
    EK_FLOAT8_ARRAY,
    EK_OUTPUT_TEXT,
};

struct ExportColumn
{
    char       *name;           /* UTF-8 */
    int         namelen;
    Oid         typid;
    Oid         basetype;
    int32       typmod;
    ExportKind  kind;
    int         fixed_dim;
    bool        use_outfunc;
    FmgrInfo    outfunc;
};

struct ExportFile
{
    char       *path;
    char       *tmppath;
    int         fd;
    uint64      offset;
    StringInfo  buf;
};

Portal      export_open_cursor(const char *query);
ExportColumn *export_describe(TupleDesc tupdesc, int *ncols);
const char *export_text_value(ExportColumn *col, Datum d, int *len);
int32       export_date_value(Datum d);
int64       export_timestamp_value(Datum d);
const float *export_vector_value(ExportColumn *col, Datum d, int *dim);
int         export_float_array_value(ExportColumn *col, Datum d, Datum **elems, bool **nulls);

void        append_le16(StringInfo buf, uint16 v);
void        append_le32(StringInfo buf, uint32 v);
void        append_le64(StringInfo buf, uint64 v);
void        append_f32(StringInfo buf, float v);
void        append_f64(StringInfo buf, double v);
void        append_f32_array(StringInfo buf, const float *v, int n);

char       *export_check_output_path(const char *path);
ExportFile *export_file_open(const char *path);
void        export_file_write(ExportFile *f, const void *data, size_t len);
void        export_file_commit(ExportFile *f);
void        export_file_abort(ExportFile *f);
