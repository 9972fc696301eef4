// Flow handlers, requests and the spurious detector over a recording chip.
#include <gtest/gtest.h>
#include <host_shim.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/jiffies.h>
#include <kavro/mm_cpu.h>
#include <kavro/softirq_hooks.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// The per-CPU areas' offsets without the per-CPU allocator: every CPU
// uses the one copy.
unsigned long __per_cpu_offset[NR_CPUS];

// Kernel threads for the interrupt threads: recorded, run by hand.
struct task_struct {
    std::string name;
    // Raised by wake_up_process; tests compare it before and after an interrupt.
    int wakeups;
};
static std::vector<task_struct *> threads_made;
// How many times kthread_should_stop answers false before it answers true.
static int stop_after;
// The thread function is dropped and never started: a test that wants the thread's work done calls
// irq_thread itself. The task is recorded in threads_made in order of creation, and a name over 63
// characters is cut short.
static task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    auto *t = new task_struct{buf, 0};
    threads_made.push_back(t);
    return t;
}
static int wake_up_process(task_struct *p)
{
    p->wakeups++;
    return 1;
}
// Deletes the task, so its entry in threads_made must not be read once the thread has been
// stopped.
static int kthread_stop(task_struct *t)
{
    delete t;
    return 0;
}
// Compares first and decrements after. With stop_after = 1 the first call sees 1 and returns
// false, the second sees 0 and returns true, so a loop around it makes one pass.
static bool kthread_should_stop() { return stop_after-- <= 0; }
static const irq_sched_ops thread_ops = {.kthread_create_on_node = kthread_create_on_node,
                                         .wake_up_process = wake_up_process,
                                         .kthread_stop = kthread_stop,
                                         .kthread_should_stop = kthread_should_stop};

namespace {

// Chip calls in the order they were made, each ended by a semicolon, so one string comparison
// checks both which calls happened and their order.
std::string chip_log;
void rec(const char *what, irq_data *d) { chip_log += std::string(what) + ";"; (void)d; }
void c_mask(irq_data *d) { rec("mask", d); }
void c_unmask(irq_data *d) { rec("unmask", d); }
void c_ack(irq_data *d) { rec("ack", d); }
void c_eoi(irq_data *d) { rec("eoi", d); }
// Logs the trigger value too, for example "type4;" for a high-level trigger.
int c_set_type(irq_data *d, unsigned int t)
{
    chip_log += "type" + std::to_string(t) + ";";
    return 0;
}

irq_chip_ops_record test_chip = {
    .name = "TEST",
    .irq_ack = c_ack,
    .irq_mask = c_mask,
    .irq_unmask = c_unmask,
    .irq_eoi = c_eoi,
    .irq_set_type = c_set_type,
};

// Set up once: a linear domain of 64 lines over the chip.
irq_domain *dom;
// Runs when the domain maps a new line. The flow handler set here is only a start: fresh_line
// replaces it with the one the test wants.
int map_fn(irq_domain *d, unsigned int virq, unsigned long hw)
{
    irq_set_chip_and_handler(virq, &test_chip, handle_fasteoi_irq);
    irq_set_chip_data(virq, d->host_data);
    return 0;
}
const irq_domain_ops_table test_ops = {.map = map_fn, .xlate = irq_domain_xlate_twocell};

int handled_calls;
// What count_handler returns. Tests change it to play an unhandled, bogus or thread-waking device,
// and SetUp puts it back to IRQ_HANDLED.
irqreturn_t ret_value = IRQ_HANDLED;
irqreturn_t count_handler(int, void *)
{
    handled_calls++;
    return ret_value;
}

// Maps a hardware number not used before, so a test never meets state left on another test's line.
// Numbers start at 1 and are not reused, and the domain has 64 lines (0 to 63), so one run of the
// program has room for 63 calls.
unsigned fresh_line(irq_flow_handler_t flow)
{
    static unsigned long next_hw = 1;
    unsigned irq = irq_create_mapping(dom, next_hw++);
    EXPECT_GT(irq, 0u);
    // Must follow the mapping, because map_fn installs handle_fasteoi_irq.
    irq_set_handler(irq, flow);
    return irq;
}

class IrqTest : public ::testing::Test {
protected:
    // The thread operations and the descriptors have to be there before any line is mapped or
    // requested, so both are set up ahead of the domain.
    static void SetUpTestSuite()
    {
        irq_sched_ops_install(&thread_ops);
        early_irq_init();
        // Static, so that it outlives this function along with the domain made from it.
        static fwnode_handle fw = {FWNODE_NAMED, -1, "test-intc", -1, 0};
        dom = irq_domain_create_linear(&fw, 64, &test_ops, nullptr);
    }
    // Only the recorders are reset. Descriptors, the domain and threads_made carry over between
    // tests, which is why tests take fresh lines, free their actions and clear threads_made
    // themselves.
    void SetUp() override
    {
        chip_log.clear();
        handled_calls = 0;
        ret_value = IRQ_HANDLED;
        host_printk_clear();
    }
};

} // namespace

TEST_F(IrqTest, BootBannerAndNotConnected)
{
    // The banner was printed by SetUpTestSuite's early_irq_init.
    EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, count_handler, 0, "x", nullptr), -ENOTCONN);
    EXPECT_EQ(request_irq(5000, count_handler, 0, "x", nullptr), -EINVAL); // no descriptor
    // irq_to_desc finds nothing for this number, and handle_irq_desc turns the null descriptor
    // into -EINVAL.
    EXPECT_EQ(generic_handle_irq(5000), -EINVAL);
    // A preallocated line without a controller may not be requested.
    EXPECT_EQ(request_irq(3, count_handler, 0, "x", nullptr), -EINVAL);
}

TEST_F(IrqTest, RequestArgumentChecks)
{
    unsigned irq = fresh_line(handle_fasteoi_irq);
    int dev;
    // Each row breaks a rule of the request: a shared line without a device cookie, sharing
    // combined with no auto-enable, conditional suspend without sharing, both suspend flags at
    // once, and no function at all.
    struct Case {
        // The hard handler and the thread function, in the order request_threaded_irq takes them.
        irq_handler_t h, t;
        unsigned long flags;
        void *dev;
        int want;
    } cases[] = {
        {count_handler, nullptr, IRQF_SHARED, nullptr, -EINVAL},
        {count_handler, nullptr, IRQF_SHARED | IRQF_NO_AUTOEN, &dev, -EINVAL},
        {count_handler, nullptr, IRQF_COND_SUSPEND, &dev, -EINVAL},
        {count_handler, nullptr, IRQF_NO_SUSPEND | IRQF_COND_SUSPEND | IRQF_SHARED, &dev, -EINVAL},
        {nullptr, nullptr, 0, &dev, -EINVAL},
        // No hard handler, a thread, no oneshot, chip not oneshot-safe.
        {nullptr, count_handler, 0, &dev, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request_threaded_irq(irq, c.h, c.t, c.flags, "dev", c.dev), c.want);
    // All rows use the same line, so this shows that none of the refused requests left an action
    // behind.
    EXPECT_FALSE(irq_has_action(irq));
}

TEST_F(IrqTest, ThreadedWithoutOneshotMessage)
{
    unsigned irq = fresh_line(handle_fasteoi_irq);
    int dev;
    // With no hard handler nothing quiets the device before the thread runs, so a level line left
    // unmasked would fire again at once. That is why IRQF_ONESHOT is demanded here.
    EXPECT_EQ(request_threaded_irq(irq, nullptr, count_handler, 0, "thr", &dev), -EINVAL);
    char want[128];
    snprintf(want, sizeof want, "genirq: Threaded irq requested with handler=NULL and !ONESHOT for thr (irq %u)\n", irq);
    EXPECT_NE(host_printk_output().find(want), std::string::npos) << host_printk_output();
}

TEST_F(IrqTest, OneshotThreadKeepsLineMaskedUntilItRan)
{
    unsigned irq = fresh_line(handle_fasteoi_irq);
    int dev;
    // Emptied so that index 0 is the thread made by the request below.
    threads_made.clear();
    ASSERT_EQ(request_threaded_irq(irq, nullptr, count_handler, IRQF_ONESHOT, "osh", &dev), 0);
    ASSERT_EQ(threads_made.size(), 1u);
    EXPECT_EQ(threads_made[0]->name, "irq/" + std::to_string(irq) + "-osh");
    irq_desc *desc = irq_to_desc(irq);
    irq_action *action = desc->action;
    // The action's own bit; it shows up in threads_oneshot while its thread still owes a run.
    EXPECT_EQ(action->thread_mask, 1u);
    // The request may already have woken the thread, so the check below is for one more than this
    // count, not for an absolute number.
    int wakeups = threads_made[0]->wakeups;
    // Starting the line already called the chip; from here the log holds only what the interrupt
    // does.
    chip_log.clear();
    generic_handle_irq(irq);
    EXPECT_EQ(chip_log, "mask;eoi;"); // the thread still holds the line
    EXPECT_EQ(threads_made[0]->wakeups, wakeups + 1);
    EXPECT_EQ(desc->threads_oneshot, 1u);
    EXPECT_EQ(desc->threads_active, 1);
    // The interrupt only woke the thread: count_handler was given as the thread function and has
    // not run yet.
    EXPECT_EQ(handled_calls, 0);
    // One pass of the thread: the function runs and the line is unmasked.
    stop_after = 1;
    // Runs the thread's loop on the test's own stack. It returns after one pass because stop_after
    // is 1.
    irq_thread(action);
    EXPECT_EQ(handled_calls, 1);
    // The unmask comes only now, once the last bit in threads_oneshot is gone.
    EXPECT_EQ(chip_log, "mask;eoi;unmask;");
    EXPECT_EQ(desc->threads_oneshot, 0u);
    EXPECT_EQ(desc->threads_active, 0);
    EXPECT_EQ(desc->threads_handled, 1u);
    free_irq(irq, &dev);
}

TEST_F(IrqTest, ForcedThreadingRunsPlainHandlerInThread)
{
    unsigned irq = fresh_line(handle_fasteoi_irq);
    int dev;
    threads_made.clear();
    // Set just around the request: the choice is made when the action is installed, so the line
    // stays threaded after the flag is turned off again.
    force_irqthreads = true;
    int rc = request_irq(irq, count_handler, 0, "forced", &dev);
    force_irqthreads = false;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(threads_made.size(), 1u);
    EXPECT_EQ(threads_made[0]->name, "irq/" + std::to_string(irq) + "-forced");
    irq_desc *desc = irq_to_desc(irq);
    // The caller passed no flags; forcing added oneshot, so the line stays masked until the
    // handler has run in its thread.
    EXPECT_TRUE(desc->action->flags & IRQF_ONESHOT);
    EXPECT_TRUE(desc->istate & IRQS_ONESHOT);
    generic_handle_irq(irq);
    // The handler given as a hard handler no longer runs in the interrupt itself, only in the pass
    // of irq_thread below.
    EXPECT_EQ(handled_calls, 0);
    stop_after = 1;
    irq_thread(desc->action);
    EXPECT_EQ(handled_calls, 1);
    free_irq(irq, &dev);

    // Both a handler and a thread function: a secondary thread "irq/%d-s-%s".
    threads_made.clear();
    force_irqthreads = true;
    rc = request_threaded_irq(irq, count_handler, count_handler, 0, "both", &dev);
    force_irqthreads = false;
    ASSERT_EQ(rc, 0);
    // The hard handler moves into a thread, so the thread function given with it needs a second
    // one.
    ASSERT_EQ(threads_made.size(), 2u);
    EXPECT_EQ(threads_made[1]->name, "irq/" + std::to_string(irq) + "-s-both");
    free_irq(irq, &dev);
}

TEST_F(IrqTest, SharedFlagsMismatch)
{
    unsigned irq = fresh_line(handle_fasteoi_irq);
    int a, b, c, d;
    // The first request sets the line's trigger, which reaches the chip as type 4; later sharers
    // have to agree with it.
    ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQF_TRIGGER_HIGH, "first", &a), 0);
    EXPECT_EQ(chip_log.find("type4;") != std::string::npos, true);
    host_printk_clear();
    EXPECT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQF_TRIGGER_RISING, "second", &b), -EBUSY);
    char want[128];
    snprintf(want, sizeof want, "genirq: Flags mismatch irq %u. %08x (second) vs. %08x (first)\n", irq,
             IRQF_SHARED | IRQF_TRIGGER_RISING, IRQF_SHARED | IRQF_TRIGGER_HIGH);
    EXPECT_NE(host_printk_output().find(want), std::string::npos) << host_printk_output();
    host_printk_clear();
    // IRQF_PROBE_SHARED marks a caller that expects a clash: it is still refused with -EBUSY, but
    // without the message.
    EXPECT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQF_PROBE_SHARED | IRQF_TRIGGER_RISING, "probe", &c),
              -EBUSY);
    EXPECT_EQ(host_printk_output().find("Flags mismatch"), std::string::npos);
    // Sharing needs the flag on both sides, so a request without it fails on a line that is
    // already shared.
    EXPECT_EQ(request_irq(irq, count_handler, 0, "unshared", &d), -EBUSY);
    // Same trigger and shared: accepted, both actions run.
    ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQF_TRIGGER_HIGH, "third", &b), 0);
    generic_handle_irq(irq);
    EXPECT_EQ(handled_calls, 2);
    // free_irq picks the action by its device cookie and returns the name it was requested with,
    // which tells the two actions apart.
    EXPECT_STREQ((const char *)free_irq(irq, &b), "third");
    EXPECT_STREQ((const char *)free_irq(irq, &a), "first");
    host_printk_clear();
    // The cookie no longer matches an action, so the result is null and a warning is printed.
    EXPECT_EQ(free_irq(irq, &a), nullptr);
    char msg[64];
    snprintf(msg, sizeof msg, "Trying to free already-free IRQ %u\n", irq);
    EXPECT_NE(host_printk_output().find(msg), std::string::npos);
}

TEST_F(IrqTest, FlowHandlerChipSequences)
{
    int dev;
    // The chip calls expected from one handled interrupt. A level line is masked and acked before
    // the handler and unmasked after it, while an edge line is only acked, so that a new edge can
    // still be noticed. The oneshot row wakes no thread, so its line is unmasked before the flow
    // handler returns.
    struct Case {
        const char *name;
        irq_flow_handler_t flow;
        unsigned long flags;
        const char *want;
    } cases[] = {
        {"level", handle_level_irq, 0, "mask;ack;unmask;"},
        {"edge", handle_edge_irq, 0, "ack;"},
        {"fasteoi", handle_fasteoi_irq, 0, "eoi;"},
        {"fasteoi-oneshot", handle_fasteoi_irq, IRQF_ONESHOT, "mask;eoi;unmask;"},
        {"simple", handle_simple_irq, 0, ""},
    };
    for (const auto &c : cases) {
        unsigned irq = fresh_line(c.flow);
        ASSERT_EQ(request_irq(irq, count_handler, c.flags, c.name, &dev), 0) << c.name;
        // Requesting the line calls the chip as well, so the log is cleared after it.
        chip_log.clear();
        handled_calls = 0;
        generic_handle_irq(irq);
        EXPECT_EQ(chip_log, c.want) << c.name;
        EXPECT_EQ(handled_calls, 1) << c.name;
        // Each row has a fresh line, so its count starts from zero.
        EXPECT_EQ(kstat_irqs(irq), 1u) << c.name;
        free_irq(irq, &dev);
    }
}

TEST_F(IrqTest, DisabledLineIsMarkedPendingAndDepthNests)
{
    int dev;
    unsigned irq = fresh_line(handle_level_irq);
    ASSERT_EQ(request_irq(irq, count_handler, 0, "lvl", &dev), 0);
    disable_irq(irq);
    // Disables nest: depth goes from 0 to 2, and it takes as many enables to bring the line back.
    disable_irq(irq);
    irq_desc *desc = irq_to_desc(irq);
    EXPECT_EQ(desc->depth, 2u);
    chip_log.clear();
    // The interrupt still reaches the flow handler, which marks it pending instead of running the
    // action and leaves out the unmask.
    generic_handle_irq(irq);
    EXPECT_EQ(handled_calls, 0);
    EXPECT_TRUE(desc->istate & IRQS_PENDING);
    EXPECT_EQ(chip_log, "mask;ack;"); // stays masked
    enable_irq(irq);
    // One enable only undoes one disable; the line is still off at depth 1.
    EXPECT_EQ(desc->depth, 1u);
    enable_irq(irq);
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_FALSE(irqd_irq_masked(&desc->irqd));
    host_printk_clear();
    // Depth is already 0, so this enable has no disable to match and is reported.
    enable_irq(irq);
    char want[64];
    snprintf(want, sizeof want, "Unbalanced enable for IRQ %u\n", irq);
    EXPECT_NE(host_printk_output().find(want), std::string::npos);
    free_irq(irq, &dev);
}

namespace {
unsigned edge_irq;
// Counts the runs and also ends the recursion: only the run that sees 0 raises a second interrupt.
int edge_runs;
// Plays a device that fires again while being served, by entering the line's flow handler from
// inside its own action. That works because handle_irq_event drops the descriptor lock around the
// actions.
irqreturn_t edge_handler(int, void *)
{
    // A second edge arrives while the first one is handled.
    if (edge_runs++ == 0)
        generic_handle_irq(edge_irq);
    return IRQ_HANDLED;
}
} // namespace

TEST_F(IrqTest, EdgeDuringHandlerIsReplayed)
{
    int dev;
    edge_irq = fresh_line(handle_edge_irq);
    edge_runs = 0;
    ASSERT_EQ(request_irq(edge_irq, edge_handler, 0, "edge", &dev), 0);
    chip_log.clear();
    // The nested call finds the line in progress: pending, masked, acked.
    // The outer loop unmasks and runs the handler again.
    irq_desc *desc = irq_to_desc(edge_irq);
    desc->handle_irq(desc);
    EXPECT_EQ(edge_runs, 2);
    // The outer call acks and runs the handler; the nested call masks and acks; the outer loop
    // then sees the pending mark, unmasks and runs the handler a second time.
    EXPECT_EQ(chip_log, "ack;mask;ack;unmask;");
    EXPECT_FALSE(desc->istate & IRQS_PENDING);
    free_irq(edge_irq, &dev);
}

TEST_F(IrqTest, SpuriousDetectionThreshold)
{
    // The detector judges a line after 100000 interrupts and gives up on it when more than 99900
    // of them went unhandled. The rows sit on either side of that limit.
    struct Case {
        unsigned unhandled;
        bool disabled;
    } cases[] = {{99900, false}, {99901, true}};
    for (const auto &c : cases) {
        int dev;
        unsigned irq = fresh_line(handle_fasteoi_irq);
        ASSERT_EQ(request_irq(irq, count_handler, 0, "noisy", &dev), 0);
        // The unhandled events come in one burst, within 10 ticks.
        ret_value = IRQ_HANDLED;
        // Handled interrupts fill up the rest of the 100000: 100 of them in the first row, 99 in
        // the second. Without them the first row would not reach the point where the line is
        // judged.
        for (unsigned i = 0; i < 100000 - c.unhandled; i++)
            generic_handle_irq(irq);
        ret_value = IRQ_NONE;
        host_printk_clear();
        for (unsigned i = 0; i < c.unhandled; i++)
            generic_handle_irq(irq);
        irq_desc *desc = irq_to_desc(irq);
        EXPECT_EQ(bool(desc->istate & IRQS_SPURIOUS_DISABLED), c.disabled) << c.unhandled;
        EXPECT_EQ(irqd_irq_disabled(&desc->irqd), c.disabled);
        std::string out = host_printk_output();
        char want[128];
        snprintf(want, sizeof want, "irq %u: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
        EXPECT_EQ(out.find(want) != std::string::npos, c.disabled) << out;
        snprintf(want, sizeof want, "Disabling IRQ #%u\n", irq);
        EXPECT_EQ(out.find(want) != std::string::npos, c.disabled);
        // Zero in both rows: the count starts over after each judgement, whether or not the line
        // was disabled.
        EXPECT_EQ(desc->irqs_unhandled, 0u);
        ret_value = IRQ_HANDLED;
        free_irq(irq, &dev);
    }
}

TEST_F(IrqTest, BogusReturnValueReported)
{
    int dev;
    unsigned irq = fresh_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handler, 0, "bogus", &dev), 0);
    // Not a valid result. With a single action on the line it reaches note_interrupt unchanged, so
    // the message shows the same 7.
    ret_value = 7;
    generic_handle_irq(irq);
    char want[64];
    snprintf(want, sizeof want, "irq event %u: bogus return value 7\n", irq);
    EXPECT_NE(host_printk_output().find(want), std::string::npos);
    EXPECT_NE(host_printk_output().find("handlers:\n"), std::string::npos);
    free_irq(irq, &dev);
}

TEST_F(IrqTest, WakeThreadWithoutThreadFunctionWarnsOnce)
{
    int dev;
    unsigned irq = fresh_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handler, 0, "wk", &dev), 0);
    ret_value = IRQ_WAKE_THREAD;
    // The first interrupt sets IRQTF_WARNED on the action and prints; the second finds the bit set
    // and stays silent.
    generic_handle_irq(irq);
    generic_handle_irq(irq);
    std::string out = host_printk_output();
    char want[96];
    snprintf(want, sizeof want, "IRQ %u device wk returned IRQ_WAKE_THREAD but no thread function available.", irq);
    size_t first = out.find(want);
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first match finds a second message if there is one.
    EXPECT_EQ(out.find(want, first + 1), std::string::npos);
    free_irq(irq, &dev);
}

TEST_F(IrqTest, PerCpuDevidLine)
{
    // The offsets in __per_cpu_offset are zero, so each CPU's cookie resolves to the start of this
    // array.
    static int percpu_data[NR_CPUS * 64];
    unsigned irq = fresh_line(handle_percpu_devid_irq);
    irq_set_percpu_devid(irq);
    int dev;
    // A line set up for per-CPU cookies refuses the ordinary request; it has to go through
    // __request_percpu_irq.
    EXPECT_EQ(request_irq(irq, count_handler, 0, "x", &dev), -EINVAL);
    ASSERT_EQ(__request_percpu_irq(irq, count_handler, 0, "pc", percpu_data), 0);
    chip_log.clear();
    // Requesting a per-CPU line does not enable it. An interrupt before enable_percpu_irq is
    // reported as spurious and the handler is not called.
    generic_handle_irq(irq); // not enabled on this CPU yet
    EXPECT_EQ(handled_calls, 0);
    char want[64];
    snprintf(want, sizeof want, "Spurious percpu IRQ%u on CPU0\n", irq);
    EXPECT_NE(host_printk_output().find(want), std::string::npos);
    enable_percpu_irq(irq, 0);
    EXPECT_TRUE(irq_percpu_is_enabled(irq));
    generic_handle_irq(irq);
    EXPECT_EQ(handled_calls, 1);
    // Undone in reverse order: the line goes off on this CPU before its action is freed.
    disable_percpu_irq(irq);
    free_percpu_irq(irq, percpu_data);
}

extern "C" void irq_migrate_all_off_this_cpu(void);

namespace {

// A chip that routes a line to the first CPU of the mask, and refuses to
// move the line `refused`.
unsigned refused;
int route_first(irq_data *d, cpumask_word mask, bool)
{
    if (d->irq == refused)
        return -EINVAL;
    // Keeps only the lowest set bit: 0xc gives 0x4, which is CPU 2.
    d->common->effective_affinity = mask & -mask;
    return IRQ_SET_MASK_OK_DONE;
}
irq_chip_ops_record routing_chip = {.name = "ROUTE", .irq_mask = c_mask, .irq_unmask = c_unmask,
                                    .irq_set_affinity = route_first};

TEST_F(IrqTest, LinesOfAnOfflineCpuMoveToTheOnlineOnes)
{
    for (unsigned cpu = 0; cpu < 4; cpu++)
        mm_set_cpu_online(cpu, true);
    // Affinity asked for, and where the line should be after CPU 2 (bit 0x4) has gone. For 0xc the
    // line first sits on 0x4 and then moves to 0x8, the one CPU left in its mask. For 0x4 nothing
    // is left, so the online CPUs 0, 1 and 3 are offered and the lowest, 0x1, is taken.
    const struct {
        cpumask_word affinity, effective_after;
        bool refuse;
    } rows[] = {
        {0x4, 0x1, false}, // only the dying CPU allowed: any online one
        {0xc, 0x8, false}, // the rest of its own mask
        {0x1, 0x1, false}, // another CPU's line stays
        {0x4, 0x4, true},  // the chip refuses: reported, left as it was
    };
    unsigned irqs[4];
    for (unsigned i = 0; i < 4; i++) {
        irqs[i] = fresh_line(handle_fasteoi_irq);
        irq_set_chip(irqs[i], &routing_chip);
        // The chip must accept the starting affinity of each line; the refusal is armed only after
        // the loop.
        refused = 0;
        ASSERT_EQ(irq_set_affinity(irqs[i], rows[i].affinity), 0);
    }
    refused = irqs[3];
    // The migration works on the lines of the CPU it runs on, so the test has to pose as CPU 2.
    host_set_cpu(2);
    // The dying CPU is offline before its lines move.
    mm_set_cpu_online(2, false);
    irq_migrate_all_off_this_cpu();
    // CPU number, online state and refusal are shared with the other tests, so they are put back
    // before the results are checked.
    host_set_cpu(0);
    mm_set_cpu_online(2, true);
    refused = 0;
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(irq_get_irq_data(irqs[i])->common->effective_affinity, rows[i].effective_after) << i;
    // The -22 is the -EINVAL that route_first returned.
    EXPECT_NE(host_printk_output().find("IRQ" + std::to_string(irqs[3]) + ": set affinity failed(-22).\n"),
              std::string::npos)
        << host_printk_output();
}

} // namespace

// Descriptors looked up (as the interrupt entry does, on other CPUs) while
// numbers high enough to grow and shrink the descriptor tree come and go:
// a lookup never walks a freed tree node (the sanitizer reports it
// otherwise). The descriptors themselves go with their numbers, so the
// readers only look.
TEST_F(IrqTest, LookupsRaceWithNumbersComingAndGoing)
{
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&, r] {
            while (!stop) {
                // Each reader starts one number further on and steps by 7, so together they touch
                // different slots. The loop makes 29 lookups for each r, and the one of 4000
                // brings the round to the 30 added below.
                for (unsigned irq = 8000 + r; irq < 8200; irq += 7)
                    found += irq_to_desc(irq) != nullptr;
                found += irq_to_desc(4000) != nullptr;
                lookups += 30;
            }
        });
    int cycles = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        // With -1 any free run of 4 at or after the start will do. The start moves from 8000 up to
        // 8149, so the highest number used is 8152, inside the range the readers scan.
        int hi = irq_alloc_descs(-1, 8000 + cycles % 150, 4, 0);
        // Asks for exactly 4000, which fails with -EEXIST if it is still in use; each round
        // therefore also proves that the previous one gave it back.
        int mid = irq_alloc_descs(4000, 4000, 1, 0);
        ASSERT_GE(hi, 8000);
        ASSERT_EQ(mid, 4000);
        // Reading through the pointer is allowed here because this thread is the only one that
        // frees these numbers. The descriptors are allocated with number 0 and get their real one
        // when placed, which the last of the four confirms.
        EXPECT_EQ(irq_to_desc((unsigned)hi + 3)->irqd.irq, (unsigned)hi + 3);
        irq_free_descs((unsigned)hi, 4);
        irq_free_descs(4000, 1);
        cycles++;
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(cycles, 0);
    EXPECT_EQ(irq_to_desc(4000), nullptr);
}
