"""Users who share a role: every signed-in user of the gateway runs as the
role authenticated, so what keeps one user's objects, links and function
state from another is the token's subject. Two users, u1 and u2, against
blobhall's shipped policies and one gateway worker:

- u2 writes, moves and copies nothing into u1's buckets, and learns nothing
  about the names held there;
- active content in a public bucket is not served inline from the
  gateway's origin unless the bucket's owner lists its type;
- a signed URL reaches only the object it was issued for;
- an edge function's JavaScript state never passes from u1's calls to u2's;
- SQL an edge function runs ends with the function's time limit and does
  not hold the worker's other requests past it."""
import http.client
import json
import os
import threading

import jwt
import pytest

from httpwire import gateway, hs256_token
from pgcluster import missing_dependency

SECRET = "wirehall-shared-role-secret-0123456789abcdef"
U1 = "6f1c1d7e-1111-4a4a-8b8b-0000000000a1"
U2 = "6f1c1d7e-2222-4a4a-8b8b-0000000000a2"
USERS = {"u1": U1, "u2": U2}
RLS = 'new row violates row-level security policy for table "objects"'

SETUP = """
CREATE EXTENSION blobhall;
CREATE EXTENSION wirehall;
INSERT INTO storage.buckets (id, name, owner_id, public) VALUES
    ('pub', 'pub', '%(u1)s', true), ('priv', 'priv', '%(u1)s', false),
    ('u2b', 'u2b', '%(u2)s', false);
CREATE SCHEMA fn;
GRANT USAGE ON SCHEMA fn TO anon, authenticated;
""" % {"u1": U1, "u2": U2}

# A naive deep merge of the request's JSON into a fresh object: a body with
# "__proto__" reaches Object.prototype of the context it runs in.
SETUP_JS = r"""
CREATE EXTENSION edgescript;
CREATE FUNCTION fn.remember(request jsonb) RETURNS jsonb LANGUAGE js AS $js$
    function merge(t, s) {
        for (const k in s) {
            if (s[k] && typeof s[k] === 'object') {
                if (!t[k]) t[k] = {};
                merge(t[k], s[k]);
            } else {
                t[k] = s[k];
            }
        }
        return t;
    }
    globalThis.seen = globalThis.seen || [];
    globalThis.seen.push(request.claims.sub ?? null);
    if (typeof request.body === 'string') merge({}, JSON.parse(request.body));
    return {seen: globalThis.seen, isAdmin: ({}).isAdmin === true};
$js$;
CREATE FUNCTION fn.sleepy(request jsonb) RETURNS text LANGUAGE js AS $js$
    if (request.query.catch === undefined)
        return JSON.stringify(sql`SELECT pg_catalog.pg_sleep(120)`);
    try {
        db.query('SELECT pg_catalog.pg_sleep(120)');
    } catch (e) {
        globalThis.caught = e.sqlstate;
    }
    return 'finished after ' + globalThis.caught;
$js$;
CREATE FUNCTION fn.quick(request jsonb) RETURNS jsonb LANGUAGE js AS $js$
    return sql`SELECT 1 AS one`;
$js$;
"""


def token(user, role="authenticated"):
    return hs256_token(SECRET, USERS[user], role)


def call(c, method, path, user=None, body=None, headers=None, timeout=60):
    hdrs = dict(headers or {})
    if user is not None:
        hdrs["Authorization"] = "Bearer " + token(user)
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
        hdrs.setdefault("Content-Type", "application/json")
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def storage(c, method, route, user=None, body=None, headers=None):
    return call(c, method, "/storage/v1/" + route, user, body, headers)


def upload(c, user, key, data=b"x", ctype="text/plain", upsert=False):
    h = {"Content-Type": ctype}
    if upsert:
        h["x-upsert"] = "true"
    return storage(c, "POST", "object/" + key, user, data, h)


def error_of(out):
    b = json.loads(out)
    return int(b["statusCode"]), b["code"], b["message"]


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {
        "wirehall.default_role": "anon",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "authenticated, anon",
        "wirehall.storage_backend": "database",
        "wirehall.functions_schema": "fn",
        "wirehall.workers": 1,
        "edgescript.time_limit": "2s",
    })
    try:
        c.sql(SETUP)
        c.has_js = os.path.exists(os.path.join(stage.sharedir, "extension", "edgescript.control"))
        if c.has_js:
            c.sql(SETUP_JS)
        yield c
    finally:
        c.destroy()


@pytest.fixture
def clean(gw):
    gw.sql("DELETE FROM storage.objects WHERE bucket_id IN ('pub', 'priv', 'u2b'); "
           "DELETE FROM storage.object_blobs; "
           "UPDATE storage.buckets SET allowed_mime_types = NULL")
    return gw


@pytest.fixture
def js(gw):
    if not gw.has_js:
        missing_dependency("edgescript is not built")
    return gw


def test_a_user_writes_only_into_buckets_it_owns(clean):
    c = clean
    assert upload(c, "u1", "pub/u1/page.html", b"<p>u1</p>", "text/html")[0] == 200
    assert upload(c, "u1", "priv/u1/secret.txt", b"u1 secret")[0] == 200
    assert upload(c, "u2", "u2b/mine.txt", b"u2's")[0] == 200
    refused = [
        ("POST", "object/pub/u1/evil.html", b"<script>", {"Content-Type": "text/html"}),
        ("POST", "object/priv/u1/evil.txt", b"planted", {"Content-Type": "text/plain"}),
        ("POST", "object/priv/u1/evil.txt", b"planted",
         {"Content-Type": "text/plain", "x-upsert": "true"}),
        ("POST", "object/move", {"bucketId": "u2b", "sourceKey": "mine.txt",
                                 "destinationBucket": "priv", "destinationKey": "u1/moved.txt"},
         None),
        ("POST", "object/copy", {"bucketId": "u2b", "sourceKey": "mine.txt",
                                 "destinationBucket": "pub", "destinationKey": "u1/copy.txt"},
         None),
    ]
    for method, route, body, headers in refused:
        st, _, out = storage(c, method, route, "u2", body, headers)
        assert (st, error_of(out)[:2]) == (403, (403, "AccessDenied")), (route, out)
    # u2's own object stayed where it was, and nothing of u2's is in u1's buckets
    assert c.sql("SELECT bucket_id, name FROM storage.objects WHERE owner_id = %s", (U2,)) == [
        ("u2b", "mine.txt")]
    st, _, out = storage(c, "GET", "object/public/pub/u1/page.html")
    assert (st, out) == (200, b"<p>u1</p>")


def test_a_hidden_name_answers_as_a_free_one(clean):
    """Held or free, a name in a bucket u2 may not write gets the same
    refusal; so does a signed upload URL, with or without upsert."""
    c = clean
    assert upload(c, "u1", "priv/u1/secret.txt", b"u1 secret")[0] == 200
    for upsert in (False, True):
        held = upload(c, "u2", "priv/u1/secret.txt", b"guess", upsert=upsert)
        free = upload(c, "u2", "priv/u1/free.txt", b"guess", upsert=upsert)
        assert (held[0], held[2]) == (free[0], free[2]) == (403, held[2])
        assert error_of(held[2]) == (403, "AccessDenied", RLS)
        hdrs = {"x-upsert": "true"} if upsert else {}
        held = storage(c, "POST", "object/upload/sign/priv/u1/secret.txt", "u2", b"", hdrs)
        free = storage(c, "POST", "object/upload/sign/priv/u1/free.txt", "u2", b"", hdrs)
        assert (held[0], held[2]) == (free[0], free[2]), (held, free)
        assert error_of(held[2]) == (403, "AccessDenied", RLS)
    # in a bucket a policy opens to every subject, a name held by another
    # subject's hidden object is refused the same way, not as a duplicate
    c.sql("CREATE POLICY open_u2b ON storage.objects FOR INSERT TO authenticated "
          "WITH CHECK (bucket_id = 'u2b' AND owner_id = storage.request_subject())")
    try:
        assert upload(c, "u2", "u2b/taken.txt", b"u2's")[0] == 200
        c.sql("UPDATE storage.buckets SET owner_id = NULL WHERE id = 'u2b'")
        st, _, out = upload(c, "u1", "u2b/taken.txt", b"u1's")
        assert (st, error_of(out)) == (403, (403, "AccessDenied", RLS))
        assert upload(c, "u1", "u2b/other.txt", b"u1's")[0] == 200
        # a name the writer can see is a duplicate, as before
        st, _, out = upload(c, "u1", "u2b/other.txt", b"again")
        assert error_of(out)[:2] == (409, "Duplicate")
    finally:
        c.sql(f"DROP POLICY open_u2b ON storage.objects; "
              f"UPDATE storage.buckets SET owner_id = '{U2}' WHERE id = 'u2b'")


ACTIVE = [
    # (name, content type, allowed types of the bucket, disposition)
    ("page.html", "text/html", None, "attachment"),
    ("page.html", "text/html; charset=utf-8", ["text/*"], "attachment"),
    ("page.html", "text/html", ["text/html"], "inline"),
    ("pic.svg", "image/svg+xml", ["image/*"], "attachment"),
    ("feed.xml", "application/atom+xml", None, "attachment"),
    ("app.js", "text/javascript", None, "attachment"),
    ("note.txt", "text/plain", None, "inline"),
    ("pic.png", "image/png", None, "inline"),
]


@pytest.mark.parametrize("name,ctype,allowed,disposition", ACTIVE)
def test_active_content_is_not_served_inline(clean, name, ctype, allowed, disposition):
    c = clean
    assert upload(c, "u1", "pub/" + name, b"<x/>", ctype)[0] == 200
    if allowed is not None:
        c.sql("UPDATE storage.buckets SET allowed_mime_types = %s WHERE id = 'pub'", (allowed,))
    for route in ("object/public/pub/", "object/authenticated/pub/"):
        st, h, out = storage(c, "GET", route + name, "u2")
        assert (st, out) == (200, b"<x/>")
        assert h["content-disposition"].split(";")[0] == disposition, (route, h)
        assert h["x-content-type-options"] == "nosniff"


def test_signed_url_reaches_only_its_object(clean):
    c = clean
    assert upload(c, "u1", "priv/u1/secret.txt", b"first")[0] == 200
    st, _, out = storage(c, "POST", "object/sign/priv/u1/secret.txt", "u1", {"expiresIn": 3600})
    assert st == 200, out
    url = "/storage/v1" + json.loads(out)["signedURL"]
    assert call(c, "GET", url)[2] == b"first"
    # replacing the object in place keeps it the same object
    assert upload(c, "u1", "priv/u1/secret.txt", b"second", upsert=True)[0] == 200
    assert call(c, "GET", url)[2] == b"second"
    assert storage(c, "DELETE", "object/priv/u1/secret.txt", "u1")[0] == 200
    assert upload(c, "u1", "priv/u1/secret.txt", b"someone else's now")[0] == 200
    st, _, out = call(c, "GET", url)
    assert (st, error_of(out)) == (404, (404, "NoSuchKey", "Object not found"))
    # the many-paths form binds each link alike
    st, _, out = storage(c, "POST", "object/sign/priv", "u1",
                         {"expiresIn": 3600, "paths": ["u1/secret.txt"]})
    many = "/storage/v1" + json.loads(out)[0]["signedURL"]
    assert call(c, "GET", many)[2] == b"someone else's now"
    storage(c, "DELETE", "object/priv/u1/secret.txt", "u1")
    upload(c, "u1", "priv/u1/secret.txt", b"third")
    assert call(c, "GET", many)[0] == 404

    # a link issued before links named their object reaches only an object
    # no younger than itself
    created = c.sql("SELECT floor(extract(epoch FROM created_at))::bigint FROM storage.objects "
                    "WHERE bucket_id = 'priv' AND name = 'u1/secret.txt'")[0][0]
    for iat, status in ((created - 10, 404), (created + 1, 200)):
        old = jwt.encode({"url": "priv/u1/secret.txt", "typ": "storage-url", "iat": iat,
                          "exp": iat + 86400 * 365}, "wirehall-storage-signed-url:" + SECRET,
                         algorithm="HS256")
        st, _, out = call(c, "GET", "/storage/v1/object/sign/priv/u1/secret.txt?token=" + old)
        assert st == status, out


def test_function_state_stays_with_its_caller(js):
    c = js
    poison = json.dumps({"__proto__": {"isAdmin": True}})

    def remember(user, body=None):
        st, _, out = call(c, "POST", "/functions/v1/remember", user, body or "{}",
                          {"Content-Type": "text/plain"})
        assert st == 200, out
        return json.loads(out)

    # the same caller keeps its context: its own state and its own pollution
    assert remember("u1", poison) == {"seen": [U1], "isAdmin": True}
    assert remember("u1") == {"seen": [U1, U1], "isAdmin": True}
    # another subject of the same role sees neither
    assert remember("u2") == {"seen": [U2], "isAdmin": False}
    assert remember(None) == {"seen": [None], "isAdmin": False}
    assert remember("u1") == {"seen": [U1], "isAdmin": False}


@pytest.mark.parametrize("target", ["/functions/v1/sleepy", "/functions/v1/sleepy?catch"])
def test_function_sql_ends_with_the_time_limit(js, target):
    """A 120 s statement in a function with a 2 s limit ends with the
    limit's error, also when the script tries to catch the statement's; a
    request queued behind it on the one worker answers once it ends."""
    c = js
    done = {}

    def slow():
        done["slow"] = call(c, "GET", target, "u1", timeout=60)

    t = threading.Thread(target=slow)
    t.start()
    try:
        st, _, out = call(c, "GET", "/functions/v1/quick", "u2", timeout=60)
        assert (st, json.loads(out)) == (200, [{"one": 1}])
    finally:
        t.join(90)
    assert not t.is_alive(), "the function outlived its limit"
    st, _, out = done["slow"]
    assert st == 503, out
    body = json.loads(out)
    assert body["sqlstate"] == "57014"
    assert 'JavaScript function "fn.sleepy" exceeded the time limit of 2000 ms' in body["error"]
    # nothing of the statement's cancel reaches the next request
    assert call(c, "GET", "/functions/v1/quick", "u1")[0] == 200
