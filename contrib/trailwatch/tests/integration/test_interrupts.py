"""The redaction of an audited statement's text gives way to a cancel: each
statement below (whose text alone makes the redaction run for tens of
seconds) ends with 57014 soon after statement_timeout."""
import pytest
from cancelling import assert_cancelled
from pgcluster import Cluster

TIMEOUT_MS = 1000

# Every audit_decrypt_log call in the text has its key literal located by a
# scan of the rest of the text; a long comment behind many calls makes that
# work calls x comment length, while parsing and running stay cheap.
CALLS = ", ".join(["audit_decrypt_log(v, 'k')"] * 20000)
COMMENT = "/* " + "x" * (16 << 20) + " */"
CASES = [
    ("decrypt calls before a long comment",
     f"INSERT INTO t SELECT id, v FROM t WHERE false AND ARRAY[{CALLS}] IS NULL {COMMENT}"),
]


@pytest.fixture(scope="module")
def cluster(stage, tmp_path_factory):
    c = Cluster(stage, ("trailwatch",), {
        "trailwatch.enabled": True,
        "trailwatch.log_directory": str(tmp_path_factory.mktemp("audit")),
    }).init().start()
    c.sql("CREATE EXTENSION trailwatch")
    c.sql("CREATE TABLE t (id int, v text)")
    yield c
    c.destroy()


@pytest.mark.parametrize("statement", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_statement_timeout_stops_it(cluster, statement):
    assert_cancelled(cluster, statement, TIMEOUT_MS)
