"""bucketlink against s3rver, azurite and the GCS stand-in on loopback."""
import psycopg2
import pytest

from conftest import register

PROVIDERS = {
    "s3": ("s3peer", "s3://lake/"),
    "gcs": ("gcspeer", "gcs://lake/"),
    "azure": ("azpeer", "azure://ignored/ignored/"),
}


def notices_and(c, query, params=None):
    conn = c.connect()
    try:
        cur = conn.cursor()
        cur.execute(query, params)
        rows = cur.fetchall() if cur.description else []
        return rows, list(conn.notices)
    finally:
        conn.close()


@pytest.fixture(params=sorted(PROVIDERS))
def store(request):
    request.getfixturevalue({"s3": "s3", "gcs": "gcs", "azure": "azure"}[request.param])
    return request.param


def test_round_trip(pg, store):
    label, base = PROVIDERS[store]
    names = ["logs/2024/a b.txt", "logs/2024/q?x#y&z.bin", "logs/2025/ünï.txt", "top.txt"]
    for i, n in enumerate(names):
        pg.sql("SELECT bucketlink_put(%s, %s, %s)", (base + n, (b"v%d-" % i) + n.encode(), label))
    pg.sql("SELECT bucketlink_put(%s, ''::bytea, %s)", (base + "empty", label))

    for i, n in enumerate(names):
        got = pg.sql("SELECT bucketlink_get(%s, %s)", (base + n, label))[0][0]
        assert bytes(got) == (b"v%d-" % i) + n.encode()
    assert bytes(pg.sql("SELECT bucketlink_get(%s, %s)", (base + "empty", label))[0][0]) == b""
    assert pg.sql("SELECT bucketlink_get_text(%s, %s)", (base + names[2], label)) == \
        [("v2-" + names[2],)]

    listed = pg.sql("SELECT key, size_bytes, last_modified FROM bucketlink_list(%s, %s, 100) "
                    "ORDER BY key", (base + "logs/2024/", label))
    assert listed == [(n, len(n) + 3, None) for n in sorted(names[:2])]
    assert pg.sql("SELECT count(*) FROM bucketlink_list(%s, %s, 100)", (base + "nothing/", label)) \
        == [(0,)]

    pg.sql("SELECT bucketlink_delete(%s, %s)", (base + names[0], label))
    rows, notices = notices_and(pg, "SELECT bucketlink_get(%s, %s)", (base + names[0], label))
    assert rows == [(None,)]
    assert any("HTTP 404" in n for n in notices)

    log = pg.sql("SELECT operation, uri, bytes_transferred, success, error_message "
                 "FROM bucketlink_log ORDER BY id")
    assert log[0] == ("PUT", base + names[0], len(names[0]) + 3, True, None)
    assert ("DELETE", base + names[0], 0, True, None) in log
    assert log[-1] == ("GET", base + names[0], 0, False, None)


def test_secrets_stay_out_of_messages_and_log(pg, azure):
    register(pg, "badsas", "azure", {"account": "devstoreaccount1", "container": "cont",
                                     "sas_token": azure.sas("r") + "&extra=SECRETPART",
                                     "endpoint": f"http://127.0.0.1:{azure.port}"})
    with pytest.raises(psycopg2.Error) as e:
        pg.sql("SELECT bucketlink_put('azure://a/c/x', 'data', 'badsas')")
    assert e.value.pgcode == "58030"
    rows, notices = notices_and(pg, "SELECT bucketlink_get('azure://a/c/nothing', 'badsas')")
    assert rows == [(None,)] and notices
    text = " ".join(notices) + str(e.value) + repr(pg.sql("SELECT * FROM bucketlink_log"))
    assert "?..." in text
    for secret in ("sig=", "SECRETPART", "S3RVER"):
        assert secret not in text


def test_gcs_token_per_call_and_names_encoded(pg, gcs):
    pg.sql("SELECT bucketlink_put('gcs://lake/dir/sub/file 1.txt', 'abc', 'gcspeer'), "
           "bucketlink_put('gcs://lake/dir/x', 'de', 'gcspeer')")
    assert gcs.token_requests == 2
    assert gcs.objects[("lake", "dir/sub/file 1.txt")] == b"abc"
    paths = [p for m, p in gcs.requests if m == "POST" and p.startswith("/upload")]
    assert "name=dir%2Fsub%2Ffile%201.txt" in paths[0]
    assert pg.sql("SELECT key, size_bytes FROM bucketlink_list('gcs://lake/dir/', 'gcspeer') "
                  "ORDER BY 1") == [("dir/sub/file 1.txt", 3), ("dir/x", 2)]
    pg.sql("SELECT bucketlink_get('gcs://lake/dir/sub/file 1.txt', 'gcspeer')")
    gets = [p for m, p in gcs.requests if m == "GET" and "alt=media" in p]
    assert gets[-1] == "/storage/v1/b/lake/o/dir%2Fsub%2Ffile%201.txt?alt=media"
    assert len(gcs.last_jwt.split(".")) == 3
    assert not any(ch in gcs.last_jwt for ch in "+/=")


def test_redirects_are_not_followed(pg, gcs):
    register(pg, "redir", "gcs", {"client_email": gcs.email, "private_key": gcs.pem(),
                                  "endpoint": f"http://127.0.0.1:{gcs.port}/ignored",
                                  "token_uri": f"http://127.0.0.1:{gcs.port}/redirect"})
    rows, notices = notices_and(pg, "SELECT bucketlink_get('gcs://lake/x', 'redir')")
    assert rows == [(None,)]
    assert ("GET", "/elsewhere") not in gcs.requests and ("POST", "/elsewhere") not in gcs.requests


def test_dot_segments_of_a_key_go_out_as_signed(pg, gcs):
    # the stand-in only records the request line here; the path must not be
    # folded, or the signature would cover another name than the one sent
    register(pg, "dots", "s3", {"access_key_id": "a", "secret_access_key": "b",
                                "endpoint": f"http://127.0.0.1:{gcs.port}"})
    pg.sql("SELECT bucketlink_get('s3://lake/a/../b/./c.txt', 'dots')")
    assert ("GET", "/lake/a/../b/./c.txt") in gcs.requests


@pytest.mark.parametrize("provider,config,state,message", [
    ("s3", {"access_key_id": "a", "secret_access_key": "b", "endpoint": "http://192.0.2.1:9000"},
     "22023", "must use https"),
    ("s3", {"access_key_id": "a", "endpoint": "https://127.0.0.1:1"},
     "22023", 'S3 credential is missing "access_key_id" or "secret_access_key"'),
    ("azure", {"account": "x", "container": "c", "endpoint": "http://storage.example.com"},
     "22023", "must use https"),
    ("S3", {"access_key_id": "a", "secret_access_key": "b"}, None, 'unknown provider "S3"'),
], ids=["s3-plain-http", "s3-no-secret", "azure-plain-http", "provider-case"])
def test_refused_before_any_request(pg, provider, config, state, message):
    if provider == "S3":
        # the table refuses such a row; one made by hand still fails cleanly
        pg.sql("ALTER TABLE bucketlink_credentials DROP CONSTRAINT bucketlink_credentials_provider_check")
        pg.sql("INSERT INTO bucketlink_credentials VALUES ('c', 'S3', '{}')")
        state = "22023"
    else:
        register(pg, "c", provider, config)
    for q in ("SELECT bucketlink_get('b/k', 'c')", "SELECT * FROM bucketlink_list('b/k', 'c')"):
        with pytest.raises(psycopg2.Error) as e:
            pg.sql(q)
        assert e.value.pgcode == state and message in str(e.value)
    assert pg.sql("SELECT count(*) FROM bucketlink_log") == [(0,)]


def test_failures_raise(pg):
    # nothing listens here: a listing that could not be made is an error, not an empty set
    from pgcluster import free_port
    port = free_port()
    register(pg, "down", "s3", {"access_key_id": "a", "secret_access_key": "b",
                                "endpoint": f"http://127.0.0.1:{port}"})
    with pytest.raises(psycopg2.Error) as e:
        pg.sql("SELECT * FROM bucketlink_list('s3://b/p/', 'down')")
    assert e.value.pgcode == "58030" and 'listing "s3://b/p/" failed' in str(e.value)
    with pytest.raises(psycopg2.Error) as e:
        pg.sql("SELECT bucketlink_put('s3://b/k', 'x', 'down')")
    assert e.value.pgcode == "58030"
    with pytest.raises(psycopg2.Error) as e:
        pg.sql("SELECT bucketlink_get('s3://b/k', 'missing')")
    assert e.value.pgcode == "P0002"
    pg.sql("SELECT bucketlink_get('s3://b/k', 'down')")
    assert pg.sql("SELECT operation, success, bytes_transferred FROM bucketlink_log") == \
        [("GET", False, 0)]
