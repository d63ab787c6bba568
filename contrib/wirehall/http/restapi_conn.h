/*
 * restapi_conn.h: the transport under every protocol of the gateway: the
 * byte transport of a connection slot with its TLS layer (restapi_tls.cpp).
 */
#pragma once

#include "wirehall.h"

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

/*
 * The slots that one kind of long-lived connection (upgraded WebSockets,
 * HTTP/2 on the gRPC port) may hold in this worker.
 */
extern int  restapi_shared_slot_limit(void);

/* Returned by restapi_tls_events: close the connection. */
#define RESTAPI_TLS_CLOSE 0x80000000u

extern uint32 restapi_tls_wait_events(RestApiConn *conn, uint32 wanted, long *timeout_ms);
extern uint32 restapi_tls_events(RestApiConn *conn, uint32 events, uint64 round);
extern bool restapi_tls_pending(RestApiConn *conn, uint64 round);
}
