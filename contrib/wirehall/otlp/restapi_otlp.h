/*
 * restapi_otlp.h: OTLP trace ingest as HTTP and gRPC share it
 * (restapi_otlp.cpp) and the protobuf decoding it relies on
 * (restapi_otlp_pb.cpp).
 */
#pragma once

#include "restapi_request.h"

/* Outcome of one export, for HTTP and gRPC alike. */
typedef struct RestApiOtlpResult
{
    int         status;             /* HTTP status; 200 on success */
    int         grpc_code;          /* gRPC status code; 0 on success */
    char       *message;            /* NULL on success */
} RestApiOtlpResult;

extern "C" {
extern RestApiResponse *restapi_otlp_error(int status_code, int grpc_code, const char *message);
extern bool restapi_otlp_check_enabled(RestApiOtlpResult *r);
extern bool restapi_otlp_check_token(const char *authorization, RestApiOtlpResult *r);
extern int  restapi_otlp_inflate(const char *in, int in_len, int max_out, char **out,
                                 int *out_len);
extern size_t restapi_json_count_elements(const char *s, size_t len, size_t stop_after);
extern void restapi_otlp_ingest(const char *body, int body_len, bool pb, MemoryContext cxt,
                                RestApiOtlpResult *r);

extern char *otlp_pb_traces_to_json(const char *buf, int len, size_t max_out, int *out_len,
                                    const char **errmsg);
/*
 * The same, failing with *too_many set once more than max_fields protobuf
 * fields (at any level) have been read.
 */
extern char *otlp_pb_traces_to_json_bounded(const char *buf, int len, size_t max_out,
                                            size_t max_fields, int *out_len,
                                            const char **errmsg, bool *too_many);
extern char *otlp_pb_status(int grpc_code, const char *message, int *out_len);
}
