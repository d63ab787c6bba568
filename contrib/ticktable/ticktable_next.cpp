/*
 * ticktable_next.cpp: next-run instants in the TimeZone setting.
 *
 * Must never return an instant at or before the starting point, whatever a
 * daylight-saving change does to the wall clock: the scheduler's windows rely
 * on it to run a job at most once per matching minute.
 */
extern "C" {
#include "postgres.h"
#include "pgtime.h"
#include "utils/datetime.h"
#include "utils/timestamp.h"
}

#include "ticktable.h"

TimestampTz
cron_next_run(const CronSchedule *schedule, TimestampTz from)
{
    struct pg_tm tm;
    fsec_t      fsec;
    int         tz;
    TimestampTz result;
    TimestampTz nobegin;

    TIMESTAMP_NOBEGIN(nobegin);
    if (TIMESTAMP_NOT_FINITE(from) ||
        timestamp2tm(from, &tz, &tm, &fsec, NULL, NULL) != 0)
        return nobegin;

    CronLocal   t = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min};

    /*
     * The wall clock is searched; each local minute becomes an instant with
     * the zone's offset for it, as the server reads a local time. In the hour
     * a fall-back repeats that can lie before `from`: keep searching then.
     */
    for (int tries = 0; tries < 120; tries++)
    {
        if (!cron_next_local(schedule, &t))
            return nobegin;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = t.year;
        tm.tm_mon = t.month;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tz = DetermineTimeZoneOffset(&tm, session_timezone);
        if (tm2timestamp(&tm, 0, &tz, &result) != 0)
            return nobegin;
        if (result > from)
            return result;
    }
    return nobegin;
}

