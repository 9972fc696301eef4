// Helpers shared by the library files of this directory only: once-only and
// rate-limited warnings, the fatal stop for broken constant tables, and the
// name of the running command for messages.
//
// The few facts of the running kernel that the library needs (the tick
// counter, the running task's command name, the running CPU) come from
// time keeping and the scheduler; the host shim and test kernels without
// a scheduler define their own.
#pragma once

#include <kavro/compiler.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>

extern "C" {
// The command name of the running task.
const char *klib_current_comm();
}

namespace klib {

static inline unsigned long now_ticks() { return jiffies; }

// The common limit: at most 10 messages per site in any 5 seconds.
struct ratelimit {
    unsigned long begin;
    unsigned int printed;
    unsigned int missed;
    bool started;
};

static constexpr unsigned long ratelimit_interval = 5 * 100;
static constexpr unsigned int ratelimit_burst = 10;

// True when the caller may print now.
bool ratelimit_allow(ratelimit *rs, const char *site);

} // namespace klib

#define klib_printk_ratelimited(fmt, ...)                     \
    do {                                                      \
        static klib::ratelimit _rs;                           \
        if (klib::ratelimit_allow(&_rs, __func__))                      \
            printk(fmt, ##__VA_ARGS__);                       \
    } while (0)

// Once per site: the warning line, then the condition's value is returned.
#define klib_warn_once(cond, fmt, ...)                                  \
    ({                                                                  \
        static bool _warned;                                            \
        bool _c = !!(cond);                                             \
        if (unlikely(_c) && !_warned) {                                 \
            _warned = true;                                             \
            printk(KERN_WARNING "WARNING: " fmt, ##__VA_ARGS__);        \
        }                                                               \
        _c;                                                             \
    })

#define klib_warn(cond, fmt, ...)                                       \
    ({                                                                  \
        bool _c = !!(cond);                                             \
        if (unlikely(_c))                                               \
            printk(KERN_WARNING "WARNING: " fmt, ##__VA_ARGS__);        \
        _c;                                                             \
    })

// A constant table of the kernel is broken: nothing sane can follow.
[[noreturn]] void klib_fatal(const char *what);

#include <kavro/types.h>
extern "C" {
// The running CPU, for per-CPU reserves.
unsigned int klib_this_cpu();
}

namespace klib {
// Frees after a read-side grace period. Read-copy-update is not built yet:
// objects are freed at once (call_rcu here once it is).
static inline void defer_free(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
// The stack trace of a warning, once there is an unwinder.
static inline void stack_dump() {}
} // namespace klib

// The formatted-print routines: the C library's on the host, the kernel's
// own printf family on ARM.
#include <stdarg.h>
#include <stddef.h>
#ifdef KAVRO_HOST
#include <stdio.h>
#else
extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...);
#endif

#include <kavro/gfp.h>
namespace klib {
// A newly allocated string from a format; none when memory is short.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
} // namespace klib
