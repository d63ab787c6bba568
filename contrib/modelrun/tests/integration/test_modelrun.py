"""The missing runtime is reported for every inference call; the settings;
the per-backend cache's eviction through the test module."""
import psycopg2
import pytest

from conftest import q


@pytest.mark.parametrize("call", [
    "pg_load_model('m', '/x.onnx')", "pg_load_model(NULL, NULL)", "pg_unload_model('m')",
    "pg_infer('m', ARRAY[1, 2]::float4[])", "pg_infer(NULL, NULL)", "pg_batch_infer('m', ARRAY[[1]]::float4[][])",
])
def test_inference_reports_the_missing_runtime(conn, call):
    with pytest.raises(psycopg2.errors.FeatureNotSupported) as e:
        q(conn, f"SELECT {call}")
    d = e.value.diag
    assert d.message_primary == "ONNX Runtime not available"
    assert d.message_detail == "This PostgreSQL build was compiled without ONNX Runtime support."
    assert d.message_hint == "Rebuild PostgreSQL with ONNX Runtime to enable ML inference."


def test_listing_and_settings(cluster, conn):
    """Nothing fills the cache; only a superuser picks the device or the
    cache size, and a misspelt setting is refused rather than kept."""
    assert q(conn, "SELECT * FROM pg_list_models()") == []
    q(conn, "SET modelrun.device = 'cuda'; SET modelrun.max_models = 3")
    q(conn, "RESET modelrun.device; RESET modelrun.max_models")
    cluster.sql("DROP ROLE IF EXISTS plain; CREATE ROLE plain LOGIN")
    user = cluster.connect(user="plain")
    try:
        assert q(user, "SELECT * FROM pg_list_models()") == []  # loads the library
        for change in ("SET modelrun.device = 'cuda'", "SET modelrun.max_models = 3"):
            with pytest.raises(psycopg2.errors.InsufficientPrivilege):
                q(user, change)
        with pytest.raises(psycopg2.errors.InvalidName, match="reserved prefix"):
            q(user, "SET modelrun.typo = 1")
    finally:
        user.close()


def test_cache_eviction_and_refusals(conn):
    q(conn, "CREATE EXTENSION modelrun_test")
    assert q(conn, "SELECT modelrun_test_init(2)") == [(0,)]
    assert q(conn, "SELECT modelrun_test_allocate('a'), modelrun_test_allocate('b')") == [(0, 1)]
    assert q(conn, "SELECT modelrun_test_touch('a'), modelrun_test_touch('zz')") == [(True, False)]
    assert q(conn, "SELECT modelrun_test_allocate('c')") == [(1,)]     # b had the smaller counter
    assert [r[1] for r in q(conn, "SELECT * FROM modelrun_test_slots()")] == ["a", "c"]
    with pytest.raises(psycopg2.errors.DuplicateObject, match='model "a" is already loaded'):
        q(conn, "SELECT modelrun_test_allocate('a')")
    with pytest.raises(psycopg2.errors.InvalidParameterValue, match="model name too long") as e:
        q(conn, "SELECT modelrun_test_allocate(repeat('n', 128))")
    assert e.value.diag.message_detail == "Maximum model name length is 127 characters."
    assert q(conn, "SELECT modelrun_test_allocate(repeat('n', 127))") == [(0,)]   # evicts a
    assert q(conn, "SELECT modelrun_test_remove('c')") == [(1,)]
    with pytest.raises(psycopg2.errors.UndefinedObject, match='model "c" is not loaded'):
        q(conn, "SELECT modelrun_test_remove('c')")
