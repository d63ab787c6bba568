/*
 * restapi_conn.h: the transport under every protocol of the gateway: a
 * connection slot of the worker, and the byte transport with its TLS layer
 * (restapi_tls.cpp).
 */
#pragma once

#include "wirehall.h"

struct RestApiH2;
struct RestApiWs;
struct RestApiTls;

typedef enum RestApiConnState
{
    RESTAPI_CONN_READING = 0,       /* waiting for or reading a request */
    RESTAPI_CONN_PROCESSING = 1,    /* only while restapi_process_conn runs */
    RESTAPI_CONN_WRITING = 2,       /* a formatted response is going out */
    RESTAPI_CONN_DONE = 3           /* answered or closed; free when fd is -1 */
} RestApiConnState;

/* One connection slot of the worker; fd -1 marks a free slot. */
typedef struct RestApiConn
{
    pgsocket    fd;
    RestApiConnState state;
    char       *read_buf;           /* TopMemoryContext; NUL after read_len */
    int         read_len;
    int         read_cap;
    char       *write_buf;          /* TopMemoryContext */
    int         write_len;
    int         write_pos;
    int         header_len;         /* 0 until the head's end is found */
    int         content_length;
    bool        chunked;
    int         error_status;       /* answer this instead; non-zero drains on close */
    int         body_limit;         /* bytes */
    struct RestApiH2 *h2;
    struct RestApiWs *ws;
    struct RestApiTls *tls;
    int         request_len;        /* bytes of the current request once complete */
    bool        keep_alive;
    int         requests;
    TimestampTz idle_since;
    TimestampTz request_start;
    TimestampTz progress_at;
    int         scan_pos;           /* head search resumes here */
    int         chunk_pos;          /* chunked scan resumes here */
    int         chunk_decoded;
} RestApiConn;

extern "C" {
extern void restapi_tls_define_gucs(void);
extern void restapi_tls_configure(bool worker_start);
extern bool restapi_tls_active(void);
extern bool restapi_tls_attach(RestApiConn *conn);
extern void restapi_tls_close(RestApiConn *conn);

/*
 * The one byte transport of every client connection, TLS or not: the
 * results follow recv/send (-1 with errno EWOULDBLOCK to retry, anything
 * else broken; 0 from recv is the peer's close).
 */
extern ssize_t restapi_conn_recv(RestApiConn *conn, void *buf, size_t len);
extern ssize_t restapi_conn_send(RestApiConn *conn, const void *buf, size_t len);
extern void restapi_conn_send_small(RestApiConn *conn, const char *data, int len);

/* Returned by restapi_tls_events: close the connection. */
#define RESTAPI_TLS_CLOSE 0x80000000u

extern uint32 restapi_tls_wait_events(RestApiConn *conn, uint32 wanted, long *timeout_ms);
extern uint32 restapi_tls_events(RestApiConn *conn, uint32 events, uint64 round);
extern bool restapi_tls_pending(RestApiConn *conn, uint64 round);
}
