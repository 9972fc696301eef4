// The arithmetic of the CPU-time interval timers (charges, reloads, the
// user's readings) and the rules of I/O priority values.
#include <kavro/cpu_itimer.h>
#include <kavro/ioprio.h>

#include <gtest/gtest.h>

namespace {

// Checks two sets of kernel rules with fixed cases, using no clock and no running task. The timer
// tests build a cpu_itimer through armed(), charge it with nanoseconds of CPU time, and check the
// expiry result and what is left; users set and read the same timer in seconds and microseconds.
// The I/O priority tests call functions that work on plain integers, so they need no setup. Tables
// print the failing input, which identifies the row.
cpu_itimer armed(s32 value_sec, s32 value_usec, s32 interval_sec, s32 interval_usec)
{
    // The initializer puts the interval pair before the value pair, the reverse of this helper's
    // parameters.
    itimerval32 v = {interval_sec, interval_usec, value_sec, value_usec};
    cpu_itimer t = {};
    cpu_itimer_set(&t, &v);
    return t;
}

TEST(CpuItimer, ChargesRunTheValueDown)
{
    cpu_itimer t = armed(0, 300000, 0, 200000);
    // 300 ms minus 100 ms leaves 200 ms, and the zero charge that follows must neither expire the
    // timer nor change what is left.
    EXPECT_FALSE(cpu_itimer_charge(&t, 100000000));
    EXPECT_EQ(t.left, 200000000u);
    EXPECT_FALSE(cpu_itimer_charge(&t, 0));
    EXPECT_EQ(t.left, 200000000u);
    // Reaching the value exactly expires it, with a full interval next.
    EXPECT_TRUE(cpu_itimer_charge(&t, 200000000));
    EXPECT_EQ(t.left, 200000000u);
}

TEST(CpuItimer, ReloadKeepsThePhase)
{
    // The expected remainder is the interval minus the overshoot modulo the interval. A charge of
    // 650 ms overshoots by 450 ms, 450 mod 200 is 50, and 200 - 50 leaves 150 ms.
    struct {
        u64 charge;
        u64 left_after;
    } cases[] = {
        // Expiries due at 200, 400, 600, 800 ms of CPU time: the next
        // one after the charge.
        {250000000, 150000000}, // 50 ms late: due at 400
        {650000000, 150000000}, // more than two intervals late: once, due at 800
        {600000000, 200000000}, // a whole number of intervals late: due at 800
    };
    for (auto &c : cases) {
        cpu_itimer t = armed(0, 200000, 0, 200000);
        EXPECT_TRUE(cpu_itimer_charge(&t, c.charge)) << c.charge;
        EXPECT_EQ(t.left, c.left_after) << c.charge;
        EXPECT_EQ(t.incr, 200000000u);
    }
}

TEST(CpuItimer, OneShotDisarms)
{
    cpu_itimer t = armed(0, 1000, 0, 0);
    EXPECT_TRUE(cpu_itimer_charge(&t, 5000000));
    EXPECT_EQ(t.left, 0u);
    // A disarmed timer never expires.
    EXPECT_FALSE(cpu_itimer_charge(&t, 5000000000ull));
    // An interval without a value does not arm the timer: left starts at 0 although the interval
    // is one second.
    cpu_itimer off = armed(0, 0, 1, 0);
    EXPECT_EQ(off.left, 0u);
    EXPECT_FALSE(cpu_itimer_charge(&off, 5000000000ull));
}

TEST(CpuItimer, ReadingsInMicroseconds)
{
    cpu_itimer t = armed(2, 500000, 1, 250);
    itimerval32 v = {};
    cpu_itimer_get(&t, &v);
    EXPECT_EQ(v.value_sec, 2);
    EXPECT_EQ(v.value_usec, 500000);
    EXPECT_EQ(v.interval_sec, 1);
    EXPECT_EQ(v.interval_usec, 250);
    // Less than a microsecond left reads as one, never as disarmed.
    t.left = 400;
    cpu_itimer_get(&t, &v);
    EXPECT_EQ(v.value_sec, 0);
    EXPECT_EQ(v.value_usec, 1);
    // Rounding up must carry into the seconds: 1999999999 ns becomes 2000000 us, which reads as 2
    // s and 0 us, not 1 s and 1000000 us.
    t.left = 1999999999;
    cpu_itimer_get(&t, &v);
    EXPECT_EQ(v.value_sec, 2);
    EXPECT_EQ(v.value_usec, 0);
    // The largest setting does not wrap.
    cpu_itimer big = armed(0x7fffffff, 999999, 0, 0);
    EXPECT_EQ(big.left, 0x7fffffffull * 1000000000ull + 999999000ull);
    cpu_itimer_get(&big, &v);
    EXPECT_EQ(v.value_sec, 0x7fffffff);
    EXPECT_EQ(v.value_usec, 999999);
}

TEST(CpuItimer, Validity)
{
    // Rows list interval seconds, interval microseconds, value seconds, value microseconds.
    // Microseconds must lie in 0..999999 and seconds must not be negative, in both pairs; all
    // zeros is valid.
    struct {
        itimerval32 v;
        bool ok;
    } cases[] = {
        {{0, 0, 0, 0}, true},       {{0, 999999, 5, 999999}, true}, {{0, 1000000, 0, 0}, false},
        {{0, 0, 0, 1000000}, false}, {{-1, 0, 0, 0}, false},         {{0, 0, -1, 0}, false},
        {{0, -1, 0, 0}, false},      {{0, 0, 0, -1}, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(itimerval32_valid(&c.v), c.ok)
            << c.v.interval_sec << " " << c.v.interval_usec << " " << c.v.value_sec << " " << c.v.value_usec;
}

TEST(Ioprio, Values)
{
    // The real-time and best-effort classes take levels 0 to 7, no class takes level 0 alone, and
    // the idle class accepts a nonzero level. Bits above the low 16 must cause rejection, so the
    // field is an unsigned long and they are not cut off beforehand.
    struct {
        unsigned long v;
        bool ok;
    } cases[] = {
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), true},  {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 1), false},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), true},    {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), true},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 8), false},   {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), true},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 8), false},   {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), true},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 5), true},  {IOPRIO_PRIO_VALUE(4, 0), false},
        {IOPRIO_PRIO_VALUE(7, 0), false},                 {0x10000ul | IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), false},
        {(unsigned long)-1, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(ioprio_valid(c.v), c.ok) << std::hex << c.v;
    EXPECT_TRUE(ioprio_needs_admin(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4)));
    EXPECT_FALSE(ioprio_needs_admin(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)));
    EXPECT_FALSE(ioprio_needs_admin(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0)));
}

TEST(Ioprio, RankDerivedFromNiceWhileUnset)
{
    // The levels follow (nice + 20) / 5 with integer division: -16 gives 4 / 5 = 0, -1 gives 19 /
    // 5 = 3 and 19 gives 39 / 5 = 7. The rows sit on both sides of several steps.
    struct {
        int nice;
        unsigned int level;
    } cases[] = {{-20, 0}, {-16, 0}, {-15, 1}, {-1, 3}, {0, 4}, {4, 4}, {5, 5}, {19, 7}};
    for (auto &c : cases)
        EXPECT_EQ(ioprio_effective(0, c.nice), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, c.level)) << c.nice;
    // A value set stays whatever the nice value.
    EXPECT_EQ(ioprio_effective(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), -20), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
    EXPECT_EQ(ioprio_effective(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1), 19), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1));
}

TEST(Ioprio, HighestOrder)
{
    const unsigned int rt7 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), be0 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0),
                       be3 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), idle = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
    // The class decides before the level, so the lowest real-time level beats the best best-effort
    // one. Within a class the smaller number wins, and equal values are not higher than each
    // other.
    EXPECT_TRUE(ioprio_higher(rt7, be0));
    EXPECT_TRUE(ioprio_higher(be0, be3));
    EXPECT_TRUE(ioprio_higher(be3, idle));
    EXPECT_FALSE(ioprio_higher(idle, be3));
    EXPECT_FALSE(ioprio_higher(be3, be3));
    EXPECT_FALSE(ioprio_higher(be3, rt7));
}

} // namespace
