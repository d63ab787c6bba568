/*
 * multipart_fuzz.cpp: the multipart/form-data reader of storage uploads.
 *
 * Input: the Content-Type value up to the first LF, then the body. Every
 * part must lie inside the body, its data must not hold the delimiter (it
 * would have ended the part), and the reader must end in a bounded number of
 * steps.
 */
#include "backend_shim.h"

#include <string.h>

#include "restapi_multipart.h"

namespace {

bool
inside(const char *p, size_t n, const char *buf, size_t len)
{
    return (p == nullptr && n == 0) ||
        (p != nullptr && p >= buf && n <= len && (size_t) (p - buf) <= len - n);
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *nl = static_cast<const char *>(memchr(data, '\n', size));

    if (nl == nullptr)
        return 0;

    size_t      ctlen = nl - (const char *) data;
    char       *ct = static_cast<char *>(palloc(ctlen ? ctlen : 1));
    size_t      len = size - ctlen - 1;
    char       *body = static_cast<char *>(palloc(len ? len : 1));
    char        boundary[71];

    memcpy(ct, data, ctlen);
    memcpy(body, nl + 1, len);
    if (multipart_boundary(ct, ctlen, boundary, sizeof(boundary)) == 0)
    {
        MultipartIter it;
        MultipartPart part;
        int         rc;
        size_t      steps = 0;

        fuzz_check(strlen(boundary) >= 1 && strlen(boundary) <= 70, "boundary length");
        multipart_init(&it, body, len, boundary);
        while ((rc = multipart_next(&it, &part)) == 1)
        {
            fuzz_check(++steps <= len, "more parts than bytes");
            fuzz_check(inside(part.name, part.name_len, body, len), "name outside the body");
            fuzz_check(inside(part.filename, part.filename_len, body, len),
                       "filename outside the body");
            fuzz_check(inside(part.content_type, part.content_type_len, body, len),
                       "content type outside the body");
            fuzz_check(inside(part.data, part.data_len, body, len), "data outside the body");
            fuzz_check(memmem(part.data, part.data_len, it.delim, it.delim_len) == nullptr,
                       "part data holds the delimiter");
        }
        fuzz_check(rc == 0 || rc == -1, "unknown result");
    }
    fuzz_release_all();
    return 0;
}
