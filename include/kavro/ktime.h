// Nanosecond time values and the time records handed to user space.
#pragma once

#include <kavro/types.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_MSEC 1000L
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

struct kernel_old_timeval {
    long tv_sec;
    long tv_usec;
};

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return secs * NSEC_PER_SEC + (s64)nsecs;
}

// Adds without wrapping: a sum past the largest value (or a negative one
// out of two non-negative terms) is "never".
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);

static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);
timespec64 ns_to_timespec64(s64 nsec);
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
static inline s64 timespec64_to_ns(const timespec64 *ts)
{
    if (ts->tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
static inline bool timespec64_valid(const timespec64 *ts)
{
    return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC;
}
