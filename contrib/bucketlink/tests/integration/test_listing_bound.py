"""A listing keeps no more entries than the caller asked for, however many a
store sends back: a short answer body of many tiny entries must not become
gigabytes of kept entries (an address-space-limited cluster turns such a
runaway into an error instead of the kernel's killer)."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from conftest import register
from memlimit import limited_cluster

ENTRIES = 1_200_000
MAX_KEYS = 3


def s3_body():
    items = "".join(f"<Contents><Key>k{i}</Key></Contents>" for i in range(ENTRIES))
    return f"<ListBucketResult>{items}</ListBucketResult>".encode()


def azure_body():
    items = "".join(f"<Blob><Name>k{i}</Name></Blob>" for i in range(ENTRIES))
    return f"<EnumerationResults><Blobs>{items}</Blobs></EnumerationResults>".encode()


def gcs_body():
    return json.dumps({"items": [{"name": f"k{i}"} for i in range(ENTRIES)]}).encode()


def gcs_config():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return {"client_email": "lister@test.iam.gserviceaccount.com", "private_key": pem}


# (provider, config beyond the endpoint, uri, answer body)
CASES = [
    ("s3", {"access_key_id": "a", "secret_access_key": "s"}, "s3://lake/", s3_body),
    ("azure", {"account": "acct", "container": "cont", "sas_token": "sv=1&sig=x"},
     "azure://acct/cont/", azure_body),
    ("gcs", gcs_config, "gcs://lake/", gcs_body),
]


@pytest.fixture
def oversending_store():
    """A store whose every answer is the body the test set, whatever was
    asked; a token request (a POST) gets a token."""
    state = {"body": b""}

    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(state["body"])))
            self.end_headers()
            self.wfile.write(state["body"])

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = b'{"access_token": "t", "expires_in": 3600, "token_type": "Bearer"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv.server_address[1], state
    srv.shutdown()


@pytest.fixture(scope="module")
def cluster(stage):
    c = limited_cluster(stage, "bucketlink")
    yield c
    c.destroy()


@pytest.mark.parametrize("provider,config,uri,body", CASES, ids=[c[0] for c in CASES])
def test_listing_keeps_at_most_max_keys(cluster, oversending_store, provider, config, uri, body):
    port, state = oversending_store
    state["body"] = body()
    label = f"over_{provider}"
    endpoint = f"http://127.0.0.1:{port}"
    config = config() if callable(config) else config
    if provider == "gcs":
        config = dict(config, token_uri=endpoint + "/token")
    register(cluster, label, provider, dict(config, endpoint=endpoint))
    rows = cluster.sql("SELECT key FROM bucketlink_list(%s, %s, %s)", (uri, label, MAX_KEYS))
    assert [r[0] for r in rows] == [f"k{i}" for i in range(MAX_KEYS)]
