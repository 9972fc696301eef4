// The end of the system: the panic message, the consoles flushed, and the
// boot CPU stopped.
#include <kavro/console.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

extern "C" {
// Stops this CPU for good (arch); on the host the test process ends.
[[noreturn]] void arch_halt();
// Stops the other CPUs (the architecture's SMP code).
void smp_send_stop(void);

[[noreturn]] void panic(const char *fmt, ...)
{
    static char buf[1024];
    static bool in_panic;
    // One CPU reports; a second one (or a nested panic) just stops.
    if (__atomic_exchange_n(&in_panic, true, __ATOMIC_ACQ_REL))
        arch_halt();
    va_list ap;
    va_start(ap, fmt);
    int len = KAVRO_PRINTFN(vscnprintf)(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (len && buf[len - 1] == '\n')
        buf[len - 1] = 0;
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    smp_send_stop();
    printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s ]---\n", buf);
    console_flush();
    arch_halt();
}
}
