"""Two libraries that export the same name, loaded in one backend, each reach
their own definition (the server loads libraries with RTLD_GLOBAL)."""


def test_each_library_calls_its_own_definition(make_cluster):
    c = make_cluster()
    conn = c.connect()
    cur = conn.cursor()
    for which in ("a", "b"):
        for fn in ("probe", "inner"):
            cur.execute(f"CREATE FUNCTION {fn}_{which}() RETURNS text LANGUAGE c "
                        f"AS 'norvane_symbind_{which}', 'symbind_{fn}'")
    # a is loaded first; b's probe calls symbind_inner, which a exports too
    cur.execute("SELECT inner_a(), probe_a(), inner_b(), probe_b()")
    assert cur.fetchone() == ("a", "a", "b", "b")
    conn.close()
