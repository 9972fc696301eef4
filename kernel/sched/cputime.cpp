// User and system time. The run queues charge every task's exact run time
// (sum_exec_runtime); which part of it was user time is known only from the
// tick, which samples the mode it interrupted: each tick that finds a user
// task running adds what it ran since the last one (a tick at most) to its
// user or system samples. Reports, and the CPU-time interval timers, split
// the exact total in the ratio of those samples.
#include <kavro/jiffies.h>
#include <kavro/sched.h>

#include "sched.h"

void account_exec_runtime(task_struct *p, u64 delta)
{
    // Kernel threads run only in the kernel: all of it is system time, at
    // once. A user task's charge waits for the tick's sample.
    if (p->flags & PF_KTHREAD)
        p->stime += delta;
}

void account_process_tick(task_struct *p, bool user_tick)
{
    if (!p || (p->flags & PF_KTHREAD))
        return;
    u64 ran = p->se.sum_exec_runtime;
    if (ran <= p->tick_seen_runtime)
        return;
    // One tick's worth at most: a longer run since the last sample (the
    // CPU was held up, or the task only now got a tick) is still one
    // sample, so that no single sample decides a long stretch.
    u64 sample = ran - p->tick_seen_runtime;
    if (sample > TICK_NSEC)
        sample = TICK_NSEC;
    p->tick_seen_runtime = ran;
    if (user_tick)
        p->utime += sample;
    else
        p->stime += sample;
}

namespace {

// a * b / c without overflow, for b <= c (the result is at most a).
u64 scale_part(u64 a, u64 b, u64 c)
{
    // Keep the divisor in 32 bits so that the remainder's product fits.
    while (c >> 32) {
        b >>= 1;
        c >>= 1;
    }
    if (!c)
        return 0;
    return a / c * b + a % c * b / c;
}

} // namespace

void cputime_adjust(u64 rtime, u64 ut, u64 st, u64 *prev_ut, u64 *prev_st, u64 *out_ut, u64 *out_st)
{
    if (*prev_ut + *prev_st < rtime) {
        u64 s;
        if (!st)
            s = 0;
        else if (!ut)
            s = rtime;
        else
            s = scale_part(rtime, st, ut + st);
        // Neither part goes back: the total grew, so one of them can give.
        if (s < *prev_st)
            s = *prev_st;
        u64 u = rtime - s;
        if (u < *prev_ut) {
            u = *prev_ut;
            s = rtime - u;
        }
        *prev_ut = u;
        *prev_st = s;
    }
    *out_ut = *prev_ut;
    *out_st = *prev_st;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    unsigned long flags;
    spin_lock_irqsave(&p->cputime_lock, flags);
    cputime_adjust(p->se.sum_exec_runtime, p->utime, p->stime, &p->prev_utime, &p->prev_stime, ut, st);
    spin_unlock_irqrestore(&p->cputime_lock, flags);
}
