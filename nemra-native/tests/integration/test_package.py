"""The installed package: what `cmake --install` puts into the site
directory imports as nemra with its three native modules."""
import glob
import os
import subprocess
import sys

import pytest


def test_installed_package_imports():
    stage = os.environ.get("NORVANE_STAGE")
    if not stage:
        pytest.skip("runs against the harness's staged install")
    inits = glob.glob(os.path.join(stage, "**", "nemra", "__init__.py"), recursive=True)
    assert len(inits) == 1, inits
    site = os.path.dirname(os.path.dirname(inits[0]))
    code = ("import nemra, nemra._gradcore as g, nemra._dimcore as d, nemra._arraycore as a;"
            "print(nemra.__file__, g.Variable, d.Quantity, a.Tensor)")
    out = subprocess.run([sys.executable, "-c", code], env={"PYTHONPATH": site}, capture_output=True,
                         text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(inits[0])
