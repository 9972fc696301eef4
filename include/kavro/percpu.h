// Per-CPU variables: one copy per CPU, reached through the CPU's offset.
#pragma once

#include <kavro/gfp.h>
#include <kavro/mm_cpu.h>
#include <kavro/types.h>

// Added to a per-CPU pointer to reach a CPU's copy.
extern unsigned long __per_cpu_offset[NR_CPUS];

#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())

#define PCPU_MIN_UNIT_SIZE (32u << 10)
#define PCPU_MIN_ALLOC_SIZE 4u
#define PERCPU_MODULE_RESERVE (8u << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (20u << 10)
#define PERCPU_DYNAMIC_RESERVE (28u << 10)

extern "C" {
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
}
// Allocation from the reserved part of the first chunk (module data).
void *__alloc_reserved_percpu(size_t size, size_t align);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))

// Start-up: the static per-CPU section [start, start + size) is copied
// into every CPU's unit of the first chunk. 0 or a negative error.
int pcpu_setup_areas(const void *static_start, size_t static_size);
// Boot parameter "percpu_alloc".
int percpu_alloc_setup(const char *arg);
// Bytes of the unit: the same in every chunk.
size_t pcpu_unit_size();
