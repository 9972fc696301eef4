// Reference counts: atomic, and refusing to move once they reached zero
// or would overflow, so that a use after the last put cannot bring an
// object back to life.
#pragma once

#include <kavro/compiler.h>
#include <kavro/printk.h>

struct kref {
    int refcount;
};

#define KREF_INIT(n) {(n)}

static inline void kref_init(kref *k) { __atomic_store_n(&k->refcount, 1, __ATOMIC_RELAXED); }
static inline unsigned int kref_read(const kref *k) { return (unsigned int)__atomic_load_n(&k->refcount, __ATOMIC_RELAXED); }

static inline void kref_get(kref *k)
{
    int old = __atomic_fetch_add(&k->refcount, 1, __ATOMIC_RELAXED);
    if (unlikely(old <= 0 || old == __INT_MAX__)) {
        // Saturate: the object leaks instead of being freed twice.
        __atomic_store_n(&k->refcount, __INT_MAX__ / 2, __ATOMIC_RELAXED);
        printk(KERN_WARNING "refcount_t: %s; use-after-free.\n", old <= 0 ? "addition on 0" : "saturated");
    }
}

// Takes a reference unless the count is already zero.
static inline bool kref_get_unless_zero(kref *k)
{
    int old = __atomic_load_n(&k->refcount, __ATOMIC_RELAXED);
    do {
        if (old <= 0)
            return false;
    } while (!__atomic_compare_exchange_n(&k->refcount, &old, old + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return true;
}

// Drops a reference; the last one calls release and returns true.
static inline bool kref_put(kref *k, void (*release)(kref *k))
{
    int old = __atomic_fetch_sub(&k->refcount, 1, __ATOMIC_RELEASE);
    if (old == 1) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        release(k);
        return true;
    }
    if (unlikely(old <= 0)) {
        __atomic_store_n(&k->refcount, __INT_MAX__ / 2, __ATOMIC_RELAXED);
        printk(KERN_WARNING "refcount_t: underflow; use-after-free.\n");
    }
    return false;
}
