// Wait queues: a lock and a list of entries, each with its own wake
// function. Simple wait queues (swait) keep only tasks and wake one or all.
#pragma once

#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

// Lets a task sleep until a condition holds and lets others wake it, through a lock-protected list
// of waiters. The wait_event macros test the condition once without queueing, then fall into
// ___wait_event, whose entry lives on the waiter's stack. That loop calls prepare_to_wait_event
// before testing the condition again: in the other order, a wake-up arriving between test and
// queueing would be lost. The condition is tested before the signal result, so a condition that
// holds wins, and finish_wait follows the loop because the entry must be off the list before its
// stack frame ends. Simple wait queues and bit waits build on the same task states and lists.
#define WQ_FLAG_EXCLUSIVE 0x01u
#define WQ_FLAG_WOKEN 0x02u
#define WQ_FLAG_BOOKMARK 0x04u
#define WQ_FLAG_CUSTOM 0x08u
#define WQ_FLAG_DONE 0x10u
#define WQ_FLAG_PRIORITY 0x20u

// Entries visited between two lock drops of a bookmarked wake-up.
#define WAITQUEUE_WALK_BREAK_CNT 64

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

// One waiter. The task-based initializers put a task in private_, while init_waitqueue_func_entry
// leaves it null, so a wake function may read private_ as a task only if it knows how its entry
// was set up.
struct wait_queue_entry {
    unsigned int flags;
    void *private_;
    wait_queue_func_t func;
    list_head entry;
};

struct wait_queue_head {
    spinlock_t lock;
    list_head head;
};

// Both list pointers refer back to the head itself, which is how an empty circular list looks. A
// zero-filled head is not an empty queue. The initializer is positional, so lock must stay the
// first member and head the second.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, void *key);
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// A non-zero result makes ___wait_event stop and return that value, but only after the condition
// has been tested and found false.
long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Must come before the first prepare_to_wait_event on an entry, since ___wait_event declares its
// entry without initial values. The flags are either WQ_FLAG_EXCLUSIVE or 0 there.
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout);
int do_wait_intr(wait_queue_head *wq, wait_queue_entry *wait);
int do_wait_intr_irq(wait_queue_head *wq, wait_queue_entry *wait);
// The wake-ups: mode (task states to wake), number of exclusive waiters to
// wake (0 = all), key for the wake functions. They return the number of
// exclusive waiters woken.
int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key, wait_queue_entry *bookmark);
void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode);
}

static inline void init_waitqueue_head(wait_queue_head *wq) { __init_waitqueue_head(wq, "wq", nullptr); }

// The link in e->entry is not set, so it holds nothing usable until the entry is added to a queue.
// With flags 0 the waiter is non-exclusive.
static inline void init_waitqueue_entry(wait_queue_entry *e, task_struct *p)
{
    e->flags = 0;
    e->private_ = p;
    e->func = default_wake_function;
}

// For a waiter that is a callback and not a sleeping task. As private_ is null, func has to find
// its own data another way, for example from the structure that contains the entry.
static inline void init_waitqueue_func_entry(wait_queue_entry *e, wait_queue_func_t func)
{
    e->flags = 0;
    e->private_ = nullptr;
    e->func = func;
}

// Takes `current`, so it belongs in the code of the task that will sleep. The link points to
// itself, so the entry reads as unqueued from the start; for the same reason a plain copy of the
// entry would have a link into the original.
#define DEFINE_WAIT_FUNC(name, function)                                                  \
    wait_queue_entry name = {0, current, function, {&(name).entry, &(name).entry}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
// Unlike DEFINE_WAIT_FUNC, the caller names the task and the link starts out null, so list_empty
// on it does not tell whether it is queued.
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_entry name = {0, tsk, default_wake_function, {nullptr, nullptr}}

// Reads the list without the lock or a memory barrier, so the answer can be out of date at once. A
// waker that has just changed the condition needs wq_has_sleeper instead.
static inline bool waitqueue_active(wait_queue_head *wq) { return !list_empty(&wq->head); }
static inline bool wq_has_sleeper(wait_queue_head *wq)
{
    // Orders the caller's earlier store to the condition before the read of the list. Without it
    // the waker could see an empty list while a waiter that has just queued itself still reads the
    // old condition, and the waiter would sleep with no wake-up coming. The waiter needs a
    // matching full barrier between queueing and testing.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return waitqueue_active(wq);
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
// The count 0 means no limit here, not "wake nobody"; a computed count passed to wake_up_nr has
// the same effect when it reaches 0.
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
// The mode covers interruptible sleepers only, so it pairs with wait_event_interruptible. Tasks in
// wait_event sleep in TASK_UNINTERRUPTIBLE and need wake_up.
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE)

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

// The generic wait loop: sleeps in `state` until `condition` holds, a
// signal ends an interruptible wait or the time-out runs out. Evaluates to
// 0 / the remaining jiffies (at least 1) / -ERESTARTSYS.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                     \
    ({                                                                                    \
        long __ret = ret;                                                                 \
        wait_queue_entry __wq_entry;                                                      \
        init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);                  \
        for (;;) {                                                                        \
            long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state);           \
            if (condition)                                                                \
                break;                                                                    \
            if (__int) {                                                                  \
                __ret = __int;                                                            \
                break;                                                                    \
            }                                                                             \
            cmd;                                                                          \
        }                                                                                 \
        finish_wait(&(wq_head), &__wq_entry);                                             \
        __ret;                                                                            \
    })

// The condition is evaluated once up front and again on each pass of the loop, so it must tolerate
// being run repeatedly. The `break` on the fast path leaves the do-while, and no entry is queued.
#define wait_event(wq_head, condition)                                                    \
    do {                                                                                  \
        if (condition)                                                                    \
            break;                                                                        \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());  \
    } while (0)

#define wait_event_idle(wq_head, condition)                                               \
    do {                                                                                  \
        if (condition)                                                                    \
            break;                                                                        \
        (void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule());             \
    } while (0)

// Gives 0 when the condition held, even if a signal was pending too, and -ERESTARTSYS when a
// signal ended the wait first. After a non-zero result the caller must not rely on the condition.
#define wait_event_interruptible(wq_head, condition)                                      \
    ({                                                                                    \
        int __r = 0;                                                                      \
        if (!(condition))                                                                 \
            __r = (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
        __r;                                                                              \
    })

// Works only as the condition argument of ___wait_event, because it reads and changes that macro's
// __ret, the jiffies left. It is true when the condition holds or the time is used up. If the
// condition holds with __ret at 0, __ret becomes 1, so that 0 is left to mean a time-out.
#define ___wait_cond_timeout(condition)                                                   \
    ({                                                                                    \
        bool __cond = (condition);                                                        \
        if (__cond && !__ret)                                                             \
            __ret = 1;                                                                    \
        __cond || !__ret;                                                                 \
    })

// With a timeout of 100, a wake-up with 40 jiffies left and the condition true gives 40. If the
// time runs out, the result is 1 when the last test succeeds and 0 when it fails. A timeout of 0
// tests the condition once and never sleeps. The timeout expression is evaluated again on the slow
// path, so it must have no side effects.
#define wait_event_timeout(wq_head, condition, timeout)                                   \
    ({                                                                                    \
        long __r = timeout;                                                               \
        if (!___wait_cond_timeout_outer(condition, __r))                                  \
            __r = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, \
                                timeout, __ret = schedule_timeout(__ret));                \
        __r;                                                                              \
    })

// Has three kinds of result: positive when the condition held, 0 on time-out and -ERESTARTSYS on a
// signal, which replaces the remaining time. Testing for non-zero would take a signal for success;
// test for a value above 0.
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                     \
    ({                                                                                    \
        long __r = timeout;                                                               \
        if (!___wait_cond_timeout_outer(condition, __r))                                  \
            __r = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, \
                                timeout, __ret = schedule_timeout(__ret));                \
        __r;                                                                              \
    })

// The fast-path twin of ___wait_cond_timeout, used before __ret exists, so the caller passes its
// own variable, which must be assignable. With r = 100 and a true condition r stays 100; with r =
// 0 and a true condition it becomes 1; with r = 0 and a false one it stays 0 and the wait is
// skipped.
#define ___wait_cond_timeout_outer(condition, r)                                          \
    ({                                                                                    \
        bool __c = (condition);                                                           \
        if (__c && !(r))                                                                  \
            (r) = 1;                                                                      \
        __c || !(r);                                                                      \
    })

// Simple wait queues.
struct swait_queue_head {
    spinlock_t lock;
    list_head task_list;
};

// Carries no wake function, flags or key, so a waiter cannot filter or customise its wake-up as a
// wait_queue_entry can.
struct swait_queue {
    task_struct *task;
    list_head task_list;
};

// An empty list points to itself, as in __WAIT_QUEUE_HEAD_INITIALIZER, and the values again follow
// the member order.
#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_SWAIT_QUEUE_HEAD(name) swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state);
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
void finish_swait(swait_queue_head *q, swait_queue *wait);
void __finish_swait(swait_queue_head *q, swait_queue *wait);
void swake_up_one(swait_queue_head *q);
void swake_up_all(swait_queue_head *q);
void swake_up_locked(swait_queue_head *q);
void swake_up_all_locked(swait_queue_head *q);
}
static inline void init_swait_queue_head(swait_queue_head *q) { __init_swait_queue_head(q, "swait", nullptr); }

// Bit and variable waits.
struct wait_bit_key {
    void *flags;
    int bit_nr;
    unsigned long timeout;
};

// A wake function is handed only the wait_queue_entry pointer. Keeping the key in the same
// structure lets it step back from wq_entry to the key. As wq_entry is not the first member, this
// takes an offset calculation, not a plain cast.
struct wait_bit_queue_entry {
    wait_bit_key key;
    wait_queue_entry wq_entry;
};

// A function type and not a pointer type, which is why the parameters below spell out the `*`.
// bit_wait and its variants have this signature.
typedef int wait_bit_action_f(wait_bit_key *key, int mode);

extern "C" {
wait_queue_head *bit_waitqueue(void *word, int bit);
wait_queue_head *__var_waitqueue(void *p);
void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags);
int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode, unsigned long timeout);
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);
int bit_wait_io_timeout(wait_bit_key *key, int mode);
void wait_bit_init(void);
}

// nr may exceed the width of one word but must not be negative, as the division is done unsigned
// and would give a huge offset.
static inline bool test_bit_acquire(int nr, const void *addr)
{
    // With 32-bit longs, nr 37 selects word 1 and bit 5; with 64-bit longs it selects word 0 and
    // bit 37.
    const unsigned long *p = (const unsigned long *)addr + nr / (8 * sizeof(long));
    // Acquire ordering keeps the caller's later reads after this load. A caller that sees the bit
    // cleared by a release store therefore also sees what was written before the clearing.
    return (__atomic_load_n(p, __ATOMIC_ACQUIRE) >> (nr % (8 * sizeof(long)))) & 1;
}

// Returns 0 at once when the bit is clear, without touching a wait queue; otherwise the result of
// the slow path is passed on unchanged and should be checked. Nothing here claims the bit, so
// another task may set it again before the caller acts.
static inline int wait_on_bit(void *word, int bit, unsigned mode)
{
    if (!test_bit_acquire(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
