/*
 * restapi_s3.h: the storage API's S3 client: request signing with AWS
 * Signature Version 4, the one routine that sends a signed request, and the
 * fixed set of S3 actions the object backend needs.
 *
 * The signing half allocates in the current memory context and never raises
 * a server error, so the same code runs in the server and in frontend unit
 * tests. The transport and the actions exist only in the server; they raise
 * 08006 (store unreachable or overloaded), 38000 (an action failed or
 * answered wrongly) and F0000 (S3 not configured).
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#include "nodes/pg_list.h"
#endif
#include "lib/stringinfo.h"
}

/* Up to four query parameters and four extra signed headers per request. */
#define S3_MAX_PAIRS 8

/*
 * What one signature covers. query holds name, value pairs already in
 * ascending byte order of their names (a null name ends the list early, a
 * null value means ""); hdrs holds extra header pairs with lower-case names.
 */
typedef struct S3SignInput
{
    const char *method;
    const char *host;
    const char *base;           /* path prefix of every object path, may be "" */
    const char *key;            /* null: the bucket itself */
    const char *query[S3_MAX_PAIRS];
    const char *hdrs[S3_MAX_PAIRS];
    const char *payload_hash;   /* lower-case hex SHA-256 of the body */
    const char *timestamp;      /* YYYYMMDDTHHMMSSZ */
    const char *region;
    const char *akid;
    const char *secret;
    const char *token;          /* "" or null: none */
} S3SignInput;

#define S3_MAX_SIGNED_HEADERS (S3_MAX_PAIRS / 2 + 4)

typedef struct S3Signed
{
    char       *path;           /* canonical URI, sent as it is */
    char       *query;          /* canonical query, "" when none */
    char       *canonical_request;
    char       *string_to_sign;
    char       *signed_headers; /* names joined by ";" */
    int         nheaders;
    char       *header_lines[S3_MAX_SIGNED_HEADERS];    /* "name: value", sorted */
    char       *authorization;  /* the whole "Authorization: ..." line */
    char        signature[65];
} S3Signed;

extern "C" {
extern void s3_uri_encode(StringInfo buf, const char *s, bool keep_slash);
extern bool s3_sign(const S3SignInput *in, S3Signed *out);
extern void s3_sign_wipe(S3Signed *s);
extern char *s3_xml_tag(const char *s, const char *end, const char *tag);
extern char *s3_xml_escape(const char *s);
}

#ifndef FRONTEND

/* One listing entry, in the order S3 returned them. */
typedef struct RestApiS3Entry
{
    char       *key;
    char       *time;           /* LastModified or Initiated, as S3 wrote it */
    char       *upload_id;      /* multipart uploads only */
} RestApiS3Entry;

extern "C" {
extern void restapi_s3_define_gucs(void);
extern bool restapi_s3_available(void);
extern bool restapi_s3_configured(void);
extern int64 restapi_s3_part_bytes(void);
extern char *restapi_s3_key_prefix(void);
extern char *restapi_s3_check_ready(void);
extern char *restapi_s3_sigv4(const char *secret, const char *date8, const char *region,
                              const char *string_to_sign);

extern bool restapi_s3_head(const char *key, int64 *size);
/* HEAD with the ETag too (null when the store sent none) */
extern bool restapi_s3_stat(const char *key, int64 *size, char **etag);
extern void restapi_s3_get_range(const char *key, int64 off, int64 len, char *buf);
extern void restapi_s3_delete(const char *key);
extern void restapi_s3_delete_many(List *keys);
extern char *restapi_s3_mpu_create(const char *key);
extern char *restapi_s3_mpu_part(const char *key, const char *upload_id, int part,
                                 const char *data, int64 len);
extern char *restapi_s3_mpu_part_copy(const char *key, const char *upload_id, int part,
                                      const char *src_key, int64 off, int64 len);
extern char *restapi_s3_mpu_complete(const char *key, const char *upload_id, List *etags);
extern void restapi_s3_mpu_abort(const char *key, const char *upload_id);
extern char *restapi_s3_copy(const char *src_key, const char *dst_key, int64 size);
extern char *restapi_s3_put(const char *key, const char *data, int64 len);
extern List *restapi_s3_list(const char *prefix, const char *start_after, int max_keys,
                             bool *truncated);
extern List *restapi_s3_list_uploads(const char *prefix, int max_uploads);
}

#endif
