-- Fixture of the /rest/v1 read tests: foreign keys of every kind, a
-- self-reference, a junction table, a view, an enum, a JSON column, a
-- function of a row type, row-level security on the token's subject, and
-- names that need quoting.
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO anon, authenticated;

CREATE TYPE api.genre AS ENUM ('fiction', 'poetry', 'essay');

CREATE TABLE api.authors (
    id int PRIMARY KEY,
    name text NOT NULL,
    mentor_id int REFERENCES api.authors (id),
    born date
);
-- one-to-one: the key column is the primary key
CREATE TABLE api.profiles (
    author_id int PRIMARY KEY REFERENCES api.authors (id),
    bio text
);
-- two keys toward authors: embedding authors from books is ambiguous
CREATE TABLE api.books (
    id int PRIMARY KEY,
    title text NOT NULL,
    author_id int REFERENCES api.authors (id),
    editor_id int CONSTRAINT books_editor_fkey REFERENCES api.authors (id),
    genre api.genre,
    price numeric(8, 2),
    data jsonb,
    tags text[]
);
CREATE TABLE api.reviews (
    id int PRIMARY KEY,
    book_id int NOT NULL REFERENCES api.books (id),
    stars int NOT NULL,
    body text
);
CREATE TABLE api.tags (
    id int PRIMARY KEY,
    name text NOT NULL
);
CREATE TABLE api.book_tags (
    book_id int REFERENCES api.books (id),
    tag_id int REFERENCES api.tags (id),
    PRIMARY KEY (book_id, tag_id)
);
-- keeps author_id under its own name, so it embeds like the table
CREATE VIEW api.book_titles AS SELECT id, title, author_id FROM api.books;
-- renames the key column: no relationship through it
CREATE VIEW api.book_renamed AS SELECT id, title, author_id AS writer FROM api.books;

CREATE FUNCTION api.top_review(api.books) RETURNS api.reviews
    LANGUAGE sql STABLE AS
    $$ SELECT * FROM api.reviews r WHERE r.book_id = $1.id ORDER BY r.stars DESC, r.id LIMIT 1 $$;
CREATE FUNCTION api.cheap_books(api.authors) RETURNS SETOF api.books
    LANGUAGE sql STABLE AS
    $$ SELECT * FROM api.books b WHERE b.author_id = $1.id AND b.price < 10 ORDER BY b.id $$;
-- writes: a read that calls it must fail in the read-only transaction
CREATE TABLE api.audit (n int);
CREATE FUNCTION api.touch(api.authors) RETURNS SETOF api.audit
    LANGUAGE sql VOLATILE AS $$ INSERT INTO api.audit VALUES (1) RETURNING * $$;
CREATE VIEW api.touching AS SELECT a.id AS author, (SELECT count(*) FROM api.touch(a)) AS n FROM api.authors a;

CREATE TABLE api.numbers (n int PRIMARY KEY, odd boolean GENERATED ALWAYS AS (n % 2 = 1) STORED);
INSERT INTO api.numbers SELECT g FROM generate_series(1, 57) g;

CREATE TABLE api."odd ""name"" table" (
    id int PRIMARY KEY,
    "the ""col""" text
);
INSERT INTO api."odd ""name"" table" VALUES (1, 'quoted');

-- a name that looks like a generated alias, a partitioned table, and
-- relations of other kinds that are not served
CREATE TABLE api._dapi_0 (id int, _dapi_1 text);
INSERT INTO api._dapi_0 VALUES (1, 'x');
CREATE TABLE api.events (id int, at date) PARTITION BY RANGE (at);
CREATE TABLE api.events_2024 PARTITION OF api.events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
INSERT INTO api.events VALUES (1, '2024-05-01');
CREATE SEQUENCE api.counter;
CREATE INDEX authors_name ON api.authors (name);

-- visible to the token's subject only
CREATE TABLE api.notes (
    id int PRIMARY KEY,
    owner text NOT NULL,
    body text
);
ALTER TABLE api.notes ENABLE ROW LEVEL SECURITY;
CREATE POLICY notes_owner ON api.notes FOR SELECT
    USING (owner = current_setting('request.jwt.claim.sub', true));
INSERT INTO api.notes VALUES (1, 'alice', 'alice one'), (2, 'alice', 'alice two'), (3, 'bob', 'bob one');

CREATE TABLE api.secret (id int);

-- what SQL sees of the request
CREATE FUNCTION api.request_of(api.authors) RETURNS SETOF api.tags
    LANGUAGE sql STABLE AS
    $$ SELECT 0, current_setting('request.method') || ' ' || current_setting('request.path') || ' '
              || (current_setting('request.headers')::json ->> 'x-probe') || ' ' || current_user $$;
CREATE VIEW api.status_view AS
    SELECT id, set_config('response.status', '201', true) AS s FROM api.tags WHERE id = 1;
CREATE VIEW api.header_view AS
    SELECT id, set_config('response.headers', '[{"X-One": "1"}, {"X-Bad": "a\nb"}]', true) AS s
    FROM api.tags WHERE id = 1;
CREATE FUNCTION api.raise_custom(api.authors) RETURNS SETOF api.tags
    LANGUAGE plpgsql STABLE AS $$
BEGIN
    RAISE SQLSTATE 'DAPIR' USING MESSAGE = '{"code": 123, "message": "no"}',
        DETAIL = '{"status": 418, "headers": {"X-Teapot": "short", "X-Split": "a\nb"}}';
END $$;

INSERT INTO api.authors VALUES
    (1, 'Ann', NULL, '1950-01-01'),
    (2, 'Ben', 1, NULL),
    (3, 'Cy', 1, '1970-03-03'),
    (4, 'Dee', 2, NULL);
INSERT INTO api.profiles VALUES (1, 'first'), (3, 'third');
INSERT INTO api.books VALUES
    (1, 'Alpha', 1, 2, 'fiction', 9.50, '{"pages": 120, "isbn": "111", "tags": ["a", "b"]}', '{classic,short}'),
    (2, 'Beta', 1, NULL, 'poetry', 25.00, '{"pages": 80}', '{}'),
    (3, 'Gamma', 2, 1, 'essay', 5.00, NULL, NULL),
    (4, 'Delta; DROP TABLE api.books', 3, NULL, NULL, NULL, '{"pages": 300, "isbn": "444"}', '{long}');
INSERT INTO api.reviews VALUES
    (1, 1, 5, 'great'), (2, 1, 3, 'fine'), (3, 2, 4, NULL), (4, 3, 1, 'bad');
INSERT INTO api.tags VALUES (1, 'classic'), (2, 'modern'), (3, 'short');
INSERT INTO api.book_tags VALUES (1, 1), (1, 3), (2, 2), (4, 2);

GRANT SELECT ON ALL TABLES IN SCHEMA api TO anon, authenticated;
REVOKE SELECT ON api.secret FROM anon, authenticated;
REVOKE SELECT ON api.notes FROM anon;
GRANT INSERT ON api.audit TO anon, authenticated;
