// Chip set-up, line start-up and shut-down, and the flow handlers that talk
// to the controller around the actions.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>

namespace {

// Connects interrupt lines to their controllers: it installs chips and flow handlers, switches
// lines on and off, and runs the actions when an interrupt arrives. A flow handler acknowledges,
// masks or ends the interrupt in the order its kind of line needs and hands over to the action
// code in between. The descriptor lock guards the shared state, where the disabled and masked
// flags record what the chip was last told and IRQS_PENDING remembers an event that could not be
// handled. A chip has to be set before a real flow handler is accepted. The parent functions at
// the end pass an operation one level up a stack of controllers.
void noop(irq_data *) {}
unsigned int noop_ret(irq_data *) { return 0; }
// An acknowledge that reaches the placeholder chip means that an interrupt came in on a line
// nobody set up, so the descriptor is printed.
void ack_bad(irq_data *d)
{
    irq_desc *desc = irq_to_desc(d->irq);
    if (desc)
        print_irq_desc(d->irq, desc);
}

// Returns with the lock held, or null with nothing locked and flags left unset; callers have to
// test the result before unlocking.
irq_desc *lock_desc(unsigned int irq, unsigned long *flags)
{
    irq_desc *desc = irq_to_desc(irq);
    if (desc)
        raw_desc_lock(desc, flags);
    return desc;
}

// Runs f on the descriptor of irq with its lock held; -EINVAL without one.
template <class F> int with_locked_desc(unsigned int irq, F f)
{
    unsigned long flags;
    irq_desc *desc = lock_desc(irq, &flags);
    if (!desc)
        return -EINVAL;
    int ret = f(desc);
    raw_desc_unlock(desc, flags);
    return ret;
}

// The chained handler's placeholder action.
irqreturn_t bad_chained_irq(int irq, void *)
{
    printk(KERN_WARNING "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}
// One object stands in for the action of each chained line. It makes desc->action non-null, and
// its handler merely reports if something calls it.
irq_action chained_action = {bad_chained_irq, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0,
                             "chained-irq", nullptr};

// Called with the descriptor lock held and returns with it held, but may drop it on the way.
// Without a poll the line is simply busy, and the answer is no.
bool irq_check_poll(irq_desc *desc)
{
    if (!(desc->istate & IRQS_POLL_INPROGRESS))
        return false;
    // Another CPU polls the line: wait for it.
    printk(KERN_WARNING "irq poll in progress on cpu %d for irq %d\n", (int)smp_processor_id(), (int)desc->irqd.irq);
    // The lock is released in each round because the polling CPU needs it to finish. The
    // descriptor can change meanwhile, which is why the flow handlers look at the action and the
    // disabled flag after this check.
    while (desc->istate & IRQS_POLL_INPROGRESS) {
        arch_spin_unlock(&desc->lock);
        cpu_relax();
        arch_spin_lock(&desc->lock);
    }
    return !irqd_irq_inprogress(&desc->irqd);
}

// A line that is neither being handled nor armed for wake-up may run at once. Otherwise only the
// end of a poll on another CPU can still allow it.
bool irq_may_run(irq_desc *desc)
{
    unsigned int mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;
    if (!(desc->icommon.state_use_accessors & mask))
        return true;
    return irq_check_poll(desc);
}

void kstat_incr_irqs_this_cpu(irq_desc *desc)
{
    // The per-CPU slot and the line's total go up together. The total is shared by all CPUs, so
    // the per-CPU flow handlers below count in their own slot only.
    desc->kstat_irqs[smp_processor_id() % NR_CPUS]++;
    desc->tot_count++;
}

void mask_ack_irq(irq_desc *desc)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    // A combined operation is preferred and is issued even if the line is already masked, because
    // the acknowledge is still due. The separate path masks first, so the line cannot fire again
    // between the two steps.
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irqd);
        irqd_set(&desc->irqd, IRQD_IRQ_MASKED);
    } else {
        mask_irq(desc);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irqd);
    }
}

void cond_unmask_irq(irq_desc *desc)
{
    // The line stays masked if a handler disabled it meanwhile or if one-shot threads are still
    // outstanding; opening it then would let the interrupt in before the threads have dealt with
    // the device.
    if (!irqd_irq_disabled(&desc->irqd) && irqd_irq_masked(&desc->irqd) && !desc->threads_oneshot)
        unmask_irq(desc);
}

void cond_unmask_eoi_irq(irq_desc *desc, irq_chip_ops_record *chip)
{
    // Without one-shot the line was not masked for the handler, so ending the interrupt is enough.
    if (!(desc->istate & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irqd);
        return;
    }
    // With one-shot there are three outcomes. If no thread is outstanding, the interrupt is ended
    // and the line opened. If threads remain, it is ended but stays masked. With
    // IRQCHIP_EOI_THREADED in that last case, the end is held back as well.
    if (!irqd_irq_disabled(&desc->irqd) && irqd_irq_masked(&desc->irqd) && !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irqd);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irqd);
    }
}

} // namespace

// Stands for "no chip set" and is recognised by its address. It has no mask or unmask operation,
// so mask_irq leaves the masked flag alone for such a line.
irq_chip_ops_record no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

// For lines that need no controller access. Unlike no_irq_chip it counts as a real chip: flow
// handlers are accepted, acknowledges are silent and the masked flag is kept up to date.
irq_chip_ops_record dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

int irq_set_chip(unsigned int irq, irq_chip_ops_record *chip)
{
    return with_locked_desc(irq, [&](irq_desc *desc) {
        // A null chip becomes the placeholder, so other code can follow the chip pointer without
        // testing it.
        desc->irqd.chip = chip ? chip : &no_irq_chip;
        return 0;
    });
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    return with_locked_desc(irq, [&](irq_desc *desc) {
        desc->icommon.handler_data = data;
        return 0;
    });
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    return with_locked_desc(irq, [&](irq_desc *desc) {
        desc->irqd.chip_data = data;
        return 0;
    });
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    return with_locked_desc(irq, [&](irq_desc *desc) { return __irq_set_trigger(desc, type); });
}

irq_data *irq_get_irq_data(unsigned int irq)
{
    // Looked up without the descriptor lock; the result points into the descriptor itself.
    irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irqd : nullptr;
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    irq_desc *desc = lock_desc(irq, &flags);
    if (!desc)
        return;
    // A null handler means taking the current one away, which is allowed without a chip.
    if (!handle) {
        handle = handle_bad_irq;
    } else if (desc->irqd.chip == &no_irq_chip) {
        // A flow handler needs a chip.
        raw_desc_unlock(desc, flags);
        WARN(1, "no chip for irq %u\n", irq);
        return;
    }
    // Removing the handler also quiets the line: it is masked and acknowledged if there is a chip,
    // flagged disabled, and given depth 1, the same depth irq_shutdown leaves.
    if (handle == handle_bad_irq) {
        if (desc->irqd.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(&desc->irqd, IRQD_IRQ_DISABLED);
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    // The handler has to be in place before irq_startup below, since the interrupt may arrive as
    // soon as the line is open.
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        // Chained lines are started at once and never requested.
        desc->status_use_accessors |= IRQ_NOREQUEST | IRQ_NOPROBE | IRQ_NOTHREAD;
        desc->action = &chained_action;
        irq_startup(desc, true, true);
    }
    raw_desc_unlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    // The data goes in first because the second call starts the line, and the handler may then run
    // at once and look for it.
    irq_set_handler_data(irq, data);
    __irq_set_handler(irq, handle, 1, nullptr);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip_ops_record *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    // The order matters: while the line still has no_irq_chip, __irq_set_handler refuses the
    // handler with a warning.
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    irq_desc *desc = lock_desc(irq, &flags);
    if (!desc)
        return;
    const unsigned int settings_mask = 0x3fff00 | IRQ_TYPE_SENSE_MASK;
    // Bits are cleared before they are set, so a bit named in both arguments ends up set. Bits
    // outside the mask are ignored.
    desc->status_use_accessors &= ~(unsigned)(clr & settings_mask);
    desc->status_use_accessors |= (unsigned)(set & settings_mask);
    irq_data *d = &desc->irqd;
    // These irqd flags mirror the descriptor's settings and are rebuilt from them below. Running
    // state such as disabled, masked or in progress is not in the list and survives.
    irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
    if (desc->status_use_accessors & IRQ_NO_BALANCING)
        irqd_set(d, IRQD_NO_BALANCING);
    if (desc->status_use_accessors & IRQ_PER_CPU)
        irqd_set(d, IRQD_PER_CPU);
    if (desc->status_use_accessors & IRQ_MOVE_PCNTXT)
        irqd_set(d, IRQD_MOVE_PCNTXT);
    if (desc->status_use_accessors & IRQ_LEVEL)
        irqd_set(d, IRQD_LEVEL);
    unsigned trigger = desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
    if (!trigger)
        trigger = irqd_get_trigger_type(d);
    irqd_set(d, trigger & IRQD_TRIGGER_MASK);
    raw_desc_unlock(desc, flags);
}

int irq_set_percpu_devid(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // The line starts out closed on all CPUs; each one is let in by irq_percpu_enable.
    desc->percpu_enabled = 0;
    irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
    return 0;
}

int irq_set_parent(int irq, int parent_irq)
{
    unsigned long flags;
    irq_desc *desc = lock_desc((unsigned)irq, &flags);
    if (!desc)
        return -EINVAL;
    desc->parent_irq = parent_irq;
    raw_desc_unlock(desc, flags);
    return 0;
}

// Line state changes (descriptor lock held).

void mask_irq(irq_desc *desc)
{
    // Spares the controller a second access.
    if (irqd_irq_masked(&desc->irqd))
        return;
    // The flag changes only along with a real chip call. A chip without the operation leaves the
    // line recorded as open, which it is.
    if (desc->irqd.chip->irq_mask) {
        desc->irqd.chip->irq_mask(&desc->irqd);
        irqd_set(&desc->irqd, IRQD_IRQ_MASKED);
    }
}

void unmask_irq(irq_desc *desc)
{
    // Mirrors mask_irq: the chip is called only if the flag says that the line is closed.
    if (!irqd_irq_masked(&desc->irqd))
        return;
    if (desc->irqd.chip->irq_unmask) {
        desc->irqd.chip->irq_unmask(&desc->irqd);
        irqd_clear(&desc->irqd, IRQD_IRQ_MASKED);
    }
}

void irq_enable(irq_desc *desc)
{
    // An enabled line may still be masked, so only that is undone.
    if (!irqd_irq_disabled(&desc->irqd)) {
        unmask_irq(desc);
        return;
    }
    irqd_clear(&desc->irqd, IRQD_IRQ_DISABLED);
    if (desc->irqd.chip->irq_enable) {
        // The chip's own enable is taken to open the line as well, so the masked flag is cleared
        // without a call to irq_unmask.
        desc->irqd.chip->irq_enable(&desc->irqd);
        irqd_clear(&desc->irqd, IRQD_IRQ_MASKED);
    } else {
        unmask_irq(desc);
    }
}

void irq_disable(irq_desc *desc)
{
    // Nothing is done for a line already disabled; nesting is not counted here.
    if (irqd_irq_disabled(&desc->irqd))
        return;
    irqd_set(&desc->irqd, IRQD_IRQ_DISABLED);
    // A chip that can disable does so now, and IRQ_DISABLE_UNLAZY forces an immediate mask. In the
    // remaining case only the flag is set. If an edge then arrives, handle_edge_irq sees the flag,
    // notes the event as pending and masks the line.
    if (desc->irqd.chip->irq_disable) {
        desc->irqd.chip->irq_disable(&desc->irqd);
        irqd_set(&desc->irqd, IRQD_IRQ_MASKED);
    } else if (desc->status_use_accessors & IRQ_DISABLE_UNLAZY) {
        mask_irq(desc);
    }
    // Otherwise lazy: the line is masked when an event arrives.
}

void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
    // The disabled and masked flags describe the whole line, so they are left alone here. What
    // differs between CPUs is kept in the bitmap.
    if (desc->irqd.chip->irq_enable)
        desc->irqd.chip->irq_enable(&desc->irqd);
    else if (desc->irqd.chip->irq_unmask)
        desc->irqd.chip->irq_unmask(&desc->irqd);
    // One bit for each CPU: CPU 2 adds 0x4. The number has to stay below the width of an unsigned
    // long.
    desc->percpu_enabled |= 1UL << cpu;
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irqd.chip->irq_disable)
        desc->irqd.chip->irq_disable(&desc->irqd);
    else if (desc->irqd.chip->irq_mask)
        desc->irqd.chip->irq_mask(&desc->irqd);
    // The counterpart for one CPU: with 0x5 in the map, disabling CPU 2 leaves 0x1.
    desc->percpu_enabled &= ~(1UL << cpu);
}

int irq_startup(irq_desc *desc, bool resend, bool force)
{
    irq_data *d = &desc->irqd;
    int ret = 0;
    desc->depth = 0;
    // A line that was started before needs only its enable undone; the chip's start-up runs again
    // only after irq_shutdown has cleared the started flag.
    if (d->common->state_use_accessors & IRQD_IRQ_STARTED) {
        irq_enable(desc);
    } else {
        irqd_set(d, IRQD_IRQ_STARTED | IRQD_ACTIVATED);
        if (d->chip->irq_startup) {
            ret = (int)d->chip->irq_startup(d);
            // The chip's start-up leaves the line enabled and open, so both flags are brought into
            // line with that.
            irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
        } else {
            irq_enable(desc);
        }
    }
    (void)resend;
    (void)force;
    return ret;
}

void irq_shutdown(irq_desc *desc)
{
    irq_data *d = &desc->irqd;
    // A line that is not started is left as it is, so a second call does nothing.
    if (d->common->state_use_accessors & IRQD_IRQ_STARTED) {
        desc->depth = 1;
        if (d->chip->irq_shutdown) {
            d->chip->irq_shutdown(d);
            irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
        } else {
            irq_disable(desc);
        }
        // Cleared last; it makes the next irq_startup take the full path again.
        irqd_clear(d, IRQD_IRQ_STARTED);
    }
}

// Flow handlers.

void handle_simple_irq(irq_desc *desc)
{
    // This flow makes no chip call of its own, so it suits lines whose controller work is done
    // elsewhere.
    arch_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || irqd_irq_disabled(&desc->irqd)) {
        // The event cannot be delivered now, so it is remembered in the descriptor instead of
        // being lost.
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
out:
    arch_spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc)
{
    arch_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || irqd_irq_disabled(&desc->irqd)) {
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    // Cleared before the handlers run, so that an event arriving meanwhile can set it anew.
    desc->istate &= ~IRQS_PENDING;
    // With this flag set the lock can be dropped around the handlers: another CPU that enters sees
    // the flag in irq_may_run and backs off.
    irqd_set(&desc->irqd, IRQD_IRQ_INPROGRESS);
    arch_spin_unlock(&desc->lock);
    {
        // Not counted towards the spurious logic.
        for (irq_action *a = desc->action; a; a = a->next)
            a->handler((int)desc->irqd.irq, a->dev_id);
    }
    arch_spin_lock(&desc->lock);
    irqd_clear(&desc->irqd, IRQD_IRQ_INPROGRESS);
out:
    arch_spin_unlock(&desc->lock);
}

void handle_level_irq(irq_desc *desc)
{
    arch_spin_lock(&desc->lock);
    // A level line stays asserted until its device has been served. It is closed before anything
    // else, or it would interrupt again as soon as interrupts are allowed.
    mask_ack_irq(desc);
    if (!irq_may_run(desc))
        goto out;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    // Leaving here skips the unmask, so a line without a taker stays closed and cannot storm.
    if (!desc->action || irqd_irq_disabled(&desc->irqd)) {
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
    // By now the handlers have had their chance to quiet the device, so the line can be opened
    // again.
    cond_unmask_irq(desc);
out:
    arch_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(irq_desc *desc)
{
    // The chip has to provide irq_eoi, since this flow calls it without a test for null.
    irq_chip_ops_record *chip = desc->irqd.chip;
    arch_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!desc->action || irqd_irq_disabled(&desc->irqd)) {
        desc->istate |= IRQS_PENDING;
        // This is where a lazily disabled line really gets closed.
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // With one-shot the line is closed before the handlers run, and cond_unmask_eoi_irq decides
    // whether it opens again.
    if (desc->istate & IRQS_ONESHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    cond_unmask_eoi_irq(desc, chip);
    arch_spin_unlock(&desc->lock);
    return;
out:
    // The interrupt was not handled but is still ended, unless the chip wants that only for
    // handled ones.
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irqd);
    arch_spin_unlock(&desc->lock);
}

void handle_fasteoi_nmi(irq_desc *desc)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    irq_action *action = desc->action;
    // No lock is taken: an NMI can interrupt the very code that holds it, and spinning would then
    // never end. Only the first action is called.
    kstat_incr_irqs_this_cpu(desc);
    if (action)
        action->handler((int)desc->irqd.irq, action->dev_id);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irqd);
}

void handle_edge_irq(irq_desc *desc)
{
    arch_spin_lock(&desc->lock);
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_may_run(desc)) {
        // Another CPU is usually in the loop below for this line. Setting the flag hands the new
        // edge to that loop, and the mask keeps further edges away until it gets there.
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        goto out;
    }
    if (irqd_irq_disabled(&desc->irqd) || !desc->action) {
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // Acknowledged before the handlers run, so that an edge arriving during them is latched as a
    // new one.
    if (desc->irqd.chip->irq_ack)
        desc->irqd.chip->irq_ack(&desc->irqd);
    do {
        // Checked in each round, because the action can be removed while the handlers run.
        if (!desc->action) {
            mask_irq(desc);
            goto out;
        }
        // An edge that came while the handler ran was masked: replay it.
        if ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irqd) &&
            irqd_irq_masked(&desc->irqd))
            unmask_irq(desc);
        // Say CPU 0 is here when CPU 1 takes a second edge: CPU 1 sets pending, masks and leaves.
        // CPU 0 then finds the flag, opens the line and goes round again. The loop ends only
        // because this call clears the pending flag.
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irqd));
out:
    arch_spin_unlock(&desc->lock);
}

void handle_percpu_irq(irq_desc *desc)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    // No lock and no in-progress flag: several CPUs may be in here for the same line at once, each
    // touching its own slot.
    desc->kstat_irqs[smp_processor_id() % NR_CPUS]++;
    if (chip->irq_ack)
        chip->irq_ack(&desc->irqd);
    handle_irq_event_percpu(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irqd);
}

void handle_percpu_devid_irq(irq_desc *desc)
{
    irq_chip_ops_record *chip = desc->irqd.chip;
    irq_action *action = desc->action;
    unsigned int irq = desc->irqd.irq;
    unsigned int cpu = smp_processor_id();
    desc->kstat_irqs[cpu % NR_CPUS]++;
    if (chip->irq_ack)
        chip->irq_ack(&desc->irqd);
    // The action runs only on CPUs that were let in through irq_percpu_enable.
    if (action && (desc->percpu_enabled & (1UL << cpu))) {
        // Each CPU has its own dev_id: its copy in the per-CPU data.
        void *dev_id = action->percpu_dev_id;
        action->handler((int)irq, dev_id ? (char *)dev_id + __per_cpu_offset[cpu] : dev_id);
    } else {
        // A single flag for all lines and CPUs, so this message appears once at most.
        static bool reported;
        bool enabled = desc->percpu_enabled & (1UL << cpu);
        // The CPU was let in but there is no action, so the line is closed on this CPU to stop it
        // from firing again.
        if (enabled)
            irq_percpu_disable(desc, cpu);
        if (!reported) {
            reported = true;
            printk(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
        }
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irqd);
}

void handle_nested_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    unsigned long flags;
    // The lock is taken with interrupts saved, unlike in the other flow handlers, as this one is
    // called by number from a parent's thread.
    raw_desc_lock(desc, &flags);
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    irq_action *action = desc->action;
    if (!action || irqd_irq_disabled(&desc->irqd)) {
        desc->istate |= IRQS_PENDING;
        raw_desc_unlock(desc, flags);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // Marks the line busy while the actions run without the lock.
    irqd_set(&desc->irqd, IRQD_IRQ_INPROGRESS);
    raw_desc_unlock(desc, flags);
    irqreturn_t ret = IRQ_NONE;
    // Only thread functions are called, directly in the caller's context; the hard handlers are
    // passed over. The results are or-ed together, and an action without a thread function adds
    // IRQ_NONE.
    for (; action; action = action->next)
        ret |= action->thread_fn ? action->thread_fn((int)irq, action->dev_id) : IRQ_NONE;
    if (!noirqdebug)
        note_interrupt(desc, ret);
    raw_desc_lock(desc, &flags);
    irqd_clear(&desc->irqd, IRQD_IRQ_INPROGRESS);
    raw_desc_unlock(desc, flags);
}

// Parent forwarding for hierarchical domains.
#define PARENT_VOID(slot)                                                  \
    void irq_chip_##slot##_parent(irq_data *data)                          \
    {                                                                      \
        data = data->parent_data;                                          \
        if (data && data->chip->irq_##slot)                                \
            data->chip->irq_##slot(data);                                  \
    }
// Each line defines one function, here irq_chip_enable_parent, which calls irq_enable of the next
// level up. A missing parent or operation is passed over silently, and the masked and disabled
// flags are not touched.
PARENT_VOID(enable)
PARENT_VOID(disable)
PARENT_VOID(ack)
PARENT_VOID(mask)
PARENT_VOID(mask_ack)
PARENT_VOID(unmask)
PARENT_VOID(eoi)

int irq_chip_set_affinity_parent(irq_data *data, cpumask_word dest, bool force)
{
    // Unlike the void forwarders, those that return a value report a missing parent or operation
    // as -ENOSYS.
    data = data->parent_data;
    return data && data->chip->irq_set_affinity ? data->chip->irq_set_affinity(data, dest, force) : -ENOSYS;
}
int irq_chip_set_type_parent(irq_data *data, unsigned int type)
{
    data = data->parent_data;
    return data && data->chip->irq_set_type ? data->chip->irq_set_type(data, type) : -ENOSYS;
}
int irq_chip_retrigger_hierarchy(irq_data *data)
{
    // Goes up as many levels as needed and stops at the first chip that can retrigger. The result
    // 0 means that none could.
    for (data = data->parent_data; data; data = data->parent_data)
        if (data->chip && data->chip->irq_retrigger)
            return data->chip->irq_retrigger(data);
    return 0;
}
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info)
{
    data = data->parent_data;
    return data && data->chip->irq_set_vcpu_affinity ? data->chip->irq_set_vcpu_affinity(data, vcpu_info) : -ENOSYS;
}
int irq_chip_set_wake_parent(irq_data *data, unsigned int on)
{
    data = data->parent_data;
    if (!data)
        return -ENOSYS;
    // Such a chip needs no wake set-up, so the request counts as done; -ENOSYS would make the
    // caller fail.
    if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    return data->chip->irq_set_wake ? data->chip->irq_set_wake(data, on) : -ENOSYS;
}
int irq_chip_request_resources_parent(irq_data *data)
{
    data = data->parent_data;
    return data && data->chip->irq_request_resources ? data->chip->irq_request_resources(data) : -ENOSYS;
}
void irq_chip_release_resources_parent(irq_data *data)
{
    // Releasing has no result, so a parent without the operation is simply skipped.
    data = data->parent_data;
    if (data && data->chip->irq_release_resources)
        data->chip->irq_release_resources(data);
}
int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state)
{
    // On -ENOSYS the caller's state variable is left unwritten.
    data = data->parent_data;
    return data && data->chip->irq_get_irqchip_state ? data->chip->irq_get_irqchip_state(data, which, state) : -ENOSYS;
}
int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val)
{
    data = data->parent_data;
    return data && data->chip->irq_set_irqchip_state ? data->chip->irq_set_irqchip_state(data, which, val) : -ENOSYS;
}
