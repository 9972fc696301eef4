// Run-queue selection: the class order, the fair class's sharing by weight
// and wake-up preemption, driven tick by tick without switching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "sched.h"

namespace {
u64 fake_clock;
}
extern "C" u64 sched_clock(void) { return fake_clock; }

namespace {

struct sim : ::testing::Test {
    rq *q = cpu_rq(0);
    task_struct idle{};
    std::vector<task_struct *> tasks;

    void SetUp() override
    {
        fake_clock = 1000000000ull;
        rq_init(q, 0);
        init_idle_task(&idle, 0);
        update_rq_clock(q);
    }
    void TearDown() override
    {
        for (auto *t : tasks)
            delete t;
    }
    task_struct *add(int nice)
    {
        auto *t = new task_struct{};
        sched_task_init(t, nice);
        t->cpu = 0;
        t->__state = TASK_RUNNING;
        activate_task(q, t, ENQUEUE_INITIAL);
        tasks.push_back(t);
        return t;
    }
    // Runs `ms` ticks of 1 ms, switching whenever a reschedule is asked.
    void run(int ms)
    {
        task_struct *curr = q->curr;
        if (curr == &idle || test_tsk_need_resched(curr)) {
            clear_tsk_need_resched(curr);
            q->curr = curr = pick_next_task(q, curr);
        }
        for (int i = 0; i < ms; i++) {
            fake_clock += 1000000;
            update_rq_clock(q);
            curr->sched_class->tick(q, curr, 0);
            if (test_tsk_need_resched(curr)) {
                clear_tsk_need_resched(curr);
                q->curr = curr = pick_next_task(q, curr);
            }
        }
        curr->sched_class->update_curr(q);
    }
};

TEST(NiceWeights, TableShape)
{
    EXPECT_EQ(sched_prio_to_weight[0], 88761);
    EXPECT_EQ(sched_prio_to_weight[20], 1024);
    EXPECT_EQ(sched_prio_to_weight[39], 15);
    EXPECT_EQ(sched_prio_to_wmult[0], 48388u);
    EXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
    EXPECT_EQ(sched_prio_to_wmult[39], 286331153u);
    for (int i = 0; i < 39; i++) {
        double r = (double)sched_prio_to_weight[i] / sched_prio_to_weight[i + 1];
        EXPECT_GT(r, 1.18) << i;
        EXPECT_LT(r, 1.32) << i;
        EXPECT_EQ(sched_prio_to_wmult[i], (u32)((1ull << 32) / (u64)sched_prio_to_weight[i])) << i;
    }
}

TEST(NiceWeights, DeltaScalesInverselyWithWeight)
{
    sched_entity se{};
    const struct {
        int nice;
        u64 delta;
        u64 want;
    } rows[] = {
        {0, 1000000, 1000000},
        {-20, 88761000, 1024000},
        {19, 15000, 1024000},
        {5, 3350000, 10240000},
    };
    for (auto &r : rows) {
        se.load.weight = (unsigned long)sched_prio_to_weight[r.nice + 20];
        se.load.inv_weight = sched_prio_to_wmult[r.nice + 20];
        u64 got = calc_delta_fair(r.delta, &se);
        EXPECT_NEAR((double)got, (double)r.want, (double)r.want * 1e-4) << r.nice;
    }
    // Large deltas do not overflow.
    se.load.weight = 15;
    se.load.inv_weight = sched_prio_to_wmult[39];
    EXPECT_NEAR((double)calc_delta_fair(15ull * 1000000000ull, &se), 1024e9, 1024e9 * 1e-4);
}

TEST_F(sim, EqualWeightsShareEqually)
{
    auto *a = add(0), *b = add(0), *c = add(0);
    run(3000);
    for (auto *t : {a, b, c})
        EXPECT_NEAR((double)t->se.sum_exec_runtime, 1e9, 0.02e9);
    EXPECT_EQ(q->nr_full_picks, 0u) << "only fair tasks: the other classes are never asked";
}

TEST_F(sim, SharesFollowWeights)
{
    const struct {
        int nice_a, nice_b;
    } rows[] = {{0, 1}, {0, 5}, {-5, 0}, {0, 19}, {-20, 0}};
    for (auto &r : rows) {
        SetUp();
        for (auto *t : tasks)
            delete t;
        tasks.clear();
        auto *a = add(r.nice_a), *b = add(r.nice_b);
        run(20000);
        double wa = sched_prio_to_weight[r.nice_a + 20], wb = sched_prio_to_weight[r.nice_b + 20];
        double want = wa / (wa + wb);
        double got = (double)a->se.sum_exec_runtime / (double)(a->se.sum_exec_runtime + b->se.sum_exec_runtime);
        EXPECT_NEAR(got, want, 0.02) << r.nice_a << " vs " << r.nice_b;
    }
}

TEST_F(sim, OneNiceStepIsAboutTenPercent)
{
    auto *a = add(0), *b = add(1);
    run(20000);
    double share_a = (double)a->se.sum_exec_runtime / 20e9;
    double share_b = (double)b->se.sum_exec_runtime / 20e9;
    EXPECT_NEAR(share_a - share_b, 0.11, 0.02);
}

TEST_F(sim, StopClassWinsAndIsAskedFirst)
{
    auto *a = add(0);
    run(5);
    EXPECT_EQ(q->curr, a);
    task_struct stop{};
    sched_task_init(&stop, 0);
    stop.sched_class = &stop_sched_class;
    q->stop = &stop;
    activate_task(q, &stop, 0);
    // A higher class preempts at once.
    check_preempt_curr(q, &stop, 0);
    EXPECT_TRUE(test_tsk_need_resched(a));
    clear_tsk_need_resched(a);
    q->curr = pick_next_task(q, a);
    EXPECT_EQ(q->curr, &stop);
    EXPECT_EQ(q->nr_full_picks, 1u);
    deactivate_task(q, &stop, DEQUEUE_SLEEP);
    q->curr = pick_next_task(q, &stop);
    EXPECT_EQ(q->curr, a);
}

TEST_F(sim, EmptyQueueRunsIdle)
{
    auto *a = add(0);
    run(1);
    deactivate_task(q, a, DEQUEUE_SLEEP);
    q->curr = pick_next_task(q, a);
    EXPECT_EQ(q->curr, &idle);
    EXPECT_EQ(q->nr_running, 0u);
}

TEST_F(sim, SleeperWakesWithBoundedCreditAndPreempts)
{
    auto *a = add(0), *b = add(0);
    run(100);
    task_struct *sleeper = q->curr == a ? b : a;
    task_struct *runner = q->curr;
    // The sleeper leaves; the other runs alone for a long time.
    deactivate_task(q, sleeper, DEQUEUE_SLEEP);
    run(2000);
    u64 before = runner->se.sum_exec_runtime;
    activate_task(q, sleeper, ENQUEUE_WAKEUP);
    // Its credit is at most half a latency period behind the queue.
    EXPECT_LE((s64)(q->cfs.min_vruntime - sleeper->se.vruntime), (s64)sysctl_sched_latency / 2);
    check_preempt_curr(q, sleeper, WF_TTWU);
    EXPECT_TRUE(test_tsk_need_resched(q->curr));
    // Afterwards the two share again instead of the sleeper running for
    // the whole time it slept.
    run(1000);
    EXPECT_GT(runner->se.sum_exec_runtime - before, 400000000ull);
}

TEST_F(sim, NewTaskStartsBehindAndCannotMonopolise)
{
    auto *a = add(0);
    run(500);
    auto *b = add(0);
    // A new task's virtual time starts at or after the queue's minimum.
    EXPECT_GE((s64)(b->se.vruntime - q->cfs.min_vruntime), 0);
    u64 a0 = a->se.sum_exec_runtime;
    run(1000);
    EXPECT_NEAR((double)(a->se.sum_exec_runtime - a0), 0.5e9, 0.03e9);
}

TEST_F(sim, NiceChangeOfQueuedTaskReweights)
{
    auto *a = add(0), *b = add(0);
    run(10);
    // Re-weight b while it is queued or running.
    set_task_nice_locked(q, b, 5);
    EXPECT_EQ(q->cfs.load.weight, 1024ul + 335ul);
    u64 a0 = a->se.sum_exec_runtime, b0 = b->se.sum_exec_runtime;
    run(20000);
    double got = (double)(a->se.sum_exec_runtime - a0) / (double)(b->se.sum_exec_runtime - b0);
    EXPECT_NEAR(got, 1024.0 / 335.0, 0.15);
}

TEST(SelectCpu, PrefersIdlePreviousThenLeastLoaded)
{
    for (unsigned c = 0; c < NR_CPUS; c++) {
        rq_init(cpu_rq(c), c);
        set_cpu_active(c, true);
    }
    task_struct t{};
    sched_task_init(&t, 0);
    t.cpu = 1;
    cpu_rq(0)->nr_running = 2;
    cpu_rq(1)->nr_running = 0;
    cpu_rq(2)->nr_running = 1;
    cpu_rq(3)->nr_running = 3;
    EXPECT_EQ(select_task_rq(&t, 1, 0), 1);
    cpu_rq(1)->nr_running = 2;
    EXPECT_EQ(select_task_rq(&t, 1, 0), 2);
    // Only CPUs of the mask; an inactive CPU is never chosen.
    t.cpus_mask = 0x9;
    t.nr_cpus_allowed = 2;
    EXPECT_EQ(select_task_rq(&t, 1, 0), 0);
    set_cpu_active(0, false);
    EXPECT_EQ(select_task_rq(&t, 0, 0), 3);
    t.cpus_mask = 0x1;
    t.nr_cpus_allowed = 1;
    EXPECT_EQ(select_task_rq(&t, 0, 0), 1) << "no allowed CPU is active: any active one";
    for (unsigned c = 0; c < NR_CPUS; c++)
        set_cpu_active(c, false);
}

// A CPU that is coming up: online, not yet active.
unsigned long online_cpus = (1ul << NR_CPUS) - 1;

TEST(SelectCpu, BoundKernelThreadRunsOnItsCpuOnceOnline)
{
    for (unsigned c = 0; c < NR_CPUS; c++) {
        rq_init(cpu_rq(c), c);
        set_cpu_active(c, c != 2);
    }
    const struct {
        unsigned int flags;
        unsigned long online;
        int prev;
        int want;
        const char *why;
    } rows[] = {
        {PF_KTHREAD, 0xf, 2, 2, "per-CPU kernel thread on its online CPU"},
        {0, 0xf, 2, 0, "an ordinary task waits until the CPU is active"},
        {PF_KTHREAD, 0xb, 2, 0, "the CPU is not online yet: elsewhere for now"},
        // It last ran elsewhere while its CPU was down (the hot-plug thread
        // of a CPU that comes back).
        {PF_KTHREAD, 0xf, 0, 2, "back on its CPU once that is online again"},
    };
    for (const auto &r : rows) {
        online_cpus = r.online;
        task_struct t{};
        sched_task_init(&t, 0);
        t.flags = r.flags;
        t.cpus_mask = 1ul << 2;
        t.nr_cpus_allowed = 1;
        t.cpu = (unsigned)r.prev;
        EXPECT_EQ(select_task_rq(&t, r.prev, 0), r.want) << r.why;
    }
    online_cpus = (1ul << NR_CPUS) - 1;
    for (unsigned c = 0; c < NR_CPUS; c++)
        set_cpu_active(c, false);
}

// Every one of the 26 slots of the idle, fair and stop records, in slot
// order, filled or empty as the class documentation's table has it ("x"
// filled, "-" null; set_cpus_allowed is the core's common update in all
// three).
TEST(ClassTable, SlotsPerClass)
{
    EXPECT_LT(&idle_sched_class, &fair_sched_class);
    EXPECT_LT(&fair_sched_class, &stop_sched_class);
    const char *const slots[26] = {
        "enqueue",  "dequeue",       "yield",        "yield_to",    "check_preempt", "pick_next",    "put_prev",
        "set_next", "balance",       "select_cpu",   "pick",        "migrate",       "woken",        "set_cpus_allowed",
        "rq_online", "rq_offline",   "find_lock_rq", "tick",        "fork",          "dead",         "switched_from",
        "switched_to", "prio_changed", "rr_interval", "update_curr", "change_group",
    };
    const struct {
        const sched_policy_ops_table *cls;
        const char *name;
        const char *filled; // one mark per slot, in slot order
    } rows[] = {
        {&idle_sched_class, "idle", "-xx-xxxxxxx--x---x---xx-x-"},
        {&fair_sched_class, "fair", "xxxxxxxxxxxx-xxx-xxxxxxxxx"},
        {&stop_sched_class, "stop", "xxx-xxxxxxx--x---x---xx-x-"},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(strlen(r.filled), 26u);
        auto *words = reinterpret_cast<void *const *>(r.cls);
        for (int i = 0; i < 26; i++)
            EXPECT_EQ(words[i] != nullptr, r.filled[i] == 'x') << r.name << " slot " << slots[i];
    }
    EXPECT_EQ(idle_sched_class.set_cpus_allowed, fair_sched_class.set_cpus_allowed);
    EXPECT_EQ(stop_sched_class.set_cpus_allowed, fair_sched_class.set_cpus_allowed);
}

// The fair granularities follow the number of online run queues: factor
// 1 + floor(log2(n)), so 1, 2, 2 and 3 for one to four CPUs.
TEST(FairScaling, GranularitiesFollowTheOnlineCpus)
{
    for (unsigned c = 0; c < NR_CPUS; c++)
        rq_init(cpu_rq(c), c);
    const struct {
        unsigned int online;
        unsigned int latency, min_gran, wakeup_gran;
    } rows[] = {
        {1, 6000000, 750000, 1000000},
        {2, 12000000, 1500000, 2000000},
        {3, 12000000, 1500000, 2000000},
        {4, 18000000, 2250000, 3000000},
    };
    for (const auto &r : rows) {
        for (unsigned c = 0; c < NR_CPUS; c++)
            set_cpu_active(c, c < r.online);
        EXPECT_EQ(sysctl_sched_latency, r.latency) << r.online << " CPUs";
        EXPECT_EQ(sysctl_sched_min_granularity, r.min_gran) << r.online << " CPUs";
        EXPECT_EQ(sysctl_sched_wakeup_granularity, r.wakeup_gran) << r.online << " CPUs";
        for (unsigned c = 0; c < NR_CPUS; c++)
            EXPECT_EQ(cpu_rq(c)->online, c < r.online);
    }
    // Going offline scales back down.
    set_cpu_active(3, false);
    EXPECT_EQ(sysctl_sched_latency, 12000000u);
    for (unsigned c = 0; c < NR_CPUS; c++)
        set_cpu_active(c, false);
    EXPECT_EQ(sysctl_sched_latency, 6000000u);
    set_cpu_active(0, true);
    EXPECT_EQ(sysctl_sched_latency, 6000000u);
    set_cpu_active(0, false);
}

// A reader without the queue's lock that catches the minimum half written
// (the value and its copy differ) waits for the writer instead of taking
// the torn value.
TEST(FairMinVruntime, ReaderWaitsOutAHalfWrittenValue)
{
    cfs_rq cfs{};
    const u64 before = 0x00000001ffffffffull, after = 0x0000000200000000ull;
    cfs_rq_set_min_vruntime(&cfs, before);
    EXPECT_EQ(cfs_rq_min_vruntime(&cfs), before);
    // The writer has stored the low word of the new value only.
    cfs.min_vruntime = (before & ~0xffffffffull) | (after & 0xffffffffull);
    std::atomic<u64> seen{0};
    std::thread reader([&] { seen = cfs_rq_min_vruntime(&cfs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), 0u) << "a torn value was returned";
    cfs_rq_set_min_vruntime(&cfs, after);
    reader.join();
    EXPECT_EQ(seen.load(), after);
}

} // namespace

bool mm_cpu_online(unsigned int cpu) { return cpu < NR_CPUS && ((online_cpus >> cpu) & 1); }
