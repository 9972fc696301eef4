// The futex machinery's internal interface, shared by its files.
#pragma once

#include <kavro/futex.h>
#include <kavro/sched.h>

// Seams: the PID table's lookup (a referenced task or null) and the
// tracing access check for reading another task's state.
extern "C" task_struct *find_get_task_by_vpid(pid_t_k nr);
extern "C" bool ptrace_may_access(task_struct *task, unsigned int mode);
#define PTRACE_MODE_READ_REALCREDS 0x0401u

// Tasks collected under a bucket lock, woken after it is dropped.
struct futex_wake_list {
    task_struct *first = nullptr;
};
void futex_wake_list_add(futex_wake_list *wl, task_struct *task);
void futex_wake_up_list(futex_wake_list *wl);

void futex_q_init(futex_q *q);
void futex_hb_waiters_inc(futex_hash_bucket *hb);
void futex_hb_waiters_dec(futex_hash_bucket *hb);
bool futex_hb_waiters_pending(futex_hash_bucket *hb);
// Raises the waiter count, then takes the bucket lock.
futex_hash_bucket *futex_q_lock(futex_q *q);
void futex_q_unlock(futex_hash_bucket *hb);
// Queues by priority (the bucket lock held and kept).
void __futex_queue(futex_q *q, futex_hash_bucket *hb);
void __futex_unqueue(futex_q *q);
// 1 when the entry was already taken off by a waker, 0 when this call
// took it off.
int futex_unqueue(futex_q *q);
// Marks an entry woken (unqueued, lock pointer cleared, task on the list).
bool futex_wake_mark(futex_wake_list *wl, futex_q *q);
futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key);
void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);
void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);
void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, const futex_key *key2);

int futex_get_value(u32 *dest, u32 __user *from);
int futex_cmpxchg_value(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);

// The clock of a time-out and the sleep until it.
s64 futex_clock_mono();
s64 futex_clock_real();
long futex_timeout_jiffies(s64 expires, s64 (*now)());

long futex_wait(u32 __user *uaddr, bool shared, u32 val, s64 abs_time, s64 (*now)(), u32 bitset);
long futex_wake(u32 __user *uaddr, bool shared, int nr_wake, u32 bitset);
long futex_wake_op(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_wake2, u32 op);
long futex_requeue(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                   const u32 *cmpval, bool requeue_pi);
long futex_lock_pi(u32 __user *uaddr, bool shared, s64 abs_time, s64 (*now)(), bool trylock);
long futex_unlock_pi(u32 __user *uaddr, bool shared);
long futex_wait_requeue_pi(u32 __user *uaddr, bool shared, u32 val, s64 abs_time, s64 (*now)(), u32 bitset,
                           u32 __user *uaddr2);

// PI state.
void get_pi_state(futex_pi_state *ps);
// Moves the state to a new owner's list (bucket lock held).
void pi_state_set_owner(futex_pi_state *ps, task_struct *new_owner);
void put_pi_state(futex_pi_state *ps);
// With the bucket lock of the word held: 1 when the caller (or `task`)
// took the free word, 0 when *ps is the state to wait on (a reference
// taken), or an error: -EDEADLK (already ours), -EAGAIN (the word
// changed), -ESRCH (no owner), -EBUSY with *exiting set (the owner is
// ending: wait for it), -EFAULT.
int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, const futex_key *key, futex_pi_state **ps,
                         task_struct *task, task_struct **exiting, bool set_waiters);
void wait_for_owner_exiting(int ret, task_struct *exiting);
// After a PI lock attempt (bucket lock held): makes the user word and the
// state agree with who holds the rt-mutex. 1 when the caller owns it, 0
// when not, or -EFAULT.
int fixup_pi_owner(u32 __user *uaddr, futex_q *q, bool locked);

// Requeue-to-PI progress of a waiter (futex_q::requeue_state), set under
// the bucket locks by the requeuer.
#define Q_REQUEUE_PI_NONE 0   // still waiting on the first word
#define Q_REQUEUE_PI_DONE 1   // moved to the PI word, queued on its rt-mutex
#define Q_REQUEUE_PI_LOCKED 2 // moved and given the PI lock
long futex_requeue_pi_common(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                             const u32 *cmpval);
