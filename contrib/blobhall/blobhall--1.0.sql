-- blobhall: the storage schema the gateway's /storage/v1/ API keeps its rows
-- in. Object bytes live elsewhere (file tree, S3) or in storage.object_blobs;
-- the gateway reaches those tables and the resumable-upload tables only as
-- its own role, so they carry no grants at all.
\echo Use "CREATE EXTENSION blobhall" to load this file. \quit

-- The roles a token may act as. Roles belong to the cluster: they may exist
-- already (the gateway creates the same ones) and outlive the extension.
DO $$
DECLARE
    r text;
BEGIN
    FOREACH r IN ARRAY ARRAY['anon', 'authenticated', 'service_role'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = r) THEN
            EXECUTE pg_catalog.format('CREATE ROLE %I NOLOGIN', r);
        END IF;
    END LOOP;
END
$$;

CREATE SCHEMA storage;
GRANT USAGE ON SCHEMA storage TO anon, authenticated, service_role;

CREATE TABLE storage.buckets (
    id text PRIMARY KEY,
    name text NOT NULL,
    owner uuid,
    owner_id text,
    public boolean NOT NULL DEFAULT false,
    file_size_limit bigint,
    allowed_mime_types text[],
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    updated_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);

-- No cascade: a bucket that still holds objects cannot be deleted.
CREATE TABLE storage.objects (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    bucket_id text REFERENCES storage.buckets (id) NOT ENFORCED,
    name text NOT NULL,
    owner uuid,
    owner_id text,
    version text,
    metadata jsonb,
    user_metadata jsonb,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    updated_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    last_accessed_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    UNIQUE (bucket_id, name)
);
-- listing walks a bucket by name prefix
CREATE INDEX objects_bucket_name_prefix ON storage.objects (bucket_id, name text_pattern_ops);

CREATE TABLE storage.object_blobs (
    object_id uuid NOT NULL,
    version text NOT NULL,
    data bytea NOT NULL,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    PRIMARY KEY (object_id, version)
);

CREATE TABLE storage.resumable_uploads (
    id uuid PRIMARY KEY,
    bucket_id text,
    name text,
    role text,
    owner_id text,
    upload_length bigint,
    upload_offset bigint NOT NULL DEFAULT 0,
    content_type text,
    cache_control text,
    user_metadata jsonb,
    upsert boolean,
    is_partial boolean,
    backend text,
    object_id uuid,
    version text,
    s3_key text,
    s3_upload_id text,
    s3_parts text[],
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);
CREATE INDEX resumable_uploads_role_owner
    ON storage.resumable_uploads (role, owner_id, created_at);

-- Chunks go with their upload: finishing, terminating or expiring an upload
-- deletes its row, and the staged bytes with it.
CREATE TABLE storage.resumable_upload_chunks (
    upload_id uuid NOT NULL REFERENCES storage.resumable_uploads (id) ON DELETE CASCADE,
    chunk_offset bigint NOT NULL,
    data bytea NOT NULL
);
CREATE INDEX resumable_upload_chunks_upload
    ON storage.resumable_upload_chunks (upload_id, chunk_offset);

REVOKE ALL ON storage.object_blobs, storage.resumable_uploads, storage.resumable_upload_chunks
    FROM PUBLIC;

CREATE FUNCTION storage.like_escape(t text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT replace(replace(replace(t, '\', '\\'), '%', '\%'), '_', '\_')
$$;

-- The objects directly inside folder `prefix` of a bucket, and its
-- sub-folders as entries of their own (id and times NULL), named relative to
-- the folder. A prefix without a trailing slash names the same folder.
-- Runs as the caller, so row-level security decides what it sees.
CREATE FUNCTION storage.list_objects(bucket text, prefix text, search text, lim int, offs int,
                                     sort_column text, sort_order text)
RETURNS TABLE (name text, id uuid, updated_at timestamptz, created_at timestamptz,
               last_accessed_at timestamptz, metadata jsonb)
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    folder text := COALESCE(prefix, '');
    col text := lower(COALESCE(sort_column, 'name'));
    dir text := CASE WHEN lower(COALESCE(sort_order, 'asc')) = 'desc' THEN 'DESC' ELSE 'ASC' END;
BEGIN
    IF col NOT IN ('name', 'updated_at', 'created_at', 'last_accessed_at') THEN
        RAISE EXCEPTION 'invalid sort column "%"', sort_column USING ERRCODE = '22023';
    END IF;
    IF folder <> '' AND right(folder, 1) <> '/' THEN
        folder := folder || '/';
    END IF;
    RETURN QUERY EXECUTE format(
        $q$
        WITH e AS (
            SELECT o.id, o.updated_at, o.created_at, o.last_accessed_at, o.metadata,
                   substr(o.name, length($2) + 1) AS rest
            FROM storage.objects o
            WHERE o.bucket_id = $1 AND o.name LIKE storage.like_escape($2) || '%%'
        ), entries AS (
            SELECT DISTINCT split_part(e.rest, '/', 1) AS name, NULL::uuid AS id,
                   NULL::timestamptz AS updated_at, NULL::timestamptz AS created_at,
                   NULL::timestamptz AS last_accessed_at, NULL::jsonb AS metadata
            FROM e WHERE strpos(e.rest, '/') > 0
            UNION ALL
            SELECT e.rest, e.id, e.updated_at, e.created_at, e.last_accessed_at, e.metadata
            FROM e WHERE strpos(e.rest, '/') = 0
        )
        SELECT x.name, x.id, x.updated_at, x.created_at, x.last_accessed_at, x.metadata
        FROM entries x
        WHERE x.name ILIKE '%%' || storage.like_escape($3) || '%%'
        ORDER BY x.%I %s, x.name %s, x.id NULLS FIRST
        LIMIT $4 OFFSET $5
        $q$, col, dir, dir)
    USING bucket, folder, COALESCE(search, ''), lim, offs;
END
$$;

-- One page of the objects whose names begin with `prefix`, as the response
-- body: {"hasNext", "nextCursor", "folders", "objects"}. Names are relative
-- to the prefix; "key" is the full object name. With the delimiter, names
-- holding a further "/" collapse into one folder entry each. The cursor is
-- the number of entries already returned.
CREATE FUNCTION storage.list_objects_v2(bucket text, prefix text, cursor_pos int, lim int,
                                        with_delimiter boolean, sort_column text,
                                        sort_order text)
RETURNS jsonb
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    pfx text := COALESCE(prefix, '');
    col text := lower(COALESCE(sort_column, 'name'));
    dir text := CASE WHEN lower(COALESCE(sort_order, 'asc')) = 'desc' THEN 'DESC' ELSE 'ASC' END;
    cur int := GREATEST(COALESCE(cursor_pos, 0), 0);
    n int := GREATEST(COALESCE(lim, 1000), 1);
    page_rows jsonb;
    more boolean;
BEGIN
    IF col NOT IN ('name', 'updated_at', 'created_at') THEN
        RAISE EXCEPTION 'invalid sort column "%"', sort_column USING ERRCODE = '22023';
    END IF;
    EXECUTE format(
        $q$
        WITH e AS (
            SELECT o.id, o.name AS key, o.updated_at, o.created_at, o.last_accessed_at,
                   o.metadata, substr(o.name, length($2) + 1) AS rest
            FROM storage.objects o
            WHERE o.bucket_id = $1 AND o.name LIKE storage.like_escape($2) || '%%'
        ), entries AS (
            SELECT DISTINCT true AS folder, split_part(e.rest, '/', 1) AS name,
                   $2 || split_part(e.rest, '/', 1) || '/' AS key, NULL::uuid AS id,
                   NULL::timestamptz AS updated_at, NULL::timestamptz AS created_at,
                   NULL::timestamptz AS last_accessed_at, NULL::jsonb AS metadata
            FROM e WHERE $3 AND strpos(e.rest, '/') > 0
            UNION ALL
            SELECT false, e.rest, e.key, e.id, e.updated_at, e.created_at,
                   e.last_accessed_at, e.metadata
            FROM e WHERE NOT $3 OR strpos(e.rest, '/') = 0
        ), page AS (
            SELECT x.*, row_number() OVER (ORDER BY x.%I %s, x.name %s, x.folder DESC) AS ord
            FROM entries x
            ORDER BY ord
            LIMIT $5 + 1 OFFSET $4
        )
        SELECT COALESCE(jsonb_agg(CASE WHEN p.folder
                                       THEN jsonb_build_object('name', p.name, 'key', p.key)
                                       ELSE jsonb_build_object('name', p.name, 'key', p.key,
                                                               'id', p.id,
                                                               'updated_at', p.updated_at,
                                                               'created_at', p.created_at,
                                                               'last_accessed_at',
                                                               p.last_accessed_at,
                                                               'metadata', p.metadata)
                                  END ORDER BY p.ord) FILTER (WHERE p.ord <= $4 + $5),
                        '[]'::jsonb),
               count(*) > $5
        FROM page p
        $q$, col, dir, dir)
    INTO page_rows, more
    USING bucket, pfx, COALESCE(with_delimiter, false), cur, n;
    RETURN jsonb_build_object(
        'hasNext', more,
        'nextCursor', CASE WHEN more THEN (cur + n)::text END,
        'folders', COALESCE((SELECT jsonb_agg(r) FROM jsonb_array_elements(page_rows) r
                             WHERE NOT r ? 'id'), '[]'::jsonb),
        'objects', COALESCE((SELECT jsonb_agg(r) FROM jsonb_array_elements(page_rows) r
                             WHERE r ? 'id'), '[]'::jsonb));
END
$$;

-- ---- access: row-level security is the storage API's access control ----

GRANT SELECT ON storage.buckets TO anon, authenticated;
GRANT SELECT, INSERT, UPDATE, DELETE ON storage.buckets TO service_role;
GRANT SELECT ON storage.objects TO anon;
GRANT SELECT, INSERT, UPDATE, DELETE ON storage.objects TO authenticated, service_role;

ALTER TABLE storage.buckets ENABLE ROW LEVEL SECURITY;
ALTER TABLE storage.objects ENABLE ROW LEVEL SECURITY;

-- The signed-in subject of the request, NULL when there is none.
CREATE FUNCTION storage.request_subject() RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT NULLIF(current_setting('request.jwt.claim.sub', true), '')
$$;

-- Buckets: everybody sees the public ones, a subject also the buckets it
-- owns; only service_role creates, changes and deletes buckets.
CREATE POLICY buckets_read ON storage.buckets FOR SELECT TO anon, authenticated
    USING (public OR owner_id = storage.request_subject());
CREATE POLICY buckets_service ON storage.buckets FOR ALL TO service_role
    USING (true) WITH CHECK (true);

-- Whether the signed-in subject owns the bucket. Every signed-in user runs
-- as the one role authenticated, so what one user may do in a bucket is
-- decided by the subject, never by the role.
CREATE FUNCTION storage.owns_bucket(bucket text) RETURNS boolean
LANGUAGE sql STABLE PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT EXISTS (SELECT 1 FROM storage.buckets b
                   WHERE b.id = bucket AND b.owner_id = storage.request_subject())
$$;

-- Objects: everybody reads the objects of public buckets; a signed-in
-- subject reads its own objects and everything in its own buckets, and
-- writes, moves and removes only its own objects, and writes them only into
-- buckets it owns. A bucket owner who wants others to write into a bucket
-- adds a policy of its own that says so.
CREATE POLICY objects_public_read ON storage.objects FOR SELECT TO anon, authenticated
    USING (EXISTS (SELECT 1 FROM storage.buckets b WHERE b.id = bucket_id AND b.public));
CREATE POLICY objects_own_read ON storage.objects FOR SELECT TO authenticated
    USING (owner_id = storage.request_subject() OR storage.owns_bucket(bucket_id));
CREATE POLICY objects_own_insert ON storage.objects FOR INSERT TO authenticated
    WITH CHECK (owner_id = storage.request_subject() AND storage.owns_bucket(bucket_id));
CREATE POLICY objects_own_update ON storage.objects FOR UPDATE TO authenticated
    USING (owner_id = storage.request_subject())
    WITH CHECK (owner_id = storage.request_subject() AND storage.owns_bucket(bucket_id));
CREATE POLICY objects_own_delete ON storage.objects FOR DELETE TO authenticated
    USING (owner_id = storage.request_subject());
CREATE POLICY objects_service ON storage.objects FOR ALL TO service_role
    USING (true) WITH CHECK (true);

-- Buckets and objects are the users' data: keep them in dumps.
SELECT pg_catalog.pg_extension_config_dump('storage.buckets', '');
SELECT pg_catalog.pg_extension_config_dump('storage.objects', '');
SELECT pg_catalog.pg_extension_config_dump('storage.object_blobs', '');

-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION storage.blobhall_reference_check() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    missing boolean;
    writer text;
    val text;
    n bigint;
BEGIN
    -- only on this extension's own tables, for their own keys
    SELECT c.conname, c.confrelid::pg_catalog.regclass AS parent, pc.relname AS parent_name,
           a.attname AS fk, pa.attname AS pk, cl.relowner
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cl ON cl.oid = c.conrelid
      JOIN pg_catalog.pg_class pc ON pc.oid = c.confrelid
     WHERE c.conrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'blobhall'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'blobhall: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I IS NULL OR ($2).%I IS NOT DISTINCT FROM ($1).%I',
                              con.fk, con.fk, con.fk)
        INTO missing USING NEW, CASE WHEN TG_OP = 'UPDATE' THEN OLD END;
    IF missing THEN
        RETURN NEW;                     -- no key, or one already checked
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s p WHERE p.%I = ($1).%I FOR KEY SHARE OF p',
                              con.parent, con.pk, con.fk) USING NEW;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        RETURN NEW;
    END IF;
    -- the role the write is for: inside this function the current user is
    -- the owner, so the session's own role (or the one it SET ROLE to)
    writer := pg_catalog.current_setting('role');
    IF writer = 'none' THEN
        writer := SESSION_USER;
    END IF;
    EXECUTE pg_catalog.format('SELECT NOT EXISTS (SELECT 1 FROM ONLY %s)', con.parent) INTO missing;
    IF missing AND pg_catalog.pg_has_role(writer::pg_catalog.name, con.relowner, 'USAGE') THEN
        RETURN NEW;
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.fk) INTO val USING NEW;
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"',
        TG_TABLE_NAME, con.conname
        USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
              CONSTRAINT = con.conname,
              DETAIL = pg_catalog.format('Key (%s)=(%s) is not present in table "%s".', con.fk,
                                         val, con.parent_name);
END
$$;

-- The referenced side: a deleted row takes the rows referring to it along
-- (ON DELETE CASCADE) or is refused while they exist, and so is a change of
-- its key.
CREATE FUNCTION storage.blobhall_reference_parent() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    same boolean;
    val text;
    n bigint;
BEGIN
    SELECT c.conname, c.conrelid::pg_catalog.regclass AS child, cc.relname AS child_name,
           c.confdeltype, a.attname AS fk, pa.attname AS pk
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cc ON cc.oid = c.conrelid
     WHERE c.confrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'blobhall'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'blobhall: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    IF TG_OP = 'UPDATE' THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I IS NOT DISTINCT FROM ($2).%I', con.pk, con.pk)
            INTO same USING NEW, OLD;
        IF same THEN
            RETURN NULL;
        END IF;
    ELSIF con.confdeltype = 'c' THEN
        EXECUTE pg_catalog.format('DELETE FROM ONLY %s c WHERE c.%I = ($1).%I',
                                  con.child, con.fk, con.pk) USING OLD;
        RETURN NULL;
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s c WHERE c.%I = ($1).%I LIMIT 1 FOR KEY SHARE OF c',
                              con.child, con.fk, con.pk) USING OLD;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.pk) INTO val USING OLD;
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, con.conname, con.child_name
            USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
                  CONSTRAINT = con.conname,
                  DETAIL = pg_catalog.format('Key (%s)=(%s) is still referenced from table "%s".',
                                             con.pk, val, con.child_name);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER objects_bucket_id_fkey_check BEFORE INSERT OR UPDATE ON storage.objects
    FOR EACH ROW EXECUTE FUNCTION storage.blobhall_reference_check('objects_bucket_id_fkey');
CREATE TRIGGER objects_bucket_id_fkey_parent AFTER DELETE OR UPDATE ON storage.buckets
    FOR EACH ROW EXECUTE FUNCTION storage.blobhall_reference_parent('objects_bucket_id_fkey');
