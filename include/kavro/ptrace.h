// Process tracing: the requests, options and events of the ptrace call, and
// the hooks that the process code calls at the tracing points.
#pragma once

#include <kavro/types.h>

#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GET_THREAD_AREA 22
#define PTRACE_SET_SYSCALL 23
#define PTRACE_SYSCALL 24
#define PTRACE_GETVFPREGS 27
#define PTRACE_SETVFPREGS 28
#define PTRACE_GETHBPREGS 29
#define PTRACE_SETHBPREGS 30
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_GET_SYSCALL_INFO 0x420e

#define PTRACE_O_TRACESYSGOOD 0x01u
#define PTRACE_O_TRACEFORK 0x02u
#define PTRACE_O_TRACEVFORK 0x04u
#define PTRACE_O_TRACECLONE 0x08u
#define PTRACE_O_TRACEEXEC 0x10u
#define PTRACE_O_TRACEVFORKDONE 0x20u
#define PTRACE_O_TRACEEXIT 0x40u
#define PTRACE_O_TRACESECCOMP 0x80u
#define PTRACE_O_EXITKILL 0x100000u
#define PTRACE_O_SUSPEND_SECCOMP 0x200000u
#define PTRACE_O_MASK 0x3000ffu

#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 128

#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3

// task_struct::ptrace: the options (low bits) and the state.
#define PT_PTRACED (1u << 31)
#define PT_SEIZED (1u << 30)
// The last stop was a syscall-entry (or seccomp) stop, or an exit stop.
#define PT_SYSCALL_ENTRY (1u << 29)
#define PT_SYSCALL_EXIT (1u << 28)
#define PT_SECCOMP_STOP (1u << 27)

// The note types of GETREGSET/SETREGSET.
#define NT_PRSTATUS 1
#define NT_ARM_VFP 0x400

struct task_struct;
struct kernel_siginfo;
struct pt_regs;

extern "C" {
// A stop reported to the tracer: returns the signal the tracer resumed
// with. Called with the caller's siglock held (dropped while stopped).
int ptrace_stop_locked(int exit_code, unsigned long message, kernel_siginfo *info);
// An event stop (PTRACE_EVENT_*) when the option asks for it; true if
// reported.
bool ptrace_event(int event, unsigned long message);
// exec: the event stop with TRACEEXEC, else a SIGTRAP.
void ptrace_exec_notify(int old_pid);
// fork: the event the child's tracer wants (0: none), the new child's
// link, and the parent's report after the child was woken.
int ptrace_fork_event(u64 clone_flags, int exit_signal);
void ptrace_init_child(task_struct *child, int event);
// The tracer goes: its tracees are let go (or killed with EXITKILL); the
// zombies among them that nobody else waits for land on `dead`. Task-list
// lock held.
void exit_ptrace(task_struct *tracer, struct list_head *dead);
// Unlinks a traced task (task-list lock held).
void __ptrace_unlink(task_struct *child);
// A signal-delivery stop for a traced task; returns the signal to deliver
// (0: none). siglock held.
int ptrace_signal(int signr, kernel_siginfo *info);
// The pending stop status of a tracee for its tracer's wait, or 0.
int ptrace_take_report(task_struct *p, bool consume);
// The PTRACE_EVENT_STOP trap that INTERRUPT (or SEIZE's auto-attach)
// asks for; siglock held.
bool ptrace_trap_pending(task_struct *t);
void ptrace_do_trap(void);
// A traced task's part in a group stop by `signr`: a trace stop (an event
// stop when seized) until its tracer resumes it; siglock held.
void ptrace_group_stop(int signr);
// SIGCONT ends a LISTEN: the tracee traps again (siglock held).
void ptrace_listen_wake(task_struct *t);
// seccomp's RET_TRACE: -1 skips the call, else the number to run.
long ptrace_seccomp_trace(pt_regs *regs, long scno, unsigned int data);
}
