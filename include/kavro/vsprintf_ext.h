// What the printf family asks of other subsystems. Each is a weak
// reference: the owning subsystem defines it when it exists, and until
// then the printer falls back as documented at each entry.
#pragma once

#include <kavro/types.h>

// The record printed by %ptR.
struct rtc_time {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

struct vsprintf_module_info {
    const char *name;
    unsigned long base;
    unsigned long size;
};

// One name of a flag word printed by %pG: the bits of `mask` together.
struct vsprintf_flag_name {
    unsigned long mask;
    const char *name;
};

extern "C" {
// The loaded module holding `addr` (module loader). Absent: no module
// suffix after %pS.
bool vsprintf_module_lookup(unsigned long addr, vsprintf_module_info *info) __attribute__((weak));
// The name table of %pGp, %pGg or %pGv ('p', 'g', 'v'), ending in a null
// name. Absent: the value prints in hex.
const vsprintf_flag_name *vsprintf_flag_names(char kind) __attribute__((weak));
// Copies a user string of at most `size` bytes, terminated, without
// faulting; negative when unreadable. Absent: "(efault)".
long vsprintf_user_string(char *dst, const void *user, size_t size) __attribute__((weak));
// Whether a kernel address may be read. Absent: every checked pointer is.
bool vsprintf_kernel_readable(const void *ptr) __attribute__((weak));
// Prints the object of %pd, %pD, %pg, %pC, %pOF... and %pfw... into `buf`;
// returns how many format letters after the first it consumed, or -1 when
// that object kind has no printer. Absent: the pointer prints hashed.
int vsprintf_object_printer(char *buf, size_t size, const void *obj, const char *fmt) __attribute__((weak));
// Whether the caller may see real addresses under kptr_restrict 1 (the
// credentials code). Absent: no.
bool vsprintf_caller_may_see_addresses() __attribute__((weak));
// Hard-interrupt, soft-interrupt or NMI context (for %pK). Absent: no.
bool vsprintf_in_irq_context() __attribute__((weak));
}
