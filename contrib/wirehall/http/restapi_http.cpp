/*
 * restapi_http.cpp: the gateway worker. One single-threaded event loop owns
 * a fixed array of connection slots, reads and frames HTTP/1.1 requests,
 * routes each complete request to its handler and writes the answer back.
 *
 * Every request is processed synchronously inside the loop, so nothing here
 * may block on a socket: all client sockets are non-blocking and all bytes
 * go through the transport functions of restapi_tls.cpp. The loop must also
 * never spin: with nothing to do it sleeps on its wait-event set without a
 * timeout. An error that escapes a handler must cost only its own
 * connection, never the others.
 */
#include "restapi_credentials.h"
#include "restapi_dapi.h"
#include "restapi_settings.h"
#include "restapi_workers.h"
#include "restapi_http.h"
#include "restapi_routes.h"
#include "restapi_driver.h"
#include "restapi_guard.h"
#include "restapi_otlp.h"
#include "restapi_ws.h"
#include "restapi_grpc.h"
#include "restapi_storage.h"
#include "restapi_realtime.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <openssl/evp.h>

extern "C" {
#include "access/xact.h"
#include "common/string.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/condition_variable.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/waiteventset.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
}

/* ---- process-global state of the worker ---- */

static int  restapi_worker_index = 0;
static uint64 restapi_round = 0;
static volatile RestApiConn *restapi_current_conn = NULL;
static MemoryContext restapi_current_work_cxt = NULL;
static sigjmp_buf restapi_error_jmp;

static pgsocket restapi_listen_socket(int port, bool required);
static void restapi_accept(pgsocket listen_fd, RestApiConn *conns, int nconns, bool http2);
static int64 restapi_conn_wanted(RestApiConn *conn);
static void restapi_conn_dispatch(RestApiConn *conn, uint32 events);
static void restapi_conn_close(RestApiConn *conn);
static bool next_header(const char **pos, const char *end, const char **name, int *name_len,
                        const char **val, int *vlen);
static bool connection_has(const char *val, int vlen, const char *token);
static bool request_targets_prefix(const char *buf, int len, const char *prefix);
static bool restapi_request_complete(RestApiConn *conn);
static char *http_format_response(RestApiResponse *resp, int keepalive_secs, int *out_len);
static void restapi_process_conn(RestApiConn *conn);

namespace {

/*
 * The slot array holds wirehall.max_connections slots, except where the
 * wait primitive itself is bounded: WaitForMultipleObjects waits on at most
 * 64 handles, 8 of which the loop keeps for itself.
 */
#ifdef WIN32
constexpr int kMaxSlots = 56;
#else
constexpr int kMaxSlots = PG_INT32_MAX - 8;
#endif
constexpr int kExtraEvents = 5;         /* latch, postmaster death, listeners */
constexpr int kAcceptBatch = 64;
constexpr int kReadBufStart = 8192;
constexpr int kMaxHead = 65536;
constexpr int kFilePiece = 262144;      /* one sendfile() or TLS buffer */
constexpr int64 kFileBurst = 8388608;   /* per connection and wake-up */
constexpr int kSpoolMin = 262144;       /* smaller object bodies stay in the read buffer */
constexpr int kSpoolBuf = 262144;       /* the read buffer an upload streams through */
constexpr int kDrainReads = 1024;
constexpr int kDrainChunk = 8192;
constexpr int kLingerMs = 2000;         /* a refused client's rest of request, at most */
constexpr int kLingerBytes = 4194304;
constexpr int kLingerChunk = 65536;
constexpr int kLingerReadsPerWake = 16;

RestApiConn *restapi_conns = NULL;
int         restapi_nconns = 0;
WaitEvent  *restapi_events = NULL;
pgsocket    restapi_http_listen = PGINVALID_SOCKET;
pgsocket    restapi_grpc_listen = PGINVALID_SOCKET;

/*
 * The wait-event set of the current iteration. Kept here only so that the
 * error recovery can free it (its epoll descriptor would leak otherwise) if
 * an error is raised while it exists.
 */
WaitEventSet *restapi_wait_set = NULL;

/*
 * The wait-event set is kept between iterations: each slot's socket is
 * added once and its wish changed in place. The server's sets cannot drop a
 * socket, so a closed or newly accepted one has the set built afresh at the
 * next iteration (its descriptor number may be reused).
 */
int        *restapi_wait_pos = NULL;        /* per slot; -1: not in the set */
uint32     *restapi_wait_events = NULL;     /* per slot: the events registered */
bool        restapi_wait_stale = true;

const char *
setting_or(const char *value, const char *fallback)
{
    return (value != NULL && value[0] != '\0') ? value : fallback;
}

/* An HTTP/2 connection past its preface with no stream open and nothing queued. */
bool
h2_is_idle(const RestApiConn *conn)
{
    const RestApiH2 *h2 = conn->h2;

    if (h2->state != H2_STATE_OPEN || !h2->settings_received || h2->hb_stream != 0 ||
        h2->out.len > h2->out_pos)
        return false;
    for (int i = 0; i < H2_MAX_STREAMS; i++)
        if (h2->streams[i].in_use)
            return false;
    return true;
}

/* An HTTP/2 connection that has not yet sent its preface and SETTINGS. */
bool
h2_before_settings(const RestApiConn *conn)
{
    return conn->h2->state == H2_STATE_PREFACE || !conn->h2->settings_received;
}

/*
 * The slot holds a connection with nothing of a request: a plain HTTP/1.1
 * connection between requests, or an HTTP/2 one idle or still silent before
 * its SETTINGS. Any of them may be evicted for a new connection.
 */
bool
conn_is_idle(const RestApiConn *conn)
{
    if (conn->fd == PGINVALID_SOCKET || conn->ws != NULL)
        return false;
    if (conn->h2 != NULL)
        return h2_is_idle(conn) || h2_before_settings(conn);
    return conn->state == RESTAPI_CONN_READING && conn->read_len == 0;
}

int
body_limit_bytes(void)
{
    return restapi_max_body_size * 1024;
}

/*
 * Whether the connection's input buffer may grow to want bytes: the input
 * buffers of all connections together stay within wirehall.body_memory_budget,
 * which always admits one request of the largest allowed body. Many clients
 * sending large bodies at once then get 503 instead of exhausting memory.
 */
bool
buffer_fits_budget(const RestApiConn *conn, int64 want)
{
    int64       largest = (int64) Max(body_limit_bytes(), restapi_storage_body_limit()) +
        2 * kMaxHead + 2;
    int64       budget = Max((int64) restapi_body_memory_budget * 1024, largest);
    int64       total = want - conn->read_cap;

    for (int i = 0; i < restapi_nconns; i++)
        if (restapi_conns[i].read_buf != NULL)
            total += restapi_conns[i].read_cap;
    return total <= budget;
}

} // namespace

/* ====================================================================== */
/* Event loop and connection slots                                        */
/* ====================================================================== */

/*
 * Of the slot table sized at the worker's start (a reload of
 * wirehall.max_connections does not resize it), three quarters: 42 of 56 on
 * Windows, 192 of the default 256 elsewhere.
 */
int
restapi_shared_slot_limit(void)
{
    return Max(restapi_nconns - Max(restapi_nconns / 4, 1), 1);
}

static pgsocket
restapi_listen_socket(int port, bool required)
{
    int         elevel = required ? FATAL : WARNING;
    const char *addr_setting = restapi_listen_address;
    struct sockaddr_in addr;
    pgsocket    fd;
    int         one = 1;

    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == PGINVALID_SOCKET)
    {
        ereport(elevel, (errmsg("wirehall: could not create socket: %m")));
        return PGINVALID_SOCKET;
    }

    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16) port);
    if (addr_setting == NULL || addr_setting[0] == '\0' || strcmp(addr_setting, "*") == 0)
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (strcmp(addr_setting, "localhost") == 0)
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else if (inet_pton(AF_INET, addr_setting, &addr.sin_addr) != 1)
    {
        closesocket(fd);
        ereport(FATAL,
                (errmsg("wirehall: invalid wirehall.listen_address \"%s\"", addr_setting),
                 errhint("Use an IPv4 address, \"localhost\" or \"*\".")));
    }

    /*
     * Without this, Linux refuses the bind while connections we closed first
     * sit in TIME_WAIT, so a restarted worker could not listen again for a
     * minute. The server's own listen sockets do the same.
     */
    (void) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

#ifdef SO_REUSEPORT
    /*
     * Several workers bind the same port and the kernel spreads new
     * connections over their sockets; a worker that dies takes only its own
     * socket (and the connections queued on it) away. Only set when several
     * run, so that a port someone else holds still fails the bind.
     */
    if (restapi_nworkers > 1 &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0)
    {
        int         save_errno = errno;

        closesocket(fd);
        errno = save_errno;
        ereport(elevel, (errmsg("wirehall: could not set SO_REUSEPORT: %m")));
        return PGINVALID_SOCKET;
    }
#endif

    if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) < 0)
    {
        int         save_errno = errno;

        closesocket(fd);
        errno = save_errno;
        ereport(elevel, (errmsg("wirehall: could not bind to %s:%d: %m",
                                setting_or(addr_setting, "*"), port)));
        return PGINVALID_SOCKET;
    }
    if (listen(fd, 128) < 0)
    {
        int         save_errno = errno;

        closesocket(fd);
        errno = save_errno;
        ereport(elevel, (errmsg("wirehall: listen() failed: %m")));
        return PGINVALID_SOCKET;
    }
    if (!pg_set_noblock(fd))
    {
        int         save_errno = errno;

        closesocket(fd);
        errno = save_errno;
        ereport(elevel, (errmsg("wirehall: could not set non-blocking: %m")));
        return PGINVALID_SOCKET;
    }
    return fd;
}

/* Closes the file a body was sent from; the buffer stays for the next one. */
static void
conn_file_release(RestApiConn *conn)
{
    if (conn->file_left > 0 || conn->file_fd > 0)
        close(conn->file_fd);
    conn->file_fd = 0;
    conn->file_left = 0;
    conn->file_off = 0;
    conn->file_buf_len = conn->file_buf_pos = 0;
}

/*
 * Ends an upload's spool: the file goes unless a handler has renamed it
 * into place, so a body refused at any point never stays behind.
 */
static void
conn_spool_release(RestApiConn *conn)
{
    if (conn->spool_path == NULL)
        return;
    if (conn->spool_fd >= 0)
        close(conn->spool_fd);
    (void) unlink(conn->spool_path);
    pfree(conn->spool_path);
    EVP_MD_CTX_free((EVP_MD_CTX *) conn->spool_md5);
    conn->spool_path = NULL;
    conn->spool_md5 = NULL;
    conn->spool_fd = -1;
    conn->spool_done = 0;
    conn->spool_errno = 0;
}

/* Frees everything a slot holds besides its socket and protocol states. */
static void
conn_release_buffers(RestApiConn *conn)
{
    conn_file_release(conn);
    conn_spool_release(conn);
    if (conn->file_buf != NULL)
        pfree(conn->file_buf);
    conn->file_buf = NULL;
    if (conn->read_buf != NULL)
        pfree(conn->read_buf);
    if (conn->write_buf != NULL)
        pfree(conn->write_buf);
    conn->read_buf = NULL;
    conn->write_buf = NULL;
    conn->read_len = conn->read_cap = 0;
    conn->write_len = conn->write_pos = 0;
}

static void
restapi_conn_close(RestApiConn *conn)
{
    /* a lingering connection has read what it will: its end is only a close */
    bool        drain = !conn->lingering &&
        (conn->h2 != NULL || conn->ws != NULL || conn->error_status != 0);

    restapi_wait_stale = true;
    if (restapi_wait_pos != NULL && conn >= restapi_conns && conn < restapi_conns + restapi_nconns)
        restapi_wait_pos[conn - restapi_conns] = -1;

    if (conn->h2 != NULL)
        restapi_h2_free(conn);
    if (conn->ws != NULL)
        restapi_ws_free(conn);
    if (conn->tls != NULL)
        restapi_tls_close(conn);

    if (conn->fd != PGINVALID_SOCKET)
    {
        if (drain)
        {
            /*
             * Closing with unread input makes the kernel answer with a reset,
             * which can destroy the error answer still on its way to the
             * client; reading what has arrived avoids that.
             */
            char        sink[kDrainChunk];

            (void) shutdown(conn->fd, SHUT_WR);
            for (int i = 0; i < kDrainReads; i++)
            {
                ssize_t     n = recv(conn->fd, sink, sizeof(sink), 0);

                if (n <= 0)
                    break;
            }
        }
        closesocket(conn->fd);
        conn->fd = PGINVALID_SOCKET;
    }

    conn->state = RESTAPI_CONN_DONE;
    conn->lingering = false;
    conn_release_buffers(conn);
}

/* The address alone, so that connections of one client compare equal. */
static void
peer_address_only(struct sockaddr_storage *peer)
{
    if (peer->ss_family == AF_INET)
        ((struct sockaddr_in *) peer)->sin_port = 0;
    else if (peer->ss_family == AF_INET6)
        ((struct sockaddr_in6 *) peer)->sin6_port = 0;
}

static int
slots_of_address(const RestApiConn *conns, int nconns, const struct sockaddr_storage *peer)
{
    int         n = 0;

    if (peer->ss_family != AF_INET && peer->ss_family != AF_INET6)
        return 0;
    for (int i = 0; i < nconns; i++)
        if (conns[i].fd != PGINVALID_SOCKET && memcmp(&conns[i].peer, peer, sizeof(*peer)) == 0)
            n++;
    return n;
}

/*
 * With every slot busy, the HTTP/1.1 connection sending its request at the
 * lowest rate (bytes per second since the request's first byte) gives way:
 * clients trickling a head or a declared body a byte at a time cannot hold
 * the slots, while one that sends at any useful speed keeps its slot.
 */
static RestApiConn *
slowest_sender(RestApiConn *conns, int nconns)
{
    TimestampTz now = GetCurrentTimestamp();
    RestApiConn *slowest = NULL;
    double      lowest = 0;

    for (int i = 0; i < nconns; i++)
    {
        RestApiConn *c = &conns[i];
        double      rate;

        if (c->fd == PGINVALID_SOCKET || c->ws != NULL || c->h2 != NULL ||
            c->state != RESTAPI_CONN_READING || c->read_len == 0 || c->error_status != 0)
            continue;
        /* an upload streaming into its spool has sent what went there too */
        rate = (double) (c->read_len + c->spool_done) / (double) Max(now - c->request_start, 1000);
        if (slowest == NULL || rate < lowest)
        {
            slowest = c;
            lowest = rate;
        }
    }
    return slowest;
}

/*
 * The lingering connection (of the address peer when it is not NULL) with
 * the least time left: nothing it holds is still of use to its client.
 */
static RestApiConn *
lingering_conn(RestApiConn *conns, int nconns, const struct sockaddr_storage *peer)
{
    RestApiConn *first = NULL;

    for (int i = 0; i < nconns; i++)
    {
        RestApiConn *c = &conns[i];

        if (c->fd == PGINVALID_SOCKET || !c->lingering ||
            (peer != NULL && memcmp(&c->peer, peer, sizeof(*peer)) != 0))
            continue;
        if (first == NULL || c->linger_until < first->linger_until)
            first = c;
    }
    return first;
}

static void
restapi_accept(pgsocket listen_fd, RestApiConn *conns, int nconns, bool http2)
{
    for (int k = 0; k < kAcceptBatch; k++)
    {
        struct sockaddr_storage peer;
        socklen_t   peer_len = sizeof(peer);
        pgsocket    fd;
        RestApiConn *slot = NULL;
        TimestampTz now;

        memset(&peer, 0, sizeof(peer));
        fd = accept(listen_fd, (struct sockaddr *) &peer, &peer_len);

        if (fd == PGINVALID_SOCKET)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ereport(WARNING, (errmsg("wirehall: accept() error: %m")));
            return;
        }

        peer_address_only(&peer);
        if (restapi_max_connections_per_address > 0 &&
            slots_of_address(conns, nconns, &peer) >= restapi_max_connections_per_address)
        {
            RestApiConn *lingering = lingering_conn(conns, nconns, &peer);

            if (lingering == NULL)
            {
                ereport(WARNING, (errmsg("wirehall: client address holds wirehall.max_connections_per_address slots, rejecting")));
                closesocket(fd);
                continue;
            }
            restapi_conn_close(lingering);
        }

        /*
         * The gRPC port may hold only its share of the slots: past it the
         * longest idle (or silent) of its connections makes room, else the
         * newcomer is refused, so HTTP clients always find a slot.
         */
        if (http2)
        {
            int         held = 0;
            RestApiConn *oldest = NULL;

            for (int i = 0; i < nconns; i++)
                if (conns[i].fd != PGINVALID_SOCKET && conns[i].h2 != NULL)
                {
                    held++;
                    if (conn_is_idle(&conns[i]) &&
                        (oldest == NULL || conns[i].idle_since < oldest->idle_since))
                        oldest = &conns[i];
                }
            if (held >= restapi_shared_slot_limit())
            {
                if (oldest == NULL)
                {
                    ereport(WARNING, (errmsg("wirehall: gRPC connections hold their share of the slots, rejecting")));
                    closesocket(fd);
                    continue;
                }
                restapi_conn_close(oldest);
                slot = oldest;
            }
        }
        for (int i = 0; i < nconns && slot == NULL; i++)
            if (conns[i].fd == PGINVALID_SOCKET)
                slot = &conns[i];
        if (slot == NULL)
        {
            RestApiConn *oldest = lingering_conn(conns, nconns, NULL);

            if (oldest == NULL)
                for (int i = 0; i < nconns; i++)
                    if (conn_is_idle(&conns[i]) &&
                        (oldest == NULL || conns[i].idle_since < oldest->idle_since))
                        oldest = &conns[i];
            if (oldest == NULL)
                oldest = slowest_sender(conns, nconns);
            if (oldest == NULL)
            {
                ereport(WARNING, (errmsg("wirehall: max connections reached, rejecting")));
                closesocket(fd);
                continue;
            }
            restapi_conn_close(oldest);
            slot = oldest;
        }

        if (!pg_set_noblock(fd))
        {
            ereport(WARNING, (errmsg("wirehall: could not set client non-blocking: %m")));
            closesocket(fd);
            continue;
        }

        now = GetCurrentTimestamp();
        memset(slot, 0, sizeof(*slot));
        slot->fd = fd;
        slot->peer = peer;
        restapi_wait_stale = true;
        slot->state = RESTAPI_CONN_READING;
        slot->read_buf = (char *) MemoryContextAlloc(TopMemoryContext, kReadBufStart);
        slot->read_buf[0] = '\0';
        slot->read_cap = kReadBufStart;
        slot->body_limit = body_limit_bytes();
        slot->idle_since = slot->request_start = slot->progress_at = now;
        /* before TLS, so that the handshake offers "h2" */
        if (http2)
            restapi_h2_init(slot);

        if (!restapi_tls_attach(slot))
            restapi_conn_close(slot);
    }
}

static int64
restapi_conn_wanted(RestApiConn *conn)
{
    if (conn->lingering)
        return WL_SOCKET_READABLE;
    if (conn->h2 != NULL)
        return restapi_h2_wait_events(conn);
    if (conn->ws != NULL)
        return restapi_ws_wait_events(conn);
    switch (conn->state)
    {
        case RESTAPI_CONN_READING:
            return WL_SOCKET_READABLE;
        case RESTAPI_CONN_WRITING:
            return WL_SOCKET_WRITEABLE;
        default:
            return -1;
    }
}

namespace {

/* Returns false when the read closed the connection. */
bool
conn_read(RestApiConn *conn)
{
    ssize_t     n;

    if (conn->read_len >= conn->read_cap - 1)
    {
        int64       limit = (int64) conn->body_limit + 2 * kMaxHead + 2;
        int64       want = (int64) conn->read_cap * 2;

        if (conn->header_len > 0 && !conn->chunked && conn->spool_path == NULL)
            want = Max(want, (int64) conn->content_length + conn->header_len + 1);
        want = Min(want, limit);
        if (conn->read_cap >= want)
        {
            restapi_conn_close(conn);
            return false;
        }
        if (!buffer_fits_budget(conn, want))
        {
            /* answered at once, before more of the body is read */
            conn->error_status = 503;
            return true;
        }
        conn->read_buf = (char *) repalloc(conn->read_buf, (Size) want);
        conn->read_cap = (int) want;
    }

    n = restapi_conn_recv(conn, conn->read_buf + conn->read_len,
                          (size_t) (conn->read_cap - 1 - conn->read_len));
    if (n > 0)
    {
        TimestampTz now = GetCurrentTimestamp();

        if (conn->read_len == 0)
            conn->request_start = now;
        conn->progress_at = now;
        conn->read_len += (int) n;
        conn->read_buf[conn->read_len] = '\0';
        return true;
    }
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR))
        return true;
    restapi_conn_close(conn);
    return false;
}

/*
 * Sends the next pieces of a file body: sendfile() on a plain connection,
 * so the bytes never enter this process, and one buffer kept for the
 * connection under TLS. Each call moves at most kFileBurst bytes so that
 * one large download does not starve the other connections. Returns false
 * when the connection broke.
 */
bool
conn_write_file(RestApiConn *conn)
{
    int64       sent = 0;

    while (conn->file_left > 0 && sent < kFileBurst)
    {
        ssize_t     n;

#ifdef __linux__
        if (conn->tls == NULL)
        {
            off_t       off = (off_t) conn->file_off;

            n = sendfile(conn->fd, conn->file_fd, &off,
                         (size_t) Min(conn->file_left, (int64) kFilePiece));
            if (n == 0)
            {
                errno = EIO;    /* the file is shorter than announced */
                return false;
            }
            if (n < 0)
                return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR;
            conn->file_off += n;
            conn->file_left -= n;
            sent += n;
            continue;
        }
#endif
        if (conn->file_buf_pos >= conn->file_buf_len)
        {
            ssize_t     r;

            if (conn->file_buf == NULL)
                conn->file_buf = (char *) MemoryContextAlloc(TopMemoryContext, kFilePiece);
            r = pg_pread(conn->file_fd, conn->file_buf,
                         (size_t) Min(conn->file_left, (int64) kFilePiece),
                         (off_t) conn->file_off);
            if (r <= 0)
                return false;
            conn->file_buf_len = (int) r;
            conn->file_buf_pos = 0;
        }
        n = restapi_conn_send(conn, conn->file_buf + conn->file_buf_pos,
                              (size_t) (conn->file_buf_len - conn->file_buf_pos));
        if (n <= 0)
            return n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR);
        conn->file_buf_pos += (int) n;
        conn->file_off += n;
        conn->file_left -= n;
        sent += n;
    }
    if (sent > 0)
        conn->progress_at = GetCurrentTimestamp();
    return true;
}

void
conn_write(RestApiConn *conn)
{
    ssize_t     n;

    if (conn->write_pos < conn->write_len)
    {
        n = restapi_conn_send(conn, conn->write_buf + conn->write_pos,
                              (size_t) (conn->write_len - conn->write_pos));
        if (n > 0)
        {
            conn->write_pos += (int) n;
            conn->progress_at = GetCurrentTimestamp();
        }
        else if (n == 0 || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)
            return;
        else
        {
            conn->state = RESTAPI_CONN_DONE;   /* broken: finishing sees bytes unsent */
            return;
        }
        if (conn->write_pos < conn->write_len)
            return;
    }
    if (conn->file_left > 0 && !conn_write_file(conn))
    {
        conn->state = RESTAPI_CONN_DONE;       /* broken: finishing sees bytes unsent */
        return;
    }
    if (conn->file_left == 0)
        conn->state = RESTAPI_CONN_DONE;
}

/*
 * Closing at once after an error answer, while the rest of the refused
 * request is still on its way, makes the kernel answer those bytes with a
 * reset, and a reset can destroy the answer before the client has read it.
 * So the answer is followed by the end of the sending side (under TLS a
 * close notification first, after which the records are not decrypted, only
 * dropped) and the client's bytes are read and thrown away until it closes,
 * or until a bound in time and bytes ends a client that never stops. The
 * slot keeps no buffer meanwhile, so it costs nothing of the body budget,
 * and it is the first to give way to a newcomer.
 */
void
conn_linger(RestApiConn *conn)
{
    if (conn->fd == PGINVALID_SOCKET || conn->h2 != NULL || conn->ws != NULL)
    {
        restapi_conn_close(conn);
        return;
    }
    if (conn->tls != NULL)
        restapi_tls_close(conn);
    if (shutdown(conn->fd, SHUT_WR) < 0)
    {
        restapi_conn_close(conn);
        return;
    }
    conn_release_buffers(conn);
    conn->state = RESTAPI_CONN_DONE;
    conn->keep_alive = false;
    conn->lingering = true;
    conn->linger_until = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), kLingerMs);
    conn->linger_left = kLingerBytes;
}

void
conn_linger_read(RestApiConn *conn)
{
    static char sink[kLingerChunk];

    for (int i = 0; i < kLingerReadsPerWake; i++)
    {
        ssize_t     n = recv(conn->fd, sink, (size_t) Min(conn->linger_left, kLingerChunk), 0);

        if (n > 0)
        {
            conn->linger_left -= (int) n;
            if (conn->linger_left > 0)
                continue;
        }
        else if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR))
            return;
        /* the client's close, a broken connection, or enough dropped */
        restapi_conn_close(conn);
        return;
    }
}

/* Keeps the connection for its next request, or closes it. */
void
conn_finish(RestApiConn *conn)
{
    if (conn->keep_alive && conn->fd != PGINVALID_SOCKET && conn->write_len > 0 &&
        conn->write_pos >= conn->write_len && conn->file_left == 0)
    {
        TimestampTz now = GetCurrentTimestamp();

        conn->requests++;
        conn_file_release(conn);
        pfree(conn->write_buf);
        conn->write_buf = NULL;
        conn->chunked = false;
        conn->error_status = 0;
        conn->request_len = 0;
        conn->keep_alive = false;
        conn->write_len = conn->write_pos = 0;
        conn->header_len = 0;
        conn->content_length = 0;
        conn->scan_pos = conn->chunk_pos = conn->chunk_decoded = 0;
        conn->body_limit = body_limit_bytes();
        conn->idle_since = conn->progress_at = conn->request_start = now;
        conn->state = RESTAPI_CONN_READING;

        /* a pipelined request that is already here is answered next */
        if (conn->read_len > 0 && restapi_request_complete(conn))
            restapi_process_conn(conn);
        if (conn->state != RESTAPI_CONN_DONE)
            return;
    }
    if (conn->error_status != 0 && conn->fd != PGINVALID_SOCKET && conn->write_len > 0 &&
        conn->write_pos >= conn->write_len && conn->file_left == 0)
        conn_linger(conn);
    else
        restapi_conn_close(conn);
}

} // namespace

static void
restapi_conn_dispatch(RestApiConn *conn, uint32 events)
{
    if (conn->lingering)
    {
        if (events & WL_SOCKET_READABLE)
            conn_linger_read(conn);
        return;
    }
    if (conn->h2 != NULL)
    {
        bool        was_idle = h2_is_idle(conn);

        if (((events & WL_SOCKET_READABLE) && !restapi_h2_read(conn)) ||
            ((events & WL_SOCKET_WRITEABLE) && !restapi_h2_write(conn)))
        {
            restapi_conn_close(conn);
            return;
        }
        /* the idle clock (and the eviction order) starts when the last stream ends */
        conn->progress_at = GetCurrentTimestamp();
        if (!was_idle || !h2_is_idle(conn))
            conn->idle_since = conn->progress_at;
        return;
    }
    if (conn->ws != NULL)
    {
        if (((events & WL_SOCKET_READABLE) && !restapi_ws_read(conn)) ||
            ((events & WL_SOCKET_WRITEABLE) && !restapi_ws_write(conn)))
            restapi_conn_close(conn);
        return;
    }
    if ((events & WL_SOCKET_READABLE) && conn->state == RESTAPI_CONN_READING)
    {
        if (!conn_read(conn))
            return;
        if (restapi_request_complete(conn))
        {
            restapi_process_conn(conn);
            if (conn->state == RESTAPI_CONN_WRITING)
                conn_write(conn);
        }
    }
    else if ((events & WL_SOCKET_WRITEABLE) && conn->state == RESTAPI_CONN_WRITING)
        conn_write(conn);

    if (conn->state == RESTAPI_CONN_DONE)
        conn_finish(conn);
}

namespace {

/*
 * Closes a connection whose deadline has passed, otherwise lowers *timeout
 * so that the loop wakes up for it. Returns false when it closed.
 */
bool
conn_check_deadline(RestApiConn *conn, TimestampTz now, long *timeout)
{
    TimestampTz deadline = 0;

    if (conn->lingering)
        deadline = conn->linger_until;
    /* until the realtime tick wakes the loop, a close linger must do so */
    else if (conn->ws != NULL)
    {
        long        ms = restapi_ws_wait_timeout(conn, now);

        if (ms >= 0 && (*timeout < 0 || ms < *timeout))
            *timeout = ms;
        return true;
    }
    else if (conn->h2 != NULL)
    {
        /*
         * A silent client must not hold a slot for ever: until its preface
         * and SETTINGS it has the request time-out, and with no stream open
         * the keep-alive time-out (besides being evictable).
         */
        if (conn->h2->state == H2_STATE_PREFACE || !conn->h2->settings_received)
        {
            if (restapi_request_timeout > 0)
                deadline = TimestampTzPlusSeconds(conn->request_start, restapi_request_timeout);
        }
        else if (h2_is_idle(conn))
        {
            if (restapi_keepalive_timeout > 0)
                deadline = TimestampTzPlusSeconds(conn->idle_since, restapi_keepalive_timeout);
        }
        else if (restapi_request_timeout > 0)
        {
            /*
             * Frames that move no request on (PING, SETTINGS, empty
             * CONTINUATION) must not keep a stalled request's slot: a
             * header block has the time-out from its first frame, like an
             * HTTP/1.1 head, and open streams from their last bytes.
             */
            const RestApiH2 *h2 = conn->h2;
            bool        streams = false;

            for (int i = 0; i < H2_MAX_STREAMS; i++)
                streams |= h2->streams[i].in_use;
            deadline = TimestampTzPlusSeconds(h2->hb_stream != 0 ? h2->hb_since
                                              : streams ? h2->stream_progress
                                              : conn->progress_at,
                                              restapi_request_timeout);
        }
    }
    else if (restapi_keepalive_timeout > 0 && conn_is_idle(conn))
        deadline = TimestampTzPlusSeconds(conn->idle_since, restapi_keepalive_timeout);
    else if (restapi_request_timeout > 0)
    {
        if (conn->state == RESTAPI_CONN_READING && conn->read_len > 0)
            deadline = TimestampTzPlusSeconds(conn->header_len == 0 ? conn->request_start
                                              : conn->progress_at,
                                              restapi_request_timeout);
        else if (conn->state == RESTAPI_CONN_WRITING)
            deadline = TimestampTzPlusSeconds(conn->progress_at, restapi_request_timeout);
    }
    if (deadline == 0)
        return true;

    if (now >= deadline)
    {
        restapi_conn_close(conn);
        return false;
    }
    long        ms = (long) ((deadline - now) / 1000) + 1;

    if (*timeout < 0 || ms < *timeout)
        *timeout = ms;
    return true;
}

void
dispatch_with_recovery(RestApiConn *conn, uint32 events)
{
    restapi_current_conn = conn;
    restapi_conn_dispatch(conn, events);
    restapi_current_conn = NULL;
}

void
loop_iteration(void)
{
    uint64      round = restapi_round;
    long        timeout = -1;   /* the realtime tick will bound this */
    int         capacity = restapi_nconns + kExtraEvents;
    bool        http_ready = false;
    bool        grpc_ready = false;
    TimestampTz now;
    WaitEventSet *set;
    int         nevents;

    /*
     * No request runs here, so a cancel (pg_cancel_backend) has nothing to
     * stop; raised here it would land in the error recovery without a
     * connection and end the worker. A request still sees a cancel that
     * arrives while it runs.
     */
    HOLD_CANCEL_INTERRUPTS();
    CHECK_FOR_INTERRUPTS();
    QueryCancelPending = false;
    RESUME_CANCEL_INTERRUPTS();

    if (ConfigReloadPending)
    {
        ConfigReloadPending = false;
        ProcessConfigFile(PGC_SIGHUP);
        restapi_tls_configure(false);
        /* every worker says so: a change is in force only once all have reread it */
        ereport(LOG,
                (errmsg("wirehall: configuration reloaded, port = %d, schema = \"%s\"",
                        restapi_port, setting_or(restapi_schema, "public"))));
    }

    /*
     * Table statistics of the requests served so far, as any backend reports
     * them between statements: without them autovacuum and ANALYZE never see
     * tables written only through the gateway. The call limits its own rate
     * and tells how soon pending counts are due.
     */
    {
        static TimestampTz stats_due = 0;
        TimestampTz at = GetCurrentTimestamp();
        long        stats_ms;

        /*
         * Unforced, the server measures from the last transaction's end, which
         * stands still while the worker idles: counts held back then are
         * flushed by force once their wait is over, as an idle backend does.
         */
        stats_ms = pgstat_report_stat(stats_due != 0 && at >= stats_due);
        if (stats_ms <= 0)
            stats_due = 0;
        else
        {
            if (stats_due == 0 || at >= stats_due)
                stats_due = TimestampTzPlusMilliseconds(at, stats_ms);
            stats_ms = (long) Max(TimestampDifferenceMilliseconds(at, stats_due), 1);
            if (timeout < 0 || stats_ms < timeout)
                timeout = stats_ms;
        }
    }

    if (restapi_wait_stale || restapi_wait_set == NULL)
    {
        if (restapi_wait_set != NULL)
            FreeWaitEventSet(restapi_wait_set);
        restapi_wait_set = NULL;
        set = CreateWaitEventSet(NULL, capacity);
        AddWaitEventToSet(set, WL_LATCH_SET, PGINVALID_SOCKET, MyLatch, NULL);
        AddWaitEventToSet(set, WL_EXIT_ON_PM_DEATH, PGINVALID_SOCKET, NULL, NULL);
        AddWaitEventToSet(set, WL_SOCKET_ACCEPT, restapi_http_listen, NULL, NULL);
        if (restapi_grpc_listen != PGINVALID_SOCKET)
            AddWaitEventToSet(set, WL_SOCKET_ACCEPT, restapi_grpc_listen, NULL, NULL);
        for (int i = 0; i < restapi_nconns; i++)
            restapi_wait_pos[i] = -1;
        restapi_wait_set = set;
        restapi_wait_stale = false;
    }
    set = restapi_wait_set;

    /* realtime work due now; it says how soon it wants to run again */
    {
        long        rt_wait = restapi_realtime_tick();

        if (timeout < 0 || rt_wait < timeout)
            timeout = rt_wait;
    }

    /* key-set fetches run beside the requests, never inside one */
    {
        long        jwks_wait = restapi_jwks_tick();

        if (jwks_wait >= 0 && (timeout < 0 || jwks_wait < timeout))
            timeout = jwks_wait;
    }

    now = GetCurrentTimestamp();
    for (int i = 0; i < restapi_nconns; i++)
    {
        RestApiConn *conn = &restapi_conns[i];
        int64       wanted;
        uint32      events;

        if (conn->fd == PGINVALID_SOCKET)
            continue;
        if (!conn_check_deadline(conn, now, &timeout))
            continue;
        wanted = restapi_conn_wanted(conn);
        if (wanted < 0)
        {
            /* it wants nothing now: dropped from the set at the next build */
            if (restapi_wait_pos[i] >= 0)
                restapi_wait_stale = true;
            continue;
        }
        if (wanted == 0)
        {
            restapi_conn_close(conn);
            continue;
        }
        events = (uint32) wanted;
        if (conn->tls != NULL)
        {
            events = restapi_tls_wait_events(conn, events, &timeout);
            if (events == 0)
            {
                restapi_conn_close(conn);
                continue;
            }
        }
        if (restapi_wait_pos[i] < 0)
        {
            restapi_wait_pos[i] = AddWaitEventToSet(set, events, conn->fd, NULL, conn);
            restapi_wait_events[i] = events;
        }
        else if (restapi_wait_events[i] != events)
        {
            ModifyWaitEvent(set, restapi_wait_pos[i], events, NULL);
            restapi_wait_events[i] = events;
        }
    }

    nevents = WaitEventSetWait(set, timeout, restapi_events, capacity, PG_WAIT_EXTENSION);

    for (int i = 0; i < nevents; i++)
    {
        WaitEvent  *ev = &restapi_events[i];
        RestApiConn *conn = (RestApiConn *) ev->user_data;
        uint32      events = ev->events;

        if (events & WL_LATCH_SET)
        {
            ResetLatch(MyLatch);
            continue;
        }
        if (conn == NULL)
        {
            if (ev->fd == restapi_grpc_listen)
                grpc_ready = true;
            else
                http_ready = true;
            continue;
        }
        if (conn->fd == PGINVALID_SOCKET)
            continue;
        if (conn->tls != NULL)
        {
            events = restapi_tls_events(conn, events, round);
            if (events == RESTAPI_TLS_CLOSE)
            {
                /* answered in cleartext: the rest of that request is dropped */
                if (conn->error_status != 0)
                    conn_linger(conn);
                else
                    restapi_conn_close(conn);
                continue;
            }
            if (events == 0)
                continue;
        }
        dispatch_with_recovery(conn, events);
    }

    /* bytes already decrypted would not wake the socket up */
    for (int i = 0; i < restapi_nconns; i++)
    {
        RestApiConn *conn = &restapi_conns[i];

        if (conn->fd == PGINVALID_SOCKET || conn->tls == NULL ||
            !restapi_tls_pending(conn, round))
            continue;
        int64       wanted = restapi_conn_wanted(conn);

        if (wanted > 0 && (wanted & WL_SOCKET_READABLE))
            dispatch_with_recovery(conn, WL_SOCKET_READABLE);
    }

    if (http_ready)
        restapi_accept(restapi_http_listen, restapi_conns, restapi_nconns, false);
    if (grpc_ready)
        restapi_accept(restapi_grpc_listen, restapi_conns, restapi_nconns, true);

    restapi_round++;
}

/*
 * Where an error raised in the loop lands. The connection being dispatched
 * pays for it with a silent close; every other slot keeps its state.
 */
void
recover_from_error(void)
{
    RestApiConn *conn = (RestApiConn *) restapi_current_conn;

    error_context_stack = NULL;
    HOLD_INTERRUPTS();

    EmitErrorReport();
    AbortCurrentTransaction();
    /*
     * Outside a transaction nothing above released what the error left
     * held: a lightweight lock (the realtime send ring's), a condition
     * variable sleep, a wait event. The server's own long-lived processes
     * release them here too; an exit with a lock held would wait for it.
     */
    LWLockReleaseAll();
    ConditionVariableCancelSleep();
    pgstat_report_wait_end();
    MemoryContextSwitchTo(TopMemoryContext);
    FlushErrorState();
    pgstat_report_activity(STATE_IDLE, NULL);

    if (restapi_wait_set != NULL)
    {
        FreeWaitEventSet(restapi_wait_set);
        restapi_wait_set = NULL;
    }
    restapi_current_conn = NULL;
    if (restapi_current_work_cxt != NULL)
    {
        MemoryContextDelete(restapi_current_work_cxt);
        restapi_current_work_cxt = NULL;
    }

    if (conn == NULL)
        proc_exit(1);

    if (conn->fd != PGINVALID_SOCKET)
    {
        conn->error_status = 500;
        restapi_conn_close(conn);
    }

    RESUME_INTERRUPTS();
}

} // namespace

void
wirehall_worker_main(Datum main_arg)
{
    const char *database;

    restapi_worker_index = DatumGetInt32(main_arg);
    restapi_storage_write_slot(restapi_worker_index);
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();

    database = setting_or(restapi_database, "postgres");
    BackgroundWorkerInitializeConnection(database, NULL, 0);

    if (restapi_nworkers > 1)
        ereport(LOG,
                (errmsg("wirehall: background worker started, port = %d, database = \"%s\", schema = \"%s\", worker %d of %d",
                        restapi_port, database, setting_or(restapi_schema, "public"),
                        restapi_worker_index + 1, restapi_nworkers)));
    else
        ereport(LOG,
                (errmsg("wirehall: background worker started, port = %d, database = \"%s\", schema = \"%s\"",
                        restapi_port, database, setting_or(restapi_schema, "public"))));

    restapi_nconns = Min(restapi_max_connections, kMaxSlots);
    restapi_conns = (RestApiConn *)
        MemoryContextAllocZero(TopMemoryContext, sizeof(RestApiConn) * restapi_nconns);
    for (int i = 0; i < restapi_nconns; i++)
    {
        restapi_conns[i].fd = PGINVALID_SOCKET;
        restapi_conns[i].state = RESTAPI_CONN_DONE;
    }
    restapi_events = (WaitEvent *)
        MemoryContextAllocZero(TopMemoryContext,
                               sizeof(WaitEvent) * (restapi_nconns + kExtraEvents));
    restapi_wait_pos = (int *) MemoryContextAlloc(TopMemoryContext, sizeof(int) * restapi_nconns);
    restapi_wait_events = (uint32 *) MemoryContextAllocZero(TopMemoryContext,
                                                            sizeof(uint32) * restapi_nconns);
    for (int i = 0; i < restapi_nconns; i++)
        restapi_wait_pos[i] = -1;

    restapi_pin_worker_settings();
    restapi_guard_install();
    restapi_tls_configure(true);

    restapi_http_listen = restapi_listen_socket(restapi_port, true);
    if (restapi_worker_index == 0)
        ereport(LOG,
                (errmsg("wirehall: %s server listening on %s:%d%s",
                        restapi_tls_active() ? "HTTPS" : "HTTP",
                        setting_or(restapi_listen_address, "*"), restapi_port,
                        restapi_nworkers > 1 ? psprintf(" (%d workers)", restapi_nworkers) : "")));

    /* gRPC exports are few and long-lived: the first worker receives them all */
    if (restapi_otlp_grpc_port > 0 && restapi_worker_index == 0)
    {
        restapi_grpc_listen = restapi_listen_socket(restapi_otlp_grpc_port, false);
        if (restapi_grpc_listen != PGINVALID_SOCKET)
            ereport(LOG,
                    (errmsg("wirehall: OTLP/gRPC receiver listening on %s:%d (%s)",
                            setting_or(restapi_listen_address, "*"), restapi_otlp_grpc_port,
                            restapi_tls_active() ? "HTTP/2 over TLS" : "cleartext HTTP/2")));
    }

    if (sigsetjmp(restapi_error_jmp, 1) != 0)
        recover_from_error();
    PG_exception_stack = &restapi_error_jmp;

    for (;;)
        loop_iteration();
}

/* ====================================================================== */
/* HTTP/1.1 reading                                                       */
/* ====================================================================== */

namespace {

constexpr int kMaxChunkLine = 1024;
constexpr int64 kMaxChunkSize = 0x3fffffff;

bool
is_tchar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

bool
name_is(const char *name, int len, const char *want)
{
    return (size_t) len == strlen(want) && pg_strncasecmp(name, want, len) == 0;
}

bool
value_is(const char *val, int len, const char *want)
{
    return name_is(val, len, want);
}

/* Copies a header value into a fixed field, cut to fit. */
void
copy_field(char *dst, size_t dstsize, const char *val, int vlen)
{
    size_t      n = Min((size_t) vlen, dstsize - 1);

    memcpy(dst, val, n);
    dst[n] = '\0';
}

} // namespace

int
find_header_end(const char *buf, int len)
{
    for (int i = 0; i + 3 < len; i++)
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
            return i + 4;
    return -1;
}

static bool
next_header(const char **pos, const char *end, const char **name, int *name_len,
            const char **val, int *vlen)
{
    for (;;)
    {
        const char *line = *pos;
        const char *cr = NULL;

        for (const char *p = line; p <= end; p++)
            if (*p == '\r')
            {
                cr = p;
                break;
            }
        if (cr == NULL)
            return false;
        *pos = cr + 2;

        const char *colon = (const char *) memchr(line, ':', cr - line);

        if (colon == NULL || colon == line)
            continue;
        const char *v = colon + 1;
        const char *ve = cr;

        while (v < ve && (*v == ' ' || *v == '\t'))
            v++;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
            ve--;
        *name = line;
        *name_len = (int) (colon - line);
        *val = v;
        *vlen = (int) (ve - v);
        return true;
    }
}

static bool
connection_has(const char *val, int vlen, const char *token)
{
    int         tlen = (int) strlen(token);
    int         i = 0;

    while (i < vlen)
    {
        int         start,
                    stop;

        while (i < vlen && (val[i] == ' ' || val[i] == '\t' || val[i] == ','))
            i++;
        start = i;
        while (i < vlen && val[i] != ',')
            i++;
        stop = i;
        while (stop > start && (val[stop - 1] == ' ' || val[stop - 1] == '\t'))
            stop--;
        if (stop - start == tlen && tlen > 0 && pg_strncasecmp(val + start, token, tlen) == 0)
            return true;
    }
    return false;
}

int
chunked_scan(const char *p, int len, char *out, int *out_len, int *resume_pos,
             int *resume_decoded)
{
    int64       pos = resume_pos ? *resume_pos : 0;
    int64       decoded = resume_decoded ? *resume_decoded : 0;

    for (;;)
    {
        int64       size = 0;
        int         digits = 0;
        bool        after_size = false;     /* white space after the digits */
        bool        in_ext = false;
        int64       line_start = pos;

        /* chunk-size line */
        for (;;)
        {
            if (pos >= len)
                return 0;
            if (pos - line_start > kMaxChunkLine)
                return -1;
            unsigned char c = (unsigned char) p[pos];

            if (c == '\r')
                break;

            /*
             * A hop that ends lines at a bare LF, or cuts the size at other
             * bytes, would frame the body differently: such lines are refused.
             */
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return -1;
            if (!in_ext)
            {
                int         h = after_size ? -1 : restapi_hex_value(c);

                if (h >= 0)
                {
                    size = size * 16 + h;
                    digits++;
                    if (size > kMaxChunkSize)
                        return -1;
                }
                else if (c == ';')
                    in_ext = true;
                else if (c == ' ' || c == '\t')
                    after_size = true;
                else
                    return -1;
            }
            pos++;
        }
        if (pos + 1 >= len)
            return 0;
        if (p[pos + 1] != '\n' || digits == 0)
            return -1;
        pos += 2;

        if (size == 0)
            break;

        if (pos + size + 2 > len)
            return 0;
        if (p[pos + size] != '\r' || p[pos + size + 1] != '\n')
            return -1;
        if (out != NULL)
            memcpy(out + decoded, p + pos, (size_t) size);
        decoded += size;
        pos += size + 2;
        if (resume_pos != NULL)
        {
            *resume_pos = (int) pos;
            if (resume_decoded != NULL)
                *resume_decoded = (int) decoded;
        }
    }

    /* trailer lines up to the empty line */
    for (;;)
    {
        int64       cr = pos;

        while (cr < len && p[cr] != '\r')
        {
            unsigned char c = (unsigned char) p[cr];

            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return -1;
            cr++;
        }
        if (cr + 1 >= len)
            return 0;
        if (p[cr + 1] != '\n')
            return -1;
        bool        empty = (cr == pos);

        pos = cr + 2;
        if (empty)
            break;
    }
    if (out_len != NULL)
        *out_len = (int) decoded;
    return (int) pos;
}

int
http_parse_framing(const char *raw, int hlen, HttpFraming *f)
{
    const char *rl_end;
    const char *end = raw + hlen;
    bool        close = false;
    bool        seen_te = false;

    memset(f, 0, sizeof(*f));
    rl_end = (const char *) memchr(raw, '\r', hlen);
    if (rl_end == NULL)
        return 400;

    for (int i = 0; i < hlen; i++)
    {
        if (raw[i] == '\0')
            return 400;
        if (raw[i] == '\r' && (i + 1 >= hlen || raw[i + 1] != '\n'))
            return 400;
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
            return 400;
    }

    /* every header line needs a well-formed name before its colon */
    for (const char *line = rl_end + 2; line < end;)
    {
        const char *cr = (const char *) memchr(line, '\r', end - line);

        if (cr == NULL || cr == line)
            break;              /* the empty line ends the head */
        const char *colon = (const char *) memchr(line, ':', cr - line);

        if (colon == NULL || colon == line)
            return 400;
        for (const char *c = line; c < colon; c++)
            if (!is_tchar((unsigned char) *c))
                return 400;
        line = cr + 2;
    }

    bool        http11 = rl_end - raw >= 8 && memcmp(rl_end - 8, "HTTP/1.1", 8) == 0;

    f->keep_alive = http11;

    const char *pos = rl_end + 2;
    const char *name;
    const char *val;
    int         nlen;
    int         vlen;

    while (pos <= end - 2 && next_header(&pos, end - 2, &name, &nlen, &val, &vlen))
    {
        if (name_is(name, nlen, "Connection"))
        {
            if (connection_has(val, vlen, "close"))
                close = true;
            else if (connection_has(val, vlen, "keep-alive"))
                f->keep_alive = true;
        }
        else if (name_is(name, nlen, "Content-Length"))
        {
            int64       n = 0;

            if (vlen == 0)
                return 400;
            for (int i = 0; i < vlen; i++)
            {
                if (val[i] < '0' || val[i] > '9')
                    return 400;
                n = n * 10 + (val[i] - '0');
                if (n > PG_INT32_MAX)
                    return 400;
            }
            if (f->have_length && f->content_length != (int) n)
                return 400;
            f->have_length = true;
            f->content_length = (int) n;
        }
        else if (name_is(name, nlen, "Transfer-Encoding"))
        {
            if (seen_te || !value_is(val, vlen, "chunked"))
                return 501;
            seen_te = true;
            f->chunked = true;
        }
        else if (name_is(name, nlen, "Expect"))
        {
            if (value_is(val, vlen, "100-continue"))
                f->expect_continue = true;
        }
    }

    /*
     * HTTP/1.0 has no chunked coding, so a hop of that version may have
     * framed this body by other means: the connection ends with this request.
     */
    if (close || (f->chunked && !http11))
        f->keep_alive = false;
    if (f->chunked && f->have_length)
        return 400;
    return 0;
}

static bool
request_targets_prefix(const char *buf, int len, const char *prefix)
{
    int         plen = (int) strlen(prefix);
    const char *sp = (const char *) memchr(buf, ' ', Min(len, 16));

    if (sp == NULL)
        return false;
    int         rest = len - (int) (sp + 1 - buf);

    return rest >= plen && memcmp(sp + 1, prefix, plen) == 0;
}

namespace {
bool        credential_refused_first(RestApiConn *conn);
}

/*
 * Whether the head uploads an object's raw bytes (POST or PUT under
 * /storage/v1/object/, not a form): such a body can go to the object's file
 * as it arrives instead of into memory.
 */
static bool
head_stores_object(const char *buf, int hlen)
{
    const char *pos;
    const char *end = buf + hlen;
    const char *name;
    const char *val;
    int         nlen;
    int         vlen;

    if (strncmp(buf, "POST ", 5) != 0 && strncmp(buf, "PUT ", 4) != 0)
        return false;
    if (!request_targets_prefix(buf, hlen, "/storage/v1/object/"))
        return false;
    pos = (const char *) memchr(buf, '\n', hlen);
    if (pos == NULL)
        return false;
    pos++;
    while (pos < end && next_header(&pos, end, &name, &nlen, &val, &vlen))
        if (nlen == 12 && pg_strncasecmp(name, "content-type", 12) == 0 &&
            vlen >= 10 && pg_strncasecmp(val, "multipart/", 10) == 0)
            return false;
    return true;
}

/* Starts streaming the body into a spool file; without one the body is buffered as before. */
static void
spool_begin(RestApiConn *conn)
{
    int         fd = -1;
    char       *path = restapi_storage_spool_open(&fd);
    EVP_MD_CTX *md5;
    int64       want = (int64) conn->header_len + kSpoolBuf + 1;

    if (path == NULL)
        return;
    md5 = EVP_MD_CTX_new();
    if (md5 == NULL || EVP_DigestInit_ex(md5, EVP_md5(), NULL) != 1 ||
        (conn->read_cap < want && !buffer_fits_budget(conn, want)))
    {
        EVP_MD_CTX_free(md5);
        close(fd);
        (void) unlink(path);
        pfree(path);
        return;
    }
    conn->spool_path = path;
    conn->spool_fd = fd;
    conn->spool_done = 0;
    conn->spool_errno = 0;
    conn->spool_md5 = md5;
    conn->spool_md5_hex[0] = '\0';
    if (conn->read_cap < want)
    {
        conn->read_buf = (char *) repalloc(conn->read_buf, (Size) want);
        conn->read_cap = (int) want;
    }
}

/*
 * Moves the body bytes that have arrived from the read buffer into the
 * spool, leaving any pipelined request behind them in place. True once the
 * whole body is in. A failed write is remembered and the rest of the body
 * still read, so the answer comes from the handler as for any failed store.
 */
static bool
spool_drain(RestApiConn *conn)
{
    int         avail = conn->read_len - conn->header_len;
    int         take = (int) Min((int64) avail, conn->content_length - conn->spool_done);
    char       *p = conn->read_buf + conn->header_len;

    if (take > 0)
    {
        int         done = 0;

        (void) EVP_DigestUpdate((EVP_MD_CTX *) conn->spool_md5, p, (size_t) take);
        while (conn->spool_errno == 0 && done < take)
        {
            ssize_t     n = write(conn->spool_fd, p + done, (size_t) (take - done));

            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                conn->spool_errno = n < 0 ? errno : ENOSPC;
            else
                done += (int) n;
        }
        conn->spool_done += take;
        memmove(p, p + take, (size_t) (avail - take));
        conn->read_len -= take;
        conn->read_buf[conn->read_len] = '\0';
    }
    if (conn->spool_done < conn->content_length)
        return false;
    if (conn->spool_md5_hex[0] == '\0')
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;

        (void) EVP_DigestFinal_ex((EVP_MD_CTX *) conn->spool_md5, digest, &dlen);
        for (unsigned int i = 0; i < dlen && i < 16; i++)
            snprintf(conn->spool_md5_hex + 2 * i, 3, "%02x", digest[i]);
    }
    return true;
}

static bool
restapi_request_complete(RestApiConn *conn)
{
    if (conn->error_status != 0)
        return true;
    if (conn->read_len == 0)
        return false;

    if (conn->header_len == 0)
    {
        int         from = Max(conn->scan_pos - 3, 0);
        int         found = find_header_end(conn->read_buf + from, conn->read_len - from);
        HttpFraming f;
        int         status;

        if (found < 0)
        {
            conn->scan_pos = conn->read_len;
            if (conn->read_len > kMaxHead)
            {
                conn->error_status = 431;
                return true;
            }
            return false;
        }
        found += from;
        if (found > kMaxHead)
        {
            conn->error_status = 431;
            return true;
        }
        conn->header_len = found;
        /* uploads may be larger than other bodies, up to the largest object */
        if (request_targets_prefix(conn->read_buf, conn->header_len, "/storage/v1/"))
            conn->body_limit = Max(body_limit_bytes(), restapi_storage_body_limit());

        status = http_parse_framing(conn->read_buf, conn->header_len, &f);
        if (status != 0)
        {
            conn->error_status = status;
            return true;
        }
        conn->content_length = f.content_length;
        conn->keep_alive = f.keep_alive;
        conn->chunked = f.chunked;
        if (!f.chunked && f.content_length > conn->body_limit)
        {
            conn->error_status = 413;
            return true;
        }
        if (credential_refused_first(conn))
        {
            conn->error_status = 401;
            return true;
        }
        if (f.expect_continue && conn->read_len == conn->header_len)
        {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";

            restapi_conn_send_small(conn, cont, (int) sizeof(cont) - 1);
        }
        if (!f.chunked && f.content_length >= kSpoolMin &&
            head_stores_object(conn->read_buf, conn->header_len))
            spool_begin(conn);
    }

    if (!conn->chunked)
    {
        if (conn->spool_path != NULL)
        {
            if (!spool_drain(conn))
                return false;
            conn->request_len = conn->header_len;
            return true;
        }
        if ((int64) conn->read_len < (int64) conn->header_len + conn->content_length)
            return false;
        conn->request_len = conn->header_len + conn->content_length;
        return true;
    }

    int         body_bytes = conn->read_len - conn->header_len;

    if ((int64) body_bytes > (int64) conn->body_limit + kMaxHead)
    {
        conn->error_status = 413;
        return true;
    }
    int         decoded = 0;
    int         enc = chunked_scan(conn->read_buf + conn->header_len, body_bytes, NULL,
                                   &decoded, &conn->chunk_pos, &conn->chunk_decoded);

    if (enc < 0)
    {
        conn->error_status = 400;
        return true;
    }
    if (enc == 0)
        return false;
    if (decoded > conn->body_limit)
    {
        conn->error_status = 413;
        return true;
    }
    conn->request_len = conn->header_len + enc;
    return true;
}

namespace {

/* The head's part of http_parse_request: line, target, header copy, framing and fixed fields. */
bool
parse_head(const char *raw, int raw_len, RestApiRequest *req, HttpFraming *framing, int *head_len)
{
    int         hlen;
    const char *rl_end;
    const char *sp;
    const char *path;
    const char *path_end;
    const char *target_end;

    memset(req, 0, sizeof(*req));
    hlen = find_header_end(raw, raw_len);
    if (hlen < 0)
        return false;
    rl_end = (const char *) memchr(raw, '\r', hlen);

    sp = (const char *) memchr(raw, ' ', rl_end - raw);
    if (sp == NULL || sp == raw || sp - raw > 7 || sp + 1 >= rl_end)
        return false;
    memcpy(req->method, raw, sp - raw);
    req->method[sp - raw] = '\0';

    path = sp + 1;
    path_end = path;
    while (path_end < rl_end && *path_end != '?' && *path_end != ' ')
        path_end++;
    target_end = (const char *) memchr(path, ' ', rl_end - path);
    if (target_end == NULL)
        target_end = rl_end;

    int         plen = (int) (path_end - path);

    if (plen < 1)
        return false;
    if (plen > 255)
    {
        static const char storage[] = "/storage/v1/";

        if (target_end - path < (ptrdiff_t) sizeof(storage) - 1 ||
            memcmp(path, storage, sizeof(storage) - 1) != 0)
            return false;
        plen = 255;
    }
    memcpy(req->path, path, plen);
    req->path[plen] = '\0';

    req->target = restapi_memdup(path, (int) (target_end - path));
    char       *q = strchr(req->target, '?');

    req->query = q ? pstrdup(q + 1) : NULL;

    const char *hs = rl_end + 2;
    const char *he = raw + hlen - 2;

    req->headers = restapi_memdup(hs, (int) (he - hs));
    req->headers_len = (int) (he - hs);
    req->hdr_start = hs;
    req->hdr_end = he;

    if (http_parse_framing(raw, hlen, framing) != 0)
        return false;
    req->chunked = framing->chunked;
    req->content_length = framing->content_length;

    const char *pos = hs;
    const char *name;
    const char *val;
    int         nlen;
    int         vlen;

    while (pos <= he && next_header(&pos, he, &name, &nlen, &val, &vlen))
    {
        if (name_is(name, nlen, "X-PG-Role"))
            copy_field(req->role, sizeof(req->role), val, vlen);
        else if (name_is(name, nlen, "Content-Type"))
            copy_field(req->content_type, sizeof(req->content_type), val, vlen);
        else if (name_is(name, nlen, "Content-Encoding"))
            copy_field(req->content_encoding, sizeof(req->content_encoding), val, vlen);
        else if (name_is(name, nlen, "Authorization"))
        {
            copy_field(req->authorization, sizeof(req->authorization), val, vlen);
            req->credential_cut |= vlen >= (int) sizeof(req->authorization);
        }
        else if (name_is(name, nlen, "apikey"))
        {
            copy_field(req->apikey, sizeof(req->apikey), val, vlen);
            req->credential_cut |= vlen >= (int) sizeof(req->apikey);
        }
    }
    *head_len = hlen;
    return true;
}

}   // namespace

/* spooled: the body went to a file as it arrived and is not in raw */
static bool
parse_request(const char *raw, int raw_len, RestApiRequest *req, bool spooled)
{
    HttpFraming f;
    int         hlen;

    if (!parse_head(raw, raw_len, req, &f, &hlen))
        return false;
    if (f.chunked)
    {
        int         decoded = 0;
        int         enc = chunked_scan(raw + hlen, raw_len - hlen, NULL, &decoded, NULL, NULL);

        if (enc <= 0)
            return false;
        req->body = (char *) palloc((Size) decoded + 1);
        (void) chunked_scan(raw + hlen, raw_len - hlen, req->body, &decoded, NULL, NULL);
        req->body[decoded] = '\0';
        req->body_len = req->content_length = decoded;
    }
    else if (spooled)
        req->body_len = f.content_length;
    else if (f.content_length > 0)
    {
        if ((int64) raw_len - hlen < f.content_length)
            return false;
        /*
         * Storage handlers read an object's bytes by length where they lie
         * in the read buffer, which outlives the request: a copy would
         * double the memory an upload takes.
         */
        if (strncmp(req->path, "/storage/v1/", 12) == 0)
            req->body = (char *) raw + hlen;
        else
            req->body = restapi_memdup(raw + hlen, f.content_length);
        req->body_len = f.content_length;
    }
    return true;
}

bool
http_parse_request(const char *raw, int raw_len, RestApiRequest *req)
{
    return parse_request(raw, raw_len, req, false);
}

char *
http_header_value(RestApiRequest *req, const char *name)
{
    const char *p = req->headers;
    const char *end;
    size_t      want = strlen(name);

    if (p == NULL)
        return NULL;
    end = p + req->headers_len;
    while (p < end)
    {
        const char *cr = (const char *) memchr(p, '\r', end - p);
        const char *line_end = cr ? cr : end;
        const char *colon = (const char *) memchr(p, ':', line_end - p);

        if (colon != NULL && colon != p && (size_t) (colon - p) == want &&
            pg_strncasecmp(p, name, want) == 0)
        {
            const char *v = colon + 1;
            const char *ve = line_end;

            while (v < ve && (*v == ' ' || *v == '\t'))
                v++;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
                ve--;
            return restapi_memdup(v, (int) (ve - v));
        }
        p = cr ? cr + 2 : end;
    }
    return NULL;
}

char *
restapi_req_header(RestApiRequest *req, const char *name)
{
    StringInfoData out;
    bool        found = false;
    const char *pos = req->hdr_start;
    const char *hname;
    const char *val;
    int         nlen;
    int         vlen;

    if (req->hdr_start == NULL || req->hdr_end == NULL)
        return NULL;
    initStringInfo(&out);
    while (pos <= req->hdr_end && next_header(&pos, req->hdr_end, &hname, &nlen, &val, &vlen))
    {
        if (!name_is(hname, nlen, name))
            continue;
        if (found)
            appendStringInfoString(&out, ", ");
        appendBinaryStringInfo(&out, val, vlen);
        found = true;
    }
    if (!found)
    {
        pfree(out.data);
        return NULL;
    }
    return out.data;
}

namespace {

struct HeaderGroup
{
    const char *name;               /* key: the lower-cased name */
    int         index;              /* its place in first-seen order */
};

} // namespace

/*
 * The values of one name are joined under its first place. Names are found
 * through a hash table: a head of the largest size holds ten thousand
 * distinct names, and comparing each with all earlier ones is quadratic.
 */
void
restapi_req_headers_json(RestApiRequest *req, StringInfo buf, const char **skip)
{
    appendStringInfoChar(buf, '{');
    if (req->hdr_start != NULL && req->hdr_end != NULL)
    {
        int         cap = 16;
        int         n = 0;
        char      **names = (char **) palloc(sizeof(char *) * cap);
        StringInfoData *vals = (StringInfoData *) palloc(sizeof(StringInfoData) * cap);
        HTAB       *groups = restapi_text_key_table("wirehall request headers", sizeof(HeaderGroup));
        const char *pos = req->hdr_start;
        const char *hname;
        const char *val;
        int         nlen;
        int         vlen;

        while (pos <= req->hdr_end &&
               next_header(&pos, req->hdr_end, &hname, &nlen, &val, &vlen))
        {
            char       *lower = restapi_memdup(hname, nlen);
            bool        skipped = false;
            bool        found;
            HeaderGroup *g;

            for (char *c = lower; *c; c++)
                *c = pg_ascii_tolower((unsigned char) *c);
            for (const char **s = skip; s != NULL && *s != NULL; s++)
                if (strcmp(lower, *s) == 0)
                    skipped = true;
            if (skipped || pg_encoding_verifymbstr(PG_UTF8, val, vlen) != vlen)
                continue;
            g = (HeaderGroup *) hash_search(groups, &lower, HASH_ENTER, &found);
            if (found)
            {
                appendStringInfoString(&vals[g->index], ", ");
                appendBinaryStringInfo(&vals[g->index], val, vlen);
                continue;
            }
            if (n == cap)
            {
                cap *= 2;
                names = (char **) repalloc(names, sizeof(char *) * cap);
                vals = (StringInfoData *) repalloc(vals, sizeof(StringInfoData) * cap);
            }
            g->index = n;
            names[n] = lower;
            initStringInfo(&vals[n]);
            appendBinaryStringInfo(&vals[n], val, vlen);
            n++;
        }
        hash_destroy(groups);
        for (int i = 0; i < n; i++)
        {
            if (i > 0)
                appendStringInfoString(buf, ", ");
            escape_json(buf, names[i]);
            appendStringInfoString(buf, ": ");
            escape_json_with_len(buf, vals[i].data, vals[i].len);
        }
    }
    appendStringInfoChar(buf, '}');
}

/* ====================================================================== */
/* HTTP/1.1 writing                                                       */
/* ====================================================================== */

namespace {

struct Reason
{
    int         status;
    const char *text;
};

constexpr Reason kReasons[] = {
    {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
    {300, "Multiple Choices"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {409, "Conflict"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {422, "Unprocessable Content"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
    {501, "Not Implemented"}, {503, "Service Unavailable"},
};

const char *
reason_phrase(int status)
{
    for (const Reason &r : kReasons)
        if (r.status == status)
            return r.text;
    return "Unknown";
}

/*
 * Header lines a handler built (some from SQL) without the names that frame
 * the message or the connection: those are this file's alone, and a second
 * framing in one response would be read differently by every hop.
 */
void
append_handler_headers(StringInfo out, const char *lines)
{
    static const char *const framing[] = {
        "content-length", "transfer-encoding", "connection", "keep-alive"
    };
    const char *p = lines;

    while (*p != '\0')
    {
        const char *eol = strstr(p, "\r\n");
        const char *next = eol != NULL ? eol + 2 : p + strlen(p);
        const char *colon = (const char *) memchr(p, ':', next - p);
        bool        keep = true;

        if (colon != NULL)
        {
            const char *name_end = colon;

            while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t'))
                name_end--;
            for (const char *f : framing)
                if ((size_t) (name_end - p) == strlen(f) && pg_strncasecmp(p, f, strlen(f)) == 0)
                    keep = false;
        }
        if (keep)
        {
            appendBinaryStringInfo(out, p, (int) (next - p));
            if (eol == NULL)
                appendStringInfoString(out, "\r\n");
        }
        p = next;
    }
}

} // namespace

/* Whether header lines (CR LF separated) hold one with the lower-case name. */
static bool
has_header_line(const char *lines, const char *name)
{
    size_t      n = strlen(name);

    for (const char *p = lines; p != NULL && *p != '\0';)
    {
        const char *eol = strstr(p, "\r\n");
        const char *colon = (const char *) memchr(p, ':', eol != NULL ? (size_t) (eol - p) : strlen(p));

        if (colon != NULL)
        {
            const char *name_end = colon;

            while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t'))
                name_end--;
            if ((size_t) (name_end - p) == n && pg_strncasecmp(p, name, n) == 0)
                return true;
        }
        p = eol != NULL ? eol + 2 : NULL;
    }
    return false;
}

static bool
restapi_status_has_body(int status)
{
    return !(status < 200 || status == 204 || status == 304);
}

static char *
http_format_response(RestApiResponse *resp, int keepalive_secs, int *out_len)
{
    StringInfoData out;
    int         extra_len = resp->extra_headers ? (int) strlen(resp->extra_headers) : 0;
    bool        body_allowed = restapi_status_has_body(resp->status_code);
    bool        has_body = body_allowed && resp->body != NULL && resp->body_len > 0;
    int         length = resp->body != NULL ? resp->body_len : Max(resp->body_len, 0);

    initStringInfo(&out);
    enlargeStringInfo(&out, 2048 + Max(resp->body_len, 0) + extra_len);

    appendStringInfo(&out, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", resp->status_code,
                     reason_phrase(resp->status_code),
                     resp->content_type ? resp->content_type : "application/json");

    /*
     * 1xx, 204 and 304 answers end at their head whatever a handler put in
     * the body, and announce no length (RFC 9110, 8.6 and 15.4.5): bytes or
     * a length there would be read as the start of the next response.
     */
    if (body_allowed && resp->body_file_len > 0)
        appendStringInfo(&out, "Content-Length: " INT64_FORMAT "\r\n", resp->body_file_len);
    else if (body_allowed)
        appendStringInfo(&out, "Content-Length: %d\r\n", length);

    if (keepalive_secs >= 1)
        appendStringInfo(&out, "Connection: keep-alive\r\nKeep-Alive: timeout=%d\r\n",
                         keepalive_secs);
    else
        appendStringInfoString(&out, "Connection: close\r\n");

    appendStringInfoString(&out,
                           "Access-Control-Allow-Origin: *\r\n"
                           "Access-Control-Allow-Methods: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
                           "Access-Control-Allow-Headers: Content-Type, Content-Encoding, Authorization, X-PG-Role, apikey, Prefer, Range, x-client-info, Accept-Profile, Content-Profile, Range-Unit, x-api-version\r\n");
    /* one challenge: a handler that wrote its own (with error details) keeps it */
    if (resp->status_code == 401 && !has_header_line(resp->extra_headers, "www-authenticate") &&
        !has_header_line(resp->headers, "www-authenticate"))
        appendStringInfoString(&out, "WWW-Authenticate: Bearer\r\n");
    appendStringInfoString(&out,
                           "Access-Control-Allow-Headers: x-upsert, cache-control, x-metadata, tus-resumable, upload-length, upload-offset, upload-metadata, upload-defer-length, upload-concat\r\n"
                           "Access-Control-Allow-Methods: HEAD, PATCH\r\n");
    if (resp->extra_headers != NULL)
        appendBinaryStringInfo(&out, resp->extra_headers, extra_len);
    if (resp->headers != NULL)
        append_handler_headers(&out, resp->headers);
    appendStringInfoString(&out, "\r\n");
    if (has_body)
        appendBinaryStringInfo(&out, resp->body, resp->body_len);

    *out_len = out.len;
    return out.data;
}

/* ====================================================================== */
/* Routing                                                                */
/* ====================================================================== */

namespace {

bool
path_is_or_under(const char *path, std::string_view base)
{
    std::string_view p(path);

    return p == base || (p.size() > base.size() && p.substr(0, base.size()) == base &&
                         p[base.size()] == '/');
}

bool
path_starts(const char *path, std::string_view prefix)
{
    return std::string_view(path).substr(0, prefix.size()) == prefix;
}

/*
 * Whether the value is a list of header names (RFC 9110 tokens separated by
 * commas and blanks), as a browser's Access-Control-Request-Headers is.
 */
bool
header_name_list(const char *v)
{
    bool        any = false;

    for (const char *c = v; *c != '\0'; c++)
    {
        if (is_tchar((unsigned char) *c))
            any = true;
        else if (*c != ',' && *c != ' ' && *c != '\t')
            return false;
    }
    return any;
}

/*
 * A preflight allows whatever request headers the page asks for on top of
 * the fixed list: clients add headers of their own (an API version, a
 * client name) and credentials travel as bearer tokens, never as cookies,
 * so the header names a page may send are no secret to keep. The answer is
 * not to be cached by anything but the browser's preflight cache.
 */
RestApiResponse *
options_answer(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    char       *asked = restapi_req_header(req, "access-control-request-headers");
    StringInfoData lines;

    (void) conn;
    (void) cxt;
    initStringInfo(&lines);
    if (asked != NULL && strlen(asked) <= 4096 && header_name_list(asked))
        appendStringInfo(&lines, "Access-Control-Allow-Headers: %s\r\n", asked);
    appendStringInfoString(&lines, "Cache-Control: no-store\r\n");
    resp->status_code = 204;
    resp->headers = lines.data;
    return resp;
}

RestApiResponse *
websocket_upgrade(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) cxt;
    return restapi_ws_upgrade(conn, req);
}

RestApiResponse *
otlp_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_handle_otlp(req, cxt);
}

RestApiResponse *
functions_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_handle_functions(req, cxt);
}

RestApiResponse *
rest_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_handle_rest(req, cxt);
}

RestApiResponse *
rpc_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_handle_rpc(req, cxt);
}

RestApiResponse *
storage_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_handle_storage(req, cxt);
}

RestApiResponse *
table_route(RestApiRequest *req, RestApiConn *conn, MemoryContext cxt)
{
    (void) conn;
    return restapi_run_table_request(req, cxt);
}

/* How a route's framing errors read (the request was never parsed). */
RestApiResponse *
plain_framing_error(int status, const char *message)
{
    return restapi_error_response(status, message);
}

RestApiResponse *
otlp_framing_error(int status, const char *message)
{
    return restapi_otlp_error(status, status == 413 ? 8 : status == 501 ? 12 : 3, message);
}

RestApiResponse *
storage_framing_error(int status, const char *message)
{
    if (status == 413)
        return restapi_storage_error(413, "EntityTooLarge",
                                     "The object exceeded the maximum allowed size");
    return restapi_storage_error(status, status == 503 ? "SlowDown" : "InvalidRequest", message);
}

/* How a route refuses a credential before reading the body (see Route). */
RestApiResponse *
plain_refusal(const RestApiRequest *req, const char *message)
{
    (void) req;
    return restapi_error_response(401, message);
}

RestApiResponse *
rest_refusal(const RestApiRequest *req, const char *message)
{
    (void) req;
    return dapi_error(401, "DAPI301", message, NULL, NULL);
}

/* Signed uploads carry their own token, and renders refuse other methods first. */
RestApiResponse *
storage_refusal(const RestApiRequest *req, const char *message)
{
    if ((strcmp(req->method, "PUT") == 0 &&
         path_starts(req->path, "/storage/v1/object/upload/sign/")) ||
        path_starts(req->path, "/storage/v1/render/"))
        return NULL;
    return restapi_storage_error(401, "InvalidJWT", message);
}

enum class Match
{
    ANY,                            /* every path (OPTIONS) */
    EXACT,                          /* the path itself */
    EXACT_OR_UNDER,                 /* the path, or below it after a "/" */
    PREFIX,                         /* the path starts with the text */
    WEBSOCKET                       /* the WebSocket layer's own upgrade path */
};

struct Route
{
    const char *method;             /* NULL: any method */
    Match       match;
    std::string_view prefix;
    RestApiResponse *(*handler) (RestApiRequest *req, RestApiConn *conn, MemoryContext cxt);
    RestApiResponse *(*framing_error) (int status, const char *message);

    /*
     * The 401 for a credential judged from the head, before a large body is
     * read; NULL for routes that do not authenticate every request by its
     * Authorization or apikey header before anything else.
     */
    RestApiResponse *(*refused) (const RestApiRequest *req, const char *message);
};

/* The routes in their order; the first match wins. */
constexpr Route kRoutes[] = {
    {"OPTIONS", Match::ANY, "", options_answer, plain_framing_error, NULL},
    {NULL, Match::WEBSOCKET, "", websocket_upgrade, plain_framing_error, NULL},
    {NULL, Match::EXACT, "/v1/traces", otlp_route, otlp_framing_error, NULL},
    {NULL, Match::PREFIX, "/functions/v1/", functions_route, plain_framing_error, plain_refusal},
    {NULL, Match::EXACT_OR_UNDER, "/rest/v1", rest_route, plain_framing_error, rest_refusal},
    {NULL, Match::EXACT_OR_UNDER, "/rpc", rpc_route, plain_framing_error, plain_refusal},
    {NULL, Match::PREFIX, "/storage/v1/", storage_route, storage_framing_error, storage_refusal},
    {NULL, Match::PREFIX, "/auth/v1", restapi_handle_auth, plain_framing_error, NULL},
    {NULL, Match::ANY, "", table_route, plain_framing_error, plain_refusal},
};

bool
route_matches(const Route &r, const char *path)
{
    switch (r.match)
    {
        case Match::ANY:
            return true;
        case Match::EXACT:
            return std::string_view(path) == r.prefix;
        case Match::EXACT_OR_UNDER:
            return path_is_or_under(path, r.prefix);
        case Match::PREFIX:
            return path_starts(path, r.prefix);
        case Match::WEBSOCKET:
            return restapi_ws_is_upgrade_path(path);
    }
    return false;
}

RestApiResponse *
route_request(RestApiConn *conn, RestApiRequest *req, MemoryContext cxt)
{
    for (const Route &r : kRoutes)
    {
        if (r.method != NULL && strcmp(req->method, r.method) != 0)
            continue;
        if (route_matches(r, req->path))
            return r.handler(req, conn, cxt);
    }
    pg_unreachable();
}

/*
 * The route a request that could not be parsed was aimed at, judged from
 * its raw target (the head if its end was found, else all that is buffered).
 */
const Route &
framing_route(RestApiConn *conn)
{
    int         len = conn->header_len > 0 ? conn->header_len : conn->read_len;
    const char *sp;
    const char *target;
    const char *end;
    char        path[256];
    size_t      n;

    if (conn->read_buf == NULL || len <= 0 ||
        (sp = (const char *) memchr(conn->read_buf, ' ', Min(len, 16))) == NULL)
        return kRoutes[lengthof(kRoutes) - 1];
    target = sp + 1;
    end = conn->read_buf + len;
    n = 0;
    while (target + n < end && n < sizeof(path) - 1 && target[n] != ' ' && target[n] != '?' &&
           target[n] != '\r')
    {
        path[n] = target[n];
        n++;
    }
    path[n] = '\0';
    for (const Route &r : kRoutes)
        if (r.method == NULL && r.match != Match::ANY && route_matches(r, path))
            return r;
    return kRoutes[lengthof(kRoutes) - 1];
}

/* A body this large is not read before the request's credential has been judged. */
constexpr int kCredentialFirstBody = 65536;

/* Why the last credential was refused before its body; read at once by its answer. */
char        credential_refusal_text[256];

/*
 * The route and parsed head of the request in the connection's buffer, or
 * NULL when the route does not judge credentials before the body. The head
 * was already found and its framing checked.
 */
const Route *
route_refusing_early(RestApiConn *conn, RestApiRequest *req)
{
    HttpFraming f;
    int         hlen;

    if (!parse_head(conn->read_buf, conn->header_len, req, &f, &hlen))
        return NULL;
    for (const Route &r : kRoutes)
    {
        if (r.method != NULL && strcmp(req->method, r.method) != 0)
            continue;
        if (route_matches(r, req->path))
            return r.refused != NULL ? &r : NULL;
    }
    return NULL;
}

/*
 * A large body is read only for a request whose credential could be good:
 * one that carries a bad token is refused on its head, so that nobody can
 * make the worker hold large bodies it will throw away. Anonymous requests
 * and API keys (judged in the database) read their body as before; the
 * body budget bounds them.
 */
bool
credential_refused_first(RestApiConn *conn)
{
    MemoryContext scratch;
    MemoryContext old;
    RestApiRequest *req;
    const Route *route;
    const char *refusal = NULL;

    if (!conn->chunked &&
        (conn->content_length <= kCredentialFirstBody ||
         (int64) conn->read_len >= (int64) conn->header_len + conn->content_length))
        return false;

    /* the loop's error recovery deletes it if anything here raises */
    scratch = AllocSetContextCreate(TopMemoryContext, "restapi request", ALLOCSET_DEFAULT_SIZES);
    restapi_current_work_cxt = scratch;
    old = MemoryContextSwitchTo(scratch);
    req = (RestApiRequest *) palloc(sizeof(RestApiRequest));
    route = route_refusing_early(conn, req);
    if (route != NULL && route->refused(req, "") != NULL)
        refusal = restapi_credential_refusal(req);
    if (refusal != NULL)
        strlcpy(credential_refusal_text, refusal, sizeof(credential_refusal_text));
    MemoryContextSwitchTo(old);
    MemoryContextDelete(scratch);
    restapi_current_work_cxt = NULL;
    return refusal != NULL;
}

/* The answer to a request refused by credential_refused_first, in its route's dialect. */
RestApiResponse *
credential_refusal_answer(RestApiConn *conn)
{
    RestApiRequest *req = (RestApiRequest *) palloc(sizeof(RestApiRequest));
    const Route *route = route_refusing_early(conn, req);

    return route != NULL ? route->refused(req, credential_refusal_text) : NULL;
}

RestApiResponse *
framing_error_response(RestApiConn *conn)
{
    const char *message;
    char        buf[128];

    switch (conn->error_status)
    {
        case 431:
            message = "request headers too large";
            break;
        case 501:
            message = "unsupported Transfer-Encoding";
            break;
        case 503:
            message = "too many request bodies in flight, try again later";
            break;
        case 401:
            {
                RestApiResponse *refusal = credential_refusal_answer(conn);

                if (refusal != NULL)
                    return refusal;
                message = "malformed HTTP request";
            }
            break;
        case 413:
            snprintf(buf, sizeof(buf), "request body exceeds wirehall.max_body_size (%d kB)",
                     restapi_max_body_size);
            message = buf;
            break;
        default:
            message = "malformed HTTP request";
            break;
    }
    return framing_route(conn).framing_error(conn->error_status, message);
}

} // namespace

static void
restapi_process_conn(RestApiConn *conn)
{
    MemoryContext cxt;
    MemoryContext old;
    RestApiRequest *req = NULL;
    RestApiResponse *resp;
    int         keepalive_secs = 0;
    int         len;
    char       *out;

    conn->state = RESTAPI_CONN_PROCESSING;
    cxt = AllocSetContextCreate(TopMemoryContext, "restapi request", ALLOCSET_DEFAULT_SIZES);
    restapi_current_work_cxt = cxt;
    old = MemoryContextSwitchTo(cxt);

    if (conn->error_status != 0)
        resp = framing_error_response(conn);
    else
    {
        req = (RestApiRequest *) palloc(sizeof(RestApiRequest));
        if (!parse_request(conn->read_buf,
                           conn->request_len > 0 ? conn->request_len : conn->read_len, req,
                           conn->spool_path != NULL))
        {
            conn->error_status = 400;
            resp = restapi_error_response(400, "malformed HTTP request");
        }
        else
        {
            req->tls = conn->tls != NULL;
            if (conn->spool_path != NULL)
            {
                req->body_spool = conn->spool_path;
                req->body_md5 = conn->spool_md5_hex;
                req->body_spool_errno = conn->spool_errno;
            }
            restapi_guard_set_client(conn->fd);
            resp = route_request(conn, req, cxt);
            restapi_guard_set_client(PGINVALID_SOCKET);
            MemoryContextSwitchTo(cxt);
        }
    }

    /*
     * A handler cannot switch protocols or send an interim answer: a status
     * below 200 (or beyond 599) from SQL would leave the client waiting for
     * the real one.
     */
    if (resp != NULL && (resp->status_code < 200 || resp->status_code > 599))
    {
        ereport(LOG, errmsg("wirehall: %s %s: a handler answered with status %d",
                            req != NULL ? req->method : "-", req != NULL ? req->path : "-",
                            resp->status_code));
        resp = restapi_error_response(500, "invalid response status");
    }

    /* upgraded: the WebSocket layer owns the connection and has answered */
    if (resp == NULL)
    {
        MemoryContextSwitchTo(old);
        MemoryContextDelete(cxt);
        restapi_current_work_cxt = NULL;
        return;
    }

    if (conn->error_status != 0)
        conn->keep_alive = false;
    else if (restapi_keepalive_timeout >= 1 &&
             conn->requests + 1 < restapi_keepalive_requests &&
             conn->request_len >= 1 && conn->request_len <= conn->read_len)
        keepalive_secs = conn->keep_alive ? restapi_keepalive_timeout : 0;
    else
        conn->keep_alive = false;

    MemoryContextSwitchTo(TopMemoryContext);
    out = http_format_response(resp, keepalive_secs, &len);
    if (req != NULL && strcmp(req->method, "HEAD") == 0 && resp->body != NULL &&
        restapi_status_has_body(resp->status_code))
        len = Max(len - Max(resp->body_len, 0), 0);

    conn_spool_release(conn);
    conn->write_buf = out;
    conn->write_len = len;
    conn->write_pos = 0;
    if (resp->body_file_len > 0)
    {
        /* the connection owns the descriptor from here on */
        conn->file_fd = resp->body_file_fd;
        conn->file_off = resp->body_file_off;
        conn->file_left = resp->body_file_len;
        conn->file_buf_len = conn->file_buf_pos = 0;
        if (!restapi_status_has_body(resp->status_code) ||
            (req != NULL && strcmp(req->method, "HEAD") == 0))
            conn_file_release(conn);
    }
    conn->state = RESTAPI_CONN_WRITING;
    conn->progress_at = GetCurrentTimestamp();

    if (conn->keep_alive)
    {
        int         rest = conn->read_len - conn->request_len;
        int         cap = Max(kReadBufStart, rest + 1);
        char       *buf = (char *) MemoryContextAlloc(TopMemoryContext, cap);

        memcpy(buf, conn->read_buf + conn->request_len, rest);
        buf[rest] = '\0';
        pfree(conn->read_buf);
        conn->read_buf = buf;
        conn->read_len = rest;
        conn->read_cap = cap;
    }
    else
    {
        if (conn->read_buf != NULL)
            pfree(conn->read_buf);
        conn->read_buf = NULL;
        conn->read_len = conn->read_cap = 0;
    }

    MemoryContextSwitchTo(old);
    MemoryContextDelete(cxt);
    restapi_current_work_cxt = NULL;
}
