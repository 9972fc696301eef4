// Wait queues, completions, semaphores, mutexes and reader-writer
// semaphores with real host threads as tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/semaphore.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

#include <host_eventually.h>
#include <host_shim.h>

namespace {

using namespace std::chrono_literals;

// A thread's task, published once the thread runs.
struct task_thread {
    std::atomic<task_struct *> task{nullptr};
    std::thread t;
    template <class F> explicit task_thread(F f)
    {
        t = std::thread([this, f] {
            get_task_struct(current);
            task = current;
            f();
        });
        eventually([this] { return task.load() != nullptr; });
    }
    ~task_thread()
    {
        t.join();
        put_task_struct(task);
    }
    bool sleeping() const { return task_state(task) != TASK_RUNNING; }
};

TEST(WaitQueue, EntriesAreOrderedPriorityThenOrdinaryThenExclusive)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    wait_queue_entry e[5];
    for (auto &x : e)
        init_waitqueue_func_entry(&x, default_wake_function);
    add_wait_queue_exclusive(&wq, &e[0]);
    add_wait_queue(&wq, &e[1]);
    add_wait_queue_priority(&wq, &e[2]);
    add_wait_queue(&wq, &e[3]);
    add_wait_queue_priority(&wq, &e[4]);
    // Priority entries at the very head (newest first), ordinary ones
    // behind them (newest first), exclusive ones at the tail.
    std::vector<wait_queue_entry *> order;
    for (list_head *it = wq.head.next; it != &wq.head; it = it->next)
        order.push_back(container_of(it, wait_queue_entry, entry));
    std::vector<wait_queue_entry *> want = {&e[4], &e[2], &e[3], &e[1], &e[0]};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(e[2].flags & WQ_FLAG_EXCLUSIVE);
    EXPECT_FALSE(e[1].flags & WQ_FLAG_EXCLUSIVE);
}

struct counting_entry {
    wait_queue_entry e;
    int calls = 0;
    int result = 1;
};

int counting_wake(wait_queue_entry *e, unsigned, int, void *)
{
    auto *c = container_of(e, counting_entry, e);
    c->calls++;
    return c->result;
}

TEST(WaitQueue, WakeWalkCountsOnlyExclusiveSuccesses)
{
    struct row {
        int nr_exclusive;
        std::vector<int> exclusive; // 1 = exclusive entry, in queue order
        std::vector<int> results;
        std::vector<int> calls;
    };
    const row rows[] = {
        // Exclusive-only queue, one to wake: exactly one is called.
        {1, {1, 1, 1}, {1, 1, 1}, {1, 0, 0}},
        // Two to wake among four exclusive ones.
        {2, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 0, 0}},
        // A refusing exclusive entry does not use up the budget.
        {1, {1, 1}, {0, 1}, {1, 1}},
        // Ordinary entries are all woken before the exclusive one.
        {1, {0, 0, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 0}},
        // 0 wakes everybody.
        {0, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        // A negative result stops the walk.
        {0, {0, 0, 0}, {1, -1, 1}, {1, 1, 0}},
    };
    for (const row &r : rows) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        std::vector<counting_entry> es(r.exclusive.size());
        for (size_t i = 0; i < es.size(); i++) {
            init_waitqueue_func_entry(&es[i].e, counting_wake);
            es[i].result = r.results[i];
            es[i].e.flags = r.exclusive[i] ? WQ_FLAG_EXCLUSIVE : 0;
            list_add_tail(&es[i].e.entry, &wq.head);
        }
        __wake_up(&wq, TASK_NORMAL, r.nr_exclusive, nullptr);
        for (size_t i = 0; i < es.size(); i++)
            EXPECT_EQ(es[i].calls, r.calls[i]) << "entry " << i << " nr " << r.nr_exclusive;
    }
}

TEST(WaitQueue, LongQueueIsWalkedInBookmarkedRounds)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::vector<counting_entry> es(200);
    for (auto &c : es) {
        init_waitqueue_func_entry(&c.e, counting_wake);
        list_add_tail(&c.e.entry, &wq.head);
    }
    __wake_up(&wq, TASK_NORMAL, 0, nullptr);
    for (auto &c : es)
        EXPECT_EQ(c.calls, 1);
    // No bookmark is left behind.
    size_t n = 0;
    for (list_head *it = wq.head.next; it != &wq.head; it = it->next)
        n++;
    EXPECT_EQ(n, es.size());
}

TEST(WaitQueue, WakeUpOfAZeroedHeadIsReportedNotFollowed)
{
    // A head in a record zeroed instead of set up, or freed and handed out
    // again zeroed: the wake-up is reported, naming its caller, and
    // touches no entry instead of following the null link.
    wait_queue_head wq;
    memset(&wq, 0, sizeof wq);
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 0);
    wake_up_interruptible_sync(&wq);
    wake_up_all(&wq);
    EXPECT_EQ(wq.head.next, nullptr);
    EXPECT_EQ(wq.head.prev, nullptr);
}

TEST(WaitQueue, WaitEventSleepsUntilConditionAndWake)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> cond{false}, done{false};
    task_thread t([&] {
        wait_event(wq, cond.load());
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    // A wake-up without the condition puts it back to sleep.
    wake_up(&wq);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    cond = true;
    wake_up(&wq);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(WaitQueue, InterruptibleWaitEndsOnSignal)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<int> ret{1};
    task_thread t([&] { ret = wait_event_interruptible(wq, false); });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    t.task.load()->sigpending = 1;
    wake_up_state(t.task, TASK_INTERRUPTIBLE);
    ASSERT_TRUE(eventually([&] { return ret.load() != 1; }));
    EXPECT_EQ(ret.load(), -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, WaitEventTimeoutReturnsZeroOrRemaining)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    // Times out: 0.
    EXPECT_EQ(wait_event_timeout(wq, false, 3), 0);
    // Condition already true: the full time-out (at least 1).
    EXPECT_EQ(wait_event_timeout(wq, true, 5), 5);
    EXPECT_EQ(wait_event_timeout(wq, true, 0), 1);
}

TEST(BitWait, WakeUpBitReleasesTheWaiter)
{
    unsigned long word = 1ul << 3;
    std::atomic<bool> done{false};
    task_thread t([&] {
        wait_on_bit(&word, 3, TASK_UNINTERRUPTIBLE);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    EXPECT_FALSE(done.load());
    __atomic_and_fetch(&word, ~(1ul << 3), __ATOMIC_RELEASE);
    wake_up_bit(&word, 3);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(Completion, CompleteAllNeverBlocksAndStaysAllOnes)
{
    DECLARE_COMPLETION(c);
    complete_all(&c);
    for (int i = 0; i < 5; i++)
        wait_for_completion(&c);
    EXPECT_TRUE(try_wait_for_completion(&c));
    complete(&c);
    EXPECT_EQ(c.done, ~0u);
    EXPECT_TRUE(completion_done(&c));
}

TEST(Completion, EachCompleteReleasesOneWaiter)
{
    DECLARE_COMPLETION(c);
    std::atomic<int> passed{0};
    std::vector<std::unique_ptr<task_thread>> ts;
    for (int i = 0; i < 3; i++)
        ts.push_back(std::make_unique<task_thread>([&] {
            wait_for_completion(&c);
            passed++;
        }));
    for (auto &t : ts)
        ASSERT_TRUE(eventually([&] { return t->sleeping(); }));
    complete(&c);
    EXPECT_TRUE(eventually([&] { return passed.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(passed.load(), 1);
    complete(&c);
    complete(&c);
    EXPECT_TRUE(eventually([&] { return passed.load() == 3; }));
    EXPECT_EQ(c.done, 0u);
    ts.clear();
}

TEST(Completion, CountAndTryWait)
{
    DECLARE_COMPLETION(c);
    EXPECT_FALSE(try_wait_for_completion(&c));
    EXPECT_FALSE(completion_done(&c));
    complete(&c);
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
    EXPECT_TRUE(try_wait_for_completion(&c));
    EXPECT_TRUE(try_wait_for_completion(&c));
    EXPECT_FALSE(try_wait_for_completion(&c));
}

TEST(Completion, TimeoutAndInterruptibleResults)
{
    DECLARE_COMPLETION(c);
    EXPECT_EQ(wait_for_completion_timeout(&c, 2), 0u);
    complete(&c);
    // Done already: the time-out left, at least 1.
    EXPECT_GE(wait_for_completion_timeout(&c, 10), 1u);
    std::atomic<long> ret{1};
    task_thread t([&] { ret = wait_for_completion_interruptible(&c); });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    t.task.load()->sigpending = 1;
    wake_up_state(t.task, TASK_INTERRUPTIBLE);
    ASSERT_TRUE(eventually([&] { return ret.load() != 1; }));
    EXPECT_EQ(ret.load(), -ERESTARTSYS);
    // The interrupted waiter left the queue: a later complete is kept.
    complete(&c);
    EXPECT_EQ(c.done, 1u);
}

TEST(Completion, PingPongBetweenTwoThreads)
{
    DECLARE_COMPLETION(ping);
    DECLARE_COMPLETION(pong);
    constexpr int rounds = 10000;
    task_thread t([&] {
        for (int i = 0; i < rounds; i++) {
            wait_for_completion(&ping);
            complete(&pong);
        }
    });
    for (int i = 0; i < rounds; i++) {
        complete(&ping);
        wait_for_completion(&pong);
    }
    EXPECT_EQ(ping.done, 0u);
    EXPECT_EQ(pong.done, 0u);
}

TEST(Semaphore, TrylockAndCounting)
{
    DEFINE_SEMAPHORE(s, 2);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 0);
    // Count 0: 1, and no sleep.
    EXPECT_EQ(down_trylock(&s), 1);
    EXPECT_EQ(s.count, 0u);
    up(&s);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(down_timeout(&s, 1), 0);
    EXPECT_EQ(down_timeout(&s, 2), -ETIME);
}

TEST(Semaphore, UpHandsTheUnitToTheFirstWaiter)
{
    DEFINE_SEMAPHORE(s, 0);
    std::atomic<int> order{0}, first{-1}, second{-1};
    task_thread a([&] {
        down(&s);
        first = order++;
    });
    ASSERT_TRUE(eventually([&] { return a.sleeping(); }));
    task_thread b([&] {
        down(&s);
        second = order++;
    });
    ASSERT_TRUE(eventually([&] { return b.sleeping(); }));
    up(&s);
    ASSERT_TRUE(eventually([&] { return first.load() == 0; }));
    // The unit went to the sleeper, not into the count.
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(down_trylock(&s), 1);
    up(&s);
    EXPECT_TRUE(eventually([&] { return second.load() == 1; }));
}

TEST(Semaphore, InterruptibleDownFailsWithEintr)
{
    DEFINE_SEMAPHORE(s, 0);
    std::atomic<int> ret{1};
    task_thread t([&] { ret = down_interruptible(&s); });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    t.task.load()->sigpending = 1;
    wake_up_state(t.task, TASK_INTERRUPTIBLE);
    ASSERT_TRUE(eventually([&] { return ret.load() != 1; }));
    EXPECT_EQ(ret.load(), -EINTR);
    EXPECT_TRUE(list_empty(&s.wait_list));
}

TEST(Mutex, MutualExclusionUnderContention)
{
    DEFINE_MUTEX(m);
    long counter = 0;
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; k++) {
                mutex_lock(&m);
                if (inside.fetch_add(1) != 0)
                    overlap++;
                counter++;
                inside.fetch_sub(1);
                mutex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(m.owner, 0ul);
    EXPECT_TRUE(list_empty(&m.wait_list));
}

TEST(Mutex, OwnerWordAndTrylock)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_EQ(__mutex_owner(&m), current);
    EXPECT_TRUE(mutex_is_locked(&m));
    std::atomic<int> r{-1};
    std::thread([&] { r = mutex_trylock(&m); }).join();
    EXPECT_EQ(r.load(), 0);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, 0ul);
}

TEST(Mutex, SleepingWaiterGetsTheLockAndFlagsClear)
{
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    std::atomic<bool> got{false};
    task_thread t([&] {
        mutex_lock(&m);
        got = true;
        mutex_unlock(&m);
    });
    // The waiter spins while we "run", then sleeps with the waiters flag.
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    EXPECT_TRUE(m.owner & MUTEX_FLAG_WAITERS);
    mutex_unlock(&m);
    ASSERT_TRUE(eventually([&] { return got.load(); }));
    ASSERT_TRUE(eventually([&] { return m.owner == 0; }));
}

TEST(Mutex, InterruptibleLockFailsAndLeavesNoWaiter)
{
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    std::atomic<int> ret{1};
    task_thread t([&] { ret = mutex_lock_interruptible(&m); });
    ASSERT_TRUE(eventually([&] { return t.sleeping(); }));
    t.task.load()->sigpending = 1;
    wake_up_state(t.task, TASK_INTERRUPTIBLE);
    ASSERT_TRUE(eventually([&] { return ret.load() != 1; }));
    EXPECT_EQ(ret.load(), -EINTR);
    EXPECT_TRUE(list_empty(&m.wait_list));
    EXPECT_EQ(m.owner, (unsigned long)current);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, 0ul);
}

TEST(Mutex, AtomicDecAndLock)
{
    DEFINE_MUTEX(m);
    int cnt = 2;
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(cnt, 0);
    mutex_unlock(&m);
}

// A softirq may try a mutex and release it (the sockets' receive path
// does). A task that waits for the mutex's wait-list lock, on the lock side
// and on the unlock side, keeps its CPU's interrupts off from then until it
// lets that lock go: an interrupt that came meanwhile runs only afterwards
// and finds the lock free. With interrupts on, the interrupt's release
// would spin on a lock its own CPU holds, for ever.
TEST(Mutex, WaitListLockIsHeldWithInterruptsOff)
{
    static mutex *lock;
    static std::atomic<int> irqs, found_free;
    host_set_irq_handler([] {
        if (spin_trylock(&lock->wait_lock)) {
            spin_unlock(&lock->wait_lock);
            found_free++;
        }
        irqs++;
    });
    for (bool unlock_side : {false, true}) {
        SCOPED_TRACE(unlock_side ? "mutex_unlock" : "mutex_lock");
        DEFINE_MUTEX(m);
        lock = &m;
        irqs = found_free = 0;
        std::atomic<host_irq_state *> irq_state{nullptr};
        std::atomic<pthread_t> thread{};
        std::atomic<bool> owns{false}, release{false}, done{false};
        if (!unlock_side) {
            mutex_lock(&m);
            // Another spinner holds the optimistic-spin queue: the task
            // goes for the wait-list lock at once.
            m.osq.tail = 1;
        }
        spin_lock(&m.wait_lock); // as another CPU in the slow path would
        task_thread t([&] {
            thread = pthread_self();
            irq_state = &host_irq;
            mutex_lock(&m);
            owns = true;
            while (unlock_side && !release)
                cpu_relax();
            mutex_unlock(&m);
            done = true;
        });
        if (unlock_side) {
            // The waiters flag (as a sleeping waiter leaves it) sends the
            // owner's release through the wait-list lock.
            EXPECT_TRUE(eventually([&] { return owns.load(); }));
            __atomic_or_fetch(&m.owner, MUTEX_FLAG_WAITERS, __ATOMIC_RELAXED);
        }
        release = true;
        bool masked = eventually([&] { return irq_state.load() && irq_state.load()->masked; }, 20s);
        EXPECT_TRUE(masked) << "the task spins for the wait-list lock with interrupts on";
        if (masked)
            host_raise_irq(thread);
        spin_unlock(&m.wait_lock);
        m.osq.tail = 0;
        if (!unlock_side)
            mutex_unlock(&m);
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        if (masked) {
            EXPECT_TRUE(eventually([&] { return irqs.load() == 1; }));
            EXPECT_EQ(found_free.load(), 1) << "the interrupt came while its CPU held the wait-list lock";
        }
        EXPECT_EQ(m.owner & ~MUTEX_FLAGS, 0ul);
    }
    host_set_irq_handler(nullptr);
}

// Owners that take the lock, let it go and exit at once (their task
// records freed with them) while others spin on whoever owns it: a spinner
// never reads a freed owner's record (the sanitizer reports it otherwise),
// and no exit waits for ever.
TEST(OwnerSpin, SpinnersNeverTouchAnExitedOwner)
{
    static mutex m;
    static rw_semaphore sem;
    mutex_init(&m);
    init_rwsem(&sem);
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 4; i++)
        spinners.emplace_back([&, i] {
            while (!stop) {
                if (i % 2) {
                    mutex_lock(&m);
                    mutex_unlock(&m);
                } else {
                    down_write(&sem);
                    up_write(&sem);
                }
            }
        });
    auto end = std::chrono::steady_clock::now() + 300ms;
    int owners = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::thread a([] {
            mutex_lock(&m);
            mutex_unlock(&m);
        });
        std::thread b([] {
            down_write(&sem);
            up_write(&sem);
        });
        a.join();
        b.join();
        owners += 2;
    }
    stop = true;
    for (auto &t : spinners)
        t.join();
    EXPECT_GT(owners, 0);
    EXPECT_FALSE(mutex_is_locked(&m));
}

// The last reference to a task record waits while a spinner's slot names
// it, and goes as soon as the spinner looks elsewhere; spinners that name
// other tasks never hold it up.
TEST(OwnerSpin, TaskRecordOutlivesTheSpinnersThatMaySeeIt)
{
    auto exited_task = [] {
        std::atomic<task_struct *> task{nullptr};
        std::thread owner([&] {
            get_task_struct(current);
            task = current;
        });
        owner.join(); // the thread's own reference is gone; ours is the last
        return task.load();
    };
    task_struct *watched = exited_task(), *other = exited_task();
    int slot = owner_spin_begin();
    ASSERT_GE(slot, 0);
    owner_spin_watch(slot, watched);
    std::atomic<bool> freed{false};
    std::thread dropper([&] {
        put_task_struct(watched);
        freed = true;
    });
    put_task_struct(other); // named by nobody: freed at once
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(freed.load()) << "freed while a spinner may still look at it";
    owner_spin_watch(slot, current);
    EXPECT_TRUE(eventually([&] { return freed.load(); }));
    dropper.join();
    owner_spin_end(slot);
}

TEST(Rwsem, ReadersShareWritersExclude)
{
    DECLARE_RWSEM(s);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(s.count, 2 * RWSEM_READER_BIAS);
    EXPECT_EQ(down_write_trylock(&s), 0);
    up_read(&s);
    up_read(&s);
    EXPECT_EQ(down_write_trylock(&s), 1);
    EXPECT_EQ(s.count, RWSEM_WRITER_LOCKED);
    EXPECT_EQ(down_read_trylock(&s), 0);
    up_write(&s);
    EXPECT_EQ(s.count, 0);
}

TEST(Rwsem, WaitingWriterBlocksNewReadersOnTheFastPath)
{
    DECLARE_RWSEM(s);
    down_read(&s);
    std::atomic<bool> wrote{false};
    task_thread w([&] {
        down_write(&s);
        wrote = true;
        up_write(&s);
    });
    ASSERT_TRUE(eventually([&] { return w.sleeping(); }));
    EXPECT_TRUE(s.count & RWSEM_FLAG_WAITERS);
    // Bit 1 set: a new reader is refused without queueing.
    EXPECT_EQ(down_read_trylock(&s), 0);
    up_read(&s);
    EXPECT_TRUE(eventually([&] { return wrote.load(); }));
    EXPECT_TRUE(eventually([&] { return s.count == 0; }));
}

TEST(Rwsem, WriterReleaseGrantsAllLeadingReaders)
{
    DECLARE_RWSEM(s);
    down_write(&s);
    std::atomic<int> readers_in{0};
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<task_thread>> rs;
    for (int i = 0; i < 3; i++) {
        rs.push_back(std::make_unique<task_thread>([&] {
            down_read(&s);
            readers_in++;
            while (!release.load())
                std::this_thread::sleep_for(1ms);
            up_read(&s);
        }));
        ASSERT_TRUE(eventually([&] { return rs.back()->sleeping(); }));
    }
    up_write(&s);
    // All three hold the read lock together.
    EXPECT_TRUE(eventually([&] { return readers_in.load() == 3; }));
    EXPECT_EQ(s.count & RWSEM_READER_MASK, 3 * RWSEM_READER_BIAS);
    release = true;
    rs.clear();
    EXPECT_EQ(s.count, 0);
}

TEST(Rwsem, DowngradeLetsQueuedReadersIn)
{
    DECLARE_RWSEM(s);
    down_write(&s);
    std::atomic<bool> read{false};
    task_thread r([&] {
        down_read(&s);
        read = true;
        up_read(&s);
    });
    ASSERT_TRUE(eventually([&] { return r.sleeping(); }));
    downgrade_write(&s);
    EXPECT_TRUE(eventually([&] { return read.load(); }));
    up_read(&s);
    EXPECT_TRUE(eventually([&] { return s.count == 0; }));
}

TEST(Rwsem, ManyReadersAndWritersKeepInvariants)
{
    DECLARE_RWSEM(s);
    std::atomic<int> readers{0}, writers{0}, bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 3000; k++) {
                if ((k + i) % 4 == 0) {
                    down_write(&s);
                    if (writers.fetch_add(1) || readers.load())
                        bad++;
                    writers.fetch_sub(1);
                    up_write(&s);
                } else {
                    down_read(&s);
                    readers.fetch_add(1);
                    if (writers.load())
                        bad++;
                    readers.fetch_sub(1);
                    up_read(&s);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(s.count, 0);
}

} // namespace
