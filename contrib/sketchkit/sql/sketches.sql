CREATE EXTENSION sketchkit;
-- distinct count
SELECT approx_count_distinct(x) FROM generate_series(1, 0) x;
SELECT approx_count_distinct(NULL::int) FROM generate_series(1, 3);
SELECT abs(approx_count_distinct(x) - 1000) < 30 AS close FROM generate_series(1, 1000) x;
SELECT abs(approx_count_distinct(x::text) - 1000) < 30 AS close FROM generate_series(1, 1000) x;
-- count-min sketch
SELECT cms_create(0, 5);
SELECT cms_create(1000001, 1);
SELECT cms_create(1, 21);
SELECT length(cms_create(1000000, 20)::text) > 0 AS created;
SELECT cms_estimate(cms_add(cms_add(cms_add(cms_create(1, 1), 'a'), 'b'), 'c'), 'zzz');
SELECT cms_create(4, 2);
SELECT cms_merge(cms_create(100, 2), cms_create(200, 2));
SELECT 'cms(width=4, depth=2)'::cms;
SELECT 'cms(width=2, depth=1):AAAAAA=='::cms;
SELECT pg_input_is_valid('cms(width=1, depth=1):AQAAAA==', 'cms'),
       cms_estimate('cms(width=1, depth=1):AQAAAA=='::cms, 'x');
-- counters saturate instead of wrapping
SELECT cms_estimate(cms_add('cms(width=1, depth=1)://///w=='::cms, 'x'), 'x'),
       cms_estimate(cms_merge('cms(width=1, depth=1)://///w=='::cms,
                              'cms(width=1, depth=1)://///w=='::cms), 'x');
-- top-k
SELECT * FROM approx_topk((SELECT approx_topk_agg(v, 2) FROM unnest(ARRAY['a','a','b','c']) v));
SELECT * FROM approx_topk((SELECT approx_topk_agg(v, 5) FROM unnest(ARRAY[1.0, 1.00, 1.0]::numeric[]) v));
SELECT approx_topk_agg(v, 0) FROM unnest(ARRAY['a']) v;
SELECT approx_topk_agg(v, 2) IS NULL FROM unnest(ARRAY[NULL::text]) v;
SELECT * FROM approx_topk('\x0100000001'::bytea);
-- Bloom filter
SELECT bits, hash_functions, items_added, false_positive_rate,
       octet_length(bloom_send(bloom_create(1000, 0.01))) + 4 AS size
  FROM bloom_stats(bloom_create(1000, 0.01));
SELECT * FROM bloom_stats(bloom_create(1, 0.5));
SELECT bloom_create(100000000, 1e-9);
SELECT bloom_create(0, 0.1);
SELECT bloom_create(10, 1);
SELECT bloom_contains(bloom_add(bloom_create(100, 0.01), 'x'), 'x');
SELECT items_added FROM bloom_stats(bloom_add(bloom_add(bloom_create(100, 0.01), 'x'), 'x'));
SELECT bloom_merge(bloom_create(100, 0.01), bloom_create(200, 0.01));
SELECT bloom_agg(v, 10, NULL) FROM unnest(ARRAY['a', NULL, 'b']) v;
SELECT bloom_agg(v, 10, 0.1) FROM unnest(ARRAY[NULL::text]) v;
SELECT 'bloom_filter(bits=2, hash_functions=1, items_added=0):BA=='::bloom_filter;
SELECT 'bloom_filter(bits=2, hash_functions=1, items_added=0)'::bloom_filter;
-- t-digest
SELECT tdigest_create(0);
SELECT tdigest_create(10001);
SELECT tdigest_create(0.05);
SELECT tdigest_quantile(tdigest_create(100), 0.5), tdigest_cdf(tdigest_create(100), 1);
CREATE TABLE td AS SELECT tdigest_add(tdigest_add(tdigest_add(tdigest_create(100), 1), 2), 3) AS d;
SELECT d, tdigest_quantile(d, 0.5) q50, tdigest_quantile(d, 0.4) q40, tdigest_quantile(d, 0.3) q30,
       tdigest_quantile(d, 0) q0, tdigest_quantile(d, 1) q1,
       tdigest_cdf(d, 2) c2, round(tdigest_cdf(d, 2.0000001)::numeric, 4) c2p FROM td;
SELECT tdigest_quantile(d, 1.5) FROM td;
SELECT tdigest_add(d, 'NaN') FROM td;
SELECT tdigest_merge(d, d) FROM td;
SELECT tdigest_quantile(tdigest_add(tdigest_create(0.05), 7), q) FROM unnest(ARRAY[0, 0.3, 1]) q;
SELECT d::text::tdigest::text = d::text AS round_trip FROM td;
SELECT 'tdigest(compression=0.05, centroids=2, total_weight=2, min=1, max=2):1 1,2 1'::tdigest;
SELECT 'tdigest(compression=1, centroids=1, total_weight=1, min=1, max=1):1 -1'::tdigest;
SELECT approx_percentile(x, 0.5, NULL) FROM unnest(ARRAY[NULL::float8]) x;
SELECT approx_percentile(x, 1.5, 100) FROM generate_series(1, 3) x;
SELECT approx_percentile(x, 0.5, 10001) FROM generate_series(1, 3) x;
SELECT approx_percentile(x, 0.5, 100) FROM generate_series(1, 3) x;
-- a large k costs nothing until used; more items than the first allocation
SELECT count(*), sum(count) FROM approx_topk((SELECT approx_topk_agg(v % 150, 2147483647) FROM generate_series(1, 300) v));
SELECT * FROM approx_topk((SELECT approx_topk_agg(v % 7, 3) FROM generate_series(1, 70) v));
