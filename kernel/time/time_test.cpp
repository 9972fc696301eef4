// Tick conversions, saturating time arithmetic and calendar conversions.
#include <gtest/gtest.h>
#include <kavro/jiffies.h>
#include <kavro/mm_cpu.h>

// KTIME_MAX - 5 plus 5 reaches the limit by plain addition, and plus 6 is the first sum that has
// to saturate. The rows with a negative term expect ordinary addition.
TEST(KtimeTest, AddSafeSaturatesAtNever)
{
    struct Case {
        ktime_t a, b, want;
    } cases[] = {
        {1, 2, 3},
        {KTIME_MAX - 5, 5, KTIME_MAX},
        {KTIME_MAX - 5, 6, KTIME_MAX},
        {KTIME_MAX, KTIME_MAX, KTIME_MAX},
        {-10, 3, -7},             // negative terms count as 0 in the test
        {KTIME_MAX, -1, KTIME_MAX - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ktime_add_safe(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// Covers a carry, a borrow, a borrow over several seconds and a value already in range. The last
// part checks that ns_to_timespec64 follows the same rule of a non-negative nanosecond field.
TEST(KtimeTest, TimespecNormalisation)
{
    struct Case {
        s64 sec, nsec, want_sec;
        long want_nsec;
    } cases[] = {
        {1, 1500000000, 2, 500000000},
        {1, -1, 0, 999999999},
        {0, -2000000001, -3, 999999999},
        {5, 0, 5, 0},
    };
    for (const auto &c : cases) {
        timespec64 ts;
        set_normalized_timespec64(&ts, c.sec, c.nsec);
        EXPECT_EQ(ts.tv_sec, c.want_sec);
        EXPECT_EQ(ts.tv_nsec, c.want_nsec);
    }
    timespec64 ts = ns_to_timespec64(-1);
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(ts.tv_nsec, 999999999);
}

// The expected numbers hold only for 100 ticks a second, that is 10 ms a tick; another HZ needs
// new values.
TEST(JiffiesTest, Conversions)
{
    EXPECT_EQ(jiffies_to_msecs(1), 10u);
    EXPECT_EQ(jiffies_to_usecs(3), 30000u);
    struct Case {
        unsigned ms;
        unsigned long j;
    } ms_cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {1000, 100}};
    for (const auto &c : ms_cases)
        EXPECT_EQ(msecs_to_jiffies(c.ms), c.j) << c.ms;
    EXPECT_EQ(msecs_to_jiffies(0x80000000u), (unsigned long)MAX_JIFFY_OFFSET);
    EXPECT_EQ(usecs_to_jiffies(10001), 2u);
    // One nanosecond short of three ticks still counts as two, since this conversion rounds down.
    EXPECT_EQ(nsecs_to_jiffies64(29999999), 2u);
    EXPECT_EQ(jiffies64_to_nsecs(7), 70000000u);
    EXPECT_EQ(jiffies_to_clock_t(123), 123);
    timespec64 ts{2, 5};
    EXPECT_EQ(timespec64_to_jiffies(&ts), 201u); // partial ticks round up
    jiffies_to_timespec64(150, &ts);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 500000000);
}

// Each row is checked in both directions. The rows cover the epoch, a leap day in a century year,
// the last second of a leap year, the first second past a signed 32-bit count and the second
// before the epoch.
TEST(JiffiesTest, CalendarRoundTrip)
{
    struct Case {
        unsigned y, mo, d, h, mi, s;
        s64 secs;
        int wday, yday;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0, 4, 0},
        {2000, 2, 29, 12, 0, 0, 951825600, 2, 59},
        {2016, 12, 31, 23, 59, 59, 1483228799, 6, 365},
        {2038, 1, 19, 3, 14, 8, 2147483648LL, 2, 18},
        {1969, 12, 31, 23, 59, 59, -1, 3, 364},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s), c.secs);
        tm_k tm;
        time64_to_tm(c.secs, 0, &tm);
        EXPECT_EQ(tm.tm_year + 1900, (long)c.y);
        EXPECT_EQ(tm.tm_mon + 1, (int)c.mo);
        EXPECT_EQ(tm.tm_mday, (int)c.d);
        EXPECT_EQ(tm.tm_hour, (int)c.h);
        EXPECT_EQ(tm.tm_min, (int)c.mi);
        EXPECT_EQ(tm.tm_sec, (int)c.s);
        EXPECT_EQ(tm.tm_wday, c.wday);
        EXPECT_EQ(tm.tm_yday, c.yday);
    }
}

TEST(JiffiesTest, RoundToWholeSeconds)
{
    // The rounding code compares its result with the current tick, so the counter is pinned. With
    // 1000 as the present, 1010 would round to 1000, which is not in the future, and therefore
    // stays 1010.
    jiffies_64 = 1000;
    struct Case {
        unsigned long j;
        int cpu;
        bool up;
        unsigned long want;
    } cases[] = {
        {1224, 0, false, 1200}, // remainder below a quarter second: down
        {1225, 0, false, 1300},
        {1201, 0, true, 1300},
        {1010, 0, false, 1010}, // rounding into the past keeps the value
        {1218, 2, false, 1194}, // the CPU skew of 3 ticks per CPU
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu), c.want) << c.j;
    // 224 ticks from 1000 is 1224, which rounds to 1200, again 200 ticks away.
    EXPECT_EQ(__round_jiffies_relative(224, 0), 200u);
}
