/*
 * restapi_grpc.h: HTTP/2 connections of the OTLP/gRPC port
 * (restapi_grpc.cpp).
 */
#pragma once

#include "restapi_conn.h"
#include "restapi_hpack.h"

typedef enum H2State
{
    H2_STATE_PREFACE = 0,           /* waiting for the client connection preface */
    H2_STATE_OPEN = 1,
    H2_STATE_CLOSING = 2            /* GOAWAY queued: input discarded, close once written */
} H2State;

#define H2_MAX_STREAMS 16

/* One stream slot; the copied header values are NUL-terminated, empty when too long. */
typedef struct H2Stream
{
    bool        in_use;
    uint32      id;
    bool        end_stream;         /* the client has half-closed it */
    int64       recv_window;
    uint32      recv_unacked;
    int64       send_window;
    char       *body;               /* 5-byte gRPC prefix and the message */
    int         body_len;
    int         body_cap;
    bool        malformed;
    bool        seen_regular;
    bool        have_method;
    bool        have_scheme;
    bool        have_path;
    bool        have_authority;
    char        method[8];
    char        path[128];
    int         path_len;           /* as received, also when it did not fit */
    char        content_type[64];
    char        grpc_encoding[32];
    char        authorization[1024];
    bool        resp_pending;       /* headers queued, message or trailers not yet */
    int         resp_sent;          /* bytes of the 5-byte response message queued */
} H2Stream;

/* One HTTP/2 connection; everything it owns lives in cxt. */
typedef struct RestApiH2
{
    MemoryContext cxt;              /* "restapi h2 connection" */
    MemoryContext scratch;          /* reset after every read batch */
    H2State     state;
    bool        settings_received;
    uint8      *in;                 /* 65536 bytes */
    int         in_len;
    StringInfoData out;
    int         out_pos;
    HpackDecoder hpack;
    uint32      hb_stream;          /* header block being collected; 0: none */
    TimestampTz hb_since;           /* when that block's first frame came */
    TimestampTz stream_progress;    /* last request bytes in or answer bytes out of a stream */
    bool        hb_end_stream;
    StringInfoData hb;
    uint32      last_stream_id;
    int64       conn_recv_window;
    uint32      conn_recv_unacked;
    int64       conn_send_window;
    int64       peer_initial_window;
    uint32      peer_max_frame;
    int64       buffered;           /* request bytes held over all streams */
    H2Stream    streams[H2_MAX_STREAMS];
} RestApiH2;

extern "C" {
extern void restapi_h2_init(RestApiConn *conn);
extern uint32 restapi_h2_wait_events(RestApiConn *conn);
extern bool restapi_h2_read(RestApiConn *conn);
extern bool restapi_h2_write(RestApiConn *conn);
extern void restapi_h2_free(RestApiConn *conn);
}
