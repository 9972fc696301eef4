// Secure computing: a task's system calls checked against a strict list
// (mode 1) or a chain of classic BPF filters (mode 2).
#pragma once

#include <kavro/bpf_classic.h>
#include <kavro/kref.h>
#include <kavro/types.h>

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2
// After a kill action: any further call ends the thread.
#define SECCOMP_MODE_DEAD 3

// The seccomp() operations and filter flags.
#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_GET_ACTION_AVAIL 2
#define SECCOMP_GET_NOTIF_SIZES 3
#define SECCOMP_FILTER_FLAG_TSYNC (1u << 0)
#define SECCOMP_FILTER_FLAG_LOG (1u << 1)
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW (1u << 2)
#define SECCOMP_FILTER_FLAG_NEW_LISTENER (1u << 3)
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH (1u << 4)
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1u << 5)

// Filter results: the action in the high 16 bits, data in the low 16.
#define SECCOMP_RET_KILL_PROCESS 0x80000000u
#define SECCOMP_RET_KILL_THREAD 0x00000000u
#define SECCOMP_RET_KILL SECCOMP_RET_KILL_THREAD
#define SECCOMP_RET_TRAP 0x00030000u
#define SECCOMP_RET_ERRNO 0x00050000u
#define SECCOMP_RET_USER_NOTIF 0x7fc00000u
#define SECCOMP_RET_TRACE 0x7ff00000u
#define SECCOMP_RET_LOG 0x7ffc0000u
#define SECCOMP_RET_ALLOW 0x7fff0000u
#define SECCOMP_RET_ACTION_FULL 0xffff0000u
#define SECCOMP_RET_DATA 0x0000ffffu

// The architecture word of ARM EABI little-endian callers.
#define AUDIT_ARCH_ARM 0x40000028u
// si_code of SIGSYS sent by the trap action.
#define SYS_SECCOMP 1

// The longest chain: every filter's length, plus 4 for each older one.
#define SECCOMP_MAX_INSNS_PER_PATH 32768

// What a filter sees of the call.
struct seccomp_data {
    int nr;
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(seccomp_data) == 64, "the filter's data is 64 bytes");

// The sizes of the notification records, as GET_NOTIF_SIZES reports them.
struct seccomp_notif_sizes {
    u16 seccomp_notif;
    u16 seccomp_notif_resp;
    u16 seccomp_data;
};

// One installed filter: shared by every task whose chain reaches it; each
// filter holds a reference on the one installed before it.
struct seccomp_filter {
    kref usage;
    bool log;
    seccomp_filter *prev;
    unsigned int len;
    sock_filter insns[];
};

// The action bits of actions_logged.
#define SECCOMP_LOG_KILL_PROCESS (1u << 0)
#define SECCOMP_LOG_KILL_THREAD (1u << 1)
#define SECCOMP_LOG_TRAP (1u << 2)
#define SECCOMP_LOG_ERRNO (1u << 3)
#define SECCOMP_LOG_USER_NOTIF (1u << 4)
#define SECCOMP_LOG_TRACE (1u << 5)
#define SECCOMP_LOG_LOG (1u << 6)
#define SECCOMP_LOG_ALLOW (1u << 7)

struct task_struct;
struct pt_regs;

extern "C" {
// The calls strict mode allows (read, write, exit, sigreturn, rt_sigreturn).
bool seccomp_strict_allowed(int nr);
// The secure-computing checks on top of the classic ones: loads are
// aligned words inside seccomp_data (lengths read as 64), nothing else
// reads data. 0 or -EINVAL.
int seccomp_check_filter(const sock_filter *prog, unsigned int len);
// A new filter of `len` checked instructions: null with *err -EINVAL (a
// bad program) or -ENOMEM.
seccomp_filter *seccomp_filter_create(const sock_filter *prog, unsigned int len, int *err);
// Puts a new filter on top of the chain `prev` (taking a reference on it):
// 0, or -ENOMEM when the chain would grow past its length limit.
int seccomp_filter_attach(seccomp_filter *f, seccomp_filter *prev);
void seccomp_filter_get(seccomp_filter *f);
// Drops a reference; filters whose last reference goes are freed down the
// chain.
void seccomp_filter_put(seccomp_filter *f);
// Whether `ancestor` is `f` or older in f's chain (null is everyone's).
bool seccomp_is_ancestor(const seccomp_filter *ancestor, const seccomp_filter *f);
// The number of filters in the chain.
int seccomp_chain_count(const seccomp_filter *f);
// Runs every filter of the chain: the result with the action of highest
// precedence (the newest filter among equals); *match the filter it came
// from.
u32 seccomp_run_filters(const seccomp_filter *f, const seccomp_data *sd, const seccomp_filter **match);
// The action part of a result, with unknown actions as KILL_PROCESS.
u32 seccomp_action(u32 ret);
// GET_ACTION_AVAIL: whether an action value is one this kernel knows.
bool seccomp_action_known(u32 action);
// The actions_logged bit of an action.
u32 seccomp_action_log_bit(u32 action);
// actions_logged as text (names in precedence order, blank-separated):
// the length written, at most `size` - 1 bytes and a zero.
int seccomp_actions_format(u32 bits, char *buf, int size);
// Parses blank-separated action names: 0 and *bits, or -EINVAL for an
// unknown name or "allow".
int seccomp_actions_parse(const char *text, size_t len, u32 *bits);
// The names of every action, as actions_avail reads.
extern const char seccomp_actions_avail[];

// The task side (kernel/seccomp.cpp).
// At fork under the parent's signal lock: the child gets the mode and chain.
void seccomp_fork_inherit(task_struct *child, task_struct *parent);
// At the last put of a task: its chain reference.
void seccomp_task_filter_drop(task_struct *t);
// On system-call entry of a task with the seccomp work bit: the number to
// run, or -1 to skip the call (r0 then holds the result).
long seccomp_syscall_check(pt_regs *regs, long scno);
// prctl(PR_SET_SECCOMP, mode, filter).
long seccomp_mode_set(unsigned long mode, unsigned long filter);
// The chain length /proc/<pid>/status shows.
int seccomp_task_filter_count(task_struct *t);
}
