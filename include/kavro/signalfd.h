// The signal descriptor: reads take the caller's pending signals of its
// mask as 128-byte records instead of delivering them.
#pragma once

#include <kavro/fs.h>
#include <kavro/signal_defs.h>
#include <kavro/types.h>

#define SFD_CLOEXEC O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK

struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u16 ssi_addr_lsb;
    u16 pad2;
    s32 ssi_syscall;
    u64 ssi_call_addr;
    u32 ssi_arch;
    u8 pad[28];
};
static_assert(sizeof(signalfd_siginfo) == 128, "signalfd record");

extern "C" {
// The record for a dequeued signal.
void signalfd_fill_record(signalfd_siginfo *out, const kernel_siginfo *info);
// A handler table about to be freed: watches of its queue let go.
void signalfd_cleanup(struct sighand_struct *sh);
// Wakes the signal descriptors' readers of a task that got a signal.
void signalfd_notify(struct task_struct *t, int sig);
long sys_signalfd(long ufd, long umask, long sizemask, long, long, long);
long sys_signalfd4(long ufd, long umask, long sizemask, long flags, long, long);
}
