/*
 * parquet_full.cpp: read_parquet_full(filepath), every row of a local
 * Parquet file as one jsonb object, whatever its schema: values are
 * rendered straight from their Parquet form (decimals unscaled, times as
 * counts, binary as \x hex), nested leaves under their dotted paths, lists
 * of scalars as JSON arrays.
 *
 * The file is found, opened and read through the same sources as the typed
 * reader (allow-list on the real path, checked again on the descriptor) and
 * its pages through the same page readers, with the values kept raw. Keys
 * and strings are escaped as JSON; a row is assembled as text and parsed by
 * the server's jsonb input.
 */

#include "pq_internal.h"

extern "C" {
#include "catalog/pg_type.h"
#include "common/int.h"
#include "datatype/timestamp.h"
#include "funcapi.h"
#include "utils/tuplestore.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/datetime.h"
#include "utils/json.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(read_parquet_full);
}

#define FULL_MAX_RG_ROWS    134217726
// Microseconds from 1970-01-01 to 2000-01-01, the server's own epoch: 10957 days of 86400 seconds.
#define UNIX_EPOCH_USECS    INT64CONST(946684800000000)

namespace {

// Per-leaf output data, worked out once before any row is read. e points into the element array
// shared with the cached metadata, so it must not be used after that metadata is released.
struct FullLeaf
{
    char       *key;            /* "name": as JSON text */
    int         list_def;       /* definition level of the repeated ancestor */
    PqElem     *e;
};

// The older converted type counts only when no logical type is set; render follows the same order
// for dates and timestamps.
bool
is_utf8_text(PqElem *e)
{
    return e->logical == LT_STRING || e->logical == LT_ENUM || e->logical == LT_JSON ||
        (e->logical == 0 && (e->converted == CT_UTF8 || e->converted == CT_ENUM ||
                             e->converted == CT_JSON));
}

// Takes microseconds since 1970 and appends a quoted ISO timestamp, with an offset when utc is
// set.
void
append_timestamp(StringInfo out, int64 usecs_unix, bool utc)
{
    int64       v = usecs_unix - UNIX_EPOCH_USECS;

    // The first test catches values too low to be moved to the 2000 epoch, the second those
    // outside the server's timestamp range. Both are written as a bare Unix microsecond count, so
    // one odd value does not fail the query.
    if (usecs_unix < PG_INT64_MIN + UNIX_EPOCH_USECS || !IS_VALID_TIMESTAMP(v))
    {
        appendStringInfo(out, "%lld", (long long) usecs_unix);
        return;
    }
    char        buf[MAXDATELEN + 1];
    int         tz = 0;

    // Passing a zero offset pins UTC values to +00:00 whatever the session time zone is. An input
    // of 0 gives "1970-01-01T00:00:00+00:00" with utc and the same text without the offset
    // otherwise.
    JsonEncodeDateTime(buf, Int64GetDatum(v), utc ? TIMESTAMPTZOID : TIMESTAMPOID,
                       utc ? &tz : nullptr);
    appendStringInfo(out, "\"%s\"", buf);
}

// Appends one JSON value for a datum that is present; the caller deals with nulls. How d is
// unpacked for each physical type must match the conversion that raw_type picks for it.
void
render(StringInfo out, PqElem *e, Datum d)
{
    switch (e->ptype)
    {
        case PT_BOOLEAN:
            appendStringInfoString(out, DatumGetBool(d) ? "true" : "false");
            return;
        case PT_INT32:
            {
                int32       v = DatumGetInt32(d);

                if (e->logical == LT_DATE || (e->logical == 0 && e->converted == CT_DATE))
                {
                    // Moves the day count from 1970 to 2000: 19723 becomes 8766, which is
                    // 2024-01-01. The subtraction is done in 64 bits so that the lowest int32
                    // cannot overflow.
                    int64       days = (int64) v - 10957;

                    // These are the limits of the server's date type. A day outside them falls
                    // through and is written as the stored number.
                    if (days >= -2451545 && days <= 2145031948)
                    {
                        char        buf[MAXDATELEN + 1];

                        JsonEncodeDateTime(buf, DateADTGetDatum((DateADT) days), DATEOID, nullptr);
                        appendStringInfo(out, "\"%s\"", buf);
                        return;
                    }
                }
                // raw_type reads the column as signed, so unsignedness is restored here: a stored
                // -1 is written as 4294967295.
                if (e->logical == LT_INTEGER && !e->int_signed)
                    appendStringInfo(out, "%u", (uint32) v);
                else
                    appendStringInfo(out, "%d", v);
                return;
            }
        case PT_INT64:
            {
                int64       v = DatumGetInt64(d);

                if (e->logical == LT_TIMESTAMP)
                {
                    // Values that are neither milliseconds nor nanoseconds are taken as
                    // microseconds. Nanoseconds are rounded down, not toward zero: -1500 becomes
                    // -2, because -1500 / 1000 is -1 and the negative remainder takes off one
                    // more.
                    int64       us = v;

                    if (e->unit == TU_MILLIS)
                    {
                        if (pg_mul_s64_overflow(v, 1000, &us))
                            us = PG_INT64_MAX;
                    }
                    else if (e->unit == TU_NANOS)
                        us = v / 1000 - ((v % 1000) < 0 ? 1 : 0);
                    append_timestamp(out, us, e->utc);
                    return;
                }
                if (e->logical == 0 && e->converted == CT_TIMESTAMP_MILLIS)
                {
                    int64       us;

                    if (pg_mul_s64_overflow(v, 1000, &us))
                        us = PG_INT64_MAX;
                    append_timestamp(out, us, true);
                    return;
                }
                if (e->logical == 0 && e->converted == CT_TIMESTAMP_MICROS)
                {
                    append_timestamp(out, v, true);
                    return;
                }
                if (e->logical == LT_INTEGER && !e->int_signed)
                    appendStringInfo(out, "%llu", (unsigned long long) (uint64) v);
                else
                    appendStringInfo(out, "%lld", (long long) v);
                return;
            }
        case PT_INT96:
            // raw_type has these decoded as server timestamps, counted from 2000, so the epoch is
            // added back for append_timestamp to subtract. There is no zone, hence no offset.
            append_timestamp(out, DatumGetInt64(d) + UNIX_EPOCH_USECS, false);
            return;
        case PT_FLOAT:
            pq_json_float(out, DatumGetFloat4(d), true);
            return;
        case PT_DOUBLE:
            pq_json_float(out, DatumGetFloat8(d), false);
            return;
        default:
            {
                bytea      *b = DatumGetByteaPP(d);
                const uint8 *p = (const uint8 *) VARDATA_ANY(b);
                int         n = VARSIZE_ANY_EXHDR(b);

                // Written in the 8-4-4-4-12 digit form. Any other length falls through to the hex
                // form below.
                if (e->logical == LT_UUID && n == 16)
                {
                    appendStringInfoChar(out, '"');
                    for (int i = 0; i < 16; i++)
                    {
                        if (i == 4 || i == 6 || i == 8 || i == 10)
                            appendStringInfoChar(out, '-');
                        appendStringInfo(out, "%02x", p[i]);
                    }
                    appendStringInfoChar(out, '"');
                    return;
                }
                if (e->ptype == PT_BYTE_ARRAY && is_utf8_text(e))
                {
                    char       *s = pg_any_to_server((const char *) p, n, PG_UTF8);
                    // pg_any_to_server hands back its input pointer when no conversion was needed,
                    // and that text has no terminator, so n must be used. A converted copy is a C
                    // string of possibly different length.
                    int         len = s == (const char *) p ? n : (int) strlen(s);

                    // A JSON column is embedded as a nested value, not as a quoted string. If its
                    // text is malformed, jsonb_in rejects the whole row.
                    if (e->logical == LT_JSON || (e->logical == 0 && e->converted == CT_JSON))
                        appendBinaryStringInfo(out, s, len);
                    else
                        escape_json_with_len(out, s, len);
                    return;
                }
                // The C literal yields a quote, two backslashes and an x; JSON parsing turns the
                // pair into one. Bytes 01 ff end up as the jsonb string \x01ff.
                appendStringInfoString(out, "\"\\\\x");
                for (int i = 0; i < n; i++)
                    appendStringInfo(out, "%02x", p[i]);
                appendStringInfoChar(out, '"');
                return;
            }
    }
}

/* Raw value conversions for the page readers: values as they are stored. */
void
raw_type(PqTypeInfo *ti)
{
    // Overwrites the typed mapping in place, so it must be given a private copy of the leaf.
    // Signedness and logical types are left to render, which looks at the schema element.
    ti->is_unsigned = false;
    ti->stats_usable = false;
    switch (ti->ptype)
    {
        case PT_BOOLEAN:
            ti->conv = PQC_BOOL;
            ti->typid = BOOLOID;
            ti->typlen = 1;
            ti->typbyval = true;
            break;
        case PT_INT32:
            ti->conv = PQC_INT32;
            ti->typid = INT4OID;
            ti->typlen = 4;
            ti->typbyval = true;
            break;
        case PT_INT64:
            ti->conv = PQC_INT64;
            ti->typid = INT8OID;
            ti->typlen = 8;
            ti->typbyval = true;
            break;
        case PT_INT96:
            ti->conv = PQC_TS96;
            ti->typid = TIMESTAMPOID;
            ti->typlen = 8;
            ti->typbyval = true;
            break;
        case PT_FLOAT:
            ti->conv = PQC_FLOAT;
            ti->typid = FLOAT4OID;
            ti->typlen = 4;
            ti->typbyval = true;
            break;
        case PT_DOUBLE:
            ti->conv = PQC_DOUBLE;
            ti->typid = FLOAT8OID;
            ti->typlen = 8;
            ti->typbyval = true;
            break;
        default:
            ti->conv = PQC_BYTEA;
            ti->typid = BYTEAOID;
            ti->typlen = -1;
            ti->typbyval = false;
            break;
    }
}

} // namespace

// Runs in materialize mode: one call reads the whole file, row group by row group, and puts each
// row in a tuplestore.
Datum
read_parquet_full(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *path = text_to_cstring(PG_GETARG_TEXT_PP(0));

    pq_check_read_privilege("Parquet files");
    if (!parquet_validate_path(path))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in an allowed directory", path)));
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) ||
        !(rsinfo->allowedModes & SFRM_Materialize))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("set-valued function called in context that cannot accept a set")));
    {
        // The descriptor and the tuplestore are read after this function returns, so they have to
        // live in per-query memory. Beyond work_mem the tuplestore spills to disk.
        MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
        TupleDesc   td = CreateTemplateTupleDesc(1);

        TupleDescInitEntry(td, (AttrNumber) 1, "read_parquet_full", JSONBOID, -1, 0);
        rsinfo->returnMode = SFRM_Materialize;
        rsinfo->setResult = tuplestore_begin_heap(true, false, work_mem);
        rsinfo->setDesc = td;
        MemoryContextSwitchTo(old);
    }

    PqLocation  loc;

    memset(&loc, 0, sizeof(loc));
    loc.kind = PQS_LOCAL;
    loc.name = path;
    PqSource   *src = pq_source_open(&loc, nullptr, nullptr);
    // Borrowed metadata: it is left unmodified and released at the end.
    PqFileMeta *cached = pq_meta_get(src, nullptr);

    /* a private copy of the model whose leaves keep their values raw */
    PqFileMeta *fm = (PqFileMeta *) palloc(sizeof(PqFileMeta));

    *fm = *cached;
    // The struct copy above is shallow, so elems, fields and rgs still belong to the cached
    // metadata. The leaves alone are duplicated, because raw_type writes to them. Max avoids a
    // zero-sized allocation for a file without leaves.
    fm->leaves = (PqLeaf *) palloc(sizeof(PqLeaf) * Max(fm->nleaves, 1));
    memcpy(fm->leaves, cached->leaves, sizeof(PqLeaf) * fm->nleaves);

    FullLeaf   *leaves = (FullLeaf *) palloc0(sizeof(FullLeaf) * Max(fm->nleaves, 1));

    for (int i = 0; i < fm->nleaves; i++)
    {
        PqLeaf     *l = &fm->leaves[i];
        PqElem     *e = &fm->elems[l->elem];
        StringInfoData k;

        // The row loop below builds a single level of JSON array, so deeper lists are turned away
        // before any data is read.
        if (l->max_rep > 1)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("nested Parquet column \"%s\" with more than one repetition level is not supported",
                            l->path)));
        raw_type(&l->ti);
        leaves[i].e = e;
        const char *name = l->path;

        if (l->max_rep == 1)
        {
            // A list is keyed by its top-level field, not by the path of its inner leaf:
            // tags.list.element appears as "tags".
            name = fm->fields[l->field].name;
            /* the list level is that of the repeated ancestor */
            for (int a = l->elem; a > 0; a = fm->elems[a].parent)
                if (fm->elems[a].repetition == REP_REPEATED)
                {
                    // Suppose an optional list has definition level 1, its repeated group 2 and
                    // its optional element 3. list_def is then 2, and a row's first level reads as
                    // 0 for a null list, 1 for an empty one, 2 for a null element and 3 for a
                    // value.
                    leaves[i].list_def = fm->elems[a].def_level;
                    break;
                }
        }
        // Parquet names are UTF-8, while the row text must be in the database encoding. Key and
        // colon are prepared once here instead of for each row.
        char       *conv = pg_any_to_server(name, (int) strlen(name), PG_UTF8);

        initStringInfo(&k);
        escape_json(&k, conv);
        appendStringInfoChar(&k, ':');
        leaves[i].key = k.data;
    }
    // Checked for all row groups up front, so an unsupported codec fails before any column data is
    // read.
    for (int g = 0; g < fm->nrgs; g++)
        for (int i = 0; i < fm->nleaves; i++)
            if (!pq_codec_supported(fm->rgs[g].chunks[i].codec))
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                         errmsg("Parquet compression codec %s is not supported",
                                pq_codec_name(fm->rgs[g].chunks[i].codec))));

    // Two lifetimes: this context holds the column chunks of one row group, the next one the text
    // and jsonb of a single row. Resetting them in the loops keeps memory from growing with the
    // file.
    MemoryContext rgcxt = AllocSetContextCreate(CurrentMemoryContext, "read_parquet row group",
                                                0, 8 * 1024, 8 * 1024 * 1024);
    MemoryContext rowcxt = AllocSetContextCreate(CurrentMemoryContext, "read_parquet row",
                                                 0, 8 * 1024, 8 * 1024 * 1024);
    PqLeafReader *readers = (PqLeafReader *) palloc0(sizeof(PqLeafReader) * Max(fm->nleaves, 1));
    PqRowBuf   *rbs = (PqRowBuf *) palloc0(sizeof(PqRowBuf) * Max(fm->nleaves, 1));

    for (int g = 0; g < fm->nrgs; g++)
    {
        PqRowGroupMeta *rg = &fm->rgs[g];

        if (rg->num_rows == 0)
            continue;
        if (rg->num_rows > FULL_MAX_RG_ROWS)
            pq_corrupt("row group too large");
        MemoryContext old = MemoryContextSwitchTo(rgcxt);

        for (int i = 0; i < fm->nleaves; i++)
        {
            PqChunkMeta *cm = &rg->chunks[i];

            // The chunk is read into a single palloc, which cannot reach 1 GB.
            if (cm->total_compressed > 1073741822)
                pq_corrupt("bad column chunk size or offset");
            // All column chunks of a row group are in memory together, so peak use follows the
            // largest row group's compressed size.
            uint8      *buf = (uint8 *) palloc(Max(cm->total_compressed, 1));
            PqSegment  *seg = (PqSegment *) palloc(sizeof(PqSegment));

            pq_source_read(src, cm->start, cm->total_compressed, buf, nullptr);
            // One segment covers the whole chunk, so it starts at row 0 of the row group.
            seg->p = buf;
            seg->len = (size_t) cm->total_compressed;
            seg->first_row = 0;
            // Starts empty so that nothing carries over from the preceding row group, whose memory
            // has been reset.
            memset(&rbs[i], 0, sizeof(PqRowBuf));
            pq_reader_init(&readers[i], fm, i, cm, rg->num_rows, seg, 1, false, nullptr, nullptr);
        }
        MemoryContextSwitchTo(old);

        for (int64 r = 0; r < rg->num_rows; r++)
        {
            old = MemoryContextSwitchTo(rowcxt);
            StringInfoData row;

            initStringInfo(&row);
            appendStringInfoChar(&row, '{');
            for (int i = 0; i < fm->nleaves; i++)
            {
                PqRowBuf   *rb = &rbs[i];
                PqLeaf     *l = &fm->leaves[i];

                // Must run once per leaf and row, before any of the continue branches. Skipping it
                // for a null would leave this column one row behind the others.
                pq_reader_row(&readers[i], rb);
                if (i > 0)
                    appendStringInfoChar(&row, ',');
                appendStringInfoString(&row, leaves[i].key);
                // Below the maximum definition level, the leaf or one of its parents is absent.
                // For an optional a.b with max_def 2, level 1 means a without b and level 0 means
                // no a; both give null.
                if (l->max_rep == 0)
                {
                    if (rb->def[0] == l->max_def)
                        render(&row, leaves[i].e, rb->val[0]);
                    else
                        appendStringInfoString(&row, "null");
                    continue;
                }
                // A required list whose repeated group has level 1 cannot get here, since no level
                // is below 0; its level 0 means an empty list.
                if (rb->def[0] < leaves[i].list_def - 1)
                {
                    appendStringInfoString(&row, "null");
                    continue;
                }
                if (rb->def[0] == leaves[i].list_def - 1)
                {
                    appendStringInfoString(&row, "[]");
                    continue;
                }
                appendStringInfoChar(&row, '[');
                // The list has at least one entry here, so each of the n slots is either a value
                // or a null element.
                for (int k = 0; k < rb->n; k++)
                {
                    if (k > 0)
                        appendStringInfoChar(&row, ',');
                    if (rb->def[k] == l->max_def)
                        render(&row, leaves[i].e, rb->val[k]);
                    else
                        appendStringInfoString(&row, "null");
                }
                appendStringInfoChar(&row, ']');
            }
            appendStringInfoChar(&row, '}');
            // A file without leaves still yields {} for each row. A parse error here ends the
            // whole query.
            Datum       j = DirectFunctionCall1(jsonb_in, CStringGetDatum(row.data));
            bool        isnull = false;

            MemoryContextSwitchTo(old);
            // The tuplestore keeps its own copy of the row, so the row context can be reset right
            // after this call, but not before it.
            tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, &j, &isnull);
            MemoryContextReset(rowcxt);
        }
        MemoryContextReset(rgcxt);
        CHECK_FOR_INTERRUPTS();
    }
    // Must wait until the last row is done, because fm and the leaves' e pointers still reach into
    // this metadata.
    pq_meta_release(cached);
    pq_source_close(src);
    MemoryContextDelete(rgcxt);
    MemoryContextDelete(rowcxt);
    // The result value is ignored in materialize mode; the rows travel through setResult.
    return (Datum) 0;
}
