-- streamtap: stream consumer registry

\echo Use "CREATE EXTENSION streamtap" to load this file. \quit

CREATE TABLE public.streamtap_consumers (
  consumer_id      bigserial PRIMARY KEY,
  consumer_name    text NOT NULL UNIQUE,
  consumer_type    text NOT NULL DEFAULT 'kafka' CHECK (consumer_type IN ('kafka', 'kinesis')),
  brokers          text,
  topic_or_stream  text NOT NULL,
  consumer_group   text,
  extra_config     jsonb NOT NULL DEFAULT '{}',
  status           text NOT NULL DEFAULT 'stopped' CHECK (status IN ('running', 'stopped')),
  created_at       timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_consumers', '');
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_consumers_consumer_id_seq', '');

CREATE TABLE public.streamtap_stats (
  consumer_id        bigint PRIMARY KEY REFERENCES public.streamtap_consumers ON DELETE CASCADE,
  messages_received  bigint NOT NULL DEFAULT 0,
  last_polled_at     timestamptz
);
SELECT pg_catalog.pg_extension_config_dump('public.streamtap_stats', '');

CREATE FUNCTION kafka_consumer_start(consumer_name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION kafka_consumer_stop(consumer_name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION kafka_consumer_status(
    OUT consumer_name text, OUT consumer_type text, OUT topic_or_stream text,
    OUT status text, OUT messages_received bigint, OUT last_polled_at timestamptz)
  RETURNS SETOF record
  AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- The registry names brokers and streams: only those granted may see or change it.
REVOKE ALL ON public.streamtap_consumers, public.streamtap_stats FROM PUBLIC;
