/*
 * pq_scan.cpp: the Parquet scan engine: binds requested columns to the
 * fields or hive partition values of each file, casts file types to the
 * requested types, prunes files, row groups and pages it can prove
 * irrelevant, reads only the byte ranges it needs (merged into few reads),
 * and hands out rows, serially or divided by row group among the processes
 * of a parallel scan.
 *
 * Pruning only ever skips data: every row that is returned is still
 * checked by the caller's conditions. Memory lives in the scan's contexts
 * (scan, file, row group, row) and is reset at those boundaries.
 */
#include <math.h>

#include "pq_internal.h"

extern "C" {
#include "catalog/pg_type.h"
#include "common/pg_prng.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "optimizer/optimizer.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
}

// Drives a scan as nested cursors: file, row group, selected row range, row. When no group is
// active, pq_scan_next calls next_row_group, which opens files, drops groups through rg_may_match
// and select_pages, and has setup_row_group read the bytes and start one reader per leaf column.
// read_col then takes each row's values from the readers. In a parallel scan the row groups of all
// files are numbered as units, and each process claims the next unit from a shared counter.
// Pruning needs the conditions evaluated by pq_scan_prepare_quals, which runs on demand after a
// begin or rescan.
#define PAGEIDX_MAX     ((int64) 256 << 20)

// Creates a scan in its own memory context, which pq_scan_end deletes; no file is opened yet.
// attnos and colnames run in parallel: entry i gives the table column to fill and the name to look
// for in the files. locs, ro and quals are kept by pointer and must outlive the scan, and quals
// are written to.
PqScan *
pq_scan_begin(TupleDesc tupdesc, List *attnos, List *colnames, List *locs, PqRemoteOpts *ro,
              PqQual *quals, int nquals, ExprContext *econtext)
{
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "parquet scan",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    PqScan     *scan = (PqScan *) palloc0(sizeof(PqScan));

    scan->cxt = cxt;
    // One context per lifetime, so that each can be reset alone. Buffers in buf_cxt survive from
    // one row group to the next.
    scan->file_cxt = AllocSetContextCreate(cxt, "parquet file", ALLOCSET_DEFAULT_SIZES);
    scan->rg_cxt = AllocSetContextCreate(cxt, "parquet row group", ALLOCSET_DEFAULT_SIZES);
    scan->row_cxt = AllocSetContextCreate(cxt, "parquet row", ALLOCSET_DEFAULT_SIZES);
    scan->buf_cxt = AllocSetContextCreate(cxt, "parquet scan buffers", ALLOCSET_DEFAULT_SIZES);
    scan->tupdesc = tupdesc;
    scan->ncols = list_length(attnos);
    scan->cols = (PqScanCol *) palloc0(sizeof(PqScanCol) * Max(scan->ncols, 1));
    for (int i = 0; i < scan->ncols; i++)
    {
        PqScanCol  *c = &scan->cols[i];
        Form_pg_attribute att;
        Oid         inproc;

        c->attno = (int16) list_nth_int(attnos, i);
        c->name = pstrdup(strVal(list_nth(colnames, i)));
        att = TupleDescAttr(tupdesc, c->attno - 1);
        c->typid = att->atttypid;
        c->typmod = att->atttypmod;
        c->field = -1;
        c->part = -1;
        getTypeInputInfo(c->typid, &inproc, &c->typioparam);
        fmgr_info_cxt(inproc, &c->inproc, cxt);
    }
    scan->locs = locs;
    scan->nlocs = list_length(locs);
    scan->locarr = (PqLocation **) palloc(sizeof(PqLocation *) * Max(scan->nlocs, 1));
    for (int i = 0; i < scan->nlocs; i++)
        scan->locarr[i] = (PqLocation *) list_nth(locs, i);
    scan->ro = ro;
    scan->quals = quals;
    scan->nquals = nquals;
    for (int i = 0; i < nquals; i++)
        if (OidIsValid(quals[i].cmp_proc))
            fmgr_info_cxt(quals[i].cmp_proc, &quals[i].cmpfn, cxt);
    scan->econtext = econtext;
    scan->cur_loc = -1;
    scan->cur_rg = -1;
    scan->sample_prob = 1.0;
    MemoryContextSwitchTo(old);
    return scan;
}

// Evaluates the comparison values so that pruning can use them. A qual whose value is unavailable
// stays not ready, and pq_qual_may_match answers true for it: it prunes nothing, but no row is
// lost. Null tests need no value and are ready at once.
void
pq_scan_prepare_quals(PqScan *scan)
{
    for (int i = 0; i < scan->nquals; i++)
    {
        PqQual     *q = &scan->quals[i];

        if (q->kind == PQQ_ISNULL || q->kind == PQQ_NOTNULL)
        {
            q->ready = true;
            continue;
        }
        q->ready = false;
        if (q->valexpr == nullptr || scan->econtext == nullptr)
            continue;

        ExprContext *ec = scan->econtext;
        // The expression runs in per-tuple memory, which is reset below; the result is copied into
        // scan->cxt because later files and row groups are tested against it too.
        MemoryContext old = MemoryContextSwitchTo(ec->ecxt_per_tuple_memory);
        bool        isnull;
        Datum       v = ExecEvalExpr(q->valexpr, ec, &isnull);

        MemoryContextSwitchTo(scan->cxt);
        if (q->kind == PQQ_CMP)
        {
            int16       len;
            bool        byval;

            get_typlenbyval(q->valtype, &len, &byval);
            q->value_null = isnull;
            q->value = isnull ? (Datum) 0 : datumCopy(v, byval, len);
            q->ready = true;
        }
        else if (!isnull)
        {
            // Null elements are left out below, since comparing with null makes no row match. A
            // null array, or one whose element type is not valtype, leaves the qual not ready.
            ArrayType  *arr = DatumGetArrayTypeP(v);

            if (ARR_ELEMTYPE(arr) == q->valtype)
            {
                int16       len;
                bool        byval;
                char        align;
                Datum      *elems;
                bool       *nulls;
                int         n;

                get_typlenbyvalalign(q->valtype, &len, &byval, &align);
                deconstruct_array(arr, q->valtype, len, byval, align, &elems, &nulls, &n);
                q->vals = (Datum *) palloc(sizeof(Datum) * Max(n, 1));
                q->nvals = 0;
                for (int k = 0; k < n; k++)
                    if (!nulls[k])
                        q->vals[q->nvals++] = datumCopy(elems[k], byval, len);
                q->ready = true;
            }
        }
        MemoryContextSwitchTo(old);
        ResetExprContext(ec);
    }
    scan->quals_ready = true;
}

// Tells whether some value between min and max can satisfy the comparison with v. Strategies 1 to
// 5 are the btree ones: less, less or equal, equal, greater or equal, greater. With min 10 and max
// 20, "less than 10" fails because min is not below 10, "equal to 15" passes and "greater than 20"
// fails. Any other strategy keeps the data.
static bool
strategy_test(PqQual *q, Datum min, Datum max, Datum v)
{
    auto        f = [&](Datum a) {
        return DatumGetInt32(FunctionCall2Coll(&q->cmpfn, q->collation, a, v));
    };

    switch (q->strategy)
    {
        case 1:
            return f(min) < 0;
        case 2:
            return f(min) <= 0;
        case 3:
            return f(min) <= 0 && f(max) >= 0;
        case 4:
            // PostgreSQL sorts NaN above all other numbers, while Parquet statistics leave it out.
            // A max of 20 thus does not rule out a NaN row, which satisfies "at least 30", so
            // float columns are not pruned by these two strategies.
            return q->is_float || f(max) >= 0;
        case 5:
            return q->is_float || f(max) > 0;
        default:
            return true;
    }
}

// The bounds say nothing about NaN rows, so a NaN comparison value has to keep the data.
static bool
is_nan_value(PqQual *q, Datum v)
{
    if (!q->is_float)
        return false;
    if (q->valtype == FLOAT4OID)
        return isnan(DatumGetFloat4(v));
    if (q->valtype == FLOAT8OID)
        return isnan(DatumGetFloat8(v));
    return false;
}

// The shared test for partition values, row groups and pages: false means that no row of the block
// can satisfy q, true means maybe. min and max count only with have_minmax, null_count only with
// have_nulls. nvalues includes the nulls. Missing statistics alone do not rule a block out.
bool
pq_qual_may_match(PqQual *q, bool have_minmax, Datum min, Datum max, bool have_nulls,
                  int64 null_count, int64 nvalues)
{
    bool        some_nonnull = null_count < nvalues;

    if (!q->ready)
        return true;
    switch (q->kind)
    {
        case PQQ_CMP:
            if (q->value_null)
                return false;
            if (have_nulls && !some_nonnull)
                return false;
            if (!have_minmax || is_nan_value(q, q->value))
                return true;
            return strategy_test(q, min, max, q->value);
        case PQQ_IN:
            if (have_nulls && !some_nonnull)
                return false;
            if (!have_minmax)
                return true;
            // One element that may match is enough. With an empty list the loop falls through to
            // false, as nothing can match.
            for (int i = 0; i < q->nvals; i++)
                if (is_nan_value(q, q->vals[i]) || strategy_test(q, min, max, q->vals[i]))
                    return true;
            return false;
        case PQQ_ISNULL:
            return !have_nulls || null_count > 0;
        case PQQ_NOTNULL:
            return !have_nulls || some_nonnull;
    }
    return true;
}

// Null when the scan does not read the qual's column; callers then leave that qual out of pruning.
static PqScanCol *
qual_col(PqScan *scan, PqQual *q)
{
    for (int i = 0; i < scan->ncols; i++)
        if (scan->cols[i].attno == q->attno)
            return &scan->cols[i];
    return nullptr;
}

/* True when the partition values of loc may hold rows that match. */
static bool
partition_may_match(PqScan *scan, PqLocation *loc)
{
    if (loc->npart == 0 || scan->nquals == 0)
        return true;
    if (!scan->quals_ready)
        pq_scan_prepare_quals(scan);
    for (int i = 0; i < scan->nquals; i++)
    {
        PqQual     *q = &scan->quals[i];
        PqScanCol  *c = qual_col(scan, q);

        if (c == nullptr || !q->ready)
            continue;
        for (int k = 0; k < loc->npart; k++)
        {
            if (pg_strcasecmp(loc->part_keys[k], c->name) != 0)
                continue;
            // The null holds for each row of the file, so a condition other than IS NULL rules the
            // file out.
            if (loc->part_vals[k] == nullptr)
            {
                if (q->kind != PQQ_ISNULL)
                    return false;
            }
            else
            {
                // The text is parsed into the column's type and serves as both min and max of a
                // block with one row and no nulls: a value of 5 against "equal to 7" prunes the
                // file.
                Datum       v = InputFunctionCall(&c->inproc, loc->part_vals[k], c->typioparam,
                                                  c->typmod);

                if (!pq_qual_may_match(q, true, v, v, true, 0, 1))
                    return false;
            }
            break;
        }
    }
    return true;
}

// Can be called with no file open. The source is closed before file_cxt is reset, since it was
// opened in that context. The page index bytes go with the reset, so the pointer to them is
// cleared. cur_loc is left to the callers.
static void
close_file(PqScan *scan)
{
    if (scan->fm)
        pq_meta_release(scan->fm);
    scan->fm = nullptr;
    if (scan->src)
        pq_source_close(scan->src);
    scan->src = nullptr;
    scan->pageidx_buf = nullptr;
    scan->pageidx_tried = false;
    scan->rg_active = false;
    MemoryContextReset(scan->rg_cxt);
    MemoryContextReset(scan->file_cxt);
}

// Finds or builds the expression that casts a file type to the requested one. It is kept in
// scan->cxt per pair of types and typmods, so many files with the same schema share one planned
// cast. Returns null if the value can be used as it is, which open_file records in relabel.
// Without a suitable cast it raises an error.
static ExprState *
coercion_for(PqScan *scan, PqField *f, PqScanCol *c)
{
    ListCell   *lc;

    foreach(lc, scan->coercions)
    {
        PqCoercion *co = (PqCoercion *) lfirst(lc);

        if (co->src_typid == f->typid && co->src_typmod == f->typmod &&
            co->dst_typid == c->typid && co->dst_typmod == c->typmod)
            return co->state;
    }

    MemoryContext old = MemoryContextSwitchTo(scan->cxt);
    // Stands for the value to be cast; read_column supplies it for each row through
    // coerce_econtext.
    CaseTestExpr *ph = makeNode(CaseTestExpr);

    ph->typeId = f->typid;
    ph->typeMod = f->typmod;
    ph->collation = get_typcollation(f->typid);
    Node       *expr = coerce_to_target_type(nullptr, (Node *) ph, f->typid, c->typid, c->typmod,
                                             COERCION_EXPLICIT, COERCE_EXPLICIT_CAST, -1);

    if (expr == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("Parquet column \"%s\" of type %s cannot be read as %s", c->name,
                        format_type_with_typemod(f->typid, f->typmod),
                        format_type_with_typemod(c->typid, c->typmod))));
    Expr       *planned = expression_planner((Expr *) expr);
    PqCoercion *co = (PqCoercion *) palloc(sizeof(PqCoercion));

    co->src_typid = f->typid;
    co->src_typmod = f->typmod;
    co->dst_typid = c->typid;
    co->dst_typmod = c->typmod;
    /* binary-compatible types (text read as varchar) take the value as it is */
    if (IsA(planned, RelabelType) && IsA(((RelabelType *) planned)->arg, CaseTestExpr))
        co->state = nullptr;
    else
        co->state = ExecInitExpr(planned, nullptr);
    scan->coercions = lappend(scan->coercions, co);
    if (scan->coerce_econtext == nullptr)
        scan->coerce_econtext = CreateStandaloneExprContext();
    MemoryContextSwitchTo(old);
    return co->state;
}

// Makes file idx the current one and binds each scan column to a partition value or a file field;
// a partition key wins over a field of the same name. Bindings last until the next file is opened,
// and by-reference partition values until close_file resets file_cxt.
static void
open_file(PqScan *scan, int idx)
{
    close_file(scan);
    scan->cur_loc = idx;
    scan->cur_rg = -1;

    PqLocation *loc = scan->locarr[idx];
    MemoryContext old = MemoryContextSwitchTo(scan->file_cxt);

    scan->src = pq_source_open(loc, scan->ro, &scan->cnt);
    scan->fm = pq_meta_get(scan->src, &scan->cnt);

    for (int i = 0; i < scan->ncols; i++)
    {
        PqScanCol  *c = &scan->cols[i];

        c->field = -1;
        c->part = -1;
        c->coerce = nullptr;
        c->relabel = false;
        for (int k = 0; k < loc->npart; k++)
        {
            if (pg_strcasecmp(loc->part_keys[k], c->name) == 0)
            {
                c->part = k;
                c->part_null = loc->part_vals[k] == nullptr;
                if (!c->part_null)
                    c->part_value = InputFunctionCall(&c->inproc, loc->part_vals[k],
                                                      c->typioparam, c->typmod);
                break;
            }
        }
        if (c->part >= 0)
            continue;
        c->field = pq_find_field(scan->fm, c->name);
        if (c->field < 0)
            ereport(ERROR,
                    (errcode(ERRCODE_UNDEFINED_COLUMN),
                     errmsg("column \"%s\" does not exist in Parquet file \"%s\"", c->name,
                            pq_redact(loc->name)),
                     errhint("All files of a table must have the same columns; use the column_name option to map a column to another name.")));
        PqField    *f = &scan->fm->fields[c->field];

        c->src_typid = f->typid;
        c->src_typmod = f->typmod;
        c->dec_float8 = false;
        // A requested typmod of -1 accepts any file typmod: numeric(10,2) is read as plain numeric
        // without a cast, but as numeric(8,1) with one.
        if (!(f->typid == c->typid && (c->typmod == -1 || c->typmod == f->typmod)))
        {
            c->coerce = coercion_for(scan, f, c);
            c->relabel = c->coerce == nullptr;
        }
        // Decimals requested as float8 are decoded to float8 by the reader, using a changed copy
        // of the type info. coerce stays set, which keeps the column out of pruning, but
        // read_column does not evaluate it.
        if (f->kind == PQF_SCALAR && f->typid == NUMERICOID && c->typid == FLOAT8OID)
        {
            PqTypeInfo *ti = &scan->fm->leaves[f->leaf].ti;

            if (ti->conv == PQC_DEC32 || ti->conv == PQC_DEC64 || ti->conv == PQC_DECBIN)
            {
                c->dec_float8 = true;
                c->float8_ti = *ti;
                c->float8_ti.typid = FLOAT8OID;
                c->float8_ti.typmod = -1;
                c->float8_ti.typlen = sizeof(float8);
                c->float8_ti.typbyval = FLOAT8PASSBYVAL;
            }
        }
    }
    scan->cnt.files++;
    MemoryContextSwitchTo(old);
}

/* Statistics of a bound scalar column in one chunk, decoded to its type. */
static bool
chunk_minmax(PqScan *scan, PqScanCol *c, PqChunkMeta *cm, Datum *min, Datum *max)
{
    PqField    *f = &scan->fm->fields[c->field];
    PqLeaf     *l = &scan->fm->leaves[f->leaf];
    PqStatsRaw *st = &cm->stats;

    if (!st->has_min || !st->has_max || !l->order_known)
        return false;
    if (st->legacy ? !l->ti.legacy_stats_usable : !l->ti.stats_usable)
        return false;
    return pq_decode_stat(&l->ti, st->min, st->min_len, min) &&
        pq_decode_stat(&l->ti, st->max, st->max_len, max);
}

// Pruning compares file statistics with values of the requested type, so it is limited to scalar
// fields read without cast or relabel. Partition columns are tested per file in
// partition_may_match. c may be null, so the result of qual_col can be passed directly.
static bool
usable_col(PqScanCol *c, PqScan *scan)
{
    return c != nullptr && c->part < 0 && c->field >= 0 && c->coerce == nullptr && !c->relabel &&
        scan->fm->fields[c->field].kind == PQF_SCALAR;
}

// The quals are joined by AND, so one that cannot match rules out the whole group. Decoded bounds
// live in rg_cxt until its next reset. A scalar column has one value or null per row, so num_rows
// serves as the value count.
static bool
rg_may_match(PqScan *scan, int g)
{
    PqRowGroupMeta *rg = &scan->fm->rgs[g];

    if (!scan->quals_ready)
        pq_scan_prepare_quals(scan);
    for (int i = 0; i < scan->nquals; i++)
    {
        PqQual     *q = &scan->quals[i];
        PqScanCol  *c = qual_col(scan, q);

        if (!q->ready || !usable_col(c, scan))
            continue;
        PqChunkMeta *cm = &rg->chunks[scan->fm->fields[c->field].leaf];
        Datum       min = 0,
                    max = 0;
        MemoryContext old = MemoryContextSwitchTo(scan->rg_cxt);
        bool        have = chunk_minmax(scan, c, cm, &min, &max);

        MemoryContextSwitchTo(old);
        if (!pq_qual_may_match(q, have, min, max, cm->stats.has_null_count,
                               cm->stats.null_count, rg->num_rows))
            return false;
    }
    return true;
}

// Reads the page indexes of the whole file in one piece and keeps them until the file is closed. A
// refusal is remembered too, through pageidx_tried: either the file has no page index or it is
// larger than 256 MB. Callers then work without it.
static const uint8 *
pageidx_region(PqScan *scan)
{
    PqFileMeta *fm = scan->fm;

    if (scan->pageidx_tried)
        return scan->pageidx_buf;
    scan->pageidx_tried = true;
    if (fm->pageidx_start < 0 || fm->pageidx_end - fm->pageidx_start > PAGEIDX_MAX)
        return nullptr;
    int64       len = fm->pageidx_end - fm->pageidx_start;
    uint8      *buf = (uint8 *) MemoryContextAlloc(scan->file_cxt, Max(len, 1));

    pq_source_read(scan->src, fm->pageidx_start, len, buf, &scan->cnt);
    scan->pageidx_buf = buf;
    return buf;
}

// Parses one chunk's index out of that region. Metadata offsets count from the start of the file,
// so base is subtracted: an index at 5200 in a region starting at 5000 is at byte 200 of the
// buffer. with_ci also asks for the column index, which holds the bounds per page; without it the
// page positions are enough.
static PqPageIndex *
chunk_page_index(PqScan *scan, PqChunkMeta *cm, bool with_ci)
{
    const uint8 *region = pageidx_region(scan);
    int64       base = scan->fm->pageidx_start;

    if (region == nullptr || cm->offset_index_offset < 0)
        return nullptr;
    const uint8 *ci = nullptr;
    size_t      ci_len = 0;

    if (with_ci)
    {
        if (cm->column_index_offset < 0)
            return nullptr;
        ci = region + (cm->column_index_offset - base);
        ci_len = (size_t) cm->column_index_length;
    }
    return pq_parse_page_index(scan->fm, 0, region + (cm->offset_index_offset - base),
                               (size_t) cm->offset_index_length, ci, ci_len);
}

/* Intersects two sorted lists of [start, end) pairs. */
static int
intersect(int64 *a, int na, int64 *b, int nb, int64 *out)
{
    int         i = 0,
                j = 0,
                n = 0;

    // The range that ends first cannot meet a later range of the other list, so its list advances.
    // [0,100) with [0,20) and [50,120) gives [0,20) and [50,100). Each step uses up one range, so
    // out needs room for at most na + nb pairs.
    while (i < na && j < nb)
    {
        int64       s = Max(a[2 * i], b[2 * j]);
        int64       e = Min(a[2 * i + 1], b[2 * j + 1]);

        if (s < e)
        {
            out[2 * n] = s;
            out[2 * n + 1] = e;
            n++;
        }
        if (a[2 * i + 1] < b[2 * j + 1])
            i++;
        else
            j++;
    }
    return n;
}

/* Selects row ranges with the page index; false when nothing can match. */
static bool
select_pages(PqScan *scan, int g)
{
    PqRowGroupMeta *rg = &scan->fm->rgs[g];
    MemoryContext old = MemoryContextSwitchTo(scan->rg_cxt);

    // Starts with all rows selected and narrows with each qual, so a qual without a usable index
    // changes nothing.
    scan->sel = (int64 *) palloc(sizeof(int64) * 2);
    scan->sel[0] = 0;
    scan->sel[1] = rg->num_rows;
    scan->nsel = 1;
    if (!pq_enable_page_index || scan->fm->pageidx_start < 0 || scan->nquals == 0)
    {
        MemoryContextSwitchTo(old);
        return true;
    }
    for (int i = 0; i < scan->nquals; i++)
    {
        PqQual     *q = &scan->quals[i];
        PqScanCol  *c = qual_col(scan, q);

        if (!q->ready || !usable_col(c, scan))
            continue;
        PqField    *f = &scan->fm->fields[c->field];
        PqLeaf     *l = &scan->fm->leaves[f->leaf];
        PqChunkMeta *cm = &rg->chunks[f->leaf];

        if (cm->offset_index_offset < 0 || cm->column_index_offset < 0)
            continue;
        PqPageIndex *pi = chunk_page_index(scan, cm, true);

        if (pi == nullptr || !pi->have_ci)
            continue;
        int64      *r = (int64 *) palloc(sizeof(int64) * 2 * pi->npages);
        int         nr = 0;

        for (int p = 0; p < pi->npages; p++)
        {
            int64       start = pi->first_row[p];
            // A page ends where the next one begins, the last at the end of the group: first rows
            // 0, 1000 and 2000 in a group of 2500 rows give [2000,2500) for the last page.
            int64       end = p + 1 < pi->npages ? pi->first_row[p + 1] : rg->num_rows;
            bool        have = false,
                        have_nulls = false;
            int64       nulls = 0;
            Datum       min = 0,
                        max = 0;

            if (end > rg->num_rows)
                end = rg->num_rows;
            if (start >= end)
                continue;
            // A page of nulls has no bounds. Its null count equals its row count, so comparisons
            // drop it and IS NULL keeps it.
            if (pi->null_page[p])
            {
                have_nulls = true;
                nulls = end - start;
            }
            else
            {
                have = l->order_known &&
                    pq_decode_stat(&l->ti, pi->min[p], pi->min_len[p], &min) &&
                    pq_decode_stat(&l->ti, pi->max[p], pi->max_len[p], &max);
                if (pi->have_null_counts)
                {
                    have_nulls = true;
                    nulls = pi->null_count[p];
                }
            }
            if (!pq_qual_may_match(q, have, min, max, have_nulls, nulls, end - start))
                continue;
            // Neighbouring pages that may match become one range, which keeps the list short,
            // sorted and free of overlaps.
            if (nr > 0 && r[2 * nr - 1] == start)
                r[2 * nr - 1] = end;
            else
            {
                r[2 * nr] = start;
                r[2 * nr + 1] = end;
                nr++;
            }
        }
        int64      *out = (int64 *) palloc(sizeof(int64) * 2 * (nr + scan->nsel + 1));

        scan->nsel = intersect(scan->sel, scan->nsel, r, nr, out);
        scan->sel = out;
        if (scan->nsel == 0)
            break;
    }
    MemoryContextSwitchTo(old);
    return scan->nsel > 0;
}

// One byte range to fetch and the segment and reader its bytes belong to. Plans are sorted by file
// offset for merging, so each carries its target along.
typedef struct ReadPlan
{
    PqRange     range;
    int         reader;
    int         seg;
} ReadPlan;

static int
range_cmp(const void *a, const void *b)
{
    const ReadPlan *x = (const ReadPlan *) a;
    const ReadPlan *y = (const ReadPlan *) b;

    return x->range.off < y->range.off ? -1 : x->range.off > y->range.off ? 1 : 0;
}

/* Plans and performs the reads of row group g and sets up its readers. */
static void
setup_row_group(PqScan *scan, int g)
{
    PqFileMeta *fm = scan->fm;
    PqRowGroupMeta *rg = &fm->rgs[g];
    // With all rows selected each page is needed, so chunks are read whole and the page index is
    // not consulted.
    bool        page_level = !(scan->nsel == 1 && scan->sel[0] == 0 && scan->sel[1] == rg->num_rows);
    MemoryContext old = MemoryContextSwitchTo(scan->rg_cxt);
    int         nreaders = 0;

    for (int i = 0; i < scan->ncols; i++)
        if (scan->cols[i].field >= 0)
            nreaders += fm->fields[scan->cols[i].field].nleaves;

    PqSegment **segs = (PqSegment **) palloc0(sizeof(PqSegment *) * Max(nreaders, 1));
    int        *nsegs = (int *) palloc0(sizeof(int) * Max(nreaders, 1));
    bool       *indexed = (bool *) palloc0(sizeof(bool) * Max(nreaders, 1));
    int        *leafof = (int *) palloc0(sizeof(int) * Max(nreaders, 1));
    List       *plans = NIL;
    int         r = 0;

    for (int i = 0; i < scan->ncols; i++)
    {
        PqScanCol  *c = &scan->cols[i];

        // This column's readers are numbered from here, one per leaf, in the same order as the
        // count above. Partition columns have none.
        c->first_reader = r;
        if (c->field < 0)
            continue;
        PqField    *f = &fm->fields[c->field];

        for (int k = 0; k < f->nleaves; k++, r++)
        {
            int         leaf = f->first_leaf + k;
            PqChunkMeta *cm = &rg->chunks[leaf];
            PqPageIndex *pi = page_level ? chunk_page_index(scan, cm, false) : nullptr;

            leafof[r] = leaf;
            if (pi != nullptr)
            {
                int         n = 0;

                segs[r] = (PqSegment *) palloc0(sizeof(PqSegment) * (pi->npages + 1));
                indexed[r] = true;
                // The bytes before the first data page hold the dictionary, which a selected page
                // may need, so they are read whatever the selection. first_row -1 marks them as
                // holding no rows.
                if (cm->start < pi->offset[0])
                {
                    ReadPlan   *p = (ReadPlan *) palloc(sizeof(ReadPlan));

                    p->range.off = cm->start;
                    p->range.len = pi->offset[0] - cm->start;
                    p->reader = r;
                    p->seg = n;
                    segs[r][n].first_row = -1;
                    n++;
                    plans = lappend(plans, p);
                }
                for (int pg = 0; pg < pi->npages; pg++)
                {
                    int64       start = pi->first_row[pg];
                    int64       end = pg + 1 < pi->npages ? pi->first_row[pg + 1] : rg->num_rows;
                    bool        overlap = false;

                    // Columns split the rows into pages at different places, so a page is read if
                    // it shares even one row with a selected range; the reader later skips its
                    // other rows.
                    for (int s = 0; s < scan->nsel && !overlap; s++)
                        overlap = start < scan->sel[2 * s + 1] && end > scan->sel[2 * s];
                    if (!overlap)
                    {
                        scan->cnt.pages_skipped++;
                        continue;
                    }
                    ReadPlan   *p = (ReadPlan *) palloc(sizeof(ReadPlan));

                    p->range.off = pi->offset[pg];
                    p->range.len = pi->size[pg];
                    p->reader = r;
                    p->seg = n;
                    segs[r][n].first_row = start;
                    n++;
                    plans = lappend(plans, p);
                }
                nsegs[r] = n;
            }
            else
            {
                ReadPlan   *p = (ReadPlan *) palloc(sizeof(ReadPlan));

                segs[r] = (PqSegment *) palloc0(sizeof(PqSegment));
                segs[r][0].first_row = 0;
                nsegs[r] = 1;
                p->range.off = cm->start;
                p->range.len = cm->total_compressed;
                p->reader = r;
                p->seg = 0;
                plans = lappend(plans, p);
            }
        }
    }

    /* merged reads across small gaps */
    int         np = list_length(plans);
    ReadPlan   *arr = (ReadPlan *) palloc(sizeof(ReadPlan) * Max(np, 1));
    int        *merged_end = (int *) palloc(sizeof(int) * Max(np, 1));

    for (int i = 0; i < np; i++)
        arr[i] = *(ReadPlan *) list_nth(plans, i);
    qsort(arr, np, sizeof(ReadPlan), range_cmp);
    // Reading a small gap for nothing is cheaper than another request: up to 64 kB is bridged in
    // local files, up to 1 MB in remote ones. Local ranges 1000 to 1500 and 2000 to 2300 become
    // one read of 1300 bytes.
    int64       gap = scan->locarr[scan->cur_loc]->kind == PQS_LOCAL ? 64 * 1024 : 1024 * 1024;
    Size        total = 0;

    for (int i = 0; i < np;)
    {
        int64       start = arr[i].range.off;
        int64       end = start + arr[i].range.len;
        int         j = i + 1;

        // This limit applies to a single range. The 256 MB bound below restricts only merging, so
        // one larger chunk is still read in one piece.
        if (arr[i].range.len > (int64) PQ_MAX_ALLOC - 1)
            pq_corrupt("bad column chunk size or offset");
        /* one merged read stays a bounded request */
        while (j < np && arr[j].range.off <= end + gap &&
               Max(end, arr[j].range.off + arr[j].range.len) - start <= ((int64) 256 << 20))
        {
            end = Max(end, arr[j].range.off + arr[j].range.len);
            j++;
        }
        // Set only at the first index of each merged group. The read loop below jumps from group
        // to group the same way and adds the same aligned sizes, so used stays within total.
        merged_end[i] = j;
        total += (Size) MAXALIGN(end - start);
        i = j;
    }

    /*
     * One buffer for the whole row group, kept for the next one: a buffer
     * this large would otherwise be mapped and faulted in again each time.
     */
    if (total > scan->rgbuf_cap)
    {
        // Growing by at least a quarter avoids a new buffer for each slightly larger group. The
        // old buffer is freed first, so both need not fit in memory at once; pointer and capacity
        // are cleared so that a failed allocation leaves no dangling pointer.
        Size        cap = Max(total, scan->rgbuf_cap + scan->rgbuf_cap / 4);

        if (scan->rgbuf)
            pfree(scan->rgbuf);
        scan->rgbuf = nullptr;
        scan->rgbuf_cap = 0;
        scan->rgbuf = (uint8 *) MemoryContextAllocExtended(scan->buf_cxt, Max(cap, 1),
                                                            MCXT_ALLOC_HUGE);
        scan->rgbuf_cap = cap;
    }
    Size        used = 0;

    for (int i = 0; i < np;)
    {
        int         j = merged_end[i];
        int64       start = arr[i].range.off;
        int64       end = start;

        for (int k = i; k < j; k++)
            end = Max(end, arr[k].range.off + arr[k].range.len);
        uint8      *buf = scan->rgbuf + used;

        pq_source_read(scan->src, start, end - start, buf, &scan->cnt);
        CHECK_FOR_INTERRUPTS();
        for (int k = i; k < j; k++)
        {
            PqSegment  *s = &segs[arr[k].reader][arr[k].seg];

            s->p = buf + (arr[k].range.off - start);
            s->len = (size_t) arr[k].range.len;
        }
        used += (Size) MAXALIGN(end - start);
        i = j;
    }

    // The arrays must reach their size before pq_reader_init is handed addresses inside them. The
    // existing entries are copied, so buffers that earlier row groups built up are kept.
    if (nreaders > scan->nbufs)
    {
        int         n = Max(nreaders, 2 * scan->nbufs);
        PqReaderBufs *b = (PqReaderBufs *) MemoryContextAllocZero(scan->buf_cxt,
                                                                  sizeof(PqReaderBufs) * n);
        PqRowBuf   *rb = (PqRowBuf *) MemoryContextAllocZero(scan->buf_cxt, sizeof(PqRowBuf) * n);

        if (scan->nbufs > 0)
        {
            memcpy(b, scan->bufs, sizeof(PqReaderBufs) * scan->nbufs);
            memcpy(rb, scan->rowbufs, sizeof(PqRowBuf) * scan->nbufs);
        }
        for (int i = scan->nbufs; i < n; i++)
            b[i].cxt = scan->buf_cxt;
        scan->bufs = b;
        scan->rowbufs = rb;
        scan->nbufs = n;
    }
    scan->nreaders = nreaders;
    scan->readers = (PqLeafReader *) palloc0(sizeof(PqLeafReader) * Max(nreaders, 1));
    /* the decode type is known before a dictionary page can be read */
    PqTypeInfo **tis = (PqTypeInfo **) palloc0(sizeof(PqTypeInfo *) * Max(nreaders, 1));

    for (int i = 0; i < scan->ncols; i++)
        if (scan->cols[i].field >= 0 && scan->cols[i].dec_float8)
            tis[scan->cols[i].first_reader] = &scan->cols[i].float8_ti;
    for (int i = 0; i < nreaders; i++)
        pq_reader_init(&scan->readers[i], fm, leafof[i], &rg->chunks[leafof[i]], rg->num_rows,
                       segs[i], nsegs[i], indexed[i], &scan->bufs[i], tis[i]);
    for (int i = 0; i < scan->ncols; i++)
    {
        PqScanCol  *c = &scan->cols[i];

        // Set when the reader's value is already the final one, so that read_col can take it
        // without a cast.
        c->fast = nullptr;
        if (c->field >= 0 && fm->fields[c->field].kind == PQF_SCALAR &&
            (c->coerce == nullptr || c->dec_float8))
            c->fast = &scan->readers[c->first_reader];
    }
    MemoryContextSwitchTo(old);

    scan->sel_i = 0;
    scan->row = scan->sel[0];
    scan->range_end = scan->sel[1];
    scan->rg_rows = rg->num_rows;
    scan->rg_active = true;
}

// The readers live in rg_cxt, so their skip counts are collected and the pointers to them cleared
// before the reset frees them. Buffers in buf_cxt stay for the next group.
static void
finish_row_group(PqScan *scan)
{
    for (int i = 0; i < scan->nreaders; i++)
        scan->cnt.pages_skipped += scan->readers[i].pages_skipped;
    for (int i = 0; i < scan->ncols; i++)
        scan->cols[i].fast = nullptr;
    scan->nreaders = 0;
    scan->readers = nullptr;
    scan->rg_active = false;
    MemoryContextReset(scan->rg_cxt);
}

// Finds the last file whose start is not above the unit. A pruned or empty file has the same start
// as its successor, so the last one is the file that owns the unit: with starts 0, 3, 3 and unit 3
// the answer is file 2. mid is rounded up so that lo = mid makes progress.
static int
unit_location(PqScan *scan, int64 unit)
{
    int         lo = 0,
                hi = scan->nlocs - 1;

    while (lo < hi)
    {
        int         mid = (lo + hi + 1) / 2;

        if (scan->unit_start[mid] <= unit)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

/* Chooses and prepares the next row group to read; false at the end. */
static bool
next_row_group(PqScan *scan)
{
    for (;;)
    {
        int         g;

        if (scan->pstate != nullptr)
        {
            // The atomic add gives each unit to one process without a lock. Past the end the
            // counter just keeps growing, so later calls end here too.
            uint64      unit = pg_atomic_fetch_add_u64(&scan->pstate->next_unit, 1);

            if (unit >= (uint64) scan->pstate->nunits)
            {
                pq_parallel_publish(scan);
                return false;
            }
            int         li = unit_location(scan, (int64) unit);

            if (li != scan->cur_loc || scan->fm == nullptr)
                open_file(scan, li);
            g = (int) ((int64) unit - scan->unit_start[li]);
            // Units were counted when the parallel scan was set up; a file that now has fewer row
            // groups no longer fits that numbering.
            if (g >= scan->fm->nrgs)
                ereport(ERROR,
                        (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                         errmsg("Parquet file \"%s\" changed during a parallel scan",
                                pq_redact(scan->locarr[li]->name))));
        }
        else
        {
            // Serial order: the next group of the open file, else the next file. open_file sets
            // cur_rg to -1, so the next pass takes group 0, or moves on if the file has no groups.
            if (scan->fm == nullptr || scan->cur_rg + 1 >= scan->fm->nrgs)
            {
                int         next = scan->cur_loc + 1;

                if (next >= scan->nlocs)
                {
                    close_file(scan);
                    scan->cur_loc = scan->nlocs;
                    return false;
                }
                scan->cur_loc = next;
                // Partition values are known from the location alone, so a pruned file is not even
                // opened.
                if (!partition_may_match(scan, scan->locarr[next]))
                {
                    close_file(scan);
                    scan->cur_loc = next;
                    scan->cnt.files_pruned++;
                    continue;
                }
                open_file(scan, next);
                continue;
            }
            g = ++scan->cur_rg;
        }
        scan->cur_rg = g;
        CHECK_FOR_INTERRUPTS();
        MemoryContextReset(scan->rg_cxt);
        scan->cnt.row_groups++;
        if (scan->fm->rgs[g].num_rows == 0)
            continue;
        // Bounds from the metadata are tested first and the page index, which may need a read,
        // last. A group dropped earlier never costs that read.
        if (!rg_may_match(scan, g))
        {
            scan->cnt.rg_skipped_stats++;
            continue;
        }
        // The draw is per row group, so sampling keeps or drops whole groups: with 0.1, about one
        // in ten of those still left is read.
        if (scan->sample_prob < 1.0 &&
            pg_prng_double(&pg_global_prng_state) > scan->sample_prob)
            continue;
        if (!select_pages(scan, g))
        {
            scan->cnt.rg_skipped_pages++;
            continue;
        }
        setup_row_group(scan, g);
        return true;
    }
}

// Reads any kind of column for scan->row. A partition column returns the file's constant; others
// take values from their readers, build arrays or JSON from row buffers, and then apply the cast
// if there is one.
static void
read_column(PqScan *scan, PqScanCol *c, Datum *values, bool *nulls)
{
    int         a = c->attno - 1;

    if (c->part >= 0)
    {
        nulls[a] = c->part_null;
        values[a] = c->part_null ? (Datum) 0 : c->part_value;
        return;
    }
    PqField    *f = &scan->fm->fields[c->field];
    Datum       v;
    bool        isnull;

    // A reader falls behind when rows between selected ranges were passed over or the filter
    // rejected rows before this column was read. Each leaf must stand at the current row before
    // values are taken.
    for (int k = 0; k < f->nleaves; k++)
    {
        PqLeafReader *lr = &scan->readers[c->first_reader + k];

        if (lr->next_row < scan->row)
            pq_reader_skip_to(lr, scan->row);
    }
    if (f->kind == PQF_SCALAR)
        pq_reader_scalar(&scan->readers[c->first_reader], &v, &isnull);
    else if (f->kind == PQF_ARRAY)
    {
        PqRowBuf   *rb = &scan->rowbufs[c->first_reader];

        pq_reader_row(&scan->readers[c->first_reader], rb);
        v = pq_build_array(scan->fm, f, rb, &isnull);
    }
    else
    {
        for (int k = 0; k < f->nleaves; k++)
            pq_reader_row(&scan->readers[c->first_reader + k], &scan->rowbufs[c->first_reader + k]);
        v = pq_build_json(scan->fm, f, &scan->rowbufs[c->first_reader], &isnull);
    }
    // The placeholder made by coercion_for reads its input from these two fields, so they are set
    // before each evaluation, for null input as well.
    if (c->coerce != nullptr && !c->dec_float8)
    {
        ExprContext *ec = scan->coerce_econtext;

        ec->caseValue_datum = v;
        ec->caseValue_isNull = isnull;
        v = ExecEvalExpr(c->coerce, ec, &isnull);
    }
    values[a] = v;
    nulls[a] = isnull;
}

/*
 * A column's value for the current row: a plain scalar column whose reader
 * is at this row with levels at hand takes its value right here, everything
 * else (skips, page changes, arrays, JSON, coercions) goes the long way.
 */
static inline void
read_col(PqScan *scan, PqScanCol *c, Datum *values, bool *nulls)
{
    PqLeafReader *lr = c->fast;

    if (lr != nullptr && lr->next_row == scan->row && lr->lev_i < lr->nlev)
    {
        int         a = c->attno - 1;
        // Below max_def the row is null and no value was stored for it, so val_i stays where it
        // is. With max_def 1, levels 1, 0, 1 use two values for three rows.
        int32       d = lr->def[lr->lev_i++];

        lr->next_row++;
        if (d < lr->leaf->max_def)
        {
            values[a] = (Datum) 0;
            nulls[a] = true;
            return;
        }
        if (lr->val_i >= lr->nvals)
            pq_corrupt("value count mismatch");
        values[a] = lr->vals[lr->val_i++];
        nulls[a] = false;
        return;
    }
    read_column(scan, c, values, nulls);
}

// Fills values and nulls, indexed by attribute number minus one and sized for the whole tuple
// descriptor; false means the end. By-reference values may lie in memory that the next call resets
// or overwrites, so the caller must copy what it wants to keep.
bool
pq_scan_next(PqScan *scan, Datum *values, bool *nulls)
{
    for (;;)
    {
        if (!scan->rg_active)
        {
            if (!next_row_group(scan))
                return false;
        }
        if (scan->row >= scan->range_end)
        {
            scan->sel_i++;
            if (scan->sel_i >= scan->nsel)
            {
                finish_row_group(scan);
                continue;
            }
            scan->row = scan->sel[2 * scan->sel_i];
            scan->range_end = scan->sel[2 * scan->sel_i + 1];
        }
        MemoryContextReset(scan->row_cxt);
        if (scan->coerce_econtext)
            ResetExprContext(scan->coerce_econtext);

        MemoryContext old = MemoryContextSwitchTo(scan->row_cxt);

        // Attributes that the scan does not read must be null. They are set once per array, not
        // per row, so the caller has to pass the same arrays again and leave those entries alone.
        if (values != scan->init_values)
        {
            for (int i = 0; i < scan->tupdesc->natts; i++)
            {
                nulls[i] = true;
                values[i] = (Datum) 0;
            }
            scan->init_values = values;
        }
        if (scan->filter != nullptr)
        {
            // Columns the filter needs are read first, the others only for rows that pass. After a
            // rejected row the other readers lag behind, and read_column moves them up at the next
            // accepted row.
            for (int i = 0; i < scan->ncols; i++)
                if (scan->cols[i].filter_col)
                    read_col(scan, &scan->cols[i], values, nulls);
            if (!scan->filter(scan->filter_arg, values, nulls))
            {
                MemoryContextSwitchTo(old);
                scan->row++;
                continue;
            }
            for (int i = 0; i < scan->ncols; i++)
                if (!scan->cols[i].filter_col)
                    read_col(scan, &scan->cols[i], values, nulls);
        }
        else
            for (int i = 0; i < scan->ncols; i++)
                read_col(scan, &scan->cols[i], values, nulls);
        MemoryContextSwitchTo(old);
        scan->row++;
        scan->cnt.rows++;
        return true;
    }
}

// Returns to the position before the first file. The conditions are evaluated again at the next
// pruning test, as parameters may have changed. select_pages does not check quals_ready itself; it
// relies on rg_may_match having run first.
void
pq_scan_rescan(PqScan *scan)
{
    if (scan->rg_active)
        finish_row_group(scan);
    close_file(scan);
    scan->cur_loc = -1;
    scan->cur_rg = -1;
    scan->quals_ready = false;
}

// finish_row_group adds the last readers' counts to scan->cnt, so it must run before
// pq_parallel_publish shares them. The scan itself lives in cxt, which is therefore deleted last.
void
pq_scan_end(PqScan *scan)
{
    if (scan->rg_active)
        finish_row_group(scan);
    close_file(scan);
    if (scan->pstate)
        pq_parallel_publish(scan);
    if (scan->coerce_econtext)
        FreeExprContext(scan->coerce_econtext, true);
    MemoryContextDelete(scan->cxt);
}

// Adds up rows and bytes from file metadata, without reading column data. Pruned files are opened
// too, because total_rows and file_bytes cover them all; scan_rows and bytes count only groups
// that may match, and bytes only the scan's columns. The cursor ends before the first file, so the
// scan can still be run.
void
pq_scan_estimate(PqScan *scan, PqScanEstimate *est)
{
    memset(est, 0, sizeof(*est));
    for (int i = 0; i < scan->nlocs; i++)
    {
        bool        pruned = !partition_may_match(scan, scan->locarr[i]);

        open_file(scan, i);
        PqFileMeta *fm = scan->fm;

        if (pruned)
            est->files_pruned++;
        for (int g = 0; g < fm->nrgs; g++)
        {
            PqRowGroupMeta *rg = &fm->rgs[g];

            est->total_rows += rg->num_rows;
            for (int k = 0; k < fm->nleaves; k++)
                est->file_bytes += rg->chunks[k].total_compressed;
            if (pruned)
                continue;
            est->row_groups++;
            if (rg_may_match(scan, g))
            {
                est->scan_rows += rg->num_rows;
                for (int c = 0; c < scan->ncols; c++)
                {
                    PqScanCol  *col = &scan->cols[c];

                    if (col->field < 0)
                        continue;
                    PqField    *f = &fm->fields[col->field];

                    for (int k = 0; k < f->nleaves; k++)
                        est->bytes += rg->chunks[f->first_leaf + k].total_compressed;
                }
            }
            else
                est->rg_skipped++;
        }
        close_file(scan);
        CHECK_FOR_INTERRUPTS();
    }
    scan->cur_loc = -1;
    scan->cnt.files = 0;
}

/* ---- parallel ---- */

static void
ser_str(StringInfo s, const char *v)
{
    // The length -1 stands for null, which keeps a null partition value apart from an empty one:
    // "ab" takes 6 bytes, null and "" take 4 each.
    int32       n = v ? (int32) strlen(v) : -1;

    appendBinaryStringInfo(s, (const char *) &n, 4);
    if (v)
        appendBinaryStringInfo(s, v, n);
}

// The field order must match pq_parallel_locations, which reads the bytes back with no tags to go
// by.
static StringInfo
serialize_locations(PqScan *scan)
{
    StringInfo  s = makeStringInfo();

    for (int i = 0; i < scan->nlocs; i++)
    {
        PqLocation *l = scan->locarr[i];
        int32       kind = l->kind,
                    np = l->npart;

        appendBinaryStringInfo(s, (const char *) &kind, 4);
        appendBinaryStringInfo(s, (const char *) &np, 4);
        ser_str(s, l->name);
        ser_str(s, l->bucket);
        ser_str(s, l->key);
        for (int k = 0; k < np; k++)
        {
            ser_str(s, l->part_keys[k]);
            ser_str(s, l->part_vals[k]);
        }
    }
    return s;
}

// The shared memory holds the fixed part, nlocs + 1 unit starts and the serialized locations.
// pq_parallel_init writes the same parts without checking the size, so the locations must not
// change between the two calls.
Size
pq_parallel_size(PqScan *scan)
{
    StringInfo  s = serialize_locations(scan);

    return offsetof(PqParallelState, data) + sizeof(int64) * (scan->nlocs + 1) + s->len;
}

// Runs in the leader before workers attach. starts[i] is the number of row groups in the files
// before i, and a pruned file gets no units. Files with 4 groups, pruned, and 3 groups give starts
// 0, 4, 4 and a total of 7. The files counter is zeroed afterwards, so opening files to count
// groups does not show up as scanning.
void
pq_parallel_init(PqScan *scan, PqParallelState *ps)
{
    int64      *starts = (int64 *) ps->data;
    int64       total = 0;

    pq_scan_prepare_quals(scan);
    for (int i = 0; i < scan->nlocs; i++)
    {
        starts[i] = total;
        if (!partition_may_match(scan, scan->locarr[i]))
        {
            scan->cnt.files_pruned++;
            continue;
        }
        open_file(scan, i);
        total += scan->fm->nrgs;
        close_file(scan);
    }
    scan->cur_loc = -1;
    scan->cnt.files = 0;
    starts[scan->nlocs] = total;
    StringInfo  s = serialize_locations(scan);

    memcpy(ps->data + sizeof(int64) * (scan->nlocs + 1), s->data, s->len);
    ps->nlocs = scan->nlocs;
    ps->nunits = total;
    ps->data_len = s->len;
    pg_atomic_init_u64(&ps->next_unit, 0);
    pg_atomic_init_u64(&ps->c_files, 0);
    pg_atomic_init_u64(&ps->c_row_groups, 0);
    pg_atomic_init_u64(&ps->c_rg_stats, 0);
    pg_atomic_init_u64(&ps->c_rg_pages, 0);
    pg_atomic_init_u64(&ps->c_pages, 0);
    pg_atomic_init_u64(&ps->c_rows, 0);
    pg_atomic_init_u64(&ps->c_bytes, 0);
    pg_atomic_init_u64(&ps->c_requests, 0);
    pq_parallel_attach(scan, ps);
    /* the leader's own counters are its own; only workers publish */
    scan->published = true;
}

// Hands out the units from the first again. The shared counters are left alone, so they add up
// over repeated passes.
void
pq_parallel_reset(PqParallelState *ps)
{
    pg_atomic_write_u64(&ps->next_unit, 0);
}

// Moves the read position past the string and returns a palloc'd, terminated copy, or null for
// length -1. Strings of any length come before the next number, which may thus be unaligned; hence
// memcpy.
static char *
deser_str(const char **p)
{
    int32       n;

    memcpy(&n, *p, 4);
    *p += 4;
    if (n < 0)
        return nullptr;
    char       *s = pnstrdup(*p, n);

    *p += n;
    return s;
}

// Rebuilds the locations as palloc'd copies in the original order, which matters because
// unit_start is indexed by position in that list.
List *
pq_parallel_locations(PqParallelState *ps)
{
    List       *locs = NIL;
    const char *p = ps->data + sizeof(int64) * (ps->nlocs + 1);

    for (int i = 0; i < ps->nlocs; i++)
    {
        PqLocation *l = (PqLocation *) palloc0(sizeof(PqLocation));
        int32       kind,
                    np;

        memcpy(&kind, p, 4);
        memcpy(&np, p + 4, 4);
        p += 8;
        l->kind = (PqSourceKind) kind;
        l->npart = np;
        l->name = deser_str(&p);
        l->bucket = deser_str(&p);
        l->key = deser_str(&p);
        if (np > 0)
        {
            l->part_keys = (char **) palloc(sizeof(char *) * np);
            l->part_vals = (char **) palloc(sizeof(char *) * np);
            for (int k = 0; k < np; k++)
            {
                l->part_keys[k] = deser_str(&p);
                l->part_vals[k] = deser_str(&p);
            }
        }
        locs = lappend(locs, l);
    }
    return locs;
}

// Switches the scan to claiming units. unit_start points into the shared state, which must stay
// mapped while the scan runs, and the scan's locations must be in the order used by
// pq_parallel_init.
void
pq_parallel_attach(PqScan *scan, PqParallelState *ps)
{
    scan->pstate = ps;
    scan->unit_start = (int64 *) ps->data;
    scan->published = false;
    if (!scan->quals_ready)
        pq_scan_prepare_quals(scan);
}

// Adds this process's counters to the shared totals at most once per attach. Both the end of the
// units and pq_scan_end call it, and published keeps the second call from counting twice.
void
pq_parallel_publish(PqScan *scan)
{
    PqParallelState *ps = scan->pstate;

    if (ps == nullptr || scan->published)
        return;
    scan->published = true;
    for (int i = 0; i < scan->nreaders; i++)
        scan->cnt.pages_skipped += scan->readers[i].pages_skipped;
    pg_atomic_fetch_add_u64(&ps->c_files, scan->cnt.files);
    pg_atomic_fetch_add_u64(&ps->c_row_groups, scan->cnt.row_groups);
    pg_atomic_fetch_add_u64(&ps->c_rg_stats, scan->cnt.rg_skipped_stats);
    pg_atomic_fetch_add_u64(&ps->c_rg_pages, scan->cnt.rg_skipped_pages);
    pg_atomic_fetch_add_u64(&ps->c_pages, scan->cnt.pages_skipped);
    pg_atomic_fetch_add_u64(&ps->c_rows, scan->cnt.rows);
    pg_atomic_fetch_add_u64(&ps->c_bytes, scan->cnt.bytes_read);
    pg_atomic_fetch_add_u64(&ps->c_requests, scan->cnt.requests);
}

// Adds to cnt instead of overwriting it, so the caller's own counts and the published ones form
// one total. The shared part is complete once each worker has published.
void
pq_parallel_collect(PqParallelState *ps, PqScanCounters *cnt)
{
    cnt->files += (int64) pg_atomic_read_u64(&ps->c_files);
    cnt->row_groups += (int64) pg_atomic_read_u64(&ps->c_row_groups);
    cnt->rg_skipped_stats += (int64) pg_atomic_read_u64(&ps->c_rg_stats);
    cnt->rg_skipped_pages += (int64) pg_atomic_read_u64(&ps->c_rg_pages);
    cnt->pages_skipped += (int64) pg_atomic_read_u64(&ps->c_pages);
    cnt->rows += (int64) pg_atomic_read_u64(&ps->c_rows);
    cnt->bytes_read += (int64) pg_atomic_read_u64(&ps->c_bytes);
    cnt->requests += (int64) pg_atomic_read_u64(&ps->c_requests);
}
