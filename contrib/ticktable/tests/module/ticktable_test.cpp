/*
 * ticktable_test.cpp: the next-run search from any instant, which no SQL
 * function of the extension offers (cron_job_status starts from now), so
 * that tests can compare whole tables of runs with another implementation.
 */
#include "ticktable.h"
#include "norvane/module_magic.h"

extern "C" {
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(ticktable_test_next_run);
}

extern "C" Datum
ticktable_test_next_run(PG_FUNCTION_ARGS)
{
    CronSchedule s;

    if (!cron_parse(text_to_cstring(PG_GETARG_TEXT_PP(0)), &s))
        PG_RETURN_NULL();
    PG_RETURN_TIMESTAMPTZ(cron_next_run(&s, PG_GETARG_TIMESTAMPTZ(1)));
}
