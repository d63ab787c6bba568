/*
 * restapi_tls.cpp: the gateway's byte transport. Every reader and writer of
 * a client connection (HTTP/1.1, HTTP/2, WebSocket) goes through
 * restapi_conn_recv and restapi_conn_send, which speak TLS when the
 * connection was accepted while wirehall.ssl was on and plain socket calls
 * otherwise. Also here: the TLS settings, the server context built from
 * them, and the translation between a connection's wishes and socket events
 * (a TLS read can need a writable socket and a TLS write a readable one).
 *
 * Must never block: handshakes and records are driven one non-blocking step
 * per socket event. Must never let an OpenSSL error of one connection leak
 * into the diagnosis of another, hence the error queue is cleared before
 * every operation whose errors are examined. Must never log key material or
 * passphrases.
 */
#include "restapi_conn.h"

#include <errno.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

extern "C" {
#include "libpq/libpq.h"
#include "storage/latch.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

/* Settings; read at use so that a reload takes effect for new connections. */
static bool restapi_ssl = false;
static char *restapi_ssl_cert_file = NULL;
static char *restapi_ssl_key_file = NULL;
static int  restapi_ssl_min_protocol_version = 3;
static char *restapi_ssl_ciphers = NULL;
static char *restapi_ssl_groups = NULL;
static int  restapi_ssl_handshake_timeout = 10;

static const struct config_enum_entry restapi_ssl_protocol_versions[] = {
    {"TLSv1", 1, false},
    {"TLSv1.1", 2, false},
    {"TLSv1.2", 3, false},
    {"TLSv1.3", 4, false},
    {NULL, 0, false},
};

/*
 * Per-connection TLS state. Lives in TopMemoryContext between attach and
 * close; nothing else of the gateway looks inside.
 */
struct RestApiTls
{
    SSL        *ssl;            /* app data slot 0 points at the RestApiConn */
    bool        sniffed;        /* first byte seen and it opens a handshake */
    bool        handshake_done;
    bool        fatal;          /* only waits to be closed */
    bool        read_wants_write;
    bool        write_wants_read;
    TimestampTz deadline;       /* end of the time allowed for the handshake */
    uint32      wanted;         /* the connection's own wish, untranslated */
    uint64      round;          /* loop iteration of the last events */
    const char *aux;            /* unsent rest of a restapi_conn_send_small */
    int         aux_len;
};

namespace {

/* The setting's default; the only value allowed to fall back. */
constexpr const char groups_default[] = "X25519MLKEM768:X25519:prime256v1";
constexpr const char groups_without_mlkem[] = "X25519:prime256v1";

constexpr char cleartext_answer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 60\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\": \"this server speaks HTTPS: use an https:// URL\"}\r\n";
static_assert(sizeof(cleartext_answer) - 1 == 159, "cleartext answer length");

/* ALPN wire format: one length byte, then the name. */
constexpr unsigned char alpn_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char alpn_h2[] = {2, 'h', '2'};

constexpr size_t TLS_READ_MAX = 2147483647;
constexpr size_t TLS_WRITE_MAX = 1073741824;

SSL_CTX    *tls_ctx = NULL;

/*
 * Text for an OpenSSL error code. OpenSSL 3 no longer maps system errno
 * values to reason strings, so those are translated here.
 */
const char *
tls_errmsg(unsigned long code)
{
    static char buf[48];
    const char *reason;

    if (code == 0)
        return "no TLS error reported";
    reason = ERR_reason_error_string(code);
    if (reason != NULL)
        return reason;
#ifdef ERR_SYSTEM_ERROR
    if (ERR_SYSTEM_ERROR(code))
        return strerror(ERR_GET_REASON(code));
#endif
    snprintf(buf, sizeof(buf), "TLS error code %lu", code);
    return buf;
}

/* An encrypted key must fail to load, not prompt on the worker's terminal. */
int
tls_no_passphrase_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void) rwflag;
    (void) userdata;
    if (size > 0)
        buf[0] = '\0';
    return 0;
}

/*
 * The gRPC port speaks only HTTP/2 and the HTTP port only HTTP/1.1: offering
 * the other would invite a client into a protocol its port cannot serve.
 */
int
tls_alpn_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen,
            const unsigned char *in, unsigned int inlen, void *arg)
{
    RestApiConn *conn = static_cast<RestApiConn *>(SSL_get_app_data(ssl));
    const unsigned char *mine = alpn_http11;
    unsigned int mine_len = sizeof(alpn_http11);
    unsigned char *chosen = NULL;

    (void) arg;
    if (conn != NULL && conn->h2 != NULL)
    {
        mine = alpn_h2;
        mine_len = sizeof(alpn_h2);
    }
    if (SSL_select_next_proto(&chosen, outlen, mine, mine_len, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

int
tls_protocol_version(int setting)
{
    switch (setting)
    {
        case 1:
            return TLS1_VERSION;
        case 2:
            return TLS1_1_VERSION;
        case 3:
            return TLS1_2_VERSION;
        case 4:
            return TLS1_3_VERSION;
    }
    return -1;
}

/* A PEM private key, or NULL with the reason queued; never prompts. */
EVP_PKEY *
tls_read_key(const char *path)
{
    BIO        *bio = BIO_new_file(path, "r");
    EVP_PKEY   *pkey;

    if (bio == NULL)
        return NULL;
    pkey = PEM_read_bio_PrivateKey(bio, NULL, tls_no_passphrase_cb, NULL);
    BIO_free(bio);
    return pkey;
}

/* Frees a half-built context; returns NULL for the caller's convenience. */
SSL_CTX *
tls_discard(SSL_CTX *ctx)
{
    if (ctx != NULL)
        SSL_CTX_free(ctx);
    ERR_clear_error();
    return NULL;
}

/*
 * Builds a server context from the settings, or reports why not at elevel
 * and returns NULL. At FATAL the report ends the worker.
 */
SSL_CTX *
tls_build_ctx(int elevel)
{
    const char *cert = (restapi_ssl_cert_file != NULL && restapi_ssl_cert_file[0] != '\0')
        ? restapi_ssl_cert_file : ssl_cert_file;
    const char *key = (restapi_ssl_key_file != NULL && restapi_ssl_key_file[0] != '\0')
        ? restapi_ssl_key_file : ssl_key_file;
    int         version = tls_protocol_version(restapi_ssl_min_protocol_version);
    SSL_CTX    *ctx;
    EVP_PKEY   *pkey;
    bool        matched;
    const char *reason;

    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == NULL)
    {
        reason = tls_errmsg(ERR_get_error());
        tls_discard(NULL);
        ereport(elevel, (errmsg("wirehall: could not create TLS context: %s", reason)));
        return NULL;
    }

    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                     SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION |
                        SSL_OP_CIPHER_SERVER_PREFERENCE |
                        SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(ctx, tls_no_passphrase_cb);

    if (cert == NULL || cert[0] == '\0' || key == NULL || key[0] == '\0')
    {
        tls_discard(ctx);
        ereport(elevel,
                (errmsg("wirehall: wirehall.ssl is on but no certificate or key file is configured")));
        return NULL;
    }

    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1)
    {
        reason = tls_errmsg(ERR_get_error());
        tls_discard(ctx);
        ereport(elevel,
                (errcode(ERRCODE_CONFIG_FILE_ERROR),
                 errmsg("wirehall: could not load TLS certificate file \"%s\": %s",
                        cert, reason)));
        return NULL;
    }

    /* The server's own check, so both listeners accept the same key files. */
    if (!check_ssl_key_file_permissions(key, false))
    {
        tls_discard(ctx);
        ereport(elevel,
                (errcode(ERRCODE_CONFIG_FILE_ERROR),
                 errmsg("wirehall: TLS private key file \"%s\" is not usable (see the previous message)",
                        key)));
        return NULL;
    }

    /*
     * The key is read on its own and compared with the certificate before
     * the context takes it: handing it over directly would make OpenSSL 3
     * refuse a mismatched key as unloadable, with the passphrase hint.
     */
    pkey = tls_read_key(key);
    if (pkey == NULL)
    {
        reason = tls_errmsg(ERR_get_error());
        tls_discard(ctx);
        ereport(elevel,
                (errcode(ERRCODE_CONFIG_FILE_ERROR),
                 errmsg("wirehall: could not load TLS private key file \"%s\": %s",
                        key, reason),
                 errhint("Keys protected by a passphrase are not supported.")));
        return NULL;
    }

    matched = X509_check_private_key(SSL_CTX_get0_certificate(ctx), pkey) == 1 &&
        SSL_CTX_use_PrivateKey(ctx, pkey) == 1 &&
        SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(pkey);
    if (!matched)
    {
        reason = tls_errmsg(ERR_get_error());
        tls_discard(ctx);
        ereport(elevel,
                (errcode(ERRCODE_CONFIG_FILE_ERROR),
                 errmsg("wirehall: TLS private key \"%s\" does not match certificate \"%s\": %s",
                        key, cert, reason)));
        return NULL;
    }

    if (version < 0 || SSL_CTX_set_min_proto_version(ctx, version) != 1)
    {
        tls_discard(ctx);
        ereport(elevel,
                (errmsg("wirehall: wirehall.ssl_min_protocol_version is not supported by this OpenSSL")));
        return NULL;
    }

    if (restapi_ssl_ciphers != NULL && restapi_ssl_ciphers[0] != '\0' &&
        SSL_CTX_set_cipher_list(ctx, restapi_ssl_ciphers) != 1)
    {
        reason = tls_errmsg(ERR_get_error());
        tls_discard(ctx);
        ereport(elevel,
                (errcode(ERRCODE_CONFIG_FILE_ERROR),
                 errmsg("wirehall: could not set wirehall.ssl_ciphers \"%s\": %s",
                        restapi_ssl_ciphers, reason)));
        return NULL;
    }

    if (restapi_ssl_groups != NULL && restapi_ssl_groups[0] != '\0')
    {
        int         ok = SSL_CTX_set1_groups_list(ctx, restapi_ssl_groups);

        /*
         * OpenSSL before 3.5 has no ML-KEM. Only the shipped default falls
         * back quietly: a value an administrator chose must work as written.
         */
        if (ok != 1 && strcmp(restapi_ssl_groups, groups_default) == 0)
        {
            ERR_clear_error();
            ok = SSL_CTX_set1_groups_list(ctx, groups_without_mlkem);
        }
        if (ok != 1)
        {
            reason = tls_errmsg(ERR_get_error());
            tls_discard(ctx);
            ereport(elevel,
                    (errcode(ERRCODE_CONFIG_FILE_ERROR),
                     errmsg("wirehall: could not set wirehall.ssl_groups \"%s\": %s",
                            restapi_ssl_groups, reason)));
            return NULL;
        }
    }

    SSL_CTX_set_alpn_select_cb(ctx, tls_alpn_cb, NULL);
    ERR_clear_error();
    return ctx;
}

/*
 * Maps a failed SSL_read or SSL_write to the socket-call convention the
 * callers already handle: -1 with EWOULDBLOCK to retry on the next event,
 * 0 for end of stream, -1 with ECONNRESET for a broken connection.
 */
ssize_t
tls_result(RestApiTls *t, int r, bool reading)
{
    switch (SSL_get_error(t->ssl, r))
    {
        case SSL_ERROR_WANT_WRITE:
            if (reading)
                t->read_wants_write = true;
            errno = EWOULDBLOCK;
            return -1;
        case SSL_ERROR_WANT_READ:
            if (!reading)
                t->write_wants_read = true;
            errno = EWOULDBLOCK;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            t->fatal = true;
            ereport(DEBUG1, (errmsg("wirehall: TLS connection error: %s",
                                    tls_errmsg(ERR_peek_error()))));
            ERR_clear_error();
            if (reading)
                return 0;
            errno = ECONNRESET;
            return -1;
        default:
            t->fatal = true;
            ereport(DEBUG1, (errmsg("wirehall: TLS connection error: %s",
                                    tls_errmsg(ERR_peek_error()))));
            ERR_clear_error();
            errno = ECONNRESET;
            return -1;
    }
}

/* Writes the queued small message; true once nothing of it is left. */
bool
tls_flush_aux(RestApiTls *t)
{
    int         r;

    if (t->aux_len <= 0)
    {
        t->aux = NULL;
        t->aux_len = 0;
        return true;
    }
    ERR_clear_error();
    r = SSL_write(t->ssl, t->aux, t->aux_len);
    if (r <= 0)
    {
        (void) tls_result(t, r, false);
        return false;
    }
    t->aux += r;
    t->aux_len -= r;
    if (t->aux_len == 0)
        t->aux = NULL;
    return t->aux == NULL;
}

/* The answer to a connection that cannot be served yet or any more. */
ssize_t
tls_not_ready(const RestApiTls *t)
{
    errno = t->fatal ? ECONNRESET : EWOULDBLOCK;
    return -1;
}

/*
 * Looks at the first byte without consuming it, so that cleartext HTTP on
 * the TLS port gets an answer a person can read instead of a TLS alert.
 * With *done false the byte opens a handshake and the caller goes on;
 * otherwise the result is the caller's answer to the loop.
 */
uint32
tls_sniff(RestApiConn *conn, RestApiTls *t, bool *done)
{
    unsigned char first;
    ssize_t     n;

    *done = true;
    n = recv(conn->fd, &first, 1, MSG_PEEK);
    if (n == 0)
        return RESTAPI_TLS_CLOSE;
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : RESTAPI_TLS_CLOSE;
    if (first == 0x16)
    {
        t->sniffed = true;
        *done = false;
        return 0;
    }
    if (first >= 'A' && first <= 'Z' && conn->h2 == NULL)
    {
        if (send(conn->fd, cleartext_answer, sizeof(cleartext_answer) - 1, 0) < 0)
            ereport(DEBUG1, (errmsg("wirehall: could not answer a cleartext request: %m")));
        /* makes the close drain, so the client reads the answer, not a reset */
        conn->error_status = 400;
        ereport(DEBUG1, (errmsg("wirehall: cleartext HTTP request on the TLS port")));
    }
    return RESTAPI_TLS_CLOSE;
}

} // namespace

/*
 * The place where a build without TLS would refuse "on"; this build always
 * has OpenSSL, so every value is accepted.
 */
static bool
check_restapi_ssl(bool *newval, void **extra, GucSource source)
{
    (void) newval;
    (void) extra;
    (void) source;
    return true;
}

void
restapi_tls_define_gucs(void)
{
    DefineCustomBoolVariable("wirehall.ssl",
                             "Serve HTTPS / WSS (and gRPC over TLS on wirehall.otlp_grpc_port) "
                             "instead of cleartext.",
                             "Applies to connections accepted after the setting takes effect "
                             "(reload).",
                             &restapi_ssl, false, PGC_SIGHUP, 0,
                             check_restapi_ssl, NULL, NULL);
    DefineCustomStringVariable("wirehall.ssl_cert_file",
                               "Certificate (chain) file of the wirehall HTTPS server, PEM.",
                               "Empty means the server's ssl_cert_file.  Relative paths are "
                               "relative to the data directory.  Reloaded on SIGHUP.",
                               &restapi_ssl_cert_file, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.ssl_key_file",
                               "Private key file of the wirehall HTTPS server, PEM (no "
                               "passphrase).",
                               "Empty means the server's ssl_key_file.  Relative paths are "
                               "relative to the data directory.  Reloaded on SIGHUP.",
                               &restapi_ssl_key_file, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomEnumVariable("wirehall.ssl_min_protocol_version",
                             "Minimum TLS version of the wirehall HTTPS server.", NULL,
                             &restapi_ssl_min_protocol_version, 3,
                             restapi_ssl_protocol_versions, PGC_SIGHUP, 0,
                             NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.ssl_ciphers",
                               "TLS 1.2 (and older) cipher list of the wirehall HTTPS server "
                               "(OpenSSL syntax).",
                               "TLS 1.3 cipher suites are OpenSSL's defaults.",
                               &restapi_ssl_ciphers, "HIGH:!aNULL", PGC_SIGHUP,
                               GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.ssl_groups",
                               "Key exchange groups of the wirehall HTTPS server (OpenSSL "
                               "syntax, colon-separated).",
                               "The default puts hybrid post-quantum key exchange (X25519 with "
                               "ML-KEM-768) first; with an OpenSSL older than 3.5 it falls back "
                               "to X25519:prime256v1. Empty uses OpenSSL's defaults.",
                               &restapi_ssl_groups, groups_default, PGC_SIGHUP,
                               GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.ssl_handshake_timeout",
                            "Time a client has to complete the TLS handshake before its "
                            "connection is closed.", NULL,
                            &restapi_ssl_handshake_timeout, 10, 1, 3600, PGC_SIGHUP,
                            GUC_UNIT_S, NULL, NULL, NULL);
}

/*
 * Connections accepted earlier hold their own reference to the context they
 * started with, so replacing or dropping it never disturbs them.
 */
void
restapi_tls_configure(bool worker_start)
{
    int         elevel = worker_start ? FATAL : WARNING;

    if (restapi_ssl)
    {
        SSL_CTX    *ctx = tls_build_ctx(elevel);

        if (ctx == NULL)
        {
            /* at worker start the failure was FATAL and did not come back */
            ereport(WARNING,
                    (errmsg("wirehall: TLS configuration was not reloaded; new connections stay %s",
                            tls_ctx != NULL ? "TLS with the previous certificate" : "cleartext")));
            return;
        }
        if (tls_ctx != NULL)
            SSL_CTX_free(tls_ctx);
        else if (!worker_start)
            ereport(LOG, (errmsg("wirehall: TLS enabled for new connections")));
        tls_ctx = ctx;
    }
    else if (tls_ctx != NULL)
    {
        SSL_CTX_free(tls_ctx);
        tls_ctx = NULL;
        ereport(LOG, (errmsg("wirehall: TLS disabled for new connections")));
    }
}

bool
restapi_tls_active(void)
{
    return tls_ctx != NULL;
}

bool
restapi_tls_attach(RestApiConn *conn)
{
    RestApiTls *t;
    SSL        *ssl;

    conn->tls = NULL;
    if (tls_ctx == NULL)
        return true;

    ERR_clear_error();
    t = static_cast<RestApiTls *>(MemoryContextAllocZero(TopMemoryContext, sizeof(RestApiTls)));
    ssl = SSL_new(tls_ctx);
    if (ssl == NULL || SSL_set_fd(ssl, conn->fd) != 1)
    {
        ereport(WARNING, (errmsg("wirehall: could not set up TLS for a connection: %s",
                                 tls_errmsg(ERR_get_error()))));
        if (ssl != NULL)
            SSL_free(ssl);
        pfree(t);
        ERR_clear_error();
        return false;
    }
    SSL_set_app_data(ssl, conn);
    SSL_set_accept_state(ssl);
    t->ssl = ssl;
    t->deadline = TimestampTzPlusSeconds(GetCurrentTimestamp(), restapi_ssl_handshake_timeout);
    conn->tls = t;
    return true;
}

void
restapi_tls_close(RestApiConn *conn)
{
    RestApiTls *t = conn->tls;

    if (t == NULL)
        return;
    conn->tls = NULL;
    ERR_clear_error();
    /* One close notification, never waiting for the peer's: closing must not block. */
    if (t->handshake_done && !t->fatal)
        (void) SSL_shutdown(t->ssl);
    SSL_free(t->ssl);
    pfree(t);
    ERR_clear_error();
}

ssize_t
restapi_conn_recv(RestApiConn *conn, void *buf, size_t len)
{
    RestApiTls *t = conn->tls;
    int         r;

    if (t == NULL)
        return recv(conn->fd, buf, len, 0);
    if (!t->handshake_done || t->fatal)
        return tls_not_ready(t);
    if (len == 0)
        return 0;
    t->read_wants_write = false;
    ERR_clear_error();
    r = SSL_read(t->ssl, buf, static_cast<int>(Min(len, TLS_READ_MAX)));
    if (r > 0)
        return r;
    return tls_result(t, r, true);
}

ssize_t
restapi_conn_send(RestApiConn *conn, const void *buf, size_t len)
{
    RestApiTls *t = conn->tls;
    int         r;

    if (t == NULL)
        return send(conn->fd, buf, len, 0);
    if (!t->handshake_done || t->fatal)
        return tls_not_ready(t);
    t->write_wants_read = false;
    if (t->aux != NULL && !tls_flush_aux(t))
        return tls_not_ready(t);
    if (len == 0)
        return 0;
    ERR_clear_error();
    r = SSL_write(t->ssl, buf, static_cast<int>(Min(len, TLS_WRITE_MAX)));
    if (r > 0)
        return r;
    return tls_result(t, r, false);
}

/*
 * For interim answers such as "100 Continue": best effort, and queued
 * behind nothing, since the only caller sends it before any response byte.
 */
void
restapi_conn_send_small(RestApiConn *conn, const char *data, int len)
{
    RestApiTls *t = conn->tls;

    if (t == NULL)
    {
        if (send(conn->fd, data, len, 0) < 0)
            ereport(DEBUG1, (errmsg("wirehall: could not send %d bytes: %m", len)));
        return;
    }
    if (!t->handshake_done || t->fatal || t->aux != NULL)
        return;
    t->aux = data;
    t->aux_len = len;
    if (len > 0)
        (void) tls_flush_aux(t);
}

uint32
restapi_tls_wait_events(RestApiConn *conn, uint32 wanted, long *timeout_ms)
{
    RestApiTls *t = conn->tls;
    uint32      result = wanted;

    t->wanted = wanted;
    if (t->handshake_done)
    {
        if ((wanted & WL_SOCKET_READABLE) && t->read_wants_write)
            result |= WL_SOCKET_WRITEABLE;
        if ((wanted & WL_SOCKET_WRITEABLE) && t->write_wants_read)
            result |= WL_SOCKET_READABLE;
        /* Decrypted bytes produce no socket event; only a zero wait serves them. */
        if ((wanted & WL_SOCKET_READABLE) && SSL_pending(t->ssl) > 0)
            *timeout_ms = 0;
        return result;
    }
    else
    {
        TimestampTz now = GetCurrentTimestamp();

        if (now < t->deadline)
        {
            long        left = static_cast<long>((t->deadline - now + 999) / 1000);

            if (*timeout_ms < 0 || left < *timeout_ms)
                *timeout_ms = left;
            return t->read_wants_write ? WL_SOCKET_WRITEABLE : WL_SOCKET_READABLE;
        }
        ereport(DEBUG1, (errmsg("wirehall: TLS handshake timed out")));
        t->fatal = true;
        return 0;
    }
}

uint32
restapi_tls_events(RestApiConn *conn, uint32 events, uint64 round)
{
    RestApiTls *t = conn->tls;
    int         r;

    t->round = round;
    if (t->handshake_done)
    {
        uint32      result = events & t->wanted;

        if ((events & WL_SOCKET_WRITEABLE) && t->read_wants_write)
            result = t->wanted & (events | WL_SOCKET_READABLE);
        if ((events & WL_SOCKET_READABLE) && t->write_wants_read)
            result |= t->wanted & WL_SOCKET_WRITEABLE;
        return result;
    }

    if (!t->sniffed)
    {
        bool        done;
        uint32      verdict = tls_sniff(conn, t, &done);

        if (done)
            return verdict;
    }

    ERR_clear_error();
    t->read_wants_write = false;
    t->write_wants_read = false;
    r = SSL_do_handshake(t->ssl);
    if (r == 1)
    {
        t->handshake_done = true;
        /* the client's first request may already sit behind the handshake */
        return t->wanted;
    }
    switch (SSL_get_error(t->ssl, r))
    {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            t->read_wants_write = true;
            return 0;
        default:
            t->fatal = true;
            ereport(DEBUG1, (errmsg("wirehall: TLS handshake failed: %s",
                                    tls_errmsg(ERR_peek_error()))));
            ERR_clear_error();
            return RESTAPI_TLS_CLOSE;
    }
}

bool
restapi_tls_pending(RestApiConn *conn, uint64 round)
{
    RestApiTls *t = conn->tls;

    return t != NULL && t->handshake_done && !t->fatal && t->round != round &&
        SSL_pending(t->ssl) > 0;
}
