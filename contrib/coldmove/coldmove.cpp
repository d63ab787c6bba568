/*
 * coldmove.cpp: settings, the tiering check over all enabled rules (in the
 * worker or on demand) and the per-connection status of rules checked.
 *
 * Moves run as the parent table's owner through the worker loop's
 * restricted unit, so the tablespace's CREATE privilege is the owner's and
 * never the worker's. Parents are named by OID: a name cut short could
 * name another table. One rule's failure is a warning, never the end of
 * the check.
 */
extern "C" {
#include "postgres.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"
#include "norvane/run_as.h"
#include "norvane/worker_loop.h"

extern "C" {
// A check reads the enabled rules, lists each rule's partitions that are due, moves them one at a
// time and adds the result to an in-memory status array. The worker's cycle and coldmove_check_now
// both enter through tiering_perform_check, and its own flag tells the two paths apart. Rules and
// partition names are copied into a memory context taken before the first step, because they are
// used after the queries that produced them. The status array is ordinary process memory, so
// coldmove_status shows only checks made by the process that calls it.
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(coldmove_check_now);
PG_FUNCTION_INFO_V1(coldmove_status);
}

namespace {

// The upper limit keeps the interval within a 32-bit count of milliseconds: 2147483 seconds is
// 2147483000 ms, just under 2147483647.
const NorvaneWorkerSettings settings = {
    .name = "coldmove",
    .interval_desc = "Interval between tiering rule checks (in seconds).",
    .interval_long_desc = "Set to 0 to disable periodic checks; the worker will sleep "
                          "indefinitely until signaled.",
    .interval_default = 3600,
    .interval_min = 0,
    .interval_max = 2147483,
    .database_desc = "Database the tiering background worker connects to.",
};

struct TieringRuleStatus
{
    int         rule_id;
    // Two 63-byte names made only of double quotes take 128 bytes each once quoted, so with the
    // dot and the terminator the longest text is 258 bytes.
    char        parent_table[272];  /* a qualified, quoted name whole */
    int         partitions_moved;
    TimestampTz last_check;
};

TieringRuleStatus rule_status[256];
int         num_rule_status = 0;

struct TieringRule
{
    int         id;
    Oid         parent;
    char       *parent_name;
    char       *age;
    char       *target;
};

// Looks an entry up by rule id alone. A match is returned as it stands, so the parent name stored
// when the entry was created stays even if the rule later names another table.
TieringRuleStatus *
tiering_find_or_create_status(int rule_id, const char *parent_table)
{
    for (int i = 0; i < num_rule_status; i++)
        if (rule_status[i].rule_id == rule_id)
            return &rule_status[i];

    TieringRuleStatus *s;

    if (num_rule_status >= (int) lengthof(rule_status))
    {
        // With all 256 entries used, the count drops to 1 and the table fills again from the
        // start. The other 255 entries are no longer listed or matched, and their totals begin
        // again at zero when their rules next succeed.
        ereport(WARNING, (errmsg("coldmove: status tracking table full, reusing slot 0")));
        s = &rule_status[0];
        num_rule_status = 1;
    }
    else
        s = &rule_status[num_rule_status++];
    memset(s, 0, sizeof(*s));
    s->rule_id = rule_id;
    strlcpy(s->parent_table, parent_table, sizeof(s->parent_table));
    return s;
}

// Input and result of list_partitions, passed through the unit's void pointer. The names array
// belongs to cxt, not to SPI.
struct ListArg
{
    const TieringRule *rule;
    MemoryContext cxt;
    char      **names;
    int         n;
    Oid         owner;
    // Separates a query that ran and found nothing due (true, n is 0) from one that gave no usable
    // answer (false).
    bool        found;
};

/* The rule's partitions due to move, as the worker (or caller) reads them. */
void
list_partitions(void *p)
{
    ListArg    *a = (ListArg *) p;
    const TieringRule *r = a->rule;
    char       *sql;
    int         rc;

    a->n = 0;
    a->found = false;
    // Operators and catalog names are schema-qualified here and in the next query, so the search
    // path does not decide what they resolve to.
    rc = SPI_execute(psprintf("SELECT relowner FROM pg_catalog.pg_class WHERE oid OPERATOR(pg_catalog.=) %u",
                              r->parent), true, 1);
    if (rc != SPI_OK_SELECT || SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("table with OID %u does not exist", r->parent)));
    bool        isnull;

    // The owner has to be taken now, since the next SPI_execute replaces SPI_tuptable and
    // SPI_processed.
    a->owner = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                              &isnull));

    // Picks direct range partitions whose upper bound is at least the rule's age in the past: with
    // an age of 90 days, a bound 100 days back is due and one 80 days back is not. The bound is
    // cut out of its printed form, which must be a single quoted value. MAXVALUE or a key of
    // several columns does not match, gives NULL and drops the row. A reltablespace of 0 finds no
    // pg_tablespace row and counts as pg_default. Doubled percent signs are for psprintf.
    sql = psprintf("SELECT pg_catalog.format('%%I.%%I', n.nspname, c.relname) AS partition_name "
                   "FROM pg_catalog.pg_inherits i "
                   "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) i.inhrelid "
                   "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                   "LEFT JOIN pg_catalog.pg_tablespace ts "
                   "  ON ts.oid OPERATOR(pg_catalog.=) c.reltablespace "
                   "WHERE i.inhparent OPERATOR(pg_catalog.=) %u "
                   "  AND c.relispartition "
                   "  AND pg_catalog.pg_get_expr(c.relpartbound, c.oid) "
                   "      OPERATOR(pg_catalog.~~) 'FOR VALUES FROM%%' "
                   "  AND (SELECT (pg_catalog.regexp_match(pg_catalog.pg_get_expr(c.relpartbound, c.oid), "
                   "              'TO \\(''([^'']+)''\\)'))[1]::pg_catalog.timestamptz) "
                   "      OPERATOR(pg_catalog.<=) (current_timestamp OPERATOR(pg_catalog.-) "
                   "                               %s::pg_catalog.interval) "
                   "  AND coalesce(ts.spcname, 'pg_default') OPERATOR(pg_catalog.<>) %s::pg_catalog.name "
                   "ORDER BY c.oid",
                   r->parent, quote_literal_cstr(r->age), quote_literal_cstr(r->target));
    // Makes the generated statement the one that logging and error context report while it runs.
    debug_query_string = sql;
    rc = SPI_execute(sql, true, 0);
    debug_query_string = NULL;
    if (rc != SPI_OK_SELECT)
    {
        ereport(WARNING, (errmsg("coldmove: rule %d: failed to query partitions for %s: "
                                 "error code %d", r->id, r->parent_name, rc)));
        return;
    }
    a->found = true;
    if (SPI_processed == 0)
        return;
    // SPI's result rows go away with the SPI connection, but the names are needed later, one per
    // move, so they are copied to the caller's context.
    a->names = (char **) MemoryContextAlloc(a->cxt, sizeof(char *) * SPI_processed);
    for (uint64 i = 0; i < SPI_processed; i++)
        a->names[i] = MemoryContextStrdup(a->cxt, SPI_getvalue(SPI_tuptable->vals[i],
                                                               SPI_tuptable->tupdesc, 1));
    a->n = (int) SPI_processed;
}

struct MoveArg
{
    const char *sql;
    bool        moved;
};

/* Runs as the parent's owner. */
void
move_partition(void *p)
{
    MoveArg    *a = (MoveArg *) p;

    debug_query_string = a->sql;
    // Read-only mode is off because ALTER TABLE changes the catalogs. Only the utility result code
    // counts as a move.
    a->moved = SPI_execute(a->sql, false, 0) == SPI_OK_UTILITY;
    debug_query_string = NULL;
}

// Returns the number of partitions moved, or -1 when the list could not be obtained, so that the
// caller can tell a failed rule from one with nothing to do. The list is read in one step and each
// move gets a step and unit of its own.
int
tiering_process_rule(const TieringRule *r, bool own, MemoryContext cxt)
{
    ListArg     l = {r, cxt, NULL, 0, InvalidOid, false};
    int         moved = 0;
    bool        ok;

    norvane_worker_step_begin(own, "coldmove: evaluating rule");
    ok = norvane_worker_unit(psprintf("rule %d (%s)", r->id, r->parent_name), InvalidOid,
                             list_partitions, &l, NULL);
    /* an error inside the unit leaves it pointing at the statement */
    debug_query_string = NULL;
    norvane_worker_step_commit(own);
    if (!ok || !l.found)
        return -1;

    for (int i = 0; i < l.n; i++)
    {
        MoveArg     m = {psprintf("ALTER TABLE %s SET TABLESPACE %s", l.names[i],
                                  quote_identifier(r->target)), false};

        norvane_worker_step_begin(own, m.sql);
        ok = norvane_worker_suite_unit(psprintf("moving partition %s to tablespace \"%s\"",
                                                l.names[i], r->target),
                                       l.owner, move_partition, &m, NULL);
        debug_query_string = NULL;
        // A unit that did not succeed adds nothing to the count, and the loop goes on to the next
        // partition. With five due and one failing, the rule returns 4.
        if (ok)
        {
            if (m.moved)
            {
                moved++;
                ereport(LOG, (errmsg("coldmove: moved partition %s to tablespace \"%s\"",
                                     l.names[i], r->target)));
            }
            else
                ereport(WARNING, (errmsg("coldmove: failed to move partition %s to tablespace "
                                         "\"%s\"", l.names[i], r->target)));
        }
        norvane_worker_step_commit(own);
    }
    return moved;
}

// Fills one array element from one row. Column numbers follow the select list in
// tiering_perform_check, so the two must change together.
void
copy_rule(void *dst, HeapTuple row, TupleDesc desc, MemoryContext cxt)
{
    TieringRule *r = (TieringRule *) dst;
    bool        isnull;

    r->id = DatumGetInt32(SPI_getbinval(row, desc, 1, &isnull));
    r->parent = norvane_worker_get_oid(row, desc, 2);
    r->parent_name = norvane_worker_copy_text(cxt, row, desc, 3);
    r->age = norvane_worker_copy_text(cxt, row, desc, 4);
    r->target = norvane_worker_copy_text(cxt, row, desc, 5);
}

void
tiering_perform_check(bool own)
{
    // Taken before the first step begins, so the rules and names outlive the step that reads them.
    MemoryContext cxt = CurrentMemoryContext;
    TieringRule *rules;
    int         nrules;

    norvane_worker_step_begin(own, "coldmove: scanning rules");
    // A database without the rules table is a normal case: the step is closed and the check ends
    // without a message.
    if (!norvane_worker_table_exists("public", "coldmove_rules"))
    {
        norvane_worker_step_commit(own);
        return;
    }
    // The parent is read twice: its OID identifies the table in queries, its text is for messages
    // and status.
    rules = (TieringRule *) norvane_worker_read_rows(
        "SELECT id, parent_table::pg_catalog.oid, parent_table::pg_catalog.text, "
        "       age_threshold::pg_catalog.text, target_tablespace "
        "FROM public.coldmove_rules WHERE enabled ORDER BY id",
        true, cxt, sizeof(TieringRule), copy_rule, "rules table", &nrules);
    norvane_worker_step_commit(own);

    for (int i = 0; i < nrules; i++)
    {
        int         moved;

        /*
         * On the SQL path the rules above were read as the caller, names
         * shown as the caller's path shows them; the work for each rule
         * runs pinned, as in the worker.
         */
        if (own)
            moved = tiering_process_rule(&rules[i], own, cxt);
        else
            norvane::pinned([&] { moved = tiering_process_rule(&rules[i], own, cxt); });

        // A failed rule leaves its status alone, so last_check is the time of the last check that
        // could list partitions, and a rule that never got that far has no entry.
        if (moved < 0)
            continue;
        TieringRuleStatus *s = tiering_find_or_create_status(rules[i].id, rules[i].parent_name);

        // The total accumulates over checks: 3 moves and then 2 show as 5.
        s->partitions_moved += moved;
        s->last_check = GetCurrentTimestamp();
        if (moved > 0)
            ereport(LOG, (errmsg("coldmove: rule %d (%s) moved %d partition(s) to tablespace \"%s\"",
                                 rules[i].id, rules[i].parent_name, moved, rules[i].target)));
    }
}

void
tiering_cycle()
{
    tiering_perform_check(true);
}

} // namespace

NORVANE_WORKER_MAIN(coldmove_worker_main, {
    .name = "coldmove",
    .wait_event = "NorvaneTieringMain",
    .database = norvane_worker_database,
    .interval_ms = norvane_worker_interval_ms,
    .cycle = tiering_cycle,
    .reloaded = norvane_worker_log_reloaded,
    .started = norvane_worker_log_started,
})

extern "C" Datum
coldmove_check_now(PG_FUNCTION_ARGS)
{
    // The rule queries on this path run inside this connection. SPI_connect also makes its own
    // memory context current, so the rules and names copied during the check are released by
    // SPI_finish.
    SPI_connect();
    tiering_perform_check(false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
coldmove_status(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    // Creates the tuplestore and row descriptor that the loop writes to through rsinfo, so it must
    // come first.
    InitMaterializedSRF(fcinfo, 0);
    for (int i = 0; i < num_rule_status; i++)
    {
        Datum       values[4];
        bool        nulls[4] = {false, false, false, false};
        TieringRuleStatus *s = &rule_status[i];

        values[0] = Int32GetDatum(s->rule_id);
        values[1] = CStringGetTextDatum(s->parent_table);
        values[2] = Int32GetDatum(s->partitions_moved);
        values[3] = TimestampTzGetDatum(s->last_check);
        // Zero marks an entry with no completed check and is shown as NULL instead of as a
        // timestamp.
        nulls[3] = s->last_check == 0;
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum) 0;
}

extern "C" void
_PG_init(void)
{
    norvane_worker_set_name("coldmove");
    norvane_worker_define_settings(&settings);
    norvane_worker_preload("coldmove", "coldmove_worker_main");
}
