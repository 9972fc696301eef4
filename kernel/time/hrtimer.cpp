// High-resolution timers: per-CPU queues on eight clock bases, expired from
// the clock-event interrupt (high-resolution mode) or from the tick.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/softirq_hooks.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

// Keeps timers in per-CPU red-black trees, four hard and four soft clock bases each, and calls
// their functions once due. Starting a timer queues it on the calling CPU, unless its callback is
// running, and reprograms the event device when it becomes the earliest. Expiry enters through
// hrtimer_interrupt or hrtimer_run_queues; both run due hard timers, hand soft ones to the softirq
// and then recompute the next event. Each CPU's lock guards its queues and next-event fields and
// is dropped around callbacks. hrtimers_init must run before a timer is started, since it links
// the bases to their CPU.
void tick_setup_sched_timer();

namespace {

// Masks over active_bases, one bit per base index: 0 to 3 are hard, 4 to 7 soft. Base 5, for
// example, has bit 0x20 and falls in the soft mask.
constexpr unsigned HRTIMER_ACTIVE_HARD = 0x0f;
constexpr unsigned HRTIMER_ACTIVE_SOFT = 0xf0;
constexpr unsigned HRTIMER_ACTIVE_ALL = 0xff;

hrtimer_cpu_state hrtimer_bases[NR_CPUS];
// The base a timer points to while it moves between CPUs.
hrtimer_clock_base migration_base;
// Consulted only before the switch, so clearing it later does not take a CPU out of
// high-resolution mode.
bool hrtimer_hres_enabled = true;
// Shared by all CPUs: the hang warning is printed once, not once per CPU.
bool warned_hang;

// Indexed by clock id; -1 marks an id that has no timer base. The values are hard bases, and
// hrtimer_init adds 4 for the soft twin.
const int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, -1, -1, -1, -1, -1, HRTIMER_BASE_BOOTTIME,
    -1, -1, -1, HRTIMER_BASE_TAI, -1, -1, -1, -1};

ktime_t get_mono() { return ktime_get(); }
ktime_t get_real() { return ktime_get_real(); }
ktime_t get_boot() { return ktime_get_boottime(); }
ktime_t get_tai() { return ktime_get_clocktai(); }

// These three tables are indexed by base index & 3, so their rows must stay in the same order, and
// in the order of the HRTIMER_BASE values.
const int base_clockids[4] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
ktime_t (*const base_get_time[4])() = {get_mono, get_real, get_boot, get_tai};
const tk_offsets base_offs[4] = {TK_OFFS_MAX, TK_OFFS_REAL, TK_OFFS_BOOT, TK_OFFS_TAI};

// The cast relies on the tree node being at the very start of hrtimer_record.
inline hrtimer_record *timer_of(rb_node *n) { return (hrtimer_record *)n; }

// An offset is what must be added to monotonic time to get the base's own clock. Expiry code reads
// the monotonic clock once and compares through these, so they are refreshed before queues are
// run.
void update_base_offsets(hrtimer_cpu_state *cpu_base)
{
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        cpu_base->clock_base[i].offset = ktime_mono_to_any(0, base_offs[i & 3]);
}

// Returns with the lock of the timer's current base held and interrupts masked. They must be
// masked because hrtimer_interrupt takes the same lock on this CPU and would spin forever on a
// holder it had interrupted.
hrtimer_clock_base *lock_hrtimer_base(const hrtimer_record *timer, unsigned long *flags)
{
    for (;;) {
        hrtimer_clock_base *base = __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
        if (base != &migration_base) {
            *flags = arch_local_irq_save();
            arch_spin_lock(&base->cpu_base->lock);
            // The timer may have moved between reading its base and getting the lock; then the
            // lock guards the wrong queue and the lookup starts again.
            if (base == __atomic_load_n(&timer->base, __ATOMIC_RELAXED))
                return base;
            arch_spin_unlock(&base->cpu_base->lock);
            arch_local_irq_restore(*flags);
        }
        cpu_relax();
    }
}

// Reads timer->base afresh, so after a move it releases the new base's lock, which is the one then
// held.
inline void unlock_hrtimer_base(const hrtimer_record *timer, unsigned long flags)
{
    arch_spin_unlock(&timer->base->cpu_base->lock);
    arch_local_irq_restore(flags);
}

// Returns true when the timer is now the first of its base. The caller holds the base's lock and
// has made sure the timer is not queued.
bool enqueue_hrtimer(hrtimer_record *timer, hrtimer_clock_base *base)
{
    base->cpu_base->active_bases |= 1u << base->index;
    timer->state = HRTIMER_STATE_ENQUEUED;
    rb_node **link = &base->active.rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // Only a strictly earlier expiry goes left, so timers with equal expiries run in the order
        // they were queued.
        if (timer->node.expires < timer_of(parent)->node.expires) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&timer->node.node, parent, link);
    rb_insert_color_cached(&timer->node.node, &base->active, leftmost);
    return leftmost;
}

// Compares the first timer of each base selected by `active` on the monotonic scale. *next_timer
// is written only when something beats the incoming expires_next, so callers preset both.
ktime_t next_event_of(hrtimer_cpu_state *cpu_base, unsigned active, hrtimer_record **next_timer,
                      ktime_t expires_next)
{
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(active & (1u << i)))
            continue;
        hrtimer_clock_base *base = &cpu_base->clock_base[i];
        rb_node *n = rb_first_cached(&base->active);
        if (!n)
            continue;
        hrtimer_record *t = timer_of(n);
        ktime_t expires = t->node.expires - base->offset;
        // An expiry that lies behind the offset would be negative: 1001 s on a clock whose offset
        // is 1002 s gives -1 s, which becomes 0, meaning due at once.
        if (expires < 0)
            expires = 0;
        if (expires < expires_next) {
            expires_next = expires;
            if (next_timer)
                *next_timer = t;
        }
    }
    return expires_next;
}

// The earliest hard expiry of the CPU; also refreshes the soft one.
ktime_t update_next_event(hrtimer_cpu_state *cpu_base)
{
    hrtimer_record *soft_next = nullptr, *hard_next = nullptr;
    // While a soft run is pending, softirq_expires_next stays as raise_hrtimer_softirq left it,
    // and soft timers do not take part in the choice of the next event. Otherwise the overdue soft
    // timers would keep asking for an immediate interrupt.
    if (!cpu_base->softirq_activated) {
        cpu_base->softirq_expires_next =
            next_event_of(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, &soft_next, KTIME_MAX);
        cpu_base->softirq_next_timer = soft_next;
    }
    ktime_t next = next_event_of(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, &hard_next, KTIME_MAX);
    cpu_base->next_timer = hard_next;
    if (cpu_base->softirq_expires_next < next && !cpu_base->softirq_activated) {
        next = cpu_base->softirq_expires_next;
        cpu_base->next_timer = soft_next;
    }
    return next;
}

// Needs the CPU base's lock, and must run on the CPU that owns the base, because
// tick_program_event takes no CPU argument. During a hang the device is already set to the
// back-off time, so only the stored expiry changes.
void force_reprogram(hrtimer_cpu_state *cpu_base)
{
    ktime_t next = update_next_event(cpu_base);
    cpu_base->expires_next = next;
    if (!cpu_base->hres_active || cpu_base->hang_detected)
        return;
    tick_program_event(next, 1);
}

// The same, taking the base's lock with interrupts masked.
void force_reprogram_locked(hrtimer_cpu_state *cpu_base)
{
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&cpu_base->lock);
    force_reprogram(cpu_base);
    arch_spin_unlock(&cpu_base->lock);
    arch_local_irq_restore(flags);
}

// Does nothing for a timer that is not queued. With `reprogram` set, the device is moved only if
// this timer was the CPU's next event; removing a later one leaves the programmed time right.
void remove_hrtimer(hrtimer_record *timer, hrtimer_clock_base *base, bool reprogram)
{
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        return;
    hrtimer_cpu_state *cpu_base = base->cpu_base;
    bool was_first = rb_first_cached(&base->active) == &timer->node.node;
    rb_erase_cached(&timer->node.node, &base->active);
    RB_CLEAR_NODE(&timer->node.node);
    timer->state = HRTIMER_STATE_INACTIVE;
    // A base's bit is set exactly while its tree holds timers, which lets the scans skip empty
    // bases.
    if (RB_EMPTY_ROOT(&base->active.rb_root))
        cpu_base->active_bases &= ~(1u << base->index);
    if (reprogram && was_first && timer == cpu_base->next_timer)
        force_reprogram(cpu_base);
}

// Enters and leaves with the lock held but drops it, and restores the interrupt state, around the
// callback, so the callback may start or cancel timers. Queues can therefore change across this
// call.
void run_hrtimer(hrtimer_cpu_state *cpu_base, hrtimer_clock_base *base, hrtimer_record *timer, unsigned long *flags)
{
    // Set before the timer is dequeued, so that under the lock others always see it as queued or
    // running, and hrtimer_try_to_cancel cannot mistake it for idle.
    base->running = timer;
    remove_hrtimer(timer, base, false);
    hrtimer_restart (*fn)(hrtimer_record *) = timer->function;
    arch_spin_unlock(&cpu_base->lock);
    arch_local_irq_restore(*flags);
    hrtimer_restart r = fn(timer);
    *flags = arch_local_irq_save();
    arch_spin_lock(&cpu_base->lock);
    // The callback may have started the timer again itself, and a second insert would corrupt the
    // tree. The timer is not read after HRTIMER_NORESTART.
    if (r == HRTIMER_RESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
    base->running = nullptr;
}

// Takes the first timer afresh on each turn, because callbacks run unlocked. The order is by hard
// expiry, so the scan of a base ends at the first timer whose soft expiry is still ahead, even if
// one behind it has passed its own.
void run_queues(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long *flags, unsigned active_mask)
{
    // A snapshot: a base that gets its first timer from a callback during this pass is left to the
    // update_next_event that follows.
    unsigned active = cpu_base->active_bases & active_mask;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(active & (1u << i)))
            continue;
        hrtimer_clock_base *base = &cpu_base->clock_base[i];
        ktime_t basenow = now + base->offset;
        while (rb_node *n = rb_first_cached(&base->active)) {
            hrtimer_record *timer = timer_of(n);
            // Due once the soft expiry (the start of the slack) is reached.
            if (basenow < timer->_softexpires)
                break;
            run_hrtimer(cpu_base, base, timer, flags);
        }
    }
}

void raise_hrtimer_softirq(hrtimer_cpu_state *cpu_base, ktime_t now, unsigned long *flags)
{
    // With no soft expiry pending and the activated flag set, the soft timers are not raised again
    // until their run has finished.
    cpu_base->softirq_expires_next = KTIME_MAX;
    cpu_base->softirq_activated = 1;
    if (irq_sched().raise_softirq_irqoff) {
        irq_sched().raise_softirq_irqoff(HRTIMER_SOFTIRQ);
        return;
    }
    // Without the softirq layer the soft bases run here.
    run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
    cpu_base->softirq_activated = 0;
}

// High resolution needs the setting left on, a clock source marked fit for it, and an event device
// on this CPU that can do single shots.
bool can_switch_to_hres()
{
    if (!hrtimer_hres_enabled)
        return false;
    clocksource_record *cs = timekeeping_current_clocksource();
    if (!cs || !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
        return false;
    tick_device *td = tick_get_device(smp_processor_id());
    return td && td->evtdev && (td->evtdev->features & CLOCK_EVT_FEAT_ONESHOT);
}

void hrtimer_switch_to_hres()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases[smp_processor_id()];
    if (tick_switch_to_oneshot(hrtimer_interrupt)) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", cpu_base->cpu);
        return;
    }
    // Must be set before force_reprogram_locked, which leaves the device alone while it is clear,
    // and before the first interrupt, which hrtimer_interrupt would otherwise reject.
    cpu_base->hres_active = 1;
    clocksource_set_hres_active(true);
    tick_setup_sched_timer();
    force_reprogram_locked(cpu_base);
}

} // namespace

hrtimer_cpu_state *hrtimer_cpu_base(unsigned int cpu) { return &hrtimer_bases[cpu % NR_CPUS]; }
bool hrtimer_hres_active() { return hrtimer_bases[smp_processor_id()].hres_active; }

// Returns 1 when the value was understood and 0 for null or an unknown word, which leaves the
// setting unchanged.
int setup_hrtimer_hres(const char *str)
{
    if (!str)
        return 0;
    if (!strcmp(str, "off") || !strcmp(str, "0") || !strcmp(str, "n"))
        hrtimer_hres_enabled = false;
    else if (!strcmp(str, "on") || !strcmp(str, "1") || !strcmp(str, "y"))
        hrtimer_hres_enabled = true;
    else
        return 0;
    return 1;
}

// Clears the whole record, function included, so the function must be set afterwards and the timer
// must not be queued. The timer is bound to the calling CPU until it is started elsewhere.
void hrtimer_init(hrtimer_record *timer, int clock_id, hrtimer_mode mode)
{
    bool soft = mode & HRTIMER_MODE_SOFT;
    memset(timer, 0, sizeof *timer);
    int idx = (clock_id >= 0 && clock_id < MAX_CLOCKS) ? hrtimer_clock_to_base_table[clock_id] : -1;
    if (idx < 0) {
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        idx = HRTIMER_BASE_MONOTONIC;
    }
    // A relative real-time timer measures an interval: monotonic.
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        idx = HRTIMER_BASE_MONOTONIC;
    if (soft)
        idx += 4;
    timer->is_soft = soft;
    timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
    timer->base = &hrtimer_bases[smp_processor_id()].clock_base[idx];
    RB_CLEAR_NODE(&timer->node.node);
}

void hrtimer_start_range_ns(hrtimer_record *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
    if (WARN_ON_ONCE(!timer->function))
        return;
    // A soft timer started in hard mode or the other way round.
    WARN_ON_ONCE(!!(mode & HRTIMER_MODE_SOFT) != !!timer->is_soft);
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    hrtimer_cpu_state *this_cpu_base = &hrtimer_bases[smp_processor_id()];
    // Has to be worked out before remove_hrtimer clears the queued state. It tells whether the
    // device may be programmed for the very expiry that is about to change.
    bool was_first_local = base->cpu_base == this_cpu_base && (timer->state & HRTIMER_STATE_ENQUEUED) &&
                           this_cpu_base->next_timer == timer;
    remove_hrtimer(timer, base, false);

    if (mode & HRTIMER_MODE_REL) {
        update_base_offsets(base->cpu_base);
        tim = ktime_add_safe(tim, base->get_time());
    }
    timer->is_rel = !!(mode & HRTIMER_MODE_REL);
    // Expiry = time + slack; both saturate at "never".
    timer->_softexpires = tim;
    // The slack is capped before the cast, as a larger u64 would turn negative. A start at 3000
    // with slack 10000 may run from 3000 and is queued at 13000.
    timer->node.expires = ktime_add_safe(tim, delta_ns > (u64)KTIME_MAX ? KTIME_MAX : (ktime_t)delta_ns);

    hrtimer_clock_base *new_base = base;
    // The old expiry was the CPU's next event, so the whole choice is redone. If the timer moves
    // from 1000 to 9000 while another waits for 5000, the device must now be set to 5000.
    if (was_first_local) {
        enqueue_hrtimer(timer, base);
        force_reprogram(this_cpu_base);
        unlock_hrtimer_base(timer, flags);
        return;
    }
    hrtimer_clock_base *target = &this_cpu_base->clock_base[base->index];
    // A timer whose callback is running stays on its base: run_hrtimer requeues it there, and
    // cancelling looks for it in that base's running field.
    if (target != base && base->running != timer) {
        // Move to this CPU's base: marked as migrating while the locks change.
        __atomic_store_n(&timer->base, &migration_base, __ATOMIC_RELEASE);
        arch_spin_unlock(&base->cpu_base->lock);
        arch_spin_lock(&target->cpu_base->lock);
        __atomic_store_n(&timer->base, target, __ATOMIC_RELEASE);
        new_base = target;
    }
    update_base_offsets(new_base->cpu_base);
    bool first = enqueue_hrtimer(timer, new_base);
    hrtimer_cpu_state *cpu_base = new_base->cpu_base;
    if (first) {
        // Back to the monotonic scale, in which the per-CPU next-event fields are kept.
        ktime_t expires = timer->node.expires - new_base->offset;
        if (timer->is_soft) {
            if (expires < cpu_base->softirq_expires_next) {
                cpu_base->softirq_expires_next = expires;
                cpu_base->softirq_next_timer = timer;
            }
        }
        // Only the local device can be set from here. A timer left on another CPU because its
        // callback runs there is picked up when that CPU recomputes its next event after the pass.
        if (cpu_base == this_cpu_base && expires < cpu_base->expires_next) {
            cpu_base->expires_next = expires;
            cpu_base->next_timer = timer;
            // Inside the interrupt handler the device is set once at the end, and during a hang
            // the back-off time must stand.
            if (cpu_base->hres_active && !cpu_base->in_hrtirq && !cpu_base->hang_detected)
                tick_program_event(expires, 1);
        }
    }
    unlock_hrtimer_base(timer, flags);
}

// Returns 1 if the timer was queued and is now removed, 0 if it was idle, and -1 if its callback
// is running, in which case nothing is changed.
int hrtimer_try_to_cancel(hrtimer_record *timer)
{
    unsigned long flags;
    int ret = -1;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    if (base->running != timer) {
        ret = (timer->state & HRTIMER_STATE_ENQUEUED) ? 1 : 0;
        // Only the local CPU's device can be moved to the next timer. On another CPU the old event
        // still comes, finds nothing due and recomputes.
        remove_hrtimer(timer, base, base->cpu_base == &hrtimer_bases[smp_processor_id()]);
    }
    unlock_hrtimer_base(timer, flags);
    return ret;
}

// Waits until a running callback has returned. It must not be called from the timer's own
// callback, which would then wait for itself.
int hrtimer_cancel(hrtimer_record *timer)
{
    int ret;
    while ((ret = hrtimer_try_to_cancel(timer)) < 0)
        cpu_relax();
    return ret;
}

bool hrtimer_active(const hrtimer_record *timer)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    bool active = (timer->state & HRTIMER_STATE_ENQUEUED) || base->running == timer;
    unlock_hrtimer_base(timer, flags);
    return active;
}

ktime_t hrtimer_cb_get_time(const hrtimer_record *timer) { return timer->base->get_time(); }

// Measured to the hard expiry on the timer's own clock; the result is negative once that has
// passed.
ktime_t __hrtimer_get_remaining(const hrtimer_record *timer, bool)
{
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    ktime_t rem = timer->node.expires - timer->base->get_time();
    unlock_hrtimer_base(timer, flags);
    return rem;
}

// Moves the expiry past `now` in whole intervals and returns how many were added, 0 if it is not
// yet due or still queued. A queued timer must keep its expiry, since the tree is sorted by it.
// Both expiries move together, so the slack is kept.
u64 hrtimer_forward(hrtimer_record *timer, ktime_t now, ktime_t interval)
{
    u64 orun = 1;
    ktime_t delta = now - timer->node.expires;
    if (delta < 0)
        return 0;
    if (timer->state & HRTIMER_STATE_ENQUEUED)
        return 0;
    if (interval < 1000)
        interval = 1000;
    // For expiry 1000, now 4500 and interval 1000, delta is 3500: three intervals are added at
    // once, giving 4000. That is not past now, so the step below adds a fourth, giving 5000 and a
    // return of 4.
    if (delta >= interval) {
        s64 incr = interval;
        orun = (u64)(delta / incr);
        timer->node.expires = ktime_add_safe(timer->node.expires, incr * (s64)orun);
        timer->_softexpires = ktime_add_safe(timer->_softexpires, incr * (s64)orun);
        if (timer->node.expires > now)
            return orun;
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
    return orun;
}

// Runs due timers and sets the device for the next one. If that expiry has passed by then, the
// pass is repeated with a fresh time, up to three passes in all.
void hrtimer_interrupt(clock_event_device *dev)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases[smp_processor_id()];
    if (!cpu_base->hres_active) {
        pr_crit("kernel BUG at kernel/time/hrtimer.c: interrupt without high resolution\n");
        return;
    }
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&cpu_base->lock);
    update_base_offsets(cpu_base);
    ktime_t entry_time = ktime_get(), now = entry_time;
    for (int retries = 0;;) {
        cpu_base->in_hrtirq = 1;
        // Timers started by callbacks lower this again, but it is replaced by the full
        // recomputation after the queues have run.
        cpu_base->expires_next = KTIME_MAX;
        if (!cpu_base->softirq_activated && now >= cpu_base->softirq_expires_next)
            raise_hrtimer_softirq(cpu_base, now, &flags);
        run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
        ktime_t expires_next = update_next_event(cpu_base);
        cpu_base->expires_next = expires_next;
        cpu_base->in_hrtirq = 0;
        arch_spin_unlock(&cpu_base->lock);
        // Unforced, so an expiry that is already past is reported as nonzero and not programmed,
        // and the loop handles it directly.
        if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0)) {
            cpu_base->hang_detected = 0;
            arch_local_irq_restore(flags);
            return;
        }
        arch_spin_lock(&cpu_base->lock);
        now = ktime_get();
        cpu_base->nr_retries++;
        if (++retries < 3)
            continue;
        break;
    }
    // Three passes and still behind: back off for as long as this took.
    cpu_base->nr_hangs++;
    // Keeps starts and cancels from pulling the device forward until a later interrupt manages to
    // program it normally.
    cpu_base->hang_detected = 1;
    arch_spin_unlock(&cpu_base->lock);
    arch_local_irq_restore(flags);
    ktime_t delta = now - entry_time;
    if ((u32)delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = (u32)delta;
    // Three passes that took 3 ms give a 3 ms pause; 250 ms is cut to 100 ms.
    ktime_t wait = delta > 100 * NSEC_PER_MSEC ? 100 * NSEC_PER_MSEC : delta;
    tick_program_event(now + wait, 1);
    if (!warned_hang) {
        warned_hang = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

// Serves CPUs not yet in high-resolution mode and tries the switch on each call. Once the mode is
// active it returns at once, as hrtimer_interrupt then does the work.
void hrtimer_run_queues()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases[smp_processor_id()];
    if (cpu_base->hres_active)
        return;
    if (can_switch_to_hres()) {
        hrtimer_switch_to_hres();
        return;
    }
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&cpu_base->lock);
    update_base_offsets(cpu_base);
    ktime_t now = ktime_get();
    if (!cpu_base->softirq_activated && now >= cpu_base->softirq_expires_next)
        raise_hrtimer_softirq(cpu_base, now, &flags);
    run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
    cpu_base->expires_next = update_next_event(cpu_base);
    arch_spin_unlock(&cpu_base->lock);
    arch_local_irq_restore(flags);
}

void hrtimer_run_softirq()
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases[smp_processor_id()];
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&cpu_base->lock);
    update_base_offsets(cpu_base);
    run_queues(cpu_base, ktime_get(), &flags, HRTIMER_ACTIVE_SOFT);
    // Cleared only after the soft queues have run, so that the recomputation below includes the
    // soft bases again.
    cpu_base->softirq_activated = 0;
    cpu_base->expires_next = update_next_event(cpu_base);
    arch_spin_unlock(&cpu_base->lock);
    arch_local_irq_restore(flags);
}

// Resets a CPU's bases to empty without looking at what was queued, so timers must have been moved
// away first. Bases 4 to 7 get the same clocks as 0 to 3.
int hrtimers_prepare_cpu(unsigned int cpu)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases[cpu % NR_CPUS];
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *b = &cpu_base->clock_base[i];
        b->cpu_base = cpu_base;
        b->index = i;
        b->clockid = base_clockids[i & 3];
        b->get_time = base_get_time[i & 3];
        b->active = rb_root_cached{{nullptr}, nullptr};
        b->running = nullptr;
    }
    cpu_base->cpu = cpu;
    cpu_base->active_bases = 0;
    cpu_base->hres_active = 0;
    cpu_base->hang_detected = 0;
    cpu_base->next_timer = nullptr;
    cpu_base->softirq_next_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->softirq_expires_next = KTIME_MAX;
    cpu_base->lock = arch_spinlock_t __ARCH_SPIN_LOCK_UNLOCKED;
    return 0;
}

extern "C" int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait);
void tick_cpu_dying(unsigned int cpu);

namespace {

// Moves every timer of `scpu` to `dcpu`'s bases; true when any moved.
bool migrate_hrtimers(unsigned int scpu, unsigned int dcpu)
{
    hrtimer_cpu_state *old_base = &hrtimer_bases[scpu % NR_CPUS];
    hrtimer_cpu_state *new_base = &hrtimer_bases[dcpu % NR_CPUS];
    bool moved = false;
    unsigned long flags = arch_local_irq_save();
    // Two locks are held, so source and destination must be different CPUs. Holding both means no
    // one can see a timer between queues.
    arch_spin_lock(&new_base->lock);
    arch_spin_lock(&old_base->lock);
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *ob = &old_base->clock_base[i], *nb = &new_base->clock_base[i];
        while (rb_node *n = rb_first_cached(&ob->active)) {
            hrtimer_record *t = timer_of(n);
            remove_hrtimer(t, ob, false);
            t->base = nb;
            enqueue_hrtimer(t, nb);
            moved = true;
        }
    }
    old_base->expires_next = KTIME_MAX;
    arch_spin_unlock(&old_base->lock);
    new_base->expires_next = update_next_event(new_base);
    arch_spin_unlock(&new_base->lock);
    arch_local_irq_restore(flags);
    return moved;
}

// On the CPU that took over timers: its event device follows its new first timer.
void reprogram_local(void *) { force_reprogram_locked(&hrtimer_bases[smp_processor_id()]); }

} // namespace

// The dying CPU, interrupts masked: its timers move to the first other
// online CPU, whose event device is then reprogrammed there.
int hrtimers_cpu_dying(unsigned int cpu)
{
    // The tick first: its emulation timer stays with this CPU.
    tick_cpu_dying(cpu);
    unsigned int dest = NR_CPUS;
    for (unsigned int c = 0; c < NR_CPUS && dest == NR_CPUS; c++)
        if (c != cpu && mm_cpu_online(c))
            dest = c;
    if (dest == NR_CPUS)
        return 0;
    // Sent without waiting, and only if something moved, as the destination's next event is
    // otherwise unchanged.
    if (migrate_hrtimers(cpu, dest))
        smp_call_function_single((int)dest, reprogram_local, nullptr, 0);
    return 0;
}

// Pulls the timers of a CPU that is gone to the caller, which can reprogram its own device
// directly. The equality check avoids taking one lock twice.
int hrtimers_dead_cpu(unsigned int scpu)
{
    unsigned int me = smp_processor_id();
    if (scpu % NR_CPUS == me)
        return 0;
    migrate_hrtimers(scpu, me);
    reprogram_local(nullptr);
    return 0;
}

// After a clock step the stored expiries stay as they are and only the offsets change, which
// shifts when each base's timers are due in monotonic time.
void hrtimers_clock_was_set()
{
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        hrtimer_cpu_state *cpu_base = &hrtimer_bases[cpu];
        unsigned long flags = arch_local_irq_save();
        arch_spin_lock(&cpu_base->lock);
        update_base_offsets(cpu_base);
        cpu_base->clock_was_set_seq++;
        if (cpu == smp_processor_id())
            force_reprogram(cpu_base);
        arch_spin_unlock(&cpu_base->lock);
        arch_local_irq_restore(flags);
    }
}

void clock_was_set() { hrtimers_clock_was_set(); }

extern "C" void hrtimers_init()
{
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        hrtimers_prepare_cpu(cpu);
    // The hook is optional; without a softirq layer, raise_hrtimer_softirq runs the soft bases
    // itself.
    if (irq_sched().open_softirq)
        irq_sched().open_softirq(HRTIMER_SOFTIRQ, [](softirq_action *) { hrtimer_run_softirq(); });
}
