// Running the init-call levels.
#pragma once

#include <kavro/init.h>

extern "C" {
// The level names, "pure" .. "late".
extern const char *const initcall_level_names[8];
// Runs one init call (with "initcall_debug": its start, result and time)
// and repairs what it left wrong; returns its result.
int initcall_run_one(initcall_t fn);
// Runs the early init calls, then levels 0..7 in order; before each
// level the module parameters of that level are applied from a scratch
// copy of `saved` (the unparsed command line).
void do_pre_smp_initcalls();
void do_initcalls(const char *saved);
// The level tables; the linker's unless a test sets others.
extern initcall_t *const *initcall_levels;

// What initcall_run_one asks of other subsystems (weak: absent = none).
int initcall_caller_pid() __attribute__((weak));      // the running task's PID
long long initcall_clock_ns() __attribute__((weak));  // a monotonic clock
int preempt_count_read() __attribute__((weak));
void preempt_count_write(int count) __attribute__((weak));
}
