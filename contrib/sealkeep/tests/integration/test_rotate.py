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
