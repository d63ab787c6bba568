"""One request may not take its worker's memory: answers that nested
resources multiply, and trace exports that expand from a small body, are
refused with 413 before the worker holds more than a bounded amount, a
statement whose client hung up stops, and a one-row request on the same
worker answers meanwhile. The server runs under an address-space limit
(memlimit), so a regression is an out-of-memory answer, never the host's
killer."""
import gzip
import json
import socket
import threading

import grpc
import pytest

import memlimit
from httpwire import Conn, call, worker_pid
from pgcluster import Cluster, free_port
from waiting import wait_until
from wirebuild import av_str, export, kv, ld, s

# a small response limit, so the bound is reached fast; the worker may hold
# about twice it plus the statement's work areas, and its own base
RESPONSE_KB = 4096
PEAK_BOUND_KB = 200 << 10

SETUP = """
CREATE ROLE anon NOLOGIN;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO anon;
CREATE TABLE api.authors (id int PRIMARY KEY, name text,
                          mentor_id int REFERENCES api.authors);
INSERT INTO api.authors SELECT g, 'author ' || g, 1 FROM generate_series(1, 10) g;
CREATE TABLE api.big (id int PRIMARY KEY, body text);
INSERT INTO api.big SELECT g, repeat('x', 1000000) FROM generate_series(1, 10) g;
-- produces rows forever while holding nothing: only its client can end it
CREATE VIEW api.endless AS
    WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t) SELECT n FROM t;
GRANT SELECT ON ALL TABLES IN SCHEMA api TO anon;
CREATE SCHEMA otlp;
GRANT USAGE ON SCHEMA otlp TO anon;
CREATE TABLE otlp.received (n serial, spans int);
GRANT INSERT ON otlp.received TO anon;
GRANT USAGE ON SEQUENCE otlp.received_n_seq TO anon;
CREATE FUNCTION otlp.ingest(body jsonb) RETURNS void LANGUAGE sql
    AS $$ INSERT INTO otlp.received (spans) VALUES (pg_catalog.jsonb_array_length(body->'resourceSpans')) $$;
"""


@pytest.fixture(scope="module")
def gw(stage):
    port = free_port()
    grpc_port = free_port()
    c = Cluster(stage, ("wirehall",), {
        "wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
        # every request below lands on the one worker
        "wirehall.workers": 1,
        "wirehall.rest_schemas": "api", "wirehall.default_role": "anon",
        "wirehall.max_response_size": RESPONSE_KB,
        "wirehall.otlp_traces_function": "otlp.ingest", "wirehall.otlp_grpc_port": grpc_port,
    }, address_space_limit=memlimit.LIMIT).init().start()
    c.http_port = port
    c.grpc_port = grpc_port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    c.wait_for_log(r"wirehall: OTLP/gRPC receiver listening on 127\.0\.0\.1:%d" % grpc_port)
    c.sql(SETUP)
    yield c
    c.destroy()


def nested(pairs):
    """A select of `pairs` to-one/to-many pairs over the self-referencing
    table: each to-many level multiplies the rows by ten."""
    inner = "id"
    for i in reversed(range(pairs)):
        inner = f"id,m{i}:mentor_id(id,k{i}:authors!mentor_id({inner}))"
    return "/rest/v1/authors?id=eq.2&select=" + inner


def one_row(gw):
    return call(gw, "GET", "/rest/v1/authors?id=eq.3&select=id,name")


def while_another_runs(gw, request):
    """Runs request() in a thread while a one-row read goes to the same
    worker; returns request()'s result after checking the read answered."""
    out = {}

    def run():
        try:
            out["r"] = request()
        except BaseException as e:      # re-raised in the test's own thread
            out["e"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    st, _, body = one_row(gw)
    assert (st, json.loads(body)) == (200, [{"id": 3, "name": "author 3"}])
    t.join(120)
    assert not t.is_alive(), "the request never answered"
    if "e" in out:
        raise out["e"]
    return out["r"]


def worker_peak_kb(gw):
    return memlimit.peak_kb(worker_pid(gw))


REST_CASES = [
    # (name, target, status, SQLSTATE or None)
    ("two nested pairs answer", nested(2), 200, None),
    ("seven nested pairs are refused as they grow", nested(7), 413, "54000"),
    ("eight nested pairs are refused as they grow", nested(8), 413, "54000"),
    ("a flat answer past the limit", "/rest/v1/big?select=id,body", 413, "54000"),
    ("a flat answer within the limit", "/rest/v1/big?select=id,body&limit=3", 200, None),
]


@pytest.mark.parametrize("name, target, status, code", REST_CASES, ids=[c[0] for c in REST_CASES])
def test_an_answer_is_bounded_as_it_is_built(gw, name, target, status, code):
    st, _, body = while_another_runs(gw, lambda: call(gw, "GET", target))
    assert st == status, body[:300]
    if code is not None:
        err = json.loads(body)
        assert err["code"] == code and err["message"] == "the response is too large", err
        assert "wirehall.max_response_size" in err["details"], err
    assert worker_peak_kb(gw) < PEAK_BOUND_KB


def test_a_statement_stops_when_its_client_hangs_up(gw):
    pid = worker_pid(gw)
    k = socket.create_connection(("127.0.0.1", gw.http_port), timeout=30)
    k.sendall(b"GET /rest/v1/endless?n=eq.0 HTTP/1.1\r\nHost: t\r\n\r\n")
    wait_until(lambda: gw.sql("SELECT 1 FROM pg_stat_activity WHERE pid = %s AND state = 'active' "
                              "AND query = 'wirehall: /rest/v1'", (pid,)),
               what="the endless read to run")
    k.close()
    wait_until(lambda: gw.sql("SELECT 1 FROM pg_stat_activity WHERE pid = %s AND state = 'idle'",
                              (pid,)), what="the worker to stop the statement")
    assert "client closed the connection" in gw.log_text()
    st, _, _ = one_row(gw)
    assert st == 200


# ---- trace exports: small bodies that would expand into millions of elements ----

EMPTY_RESOURCE_SPANS = b"\x0a\x00"


def many_attributes(n):
    return export(s(5, "wide") + ld(9, kv("k", av_str("v"))) * n)


def post_traces(gw, body, ctype, encoding=None):
    raw = b"POST /v1/traces HTTP/1.1\r\nHost: t\r\nContent-Type: " + ctype.encode() + b"\r\n"
    if encoding:
        raw += b"Content-Encoding: " + encoding.encode() + b"\r\n"
    raw += b"Content-Length: %d\r\n\r\n" % len(body) + body
    k = Conn(gw.http_port, timeout=120)
    try:
        k.send(raw)
        return k.read_response().status
    finally:
        k.close()


PB = "application/x-protobuf"
OTLP_CASES = [
    # (name, body maker, content type, encoding, status)
    ("a small export", lambda: export(s(5, "one")), PB, None, 200),
    ("seven million empty resources, gzip",
     lambda: gzip.compress(EMPTY_RESOURCE_SPANS * 7000000, 9), PB, "gzip", 413),
    ("four million empty objects as JSON",
     lambda: b'{"resourceSpans":[' + b",".join([b"{}"] * 4000000) + b"]}",
     "application/json", None, 413),
    ("the same JSON, gzip",
     lambda: gzip.compress(b'{"resourceSpans":[' + b",".join([b"{}"] * 4000000) + b"]}", 9),
     "application/json", "gzip", 413),
    ("600k attributes on one span", lambda: many_attributes(600000), PB, None, 413),
]


@pytest.mark.parametrize("name, make, ctype, encoding, status", OTLP_CASES,
                         ids=[c[0] for c in OTLP_CASES])
def test_an_export_is_bounded_before_it_is_built(gw, name, make, ctype, encoding, status):
    body = make()
    assert while_another_runs(gw, lambda: post_traces(gw, body, ctype, encoding)) == status
    assert worker_peak_kb(gw) < PEAK_BOUND_KB


def test_a_grpc_export_is_bounded_before_it_is_built(gw):
    def export_call():
        with grpc.insecure_channel("127.0.0.1:%d" % gw.grpc_port) as channel:
            try:
                channel.unary_unary("/opentelemetry.proto.collector.trace.v1.TraceService/Export")(
                    EMPTY_RESOURCE_SPANS * 7000000, compression=grpc.Compression.Gzip, timeout=120)
                return grpc.StatusCode.OK, None
            except grpc.RpcError as e:
                return e.code(), e.details()

    code, details = while_another_runs(gw, export_call)
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED, details
    assert "wirehall.otlp_max_elements" in details
    assert worker_peak_kb(gw) < PEAK_BOUND_KB
