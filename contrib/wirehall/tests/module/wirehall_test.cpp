/*
 * wirehall_test.cpp: test-only SQL access to gateway internals that must not
 * be callable in a real installation (a claim that anyone could take would
 * let a caller starve the storage collector).
 *
 * The gateway's symbols are found through the server's loader so this module
 * needs no link-time dependency on wirehall.so.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC_EXT(.name = "wirehall_test", .version = "1.0");

PG_FUNCTION_INFO_V1(wirehall_test_gc_claim);
}

typedef bool (*gc_claim_fn)(TimestampTz now, int interval_secs);

extern "C" Datum
wirehall_test_gc_claim(PG_FUNCTION_ARGS)
{
    static gc_claim_fn claim = NULL;

    if (claim == NULL)
        claim = (gc_claim_fn) load_external_function("wirehall",
                                                     "restapi_storage_gc_claim",
                                                     true, NULL);
    PG_RETURN_BOOL(claim(PG_GETARG_TIMESTAMPTZ(0), PG_GETARG_INT32(1)));
}

/*
 * The storage API's decoding of its own tokens, which has no SQL function of
 * its own: the payload text as signed, or "error: " and the reason.
 */
extern "C" {
#include "utils/builtins.h"

PG_FUNCTION_INFO_V1(wirehall_test_jwt_decode);
}

typedef bool (*jwt_decode_fn)(const char *token, const char *secret, char **payload_json,
                              const char **err);

extern "C" Datum
wirehall_test_jwt_decode(PG_FUNCTION_ARGS)
{
    static jwt_decode_fn decode = NULL;
    char       *payload = NULL;
    const char *err = NULL;

    if (decode == NULL)
        decode = (jwt_decode_fn) load_external_function("wirehall", "restapi_jwt_decode",
                                                        true, NULL);
    if (!decode(text_to_cstring(PG_GETARG_TEXT_PP(0)), text_to_cstring(PG_GETARG_TEXT_PP(1)),
                &payload, &err))
        PG_RETURN_TEXT_P(cstring_to_text(psprintf("error: %s", err)));
    PG_RETURN_TEXT_P(cstring_to_text(payload));
}
