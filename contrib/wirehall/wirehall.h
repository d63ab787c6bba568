/*
 * wirehall.h: types and process-global state shared by every source file of
 * the gateway (settings, the cross-process claim segment, and the request,
 * response and connection records as they arrive).
 *
 * Included inside no extern "C" block: it opens its own around the server
 * headers and the symbols the server looks up by name.
 */
#pragma once

extern "C" {
#include "postgres.h"

#include "datatype/timestamp.h"
#include "port/atomics.h"
#include "storage/lwlock.h"
}

#include "norvane/common.h"

/* ---- settings of the gateway core (defined in wirehall.cpp) ---- */
extern "C" {
extern int  restapi_port;
extern char *restapi_database;
extern char *restapi_default_role;
extern char *restapi_schema;
extern char *restapi_listen_address;
extern int  restapi_max_body_size;
extern char *restapi_otlp_traces_function;
extern char *restapi_otlp_token;
extern char *restapi_api_token;
extern char *restapi_allowed_roles;
extern char *restapi_rpc_schemas;
extern char *restapi_functions_schema;
extern char *restapi_jwt_secret;
extern char *restapi_jwt_aud;
extern char *restapi_jwt_roles;
extern int  restapi_jwt_leeway;
extern int  restapi_otlp_grpc_port;
extern char *restapi_rest_schemas;
extern int  restapi_rest_max_rows;
extern bool restapi_rest_aggregates;
extern int  restapi_max_connections;
extern int  restapi_body_memory_budget;     /* kB */
extern int  restapi_keepalive_timeout;
extern int  restapi_keepalive_requests;
extern int  restapi_request_timeout;
extern int  restapi_workers;

/* Number of HTTP workers registered by the preloading initialisation. */
extern int  restapi_nworkers;

/* ---- cross-process state (restapi_workers.cpp) ---- */

/*
 * The named segment "wirehall_workers". It carries the storage collector's
 * claim and the start of the storage transaction in flight; the lock exists
 * for future shared state and is never taken.
 */
typedef struct RestApiShared
{
    LWLock      lock;
    int         tranche_id;
    pg_atomic_uint64 storage_gc_last;   /* TimestampTz of the last won claim */
    pg_atomic_uint64 storage_write_start;   /* TimestampTz; 0: no storage transaction */
} RestApiShared;

extern RestApiShared *restapi_shared;

extern int  restapi_workers_to_start(int setting, int max_worker_processes,
                                     const char **why_one);
extern void restapi_shared_init(void *ptr);
/* module initialisation (wirehall.cpp), run by _PG_init */
extern void restapi_module_init(void);
extern bool restapi_storage_gc_claim(TimestampTz now, int interval_secs);
extern void restapi_storage_write_begin(TimestampTz start);
extern void restapi_storage_write_end(void);
extern TimestampTz restapi_storage_write_since(void);

/* The background worker's entry point, looked up by name by the server. */
PGDLLEXPORT void wirehall_worker_main(Datum main_arg);
}

/* ---- requests, responses and connection slots (restapi_http.cpp) ---- */
extern "C" {
#include <setjmp.h>

#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/elog.h"
#include "utils/palloc.h"
}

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

typedef struct RestApiRequest
{
    char        method[8];
    char        path[256];
    char       *body;
    int         body_len;
    char        role[64];
    int         content_length;
    bool        chunked;
    char        content_type[128];
    char        content_encoding[64];
    char        authorization[8192];
    char        apikey[8192];
    char       *target;
    char       *query;
    char       *headers;
    int         headers_len;
    const char *hdr_start;          /* inside the read buffer, while processing */
    const char *hdr_end;
    bool        tls;
    bool        credential_cut;     /* Authorization or apikey did not fit */
} RestApiRequest;

typedef struct RestApiResponse
{
    int         status_code;
    char       *body;
    int         body_len;           /* announced even when body is NULL (HEAD) */
    const char *content_type;       /* NULL: application/json */
    const char *extra_headers;
    char       *headers;
} RestApiResponse;

typedef struct HttpFraming
{
    bool        have_length;
    int         content_length;
    bool        chunked;
    bool        expect_continue;
    bool        keep_alive;
} HttpFraming;

typedef RestApiResponse *(*RestApiHandler) (RestApiRequest *req, MemoryContext resp_cxt);

extern "C" {
extern int  restapi_worker_index;
extern uint64 restapi_round;
extern volatile RestApiConn *restapi_current_conn;
extern MemoryContext restapi_current_work_cxt;
extern sigjmp_buf restapi_error_jmp;

/* event loop */
extern pgsocket restapi_listen_socket(int port, bool required);
extern void restapi_accept(pgsocket listen_fd, RestApiConn *conns, int nconns, bool http2);
extern int64 restapi_conn_wanted(RestApiConn *conn);
extern void restapi_conn_dispatch(RestApiConn *conn, uint32 events);
extern void restapi_conn_close(RestApiConn *conn);

/* HTTP/1.1 messages */
extern int  find_header_end(const char *buf, int len);
extern bool next_header(const char **pos, const char *end, const char **name,
                        int *name_len, const char **val, int *vlen);
extern bool connection_has(const char *val, int vlen, const char *token);
extern int  chunked_scan(const char *p, int len, char *out, int *out_len,
                         int *resume_pos, int *resume_decoded);
extern int  http_parse_framing(const char *raw, int hlen, HttpFraming *f);
extern bool restapi_request_complete(RestApiConn *conn);
extern bool request_targets_prefix(const char *buf, int len, const char *prefix);
extern bool http_parse_request(const char *raw, int raw_len, RestApiRequest *req);
extern char *http_header_value(RestApiRequest *req, const char *name);
extern char *restapi_req_header(RestApiRequest *req, const char *name);
extern void restapi_req_headers_json(RestApiRequest *req, StringInfo buf, const char **skip);
extern char *http_format_response(RestApiResponse *resp, int keepalive_secs, int *out_len);

/* routing and error answers */
extern void restapi_process_conn(RestApiConn *conn);
extern RestApiResponse *restapi_error_response(int status_code, const char *message);
extern RestApiResponse *restapi_error_from_edata(ErrorData *edata);
extern char *restapi_memdup(const char *src, int len);

/* Value of one hexadecimal digit, or -1 (percent-encoding, chunk sizes). */
static inline int
restapi_hex_value(unsigned char c)
{
    return norvane::hex_value(c);
}
extern void restapi_json_escape(StringInfo buf, const char *s);

/* legacy table API (restapi_handler.cpp) */
extern RestApiResponse *restapi_run_table_request(RestApiRequest *req, MemoryContext work_cxt);
extern RestApiResponse *restapi_handle_request(RestApiRequest *req);
extern char *find_primary_key(const char *schema, const char *table);

/* legacy function API (restapi_rpc.cpp) */
extern RestApiResponse *restapi_handle_rpc(RestApiRequest *req, MemoryContext resp_cxt);
extern RestApiResponse *rpc_call(const char *schemas, const char *fname, const char *body);
extern char *rpc_schema_array(void);
extern bool valid_ident(const char *s);
extern List *text_array_to_list(Datum d);
}

/* ---- TLS transport (restapi_tls.cpp) ---- */
extern "C" {
#include "utils/guc.h"

extern bool restapi_ssl;
extern char *restapi_ssl_cert_file;
extern char *restapi_ssl_key_file;
extern int  restapi_ssl_min_protocol_version;
extern char *restapi_ssl_ciphers;
extern char *restapi_ssl_groups;
extern int  restapi_ssl_handshake_timeout;
extern const struct config_enum_entry restapi_ssl_protocol_versions[];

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
/* ---- end of TLS transport ---- */

/* ---- tokens and request authentication (restapi_jwt.cpp, restapi_auth_request.cpp) ---- */
extern "C" {
#include "utils/jsonb.h"
}

/* Algorithm identifiers a token's "alg" maps to; 0 is every other name. */
#define RESTAPI_JWT_ALG_NONE    0
#define RESTAPI_JWT_ALG_HS256   1
#define RESTAPI_JWT_ALG_RS256   2
#define RESTAPI_JWT_ALG_ES256   3

/* One split token; every member is allocated in the current memory context. */
typedef struct RestApiJwtParts
{
    int         alg;
    char       *kid;                /* NULL when the header has none */
    Jsonb      *payload;            /* always a JSON object */
    uint8      *sig;
    int         siglen;
    int         signed_len;         /* bytes of the token before the second "." */
} RestApiJwtParts;

/*
 * Helpers with names too plain for the process-wide symbol table keep C++
 * linkage.
 */
extern char *b64url_encode(const uint8 *data, int len);
extern bool hs256(const uint8 *key, size_t keylen, const uint8 *msg, size_t msglen,
                  uint8 *out);
extern Jsonb *parse_json(const char *txt);
extern Jsonb *parse_json_object(const char *txt);

extern "C" {
extern int  restapi_jwt_alg_from_name(const char *name, int len);
extern char *restapi_b64url_decode(const char *in, int inlen, int *outlen);
extern bool restapi_jwt_split(const char *token, RestApiJwtParts *parts, const char **err);
extern bool restapi_jwt_check_times(Jsonb *payload, const char **err);
extern bool restapi_jwt_configured(void);
extern bool restapi_jwt_verify(const char *token, char **role, char **claims,
                               const char **err);
extern char *restapi_jwt_sign(const char *payload_json, const char *secret);
extern bool restapi_jwt_decode(const char *token, const char *secret,
                               char **payload_json, const char **err);

/*
 * Key sets (restapi_jwks.cpp). A usable public key of a JSON Web Key Set;
 * pkey is the OpenSSL EVP_PKEY, owned by its set.
 */
typedef struct RestApiJwk
{
    char       *kid;                /* NULL when the key has none */
    int         alg;                /* RESTAPI_JWT_ALG_RS256 or _ES256 */
    void       *pkey;
} RestApiJwk;

/* Keys and "kid" copies live in cxt, which the set's owner chooses. */
typedef struct RestApiJwkSet
{
    MemoryContext cxt;
    int         nkeys;              /* at most 64 */
    RestApiJwk *keys;               /* room for 64, allocated with the first key */
    int         nskipped;           /* keys refused with an error */
    const char *skip_reason;        /* message of the first refused key */
} RestApiJwkSet;

extern char *restapi_jwt_jwks;
extern char *restapi_jwt_issuers;
extern int  restapi_jwt_jwks_refresh;

extern void restapi_jwks_define_gucs(void);
extern bool restapi_jwks_configured(void);
extern bool restapi_jwks_parse(const char *json, RestApiJwkSet *set, const char **err);
extern void restapi_jwks_free(RestApiJwkSet *set);
extern bool restapi_jwks_verify(const RestApiJwkSet *set, int alg, const char *kid,
                                const char *msg, int msglen, const uint8 *sig, int siglen,
                                int *candidates);
extern bool restapi_jwks_verify_configured(int alg, const char *kid, const char *msg,
                                           int msglen, const uint8 *sig, int siglen,
                                           const char **err);
extern bool restapi_jwt_issuer_ok(const char *iss, int len);

extern RestApiResponse *restapi_authenticate(RestApiRequest *req, const char *what);
extern void restapi_set_request_claims(const char *claims);
/*
 * SET LOCAL ROLE for the rest of the transaction, locked so that SQL run on
 * the request's behalf cannot switch back to the worker's own role. False
 * when the statement did not succeed.
 */
extern bool restapi_set_local_role(const char *role);
extern bool restapi_bearer_ok(const char *authorization, const char *token);
}
/* ---- end of tokens and request authentication ---- */

/* ---- the /rest/v1 data API (restapi_dataapi.cpp) ---- */
extern "C" {
extern RestApiResponse *restapi_handle_rest(RestApiRequest *req, MemoryContext resp_cxt);
}

/* ---- edge functions (restapi_functions.cpp) ---- */
extern "C" {
extern RestApiResponse *restapi_handle_functions(RestApiRequest *req, MemoryContext resp_cxt);

/* False for statuses whose answers end at their head (1xx, 204, 304). */
extern bool restapi_status_has_body(int status);
}

/* ---- the authentication bridge (restapi_auth.cpp) ---- */
extern "C" {
extern RestApiResponse *restapi_handle_auth(RestApiRequest *req, RestApiConn *conn,
                                            MemoryContext resp_cxt);
}

/* ---- OTLP trace ingest (restapi_otlp.cpp, restapi_otlp_pb.cpp) ---- */

/* Outcome of one export, for HTTP and gRPC alike. */
typedef struct RestApiOtlpResult
{
    int         status;             /* HTTP status; 200 on success */
    int         grpc_code;          /* gRPC status code; 0 on success */
    char       *message;            /* NULL on success */
} RestApiOtlpResult;

extern "C" {
extern RestApiResponse *restapi_handle_otlp(RestApiRequest *req, MemoryContext resp_cxt);
extern RestApiResponse *restapi_otlp_error(int status_code, int grpc_code, const char *message);
extern bool restapi_otlp_check_enabled(RestApiOtlpResult *r);
extern bool restapi_otlp_check_token(const char *authorization, RestApiOtlpResult *r);
extern int  restapi_otlp_inflate(const char *in, int in_len, int max_out, char **out,
                                 int *out_len);
extern void restapi_otlp_ingest(const char *body, int body_len, bool pb, MemoryContext cxt,
                                RestApiOtlpResult *r);

extern char *otlp_pb_traces_to_json(const char *buf, int len, size_t max_out, int *out_len,
                                    const char **errmsg);
extern char *otlp_pb_status(int grpc_code, const char *message, int *out_len);
}

/* ---- image transformation (restapi_image_codec.cpp) ---- */

/* Transform options of a download; 0 means not given where 0 is no value. */
typedef struct RestApiImageTransform
{
    int         width;              /* 0, or 1 .. 3000 */
    int         height;             /* 0, or 1 .. 3000 */
    int         resize;             /* 0 cover, 1 contain, 2 fill */
    int         quality;            /* 0, or 20 .. 100 */
    int         format;             /* 0 not given, 1 origin, 2 webp, 3 jpeg, 4 png */
} RestApiImageTransform;

/* A rendered image as handed to the download handler. */
typedef struct RestApiImageResult
{
    int         status;
    const char *code;               /* static */
    char       *message;
    unsigned char *data;
    size_t      len;
    const char *content_type;       /* static */
} RestApiImageResult;

/* Image format codes of the codecs. */
#define IMG_FMT_UNKNOWN 0
#define IMG_FMT_JPEG    1
#define IMG_FMT_PNG     2
#define IMG_FMT_WEBP    3
#define IMG_FMT_GIF     4
#define IMG_FMT_AVIF    5
#define IMG_FMT_HEIF    6
#define IMG_FMT_JXL     7
#define IMG_FMT_BMP     8
#define IMG_FMT_TIFF    9
#define IMG_FMT_SVG     10

typedef struct ImgRequest
{
    int         width;              /* 0 = not given */
    int         height;
    int         resize;             /* 0 cover, 1 contain, 2 fill */
    int         quality;
    int         out_format;         /* 0 = the source's format */
    int         max_dim;            /* largest output side */
    int64       max_pixels;         /* largest source that may be decoded */
} ImgRequest;

/*
 * Every outcome of a transformation; codec failures come back here and are
 * never raised, so a hostile file cannot end the worker's request.
 */
typedef struct ImgResult
{
    int         status;             /* 200, 413, 415, 422 or 500 */
    const char *code;               /* static; NULL on success */
    char        message[256];
    unsigned char *data;            /* current memory context */
    size_t      len;
    int         format;
    int         src_format;
    int         width;
    int         height;
} ImgResult;

extern "C" {
extern int  img_sniff(const unsigned char *b, size_t n);
extern bool img_format_available(int fmt);
extern const char *img_format_name(int fmt);
extern const char *img_format_mime(int fmt);
extern void img_result_free(ImgResult *res);
extern void img_transform(const unsigned char *src, size_t len, const ImgRequest *rq,
                          ImgResult *res);
}

/* ---- image transformation on downloads (restapi_image.cpp) ---- */

extern "C" {
extern void restapi_image_define_gucs(void);
extern const char *restapi_image_parse(RestApiImageTransform *t, const char *width,
                                       const char *height, const char *resize,
                                       const char *quality, const char *format);
extern const char *restapi_image_parse_jsonb(RestApiImageTransform *t, const JsonbValue *jb);
extern char *restapi_image_canonical(const RestApiImageTransform *t);
extern const char *restapi_image_parse_canonical(RestApiImageTransform *t, const char *s);
extern bool restapi_image_lookup(const char *object_key, const RestApiImageTransform *t,
                                 const char *accept, RestApiImageResult *result);
extern void restapi_image_render(const char *object_key, const unsigned char *src, size_t len,
                                 const RestApiImageTransform *t, const char *accept,
                                 RestApiImageResult *result);
extern const char *restapi_image_unavailable(void);
extern int64 restapi_image_max_source_bytes(void);
}

/* ---- the storage API (restapi_storage.cpp, restapi_multipart.cpp) ---- */

typedef struct MultipartIter
{
    const char *buf;
    size_t      len;
    size_t      pos;
    char        delim[75];          /* CR LF "--" boundary */
    size_t      delim_len;
    int         state;              /* 0 before the first delimiter, 1 between parts, 2 done */
} MultipartIter;

/* Every member points into the body; NULL/0 when absent. */
typedef struct MultipartPart
{
    const char *name;
    size_t      name_len;
    const char *filename;
    size_t      filename_len;
    const char *content_type;
    size_t      content_type_len;
    const char *data;
    size_t      data_len;
} MultipartPart;

extern int  multipart_boundary(const char *ct, size_t len, char *out, size_t outsz);
extern void multipart_init(MultipartIter *it, const char *buf, size_t len, const char *boundary);
extern int  multipart_next(MultipartIter *it, MultipartPart *part);
extern const char *find_bytes(const char *hay, size_t hlen, const char *needle, size_t nlen);

/* ---- end of the storage API ---- */

/* ---- WebSocket transport (restapi_ws.cpp, restapi_ws_frame.cpp, restapi_ws_deflate.cpp) ---- */

/* Realtime settings the transport reads (restapi_realtime.cpp). */
extern bool rt_enabled;
extern int  rt_max_message_kb;
extern int  rt_max_buffer_kb;
extern bool rt_compression;

extern "C" {
extern void restapi_realtime_define_gucs(void);
/* the realtime server's periodic work; how many ms the loop may wait */
extern long restapi_realtime_tick(void);
}

typedef enum WsEventType
{
    WS_EV_NONE = 0,                 /* a pong, or a fragment that completes nothing */
    WS_EV_MESSAGE,
    WS_EV_PING,
    WS_EV_CLOSE,
    WS_EV_ERROR
} WsEventType;

/* One client frame; payload points into the caller's buffer, unmasked. */
typedef struct WsFrame
{
    bool        fin;
    bool        rsv1;
    uint8       opcode;
    uint8      *payload;
    uint64      len;
} WsFrame;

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
extern void restapi_ws_close(RestApiWs *ws, int code, const char *reason);
extern void restapi_ws_kill(RestApiWs *ws, int elevel, const char *why);
extern TimestampTz restapi_ws_last_recv(RestApiWs *ws);
extern bool restapi_ws_alive(RestApiWs *ws);
}

/* frames (restapi_ws_frame.cpp) */
extern int  ws_parse_frame(uint8 *buf, size_t len, size_t max_payload, bool rsv1_ok,
                           WsFrame *frame);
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
/* ---- end of WebSocket transport ---- */

/* ---- HTTP/2 for the OTLP/gRPC port (restapi_grpc.cpp, restapi_hpack.cpp) ---- */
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
