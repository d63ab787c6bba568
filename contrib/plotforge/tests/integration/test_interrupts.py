"""A chart whose drawing grows with rows x series x label length gives way to
a cancel. Each chart below would outgrow the largest text value after seconds
of drawing (54000; plotforge.max_chart_size is raised to that size here);
under a short statement_timeout it must end with 57014 instead, long before
that. The rows are few, so reading them is quick and the limit falls inside
the drawing."""
import pytest
from cancelling import assert_cancelled
from pgcluster import extension_fixtures

TIMEOUT_MS = 1000
SERIES = 100
SETUP = """
CREATE TABLE long_labels AS
  SELECT repeat('x', 20000) || i AS label, i AS v FROM generate_series(1, 1000) i
"""
QUERY = "SELECT label" + ", v" * SERIES + " FROM long_labels"
# every series draws every row's label: 1000 x 100 x 20 kB, twice the largest value
CASES = [
    ("bar", f"SELECT length(chart_bar('{QUERY}'))"),
    ("line", f"SELECT length(chart_line('{QUERY}'))"),
]


# the largest bound there is: the drawing, not the bound, must be what takes long
MAX_BOUND = "ALTER DATABASE postgres SET plotforge.max_chart_size = '1048575kB'"

cluster, _ = extension_fixtures("plotforge", setup=[SETUP, MAX_BOUND])


@pytest.mark.parametrize("statement", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, statement):
    assert_cancelled(cluster, statement, TIMEOUT_MS)
