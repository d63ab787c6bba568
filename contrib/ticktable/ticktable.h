/*
 * ticktable.h: the next-run search in the session's time zone, shared by
 * the scheduling functions, the worker and the test module.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "datatype/timestamp.h"
}

#include "cron_expr.h"

/*
 * The first instant after the minute containing `from` whose wall-clock
 * minute in the TimeZone setting matches; -infinity when there is none
 * within the search bound.
 */
TimestampTz cron_next_run(const CronSchedule *schedule, TimestampTz from);
