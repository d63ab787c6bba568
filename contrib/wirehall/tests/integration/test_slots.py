"""Connection slots: no kind of client that holds its connection (upgraded
WebSockets, silent or slow HTTP/2 on the gRPC port, slow senders) may take
every slot of the worker's table, so a new HTTP client always finds one."""
import socket

from httpwire import Conn, still_open
from pgcluster import free_port
from realtimewire import upgrade_request
from waiting import wait_until

UPGRADE = upgrade_request()


def start(make_cluster, **conf):
    port = free_port()
    settings = {"wirehall.port": port, "wirehall.listen_address": "127.0.0.1",
                "wirehall.max_connections": 8, "wirehall.workers": 1, "wirehall.realtime": True}
    settings.update(conf)
    c = make_cluster(preload=("wirehall",), conf=settings)
    c.wait_for_log(r"wirehall: HTTP server listening")
    c.http_port = port
    return c


def upgrade(port):
    c = Conn(port)
    c.send(UPGRADE)
    return c, c.read_response().status


def test_websocket_share_is_of_the_slots_that_exist(make_cluster):
    gw = start(make_cluster)
    # a reload raises the setting; the slot table keeps the 8 it started with
    gw.sql("ALTER SYSTEM SET wirehall.max_connections = 64")
    gw.sql("SELECT pg_reload_conf()")
    gw.wait_for_log(r"wirehall: configuration reloaded")
    held = [upgrade(gw.http_port) for _ in range(6)]
    assert [st for _, st in held] == [101] * 6
    refused, st = upgrade(gw.http_port)
    assert st == 503
    refused.close()
    http = Conn(gw.http_port)
    assert still_open(http)
    http.close()
    for c, _ in held:
        c.close()


def test_grpc_port_holds_a_share_and_silent_connections_are_evicted(make_cluster):
    grpc = free_port()
    gw = start(make_cluster, **{"wirehall.otlp_grpc_port": grpc})
    gw.wait_for_log(r"wirehall: OTLP/gRPC receiver listening")
    silent = []
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", grpc))
        silent.append(s)
    # two HTTP clients in the middle of a request hold the rest
    busy = [Conn(gw.http_port) for _ in range(2)]
    for b in busy:
        b.send(b"GET / HTTP/1.1\r\n")
    # a silent connection before its preface makes room for the newcomer
    http = Conn(gw.http_port)
    assert still_open(http)
    http.close()
    for s in silent:
        s.close()
    for b in busy:
        b.close()


def trickler(port, data, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    s.sendall(data)
    return s


def closed_by_server(s):
    s.settimeout(10)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def unread_by_server(port, clients):
    """{client port: bytes it sent that the server has not read yet}, from
    the receive queues of the server's ends in /proc/net/tcp; a connection
    not yet accepted counts its bytes as unread too."""
    mine = {s.getsockname()[1] for s in clients}
    left = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            lport, rport = int(local.split(":")[1], 16), int(remote.split(":")[1], 16)
            if lport == port and rport in mine:
                left[rport] = int(queues.split(":")[1], 16)
    return left


def test_slowest_sender_gives_way_when_the_slots_are_full(make_cluster):
    gw = start(make_cluster)
    head = b"POST /rpc/f HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"
    fast = [trickler(gw.http_port, head + b"x" * 50) for _ in range(7)]
    slow = trickler(gw.http_port, b"P")
    # until the worker has read what each sent, it may take any of them for
    # the idlest and let it go instead of the slow one
    wait_until(lambda: unread_by_server(gw.http_port, fast + [slow]) ==
               {s.getsockname()[1]: 0 for s in fast + [slow]}, what="the worker reading each")
    http = Conn(gw.http_port)
    assert still_open(http)
    http.close()
    assert closed_by_server(slow)
    for s in fast:
        s.settimeout(0.2)
        try:
            assert s.recv(1) != b""
        except socket.timeout:
            pass            # still waiting for its body: kept
        s.close()


def test_one_address_holds_at_most_its_slots(make_cluster):
    gw = start(make_cluster, **{"wirehall.max_connections_per_address": 3})
    held = [trickler(gw.http_port, b"GET / HTTP/1.1\r\n", "127.0.0.2") for _ in range(3)]
    extra = trickler(gw.http_port, b"GET / HTTP/1.1\r\n", "127.0.0.2")
    assert closed_by_server(extra)
    # another address is served
    http = Conn(gw.http_port)
    assert still_open(http)
    http.close()
    for s in held:
        s.close()
