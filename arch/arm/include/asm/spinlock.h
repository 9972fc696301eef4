// ARM ticket spinlock and local interrupt masking.
#pragma once

#include <stdint.h>

// Grants the lock in order of arrival: locking draws a number from the high half of one word and
// waits until the low half reaches it, and unlocking advances the low half. Equal halves mean
// free. The interrupt helpers act on the calling CPU only, and the lock functions do not call
// them, so a caller that needs both combines them.
struct arch_spinlock_t {
    // Low half: the ticket being served; high half: the next ticket.
    volatile uint32_t slock;
};

#define __ARCH_SPIN_LOCK_UNLOCKED { 0 }

static inline void arch_spin_lock(arch_spinlock_t *l)
{
    // From 0x00020001 the caller draws ticket 2, leaves 0x00030001 and waits until the low half
    // reads 2.
    uint32_t old = __atomic_fetch_add(&l->slock, 1u << 16, __ATOMIC_ACQUIRE);
    uint16_t ticket = (uint16_t)(old >> 16);
    while ((uint16_t)__atomic_load_n(&l->slock, __ATOMIC_ACQUIRE) != ticket)
        __asm__ __volatile__("wfe" ::: "memory");
}

static inline bool arch_spin_trylock(arch_spinlock_t *l)
{
    uint32_t old = __atomic_load_n(&l->slock, __ATOMIC_RELAXED);
    if ((old >> 16) != (old & 0xffff))
        return false;
    return __atomic_compare_exchange_n(&l->slock, &old, old + (1u << 16), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void arch_spin_unlock(arch_spinlock_t *l)
{
    // Only the owner changes the low half; the increment must not carry
    // into the next-ticket half.
    uint32_t v = __atomic_load_n(&l->slock, __ATOMIC_RELAXED);
    uint32_t next;
    // Arriving CPUs may add to the high half meanwhile, and a plain store could lose their
    // tickets. From 0x0000ffff the result is 0, free again.
    do {
        next = (v & 0xffff0000u) | ((v + 1) & 0xffffu);
    } while (!__atomic_compare_exchange_n(&l->slock, &v, next, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    // The barrier completes the store before the event wakes CPUs waiting in wfe.
    __asm__ __volatile__("dsb ishst\n\tsev" ::: "memory");
}

static inline bool arch_spin_is_locked(const arch_spinlock_t *l)
{
    uint32_t v = l->slock;
    return (v >> 16) != (v & 0xffff);
}

static inline unsigned long arch_local_irq_save()
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, cpsr\n\tcpsid i" : "=r"(flags) : : "memory", "cc");
    return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    // Restores the saved mask instead of enabling outright, so an inner pair leaves interrupts off
    // for the outer one.
    __asm__ __volatile__("msr cpsr_c, %0" : : "r"(flags) : "memory", "cc");
}

static inline void arch_local_irq_disable() { __asm__ __volatile__("cpsid i" ::: "memory", "cc"); }
static inline void arch_local_irq_enable() { __asm__ __volatile__("cpsie i" ::: "memory", "cc"); }

static inline bool arch_irqs_disabled()
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, cpsr" : "=r"(flags));
    return flags & 0x80;
}

static inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }
