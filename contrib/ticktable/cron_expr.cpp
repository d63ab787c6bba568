/*
 * cron_expr.cpp: parsing of five-field cron expressions and the next-run
 * search over local wall-clock minutes.
 *
 * Must never read past the input, never loop without bound and never cut an
 * over-long expression: a cut expression would schedule something the user
 * did not write.
 */
#include "cron_expr.h"

#include <cstring>

namespace {

bool
is_field_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads an unsigned digit string; values past any field's range stay out of range. */
bool
parse_number(const char **p, int *out)
{
    const char *s = *p;
    long        v = 0;

    if (!is_digit(*s))
        return false;
    while (is_digit(*s))
    {
        if (v < 100000)
            v = v * 10 + (*s - '0');
        s++;
    }
    *p = s;
    *out = (int) v;
    return true;
}

void
set_range(bool *flags, int lo, int first, int last, int step)
{
    for (int v = first; v <= last; v += step)
        flags[v - lo] = true;
}

bool
is_leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int
days_in_month(int y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

/* Carries overflowing fields upward so that every tested date is real. */
void
normalize(CronLocal *t)
{
    if (t->minute >= 60)
    {
        t->minute = 0;
        t->hour++;
    }
    if (t->hour >= 24)
    {
        t->hour = 0;
        t->day++;
    }
    if (t->month > 12)
    {
        t->month = 1;
        t->year++;
    }
    if (t->day > days_in_month(t->year, t->month))
    {
        t->day = 1;
        t->month++;
        if (t->month > 12)
        {
            t->month = 1;
            t->year++;
        }
    }
}

void
next_day(CronLocal *t)
{
    t->day++;
    t->hour = 0;
    t->minute = 0;
}

} // namespace

int
cron_day_of_week(int year, int month, int day)
{
    /* days since 1970-01-01 (a Thursday) by the civil-from-days inverse */
    int         y = month <= 2 ? year - 1 : year;
    long        era = (y >= 0 ? y : y - 399) / 400;
    long        yoe = y - era * 400;
    long        doy = (153L * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long        doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long        days = era * 146097 + doe - 719468;
    long        wd = (days + 4) % 7;

    return (int) (wd < 0 ? wd + 7 : wd);
}

bool
parse_field(bool *flags, int size, int lo, int hi, const char *text)
{
    const char *p = text;

    memset(flags, 0, sizeof(bool) * size);
    for (;;)
    {
        int         first, last, step = 1;

        while (is_field_space(*p))
            p++;
        if (*p == '*')
        {
            p++;
            first = lo;
            last = hi;
            if (*p == '/')
            {
                p++;
                if (!parse_number(&p, &step))
                    return false;
            }
        }
        else
        {
            if (!parse_number(&p, &first))
                return false;
            last = first;
            if (*p == '-')
            {
                p++;
                if (!parse_number(&p, &last))
                    return false;
                if (*p == '/')
                {
                    p++;
                    if (!parse_number(&p, &step))
                        return false;
                }
            }
            else if (*p == '/')
            {
                p++;
                if (!parse_number(&p, &step))
                    return false;
                last = hi;
            }
        }
        if (first < lo || last > hi || first > last || step < 1 || last - lo >= size)
            return false;
        set_range(flags, lo, first, last, step);
        while (is_field_space(*p))
            p++;
        if (*p == '\0')
            return true;
        if (*p != ',')
            return false;
        p++;
        /* a comma that ends the field is accepted; an empty element elsewhere is not */
        const char *rest = p;

        while (is_field_space(*rest))
            rest++;
        if (*rest == '\0')
            return true;
    }
}

bool
cron_parse(const char *expr, CronSchedule *s)
{
    char        buf[CRON_MAX_EXPR + 1];
    char       *fields[5];
    int         nfields = 0;
    size_t      len;

    if (expr == nullptr || s == nullptr)
        return false;
    len = strlen(expr);
    if (len > (size_t) CRON_MAX_EXPR)
        return false;
    memcpy(buf, expr, len + 1);

    for (char *p = buf; *p && nfields < 5;)
    {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        fields[nfields++] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = '\0';
    }
    if (nfields < 5)
        return false;

    if (!parse_field(s->minute, 60, 0, 59, fields[0]) ||
        !parse_field(s->hour, 24, 0, 23, fields[1]) ||
        !parse_field(s->dom, 31, 1, 31, fields[2]) ||
        !parse_field(s->month, 12, 1, 12, fields[3]))
        return false;

    /* a 7 standing alone (no digit on either side) names Sunday too */
    char        dow[CRON_MAX_DOW_FIELD + 1];
    size_t      dlen = strlen(fields[4]);

    if (dlen > (size_t) CRON_MAX_DOW_FIELD)
        return false;
    memcpy(dow, fields[4], dlen + 1);
    for (size_t i = 0; i < dlen; i++)
        if (dow[i] == '7' && (i == 0 || !is_digit(dow[i - 1])) &&
            (i + 1 >= dlen || !is_digit(dow[i + 1])))
            dow[i] = '0';
    return parse_field(s->dow, 7, 0, 6, dow);
}

bool
cron_next_local(const CronSchedule *s, CronLocal *t)
{
    t->minute++;
    normalize(t);
    for (long steps = 0; steps < CRON_MAX_STEPS; steps++)
    {
        if (!s->month[t->month - 1])
        {
            t->month++;
            t->day = 1;
            t->hour = 0;
            t->minute = 0;
        }
        else if (!s->dom[t->day - 1] ||
                 !s->dow[cron_day_of_week(t->year, t->month, t->day)])
            next_day(t);
        else if (!s->hour[t->hour])
        {
            t->hour++;
            t->minute = 0;
        }
        else if (!s->minute[t->minute])
            t->minute++;
        else
            return true;
        normalize(t);
    }
    return false;
}
