// The hot-plug state machine: step order, failure roll-back, dynamic states
// and the warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_shim.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/sched.h>

#include "kthread_test_env.h"

namespace {

// Driving a CPU's states runs the workqueue and thread steps, which need
// the daemon and the pools: up before any test, whatever the filter.
struct ThreadsUp : ::testing::Environment {
    void SetUp() override { start_workqueues(); }
};
[[maybe_unused]] ::testing::Environment *const threads_up = ::testing::AddGlobalTestEnvironment(new ThreadsUp);

std::vector<std::string> trace;
int fail_state = -1, fail_cpu = -1;
// The stand-in for the architecture's bring-up: the "new CPU" runs its
// starting steps before the call returns, as a real one does before it
// signals the control CPU.
bool boot_works;
bool in_new_cpu;
task_struct fake_idle;

template <int N> int up(unsigned int cpu)
{
    trace.push_back("up" + std::to_string(N) + "/" + std::to_string(cpu));
    return (N == fail_state && (int)cpu == fail_cpu) ? -EIO : 0;
}
template <int N> int where(unsigned int cpu)
{
    trace.push_back("step" + std::to_string(N) + "/" + std::to_string(cpu) + (in_new_cpu ? "@new" : "@control"));
    return 0;
}
int fail_down_state = -1;
template <int N> int down(unsigned int cpu)
{
    trace.push_back("down" + std::to_string(N) + "/" + std::to_string(cpu));
    return N == fail_down_state ? -EIO : 0;
}

TEST(Hotplug, NamedStatesHaveTheirNumbers)
{
    const struct {
        int n;
        const char *name;
    } rows[] = {{0, "threads:prepare"},   {1, "perf:prepare"},      {39, "random:prepare"}, {40, "workqueue:prepare"},
                {42, "hrtimers:prepare"}, {45, "smpcfd:prepare"},   {46, "relay:prepare"},  {47, "slab:prepare"},
                {49, "RCU/tree:prepare"}, {67, "timers:prepare"},   {90, "cpu:bringup"},    {91, "idle:dead"},
                {92, "ap:offline"},       {93, "sched:starting"},   {94, "RCU/tree:dying"}, {145, "smpcfd:dying"},
                {146, "hrtimers:dying"},  {149, "ap:online"},       {150, "cpu:teardown"},  {152, "sched:waitempty"},
                {153, "smpboot/threads:online"}, {155, "irq/affinity:online"}, {159, "perf:online"},
                {189, "lockup_detector:online"}, {190, "workqueue:online"}, {191, "random:online"},
                {192, "RCU/tree:online"}, {229, "sched:active"}};
    for (auto &r : rows)
        EXPECT_STREQ(cpuhp_state_name(r.n), r.name) << r.n;
    EXPECT_EQ(cpuhp_state_name(100), nullptr);
}

TEST(Hotplug, UpAscendingDownDescendingAndFailureRollsBack)
{
    trace.clear();
    // Two dynamic-range states in each direction of the ordering.
    int a = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:a", false, up<1>, down<1>, false);
    int b = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:b", false, up<2>, down<2>, false);
    ASSERT_GE(a, (int)CPUHP_BP_PREPARE_DYN);
    ASSERT_GE(b, (int)CPUHP_AP_ONLINE_DYN);
    ASSERT_LT(a, b);
    // CPU 3 stops short of the bring-up step (which needs the hardware).
    ASSERT_EQ(cpuhp_drive(3, CPUHP_BRINGUP_CPU - 1), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/3"}));
    EXPECT_EQ(cpuhp_cpu_state(3), CPUHP_BRINGUP_CPU - 1);
    ASSERT_EQ(cpuhp_drive(3, CPUHP_OFFLINE), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/3", "down1/3"}));

    // Past the bring-up step with its failure: the earlier steps are undone.
    trace.clear();
    host_printk_clear();
    int ret = cpuhp_drive(3, CPUHP_ONLINE);
    EXPECT_NE(ret, 0);
    EXPECT_EQ(cpuhp_cpu_state(3), CPUHP_OFFLINE);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("CPU 3 UP state cpu:bringup (90) failed ("), std::string::npos) << log;
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/3", "down1/3"}));

    // A failing step of our own names itself.
    trace.clear();
    host_printk_clear();
    fail_state = 1;
    fail_cpu = 2;
    EXPECT_EQ(cpuhp_drive(2, CPUHP_BRINGUP_CPU - 1), -EIO);
    EXPECT_NE(host_printk_output().find("CPU 2 UP state test:a (" + std::to_string(a) + ") failed (-5)"), std::string::npos);
    fail_state = fail_cpu = -1;
    __cpuhp_remove_state(a, false);
    __cpuhp_remove_state(b, false);
}

TEST(Hotplug, NewCpuRunsItsStartingStepsAndTheControlCpuTheRest)
{
    trace.clear();
    ASSERT_EQ(__cpuhp_setup_state(130, "test:starting", false, where<130>, nullptr, false), 0);
    ASSERT_EQ(__cpuhp_setup_state(151, "test:online", false, where<151>, nullptr, false), 0);
    boot_works = true;
    EXPECT_EQ(cpuhp_drive(2, 151), 0);
    boot_works = false;
    // The bring-up step runs once; the starting step on the new CPU, the
    // later one back on the control CPU.
    EXPECT_EQ(trace, (std::vector<std::string>{"boot/2", "step130/2@new", "step151/2@control"}));
    EXPECT_EQ(cpuhp_cpu_state(2), 151);
    ASSERT_EQ(cpuhp_drive(2, CPUHP_OFFLINE), 0);
    EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
    __cpuhp_remove_state(130, false);
    __cpuhp_remove_state(151, false);
}

// States in each part of the order: prepared by the control CPU, starting
// on the new CPU, online on the CPU (taken down the other way round).
struct DownOrder : ::testing::Test {
    int bp = -1;
    void SetUp() override
    {
        trace.clear();
        bp = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prepare", false, up<1>, down<1>, false);
        ASSERT_GE(bp, (int)CPUHP_BP_PREPARE_DYN);
        ASSERT_EQ(__cpuhp_setup_state(130, "test:starting", false, up<130>, down<130>, false), 0);
        ASSERT_EQ(__cpuhp_setup_state(151, "test:online", false, up<151>, down<151>, false), 0);
        ASSERT_EQ(__cpuhp_setup_state(152, "test:online2", false, up<152>, down<152>, false), 0);
        boot_works = true;
        ASSERT_EQ(cpuhp_drive(2, 152), 0);
        boot_works = false;
        ASSERT_EQ(trace, (std::vector<std::string>{"up1/2", "boot/2", "up130/2", "up151/2", "up152/2"}));
        trace.clear();
        host_printk_clear();
    }
    void TearDown() override
    {
        fail_down_state = -1;
        cpuhp_drive(2, CPUHP_OFFLINE);
        __cpuhp_remove_state(bp, false);
        __cpuhp_remove_state(130, false);
        __cpuhp_remove_state(151, false);
        __cpuhp_remove_state(152, false);
    }
};

// A starting step that fails on the new CPU: the starting steps before it
// are taken back there (not the tear-down-only ones: the CPU was never
// online), the bring-up reports the error, and the CPU ends offline.
TEST(Hotplug, FailingStartingStepRollsBackAndTheBringUpFails)
{
    trace.clear();
    host_printk_clear();
    int bp = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prepare", false, up<1>, down<1>, false);
    ASSERT_GE(bp, (int)CPUHP_BP_PREPARE_DYN);
    ASSERT_EQ(__cpuhp_setup_state(130, "test:starting", false, up<130>, down<130>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state(131, "test:dying", false, nullptr, down<131>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state(132, "test:fails", false, up<132>, down<132>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state(151, "test:online", false, up<151>, down<151>, false), 0);
    fail_state = 132;
    fail_cpu = 2;
    boot_works = true;
    EXPECT_EQ(cpuhp_drive(2, CPUHP_ONLINE), -EIO);
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/2", "boot/2", "up130/2", "up132/2", "down130/2", "down1/2"}));
    EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("CPU 2 UP state test:fails (132) failed (-5)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CPU 2 UP state cpu:bringup (90) failed (-5)\n"), std::string::npos) << log;

    // The same CPU comes up once the step works.
    trace.clear();
    fail_state = fail_cpu = -1;
    EXPECT_EQ(cpuhp_drive(2, 151), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/2", "boot/2", "up130/2", "up132/2", "up151/2"}));
    boot_works = false;
    EXPECT_EQ(cpuhp_drive(2, CPUHP_OFFLINE), 0);
    EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
    __cpuhp_remove_state(bp, false);
    for (int st : {130, 131, 132, 151})
        __cpuhp_remove_state(st, false);
}

TEST_F(DownOrder, TearDownRunsDescendingThroughTheDyingSteps)
{
    EXPECT_EQ(cpuhp_drive(2, CPUHP_OFFLINE), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"down152/2", "down151/2", "down130/2", "down1/2"}));
    EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
    EXPECT_EQ(host_printk_output().find("failed"), std::string::npos) << host_printk_output();
    // And up again the same way as the first time.
    trace.clear();
    boot_works = true;
    EXPECT_EQ(cpuhp_drive(2, 152), 0);
    boot_works = false;
    EXPECT_EQ(trace, (std::vector<std::string>{"up1/2", "boot/2", "up130/2", "up151/2", "up152/2"}));
}

TEST_F(DownOrder, FailingTearDownStepsRollBackAndNameThemselves)
{
    const struct {
        int fail;
        std::vector<std::string> trace;
        std::vector<std::string> messages;
    } cases[] = {
        // An online step: the steps already taken down come back.
        {151, {"down152/2", "down151/2", "up152/2"}, {"CPU 2 DOWN state test:online (151) failed (-5)"}},
        // A dying step on the CPU: the take-down fails and the CPU comes
        // back up to where it was.
        {130,
         {"down152/2", "down151/2", "down130/2", "up151/2", "up152/2"},
         {"CPU 2 DOWN state test:starting (130) failed (-5)", "CPU 2 DOWN state cpu:teardown (150) failed (-5)"}},
    };
    for (const auto &c : cases) {
        trace.clear();
        host_printk_clear();
        fail_down_state = c.fail;
        EXPECT_EQ(cpuhp_drive(2, CPUHP_OFFLINE), -EIO) << c.fail;
        fail_down_state = -1;
        EXPECT_EQ(trace, c.trace) << c.fail;
        EXPECT_EQ(cpuhp_cpu_state(2), 152) << c.fail;
        for (const std::string &m : c.messages)
            EXPECT_NE(host_printk_output().find(m), std::string::npos) << m << "\n" << host_printk_output();
    }
    // A prepare step that fails after the CPU died is reported, and the
    // rest of the take-down goes on: there is no CPU to roll back to.
    trace.clear();
    host_printk_clear();
    fail_down_state = 1;
    EXPECT_EQ(cpuhp_drive(2, CPUHP_OFFLINE), 0);
    fail_down_state = -1;
    EXPECT_EQ(trace, (std::vector<std::string>{"down152/2", "down151/2", "down130/2", "down1/2"}));
    EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
    EXPECT_NE(host_printk_output().find("CPU 2 DOWN state test:prepare (" + std::to_string(bp) + ") failed (-5)"),
              std::string::npos);
}

TEST(Hotplug, SetupInvokesForCpusAlreadyPastAndRemoveTearsDown)
{
    trace.clear();
    cpuhp_boot_cpu_online(0);
    int s = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:c", up<3>, down<3>);
    ASSERT_GT(s, 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"up3/0"}));
    cpuhp_remove_state(s);
    EXPECT_EQ(trace, (std::vector<std::string>{"up3/0", "down3/0"}));
    // The slot is free again.
    EXPECT_EQ(cpuhp_state_name(s), nullptr);
}

TEST(Hotplug, DynamicSlotsRunOut)
{
    std::vector<int> got;
    host_printk_clear();
    for (;;) {
        int s = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:fill", false, nullptr, nullptr, false);
        if (s < 0) {
            EXPECT_EQ(s, -ENOSPC);
            break;
        }
        got.push_back(s);
        ASSERT_LE(got.size(), 100u);
    }
    EXPECT_EQ(got.size(), (size_t)(CPUHP_BP_PREPARE_DYN_END - CPUHP_BP_PREPARE_DYN + 1));
    EXPECT_NE(host_printk_output().find("No more dynamic states available for CPU hotplug"), std::string::npos);
    for (int s : got)
        __cpuhp_remove_state(s, false);
}

TEST(Hotplug, MultiInstanceStatesAndWarnings)
{
    static std::vector<cpuhp_instance *> seen;
    seen.clear();
    int s = __cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "test:multi",
                                      [](unsigned int, cpuhp_instance *n) {
                                          seen.push_back(n);
                                          return 0;
                                      },
                                      nullptr);
    ASSERT_GT(s, 0);
    cpuhp_boot_cpu_online(0);
    cpuhp_instance i1, i2;
    EXPECT_EQ(__cpuhp_state_add_instance(s, &i1, true), 0);
    EXPECT_EQ(__cpuhp_state_add_instance(s, &i2, true), 0);
    EXPECT_EQ(seen, (std::vector<cpuhp_instance *>{&i1, &i2}));
    host_printk_clear();
    __cpuhp_state_remove_instance(s, &i2, false);
    __cpuhp_remove_state(s, false);
    EXPECT_NE(host_printk_output().find("Error: Removing state " + std::to_string(s) + " which has instances left.\n"),
              std::string::npos);

    host_printk_clear();
    cpu_hotplug_disable();
    EXPECT_EQ(add_cpu(1), -EBUSY);
    cpu_hotplug_enable();
    EXPECT_EQ(host_printk_output().find("Unbalanced"), std::string::npos);
    cpu_hotplug_enable();
    EXPECT_NE(host_printk_output().find("Unbalanced cpu hotplug enable\n"), std::string::npos);
    EXPECT_EQ(cpus_read_trylock(), 1);
    cpus_read_unlock();
}

} // namespace

extern "C" {
task_struct *fork_idle(unsigned int) { return &fake_idle; }
int __cpu_up(unsigned int cpu, task_struct *idle)
{
    if (!boot_works || idle != &fake_idle)
        return -EIO;
    trace.push_back("boot/" + std::to_string(cpu));
    in_new_cpu = true;
    int ret = cpuhp_ap_starting(cpu);
    in_new_cpu = false;
    return ret;
}
}

