"""Cypher expressions compiled to SQL and run by the server: operators and
functions with NULL, type-mismatch and overflow cases, variables of every
kind, aggregates, and the compiler's errors at their character position.

The expected values are written as JSON and compared through the server's
jsonb text, so an integer (3) and a float (3.0) are told apart."""
import json

import psycopg2
import pytest

NODE_A = {"id": 1, "label": "Person", "properties": {"id": 1, "name": "A"}}
NODE_C = {"id": 7, "label": "City", "properties": {"id": 7}}
REL = {"id": "KNOWS:1(0,1)", "type": "KNOWS", "start": 1, "end": 2, "properties": {"w": 1}}
ROW = {"n": NODE_A, "r": REL, "p": {"nodes": [NODE_A, NODE_A], "relationships": [REL]},
       "x": {"name": "B"}, "c": NODE_C}
VARS = ["n:node", "r:rel", "p:path", "x", "c"]


@pytest.fixture(scope="module")
def ex(gcluster, make_graph):
    g = make_graph("ex")
    people = g.vertices("Person", [])
    gcluster.sql(f"ALTER TABLE {people} ADD COLUMN name text")
    gcluster.sql(f"INSERT INTO {people} (id, name) VALUES (1, 'A'), (2, 'B')")
    g.vertices("City", [7])
    g.edges("KNOWS", [(1, 2)], src_label="Person", dst_label="Person")
    g.edges("LIVES", [(1, 7)], src_label="Person", dst_label="City")
    gcluster.sql("CREATE EXTENSION IF NOT EXISTS edgeweave_cypher_test")
    return gcluster


def compile_expr(conn, expr, params=None, vars=VARS, agg=False):
    with conn.cursor() as cur:
        cur.execute("SELECT edgeweave_cypher_test_compile('ex', %s, %s, %s, %s)",
                    (expr, json.dumps(params if params is not None else {}), list(vars), agg))
        return cur.fetchone()[0]


def run(conn, expr, params=None, rows=None):
    """The jsonb text of expr; over rows (values of x) when aggregating."""
    agg = rows is not None
    sql = compile_expr(conn, expr, params, ["x"] if agg else VARS, agg)
    if agg:
        frm = "(SELECT NULLIF(e, 'null') AS x FROM pg_catalog.jsonb_array_elements($2) e) v"
    else:
        frm = "(SELECT " + ", ".join(f"$2 -> '{k}' AS {k}" for k in ROW) + ") v"
    with conn.cursor() as cur:
        cur.execute("DEALLOCATE ALL")
        cur.execute(f"PREPARE q(jsonb, jsonb) AS SELECT ({sql})::text FROM {frm}")
        cur.execute("EXECUTE q(%s, %s)", (json.dumps(params or {}),
                                          json.dumps(rows if agg else ROW)))
        return cur.fetchone()[0]


def norm(conn, expected):
    if expected is None:
        return None
    with conn.cursor() as cur:
        cur.execute("SELECT %s::jsonb::text", (expected,))
        return cur.fetchone()[0]


def error_of(fn):
    with pytest.raises(psycopg2.Error) as e:
        fn()
    return e.value.pgcode, e.value.diag.message_primary


# (expression, expected jsonb text or None for SQL NULL)
VALUES = [
    # arithmetic: integers stay integers, anything with a float is a float
    ("1 + 2", "3"), ("1 + 2.5", "3.5"), ("1.5 + 1.5", "3.0"), ("7 / 2", "3"), ("-7 / 2", "-3"),
    ("7 % -3", "1"), ("7.0 / 2", "3.5"), ("5.5 % 2", "1.5"), ("2 ^ 3", "8.0"), ("-2 ^ 2", "4.0"),
    ("- 3", "-3"), ("-(1.5)", "-1.5"), ("2 * 3 - 1", "5"),
    ("'a' + 1", '"a1"'), ("1.5 + 'a'", '"1.5a"'), ("'a' + 'b'", '"ab"'),
    ("[1] + 2", "[1, 2]"), ("0 + [1]", "[0, 1]"), ("[1] + [2, 3]", "[1, 2, 3]"),
    ("null + 1", None), ("1 - null", None), ("-null", None), ("2 ^ null", None),
    ("9223372036854775806 + 1", "9223372036854775807"),
    # the smallest integer is a literal, not the negation of one too large
    ("-9223372036854775808", "-9223372036854775808"), ("-9223372036854775808 + 1", "-9223372036854775807"),
    ("- 9223372036854775808 < 0", "true"),
    # a float literal stays a float even when it is a whole number
    ("1e3", "1000.0"), ("1e3 / 3", "333.3333333333333"), ("toString(1e3)", '"1000.0"'), ("5.0 / 2", "2.5"),
    ("2.5e-3", "0.0025"), ("1e20 + 1", "100000000000000000000.0"), ("-0.0", "0.0"), ("toString(1e3 + 1)", '"1001.0"'),
    # comparisons and predicates, three-valued
    ("1 < 2", "true"), ("2 <= 2", "true"), ("3 > 2.5", "true"), ("1 >= 2", "false"),
    ("'b' < 'a'", "false"), ("'B' < 'a'", "true"), ("false < true", "true"),
    ("1 < 'a'", None), ("[1] < [2]", None), ("null < 1", None),
    ("1 < 2 < 3", "true"), ("1 < 3 < 2", "false"),
    ("1 = 1.0", "true"), ("'a' <> 'a'", "false"), ("[1, 'x'] = [1, 'x']", "true"),
    ("(1 < 2) = true", "true"), ("(1 < 2) = (2 < 1)", "false"), ("null = 1", None),
    ("1 IN [1, 2]", "true"), ("3 IN [1, 2]", "false"), ("3 IN [1, null]", None),
    ("null IN []", "false"), ("null IN [1]", None), ("[1] IN [[1], 2]", "true"),
    ("1 IN null", None), ("{a: 1} IN [{a: 1}]", "true"),
    ("'abc' STARTS WITH 'ab'", "true"), ("'abc' ENDS WITH 'bc'", "true"),
    ("'abc' CONTAINS 'd'", "false"), ("'abc' CONTAINS ''", "true"), ("1 STARTS WITH 'a'", None),
    ("'abc' =~ 'a.*'", "true"), ("'xabc' =~ 'a.*'", "false"), ("'ab|c' =~ 'ab|c'", "false"),
    ("'b' =~ 'a|b'", "true"), ("'ab' =~ 'a|b'", "false"), ("'zzz' =~ '(a)|(.*)'", "true"),
    ("'a)' =~ 'a\\\\)'", "true"),
    # embedded options at the start, and "." stopping at a line break
    ("'ABC' =~ '(?i)abc'", "true"), ("'ABC' =~ 'abc'", "false"), ("'ABC' =~ '(?i)(?-i)abc'", "false"),
    ("'a\\nb' =~ 'a.b'", "false"), ("'a\\nb' =~ '(?s)a.b'", "true"), ("'A\\nb' =~ '(?is)a.B'", "true"),
    ("'a\\nb' =~ '(?m)a'", "false"), ("'a\\nb' =~ '(?m)a$\\n^b'", "true"),
    ("'ab' =~ '(?x)a b # c'", "true"), ("'a' =~ '(?i)(a)|(.*)'", "true"),
    ("true AND null", None), ("false AND null", "false"), ("true OR null", "true"),
    ("true XOR true", "false"), ("NOT (1 = 2)", "true"), ("NOT null", None),
    ("null IS NULL", "true"), ("1 IS NOT NULL", "true"), ("x.missing IS NULL", "true"),
    # literals, lists, maps, indexes, CASE, comprehensions
    ("'it\\'s \\u00e9'", '"it\'s \\u00e9"'), ("'\\uD83D\\uDE00'", '"\U0001F600"'),
    ("\"a\\\"b\\\\\"", '"a\\"b\\\\"'), ("'tab\\there'", '"tab\\there"'),
    ("{a: 1, b: [true, null, 'x']}", '{"a": 1, "b": [true, null, "x"]}'), ("{}", "{}"), ("[]", "[]"),
    ("[1, 2, 3][1]", "2"), ("[1, 2, 3][-1]", "3"), ("[1][5]", None), ("[1][9999999999]", None),
    ("[null][0]", None), ("{a: 1}['a']", "1"), ("{a: {b: 2}}.a.b", "2"), ("null[0]", None),
    ("CASE WHEN 1 > 2 THEN 'x' ELSE 'y' END", '"y"'), ("CASE WHEN false THEN 1 END", None),
    ("CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", '"b"'),
    ("[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "[20, 30]"), ("[x IN [3, 1, 2]]", "[3, 1, 2]"),
    ("[x IN null | x]", None), ("[x IN [] | x]", "[]"), ("[x IN [1, null] WHERE x IS NULL]", "[null]"),
    ("[x IN [[1, 2], [3]] | [y IN x | y + 1]]", "[[2, 3], [4]]"),
    # scalar and list functions
    ("size('h\u00e9llo')", "5"), ("size([1, 2])", "2"), ("length('ab')", "2"), ("size(null)", None),
    ("toLower('AbC')", '"abc"'), ("toUpper('abc')", '"ABC"'), ("trim('  a \\n')", '"a"'),
    ("toString(1.5)", '"1.5"'), ("toString(true)", '"true"'), ("toString(12)", '"12"'),
    ("toString([1])", None), ("toStringOrNull({})", None),
    ("toInteger('42')", "42"), ("toInteger(' 4.9 ')", "4"), ("toInteger(-4.9)", "-4"),
    ("toInteger('x')", None), ("toIntegerOrNull('x')", None), ("toInteger(true)", "1"),
    ("toFloat('1.5')", "1.5"), ("toFloat(2)", "2.0"), ("toFloatOrNull('1e2')", "100.0"),
    ("toFloat('nan')", None), ("toBoolean('TRUE')", "true"), ("toBoolean(0)", "false"),
    ("toBooleanOrNull('x')", None), ("abs(-3)", "3"), ("abs(-2.5)", "2.5"),
    ("head([1, 2])", "1"), ("last([1, 2])", "2"), ("head([])", None), ("last(null)", None),
    ("coalesce(null, 2, 3)", "2"), ("coalesce(null)", None), ("exists(x.name)", "true"),
    ("exists(x.other)", "false"),
    ("range(1, 5)", "[1, 2, 3, 4, 5]"), ("range(0, 10, 3)", "[0, 3, 6, 9]"),
    ("range(5, 1, -2)", "[5, 3, 1]"), ("range(5, 1)", "[]"),
    ("reverse('abc')", '"cba"'), ("reverse([1, 2])", "[2, 1]"), ("tail([1, 2, 3])", "[2, 3]"),
    ("tail([])", "[]"), ("split('a,b,,c', ',')", '["a", "b", "", "c"]'), ("split('ab', '')", '["a", "b"]'),
    ("substring('hello', 1, 3)", '"ell"'), ("substring('hello', 2)", '"llo"'),
    ("substring('hello', 9)", '""'), ("left('hello', 2)", '"he"'), ("right('hello', 2)", '"lo"'),
    ("ltrim('  a ')", '"a "'), ("rtrim('  a ')", '"  a"'), ("replace('aXbX', 'X', '-')", '"a-b-"'),
    ("round(2.5)", "3.0"), ("round(-2.5)", "-2.0"), ("round(3.14159, 2)", "3.14"),
    ("isEmpty('')", "true"), ("isEmpty([1])", "false"), ("isEmpty({})", "true"),
    ("sqrt(16)", "4.0"), ("sign(-3)", "-1"), ("floor(1.5)", "1.0"), ("ceil(1.2)", "2.0"),
    ("degrees(0)", "0.0"), ("cos(0)", "1.0"), ("sqrt(null)", None),
    ("date('2024-01-02')", '"2024-01-02"'), ("date(1)", None),
    ("keys({b: 1, a: 2})", '["a", "b"]'), ("properties({a: 1})", '{"a": 1}'), ("keys(null)", None),
    # variables: nodes, relationships, paths and plain values
    ("n.name", '"A"'), ("n.nope", None), ("id(n)", "1"), ("labels(n)", '["Person"]'),
    ("keys(n)", '["id", "name"]'), ("properties(r)", '{"w": 1}'), ("type(r)", '"KNOWS"'),
    ("id(r)", '"KNOWS:1(0,1)"'), ("r.w", "1"), ("n:Person", "true"), ("n:City", "false"),
    ("n:Person:City", "false"), ("r:KNOWS", "true"), ("c:City", "true"),
    ("elementId(n)", '"Person:1"'), ("elementId(c)", '"City:7"'), ("elementId(r)", '"KNOWS:1(0,1)"'),
    ("length(p)", "1"), ("size(nodes(p))", "2"), ("relationships(p)[0].w", "1"),
    ("x.name", '"B"'), ("x['name']", '"B"'), ("c.id", "7"), ("id(c)", "7"), ("labels(c)", '["City"]'),
    ("type(x)", None), ("startNode(r)", '{"id": 1, "label": "Person", "properties": {"id": 1, "name": "A"}}'),
    ("endNode(r).name", '"B"'), ("[y IN [n] | y.name]", '["A"]'),
    ("n", json.dumps(NODE_A)),
    # the empty string: split gives one empty part, replace inserts around every character
    ("split('', ',')", '[""]'), ("split('a,', ',')", '["a", ""]'),
    ("replace('abc', '', '-')", '"-a-b-c-"'), ("replace('', '', '-')", '"-"'),
    ("replace('ab', '', '\\\\1')", '"\\\\1a\\\\1b\\\\1"'), ("replace('abc', 'b', '')", '"ac"'),
    # lists and maps compare as null where a null element decides
    ("[1, null] = [1, null]", None), ("[1, null] = [1, 2]", None), ("[1, null] = [2, null]", "false"),
    ("[1, null] = [1]", "false"), ("[[null]] = [[1]]", None), ("{a: null} = {a: null}", None),
    ("{a: [1, null]} = {b: [1, null]}", "false"), ("[1, null] <> [1, null]", None),
    ("[1, null] <> [2, null]", "true"), ("[1, [2]] = [1, [2]]", "true"), ("[1, 2] <> [1, 2]", "false"),
    ("['null'] = ['null']", "true"), ("[null] IN [[1]]", None), ("[null] IN [[1], [2, 3]]", None),
    ("[1] IN [[1], null]", "true"), ("[2] IN [[1, null]]", "false"), ("[1] IN [[2], null]", None),
    ("[1, null] IN [[2, null], [1, 3]]", None), ("[1, null] IN [[2, null]]", "false"),
    ("[[1]] IN [[[1]]]", "true"),
    ("range(5, 1)", "[]"), ("range(1, 10, 4)", "[1, 5, 9]"), ("range(3, -3, -3)", "[3, 0, -3]"),
    ("size(range(1, 1000000))", "1000000"),
]


@pytest.mark.parametrize("expr,expected", VALUES, ids=[v[0] for v in VALUES])
def test_values(ex, expr, expected):
    conn = ex.connect()
    try:
        assert run(conn, expr) == norm(conn, expected)
    finally:
        conn.close()


def test_parameters(ex):
    conn = ex.connect()
    try:
        params = {"p": None, "x": {"name": "a"}, "list": [1, 2], "my key": 5}
        assert run(conn, "$p IS NULL", params) == "true"
        assert run(conn, "$x.name + $`my key`", params) == '"a5"'
        assert run(conn, "2 IN $list", params) == "true"
        # parameters stay data: a value that looks like SQL is just a string
        assert run(conn, "$s + 'x'", {"s": "'); DROP TABLE t; --"}) == '"\'); DROP TABLE t; --x"'
    finally:
        conn.close()


# expressions the server refuses while running them: (expression, SQLSTATE)
RUNTIME_ERRORS = [
    ("9223372036854775807 + 1", "22003"), ("-9223372036854775807 - 2", "22003"),
    ("4611686018427387904 * 2", "22003"), ("-(-9223372036854775807 - 1)", "22003"),
    ("abs(-9223372036854775807 - 1)", "22003"), ("99999999999999999999 + 1", "22003"),
    ("toInteger(1e30)", "22003"), ("2.0 ^ 5000", "22003"),
    ("1 / 0", "22012"), ("1 % 0", "22012"), ("1.5 / 0", "22012"),
    ("1 + true", "42804"), ("'a' * 2", "42804"), ("{a: 1} - 1", "42804"), ("-'a'", "42804"),
    ("1 IN 1", "42804"), ("[1]['a']", "42804"), ("(1).name", "42804"), ("size(1)", "42804"),
    ("toLower(1)", "42804"), ("head('a')", "42804"), ("keys([1])", "42804"),
    ("properties(1)", "42804"), ("sqrt('a')", "42804"), ("atan2('a', 1)", "42804"),
    ("range(1, 2.5)", "42804"), ("substring(1, 1)", "42804"),
    ("range(1, 2, 0)", "22023"), ("left('x', -1)", "22023"), ("substring('x', -1, 1)", "22023"),
    ("log(0)", "2201E"), ("sqrt(-1)", "2201F"), ("acos(2)", "22003"),
    # a pattern must stand on its own: one that closes the anchoring group
    # early would otherwise match a part of the string
    ("'zzz' =~ 'a)|(.*'", "2201B"), ("'a' =~ '(a'", "2201B"), ("'a' =~ 'a\\\\'", "2201B"),
    ("9223372036854775808 + 0", "22003"),
    # a list longer than one value holds is refused before it is built
    ("size(range(1, 30000000))", "54000"), ("range(0, -9223372036854775807, -1)", "54000"),
    ("range(9000000000000000000, 9223372036854775807, 16000000000)", "54000"),
]


@pytest.mark.parametrize("expr,sqlstate", RUNTIME_ERRORS, ids=[e[0] for e in RUNTIME_ERRORS])
def test_runtime_errors(ex, expr, sqlstate):
    conn = ex.connect()
    try:
        code, _ = error_of(lambda: run(conn, expr))
        assert code == sqlstate
    finally:
        conn.close()


def test_type_error_message(ex):
    conn = ex.connect()
    try:
        assert error_of(lambda: run(conn, "1 + true")) == (
            "42804", "Cypher type error: + does not accept number and boolean")
    finally:
        conn.close()


def test_aggregates(ex):
    conn = ex.connect()
    try:
        rows = [1, 2, 2, None, 3.5]
        cases = [("count(x)", "4"), ("count(DISTINCT x)", "3"), ("collect(x)", "[1, 2, 2, 3.5]"),
                 ("collect(DISTINCT x)", "[1, 2, 3.5]"), ("sum(x)", "8.5"), ("avg(x)", "2.125"),
                 ("min(x)", "1"), ("max(x)", "3.5"), ("max(DISTINCT x)", "3.5"), ("count(*)", "5"),
                 ("size(collect(x)) + count(*)", "9")]
        for expr, expected in cases:
            assert run(conn, expr, rows=rows) == expected, expr
        # across types min and max follow Cypher's order: strings before numbers
        assert run(conn, "min(x)", rows=["b", 1, "a"]) == '"a"'
        assert run(conn, "max(x)", rows=["b", 1, "a"]) == "1"
        # maps, lists, strings, booleans, numbers in that order; nulls never win
        mixed = [None, True, [1], "s", 2, {"a": 1}, False, None]
        for expr, rows_, expected in [("min(x)", mixed, '{"a": 1}'), ("max(x)", mixed, "2"),
                                      ("min(x)", [True, None, False], "false"),
                                      ("max(x)", [None, "s", [1]], '"s"'),
                                      ("max(x)", [None, None], None)]:
            assert run(conn, expr, rows=rows_) == expected, (expr, rows_)
        for expr, expected in [("sum(x)", "0"), ("collect(x)", "[]"), ("avg(x)", None),
                               ("count(x)", "0"), ("min(x)", None)]:
            assert run(conn, expr, rows=[]) == expected, expr
    finally:
        conn.close()


# (expression, variables, aggregates allowed, SQLSTATE, message)
COMPILE_ERRORS = [
    ("count(*)", VARS, False, "42601", "Cypher error at position 1: count(*) is only allowed in WITH and RETURN"),
    ("1 + sum(x)", VARS, False, "42601",
     "Cypher error at position 5: aggregate sum() is only allowed in WITH and RETURN"),
    ("count(count(x))", VARS, True, "42601", "Cypher error at position 7: aggregate functions cannot be nested"),
    ("sum(count(*))", VARS, True, "42601", "Cypher error at position 5: aggregate functions cannot be nested"),
    ("sum(1, 2)", VARS, True, "42601", "Cypher error at position 1: aggregate sum() takes 1 argument"),
    ("size()", VARS, False, "42601", "Cypher error at position 1: function size() takes 1 argument"),
    ("pi(1)", VARS, False, "42601", "Cypher error at position 1: function pi() takes 0 arguments"),
    ("atan2(1)", VARS, False, "42601", "Cypher error at position 1: function atan2() takes 2 arguments"),
    ("substring('a')", VARS, False, "42601",
     "Cypher error at position 1: function substring() takes 2 to 3 arguments"),
    ("toLower(DISTINCT 'a')", VARS, False, "42601",
     "Cypher error at position 1: DISTINCT is only allowed in aggregate functions"),
    ("coalesce()", VARS, False, "42601", "Cypher error at position 1: coalesce() needs at least one argument"),
    ("coalesce(DISTINCT 1)", VARS, False, "42601",
     "Cypher error at position 1: DISTINCT is only allowed in aggregate functions"),
    ("1 + noSuch(1)", VARS, False, "42883", "Cypher error at position 5: unknown function nosuch()"),
    ("'\u00e9\u00e9' + y", VARS, False, "42703", "Cypher error at position 8: variable `y` is not defined"),
    ("[y IN [1] | y] + y", VARS, False, "42703", "Cypher error at position 18: variable `y` is not defined"),
    ("y:Person", VARS, False, "42703", "Cypher error at position 1: variable `y` is not defined"),
    ("$nope", VARS, False, "42P02", "Cypher error at position 1: parameter $nope is not supplied in params"),
    ("type(n)", VARS, False, "42804", "Cypher error at position 1: type() expects a relationship, got a node"),
    ("labels(r)", VARS, False, "42804", "Cypher error at position 1: labels() expects a node, got a relationship"),
    ("startNode(n)", VARS, False, "42804",
     "Cypher error at position 1: startNode() expects a relationship, got a node"),
    ("endNode(n)", VARS, False, "42804", "Cypher error at position 1: endNode() expects a relationship, got a node"),
    ("n:Nope", VARS, False, "42704", 'Cypher error at position 2: vertex label "Nope" does not exist in graph "ex"'),
    ("r:Person", VARS, False, "42704",
     'Cypher error at position 2: relationship type "Person" does not exist in graph "ex"'),
    ("x:KNOWS", VARS, False, "42704", 'Cypher error at position 2: vertex label "KNOWS" does not exist in graph "ex"'),
    # a lone UTF-16 surrogate is not a character and never reaches the SQL
    ("'\\uD800'", VARS, False, "42601", "Cypher error at position 2: invalid \\u escape"),
    ("'\u00e9\\uDFFF'", VARS, False, "42601", "Cypher error at position 3: invalid \\u escape"),
    ("1 2", VARS, False, "42601", 'Cypher error at position 3: syntax error: expected end of query, found "2"'),
    ("1 + 1e400", VARS, False, "22003", "Cypher error at position 5: floating-point number 1e400 is out of range"),
]


@pytest.mark.parametrize("expr,vars,agg,sqlstate,message", COMPILE_ERRORS, ids=[e[0] for e in COMPILE_ERRORS])
def test_compile_errors(ex, expr, vars, agg, sqlstate, message):
    conn = ex.connect()
    try:
        assert error_of(lambda: compile_expr(conn, expr, {}, vars, agg)) == (sqlstate, message)
    finally:
        conn.close()


def test_compiled_forms(ex):
    """The shapes later stages rely on: parameters read from $1, booleans kept
    as booleans, list comprehensions numbered in compile order."""
    conn = ex.connect()
    try:
        assert compile_expr(conn, "$p", {"p": 1}) == "NULLIF($1 -> 'p', 'null'::pg_catalog.jsonb)"
        # only the boolean side of a mixed comparison becomes jsonb
        assert compile_expr(conn, "(1 < 2) = true") == (
            "pg_catalog.to_jsonb((pg_catalog.to_jsonb(public._graph_cypher_lt('1'::pg_catalog.jsonb, "
            "'2'::pg_catalog.jsonb)) = 'true'::pg_catalog.jsonb))")
        assert compile_expr(conn, "(1 < 2) = (2 < 1)") == (
            "pg_catalog.to_jsonb((public._graph_cypher_lt('1'::pg_catalog.jsonb, '2'::pg_catalog.jsonb) = "
            "public._graph_cypher_lt('2'::pg_catalog.jsonb, '1'::pg_catalog.jsonb)))")
        sql = compile_expr(conn, "[a IN [[1]] | [b IN a | b]]")
        assert "lc1(x, o)" in sql and "lc2(x, o)" in sql
        assert "'1'::pg_catalog.jsonb" in compile_expr(conn, "range(1, 5)").split(",")[-1]
        assert compile_expr(conn, "substring('ab', 1)").endswith(", NULL::pg_catalog.jsonb)")
        assert "._graph_cypher_tointeger(" in compile_expr(conn, "toIntegerOrNull(1)")
        assert "._graph_cypher_size(" in compile_expr(conn, "length('ab')")
        assert "count(DISTINCT " in compile_expr(conn, "count(DISTINCT x)", agg=True)
        assert "DISTINCT" not in compile_expr(conn, "max(DISTINCT x)", agg=True)
    finally:
        conn.close()


def test_context_arguments_and_catalog(ex):
    conn = ex.connect()
    try:
        with conn.cursor() as cur:
            for args, code, msg in [
                    ("NULL, '1'", "22004", "graph must not be NULL"),
                    ("'ex', NULL", "22004", "query must not be NULL"),
                    ("'ex', '1', '[1]'", "22023", "params must be a jsonb object"),
                    ("'ex', '1', '3'", "22023", "params must be a jsonb object"),
                    ("'nope', '1'", "42704", 'graph "nope" does not exist')]:
                with pytest.raises(psycopg2.Error) as e:
                    cur.execute(f"SELECT edgeweave_cypher_test_compile({args})")
                assert (e.value.pgcode, e.value.diag.message_primary) == (code, msg)
            # two arguments behave as an empty parameter object
            cur.execute("SELECT edgeweave_cypher_test_compile('ex', '1 + 1')")
            assert cur.fetchone()[0].endswith("(\'1\'::pg_catalog.jsonb, \'1\'::pg_catalog.jsonb)")
            # a graph without labels loads; any label reference then fails
            cur.execute("INSERT INTO edgeweave_graphs VALUES ('bare') ON CONFLICT DO NOTHING")
            with pytest.raises(psycopg2.Error) as e:
                cur.execute("SELECT edgeweave_cypher_test_compile('bare', 'n:X', '{}', '{n:node}')")
            assert e.value.diag.message_primary == \
                'Cypher error at position 2: vertex label "X" does not exist in graph "bare"'
            cur.execute("SELECT edgeweave_cypher_test_compile('bare', 'startNode(r)', '{}', '{r:rel}')")
            assert cur.fetchone()[0] == "NULL::pg_catalog.jsonb"
    finally:
        conn.close()


def test_version_probe(ex):
    """Without the version-1.3 support functions those functions are refused
    with a hint to update, and the rest still compiles."""
    conn = ex.connect(autocommit=False)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
                        "WHERE e.extname = 'edgeweave'")
            schema = cur.fetchone()[0]
            cur.execute(f"ALTER EXTENSION edgeweave DROP FUNCTION {schema}._graph_cypher_range(jsonb, jsonb, jsonb)")
            cur.execute(f"DROP FUNCTION {schema}._graph_cypher_range(jsonb, jsonb, jsonb)")
            cur.execute("SELECT edgeweave_cypher_test_compile('ex', 'size([1])')")
            with pytest.raises(psycopg2.Error) as e:
                cur.execute("SELECT edgeweave_cypher_test_compile('ex', '1 + floor(1.5)')")
            assert (e.value.pgcode, e.value.diag.message_primary) == (
                "0A000", "Cypher error at position 5: this feature requires edgeweave 1.3; "
                         "run ALTER EXTENSION edgeweave UPDATE")
    finally:
        conn.rollback()
        conn.close()


def test_procedure_signatures(ex):
    sigs = ex.sql("SELECT edgeweave_cypher_test_signatures()")[0][0]
    assert len(sigs) == 14
    assert "algo.shortestPath(start, end [, relationshipTypes [, direction]])" in sigs
    assert "algo.pageRank([dampingFactor [, iterations [, relationshipTypes]]])" in sigs
    assert "algo.bfs(start [, maxDepth [, relationshipTypes [, direction]]])" in sigs
    assert "algo.temporalPaths(start, startTime [, maxHops [, relationshipTypes [, direction]]])" in sigs
    assert "db.labels()" in sigs


def test_literals_over_a_hundred_items(ex):
    """A function call takes at most 100 arguments; longer list and map
    literals are built in pieces and keep their order."""
    conn = ex.connect()
    try:
        items = ", ".join(str(i) for i in range(250))
        assert json.loads(run(conn, f"[{items}]")) == list(range(250))
        assert run(conn, f"149 IN [{', '.join(str(i) for i in range(150))}]") == "true"
        entries = ", ".join(f"k{i}: {i}" for i in range(51))
        assert json.loads(run(conn, "{" + entries + "}")) == {f"k{i}": i for i in range(51)}
        assert run(conn, "size([x IN [" + items + "] WHERE x % 2 = 0])") == "125"
        # a short list keeps the single call
        assert "||" not in compile_expr(conn, "[1, 2, 3]")
    finally:
        conn.close()


# (expression over n, a node with int8 i = 5, float8 f = 5.0 and real r = 2.0,
#  and r, a relationship with float8 w = 5.0; expected JSON text)
TYPED = [
    ("n.i", "5"), ("n.f", "5.0"), ("n.r", "2.0"), ("e.w", "5.0"),
    ("n.i / 2", "2"), ("n.f / 2", "2.5"), ("e.w / 2", "2.5"), ("n.i / n.r", "2.5"),
    ("n.i * 2", "10"), ("n.f * 2", "10.0"), ("n.f + n.i", "10.0"), ("n.i - n.i", "0"),
    ("n.f - n.f", "0.0"), ("n.i % 3", "2"), ("n.f % 3", "2.0"), ("-n.f", "-5.0"), ("abs(-n.f)", "5.0"),
    ("toString(n.i)", '"5"'), ("toString(n.f)", '"5.0"'), ("toString(e.w)", '"5.0"'),
    ("toString(n.f / 5)", '"1.0"'), ("n.f + ''", '"5.0"'), ("toInteger(n.f)", "5"), ("toFloat(n.i)", "5.0"),
]


def test_integer_and_float_values_keep_their_type(ex):
    ex.sql("DROP TABLE IF EXISTS g_ex.typed")
    ex.sql("CREATE TABLE g_ex.typed (id int8, i int8, f float8, r real)")
    ex.sql("INSERT INTO g_ex.typed VALUES (100, 5, 5.0, 2.0)")
    ex.sql("CREATE TABLE g_ex.tw (s int8, d int8, w float8)")
    ex.sql("INSERT INTO g_ex.tw VALUES (100, 100, 5.0)")
    ex.sql("INSERT INTO edgeweave_vertex_labels VALUES ('ex', 'Typed', 'g_ex.typed', 'id')")
    ex.sql("INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, dst_column, "
           "src_label, dst_label) VALUES ('ex', 'TW', 'g_ex.tw', 's', 'd', 'Typed', 'Typed')")
    try:
        for expr, expected in TYPED:
            got = ex.sql("SELECT (r -> 'x')::text FROM graph_cypher('ex', %s) r",
                         (f"MATCH (n:Typed)-[e:TW]->() RETURN {expr} AS x",))
            assert got == [(expected,)], expr
        got = ex.sql("SELECT r::text FROM graph_cypher('ex', 'MATCH (n:Typed) RETURN n.f AS f, n AS n, "
                     "avg(n.i) AS a, collect(n.f) AS c') r")
        assert json.loads(got[0][0])["n"]["properties"] == {"id": 100, "i": 5, "f": 5.0, "r": 2.0}
        assert '"a": 5.0' in got[0][0] and '"c": [5.0]' in got[0][0] and '"f": 5.0' in got[0][0]
        # written back through SET, a float stays a float
        out = ex.sql("SELECT r::text FROM graph_cypher_exec('ex', 'MATCH (n:Typed) SET n.f = n.f * 2 "
                     "RETURN n.f AS f, n.f / 4 AS q') r")
        assert out == [('{"f": 10.0, "q": 2.5}',)]
    finally:
        ex.sql("DELETE FROM edgeweave_edge_labels WHERE graph_name = 'ex' AND label = 'TW'")
        ex.sql("DELETE FROM edgeweave_vertex_labels WHERE graph_name = 'ex' AND label = 'Typed'")
        ex.sql("DROP TABLE g_ex.typed, g_ex.tw")
