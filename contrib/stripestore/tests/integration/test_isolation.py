"""Concurrency outcomes of columnar tables are those of heap tables: every
isolation spec runs once against heap and once against columnar tables,
through the server's isolation tester, and the two outputs must agree."""
import glob
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SPECS = sorted(glob.glob(os.path.join(HERE, "..", "isolation", "*.spec")))


def isolationtester():
    import pgcluster
    libdir = pgcluster.pg_config("--pkglibdir")
    return os.path.join(libdir, "pgxs", "src", "test", "isolation", "isolationtester")


def run_spec(cluster, spec_text, am, db):
    cluster.sql(f"CREATE DATABASE {db}")
    cluster.sql("CREATE EXTENSION stripestore", dbname=db)
    r = subprocess.run([isolationtester(), cluster.dsn(db)], input=spec_text.replace("@AM@", am),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr + r.stdout
    return r.stdout


@pytest.mark.parametrize("spec", SPECS, ids=[os.path.basename(s)[:-5] for s in SPECS])
def test_same_outcomes_as_heap(cluster, spec):
    text = open(spec).read()
    name = os.path.basename(spec)[:-5]
    heap = run_spec(cluster, text, "heap", f"iso_{name}_heap")
    col = run_spec(cluster, text, "columnar", f"iso_{name}_col")
    assert col == heap
