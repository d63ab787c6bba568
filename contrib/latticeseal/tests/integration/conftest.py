"""One cluster with latticeseal per test module, and the npm peer."""
import json
import os
import subprocess

import pgcluster
from pgcluster import extension_fixtures, query as q  # noqa: F401 (q: the tests' helper)

HERE = os.path.dirname(os.path.abspath(__file__))

cluster, conn = extension_fixtures("latticeseal")


def noble(ops):
    """Runs a batch of operations through @noble/post-quantum."""
    r = subprocess.run(["node", os.path.join(HERE, "noble_peer.mjs"), pgcluster.node_modules()],
                       input=json.dumps(ops), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)
