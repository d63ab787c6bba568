-- tesselbin: chunked N-dimensional arrays kept in tables

\echo Use "CREATE EXTENSION tesselbin" to load this file. \quit

-- One row per array. The unique name decides between concurrent creators.
CREATE TABLE ndarray (
  array_id    bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name        text NOT NULL UNIQUE,
  dtype       text NOT NULL CHECK (dtype IN ('float32', 'float64', 'int32', 'int64')),
  shape       int8[] NOT NULL,
  chunk_shape int4[] NOT NULL,
  codec       text NOT NULL CHECK (codec IN ('zstd', 'none')),
  fill_value  float8 NOT NULL,
  attrs       jsonb NOT NULL DEFAULT '{}',
  created_at  timestamptz NOT NULL DEFAULT now()
);

-- One row per written chunk; payloads are compressed already (or raw on
-- purpose), so the server does not try to compress them again.
CREATE TABLE ndarray_chunk (
  array_id  bigint NOT NULL REFERENCES ndarray (array_id) ON DELETE CASCADE,
  chunk_idx bigint NOT NULL,
  raw_bytes int4 NOT NULL,
  data      bytea NOT NULL,
  PRIMARY KEY (array_id, chunk_idx)
);
ALTER TABLE ndarray_chunk ALTER COLUMN data SET STORAGE EXTERNAL;

SELECT pg_catalog.pg_extension_config_dump('ndarray', '');
SELECT pg_catalog.pg_extension_config_dump('ndarray_array_id_seq', '');
SELECT pg_catalog.pg_extension_config_dump('ndarray_chunk', '');

CREATE FUNCTION ndarray_create(name text, dtype text, shape int8[], chunk_shape int8[],
                               codec text DEFAULT 'zstd', fill_value float8 DEFAULT 0,
                               attrs jsonb DEFAULT NULL) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_write(name text, start int8[], "values" float8[]) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION ndarray_read(name text, start int8[], stop int8[], step int8[] DEFAULT NULL)
  RETURNS float8[] AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION ndarray_get(name text, idx int8[]) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT;

CREATE FUNCTION ndarray_reduce(name text, op text, start int8[] DEFAULT NULL, stop int8[] DEFAULT NULL)
  RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION ndarray_reduce_axis(name text, op text, axis int4) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT;
CREATE FUNCTION ndarray_map(src text, dst text, op text, scalar float8 DEFAULT NULL,
                            scalar2 float8 DEFAULT NULL, dtype text DEFAULT NULL) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_binary(a text, b text, dst text, op text, dtype text DEFAULT NULL)
  RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_matmul(a text, b text, dst text) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;

-- The tensor functions take the server's tensor type: pg_catalog.tensor
-- where the server builds it in, else the stand-in of norvane_types.
DO $do$
DECLARE
  t text;
BEGIN
  IF to_regtype('pg_catalog.tensor') IS NOT NULL THEN
    t := 'pg_catalog.tensor';
  ELSE
    SELECT format('%I.tensor', n.nspname) INTO t
      FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
     WHERE e.extname = 'norvane_types';
  END IF;
  IF t IS NULL OR to_regtype(t) IS NULL THEN
    RAISE EXCEPTION 'tesselbin needs the tensor type'
      USING HINT = 'On a server without a built-in tensor type, run CREATE EXTENSION norvane_types first.';
  END IF;
  EXECUTE format($f$
    CREATE FUNCTION ndarray_write_tensor(name text, start int8[], t %1$s) RETURNS int8
      AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
    CREATE FUNCTION ndarray_read_tensor(name text, start int8[], stop int8[], step int8[] DEFAULT NULL)
      RETURNS %1$s AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
    CREATE FUNCTION nd_tensor_slice(t %1$s, start int8[], stop int8[], step int8[] DEFAULT NULL)
      RETURNS %1$s AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
    CREATE FUNCTION nd_tensor_index(t %1$s, idx int8[]) RETURNS float4
      AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
  $f$, t);
END
$do$;
