"""What the storage API's tests share: the gateway on either backend (one
cluster per test module), the tokens of two users, a request helper and
ways to look at the stored rows and bytes.

The schema is storage_fixture.sql: users own their rows through the token's
subject; "pub" is public, "img" takes images of at most 16 bytes."""
import http.client
import json
import os
import re
import shutil
import sys

import pytest

from httpwire import gateway, hs256_token
from pgcluster import _chown_for_server

SECRET = "wirehall-storage-secret-0123456789abcdef"
ALICE = "6f1c1d7e-1111-4a4a-8b8b-000000000001"
BOB = "6f1c1d7e-2222-4a4a-8b8b-000000000002"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "storage_fixture.sql")
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def token(sub, role="authenticated"):
    return hs256_token(SECRET, sub, role)


USERS = {"alice": ALICE, "bob": BOB}


def restart(c, conf):
    """Restarts with new settings and waits for this start's listening line."""
    line = r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % c.http_port
    seen = len(re.findall(line, c.log_text()))
    c.set_conf(conf)
    c.restart()
    c.wait_for_log(r"(?s)(?:%s.*?){%d}" % (line, seen + 1))


@pytest.fixture(scope="module", params=["file", "database"])
def gw(request, stage):
    backend = request.param
    c = gateway(stage, {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
        "wirehall.storage_backend": backend,
    })
    try:
        root = os.path.join(c.base, "objects")
        os.mkdir(root)
        _chown_for_server(root)
        restart(c, {"wirehall.storage_path": root})
        with open(FIXTURE) as f:
            c.sql(f.read())
        c.backend = backend
        c.root = os.path.join(root, str(c.sql(
            "SELECT oid FROM pg_database WHERE datname = current_database()")[0][0]))
        yield c
    finally:
        c.destroy()


@pytest.fixture
def clean(gw, request):
    gw.sql("DELETE FROM storage.objects; DELETE FROM storage.object_blobs")
    if os.path.isdir(gw.root):
        shutil.rmtree(gw.root)
    yield gw
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        sys.stderr.write(f"\n--- server log ---\n{gw.log_text()[-4000:]}\n")


def send(c, method, path, headers=None, body=None, user="alice"):
    hdrs = dict(headers or {})
    if user is not None and user in USERS:
        hdrs["Authorization"] = "Bearer " + token(USERS[user])
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
        hdrs.setdefault("Content-Type", "application/json")
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=30)
    try:
        conn.request(method, "/storage/v1/" + path, body=body, headers=hdrs)
        r = conn.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        conn.close()


def error_of(status, body):
    b = json.loads(body)
    assert list(b) == ["statusCode", "code", "error", "message"], b
    assert b["statusCode"] == str(status) and b["error"] == b["code"]
    return b["code"], b["message"]


def put(c, name, data=b"hello", ctype="text/plain", user="alice", bucket="docs", headers=None):
    h = {"Content-Type": ctype}
    h.update(headers or {})
    st, _, body = send(c, "POST", f"object/{bucket}/{name}", h, data, user)
    assert st == 200, body
    return json.loads(body)["Id"]


def row(c, bucket, name):
    r = c.sql("SELECT id::text, version, metadata, user_metadata, owner::text, owner_id "
              "FROM storage.objects WHERE bucket_id = %s AND name = %s", (bucket, name))
    return r[0] if r else None


def stored_bytes(c, oid, version):
    """The bytes of one version where the backend keeps them, or None."""
    if c.backend == "file":
        p = os.path.join(c.root, oid[:2], oid, version)
        return open(p, "rb").read() if os.path.exists(p) else None
    r = c.sql("SELECT data FROM storage.object_blobs WHERE object_id = %s AND version = %s",
              (oid, version))
    return bytes(r[0][0]) if r else None


def tree_files(c):
    out = []
    for d, _, files in os.walk(c.root):
        out += [os.path.relpath(os.path.join(d, f), c.root) for f in files]
    return sorted(out)


def blob_count(c):
    if c.backend == "file":
        return len(tree_files(c))
    return c.sql("SELECT count(*) FROM storage.object_blobs")[0][0]
