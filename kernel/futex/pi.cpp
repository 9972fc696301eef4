// Priority-inheriting futexes: the user word holds the owner's thread id
// (bit 31 waiters, bit 30 owner died); a contended word gets a PI state
// whose rt-mutex stands for it in the kernel, so that its owner inherits
// the waiters' priority.
#include "futex.h"

#include <kavro/errno.h>

namespace {

// Takes the entry off its bucket and drops its state reference (bucket
// lock held).
void unqueue_me_pi(futex_q *q)
{
    __futex_unqueue(q);
    put_pi_state(q->pi_state);
    q->pi_state = nullptr;
}

} // namespace

long futex_lock_pi(u32 __user *uaddr, bool shared, s64 abs_time, s64 (*now)(), bool trylock)
{
    for (;;) {
        futex_q q;
        futex_q_init(&q);
        int ret = get_futex_key(uaddr, shared, &q.key, true);
        if (ret)
            return ret;
        futex_hash_bucket *hb = futex_q_lock(&q);
        task_struct *exiting = nullptr;
        ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
        if (ret) {
            futex_q_unlock(hb);
            if (ret == 1)
                return 0;
            if (ret == -EBUSY) {
                wait_for_owner_exiting(ret, exiting);
                continue;
            }
            if (ret == -EAGAIN) {
                cond_resched();
                continue;
            }
            return ret;
        }
        __futex_queue(&q, hb);
        if (trylock) {
            ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;
        } else {
            rt_mutex_waiter w;
            rt_mutex_init_waiter(&w);
            // Enqueued on the rt-mutex before the bucket lock goes, so that
            // an unlock sees this waiter.
            ret = rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &w, current);
            spin_unlock(q.lock_ptr);
            if (ret == 1)
                ret = 0;
            else if (ret == 0)
                ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, &w, abs_time, now);
            spin_lock(q.lock_ptr);
            if (ret && ret != -EDEADLK && rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &w))
                ret = 0;
        }
        int fix = fixup_pi_owner(uaddr, &q, ret == 0);
        if (fix < 0)
            ret = fix;
        unqueue_me_pi(&q);
        spin_unlock(q.lock_ptr);
        // A signal cannot restart the call with a changed word in between.
        return ret == -EINTR ? -ERESTARTNOINTR : ret;
    }
}

long futex_unlock_pi(u32 __user *uaddr, bool shared)
{
    u32 vpid = (u32)current->pid & FUTEX_TID_MASK;
    for (;;) {
        u32 uval;
        if (futex_get_value(&uval, uaddr))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid)
            return -EPERM;
        futex_key key;
        int ret = get_futex_key(uaddr, shared, &key, true);
        if (ret)
            return ret;
        futex_hash_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        if (futex_q *top = futex_top_waiter(hb, &key)) {
            futex_pi_state *ps = top->pi_state;
            if (!ps || ps->owner != current) {
                spin_unlock(&hb->lock);
                return -EINVAL;
            }
            task_struct *new_owner = rt_mutex_top_waiter_task(&ps->pi_mutex);
            if (!new_owner) {
                // The waiter is between its queueing and its rt-mutex.
                spin_unlock(&hb->lock);
                cond_resched();
                continue;
            }
            u32 newval = FUTEX_WAITERS | ((u32)new_owner->pid & FUTEX_TID_MASK), cur;
            if (futex_cmpxchg_value(&cur, uaddr, uval, newval)) {
                spin_unlock(&hb->lock);
                return -EFAULT;
            }
            if (cur != uval) {
                spin_unlock(&hb->lock);
                continue;
            }
            get_pi_state(ps);
            // The state follows the word; the rt-mutex goes to its top
            // waiter, which takes it (or a stronger locker steals it and
            // then fixes both up).
            pi_state_set_owner(ps, new_owner);
            rt_mutex_futex_unlock(&ps->pi_mutex);
            spin_unlock(&hb->lock);
            put_pi_state(ps);
            return 0;
        }
        // No waiter in the kernel: the word becomes free.
        u32 cur;
        if (futex_cmpxchg_value(&cur, uaddr, uval, 0)) {
            spin_unlock(&hb->lock);
            return -EFAULT;
        }
        spin_unlock(&hb->lock);
        if (cur == uval)
            return 0;
    }
}

// ---- requeue to PI -------------------------------------------------------

namespace {

// The requeuer hands the PI lock to a waiter: off the first bucket, its
// lock pointer now the second bucket's, and woken.
void requeue_pi_wake_futex(futex_wake_list *wl, futex_q *q, const futex_key *key2, futex_hash_bucket *hb2,
                           int state)
{
    q->key = *key2;
    __futex_unqueue(q);
    q->rt_waiter = nullptr;
    q->requeue_state = state;
    __atomic_store_n(&q->lock_ptr, &hb2->lock, __ATOMIC_RELEASE);
    get_task_struct(q->task);
    futex_wake_list_add(wl, q->task);
}

} // namespace

long futex_requeue_pi_common(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                             const u32 *cmpval)
{
    // Only one waiter can get the lock.
    if (nr_wake != 1 || !cmpval)
        return -EINVAL;
    futex_key key1, key2;
    int ret = get_futex_key(uaddr1, shared, &key1, false);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, shared, &key2, true);
    if (ret)
        return ret;
    if (futex_match(&key1, &key2))
        return -EINVAL;
    futex_hash_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
    for (;;) {
        futex_wake_list wl;
        futex_pi_state *ps = nullptr;
        int task_count = 0;
        task_struct *exiting = nullptr;
        futex_hb_waiters_inc(hb2);
        double_lock_hb(hb1, hb2);
        u32 curval;
        ret = 0;
        if (futex_get_value(&curval, uaddr1))
            ret = -EFAULT;
        else if (curval != *cmpval)
            ret = -EAGAIN;
        futex_q *top = ret ? nullptr : futex_top_waiter(hb1, &key1);
        if (top) {
            if (!top->rt_waiter || !top->requeue_pi_key || !futex_match(top->requeue_pi_key, &key2)) {
                ret = -EINVAL;
            } else {
                ret = futex_lock_pi_atomic(uaddr2, hb2, &key2, &ps, top->task, &exiting, nr_requeue > 0);
                if (ret == 1) {
                    requeue_pi_wake_futex(&wl, top, &key2, hb2, Q_REQUEUE_PI_LOCKED);
                    task_count = 1;
                    ret = 0;
                }
            }
        }
        if (ret == -EBUSY || ret == -EAGAIN) {
            double_unlock_hb(hb1, hb2);
            futex_hb_waiters_dec(hb2);
            if (ret == -EAGAIN && !exiting && (futex_get_value(&curval, uaddr1) || curval != *cmpval))
                return -EAGAIN;
            wait_for_owner_exiting(ret, exiting);
            cond_resched();
            continue;
        }
        if (!ret) {
            futex_q *q, *next;
            list_for_each_entry_safe(q, next, &hb1->chain, list) {
                if (task_count - 1 >= nr_requeue)
                    break;
                if (!futex_match(&q->key, &key1))
                    continue;
                if (!q->rt_waiter || !q->requeue_pi_key || !futex_match(q->requeue_pi_key, &key2)) {
                    ret = -EINVAL;
                    break;
                }
                if (!ps) {
                    // The lock went to the top waiter just now: its state.
                    int r = futex_lock_pi_atomic(uaddr2, hb2, &key2, &ps, q->task, &exiting, true);
                    if (r != 0) {
                        if (r == -EBUSY)
                            put_task_struct(exiting);
                        ret = r == 1 ? -EAGAIN : r;
                        break;
                    }
                }
                get_pi_state(ps);
                q->pi_state = ps;
                int r = rt_mutex_start_proxy_lock(&ps->pi_mutex, q->rt_waiter, q->task);
                if (r == 1) {
                    requeue_pi_wake_futex(&wl, q, &key2, hb2, Q_REQUEUE_PI_LOCKED);
                } else if (r < 0) {
                    q->pi_state = nullptr;
                    put_pi_state(ps);
                    requeue_pi_wake_futex(&wl, q, &key2, hb2, r);
                } else {
                    requeue_futex(q, hb1, hb2, &key2);
                    q->requeue_state = Q_REQUEUE_PI_DONE;
                }
                task_count++;
            }
        }
        put_pi_state(ps);
        double_unlock_hb(hb1, hb2);
        futex_hb_waiters_dec(hb2);
        futex_wake_up_list(&wl);
        return ret ? ret : task_count;
    }
}

long futex_wait_requeue_pi(u32 __user *uaddr, bool shared, u32 val, s64 abs_time, s64 (*now)(), u32 bitset,
                           u32 __user *uaddr2)
{
    if (uaddr == uaddr2 || !bitset)
        return -EINVAL;
    futex_key key2;
    int ret = get_futex_key(uaddr2, shared, &key2, true);
    if (ret)
        return ret;
    rt_mutex_waiter rt_waiter;
    rt_mutex_init_waiter(&rt_waiter);
    futex_q q;
    futex_q_init(&q);
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;
    ret = get_futex_key(uaddr, shared, &q.key, false);
    if (ret)
        return ret;
    futex_hash_bucket *hb = futex_q_lock(&q);
    u32 uval;
    if (futex_get_value(&uval, uaddr)) {
        futex_q_unlock(hb);
        return -EFAULT;
    }
    if (uval != val) {
        futex_q_unlock(hb);
        return -EAGAIN;
    }
    if (futex_match(&q.key, &key2)) {
        futex_q_unlock(hb);
        return -EINVAL;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    __futex_queue(&q, hb);
    spin_unlock(&hb->lock);
    long t = futex_timeout_jiffies(abs_time, now);
    if (__atomic_load_n(&q.requeue_state, __ATOMIC_ACQUIRE) == Q_REQUEUE_PI_NONE) {
        if (t == MAX_SCHEDULE_TIMEOUT)
            schedule();
        else if (t > 0)
            schedule_timeout(t);
    }
    __set_current_state(TASK_RUNNING);
    // The bucket the entry is in now (a requeue moves it under both locks).
    spinlock_t *lp;
    for (;;) {
        lp = __atomic_load_n(&q.lock_ptr, __ATOMIC_ACQUIRE);
        spin_lock(lp);
        if (lp == __atomic_load_n(&q.lock_ptr, __ATOMIC_ACQUIRE))
            break;
        spin_unlock(lp);
    }
    int state = q.requeue_state;
    if (state == Q_REQUEUE_PI_NONE) {
        // Still on the first word: a time-out, a signal or a spurious wake.
        __futex_unqueue(&q);
        spin_unlock(lp);
        if (abs_time && now() >= abs_time)
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTNOINTR;
        return -EWOULDBLOCK;
    }
    if (state < 0) {
        spin_unlock(lp);
        return state;
    }
    if (state == Q_REQUEUE_PI_LOCKED) {
        ret = 0;
        if (q.pi_state) {
            int fix = fixup_pi_owner(uaddr2, &q, true);
            if (fix < 0)
                ret = fix;
            put_pi_state(q.pi_state);
            q.pi_state = nullptr;
        }
        spin_unlock(lp);
        return ret;
    }
    // Queued on the PI futex's rt-mutex: wait for it like a PI locker.
    spin_unlock(lp);
    ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, abs_time, now);
    spin_lock(q.lock_ptr);
    if (ret && rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
        ret = 0;
    int fix = fixup_pi_owner(uaddr2, &q, ret == 0);
    if (fix < 0)
        ret = fix;
    q.rt_waiter = nullptr;
    unqueue_me_pi(&q);
    futex_hash_bucket *hb2 = container_of(q.lock_ptr, futex_hash_bucket, lock);
    spin_unlock(&hb2->lock);
    // Already requeued: a restart would find the first word changed.
    if (ret == -EINTR)
        ret = -EWOULDBLOCK;
    return ret;
}
