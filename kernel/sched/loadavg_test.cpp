// Load-average arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include <kavro/loadavg.h>

namespace {

// Checks the fixed-point load arithmetic from a single sample up to the global update, using exact
// integers where rounding is predictable and tolerances where it accumulates. The last test drives
// shared globals, so each of its calls builds on the state left by the one before.
TEST(LoadAvg, OneSampleFromZeroRoundsUpWhileRising)
{
    EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), 164ul);
    // Falling: no rounding up.
    EXPECT_EQ(calc_load(2048, EXP_1, 0), 2048ul * 1884 / 2048);
    EXPECT_EQ(calc_load(FIXED_1, EXP_1, FIXED_1), FIXED_1);
}

TEST(LoadAvg, ConvergesToTheActiveCount)
{
    const struct {
        unsigned long exp;
        int samples;
    } rows[] = {{EXP_1, 200}, {EXP_5, 1000}, {EXP_15, 3000}};
    for (auto &r : rows) {
        unsigned long a = 0;
        for (int i = 0; i < r.samples; i++)
            a = calc_load(a, r.exp, FIXED_1);
        // Exact equality depends on rounding up while rising; plain truncation would stall just
        // below FIXED_1.
        EXPECT_EQ(a, FIXED_1) << r.exp;
        for (int i = 0; i < r.samples; i++)
            a = calc_load(a, r.exp, 0);
        EXPECT_LE(a, 1ul) << r.exp;
    }
}

TEST(LoadAvg, CatchUpMatchesRepeatedSamples)
{
    // Against the exact decay; the step-by-step form loses a little at
    // each truncation, the catch-up form rounds once per squaring.
    for (unsigned n : {1u, 2u, 5u, 12u, 60u}) {
        // 2014/2048 is the decay per sample for EXP_5, so one sample takes 1500 to about 1475.1.
        double exact = 1500.0 * std::pow(2014.0 / 2048.0, n);
        unsigned long at_once = calc_load_n(1500, EXP_5, 0, n);
        EXPECT_NEAR((double)at_once, exact, 2.0 + exact * 0.01) << n;
        unsigned long step = 1500;
        for (unsigned i = 0; i < n; i++)
            step = calc_load(step, EXP_5, 0);
        // One-sided, because truncating at each step can only push the repeated form lower.
        EXPECT_LE(step, at_once + 1) << n;
    }
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 0), FIXED_1);
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 1), EXP_1);
}

TEST(LoadAvg, FoldActiveGivesTheChange)
{
    long prev = 0;
    EXPECT_EQ(calc_load_fold_active(3, 1, &prev), 4);
    EXPECT_EQ(prev, 4);
    EXPECT_EQ(calc_load_fold_active(3, 1, &prev), 0);
    // The two counts now sum to 1 and prev held 4, hence -3.
    EXPECT_EQ(calc_load_fold_active(1, 0, &prev), -3);
    EXPECT_EQ(prev, 1);
}

TEST(LoadAvg, GlobalUpdateWaitsTenTicksAndTreatsNegativeAsZero)
{
    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    calc_load_update = 1000;
    calc_load_tasks = 1;
    calc_global_load_at(1009);
    EXPECT_EQ(avenrun[0], 0ul) << "before the CPUs had time to sample";
    calc_global_load_at(1010);
    EXPECT_EQ(avenrun[0], 164ul);
    EXPECT_EQ(calc_load_update, 1000ul + LOAD_FREQ);
    // Transiently negative: counted as no tasks.
    calc_load_tasks = -2;
    // With no tasks the load only decays: 164 * 1884 / 2048 truncates to 150.
    calc_global_load_at(1000 + LOAD_FREQ + 10);
    EXPECT_EQ(avenrun[0], 164ul * 1884 / 2048);
    // Three missed periods at once.
    calc_load_tasks = 2;
    unsigned long before = calc_load_update;
    // The periods due at before, before + LOAD_FREQ and before + 2 * LOAD_FREQ have all passed
    // their ten-tick wait here.
    calc_global_load_at(before + 10 + 2 * LOAD_FREQ);
    EXPECT_EQ(calc_load_update, before + 3 * LOAD_FREQ);
    unsigned long loads[3];
    get_avenrun(loads, FIXED_1 / 200, 0);
    EXPECT_EQ(loads[0], avenrun[0] + FIXED_1 / 200);
    EXPECT_GT(avenrun[0], 164ul);
}

} // namespace
