/*
 * arrow_builder.cpp: turns decoded rows of one relation into column buffers.
 *
 * Runs inside logical decoding: every value must be readable from the WAL's
 * tuple alone. A value the decoder cannot read (an unchanged TOASTed column
 * of an UPDATE) is sent as NULL and flagged, never detoasted: detoasting it
 * would fail on every retry and wedge the slot.
 */
#include <climits>

extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_type_d.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "varatt.h"
}

#include "changeweft.h"
#include "norvane/platform_types.h"

namespace {

/* Microseconds between 1970-01-01 and the server's epoch 2000-01-01. */
constexpr int64 UNIX_EPOCH_SHIFT_USEC = INT64CONST(946684800000000);

// The vector type is tested by an if since its OID is assigned at installation and cannot be a
// case label. Types without a case here, such as numeric or date, travel as the text of their
// output function.
ArrowTypeId
type_for(Oid typid, Oid vector_oid)
{
    if (OidIsValid(vector_oid) && typid == vector_oid)
        return ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32;
    switch (typid)
    {
        case BOOLOID:
            return ARROW_TYPE_BOOL;
        case INT4OID:
            return ARROW_TYPE_INT32;
        case INT8OID:
            return ARROW_TYPE_INT64;
        case FLOAT4OID:
            return ARROW_TYPE_FLOAT32;
        case FLOAT8OID:
            return ARROW_TYPE_FLOAT64;
        case BYTEAOID:
            return ARROW_TYPE_BINARY;
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
            return ARROW_TYPE_TIMESTAMP_USEC;
        default:
            return ARROW_TYPE_UTF8;
    }
}

// Bits are numbered from the lowest one in each byte, as Arrow expects: row 10 lands in byte 1 as
// bit 2, and the buffer grows to 2 bytes. Passing false only makes room, it does not clear a bit,
// so a row is to be written once.
void
set_bit(StringInfo bm, int64 row, bool on)
{
    int64       need = row / 8 + 1;

    while (bm->len < need)
        appendStringInfoCharMacro(bm, '\0');
    if (on)
        bm->data[row / 8] |= (char) (1 << (row % 8));
}

void
append_zeros(StringInfo buf, int n)
{
    enlargeStringInfo(buf, n);
    memset(buf->data + buf->len, 0, n);
    buf->len += n;
    buf->data[buf->len] = '\0';
}

// Records where the data ends now. With the leading 0 from column_reset(), n rows have n + 1
// offsets: "ab", NULL, "c" gives 0, 2, 2, 3.
void
append_offset(ArrowColumnBuffer *c)
{
    int32       off = c->data_buf.len;

    appendBinaryStringInfo(&c->offsets_buf, &off, sizeof(off));
}

/* Datum the decoder cannot read: stored out of line and not in this record. */
bool
unreadable_toast(Form_pg_attribute att, Datum d)
{
    // The length test comes first because a by-value Datum is not a pointer and must not be
    // followed. Inline and compressed values pass as readable.
    return att->attlen == -1 && VARATT_IS_EXTERNAL_ONDISK(DatumGetPointer(d));
}

// Leaves schema_list_size alone: it describes the last schema sent, not the batch, and
// arrow_builder_schema_current() compares against it later. The type_id must already be set, as it
// decides whether the first offset is written.
void
column_reset(ArrowColumnBuffer *c)
{
    resetStringInfo(&c->validity_buf);
    resetStringInfo(&c->data_buf);
    resetStringInfo(&c->offsets_buf);
    resetStringInfo(&c->unchanged_buf);
    c->null_count = 0;
    c->unchanged_count = 0;
    c->list_size = 0;
    c->list_size_known = false;
    c->pending_list_rows = 0;
    if (c->type_id == ARROW_TYPE_UTF8 || c->type_id == ARROW_TYPE_BINARY)
        append_offset(c);
}

} // namespace

/*
 * The server counts microseconds from 2000-01-01; the wire from 1970-01-01.
 * The infinities saturate to the int64 bounds, and so do finite values the
 * shift would carry past them, instead of wrapping around.
 */
int64
arrow_timestamp_usec(int64 v)
{
    // The infinities are the extreme int64 values, so adding the shift to this one would turn it
    // into an ordinary finite time.
    if (v == DT_NOBEGIN)
        return PG_INT64_MIN;
    // Comparing with the maximum minus the shift keeps the test itself from overflowing. An input
    // of 0, the server's epoch, passes and becomes 946684800000000.
    if (v == DT_NOEND || v > PG_INT64_MAX - UNIX_EPOCH_SHIFT_USEC)
        return PG_INT64_MAX;
    return v + UNIX_EPOCH_SHIFT_USEC;
}

// Allocates the builder and its buffers in mcxt, which must outlive it. Dropped columns get no
// slot, so a slot index is not an attribute number: with the second of three columns dropped,
// slots 0 and 1 hold attnum 1 and 3.
ArrowBatchBuilder *
arrow_builder_init(TupleDesc tupdesc, MemoryContext mcxt)
{
    MemoryContext old = MemoryContextSwitchTo(mcxt);
    ArrowBatchBuilder *b = (ArrowBatchBuilder *) palloc0(sizeof(ArrowBatchBuilder));
    Oid         vector_oid = norvane::vector_type_oid();
    int         n = 0;

    b->mcxt = mcxt;
    // Holds what one row needs while it is converted, such as detoasted copies and output strings.
    // It is reset after each row, so a long batch does not pile them up.
    b->rowcxt = AllocSetContextCreate(mcxt, "CDC Arrow row", ALLOCSET_DEFAULT_SIZES);
    b->columns = (ArrowColumnBuffer *) palloc0(sizeof(ArrowColumnBuffer) * Max(tupdesc->natts, 1));
    b->col_names = (char **) palloc0(sizeof(char *) * Max(tupdesc->natts, 1));
    b->col_type_oids = (Oid *) palloc0(sizeof(Oid) * Max(tupdesc->natts, 1));
    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);
        ArrowColumnBuffer *c = &b->columns[n];

        if (att->attisdropped || att->attnum < 0)
            continue;
        c->type_id = type_for(att->atttypid, vector_oid);
        c->attnum = att->attnum;
        initStringInfo(&c->validity_buf);
        initStringInfo(&c->data_buf);
        initStringInfo(&c->offsets_buf);
        initStringInfo(&c->unchanged_buf);
        // No dimension has been announced yet; -1 differs from any real one, so the first batch
        // with vectors asks for a schema.
        c->schema_list_size = -1;
        if (c->type_id == ARROW_TYPE_UTF8)
        {
            Oid         outfn;
            bool        isvarlena;

            getTypeOutputInfo(att->atttypid, &outfn, &isvarlena);
            fmgr_info_cxt(outfn, &c->outfunc, mcxt);
            c->has_outfunc = true;
        }
        column_reset(c);
        b->col_names[n] = pstrdup(NameStr(att->attname));
        b->col_type_oids[n] = att->atttypid;
        n++;
    }
    b->ncols = n;
    MemoryContextSwitchTo(old);
    return b;
}

/* Whether rows of this descriptor belong in the open batch (same columns). */
bool
arrow_builder_matches(ArrowBatchBuilder *b, TupleDesc tupdesc)
{
    int         n = 0;

    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);

        if (att->attisdropped || att->attnum < 0)
            continue;
        // The count is tested first, so an added column cannot make the comparison read past the
        // builder's slots. The type modifier is not compared; a changed vector dimension is left
        // to arrow_builder_row_fits().
        if (n >= b->ncols || b->columns[n].attnum != att->attnum ||
            b->col_type_oids[n] != att->atttypid ||
            strcmp(b->col_names[n], NameStr(att->attname)) != 0)
            return false;
        n++;
    }
    // Catches the opposite case, a descriptor that ran out of columns before the builder did.
    return n == b->ncols;
}

/*
 * Whether the row's vectors have the dimension the open batch already fixed;
 * a row that does not fit starts a new batch instead of failing the slot.
 */
bool
arrow_builder_row_fits(ArrowBatchBuilder *b, HeapTuple tuple, TupleDesc tupdesc)
{
    for (int i = 0; i < b->ncols; i++)
    {
        ArrowColumnBuffer *c = &b->columns[i];
        bool        isnull;
        Datum       d;

        // Until a vector has been stored in this batch, the column accepts whatever dimension
        // comes first.
        if (c->type_id != ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32 || !c->list_size_known)
            continue;
        d = heap_getattr(tuple, c->attnum, tupdesc, &isnull);
        if (isnull || unreadable_toast(TupleDescAttr(tupdesc, c->attnum - 1), d))
            continue;

        MemoryContext old = MemoryContextSwitchTo(b->rowcxt);
        auto       *v = (norvane::PlatformVector *) PG_DETOAST_DATUM(d);
        // The dimension is copied out before the reset below frees the detoasted vector.
        int         dim = v->dim;

        MemoryContextSwitchTo(old);
        MemoryContextReset(b->rowcxt);
        if (dim != c->list_size)
            return false;
    }
    return true;
}

// Appends one row to each column. The caller must first have checked the descriptor with
// arrow_builder_matches() and the vectors with arrow_builder_row_fits(), since nothing here
// rejects a row. nrows goes up only at the end, so during the loop it is the index of the row
// being written.
void
arrow_builder_add_row(ArrowBatchBuilder *b, HeapTuple tuple, TupleDesc tupdesc)
{
    int64       row = b->nrows;
    MemoryContext old = MemoryContextSwitchTo(b->rowcxt);

    for (int i = 0; i < b->ncols; i++)
    {
        ArrowColumnBuffer *c = &b->columns[i];
        Form_pg_attribute att = TupleDescAttr(tupdesc, c->attnum - 1);
        bool        isnull;
        Datum       d = heap_getattr(tuple, c->attnum, tupdesc, &isnull);
        bool        unchanged = false;

        if (!isnull && unreadable_toast(att, d))
        {
            isnull = true;
            unchanged = true;
        }
        set_bit(&c->validity_buf, row, !isnull);
        // The unchanged bitmap starts with the first such value, so a batch without one leaves it
        // empty. If that is row 9, set_bit() fills byte 0 with zeros for the earlier rows and sets
        // bit 1 of byte 1; from then on each row is recorded.
        if (c->unchanged_count > 0 || unchanged)
            set_bit(&c->unchanged_buf, row, unchanged);
        if (unchanged)
            c->unchanged_count++;
        if (isnull)
            c->null_count++;

        // A NULL takes its place too: a zero value in the fixed-width columns, a repeated offset
        // in the text and binary ones. Otherwise later values would shift to the wrong row.
        switch (c->type_id)
        {
            case ARROW_TYPE_BOOL:
                set_bit(&c->data_buf, row, !isnull && DatumGetBool(d));
                break;
            case ARROW_TYPE_INT32:
                {
                    int32       v = isnull ? 0 : DatumGetInt32(d);

                    appendBinaryStringInfo(&c->data_buf, &v, 4);
                    break;
                }
            case ARROW_TYPE_FLOAT32:
                {
                    float4      v = isnull ? 0 : DatumGetFloat4(d);

                    appendBinaryStringInfo(&c->data_buf, &v, 4);
                    break;
                }
            case ARROW_TYPE_INT64:
                {
                    int64       v = isnull ? 0 : DatumGetInt64(d);

                    appendBinaryStringInfo(&c->data_buf, &v, 8);
                    break;
                }
            case ARROW_TYPE_FLOAT64:
                {
                    float8      v = isnull ? 0 : DatumGetFloat8(d);

                    appendBinaryStringInfo(&c->data_buf, &v, 8);
                    break;
                }
            case ARROW_TYPE_TIMESTAMP_USEC:
                {
                    int64       v = isnull ? 0 : arrow_timestamp_usec(DatumGetInt64(d));

                    appendBinaryStringInfo(&c->data_buf, &v, 8);
                    break;
                }
            case ARROW_TYPE_UTF8:
                if (!isnull)
                {
                    // Only varlena values can be toasted; by-value, fixed-length and cstring types
                    // go to the output function as they are.
                    Datum       val = att->attlen == -1 ?
                        PointerGetDatum(PG_DETOAST_DATUM(d)) : d;
                    char       *s = OutputFunctionCall(&c->outfunc, val);

                    appendStringInfoString(&c->data_buf, s);
                }
                append_offset(c);
                break;
            case ARROW_TYPE_BINARY:
                if (!isnull)
                {
                    // This form of detoasting may keep a short one-byte header, which is why the
                    // data and length are read with the _ANY macros.
                    bytea      *v = DatumGetByteaPP(d);

                    appendBinaryStringInfo(&c->data_buf, VARDATA_ANY(v), VARSIZE_ANY_EXHDR(v));
                }
                append_offset(c);
                break;
            case ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32:
                if (isnull)
                {
                    /* slots are reserved once the batch knows its dimension */
                    if (c->list_size_known)
                        append_zeros(&c->data_buf, c->list_size * 4);
                    else
                        c->pending_list_rows++;
                }
                else
                {
                    auto       *v = (norvane::PlatformVector *) PG_DETOAST_DATUM(d);

                    if (!c->list_size_known)
                    {
                        c->list_size = v->dim;
                        c->list_size_known = true;
                        // Makes up for the NULL rows that came before the first vector. With 2
                        // such rows and a dimension of 3, 2 * 3 * 4 = 24 zero bytes go in first,
                        // so this vector starts at row 2.
                        append_zeros(&c->data_buf, c->pending_list_rows * c->list_size * 4);
                        c->pending_list_rows = 0;
                    }
                    /* arrow_builder_row_fits() ran first: dimensions agree */
                    Assert(v->dim == c->list_size);
                    // Copies the float4 elements in one piece, 4 bytes each, without the vector's
                    // header.
                    appendBinaryStringInfo(&c->data_buf, v->x, v->dim * 4);
                }
                break;
        }
    }
    MemoryContextSwitchTo(old);
    MemoryContextReset(b->rowcxt);
    b->nrows++;
}

/* Bitmaps cover every row of the batch, also rows after the last set bit. */
void
arrow_builder_finish(ArrowBatchBuilder *b)
{
    // Rounds up to whole bytes: 10 rows need (10 + 7) / 8 = 2, and an empty batch needs 0.
    int         bytes = (int) ((b->nrows + 7) / 8);

    for (int i = 0; i < b->ncols; i++)
    {
        ArrowColumnBuffer *c = &b->columns[i];

        if (c->validity_buf.len < bytes)
            append_zeros(&c->validity_buf, bytes - c->validity_buf.len);
        if (c->type_id == ARROW_TYPE_BOOL && c->data_buf.len < bytes)
            append_zeros(&c->data_buf, bytes - c->data_buf.len);
        // An empty unchanged bitmap stays empty; unchanged_count of 0 already says that no row has
        // the flag.
        if (c->unchanged_count > 0 && c->unchanged_buf.len < bytes)
            append_zeros(&c->unchanged_buf, bytes - c->unchanged_buf.len);
    }
}

/*
 * Whether the last schema sent still describes the batch: a batch cut by
 * batch_size finds its vector dimension anew and may have another one.
 */
bool
arrow_builder_schema_current(ArrowBatchBuilder *b)
{
    // Looks at vector dimensions alone. For a table without vector columns the answer is true even
    // before a first schema went out, so the caller has to keep track of that itself.
    for (int i = 0; i < b->ncols; i++)
    {
        const ArrowColumnBuffer *c = &b->columns[i];

        /* a batch without vector values fits any schema */
        if (c->type_id == ARROW_TYPE_FIXED_SIZE_LIST_FLOAT32 && c->list_size_known &&
            c->schema_list_size != c->list_size)
            return false;
    }
    return true;
}

// To be called once the schema is out and before arrow_builder_reset(), which forgets the
// dimensions. A column still without a vector keeps the value recorded earlier.
void
arrow_builder_schema_sent(ArrowBatchBuilder *b)
{
    for (int i = 0; i < b->ncols; i++)
        if (b->columns[i].list_size_known)
            b->columns[i].schema_list_size = b->columns[i].list_size;
}

// Empties the batch but keeps the column layout, the output functions and the allocated buffers,
// so the next batch of the same relation reuses them.
void
arrow_builder_reset(ArrowBatchBuilder *b)
{
    for (int i = 0; i < b->ncols; i++)
        column_reset(&b->columns[i]);
    b->nrows = 0;
}

// Only the first ncols slots are visited, since the spare ones left by dropped columns never got
// buffers. The names go before the array that points to them, and the builder itself goes last.
// The context given to arrow_builder_init() stays with the caller.
void
arrow_builder_free(ArrowBatchBuilder *b)
{
    for (int i = 0; i < b->ncols; i++)
    {
        ArrowColumnBuffer *c = &b->columns[i];

        pfree(c->validity_buf.data);
        pfree(c->data_buf.data);
        pfree(c->offsets_buf.data);
        pfree(c->unchanged_buf.data);
        pfree(b->col_names[i]);
    }
    MemoryContextDelete(b->rowcxt);
    pfree(b->columns);
    pfree(b->col_names);
    pfree(b->col_type_oids);
    pfree(b);
}
