/*
 * restapi_storage_s3.h: the storage API's s3 backend as the storage core
 * calls it: where the bytes of a version live in the bucket, the removal of
 * S3 leftovers after a transaction, and the S3 share of the collection.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "nodes/pg_list.h"
}

extern "C" {
/* {base}{id[0..1]}/{id}/{version}; raises on an id or version that is not a UUID */
extern char *s3_blob_key(const char *id, const char *version);
/* {base}uploads/{upload id}: staged bytes of a partial resumable upload */
extern char *s3_upload_key(const char *upload_id);
/*
 * Aborts the multipart uploads ("key\nupload id") and deletes the keys after
 * the request's transaction has ended; never raises, logs what failed.
 */
extern void storage_cleanup_s3(List *keys, List *uploads);
/* Deletes unreferenced keys and aborts forgotten uploads older than min_age. */
extern int64 storage_gc_s3(int64 min_age, int max_pages);
}
