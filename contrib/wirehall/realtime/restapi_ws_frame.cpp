/*
 * restapi_ws_frame.cpp: WebSocket at the byte level (RFC 6455): the parser
 * of client frames with its protocol checks, the reassembly of fragmented
 * messages, the headers of server frames, strict UTF-8 validation, the
 * binary broadcast push of protocol-version-2 clients, and the two header
 * helpers of the upgrade and of compression negotiation.
 *
 * Keeps no state beyond the caller's WsReader and never raises an error:
 * every defect of the input is a return value and the caller decides what
 * the connection does about it. Never buffers the payload of a frame it is
 * going to refuse for its size.
 */
#include "restapi_ws.h"

#include <cstring>

extern "C" {
#include "port/pg_bswap.h"
#include "utils/memutils.h"
}

/* One client frame; payload points into the caller's buffer, unmasked. */
typedef struct WsFrame
{
    bool        fin;
    // Marks a compressed message. It is accepted only on a text or binary frame and only when the
    // caller allows it, so continuations take the flag from their first fragment.
    bool        rsv1;
    uint8       opcode;
    uint8      *payload;
    uint64      len;
} WsFrame;

namespace {

constexpr uint8 kOpContinuation = 0;
constexpr uint8 kOpText = 1;
constexpr uint8 kOpBinary = 2;
constexpr uint8 kOpClose = 8;
constexpr uint8 kOpPing = 9;
constexpr uint8 kOpPong = 10;
constexpr size_t kReassemblyStart = 4096;

// Returns -1 so that a caller can fill the event and leave in one statement. The reader's own
// fields stay as they were, with any half-built message still in place.
int
reader_error(WsEvent *ev, int code)
{
    ev->type = WS_EV_ERROR;
    ev->close_code = code;
    return -1;
}

void
unmask(uint8 *p, uint64 len, const uint8 key[4])
{
    uint64      i = 0;
    uint64      key8;
    uint8       rep[8];

    /* eight bytes at a time: messages of megabytes are unmasked here */
    for (int k = 0; k < 8; k++)
        rep[k] = key[k & 3];
    // The repeated key is loaded in memory order, like the data words below, so the XOR gives the
    // same bytes on either endianness.
    memcpy(&key8, rep, 8);
    for (; i + 8 <= len; i += 8)
    {
        uint64      w;

        memcpy(&w, p + i, 8);
        w ^= key8;
        memcpy(p + i, &w, 8);
    }
    // i is a multiple of 8 here, so key[i & 3] stays in phase. A payload of 13 bytes takes one
    // word, then bytes 8 to 12 with key bytes 0, 1, 2, 3, 0.
    for (; i < len; i++)
        p[i] ^= key[i & 3];
}

/* Appends to the reassembly buffer; the caller has checked the limit. */
void
reader_append(WsReader *r, const uint8 *data, size_t len)
{
    // The NULL test makes even an empty first fragment allocate, so a message built from empty
    // fragments still has a non-null data pointer.
    if (r->len + len > r->cap || r->buf == NULL)
    {
        // Capacity doubles from its present size: 10000 bytes needed in a new buffer go 4096,
        // 8192, 16384.
        size_t      cap = r->cap < kReassemblyStart ? kReassemblyStart : r->cap;

        while (cap < r->len + len)
            cap *= 2;
        // The huge variants are needed because the ordinary allocator refuses requests of 1 GB and
        // more.
        if (r->buf == NULL)
            r->buf = (char *) MemoryContextAllocHuge(r->cxt, cap);
        else
            r->buf = (char *) repalloc_huge(r->buf, cap);
        r->cap = cap;
    }
    if (len > 0)
        memcpy(r->buf + r->len, data, len);
    r->len += len;
}

bool
has_nul(const char *s, size_t len)
{
    return len > 0 && memchr(s, '\0', len) != NULL;
}

} // namespace

// Returns the bytes the frame occupies, 0 when more input is needed, or a negated close code.
// Checks run as soon as their header bytes are there, so a bad frame is refused before its payload
// arrives. The frame struct is filled only on success.
static int
ws_parse_frame(uint8 *buf, size_t len, size_t max_payload, bool rsv1_ok, WsFrame *frame)
{
    uint8       b0;
    uint8       b1;
    uint8       opcode;
    uint64      plen;
    size_t      hdr = 2;

    if (len < 2)
        return 0;
    b0 = buf[0];
    b1 = buf[1];
    opcode = b0 & 0x0F;

    if (b0 & 0x30)
        return -1002;                       /* RSV2 or RSV3 */
    if ((b0 & 0x40) && (!rsv1_ok || opcode == kOpContinuation || (opcode & 0x08)))
        return -1002;

    plen = b1 & 0x7F;
    if (opcode > kOpBinary)
    {
        if (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong)
            return -1002;
        // Control frames must be final, masked and at most 125 bytes long, so they never use the
        // extended length forms and hdr stays 2.
        if (!(b0 & 0x80) || plen > 125 || !(b1 & 0x80))
            return -1002;
    }
    else
    {
        if (!(b1 & 0x80))
            return -1002;
        if (plen == 126)
        {
            if (len < 4)
                return 0;
            plen = ((uint64) buf[2] << 8) | buf[3];
            // A length must use its shortest form: 125 written in the 16-bit field is refused, and
            // so is 65535 in the 64-bit one below.
            if (plen < 126)
                return -1002;
            hdr = 4;
        }
        else if (plen == 127)
        {
            uint64      n;

            if (len < 10)
                return 0;
            memcpy(&n, buf + 2, 8);
            plen = pg_ntoh64(n);
            if ((plen >> 63) != 0 || plen < 65536)
                return -1002;
            hdr = 10;
        }
        /* refused from the header alone: the payload is never buffered */
        if (plen > max_payload)
            return -1009;
    }

    // The first test keeps the subtraction in the second from wrapping. Subtracting also avoids a
    // sum with the length the client announced.
    if (len < hdr + 4 || len - hdr - 4 < plen)
        return 0;

    frame->fin = (b0 & 0x80) != 0;
    frame->rsv1 = (b0 & 0x40) != 0;
    frame->opcode = opcode;
    frame->payload = buf + hdr + 4;
    frame->len = plen;
    // Unmasking happens in place and would undo itself if repeated. All the "need more" returns
    // come earlier, so an incomplete frame is still masked when it is parsed again; after success
    // the caller must move past the returned bytes.
    unmask(frame->payload, plen, buf + hdr);
    return (int) (hdr + 4 + plen);
}

// Consumes at most one frame per call. Returns its size, 0 for incomplete input, or -1 with an
// error event. A positive result can leave the event zeroed: a non-final fragment or a pong is
// consumed with nothing to report.
int
ws_reader_next(WsReader *r, uint8 *buf, size_t len, WsEvent *ev)
{
    WsFrame     f;
    int         n;

    memset(ev, 0, sizeof(*ev));
    n = ws_parse_frame(buf, len, r->max_message, r->rsv1_ok, &f);
    if (n == 0)
        return 0;
    if (n < 0)
        return reader_error(ev, -n);

    switch (f.opcode)
    {
        case kOpContinuation:
            if (r->msg_opcode == 0)
                return reader_error(ev, 1002);
            // The parser bounds one frame only; this bounds the sum of the fragments, which
            // reader_append relies on.
            if (r->len + f.len > r->max_message)
                return reader_error(ev, 1009);
            reader_append(r, f.payload, (size_t) f.len);
            if (!f.fin)
                return n;
            ev->type = WS_EV_MESSAGE;
            ev->opcode = r->msg_opcode;
            ev->compressed = r->msg_compressed;
            // The event borrows the reassembly buffer. Resetting len keeps the bytes, but the next
            // fragmented message overwrites them, so the caller must be done with the data by
            // then.
            ev->data = r->buf;
            ev->len = r->len;
            r->msg_opcode = 0;
            r->msg_compressed = false;
            r->len = 0;
            break;

        case kOpText:
        case kOpBinary:
            // A new data frame may not start while a fragmented message is open; msg_opcode is
            // non-zero exactly during that time.
            if (r->msg_opcode != 0)
                return reader_error(ev, 1002);
            if (!f.fin)
            {
                r->msg_opcode = f.opcode;
                r->msg_compressed = f.rsv1;
                r->len = 0;
                reader_append(r, f.payload, (size_t) f.len);
                return n;
            }
            ev->type = WS_EV_MESSAGE;
            ev->opcode = f.opcode;
            ev->compressed = f.rsv1;
            // An unfragmented message is not copied: data points into the caller's input buffer
            // and lasts only as long as those bytes do.
            ev->data = (char *) f.payload;
            ev->len = (size_t) f.len;
            break;

        case kOpClose:
            if (f.len == 0)
            {
                ev->type = WS_EV_CLOSE;
                // 1005 stands for "no status received". It is reported locally only; a client that
                // sends it as a code fails ws_close_code_valid.
                ev->close_code = 1005;
                return n;
            }
            if (f.len == 1)
                return reader_error(ev, 1002);
            {
                // The code is big-endian: bytes 0x03 0xE8 give 1000. The rest of the payload is
                // the reason text.
                int         code = (f.payload[0] << 8) | f.payload[1];

                if (!ws_close_code_valid(code))
                    return reader_error(ev, 1002);
                if (!ws_utf8_valid((const char *) f.payload + 2, (size_t) f.len - 2))
                    return reader_error(ev, 1007);
                ev->type = WS_EV_CLOSE;
                ev->close_code = code;
            }
            return n;

        // Control frames may arrive between fragments, so these cases return without touching the
        // reassembly state.
        case kOpPing:
            ev->type = WS_EV_PING;
            ev->data = (char *) f.payload;
            ev->len = (size_t) f.len;
            return n;

        default:                    /* pong */
            Assert(f.opcode == kOpPong);
            return n;
    }

    /* a completed message; compressed text is checked once inflated */
    if (ev->opcode == kOpText && !ev->compressed && !ws_utf8_valid(ev->data, ev->len))
    {
        // Clears the message fields so that the error event carries no pointer to the rejected
        // text.
        memset(ev, 0, sizeof(*ev));
        return reader_error(ev, 1007);
    }
    return n;
}

// Writes a final, unmasked header and returns its size; out needs room for 10 bytes. A text frame
// of 300 bytes gets 0x81, 126, 1, 44.
int
ws_frame_header(uint8 *out, uint8 opcode, size_t len)
{
    out[0] = (uint8) (0x80 | opcode);
    if (len <= 125)
    {
        out[1] = (uint8) len;
        return 2;
    }
    if (len <= 65535)
    {
        out[1] = 126;
        out[2] = (uint8) (len >> 8);
        out[3] = (uint8) len;
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; i++)
        out[2 + i] = (uint8) ((uint64) len >> (56 - 8 * i));
    return 10;
}

bool
ws_utf8_valid(const char *str, size_t len)
{
    const uint8 *s = (const uint8 *) str;
    size_t      i = 0;

    while (i < len)
    {
        uint8       c = s[i];
        int         extra;
        uint32      cp;
        uint32      min;

        if (c < 0x80)
        {
            i++;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF)
        {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        }
        else
            return false;
        // len - i counts the lead byte too, so a sequence cut off by the end of the input fails
        // here, before the loop reads past it.
        if (len - i <= (size_t) extra)
            return false;
        for (int k = 1; k <= extra; k++)
        {
            uint8       cc = s[i + k];

            if (cc < 0x80 || cc > 0xBF)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead ranges let through: E0 80 80 decodes to 0, below 0x800; ED A0 80
        // is the surrogate 0xD800; F4 90 80 80 is 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// The gaps matter: 1005, 1006 and 1015 are reserved for local reporting and must not appear in a
// close frame.
bool
ws_close_code_valid(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
        (code >= 3000 && code <= 4999);
}

// Layout: seven header bytes, five text fields in the order of their length bytes, then the
// payload. Results point into data without terminators, so data must outlive p. On failure p is
// all zero.
bool
ws_parse_broadcast_push(const char *data, size_t len, WsBroadcastPush *p)
{
    const uint8 *d = (const uint8 *) data;
    size_t      pos = 7;
    const char **fields[5];
    uint8      *lens[5];

    memset(p, 0, sizeof(*p));
    if (len < 7 || d[0] != 3 || d[6] > 1)
        return false;
    p->join_ref_len = d[1];
    p->ref_len = d[2];
    p->topic_len = d[3];
    p->event_len = d[4];
    p->meta_len = d[5];
    p->encoding = d[6];
    if (len - 7 < (size_t) d[1] + d[2] + d[3] + d[4] + d[5])
    {
        memset(p, 0, sizeof(*p));
        return false;
    }

    fields[0] = &p->join_ref;
    fields[1] = &p->ref;
    fields[2] = &p->topic;
    fields[3] = &p->event;
    fields[4] = &p->meta;
    lens[0] = &p->join_ref_len;
    lens[1] = &p->ref_len;
    lens[2] = &p->topic_len;
    lens[3] = &p->event_len;
    lens[4] = &p->meta_len;
    for (int k = 0; k < 5; k++)
    {
        const char *s = data + pos;

        // Each field is checked by itself, so a character split across two fields is refused. NUL
        // needs its own test because it is valid UTF-8.
        if (!ws_utf8_valid(s, *lens[k]) || has_nul(s, *lens[k]))
        {
            memset(p, 0, sizeof(*p));
            return false;
        }
        *fields[k] = s;
        pos += *lens[k];
    }
    // The payload is whatever remains, possibly nothing, and is not validated here.
    p->payload = d + pos;
    p->payload_len = len - pos;
    return true;
}

// Returns a palloc'd copy of the first matching header's value, trimmed of blanks, or NULL when
// there is none. A header with an empty value gives an empty string. The request line is skipped.
char *
ws_header_value(const char *raw, int hlen, const char *name)
{
    const char *end = raw + hlen;
    const char *line;
    size_t      nlen = strlen(name);

    line = (const char *) memchr(raw, '\n', hlen);
    if (line == NULL)
        return NULL;
    line++;
    while (line < end)
    {
        const char *lf = (const char *) memchr(line, '\n', end - line);
        const char *v;
        const char *ve;

        if (lf == NULL)
            break;                  /* an unterminated last line is no header */
        // The length test keeps line[nlen] inside the line. Requiring the colon there stops a name
        // from matching a longer one that begins with it.
        if ((size_t) (lf - line) > nlen && line[nlen] == ':' &&
            pg_strncasecmp(line, name, nlen) == 0)
        {
            v = line + nlen + 1;
            ve = lf;
            if (ve > v && ve[-1] == '\r')
                ve--;
            while (v < ve && (*v == ' ' || *v == '\t'))
                v++;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
                ve--;
            return pnstrdup(v, ve - v);
        }
        line = lf + 1;
    }
    return NULL;
}

bool
ws_header_has_token(const char *value, const char *token)
{
    size_t      tlen = strlen(token);
    const char *p = value;

    // Lets a caller pass the result of ws_header_value directly when the header is absent.
    if (value == NULL)
        return false;
    while (*p != '\0')
    {
        const char *e;
        const char *s;

        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            break;
        s = p;
        e = strchr(p, ',');
        if (e == NULL)
            e = p + strlen(p);
        // p moves to the comma before e is trimmed, so the scan advances whatever blanks are cut.
        // Elements are compared whole: "upgrade" matches in "keep-alive, Upgrade" but not in
        // "upgrade; x".
        p = e;
        while (e > s && (e[-1] == ' ' || e[-1] == '\t'))
            e--;
        if ((size_t) (e - s) == tlen && pg_strncasecmp(s, token, tlen) == 0)
            return true;
    }
    return false;
}
