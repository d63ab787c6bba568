/*
 * wirehall_s3_test.cpp: the storage API's S3 client callable from SQL, for
 * tests against a real S3-compatible store without going through the
 * gateway. It links its own copy of the client and defines the client's
 * settings itself, so it is loaded only by servers that do not load
 * wirehall.so.
 */
#include "restapi_s3.h"
#include "norvane/module_magic.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "catalog/pg_type_d.h"

NORVANE_MODULE_MAGIC;

// The macro emits the record that marks a function as using the version 1 call convention, and the
// server looks it up by name when the SQL function is created. It stays inside the extern "C"
// block because C++ name mangling would hide that symbol.
PG_FUNCTION_INFO_V1(s3t_put);
PG_FUNCTION_INFO_V1(s3t_head);
PG_FUNCTION_INFO_V1(s3t_get);
PG_FUNCTION_INFO_V1(s3t_delete_many);
PG_FUNCTION_INFO_V1(s3t_copy);
PG_FUNCTION_INFO_V1(s3t_list);
PG_FUNCTION_INFO_V1(s3t_list_uploads);
PG_FUNCTION_INFO_V1(s3t_mpu_create);
PG_FUNCTION_INFO_V1(s3t_mpu_part);
PG_FUNCTION_INFO_V1(s3t_mpu_part_copy);
PG_FUNCTION_INFO_V1(s3t_mpu_complete);
PG_FUNCTION_INFO_V1(s3t_mpu_abort);
PG_FUNCTION_INFO_V1(s3t_check_ready);
PG_FUNCTION_INFO_V1(s3t_part_bytes);
}

namespace {

// Detoasts argument n and copies it into a palloc'd, NUL-terminated string. Neither this helper
// nor its callers test PG_ARGISNULL, so the argument must be non-null, which a STRICT SQL
// declaration ensures.
char *
arg_text(FunctionCallInfo fcinfo, int n)
{
    return text_to_cstring(PG_GETARG_TEXT_PP(n));
}

Datum
text_datum(const char *s)
{
    return PointerGetDatum(cstring_to_text(s));
}

// Turns a text[] into a List of C strings in array order. NULL elements are dropped, so {a,NULL,b}
// gives two entries with b in second place; an empty array gives NIL.
List *
text_array_list(ArrayType *a)
{
    Datum      *elems;
    bool       *nulls;
    int         n;
    List       *out = NIL;

    deconstruct_array_builtin(a, TEXTOID, &elems, &nulls, &n);
    for (int i = 0; i < n; i++)
        if (!nulls[i])
            out = lappend(out, TextDatumGetCString(elems[i]));
    return out;
}

// Writes one three-column row per entry. Kind 0 gives key, time and the truncated flag; another
// kind gives key, upload id and time and ignores the flag. The flag travels only in rows, so an
// empty list reports nothing about truncation.
void
emit_entries(FunctionCallInfo fcinfo, List *entries, int kind, bool truncated)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    ListCell   *lc;

    // Sets up setResult and setDesc from the function's declared row type, so it must run before
    // the first tuplestore_putvalues. That type needs three columns to match v and nulls.
    InitMaterializedSRF(fcinfo, 0);
    foreach(lc, entries)
    {
        RestApiS3Entry *e = (RestApiS3Entry *) lfirst(lc);
        Datum       v[3];
        bool        nulls[3] = {false, false, false};

        v[0] = text_datum(e->key);
        if (kind == 0)
        {
            v[1] = text_datum(e->time);
            v[2] = BoolGetDatum(truncated);
        }
        else
        {
            v[1] = text_datum(e->upload_id);
            v[2] = text_datum(e->time);
        }
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
    }
}

} // namespace

// The server calls this when it loads the library, so the settings exist before an s3t function
// can run.
extern "C" void
_PG_init(void)
{
    restapi_s3_define_gucs();
}

extern "C" Datum
s3t_put(PG_FUNCTION_ARGS)
{
    bytea      *b = PG_GETARG_BYTEA_PP(1);

    // The PP fetch may leave a short one-byte header on the value, so the ANY macros are needed to
    // find the data and its length without the header.
    PG_RETURN_DATUM(text_datum(restapi_s3_put(arg_text(fcinfo, 0), VARDATA_ANY(b),
                                              VARSIZE_ANY_EXHDR(b))));
}

extern "C" Datum
s3t_head(PG_FUNCTION_ARGS)
{
    int64       size = 0;

    if (!restapi_s3_head(arg_text(fcinfo, 0), &size))
        PG_RETURN_NULL();
    PG_RETURN_INT64(size);
}

extern "C" Datum
s3t_get(PG_FUNCTION_ARGS)
{
    int64       len = PG_GETARG_INT64(2);
    // A negative length is clamped to zero here, leaving a header-only buffer, while the client
    // still receives len as passed. A length of 10 allocates 14 bytes, four of them header.
    bytea      *out = (bytea *) palloc(VARHDRSZ + Max(len, 0));

    restapi_s3_get_range(arg_text(fcinfo, 0), PG_GETARG_INT64(1), len, VARDATA(out));
    SET_VARSIZE(out, VARHDRSZ + Max(len, 0));
    PG_RETURN_BYTEA_P(out);
}

extern "C" Datum
s3t_delete_many(PG_FUNCTION_ARGS)
{
    restapi_s3_delete_many(text_array_list(PG_GETARG_ARRAYTYPE_P(0)));
    PG_RETURN_VOID();
}

extern "C" Datum
s3t_copy(PG_FUNCTION_ARGS)
{
    PG_RETURN_DATUM(text_datum(restapi_s3_copy(arg_text(fcinfo, 0), arg_text(fcinfo, 1),
                                               PG_GETARG_INT64(2))));
}

extern "C" Datum
s3t_list(PG_FUNCTION_ARGS)
{
    bool        truncated = false;
    List       *l = restapi_s3_list(arg_text(fcinfo, 0), arg_text(fcinfo, 1), PG_GETARG_INT32(2),
                                    &truncated);

    emit_entries(fcinfo, l, 0, truncated);
    // The rows are already in the tuplestore, so the return value itself carries nothing.
    return (Datum) 0;
}

extern "C" Datum
s3t_list_uploads(PG_FUNCTION_ARGS)
{
    emit_entries(fcinfo, restapi_s3_list_uploads(arg_text(fcinfo, 0), 1000), 1, false);
    return (Datum) 0;
}

extern "C" Datum
s3t_mpu_create(PG_FUNCTION_ARGS)
{
    PG_RETURN_DATUM(text_datum(restapi_s3_mpu_create(arg_text(fcinfo, 0))));
}

extern "C" Datum
s3t_mpu_part(PG_FUNCTION_ARGS)
{
    bytea      *b = PG_GETARG_BYTEA_PP(3);

    PG_RETURN_DATUM(text_datum(restapi_s3_mpu_part(arg_text(fcinfo, 0), arg_text(fcinfo, 1),
                                                   PG_GETARG_INT32(2), VARDATA_ANY(b),
                                                   VARSIZE_ANY_EXHDR(b))));
}

extern "C" Datum
s3t_mpu_part_copy(PG_FUNCTION_ARGS)
{
    PG_RETURN_DATUM(text_datum(restapi_s3_mpu_part_copy(arg_text(fcinfo, 0), arg_text(fcinfo, 1),
                                                        PG_GETARG_INT32(2), arg_text(fcinfo, 3),
                                                        PG_GETARG_INT64(4), PG_GETARG_INT64(5))));
}

extern "C" Datum
s3t_mpu_complete(PG_FUNCTION_ARGS)
{
    PG_RETURN_DATUM(text_datum(restapi_s3_mpu_complete(arg_text(fcinfo, 0), arg_text(fcinfo, 1),
                                                       text_array_list(PG_GETARG_ARRAYTYPE_P(2)))));
}

extern "C" Datum
s3t_mpu_abort(PG_FUNCTION_ARGS)
{
    restapi_s3_mpu_abort(arg_text(fcinfo, 0), arg_text(fcinfo, 1));
    PG_RETURN_VOID();
}

extern "C" Datum
s3t_check_ready(PG_FUNCTION_ARGS)
{
    PG_RETURN_DATUM(text_datum(restapi_s3_check_ready()));
}

extern "C" Datum
s3t_part_bytes(PG_FUNCTION_ARGS)
{
    PG_RETURN_INT64(restapi_s3_part_bytes());
}
