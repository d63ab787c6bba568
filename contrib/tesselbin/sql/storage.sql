CREATE EXTENSION norvane_types;
CREATE EXTENSION tesselbin;
\set VERBOSITY default
-- never written: the fill value, converted to the element type
SELECT ndarray_create('i', 'int32', '{3,4}', '{2,2}', 'none', 2.7);
SELECT ndarray_read('i', '{0,0}', '{3,4}');
-- one element into a new chunk stores the whole chunk; a second write keeps it
SELECT ndarray_write('i', '{1,1}', '{{7}}');
SELECT ndarray_write('i', '{0,0}', '{{5}}');
SELECT ndarray_read('i', '{0,0}', '{3,4}');
SELECT chunk_idx, raw_bytes, length(data) FROM ndarray_chunk c JOIN ndarray a USING (array_id) WHERE name = 'i';
-- chunk larger than the array: one chunk of 10 elements
SELECT ndarray_create('small', 'float64', '{5}', '{10}', 'none', 0);
SELECT ndarray_write('small', '{4}', '{9}');
SELECT raw_bytes, length(data) FROM ndarray_chunk c JOIN ndarray a USING (array_id) WHERE name = 'small';
-- strided regions and their bounds
SELECT ndarray_create('v', 'float64', '{10}', '{4}', 'zstd', 0);
SELECT ndarray_write('v', '{0}', ARRAY(SELECT g::float8 FROM generate_series(0, 9) g));
SELECT ndarray_read('v', '{0}', '{10}', '{3}');
SELECT ndarray_read('v', '{0}', '{11}', '{3}');
SELECT ndarray_read('v', '{0}', '{10}', '{0}');
SELECT ndarray_read('v', '{3}', '{3}');
SELECT ndarray_read('v', '{0}', NULL) IS NULL;
SELECT ndarray_read('v', '{0,0}', '{1,1}');
SELECT ndarray_get('v', '{10}');
SELECT ndarray_read('v', '{0}', '{1.5}'::numeric[]);
SELECT ndarray_read('v', ARRAY[NULL]::int8[], '{1}');
-- element conversion
SELECT ndarray_create('c32', 'int32', '{4}', '{4}', 'none', 0);
SELECT ndarray_write('c32', '{0}', '{3.5,-2147483648.5,-3.9,0}');
SELECT ndarray_read('c32', '{0}', '{4}');
SELECT ndarray_write('c32', '{0}', '{2147483648}');
SELECT ndarray_create('c64', 'int64', '{4}', '{4}', 'none', 0);
SELECT ndarray_write('c64', '{0}', '{NaN}');
SELECT ndarray_create('f32', 'float32', '{2}', '{2}', 'none', 0);
SELECT ndarray_write('f32', '{0}', '{1e39}');
SELECT ndarray_write('f32', '{0}', '{Infinity,0.1}');
SELECT ndarray_read('f32', '{0}', '{2}');
-- creation errors
SELECT ndarray_create('x', 'float16', '{4}', '{4}');
SELECT ndarray_create('x', 'float64', '{4}', '{4}', 'lz4');
SELECT ndarray_create('i', 'float64', '{4}', '{4}');
SELECT ndarray_create('', 'float64', '{4}', '{4}');
SELECT ndarray_create('x', 'float64', NULL, '{4}');
SELECT ndarray_create('x', 'int32', '{4}', '{4}', 'none', 'NaN');
SELECT ndarray_create('x', 'float64', '{4,0}', '{4,4}');
SELECT ndarray_create('x', 'float64', '{4}', '{4,4}');
SELECT ndarray_create('x', 'float64', '{4096,4096}', '{4096,4096}');
SELECT ndarray_create('x', 'float64', '{4611686018427387904,4611686018427387904}', '{1,1}');
SELECT ndarray_create('x', 'float64', '{1,1,1,1,1,1,1,1,1}', '{1,1,1,1,1,1,1,1,1}');
SELECT ndarray_read('nosuch', '{0}', '{1}');
-- eight dimensions: only as a tensor
SELECT ndarray_create('d8', 'float32', '{2,1,1,1,1,1,1,2}', '{1,1,1,1,1,1,1,2}', 'zstd', 1.5);
SELECT ndarray_write_tensor('d8', '{1,0,0,0,0,0,0,0}', '[[[[[[[[3,4]]]]]]]]');
SELECT ndarray_read_tensor('d8', '{0,0,0,0,0,0,0,0}', '{2,1,1,1,1,1,1,2}');
SELECT ndarray_read('d8', '{0,0,0,0,0,0,0,0}', '{2,1,1,1,1,1,1,2}');
SELECT ndarray_write_tensor('v', '{0}', '[[1]]');
-- tensor limits
SELECT ndarray_create('long', 'float64', '{70000}', '{70000}', 'none', 0);
SELECT ndarray_read_tensor('long', '{0}', '{65536}');
SELECT ndarray_write('v', '{9}', '{NaN}');
SELECT ndarray_read_tensor('v', '{0}', '{10}');
-- corrupted payloads are refused, never read past
UPDATE ndarray_chunk SET data = '\x0102' WHERE array_id = (SELECT array_id FROM ndarray WHERE name = 'small');
SELECT ndarray_read('small', '{0}', '{5}');
UPDATE ndarray_chunk SET data = '' WHERE array_id = (SELECT array_id FROM ndarray WHERE name = 'v') AND chunk_idx = 0;
SELECT ndarray_read('v', '{0}', '{10}');
-- a zstd frame without its content size (single-segment flag clear, no size field)
UPDATE ndarray_chunk SET data = '\x28b52ffd0000010000' WHERE array_id = (SELECT array_id FROM ndarray WHERE name = 'v') AND chunk_idx = 0;
SELECT ndarray_read('v', '{0}', '{10}');
UPDATE ndarray_chunk SET chunk_idx = 99 WHERE array_id = (SELECT array_id FROM ndarray WHERE name = 'v') AND chunk_idx = 0;
SELECT ndarray_map('v', 'vv', 'abs');
