// The NTP discipline of the system clock and the time-adjust record.
#pragma once

#include <kavro/types.h>

#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
// The status bits a caller cannot set.
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK)

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// The time-adjust record with 64-bit fields; the system-call layer copies
// the user's layout in and out of it.
struct kernel_timex {
    unsigned int modes;
    s64 offset;
    s64 freq;
    s64 maxerror;
    s64 esterror;
    int status;
    s64 constant;
    s64 precision;
    s64 tolerance;
    s64 time_sec;
    s64 time_usec;
    s64 tick;
    s64 ppsfreq, jitter;
    int shift;
    s64 stabil, jitcnt, calcnt, errcnt, stbcnt;
    int tai;
};

struct ntp_state {
    unsigned long tick_usec;
    u64 tick_length;
    u64 tick_length_base;
    int time_state;
    int time_status;
    s64 time_offset;
    long time_constant;
    long time_maxerror;
    long time_esterror;
    s64 time_freq;
    s64 time_reftime;
    long time_adjust;
    s64 ntp_tick_adj;
    s64 ntp_next_leap_sec;
};

// Resets the NTP state to its boot values.
void ntp_init();
const ntp_state *ntp_get_state();
u64 ntp_tick_length();
// Once per second of time-keeping time: the leap-second state machine and
// the phase adjustment. Returns the leap step in seconds (-1, 0 or 1).
int second_overflow(s64 secs);
// The adjtimex core; `now_sec`/`now_nsec` is the real time, `tai` the TAI
// offset (updated in place). Returns the clock state.
int __do_adjtimex(kernel_timex *txc, s64 now_sec, long now_nsec, s32 *tai);
// The locked form used by the system calls: -EINVAL/-EPERM style errors.
int do_adjtimex(kernel_timex *txc);
// Boot parameter "ntp_tick_adj=".
int ntp_tick_adj_setup(const char *str);
