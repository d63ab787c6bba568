CREATE EXTENSION quantia;
-- unit expressions: what they parse to, how they render, their dimension and scale
SELECT u, m_unit(x) AS rendered, m_dimension(x) AS dim, CASE WHEN m_dimension(x) = '1' THEN m_value(x, '') END AS dimless,
       measurement_to_float8(x) AS si
  FROM (VALUES (''), ('  '), ('kg'), ('mm'), ('dam'), ('l'), ('ml'), ('um'), ('µm'), ('μm'),
               ('°C'), ('℃'), ('degC^1'), ('Ω'), ('Ω'), ('ohm'), ('m ^ 2'), ('m²'), ('m^-128'),
               ('m/m'), ('km/m'), ('J/kg/K'), ('W/m^2*K'), ('min'), ('Pa'), ('cd'), ('mmHg'),
               ('Da'), ('kWh'), ('Angstrom'), ('s^-1'), ('m·s')) AS t(u),
       LATERAL (SELECT measurement_make(1, 0, u) AS x) z;
-- grammar errors, each with its detail
SELECT measurement_make(1, 0, u) FROM (VALUES ('kdegC')) t(u);
SELECT measurement_make(1, 0, 'kmin');
SELECT measurement_make(1, 0, 'kin');
SELECT measurement_make(1, 0, 'degC^2');
SELECT measurement_make(1, 0, 'degC²');
SELECT measurement_make(1, 0, 'degC*m');
SELECT measurement_make(1, 0, 'm/degC');
SELECT measurement_make(1, 0, 'degC/s');
SELECT measurement_make(1, 0, 'm^128');
SELECT measurement_make(1, 0, 'm^1000');
SELECT measurement_make(1, 0, 'm^0');
SELECT measurement_make(1, 0, 'm^');
SELECT measurement_make(1, 0, 'm2');
SELECT measurement_make(1, 0, 'm s');
SELECT measurement_make(1, 0, 'm/');
SELECT measurement_make(1, 0, 'm//s');
SELECT measurement_make(1, 0, repeat('a', 33));
SELECT measurement_make(1, 0, repeat('a', 32));
SELECT measurement_make(1, 0, 'm^127*m');
SELECT measurement_make(1, 0, 'm*g*s*A*K*mol*cd*N*J');
SELECT '1 m^2 x'::measurement;
-- canonical SI units, products, quotients and powers
SELECT m_unit('1 V'::measurement * '1 A'::measurement / '1 W'::measurement * '1 W'::measurement);
SELECT m_unit('1 km/h'::measurement * '1 h'::measurement), m_unit('1 degC'::measurement / '1 s'::measurement),
       m_unit('1 m'::measurement * '1 m'::measurement), m_unit('1 N'::measurement / '1 m^2'::measurement);
SELECT m_unit(m_pow('8 km^3', 1.0/3)), m_unit(m_pow('1 km*m', 0.5)), m_unit(m_pow('3 km', 0)),
       m_unit(m_pow('1 Hz', 1)), m_unit(m_pow('1 degC', 1));
SELECT m_unit('1 m*g*s*A*K*mol*cd*N'::measurement * '1 J'::measurement) AS nine_factors_fall_back;
SELECT m_unit(1::float8::measurement * '2 s^-1'::measurement) AS inverse,
       m_unit(measurement_make(1, 0, 'kg*m^2/s^3/A') ) AS volt_si;
