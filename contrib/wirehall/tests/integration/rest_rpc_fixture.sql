-- Fixture of the /rest/v1/rpc tests: functions of every result shape
-- (scalar, null, void, set of scalars, rows of a table, one row, out
-- arguments, a table, an undescribed record), arrays and variadic
-- arguments, defaults, overloads that names tell apart and ones they do
-- not, single json arguments, a function that writes, one that chooses its
-- error answer, one without EXECUTE, and names that need quoting.
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO anon, authenticated;

CREATE TABLE api.authors (id int PRIMARY KEY, name text NOT NULL);
CREATE TABLE api.books (
    id int PRIMARY KEY,
    title text NOT NULL,
    author_id int REFERENCES api.authors (id),
    price numeric
);
CREATE TABLE api.log (msg text);
INSERT INTO api.authors VALUES (1, 'Ann'), (2, 'Ben');
INSERT INTO api.books VALUES (1, 'Alpha', 1, 9.5), (2, 'Beta', 1, 20), (3, 'Gamma', 2, 5);
GRANT SELECT ON api.authors, api.books TO anon, authenticated;
GRANT SELECT, INSERT ON api.log TO anon, authenticated;

-- scalars
CREATE FUNCTION api.add(a int, b int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT a + b';
CREATE FUNCTION api.hello() RETURNS text LANGUAGE sql STABLE AS $$ SELECT 'hello' $$;
CREATE FUNCTION api.nothing() RETURNS int LANGUAGE sql STABLE AS 'SELECT NULL::int';
CREATE FUNCTION api.noop() RETURNS void LANGUAGE sql AS '';
CREATE FUNCTION api.echo_text(t text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT t';
CREATE FUNCTION api.greet(name text, greeting text DEFAULT 'hi') RETURNS text
    LANGUAGE sql IMMUTABLE AS $$ SELECT greeting || ' ' || name $$;
CREATE FUNCTION api.info(id int) RETURNS jsonb LANGUAGE sql STABLE AS
    $$ SELECT pg_catalog.jsonb_build_object('id', id, 'tags', ARRAY['a', 'b']) $$;

-- arrays and variadic arguments
CREATE FUNCTION api.sum_arr(xs int[]) RETURNS int LANGUAGE sql IMMUTABLE AS
    'SELECT sum(x)::int FROM unnest(xs) x';
CREATE FUNCTION api.sum_var(VARIADIC xs int[]) RETURNS int LANGUAGE sql IMMUTABLE AS
    'SELECT sum(x)::int FROM unnest(xs) x';
CREATE FUNCTION api.words(ws text[]) RETURNS text LANGUAGE sql IMMUTABLE AS
    $$ SELECT array_to_string(ws, '|') $$;

-- sets and rows
CREATE FUNCTION api.series(n int) RETURNS SETOF int LANGUAGE sql STABLE AS
    'SELECT generate_series(1, n)';
CREATE FUNCTION api.books_by(author int) RETURNS SETOF api.books LANGUAGE sql STABLE AS
    'SELECT * FROM api.books WHERE author_id = author ORDER BY id';
CREATE FUNCTION api.book(id int) RETURNS api.books LANGUAGE sql STABLE AS
    'SELECT * FROM api.books b WHERE b.id = book.id';
CREATE FUNCTION api.stats(OUT n int, OUT total numeric) LANGUAGE sql STABLE AS
    'SELECT count(*)::int, sum(price) FROM api.books';
CREATE FUNCTION api.pairs() RETURNS TABLE (k int, v text) LANGUAGE sql STABLE AS
    $$ VALUES (1, 'one'), (2, 'two'), (3, 'three') $$;
CREATE FUNCTION api.anyrec() RETURNS record LANGUAGE sql STABLE AS 'SELECT 1, 2';

-- overloads
CREATE FUNCTION api.over(a int) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'a' $$;
CREATE FUNCTION api.over(a int, b int) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'a, b' $$;
CREATE FUNCTION api.over(c text) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'c' $$;
CREATE FUNCTION api.amb(a int) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'one' $$;
CREATE FUNCTION api.amb(a int, b int DEFAULT 0) RETURNS text LANGUAGE sql IMMUTABLE AS
    $$ SELECT 'two' $$;

-- single json arguments
CREATE FUNCTION api.echo(json) RETURNS json LANGUAGE sql IMMUTABLE AS 'SELECT $1';
CREATE FUNCTION api.echob(payload jsonb) RETURNS jsonb LANGUAGE sql IMMUTABLE AS
    $$ SELECT payload || '{"seen": true}' $$;
CREATE FUNCTION api.twojson(json) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'json' $$;
CREATE FUNCTION api.twojson(jsonb) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'jsonb' $$;

-- writes, errors, privileges
CREATE FUNCTION api.add_log(msg text) RETURNS void LANGUAGE sql VOLATILE AS
    'INSERT INTO api.log VALUES (msg)';
CREATE FUNCTION api.teapot() RETURNS int LANGUAGE plpgsql STABLE AS $$
BEGIN
    RAISE SQLSTATE 'DAPIR' USING MESSAGE = '{"code": "T1", "message": "short and stout"}',
        DETAIL = '{"status": 418, "headers": {"X-Teapot": "yes"}}';
END $$;
CREATE FUNCTION api.divide(a int, b int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT a / b';
CREATE FUNCTION api.private() RETURNS int LANGUAGE sql STABLE AS 'SELECT 1';
REVOKE EXECUTE ON FUNCTION api.private() FROM PUBLIC;
CREATE FUNCTION api.whoami() RETURNS text LANGUAGE sql STABLE AS
    $$ SELECT current_user || ' ' || coalesce(current_setting('request.jwt.claim.sub', true), '') $$;
CREATE FUNCTION api."we""ird"("a b" text) RETURNS text LANGUAGE sql IMMUTABLE AS
    $$ SELECT '<' || "a b" || '>' $$;
CREATE FUNCTION api._dapi_0(x int) RETURNS SETOF int LANGUAGE sql IMMUTABLE AS
    'SELECT generate_series(1, x)';
