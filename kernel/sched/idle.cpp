// The idle loop each CPU's idle task runs while its run queue is empty.
#include <kavro/init.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

extern "C" {
// Halts until the next interrupt and re-enables interrupts.
void arch_cpu_idle(void);
// Stops the CPU that went offline; does not return.
[[noreturn]] void arch_cpu_idle_dead(void);
void cpuhp_report_idle_dead(void);
void flush_smp_call_function_queue(void);
}
// The architecture has no work of its own around the halt; read-copy-update
// hears of every halt, so that a halted CPU does not hold up a grace period.

// 1: poll instead of halting ("nohlt"); "hlt" clears it.
int cpu_idle_force_poll;

namespace {

int cpu_idle_poll_setup(char *)
{
    cpu_idle_force_poll = 1;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

int cpu_idle_nopoll_setup(char *)
{
    cpu_idle_force_poll = 0;
    return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

void cpu_idle_poll()
{
    rcu_idle_enter();
    local_irq_enable();
    while (!need_resched() && __atomic_load_n(&cpu_idle_force_poll, __ATOMIC_RELAXED))
        cpu_relax();
    rcu_idle_exit();
}

void default_idle_call()
{
    rcu_idle_enter();
    arch_cpu_idle(); // returns with interrupts enabled
    rcu_idle_exit();
}

void do_idle()
{
    while (!need_resched()) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        local_irq_disable();
        if (!mm_cpu_online(smp_processor_id())) {
            cpuhp_report_idle_dead();
            arch_cpu_idle_dead();
        }
        if (__atomic_load_n(&cpu_idle_force_poll, __ATOMIC_RELAXED)) {
            cpu_idle_poll();
        } else if (need_resched()) {
            // A wake-up came in before the halt: do not sleep.
            local_irq_enable();
        } else {
            default_idle_call();
        }
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    flush_smp_call_function_queue();
    schedule_idle();
}

} // namespace

extern "C" [[noreturn]] void cpu_startup_entry(void)
{
    current->flags |= PF_IDLE;
    for (;;)
        do_idle();
}
