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

// Every address in the table counts as a trap site (the architecture has
// no test of its own), and a warning reports its location line.

// The taint word: one bit per row of the letter table.
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_FLAGS_COUNT 18
// add_taint's second argument: whether lock debugging may stay on.
#define LOCKDEP_STILL_OK true
#define LOCKDEP_NOW_UNRELIABLE false

// "CPU: ... PID: ... Comm: ..." and the machine name.
void dump_stack_header_print(const char *log_lvl, int cpu, int pid, const char *comm, const char *taint);
extern const char *dump_stack_arch_desc;
// The calling task's kernel stack (the architecture's trap code).
extern "C" void dump_stack(void);

// Copies the first "GNU" note of type 3 (1..20 bytes) into build_id[20]
// (zero-filled) and returns its length; -EINVAL when there is none or the
// notes run past `size`.
int build_id_note_read(const void *notes, size_t size, u8 *build_id);

// The sysctls of the warning path and its counter ("warn_count", read
// only).
extern int panic_on_warn;
extern int warn_limit;
extern int warn_count;
// A taint whose bit is in this mask panics (0: none).
extern unsigned long panic_on_taint;

void add_taint(unsigned int flag, bool lockdep_ok);
bool test_taint(unsigned int flag);
unsigned long get_taint(void);
// "Not tainted", or "Tainted: " and one letter per row; a shared buffer.
const char *print_tainted(void);
// After a warning: panics with panic_on_warn, else counts it against
// warn_limit.
void check_panic_on_warn(const char *origin);

// Where and who runs, for the report headers (the scheduler sets it once
// tasks exist; until then a report shows CPU 0, PID 0 "swapper").
struct report_task_info {
    int cpu;
    int pid;
    const char *comm;
};
void report_task_info_set(void (*fn)(report_task_info *info));

// The warning report: "------------[ cut here ]------------", the WARNING
// line with the source position and the caller, the message `fmt` (may be
// null), the CPU and taint header and the end marker; then the W taint
// and the check above.
void __warn_printf(const char *file, int line, unsigned int taint, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same without a message.
void __warn(const char *file, int line, unsigned int taint);
}

// WARN(cond, fmt, ...) and WARN_ON(cond): report when `cond` holds and
// give its truth; the _ONCE forms report the first time only.
#define WARN(cond, ...)                                                       \
    ({                                                                        \
        bool __warn_cond = !!(cond);                                          \
        if (__builtin_expect(__warn_cond, 0))                                 \
            __warn_printf(__FILE__, __LINE__, TAINT_WARN, __VA_ARGS__);       \
        __warn_cond;                                                          \
    })
#define WARN_ON(cond)                                                         \
    ({                                                                        \
        bool __warn_cond = !!(cond);                                          \
        if (__builtin_expect(__warn_cond, 0))                                 \
            __warn(__FILE__, __LINE__, TAINT_WARN);                           \
        __warn_cond;                                                          \
    })
#define WARN_ONCE(cond, ...)                                                  \
    ({                                                                        \
        static bool __warned;                                                 \
        bool __warn_cond = !!(cond);                                          \
        if (__builtin_expect(__warn_cond, 0) && !__atomic_exchange_n(&__warned, true, __ATOMIC_RELAXED)) \
            __warn_printf(__FILE__, __LINE__, TAINT_WARN, __VA_ARGS__);       \
        __warn_cond;                                                          \
    })
#define WARN_ON_ONCE(cond)                                                    \
    ({                                                                        \
        static bool __warned;                                                 \
        bool __warn_cond = !!(cond);                                          \
        if (__builtin_expect(__warn_cond, 0) && !__atomic_exchange_n(&__warned, true, __ATOMIC_RELAXED)) \
            __warn(__FILE__, __LINE__, TAINT_WARN);                           \
        __warn_cond;                                                          \
    })
