// The CPUs that take tasks, for the host-thread tests without the run
// queues. An object of its own in the host scheduler's library, so that a
// test that links the run queues gets theirs instead.
#include <kavro/sched.h>

unsigned long cpu_active_mask_bits = (1ul << NR_CPUS) - 1;
void set_cpu_active(unsigned int cpu, bool active)
{
    if (cpu >= NR_CPUS)
        return;
    if (active)
        __atomic_or_fetch(&cpu_active_mask_bits, 1ul << cpu, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&cpu_active_mask_bits, ~(1ul << cpu), __ATOMIC_RELAXED);
}
