// The memory code's CPU masks, for the host-thread tests that do not link
// the allocators: every CPU stays online in their view. An object of its
// own in the host scheduler's library, so that a test that links the
// allocators gets their masks instead.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

void mm_set_cpu_online(unsigned int, bool) {}
unsigned int mm_num_online_cpus() { return NR_CPUS; }
