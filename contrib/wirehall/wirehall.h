/*
 * wirehall.h: the records every part of the gateway passes around: a
 * connection slot, a request and its answer, a split token and a key set.
 * Functions are declared in the narrow header of the part that defines them
 * (restapi_*.h), never here.
 *
 * Included inside no extern "C" block: it opens its own around the server
 * headers.
 */
#pragma once

extern "C" {
#include "postgres.h"

#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/elog.h"
#include "utils/jsonb.h"
#include "utils/palloc.h"
}

#include "norvane/common.h"

#include <climits>
#ifndef WIN32
#include <sys/socket.h>
#endif

/* ---- requests and their answers ---- */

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
    /*
     * An object body the transport streamed into this file instead of body
     * (body NULL, body_len its size); the transport removes the file after
     * the answer unless a handler renamed it into place.
     */
    const char *body_spool;
    const char *body_md5;           /* hex, of the spooled bytes */
    int         body_spool_errno;   /* non-zero: writing the file failed */
} RestApiRequest;

typedef struct RestApiResponse
{
    int         status_code;
    char       *body;
    int         body_len;           /* announced even when body is NULL (HEAD) */
    const char *content_type;       /* NULL: application/json */
    const char *extra_headers;
    char       *headers;
    /*
     * A body sent from an open file instead of body: body_file_len bytes
     * from body_file_off. The connection takes the descriptor over and
     * closes it; set only when body_file_len > 0.
     */
    int         body_file_fd;
    int64       body_file_off;
    int64       body_file_len;
} RestApiResponse;

/* ---- connection slots ---- */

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
    struct sockaddr_storage peer;   /* the client's address, port zeroed */
    int         scan_pos;           /* head search resumes here */
    int         chunk_pos;          /* chunked scan resumes here */
    int         chunk_decoded;
    /* a file body going out after write_buf; file_fd is open until it is sent or the slot closes */
    int         file_fd;
    int64       file_off;
    int64       file_left;
    char       *file_buf;           /* TopMemoryContext, kept for the connection (TLS) */
    int         file_buf_len;
    int         file_buf_pos;
    /* an upload body streaming into a file; spool_path NULL otherwise */
    char       *spool_path;         /* TopMemoryContext */
    int         spool_fd;
    int64       spool_done;
    int         spool_errno;
    void       *spool_md5;          /* OpenSSL digest context */
    char        spool_md5_hex[33];
    /*
     * After an error answer the rest of the client's request is read and
     * dropped (state DONE, no buffers, sending side shut down) until the
     * client closes, linger_until passes or linger_left bytes are gone.
     */
    bool        lingering;
    TimestampTz linger_until;
    int         linger_left;
} RestApiConn;

/* ---- tokens and key sets ---- */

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
 * A usable public key of a JSON Web Key Set; pkey is the OpenSSL EVP_PKEY,
 * owned by its set.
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
