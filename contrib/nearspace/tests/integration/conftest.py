"""One cluster with nearspace per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("nearspace")
