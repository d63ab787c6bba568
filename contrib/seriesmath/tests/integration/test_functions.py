"""As-of join and resampling against pandas and numpy on random series."""
import numpy as np
import pandas as pd
import pytest

BASE = pd.Timestamp("2024-01-01", tz="UTC")



def to_sql_array(us):
    # microsecond offsets from BASE as a timestamptz[] expression
    items = ", ".join("NULL" if u is None else f"timestamptz '2024-01-01 00:00:00+00' + interval '{u} us'"
                      for u in us)
    return f"ARRAY[{items}]::timestamptz[]" if us else "'{}'::timestamptz[]"


CASES = [(seed, direction, tol) for seed in range(6) for direction in ("backward", "forward")
         for tol in (None, 40)]


@pytest.mark.parametrize("seed,direction,tol", CASES,
                         ids=[f"{s}-{d}-{t}" for s, d, t in CASES])
def test_asof_join_matches_merge_asof(sm, seed, direction, tol):
    rng = np.random.default_rng(seed)
    # small value range: many exact matches and duplicate right keys
    left = [int(x) for x in rng.integers(0, 300, size=int(rng.integers(0, 40)))]
    right = [int(x) for x in rng.integers(0, 300, size=int(rng.integers(0, 40)))]
    tol_sql = "NULL" if tol is None else f"interval '{tol} us'"
    rows = sm.q(f"SELECT left_index, right_index FROM ts_asof_join({to_sql_array(left)}, "
                f"{to_sql_array(right)}, {tol_sql}, '{direction}') ORDER BY left_index")
    got = [r[1] for r in rows]

    ldf = pd.DataFrame({"t": left, "li": range(1, len(left) + 1)}).sort_values(["t", "li"], kind="stable")
    rdf = pd.DataFrame({"t": right, "ri": range(1, len(right) + 1)}).sort_values(["t", "ri"], kind="stable")
    m = pd.merge_asof(ldf, rdf, on="t", direction=direction,
                      tolerance=None if tol is None else tol).sort_values("li")
    want = [None if pd.isna(x) else int(x) for x in m["ri"]]
    assert got == want


def _series(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 60))
    us = np.sort(rng.integers(0, 3_600_000_000, size=n))
    vals = rng.normal(size=n).round(3)
    return us, vals


def _resample(sm, us, vals, method, step_s, origin_us):
    pts = ", ".join(f"(timestamptz '2024-01-01 00:00:00+00' + interval '{int(u)} us', {float(v)!r})"
                    for u, v in zip(us, vals))
    origin = f"timestamptz '2024-01-01 00:00:00+00' + interval '{origin_us} us'"
    (arr,) = sm.q(f"""SELECT array_agg(((extract(epoch from p.ts) - extract(epoch from timestamptz '2024-01-01 00:00:00+00'))
                                          * 1000000)::int8 || ':' || coalesce(p.value::text, 'null') ORDER BY o)
                      FROM (SELECT ts_resample(t, v, interval '{step_s} s', '{method}', {origin}) r
                              FROM (VALUES {pts}) x(t, v)) s, unnest(s.r) WITH ORDINALITY p(ts, value, o)""")[0]
    out = []
    for item in arr or []:
        t, v = item.split(":")
        out.append((int(t), None if v == "null" else float(v)))
    return out


@pytest.mark.parametrize("seed", range(5))
def test_resample_mean_and_locf_match_pandas(sm, seed):
    us, vals = _series(seed)
    step = 60
    origin = -17_000_000  # a grid not aligned to the data
    s = pd.Series(vals, index=BASE + pd.to_timedelta(us, unit="us"))

    got = _resample(sm, us, vals, "mean", step, origin)
    want = s.resample(f"{step}s", origin=BASE + pd.Timedelta(microseconds=origin)).mean()
    assert [t for t, _ in got] == [int((i - BASE) / pd.Timedelta(microseconds=1)) for i in want.index]
    for (_, g), w in zip(got, want.values):
        assert (g is None and np.isnan(w)) or g == pytest.approx(w, rel=1e-12)

    got = _resample(sm, us, vals, "locf", step, origin)
    dedup = s[~s.index.duplicated(keep="last")]
    grid = BASE + pd.to_timedelta([t for t, _ in got], unit="us")
    want = dedup.reindex(grid, method="ffill")
    assert got and all(grid >= dedup.index[0]) and all(grid <= dedup.index[-1])
    assert [g for _, g in got] == pytest.approx(list(want.values), rel=1e-12)


@pytest.mark.parametrize("seed", range(5))
def test_resample_linear_matches_numpy_interp(sm, seed):
    us, vals = _series(seed + 100)
    us = np.unique(us)
    vals = vals[:len(us)]
    got = _resample(sm, us, vals, "linear", 45, 5_000_000)
    want = np.interp([t for t, _ in got], us, vals)
    assert [g for _, g in got] == pytest.approx(list(want), rel=1e-9, abs=1e-12)
