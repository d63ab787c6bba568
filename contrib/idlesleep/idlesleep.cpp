/*
 * idlesleep.cpp: watches client connections and, when the server has been
 * idle long enough, marks it suspended (a marker file, optionally a
 * command) for an outside orchestrator. It never stops the server itself.
 *
 * The server is never idle while any connection runs a statement, however
 * long ago it started. The marker is written only as a regular file of
 * ours, never through a link, so a file planted at its path cannot make the
 * server overwrite something else. A marker left by an earlier run of this
 * server is removed at start, when the suspended flag starts false again;
 * one this server did not write (another cluster sharing the path, an
 * orchestrator's own) is left alone. What was written is recorded under the
 * data directory (device, inode and modification time of the marker), so
 * that only the very file this server wrote is ever removed.
 */
extern "C" {
#include "postgres.h"

#include "common/file_perm.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

NORVANE_MODULE_MAGIC;

// The SQL-callable entry points sit inside extern "C" so that their symbols are not mangled; the
// server looks them up in the library by plain name.
extern void _PG_init(void);
PG_FUNCTION_INFO_V1(scale_status);
PG_FUNCTION_INFO_V1(scale_suspend);
PG_FUNCTION_INFO_V1(scale_configure);
PG_FUNCTION_INFO_V1(scale_activity);
}

#include "norvane/shmem.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One instance lives in shared memory, used by the worker and by the backends that call the SQL
// functions. After startup has filled it in, the fields behind the lock pointer are read and
// written only with that lock held.
struct ScaleSharedState
{
    LWLock     *lock;
    bool        auto_suspend_enabled;
    // This and min_connections start from the configuration, and scale_configure can change them
    // at run time. A configuration reload copies the configured values over them again.
    int         suspend_after_secs;
    int         min_connections;
    // Moves forward only: worker_cycle sets it to the current time while a statement runs,
    // otherwise to a newer state change if it finds one.
    TimestampTz last_activity;
    // This and active_connections are what the last worker cycle counted, so scale_status can show
    // numbers up to one interval old.
    int         current_connections;
    int         active_connections;
    // Set by worker_cycle or scale_suspend and cleared only when the shared memory is created.
    // While it is set, worker_cycle does not suspend again.
    bool        suspended;
};

// Each process has its own copy of these settings. The suspend decision reads the shared copy
// instead, while the command and marker path are used straight from here. The initial numbers
// repeat the defaults passed in _PG_init, so change both together.
int         scale_suspend_after_guc = 3600;
int         scale_min_connections_guc = 0;
bool        scale_auto_suspend_guc = false;
char       *scale_suspend_command_guc = NULL;
char       *scale_marker_file_guc = NULL;
ScaleSharedState *scale_shared = NULL;

// worker_cycle reads the columns by position. The CASE turns idle sessions into NULL, which max()
// skips. With one client active since 12:05, one idle in transaction since 12:03 and one idle
// since 12:09, the row is 3, 1, 12:05; with idle clients only, the third column is NULL. The
// background worker is not a client backend and so does not count itself.
constexpr char activity_sql[] =
    "SELECT count(*)::int, count(*) FILTER (WHERE state = 'active')::int, "
    "max(CASE WHEN state != 'idle' THEN state_change END) "
    "FROM pg_stat_activity WHERE backend_type = 'client backend'";

// Serves both the registration in _PG_init and ShmemInitStruct, so the size asked for and the size
// used cannot differ.
Size
scale_shmem_size(void)
{
    return MAXALIGN(sizeof(ScaleSharedState));
}

/* Under the data directory (the server's working directory). */
constexpr char marker_record[] = "idlesleep_marker.written";
// The record is built under this name and then renamed over the real one, so a reader finds the
// old record or the whole new one, not a half-written line.
constexpr char marker_record_tmp[] = "idlesleep_marker.written.tmp";

/* The identity of a marker file as recorded: the same file, unchanged since. */
struct MarkerIdentity
{
    unsigned long long dev;
    unsigned long long ino;
    // Device and inode alone would also match a file that was rewritten in place or that reused a
    // freed inode, so the modification time is compared too, down to the nanosecond.
    long long   mtime_sec;
    long long   mtime_nsec;
};

// The casts give fixed types that match the %llu and %lld formats, whatever widths the platform
// uses for dev_t, ino_t and time_t.
MarkerIdentity
identity_of(const struct stat *st)
{
    return MarkerIdentity{(unsigned long long) st->st_dev, (unsigned long long) st->st_ino,
                          (long long) st->st_mtim.tv_sec, (long long) st->st_mtim.tv_nsec};
}

/*
 * Records the marker just written through fd. Best effort: without the
 * record the marker is merely left in place at the next start.
 */
void
record_marker(int fd)
{
    struct stat st;
    char        line[128];
    int         len;
    int         rfd;
    bool        ok;

    if (fstat(fd, &st) != 0)
        return;
    MarkerIdentity id = identity_of(&st);

    // Four 64-bit numbers take at most 20 characters each, so with separators the line stays well
    // under the 128 bytes of the buffer.
    len = snprintf(line, sizeof(line), "%llu %llu %lld %lld\n", id.dev, id.ino, id.mtime_sec,
                   id.mtime_nsec);
    rfd = open(marker_record_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
               pg_file_create_mode);
    if (rfd < 0)
        return;
    ok = write(rfd, line, len) == len;
    // close() comes first in the expression so that it runs even after a failed write. Its result
    // counts because some file systems report write errors only then.
    ok = close(rfd) == 0 && ok;
    if (!ok || rename(marker_record_tmp, marker_record) != 0)
        (void) unlink(marker_record_tmp);
}

/* The recorded identity; false when there is none or it does not parse. */
bool
recorded_marker(MarkerIdentity *id)
{
    // The read below takes at most 127 bytes, which leaves room for the terminating zero.
    char        line[128];
    int         fd = open(marker_record, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t     n;

    if (fd < 0)
        return false;
    n = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    // A cut-off record such as "2049 131" converts two fields, not four, and is rejected. The
    // fields already converted stay in *id, so callers must use it only when the result is true.
    return sscanf(line, "%llu %llu %lld %lld", &id->dev, &id->ino, &id->mtime_sec,
                  &id->mtime_nsec) == 4;
}

/*
 * At start: the marker goes only when it is the very file this server
 * wrote, unchanged since; anything else at the path stays, and the log says
 * why. The record is used up either way.
 */
void
remove_stale_marker(void)
{
    struct stat st;
    const char *path = scale_marker_file_guc;
    MarkerIdentity was;
    // Must be read before the unlink below, which deletes the record.
    bool        have_record = recorded_marker(&was);

    (void) unlink(marker_record);
    // lstat() looks at the path itself, so a symbolic link is seen as a link and fails the
    // regular-file test instead of being judged by its target.
    if (!path || !path[0] || lstat(path, &st) != 0)
        return;
    if (!S_ISREG(st.st_mode))
        ereport(LOG, errmsg("idlesleep: left \"%s\" in place: it is not a regular file", path));
    else if (!have_record)
        ereport(LOG, errmsg("idlesleep: left suspend marker \"%s\" in place: this server did not "
                            "write it", path));
    else
    {
        MarkerIdentity now = identity_of(&st);

        // All four values must agree. Touching or rewriting the file changes the time, and a
        // replacement normally has another inode; either way the file stays.
        if (now.dev != was.dev || now.ino != was.ino || now.mtime_sec != was.mtime_sec ||
            now.mtime_nsec != was.mtime_nsec)
            ereport(LOG, errmsg("idlesleep: left suspend marker \"%s\" in place: it is not the "
                                "file this server wrote, or it changed since", path));
        else if (unlink(path) == 0)
            ereport(LOG, errmsg("idlesleep: removed suspend marker \"%s\" left by an earlier run",
                                path));
    }
}

// The block below runs only for the process that creates the segment. A process that attaches to
// an existing one just gets the pointer, so it neither resets live state nor removes a marker that
// is in force.
void
scale_shmem_startup(void)
{
    bool        found;

    scale_shared = (ScaleSharedState *) ShmemInitStruct("idlesleep", scale_shmem_size(), &found);
    if (!found)
    {
        memset(scale_shared, 0, sizeof(ScaleSharedState));
        // The tranche name must be the one registered in _PG_init, which asks for a single lock.
        scale_shared->lock = &(GetNamedLWLockTranche("idlesleep"))->lock;
        scale_shared->auto_suspend_enabled = scale_auto_suspend_guc;
        scale_shared->suspend_after_secs = scale_suspend_after_guc;
        scale_shared->min_connections = scale_min_connections_guc;
        // Idle time counts from startup. Left at zero, the timestamp would mean the start of 2000,
        // and the first cycle could find the server idle for decades and suspend it.
        scale_shared->last_activity = GetCurrentTimestamp();
        remove_stale_marker();
    }
}

// The pointer stays NULL when the library was not preloaded, since _PG_init then returns before
// registering the startup callback. Functions that touch the shared state call this first.
void
require_shared(void)
{
    if (!scale_shared)
        ereport(ERROR,
                errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                errmsg("idlesleep shared memory not initialized"),
                errhint("Add idlesleep to shared_preload_libraries."));
}

/*
 * Creates or truncates the marker. Refuses a link at the path (O_NOFOLLOW),
 * anything but a regular file (a FIFO is opened without blocking and then
 * refused) and a file with other names or another owner. errno tells why.
 */
bool
write_marker(void)
{
    const char *path = scale_marker_file_guc;
    struct stat st;
    int         fd;
    bool        ok;

    if (!path || !path[0])
    {
        errno = ENOENT;
        return false;
    }
    // There is no O_TRUNC here: the file is emptied only after the checks below have passed, so a
    // refused file keeps its contents.
    fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, pg_file_create_mode);
    if (fd < 0)
        return false;
    // The checks use the open descriptor, not the path, so they apply to the very file that will
    // be written even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        ok = false;
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
    {
        errno = EINVAL;
        ok = false;
    }
    else
        ok = ftruncate(fd, 0) == 0 && write(fd, "suspended\n", 10) == 10;
    if (!ok)
    {
        // close() may overwrite errno, and worker_cycle reports it through %m.
        int         save = errno;

        close(fd);
        errno = save;
        return false;
    }
    // Must follow the write, which changes the modification time; an identity taken earlier would
    // not match at the next start. It needs the descriptor still open.
    record_marker(fd);
    return close(fd) == 0;
}

// Returns 0 on success. A normal exit is decoded, so "exit 3" gives 3; a failed system() gives -1
// and a command killed by a signal gives the raw, non-zero wait status. Callers first check that
// the command is set and not empty, and they wait here until it ends.
int
run_suspend_command(void)
{
    int         rc;

    // Flushes buffered output first, so that it comes before the command's own output and cannot
    // be written twice.
    fflush(NULL);
    rc = system(scale_suspend_command_guc);
    if (rc != -1 && WIFEXITED(rc))
        return WEXITSTATUS(rc);
    return rc;
}

// Overwrites whatever scale_configure had set, so values given through SQL last only until the
// next reload or restart.
void
copy_settings(void)
{
    LWLockAcquire(scale_shared->lock, LW_EXCLUSIVE);
    scale_shared->auto_suspend_enabled = scale_auto_suspend_guc;
    scale_shared->suspend_after_secs = scale_suspend_after_guc;
    scale_shared->min_connections = scale_min_connections_guc;
    LWLockRelease(scale_shared->lock);
}

void
worker_started(void)
{
    ereport(LOG, errmsg("idlesleep: background worker started (suspend_after=%ds, auto_suspend=%s)",
                        scale_suspend_after_guc, scale_auto_suspend_guc ? "on" : "off"));
}

void
worker_reloaded(void)
{
    copy_settings();
    ereport(LOG, errmsg("idlesleep: configuration reloaded"));
}

// In milliseconds, so a suspension can come up to about ten seconds late. With a limit of 3600, a
// cycle that sees 3595 idle seconds does nothing and the next one, at about 3605, suspends.
int
worker_interval(void)
{
    return 10000;
}

void
worker_cycle(void)
{
    int         total = 0;
    int         active = 0;
    bool        have_change = false;
    TimestampTz latest = 0;
    TimestampTz now;
    bool        suspend = false;
    long        idle_secs = 0;

    norvane_worker_begin("idlesleep: checking activity");
    if (SPI_execute(activity_sql, true, 1) == SPI_OK_SELECT && SPI_processed == 1)
    {
        // The values are copied into locals here because the SPI result does not outlive the
        // transaction. All three columns are passed by value or converted at once.
        HeapTuple   tup = SPI_tuptable->vals[0];
        TupleDesc   desc = SPI_tuptable->tupdesc;
        bool        isnull;
        Datum       d;

        d = SPI_getbinval(tup, desc, 1, &isnull);
        total = isnull ? 0 : DatumGetInt32(d);
        d = SPI_getbinval(tup, desc, 2, &isnull);
        active = isnull ? 0 : DatumGetInt32(d);
        d = SPI_getbinval(tup, desc, 3, &isnull);
        have_change = !isnull;
        latest = isnull ? 0 : DatumGetTimestampTz(d);
    }
    norvane_worker_commit();

    // Taken after the query, so a statement seen running is credited up to this moment.
    now = GetCurrentTimestamp();
    LWLockAcquire(scale_shared->lock, LW_EXCLUSIVE);
    scale_shared->current_connections = total;
    scale_shared->active_connections = active;
    /* a statement running, however long since it began, is activity now */
    if (active > 0)
        scale_shared->last_activity = now;
    else if (have_change && latest > scale_shared->last_activity)
        scale_shared->last_activity = latest;
    // Timestamps are in microseconds and the division drops the fraction: 3599.9 idle seconds
    // count as 3599 and do not reach a limit of 3600.
    idle_secs = (long) ((now - scale_shared->last_activity) / USECS_PER_SEC);
    // The total includes idle sessions. With min_connections at 0 no client may be connected at
    // all; at 2, two idle clients still allow a suspend but a third prevents it.
    if (scale_shared->auto_suspend_enabled && !scale_shared->suspended && active == 0 &&
        total <= scale_shared->min_connections && idle_secs >= scale_shared->suspend_after_secs)
    {
        // Test and set happen under one hold of the lock. The file and the command wait until
        // after the release, so that a slow disk or a long command does not block functions that
        // need the lock.
        scale_shared->suspended = true;
        suspend = true;
    }
    LWLockRelease(scale_shared->lock);

    if (!suspend)
        return;
    ereport(LOG, errmsg("idlesleep: auto-suspending database (idle for %ld seconds, connections=%d)",
                        idle_secs, total));
    if (!write_marker())
        ereport(WARNING, errcode_for_file_access(),
                errmsg("idlesleep: could not write suspend marker file: %m"));
    // Runs after the marker attempt, so the command can find the file when that succeeded.
    if (scale_suspend_command_guc && scale_suspend_command_guc[0])
    {
        int         rc = run_suspend_command();

        if (rc != 0)
            ereport(WARNING, errmsg("idlesleep: suspend command returned %d", rc));
    }
}

} // namespace

extern "C" {

// Shared memory and the worker can only be requested while the postmaster loads its preload
// libraries. Loaded later, the library defines no settings and scale_shared stays NULL.
void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;

    // The bounds 10 and 86400 are repeated in scale_configure; keep them equal. PGC_SIGHUP means a
    // reload can change the value but a session's SET cannot.
    DefineCustomIntVariable("idlesleep.suspend_after", "Seconds of inactivity before auto-suspend.",
                            NULL, &scale_suspend_after_guc, 3600, 10, 86400, PGC_SIGHUP,
                            GUC_UNIT_S, NULL, NULL, NULL);
    DefineCustomIntVariable("idlesleep.min_connections",
                            "Minimum connections threshold for auto-suspend.",
                            "Auto-suspend triggers only when connections are at or below this value.",
                            &scale_min_connections_guc, 0, 0, 1000, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
    DefineCustomBoolVariable("idlesleep.auto_suspend", "Enable automatic database suspension on idle.",
                             NULL, &scale_auto_suspend_guc, false, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("idlesleep.suspend_command", "External command to run when suspending.",
                               "If empty, only the marker file is written.",
                               &scale_suspend_command_guc, "", PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("idlesleep.marker_file",
                               "File written when the server is marked suspended.",
                               "Created as a regular file, never through a link; removed at start.",
                               &scale_marker_file_guc, "/tmp/pg_suspended", PGC_SIGHUP, 0,
                               NULL, NULL, NULL);
    // Must come after the definitions above: from here on, other names under this prefix are
    // rejected as unknown, which catches misspelled settings.
    MarkGUCPrefixReserved("idlesleep");

    // Static storage keeps the structure valid after _PG_init returns.
    static const NorvaneShmem shmem = {
        .tranche = "idlesleep",
        .nlocks = 1,
        .size = scale_shmem_size,
        .startup = scale_shmem_startup,
    };

    norvane_shmem_register(&shmem);

    // During pg_upgrade the worker is left out, so nothing polls or suspends the server then. The
    // name "scale_main" must match the entry point defined below.
    if (!IsBinaryUpgrade)
        norvane_worker_register("idlesleep", "scale_main", "idlesleep worker", "idlesleep", 60);
}

NORVANE_WORKER_MAIN(scale_main, {
    .name = "idlesleep",
    .wait_event = "NorvaneIdleSleepMain",
    .database = NULL,
    .interval_ms = worker_interval,
    .cycle = worker_cycle,
    .reloaded = worker_reloaded,
    .started = worker_started,
})

Datum
scale_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    ScaleSharedState s;
    TimestampTz now = GetCurrentTimestamp();
    int64       idle;
    char       *rows[8][2];

    require_shared();
    InitMaterializedSRF(fcinfo, 0);
    // The whole structure is copied under a shared lock, so the rows describe one moment, and the
    // formatting and allocation happen after the release.
    LWLockAcquire(scale_shared->lock, LW_SHARED);
    s = *scale_shared;
    LWLockRelease(scale_shared->lock);

    idle = now - s.last_activity;
    rows[0][0] = (char *) "auto_suspend_enabled";
    rows[0][1] = pstrdup(s.auto_suspend_enabled ? "true" : "false");
    rows[1][0] = (char *) "suspend_after_secs";
    rows[1][1] = psprintf("%d", s.suspend_after_secs);
    rows[2][0] = (char *) "min_connections";
    rows[2][1] = psprintf("%d", s.min_connections);
    rows[3][0] = (char *) "current_connections";
    rows[3][1] = psprintf("%d", s.current_connections);
    rows[4][0] = (char *) "active_connections";
    rows[4][1] = psprintf("%d", s.active_connections);
    rows[5][0] = (char *) "idle_seconds";
    // Prints whole seconds and milliseconds: 12345678 microseconds become "12.345". The zero
    // padding keeps 12.005 from reading as "12.5".
    rows[5][1] = psprintf(INT64_FORMAT ".%03d", idle / USECS_PER_SEC,
                          (int) ((idle % USECS_PER_SEC) / 1000));
    rows[6][0] = (char *) "last_activity";
    // timestamptz_to_str returns a static buffer that its next call overwrites, hence the copy.
    rows[6][1] = s.last_activity == 0 ? pstrdup("never")
        : pstrdup(timestamptz_to_str(s.last_activity));
    rows[7][0] = (char *) "suspended";
    rows[7][1] = pstrdup(s.suspended ? "true" : "false");
    for (int i = 0; i < 8; i++)
    {
        Datum       values[2] = {CStringGetTextDatum(rows[i][0]), CStringGetTextDatum(rows[i][1])};
        bool        nulls[2] = {false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    // The rows travel in the tuplestore set up by InitMaterializedSRF, so the return value itself
    // carries nothing.
    return (Datum) 0;
}

// Suspends on request, without looking at activity, connection count or the auto_suspend setting.
// A marker that cannot be written is reported in the returned text, not raised as an error, and
// the flag and command still follow.
Datum
scale_suspend(PG_FUNCTION_ARGS)
{
    StringInfoData out;

    require_shared();
    initStringInfo(&out);
    if (write_marker())
        appendStringInfo(&out, "Marker file written to %s. ", scale_marker_file_guc);
    else
        appendStringInfoString(&out, "WARNING: Could not write marker file. ");
    LWLockAcquire(scale_shared->lock, LW_EXCLUSIVE);
    // Also keeps worker_cycle from suspending again later and running the command a second time.
    scale_shared->suspended = true;
    LWLockRelease(scale_shared->lock);
    if (scale_suspend_command_guc && scale_suspend_command_guc[0])
    {
        int         rc = run_suspend_command();

        if (rc != 0)
            appendStringInfo(&out, "Suspend command returned exit code %d.", rc);
        else
            appendStringInfoString(&out, "Suspend command executed successfully.");
    }
    else
        appendStringInfoString(&out,
                               "No suspend command configured; database is marked for external orchestrator.");
    PG_RETURN_TEXT_P(cstring_to_text(out.data));
}

// A NULL argument leaves its setting as it is. Only the shared copy changes, so the worker uses
// the new values from its next cycle and the configuration file is untouched.
Datum
scale_configure(PG_FUNCTION_ARGS)
{
    int64       secs = 0;
    int32       minc = 0;

    require_shared();
    /* validate before the lock: nothing to release on error */
    if (!PG_ARGISNULL(0))
    {
        Interval   *iv = PG_GETARG_INTERVAL_P(0);

        // A month counts as 30 days and fractions of a second are dropped: one day gives 86400 and
        // passes, one month gives 2592000 and is refused, 9.9 seconds give 9 and are refused. The
        // 64-bit arithmetic keeps large intervals from overflowing before the range check.
        secs = ((int64) iv->month * 30 + iv->day) * SECS_PER_DAY + iv->time / USECS_PER_SEC;
        if (secs < 10)
            ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("suspend_after must be at least 10 seconds"));
        if (secs > 86400)
            ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("suspend_after must be at most 24 hours"));
    }
    if (!PG_ARGISNULL(1))
    {
        minc = PG_GETARG_INT32(1);
        if (minc < 0)
            ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("min_connections must be non-negative"));
    }
    LWLockAcquire(scale_shared->lock, LW_EXCLUSIVE);
    // The narrowing cast cannot lose anything, since secs was checked to lie between 10 and 86400.
    if (!PG_ARGISNULL(0))
        scale_shared->suspend_after_secs = (int) secs;
    if (!PG_ARGISNULL(1))
        scale_shared->min_connections = minc;
    LWLockRelease(scale_shared->lock);
    PG_RETURN_VOID();
}

// Queries live activity and does not use the shared state, so it works without preloading and can
// differ from scale_status. The calling session is a client backend too and is included in the
// total.
Datum
scale_activity(PG_FUNCTION_ARGS)
{
    static constexpr char sql[] =
        "SELECT count(*)::int AS total, "
        "count(*) FILTER (WHERE state = 'active')::int AS active, "
        "count(*) FILTER (WHERE state = 'idle')::int AS idle, "
        "EXTRACT(EPOCH FROM (now() - max(CASE WHEN state != 'idle' THEN state_change END)))::float8 "
        "AS idle_seconds, "
        "max(CASE WHEN state != 'idle' THEN state_change END) AS last_activity "
        "FROM pg_stat_activity WHERE backend_type = 'client backend'";
    TupleDesc   tupdesc;
    // Results for columns that come back NULL or when there is no row: zero for the counts and
    // idle_seconds, NULL for last_activity. Order and types must follow the query's columns.
    Datum       values[5] = {Int32GetDatum(0), Int32GetDatum(0), Int32GetDatum(0),
                             Float8GetDatum(0), (Datum) 0};
    bool        nulls[5] = {false, false, false, false, true};
    HeapTuple   result;

    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    // Done before SPI_connect, which switches to a memory context that SPI_finish frees; the
    // descriptor is still needed afterwards.
    tupdesc = BlessTupleDesc(tupdesc);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "scale_activity: SPI_connect failed");
    if (SPI_execute(sql, true, 1) == SPI_OK_SELECT && SPI_processed == 1)
    {
        for (int i = 0; i < 5; i++)
        {
            bool        isnull;
            Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1,
                                          &isnull);

            if (!isnull)
            {
                values[i] = d;
                nulls[i] = false;
            }
        }
    }
    /* by-value columns only: they outlive SPI_finish */
    SPI_finish();
    // Built after SPI_finish for the same reason: the tuple has to be in the caller's memory
    // context to survive the return.
    result = heap_form_tuple(tupdesc, values, nulls);
    PG_RETURN_DATUM(HeapTupleGetDatum(result));
}

} // extern "C"
