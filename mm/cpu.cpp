// Which CPU runs the caller, as far as the allocators need to know. On ARM
// the architecture's SMP code says (smp_processor_id); on the host each
// test thread says which CPU it stands for.
#include <kavro/mm_cpu.h>

unsigned int nr_cpu_ids = 1;
static unsigned long cpu_online_bits = 1;

#ifdef KAVRO_HOST
static thread_local unsigned int host_cpu;
void host_set_cpu(unsigned int cpu) { host_cpu = cpu < NR_CPUS ? cpu : 0; }
extern "C" unsigned int smp_processor_id(void) { return host_cpu; }
#endif

unsigned int mm_num_online_cpus() { return (unsigned int)__builtin_popcountl(__atomic_load_n(&cpu_online_bits, __ATOMIC_RELAXED)); }
unsigned int mm_num_present_cpus() { return nr_cpu_ids; }
bool mm_cpu_online(unsigned int cpu) { return cpu < NR_CPUS && (cpu_online_bits >> cpu) & 1; }

void mm_set_cpu_online(unsigned int cpu, bool online)
{
    if (cpu >= NR_CPUS)
        return;
    if (online)
        __atomic_or_fetch(&cpu_online_bits, 1ul << cpu, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&cpu_online_bits, ~(1ul << cpu), __ATOMIC_RELAXED);
}
