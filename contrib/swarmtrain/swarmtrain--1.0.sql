-- swarmtrain: federated-learning client worker

\echo Use "CREATE EXTENSION swarmtrain" to load this file. \quit

CREATE FUNCTION pg_fl_start() RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION pg_fl_stop() RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION pg_fl_status(OUT status text, OUT server_url text, OUT model_name text,
                             OUT last_round integer, OUT last_train_time timestamptz, OUT last_error text)
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;

-- the worker runs the configured query with the rights of the role that
-- started it, or of swarmtrain.fl_training_role when that role may become
-- it, never a superuser's: starting and stopping it is for the superusers who
-- configure it, and for those they grant it to
REVOKE ALL ON FUNCTION pg_fl_start() FROM PUBLIC;
REVOKE ALL ON FUNCTION pg_fl_stop() FROM PUBLIC;
