"""A textseek call whose work grows faster than its input gives way to a
cancel: run under a short statement_timeout, each statement below (whose
natural run takes a minute or more) ends with 57014 soon after the limit."""
import pytest
from cancelling import assert_cancelled
from pgcluster import extension_fixtures

TIMEOUT_MS = 1000

# (id, statement). The operands are made once beforehand, since making them
# takes seconds of its own; the query sits in an array because a tsquery
# alone is never moved out of line and does not fit in a table row.
SETUP = """
CREATE TABLE big_bm25 AS SELECT
  (SELECT string_agg(lpad(to_hex(i), 5, '0'), ' ') FROM generate_series(0, 189999) i)::tsvector AS doc,
  ARRAY[(SELECT string_agg(p || lpad(to_hex(i), 4, '0'), ' | ')
         FROM unnest(ARRAY['x', 'y']) p, generate_series(0, 53999) i)::tsquery] AS queries
"""
CASES = [
    # every query operand looked up in every document lexeme: 108000 x 190000
    ("bm25 large query", "SELECT search_bm25(doc, queries[1]) FROM big_bm25"),
]


cluster, _ = extension_fixtures("textseek", setup=[SETUP])


@pytest.mark.parametrize("statement", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, statement):
    assert_cancelled(cluster, statement, TIMEOUT_MS)
