// Time keeping: the clocks read from the current clock source, updated each
// tick, with readers that retry on a changed sequence and fast readers that
// never wait.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/softirq_hooks.h>
#include <kavro/spinlock.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>

namespace {

// One reading base: ns = base + ((cycles - cycle_last) & mask) * mult >> shift,
// with the sub-nanosecond remainder kept in frac.
struct tk_read_base {
    clocksource_record *clock;
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    // Held in units of 1 / 2^shift ns, so it can be added straight to the next cycle product.
    u64 frac;
    ktime_t base;
};

// Both bases are moved forward with the same cycle reading; mono is steered by NTP and raw keeps
// the source's own multiplier. The offsets turn monotonic time into the other clocks. Writers
// change this under tk_lock with interrupts off and tk_seq odd; ordinary readers take no lock and
// go through read_retry.
struct timekeeper {
    tk_read_base mono;
    tk_read_base raw;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    s64 last_sec; // the real-time second last seen by the NTP code
    unsigned int clock_was_set_seq;
    u8 cs_was_changed_seq;
};

// The low bit of seq picks the copy to read, so a complete base is available even in the middle of
// an update.
struct tk_fast {
    u32 seq;
    tk_read_base base[2];
};

timekeeper tk;
u32 tk_seq;
arch_spinlock_t tk_lock = __ARCH_SPIN_LOCK_UNLOCKED;
tk_fast fast_mono, fast_raw;
notifier_block *pvclock_chain;
bool warned_adjust;

inline u64 read_cycles(const tk_read_base *r) { return r->clock ? r->clock->read(r->clock) : 0; }

inline u64 delta_ns(const tk_read_base *r, u64 cycles)
{
    // The mask makes the difference right across a counter wrap: with an 8-bit counter, last 250
    // and now 5 give 11. The product with mult must fit in 64 bits, so the base has to be
    // accumulated often enough to keep delta small.
    u64 delta = (cycles - r->cycle_last) & r->mask;
    return (u64)((delta * r->mult + r->frac) >> r->shift);
}

inline ktime_t read_base(const tk_read_base *r) { return r->base + (ktime_t)delta_ns(r, read_cycles(r)); }

// An odd tk_seq marks an open write section. The increment is no lock: writers exclude each other
// with tk_lock.
void seq_begin_write()
{
    __atomic_add_fetch(&tk_seq, 1, __ATOMIC_RELEASE);
}
void seq_end_write() { __atomic_add_fetch(&tk_seq, 1, __ATOMIC_RELEASE); }

// Runs f again until no write overlapped it, so f must have no side effects. Code inside a write
// section must not call this: it would wait for an even count that its own CPU has yet to set.
// Writers keep interrupts off for the same reason, as a handler reading the time would spin.
template <typename F> auto read_retry(F f)
{
    for (;;) {
        u32 s = __atomic_load_n(&tk_seq, __ATOMIC_ACQUIRE);
        if (s & 1) {
            cpu_relax();
            continue;
        }
        auto v = f();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&tk_seq, __ATOMIC_RELAXED) == s)
            return v;
    }
}

void update_fast(tk_fast *f, const tk_read_base *r)
{
    // Two copies: readers use the one not being written.
    __atomic_add_fetch(&f->seq, 1, __ATOMIC_RELEASE);
    // seq is odd at this point, so readers are on base[1]. The second increment sends them to the
    // finished base[0] while base[1] is brought up to date.
    f->base[0] = *r;
    __atomic_add_fetch(&f->seq, 1, __ATOMIC_RELEASE);
    f->base[1] = *r;
}

// Retries only if seq moved during the read, and does not wait for a writer to finish, unlike
// read_retry.
u64 read_fast(tk_fast *f)
{
    for (;;) {
        u32 s = __atomic_load_n(&f->seq, __ATOMIC_ACQUIRE);
        const tk_read_base *r = &f->base[s & 1];
        u64 now = (u64)r->base + delta_ns(r, read_cycles(r));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&f->seq, __ATOMIC_RELAXED) == s)
            return now;
    }
}

void accumulate(tk_read_base *r, u64 cycles)
{
    u64 delta = (cycles - r->cycle_last) & r->mask;
    r->cycle_last = cycles;
    u64 sum = delta * r->mult + r->frac;
    r->base += (ktime_t)(sum >> r->shift);
    // The part below one nanosecond is carried to the next call, otherwise each update would lose
    // up to a nanosecond. With shift 8, 3 cycles at mult 100 make 300: the base gains 1 and 44
    // stays in frac.
    r->frac = sum & ((1ULL << r->shift) - 1);
}

// Leaves base alone, so the clock goes on from its present value. Cycles not yet accumulated from
// the old source are lost, so callers accumulate first, and the new source must already be enabled
// because it is read here.
void set_clock(tk_read_base *r, clocksource_record *cs, u32 mult)
{
    r->clock = cs;
    r->mask = cs->mask;
    r->cycle_last = cs->read(cs);
    r->mult = mult;
    r->shift = cs->shift;
    r->frac = 0;
}

// Steers the multiplier so that one tick of cycles gives the NTP tick
// length; refused beyond the source's 11% room.
void adjust_mult()
{
    clocksource_record *cs = tk.mono.clock;
    if (!cs || !cs->mult)
        return;
    u64 nominal = (u64)TICK_NSEC << 32;
    s64 diff = (s64)(ntp_tick_length() - nominal);
    s64 adj = (s64)cs->mult * diff / (s64)nominal;
    if (adj > (s64)cs->maxadj || adj < -(s64)cs->maxadj) {
        // The warning is printed once, while each refusal leaves the multiplier as it was.
        if (!warned_adjust) {
            warned_adjust = true;
            pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)(cs->mult + adj), (long)cs->mult);
        }
        return;
    }
    tk.mono.mult = (u32)((s64)cs->mult + adj);
}

void update_copies()
{
    update_fast(&fast_mono, &tk.mono);
    update_fast(&fast_raw, &tk.raw);
}

// The seconds crossed since the last update go through the NTP code.
bool run_second_overflow()
{
    bool leap_applied = false;
    s64 secs = (tk.mono.base + tk.offs_real) / NSEC_PER_SEC;
    // Goes second by second, so second_overflow sees each one even if several passed since the
    // last update.
    while (tk.last_sec < secs) {
        tk.last_sec++;
        int leap = second_overflow(tk.last_sec);
        if (leap) {
            // A leap of -1 sets real time back one second and raises tai_offset by one, so
            // offs_tai ends up unchanged. secs moves along with real time to keep the loop bound
            // right.
            tk.offs_real += (ktime_t)leap * NSEC_PER_SEC;
            tk.offs_tai = tk.offs_real + (ktime_t)tk.tai_offset * NSEC_PER_SEC;
            tk.tai_offset -= leap;
            tk.offs_tai = tk.offs_real + (ktime_t)tk.tai_offset * NSEC_PER_SEC;
            secs += leap;
            leap_applied = true;
        }
    }
    return leap_applied;
}

} // namespace

void update_wall_time()
{
    bool leap;
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    seq_begin_write();
    if (tk.mono.clock) {
        // One reading for both bases keeps mono and raw at the same instant.
        u64 now = read_cycles(&tk.mono);
        accumulate(&tk.mono, now);
        accumulate(&tk.raw, now);
    }
    leap = run_second_overflow();
    // Must follow the accumulation: a new multiplier then applies only to cycles from now on.
    // Applied to cycles still outstanding, it would change time that has already been reported.
    adjust_mult();
    seq_end_write();
    update_copies();
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
    // The callbacks and clock_was_set run after the lock is dropped and the sequence is even, so
    // they can read the clocks themselves.
    notifier_call_chain(pvclock_chain, 0, nullptr);
    if (leap)
        clock_was_set();
}

int timekeeping_notify(clocksource_record *cs)
{
    if (cs == tk.mono.clock)
        return 0;
    // Enabled before the lock is taken; on failure the old source simply stays in use.
    if (cs->enable && cs->enable(cs))
        return -EBUSY;
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    seq_begin_write();
    clocksource_record *old = tk.mono.clock;
    if (old) {
        // Books the time that passed on the old source before set_clock replaces its cycle_last.
        u64 now = read_cycles(&tk.mono);
        accumulate(&tk.mono, now);
        accumulate(&tk.raw, now);
    }
    set_clock(&tk.mono, cs, cs->mult);
    set_clock(&tk.raw, cs, cs->mult);
    tk.cs_was_changed_seq++;
    seq_end_write();
    update_copies();
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
    // The old source is stopped only after the timekeeper and the fast copies have been moved to
    // the new one.
    if (old && old->disable)
        old->disable(old);
    return 0;
}

clocksource_record *timekeeping_current_clocksource() { return tk.mono.clock; }

extern "C" void timekeeping_init()
{
    // The machine has no persistent clock: the wall clock starts at 0.
    timespec64 wall{0, 0};
    ntp_init();
    tk = timekeeper{};
    clocksource_record *cs = clocksource_default_clock();
    if (cs->enable)
        cs->enable(cs);
    set_clock(&tk.mono, cs, cs->mult);
    set_clock(&tk.raw, cs, cs->mult);
    // Monotonic time starts at 0; real time at the persistent clock.
    tk.offs_real = timespec64_to_ns(&wall);
    tk.offs_boot = 0;
    tk.offs_tai = tk.offs_real;
    tk.last_sec = wall.tv_sec;
    update_copies();
}

ktime_t ktime_get()
{
    return read_retry([] { return read_base(&tk.mono); });
}

ktime_t ktime_get_raw()
{
    return read_retry([] { return read_base(&tk.raw); });
}

// Other values, such as the TK_OFFS_MAX passed by the coarse readers, give 0 and so plain
// monotonic time. Call it inside read_retry, so that the offset belongs to the same update as the
// base.
static ktime_t offset_of(tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_REAL:
        return tk.offs_real;
    case TK_OFFS_BOOT:
        return tk.offs_boot;
    case TK_OFFS_TAI:
        return tk.offs_tai;
    default:
        return 0;
    }
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
    return read_retry([offs] { return read_base(&tk.mono) + offset_of(offs); });
}

// Does not read the clock source: cheaper than ktime_get_with_offset, but behind it by the time
// since the last accumulation.
ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    return read_retry([offs] { return tk.mono.base + offset_of(offs); });
}

// Applies the offset in force now, not the one that held at tmono.
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
    return read_retry([tmono, offs] { return tmono + offset_of(offs); });
}

void ktime_get_ts64(timespec64 *ts) { *ts = ns_to_timespec64(ktime_get()); }
void ktime_get_real_ts64(timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_real()); }
void ktime_get_raw_ts64(timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_raw()); }
void ktime_get_coarse_ts64(timespec64 *ts)
{
    *ts = ns_to_timespec64(ktime_get_coarse_with_offset(TK_OFFS_MAX));
}
void ktime_get_coarse_real_ts64(timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_coarse_with_offset(TK_OFFS_REAL)); }
s64 ktime_get_seconds() { return ktime_get_coarse_with_offset(TK_OFFS_MAX) / NSEC_PER_SEC; }
s64 ktime_get_real_seconds() { return ktime_get_coarse_with_offset(TK_OFFS_REAL) / NSEC_PER_SEC; }

u64 ktime_get_resolution_ns()
{
    // One tick while the tick counter is the source, else one nanosecond.
    return tk.mono.clock == clocksource_default_clock() || !tk.mono.clock ? TICK_NSEC : 1;
}

void getboottime64(timespec64 *ts)
{
    *ts = ns_to_timespec64(tk.offs_real - tk.offs_boot);
}

// The fast readers use the latched copies and touch neither tk_lock nor tk_seq, so they return
// even when called on a CPU that is inside a write section.
u64 ktime_get_mono_fast_ns() { return read_fast(&fast_mono); }
u64 ktime_get_raw_fast_ns() { return read_fast(&fast_raw); }
u64 ktime_get_boot_fast_ns() { return read_fast(&fast_mono) + (u64)tk.offs_boot; }
u64 ktime_get_real_fast_ns() { return read_fast(&fast_mono) + (u64)tk.offs_real; }
u64 random_get_entropy_fallback() { return read_cycles(&tk.mono); }

void ktime_get_snapshot(system_time_snapshot *snap)
{
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    // Both clocks are derived from this one reading, so real and raw describe the same instant.
    // The two sequence numbers let a caller see whether the clock was set or the source changed
    // between two snapshots.
    u64 now = read_cycles(&tk.mono);
    snap->cycles = now;
    snap->real = tk.mono.base + (ktime_t)delta_ns(&tk.mono, now) + tk.offs_real;
    snap->raw = tk.raw.base + (ktime_t)delta_ns(&tk.raw, now);
    snap->clock_was_set_seq = tk.clock_was_set_seq;
    snap->cs_was_changed_seq = tk.cs_was_changed_seq;
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
}

int do_settimeofday64(const timespec64 *ts)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    seq_begin_write();
    u64 now = read_cycles(&tk.mono);
    accumulate(&tk.mono, now);
    accumulate(&tk.raw, now);
    // The base has just been brought up to now, so the difference is the offset that makes real
    // time equal ts. Monotonic time does not move.
    tk.offs_real = timespec64_to_ns(ts) - tk.mono.base;
    tk.offs_tai = tk.offs_real + (ktime_t)tk.tai_offset * NSEC_PER_SEC;
    // Without this, a jump forward would make the next update walk through each skipped second,
    // and a jump back would stop second processing until real time caught up.
    tk.last_sec = ts->tv_sec;
    tk.clock_was_set_seq++;
    seq_end_write();
    update_copies();
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
    clock_was_set();
    return 0;
}

void timekeeping_inject_sleeptime64(const timespec64 *delta)
{
    if (!timespec64_valid(delta)) {
        pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    seq_begin_write();
    tk.offs_boot += timespec64_to_ns(delta);
    seq_end_write();
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
}

// The caller holds tk_lock with the write section open, as do_adjtimex does.
void timekeeping_set_tai_offset_locked(s32 tai)
{
    tk.tai_offset = tai;
    tk.offs_tai = tk.offs_real + (ktime_t)tai * NSEC_PER_SEC;
}

s32 timekeeping_get_tai_offset() { return tk.tai_offset; }

int do_adjtimex(kernel_timex *txc)
{
    if (txc->modes & ADJ_SETOFFSET)
        return -EINVAL; // stepping by an offset is not part of this clock's interface
    // Accepts a tick within 10% of 1000000 / USER_HZ.
    if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
        return -EINVAL;
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&tk_lock);
    seq_begin_write();
    // Computed by hand because ktime_get_real would wait for the write section opened just above.
    ktime_t real = tk.mono.base + (ktime_t)delta_ns(&tk.mono, read_cycles(&tk.mono)) + tk.offs_real;
    // __do_adjtimex works on a copy, so a change shows up in the comparison and offs_tai is
    // recomputed along with it.
    s32 tai = tk.tai_offset;
    int ret = __do_adjtimex(txc, real / NSEC_PER_SEC, (long)(real % NSEC_PER_SEC), &tai);
    if (tai != tk.tai_offset)
        timekeeping_set_tai_offset_locked(tai);
    seq_end_write();
    arch_spin_unlock(&tk_lock);
    arch_local_irq_restore(flags);
    return ret;
}

int pvclock_gtod_register_notifier(notifier_block *nb) { return notifier_chain_register(&pvclock_chain, nb); }
int pvclock_gtod_unregister_notifier(notifier_block *nb) { return notifier_chain_unregister(&pvclock_chain, nb); }

// jiffies advance on the CPU with the tick duty.
void do_timer(unsigned long ticks)
{
    jiffies_64 = jiffies_64 + ticks;
    if (irq_sched().calc_global_load)
        irq_sched().calc_global_load();
}

void xtime_update(unsigned long ticks)
{
    // The tick count moves first, so that a clock source based on it already shows the new ticks
    // to update_wall_time.
    do_timer(ticks);
    update_wall_time();
}
