// What the CPU hot-plug core calls in the rest of the kernel, for the
// host-thread tests that leave that out: their CPUs run no tasks, timers or
// interrupts of the left-out code, so the dying and dead steps of those
// have nothing to do. An object of its own in the host scheduler's library.
#include <kavro/sched.h>

extern "C" {
void __cpu_die(unsigned int) {}
int sched_cpu_dying(unsigned int) { return 0; }
void irq_migrate_all_off_this_cpu(void) {}
}
int hrtimers_prepare_cpu(unsigned int) { return 0; }
int hrtimers_cpu_dying(unsigned int) { return 0; }
int timers_prepare_cpu(unsigned int) { return 0; }
int timers_dead_cpu(unsigned int) { return 0; }
