// Installing and removing actions, enabling and disabling lines, affinity,
// trigger types and the interrupt threads.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/irqdesc.h>
#include <kavro/mm_cpu.h>
#include <kavro/irqdomain.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/softirq_hooks.h>
#include <kavro/string.h>

// Manages who handles an interrupt line and whether it is on. A request builds an action,
// __setup_irq creates its threads, checks it against actions already on the line and links it in
// under the descriptor lock; free_irq unlinks it, waits for running handlers and frees it.
// Enabling and disabling nest through desc->depth. Slow-bus chips bracket changes with
// irq_bus_lock and irq_bus_sync_unlock, taken outside the descriptor lock. Thread functions run in
// irq_thread, which also unmasks oneshot lines. Scheduler calls go through the hooks of
// irq_sched(), which are tested before use because they may not be set.
cpumask_word irq_default_affinity = 1;
// Set by the threadirqs boot parameter; irq_setup_forced_threading then moves ordinary handlers
// into threads.
bool force_irqthreads;

namespace {

// Takes the chip's bus lock first and the descriptor lock second. The bus lock may sleep, which is
// not allowed once the raw lock is held. For an unknown line it returns nullptr with nothing
// locked and flags unset.
irq_desc *lock_desc_bus(unsigned int irq, unsigned long *flags)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (desc->irqd.chip->irq_bus_lock)
        desc->irqd.chip->irq_bus_lock(&desc->irqd);
    raw_desc_lock(desc, flags);
    return desc;
}

void unlock_desc_bus(irq_desc *desc, unsigned long flags)
{
    raw_desc_unlock(desc, flags);
    // Runs after the raw lock is dropped, because a chip behind a slow bus writes its pending
    // changes here and may sleep.
    if (desc->irqd.chip->irq_bus_sync_unlock)
        desc->irqd.chip->irq_bus_sync_unlock(&desc->irqd);
}

// Stands in when a driver gives only a thread function: it does no work in interrupt context and
// just asks for the thread.
irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

// Nested lines are handled from the parent's thread, so this primary handler is only a placeholder
// and being called means something is miswired.
irqreturn_t irq_nested_primary_handler(int irq, void *)
{
    printk(KERN_WARNING "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

// A secondary action exists only to carry a thread; its hard handler should not run, and the
// message shows if it does.
irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
    printk(KERN_WARNING "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

int irqaffinity_setup(char *str)
{
    // A CPU list ("0-2,3"); the boot CPU is always added.
    cpumask_word m = 0;
    const char *p = str;
    while (p && *p) {
        char *end;
        // b starts equal to a, so a single number is a range of one. "0-2,3" gives bits 0 to 2 and
        // then bit 3, a mask of 15.
        unsigned long a = simple_strtoul(p, &end, 10), b = a;
        // No digits were read, so parsing stops and the CPUs collected so far are kept.
        if (end == p)
            break;
        if (*end == '-') {
            p = end + 1;
            b = simple_strtoul(p, &end, 10);
        }
        // The NR_CPUS bound keeps the shift within the mask for large numbers. A reversed range
        // such as "5-3" adds nothing.
        for (unsigned long c = a; c <= b && c < NR_CPUS; c++)
            m |= 1UL << c;
        p = *end == ',' ? end + 1 : nullptr;
    }
    irq_default_affinity = m | 1;
    // 1 tells the boot parameter code that the option was handled.
    return 1;
}

int threadirqs_setup(char *)
{
    force_irqthreads = true;
    return 1;
}

// Runs an action's thread function once (the body of the thread loop).
void irq_thread_run_once(irq_desc *desc, irq_action *action)
{
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    if (ret == IRQ_HANDLED)
        __atomic_add_fetch(&desc->threads_handled, 1, __ATOMIC_ACQ_REL);
    // In forced threading the driver's hard handler runs here as the thread function. If it asks
    // for its thread, that is the original thread_fn, now held by the secondary action.
    if (ret == IRQ_WAKE_THREAD && (action->thread_flags & (1UL << IRQTF_FORCED_THREAD))) {
        if (action->secondary)
            __irq_wake_thread(desc, action->secondary);
        else
            WARN(1, "forced thread without secondary\n");
    }
    // Oneshot: the last thread to finish unmasks the line.
    if (action->thread_mask) {
        unsigned long flags;
        for (;;) {
            raw_desc_lock(desc, &flags);
            // The bit may be cleared only once the hard interrupt part is over, otherwise the line
            // could be unmasked under a handler still running. The lock is dropped between tries
            // so that others can take it.
            if (irqd_irq_inprogress(&desc->irqd)) {
                raw_desc_unlock(desc, flags);
                cpu_relax();
                continue;
            }
            desc->threads_oneshot &= ~action->thread_mask;
            // With two threads holding bits 1 and 2, the first to finish leaves the other's bit
            // set and the line masked; the second finds 0 and unmasks. A line disabled in the
            // meantime stays masked.
            if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irqd) && irqd_irq_masked(&desc->irqd))
                unmask_irq(desc);
            raw_desc_unlock(desc, flags);
            break;
        }
    }
    // Comes last, as synchronize_irq waits for this count to reach 0 and its callers then take the
    // thread's work as finished.
    __atomic_sub_fetch(&desc->threads_active, 1, __ATOMIC_ACQ_REL);
}

// Creates the thread for an action but does not wake it; __setup_irq does that once the action is
// installed. On success action->thread is set, which stop_threads relies on.
int setup_irq_thread(irq_action *new_action, unsigned int irq, bool secondary)
{
    if (!irq_sched().kthread_create_on_node)
        return -ENOSYS; // kernel threads are not part of this kernel yet
    task_struct *t = secondary ? irq_sched().kthread_create_on_node(irq_thread, new_action, -1, "irq/%d-s-%s", irq, new_action->name)
                               : irq_sched().kthread_create_on_node(irq_thread, new_action, -1, "irq/%d-%s", irq, new_action->name);
    if (!t)
        return -ENOMEM;
    // Errors may come back encoded in the pointer: the top 4095 addresses stand for -4095 to -1,
    // so a pointer value of -12 is returned as error -12.
    if ((unsigned long)t >= (unsigned long)-4095)
        return (int)(long)t;
    if (irq_sched().sched_set_fifo)
        irq_sched().sched_set_fifo(t);
    new_action->thread = t;
    // Marks the thread as needing to pick up the line's affinity when it first runs.
    new_action->thread_flags |= 1UL << IRQTF_AFFINITY;
    return 0;
}

// Stops the threads of an action and its secondary. Clearing the pointer makes a second call
// harmless, and actions without a thread are passed over.
void stop_threads(irq_action *a)
{
    for (; a; a = a->secondary) {
        if (a->thread && irq_sched().kthread_stop)
            irq_sched().kthread_stop(a->thread);
        a->thread = nullptr;
    }
}

// Turns a normal action into a threaded one. The hard handler becomes the thread function and the
// default primary handler takes its place; a thread function the driver already had moves to a
// secondary action with a thread of its own.
int irq_setup_forced_threading(irq_action *new_action)
{
    if (!force_irqthreads)
        return 0;
    // These flags mean the driver needs real interrupt context, works per CPU, or has arranged
    // oneshot threading itself.
    if (new_action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
        return 0;
    if (new_action->handler == irq_default_primary_handler)
        return 0;
    // The line has to stay masked until the thread has run the real handler; a level interrupt
    // would otherwise fire again at once, as its source isn't serviced yet.
    new_action->flags |= IRQF_ONESHOT;
    if (new_action->handler && new_action->thread_fn) {
        irq_action *sec = (irq_action *)kzalloc(sizeof *sec, GFP_KERNEL);
        if (!sec)
            return -ENOMEM;
        sec->handler = irq_forced_secondary_handler;
        sec->thread_fn = new_action->thread_fn;
        sec->dev_id = new_action->dev_id;
        sec->irq = new_action->irq;
        sec->name = new_action->name;
        new_action->secondary = sec;
    }
    new_action->thread_flags |= 1UL << IRQTF_FORCED_THREAD;
    // The order matters: the secondary has taken thread_fn above, and thread_fn takes handler
    // before handler is replaced.
    new_action->thread_fn = new_action->handler;
    new_action->handler = irq_default_primary_handler;
    return 0;
}

// Installs an action on a line, alone or next to others that share it. Returns 0 or a negative
// error; on an error the action is not linked, its threads are stopped, and the caller still owns
// the memory.
int __setup_irq(unsigned int irq, irq_desc *desc, irq_action *new_action)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    // The line has no real interrupt controller behind it, so nothing could deliver its
    // interrupts.
    if (chip == &no_irq_chip)
        return -ENOSYS;
    new_action->irq = irq;
    // A request without a trigger type takes the line's present one. That also makes the
    // comparison with other actions below come out equal for such a request.
    if (!(new_action->flags & IRQF_TRIGGER_MASK))
        new_action->flags |= irqd_get_trigger_type(&desc->irqd);

    bool nested = irq_settings_is_nested_thread(desc);
    int ret = 0;
    if (nested) {
        // A nested line runs only thread functions, from the parent's thread, so a request without
        // one could never be served. No thread is created for it further down.
        if (!new_action->thread_fn)
            return -EINVAL;
        new_action->handler = irq_nested_primary_handler;
    } else if (irq_settings_can_thread(desc)) {
        ret = irq_setup_forced_threading(new_action);
        if (ret)
            return ret;
    }

    // Threads are created before any lock is taken, since creating one may sleep. They start only
    // at the end, so no thread runs for an action that is not yet linked.
    if (new_action->thread_fn && !nested) {
        ret = setup_irq_thread(new_action, irq, false);
        if (ret)
            return ret;
        if (new_action->secondary) {
            ret = setup_irq_thread(new_action->secondary, irq, true);
            if (ret) {
                stop_threads(new_action);
                return ret;
            }
        }
    }
    // Such a chip needs no masking until the thread is done. Dropping the flag also skips the
    // thread_mask below, so the thread has no unmasking to do.
    if (chip->flags & IRQCHIP_ONESHOT_SAFE)
        new_action->flags &= ~IRQF_ONESHOT;

    unsigned long flags;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irqd);
    // Resources belong to the line, not to one action: they are requested for the first action and
    // released when the last one goes.
    if (!desc->action && chip->irq_request_resources) {
        ret = chip->irq_request_resources(&desc->irqd);
        if (ret) {
            printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
                   new_action->name, (int)irq, chip->name);
            goto out_bus;
        }
    }
    raw_desc_lock(desc, &flags);
    {
        irq_action *old = desc->action, **old_ptr = &desc->action;
        bool shared = false;
        unsigned long thread_mask = 0;
        if (old) {
            if (desc->istate & IRQS_NMI) {
                printk(KERN_ERR "genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
                       new_action->name, (int)irq, chip->name);
                ret = -EINVAL;
                goto out_unlock;
            }
            unsigned int oldtype;
            if (irqd_get_trigger_type(&desc->irqd)) {
                oldtype = irqd_get_trigger_type(&desc->irqd);
            } else {
                oldtype = new_action->flags & IRQF_TRIGGER_MASK;
                // The line has no type yet although it is in use, so it takes over the type of the
                // new request.
                irqd_set(&desc->irqd, oldtype);
            }
            // To share, both sides must ask for it and agree on trigger type, oneshot and per-CPU
            // use. One oneshot action would keep the line masked for the others, and a different
            // trigger would lose their interrupts.
            if (!((old->flags & new_action->flags) & IRQF_SHARED) || (oldtype != (new_action->flags & IRQF_TRIGGER_MASK)) ||
                ((old->flags ^ new_action->flags) & IRQF_ONESHOT) || ((old->flags ^ new_action->flags) & IRQF_PERCPU)) {
                if (!(new_action->flags & IRQF_PROBE_SHARED))
                    printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", (int)irq,
                           new_action->flags, new_action->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            // Collects the thread bits in use and leaves old_ptr at the end of the list, where the
            // new action is linked.
            do {
                thread_mask |= old->thread_mask;
                old_ptr = &old->next;
                old = *old_ptr;
            } while (old);
            shared = true;
        }

        if (new_action->flags & IRQF_ONESHOT) {
            // Every bit is taken, so this thread couldn't be told apart in threads_oneshot.
            if (thread_mask == ~0UL) {
                ret = -EBUSY;
                goto out_unlock;
            }
            // The lowest bit no other action of the line uses.
            new_action->thread_mask = 1UL << __builtin_ctzl(~thread_mask);
        } else if (new_action->handler == irq_default_primary_handler && !(chip->flags & IRQCHIP_ONESHOT_SAFE)) {
            // The default primary handler doesn't quiet the device, so without oneshot masking a
            // level line would fire endlessly and its thread would never get to run.
            printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
                   new_action->name, (int)irq);
            ret = -EINVAL;
            goto out_unlock;
        }

        // The first action sets up the line itself: trigger, state left from earlier use, flags
        // and start. Later actions must not repeat this, as the line may be running.
        if (!shared) {
            if (new_action->flags & IRQF_TRIGGER_MASK) {
                ret = __irq_set_trigger(desc, new_action->flags & IRQF_TRIGGER_MASK);
                if (ret)
                    goto out_unlock;
            }
            irqd_set(&desc->irqd, IRQD_ACTIVATED);
            desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
            irqd_clear(&desc->irqd, IRQD_IRQ_INPROGRESS);
            if (new_action->flags & IRQF_PERCPU) {
                irqd_set(&desc->irqd, IRQD_PER_CPU);
                desc->status_use_accessors |= IRQ_PER_CPU;
            }
            if (noirqdebug || (new_action->flags & IRQF_NO_DEBUG))
                desc->status_use_accessors |= IRQ_NO_DEBUG;
            if (new_action->flags & IRQF_ONESHOT)
                desc->istate |= IRQS_ONESHOT;
            if (new_action->flags & IRQF_NOBALANCING) {
                desc->status_use_accessors |= IRQ_NO_BALANCING;
                irqd_set(&desc->irqd, IRQD_NO_BALANCING);
            }
            if (!(new_action->flags & IRQF_NO_AUTOEN) && irq_settings_can_autoenable(desc)) {
                irq_startup(desc, true, false);
            } else {
                WARN(new_action->flags & IRQF_SHARED, "shared irq %u with no-auto-enable\n", irq);
                // The line stays off with one disable counted, so the driver's first enable_irq
                // starts it.
                desc->depth = 1;
            }
        } else if ((new_action->flags & IRQF_TRIGGER_MASK) &&
                   (new_action->flags & IRQF_TRIGGER_MASK) != irqd_get_trigger_type(&desc->irqd)) {
            printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", (int)irq,
                   irqd_get_trigger_type(&desc->irqd), new_action->flags & IRQF_TRIGGER_MASK);
        }

        *old_ptr = new_action;
        // Old counts of unhandled interrupts say nothing about the new set of handlers, so
        // spurious detection starts afresh.
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        // A line switched off as spurious gets another chance.
        if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
            desc->istate &= ~IRQS_SPURIOUS_DISABLED;
            __enable_irq(desc);
        }
    }
    raw_desc_unlock(desc, flags);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irqd);
    // Only after the action is linked and the locks are dropped. A secondary thread is woken as
    // well.
    for (irq_action *a = new_action; a; a = a->secondary)
        if (a->thread && irq_sched().wake_up_process)
            irq_sched().wake_up_process(a->thread);
    return 0;

out_unlock:
    raw_desc_unlock(desc, flags);
    // Undoes irq_request_resources, but only when the line has no action. If sharing was refused,
    // the existing action still uses them.
    if (!desc->action && chip->irq_release_resources)
        chip->irq_release_resources(&desc->irqd);
out_bus:
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irqd);
    stop_threads(new_action);
    return ret;
}

} // namespace

__setup("irqaffinity=", irqaffinity_setup);
__setup("threadirqs", threadirqs_setup);

// Main function of an interrupt thread. The loop runs the action once per wake and ends when
// kthread_stop asks for it.
int irq_thread(void *data)
{
    irq_action *action = (irq_action *)data;
    irq_desc *desc = irq_to_desc(action->irq);
    __atomic_fetch_or(&action->thread_flags, 1UL << IRQTF_READY, __ATOMIC_RELEASE);
    while (!(irq_sched().kthread_should_stop && irq_sched().kthread_should_stop())) {
        // Tests and clears the run bit in one atomic step, before the work is done. A wake that
        // arrives during the run sets it again and causes another round, so it isn't lost.
        if (__atomic_fetch_and(&action->thread_flags, ~(1UL << IRQTF_RUNTHREAD), __ATOMIC_ACQ_REL) &
            (1UL << IRQTF_RUNTHREAD)) {
            __atomic_fetch_and(&action->thread_flags, ~(1UL << IRQTF_AFFINITY), __ATOMIC_RELAXED);
            irq_thread_run_once(desc, action);
        } else if (irq_sched().irq_thread_wait_for_work) {
            irq_sched().irq_thread_wait_for_work();
        } else {
            cpu_relax();
        }
    }
    return 0;
}

// Programs the trigger type and, on success, records it in both the irq_data state and the
// descriptor's settings. The callers here hold the descriptor lock. A chip without irq_set_type
// counts as success, and nothing is recorded.
int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    unsigned int type = (unsigned)flags & IRQ_TYPE_SENSE_MASK;
    bool masked = false;
    // Some chips may change the type only while the line is masked. Whether it is unmasked
    // afterwards depends on the line being enabled, so a disabled line stays masked.
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irqd))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irqd))
            masked = true;
    }
    int ret = chip->irq_set_type(&desc->irqd, type);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // The old type bits are cleared before the new ones are added; two types would otherwise
        // mix, for example rising with falling edge.
        irqd_clear(&desc->irqd, IRQD_TRIGGER_MASK);
        irqd_set(&desc->irqd, type);
        desc->status_use_accessors &= ~(IRQ_LEVEL | IRQ_TYPE_SENSE_MASK);
        if (type & IRQ_TYPE_LEVEL_MASK) {
            desc->status_use_accessors |= IRQ_LEVEL;
            irqd_set(&desc->irqd, IRQD_LEVEL);
        } else {
            irqd_clear(&desc->irqd, IRQD_LEVEL);
        }
        desc->status_use_accessors |= type;
        ret = 0;
        break;
    default:
        printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags & IRQ_TYPE_SENSE_MASK,
               desc->irqd.irq, (void *)chip->irq_set_type);
    }
    if (masked)
        unmask_irq(desc);
    return ret;
}

// Installs a driver's handler, its thread function or both. The name pointer is stored, not
// copied, so the string must stay valid until free_irq, which hands it back. After success the
// line owns the action.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // A shared line needs a dev_id, since free_irq finds the action by it. It also can't start
    // disabled, as the other users expect it to run. COND_SUSPEND makes sense only for shared
    // lines and contradicts NO_SUSPEND.
    if (((irqflags & IRQF_SHARED) && !dev_id) || ((irqflags & IRQF_SHARED) && (irqflags & IRQF_NO_AUTOEN)) ||
        (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
        ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (!irq_settings_can_request(desc))
        return -EINVAL;
    if (WARN(irq_settings_is_per_cpu_devid(desc), "irq %u is per-CPU with device ids\n", irq))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        // A thread function alone is enough: the default primary handler wakes the thread on each
        // interrupt.
        handler = irq_default_primary_handler;
    }
    irq_action *action = (irq_action *)kzalloc(sizeof *action, GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = (unsigned)irqflags;
    action->name = devname;
    action->dev_id = dev_id;
    int ret = __setup_irq(irq, desc, action);
    if (ret) {
        // Forced threading may have added a secondary before the failure, so it is freed together
        // with the action.
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

// For drivers that don't mind where their handler runs. On a nested line it is installed as the
// thread function and the result is 1; otherwise it is requested as a hard handler and the result
// is 0.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_is_nested_thread(desc)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return !ret ? 1 : ret; // 1: runs in a thread
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return ret;
}

// Installs the single action of a per-CPU line. dev_id is a per-CPU pointer and is kept in
// percpu_dev_id. A second request gets -EBUSY, since these lines aren't shared, and no flag but
// IRQF_TIMER is accepted.
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;
    if (flags && flags != IRQF_TIMER)
        return -EINVAL;
    irq_action *action = (irq_action *)kzalloc(sizeof *action, GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    // Always per-CPU, and always kept on during suspend, whatever the caller passed.
    action->flags = (unsigned)(flags | IRQF_PERCPU | IRQF_NO_SUSPEND);
    action->name = devname;
    action->percpu_dev_id = dev_id;
    action->irq = irq;
    unsigned long f;
    raw_desc_lock(desc, &f);
    int ret = 0;
    if (desc->action) {
        ret = -EBUSY;
    } else {
        desc->action = action;
        irqd_set(&desc->irqd, IRQD_PER_CPU);
        // Enabled per CPU with enable_percpu_irq.
        desc->depth = 1;
    }
    raw_desc_unlock(desc, f);
    if (ret)
        kfree(action);
    return ret;
}

// Each CPU should have called disable_percpu_irq before this. A CPU that is still enabled is only
// warned about, and the action is removed all the same.
void free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return;
    unsigned long f;
    raw_desc_lock(desc, &f);
    irq_action *action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        raw_desc_unlock(desc, f);
        printk(KERN_WARNING "Trying to free already-free IRQ %d\n", (int)irq);
        return;
    }
    // Names the lowest CPU that is still enabled: a percpu_enabled of 0b1100 prints CPU2.
    if (desc->percpu_enabled)
        printk(KERN_WARNING "percpu IRQ %d still enabled on CPU%d!\n", (int)irq, __builtin_ctzl(desc->percpu_enabled));
    desc->action = nullptr;
    raw_desc_unlock(desc, f);
    kfree(action);
}

// Removes the action with this dev_id and returns the name it was requested with, or nullptr if
// there is none. It waits for handlers and threads, so it must not be called from the line's own
// handler.
const void *free_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_is_per_cpu_devid(desc))
        return nullptr;
    if (irq_sched().in_hardirq && irq_sched().in_hardirq())
        printk(KERN_WARNING "Trying to free IRQ %d from IRQ context!\n", (int)irq);
    unsigned long flags;
    irq_chip_ops_record *chip = desc->irqd.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irqd);
    raw_desc_lock(desc, &flags);
    // pp points at the link that leads to the action, so the first action and later ones are
    // unlinked the same way.
    irq_action **pp = &desc->action, *action;
    for (;;) {
        action = *pp;
        if (!action) {
            raw_desc_unlock(desc, flags);
            if (chip->irq_bus_sync_unlock)
                chip->irq_bus_sync_unlock(&desc->irqd);
            printk(KERN_WARNING "Trying to free already-free IRQ %d\n", (int)irq);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        pp = &action->next;
    }
    *pp = action->next;
    if (!desc->action) {
        // That was the last action, so the line is shut down, and the resources taken for the
        // first action are released.
        irq_shutdown(desc);
        if (chip->irq_release_resources)
            chip->irq_release_resources(&desc->irqd);
    }
    raw_desc_unlock(desc, flags);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irqd);
    // The action is off the list, but a handler on another CPU may still be using it. Memory is
    // freed only after that handler and then the threads have ended.
    synchronize_hardirq(irq);
    stop_threads(action);
    const char *devname = action->name;
    kfree(action->secondary);
    kfree(action);
    return devname;
}

// Only the step from 0 to 1 touches the hardware; further calls just count. The caller holds the
// descriptor lock.
void __disable_irq(irq_desc *desc)
{
    if (!desc->depth++)
        irq_disable(desc);
}

// Undoes one __disable_irq. After two disables depth is 2: the first enable lowers it to 1, the
// second starts the line. An enable at depth 0 is only reported, so the count can't go below 0.
void __enable_irq(irq_desc *desc)
{
    switch (desc->depth) {
    case 0:
        printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", (int)desc->irqd.irq);
        break;
    case 1:
        // A line that was never started and has no action would have nobody to handle its
        // interrupts, so it stays off.
        if (!(desc->icommon.state_use_accessors & IRQD_IRQ_STARTED) && !desc->action) {
            printk(KERN_WARNING "enable_irq before setup/request_irq: irq %u\n", desc->irqd.irq);
            break;
        }
        irq_startup(desc, true, false);
        break;
    default:
        desc->depth--;
    }
}

// Returns without waiting, so a handler may still be running on another CPU. That makes it usable
// from the line's own handler, unlike disable_irq.
void disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = lock_desc_bus(irq, &flags);
    if (!desc)
        return;
    __disable_irq(desc);
    unlock_desc_bus(desc, flags);
}

// On return no hard handler of the line is running, and no thread either once threads exist.
// Called from the line's own handler it would wait for itself.
void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}

// Waits for the hard handler only. False means that a thread of the line is still active.
bool disable_hardirq(unsigned int irq)
{
    disable_irq_nosync(irq);
    return synchronize_hardirq(irq);
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = lock_desc_bus(irq, &flags);
    if (!desc)
        return;
    // Without a real chip there is nothing to start. The depth is left as it is.
    if (desc->irqd.chip == &no_irq_chip) {
        printk(KERN_WARNING "enable_irq before setup/request_irq: irq %u\n", irq);
    } else {
        __enable_irq(desc);
    }
    unlock_desc_bus(desc, flags);
}

// Spins until no hard handler is in progress. The result is true when no thread is active either,
// and also for a line that doesn't exist.
bool synchronize_hardirq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return true;
    while (__atomic_load_n(&desc->icommon.state_use_accessors, __ATOMIC_ACQUIRE) & IRQD_IRQ_INPROGRESS)
        cpu_relax();
    return !__atomic_load_n(&desc->threads_active, __ATOMIC_ACQUIRE);
}

void synchronize_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    synchronize_hardirq(irq);
    // No thread can make progress while the caller spins before the
    // scheduler runs, so only wait when threads exist.
    if (irq_sched().kthread_create_on_node)
        while (__atomic_load_n(&desc->threads_active, __ATOMIC_ACQUIRE))
            cpu_relax();
}

// Acts on the calling CPU only, so each CPU that wants the line calls it for itself, without
// moving to another CPU in between.
void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = lock_desc_bus(irq, &flags);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    // No type given means the configured one, which is then programmed again through the chip
    // before the line is enabled.
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irqd);
    if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
        unlock_desc_bus(desc, flags);
        return;
    }
    irq_percpu_enable(desc, cpu);
    unlock_desc_bus(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = lock_desc_bus(irq, &flags);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    unlock_desc_bus(desc, flags);
}

// Each CPU has its own bit in percpu_enabled; this reads the one of the calling CPU.
bool irq_percpu_is_enabled(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->percpu_enabled & (1UL << smp_processor_id()));
}

// Counts wake-up users like a nested enable: the chip is called only for the first "on" and the
// last "off". An "off" without a matching "on" is reported and returns 0.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_desc *desc = lock_desc_bus(irq, &flags);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    irq_chip_ops_record *chip = desc->irqd.chip;
    auto set_wake = [&](unsigned int v) {
        // The chip declares that it needs no call, which counts as success. A chip without the
        // hook and without this flag gives -ENXIO.
        if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
            return 0;
        return chip->irq_set_wake ? chip->irq_set_wake(&desc->irqd, v) : -ENXIO;
    };
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_wake(on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(&desc->irqd, IRQD_WAKEUP_STATE);
        }
    } else {
        if (desc->wake_depth == 0) {
            printk(KERN_WARNING "Unbalanced IRQ %d wake disable\n", (int)irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_wake(on);
            if (ret)
                desc->wake_depth = 1;
            else
                irqd_clear(&desc->irqd, IRQD_WAKEUP_STATE);
        }
    }
    unlock_desc_bus(desc, flags);
    return ret;
}

int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // Goes from the top level towards the root and asks the first chip that has the hook, passing
    // that level's own data. In a hierarchy the state is often held by a parent. -EINVAL means no
    // level can tell.
    for (irq_data *d = &desc->irqd; d; d = d->parent_data)
        if (d->chip && d->chip->irq_get_irqchip_state)
            return d->chip->irq_get_irqchip_state(d, which, state);
    return -EINVAL;
}

int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    for (irq_data *d = &desc->irqd; d; d = d->parent_data)
        if (d->chip && d->chip->irq_set_irqchip_state)
            return d->chip->irq_set_irqchip_state(d, which, val);
    return -EINVAL;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    irq_data *d = &desc->irqd;
    return d->chip && d->chip->irq_set_vcpu_affinity ? d->chip->irq_set_vcpu_affinity(d, vcpu_info) : -ENOSYS;
}

// Lets code outside a hard handler start the thread of one action. An action without a thread is
// left alone, and the search ends at the first dev_id that matches.
void irq_wake_thread(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    unsigned long flags;
    raw_desc_lock(desc, &flags);
    for (irq_action *a = desc->action; a; a = a->next)
        if (a->dev_id == dev_id) {
            if (a->thread)
                __irq_wake_thread(desc, a);
            break;
        }
    raw_desc_unlock(desc, flags);
}

bool irq_has_action(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->action;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->status_use_accessors & bitmask);
}

// Asks the chip to route the line to the mask. The callers here hold the descriptor lock. An error
// from the chip is returned and leaves the stored affinity unchanged.
int irq_do_set_affinity(irq_data *data, cpumask_word mask, bool force)
{
    irq_chip_ops_record *chip = data->chip;
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;
    int ret = chip->irq_set_affinity(data, mask, force);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // For these results the core stores the mask; with NOCOPY the chip has stored it itself,
        // so it must not be overwritten here. All three end as 0.
        data->common->affinity = mask;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        if (!data->common->effective_affinity)
            printk(KERN_WARNING "genirq: irq_chip %s did not update eff. affinity mask of irq %u\n", chip->name,
                   data->irq);
        ret = 0;
    }
    return ret;
}

static int __irq_set_affinity(unsigned int irq, cpumask_word mask, bool force)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !mask)
        return -EINVAL;
    unsigned long flags;
    raw_desc_lock(desc, &flags);
    int ret = irq_do_set_affinity(&desc->irqd, mask, force);
    // The threads can't be moved from here, so each is only flagged.
    if (!ret)
        for (irq_action *a = desc->action; a; a = a->next)
            if (a->thread)
                __atomic_fetch_or(&a->thread_flags, 1UL << IRQTF_AFFINITY, __ATOMIC_RELAXED);
    raw_desc_unlock(desc, flags);
    return ret;
}

int irq_set_affinity(unsigned int irq, cpumask_word cpumask) { return __irq_set_affinity(irq, cpumask, false); }
int irq_force_affinity(unsigned int irq, cpumask_word cpumask) { return __irq_set_affinity(irq, cpumask, true); }

// The hint is stored even if applying it fails. An empty mask just clears the hint and leaves the
// routing alone.
int irq_set_affinity_hint(unsigned int irq, cpumask_word m)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->affinity_hint = m;
    return m ? irq_set_affinity(irq, m) : 0;
}

// On a CPU going offline, interrupts masked: every line whose interrupts
// go to it moves to the remaining online CPUs of its mask, or to any
// online CPU when none of its mask is left.
extern "C" void irq_migrate_all_off_this_cpu(void)
{
    unsigned int cpu = smp_processor_id();
    cpumask_word online = 0;
    for (unsigned int c = 0; c < NR_CPUS; c++)
        if (c != cpu && mm_cpu_online(c))
            online |= (cpumask_word)1 << c;
    // No other CPU is online, so the lines have nowhere to go.
    if (!online)
        return;
    for (int irq = irq_get_next_irq(0); irq >= 0 && (unsigned)irq < nr_irqs; irq = irq_get_next_irq((unsigned)irq + 1)) {
        irq_desc *desc = irq_to_desc((unsigned)irq);
        // Per-CPU lines belong to their CPU and aren't moved.
        if (!desc || irq_settings_is_per_cpu_devid(desc) || (desc->status_use_accessors & IRQ_PER_CPU))
            continue;
        irq_data *d = &desc->irqd;
        // The effective affinity tells where interrupts really go. A line whose mask includes this
        // CPU but which is routed elsewhere needs no move.
        if (!d->common || !((d->common->effective_affinity >> cpu) & 1) || !d->chip || !d->chip->irq_set_affinity)
            continue;
        // Say CPU 1 of four goes offline, so online is 0b1101. Affinity 0b0110 leaves 0b0100,
        // which is CPU 2; affinity 0b0010 leaves nothing, and the line may go to any of the three.
        cpumask_word mask = d->common->affinity & online;
        if (!mask)
            mask = online;
        unsigned long flags;
        raw_desc_lock(desc, &flags);
        int err = irq_do_set_affinity(d, mask, true);
        raw_desc_unlock(desc, flags);
        if (err)
            printk(KERN_WARNING "IRQ%u: set affinity failed(%d).\n", (unsigned)irq, err);
        else if (!(d->common->effective_affinity & online))
            printk(KERN_WARNING "Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
                   NR_CPUS, &d->common->effective_affinity, (unsigned)irq, cpu);
    }
}
