-- The language surface: handlers, validator, routing, triggers, DO blocks,
-- the context cache and the call limits.
CREATE EXTENSION edgescript;
SET client_min_messages = warning;

SELECT edgescript_engine_version() ~ '^[0-9]+\.[0-9]+\.[0-9]+' AS engine_version;

-- validator
CREATE FUNCTION trig_arg(x int) RETURNS trigger LANGUAGE js AS 'return null';
CREATE FUNCTION takes_record(r record) RETURNS int LANGUAGE js AS 'return 1';
CREATE FUNCTION returns_record() RETURNS record LANGUAGE js AS 'return {a: 1}';
CREATE FUNCTION bad_syntax() RETURNS int LANGUAGE js AS 'return (';
SET check_function_bodies = off;
CREATE FUNCTION late_syntax() RETURNS int LANGUAGE js AS 'return (';
RESET check_function_bodies;
SELECT late_syntax();
SELECT count(*) AS cached FROM edgescript_contexts() WHERE name = 'public.late_syntax';

-- parameter names: reserved words and non-identifiers get $n
CREATE FUNCTION names(a int, class int, b int) RETURNS text LANGUAGE js AS
$$ return [typeof a, typeof $2, typeof b].join(',') + ':' + (a + $2 + b) $$;
SELECT names(1, 2, 3);
CREATE FUNCTION unnamed(a int, int, "x-y" int) RETURNS int LANGUAGE js AS $$ return a * $2 * $3 $$;
SELECT unnamed(2, 3, 4);
CREATE FUNCTION outs(a int, OUT doubled int, b int, OUT summed int) LANGUAGE js AS
$$ return {doubled: a * 2, summed: a + b} $$;
SELECT * FROM outs(5, 6);
CREATE FUNCTION tail_comment() RETURNS int LANGUAGE js AS $$ return 7 // the end$$;
SELECT tail_comment();

-- module detection
CREATE FUNCTION dyn_import() RETURNS text LANGUAGE js AS $$ const s = "export default 1"; return typeof import.meta $$;
CREATE FUNCTION mod_fn(x int) RETURNS int LANGUAGE js AS $$
let calls = 0;
export default (x) => x + (++calls);
$$;
SELECT mod_fn(10), mod_fn(10);
CREATE FUNCTION mod_obj() RETURNS text LANGUAGE js AS $$
export default { name: 'obj', fetch() { return this.name } }
$$;
SELECT mod_obj();
CREATE FUNCTION mod_nofetch() RETURNS text LANGUAGE js AS $$ export default { other() {} } $$;
SELECT mod_nofetch();
CREATE FUNCTION mod_noexport() RETURNS text LANGUAGE js AS $$ export const x = 1 $$;
SELECT mod_noexport();

-- sets, records, polymorphism
CREATE FUNCTION gen(n int) RETURNS SETOF int LANGUAGE js AS
$$ return (function* () { for (let i = 1; i <= n; i++) yield i * i })() $$;
SELECT * FROM gen(4);
CREATE FUNCTION fromset() RETURNS SETOF text LANGUAGE js AS $$ return new Set(['a', 'b']) $$;
SELECT * FROM fromset();
CREATE FUNCTION noset() RETURNS SETOF text LANGUAGE js AS $$ return null $$;
SELECT count(*) FROM noset();
CREATE TYPE pair AS (a int, b text);
CREATE FUNCTION pairs() RETURNS SETOF pair LANGUAGE js AS $$ return [[1, 'x'], {b: 'y'}] $$;
SELECT * FROM pairs();
SELECT * FROM returns_record() AS t(a int);
SELECT returns_record();
CREATE FUNCTION poly(x anyelement) RETURNS text LANGUAGE js AS $$ return JSON.stringify(x) $$;
SELECT poly(ARRAY[1,2,3]), poly('t'::text);

-- Response objects outside the edge route follow the declared type
CREATE FUNCTION resp_text() RETURNS text LANGUAGE js AS $$ return new Response('hello') $$;
CREATE FUNCTION resp_json() RETURNS jsonb LANGUAGE js AS
$$ return Response.json({a: 1}, {status: 201, headers: {'x-a': 'b'}}) $$;
CREATE FUNCTION resp_bytes() RETURNS bytea LANGUAGE js AS $$ return new Response(new Uint8Array([0, 255])) $$;
SELECT resp_text(), resp_json(), resp_bytes();

-- triggers
CREATE TABLE items (id int PRIMARY KEY, x int, note text);
CREATE FUNCTION items_trg() RETURNS trigger LANGUAGE js AS $$
if (TG.op === 'UPDATE' && NEW.x < 0) return null;
if (TG.op === 'UPDATE') { NEW.note = `${TG.when} ${TG.level} ${TG.table} ${TG.args.join('/')}`; return; }
if (TG.op === 'DELETE') return undefined;
return {id: NEW.id, x: NEW.x * 10, note: 'ins'};
$$;
CREATE TRIGGER items_b BEFORE INSERT OR UPDATE OR DELETE ON items
    FOR EACH ROW EXECUTE FUNCTION items_trg('a', 'b');
CREATE FUNCTION items_after() RETURNS trigger LANGUAGE js AS $$ return {id: -1} $$;
CREATE TRIGGER items_a AFTER INSERT ON items FOR EACH ROW EXECUTE FUNCTION items_after();
INSERT INTO items VALUES (1, 2, NULL);
UPDATE items SET x = 3;
UPDATE items SET x = -1;
SELECT * FROM items;
DELETE FROM items;
SELECT count(*) FROM items;
CREATE VIEW items_v AS SELECT * FROM items;
CREATE FUNCTION items_v_trg() RETURNS trigger LANGUAGE js AS $$
await db.query('INSERT INTO items VALUES ($1, $2, $3)', [NEW.id, NEW.x, TG.when]);
await db.query("SELECT set_config('es.seen', $1, false)", [`${TG.when} ${TG.level} ${TG.op} ${TG.schema}.${TG.table}`]);
return NEW;
$$;
CREATE TRIGGER items_v_i INSTEAD OF INSERT ON items_v FOR EACH ROW EXECUTE FUNCTION items_v_trg();
INSERT INTO items_v VALUES (5, 1, NULL);
SELECT current_setting('es.seen');
SELECT * FROM items;

-- DO blocks leave nothing behind, also when they fail
DO LANGUAGE js $$ await db.query("CREATE TABLE from_do (a int)") $$;
DO LANGUAGE js $$ throw new Error('do failed') $$;
DO LANGUAGE js $$ export const a = 1; await db.query("INSERT INTO from_do VALUES (1)") $$;
SELECT * FROM from_do;
SELECT count(*) FROM edgescript_contexts() WHERE name = 'DO block';

-- the cache: reuse, replacement, roles, reset
CREATE FUNCTION counter() RETURNS int LANGUAGE js AS $$ globalThis.n = (globalThis.n || 0) + 1; return n $$;
SELECT counter(), counter();
CREATE OR REPLACE FUNCTION counter() RETURNS int LANGUAGE js AS $$ globalThis.n = (globalThis.n || 0) + 100; return n $$;
SELECT counter();
CREATE ROLE es_other;
GRANT EXECUTE ON FUNCTION counter() TO es_other;
SET ROLE es_other;
SELECT counter();
RESET ROLE;
SELECT count(*) FROM edgescript_contexts() WHERE name = 'public.counter';
SELECT edgescript_reset() > 0 AS dropped, edgescript_reset() AS again;
SET edgescript.context_reuse = off;
SELECT counter(), counter();
RESET edgescript.context_reuse;
SET edgescript.max_contexts = 2;
SELECT add_one FROM (SELECT counter() AS add_one) s;
SELECT mod_fn(1), names(1, 2, 3), tail_comment();
SELECT count(*) AS entries FROM edgescript_contexts();
RESET edgescript.max_contexts;

-- settings rights
CREATE ROLE es_user;
SET ROLE es_user;
SET edgescript.time_limit = 100;
SET edgescript.max_time_limit = 100;
RESET ROLE;

-- limits: promises, timers, time, memory, stack
CREATE FUNCTION never() RETURNS int LANGUAGE js AS $$ await new Promise(() => {}) $$;
SELECT never();
CREATE FUNCTION sleepy() RETURNS int LANGUAGE js AS $$ await new Promise(r => setTimeout(r, 10000)); return 1 $$;
SET edgescript.time_limit = 100;
SELECT sleepy();
CREATE FUNCTION spin() RETURNS int LANGUAGE js AS $$ for (;;) {} $$;
SELECT spin();
RESET edgescript.time_limit;
CREATE FUNCTION timers() RETURNS text LANGUAGE js AS $$
const out = [];
setTimeout(() => out.push('b'), 5);
setTimeout(() => out.push('c'), 5);
let n = 0;
const id = setInterval(() => { if (++n === 3) clearInterval(id) }, 0);
await new Promise(r => setTimeout(r, 20));
return out.join('') + n;
$$;
SELECT timers();
-- a timer left pending when the outermost call ends never fires later
CREATE FUNCTION arm(wait int) RETURNS text LANGUAGE js AS $$
if (wait === 0) { setTimeout(() => { globalThis.fired = true }, 30); return 'armed' }
await new Promise(r => setTimeout(r, wait));
return String(!!globalThis.fired);
$$;
SELECT arm(0);
SELECT arm(60);
CREATE FUNCTION hog() RETURNS int LANGUAGE js AS $$ const a = []; for (;;) a.push('x'.repeat(1000) + a.length) $$;
SET edgescript.memory_limit = 2048;
SELECT hog();
RESET edgescript.memory_limit;
CREATE FUNCTION deep(n int) RETURNS int LANGUAGE js AS $$ const f = (k) => f(k + 1) + 1; return f(0) $$;
SELECT deep(1);
SELECT count(*) FROM edgescript_contexts() WHERE name IN ('public.hog', 'public.spin', 'public.sleepy');

-- nested calls through SQL share the running entry
CREATE FUNCTION fact(n int) RETURNS bigint LANGUAGE js AS $$
globalThis.depth = Math.max(globalThis.depth || 0, n);
if (n <= 1) return 1;
const r = await db.query('SELECT fact($1) AS f', [n - 1]);
return n * r.rows[0].f;
$$;
SELECT fact(10);

-- the cache holds edgescript.max_contexts entries, least recently used out
SELECT edgescript_reset() >= 0 AS reset;
DO $$
BEGIN
    FOR i IN 1..33 LOOP
        EXECUTE format('CREATE FUNCTION lru_%s() RETURNS int LANGUAGE js AS %L', i, 'return ' || i);
    END LOOP;
END $$;
DO $$
BEGIN
    FOR i IN 1..33 LOOP
        EXECUTE format('SELECT lru_%s()', i);
    END LOOP;
END $$;
SELECT count(*) AS entries, bool_or(name = 'public.lru_1') AS first_kept, bool_or(name = 'public.lru_33') AS last_kept
    FROM edgescript_contexts();

-- a context whose heap outgrew half the memory limit is not kept
SET edgescript.memory_limit = 8192;
CREATE FUNCTION big(n int) RETURNS int LANGUAGE js AS $$
globalThis.calls = (globalThis.calls || 0) + 1;
if (!globalThis.keep) globalThis.keep = new Uint8Array(n);
return calls;
$$;
SELECT big(5000000), big(5000000);
CREATE FUNCTION small(n int) RETURNS int LANGUAGE js AS $$
globalThis.calls = (globalThis.calls || 0) + 1;
if (!globalThis.keep) globalThis.keep = new Uint8Array(n);
return calls;
$$;
SELECT small(1000), small(1000);
RESET edgescript.memory_limit;
