// Kernel threads through the thread-creating daemon, with host threads as
// tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <kavro/err.h>
#include <kavro/kthread.h>

#include "kthread_test_env.h"
#include <host_eventually.h>

namespace {

using namespace std::chrono_literals;

// The tests start the daemon once, create threads or a worker through it and check what their
// functions record in atomics. The thread tests cover the sleep before the first wake-up, the
// result handed back by a stop, name cutting and CPU binding. The worker test runs items in order,
// then blocks the worker to tell a queued cancel from a running one.
struct counter_arg {
    std::atomic<int> loops{0};
    std::atomic<bool> started{false};
};

int loop_until_stopped(void *p)
{
    auto *a = (counter_arg *)p;
    a->started = true;
    while (!kthread_should_stop()) {
        a->loops++;
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule_timeout(1);
        __set_current_state(TASK_RUNNING);
    }
    return 42;
}

TEST(Kthread, CreatedByTheDaemonStoppedUntilWokenAndStopReturnsResult)
{
    start_kthreadd();
    ASSERT_NE(kthreadd_task, nullptr);
    EXPECT_STREQ(kthreadd_task->comm, "kthreadd");
    counter_arg a;
    task_struct *t = kthread_create(loop_until_stopped, &a, "worker-%d", 7);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(t->comm, "worker-7");
    EXPECT_EQ(kthread_data(t), &a);
    // Time for a thread that wrongly started by itself to show up; the check below could otherwise
    // pass too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(a.started.load()) << "a new thread waits for its first wake-up";
    wake_up_process(t);
    eventually([&] { return a.loops.load() >= 3; });
    EXPECT_GE(a.loops.load(), 3);
    EXPECT_EQ(kthread_stop(t), 42);
}

TEST(Kthread, StopBeforeFirstRunSkipsTheFunction)
{
    start_kthreadd();
    counter_arg a;
    task_struct *t = kthread_create(loop_until_stopped, &a, "never");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(a.started.load());
}

TEST(Kthread, NamesAreCutToTheCommandLength)
{
    start_kthreadd();
    counter_arg a;
    task_struct *t = kthread_create(loop_until_stopped, &a, "%s", "a-very-long-thread-name");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(strlen(t->comm), (size_t)TASK_COMM_LEN - 1);
    EXPECT_EQ(strncmp(t->comm, "a-very-long-thr", 15), 0);
    kthread_stop(t);
}

TEST(Kthread, BoundThreadRunsOnItsCpu)
{
    start_kthreadd();
    // Static because a lambda must capture nothing to convert to the plain function pointer that
    // thread creation takes. -1 means not run yet, as CPU numbers start at 0.
    static std::atomic<int> seen_cpu{-1};
    auto fn = [](void *) -> int {
        seen_cpu = (int)smp_processor_id();
        while (!kthread_should_stop()) {
            set_current_state(TASK_INTERRUPTIBLE);
            // Tested again after the state is set: a stop that came just before would have spent
            // its wake-up already, and schedule() would then sleep for good.
            if (!kthread_should_stop())
                schedule();
            __set_current_state(TASK_RUNNING);
        }
        return 0;
    };
    task_struct *t = kthread_create_on_cpu(fn, nullptr, 2, "bound/%u");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(t->comm, "bound/2");
    EXPECT_TRUE(kthread_is_per_cpu(t));
    EXPECT_EQ(t->cpus_mask, 1ul << 2);
    wake_up_process(t);
    eventually([&] { return seen_cpu.load() >= 0; });
    EXPECT_EQ(seen_cpu.load(), 2);
    kthread_stop(t);
}

struct kw_item {
    kthread_work work;
    std::atomic<int> *log;
    int id;
    std::atomic<int> ran{0};
};

TEST(KthreadWorker, RunsInOrderFlushesAndCancels)
{
    start_kthreadd();
    kthread_worker *w = kthread_create_worker(0, "kw/%d", 1);
    ASSERT_FALSE(IS_ERR(w));
    static std::atomic<int> sequence{0};
    static int order[3];
    kw_item items[3];
    for (int i = 0; i < 3; i++) {
        items[i].id = i;
        kthread_init_work(&items[i].work, [](kthread_work *wk) {
            auto *it = container_of(wk, kw_item, work);
            order[it->id] = sequence++;
            it->ran++;
        });
    }
    for (auto &it : items)
        EXPECT_TRUE(kthread_queue_work(w, &it.work));
    // The flush marker queues behind the three items, so each has run once when this returns.
    kthread_flush_worker(w);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(items[i].ran.load(), 1);
        EXPECT_EQ(order[i], i);
    }
    // A blocked item: cancel takes a queued one off and waits for a
    // running one.
    static std::atomic<bool> release{false};
    static std::atomic<bool> blocking{false};
    kthread_work blocker;
    kthread_init_work(&blocker, [](kthread_work *) {
        blocking = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    });
    kthread_queue_work(w, &blocker);
    // The blocker was queued first and does not return until release is set, so this item stays on
    // the list and the second attempt is refused.
    EXPECT_TRUE(kthread_queue_work(w, &items[0].work));
    EXPECT_FALSE(kthread_queue_work(w, &items[0].work)) << "already queued";
    while (!blocking.load())
        std::this_thread::sleep_for(1ms);
    // The item is taken off unrun, hence true, and there is no wait for the blocker. If there
    // were, the test would hang, since the releaser thread starts only below.
    EXPECT_TRUE(kthread_cancel_work_sync(&items[0].work));
    std::thread releaser([] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    // The blocker is running and so no longer on the list: the result is false, but only after its
    // function returns, which needs release to be set.
    EXPECT_FALSE(kthread_cancel_work_sync(&blocker));
    EXPECT_TRUE(release.load()) << "cancel waited for the running item";
    releaser.join();
    // Still 1 from the first round: the cancelled second queueing did not run.
    EXPECT_EQ(items[0].ran.load(), 1);
    kthread_destroy_worker(w);
}

} // namespace
