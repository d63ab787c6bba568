"""Neighbour sampling, feature averaging and the edge cases of the other
graph functions that the random-graph oracles do not reach."""
import datetime as dt
import random

import networkx as nx
import numpy as np
import psycopg2
import pytest

T = dt.datetime(2024, 6, 1, tzinfo=dt.timezone.utc)


@pytest.fixture(scope="module")
def sg(gcluster, make_graph):
    """A random multigraph with parallel edges and self-loops for sampling."""
    g = make_graph("samp")
    rnd = random.Random(11)
    rows = [(rnd.randrange(40), rnd.randrange(40)) for _ in range(300)]
    rows += [(1, 2)] * 4 + [(3, 3)]
    g.edges("e", rows)
    out = nx.MultiDiGraph()
    out.add_edges_from(rows)
    return out


def neighbours(G, v, direction):
    if v not in G:
        return set()
    if direction == "out":
        return set(G.successors(v))
    if direction == "in":
        return set(G.predecessors(v))
    return set(G.successors(v)) | set(G.predecessors(v))


@pytest.mark.parametrize("direction", ["out", "in", "both"])
def test_sample_all_neighbors_in_id_order(gcluster, sg, direction):
    got = gcluster.sql("SELECT hop, vertex, neighbor FROM graph_sample_neighbors('samp', %s, '{-1,-1}', "
                       "direction => %s)", ([5, 1, 5, None, 999], direction))
    frontier, want = [5, 1], []        # duplicates, NULLs and unknown ids drop out
    for hop in (1, 2):
        nxt = []
        for u in frontier:
            for w in sorted(neighbours(sg, u, direction)):
                want.append((hop, u, w))
                if w not in nxt:
                    nxt.append(w)
        frontier = nxt
    assert got == want


def test_sample_fanouts(gcluster, sg):
    q = "SELECT hop, vertex, neighbor FROM graph_sample_neighbors('samp', '{4,7}', %s, random_seed => %s)"
    a = gcluster.sql(q, ([3, 2, 0], 42))
    assert a == gcluster.sql(q, ([3, 2, 0], 42))            # same seed, same draw
    frontier = [4, 7]
    for hop, f in ((1, 3), (2, 2)):
        rows = [r for r in a if r[0] == hop]
        nxt = []
        for u in frontier:
            picked = [w for h, v, w in rows if v == u]
            nb = neighbours(sg, u, "out")
            assert len(picked) == min(f, len(nb)) and set(picked) <= nb
            assert picked == sorted(picked)
            nxt += [w for w in picked if w not in nxt]
        assert {v for _, v, _ in rows} <= set(frontier)
        frontier = nxt
    assert [r for r in a if r[0] == 3] == []                  # fanout 0 keeps none
    # without a seed the draws still respect the fanout
    rows = gcluster.sql("SELECT vertex, count(*) FROM graph_sample_neighbors('samp', '{4}', '{2}') GROUP BY 1")
    assert rows == [(4, min(2, len(neighbours(sg, 4, "out"))))]
    assert gcluster.sql("SELECT * FROM graph_sample_neighbors('samp', NULL, '{1}')") == []


@pytest.fixture(scope="module")
def fg(gcluster, make_graph):
    g = make_graph("feat")
    g.vertices("A", [1, 2, 3, 4, 5])
    g.vertices("B", [2, 6, 7, 8, 9])
    g.edges("e", [(1, 2), (1, 3), (1, 3), (1, 4), (5, 6), (10, 1), (9, 7), (9, 8)])
    c = gcluster
    # label A keeps vectors in an array column, B numbers as JSON-ish text
    c.sql("UPDATE g_feat.v_a SET feat = ARRAY[id, id * 10]::float8[] WHERE id IN (2, 3)")
    c.sql("ALTER TABLE g_feat.v_b ADD COLUMN t text, ADD COLUMN n numeric")
    c.sql("UPDATE g_feat.v_b SET t = '[' || id || ', 0.5]', n = id / 4.0")
    c.sql("UPDATE g_feat.v_b SET t = '[1, 2, 3]' WHERE id = 8")
    c.sql("ALTER TABLE g_feat.v_a ADD COLUMN t text")
    c.sql("UPDATE g_feat.v_a SET t = '{7, 7}' WHERE id = 2")
    return g


def test_node_features_means(gcluster, fg):
    got = gcluster.sql("SELECT * FROM graph_node_features('feat', %s, 'feat')", ([1, 5, 404, None, 1],))
    mean = np.mean([[2, 20], [3, 30]], axis=0).tolist()
    # 1 has arcs to 2, 3, 3, 4: 4 arcs, three distinct neighbours, two with vectors
    assert got == [(1, 4, 2, mean), (5, 1, 0, None), (404, 0, 0, None), (1, 4, 2, mean)]
    # text features parse; vertex 2 is in both labels and the lowest label (A) wins
    got = gcluster.sql("SELECT vertex, features FROM graph_node_features('feat', '{1}', 't')")
    assert got == [(1, [7.0, 7.0])]
    got = gcluster.sql("SELECT vertex, degree, neighbor_count, features FROM "
                       "graph_node_features('feat', '{5, 1}', 'n', direction => 'in')")
    assert got == [(5, 0, 0, None), (1, 1, 0, None)]
    got = gcluster.sql("SELECT features FROM graph_node_features('feat', '{5}', 'n')")
    assert got == [([1.5],)]
    # a NULL feature is no vector, whatever the column's type
    got = gcluster.sql("SELECT neighbor_count, features FROM graph_node_features('feat', '{9}', 'n')")
    assert got == [(2, [(7 / 4.0 + 8 / 4.0) / 2])]
    gcluster.sql("UPDATE g_feat.v_b SET n = NULL WHERE id = 8")
    got = gcluster.sql("SELECT neighbor_count, features FROM graph_node_features('feat', '{9}', 'n')")
    assert got == [(1, [7 / 4.0])]


def test_node_features_refusals(gcluster, fg):
    with pytest.raises(psycopg2.Error) as e:
        gcluster.sql("SELECT * FROM graph_node_features('feat', '{9}', 't')")
    assert (e.value.pgcode, e.value.diag.message_primary) == \
        ("2202E", "feature dimensions differ (2 vs 3) among neighbors of vertex 9")
    gcluster.sql("UPDATE g_feat.v_a SET feat = '{1, NULL}' WHERE id = 4")
    try:
        with pytest.raises(psycopg2.Error) as e:
            gcluster.sql("SELECT * FROM graph_node_features('feat', '{1}', 'feat')")
        assert (e.value.pgcode, e.value.diag.message_primary) == \
            ("22004", "feature of vertex 4 contains NULL elements")
    finally:
        gcluster.sql("UPDATE g_feat.v_a SET feat = NULL WHERE id = 4")


def test_small_cases(gcluster, make_graph):
    g = make_graph("small")
    g.edges("e", [(1, 2, 0.0, T, None), (2, 3, 2.0, T, None), (3, 4, 1.0, None, None),
                  (5, 6, 1.0, T, None)])
    s = gcluster.sql
    assert s("SELECT * FROM graph_bfs('small', 1, 0)") == [(1, 0, [1])]
    assert s("SELECT * FROM graph_bfs('small', 77)") == [(77, 0, [77])]
    assert s("SELECT * FROM graph_bfs('small', NULL)") == []
    assert s("SELECT * FROM graph_shortest_path('small', 77, 77)") == [(0, 77, 0.0)]
    assert s("SELECT * FROM graph_shortest_path('small', 1, 5)") == []
    assert s("SELECT * FROM graph_shortest_path('small', 1, NULL)") == []
    assert s("SELECT * FROM graph_shortest_path('small', 1, 3)") == [(0, 1, 0.0), (1, 2, 0.0), (2, 3, 2.0)]
    # equal times chain; a NULL valid_from is never usable
    assert s("SELECT vertex, arrival, hops, path FROM graph_temporal_paths('small', 1, %s)", (T,)) == \
        [(1, T, 0, [1]), (2, T, 1, [1, 2]), (3, T, 2, [1, 2, 3])]
    assert s("SELECT vertex, hops FROM graph_temporal_paths('small', 1, %s, 0)", (T,)) == [(1, 0)]
    assert s("SELECT * FROM graph_temporal_paths('small', 42, %s)", (T,)) == [(42, T, 0, [42])]
    assert s("SELECT * FROM graph_neighbors('small', 42)") == []
    assert s("SELECT * FROM graph_neighbors('small', NULL)") == []
    assert s("SELECT * FROM graph_pagerank('small', edge_labels => '{}')") == []
