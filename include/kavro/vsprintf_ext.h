// What the printf family asks of other subsystems. The owning subsystems
// fill their slots of one table and install it (vsprintf_set_hooks); until
// then, and for an empty slot, the printer falls back as documented at each
// entry.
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

struct vsprintf_hooks {
    // The loaded module holding `addr` (module loader). Absent: no module
    // suffix after %pS.
    bool (*module_lookup)(unsigned long addr, vsprintf_module_info *info) = nullptr;
    // The name table of %pGp, %pGg or %pGv ('p', 'g', 'v'), ending in a null
    // name. Absent: the value prints in hex.
    const vsprintf_flag_name *(*flag_names)(char kind) = nullptr;
    // Copies a user string of at most `size` bytes, terminated, without
    // faulting; negative when unreadable. Absent: "(efault)".
    long (*user_string)(char *dst, const void *user, size_t size) = nullptr;
    // Whether a kernel address may be read. Absent: every checked pointer is.
    bool (*kernel_readable)(const void *ptr) = nullptr;
    // Prints the object of %pd, %pD, %pg, %pC, %pOF... and %pfw... into `buf`;
    // returns how many format letters after the first it consumed, or -1 when
    // that object kind has no printer. Absent: the pointer prints hashed.
    int (*object_printer)(char *buf, size_t size, const void *obj, const char *fmt) = nullptr;
    // Whether the caller may see real addresses under kptr_restrict 1 (the
    // credentials code). Absent: no.
    bool (*caller_may_see_addresses)() = nullptr;
    // Hard-interrupt, soft-interrupt or NMI context (for %pK). Absent: no.
    bool (*in_irq_context)() = nullptr;
};

// Installs the table (null: none); the printer reads it on each call.
void vsprintf_set_hooks(const vsprintf_hooks *hooks);
