"""Graph functions against networkx (igraph as a second PageRank opinion) and
brute force, on random multigraphs: parallel edges, self-loops, undirected
labels, validity windows, NULL, zero, NaN and infinite weights, vertices
without edges and ids across the whole int8 range."""
import datetime as dt
import math
import random

import igraph
import networkx as nx
import psycopg2
import psycopg2.extras
import pytest

# networkx 2.8 routes pagerank through its own deprecated alias
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
AS_OF = T0 + dt.timedelta(hours=5)
DIRS = ("out", "in", "both")


def ts(hours):
    return T0 + dt.timedelta(hours=hours)


class RandomGraph:
    """A random multigraph kept both in label tables and as a Python edge list.
    Labels: 'A' directed with finite weights (zero and NULL among them), 'a'
    directed with NaN, infinities and negatives, 'b' undirected."""

    LABELS = {"A": True, "a": True, "b": False}

    def __init__(self, cluster, name, seed, nverts, nedges, hours=10):
        rnd = random.Random(seed)
        self.name = name
        self.ids = rnd.sample(range(-10**15, 10**15), nverts) + [-2**63, 2**63 - 1]
        on_edges = self.ids[: max(2, nverts - 3)]   # the rest stays isolated
        self.edges = []
        for _ in range(nedges):
            label = rnd.choice("AAab")
            if self.edges and rnd.random() < 0.15:        # parallel to the previous edge
                s, d = self.edges[-1]["src"], self.edges[-1]["dst"]
            else:
                s = rnd.choice(on_edges)
                d = s if rnd.random() < 0.08 else rnd.choice(on_edges)
            if label == "a":
                w = rnd.choice([float("nan"), float("inf"), float("-inf"), -0.5, 2.0, None])
            else:
                w = rnd.choice([0.0, 0.25, 1.0, 3.5, 7.0, None])
            vf = None if rnd.random() < 0.2 else ts(rnd.randint(0, hours))
            vt = None if rnd.random() < 0.5 else (vf or T0) + dt.timedelta(hours=rnd.randint(0, hours))
            self.edges.append(dict(src=s, dst=d, w=w, vf=vf, vt=vt, label=label,
                                   directed=self.LABELS[label]))
        self._store(cluster)

    def _store(self, c):
        sch = f"rg_{self.name}"
        conn = c.connect()
        cur = conn.cursor()
        cur.execute(f"DROP SCHEMA IF EXISTS {sch} CASCADE")
        cur.execute(f"CREATE SCHEMA {sch}")
        cur.execute("INSERT INTO edgeweave_graphs VALUES (%s)", (self.name,))
        cur.execute(f"CREATE TABLE {sch}.v (id int8)")
        psycopg2.extras.execute_values(cur, f"INSERT INTO {sch}.v VALUES %s", [(i,) for i in self.ids])
        cur.execute("INSERT INTO edgeweave_vertex_labels VALUES (%s, 'V', %s, 'id')",
                    (self.name, f"{sch}.v"))
        for label, directed in self.LABELS.items():
            t = f'{sch}."e_{label}"'
            cur.execute(f"CREATE TABLE {t} (s int8, d int8, w float8, vf timestamptz, vt timestamptz)")
            rows = [(e["src"], e["dst"], e["w"], e["vf"], e["vt"])
                    for e in self.edges if e["label"] == label]
            for r in rows:   # one at a time: load order is insertion order
                cur.execute(f"INSERT INTO {t} VALUES (%s, %s, %s, %s, %s)", r)
            cur.execute("INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, "
                        "dst_column, weight_column, valid_from_column, valid_to_column, directed, "
                        "src_label, dst_label) VALUES (%s, %s, %s, 's', 'd', 'w', 'vf', 'vt', %s, 'V', 'V')",
                        (self.name, label, t, directed))
        conn.close()

    def visible(self, labels=None, as_of=None):
        out = []
        for e in self.edges:
            if labels is not None and e["label"] not in labels:
                continue
            if as_of is not None and ((e["vf"] is not None and e["vf"] > as_of)
                                      or (e["vt"] is not None and e["vt"] <= as_of)):
                continue
            out.append(e)
        return out

    @staticmethod
    def arcs(edges, direction):
        """(tail, head, edge) per arc, the way the adjacency lays them out."""
        for e in edges:
            s, d = e["src"], e["dst"]
            if s == d:
                yield s, s, e
            elif not e["directed"] or direction == "both":
                yield s, d, e
                yield d, s, e
            elif direction == "out":
                yield s, d, e
            else:
                yield d, s, e

    def digraph(self, edges, direction, weighted=False):
        g = nx.MultiDiGraph()
        g.add_nodes_from({e["src"] for e in edges} | {e["dst"] for e in edges})
        for u, v, e in self.arcs(edges, direction):
            g.add_edge(u, v, weight=1.0 if e["w"] is None else e["w"])
        return g


def label_sql(labels):
    return None if labels is None else list(labels)


@pytest.fixture(scope="module")
def graphs(gcluster):
    return [RandomGraph(gcluster, f"rg{seed}", seed, nverts=22, nedges=70) for seed in (1, 2, 3, 4)]


@pytest.fixture(scope="module")
def small_graphs(gcluster):
    return [RandomGraph(gcluster, f"sg{seed}", 100 + seed, nverts=9, nedges=26, hours=6)
            for seed in (1, 2, 3)]


VIEWS = [(None, None), (("A", "b"), None), (None, AS_OF), (("a",), AS_OF), ((), None)]


@pytest.mark.parametrize("labels,as_of", VIEWS, ids=["all", "Ab", "as_of", "a_as_of", "none"])
def test_degree_and_components(gcluster, graphs, labels, as_of):
    for g in graphs:
        edges = g.visible(labels, as_of)
        # vertex tables contribute only through the end labels of selected labels
        verts = set(g.ids) if labels is None or labels else set()
        deg = {v: [0, 0, 0] for v in verts}
        und = nx.MultiGraph()
        und.add_nodes_from(verts)
        for e in edges:
            und.add_edge(e["src"], e["dst"])
        outd = g.digraph(edges, "out")
        for v in verts:
            loops = und.number_of_edges(v, v)
            deg[v] = [outd.in_degree(v) if v in outd else 0, outd.out_degree(v) if v in outd else 0,
                      und.degree(v) - loops]  # networkx counts a self-loop twice; ours once
        got = gcluster.sql("SELECT vertex, in_degree, out_degree, degree FROM "
                           "graph_degree(%s, %s, %s) ORDER BY 1", (g.name, label_sql(labels), as_of))
        assert got == [(v, *deg[v]) for v in sorted(verts)]

        comp = {}
        for cc in nx.connected_components(und):
            for v in cc:
                comp[v] = min(cc)
        got = gcluster.sql("SELECT vertex, component FROM graph_connected_components(%s, %s, %s)",
                           (g.name, label_sql(labels), as_of))
        assert got == sorted(comp.items())


@pytest.mark.parametrize("direction", DIRS)
@pytest.mark.parametrize("max_depth", [None, 0, 2])
def test_bfs_depths_and_paths(gcluster, graphs, direction, max_depth):
    for g in graphs:
        for labels, as_of in VIEWS[:3]:
            edges = g.visible(labels, as_of)
            dg = g.digraph(edges, direction)
            for start in g.ids[:3] + [g.ids[-1], 424242]:
                got = gcluster.sql("SELECT vertex, depth, path FROM graph_bfs(%s, %s, %s, %s, %s, %s)",
                                   (g.name, start, max_depth, label_sql(labels), as_of, direction))
                if start not in dg:
                    assert got == [(start, 0, [start])]
                    continue
                want = nx.single_source_shortest_path_length(dg, start, cutoff=max_depth)
                assert {v: d for v, d, _ in got} == want
                assert len(got) == len(want)
                assert [d for _, d, _ in got] == sorted(d for _, d, _ in got)  # queue order
                for v, d, path in got:
                    assert len(path) == d + 1 and path[0] == start and path[-1] == v
                    assert all(dg.has_edge(a, b) for a, b in zip(path, path[1:]))


@pytest.mark.parametrize("direction", DIRS)
def test_shortest_path_costs(gcluster, graphs, direction):
    rnd = random.Random(7)
    for g in graphs:
        for labels, as_of in ((("A", "b"), None), (("A", "b"), AS_OF), (("A",), None)):
            edges = g.visible(labels, as_of)
            dg = g.digraph(edges, direction)
            dist_cache = {}
            for _ in range(12):
                s, t = rnd.choice(g.ids), rnd.choice(g.ids)
                got = gcluster.sql("SELECT step, vertex, cost FROM graph_shortest_path(%s, %s, %s, %s, %s, %s)",
                                   (g.name, s, t, list(labels), as_of, direction))
                if s == t:
                    assert got == [(0, s, 0.0)]
                    continue
                if s not in dg or t not in dg or not nx.has_path(dg, s, t):
                    assert got == []
                    continue
                if s not in dist_cache:
                    dist_cache[s] = nx.single_source_dijkstra_path_length(dg, s)
                dist = dist_cache[s]
                assert [r[0] for r in got] == list(range(len(got)))
                assert got[0][1:] == (s, 0.0) and got[-1][1] == t
                assert got[-1][2] == pytest.approx(dist[t], rel=1e-12, abs=1e-12)
                for (_, a, ca), (_, b, cb) in zip(got, got[1:]):
                    arc_w = min(k["weight"] for k in dg.get_edge_data(a, b).values())
                    assert cb == pytest.approx(ca + arc_w, rel=1e-12, abs=1e-12)
                    assert cb == pytest.approx(dist[b], rel=1e-12, abs=1e-12)


def pg_g(x):
    """%g as the server prints it: NaN and Inf spelled its way."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Inf" if x > 0 else "-Inf"
    return "%g" % x


def test_shortest_path_refuses_unusable_weights(gcluster, graphs):
    for g in graphs:
        bad = [e for e in g.visible() if e["w"] is not None and not (0 <= e["w"] < math.inf)]
        first = sorted(bad, key=lambda e: e["label"])[0]   # labels load in name order, rows in order
        with pytest.raises(psycopg2.Error) as ex:
            gcluster.sql("SELECT * FROM graph_shortest_path(%s, %s, %s)", (g.name, g.ids[0], g.ids[1]))
        assert ex.value.pgcode == "22023"
        assert ex.value.diag.message_primary == \
            "edge weights must be finite and non-negative for shortest paths"
        assert ex.value.diag.message_detail == \
            'Edge %d -> %d of label "a" has weight %s.' % (first["src"], first["dst"], pg_g(first["w"]))


@pytest.mark.parametrize("labels,as_of", VIEWS[:4], ids=["all", "Ab", "as_of", "a_as_of"])
def test_pagerank_matches_networkx_and_igraph(gcluster, graphs, labels, as_of):
    """Ranks after 200 passes at damping 0.85 (converged to ~1e-14) against the
    converged ranks of both libraries: dangling mass spread evenly, each
    parallel arc counted, undirected edges both ways; tolerance 1e-9."""
    for g in graphs:
        edges = g.visible(labels, as_of)
        verts = sorted(g.ids)
        dg = g.digraph(edges, "out")
        dg.add_nodes_from(verts)
        want = nx.pagerank(dg, alpha=0.85, weight=None, tol=1e-15, max_iter=100000)
        index = {v: i for i, v in enumerate(verts)}
        ig = igraph.Graph(n=len(verts), directed=True,
                          edges=[(index[u], index[v]) for u, v, _ in g.arcs(edges, "out")])
        second = ig.pagerank(damping=0.85, directed=True)
        got = gcluster.sql("SELECT vertex, rank FROM graph_pagerank(%s, 0.85, 200, %s, %s)",
                           (g.name, label_sql(labels), as_of))
        assert [v for v, _ in got] == verts
        for v, r in got:
            assert r == pytest.approx(want[v], abs=1e-9)
            assert r == pytest.approx(second[index[v]], abs=1e-9)
        assert sum(r for _, r in got) == pytest.approx(1.0, abs=1e-9)


def test_pagerank_fixed_passes(gcluster, graphs):
    """No convergence test: exactly the given number of passes."""
    g = graphs[0]
    verts = sorted(g.ids)
    n = len(verts)
    got0 = gcluster.sql("SELECT rank FROM graph_pagerank(%s, iterations => 0)", (g.name,))
    assert got0 == [(1.0 / n,)] * n
    arcs = list(g.arcs(g.visible(), "out"))
    outdeg = {v: 0 for v in verts}
    for u, _, _ in arcs:
        outdeg[u] += 1
    rank = {v: 1.0 / n for v in verts}
    for _ in range(3):
        dangling = sum(rank[v] for v in verts if outdeg[v] == 0)
        nxt = {v: 0.0 for v in verts}
        for u, v, _ in arcs:
            nxt[v] += rank[u] / outdeg[u]
        rank = {v: nxt[v] * 0.5 + (0.5 / n + dangling * 0.5 / n) for v in verts}
    got = gcluster.sql("SELECT vertex, rank FROM graph_pagerank(%s, 0.5, 3)", (g.name,))
    assert [(v, pytest.approx(rank[v], abs=1e-15)) for v in verts] == got


def temporal_brute_force(g, start, t0, max_hops, direction):
    """Earliest arrival over every time-respecting simple path (a walk that
    revisits a vertex never arrives earlier than its shortcut), fewest hops
    among the earliest."""
    out = {}
    for u, v, e in g.arcs(g.visible(), direction):
        out.setdefault(u, []).append((v, e["vf"]))
    best = {start: (t0, 0)}

    def walk(u, t, hops, seen):
        if max_hops is not None and hops == max_hops:
            return
        for w, vf in out.get(u, ()):
            if vf is None or vf < t or w in seen:
                continue
            cand = (vf, hops + 1)
            if w not in best or cand < best[w]:
                best[w] = cand
            walk(w, vf, hops + 1, seen | {w})

    walk(start, t0, 0, {start})
    return best


@pytest.mark.parametrize("direction", DIRS)
@pytest.mark.parametrize("max_hops", [None, 0, 1, 3])
def test_temporal_paths_brute_force(gcluster, small_graphs, direction, max_hops):
    for g in small_graphs:
        for start in g.ids[:4]:
            for t0 in (ts(0), ts(2)):
                got = gcluster.sql("SELECT vertex, arrival, hops, path FROM "
                                   "graph_temporal_paths(%s, %s, %s, %s, NULL, %s)",
                                   (g.name, start, t0, max_hops, direction))
                want = temporal_brute_force(g, start, t0, max_hops, direction)
                assert [(v, a, h) for v, a, h, _ in got] == \
                    [(v, *want[v]) for v in sorted(want)]
                arcs = list(g.arcs(g.visible(), direction))
                for v, arrival, hops, path in got:
                    assert len(path) == hops + 1 and path[0] == start and path[-1] == v
                    t = t0
                    for a, b in zip(path, path[1:]):
                        t = min(e["vf"] for x, y, e in arcs
                                if x == a and y == b and e["vf"] is not None and e["vf"] >= t)
                    assert t == arrival


@pytest.mark.parametrize("direction", DIRS)
def test_neighbors_rows_and_order(gcluster, graphs, direction):
    """Every arc of a vertex once, sorted by far vertex, label, weight (NaN
    last), validity start (NULL first) and load order."""
    labels = sorted(RandomGraph.LABELS)
    for g in graphs:
        for as_of in (None, AS_OF):
            edges = g.visible(None, as_of)
            for v in g.ids[:6]:
                want = []
                for tail, head, e in g.arcs(edges, direction):
                    if tail != v:
                        continue
                    w = 1.0 if e["w"] is None else e["w"]
                    if not e["directed"]:
                        word = "undirected"
                    elif direction == "both":
                        word = "out" if e["src"] == v else "in"
                    else:
                        word = direction
                    key = (head, labels.index(e["label"]), (1, 0.0) if math.isnan(w) else (0, w),
                           (0, T0) if e["vf"] is None else (1, e["vf"]), g.edges.index(e))
                    want.append((key, (head, e["label"], word, w, e["vf"], e["vt"])))
                want = [row for _, row in sorted(want, key=lambda x: x[0])]
                got = gcluster.sql("SELECT * FROM graph_neighbors(%s, %s, NULL, %s, %s)",
                                   (g.name, v, direction, as_of))
                assert [tuple("nan" if isinstance(x, float) and math.isnan(x) else x for x in r)
                        for r in got] == \
                    [tuple("nan" if isinstance(x, float) and math.isnan(x) else x for x in r)
                     for r in want]
