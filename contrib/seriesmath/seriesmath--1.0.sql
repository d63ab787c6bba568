-- seriesmath: compact series codecs and time-series analytics

\echo Use "CREATE EXTENSION seriesmath" to load this file. \quit

CREATE FUNCTION ts_encode_timestamps(timestamptz[]) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_decode_timestamps(bytea) RETURNS timestamptz[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_encode_floats(float8[]) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_decode_floats(bytea) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_codec_stats(bytea, OUT kind text, OUT version integer,
                               OUT element_count integer, OUT null_count integer,
                               OUT encoded_bytes integer, OUT bits_per_value float8)
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE TYPE ts_point AS (ts timestamptz, value float8);

CREATE FUNCTION ts_points_int_trans(internal, timestamptz, float8, integer) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_lttb_final(internal) RETURNS ts_point[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_minmax_final(internal) RETURNS ts_point[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE AGGREGATE ts_lttb(timestamptz, float8, integer) (
  SFUNC = ts_points_int_trans, STYPE = internal, FINALFUNC = ts_lttb_final);
CREATE AGGREGATE ts_minmax(timestamptz, float8, integer) (
  SFUNC = ts_points_int_trans, STYPE = internal, FINALFUNC = ts_minmax_final);

CREATE FUNCTION ts_resample_trans(internal, timestamptz, float8, interval) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_resample_trans(internal, timestamptz, float8, interval, text) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_resample_trans(internal, timestamptz, float8, interval, text, timestamptz)
  RETURNS internal AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_resample_trans(internal, timestamptz, float8, interval, text, timestamptz,
                                  interval)
  RETURNS internal AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION ts_resample_final(internal) RETURNS ts_point[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE AGGREGATE ts_resample(timestamptz, float8, interval) (
  SFUNC = ts_resample_trans, STYPE = internal, FINALFUNC = ts_resample_final);
CREATE AGGREGATE ts_resample(timestamptz, float8, interval, text) (
  SFUNC = ts_resample_trans, STYPE = internal, FINALFUNC = ts_resample_final);
CREATE AGGREGATE ts_resample(timestamptz, float8, interval, text, timestamptz) (
  SFUNC = ts_resample_trans, STYPE = internal, FINALFUNC = ts_resample_final);
CREATE AGGREGATE ts_resample(timestamptz, float8, interval, text, timestamptz, interval) (
  SFUNC = ts_resample_trans, STYPE = internal, FINALFUNC = ts_resample_final);

CREATE FUNCTION ts_lttb_arrays(timestamptz[], float8[], integer) RETURNS ts_point[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_sort_dedup(timestamptz[], float8[], text) RETURNS ts_point[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION ts_asof_join(lefts timestamptz[], rights timestamptz[],
                             tolerance interval DEFAULT NULL, direction text DEFAULT NULL,
                             OUT left_index integer, OUT right_index integer)
  RETURNS SETOF record
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
