"""A throwaway certificate authority and server certificates for the TLS
tests, made with the openssl command line in a temporary directory; nothing
of it is ever checked in.

Key files belong to the server's user with mode 0600, because the gateway
applies the server's own key-file permission check.
"""
import os
import pwd
import shutil
import subprocess
import tempfile
from types import SimpleNamespace

from pgcluster import server_user


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _server_cert(d, name, ca, ca_key, key_args):
    """A key and a certificate for 127.0.0.1 / localhost signed by the CA."""
    _openssl("genpkey", *key_args, "-out", f"{name}.key", cwd=d)
    _openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={name}", "-out", f"{name}.csr",
             cwd=d)
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                "extendedKeyUsage = serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt",
             cwd=d)
    return os.path.join(d, f"{name}.crt"), os.path.join(d, f"{name}.key")


def make_tls_files():
    """Returns paths: ca, cert/key (RSA, CN=server), cert2/key2 (a second
    server certificate, CN=second), ec_key (an EC key matching neither),
    locked_key (the server key under a passphrase)."""
    d = tempfile.mkdtemp(prefix="norvane-tls-")
    os.chmod(d, 0o755)
    rsa = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]
    ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
             "-subj", "/CN=norvane test CA", "-days", "2", "-out", "ca.crt", cwd=d)
    ca, ca_key = os.path.join(d, "ca.crt"), os.path.join(d, "ca.key")
    cert, key = _server_cert(d, "server", ca, ca_key, rsa)
    cert2, key2 = _server_cert(d, "second", ca, ca_key, rsa)
    _openssl("genpkey", *ec, "-out", "other.key", cwd=d)
    _openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret",
             "-out", "locked.key", cwd=d)

    pw = pwd.getpwnam(server_user())
    for name in os.listdir(d):
        path = os.path.join(d, name)
        os.chmod(path, 0o600 if name.endswith(".key") else 0o644)
        if os.geteuid() == 0:
            os.chown(path, pw.pw_uid, pw.pw_gid)
    return SimpleNamespace(dir=d, ca=ca, cert=cert, key=key, cert2=cert2, key2=key2,
                           ec_key=os.path.join(d, "other.key"),
                           locked_key=os.path.join(d, "locked.key"),
                           cleanup=lambda: shutil.rmtree(d, ignore_errors=True))


def copy_key(files, src, mode):
    """A copy of a key file with other permissions, owned by the server's user."""
    dst = os.path.join(files.dir, f"copy-{mode:o}-{os.path.basename(src)}")
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)
    if os.geteuid() == 0:
        pw = pwd.getpwnam(server_user())
        os.chown(dst, pw.pw_uid, pw.pw_gid)
    return dst
