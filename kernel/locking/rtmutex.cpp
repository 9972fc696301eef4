// Real-time mutexes with priority inheritance.
//
// Each lock keeps its waiters ordered by priority; its owner keeps, in
// pi_waiters, the top waiter of every lock it owns, and runs at the
// priority of the best of them (or its own, whichever is stronger). When a
// task blocks, or a waiter's priority changes, the change is carried along
// the chain: the waiter is re-sorted in its lock, the lock's owner takes the
// new top waiter and its priority, and if that owner is itself blocked the
// walk goes on with its lock, up to max_lock_depth locks. Coming back to
// the task that started the walk is a deadlock.
//
// The owner word is taken and released with one compare-and-exchange when
// there are no waiters. All waiter bookkeeping (the lock's waiters, the
// owners' pi_waiters and the tasks' pi_blocked_on) is guarded by one lock,
// taken inside the lock's wait lock, so that a chain walk over several
// locks needs no lock ordering between them.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/rtmutex.h>

extern "C" {
int max_lock_depth = 1024;
}

namespace {

spinlock_t pi_chain_lock = __SPIN_LOCK_UNLOCKED(pi_chain_lock);

// Task records made before the fields existed start zeroed.
void task_pi_init(task_struct *p)
{
    if (!p->pi_waiters.next)
        INIT_LIST_HEAD(&p->pi_waiters);
}

bool try_fast_lock(rt_mutex_base *lock, task_struct *t)
{
    unsigned long expected = 0;
    return __atomic_compare_exchange_n(&lock->owner, &expected, (unsigned long)t, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

bool try_fast_unlock(rt_mutex_base *lock, task_struct *t)
{
    unsigned long expected = (unsigned long)t;
    return __atomic_compare_exchange_n(&lock->owner, &expected, 0ul, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

void set_owner(rt_mutex_base *lock, task_struct *t)
{
    unsigned long v = (unsigned long)t;
    if (rt_mutex_has_waiters(lock))
        v |= RT_MUTEX_HAS_WAITERS;
    __atomic_store_n(&lock->owner, v, __ATOMIC_RELEASE);
}

rt_mutex_waiter *top_waiter(rt_mutex_base *lock)
{
    return rt_mutex_has_waiters(lock) ? list_first_entry(&lock->waiters, rt_mutex_waiter, tree_entry) : nullptr;
}

// Lower value = stronger; equal priorities keep arrival order.
void enqueue_sorted(list_head *head, list_head *entry, int prio, bool pi)
{
    list_head *pos = head->next;
    for (; pos != head; pos = pos->next) {
        rt_mutex_waiter *w = pi ? list_entry(pos, rt_mutex_waiter, pi_tree_entry)
                                : list_entry(pos, rt_mutex_waiter, tree_entry);
        if (prio < w->prio)
            break;
    }
    list_add_tail(entry, pos);
}

void waiter_enqueue(rt_mutex_base *lock, rt_mutex_waiter *w)
{
    enqueue_sorted(&lock->waiters, &w->tree_entry, w->prio, false);
}

void pi_enqueue(task_struct *owner, rt_mutex_waiter *w)
{
    task_pi_init(owner);
    enqueue_sorted(&owner->pi_waiters, &w->pi_tree_entry, w->prio, true);
    w->on_pi_list = true;
}

void pi_dequeue(rt_mutex_waiter *w)
{
    if (w && w->on_pi_list) {
        list_del_init(&w->pi_tree_entry);
        w->on_pi_list = false;
    }
}

// The priority a task runs at: its own, or its best inherited one.
int effective_prio(task_struct *p)
{
    task_pi_init(p);
    int prio = p->normal_prio;
    if (!list_empty(&p->pi_waiters)) {
        rt_mutex_waiter *w = list_first_entry(&p->pi_waiters, rt_mutex_waiter, pi_tree_entry);
        if (w->prio < prio)
            prio = w->prio;
    }
    return prio;
}

void adjust_prio(task_struct *p)
{
    int prio = effective_prio(p);
    if (prio != p->prio)
        rt_mutex_setprio(p, prio);
}

// After the waiters of `lock` changed: its owner lists the current top
// waiter in place of `old_top`.
void update_owner_top(rt_mutex_base *lock, rt_mutex_waiter *old_top)
{
    task_struct *owner = rt_mutex_owner(lock);
    if (!owner)
        return;
    pi_dequeue(old_top);
    if (rt_mutex_waiter *top = top_waiter(lock))
        if (!top->on_pi_list)
            pi_enqueue(owner, top);
}

// Carries a priority change of `task` along the chain it is blocked on.
// -EDEADLK when the chain leads back to `orig`.
int chain_walk(task_struct *task, task_struct *orig)
{
    for (int depth = 0; task; depth++) {
        adjust_prio(task);
        rt_mutex_waiter *w = task->pi_blocked_on;
        if (!w)
            return 0;
        if (depth >= max_lock_depth)
            return 0;
        rt_mutex_base *lock = w->lock;
        rt_mutex_waiter *old_top = top_waiter(lock);
        if (w->prio != task->prio) {
            list_del_init(&w->tree_entry);
            w->prio = task->prio;
            waiter_enqueue(lock, w);
        }
        update_owner_top(lock, old_top);
        task_struct *owner = rt_mutex_owner(lock);
        if (owner == orig)
            return -EDEADLK;
        task = owner;
    }
    return 0;
}

// Whether `task` takes the lock now (wait lock and chain lock held).
// `waiter` is its enqueued waiter, or null for a task that is not queued
// yet (which may take a free lock before its waiters only when it is
// stronger than all of them).
bool try_to_take(rt_mutex_base *lock, task_struct *task, rt_mutex_waiter *waiter)
{
    __atomic_or_fetch(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
    if (rt_mutex_owner(lock)) {
        if (!rt_mutex_has_waiters(lock))
            __atomic_and_fetch(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
        return false;
    }
    rt_mutex_waiter *top = top_waiter(lock);
    if (waiter) {
        if (waiter != top)
            return false;
        list_del_init(&waiter->tree_entry);
        task->pi_blocked_on = nullptr;
    } else if (top && !(task->prio < top->prio)) {
        return false;
    }
    set_owner(lock, task);
    if (rt_mutex_waiter *next = top_waiter(lock))
        pi_enqueue(task, next);
    adjust_prio(task);
    return true;
}

// Enqueues `waiter` for `task` and boosts the owner chain (locks held).
int task_blocks_on(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
    task_pi_init(task);
    task_struct *owner = rt_mutex_owner(lock);
    if (owner == task)
        return -EDEADLK;
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    waiter->on_pi_list = false;
    rt_mutex_waiter *old_top = top_waiter(lock);
    waiter_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    if (!owner)
        return 0;
    update_owner_top(lock, old_top);
    return chain_walk(owner, task);
}

// Takes an enqueued waiter off (timeout, signal, deadlock) and undoes its
// boosts (locks held).
void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    task_struct *task = waiter->task;
    rt_mutex_waiter *old_top = top_waiter(lock);
    bool was_top = old_top == waiter;
    list_del_init(&waiter->tree_entry);
    task->pi_blocked_on = nullptr;
    if (!rt_mutex_has_waiters(lock))
        __atomic_and_fetch(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
    task_struct *owner = rt_mutex_owner(lock);
    if (!owner || !was_top)
        return;
    update_owner_top(lock, old_top);
    chain_walk(owner, nullptr);
}

// Unlock slow path (wait lock held): the top waiter is taken off the
// owner's list, the owner loses its boost from it, the owner word becomes
// free with the waiters bit kept, and the waiter's task is returned to be
// woken; it takes the lock itself (a stronger task may still take it
// first).
task_struct *mark_wakeup_next_waiter(rt_mutex_base *lock, task_struct *owner)
{
    spin_lock(&pi_chain_lock);
    rt_mutex_waiter *top = top_waiter(lock);
    task_struct *wake = nullptr;
    if (top) {
        pi_dequeue(top);
        wake = top->task;
        get_task_struct(wake);
        __atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&lock->owner, 0ul, __ATOMIC_RELEASE);
    }
    if (owner)
        adjust_prio(owner);
    spin_unlock(&pi_chain_lock);
    return wake;
}

bool expired(s64 expires, s64 (*now)(void)) { return expires && now && now() >= expires; }

long timeout_jiffies(s64 expires, s64 (*now)(void))
{
    if (!expires || !now)
        return MAX_SCHEDULE_TIMEOUT;
    s64 left = expires - now();
    if (left <= 0)
        return 0;
    s64 tick = 1000000000 / 100;
    return (long)((left + tick - 1) / tick);
}

// Waits as an enqueued waiter until it holds the lock (wait lock held on
// entry and exit).
int slowlock_wait(rt_mutex_base *lock, rt_mutex_waiter *waiter, unsigned int state, s64 expires,
                  s64 (*now)(void), unsigned long *flags)
{
    task_struct *self = waiter->task;
    for (;;) {
        spin_lock(&pi_chain_lock);
        bool got = try_to_take(lock, self, waiter);
        spin_unlock(&pi_chain_lock);
        if (got)
            return 0;
        if ((state & TASK_INTERRUPTIBLE) && signal_pending(self))
            return -EINTR;
        if (expired(expires, now))
            return -ETIMEDOUT;
        set_current_state(state);
        spin_unlock_irqrestore(&lock->wait_lock, *flags);
        long t = timeout_jiffies(expires, now);
        if (t == MAX_SCHEDULE_TIMEOUT)
            schedule();
        else
            schedule_timeout(t);
        __set_current_state(TASK_RUNNING);
        spin_lock_irqsave(&lock->wait_lock, *flags);
    }
}

int rt_mutex_slowlock(rt_mutex_base *lock, unsigned int state)
{
    task_struct *self = current;
    rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    spin_lock(&pi_chain_lock);
    if (try_to_take(lock, self, nullptr)) {
        spin_unlock(&pi_chain_lock);
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        return 0;
    }
    int ret = task_blocks_on(lock, &waiter, self);
    spin_unlock(&pi_chain_lock);
    if (ret == 0)
        ret = slowlock_wait(lock, &waiter, state, 0, nullptr, &flags);
    if (ret) {
        if (ret == -EDEADLK)
            printk(KERN_WARNING "rtmutex deadlock detected\n");
        spin_lock(&pi_chain_lock);
        remove_waiter(lock, &waiter);
        spin_unlock(&pi_chain_lock);
    }
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

void rt_mutex_slowunlock(rt_mutex_base *lock)
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    task_struct *wake = mark_wakeup_next_waiter(lock, rt_mutex_owner(lock));
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (wake) {
        wake_up_process(wake);
        put_task_struct(wake);
    }
}

} // namespace

extern "C" {

void rt_mutex_base_init(rt_mutex_base *lock)
{
    lock->owner = 0;
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->waiters);
}

void __rt_mutex_init(rt_mutex *lock, const char *, void *) { rt_mutex_base_init(&lock->rtmutex); }

void rt_mutex_init_waiter(rt_mutex_waiter *waiter)
{
    INIT_LIST_HEAD(&waiter->tree_entry);
    INIT_LIST_HEAD(&waiter->pi_tree_entry);
    waiter->on_pi_list = false;
    waiter->task = nullptr;
    waiter->lock = nullptr;
    waiter->prio = MAX_PRIO;
    waiter->deadline = 0;
}

void rt_mutex_lock(rt_mutex *lock)
{
    if (!try_fast_lock(&lock->rtmutex, current))
        rt_mutex_slowlock(&lock->rtmutex, TASK_UNINTERRUPTIBLE);
}

int rt_mutex_lock_interruptible(rt_mutex *lock)
{
    if (try_fast_lock(&lock->rtmutex, current))
        return 0;
    return rt_mutex_slowlock(&lock->rtmutex, TASK_INTERRUPTIBLE);
}

int rt_mutex_trylock(rt_mutex *lock) { return rt_mutex_futex_trylock(&lock->rtmutex); }

int rt_mutex_futex_trylock(rt_mutex_base *l)
{
    if (try_fast_lock(l, current))
        return 1;
    if (rt_mutex_owner(l))
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&l->wait_lock, flags);
    spin_lock(&pi_chain_lock);
    bool got = try_to_take(l, current, nullptr);
    spin_unlock(&pi_chain_lock);
    spin_unlock_irqrestore(&l->wait_lock, flags);
    return got;
}

void rt_mutex_unlock(rt_mutex *lock)
{
    if (!try_fast_unlock(&lock->rtmutex, current))
        rt_mutex_slowunlock(&lock->rtmutex);
}

void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *owner)
{
    __atomic_store_n(&lock->owner, (unsigned long)owner, __ATOMIC_RELEASE);
}

void rt_mutex_proxy_unlock(rt_mutex_base *lock) { __atomic_store_n(&lock->owner, 0ul, __ATOMIC_RELEASE); }

int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    spin_lock(&pi_chain_lock);
    int ret;
    if (try_to_take(lock, task, nullptr)) {
        ret = 1;
    } else {
        ret = task_blocks_on(lock, waiter, task);
        if (ret) {
            printk(KERN_WARNING "rtmutex deadlock detected\n");
            remove_waiter(lock, waiter);
        }
    }
    spin_unlock(&pi_chain_lock);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, s64 expires, s64 (*now)(void))
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    int ret = slowlock_wait(lock, waiter, TASK_INTERRUPTIBLE, expires, now, &flags);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    spin_lock(&pi_chain_lock);
    bool got = rt_mutex_owner(lock) == waiter->task && waiter->task->pi_blocked_on != waiter;
    if (!got)
        got = try_to_take(lock, waiter->task, waiter);
    if (!got)
        remove_waiter(lock, waiter);
    spin_unlock(&pi_chain_lock);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return got;
}

void rt_mutex_futex_unlock(rt_mutex_base *lock) { rt_mutex_slowunlock(lock); }

task_struct *rt_mutex_top_waiter_task(rt_mutex_base *lock)
{
    rt_mutex_waiter *w = top_waiter(lock);
    return w ? w->task : nullptr;
}

} // extern "C"
