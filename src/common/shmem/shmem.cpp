/*
 * shmem.cpp: the request and start-up hooks of a preloaded library's shared
 * memory (see norvane/shmem.h). Every library links its own copy, so the
 * saved hooks below are that library's alone.
 */
#include "norvane/shmem.h"

extern "C" {
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
}

namespace {

const NorvaneShmem *registered = NULL;
shmem_request_hook_type prev_shmem_request_hook = NULL;
shmem_startup_hook_type prev_shmem_startup_hook = NULL;

void
request(void)
{
    if (prev_shmem_request_hook)
        prev_shmem_request_hook();
    RequestAddinShmemSpace(registered->size());
    RequestNamedLWLockTranche(registered->tranche, registered->nlocks);
}

void
startup(void)
{
    if (prev_shmem_startup_hook)
        prev_shmem_startup_hook();
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    registered->startup();
    LWLockRelease(AddinShmemInitLock);
}

} // namespace

void
norvane_shmem_register(const NorvaneShmem *shmem)
{
    Assert(registered == NULL && process_shared_preload_libraries_in_progress);
    registered = shmem;
    prev_shmem_request_hook = shmem_request_hook;
    shmem_request_hook = request;
    prev_shmem_startup_hook = shmem_startup_hook;
    shmem_startup_hook = startup;
}
