// Host shim: spinlocks over the compiler's atomics, so that portable kernel
// code runs with real host threads. Interrupt masking is a flag of the host
// thread, so code may ask whether it runs with interrupts off, and a test
// may send a thread a simulated interrupt (host_raise_irq), which runs at
// once when the thread has interrupts on, else as soon as it turns them
// back on, as on a processor.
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

struct host_irq_state {
    volatile int masked;  // interrupts off on this thread
    volatile int pending; // an interrupt came while they were off
};
inline thread_local host_irq_state host_irq;
// Runs the interrupt that came while interrupts were off (shim.cpp).
void host_irq_replay();

static inline unsigned long arch_local_irq_save()
{
    unsigned long was = (unsigned long)host_irq.masked;
    host_irq.masked = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return was;
}
static inline void arch_local_irq_restore(unsigned long was)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    host_irq.masked = (int)was;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (!was && host_irq.pending)
        host_irq_replay();
}
static inline void arch_local_irq_disable() { arch_local_irq_save(); }
static inline void arch_local_irq_enable() { arch_local_irq_restore(0); }
static inline bool arch_irqs_disabled() { return host_irq.masked; }
static inline void cpu_relax() { sched_yield(); }
