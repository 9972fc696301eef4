// Process creation requests: the clone flag bits, the request every entry
// point fills, and the checks made before anything is allocated.
#pragma once

#include <kavro/types.h>
#include <kavro/uaccess.h>

#define CSIGNAL 0x000000ffull
#define CLONE_NEWTIME 0x00000080ull
#define CLONE_VM 0x00000100ull
#define CLONE_FS 0x00000200ull
#define CLONE_FILES 0x00000400ull
#define CLONE_SIGHAND 0x00000800ull
#define CLONE_PIDFD 0x00001000ull
#define CLONE_PTRACE 0x00002000ull
#define CLONE_VFORK 0x00004000ull
#define CLONE_PARENT 0x00008000ull
#define CLONE_THREAD 0x00010000ull
#define CLONE_NEWNS 0x00020000ull
#define CLONE_SYSVSEM 0x00040000ull
#define CLONE_SETTLS 0x00080000ull
#define CLONE_PARENT_SETTID 0x00100000ull
#define CLONE_CHILD_CLEARTID 0x00200000ull
#define CLONE_DETACHED 0x00400000ull
#define CLONE_UNTRACED 0x00800000ull
#define CLONE_CHILD_SETTID 0x01000000ull
#define CLONE_NEWCGROUP 0x02000000ull
#define CLONE_NEWUTS 0x04000000ull
#define CLONE_NEWIPC 0x08000000ull
#define CLONE_NEWUSER 0x10000000ull
#define CLONE_NEWPID 0x20000000ull
#define CLONE_NEWNET 0x40000000ull
#define CLONE_IO 0x80000000ull
#define CLONE_CLEAR_SIGHAND (1ull << 32)
#define CLONE_INTO_CGROUP (1ull << 33)

#define CLONE_NEW_NAMESPACES                                                                                           \
    (CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |        \
     CLONE_NEWTIME)

#define CLONE_ARGS_SIZE_VER0 64u
#define CLONE_ARGS_SIZE_VER2 88u
#define CLONE3_MAX_SIZE 4096u
#define MAX_PID_NS_LEVEL 32u
// The user address limit a clone3 stack must stay below.
#define CLONE_USER_LIMIT 0xbf000000ull

// The user-visible clone3 block.
struct clone_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
static_assert(sizeof(clone_args) == CLONE_ARGS_SIZE_VER2, "clone3 block is 88 bytes");

struct task_struct;

// The request the common path runs.
struct kernel_clone_args {
    u64 flags;
    int __user *pidfd;
    int __user *child_tid;
    int __user *parent_tid;
    int exit_signal;
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
    pid_t_k set_tid[MAX_PID_NS_LEVEL];
    unsigned int set_tid_size;
    int cgroup;
    int io_thread;
    // A kernel thread: the function its task runs and its argument.
    int (*fn)(void *);
    void *fn_arg;
};

// What the flag checks need to know about the caller.
struct clone_caller_view {
    bool unkillable;             // its thread group may not get siblings (init)
    bool pid_ns_for_children_differs;
    bool time_ns_for_children_differs;
};

extern "C" {
// The checks the common path makes before it allocates anything: 0 or
// -EINVAL (new namespaces included, but for the network one).
int clone_check_flags(const kernel_clone_args *args, const clone_caller_view *view);
// Fills the request from clone(flags, stack, parent_tid, tls, child_tid).
int clone_args_from_legacy(kernel_clone_args *kargs, unsigned long flags, unsigned long stack,
                           unsigned long parent_tid, unsigned long tls, unsigned long child_tid);
// Copies and checks a clone3 block of `size` bytes.
int clone3_args_from_user(kernel_clone_args *kargs, const void __user *uargs, unsigned long size);
}
