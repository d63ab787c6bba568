CREATE EXTENSION IF NOT EXISTS norvane_types;
SELECT '[[1, 2.5, -3], [4, 5, 6]]'::tensor, tensor_shape('[[1, 2.5, -3], [4, 5, 6]]'), ' [ 0.1 ] '::tensor;
SELECT tensor_shape('[[[[[[[[7]]]]]]]]'), '[[[[[[[[7]]]]]]]]'::tensor;
-- text and binary forms carry the same value; the binary one is
-- dimension count, extents, elements
SELECT tensor_send('[[1,2],[3,4]]');
SELECT t::text, tensor_send(t) = tensor_send(t::text::tensor) FROM (SELECT '[[1e-7,3.4e38],[-0,7]]'::tensor t) s;
-- refused: ragged, empty, too deep, too long, non-finite, junk
SELECT '[[1,2],[3]]'::tensor;
SELECT '[[1,2],3]'::tensor;
SELECT '[]'::tensor;
SELECT '[[]]'::tensor;
SELECT '[[[[[[[[[1]]]]]]]]]'::tensor;
SELECT ('[' || repeat('0,', 65535) || '0]')::tensor;
SELECT '[1,NaN]'::tensor;
SELECT '[1,2]x'::tensor;
SELECT pg_input_is_valid('[1,', 'tensor'), pg_input_is_valid('[[1],[2]]', 'tensor');
