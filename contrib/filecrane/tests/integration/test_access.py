"""Who may read which files: the path allow-list judged on real paths (no
walking out with .. or links), the pg_read_server_files right, generated
DDL that quotes what it takes from files, and damaged files that end in
clean errors."""
import os
import random

import pytest

from conftest import duckdb, readable_tree


@pytest.fixture(scope="module")
def tree(datadir):
    """datadir/ok.parquet inside; a sibling directory outside the allow-list
    with its own file; links from inside to outside."""
    outside = datadir + "-outside"
    similar = datadir + "x"
    for d in (outside, similar, os.path.join(datadir, "sub")):
        os.makedirs(d, exist_ok=True)
    ok = os.path.join(datadir, "ok.parquet")
    secret = os.path.join(outside, "secret.parquet")
    near = os.path.join(similar, "near.parquet")
    odd = os.path.join(datadir, "we\"ird'name.parquet")
    duckdb(f"COPY (SELECT range AS id, 'v' || range AS s FROM range(10)) TO '{ok}' (FORMAT parquet)",
           f"COPY (SELECT 42 AS id) TO '{secret}' (FORMAT parquet)",
           f"COPY (SELECT 7 AS id) TO '{near}' (FORMAT parquet)",
           f"COPY (SELECT 1 AS \"a\"\") b\", {{'k\"ey': 1, 'x\\\\': 'q\"'}} AS s) "
           f"TO '{odd.replace(chr(39), chr(39) * 2)}' (FORMAT parquet)")
    os.symlink(secret, os.path.join(datadir, "link.parquet"))
    os.symlink(outside, os.path.join(datadir, "sub", "linkdir"))
    # a hard link's path is inside, the file it names is also outside
    os.link(secret, os.path.join(datadir, "hard.parquet"))
    with open(os.path.join(outside, "secret.csv"), "w") as f:
        f.write("id\n42\n")
    os.link(os.path.join(outside, "secret.csv"), os.path.join(datadir, "hard.csv"))
    os.symlink(os.path.join(outside, "secret.csv"), os.path.join(datadir, "link.csv"))
    for d in (datadir, outside, similar):
        readable_tree(d)
    yield {"ok": ok, "secret": secret, "near": near, "odd": odd, "outside": outside}


@pytest.mark.parametrize("spec,allowed", [
    ("{d}/ok.parquet", True),
    ("{d}/sub/../ok.parquet", True),
    ("{d}/../{base}-outside/secret.parquet", False),
    ("{d}/link.parquet", False),
    ("{d}/sub/linkdir/secret.parquet", False),
    ("{d}/sub/linkdir", False),
    ("{d}x/near.parquet", False),
    ("{d}/hard.parquet", False),
], ids=["inside", "dotdot-inside", "dotdot-out", "file-link-out", "dir-link-out",
        "linked-dir", "name-prefix", "hard-link-out"])
def test_path_allow_list_uses_real_paths(db, datadir, tree, spec, allowed):
    path = spec.format(d=datadir, base=os.path.basename(datadir))
    q = "SELECT count(*) FROM read_parquet_typed(%s) AS t(id bigint)"
    if allowed:
        assert db.sql(q, (path,))[0][0] > 0
    else:
        code, msg = db.error(q, (path,))
        assert code == "42501", msg
        assert "not in an allowed directory" in msg


@pytest.mark.parametrize("name", ["hard.csv", "link.csv"])
def test_text_files_are_judged_as_opened(db, datadir, tree, name):
    code, msg = db.error("SELECT read_csv(%s)", (os.path.join(datadir, name),))
    assert code == "42501", msg


def test_directory_walk_does_not_follow_links_out(db, datadir, tree):
    # the walk finds secret.parquet through sub/linkdir; its real path is outside
    code, msg = db.error("SELECT count(*) FROM read_parquet_typed(%s) AS t(id bigint)",
                         (datadir + "/sub",))
    assert code == "42501", msg


def test_empty_allow_list_allows_nothing(db, tree):
    code, msg = db.error("SELECT count(*) FROM read_parquet_typed(%s) AS t(id bigint)",
                         (tree["ok"],), settings={"filecrane.allowed_paths": ""})
    assert code == "42501"


def test_reading_server_files_needs_the_right(db, datadir, tree):
    db.sql("DROP ROLE IF EXISTS plain")
    db.sql("CREATE ROLE plain LOGIN")
    db.sql("GRANT CREATE ON SCHEMA public TO plain")
    q = "SELECT count(*) FROM read_parquet_typed(%s) AS t(id bigint)"
    code, msg = db.error(q, (tree["ok"],), user="plain")
    assert code == "42501"
    code, msg = db.error("SELECT * FROM parquet_schema(%s)", (tree["ok"],), user="plain")
    assert code == "42501"

    db.sql("CREATE SERVER IF NOT EXISTS acc FOREIGN DATA WRAPPER filecrane")
    db.sql("GRANT USAGE ON FOREIGN SERVER acc TO plain")
    code, msg = db.error(f"CREATE FOREIGN TABLE mine(id bigint) SERVER acc "
                         f"OPTIONS (filename '{tree['ok']}')", user="plain")
    assert code == "42501"
    assert "pg_read_server_files" in msg

    # a table made by a privileged role may be shared by a grant
    db.sql(f"CREATE FOREIGN TABLE shared(id bigint) SERVER acc OPTIONS (filename '{tree['ok']}')")
    db.sql("GRANT SELECT ON shared TO plain")
    assert db.sql("SELECT count(*) FROM shared", user="plain")[0][0] == 10

    db.sql("GRANT pg_read_server_files TO plain")
    assert db.sql(q, (tree["ok"],), user="plain")[0][0] == 10


def test_import_quotes_names_from_files(db, tree):
    db.sql("CREATE SERVER IF NOT EXISTS imp FOREIGN DATA WRAPPER filecrane")
    db.sql("DROP SCHEMA IF EXISTS odd CASCADE")
    db.sql("CREATE SCHEMA odd")
    path = tree["odd"].replace("'", "''")
    db.sql(f"IMPORT FOREIGN SCHEMA x FROM SERVER imp INTO odd OPTIONS (filename '{path}')")
    tables = db.sql("SELECT relname FROM pg_class WHERE relnamespace = 'odd'::regnamespace")
    assert tables == [("we\"ird'name",)]
    cols = db.sql("SELECT attname FROM pg_attribute WHERE attrelid = 'odd.\"we\"\"ird''name\"'::regclass "
                  "AND attnum > 0 ORDER BY attnum")
    assert [c for c, in cols] == ['a") b', "s"]
    row = db.sql("SELECT \"a\"\") b\", s FROM odd.\"we\"\"ird'name\"")[0]
    # nested field names are escaped into the JSON, not spliced into it
    assert row == (1, {'k"ey': 1, "x\\\\": 'q"'})


def test_unknown_credential_ignores_lookalike_tables(db):
    # a table named like bucketlink's in the search path is never consulted
    db.sql("CREATE TABLE IF NOT EXISTS public.bucketlink_credentials "
           "(label text, provider text, config jsonb)")
    db.sql("INSERT INTO public.bucketlink_credentials VALUES "
           "('c1', 's3', '{\"endpoint\": \"http://127.0.0.1:1\"}')")
    code, msg = db.error("SELECT * FROM read_parquet_typed('s3://b/k.parquet', "
                         "'{\"credential\": \"c1\"}') AS t(id int)",
                         settings={"filecrane.allowed_urls": "*"})
    assert code == "42704"
    assert 'S3 credential "c1" not found' in msg


def test_damaged_files_end_in_clean_errors(db, datadir, tree):
    """Mutations of a real file's footer and pages: every read ends either
    with rows or with an error of the damaged-data kinds, and the server
    stays up."""
    with open(tree["ok"], "rb") as f:
        good = f.read()
    rng = random.Random(17)
    path = os.path.join(datadir, "mutant.parquet")
    seen = set()
    for n in range(150):
        b = bytearray(good)
        for _ in range(rng.randint(1, 6)):
            pos = rng.randrange(4, len(b) - 4)
            b[pos] = rng.randrange(256)
        if n % 10 == 0:
            b = b[:rng.randrange(12, len(b))] + b[-8:]
        with open(path, "wb") as f:
            f.write(b)
        os.chmod(path, 0o644)
        try:
            db.sql("SELECT * FROM read_parquet_typed(%s) AS t(id bigint, s text)", (path,),
                   settings={"filecrane.metadata_cache_entries": "0"})
            seen.add("ok")
        except Exception as e:  # noqa: BLE001
            code = getattr(e, "pgcode", None)
            assert code in ("XX001", "22000", "0A000", "42703", "42804", "22021", "22003",
                            "22008", "54000"), (code, str(e))
            seen.add(code)
    assert "XX001" in seen
    assert db.sql("SELECT 1") == [(1,)]
