-- bucketlink: objects on S3, Google Cloud Storage and Azure Blob Storage

\echo Use "CREATE EXTENSION bucketlink" to load this file. \quit

-- config holds the provider's settings, secrets among them: nobody but the
-- owner reads it unless granted.
CREATE TABLE public.bucketlink_credentials (
  label       text PRIMARY KEY,
  provider    text NOT NULL CHECK (provider IN ('s3', 'gcs', 'azure')),
  config      jsonb NOT NULL CHECK (jsonb_typeof(config) = 'object'),
  created_at  timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('public.bucketlink_credentials', '');
REVOKE ALL ON public.bucketlink_credentials FROM PUBLIC;

CREATE TABLE public.bucketlink_log (
  id                 bigserial PRIMARY KEY,
  logged_at          timestamptz NOT NULL DEFAULT now(),
  operation          text NOT NULL,
  uri                text NOT NULL,
  bytes_transferred  bigint NOT NULL DEFAULT 0,
  duration_ms        double precision NOT NULL DEFAULT 0,
  success            boolean NOT NULL,
  error_message      text
);
REVOKE ALL ON public.bucketlink_log FROM PUBLIC;

CREATE FUNCTION bucketlink_credential_register(label text, provider text, config jsonb)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO public.bucketlink_credentials (label, provider, config)
  VALUES (label, provider, config)
  ON CONFLICT ON CONSTRAINT bucketlink_credentials_pkey
  DO UPDATE SET provider = EXCLUDED.provider, config = EXCLUDED.config, created_at = now()
$$;

CREATE FUNCTION bucketlink_get(uri text, label text) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bucketlink_get_text(uri text, label text) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bucketlink_put(uri text, data bytea, label text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bucketlink_list(prefix text, label text, max_keys integer DEFAULT 1000,
    OUT key text, OUT size_bytes bigint, OUT last_modified timestamptz, OUT etag text)
  RETURNS SETOF record
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bucketlink_delete(uri text, label text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Outbound requests in the server's name: granted explicitly, not to everyone.
REVOKE EXECUTE ON FUNCTION bucketlink_credential_register(text, text, jsonb),
  bucketlink_get(text, text), bucketlink_get_text(text, text),
  bucketlink_put(text, bytea, text), bucketlink_list(text, text, integer),
  bucketlink_delete(text, text) FROM PUBLIC;
