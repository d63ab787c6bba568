-- rollupkit: continuous aggregates, projections and time-series helpers

\echo Use "CREATE EXTENSION rollupkit" to load this file. \quit

CREATE TABLE rollupkit_cont_aggs (
  name text PRIMARY KEY,
  source_table text NOT NULL,
  agg_query text NOT NULL,
  watermark_col text NOT NULL,
  refresh_interval interval NOT NULL DEFAULT '1 hour',
  last_watermark text,
  last_refresh timestamptz
);
SELECT pg_catalog.pg_extension_config_dump('rollupkit_cont_aggs', '');

-- not strict: a NULL refresh interval takes the default
CREATE FUNCTION analytics_create_cont_agg(name text, source_table text, agg_query text,
                                          watermark_col text, refresh_interval text DEFAULT NULL)
  RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION analytics_drop_cont_agg(name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION analytics_refresh_cont_agg(name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION analytics_cont_agg_status(
    OUT name text, OUT source_table text, OUT watermark_col text, OUT refresh_interval text,
    OUT last_refresh text, OUT last_watermark text)
  RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C STABLE;

CREATE FUNCTION analytics_create_projection(name text, source_table text, query text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION analytics_drop_projection(name text) RETURNS void
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION analytics_interpolate("any", float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE WINDOW;
CREATE FUNCTION analytics_moving_avg(value float8, window_size integer) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE WINDOW;
CREATE FUNCTION analytics_moving_sum(value float8, window_size integer) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE WINDOW;
CREATE FUNCTION analytics_delta(value float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE WINDOW;
CREATE FUNCTION analytics_rate(value float8, "time" timestamptz) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE WINDOW;

-- not strict: the first argument only names a column for the reader and may be NULL
CREATE FUNCTION analytics_gap_fill("any", bucket interval, start timestamptz, "end" timestamptz)
  RETURNS SETOF timestamptz AS 'MODULE_PATHNAME' LANGUAGE C STABLE;

CREATE FUNCTION analytics_first_transfn(internal, anyelement, timestamptz) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;
CREATE FUNCTION analytics_last_transfn(internal, anyelement, timestamptz) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;
CREATE FUNCTION analytics_first_finalfn(internal, anyelement, timestamptz) RETURNS anyelement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;
CREATE FUNCTION analytics_last_finalfn(internal, anyelement, timestamptz) RETURNS anyelement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;

CREATE AGGREGATE analytics_first(anyelement, timestamptz) (
  SFUNC = analytics_first_transfn, STYPE = internal,
  FINALFUNC = analytics_first_finalfn, FINALFUNC_EXTRA);
CREATE AGGREGATE analytics_last(anyelement, timestamptz) (
  SFUNC = analytics_last_transfn, STYPE = internal,
  FINALFUNC = analytics_last_finalfn, FINALFUNC_EXTRA);
