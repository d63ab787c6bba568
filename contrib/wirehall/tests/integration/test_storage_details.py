"""Storage answers around client text at its edges: names that need
percent-encoding in signed URLs, keys that are not UTF-8, a Content-Encoding
longer than the request record keeps, and numbers beyond a double."""
import json
import os
import urllib.parse

import pytest

from storagewire import clean, error_of, gw, put, row, send, tree_files  # noqa: F401

JSON = {"Content-Type": "application/json"}


@pytest.mark.parametrize("name", ["a b.txt", "what?.txt", "hash#tag.txt", "100%.txt",
                                  "dir/sp ace/f.txt", "caf\u00e9.txt"])
def test_signed_url_of_a_name_that_needs_encoding(clean, name):
    c = clean
    put(c, urllib.parse.quote(name), b"the bytes")
    assert row(c, "docs", name) is not None
    st, _, out = send(c, "POST", "object/sign/docs/" + urllib.parse.quote(name),
                      body={"expiresIn": 60})
    assert st == 200, out
    url = json.loads(out)["signedURL"]
    # the URL is usable as it stands: one path, one query
    path, _, query = url.partition("?")
    assert query.startswith("token=") and "#" not in path and " " not in path
    st, _, got = send(c, "GET", url[1:], user=None)
    assert (st, got) == (200, b"the bytes")


def test_key_that_is_not_utf8_is_escaped_in_the_answer(clean):
    st, _, out = send(clean, "POST", "object/docs/a%FFb.txt", {"Content-Type": "text/plain"},
                      b"x")
    assert st == 400
    # a JSON body is UTF-8 whatever the key held
    assert error_of(st, out.decode("utf-8")) == ("InvalidKey", "Invalid key: a\ufffdb.txt")


@pytest.mark.parametrize("length, status", [(63, 200), (64, 200), (65, 400), (200, 400)])
def test_content_encoding_is_judged_whole(clean, length, status):
    enc = "x" * length
    st, _, out = send(clean, "POST", "object/docs/enc.bin",
                      {"Content-Type": "application/octet-stream", "Content-Encoding": enc}, b"z")
    assert st == status, out
    if status == 400:
        assert error_of(st, out) == ("InvalidRequest", "invalid content encoding")
        assert row(clean, "docs", "enc.bin") is None
    else:
        assert row(clean, "docs", "enc.bin")[2]["contentEncoding"] == enc


# numbers a double cannot hold answer the route's own message
HUGE = [
    ("POST", "bucket", '{"id": "big", "file_size_limit": 1e400}',
     ("InvalidRequest", "invalid file_size_limit")),
    ("POST", "object/sign/docs/a.txt", '{"expiresIn": 1e400}',
     ("InvalidRequest", "expiresIn must be a positive number of seconds")),
]


@pytest.mark.parametrize("method, path, body, err", HUGE, ids=[h[1] + h[2] for h in HUGE])
def test_numbers_beyond_a_double(clean, method, path, body, err):
    put(clean, "a.txt", b"a")
    st, _, out = send(clean, method, path, JSON, body)
    assert (st, error_of(st, out)) == (400, err)


@pytest.mark.parametrize("gw", ["file"], indirect=True)
@pytest.mark.parametrize("size", [5, 300001], ids=["buffered", "streamed"])
def test_upload_into_an_unwritable_tree_fails_cleanly(clean, size):
    c = clean
    put(c, "before.txt", b"x")
    files = tree_files(c)
    # every directory, not only the root: the new object's fan-out directory
    # may already exist from an earlier object whose id shares its prefix
    modes = {d: os.stat(d).st_mode & 0o7777 for d, _, _ in os.walk(c.root)}
    for d in modes:
        os.chmod(d, 0o555)
    try:
        st, _, out = send(c, "POST", "object/docs/blocked.bin", {"Content-Type": "application/x-a"},
                          b"y" * size)
    finally:
        for d, mode in modes.items():
            os.chmod(d, mode)
    # the server's own fault: an internal error that names no server path
    assert (st, error_of(st, out)) == (500, ("InternalError", "internal error")), out
    assert c.root.encode() not in out
    assert row(c, "docs", "blocked.bin") is None
    assert tree_files(c) == files
    # the tree writable again, the same upload succeeds
    put(c, "blocked.bin", b"y" * size, ctype="application/x-a")


# what a failing statement's class tells the client: a full disk is not a busy database
REFUSALS = [
    ("53100", (503, ("StorageUnavailable", "the disk is full, no more can be stored"))),
    ("53200", (503, ("DatabaseTimeout", "the database is busy, try again"))),
    ("40001", (503, ("DatabaseTimeout", "the database is busy, try again"))),
]


@pytest.mark.parametrize("sqlstate, want", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_write_names_its_cause(clean, sqlstate, want):
    c = clean
    c.sql(f"""CREATE FUNCTION public.refuse_object() RETURNS trigger LANGUAGE plpgsql AS $$
              BEGIN RAISE EXCEPTION 'could not extend file' USING ERRCODE = '{sqlstate}'; END $$;
              CREATE TRIGGER refuse BEFORE INSERT ON storage.objects
                  FOR EACH ROW EXECUTE FUNCTION public.refuse_object()""")
    try:
        st, _, out = send(c, "POST", "object/docs/refused.txt", {"Content-Type": "text/plain"},
                          b"r")
    finally:
        c.sql("DROP TRIGGER refuse ON storage.objects; DROP FUNCTION public.refuse_object()")
    assert (st, error_of(st, out)) == want, out
    assert row(c, "docs", "refused.txt") is None
