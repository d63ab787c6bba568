/*
 * ws_deflate_fuzz.cpp: permessage-deflate: inflation of client messages under
 * the message limit, our own deflation read back, and the negotiation of the
 * extension's offers.
 *
 * Input: one byte of settings (output limit, whether the rest is compressed
 * by us first), then the bytes. Inflated output must never exceed the limit,
 * a refusal must say why with a close code, and whatever we compress must
 * inflate back to itself (the inflater is shared between messages, as on a
 * connection, so a stale state would show).
 */
#include "backend_shim.h"

#include <string.h>

#include "restapi_ws.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;

    static const size_t limits[] = {0, 16, 4096, 1 << 20};
    size_t      max_out = limits[data[0] & 3];
    int         wbits = 9 + (data[0] >> 2) % 7;
    bool        ours = (data[0] & 0x80) != 0;
    const char *in = reinterpret_cast<const char *>(data + 1);
    size_t      len = size - 1;
    char       *copy = static_cast<char *>(palloc(len ? len : 1));
    char       *out;
    size_t      outlen;
    int         rc;

    memcpy(copy, in, len);
    const char *z = nullptr;
    size_t      zlen = 0;

    /* a message deflation does not shrink is sent as it is, but must still read back */
    if (ours)
        (void) ws_pmd_deflate(copy, len, wbits, &z, &zlen);
    if (ours && z != nullptr)
    {
        fuzz_check(zlen > 0 && len > 0, "empty deflation");
        char       *zcopy = static_cast<char *>(palloc(zlen ? zlen : 1));

        memcpy(zcopy, z, zlen);
        rc = ws_pmd_inflate(zcopy, zlen, max_out, &out, &outlen);
        if (len <= max_out)
        {
            fuzz_check(rc == 0, "our own deflation refused");
            fuzz_check(outlen == len && memcmp(out, copy, len) == 0,
                       "inflation of our deflation differs");
        }
        else
            fuzz_check(rc == 1009, "message over the limit not refused with 1009");
    }
    else if (!ours)
    {
        rc = ws_pmd_inflate(copy, len, max_out, &out, &outlen);
        fuzz_check(rc == 0 || rc == 1007 || rc == 1009, "unexpected close code");
        if (rc == 0)
        {
            fuzz_check(outlen <= max_out, "inflated output over its limit");
            fuzz_check(out != nullptr, "no output buffer");
            if (outlen > 0)
                (void) memchr(out, 0, outlen);  /* every byte must be readable */
        }
        else
            fuzz_check(out == nullptr && outlen == 0, "output left with a refusal");
    }

    /* the same bytes as the offers of a handshake, and as its head */
    char       *offers = pnstrdup(in, len);
    int         sw;
    char       *answer = ws_pmd_negotiate_value(offers, &sw);

    fuzz_check((answer == nullptr) == (sw == 0), "answer and window disagree");
    fuzz_check(sw == 0 || (sw >= 9 && sw <= 15), "window bits out of range");
    if (answer)
    {
        int         sw2;
        char       *again = ws_pmd_negotiate_value(answer, &sw2);

        fuzz_check(again != nullptr && sw2 == sw, "our answer is not an acceptable offer");
    }
    (void) ws_pmd_negotiate(offers, (int) strlen(offers), &sw);
    fuzz_release_all();
    return 0;
}
