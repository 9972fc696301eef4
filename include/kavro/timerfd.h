// The timer descriptor: its flags, records and the period arithmetic.
#pragma once

#include <kavro/fs.h>
#include <kavro/ktime.h>
#include <kavro/types.h>

#define TFD_TIMER_ABSTIME (1 << 0)
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#define TFD_CLOEXEC O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK
#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)

#ifndef CLOCK_REALTIME_ALARM
#define CLOCK_REALTIME_ALARM 8
#endif
#ifndef CLOCK_BOOTTIME_ALARM
#define CLOCK_BOOTTIME_ALARM 9
#endif

struct timerfd_spec {
    s64 sec;
    s64 nsec;
};
struct timerfd_itimerspec {
    timerfd_spec interval;
    timerfd_spec value;
};

extern "C" {
// Expirations of a timer due at `expires` with period `interval` (0: a
// single shot) seen at `now`, and the next due time in *next.
u64 timerfd_expirations(ktime_t expires, ktime_t now, ktime_t interval, ktime_t *next);
long sys_timerfd_create(long clockid, long flags, long, long, long, long);
long sys_timerfd_settime(long ufd, long flags, long utmr, long otmr, long, long);
long sys_timerfd_settime64(long ufd, long flags, long utmr, long otmr, long, long);
long sys_timerfd_gettime(long ufd, long otmr, long, long, long, long);
long sys_timerfd_gettime64(long ufd, long otmr, long, long, long, long);
}
