"""Names that come from data (JSON keys of a request, header names sent by a
peer) become plain keys of the objects the prelude builds: a name such as
__proto__ or constructor never reaches the members every object inherits."""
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
