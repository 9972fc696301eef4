// Free-running counters that time keeping reads; one is selected by rating.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

// Every slot starts empty: a table names only the slots it fills.
struct clocksource_record {
    u64 (*read)(clocksource_record *cs) = nullptr;
    u64 mask = 0;
    u32 mult = 0;
    u32 shift = 0;
    u64 max_idle_ns = 0;
    u32 maxadj = 0;
    u32 uncertainty_margin = 0;
    u64 max_cycles = 0;
    const char *name = nullptr;
    list_head list = {};
    int rating = 0;
    int id = 0;
    int vdso_clock_mode = 0;
    unsigned long flags = 0;
    int (*enable)(clocksource_record *cs) = nullptr;
    void (*disable)(clocksource_record *cs) = nullptr;
    void (*suspend)(clocksource_record *cs) = nullptr;
    void (*resume)(clocksource_record *cs) = nullptr;
    void (*mark_unstable)(clocksource_record *cs) = nullptr;
    void (*tick_stable)(clocksource_record *cs) = nullptr;
    void *owner = nullptr;
};

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))
#define VDSO_CLOCKMODE_NONE 0
#define VDSO_CLOCKMODE_ARCHTIMER 1
#define VDSO_CLOCKMODE_MAX 2
#define WATCHDOG_MAX_SKEW (100 * 1000 * 1000 / 4) // not used: no watchdog in this build

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);
void __clocksource_update_freq_scale(clocksource_record *cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource_record *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(clocksource_record *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
static inline int clocksource_register_khz(clocksource_record *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
int clocksource_unregister(clocksource_record *cs);
void clocksource_change_rating(clocksource_record *cs, int rating);
// The selected source's name, and a forced selection by name (the sysfs
// and boot-parameter override). 0, or -EINVAL for a bad name.
const char *clocksource_current_name();
int clocksource_override(const char *name);
// Boot parameters "clocksource=" and "clock=".
int boot_override_clocksource(const char *str);
int boot_override_clock(const char *str);
// Lets the selection consider sources that need high resolution only.
void clocksource_set_hres_active(bool on);
void clocksource_select_now();
// Called once boot reaches the file-system init level.
int clocksource_done_booting();
// The registered names, space separated, newline ended (the sysfs file).
int clocksource_available(char *buf, int len);

// The tick-based source and its refined copy.
extern clocksource_record clocksource_jiffies;
clocksource_record *clocksource_default_clock();
int init_jiffies_clocksource();
int register_refined_jiffies(long clock_tick_rate);
