// Host shim: spinlocks over the compiler's atomics, so that portable kernel
// code runs with real host threads. Interrupt masking masks nothing (no
// interrupt reaches a test thread), but each thread keeps its mask state so
// that code may ask whether it runs with interrupts off.
#pragma once

#include <sched.h>
#include <stdint.h>

struct arch_spinlock_t {
    uint32_t slock;
};

#define __ARCH_SPIN_LOCK_UNLOCKED { 0 }

static inline void arch_spin_lock(arch_spinlock_t *l)
{
    while (__atomic_exchange_n(&l->slock, 1u, __ATOMIC_ACQUIRE))
        sched_yield();
}

static inline bool arch_spin_trylock(arch_spinlock_t *l)
{
    return !__atomic_exchange_n(&l->slock, 1u, __ATOMIC_ACQUIRE);
}

static inline void arch_spin_unlock(arch_spinlock_t *l) { __atomic_store_n(&l->slock, 0u, __ATOMIC_RELEASE); }
static inline bool arch_spin_is_locked(const arch_spinlock_t *l) { return __atomic_load_n(&l->slock, __ATOMIC_RELAXED); }

inline thread_local bool host_irqs_masked;

static inline unsigned long arch_local_irq_save()
{
    unsigned long flags = host_irqs_masked;
    host_irqs_masked = true;
    return flags;
}
static inline void arch_local_irq_restore(unsigned long flags) { host_irqs_masked = flags != 0; }
static inline void arch_local_irq_disable() { host_irqs_masked = true; }
static inline void arch_local_irq_enable() { host_irqs_masked = false; }
static inline bool arch_irqs_disabled() { return host_irqs_masked; }
static inline void cpu_relax() { sched_yield(); }
