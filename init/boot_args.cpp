// The early and main passes over the kernel command line, the rule for
// parameters nobody owns, and the first user program's arguments.
#include <kavro/boot_args.h>
#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/string.h>

extern "C" {
char boot_cmdline[COMMAND_LINE_SIZE];
char *saved_cmdline;
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=kavro", nullptr};
const char *panic_later, *panic_param;
char *ramdisk_execute_command = (char *)"/init";
char *execute_command;
const boot_param_record *boot_params_begin = __start_kavro_setup;
const boot_param_record *boot_params_end = __stop_kavro_setup;
bool initcall_debug;
}

core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

// The early pass cuts up its own copy; the main pass keeps the other.
char early_cmdline[COMMAND_LINE_SIZE];

int do_early_param(char *param, char *val, const char *doing, void *arg)
{
    for (const boot_param_record *p = boot_params_begin; p < boot_params_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
            if (p->setup_func(val) != 0)
                printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

// next_arg cut "name=value" at the '='; the rule below wants it whole.
void repair_env_string(char *param, char *val)
{
    if (!val)
        return;
    size_t len = strlen(param);
    if (val == param + len + 1) {
        val[-1] = '=';
    } else if (val == param + len + 2) {
        // name="value": the opening quote was dropped.
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
}

// Hands a parameter to the records that own it. A name matches only when
// the parameter continues with '=' or ends right after it (a record whose
// name ends in '=' carries that '=' itself), so a short name never
// catches a longer unknown one.
bool obsolete_checksetup(char *line)
{
    bool had_early = false;
    for (const boot_param_record *p = boot_params_begin; p < boot_params_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        bool takes_value = n && p->str[n - 1] == '=';
        if (!takes_value && line[n] != '\0' && line[n] != '=')
            continue;
        if (p->early) {
            // Handled in the early pass.
            if (line[n] == '\0' || line[n] == '=')
                had_early = true;
        } else if (!p->setup_func) {
            printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early;
}

bool is_sysctl_param(const char *param) { return !strncmp(param, "sysctl.", 7); }

} // namespace

extern "C" {

void parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void parse_early_param()
{
    static bool done;
    if (done)
        return;
    strncpy(early_cmdline, boot_cmdline, COMMAND_LINE_SIZE - 1);
    early_cmdline[COMMAND_LINE_SIZE - 1] = 0;
    parse_early_options(early_cmdline);
    done = true;
}

// Adds a word to the first program's arguments; a full table stops the
// boot later ("init").
static void append_init_arg(char *param)
{
    unsigned i;
    for (i = 0; argv_init[i]; i++) {
    }
    if (i == MAX_INIT_ARGS) {
        panic_later = "init";
        panic_param = param;
        return;
    }
    argv_init[i] = param;
}

int unknown_bootoption(char *param, char *val, const char *doing, void *arg)
{
    size_t len = strlen(param);
    if (is_sysctl_param(param))
        return 0;
    repair_env_string(param, val);
    if (obsolete_checksetup(param))
        return 0;
    // An unknown module parameter: dropped without a word.
    if (memchr(param, '.', len))
        return 0;
    if (panic_later)
        return 0;
    if (val) {
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (!strncmp(param, envp_init[i], len + 1))
                break;
        }
        if (i == MAX_INIT_ENVS && !envp_init[i]) {
            panic_later = "env";
            panic_param = param;
            return 0;
        }
        envp_init[i] = param;
    } else {
        append_init_arg(param);
    }
    return 0;
}

int set_init_arg(char *param, char *val, const char *doing, void *arg)
{
    if (panic_later)
        return 0;
    repair_env_string(param, val);
    append_init_arg(param);
    return 0;
}

void print_unknown_bootoptions()
{
    if (!argv_init[1] && !envp_init[2])
        return;
    char list[COMMAND_LINE_SIZE + 2];
    size_t n = 0;
    auto add = [&](const char *s) {
        size_t len = strlen(s);
        if (n + 1 + len >= sizeof(list))
            return;
        list[n++] = ' ';
        memcpy(list + n, s, len);
        n += len;
    };
    for (const char **p = &argv_init[1]; *p; p++)
        add(*p);
    for (const char **p = &envp_init[2]; *p; p++)
        add(*p);
    list[n] = 0;
    printk(KERN_NOTICE "Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
           n ? list + 1 : list);
}

void parse_boot_args(char *cmdline)
{
    char *after_dashes = parse_args("Booting kernel", cmdline, __start___param,
                                    (unsigned)(__stop___param - __start___param), -1, -1, nullptr,
                                    unknown_bootoption);
    print_unknown_bootoptions();
    if (after_dashes && !IS_ERR_VALUE((uintptr_t)after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

void boot_args_reset_for_test()
{
    for (auto &a : argv_init)
        a = nullptr;
    for (auto &e : envp_init)
        e = nullptr;
    argv_init[0] = "init";
    envp_init[0] = "HOME=/";
    envp_init[1] = "TERM=kavro";
    panic_later = panic_param = nullptr;
    ramdisk_execute_command = (char *)"/init";
    execute_command = nullptr;
    boot_params_begin = __start_kavro_setup;
    boot_params_end = __stop_kavro_setup;
}

} // extern "C"
