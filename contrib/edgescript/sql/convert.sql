-- Values between SQL and JavaScript, both ways.
CREATE EXTENSION IF NOT EXISTS edgescript;
SET client_min_messages = warning;
SET timezone = 'UTC';

-- SQL to JavaScript: what each type arrives as
CREATE FUNCTION js_show(v anyelement) RETURNS text LANGUAGE js AS $$
const t = v === null ? 'null' : v instanceof Date ? 'Date' : v instanceof Uint8Array ? 'Uint8Array'
    : Array.isArray(v) ? 'Array' : typeof v;
const s = v instanceof Date ? v.getTime() : v instanceof Uint8Array ? Array.from(v).join(' ')
    : typeof v === 'bigint' ? v.toString() + 'n' : JSON.stringify(v);
return t + ' ' + s;
$$;
SELECT $q$true$q$ AS sql_value, js_show(true)
UNION ALL SELECT $q$42::smallint$q$ AS sql_value, js_show(42::smallint)
UNION ALL SELECT $q$42$q$ AS sql_value, js_show(42)
UNION ALL SELECT $q$9007199254740991::bigint$q$ AS sql_value, js_show(9007199254740991::bigint)
UNION ALL SELECT $q$9007199254740992::bigint$q$ AS sql_value, js_show(9007199254740992::bigint)
UNION ALL SELECT $q$'-9223372036854775808'::bigint$q$ AS sql_value, js_show('-9223372036854775808'::bigint)
UNION ALL SELECT $q$12::oid$q$ AS sql_value, js_show(12::oid)
UNION ALL SELECT $q$1.5::real$q$ AS sql_value, js_show(1.5::real)
UNION ALL SELECT $q$2.25::float8$q$ AS sql_value, js_show(2.25::float8)
UNION ALL SELECT $q$123456789012345678901234567890::numeric$q$ AS sql_value, js_show(123456789012345678901234567890::numeric)
UNION ALL SELECT $q$'NaN'::numeric$q$ AS sql_value, js_show('NaN'::numeric)
UNION ALL SELECT $q$'ab '::char(4)$q$ AS sql_value, js_show('ab '::char(4))
UNION ALL SELECT $q$'x'::varchar$q$ AS sql_value, js_show('x'::varchar)
UNION ALL SELECT $q$'nm'::name$q$ AS sql_value, js_show('nm'::name)
UNION ALL SELECT $q$'\x00ff41'::bytea$q$ AS sql_value, js_show('\x00ff41'::bytea)
UNION ALL SELECT $q$'{"a": [1, null]}'::json$q$ AS sql_value, js_show('{"a": [1, null]}'::json)
UNION ALL SELECT $q$'{"b": 2, "a": 1}'::jsonb$q$ AS sql_value, js_show('{"b": 2, "a": 1}'::jsonb)
UNION ALL SELECT $q$'2000-01-01'::date$q$ AS sql_value, js_show('2000-01-01'::date)
UNION ALL SELECT $q$'infinity'::date$q$ AS sql_value, js_show('infinity'::date)
UNION ALL SELECT $q$'2000-01-01 00:00:01.5'::timestamp$q$ AS sql_value, js_show('2000-01-01 00:00:01.5'::timestamp)
UNION ALL SELECT $q$'1970-01-01 00:00:00+00'::timestamptz$q$ AS sql_value, js_show('1970-01-01 00:00:00+00'::timestamptz)
UNION ALL SELECT $q$'-infinity'::timestamptz$q$ AS sql_value, js_show('-infinity'::timestamptz)
UNION ALL SELECT $q$'{{a,b},{c,NULL}}'::text[]$q$ AS sql_value, js_show('{{a,b},{c,NULL}}'::text[])
UNION ALL SELECT $q$'{}'::int[]$q$ AS sql_value, js_show('{}'::int[])
UNION ALL SELECT $q$'[5:6]={7,8}'::int[]$q$ AS sql_value, js_show('[5:6]={7,8}'::int[])
UNION ALL SELECT $q$ROW(1, 'x')$q$ AS sql_value, js_show(ROW(1, 'x'))
UNION ALL SELECT $q$'1 day'::interval$q$ AS sql_value, js_show('1 day'::interval)
UNION ALL SELECT $q$'10.0.0.1'::inet$q$ AS sql_value, js_show('10.0.0.1'::inet);

CREATE TYPE conv_pair AS (a int, b text);
CREATE DOMAIN posint AS int CHECK (VALUE > 0);
CREATE FUNCTION dom_in(d posint) RETURNS text LANGUAGE js AS $$ return typeof d $$;
SELECT dom_in(5);

-- JavaScript to SQL
CREATE FUNCTION js_to(src text, t regtype) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
    DROP FUNCTION IF EXISTS pg_temp.conv();
    EXECUTE format('CREATE FUNCTION pg_temp.conv() RETURNS %s LANGUAGE js AS %L', t, 'return ' || src);
    EXECUTE 'SELECT pg_temp.conv()::text' INTO r;
    RETURN coalesce(r, '<null>');
EXCEPTION WHEN others THEN
    RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
SELECT src, t, js_to(src, t) FROM (VALUES
    ('1 + 1', 'int'::regtype), ('1.5', 'int'), ('"42"', 'int'), ('2 ** 31', 'int'), ('NaN', 'smallint'),
    ('9007199254740993n', 'bigint'), ('2 ** 63', 'bigint'), ('-(2 ** 63)', 'bigint'),
    ('"1.000000000000000000000000000001"', 'numeric'), ('0.1', 'float4'), ('"t"', 'bool'), ('0', 'bool'),
    ('[1, "a"]', 'bool'), ('undefined', 'text'), ('null', 'int'), ('"a\u0000b"', 'text'),
    ('"\\x41"', 'bytea'), ('new Uint16Array([1, 258])', 'bytea'), ('new Uint8Array([1,2,3]).subarray(1)', 'bytea'),
    ('new Uint8Array([9]).buffer', 'bytea'), ('{}', 'bytea'),
    ('"a string"', 'jsonb'), ('undefined', 'json'), ('{a: [1, {b: null}]}', 'json'), ('{n: 1n}', 'jsonb'),
    ('new Date(946684800000)', 'date'), ('new Date(NaN)', 'date'), ('new Date(86400000 * -1e9)', 'timestamptz'),
    ('new Date(Date.UTC(2024, 1, 29, 12, 30, 0, 250))', 'timestamp'), ('"2024-02-29"', 'date'),
    ('[[1, 2], [3, 4]]', 'int[]'), ('[[1, 2], [3]]', 'int[]'), ('[]', 'int[]'), ('[[1, 2], [3]]', 'jsonb[]'),
    ('[[[[[[[1]]]]]]]', 'int[]'), ('["a", null]', 'text[]'), ('[1, "x"]', 'conv_pair'), ('{b: "y"}', 'conv_pair'),
    ('"(3,z)"', 'conv_pair'), ('5', 'conv_pair'), ('{a: 1}', 'int4range'), ('"[1,3)"', 'int4range'),
    ('-5', 'posint'), ('7', 'posint')
) AS t(src, t);

-- rows and parameters through db.query
CREATE TABLE conv_t (i int, b bigint, t text, j jsonb, d date, a int[], x bytea);
CREATE FUNCTION conv_rt() RETURNS jsonb LANGUAGE js AS $$
await db.query('INSERT INTO conv_t VALUES ($1, $2, $3, $4, $5, $6, $7)',
    [1, 2n ** 60n, 'text', {k: [1, 2]}, new Date(Date.UTC(2020, 0, 2)), [1, 2], new Uint8Array([104, 105])]);
const r = await db.query('SELECT * FROM conv_t');
const row = r.rows[0];
return {types: Object.fromEntries(Object.entries(row).map(([k, v]) => [k, v instanceof Date ? 'Date'
    : v instanceof Uint8Array ? 'bytes' : Array.isArray(v) ? 'array' : typeof v])),
    b: String(row.b), d: row.d.toISOString(), x: new TextDecoder().decode(row.x), j: row.j};
$$;
SELECT conv_rt();
SELECT * FROM conv_t;
