"""Text crossing the border in a database whose encoding is not UTF-8:
arguments, results, query rows and error messages arrive converted."""
import psycopg2
import pytest


@pytest.fixture(scope="module")
def latin1(js_cluster):
    js_cluster.sql("CREATE DATABASE lat1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
    conn = js_cluster.connect("lat1")
    conn.set_client_encoding("UTF8")
    with conn.cursor() as cur:
        cur.execute("CREATE EXTENSION edgescript")
    yield conn
    conn.close()


def test_text_both_ways(latin1):
    with latin1.cursor() as cur:
        cur.execute("CREATE FUNCTION up(s text) RETURNS text LANGUAGE js AS $$ return s.toUpperCase() + ' ' + s.length $$")
        cur.execute("SELECT up('café')")
        assert cur.fetchone()[0] == "CAFÉ 4"
        cur.execute("CREATE FUNCTION rows() RETURNS jsonb LANGUAGE js AS "
                    "$$ return (await db.query(\"SELECT 'ñ' || $1 AS v\", ['é'])).rows $$")
        cur.execute("SELECT rows()")
        assert cur.fetchone()[0] == [{"v": "ñé"}]
        cur.execute("CREATE FUNCTION fail() RETURNS int LANGUAGE js AS $$ throw new Error('déjà vu') $$")
        with pytest.raises(psycopg2.Error) as ei:
            cur.execute("SELECT fail()")
        assert ei.value.diag.message_primary == "Error: déjà vu"
    latin1.rollback() if not latin1.autocommit else None


def test_unrepresentable_text_is_an_error(latin1):
    with latin1.cursor() as cur:
        cur.execute(r"CREATE FUNCTION euro() RETURNS text LANGUAGE js AS $$ return '\u20ac' $$")
        with pytest.raises(psycopg2.Error) as ei:
            cur.execute("SELECT euro()")
        assert ei.value.pgcode == "22P05"
