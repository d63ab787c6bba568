/*
 * streamtap.cpp: settings, worker registration and the worker's poll loop.
 *
 * The worker only reads the registry and polls each running consumer in its
 * own transaction; it must never fail a cycle because the registry is not
 * there (the extension may not be created in its database yet).
 */
extern "C" {
#include "postgres.h"
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/wait_event.h"
}

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"
#include "streamtap.h"

extern "C" {
// Runs a background worker that polls the consumers marked running. _PG_init defines the two
// settings and, during shared preload only, registers streamtap_worker_main, whose descriptor at
// the end names the callbacks below. In each cycle list_running copies the rows out of one
// transaction, and poll_one then gives each copy a transaction of its own. The copies are what
// link the two steps, because SPI results do not outlive the transaction that read them.
NORVANE_MODULE_MAGIC;
}

namespace {

int         streamtap_poll_interval_ms = 1000;
char       *streamtap_database = NULL;

// A registry row as fixed-size strings, so a whole array is one allocation and one pfree. Longer
// values are cut to fit: consumer_name keeps at most 255 bytes and the terminator.
struct ConsumerRec
{
    int64       consumer_id;
    char        consumer_name[256];
    char        consumer_type[32];
    char        brokers[1024];
    char        topic[256];
    char        group_id[256];
};

// SPI_getvalue returns NULL for an SQL NULL, and dflt then takes its place. strlcpy truncates and
// always terminates, so dst is a valid string either way.
void
copy_col(HeapTuple row, TupleDesc desc, int col, char *dst, size_t size, const char *dflt)
{
    char       *v = SPI_getvalue(row, desc, col);

    strlcpy(dst, v ? v : dflt, size);
}

/* Guard, list and copy of the running consumers, in one transaction. */
ConsumerRec *
list_running(int *count)
{
    ConsumerRec *recs = NULL;
    bool        found;

    *count = 0;
    norvane_worker_begin("streamtap: polling consumers");

    // Looks the table up in the catalog first, because selecting from a missing table raises an
    // error instead of returning a code that could be tested. The && below keeps the second query
    // from running when nothing is found.
    found = SPI_execute("SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                        "ON n.oid = c.relnamespace WHERE n.nspname = 'public' "
                        "AND c.relname = 'streamtap_consumers'", true, 1) == SPI_OK_SELECT &&
        SPI_processed > 0;
    if (found &&
        SPI_execute("SELECT consumer_id, consumer_name, consumer_type, brokers, "
                    "topic_or_stream, consumer_group, extra_config "
                    "FROM public.streamtap_consumers WHERE status = 'running' "
                    "ORDER BY consumer_id", true, 0) == SPI_OK_SELECT &&
        SPI_processed > 0)
    {
        TupleDesc   desc = SPI_tuptable->tupdesc;

        // Has to outlive the commit below, which releases the SPI results, so it is allocated in
        // TopMemoryContext. The caller must pfree it; with no running consumer the result stays
        // NULL and the count 0.
        recs = (ConsumerRec *) MemoryContextAllocZero(TopMemoryContext,
                                                      sizeof(ConsumerRec) * SPI_processed);
        for (uint64 i = 0; i < SPI_processed; i++)
        {
            HeapTuple   row = SPI_tuptable->vals[i];
            ConsumerRec *r = &recs[i];
            bool        isnull;
            Datum       id = SPI_getbinval(row, desc, 1, &isnull);

            // Accepts a bigint or an integer key column; reading the datum with the wrong width
            // would give a wrong id. A NULL id becomes 0.
            r->consumer_id = isnull ? 0 :
                (SPI_gettypeid(desc, 1) == INT8OID ? DatumGetInt64(id) : DatumGetInt32(id));
            copy_col(row, desc, 2, r->consumer_name, sizeof(r->consumer_name), "");
            // A row without a type is treated as a kafka consumer, so the poll's strcmp gets a
            // real string.
            copy_col(row, desc, 3, r->consumer_type, sizeof(r->consumer_type), "kafka");
            copy_col(row, desc, 4, r->brokers, sizeof(r->brokers), "");
            copy_col(row, desc, 5, r->topic, sizeof(r->topic), "");
            copy_col(row, desc, 6, r->group_id, sizeof(r->group_id), "");
        }
        *count = (int) SPI_processed;
    }
    norvane_worker_commit();
    return recs;
}

void
poll_one(const ConsumerRec *r)
{
    norvane_worker_begin("streamtap: polling consumers");

    int64       n = kafka_poll_once(r->consumer_id, r->consumer_name, r->consumer_type,
                                    r->brokers, r->topic, r->group_id);

    // Only a poll that returned messages touches the stats row, so last_polled_at does not move on
    // an empty one. With n = 5, a stored total of 10 becomes 15.
    if (n > 0)
    {
        Oid         types[2] = {INT8OID, INT8OID};
        Datum       vals[2] = {Int64GetDatum(n), Int64GetDatum(r->consumer_id)};

        SPI_execute_with_args("UPDATE public.streamtap_stats SET messages_received = "
                              "messages_received + $1, last_polled_at = now() "
                              "WHERE consumer_id = $2", 2, types, vals, NULL, false, 0);
    }
    norvane_worker_commit();
}

const char *
worker_database(void)
{
    return streamtap_database;
}

int
worker_interval(void)
{
    return streamtap_poll_interval_ms;
}

void
worker_started(void)
{
    elog(LOG, "streamtap: background worker started, poll_interval=%dms, database=\"%s\"",
         streamtap_poll_interval_ms, streamtap_database ? streamtap_database : "postgres");
}

// The registry is read afresh in each cycle, so a consumer stopped in between is left out of the
// next one. A consumer stopped after the listing is still polled once from its copy.
void
worker_cycle(void)
{
    int         count;
    ConsumerRec *recs = list_running(&count);

    for (int i = 0; i < count; i++)
        poll_one(&recs[i]);
    if (recs)
        pfree(recs);
}

} // namespace

extern "C" {


void
_PG_init(void)
{
    // The default is 1000 ms and the accepted range 100 to 60000. PGC_SIGHUP lets a configuration
    // reload change it without a restart.
    DefineCustomIntVariable("streamtap.poll_interval_ms",
                            "Interval between Kafka consumer polls (milliseconds).",
                            NULL, &streamtap_poll_interval_ms, 1000, 100, 60000,
                            PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("streamtap.database",
                               "Database the Kafka background worker connects to.",
                               NULL, &streamtap_database, "postgres",
                               PGC_SIGHUP, 0, NULL, NULL, NULL);
    // Background workers can only be registered while shared_preload_libraries is being loaded. A
    // library loaded later by a session gets the settings and stops here.
    if (!process_shared_preload_libraries_in_progress)
        return;
    // Must follow the definitions above: reserving the prefix discards placeholder settings that
    // no variable has claimed yet.
    MarkGUCPrefixReserved("streamtap");
    // During pg_upgrade the server must not run a worker that opens transactions of its own.
    if (IsBinaryUpgrade)
        return;

    norvane_worker_register("streamtap", "streamtap_worker_main", "streamtap worker",
                            "streamtap", 60);
}

// Ties the callbacks to the entry point. Its name must stay equal to the string passed to
// norvane_worker_register.
NORVANE_WORKER_MAIN(streamtap_worker_main, {
    .name = "streamtap",
    .wait_event = "NorvaneKafkaMain",
    .database = worker_database,
    .interval_ms = worker_interval,
    .cycle = worker_cycle,
    .reloaded = NULL,
    .started = worker_started,
})

} // extern "C"
