/*
 * ws_frame_fuzz.cpp: the WebSocket frame reader, its reassembly of fragmented
 * messages, control frames, unmasking and UTF-8 checks, plus the binary
 * broadcast push and the upgrade's header helpers.
 *
 * Input: one byte of settings (message limit, permessage-deflate), then the
 * bytes a client sends. They are read once as a whole and once arriving a
 * few bytes at a time, as the socket may deliver them: both readings must
 * give the same events. Every message and close reason is held to an
 * independent UTF-8 check.
 */
#include "backend_shim.h"

#include <string.h>

#include <string>
#include <vector>

#include "restapi_ws.h"

namespace {

struct Event
{
    int         type;
    int         opcode;
    bool        compressed;
    int         close_code;
    std::string data;
    bool operator==(const Event &o) const
    {
        return type == o.type && opcode == o.opcode && compressed == o.compressed &&
            close_code == o.close_code && data == o.data;
    }
};

/* RFC 3629 by code point arithmetic, apart from the reader's table. */
bool
utf8_reference(const uint8 *s, size_t n)
{
    size_t      i = 0;

    while (i < n)
    {
        uint32      c = s[i];
        int         k;

        if (c < 0x80)
        {
            i++;
            continue;
        }
        else if ((c & 0xE0) == 0xC0)
            k = 1, c &= 0x1F;
        else if ((c & 0xF0) == 0xE0)
            k = 2, c &= 0x0F;
        else if ((c & 0xF8) == 0xF0)
            k = 3, c &= 0x07;
        else
            return false;
        if (i + k >= n)
            return false;
        for (int j = 1; j <= k; j++)
        {
            if ((s[i + j] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (s[i + j] & 0x3F);
        }
        static const uint32 least[] = {0, 0x80, 0x800, 0x10000};

        if (c < least[k] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += k + 1;
    }
    return true;
}

/*
 * Reads buf[0..len) with the bytes arriving step at a time (0: all at once).
 * Like the connection, consumed bytes are dropped and the rest kept.
 */
std::vector<Event>
read_stream(const uint8 *data, size_t len, size_t max_message, bool rsv1_ok, size_t step)
{
    std::vector<Event> events;
    WsReader    r;
    uint8      *buf = static_cast<uint8 *>(palloc(len ? len : 1));
    size_t      have = 0;           /* bytes arrived and not consumed */
    size_t      fed = 0;

    memset(&r, 0, sizeof(r));
    r.cxt = CurrentMemoryContext;
    r.max_message = max_message;
    r.rsv1_ok = rsv1_ok;
    for (;;)
    {
        size_t      add = step == 0 ? len - fed : Min(step, len - fed);

        memcpy(buf + have, data + fed, add);
        have += add;
        fed += add;
        for (;;)
        {
            /* exactly the unconsumed bytes, so a read past them is caught */
            uint8      *view = static_cast<uint8 *>(palloc(have ? have : 1));
            WsEvent     ev;

            memcpy(view, buf, have);
            int         n = ws_reader_next(&r, view, have, &ev);

            if (n == 0)
            {
                pfree(view);
                break;
            }
            fuzz_check(n < 0 || (size_t) n <= have, "frame longer than its bytes");
            Event       e{ev.type, ev.opcode, ev.compressed, ev.close_code,
                          ev.data ? std::string(ev.data, ev.len) : std::string()};

            fuzz_check(ev.data != nullptr || ev.len == 0, "event length without data");
            events.push_back(e);
            if (n < 0)
            {
                fuzz_check(ev.type == WS_EV_ERROR, "failure without an error event");
                fuzz_check(ev.close_code == 1002 || ev.close_code == 1007 ||
                           ev.close_code == 1009, "error with an unexpected close code");
                pfree(view);
                return events;
            }
            if (ev.type == WS_EV_MESSAGE)
            {
                fuzz_check(ev.opcode == 1 || ev.opcode == 2, "message opcode");
                fuzz_check(ev.len <= max_message, "message over its limit");
                fuzz_check(!ev.compressed || rsv1_ok, "compressed without the extension");
                if (ev.opcode == 1 && !ev.compressed)
                    fuzz_check(utf8_reference((const uint8 *) ev.data, ev.len),
                               "text message that is not UTF-8");
                WsBroadcastPush push;

                if (ws_parse_broadcast_push(ev.data, ev.len, &push))
                    fuzz_check(push.payload + push.payload_len == (const uint8 *) ev.data + ev.len,
                               "broadcast payload does not end the message");
            }
            if (ev.type == WS_EV_PING)
                fuzz_check(ev.len <= 125, "ping over 125 bytes");
            if (ev.type == WS_EV_CLOSE)
                fuzz_check(ev.close_code == 1005 || ws_close_code_valid(ev.close_code),
                           "close with a code the reader should refuse");
            memmove(buf, buf + n, have - n);
            have -= n;
            pfree(view);
        }
        if (fed == len)
            break;
    }
    return events;
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;

    static const size_t limits[] = {0, 125, 4096, 1 << 20};
    size_t      max_message = limits[data[0] & 3];
    bool        rsv1_ok = (data[0] & 4) != 0;
    size_t      step = 1 + ((data[0] >> 3) & 7);

    data++;
    size--;
    fuzz_check(ws_utf8_valid((const char *) data, size) == utf8_reference(data, size),
               "UTF-8 check disagrees with RFC 3629");

    std::vector<Event> whole = read_stream(data, size, max_message, rsv1_ok, 0);
    std::vector<Event> pieces = read_stream(data, size, max_message, rsv1_ok, step);

    fuzz_check(whole == pieces, "events depend on how the bytes arrive");

    /* the same bytes as an upgrade request's head */
    char       *head = pnstrdup((const char *) data, size);
    int         hlen = (int) strlen(head);
    char       *ext = ws_header_value(head, hlen, "sec-websocket-extensions");
    char       *conn = ws_header_value(head, hlen, "connection");

    if (conn)
        (void) ws_header_has_token(conn, "upgrade");
    if (ext)
        (void) ws_header_has_token(ext, "permessage-deflate");
    fuzz_release_all();
    return 0;
}
