"""The authentication service over real HTTP: a cluster with the gateway and
idgate preloaded and the extension created, and a small JSON client for
/auth/v1 and /rest/v1."""
import http.client
import json
import time
import urllib.parse

from pgcluster import Cluster, free_port

SECRET = "auth-service-test-secret-0123456789abcdef"


def auth_gateway(stage, conf=None):
    port = free_port()
    settings = {
        "wirehall.port": port,
        "wirehall.listen_address": "127.0.0.1",
        "wirehall.jwt_secret": SECRET,
        "wirehall.jwt_roles": "anon, authenticated",
        "wirehall.default_role": "anon",
        "wirehall.rest_schemas": "api",
        "idgate.mail_interval": 1,
    }
    settings.update(conf or {})
    c = Cluster(stage, ("wirehall", "idgate"), settings).init().start()
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.sql("CREATE EXTENSION idgate CASCADE")
    return c


class Answer:
    def __init__(self, status, headers, raw):
        self.status, self.headers, self.raw = status, headers, raw
        try:
            self.json = json.loads(raw) if raw else None
        except ValueError:
            self.json = None

    def __repr__(self):
        return f"<{self.status} {self.raw[:300]!r}>"


def call(c, method, path, body=None, headers=None, token=None, form=False):
    """One request; body: a dict (JSON, or form fields with form=True), or
    raw bytes/text sent as they are."""
    hdrs = {}
    if isinstance(body, dict):
        if form:
            body = urllib.parse.urlencode(body)
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            body = json.dumps(body)
            hdrs["Content-Type"] = "application/json"
    if token:
        hdrs["Authorization"] = "Bearer " + token
    hdrs.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", c.http_port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def auth(c, method, sub, body=None, **kw):
    return call(c, method, "/auth/v1" + sub, body, **kw)


def sign_up(c, email, password="correct horse battery", **extra):
    return auth(c, "POST", "/signup", {"email": email, "password": password, **extra})


def sign_in(c, email, password="correct horse battery"):
    return auth(c, "POST", "/token?grant_type=password", {"email": email, "password": password})


def refresh(c, token):
    return auth(c, "POST", "/token?grant_type=refresh_token", {"refresh_token": token})


def wait_until(fn, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"never true: {what}")
        time.sleep(0.1)
