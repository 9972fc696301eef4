// Sleepable RCU with host threads: grace periods wait for readers that
// block, never for readers that came later, and callbacks free nothing a
// reader still holds (the address sanitizer watches).
#include <gtest/gtest.h>
#include <host_shim.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <kavro/slab.h>
#include <kavro/srcu.h>

#include "rcu_test_env.h"

namespace {

using namespace std::chrono_literals;

// The phase counter drives both threads: 1 means the reader is inside its section, 2 that the
// grace period was requested, 3 that the reader is about to unlock.
TEST(Srcu, GracePeriodWaitsForABlockedReader)
{
    start_rcu();
    static srcu_struct ss;
    init_srcu_struct(&ss);
    std::atomic<int> phase{0};
    std::thread reader([&] {
        host_set_cpu(2);
        int idx = srcu_read_lock(&ss);
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::sleep_for(1ms); // blocks inside its section
        // A grace period that ignored the reader would return during this pause and find phase
        // still at 2.
        std::this_thread::sleep_for(50ms);
        // Set before the unlock, so a correct return from synchronize_srcu must find 3.
        phase = 3;
        host_set_cpu(3); // unlocks on another CPU
        srcu_read_unlock(&ss, idx);
    });
    while (phase.load() != 1)
        std::this_thread::sleep_for(1ms);
    // Requested while the reader is inside; the grace period synchronize_srcu waits for is no
    // earlier, so the cookie must be done afterwards.
    unsigned long cookie = start_poll_synchronize_srcu(&ss);
    phase = 2;
    synchronize_srcu(&ss);
    EXPECT_EQ(phase.load(), 3) << "returned while the reader was inside";
    reader.join();
    EXPECT_TRUE(poll_state_synchronize_srcu(&ss, cookie));
    unsigned long before = srcu_batches_completed(&ss);
    synchronize_srcu_expedited(&ss);
    // The batch count is srcu_idx, which goes up by one with each grace period.
    EXPECT_GT(srcu_batches_completed(&ss), before);
    srcu_barrier(&ss);
    host_printk_clear();
    cleanup_srcu_struct(&ss);
    EXPECT_EQ(host_printk_output(), "");
}

// An unmatched lock count makes cleanup_srcu_struct give up before it changes the structure, so
// the unlock and a second cleanup still work on it.
TEST(Srcu, CleanupOfAStructWithAReaderWarnsAndKeepsIt)
{
    start_rcu();
    static srcu_struct ss;
    init_srcu_struct(&ss);
    int idx = srcu_read_lock(&ss);
    host_printk_clear();
    cleanup_srcu_struct(&ss);
    EXPECT_NE(host_printk_output().find("rcu: cleanup_srcu_struct: Active srcu_struct "), std::string::npos)
        << host_printk_output();
    EXPECT_TRUE(ss.initialized);
    srcu_read_unlock(&ss, idx);
    cleanup_srcu_struct(&ss);
    EXPECT_FALSE(ss.initialized);
}

// Marks a live item; item_free clears it before kfree, so a reader that outlived its grace period
// can notice.
constexpr unsigned int MAGIC = 0x5eed;
struct item {
    unsigned int magic;
    rcu_head rh;
};

void item_free(rcu_head *h)
{
    item *it = container_of(h, item, rh);
    it->magic = 0;
    kfree(it);
}

TEST(Srcu, SleepingReadersAgainstCallbacks)
{
    start_rcu();
    static srcu_struct ss;
    init_srcu_struct(&ss);
    static item *cur;
    cur = (item *)kmalloc(sizeof(item), GFP_KERNEL);
    cur->magic = MAGIC;
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (unsigned int cpu = 0; cpu < 3; cpu++)
        readers.emplace_back([&, cpu] {
            host_set_cpu(cpu);
            while (!stop.load()) {
                int idx = srcu_read_lock(&ss);
                // Loaded inside the section: the writer may replace this item during the sleep,
                // but its callback must wait for the unlock.
                item *it = __atomic_load_n(&cur, __ATOMIC_ACQUIRE);
                std::this_thread::sleep_for(100us);
                if (it->magic != MAGIC)
                    bad++;
                srcu_read_unlock(&ss, idx);
            }
        });
    host_set_cpu(3);
    for (int i = 0; i < 200; i++) {
        item *n = (item *)kmalloc(sizeof(item), GFP_KERNEL);
        n->magic = MAGIC;
        // Unpublished before it is queued: readers that start later get the new item, so just the
        // earlier ones can still hold the old one.
        item *old = __atomic_exchange_n(&cur, n, __ATOMIC_ACQ_REL);
        call_srcu(&ss, &old->rh, item_free);
        if (i % 20 == 0)
            std::this_thread::sleep_for(1ms);
    }
    srcu_barrier(&ss);
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ss.cblist.len, 0);
    // The last item was never handed to call_srcu, and the readers have been joined, so it is
    // freed directly.
    kfree(cur);
    cleanup_srcu_struct(&ss);
}

int seen;
int note(notifier_block *, unsigned long action, void *)
{
    seen += (int)action;
    return NOTIFY_OK;
}

// Both blocks add the action value, so a call with 5 gives 10, and 5 once one of them is
// unregistered.
TEST(Srcu, NotifierChain)
{
    start_rcu();
    static srcu_notifier_head nh;
    srcu_init_notifier_head(&nh);
    notifier_block a{note, nullptr, 0}, b{note, nullptr, 1};
    EXPECT_EQ(srcu_notifier_chain_register(&nh, &a), 0);
    EXPECT_EQ(srcu_notifier_chain_register(&nh, &b), 0);
    seen = 0;
    EXPECT_EQ(srcu_notifier_call_chain(&nh, 5, nullptr), NOTIFY_OK);
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(srcu_notifier_chain_unregister(&nh, &a), 0);
    EXPECT_EQ(srcu_notifier_chain_unregister(&nh, &a), -ENOENT);
    seen = 0;
    srcu_notifier_call_chain(&nh, 5, nullptr);
    EXPECT_EQ(seen, 5);
}

} // namespace
