"""The gateway worker's event loop: slots and eviction, the keep-alive,
header and no-progress deadlines, reload, termination, and the worker's
behaviour when idle."""
import os
import signal
import socket
import time

import pytest

from httpwire import Conn, request, still_open, worker_pid
from pgcluster import free_port

GET = b"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"
# Unknown paths go to the table API, which without wirehall.default_role
# refuses them before it looks at the path.
UNSERVED = 403


def start(make_cluster, **conf):
    port = free_port()
    # the slots, deadlines and signals of one worker's loop
    settings = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                "wirehall.workers": 1}
    settings.update({"wirehall." + k: v for k, v in conf.items()})
    c = make_cluster(preload=("wirehall",), conf=settings)
    c.http_port = port
    c.wait_for_log(r"wirehall: HTTP server listening on 127\.0\.0\.1:%d" % port)
    return c


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def served(conn):
    conn.send(GET)
    return conn.read_response().status == UNSERVED


def test_oldest_idle_connection_is_evicted(make_cluster):
    c = start(make_cluster, max_connections=8)
    pid = worker_pid(c)
    fds = open_fds(pid)
    conns = []
    for _ in range(8):
        conns.append(Conn(c.http_port))
        assert served(conns[-1])       # each becomes idle after the one before
    newcomer = Conn(c.http_port)
    assert served(newcomer)
    assert conns[0].closed_by_server()
    # serving the others makes the newcomer the one idle longest
    assert all(still_open(k) for k in conns[1:])
    another = Conn(c.http_port)
    assert served(another)
    assert newcomer.closed_by_server()
    assert all(still_open(k) for k in conns[2:])
    for k in conns + [newcomer, another]:
        k.close()

    # far more clients than slots, one after another: no descriptor is left behind
    for _ in range(100):
        k = Conn(c.http_port)
        assert served(k)
        k.close()
    assert request(c.http_port, GET).status == UNSERVED
    deadline = time.monotonic() + 10
    while open_fds(pid) != fds and time.monotonic() < deadline:
        time.sleep(0.1)
    assert open_fds(pid) == fds


def test_full_slots_without_idle_connection_give_way_to_a_newcomer(make_cluster):
    c = start(make_cluster, max_connections=8)
    busy = [Conn(c.http_port) for _ in range(8)]
    for k in busy:
        k.send(b"GET /nowhere HTTP/1.1\r\n")     # half a head: not idle
    for k in busy:
        assert not k.closed_by_server(timeout=0.5)
    # the slowest sender of its request makes room; the others are kept
    # and still finish their requests
    late = Conn(c.http_port)
    assert served(late)
    kept = [k for k in busy if not k.closed_by_server(timeout=0.5)]
    assert len(kept) == 7
    for k in kept:
        k.send(b"\r\n")
        assert k.read_response().status == UNSERVED
        k.close()


def test_client_sending_nothing_is_closed_after_keepalive_timeout(make_cluster):
    c = start(make_cluster, keepalive_timeout=1)
    k = Conn(c.http_port)
    assert k.closed_by_server(timeout=20)
    k = Conn(c.http_port)
    assert served(k)
    assert k.closed_by_server(timeout=20)      # idle again after its answer


def test_slow_head_is_closed_after_request_timeout(make_cluster):
    """A head trickling in byte by byte is cut off request_timeout seconds
    after its first byte, although bytes keep arriving."""
    c = start(make_cluster, request_timeout=2, keepalive_timeout=0)
    k = Conn(c.http_port)
    head = b"GET /nowhere HTTP/1.1\r\nX-Slow: " + b"a" * 1000
    started = time.monotonic()
    closed = False
    for byte in head:
        try:
            k.send(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        if k.closed_by_server(timeout=0.2):
            closed = True
            break
        if time.monotonic() - started > 60:
            break
    assert closed and k.buf == b""             # closed without an answer


def test_stalled_body_is_closed_after_request_timeout(make_cluster):
    c = start(make_cluster, request_timeout=1, keepalive_timeout=0)
    k = Conn(c.http_port)
    k.send(b"POST /rpc/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nab")
    assert k.closed_by_server(timeout=30)
    assert k.buf == b""


def test_keepalive_requests_and_timeout_zero(make_cluster):
    c = start(make_cluster, keepalive_requests=3)
    k = Conn(c.http_port)
    k.send(GET * 3)
    assert [k.read_response().header("connection") for _ in range(3)] == [
        "keep-alive", "keep-alive", "close"]
    assert k.closed_by_server()

    c.set_conf({"wirehall.keepalive_timeout": 0})
    c.reload()
    c.wait_for_log(r"wirehall: configuration reloaded")
    k = Conn(c.http_port)
    k.send(GET)
    assert k.read_response().header("connection") == "close"
    assert k.closed_by_server()


def test_reload_keeps_the_listen_socket(make_cluster):
    c = start(make_cluster)
    other = free_port()
    c.set_conf({"wirehall.port": other, "wirehall.schema": "web"})
    c.reload()
    c.wait_for_log(r'LOG:  wirehall: configuration reloaded, port = %d, schema = "web"' % other)
    assert request(c.http_port, GET).status == UNSERVED
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", other), timeout=5)


def test_invalid_listen_address_is_fatal(make_cluster):
    c = make_cluster(preload=("wirehall",), conf={"wirehall.port": free_port(),
                                                   "wirehall.listen_address": "256.1.1.1"})
    c.wait_for_log(r'FATAL:  wirehall: invalid wirehall.listen_address "256.1.1.1"')
    c.wait_for_log(r'HINT:  Use an IPv4 address, "localhost" or "\*".')


def test_port_in_use_is_fatal(make_cluster):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    c = make_cluster(preload=("wirehall",), conf={"wirehall.port": port,
                                                   "wirehall.listen_address": "127.0.0.1"})
    c.wait_for_log(r"FATAL:  wirehall: could not bind to 127\.0\.0\.1:%d: " % port)
    taken.close()


def test_cancel_between_requests_costs_nothing(make_cluster):
    c = start(make_cluster)
    pid = worker_pid(c)
    k = Conn(c.http_port)
    assert served(k)
    c.sql("SELECT pg_cancel_backend(%s)", (pid,))
    # the second request comes after at least one more turn of the loop
    assert served(k) and served(k)
    assert worker_pid(c) == pid
    k.close()


def test_worker_leaves_on_terminate_and_postmaster_death(make_cluster):
    c = start(make_cluster)
    pid = worker_pid(c)
    k = Conn(c.http_port)
    assert served(k)
    c.sql("SELECT pg_terminate_backend(%s)", (pid,))
    c.wait_for_log(r"background worker \"wirehall\" \(PID %d\) exited" % pid)
    assert k.closed_by_server()

    # restarted after its restart interval; here we only need a live one
    c.restart()
    # the log still holds the first start's line: wait for the new worker
    deadline = time.monotonic() + 30
    while (pid := worker_pid(c)) is None:
        assert time.monotonic() < deadline, "the worker did not come back"
        time.sleep(0.1)
    c.wait_for_log(r"\[%d\] .*wirehall: HTTP server listening on" % pid)
    assert request(c.http_port, GET).status == UNSERVED
    postmaster = int(open(os.path.join(c.datadir, "postmaster.pid")).readline())
    os.kill(postmaster, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not os.path.exists(f"/proc/{pid}")
    c.running = False
