/*
 * symbind.cpp: built twice under two library names with one exported helper
 * name, to show that each library's calls reach its own definition even
 * when the other library, loaded first with RTLD_GLOBAL, exports the same.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "utils/builtins.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(symbind_inner);
PG_FUNCTION_INFO_V1(symbind_probe);

/* Exported like any SQL-callable function: the name both libraries share. */
Datum
symbind_inner(PG_FUNCTION_ARGS)
{
    (void) fcinfo;
    PG_RETURN_TEXT_P(cstring_to_text(SYMBIND_ANSWER));
}

Datum
symbind_probe(PG_FUNCTION_ARGS)
{
    return symbind_inner(fcinfo);
}
}
