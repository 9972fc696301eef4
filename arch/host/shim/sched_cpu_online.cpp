// The online CPUs of the host-thread tests: all of them. Weak (host only),
// because a test's own CPU view or the allocators' replaces it, whatever
// the order of the libraries.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

__attribute__((weak)) bool mm_cpu_online(unsigned int cpu) { return cpu < NR_CPUS; }
