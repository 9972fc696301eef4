// The running CPU of the host-thread tests: the one each thread says it
// stands for. An object of its own in the host scheduler's library, so that
// a test that links the allocators' CPU view gets that one instead.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

namespace {
thread_local unsigned int shim_cpu;
}
void host_set_cpu(unsigned int cpu) { shim_cpu = cpu < NR_CPUS ? cpu : 0; }
extern "C" unsigned int smp_processor_id(void) { return shim_cpu; }
unsigned int nr_cpu_ids = NR_CPUS;
