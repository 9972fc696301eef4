// The futex system calls and the robust-list registration.
#include "futex.h"

#include <kavro/errno.h>

// Decodes the futex system calls and passes each command to its worker. The 32-bit and 64-bit time
// entry points differ only in the time layout they hand to futex_call, which copies the time-out
// in from user space. do_futex then turns that time into one absolute nanosecond value plus the
// clock to compare it with, so that the workers need not know how the caller expressed it. The
// robust-list calls stand apart: they only store and report a pointer kept in the task. The check
// here refuses the real-time flag on commands that do not take a choice of clock.
int futex_check_op(int op)
{
    int cmd = op & FUTEX_CMD_MASK;
    if ((op & FUTEX_CLOCK_REALTIME) && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI &&
        cmd != FUTEX_LOCK_PI2)
        return -ENOSYS;
    return 0;
}

namespace {

bool cmd_has_timeout(int cmd)
{
    // For a command not named here the utime argument is no pointer to a time, and futex_call must
    // not read through it.
    return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI ||
           cmd == FUTEX_LOCK_PI2;
}

// The user's two time formats: 32-bit seconds and nanoseconds, or 64-bit
// seconds and 64-bit nanoseconds of which a 32-bit task's upper half is
// padding.
struct user_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
struct user_timespec64 {
    s64 tv_sec;
    s64 tv_nsec;
};

long futex_call(u32 __user *uaddr, int op, u32 val, const void __user *utime, u32 __user *uaddr2, u32 val3,
                bool time64)
{
    int cmd = op & FUTEX_CMD_MASK;
    timespec64 ts;
    const timespec64 *tp = nullptr;
    if (utime && cmd_has_timeout(cmd)) {
        if (time64) {
            user_timespec64 t;
            if (copy_from_user(&t, utime, sizeof t))
                return -EFAULT;
            ts.tv_sec = t.tv_sec;
            // With a 32-bit long the upper half of the nanoseconds is cut off before the validity
            // test, so padding left dirty by the caller does no harm. With a 64-bit long the full
            // value is kept and tested.
            ts.tv_nsec = sizeof(long) == 4 ? (long)(s32)t.tv_nsec : (long)t.tv_nsec;
        } else {
            user_timespec32 t;
            if (copy_from_user(&t, utime, sizeof t))
                return -EFAULT;
            ts.tv_sec = t.tv_sec;
            ts.tv_nsec = t.tv_nsec;
        }
        if (!timespec64_valid(&ts))
            return -EINVAL;
        tp = &ts;
    }
    // The fourth argument does double duty: where no time was read, its bits are the second count.
    // A FUTEX_REQUEUE with 5 in the utime position arrives in do_futex as val2 = 5.
    u32 val2 = tp ? 0 : (u32)(unsigned long)utime;
    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

} // namespace

extern "C" {

long do_futex(u32 __user *uaddr, int op, u32 val, const timespec64 *timeout, u32 __user *uaddr2, u32 val2,
              u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    bool shared = !(op & FUTEX_PRIVATE_FLAG);
    bool clockrt = op & FUTEX_CLOCK_REALTIME;
    if (int ret = futex_check_op(op))
        return ret;
    // FUTEX_LOCK_PI measures on the real-time clock even without the flag, while FUTEX_LOCK_PI2
    // does so only when the flag is set. The pointer travels with abs_time because the deadline
    // has meaning on that clock alone.
    s64 (*now)() = clockrt || cmd == FUTEX_LOCK_PI ? futex_clock_real : futex_clock_mono;
    // 0 = no time-out; seconds beyond the clock's range mean the same.
    s64 abs_time = 0;
    if (timeout && timeout->tv_sec < KTIME_SEC_MAX) {
        abs_time = timespec64_to_ns(timeout);
        if (cmd == FUTEX_WAIT) {
            // Relative: from now on the monotonic clock, "never" past its end.
            s64 base = now();
            abs_time = abs_time > KTIME_MAX - base ? KTIME_MAX : abs_time + base;
        }
        // Zero is the mark for "no time-out", so the two ends are remapped: a saturated deadline
        // becomes 0 and waits without limit, and a genuine deadline of 0 becomes 1, which expires
        // instead of waiting forever.
        if (abs_time == KTIME_MAX)
            abs_time = 0;
        else if (abs_time == 0)
            abs_time = 1; // the start of the clock: already past
    }
    switch (cmd) {
    case FUTEX_WAIT:
        return futex_wait(uaddr, shared, val, abs_time, now, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, shared, val, abs_time, now, val3);
    case FUTEX_WAKE:
        return futex_wake(uaddr, shared, (int)val, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, shared, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, nullptr, false);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, &val3, false);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, shared, uaddr2, (int)val, (int)val2, val3);
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
        return futex_lock_pi(uaddr, shared, abs_time, now, false);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, shared);
    case FUTEX_TRYLOCK_PI:
        // The try variant shares the lock path but passes no deadline; the last argument tells the
        // two apart.
        return futex_lock_pi(uaddr, shared, 0, now, true);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi(uaddr, shared, val, abs_time, now, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, &val3, true);
    default:
        return -ENOSYS; // 2 (FUTEX_FD) was removed
    }
}

long sys_futex(long uaddr, long op, long val, long utime, long uaddr2, long val3)
{
    return futex_call((u32 __user *)uaddr, (int)op, (u32)val, (const void __user *)utime, (u32 __user *)uaddr2,
                      (u32)val3, false);
}

long sys_futex_time64(long uaddr, long op, long val, long utime, long uaddr2, long val3)
{
    return futex_call((u32 __user *)uaddr, (int)op, (u32)val, (const void __user *)utime, (u32 __user *)uaddr2,
                      (u32)val3, true);
}

long sys_set_robust_list(long head, long len, long, long, long, long)
{
    // The length must match exactly, which ties the caller to this layout of the head.
    if ((unsigned long)len != sizeof(robust_list_head))
        return -EINVAL;
    // Only the address is recorded; nothing is read through it here.
    current->robust_list = (robust_list_head __user *)head;
    return 0;
}

long sys_get_robust_list(long pid, long head_ptr, long len_ptr, long, long, long)
{
    task_struct *p = current;
    if (pid) {
        // The lookup takes a reference on the task, which each later way out has to drop. With pid
        // 0 the caller asks about itself and no reference is involved.
        p = find_get_task_by_vpid((pid_t_k)pid);
        if (!p)
            return -ESRCH;
        if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
            put_task_struct(p);
            return -EPERM;
        }
    }
    // Read while the reference is still held, since p may be gone after put_task_struct.
    unsigned long head = (unsigned long)p->robust_list;
    if (pid)
        put_task_struct(p);
    // The length goes out first, so a bad head_ptr gives -EFAULT with the length already written.
    if (put_user((unsigned long)sizeof(robust_list_head), (unsigned long __user *)len_ptr))
        return -EFAULT;
    return put_user(head, (unsigned long __user *)head_ptr);
}

} // extern "C"
