/*
 * filecrane_levels.cpp: the writer's level encoding. Runs of 8 or more equal
 * levels become RLE runs; everything else is bit-packed in groups of 8, a
 * bit-packed run stopping where the next long run begins.
 */
#include "filecrane_levels.h"

namespace {

// Seven bits go out per byte, low group first, with the high bit set on each byte but the last:
// 300 becomes AC 02.
void
put_varint(StringInfo b, uint64 v)
{
    while (v >= 0x80)
    {
        appendStringInfoChar(b, (char) (v | 0x80));
        v >>= 7;
    }
    appendStringInfoChar(b, (char) v);
}

int
run_length(const uint8 *l, int n, int j)
{
    int         k = j + 1;

    while (k < n && l[k] == l[j])
        k++;
    return k - j;
}

} // namespace

void
encode_levels(StringInfo b, const uint8 *l, int n, int maxlevel)
{
    int         start = b->len;
    int         width = 0;

    for (int m = maxlevel; m > 0; m >>= 1)
        width++;
    // Room for the length, known only at the end; it is found again by offset because appends may
    // move the buffer.
    appendBinaryStringInfo(b, "\0\0\0\0", 4);
    for (int j = 0; j < n;)
    {
        int         run = run_length(l, n, j);

        if (run >= 8)
        {
            // An even header marks a repeated run: 10 equal levels write 20, then the level in one
            // byte.
            put_varint(b, (uint64) run * 2);
            appendStringInfoChar(b, (char) l[j]);
            j += run;
            continue;
        }
        int         groups = 1;

        for (;;)
        {
            // Only whole groups are tested, so a long run starting inside a group is packed up to
            // the next boundary.
            int         next = j + groups * 8;

            if (next >= n)
                break;
            if (n - next >= 2 && run_length(l, n, next) >= 8)
                break;
            groups++;
        }
        put_varint(b, (uint64) groups * 2 + 1);
        int         nbytes = groups * width;
        int         off = b->len;

        enlargeStringInfo(b, nbytes);
        memset(b->data + off, 0, nbytes);
        b->len += nbytes;
        b->data[b->len] = '\0';
        for (int k = 0; k < groups * 8; k++)
        {
            // Slots past n are padded with zeros to fill the last group.
            int         v = j + k < n ? l[j + k] : 0;
            // Bits fill from the low end: at width 2, levels 3, 0, 1, 0 give the byte 13 hex.
            int         bit = k * width;

            for (int w = 0; w < width; w++, bit++)
                if (v & (1 << w))
                    b->data[off + bit / 8] |= (char) (1 << (bit % 8));
        }
        j = Min(n, j + groups * 8);
    }

    uint32      len = (uint32) (b->len - start - 4);
    unsigned char le[4] = {(unsigned char) len, (unsigned char) (len >> 8),
                           (unsigned char) (len >> 16), (unsigned char) (len >> 24)};

    memcpy(b->data + start, le, 4);
}
