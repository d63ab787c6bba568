"""Violations, their paths and order; walks that would not end; limits beyond
int; the registry; docshelf's schema constraint backed by shapecheck."""
import json

import psycopg2
import pytest

from pgcluster import query as q


def violations(conn, doc, schema):
    return q(conn, "SELECT valid, path, message FROM jsonschema_validate(%s::jsonb, %s::jsonb)",
             (json.dumps(doc), json.dumps(schema)))


CASES = [
    # (schema, doc, [(path, message), ...]) -- empty list: valid
    (True, {"a": 1}, []),
    (False, 1, [("$", "value is rejected by a false schema")]),
    ({"type": "integer"}, 3, []),
    ({"type": "integer"}, 3.0, []),
    ({"type": "integer"}, 3.5, [("$", "type mismatch: expected integer, got number")]),
    ({"type": ["string", "null"]}, None, []),
    ({"type": ["string", "null"]}, "x", []),
    ({"type": ["string", "null"]}, 1, [("$", "type mismatch: value does not match any of the allowed types")]),
    ({"required": ["a", "b"]}, {"a": 1}, [("$", "required property 'b' is missing")]),
    ({"required": ["a", "b"]}, [1], []),
    ({"properties": {"a": {"type": "string"}}, "additionalProperties": False}, {"a": 1, "b": 2},
     [("$.a", "type mismatch: expected string, got number"), ("$", "additional property 'b' is not allowed")]),
    ({"additionalProperties": {"type": "string"}}, {"x": "s", "y": 1},
     [("$.y", "type mismatch: expected string, got number")]),
    ({"items": {"minimum": 0}}, [1, -1, 2], [("$[1]", "value is less than minimum 0")]),
    ({"items": {"properties": {"name": {"type": "string"}}}}, [{}, {}, {"name": 5}],
     [("$[2].name", "type mismatch: expected string, got number")]),
    ({"exclusiveMinimum": 5}, 5, [("$", "value is not greater than exclusiveMinimum 5")]),
    ({"exclusiveMinimum": 5}, 5.0001, []),
    ({"maximum": 5}, 5, []),
    ({"maximum": 5}, 5.5, [("$", "value exceeds maximum 5")]),
    ({"minLength": 2}, "éü", []),
    ({"maxLength": 1}, "éü", [("$", "string length 2 exceeds maxLength 1")]),
    ({"pattern": "^a"}, "abc", []),
    ({"pattern": "b"}, "abc", []),
    ({"pattern": "^b"}, "abc", [("$", "string does not match pattern '^b'")]),
    ({"minItems": 2, "maxItems": 0}, [1], [("$", "array has 1 items, less than minItems 2"),
                                           ("$", "array has 1 items, exceeds maxItems 0")]),
    ({"minProperties": 2}, {"a": 1}, [("$", "object has 1 properties, less than minProperties 2")]),
    ({"enum": []}, 1, [("$", "value does not match any value in enum")]),
    ({"enum": [1, "a", {"b": [1]}]}, {"b": [1.0]}, []),
    ({"const": False}, 0, [("$", "value does not match the required constant")]),
    ({"allOf": [{"type": "string"}, {"minimum": 9}]}, 3, [("$", "type mismatch: expected string, got number"),
                                                          ("$", "value is less than minimum 9")]),
    ({"anyOf": [{"type": "string"}, {"minimum": 9}]}, 3, [("$", "value does not match any schema in anyOf")]),
    ({"oneOf": [{"type": "number"}, {"type": "integer"}]}, 3,
     [("$", "value matches 2 schemas in oneOf, but must match exactly one")]),
    ({"oneOf": [{"type": "number"}, {"type": "integer"}]}, 3.5, []),
    ({"oneOf": [{"type": "string"}, {"type": "null"}]}, 3, [("$", "value does not match any schema in oneOf")]),
    ({"not": {"type": "number"}}, 3, [("$", "value must not match the schema in 'not'")]),
    ({"definitions": {"pos": {"minimum": 0}}, "$ref": "#/definitions/pos"}, -1,
     [("$", "value is less than minimum 0")]),
    ({"definitions": {"pos": {"minimum": 0}}, "$ref": "#/definitions/pos", "type": "string"}, 1, []),
    ({"$ref": "#/definitions/nope"}, 1, [("$", "cannot resolve $ref '#/definitions/nope'")]),
    ({"$ref": "other.json#/a"}, 1, [("$", "cannot resolve $ref 'other.json#/a'")]),
    ({"definitions": {"a/b": {"type": "null"}, "t~": False}, "properties": {
        "x": {"$ref": "#/definitions/a~1b"}, "y": {"$ref": "#/definitions/t~0"}}}, {"x": 1, "y": 1},
     [("$.x", "type mismatch: expected null, got number"), ("$.y", "value is rejected by a false schema")]),
    # a recursive schema that enters a member on every hop ends with the document
    ({"type": "object", "properties": {"next": {"$ref": "#"}}}, {"next": {"next": {"next": 3}}},
     [("$.next.next.next", "type mismatch: expected object, got number")]),
    # limits beyond int's range are not wrapped into small ones
    ({"maxLength": 4294967297, "maxItems": 4294967296}, "abc", []),
    ({"maxItems": 4294967296, "minProperties": 1e20}, [1, 2], []),
    ({"minItems": 4294967296}, [1], [("$", "array has 1 items, less than minItems 4294967296")]),
    ({"maxLength": -1}, "", [("$", "string length 0 exceeds maxLength -1")]),
]


@pytest.mark.parametrize("schema,doc,expected", CASES, ids=[str(i) for i in range(len(CASES))])
def test_violations_paths_and_order(conn, schema, doc, expected):
    rows = violations(conn, doc, schema)
    if not expected:
        assert rows == [(True, None, None)]
    else:
        assert rows == [(False, p, m) for p, m in expected]
    assert q(conn, "SELECT jsonschema_is_valid(%s::jsonb, %s::jsonb)",
             (json.dumps(doc), json.dumps(schema)))[0][0] == (not expected)


@pytest.mark.parametrize("schema", [
    {"$ref": "#"},
    {"allOf": [{"$ref": "#"}]},
    {"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"anyOf": [{"$ref": "#/definitions/a"}]}},
     "$ref": "#/definitions/a"},
    {"not": {"oneOf": [{"$ref": "#"}]}},
], ids=["self", "allOf", "two-step", "not-oneOf"])
def test_ref_cycles_end_with_an_error(conn, schema):
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match=r"\$ref cycle"):
        q(conn, "SELECT jsonschema_is_valid('1', %s::jsonb)", (json.dumps(schema),))
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match=r"\$ref cycle"):
        q(conn, "SELECT * FROM jsonschema_validate('{\"a\": 1}', %s::jsonb)", (json.dumps(schema),))


def test_nesting_depth_ends_with_an_error(conn):
    schema = json.dumps({"items": {"$ref": "#"}})
    shallow = "[" * 200 + "]" * 200
    assert q(conn, "SELECT jsonschema_is_valid(%s::jsonb, %s::jsonb)", (shallow, schema))[0][0]
    deep = "[" * 5000 + "]" * 5000
    with pytest.raises(psycopg2.errors.StatementTooComplex):
        q(conn, "SELECT jsonschema_is_valid(%s::jsonb, %s::jsonb)", (deep, schema))
    # the server is still there
    assert q(conn, "SELECT 1") == [(1,)]


def test_long_messages_are_cut_on_a_character(conn):
    name = "€" * 600   # three bytes each: byte 1023 falls inside a character
    rows = violations(conn, {}, {"required": [name]})
    (valid, path, msg), = rows
    raw = msg.encode()
    assert len(raw) <= 1023 and len(raw) > 1000
    assert msg.startswith("required property '€€")
    assert raw.decode("utf-8") == msg and msg.endswith("€")


def test_registry_replaces_and_looks_up(conn):
    q(conn, "SELECT jsonschema_register('person', %s::jsonb)", (json.dumps({"required": ["name"]}),))
    first = q(conn, "SELECT created_at FROM shapecheck_registry WHERE schema_name = 'person'")[0][0]
    assert not q(conn, "SELECT jsonschema_validate_named('{}', 'person')")[0][0]
    q(conn, "SELECT jsonschema_register('person', %s::jsonb)", (json.dumps({"type": "object"}),))
    rows = q(conn, "SELECT schema_doc, created_at FROM shapecheck_registry WHERE schema_name = 'person'")
    assert len(rows) == 1 and rows[0][0] == {"type": "object"} and rows[0][1] >= first
    assert q(conn, "SELECT jsonschema_validate_named('{}', 'person')")[0][0]
    # a name with a quote travels as a literal
    q(conn, "SELECT jsonschema_register($$o'brien$$, 'false')")
    assert not q(conn, "SELECT jsonschema_validate_named('1', $$o'brien$$)")[0][0]
    with pytest.raises(psycopg2.errors.UndefinedObject, match="JSON Schema 'nobody' not found in registry"):
        q(conn, "SELECT jsonschema_validate_named('{}', 'nobody')")


def test_registry_is_not_taken_from_the_callers_search_path(conn):
    q(conn, "CREATE SCHEMA decoy")
    q(conn, "CREATE TABLE decoy.shapecheck_registry (schema_name text PRIMARY KEY, schema_doc jsonb, "
            "created_at timestamptz)")
    q(conn, "INSERT INTO decoy.shapecheck_registry VALUES ('strict', 'true', now())")
    q(conn, "SELECT jsonschema_register('strict', 'false')")
    q(conn, "SET search_path = decoy, public")
    try:
        assert not q(conn, "SELECT jsonschema_validate_named('1', 'strict')")[0][0]
        q(conn, "SELECT jsonschema_register('strict', '{\"type\": \"string\"}')")
        assert q(conn, "SELECT schema_doc FROM decoy.shapecheck_registry")[0][0] is True
    finally:
        q(conn, "RESET search_path")
    assert q(conn, "SELECT schema_doc FROM public.shapecheck_registry WHERE schema_name = 'strict'")[0][0] \
        == {"type": "string"}


def test_docshelf_constraint_uses_shapecheck(make_cluster):
    c = make_cluster()
    c.sql("CREATE EXTENSION shapecheck")
    c.sql("CREATE EXTENSION docshelf")
    conn = c.connect()
    try:
        schema = {"type": "object", "required": ["sku"], "properties": {"qty": {"type": "integer", "minimum": 0}}}
        q(conn, "SELECT doc_create_collection('stock', %s)", (json.dumps(schema),))
        q(conn, "SELECT doc_insert('stock', %s::jsonb)", (json.dumps({"sku": "a1", "qty": 3}),))
        for bad in ({"qty": 3}, {"sku": "b", "qty": -1}, {"sku": "c", "qty": 1.5}):
            with pytest.raises(psycopg2.errors.CheckViolation):
                q(conn, "SELECT doc_insert('stock', %s::jsonb)", (json.dumps(bad),))
        assert q(conn, "SELECT doc_count('stock')")[0][0] == 1
    finally:
        conn.close()
