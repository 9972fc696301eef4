// The tick counter and the conversions between ticks and other units.
#pragma once

#include <kavro/ktime.h>
#include <kavro/types.h>

#define HZ 100
#define USER_HZ 100
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TICK_USEC (USEC_PER_SEC / HZ)
#define MAX_JIFFY_OFFSET ((long)((~0UL >> 1) - 1))
// Starts five minutes before the 32-bit wrap so that wrap bugs show early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

extern "C" {
extern volatile u64 jiffies_64;
}
// The low word of jiffies_64 (the counter most code compares against).
#define jiffies ((unsigned long)jiffies_64)

u64 get_jiffies_64();

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
static inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
void jiffies_to_timespec64(unsigned long j, timespec64 *value);
unsigned long timespec64_to_jiffies(const timespec64 *value);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);

struct tm_k {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon;
    long tm_year;
    int tm_wday, tm_yday;
};
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec);
void time64_to_tm(s64 totalsecs, int offset, tm_k *result);

// Rounding of tick expiries to whole seconds (timers that need not be
// exact fire together).
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
