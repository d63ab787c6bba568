"""repotree's SQL store: paths, versions, policies, diff, branches, merge,
locks and search, on a server without preloading."""
import hashlib

import psycopg2
import pytest


def one(c, q, params=None):
    return c.sql(q, params)[0][0]


def code_of(c, q, params=None):
    with pytest.raises(psycopg2.Error) as e:
        c.sql(q, params)
    return e.value.pgcode


@pytest.mark.parametrize("path,code", [
    ("a" * 4097, "22023"), ("", "22023"), ("/etc/x", "22023"), ("a/../b", "22023"),
    ("dir/two..dots", "22023"), (None, "22004"),
], ids=["4097", "empty", "absolute", "dotdot", "two-dots", "null"])
def test_path_checks(rt, path, code):
    assert code_of(rt, "SELECT repotree_write(%s, 'x')", (path,)) == code


def test_versions_and_reads(rt):
    long_path = "p/" + "a" * 4094
    assert one(rt, "SELECT repotree_write(%s, 'x')", (long_path,)) > 0
    fid = one(rt, "SELECT repotree_write('v/a.py', 'one\n', 'main', 'first')")
    assert one(rt, "SELECT repotree_write('v/a.py', 'two\n')") == fid
    assert one(rt, "SELECT repotree_delete('v/a.py')") is True
    assert one(rt, "SELECT repotree_delete('v/a.py')") is False
    hist = rt.sql("SELECT version_num, commit_msg, size_bytes FROM repotree_history('v/a.py')")
    assert hist == [(3, "file deleted", 0), (2, None, 4), (1, "first", 4)]
    assert one(rt, "SELECT repotree_read('v/a.py')") is None
    assert one(rt, "SELECT repotree_read('v/a.py', 'main', 1)") == "one\n"
    assert rt.sql("SELECT v.content, v.checksum FROM repotree_versions v JOIN repotree_files f "
                  "USING (file_id) WHERE f.path = 'v/a.py' AND version_num = 3") == [(None, None)]
    # writing again brings the file back as version 4
    rt.sql("SELECT repotree_write('v/a.py', 'three')")
    row = rt.sql("SELECT content, checksum, mime_type, is_binary, size_bytes, is_deleted "
                 "FROM repotree_files WHERE path = 'v/a.py' AND branch = 'main'")[0]
    assert row == ("three", hashlib.sha256(b"three").hexdigest(), "text/x-python", False, 5, False)
    assert one(rt, "SELECT max(version_num) FROM repotree_history('v/a.py')") == 4
    # commit fills only empty messages, optionally for some paths
    rt.sql("SELECT repotree_write('v/b.md', 'b')")
    assert one(rt, "SELECT repotree_commit('main', 'batch', '{v/b.md}')") == 1
    assert one(rt, "SELECT commit_msg FROM repotree_history('v/b.md')") == "batch"
    assert code_of(rt, "SELECT repotree_commit(NULL, 'm')") == "22004"


@pytest.mark.parametrize("path,mime", [
    ("x.py", "text/x-python"), ("x.tar.gz", "application/octet-stream"), ("x.JSON",
     "application/octet-stream"), ("Makefile", "text/plain"), ("a.b/c", "application/octet-stream"),
    ("img.jpeg", "image/jpeg"), ("s.yml", "text/yaml"), ("n.h", "text/x-c"),
])
def test_mime_types(rt, path, mime):
    rt.sql("SELECT repotree_write(%s, 'x', 'mime')", (path,))
    assert one(rt, "SELECT mime_type FROM repotree_files WHERE path = %s AND branch = 'mime'",
               (path,)) == mime


def test_rename_and_list(rt):
    for p in ["l/a.py", "l/a_py", "l/b%.py", "l/c.txt"]:
        rt.sql("SELECT repotree_write(%s, 'x', 'lst')", (p,))
    paths = [r[0] for r in rt.sql("SELECT path FROM repotree_list('lst', 'l/*.py')")]
    assert paths == ["l/a.py", "l/b%.py"]
    assert [r[0] for r in rt.sql("SELECT path FROM repotree_list('lst', 'l/b%.py')")] == ["l/b%.py"]
    assert [r[0] for r in rt.sql("SELECT path FROM repotree_list('lst', 'l/?.txt')")] == ["l/c.txt"]
    assert len(rt.sql("SELECT * FROM repotree_list('lst', '*')")) == 4
    fid = one(rt, "SELECT file_id FROM repotree_files WHERE path = 'l/c.txt'")
    assert one(rt, "SELECT repotree_rename('l/c.txt', 'l/c.md', 'lst')") is True
    assert one(rt, "SELECT repotree_rename('l/c.txt', 'l/d.md', 'lst')") is False
    assert rt.sql("SELECT file_id, mime_type FROM repotree_files WHERE path = 'l/c.md'") == \
        [(fid, "text/markdown")]


def test_diff(rt):
    rt.sql("SELECT repotree_write('d.txt', E'a\nb\nc\n', 'diff')")
    rt.sql("SELECT repotree_write('d.txt', E'a\n\n\nX\n', 'diff')")
    assert one(rt, "SELECT repotree_diff('d.txt', 1, 2, 'diff')") == \
        "--- d.txt (v1)\n+++ d.txt (v2)\n@@ line 2 @@\n-b\n+X\n-c\n"
    assert one(rt, "SELECT repotree_diff('d.txt', 2, 1, 'diff')") == \
        "--- d.txt (v2)\n+++ d.txt (v1)\n@@ line 2 @@\n-X\n+b\n+c\n"
    # a missing version counts as empty
    assert one(rt, "SELECT repotree_diff('d.txt', 1, 9, 'diff')").endswith("-a\n-b\n-c\n")
    assert code_of(rt, "SELECT repotree_diff('d.txt', NULL, 1)") == "22004"


def test_revert(rt):
    for content in ["one", "two"]:
        rt.sql("SELECT repotree_write('r.txt', %s, 'rev')", (content,))
    assert one(rt, "SELECT repotree_revert('r.txt', 1, 'rev')") is True
    assert one(rt, "SELECT repotree_read('r.txt', 'rev')") == "one"
    assert rt.sql("SELECT version_num, commit_msg FROM repotree_history('r.txt', 'rev', 1)") == \
        [(3, "reverted to version 1")]
    assert one(rt, "SELECT repotree_revert('r.txt', 99, 'rev')") is False
    # reverting to a deletion makes the file deleted again, not empty
    rt.sql("SELECT repotree_delete('r.txt', 'rev')")
    rt.sql("SELECT repotree_write('r.txt', 'back', 'rev')")
    assert one(rt, "SELECT repotree_revert('r.txt', 4, 'rev')") is True
    assert one(rt, "SELECT repotree_read('r.txt', 'rev')") is None
    assert rt.sql("SELECT is_deleted, content FROM repotree_files "
                  "WHERE path = 'r.txt' AND branch = 'rev'") == [(True, "back")]


def test_branches_and_merge(rt):
    rt.sql("SELECT repotree_write(p, 'base ' || p) FROM unnest(ARRAY['m/keep.txt', 'm/mod.txt', "
           "'m/conf.txt', 'm/del.txt', 'm/delconf.txt']) p")
    assert one(rt, "SELECT repotree_branch_create('feat', 'main', NULL)") == "feat"
    assert rt.sql("SELECT is_agent, status, parent_branch FROM repotree_branch_list() "
                  "WHERE name = 'feat'") == [(False, "active", "main")]
    assert code_of(rt, "SELECT repotree_branch_create('feat')") == "23505"
    rt.sql("SELECT repotree_write('m/mod.txt', 'feature change', 'feat')")
    rt.sql("SELECT repotree_write('m/new.txt', 'new', 'feat')")
    rt.sql("SELECT repotree_write('m/conf.txt', 'feature side', 'feat')")
    rt.sql("SELECT repotree_write('m/conf.txt', 'main side')")
    rt.sql("SELECT repotree_delete('m/del.txt', 'feat')")
    # deleted in the branch, but changed on main since: a conflict, not a loss
    rt.sql("SELECT repotree_delete('m/delconf.txt', 'feat')")
    rt.sql("SELECT repotree_write('m/delconf.txt', 'main kept working')")
    # a file made and deleted inside the branch, never on main: nothing to merge
    rt.sql("SELECT repotree_write('m/ghost.txt', 'boo', 'feat')")
    rt.sql("SELECT repotree_delete('m/ghost.txt', 'feat')")
    got = rt.sql("SELECT * FROM repotree_branch_merge('feat', 'main') WHERE path LIKE 'm/%'")
    assert got == [
        ("m/conf.txt", "conflict", "skipped: conflict"),
        ("m/del.txt", "delete", "deleted"),
        ("m/delconf.txt", "conflict", "skipped: conflict"),
        ("m/mod.txt", "modify", "merged"),
        ("m/new.txt", "add", "merged"),
    ]
    read = lambda p: one(rt, "SELECT repotree_read(%s)", (p,))  # noqa: E731
    assert read("m/mod.txt") == "feature change" and read("m/new.txt") == "new"
    assert read("m/conf.txt") == "main side" and read("m/del.txt") is None
    assert read("m/delconf.txt") == "main kept working"
    assert read("m/ghost.txt") is None
    assert one(rt, "SELECT count(*) FROM repotree_files WHERE path = 'm/ghost.txt' "
                   "AND branch = 'main'") == 0
    assert rt.sql("SELECT status, merged_by FROM repotree_branches WHERE name = 'feat'") == \
        [("merged", "postgres")]


def test_merge_onto_deleted_target_revives_it(rt):
    rt.sql("SELECT repotree_write('z/f.txt', 'old')")
    rt.sql("SELECT repotree_delete('z/f.txt')")
    rt.sql("SELECT repotree_branch_create('z-src')")
    rt.sql("SELECT repotree_write('z/f.txt', 'fresh', 'z-src')")
    rt.sql("UPDATE repotree_files SET metadata = '{\"k\": 1}' WHERE path = 'z/f.txt' "
           "AND branch = 'z-src'")
    assert rt.sql("SELECT * FROM repotree_branch_merge('z-src') WHERE path = 'z/f.txt'") == \
        [("z/f.txt", "add", "merged")]
    assert one(rt, "SELECT repotree_read('z/f.txt')") == "fresh"
    assert rt.sql("SELECT is_deleted, metadata FROM repotree_files WHERE path = 'z/f.txt' "
                  "AND branch = 'main'") == [(False, {"k": 1})]


def test_branch_delete(rt):
    rt.sql("SELECT repotree_write('bd.txt', 'x', 'gone')")
    rt.sql("INSERT INTO repotree_branches (name) VALUES ('gone') ON CONFLICT DO NOTHING")
    assert one(rt, "SELECT repotree_branch_delete('gone')") is True
    assert one(rt, "SELECT repotree_branch_delete('gone')") is False
    assert one(rt, "SELECT repotree_read('bd.txt', 'gone')") is None
    assert code_of(rt, "SELECT repotree_branch_delete('main')") == "22023"
    assert code_of(rt, "SELECT repotree_branch_delete(NULL)") == "22004"


def test_locks(rt):
    rt.sql("SELECT repotree_write('lk.txt', 'x', 'locks')")
    a, b = rt.connect(), rt.connect()
    ca, cb = a.cursor(), b.cursor()
    ca.execute("SELECT repotree_lock_file('lk.txt', 'locks', 60)")
    assert ca.fetchone()[0] is True
    cb.execute("SELECT repotree_lock_file('lk.txt', 'locks')")
    assert cb.fetchone()[0] is False
    with pytest.raises(psycopg2.Error) as e:
        cb.execute("SELECT repotree_write('lk.txt', 'y', 'locks')")
    assert e.value.pgcode == "55P03"
    ca.execute("SELECT repotree_write('lk.txt', 'holder may', 'locks')")
    assert one(rt, "SELECT locked_by || ' ' || lock_timeout FROM repotree_locks") == \
        "postgres 00:01:00"
    ca.execute("SELECT repotree_unlock_file('lk.txt', 'locks')")
    cb.execute("SELECT repotree_write('lk.txt', 'now me', 'locks')")
    assert one(rt, "SELECT count(*) FROM repotree_locks") == 0
    a.close()
    b.close()



def test_concurrent_writers_of_one_path_only_wait_or_fail_on_the_lock(rt):
    """Writers racing for one path either write the next version or are
    refused with 55P03; none numbers its version like another's."""
    import threading
    written, codes = [], []

    def writer(k):
        conn = rt.connect()
        cur = conn.cursor()
        for i in range(30):
            try:
                cur.execute("SELECT repotree_write('race/same.txt', %s, 'race')", (f"{k}-{i}",))
                written.append(1)
            except psycopg2.Error as e:
                codes.append(e.pgcode)
        conn.close()

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(codes) <= {"55P03"}
    assert len(written) + len(codes) == 16 * 30
    versions = [r[0] for r in rt.sql(
        "SELECT v.version_num FROM repotree_versions v JOIN repotree_files f USING (file_id) "
        "WHERE f.path = 'race/same.txt' AND f.branch = 'race' ORDER BY 1")]
    assert versions == list(range(1, len(written) + 1))


def test_search(rt):
    rt.sql("SELECT repotree_write('s/a.txt', E'alpha\n\nbeta gamma\nalphabet\n', 'srch')")
    rt.sql("SELECT repotree_write('s/b.txt', E'nothing\n', 'srch')")
    assert rt.sql("SELECT * FROM repotree_search('alpha', 'srch')") == \
        [("s/a.txt", 1, "alpha"), ("s/a.txt", 3, "alphabet")]
    assert rt.sql("SELECT * FROM repotree_search('alpha', 'srch', 1)") == [("s/a.txt", 1, "alpha")]
    # a regular expression matches files, but no line holds it literally
    assert rt.sql("SELECT * FROM repotree_search('al.ha', 'srch')") == []


def test_policies(rt):
    rt.sql("DO $$ BEGIN CREATE ROLE bot LOGIN; CREATE ROLE human LOGIN; EXCEPTION WHEN "
           "duplicate_object THEN NULL; END $$")
    rt.sql("GRANT repotree_agent TO bot")
    rt.sql("INSERT INTO repotree_policies (policy_name, auto_branch_on_agent, agent_write_scope, "
           "require_human_merge) VALUES ('default', true, 'src/*, docs/*.md', true)")
    try:
        conn = rt.connect(user="bot")
        conn.cursor().execute("SELECT repotree_write('src/a/b.py', 'x')")
        notices = conn.notices[:]
        conn.cursor().execute("SELECT repotree_write('docs/x.md', 'y', 'main')")
        conn.cursor().execute("SELECT repotree_write('src/other.py', 'z', 'elsewhere')")
        with pytest.raises(psycopg2.Error) as e:
            conn.cursor().execute("SELECT repotree_write('lib/c.py', 'x')")
        assert e.value.pgcode == "42501"
        with pytest.raises(psycopg2.Error) as e:
            conn.cursor().execute("SELECT * FROM repotree_branch_merge('agent/bot')")
        assert e.value.pgcode == "42501"
        # only superusers change the policy
        with pytest.raises(psycopg2.Error) as e:
            conn.cursor().execute("UPDATE repotree_policies SET agent_write_scope = NULL")
        assert e.value.pgcode == "42501"
        conn.close()
        assert any("auto-branched to 'agent/bot'" in n for n in notices)
        assert rt.sql("SELECT path, branch FROM repotree_files WHERE created_by = 'bot' "
                      "ORDER BY path") == [("docs/x.md", "agent/bot"), ("src/a/b.py", "agent/bot"),
                                           ("src/other.py", "elsewhere")]
        assert rt.sql("SELECT is_agent, agent_name, parent_branch FROM repotree_branches "
                      "WHERE name = 'agent/bot'") == [(True, "bot", "main")]
        # the scope binds humans as well
        with pytest.raises(psycopg2.Error) as e:
            rt.sql("SELECT repotree_write('lib/c.py', 'x')", user="human")
        assert e.value.pgcode == "42501"
        rt.sql("SELECT repotree_write('src/[x].py', 'x')", user="human")
        assert one(rt, "SELECT count(*) FROM repotree_branch_merge('agent/bot')") == 2
    finally:
        rt.sql("DELETE FROM repotree_policies")


@pytest.mark.parametrize("scope,path,ok", [
    ("*", "any/thing", True), ("", "x", True), ("src/*", "src/a/b/c", True),
    ("src/?.py", "src/ab.py", False), ("[abc]*", "b/x", True), ("[!abc]*", "b/x", False),
    ("[]]x", "]x", True), ("[a-c]", "d", False), ("a[", "a[", True), ("a\\*", "a*", True),
    ("a\\*", "ab", False), (".hidden", ".hidden", True), ("x,  y/*", "y/z", True),
], ids=lambda v: str(v))
def test_scope_globs(rt, scope, path, ok):
    rt.sql("INSERT INTO repotree_policies (policy_name, agent_write_scope) VALUES ('default', %s)",
           (scope,))
    try:
        if ok:
            rt.sql("SELECT repotree_write(%s, 'x', 'globs')", (path,))
        else:
            assert code_of(rt, "SELECT repotree_write(%s, 'x', 'globs')", (path,)) == "42501"
    finally:
        rt.sql("DELETE FROM repotree_policies")


def test_tables_cannot_be_shadowed(rt):
    """A caller's own table of the same name (a temporary one is found first)
    never stands in for the policy."""
    rt.sql("DO $$ BEGIN CREATE ROLE shadow LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$")
    rt.sql("INSERT INTO repotree_policies (policy_name, agent_write_scope) VALUES ('default', 'ok/*')")
    try:
        conn = rt.connect(user="shadow")
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE repotree_policies (policy_name text, agent_write_scope text, "
                    "auto_branch_on_agent boolean, require_human_merge boolean)")
        cur.execute("INSERT INTO repotree_policies VALUES ('default', '*', false, false)")
        with pytest.raises(psycopg2.Error) as e:
            cur.execute("SELECT repotree_write('elsewhere/x.txt', 'x', 'shadowed')")
        assert e.value.pgcode == "42501"
        cur.execute("SELECT repotree_write('ok/x.txt', 'x', 'shadowed')")
        conn.close()
    finally:
        rt.sql("DELETE FROM repotree_policies")


def test_users_cannot_remove_history(rt):
    rt.sql("DO $$ BEGIN CREATE ROLE keeper LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$")
    rt.sql("SELECT repotree_write('keep/x.txt', 'x', 'keep')", user="keeper")
    assert one(rt, "SELECT repotree_commit('keep', 'mine')") >= 1
    rt.sql("SELECT repotree_commit('keep', 'again')", user="keeper")
    for stmt in ["DELETE FROM repotree_files WHERE branch = 'keep'",
                 "DELETE FROM repotree_versions",
                 "UPDATE repotree_versions SET archive_path = '/etc/passwd'",
                 "UPDATE repotree_versions SET content = NULL"]:
        with pytest.raises(psycopg2.Error) as e:
            rt.sql(stmt, user="keeper")
        assert e.value.pgcode == "42501", stmt


@pytest.mark.parametrize("stmt", [
    # a main file rewritten outside the write scope, with no version and a stale checksum
    "UPDATE repotree_files SET content = 'planted' WHERE path = 'guarded/a.txt'",
    "INSERT INTO repotree_files (path, content, branch) VALUES ('guarded/new.txt', 'x', 'main')",
    # a version attributed to someone else
    "INSERT INTO repotree_versions (file_id, version_num, content, committed_by) "
    "SELECT file_id, 99, 'x', 'postgres' FROM repotree_files WHERE path = 'guarded/a.txt'",
    # another's commit message, another's branch
    "UPDATE repotree_versions SET commit_msg = 'rewritten'",
    "UPDATE repotree_branches SET status = 'merged' WHERE name = 'main'",
    "INSERT INTO repotree_branches (name) VALUES ('squatted')",
    # another's file lock
    "DELETE FROM repotree_locks",
    "INSERT INTO repotree_locks (file_id, branch, locked_by) VALUES (1, 'main', 'postgres')",
])
def test_writes_go_through_the_functions(rt, stmt):
    """Any login may use the store, but only through its functions, which
    keep versions, checksums, scopes and locks: the rows themselves refuse
    a direct write."""
    rt.sql("DO $$ BEGIN CREATE ROLE writer LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$")
    rt.sql("SELECT repotree_write('guarded/a.txt', 'owned', 'main', 'by the owner')")
    rt.sql("SELECT repotree_write('guarded/b.txt', 'mine', 'main', 'by the writer')", user="writer")
    before = rt.sql("SELECT path, content, checksum FROM repotree_files ORDER BY 1, 2")
    with pytest.raises(psycopg2.Error) as e:
        rt.sql(stmt, user="writer")
    assert e.value.pgcode == "42501", stmt
    assert rt.sql("SELECT path, content, checksum FROM repotree_files ORDER BY 1, 2") == before
    # the functions still write as the caller
    rt.sql("SELECT repotree_write('guarded/b.txt', 'mine again', 'main')", user="writer")
    assert rt.sql("SELECT repotree_read('guarded/b.txt')", user="writer") == [("mine again",)]


def test_branch_main_is_made_on_first_use(rt):
    """The install seeds no rows, so that a restore (which runs the install
    script, then loads the dumped rows, "main" among them) meets no second
    "main"; the first call makes it, also after the extension was made anew
    in the same session, and a read-only transaction leaves it alone."""
    from pgcluster import query
    rt.sql("CREATE DATABASE fresh_rt")
    conn = rt.connect("fresh_rt")
    try:
        query(conn, "CREATE EXTENSION repotree")
        assert query(conn, "SELECT name FROM repotree_branches") == []
        conn.autocommit = False
        query(conn, "SET TRANSACTION READ ONLY")
        assert query(conn, "SELECT repotree_read('nothing.txt')") == [(None,)]
        conn.rollback()
        conn.autocommit = True
        assert query(conn, "SELECT name FROM repotree_branches") == []
        query(conn, "SELECT repotree_write('a.txt', 'x')")
        assert query(conn, "SELECT name, parent_branch, status FROM repotree_branch_list()") == \
            [("main", None, "active")]
        query(conn, "DROP EXTENSION repotree")
        query(conn, "CREATE EXTENSION repotree")
        query(conn, "SELECT * FROM repotree_list()")
        assert query(conn, "SELECT name FROM repotree_branches") == [("main",)]
    finally:
        conn.close()
        rt.sql("DROP DATABASE fresh_rt")
