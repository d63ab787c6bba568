-- Fixture of the /rest/v1/ OpenAPI tests: comments, a key of each kind,
-- columns of every JSON type with defaults, an identity and a generated
-- column, an enum; relations that anon may only read, may change, may see
-- one column of, or may not see; functions stable, volatile and without
-- EXECUTE; and a table only the authenticated role is granted.
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE SCHEMA api;
COMMENT ON SCHEMA api IS 'The shop';
GRANT USAGE ON SCHEMA api TO anon, authenticated;

CREATE TYPE api.mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE api.authors (id int PRIMARY KEY, name text NOT NULL);
COMMENT ON TABLE api.authors IS 'People who write';
COMMENT ON COLUMN api.authors.id IS 'Author number';
CREATE TABLE api.books (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    title varchar(20) NOT NULL,
    author_id int REFERENCES api.authors (id),
    price numeric(8, 2) DEFAULT 0,
    mood api.mood,
    tags text[],
    data jsonb,
    done boolean NOT NULL DEFAULT false,
    half real GENERATED ALWAYS AS (price / 2) STORED
);
COMMENT ON COLUMN api.books.title IS 'The title';
CREATE VIEW api.titles AS SELECT id, title FROM api.books;
CREATE TABLE api.colonly (a int, b int);
CREATE TABLE api.hidden (id int);
CREATE TABLE api.members (id int PRIMARY KEY);

GRANT SELECT ON api.authors, api.titles TO anon;
GRANT SELECT, INSERT, UPDATE, DELETE ON api.books TO anon;
GRANT SELECT (a) ON api.colonly TO anon;
GRANT ALL ON api.members TO authenticated;

CREATE FUNCTION api.search(q text, lim int DEFAULT 10) RETURNS SETOF api.books
    LANGUAGE sql STABLE AS 'SELECT * FROM api.books WHERE title LIKE q LIMIT lim';
COMMENT ON FUNCTION api.search(text, int) IS 'Find books';
CREATE FUNCTION api.bump(id bigint, flags boolean[], extra json, "by" numeric) RETURNS void
    LANGUAGE sql VOLATILE AS '';
CREATE FUNCTION api.anon_arg(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1';
CREATE FUNCTION api.secretfn() RETURNS int LANGUAGE sql STABLE AS 'SELECT 1';
REVOKE EXECUTE ON FUNCTION api.secretfn() FROM PUBLIC;
