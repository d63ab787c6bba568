"""Planning a rebalance gives way to a cancel: with many nodes and many
shards (a natural run of a minute or more) it ends with 57014 soon after
statement_timeout."""
import pytest
from cancelling import assert_cancelled
from pgcluster import extension_fixtures

TIMEOUT_MS = 1000

# every shard's node looked up among all nodes: 200000 shards x 20000 nodes
SETUP = [
    "INSERT INTO shardnet_nodes (node_name, host, port, dbname, status) "
    "SELECT 'n' || i, 'h', 5432, 'd', 'active' FROM generate_series(1, 20000) i",
    "INSERT INTO shardnet_shards (table_name, shard_index, node_id) "
    "SELECT 't' || (i / 1000), i % 1000, "
    "  (SELECT max(node_id) FROM shardnet_nodes) - (i % 3) FROM generate_series(0, 199999) i",
]
CASES = [
    ("rebalance over many nodes and shards", "SELECT count(*) FROM shardnet_rebalance_shards()"),
]


cluster, _ = extension_fixtures("shardnet", setup=SETUP)


@pytest.mark.parametrize("statement", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, statement):
    assert_cancelled(cluster, statement, TIMEOUT_MS)
