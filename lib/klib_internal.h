// Helpers shared by the library files of this directory only: once-only and
// rate-limited warnings, the fatal stop for broken constant tables, and the
// name of the running command for messages.
//
// The kernel's own rate limiter, warning macros and task records live with
// the log buffer, the bug reporter and the process code; until those are
// linked, these weak hooks stand in for the few facts the library needs.
#pragma once

#include <kavro/compiler.h>
#include <kavro/printk.h>

extern "C" {
// The tick counter (100 Hz). Weak: while no timer code is linked, the
// address is null and time stands still at 0.
extern volatile unsigned long jiffies __attribute__((weak));
// The command name of the running task; weak so that the process code can
// supply the real one.
const char *klib_current_comm();
}

namespace klib {

static inline unsigned long now_ticks() { return &jiffies ? jiffies : 0; }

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
// Deferred freeing after a read-side grace period; weak so that library
// containers work before the grace-period machinery is linked (then objects
// are freed at once, which is right while no lockless reader can exist).
void call_rcu(rcu_head *head, void (*func)(rcu_head *head)) __attribute__((weak));
// The running CPU, for per-CPU reserves; weak until the scheduler supplies it.
unsigned int klib_this_cpu();
// A stack trace for warnings; weak until the unwinder is linked.
void dump_stack() __attribute__((weak));
}

namespace klib {
static inline void defer_free(rcu_head *head, void (*func)(rcu_head *))
{
    if (&call_rcu)
        call_rcu(head, func);
    else
        func(head);
}
static inline void stack_dump()
{
    if (&dump_stack)
        dump_stack();
}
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
