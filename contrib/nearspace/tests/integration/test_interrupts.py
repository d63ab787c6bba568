"""A nearspace call whose work grows faster than its input gives way to a
cancel: run under a short statement_timeout, each statement below (whose
natural run takes a minute or more) ends with 57014 soon after the limit."""
import pytest
from cancelling import assert_cancelled
from pgcluster import extension_fixtures

TIMEOUT_MS = 1000

# One list of 600000 one-dimensional entries. A NaN query makes every
# distance NaN, which compares with nothing: such candidates are kept by
# sorted insertion, each going to the front and shifting all the others.
SETUP = """
INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, id_column, trained)
  VALUES ('falling', 1, 1, 'unused', 'v', 'id', true);
INSERT INTO nearspace_centroids VALUES ('falling', 0, '[0]');
INSERT INTO nearspace_entries
  SELECT 'falling', 0, i::text, ('[' || (600000 - i) || ']')::nearspace_vector
  FROM generate_series(1, 600000) i;
ANALYZE nearspace_entries;
"""
CASES = [
    ("search by NaN with k above the list size",
     "SELECT count(*) FROM vector_index_search('falling', '[NaN]', 2000000000)"),
]


cluster, _ = extension_fixtures("nearspace", setup=[SETUP])


@pytest.mark.parametrize("statement", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, statement):
    assert_cancelled(cluster, statement, TIMEOUT_MS)
