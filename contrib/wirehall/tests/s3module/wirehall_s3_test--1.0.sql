\echo Use "CREATE EXTENSION wirehall_s3_test" to load this file. \quit
-- Every action of the S3 client as a function, for tests against a real
-- S3-compatible store. The module defines the wirehall.storage_s3_*
-- settings itself, so it runs only where wirehall.so is not loaded.
CREATE FUNCTION s3t_put(key text, data bytea) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_head(key text) RETURNS bigint
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_get(key text, off bigint, len bigint) RETURNS bytea
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_delete_many(keys text[]) RETURNS void
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_copy(src text, dst text, size bigint) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_list(prefix text, start_after text, max_keys int,
                         OUT key text, OUT modified text, OUT truncated bool)
RETURNS SETOF record STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_list_uploads(prefix text, OUT key text, OUT upload_id text, OUT initiated text)
RETURNS SETOF record STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_mpu_create(key text) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_mpu_part(key text, upload_id text, part int, data bytea) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_mpu_part_copy(key text, upload_id text, part int, src text, off bigint,
                                  len bigint) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_mpu_complete(key text, upload_id text, etags text[]) RETURNS text
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_mpu_abort(key text, upload_id text) RETURNS void
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_check_ready() RETURNS text
LANGUAGE C AS 'MODULE_PATHNAME';
CREATE FUNCTION s3t_part_bytes() RETURNS bigint
LANGUAGE C AS 'MODULE_PATHNAME';
