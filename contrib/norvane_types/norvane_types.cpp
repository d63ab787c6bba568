/*
 * norvane_types.cpp: text and binary I/O of the `vector` and `tensor`
 * stand-ins.
 *
 * The Norvane server builds both types in; a stock server gets this
 * extension instead, with the same storage layouts
 * (norvane/platform_types.h), so code that reads them works unchanged on
 * both. It must never grow behaviour
 * the built-in type lacks: it exists so the rest of the suite can be built
 * and tested, not as a vector library.
 */
#include <cmath>
#include <cstdlib>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "common/shortest_dec.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "parser/scansup.h"
}

#include "norvane/module_magic.h"
#include "norvane/platform_types.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using norvane::PlatformTensor;
using norvane::PlatformVector;

namespace {

// The dimension count is stored as a uint16, so 65535 is the highest value the casts in
// vector_alloc and vector_send can carry without wrapping. Raising it would need a wider field in
// the shared storage layout.
constexpr int VECTOR_MAX_DIM = 65535;

// Allocates one varlena block of header plus dim float4 slots and records its full size, header
// included, as varlena sizes require. The memory is zeroed, so header bytes not set here are the
// same in every value. The caller must have bounded dim to 0..VECTOR_MAX_DIM, as the cast to
// uint16 would cut a larger one, and then fills x itself.
PlatformVector *
vector_alloc(int dim)
{
    Size        size = norvane::PLATFORM_VECTOR_HEADER + sizeof(float4) * (Size) dim;
    PlatformVector *v = (PlatformVector *) palloc0(size);

    SET_VARSIZE(v, size);
    v->dim = (uint16) dim;
    return v;
}

/* A positive modifier fixes the dimension; values of another one are refused. */
void
check_dim(int dim, int32 typmod)
{
    if (typmod > 0 && dim != typmod)
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("expected %d dimensions, not %d", typmod, dim)));
}

// Raises a hard error, which suits the binary path. vector_in makes the same test inline because
// its failures must go through ereturn, so that a caller who asked for soft errors gets one back
// instead of an abort.
void
check_element(float4 f)
{
    if (std::isnan(f) || std::isinf(f))
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("vector elements must be finite")));
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(vector_in);
PG_FUNCTION_INFO_V1(vector_out);
PG_FUNCTION_INFO_V1(vector_recv);
PG_FUNCTION_INFO_V1(vector_send);
PG_FUNCTION_INFO_V1(vector_typmod_in);
PG_FUNCTION_INFO_V1(vector_typmod_out);
PG_FUNCTION_INFO_V1(vector_coerce);
PG_FUNCTION_INFO_V1(vector_dims);

/* '[1, 2.5, -3]': brackets, comma-separated float4 values, blanks allowed. */
Datum
vector_in(PG_FUNCTION_ARGS)
{
    char       *str = PG_GETARG_CSTRING(0);
    // Input functions receive the type modifier as their third argument; a column declared without
    // a dimension passes -1, which the typmod > 0 tests treat as no limit.
    int32       typmod = PG_GETARG_INT32(2);
    float4     *vals;
    int         cap = 16;
    int         n = 0;
    char       *p = str;

    while (scanner_isspace(*p))
        p++;
    if (*p != '[')
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type vector: \"%s\"", str),
                 errdetail("Vector contents must start with \"[\".")));
    p++;
    vals = (float4 *) palloc(sizeof(float4) * cap);
    while (scanner_isspace(*p))
        p++;
    // The empty list is handled apart from the loop, because the loop demands a number at each
    // turn. So "[]" gives a vector of 0 dimensions, while "[1,]" fails when strtof finds nothing
    // to read at the bracket.
    if (*p == ']')
        p++;
    else
    {
        for (;;)
        {
            char       *end;
            float4      f;

            while (scanner_isspace(*p))
                p++;
            // strtof sets errno on a range error but does not clear it on success, so a value left
            // by an earlier call would be mistaken for this one's.
            errno = 0;
            f = strtof(p, &end);
            if (end == p)
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                         errmsg("invalid input syntax for type vector: \"%s\"", str)));
            // Both conditions matter. "1e99" overflows to infinity with ERANGE and is reported as
            // out of range; a literal "inf" sets no ERANGE and falls to the finite test below. An
            // underflow such as "1e-60" may also set ERANGE but its result is finite, so it is
            // accepted.
            if (errno == ERANGE && std::isinf(f))
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                         errmsg("\"%.*s\" is out of range for type real", (int) (end - p), p)));
            if (std::isnan(f) || std::isinf(f))
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_DATA_EXCEPTION),
                         errmsg("vector elements must be finite")));
            // Tested before storing, so the element that would be number 65536 is refused. The
            // buffer doubles from 16 and therefore stops at 65536 slots.
            if (n >= VECTOR_MAX_DIM)
                ereturn(fcinfo->context, (Datum) 0,
                        (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                         errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
            if (n == cap)
            {
                cap *= 2;
                vals = (float4 *) repalloc(vals, sizeof(float4) * cap);
            }
            vals[n++] = f;
            p = end;
            while (scanner_isspace(*p))
                p++;
            // After a number just a comma or the closing bracket may follow, so "[1 2]" is a
            // syntax error; blanks do not separate elements.
            if (*p == ',')
            {
                p++;
                continue;
            }
            if (*p == ']')
            {
                p++;
                break;
            }
            ereturn(fcinfo->context, (Datum) 0,
                    (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                     errmsg("invalid input syntax for type vector: \"%s\"", str)));
        }
    }
    while (scanner_isspace(*p))
        p++;
    if (*p != '\0')
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type vector: \"%s\"", str),
                 errdetail("Junk after closing right bracket.")));
    // The dimension check is repeated here instead of calling check_dim, which raises hard errors.
    // It also refuses "[]" for a column with a fixed dimension.
    if (typmod > 0 && n != typmod)
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("expected %d dimensions, not %d", typmod, n)));

    PlatformVector *v = vector_alloc(n);

    for (int i = 0; i < n; i++)
        v->x[i] = vals[i];
    PG_RETURN_POINTER(v);
}

// Prints the form vector_in reads. Each element gets the shortest digits that read back to the
// same float4, so a value survives the round trip through text unchanged.
Datum
vector_out(PG_FUNCTION_ARGS)
{
    // A stored value may be compressed, moved out of line or carry a short header; it has to be
    // detoasted before dim and x are read at their struct offsets.
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;
    char        num[FLOAT_SHORTEST_DECIMAL_LEN];

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '[');
    for (int i = 0; i < v->dim; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        float_to_shortest_decimal_buf(v->x[i], num);
        appendStringInfoString(&buf, num);
    }
    appendStringInfoChar(&buf, ']');
    PG_RETURN_CSTRING(buf.data);
}

// Reads what vector_send writes: a 2-byte dimension count, 2 further bytes that are skipped, then
// the float4 elements. A vector of 3 takes 2 + 2 + 12 = 16 bytes. Unlike the text input, failures
// here are hard errors.
Datum
vector_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    int32       typmod = PG_GETARG_INT32(2);
    int         dim = (uint16) pq_getmsgint(buf, 2);

    (void) pq_getmsgint(buf, 2);    /* reserved */
    check_dim(dim, typmod);
    // Compares the bytes that remain with the size the count calls for before allocating, so a
    // count larger than the message can back is refused up front.
    if ((Size) (buf->len - buf->cursor) < sizeof(float4) * (Size) dim)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("insufficient data left in message")));

    PlatformVector *v = vector_alloc(dim);

    for (int i = 0; i < dim; i++)
    {
        v->x[i] = pq_getmsgfloat4(buf);
        check_element(v->x[i]);
    }
    PG_RETURN_POINTER(v);
}

Datum
vector_send(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;

    pq_begintypsend(&buf);
    pq_sendint16(&buf, v->dim);
    // Fills the 2 bytes that vector_recv skips; leaving them out would shift the elements by two
    // bytes for the reader.
    pq_sendint16(&buf, 0);
    for (int i = 0; i < v->dim; i++)
        pq_sendfloat4(&buf, v->x[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

// Turns the n of vector(n) into the stored modifier. The number is kept as it is, with no packing
// or offset, which is why other functions can compare typmod directly with a dimension count.
// Exactly one modifier in 1..VECTOR_MAX_DIM is accepted.
Datum
vector_typmod_in(PG_FUNCTION_ARGS)
{
    ArrayType  *ta = PG_GETARG_ARRAYTYPE_P(0);
    int32      *tl;
    int         n;

    tl = ArrayGetIntegerTypmods(ta, &n);
    if (n != 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid type modifier")));
    if (tl[0] < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("dimensions for type vector must be at least 1")));
    if (tl[0] > VECTOR_MAX_DIM)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
    PG_RETURN_INT32(tl[0]);
}

// Gives the suffix shown after the type name: modifier 3 prints as "(3)", and a value of 0 or
// less, meaning no fixed dimension, prints as nothing.
Datum
vector_typmod_out(PG_FUNCTION_ARGS)
{
    int32       typmod = PG_GETARG_INT32(0);

    if (typmod > 0)
        PG_RETURN_CSTRING(psprintf("(%d)", typmod));
    PG_RETURN_CSTRING(pstrdup(""));
}

/* Length coercion: vector -> vector(n) in assignments and casts. */
Datum
vector_coerce(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));

    // The coercion is a check: a vector of another length raises an error and is not padded or
    // cut, and a matching one is returned with its elements unchanged.
    check_dim(v->dim, PG_GETARG_INT32(1));
    PG_RETURN_POINTER(v);
}

Datum
vector_dims(PG_FUNCTION_ARGS)
{
    PlatformVector *v = (PlatformVector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));

    PG_RETURN_INT32(v->dim);
}

} // extern "C"

namespace {

// Extents are stored as uint16, so this is the largest one tensor_alloc can record.
constexpr int TENSOR_MAX_EXTENT = 65535;
// Caps the element data at 4 MiB (1048576 float4 values). It also fits an int, which the cast in
// tensor_in's error detail relies on.
constexpr int64 TENSOR_MAX_ELEMS = 1048576;

// Allocates header plus count elements, zeroed, and records the shape. count must be the product
// of the extents, since tensor_out and tensor_send recompute it from the shape to know how far to
// read. Both callers take it from tensor_count, which also keeps ndim and the extents within what
// the casts can hold.
PlatformTensor *
tensor_alloc(int ndim, const int *shape, int64 count)
{
    Size        size = norvane::PLATFORM_TENSOR_HEADER + sizeof(float4) * (Size) count;
    PlatformTensor *t = (PlatformTensor *) palloc0(size);

    SET_VARSIZE(t, size);
    t->ndim = (uint8) ndim;
    for (int d = 0; d < ndim; d++)
        t->shape[d] = (uint16) shape[d];
    return t;
}

/* Element count of a shape, or -1 when an extent or the total is out of bounds. */
int64
tensor_count(int ndim, const int *shape)
{
    int64       n = 1;

    if (ndim < 1 || ndim > norvane::PLATFORM_TENSOR_MAX_DIM)
        return -1;
    for (int d = 0; d < ndim; d++)
    {
        if (shape[d] < 1 || shape[d] > TENSOR_MAX_EXTENT)
            return -1;
        // Testing the total after each factor keeps the product from overflowing: it is at most
        // 1048576 before a multiplication by at most 65535, far inside int64. For example 1024 x
        // 1024 just passes, while 1024 x 1025 = 1049600 gives -1.
        n *= shape[d];
        if (n > TENSOR_MAX_ELEMS)
            return -1;
    }
    return n;
}

// State shared by the recursive parse_list calls: one read position, one growing array of elements
// in row-major order, and the shape as far as it is known. ndim is -1 until the first number is
// reached, and shape[d] is 0 until the first list at depth d closes. Zero can mean "not known yet"
// because a list without items does not parse. When parse_list returns false, error holds the
// reason.
struct TensorParse
{
    const char *p;
    int         ndim;           /* fixed by the first innermost list reached */
    // Indexed by depth, so its size must not fall below PLATFORM_TENSOR_MAX_DIM.
    int         shape[8];
    int         seen[8];        /* elements of the list open at each depth */
    float4     *vals;
    int64       n;
    int64       cap;
    const char *error;
};

void
skip_space(TensorParse *tp)
{
    while (scanner_isspace(*tp->p))
        tp->p++;
}

/* One bracketed list at depth d: either numbers (innermost) or lists. */
bool
parse_list(TensorParse *tp, int d)
{
    // Comes first because shape[d] is used below; it also bounds the recursion, however many
    // brackets the input opens. On entry the read position must be on the "[" of this list, as
    // both callers ensure.
    if (d >= norvane::PLATFORM_TENSOR_MAX_DIM)
    {
        tp->error = "too many dimensions";
        return false;
    }
    tp->p++;                    /* '[' */
    skip_space(tp);
    int         items = 0;

    for (;;)
    {
        skip_space(tp);
        if (*tp->p == '[')
        {
            // Once the depth of the numbers is known, no list may open at or below it: in
            // "[1,[2]]" the 1 fixes ndim at 1, so the inner list is refused.
            if (tp->ndim >= 0 && d + 1 >= tp->ndim)
            {
                tp->error = "inconsistent nesting";
                return false;
            }
            if (!parse_list(tp, d + 1))
                return false;
        }
        else
        {
            // The first number met settles how many dimensions the tensor has. Later numbers must
            // lie at that same depth, so "[[1],2]" fails at the 2, which sits at depth 0 while
            // ndim is 2.
            if (tp->ndim < 0)
                tp->ndim = d + 1;
            if (d + 1 != tp->ndim)
            {
                tp->error = "inconsistent nesting";
                return false;
            }
            char       *end;

            errno = 0;
            float4      f = strtof(tp->p, &end);

            // This also catches an empty list and a trailing comma, as strtof consumes nothing at
            // "]".
            if (end == tp->p)
            {
                tp->error = "expected a number";
                return false;
            }
            // A number too large for float4, such as "1e99", comes back from strtof as infinity
            // and is refused here too.
            if (std::isnan(f) || std::isinf(f))
            {
                tp->error = "tensor elements must be finite";
                return false;
            }
            // Stops the parse as soon as the limit is passed. As the test precedes the growth
            // step, capacity doubles from 16 to exactly 1048576 and no further.
            if (tp->n >= TENSOR_MAX_ELEMS)
            {
                tp->error = "too many elements";
                return false;
            }
            if (tp->n == tp->cap)
            {
                tp->cap *= 2;
                tp->vals = (float4 *) repalloc(tp->vals, sizeof(float4) * tp->cap);
            }
            tp->vals[tp->n++] = f;
            tp->p = end;
        }
        // Counts numbers in an innermost list and whole sub-lists in an outer one, which gives the
        // extent at depth d in both cases.
        items++;
        skip_space(tp);
        if (*tp->p == ',')
        {
            tp->p++;
            continue;
        }
        if (*tp->p == ']')
        {
            tp->p++;
            break;
        }
        tp->error = "expected \",\" or \"]\"";
        return false;
    }
    // The first list closed at each depth sets the extent and later ones must match it. For
    // "[[1,2],[3,4]]" the first inner list sets shape[1] to 2, the second agrees, and the outer
    // list sets shape[0] to 2. "[[1,2],[3]]" fails when the second inner list closes with 1 item.
    if (tp->shape[d] == 0)
        tp->shape[d] = items;
    else if (tp->shape[d] != items)
    {
        tp->error = "sub-lists must have the same length";
        return false;
    }
    return true;
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(tensor_in);
PG_FUNCTION_INFO_V1(tensor_out);
PG_FUNCTION_INFO_V1(tensor_recv);
PG_FUNCTION_INFO_V1(tensor_send);
PG_FUNCTION_INFO_V1(tensor_shape);

/* '[[1, 2], [3, 4]]': nested brackets, one level per dimension, row-major. */
Datum
tensor_in(PG_FUNCTION_ARGS)
{
    char       *str = PG_GETARG_CSTRING(0);
    TensorParse tp;

    memset(&tp, 0, sizeof(tp));
    tp.p = str;
    // Zero would be taken for a depth already fixed, so the "not known" mark has to be set after
    // the memset.
    tp.ndim = -1;
    tp.cap = 16;
    tp.vals = (float4 *) palloc(sizeof(float4) * tp.cap);
    skip_space(&tp);
    if (*tp.p != '[')
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type tensor: \"%s\"", str),
                 errdetail("Tensor contents must start with \"[\".")));
    bool        ok = parse_list(&tp, 0);

    if (ok)
    {
        skip_space(&tp);
        if (*tp.p != '\0')
        {
            ok = false;
            tp.error = "junk after closing right bracket";
        }
    }
    // parse_list records its reason instead of reporting it, since ereturn returns just from the
    // function it stands in. Raising the error here lets a soft-error caller receive it from the
    // top level.
    if (!ok)
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type tensor: \"%s\"", str),
                 errdetail("%s", tp.error)));
    // Catches what the parser lets through, such as a single list of 70000 numbers, which is under
    // the element limit but over the extent limit. The count must also equal the number of values
    // read, because it sets the size of both the allocation and the copy below.
    int64       count = tensor_count(tp.ndim, tp.shape);

    if (count < 0 || count != tp.n)
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("tensor shape is out of bounds"),
                 errdetail("A tensor has 1 to %d dimensions of 1 to %d elements, at most %d in all.",
                           norvane::PLATFORM_TENSOR_MAX_DIM, TENSOR_MAX_EXTENT, (int) TENSOR_MAX_ELEMS)));
    PlatformTensor *t = tensor_alloc(tp.ndim, tp.shape, count);

    memcpy(t->data, tp.vals, sizeof(float4) * count);
    PG_RETURN_POINTER(t);
}

// Writes the elements in storage order and derives the brackets from ctr, which holds how many
// items are finished in the open list at each depth. It works like an odometer whose last
// dimension turns fastest.
Datum
tensor_out(PG_FUNCTION_ARGS)
{
    PlatformTensor *t = (PlatformTensor *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;
    char        num[FLOAT_SHORTEST_DECIMAL_LEN];
    int         nd = t->ndim;
    int         ctr[8] = {0};
    int64       n = 1;

    for (int d = 0; d < nd; d++)
        n *= t->shape[d];
    initStringInfo(&buf);
    for (int d = 0; d < nd; d++)
        appendStringInfoChar(&buf, '[');
    for (int64 i = 0; i < n; i++)
    {
        float_to_shortest_decimal_buf(t->data[i], num);
        appendStringInfoString(&buf, num);
        /* close the lists that end here, open the next ones */
        int         d = nd - 1;

        // For a 2 x 2 tensor, the first element leaves ctr[1] at 1, so just a comma follows. The
        // second fills the inner list: ctr[1] resets, "]" is written and ctr[0] becomes 1, then
        // "," and "[" open the next row. After the fourth both lists close and d reaches -1, so no
        // comma trails.
        while (d >= 0 && ++ctr[d] == t->shape[d])
        {
            ctr[d] = 0;
            appendStringInfoChar(&buf, ']');
            d--;
        }
        if (d >= 0)
        {
            appendStringInfoChar(&buf, ',');
            for (int k = d + 1; k < nd; k++)
                appendStringInfoChar(&buf, '[');
        }
    }
    PG_RETURN_CSTRING(buf.data);
}

/* Binary form: dimension count (1 byte), extents (2 bytes each), float4 elements. */
Datum
tensor_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    int         ndim = pq_getmsgbyte(buf);
    int         shape[8] = {0};

    if (ndim < 1 || ndim > norvane::PLATFORM_TENSOR_MAX_DIM)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid tensor dimension count %d", ndim)));
    for (int d = 0; d < ndim; d++)
        shape[d] = (uint16) pq_getmsgint(buf, 2);
    // Validates the extents, zero included, before count is used in the length test and the
    // allocation; a negative count cast to Size would become huge.
    int64       count = tensor_count(ndim, shape);

    if (count < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("tensor shape is out of bounds")));
    if ((Size) (buf->len - buf->cursor) < sizeof(float4) * (Size) count)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("insufficient data left in message")));
    PlatformTensor *t = tensor_alloc(ndim, shape, count);

    for (int64 i = 0; i < count; i++)
    {
        t->data[i] = pq_getmsgfloat4(buf);
        // Keeps the binary path to the same rule as the text path, so a stored tensor holds finite
        // values whichever way it came in.
        if (std::isnan(t->data[i]) || std::isinf(t->data[i]))
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("tensor elements must be finite")));
    }
    PG_RETURN_POINTER(t);
}

// Writes the form tensor_recv reads, with no element count in it: the reader derives that from the
// extents. A 2 x 3 tensor takes 1 + 4 + 24 = 29 bytes.
Datum
tensor_send(PG_FUNCTION_ARGS)
{
    PlatformTensor *t = (PlatformTensor *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    StringInfoData buf;
    int64       n = 1;

    pq_begintypsend(&buf);
    pq_sendbyte(&buf, t->ndim);
    for (int d = 0; d < t->ndim; d++)
    {
        pq_sendint16(&buf, t->shape[d]);
        n *= t->shape[d];
    }
    for (int64 i = 0; i < n; i++)
        pq_sendfloat4(&buf, t->data[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

// Returns the extents as an int4 array, outermost dimension first, so a 2 x 3 tensor gives {2,3}.
// The array is built as a new value, so the local Datum buffer need not outlive the call.
Datum
tensor_shape(PG_FUNCTION_ARGS)
{
    PlatformTensor *t = (PlatformTensor *) PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    Datum       d[8];

    for (int i = 0; i < t->ndim; i++)
        d[i] = Int32GetDatum(t->shape[i]);
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(d, t->ndim, INT4OID));
}

} // extern "C"
