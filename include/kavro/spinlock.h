// Spinlocks. Without kernel preemption a spinlock only has to keep other
// CPUs out; the _irq/_irqsave forms also mask interrupts on this CPU.
#pragma once

#include <asm/spinlock.h>

// Wraps the architecture's lock and offers plain, interrupt-masking and scope-bound ways to hold
// it. The masking forms turn interrupts off before they take the lock and release it before
// turning them back on; otherwise a handler on this CPU could spin on a lock that its own CPU
// holds. Each acquire must be matched by the release of the same form.
struct spinlock_t {
    arch_spinlock_t raw;
};

#define __SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

static inline void spin_lock_init(spinlock_t *l) { l->raw = arch_spinlock_t __ARCH_SPIN_LOCK_UNLOCKED; }
static inline void spin_lock(spinlock_t *l) { arch_spin_lock(&l->raw); }
static inline bool spin_trylock(spinlock_t *l) { return arch_spin_trylock(&l->raw); }
static inline void spin_unlock(spinlock_t *l) { arch_spin_unlock(&l->raw); }
static inline bool spin_is_locked(const spinlock_t *l) { return arch_spin_is_locked(&l->raw); }

static inline void spin_lock_irq(spinlock_t *l)
{
    arch_local_irq_disable();
    arch_spin_lock(&l->raw);
}

static inline void spin_unlock_irq(spinlock_t *l)
{
    arch_spin_unlock(&l->raw);
    // Enables interrupts whatever their state was before the lock, so a caller that may already
    // have them masked needs the irqsave form.
    arch_local_irq_enable();
}

// A macro because it assigns to the caller's flags variable.
#define spin_lock_irqsave(l, flags)            \
    do {                                       \
        (flags) = arch_local_irq_save();       \
        arch_spin_lock(&(l)->raw);             \
    } while (0)

static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    arch_spin_unlock(&l->raw);
    arch_local_irq_restore(flags);
}

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()

// Holds a spinlock for a scope.
class spin_guard {
public:
    explicit spin_guard(spinlock_t *l) : l_(l) { spin_lock(l_); }
    ~spin_guard() { spin_unlock(l_); }
    // A copied guard would unlock the same lock twice.
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;

private:
    spinlock_t *l_;
};
