/*
 * h2_frames_fuzz.cpp: the HTTP/2 connection of the OTLP/gRPC port, driven
 * through its own read and write entry points: preface, frame reader, flow
 * control, stream state machine, header blocks through the connection's
 * HPACK decoder, and unary Export calls carried to the protobuf transcoder.
 *
 * Input: one byte choosing how many bytes each read returns and whether the
 * client reads what is sent to it, then the client's bytes. Everything the
 * server sends must be whole frames within the frame size it may use, with
 * connection frames on stream 0 and stream frames on client streams.
 */
#include "backend_shim.h"

#include <errno.h>
#include <string.h>

#include <zlib.h>

#include "restapi_settings.h"
#include "restapi_otlp.h"
#include "restapi_grpc.h"

/* settings the port reads; the ingest's own are not consulted here */
extern "C" {
int         restapi_max_body_size = 64;
}

namespace {

const uint8 *feed;
size_t      feed_len;
size_t      feed_step;
bool        client_reads;
StringInfoData sent;            /* TopMemoryContext: lives across the calls */

}                               /* namespace */

ssize_t
restapi_conn_recv(RestApiConn *conn, void *buf, size_t len)
{
    (void) conn;
    size_t      n = Min(Min(len, feed_len), feed_step);

    if (n == 0)
    {
        errno = EWOULDBLOCK;
        return -1;
    }
    memcpy(buf, feed, n);
    feed += n;
    feed_len -= n;
    return (ssize_t) n;
}

ssize_t
restapi_conn_send(RestApiConn *conn, const void *buf, size_t len)
{
    (void) conn;
    if (!client_reads)
    {
        errno = EWOULDBLOCK;
        return -1;
    }
    appendBinaryStringInfo(&sent, static_cast<const char *>(buf), (int) len);
    return (ssize_t) len;
}

/* The ingest's checks pass; its SQL call is replaced by the transcoding it starts with. */
bool
restapi_otlp_check_enabled(RestApiOtlpResult *r)
{
    (void) r;
    return true;
}

bool
restapi_otlp_check_token(const char *authorization, RestApiOtlpResult *r)
{
    if (authorization != NULL && strcmp(authorization, "Bearer bad") == 0)
    {
        r->status = 401;
        r->grpc_code = 16;
        r->message = pstrdup("missing or invalid bearer token");
        return false;
    }
    return true;
}

int
restapi_otlp_inflate(const char *in, int in_len, int max_out, char **out, int *out_len)
{
    uLongf      n = (uLongf) max_out;
    char       *buf = static_cast<char *>(palloc(max_out + 1));

    /* zlib's one-shot call wants the zlib format; gRPC's gzip is refused as corrupt */
    if (uncompress(reinterpret_cast<Bytef *>(buf), &n, reinterpret_cast<const Bytef *>(in),
                   (uLong) in_len) != Z_OK)
        return 400;
    *out = buf;
    *out_len = (int) n;
    return 0;
}

void
restapi_otlp_ingest(const char *body, int body_len, bool pb, MemoryContext cxt,
                    RestApiOtlpResult *r)
{
    const char *err = NULL;
    int         len;

    fuzz_check(pb, "gRPC ingest of JSON");
    MemoryContextSwitchTo(cxt);
    if (otlp_pb_traces_to_json(body, body_len, 1 << 20, &len, &err) == NULL)
    {
        r->status = 400;
        r->grpc_code = 3;
        r->message = pstrdup(err);
        return;
    }
    r->status = 200;
}

namespace {

void
check_frames(const StringInfoData *out)
{
    const uint8 *p = reinterpret_cast<const uint8 *>(out->data);
    int         len = out->len;
    int         pos = 0;

    while (pos < len)
    {
        fuzz_check(len - pos >= 9, "partial frame header sent");
        int         flen = (p[pos] << 16) | (p[pos + 1] << 8) | p[pos + 2];
        uint8       type = p[pos + 3];
        uint32      id = ((uint32) (p[pos + 5] & 0x7f) << 24) | (p[pos + 6] << 16) |
            (p[pos + 7] << 8) | p[pos + 8];

        fuzz_check(flen <= 16384, "frame over the default maximum frame size");
        fuzz_check(len - pos - 9 >= flen, "partial frame sent");
        fuzz_check(type <= 9 && type != 5, "frame of a type the server never sends");
        if (type == 4 || type == 6 || type == 7)
            fuzz_check(id == 0, "connection frame on a stream");
        else if (type != 8 && type != 3)
            fuzz_check(id != 0 && (id & 1) == 1, "stream frame off a client stream");
        if (type == 4)
            fuzz_check(flen % 6 == 0, "settings frame length");
        if (type == 8 || type == 3)
            fuzz_check(flen == 4, "window update or reset length");
        pos += 9 + flen;
    }
}

}                               /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;

    static const size_t steps[] = {1, 7, 100, 65536};

    feed_step = steps[data[0] & 3];
    client_reads = (data[0] & 4) == 0;
    feed = data + 1;
    feed_len = size - 1;
    if (sent.data == NULL)
    {
        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

        initStringInfo(&sent);
        MemoryContextSwitchTo(old);
    }
    resetStringInfo(&sent);

    RestApiConn *conn = static_cast<RestApiConn *>(palloc0(sizeof(RestApiConn)));

    conn->fd = -1;
    restapi_h2_init(conn);
    fuzz_check(conn->h2 != NULL, "no HTTP/2 state");
    for (;;)
    {
        size_t      before = feed_len;
        bool        alive = restapi_h2_read(conn);

        fuzz_check(conn->h2->in_len >= 0 && conn->h2->in_len <= 65536, "input buffer length");
        if (!alive || feed_len == 0 || feed_len == before)
            break;
    }
    (void) restapi_h2_wait_events(conn);
    restapi_h2_free(conn);
    fuzz_check(conn->h2 == NULL, "state left after free");
    check_frames(&sent);
    fuzz_release_all();
    return 0;
}
