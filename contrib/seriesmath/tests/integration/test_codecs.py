"""Round trips of the series codecs over generated series, and mutated
encodings: every decode either returns a series or refuses with an error."""
import math
import struct

import psycopg2
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

TS_MIN, TS_END = -211813488000000000, 9223371331200000000
I64_MIN, I64_MAX = -2**63, 2**63 - 1

timestamps = st.one_of(st.integers(TS_MIN, TS_END - 1), st.sampled_from([I64_MIN, I64_MAX, 0, TS_MIN, TS_END - 1]))
# mostly regular series with jitter: exercises every delta-of-delta bucket
regular = st.builds(lambda start, step, jit: [start + i * step + j for i, j in enumerate(jit)],
                    st.integers(-10**15, 10**15), st.integers(0, 10**7),
                    st.lists(st.one_of(st.just(0), st.integers(-2**40, 2**40)), max_size=60))
ts_series = st.lists(st.one_of(st.none(), timestamps), max_size=60) | regular
floats = st.lists(st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True),
                            st.sampled_from([0.0, -0.0, 1.0, 1.0000000000000002, 5e-324])), max_size=60)
SETTINGS = settings(max_examples=150, deadline=None, database=None, suppress_health_check=list(HealthCheck))

def float_literal(xs):
    """An array literal that keeps -0.0 and the special values exactly."""
    special = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}
    return "{" + ",".join("NULL" if x is None else special.get(repr(x), repr(x)) for x in xs) + "}"


def same_float(a, b):
    if a is None or b is None:
        return a is b
    if math.isnan(a):
        return math.isnan(b)
    return struct.pack("<d", a) == struct.pack("<d", b)

@SETTINGS
@given(ts_series)
def test_timestamps_round_trip(sm, xs):
    enc, back, stats = sm.q("""
        WITH a AS (SELECT array_agg(us_ts(x) ORDER BY i) v FROM unnest(%s::int8[]) WITH ORDINALITY u(x, i))
        SELECT e, (SELECT array_agg(ts_us(t) ORDER BY i) FROM unnest(ts_decode_timestamps(e)) WITH ORDINALITY d(t, i)),
               (SELECT row(element_count, null_count, encoded_bytes)::text FROM ts_codec_stats(e))
        FROM (SELECT ts_encode_timestamps(coalesce(v, '{}')) e FROM a) s""", (xs,))[0]
    assert (back or []) == xs
    nulls = sum(x is None for x in xs)
    assert stats == f"({len(xs)},{nulls},{len(enc)})"
    assert bytes(enc)[2] == (1 if nulls else 0)

@SETTINGS
@given(floats)
def test_floats_round_trip(sm, xs):
    (back,) = sm.q("SELECT ts_decode_floats(ts_encode_floats(%s::float8[]))", (float_literal(xs),))[0]
    assert len(back) == len(xs) and all(same_float(a, b) for a, b in zip(xs, back))

def test_regular_series_costs_a_bit_per_value(sm):
    (bits,) = sm.q("""SELECT bits_per_value FROM ts_codec_stats(ts_encode_timestamps(
                         ARRAY(SELECT '2024-01-01'::timestamptz + g * interval '1 s' FROM generate_series(1, 100000) g)))""")[0]
    assert bits <= 1.1

@SETTINGS
@given(kind=st.sampled_from("TF"), data=st.data())
def test_mutated_encodings_decode_or_refuse(sm, kind, data):
    src = ("ts_encode_timestamps(ARRAY['2024-01-01', NULL, '2024-01-01 00:00:01', '2024-01-01 00:00:07', "
           "'2030-01-01', 'infinity', '-infinity']::timestamptz[])" if kind == "T" else
           "ts_encode_floats('{1.5, NULL, 1.5, 2.25, -0.0, NaN, 1e300, 3}')")
    good = bytearray(sm.q(f"SELECT {src}")[0][0])
    buf = bytearray(good)
    for _ in range(data.draw(st.integers(1, 4))):
        op = data.draw(st.sampled_from(["flip", "set", "cut", "add"]))
        if op == "flip" and buf:
            i = data.draw(st.integers(0, len(buf) - 1))
            buf[i] ^= 1 << data.draw(st.integers(0, 7))
        elif op == "set" and buf:
            buf[data.draw(st.integers(0, len(buf) - 1))] = data.draw(st.integers(0, 255))
        elif op == "cut":
            del buf[data.draw(st.integers(0, len(buf))):]
        else:
            buf += bytes(data.draw(st.lists(st.integers(0, 255), min_size=1, max_size=9)))
    fn = "ts_decode_timestamps" if kind == "T" else "ts_decode_floats"
    try:
        sm.q(f"SELECT {fn}(%s)::text, ts_codec_stats(%s)::text", (bytes(buf), bytes(buf)))
    except psycopg2.Error as e:
        assert e.pgcode in ("XX001", "22023"), e.pgerror
    assert sm.q("SELECT 1") == [(1,)]
