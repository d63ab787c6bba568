"""read_parquet_full: every row of a file as one jsonb object, with values
rendered straight from their Parquet form."""
import os

import pytest

from conftest import duckdb, readable_tree


@pytest.fixture(scope="module")
def files(datadir):
    flat = os.path.join(datadir, "full.parquet")
    deep = os.path.join(datadir, "deep.parquet")
    duckdb(f"""COPY (SELECT i AS id,
                 CASE i WHEN 0 THEN NULL WHEN 1 THEN []::INT[] ELSE [i, NULL] END AS tags,
                 {{'x': i, 'y': 'q"' || i}} AS s,
                 (i * 100 + 45)::DECIMAL(10,2) AS price,
                 (TIMESTAMP '1970-01-01' + to_seconds(i))::TIMESTAMP_MS AS at_ms,
                 (TIMESTAMP '1970-01-01' + to_seconds(i))::TIMESTAMPTZ AS at_tz,
                 DATE '2024-02-29' + i::INTEGER AS day,
                 ('\\x01\\xFF')::BLOB AS raw,
                 MAP {{'k': i}} AS m,
                 i / 4 AS q
               FROM range(3) r(i)) TO '{flat}' (FORMAT parquet)""",
           f"COPY (SELECT [[1, 2], [3]] AS ll) TO '{deep}' (FORMAT parquet)")
    readable_tree(datadir)
    return {"flat": flat, "deep": deep}


def test_rows_as_json(db, files):
    rows = [r[0] for r in db.sql("SELECT * FROM read_parquet_full(%s)", (files["flat"],))]
    assert len(rows) == 3
    r0, r1, r2 = rows
    assert r0["tags"] is None and r1["tags"] == [] and r2["tags"] == [2, None]
    assert (r2["s.x"], r2["s.y"]) == (2, 'q"2')
    assert r1["price"] == 14500            # DECIMAL(10,2) as its unscaled INT64
    assert r1["at_ms"] == "1970-01-01T00:00:01"
    assert r1["at_tz"] == "1970-01-01T00:00:01+00:00"
    assert r1["day"] == "2024-03-01"
    assert r0["raw"] == "\\x01ff"
    assert r1["m"] == ["k"] or r1["m"] == [1]  # key and value leaves share the key m
    assert r2["q"] == 0.5


def test_refusals(db, files, datadir):
    code, msg = db.error("SELECT * FROM read_parquet_full(%s)", (files["deep"],))
    assert code == "0A000" and "more than one repetition level" in msg
    code, msg = db.error("SELECT * FROM read_parquet_full(%s)", ("/etc/passwd",))
    assert code == "42501"
    db.sql("DROP ROLE IF EXISTS nobody_full")
    db.sql("CREATE ROLE nobody_full LOGIN")
    code, msg = db.error("SELECT * FROM read_parquet_full(%s)", (files["flat"],), user="nobody_full")
    assert code == "42501"


# (FLOAT, DOUBLE) as DuckDB writes them, and the JSON value each must become.
# A float keeps its own shortest digits, not those of its double widening;
# JSON has no NaN or infinities, so they come out as strings.
FLOAT_CASES = [
    ("0.1", 0.1),
    ("-2.5", -2.5),
    ("'nan'", "NaN"),
    ("'inf'", "Infinity"),
    ("'-inf'", "-Infinity"),
]


def test_floats_as_json(db, datadir):
    """Both JSON renderers, read_parquet_full's and the typed reader's for a
    struct read as jsonb, give the same text for the same float."""
    p = os.path.join(datadir, "floats.parquet")
    rows = " UNION ALL ".join(
        f"SELECT {k} AS k, {v}::FLOAT AS f, {v}::DOUBLE AS d"
        for k, (v, _) in enumerate(FLOAT_CASES))
    duckdb(f"COPY (SELECT k, f, d, {{'f': f, 'd': d}} AS s FROM ({rows}) ORDER BY k) "
           f"TO '{p}' (FORMAT parquet)")
    readable_tree(datadir)
    full = [r[0] for r in db.sql("SELECT * FROM read_parquet_full(%s)", (p,))]
    typed = [r[0] for r in db.sql("SELECT t.s FROM read_parquet_typed(%s) AS t(k int, s jsonb) "
                                  "ORDER BY t.k", (p,))]
    assert [r["k"] for r in full] == list(range(len(FLOAT_CASES)))
    for (v, want), f, t in zip(FLOAT_CASES, full, typed):
        assert (f["f"], f["d"], f["s.f"], f["s.d"]) == (want,) * 4, v
        assert (t["f"], t["d"]) == (want, want), v
