SET timezone = 'UTC';
CREATE TABLE s (ts timestamptz, v float8);
-- ten points; the spike at 5 is the most prominent
INSERT INTO s SELECT '2024-01-01'::timestamptz + g * interval '1 min', CASE g WHEN 5 THEN 100 ELSE g END
  FROM generate_series(0, 9) g;
SELECT ts_lttb(ts, v, 3) FROM s;
SELECT ts_lttb(ts, v, 5) FROM s WHERE ts < '2024-01-01 00:05';
SELECT ts_lttb(ts, v, 2) FROM s;
SELECT ts_lttb(ts, v, NULL) FROM s;
SELECT ts_lttb(ts, v, 3) FROM s WHERE false;
SELECT ts_lttb(NULL::timestamptz, NULL::float8, 3), ts_minmax(NULL::timestamptz, NULL::float8, 3),
       ts_resample(NULL::timestamptz, NULL::float8, '1 min');
SELECT ts_lttb_arrays(ARRAY['2024-01-01 00:02', NULL, '2024-01-01 00:01']::timestamptz[], '{2,7,1}', 3);
SELECT ts_lttb_arrays('{2024-01-01}'::timestamptz[], '{1,2}', 3);
-- min/max: fewer points than buckets; one instant
SELECT ts_minmax(ts, v, 10) FROM s WHERE ts < '2024-01-01 00:03';
SELECT ts_minmax(ts, v, 4) FROM (VALUES ('2024-01-01'::timestamptz, 3.0::float8), ('2024-01-01', 1), ('2024-01-01', 5)) x(ts, v);
SELECT ts_minmax(ts, v, 0) FROM s;
SELECT ts_minmax(ts, v, 2) FROM (VALUES ('-infinity'::timestamptz, 1.0::float8), ('infinity', 2), ('epoch', 3), ('epoch', 'NaN')) x(ts, v);
-- resampling
CREATE TABLE r (ts timestamptz, v float8);
INSERT INTO r VALUES ('2024-01-01 00:00:30', 1), ('2024-01-01 00:02:30', 5);
SELECT ts_resample(ts, v, '1 min', 'linear', '2024-01-01') FROM r;
SELECT ts_resample(ts, v, '1 min', 'MEAN', '2024-01-01') FROM r;
SELECT ts_resample(ts, v, '1 min') FROM r;
SELECT ts_resample(ts, v, '1 min', 'locf', '2024-01-01 00:01:00') FROM r;
SELECT ts_resample(ts, v, '1 min', 'mean', '2024-01-01 00:01:00') FROM r;
SELECT ts_resample(ts, v, '30 s', 'nearest', NULL, '0') FROM r;
SELECT ts_resample(ts, v, '1 mon') FROM r;
SELECT ts_resample(ts, v, 'infinity') FROM r;
SELECT ts_resample(ts, v, '0') FROM r;
SELECT ts_resample(ts, v, NULL) FROM r;
SELECT ts_resample(ts, v, '1 min', 'cubic') FROM r;
SELECT ts_resample(ts, v, '1 min', 'linear', 'infinity') FROM r;
SELECT ts_resample(ts, v, '1 min', 'linear', NULL, '-1 s') FROM r;
SELECT ts_resample(ts, v, '1 us') FROM (VALUES ('2000-01-01'::timestamptz, 1.0::float8), ('2100-01-01', 2)) x(ts, v);
SELECT ts_resample(ts, v, '1 min') FROM (VALUES ('infinity'::timestamptz, 1.0::float8)) x(ts, v);
-- sort and de-duplicate
SELECT ts_sort_dedup(ARRAY['2024-01-01', '2024-01-01', '2024-01-01', '2023-01-01']::timestamptz[], '{1,NULL,3,9}', 'avg');
SELECT ts_sort_dedup(ARRAY['2024-01-01', '2024-01-01']::timestamptz[], '{NULL,5}', 'first');
SELECT k, ts_sort_dedup(ARRAY['2024-01-01', '2024-01-01', '2024-01-01']::timestamptz[], '{2,NaN,1}', k)
  FROM unnest('{last,min,max,Mean}'::text[]) k;
SELECT ts_sort_dedup('{}'::timestamptz[], '{}', 'first');
SELECT ts_sort_dedup('{}'::timestamptz[], '{}', 'median');
-- as-of join
SELECT * FROM ts_asof_join(ARRAY['2024-01-01 00:00:10']::timestamptz[],
  ARRAY['2024-01-01 00:00:10'::timestamptz - interval '2 us', '2024-01-01 00:00:10'::timestamptz + interval '2 us'], NULL, 'nearest');
SELECT * FROM ts_asof_join(ARRAY['2024-01-01 00:00:10']::timestamptz[],
  ARRAY['2024-01-01 00:00:10'::timestamptz - interval '2 us', '2024-01-01 00:00:10'::timestamptz + interval '2 us'], '1 us', 'nearest');
SELECT d, (SELECT array_agg(right_index ORDER BY left_index) FROM ts_asof_join(
  ARRAY['2024-01-02', NULL, '2024-01-01']::timestamptz[],
  ARRAY['2024-01-01', '2024-01-03', '2024-01-01', '2024-01-03']::timestamptz[], NULL, d))
  FROM unnest('{backward,forward,nearest}'::text[]) d;
-- infinite timestamps on both sides: no overflow, exact matches only within tolerance
SELECT * FROM ts_asof_join(ARRAY['infinity', '-infinity', 'epoch']::timestamptz[],
  ARRAY['-infinity', 'infinity']::timestamptz[], '1 day', 'nearest');
SELECT * FROM ts_asof_join(ARRAY['infinity']::timestamptz[], ARRAY['-infinity']::timestamptz[]);
SELECT * FROM ts_asof_join(ARRAY['infinity']::timestamptz[], ARRAY['-infinity']::timestamptz[], '365000 days');
SELECT * FROM ts_asof_join(NULL, ARRAY['epoch']::timestamptz[]);
SELECT * FROM ts_asof_join('{}', '{}', '-1 s');
SELECT * FROM ts_asof_join('{}', '{}', NULL, 'sideways');
