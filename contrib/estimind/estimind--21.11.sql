\echo Use "CREATE EXTENSION estimind" to load this file. \quit

CREATE FUNCTION estimind_status(
    OUT num_samples integer, OUT trained boolean, OUT last_train_time timestamptz)
RETURNS record
AS 'MODULE_PATHNAME', 'estimind_status'
LANGUAGE C VOLATILE;

CREATE FUNCTION estimind_train()
RETURNS void
AS 'MODULE_PATHNAME', 'estimind_train'
LANGUAGE C VOLATILE;

CREATE FUNCTION estimind_reset()
RETURNS void
AS 'MODULE_PATHNAME', 'estimind_reset'
LANGUAGE C VOLATILE;

-- Training costs CPU and reset throws away what every session collected.
REVOKE ALL ON FUNCTION estimind_train() FROM PUBLIC;
REVOKE ALL ON FUNCTION estimind_reset() FROM PUBLIC;
