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
#include <host_shim.h>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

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

// Each system workqueue is the one its name says, on the pools its flags
// choose: high priority on the CPU's "H" pool, unbound on an unbound pool,
// the others (power-efficient mode off) on the CPU's normal pool.
TEST(Workqueue, SystemQueuesCarryTheirNamesAndRunOnTheirPools)
{
    start_workqueues();
    const struct {
        workqueue_struct **wq;
        const char *name;
        const char *worker_prefix;
        bool high;
    } rows[] = {
        {&system_wq, "events", "kworker/1:", false},
        {&system_highpri_wq, "events_highpri", "kworker/1:", true},
        {&system_long_wq, "events_long", "kworker/1:", false},
        {&system_unbound_wq, "events_unbound", "kworker/u", false},
        {&system_freezable_wq, "events_freezable", "kworker/1:", false},
        {&system_power_efficient_wq, "events_power_efficient", "kworker/1:", false},
        {&system_freezable_power_efficient_wq, "events_freezable_power_efficient", "kworker/1:", false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(*r.wq, nullptr);
        item it;
        INIT_WORK(&it.work, [](work_struct *w) {
            print_worker_info("<6>", current);
            item_fn(w);
        });
        host_printk_clear();
        queue_work_on(1, *r.wq, &it.work);
        flush_work(&it.work);
        EXPECT_NE(host_printk_output().find(std::string("<6>Workqueue: ") + r.name + " "), std::string::npos)
            << host_printk_output();
        EXPECT_EQ(strncmp(it.comm, r.worker_prefix, strlen(r.worker_prefix)), 0) << it.comm;
        EXPECT_EQ(it.comm[strlen(it.comm) - 1] == 'H', r.high) << it.comm;
    }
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

// Two items queued back to back on an unbound queue: the worker woken for
// the first may still be on the idle list when the second is queued, so the
// second's wake-up reaches a worker that is already running. The first one
// holding its worker must not keep the second waiting while others idle.
TEST(Workqueue, UnboundItemQueuedBehindALongOneStartsOnAnotherWorker)
{
    start_workqueues();
    workqueue_struct *wq = alloc_workqueue("test_unbound_pair", WQ_UNBOUND, 4);
    ASSERT_NE(wq, nullptr);
    for (int round = 0; round < 20; round++) {
        item first, second;
        INIT_WORK(&first.work, item_fn);
        INIT_WORK(&second.work, item_fn);
        first.hold = true;
        queue_work(wq, &first.work);
        queue_work(wq, &second.work);
        bool started = eventually([&] { return second.entered.load(); });
        first.hold = false;
        flush_workqueue(wq);
        ASSERT_TRUE(started) << "round " << round << ": the second item waited for the first";
        EXPECT_EQ(first.runs.load(), 1);
        EXPECT_EQ(second.runs.load(), 1);
    }
    destroy_workqueue(wq);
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

// Fails the run instead of hanging when a test's threads spin for ever.
struct watchdog {
    std::atomic<bool> done{false};
    std::thread t;
    explicit watchdog(const char *what)
        : t([this, what] {
              if (!eventually([this] { return done.load(); }, std::chrono::milliseconds(20000))) {
                  fprintf(stderr, "watchdog: %s\n", what);
                  abort();
              }
          })
    {
    }
    ~watchdog()
    {
        done = true;
        t.join();
    }
};

// A task that queues an item is interrupted at random points, and the
// interrupt handler cancels the item on the same CPU: whatever instant the
// interrupt hits, the cancel returns (the queueing never leaves the item
// half queued with interrupts on).
TEST(Workqueue, CancelFromAnInterruptNeverWaitsForTheQueueingItInterrupted)
{
    start_workqueues();
    static work_struct w;
    static std::atomic<int> irqs{0}, cancelled{0};
    irqs = cancelled = 0;
    INIT_WORK(&w, [](work_struct *) {});
    (void)current; // the task exists before any interrupt needs it
    host_set_irq_handler([] {
        if (cancel_work(&w))
            cancelled++;
        irqs++;
    });
    watchdog dog("cancel_work in an interrupt waited for the queueing it interrupted");
    std::atomic<bool> stop{false};
    pthread_t self = pthread_self();
    std::thread raiser([&] {
        while (!stop) {
            host_raise_irq(self);
            for (int i = 0; i < 50; i++)
                cpu_relax();
        }
    });
    int queued = 0;
    auto end = std::chrono::steady_clock::now() + 300ms;
    for (unsigned int i = 0; std::chrono::steady_clock::now() < end; i++)
        queued += queue_work_on((int)(i % NR_CPUS), system_wq, &w);
    stop = true;
    raiser.join();
    host_set_irq_handler(nullptr);
    cancel_work_sync(&w);
    EXPECT_FALSE(work_pending(&w));
    EXPECT_GT(queued, 0);
    EXPECT_GT(irqs.load(), 0);
}

// An item queued again and again on the pools of different CPUs while
// others flush it: each flush finds the item where it is queued now (a
// barrier put on the list of another pool under the wrong lock corrupts
// both pools' lists).
TEST(Workqueue, FlushFollowsAnItemQueuedAgainOnAnotherPool)
{
    start_workqueues();
    workqueue_struct *wq = alloc_workqueue("test_requeue", 0, 0);
    ASSERT_NE(wq, nullptr);
    static std::atomic<int> runs{0};
    runs = 0;
    constexpr int ITEMS = 4;
    work_struct w[ITEMS];
    for (auto &x : w)
        INIT_WORK(&x, [](work_struct *) { runs++; });
    watchdog dog("a flush of a re-queued item never returned");
    std::atomic<bool> stop{false};
    std::atomic<int> flushes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            while (!stop)
                for (int k = 0; k < ITEMS; k++)
                    flushes += flush_work(&w[(k + i) % ITEMS]);
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            for (unsigned int n = i; !stop; n++)
                queue_work_on((int)(n % NR_CPUS), wq, &w[n % ITEMS]);
        });
    std::this_thread::sleep_for(400ms);
    stop = true;
    for (auto &t : threads)
        t.join();
    for (auto &x : w) {
        flush_work(&x);
        EXPECT_FALSE(work_pending(&x));
    }
    EXPECT_GT(runs.load(), 0);
    EXPECT_GT(flushes.load(), 0);
    destroy_workqueue(wq);
}

// A reclaim workqueue's items still run while their pool cannot create a
// worker: the rescuer runs them. Items of other workqueues wait for the
// creation, and ordinary workers are not rescuers.
TEST(Workqueue, RescuerRunsReclaimItemsWhileNoWorkerCanBeCreated)
{
    start_workqueues();
    workqueue_struct *reclaim = alloc_workqueue("test_reclaim", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    ASSERT_NE(reclaim, nullptr);
    static completion gate;
    init_completion(&gate);
    static std::atomic<int> started{0}, rescuers_among_them{0}, in_rescuer{-1};
    started = rescuers_among_them = 0;
    in_rescuer = -1;
    // Memory is short: the pool cannot create workers. Blocking items take
    // its idle workers one by one; the last one to wake must create a
    // successor first and is stuck at it, so its item and all later ones
    // wait (in order: no worker can reach an item behind a waiting one).
    host_kmalloc_fail_after(0);
    constexpr int MAX_BLOCKERS = 64;
    work_struct blockers[MAX_BLOCKERS];
    int queued = 0;
    while (queued < MAX_BLOCKERS) {
        work_struct &b = blockers[queued++];
        INIT_WORK(&b, [](work_struct *) {
            rescuers_among_them += current_is_workqueue_rescuer();
            started++;
            wait_for_completion(&gate);
        });
        queue_work_on(2, system_highpri_wq, &b);
        if (!eventually([&] { return started.load() == queued; }, 500ms))
            break;
    }
    work_struct rescued;
    INIT_WORK(&rescued, [](work_struct *) { in_rescuer = current_is_workqueue_rescuer(); });
    queue_work_on(2, reclaim, &rescued);
    bool ran = eventually([] { return in_rescuer.load() >= 0; });
    int before = started.load();
    host_kmalloc_fail_after(-1);
    ASSERT_TRUE(ran) << "the reclaim item never ran";
    EXPECT_EQ(in_rescuer.load(), 1);
    EXPECT_LT(before, queued) << "a workqueue without a rescuer waits for the worker";
    complete_all(&gate);
    for (int i = 0; i < queued; i++)
        flush_work(&blockers[i]);
    EXPECT_EQ(started.load(), queued);
    EXPECT_EQ(rescuers_among_them.load(), 0) << "ordinary workers are no rescuers";
    EXPECT_FALSE(current_is_workqueue_rescuer());
    destroy_workqueue(reclaim);
}

} // namespace
