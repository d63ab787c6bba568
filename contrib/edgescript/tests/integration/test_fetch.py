"""JavaScript fetch() against local HTTP servers: the allow-list, redirects
followed hop by hop (with credentials kept inside their origin), the body cap,
time-outs, cancels, and what a failure may say."""
import json

import pytest


def fetch_body(url, init="{}", then="return {status: r.status, statusText: r.statusText, url: r.url, "
                                      "redirected: r.redirected, type: r.type, headers: [...r.headers], "
                                      "text: await r.text()}"):
    return f"const r = await fetch({json.dumps(url)}, {init}); {then}"


def test_disabled_by_default_and_allow_list_entries(js, peer):
    p = peer()
    port = p.server_address[1]
    url = p.base + "/status/200"
    res, err = js.run(fetch_body(url))
    assert err == ("38000", "TypeError: fetch failed: fetch() is disabled on this server "
                            "(edgescript.fetch_allowed_hosts is empty)")
    cases = [
        ("*", True),
        ("127.0.0.1", True),
        (f"127.0.0.1:{port}", True),
        ("127.0.0.1:0", True),
        (f"127.0.0.1:{port + 1}", False),
        ("localhost, example.org", False),
        ("*.0.0.1", True),
        ("*.127.0.0.1", False),
        ("  other ,\t127.0.0.1 ", True),
    ]
    for setting, allowed in cases:
        js.setting("edgescript.fetch_allowed_hosts", setting)
        res, err = js.run(fetch_body(url))
        if allowed:
            assert err is None and res["status"] == 200, (setting, err)
        else:
            assert err == ("38000", 'TypeError: fetch failed: host "127.0.0.1" is not in '
                                    'edgescript.fetch_allowed_hosts'), setting


def test_response_shape(js, peer):
    p = peer()
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    res, err = js.run(fetch_body(p.base + "/status/201", '{method: "PUT", body: "hé", headers: {"x-a": "1"}}'))
    assert err is None
    assert res["status"] == 201 and res["type"] == "basic" and not res["redirected"]
    assert res["url"] == p.base + "/status/201"
    assert json.loads(res["text"]) == {"method": "PUT", "body": "hé".encode().decode("latin-1")}
    hdrs = dict((n, v) for n, v in res["headers"] if n != "set-cookie")
    assert hdrs["x-multi"] == "a, b" and hdrs["content-type"] == "application/json"
    assert [v for n, v in res["headers"] if n == "set-cookie"] == ["s=1", "t=2"]
    seen = p.seen[-1]
    assert seen["headers"]["x-a"] == "1" and seen["headers"]["content-type"] == "text/plain;charset=UTF-8"
    assert "expect" not in seen["headers"] and "edgescript" in seen["headers"]["user-agent"]
    # null-body statuses and HEAD have no body
    for path, method in (("/status/204", "GET"), ("/status/200", "HEAD")):
        res, err = js.run(fetch_body(p.base + path, json.dumps({"method": method}),
                                     "return [r.body === null, await r.text()]"))
        assert res == [True, ""], (path, method, err)


@pytest.mark.parametrize("code,method,want_method,want_body", [
    (302, "POST", "GET", b""),
    (301, "POST", "GET", b""),
    (303, "PUT", "GET", b""),
    (307, "POST", "POST", b"data"),
    (308, "PUT", "PUT", b"data"),
    (303, "HEAD", "HEAD", b""),
], ids=lambda v: str(v))
def test_redirect_methods(js, peer, code, method, want_method, want_body):
    p = peer()
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    body = "" if method == "HEAD" else ', body: "data"'
    res, err = js.run(fetch_body(f"{p.base}/redirect/{code}?to=/status/200",
                                 f'{{method: "{method}"{body}}}', "return [r.status, r.redirected, r.url]"))
    assert err is None, err
    assert res == [200, True, p.base + "/status/200"]
    final = p.seen[-1]
    assert final["method"] == want_method and final["body"] == want_body


def test_redirects_keep_credentials_inside_their_origin(js, peer):
    a, b = peer(), peer()
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    init = '{headers: {authorization: "Bearer s3cret", cookie: "sid=1", "x-keep": "y"}}'
    # same origin: the credentials go along
    res, err = js.run(fetch_body(f"{a.base}/redirect/302?to=/status/200", init, "return r.status"))
    assert res == 200, err
    assert a.seen[-1]["headers"].get("authorization") == "Bearer s3cret"
    assert a.seen[-1]["headers"].get("cookie") == "sid=1"
    # another port is another origin: they are dropped, other headers kept
    res, err = js.run(fetch_body(f"{a.base}/redirect/302?to={b.base}/redirect/302%3Fto%3D{a.base}/status/200",
                                 init, "return r.status"))
    assert res == 200, err
    assert "authorization" not in b.seen[-1]["headers"] and "cookie" not in b.seen[-1]["headers"]
    assert b.seen[-1]["headers"]["x-keep"] == "y"
    # and they do not come back when the chain returns to the first origin
    assert "authorization" not in a.seen[-1]["headers"]


def test_redirect_modes_limits_and_refused_hops(js, peer):
    p = peer()
    js.setting("edgescript.fetch_allowed_hosts", f"127.0.0.1:{p.server_address[1]}")
    res, err = js.run(fetch_body(f"{p.base}/redirect/302?to=/status/200", '{redirect: "manual"}',
                                 "return [r.status, r.headers.get('location'), r.redirected]"))
    assert res == [302, "/status/200", False], err
    secret = "http://user:pw@127.0.0.1:1/x"
    res, err = js.run(fetch_body(f"{p.base}/redirect/302?to={secret}", '{redirect: "error"}'))
    assert err == ("38000", 'TypeError: fetch failed: redirect to http://127.0.0.1:1/x refused (redirect: "error")')
    res, err = js.run(fetch_body(f"{p.base}/redirect/302?to={secret}"))
    assert err == ("38000", 'TypeError: fetch failed: host "127.0.0.1" is not in edgescript.fetch_allowed_hosts')
    assert "pw" not in err[1]
    res, err = js.run(fetch_body(f"{p.base}/chain/20", "{}", "return [r.status, await r.text()]"))
    assert res == [200, "end"], err
    res, err = js.run(fetch_body(f"{p.base}/chain/21"))
    assert err == ("38000", "TypeError: fetch failed: too many redirects")


def test_refusals_before_connecting(js, peer):
    js.setting("edgescript.fetch_allowed_hosts", "*")
    cases = [
        ("ftp://127.0.0.1/x", 'TypeError: fetch: unsupported URL scheme "ftp:"'),
        ("/relative", 'TypeError: Invalid URL: "/relative"'),
        ("http://" + "a" * 250 + ".example/", "TypeError: fetch failed: host name longer than 255 bytes is not allowed"),
    ]
    for url, msg in cases:
        res, err = js.run(fetch_body(url))
        assert err == ("38000", msg), url
    # a host cut to 255 bytes would match a permissive entry: it is refused instead
    js.setting("edgescript.fetch_allowed_hosts", "*.example")
    res, err = js.run(fetch_body("http://" + "b" * 300 + ".example/"))
    assert err == ("38000", "TypeError: fetch failed: host name longer than 255 bytes is not allowed")


def test_body_cap(js, peer):
    p = peer()
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    js.setting("edgescript.fetch_max_bytes", "2048")
    res, err = js.run(fetch_body(p.base + "/bytes/2048", "{}", "return (await r.bytes()).length"))
    assert res == 2048, err
    res, err = js.run(fetch_body(p.base + "/bytes/2049"))
    assert err == ("38000", "TypeError: fetch failed: response body exceeds edgescript.fetch_max_bytes (2048 bytes)")


def test_timeouts_and_cancel(js, peer):
    p = peer()
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    res, err = js.run(fetch_body(p.base + "/sleep/3000", "{timeout: 200}"))
    assert err == ("38000", "TypeError: fetch failed: request timed out after 200 ms"), res
    # the call's own time limit bounds the exchange and cannot be caught
    js.setting("edgescript.time_limit", "300")
    res, err = js.run("try { await fetch(%s) } catch (e) { return 'caught ' + e.message }"
                      % json.dumps(p.base + "/sleep/3000"))
    assert err[0] == "57014" and "exceeded the time limit of 300 ms" in err[1]
    js.setting("edgescript.time_limit", "0")
    # statement_timeout cancels a running exchange
    js.setting("statement_timeout", "300")
    res, err = js.run("try { await fetch(%s) } catch (e) { return 'caught' }" % json.dumps(p.base + "/sleep/3000"))
    assert err == ("57014", "canceling statement due to statement timeout")
    js.setting("statement_timeout", "0")
    # a call whose deadline has passed fails before connecting, uncaught
    js.setting("edgescript.time_limit", "50")
    n = len(p.seen)
    res, err = js.run("const t = Date.now(); while (Date.now() - t < 60) {} "
                      "try { await fetch(%s) } catch (e) { return e.message }" % json.dumps(p.base + "/status/200"))
    assert err[0] == "57014" and "exceeded the time limit of 50 ms" in err[1], (res, err)
    assert len(p.seen) == n
