"""Schemas and documents whose walk would grow out of proportion to their
size, in a cluster whose server runs under an address-space limit: a
regression ends in one statement's out-of-memory error, not in the kernel's
OOM killer restarting the server."""
import json
import re

import psycopg2
import pytest

from memlimit import backend_peak_kb, limited_cluster


@pytest.fixture(scope="module")
def limited(stage):
    c = limited_cluster(stage, "shapecheck")
    yield c
    c.destroy()


def ref_dag(n, **root):
    """d0 is an allOf of two references to d1, and so on down to a string
    type: 2^n paths through a schema of n definitions. The root applies d0
    (or what root says)."""
    defs = {f"d{i}": {"allOf": [{"$ref": f"#/$defs/d{i + 1}"}] * 2} for i in range(n)}
    defs[f"d{n}"] = {"type": "string"}
    return {"$defs": defs, **(root or {"$ref": "#/$defs/d0"})}


D0 = {"$ref": "#/$defs/d0"}


def nested(depth, key):
    """An object nested depth levels deep, each level's only member named key."""
    return "{" + f'"{key}": {{' * depth + "}" * depth + "}"


STEPS = r"^shapecheck: schema validation exceeds \d+ steps$"
VIOLATIONS = r"^shapecheck: validation finds more than 10000 violations"

CASES = [
    # (query, doc, schema, answer or the message of a 54000 error)
    ("is_valid", "1", ref_dag(24), False),
    ("is_valid", "1", ref_dag(40), False),
    # a document that matches such a schema answers: each pair is walked once
    ("is_valid", '"x"', ref_dag(40), True),
    ("is_valid", json.dumps([["x", "y"], [], ["z"]]), ref_dag(40, items={"items": D0}), True),
    ("is_valid", json.dumps([["x", "y"], [], ["z", 1]]), ref_dag(40, items={"items": D0}), False),
    ("is_valid", "{}", ref_dag(40, anyOf=[{"not": D0}]), True),
    ("is_valid", "1", ref_dag(40, oneOf=[D0, {"type": "number"}]), True),
    ("validate", "1", ref_dag(40, oneOf=[D0, {"type": "number"}], **{"not": D0}), [(True, None, None)]),
    ("validate", "1", ref_dag(40), VIOLATIONS),
    ("validate", '"x"', ref_dag(40), [(True, None, None)]),
    ("validate", json.dumps(["x", "y", 1]), ref_dag(40, items=D0), VIOLATIONS),
    # each path to a node that does not fit is walked again for its violations
    # (2^14 paths, each a walk of 1000 elements for one violation: the step
    # budget, the product of the two sizes, ends it before 10000 violations)
    ("validate", json.dumps([None] * 1000),
     {"$defs": {**ref_dag(14)["$defs"], "d14": {"maxItems": 1, "items": {"type": "null"}}}, **D0},
     STEPS),
    ("validate", json.dumps([0] * 10001), {"items": {"type": "string"}}, VIOLATIONS),
    # every walk that fits the size of its inputs still ends
    ("is_valid", json.dumps(list(range(300000))), {"items": {"type": "integer"}}, True),
    # a deep document whose every ancestor's path would be held at once, and
    # whose violations at each level would list paths of quadratic length
    ("is_valid", nested(900, "k" * 4096), {"additionalProperties": {"$ref": "#"}}, True),
    ("validate", nested(900, "k" * 4096), {"additionalProperties": {"$ref": "#"}, "minProperties": 1},
     [(False, "$" + ("." + "k" * 4096) * 900, "object has 0 properties, less than minProperties 1")]),
    ("validate", nested(900, "k" * 4096), {"additionalProperties": {"$ref": "#"}, "maxProperties": 0},
     VIOLATIONS),
]


@pytest.mark.parametrize("func,doc,schema,expected", CASES, ids=[str(i) for i in range(len(CASES))])
def test_walk_is_bounded(limited, func, doc, schema, expected):
    sql = {"is_valid": "SELECT jsonschema_is_valid(%s::jsonb, %s::jsonb)",
           "validate": "SELECT valid, path, message FROM jsonschema_validate(%s::jsonb, %s::jsonb)"}[func]
    conn = limited.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET statement_timeout = '300s'")
            if isinstance(expected, str):
                with pytest.raises(psycopg2.Error) as e:
                    cur.execute(sql, (doc, json.dumps(schema)))
                assert e.value.pgcode == "54000", e.value.pgerror
                assert re.match(expected, e.value.diag.message_primary), e.value.diag.message_primary
            else:
                cur.execute(sql, (doc, json.dumps(schema)))
                rows = cur.fetchall()
                assert (rows[0][0] if func == "is_valid" else rows) == expected
        # the walk held its current branch, never the work it did
        assert backend_peak_kb(conn) < 256 << 10
    finally:
        conn.close()
