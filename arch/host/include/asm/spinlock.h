// Host shim: spinlocks over the compiler's atomics, so that portable kernel
// code runs with real host threads; interrupt masking does nothing.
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

static inline unsigned long arch_local_irq_save() { return 0; }
static inline void arch_local_irq_restore(unsigned long) {}
static inline void arch_local_irq_disable() {}
static inline void arch_local_irq_enable() {}
static inline bool arch_irqs_disabled() { return false; }
static inline void cpu_relax() { sched_yield(); }
