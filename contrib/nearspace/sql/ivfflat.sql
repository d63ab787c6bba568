CREATE TABLE items (id int, v nearspace_vector);
INSERT INTO items SELECT i, ('[' || i || ',' || (i * 2) || ']')::nearspace_vector FROM generate_series(1, 10) i;
INSERT INTO items VALUES (11, NULL);
INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, id_column)
  VALUES ('ix', 100, 2, 'items', 'v', 'id');
SELECT vector_index_rebuild('ix');
SELECT trained, vector_count, (SELECT count(*) FROM nearspace_centroids WHERE index_name = 'ix') AS lists
  FROM nearspace_indexes WHERE index_name = 'ix';
SELECT * FROM vector_index_search('ix', '[3.1, 6.1]', 3, 100);
SELECT * FROM vector_index_search('ix', '[3.1, 6.1]', 3);
SELECT * FROM vector_index_search('ix', '[3.1, 6.1]', 3, 0);
SELECT * FROM vector_index_search('nope', '[1,1]', 0);
SELECT * FROM vector_index_search('nope', '[1,1]', 1);
SELECT * FROM vector_index_search(NULL, '[1,1]', 1);
-- insertion: moves an existing entry, keeps the count
SELECT vector_index_insert('ix', '3', '[9.9, 19.9]');
SELECT centroid_id = (SELECT centroid_id FROM nearspace_entries WHERE index_name = 'ix' AND entry_id = '10') AS moved,
       vec FROM nearspace_entries WHERE index_name = 'ix' AND entry_id = '3';
SELECT vector_index_insert('ix', repeat('x', 300), '[5, 5]');
SELECT length(entry_id) FROM vector_index_search('ix', '[5, 5]', 1, 100);
SELECT vector_count FROM nearspace_indexes WHERE index_name = 'ix';
INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, id_column)
  VALUES ('untrained', 4, 2, 'items', 'v', 'id');
SELECT vector_index_insert('untrained', 'a', '[1,1]');
SELECT vector_index_rebuild('missing');
-- a metric the structure does not know is refused, not taken as l2
UPDATE nearspace_indexes SET distance_metric = 'manhattan' WHERE index_name = 'ix';
SELECT * FROM vector_index_search('ix', '[1,1]', 1);
SELECT vector_index_rebuild('ix');
UPDATE nearspace_indexes SET distance_metric = 'cosine' WHERE index_name = 'ix';
SELECT count(*) FROM vector_index_search('ix', '[1,1]', 20, 100);
UPDATE nearspace_indexes SET n_lists = 0 WHERE index_name = 'untrained';
SELECT vector_index_rebuild('untrained');
-- empty source and mismatched dimensions
CREATE TABLE empty_items (id int, v nearspace_vector);
INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, id_column)
  VALUES ('e', 4, 2, 'empty_items', 'v', 'id');
SELECT vector_index_rebuild('e');
INSERT INTO empty_items VALUES (1, '[1,2,3]');
SELECT vector_index_rebuild('e');
