/*
 * norvane/json_text.h: JSON string escaping for code that runs in the
 * server and outside it (parsers under unit tests and fuzzers), header-only
 * so that both builds take the same lines. Needs only StringInfo and
 * libpgcommon's UTF-8 checks; raises nothing but StringInfo's own errors.
 */
#pragma once

extern "C" {
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
}

#include <cstddef>

namespace norvane {

/* What json_escape_bytes does beyond the server's rules. */
enum JsonEscapeFlags : unsigned
{
    JSON_ESCAPE_DEL = 1u << 0,      /* DEL (0x7f) escaped too: for lines read on terminals */
    JSON_REPAIR_UTF8 = 1u << 1,     /* bytes that are not UTF-8 become U+FFFD */
};

/*
 * Appends len bytes of s as a quoted JSON string: quote, backslash and the
 * control bytes escaped as the server's escape_json does, plus what flags
 * add; with JSON_REPAIR_UTF8 the result is valid JSON text whatever the
 * bytes.
 */
inline void
json_escape_bytes(StringInfo buf, const char *s, size_t len, unsigned flags = 0)
{
    appendStringInfoChar(buf, '"');
    for (size_t i = 0; i < len;)
    {
        unsigned char ch = (unsigned char) s[i];

        if (ch >= 0x80 && (flags & JSON_REPAIR_UTF8))
        {
            /* the sequence length its lead byte claims, as pg_utf_mblen
             * reads it (spelt out: frontend builds link that one by
             * another name) */
            int         l = (ch & 0xe0) == 0xc0 ? 2 : (ch & 0xf0) == 0xe0 ? 3 : (ch & 0xf8) == 0xf0 ? 4 : 1;

            if (i + l <= len && pg_utf8_islegal((const unsigned char *) s + i, l))
                appendBinaryStringInfo(buf, s + i, l);
            else
            {
                appendStringInfoString(buf, "\\ufffd");
                l = 1;
            }
            i += l;
            continue;
        }
        switch (ch)
        {
            case '"':
                appendStringInfoString(buf, "\\\"");
                break;
            case '\\':
                appendStringInfoString(buf, "\\\\");
                break;
            case '\b':
                appendStringInfoString(buf, "\\b");
                break;
            case '\f':
                appendStringInfoString(buf, "\\f");
                break;
            case '\n':
                appendStringInfoString(buf, "\\n");
                break;
            case '\r':
                appendStringInfoString(buf, "\\r");
                break;
            case '\t':
                appendStringInfoString(buf, "\\t");
                break;
            default:
                if (ch < 0x20 || (ch == 0x7f && (flags & JSON_ESCAPE_DEL)))
                    appendStringInfo(buf, "\\u%04x", ch);
                else
                    appendStringInfoChar(buf, (char) ch);
        }
        i++;
    }
    appendStringInfoChar(buf, '"');
}

} // namespace norvane
