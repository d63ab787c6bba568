SET extra_float_digits = 0;
-- text input forms
SELECT t::measurement, m_value(t::measurement), m_uncertainty(t::measurement)
  FROM (VALUES ('5'), ('-0'), ('12.5(3) m'), ('12.5 +/- 0.3 m'), ('12.50(25) m'), ('1.234(5)e3 m'),
               ('12.5 +/- +0.3 m'), ('(12.5 +/- 0.3) m'), ('( 12.5 +/- 0.3 ) m'), ('5e3 m'), ('5eV'),
               ('2eV'), ('12.'), ('.5 s'), ('1.25e1 ± 3e-1 kg*m/s^2'), ('20 degC'), ('0.1 degC'),
               ('-40 degF'), ('12.5 +- 0.3 m')) AS v(t);
SELECT '12.5(3) +/- 0.1 m'::measurement;
SELECT '12.5 (3) m'::measurement;
SELECT '12.5 +/- -0.3 m'::measurement;
SELECT '(12.5 +/- 0.3 m'::measurement;
SELECT '1e1234567 m'::measurement;
SELECT '1e400 m'::measurement;
SELECT ('1' || repeat('0', 100) || ' m')::measurement;
SELECT ('1(' || repeat('1', 32) || ') m')::measurement;
SELECT '12.5(3a) m'::measurement;
SELECT 'm'::measurement;
SELECT '5 +/- m'::measurement;
SELECT pg_input_is_valid('12 furlong', 'measurement'), pg_input_is_valid('12 m', 'measurement');
SELECT * FROM pg_input_error_info('12 furlong', 'measurement');
-- constructors, accessors, conversion
SELECT measurement_make(20, 0.5, 'degC'), m_convert('20 degC', 'K'), round(m_value('20 degC', 'degF')::numeric, 10);
SELECT measurement_make('Infinity', 0, 'm');
SELECT measurement_make(1, -1, 'm');
SELECT measurement_make(1, 0, 'furlong');
SELECT m_value('1 m', 's');
SELECT m_value(NULL, 'm') IS NULL, m_value('3 km', NULL), m_uncertainty('3(1) km', 'm');
SELECT m_relative_uncertainty('0 +/- 1 m') IS NULL, m_relative_uncertainty('-4 +/- 1 m');
SELECT m_interval_lower('10 +/- 1 km', 2), m_interval_upper('10 +/- 1 km', 2);
SELECT m_interval_lower('10 +/- 1 km', -1);
SELECT m_interval_lower('10 +/- 1 km', 'NaN');
SELECT m_compatible('1 J', '1 eV'), m_compatible('1 J', '1 W');
SELECT m_consistent('10 +/- 1 m', '12 +/- 1 m', 2), m_consistent('10 +/- 1 m', '12 +/- 1 m', 1);
SELECT m_consistent('1 m', '1 s', 1);
-- arithmetic
SELECT '20 degC'::measurement + '5 degC'::measurement, '2 m'::measurement * '3 s'::measurement,
       '6 m'::measurement / '2 s'::measurement, '1 km'::measurement / '1 m'::measurement,
       measurement_to_float8('1 km'::measurement / '1 m'::measurement);
SELECT -'3 +/- 1 degC'::measurement, '3 +/- 1 km'::measurement * 2.0::float8, 2.0::float8 * '3 +/- 1 km'::measurement,
       '3 +/- 1 km'::measurement / 4.0::float8;
SELECT '1 m'::measurement + '1 s'::measurement;
SELECT '1 m'::measurement - '1 s'::measurement;
SELECT '1 m'::measurement / '0 s'::measurement;
SELECT '1 m'::measurement / 0::float8;
SELECT '1 m'::measurement * 'Infinity'::float8;
SELECT '1e300 m'::measurement * '1e300 m'::measurement;
SELECT m_sqrt('4 m^2'), m_pow('0 +/- 1 m', 1), m_pow('0 +/- 1 m', 2), m_pow('2 +/- 0.1 m', 3);
SELECT m_sqrt('4 m');
SELECT m_pow('-8 m^3', 1.0/3);
SELECT m_pow('0 m', -1);
SELECT m_pow('0 +/- 1 m^2', 0.5);
SELECT m_pow('2 m', 'NaN');
SELECT m_exp('0 +/- 0.1'), m_ln('1 +/- 0.1'), m_exp('1 mm/m');
SELECT m_exp('1 km/m');
SELECT m_exp('1 m');
SELECT m_ln('0');
-- comparisons
SELECT '100 cm'::measurement = '1 m'::measurement, '1 ft'::measurement < '1 m'::measurement,
       measurement_cmp('1 mi', '1 km'), measurement_larger('100 cm', '1 m'), measurement_smaller('1 m', '100 cm');
SELECT '1 m'::measurement < '1 s'::measurement;
SELECT x FROM (VALUES ('1 km'::measurement), ('3 ft'), ('1 mi'), ('2 m')) v(x) ORDER BY x;
-- aggregates
SELECT m_mean(x), m_wmean(x) FROM (VALUES ('10 +/- 1 m'::measurement), ('20 +/- 1 m')) v(x);
SELECT m_mean(x) = m_wmean(x) FROM (VALUES ('10 +/- 1 m'::measurement), ('20 m'), ('30 +/- 2 m')) v(x);
SELECT m_mean(x) FROM (VALUES ('10 degC'::measurement), ('20 degC')) v(x);
SELECT m_mean(x) IS NULL, m_wmean(x) IS NULL FROM (VALUES (NULL::measurement)) v(x);
SELECT m_mean(x) FROM (VALUES ('1 m'::measurement), ('1 s')) v(x);
SELECT min(x), max(x) FROM (VALUES ('1 km'::measurement), ('3 ft'), ('1 mi')) v(x);
