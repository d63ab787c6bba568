"""Re-keying the vault is all or nothing: one secret the old passphrase
cannot open (stored under another one) fails the whole re-key, and every
secret, the key check and the audit stay as they were."""
import psycopg2
import pytest


@pytest.fixture(scope="module")
def vault(stage):
    from pgcluster import Cluster
    c = Cluster(stage).init().start()
    try:
        c.sql("CREATE EXTENSION sealkeep CASCADE")
        yield c
    finally:
        c.destroy()


def snapshot(cur):
    cur.execute("SELECT key, value FROM sealkeep_secrets ORDER BY key")
    secrets = [(k, bytes(v)) for k, v in cur.fetchall()]
    cur.execute("SELECT value FROM sealkeep_keycheck")
    check = [bytes(r[0]) for r in cur.fetchall()]
    cur.execute("SELECT count(*) FROM sealkeep_audit")
    return secrets, check, cur.fetchone()[0]


def test_rotation_over_a_stray_secret_changes_nothing(vault):
    conn = vault.connect()
    try:
        cur = conn.cursor()
        cur.execute("SET sealkeep.passphrase = 'old'")
        for k, v in [("a", "one"), ("b", "two"), ("c", "three")]:
            cur.execute("SELECT sealkeep_store(%s, %s)", (k, v))
        # stored behind the vault's back under another passphrase, between
        # secrets the re-key can open
        cur.execute("INSERT INTO sealkeep_secrets (key, value) "
                    "VALUES ('b2', pgp_sym_encrypt('stray', 'elsewhere'))")
        before = snapshot(cur)
        with pytest.raises(psycopg2.Error) as ei:
            cur.execute("SELECT sealkeep_rotate_key('old', 'new')")
        assert "Wrong key or corrupt data" in ei.value.pgerror
        assert snapshot(cur) == before
        cur.execute("SELECT sealkeep_fetch('a'), sealkeep_fetch('c')")
        assert cur.fetchone() == ("one", "three")
        cur.execute("SET sealkeep.passphrase = 'new'")
        with pytest.raises(psycopg2.Error):
            cur.execute("SELECT sealkeep_fetch('a')")

        # without the stray secret the same re-key goes through
        cur.execute("SET sealkeep.passphrase = 'old'")
        cur.execute("DELETE FROM sealkeep_secrets WHERE key = 'b2'")
        cur.execute("SELECT sealkeep_rotate_key('old', 'new')")
        assert cur.fetchone()[0] == 3
        cur.execute("SET sealkeep.passphrase = 'new'")
        cur.execute("SELECT sealkeep_fetch('a'), sealkeep_fetch('b'), sealkeep_fetch('c')")
        assert cur.fetchone() == ("one", "two", "three")
    finally:
        conn.close()


def test_secrets_stored_during_a_rotation_are_rotated_too(vault):
    """Stores running beside a re-key either land before it (and are
    re-encrypted) or wait for it and are then refused under the old
    passphrase: every store that succeeded opens under the new passphrase,
    and the vault can be re-keyed again."""
    import threading
    vault.sql("CREATE DATABASE race")
    vault.sql("CREATE EXTENSION sealkeep CASCADE", dbname="race")
    setup = vault.connect(dbname="race")
    cur = setup.cursor()
    cur.execute("SET sealkeep.passphrase = 'first-pass'")
    cur.execute("SELECT count(sealkeep_store('k' || g, 'v' || g)) FROM generate_series(1, 3000) g")
    setup.close()

    stored, refused, done = [], [], threading.Event()

    def storer():
        conn = vault.connect(dbname="race")
        c = conn.cursor()
        c.execute("SET sealkeep.passphrase = 'first-pass'")
        i = 0
        while not done.is_set() or i < 20:
            try:
                c.execute("SELECT sealkeep_store(%s, %s)", (f"late{i}", f"lv{i}"))
                stored.append(i)
            except psycopg2.Error as e:
                assert e.pgcode == "28P01", e.pgerror
                refused.append(i)
            i += 1
        conn.close()

    t = threading.Thread(target=storer)
    t.start()
    from waiting import wait_until
    wait_until(lambda: len(stored) >= 5 or not t.is_alive(), what="the first stores")
    rot = vault.connect(dbname="race")
    rc = rot.cursor()
    try:
        rc.execute("SET sealkeep.passphrase = 'first-pass'")
        rc.execute("SELECT sealkeep_rotate_key('first-pass', 'second-pass')")
    finally:
        done.set()
        t.join()
    rc.execute("SET sealkeep.passphrase = 'second-pass'")
    rc.execute("SELECT count(*) FROM sealkeep_secrets WHERE key LIKE 'late%%' "
               "AND sealkeep_fetch(key) = 'lv' || substr(key, 5)")
    assert rc.fetchone()[0] == len(stored)
    rc.execute("SELECT sealkeep_rotate_key('second-pass', 'third-pass')")
    assert rc.fetchone()[0] == 3000 + len(stored)

    # under a transaction snapshot a rotation could miss late stores: refused
    rot.autocommit = False
    rc.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
    with pytest.raises(psycopg2.Error) as ei:
        rc.execute("SELECT sealkeep_rotate_key('third-pass', 'fourth-pass')")
    assert ei.value.pgcode == "25000"
    rot.close()
