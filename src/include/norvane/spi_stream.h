/*
 * norvane/spi_stream.h: the rows of one statement run through SPI, handed
 * on one by one as the executor makes them, never gathered first.
 *
 * SPI_execute keeps every row of a statement in its tuple table until the
 * statement ends, so a function that returns a set built from those rows
 * holds its whole input twice, in memory, whatever work_mem says. Here the
 * rows reach a receiver instead: a set-returning function puts them into
 * its result's tuplestore (which spills to disk past work_mem, as the
 * server's own set-returning functions do), and a function that returns one
 * value reads them into what it keeps, bounded as it grows. The statement
 * runs whole, under the plan the server chose (parallel workers included),
 * and interrupts are checked for every row.
 *
 * Must never be handed text holding several statements: only one
 * statement's rows can reach the receiver, so such text is refused.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "nodes/execnodes.h"
}

#include <type_traits>

/* one row: every column deformed in slot; runs in a memory context reset after each row */
typedef void (*NorvaneSpiRowFn) (TupleTableSlot *slot, void *arg);

/*
 * Runs sql, one statement with nargs typed parameters (nulls as for
 * SPI_execute_with_args), through SPI (the caller connected, a snapshot
 * active) and hands each of its rows to fn. Returns what SPI_execute would
 * (SPI_OK_SELECT for a query; negative on a failure reported as a code);
 * *rows (when not NULL) is the number of rows handed on. Text that is not
 * exactly one statement is refused with 42601 before anything runs.
 */
int         norvane_spi_stream(const char *sql, int nargs, const Oid *types, const Datum *values,
                               const char *nulls, bool read_only, NorvaneSpiRowFn fn, void *arg,
                               uint64 *rows);

/* The same over a plan the caller prepared (and frees), which must be one statement. */
int         norvane_spi_stream_plan(SPIPlanPtr plan, int nargs, const Oid *types, const Datum *values,
                                    const char *nulls, bool read_only, NorvaneSpiRowFn fn, void *arg,
                                    uint64 *rows);

/*
 * norvane_spi_stream into the tuplestore of a materialised set
 * (InitMaterializedSRF): each row's first columns, as many as the set has,
 * whose types must be those of the set's columns (or binary coercible to
 * them), else 42804 before the first row.
 */
int         norvane_spi_stream_to_set(ReturnSetInfo *rsinfo, const char *sql, int nargs, const Oid *types,
                                      const Datum *values, const char *nulls, bool read_only,
                                      uint64 *rows);

/* The same over a plan the caller prepared (and frees), which must be one statement. */
int         norvane_spi_stream_plan_to_set(ReturnSetInfo *rsinfo, SPIPlanPtr plan, int nargs,
                                           const Oid *types, const Datum *values, const char *nulls,
                                           bool read_only, uint64 *rows);

namespace norvane {

/*
 * norvane_spi_stream over a callable taking the row's slot: fn must hold
 * nothing with a destructor (capture by reference).
 */
template <typename F>
int
spi_stream(const char *sql, int nargs, const Oid *types, const Datum *values, const char *nulls,
           bool read_only, F &&fn, uint64 *rows = nullptr)
{
    using T = std::remove_reference_t<F>;

    return norvane_spi_stream(sql, nargs, types, values, nulls, read_only,
                              [](TupleTableSlot *slot, void *p) { (*static_cast<T *>(p))(slot); },
                              const_cast<void *>(static_cast<const void *>(&fn)), rows);
}

} // namespace norvane
