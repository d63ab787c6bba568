-- The storage schema: who sees which rows, and listings relative to a folder.
CREATE EXTENSION blobhall;

INSERT INTO storage.buckets (id, name, public) VALUES ('pub', 'pub', true), ('priv', 'priv', false);
INSERT INTO storage.objects (bucket_id, name, owner_id) VALUES
    ('priv', 'a/one.txt', 'alice'), ('priv', 'a/two.txt', 'alice'),
    ('priv', 'a/deep/x.txt', 'alice'), ('priv', 'a/deep/y.txt', 'alice'),
    ('priv', 'a/bob.txt', 'bob'), ('priv', 'top.txt', 'alice'),
    ('pub', 'p/q.txt', 'bob'), ('priv', 'a_b/z', 'alice');

-- a signed-in user sees their own objects and those of public buckets
BEGIN;
SET LOCAL ROLE authenticated;
SELECT set_config('request.jwt.claim.sub', 'alice', true) IS NOT NULL AS sub_set;
SELECT bucket_id, name FROM storage.objects ORDER BY 1, 2;
SELECT id FROM storage.buckets ORDER BY 1;
-- folders are entries of their own, names relative to the folder
SELECT name, id IS NULL AS folder FROM storage.list_objects('priv', 'a/', '', 100, 0, 'name', 'asc');
SELECT name FROM storage.list_objects('priv', 'a', '', 100, 0, 'name', 'desc');
SELECT name FROM storage.list_objects('priv', '', '', 100, 0, 'name', 'asc');
SELECT name FROM storage.list_objects('priv', 'a/', 'T', 1, 1, 'name', 'asc');
-- LIKE wildcards in the prefix are literal
SELECT jsonb_path_query_array(storage.list_objects_v2('priv', 'a_', 0, 100, true, 'name', 'asc'),
                              '$.folders[*].key') AS folders;
SELECT jsonb_pretty(storage.list_objects_v2('priv', 'a/', 0, 2, true, 'name', 'asc')
                    #- '{objects,0,id}' #- '{objects,0,updated_at}' #- '{objects,0,created_at}'
                    #- '{objects,0,last_accessed_at}');
SELECT storage.list_objects_v2('priv', 'a/', 2, 2, true, 'name', 'asc') -> 'nextCursor' AS next,
       jsonb_path_query_array(storage.list_objects_v2('priv', 'a/', 2, 2, true, 'name', 'asc'),
                              '$.objects[*].name') AS names;
SELECT jsonb_path_query_array(storage.list_objects_v2('priv', 'a/', 0, 100, false, 'name', 'desc'),
                              '$.objects[*].key') AS keys;
-- own rows only: another subject's name cannot be taken over
INSERT INTO storage.objects (bucket_id, name, owner_id) VALUES ('priv', 'mine', 'bob');
ROLLBACK;

BEGIN;
SET LOCAL ROLE authenticated;
SELECT set_config('request.jwt.claim.sub', 'alice', true) IS NOT NULL AS sub_set;
UPDATE storage.objects SET metadata = '{}' WHERE name = 'a/bob.txt' RETURNING name;
DELETE FROM storage.objects WHERE bucket_id = 'pub' RETURNING name;
INSERT INTO storage.buckets (id, name) VALUES ('mine', 'mine');
ROLLBACK;

-- writing takes owning the bucket: a signed-in user cannot put or move
-- objects into another's bucket, public or not; the owner sees all of it
INSERT INTO storage.buckets (id, name, owner_id, public) VALUES ('alices', 'alices', 'alice', true);
INSERT INTO storage.objects (bucket_id, name, owner_id) VALUES ('alices', 'given', 'carol');
BEGIN;
SET LOCAL ROLE authenticated;
SELECT set_config('request.jwt.claim.sub', 'bob', true) IS NOT NULL AS sub_set;
INSERT INTO storage.objects (bucket_id, name, owner_id) VALUES ('alices', 'evil.html', 'bob');
ROLLBACK;
BEGIN;
SET LOCAL ROLE authenticated;
SELECT set_config('request.jwt.claim.sub', 'bob', true) IS NOT NULL AS sub_set;
UPDATE storage.objects SET bucket_id = 'alices' WHERE name = 'a/bob.txt';
ROLLBACK;
BEGIN;
SET LOCAL ROLE authenticated;
SELECT set_config('request.jwt.claim.sub', 'alice', true) IS NOT NULL AS sub_set;
INSERT INTO storage.objects (bucket_id, name, owner_id) VALUES ('alices', 'own', 'alice') RETURNING name;
SELECT name FROM storage.objects WHERE bucket_id = 'alices' ORDER BY 1;
ROLLBACK;
DELETE FROM storage.objects WHERE bucket_id = 'alices';
DELETE FROM storage.buckets WHERE id = 'alices';

-- without a subject only public buckets show
BEGIN;
SET LOCAL ROLE anon;
SELECT bucket_id, name FROM storage.objects ORDER BY 1, 2;
SELECT count(*) FROM storage.object_blobs;
ROLLBACK;

-- service_role manages buckets
BEGIN;
SET LOCAL ROLE service_role;
INSERT INTO storage.buckets (id, name) VALUES ('svc', 'svc');
SELECT count(*) FROM storage.objects;
ROLLBACK;

-- a bucket that holds objects cannot go; chunks go with their upload
DELETE FROM storage.buckets WHERE id = 'pub';
INSERT INTO storage.resumable_uploads (id) VALUES ('00000000-0000-4000-8000-000000000001');
INSERT INTO storage.resumable_upload_chunks VALUES ('00000000-0000-4000-8000-000000000001', 0, '\x00');
DELETE FROM storage.resumable_uploads;
SELECT count(*) FROM storage.resumable_upload_chunks;
SELECT storage.like_escape('a%b_c\d');
