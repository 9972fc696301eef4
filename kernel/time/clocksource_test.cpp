// Conversion factors of clock sources and clock event devices, and the
// programming of a clock event device.
#include <gtest/gtest.h>
#include <host_shim.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/timekeeping.h>

// Checks two pieces of time arithmetic against known frequencies: the mult and shift factors that
// turn clock source counts into nanoseconds, and the tick deltas written to a clock event device.
// The source tests derive factors directly, through registration, or read them from the jiffies
// source. The device tests use stub set_next_event callbacks, one that accepts and records the
// ticks and one that always refuses, so clamping and retrying can be seen without hardware.
TEST(ClocksourceMath, MultShiftKeepsPrecisionAndRange)
{
    struct Case {
        u32 from, to, maxsec;
    } cases[] = {{62500000, 1000000000, 600}, {24000000, 1000000000, 600}, {1000000000, 1000000000, 4},
                 {32768, 1000000000, 600}, {100, 1000000000, 3600}};
    for (const auto &c : cases) {
        u32 mult, shift;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        // One second of counts converts to one second within a part in 10^6.
        u64 ns = ((u64)c.from * mult) >> shift;
        // With a target of 1000000000 the tolerance works out at 1001 ns for each case, whatever
        // the source frequency.
        EXPECT_NEAR((double)ns, (double)c.to, c.to / 1e6 + 1) << c.from;
        // maxsec seconds of counts do not overflow the product.
        EXPECT_LT((unsigned __int128)c.maxsec * c.from * mult, (unsigned __int128)1 << 64) << c.from;
    }
}

TEST(ClocksourceMath, RegistrationComputesLimitsAndMessage)
{
    // Both objects are static: the read lambda has no captures, so it can only reach a static
    // counter, and the source is still registered when the test returns.
    static u64 counter;
    static clocksource_record cs = {
        .read = [](clocksource_record *) { return counter; },
        .mask = CLOCKSOURCE_MASK(56),
        .name = "arch_sys_counter_test",
        .rating = 50,
        .vdso_clock_mode = 7,
    };
    host_printk_clear();
    ASSERT_EQ(__clocksource_register_scale(&cs, 1, 62500000), 0);
    // The product is taken in 64 bits, since mult * 11 no longer fits 32 bits once mult passes
    // about 390 million.
    EXPECT_EQ(cs.maxadj, (u32)((u64)cs.mult * 11 / 100));
    EXPECT_EQ(cs.uncertainty_margin, 200000u);
    EXPECT_LE(cs.max_cycles, cs.mask);
    // The expected line is built from the fields that registration filled in, so this checks the
    // message against the source and not against fixed numbers.
    char want[200];
    snprintf(want, sizeof want, "clocksource: arch_sys_counter_test: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
             (unsigned long long)cs.mask, (unsigned long long)cs.max_cycles, (long long)cs.max_idle_ns);
    std::string out = host_printk_output();
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("registered with invalid VDSO mode 7. Disabling VDSO support."), std::string::npos);
    EXPECT_EQ(cs.vdso_clock_mode, VDSO_CLOCKMODE_NONE);
    char names[256];
    clocksource_available(names, sizeof names);
    EXPECT_NE(std::string(names).find("arch_sys_counter_test"), std::string::npos);
}

// mult >> shift gives the length of one count: 0x98968000 >> 8 is 10000000 ns, so a jiffy here
// lasts 10 ms.
TEST(ClocksourceMath, JiffiesSourceFixedValues)
{
    EXPECT_EQ(clocksource_jiffies.mult, 0x98968000u);
    EXPECT_EQ(clocksource_jiffies.shift, 8u);
    EXPECT_EQ(clocksource_jiffies.mask, 0xffffffffULL);
    EXPECT_EQ(clocksource_jiffies.rating, 1);
}

namespace {

int refuse(unsigned long, clock_event_device *) { return -62; }
unsigned long last_ticks;
int accept(unsigned long t, clock_event_device *)
{
    last_ticks = t;
    return 0;
}

// The device starts in the oneshot state, so programming it reaches the given callback. Its limits
// are in ticks; clockevents_config derives the nanosecond limits from them.
clock_event_device make_dev(int (*next)(unsigned long, clock_event_device *))
{
    clock_event_device d{};
    d.name = "test";
    d.features = CLOCK_EVT_FEAT_ONESHOT;
    d.set_next_event = next;
    d.min_delta_ticks = 0xf;
    d.max_delta_ticks = 0x7fffffff;
    d.state_use_accessors = CLOCK_EVT_STATE_ONESHOT;
    return d;
}

} // namespace

TEST(ClockeventsTest, DeltaLimits)
{
    clock_event_device d = make_dev(accept);
    clockevents_config(&d, 62500000);
    EXPECT_EQ(d.min_delta_ns, 1000u); // 15 ticks are 240 ns: never below 1 us
    // At 62.5 MHz a tick lasts 16 ns, so the longest programmable delta is about 34.36 s.
    EXPECT_NEAR((double)d.max_delta_ns, 0x7fffffff * 16.0, 32.0);
    EXPECT_GE(clockevent_delta2ns(0x7fffffff, &d) + 16, d.max_delta_ns);
}

TEST(ClockeventsTest, ProgrammingClampsAndRetries)
{
    timekeeping_init();
    clock_event_device d = make_dev(accept);
    clockevents_config(&d, 62500000);
    ktime_t now = ktime_get();
    EXPECT_EQ(clockevents_program_event(&d, now + 1000000, false), 0);
    // 1000000 ns at 16 ns per tick is 62500 ticks.
    EXPECT_NEAR((double)last_ticks, 62500.0, 1.0);
    EXPECT_EQ(d.next_event, now + 1000000);
    // This asks for 100000 s, far beyond the 34.36 s the device can count.
    EXPECT_EQ(clockevents_program_event(&d, now + 10 * NSEC_PER_SEC * 10000LL, false), 0);
    EXPECT_NEAR((double)last_ticks, (double)0x7fffffff, 2.0); // clamped to the maximum
    EXPECT_EQ(clockevents_program_event(&d, -1, false), -62);
    EXPECT_EQ(clockevents_program_event(&d, now - 5, false), -62); // in the past, not forced

    clock_event_device r = make_dev(refuse);
    clockevents_config(&r, 62500000);
    // Forced programming keeps trying a refusing device, and the count of 10 shows where it gives
    // up. The unforced call below fails without adding to that count.
    EXPECT_EQ(clockevents_program_event(&r, ktime_get() + 5000, true), -62);
    EXPECT_EQ(r.retries, 10u);
    EXPECT_EQ(clockevents_program_event(&r, ktime_get() + 5000, false), -62);
    EXPECT_EQ(r.retries, 10u);
    // A shut-down device accepts anything.
    r.state_use_accessors = CLOCK_EVT_STATE_SHUTDOWN;
    EXPECT_EQ(clockevents_program_event(&r, ktime_get() + 5000, true), 0);
}
