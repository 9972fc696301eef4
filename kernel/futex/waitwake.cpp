// Waiting on a word, waking its waiters, the wake-op and requeueing.
#include "futex.h"

#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/timekeeping.h>

// Puts tasks to sleep on a user-space word and wakes them or moves them to another word. A waiter
// is hashed by the key of its word into a bucket, and the bucket lock makes the check of the word
// and the queueing one step as seen by wakers. Wakers walk the bucket chain under the same lock,
// collect matching entries on a local list and wake the tasks after unlocking. Entries that carry
// PI state are refused by the plain wake and requeue paths with -EINVAL. The two clock functions
// supply the readings against which deadlines are compared.
s64 futex_clock_mono() { return ktime_get(); }
s64 futex_clock_real() { return ktime_get_real(); }

namespace {

// Sleeps until woken, signalled or the time passed (state set, entry queued).
void futex_wait_queue(futex_q *q, futex_hash_bucket *hb, s64 abs_time, s64 (*now)())
{
    // The state is set before the entry becomes visible. A waker that finds the entry right after
    // the unlock sets the task running again, and that must not be overwritten by a later change
    // to sleeping.
    set_current_state(TASK_INTERRUPTIBLE);
    __futex_queue(q, hb);
    spin_unlock(&hb->lock);
    // Woken between the unlock and here: the lock pointer is null and the
    // state running again, so nothing is slept.
    if (__atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE)) {
        // A result of 0 or less means that the deadline has passed: neither branch sleeps and the
        // caller sorts out the reason.
        long t = futex_timeout_jiffies(abs_time, now);
        if (t == MAX_SCHEDULE_TIMEOUT)
            schedule();
        else if (t > 0)
            schedule_timeout(t);
    }
    __set_current_state(TASK_RUNNING);
}

// Under the bucket lock: the word still holds the value the caller expects.
int futex_wait_setup(u32 __user *uaddr, u32 val, bool shared, futex_q *q, futex_hash_bucket **hb)
{
    // On success this returns with the bucket locked, and futex_wait_queue releases it after
    // queueing. Each error return leaves it unlocked.
    int ret = get_futex_key(uaddr, shared, &q->key, false);
    if (ret)
        return ret;
    *hb = futex_q_lock(q);
    u32 uval;
    if (futex_get_value(&uval, uaddr)) {
        futex_q_unlock(*hb);
        return -EFAULT;
    }
    // The word changed before the caller could queue, so the wake it would wait for may already
    // have happened. User space gets -EAGAIN and looks again.
    if (uval != val) {
        futex_q_unlock(*hb);
        return -EAGAIN;
    }
    return 0;
}

} // namespace

long futex_wait(u32 __user *uaddr, bool shared, u32 val, s64 abs_time, s64 (*now)(), u32 bitset)
{
    // An empty mask would match no waker's mask, so the sleeper could not be woken through it.
    if (!bitset)
        return -EINVAL;
    // Each round uses a fresh entry, but abs_time is absolute, so spurious wake-ups do not
    // lengthen the wait.
    for (;;) {
        futex_q q;
        futex_q_init(&q);
        q.bitset = bitset;
        futex_hash_bucket *hb;
        int ret = futex_wait_setup(uaddr, val, shared, &q, &hb);
        if (ret)
            return ret;
        futex_wait_queue(&q, hb, abs_time, now);
        if (futex_unqueue(&q))
            return 0; // woken
        // The order of the tests decides the result: a real wake wins over an expired time, and an
        // expired time wins over a signal.
        if (abs_time && now() >= abs_time)
            return -ETIMEDOUT;
        // Restarting a timed FUTEX_WAIT with its original arguments would count the relative time
        // afresh, hence -EINTR there; an untimed wait can simply be restarted.
        if (signal_pending(current))
            return abs_time ? -EINTR : -ERESTARTSYS;
        // A spurious wake-up: look at the word again.
    }
}

long futex_wake(u32 __user *uaddr, bool shared, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_key key;
    int ret = get_futex_key(uaddr, shared, &key, false);
    if (ret)
        return ret;
    futex_hash_bucket *hb = futex_hash(&key);
    // Nobody waits here: no lock taken.
    if (!futex_hb_waiters_pending(hb))
        return 0;
    futex_wake_list wl;
    spin_lock(&hb->lock);
    futex_q *q, *next;
    list_for_each_entry_safe(q, next, &hb->chain, list) {
        if (!futex_match(&q->key, &key))
            continue;
        // A PI waiter needs the ownership hand-over of the PI calls. The error replaces the count
        // in ret, yet waiters marked before it are still woken below.
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset))
            continue;
        // The count is compared after the mark, so the first match is woken even when nr_wake is
        // 0.
        if (futex_wake_mark(&wl, q) && ++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
    // Done without the bucket lock, so that the woken tasks do not run straight into it.
    futex_wake_up_list(&wl);
    return ret;
}

// Moves bit 11 into the sign position and shifts back arithmetically: 0xfff gives -1 and 0x7ff
// gives 2047. Bits above the twelve fall off, so callers need not mask them.
static inline int sign_extend12(u32 v) { return (int)(v << 20) >> 20; }

int futex_decode_wake_op(u32 encoded, futex_wake_op_args *d)
{
    // Bit 31 is the shift flag, bits 28-30 the operation, 24-27 the comparison, 12-23 the operand
    // and 0-11 the comparison value. For example 0x14001000 gives op 1, cmp 4, oparg 1 and cmparg
    // 0.
    d->shift = encoded >> 31;
    d->op = (int)((encoded >> 28) & 7);
    d->cmp = (int)((encoded >> 24) & 15);
    d->oparg = sign_extend12(encoded >> 12);
    d->cmparg = sign_extend12(encoded);
    d->shift_masked = false;
    if (d->op > FUTEX_OP_XOR || d->cmp > FUTEX_OP_CMP_GE)
        return -ENOSYS;
    if (d->shift) {
        // An operand outside 0 to 31 cannot be a shift count, so its low five bits are used and
        // the fact is noted: 33 becomes 1 and the final operand is 2, while -1 becomes 31.
        if (d->oparg < 0 || d->oparg > 31) {
            d->shift_masked = true;
            d->oparg &= 31;
        }
        d->oparg = (int)(1u << d->oparg);
    }
    return 0;
}

bool futex_wake_op_cmp(const futex_wake_op_args &d, int oldval)
{
    // The comparison is signed, on the value the word held before the operation.
    switch (d.cmp) {
    case FUTEX_OP_CMP_EQ: return oldval == d.cmparg;
    case FUTEX_OP_CMP_NE: return oldval != d.cmparg;
    case FUTEX_OP_CMP_LT: return oldval < d.cmparg;
    case FUTEX_OP_CMP_LE: return oldval <= d.cmparg;
    case FUTEX_OP_CMP_GT: return oldval > d.cmparg;
    case FUTEX_OP_CMP_GE: return oldval >= d.cmparg;
    default: return false;
    }
}

namespace {

// Applies the operation to the second word: 1 or 0 for the comparison,
// or a negative error (nothing applied for an unknown operation).
int futex_atomic_op_inuser(u32 encoded, u32 __user *uaddr)
{
    futex_wake_op_args d;
    if (int ret = futex_decode_wake_op(encoded, &d))
        return ret;
    // The operation still goes ahead with the reduced count. The message decodes the operand again
    // because d.oparg already holds the shifted result.
    if (d.shift_masked)
        printk(KERN_WARNING "futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
               sign_extend12(encoded >> 12));
    int oldval;
    if (int ret = arch_futex_atomic_op_inuser(d.op, (u32)d.oparg, &oldval, uaddr))
        return ret;
    return futex_wake_op_cmp(d, oldval);
}

} // namespace

long futex_wake_op(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_wake2, u32 op)
{
    futex_key key1, key2;
    int ret = get_futex_key(uaddr1, shared, &key1, false);
    if (ret)
        return ret;
    // The second word is going to be modified, so its key is requested for writing, unlike the
    // first.
    ret = get_futex_key(uaddr2, shared, &key2, true);
    if (ret)
        return ret;
    futex_hash_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
    futex_wake_list wl;
    // Both buckets stay locked from the operation to the last mark, so no waiter can queue on
    // either word in between.
    double_lock_hb(hb1, hb2);
    int op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (op_ret < 0) {
        double_unlock_hb(hb1, hb2);
        return op_ret;
    }
    futex_q *q, *next;
    list_for_each_entry_safe(q, next, &hb1->chain, list) {
        if (!futex_match(&q->key, &key1))
            continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            goto out;
        }
        if (futex_wake_mark(&wl, q) && ++ret >= nr_wake)
            break;
    }
    // Waiters of the second word are woken only if its old value passed the comparison.
    if (op_ret > 0) {
        int op2 = 0;
        list_for_each_entry_safe(q, next, &hb2->chain, list) {
            if (!futex_match(&q->key, &key2))
                continue;
            if (q->pi_state || q->rt_waiter) {
                ret = -EINVAL;
                goto out;
            }
            if (futex_wake_mark(&wl, q)) {
                // ret totals both words while op2 limits the second alone: with nr_wake 1 and
                // nr_wake2 2 the call returns up to 3.
                ret++;
                if (++op2 >= nr_wake2)
                    break;
            }
        }
    }
out:
    double_unlock_hb(hb1, hb2);
    futex_wake_up_list(&wl);
    return ret;
}

long futex_requeue(u32 __user *uaddr1, bool shared, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                   const u32 *cmpval, bool requeue_pi)
{
    // Negative counts are refused here because the loop below does arithmetic on them.
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (requeue_pi)
        return futex_requeue_pi_common(uaddr1, shared, uaddr2, nr_wake, nr_requeue, cmpval);
    futex_key key1, key2;
    int ret = get_futex_key(uaddr1, shared, &key1, false);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, shared, &key2, false);
    if (ret)
        return ret;
    futex_hash_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
    futex_wake_list wl;
    // The waiters of the target count before the lock, so that a waker of
    // the second word does not skip the bucket while entries move there.
    futex_hb_waiters_inc(hb2);
    double_lock_hb(hb1, hb2);
    int task_count = 0;
    if (cmpval) {
        u32 curval;
        if (futex_get_value(&curval, uaddr1)) {
            ret = -EFAULT;
            goto out;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out;
        }
    }
    {
        futex_q *q, *next;
        list_for_each_entry_safe(q, next, &hb1->chain, list) {
            // Written as a difference because the sum of the two counts could overflow, for
            // instance 1 and INT_MAX. With nr_wake 1 and nr_requeue 0 it is -1 at first, so one
            // waiter is woken, and then 0, which ends the walk.
            if (task_count - nr_wake >= nr_requeue)
                break;
            if (!futex_match(&q->key, &key1))
                continue;
            if (q->pi_state || q->rt_waiter) {
                ret = -EINVAL;
                break;
            }
            // The first nr_wake waiters are woken and the later ones moved. An entry whose mark
            // fails is neither counted nor moved.
            if (task_count < nr_wake) {
                if (futex_wake_mark(&wl, q))
                    task_count++;
                continue;
            }
            requeue_futex(q, hb1, hb2, &key2);
            task_count++;
        }
    }
out:
    double_unlock_hb(hb1, hb2);
    // Drops the temporary count taken before the lock, on the error paths too.
    futex_hb_waiters_dec(hb2);
    futex_wake_up_list(&wl);
    // A success reports woken and moved waiters together; an error hides the count, though what
    // was done before it stands.
    return ret ? ret : task_count;
}
