/*
 * otlp_pb_fuzz.cpp: the OTLP trace export transcoder, protobuf to JSON.
 *
 * Input: one byte choosing the output limit, then the request body. A
 * conversion either fails with a message or gives JSON the server's own
 * parser accepts, no longer than the limit.
 */
#include "backend_shim.h"

#include <string.h>

extern "C" {
#include "common/jsonapi.h"
#include "mb/pg_wchar.h"
}

#include "restapi_otlp.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;

    static const size_t limits[] = {0, 64, 4096, 1 << 20};
    size_t      max_out = limits[data[0] & 3];
    int         len = (int) (size - 1);
    char       *body = static_cast<char *>(palloc(len ? len : 1));
    int         out_len = -1;
    const char *err = nullptr;

    memcpy(body, data + 1, len);
    char       *json = otlp_pb_traces_to_json(body, len, max_out, &out_len, &err);

    if (json == nullptr)
        fuzz_check(err != nullptr && err[0] != '\0', "failure without a message");
    else
    {
        fuzz_check(out_len >= 0 && (size_t) out_len <= max_out, "JSON over its limit");
        fuzz_check(strlen(json) == (size_t) out_len, "JSON length or a NUL inside it");

        JsonLexContext *lex = makeJsonLexContextCstringLen(NULL, json, out_len, PG_UTF8, true);
        JsonParseErrorType rc = pg_parse_json(lex, &nullSemAction);

        if (rc != JSON_SUCCESS)
            fuzz_fail("transcoder wrote JSON that does not parse (%d): %.*s", (int) rc,
                      Min(out_len, 2000), json);
        freeJsonLexContext(lex);
    }
    fuzz_release_all();
    return 0;
}
