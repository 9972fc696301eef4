// The split of run time into user and system time: the tick's charge and
// the reports' proportional, never-backwards split.
#include <gtest/gtest.h>

#include <kavro/jiffies.h>

#include "sched.h"

namespace {

TEST(Cputime, TickSamplesTheModeItInterrupted)
{
    task_struct t{};
    t.se.sum_exec_runtime = 7000000;
    account_process_tick(&t, true);
    EXPECT_EQ(t.utime, 7000000u);
    EXPECT_EQ(t.stime, 0u);
    t.se.sum_exec_runtime += 3000000;
    account_process_tick(&t, false);
    EXPECT_EQ(t.utime, 7000000u);
    EXPECT_EQ(t.stime, 3000000u);
    // Nothing ran since: no sample.
    account_process_tick(&t, true);
    EXPECT_EQ(t.utime + t.stime, 10000000u);
    // A user task's class charges wait for the tick.
    account_exec_runtime(&t, 500);
    EXPECT_EQ(t.utime + t.stime, 10000000u);
    // A long stretch since the last sample counts as one tick.
    t.se.sum_exec_runtime += 80000000;
    account_process_tick(&t, false);
    EXPECT_EQ(t.stime, 3000000u + TICK_NSEC);
    t.se.sum_exec_runtime += 1000;
    account_process_tick(&t, true);
    EXPECT_EQ(t.utime, 7001000u);
}

TEST(Cputime, KernelThreadsAreSystemTimeAtOnce)
{
    task_struct k{};
    k.flags = PF_KTHREAD;
    account_exec_runtime(&k, 4000);
    k.se.sum_exec_runtime = 4000;
    account_process_tick(&k, true);
    EXPECT_EQ(k.stime, 4000u);
    EXPECT_EQ(k.utime, 0u);
}

TEST(Cputime, ReportsSplitTheExactTotalByTheSamples)
{
    struct {
        u64 rtime, ut, st, want_ut, want_st;
    } cases[] = {
        {1000, 0, 0, 1000, 0},          // no samples yet: user time
        {1000, 0, 30, 0, 1000},         // only system samples
        {1000, 30, 10, 750, 250},       // 3:1
        {1010, 300, 700, 303, 707},     // the unsampled rest goes by the ratio
        // Totals beyond 32 bits and samples whose product would overflow.
        {6000000000000ull, 4000000000000ull, 2000000000000ull, 4000000000000ull, 2000000000000ull},
    };
    for (auto &c : cases) {
        u64 pu = 0, ps = 0, u, s;
        cputime_adjust(c.rtime, c.ut, c.st, &pu, &ps, &u, &s);
        EXPECT_EQ(u, c.want_ut) << c.rtime << " " << c.ut << ":" << c.st;
        EXPECT_EQ(s, c.want_st) << c.rtime << " " << c.ut << ":" << c.st;
        EXPECT_EQ(u + s, c.rtime);
    }
}

TEST(Cputime, ReportsNeverGoBack)
{
    u64 pu = 0, ps = 0, u, s;
    // Short-lived with no sample: all of it is user time.
    cputime_adjust(5000000, 0, 0, &pu, &ps, &u, &s);
    EXPECT_EQ(u, 5000000u);
    // Then a system sample takes all that had run: the user part shown
    // stays, system time gets the growth.
    cputime_adjust(6000000, 0, 6000000, &pu, &ps, &u, &s);
    EXPECT_EQ(u, 5000000u);
    EXPECT_EQ(s, 1000000u);
    // A later user sample cannot take system time back.
    cputime_adjust(9000000, 9000000, 0, &pu, &ps, &u, &s);
    EXPECT_EQ(s, 1000000u);
    EXPECT_EQ(u, 8000000u);
    // A total that did not grow repeats the last report.
    cputime_adjust(9000000, 1, 1, &pu, &ps, &u, &s);
    EXPECT_EQ(u, 8000000u);
    EXPECT_EQ(s, 1000000u);
}

} // namespace
