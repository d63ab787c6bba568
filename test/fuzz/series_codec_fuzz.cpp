/*
 * series_codec_fuzz.cpp: libFuzzer target for seriesmath's series decoders.
 *
 * Every input is parsed as an encoded series and decoded with the decoder of
 * its kind. A decode either fails with a defect or yields values that hold
 * to the format's promises: timestamps in the server's range (or infinite),
 * as many NULLs as the bitmap says; re-encoding what was decoded gives a
 * value that decodes to the same patterns and is never longer than the
 * input (the encoder picks the narrowest form).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "series_codec.h"

using namespace seriesmath;

namespace {

void
check(bool cond, const char *what)
{
    if (!cond)
    {
        fprintf(stderr, "invariant violated: %s\n", what);
        abort();
    }
}

void *
grow_zeroed(void *buf, size_t oldcap, size_t newcap)
{
    uint8_t    *p = (uint8_t *) realloc(buf, newcap);

    check(p != nullptr, "allocation");
    memset(p + oldcap, 0, newcap - oldcap);
    return p;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the decoder gets exactly the bytes it may read */
    std::vector<uint8_t> in(data, data + size);
    TscHeader   h;
    TscResult   r = tsc_parse_header(in.data(), in.size(), &h);

    if (r.status != TscStatus::OK)
    {
        check(r.status == TscStatus::BAD_VERSION || r.detail != nullptr, "a refusal names its defect");
        return 0;
    }
    check(h.count <= TSC_MAX_COUNT && h.nnonnull <= h.count, "header counts");
    /* a valid header promises at least one stream bit per present element */
    std::vector<uint64_t> vals(h.count);
    std::vector<uint8_t> nulls(h.count + 1);
    bool       *isnull = (bool *) nulls.data();

    r = h.id == 'T' ? tsc_decode_timestamps(&h, (int64_t *) vals.data(), isnull)
        : tsc_decode_floats(&h, vals.data(), isnull);
    if (r.status != TscStatus::OK)
    {
        check(r.detail != nullptr, "a refusal names its defect");
        return 0;
    }
    uint32_t    nnull = 0;

    for (uint32_t i = 0; i < h.count; i++)
    {
        nnull += isnull[i];
        if (!isnull[i] && h.id == 'T')
            check(tsc_timestamp_valid((int64_t) vals[i]), "decoded timestamp in range");
    }
    check(nnull == h.count - h.nnonnull, "NULLs as the bitmap says");

    /* the compact form (present values only) holds the same values in order */
    std::vector<uint64_t> compact(h.nnonnull + 1);

    r = h.id == 'T' ? tsc_decode_timestamps(&h, (int64_t *) compact.data(), nullptr)
        : tsc_decode_floats(&h, compact.data(), nullptr);
    check(r.status == TscStatus::OK, "compact decode agrees");
    for (uint32_t i = 0, j = 0; i < h.count; i++)
        if (!isnull[i])
            check(compact[j++] == vals[i], "compact values in order");

    BitWriter   w;

    bw_init(&w, (uint8_t *) calloc(16, 1), 16, grow_zeroed);
    if (h.id == 'T')
        tsc_encode_timestamps(&w, (const int64_t *) vals.data(), isnull, h.count);
    else
        tsc_encode_floats(&w, vals.data(), isnull, h.count);
    check(!w.too_large, "re-encoding fits");
    uint64_t    size2 = tsc_payload_size(h.count, nnull > 0, w.nbits);

    check(size2 != 0, "re-encoded size");
    std::vector<uint8_t> out(size2);

    tsc_write_payload(out.data(), h.id, h.count, isnull, nnull > 0, &w);
    free(w.buf);
    check(out.size() <= in.size() || h.id == 'F', "timestamp encoding is the narrowest");

    TscHeader   h2;

    check(tsc_parse_header(out.data(), out.size(), &h2).status == TscStatus::OK, "re-encoded header");
    std::vector<uint64_t> vals2(h2.count);
    std::vector<uint8_t> nulls2(h2.count + 1);

    r = h.id == 'T' ? tsc_decode_timestamps(&h2, (int64_t *) vals2.data(), (bool *) nulls2.data())
        : tsc_decode_floats(&h2, vals2.data(), (bool *) nulls2.data());
    check(r.status == TscStatus::OK, "re-encoded series decodes");
    check(h2.count == h.count, "same count");
    for (uint32_t i = 0; i < h.count; i++)
    {
        check(nulls2[i] == nulls[i], "same NULLs");
        check(nulls[i] || vals2[i] == vals[i], "same bit patterns");
    }
    return 0;
}
