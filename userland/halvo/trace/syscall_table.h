// System-call names by number. The tracer counts calls by table index: the
// numbered calls first, then the architecture's private calls (on ARM the
// six numbers from 0xf0001).
#pragma once

struct syscall_table {
    const char *const *names; // by number; null for an unused number
    int count;
    int private_base;         // number of the first private call
    const char *const *private_names;
    int private_count;
};

// The ARM table of the image (0..446 and 0xf0001..0xf0006).
extern const syscall_table syscall_table_arm;
#ifndef __arm__
// The build machine's own table, for host tests.
extern const syscall_table syscall_table_host;
#endif

// The table of the machine this program runs on.
const syscall_table &syscall_table_native();

// Entries in all (453 for ARM).
int syscall_table_size(const syscall_table &t);
// Index of a call number, or -1 outside the table.
int syscall_table_index(const syscall_table &t, long nr);
// Number of the call at an index.
long syscall_table_number_at(const syscall_table &t, int index);
// Name of a call number, or null.
const char *syscall_table_name(const syscall_table &t, long nr);
// Number of a named call, or -1.
long syscall_table_lookup(const syscall_table &t, const char *name);
