// The running CPU of the host-thread tests: the one each thread says it
// stands for. Weak (host only), because the allocators' CPU view replaces it
// in a test that links them, whatever the order of the libraries.
#include <kavro/mm_cpu.h>
#include <kavro/sched.h>

namespace {
thread_local unsigned int shim_cpu;
}
__attribute__((weak)) void host_set_cpu(unsigned int cpu) { shim_cpu = cpu < NR_CPUS ? cpu : 0; }
extern "C" __attribute__((weak)) unsigned int smp_processor_id(void) { return shim_cpu; }
__attribute__((weak)) unsigned int nr_cpu_ids = NR_CPUS;
