-- quantia: measurements with units and standard uncertainties

\echo Use "CREATE EXTENSION quantia" to load this file. \quit

CREATE TYPE measurement;
CREATE FUNCTION measurement_in(cstring) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_out(measurement) RETURNS cstring
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_recv(internal) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_send(measurement) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE TYPE measurement (
  INPUT = measurement_in, OUTPUT = measurement_out,
  RECEIVE = measurement_recv, SEND = measurement_send,
  INTERNALLENGTH = 72, ALIGNMENT = double, STORAGE = plain
);
CREATE FUNCTION measurement_make(value float8, uncertainty float8, unit text) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_from_float8(float8) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_to_float8(measurement) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_value(measurement, unit text DEFAULT NULL) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION m_uncertainty(measurement, unit text DEFAULT NULL) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION m_relative_uncertainty(measurement) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_unit(measurement) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_dimension(measurement) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_convert(measurement, unit text) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_interval_lower(measurement, k float8 DEFAULT 1) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_interval_upper(measurement, k float8 DEFAULT 1) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_compatible(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_consistent(measurement, measurement, k float8 DEFAULT 2) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_add(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_sub(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_mul(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_div(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_neg(measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_mul_float8(measurement, float8) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION float8_mul_measurement(float8, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_div_float8(measurement, float8) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_pow(measurement, p float8) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_sqrt(measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_exp(measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_ln(measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_eq(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_ne(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_lt(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_le(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_gt(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_ge(measurement, measurement) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_larger(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_smaller(measurement, measurement) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION measurement_cmp(measurement, measurement) RETURNS integer
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION m_agg_trans(internal, measurement) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION m_mean_final(internal) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION m_wmean_final(internal) RETURNS measurement
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE CAST (float8 AS measurement) WITH FUNCTION measurement_from_float8(float8);
CREATE CAST (measurement AS float8) WITH FUNCTION measurement_to_float8(measurement);

CREATE OPERATOR + (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_add, COMMUTATOR = +);
CREATE OPERATOR - (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_sub);
CREATE OPERATOR - (RIGHTARG = measurement, FUNCTION = measurement_neg);
CREATE OPERATOR * (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_mul, COMMUTATOR = *);
CREATE OPERATOR / (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_div);
CREATE OPERATOR * (LEFTARG = measurement, RIGHTARG = float8, FUNCTION = measurement_mul_float8, COMMUTATOR = *);
CREATE OPERATOR * (LEFTARG = float8, RIGHTARG = measurement, FUNCTION = float8_mul_measurement, COMMUTATOR = *);
CREATE OPERATOR / (LEFTARG = measurement, RIGHTARG = float8, FUNCTION = measurement_div_float8);
CREATE OPERATOR ^ (LEFTARG = measurement, RIGHTARG = float8, FUNCTION = m_pow);
CREATE OPERATOR = (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_eq,
  COMMUTATOR = =, NEGATOR = <>, RESTRICT = eqsel, JOIN = eqjoinsel, MERGES);
CREATE OPERATOR <> (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_ne,
  COMMUTATOR = <>, NEGATOR = =, RESTRICT = neqsel, JOIN = neqjoinsel);
CREATE OPERATOR < (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_lt,
  COMMUTATOR = >, NEGATOR = >=, RESTRICT = scalarltsel, JOIN = scalarltjoinsel);
CREATE OPERATOR <= (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_le,
  COMMUTATOR = >=, NEGATOR = >, RESTRICT = scalarlesel, JOIN = scalarlejoinsel);
CREATE OPERATOR > (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_gt,
  COMMUTATOR = <, NEGATOR = <=, RESTRICT = scalargtsel, JOIN = scalargtjoinsel);
CREATE OPERATOR >= (LEFTARG = measurement, RIGHTARG = measurement, FUNCTION = measurement_ge,
  COMMUTATOR = <=, NEGATOR = <, RESTRICT = scalargesel, JOIN = scalargejoinsel);

-- ordered by SI value within one dimension; comparing across dimensions is an error
CREATE OPERATOR CLASS measurement_ops DEFAULT FOR TYPE measurement USING btree AS
  OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
  FUNCTION 1 measurement_cmp(measurement, measurement);

CREATE AGGREGATE m_mean(measurement) (SFUNC = m_agg_trans, STYPE = internal, FINALFUNC = m_mean_final);
CREATE AGGREGATE m_wmean(measurement) (SFUNC = m_agg_trans, STYPE = internal, FINALFUNC = m_wmean_final);
CREATE AGGREGATE min(measurement) (SFUNC = measurement_smaller, STYPE = measurement, SORTOP = <);
CREATE AGGREGATE max(measurement) (SFUNC = measurement_larger, STYPE = measurement, SORTOP = >);
