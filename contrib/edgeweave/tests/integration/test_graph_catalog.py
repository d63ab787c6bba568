"""The graph catalog and loader seen through the graph functions: argument
checks, label selection, validity instants and vertex loading."""
import psycopg2
import pytest


def err(cluster, query, params=None):
    with pytest.raises(psycopg2.Error) as e:
        cluster.sql(query, params)
    return e.value.pgcode, e.value.diag.message_primary


def test_degree_of_one_undirected_edge(gcluster, make_graph):
    g = make_graph("one")
    g.edges("knows", [(1, 2)], directed=False)
    assert gcluster.sql("SELECT * FROM graph_degree('one') ORDER BY 1") == [(1, 1, 1, 1), (2, 1, 1, 1)]
