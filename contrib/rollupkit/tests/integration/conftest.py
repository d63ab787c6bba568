"""One cluster with rollupkit per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("rollupkit")
