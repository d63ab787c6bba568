"""One cluster with quantia per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("quantia")
