// Cross-CPU calls: a function run on other CPUs from their inter-processor
// interrupt. Each CPU has a lock-free queue of call records; the sender
// raises the IPI only when it found the queue empty.
#pragma once

#include <kavro/types.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

// Record flags: the lock bit (held while the record is queued or running)
// and the type in the upper bits.
#define CSD_FLAG_LOCK 0x01u
#define CSD_TYPE_ASYNC 0x00u
#define CSD_TYPE_SYNC 0x10u
#define CSD_TYPE_IRQ_WORK 0x20u
#define CSD_TYPE_TTWU 0x30u
#define CSD_TYPE_MASK 0x30u

struct call_single_data {
    call_single_data *next;
    unsigned int flags;
    smp_call_func_t func;
    void *info;
};

extern "C" {
// Runs func(info) on `cpu`: here directly with interrupts masked, on another
// online CPU through its queue. With `wait` the caller spins until the call
// has run. 0, or -ENXIO for an offline or invalid CPU (nothing runs).
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// The same for every online CPU of `mask` but the caller.
void smp_call_function_many(unsigned long mask, smp_call_func_t func, void *info, bool wait);
// Every online CPU but the caller.
void smp_call_function(smp_call_func_t func, void *info, int wait);
// Every online CPU, the caller included (its own call with interrupts off).
void on_each_cpu(smp_call_func_t func, void *info, int wait);
// Every online CPU of `mask` for which cond_func(cpu, info) holds (all when
// null), the caller included.
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           unsigned long mask);
// One CPU of `mask`: the caller's when it is in it, else the first online
// one. 0 or -ENXIO.
int smp_call_function_any(unsigned long mask, smp_call_func_t func, void *info, int wait);
// Runs func(arg) in a work item bound to `cpu` (the physical flag is
// accepted; CPUs are not virtualised here) and waits for it: its result,
// or -ENXIO for an offline CPU.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *arg, bool phys);
// Makes every idle CPU but the caller leave its idle loop.
void wake_up_all_idle_cpus(void);
// Queues a record the caller owns (its lock bit set by this call). 0, -EBUSY
// while the record is still in use, -ENXIO for an offline CPU.
int smp_call_function_single_async(int cpu, call_single_data *csd);
// Runs this CPU's queue: synchronous records first (function, then unlock),
// then asynchronous ones (unlock, then function), then interrupt work and
// remote wake-ups, each group in arrival order.
void flush_smp_call_function_queue(void);
// The function-call IPI's handler.
void generic_smp_call_function_interrupt(void);
// An empty call on every other CPU, waited for.
void kick_all_cpus_sync(void);

// The architecture's IPIs (a function-call interrupt to one CPU, or to a
// mask of CPUs).
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(unsigned long mask);
}
