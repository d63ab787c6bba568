# Shared by the bootstrap, the Makefile and the test harness: where the
# toolchain cache lives and which PostgreSQL build the suite uses.
# Sourced, never executed.

NORVANE_PG_VERSION_WANTED=18.6
# Changing these options gives a new cache key, so an old build is never
# reused with different features.
# Injection points let tests make the suite's own code fail where it
# otherwise fails only on out-of-memory or a broken disk.
NORVANE_PG_CONFIGURE_OPTS="--enable-debug --enable-cassert --enable-injection-points --with-openssl --with-lz4 --with-zstd --with-libxml"
# NORVANE_PG_FLAVOR=release: the same sources without assertions (configure's
# default -O2, symbols kept for profilers), installed beside the test build,
# for benchmarks. Tests and CI always use the default flavour.
if [ "${NORVANE_PG_FLAVOR:-}" = release ]; then
    NORVANE_PG_CONFIGURE_OPTS="--enable-debug --with-openssl --with-lz4 --with-zstd --with-libxml"
fi

norvane_repo_root() {
    cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd
}

# The server refuses to run as root; when we are root the cluster runs as an
# unprivileged system user, which must be able to reach the binaries. /root is
# not traversable by others, so root's cache lives under /var/cache.
norvane_cache_dir() {
    if [ -n "${NORVANE_CACHE:-}" ]; then
        echo "$NORVANE_CACHE"
    elif [ "$(id -u)" = 0 ]; then
        echo /var/cache/norvane
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/norvane"
    fi
}

# Bumped when the build installs more of the source tree (e.g. the isolation
# tester), so older caches are rebuilt.
NORVANE_PG_BUILD_REV=2

norvane_pg_key() {
    printf '%s %s %s' "$NORVANE_PG_VERSION_WANTED" "$NORVANE_PG_CONFIGURE_OPTS" "$NORVANE_PG_BUILD_REV" | sha256sum | cut -c1-10
}

norvane_pg_prefix() {
    echo "$(norvane_cache_dir)/postgresql-${NORVANE_PG_VERSION_WANTED}-$(norvane_pg_key)"
}

norvane_server_user() {
    if [ "$(id -u)" = 0 ]; then echo norvane; else id -un; fi
}

# npm test peers (S3, Azure and Parquet peers), keyed by the package list.
norvane_node_dir() {
    local root
    root=$(norvane_repo_root)
    echo "$(norvane_cache_dir)/node-$(sha256sum < "$root/test/node/package.json" | cut -c1-10)"
}
