// The interrupt exception's hand-off to the root controller, and the
// controller set-up of the start-up sequence.
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/of_irq.h>

#include <kavro/softirq_hooks.h>

#include <asm/ptrace.h>

extern "C" {

// Called by the IRQ vector with the saved registers.
void arm_handle_irq(pt_regs *regs)
{
    // The tick asks whose mode it interrupted.
    pt_regs *old = set_irq_regs(regs);
    if (irq_sched().irq_enter)
        irq_sched().irq_enter();
    if (handle_arch_irq)
        handle_arch_irq(regs);
    // Runs the soft interrupts the handlers raised.
    if (irq_sched().irq_exit)
        irq_sched().irq_exit();
    set_irq_regs(old);
}

void init_IRQ()
{
    irqchip_init();
    if (!handle_arch_irq)
        panic("No interrupt controller found.");
}

} // extern "C"

bool irq_from_user_mode(void)
{
    pt_regs *r = get_irq_regs();
    return r && user_mode(r);
}
