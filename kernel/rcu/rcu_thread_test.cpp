// Readers against writers with host threads as CPUs and the real
// grace-period kthread: under the address sanitizer a reader touching a
// freed object fails the test.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <kavro/kthread.h>
#include <kavro/slab.h>

#include "rcu_test_env.h"

namespace {

constexpr unsigned int NCPU = 4;
constexpr unsigned int MAGIC = 0x600dcafe;

struct obj {
    unsigned int magic;
    unsigned int value;
    rcu_head rh;
};

obj *shared_ptr;
std::atomic<bool> stop{false};
std::atomic<long> freed{0};

void obj_free(rcu_head *h)
{
    obj *o = container_of(h, obj, rh);
    o->magic = 0;
    kfree(o);
    freed++;
}

obj *new_obj(unsigned int v)
{
    obj *o = (obj *)kmalloc(sizeof(obj), GFP_KERNEL);
    o->magic = MAGIC;
    o->value = v;
    return o;
}

} // namespace

namespace {

// Readers on CPUs 1..3 walk the shared object; the writer on CPU 0
// replaces it and frees the old one through call_rcu, kfree_rcu and
// synchronize_rcu in turn. The writer's CPU is idle while it waits.
TEST(RcuThreads, ReadersNeverSeeAFreedObject)
{
    start_rcu();
    ASSERT_NE(rcu_state.gp_kthread, nullptr);
    EXPECT_STREQ(rcu_state.gp_kthread->comm, "rcu_sched");
    rcu_assign_pointer(shared_ptr, new_obj(0));
    std::atomic<long> reads{0}, bad{0};
    std::vector<std::thread> readers;
    for (unsigned int cpu = 1; cpu < NCPU; cpu++)
        readers.emplace_back([cpu, &reads, &bad] {
            host_set_cpu(cpu);
            while (!stop.load()) {
                for (int i = 0; i < 50; i++) {
                    rcu_read_lock();
                    obj *o = rcu_dereference(shared_ptr);
                    if (o->magic != MAGIC)
                        bad++;
                    std::this_thread::yield(); // a long read section
                    if (o->magic != MAGIC)
                        bad++;
                    rcu_read_unlock();
                    reads++;
                }
                quiescent_and_tick(cpu);
            }
            rcu_idle_enter(); // this CPU idles from now on
        });
    // CPU 0's tick, while the writer blocks there.
    std::atomic<bool> writer_done{false};
    std::thread ticker([&] {
        host_set_cpu(0);
        while (!writer_done.load()) {
            quiescent_and_tick(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    host_set_cpu(0);
    long frees_expected = 0;
    for (unsigned int i = 1; i <= 300; i++) {
        obj *old = shared_ptr;
        rcu_assign_pointer(shared_ptr, new_obj(i));
        switch (i % 3) {
        case 0:
            call_rcu(&old->rh, obj_free);
            frees_expected++;
            break;
        case 1:
            kfree_rcu(old, rh);
            break;
        default:
            rcu_idle_enter();
            synchronize_rcu();
            rcu_idle_exit();
            old->magic = 0;
            kfree(old);
            break;
        }
        quiescent_and_tick(0);
    }
    // Everything queued so far has run once rcu_barrier returns.
    rcu_idle_enter();
    rcu_barrier();
    rcu_idle_exit();
    writer_done = true;
    ticker.join();
    EXPECT_EQ(freed.load(), frees_expected);
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    obj *last = shared_ptr;
    shared_ptr = nullptr;
    kfree(last);
    EXPECT_EQ(host_printk_output().find("stall"), std::string::npos);
}

} // namespace
