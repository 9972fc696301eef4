// The clock and sleep system calls: reading and setting the clocks (the
// 32-bit and the 64-bit time forms), their resolutions, the CPU-time clocks
// of processes and threads, nanosleep and clock_nanosleep with their restart
// after a signal, and gettimeofday/settimeofday with the kernel's time zone.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>

namespace {

// (The wall and monotonic clock ids come with the time-keeping header.)
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;

constexpr int TIMER_ABSTIME = 1;

// The CPU-time clock ids of other tasks: ~pid << 3, bit 2 for a thread,
// the low two bits the kind (2 = scheduler time; 0 and 1 are counted the
// same here: all time is scheduler time).
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_CLOCK_MASK = 3;

struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};

struct kernel_timespec {
    s64 tv_sec;
    long long tv_nsec;
};

struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

struct kernel_timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

kernel_timezone sys_tz;

int get_ts(timespec64 *ts, unsigned long uaddr, bool wide)
{
    if (wide) {
        kernel_timespec k;
        if (copy_from_user(&k, (const void __user *)uaddr, sizeof k))
            return -EFAULT;
        ts->tv_sec = k.tv_sec;
        // 32-bit callers may leave the upper half of the nanoseconds as
        // garbage: only the low 32 bits count.
        ts->tv_nsec = (long)(s32)k.tv_nsec;
        return 0;
    }
    old_timespec32 o;
    if (copy_from_user(&o, (const void __user *)uaddr, sizeof o))
        return -EFAULT;
    ts->tv_sec = o.tv_sec;
    ts->tv_nsec = o.tv_nsec;
    return 0;
}

int put_ts(const timespec64 *ts, unsigned long uaddr, bool wide)
{
    if (wide) {
        kernel_timespec k = {ts->tv_sec, ts->tv_nsec};
        return copy_to_user((void __user *)uaddr, &k, sizeof k) ? -EFAULT : 0;
    }
    old_timespec32 o = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
    return copy_to_user((void __user *)uaddr, &o, sizeof o) ? -EFAULT : 0;
}

u64 thread_cputime(task_struct *t) { return t->se.sum_exec_runtime; }

u64 group_cputime(task_struct *t)
{
    signal_struct *sig = t->signal;
    // Threads that ended left their time in the group's record.
    u64 ns = sig ? sig->utime + sig->stime : 0;
    for (task_struct *o = t;;) {
        ns += o->se.sum_exec_runtime;
        o = next_thread(o);
        if (o == t)
            break;
    }
    return ns;
}

// The task a CPU-time clock id names, or an error: its own clock ids for
// the caller, the encoded pid for another task (0 meaning the caller).
int cpu_clock_task(int clk, task_struct **out, bool *thread)
{
    if (clk == CLOCK_PROCESS_CPUTIME_ID || clk == CLOCK_THREAD_CPUTIME_ID) {
        *out = current;
        *thread = clk == CLOCK_THREAD_CPUTIME_ID;
        return 0;
    }
    if ((clk & CPUCLOCK_CLOCK_MASK) == CPUCLOCK_CLOCK_MASK)
        return -EINVAL;
    int pid = ~(clk >> 3);
    *thread = clk & CPUCLOCK_PERTHREAD_MASK;
    if (pid == 0) {
        *out = current;
        return 0;
    }
    task_struct *t = find_task_by_vpid(pid);
    if (!t)
        return -EINVAL;
    // A thread clock names a thread of the caller's group; a process clock
    // names a group leader.
    if (*thread ? t->signal != current->signal : !thread_group_leader(t))
        return -EINVAL;
    *out = t;
    return 0;
}

int clock_read(int clk, timespec64 *ts)
{
    switch (clk) {
    case CLOCK_REALTIME:
        ktime_get_real_ts64(ts);
        return 0;
    case CLOCK_MONOTONIC:
        ktime_get_ts64(ts);
        return 0;
    case CLOCK_MONOTONIC_RAW:
        ktime_get_raw_ts64(ts);
        return 0;
    case CLOCK_REALTIME_COARSE:
        ktime_get_coarse_real_ts64(ts);
        return 0;
    case CLOCK_MONOTONIC_COARSE:
        ktime_get_coarse_ts64(ts);
        return 0;
    case CLOCK_BOOTTIME:
        *ts = ns_to_timespec64(ktime_get_boottime());
        return 0;
    case CLOCK_TAI:
        *ts = ns_to_timespec64(ktime_get_clocktai());
        return 0;
    case CLOCK_REALTIME_ALARM:
    case CLOCK_BOOTTIME_ALARM:
        // No alarm-capable wake-up device.
        return -EINVAL;
    default:
        break;
    }
    if (clk >= 0 && clk != CLOCK_PROCESS_CPUTIME_ID && clk != CLOCK_THREAD_CPUTIME_ID)
        return -EINVAL;
    task_struct *t;
    bool thread;
    int err = cpu_clock_task(clk, &t, &thread);
    if (err)
        return err;
    *ts = ns_to_timespec64((s64)(thread ? thread_cputime(t) : group_cputime(t)));
    return 0;
}

int clock_resolution(int clk, timespec64 *ts)
{
    timespec64 probe;
    int err = clk == CLOCK_REALTIME_ALARM || clk == CLOCK_BOOTTIME_ALARM ? -EINVAL : clock_read(clk, &probe);
    if (err)
        return err;
    ts->tv_sec = 0;
    if (clk == CLOCK_REALTIME_COARSE || clk == CLOCK_MONOTONIC_COARSE)
        ts->tv_nsec = 1000000000 / HZ;
    else
        ts->tv_nsec = hrtimer_hres_active() ? 1 : 1000000000 / HZ;
    return 0;
}

long do_clock_gettime(long clk, unsigned long uts, bool wide)
{
    timespec64 ts;
    int err = clock_read((int)clk, &ts);
    if (err)
        return err;
    return put_ts(&ts, uts, wide);
}

long do_clock_getres(long clk, unsigned long uts, bool wide)
{
    timespec64 ts;
    int err = clock_resolution((int)clk, &ts);
    if (err)
        return err;
    return uts ? put_ts(&ts, uts, wide) : 0;
}

long do_clock_settime(long clk, unsigned long uts, bool wide)
{
    timespec64 ts;
    if (get_ts(&ts, uts, wide))
        return -EFAULT;
    if (clk != CLOCK_REALTIME) {
        timespec64 probe;
        int err = clock_read((int)clk, &probe);
        return err ? err : -EINVAL; // the other clocks cannot be set
    }
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    if (!timespec64_valid(&ts))
        return -EINVAL;
    return do_settimeofday64(&ts);
}

// ---- sleeping ----

struct sleeper {
    hrtimer_record timer;
    task_struct *task;
};

hrtimer_restart sleeper_wake(hrtimer_record *timer)
{
    sleeper *s = container_of(timer, sleeper, timer);
    task_struct *t = s->task;
    __atomic_store_n(&s->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
    if (t)
        wake_up_process(t);
    return HRTIMER_NORESTART;
}

int hrtimer_clock_of(int clk)
{
    switch (clk) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_BOOTTIME:
    case CLOCK_TAI:
        return clk;
    default:
        return -1;
    }
}

// Sleeps until the absolute time expires on clock clk (an hrtimer clock);
// 0 when it passed, -EINTR-class when a signal came first (the caller
// picks the restart form), with the time left in *left.
int sleep_until(int clk, ktime_t expires, ktime_t *left)
{
    sleeper s;
    hrtimer_init(&s.timer, clk, HRTIMER_MODE_ABS);
    s.timer.function = sleeper_wake;
    s.task = current;
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_range_ns(&s.timer, expires, current->timer_slack_ns, HRTIMER_MODE_ABS);
    for (;;) {
        if (!__atomic_load_n(&s.task, __ATOMIC_ACQUIRE) || signal_pending(current))
            break;
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    hrtimer_cancel(&s.timer);
    if (!__atomic_load_n(&s.task, __ATOMIC_ACQUIRE))
        return 0;
    ktime_t rem = __hrtimer_get_remaining(&s.timer, true);
    *left = rem > 0 ? rem : 0;
    return -EINTR;
}

// The restart record: arg0 the clock, arg1/arg2 the absolute expiry (low,
// high), arg3 the user's remaining-time pointer with bit 0 set for the
// 64-bit time form.
long nanosleep_restart(restart_block *rb);

long finish_relative_sleep(int clk, ktime_t expires, unsigned long urem, bool wide)
{
    ktime_t left = 0;
    int r = sleep_until(clk, expires, &left);
    if (!r)
        return 0;
    if (urem) {
        timespec64 ts = ns_to_timespec64(left);
        if (put_ts(&ts, urem, wide))
            return -EFAULT;
    }
    restart_block *rb = &current->restart_block;
    rb->fn = nanosleep_restart;
    rb->arg0 = (unsigned long)clk;
    rb->arg1 = (unsigned long)(u64)expires;
    rb->arg2 = (unsigned long)((u64)expires >> 32);
    rb->arg3 = urem | (wide ? 1 : 0);
    return -ERESTART_RESTARTBLOCK;
}

long nanosleep_restart(restart_block *rb)
{
    ktime_t expires = (ktime_t)((u64)rb->arg1 | ((u64)rb->arg2 << 32));
    return finish_relative_sleep((int)rb->arg0, expires, rb->arg3 & ~1ul, rb->arg3 & 1);
}

ktime_t clock_now(int clk)
{
    switch (clk) {
    case CLOCK_REALTIME:
        return ktime_get_real();
    case CLOCK_BOOTTIME:
        return ktime_get_boottime();
    case CLOCK_TAI:
        return ktime_get_clocktai();
    default:
        return ktime_get();
    }
}

long do_clock_nanosleep(long clk, long flags, unsigned long ureq, unsigned long urem, bool wide)
{
    int hclk = hrtimer_clock_of((int)clk);
    if (hclk < 0) {
        // Known clocks that cannot be slept on (the coarse and raw clocks,
        // the alarm clocks without a wake-up device, the CPU-time clocks)
        // are "not supported"; unknown ones are invalid.
        if (clk == CLOCK_REALTIME_ALARM || clk == CLOCK_BOOTTIME_ALARM)
            return -EOPNOTSUPP;
        timespec64 probe;
        int err = clock_read((int)clk, &probe);
        return err ? err : -EOPNOTSUPP;
    }
    timespec64 ts;
    if (get_ts(&ts, ureq, wide))
        return -EFAULT;
    if (!timespec64_valid(&ts))
        return -EINVAL;
    ktime_t t = timespec64_to_ns(&ts);
    if (flags & TIMER_ABSTIME) {
        ktime_t left;
        int r = sleep_until(hclk, t, &left);
        // An absolute sleep restarts as it was unless a handler ran.
        return r ? -ERESTARTNOHAND : 0;
    }
    ktime_t now = clock_now(hclk);
    ktime_t expires = t > KTIME_MAX - now ? KTIME_MAX : now + t;
    return finish_relative_sleep(hclk, expires, urem, wide);
}

// The time-adjust record as 32-bit callers pass it to adjtimex and
// clock_adjtime (128 bytes), and with 64-bit fields to clock_adjtime64
// (208 bytes).
struct timex32 {
    u32 modes;
    s32 offset, freq, maxerror, esterror;
    s32 status;
    s32 constant, precision, tolerance;
    s32 time_sec, time_usec;
    s32 tick, ppsfreq, jitter;
    s32 shift;
    s32 stabil, jitcnt, calcnt, errcnt, stbcnt;
    s32 tai;
    s32 unused[11];
};
static_assert(sizeof(timex32) == 128, "the 32-bit time-adjust record");

struct timex64 {
    u32 modes;
    s32 pad0;
    s64 offset, freq, maxerror, esterror;
    s32 status;
    s32 pad1;
    s64 constant, precision, tolerance;
    s64 time_sec, time_usec;
    s64 tick, ppsfreq, jitter;
    s32 shift;
    s32 pad2;
    s64 stabil, jitcnt, calcnt, errcnt, stbcnt;
    s32 tai;
    s32 unused[11];
};
static_assert(sizeof(timex64) == 208, "the 64-bit time-adjust record");

template <typename U> void timex_in(const U &u, kernel_timex *k)
{
    k->modes = u.modes;
    k->offset = u.offset;
    k->freq = u.freq;
    k->maxerror = u.maxerror;
    k->esterror = u.esterror;
    k->status = u.status;
    k->constant = u.constant;
    k->precision = u.precision;
    k->tolerance = u.tolerance;
    k->time_sec = u.time_sec;
    k->time_usec = u.time_usec;
    k->tick = u.tick;
    k->ppsfreq = u.ppsfreq;
    k->jitter = u.jitter;
    k->shift = u.shift;
    k->stabil = u.stabil;
    k->jitcnt = u.jitcnt;
    k->calcnt = u.calcnt;
    k->errcnt = u.errcnt;
    k->stbcnt = u.stbcnt;
    k->tai = u.tai;
}

template <typename U> void timex_out(const kernel_timex &k, U *u)
{
    using F = decltype(u->offset);
    u->modes = k.modes;
    u->offset = (F)k.offset;
    u->freq = (F)k.freq;
    u->maxerror = (F)k.maxerror;
    u->esterror = (F)k.esterror;
    u->status = k.status;
    u->constant = (F)k.constant;
    u->precision = (F)k.precision;
    u->tolerance = (F)k.tolerance;
    u->time_sec = (F)k.time_sec;
    u->time_usec = (F)k.time_usec;
    u->tick = (F)k.tick;
    u->ppsfreq = (F)k.ppsfreq;
    u->jitter = (F)k.jitter;
    u->shift = k.shift;
    u->stabil = (F)k.stabil;
    u->jitcnt = (F)k.jitcnt;
    u->calcnt = (F)k.calcnt;
    u->errcnt = (F)k.errcnt;
    u->stbcnt = (F)k.stbcnt;
    u->tai = k.tai;
}

// The rights and ranges of a request, then the step of ADJ_SETOFFSET
// (the offset added to the real-time clock), then the discipline.
int adjtimex_checked(kernel_timex *k)
{
    if (k->modes & 0x8000) { // the old adjtime: single-shot offsets only
        if ((k->modes & ADJ_OFFSET_SINGLESHOT) != ADJ_OFFSET_SINGLESHOT)
            return -EINVAL;
        if ((k->modes & ADJ_OFFSET_SS_READ) != ADJ_OFFSET_SS_READ && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (k->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((k->modes & ADJ_TICK) && (k->tick < 900000 / USER_HZ || k->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    if (k->modes & ADJ_SETOFFSET) {
        s64 limit = (k->modes & ADJ_NANO) ? NSEC_PER_SEC : NSEC_PER_SEC / 1000;
        if (k->time_usec < 0 || k->time_usec >= limit)
            return -EINVAL;
        timespec64 now;
        ktime_get_real_ts64(&now);
        s64 ns = now.tv_nsec + ((k->modes & ADJ_NANO) ? k->time_usec : k->time_usec * 1000);
        timespec64 to = {now.tv_sec + k->time_sec + ns / NSEC_PER_SEC, (long)(ns % NSEC_PER_SEC)};
        int err = do_settimeofday64(&to);
        if (err)
            return err;
        k->modes &= ~ADJ_SETOFFSET;
    }
    return do_adjtimex(k);
}

template <typename U> long adjtime_user(unsigned long uaddr)
{
    U u;
    if (copy_from_user(&u, (const void __user *)uaddr, sizeof u))
        return -EFAULT;
    kernel_timex k;
    timex_in(u, &k);
    int ret = adjtimex_checked(&k);
    if (ret < 0)
        return ret;
    timex_out(k, &u);
    return copy_to_user((void __user *)uaddr, &u, sizeof u) ? -EFAULT : ret;
}

// Only the real-time clock is disciplined; the others that exist say so.
template <typename U> long clock_adjtime_user(long clk, unsigned long uaddr)
{
    if (clk == CLOCK_REALTIME)
        return adjtime_user<U>(uaddr);
    timespec64 probe;
    return clock_read((int)clk, &probe) ? -EINVAL : -EOPNOTSUPP;
}

} // namespace

extern "C" {

long sys_clock_gettime(long clk, long uts, long, long, long, long)
{
    return do_clock_gettime(clk, (unsigned long)uts, false);
}

long sys_clock_gettime64(long clk, long uts, long, long, long, long)
{
    return do_clock_gettime(clk, (unsigned long)uts, true);
}

long sys_adjtimex(long utx, long, long, long, long, long) { return adjtime_user<timex32>((unsigned long)utx); }

long sys_clock_adjtime(long clk, long utx, long, long, long, long)
{
    return clock_adjtime_user<timex32>(clk, (unsigned long)utx);
}

long sys_clock_adjtime64(long clk, long utx, long, long, long, long)
{
    return clock_adjtime_user<timex64>(clk, (unsigned long)utx);
}

int sched_rr_interval(long pid, timespec64 *ts);

long sys_sched_rr_get_interval(long pid, long uts, long, long, long, long)
{
    timespec64 ts;
    int err = sched_rr_interval(pid, &ts);
    return err ? err : put_ts(&ts, (unsigned long)uts, false);
}

long sys_sched_rr_get_interval_time64(long pid, long uts, long, long, long, long)
{
    timespec64 ts;
    int err = sched_rr_interval(pid, &ts);
    return err ? err : put_ts(&ts, (unsigned long)uts, true);
}

long sys_clock_getres(long clk, long uts, long, long, long, long)
{
    return do_clock_getres(clk, (unsigned long)uts, false);
}

long sys_clock_getres_time64(long clk, long uts, long, long, long, long)
{
    return do_clock_getres(clk, (unsigned long)uts, true);
}

long sys_clock_settime(long clk, long uts, long, long, long, long)
{
    return do_clock_settime(clk, (unsigned long)uts, false);
}

long sys_clock_settime64(long clk, long uts, long, long, long, long)
{
    return do_clock_settime(clk, (unsigned long)uts, true);
}

long sys_clock_nanosleep(long clk, long flags, long ureq, long urem, long, long)
{
    return do_clock_nanosleep(clk, flags, (unsigned long)ureq, (unsigned long)urem, false);
}

long sys_clock_nanosleep_time64(long clk, long flags, long ureq, long urem, long, long)
{
    return do_clock_nanosleep(clk, flags, (unsigned long)ureq, (unsigned long)urem, true);
}

long sys_nanosleep(long ureq, long urem, long, long, long, long)
{
    return do_clock_nanosleep(CLOCK_MONOTONIC, 0, (unsigned long)ureq, (unsigned long)urem, false);
}

long sys_gettimeofday(long utv, long utz, long, long, long, long)
{
    if (utv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        old_timeval32 tv = {(s32)ts.tv_sec, (s32)(ts.tv_nsec / 1000)};
        if (copy_to_user((void __user *)utv, &tv, sizeof tv))
            return -EFAULT;
    }
    if (utz && copy_to_user((void __user *)utz, &sys_tz, sizeof sys_tz))
        return -EFAULT;
    return 0;
}

long sys_settimeofday(long utv, long utz, long, long, long, long)
{
    old_timeval32 tv;
    kernel_timezone tz;
    if (utv && copy_from_user(&tv, (const void __user *)utv, sizeof tv))
        return -EFAULT;
    if (utz && copy_from_user(&tz, (const void __user *)utz, sizeof tz))
        return -EFAULT;
    if (utv && (tv.tv_usec < 0 || tv.tv_usec >= 1000000))
        return -EINVAL;
    if (utz && (tz.tz_minuteswest < -15 * 60 || tz.tz_minuteswest > 15 * 60))
        return -EINVAL;
    if ((utv || utz) && !capable(CAP_SYS_TIME))
        return -EPERM;
    if (utz)
        sys_tz = tz;
    if (utv) {
        timespec64 ts = {tv.tv_sec, (long)tv.tv_usec * 1000};
        return do_settimeofday64(&ts);
    }
    return 0;
}

} // extern "C"
