"""Fixtures of edgeweave's graph tests: one cluster per test module with the
extension created, and a helper that registers label tables as a graph."""
import pytest


@pytest.fixture(scope="module")
def gcluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION edgeweave")
    yield c
    c.destroy()


class GraphBuilder:
    """Creates label tables under a schema of their own and registers them."""

    def __init__(self, cluster, name):
        self.c = cluster
        self.name = name
        self.schema = f"g_{name}"
        cluster.sql(f"DROP SCHEMA IF EXISTS {self.schema} CASCADE")
        cluster.sql(f"DELETE FROM edgeweave_graphs WHERE graph_name = %s", (name,))
        cluster.sql(f"CREATE SCHEMA {self.schema}")
        cluster.sql("INSERT INTO edgeweave_graphs VALUES (%s)", (name,))

    def vertices(self, label, ids):
        t = f"{self.schema}.v_{label.lower()}"
        self.c.sql(f"CREATE TABLE {t} (id int8, feat float8[])")
        if ids:
            self.c.sql(f"INSERT INTO {t} (id) SELECT unnest(%s::int8[])", (list(ids),))
        self.c.sql("INSERT INTO edgeweave_vertex_labels VALUES (%s, %s, %s, 'id')",
                   (self.name, label, t))
        return t

    def edges(self, label, rows, directed=True, weight=True, validity=True,
              src_label=None, dst_label=None):
        """rows: (src, dst, weight, valid_from, valid_to); inserted in order."""
        t = f'{self.schema}."e_{label}"'
        self.c.sql(f"CREATE TABLE {t} (s int8, d int8, w float8, vf timestamptz, vt timestamptz)")
        if rows:
            conn = self.c.connect()
            with conn.cursor() as cur:
                cur.executemany(f"INSERT INTO {t} VALUES (%s, %s, %s, %s, %s)",
                                [tuple(r) + (None,) * (5 - len(r)) for r in rows])
            conn.close()
        self.c.sql("INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, "
                   "dst_column, weight_column, valid_from_column, valid_to_column, directed, "
                   "src_label, dst_label) VALUES (%s, %s, %s, 's', 'd', %s, %s, %s, %s, %s, %s)",
                   (self.name, label, t, "w" if weight else None, "vf" if validity else None,
                    "vt" if validity else None, directed, src_label, dst_label))
        return t


@pytest.fixture(scope="module")
def make_graph(gcluster):
    return lambda name: GraphBuilder(gcluster, name)
