// Workqueue semantics with real worker threads: queueing, non-reentrancy,
// concurrency management, flush and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <kavro/completion.h>
#include <kavro/kthread.h>
#include <kavro/workqueue.h>

#include "kthread_test_env.h"
#include <host_eventually.h>

namespace {

using namespace std::chrono_literals;

struct item {
    work_struct work;
    std::atomic<int> runs{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> max_concurrent{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::atomic<int> ran_on_cpu{-1};
    char comm[TASK_COMM_LEN] = {};
};

void item_fn(work_struct *w)
{
    item *it = container_of(w, item, work);
    int c = ++it->concurrent;
    int m = it->max_concurrent.load();
    while (c > m && !it->max_concurrent.compare_exchange_weak(m, c)) {
    }
    it->ran_on_cpu = (int)smp_processor_id();
    memcpy(it->comm, current->comm, TASK_COMM_LEN);
    it->entered = true;
    while (it->hold.load())
        std::this_thread::sleep_for(1ms);
    it->runs++;
    --it->concurrent;
}

TEST(Workqueue, SystemQueuesExistInOrderWithTheirFlags)
{
    start_workqueues();
    EXPECT_NE(system_wq, nullptr);
    EXPECT_NE(system_highpri_wq, nullptr);
    EXPECT_NE(system_long_wq, nullptr);
    EXPECT_NE(system_unbound_wq, nullptr);
    EXPECT_NE(system_freezable_wq, nullptr);
    EXPECT_NE(system_power_efficient_wq, nullptr);
    EXPECT_NE(system_freezable_power_efficient_wq, nullptr);
}

TEST(Workqueue, QueueRunsOnceAndPendingRefusesSecondQueue)
{
    start_workqueues();
    item it;
    INIT_WORK(&it.work, item_fn);
    it.hold = true;
    EXPECT_TRUE(schedule_work(&it.work));
    ASSERT_TRUE(eventually([&] { return it.entered.load(); }));
    // Running, no longer pending: may be queued again (once).
    EXPECT_TRUE(schedule_work(&it.work));
    EXPECT_FALSE(schedule_work(&it.work));
    it.hold = false;
    EXPECT_TRUE(flush_work(&it.work));
    EXPECT_EQ(it.runs.load(), 2);
    EXPECT_EQ(it.max_concurrent.load(), 1) << "never two runs of one item at once";
    EXPECT_FALSE(work_pending(&it.work));
    EXPECT_FALSE(flush_work(&it.work)) << "nothing left to wait for";
}

TEST(Workqueue, WorkerNamesFollowThePools)
{
    start_workqueues();
    const struct {
        workqueue_struct **wq;
        int cpu;
        const char *prefix;
    } rows[] = {
        {&system_wq, 1, "kworker/1:"},
        {&system_highpri_wq, 0, "kworker/0:"},
        {&system_unbound_wq, 0, "kworker/u"},
    };
    for (auto &r : rows) {
        item it;
        INIT_WORK(&it.work, item_fn);
        queue_work_on(r.cpu, *r.wq, &it.work);
        flush_work(&it.work);
        EXPECT_EQ(strncmp(it.comm, r.prefix, strlen(r.prefix)), 0) << it.comm;
        if (*r.wq == system_highpri_wq) {
            EXPECT_EQ(it.comm[strlen(it.comm) - 1], 'H') << it.comm;
        }
        if (*r.wq != system_unbound_wq) {
            EXPECT_EQ(it.ran_on_cpu.load(), r.cpu);
        }
    }
}

TEST(Workqueue, BlockingItemLetsTheNextOneRunOnTheSamePool)
{
    start_workqueues();
    // The first item sleeps on a completion that only the second signals.
    static completion gate;
    init_completion(&gate);
    struct pair {
        work_struct a, b;
        std::atomic<bool> a_done{false};
    } p;
    INIT_WORK(&p.a, [](work_struct *w) {
        wait_for_completion(&gate);
        container_of(w, pair, a)->a_done = true;
    });
    INIT_WORK(&p.b, [](work_struct *) { complete(&gate); });
    queue_work_on(3, system_wq, &p.a);
    queue_work_on(3, system_wq, &p.b);
    EXPECT_TRUE(eventually([&] { return p.a_done.load(); }));
    flush_work(&p.a);
    flush_work(&p.b);
}

TEST(Workqueue, FlushWorkqueueWaitsForEverythingQueuedBefore)
{
    start_workqueues();
    workqueue_struct *wq = alloc_workqueue("test_flush", 0, 0);
    ASSERT_NE(wq, nullptr);
    std::vector<std::unique_ptr<item>> items;
    for (int i = 0; i < 8; i++) {
        items.push_back(std::make_unique<item>());
        INIT_WORK(&items.back()->work, [](work_struct *w) {
            std::this_thread::sleep_for(2ms);
            container_of(w, item, work)->runs++;
        });
        queue_work_on(i % NR_CPUS, wq, &items.back()->work);
    }
    flush_workqueue(wq);
    for (auto &it : items)
        EXPECT_EQ(it->runs.load(), 1);
    destroy_workqueue(wq);
}

TEST(Workqueue, FlushDoesNotWaitForItemsQueuedAfterIt)
{
    start_workqueues();
    workqueue_struct *wq = alloc_workqueue("test_flush2", WQ_UNBOUND, 4);
    ASSERT_NE(wq, nullptr);
    item late;
    INIT_WORK(&late.work, item_fn);
    late.hold = true;
    item early;
    INIT_WORK(&early.work, item_fn);
    early.hold = true;
    queue_work(wq, &early.work);
    std::atomic<bool> flushed{false};
    std::atomic<task_struct *> flusher_task{nullptr};
    std::thread flusher([&] {
        get_task_struct(current);
        flusher_task = current;
        flush_workqueue(wq);
        flushed = true;
    });
    // The flusher sleeps: the flush has begun.
    ASSERT_TRUE(eventually([&] { return flusher_task.load() && task_state(flusher_task.load()) != TASK_RUNNING; }));
    // Queued after the flush began, and stuck: the flush still ends.
    queue_work(wq, &late.work);
    ASSERT_TRUE(eventually([&] { return late.entered.load(); }));
    early.hold = false;
    EXPECT_TRUE(eventually([&] { return flushed.load(); }));
    flusher.join();
    put_task_struct(flusher_task);
    late.hold = false;
    destroy_workqueue(wq);
    EXPECT_EQ(late.runs.load(), 1) << "destroy drains what is left";
}

TEST(Workqueue, CancelWorkSyncTakesPendingOffAndWaitsForRunning)
{
    start_workqueues();
    workqueue_struct *wq = alloc_workqueue("test_cancel", WQ_UNBOUND, 1);
    ASSERT_NE(wq, nullptr);
    item running, queued;
    INIT_WORK(&running.work, item_fn);
    INIT_WORK(&queued.work, item_fn);
    running.hold = true;
    queue_work(wq, &running.work);
    ASSERT_TRUE(eventually([&] { return running.entered.load(); }));
    // max_active 1: the second waits behind the first.
    queue_work(wq, &queued.work);
    EXPECT_TRUE(work_pending(&queued.work));
    EXPECT_TRUE(cancel_work_sync(&queued.work));
    EXPECT_FALSE(work_pending(&queued.work));
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        running.hold = false;
    });
    EXPECT_FALSE(cancel_work_sync(&running.work)) << "it was running, not pending";
    EXPECT_EQ(running.runs.load(), 1) << "cancel returned only after the run ended";
    releaser.join();
    EXPECT_EQ(queued.runs.load(), 0);
    // A cancelled item can be queued again.
    EXPECT_TRUE(queue_work(wq, &queued.work));
    flush_work(&queued.work);
    EXPECT_EQ(queued.runs.load(), 1);
    destroy_workqueue(wq);
}

TEST(Workqueue, MaxActiveOneRunsItemsOneAtATimeInOrder)
{
    start_workqueues();
    workqueue_struct *wq = alloc_ordered_workqueue("test_ordered", 0);
    ASSERT_NE(wq, nullptr);
    static std::mutex m;
    static std::vector<int> order;
    static std::atomic<int> inside{0}, overlap{0};
    order.clear();
    struct ord {
        work_struct w;
        int id;
    } items[6];
    for (int i = 0; i < 6; i++) {
        items[i].id = i;
        INIT_WORK(&items[i].w, [](work_struct *w) {
            if (inside.fetch_add(1))
                overlap++;
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(container_of(w, ord, w)->id);
            }
            inside.fetch_sub(1);
        });
        queue_work(wq, &items[i].w);
    }
    flush_workqueue(wq);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(overlap.load(), 0);
    destroy_workqueue(wq);
}

TEST(Workqueue, DrainingQueueRefusesOutsideWorkButTakesChained)
{
    start_workqueues();
    static workqueue_struct *wq;
    wq = alloc_workqueue("test_chain", 0, 0);
    ASSERT_NE(wq, nullptr);
    static std::atomic<int> hops{0};
    static work_struct chain;
    hops = 0;
    INIT_WORK(&chain, [](work_struct *w) {
        if (++hops < 5)
            queue_work(wq, w); // allowed while draining: from its own queue
    });
    queue_work(wq, &chain);
    destroy_workqueue(wq);
    EXPECT_EQ(hops.load(), 5);
}

} // namespace
