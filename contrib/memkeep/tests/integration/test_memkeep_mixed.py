"""memkeep's capacity with values of many different sizes: whatever sizes
have passed through the cache, max_memory bytes of values fit again, and
storing only evicts what the values' bytes require."""
import random

import pytest

from pgcluster import Cluster

MB = 1 << 20
# one length in each of many size classes of small chunks, then lengths
# just past page multiples, the worst rounding of large chunks
SMALL = [10, 20, 30, 45, 60, 75, 100, 120, 150, 200, 250, 300, 400, 500, 700, 1000,
         1400, 1800, 2400, 3000, 3600, 4500, 6000, 7000, 8000]
LARGE = [8193, 12289, 16385, 20481, 40961, 65537]


@pytest.fixture(scope="module", params=[1, 4], ids=["1MB", "4MB"])
def cache(stage, request):
    c = Cluster(stage, preload=("memkeep",),
                conf={"memkeep.max_entries": 100000, "memkeep.max_memory": f"{request.param}MB"}).init().start()
    c.sql("CREATE EXTENSION memkeep")
    c.max_memory = request.param * MB
    yield c
    c.destroy()


def put(cur, key, n):
    cur.execute("SELECT cache_set_text(%s, repeat('x', %s))", (key, n))


def stats(cur):
    cur.execute("SELECT num_entries, value_bytes, evictions FROM cache_stats()")
    return cur.fetchone()


def churn(cur, rng):
    """Values of every size, stored and dropped again, leave the area with a
    superblock in every size class and its pages mixed."""
    for round_ in range(3):
        for i, n in enumerate(SMALL * 4 + LARGE):
            put(cur, f"churn-{round_}-{i}", n + rng.randrange(8))
        cur.execute("SELECT cache_flush()")


def test_room_for_max_memory_after_mixed_sizes(cache):
    rng = random.Random(7)
    conn = cache.connect()
    cur = conn.cursor()
    churn(cur, rng)
    # the shapes of the report: a small value and a large one into the
    # emptied cache, then the largest value allowed
    for key, n in [("small", 300), ("large", 100 * 1024), ("largest", cache.max_memory // 4)]:
        put(cur, key, n)
        cur.execute("SELECT length(cache_get_text(%s))", (key,))
        assert cur.fetchone()[0] == n, key
    cur.execute("SELECT cache_flush()")
    churn(cur, rng)
    # mixed values up to max_memory all stay: nothing is evicted
    _, _, ev0 = stats(cur)
    total, stored = 0, []
    sizes = SMALL + LARGE
    while True:
        n = rng.choice(sizes) + rng.randrange(16)
        if total + n > cache.max_memory:
            break
        put(cur, f"v{len(stored)}", n)
        stored.append(n)
        total += n
    entries, value_bytes, ev = stats(cur)
    assert (entries, value_bytes, ev) == (len(stored), total, ev0)
    assert total > cache.max_memory - max(sizes) - 16
    # beyond it, stores go on and evict only what the values' bytes need
    for i in range(200):
        put(cur, f"w{i}", rng.choice(sizes))
        entries, value_bytes, _ = stats(cur)
        assert value_bytes <= cache.max_memory
    assert value_bytes > cache.max_memory - 2 * max(sizes)
    conn.close()
