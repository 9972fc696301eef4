// The memory code's CPU masks, for the host-thread tests that do not link
// the allocators: every CPU stays online in their view. Weak (host only),
// because the allocators' masks replace them in a test that links them,
// whatever the order of the libraries.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

__attribute__((weak)) void mm_set_cpu_online(unsigned int, bool) {}
__attribute__((weak)) unsigned int mm_num_online_cpus() { return NR_CPUS; }
