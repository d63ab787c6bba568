"""Shared by fieldtree's tests: the GraphQL reference implementation (npm
graphql) run by node as an oracle."""
import json
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def graphql_ref():
    from pgcluster import node_modules
    modules = node_modules()
    if not os.path.isdir(os.path.join(modules, "graphql")):
        pytest.fail("npm graphql is missing from the test peers; run tools/bootstrap")

    def ask(request):
        r = subprocess.run(["node", os.path.join(HERE, "graphql_ref.js")], input=json.dumps(request),
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, NODE_MODULES=modules))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    return ask
