\echo Use "CREATE EXTENSION trailwatch" to load this file. \quit

CREATE FUNCTION audit_log_status(
    OUT enabled boolean,
    OUT log_directory text,
    OUT log_format text,
    OUT databases text,
    OUT operations text,
    OUT log_query_text boolean,
    OUT encryption_enabled boolean)
RETURNS record
AS 'MODULE_PATHNAME', 'audit_log_status'
LANGUAGE C STABLE;

-- NULL line or key gives NULL; a NULL redact masks, as the default does.
CREATE FUNCTION audit_decrypt_log(line text, key text, redact boolean DEFAULT true)
RETURNS text
AS 'MODULE_PATHNAME', 'audit_decrypt_log'
LANGUAGE C IMMUTABLE PARALLEL SAFE;
