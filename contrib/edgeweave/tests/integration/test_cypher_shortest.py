"""shortestPath() and allShortestPaths() against networkx on a random graph
(number and length of the shortest paths per pair, directed, against the
stored direction and undirected), and the search's own edge cases."""
import datetime as dt
import json
import random

import networkx as nx
import psycopg2
import pytest

N = list(range(1, 31))
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


@pytest.fixture(scope="module")
def sg(gcluster, make_graph):
    rnd = random.Random(11)
    knows = set()
    while len(knows) < 55:
        a, b = rnd.sample(N, 2)
        knows.add((a, b))
    friend = set()
    while len(friend) < 12:
        a, b = rnd.sample(N, 2)
        if (a, b) not in knows and (b, a) not in knows and (b, a) not in friend:
            friend.add((a, b))
    g = make_graph("sg")
    g.vertices("N", N)
    g.edges("KNOWS", sorted(knows), src_label="N", dst_label="N", validity=False)
    g.edges("FRIEND", sorted(friend), directed=False, src_label="N", dst_label="N", validity=False)
    gcluster.knows, gcluster.friend = sorted(knows), sorted(friend)
    return gcluster


def q(c, graph, query, params=None, as_of=None):
    return [r[0] for r in c.sql("SELECT graph_cypher(%s, %s, %s, %s)",
                                (graph, query, json.dumps(params or {}), as_of))]


def oracle(c, pattern):
    if pattern == "out":
        g = nx.DiGraph(c.knows)
    elif pattern == "in":
        g = nx.DiGraph([(b, a) for a, b in c.knows])
    elif pattern == "both":
        g = nx.Graph(c.friend)
    else:    # KNOWS forward, FRIEND either way
        g = nx.DiGraph(c.knows + c.friend + [(b, a) for a, b in c.friend])
    g.add_nodes_from(N)
    return g


PATTERNS = {"out": "-[:KNOWS*]->", "in": "<-[:KNOWS*]-", "both": "-[:FRIEND*]-", "mixed": "-[:KNOWS|FRIEND*]->"}


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
def test_against_networkx(sg, pattern):
    g = oracle(sg, pattern)
    rnd = random.Random(pattern)
    pairs = [tuple(rnd.sample(N, 2)) for _ in range(25)]
    rel = PATTERNS[pattern]
    for a, b in pairs:
        params = {"a": a, "b": b}
        every = q(sg, "sg", f"MATCH (a:N {{id: $a}}), (b:N {{id: $b}}) "
                            f"MATCH p = allShortestPaths((a){rel}(b)) RETURN p", params)
        one = q(sg, "sg", f"MATCH (a:N {{id: $a}}), (b:N {{id: $b}}) "
                          f"MATCH p = shortestPath((a){rel}(b)) RETURN length(p) AS l, "
                          f"[n IN nodes(p) | n.id] AS ids", params)
        if not nx.has_path(g, a, b) or nx.shortest_path_length(g, a, b) > 10:
            assert every == [] and one == [], (a, b)
            continue
        want = sorted(tuple(p) for p in nx.all_shortest_paths(g, a, b))
        got = sorted(tuple(n["id"] for n in r["p"]["nodes"]) for r in every)
        assert got == want, (a, b)
        assert all(len(r["p"]["relationships"]) == len(want[0]) - 1 for r in every)
        assert len(one) == 1 and one[0]["l"] == len(want[0]) - 1 and tuple(one[0]["ids"]) in want


@pytest.fixture(scope="module")
def diamond(gcluster, make_graph):
    g = make_graph("diamond")
    g.vertices("N", [1, 2, 3, 4, 5])
    g.edges("E", [(1, 3, 1.0, None, None), (1, 2, 1.0, None, None), (2, 4, 1.0, None, None),
                  (3, 4, 1.0, None, None), (4, 5, 1.0, T0, T0 + dt.timedelta(days=1)), (4, 1, 1.0, None, None),
                  (5, 99, 1.0, None, None)],
            src_label="N", dst_label="N")
    return gcluster


def test_diamond_and_edge_cases(diamond):
    def d(query, as_of=None):
        return q(diamond, "diamond", query, as_of=as_of)

    every = d("MATCH (a:N {id: 1}), (b:N {id: 4}) MATCH p = allShortestPaths((a)-[*]->(b)) "
              "RETURN [n IN nodes(p) | n.id] AS ids ORDER BY ids")
    assert every == [{"ids": [1, 2, 4]}, {"ids": [1, 3, 4]}]
    # the smaller key comes first among equally short ways
    assert d("MATCH (a:N {id: 1}), (b:N {id: 4}) MATCH p = shortestPath((a)-[r*]->(b)) "
             "RETURN [n IN nodes(p) | n.id] AS ids, size(r) AS n") == [{"ids": [1, 2, 4], "n": 2}]
    assert d("MATCH (a:N {id: 1}) MATCH p = shortestPath((a)-[*0..3]->(a)) RETURN length(p) AS l") == [{"l": 0}]
    assert d("MATCH (a:N {id: 1}) MATCH p = shortestPath((a)-[*1..3]->(a)) RETURN p") == []
    assert d("MATCH (a:N {id: 1}), (b:N {id: 4}) MATCH p = shortestPath((a)-[*..1]->(b)) RETURN p") == []
    assert d("MATCH (a:N {id: 1}), (b:N {id: 4}) MATCH p = shortestPath((a)-->(b)) RETURN p") == []
    assert d("MATCH (a:N {id: 4}), (b:N {id: 1}) MATCH p = shortestPath((a)-->(b)) RETURN length(p) AS l") == \
        [{"l": 1}]
    # validity: the edge 4 -> 5 exists only on the first day
    five = "MATCH (a:N {id: 1}), (b:N {id: 5}) MATCH p = shortestPath((a)-[*]->(b)) RETURN length(p) AS l"
    assert d(five) == [{"l": 3}]
    assert d(five, as_of=T0 + dt.timedelta(hours=1)) == [{"l": 3}]
    assert d(five, as_of=T0 + dt.timedelta(days=2)) == []
    # 99 is no vertex: no path ends there
    assert d("MATCH (a:N {id: 1}) MATCH p = shortestPath((a)-[*]->(b)) WHERE id(b) = 99 RETURN p") == []


def test_function_arguments_and_refusals(diamond):
    def call(args):
        return diamond.sql(f"SELECT * FROM _graph_cypher_shortest({args})")

    assert call("'diamond', NULL, 'N', 4, 'N', NULL, 0, 0, 5, false, NULL") == []
    assert call("'diamond', 1, 'Nope', 4, 'N', NULL, 0, 0, 5, false, NULL") == []
    assert len(call("'diamond', 1, 'N', 4, 'N', ARRAY[NULL, 'E'], 0, 1, 5, true, NULL")) == 2
    for args, code in [("'diamond', 1, 'N', 4, 'N', NULL, 3, 0, 5, false, NULL", "22023"),
                       ("'diamond', 1, 'N', 4, 'N', NULL, 0, 2, 5, false, NULL", "22023"),
                       ("'diamond', 1, 'N', 4, 'N', ARRAY['X'], 0, 0, 5, false, NULL", "42704"),
                       ("'nope', 1, 'N', 4, 'N', NULL, 0, 0, 5, false, NULL", "42704")]:
        with pytest.raises(psycopg2.Error) as e:
            call(args)
        assert e.value.pgcode == code, args
    for query, msg in [
            ("MATCH p = shortestPath((a)-[:E*2..3]->(b)) RETURN p",
             "Cypher error at position 27: shortestPath() supports a minimum length of 0 or 1"),
            ("MATCH p = allShortestPaths((a)-[:E* {w: 1}]->(b)) RETURN p",
             "Cypher error at position 31: property maps on the relationship of allShortestPaths() are not supported")]:
        with pytest.raises(psycopg2.Error) as e:
            q(diamond, "diamond", query)
        assert (e.value.pgcode, e.value.diag.message_primary) == ("0A000", msg)
