// Real-time mutexes: sleeping locks with priority inheritance. The owner
// of a contended lock runs at least at the priority of its highest waiter,
// and that boost is carried along the chain of locks the owner itself is
// blocked on. Used by the priority-inheriting futexes.
#pragma once

#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// Bit 0 of the owner word: the lock has waiters (the unlock fast path
// must not be taken).
#define RT_MUTEX_HAS_WAITERS 1ul

struct rt_mutex_base {
    unsigned long owner;   // task pointer | RT_MUTEX_HAS_WAITERS
    spinlock_t wait_lock;
    list_head waiters;     // rt_mutex_waiter by priority, first come first among equals
};

struct rt_mutex {
    rt_mutex_base rtmutex;
};

// On the waiter's stack while it waits.
struct rt_mutex_waiter {
    list_head tree_entry;    // in the lock's waiters
    list_head pi_tree_entry; // in the owner's pi_waiters while it is the lock's top waiter
    bool on_pi_list;
    task_struct *task;
    rt_mutex_base *lock;
    int prio;
    u64 deadline;
};

extern "C" {
// The chain walk gives up after this many locks (a sysctl).
extern int max_lock_depth;

void rt_mutex_base_init(rt_mutex_base *lock);
void __rt_mutex_init(rt_mutex *lock, const char *name, void *key);
void rt_mutex_lock(rt_mutex *lock);
// 0, or -EINTR when a signal came first.
int rt_mutex_lock_interruptible(rt_mutex *lock);
// 1 when taken.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// The priority-inheritance steps the futex code drives on behalf of other
// tasks ("proxy" locking).
void rt_mutex_init_waiter(rt_mutex_waiter *waiter);
// Makes `owner` the owner of a free lock.
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *owner);
// Forgets the owner of a lock without waiters (the last futex waiter left).
void rt_mutex_proxy_unlock(rt_mutex_base *lock);
// Enqueues `task` as a waiter (boosting the owner chain): 1 when the task
// took the lock at once, 0 when it waits, -EDEADLK on a cycle.
int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task);
// Sleeps until the enqueued waiter holds the lock: 0, -ETIMEDOUT when
// the absolute monotonic/real time `expires` (0: never, with the clock
// read by `now`) passed, -EINTR on a signal. The waiter stays enqueued on
// failure: see rt_mutex_cleanup_proxy_lock.
int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, s64 expires, s64 (*now)(void));
// After a failed wait: true when the lock was taken meanwhile after all,
// else the waiter is removed (and the boosts it caused undone).
bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter);
// Releases a lock held by the caller or on behalf of a task that is gone:
// the top waiter is woken to take it.
void rt_mutex_futex_unlock(rt_mutex_base *lock);
// The task of the highest waiter, or null.
task_struct *rt_mutex_top_waiter_task(rt_mutex_base *lock);
// Takes a free lock for the caller without waiting: 1 when taken.
int rt_mutex_futex_trylock(rt_mutex_base *lock);
}

static inline task_struct *rt_mutex_owner(const rt_mutex_base *lock)
{
    return (task_struct *)(__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) & ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_has_waiters(const rt_mutex_base *lock) { return !list_empty(&lock->waiters); }
static inline bool rt_mutex_base_is_locked(const rt_mutex_base *lock) { return rt_mutex_owner(lock) != nullptr; }
static inline void rt_mutex_init(rt_mutex *lock) { __rt_mutex_init(lock, "rt_mutex", nullptr); }
