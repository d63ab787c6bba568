CREATE EXTENSION norvane_types;
CREATE EXTENSION devoffload;
SELECT devoffload_available();
SELECT devoffload_batch_l2('[1,2]', ARRAY['[1,2]', '[4,6]', '[0,0]']::vector[]),
       devoffload_batch_cosine('[1,2]', ARRAY['[1,2]', '[0,0]', '[-1,-2]', '[2,-1]']::vector[]);
SELECT devoffload_batch_l2('[1,2]', '{}'), devoffload_batch_cosine('[1,2]', '{}');
SELECT devoffload_batch_l2('[1,2]', ARRAY['[1,2]', '[1,2,3]']::vector[]);
SELECT devoffload_batch_cosine('[1,2]', ARRAY['[1,2]', NULL]::vector[]);
SELECT devoffload_batch_l2('[]', ARRAY['[]']::vector[]);
SELECT * FROM devoffload_topk('[0,0]', ARRAY['[3,4]', '[1,0]', '[0,2]']::vector[], 10);
SELECT * FROM devoffload_topk('[0,0]', ARRAY['[3,4]', '[1,0]', '[0,2]']::vector[], 2);
SELECT * FROM devoffload_topk('[0,0]', '{}', 2);
SELECT * FROM devoffload_topk('[0,0]', ARRAY['[3,4]']::vector[], 0);
SELECT devoffload_matmul('{{1,2,3},{4,5,6}}', '{{1,0},{0,1},{1,1}}');
SELECT devoffload_matmul('{{1,2,3},{4,5,6}}', '{{1,2,3},{4,5,6}}');
SELECT devoffload_matmul('{1,2,3}', '{{1},{2},{3}}');
SELECT devoffload_matmul('{{1,NULL}}', '{{1},{2}}');
-- the batch size setting is shown but changes nothing
SET devoffload.min_batch_size = 1000000;
SHOW devoffload.min_batch_size;
SELECT devoffload_batch_l2('[1,2]', ARRAY['[4,6]']::vector[]);
SET devoffload.device_id = 256;
SET devoffload.no_such_setting = 1;
