-- Errors in both directions: JavaScript exceptions become server errors with
-- SQLSTATE, detail, hint and context; server errors become catchable
-- SqlErrors; cancels cannot be caught.
CREATE EXTENSION IF NOT EXISTS edgescript;
SET client_min_messages = warning;

CREATE FUNCTION err_of(body text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE st text; msg text; det text; hnt text;
BEGIN
    DROP FUNCTION IF EXISTS pg_temp.thrower();
    EXECUTE format('CREATE FUNCTION pg_temp.thrower() RETURNS int LANGUAGE js AS %L', body);
    PERFORM pg_temp.thrower();
    RETURN 'no error';
EXCEPTION WHEN others THEN
    GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, msg = MESSAGE_TEXT, det = PG_EXCEPTION_DETAIL,
        hnt = PG_EXCEPTION_HINT;
    RETURN regexp_replace(concat_ws(' | ', st, msg, nullif(det, ''), nullif(hnt, '')), 'pg_temp_\d+', 'pg_temp');
END $$;

SELECT body, err_of(body) FROM (VALUES
    ($$throw new TypeError('bad')$$),
    ($$throw 'boom'$$),
    ($$throw {code: 7}$$),
    ($$throw null$$),
    ($$throw new Error('')$$),
    ($$const e = new Error('div'); e.sqlstate = '22012'; e.detail = 'd'; e.hint = 'h'; throw e$$),
    ($$const e = new Error('x'); e.sqlstate = '22a12'; throw e$$),
    ($$const e = new Error('x'); e.sqlstate = '2201'; throw e$$),
    ($$await db.query('SELECT 1/0')$$),
    ($$try { await db.query('SELECT 1/0') } catch (e) { return e.name === 'SqlError' && e.sqlstate === '22012' ? 1 : 0 } $$),
    ($$await db.query('SELECT $3::int', [1, 2])$$),
    ($$await db.query('SELECT 1', new Array(65536).fill(0))$$),
    ($$await db.query('SELECT 1', 'x')$$),
    ($$sql('SELECT 1')$$),
    ($$env.toObject()$$),
    ($$await Promise.reject(new RangeError('rejected'))$$),
    ($$await new Promise((res) => setTimeout(() => { throw new Error('in timer') }, 1)).then(() => 1)$$)
) AS t(body);

-- a failed statement inside JavaScript rolls back only itself
CREATE TABLE err_t (a int PRIMARY KEY);
CREATE FUNCTION err_partial() RETURNS text LANGUAGE js AS $$
await db.query('INSERT INTO err_t VALUES (1)');
let msg;
try { await db.query('INSERT INTO err_t VALUES (1)') } catch (e) { msg = e.sqlstate + ' ' + e.message }
await db.query('INSERT INTO err_t VALUES (2)');
return msg;
$$;
SELECT err_partial();
SELECT * FROM err_t ORDER BY a;

-- read-only functions cannot write, and can go on after the refusal
CREATE FUNCTION err_stable() RETURNS text LANGUAGE js STABLE AS $$
try { await db.query('INSERT INTO err_t VALUES (3)') } catch (e) { return e.sqlstate + ' ' + e.message }
$$;
SELECT err_stable();

-- sql tagged template and results
CREATE FUNCTION err_sql() RETURNS jsonb LANGUAGE js AS $$
const a = 'x', b = 41;
const rows = sql`SELECT ${a} AS a, ${b} + 1 AS b, pg_typeof(${b}) AS t`;
const up = await db.query('UPDATE err_t SET a = a WHERE false');
const ddl = await db.query('CREATE TEMP TABLE err_tmp (x int)');
return {rows, count: rows.count, command: rows.command, up: [up.rowCount, up.command, up.rows.length], ddl: ddl.command,
        unsafe: sql.unsafe('SELECT $1::int * 2 AS v', [21])};
$$;
SELECT err_sql();

-- a statement cancel cannot be caught by JavaScript
CREATE FUNCTION err_loop() RETURNS int LANGUAGE js AS $$
try { for (;;) {} } catch (e) { return -1 }
$$;
SET statement_timeout = '200ms';
SELECT err_loop();
CREATE FUNCTION err_sleep() RETURNS int LANGUAGE js AS $$
try { await db.query('SELECT pg_sleep(10)') } catch (e) { return -1 }
$$;
SELECT err_sleep();
RESET statement_timeout;

-- memory and stack limits
SET edgescript.memory_limit = 2048;
SELECT err_of($$const a = []; for (;;) a.push({x: a.length})$$);
RESET edgescript.memory_limit;
SELECT err_of($$const f = (k) => f(k + 1) + 1; return f(0)$$);
