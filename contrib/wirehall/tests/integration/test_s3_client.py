"""The storage API's S3 client against a real S3-compatible store (s3rver on
loopback, which checks every signature): each action, multipart uploads and
copies, listings that page, batch deletes, the settings that resolve the
target, the masked secret, and the errors a broken or unreachable store
gives. The client is reached through a test module on a server that does not
load the gateway. The peer implements neither server-side part copies nor
the abort and listing of unfinished uploads, so those are not tried here."""
import hashlib
import os
import socket
import time

import psycopg2
import pytest

from s3peer import S3rver, SECRET_KEY

MIB = 1024 * 1024


@pytest.fixture(scope="module")
def store():
    s = S3rver().start()
    yield s
    s.destroy()


@pytest.fixture(scope="module")
def pg(stage, store):
    from pgcluster import Cluster
    # preloaded, so every backend knows the settings as superuser-only ones
    c = Cluster(stage, ("wirehall_s3_test",), store.settings(prefix="pfx")).init()
    c.start()
    c.sql("CREATE EXTENSION wirehall_s3_test")
    yield c
    c.destroy()


_gen = [0]


def reconf(c, settings):
    """Changes settings in the configuration and waits until new sessions see them."""
    _gen[0] += 1
    conn = c.connect()
    cur = conn.cursor()
    for k, v in settings.items():
        if v is None:
            cur.execute(f"ALTER SYSTEM RESET {k}")
        else:
            cur.execute(f"ALTER SYSTEM SET {k} = %s", (v,))
    cur.execute("ALTER SYSTEM SET norvane_test.generation = %s", (str(_gen[0]),))
    cur.execute("SELECT pg_reload_conf()")
    conn.close()
    deadline = time.monotonic() + 30
    while c.sql("SELECT current_setting('norvane_test.generation', true)")[0][0] != str(_gen[0]):
        assert time.monotonic() < deadline, "configuration reload never arrived"
        time.sleep(0.05)


def restore(c, settings):
    reconf(c, {k: None for k in settings})


def q(c, sql, params=None):
    return c.sql(sql, params)


def one(c, sql, params=None):
    return q(c, sql, params)[0][0]


def err(c, sql, params=None):
    with pytest.raises(psycopg2.Error) as e:
        q(c, sql, params)
    return e.value.pgcode, e.value.pgerror.splitlines()[0].split(":  ", 1)[-1]


def test_put_head_get_copy_delete(pg):
    data = os.urandom(100_000)
    # (the peer races removing a directory that a batch empties: keep one key)
    q(pg, "SELECT s3t_put('t1/zz-kept', 'v')")
    etag = one(pg, "SELECT s3t_put('t1/a b+c/\u00e9.bin', %s)", (data,))
    assert etag == '"%s"' % hashlib.md5(data).hexdigest()
    assert one(pg, "SELECT s3t_head('t1/a b+c/\u00e9.bin')") == len(data)
    assert one(pg, "SELECT s3t_head('t1/missing')") is None
    assert bytes(one(pg, "SELECT s3t_get('t1/a b+c/\u00e9.bin', 0, %s)", (len(data),))) == data
    assert bytes(one(pg, "SELECT s3t_get('t1/a b+c/\u00e9.bin', 1000, 10)")) == data[1000:1010]
    assert bytes(one(pg, "SELECT s3t_get('t1/a b+c/\u00e9.bin', 0, 0)")) == b""
    assert err(pg, "SELECT s3t_get('t1/missing', 0, 5)") == ("38000", "object data not found in S3")
    # a range past the end comes back short
    code, msg = err(pg, "SELECT s3t_get('t1/a b+c/\u00e9.bin', 99990, 20)")
    assert code == "38000"

    # (the peer reads the copy source with decodeURI, so no "+" in this key)
    q(pg, "SELECT s3t_put('t1/a \u00e9', %s)", (data,))
    copy = one(pg, "SELECT s3t_copy('t1/a \u00e9', 't1/copy', %s)", (len(data),))
    assert copy.strip('"') == hashlib.md5(data).hexdigest()
    assert bytes(one(pg, "SELECT s3t_get('t1/copy', 0, %s)", (len(data),))) == data

    q(pg, "SELECT s3t_delete_many(ARRAY['t1/copy'])")
    assert one(pg, "SELECT s3t_head('t1/copy')") is None
    # deleting what is not there is fine
    q(pg, "SELECT s3t_delete_many(ARRAY['t1/copy', 't1/a b+c/\u00e9.bin', 't1/a \u00e9', 't1/never'])")
    assert q(pg, "SELECT key FROM s3t_list('t1/', '', 1000)") == [("t1/zz-kept",)]


def test_multipart_put(pg):
    part = one(pg, "SELECT s3t_part_bytes()")
    assert part == 5 * MIB
    # exactly one part size is a single PutObject, one byte more two parts
    single = os.urandom(part)
    assert one(pg, "SELECT s3t_put('t2/single', %s)", (single,)) == '"%s"' % hashlib.md5(single).hexdigest()
    data = os.urandom(part + 1)
    assert one(pg, "SELECT s3t_put('t2/multi', %s)", (data,))
    assert one(pg, "SELECT s3t_head('t2/multi')") == len(data)
    assert bytes(one(pg, "SELECT s3t_get('t2/multi', %s, 2)", (part - 1,))) == data[part - 1:]

    # an object assembled from uploaded parts (the peer has no server-side part copy)
    uid = one(pg, "SELECT s3t_mpu_create('t2/assembled')")
    e1 = one(pg, "SELECT s3t_mpu_part('t2/assembled', %s, 1, %s)", (uid, data[:part]))
    e2 = one(pg, "SELECT s3t_mpu_part('t2/assembled', %s, 2, 'tail&<\"')", (uid,))
    assert one(pg, "SELECT s3t_mpu_complete('t2/assembled', %s, ARRAY[%s, %s])", (uid, e1, e2))
    got = bytes(one(pg, "SELECT s3t_get('t2/assembled', 0, %s)", (part + 7,)))
    assert got == data[:part] + b'tail&<"'


def test_listing_pages_and_batch_delete(pg):
    keys = [f"t3/k{i:04d}" for i in range(1001)] + ["t3/q&<'\"x"]
    # (the peer races removing a directory that a batch empties: keep one key)
    everything = sorted(keys + ["t3/zz-kept"])
    q(pg, "SELECT s3t_put(k, 'v') FROM unnest(%s::text[]) k", (everything,))
    page = q(pg, "SELECT key, truncated FROM s3t_list('t3/', '', 400)")
    assert [k for k, _ in page] == everything[:400] and page[0][1] is True
    last = q(pg, "SELECT key, truncated FROM s3t_list('t3/', %s, 5000)", (page[-1][0],))
    assert [k for k, _ in last] == everything[400:] and last[0][1] is False
    # max-keys is clamped to at least one
    assert len(q(pg, "SELECT * FROM s3t_list('t3/', '', 0)")) == 1
    # modification times are passed through as the store wrote them
    assert one(pg, "SELECT modified::timestamptz > now() - interval '1 hour' FROM s3t_list('t3/', '', 1)")

    q(pg, "SELECT s3t_delete_many(%s::text[])", (keys,))
    assert q(pg, "SELECT key FROM s3t_list('t3/', '', 1000)") == [("t3/zz-kept",)]


def test_key_prefix_and_target_settings(pg, store):
    cases = [
        ({"wirehall.storage_s3_prefix": "a/b"}, "a/b/"),
        ({"wirehall.storage_s3_prefix": "a/b/"}, "a/b/"),
        ({"wirehall.storage_s3_prefix": ""}, ""),
        ({"wirehall.storage_s3_prefix": "/a"}, "invalid wirehall.storage_s3_prefix"),
        ({"wirehall.storage_s3_prefix": "a//b"}, "invalid wirehall.storage_s3_prefix"),
        ({"wirehall.storage_s3_prefix": "a/../b"}, "invalid wirehall.storage_s3_prefix"),
        ({"wirehall.storage_s3_prefix": "a\\b"}, "invalid wirehall.storage_s3_prefix"),
        ({"wirehall.storage_s3_prefix": "a b"}, "invalid wirehall.storage_s3_prefix"),
        ({"wirehall.storage_s3_url_style": "virtual"}, "pfx/"),
        ({"wirehall.storage_s3_bucket": ""}, "set wirehall.storage_s3_bucket"),
        ({"wirehall.storage_s3_bucket": "a/b"}, "invalid wirehall.storage_s3_bucket"),
        ({"wirehall.storage_s3_region": "us/east"}, "invalid wirehall.storage_s3_region"),
        ({"wirehall.storage_s3_endpoint": "ftp://x"},
         "wirehall.storage_s3_endpoint must start with http:// or https://"),
        ({"wirehall.storage_s3_endpoint": "http://user@127.0.0.1:1"},
         "invalid wirehall.storage_s3_endpoint"),
        ({"wirehall.storage_s3_endpoint": "http://127.0.0.1:1/p?x=1"},
         "invalid wirehall.storage_s3_endpoint"),
        ({"wirehall.storage_s3_endpoint": "http://"}, "invalid wirehall.storage_s3_endpoint"),
        ({"wirehall.storage_s3_endpoint": "http://bad!host"},
         "invalid host in wirehall.storage_s3_endpoint"),
        ({"wirehall.storage_s3_endpoint": "HTTP://127.0.0.1:9/"}, "pfx/"),
        ({"wirehall.storage_s3_access_key_id": "a/b"}, "invalid wirehall.storage_s3_access_key_id"),
        ({"wirehall.storage_s3_access_key_id": "", "wirehall.storage_s3_secret_access_key": ""},
         "set wirehall.storage_s3_access_key_id and storage_s3_secret_access_key "
         "(or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)"),
    ]
    try:
        for conf, want in cases:
            reconf(pg, conf)
            try:
                got = one(pg, "SELECT s3t_check_ready()")
            except psycopg2.Error as e:
                assert e.pgcode == "F0000", conf
                got = e.pgerror.splitlines()[0].split("S3 storage is not configured: ", 1)[-1]
            restore(pg, conf)
            assert got == want, conf
    finally:
        restore(pg, {k: None for conf, _ in cases for k in conf})


def test_secret_is_masked_and_survives_reload(pg):
    for name in ("wirehall.storage_s3_secret_access_key", "wirehall.storage_s3_session_token"):
        assert one(pg, f"SHOW {name}") == "********"
        assert one(pg, "SELECT current_setting(%s)", (name,)) == "********"
        assert q(pg, "SELECT setting FROM pg_settings WHERE name = %s", (name,)) == []
    assert not [r for r in q(pg, "SHOW ALL") if r[0] == "wirehall.storage_s3_secret_access_key"]
    q(pg, "CREATE ROLE s3_reader LOGIN")
    try:
        conn = pg.connect(user="s3_reader")
        cur = conn.cursor()
        for name in ("wirehall.storage_s3_secret_access_key", "wirehall.storage_s3_access_key_id"):
            with pytest.raises(psycopg2.Error) as e:
                cur.execute(f"SHOW {name}")
            assert e.value.pgcode == "42501"
        conn.close()
    finally:
        q(pg, "DROP ROLE s3_reader")
    # the real value still signs after the configuration is read again
    pg.reload()
    assert one(pg, "SELECT s3t_put('t4/after-reload', 'x')")
    assert one(pg, "SHOW wirehall.storage_s3_secret_access_key") == "********"


def test_store_errors_name_no_credentials(pg, store):
    conf = {"wirehall.storage_s3_access_key_id": "NOSUCHKEY",
            "wirehall.storage_s3_secret_access_key": "not-the-secret"}
    reconf(pg, conf)
    try:
        code, msg = err(pg, "SELECT s3t_put('t5/x', 'data')")
    finally:
        restore(pg, conf)
    assert (code, msg) == ("38000", "S3 PutObject failed: HTTP 403 InvalidAccessKeyId: The AWS "
                           "Access Key Id you provided does not exist in our records.")

    # a store that accepts the connection and never answers is cut off by the time-out
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    conf = {"wirehall.storage_s3_endpoint": "http://127.0.0.1:%d" % silent.getsockname()[1],
            "wirehall.storage_s3_timeout": "1000"}
    reconf(pg, conf)
    try:
        code, msg = err(pg, "SELECT s3t_head('t5/x')")
    finally:
        restore(pg, conf)
        silent.close()
    assert code == "08006" and msg.startswith("S3 HEAD request failed: ")


def test_unreachable_store(pg, store):
    store.stop()
    try:
        code, msg = err(pg, "SELECT s3t_put('t6/x', 'data')")
        assert code == "08006" and msg.startswith("S3 PUT request failed: ")
        assert SECRET_KEY not in msg
    finally:
        store.start()
    assert one(pg, "SELECT s3t_put('t6/x', 'data')")
