/*
 * partroll.cpp: settings, the registration functions, time buckets, and
 * the maintenance pass that makes partitions ahead of time and drops those
 * past their retention, in the worker or on demand.
 *
 * Partitions are made and dropped as the managed table's owner (through the
 * worker loop's restricted unit), never with the worker's or a superuser
 * caller's rights. One table's failure must not stop the pass, and a span
 * must never be left without its partition while looking covered: an
 * existing relation counts only when it is this parent's partition for
 * exactly the span's bounds.
 */
extern "C" {
#include "postgres.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type_d.h"
#include "common/int.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/datetime.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"
#include "norvane/run_as.h"
#include "norvane/worker_loop.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(partroll_manage);
PG_FUNCTION_INFO_V1(partroll_unmanage);
PG_FUNCTION_INFO_V1(partroll_maintain_now);
PG_FUNCTION_INFO_V1(partroll_status);
PG_FUNCTION_INFO_V1(pg_time_bucket_timestamptz);
PG_FUNCTION_INFO_V1(pg_time_bucket_timestamp);
}

namespace {

// The interval is in seconds here, while the worker loop is given a value in milliseconds. The
// maximum times 1000 is 2147483000, which still fits a signed 32-bit integer.
const NorvaneWorkerSettings settings = {
    .name = "partroll",
    .interval_desc = "Interval between partition maintenance checks (in seconds).",
    .interval_long_desc = "Set to 0 to disable periodic checks; the worker will sleep "
                          "indefinitely until signaled.",
    .interval_default = 60,
    .interval_min = 0,
    .interval_max = 2147483,
    .database_desc = "Database the timeseries background worker connects to.",
};

/* microseconds between 2000-01-01 (the server's epoch) and 1970-01-01 */
constexpr int64 UNIX_EPOCH_USECS =
    (int64) (POSTGRES_EPOCH_JDATE - UNIX_EPOCH_JDATE) * USECS_PER_DAY;

/* "_p" + suffix + "_N": what a partition name adds to its table's name */
int
name_room(int64 seconds)
{
    // These widths must follow format_partition_suffix, with its four-digit year: YYYYMMDD is 8,
    // YYYYMMDD_HHMM is 13 and YYYYMMDD_HHMMSS is 15. The last 2 cover the "_2" to "_9" that
    // create_span tries when a name is taken. Daily spans therefore need 2 + 8 + 2 = 12 bytes.
    return 2 + (seconds >= SECS_PER_DAY ? 8 : seconds % SECS_PER_MINUTE ? 15 : 13) + 2;
}

// Running totals for one table, kept in this process's memory. The worker and a session that calls
// partroll_maintain_now each count just their own passes, and the counts go when the process ends.
struct TimeseriesStatus
{
    Oid         table_oid;
    char        table_name[NAMEDATALEN];
    int         partitions_created;
    int         partitions_dropped;
    TimestampTz last_maintenance;
};

TimeseriesStatus managed_status[256];
// Slots 0 to num_managed_status - 1 are in use; the search in timeseries_find_or_create_status
// looks no further.
int         num_managed_status = 0;

/* One managed table, copied out of the transaction that read it. */
struct TableRec
{
    Oid         relid;
    char       *column;
    char       *interval;
    char       *retention;      /* NULL: no retention */
    // Spans to make beyond the one that holds the current time.
    int         premake;
};

/* What one pass learns about a table before working on it. */
struct TableInfo
{
    Oid         relid;
    Oid         owner;
    Oid         nspoid;
    char       *nspname;
    char       *relname;
    char       *keytype;        /* the partition key's type, for comparing bounds */
    // Whole seconds, fraction cut off. It must be at least 1 before any span is computed, since
    // align_usecs divides by it.
    int64       seconds;
    // 0 when the table has no retention, which makes timeseries_drop_expired_partitions return at
    // once.
    int64       retention_seconds;
};

/*
 * The largest multiple of `width` microseconds counted from 1970 not after
 * ts (down for times before 1970 as well); ts is in the server's scale.
 */
Timestamp
align_usecs(Timestamp ts, int64 width)
{
    int64       shifted, rem, result;

    // Infinity lies in no bucket, so it comes back unchanged rather than as an error.
    if (TIMESTAMP_NOT_FINITE(ts))
        return ts;
    // ts counts from 2000; the sum counts from 1970, so that the remainder is measured from there.
    // Times near the end of int64 can overflow here.
    if (pg_add_s64_overflow(ts, UNIX_EPOCH_USECS, &shifted))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("timestamp out of range")));
    // The remainder takes the sign of the dividend, so a time before 1970 would otherwise round
    // up. With width 10 and shifted = -3, rem is -3 and becomes 7; taking 7 away lands on -10, the
    // bucket's start. It is taken from ts, not from shifted, so the result stays in the server's
    // scale.
    rem = shifted % width;
    if (rem < 0)
        rem += width;
    /* a bucket that starts before every representable time is out of range too */
    if (pg_sub_s64_overflow(ts, rem, &result) || !IS_VALID_TIMESTAMP(result))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("timestamp out of range")));
    return result;
}

// The grid on which partition bounds lie. It depends only on the width and 1970-01-01 00:00 UTC,
// not on when the table was registered or on the TimeZone setting, so each pass finds the same
// bounds again. Needs seconds >= 1. The limit in interval_to_seconds keeps the product within
// int64.
TimestampTz
align_to_interval(TimestampTz ts, int64 seconds)
{
    return align_usecs(ts, seconds * USECS_PER_SEC);
}

/*
 * A width longer than int64 microseconds is longer than the distance
 * between any two representable times: every time after 1970 falls into
 * the bucket starting there, every earlier one into a bucket starting
 * before the first representable time. The largest width gives the same
 * answers, so it stands in for all of them.
 */
int64
bucket_width(Interval *iv)
{
    /* months count as 30 days here, as everywhere in this extension */
    int128      w = ((int128) iv->month * DAYS_PER_MONTH + iv->day) * USECS_PER_DAY + iv->time;

    // The sign is judged on the sum, not on each field: '1 month -29 days' is a width of one day,
    // while '1 month -31 days' is refused. The sum is taken in int128 because 2^31 months are
    // about 5.6e21 microseconds, far beyond int64's 9.2e18.
    if (w <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("bucket width must be a positive interval")));
    return w > PG_INT64_MAX ? PG_INT64_MAX : (int64) w;
}

// Lets the server convert the text, so SPI must be connected, and the call replaces SPI_tuptable
// and SPI_processed. EXTRACT counts a month as 30 days and a year as 365.25 days: '1 month' gives
// 2592000 and '1 year' gives 31557600. Spans thus have a fixed length and do not follow calendar
// months.
int64
interval_to_seconds(const char *interval)
{
    char       *sql = psprintf("SELECT EXTRACT(EPOCH FROM %s::pg_catalog.interval)::pg_catalog.float8",
                               quote_literal_cstr(interval));
    bool        isnull;
    double      secs;

    if (SPI_execute(sql, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("partroll: failed to convert interval \"%s\" to seconds", interval)));
    secs = DatumGetFloat8(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("partroll: NULL result converting interval \"%s\"", interval)));
    // Written as a negated range so that NaN is refused along with values that are too large.
    // Callers multiply by a million to get microseconds: 9.2e12 seconds become 9.2e18, just under
    // int64's limit of about 9.22e18.
    if (!(secs > -9.2e12 && secs < 9.2e12))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("partroll: interval \"%s\" is out of range", interval)));
    // The fraction is cut off, so '0.5 seconds' becomes 0; callers have to test for that.
    return (int64) secs;
}

/*
 * The suffix in the TimeZone setting's zone; seconds are added when spans
 * do not start on whole minutes, or two spans would share a name.
 */
void
format_partition_suffix(char *buf, size_t size, int64 seconds, TimestampTz ts)
{
    struct pg_tm tm;
    fsec_t      fsec;
    int         tz;

    if (timestamp2tm(ts, &tz, &tm, &fsec, NULL, NULL) != 0)
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("partroll: could not convert timestamp")));
    // With a zone of UTC, a daily span starting on 5 March 2024 gives 20240305, an hourly one at
    // 14:00 gives 20240305_1400 and a 90-second one at 14:01:30 gives 20240305_140130. A change to
    // these forms needs the same change in name_room.
    if (seconds >= SECS_PER_DAY)
        snprintf(buf, size, "%04d%02d%02d", tm.tm_year, tm.tm_mon, tm.tm_mday);
    else if (seconds % SECS_PER_MINUTE != 0)
        snprintf(buf, size, "%04d%02d%02d_%02d%02d%02d", tm.tm_year, tm.tm_mon, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
        snprintf(buf, size, "%04d%02d%02d_%02d%02d", tm.tm_year, tm.tm_mon, tm.tm_mday,
                 tm.tm_hour, tm.tm_min);
}

TimeseriesStatus *
timeseries_find_or_create_status(Oid relid, const char *name)
{
    for (int i = 0; i < num_managed_status; i++)
        if (managed_status[i].table_oid == relid)
            return &managed_status[i];

    TimeseriesStatus *s;

    if (num_managed_status >= (int) lengthof(managed_status))
    {
        ereport(WARNING, (errmsg("partroll: status tracking table full, reusing slot 0")));
        s = &managed_status[0];
        num_managed_status = 1;
    }
    else
        s = &managed_status[num_managed_status++];
    memset(s, 0, sizeof(*s));
    s->table_oid = relid;
    strlcpy(s->table_name, name, sizeof(s->table_name));
    return s;
}

/* ------------------------------------------------------ the units of work */

struct LookupArg
{
    // A unit's function takes one void pointer, so its input and its results travel together in
    // such a struct. `found` stays false when the table's pg_class row is gone, which is an answer
    // and not an error.
    const TableRec *rec;
    TableInfo  *info;
    MemoryContext cxt;          /* where the names go: SPI leaves its own current */
    bool        found;
};

// Fills a TableInfo from the catalogs for the OID in the TableRec. Operators are written as
// OPERATOR(pg_catalog.=) so that nothing on the search path can take their place. Raises an error
// when an interval does not convert; the pass runs it in a unit of its own, while partroll_manage
// calls it directly and lets the error reach the caller.
void
lookup_table(void *p)
{
    LookupArg  *a = (LookupArg *) p;
    TableInfo  *t = a->info;
    char       *sql;

    sql = psprintf("SELECT c.relowner, c.relnamespace, n.nspname, c.relname, "
                   "       (SELECT pg_catalog.format_type(a.atttypid, NULL) "
                   "          FROM pg_catalog.pg_partitioned_table p "
                   "          JOIN pg_catalog.pg_attribute a "
                   "            ON a.attrelid OPERATOR(pg_catalog.=) p.partrelid "
                   "           AND a.attnum OPERATOR(pg_catalog.=) p.partattrs[0] "
                   "         WHERE p.partrelid OPERATOR(pg_catalog.=) c.oid) "
                   "FROM pg_catalog.pg_class c "
                   "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                   "WHERE c.oid OPERATOR(pg_catalog.=) %u", a->rec->relid);
    if (SPI_execute(sql, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
    {
        a->found = false;
        return;
    }
    HeapTuple   row = SPI_tuptable->vals[0];
    TupleDesc   desc = SPI_tuptable->tupdesc;
    bool        isnull;
    char       *keytype;

    t->relid = a->rec->relid;
    t->owner = DatumGetObjectId(SPI_getbinval(row, desc, 1, &isnull));
    t->nspoid = DatumGetObjectId(SPI_getbinval(row, desc, 2, &isnull));
    // SPI_getvalue allocates in SPI's own memory, which SPI_finish frees. The names are used in
    // later steps, so they are copied to the caller's context.
    t->nspname = MemoryContextStrdup(a->cxt, SPI_getvalue(row, desc, 3));
    t->relname = MemoryContextStrdup(a->cxt, SPI_getvalue(row, desc, 4));
    keytype = SPI_getvalue(row, desc, 5);
    // The subquery finds no column when the first key is an expression, because partattrs then
    // holds 0. Bounds are compared as timestamptz in that case.
    t->keytype = MemoryContextStrdup(a->cxt, keytype ? keytype : "timestamp with time zone");
    // These calls run queries of their own and replace SPI's global result, so they come after the
    // last use of the row.
    t->seconds = interval_to_seconds(a->rec->interval);
    t->retention_seconds = a->rec->retention ? interval_to_seconds(a->rec->retention) : 0;
    a->found = true;
}

// One span to cover, from lo (included) to lo plus the table's width (excluded). `created` is true
// only when a new partition was made, not when one was already there.
struct SpanArg
{
    const TableInfo *t;
    TimestampTz lo;
    bool        created;
};

// Looks at every kind of relation in the schema: indexes, sequences and views share one set of
// names with tables, so any of them would make CREATE TABLE fail.
bool
relation_named(Oid nspoid, const char *name)
{
    return OidIsValid(get_relname_relid(name, nspoid));
}

/* Runs as the table's owner. */
void
create_span(void *p)
{
    SpanArg    *a = (SpanArg *) p;
    const TableInfo *t = a->t;
    TimestampTz hi = a->lo + t->seconds * USECS_PER_SEC;
    // timestamptz_to_str returns a static buffer that its next call overwrites. Each result must
    // be quoted, and so copied, before the other is formatted.
    char       *lo_lit = quote_literal_cstr(timestamptz_to_str(a->lo));
    char       *hi_lit = quote_literal_cstr(timestamptz_to_str(hi));
    char        suffix[64];
    char       *sql;

    a->created = false;
    /* a partition of this parent with exactly these bounds, under any name */
    sql = psprintf("SELECT 1 FROM pg_catalog.pg_inherits i "
                   "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) i.inhrelid "
                   "CROSS JOIN LATERAL pg_catalog.regexp_match("
                   "    pg_catalog.pg_get_expr(c.relpartbound, c.oid), "
                   "    '^FOR VALUES FROM \\(''([^'']+)''\\) TO \\(''([^'']+)''\\)$') b "
                   "WHERE i.inhparent OPERATOR(pg_catalog.=) %u AND c.relispartition "
                   "  AND b[1]::%s OPERATOR(pg_catalog.=) %s::%s "
                   "  AND b[2]::%s OPERATOR(pg_catalog.=) %s::%s",
                   t->relid, t->keytype, lo_lit, t->keytype, t->keytype, hi_lit, t->keytype);
    // The bounds are compared as values of the key's type, not as text, since pg_get_expr prints
    // them by the session's settings: for timestamptz, '2024-03-05 00:00:00+00' and '2024-03-05
    // 01:00:00+01' are equal. The default partition and MINVALUE or MAXVALUE bounds do not fit the
    // pattern, give NULL and so never count as covering the span.
    if (SPI_execute(sql, true, 1) != SPI_OK_SELECT)
        elog(ERROR, "partroll: could not look for existing partitions of %s", t->relname);
    if (SPI_processed > 0)
        return;

    format_partition_suffix(suffix, sizeof(suffix), t->seconds, a->lo);
    // For a table named metrics the names tried are metrics_p20240305, then metrics_p20240305_2
    // and so on up to _9. One digit is all that name_room reserves.
    for (int k = 1; k <= 9; k++)
    {
        char       *name = k == 1 ? psprintf("%s_p%s", t->relname, suffix)
            : psprintf("%s_p%s_%d", t->relname, suffix, k);

        // The server would cut a longer name short without an error, and the cut could remove the
        // very part that tells two spans apart. partroll_manage checks the length at registration,
        // but the table may have been renamed since.
        if (strlen(name) >= NAMEDATALEN)
            ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                            errmsg("partroll: partition name \"%s\" is too long", name)));
        /* a name taken by anything else (another span's partition in the
         * hour a fall-back repeats, an unrelated table) goes to the next */
        if (relation_named(t->nspoid, name))
            continue;
        char       *qname = psprintf("%s.%s", quote_identifier(t->nspname), quote_identifier(name));
        char       *ddl = psprintf("CREATE TABLE %s PARTITION OF %s.%s FOR VALUES FROM (%s) TO (%s)",
                                   qname, quote_identifier(t->nspname),
                                   quote_identifier(t->relname), lo_lit, hi_lit);
        // Neighbouring spans share a bound without overlapping, as FROM is included and TO is not.
        // If the range overlaps a partition with other bounds, the server raises an error here
        // instead of returning a code.
        int         rc = SPI_execute(ddl, false, 0);

        if (rc != SPI_OK_UTILITY)
            ereport(WARNING, (errmsg("partroll: failed to create partition %s: error code %d",
                                     qname, rc)));
        else
            a->created = true;
        return;
    }
    // Raised rather than skipped, so that a span without a partition is reported as a failure.
    ereport(ERROR, (errcode(ERRCODE_DUPLICATE_TABLE),
                    errmsg("partroll: no free partition name for %s starting at %s",
                           t->relname, timestamptz_to_str(a->lo))));
}

struct DropArg
{
    // Already quoted by format('%I.%I') in the query that found it; drop_partition puts it into
    // the statement as it is.
    const char *qname;
    bool        dropped;
};

/* Runs as the table's owner. */
void
drop_partition(void *p)
{
    DropArg    *a = (DropArg *) p;
    // There is no CASCADE, so a partition that other objects depend on raises an error and stays.
    int         rc = SPI_execute(psprintf("DROP TABLE %s", a->qname), false, 0);

    a->dropped = rc == SPI_OK_UTILITY;
    if (a->dropped)
        ereport(LOG, (errmsg("partroll: dropped expired partition %s", a->qname)));
    else
        ereport(WARNING, (errmsg("partroll: failed to drop partition %s: error code %d",
                                 a->qname, rc)));
}

/* ------------------------------------------------------------ the pass */

int
timeseries_create_partitions(const TableInfo *t, int premake, bool own)
{
    // Covers premake + 2 spans: the previous one, the current one and premake ahead. With daily
    // spans, premake 3 and a time of 10:00 UTC on 5 March, base is 00:00 UTC on 5 March and the
    // spans start on 4, 5, 6, 7 and 8 March. Spans that already have their partition cost one
    // query each, so a pass can be repeated.
    TimestampTz base = align_to_interval(GetCurrentTimestamp(), t->seconds);
    int         created = 0;

    for (int i = -1; i <= premake; i++)
    {
        SpanArg     a = {t, base + (int64) i * t->seconds * USECS_PER_SEC, false};

        // In the worker each span is a step of its own, so partitions already made stay when a
        // later one fails, and the parent's lock is released in between. In a caller's session the
        // locks last until that transaction ends.
        norvane_worker_step_begin(own, "partroll: creating partition");
        // Both tests are needed: the unit can succeed with nothing to create, and a flag set
        // before a failure must not count.
        if (norvane_worker_suite_unit(psprintf("partition of %s.%s", t->nspname, t->relname),
                                      t->owner, create_span, &a, NULL) && a.created)
            created++;
        norvane_worker_step_commit(own);
    }
    return created;
}

// Works in two phases: one step lists the expired partitions, then each is dropped in a step of
// its own as the table's owner. The names are copied to cxt because the list must outlive the step
// that read it. Returns how many were really dropped.
int
timeseries_drop_expired_partitions(const TableInfo *t, bool own, MemoryContext cxt)
{
    char      **names = NULL;
    int         n = 0;
    int         dropped = 0;
    int         rc;

    if (t->retention_seconds <= 0)
        return 0;
    norvane_worker_step_begin(own, "partroll: checking expired partitions");
    // A partition goes only when its upper bound is at or before now minus the retention, so that
    // every row it can hold has expired. With 30 days at 12:00 on 31 March the limit is 12:00 on 1
    // March: a partition ending at 00:00 on 1 March goes, one ending at 00:00 on 2 March stays. An
    // upper bound of MAXVALUE gives NULL and is kept. Names are not looked at, so partitions
    // attached by hand expire too.
    rc = SPI_execute(psprintf("SELECT pg_catalog.format('%%I.%%I', n.nspname, c.relname) "
                              "FROM pg_catalog.pg_inherits i "
                              "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) i.inhrelid "
                              "JOIN pg_catalog.pg_namespace n "
                              "  ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                              "WHERE i.inhparent OPERATOR(pg_catalog.=) %u "
                              "  AND c.relispartition "
                              "  AND pg_catalog.pg_get_expr(c.relpartbound, c.oid) "
                              "      OPERATOR(pg_catalog.~~) 'FOR VALUES FROM%%' "
                              "  AND (SELECT (pg_catalog.regexp_match("
                              "                  pg_catalog.pg_get_expr(c.relpartbound, c.oid),"
                              "                  'TO \\(''([^'']+)''\\)'))[1]::pg_catalog.timestamptz) "
                              "      OPERATOR(pg_catalog.<=) (current_timestamp OPERATOR(pg_catalog.-) "
                              "                               pg_catalog.make_interval(secs => %lld)) "
                              "ORDER BY 1",
                              t->relid, (long long) t->retention_seconds), true, 0);
    // n stays 0 after a failed query, so nothing is dropped.
    if (rc != SPI_OK_SELECT)
        ereport(WARNING, (errmsg("partroll: failed to query expired partitions for %s.%s: "
                                 "error code %d", quote_identifier(t->nspname),
                                 quote_identifier(t->relname), rc)));
    else if (SPI_processed > 0)
    {
        names = (char **) MemoryContextAlloc(cxt, sizeof(char *) * SPI_processed);
        for (uint64 i = 0; i < SPI_processed; i++)
            names[i] = MemoryContextStrdup(cxt, SPI_getvalue(SPI_tuptable->vals[i],
                                                             SPI_tuptable->tupdesc, 1));
        n = (int) SPI_processed;
    }
    norvane_worker_step_commit(own);

    for (int i = 0; i < n; i++)
    {
        DropArg     a = {names[i], false};

        norvane_worker_step_begin(own, psprintf("DROP TABLE %s", names[i]));
        if (norvane_worker_suite_unit(psprintf("dropping %s", names[i]), t->owner,
                                      drop_partition, &a, NULL) && a.dropped)
            dropped++;
        norvane_worker_step_commit(own);
    }
    return dropped;
}

// Called for each row of the SELECT in timeseries_perform_maintenance; the column numbers here
// must follow its order.
void
copy_table_rec(void *dst, HeapTuple row, TupleDesc desc, MemoryContext cxt)
{
    TableRec   *r = (TableRec *) dst;
    bool        isnull;
    char       *v;
    Datum       d;

    r->relid = norvane_worker_get_oid(row, desc, 1);
    r->column = norvane_worker_copy_text(cxt, row, desc, 2);
    v = SPI_getvalue(row, desc, 3);
    // A NULL interval becomes "0", which the pass then reports as invalid and skips, instead of
    // handing a null pointer to the conversion.
    r->interval = MemoryContextStrdup(cxt, v ? v : "0");
    v = SPI_getvalue(row, desc, 4);
    r->retention = v ? MemoryContextStrdup(cxt, v) : NULL;
    d = SPI_getbinval(row, desc, 5, &isnull);
    r->premake = isnull ? 3 : DatumGetInt32(d);
}

/*
 * One pass over the managed tables. `own`: the worker's form, every step in
 * a transaction of its own; otherwise all in the caller's transaction, with
 * SPI connected by the caller.
 */
void
timeseries_perform_maintenance(bool own)
{
    // Taken before the first step begins, so that the table list and names live on when a step's
    // transaction ends and frees its own memory.
    MemoryContext cxt = CurrentMemoryContext;
    TableRec   *recs;
    int         nrecs;

    norvane_worker_step_begin(own, "partroll: scanning configuration");
    // No configuration table in this database means there is nothing to manage. The step has
    // already begun, so it is committed before returning.
    if (!norvane_worker_table_exists("public", "partroll_config"))
    {
        norvane_worker_step_commit(own);
        return;
    }
    recs = (TableRec *) norvane_worker_read_rows(
        "SELECT table_name::pg_catalog.oid, partition_column, "
        "       partition_interval::pg_catalog.text, "
        "       retention_interval::pg_catalog.text, "
        "       premake_count FROM public.partroll_config "
        "WHERE enabled ORDER BY 1",
        true, cxt, sizeof(TableRec), copy_table_rec, "config table", &nrecs);
    norvane_worker_step_commit(own);

    for (int i = 0; i < nrecs; i++)
    {
        TableInfo  *info = (TableInfo *) MemoryContextAllocZero(cxt, sizeof(TableInfo));
        LookupArg   a = {&recs[i], info, cxt, false};
        bool        ok;

        // The owner is not known until this lookup has read it, hence InvalidOid here; later units
        // get info->owner. An error, such as an interval out of range, makes the unit return false
        // and only this table is passed over.
        norvane_worker_step_begin(own, "partroll: scanning configuration");
        ok = norvane_worker_unit(psprintf("table OID %u", recs[i].relid), InvalidOid,
                                 lookup_table, &a, NULL);
        norvane_worker_step_commit(own);
        if (!ok)
            continue;
        if (!a.found)
        {
            ereport(WARNING, (errmsg("partroll: table OID %u no longer exists, skipping",
                                     recs[i].relid)));
            continue;
        }
        // Catches zero, negative and sub-second widths before align_usecs would take a remainder
        // by zero.
        if (info->seconds < 1)
        {
            ereport(WARNING, (errmsg("partroll: invalid partition_interval for %s.%s",
                                     info->nspname, info->relname)));
            continue;
        }

        int         created = timeseries_create_partitions(info, recs[i].premake, own);
        int         dropped = timeseries_drop_expired_partitions(info, own, cxt);
        TimeseriesStatus *s = timeseries_find_or_create_status(info->relid, info->relname);

        s->partitions_created += created;
        s->partitions_dropped += dropped;
        s->last_maintenance = GetCurrentTimestamp();
    }
}

// The worker's callback takes no arguments; this one selects the form in which every step has its
// own transaction.
void
timeseries_cycle()
{
    timeseries_perform_maintenance(true);
}

} // namespace

NORVANE_WORKER_MAIN(partroll_worker_main, {
    .name = "partroll",
    .wait_event = "NorvaneTimeseriesMain",
    .database = norvane_worker_database,
    .interval_ms = norvane_worker_interval_ms,
    .cycle = timeseries_cycle,
    .reloaded = norvane_worker_log_reloaded,
    .started = norvane_worker_log_started,
})

/* ------------------------------------------------------------ SQL functions */

extern "C" Datum
partroll_manage(PG_FUNCTION_ARGS)
{
    // NULLs are checked by hand because the fourth argument, the retention, may be NULL and then
    // means that partitions are kept forever.
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("partroll: table, partition column and partition interval are required")));

    Oid         relid = PG_GETARG_OID(0);
    char       *column = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char       *interval = DatumGetCString(DirectFunctionCall1(interval_out, PG_GETARG_DATUM(2)));
    char       *retention = PG_ARGISNULL(3) ? NULL
        : DatumGetCString(DirectFunctionCall1(interval_out, PG_GETARG_DATUM(3)));
    char       *sql;
    int64       seconds;

    SPI_connect();
    // This must precede the calls of get_rel_name below, which returns NULL for an OID that has no
    // relation.
    if (SPI_execute(psprintf("SELECT 1 FROM pg_catalog.pg_partitioned_table WHERE partrelid = %u",
                             relid), true, 1) != SPI_OK_SELECT || SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("table with OID %u is not a partitioned table", relid),
                        errhint("Use CREATE TABLE ... PARTITION BY RANGE (...) first.")));
    /* the worker will act as the owner: only the owner may ask it to */
    if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, get_rel_name(relid));
    seconds = interval_to_seconds(interval);
    // Refuses early what create_span would refuse on each pass. With the usual NAMEDATALEN of 64
    // and daily spans, a table name of 51 bytes passes (51 + 12 = 63) and one of 52 does not.
    if (strlen(get_rel_name(relid)) + name_room(seconds) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("partroll: table name \"%s\" leaves no room for partition names",
                               get_rel_name(relid)),
                        errdetail("Partition names add up to %d bytes to the table's name; "
                                  "names are limited to %d bytes.", name_room(seconds),
                                  NAMEDATALEN - 1)));
    if (retention && interval_to_seconds(retention) <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("partroll: retention interval must be positive")));

    // Registering a table again updates its row and enables it. The form without a retention sets
    // the column to NULL explicitly, or an earlier retention would stay in force. premake_count is
    // not named, so an existing row keeps its value.
    if (retention)
        sql = psprintf("INSERT INTO public.partroll_config (table_name, partition_column, "
                       "partition_interval,  retention_interval) VALUES (%u, %s, %s::interval, "
                       "%s::interval) ON CONFLICT (table_name) DO UPDATE SET partition_column = "
                       "EXCLUDED.partition_column, partition_interval = EXCLUDED.partition_interval, "
                       "retention_interval = EXCLUDED.retention_interval, enabled = true",
                       relid, quote_literal_cstr(column), quote_literal_cstr(interval),
                       quote_literal_cstr(retention));
    else
        sql = psprintf("INSERT INTO public.partroll_config (table_name, partition_column, "
                       "partition_interval) VALUES (%u, %s, %s::interval) ON CONFLICT (table_name) "
                       "DO UPDATE SET partition_column = EXCLUDED.partition_column, "
                       "partition_interval = EXCLUDED.partition_interval, "
                       "retention_interval = NULL, enabled = true",
                       relid, quote_literal_cstr(column), quote_literal_cstr(interval));
    int         rc = SPI_execute(sql, false, 0);

    // An INSERT that ends in ON CONFLICT DO UPDATE reports SPI_OK_INSERT as well, so one test
    // covers new and existing rows.
    if (rc != SPI_OK_INSERT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("partroll: failed to insert config: error code %d", rc)));

    if (seconds > 0)
    {
        // Makes the first partitions at once instead of waiting for the worker, with the same
        // premake of 3 that copy_table_rec uses for NULL. The names go to SPI's context, current
        // since SPI_connect, which lasts until SPI_finish below.
        TableRec    rec = {relid, column, interval, retention, 3};
        TableInfo   info;
        LookupArg   a = {&rec, &info, CurrentMemoryContext, false};

        memset(&info, 0, sizeof(info));
        norvane::pinned([&] {
            lookup_table(&a);
            if (a.found)
                timeseries_create_partitions(&info, 3, false);
        });
    }
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
partroll_unmanage(PG_FUNCTION_ARGS)
{
    int         rc;

    SPI_connect();
    // Removes only the registration: the table and its partitions stay as they are. A table that
    // was not registered matches no row, which is no error.
    rc = SPI_execute(psprintf("DELETE FROM public.partroll_config WHERE table_name = %u",
                              PG_GETARG_OID(0)), false, 0);
    if (rc != SPI_OK_DELETE)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("partroll: failed to delete config: error code %d", rc)));
    SPI_finish();
    PG_RETURN_VOID();
}

/*
 * In the caller's session, which may be a superuser's: the suite's own
 * statements run with the path pinned, the owners' work in restricted
 * units that may leave nothing in the session.
 */
extern "C" Datum
partroll_maintain_now(PG_FUNCTION_ARGS)
{
    SPI_connect();
    // With false, everything happens in the caller's transaction, so a rollback undoes the
    // partitions made and dropped.
    norvane::pinned([&] { timeseries_perform_maintenance(false); });
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
partroll_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    int         rc;

    InitMaterializedSRF(fcinfo, 0);
    SPI_connect();
    rc = SPI_execute("SELECT c.table_name::regclass::text,        c.partition_column,        "
                     "c.partition_interval,        c.retention_interval,        "
                     "(SELECT count(*)         FROM pg_catalog.pg_inherits i         "
                     "WHERE i.inhparent = c.table_name)::int AS partition_count,        "
                     "c.enabled FROM public.partroll_config c "
                     "ORDER BY c.table_name::regclass::text", true, 0);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("partroll: failed to query status: error code %d", rc)));
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        // The size, the query's column list and the function's declared result must agree.
        Datum       values[6];
        bool        nulls[6];

        for (int c = 0; c < 6; c++)
            values[c] = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, c + 1,
                                      &nulls[c]);
        // The tuplestore keeps its own copy of the row, so it survives SPI_finish.
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    SPI_finish();
    // The rows travel through rsinfo; the return value itself carries nothing.
    return (Datum) 0;
}

// Buckets count from 1970-01-01 00:00 UTC whatever the TimeZone setting, so day buckets start at
// midnight UTC. That day was a Thursday, so '7 days' buckets start on Thursdays: Tuesday 5 March
// 2024 falls into the one from 29 February.
extern "C" Datum
pg_time_bucket_timestamptz(PG_FUNCTION_ARGS)
{
    int64       w = bucket_width(PG_GETARG_INTERVAL_P(0));

    PG_RETURN_TIMESTAMPTZ(align_usecs(PG_GETARG_TIMESTAMPTZ(1), w));
}

// The same arithmetic on a time without zone: day buckets start at midnight as written.
extern "C" Datum
pg_time_bucket_timestamp(PG_FUNCTION_ARGS)
{
    int64       w = bucket_width(PG_GETARG_INTERVAL_P(0));

    PG_RETURN_TIMESTAMP(align_usecs(PG_GETARG_TIMESTAMP(1), w));
}

extern "C" void
_PG_init(void)
{
    norvane_worker_set_name("partroll");
    norvane_worker_define_settings(&settings);
    // The second name is the entry point defined with NORVANE_WORKER_MAIN above; the two must
    // change together.
    norvane_worker_preload("partroll", "partroll_worker_main");
}
