// The timer wheel: per-CPU, tick-driven timers. Insertion and removal are a
// bucket link and a bitmap bit; expiry only looks at the buckets of the
// levels whose clock boundary is crossed.
#include <kavro/bug.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/softirq_hooks.h>
#include <kavro/timer.h>

namespace {

constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;
constexpr int MOD_TIMER_PENDING_ONLY = 0x01;
constexpr int MOD_TIMER_REDUCE = 0x02;
constexpr int MOD_TIMER_NOTPENDING = 0x04;
constexpr unsigned BITS_PER_LONG_K = 8 * sizeof(unsigned long);

// A timer belongs to the base whose CPU number is in its flags. That base's lock guards its
// buckets, its bitmap and the links of its timers.
timer_wheel_base timer_bases[NR_CPUS];

// The bucket index is kept in the timer's flags, so a removal finds the bitmap bit without working
// out the level again.
inline unsigned int timer_get_idx(const wheel_timer *t) { return (t->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }
inline void timer_set_idx(wheel_timer *t, unsigned int idx)
{
    t->flags = (t->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

inline bool test_bit_k(unsigned n, const unsigned long *map) { return (map[n / BITS_PER_LONG_K] >> (n % BITS_PER_LONG_K)) & 1; }
inline void set_bit_k(unsigned n, unsigned long *map) { map[n / BITS_PER_LONG_K] |= 1UL << (n % BITS_PER_LONG_K); }
inline void clear_bit_k(unsigned n, unsigned long *map) { map[n / BITS_PER_LONG_K] &= ~(1UL << (n % BITS_PER_LONG_K)); }

// The first set bit in [from, end), or end.
unsigned find_next_bit_k(const unsigned long *map, unsigned end, unsigned from)
{
    // Scans word by word; a bit found at or past end in the last word counts as no hit.
    for (unsigned i = from; i < end;) {
        unsigned long w = map[i / BITS_PER_LONG_K] >> (i % BITS_PER_LONG_K);
        if (w)
            return i + (unsigned)__builtin_ctzl(w) < end ? i + (unsigned)__builtin_ctzl(w) : end;
        i = (i / BITS_PER_LONG_K + 1) * BITS_PER_LONG_K;
    }
    return end;
}

inline unsigned int calc_index(unsigned long expires, unsigned lvl, unsigned long *bucket_expiry)
{
    // Rounded up to the level's granularity: a timer never fires early.
    expires = (expires + LVL_GRAN(lvl)) >> LVL_SHIFT(lvl);
    *bucket_expiry = expires << LVL_SHIFT(lvl);
    // An expiry already on a boundary moves to the next one as well: with a granularity of 8
    // ticks, 96 and 103 both go to the bucket that expires at 104.
    return LVL_OFFS(lvl) + (unsigned)(expires & LVL_MASK);
}

timer_wheel_base *get_timer_base(u32 tflags) { return &timer_bases[(tflags & TIMER_CPUMASK) % NR_CPUS]; }

// Flags name the base, but the timer can move before its lock is taken, so they are compared again
// under the lock. While TIMER_MIGRATING is set the timer is between two bases and the loop waits.
// Returns with the lock held and interrupts off; *flags is what the caller must restore.
timer_wheel_base *lock_timer_base(wheel_timer *timer, unsigned long *flags)
{
    for (;;) {
        u32 tf = __atomic_load_n(&timer->flags, __ATOMIC_ACQUIRE);
        if (!(tf & TIMER_MIGRATING)) {
            timer_wheel_base *base = get_timer_base(tf);
            spin_lock_irqsave(&base->lock, *flags);
            if (__atomic_load_n(&timer->flags, __ATOMIC_RELAXED) == tf)
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

// Brings a lagging clk up to date before an insertion, because the level is chosen from expires -
// clk and a stale clk would put a short timeout on a needlessly coarse level. It stops at
// next_expiry, so that a due bucket that has not been collected is not skipped. Needs the base
// lock.
void forward_timer_base(timer_wheel_base *base)
{
    unsigned long jnow = jiffies;
    if (time_before_eq(jnow, base->clk))
        return;
    if (time_after(base->next_expiry, jnow)) {
        base->clk = jnow;
    } else {
        if (WARN_ONCE(time_before(base->next_expiry, base->clk), "timer base next expiry before clk\n"))
            return;
        base->clk = base->next_expiry;
    }
}

void detach_timer(wheel_timer *timer, bool clear_pending)
{
    timer_hlist_node *entry = &timer->entry;
    timer_hlist_node *next = entry->next;
    *entry->pprev = next;
    if (next)
        next->pprev = entry->pprev;
    // A null pprev is the state init_timer_key gives a timer that is not queued. Callers that link
    // the timer again at once leave pprev set, so it goes on looking pending to code that tests it
    // without the lock.
    if (clear_pending)
        entry->pprev = nullptr;
    entry->next = TIMER_POISON;
}

bool detach_if_pending(wheel_timer *timer, timer_wheel_base *base, bool clear_pending)
{
    unsigned idx = timer_get_idx(timer);
    if (!timer_pending(timer))
        return false;
    // True only if the timer is alone in its wheel bucket. Timers on the lists taken by
    // collect_expired_timers point back into that array instead, and their bitmap bit is already
    // clear.
    bool last = timer->entry.pprev == &base->vectors[idx] && !timer->entry.next;
    if (last) {
        clear_bit_k(idx, base->pending_map);
        // The removed timer may have been the one next_expiry stood for.
        base->next_expiry_recalc = true;
    }
    detach_timer(timer, clear_pending);
    return true;
}

void enqueue_timer(timer_wheel_base *base, wheel_timer *timer, unsigned idx, unsigned long bucket_expiry)
{
    timer_hlist_node *first = base->vectors[idx];
    timer->entry.next = first;
    if (first)
        first->pprev = &timer->entry.next;
    base->vectors[idx] = &timer->entry;
    timer->entry.pprev = &base->vectors[idx];
    set_bit_k(idx, base->pending_map);
    timer_set_idx(timer, idx);
    // Only an earlier bucket moves next_expiry. It is exact after that, so a recalculation
    // requested before is no longer needed.
    if (time_before(bucket_expiry, base->next_expiry)) {
        base->next_expiry = bucket_expiry;
        base->timers_pending = true;
        base->next_expiry_recalc = false;
    }
}

void internal_add_timer(timer_wheel_base *base, wheel_timer *timer)
{
    unsigned long bucket_expiry;
    unsigned idx = timer_calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
    enqueue_timer(base, timer, idx, bucket_expiry);
}

// Returns 1 if the timer was pending and 0 if not. The tests before the lock are shortcuts for
// calls that change nothing; the reduce test is repeated under the lock because the timer can
// change in between. idx and clk are kept so that the bucket need not be worked out twice.
int __mod_timer(wheel_timer *timer, unsigned long expires, int options)
{
    unsigned long clk = 0, flags, bucket_expiry = 0;
    timer_wheel_base *base, *new_base;
    unsigned idx = ~0u;
    int ret = 0;

    if (!timer->function) {
        pr_crit("kernel BUG at kernel/time/timer.c: timer without a function\n");
        return 0;
    }

    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
        // The same expiry leaves a pending timer alone.
        if (timer->expires == expires)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && !time_before(expires, timer->expires))
            return 1;
        base = lock_timer_base(timer, &flags);
        forward_timer_base(base);
        if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && !time_before(expires, timer->expires)) {
            ret = 1;
            goto out_unlock;
        }
        clk = base->clk;
        idx = timer_calc_wheel_index(expires, clk, &bucket_expiry);
        // Same bucket: only the expiry changes.
        if (idx == timer_get_idx(timer) && timer_pending(timer)) {
            // The timer stays linked where it is, which saves taking it out and putting it back.
            if (!(options & MOD_TIMER_REDUCE) || time_before(expires, timer->expires))
                timer->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    } else {
        base = lock_timer_base(timer, &flags);
        forward_timer_base(base);
    }

    ret = detach_if_pending(timer, base, false);
    // With MOD_TIMER_PENDING_ONLY a timer that is not queued, or was removed meanwhile, is not
    // started.
    if (!ret && (options & MOD_TIMER_PENDING_ONLY))
        goto out_unlock;

    new_base = &timer_bases[smp_processor_id() % NR_CPUS];
    if (base != new_base) {
        // A timer whose callback runs right now stays on its base, so that
        // deletion can wait for it there.
        if (base->running_timer != timer) {
            // Only one base lock is held at a time, so two CPUs moving timers in opposite
            // directions cannot deadlock. The flag makes lock_timer_base wait through the gap.
            // Interrupts stay off throughout, and the state saved by the first lock is restored at
            // the end.
            u32 f = timer->flags | TIMER_MIGRATING;
            __atomic_store_n(&timer->flags, f, __ATOMIC_RELEASE);
            spin_unlock(&base->lock);
            base = new_base;
            spin_lock(&base->lock);
            f = (timer->flags & ~TIMER_BASEMASK) | base->cpu;
            __atomic_store_n(&timer->flags, f, __ATOMIC_RELEASE);
            forward_timer_base(base);
        }
    }

    timer->expires = expires;
    // The saved bucket is valid only if the final base has the same clk; otherwise it is worked
    // out again.
    if (idx != ~0u && clk == base->clk)
        enqueue_timer(base, timer, idx, bucket_expiry);
    else
        internal_add_timer(base, timer);

out_unlock:
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Collects the due buckets at base->next_expiry, level by level.
int collect_expired_timers(timer_wheel_base *base, timer_hlist_node **heads)
{
    unsigned long clk = base->clk = base->next_expiry;
    int levels = 0;
    for (unsigned i = 0; i < LVL_DEPTH; i++) {
        unsigned idx = (unsigned)(clk & LVL_MASK) + i * LVL_SIZE;
        if (test_bit_k(idx, base->pending_map)) {
            clear_bit_k(idx, base->pending_map);
            heads[i] = base->vectors[idx];
            // The first timer now points back at the local head, so a deletion during another
            // timer's callback still unlinks correctly from this list.
            if (heads[i])
                heads[i]->pprev = &heads[i];
            base->vectors[idx] = nullptr;
            levels = (int)i + 1;
        }
        // Coarser levels only when this level's clock wraps.
        if (clk & LVL_CLK_MASK)
            break;
        // With a clock shift of 3, clk 24 looks at level 0, then at level 1 as 24 >> 3 = 3, and
        // stops there because 3 is no multiple of 8.
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

// Distance in buckets from clk to the next used one, or -1 if the level is empty. The level is a
// ring, so the search goes on from its start: with 64 buckets, position 60 and bucket 3 in use,
// the result is 3 + 64 - 60 = 7.
int next_pending_bucket(timer_wheel_base *base, unsigned offset, unsigned clk)
{
    unsigned start = offset + clk, end = offset + LVL_SIZE;
    unsigned pos = find_next_bit_k(base->pending_map, end, start);
    if (pos < end)
        return (int)(pos - start);
    pos = find_next_bit_k(base->pending_map, start, offset);
    return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

// Returns the earliest expiry of the non-empty buckets, or a value NEXT_TIMER_MAX_DELTA + 1 ticks
// ahead when there are none, in which case timers_pending becomes false. Needs the base lock.
unsigned long next_timer_interrupt(timer_wheel_base *base)
{
    unsigned long clk = base->clk, next = clk + NEXT_TIMER_MAX_DELTA + 1;
    unsigned long initial = next;
    unsigned offset = 0;
    for (unsigned lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, (unsigned)(clk & LVL_MASK));
        unsigned long lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            unsigned long tmp = (clk + (unsigned long)pos) << LVL_SHIFT(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // Within the ticks left to the next level's boundary nothing
            // of a coarser level can come earlier.
            if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        clk >>= LVL_CLK_SHIFT;
        // Rounds up, because the coarse bucket that covers the present was handled when its period
        // began. With a shift of 3, clk 13 goes on as 2, the period starting at tick 16.
        clk += lvl_clk ? 1 : 0;
    }
    base->timers_pending = next != initial;
    base->next_expiry_recalc = false;
    return next;
}

void expire_timers(timer_wheel_base *base, timer_hlist_node **head)
{
    // The head is read afresh each round, since other CPUs can remove timers from the list while
    // the lock is dropped.
    while (*head) {
        // The cast relies on entry being the first member of wheel_timer.
        wheel_timer *timer = (wheel_timer *)*head;
        // Set before the lock is dropped, so that try_to_del_timer_sync can tell that the callback
        // is running.
        base->running_timer = timer;
        // Marked as not pending before the call, so the callback can arm its own timer again.
        // After the call only base is used, because the callback may have freed the timer.
        detach_timer(timer, true);
        void (*fn)(wheel_timer *) = timer->function;
        // A TIMER_IRQSAFE callback runs with interrupts still off; others run with them on.
        if (timer->flags & TIMER_IRQSAFE) {
            spin_unlock(&base->lock);
            fn(timer);
            spin_lock(&base->lock);
        } else {
            spin_unlock_irq(&base->lock);
            fn(timer);
            spin_lock_irq(&base->lock);
        }
        base->running_timer = nullptr;
    }
}

void run_timer_softirq(softirq_action *) { run_timer_base(&timer_bases[smp_processor_id() % NR_CPUS]); }

void init_timer_cpu(unsigned cpu)
{
    timer_wheel_base *base = &timer_bases[cpu];
    *base = timer_wheel_base{};
    spin_lock_init(&base->lock);
    base->cpu = cpu;
    base->clk = jiffies;
    // Far enough ahead that the first timer inserted at a nearer expiry lowers it.
    base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
    base->next_expiry_recalc = false;
    base->timers_pending = false;
}

} // namespace

timer_wheel_base *timer_base_of(unsigned int cpu) { return &timer_bases[cpu % NR_CPUS]; }

unsigned int timer_calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
    // The signed view of the difference keeps the order right when the tick counter wraps.
    unsigned long delta = expires - clk;
    if ((long)delta < 0) {
        // Already due: the level-0 bucket of clk.
        *bucket_expiry = clk;
        return (unsigned)(clk & LVL_MASK);
    }
    unsigned lvl;
    if (delta < LVL_START(1))
        lvl = 0;
    else if (delta < LVL_START(2))
        lvl = 1;
    else if (delta < LVL_START(3))
        lvl = 2;
    else if (delta < LVL_START(4))
        lvl = 3;
    else if (delta < LVL_START(5))
        lvl = 4;
    else if (delta < LVL_START(6))
        lvl = 5;
    else if (delta < LVL_START(7))
        lvl = 6;
    else {
        // Beyond the wheel's range the timer goes into the last bucket it can reach. Only the
        // local copy changes; timer->expires keeps the requested value.
        if (delta >= WHEEL_TIMEOUT_CUTOFF)
            expires = clk + WHEEL_TIMEOUT_MAX;
        lvl = 7;
    }
    return calc_index(expires, lvl, bucket_expiry);
}

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags, const char *, void *)
{
    timer->entry.pprev = nullptr;
    timer->entry.next = TIMER_POISON;
    timer->function = func;
    timer->expires = 0;
    timer->flags = (flags & TIMER_INIT_FLAGS) | smp_processor_id();
}

int mod_timer(wheel_timer *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }
int mod_timer_pending(wheel_timer *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY); }
int timer_reduce(wheel_timer *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_REDUCE); }

void add_timer(wheel_timer *timer)
{
    if (timer_pending(timer)) {
        pr_crit("kernel BUG at kernel/time/timer.c: add_timer on a pending timer\n");
        return;
    }
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

// Unlike add_timer, this queues on the given CPU's base and not on the caller's, with the same
// hand-over through TIMER_MIGRATING as in __mod_timer.
void add_timer_on(wheel_timer *timer, int cpu)
{
    unsigned long flags;
    if (timer_pending(timer) || !timer->function || cpu < 0 || cpu >= NR_CPUS) {
        pr_crit("kernel BUG at kernel/time/timer.c: add_timer_on misuse\n");
        return;
    }
    timer_wheel_base *new_base = &timer_bases[cpu];
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    if (base != new_base) {
        __atomic_store_n(&timer->flags, timer->flags | TIMER_MIGRATING, __ATOMIC_RELEASE);
        spin_unlock(&base->lock);
        base = new_base;
        spin_lock(&base->lock);
        __atomic_store_n(&timer->flags, (timer->flags & ~TIMER_BASEMASK) | (u32)cpu, __ATOMIC_RELEASE);
    }
    forward_timer_base(base);
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->lock, flags);
}

// Does not wait for a running callback: on return it may still be executing on another CPU. Use
// timer_delete_sync before freeing the timer.
int del_timer(wheel_timer *timer)
{
    unsigned long flags;
    int ret = 0;
    if (timer_pending(timer)) {
        timer_wheel_base *base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, base, true);
        spin_unlock_irqrestore(&base->lock, flags);
    }
    return ret;
}

// Returns -1 while the callback runs, 1 if a pending timer was removed and 0 if there was nothing
// to remove.
int try_to_del_timer_sync(wheel_timer *timer)
{
    unsigned long flags;
    int ret = -1;
    timer_wheel_base *base = lock_timer_base(timer, &flags);
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Must not be called from the timer's own callback: running_timer is cleared only after the
// callback returns, so the loop would not end. The same holds while the caller has a lock that the
// callback needs.
int timer_delete_sync(wheel_timer *timer)
{
    int ret;
    do {
        ret = try_to_del_timer_sync(timer);
        if (ret < 0)
            cpu_relax();
    } while (ret < 0);
    return ret;
}

void run_timer_base(timer_wheel_base *base)
{
    timer_hlist_node *heads[LVL_DEPTH];
    // Checked without the lock, so a tick with nothing due stays cheap.
    if (time_before(jiffies, base->next_expiry) && !base->next_expiry_recalc)
        return;
    spin_lock_irq(&base->lock);
    while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
        for (auto &h : heads)
            h = nullptr;
        // A set recalc flag means next_expiry may stand for a deleted timer, so finding nothing is
        // then no reason to warn.
        bool was_recalc = base->next_expiry_recalc, was_pending = base->timers_pending;
        int levels = collect_expired_timers(base, heads);
        WARN_ONCE(!levels && !was_recalc && was_pending, "no timers collected at the base's next expiry\n");
        // clk and next_expiry are moved on before the callbacks run, so a timer they arm is placed
        // relative to the next tick and compared with a current expiry, not put into the bucket
        // just emptied.
        base->clk++;
        base->next_expiry = next_timer_interrupt(base);
        // Coarser levels go first; their timers were queued with the longer timeouts.
        while (levels--)
            expire_timers(base, heads + levels);
    }
    spin_unlock_irq(&base->lock);
}

void run_local_timers()
{
    timer_wheel_base *base = &timer_bases[smp_processor_id() % NR_CPUS];
    if (time_before(jiffies, base->next_expiry) && !base->next_expiry_recalc)
        return;
    // Until the softirq hook is installed, the timers run directly from this call.
    if (irq_sched().raise_softirq)
        irq_sched().raise_softirq(TIMER_SOFTIRQ);
    else
        run_timer_base(base);
}

extern "C" void init_timers()
{
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        init_timer_cpu(cpu);
    if (irq_sched().open_softirq)
        irq_sched().open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// Resets only the clock fields; buckets and bitmap are not cleared, so the wheel must already be
// empty, as timers_dead_cpu leaves it.
int timers_prepare_cpu(unsigned int cpu)
{
    timer_wheel_base *base = &timer_bases[cpu % NR_CPUS];
    base->clk = jiffies;
    base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
    base->next_expiry_recalc = false;
    base->timers_pending = false;
    base->is_idle = false;
    return 0;
}

// Moves the timers of a CPU that is gone to the calling CPU. The base is brought up to date first,
// so that levels are chosen from the present tick; overdue timers land in its current level-0
// bucket.
int timers_dead_cpu(unsigned int cpu)
{
    timer_wheel_base *old_base = &timer_bases[cpu % NR_CPUS];
    timer_wheel_base *new_base = &timer_bases[smp_processor_id() % NR_CPUS];
    if (old_base == new_base)
        return 0;
    spin_lock_irq(&new_base->lock);
    spin_lock(&old_base->lock);
    forward_timer_base(new_base);
    if (old_base->running_timer)
        pr_crit("kernel BUG at kernel/time/timer.c: timer running on a dead CPU\n");
    for (unsigned i = 0; i < WHEEL_SIZE; i++) {
        while (timer_hlist_node *n = old_base->vectors[i]) {
            wheel_timer *timer = (wheel_timer *)n;
            detach_timer(timer, false);
            // Both locks are held here, so no TIMER_MIGRATING is needed: a waiter in
            // lock_timer_base sees changed flags and tries again.
            timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
            internal_add_timer(new_base, timer);
        }
        clear_bit_k(i, old_base->pending_map);
    }
    old_base->next_expiry_recalc = true;
    spin_unlock(&old_base->lock);
    spin_unlock_irq(&new_base->lock);
    return 0;
}

void msleep(unsigned int msecs)
{
    // The current tick is already partly over, so one more is added to make the sleep last at
    // least msecs: at 10 ms a tick, 11 ms becomes 2 + 1 ticks.
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    if (irq_sched().schedule_timeout_uninterruptible) {
        // An early wake-up returns the ticks left, and the loop sleeps again for the rest.
        while (timeout)
            timeout = irq_sched().schedule_timeout_uninterruptible(timeout);
        return;
    }
    // Before the scheduler runs: wait for the tick to pass.
    unsigned long end = jiffies + (unsigned long)timeout;
    while (time_before(jiffies, end))
        cpu_relax();
}
