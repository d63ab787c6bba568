/*
 * pq_meta.cpp: the Parquet footer (FileMetaData) and page index parsers,
 * the schema walk with its derived levels, and the map from Parquet types
 * to the SQL types a reader produces.
 *
 * Footers come from files anyone may have written: every count is bounded
 * by the bytes that carry it, every offset and size is checked against the
 * file before anything relies on it, and damage is a data-corrupted error,
 * never a crash or an allocation the input cannot justify. Everything is
 * allocated in the current memory context, which the caller owns.
 */
#include "pq_meta.h"

// Hands the detail text to pq_raise and does not return. The parsers rely on that: after a failed
// check they have no else branch and no error code, and the next statement assumes the check held.
[[noreturn]] void
pq_corrupt(const char *detail)
{
    pq_raise(PQ_ERR_CORRUPT, nullptr, "corrupt Parquet file: %s", detail);
}

namespace {

// Column chunks of one row group, held aside while the footer is read. They can't be matched to
// leaves until the schema tree is built, so pq_parse_footer compares n with the leaf count first
// and only then hands the array to the row group.
struct ChunkList
{
    PqChunkMeta *chunks;
    int         n;
};

/* Reads one list header that must hold structs; false when the wire type is another. */
bool
struct_list(ThriftReader *r, int ftype, int *count, const char *bad)
{
    int         et;

    // Nothing has been consumed when this returns false, so the caller may still pass the same
    // field type to tr_skip or raise its own error.
    if (ftype != TT_LIST && ftype != TT_SET)
        return false;
    tr_list_header(r, &et, count);
    // The element type matters only when there are elements; an empty list is accepted whatever
    // type its header names.
    if (*count > 0 && et != TT_STRUCT)
        pq_corrupt(bad);
    return true;
}

// The time unit is a union, so the id of the member present is the value itself and is stored
// directly as the TU_ code. The member struct has nothing to keep and is skipped. If no id from 1
// to 3 turns up, *unit keeps what it had, which is 0 for a fresh element.
void
parse_time_unit(ThriftReader *r, int *unit)
{
    int         last = 0,
                fid,
                ft;

    while (tr_field(r, &last, &fid, &ft))
    {
        if (fid >= 1 && fid <= 3 && ft == TT_STRUCT)
            *unit = fid;
        tr_skip(r, ft, 0);
    }
}

// Reads the logical type union in two levels: the outer field id names the type and goes into
// e->logical, and the inner loop picks up the parameters belonging to that id. Parameters that
// don't fit the id or have an unsuitable wire type are skipped, so the reader stays aligned on the
// next field.
void
parse_logical(ThriftReader *r, PqElem *e)
{
    int         last = 0,
                fid,
                ft;

    while (tr_field(r, &last, &fid, &ft))
    {
        if (ft != TT_STRUCT)
        {
            tr_skip(r, ft, 0);
            continue;
        }
        // Stored even for an id this code does not know. derive_type tests lt == 0 before it
        // trusts several converted types, so an unknown logical type also turns those fallbacks
        // off.
        e->logical = fid;
        int         l2 = 0,
                    f2,
                    t2;

        while (tr_field(r, &l2, &f2, &t2))
        {
            if (fid == LT_DECIMAL && f2 == 1 && t2 != TT_STRUCT)
                e->lt_scale = (int) tr_zigzag(r);
            else if (fid == LT_DECIMAL && f2 == 2 && t2 != TT_STRUCT)
                e->lt_precision = (int) tr_zigzag(r);
            else if ((fid == LT_TIME || fid == LT_TIMESTAMP) && f2 == 1)
                e->utc = tr_bool(r, t2);
            else if ((fid == LT_TIME || fid == LT_TIMESTAMP) && f2 == 2 && t2 == TT_STRUCT)
                parse_time_unit(r, &e->unit);
            else if (fid == LT_INTEGER && f2 == 1 && t2 == TT_BYTE)
            {
                // The bit width is one raw byte instead of a varint, so the remaining length is
                // checked before it is taken.
                if (r->pos >= r->len)
                    pq_corrupt("truncated integer type");
                e->int_bits = tr_byte(r);
            }
            else if (fid == LT_INTEGER && f2 == 2)
                e->int_signed = tr_bool(r, t2);
            else
                tr_skip(r, t2, 0);
        }
    }
}

// Reads one node of the flattened schema. Only what the node itself says is filled in here;
// parent, levels and leaf numbers come later from walk_schema.
void
parse_schema_element(ThriftReader *r, PqElem *e)
{
    int         last = 0,
                fid,
                ft;

    memset(e, 0, sizeof(*e));
    e->name = pstrdup("");
    // Zero is a real value for both the physical and the converted type, so absence has to be
    // marked with -1. walk_schema relies on this to reject a leaf that never named its type.
    e->ptype = -1;
    e->converted = -1;
    e->int_signed = true;
    e->parent = -1;
    e->first_child = -1;
    e->leaf = -1;
    while (tr_field(r, &last, &fid, &ft))
    {
        switch (fid)
        {
            case 1:
                e->ptype = (int) tr_zigzag(r);
                break;
            case 2:
                e->type_length = (int) tr_zigzag(r);
                break;
            case 3:
                e->repetition = (int) tr_zigzag(r);
                break;
            case 4:
                if (ft == TT_BINARY)
                    e->name = tr_binary(r, nullptr);
                else
                    tr_skip(r, ft, 0);
                break;
            case 5:
                e->num_children = (int) tr_zigzag(r);
                break;
            case 6:
                e->converted = (int) tr_zigzag(r);
                break;
            case 7:
                e->scale = (int) tr_zigzag(r);
                break;
            case 8:
                e->precision = (int) tr_zigzag(r);
                break;
            case 10:
                if (ft == TT_STRUCT)
                    parse_logical(r, e);
                else
                    tr_skip(r, ft, 0);
                break;
            default:
                tr_skip(r, ft, 0);
        }
    }
    // walk_schema adds a definition level for anything that is not REP_REQUIRED, so a value
    // outside 0 to 2 would silently count as optional. A missing field stays 0.
    if (e->repetition < 0 || e->repetition > 2)
        pq_corrupt("bad repetition type");
    // A negative count would pass for a leaf in walk_schema, and on the root it would become a
    // negative number of fields.
    if (e->num_children < 0)
        pq_corrupt("negative child count");
}

// Collects min and max from two generations of fields: 5 and 6 are the current bounds, 1 and 2 the
// deprecated ones. The old pair waits in locals, because whether to use it is known only once
// every field has been seen. The caller must have zeroed st, since the has_ flags are only ever
// set here.
void
parse_statistics(ThriftReader *r, PqStatsRaw *st)
{
    int         last = 0,
                fid,
                ft;
    char       *lmin = nullptr,
               *lmax = nullptr;
    int         lmin_len = 0,
                lmax_len = 0;

    st->null_count = -1;
    while (tr_field(r, &last, &fid, &ft))
    {
        // The four bounds are byte strings; one with another wire type is skipped as if absent, so
        // bad statistics of this kind don't make the column unreadable.
        if ((fid == 1 || fid == 2 || fid == 5 || fid == 6) && ft != TT_BINARY)
        {
            tr_skip(r, ft, 0);
            continue;
        }
        switch (fid)
        {
            case 1:
                lmax = tr_binary(r, &lmax_len);
                break;
            case 2:
                lmin = tr_binary(r, &lmin_len);
                break;
            case 3:
                st->null_count = tr_zigzag(r);
                // A negative count is stored but not announced, so users have to look at
                // has_null_count and not at the number.
                st->has_null_count = st->null_count >= 0;
                break;
            case 5:
                st->max = tr_binary(r, &st->max_len);
                st->has_max = true;
                break;
            case 6:
                st->min = tr_binary(r, &st->min_len);
                st->has_min = true;
                break;
            default:
                tr_skip(r, ft, 0);
        }
    }
    // The old pair is taken only as a whole and only when neither new bound exists, so one range
    // never mixes two sort orders. With just field 5 present, for example, the result is a max
    // without a min, even if fields 1 and 2 were there. The legacy flag lets a user apply
    // legacy_stats_usable from derive_type.
    if (!st->has_min && !st->has_max && lmin && lmax)
    {
        st->min = lmin;
        st->min_len = lmin_len;
        st->max = lmax;
        st->max_len = lmax_len;
        st->has_min = st->has_max = true;
        st->legacy = true;
    }
}

// Stores the numbers as read. Offsets and counts are judged by parse_column_chunk after the whole
// chunk is in, and against the file size by pq_parse_footer. The return value tells the caller
// that the metadata struct was present.
bool
parse_column_meta(ThriftReader *r, PqChunkMeta *cm)
{
    int         last = 0,
                fid,
                ft;

    while (tr_field(r, &last, &fid, &ft))
    {
        switch (fid)
        {
            case 1:
                cm->ptype = (int) tr_zigzag(r);
                break;
            case 4:
                cm->codec = (int) tr_zigzag(r);
                break;
            case 5:
                cm->num_values = tr_zigzag(r);
                break;
            case 6:
                cm->total_uncompressed = tr_zigzag(r);
                break;
            case 7:
                cm->total_compressed = tr_zigzag(r);
                break;
            case 9:
                cm->data_page_offset = tr_zigzag(r);
                break;
            case 11:
                cm->dict_page_offset = tr_zigzag(r);
                break;
            case 12:
                if (ft == TT_STRUCT)
                    parse_statistics(r, &cm->stats);
                else
                    tr_skip(r, ft, 0);
                break;
            default:
                tr_skip(r, ft, 0);
        }
    }
    return true;
}

// Reads one chunk and settles where its bytes begin. Offsets start at -1, meaning absent, while
// lengths start at 0; the tests after the loop depend on that difference.
void
parse_column_chunk(ThriftReader *r, PqChunkMeta *cm)
{
    int         last = 0,
                fid,
                ft;
    bool        have_meta = false;

    memset(cm, 0, sizeof(*cm));
    cm->ptype = -1;
    cm->data_page_offset = -1;
    cm->dict_page_offset = -1;
    cm->offset_index_offset = -1;
    cm->column_index_offset = -1;
    cm->stats.null_count = -1;
    while (tr_field(r, &last, &fid, &ft))
    {
        switch (fid)
        {
            // The mere presence of a file path is refused, without reading it, since offsets in
            // such a chunk would refer to another file.
            case 1:
                pq_raise(PQ_ERR_UNSUPPORTED, nullptr,
                         "Parquet files with column chunks in external files are not supported");
            case 3:
                if (ft != TT_STRUCT)
                    pq_corrupt("bad column metadata");
                have_meta = parse_column_meta(r, cm);
                break;
            case 4:
                cm->offset_index_offset = tr_zigzag(r);
                break;
            case 5:
                cm->offset_index_length = (int32) tr_zigzag(r);
                break;
            case 6:
                cm->column_index_offset = tr_zigzag(r);
                break;
            case 7:
                cm->column_index_length = (int32) tr_zigzag(r);
                break;
            case 8:
            case 9:
                pq_raise(PQ_ERR_UNSUPPORTED, nullptr, "encrypted Parquet columns are not supported");
            default:
                tr_skip(r, ft, 0);
        }
    }
    // The second half also catches metadata that never gave a data page offset, as the field still
    // holds -1.
    if (!have_meta || cm->data_page_offset < 0)
        pq_corrupt("column chunk without metadata");
    if (cm->total_compressed < 0 || cm->num_values < 0)
        pq_corrupt("negative column chunk size");
    // The chunk begins at its dictionary page when one lies before the data, otherwise at the
    // first data page. A dictionary at 4 with data at 120 gives start 4; a dictionary offset of 0
    // is taken as none and gives 120.
    cm->start = (cm->dict_page_offset > 0 && cm->dict_page_offset < cm->data_page_offset)
        ? cm->dict_page_offset : cm->data_page_offset;
    // An index without a positive length can't be read, so its offset goes back to -1, the mark
    // that pq_parse_footer skips. Any offset that survives therefore has a length of at least 1.
    if (cm->offset_index_length < 1)
        cm->offset_index_offset = -1;
    if (cm->column_index_length < 1)
        cm->column_index_offset = -1;
}

// Fills the row group's totals but puts the chunks in cl, because they are not yet checked against
// the schema. Without a chunk list cl->n stays 0 and the later count check decides.
void
parse_row_group(ThriftReader *r, PqRowGroupMeta *rg, ChunkList *cl)
{
    int         last = 0,
                fid,
                ft;

    memset(rg, 0, sizeof(*rg));
    cl->chunks = nullptr;
    cl->n = 0;
    while (tr_field(r, &last, &fid, &ft))
    {
        switch (fid)
        {
            case 1:
                {
                    int         count;

                    if (!struct_list(r, ft, &count, "bad column chunk list"))
                        pq_corrupt("bad column chunk list");
                    cl->chunks = (PqChunkMeta *) pq_alloc0(Max(count, 1), sizeof(PqChunkMeta));
                    cl->n = count;
                    for (int i = 0; i < count; i++)
                        parse_column_chunk(r, &cl->chunks[i]);
                    break;
                }
            case 2:
                rg->total_byte_size = tr_zigzag(r);
                break;
            case 3:
                rg->num_rows = tr_zigzag(r);
                if (rg->num_rows < 0)
                    pq_corrupt("negative row count");
                break;
            default:
                tr_skip(r, ft, 0);
        }
    }
}

// State shared by the whole recursion. The schema is a preorder list, so next is both the cursor
// and the index of the node to visit; paths holds each visited node's dotted name so that children
// can extend it.
struct Walk
{
    PqFileMeta *fm;
    int         next;
    char      **paths;
};

// Takes the next element as a child of parent, then recurses once per declared child. Parents are
// finished before their children, so levels can be derived from p alone. For an optional group a
// holding a repeated leaf b, a gets definition level 1 and repetition level 0, and b gets 2 and 1
// with path "a.b". field is the top-level field number and is passed down unchanged.
void
walk_schema(Walk *w, int parent, int depth, int field)
{
    PqFileMeta *fm = w->fm;

    // Bounds the recursion, and with it the stack. Top-level fields are at depth 1, so 64 levels
    // pass and the 65th is refused.
    if (depth >= 65)
        pq_corrupt("schema nesting too deep");
    // Child counts are only claims. Since each call consumes one element, this test also stops a
    // huge num_children as soon as the list runs out.
    if (w->next >= fm->nelems)
        pq_corrupt("schema tree is truncated");

    int         idx = w->next++;
    PqElem     *e = &fm->elems[idx];
    PqElem     *p = &fm->elems[parent];

    e->parent = parent;
    // Optional and repeated nodes can both be absent, so each adds a definition level; only a
    // repeated node adds a repetition level.
    e->def_level = p->def_level + (e->repetition != REP_REQUIRED ? 1 : 0);
    e->rep_level = p->rep_level + (e->repetition == REP_REPEATED ? 1 : 0);
    // The root's name is left out, so top-level paths are just the field name.
    w->paths[idx] = parent == 0 ? e->name : psprintf("%s.%s", w->paths[parent], e->name);
    // Leaves are numbered in visiting order, so those below this node form one run that starts
    // here; its length is known once the children are done.
    e->first_leaf = fm->nleaves;
    if (e->num_children > 0)
    {
        e->first_child = w->next;
        for (int i = 0; i < e->num_children; i++)
            walk_schema(w, idx, depth + 1, field);
    }
    else
    {
        // A group that declares no children ends up here too, and is refused because it has no
        // physical type.
        if (e->ptype < 0)
            pq_corrupt("schema leaf without a type");
        if (fm->nleaves >= fm->nelems)
            pq_corrupt("too many leaves");

        PqLeaf     *l = &fm->leaves[fm->nleaves];

        e->leaf = fm->nleaves++;
        l->elem = idx;
        l->field = field;
        l->max_def = e->def_level;
        l->max_rep = e->rep_level;
        l->path = w->paths[idx];
        // Holds unless the footer carries a column order list, in which case pq_parse_footer sets
        // it again for each leaf.
        l->order_known = true;
    }
    e->nleaves = fm->nleaves - e->first_leaf;
    // One past the last descendant, so idx up to but not including subtree_end covers the node and
    // everything below it.
    e->subtree_end = w->next;
}

// Packs precision and scale the way PostgreSQL stores a numeric modifier: numeric(10,2) gives ((10
// << 16) | 2) + 4 = 655366. Values it doesn't accept give -1, an unconstrained numeric, so an odd
// precision does not reject the column.
int32
numeric_typmod(int precision, int scale)
{
    if (precision >= 1 && precision <= 1000 && scale >= 0 && scale <= precision)
        return ((precision << 16) | scale) + 4;
    return -1;
}

// Picks the SQL type, the conversion and the usability of statistics for one leaf. DECIMAL is
// settled first because it spans several physical types; the rest is chosen by physical type, then
// by annotation, with plain storage as the fallback. legacy_stats_usable starts false and is
// switched on only where signed or plain numeric comparison matches the SQL order.
void
derive_type(PqElem *e, PqTypeInfo *ti)
{
    memset(ti, 0, sizeof(*ti));
    ti->conv = PQC_BOOL;
    ti->typmod = -1;
    ti->unit = TU_MICROS;
    ti->stats_usable = true;
    ti->ptype = e->ptype;
    ti->type_length = e->type_length;

    if (e->ptype == PT_FIXED && e->type_length < 1)
        pq_corrupt("FIXED_LEN_BYTE_ARRAY without a length");
    // Must come before the DECIMAL branch, which sends whatever is not INT32 or INT64 to the
    // binary conversion and would accept an unknown type there.
    if (e->ptype > 7)
        pq_raise(PQ_ERR_UNSUPPORTED, nullptr, "unsupported Parquet physical type %d in column \"%s\"",
                 e->ptype, e->name);

    bool        is_dec = false;
    int         scale = 0,
                precision = 0;

    // The logical type wins over the older converted type, and each has its own scale and
    // precision fields, so the two sources are never mixed.
    if (e->logical == LT_DECIMAL)
    {
        is_dec = true;
        scale = e->lt_scale;
        precision = e->lt_precision;
    }
    else if (e->converted == CT_DECIMAL)
    {
        is_dec = true;
        scale = e->scale;
        precision = e->precision;
    }
    // A DECIMAL annotation on a type that cannot carry one is ignored, and the column is read as
    // its physical type.
    if (is_dec && e->ptype != PT_BOOLEAN && e->ptype != PT_INT96 && e->ptype != PT_FLOAT &&
        e->ptype != PT_DOUBLE)
    {
        if (scale < 0 || scale > 1000)
            pq_corrupt("bad DECIMAL scale");
        ti->scale = scale;
        ti->precision = precision;
        ti->typid = NUMERICOID;
        ti->typmod = numeric_typmod(precision, scale);
        if (e->ptype == PT_INT32)
        {
            ti->conv = PQC_DEC32;
            ti->legacy_stats_usable = true;
        }
        else if (e->ptype == PT_INT64)
        {
            ti->conv = PQC_DEC64;
            ti->legacy_stats_usable = true;
        }
        else
            ti->conv = PQC_DECBIN;
        pq_type_layout(ti->typid, &ti->typlen, &ti->typbyval);
        return;
    }

    int         lt = e->logical,
                ct = e->converted;

    switch (e->ptype)
    {
        case PT_BOOLEAN:
            ti->conv = PQC_BOOL;
            ti->typid = BOOLOID;
            ti->legacy_stats_usable = true;
            break;
        case PT_INT32:
            ti->legacy_stats_usable = true;
            ti->conv = PQC_INT32;
            if (lt == LT_DATE || ct == CT_DATE)
            {
                ti->conv = PQC_DATE;
                ti->typid = DATEOID;
            }
            else if ((lt == LT_TIME && e->unit == TU_MILLIS) || (lt == 0 && ct == CT_TIME_MILLIS))
            {
                ti->conv = PQC_TIME32;
                ti->typid = TIMEOID;
                ti->unit = TU_MILLIS;
            }
            else if (lt == LT_INTEGER && e->int_signed)
                ti->typid = e->int_bits <= 16 ? INT2OID : e->int_bits <= 32 ? INT4OID : INT8OID;
            else if (lt == LT_INTEGER)
            {
                // PostgreSQL has no unsigned integers, so each width moves up one size: an
                // unsigned 16 bit value can reach 65535, beyond int2's 32767, and becomes int4.
                // Deprecated bounds were compared as signed, so they are not used for these
                // columns.
                ti->typid = e->int_bits <= 8 ? INT2OID : e->int_bits <= 16 ? INT4OID : INT8OID;
                ti->is_unsigned = true;
                ti->legacy_stats_usable = false;
            }
            else if (ct == CT_UINT_8 || ct == CT_UINT_16 || ct == CT_UINT_32)
            {
                ti->typid = ct == CT_UINT_8 ? INT2OID : ct == CT_UINT_16 ? INT4OID : INT8OID;
                ti->is_unsigned = true;
                ti->legacy_stats_usable = false;
            }
            else if (ct == CT_INT_8 || ct == CT_INT_16)
                ti->typid = INT2OID;
            else
                ti->typid = INT4OID;
            break;
        case PT_INT64:
            ti->legacy_stats_usable = true;
            if (lt == LT_TIMESTAMP)
            {
                ti->conv = PQC_TS64;
                ti->utc = e->utc;
                // A logical timestamp whose unit was missing or unknown has unit 0 and is read as
                // microseconds.
                ti->unit = e->unit ? e->unit : TU_MICROS;
                ti->typid = e->utc ? TIMESTAMPTZOID : TIMESTAMPOID;
            }
            else if (lt == 0 && (ct == CT_TIMESTAMP_MILLIS || ct == CT_TIMESTAMP_MICROS))
            {
                ti->conv = PQC_TS64;
                // The older converted timestamps are defined as UTC instants and have no flag to
                // say otherwise, hence timestamptz.
                ti->utc = true;
                ti->unit = ct == CT_TIMESTAMP_MILLIS ? TU_MILLIS : TU_MICROS;
                ti->typid = TIMESTAMPTZOID;
            }
            else if (lt == LT_TIME || (lt == 0 && ct == CT_TIME_MICROS))
            {
                ti->conv = PQC_TIME64;
                ti->typid = TIMEOID;
                ti->unit = (lt == LT_TIME && e->unit) ? e->unit : TU_MICROS;
            }
            else if ((lt == LT_INTEGER && !e->int_signed) || (lt == 0 && ct == CT_UINT_64))
            {
                // The largest unsigned 64 bit value, 18446744073709551615, has 20 digits and
                // doesn't fit int8, so the column becomes numeric(20,0).
                ti->conv = PQC_UINT64;
                ti->typid = NUMERICOID;
                ti->typmod = numeric_typmod(20, 0);
                ti->is_unsigned = true;
                ti->legacy_stats_usable = false;
            }
            else
            {
                ti->conv = PQC_INT64;
                ti->typid = INT8OID;
            }
            break;
        case PT_INT96:
            ti->conv = PQC_TS96;
            ti->typid = TIMESTAMPOID;
            // Parquet defines no sort order for INT96, so its min and max cannot be used to rule
            // out rows.
            ti->stats_usable = false;
            break;
        case PT_FLOAT:
            ti->conv = PQC_FLOAT;
            ti->typid = FLOAT4OID;
            ti->legacy_stats_usable = true;
            break;
        case PT_DOUBLE:
            ti->conv = PQC_DOUBLE;
            ti->typid = FLOAT8OID;
            ti->legacy_stats_usable = true;
            break;
        case PT_BYTE_ARRAY:
            // legacy_stats_usable stays false for byte arrays, because deprecated bounds may come
            // from comparing bytes as signed values.
            if (lt == LT_STRING || lt == LT_ENUM || ct == CT_UTF8 || ct == CT_ENUM)
            {
                ti->conv = PQC_TEXT;
                ti->typid = TEXTOID;
            }
            else if (lt == LT_JSON || ct == CT_JSON)
            {
                ti->conv = PQC_JSONB;
                ti->typid = JSONBOID;
                // Bounds over the JSON text follow byte order, which is not how jsonb values
                // compare.
                ti->stats_usable = false;
            }
            else
            {
                ti->conv = PQC_BYTEA;
                ti->typid = BYTEAOID;
                if (lt == LT_BSON || ct == CT_BSON)
                    ti->stats_usable = false;
            }
            break;
        case PT_FIXED:
            // An annotation on a fixed-length column counts only if the length fits it: 16 bytes
            // for UUID, 2 for FLOAT16, 12 for INTERVAL. Otherwise the value is kept as bytea of
            // whatever length it has.
            if (lt == LT_UUID && e->type_length == 16)
            {
                ti->conv = PQC_UUID;
                ti->typid = UUIDOID;
            }
            else if (lt == LT_FLOAT16 && e->type_length == 2)
            {
                ti->conv = PQC_FLOAT16;
                ti->typid = FLOAT4OID;
            }
            else if (ct == CT_INTERVAL && e->type_length == 12)
            {
                ti->conv = PQC_INTERVAL;
                ti->typid = INTERVALOID;
                ti->stats_usable = false;
            }
            else
            {
                ti->conv = PQC_BYTEA;
                ti->typid = BYTEAOID;
                if (lt == LT_BSON || ct == CT_BSON)
                    ti->stats_usable = false;
            }
            break;
        default:
            pq_raise(PQ_ERR_UNSUPPORTED, nullptr,
                     "unsupported Parquet physical type %d in column \"%s\"", e->ptype, e->name);
    }
    pq_type_layout(ti->typid, &ti->typlen, &ti->typbyval);
}

const char *
ptype_name(int t)
{
    static const char *const names[] = {"BOOLEAN", "INT32", "INT64", "INT96", "FLOAT", "DOUBLE",
    "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};

    return (t >= 0 && t <= 7) ? names[t] : "group";
}

const char *
unit_name(int u)
{
    return u == TU_MILLIS ? "MILLIS" : u == TU_MICROS ? "MICROS" : u == TU_NANOS ? "NANOS" : "?";
}

// Builds the type text shown for a field, for example "FIXED_LEN_BYTE_ARRAY(16) UUID". A known
// logical type returns at once, so an element that also has a converted type is not described
// twice; an unknown one falls through to the converted type. The buffer belongs to the current
// memory context.
char *
describe_elem(PqElem *e)
{
    StringInfoData s;

    initStringInfo(&s);
    if (e->repetition == REP_REPEATED)
        appendStringInfoString(&s, "repeated ");
    appendStringInfoString(&s, e->num_children > 0 || e->ptype < 0 ? "group" : ptype_name(e->ptype));
    if (e->ptype == PT_FIXED && e->num_children == 0)
        appendStringInfo(&s, "(%d)", e->type_length);
    switch (e->logical)
    {
        case LT_STRING:
            appendStringInfoString(&s, " STRING");
            return s.data;
        case LT_MAP:
            appendStringInfoString(&s, " MAP");
            return s.data;
        case LT_LIST:
            appendStringInfoString(&s, " LIST");
            return s.data;
        case LT_ENUM:
            appendStringInfoString(&s, " ENUM");
            return s.data;
        case LT_DECIMAL:
            appendStringInfo(&s, " DECIMAL(%d,%d)", e->lt_precision, e->lt_scale);
            return s.data;
        case LT_DATE:
            appendStringInfoString(&s, " DATE");
            return s.data;
        case LT_TIME:
        case LT_TIMESTAMP:
            appendStringInfo(&s, " %s(%s,%s)", e->logical == LT_TIME ? "TIME" : "TIMESTAMP",
                             unit_name(e->unit), e->utc ? "UTC" : "local");
            return s.data;
        case LT_INTEGER:
            appendStringInfo(&s, " INT(%d,%s)", e->int_bits, e->int_signed ? "signed" : "unsigned");
            return s.data;
        case LT_JSON:
            appendStringInfoString(&s, " JSON");
            return s.data;
        case LT_BSON:
            appendStringInfoString(&s, " BSON");
            return s.data;
        case LT_UUID:
            appendStringInfoString(&s, " UUID");
            return s.data;
        case LT_FLOAT16:
            appendStringInfoString(&s, " FLOAT16");
            return s.data;
        default:
            break;
    }
    switch (e->converted)
    {
        case -1:
            break;
        case CT_UTF8:
            appendStringInfoString(&s, " UTF8");
            break;
        case CT_MAP:
            appendStringInfoString(&s, " MAP");
            break;
        case CT_LIST:
            appendStringInfoString(&s, " LIST");
            break;
        case CT_DECIMAL:
            appendStringInfo(&s, " DECIMAL(%d,%d)", e->precision, e->scale);
            break;
        case CT_INTERVAL:
            appendStringInfoString(&s, " INTERVAL");
            break;
        default:
            if (e->converted >= 0)
                appendStringInfo(&s, " converted(%d)", e->converted);
    }
    return s.data;
}

// Decides whether a top-level field becomes a scalar, an array or jsonb. It reads the SQL types in
// leaves[].ti, so derive_type must have run for all leaves. Shapes that are neither a single value
// nor a simple list end as jsonb.
void
derive_field(PqFileMeta *fm, PqField *f, int ei)
{
    PqElem     *e = &fm->elems[ei];
    int         elem_leaf = -1;
    int         list_def = 0;

    f->name = e->name;
    f->elem = ei;
    f->first_leaf = e->first_leaf;
    f->nleaves = e->nleaves;
    f->typmod = -1;
    f->leaf = -1;
    f->ptype_desc = describe_elem(e);

    if (e->num_children == 0 && e->repetition != REP_REPEATED)
    {
        PqLeaf     *l = &fm->leaves[e->leaf];

        f->kind = PQF_SCALAR;
        f->leaf = e->leaf;
        f->typid = l->ti.typid;
        f->typmod = l->ti.typmod;
        return;
    }
    // A repeated leaf outside any LIST group is a list by itself, and its own level marks an
    // existing entry.
    if (e->num_children == 0)
    {
        elem_leaf = e->leaf;
        list_def = e->def_level;
    }
    else if ((e->logical == LT_LIST || e->converted == CT_LIST) && e->repetition != REP_REPEATED &&
             e->num_children == 1 && fm->elems[e->first_child].repetition == REP_REPEATED)
    {
        PqElem     *c = &fm->elems[e->first_child];

        // Two layouts are understood: the repeated node is itself the element, or it is a group
        // wrapping exactly one leaf that is not repeated. For structs or nested lists elem_leaf
        // stays -1 and the field falls through to jsonb.
        if (c->num_children == 0)
            elem_leaf = c->leaf;
        else if (c->num_children == 1 && fm->elems[c->first_child].num_children == 0 &&
                 fm->elems[c->first_child].repetition != REP_REPEATED)
            elem_leaf = fm->elems[c->first_child].leaf;
        // The definition level from which a list entry exists. With an optional list and optional
        // elements the levels are 1, 2 and 3, so list_def is 2: level 3 is a value, 2 a null
        // element, 1 an empty list and 0 a null list.
        list_def = c->def_level;
    }
    if (elem_leaf >= 0 && fm->leaves[elem_leaf].max_rep == 1)
    {
        PqLeaf     *l = &fm->leaves[elem_leaf];
        Oid         arr = pq_array_type(l->ti.typid);

        // An element type without an array type is not an error; the field simply falls through to
        // jsonb.
        if (arr != InvalidOid)
        {
            f->kind = PQF_ARRAY;
            f->typid = arr;
            f->typmod = l->ti.typmod;
            f->leaf = elem_leaf;
            f->list_def = list_def;
            f->ptype_desc = psprintf("LIST<%s>", describe_elem(&fm->elems[l->elem]));
            return;
        }
    }
    f->kind = PQF_JSON;
    f->typid = JSONBOID;
    f->typmod = -1;
}

} // namespace

// Works in two phases. The field loop only collects, since it can't count on the schema being
// there when row groups are read. After it come the tree walk, leaf types, fields, column orders
// and chunk checks, in that order, each using the results of the one before. Callers get a
// structure whose chunks line up with its leaves and lie inside file_size.
PqFileMeta *
pq_parse_footer(const uint8 *data, size_t len, int64 file_size)
{
    ThriftReader r;
    PqFileMeta *fm = (PqFileMeta *) palloc0(sizeof(PqFileMeta));
    ChunkList  *cls = nullptr;
    int         order_count = -1;
    int        *orders = nullptr;
    int         last = 0,
                fid,
                ft;

    fm->file_size = file_size;
    fm->pageidx_start = -1;
    fm->pageidx_end = -1;
    tr_init(&r, data, len);
    while (tr_field(&r, &last, &fid, &ft))
    {
        switch (fid)
        {
            case 2:
                {
                    int         count;

                    // A schema field of the wrong type is skipped here and then reported as a
                    // missing schema after the loop.
                    if (!struct_list(&r, ft, &count, "bad schema list"))
                    {
                        tr_skip(&r, ft, 0);
                        break;
                    }
                    if (count < 1)
                        pq_corrupt("bad schema list");
                    fm->elems = (PqElem *) pq_alloc0(count, sizeof(PqElem));
                    fm->nelems = count;
                    for (int i = 0; i < count; i++)
                        parse_schema_element(&r, &fm->elems[i]);
                    break;
                }
            case 3:
                fm->num_rows = tr_zigzag(&r);
                break;
            case 4:
                {
                    int         count;

                    if (!struct_list(&r, ft, &count, "bad row group list"))
                        pq_corrupt("bad row group list");
                    fm->rgs = (PqRowGroupMeta *) pq_alloc0(Max(count, 1), sizeof(PqRowGroupMeta));
                    cls = (ChunkList *) pq_alloc0(Max(count, 1), sizeof(ChunkList));
                    fm->nrgs = count;
                    for (int i = 0; i < count; i++)
                        parse_row_group(&r, &fm->rgs[i], &cls[i]);
                    break;
                }
            case 6:
                if (ft == TT_BINARY)
                    fm->created_by = tr_binary(&r, nullptr);
                else
                    tr_skip(&r, ft, 0);
                break;
            case 7:
                {
                    int         count;

                    if (!struct_list(&r, ft, &count, "bad column order list"))
                        pq_corrupt("bad column order list");
                    orders = (int *) pq_alloc0(Max(count, 1), sizeof(int));
                    order_count = count;
                    for (int i = 0; i < count; i++)
                    {
                        int         l2 = 0,
                                    f2,
                                    t2;

                        while (tr_field(&r, &l2, &f2, &t2))
                        {
                            // A column order is a union too, so the member's id is the value; an
                            // entry with no member stays 0.
                            orders[i] = f2;
                            tr_skip(&r, t2, 0);
                        }
                    }
                    break;
                }
            case 8:
                pq_raise(PQ_ERR_UNSUPPORTED, nullptr, "encrypted Parquet files are not supported");
            default:
                tr_skip(&r, ft, 0);
        }
    }
    if (fm->elems == nullptr)
        pq_corrupt("missing schema");

    /* schema tree */
    Walk        w;
    PqElem     *root = &fm->elems[0];

    w.fm = fm;
    // Element 0 is the root and is set up by hand below, because walk_schema reads the parent's
    // levels and the root has no parent.
    w.next = 1;
    w.paths = (char **) pq_alloc0(fm->nelems, sizeof(char *));
    fm->leaves = (PqLeaf *) pq_alloc0(fm->nelems, sizeof(PqLeaf));
    root->parent = -1;
    root->def_level = 0;
    root->rep_level = 0;
    root->first_child = 1;
    root->first_leaf = 0;
    int         nroot = root->num_children;

    /* each top-level field needs at least one element of its own */
    if (nroot > fm->nelems - 1)
        pq_corrupt("schema tree is truncated");
    fm->fields = (PqField *) pq_alloc0(Max(nroot, 1), sizeof(PqField));
    int        *field_elems = (int *) palloc(sizeof(int) * Max(nroot, 1));

    for (int i = 0; i < nroot; i++)
    {
        // Remembers where each field begins. derive_field can't be called here, as it needs leaf
        // types that are derived only after the whole walk.
        field_elems[i] = w.next;
        walk_schema(&w, 0, 1, i);
    }
    // Elements left over belong to no parent, so the child counts and the list disagree.
    if (w.next != fm->nelems)
        pq_corrupt("schema has extra elements");
    root->nleaves = fm->nleaves;
    root->subtree_end = fm->nelems;
    for (int i = 0; i < fm->nleaves; i++)
        derive_type(&fm->elems[fm->leaves[i].elem], &fm->leaves[i].ti);
    fm->nfields = nroot;
    for (int i = 0; i < nroot; i++)
        derive_field(fm, &fm->fields[i], field_elems[i]);
    // Once the list exists, a leaf's order is known only if its entry is 1; leaves beyond a short
    // list become unknown. With no list at all, walk_schema's default stands.
    if (order_count >= 0)
    {
        fm->have_column_orders = true;
        for (int i = 0; i < fm->nleaves; i++)
            fm->leaves[i].order_known = i < order_count && orders[i] == 1;
    }

    /* row groups against the schema and the file */
    bool        bad_index = false;

    for (int g = 0; g < fm->nrgs; g++)
    {
        // Makes the chunk index equal to the leaf index, which the loops below and users of
        // rgs[g].chunks depend on.
        if (cls[g].n != fm->nleaves)
            pq_corrupt("row group column count does not match schema");
        fm->rgs[g].chunks = cls[g].chunks;
        for (int i = 0; i < fm->nleaves; i++)
        {
            PqChunkMeta *cm = &cls[g].chunks[i];

            if (cm->ptype != fm->leaves[i].ti.ptype)
                pq_corrupt("column chunk type does not match schema");
            // The first four bytes hold the file's magic, so no chunk starts before 4. The size is
            // compared first and then subtracted, which avoids an overflowing sum: with file_size
            // 1000 and 300 compressed bytes, a start of 700 passes and 701 does not.
            if (cm->start < 4 || cm->total_compressed > file_size ||
                cm->start > file_size - cm->total_compressed)
                pq_corrupt("column chunk outside the file");
            int64       offs[2] = {cm->offset_index_offset, cm->column_index_offset};
            int32       lens[2] = {cm->offset_index_length, cm->column_index_length};

            // Grows one span over the index pieces of all chunks: pieces at 900 to 950 and 950 to
            // 980 give 900 to 980, the end being exclusive. It lets the whole page index be
            // addressed as one range.
            for (int k = 0; k < 2; k++)
            {
                if (offs[k] == -1)
                    continue;
                // Checked before the addition below, which could otherwise overflow. A bad offset
                // is only noted, because the data can be read without an index.
                if (offs[k] < 0 || offs[k] > PG_INT64_MAX - lens[k])
                {
                    bad_index = true;
                    continue;
                }
                if (fm->pageidx_start < 0 || offs[k] < fm->pageidx_start)
                    fm->pageidx_start = offs[k];
                if (offs[k] + lens[k] > fm->pageidx_end)
                    fm->pageidx_end = offs[k] + lens[k];
            }
        }
    }
    // The page index is optional, so damage drops it for every chunk instead of failing the file.
    // Clearing the offsets along with the span keeps the two consistent.
    if (bad_index || (fm->pageidx_start >= 0 &&
                      (fm->pageidx_start <= 3 || fm->pageidx_end > file_size)))
    {
        fm->pageidx_start = fm->pageidx_end = -1;
        for (int g = 0; g < fm->nrgs; g++)
            for (int i = 0; i < fm->nleaves; i++)
            {
                fm->rgs[g].chunks[i].offset_index_offset = -1;
                fm->rgs[g].chunks[i].column_index_offset = -1;
            }
    }
    return fm;
}

// Builds the per-page arrays of one column chunk. The offset index is mandatory and fixes the
// number of pages; the column index is optional, and each of its lists must have that same length,
// so one page number is valid in all arrays. With ci null, only the page locations are returned.
PqPageIndex *
pq_parse_page_index(PqFileMeta *fm, int leaf, const uint8 *oi, size_t oi_len,
                    const uint8 *ci, size_t ci_len)
{
    PqPageIndex *pi = (PqPageIndex *) palloc0(sizeof(PqPageIndex));
    ThriftReader r;
    int         last = 0,
                fid,
                ft;

    (void) leaf;
    tr_init(&r, oi, oi_len);
    while (tr_field(&r, &last, &fid, &ft))
    {
        if (fid != 1)
        {
            tr_skip(&r, ft, 0);
            continue;
        }
        int         count;

        if (!struct_list(&r, ft, &count, "bad offset index"))
            pq_corrupt("bad offset index");
        pi->npages = count;
        pi->offset = (int64 *) pq_alloc0(Max(count, 1), sizeof(int64));
        pi->size = (int32 *) pq_alloc0(Max(count, 1), sizeof(int32));
        pi->first_row = (int64 *) pq_alloc0(Max(count, 1), sizeof(int64));
        for (int i = 0; i < count; i++)
        {
            int         l2 = 0,
                        f2,
                        t2;
            // Missing fields keep -1 and so fail the range check below.
            int64       off = -1,
                        fr = -1;
            int64       sz = -1;

            while (tr_field(&r, &l2, &f2, &t2))
            {
                if (f2 == 1)
                    off = tr_zigzag(&r);
                else if (f2 == 2)
                    sz = tr_zigzag(&r);
                else if (f2 == 3)
                    fr = tr_zigzag(&r);
                else
                    tr_skip(&r, t2, 0);
            }
            // Pages must lie inside the file and start at row 0, with row numbers that never go
            // back: 0, 100, 100, 250 passes, 0, 100, 90 does not. The size is tested as 64 bits
            // here because it is narrowed to int32 right after.
            if (off <= 3 || sz <= 0 || sz > PG_INT32_MAX || off > fm->file_size - sz || fr < 0 ||
                (i == 0 && fr != 0) || (i > 0 && fr < pi->first_row[i - 1]))
                pq_corrupt("bad page location in offset index");
            pi->offset[i] = off;
            pi->size[i] = (int32) sz;
            pi->first_row[i] = fr;
        }
    }
    // Also covers an index without a page list, and guarantees n is at least 1 below.
    if (pi->npages == 0)
        pq_corrupt("empty offset index");
    if (ci == nullptr)
        return pi;

    int         n = pi->npages;
    bool        have_np = false,
                have_min = false,
                have_max = false;

    tr_init(&r, ci, ci_len);
    // Compact protocol field ids are coded as differences from the previous one, so a new struct
    // has to start again from 0.
    last = 0;
    while (tr_field(&r, &last, &fid, &ft))
    {
        if ((fid != 1 && fid != 2 && fid != 3 && fid != 5) || (ft != TT_LIST && ft != TT_SET))
        {
            tr_skip(&r, ft, 0);
            continue;
        }
        int         et,
                    count;

        tr_list_header(&r, &et, &count);
        if (count != n)
            pq_corrupt("column index does not match offset index");
        switch (fid)
        {
            case 1:
                pi->null_page = (bool *) pq_alloc0(n, sizeof(bool));
                for (int i = 0; i < n; i++)
                {
                    // Booleans inside a list take a byte each, unlike those in a struct, so the
                    // bound is tested for every page.
                    if (r.pos >= r.len)
                        pq_corrupt("truncated column index");
                    pi->null_page[i] = r.data[r.pos++] == 1;
                }
                have_np = true;
                break;
            case 2:
            case 3:
                {
                    if (et != TT_BINARY)
                        pq_corrupt("bad column index");
                    char      **v = (char **) pq_alloc0(n, sizeof(char *));
                    int        *l = (int *) pq_alloc0(n, sizeof(int));

                    // Null pages have entries here as well, so null_page must be consulted before
                    // a page's min or max means anything.
                    for (int i = 0; i < n; i++)
                        v[i] = tr_binary(&r, &l[i]);
                    if (fid == 2)
                    {
                        pi->min = v;
                        pi->min_len = l;
                        have_min = true;
                    }
                    else
                    {
                        pi->max = v;
                        pi->max_len = l;
                        have_max = true;
                    }
                    break;
                }
            case 5:
                pi->null_count = (int64 *) pq_alloc0(n, sizeof(int64));
                for (int i = 0; i < n; i++)
                    pi->null_count[i] = tr_zigzag(&r);
                pi->have_null_counts = true;
                break;
        }
    }
    // Bounds are usable only together with null_page, so all three lists are required. Null counts
    // are optional in the format and have a flag of their own.
    pi->have_ci = have_np && have_min && have_max;
    return pi;
}

// An exact match wins, and only without one is case ignored. With fields "ID" and "Id", the name
// "Id" finds the second, while "id" fits both and gives -1, the same answer as for no match.
int
pq_find_field(PqFileMeta *fm, const char *name)
{
    int         found = -1;

    for (int i = 0; i < fm->nfields; i++)
        if (strcmp(fm->fields[i].name, name) == 0)
            return i;
    for (int i = 0; i < fm->nfields; i++)
        if (pg_strcasecmp(fm->fields[i].name, name) == 0)
        {
            if (found >= 0)
                return -1;
            found = i;
        }
    return found;
}
