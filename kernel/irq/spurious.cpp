// Spurious-interrupt detection: a line that nobody handles is switched off;
// "irqfixup"/"irqpoll" poll the other lines for a misrouted event.
#include <kavro/init.h>
#include <kavro/irqdesc.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/timer.h>

// Decides whether an interrupt line is being raised with nobody to claim it, and keeps such a line
// limping along once it is shut off. note_interrupt receives the handler result for an event,
// keeps running totals in the descriptor, and may ask misrouted_irq to try the other lines. A line
// that fails the count is disabled, and a self-renewing timer then runs its handlers by polling.
// Both scans go through try_one_irq and share one counter, so they never overlap.
int irqfixup;
bool noirqdebug;

namespace {

int irq_poll_active;
unsigned int bogus_reports;
wheel_timer poll_spurious_irq_timer;
bool poll_timer_ready;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
// Top bit of threads_handled_last, marking that a wake-only result is waiting to be judged at the
// next hard interrupt.
constexpr unsigned int SPURIOUS_DEFERRED = 0x80000000u;

void print_handlers(irq_desc *desc)
{
    printk(KERN_ERR "handlers:\n");
    for (irq_action *a = desc->action; a; a = a->next) {
        printk(KERN_ERR "[<%p>] %ps", (void *)a->handler, (void *)a->handler);
        if (a->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %ps", (void *)a->thread_fn, (void *)a->thread_fn);
        printk(KERN_CONT "\n");
    }
}

// Runs the line's handlers under its lock and returns true only if some pass returned exactly
// IRQ_HANDLED; merely waking a thread does not count. With force, a disabled line is run too,
// which the timer needs because its targets have been switched off.
bool try_one_irq(irq_desc *desc, bool force)
{
    irqreturn_t ret = IRQ_NONE;
    arch_spin_lock(&desc->lock);
    // Per-CPU, chained, polled and disabled lines are left alone.
    if (irq_settings_is_per_cpu_devid(desc) || (desc->status_use_accessors & IRQ_PER_CPU) ||
        irq_settings_is_polled(desc) || !desc->action || desc->action->handler == nullptr ||
        (irqd_irq_disabled(&desc->irqd) && !force)) {
        arch_spin_unlock(&desc->lock);
        return false;
    }
    if (irqd_irq_inprogress(&desc->irqd)) {
        // The handlers are already running, so the event is only flagged as pending and the caller
        // gets no credit for it.
        desc->istate |= IRQS_PENDING;
        arch_spin_unlock(&desc->lock);
        return false;
    }
    // While this is set, note_interrupt returns at once, so polled runs do not distort the line's
    // statistics.
    desc->istate |= IRQS_POLL_INPROGRESS;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = IRQ_HANDLED;
    } while ((desc->istate & IRQS_PENDING) && desc->action);
    desc->istate &= ~IRQS_POLL_INPROGRESS;
    arch_spin_unlock(&desc->lock);
    return ret == IRQ_HANDLED;
}

void poll_spurious_irqs(wheel_timer *)
{
    // Only the caller that raises the counter from zero scans; the others skip the loop but must
    // still drop their count below.
    if (__atomic_fetch_add(&irq_poll_active, 1, __ATOMIC_ACQ_REL) == 0) {
        for (int i = irq_get_next_irq(1); i >= 0; i = irq_get_next_irq((unsigned)i + 1)) {
            irq_desc *desc = irq_to_desc((unsigned)i);
            if (desc && (desc->istate & IRQS_SPURIOUS_DISABLED))
                try_one_irq(desc, true);
        }
    }
    __atomic_sub_fetch(&irq_poll_active, 1, __ATOMIC_ACQ_REL);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

void report_bad_irq(irq_desc *desc, irqreturn_t action_ret)
{
    // Bogus values and unhandled lines draw on the same budget of 100 reports.
    if (bogus_reports >= 100)
        return;
    bogus_reports++;
    if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", (int)desc->irqd.irq, action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", (int)desc->irqd.irq);
    print_handlers(desc);
}

int noirqdebug_setup(char *)
{
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}

int irqfixup_setup(char *)
{
    irqfixup = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}

int irqpoll_setup(char *)
{
    // Any nonzero value enables the fixup path, so 2 includes what 1 does.
    irqfixup = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}

} // namespace

__setup("noirqdebug", noirqdebug_setup);
__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);

// Returns true if another line's handler claimed an event. False can also mean that a scan was
// already running and nothing was tried.
bool misrouted_irq(int irq)
{
    bool ok = false;
    if (__atomic_fetch_add(&irq_poll_active, 1, __ATOMIC_ACQ_REL) == 0) {
        for (int i = irq_get_next_irq(1); i >= 0; i = irq_get_next_irq((unsigned)i + 1)) {
            if (i == irq)
                continue;
            irq_desc *desc = irq_to_desc((unsigned)i);
            if (desc && try_one_irq(desc, false))
                ok = true;
        }
    }
    __atomic_sub_fetch(&irq_poll_active, 1, __ATOMIC_ACQ_REL);
    return ok;
}

void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
    if (desc->istate & IRQS_POLL_INPROGRESS || irq_settings_is_polled(desc))
        return;
    unsigned int irq = desc->irqd.irq;
    if (action_ret < 0 || action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        report_bad_irq(desc, action_ret);
        return;
    }

    // Threaded results: compare the threads' handled count once per hard
    // interrupt; an unchanged count is an unhandled event.
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & (int)SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= (int)SPURIOUS_DEFERRED;
                return;
            }
            // Both sides carry the deferred bit, so only the counts differ: with 0x80000005
            // stored, a count of 5 means unhandled and 6 means handled.
            int handled = (int)(__atomic_load_n(&desc->threads_handled, __ATOMIC_ACQUIRE) | SPURIOUS_DEFERRED);
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            desc->threads_handled_last &= ~(int)SPURIOUS_DEFERRED;
        }
    }

    if (action_ret == IRQ_NONE) {
        // A gap of over a tenth of a second restarts the tally at 1, so sparse unhandled events do
        // not add up.
        if (time_after(jiffies, desc->last_unhandled + HZ / 10))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    if (irqfixup) {
        bool poll = irqfixup == 2 && (!desc->action || !(desc->action->flags & 0x1000 /* IRQF_IRQPOLL */));
        if ((action_ret == IRQ_NONE || poll) && misrouted_irq((int)irq)) {
            // Takes back the increment made above, since the event turned out to belong to another
            // line.
            if (action_ret == IRQ_NONE)
                desc->irqs_unhandled--;
        }
    }

    desc->irq_count++;
    if (desc->irq_count < 100000)
        return;
    desc->irq_count = 0;
    // Judged once per 100000 counted events: 99901 unhandled disables the line, 99900 does not.
    if (desc->irqs_unhandled > 99900) {
        report_bad_irq(desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", (int)irq);
        desc->istate |= IRQS_SPURIOUS_DISABLED;
        desc->depth++;
        irq_disable(desc);
        // The timer is set up once, because initialising it again could clobber one already
        // queued.
        if (!poll_timer_ready) {
            poll_timer_ready = true;
            timer_setup(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
        }
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->irqs_unhandled = 0;
}
