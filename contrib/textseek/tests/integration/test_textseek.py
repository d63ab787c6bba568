"""textseek on a real cluster; distances checked against geographiclib on a
sphere, edit distances against python-Levenshtein."""
import math
import random

import Levenshtein
import psycopg2
import pytest
from geographiclib.geodesic import Geodesic

IDF = 4.546834608975128


@pytest.fixture(scope="module")
def cluster(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    c.sql("CREATE EXTENSION textseek")
    yield c
    c.destroy()


def err(c, sql, params=None):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(sql, params)
    return e.value


def test_bm25(cluster):
    doc = "'cat':" + ",".join(str(i) for i in (1, 2)) + " " + " ".join(f"'w{i}':{i + 3}" for i in range(254))
    cases = [
        ("cat", 2.2 * 2 / (1.2 + 2) * IDF),
        ("cat & nothing", 2.2 * 2 / (1.2 + 2) * IDF),
        ("!cat", 2.2 * 2 / (1.2 + 2) * IDF),
        ("cat | cat", 2 * 2.2 * 2 / (1.2 + 2) * IDF),
        ("nothing", 0.0),
    ]
    for q, want in cases:
        got = cluster.sql("SELECT search_bm25(%s::tsvector, %s::tsquery, 1.2, 0.75)", (doc, q))[0][0]
        assert got == pytest.approx(want, rel=1e-12), q
    # lexemes without positions count 1 towards both dl and tf
    got = cluster.sql("SELECT search_bm25('a b c'::tsvector, 'a'::tsquery, 1.2, 0.75)")[0][0]
    assert got == pytest.approx(2.2 / (1.2 * (0.25 + 0.75 * 3 / 256) + 1) * IDF)
    assert cluster.sql("SELECT search_bm25(''::tsvector, 'a'::tsquery, 1.2, 0.75)") == [(0.0,)]


def test_edit_distance_against_levenshtein(cluster):
    rnd = random.Random(7)
    alphabet = "abcé€ "
    pairs = [("flaw", "lawn"), ("", "abc"), ("same", "same"), ("é", "è"), ("é", "ß"), ("abc", "")]
    pairs += [("".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12))),
               "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))) for _ in range(200)]
    conn = cluster.connect()
    cur = conn.cursor()
    for a, b in pairs:
        cur.execute("SELECT search_edit_distance(%s, %s), search_fuzzy_match(%s, %s, 0), "
                    "search_fuzzy_match(%s, %s, 2)", (a, b, a, b, a, b))
        want = Levenshtein.distance(a.encode().decode("latin-1"), b.encode().decode("latin-1"))
        assert cur.fetchone() == (want, want == 0, want <= 2), (a, b)
    conn.close()
    # é and è share their first byte, é and ж do not
    assert cluster.sql("SELECT search_edit_distance('é', 'è'), search_edit_distance('é', 'ж')") == [(1, 2)]


def test_phonetic(cluster):
    cases = {"Smith": "SM0", "Knight": "NFT", "Xavier": "SFR", "Philip": "FLP", "Thompson": "0MPS",
             "12345": "", "": "", "Edge": "AJ", "Church": "XRX", "Laugh": "L", "Ghost": "KST",
             "Wright": "RFT", "Nation": "NXN", "Cell": "SL", "Lamb": "LM", "Maxx": "MKS",
             "Axe": "AKS", "Aaron": "ARN", "Hugh": "H", "Yes": "AS", "Shoe": "X"}
    got = dict(cluster.sql("SELECT w, search_phonetic(w) FROM unnest(%s::text[]) w", (list(cases),)))
    assert got == cases


def test_haversine_against_geographiclib(cluster):
    sphere = Geodesic(6371000.0, 0.0)
    rnd = random.Random(11)
    points = [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 0, 180), (10, 20, -10, -160), (90, 0, -90, 0),
              (45, 45, -45, -135), (0, 0, 1e-9, 0), (89.9999, 10, -89.9999, -170)]
    points += [(rnd.uniform(-90, 90), rnd.uniform(-180, 180), rnd.uniform(-90, 90), rnd.uniform(-180, 180))
               for _ in range(200)]
    # antipodes where rounding pushes h past 1 (asin of more than 1 is NaN)
    points += [(lat, lon, -lat, lon + 180) for lat, lon in ((0.951, -73.98), (-85.746, -110.42), (36.724, -88.403))]
    conn = cluster.connect()
    cur = conn.cursor()
    for p in points:
        cur.execute("SELECT search_haversine(%s, %s, %s, %s)", p)
        got = cur.fetchone()[0]
        want = sphere.Inverse(*p)["s12"]
        assert not math.isnan(got)
        assert got == pytest.approx(want, abs=0.5, rel=1e-9), p
    conn.close()
    assert cluster.sql("SELECT search_haversine(0, 0, 0, 1)")[0][0] == pytest.approx(111195, abs=1)
    for bad in ["'NaN'", "'Infinity'", "'-Infinity'"]:
        assert err(cluster, f"SELECT search_haversine({bad}, 0, 0, 0)").pgcode == "22023"


def test_nearby(cluster):
    c = cluster
    c.sql("""CREATE TABLE "pl;aces'" (id int, lat float8, lon float8, "Lon g" float8);
             INSERT INTO "pl;aces'" SELECT g, g * 0.01, 0, 0 FROM generate_series(0, 20) g;
             INSERT INTO "pl;aces'" VALUES (100, 0.951, -73.98, 0)""")
    rows = c.sql("""SELECT * FROM search_nearby(0, 0, 3000, 'pl;aces''', 'lat', 'lon', 5)""")
    assert [r[0] for r in rows] == ["0", "1", "2"]
    for (id_, d) in rows:
        assert d == pytest.approx(Geodesic(6371000.0, 0).Inverse(0, 0, int(id_) * 0.01, 0)["s12"], abs=1e-6)
    assert c.sql("SELECT id FROM search_nearby(0.05, 0, 0, 'pl;aces''', 'lat', 'lon', 10)") == [("5",)]
    assert [r[0] for r in c.sql("SELECT id FROM search_nearby(0, 0, 1e9, 'pl;aces''', 'lat', 'lon', 3)")] == [
        "0", "1", "2"]
    # from the far point's antipode
    far = c.sql("SELECT id, distance FROM search_nearby(-0.951, 106.02, 1e9, 'pl;aces''', 'lat', 'lon', 100) "
                "WHERE id = '100'")
    assert far[0][1] == pytest.approx(math.pi * 6371000.0, abs=1)
    assert c.sql("""SELECT count(*) FROM search_nearby(0, 0, 1e9, 'pl;aces''', 'lat', 'Lon g', 100)""") == [(22,)]
    for args in ["'NaN', 0, 1", "0, 'Infinity', 1", "0, 0, 'NaN'"]:
        assert err(c, f"SELECT * FROM search_nearby({args}, 'pl;aces''', 'lat', 'lon', 5)").pgcode == "22023"
    assert err(c, "SELECT * FROM search_nearby(0, 0, 1, 'pl;aces''; DROP TABLE x', 'lat', 'lon', 5)").pgcode == "42P01"


def test_sql_helpers(cluster):
    c = cluster
    c.sql("""CREATE TABLE "Docs" ("Body" text);
             INSERT INTO "Docs" VALUES ('postgres rocks'), ('posting letters'), ('nothing here'), ('post post post')""")
    rows = c.sql("""SELECT suggestion FROM search_autocomplete('post', 'Docs', 'Body', 10)""")
    assert sorted(r[0] for r in rows) == ["post post post", "postgres rocks", "posting letters"]
    assert rows[0][0] == "post post post"
    assert len(c.sql("SELECT * FROM search_autocomplete('post', 'Docs', 'Body', 1)")) == 1
    assert err(c, """SELECT * FROM search_autocomplete('x', 'Docs"; DROP TABLE "Docs', 'Body', 1)""").pgcode == "42P01"
    c.sql("""INSERT INTO textseek_synonyms VALUES ('car', 'english', ARRAY['auto', NULL, 'vehicle']),
             ('car', 'simple', ARRAY['wagen'])""")
    cases = [("fast car", "'fast' & ( 'car' | 'auto' | 'vehicl' )"), ("  \t ", None), ("bike", "'bike'")]
    for q, want in cases:
        assert c.sql("SELECT search_expand_synonyms(%s, 'english')::text", (q,)) == [(want,)], q
    assert c.sql("SELECT search_expand_synonyms('car', 'simple')::text") == [("'car' | 'wagen'",)]
    assert c.sql("SELECT * FROM search_analyze('The quick fox', 'english')") == [
        ("The", "asciiword", 1), (" ", "blank", 2), ("quick", "asciiword", 3), (" ", "blank", 4),
        ("fox", "asciiword", 5)]


def test_synonyms_from_the_extensions_schema(make_cluster):
    """The synonym table is the extension's whatever the caller's
    search_path; a temporary table of its name never stands in for it."""
    c = make_cluster()
    c.sql("CREATE SCHEMA ts")
    c.sql("CREATE EXTENSION textseek SCHEMA ts")
    c.sql("INSERT INTO ts.textseek_synonyms VALUES ('car', 'simple', ARRAY['wagen'])")
    conn = c.connect()
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE textseek_synonyms (LIKE ts.textseek_synonyms)")
    cur.execute("INSERT INTO textseek_synonyms VALUES ('car', 'simple', ARRAY['decoy'])")
    for path in ["public", "ts", "pg_temp, ts"]:
        cur.execute(f"SET search_path = {path}")
        cur.execute("SELECT ts.search_expand_synonyms('car', 'simple')::text")
        assert cur.fetchone() == ("'car' | 'wagen'",), path
    conn.close()


def test_schema_qualified_tables(cluster):
    """A table name is first one identifier (a table whose own name holds a
    dot wins), else a schema-qualified name read as regclass input reads it;
    whatever the text, it never changes the statement."""
    c = cluster
    c.sql("""CREATE SCHEMA geo; CREATE SCHEMA "Odd S"; CREATE SCHEMA locked;
             CREATE TABLE geo.places (id int, lat float8, lon float8);
             INSERT INTO geo.places VALUES (1, 0, 0), (2, 0.01, 0);
             CREATE TABLE "Odd S"."Pl.aces" (id int, lat float8, lon float8);
             INSERT INTO "Odd S"."Pl.aces" VALUES (3, 0, 0);
             CREATE TABLE "geo.lookalike" (id int, lat float8, lon float8);
             INSERT INTO "geo.lookalike" VALUES (4, 0, 0);
             CREATE TABLE geo.lookalike (id int, lat float8, lon float8);
             INSERT INTO geo.lookalike VALUES (5, 0, 0);
             CREATE TABLE locked.places (id int, lat float8, lon float8);
             CREATE ROLE outsider LOGIN;
             CREATE TABLE geo.docs (body text); INSERT INTO geo.docs VALUES ('postgres'), ('other')""")
    found = [
        ("geo.places", ["1", "2"]),
        ("GEO.Places", ["1", "2"]),
        ('"geo".places', ["1", "2"]),
        ('"Odd S"."Pl.aces"', ["3"]),
        ("geo.lookalike", ["4"]),          # the table named so, not geo's lookalike
        ('"geo"."lookalike"', ["5"]),
    ]
    for table, ids in found:
        rows = c.sql("SELECT id FROM search_nearby(0, 0, 2000, %s, 'lat', 'lon', 10)", (table,))
        assert [r[0] for r in rows] == ids, table
    refused = [
        ("nosuch.places", "postgres", "42P01"),
        ("geo.places; DROP TABLE geo.docs", "postgres", "42P01"),
        ('geo."places', "postgres", "42P01"),
        ("a.b.c.d", "postgres", "42601"),
        ("otherdb.geo.places", "postgres", "0A000"),
        ("locked.places", "outsider", "42501"),
    ]
    for table, user, code in refused:
        with pytest.raises(psycopg2.Error) as e:
            c.sql("SELECT * FROM search_nearby(0, 0, 1, %s, 'lat', 'lon', 5)", (table,), user=user)
        assert e.value.pgcode == code, table
    assert c.sql("SELECT count(*) FROM geo.docs") == [(2,)]
    assert c.sql("SELECT suggestion FROM search_autocomplete('post', 'geo.docs', 'body', 5)") == [("postgres",)]
