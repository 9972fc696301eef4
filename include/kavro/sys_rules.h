// The argument rules of reboot and prctl, on a plain record of the state
// they read and change, so that every row is checked without a task.
#pragma once

#include <kavro/types.h>

#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 672274793u
#define REBOOT_MAGIC2A 85072278u
#define REBOOT_MAGIC2B 369367448u
#define REBOOT_MAGIC2C 537993216u
#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u

#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_GET_SECCOMP 21
#define PR_SET_SECCOMP 22
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_MCE_KILL 33
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_GET_SPECULATION_CTRL 52
#define PR_SET_SPECULATION_CTRL 53
#define PR_SET_IO_FLUSHER 57
#define PR_GET_IO_FLUSHER 58

// What prctl reads and changes of the caller.
struct prctl_state {
    int pdeath_signal;
    int dumpable;          // the address space's dump mode (low two bits)
    bool has_mm;
    char comm[16];
    int seccomp_mode;
    u64 timer_slack_ns, default_timer_slack_ns;
    int mce_kill;          // -1: no policy of its own; 0 late; 1 early
    bool child_subreaper;
    bool no_new_privs;
    bool thp_disable;
    bool io_flusher;       // both of its task flags
    bool cap_sys_resource;
};

extern "C" {
// 0 when the arguments select a reboot command (the command is in *cmd),
// -EINVAL otherwise.
int reboot_check(u32 magic1, u32 magic2, u32 cmd);
// The non-capability prctl options; the result is the call's answer. Set
// the subreaper bit of the thread group or the seccomp mode as the record
// says afterwards.
long prctl_apply(prctl_state *st, int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                 unsigned long arg5);
}
