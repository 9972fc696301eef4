// The timer wheel: bucket geometry and the ticks at which timers fire.
#include <gtest/gtest.h>
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>
#include <kavro/timer.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <host_eventually.h>

namespace {

struct Fired {
    wheel_timer t;
    std::vector<unsigned long> at;
};

void record(wheel_timer *t)
{
    auto *f = reinterpret_cast<Fired *>(t);
    f->at.push_back(jiffies);
}

class WheelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        jiffies_64 = 100000;
        init_timers();
    }
    // Advances tick by tick, expiring as the softirq would.
    void run_until(unsigned long end)
    {
        while (time_before(jiffies, end)) {
            jiffies_64 = jiffies_64 + 1;
            run_timer_base(timer_base_of(0));
        }
    }
};

} // namespace

TEST(WheelGeometry, LevelsAndBuckets)
{
    const unsigned long clk = 1000;
    struct Case {
        unsigned long delta;
        unsigned idx;
        unsigned long bucket_expiry;
    } cases[] = {
        {0, (1000 + 1) % 64, 1001},
        {62, (1062 + 1) % 64, 1063},
        {63, 64 + ((1063 + 8) >> 3) % 64, ((1063 + 8) >> 3) << 3},
        {503, 64 + ((1503 + 8) >> 3) % 64, ((1503 + 8) >> 3) << 3},
        {504, 128 + ((1504 + 64) >> 6) % 64, ((1504 + 64) >> 6) << 6},
        {4032, 192 + ((5032 + 512) >> 9) % 64, ((5032 + 512) >> 9) << 9},
        {258047, 256 + ((259047 + 4096) >> 12) % 64, ((259047 + 4096) >> 12) << 12},
        {16515072, 448 + ((16516072 + 2097152) >> 21) % 64, ((16516072 + 2097152) >> 21) << 21},
        // Beyond the cut-off the expiry is clk + 130,023,424.
        {132120576, 448 + ((1000 + 130023424 + 2097152) >> 21) % 64, ((1000 + 130023424 + 2097152) >> 21) << 21},
        {0xfffffff, 448 + ((1000 + 130023424 + 2097152) >> 21) % 64, ((1000 + 130023424 + 2097152) >> 21) << 21},
    };
    for (const auto &c : cases) {
        unsigned long be = 0;
        EXPECT_EQ(timer_calc_wheel_index(clk + c.delta, clk, &be), c.idx) << c.delta;
        EXPECT_EQ(be, c.bucket_expiry) << c.delta;
    }
    unsigned long be = 0;
    EXPECT_EQ(timer_calc_wheel_index(clk - 5, clk, &be), clk % 64); // in the past: clk's bucket
    EXPECT_EQ(be, clk);
}

TEST_F(WheelTest, FiresAtOrAfterExpiryWithinLevelGranularity)
{
    const unsigned long start = jiffies;
    struct Case {
        unsigned long delta;
        unsigned long fire_delta;
    } cases[] = {
        // Level 0: the first tick after the expiry (bucket expiry expires + 1).
        {1, 2}, {5, 6}, {62, 63},
        {63, 64},     // level 1: the next multiple of 8 at or after expiry (start is a multiple of 8)
        {70, 72},
        {600, 608},   // level 2: granularity 64
        {5000, 5472}, // level 3: granularity 512
    };
    std::vector<Fired> timers(std::size(cases));
    for (size_t i = 0; i < timers.size(); i++) {
        timer_setup(&timers[i].t, record, 0);
        EXPECT_EQ(mod_timer(&timers[i].t, start + cases[i].delta), 0);
    }
    run_until(start + 6000);
    for (size_t i = 0; i < timers.size(); i++) {
        ASSERT_EQ(timers[i].at.size(), 1u) << cases[i].delta;
        EXPECT_EQ(timers[i].at[0] - start, cases[i].fire_delta) << cases[i].delta;
        EXPECT_FALSE(timer_pending(&timers[i].t));
        EXPECT_EQ(timers[i].t.entry.next, TIMER_POISON);
    }
}

TEST_F(WheelTest, PastExpiryFiresAtNextRun)
{
    Fired f;
    timer_setup(&f.t, record, 0);
    mod_timer(&f.t, jiffies - 50);
    jiffies_64 = jiffies_64 + 1;
    run_timer_base(timer_base_of(0));
    ASSERT_EQ(f.at.size(), 1u);
}

TEST_F(WheelTest, ModifyReduceDelete)
{
    Fired f;
    timer_setup(&f.t, record, 0);
    const unsigned long start = jiffies;
    EXPECT_EQ(mod_timer(&f.t, start + 30), 0);
    EXPECT_EQ(mod_timer(&f.t, start + 30), 1); // same expiry: pending, unchanged
    EXPECT_EQ(timer_reduce(&f.t, start + 40), 1);
    EXPECT_EQ(f.t.expires, start + 30);       // a later expiry changes nothing
    EXPECT_EQ(timer_reduce(&f.t, start + 10), 1);
    EXPECT_EQ(f.t.expires, start + 10);
    EXPECT_EQ(mod_timer(&f.t, start + 20), 1);
    run_until(start + 15);
    EXPECT_TRUE(f.at.empty());
    EXPECT_EQ(del_timer(&f.t), 1);
    EXPECT_EQ(del_timer(&f.t), 0);
    EXPECT_EQ(mod_timer_pending(&f.t, start + 25), 0); // not pending: nothing
    EXPECT_FALSE(timer_pending(&f.t));
    run_until(start + 100);
    EXPECT_TRUE(f.at.empty());
    EXPECT_EQ(try_to_del_timer_sync(&f.t), 0);
}

TEST_F(WheelTest, ManyTimersInOneBucketAndRearmFromCallback)
{
    static int rearm_count;
    rearm_count = 0;
    struct Rearm {
        wheel_timer t;
    } r;
    timer_setup(&r.t, [](wheel_timer *t) {
        if (++rearm_count < 5)
            mod_timer(t, jiffies + 3);
    }, 0);
    std::vector<Fired> same(20);
    const unsigned long start = jiffies;
    for (auto &f : same) {
        timer_setup(&f.t, record, 0);
        mod_timer(&f.t, start + 7);
    }
    mod_timer(&r.t, start + 1);
    // Deleting one of the bucket's timers keeps the rest.
    del_timer(&same[3].t);
    run_until(start + 50);
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(same[i].at.size(), i == 3 ? 0u : 1u);
    EXPECT_EQ(rearm_count, 5);
    EXPECT_FALSE(timer_base_of(0)->timers_pending);
}

TEST_F(WheelTest, DeadCpuTimersMoveToCurrentCpu)
{
    Fired f;
    host_set_cpu(2);
    timer_setup(&f.t, record, 0);
    mod_timer(&f.t, jiffies + 10);
    host_set_cpu(0);
    EXPECT_EQ(f.t.flags & TIMER_CPUMASK, 2u);
    timers_dead_cpu(2);
    EXPECT_EQ(f.t.flags & TIMER_CPUMASK, 0u);
    EXPECT_TRUE(timer_pending(&f.t));
    run_until(jiffies + 20);
    EXPECT_EQ(f.at.size(), 1u);
}

// A pending signal ends an interruptible sleep, which returns the
// milliseconds it had left; without one it sleeps its time and returns 0.
// The signal is raised as its sender will: the pending word, then a wake-up
// of an interruptible sleeper.
TEST(Msleep, InterruptibleSleepEndsOnASignalWithTheTimeLeft)
{
    EXPECT_EQ(msleep_interruptible(20), 0u);

    std::atomic<task_struct *> task{nullptr};
    std::atomic<long> left{-1};
    std::thread sleeper([&] {
        get_task_struct(current);
        task = current;
        left = (long)msleep_interruptible(5000);
    });
    ASSERT_TRUE(eventually([&] { return task.load() && task_state(task.load()) == TASK_INTERRUPTIBLE; }));
    __atomic_store_n(&task.load()->sigpending, 1ul, __ATOMIC_RELAXED);
    wake_up_state(task.load(), TASK_INTERRUPTIBLE);
    ASSERT_TRUE(eventually([&] { return left.load() >= 0; }, std::chrono::milliseconds(3000)))
        << "the signal did not end the sleep";
    sleeper.join();
    EXPECT_GT(left.load(), 1000);
    EXPECT_LE(left.load(), 5010);
    put_task_struct(task.load());

    // Already pending: no sleep at all, the whole time is left.
    current->sigpending = 1;
    EXPECT_GE(msleep_interruptible(100), 100u);
    current->sigpending = 0;
}
