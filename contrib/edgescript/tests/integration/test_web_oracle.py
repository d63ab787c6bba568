"""The Web APIs of the prelude against Node 20 as an oracle: each snippet
runs in Node and in a js function, and both results must agree. Only
behaviour both follow from the same standard is compared here."""
import json
import shutil
import subprocess

import pytest

# (id, async function body returning a JSON-able value)
SNIPPETS = [
    ("url-normalise", "return new URL('HTTP://EXAMPLE.com:080/a/./b/../c').href"),
    ("url-ipv4-hex", "return new URL('http://0x7f.1/').href"),
    ("url-ipv4-octal", "return new URL('http://0300.0250.1.1:8080/').host"),
    ("url-relative", "return new URL('../x?y#z', 'http://h/a/b/c').href"),
    ("url-parts", "const u = new URL('https://us%20er:p@ss@Host.Example:8443/p a/t?q=1 2#f g');"
                  "return [u.protocol, u.username, u.password, u.host, u.hostname, u.port, u.pathname,"
                  " u.search, u.hash, u.origin]"),
    ("url-protocol-keeps-explicit-port", "const u = new URL('http://h:8080/'); u.protocol = 'https'; return u.href"),
    ("url-protocol-default-port", "const u = new URL('http://h:443/'); u.protocol = 'https'; return [u.href, u.port]"),
    ("url-protocol-implicit-port", "const u = new URL('http://h/'); u.protocol = 'https:'; return [u.href, u.port]"),
    ("url-protocol-special-to-plain", "const u = new URL('http://h/'); u.protocol = 'mailto'; return u.href"),
    ("url-port-setter", "const u = new URL('http://h/'); u.port = '80'; const a = u.href; u.port = '8080x'; "
                        "const b = u.href; u.port = '99999'; return [a, b, u.href]"),
    ("url-search-params", "const u = new URL('http://h/p?a=1&b=2'); u.searchParams.append('c', 'x y');"
                          "const a = u.href; u.searchParams.delete('a'); u.searchParams.delete('b');"
                          "u.searchParams.delete('c'); return [a, u.href, u.search]"),
    ("url-bad", "return ['http://', 'http://a b/', 'http://[::1', 'http://1.2.3.4.5/', 'x', 'http://h:99999/']"
                ".map(s => URL.canParse(s))"),
    ("url-opaque", "const u = new URL('mailto:Someone@Example.com?subject=hi'); return [u.href, u.pathname, u.origin]"),
    ("url-file", "return new URL('file:///tmp/a/../b').href"),
    ("url-setters", "const u = new URL('http://a/b'); u.hash = '#x'; u.search = 'q=1'; u.pathname = 'c d';"
                    "u.hostname = 'Z.org'; u.username = 'me'; return u.href"),
    ("usp-parse", "return [...new URLSearchParams('?a=1&b=+x%20&c&=d&a=%zz')]"),
    ("usp-serialise", "return new URLSearchParams({a: 'b c', 'é': '&=*-._~'}).toString()"),
    ("usp-sort-set", "const p = new URLSearchParams('z=1&a=2&z=3&b=4'); p.sort(); p.set('z', 'x');"
                     "return [p.toString(), p.size, p.getAll('z'), p.has('a', '2'), p.has('a', '3')]"),
    ("headers", "const h = new Headers([['B', '1'], ['a', '2'], ['b', ' 3 '], ['Set-Cookie', 'x=1'], ['set-cookie', 'y=2']]);"
                "return [[...h], h.get('b'), h.getSetCookie(), h.has('A')]"),
    ("headers-invalid", "const r = []; for (const [n, v] of [['a b', 'x'], ['ok', 'a\\nb']]) "
                        "{ try { new Headers([[n, v]]) } catch (e) { r.push(e.name) } } return r"),
    ("encoder", "const e = new TextEncoder(); const buf = new Uint8Array(5);"
                "return [[...e.encode('€😀')], e.encodeInto('a😀b', buf), [...buf]]"),
    ("decoder", "const d = new TextDecoder(); return [d.decode(new Uint8Array([0x61, 0xE2, 0x82, 0x41])),"
                " d.decode(new Uint8Array([0xEF, 0xBB, 0xBF, 0x78])), new TextDecoder('utf-8', {ignoreBOM: true})"
                ".decode(new Uint8Array([0xEF, 0xBB, 0xBF])).length, d.encoding]"),
    ("decoder-fatal", "try { new TextDecoder('utf8', {fatal: true}).decode(new Uint8Array([0x80])) }"
                      " catch (e) { return e.name }"),
    ("clone", "const o = {d: new Date(0), m: new Map([[1, {x: [1, 2]}]]), s: new Set(['a'])}; o.self = o;"
              "const c = structuredClone(o); return [c.self === c, c.d.getTime(), [...c.m], [...c.s], c !== o]"),
    ("clone-refused", "try { structuredClone({f() {}}) } catch (e) { return e.name }"),
    ("response", "const r = Response.json({a: 1}, {status: 202, statusText: 'Yes'});"
                 "return [r.status, r.statusText, r.ok, r.headers.get('content-type'), await r.json(), r.bodyUsed]"),
    ("response-errors", "const out = []; for (const f of [() => new Response('x', {status: 204}),"
                        " () => new Response(null, {status: 600})]) { try { f() } catch (e) { out.push(e.name) } }"
                        "return out"),
    ("response-redirect", "const r = Response.redirect('http://h/x', 301); return [r.status, r.headers.get('location')]"),
    ("response-bodies", "return [await new Response(new URLSearchParams('a=1 2&b=é')).text(),"
                        " new Response('x').headers.get('content-type'),"
                        " (await new Response(new Uint8Array([1, 2])).arrayBuffer()).byteLength,"
                        " await new Response(new Blob(['ab', new Uint8Array([99])])).text()]"),
    ("response-used", "const r = new Response('x'); await r.text(); try { await r.text() } catch (e) { return [e.name, r.bodyUsed] }"),
    ("request", "const r = new Request('http://h/p?q', {method: 'post', body: 'b', headers: {'X-A': '1'}});"
                "const c = r.clone(); return [r.url, r.method, r.headers.get('content-type'), await c.text(),"
                " r.redirect, r.credentials]"),
    ("request-get-body", "try { new Request('http://h/', {body: 'x'}) } catch (e) { return e.name }"),
    ("blob", "const b = new Blob(['hello ', 'world'], {type: 'Text/Plain'});"
             "return [b.size, b.type, await b.slice(6).text(), await b.slice(-5, -2).text()]"),
    ("digest", "const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));"
               "return [...new Uint8Array(d)].map(x => x.toString(16).padStart(2, '0')).join('')"),
    ("hmac", "const k = await crypto.subtle.importKey('raw', new TextEncoder().encode('key'),"
             " {name: 'HMAC', hash: 'SHA-256'}, true, ['sign', 'verify']);"
             "const s = await crypto.subtle.sign('HMAC', k, new TextEncoder().encode('msg'));"
             "return [[...new Uint8Array(s)].map(x => x.toString(16).padStart(2, '0')).join(''),"
             " await crypto.subtle.verify('HMAC', k, s, new TextEncoder().encode('msg')),"
             " await crypto.subtle.verify('HMAC', k, new Uint8Array(3), new TextEncoder().encode('msg')),"
             " k.algorithm.length, k.type]"),
    ("random", "const a = crypto.getRandomValues(new Uint32Array(4));"
               "return [a.length, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(crypto.randomUUID())]"),
    ("abort", "const c = new AbortController(); let seen = null; c.signal.addEventListener('abort', e => seen = e.type);"
              "c.abort(); return [c.signal.aborted, c.signal.reason.name, seen, AbortSignal.abort('r').reason]"),
]

HARNESS = """
const snippets = %s;
const out = [];
for (const [id, body] of snippets) {
  try {
    const f = new Function('return (async () => {' + body + '})()');
    out.push(JSON.stringify(await f()));
  } catch (e) {
    out.push('threw ' + (e && e.name));
  }
}
"""


def node_results():
    node = shutil.which("node") or "/usr/bin/node"
    script = "(async () => {" + HARNESS % json.dumps(SNIPPETS) + "console.log(JSON.stringify(out)); })()"
    r = subprocess.run([node, "-e", script], capture_output=True, text=True, timeout=60, check=True)
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def results(js_cluster):
    body = HARNESS % json.dumps(SNIPPETS) + "return out;"
    with js_cluster.connect() as conn, conn.cursor() as cur:
        cur.execute("CREATE FUNCTION web_oracle() RETURNS jsonb LANGUAGE js AS %s", (body,))
        cur.execute("SELECT web_oracle()")
        ours = cur.fetchone()[0]
    return dict(zip([s[0] for s in SNIPPETS], zip(node_results(), ours)))


@pytest.mark.parametrize("sid", [s[0] for s in SNIPPETS])
def test_same_as_node(results, sid):
    theirs, ours = results[sid]
    assert ours == theirs
