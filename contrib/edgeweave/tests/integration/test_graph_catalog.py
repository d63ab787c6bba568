"""The graph catalog and loader seen through the graph functions: argument
checks, label selection, validity instants, arc order and settings."""
import datetime as dt
import math
import random

import psycopg2
import pytest

T = dt.datetime(2024, 6, 1, 12, tzinfo=dt.timezone.utc)
NAN = float("nan")


def err(cluster, query, params=None):
    with pytest.raises(psycopg2.Error) as e:
        cluster.sql(query, params)
    return e.value.pgcode, e.value.diag.message_primary, e.value.diag.message_hint


def test_degree_of_one_undirected_edge(gcluster, make_graph):
    g = make_graph("one")
    g.edges("knows", [(1, 2)], directed=False)
    assert gcluster.sql("SELECT * FROM graph_degree('one') ORDER BY 1") == [(1, 1, 1, 1), (2, 1, 1, 1)]


@pytest.fixture(scope="module")
def cat(gcluster, make_graph):
    g = make_graph("cat")
    g.vertices("P", [1, 2, 3, 99])
    g.edges("R", [(1, 2, None), (2, 3, 5.0)], src_label="P", dst_label="P")
    g.edges("r", [(3, 1)], weight=False, validity=False, directed=False)
    return g


ERRORS = [
    ("SELECT * FROM graph_degree(NULL)", "22004", "graph must not be NULL", None),
    ("SELECT * FROM graph_degree('nope')", "42704", 'graph "nope" does not exist', None),
    ("SELECT * FROM graph_degree('cat', '{R,zz,yy}')", "42704",
     'edge label "zz" does not exist in graph "cat"', None),
    ("SELECT * FROM graph_degree('cat', '{{R},{r}}')", "2202E",
     "edge_labels must be a one-dimensional array", None),
    ("SELECT * FROM graph_degree('cat', ARRAY['R', NULL])", "22004",
     "edge_labels must not contain NULL", None),
    ("SELECT * FROM graph_neighbors('cat', 1, direction => 'sideways')", "22023",
     'invalid direction "sideways"', 'Valid directions are "out", "in" and "both".'),
    ("SELECT * FROM graph_bfs('cat', 1, -1)", "22023", "max_depth must not be negative", None),
    ("SELECT * FROM graph_temporal_paths('cat', 1, now(), -1)", "22023",
     "max_hops must not be negative", None),
    ("SELECT * FROM graph_temporal_paths('cat', 1, NULL)", "22004", "start_time must not be NULL", None),
    ("SELECT * FROM graph_pagerank('cat', iterations => -1)", "22023",
     "iterations must not be negative", None),
    ("SELECT * FROM graph_pagerank('cat', 1.5)", "22023", "damping must be between 0 and 1", None),
    ("SELECT * FROM graph_pagerank('cat', 'NaN')", "22023", "damping must be between 0 and 1", None),
    ("SELECT * FROM graph_sample_neighbors('cat', '{1}', NULL)", "22004", "fanouts must not be NULL", None),
    ("SELECT * FROM graph_sample_neighbors('cat', '{1}', '{1,NULL}')", "22004",
     "fanouts must not contain NULL", None),
    ("SELECT * FROM graph_sample_neighbors('cat', '{1}', '{1,-2}')", "22023",
     "fanout must be -1 (all neighbors) or >= 0", None),
    ("SELECT * FROM graph_node_features('cat', '{1}', NULL)", "22004",
     "feature_column must not be NULL", None),
    ("SELECT * FROM graph_node_features('cat', '{1}', 'nosuch')", "42703",
     'no vertex label of graph "cat" has a column "nosuch"', None),
]


@pytest.mark.parametrize("query,code,msg,hint", ERRORS, ids=[m for _, _, m, _ in ERRORS])
def test_errors(gcluster, cat, query, code, msg, hint):
    assert err(gcluster, query) == (code, msg, hint)


def test_direction_is_case_insensitive_and_null_means_out(gcluster, cat):
    q = "SELECT neighbor, edge_direction FROM graph_neighbors('cat', 2, direction => %s)"
    assert gcluster.sql(q, ("IN",)) == [(1, "in")]
    assert gcluster.sql(q, (None,)) == gcluster.sql(q, ("out",)) == [(3, "out")]
    assert gcluster.sql(q, ("Both",)) == [(1, "in"), (3, "out")]


def test_weights_validity_and_empty_selection(gcluster, cat):
    # no weight column and a NULL weight both weigh 1.0
    assert gcluster.sql("SELECT neighbor, edge_label, edge_direction, weight, valid_from "
                        "FROM graph_neighbors('cat', 1, direction => 'both')") == \
        [(2, "R", "out", 1.0, None), (3, "r", "undirected", 1.0, None)]
    # an empty label array selects nothing: an empty graph, vertex tables included
    assert gcluster.sql("SELECT * FROM graph_degree('cat', '{}')") == []
    assert gcluster.sql("SELECT * FROM graph_connected_components('cat', '{}')") == []
    # vertices only in a vertex table appear where vertices are loaded, through end labels
    assert gcluster.sql("SELECT vertex, component FROM graph_connected_components('cat', '{R}')") == \
        [(1, 1), (2, 1), (3, 1), (99, 99)]
    assert gcluster.sql("SELECT vertex FROM graph_degree('cat', '{r}')") == [(1,), (3,)]
    assert gcluster.sql("SELECT vertex, depth FROM graph_bfs('cat', 99)") == [(99, 0)]


def test_validity_instant_bounds(gcluster, make_graph):
    g = make_graph("valid")
    hour = dt.timedelta(hours=1)
    g.edges("E", [(1, 2, 1.0, T, None),            # starts at T: visible
                  (1, 3, 1.0, None, T),            # ends at T: gone
                  (1, 4, 1.0, T + hour, None),     # not started
                  (1, 5, 1.0, T - hour, T + hour),
                  (1, 6, 1.0, None, None)])
    q = "SELECT neighbor FROM graph_neighbors('valid', 1, as_of => %s)"
    assert gcluster.sql(q, (T,)) == [(2,), (5,), (6,)]
    assert gcluster.sql(q, (None,)) == [(2,), (3,), (4,), (5,), (6,)]


@pytest.mark.parametrize("direction", ["out", "in", "both"])
def test_self_loops_and_undirected_arcs(gcluster, make_graph, direction):
    g = make_graph(f"loops_{direction}")
    g.edges("d", [(1, 1), (1, 2), (3, 1)])
    g.edges("u", [(1, 1), (4, 1)], directed=False)
    want = {"out": [(1, "d", "out"), (1, "u", "undirected"), (2, "d", "out"), (4, "u", "undirected")],
            "in": [(1, "d", "in"), (1, "u", "undirected"), (3, "d", "in"), (4, "u", "undirected")],
            "both": [(1, "d", "out"), (1, "u", "undirected"), (2, "d", "out"), (3, "d", "in"),
                     (4, "u", "undirected")]}[direction]
    assert gcluster.sql(f"SELECT neighbor, edge_label, edge_direction FROM "
                        f"graph_neighbors('loops_{direction}', 1, direction => %s)", (direction,)) == want


def test_parallel_arcs_order_with_nan_weights(gcluster, make_graph):
    """Arcs of one vertex sort by far vertex, label, weight (NaN after every
    number, equal among NaNs), validity start (NULL first) and load order.
    Hundreds of arcs mixing NaN used to make the sort read past its range."""
    g = make_graph("par")
    rnd = random.Random(5)
    weights = [NAN, NAN, float("inf"), float("-inf"), -1.0, 0.0, 2.5, 2.5, None]
    rows = {"x": [], "X": []}
    for label in rows:
        for _ in range(150):
            vf = None if rnd.random() < 0.3 else T + dt.timedelta(minutes=rnd.randint(0, 3))
            rows[label].append((1, rnd.choice([2, 3, -7]), rnd.choice(weights), vf, None))
        g.edges(label, rows[label])
    arcs = []
    for li, label in enumerate(sorted(rows)):        # "X" < "x": label index order
        for pos, (s, d, w, vf, _) in enumerate(rows[label]):
            w = 1.0 if w is None else w
            arcs.append(((d, li, (1, 0.0) if math.isnan(w) else (0, w),
                          (0, T) if vf is None else (1, vf), li, pos), d, label, w, vf))
    arcs.sort(key=lambda a: a[0])
    got = gcluster.sql("SELECT neighbor, edge_label, weight, valid_from FROM graph_neighbors('par', 1)")
    assert len(got) == len(arcs)
    for (_, d, label, w, vf), (gd, glabel, gw, gvf) in zip(arcs, got):
        assert (gd, glabel, gvf) == (d, label, vf)
        assert (math.isnan(w) and math.isnan(gw)) or gw == w


def test_labels_differing_in_case_and_filter_order(gcluster, make_graph):
    g = make_graph("case")
    g.edges("b", [(1, 2)])
    g.edges("B", [(1, 2)])
    q = "SELECT edge_label FROM graph_neighbors('case', 1, %s)"
    assert gcluster.sql(q, (["b", "B"],)) == gcluster.sql(q, (["B", "b"],)) == [("B",), ("b",)]
    assert gcluster.sql(q, (["b"],)) == [("b",)]


def test_quoted_names_and_extension_schema(gcluster):
    """Table, column and schema names reach SQL only quoted."""
    gcluster.sql("CREATE DATABASE odd")
    conn = gcluster.connect(dbname="odd")
    cur = conn.cursor()
    cur.execute('CREATE SCHEMA "we ird"; CREATE EXTENSION edgeweave SCHEMA "we ird"')
    cur.execute('CREATE TABLE "Edge Tab" ("From" int8, "to;" int8, "W" float8)')
    cur.execute('INSERT INTO "Edge Tab" VALUES (1, 2, 0.5), (2, 3, 0.25)')
    cur.execute('INSERT INTO "we ird".edgeweave_graphs VALUES (\'g\')')
    cur.execute('INSERT INTO "we ird".edgeweave_edge_labels (graph_name, label, table_name, src_column, '
                'dst_column, weight_column) VALUES (\'g\', \'l\', \'"Edge Tab"\', \'From\', \'to;\', \'W\')')
    cur.execute('SELECT vertex, cost FROM "we ird".graph_shortest_path(\'g\', 1, 3)')
    assert cur.fetchall() == [(1, 0.0), (2, 0.5), (3, 0.75)]
    conn.close()


def test_settings_and_caps(gcluster, make_graph):
    g = make_graph("big")
    g.vertices("V", range(1001))
    g.edges("E", [(i, i + 1) for i in range(1000)], src_label="V", dst_label="V")
    conn = gcluster.connect()
    cur = conn.cursor()
    cur.execute("LOAD 'edgeweave'")
    cur.execute("SELECT current_setting('edgeweave.max_edges'), current_setting('edgeweave.cypher_max_hops')")
    assert cur.fetchone() == ("10000000", "10")
    for name, bad in (("max_edges", 999), ("cypher_max_hops", 0), ("cypher_max_hops", 1001)):
        with pytest.raises(psycopg2.Error) as e:
            cur.execute(f"SET edgeweave.{name} = {bad}")
        assert e.value.pgcode == "22023"
    with pytest.raises(psycopg2.Error):      # the prefix is reserved
        cur.execute("SET edgeweave.no_such_setting = 1")
    cur.execute("SET edgeweave.max_edges = 1000")
    cur.execute("SELECT count(*) FROM graph_bfs('big', 0)")
    assert cur.fetchone() == (1001,)
    cur.execute('INSERT INTO g_big."e_E" VALUES (0, 0)')
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT count(*) FROM graph_bfs('big', 0)")
    assert (e.value.pgcode, e.value.diag.message_primary, e.value.diag.message_hint) == \
        ("54000", "graph has more than 1000 edges", "Restrict edge_labels or raise edgeweave.max_edges.")
    cur.execute('DELETE FROM g_big."e_E" WHERE s = d')
    cur.execute("INSERT INTO g_big.v_v VALUES (5000)")
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT count(*) FROM graph_degree('big')")
    assert (e.value.pgcode, e.value.diag.message_primary, e.value.diag.message_hint) == \
        ("54000", "graph has more than 1000 vertices", "Raise edgeweave.max_edges.")
    conn.close()


def test_plain_role_reads_with_its_own_rights(gcluster, cat):
    """The catalog is readable by everyone, the label tables only as granted."""
    gcluster.sql("CREATE ROLE reader LOGIN")
    try:
        with pytest.raises(psycopg2.Error) as e:
            gcluster.sql("SELECT * FROM graph_degree('cat', '{R}')", user="reader")
        assert e.value.pgcode == "42501"        # schema g_cat: permission denied
        gcluster.sql("GRANT USAGE ON SCHEMA g_cat TO reader; "
                     "GRANT SELECT ON g_cat.\"e_R\", g_cat.v_p TO reader")
        assert gcluster.sql("SELECT vertex, degree FROM graph_degree('cat', '{R}')", user="reader") == \
            [(1, 1), (2, 2), (3, 1), (99, 0)]
        with pytest.raises(psycopg2.Error) as e:
            gcluster.sql("INSERT INTO edgeweave_graphs VALUES ('mine')", user="reader")
        assert e.value.pgcode == "42501"
    finally:
        gcluster.sql("DROP OWNED BY reader; DROP ROLE reader")
