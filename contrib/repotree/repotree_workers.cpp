/*
 * repotree_workers.cpp: start-up, the shared status record, the status
 * function and the two workers: the sync worker mirrors branch main into a
 * directory, the policy worker archives old versions, offloads large binary
 * files and expires old archives and lock rows.
 *
 * A worker removes a content from the database only after its copy is
 * durably on disk under a name no other row uses; every item is a unit of
 * its own, so one that fails is logged and left as it was while the cycle
 * goes on. The directories come from the policy table, which only
 * superusers may change, and never lie inside the data directory.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"
#include "repotree.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);

PG_FUNCTION_INFO_V1(repotree_status);
}

#include "norvane/shmem.h"

namespace {

struct RepotreeSharedState
{
    LWLock     *lock;
    bool        sync_worker_active;
    bool        policy_worker_active;
    TimestampTz last_sync_time;
    TimestampTz last_policy_run;
    int         files_synced;
    int         versions_archived;
    pid_t       sync_worker_pid;
    pid_t       policy_worker_pid;
};

char       *repotree_database_guc = NULL;
int         repotree_sync_interval_guc = 30;
int         repotree_policy_interval_guc = 300;
RepotreeSharedState *repotree_shared = NULL;

Size
repotree_shmem_size(void)
{
    return MAXALIGN(sizeof(RepotreeSharedState));
}

void
repotree_shmem_startup(void)
{
    bool        found;

    repotree_shared = (RepotreeSharedState *) ShmemInitStruct("repotree",
                                                              sizeof(RepotreeSharedState), &found);
    if (!found)
    {
        memset(repotree_shared, 0, sizeof(RepotreeSharedState));
        repotree_shared->lock = &(GetNamedLWLockTranche("repotree"))->lock;
    }
}

enum WorkerKind
{
    SYNC,
    POLICY
};

void
set_active(WorkerKind kind, bool active, bool with_pid)
{
    LWLockAcquire(repotree_shared->lock, LW_EXCLUSIVE);
    if (kind == SYNC)
    {
        repotree_shared->sync_worker_active = active;
        if (with_pid)
            repotree_shared->sync_worker_pid = MyProcPid;
    }
    else
    {
        repotree_shared->policy_worker_active = active;
        if (with_pid)
            repotree_shared->policy_worker_pid = MyProcPid;
    }
    LWLockRelease(repotree_shared->lock);
}

void
record_cycle(WorkerKind kind, int count)
{
    LWLockAcquire(repotree_shared->lock, LW_EXCLUSIVE);
    if (kind == SYNC)
    {
        repotree_shared->last_sync_time = GetCurrentTimestamp();
        repotree_shared->files_synced += count;
    }
    else
    {
        repotree_shared->last_policy_run = GetCurrentTimestamp();
        repotree_shared->versions_archived += count;
    }
    LWLockRelease(repotree_shared->lock);
}

bool
extension_installed(void)
{
    return OidIsValid(get_extension_oid("repotree", true));
}

/*
 * The extension's schema, quoted: the workers' statements name its tables
 * with it, never through the search path, which is pinned to pg_catalog
 * and pg_temp while they run.
 */
const char *rt_nsp = NULL;

const char *
rt_sql(const char *fmt)
{
    return psprintf(fmt, rt_nsp);
}

/* A policy directory the workers may write into, or NULL (with a warning). */
char *
usable_dir(const char *setting, char *dir)
{
    char       *why = NULL;

    if (dir == NULL || dir[0] == '\0')
        return NULL;
    if (rt_path_inside_data_dir(dir))
    {
        ereport(WARNING, (errmsg("repotree: %s \"%s\" is not an absolute path outside the data directory",
                                 setting, dir)));
        return NULL;
    }
    if (!rt_mkdirs(dir, &why))
    {
        ereport(WARNING, (errmsg("repotree: %s: %s", setting, why)));
        return NULL;
    }
    return dir;
}

/* ---- sync ---- */

struct SyncItem
{
    const char *base;
    char       *path;
    char       *content;
    char       *checksum;
    bool        written;
};

void
sync_one(void *arg)
{
    SyncItem   *it = (SyncItem *) arg;
    char       *full;
    char       *why = NULL;
    size_t      len = strlen(it->content);

    if (!repotree_path_is_valid(it->path))
        ereport(ERROR, (errmsg("invalid path")));
    full = psprintf("%s/%s", it->base, it->path);
    if (strlen(full) > REPOTREE_MAX_FULLNAME)
        ereport(ERROR, (errmsg("file name too long")));
    if (it->checksum)
    {
        size_t      have_len;
        char       *have = rt_read_file(full, &have_len, &why);
        char        sum[65];

        if (have)
        {
            repotree_compute_sha256(have, have_len, sum);
            if (strcmp(sum, it->checksum) == 0)
                return;
        }
    }
    if (!rt_mkdirs_for(full, &why) || !rt_write_file_atomic(full, it->content, len, false, &why))
        ereport(ERROR, (errmsg("%s", why)));
    it->written = true;
}

int
sync_cycle_work(void)
{
    char       *base;
    SPITupleTable *rows;
    uint64      n;
    int         count = 0;

    rt_exec(rt_sql("SELECT sync_base_path FROM %1$s.repotree_policies "
                   "WHERE policy_name OPERATOR(pg_catalog.=) 'default'"), NULL);
    base = usable_dir("sync_base_path", rt_get(0, 1));
    if (base == NULL)
        return 0;
    rt_exec(rt_sql("SELECT path, content, checksum FROM %1$s.repotree_files "
                   "WHERE branch OPERATOR(pg_catalog.=) 'main' AND NOT is_deleted "
                   "AND content IS NOT NULL ORDER BY path"),
            NULL);
    rows = SPI_tuptable;
    n = SPI_processed;

    /*
     * A unit's copies of the content (and of the file already on disk) are
     * freed when it ends: kept in the cycle's context they would add up to
     * the whole store twice over until the cycle ends.
     */
    MemoryContext unitcxt = AllocSetContextCreate(CurrentMemoryContext, "repotree sync unit",
                                                  ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(unitcxt);

    for (uint64 r = 0; r < n; r++)
    {
        SyncItem    it = {};
        char       *what;

        MemoryContextReset(unitcxt);
        it.base = base;
        it.path = SPI_getvalue(rows->vals[r], rows->tupdesc, 1);
        it.content = SPI_getvalue(rows->vals[r], rows->tupdesc, 2);
        it.checksum = SPI_getvalue(rows->vals[r], rows->tupdesc, 3);
        if (it.path == NULL || it.content == NULL)
            continue;
        what = psprintf("sync of '%s'", it.path);
        if (norvane_worker_unit(what, InvalidOid, sync_one, &it, NULL) && it.written)
            count++;
    }
    MemoryContextSwitchTo(old);
    MemoryContextDelete(unitcxt);
    return count;
}

/* ---- policy ---- */

struct Policy
{
    bool        found;
    int64       max_versions;
    char       *archive_dir;
    char       *binary_dir;
    bool        store_binaries_in_db;
    int64       retention_days;
    bool        compress;
    int64       max_file_size;
};

Policy
read_policy(void)
{
    Policy      pol = {};

    pol.max_versions = 50;
    pol.retention_days = 365;
    pol.compress = true;
    pol.max_file_size = 10485760;
    rt_exec(rt_sql("SELECT max_versions, archive_storage_path, binary_storage_path, "
                   "store_binaries_in_db, retention_days, compress_archived, max_file_size_bytes "
                   "FROM %1$s.repotree_policies WHERE policy_name OPERATOR(pg_catalog.=) 'default'"),
            NULL);
    if (SPI_processed == 0)
        return pol;
    pol.found = true;
    pol.max_versions = rt_get_int8(0, 1, 50);
    pol.archive_dir = rt_get(0, 2);
    pol.binary_dir = rt_get(0, 3);
    pol.store_binaries_in_db = rt_get_bool(0, 4, false);
    pol.retention_days = rt_get_int8(0, 5, 365);
    pol.compress = rt_get_bool(0, 6, true);
    pol.max_file_size = rt_get_int8(0, 7, 10485760);
    return pol;
}

struct ArchiveItem
{
    const char *dir;
    bool        compress;
    int64       version_id;
    int64       file_id;
    int32       version_num;
    char       *content;
    char       *checksum;
    bool        archived;
};

void
archive_one(void *arg)
{
    ArchiveItem *it = (ArchiveItem *) arg;
    size_t      len = strlen(it->content);
    char        sum[65];
    char       *name;
    char       *why = NULL;
    const char *bytes = it->content;
    size_t      nbytes = len;
    size_t      back_len;
    RtParams    p = {};

    /* the name must stand for these bytes alone: file, version and content */
    repotree_compute_sha256(it->content, len, sum);
    if (it->checksum == NULL || strcmp(sum, it->checksum) != 0)
        ereport(ERROR, (errmsg("version content does not match its checksum")));
    name = psprintf("%s/f" INT64_FORMAT "-v%d-%.16s%s", it->dir, it->file_id, it->version_num,
                    sum, it->compress ? ".gz" : "");
    if (strlen(name) > REPOTREE_MAX_FULLNAME)
        ereport(ERROR, (errmsg("archive file name too long")));
    if (it->compress)
    {
        char       *gz;

        if (!rt_gzip(it->content, len, &gz, &nbytes))
            ereport(ERROR, (errmsg("cannot compress")));
        bytes = gz;
    }
    if (!rt_write_file_atomic(name, bytes, nbytes, true, &why))
        ereport(ERROR, (errmsg("%s", why)));
    /* read it back before the table lets go of the content */
    if (rt_read_archive(name, sum, &back_len, &why) == NULL)
        ereport(ERROR, (errmsg("archive \"%s\" does not read back: %s", name, why)));

    rt_int8(&p, it->version_id);
    rt_text(&p, name);
    it->archived = rt_exec(rt_sql("UPDATE %1$s.repotree_versions SET is_archived = true, "
                                  "archive_path = $2, content = NULL "
                                  "WHERE version_id OPERATOR(pg_catalog.=) $1 AND NOT is_archived "
                                  "AND content IS NOT NULL"), &p) > 0;
}

struct OffloadItem
{
    const char *dir;
    int64       file_id;
    char       *content;
    char       *checksum;
};

void
offload_one(void *arg)
{
    OffloadItem *it = (OffloadItem *) arg;
    size_t      len = strlen(it->content);
    char        sum[65];
    char       *name;
    char       *why = NULL;
    RtParams    p = {};

    repotree_compute_sha256(it->content, len, sum);
    if (it->checksum == NULL || strcmp(sum, it->checksum) != 0)
        ereport(ERROR, (errmsg("file content does not match its checksum")));
    name = psprintf("%s/f" INT64_FORMAT "-%s", it->dir, it->file_id, sum);
    if (strlen(name) > REPOTREE_MAX_FULLNAME)
        ereport(ERROR, (errmsg("offload file name too long")));
    if (!rt_write_file_atomic(name, it->content, len, true, &why))
        ereport(ERROR, (errmsg("%s", why)));
    rt_int8(&p, it->file_id);
    rt_text(&p, name);
    rt_text(&p, sum);
    rt_exec(rt_sql("UPDATE %1$s.repotree_files SET content = NULL, "
                   "metadata = coalesce(metadata, '{}'::pg_catalog.jsonb) OPERATOR(pg_catalog.||) "
                   "pg_catalog.jsonb_build_object('binary_disk_path', $2) "
                   "WHERE file_id OPERATOR(pg_catalog.=) $1 AND checksum OPERATOR(pg_catalog.=) $3 "
                   "AND content IS NOT NULL"), &p);
}

int
policy_cycle_work(void)
{
    Policy      pol = read_policy();
    const char *dir;
    int         archived = 0;
    RtParams    p = {};

    if (pol.found && (dir = usable_dir("archive_storage_path", pol.archive_dir)) != NULL)
    {
        SPITupleTable *rows;
        uint64      n;

        rt_int8(&p, pol.max_versions);
        rt_exec(rt_sql("SELECT v.version_id, v.file_id, v.version_num, v.content, v.checksum "
                       "FROM %1$s.repotree_versions v WHERE NOT v.is_archived "
                       "AND v.content IS NOT NULL "
                       "AND v.version_num OPERATOR(pg_catalog.<=) "
                       "    ((SELECT pg_catalog.max(w.version_num) FROM %1$s.repotree_versions w "
                       "      WHERE w.file_id OPERATOR(pg_catalog.=) v.file_id) "
                       "     OPERATOR(pg_catalog.-) $1) "
                       "ORDER BY v.file_id, v.version_num LIMIT 100"), &p);
        rows = SPI_tuptable;
        n = SPI_processed;
        /* each version's copies (and its compressed form) freed per unit */
        MemoryContext unitcxt = AllocSetContextCreate(CurrentMemoryContext, "repotree archive unit",
                                                      ALLOCSET_DEFAULT_SIZES);
        MemoryContext old = MemoryContextSwitchTo(unitcxt);

        for (uint64 r = 0; r < n; r++)
        {
            ArchiveItem it = {};
            HeapTuple   t = rows->vals[r];

            MemoryContextReset(unitcxt);

            it.dir = dir;
            it.compress = pol.compress;
            it.version_id = strtoll(SPI_getvalue(t, rows->tupdesc, 1), NULL, 10);
            it.file_id = strtoll(SPI_getvalue(t, rows->tupdesc, 2), NULL, 10);
            it.version_num = (int32) strtol(SPI_getvalue(t, rows->tupdesc, 3), NULL, 10);
            it.content = SPI_getvalue(t, rows->tupdesc, 4);
            it.checksum = SPI_getvalue(t, rows->tupdesc, 5);
            if (it.content == NULL)
                continue;
            if (norvane_worker_unit(psprintf("archive of version %d of file " INT64_FORMAT,
                                             it.version_num, it.file_id),
                                    InvalidOid, archive_one, &it, NULL) && it.archived)
                archived++;
        }
        MemoryContextSwitchTo(old);
        MemoryContextDelete(unitcxt);
    }

    if (pol.found && !pol.store_binaries_in_db &&
        (dir = usable_dir("binary_storage_path", pol.binary_dir)) != NULL)
    {
        SPITupleTable *rows;
        uint64      n;

        p = {};
        rt_int8(&p, pol.max_file_size);
        rt_exec(rt_sql("SELECT file_id, content, checksum FROM %1$s.repotree_files "
                       "WHERE is_binary AND content IS NOT NULL "
                       "AND size_bytes OPERATOR(pg_catalog.>) $1 LIMIT 50"), &p);
        rows = SPI_tuptable;
        n = SPI_processed;
        MemoryContext unitcxt = AllocSetContextCreate(CurrentMemoryContext, "repotree offload unit",
                                                      ALLOCSET_DEFAULT_SIZES);
        MemoryContext old = MemoryContextSwitchTo(unitcxt);

        for (uint64 r = 0; r < n; r++)
        {
            OffloadItem it = {};
            HeapTuple   t = rows->vals[r];

            MemoryContextReset(unitcxt);
            it.dir = dir;
            it.file_id = strtoll(SPI_getvalue(t, rows->tupdesc, 1), NULL, 10);
            it.content = SPI_getvalue(t, rows->tupdesc, 2);
            it.checksum = SPI_getvalue(t, rows->tupdesc, 3);
            if (it.content == NULL)
                continue;
            (void) norvane_worker_unit(psprintf("offload of file " INT64_FORMAT, it.file_id),
                                       InvalidOid, offload_one, &it, NULL);
        }
        MemoryContextSwitchTo(old);
        MemoryContextDelete(unitcxt);
    }

    p = {};
    rt_int8(&p, pol.retention_days);
    rt_exec(rt_sql("DELETE FROM %1$s.repotree_versions WHERE is_archived "
                   "AND committed_at OPERATOR(pg_catalog.<) (pg_catalog.now() OPERATOR(pg_catalog.-) "
                   "    pg_catalog.make_interval(days => $1::pg_catalog.int4))"), &p);
    rt_exec(rt_sql("DELETE FROM %1$s.repotree_locks "
                   "WHERE (locked_at OPERATOR(pg_catalog.+) lock_timeout) OPERATOR(pg_catalog.<) pg_catalog.now()"), NULL);
    return archived;
}

void
run_cycle(WorkerKind kind)
{
    int         count;

    norvane_worker_begin(kind == SYNC ? "repotree: sync" : "repotree: policy");
    if (!extension_installed())
    {
        norvane_worker_commit();
        set_active(kind, false, false);
        return;
    }
    set_active(kind, true, false);
    rt_nsp = quote_identifier(get_namespace_name(
        get_extension_schema(get_extension_oid("repotree", false))));
    count = kind == SYNC ? sync_cycle_work() : policy_cycle_work();
    norvane_worker_commit();
    /* the status claims a cycle only once its work is committed and visible */
    record_cycle(kind, count);
}

const char *
worker_database(void)
{
    return repotree_database_guc;
}

int
sync_interval_ms(void)
{
    return repotree_sync_interval_guc * 1000;
}

int
policy_interval_ms(void)
{
    return repotree_policy_interval_guc * 1000;
}

void
sync_cycle(void)
{
    run_cycle(SYNC);
}

void
policy_cycle(void)
{
    run_cycle(POLICY);
}

void
sync_started(void)
{
    elog(LOG, "repotree: sync worker started (interval=%ds)", repotree_sync_interval_guc);
    set_active(SYNC, true, true);
}

void
policy_started(void)
{
    elog(LOG, "repotree: policy worker started (interval=%ds)", repotree_policy_interval_guc);
    set_active(POLICY, true, true);
}

void
sync_reloaded(void)
{
    elog(LOG, "repotree: sync worker config reloaded");
}

/* the generic extension wait event's name: these workers show no own one */
constexpr const char *wait_event_name = "Extension";

} // namespace

extern "C" void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;
    DefineCustomStringVariable("repotree.database", "Database for repotree background workers.",
                               NULL, &repotree_database_guc, "postgres", PGC_SIGHUP, 0,
                               NULL, NULL, NULL);
    DefineCustomIntVariable("repotree.sync_interval", "Seconds between disk sync cycles.", NULL,
                            &repotree_sync_interval_guc, 30, 5, 3600, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("repotree.policy_interval",
                            "Seconds between policy enforcement cycles.", NULL,
                            &repotree_policy_interval_guc, 300, 30, 86400, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
    MarkGUCPrefixReserved("repotree");

    static const NorvaneShmem shmem = {
        .tranche = "repotree",
        .nlocks = 1,
        .size = repotree_shmem_size,
        .startup = repotree_shmem_startup,
    };

    norvane_shmem_register(&shmem);

    if (!IsBinaryUpgrade)
    {
        norvane_worker_register("repotree", "repotree_sync_worker_main", "repotree sync",
                                "repotree", 60);
        norvane_worker_register("repotree", "repotree_policy_worker_main", "repotree policy",
                                "repotree", 60);
    }
}

NORVANE_WORKER_MAIN(repotree_sync_worker_main, {
    "repotree", wait_event_name, worker_database, sync_interval_ms, sync_cycle,
    sync_reloaded, sync_started,
})

NORVANE_WORKER_MAIN(repotree_policy_worker_main, {
    "repotree", wait_event_name, worker_database, policy_interval_ms, policy_cycle,
    NULL, policy_started,
})

extern "C" Datum
repotree_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    RepotreeSharedState s;
    const char *keys[8] = {"sync_worker_active", "policy_worker_active", "last_sync_time",
                           "last_policy_run", "files_synced", "versions_archived",
                           "sync_worker_pid", "policy_worker_pid"};
    const char *vals[8];

    InitMaterializedSRF(fcinfo, 0);
    if (repotree_shared == NULL)
    {
        Datum       v[2] = {PointerGetDatum(cstring_to_text("status")),
                            PointerGetDatum(cstring_to_text("not loaded via shared_preload_libraries"))};
        bool        nulls[2] = {false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
        return (Datum) 0;
    }
    LWLockAcquire(repotree_shared->lock, LW_SHARED);
    s = *repotree_shared;
    LWLockRelease(repotree_shared->lock);
    vals[0] = s.sync_worker_active ? "true" : "false";
    vals[1] = s.policy_worker_active ? "true" : "false";
    vals[2] = s.last_sync_time ? timestamptz_to_str(s.last_sync_time) : "never";
    vals[2] = pstrdup(vals[2]);
    vals[3] = s.last_policy_run ? timestamptz_to_str(s.last_policy_run) : "never";
    vals[4] = psprintf("%d", s.files_synced);
    vals[5] = psprintf("%d", s.versions_archived);
    vals[6] = psprintf("%d", (int) s.sync_worker_pid);
    vals[7] = psprintf("%d", (int) s.policy_worker_pid);
    for (int i = 0; i < 8; i++)
    {
        Datum       v[2] = {PointerGetDatum(cstring_to_text(keys[i])),
                            PointerGetDatum(cstring_to_text(vals[i]))};
        bool        nulls[2] = {false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
    }
    return (Datum) 0;
}
