-- devoffload: batch vector operations

\echo Use "CREATE EXTENSION devoffload" to load this file. \quit

CREATE FUNCTION devoffload_matmul(a float4[], b float4[]) RETURNS float4[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION devoffload_available() RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

-- The distance functions take the server's vector type: pg_catalog.vector
-- where the server builds it in, else the stand-in of norvane_types.
DO $do$
DECLARE
  v text;
BEGIN
  IF to_regtype('pg_catalog.vector') IS NOT NULL THEN
    v := 'pg_catalog.vector';
  ELSE
    SELECT format('%I.vector', n.nspname) INTO v
      FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
     WHERE e.extname = 'norvane_types';
  END IF;
  IF v IS NULL OR to_regtype(v) IS NULL THEN
    RAISE EXCEPTION 'devoffload needs the vector type'
      USING HINT = 'On a server without a built-in vector type, run CREATE EXTENSION norvane_types first.';
  END IF;
  EXECUTE format($f$
    CREATE FUNCTION devoffload_batch_l2(query %1$s, candidates %1$s[]) RETURNS float4[]
      AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
    CREATE FUNCTION devoffload_batch_cosine(query %1$s, candidates %1$s[]) RETURNS float4[]
      AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
    CREATE FUNCTION devoffload_topk(query %1$s, candidates %1$s[], k integer,
                                    OUT idx integer, OUT distance float4) RETURNS SETOF record
      AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
  $f$, v);
END
$do$;
