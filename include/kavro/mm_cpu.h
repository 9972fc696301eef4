// The least view of the CPUs that the memory allocators need: which CPU runs
// this code, and how many CPUs exist. The boot CPU is 0. On the host the unit
// tests pick the CPU explicitly, so that per-CPU lists can be exercised from
// one thread.
#pragma once

#define NR_CPUS 4

extern "C" {
// The CPU the caller runs on.
unsigned int smp_processor_id(void);
}

// Number of possible CPU ids (1..NR_CPUS) and of CPUs online/present now.
extern unsigned int nr_cpu_ids;
unsigned int mm_num_online_cpus();
unsigned int mm_num_present_cpus();
bool mm_cpu_online(unsigned int cpu);
void mm_set_cpu_online(unsigned int cpu, bool online);

#ifdef KAVRO_HOST
// Host shim: makes the calling thread run "on" the given CPU.
void host_set_cpu(unsigned int cpu);
#endif
