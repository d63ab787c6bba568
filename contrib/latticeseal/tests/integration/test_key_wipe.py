"""A private key stored in a table reaches the functions out of line: the
server detoasts a copy of it into the call's memory. That copy must be gone
from the backend's private memory once the call is over, whether the call
succeeded or failed. Checked by reading the backend's own memory."""
import psycopg2
import pytest

from conftest import q


def private_memory(pid):
    """The backend's private, writable, anonymous mappings (heap, malloc
    arenas, stack): where palloc'd memory lives. Shared buffers, which hold
    the stored key as the table does, are shared mappings and left out."""
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            parts = line.split()
            perms, path = parts[1], parts[5] if len(parts) > 5 else ""
            if perms[:2] != "rw" or perms[3] != "p" or path.startswith("/"):
                continue
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            try:
                mem.seek(lo)
                yield mem.read(hi - lo)
            except OSError:
                continue


@pytest.fixture(scope="module")
def stored(cluster):
    # keys made and sealed by another backend than the ones probed
    cluster.sql("""CREATE TABLE keys (alg text, pub bytea, priv bytea, env bytea, ct bytea);
                   ALTER TABLE keys ALTER priv SET STORAGE EXTERNAL;
                   INSERT INTO keys (alg, pub, priv)
                     SELECT a, k.public_key, k.private_key
                     FROM unnest(ARRAY['X25519-ML-KEM-768', 'ML-KEM-1024']) a, pq_kem_keypair(a) k;
                   INSERT INTO keys (alg, pub, priv)
                     SELECT 'ML-DSA-65', k.public_key, k.private_key FROM pq_sign_keypair('ML-DSA-65') k;
                   UPDATE keys SET env = pq_encrypt('sealed', pub),
                                   ct = (pq_kem_encapsulate(pub, alg)).ciphertext
                   WHERE alg <> 'ML-DSA-65'""")
    assert cluster.sql("SELECT bool_and(pg_column_compression(priv) IS NULL) FROM keys") == [(True,)]
    return {alg: bytes(priv) for alg, priv in cluster.sql("SELECT alg, priv FROM keys")}


CALLS = [  # (key, statement, fails)
    ("X25519-ML-KEM-768", "SELECT length(pq_decrypt(env, priv)) FROM keys WHERE alg = %s", False),
    ("ML-KEM-1024", "SELECT length(pq_kem_decapsulate(priv, ct, alg)) FROM keys WHERE alg = %s", False),
    ("ML-DSA-65", "SELECT length(pq_sign('m', priv, alg)) FROM keys WHERE alg = %s", False),
    ("ML-DSA-65", "SELECT length(pq_public_key(priv, alg)) FROM keys WHERE alg = %s", False),
    # tag mismatch after the key was used; the wrong length is refused before
    ("X25519-ML-KEM-768", "SELECT pq_decrypt(overlay(env placing '\\xff' from 1200), priv) FROM keys "
                          "WHERE alg = %s", True),
    ("ML-KEM-1024", "SELECT pq_decrypt((SELECT env FROM keys WHERE alg = 'X25519-ML-KEM-768'), priv) "
                    "FROM keys WHERE alg = %s", True),
]


@pytest.mark.parametrize("alg,sql,fails", CALLS)
def test_a_detoasted_private_key_is_wiped(cluster, stored, alg, sql, fails):
    key = stored[alg]
    conn = cluster.connect()
    try:
        pid = q(conn, "SELECT pg_backend_pid()")[0][0]
        conn.commit()
        try:
            open(f"/proc/{pid}/mem", "rb").close()
        except OSError:
            pytest.skip("no access to the backend's memory here")
        if fails:
            with pytest.raises(psycopg2.Error):
                q(conn, sql, (alg,))
        else:
            assert q(conn, sql, (alg,))[0][0] > 0
        conn.rollback()
        # the whole key, and its secret half alone
        found = [n for n, needle in (("key", key), ("secret half", key[:len(key) // 2]))
                 if any(needle in chunk for chunk in private_memory(pid))]
        assert found == [], f"{alg}: {sql}"
    finally:
        conn.close()
