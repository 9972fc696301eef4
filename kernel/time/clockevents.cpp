// Clock event devices: registration, delta limits and programming.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/errno.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/timekeeping.h>

namespace {

// Converts between nanoseconds and device ticks and drives clock event devices through their
// callbacks. Registration with a frequency first derives mult, shift and the nanosecond limits,
// then links the device into a shared list under clockevents_lock and offers it to the tick code.
// From then on, state changes go through clockevents_switch_state, and clockevents_program_event
// turns an absolute expiry into a tick count held within those limits. The limits must be set
// before one-shot programming, because the clamping and the forced retry both read them.
LIST_HEAD(clockevent_devices);
DEFINE_SPINLOCK(clockevents_lock);

// Computes latch * 2^shift / mult, the inverse of the conversion used for programming. Rounding up
// keeps a minimum from shrinking on the way back: with mult 4294967 and shift 32, 100 ticks become
// 100001 ns, which converts back to 100 ticks, while 100000 ns would give 99. Results below 1000
// ns are raised to 1000.
u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;
    if (!evt->mult)
        return 0;
    // Saturate when the shift overflowed.
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;
    u64 rnd = (u64)evt->mult - 1;
    // A maximum is rounded up only if one nanosecond is at most one tick; otherwise the extra
    // nanosecond could convert back to more ticks than the device takes. The first test keeps the
    // addition from wrapping.
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;
    clc /= evt->mult;
    return clc > 1000 ? clc : 1000;
}

// Retries with a growing distance, measured from a fresh clock reading each time. With
// min_delta_ns of 1000 it tries 1000, 2000 and so on up to 10000 ns, then gives up with -ETIME.
// next_event follows each attempt, so it matches what the device was last asked for.
int clockevents_program_min_delta(clock_event_device *dev)
{
    u64 delta = 0;
    for (int i = 0;;) {
        delta += dev->min_delta_ns;
        dev->next_event = ktime_get() + (ktime_t)delta;
        if (clockevent_get_state(dev) == CLOCK_EVT_STATE_SHUTDOWN)
            return 0;
        dev->retries++;
        unsigned long clc = (unsigned long)((delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
        if (++i >= 10)
            return -ETIME;
    }
}

// A missing callback counts as success, but a periodic or one-shot state without the matching
// feature bit gives -ENOSYS. The caller records the new state.
int set_state(clock_event_device *dev, clock_event_state state)
{
    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
        return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
        return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : 0;
    }
    return -ENOSYS;
}

} // namespace

int clockevents_switch_state(clock_event_device *dev, clock_event_state state)
{
    if (clockevent_get_state(dev) == state)
        return 0;
    int ret = set_state(dev, state);
    if (ret)
        return ret;
    // Stored only after the callback succeeded, so a failed switch leaves the old state on record.
    dev->state_use_accessors = state;
    // A one-shot device needs a usable multiplier.
    if (state == CLOCK_EVT_STATE_ONESHOT && !dev->mult)
        dev->mult = 1;
    return 0;
}

void clockevents_shutdown(clock_event_device *dev)
{
    clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

// Without force, an expiry already reached returns -ETIME and the caller must deal with it; with
// force, the shortest workable event is programmed instead. In the shutdown state the expiry is
// recorded but the hardware is left alone.
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    dev->next_event = expires;
    if (clockevent_get_state(dev) == CLOCK_EVT_STATE_SHUTDOWN)
        return 0;
    WARN_ONCE(clockevent_get_state(dev) != CLOCK_EVT_STATE_ONESHOT, "Current state: %d\n",
              clockevent_get_state(dev));
    // Such devices take the absolute time, so the delta limits below do not apply to them.
    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);
    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;
    // An expiry beyond the device's range fires early, at the maximum, while next_event keeps the
    // requested time. The clamp also bounds the product with mult below.
    if ((u64)delta > dev->max_delta_ns)
        delta = (s64)dev->max_delta_ns;
    if ((u64)delta < dev->min_delta_ns)
        delta = (s64)dev->min_delta_ns;
    unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

void clockevents_config(clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    // Conversion good for the device's whole range, capped at 600 s when
    // the range needs more than 32 bits.
    u64 sec = dev->max_delta_ticks / freq;
    if (!sec)
        sec = 1;
    else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
        sec = 600;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, (u32)NSEC_PER_SEC, freq, (u32)sec);
    // Both limits need the mult and shift computed just above.
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_register_device(clock_event_device *dev)
{
    dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
    if (!dev->cpumask) {
        WARN_ON_ONCE(nr_cpu_ids > 1);
        dev->cpumask = 1UL << smp_processor_id();
    }
    if (dev->cpumask == CPU_MASK_ALL_K) {
        pr_warn("%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
        // Builds one bit per possible CPU, 0xf for four CPUs. A full word is handled apart because
        // shifting by the word's width is undefined.
        dev->cpumask = (nr_cpu_ids >= 8 * sizeof(unsigned long)) ? ~0UL : (1UL << nr_cpu_ids) - 1;
    }
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    spin_unlock_irqrestore(&clockevents_lock, flags);
    tick_check_new_device(dev);
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

// Refuses with -EBUSY while the given CPU's tick device uses this device. Otherwise the entry is
// unlinked and its list node reinitialized.
int clockevents_unbind_device(clock_event_device *ced, int cpu)
{
    tick_device *td = tick_get_device((unsigned)cpu);
    if (td && td->evtdev == ced)
        return -EBUSY; // no replacement device in this build
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    list_del_init(&ced->list);
    spin_unlock_irqrestore(&clockevents_lock, flags);
    return 0;
}

void clockevents_handle_noop(clock_event_device *) {}
