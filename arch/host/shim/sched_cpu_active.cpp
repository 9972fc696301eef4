// The CPUs that take tasks, for the host-thread tests without the run
// queues. Weak (host only), because the run queues' own replace them in a
// test that links them, whatever the order of the libraries.
#include <kavro/sched.h>

__attribute__((weak)) unsigned long cpu_active_mask_bits = (1ul << NR_CPUS) - 1;
__attribute__((weak)) void set_cpu_active(unsigned int cpu, bool active)
{
    if (cpu >= NR_CPUS)
        return;
    if (active)
        __atomic_or_fetch(&cpu_active_mask_bits, 1ul << cpu, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&cpu_active_mask_bits, ~(1ul << cpu), __ATOMIC_RELAXED);
}
