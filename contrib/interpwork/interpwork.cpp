/*
 * interpwork.cpp: the setting that names the Python executable matching the
 * server's plpython3u runtime.
 *
 * It is informational only: this library never starts a process or runs
 * Python; Python code in the database runs in the in-process handler.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "utils/guc.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
}

static char *interpwork_executable = NULL;

void
_PG_init(void)
{
    DefineCustomStringVariable("interpwork.executable",
                               "Python executable that matches the plpython3u runtime.",
                               "Informational only. Execution uses the in-process plpython3u handler.",
                               &interpwork_executable,
                               "python3",
                               PGC_SUSET,
                               0,
                               NULL, NULL, NULL);
    MarkGUCPrefixReserved("interpwork");
}
