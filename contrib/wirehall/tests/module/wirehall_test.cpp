/*
 * wirehall_test.cpp: test-only SQL access to gateway internals that must not
 * be callable in a real installation (a claim that anyone could take would
 * let a caller starve the storage collector).
 *
 * It links its own copy of the gateway's code (the object files wirehall.so
 * is made of, minus the module entry) and calls it through the gateway's
 * headers: wirehall.so exports none of these functions.
 */
#include "restapi_workers.h"
#include "restapi_auth.h"
#include "restapi_image.h"
#include "restapi_ws.h"
#include "norvane/module_magic.h"

extern "C" {
#include "fmgr.h"
#include "utils/timestamp.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(wirehall_test_gc_claim);
}


extern "C" Datum
wirehall_test_gc_claim(PG_FUNCTION_ARGS)
{

    PG_RETURN_BOOL(restapi_storage_gc_claim(PG_GETARG_TIMESTAMPTZ(0), PG_GETARG_INT32(1)));
}

/*
 * The storage API's decoding of its own tokens, which has no SQL function of
 * its own: the payload text as signed, or "error: " and the reason.
 */
extern "C" {
#include "utils/builtins.h"

PG_FUNCTION_INFO_V1(wirehall_test_jwt_decode);
}


extern "C" Datum
wirehall_test_jwt_decode(PG_FUNCTION_ARGS)
{
    char       *payload = NULL;
    const char *err = NULL;

    if (!restapi_jwt_decode(text_to_cstring(PG_GETARG_TEXT_PP(0)), text_to_cstring(PG_GETARG_TEXT_PP(1)),
                &payload, &err))
        PG_RETURN_TEXT_P(cstring_to_text(psprintf("error: %s", err)));
    PG_RETURN_TEXT_P(cstring_to_text(payload));
}

extern "C" {
#include "edgescript_edge_response.h"
}

/* Whether this process's edge-response slot holds a record right now. */
extern "C" {
PG_FUNCTION_INFO_V1(wirehall_test_edge_slot_set);
}

extern "C" Datum
wirehall_test_edge_slot_set(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(*find_rendezvous_variable(EDGESCRIPT_EDGE_RESPONSE_VAR) != NULL);
}

/*
 * The storage API's image transformation on bytes given directly, with its
 * whole result record: status, code, message, the encoded bytes, output and
 * source formats and the output size.
 */
extern "C" {
#include "access/htup_details.h"
#include "funcapi.h"

PG_FUNCTION_INFO_V1(wirehall_test_image_transform);
}


extern "C" Datum
wirehall_test_image_transform(PG_FUNCTION_ARGS)
{
    bytea      *src = PG_GETARG_BYTEA_PP(0);
    ImgRequest  rq;
    ImgResult   res;
    TupleDesc   tupdesc;
    Datum       values[8];
    bool        nulls[8] = {false};

    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    memset(&rq, 0, sizeof(rq));
    rq.width = PG_GETARG_INT32(1);
    rq.height = PG_GETARG_INT32(2);
    rq.resize = PG_GETARG_INT32(3);
    rq.quality = PG_GETARG_INT32(4);
    rq.out_format = PG_GETARG_INT32(5);
    rq.max_dim = PG_GETARG_INT32(6);
    rq.max_pixels = PG_GETARG_INT64(7);
    if (rq.max_dim < 1)
        elog(ERROR, "max_dim must be at least 1");

    img_transform((const unsigned char *) VARDATA_ANY(src), VARSIZE_ANY_EXHDR(src), &rq, &res);

    values[0] = Int32GetDatum(res.status);
    if (res.code != NULL)
        values[1] = CStringGetTextDatum(res.code);
    else
        nulls[1] = true;
    values[2] = CStringGetTextDatum(res.message);
    if (res.data != NULL)
    {
        bytea      *out = (bytea *) palloc(VARHDRSZ + res.len);

        SET_VARSIZE(out, VARHDRSZ + res.len);
        memcpy(VARDATA(out), res.data, res.len);
        values[3] = PointerGetDatum(out);
    }
    else
        nulls[3] = true;
    values[4] = Int32GetDatum(res.format);
    values[5] = Int32GetDatum(res.src_format);
    values[6] = Int32GetDatum(res.width);
    values[7] = Int32GetDatum(res.height);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls)));
}

/*
 * The realtime server's compression of outgoing messages, which no client
 * can trigger while nothing sends data on an upgraded connection: the raw
 * deflate bytes without their sync-flush tail, or NULL when the message is
 * sent uncompressed.
 */
extern "C" {
PG_FUNCTION_INFO_V1(wirehall_test_ws_deflate);
}


extern "C" Datum
wirehall_test_ws_deflate(PG_FUNCTION_ARGS)
{
    bytea      *in = PG_GETARG_BYTEA_PP(0);
    const char *out;
    size_t      outlen;
    bytea      *result;

    if (!ws_pmd_deflate(VARDATA_ANY(in), VARSIZE_ANY_EXHDR(in), PG_GETARG_INT32(1), &out, &outlen))
        PG_RETURN_NULL();
    result = (bytea *) palloc(VARHDRSZ + outlen);
    SET_VARSIZE(result, VARHDRSZ + outlen);
    memcpy(VARDATA(result), out, outlen);
    PG_RETURN_BYTEA_P(result);
}

/*
 * The decoder of version-2 binary broadcast pushes: join_ref, ref, topic,
 * event, meta, the encoding and the payload in hex, or NULL when refused.
 */
extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"

PG_FUNCTION_INFO_V1(wirehall_test_ws_push);
}


extern "C" Datum
wirehall_test_ws_push(PG_FUNCTION_ARGS)
{
    bytea      *in = PG_GETARG_BYTEA_PP(0);
    WsBroadcastPush p;
    Datum       items[7];
    StringInfoData hex;

    if (!ws_parse_broadcast_push(VARDATA_ANY(in), VARSIZE_ANY_EXHDR(in), &p))
        PG_RETURN_NULL();
    items[0] = PointerGetDatum(cstring_to_text_with_len(p.join_ref, p.join_ref_len));
    items[1] = PointerGetDatum(cstring_to_text_with_len(p.ref, p.ref_len));
    items[2] = PointerGetDatum(cstring_to_text_with_len(p.topic, p.topic_len));
    items[3] = PointerGetDatum(cstring_to_text_with_len(p.event, p.event_len));
    items[4] = PointerGetDatum(cstring_to_text_with_len(p.meta, p.meta_len));
    items[5] = PointerGetDatum(cstring_to_text(psprintf("%d", p.encoding)));
    initStringInfo(&hex);
    for (size_t i = 0; i < p.payload_len; i++)
        appendStringInfo(&hex, "%02x", p.payload[i]);
    items[6] = PointerGetDatum(cstring_to_text(hex.data));
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(items, 7, TEXTOID));
}
