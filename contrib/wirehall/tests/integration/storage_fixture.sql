-- The storage schema from blobhall, with the access rules the storage tests
-- rely on instead of blobhall's own: a user sees and changes the objects
-- they own, everybody signed in sees every bucket and the objects of public
-- buckets and of the bucket "shared", nobody writes into "readonly", and
-- anon has no rights on the tables at all.
CREATE EXTENSION blobhall;

DROP POLICY buckets_read ON storage.buckets;
DROP POLICY buckets_service ON storage.buckets;
DROP POLICY objects_public_read ON storage.objects;
DROP POLICY objects_own_read ON storage.objects;
DROP POLICY objects_own_insert ON storage.objects;
DROP POLICY objects_own_update ON storage.objects;
DROP POLICY objects_own_delete ON storage.objects;
DROP POLICY objects_service ON storage.objects;
REVOKE ALL ON storage.buckets, storage.objects FROM anon, authenticated, service_role;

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
