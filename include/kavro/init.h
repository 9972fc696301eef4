// Start-up registration: boot parameters and init-call levels.
//
// A boot parameter is a {name, handler, early flag} record placed in the
// section "kavro_setup"; the start-up sequence matches the command line
// against them (the early records in the early pass). An init call is a
// function pointer placed in the section of its level; the first kernel
// thread runs the levels in order.
#pragma once

#include <kavro/types.h>

typedef int (*initcall_t)();

// Handler of a boot parameter: gets the text after the name; returns
// non-zero when it accepted the value.
struct boot_param_record {
    const char *str;
    int (*setup_func)(char *);
    u32 early;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(boot_param_record) == 12, "a boot-parameter record is 12 bytes");
#endif

#define KAVRO_CONCAT_(a, b) a##b
#define KAVRO_CONCAT(a, b) KAVRO_CONCAT_(a, b)

#define __setup_param(str, unique_id, fn, early)                                            \
    static const char KAVRO_CONCAT(__setup_str_, unique_id)[] = str;                      \
    static const boot_param_record KAVRO_CONCAT(__setup_, unique_id)                      \
        __attribute__((used, section("kavro_setup"), aligned(4))) = {                     \
            KAVRO_CONCAT(__setup_str_, unique_id), fn, early}

// A parameter of the main pass; `str` ends in '=' when it takes a value.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
// A parameter of the early pass.
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const boot_param_record __start_kavro_setup[], __stop_kavro_setup[];
}

// Init calls. Levels: 0 pure, 1 core, 2 postcore, 3 arch, 4 subsys, 5 fs,
// 6 device, 7 late; "early" runs before them, "console" at console set-up.
#define __define_initcall(fn, sec)                                                          \
    static initcall_t KAVRO_CONCAT(__initcall_, fn)                                        \
        __attribute__((used, section(sec), aligned(4))) = fn

#define early_initcall(fn) __define_initcall(fn, ".initcallearly.init")
#define pure_initcall(fn) __define_initcall(fn, ".initcall0.init")
#define core_initcall(fn) __define_initcall(fn, ".initcall1.init")
#define postcore_initcall(fn) __define_initcall(fn, ".initcall2.init")
#define arch_initcall(fn) __define_initcall(fn, ".initcall3.init")
#define subsys_initcall(fn) __define_initcall(fn, ".initcall4.init")
#define fs_initcall(fn) __define_initcall(fn, ".initcall5.init")
#define rootfs_initcall(fn) __define_initcall(fn, ".initcall5.init.rootfs")
#define device_initcall(fn) __define_initcall(fn, ".initcall6.init")
#define late_initcall(fn) __define_initcall(fn, ".initcall7.init")
#define console_initcall(fn) __define_initcall(fn, ".con_initcall.init")
#define module_init(fn) device_initcall(fn)

extern "C" {
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];

// The command line as the device tree gave it (1024 bytes), the unparsed
// copy kept for /proc and the per-level module-parameter passes.
#define COMMAND_LINE_SIZE 1024
extern char boot_cmdline[COMMAND_LINE_SIZE];
extern char *saved_cmdline;
extern bool initcall_debug;
}
