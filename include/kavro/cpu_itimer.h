// The CPU-time interval timers of a process: ITIMER_VIRTUAL counts the
// process's user time and sends SIGVTALRM, ITIMER_PROF its user and system
// time and sends SIGPROF. Each holds what is left until it expires and the
// interval it is loaded with again, in nanoseconds of CPU time. The rules
// here are plain arithmetic (tested on the host); the process code charges
// them from the tick.
#pragma once

#include <kavro/types.h>

// (the host build's tests take the C library's values)
#ifndef KAVRO_HOST
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif

struct cpu_itimer {
    u64 left; // 0: disarmed
    u64 incr; // 0: expires once
};

// The user's itimerval with 32-bit fields: interval, then value.
struct itimerval32 {
    s32 interval_sec, interval_usec;
    s32 value_sec, value_usec;
};

extern "C" {
// Whether the fields are a valid setting (no negative seconds, 0..999999
// microseconds).
bool itimerval32_valid(const itimerval32 *v);
// Microseconds to nanoseconds and back; a value under a microsecond still
// shows as one, so that an armed timer never reads as disarmed.
u64 timeval32_to_ns(s32 sec, s32 usec);
void ns_to_timeval32(u64 ns, s32 *sec, s32 *usec);
// Arms (value 0: disarms) from the user's setting.
void cpu_itimer_set(cpu_itimer *t, const itimerval32 *v);
// The user's reading of the timer.
void cpu_itimer_get(const cpu_itimer *t, itimerval32 *v);
// Charges `ns` of CPU time: true when the timer expired. An interval timer
// is loaded again with its interval less the time that ran past the
// expiry (expiring once however late the charge came); a one-shot timer
// is disarmed.
bool cpu_itimer_charge(cpu_itimer *t, u64 ns);
}
