/*
 * norvane/worker_loop.h: the one background-worker loop every deliverable's
 * worker runs on.
 *
 * A worker registers itself in _PG_init with norvane_worker_register() and
 * its entry point calls norvane_worker_run(), which never returns: signals,
 * the database connection, the latch wait with the worker's own wait event,
 * configuration reload, activity reporting and the statistics flush are done
 * here once. A server error escaping a cycle is logged, its transaction
 * aborted and its locks released; the next cycle runs as usual.
 *
 * Work that users wrote (a job's command, a task's statement) runs through
 * norvane_worker_unit(), the suite's own statements run as a table's owner
 * through norvane_worker_suite_unit(): in a subtransaction of its own, as
 * the given role with the security context that refuses SET ROLE, RESET
 * ROLE and SET SESSION AUTHORIZATION, with every setting it changed reverted
 * afterwards. A failing unit is logged as a WARNING and the caller goes on
 * with the next one; it must never be able to act with the worker's rights.
 *
 * One session runs every role's units, so after each unit whatever it could
 * leave in the session (cursors, temporary objects, prepared statements,
 * session advisory locks, LISTEN, sequence caches) is dropped, and the
 * worker's own statements, from norvane_worker_begin() to
 * norvane_worker_commit(), run with search_path pinned to
 * "pg_catalog, pg_temp": write them schema-qualified all the same
 * (public.ticktable_jobs, pg_catalog.now(), OPERATOR(pg_catalog.=)).
 *
 * Declared with C linkage whether included inside extern "C" or not.
 */
#ifndef NORVANE_WORKER_LOOP_H
#define NORVANE_WORKER_LOOP_H

#ifdef __cplusplus
extern "C" {
#endif

#include "postgres.h"
#include "access/htup.h"
#include "access/tupdesc.h"

typedef struct NorvaneWorker
{
    /* log prefix and activity text, e.g. "ticktable" */
    const char *name;
    /* custom wait event shown while sleeping, e.g. "NorvaneCronMain" */
    const char *wait_event;
    /* database to connect to, read once at start; NULL or "" → "postgres" */
    const char *(*database) (void);
    /* sleep before each cycle, read every time (reloads apply); <= 0 waits
     * for the latch only */
    int         (*interval_ms) (void);
    /* one pass, called outside any transaction in a memory context reset
     * after every cycle */
    void        (*cycle) (void);
    /* optional: called after a configuration reload */
    void        (*reloaded) (void);
    /* optional: called once connected, in place of the loop's own "started"
     * log line */
    void        (*started) (void);
} NorvaneWorker;

/*
 * Registers a static background worker with a database connection, started
 * after recovery; call from _PG_init while shared_preload_libraries is being
 * processed. entry is an extern "C" PGDLLEXPORT function of `library` (list
 * it under EXPORTS), which calls norvane_worker_run().
 */
extern void norvane_worker_register(const char *library, const char *entry,
                                    const char *bgw_name, const char *bgw_type,
                                    int restart_seconds);

/*
 * Whether the table a cycle reads exists: the cycle's guard, since the
 * extension may not be created in the worker's database (yet). A catalog
 * lookup, no SQL.
 */
extern bool norvane_worker_table_exists(const char *nspname, const char *relname);

/* The text of column col of an SPI result row, copied into cxt; "" for NULL. */
extern char *norvane_worker_copy_text(MemoryContext cxt, HeapTuple row, TupleDesc desc, int col);

/* The oid in column col of an SPI result row; InvalidOid for NULL. */
extern Oid  norvane_worker_get_oid(HeapTuple row, TupleDesc desc, int col);

/* Fills the record dst from one result row, copying what it keeps into cxt. */
typedef void (*NorvaneWorkerRowCopy) (void *dst, HeapTuple row, TupleDesc desc,
                                      MemoryContext cxt);

/*
 * The worker's own read of its rows (config rows, jobs, tasks): runs sql, a
 * fixed schema-qualified query, with SPI connected in the current
 * transaction, and returns its rows as an array of row_size-byte records
 * allocated zeroed in cxt, each filled by copy(); *nrows is their count
 * (NULL and 0 for none). SPI's result goes with the transaction, so what
 * outlives it must be copied into cxt. read_only is SPI's: false for a query
 * that locks its rows (FOR UPDATE), which also sees what the transaction
 * wrote before it. A query that does not come back as a SELECT logs the
 * WARNING "<name>: failed to read <what>: error code N" (none when what is
 * NULL) and gives no rows.
 */
extern void *norvane_worker_read_rows(const char *sql, bool read_only, MemoryContext cxt,
                                      Size row_size, NorvaneWorkerRowCopy copy,
                                      const char *what, int *nrows);

/*
 * The two settings of a worker that wakes every <name>.check_interval
 * seconds and connects to <name>.database, both reloadable, the database
 * "postgres" by default. One pair per library, kept here: define it in
 * _PG_init with norvane_worker_define_settings(), and use the functions
 * below as the NorvaneWorker's database, interval_ms, started and reloaded.
 */
typedef struct NorvaneWorkerSettings
{
    const char *name;               /* the settings' prefix and the log lines' */
    const char *interval_desc;
    const char *interval_long_desc; /* NULL for none */
    int         interval_default;   /* seconds, as are min and max */
    int         interval_min;
    int         interval_max;
    const char *database_desc;
} NorvaneWorkerSettings;

extern void norvane_worker_define_settings(const NorvaneWorkerSettings *s);

/* <name>.check_interval in seconds, and in milliseconds for interval_ms. */
extern int  norvane_worker_check_interval(void);
extern int  norvane_worker_interval_ms(void);

/* <name>.database, "postgres" when empty. */
extern const char *norvane_worker_database(void);

/* "<name>: background worker started, check interval = N s, database = "db"" */
extern void norvane_worker_log_started(void);

/* "<name>: configuration reloaded, check interval = N s" */
extern void norvane_worker_log_reloaded(void);

/*
 * The end of _PG_init for a library whose worker carries its name: while
 * shared_preload_libraries is processed, reserves the settings' prefix
 * `name` and, outside a binary upgrade, registers the worker "<name>
 * worker" of type `name` with entry `entry` in library `name`, restarted
 * after 60 seconds. Loaded any other way, the library starts no worker and
 * leaves the prefix open.
 */
extern void norvane_worker_preload(const char *name, const char *entry);

/* The worker's whole life; never returns. */
pg_noreturn extern void norvane_worker_run(const NorvaneWorker *w);

/*
 * Defines a worker's entry point: the exported function `entry` that
 * norvane_worker_register() names, running the worker the braced
 * NorvaneWorker initialiser after it describes.
 */
#define NORVANE_WORKER_MAIN(entry, ...) \
    extern "C" PGDLLEXPORT void entry(Datum arg); \
    void \
    entry(Datum arg) \
    { \
        static const NorvaneWorker w = __VA_ARGS__; \
        (void) arg; \
        norvane_worker_run(&w); \
    }

/*
 * A transaction of its own: fresh statement timestamp, transaction snapshot
 * pushed, SPI connected, activity reported, the session cleared of what
 * units may have left, search_path pinned to "pg_catalog, pg_temp".
 * norvane_worker_commit() undoes each step in order, commits, and returns to
 * the memory context that was current at norvane_worker_begin().
 */
extern void norvane_worker_begin(const char *activity);
extern void norvane_worker_commit(void);

/*
 * A step of a pass that runs in the worker or on the SQL path (a
 * maintenance pass called by hand): with own, the step is a transaction of
 * its own (norvane_worker_begin() and norvane_worker_commit()); without, it
 * runs in the caller's transaction, with SPI connected by the caller.
 */
extern void norvane_worker_step_begin(bool own, const char *activity);
extern void norvane_worker_step_commit(bool own);

/*
 * Runs fn(arg) in a subtransaction of the current transaction. When role is
 * valid the unit runs as that role in the local user-id-change security
 * context (as SECURITY DEFINER functions do), so it can neither SET nor RESET
 * ROLE back to the worker's superuser, with the settings the session started
 * with (not the worker's pinned path): the role's own statements run as the
 * scheduler runs them. With role InvalidOid it is the worker's own work,
 * isolated for its errors, and keeps the pinned path. Settings the unit
 * changed are reverted whether it succeeds or fails, and the session is
 * cleared of what the unit left in it. On failure the error is logged as a
 * WARNING ("<name>: <what>: <message>"), the subtransaction rolled back and
 * false returned; *errmsg_out (when not NULL) then receives the message,
 * palloc'd in the caller's memory context, for the caller to record.
 */
extern bool norvane_worker_unit(const char *what, Oid role,
                                void (*fn) (void *arg), void *arg,
                                char **errmsg_out);

/*
 * Runs a command a user wrote (a job's, a task's) as role in a unit of its
 * own (norvane_worker_unit(), `what` naming it in the WARNING). True when it
 * ran, with *processed (when not NULL) the rows it processed and *errmsg
 * NULL; false with *errmsg saying why, palloc'd in the caller's memory
 * context, for the caller to record.
 */
extern bool norvane_worker_run_command(const char *what, Oid role, const char *command,
                                       uint64 *processed, char **errmsg);

/*
 * As norvane_worker_unit(), for the suite's own statements run as a role
 * (partitions created or moved as the table's owner): the path stays
 * pinned and a valid role runs in the security-restricted context, as the
 * server runs maintenance as a table's owner. The statements must be
 * schema-qualified; the owner's code they reach (a partition key, a
 * domain's check) runs restricted.
 */
extern bool norvane_worker_suite_unit(const char *what, Oid role,
                                      void (*fn) (void *arg), void *arg,
                                      char **errmsg_out);

/*
 * Runs the suite's own statements fn(arg) as role with the path pinned,
 * settings reverted and the session cleared afterwards, but without a
 * subtransaction: an error propagates (the worker's own code, whose failure
 * ends the cycle; aborting the transaction restores the worker's user id).
 */
extern void norvane_worker_as_role(Oid role, void (*fn) (void *arg), void *arg);

/*
 * Names this library's messages outside its worker (units run on the SQL
 * path of an ordinary backend); call from _PG_init. The worker itself goes
 * by NorvaneWorker.name.
 */
extern void norvane_worker_set_name(const char *name);

/* The role's oid, or InvalidOid when there is no such role. */
extern Oid  norvane_worker_role_oid(const char *rolname);

/* Whether the role exists and may log in (rolcanlogin). */
extern bool norvane_worker_role_can_login(Oid role);

#ifdef __cplusplus
}
#endif

#endif                          /* NORVANE_WORKER_LOOP_H */
