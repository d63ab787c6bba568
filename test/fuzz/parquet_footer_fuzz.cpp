/*
 * parquet_footer_fuzz.cpp: libFuzzer target for the Thrift compact decoder
 * and filecrane's Parquet footer and page index parsers.
 *
 * Every input is skipped as a Thrift struct, parsed as a FileMetaData
 * footer and, when that succeeds, as an offset and column index. A parse
 * may fail only through pq_raise (a data-corrupted or unsupported error);
 * a footer that is accepted must hold to the bounds the readers rely on.
 *
 * The allocation and string helpers are provided here: each input's
 * allocations are released together, as the footer's memory context would
 * be, so a long run neither leaks nor grows.
 */
#include <strings.h>

#include "pq_meta.h"

#include "fuzz_prologue.h"

using fuzz::check;
using fuzz::release_all;

namespace {

struct Raised
{
    PqErrKind   kind;
};

void
check_footer(const PqFileMeta *fm, int64 file_size)
{
    check(fm->nelems >= 1, "schema present");
    check(fm->nleaves >= 0 && fm->nleaves <= fm->nelems, "leaf count");
    check(fm->nfields == fm->elems[0].num_children, "field count");
    for (int i = 0; i < fm->nelems; i++)
    {
        const PqElem *e = &fm->elems[i];

        check(e->subtree_end > i && e->subtree_end <= fm->nelems, "subtree end");
        check(e->first_leaf >= 0 && e->first_leaf + e->nleaves <= fm->nleaves, "leaf range");
        check(e->leaf < fm->nleaves, "leaf index");
    }
    for (int i = 0; i < fm->nleaves; i++)
    {
        const PqLeaf *l = &fm->leaves[i];

        check(l->elem > 0 && l->elem < fm->nelems && fm->elems[l->elem].num_children == 0,
              "leaf element");
        check(l->field >= 0 && l->field < fm->nfields, "leaf field");
        check(l->ti.ptype >= 0 && l->ti.ptype <= 7, "leaf physical type");
        check(l->path != nullptr, "leaf path");
    }
    for (int i = 0; i < fm->nfields; i++)
    {
        const PqField *f = &fm->fields[i];

        check(f->elem > 0 && f->elem < fm->nelems, "field element");
        check(f->kind == PQF_JSON || (f->leaf >= f->first_leaf &&
                                      f->leaf < f->first_leaf + f->nleaves), "field leaf");
        check(f->ptype_desc != nullptr, "field description");
    }
    for (int g = 0; g < fm->nrgs; g++)
    {
        check(fm->rgs[g].num_rows >= 0, "row count");
        for (int i = 0; i < fm->nleaves; i++)
        {
            const PqChunkMeta *cm = &fm->rgs[g].chunks[i];

            check(cm->start >= 4 && cm->total_compressed >= 0 &&
                  cm->start + cm->total_compressed <= file_size, "chunk inside the file");
        }
    }
    check(fm->pageidx_start < 0 || (fm->pageidx_start > 3 && fm->pageidx_end <= file_size),
          "page index region");
}

}                               /* namespace */

void
pq_raise(PqErrKind kind, const char *hint, const char *fmt, ...)
{
    (void) hint;
    check(fmt != nullptr && fmt[0] != '\0', "error without a message");
    check(kind == PQ_ERR_CORRUPT || kind == PQ_ERR_UNSUPPORTED, "error kind");
    throw Raised{kind};
}

void
pq_type_layout(Oid typid, int16 *typlen, bool *typbyval)
{
    (void) typid;
    *typlen = -1;
    *typbyval = false;
}

Oid
pq_array_type(Oid typid)
{
    return typid == JSONBOID ? InvalidOid : typid + 100000;
}

extern "C" {

int
pg_strcasecmp(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64       file_size = (int64) size * 4 + 4096;

    try
    {
        ThriftReader r;

        tr_init(&r, data, size);
        tr_skip(&r, TT_STRUCT, 0);
        check(r.pos <= size, "skipper stays inside its input");
    }
    catch (const Raised &)
    {
    }
    try
    {
        PqFileMeta *fm = pq_parse_footer(data, size, file_size);

        check_footer(fm, file_size);
    }
    catch (const Raised &)
    {
    }
    try
    {
        /* an offset index, then (from its middle on) a column index */
        PqFileMeta  fm;

        memset(&fm, 0, sizeof(fm));
        fm.file_size = file_size;
        PqPageIndex *pi = pq_parse_page_index(&fm, 0, data, size, data + size / 2,
                                              size - size / 2);

        check(pi->npages > 0, "page count");
        for (int i = 0; i < pi->npages; i++)
            check(pi->offset[i] > 3 && pi->size[i] > 0 &&
                  pi->offset[i] + pi->size[i] <= file_size &&
                  (i == 0 ? pi->first_row[0] == 0 : pi->first_row[i] >= pi->first_row[i - 1]),
                  "page location");
        if (pi->have_ci)
            for (int i = 0; i < pi->npages; i++)
                check(pi->min[i] != nullptr && pi->max[i] != nullptr, "page bounds");
    }
    catch (const Raised &)
    {
    }
    release_all();
    return 0;
}

}
