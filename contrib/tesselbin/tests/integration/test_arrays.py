"""tesselbin against numpy: random strided regions written and read,
reductions, maps, binary operations and matrix products; stored chunks
decoded with zstandard; concurrent creators and writers."""
import threading
import time

import numpy as np
import psycopg2
import pytest
import zstandard

DTYPES = {"float32": "<f4", "float64": "<f8", "int32": "<i4", "int64": "<i8"}


@pytest.fixture(scope="module")
def nd(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION norvane_types")
    c.sql("CREATE EXTENSION tesselbin")
    conn = c.connect()
    c.q = lambda sql, params=None: _q(conn, sql, params)
    yield c
    conn.close()
    c.destroy()


def _q(conn, sql, params):
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else None


def _make(nd, name, arr, chunks, codec="zstd", fill=0.0, dtype="float64", write=True):
    nd.q("SELECT ndarray_create(%s, %s, %s::int8[], %s::int8[], %s, %s)",
         (name, dtype, list(arr.shape), list(chunks), codec, fill))
    if write:
        nd.q("SELECT ndarray_write(%s, %s::int8[], %s::float8[])",
             (name, [0] * arr.ndim, arr.astype(float).tolist()))


def _read(nd, name, start, stop, step=None):
    (v,) = nd.q("SELECT ndarray_read(%s, %s::int8[], %s::int8[], %s::int8[])", (name, start, stop, step))[0]
    return np.array(v, dtype=float)


@pytest.mark.parametrize("seed", range(4))
def test_random_strided_regions(nd, seed):
    rng = np.random.default_rng(seed)
    ndim = int(rng.integers(1, 4))
    shape = [int(x) for x in rng.integers(3, 14, size=ndim)]
    chunks = [int(x) for x in rng.integers(1, 6, size=ndim)]
    fill = float(rng.integers(-3, 3))
    dtype = ["float64", "float32", "int32", "int64"][seed]
    name = f"strided{seed}"
    ref = np.full(shape, fill)
    _make(nd, name, ref, chunks, "zstd" if seed % 2 else "none", fill, dtype, write=False)
    for _ in range(6):  # overlapping block writes
        start = [int(rng.integers(0, s)) for s in shape]
        count = [int(rng.integers(1, s - a + 1)) for s, a in zip(shape, start)]
        block = rng.integers(-1000, 1000, size=count).astype(float)
        nd.q("SELECT ndarray_write(%s, %s::int8[], %s::float8[])", (name, start, block.tolist()))
        ref[tuple(slice(a, a + c) for a, c in zip(start, count))] = block
    for _ in range(8):
        start = [int(rng.integers(0, s)) for s in shape]
        stop = [int(rng.integers(a + 1, s + 1)) for s, a in zip(shape, start)]
        step = [int(rng.integers(1, 4)) for _ in shape]
        got = _read(nd, name, start, stop, step)
        want = ref[tuple(slice(a, b, c) for a, b, c in zip(start, stop, step))]
        np.testing.assert_array_equal(got, want)
    idx = [int(rng.integers(0, s)) for s in shape]
    assert nd.q("SELECT ndarray_get(%s, %s::int8[])", (name, idx))[0][0] == ref[tuple(idx)]


def test_reductions_match_numpy(nd):
    rng = np.random.default_rng(7)
    ref = np.full((23, 17), 0.25)
    _make(nd, "red", ref, (5, 4), fill=0.25, write=False)
    block = rng.normal(size=(9, 11))
    nd.q("SELECT ndarray_write('red', '{6,3}', %s::float8[])", (block.tolist(),))
    ref[6:15, 3:14] = block
    ops = {"sum": np.sum, "mean": np.mean, "min": np.min, "max": np.max, "std": np.std,
           "count_nonzero": np.count_nonzero}
    for op, fn in ops.items():
        (got,) = nd.q("SELECT ndarray_reduce('red', %s)", (op,))[0]
        assert got == pytest.approx(fn(ref), rel=1e-10), op
        (got,) = nd.q("SELECT ndarray_reduce('red', %s, '{2,5}', '{20,9}')", (op,))[0]
        assert got == pytest.approx(fn(ref[2:20, 5:9]), rel=1e-10), op
        for axis in (0, 1):
            (got,) = nd.q("SELECT ndarray_reduce_axis('red', %s, %s)", (op, axis))[0]
            np.testing.assert_allclose(got, fn(ref, axis=axis), rtol=1e-10, err_msg=op)


def test_map_and_binary_match_numpy(nd):
    rng = np.random.default_rng(8)
    a = rng.uniform(0.5, 4, size=(12, 10))
    b = rng.uniform(0.5, 4, size=(12, 10))
    _make(nd, "ma", a, (5, 3), fill=1.0, write=False)
    _make(nd, "mb", b, (5, 3), fill=2.0, write=False)
    # a written in part: unstored chunks take part as fill values
    nd.q("SELECT ndarray_write('ma', '{0,0}', %s::float8[])", (a[:7].tolist(),))
    nd.q("SELECT ndarray_write('mb', '{5,4}', %s::float8[])", (b[5:, 4:].tolist(),))
    A = np.full(a.shape, 1.0)
    A[:7] = a[:7]
    B = np.full(b.shape, 2.0)
    B[5:, 4:] = b[5:, 4:]
    maps = [("add", 1.5, None, A + 1.5), ("pow", 2.0, None, A ** 2), ("sqrt", None, None, np.sqrt(A)),
            ("log", None, None, np.log(A)), ("exp", None, None, np.exp(A)),
            ("clip", 1.2, 3.0, np.clip(A, 1.2, 3.0)), ("div", 4.0, None, A / 4)]
    for i, (op, s, s2, want) in enumerate(maps):
        nd.q("SELECT ndarray_map('ma', %s, %s, %s, %s)", (f"map{i}", op, s, s2))
        np.testing.assert_allclose(_read(nd, f"map{i}", [0, 0], [12, 10]), want, rtol=1e-12, err_msg=op)
    for op, fn in [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("div", np.divide),
                   ("pow", np.power), ("min", np.minimum), ("max", np.maximum)]:
        nd.q("SELECT ndarray_binary('ma', 'mb', %s, %s)", (f"bin_{op}", op))
        np.testing.assert_allclose(_read(nd, f"bin_{op}", [0, 0], [12, 10]), fn(A, B), rtol=1e-12, err_msg=op)


@pytest.mark.parametrize("m,k,n,rc,kc,cc", [(7, 9, 5, 3, 4, 2), (6, 6, 6, 6, 6, 6), (10, 3, 8, 4, 1, 5)])
def test_matmul_matches_numpy(nd, m, k, n, rc, kc, cc):
    rng = np.random.default_rng(m * 100 + k * 10 + n)
    a = rng.normal(size=(m, k))
    b = rng.normal(size=(k, n))
    tag = f"{m}_{k}_{n}"
    _make(nd, f"mm_a{tag}", a, (rc, kc), fill=0.5, write=False)
    _make(nd, f"mm_b{tag}", b, (kc, cc), fill=-1.0, write=False)
    # only parts written: the rest is fill on both sides
    nd.q("SELECT ndarray_write(%s, '{0,0}', %s::float8[])", (f"mm_a{tag}", a[: m // 2 + 1].tolist()))
    nd.q("SELECT ndarray_write(%s, %s::int8[], %s::float8[])", (f"mm_b{tag}", [k // 2, 0], b[k // 2:].tolist()))
    A = np.full(a.shape, 0.5)
    A[: m // 2 + 1] = a[: m // 2 + 1]
    B = np.full(b.shape, -1.0)
    B[k // 2:] = b[k // 2:]
    nd.q("SELECT ndarray_matmul(%s, %s, %s)", (f"mm_a{tag}", f"mm_b{tag}", f"mm_c{tag}"))
    np.testing.assert_allclose(_read(nd, f"mm_c{tag}", [0, 0], [m, n]), A @ B, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("dtype,codec", [("float32", "zstd"), ("int64", "zstd"), ("int32", "none"),
                                         ("float64", "none")])
def test_stored_chunks_have_the_documented_layout(nd, dtype, codec):
    name = f"layout_{dtype}_{codec}"
    shape, chunks, fill = (5, 7), (2, 3), 9.0
    vals = np.arange(35, dtype=float).reshape(shape) - 17
    _make(nd, name, vals, chunks, codec, fill, dtype)
    rows = nd.q("""SELECT chunk_idx, raw_bytes, data FROM ndarray_chunk c JOIN ndarray a USING (array_id)
                   WHERE a.name = %s ORDER BY chunk_idx""", (name,))
    grid = (3, 3)
    assert [r[0] for r in rows] == list(range(9))
    padded = np.full((6, 9), fill)
    padded[:5, :7] = vals
    for idx, raw_bytes, data in rows:
        data = bytes(data)
        if codec == "zstd":
            params = zstandard.get_frame_parameters(data)
            assert params.content_size == raw_bytes
            data = zstandard.ZstdDecompressor().decompress(data)
        assert len(data) == raw_bytes == 6 * np.dtype(DTYPES[dtype]).itemsize
        gi, gj = divmod(idx, grid[1])
        want = padded[gi * 2:gi * 2 + 2, gj * 3:gj * 3 + 3]
        np.testing.assert_array_equal(np.frombuffer(data, dtype=DTYPES[dtype]).reshape(chunks), want)


def _wait_for_lock_wait(nd, fn):
    for _ in range(600):
        if nd.q("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE %s",
                (f"%{fn}%",))[0][0]:
            return
        time.sleep(0.05)
    raise AssertionError(f"no {fn} call waited for a lock")


def test_concurrent_creates_leave_one_array(nd):
    first = nd.connect(autocommit=False)
    second = nd.connect(autocommit=True)
    _q(first, "SELECT ndarray_create('race', 'float64', '{4}', '{2}')", None)
    outcome = {}

    def create():
        try:
            _q(second, "SELECT ndarray_create('race', 'float64', '{8}', '{2}')", None)
            outcome["ok"] = True
        except psycopg2.Error as e:
            outcome["code"] = e.pgcode

    t = threading.Thread(target=create)
    t.start()
    _wait_for_lock_wait(nd, "ndarray_create")  # the second creator waits for the first's transaction
    first.commit()
    t.join(30)
    assert outcome == {"code": "42710"}
    assert nd.q("SELECT count(*), min(shape::text) FROM ndarray WHERE name = 'race'") == [(1, "{4}")]
    first.close()
    second.close()


def test_concurrent_writes_into_one_new_chunk_merge(nd):
    nd.q("SELECT ndarray_create('merge', 'float64', '{4}', '{4}', 'zstd', -1)")
    first = nd.connect(autocommit=False)
    second = nd.connect(autocommit=True)
    _q(first, "SELECT ndarray_write('merge', '{0}', '{10}')", None)
    t = threading.Thread(target=lambda: _q(second, "SELECT ndarray_write('merge', '{3}', '{40}')", None))
    t.start()
    _wait_for_lock_wait(nd, "ndarray_write")  # the second insert of the chunk waits on the first
    first.commit()
    t.join(30)
    assert not t.is_alive()
    assert _read(nd, "merge", [0], [4]).tolist() == [10, -1, -1, 40]
    first.close()
    second.close()


@pytest.mark.parametrize("codec", ["zstd", "none"])
def test_corrupted_chunks_are_refused_or_read_never_crash(nd, codec):
    rng = np.random.default_rng(11)
    name = f"corrupt_{codec}"
    _make(nd, name, rng.normal(size=(6, 6)).round(2), (3, 3), codec)
    (good,) = nd.q("""SELECT data FROM ndarray_chunk c JOIN ndarray a USING (array_id)
                      WHERE a.name = %s AND chunk_idx = 0""", (name,))[0]
    good = bytes(good)
    for trial in range(40):
        buf = bytearray(good)
        if trial % 4 == 0:
            del buf[int(rng.integers(0, len(buf))):]
        elif trial % 4 == 1:
            buf += bytes(rng.integers(0, 256, size=int(rng.integers(1, 16)), dtype=np.uint8))
        else:
            for _ in range(int(rng.integers(1, 4))):
                buf[int(rng.integers(0, len(buf)))] = int(rng.integers(0, 256))
        nd.q("""UPDATE ndarray_chunk SET data = %s WHERE chunk_idx = 0
                AND array_id = (SELECT array_id FROM ndarray WHERE name = %s)""", (bytes(buf), name))
        try:
            got = _read(nd, name, [0, 0], [6, 6])
            assert got.shape == (6, 6)
        except psycopg2.Error as e:
            assert e.pgcode == "XX001", e.pgerror
    assert nd.q("SELECT 1") == [(1,)]
