CREATE EXTENSION nearspace;
SELECT '[]'::nearspace_vector, vector_dims('[]'::nearspace_vector),
       vector_l2_distance('[]', '[]'), vector_cosine_distance('[]', '[]'), vector_neg_dot_product('[]', '[]');
SELECT '[1 2,,3]'::nearspace_vector, '[0.1]'::nearspace_vector, '[,1,]'::nearspace_vector,
       ' [3.14159265, 1e-7, -2.5e30, 0x10] trailing'::nearspace_vector, '[1e39, nan]'::nearspace_vector;
SELECT '1,2]'::nearspace_vector;
SELECT '[1,2'::nearspace_vector;
SELECT '[1,a]'::nearspace_vector;
SELECT pg_input_is_valid('[1,a]', 'nearspace_vector');
SELECT vector_dims(('[' || repeat('1,', 32766) || '1]')::nearspace_vector);
SELECT vector_dims(('[' || repeat('1,', 32767) || '1]')::nearspace_vector);
SELECT vector_l2_distance('[1,2]', '[1,2,3]');
SELECT vector_l2_distance('[0,0]', '[3,4]'), vector_cosine_distance('[1,0]', '[0,1]'),
       vector_cosine_distance('[0,0]', '[1,1]'), vector_neg_dot_product('[1,2]', '[3,4]');
