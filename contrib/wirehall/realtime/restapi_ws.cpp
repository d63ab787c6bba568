/*
 * restapi_ws.cpp: WebSocket connections of the gateway worker (RFC 6455).
 * Validates and performs the upgrade on /realtime/v1/websocket, then owns
 * the upgraded connection: its input buffer and frame reader, its output
 * queue with the back-pressure limit, and the close handshake.
 *
 * The event loop never reads or writes an upgraded socket itself; it asks
 * restapi_ws_wait_events what to wait for and calls back on events. Bytes
 * move only through restapi_conn_recv and restapi_conn_send, so TLS works
 * unchanged. Must never let one peer hold unbounded memory: input is
 * bounded by the message limit, output by wirehall.realtime_max_buffer, and
 * a peer that does not read is dropped rather than waited for.
 *
 * Complete messages go to the connection's realtime client. Upgraded
 * connections may hold only part of the worker's slots, so clients that
 * open WebSockets (even idle ones without credentials) can never lock
 * plain HTTP clients out of the gateway.
 */
#include "restapi_realtime.h"
#include "restapi_settings.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include "common/base64.h"
#include "common/cryptohash.h"
#include "common/sha1.h"
#include "storage/waiteventset.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/timestamp.h"
}

static void restapi_ws_close(RestApiWs *ws, int code, const char *reason);

namespace {

constexpr size_t kInStart = 16384;
constexpr size_t kOutStart = 4096;
constexpr size_t kShrinkAbove = 65536;
constexpr size_t kControlRoom = 1024;
constexpr size_t kCompressMin = 128;
constexpr size_t kReasonMax = 123;
constexpr int kLingerMs = 1000;
constexpr size_t kDiscardChunk = 8192;
constexpr size_t kMaxFrameHeader = 14;

constexpr uint8 kOpText = 1;
constexpr uint8 kOpClose = 8;
constexpr uint8 kOpPong = 10;
constexpr uint8 kRsv1 = 0x40;

const char kUpgradePath[] = "/realtime/v1/websocket";

/* Upgraded connections alive in this worker. */
int         ws_count = 0;

/*
 * WebSocket connections may hold their share of the slots; the rest stays
 * for HTTP requests, which end and free their slot.
 */
int
ws_slot_limit(void)
{
    return restapi_shared_slot_limit();
}
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/*
 * The server's SHA-1 registers its hash object with the current resource
 * owner, which the worker does not have between transactions.
 */
ResourceOwner ws_owner = NULL;

size_t
ws_max_message(void)
{
    return (size_t) rt_max_message_kb * 1024;
}

size_t
ws_max_buffer(void)
{
    return (size_t) rt_max_buffer_kb * 1024;
}

RestApiResponse *
ws_http_error(int status, const char *message)
{
    return restapi_error_response(status, message);
}

bool
would_block(void)
{
    return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR;
}

/* 16 random bytes in Base64: 22 characters and the padding "==". */
bool
key_valid(const char *key)
{
    uint8       raw[18];

    if (strlen(key) != 24 || key[22] != '=' || key[23] != '=')
        return false;
    return pg_b64_decode(key, 24, raw, sizeof(raw)) == 16;
}

/* Writes the Sec-WebSocket-Accept value; NULL, or the refusal's message. */
const char *
accept_value(const char *key, char *out, int outlen)
{
    uint8       digest[SHA1_DIGEST_LENGTH];
    pg_cryptohash_ctx *ctx;
    ResourceOwner save = CurrentResourceOwner;
    bool        ok;
    int         n;

    if (ws_owner == NULL)
        ws_owner = ResourceOwnerCreate(NULL, "restapi websocket");
    CurrentResourceOwner = ws_owner;
    ctx = pg_cryptohash_create(PG_SHA1);
    CurrentResourceOwner = save;
    if (ctx == NULL)
        return "SHA-1 failed";
    ok = pg_cryptohash_init(ctx) == 0 &&
        pg_cryptohash_update(ctx, (const uint8 *) key, strlen(key)) == 0 &&
        pg_cryptohash_update(ctx, (const uint8 *) kAcceptGuid, sizeof(kAcceptGuid) - 1) == 0 &&
        pg_cryptohash_final(ctx, digest, sizeof(digest)) == 0;
    pg_cryptohash_free(ctx);
    if (!ok)
        return "SHA-1 failed";

    n = pg_b64_encode(digest, sizeof(digest), out, outlen - 1);
    if (n < 0)
        return "base64 failed";
    out[n] = '\0';
    return NULL;
}

void
out_append(RestApiWs *ws, const void *data, size_t len)
{
    if (ws->out_len + len > ws->out_cap)
    {
        size_t      cap = ws->out_cap;

        while (cap < ws->out_len + len)
            cap *= 2;
        ws->out = (char *) repalloc_huge(ws->out, cap);
        ws->out_cap = cap;
    }
    memcpy(ws->out + ws->out_len, data, len);
    ws->out_len += len;
}

/*
 * Appends one frame. A peer that lets its queue pass the limit is dropped:
 * waiting for it would let one slow reader hold memory without bound.
 * Control frames get a little room beyond the limit so that a pong or a
 * close still fits behind a full queue of data.
 */
bool
ws_queue(RestApiWs *ws, uint8 opcode, const char *data, size_t len, bool control)
{
    uint8       hdr[10];
    int         hlen = ws_frame_header(hdr, opcode, len);
    size_t      limit = ws_max_buffer() + (control ? kControlRoom : 0);
    size_t      queued = ws->out_len - ws->out_pos;

    if (ws->dead)
        return false;
    if (queued + hlen + len > limit)
    {
        restapi_ws_kill(ws, LOG, "client too slow: write buffer full (wirehall.realtime_max_buffer)");
        return false;
    }
    /* written bytes stay in front until room is needed */
    if (ws->out_pos > 0 && ws->out_len + hlen + len > ws->out_cap)
    {
        memmove(ws->out, ws->out + ws->out_pos, queued);
        ws->out_len = queued;
        ws->out_pos = 0;
    }
    out_append(ws, hdr, hlen);
    if (len > 0)
        out_append(ws, data, len);
    return true;
}

const char *
inflate_reason(int code)
{
    if (code == 1009)
        return "message too big";
    if (code == 1007)
        return "invalid compressed data or UTF-8";
    return "decompression failed";
}

/* One complete message: inflated and checked, then handed on. */
void
ws_deliver(RestApiWs *ws, const WsEvent *ev)
{
    MemoryContext old = MemoryContextSwitchTo(ws->cxt);
    char       *inflated = NULL;
    size_t      len = ev->len;

    if (ev->compressed)
    {
        int         rc = ws_pmd_inflate(ev->data, ev->len, ws_max_message(), &inflated, &len);

        if (rc != 0)
        {
            restapi_ws_close(ws, rc, inflate_reason(rc));
            MemoryContextSwitchTo(old);
            return;
        }
        if (ev->opcode == kOpText && !ws_utf8_valid(inflated, len))
        {
            pfree(inflated);
            restapi_ws_close(ws, 1007, "invalid compressed data or UTF-8");
            MemoryContextSwitchTo(old);
            return;
        }
    }

    if (ws->rt != NULL &&
        !rt_client_message(ws->rt, inflated != NULL ? inflated : ev->data, len,
                           ev->opcode != kOpText))
        restapi_ws_close(ws, 1011, "internal error");

    if (inflated != NULL)
        pfree(inflated);
    MemoryContextSwitchTo(old);
}

void
ws_process_input(RestApiWs *ws)
{
    size_t      pos = 0;

    while (!ws->closing && !ws->dead && pos < ws->in_len)
    {
        WsEvent     ev;
        int         n = ws_reader_next(&ws->reader, ws->in + pos, ws->in_len - pos, &ev);

        if (n == 0)
            break;
        if (n < 0)
        {
            restapi_ws_close(ws, ev.close_code,
                             ev.close_code == 1007 ? "invalid UTF-8" :
                             ev.close_code == 1009 ? "message too big" : "protocol error");
            break;
        }
        pos += (size_t) n;
        switch (ev.type)
        {
            case WS_EV_PING:
                (void) ws_queue(ws, kOpPong, ev.data, ev.len, true);
                break;
            case WS_EV_CLOSE:
                {
                    char        code[2];

                    code[0] = (char) (ev.close_code >> 8);
                    code[1] = (char) ev.close_code;
                    /* no linger: the socket closes once the echo is out */
                    (void) ws_queue(ws, kOpClose, code, ev.close_code == 1005 ? 0 : 2, true);
                    ws->closing = true;
                }
                break;
            case WS_EV_MESSAGE:
                ws_deliver(ws, &ev);
                break;
            default:
                break;
        }
    }

    if (ws->closing || ws->dead)
        ws->in_len = 0;
    else if (pos > 0)
    {
        memmove(ws->in, ws->in + pos, ws->in_len - pos);
        ws->in_len -= pos;
    }
    if (ws->in_len == 0 && ws->in_cap > kShrinkAbove)
    {
        pfree(ws->in);
        ws->in = (uint8 *) MemoryContextAlloc(ws->cxt, kInStart);
        ws->in_cap = kInStart;
    }
}

} // namespace

bool
restapi_ws_is_upgrade_path(const char *path)
{
    return strcmp(path, kUpgradePath) == 0;
}

RestApiResponse *
restapi_ws_upgrade(RestApiConn *conn, RestApiRequest *req)
{
    const char *raw = conn->read_buf;
    int         hlen = conn->header_len;
    char       *upgrade;
    char       *connection;
    char       *version;
    char       *key;
    char        accept[32];
    const char *err;
    char       *extensions = NULL;
    int         wbits = 0;
    MemoryContext cxt;
    RestApiWs  *ws;
    char       *head;

    if (!rt_enabled)
        return ws_http_error(404, "realtime is disabled (wirehall.realtime)");
    if (strcmp(req->method, "GET") != 0)
        return ws_http_error(405, "the realtime endpoint needs a WebSocket upgrade (GET)");
    if (ws_count >= ws_slot_limit())
        return ws_http_error(503, "too many realtime connections (wirehall.max_connections)");
    if (raw == NULL || hlen < 1)
        return ws_http_error(400, "malformed HTTP request");

    upgrade = ws_header_value(raw, hlen, "Upgrade");
    connection = ws_header_value(raw, hlen, "Connection");
    version = ws_header_value(raw, hlen, "Sec-WebSocket-Version");
    key = ws_header_value(raw, hlen, "Sec-WebSocket-Key");
    if (!ws_header_has_token(upgrade, "websocket") || !ws_header_has_token(connection, "upgrade"))
        return ws_http_error(400, "expected a WebSocket upgrade request");
    if (version == NULL || strcmp(version, "13") != 0)
        return ws_http_error(400, "unsupported Sec-WebSocket-Version (13 required)");
    if (key == NULL || !key_valid(key))
        return ws_http_error(400, "invalid Sec-WebSocket-Key");
    if ((err = accept_value(key, accept, sizeof(accept))) != NULL)
        return ws_http_error(500, err);

    if (rt_compression && ws_pmd_compiled())
        extensions = ws_pmd_negotiate(raw, hlen, &wbits);

    cxt = AllocSetContextCreate(TopMemoryContext, "restapi websocket", ALLOCSET_DEFAULT_SIZES);
    ws = (RestApiWs *) MemoryContextAllocZero(cxt, sizeof(RestApiWs));
    ws->conn = conn;
    ws->cxt = cxt;
    ws->in = (uint8 *) MemoryContextAlloc(cxt, kInStart);
    ws->in_cap = kInStart;
    ws->out = (char *) MemoryContextAlloc(cxt, kOutStart);
    ws->out_cap = kOutStart;
    ws->reader.cxt = cxt;
    ws->reader.max_message = ws_max_message();
    ws->last_recv = GetCurrentTimestamp();
    if (extensions != NULL)
    {
        ws->reader.rsv1_ok = true;
        ws->pmd_wbits = wbits;
    }

    head = psprintf("HTTP/1.1 101 Switching Protocols\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: %s\r\n"
                    "%s%s%s"
                    "\r\n", accept,
                    extensions != NULL ? "Sec-WebSocket-Extensions: " : "",
                    extensions != NULL ? extensions : "",
                    extensions != NULL ? "\r\n" : "");
    out_append(ws, head, strlen(head));

    /* a client may send its first frame right behind the request */
    if (conn->read_len > hlen)
    {
        size_t      extra = (size_t) (conn->read_len - hlen);

        if (extra > ws->in_cap)
        {
            ws->in = (uint8 *) repalloc_huge(ws->in, extra);
            ws->in_cap = extra;
        }
        memcpy(ws->in, conn->read_buf + hlen, extra);
        ws->in_len = extra;
    }

    conn->ws = ws;
    conn->state = RESTAPI_CONN_READING;
    pfree(conn->read_buf);
    conn->read_buf = NULL;
    conn->read_len = conn->read_cap = 0;

    ws_count++;
    ws->rt = rt_client_open(ws, req->query);

    if (ws->in_len > 0)
        ws_process_input(ws);
    return NULL;
}

bool
restapi_ws_send(RestApiWs *ws, uint8 opcode, const char *data, size_t len)
{
    const char *zdata;
    size_t      zlen;

    if (ws->closing || ws->dead)
        return false;
    if (ws->pmd_wbits != 0 && len >= kCompressMin &&
        ws_pmd_deflate(data, len, ws->pmd_wbits, &zdata, &zlen))
        return ws_queue(ws, (uint8) (opcode | kRsv1), zdata, zlen, false);
    return ws_queue(ws, opcode, data, len, false);
}

static void
restapi_ws_close(RestApiWs *ws, int code, const char *reason)
{
    char        payload[2 + kReasonMax];
    size_t      rlen = 0;

    if (ws->closing || ws->dead)
        return;
    payload[0] = (char) (code >> 8);
    payload[1] = (char) code;
    if (reason != NULL)
    {
        rlen = Min(strlen(reason), kReasonMax);
        memcpy(payload + 2, reason, rlen);
    }
    (void) ws_queue(ws, kOpClose, payload, 2 + rlen, true);
    ws->closing = true;
    ws->linger_until = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), kLingerMs);
}

void
restapi_ws_kill(RestApiWs *ws, int elevel, const char *why)
{
    if (ws->dead)
        return;
    ereport(elevel, (errmsg("wirehall: dropping realtime connection: %s", why)));
    ws->dead = true;
}

TimestampTz
restapi_ws_last_recv(RestApiWs *ws)
{
    return ws->last_recv;
}

bool
restapi_ws_alive(RestApiWs *ws)
{
    return !ws->dead && !ws->closing;
}

uint32
restapi_ws_wait_events(RestApiConn *conn)
{
    RestApiWs  *ws = conn->ws;

    if (ws->dead)
        return 0;
    if (ws->out_pos < ws->out_len)
        return WL_SOCKET_READABLE | WL_SOCKET_WRITEABLE;
    if (!ws->closing)
        return WL_SOCKET_READABLE;
    if (ws->linger_until == 0)
        return 0;
    return GetCurrentTimestamp() < ws->linger_until ? WL_SOCKET_READABLE : 0;
}

/*
 * How long the loop may sleep before this connection's linger ends; -1 for
 * no limit. Without it a peer that never answers our close would keep its
 * slot until some other socket woke the loop.
 */
long
restapi_ws_wait_timeout(RestApiConn *conn, TimestampTz now)
{
    RestApiWs  *ws = conn->ws;

    if (ws->dead || !ws->closing || ws->linger_until == 0 || now >= ws->linger_until)
        return -1;
    return (long) ((ws->linger_until - now) / 1000) + 1;
}

bool
restapi_ws_read(RestApiConn *conn)
{
    RestApiWs  *ws = conn->ws;
    ssize_t     n;

    if (ws->dead)
        return false;
    if (ws->closing)
    {
        char        sink[kDiscardChunk];

        n = restapi_conn_recv(conn, sink, sizeof(sink));
        if (n == 0)
            return false;
        return n > 0 || would_block();
    }

    if (ws->in_len >= ws->in_cap)
    {
        size_t      limit = Max(ws_max_message() + kMaxFrameHeader, ws->in_len);
        size_t      cap = Min(ws->in_len * 2, limit);

        if (cap <= ws->in_len)
        {
            restapi_ws_close(ws, 1009, "message too big");
            return true;            /* the close frame still has to go out */
        }
        ws->in = (uint8 *) repalloc_huge(ws->in, cap);
        ws->in_cap = cap;
    }

    n = restapi_conn_recv(conn, ws->in + ws->in_len, ws->in_cap - ws->in_len);
    if (n == 0)
        return false;
    if (n < 0)
        return would_block();
    ws->in_len += (size_t) n;
    ws->last_recv = GetCurrentTimestamp();
    ws_process_input(ws);
    return !ws->dead;
}

bool
restapi_ws_write(RestApiConn *conn)
{
    RestApiWs  *ws = conn->ws;
    ssize_t     n;

    if (ws->dead)
        return false;
    if (ws->out_pos >= ws->out_len)
        return !ws->closing;

    n = restapi_conn_send(conn, ws->out + ws->out_pos, ws->out_len - ws->out_pos);
    if (n > 0)
    {
        ws->out_pos += (size_t) n;
        if (ws->out_pos < ws->out_len)
            return true;
        ws->out_len = ws->out_pos = 0;
        if (ws->out_cap > kShrinkAbove)
        {
            pfree(ws->out);
            ws->out = (char *) MemoryContextAlloc(ws->cxt, kOutStart);
            ws->out_cap = kOutStart;
        }
        /* our own close waits for the answer; an echoed close is the end */
        if (ws->closing)
            return ws->linger_until != 0;
        return true;
    }
    return n == 0 || would_block();
}

void
restapi_ws_free(RestApiConn *conn)
{
    RestApiWs  *ws = conn->ws;

    if (ws == NULL)
        return;
    conn->ws = NULL;
    /* marked dead first: nothing more is sent while its channels go */
    ws->dead = true;
    if (ws->rt != NULL)
    {
        rt_client_closed(ws->rt);
        ws->rt = NULL;
    }
    ws_count--;
    MemoryContextDelete(ws->cxt);
}
