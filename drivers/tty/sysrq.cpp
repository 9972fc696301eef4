// The system-request key: a table of 62 slots ('0'..'9', 'a'..'z',
// 'A'..'Z'), each action with its help text, message and enable mask, and
// the root-only /proc/sysrq-trigger.
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysrq.h>
#include <kavro/uaccess.h>

#include "sysrq_internal.h"

#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif

namespace {

// Held around the lookup in __handle_sysrq() and around the test and write in register and
// unregister, so two callers cannot both claim one empty slot. It is not held while an action
// runs.
DEFINE_SPINLOCK(sysrq_key_table_lock);

// Key '4' gives level 4. The subtraction relies on this handler sitting only in the digit slots.
// The new level lasts because __handle_sysrq() restores the old one before it calls the handler,
// not after.
void sysrq_handle_loglevel(u8 key)
{
    int level = key - '0';
    console_loglevel = 7; // the message is shown whatever the new level
    printk(KERN_INFO "sysrq: Loglevel set to %d\n", level);
    // The message must be out before the level drops, or a low new level such as 1 could hide it.
    console_flush();
    console_loglevel = level;
}

// The initialisers go by position: handler, help text, action message, enable mask. The help text
// carries its key in brackets because the help line prints nothing else about it.
const sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel", SYSRQ_ENABLE_LOG};

// panic() does not return, so nothing after the handler call can be relied on; the action message
// is flushed beforehand.
void sysrq_handle_crash(u8) { panic("sysrq triggered crash\n"); }

const sysrq_key_op sysrq_reboot_op = {sysrq_action_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};
const sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};
const sysrq_key_op sysrq_term_op = {sysrq_action_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                    SYSRQ_ENABLE_SIGNAL};
const sysrq_key_op sysrq_moom_op = {sysrq_action_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                    SYSRQ_ENABLE_SIGNAL};
const sysrq_key_op sysrq_kill_op = {sysrq_action_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};
const sysrq_key_op sysrq_thaw_op = {sysrq_action_thaw, "thaw-filesystems(j)",
                                    "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};
const sysrq_key_op sysrq_SAK_op = {sysrq_action_sak, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD};
const sysrq_key_op sysrq_showallcpus_op = {sysrq_action_showallcpus, "show-backtrace-all-active-cpus(l)",
                                           "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP};
const sysrq_key_op sysrq_showmem_op = {sysrq_action_showmem, "show-memory-usage(m)", "Show Memory",
                                       SYSRQ_ENABLE_DUMP};
const sysrq_key_op sysrq_unrt_op = {sysrq_action_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                    SYSRQ_ENABLE_RTNICE};
const sysrq_key_op sysrq_showregs_op = {sysrq_action_showregs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP};
// A mask of 0 shares no bit with any setting, so a checked request runs this only when
// sysctl_sysrq is exactly 1 or sysrq_always_enabled is set.
const sysrq_key_op sysrq_show_timers_op = {sysrq_action_show_timers, "show-all-timers(q)",
                                           "Show clockevent devices & pending hrtimers (no others)", 0};
const sysrq_key_op sysrq_unraw_op = {sysrq_action_unraw, "unraw(r)", "Keyboard mode set to system default",
                                     SYSRQ_ENABLE_KEYBOARD};
const sysrq_key_op sysrq_sync_op = {sysrq_action_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};
const sysrq_key_op sysrq_showstate_op = {sysrq_action_showstate, "show-task-states(t)", "Show State",
                                         SYSRQ_ENABLE_DUMP};
const sysrq_key_op sysrq_mountro_op = {sysrq_action_mountro, "unmount(u)", "Emergency Remount R/O",
                                       SYSRQ_ENABLE_REMOUNT};
const sysrq_key_op sysrq_showstate_blocked_op = {sysrq_action_showstate_blocked, "show-blocked-tasks(w)",
                                                 "Show Blocked State", SYSRQ_ENABLE_DUMP};

// Ten digits and two alphabets of 26. It must stay in step with sysrq_key_table_key2index(), whose
// highest result is 61 for 'Z'.
constexpr int SLOTS = 62;

// 'a' .. 'z' follow the digits; 'A' .. 'Z' are slots without actions
// unless one is registered.
const sysrq_key_op *sysrq_key_table[SLOTS] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,              // a
    &sysrq_reboot_op,     // b
    &sysrq_crash_op,      // c
    nullptr,              // d
    &sysrq_term_op,       // e
    &sysrq_moom_op,       // f
    nullptr,              // g
    nullptr,              // h: help
    &sysrq_kill_op,       // i
    &sysrq_thaw_op,       // j
    &sysrq_SAK_op,        // k
    &sysrq_showallcpus_op, // l
    &sysrq_showmem_op,    // m
    &sysrq_unrt_op,       // n
    nullptr,              // o: the power-off code's
    &sysrq_showregs_op,   // p
    &sysrq_show_timers_op, // q
    &sysrq_unraw_op,      // r
    &sysrq_sync_op,       // s
    &sysrq_showstate_op,  // t
    &sysrq_mountro_op,    // u
    nullptr,              // v
    &sysrq_showstate_blocked_op, // w
    nullptr,              // x
    nullptr,              // y: RCU's
    nullptr,              // z
};

// Case matters: 'b' is 1 + 10 = 11, while 'B' is 1 + 36 = 37. Any other key gives -1, which
// callers must test before indexing the table.
int sysrq_key_table_key2index(u8 key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z')
        return key - 'A' + 36;
    return -1;
}

// Null stands both for a key that has no slot and for an empty slot; __handle_sysrq() answers
// either with the help line. The caller holds the table lock.
const sysrq_key_op *sysrq_get_key_op(u8 key)
{
    int i = sysrq_key_table_key2index(key);
    return i < 0 ? nullptr : sysrq_key_table[i];
}

// The value 1 is compared as a whole because it means every action is allowed; other values are
// taken as bits to match against the action's mask. With 0, only the override lets an action
// through.
bool sysrq_on_mask(int mask)
{
    return sysrq_always_enabled || sysctl_sysrq == 1 || (sysctl_sysrq & mask);
}

} // namespace

extern "C" {

// Set by the boot parameter, it overrides sysctl_sysrq in every check here, so writing 0 there no
// longer turns the key off.
bool sysrq_always_enabled;
tty_struct *sysrq_sak_tty;

// This is only the first gate: any nonzero setting passes, even one that allows a single group of
// actions. sysrq_on_mask() then decides for the action itself.
bool sysrq_on(void) { return sysctl_sysrq || sysrq_always_enabled; }

int sysrq_mask(void)
{
    // The override is reported as 1, the setting that allows everything, whatever sysctl_sysrq
    // holds.
    if (sysrq_always_enabled)
        return 1;
    return sysctl_sysrq;
}

int sysrq_toggle_support(int enable_mask)
{
    // The value replaces the old setting rather than adding bits to it, and is stored without a
    // range check.
    sysctl_sysrq = enable_mask;
    return 0;
}

// The help line: every action once, at its first slot.
size_t sysrq_help_line(char *buf, size_t size)
{
    // scnprintf() returns what was really stored, without the NUL, so for a nonzero size len stays
    // below size and size - len cannot wrap. A buffer that is too small gives a shortened but
    // terminated line.
    size_t len = (size_t)KAVRO_PRINTFN(scnprintf)(buf, size, "sysrq: HELP : ");
    for (int i = 0; i < SLOTS; i++) {
        const sysrq_key_op *op = sysrq_key_table[i];
        if (!op)
            continue;
        // Actions are compared by pointer. The loglevel action fills slots 0 to 9, so slot 0
        // prints it and slots 1 to 9 find it there and skip it.
        bool seen = false;
        for (int j = 0; j < i; j++)
            if (sysrq_key_table[j] == op)
                seen = true;
        if (!seen)
            len += (size_t)KAVRO_PRINTFN(scnprintf)(buf + len, size - len, "%s ", op->help_msg);
    }
    len += (size_t)KAVRO_PRINTFN(scnprintf)(buf + len, size - len, "\n");
    return len;
}

// With check_mask false, both the overall switch and the action's own mask are bypassed. Otherwise
// a disabled key returns silently, while a disabled action says so.
void __handle_sysrq(u8 key, bool check_mask)
{
    if (check_mask && !sysrq_on())
        return;
    int orig_log_level = console_loglevel;
    // Raised so that KERN_INFO messages reach the console even on a quiet system. Each branch
    // below flushes first and then restores the level, so the text is out while 7 still holds.
    console_loglevel = 7;
    spin_lock(&sysrq_key_table_lock);
    const sysrq_key_op *op = sysrq_get_key_op(key);
    // The lock is dropped before the action runs, so a handler may itself register or unregister
    // keys. The op is still used after this point, so it must remain valid even if it is
    // unregistered meanwhile.
    spin_unlock(&sysrq_key_table_lock);
    if (op) {
        if (!check_mask || sysrq_on_mask(op->enable_mask)) {
            printk(KERN_INFO "sysrq: %s\n", op->action_msg);
            console_flush();
            // Restoring has to come before the handler: afterwards it would undo the level that
            // the loglevel action sets, and would not happen at all after a crash.
            console_loglevel = orig_log_level;
            op->handler(key);
        } else {
            printk(KERN_INFO "sysrq: This sysrq operation is disabled.\n");
            console_flush();
            console_loglevel = orig_log_level;
        }
    } else {
        // Static storage keeps 1024 bytes off the stack of whatever context the key arrived in.
        static char line[1024];
        sysrq_help_line(line, sizeof line);
        printk(KERN_INFO "%s", line);
        console_flush();
        console_loglevel = orig_log_level;
    }
}

void handle_sysrq(u8 key) { __handle_sysrq(key, true); }

// The table keeps the pointer, not a copy, so op must live as long as it is registered. An
// occupied slot gives -EBUSY, even for the same op, and a key without a slot gives -EINVAL.
int register_sysrq_key(u8 key, const sysrq_key_op *op)
{
    int i = sysrq_key_table_key2index(key);
    if (i < 0)
        return -EINVAL;
    spin_lock(&sysrq_key_table_lock);
    int r = 0;
    if (sysrq_key_table[i] == nullptr)
        sysrq_key_table[i] = op;
    else
        r = -EBUSY;
    spin_unlock(&sysrq_key_table_lock);
    return r;
}

// The caller must name the op it registered, so one user cannot clear another's slot; a mismatch
// gives -EBUSY and changes nothing.
int unregister_sysrq_key(u8 key, const sysrq_key_op *op)
{
    int i = sysrq_key_table_key2index(key);
    if (i < 0)
        return -EINVAL;
    spin_lock(&sysrq_key_table_lock);
    int r = 0;
    if (sysrq_key_table[i] == op)
        sysrq_key_table[i] = nullptr;
    else
        r = -EBUSY;
    spin_unlock(&sysrq_key_table_lock);
    return r;
}

// The argument is ignored, so the parameter's presence is enough. Returning 1 tells the boot code
// that the option was handled.
int sysrq_always_enabled_setup(char *)
{
    sysrq_always_enabled = true;
    printk(KERN_INFO "sysrq: sysrq always enabled.\n");
    return 1;
}

} // extern "C"


__setup("sysrq_always_enabled", sysrq_always_enabled_setup);
