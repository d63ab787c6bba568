-- shapecheck: JSON Schema validation of jsonb documents

\echo Use "CREATE EXTENSION shapecheck" to load this file. \quit

CREATE TABLE shapecheck_registry (
  schema_name text PRIMARY KEY,
  schema_doc jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('shapecheck_registry', '');

CREATE FUNCTION jsonschema_is_valid(doc jsonb, schema jsonb) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION jsonschema_validate(doc jsonb, schema jsonb,
                                    OUT valid boolean, OUT path text, OUT message text)
  RETURNS SETOF record
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION jsonschema_register(name text, schema jsonb) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION jsonschema_validate_named(doc jsonb, name text) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT;
