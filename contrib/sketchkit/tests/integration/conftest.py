"""One cluster with sketchkit per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("sketchkit")
