\set VERBOSITY default
SELECT ndarray_create('f', 'float64', '{100,100}', '{10,10}', 'zstd', 0.5);
SELECT op, ndarray_reduce('f', op) FROM unnest('{sum,mean,min,max,std,count_nonzero}'::text[]) op;
SELECT ndarray_create('r', 'float64', '{6}', '{4}', 'none', 0);
SELECT ndarray_write('r', '{0}', '{1,2,3,4,5,6}');
SELECT ndarray_reduce('r', 'sum', '{2}', '{5}'), ndarray_reduce('r', 'sum', NULL, NULL), ndarray_reduce('r', 'std', '{0}', '{4}');
SELECT ndarray_reduce('r', 'median');
SELECT ndarray_create('n', 'float64', '{3}', '{2}', 'none', 0);
SELECT ndarray_write('n', '{1}', '{NaN}');
SELECT op, ndarray_reduce('n', op) FROM unnest('{sum,mean,min,max,std,count_nonzero}'::text[]) op;
SELECT ndarray_create('m34', 'int32', '{3,4}', '{2,3}', 'none', 1);
SELECT ndarray_write('m34', '{0,0}', '{{1,2,3,4},{5,6,7,8},{9,10,11,12}}');
SELECT ndarray_reduce_axis('m34', 'sum', 1), ndarray_reduce_axis('m34', 'max', 0), ndarray_reduce_axis('r', 'mean', 0);
SELECT ndarray_reduce_axis('m34', 'sum', 2);
-- maps
SELECT ndarray_map('m34', 'x', 'add');
SELECT ndarray_map('m34', 'x', 'sqrt', 1);
SELECT ndarray_map('m34', 'x', 'clip', 5, 1);
SELECT ndarray_map('m34', 'x', 'clip');
SELECT ndarray_map('m34', 'x', 'min', 1);
SELECT ndarray_map('m34', 'clipped', 'clip', NULL, 6);
SELECT ndarray_read('clipped', '{0,0}', '{3,4}');
SELECT ndarray_create('h', 'float32', '{4}', '{2}', 'none', 1.5);
SELECT ndarray_map('h', 'h2', 'mul', 2), ndarray_map('m34', 'm34f', 'mul', 2);
SELECT name, dtype, fill_value FROM ndarray WHERE name IN ('h2', 'm34f') ORDER BY name;
SELECT ndarray_map('m34', 'h2', 'abs');
SELECT ndarray_map('r', 'neg', 'sub', 10);
SELECT ndarray_map('neg', 'bad', 'sqrt', NULL, NULL, 'int32');
SELECT ndarray_map('r', 'r0', 'sub', 1);
SELECT ndarray_map('r0', 'x', 'log', NULL, NULL, 'int64');
SELECT count(*) FROM ndarray WHERE name IN ('x', 'bad');
-- binary operations
SELECT ndarray_create('b1', 'float64', '{4}', '{2}', 'none', 1);
SELECT ndarray_create('b2', 'float64', '{4}', '{2}', 'none', 10);
SELECT ndarray_create('b3', 'float64', '{4}', '{4}', 'none', 10);
SELECT ndarray_write('b1', '{0}', '{NaN,2}'), ndarray_write('b2', '{0}', '{1,NaN}');
SELECT ndarray_binary('b1', 'b2', 'bmin', 'min');
SELECT ndarray_read('bmin', '{0}', '{4}');
SELECT ndarray_binary('b1', 'b3', 'x', 'add');
SELECT ndarray_binary('b1', 'b2', 'x', 'abs');
SELECT ndarray_binary('b1', 'b2', 'bmin', 'add');
SELECT ndarray_binary(NULL, 'b2', 'x', 'add');
-- matrix products
SELECT ndarray_create('a34', 'float64', '{3,4}', '{2,2}', 'none', 0), ndarray_create('b52', 'float64', '{5,2}', '{2,2}', 'none', 0);
SELECT ndarray_matmul('a34', 'b52', 'x');
SELECT ndarray_create('a44', 'float64', '{4,4}', '{2,2}', 'none', 1), ndarray_create('b42', 'float64', '{4,2}', '{3,2}', 'none', 2);
SELECT ndarray_matmul('a44', 'b42', 'x');
SELECT ndarray_create('b42b', 'float64', '{4,2}', '{2,2}', 'none', 2);
SELECT ndarray_matmul('a44', 'b42b', 'p');
SELECT ndarray_read('p', '{0,0}', '{4,2}');
SELECT ndarray_matmul('r', 'r', 'x');
-- tensors
SELECT nd_tensor_slice('[0,1,2,3,4,5,6,7]', '{1}', '{7}', '{2}');
SELECT nd_tensor_slice('[[1,2,3],[4,5,6]]', '{0,1}', '{2,3}'), nd_tensor_index('[[1,2,3],[4,5,6]]', '{1,2}');
SELECT nd_tensor_index('[[1,2,3],[4,5,6]]', '{2,0}');
SELECT nd_tensor_slice('[1,2]', '{1}', '{1}');
SELECT nd_tensor_slice('[1,2]', '{0}', '{2}', '{0}');
