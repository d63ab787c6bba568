/*
 * restapi_storage_core.h: what the storage API's own files share: the
 * request record, the object backends' handle, and the helpers and routes
 * one file defines and another calls. Nothing outside the storage API
 * includes it (the gateway calls restapi_storage.h).
 */
#pragma once

#include "restapi_driver.h"
#include "restapi_image.h"
#include "restapi_storage.h"

extern "C" {
#include "utils/jsonb.h"
#include "utils/numeric.h"
}

/* One storage request; lives for the request only. */
typedef struct StorageReq
{
    RestApiRequest *req;
    MemoryContext resp_cxt;         /* outlives the transaction */
    char       *route;              /* target after "/storage/v1/", up to "?" */
    char       *role;               /* NULL until authenticated */
    char       *sub;                /* "" when the token has none */
    bool        priv;               /* SQL runs as the worker's own role */
    List       *unlink_commit;      /* cleanup entries, in resp_cxt */
    List       *unlink_abort;
    int         fk_status;          /* 0: a foreign-key violation maps as usual */
    const char *fk_code;
    const char *fk_message;
    int         stream_fd;          /* -1, or the descriptor a download answer sends from */
} StorageReq;

/* An open object's bytes; at most one of fd >= 0 and s3key holds. */
typedef struct BlobHandle
{
    int         fd;
    char       *s3key;
    char       *id;
    char       *version;
    int64       size;
} BlobHandle;

enum StorageBackend
{
    BACKEND_FILE = 0,
    BACKEND_DATABASE = 1,
    BACKEND_S3 = 2
};

enum StoreMode
{
    STORE_INSERT = 0,
    STORE_UPSERT = 1,
    STORE_UPDATE = 2
};

/* Headers of every storage answer, error or not. */
constexpr char kStdHeaders[] =
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Content-Disposition, ETag, "
    "Last-Modified, Location, Upload-Offset, Upload-Length, Upload-Defer-Length, Upload-Concat, "
    "Tus-Resumable, Tus-Version, Tus-Max-Size, Tus-Extension\r\n"
    "X-Content-Type-Options: nosniff\r\n";

constexpr size_t kIoChunk = 1048576;
/* upload bodies streaming in, in the uploads directory */
constexpr char kSpoolPrefix[] = ".spool.";

/* A bucket's limits as an upload checks them. */
struct BucketCfg
{
    bool        is_public;
    int64       size_limit;
    List       *mime_types;
};

/* One object's row as a download serves it. */
struct ObjRow
{
    char       *id;
    char       *version;
    char       *mimetype;
    char       *cache_control;
    char       *etag;
    char       *content_encoding;
    char       *last_modified;
    char       *bucket;
    char       *created;        /* creation time, Unix seconds */
};
constexpr char kObjRowSql[] =
    "SELECT o.id::text, o.version, o.metadata->>'mimetype', o.metadata->>'cacheControl', "
    "o.metadata->>'eTag', o.metadata->>'contentEncoding', "
    "pg_catalog.to_char(o.updated_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"'), "
    "o.bucket_id, pg_catalog.floor(pg_catalog.date_part('epoch', o.created_at))::bigint::text "
    "FROM storage.objects o WHERE o.bucket_id = $1 AND o.name = $2";

extern "C" {
extern char *restapi_storage_path;
extern int  restapi_storage_backend;
extern int  restapi_storage_max_file_size;
}

/* ---- restapi_storage.cpp: routing ---- */
bool is_get(const RestApiRequest *req);
RestApiResponse *method_not_allowed(StorageReq *sr);
RestApiResponse *route_not_found(StorageReq *sr);

/* ---- restapi_storage_util.cpp: SQL, answers, JSON bodies, validation, encodings, the file tree ---- */
int sqlv(const char *sql, int nargs, const char *const *args);
char *val(int row, int col);
void exec_utility(const char *sql);
void priv_on(StorageReq *sr);
void priv_off(StorageReq *sr);

/* Turns privileged mode on for a step and back off only when it was off. */
struct PrivStep
{
    bool        was;
};

inline PrivStep
priv_enter(StorageReq *sr)
{
    PrivStep    s = {sr->priv};

    priv_on(sr);
    return s;
}

inline void
priv_leave(StorageReq *sr, PrivStep s)
{
    if (!s.was)
        priv_off(sr);
}

RestApiResponse *sr_resp(StorageReq *sr, int status, const char *body, int64 len, const char *ctype, const char *extra);
RestApiResponse *sr_json(StorageReq *sr, int status, const char *json);
RestApiResponse *sr_error(StorageReq *sr, int status, const char *code, const char *message);
RestApiResponse *sr_message(StorageReq *sr, const char *message);
RestApiResponse *key_response(StorageReq *sr, const char *id, const char *bucket, const char *name);
Jsonb *body_json(RestApiRequest *req);
bool valid_json_object(const char *text);
JsonbValue *jget(JsonbContainer *c, const char *key);
char *jstr(JsonbContainer *c, const char *key, bool *bad);
bool numeric_double(Numeric n, double *out);
bool jnum(JsonbContainer *c, const char *key, double *out, bool *bad);
bool jbool(JsonbContainer *c, const char *key, bool def, bool *bad);
List *jstrlist(JsonbContainer *c, const char *key, bool *present, bool *bad);
JsonbContainer *jobject(JsonbContainer *c, const char *key);
char *json_array_of(List *list);
bool valid_bucket_id(const char *s);
bool valid_object_name(const char *s);
bool valid_uuid(const char *s);
bool uuid_text(const char *s, size_t n);
bool printable_ascii(const char *s, size_t maxlen_inclusive);
char *mime_base(const char *ct);
char *pct_decode(const char *s, size_t n, bool plus);
char *query_param(RestApiRequest *req, const char *name);
char *cache_control_value(const char *v);
void append_disposition(StringInfo h, const char *kind, const char *filename);
char *new_uuid(void);
char *md5_hex(const char *data, size_t len);
char *blob_root(void);
/*
 * The file backend's failures to use its tree raise this in place of
 * errcode_for_file_access(): errno maps the same, except that a refusal
 * (EACCES, EPERM) gets the backend's own code. Such a refusal is the
 * server's fault and its text names server paths; the privilege code
 * would make it look like a caller's SQL privilege error.
 */
#define ERRCODE_STORAGE_FILE_REFUSED MAKE_SQLSTATE('W', 'H', 'S', 'F', '1')
int storage_file_errcode(void);
void make_dirs(const char *dir);
void write_all(int fd, const char *path, const char *data, size_t len);

/* ---- restapi_storage_blobs.cpp: object backends, blob handles, cleanup and collection ---- */
char *blob_dir(const char *id);
char *blob_file(const char *id, const char *version);
char *upload_path(const char *upload_id);
void remember(StorageReq *sr, List **list, const char *id, const char *version);
void file_put(const char *id, const char *version, const char *data, size_t len);
bool blob_open(StorageReq *sr, const char *id, const char *version, BlobHandle *h);
void blob_close(BlobHandle *h);
char *blob_read(StorageReq *sr, BlobHandle *h, int64 offset, int64 len, MemoryContext cxt);
void blob_delete_later(StorageReq *sr, const char *id, const char *version);
void cleanup_files(List *list, bool s3_reachable);
void maybe_gc(void);
char *blob_write(StorageReq *sr, const char *id, const char *version, const char *data, size_t len);
void spool_to_memory(StorageReq *sr);

/* ---- restapi_storage_upload.cpp: bucket limits, object rows and single-request uploads ---- */
bool bucket_cfg(StorageReq *sr, const char *bucket, BucketCfg *cfg);
/* the server's own words for a write that row-level security refuses */
constexpr char kRlsRefusal[] = "new row violates row-level security policy for table \"objects\"";
bool name_held_unseen(StorageReq *sr, const char *bucket, const char *name);
RestApiResponse *split_object(StorageReq *sr, const char *raw, char **bucket, char **name, bool name_required);
RestApiResponse *check_limits(StorageReq *sr, const BucketCfg *cfg, int64 size, const char *mimetype);
RestApiResponse *update_object_row(StorageReq *sr, const char *id, const char *version, const char *etag, const char *size, const char *mimetype, const char *cache_control, const char *content_encoding, const char *user_metadata, const char *owner, bool touch_accessed);
void insert_object_row(StorageReq *sr, const char *id, const char *bucket, const char *name, const char *owner, const char *etag, const char *size, const char *mimetype, const char *cache_control, const char *content_encoding, const char *user_metadata, const char *version, bool fk_override);
RestApiResponse *upload(StorageReq *sr, const char *bucket, const char *name, StoreMode mode, const char *owner);

/* ---- restapi_storage_objects.cpp: downloads, information, listing, move, copy and removal ---- */
bool fetch_objrow(const char *sql, const char *bucket, const char *name, ObjRow *row);
RestApiResponse *serve_object(StorageReq *sr, const ObjRow *row, const char *name);
bool has_transform_params(StorageReq *sr);
RestApiResponse *query_transform(StorageReq *sr, RestApiImageTransform *t);
RestApiResponse *serve_image(StorageReq *sr, const ObjRow *row, const char *name, const RestApiImageTransform *t);
RestApiResponse *object_info(StorageReq *sr, const char *bucket, const char *name, bool public_route);
RestApiResponse *object_move(StorageReq *sr);
RestApiResponse *object_copy(StorageReq *sr);
RestApiResponse *object_list(StorageReq *sr, const char *bucket);
RestApiResponse *object_list_v2(StorageReq *sr, const char *bucket);
RestApiResponse *object_remove(StorageReq *sr, const char *bucket);
RestApiResponse *download(StorageReq *sr, const char *bucket, const char *name, bool public_route);
RestApiResponse *render(StorageReq *sr, const char *bucket, const char *name, bool public_route);
RestApiResponse *delete_one(StorageReq *sr, const char *bucket, const char *name);

/* ---- restapi_storage_buckets.cpp: the bucket routes ---- */
JsonbValue *jraw(JsonbContainer *c, const char *key);
RestApiResponse *bucket_route(StorageReq *sr);

/* ---- restapi_storage_signed.cpp: signed URLs ---- */
RestApiResponse *object_sign(StorageReq *sr, const char *bucket, const char *name);
RestApiResponse *object_sign_many(StorageReq *sr, const char *bucket);
RestApiResponse *try_insert(StorageReq *sr, const char *bucket, const char *name, bool upsert);
RestApiResponse *object_upload_sign(StorageReq *sr, const char *bucket, const char *name);
RestApiResponse *signed_download(StorageReq *sr, const char *bucket, const char *name);
RestApiResponse *signed_render(StorageReq *sr, const char *bucket, const char *name);
RestApiResponse *signed_upload(StorageReq *sr, const char *bucket, const char *name);

/* ---- restapi_storage_resumable.cpp: the tus routes under "upload/resumable" ---- */
RestApiResponse *restapi_storage_resumable(StorageReq *sr);
