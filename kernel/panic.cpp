// The end of the system: the panic message, the consoles flushed, the
// other CPUs stopped, and after the `panic` delay the machine restarted
// (with no delay the boot CPU stops).
#include <kavro/console.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

namespace {
u64 read_counter()
{
    u32 lo, hi;
    __asm__ volatile("isb\n\tmrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return (u64)hi << 32 | lo;
}
} // namespace

extern "C" {
// Stops this CPU for good (arch); on the host the test process ends.
[[noreturn]] void arch_halt();
// Stops the other CPUs (the architecture's SMP code).
void smp_send_stop(void);
[[noreturn]] void psci_system_reset();

// The `panic` setting: seconds before the reboot after a panic (0: stay
// stopped). `panic_on_oops`: an oops panics instead of ending the task.
int panic_timeout = 1;
int panic_on_oops = 1;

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
    int timeout = panic_timeout;
    if (timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..\n", timeout);
        console_flush();
        // Interrupts are off: the delay counts the generic timer directly.
        u32 freq;
        __asm__ volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(freq));
        u64 start = read_counter(), wait = (u64)freq * (u64)timeout;
        while (freq && read_counter() - start < wait)
            ;
    }
    printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s ]---\n", buf);
    console_flush();
    if (timeout != 0)
        psci_system_reset();
    arch_halt();
}
}
