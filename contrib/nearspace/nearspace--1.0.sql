-- nearspace: float vectors with distances and an IVFFlat search structure kept in tables

\echo Use "CREATE EXTENSION nearspace" to load this file. \quit

CREATE TYPE nearspace_vector;
-- the `vector` stand-in of norvane_types declares vector_in(cstring, oid, integer);
-- a second vector_in would make either type's input function ambiguous, so
-- the input function carries the type's name in SQL
CREATE FUNCTION nearspace_vector_in(cstring) RETURNS nearspace_vector
  AS 'MODULE_PATHNAME', 'vector_in' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_out(nearspace_vector) RETURNS cstring
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION nearspace_vector_recv(internal) RETURNS nearspace_vector
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION nearspace_vector_send(nearspace_vector) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE TYPE nearspace_vector (
  INPUT = nearspace_vector_in, OUTPUT = vector_out,
  RECEIVE = nearspace_vector_recv, SEND = nearspace_vector_send,
  INTERNALLENGTH = VARIABLE, ALIGNMENT = int4, STORAGE = extended
);

CREATE FUNCTION vector_dims(nearspace_vector) RETURNS integer
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_l2_distance(nearspace_vector, nearspace_vector) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_cosine_distance(nearspace_vector, nearspace_vector) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_neg_dot_product(nearspace_vector, nearspace_vector) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE TABLE public.nearspace_indexes (
  index_name text PRIMARY KEY,
  n_lists integer NOT NULL DEFAULT 100,
  ndim integer NOT NULL,
  source_table text NOT NULL,
  vector_column text NOT NULL,
  id_column text NOT NULL,
  distance_metric text DEFAULT 'l2',
  n_probes integer,
  trained boolean NOT NULL DEFAULT false,
  last_trained_at timestamptz,
  vector_count bigint NOT NULL DEFAULT 0
);
CREATE TABLE public.nearspace_centroids (
  index_name text NOT NULL,
  centroid_id integer NOT NULL,
  centroid nearspace_vector NOT NULL,
  PRIMARY KEY (index_name, centroid_id)
);
CREATE TABLE public.nearspace_entries (
  index_name text NOT NULL,
  centroid_id integer NOT NULL,
  entry_id text NOT NULL,
  vec nearspace_vector NOT NULL,
  UNIQUE (index_name, entry_id)
);
CREATE INDEX nearspace_entries_list ON public.nearspace_entries (index_name, centroid_id);

-- the structure's tables hold user data: pg_dump must keep their rows
SELECT pg_catalog.pg_extension_config_dump('public.nearspace_indexes', '');
SELECT pg_catalog.pg_extension_config_dump('public.nearspace_centroids', '');
SELECT pg_catalog.pg_extension_config_dump('public.nearspace_entries', '');

CREATE FUNCTION vector_index_rebuild(index_name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION vector_index_insert(index_name text, entry_id text, vec nearspace_vector) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION vector_index_search(index_name text, query nearspace_vector, k integer,
                                    n_probes integer DEFAULT NULL)
  RETURNS TABLE (entry_id text, distance float8)
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
