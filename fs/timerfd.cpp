// The timer descriptor: a high-resolution timer on one of four clocks
// whose expirations are counted and read as one 64-bit number. A periodic
// timer is not restarted from the interrupt: a read or gettime counts the
// periods that passed since and starts it again, so that a slow reader
// costs no interrupts.
#include <kavro/anon_inodes.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/hrtimer.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/timekeeping.h>
#include <kavro/timerfd.h>
#include <kavro/uaccess.h>

#ifndef CAP_WAKE_ALARM
#define CAP_WAKE_ALARM 35
#endif

// Implements the timerfd system calls on top of one hrtimer per descriptor. Creation ties a zeroed
// context to an anonymous file, and settime arms it. The timer callback only adds one tick, marks
// the context expired and wakes sleepers. Read and gettime then work out how many periods really
// passed, fold them into the tick count and arm the timer for the next period. Callback and calls
// meet under the wait queue's lock, and the file owns the context until release cancels the timer
// and frees it.
struct timerfd_ctx {
    hrtimer_record t;
    // Zero means one-shot. Though declared above the lock, it is also read and changed under
    // wqh.lock.
    ktime_t tintv;
    wait_queue_head wqh; // its lock guards the fields below
    // Expirations not yet handed to a reader; nonzero is what makes the descriptor readable.
    u64 ticks;
    int clockid;
    // Set by the callback and cleared when the timer is started again or set anew. Together with a
    // nonzero tintv it means that a periodic timer is stopped and has periods still to be counted.
    bool expired;
    int settime_flags;
};

namespace {

// Five ids are accepted, but timer_clock folds the two alarm ids onto their base clocks, so the
// timers run on three clocks.
bool timerfd_clock_ok(int clockid)
{
    return clockid == CLOCK_REALTIME || clockid == CLOCK_MONOTONIC || clockid == CLOCK_BOOTTIME ||
           clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM;
}

// The alarm clocks run as their base clocks: there is no wake-up source.
int timer_clock(int clockid)
{
    if (clockid == CLOCK_REALTIME_ALARM)
        return CLOCK_REALTIME;
    if (clockid == CLOCK_BOOTTIME_ALARM)
        return CLOCK_BOOTTIME;
    return clockid;
}

// Runs once per arming and so adds a single tick, even for a periodic timer; the later periods are
// added by whoever restarts it. The wake-up happens with the lock held, so it cannot fall between
// a reader's check of ticks and its sleep.
hrtimer_restart timerfd_tmrproc(hrtimer_record *t)
{
    timerfd_ctx *ctx = container_of(t, timerfd_ctx, t);
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    ctx->expired = true;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return HRTIMER_NORESTART;
}

// A periodic timer that fired: the periods that passed and the timer
// started again on the next one. wqh.lock held.
u64 timerfd_restart_locked(timerfd_ctx *ctx)
{
    ktime_t next;
    // The count includes the expiry that the callback has already put in ticks, which is why
    // callers subtract one.
    u64 n = timerfd_expirations(hrtimer_get_expires(&ctx->t), hrtimer_cb_get_time(&ctx->t), ctx->tintv, &next);
    hrtimer_set_expires(&ctx->t, next);
    hrtimer_start(&ctx->t, next, HRTIMER_MODE_ABS);
    return n;
}

ktime_t timerfd_remaining_locked(timerfd_ctx *ctx)
{
    if (!hrtimer_active(&ctx->t))
        return 0;
    ktime_t r = __hrtimer_get_remaining(&ctx->t, false);
    // An armed timer whose time has just run out reports 1 ns, because a zero value is how a
    // disarmed timer is reported.
    return r > 0 ? r : 1;
}

void to_timespec(ktime_t k, u64 *sec, u64 *nsec)
{
    // Without the clamp a negative time would turn into a huge unsigned number.
    if (k < 0)
        k = 0;
    *sec = (u64)(k / NSEC_PER_SEC);
    *nsec = (u64)(k % NSEC_PER_SEC);
}

int timerfd_release(inode *, file *f)
{
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    // The cancel must come before the free: it also waits for a running callback, which still uses
    // ctx.
    hrtimer_cancel(&ctx->t);
    kfree(ctx);
    return 0;
}

unsigned int timerfd_poll(file *f, poll_table *wait)
{
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    // Joining the queue before looking at ticks means that an expiry in between still wakes the
    // poller.
    poll_wait(f, &ctx->wqh, wait);
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    unsigned int events = ctx->ticks ? POLLIN | POLLRDNORM : 0;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return events;
}

ssize_t_k timerfd_read(file *f, char __user *buf, size_t count, loff_t_k *)
{
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    // Interrupts stay off while the lock is held, since the timer callback takes the same lock and
    // would otherwise spin forever on this processor.
    spin_lock_irq(&ctx->wqh.lock);
    int err = 0;
    if (!ctx->ticks) {
        if (f->f_flags & O_NONBLOCK) {
            err = -EAGAIN;
        } else {
            wait_queue_entry wait;
            init_waitqueue_entry(&wait, current);
            list_add_tail(&wait.entry, &ctx->wqh.head);
            for (;;) {
                // The state is set before ticks is tested, so that a wake-up arriving after the
                // unlock makes schedule return instead of being lost.
                set_current_state(TASK_INTERRUPTIBLE);
                // Tested again after each wake-up: another reader may have taken the ticks, or
                // settime may have cleared them, and then the sleep goes on.
                if (ctx->ticks)
                    break;
                if (signal_pending(current)) {
                    err = -ERESTARTSYS;
                    break;
                }
                spin_unlock_irq(&ctx->wqh.lock);
                schedule();
                spin_lock_irq(&ctx->wqh.lock);
            }
            list_del(&wait.entry);
            __set_current_state(TASK_RUNNING);
        }
    }
    u64 ticks = 0;
    if (!err) {
        ticks = ctx->ticks;
        // If gettime has already restarted the timer, expired is false and ticks is complete as it
        // stands. Clearing the flag here keeps the next read from counting the same periods twice.
        if (ctx->expired && ctx->tintv) {
            ctx->expired = false;
            // With an expiry at 100, an interval of 10 and the clock at 135, the callback left
            // ticks at 1 and the restart returns 4, so the reader gets 1 + 4 - 1 = 4 and the timer
            // is armed for 140.
            ticks += timerfd_restart_locked(ctx) - 1;
        }
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (err)
        return err;
    // The copy waits until the lock is dropped because touching user memory may fault and sleep.
    return copy_to_user(buf, &ticks, sizeof ticks) ? -EFAULT : (ssize_t_k)sizeof ticks;
}

// Only looks and never restarts the timer: a periodic timer that has fired shows its raw tick
// count, without the periods since, until a read or gettime catches up.
void timerfd_show(seq_file *m, file *f)
{
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    spin_lock_irq(&ctx->wqh.lock);
    u64 vs, vn, is, in;
    to_timespec(timerfd_remaining_locked(ctx), &vs, &vn);
    to_timespec(ctx->tintv, &is, &in);
    unsigned long long ticks = ctx->ticks;
    int flags = ctx->settime_flags;
    spin_unlock_irq(&ctx->wqh.lock);
    seq_printf(m,
               "clockid: %d\n"
               "ticks: %llu\n"
               "settime flags: 0%o\n"
               "it_value: (%llu, %llu)\n"
               "it_interval: (%llu, %llu)\n",
               ctx->clockid, ticks, flags, (unsigned long long)vs, (unsigned long long)vn,
               (unsigned long long)is, (unsigned long long)in);
}

const file_ops_table timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

// Returns the file with a reference that the caller must drop with fput, or null with *err set.
file *timerfd_fget(int fd, long *err)
{
    file *f = fd >= 0 ? fget((unsigned int)fd) : nullptr;
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    // The operations table identifies the descriptor's kind; only with this one is private_data a
    // timerfd_ctx.
    if (f->f_op != &timerfd_fops) {
        fput(f);
        *err = -EINVAL;
        return nullptr;
    }
    return f;
}

bool spec_valid(const timerfd_spec *s)
{
    return s->sec >= 0 && s->nsec >= 0 && s->nsec < NSEC_PER_SEC;
}

int get_itimerspec(long u, bool time64, timerfd_itimerspec *out)
{
    if (time64) {
        // User records hold the interval first and the value second, each as seconds then
        // nanoseconds.
        s64 v[4];
        if (copy_from_user(v, (const void __user *)u, sizeof v))
            return -EFAULT;
        // 32-bit callers leave the upper word of the nanoseconds undefined.
        *out = {{v[0], (s32)v[1]}, {v[2], (s32)v[3]}};
    } else {
        s32 v[4];
        if (copy_from_user(v, (const void __user *)u, sizeof v))
            return -EFAULT;
        *out = {{v[0], v[1]}, {v[2], v[3]}};
    }
    return 0;
}

int put_itimerspec(long u, bool time64, const timerfd_itimerspec *in)
{
    if (time64) {
        s64 v[4] = {in->interval.sec, in->interval.nsec, in->value.sec, in->value.nsec};
        return copy_to_user((void __user *)u, v, sizeof v) ? -EFAULT : 0;
    }
    s32 v[4] = {(s32)in->interval.sec, (s32)in->interval.nsec, (s32)in->value.sec, (s32)in->value.nsec};
    return copy_to_user((void __user *)u, v, sizeof v) ? -EFAULT : 0;
}

ktime_t spec_ktime(const timerfd_spec *s) { return ktime_set(s->sec, (unsigned long)s->nsec); }

timerfd_spec ktime_spec(ktime_t k)
{
    u64 s, n;
    to_timespec(k, &s, &n);
    return {(s64)s, (s64)n};
}

// Cancels the timer; wqh.lock held on entry and exit (dropped while its
// expiry runs elsewhere).
void timerfd_cancel_locked(timerfd_ctx *ctx)
{
    // A negative result means that the callback is running. It needs wqh.lock to finish, so
    // waiting with the lock held would never end.
    while (hrtimer_try_to_cancel(&ctx->t) < 0) {
        spin_unlock_irq(&ctx->wqh.lock);
        cpu_relax();
        spin_lock_irq(&ctx->wqh.lock);
    }
}

long do_timerfd_settime(int ufd, int flags, const timerfd_itimerspec *n, timerfd_itimerspec *old)
{
    // Flags and times are checked before the descriptor is touched, so a refused call leaves the
    // running timer as it was.
    if (flags & ~TFD_SETTIME_FLAGS)
        return -EINVAL;
    if (!spec_valid(&n->value) || !spec_valid(&n->interval))
        return -EINVAL;
    long err = 0;
    file *f = timerfd_fget(ufd, &err);
    if (!f)
        return err;
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    spin_lock_irq(&ctx->wqh.lock);
    // The old setting first, with the periods that passed counted; then
    // the timer stops.
    if (ctx->expired && ctx->tintv) {
        ktime_t next;
        // The returned count is dropped, as the new setting clears ticks anyway; only the next
        // expiry is wanted, to report the time left as if the timer had been restarted.
        timerfd_expirations(hrtimer_get_expires(&ctx->t), hrtimer_cb_get_time(&ctx->t), ctx->tintv, &next);
        ktime_t r = next - hrtimer_cb_get_time(&ctx->t);
        // The clock is read a second time here and may have passed next already, hence the floor
        // of 1 ns.
        old->value = ktime_spec(r > 0 ? r : 1);
    } else {
        old->value = ktime_spec(timerfd_remaining_locked(ctx));
    }
    old->interval = ktime_spec(ctx->tintv);
    timerfd_cancel_locked(ctx);

    ktime_t texp = spec_ktime(&n->value);
    hrtimer_mode mode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    // Reset only after the cancel, since a callback that ran while the lock was dropped may have
    // set expired and ticks again.
    ctx->expired = false;
    ctx->ticks = 0;
    ctx->tintv = spec_ktime(&n->interval);
    ctx->settime_flags = flags & TFD_SETTIME_FLAGS;
    // Set up afresh because the mode can change between absolute and relative with each call.
    hrtimer_init(&ctx->t, timer_clock(ctx->clockid), mode);
    ctx->t.function = timerfd_tmrproc;
    // A zero value leaves the timer disarmed, whatever the interval or the absolute flag.
    if (texp)
        hrtimer_start(&ctx->t, texp, mode);
    spin_unlock_irq(&ctx->wqh.lock);
    fput(f);
    return 0;
}

long do_timerfd_gettime(int ufd, timerfd_itimerspec *cur)
{
    long err = 0;
    file *f = timerfd_fget(ufd, &err);
    if (!f)
        return err;
    timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv) {
        ctx->expired = false;
        // The periods are kept in ticks for a later read, so asking for the time loses no
        // expirations.
        ctx->ticks += timerfd_restart_locked(ctx) - 1;
    }
    cur->value = ktime_spec(timerfd_remaining_locked(ctx));
    cur->interval = ktime_spec(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fput(f);
    return 0;
}

long settime_common(long ufd, long flags, long utmr, long otmr, bool time64)
{
    timerfd_itimerspec n, o;
    if (get_itimerspec(utmr, time64, &n))
        return -EFAULT;
    long r = do_timerfd_settime((int)ufd, (int)flags, &n, &o);
    // A zero otmr means that the old setting is not wanted. The new one is already in force here,
    // so a failed copy does not undo it.
    if (!r && otmr && put_itimerspec(otmr, time64, &o))
        return -EFAULT;
    return r;
}

long gettime_common(long ufd, long otmr, bool time64)
{
    timerfd_itimerspec cur;
    long r = do_timerfd_gettime((int)ufd, &cur);
    if (!r && put_itimerspec(otmr, time64, &cur))
        return -EFAULT;
    return r;
}

} // namespace

extern "C" {

// Counts the expirations from expires up to now and stores the first one after now in *next. For a
// one-shot timer that is due, the count is 1 and *next stays at expires.
u64 timerfd_expirations(ktime_t expires, ktime_t now, ktime_t interval, ktime_t *next)
{
    if (now < expires) {
        *next = expires;
        return 0;
    }
    if (interval <= 0) {
        *next = expires;
        return 1;
    }
    // The expiry itself and every whole period after it up to now.
    u64 periods = (u64)((now - expires) / interval) + 1;
    s64 step;
    // If the next expiry does not fit in a ktime_t it is pinned to KTIME_MAX rather than wrapping
    // into the past, where the timer would fire at once.
    if (__builtin_mul_overflow(interval, (s64)periods, &step) || expires > KTIME_MAX - step)
        *next = KTIME_MAX;
    else
        *next = expires + step;
    return periods;
}

long sys_timerfd_create(long clockid, long flags, long, long, long, long)
{
    if (flags & ~(long)TFD_CREATE_FLAGS)
        return -EINVAL;
    if (!timerfd_clock_ok((int)clockid))
        return -EINVAL;
    // The alarm ids need the capability even though they run as their base clocks.
    if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
        return -EPERM;
    timerfd_ctx *ctx = (timerfd_ctx *)kzalloc(sizeof *ctx, GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = (int)clockid;
    hrtimer_init(&ctx->t, timer_clock(ctx->clockid), HRTIMER_MODE_ABS);
    ctx->t.function = timerfd_tmrproc;
    int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (int)(flags & TFD_SHARED_FCNTL_FLAGS));
    // Without a descriptor no file took over ctx, so it is freed here; otherwise timerfd_release
    // does that.
    if (fd < 0)
        kfree(ctx);
    return fd;
}

long sys_timerfd_settime(long ufd, long flags, long utmr, long otmr, long, long)
{
    return settime_common(ufd, flags, utmr, otmr, false);
}
long sys_timerfd_settime64(long ufd, long flags, long utmr, long otmr, long, long)
{
    return settime_common(ufd, flags, utmr, otmr, true);
}
long sys_timerfd_gettime(long ufd, long otmr, long, long, long, long) { return gettime_common(ufd, otmr, false); }
long sys_timerfd_gettime64(long ufd, long otmr, long, long, long, long) { return gettime_common(ufd, otmr, true); }

} // extern "C"
