// Softirq vectors, bottom-half sections and tasklets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <host_shim.h>
#include <kavro/mm_cpu.h>
#include <kavro/softirq.h>
#include <kavro/sched.h>

namespace {

std::atomic<int> block_runs{0};
void block_action(softirq_action *) { block_runs++; }
void bad_action(softirq_action *) { preempt_count_add(1); }

struct softirq_env {
    softirq_env()
    {
        softirq_init();
        open_softirq(BLOCK_SOFTIRQ, block_action);
    }
};

void env()
{
    static softirq_env e;
    (void)e;
}

TEST(Softirq, NamesInVectorOrder)
{
    const char *want[] = {"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};
    ASSERT_EQ(NR_SOFTIRQS, 10);
    for (int i = 0; i < NR_SOFTIRQS; i++)
        EXPECT_STREQ(softirq_to_name[i], want[i]);
}

TEST(Softirq, RaisedInBottomHalfSectionRunsOnEnable)
{
    env();
    int before = block_runs.load();
    local_bh_disable();
    EXPECT_TRUE(in_interrupt());
    raise_softirq(BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs.load(), before);
    local_bh_enable();
    EXPECT_EQ(block_runs.load(), before + 1);
    EXPECT_EQ(local_softirq_pending(), 0ul);
    EXPECT_EQ(preempt_count(), 0u);
}

TEST(Softirq, InterruptExitRunsPendingWork)
{
    env();
    int before = block_runs.load();
    irq_enter();
    raise_softirq_irqoff(BLOCK_SOFTIRQ);
    raise_softirq_irqoff(BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs.load(), before);
    irq_exit();
    EXPECT_EQ(block_runs.load(), before + 1) << "two raises before the run: one run";
    EXPECT_EQ(preempt_count(), 0u);
}

TEST(Softirq, HandlerThatChangesPreemptCountIsReportedAndRepaired)
{
    env();
    host_printk_clear();
    open_softirq(IRQ_POLL_SOFTIRQ, bad_action);
    irq_enter();
    raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
    irq_exit();
    open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("softirq: huh, entered softirq 5 IRQ_POLL "), std::string::npos) << log;
    EXPECT_NE(log.find("with preempt_count 00000100, exited with 00000101?"), std::string::npos) << log;
    EXPECT_EQ(preempt_count(), 0u);
}

struct tl {
    tasklet_struct t;
    std::atomic<int> runs{0};
};

TEST(Tasklet, ScheduledTwiceRunsOnceAndDisabledWaits)
{
    env();
    tl x;
    tasklet_setup(&x.t, [](tasklet_struct *t) { container_of(t, tl, t)->runs++; });
    local_bh_disable();
    tasklet_schedule(&x.t);
    tasklet_schedule(&x.t);
    local_bh_enable();
    EXPECT_EQ(x.runs.load(), 1);
    // Disabled: stays queued until enabled and the softirq runs again.
    tasklet_disable(&x.t);
    local_bh_disable();
    tasklet_schedule(&x.t);
    local_bh_enable();
    EXPECT_EQ(x.runs.load(), 1);
    tasklet_enable(&x.t);
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(x.runs.load(), 2);
    tasklet_kill(&x.t);
}

TEST(Tasklet, HiTaskletWithDataAndKillFromInterruptWarns)
{
    env();
    static std::atomic<unsigned long> got{0};
    tasklet_struct t;
    tasklet_init(&t, [](unsigned long d) { got = d; }, 77);
    local_bh_disable();
    tasklet_hi_schedule(&t);
    local_bh_enable();
    EXPECT_EQ(got.load(), 77ul);
    host_printk_clear();
    irq_enter();
    tasklet_kill(&t);
    irq_exit();
    EXPECT_NE(host_printk_output().find("softirq: Attempt to kill tasklet from interrupt\n"), std::string::npos);
}

} // namespace

extern "C" void takeover_tasklets(unsigned int cpu);

namespace {

TEST(Tasklet, TaskletsOfADeadCpuRunOnTheOneThatTookThemOver)
{
    env();
    tl x;
    tasklet_setup(&x.t, [](tasklet_struct *t) { container_of(t, tl, t)->runs++; });
    // Queued on CPU 2 and left there: disabled when its softirq ran.
    tasklet_disable(&x.t);
    host_set_cpu(2);
    local_bh_disable();
    tasklet_schedule(&x.t);
    local_bh_enable();
    host_set_cpu(0);
    tasklet_enable(&x.t);
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(x.runs.load(), 0);
    takeover_tasklets(2);
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(x.runs.load(), 1);
    // Nothing is left for CPU 2.
    host_set_cpu(2);
    local_bh_disable();
    local_bh_enable();
    host_set_cpu(0);
    EXPECT_EQ(x.runs.load(), 1);
    tasklet_kill(&x.t);
}

} // namespace
