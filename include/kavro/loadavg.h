// The system load average (fixed point, 11 fraction bits: 1.0 = 2048).
#pragma once

#define FSHIFT 11
#define FIXED_1 (1ul << FSHIFT)
#define LOAD_FREQ (5 * 100 + 1) // 5 s plus one tick, at 100 Hz
#define EXP_1 1884ul
#define EXP_5 2014ul
#define EXP_15 2037ul
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern unsigned long avenrun[3];
extern long calc_load_tasks;
// The time (jiffies) of the next global update.
extern unsigned long calc_load_update;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
// A CPU's sample: the change of its contribution since the last one.
long calc_load_fold_active(long nr_running, long nr_uninterruptible, long *prev_contrib);
// The global update at time `now`: nothing before 10 ticks after the update
// time, then every average moves on (missed periods at once).
void calc_global_load_at(unsigned long now);
extern "C" void calc_global_load(void);
// The three averages plus a rounding offset, shifted left by `shift`.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
