/*
 * worker_probe.cpp: a test-only worker on the shared loop. Each cycle runs
 * the pending rows of public.probe_units as units of work, each as its role,
 * and records what happened, so tests can see what a unit could reach.
 */
extern "C" {
#include "postgres.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/builtins.h"
}

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

extern "C" {
// At preload this registers a background worker whose loop calls cycle() about every 100 ms.
// cycle() opens one transaction, reads the rows not yet done and runs each one's SQL through
// run_unit() in a subtransaction of its own. A Unit carries the SQL in and the first value out. A
// failing row is rolled back alone, its error is stored with it, and the final commit makes the
// whole batch's outcomes visible together.
NORVANE_MODULE_MAGIC;
}

namespace {

struct Unit
{
    const char *sql;
    char        result[256];
};

void
run_unit(void *arg)
{
    Unit       *u = static_cast<Unit *>(arg);

    SPI_execute(u->sql, false, 0);
    if (SPI_tuptable && SPI_processed > 0)
    {
        char       *v = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

        strlcpy(u->result, v ? v : "", sizeof(u->result));
    }
}

void
cycle(void)
{
    norvane_worker_begin("probe: units");
    // Selecting from a missing table would raise an error and abort the cycle, so the catalog is
    // asked first.
    if (SPI_execute("SELECT 1 FROM pg_catalog.pg_class WHERE relname = 'probe_units' "
                    "AND relnamespace = 'public'::regnamespace", true, 1) == SPI_OK_SELECT &&
        SPI_processed == 1 &&
        SPI_execute("SELECT id, rolname, sql FROM public.probe_units WHERE NOT done ORDER BY id",
                    true, 0) == SPI_OK_SELECT)
    {
        // Held apart because each SPI call in the loop replaces SPI's globals.
        uint64      n = SPI_processed;
        SPITupleTable *tt = SPI_tuptable;

        for (uint64 i = 0; i < n; i++)
        {
            char       *id = SPI_getvalue(tt->vals[i], tt->tupdesc, 1);
            char       *rolname = SPI_getvalue(tt->vals[i], tt->tupdesc, 2);
            Unit        u;
            char       *err = NULL;

            u.sql = SPI_getvalue(tt->vals[i], tt->tupdesc, 3);
            // run_unit() writes only when a row comes back, so a failed or rowless unit records an
            // empty string.
            u.result[0] = '\0';
            Oid         role = rolname ? norvane_worker_role_oid(rolname) : InvalidOid;
            bool        ok = norvane_worker_unit("probe unit", role, run_unit, &u, &err);
            Oid         types[4] = {BOOLOID, TEXTOID, TEXTOID, INT4OID};
            Datum       vals[4] = {BoolGetDatum(ok), CStringGetTextDatum(u.result),
                                   err ? CStringGetTextDatum(err) : (Datum) 0,
                                   Int32GetDatum(atoi(id))};
            const char  nulls[4] = {' ', ' ', static_cast<char>(err ? ' ' : 'n'), ' '};

            // Runs after the unit has ended, so current_user and search_path show what it left
            // behind, not what it ran with.
            SPI_execute_with_args("UPDATE public.probe_units SET done = true, ok = $1, "
                                  "result = $2, error = $3, "
                                  "worker_user = current_user, "
                                  "search_path = current_setting('search_path') WHERE id = $4",
                                  4, types, vals, nulls, false, 0);
        }
    }
    // Reached without a table too, since the loop raises an error if a cycle leaves its
    // transaction open.
    norvane_worker_commit();
}

int
interval(void)
{
    return 100;
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;
    norvane_worker_register("norvane_worker_probe", "norvane_worker_probe_main",
                            "worker probe", "worker probe", 1);
}

// With no database callback the loop connects to "postgres".
NORVANE_WORKER_MAIN(norvane_worker_probe_main, {
    .name = "probe",
    .wait_event = "NorvaneProbeMain",
    .database = NULL,
    .interval_ms = interval,
    .cycle = cycle,
    .reloaded = NULL,
    .started = NULL,
})

} // extern "C"
