"""HTTP/1.1 on the wire: framing and limits of request heads and bodies,
keep-alive decisions, pipelining, HEAD, OPTIONS and the response writer,
with raw request bytes and with curl."""
import json
import socket
import subprocess

import pytest

from httpwire import Conn, Sender, gateway, request, still_open

LIMIT_KB = 64


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.max_body_size": LIMIT_KB, "wirehall.rpc_schemas": "api",
                        "wirehall.default_role": "web"})
    c.sql("CREATE ROLE web")
    c.sql("CREATE SCHEMA api")
    c.sql("GRANT USAGE ON SCHEMA api TO web")
    c.sql("CREATE FUNCTION api.echo(t text) RETURNS text LANGUAGE sql AS 'SELECT t'")
    yield c
    c.destroy()


def post_echo(body, extra=b""):
    return (b"POST /rpc/echo HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n" + body)


def with_length(body, extra=b""):
    return post_echo(body, b"Content-Length: %d\r\n" % len(body) + extra)


ECHO = b'{"t": "hello"}'
BIG = b"x" * (LIMIT_KB * 1024 + 1)

# raw request -> (status, error message or None, connection stays open)
CASES = {
    "plain GET": (b"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", 404, None, True),
    "HTTP/1.0 closes": (b"GET /nowhere HTTP/1.0\r\n\r\n", 404, None, False),
    "HTTP/1.0 keep-alive": (b"GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                            404, None, True),
    "keep-alive and close": (b"GET /x HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
                             404, None, False),
    "close in capitals": (b"GET /x HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", 404, None, False),
    "body by length": (with_length(ECHO), 200, None, True),
    "same length twice": (with_length(ECHO, b"Content-Length: 14\r\n"), 200, None, True),
    "length in spaces": (post_echo(ECHO, b"Content-Length:   14  \r\n"), 200, None, True),
    "lengths differ": (with_length(ECHO, b"Content-Length: 15\r\n"), 400,
                       "malformed HTTP request", False),
    "signed length": (post_echo(ECHO, b"Content-Length: +14\r\n"), 400, None, False),
    "length with letter": (post_echo(ECHO, b"Content-Length: 14a\r\n"), 400, None, False),
    "hex length": (post_echo(ECHO, b"Content-Length: 0xe\r\n"), 400, None, False),
    "empty length": (post_echo(ECHO, b"Content-Length:\r\n"), 400, None, False),
    "length too big": (post_echo(b"", b"Content-Length: 2147483648\r\n"), 400, None, False),
    "chunked with extensions and trailer": (
        post_echo(b"5;ext=1\r\n{\"t\":\r\n9 ; x\r\n \"hello\"}\r\n0\r\nX-Trailer: 1\r\n\r\n",
                  b"Transfer-Encoding: chunked\r\n"), 200, None, True),
    "chunk size with colon": (post_echo(b"5:\r\nhello\r\n0\r\n\r\n",
                                        b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "chunk size too large": (post_echo(b"40000000\r\nhello\r\n0\r\n\r\n",
                                       b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "chunk without CRLF after data": (post_echo(b"2\r\nhello\r\n0\r\n\r\n",
                                                b"Transfer-Encoding: chunked\r\n"),
                                      400, None, False),
    "chunk size line without digits": (post_echo(b";x\r\n\r\n",
                                                 b"Transfer-Encoding: chunked\r\n"),
                                       400, None, False),
    "bare LF in chunk extension": (post_echo(b"e;\nx\r\n" + ECHO + b"\r\n0\r\n\r\n",
                                             b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "NUL in chunk extension": (post_echo(b"e;a\x00\r\n" + ECHO + b"\r\n0\r\n\r\n",
                                         b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "digits after chunk size": (post_echo(b"e 5\r\n" + ECHO + b"\r\n0\r\n\r\n",
                                          b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "bare LF in trailer": (post_echo(b"e\r\n" + ECHO + b"\r\n0\r\nX: 1\n\r\n\r\n",
                                     b"Transfer-Encoding: chunked\r\n"), 400, None, False),
    "chunked on HTTP/1.0 closes": (
        b"POST /rpc/echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
        b"\r\ne\r\n" + ECHO + b"\r\n0\r\n\r\n", 200, None, False),
    "gzip then chunked": (post_echo(b"0\r\n\r\n", b"Transfer-Encoding: gzip, chunked\r\n"),
                          501, "unsupported Transfer-Encoding", False),
    "chunked twice": (post_echo(b"0\r\n\r\n", b"Transfer-Encoding: chunked\r\n"
                                b"Transfer-Encoding: chunked\r\n"), 501, None, False),
    "chunked and length": (post_echo(b"0\r\n\r\n", b"Transfer-Encoding: chunked\r\n"
                                     b"Content-Length: 5\r\n"), 400, None, False),
    "body over the limit": (post_echo(b"", b"Content-Length: %d\r\n" % len(BIG)), 413,
                            "request body exceeds wirehall.max_body_size (%d kB)" % LIMIT_KB,
                            False),
    "chunked body over the limit": (
        post_echo(b"%x\r\n" % len(BIG) + BIG + b"\r\n0\r\n\r\n",
                  b"Transfer-Encoding: chunked\r\n"), 413, None, False),
    "head without end": (b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 65537, 431,
                         "request headers too large", False),
    "head too long": (b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 65536 + b"\r\n\r\n", 431, None,
                      False),
    "folded header line": (b"GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n", 400, None, False),
    "space in header name": (b"GET / HTTP/1.1\r\nX A: 1\r\n\r\n", 400, None, False),
    "header without colon": (b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, None, False),
    "bare LF": (b"GET / HTTP/1.1\r\nX-A: 1\n\r\n\r\n", 400, None, False),
    "NUL in head": (b"GET / HTTP/1.1\r\nX-A: a\x00b\r\n\r\n", 400, None, False),
    "no target": (b"GET\r\n\r\n", 400, "malformed HTTP request", False),
    "method too long": (b"PROPFINDX / HTTP/1.1\r\n\r\n", 400, None, False),
    "path too long": (b"GET /" + b"a" * 300 + b" HTTP/1.1\r\n\r\n", 400, None, False),
    "long storage path": (b"GET /storage/v1/" + b"a" * 300 + b" HTTP/1.1\r\n\r\n", 503, None,
                          True),
}


@pytest.mark.parametrize("raw, status, message, keeps_open", CASES.values(), ids=CASES.keys())
def test_raw_requests(gw, raw, status, message, keeps_open):
    c = Conn(gw.http_port)
    try:
        c.send(raw)
        resp = c.read_response()
        assert resp.status == status
        if message is not None:
            assert json.loads(resp.body) == {"error": message}
        if status == 200:
            assert resp.body == b'"hello"'
        assert resp.header("connection") == ("keep-alive" if keeps_open else "close")
        if keeps_open:
            assert resp.header("keep-alive") == "timeout=15"
            assert still_open(c)
        else:
            assert c.closed_by_server()
    finally:
        c.close()


def test_cors_headers_on_every_answer(gw):
    for raw in (b"GET /nowhere HTTP/1.1\r\n\r\n", b"GET\r\n\r\n",
                b"OPTIONS /rest/v1/items HTTP/1.1\r\n\r\n"):
        resp = request(gw.http_port, raw)
        assert resp.all("access-control-allow-origin") == ["*"]
        assert resp.all("access-control-allow-methods") == [
            "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS", "HEAD, PATCH"]
        assert len(resp.all("access-control-allow-headers")) == 2
        assert resp.header("www-authenticate") is None


@pytest.mark.parametrize("asked, allowed", [
    # a browser's preflight for a client that sends headers of its own
    ("authorization, x-client-info, x-acme-api-version, apikey",
     ["authorization", "x-client-info", "x-acme-api-version", "apikey"]),
    ("X-Custom", ["x-custom"]),
    # not a list of header names: only the fixed lists answer
    ("x-a, <script>", []),
    ("x-a;b", []),
    (", ", []),
])
def test_preflight_allows_the_headers_asked_for(gw, asked, allowed):
    resp = request(gw.http_port, b"OPTIONS /auth/v1/token HTTP/1.1\r\nHost: t\r\n"
                   b"Origin: http://app.example\r\nAccess-Control-Request-Method: POST\r\n"
                   b"Access-Control-Request-Headers: " + asked.encode() + b"\r\n\r\n")
    assert resp.status == 204
    lines = resp.all("access-control-allow-headers")
    assert len(lines) == (3 if allowed else 2)
    names = {n.strip().lower() for line in lines for n in line.split(",")}
    assert set(allowed) <= names and "<script>" not in names
    assert resp.all("cache-control") == ["no-store"]


def test_options_answers_204_without_content_length(gw):
    resp = request(gw.http_port, b"OPTIONS /anything HTTP/1.1\r\nHost: t\r\n\r\n")
    assert resp.status == 204
    assert resp.head.startswith(b"HTTP/1.1 204 No Content\r\n")
    assert resp.header("content-length") is None
    assert resp.body == b""


def test_pipelined_requests_answer_in_order(gw):
    c = Conn(gw.http_port)
    try:
        c.send(with_length(b'{"t": "one"}') + b"GET /nowhere HTTP/1.1\r\n\r\n"
               + with_length(b'{"t": "three"}'))
        assert c.read_response().body == b'"one"'
        assert c.read_response().status == 404
        assert c.read_response().body == b'"three"'
        assert still_open(c)
    finally:
        c.close()


def test_head_announces_the_length_it_does_not_send(gw):
    c = Conn(gw.http_port)
    try:
        c.send(b"GET /nowhere HTTP/1.1\r\n\r\n")
        get = c.read_response()
        # the GET behind the HEAD would be misread if the HEAD sent a body
        c.send(b"HEAD /nowhere HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n")
        head = c.read_response(head_request=True)
        assert head.status == 404
        assert head.header("content-length") == get.header("content-length")
        assert c.read_response().body == get.body
    finally:
        c.close()


def test_expect_100_continue(gw):
    c = Conn(gw.http_port)
    try:
        c.send(post_echo(b"", b"Content-Length: 14\r\nExpect: 100-continue\r\n"))
        interim = c.read_response()
        assert interim.status == 100
        assert interim.head == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.send(ECHO)
        assert c.read_response().body == b'"hello"'
    finally:
        c.close()


def test_no_100_continue_for_a_body_over_the_limit(gw):
    c = Conn(gw.http_port)
    try:
        c.send(post_echo(b"", b"Content-Length: %d\r\nExpect: 100-continue\r\n" % len(BIG)))
        assert c.read_response().status == 413
    finally:
        c.close()


def test_body_arriving_in_pieces(gw):
    """A body split over many reads grows the buffer past its first size."""
    body = json.dumps({"t": "y" * 50000}).encode()
    c = Conn(gw.http_port)
    try:
        c.send(post_echo(b"", b"Content-Length: %d\r\n" % len(body)))
        for i in range(0, len(body), 7000):
            c.send(body[i:i + 7000])
        assert json.loads(c.read_response().body) == "y" * 50000
    finally:
        c.close()


def curl(*args):
    return subprocess.run(["curl", "-s", *args], capture_output=True, timeout=30)


def test_curl(gw):
    url = f"http://127.0.0.1:{gw.http_port}"
    plain = curl("-H", "Content-Type: application/json", "-d", '{"t": "h\u00e9"}',
                 f"{url}/rpc/echo")
    assert plain.stdout.decode() == '"h\u00e9"'
    chunked = curl("-H", "Transfer-Encoding: chunked", "-d", '{"t": "again"}', f"{url}/rpc/echo")
    assert chunked.stdout == b'"again"'
    reused = curl("-v", f"{url}/a", f"{url}/b").stderr.decode()
    assert "Connected to" in reused and "existing connection" in reused
    head = curl("-I", f"{url}/a")
    assert b"HTTP/1.1 404 Not Found\r\n" in head.stdout
    assert b"Content-Length: 39\r\n" in head.stdout


def test_client_closing_mid_request_costs_nothing(gw):
    for partial in (b"GET / HT", b"POST /rpc/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"):
        s = socket.create_connection(("127.0.0.1", gw.http_port))
        s.sendall(partial)
        s.close()
    assert request(gw.http_port, with_length(ECHO)).body == b'"hello"'


# (header, value length): 8191 bytes of a credential are kept, one more is not
CREDENTIALS = [("Authorization", "Bearer ", 8191, 200), ("Authorization", "Bearer ", 8192, 401),
               ("Authorization", "Bearer ", 20000, 401), ("apikey", "", 8191, 200),
               ("apikey", "", 9000, 401)]


@pytest.mark.parametrize("name, prefix, length, status", CREDENTIALS,
                         ids=["%s-%d" % (c[0], c[2]) for c in CREDENTIALS])
def test_credential_that_does_not_fit_is_refused(gw, name, prefix, length, status):
    """A cut credential is never judged as another one, nor as none (the
    default role)."""
    value = prefix + "x" * (length - len(prefix))
    resp = request(gw.http_port, with_length(ECHO, b"%s: %s\r\n" % (name.encode(), value.encode())))
    assert resp.status == status
    if status == 401:
        assert json.loads(resp.body) == {"error": "credential too long"}


def test_bodies_in_flight_share_one_memory_budget(make_cluster):
    """Large bodies arriving at once cannot together exhaust the worker's
    memory: past the budget a new body is refused with 503 before it is read,
    while the one already admitted completes."""
    from httpwire import started_gateway
    c = started_gateway(make_cluster, {
        "wirehall.max_body_size": 1024, "wirehall.storage_max_file_size": 1,
        "wirehall.body_memory_budget": 1024, "wirehall.rpc_schemas": "api",
        "wirehall.default_role": "web", "wirehall.workers": 1})   # the budget is per worker
    c.sql("CREATE ROLE web; CREATE SCHEMA api; GRANT USAGE ON SCHEMA api TO web;"
          "CREATE FUNCTION api.echo(t text) RETURNS int LANGUAGE sql AS 'SELECT length(t)'")
    body = b'{"t": "' + b"x" * 1000000 + b'"}'
    first = Conn(c.http_port)
    second = Conn(c.http_port)
    try:
        first.send(with_length(body)[:-1000])
        # once a later request is answered, the worker has taken in the first
        for _ in range(3):
            assert request(c.http_port, b"OPTIONS / HTTP/1.1\r\n\r\n").status == 204
        # the client streams its body without waiting; the refusal, sent
        # before that body is read, must reach it all the same
        sending = Sender(second, with_length(body)[:-1000])
        resp = second.read_response()
        assert resp.status == 503
        assert json.loads(resp.body) == {
            "error": "too many request bodies in flight, try again later"}
        sending.finish()
        first.send(body[-1000:])
        resp = first.read_response()
        assert (resp.status, resp.body) == (200, b"1000000")
    finally:
        first.close()
        second.close()


def test_refused_body_streamed_at_full_speed(gw):
    """A client that streams a large declared body without waiting for
    100-continue reads the 413 sent before that body was read, time after
    time, and sends its whole body without a reset: the server takes in and
    drops the rest of a refused request before it closes."""
    body = b"x" * (2 * 1024 * 1024)
    raw = post_echo(b"", b"Content-Length: %d\r\n" % len(body)) + body
    for _ in range(5):
        c = Conn(gw.http_port)
        try:
            sending = Sender(c, raw)
            resp = c.read_response()
            assert resp.status == 413
            assert json.loads(resp.body) == {
                "error": "request body exceeds wirehall.max_body_size (%d kB)" % LIMIT_KB}
            assert resp.header("connection") == "close"
            assert sending.finish() is None
            assert c.closed_by_server()
        finally:
            c.close()
    assert request(gw.http_port, with_length(ECHO)).body == b'"hello"'
