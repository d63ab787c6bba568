/*
 * cron_expr.h: five-field cron expressions and the search for the next
 * matching wall-clock minute.
 *
 * Pure calendar arithmetic over plain integers so that it runs unchanged in
 * frontend unit tests; turning wall-clock minutes into instants (time zones,
 * daylight-saving gaps) is the caller's business. Nothing here allocates or
 * raises errors: failure is a false result.
 */
#pragma once

struct CronSchedule
{
    bool        minute[60];
    bool        hour[24];
    bool        dom[31];        /* day 1 at index 0 */
    bool        month[12];      /* January at index 0 */
    bool        dow[7];         /* Sunday at index 0 */
};

/* A local wall-clock minute; month 1-12, day 1-31. */
struct CronLocal
{
    int         year;
    int         month;
    int         day;
    int         hour;
    int         minute;
};

/* Longest expression accepted; longer input is refused, never cut. */
constexpr int CRON_MAX_EXPR = 255;
/* Longest day-of-week field accepted. */
constexpr int CRON_MAX_DOW_FIELD = 63;
/* Search bound: two leap years of minutes. */
constexpr long CRON_MAX_STEPS = 366L * 24 * 60 * 2;

bool        cron_parse(const char *expr, CronSchedule *schedule);
bool        parse_field(bool *flags, int size, int lo, int hi, const char *text);

/*
 * Moves *t, the minute containing the starting point, to the first minute
 * strictly after it that the schedule matches; false when none lies within
 * the search bound.
 */
bool        cron_next_local(const CronSchedule *schedule, CronLocal *t);

/* Day of week (0 = Sunday) of a Gregorian date. */
int         cron_day_of_week(int year, int month, int day);
