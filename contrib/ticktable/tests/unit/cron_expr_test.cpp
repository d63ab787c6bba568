/*
 * cron_expr_test.cpp: the cron grammar's accepted and refused forms, the
 * flag sets they give, and next-run searches over wall-clock minutes whose
 * answers follow from the calendar (the wider comparison against croniter
 * runs in the integration tests, through the server's time zones).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../cron_expr.h"

namespace {

std::vector<int>
set_of(const bool *flags, int size, int lo)
{
    std::vector<int> v;

    for (int i = 0; i < size; i++)
        if (flags[i])
            v.push_back(i + lo);
    return v;
}

CronLocal
next(const char *expr, CronLocal from)
{
    CronSchedule s;

    EXPECT_TRUE(cron_parse(expr, &s)) << expr;
    EXPECT_TRUE(cron_next_local(&s, &from)) << expr;
    return from;
}

std::string
str(const CronLocal &t)
{
    char        b[64];

    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return b;
}

} // namespace

TEST(CronParse, ValidityTable)
{
    struct
    {
        const char *expr;
        bool        ok;
    }           cases[] = {
        {"* * * * *", true},
        {"60 * * * *", false},
        {"* 24 * * *", false},
        {"* * 0 * *", false},
        {"* * * 13 *", false},
        {"* * * * 8", false},
        {"*/0 * * * *", false},
        {"1-0 * * * *", false},
        {"JAN * * * *", false},
        {"* * * *", false},
        {"1, * * * *", true},
        {",1 * * * *", false},
        {"1,,2 * * * *", false},
        {"0 0 * * 7", true},
        {"0 0 * * */7", false},
        {"0 0 * * 5-7", false},
        {"0 0 * * 7/2", true},
        {"0 0 * * * extra", true},
        {"*5 * * * *", false},
        {"5x * * * *", false},
        {"? * * * *", false},
        {"L * * * *", false},
        {"-1 * * * *", false},
        {"+1 * * * *", false},
        {"1#2 * * * *", false},
        {"  \t0\t\t0   * * *  ", true},
        {"0\n,\v5\r * * * *", true},
        {"0 0 1-31/ * *", false},
        {"0 0 * 1- *", false},
        {"99999999999999999999 * * * *", false},
        {"", false},
    };

    for (const auto &c : cases)
    {
        CronSchedule s;

        EXPECT_EQ(cron_parse(c.expr, &s), c.ok) << '"' << c.expr << '"';
    }
    EXPECT_FALSE(cron_parse(nullptr, nullptr));
}

TEST(CronParse, FlagSets)
{
    CronSchedule s;

    ASSERT_TRUE(cron_parse("*/15 9-17/4 * * 1-5", &s));
    EXPECT_EQ(set_of(s.minute, 60, 0), (std::vector<int>{0, 15, 30, 45}));
    EXPECT_EQ(set_of(s.hour, 24, 0), (std::vector<int>{9, 13, 17}));
    EXPECT_EQ(set_of(s.dow, 7, 0), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(set_of(s.dom, 31, 1).size(), 31u);

    ASSERT_TRUE(cron_parse("5/20 * * * *", &s));
    EXPECT_EQ(set_of(s.minute, 60, 0), (std::vector<int>{5, 25, 45}));
    ASSERT_TRUE(cron_parse("10-10/5 * * * *", &s));
    EXPECT_EQ(set_of(s.minute, 60, 0), (std::vector<int>{10}));
    ASSERT_TRUE(cron_parse("0 0 1,15,31 2-12/5 0,7", &s));
    EXPECT_EQ(set_of(s.dom, 31, 1), (std::vector<int>{1, 15, 31}));
    EXPECT_EQ(set_of(s.month, 12, 1), (std::vector<int>{2, 7, 12}));
    EXPECT_EQ(set_of(s.dow, 7, 0), (std::vector<int>{0}));
    ASSERT_TRUE(cron_parse("0 0 * * 7/2", &s));
    EXPECT_EQ(set_of(s.dow, 7, 0), (std::vector<int>{0, 2, 4, 6}));
    /* a 7 inside a longer number is not Sunday: 17 is out of range */
    EXPECT_FALSE(cron_parse("0 0 * * 17", &s));
}

TEST(CronParse, OverLongInputIsRefusedNotCut)
{
    CronSchedule s;
    /* the first 255 bytes alone would be a valid expression */
    std::string e = "0 0 * * *" + std::string(246, ' ');

    ASSERT_EQ(e.size(), 255u);
    EXPECT_TRUE(cron_parse(e.c_str(), &s));
    EXPECT_FALSE(cron_parse((e + "x").c_str(), &s));
    /* a day-of-week field past 63 bytes: its first 63 bytes would parse */
    std::string dow = "1,2,3,4,5,6,0,1,2,3,4,5,6,0,1,2,3,4,5,6,0,1,2,3,4,5,6,0,1,2,3,4";

    ASSERT_EQ(dow.size(), 63u);
    EXPECT_TRUE(cron_parse(("0 0 * * " + dow).c_str(), &s));
    EXPECT_FALSE(cron_parse(("0 0 * * " + dow + ",5").c_str(), &s));
}

TEST(CronNext, CalendarTable)
{
    struct
    {
        const char *expr;
        CronLocal   from;
        const char *want;
    }           cases[] = {
        {"* * * * *", {2026, 3, 1, 10, 15}, "2026-03-01 10:16"},
        {"0 0 31 * *", {2026, 4, 30, 23, 59}, "2026-05-31 00:00"},
        {"0 0 29 2 *", {2025, 3, 1, 0, 0}, "2028-02-29 00:00"},
        /* AND of the day fields: the next Friday the 13th after 2026-01-01 */
        {"0 12 13 * 5", {2026, 1, 1, 0, 0}, "2026-02-13 12:00"},
        {"0 12 13 * 5", {2026, 2, 13, 12, 0}, "2026-03-13 12:00"},
        {"59 23 31 12 *", {2026, 12, 31, 23, 58}, "2026-12-31 23:59"},
        {"0 0 1 1 *", {2026, 12, 31, 23, 59}, "2027-01-01 00:00"},
        {"*/15 9-17/4 * * 1-5", {2026, 3, 6, 17, 45}, "2026-03-09 09:00"},
        {"0 0 * * 0", {2026, 3, 1, 0, 0}, "2026-03-08 00:00"},
    };

    for (const auto &c : cases)
        EXPECT_EQ(str(next(c.expr, c.from)), c.want) << c.expr;
}

TEST(CronNext, NeverMatchingScheduleEndsWithinTheBound)
{
    CronSchedule s;
    CronLocal   t = {2025, 1, 1, 0, 0};

    ASSERT_TRUE(cron_parse("0 0 30 2 *", &s));
    EXPECT_FALSE(cron_next_local(&s, &t));
}

TEST(CronNext, DayOfWeekAgreesWithKnownDates)
{
    EXPECT_EQ(cron_day_of_week(1970, 1, 1), 4);
    EXPECT_EQ(cron_day_of_week(2000, 2, 29), 2);
    EXPECT_EQ(cron_day_of_week(2026, 12, 17), 4);
    EXPECT_EQ(cron_day_of_week(1969, 12, 31), 3);
    EXPECT_EQ(cron_day_of_week(2100, 3, 1), 1);
}
