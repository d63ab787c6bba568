/*
 * wirehall_module.cpp: the library's magic block and _PG_init, kept apart
 * from the rest of the gateway so the test module can link the gateway's
 * code without a second magic block or a second initialisation.
 */
#include "restapi_settings.h"
#include "norvane/log_redact.h"
#include "norvane/module_magic.h"

extern "C" {
#include "fmgr.h"

NORVANE_MODULE_MAGIC;
}

extern "C" void
_PG_init(void)
{
    restapi_module_init();
    norvane_log_redact_install();
}
