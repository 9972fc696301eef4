// The shared helpers of lib/klib_internal.h.
#include "klib_internal.h"

namespace klib {

bool ratelimit_allow(ratelimit *rs, const char *site)
{
    unsigned long now = now_ticks();
    if (!rs->started) {
        rs->started = true;
        rs->begin = now;
    }
    // The unsigned difference stays right when the tick counter wraps. Suppressed messages are
    // reported only when a later call opens a new window.
    if (now - rs->begin >= ratelimit_interval) {
        if (rs->missed)
            printk(KERN_WARNING "%s: %u callbacks suppressed\n", site, rs->missed);
        rs->begin = now;
        rs->printed = 0;
        rs->missed = 0;
    }
    if (rs->printed < ratelimit_burst) {
        rs->printed++;
        return true;
    }
    rs->missed++;
    return false;
}

} // namespace klib

void klib_fatal(const char *what)
{
    printk(KERN_EMERG "kernel BUG: %s\n", what);
    __builtin_trap();
}

#include <kavro/slab.h>

namespace klib {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
    va_list copy;
    // The list is walked twice, first to measure and then to print, and a va_list cannot be reused
    // after vsnprintf has consumed it.
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return nullptr;
    // The extra byte is for the closing NUL; the caller owns the result.
    char *p = (char *)kmalloc((size_t)len + 1, gfp);
    if (!p)
        return nullptr;
    vsnprintf(p, (size_t)len + 1, fmt, args);
    return p;
}

} // namespace klib
