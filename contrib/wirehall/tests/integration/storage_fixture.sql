-- The storage schema as blobhall creates it, with the policies the storage
-- tests rely on: a user sees and changes the objects they own, everybody
-- signed in sees the objects of public buckets and of the bucket "shared",
-- and anon has no rights on the tables at all.
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;

CREATE SCHEMA storage;
GRANT USAGE ON SCHEMA storage TO anon, authenticated;

CREATE TABLE storage.buckets (
    id text PRIMARY KEY,
    name text NOT NULL,
    owner uuid,
    owner_id text,
    public boolean NOT NULL DEFAULT false,
    file_size_limit bigint,
    allowed_mime_types text[],
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE storage.objects (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    bucket_id text REFERENCES storage.buckets (id),
    name text NOT NULL,
    owner uuid,
    owner_id text,
    version text,
    metadata jsonb,
    user_metadata jsonb,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    last_accessed_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (bucket_id, name)
);

CREATE TABLE storage.object_blobs (
    object_id uuid NOT NULL,
    version text NOT NULL,
    data bytea NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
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
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE storage.resumable_upload_chunks (
    upload_id uuid NOT NULL,
    chunk_offset bigint NOT NULL,
    data bytea NOT NULL
);

CREATE FUNCTION storage.like_escape(t text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT replace(replace(replace(t, '\', '\\'), '%', '\%'), '_', '\_')
$$;

CREATE FUNCTION storage.list_objects(bucket text, prefix text, search text, lim int, offs int,
                                     sort_column text, sort_order text)
RETURNS TABLE (name text, id uuid, updated_at timestamptz, created_at timestamptz,
               last_accessed_at timestamptz, metadata jsonb)
LANGUAGE plpgsql STABLE AS $$
BEGIN
    RETURN QUERY EXECUTE format(
        'SELECT o.name, o.id, o.updated_at, o.created_at, o.last_accessed_at, o.metadata '
        'FROM storage.objects o WHERE o.bucket_id = $1 AND o.name LIKE $2 '
        'AND o.name ILIKE $3 ORDER BY %I %s, o.name LIMIT $4 OFFSET $5',
        sort_column, CASE WHEN sort_order = 'desc' THEN 'DESC' ELSE 'ASC' END)
    USING bucket, storage.like_escape(prefix) || '%',
          '%' || storage.like_escape(search) || '%', lim, offs;
END
$$;

CREATE FUNCTION storage.list_objects_v2(bucket text, prefix text, cursor_pos int, lim int,
                                        with_delimiter boolean, sort_column text,
                                        sort_order text)
RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object('objects', COALESCE(jsonb_agg(jsonb_build_object('name', l.name)
                                                            ORDER BY l.name), '[]'),
                              'delimiter', with_delimiter)
    FROM storage.list_objects(bucket, prefix, '', lim, cursor_pos, sort_column, sort_order) l
$$;

GRANT SELECT ON storage.buckets TO authenticated;
GRANT SELECT, INSERT, UPDATE, DELETE ON storage.objects TO authenticated;
-- the policies below are the only thing between users and each other's rows
ALTER TABLE storage.objects ENABLE ROW LEVEL SECURITY;
ALTER TABLE storage.buckets ENABLE ROW LEVEL SECURITY;

CREATE POLICY buckets_read ON storage.buckets FOR SELECT USING (true);
CREATE POLICY objects_read ON storage.objects FOR SELECT USING (
    owner_id = current_setting('request.jwt.claim.sub', true)
    OR bucket_id = 'shared'
    OR EXISTS (SELECT 1 FROM storage.buckets b WHERE b.id = bucket_id AND b.public));
CREATE POLICY objects_insert ON storage.objects FOR INSERT WITH CHECK (
    owner_id = current_setting('request.jwt.claim.sub', true) AND bucket_id <> 'readonly');
CREATE POLICY objects_update ON storage.objects FOR UPDATE
    USING (owner_id = current_setting('request.jwt.claim.sub', true))
    WITH CHECK (owner_id = current_setting('request.jwt.claim.sub', true)
                AND bucket_id <> 'readonly');
CREATE POLICY objects_delete ON storage.objects FOR DELETE
    USING (owner_id = current_setting('request.jwt.claim.sub', true));

INSERT INTO storage.buckets (id, name, public, file_size_limit, allowed_mime_types) VALUES
    ('docs', 'docs', false, NULL, NULL),
    ('other', 'other', false, NULL, NULL),
    ('pub', 'pub', true, NULL, NULL),
    ('shared', 'shared', false, NULL, NULL),
    ('readonly', 'readonly', false, NULL, NULL),
    ('img', 'img', false, 16, ARRAY['image/*']),
    ('zero', 'zero', false, 0, NULL);
