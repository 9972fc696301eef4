// BUG and WARN sites: one record per trap instruction, and the report the
// undefined-instruction handler asks for.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

#define BUGFLAG_WARNING 0x1
#define BUGFLAG_ONCE 0x2
#define BUGFLAG_DONE 0x4
#define BUGFLAG_NO_CUT_HERE 0x8

struct bug_entry {
    unsigned long bug_addr; // the trap instruction
    const char *file;
    u16 line;
    u16 flags;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(bug_entry) == 12, "a bug record is 12 bytes");
#endif

// A loaded module's "__bug_table".
struct module_bug_table {
    const char *name;
    bug_entry *begin, *end;
    list_head list;
};

enum bug_trap_type { BUG_TRAP_TYPE_NONE = 0, BUG_TRAP_TYPE_WARN = 1, BUG_TRAP_TYPE_BUG = 2 };

extern "C" {
// The kernel's own table; the linker's unless a test sets another.
extern bug_entry *bug_table_begin, *bug_table_end;
void module_bug_finalize(module_bug_table *mod);
void module_bug_cleanup(module_bug_table *mod);
// Clears the "already reported" mark of every once-only site.
void bug_once_flags_reset();
const bug_entry *find_bug(unsigned long addr);
bug_trap_type bug_report_trap(unsigned long addr);

// The architecture's test that `addr` holds the trap instruction, and the
// warning report (registers and stack trace); absent: every address
// counts, and the warning report is the location line only.
bool is_valid_bugaddr(unsigned long addr) __attribute__((weak));
void warn_report_details(const char *file, unsigned line, unsigned long addr) __attribute__((weak));

// "CPU: ... PID: ... Comm: ..." and the machine name.
void dump_stack_header_print(const char *log_lvl, int cpu, int pid, const char *comm, const char *taint);
extern const char *dump_stack_arch_desc;

// Copies the first "GNU" note of type 3 (1..20 bytes) into build_id[20]
// (zero-filled) and returns its length; -EINVAL when there is none or the
// notes run past `size`.
int build_id_note_read(const void *notes, size_t size, u8 *build_id);
}
