"""The nemra package as built: its tests import it from the build tree
(<build>/python), and run subprocesses against the same directory."""
import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("NORVANE_BUILD_DIR") or os.path.join(REPO, "build")
if not os.path.isabs(BUILD):
    BUILD = os.path.join(REPO, BUILD)
PYTHON_DIR = os.path.join(BUILD, "python")
sys.path.insert(0, PYTHON_DIR)


@pytest.fixture(scope="session")
def python_dir():
    return PYTHON_DIR
