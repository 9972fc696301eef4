// The grace-period machinery over fake CPUs: the test plays each CPU's
// quiescent states, callback passes and the kthread's steps, with its own
// clock.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <vector>

#include "rcu.h"

namespace {

constexpr unsigned int NCPU = 4;
unsigned long now = 1000;

struct cb {
    rcu_head head;
    int *counter;
};

void count_cb(rcu_head *h)
{
    cb *c = container_of(h, cb, head);
    (*c->counter)++;
}

class RcuSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        blimit = 10;
        qhimark = 10000;
        qlowmark = 100;
        qovld = 20000;
        rcu_divisor = 7;
        rcu_cpu_stall_timeout = 60;
        rcu_cpu_stall_suppress = 0;
        jiffies_till_first_fqs = jiffies_till_next_fqs = jiffies_till_sched_qs = ~0ul;
        rcu_engine_reset();
        host_printk_clear();
        rcu_boot_geometry();
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            rcu_cpu_starting(cpu);
    }
    // Every CPU looks at the state (notices a new period, reports a
    // passed state, invokes what is ready).
    void cores()
    {
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            if (rcu_state.node.qsmaskinitnext & (1ul << cpu))
                rcu_core_on(cpu);
    }
    void qs(unsigned int cpu)
    {
        rcu_qs_on(cpu);
        rcu_core_on(cpu);
    }
    // A full grace period in which every online CPU passes a state.
    void full_gp()
    {
        ASSERT_TRUE(rcu_gp_init(now));
        cores();
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            if (rcu_state.node.qsmaskinit & (1ul << cpu))
                qs(cpu);
        ASSERT_TRUE(rcu_gp_done());
        rcu_gp_cleanup();
        cores();
    }
    std::vector<cb> make(size_t n, int *counter)
    {
        std::vector<cb> v(n);
        for (auto &c : v)
            c.counter = counter;
        return v;
    }
};

// Whichever CPU reports last, nothing runs before it did.
TEST_F(RcuSim, NoCallbackRunsBeforeEveryCpuPassedAQuiescentState)
{
    for (unsigned int last = 0; last < NCPU; last++) {
        SCOPED_TRACE(last);
        SetUp();
        int ran = 0;
        auto cbs = make(NCPU, &ran);
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            rcu_call_on(cpu, &cbs[cpu].head, count_cb);
        ASSERT_TRUE(rcu_gp_init(now));
        cores();
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            if (cpu != last)
                qs(cpu);
        // Scans of CPUs that stay busy report nothing.
        rcu_gp_fqs(true, now + 1);
        rcu_gp_fqs(false, now + 2);
        cores();
        EXPECT_FALSE(rcu_gp_done());
        EXPECT_EQ(ran, 0);
        qs(last);
        ASSERT_TRUE(rcu_gp_done());
        cores();
        EXPECT_EQ(ran, 0) << "before the cleanup";
        rcu_gp_cleanup();
        cores();
        EXPECT_EQ(ran, (int)NCPU);
    }
}

// A state passed before the grace period began does not count for it,
// and a callback queued during a grace period waits for the next one.
TEST_F(RcuSim, EarlierStatesAndLaterCallbacksWaitForTheNextPeriod)
{
    int ran = 0, late = 0;
    auto cbs = make(1, &ran);
    auto later = make(1, &late);
    rcu_call_on(0, &cbs[0].head, count_cb);
    for (unsigned int cpu = 0; cpu < NCPU; cpu++)
        rcu_qs_on(cpu); // passed, but no period is waiting yet
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    EXPECT_FALSE(rcu_gp_done());
    rcu_call_on(1, &later[0].head, count_cb);
    for (unsigned int cpu = 0; cpu < NCPU; cpu++)
        qs(cpu);
    ASSERT_TRUE(rcu_gp_done());
    rcu_gp_cleanup();
    cores();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(late, 0);
    full_gp();
    EXPECT_EQ(late, 1);
}

// An idle CPU is reported on its behalf at the first scan; a CPU whose
// counter moved (it idled in between) at a later one.
TEST_F(RcuSim, IdleCpusNeverDelayAGracePeriod)
{
    int ran = 0;
    auto cbs = make(1, &ran);
    host_set_cpu(2);
    rcu_idle_enter();
    host_set_cpu(0);
    rcu_call_on(0, &cbs[0].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    qs(0);
    qs(1);
    rcu_gp_fqs(true, now + 1);
    EXPECT_FALSE(rcu_state.node.qsmask & (1ul << 2)) << "idle CPU 2 seen at the first scan";
    EXPECT_TRUE(rcu_state.node.qsmask & (1ul << 3));
    // CPU 3 idles and wakes between two scans.
    host_set_cpu(3);
    rcu_idle_enter();
    rcu_idle_exit();
    host_set_cpu(0);
    rcu_gp_fqs(false, now + 2);
    EXPECT_TRUE(rcu_gp_done());
    rcu_gp_cleanup();
    cores();
    EXPECT_EQ(ran, 1);
    host_set_cpu(2);
    rcu_idle_exit();
    host_set_cpu(0);
}

// A CPU owing its state for longer than the enlistment delay is asked for
// one; the delay is computed at boot.
TEST_F(RcuSim, LongOwedStatesBecomeUrgent)
{
    EXPECT_EQ(jiffies_to_sched_qs, 10ul);
    EXPECT_NE(host_printk_output().find("rcu: RCU calculated value of scheduler-enlistment delay is 10 jiffies.\n"),
              std::string::npos);
    int ran = 0;
    auto cbs = make(1, &ran);
    rcu_call_on(0, &cbs[0].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    rcu_gp_fqs(true, now + 5);
    EXPECT_FALSE(rcu_state.data[1].rcu_urgent_qs);
    rcu_gp_fqs(false, now + 11);
    EXPECT_TRUE(rcu_state.data[1].rcu_urgent_qs);
    qs(1);
    EXPECT_FALSE(rcu_state.data[1].rcu_urgent_qs);
}

struct flood_case {
    long queued;        // before the grace period starts
    long queued_during; // after it started (they wait for the next one)
    bool lifted;
    long first_pass;
    long still_lifted_after_first;
};

// 10,001 callbacks since the last scan lift the batch limit until fewer
// than 100 remain; 10,000 do not, and the pass is then limited to the
// larger of blimit and the length divided by 2^rcu_divisor.
TEST_F(RcuSim, AFloodLiftsTheBatchLimitUntilTheListIsShort)
{
    const flood_case cases[] = {
        {10001, 0, true, 10001, false},
        {10001, 150, true, 10001, true},
        {10001, 99, true, 10001, false},
        {10000, 0, false, 10000 >> 7, false},
        {50, 0, false, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << "+" << c.queued_during);
        SetUp();
        int ran = 0;
        auto cbs = make((size_t)(c.queued + c.queued_during), &ran);
        for (long i = 0; i < c.queued; i++)
            rcu_call_on(1, &cbs[i].head, count_cb);
        rcu_data *rdp = &rcu_state.data[1];
        EXPECT_EQ(rdp->blimit != 10, c.lifted);
        if (c.lifted) {
            EXPECT_TRUE(rcu_state.gp_flags & RCU_GP_FLAG_FQS) << "a forced scan is asked for";
        }
        ASSERT_TRUE(rcu_gp_init(now));
        cores();
        for (long i = c.queued; i < c.queued + c.queued_during; i++)
            rcu_call_on(1, &cbs[i].head, count_cb);
        for (unsigned int cpu = 0; cpu < NCPU; cpu++)
            qs(cpu);
        ASSERT_TRUE(rcu_gp_done());
        rcu_gp_cleanup();
        rcu_core_on(1); // one pass
        EXPECT_EQ(ran, c.first_pass);
        EXPECT_EQ(rdp->blimit != 10, c.still_lifted_after_first);
        // The rest run over further passes and periods; the limit is back.
        for (int round = 0; round < 2000 && ran < c.queued + c.queued_during; round++) {
            if (rcu_seq_state(rcu_state.gp_seq) || rcu_gp_init(now)) {
                cores();
                for (unsigned int cpu = 0; cpu < NCPU; cpu++)
                    qs(cpu);
                rcu_gp_cleanup();
            }
            rcu_core_on(1);
        }
        EXPECT_EQ(ran, c.queued + c.queued_during);
        EXPECT_EQ(rdp->blimit, 10);
        EXPECT_EQ(rdp->cblist.len, 0);
    }
}

// The stall time-out is kept within 3..300 seconds and stored back.
TEST_F(RcuSim, StallTimeoutIsClampedAndStoredBack)
{
    const struct {
        int set, stored;
    } cases[] = {{1, 3}, {-5, 3}, {3, 3}, {60, 60}, {300, 300}, {1000, 300}};
    for (const auto &c : cases) {
        rcu_cpu_stall_timeout = c.set;
        EXPECT_EQ(rcu_jiffies_till_stall_check(), (unsigned long)c.stored * 100) << c.set;
        EXPECT_EQ(rcu_cpu_stall_timeout, c.stored) << c.set;
    }
}

TEST_F(RcuSim, StallsAreReportedAfterTheTimeoutOnce)
{
    rcu_cpu_stall_timeout = 1; // raised to 3 s
    host_printk_clear();
    int ran = 0;
    auto cbs = make(1, &ran);
    rcu_call_on(0, &cbs[0].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    qs(0);
    qs(1);
    qs(3);
    rcu_check_gp_stall(~0u, now + 300);
    EXPECT_EQ(host_printk_output(), "");
    rcu_check_gp_stall(~0u, now + 301);
    std::string out = host_printk_output();
    EXPECT_NE(out.find("rcu: INFO: rcu_sched detected stalls on CPUs/tasks:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rcu: \t2-OoN.: ("), std::string::npos) << out;
    EXPECT_EQ(out.find("rcu: \t1-"), std::string::npos) << out;
    host_printk_clear();
    rcu_check_gp_stall(~0u, now + 302);
    EXPECT_EQ(host_printk_output(), "") << "not again at once";
    rcu_check_gp_stall(2, now + 302 + 3 * 300 + 4);
    EXPECT_NE(host_printk_output().find("rcu: INFO: rcu_sched self-detected stall on CPU\n"), std::string::npos);
    host_printk_clear();
    rcu_kick_kthreads = true;
    rcu_check_gp_stall(~0u, now + 10000);
    rcu_kick_kthreads = false;
    EXPECT_NE(host_printk_output().find("Kicking rcu_sched grace-period kthread\n"), std::string::npos);
    host_printk_clear();
    rcu_cpu_stall_suppress = 1;
    rcu_check_gp_stall(2, now + 100000);
    EXPECT_EQ(host_printk_output(), "");
}

// A cookie taken while a grace period runs is done only after that one and
// the following one end; one taken while idle after the next.
TEST_F(RcuSim, PollCookies)
{
    unsigned long idle_cookie = get_state_synchronize_rcu();
    EXPECT_FALSE(poll_state_synchronize_rcu(idle_cookie));
    int ran = 0;
    auto cbs = make(2, &ran);
    rcu_call_on(0, &cbs[0].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    unsigned long busy_cookie = start_poll_synchronize_rcu();
    cores();
    for (unsigned int cpu = 0; cpu < NCPU; cpu++)
        qs(cpu);
    rcu_gp_cleanup();
    EXPECT_TRUE(poll_state_synchronize_rcu(idle_cookie));
    EXPECT_FALSE(poll_state_synchronize_rcu(busy_cookie));
    // The cookie's request starts the next period.
    EXPECT_TRUE(rcu_state.gp_flags & RCU_GP_FLAG_INIT);
    full_gp();
    EXPECT_TRUE(poll_state_synchronize_rcu(busy_cookie));
}

// A CPU going down stops being waited for; its callbacks move to the CPU
// that handles its death and run after a later grace period.
TEST_F(RcuSim, HotPlug)
{
    int ran = 0;
    auto cbs = make(3, &ran);
    rcu_call_on(3, &cbs[0].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    rcu_call_on(3, &cbs[1].head, count_cb);
    qs(0);
    qs(1);
    qs(2);
    EXPECT_FALSE(rcu_gp_done());
    rcu_cpu_dying(3);
    EXPECT_TRUE(rcu_gp_done()) << "the dying CPU is quiescent";
    rcu_cpu_dead(3, 0);
    EXPECT_EQ(rcu_state.data[3].cblist.len, 0);
    EXPECT_EQ(rcu_state.data[0].cblist.len, 2);
    rcu_gp_cleanup();
    cores();
    EXPECT_EQ(ran, 0) << "moved callbacks wait for a period that starts after the move";
    full_gp();
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(rcu_state.node.qsmaskinit & (1ul << 3));
    // It comes back and is waited for again.
    rcu_cpu_starting(3);
    rcu_call_on(3, &cbs[2].head, count_cb);
    ASSERT_TRUE(rcu_gp_init(now));
    cores();
    qs(0);
    qs(1);
    qs(2);
    EXPECT_FALSE(rcu_gp_done());
    qs(3);
    EXPECT_TRUE(rcu_gp_done());
    rcu_gp_cleanup();
    cores();
    EXPECT_EQ(ran, 3);
}

TEST_F(RcuSim, SegmentedListKeepsOrderAcrossPartialPasses)
{
    rcu_segcblist l;
    rcu_segcblist_init(&l);
    rcu_head h[6];
    for (auto &x : h)
        rcu_segcblist_enqueue(&l, &x);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 4));
    rcu_head more[2];
    for (auto &x : more)
        rcu_segcblist_enqueue(&l, &x);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
    rcu_segcblist_advance(&l, 4);
    rcu_head *first;
    rcu_head **last;
    rcu_segcblist_extract_done(&l, &first, &last);
    ASSERT_EQ(first, &h[0]);
    // Give back all but the first two.
    rcu_head *rest = first->next->next;
    rcu_segcblist_insert_done(&l, rest, last);
    l.len -= 2;
    std::vector<rcu_head *> order;
    rcu_segcblist_advance(&l, 8);
    rcu_segcblist_extract_done(&l, &first, &last);
    for (rcu_head *p = first; p; p = p->next)
        order.push_back(p);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], &h[2]);
    EXPECT_EQ(order[3], &h[5]);
    EXPECT_EQ(order[4], &more[0]);
    EXPECT_EQ(order[5], &more[1]);
}

} // namespace
