/*
 * restapi_multipart.cpp: reads multipart/form-data bodies (uploads to the
 * storage API) that are already wholly in memory: the boundary of a
 * Content-Type value, then the parts one at a time.
 *
 * Everything reported points into the caller's buffer. It must never
 * allocate, copy or raise an error: a malformed body is only a return value,
 * so it can run anywhere, also where an error would longjmp past C++ state.
 */
#include "restapi_multipart.h"

#include <cstring>

namespace {

inline bool
is_sp(char c)
{
    return c == ' ' || c == '\t';
}

inline char
lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
}

// Compares a, which needs no NUL at its end, with the C string b, ignoring case for ASCII letters
// alone. The lengths must agree first, so a mere prefix does not match.
bool
eq_nocase(const char *a, size_t alen, const char *b)
{
    size_t      blen = strlen(b);

    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Accepts the characters a boundary may hold. The NUL test is needed because strchr also finds the
// string's own terminator and would let a zero byte through.
bool
boundary_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != '\0' && strchr("'()+_,-./:=? ", c) != nullptr);
}

} // namespace

// Returns the first place of needle in hay, or NULL, also for an empty needle. memchr jumps to
// each candidate first byte. As end is one past the last start where the whole needle fits, memcmp
// stays inside the buffer: with hlen 10 and nlen 4 the starts are 0 to 6.
static const char *
find_bytes(const char *hay, size_t hlen, const char *needle, size_t nlen)
{
    if (nlen == 0 || nlen > hlen)
        return nullptr;
    const char *end = hay + hlen - nlen + 1;
    const char *p = hay;

    while (p < end)
    {
        p = (const char *) memchr(p, needle[0], end - p);
        if (p == nullptr)
            return nullptr;
        if (memcmp(p, needle, nlen) == 0)
            return p;
        p++;
    }
    return nullptr;
}

// Walks the parameters after multipart/form-data until one is named boundary, copies its value to
// out with a NUL and returns 0; otherwise returns -1. Parameters before it must be well formed,
// those after it are not read. For multipart/form-data; charset=x; boundary="a b" the result is a
// b.
int
multipart_boundary(const char *ct, size_t len, char *out, size_t outsz)
{
    size_t      i = 0;

    while (i < len && is_sp(ct[i]))
        i++;
    if (len - i < 19 || !eq_nocase(ct + i, 19, "multipart/form-data"))
        return -1;
    i += 19;
    if (i >= len)
        return -1;
    for (;;)
    {
        while (i < len && is_sp(ct[i]))
            i++;
        if (i >= len)
            return -1;
        if (ct[i] != ';')
            return -1;
        i++;
        while (i < len && is_sp(ct[i]))
            i++;
        size_t      ns = i;

        while (i < len && !is_sp(ct[i]) && ct[i] != ';' && ct[i] != '=')
            i++;
        size_t      nl = i - ns;

        while (i < len && is_sp(ct[i]))
            i++;
        if (i >= len || ct[i] != '=')
            return -1;
        i++;
        while (i < len && is_sp(ct[i]))
            i++;
        size_t      vs,
                    vl;

        if (i < len && ct[i] == '"')
        {
            vs = ++i;
            while (i < len && ct[i] != '"')
                i++;
            if (i >= len)
                return -1;
            vl = i - vs;
            i++;
        }
        else
        {
            vs = i;
            while (i < len && !is_sp(ct[i]) && ct[i] != ';')
                i++;
            vl = i - vs;
        }
        if (eq_nocase(ct + ns, nl, "boundary"))
        {
            // One to 70 characters, room in out for the NUL, and no space at the end. The upper
            // limit matches what multipart_init can place in delim.
            if (vl < 1 || vl > 70 || vl + 1 > outsz || ct[vs + vl - 1] == ' ')
                return -1;
            for (size_t k = 0; k < vl; k++)
                if (!boundary_char(ct[vs + k]))
                    return -1;
            memcpy(out, ct + vs, vl);
            out[vl] = '\0';
            return 0;
        }
    }
}

// Builds the delimiter once: 4 + 70 + 1 bytes fill delim exactly. The iterator keeps the buffer
// pointer, so the body must outlive it. An empty boundary starts in state 2, and multipart_next
// then reports the end at once.
void
multipart_init(MultipartIter *it, const char *buf, size_t len, const char *boundary)
{
    size_t      bl = strnlen(boundary, 70);

    it->buf = buf;
    it->len = len;
    it->pos = 0;
    memcpy(it->delim, "\r\n--", 4);
    memcpy(it->delim + 4, boundary, bl);
    it->delim[4 + bl] = '\0';
    it->delim_len = 4 + bl;
    it->state = bl == 0 ? 2 : 0;
}

namespace {

/* One Content-Disposition value; false when it is malformed. */
bool
read_disposition(const char *v, const char *end, MultipartPart *part)
{
    while (v < end && is_sp(*v))
        v++;
    if (end - v < 9 || !eq_nocase(v, 9, "form-data"))
        return false;
    v += 9;
    for (;;)
    {
        while (v < end && is_sp(*v))
            v++;
        if (v >= end)
            return true;
        if (*v != ';')
            return false;
        v++;
        while (v < end && is_sp(*v))
            v++;
        const char *ns = v;

        while (v < end && !is_sp(*v) && *v != ';' && *v != '=')
            v++;
        size_t      nl = v - ns;
        const char *after = v;

        while (after < end && is_sp(*after))
            after++;
        if (after >= end || *after != '=')
            continue;           /* a parameter without a value is skipped */
        v = after + 1;
        while (v < end && is_sp(*v))
            v++;
        const char *vs;
        size_t      vl;

        if (v < end && *v == '"')
        {
            vs = ++v;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. The backslashes stay in the reported bytes: a\"b is reported as four bytes.
            while (v < end && *v != '"')
            {
                if (*v == '\\')
                {
                    if (v + 1 >= end)
                        return false;
                    v++;
                }
                v++;
            }
            if (v >= end)
                return false;
            vl = v - vs;
            v++;
        }
        else
        {
            vs = v;
            while (v < end && !is_sp(*v) && *v != ';')
                v++;
            vl = v - vs;
        }
        if (nl == 4 && eq_nocase(ns, 4, "name"))
        {
            part->name = vs;
            part->name_len = vl;
        }
        else if (nl == 8 && eq_nocase(ns, 8, "filename"))
        {
            part->filename = vs;
            part->filename_len = vl;
        }
    }
}

} // namespace

// Returns 1 with a part, 0 after the closing delimiter, -1 on a malformed body. Between parts
// it->pos stands just behind a delimiter and moves on only once a whole part was read. On -1 the
// part may be partly filled.
int
multipart_next(MultipartIter *it, MultipartPart *part)
{
    memset(part, 0, sizeof(*part));
    if (it->state == 2)
        return 0;
    if (it->state == 0)
    {
        // The first delimiter may open the body with no CR LF before it, so it is compared from
        // the hyphens on. Failing that, the search skips a preamble.
        size_t      bl = it->delim_len - 2;

        if (it->len >= bl && memcmp(it->buf, it->delim + 2, bl) == 0)
            it->pos = bl;
        else
        {
            const char *d = find_bytes(it->buf, it->len, it->delim, it->delim_len);

            if (d == nullptr)
                return -1;
            it->pos = (d - it->buf) + it->delim_len;
        }
        it->state = 1;
    }

    size_t      pos = it->pos;
    const char *buf = it->buf;
    size_t      len = it->len;

    if (len - pos >= 2 && buf[pos] == '-' && buf[pos + 1] == '-')
    {
        it->state = 2;
        return 0;
    }
    while (pos < len && is_sp(buf[pos]))
        pos++;
    if (len - pos < 2 || buf[pos] != '\r' || buf[pos + 1] != '\n')
        return -1;
    pos += 2;

    size_t      data_start;

    // A blank line straight after the delimiter means a part without headers. The search below
    // would miss it, since it also needs the CR LF of a last header line.
    if (len - pos >= 2 && buf[pos] == '\r' && buf[pos + 1] == '\n')
        data_start = pos + 2;
    else
    {
        // The header block with its blank line must fit in 8192 bytes, which also bounds the
        // search.
        size_t      window = Min(len - pos, (size_t) 8192);
        const char *hend = find_bytes(buf + pos, window, "\r\n\r\n", 4);

        if (hend == nullptr)
            return -1;
        const char *line = buf + pos;
        const char *block_end = hend + 2;   /* the last line's CR LF included */

        while (line < block_end)
        {
            // eol cannot be NULL: block_end lies just behind a CR LF.
            const char *eol = find_bytes(line, block_end - line, "\r\n", 2);
            const char *colon = (const char *) memchr(line, ':', eol - line);

            if (colon == nullptr || colon == line)
                return -1;
            size_t      nl = colon - line;
            const char *v = colon + 1;

            if (nl == 19 && eq_nocase(line, 19, "content-disposition"))
            {
                if (!read_disposition(v, eol, part))
                    return -1;
            }
            else if (nl == 12 && eq_nocase(line, 12, "content-type"))
            {
                const char *ve = eol;

                while (v < ve && is_sp(*v))
                    v++;
                while (ve > v && is_sp(ve[-1]))
                    ve--;
                part->content_type = v;
                part->content_type_len = ve - v;
            }
            line = eol + 2;
        }
        data_start = (hend - buf) + 4;
    }

    // The CR LF before the next delimiter belongs to the delimiter, not to the data.
    const char *next = find_bytes(buf + data_start, len - data_start, it->delim, it->delim_len);

    if (next == nullptr)
        return -1;
    part->data = buf + data_start;
    part->data_len = next - (buf + data_start);
    it->pos = (next - buf) + it->delim_len;
    return 1;
}
