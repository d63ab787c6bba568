-- modelrun: the model cache; inference needs a runtime this build does not link

\echo Use "CREATE EXTENSION modelrun" to load this file. \quit

-- not strict: the missing runtime is reported whatever the arguments, NULLs included
CREATE FUNCTION pg_load_model(name text, path text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_unload_model(name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_infer(name text, input float4[]) RETURNS float4[]
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_batch_infer(name text, inputs float4[][]) RETURNS float4[][]
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_list_models(OUT name text, OUT loaded_at timestamptz, OUT input_shape text, OUT output_shape text)
  RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
