/*
 * datum_image.cpp: the bytes a value is stored as, for tests that must show
 * a value and its text, binary or dump round trip are the same datum (a
 * type's send function may leave out fields that the stored image keeps).
 *
 * A varlena comes back detoasted and decompressed, with its length word in
 * the native 4-byte form; a fixed-length value as its typlen bytes.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "varatt.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(datum_image);

Datum
datum_image(PG_FUNCTION_ARGS)
{
    Oid         type = get_fn_expr_argtype(fcinfo->flinfo, 0);
    int16       typlen;
    bool        byval;

    if (!OidIsValid(type))
        elog(ERROR, "could not determine the argument's type");
    get_typlenbyval(type, &typlen, &byval);

    const char *data;
    Size        len;
    Datum       d = PG_GETARG_DATUM(0);

    if (byval)
    {
        data = (const char *) &d;
        len = (Size) typlen;
    }
    else if (typlen == -1)
    {
        struct varlena *v = PG_DETOAST_DATUM(d);

        data = (const char *) v;
        len = VARSIZE(v);
    }
    else if (typlen == -2)
    {
        data = DatumGetCString(d);
        len = strlen(data) + 1;
    }
    else
    {
        data = DatumGetPointer(d);
        len = (Size) typlen;
    }
    bytea      *out = (bytea *) palloc(VARHDRSZ + len);

    SET_VARSIZE(out, VARHDRSZ + len);
    memcpy(VARDATA(out), data, len);
    PG_RETURN_BYTEA_P(out);
}

} // extern "C"
