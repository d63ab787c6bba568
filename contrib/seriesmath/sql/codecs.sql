CREATE EXTENSION seriesmath;
SET timezone = 'UTC';
-- empty and all-NULL series: header only, then header plus a zero bitmap
SELECT ts_encode_timestamps('{}'), ts_decode_timestamps(ts_encode_timestamps('{}'));
SELECT * FROM ts_codec_stats(ts_encode_floats('{}'));
SELECT ts_encode_floats('{NULL,NULL,NULL}'), ts_decode_floats(ts_encode_floats('{NULL,NULL,NULL}'));
-- 0 s, 1 s, 2 s: 64 + 5 + 32 + 1 bits
SELECT ts_encode_timestamps(ARRAY['epoch', 'epoch'::timestamptz + '1s', 'epoch'::timestamptz + '2s']);
SELECT * FROM ts_codec_stats(ts_encode_timestamps(ARRAY['epoch', 'epoch'::timestamptz + '1s', 'epoch'::timestamptz + '2s']));
-- a regular series costs one bit per value after the second
SELECT encoded_bytes FROM ts_codec_stats(ts_encode_timestamps(
  ARRAY(SELECT 'epoch'::timestamptz + g * interval '1s' FROM generate_series(1, 801) g)));
-- the dod buckets: 64 and -64 fit 7 bits, 65 needs 14
SELECT d, length(ts_encode_timestamps(ARRAY['epoch', 'epoch'::timestamptz + d * interval '1 microsecond']))
  FROM unnest(ARRAY[64, -64, 65]) d;
-- extremes and NULLs survive
SELECT ts_decode_timestamps(ts_encode_timestamps(
  ARRAY['-infinity', '4713-01-01 00:00:00+00 BC', NULL, '294276-12-31 23:59:59.999999+00', 'infinity', 'epoch']::timestamptz[]));
SELECT ts_decode_floats(ts_encode_floats(ARRAY[0.0, '-0.0', 'NaN', 'Infinity', '-Infinity', NULL, 1e308, 5e-324]::float8[]));
SELECT ts_encode_floats('{0,-0}');
-- repeats cost a bit; a narrower change reuses the window
SELECT ts_encode_floats('{1.5,1.5,1.5}'), ts_encode_floats('{1,3,2}');
-- corrupted inputs, each rejected with its defect
\set VERBOSITY default
SELECT ts_decode_timestamps('\x54');
SELECT ts_decode_timestamps('\x58010000000000');
SELECT ts_decode_timestamps('\x54020000000000');
SELECT ts_decode_timestamps('\x54010200000000');
SELECT ts_decode_timestamps('\x54010000000008');
SELECT ts_decode_timestamps('\x5401010000000000');
SELECT ts_decode_timestamps('\x5401010900000000');
SELECT ts_decode_timestamps('\x54010103000000fc');
SELECT ts_decode_timestamps('\x5401000200000000000000000000');
SELECT ts_decode_timestamps('\x54010000000000ff');
SELECT ts_decode_timestamps('\x54010001000000000000000000000000ff');
SELECT ts_decode_timestamps('\x54010002000000000000000000000001');
SELECT ts_decode_timestamps('\x54010003000000000000000000000080');
SELECT ts_decode_floats('\x460100020000003ff000000000000080');
SELECT ts_decode_floats('\x460100020000003ff0000000000000ffff');
-- the last valid microsecond and one past it
SELECT ts_decode_timestamps('\x540100010000007fffff5bb3b29fff');
SELECT ts_decode_timestamps('\x540100010000007fffff5bb3b2a000');
SELECT ts_decode_timestamps(ts_encode_floats('{1}'));
SELECT ts_decode_floats(ts_encode_timestamps('{epoch}'));
SELECT ts_encode_floats('{{1,2},{3,4}}');
