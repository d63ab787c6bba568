/*
 * restapi_workers.h: the HTTP workers: how many to start, their entry
 * point, and the state they share across processes (the named segment
 * "wirehall_workers", restapi_workers.cpp).
 */
#pragma once

#include "wirehall.h"

/* The upper bound of wirehall.workers: one storage-transaction slot each. */
#define RESTAPI_MAX_WORKERS 64

extern "C" {
/* HTTP workers registered at preload (wirehall.cpp); 0 when not preloaded. */
extern int  restapi_nworkers;

extern int  restapi_workers_to_start(int setting, int max_worker_processes,
                                     const char **why_one);
extern bool restapi_storage_gc_claim(TimestampTz now, int interval_secs);
extern void restapi_storage_write_slot(int worker_index);
extern void restapi_storage_write_begin(TimestampTz start);
extern void restapi_storage_write_end(void);
extern TimestampTz restapi_storage_write_since(void);

/* The background worker's entry point (restapi_http.cpp), looked up by name by the server. */
PGDLLEXPORT void wirehall_worker_main(Datum main_arg);
}
