"""One cluster with planeshape per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("planeshape")
