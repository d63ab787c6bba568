/*
 * filecrane_parquet_write.cpp: write_parquet(), a query's rows as one
 * Parquet file: a flat schema of optional columns (three-level lists for
 * vectors and float arrays), version 1 data pages, PLAIN values, hybrid
 * RLE/bit-packed levels, one codec per file, statistics, column and offset
 * indexes, and a Thrift compact footer.
 *
 * Only the open row group is held in memory; finished chunks go straight to
 * the temporary file, which replaces the target only when the whole file is
 * written (filecrane_export.cpp).
 */
#include <cmath>

extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/uuid.h"
}

#include "filecrane_export.h"
#include "filecrane_levels.h"
#include "norvane/parquet/pq_common.h"

namespace {

// The values are Parquet's own type codes and go into the footer unchanged, so they must not be
// renumbered.
enum PqPhys
{
    PT_BOOLEAN = 0,
    PT_INT32 = 1,
    PT_INT64 = 2,
    PT_FLOAT = 4,
    PT_DOUBLE = 5,
    PT_BYTE_ARRAY = 6,
    PT_FIXED = 7,
};

// Running minimum and maximum for one page or one chunk. The physical type decides which pair is
// in use: imin/imax for booleans and integers, dmin/dmax for floats, smin/smax for bytes. Once
// minmax_disabled is set, it holds until stats_reset.
struct PqStats
{
    int64       null_count;
    bool        has_minmax;
    bool        minmax_disabled;
    int64       imin, imax;
    double      dmin, dmax;
    char       *smin, *smax;
    int         sminlen, smaxlen;
};

// One data page as the indexes describe it. The offset counts from the start of the chunk until
// pq_flush_row_group turns it into a file offset; size includes the page header.
struct PqPageEntry
{
    int64       offset;
    int32       size;
    int64       first_row;
    int64       null_count;
    bool        null_page;
    bool        has_minmax;
    char       *min, *max;
    int         minlen, maxlen;
};

// What stays in memory of a column chunk once its bytes are in the file. pq_flush_row_group fills
// it in, except for the positions and lengths of the two indexes, which write_footer sets.
struct PqWChunk
{
    int64       offset, num_values, ubytes, cbytes, null_count;
    bool        has_stats, has_minmax;
    char       *min, *max;
    int         minlen, maxlen;
    PqPageEntry *pages;
    int         npages;
    bool        ci_ok;
    int64       ci_offset, oi_offset;
    int32       ci_len, oi_len;
};

struct PqWRowGroup
{
    int64       num_rows, offset, ubytes, cbytes;
    PqWChunk   *cols;
};

// Write state of one column, reused for each row group. The levels, values, nbools, page_rows and
// pst belong to the open page; chunk, st, pages and the chunk counters gather the finished pages
// of the open row group.
struct PqColumn
{
    ExportColumn *ec;
    int         ptype;
    bool        is_list;
    int         max_def, max_rep;
    uint8      *def, *rep;
    int         nlevels, levels_cap;
    // Holds only values that are present; nulls and empty lists leave a trace in the levels alone.
    StringInfoData values;
    int64       nbools;
    int64       page_rows;
    StringInfoData chunk;
    int64       chunk_values, chunk_ubytes, chunk_rows;
    PqStats     st, pst;
    PqPageEntry *pages;
    int         npages, pages_cap;
    // Turns false when a flushed page cannot be described in the column index, and stays so for
    // the rest of the chunk.
    bool        ci_ok;
};

struct PqWriter
{
    // Lives until the function ends. Whatever the footer needs has to be allocated here, not in
    // the context that is reset after each batch of rows.
    MemoryContext cxt;
    int         ncols;
    PqColumn   *cols;
    int         codec;
    int         page_rows;
    ExportFile *file;
    int64       rg_rows, total_rows;
    PqWRowGroup *rgs;
    int         nrgs, rgs_cap;
    // Scratch space for one page, shared by the columns because pages are flushed one at a time.
    StringInfoData pagebuf, compbuf, hdrbuf;
};

bool
minmax_off(const PqColumn *c)
{
    return c->is_list || c->ec->kind == EK_JSON;
}

void
stats_reset(PqColumn *c, PqStats *s)
{
    // Clears the counts as well, so the caller must have used or copied the statistics before this
    // call.
    memset(s, 0, sizeof(*s));
    s->minmax_disabled = minmax_off(c);
}

void
push_level(PqColumn *c, int rep, int def)
{
    if (c->nlevels == c->levels_cap)
    {
        // Doubling from 1024 stops at 536870912 entries, since the next step, 1073741824, would
        // pass palloc's limit of 1 GB less one byte.
        if ((int64) c->levels_cap * 2 > 1073741822)
            elog(ERROR, "too many values in one Parquet page");
        c->levels_cap *= 2;
        // repalloc keeps a block in the context it came from, so the arrays outlive the row
        // context even when they grow while that one is current.
        c->def = (uint8 *) repalloc(c->def, c->levels_cap);
        c->rep = (uint8 *) repalloc(c->rep, c->levels_cap);
    }
    c->rep[c->nlevels] = (uint8) rep;
    c->def[c->nlevels] = (uint8) def;
    c->nlevels++;
}

// Takes single values for a page and also merges a page into its chunk, by being fed the page's
// minimum and then its maximum.
void
stats_int(PqStats *s, int64 v)
{
    if (s->minmax_disabled)
        return;
    if (!s->has_minmax)
    {
        s->imin = s->imax = v;
        s->has_minmax = true;
        return;
    }
    if (v < s->imin)
        s->imin = v;
    if (v > s->imax)
        s->imax = v;
}

// NaN has no place in the order and is skipped. A page whose present values are all NaN therefore
// ends without a minimum or maximum, which costs the chunk its column index.
void
stats_float(PqStats *s, double v)
{
    if (s->minmax_disabled || std::isnan(v))
        return;
    if (!s->has_minmax)
    {
        s->dmin = s->dmax = v;
        s->has_minmax = true;
    }
    else if (v < s->dmin)
        s->dmin = v;
    else if (v > s->dmax)
        s->dmax = v;
}

// Compares as unsigned bytes, and on a common prefix the shorter value sorts first: "ab" comes
// before "abc".
int
bytes_cmp(const char *a, int alen, const char *b, int blen)
{
    int         r = memcmp(a, b, Min(alen, blen));

    return r != 0 ? r : (alen < blen ? -1 : alen > blen ? 1 : 0);
}

void
stats_bytes(MemoryContext cxt, PqStats *s, const char *v, int len)
{
    if (s->minmax_disabled)
        return;
    // One value over 64 bytes gives up the bounds instead of storing a cut one. pq_flush_page
    // carries this over to the chunk, so a single long text leaves the whole chunk without minimum
    // and maximum.
    if (len > 64)
    {
        s->has_minmax = false;
        s->minmax_disabled = true;
        return;
    }
    if (!s->has_minmax || bytes_cmp(v, len, s->smin, s->sminlen) < 0)
    {
        // The value may sit in row memory that is reset after the batch, so a copy is kept. Max
        // keeps the request at one byte or more for an empty value.
        s->smin = (char *) MemoryContextAlloc(cxt, Max(len, 1));
        memcpy(s->smin, v, len);
        s->sminlen = len;
    }
    if (!s->has_minmax || bytes_cmp(v, len, s->smax, s->smaxlen) > 0)
    {
        s->smax = (char *) MemoryContextAlloc(cxt, Max(len, 1));
        memcpy(s->smax, v, len);
        s->smaxlen = len;
    }
    // Set only after both tests, so that the first value becomes the minimum and the maximum.
    s->has_minmax = true;
}

/* A min or max in its statistics encoding; zero floats carry the sign the format asks for. */
char *
pq_stat_bytes(MemoryContext cxt, int ptype, const PqStats *s, bool is_min, int *len)
{
    StringInfoData b;
    // The bytes are written out with the footer, long after the caller's statistics have been
    // reset, so the buffer goes into the context passed in.
    MemoryContext old = MemoryContextSwitchTo(cxt);

    initStringInfo(&b);
    switch (ptype)
    {
        case PT_BOOLEAN:
            appendStringInfoChar(&b, (char) ((is_min ? s->imin : s->imax) ? 1 : 0));
            break;
        case PT_INT32:
            append_le32(&b, (uint32) (int32) (is_min ? s->imin : s->imax));
            break;
        case PT_INT64:
            append_le64(&b, (uint64) (is_min ? s->imin : s->imax));
            break;
        case PT_FLOAT:
        case PT_DOUBLE:
            {
                double      v = is_min ? s->dmin : s->dmax;

                if (v == 0)
                    v = is_min ? -0.0 : 0.0;
                // The value was widened from a float, so narrowing it gives back the same number.
                if (ptype == PT_FLOAT)
                    append_f32(&b, (float) v);
                else
                    append_f64(&b, v);
                break;
            }
        default:
            // Bounds carry no length prefix, unlike the byte array values in a page.
            appendBinaryStringInfo(&b, is_min ? s->smin : s->smax, is_min ? s->sminlen : s->smaxlen);
            break;
    }
    MemoryContextSwitchTo(old);
    *len = b.len;
    return b.data;
}

// Closes the open page: encodes levels and values, compresses them, puts a header in front and
// adds the result to the column's chunk buffer. It also records the page for the indexes and
// merges its statistics into the chunk's. Nothing reaches the file here.
void
pq_flush_page(PqWriter *w, PqColumn *c)
{
    // The last row of a group may have just closed a page by itself; without this test an empty
    // page would follow it.
    if (c->nlevels == 0)
        return;
    resetStringInfo(&w->pagebuf);
    // A page holds repetition levels, definition levels and values in that order. Flat columns
    // have no repetition levels and write no block for them, not even an empty one.
    if (c->max_rep > 0)
        encode_levels(&w->pagebuf, c->rep, c->nlevels, c->max_rep);
    encode_levels(&w->pagebuf, c->def, c->nlevels, c->max_def);
    appendBinaryStringInfo(&w->pagebuf, c->values.data, c->values.len);

    StringInfo  stored = &w->pagebuf;

    // Levels and values are compressed together as one block, as version 1 pages require; only the
    // header stays uncompressed.
    if (w->codec != PQ_CODEC_UNCOMPRESSED)
    {
        resetStringInfo(&w->compbuf);
        pq_compress(w->codec, (const uint8 *) w->pagebuf.data, w->pagebuf.len, &w->compbuf);
        stored = &w->compbuf;
    }

    ThriftWriter tw;

    // The header can be built only now because it states the size before and after compression.
    // Neither size includes the header itself.
    resetStringInfo(&w->hdrbuf);
    tw_init(&tw, &w->hdrbuf);
    tw_field_i32(&tw, 1, 0);
    tw_field_i32(&tw, 2, w->pagebuf.len);
    tw_field_i32(&tw, 3, stored->len);
    tw_field_struct_begin(&tw, 5);
    // The count is that of the levels, so nulls and empty lists are included although they store
    // no value.
    tw_field_i32(&tw, 1, c->nlevels);
    tw_field_i32(&tw, 2, 0);
    tw_field_i32(&tw, 3, 3);
    tw_field_i32(&tw, 4, 3);
    tw_struct_end(&tw);
    tw_struct_end(&tw);

    if (c->npages == c->pages_cap)
    {
        c->pages_cap *= 2;
        c->pages = (PqPageEntry *) repalloc(c->pages, sizeof(PqPageEntry) * c->pages_cap);
    }
    PqPageEntry *pe = &c->pages[c->npages++];

    memset(pe, 0, sizeof(*pe));
    // Read before the page is appended, so it is the position of the page header within the chunk.
    pe->offset = c->chunk.len;
    pe->size = w->hdrbuf.len + stored->len;
    // Rows of the earlier pages in this row group; page_rows is added further down, after this
    // entry has its start.
    pe->first_row = c->chunk_rows;
    pe->null_count = c->pst.null_count;
    // With one level per row in a flat column, as many nulls as levels means no value at all.
    pe->null_page = !c->is_list && c->pst.null_count == c->nlevels;
    // A page that has values but no bounds, such as one with a long text, clears ci_ok, because
    // the column index needs bounds for each page that is not all null.
    if (c->pst.has_minmax && !c->pst.minmax_disabled)
    {
        pe->has_minmax = true;
        pe->min = pq_stat_bytes(w->cxt, c->ptype, &c->pst, true, &pe->minlen);
        pe->max = pq_stat_bytes(w->cxt, c->ptype, &c->pst, false, &pe->maxlen);
    }
    else if (!pe->null_page)
        c->ci_ok = false;

    /* chunk statistics */
    c->st.null_count += c->pst.null_count;
    // If one page gave up its bounds, those of the other pages would not cover its values, so the
    // chunk loses them too. A page of nulls does not disable anything and leaves the chunk's
    // bounds as they are.
    if (c->pst.minmax_disabled)
    {
        c->st.minmax_disabled = true;
        c->st.has_minmax = false;
    }
    else if (c->pst.has_minmax && !c->st.minmax_disabled)
    {
        // Feeding in both ends widens the range: pages with 3 to 9 and 1 to 5 give 1 to 9.
        switch (c->ptype)
        {
            case PT_BOOLEAN:
            case PT_INT32:
            case PT_INT64:
                stats_int(&c->st, c->pst.imin);
                stats_int(&c->st, c->pst.imax);
                break;
            case PT_FLOAT:
            case PT_DOUBLE:
                stats_float(&c->st, c->pst.dmin);
                stats_float(&c->st, c->pst.dmax);
                break;
            default:
                stats_bytes(w->cxt, &c->st, c->pst.smin, c->pst.sminlen);
                stats_bytes(w->cxt, &c->st, c->pst.smax, c->pst.smaxlen);
                break;
        }
    }

    // Must follow the merge above and the encoding of the page's bounds, which both read pst.
    stats_reset(c, &c->pst);
    c->chunk_rows += c->page_rows;
    appendBinaryStringInfo(&c->chunk, w->hdrbuf.data, w->hdrbuf.len);
    appendBinaryStringInfo(&c->chunk, stored->data, stored->len);
    c->chunk_values += c->nlevels;
    // Counts the header too, because the compressed total, taken from the chunk buffer's length,
    // also contains the headers.
    c->chunk_ubytes += w->hdrbuf.len + w->pagebuf.len;
    c->nlevels = 0;
    c->nbools = 0;
    c->page_rows = 0;
    resetStringInfo(&c->values);
}

// Ends the open row group: closes each column's last page, writes the chunks one after another in
// column order and keeps their descriptions for write_footer. The columns are then ready for the
// next group. Without open rows it does nothing, so no empty group is recorded.
void
pq_flush_row_group(PqWriter *w)
{
    if (w->rg_rows == 0)
        return;
    if (w->nrgs == w->rgs_cap)
    {
        w->rgs_cap *= 2;
        w->rgs = (PqWRowGroup *) repalloc(w->rgs, sizeof(PqWRowGroup) * w->rgs_cap);
    }
    // Taken after the array may have moved. repalloc does not clear the new part, so each field of
    // the group is set below.
    PqWRowGroup *rg = &w->rgs[w->nrgs++];

    rg->num_rows = w->rg_rows;
    rg->offset = (int64) w->file->offset;
    rg->ubytes = rg->cbytes = 0;
    rg->cols = (PqWChunk *) MemoryContextAllocZero(w->cxt, sizeof(PqWChunk) * w->ncols);
    for (int i = 0; i < w->ncols; i++)
    {
        PqColumn   *c = &w->cols[i];
        PqWChunk   *ch = &rg->cols[i];

        pq_flush_page(w, c);
        // Noted before the chunk is written, so it points at the header of the first page.
        ch->offset = (int64) w->file->offset;
        ch->num_values = c->chunk_values;
        ch->ubytes = c->chunk_ubytes;
        ch->cbytes = c->chunk.len;
        // Lists get no statistics at all; JSON columns still report their null count.
        ch->has_stats = !c->is_list;
        ch->null_count = c->st.null_count;
        ch->has_minmax = c->st.has_minmax && !c->st.minmax_disabled;
        ch->pages = c->pages;
        ch->npages = c->npages;
        ch->ci_ok = c->npages > 0 && c->ci_ok;
        // Page offsets become file offsets here: in a chunk that starts at 4, a page at 500 moves
        // to 504.
        for (int p = 0; p < c->npages; p++)
            ch->pages[p].offset += ch->offset;
        if (ch->has_minmax)
        {
            ch->min = pq_stat_bytes(w->cxt, c->ptype, &c->st, true, &ch->minlen);
            ch->max = pq_stat_bytes(w->cxt, c->ptype, &c->st, false, &ch->maxlen);
        }
        export_file_write(w->file, c->chunk.data, c->chunk.len);
        rg->ubytes += ch->ubytes;
        rg->cbytes += ch->cbytes;

        // resetStringInfo keeps the allocation, so a buffer that grew beyond 8 MB is freed and
        // started small again; otherwise each column would hold on to its largest chunk's memory
        // for the rest of the export.
        if (c->chunk.maxlen > 8 * 1024 * 1024)
        {
            pfree(c->chunk.data);
            MemoryContext old = MemoryContextSwitchTo(w->cxt);

            initStringInfo(&c->chunk);
            MemoryContextSwitchTo(old);
        }
        else
            resetStringInfo(&c->chunk);
        stats_reset(c, &c->st);
        c->chunk_values = c->chunk_ubytes = c->chunk_rows = 0;
        c->pages_cap = 8;
        // The old array now belongs to the chunk description and is read by write_footer, so the
        // column needs a new one and must not reuse it.
        c->pages = (PqPageEntry *) MemoryContextAlloc(w->cxt, sizeof(PqPageEntry) * c->pages_cap);
        c->npages = 0;
        c->ci_ok = !minmax_off(c);
    }
    w->rg_rows = 0;
}

// Adds one row's value to the open page. In a flat column level 0 is null and 1 a value; in a list
// 0 is a null list, 1 an empty one, 2 a null element and 3 an element with a value. Repetition
// level 0 starts a row and 1 continues its list.
void
add_value(PqWriter *w, PqColumn *c, Datum d, bool isnull)
{
    ExportColumn *ec = c->ec;

    if (isnull)
    {
        push_level(c, 0, 0);
        c->pst.null_count++;
    }
    else if (ec->kind == EK_VECTOR)
    {
        int         dim;
        const float *x = export_vector_value(ec, d, &dim);

        // An empty list still needs one level entry, or the row would vanish from the column.
        if (dim == 0)
            push_level(c, 0, 1);
        for (int i = 0; i < dim; i++)
        {
            push_level(c, i == 0 ? 0 : 1, 3);
            append_f32(&c->values, x[i]);
        }
    }
    else if (ec->kind == EK_FLOAT4_ARRAY || ec->kind == EK_FLOAT8_ARRAY)
    {
        Datum      *el;
        bool       *nl;
        int         n = export_float_array_value(ec, d, &el, &nl);

        if (n == 0)
            push_level(c, 0, 1);
        for (int i = 0; i < n; i++)
        {
            // The array {1.5, NULL, 2} gets repetition levels 0, 1, 1 and definition levels 3, 2,
            // 3, with only 1.5 and 2 stored. Null elements do not add to null_count, which counts
            // null rows.
            if (nl[i])
            {
                push_level(c, i == 0 ? 0 : 1, 2);
                continue;
            }
            push_level(c, i == 0 ? 0 : 1, 3);
            if (ec->kind == EK_FLOAT4_ARRAY)
                append_f32(&c->values, DatumGetFloat4(el[i]));
            else
                append_f64(&c->values, DatumGetFloat8(el[i]));
        }
    }
    else
    {
        push_level(c, 0, 1);
        switch (ec->kind)
        {
            case EK_BOOL:
                {
                    bool        b = DatumGetBool(d);

                    // Booleans are packed eight to a byte from the low bit up: true, false, true
                    // gives 05. The page flush resets nbools along with the values, so each page
                    // starts on a new byte.
                    if (c->nbools % 8 == 0)
                        appendStringInfoChar(&c->values, '\0');
                    if (b)
                        c->values.data[c->values.len - 1] |= (char) (1 << (c->nbools % 8));
                    c->nbools++;
                    stats_int(&c->pst, b ? 1 : 0);
                    break;
                }
            case EK_INT16:
                // Widened with its sign, since the column is stored as 32-bit integers: -1 becomes
                // four FF bytes.
                append_le32(&c->values, (uint32) (int32) DatumGetInt16(d));
                stats_int(&c->pst, DatumGetInt16(d));
                break;
            case EK_INT32:
                append_le32(&c->values, (uint32) DatumGetInt32(d));
                stats_int(&c->pst, DatumGetInt32(d));
                break;
            case EK_INT64:
                append_le64(&c->values, (uint64) DatumGetInt64(d));
                stats_int(&c->pst, DatumGetInt64(d));
                break;
            case EK_DATE:
                {
                    // The statistics take the converted value, not the datum, so that they match
                    // what the page stores.
                    int32       v = export_date_value(d);

                    append_le32(&c->values, (uint32) v);
                    stats_int(&c->pst, v);
                    break;
                }
            case EK_TIMESTAMP:
            case EK_TIMESTAMPTZ:
                {
                    int64       v = export_timestamp_value(d);

                    append_le64(&c->values, (uint64) v);
                    stats_int(&c->pst, v);
                    break;
                }
            case EK_FLOAT4:
                append_f32(&c->values, DatumGetFloat4(d));
                stats_float(&c->pst, DatumGetFloat4(d));
                break;
            case EK_FLOAT8:
                append_f64(&c->values, DatumGetFloat8(d));
                stats_float(&c->pst, DatumGetFloat8(d));
                break;
            case EK_UUID:
                {
                    pg_uuid_t  *u = DatumGetUUIDP(d);

                    // The length is fixed in the schema, so no length goes in front of the bytes.
                    appendBinaryStringInfo(&c->values, u->data, 16);
                    stats_bytes(w->cxt, &c->pst, (const char *) u->data, 16);
                    break;
                }
            default:
                {
                    int         len;
                    const char *s = export_text_value(ec, d, &len);

                    // Byte arrays are stored as a four-byte length followed by the bytes.
                    append_le32(&c->values, (uint32) len);
                    appendBinaryStringInfo(&c->values, s, len);
                    stats_bytes(w->cxt, &c->pst, s, len);
                    break;
                }
        }
    }
    c->page_rows++;
    // Tested only after a whole row, so a list never spans two pages. The size limit is checked
    // after the append, so a 3 MB text makes a page of more than 3 MB. Nulls add no value bytes,
    // and a column of nulls closes its pages by row count alone.
    if (c->values.len > 1048575 || c->page_rows >= w->page_rows)
        pq_flush_page(w, c);
}

// Chooses the storage for one column and allocates its buffers. The struct must arrive zeroed:
// is_list, max_rep and the counters are set here only where they differ from zero.
void
setup_column(PqWriter *w, PqColumn *c, ExportColumn *ec)
{
    // The buffers are later extended while the row context is current; they stay in the context in
    // which they are created here.
    MemoryContext old = MemoryContextSwitchTo(w->cxt);

    c->ec = ec;
    c->max_def = 1;
    switch (ec->kind)
    {
        case EK_BOOL:
            c->ptype = PT_BOOLEAN;
            break;
        case EK_INT16:
        case EK_INT32:
        case EK_DATE:
            c->ptype = PT_INT32;
            break;
        case EK_INT64:
        case EK_TIMESTAMP:
        case EK_TIMESTAMPTZ:
            c->ptype = PT_INT64;
            break;
        case EK_FLOAT4:
            c->ptype = PT_FLOAT;
            break;
        case EK_FLOAT8:
            c->ptype = PT_DOUBLE;
            break;
        case EK_UUID:
            c->ptype = PT_FIXED;
            break;
        case EK_VECTOR:
        case EK_FLOAT4_ARRAY:
            c->ptype = PT_FLOAT;
            c->is_list = true;
            break;
        case EK_FLOAT8_ARRAY:
            c->ptype = PT_DOUBLE;
            c->is_list = true;
            break;
        // Text, JSON, bytea and values printed by their output function. The default case in
        // add_value must cover the same kinds, because it writes the length that this type calls
        // for.
        default:
            c->ptype = PT_BYTE_ARRAY;
            break;
    }
    if (c->is_list)
    {
        // The outer list, the repeated group and the element each add one definition level, and
        // only the group adds a repetition level. write_footer has to lay out the schema with the
        // same nesting.
        c->max_def = 3;
        c->max_rep = 1;
    }
    c->levels_cap = 1024;
    c->def = (uint8 *) palloc(c->levels_cap);
    c->rep = (uint8 *) palloc(c->levels_cap);
    initStringInfo(&c->values);
    initStringInfo(&c->chunk);
    // stats_reset looks at the kind and at is_list, so both must be settled before this point.
    stats_reset(c, &c->st);
    stats_reset(c, &c->pst);
    c->pages_cap = 8;
    c->pages = (PqPageEntry *) palloc(sizeof(PqPageEntry) * c->pages_cap);
    c->ci_ok = !minmax_off(c);
    MemoryContextSwitchTo(old);
}

// Adds the annotations that tell a reader what a flat column's physical type means. Where an older
// converted type is written, it goes next to the newer logical type, so readers that know only one
// of them still get the meaning.
void
write_logical_type(ThriftWriter *tw, ExportKind k)
{
    // Writes a logical type without parameters: the union, the chosen member as an empty struct,
    // and the two ends.
    auto        empty = [&](int fid) {
        tw_field_struct_begin(tw, 10);
        tw_field_struct_begin(tw, fid);
        tw_struct_end(tw);
        tw_struct_end(tw);
    };

    switch (k)
    {
        case EK_TEXT:
        case EK_OUTPUT_TEXT:
            tw_field_i32(tw, 6, 0);
            empty(1);
            break;
        case EK_JSON:
            tw_field_i32(tw, 6, 19);
            empty(12);
            break;
        case EK_DATE:
            tw_field_i32(tw, 6, 6);
            empty(6);
            break;
        case EK_UUID:
            empty(14);
            break;
        case EK_INT16:
        case EK_INT32:
        case EK_INT64:
            // The width matters for EK_INT16, which is stored as a 32-bit integer and could not be
            // told from EK_INT32 by its physical type.
            tw_field_i32(tw, 6, k == EK_INT16 ? 16 : k == EK_INT32 ? 17 : 18);
            tw_field_struct_begin(tw, 10);
            tw_field_struct_begin(tw, 10);
            tw_field_byte(tw, 1, (int8) (k == EK_INT16 ? 16 : k == EK_INT32 ? 32 : 64));
            tw_field_bool(tw, 2, true);
            tw_struct_end(tw);
            tw_struct_end(tw);
            break;
        case EK_TIMESTAMP:
        case EK_TIMESTAMPTZ:
            // The older annotation implies UTC, so a timestamp without time zone goes without it
            // and relies on the flag in the logical type.
            if (k == EK_TIMESTAMPTZ)
                tw_field_i32(tw, 6, 10);
            tw_field_struct_begin(tw, 10);
            tw_field_struct_begin(tw, 8);
            tw_field_bool(tw, 1, k == EK_TIMESTAMPTZ);
            tw_field_struct_begin(tw, 2);
            tw_field_struct_begin(tw, 2);
            tw_struct_end(tw);
            // Four structs are open at this point, the union, the timestamp, its unit and the
            // unit's empty member, and each needs its own end.
            tw_struct_end(tw);
            tw_struct_end(tw);
            tw_struct_end(tw);
            break;
        // Booleans, floats and bytea need no annotation. Lists do not get here, as write_footer
        // annotates them itself.
        default:
            break;
    }
}

// Writes what follows the last row group: the column indexes, the offset indexes, the file
// metadata and the closing length and magic. The indexes must come first because the metadata
// records where each of them starts and how long it is.
void
write_footer(PqWriter *w)
{
    StringInfoData b;
    ThriftWriter tw;
    int         nschema = 1;

    /* column indexes, then offset indexes */
    for (int r = 0; r < w->nrgs; r++)
        for (int i = 0; i < w->ncols; i++)
        {
            PqWChunk   *ch = &w->rgs[r].cols[i];

            // The chunk goes without a column index; the same flag leaves its position out of the
            // metadata below. Its offset index is still written.
            if (!ch->ci_ok)
                continue;
            initStringInfo(&b);
            tw_init(&tw, &b);
            tw_field_list_begin(&tw, 1, TT_BOOL_TRUE, ch->npages);
            for (int p = 0; p < ch->npages; p++)
                tw_list_bool(&tw, ch->pages[p].null_page);
            // The lists are matched by position, so a page of nulls still gets an entry, with an
            // empty string as its bound.
            tw_field_list_begin(&tw, 2, TT_BINARY, ch->npages);
            for (int p = 0; p < ch->npages; p++)
                tw_list_binary(&tw, ch->pages[p].has_minmax ? ch->pages[p].min : "",
                               ch->pages[p].has_minmax ? ch->pages[p].minlen : 0);
            tw_field_list_begin(&tw, 3, TT_BINARY, ch->npages);
            for (int p = 0; p < ch->npages; p++)
                tw_list_binary(&tw, ch->pages[p].has_minmax ? ch->pages[p].max : "",
                               ch->pages[p].has_minmax ? ch->pages[p].maxlen : 0);
            // Declares the bounds unordered, as nothing here checks whether they rise or fall from
            // page to page.
            tw_field_i32(&tw, 4, 0);
            tw_field_list_begin(&tw, 5, TT_I64, ch->npages);
            for (int p = 0; p < ch->npages; p++)
                tw_list_i64(&tw, ch->pages[p].null_count);
            tw_struct_end(&tw);
            ch->ci_offset = (int64) w->file->offset;
            ch->ci_len = b.len;
            export_file_write(w->file, b.data, b.len);
            pfree(b.data);
        }
    for (int r = 0; r < w->nrgs; r++)
        for (int i = 0; i < w->ncols; i++)
        {
            PqWChunk   *ch = &w->rgs[r].cols[i];

            if (ch->npages == 0)
                continue;
            initStringInfo(&b);
            tw_init(&tw, &b);
            tw_field_list_begin(&tw, 1, TT_STRUCT, ch->npages);
            for (int p = 0; p < ch->npages; p++)
            {
                tw_list_struct_begin(&tw);
                tw_field_i64(&tw, 1, ch->pages[p].offset);
                tw_field_i32(&tw, 2, ch->pages[p].size);
                // Counted from the start of the row group, not of the file.
                tw_field_i64(&tw, 3, ch->pages[p].first_row);
                tw_struct_end(&tw);
            }
            tw_struct_end(&tw);
            ch->oi_offset = (int64) w->file->offset;
            ch->oi_len = b.len;
            export_file_write(w->file, b.data, b.len);
            pfree(b.data);
        }

    // The list header needs the number of entries up front. With the root counted first, one
    // integer and one vector column give 1 + 1 + 3 = 5.
    for (int i = 0; i < w->ncols; i++)
        nschema += w->cols[i].is_list ? 3 : 1;

    initStringInfo(&b);
    tw_init(&tw, &b);
    tw_field_i32(&tw, 1, 2);
    tw_field_list_begin(&tw, 2, TT_STRUCT, nschema);
    // The schema tree is written flat, parents before children, and the child counts let a reader
    // rebuild it. The root's count is ncols, since a list is one child however many entries it
    // takes.
    tw_list_struct_begin(&tw);
    tw_field_binary(&tw, 4, "schema", 6);
    tw_field_i32(&tw, 5, w->ncols);
    tw_struct_end(&tw);
    for (int i = 0; i < w->ncols; i++)
    {
        PqColumn   *c = &w->cols[i];

        // Three entries: the optional outer group under the column's name, the repeated group
        // "list" and the optional leaf "element". Only the leaf has a physical type.
        if (c->is_list)
        {
            tw_list_struct_begin(&tw);
            tw_field_i32(&tw, 3, 1);
            tw_field_binary(&tw, 4, c->ec->name, c->ec->namelen);
            tw_field_i32(&tw, 5, 1);
            tw_field_i32(&tw, 6, 3);
            tw_field_struct_begin(&tw, 10);
            tw_field_struct_begin(&tw, 3);
            tw_struct_end(&tw);
            tw_struct_end(&tw);
            tw_struct_end(&tw);
            tw_list_struct_begin(&tw);
            tw_field_i32(&tw, 3, 2);
            tw_field_binary(&tw, 4, "list", 4);
            tw_field_i32(&tw, 5, 1);
            tw_struct_end(&tw);
            tw_list_struct_begin(&tw);
            tw_field_i32(&tw, 1, c->ptype);
            tw_field_i32(&tw, 3, 1);
            tw_field_binary(&tw, 4, "element", 7);
            tw_struct_end(&tw);
            continue;
        }
        tw_list_struct_begin(&tw);
        tw_field_i32(&tw, 1, c->ptype);
        // Only UUID columns use the fixed type, hence the constant length of 16.
        if (c->ptype == PT_FIXED)
            tw_field_i32(&tw, 2, 16);
        tw_field_i32(&tw, 3, 1);
        tw_field_binary(&tw, 4, c->ec->name, c->ec->namelen);
        write_logical_type(&tw, c->ec->kind);
        tw_struct_end(&tw);
    }
    tw_field_i64(&tw, 3, w->total_rows);
    tw_field_list_begin(&tw, 4, TT_STRUCT, w->nrgs);
    for (int r = 0; r < w->nrgs; r++)
    {
        PqWRowGroup *rg = &w->rgs[r];

        tw_list_struct_begin(&tw);
        tw_field_list_begin(&tw, 1, TT_STRUCT, w->ncols);
        for (int i = 0; i < w->ncols; i++)
        {
            PqColumn   *c = &w->cols[i];
            PqWChunk   *ch = &rg->cols[i];

            tw_list_struct_begin(&tw);
            tw_field_i64(&tw, 2, ch->offset);
            tw_field_struct_begin(&tw, 3);
            tw_field_i32(&tw, 1, c->ptype);
            tw_field_list_begin(&tw, 2, TT_I32, 2);
            tw_list_i32(&tw, 0);
            tw_list_i32(&tw, 3);
            // The path has to repeat the schema names from below the root down to the leaf, or
            // readers cannot match the chunk to its column.
            if (c->is_list)
            {
                tw_field_list_begin(&tw, 3, TT_BINARY, 3);
                tw_list_binary(&tw, c->ec->name, c->ec->namelen);
                tw_list_binary(&tw, "list", 4);
                tw_list_binary(&tw, "element", 7);
            }
            else
            {
                tw_field_list_begin(&tw, 3, TT_BINARY, 1);
                tw_list_binary(&tw, c->ec->name, c->ec->namelen);
            }
            tw_field_i32(&tw, 4, w->codec);
            tw_field_i64(&tw, 5, ch->num_values);
            tw_field_i64(&tw, 6, ch->ubytes);
            tw_field_i64(&tw, 7, ch->cbytes);
            // Same position as above: no dictionary page precedes the data, so the chunk starts
            // with its first data page.
            tw_field_i64(&tw, 9, ch->offset);
            if (ch->has_stats)
            {
                tw_field_struct_begin(&tw, 12);
                tw_field_i64(&tw, 3, ch->null_count);
                if (ch->has_minmax)
                {
                    tw_field_binary(&tw, 5, ch->max, ch->maxlen);
                    tw_field_binary(&tw, 6, ch->min, ch->minlen);
                }
                tw_struct_end(&tw);
            }
            tw_struct_end(&tw);     /* ColumnMetaData */
            // The index positions belong to the chunk entry, not to the metadata struct closed
            // just before.
            if (ch->npages > 0)
            {
                tw_field_i64(&tw, 4, ch->oi_offset);
                tw_field_i32(&tw, 5, ch->oi_len);
            }
            if (ch->ci_ok)
            {
                tw_field_i64(&tw, 6, ch->ci_offset);
                tw_field_i32(&tw, 7, ch->ci_len);
            }
            tw_struct_end(&tw);     /* ColumnChunk */
        }
        tw_field_i64(&tw, 2, rg->ubytes);
        tw_field_i64(&tw, 3, rg->num_rows);
        tw_field_i64(&tw, 5, rg->offset);
        tw_field_i64(&tw, 6, rg->cbytes);
        tw_struct_end(&tw);
    }
    // The length is given by hand and must change together with the text.
    tw_field_binary(&tw, 6, "filecrane version 1.4", 21);
    // One entry per leaf column, saying that bounds follow the type's own order. A list has a
    // single leaf, so ncols is the right count here, unlike for the schema.
    tw_field_list_begin(&tw, 7, TT_STRUCT, w->ncols);
    for (int i = 0; i < w->ncols; i++)
    {
        tw_list_struct_begin(&tw);
        tw_field_struct_begin(&tw, 1);
        tw_struct_end(&tw);
        tw_struct_end(&tw);
    }
    tw_struct_end(&tw);

    export_file_write(w->file, b.data, b.len);

    StringInfoData tail;

    initStringInfo(&tail);
    // A reader starts from the end of the file: it checks the magic, reads this length and steps
    // back that far to the metadata.
    append_le32(&tail, (uint32) b.len);
    appendStringInfoString(&tail, "PAR1");
    export_file_write(w->file, tail.data, tail.len);
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(write_parquet);

// Runs the query through a cursor, feeds each row to the columns and returns the number of rows
// written. The output path and the options are checked before the query is opened.
Datum
write_parquet(PG_FUNCTION_ARGS)
{
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *path = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char       *codec_name = text_to_cstring(PG_GETARG_TEXT_PP(2));
    int32       rg_limit = PG_GETARG_INT32(3);
    // A function declared with four arguments also works and gets 20000 rows per page.
    int32       page_rows = PG_NARGS() >= 5 ? PG_GETARG_INT32(4) : 20000;
    char       *full = export_check_output_path(path);
    int         codec = pq_codec_from_name(codec_name);

    if (codec < 0 || !pq_codec_supported(codec))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("unsupported Parquet compression \"%s\"", codec_name),
                 errhint("Supported values are \"snappy\", \"gzip\", \"zstd\", \"lz4\" and \"none\" (depending on the libraries the server is built with).")));
    if (page_rows < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("page_rows must be at least 1")));
    if (rg_limit < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("row_group_rows must be at least 1")));

    MemoryContext caller = CurrentMemoryContext;
    // Created before SPI_connect and under the caller's context, so SPI_finish does not free it.
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "write_parquet",
                                              8 * 1024, 8 * 1024, 8 * 1024 * 1024);
    MemoryContext rowcxt = AllocSetContextCreate(cxt, "write_parquet rows",
                                                 8 * 1024, 8 * 1024, 8 * 1024 * 1024);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // SPI_connect made its own context current; the writer's state has to go into cxt instead.
    MemoryContextSwitchTo(cxt);

    // Assigned inside PG_TRY and read in PG_CATCH, so the pointer itself must be volatile to keep
    // its value across the jump.
    PqWriter   *volatile wv = NULL;
    int64       total = 0;

    PG_TRY();
    {
        Portal      portal = export_open_cursor(query);
        // Zeroed, so file is NULL until the output is opened; an error before that hands NULL to
        // export_file_abort.
        PqWriter   *w = (PqWriter *) palloc0(sizeof(PqWriter));

        wv = w;
        w->cxt = cxt;
        w->cols = NULL;
        w->codec = codec;
        w->page_rows = page_rows;
        w->rgs_cap = 16;
        w->rgs = (PqWRowGroup *) palloc0(sizeof(PqWRowGroup) * w->rgs_cap);
        initStringInfo(&w->pagebuf);
        initStringInfo(&w->compbuf);
        initStringInfo(&w->hdrbuf);

        ExportColumn *ecs = export_describe(portal->tupDesc, &w->ncols);

        w->cols = (PqColumn *) palloc0(sizeof(PqColumn) * w->ncols);
        for (int i = 0; i < w->ncols; i++)
            setup_column(w, &w->cols[i], &ecs[i]);

        // Opened only after the query has been opened and its columns described, so a query
        // rejected there creates no file.
        w->file = export_file_open(full);
        export_file_write(w->file, "PAR1", 4);

        Datum      *values = (Datum *) palloc(sizeof(Datum) * w->ncols);
        bool       *nulls = (bool *) palloc(sizeof(bool) * w->ncols);

        for (;;)
        {
            // Fetching 1000 rows at a time keeps the whole result from being held in memory.
            SPI_cursor_fetch(portal, true, 1000);
            if (SPI_processed == 0)
                break;
            for (uint64 r = 0; r < SPI_processed; r++)
            {
                // Deformed values and their converted forms are needed only until add_value has
                // copied them into the column buffers, so they go where the batch reset can drop
                // them.
                MemoryContextSwitchTo(rowcxt);
                heap_deform_tuple(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, values, nulls);
                for (int i = 0; i < w->ncols; i++)
                    add_value(w, &w->cols[i], values[i], nulls[i]);
                MemoryContextSwitchTo(cxt);
                w->rg_rows++;
                w->total_rows++;
                if (w->rg_rows >= rg_limit)
                    pq_flush_row_group(w);
                else if (w->rg_rows % 1024 == 0)
                {
                    // Besides the row limit, a group ends when its buffers pass about 128 MB. The
                    // sum runs over all columns, so it is taken only every 1024 rows and wide rows
                    // can overshoot in between. Finished pages count at their stored size, the
                    // open page's values uncompressed.
                    int64       sum = 0;

                    for (int i = 0; i < w->ncols; i++)
                        sum += w->cols[i].values.len + w->cols[i].chunk.len;
                    if (sum > 134217727)
                        pq_flush_row_group(w);
                }
            }
            SPI_freetuptable(SPI_tuptable);
            MemoryContextReset(rowcxt);
            CHECK_FOR_INTERRUPTS();
        }
        // Writes the rows left since the last flush. An empty result has none, and the file then
        // consists of the schema and no row groups.
        pq_flush_row_group(w);
        write_footer(w);
        export_file_commit(w->file);
        SPI_cursor_close(portal);
        // Copied out because the writer is freed together with cxt before the function returns.
        total = w->total_rows;
    }
    PG_CATCH();
    {
        // Still NULL if opening the cursor failed, in which case there is no writer and no file to
        // give up.
        if (wv)
            export_file_abort(wv->file);
        PG_RE_THROW();
    }
    PG_END_TRY();

    // cxt must not be the current context when it is deleted below; that also frees rowcxt, its
    // child.
    MemoryContextSwitchTo(caller);
    SPI_finish();
    MemoryContextDelete(cxt);
    PG_RETURN_INT64(total);
}

} // extern "C"
