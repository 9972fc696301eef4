// The init-call levels: each subsystem's start-up functions, run one at a
// time in the first kernel thread.
#include <kavro/initcall.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/spinlock.h>

namespace {

// Runs the init calls level by level, first parsing the command line for the parameters of that
// level so that its functions see them set. Each call is wrapped in checks that log and undo a
// changed preemption count or disabled interrupts. Clock, thread id and preemption count come from
// an installed table; without one, the preemption check is skipped.
int ignore_unknown_bootoption(char *param, char *val, const char *doing, void *arg) { return 0; }

// Scratch copy, refilled for each level because parse_args writes into the string it splits.
char initcall_command_line[COMMAND_LINE_SIZE];

const initcall_env *installed_env;

} // namespace

// Pairs with the acquire load in initcall_run_one, so a reader that sees the pointer sees the
// table filled in. Only the pointer is kept.
void initcall_env_install(const initcall_env *env) { __atomic_store_n(&installed_env, env, __ATOMIC_RELEASE); }

extern "C" {

const char *const initcall_level_names[8] = {"pure", "core", "postcore", "arch",
                                             "subsys", "fs", "device", "late"};

int initcall_run_one(initcall_t fn)
{
    const initcall_env *env = __atomic_load_n(&installed_env, __ATOMIC_ACQUIRE);
    int count = env ? env->preempt_count_read() : 0;
    long long start = 0;
    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, env ? env->caller_pid() : 1);
        start = env ? env->clock_ns() : 0;
    }
    int ret = fn();
    if (initcall_debug) {
        long long end = env ? env->clock_ns() : 0;
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
               (end - start) / 1000);
    }
    // Both notes together take 41 characters and a zero; note() checks no bound, so longer texts
    // need a larger buffer.
    char msgbuf[64];
    size_t used = 0;
    msgbuf[0] = 0;
    auto note = [&](const char *s) {
        size_t n = strlen(s);
        memcpy(msgbuf + used, s, n + 1);
        used += n;
    };
    if (env && env->preempt_count_read() != count) {
        note("preemption imbalance ");
        env->preempt_count_write(count);
    }
    if (arch_irqs_disabled()) {
        note("disabled interrupts ");
        arch_local_irq_enable();
    }
    if (msgbuf[0])
        printk(KERN_WARNING "initcall %pS returned with %s\n", (void *)fn, msgbuf);
    return ret;
}

// The results are dropped: a failing init call does not stop the later ones.
void initcall_run_range(initcall_t *begin, initcall_t *end)
{
    for (initcall_t *fn = begin; fn < end; fn++)
        initcall_run_one(*fn);
}

// Needs nine pointers, since each level ends where the next begins and level 7 ends at entry 8.
void do_initcall_levels(initcall_t *const *initcall_levels, const char *saved)
{
    for (int level = 0; level < 8; level++) {
        strncpy(initcall_command_line, saved, COMMAND_LINE_SIZE - 1);
        initcall_command_line[COMMAND_LINE_SIZE - 1] = 0;
        parse_args(initcall_level_names[level], initcall_command_line, __start___param,
                   (unsigned)(__stop___param - __start___param), (s16)level, (s16)level, nullptr,
                   ignore_unknown_bootoption);
        initcall_run_range(initcall_levels[level], initcall_levels[level + 1]);
    }
}

} // extern "C"
