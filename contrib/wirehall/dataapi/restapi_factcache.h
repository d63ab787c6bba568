/*
 * restapi_factcache.h: the worker's memory of catalog facts the data API
 * looks up (relations, columns, keys, relationships, functions) and of the
 * plans of statements it builds.
 *
 * A remembered answer names the relations it was read from: the server's
 * report that one of them changed (its relcache callback, ANALYZE included)
 * forgets just the answers and plans that read it, and a change of any
 * function, type, schema or role (its attributes or memberships), or of
 * every relation at once, forgets all.
 * DDL committed before a request's transaction began is therefore seen by
 * that request just as a fresh catalog query would see it.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "executor/spi.h"
}

/*
 * Before running the catalog query sql (a constant text) with the text
 * arguments args: true when its answer is remembered, with a copy in
 * SPI_tuptable and SPI_processed allocated in the current memory context.
 * Otherwise false and *ticket is what factcache_store needs.
 */
extern bool factcache_fetch(const char *sql, int nargs, const char **args, uint64 *ticket);

/*
 * The slot where a caller keeps what it read out of the remembered answer
 * of sql and args, so that the next request need not read the rows again:
 * null when no answer is remembered. The slot starts null; what it points
 * to must live in *cxt, which goes with the answer. Valid until the next
 * call into this cache.
 */
extern void **factcache_memo(const char *sql, int nargs, const char **args, MemoryContext *cxt);

/* What an answer depends on: these relations, or any relation when ndeps < 0. */
#define FACTCACHE_ANY_RELATION (-1)

/*
 * Remembers the answer now in SPI_tuptable, unless the catalog changed
 * since the ticket; it is forgotten when a relation of deps changes.
 */
extern void factcache_store(const char *sql, int nargs, const char **args, uint64 ticket,
                            const Oid *deps, int ndeps);

/* The same for an answer of nrows rows built in C. */
extern void factcache_store_rows(const char *sql, int nargs, const char **args, uint64 ticket,
                                 TupleDesc desc, HeapTuple *rows, uint64 nrows,
                                 const Oid *deps, int ndeps);

/*
 * A kept plan of a generated statement with nparams parameters of the
 * given types, or null. Plans are owned by the cache, which frees the least
 * recently used one beyond its bound; the server's plan cache revalidates
 * them after DDL, and a kept plan is dropped when a relation it reads
 * changes, since its parameters' types were resolved against the old one.
 */
extern SPIPlanPtr plancache_fetch(const char *sql, int nparams, const Oid *types);
extern void plancache_store(const char *sql, int nparams, const Oid *types, SPIPlanPtr plan);
