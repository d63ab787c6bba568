"""One cluster with modelrun per test module."""
from pgcluster import extension_fixtures, query as q  # noqa: F401 (q: the tests' helper)

cluster, conn = extension_fixtures("modelrun")
