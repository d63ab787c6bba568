"""What a peer sends (JSON keys, header names and values, URLs) is handled
as plain data and in time that grows with its size, not its square: a name
such as __proto__ or constructor never reaches the members every object
inherits, and inputs far larger than usual finish within the default time
limit with the results computed here."""
import json

import pytest

# header lists of a Response returned to a jsonb result; the expected
# envelope is computed here: names as the Headers object keeps them
# (lower case), repeated names joined with ", "
HEADER_CASES = [
    ("constructor", [("constructor", "c1")]),
    ("proto", [("__proto__", "p1")]),
    ("repeated-inherited", [("constructor", "a"), ("Constructor", "b")]),
    ("mixed", [("x-a", "1"), ("__proto__", "p"), ("x-a", "2"), ("hasownproperty", "h")]),
]


@pytest.mark.parametrize("headers", [c[1] for c in HEADER_CASES], ids=[c[0] for c in HEADER_CASES])
def test_response_envelope_header_names(js, headers):
    body = "return new Response('x', {headers: %s})" % json.dumps([list(h) for h in headers])
    got, err = js.run(body)
    assert err is None
    want = {"content-type": "text/plain;charset=UTF-8"}
    for n, v in headers:
        n = n.lower()
        want[n] = want[n] + ", " + v if n in want else v
    assert got["headers"] == want


# JSON texts cloned by structuredClone: the copy has the same own keys, the
# Object prototype, and inherits nothing from the data (isAdmin is only ever
# an own value)
CLONE_CASES = [
    '{"__proto__": {"isAdmin": true}, "a": 1}',
    '{"nested": {"__proto__": {"isAdmin": true}}}',
    '[{"__proto__": []}]',
]


@pytest.mark.parametrize("text", CLONE_CASES)
def test_structured_clone_keeps_data_keys(js, text):
    body = """
    const c = structuredClone(JSON.parse(%s));
    const walk = (v) => v === null || typeof v !== 'object' ? v
        : Array.isArray(v) ? v.map(walk)
        : {proto: Object.getPrototypeOf(v) === Object.prototype, admin: v.isAdmin ?? null,
           own: Object.keys(v).map((k) => [k, walk(v[k])])};
    return walk(c);
    """ % json.dumps(text)
    got, err = js.run(body)
    assert err is None

    def expect(v):
        if isinstance(v, list):
            return [expect(x) for x in v]
        if isinstance(v, dict):
            return {"proto": True, "admin": v.get("isAdmin"), "own": [[k, expect(x)] for k, x in v.items()]}
        return v
    assert got == expect(json.loads(text))


# Values a peer controls, with a long run of blanks inside: trimming strips
# only the ends, and does so in one pass (a retrying pattern would spend the
# call's whole time limit on such a value). Expected results are computed
# here.
RUN = 1 << 20
TRIM_CASES = [
    ("header-value", "return new Headers([['x-a', ' \\t' + 'a' + ' '.repeat(%d) + '\\tb' + ' \\r\\n']]).get('x-a')" % RUN,
     "a" + " " * RUN + "\tb"),
    ("request-header", "return new Request('http://h/', {headers: {'x-a': 'a' + '\\t'.repeat(%d) + 'b '}})"
     ".headers.get('x-a')" % RUN, "a" + "\t" * RUN + "b"),
    ("url-inner-blanks", "return new URL('\\u0001 http://h/' + ' '.repeat(%d) + 'x \\u001f').pathname.length" % RUN,
     len("/" + "%20" * RUN + "x")),
    ("url-edges", "return new URL('\\u0000\\u0020http://h/a?b \\u0010').href", "http://h/a?b"),
    ("console-error", "console.log(new Error('a' + ' '.repeat(%d) + 'b')); return 'logged'" % RUN, "logged"),
]


@pytest.mark.parametrize("body,want", [c[1:] for c in TRIM_CASES], ids=[c[0] for c in TRIM_CASES])
def test_blank_runs_trimmed_at_the_ends(js, body, want):
    got, err = js.run(body)
    assert err is None
    assert got == want


# header lists iterated as a Headers object: names sorted, values of a name
# joined with ", ", each set-cookie value on its own
def expected_entries(pairs):
    by = {}
    for n, v in pairs:
        by.setdefault(n.lower(), []).append(v)
    out = []
    for n in sorted(by):
        out += [[n, v] for v in by[n]] if n == "set-cookie" else [[n, ", ".join(by[n])]]
    return out


MANY = 20000
ENTRY_CASES = [
    ("few", [("B", "1"), ("a", "2"), ("b", "3"), ("Set-Cookie", "x=1"), ("set-cookie", "y=2")]),
    ("many-distinct", [("x-%05d" % i, str(i)) for i in range(MANY)] + [("x-00007", "again"), ("set-cookie", "c")]),
]


@pytest.mark.parametrize("pairs", [c[1] for c in ENTRY_CASES], ids=[c[0] for c in ENTRY_CASES])
def test_headers_iterate_all_names(js, pairs):
    got, err = js.run("return [...new Headers(%s)]" % json.dumps([list(p) for p in pairs]))
    assert err is None
    assert got == expected_entries(pairs)


def test_headers_changed_while_iterated(js):
    got, err = js.run("""
    const h = new Headers([['a', '1'], ['b', '2'], ['c', '3']]);
    const out = [];
    for (const [n, v] of h) { out.push([n, v]); if (n === 'a') { h.set('b', 'new'); h.append('c', '4'); } }
    return out""")
    assert err is None
    assert got == [["a", "1"], ["b", "new"], ["c", "3, 4"]]
