/*
 * norvane/shmem.h: shared memory a preloaded library reserves at server
 * start: its size and named LWLock tranche requested once, and its
 * structures attached (initialised by the first process) under
 * AddinShmemInitLock, each step chained after the hooks of the libraries
 * loaded before it. Call norvane_shmem_register() from _PG_init while
 * shared_preload_libraries is being processed, with a description that
 * lives as long as the process (a static).
 */
#pragma once

extern "C" {
#include "postgres.h"
}

typedef struct NorvaneShmem
{
    /* the named LWLock tranche (GetNamedLWLockTranche) and its lock count */
    const char *tranche;
    int         nlocks;
    /* bytes to reserve; settings are final when it is called */
    Size        (*size) (void);
    /* attaches the library's structures (ShmemInitStruct, ShmemInitHash),
     * initialising them when not found; runs holding AddinShmemInitLock */
    void        (*startup) (void);
} NorvaneShmem;

extern void norvane_shmem_register(const NorvaneShmem *shmem);
