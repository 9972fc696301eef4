// The load average: three exponentially damped averages of the runnable
// plus uninterruptible tasks, in fixed point with 11 fraction bits.
#include <kavro/loadavg.h>

#include "sched.h"

// Each run queue's tick folds the change in its own count of active tasks into calc_load_tasks, so
// that sum is kept up without visiting every queue. Once per LOAD_FREQ period calc_global_load_at
// reads the sum and moves the three averages in avenrun towards it. get_avenrun then hands the
// averages out, still in fixed point.
unsigned long avenrun[3];
long calc_load_tasks;
unsigned long calc_load_update;

// active is in fixed point, like load. Rounding up while not falling lets the average reach its
// target: with exp 1884, load 2047 and active 2048 the quotient truncates to 2047 for ever, but
// rounds up to 2048.
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

// x^n in fixed point with `frac_bits` fraction bits, by repeated squaring
// with rounding.
unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
    unsigned long result = 1ul << frac_bits;
    if (n) {
        for (;;) {
            if (n & 1) {
                result *= x;
                result += 1ul << (frac_bits - 1);
                result >>= frac_bits;
            }
            n >>= 1;
            if (!n)
                break;
            x *= x;
            x += 1ul << (frac_bits - 1);
            x >>= frac_bits;
        }
    }
    return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
    return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

// Returns only the change since the last call: with 3 folded before and 5 active now it returns 2
// and remembers 5.
long calc_load_fold_active(long nr_running, long nr_uninterruptible, long *prev_contrib)
{
    long nr_active = nr_running + nr_uninterruptible;
    long delta = 0;
    if (nr_active != *prev_contrib) {
        delta = nr_active - *prev_contrib;
        *prev_contrib = nr_active;
    }
    return delta;
}

void calc_global_load_tick(rq *rq)
{
    unsigned long now = jiffies_now();
    // The signed difference keeps the order right when jiffies wrap.
    if ((long)(now - rq->calc_load_update) < 0)
        return;
    // The idle task is not counted.
    long running = (long)rq->nr_running;
    long delta = calc_load_fold_active(running, rq->nr_uninterruptible, &rq->calc_load_active);
    if (delta)
        __atomic_add_fetch(&calc_load_tasks, delta, __ATOMIC_RELAXED);
    rq->calc_load_update += LOAD_FREQ;
    // A CPU that slept through several periods catches up.
    if ((long)(now - rq->calc_load_update) >= 0)
        rq->calc_load_update = now + LOAD_FREQ;
}

void calc_global_load_at(unsigned long now)
{
    if ((long)(now - (calc_load_update + 10)) < 0)
        return;
    // Missed whole periods are folded in at once.
    unsigned long sample_window = now - (calc_load_update + 10);
    // Late by two periods and 3 jiffies gives n = 3; the due time then moves by three whole
    // periods, which keeps its phase.
    unsigned int n = 1 + (unsigned int)(sample_window / LOAD_FREQ);
    long active = __atomic_load_n(&calc_load_tasks, __ATOMIC_RELAXED);
    // A negative sum would turn huge as unsigned, so it counts as zero.
    unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
    if (n == 1) {
        avenrun[0] = calc_load(avenrun[0], EXP_1, a);
        avenrun[1] = calc_load(avenrun[1], EXP_5, a);
        avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    } else {
        avenrun[0] = calc_load_n(avenrun[0], EXP_1, a, n);
        avenrun[1] = calc_load_n(avenrun[1], EXP_5, a, n);
        avenrun[2] = calc_load_n(avenrun[2], EXP_15, a, n);
    }
    calc_load_update += (unsigned long)n * LOAD_FREQ;
}

extern "C" void calc_global_load(void) { calc_global_load_at(jiffies_now()); }

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    loads[0] = (avenrun[0] + offset) << shift;
    loads[1] = (avenrun[1] + offset) << shift;
    loads[2] = (avenrun[2] + offset) << shift;
}
