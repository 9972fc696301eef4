// Parameters of built-in modules ("module.name=value" on the command
// line) and the command-line walker shared with the boot parameters.
#pragma once

#include <kavro/types.h>

struct kernel_param;

#define KERNEL_PARAM_OPS_FL_NOARG 0x1

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};

// One parameter: full name ("printk.time"), owning module (none for
// built-in code), operations, sysfs mode, the init-call level at which it
// is applied (-1: in the main pass of the start-up) and its variable.
struct kernel_param {
    const char *name;
    void *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    void *arg;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(kernel_param) == 20, "a module-parameter record is 20 bytes");
#endif

extern "C" {
extern const kernel_param_ops param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_bool,
    param_ops_charp;
extern const kernel_param __start___param[], __stop___param[];

// Walks `args` word by word: a word naming one of `params` whose level is
// in [min_level, max_level] is applied; a word naming one of another level
// is skipped; any other word goes to `unknown` (or is an error). Stops
// after a lone "--" and returns the text after it, null at the end of the
// text, or an error pointer when a word failed.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg,
                 int (*unknown)(char *param, char *val, const char *doing, void *arg));
// Names are equal when they differ only in '-' against '_'.
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
}

// The files /sys/module/<module>/parameters/<name> of the parameters
// with a non-zero mode (after sysfs is up); 0 or the first error, the
// other files made still.
struct kobject;
int module_param_sysfs_add(const kernel_param *params, unsigned int num);
// /sys/module, once a file was made.
kobject *module_param_sysfs_root(void);

#define __module_param_call(prefix, name, ops, arg, perm, level)                            \
    static const char __param_str_##name[] = prefix #name;                                \
    static const kernel_param __param_##name                                              \
        __attribute__((used, section("__param"), aligned(sizeof(void *)))) = {            \
            __param_str_##name, nullptr, &(ops), (u16)(perm), (s8)(level), 0, (void *)(arg)}

// module_param_named(prefix.name, variable, type): applied in the main
// pass of the start-up.
#define module_param_cb(prefix, name, ops, arg, perm) __module_param_call(prefix ".", name, ops, arg, perm, -1)
#define core_param(name, var, type, perm) __module_param_call("", name, param_ops_##type, &var, perm, -1)
