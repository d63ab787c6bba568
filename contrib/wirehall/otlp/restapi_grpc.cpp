/*
 * restapi_grpc.cpp: the HTTP/2 server of the OTLP/gRPC port. Each connection
 * is a state machine fed from a byte buffer: frames are parsed, flow
 * control applied, request headers decoded with the connection's HPACK
 * decoder, and the one method served, the unary trace Export, is handed to
 * the OTLP ingest; the answer goes back as a gRPC response.
 *
 * Everything a peer sends is bounded before it is kept: frame size, header
 * block and header list size, streams per connection, request bytes per
 * stream and per connection, and output that the peer does not read. Bytes
 * go only through restapi_conn_recv/restapi_conn_send, so TLS stays
 * invisible here, and nothing here may block on the socket.
 */
#include "restapi_settings.h"
#include "restapi_otlp.h"
#include "restapi_grpc.h"

#include <cerrno>
#include <cstring>
#include <string_view>

extern "C" {
#include "storage/waiteventset.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace {

// Both the largest payload accepted from the peer and the first value of peer_max_frame. 16384 is
// the HTTP/2 default, so restapi_h2_init does not have to announce it.
constexpr int kMaxFrame = 16384;
// Must stay larger than one whole frame, 9 + 16384 bytes. A smaller buffer could fill up with an
// incomplete frame, leaving restapi_h2_read no room to receive the rest.
constexpr int kInBuf = 65536;
// Bounds the encoded bytes gathered over HEADERS and CONTINUATION. kMaxHeaderList separately
// bounds the decoded size, because a short block can expand greatly through references to the
// HPACK table.
constexpr int kMaxHeaderBlock = 65536;
constexpr uint32 kMaxHeaderList = 65536;
// What the peer may send on one stream before it needs more credit. The windows only pace the
// peer; the memory held for bodies is bounded in append_body.
constexpr int64 kStreamWindow = 1048576;
constexpr int64 kConnWindow = 16777216;
constexpr int64 kDefaultWindow = 65535;
// Credit goes back once this many bytes have been taken in, so small DATA frames do not each cause
// a WINDOW_UPDATE.
constexpr uint32 kUpdateThreshold = 16384;
// Unsent output has two levels: from 262144 bytes on, restapi_h2_wait_events stops asking for
// input, and above kDropOutput restapi_h2_read gives the connection up.
constexpr int kPauseOutput = 262144;
constexpr int kDropOutput = 1048576;
constexpr int kGoawayDebug = 256;
// The protocol's limit for a send window. The windows are int64, so an increment can be added
// first and the sum compared afterwards without overflowing.
constexpr int64 kMaxWindow = 2147483647;
constexpr int kMaxGrpcMessage = 1024;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kPrefaceLen = sizeof(kPreface) - 1;
constexpr char kExportPath[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

enum FrameType : uint8
{
    FRAME_DATA = 0, FRAME_HEADERS = 1, FRAME_PRIORITY = 2, FRAME_RST_STREAM = 3,
    FRAME_SETTINGS = 4, FRAME_PUSH_PROMISE = 5, FRAME_PING = 6, FRAME_GOAWAY = 7,
    FRAME_WINDOW_UPDATE = 8, FRAME_CONTINUATION = 9,
};

constexpr uint8 FLAG_END_STREAM = 0x1;
// The same bit as FLAG_END_STREAM: it means ACK on SETTINGS and PING, and END_STREAM on DATA and
// HEADERS, so it can be read only together with the frame type.
constexpr uint8 FLAG_ACK = 0x1;
constexpr uint8 FLAG_END_HEADERS = 0x4;
constexpr uint8 FLAG_PADDED = 0x8;
constexpr uint8 FLAG_PRIORITY = 0x20;

enum H2Error : uint32
{
    H2_NO_ERROR = 0, H2_PROTOCOL_ERROR = 1, H2_FLOW_CONTROL_ERROR = 3, H2_STREAM_CLOSED = 5,
    H2_FRAME_SIZE_ERROR = 6, H2_REFUSED_STREAM = 7, H2_COMPRESSION_ERROR = 9,
    H2_ENHANCE_YOUR_CALM = 11,
};

// Big-endian read. The casts come before the shifts because a byte of 0x80 or more shifted left by
// 24 would not fit a signed int.
uint32
get32(const uint8 *p)
{
    return ((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | p[3];
}

void
put32(uint8 *p, uint32 v)
{
    p[0] = (uint8) (v >> 24);
    p[1] = (uint8) (v >> 16);
    p[2] = (uint8) (v >> 8);
    p[3] = (uint8) v;
}

// EINTR counts as "try later" too: the caller goes back to waiting for the socket instead of
// ending the connection.
bool
would_block(void)
{
    return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR;
}

// The setting is in kB, so 1024 gives 1048576 bytes. The same limit applies to the message as
// received and to its inflated form.
int
request_limit(void)
{
    return restapi_max_body_size * 1024;
}

// Only appends to h->out; restapi_h2_write sends it later, so frames leave in the order they were
// queued. Nothing here splits a payload: DATA is cut to size by stream_flush, and the header
// blocks stay small because grpc-message is bounded.
void
queue_frame(RestApiH2 *h, uint8 type, uint8 flags, uint32 stream, const void *payload, int len)
{
    uint8       head[9];

    // The 24-bit length counts the payload without these 9 header bytes: a payload of 300 bytes is
    // written as 00 01 2C.
    head[0] = (uint8) (len >> 16);
    head[1] = (uint8) (len >> 8);
    head[2] = (uint8) len;
    head[3] = type;
    head[4] = flags;
    put32(head + 5, stream & 0x7fffffff);
    appendBinaryStringInfo(&h->out, head, sizeof(head));
    if (len > 0)
        appendBinaryStringInfo(&h->out, payload, len);
}

void
queue_u32_frame(RestApiH2 *h, uint8 type, uint32 stream, uint32 value)
{
    uint8       payload[4];

    put32(payload, value);
    queue_frame(h, type, 0, stream, payload, sizeof(payload));
}

/* A printf result that lives until the end of the read batch. */
char *
scratch_printf(RestApiH2 *h, const char *fmt, int value)
{
    MemoryContext old = MemoryContextSwitchTo(h->scratch);
    char       *s = psprintf(fmt, value);

    MemoryContextSwitchTo(old);
    return s;
}

// Ends the whole connection, but not at once: the GOAWAY still has to be written, and
// restapi_h2_write reports the end when the output is drained. The first error wins, since later
// calls find the state already CLOSING. Callers must return afterwards and handle no more input.
void
conn_error(RestApiH2 *h, uint32 code, const char *debug)
{
    uint8       payload[8 + kGoawayDebug];
    int         dlen = Min((int) strlen(debug), kGoawayDebug);

    if (h->state == H2_STATE_CLOSING)
        return;
    // Tells the client the highest stream that was looked at; requests on higher streams can be
    // sent again on a new connection.
    put32(payload, h->last_stream_id);
    put32(payload + 4, code);
    memcpy(payload + 8, debug, dlen);
    queue_frame(h, FRAME_GOAWAY, 0, 0, payload, 8 + dlen);
    h->state = H2_STATE_CLOSING;
    ereport(DEBUG1, (errmsg("wirehall: HTTP/2 connection error 0x%x: %s", code, debug)));
}

void
send_rst_stream(RestApiH2 *h, uint32 id, uint32 code)
{
    queue_u32_frame(h, FRAME_RST_STREAM, id, code);
}

// Keeps h->buffered equal to the sum of the body lengths held by all streams. A second call for
// the same stream is harmless, as the length is 0 by then; a successful answer relies on this,
// releasing the body first and freeing the stream later.
void
stream_release_body(RestApiH2 *h, H2Stream *s)
{
    if (s->body != NULL)
        pfree(s->body);
    h->buffered -= s->body_len;
    s->body = NULL;
    s->body_len = s->body_cap = 0;
}

// Returns the slot to the fixed array. The id stays in it, which is why lookups must test in_use
// first.
void
stream_free(RestApiH2 *h, H2Stream *s)
{
    stream_release_body(h, s);
    s->in_use = false;
    s->resp_pending = false;
}

// Ends one stream while the connection goes on. The slot is free afterwards, so the caller must
// not use s again.
void
stream_error(RestApiH2 *h, H2Stream *s, uint32 code)
{
    send_rst_stream(h, s->id, code);
    stream_free(h, s);
}

// NULL may mean a stream that was never opened, was closed or was refused. Callers tell them apart
// with last_stream_id: a higher id is idle and an error, a lower one is finished.
H2Stream *
find_stream(RestApiH2 *h, uint32 id)
{
    for (H2Stream &s : h->streams)
        if (s.in_use && s.id == id)
            return &s;
    return NULL;
}

/* ---- responses ---- */

void
put_hpack_int7(StringInfo b, uint32 v)
{
    // HPACK integer with a 7-bit prefix. Below 127 it is one byte; otherwise 127 is followed by
    // the rest in groups of 7 bits, lowest first. 300 leaves 173, written as AD 01 after the 7F.
    // The top bit of the first byte stays 0, which marks the string as not Huffman-coded.
    if (v < 127)
    {
        appendStringInfoChar(b, (char) v);
        return;
    }
    appendStringInfoChar(b, (char) 127);
    v -= 127;
    while (v >= 128)
    {
        appendStringInfoChar(b, (char) ((v & 0x7f) | 0x80));
        v >>= 7;
    }
    appendStringInfoChar(b, (char) v);
}

/* A literal field without indexing and with a new name, never Huffman-coded. */
void
put_field(StringInfo b, const char *name, const char *value)
{
    int         nlen = (int) strlen(name);
    int         vlen = (int) strlen(value);

    appendStringInfoChar(b, 0);
    put_hpack_int7(b, (uint32) nlen);
    appendBinaryStringInfo(b, name, nlen);
    put_hpack_int7(b, (uint32) vlen);
    appendBinaryStringInfo(b, value, vlen);
}

/*
 * grpc-message is percent-encoded UTF-8 (gRPC over HTTP/2), cut to 1024
 * bytes without splitting a character.
 */
char *
grpc_message_value(const char *msg)
{
    static const char hex[] = "0123456789ABCDEF";
    int         n = (int) strlen(msg);
    StringInfoData v;

    if (n > kMaxGrpcMessage)
    {
        n = kMaxGrpcMessage;
        // msg[n] is the first byte dropped. While it is a continuation byte the cut lies inside a
        // character, so it moves back to the lead byte. With a three-byte character at 1022 to
        // 1024, n goes from 1024 to 1022 and the whole character is dropped.
        while (n > 0 && ((unsigned char) msg[n] & 0xC0) == 0x80)
            n--;
    }
    initStringInfo(&v);
    for (int i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char) msg[i];

        // The percent sign is escaped as well, or the client could not tell it from an escape. The
        // byte C3 becomes "%C3", so 1024 input bytes grow to at most 3072.
        if (c < 0x20 || c > 0x7E || c == '%')
        {
            appendStringInfoChar(&v, '%');
            appendStringInfoChar(&v, hex[c >> 4]);
            appendStringInfoChar(&v, hex[c & 0xF]);
        }
        else
            appendStringInfoChar(&v, (char) c);
    }
    return v.data;
}

// Sends the message and trailers of a successful answer, whose headers are already queued. It can
// stop at any byte when a window is used up: resp_sent remembers the position and resp_pending
// stays set for a later call. Once the trailers are queued the stream is freed.
void
stream_flush(RestApiH2 *h, H2Stream *s)
{
    // One flag byte for "not compressed" and a four-byte length of 0: a gRPC message with no
    // content.
    static const uint8 empty_response[5] = {0, 0, 0, 0, 0};

    while (s->resp_sent < 5)
    {
        int64       n = 5 - s->resp_sent;

        // The smallest of the three limits counts. With 3 bytes left in the connection window, 3
        // of the 5 go out now and the other 2 after the next WINDOW_UPDATE. A stream window can be
        // negative after a SETTINGS change, hence the test for n <= 0.
        n = Min(n, h->conn_send_window);
        n = Min(n, s->send_window);
        n = Min(n, (int64) h->peer_max_frame);
        if (n <= 0)
            return;             /* resumed by WINDOW_UPDATE or SETTINGS */
        queue_frame(h, FRAME_DATA, 0, s->id, empty_response + s->resp_sent, (int) n);
        h->stream_progress = GetCurrentTimestamp();
        h->conn_send_window -= n;
        s->send_window -= n;
        s->resp_sent += (int) n;
    }

    // Trailers travel in a HEADERS frame, which flow control does not cover, so no window is
    // checked from here on.
    MemoryContext old = MemoryContextSwitchTo(h->scratch);
    StringInfoData blk;

    initStringInfo(&blk);
    // An HPACK table size update to 0. Fields are sent as plain literals, so the client needs no
    // table for our blocks.
    appendStringInfoChar(&blk, 0x20);
    put_field(&blk, "grpc-status", "0");
    queue_frame(h, FRAME_HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, s->id, blk.data, blk.len);
    MemoryContextSwitchTo(old);
    if (!s->end_stream)
        send_rst_stream(h, s->id, H2_NO_ERROR);
    stream_free(h, s);
}

// Serves the waiting streams in slot order until the connection window is used up. stream_flush
// may free the slot being visited, which does not disturb the loop because the array never moves.
void
flush_pending(RestApiH2 *h)
{
    for (H2Stream &s : h->streams)
        if (s.in_use && s.resp_pending)
            stream_flush(h, &s);
}

/*
 * A non-zero code is a trailers-only answer that ends the stream; code 0
 * sends the headers now and the message and trailers as the windows allow.
 */
void
h2_respond(RestApiH2 *h, H2Stream *s, int http_status, int grpc_code, const char *message)
{
    // The block and the encoded message are temporary and go to scratch. Appending to h->out from
    // here is still right: a StringInfo grows with repalloc, which keeps the memory in the context
    // it came from.
    MemoryContext old = MemoryContextSwitchTo(h->scratch);
    StringInfoData blk;
    char        num[16];

    h->stream_progress = GetCurrentTimestamp();
    initStringInfo(&blk);
    appendStringInfoChar(&blk, 0x20);   /* our blocks never use the peer's table */
    snprintf(num, sizeof(num), "%d", http_status);
    put_field(&blk, ":status", num);
    put_field(&blk, "content-type", "application/grpc");
    put_field(&blk, "grpc-accept-encoding", "gzip");
    if (grpc_code != 0)
    {
        snprintf(num, sizeof(num), "%d", grpc_code);
        put_field(&blk, "grpc-status", num);
        if (message != NULL && message[0] != '\0')
            put_field(&blk, "grpc-message", grpc_message_value(message));
        queue_frame(h, FRAME_HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, s->id,
                    blk.data, blk.len);
        MemoryContextSwitchTo(old);
        // The client may still be uploading a request that has been answered. NO_ERROR asks it to
        // stop without turning the complete answer into a failure.
        if (!s->end_stream)
            send_rst_stream(h, s->id, H2_NO_ERROR);
        stream_free(h, s);
        return;
    }
    queue_frame(h, FRAME_HEADERS, FLAG_END_HEADERS, s->id, blk.data, blk.len);
    MemoryContextSwitchTo(old);
    /* the request is spent; only the 5 response bytes remain to be sent */
    stream_release_body(h, s);
    // Set before the flush: if the windows stop stream_flush halfway, flush_pending and
    // on_window_update find the stream by this flag. stream_free clears it when the answer is
    // complete.
    s->resp_pending = true;
    s->resp_sent = 0;
    stream_flush(h, s);
}

/* ---- requests ---- */

bool
name_is(const char *name, int nlen, std::string_view lit)
{
    // HPACK names come with a length and need not end in a zero byte, so the lengths are compared
    // first and strcmp is not used.
    return (size_t) nlen == lit.size() && memcmp(name, lit.data(), nlen) == 0;
}

// A value that does not fit becomes an empty string instead of being cut, so a shortened value
// cannot match something it is not. With a capacity of 8, 7 bytes fit and 8 bytes leave "".
void
copy_value(char *dst, size_t cap, const char *value, int vlen)
{
    if ((size_t) vlen + 1 > cap)
    {
        dst[0] = '\0';
        return;
    }
    memcpy(dst, value, vlen);
    dst[vlen] = '\0';
}

// Used where a block is decoded just to keep the HPACK table in step and its fields do not matter.
void
ignore_field(void *, const char *, int, const char *, int)
{
}

/* Validates one request field (RFC 7540 section 8.1.2) and keeps what is used. */
void
request_field(void *arg, const char *name, int nlen, const char *value, int vlen)
{
    H2Stream   *s = static_cast<H2Stream *>(arg);

    // Must come first, as name[0] is read below.
    if (nlen == 0)
    {
        s->malformed = true;
        return;
    }
    // Malformed fields only set a flag here. Decoding runs to the end of the block so that the
    // table stays in step, and header_block_done resets the stream afterwards.
    for (int i = 0; i < nlen; i++)
        if (name[i] >= 'A' && name[i] <= 'Z')
            s->malformed = true;
    for (int i = 0; i < vlen; i++)
        if (value[i] == '\0' || value[i] == '\r' || value[i] == '\n')
            s->malformed = true;

    if (name[0] == ':')
    {
        // Points at the flag of the pseudo-header that was recognized and stays NULL for an
        // unknown one. A duplicate finds its flag already set: the first value is kept and the
        // request is marked malformed.
        bool       *seen = NULL;

        // Pseudo-headers must all come before the regular fields.
        if (s->seen_regular)
            s->malformed = true;
        if (name_is(name, nlen, ":method"))
        {
            seen = &s->have_method;
            if (!*seen)
                copy_value(s->method, sizeof(s->method), value, vlen);
        }
        else if (name_is(name, nlen, ":scheme"))
            seen = &s->have_scheme;
        else if (name_is(name, nlen, ":path"))
        {
            seen = &s->have_path;
            if (!*seen)
            {
                copy_value(s->path, sizeof(s->path), value, vlen);
                // The full length, also when copy_value stored an empty string; check_request uses
                // it to tell a path that is too long from one that is merely unknown.
                s->path_len = vlen;
            }
        }
        else if (name_is(name, nlen, ":authority"))
            seen = &s->have_authority;
        if (seen == NULL || *seen)
            s->malformed = true;
        else
            *seen = true;
        return;
    }

    // Unlike pseudo-headers, a regular field may be repeated; of those kept below, the last value
    // stands.
    s->seen_regular = true;
    if (name_is(name, nlen, "te"))
    {
        // "trailers" is the one value HTTP/2 allows for te.
        if (!(vlen == 8 && memcmp(value, "trailers", 8) == 0))
            s->malformed = true;
    }
    else if (name_is(name, nlen, "upgrade") || name_is(name, nlen, "connection") ||
             name_is(name, nlen, "keep-alive") || name_is(name, nlen, "proxy-connection") ||
             name_is(name, nlen, "transfer-encoding"))
        s->malformed = true;
    else if (name_is(name, nlen, "content-type"))
        copy_value(s->content_type, sizeof(s->content_type), value, vlen);
    else if (name_is(name, nlen, "grpc-encoding"))
        copy_value(s->grpc_encoding, sizeof(s->grpc_encoding), value, vlen);
    else if (name_is(name, nlen, "authorization"))
        copy_value(s->authorization, sizeof(s->authorization), value, vlen);
}

bool
grpc_content_type(const char *ct)
{
    constexpr int n = sizeof("application/grpc") - 1;

    if (pg_strncasecmp(ct, "application/grpc", n) != 0)
        return false;
    // The prefix alone is not enough: "application/grpc+proto" and "application/grpc; x=y" pass,
    // while "application/grpc-web" is refused.
    return ct[n] == '\0' || ct[n] == '+' || ct[n] == ';';
}

// Runs once the client has ended its side, whether by HEADERS, DATA or trailers. The body must be
// exactly one gRPC message: a flag byte, a four-byte length and that many bytes. Each path answers
// through h2_respond, which may free the stream, so s must not be used after the answer.
void
finish_request(RestApiH2 *h, H2Stream *s)
{
    int         limit = request_limit();
    uint32      mlen;
    uint8       flags;
    MemoryContext req_cxt;
    MemoryContext old;
    const char *msg;
    int         msg_len;
    RestApiOtlpResult r = {0, 0, NULL};

    // Also covers a request without any DATA, where s->body is still NULL.
    if (s->body_len < 5)
    {
        // The HTTP status stays 200 and the gRPC code carries the failure: 13 is INTERNAL, 8
        // RESOURCE_EXHAUSTED, 3 INVALID_ARGUMENT and 12 UNIMPLEMENTED.
        h2_respond(h, s, 200, 13, "missing gRPC request message");
        return;
    }
    flags = (uint8) s->body[0];
    mlen = get32((const uint8 *) s->body + 1);
    // The subtraction cannot go negative after the check above. With a body of 105 bytes, a
    // declared length of 100 is right, 120 means the message is truncated, and 90 means that more
    // follows it.
    if ((uint32) (s->body_len - 5) < mlen)
    {
        h2_respond(h, s, 200, 13, "truncated gRPC request message");
        return;
    }
    if ((uint32) (s->body_len - 5) > mlen)
    {
        h2_respond(h, s, 200, 13, "more than one request message in a unary call");
        return;
    }
    if (flags > 1)
    {
        h2_respond(h, s, 200, 13, "invalid gRPC message flags");
        return;
    }
    // The reverse is accepted: a message with flag 0 is taken as it is even when grpc-encoding
    // names gzip.
    if (flags == 1 && strcmp(s->grpc_encoding, "gzip") != 0)
    {
        h2_respond(h, s, 200, 13, "compressed message without grpc-encoding");
        return;
    }

    // Holds what inflating and ingesting allocate, so a single delete frees it however the request
    // ends. The context hangs below h->cxt and therefore cannot outlive the connection.
    req_cxt = AllocSetContextCreate(h->cxt, "restapi grpc request", ALLOCSET_DEFAULT_SIZES);
    old = MemoryContextSwitchTo(req_cxt);
    msg = s->body + 5;
    msg_len = (int) mlen;
    if (flags == 1)
    {
        char       *out;
        int         out_len;
        // The limit applies again to the inflated size, since a small body within the limit can
        // expand far beyond it.
        int         rc = restapi_otlp_inflate(msg, msg_len, limit, &out, &out_len);

        if (rc != 0)
        {
            // req_cxt must not be the current context when it is deleted below.
            MemoryContextSwitchTo(old);
            if (rc == 413)
                h2_respond(h, s, 200, 8,
                           scratch_printf(h, "decompressed message exceeds wirehall.max_body_size (%d kB)",
                                          restapi_max_body_size));
            else
                h2_respond(h, s, 200, 3, "corrupt compressed message");
            MemoryContextDelete(req_cxt);
            return;
        }
        msg = out;
        msg_len = out_len;
    }

    restapi_otlp_ingest(msg, msg_len, true, req_cxt, &r);
    /* the ingest leaves its context current, and that one is deleted below */
    MemoryContextSwitchTo(old);
    if (r.status == 200)
        h2_respond(h, s, 200, 0, NULL);
    else
        h2_respond(h, s, 200, r.grpc_code, r.message);
    // Deleted after the answer because r.message may point into this context; h2_respond has
    // copied the text into h->out by now.
    MemoryContextDelete(req_cxt);
}

/* Refusals that need no request body, in the order a client can act on them. */
void
check_request(RestApiH2 *h, H2Stream *s)
{
    RestApiOtlpResult r = {0, 0, NULL};
    MemoryContext old;
    bool        ok;

    if (strcmp(s->method, "POST") != 0)
    {
        h2_respond(h, s, 405, 12, "gRPC requires POST");
        return;
    }
    if (!grpc_content_type(s->content_type))
    {
        h2_respond(h, s, 415, 12, "content-type must be application/grpc");
        return;
    }
    // A path that does not fit was stored as "", so its length is tested first and the message
    // says "(too long)" instead of showing an empty name.
    if (s->path_len >= (int) sizeof(s->path) || strcmp(s->path, kExportPath) != 0)
    {
        old = MemoryContextSwitchTo(h->scratch);
        char       *msg = psprintf("unknown method %s; only %s is served",
                                   s->path_len >= (int) sizeof(s->path) ? "(too long)" : s->path,
                                   kExportPath);

        MemoryContextSwitchTo(old);
        h2_respond(h, s, 200, 12, msg);
        return;
    }
    // Error texts made by these checks land in scratch, which lasts until the read batch ends and
    // so until the answer is queued. The token is looked at only when the receiver is enabled, and
    // r keeps the result of the check that failed.
    old = MemoryContextSwitchTo(h->scratch);
    ok = restapi_otlp_check_enabled(&r) && restapi_otlp_check_token(s->authorization, &r);
    MemoryContextSwitchTo(old);
    if (!ok)
    {
        h2_respond(h, s, 200, r.grpc_code, r.message);
        return;
    }
    // An empty string stands for a request without the header, which means no compression.
    if (s->grpc_encoding[0] != '\0' && strcmp(s->grpc_encoding, "identity") != 0 &&
        strcmp(s->grpc_encoding, "gzip") != 0)
    {
        h2_respond(h, s, 200, 12, "unsupported grpc-encoding (use gzip or identity)");
        return;
    }
    // Otherwise the stream stays open, on_data collects the body and the request is finished there
    // or by trailers.
    if (s->end_stream)
        finish_request(h, s);
}

// A failed block ends the connection rather than one stream: decoding stopped partway, so the
// table may no longer match the peer's encoder and later blocks could be misread.
void
block_error(RestApiH2 *h, int rc, const char *too_large)
{
    if (rc == HPACK_LIST_TOO_LARGE)
        conn_error(h, H2_ENHANCE_YOUR_CALM, too_large);
    else
        conn_error(h, H2_COMPRESSION_ERROR, "invalid header block");
}

/*
 * Every block is decoded, also for streams refused or ended, because the
 * decoder's table must follow the peer's encoder block by block.
 */
void
header_block_done(RestApiH2 *h)
{
    uint32      id = h->hb_stream;
    const uint8 *blk = (const uint8 *) h->hb.data;
    int         rc;
    H2Stream   *s;

    // Lets handle_frame accept other frame types again. The bytes in h->hb stay valid, as the
    // buffer is reset only by the next HEADERS.
    h->hb_stream = 0;
    s = find_stream(h, id);
    if (s != NULL)
    {
        /* trailers */
        if (s->end_stream)
        {
            conn_error(h, H2_STREAM_CLOSED, "HEADERS on a half-closed stream");
            return;
        }
        rc = hpack_decode(&h->hpack, blk, h->hb.len, kMaxHeaderList, ignore_field, NULL);
        if (rc != 0)
        {
            block_error(h, rc, "invalid header block");
            return;
        }
        // A second HEADERS on a stream can only be trailers, and those must end it. The test comes
        // after decoding, so resetting this stream does not upset the others.
        if (!h->hb_end_stream)
        {
            stream_error(h, s, H2_PROTOCOL_ERROR);
            return;
        }
        s->end_stream = true;
        finish_request(h, s);
        return;
    }

    // Stream ids only go up: after stream 5, a HEADERS on stream 3 is an error even if 3 was never
    // used.
    if (id <= h->last_stream_id)
    {
        conn_error(h, H2_PROTOCOL_ERROR, "HEADERS on a closed stream");
        return;
    }
    // Recorded before a slot is sought, so that a refused stream counts as closed. DATA already on
    // its way for it is then dropped quietly instead of being treated as an error on an idle
    // stream.
    h->last_stream_id = id;

    // s is still NULL from the failed lookup and stays so when every slot is taken.
    for (H2Stream &slot : h->streams)
        if (!slot.in_use)
        {
            s = &slot;
            break;
        }
    if (s == NULL)
    {
        // REFUSED_STREAM tells the client that the request was not processed and may be repeated.
        rc = hpack_decode(&h->hpack, blk, h->hb.len, kMaxHeaderList, ignore_field, NULL);
        if (rc != 0)
            block_error(h, rc, "header list too large");
        else
            send_rst_stream(h, id, H2_REFUSED_STREAM);
        return;
    }

    // Clears the flags and texts of the slot's last request. A free slot holds no body, so no
    // memory is lost.
    memset(s, 0, sizeof(*s));
    s->in_use = true;
    s->id = id;
    h->stream_progress = GetCurrentTimestamp();
    s->recv_window = kStreamWindow;
    s->send_window = h->peer_initial_window;

    rc = hpack_decode(&h->hpack, blk, h->hb.len, kMaxHeaderList, request_field, s);
    if (rc != 0)
    {
        stream_free(h, s);
        block_error(h, rc, "header list too large");
        return;
    }
    // Set before check_request, which uses it to decide whether the request is already complete.
    s->end_stream = h->hb_end_stream;
    if (s->malformed || !s->have_method || !s->have_scheme || !s->have_path)
    {
        stream_error(h, s, H2_PROTOCOL_ERROR);
        return;
    }
    check_request(h, s);
}

void
append_header_block(RestApiH2 *h, const uint8 *frag, int len, bool end_headers)
{
    // Counts all fragments together: four of 16384 bytes just fit, and one more byte ends the
    // connection.
    if (h->hb.len + len > kMaxHeaderBlock)
    {
        conn_error(h, H2_ENHANCE_YOUR_CALM, "header block too large");
        return;
    }
    appendBinaryStringInfo(&h->hb, frag, len);
    if (end_headers)
        header_block_done(h);
}

/* Returns false when the data ended the stream's request with an answer. */
bool
append_body(RestApiH2 *h, H2Stream *s, const uint8 *data, int len)
{
    // The 5 extra bytes are the flag and length in front of the message, so a message of exactly
    // the maximum size still fits.
    int64       limit = (int64) request_limit() + 5;

    if (s->body_len + len > limit)
    {
        h2_respond(h, s, 200, 8, scratch_printf(h, "gRPC message exceeds wirehall.max_body_size (%d kB)",
                                                restapi_max_body_size));
        return false;
    }
    // All streams of the connection together may hold two bodies of full size. This stream alone
    // gets the error; the others keep their bytes.
    if (h->buffered + len > 2 * limit)
    {
        h2_respond(h, s, 200, 8, "too many concurrent request bytes on this connection");
        return false;
    }
    if (len > 0)
    {
        if (s->body_len + len > s->body_cap)
        {
            // Doubling keeps the number of copies low: 100 bytes get a buffer of 16384, and one
            // byte beyond that makes it 32768. Capping at limit cannot make the buffer too small,
            // because body_len + len was checked against limit above.
            int64       cap = Max((int64) s->body_cap * 2, (int64) s->body_len + len);

            cap = Max(cap, (int64) 16384);
            cap = Min(cap, limit);
            if (s->body == NULL)
                s->body = (char *) MemoryContextAlloc(h->cxt, (Size) cap);
            else
                s->body = (char *) repalloc(s->body, (Size) cap);
            s->body_cap = (int) cap;
        }
        memcpy(s->body + s->body_len, data, len);
        s->body_len += len;
        h->buffered += len;
    }
    // The declared length is known after 5 bytes, so a message that is too large is refused
    // without waiting for its upload.
    if (s->body_len >= 5 && get32((const uint8 *) s->body + 1) > (uint32) request_limit())
    {
        h2_respond(h, s, 200, 8, scratch_printf(h, "gRPC message exceeds wirehall.max_body_size (%d kB)",
                                                restapi_max_body_size));
        return false;
    }
    return true;
}

/* ---- frames ---- */

void
on_data(RestApiH2 *h, uint8 flags, uint32 id, const uint8 *p, int len)
{
    const uint8 *data = p;
    int         dlen = len;
    H2Stream   *s;

    if (id == 0)
    {
        conn_error(h, H2_PROTOCOL_ERROR, "DATA on stream 0");
        return;
    }
    if (flags & FLAG_PADDED)
    {
        if (len == 0)
        {
            conn_error(h, H2_FRAME_SIZE_ERROR, "DATA too short");
            return;
        }
        // The pad length byte itself is part of the payload: with len 10 a padding of 9 is still
        // valid and leaves no data.
        if (p[0] > len - 1)
        {
            conn_error(h, H2_PROTOCOL_ERROR, "DATA padding exceeds payload");
            return;
        }
        data = p + 1;
        dlen = len - 1 - p[0];
    }
    // Flow control counts the whole payload with its padding, so len is used here and not dlen.
    if (len > h->conn_recv_window)
    {
        conn_error(h, H2_FLOW_CONTROL_ERROR, "connection window exceeded");
        return;
    }
    // Charged before the stream is looked up. Bytes for a closed stream also used up the client's
    // window and must be given back later, or the connection would slowly run dry.
    h->conn_recv_window -= len;
    h->conn_recv_unacked += (uint32) len;

    s = find_stream(h, id);
    if (s == NULL)
    {
        if (id > h->last_stream_id)
            conn_error(h, H2_PROTOCOL_ERROR, "DATA on an idle stream");
        /* otherwise a closed stream: dropped, but the window is charged */
        return;
    }
    if (s->end_stream)
    {
        stream_error(h, s, H2_STREAM_CLOSED);
        return;
    }
    if (len > s->recv_window)
    {
        stream_error(h, s, H2_FLOW_CONTROL_ERROR);
        return;
    }
    s->recv_window -= len;
    s->recv_unacked += (uint32) len;
    /* padding alone does not move a request on */
    if (dlen > 0)
        h->stream_progress = GetCurrentTimestamp();
    // The stream has been answered and may already be free, so END_STREAM must not be looked at
    // any more.
    if (!append_body(h, s, data, dlen))
        return;
    if (flags & FLAG_END_STREAM)
    {
        s->end_stream = true;
        finish_request(h, s);
    }
}

void
on_headers(RestApiH2 *h, uint8 flags, uint32 id, const uint8 *p, int len)
{
    int         off = 0;
    int         pad = 0;

    // Clients open streams with odd ids; 0 is the connection itself.
    if (id == 0 || id % 2 == 0)
    {
        conn_error(h, H2_PROTOCOL_ERROR, "HEADERS on an invalid stream id");
        return;
    }
    if (flags & FLAG_PADDED)
    {
        if (len == 0)
        {
            conn_error(h, H2_FRAME_SIZE_ERROR, "HEADERS too short");
            return;
        }
        pad = p[0];
        off = 1;
    }
    if (flags & FLAG_PRIORITY)
    {
        // Four bytes of dependency and one of weight. They are checked and skipped, as answers are
        // not ordered by priority.
        if (len - off < 5)
        {
            conn_error(h, H2_FRAME_SIZE_ERROR, "HEADERS too short");
            return;
        }
        if ((get32(p + off) & 0x7fffffff) == id)
        {
            conn_error(h, H2_PROTOCOL_ERROR, "stream depends on itself");
            return;
        }
        off += 5;
    }
    // Tested after the optional fields are taken off: with len 20, the pad byte and the priority
    // fields use 6, so padding may be at most 14.
    if (pad > len - off)
    {
        conn_error(h, H2_PROTOCOL_ERROR, "HEADERS padding exceeds payload");
        return;
    }
    // While this is not 0, handle_frame accepts nothing but CONTINUATION for the same stream.
    h->hb_stream = id;
    h->hb_since = GetCurrentTimestamp();
    // CONTINUATION has no END_STREAM flag, so the one from HEADERS is kept until the block is
    // complete.
    h->hb_end_stream = (flags & FLAG_END_STREAM) != 0;
    resetStringInfo(&h->hb);
    append_header_block(h, p + off, len - off - pad, (flags & FLAG_END_HEADERS) != 0);
}

void
on_settings(RestApiH2 *h, uint8 flags, uint32 id, const uint8 *p, int len)
{
    if (id != 0)
    {
        conn_error(h, H2_PROTOCOL_ERROR, "SETTINGS on a stream");
        return;
    }
    if (flags & FLAG_ACK)
    {
        if (len != 0)
            conn_error(h, H2_FRAME_SIZE_ERROR, "SETTINGS ACK with payload");
        return;
    }
    // Each entry has a two-byte identifier and a four-byte value; an empty frame is valid.
    if (len % 6 != 0)
    {
        conn_error(h, H2_FRAME_SIZE_ERROR, "SETTINGS length");
        return;
    }
    for (int i = 0; i < len; i += 6)
    {
        uint16      ident = (uint16) ((p[i] << 8) | p[i + 1]);
        uint32      value = get32(p + i + 2);

        switch (ident)
        {
            case 4:             /* INITIAL_WINDOW_SIZE */
                if (value > kMaxWindow)
                {
                    conn_error(h, H2_FLOW_CONTROL_ERROR, "SETTINGS_INITIAL_WINDOW_SIZE");
                    return;
                }
                for (H2Stream &s : h->streams)
                {
                    if (!s.in_use)
                        continue;
                    // Open streams move by the difference between the new and the old value. A
                    // stream with 65530 bytes left of 65535 goes to -5 when the new value is 0,
                    // and then waits until credit makes it positive again.
                    s.send_window += (int64) value - h->peer_initial_window;
                    if (s.send_window > kMaxWindow)
                    {
                        conn_error(h, H2_FLOW_CONTROL_ERROR, "stream window overflow");
                        return;
                    }
                }
                // Updated after the loop, which needs the old value for the difference. Streams
                // opened later start from the new one.
                h->peer_initial_window = value;
                break;
            case 5:             /* MAX_FRAME_SIZE */
                if (value < 16384 || value > 16777215)
                {
                    conn_error(h, H2_PROTOCOL_ERROR, "SETTINGS_MAX_FRAME_SIZE");
                    return;
                }
                h->peer_max_frame = value;
                break;
            case 2:             /* ENABLE_PUSH */
                if (value > 1)
                {
                    conn_error(h, H2_PROTOCOL_ERROR, "SETTINGS_ENABLE_PUSH");
                    return;
                }
                // The server never pushes, so the value is only validated.
                break;
            default:
                break;
        }
    }
    h->settings_received = true;
    queue_frame(h, FRAME_SETTINGS, FLAG_ACK, 0, NULL, 0);
    // A larger initial window may let answers that were waiting continue.
    flush_pending(h);
}

void
on_window_update(RestApiH2 *h, uint32 id, const uint8 *p, int len)
{
    uint32      inc;
    H2Stream   *s;

    if (len != 4)
    {
        conn_error(h, H2_FRAME_SIZE_ERROR, "WINDOW_UPDATE length");
        return;
    }
    inc = get32(p) & 0x7fffffff;
    if (id == 0)
    {
        if (inc == 0)
        {
            conn_error(h, H2_PROTOCOL_ERROR, "WINDOW_UPDATE of 0");
            return;
        }
        // inc is below 2^31 and the window was within kMaxWindow, so the int64 sum is exact and
        // can be checked afterwards.
        h->conn_send_window += inc;
        if (h->conn_send_window > kMaxWindow)
        {
            conn_error(h, H2_FLOW_CONTROL_ERROR, "connection window overflow");
            return;
        }
        flush_pending(h);
        return;
    }
    s = find_stream(h, id);
    if (s == NULL)
    {
        if (id > h->last_stream_id)
            conn_error(h, H2_PROTOCOL_ERROR, "WINDOW_UPDATE on an idle stream");
        // An update for a closed stream is normal: the client may have sent it before it saw the
        // end of the answer.
        return;
    }
    if (inc == 0)
    {
        stream_error(h, s, H2_PROTOCOL_ERROR);
        return;
    }
    s->send_window += inc;
    // Overflow of one stream's window resets that stream; for the connection's window it ends
    // everything.
    if (s->send_window > kMaxWindow)
    {
        stream_error(h, s, H2_FLOW_CONTROL_ERROR);
        return;
    }
    if (s->resp_pending)
        stream_flush(h, s);
}

// Two gates come before the dispatch, in this order: the client's first frame must be its
// SETTINGS, and an open header block must be continued before anything else. Any handler may end
// the connection or free a stream, so nothing here is used after a handler returns.
void
handle_frame(RestApiH2 *h, uint8 type, uint8 flags, uint32 id, const uint8 *p, int len)
{
    H2Stream   *s;

    if (!h->settings_received)
    {
        if (type != FRAME_SETTINGS || (flags & FLAG_ACK))
        {
            conn_error(h, H2_PROTOCOL_ERROR, "expected SETTINGS after the preface");
            return;
        }
        if (id != 0)
        {
            conn_error(h, H2_PROTOCOL_ERROR, "SETTINGS on a stream");
            return;
        }
    }

    if (h->hb_stream != 0)
    {
        if (type != FRAME_CONTINUATION || id != h->hb_stream)
            conn_error(h, H2_PROTOCOL_ERROR, "expected CONTINUATION");
        else
            append_header_block(h, p, len, (flags & FLAG_END_HEADERS) != 0);
        return;
    }

    switch (type)
    {
        case FRAME_DATA:
            on_data(h, flags, id, p, len);
            break;
        case FRAME_HEADERS:
            on_headers(h, flags, id, p, len);
            break;
        case FRAME_PRIORITY:
            if (id == 0)
                conn_error(h, H2_PROTOCOL_ERROR, "PRIORITY on stream 0");
            else if (len != 5)
            {
                // A PRIORITY frame of the wrong size harms only its own stream, which need not be
                // open. One of the right size has no effect.
                s = find_stream(h, id);
                if (s != NULL)
                    stream_error(h, s, H2_FRAME_SIZE_ERROR);
                else
                    send_rst_stream(h, id, H2_FRAME_SIZE_ERROR);
            }
            break;
        case FRAME_RST_STREAM:
            if (id == 0)
                conn_error(h, H2_PROTOCOL_ERROR, "RST_STREAM on stream 0");
            else if (len != 4)
                conn_error(h, H2_FRAME_SIZE_ERROR, "RST_STREAM length");
            else if (id > h->last_stream_id)
                conn_error(h, H2_PROTOCOL_ERROR, "RST_STREAM on an idle stream");
            else if ((s = find_stream(h, id)) != NULL)
                stream_free(h, s);
            break;
        case FRAME_SETTINGS:
            on_settings(h, flags, id, p, len);
            break;
        case FRAME_PUSH_PROMISE:
            conn_error(h, H2_PROTOCOL_ERROR, "PUSH_PROMISE from a client");
            break;
        case FRAME_PING:
            if (id != 0)
                conn_error(h, H2_PROTOCOL_ERROR, "PING on a stream");
            else if (len != 8)
                conn_error(h, H2_FRAME_SIZE_ERROR, "PING length");
            else if (!(flags & FLAG_ACK))
                queue_frame(h, FRAME_PING, FLAG_ACK, 0, p, 8);
            break;
        case FRAME_GOAWAY:
            if (id != 0)
                conn_error(h, H2_PROTOCOL_ERROR, "GOAWAY on a stream");
            else if (len < 8)
                conn_error(h, H2_FRAME_SIZE_ERROR, "GOAWAY length");
            /* a client's GOAWAY does not end our side */
            break;
        case FRAME_WINDOW_UPDATE:
            on_window_update(h, id, p, len);
            break;
        case FRAME_CONTINUATION:
            conn_error(h, H2_PROTOCOL_ERROR, "unexpected CONTINUATION");
            break;
        default:
            break;              /* unknown frame types are ignored (RFC 7540 section 4.1) */
    }
}

/* Returns the number of input bytes consumed. */
int
process_input(RestApiH2 *h)
{
    int         pos = 0;

    if (h->state == H2_STATE_PREFACE)
    {
        // Compares as much of the preface as has arrived, so a client speaking HTTP/1.1 is
        // recognized at the first byte that differs. A correct but incomplete preface consumes
        // nothing and is compared again after the next read.
        int         n = Min(h->in_len, kPrefaceLen);

        if (memcmp(h->in, kPreface, n) != 0)
        {
            ereport(LOG,
                    (errmsg("wirehall: client on the OTLP/gRPC port did not send the HTTP/2 preface (the gRPC receiver speaks HTTP/2 with prior knowledge, TLS if wirehall.ssl is on)")));
            conn_error(h, H2_PROTOCOL_ERROR, "expected the HTTP/2 connection preface");
            return h->in_len;
        }
        if (n < kPrefaceLen)
            return 0;
        h->state = H2_STATE_OPEN;
        pos = kPrefaceLen;
    }

    // The state is tested again for each frame, because a handler may have called conn_error,
    // after which the remaining input must not be handled.
    while (h->state == H2_STATE_OPEN && h->in_len - pos >= 9)
    {
        const uint8 *f = h->in + pos;
        int         len = (f[0] << 16) | (f[1] << 8) | f[2];

        // Checked before waiting for the payload, since a frame this large might never fit into
        // the input buffer.
        if (len > kMaxFrame)
        {
            conn_error(h, H2_FRAME_SIZE_ERROR, "frame larger than SETTINGS_MAX_FRAME_SIZE");
            break;
        }
        // An incomplete frame is left for restapi_h2_read to move to the front of the buffer.
        if (h->in_len - pos < 9 + len)
            break;
        handle_frame(h, f[3], f[4], get32(f + 5) & 0x7fffffff, f + 9, len);
        pos += 9 + len;
    }

    if (h->state == H2_STATE_OPEN)
    {
        /* windows are reopened in bulk, once per read batch */
        if (h->conn_recv_unacked >= kUpdateThreshold)
        {
            queue_u32_frame(h, FRAME_WINDOW_UPDATE, 0, h->conn_recv_unacked);
            // conn_recv_window plus conn_recv_unacked is always kConnWindow. After 20000 bytes the
            // window is 16757216, and giving them back restores 16777216. The streams keep the
            // same rule with kStreamWindow.
            h->conn_recv_window += h->conn_recv_unacked;
            h->conn_recv_unacked = 0;
        }
        for (H2Stream &s : h->streams)
        {
            // A stream whose client side has ended receives no more data and needs no credit.
            if (!s.in_use || s.end_stream || s.recv_unacked < kUpdateThreshold)
                continue;
            queue_u32_frame(h, FRAME_WINDOW_UPDATE, s.id, s.recv_unacked);
            s.recv_window += s.recv_unacked;
            s.recv_unacked = 0;
        }
    }
    // On a closing connection the rest of the input is reported as consumed and thus thrown away.
    return h->state == H2_STATE_CLOSING ? h->in_len : pos;
}

} // namespace

void
restapi_h2_init(RestApiConn *conn)
{
    // One context per connection, under TopMemoryContext because the connection outlives any
    // single request or transaction.
    MemoryContext cxt = AllocSetContextCreate(TopMemoryContext, "restapi h2 connection",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    RestApiH2  *h = (RestApiH2 *) palloc0(sizeof(RestApiH2));
    uint8       settings[18];

    h->cxt = cxt;
    h->scratch = AllocSetContextCreate(cxt, "restapi h2 scratch", ALLOCSET_DEFAULT_SIZES);
    h->state = H2_STATE_PREFACE;
    h->in = (uint8 *) palloc(kInBuf);
    initStringInfo(&h->out);
    initStringInfo(&h->hb);
    hpack_decoder_init(&h->hpack);
    h->conn_recv_window = kConnWindow;
    // Until the client says otherwise, both send windows have the protocol's default of 65535.
    // SETTINGS changes only the windows of streams; this one grows only by WINDOW_UPDATE.
    h->conn_send_window = kDefaultWindow;
    h->peer_initial_window = kDefaultWindow;
    h->peer_max_frame = kMaxFrame;

    /* MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_HEADER_LIST_SIZE */
    const uint32 values[3][2] = {{3, H2_MAX_STREAMS}, {4, (uint32) kStreamWindow},
                                 {6, kMaxHeaderList}};

    for (int i = 0; i < 3; i++)
    {
        settings[i * 6] = (uint8) (values[i][0] >> 8);
        settings[i * 6 + 1] = (uint8) values[i][0];
        put32(settings + i * 6 + 2, values[i][1]);
    }
    // The server's SETTINGS must be the first frame it sends, so it is queued before the window
    // update. Nothing is written to the socket yet.
    queue_frame(h, FRAME_SETTINGS, 0, 0, settings, sizeof(settings));
    // SETTINGS cannot enlarge the connection's receive window, so the difference, 16711681 bytes,
    // is granted here to match the conn_recv_window set above.
    queue_u32_frame(h, FRAME_WINDOW_UPDATE, 0, (uint32) (kConnWindow - kDefaultWindow));
    MemoryContextSwitchTo(old);

    /* HTTP/2 keeps its own input buffer */
    if (conn->read_buf != NULL)
        pfree(conn->read_buf);
    conn->read_buf = NULL;
    conn->read_len = conn->read_cap = 0;
    conn->h2 = h;
}

uint32
restapi_h2_wait_events(RestApiConn *conn)
{
    RestApiH2  *h = conn->h2;
    int         pending = h->out.len - h->out_pos;

    // A closing connection wants no more input, just the chance to send what is left.
    if (h->state == H2_STATE_CLOSING)
        return pending > 0 ? WL_SOCKET_WRITEABLE : 0;
    if (pending >= kPauseOutput)
        return WL_SOCKET_WRITEABLE;     /* reading pauses until the client reads */
    if (pending == 0)
        return WL_SOCKET_READABLE;
    return WL_SOCKET_READABLE | WL_SOCKET_WRITEABLE;
}

bool
restapi_h2_read(RestApiConn *conn)
{
    RestApiH2  *h = conn->h2;

    if (h->state != H2_STATE_CLOSING)
    {
        // There is always room: process_input leaves at most part of a preface or part of one
        // frame, less than 9 + kMaxFrame bytes.
        ssize_t     n = restapi_conn_recv(conn, h->in + h->in_len, (size_t) (kInBuf - h->in_len));
        MemoryContext old;
        int         used;

        if (n == 0)
            return false;
        if (n < 0)
            return would_block();
        h->in_len += (int) n;

        old = MemoryContextSwitchTo(h->cxt);
        used = process_input(h);
        MemoryContextSwitchTo(old);
        // The unread rest moves to the front so that the next frame header starts at h->in. The
        // ranges can overlap, hence memmove.
        if (used < h->in_len)
            memmove(h->in, h->in + used, h->in_len - used);
        h->in_len -= used;
        // Reset only after the whole batch, when the texts made in scratch have been copied into
        // h->out.
        MemoryContextReset(h->scratch);
    }
    else
        h->in_len = 0;

    // Checked after the input is handled, as even small frames such as PING make output that a
    // client may leave unread.
    if (h->out.len - h->out_pos > kDropOutput)
    {
        ereport(DEBUG1, (errmsg("wirehall: HTTP/2 client is not reading its responses, closing")));
        return false;
    }
    // Answers are tried at once instead of waiting for the socket to report that it is writable.
    return restapi_h2_write(conn);
}

bool
restapi_h2_write(RestApiConn *conn)
{
    RestApiH2  *h = conn->h2;

    while (h->out_pos < h->out.len)
    {
        ssize_t     n = restapi_conn_send(conn, h->out.data + h->out_pos,
                                          (size_t) (h->out.len - h->out_pos));

        if (n > 0)
        {
            h->out_pos += (int) n;
            continue;
        }
        if (n < 0 && would_block())
        {
            // Drops the part already sent once it passes 65536 bytes, so the buffer does not keep
            // growing behind a slow client. Shorter sent parts stay, to avoid moving memory at
            // each partial write.
            if (h->out_pos > 65536)
            {
                memmove(h->out.data, h->out.data + h->out_pos, h->out.len - h->out_pos);
                h->out.len -= h->out_pos;
                h->out.data[h->out.len] = '\0';
                h->out_pos = 0;
            }
            return true;
        }
        return false;
    }

    if (h->out.maxlen > 65536)
    {
        // A buffer enlarged by a burst is replaced by a small one. initStringInfo allocates in the
        // current context, so h->cxt must be current or the new buffer could vanish with the
        // caller's context.
        MemoryContext old = MemoryContextSwitchTo(h->cxt);

        pfree(h->out.data);
        initStringInfo(&h->out);
        MemoryContextSwitchTo(old);
    }
    else
        resetStringInfo(&h->out);
    h->out_pos = 0;
    // False after a connection error, but only here, with the output drained, so the GOAWAY gets
    // out before the connection ends.
    return h->state != H2_STATE_CLOSING;
}

void
restapi_h2_free(RestApiConn *conn)
{
    RestApiH2  *h = conn->h2;

    // Makes the call harmless for a connection without HTTP/2 state and for a second call, since
    // the pointer is cleared before the memory goes.
    if (h == NULL)
        return;
    conn->h2 = NULL;
    /* streams, buffers and the decoder's table all live in this context */
    MemoryContextDelete(h->cxt);
}
