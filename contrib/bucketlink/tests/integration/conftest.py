import json

import pytest

from peers import Azurite, FakeGcs, S3rver


@pytest.fixture
def pg(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION bucketlink")
    return c


def register(c, label, provider, config):
    c.sql("SELECT bucketlink_credential_register(%s, %s, %s::jsonb)",
          (label, provider, json.dumps(config)))


@pytest.fixture
def s3(pg):
    peer = S3rver("lake").start()
    register(pg, "s3peer", "s3", {"access_key_id": S3rver.ACCESS_KEY,
                                  "secret_access_key": S3rver.SECRET_KEY,
                                  "endpoint": f"http://127.0.0.1:{peer.port}"})
    yield peer
    peer.destroy()


@pytest.fixture
def gcs(pg):
    peer = FakeGcs()
    register(pg, "gcspeer", "gcs", {"client_email": peer.email, "private_key": peer.pem(),
                                    "endpoint": f"http://127.0.0.1:{peer.port}",
                                    "token_uri": peer.token_uri})
    yield peer
    peer.destroy()


@pytest.fixture
def azure(pg):
    peer = Azurite().start()
    peer.create_container("cont")
    register(pg, "azpeer", "azure", {"account": Azurite.ACCOUNT, "container": "cont",
                                     "sas_token": peer.sas(),
                                     "endpoint": f"http://127.0.0.1:{peer.port}"})
    yield peer
    peer.destroy()
