// sched_clock: nanoseconds since boot from a narrow hardware counter,
// read through a double-buffered epoch so that readers never wait.
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/timekeeping.h>

namespace {

// Turns a counter that may wrap into steadily growing nanoseconds by adding the cycles since a
// stored epoch to that epoch's time. sched_clock reads one of two copies of the epoch, chosen by
// the low bit of cd.seq, and tries again if seq moved meanwhile. update_clock_read_data rewrites
// both copies, either from the timer, which moves the epoch on before the counter wraps, or from
// sched_clock_register, which changes the counter.
struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 sched_clock_mask;
    u64 (*read_sched_clock)();
    u32 mult;
    u32 shift;
};

struct clock_data {
    u32 seq;
    clock_read_data read_data[2];
    ktime_t wrap_kt;
    unsigned long rate;
};

u64 jiffy_sched_clock_read() { return (u64)(jiffies - INITIAL_JIFFIES); }

// Filled in statically so that sched_clock works before any registration: each jiffy counts as
// NSEC_PER_SEC / HZ ns, with no shift.
clock_data cd = {
    0,
    {{0, 0, CLOCKSOURCE_MASK(32), jiffy_sched_clock_read, (u32)(NSEC_PER_SEC / HZ), 0},
     {0, 0, CLOCKSOURCE_MASK(32), jiffy_sched_clock_read, (u32)(NSEC_PER_SEC / HZ), 0}},
    0,
    HZ,
};

hrtimer_record sched_clock_timer;

// The product must fit in 64 bits, which is one more reason to keep the epoch recent.
inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

void update_clock_read_data(const clock_read_data *rd)
{
    // Readers switch to the odd copy while the even one changes.
    __atomic_add_fetch(&cd.seq, 1, __ATOMIC_RELEASE);
    cd.read_data[0] = *rd;
    __atomic_add_fetch(&cd.seq, 1, __ATOMIC_RELEASE);
    cd.read_data[1] = *rd;
}

void update_sched_clock()
{
    clock_read_data rd = cd.read_data[0];
    u64 cyc = rd.read_sched_clock();
    // The mask makes the difference right across a wrap: with 32 bits, an epoch 16 cycles before
    // the wrap and a reading 16 after it give 32.
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    rd.epoch_ns = ns;
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

hrtimer_restart sched_clock_poll(hrtimer_record *hrt)
{
    update_sched_clock();
    hrtimer_forward(hrt, hrtimer_cb_get_time(hrt), cd.wrap_kt);
    return HRTIMER_RESTART;
}

} // namespace

extern "C" unsigned long long sched_clock()
{
    for (;;) {
        u32 seq = __atomic_load_n(&cd.seq, __ATOMIC_ACQUIRE);
        const clock_read_data *rd = &cd.read_data[seq & 1];
        u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
        u64 res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
        // Keeps the reads of the copy ahead of the second look at seq.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&cd.seq, __ATOMIC_RELAXED) == seq)
            return res;
    }
}

void sched_clock_register(u64 (*read)(), int bits, unsigned long rate)
{
    // Once a real counter is in use, a slower one is refused; the jiffy counter gives way to any
    // rate.
    if (cd.rate > rate && cd.read_data[0].read_sched_clock != jiffy_sched_clock_read)
        return;
    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, (u32)NSEC_PER_SEC, 3600);
    u64 new_mask = CLOCKSOURCE_MASK(bits);
    cd.rate = rate;
    u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
    cd.wrap_kt = (ktime_t)wrap;

    // Continue from the old clock's time so that it stays monotonic.
    clock_read_data rd = cd.read_data[0];
    if (sched_clock_timer.function)
        hrtimer_cancel(&sched_clock_timer);
    // Both counters are read back to back, so the new epoch and the old clock's time belong to
    // nearly the same moment.
    u64 new_epoch = read();
    u64 cyc = rd.read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    rd.read_sched_clock = read;
    rd.sched_clock_mask = new_mask;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);

    // function is set only by generic_sched_clock_init, so an earlier registration leaves the
    // timer alone.
    if (sched_clock_timer.function)
        hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);

    char r_unit;
    unsigned long r;
    // Rounds to the nearest unit: 24000000 prints as 24MHz, 3579545 as 3580kHz.
    if (rate >= 4000000) {
        r = (rate + 500000) / 1000000;
        r_unit = 'M';
    } else if (rate >= 1000) {
        r = (rate + 500) / 1000;
        r_unit = 'k';
    } else {
        r = rate;
        r_unit = ' ';
    }
    u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
    pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", (unsigned)bits, r, r_unit,
            (unsigned long long)res, (unsigned long long)wrap);
}

void generic_sched_clock_init()
{
    // The tick counter serves until a driver registers; the epoch timer
    // keeps the narrow counter's wraps out of the result.
    if (cd.read_data[0].read_sched_clock == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, 32, HZ);
    // Comes after the registration above, which computes the wrap_kt that the timer is started
    // with.
    hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    sched_clock_timer.function = sched_clock_poll;
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
}

// The log's time stamps.
u64 local_clock() { return sched_clock(); }
