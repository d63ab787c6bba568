CREATE EXTENSION norvane_types;
SELECT '[1, 2.5,-3]'::vector, '[]'::vector, ' [ 0.1 ] '::vector;
SELECT vector_dims('[1,2,3]');
CREATE TABLE vt (v vector(3));
INSERT INTO vt VALUES ('[1,2,3]');
INSERT INTO vt VALUES ('[1,2]');
INSERT INTO vt SELECT '[1,2,3,4]'::vector;
SELECT v, pg_typeof(v), format_type(atttypid, atttypmod)
  FROM vt, pg_attribute WHERE attrelid = 'vt'::regclass AND attname = 'v';
SELECT '[1,x]'::vector;
SELECT '1,2'::vector;
SELECT '[1,2]x'::vector;
SELECT '[nan]'::vector;
SELECT pg_input_is_valid('[1,', 'vector');
SELECT '[1,2]'::vector(0);
DROP TABLE vt;
