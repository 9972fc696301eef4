// Running the init-call levels.
#pragma once

#include <kavro/init.h>

extern "C" {
// The level names, "pure" .. "late".
extern const char *const initcall_level_names[8];
// Runs one init call (with "initcall_debug": its start, result and time)
// and repairs what it left wrong; returns its result.
int initcall_run_one(initcall_t fn);
void initcall_run_range(initcall_t *begin, initcall_t *end);
// Runs levels 0..7 in order, level i being [levels[i], levels[i + 1]);
// before each level the module parameters of that level are applied from
// a scratch copy of `saved` (the unparsed command line).
void do_initcall_levels(initcall_t *const *levels, const char *saved);

// What initcall_run_one asks of other subsystems (weak: absent = none).
int initcall_caller_pid() __attribute__((weak));      // the running task's PID
long long initcall_clock_ns() __attribute__((weak));  // a monotonic clock
int preempt_count_read() __attribute__((weak));
void preempt_count_write(int count) __attribute__((weak));
}
