// Cross-CPU calls: the run order on the receiving CPU, when an interrupt is
// raised, offline and local targets, and a synchronous caller waiting for a
// real receiver thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/mm_cpu.h>
#include <kavro/smp.h>

namespace {

// Simulates several CPUs in one test process and checks the cross-CPU calls on them. The
// thread-local number set through as_cpu decides which CPU the tested code believes it runs on, so
// one thread can queue a call as CPU 0, then become CPU 2 and flush it. The stubs at the end
// answer from the online mask and note interrupts instead of delivering them, so a queued call
// runs only when something flushes that CPU's queue. The last test adds a second thread that acts
// as a real receiver.
thread_local unsigned int this_cpu;
std::atomic<unsigned long> online{0xf};
std::vector<int> single_ipis;
std::vector<unsigned long> mask_ipis;
// Set by the interrupt stubs and consumed by the receiver thread. SetUp does not clear it: a flag
// left by an earlier test only costs one flush of an empty queue.
std::atomic<int> pending_ipi[NR_CPUS];

struct call {
    std::vector<std::string> *log;
    std::string name;
    // Null when the test has no record to inspect; record then leaves locked_when_run alone.
    call_single_data *csd;
    bool locked_when_run = false;
};

void record(void *arg)
{
    call *c = (call *)arg;
    c->log->push_back(c->name);
    if (c->csd)
        c->locked_when_run = c->csd->flags & CSD_FLAG_LOCK;
}

void as_cpu(unsigned int cpu) { this_cpu = cpu; }

class CrossCpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        single_ipis.clear();
        mask_ipis.clear();
        online = 0xf;
        as_cpu(0);
        // The queues are globals and outlive a test, so each CPU's is emptied here while all of 0
        // to 3 count as online. The interrupt lists are cleared again afterwards.
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            as_cpu(cpu);
            flush_smp_call_function_queue();
        }
        as_cpu(0);
        single_ipis.clear();
        mask_ipis.clear();
    }
};

TEST_F(CrossCpu, SynchronousFirstThenAsynchronousThenTheRestEachInArrivalOrder)
{
    std::vector<std::string> log;
    struct row {
        const char *name;
        unsigned int type;
    } rows[] = {{"a1", CSD_TYPE_ASYNC}, {"w1", CSD_TYPE_IRQ_WORK}, {"s1", CSD_TYPE_SYNC}, {"t1", CSD_TYPE_TTWU},
                {"a2", CSD_TYPE_ASYNC}, {"s2", CSD_TYPE_SYNC},     {"w2", CSD_TYPE_IRQ_WORK}};
    constexpr size_t n = sizeof rows / sizeof rows[0];
    call_single_data csd[n];
    call calls[n];
    for (size_t i = 0; i < n; i++) {
        calls[i] = {&log, rows[i].name, &csd[i]};
        // Only the type goes into flags; the async call ORs the lock bit in itself and leaves the
        // type for the receiver to sort by.
        csd[i] = {nullptr, rows[i].type, record, &calls[i]};
        ASSERT_EQ(smp_call_function_single_async(2, &csd[i]), 0);
    }
    // One interrupt for the first record; the others find it queued.
    EXPECT_EQ(single_ipis, std::vector<int>{2});
    EXPECT_TRUE(log.empty());
    as_cpu(2);
    flush_smp_call_function_queue();
    EXPECT_EQ(log, (std::vector<std::string>{"s1", "s2", "a1", "a2", "w1", "w2", "t1"}));
    for (size_t i = 0; i < n; i++) {
        // A synchronous record is given back after its function ran, the
        // others before.
        EXPECT_EQ(calls[i].locked_when_run, rows[i].type == CSD_TYPE_SYNC) << rows[i].name;
        EXPECT_FALSE(csd[i].flags & CSD_FLAG_LOCK) << rows[i].name;
    }
    // The queue is empty again: the next call raises a new interrupt.
    as_cpu(0);
    // Works only because the flush released the record; a still locked one would give -EBUSY.
    ASSERT_EQ(smp_call_function_single_async(2, &csd[0]), 0);
    EXPECT_EQ(single_ipis, (std::vector<int>{2, 2}));
    as_cpu(2);
    flush_smp_call_function_queue();
    EXPECT_EQ(log.back(), "a1");
}

TEST_F(CrossCpu, BusyRecordOfflineCpuAndLocalCall)
{
    std::vector<std::string> log;
    call c{&log, "x", nullptr};
    call_single_data csd{nullptr, 0, record, &c};
    ASSERT_EQ(smp_call_function_single_async(1, &csd), 0);
    // The first call holds the lock bit until CPU 1 flushes, so this one is refused before it
    // touches the queue.
    EXPECT_EQ(smp_call_function_single_async(1, &csd), -EBUSY);

    // 0x5 leaves CPUs 0 and 2 online, so CPU 3 is refused for being offline, while -1 and NR_CPUS
    // fail the range check.
    online = 0x5;
    EXPECT_EQ(smp_call_function_single(3, record, &c, 0), -ENXIO);
    EXPECT_EQ(smp_call_function_single(-1, record, &c, 1), -ENXIO);
    EXPECT_EQ(smp_call_function_single(NR_CPUS, record, &c, 1), -ENXIO);
    EXPECT_TRUE(log.empty());
    // The caller's own CPU: at once, without an interrupt.
    EXPECT_EQ(smp_call_function_single(0, record, &c, 1), 0);
    EXPECT_EQ(log, std::vector<std::string>{"x"});
    EXPECT_EQ(single_ipis, std::vector<int>{1});
    // CPU 1 must be online again before it flushes: a flush on an offline CPU would use up the one
    // warning that a later test expects.
    online = 0xf;
    as_cpu(1);
    flush_smp_call_function_queue();
    EXPECT_EQ(log, (std::vector<std::string>{"x", "x"}));
}

TEST_F(CrossCpu, ManySkipsTheCallerAndOfflineCpusAndRaisesOneMaskInterrupt)
{
    std::vector<std::string> log;
    call c{&log, "m", nullptr};
    online = 0xd; // CPU 1 is offline
    as_cpu(2);
    smp_call_function_many(0xf, record, &c, false);
    // 0xf without the caller (bit 2) and the offline CPU 1 leaves bits 0 and 3, which is 0x9. Two
    // bits select the mask interrupt; a single one would go through the single-CPU call.
    EXPECT_EQ(mask_ipis, std::vector<unsigned long>{0x9});
    EXPECT_TRUE(single_ipis.empty());
    for (unsigned int cpu : {0u, 3u}) {
        as_cpu(cpu);
        flush_smp_call_function_queue();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"m", "m"}));
}

TEST_F(CrossCpu, QueueFoundOnAnOfflineCpuIsWarnedOnce)
{
    std::vector<std::string> log;
    call c{&log, "late", nullptr};
    call_single_data csd{nullptr, 0, record, &c};
    ASSERT_EQ(smp_call_function_single_async(3, &csd), 0);
    // CPU 3 goes offline after the call was queued, which is how a flush can find work on an
    // offline CPU. The call still runs.
    online = 0x7;
    host_printk_clear();
    as_cpu(3);
    flush_smp_call_function_queue();
    EXPECT_NE(host_printk_output().find("IPI on offline CPU 3\n"), std::string::npos);
    online = 0xf;
    as_cpu(0);
    // The same situation a second time: the function runs again, but the warning flag is never
    // reset, so nothing is printed.
    ASSERT_EQ(smp_call_function_single_async(3, &csd), 0);
    online = 0x7;
    host_printk_clear();
    as_cpu(3);
    flush_smp_call_function_queue();
    EXPECT_EQ(host_printk_output().find("IPI on offline CPU"), std::string::npos);
    EXPECT_EQ(log.size(), 2u);
}

bool odd_cpu(int cpu, void *) { return cpu & 1; }

TEST_F(CrossCpu, ConditionalCallsRunLocallyTooAndSkipCpusFailingTheCondition)
{
    std::vector<std::string> log;
    call c{&log, "c", nullptr};
    as_cpu(1);
    on_each_cpu_cond_mask(odd_cpu, record, &c, false, 0xf);
    // CPU 1 (the caller) ran it at once; CPU 3 got it queued; 0 and 2 not.
    EXPECT_EQ(log, std::vector<std::string>{"c"});
    // Recorded because the sender is CPU 1; the stub leaves out only calls from CPU 0 to CPU 3.
    EXPECT_EQ(single_ipis, std::vector<int>{3});
    as_cpu(3);
    flush_smp_call_function_queue();
    EXPECT_EQ(log.size(), 2u);
    // Without a condition every CPU of the mask; the caller outside it is skipped.
    as_cpu(0);
    on_each_cpu_cond_mask(nullptr, record, &c, false, 0x6);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(mask_ipis, std::vector<unsigned long>{0x6});
    for (unsigned int cpu : {1u, 2u}) {
        as_cpu(cpu);
        flush_smp_call_function_queue();
    }
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(CrossCpu, AnyPrefersTheCallerThenTheFirstOnlineCpuOfTheMask)
{
    std::vector<std::string> log;
    call c{&log, "any", nullptr};
    as_cpu(2);
    EXPECT_EQ(smp_call_function_any(0x6, record, &c, 0), 0);
    EXPECT_EQ(log.size(), 1u); // on CPU 2 itself
    EXPECT_TRUE(single_ipis.empty());
    online = 0xd;
    // 0xa names CPUs 1 and 3, and the caller, CPU 2, is not among them.
    EXPECT_EQ(smp_call_function_any(0xa, record, &c, 0), 0); // CPU 1 offline: CPU 3
    EXPECT_EQ(single_ipis, std::vector<int>{3});
    EXPECT_EQ(smp_call_function_any(0x2, record, &c, 0), -ENXIO);
    online = 0xf;
    as_cpu(3);
    flush_smp_call_function_queue();
    EXPECT_EQ(log.size(), 2u);
}

void count(void *arg) { ((std::atomic<int> *)arg)->fetch_add(1); }

TEST_F(CrossCpu, WaitingCallerReturnsAfterTheReceiverRanTheFunction)
{
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    // CPU 3: runs its queue whenever an interrupt was raised for it.
    std::thread receiver([&] {
        // this_cpu is thread-local, so this thread is CPU 3 while the main thread stays CPU 0.
        as_cpu(3);
        while (!stop) {
            // The flag is cleared before the flush. A call queued after the flush took the list
            // finds the queue empty and sets the flag again, so it is not missed.
            if (pending_ipi[3].exchange(0))
                flush_smp_call_function_queue();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(smp_call_function_single(3, count, &ran, 1), 0);
        // An exact count, not a minimum: a synchronous record is released only after its function
        // returned.
        ASSERT_EQ(ran.load(), i + 1);
    }
    // Calls not waited for reuse the sender's one record per target.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(smp_call_function_single(3, count, &ran, 0), 0);
    // An asynchronous record is released before its function runs, so the last send may return
    // with calls outstanding. All 400 must be counted before the receiver is stopped.
    while (ran.load() != 400)
        std::this_thread::yield();
    stop = true;
    receiver.join();
}

} // namespace

extern "C" {
unsigned int smp_processor_id(void) { return this_cpu; }
void arch_send_call_function_single_ipi(int cpu)
{
    // The threaded test's calls to CPU 3 are not recorded.
    if (cpu != 3 || this_cpu != 0)
        single_ipis.push_back(cpu);
    pending_ipi[cpu] = 1;
}
void arch_send_call_function_ipi_mask(unsigned long mask)
{
    mask_ipis.push_back(mask);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if ((mask >> cpu) & 1)
            pending_ipi[cpu] = 1;
}
}
// The range check comes first so that the shift stays within the mask.
bool mm_cpu_online(unsigned int cpu) { return cpu < NR_CPUS && ((online.load() >> cpu) & 1); }
