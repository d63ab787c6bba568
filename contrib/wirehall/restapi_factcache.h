/*
 * restapi_factcache.h: the worker's memory of catalog facts the data API
 * looks up (relations, columns, keys, relationships, functions) and of the
 * plans of statements it builds.
 *
 * A remembered catalog answer is forgotten as soon as the server reports
 * any relation, function, type or schema as changed (its invalidation
 * callbacks), so DDL committed before a request's transaction began is
 * seen by that request just as a fresh catalog query would see it.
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

/* Remembers the answer now in SPI_tuptable, unless the catalog changed since the ticket. */
extern void factcache_store(const char *sql, int nargs, const char **args, uint64 ticket);

/*
 * A kept plan of a generated statement with nparams parameters of the
 * given types, or null. Plans are owned by the cache, which frees the least
 * recently used one beyond its bound; the server's plan cache revalidates
 * them after DDL.
 */
extern SPIPlanPtr plancache_fetch(const char *sql, int nparams, const Oid *types);
extern void plancache_store(const char *sql, int nparams, const Oid *types, SPIPlanPtr plan);
