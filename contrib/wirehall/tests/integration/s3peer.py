"""An S3-compatible store on loopback for the storage tests: the npm package
s3rver, run by Node from the test peers that tools/bootstrap installs. It
knows one access key id (it does not recompute Version 4 signatures: the
signer's own tests check those), keeps its objects in a directory of its
own, and serves path-style requests."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from pgcluster import free_port, node_modules

ACCESS_KEY = "S3RVER"
SECRET_KEY = "S3RVER"


class S3rver:
    def __init__(self, bucket="wirehall"):
        self.bucket = bucket
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="s3rver-")
        self.proc = None
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def start(self):
        script = os.path.join(node_modules(), "s3rver", "bin", "s3rver.js")
        self.log = open(os.path.join(self.dir, "s3rver.log"), "ab")
        self.proc = subprocess.Popen(
            # its listing tokens use DES, which needs the legacy provider
            ["node", "--openssl-legacy-provider", script, "--directory", os.path.join(self.dir, "data"),
             "--address", "127.0.0.1", "--port", str(self.port),
             "--configure-bucket", self.bucket],
            stdout=self.log, stderr=subprocess.STDOUT)
        # Node loads slowly on a machine busy with parallel test sessions
        deadline = time.monotonic() + 180
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"s3rver did not start (exit {self.proc.poll()}):\n"
                                       + self.log_text())
                time.sleep(0.1)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.log.close()

    def destroy(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "s3rver.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def settings(self, prefix=""):
        """The gateway settings that put object bytes into this store."""
        return {
            "wirehall.storage_s3_endpoint": self.endpoint,
            "wirehall.storage_s3_bucket": self.bucket,
            "wirehall.storage_s3_prefix": prefix,
            "wirehall.storage_s3_access_key_id": ACCESS_KEY,
            "wirehall.storage_s3_secret_access_key": SECRET_KEY,
            "wirehall.storage_s3_part_size": "5MB",
        }

    def keys(self):
        """Every object key in the bucket, straight from the store's files."""
        root = os.path.join(self.dir, "data", self.bucket)
        out = []
        for d, _, files in os.walk(root):
            for f in files:
                if f.endswith("._S3rver_object"):
                    rel = os.path.relpath(os.path.join(d, f), root)
                    out.append(rel[: -len("._S3rver_object")])
        return sorted(out)
