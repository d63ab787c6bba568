"""The JSON-Schema-Test-Suite's cases for the keywords shapecheck supports,
and random schema/document pairs judged by python3-jsonschema."""
import glob
import json
import os
import random

import jsonschema
import pytest

from pgcluster import query as q

SUITE = "/usr/share/json-schema-test-suite/tests"

# keyword files whose every case must pass
WHOLE = ["allOf", "anyOf", "boolean_schema", "const", "enum", "exclusiveMaximum", "exclusiveMinimum",
         "maxItems", "maxLength", "maxProperties", "maximum", "minItems", "minLength", "minProperties",
         "minimum", "not", "oneOf", "pattern", "required", "type"]
# keyword files of which the groups that need an unsupported keyword or
# reference form (patternProperties, tuple items, remote or percent-encoded
# references, pointers into arrays) are left out
PARTIAL = {
    "additionalProperties": {"additionalProperties being false does not allow other properties",
                             "non-ASCII pattern with additionalProperties"},
    "properties": {"properties, patternProperties, additionalProperties interaction"},
    "items": {"an array of schemas for items", "items with boolean schemas", "items and subitems",
              "nested items"},
    "ref": {"relative pointer ref to array", "escaped pointer ref", "remote ref, containing refs itself",
            "Recursive references between schemas", "refs with quote", "Location-independent identifier",
            "Location-independent identifier with base URI change in subschema",
            "Location-independent identifier with absolute URI", "naive replacement of $ref with its destination is not correct",
            "$ref prevents a sibling $id from changing the base uri", "$id with file URI still resolves pointers - *nix",
            "$id with file URI still resolves pointers - windows", "empty tokens in $ref json-pointer",
            "ref overrides any sibling keywords", "ref to if", "ref to then", "ref to else",
            "ref with absolute-path-reference", "simple URN base URI with $ref via the URN",
            "simple URN base URI with JSON pointer", "URN base URI with NSS", "URN base URI with r-component",
            "URN base URI with q-component", "URN base URI with f-component", "URN base URI with URN and JSON pointer ref",
            "URN base URI with URN and anchor ref", "URN ref with nested pointer ref", "ref to $ref", "$ref to boolean schema true",
            "$ref to boolean schema false"},
}


def suite_cases():
    out = []
    for draft in ("draft6", "draft7"):
        for kw in WHOLE + sorted(PARTIAL):
            path = os.path.join(SUITE, draft, kw + ".json")
            if not os.path.exists(path):
                continue
            for g in json.load(open(path)):
                if g["description"] in PARTIAL.get(kw, ()):
                    continue
                for t in g["tests"]:
                    out.append((draft, kw, g["description"], t["description"], g["schema"], t["data"], t["valid"]))
    return out


def test_json_schema_test_suite(conn):
    cases = suite_cases()
    assert len(cases) > 400
    failed = []
    per_kw = {}
    for draft, kw, group, desc, schema, data, valid in cases:
        got = q(conn, "SELECT jsonschema_is_valid(%s::jsonb, %s::jsonb)", (json.dumps(data), json.dumps(schema)))[0][0]
        per_kw[kw] = per_kw.get(kw, 0) + 1
        if got != valid:
            failed.append(f"{draft}/{kw}: {group} / {desc}: expected {valid}")
    print(f"\nJSON-Schema-Test-Suite: {len(cases)} cases over {sorted(per_kw.items())}")
    assert not failed, "\n".join(failed)


def random_schema(rnd, depth=0):
    s = {}
    kinds = ["null", "string", "number", "integer", "boolean", "object", "array"]
    if rnd.random() < 0.4:
        s["type"] = rnd.choice(kinds) if rnd.random() < 0.7 else rnd.sample(kinds, 2)
    if rnd.random() < 0.3:
        s["minimum" if rnd.random() < 0.5 else "exclusiveMinimum"] = rnd.choice([0, 1.5, -2, 3])
    if rnd.random() < 0.3:
        s["maximum" if rnd.random() < 0.5 else "exclusiveMaximum"] = rnd.choice([0, 2.5, 5, 10])
    if rnd.random() < 0.3:
        s[rnd.choice(["minLength", "maxLength"])] = rnd.randint(0, 4)
    if rnd.random() < 0.15:
        s["pattern"] = rnd.choice(["^a", "b$", "[0-9]", "é"])
    if rnd.random() < 0.25:
        s[rnd.choice(["minItems", "maxItems", "minProperties", "maxProperties"])] = rnd.randint(0, 3)
    if rnd.random() < 0.25:
        s["required"] = rnd.sample(["a", "b", "c"], rnd.randint(1, 2))
    if depth < 2:
        if rnd.random() < 0.35:
            s["properties"] = {k: random_schema(rnd, depth + 1) for k in rnd.sample(["a", "b", "c"], 2)}
        if rnd.random() < 0.2:
            s["additionalProperties"] = rnd.choice([False, True, random_schema(rnd, depth + 1)])
        if rnd.random() < 0.25:
            s["items"] = random_schema(rnd, depth + 1)
        for comb in ("allOf", "anyOf", "oneOf"):
            if rnd.random() < 0.12:
                s[comb] = [random_schema(rnd, depth + 1) for _ in range(rnd.randint(1, 3))]
        if rnd.random() < 0.1:
            s["not"] = random_schema(rnd, depth + 1)
    if rnd.random() < 0.1:
        s["enum"] = [random_doc(rnd, 2) for _ in range(3)]
    if rnd.random() < 0.05:
        s["const"] = random_doc(rnd, 2)
    if rnd.random() < 0.05:
        return rnd.choice([True, False])
    return s


def random_doc(rnd, depth=0):
    r = rnd.random()
    if depth >= 3 or r < 0.5:
        return rnd.choice([None, True, False, 0, 1, -3, 2.5, 1.0, 7, 12.75, "", "a", "ab1", "abc", "éb", "xyzw"])
    if r < 0.75:
        return {k: random_doc(rnd, depth + 1) for k in rnd.sample(["a", "b", "c", "d"], rnd.randint(0, 3))}
    return [random_doc(rnd, depth + 1) for _ in range(rnd.randint(0, 4))]


def test_random_pairs_agree_with_jsonschema(conn):
    rnd = random.Random(11)
    pairs = [(random_schema(rnd), random_doc(rnd)) for _ in range(1500)]
    got = q(conn, "SELECT jsonschema_is_valid(d, s) FROM unnest(%s::jsonb[], %s::jsonb[]) WITH ORDINALITY AS t(d, s, i) "
                  "ORDER BY i", ([json.dumps(d) for _, d in pairs], [json.dumps(s) for s, _ in pairs]))
    mismatches = []
    for (schema, doc), (mine,) in zip(pairs, got):
        want = jsonschema.Draft7Validator(schema).is_valid(doc)
        if mine != want:
            mismatches.append((schema, doc, want))
    assert sum(1 for (s, d), (v,) in zip(pairs, got) if v) > 200   # both outcomes are exercised
    assert not mismatches, mismatches[:5]
