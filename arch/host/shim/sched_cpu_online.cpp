// The online CPUs of the host-thread tests: all of them. An object of its
// own in the host scheduler's library, so that a test with a CPU view of its
// own (or the allocators') gets that one instead.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

bool mm_cpu_online(unsigned int cpu) { return cpu < NR_CPUS; }
