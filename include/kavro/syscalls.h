// The system-call table the entry code dispatches through.
#pragma once

#include <kavro/types.h>

#define NR_syscalls 452

typedef long (*syscall_fn_t)(long, long, long, long, long, long);

extern "C" {
// Entry n serves number n; the numbers without an implementation point at
// sys_ni_syscall, which answers -ENOSYS.
extern const syscall_fn_t sys_call_table[NR_syscalls];
long sys_ni_syscall(long, long, long, long, long, long);
}

// The name of number n ("" for an unused slot, nullptr beyond the table).
const char *syscall_name(unsigned int nr);
// Whether number n has an implementation slot (not the common entry by
// construction).
bool syscall_is_ni_slot(unsigned int nr);
// Dispatches number nr with its six arguments as the entry code does:
// numbers of the table through it, everything else -ENOSYS (the ARM-private
// range is the architecture's).
long syscall_dispatch(unsigned long nr, long a0, long a1, long a2, long a3, long a4, long a5);
