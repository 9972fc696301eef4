// The system clocks: monotonic, real time, boot time, TAI and raw.
#pragma once

#include <kavro/clocksource.h>
#include <kavro/ktime.h>

enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2, TK_OFFS_MAX = 3 };

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

ktime_t ktime_get();
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw();
static inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
u64 ktime_get_resolution_ns();
void getboottime64(timespec64 *ts);
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_boot_fast_ns();
u64 ktime_get_real_fast_ns();
u64 random_get_entropy_fallback();
int do_settimeofday64(const timespec64 *ts);
// Sets the TAI offset (from the NTP code, under the time-keeping lock).
void timekeeping_set_tai_offset_locked(s32 tai);
s32 timekeeping_get_tai_offset();

struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    unsigned int clock_was_set_seq;
    u8 cs_was_changed_seq;
};
void ktime_get_snapshot(system_time_snapshot *snap);

extern "C" void timekeeping_init();
// Advances the clocks by what the clock source counted since the last
// update (each tick, on the CPU that keeps jiffies).
void update_wall_time();
// Called with the new source by the clock-source selection.
int timekeeping_notify(clocksource_record *cs);
clocksource_record *timekeeping_current_clocksource();
// Advances jiffies by ticks and updates the clocks (the tick duty).
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
// Notifier for each update (the paravirtual clock users).
struct notifier_block;
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);
void timekeeping_inject_sleeptime64(const timespec64 *delta);
// Signalled when the real-time offsets moved (hrtimers re-evaluate).
void clock_was_set();

// sched_clock: a fast nanosecond clock from a narrow counter.
extern "C" unsigned long long sched_clock();
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
void generic_sched_clock_init();
