"""Failures injected where fetch() otherwise fails only when the server
runs out of memory: an error while fetch() builds its request reaches the
script as an exception it can catch, and the backend fetches again. Needs
a server built with injection points; skipped on one without them."""
import psycopg2

from pgcluster import missing_dependency

POINT = "edgescript-fetch-request"


def test_error_building_a_fetch_request_is_an_exception(js, js_cluster, peer):
    if not js_cluster.sql("SELECT count(*) FROM pg_available_extensions "
                          "WHERE name = 'injection_points'")[0][0]:
        missing_dependency("the server has no injection_points module")
    with js.conn.cursor() as cur:
        cur.execute("CREATE EXTENSION IF NOT EXISTS injection_points")
        try:
            # attached from here on for this backend only
            cur.execute("SELECT injection_points_set_local()")
            cur.execute("SELECT injection_points_attach(%s, 'error')", (POINT,))
        except psycopg2.Error:
            missing_dependency("the server is built without injection points")
    p = peer()
    url = p.base + "/status/200"
    js.setting("edgescript.fetch_allowed_hosts", "127.0.0.1")
    body = f"""
        const out = [];
        for (let i = 0; i < 3; i++) {{
            try {{ await fetch({url!r}); out.push('fetched'); }}
            catch (e) {{ out.push(String(e)); }}
        }}
        return out;"""
    res, err = js.run(body)
    assert err is None
    assert res == [f"TypeError: fetch failed: error triggered for injection point {POINT}"] * 3, res
    assert p.seen == []
    with js.conn.cursor() as cur:
        cur.execute("SELECT injection_points_detach(%s)", (POINT,))
    res, err = js.run(body)
    assert (res, err) == (["fetched"] * 3, None)
    assert len(p.seen) == 3
