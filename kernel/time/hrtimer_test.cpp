// High-resolution timers over a controllable clock source: expiry order,
// slack, saturation, cancel and forward.
#include <gtest/gtest.h>
#include <host_shim.h>
#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/mm_cpu.h>
#include <kavro/timekeeping.h>

#include <vector>

namespace {

// The time all these tests see, in nanoseconds. It moves only when a test changes it, so expiries
// can be checked to the nanosecond.
u64 fake_ns;
u64 fake_read(clocksource_record *) { return fake_ns; }

clocksource_record fake_cs = {
    .read = fake_read,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "fake",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

std::vector<int> order;

// The timer must stay the first member, since note() casts the timer pointer back to the whole
// struct.
struct Tagged {
    hrtimer_record t;
    int tag;
};

hrtimer_restart note(hrtimer_record *t)
{
    order.push_back(reinterpret_cast<Tagged *>(t)->tag);
    return HRTIMER_NORESTART;
}

class HrtimerTest : public ::testing::Test {
protected:
    // Runs once for the suite. At 1000000000 counts per second one count is 1 ns, so fake_ns is
    // read as nanoseconds.
    static void SetUpTestSuite()
    {
        fake_ns = 0;
        timekeeping_init();
        __clocksource_register_scale(&fake_cs, 1, 1000000000);
        clocksource_done_booting();
    }
    void SetUp() override
    {
        // Empties the queues of all CPUs, so a timer left queued by one test cannot fire in the
        // next. fake_ns is not reset, which is why tests work relative to its current value.
        hrtimers_init();
        order.clear();
    }
    // Sets the time first and then runs the queues by hand, in place of the tick.
    void advance_to(u64 ns)
    {
        fake_ns = ns;
        hrtimer_run_queues();
    }
};

} // namespace

TEST_F(HrtimerTest, FakeSourceIsCurrentAndReadsNanoseconds)
{
    ASSERT_STREQ(clocksource_current_name(), "fake");
    fake_ns = 123456789;
    ktime_t t = ktime_get();
    fake_ns = 123456789 + 1000;
    EXPECT_EQ(ktime_get() - t, 1000);
}

TEST_F(HrtimerTest, ExpiresInOrderRespectingSlack)
{
    const u64 base = fake_ns;
    // {tag, start (relative ns), slack}
    struct Case {
        int tag;
        ktime_t rel;
        u64 slack;
    } cases[] = {{1, 5000, 0}, {2, 1000, 0}, {3, 3000, 10000}, {4, 3000, 0}, {5, 20000, 0}, {6, 1000, 0}};
    // Sized once and never grown, because the queues hold pointers into its elements.
    std::vector<Tagged> timers(std::size(cases));
    for (size_t i = 0; i < timers.size(); i++) {
        hrtimer_init(&timers[i].t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        timers[i].t.function = note;
        timers[i].tag = cases[i].tag;
        hrtimer_start_range_ns(&timers[i].t, cases[i].rel, cases[i].slack, HRTIMER_MODE_REL);
        EXPECT_TRUE(hrtimer_is_queued(&timers[i].t));
    }
    // One nanosecond before the earliest expiry, so nothing may run.
    advance_to(base + 999);
    EXPECT_TRUE(order.empty());
    advance_to(base + 1000);
    EXPECT_EQ(order, (std::vector<int>{2, 6})); // equal expiries keep their start order
    // The one with slack queues by its hard expiry (13000): it waits behind
    // the timer due at 5000 although its soft expiry has passed.
    advance_to(base + 3000);
    EXPECT_EQ(order, (std::vector<int>{2, 6, 4}));
    // Tag 1 is due and leaves the queue, which brings tag 3 to the front. Its soft expiry of 3000
    // has passed, so it runs in the same pass, well before its hard expiry of 13000.
    advance_to(base + 5000);
    EXPECT_EQ(order, (std::vector<int>{2, 6, 4, 1, 3}));
    advance_to(base + 100000);
    EXPECT_EQ(order, (std::vector<int>{2, 6, 4, 1, 3, 5}));
    for (auto &t : timers)
        EXPECT_FALSE(hrtimer_active(&t.t));
}

TEST_F(HrtimerTest, RelativeStartNearMaximumSaturates)
{
    Tagged t;
    hrtimer_init(&t.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t.t.function = note;
    // Makes the current time at least 5000, so that adding KTIME_MAX - 10 to it would overflow
    // without saturation.
    fake_ns += 5000;
    hrtimer_start_range_ns(&t.t, KTIME_MAX - 10, 100, HRTIMER_MODE_REL);
    EXPECT_EQ(hrtimer_get_expires(&t.t), KTIME_MAX);
    EXPECT_EQ(hrtimer_get_softexpires(&t.t), KTIME_MAX);
    advance_to(fake_ns + 1000000000ULL);
    EXPECT_TRUE(order.empty());
    // The timer never ran, so the first cancel finds it queued and returns 1; the second finds it
    // idle and returns 0.
    EXPECT_EQ(hrtimer_cancel(&t.t), 1);
    EXPECT_EQ(hrtimer_try_to_cancel(&t.t), 0);
}

TEST_F(HrtimerTest, RestartAndForward)
{
    // Static so that the lambda can use it without a capture, which it needs in order to convert
    // to a plain function pointer.
    static int runs;
    runs = 0;
    hrtimer_record t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    t.function = [](hrtimer_record *h) {
        ++runs;
        // Forwarding works here because the timer is taken off its queue before the callback is
        // called; a queued timer would not be moved.
        hrtimer_forward(h, hrtimer_cb_get_time(h), 1000);
        return runs < 3 ? HRTIMER_RESTART : HRTIMER_NORESTART;
    };
    const u64 base = fake_ns;
    hrtimer_start(&t, (ktime_t)base + 1000, HRTIMER_MODE_ABS);
    advance_to(base + 1000);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(hrtimer_get_expires(&t), (ktime_t)base + 2000);
    // Missed periods are skipped: forward counts them.
    advance_to(base + 5500);
    // The expiry was base + 2000, so at base + 5500 the delta is 3500. Three intervals reach base
    // + 5000, and one more is needed to pass the current time. The callback runs once, not once
    // per missed period.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(hrtimer_get_expires(&t), (ktime_t)base + 6000);
    advance_to(base + 6000);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(hrtimer_active(&t));

    // The idle timer is now forwarded by hand from 1000 past 4500, which takes four steps of 1000.
    // With the expiry at 5000 the same call has nothing to do and returns 0.
    hrtimer_set_expires(&t, 1000);
    EXPECT_EQ(hrtimer_forward(&t, 4500, 1000), 4u);
    EXPECT_EQ(hrtimer_get_expires(&t), 5000);
    EXPECT_EQ(hrtimer_forward(&t, 4500, 1000), 0u);
}

TEST_F(HrtimerTest, RealTimeBaseFollowsClockChanges)
{
    Tagged t;
    t.tag = 9;
    hrtimer_init(&t.t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    t.t.function = note;
    timespec64 ts{1000, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    hrtimer_start(&t.t, ktime_set(1001, 0), HRTIMER_MODE_ABS);
    // The wall clock stands at 1000.999999999 s, one nanosecond short of the expiry.
    advance_to(fake_ns + 999999999ULL);
    EXPECT_TRUE(order.empty());
    // Stepping the wall clock forward makes it due now.
    ts = {1002, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    // Monotonic time has not moved. The timer becomes due only through the changed real-time
    // offset.
    advance_to(fake_ns);
    EXPECT_EQ(order, (std::vector<int>{9}));
    // Nanoseconds must be below 1000000000, so this value is one too large.
    timespec64 bad{1, 1000000000};
    EXPECT_EQ(do_settimeofday64(&bad), -22);
}

// Misuse goes through the warning path: the report with the source
// position and the message, the W taint and the warning count.
TEST_F(HrtimerTest, InvalidClockIdFallsBackToMonotonic)
{
    hrtimer_record t;
    host_printk_clear();
    // The count is compared with its value at the start, since earlier warnings may already have
    // raised it.
    int warned = warn_count;
    // Id 3 is within the table but has no base there, so it takes the same fallback as an id out
    // of range.
    hrtimer_init(&t, 3, HRTIMER_MODE_ABS);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_MONOTONIC);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("------------[ cut here ]------------\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: CPU: 0 PID: 0 at kernel/time/hrtimer.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid clockid 3. Using MONOTONIC\n"), std::string::npos) << log;
    EXPECT_NE(log.find("---[ end trace "), std::string::npos) << log;
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_EQ(warn_count, warned + 1);
    // A timer without a function is not started.
    hrtimer_record none;
    hrtimer_init(&none, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    host_printk_clear();
    hrtimer_start(&none, 100, HRTIMER_MODE_ABS);
    EXPECT_EQ(none.state, HRTIMER_STATE_INACTIVE);
    EXPECT_NE(host_printk_output().find("WARNING: CPU: 0 PID: 0 at kernel/time/hrtimer.cpp:"), std::string::npos);
    EXPECT_EQ(warn_count, warned + 2);
    hrtimer_init(&t, CLOCK_BOOTTIME, HRTIMER_MODE_ABS_SOFT);
    EXPECT_EQ(t.base->index, (unsigned)HRTIMER_BASE_BOOTTIME_SOFT);
}

namespace {

// Timers are bound to the CPU that initialises and starts them, so the test acts as CPU 3 first
// and then as CPU 0 to see them fire.
TEST_F(HrtimerTest, TimersOfADyingCpuMoveToAnOnlineOneAndFireThere)
{
    const u64 base = fake_ns;
    for (unsigned cpu = 0; cpu < 4; cpu++)
        mm_set_cpu_online(cpu, true);
    Tagged a{}, b{};
    host_set_cpu(3);
    for (Tagged *t : {&a, &b}) {
        hrtimer_init(&t->t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        t->t.function = note;
    }
    a.tag = 1;
    b.tag = 2;
    // The later timer is started first, so the final order shows sorting by expiry and not by
    // start.
    hrtimer_start_range_ns(&b.t, 2000, 0, HRTIMER_MODE_REL);
    hrtimer_start_range_ns(&a.t, 1000, 0, HRTIMER_MODE_REL);
    // CPU 3 goes down; CPU 0 is the first one left.
    mm_set_cpu_online(3, false);
    hrtimers_cpu_dying(3);
    host_set_cpu(0);
    EXPECT_TRUE(hrtimer_is_queued(&a.t) && hrtimer_is_queued(&b.t));
    EXPECT_EQ(a.t.base->cpu_base, hrtimer_cpu_base(0));
    EXPECT_EQ(b.t.base->cpu_base, hrtimer_cpu_base(0));
    // With its queues empty the old CPU has no next event left.
    EXPECT_EQ(hrtimer_cpu_base(3)->expires_next, KTIME_MAX);
    // Due on their new CPU, in their order.
    advance_to(base + 2000);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Puts the CPU back online, because the online state is shared with other tests.
    mm_set_cpu_online(3, true);
}

} // namespace
