/*
 * restapi_storage_internal.h: the storage core's helpers that the resumable
 * uploads call (SQL, responses, validation, buckets, limits, object rows and
 * blob files). They live in restapi_storage.cpp; every declaration here must
 * match its definition there.
 */
#pragma once

#include "wirehall.h"

namespace wirehall_storage {

// Gives the upload code one set of declarations for the database, bucket and blob file work it has
// in common with the storage core. Request state travels in the StorageReq pointer that most of
// these helpers take, while path, validation and text helpers work from their arguments alone.
// Only the priv_enter and priv_leave pair has its logic here: it brackets a privileged stretch of
// a request and restores the state found on entry.
enum StorageBackend
{
    BACKEND_FILE = 0,
    BACKEND_DATABASE = 1,
    BACKEND_S3 = 2
};

struct BucketCfg
{
    bool        is_public;
    int64       size_limit;
    List       *mime_types;
};

// Arguments go in as nargs C strings, so numbers must be turned into text first; val() gets just a
// row and a column, no result handle.
int         sqlv(const char *sql, int nargs, const char *const *args);
char       *val(int row, int col);
void        priv_on(StorageReq *sr);
void        priv_off(StorageReq *sr);

// Holds sr->priv as it was before priv_enter, so that each nesting level can restore its own
// starting state.
struct PrivStep
{
    bool        was;
};

// The flag must be read before priv_on, otherwise the earlier state is lost.
inline PrivStep
priv_enter(StorageReq *sr)
{
    PrivStep    s = {sr->priv};

    priv_on(sr);
    return s;
}

// When calls nest, the inner step has was = true and leaves the privilege on; the outer one has
// was = false and turns it off. Pass the step from the matching priv_enter.
inline void
priv_leave(StorageReq *sr, PrivStep s)
{
    if (!s.was)
        priv_off(sr);
}

RestApiResponse *sr_resp(StorageReq *sr, int status, const char *body, int64 len,
                         const char *ctype, const char *extra);
RestApiResponse *sr_error(StorageReq *sr, int status, const char *code, const char *message);

bool        valid_json_object(const char *text);
char       *json_array_of(List *list);
bool        valid_bucket_id(const char *s);
bool        valid_object_name(const char *s);
bool        valid_uuid(const char *s);
char       *mime_base(const char *ct);
char       *cache_control_value(const char *v);
char       *new_uuid(void);
char       *md5_hex(const char *data, size_t len);

char       *blob_root(void);
void        make_dirs(const char *dir);
void        write_all(int fd, const char *path, const char *data, size_t len);
char       *blob_dir(const char *id);
char       *blob_file(const char *id, const char *version);
char       *upload_path(const char *upload_id);
// The list is passed by address because a PostgreSQL List pointer can change when the list grows;
// don't keep an old copy across the call.
void        remember(StorageReq *sr, List **list, const char *id, const char *version);
void        blob_delete_later(StorageReq *sr, const char *id, const char *version);

bool        bucket_cfg(StorageReq *sr, const char *bucket, BucketCfg *cfg);
RestApiResponse *check_limits(StorageReq *sr, const BucketCfg *cfg, int64 size,
                              const char *mimetype);
RestApiResponse *try_insert(StorageReq *sr, const char *bucket, const char *name, bool upsert);
RestApiResponse *update_object_row(StorageReq *sr, const char *id, const char *version,
                                   const char *etag, const char *size, const char *mimetype,
                                   const char *cache_control, const char *content_encoding,
                                   const char *user_metadata, const char *owner,
                                   bool touch_accessed);
// Returns nothing, unlike update_object_row, so a caller gets no error response to pass on. Size
// is text here, but an int64 in check_limits.
void        insert_object_row(StorageReq *sr, const char *id, const char *bucket,
                              const char *name, const char *owner, const char *etag,
                              const char *size, const char *mimetype, const char *cache_control,
                              const char *content_encoding, const char *user_metadata,
                              const char *version, bool fk_override);

} // namespace wirehall_storage

/* restapi_storage_resumable.cpp: the tus routes under "upload/resumable" */
extern RestApiResponse *restapi_storage_resumable(StorageReq *sr);
