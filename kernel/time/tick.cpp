// The tick: per-CPU tick devices, the periodic handler, the switch to
// one-shot mode with the tick emulated by an hrtimer, and broadcast.
#include <kavro/clockchips.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/softirq_hooks.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

// Gives each CPU its regular tick. A device accepted by tick_check_new_device runs
// tick_handle_periodic; in one-shot mode the hrtimer started by tick_setup_sched_timer takes over.
// Both paths end in tick_periodic, which does the CPU's own timer and scheduler work. Only the CPU
// named by tick_do_timer_cpu also advances jiffies, and -1 means that the duty is free. Most state
// is indexed by the running CPU, so callers must not migrate in the middle.
int tick_do_timer_cpu = -1;
void (*process_tick_hook)();

namespace {
const irq_sched_ops *installed_irq_sched;
} // namespace

// Keeps the pointer, so the table must outlive its use. The release store pairs with the acquire
// load in irq_sched, so a reader that sees the table also sees its contents.
void irq_sched_ops_install(const irq_sched_ops *ops) { __atomic_store_n(&installed_irq_sched, ops, __ATOMIC_RELEASE); }

const irq_sched_ops &irq_sched()
{
    static const irq_sched_ops none;
    const irq_sched_ops *ops = __atomic_load_n(&installed_irq_sched, __ATOMIC_ACQUIRE);
    return ops ? *ops : none;
}

namespace {

tick_device tick_cpu_device[NR_CPUS];
ktime_t tick_next_period;
hrtimer_record sched_timer[NR_CPUS];
bool bc_warned;

// Whether `newdev` should replace `curdev` on this CPU.
bool tick_check_preferred(clock_event_device *curdev, clock_event_device *newdev)
{
    // A device without one-shot support never replaces one that has it, however high its rating.
    // Otherwise the higher rating wins, and a tie keeps the current device.
    if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return false;
    }
    return !curdev || newdev->rating > curdev->rating;
}

void tick_setup_periodic(clock_event_device *dev)
{
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
        return;
    }
    // A one-shot device emulates the period.
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    ktime_t next = tick_next_period;
    for (;;) {
        // A nonzero result means that the time was not accepted, so the next period is tried.
        if (!clockevents_program_event(dev, next, false))
            return;
        next += TICK_NSEC;
    }
}

hrtimer_restart tick_sched_timer(hrtimer_record *timer)
{
    unsigned cpu = smp_processor_id();
    tick_periodic(cpu);
    hrtimer_forward(timer, hrtimer_cb_get_time(timer), TICK_NSEC);
    return HRTIMER_RESTART;
}

} // namespace

tick_device *tick_get_device(unsigned int cpu) { return cpu < NR_CPUS ? &tick_cpu_device[cpu] : nullptr; }

void tick_check_new_device(clock_event_device *newdev)
{
    unsigned cpu = smp_processor_id();
    if (!(newdev->cpumask & (1UL << cpu)))
        return;
    tick_device *td = &tick_cpu_device[cpu];
    clock_event_device *curdev = td->evtdev;
    if (!tick_check_preferred(curdev, newdev))
        return;
    if (curdev)
        clockevents_shutdown(curdev);
    td->evtdev = newdev;
    // The first CPU to get a device takes the jiffies duty. tick_next_period must be set before
    // tick_setup_periodic, which starts from it.
    if (tick_do_timer_cpu < 0) {
        tick_do_timer_cpu = (int)cpu;
        tick_next_period = ktime_get();
    }
    if (!(newdev->features & CLOCK_EVT_FEAT_PERIODIC) && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    if ((newdev->features & CLOCK_EVT_FEAT_C3STOP) && !newdev->broadcast && !bc_warned) {
        bc_warned = true;
        pr_warn("%s depends on broadcast, but no broadcast function available\n", newdev->name);
    }
    td->mode = TICKDEV_MODE_PERIODIC;
    tick_setup_periodic(newdev);
}

void update_process_times(int user_tick)
{
    // Without high-resolution mode no separate event runs the hrtimers, so the tick does.
    if (!hrtimer_hres_active())
        hrtimer_run_queues();
    run_local_timers();
    if (irq_sched().scheduler_tick)
        irq_sched().scheduler_tick();
    // Loaded once, so the pointer tested is also the one called.
    if (void (*fn)() = __atomic_load_n(&process_tick_hook, __ATOMIC_ACQUIRE))
        fn();
}

void tick_periodic(unsigned int cpu)
{
    // With several CPUs ticking, jiffies would otherwise advance once per CPU. It moves before the
    // timers run, so they see the new value.
    if ((int)cpu == tick_do_timer_cpu) {
        tick_next_period += TICK_NSEC;
        xtime_update(1);
    }
    update_process_times(0);
}

void tick_handle_periodic(clock_event_device *dev)
{
    unsigned cpu = smp_processor_id();
    // The period counts from the programmed time, not from now, so a late interrupt causes no
    // drift.
    ktime_t next = dev->next_event;
    tick_periodic(cpu);
    if (clockevent_get_state(dev) != CLOCK_EVT_STATE_ONESHOT)
        return;
    // Emulated period: program the next tick, catching up missed ones.
    for (;;) {
        next += TICK_NSEC;
        if (!clockevents_program_event(dev, next, false))
            return;
        // Runs once for each missed period, so no jiffy is lost. With 10 ms ticks, an event due at
        // 100 and handled at 125 finds 110 and 120 past, runs twice more and programs 130.
        tick_periodic(cpu);
    }
}

int tick_program_event(ktime_t expires, int force)
{
    clock_event_device *dev = tick_cpu_device[smp_processor_id()].evtdev;
    if (!dev)
        return -ENODEV;
    // KTIME_MAX means that no event is wanted. The device stops, and the next real expiry must
    // first switch it back to one-shot.
    if (expires == KTIME_MAX) {
        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    if (clockevent_get_state(dev) == CLOCK_EVT_STATE_ONESHOT_STOPPED)
        clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    return clockevents_program_event(dev, expires, force);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device *))
{
    tick_device *td = &tick_cpu_device[smp_processor_id()];
    clock_event_device *dev = td->evtdev;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    // The handler is in place before the switch, so no one-shot event reaches the old one.
    dev->event_handler = handler;
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    return 0;
}

bool tick_oneshot_mode_active() { return tick_cpu_device[smp_processor_id()].mode == TICKDEV_MODE_ONESHOT; }

// The emulated tick of a CPU in high-resolution mode.
void tick_setup_sched_timer()
{
    unsigned cpu = smp_processor_id();
    hrtimer_record *t = &sched_timer[cpu];
    hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    t->function = tick_sched_timer;
    ktime_t now = ktime_get();
    // Rounds up to a multiple of the tick, so the CPUs tick on the same boundaries: with 10 ms
    // ticks, both 120 and 123 give 130.
    ktime_t next = (now / TICK_NSEC + 1) * TICK_NSEC;
    hrtimer_set_expires(t, next);
    hrtimer_start_range_ns(t, next, 0, (hrtimer_mode)(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD));
}

// The dying CPU, interrupts masked: its emulated tick stops, the jiffies
// duty moves to another online CPU and its event device leaves the tick
// (the CPU registers it anew when it comes back).
void tick_cpu_dying(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return;
    if (tick_do_timer_cpu == (int)cpu) {
        // If no other CPU is online the duty stays free, and tick_check_new_device gives it to the
        // next CPU that installs a device.
        tick_do_timer_cpu = -1;
        for (unsigned int c = 0; c < NR_CPUS; c++)
            if (c != cpu && mm_cpu_online(c)) {
                tick_do_timer_cpu = (int)c;
                break;
            }
    }
    if (sched_timer[cpu].base)
        hrtimer_try_to_cancel(&sched_timer[cpu]);
    tick_device *td = &tick_cpu_device[cpu];
    clock_event_device *dev = td->evtdev;
    if (!dev)
        return;
    clockevents_shutdown(dev);
    // With no current device, tick_check_preferred accepts whatever is offered when the CPU
    // returns; until then tick_program_event gives -ENODEV.
    td->evtdev = nullptr;
    td->mode = TICKDEV_MODE_PERIODIC;
    clockevents_unbind_device(dev, (int)cpu);
}

int tick_broadcast_control_k(int) { return 0; }

int tick_broadcast_oneshot_control(int state)
{
    // Without a broadcast device the per-CPU timers never stop in idle.
    return 0;
}
