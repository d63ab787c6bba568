"""One cluster with shapecheck per test module."""
from pgcluster import extension_fixtures

cluster, conn = extension_fixtures("shapecheck")
