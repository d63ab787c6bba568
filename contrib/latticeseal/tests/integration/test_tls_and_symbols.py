"""latticeseal carries its own libcrypto: the server's TLS (built on the
platform's libcrypto) and latticeseal work in one backend, and none of the
private copy's symbols are visible to or taken from the rest of the process."""
import os
import subprocess

import pgcluster
import psycopg2

from conftest import q


def test_server_tls_and_latticeseal_in_one_backend(make_cluster, tmp_path):
    c = make_cluster(start=False)
    crt, key = os.path.join(c.datadir, "server.crt"), os.path.join(c.datadir, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    for f in (crt, key):
        os.chmod(f, 0o600)
        pgcluster._chown_for_server(f)
    c.set_conf({"ssl": True, "ssl_cert_file": "server.crt", "ssl_key_file": "server.key"})
    c.start()
    c.sql("CREATE EXTENSION latticeseal")

    conn = psycopg2.connect(c.dsn() + " sslmode=require")
    conn.autocommit = True
    try:
        pid = q(conn, "SELECT pg_backend_pid()")[0][0]
        assert q(conn, "SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[0][0] is True
        before = q(conn, "SELECT sha256('abc'), gen_random_uuid() IS NOT NULL")[0]
        for alg in ("X25519-ML-KEM-768", "ML-KEM-1024"):
            pub, priv = q(conn, "SELECT * FROM pq_kem_keypair(%s)", (alg,))[0]
            data = os.urandom(200_000)
            env = q(conn, "SELECT pq_encrypt(%s, %s)", (data, pub))[0][0]
            # a large answer crosses the TLS channel after the private libcrypto ran
            assert bytes(q(conn, "SELECT pq_decrypt(%s, %s)", (env, priv))[0][0]) == data
        pub, priv = q(conn, "SELECT * FROM pq_sign_keypair('ML-DSA-65')")[0]
        assert q(conn, "SELECT pq_verify('m', pq_sign('m', %s, 'ML-DSA-65'), %s, 'ML-DSA-65')", (priv, pub)) == [(True,)]
        # the server's own libcrypto users in the same backend still agree with themselves
        assert q(conn, "SELECT sha256('abc'), gen_random_uuid() IS NOT NULL")[0] == before
        assert bytes(before[0]).hex() == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
        assert q(conn, "SELECT pg_backend_pid(), ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") == [(pid, True)]
    finally:
        conn.close()


def test_private_libcrypto_symbols_stay_inside(stage):
    lib = os.path.join(stage.libdir, "latticeseal.so")
    dyn = subprocess.run(["nm", "-D", lib], check=True, capture_output=True, text=True).stdout
    prefixes = ("EVP_", "OPENSSL_", "OSSL_", "ERR_", "RAND_", "CRYPTO_", "BN_", "ossl_")
    leaked = [l for l in dyn.splitlines() if l.split()[-1].startswith(prefixes)]
    assert leaked == []     # neither exported nor expected from another library
    needed = subprocess.run(["readelf", "-d", lib], check=True, capture_output=True, text=True).stdout
    assert "libcrypto" not in needed and "libssl" not in needed
