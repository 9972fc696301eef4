// Dispatch: from the root controller's entry to the actions of a line.
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/printk.h>
#include <kavro/softirq_hooks.h>

// Carries an interrupt from its number, or from a domain's hardware number, to the descriptor's
// flow handler, and runs the actions chained on the line. The generic_handle functions only find
// the descriptor and call its handle_irq. The actions run from handle_irq_event, which is entered
// and left with the descriptor lock held but drops it while they run. An action that asks for its
// thread has it flagged and woken, and the combined result can go on to the spurious detector.
void (*handle_arch_irq)(pt_regs *regs);
unsigned long irq_err_count;

namespace {
pt_regs *irq_regs[NR_CPUS];
bool warned_enabled;
} // namespace

pt_regs *get_irq_regs() { return irq_regs[smp_processor_id() % NR_CPUS]; }
// Hands back the previous pointer, so a nested entry can restore it on the way out.
pt_regs *set_irq_regs(pt_regs *regs)
{
    pt_regs **slot = &irq_regs[smp_processor_id() % NR_CPUS];
    pt_regs *old = *slot;
    *slot = regs;
    return old;
}

int set_handle_irq(void (*handle_irq)(pt_regs *))
{
    // The first handler stays installed: a later call gets -EBUSY and changes nothing.
    if (handle_arch_irq)
        return -EBUSY;
    handle_arch_irq = handle_irq;
    return 0;
}

void __irq_wake_thread(irq_desc *desc, irq_action *action)
{
    // An exited thread, or one already told to run, needs nothing.
    if (!action->thread)
        return;
    // The fetch-or returns the old flags, so only the caller that turns the bit on goes further.
    // Two interrupts before the thread runs give one wake-up and raise threads_active by one, not
    // two.
    if (__atomic_fetch_or(&action->thread_flags, 1UL << IRQTF_RUNTHREAD, __ATOMIC_ACQ_REL) & (1UL << IRQTF_RUNTHREAD))
        return;
    // The bit and the count are in place before the wake-up, so the thread finds them when it
    // starts to run.
    desc->threads_oneshot |= action->thread_mask;
    __atomic_add_fetch(&desc->threads_active, 1, __ATOMIC_ACQ_REL);
    if (irq_sched().wake_up_process)
        irq_sched().wake_up_process(action->thread);
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = IRQ_NONE;
    unsigned int irq = desc->irqd.irq;
    for (irq_action *action = desc->action; action; action = action->next) {
        bool was_off = arch_irqs_disabled();
        irqreturn_t res = action->handler((int)irq, action->dev_id);
        // The warning is printed once for the whole system, but interrupts are turned off again
        // each time, before the next action runs.
        if (was_off && !arch_irqs_disabled()) {
            if (!warned_enabled) {
                warned_enabled = true;
                printk(KERN_WARNING "irq %u handler %pS enabled interrupts\n", irq, (void *)action->handler);
            }
            arch_local_irq_disable();
        }
        if (res == IRQ_WAKE_THREAD) {
            if (!action->thread_fn) {
                // The warned bit belongs to the action, so each faulty action is reported once.
                if (!(__atomic_fetch_or(&action->thread_flags, 1UL << IRQTF_WARNED, __ATOMIC_RELAXED) &
                      (1UL << IRQTF_WARNED)))
                    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                           (int)irq, action->name);
            } else {
                __irq_wake_thread(desc, action);
            }
            res = IRQ_WAKE_THREAD;
        }
        // Results are ORed, so on a shared line one action that handled the interrupt outweighs
        // others that return IRQ_NONE.
        retval |= res;
    }
    // The interrupt's timing feeds the entropy pool here once there is one.
    if (!noirqdebug && !irq_settings_no_debug(desc))
        note_interrupt(desc, retval);
    return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc)
{
    // Cleared before the actions run: an interrupt that arrives meanwhile can set it again, and
    // the flow handler sees that afterwards.
    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irqd, IRQD_IRQ_INPROGRESS);
    // With the lock dropped, the in-progress flag is what tells another entry on this line that
    // its actions are running.
    arch_spin_unlock(&desc->lock);
    irqreturn_t ret = handle_irq_event_percpu(desc);
    arch_spin_lock(&desc->lock);
    irqd_clear(&desc->irqd, IRQD_IRQ_INPROGRESS);
    return ret;
}

int handle_irq_desc(irq_desc *desc)
{
    if (!desc)
        return -EINVAL;
    desc->handle_irq(desc);
    return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
    irq_desc *desc = nullptr;
    // If no descriptor is stored, desc stays null and handle_irq_desc answers -EINVAL.
    __irq_resolve_mapping(domain, hwirq, &desc);
    return handle_irq_desc(desc);
}

namespace {
const struct {
    unsigned int bit;
    const char *name;
} state_names[] = {
    {IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {IRQS_REPLAY, "IRQS_REPLAY"}, {IRQS_WAITING, "IRQS_WAITING"},
    {IRQS_PENDING, "IRQS_PENDING"},
};
const struct {
    unsigned int bit;
    const char *name;
} settings_names[] = {
    {IRQ_LEVEL, "IRQ_LEVEL"}, {IRQ_PER_CPU, "IRQ_PER_CPU"}, {IRQ_NOPROBE, "IRQ_NOPROBE"},
    {IRQ_NOREQUEST, "IRQ_NOREQUEST"}, {IRQ_NOTHREAD, "IRQ_NOTHREAD"}, {IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
};
} // namespace

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
    printk(KERN_ALERT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", (int)irq, (void *)desc,
           (int)desc->depth, (int)desc->irq_count, (int)desc->irqs_unhandled);
    printk(KERN_ALERT "->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
    printk(KERN_ALERT "->irqd.chip(): %p, %pS\n", (void *)desc->irqd.chip, (void *)desc->irqd.chip);
    printk(KERN_ALERT "->action(): %p\n", (void *)desc->action);
    if (desc->action)
        printk(KERN_ALERT "->action->handler(): %p, %pS\n", (void *)desc->action->handler,
               (void *)desc->action->handler);
    for (const auto &s : settings_names)
        if (desc->status_use_accessors & s.bit)
            printk(KERN_ALERT "%14s set\n", s.name);
    for (const auto &s : state_names)
        if (desc->istate & s.bit)
            printk(KERN_ALERT "%14s set\n", s.name);
}

// New descriptors start with this as their handle_irq, so it runs for a line that no controller
// has set up.
void handle_bad_irq(irq_desc *desc)
{
    unsigned int irq = desc->irqd.irq;
    print_irq_desc(irq, desc);
    desc->kstat_irqs[smp_processor_id() % NR_CPUS]++;
    desc->tot_count++;
    // Acknowledged by counting it: the chip of a bad line is unknown.
    irq_err_count++;
}

irqreturn_t no_action(int, void *) { return IRQ_NONE; }
