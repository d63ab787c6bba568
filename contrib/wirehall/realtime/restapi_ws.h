/*
 * restapi_ws.h: the WebSocket transport: upgraded connections
 * (restapi_ws.cpp), frames (restapi_ws_frame.cpp) and permessage-deflate
 * (restapi_ws_deflate.cpp), with the hooks the worker's loop and the
 * realtime server call.
 */
#pragma once

#include "restapi_conn.h"
#include "restapi_request.h"
#include "restapi_workers.h"

/* Realtime settings the transport reads (restapi_realtime.cpp). */
extern bool rt_enabled;
extern int  rt_max_message_kb;
extern int  rt_max_buffer_kb;
extern bool rt_compression;

/* Whether the endpoint answers; every worker serves channels, handing each other their traffic. */
static inline bool
rt_served(void)
{
    return rt_enabled;
}

typedef enum WsEventType
{
    WS_EV_NONE = 0,                 /* a pong, or a fragment that completes nothing */
    WS_EV_MESSAGE,
    WS_EV_PING,
    WS_EV_CLOSE,
    WS_EV_ERROR
} WsEventType;

/* Reassembly of fragmented messages; owned by the connection. */
typedef struct WsReader
{
    MemoryContext cxt;              /* where buf lives */
    size_t      max_message;        /* bytes, per frame and per message */
    bool        rsv1_ok;            /* permessage-deflate negotiated */
    uint8       msg_opcode;         /* of the message in progress, 0 when none */
    bool        msg_compressed;
    char       *buf;                /* kept between messages */
    size_t      len;
    size_t      cap;
} WsReader;

typedef struct WsEvent
{
    WsEventType type;
    uint8       opcode;             /* 1 or 2 for a message */
    bool        compressed;
    char       *data;               /* valid until more input is consumed */
    size_t      len;
    int         close_code;         /* the peer's for CLOSE, ours for ERROR */
} WsEvent;

/* A binary broadcast push; every pointer points into the message. */
typedef struct WsBroadcastPush
{
    const char *join_ref;
    const char *ref;
    const char *topic;
    const char *event;
    const char *meta;
    uint8       join_ref_len;
    uint8       ref_len;
    uint8       topic_len;
    uint8       event_len;
    uint8       meta_len;
    uint8       encoding;           /* 0 binary, 1 JSON text */
    const uint8 *payload;
    size_t      payload_len;
} WsBroadcastPush;

struct RtClient;

/* One upgraded connection; everything it owns lives in cxt. */
typedef struct RestApiWs
{
    RestApiConn *conn;
    MemoryContext cxt;              /* "restapi websocket" */
    uint8      *in;                 /* received, not yet consumed */
    size_t      in_len;
    size_t      in_cap;
    WsReader    reader;
    char       *out;                /* queued from out_pos to out_len */
    size_t      out_len;
    size_t      out_pos;
    size_t      out_cap;
    bool        closing;            /* a close frame is queued */
    bool        dead;               /* drop without further I/O */
    TimestampTz linger_until;       /* 0, or end of our own close handshake */
    TimestampTz last_recv;
    struct RtClient *rt;
    int         pmd_wbits;          /* 9 to 15, or 0: no compression */
} RestApiWs;

extern "C" {
/* the gateway's side */
extern bool restapi_ws_is_upgrade_path(const char *path);
extern RestApiResponse *restapi_ws_upgrade(RestApiConn *conn, RestApiRequest *req);
extern uint32 restapi_ws_wait_events(RestApiConn *conn);
extern long restapi_ws_wait_timeout(RestApiConn *conn, TimestampTz now);
extern bool restapi_ws_read(RestApiConn *conn);
extern bool restapi_ws_write(RestApiConn *conn);
extern void restapi_ws_free(RestApiConn *conn);

/* the realtime server's side */
extern bool restapi_ws_send(RestApiWs *ws, uint8 opcode, const char *data, size_t len);
extern void restapi_ws_kill(RestApiWs *ws, int elevel, const char *why);
extern TimestampTz restapi_ws_last_recv(RestApiWs *ws);
extern bool restapi_ws_alive(RestApiWs *ws);
}

/* frames (restapi_ws_frame.cpp) */
extern int  ws_reader_next(WsReader *reader, uint8 *buf, size_t len, WsEvent *event);
extern int  ws_frame_header(uint8 *out, uint8 opcode, size_t len);
extern bool ws_utf8_valid(const char *s, size_t len);
extern bool ws_close_code_valid(int code);
/* C linkage: the test module looks it up by name */
extern "C" bool ws_parse_broadcast_push(const char *data, size_t len, WsBroadcastPush *push);
extern char *ws_header_value(const char *raw, int hlen, const char *name);
extern bool ws_header_has_token(const char *value, const char *token);

/* permessage-deflate (restapi_ws_deflate.cpp) */
extern char *ws_pmd_negotiate(const char *raw, int hlen, int *server_wbits);
extern char *ws_pmd_negotiate_value(const char *offers, int *server_wbits);
extern bool ws_pmd_compiled(void);
extern int  ws_pmd_inflate(const char *in, size_t len, size_t max_out, char **out,
                           size_t *outlen);
/* C linkage: the test module looks it up by name */
extern "C" bool ws_pmd_deflate(const char *in, size_t len, int wbits, const char **out,
                               size_t *outlen);
