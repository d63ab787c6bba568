"""The README's "Try it" commands, as written, against a server set up as
`make run` sets one up (the gateway's port and the server's port are this
test's own): they must work with nothing but the suite itself installed."""
import json
import os
import re
import subprocess

import pytest

from pgcluster import Cluster, _chown_for_server, free_port, missing_dependency

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# what `make run` (tools/run-local) sets up that the commands rely on
SETUP = r"""
CREATE EXTENSION wirehall;
CREATE EXTENSION blobhall;
CREATE SCHEMA functions;
GRANT USAGE ON SCHEMA functions TO anon;
"""


def readme_blocks():
    """The indented command blocks from "Try it" up to the table of what
    answers where, in order."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    start = text.index("Try it after `make run`")
    end = text.index("What answers where after `make run`", start)
    blocks = []
    for block in re.findall(r"(?:^    .*\n|^\n)+", text[start:end], re.M):
        lines = [line[4:] for line in block.splitlines() if line.strip()]
        if lines:
            blocks.append("\n".join(lines) + "\n")
    return blocks


@pytest.fixture(scope="module")
def server(stage):
    if not (os.path.exists(os.path.join(stage.libdir, "wirehall.so")) and
            os.path.exists(os.path.join(stage.sharedir, "extension", "blobhall.control"))):
        missing_dependency("the README's commands need wirehall and blobhall built")
    port = free_port()
    c = Cluster(stage, ("wirehall",), {
        "wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
        "wirehall.default_role": "anon", "wirehall.functions_schema": "functions",
        "wirehall.jwt_secret": "readme-secret-0123456789abcdef0123456789",
    }).init()
    try:
        root = os.path.join(c.base, "storage")
        os.mkdir(root)
        _chown_for_server(root)
        c.set_conf({"wirehall.storage_path": root})
        c.start()
        c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
        c.sql(SETUP)
        c.http_port = port
        yield c
    finally:
        c.destroy()


def run_block(server, block):
    script = block.replace("127.0.0.1:8432", f"127.0.0.1:{server.http_port}")
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=REPO,
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, NORVANE_PGPORT=str(server.port),
                                PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
    assert r.returncode == 0, script + r.stderr
    # psql's command tags, then what curl printed
    return r.stdout.splitlines()[-1]


def test_try_it_works_as_written(server):
    blocks = readme_blocks()
    assert len(blocks) == 3, blocks
    # a table through the data API
    assert json.loads(run_block(server, blocks[0])) == [{"id": 1, "body": "hello"}]
    # a bucket, made with a service_role token
    assert json.loads(run_block(server, blocks[1])) == {"name": "pictures"}
    assert server.sql("SELECT name FROM storage.buckets") == [("pictures",)]
    # a function choosing its status and content type
    assert run_block(server, blocks[2]) == "<p>hello me</p>"
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                          f"http://127.0.0.1:{server.http_port}/functions/v1/hello"],
                         capture_output=True, text=True, timeout=60).stdout
    assert out == "201 text/html"
