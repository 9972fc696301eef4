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

}

// What initcall_run_one asks of the scheduler, which installs it when it
// starts. Without it the caller counts as PID 1, the calls take no time and
// the preemption count is not checked.
struct initcall_env {
    int (*caller_pid)();      // the running task's PID
    long long (*clock_ns)();  // a monotonic clock
    int (*preempt_count_read)();
    void (*preempt_count_write)(int count);
};
void initcall_env_install(const initcall_env *env);
