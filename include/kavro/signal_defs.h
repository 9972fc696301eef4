// Signal numbers, sets, the action flags and the default action of each
// signal (the ARM EABI values).
#pragma once

#include <kavro/types.h>

// Numbers the signals and packs sets of them into one 64-bit word, signal n at bit n - 1. The
// class masks are built with sigmask(), and the sig_kernel_* tests look a number up in them
// through sig_in_mask(), which bounds it first. sig_default_action() runs those tests in a fixed
// order to choose what happens under SIG_DFL. The structures at the end hold the details of one
// signal and the settings of one handler.
#define _NSIG 64
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32

// sigaction flags.
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_THIRTYTWO 0x02000000u
#define SA_RESTORER 0x04000000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u
#define SA_UNSUPPORTED 0x00000400u
#define SA_EXPOSE_TAGBITS 0x00000800u

// Both values are stored in k_sigaction::handler in place of an address, so compare with them
// before treating the handler as code.
#define SIG_DFL ((unsigned long)0)
#define SIG_IGN ((unsigned long)1)

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

// sigaltstack (the host build's tests take the C library's values).
#ifndef KAVRO_HOST
#define SS_ONSTACK 1
#define SS_DISABLE 2
#endif
#define SS_AUTODISARM (1u << 31)
#define MINSIGSTKSZ 2048

// si_code values (the host build's tests take the C library's).
#ifndef KAVRO_HOST
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-2)
#define SI_TKILL (-6)
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
// Codes are reused between signals: 1 is CLD_EXITED, SEGV_MAPERR, BUS_ADRALN and ILL_ILLOPC alike,
// so si_code has to be read together with si_signo.
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRALN 1
#define ILL_ILLOPC 1
#define POLL_MSG 3
#endif

// Restart codes a call returns when a signal interrupted it.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ERESTART_RESTARTBLOCK 516

typedef u64 sigset_k;

#ifdef sigmask
#undef sigmask
#endif
// Accepts 0 too, which has no bit in a set and must not reach sigmask(). A negative int converts
// to a huge unsigned value and is refused.
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }
// sig must be 1..64, since 0 would shift by -1, which is undefined. SIGKILL (9) gives 1 << 8 =
// 0x100; the 64-bit constant keeps signals above 32 in range.
static inline sigset_k sigmask(int sig) { return 1ull << (sig - 1); }
static inline bool sigismember(const sigset_k *s, int sig) { return (*s >> (sig - 1)) & 1; }
// A plain read-modify-write, as in sigdelset(): callers sharing a set must serialize their
// updates.
static inline void sigaddset(sigset_k *s, int sig) { *s |= sigmask(sig); }
static inline void sigdelset(sigset_k *s, int sig) { *s &= ~sigmask(sig); }

#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                                                       \
    (sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) | sigmask(SIGSEGV) |   \
     sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
// Signals whose delivery a pending synchronous fault must win against.
#define SYNCHRONOUS_MASK                                                                                               \
    (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) | sigmask(SIGSYS))

// The bounds come first so that a bad number never reaches the shift. Numbers from SIGRTMIN up
// belong to no class, whatever the mask holds.
static inline bool sig_in_mask(int sig, sigset_k mask) { return sig >= 1 && sig < SIGRTMIN && (mask & sigmask(sig)); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }

// What a signal does when its handler is the default one.
enum class sig_default { terminate, core, ignore, stop, cont };
static inline sig_default sig_default_action(int sig)
{
    // SIGCONT is also in SIG_KERNEL_IGNORE_MASK, so it must be tested before that mask or it would
    // come out as ignore.
    if (sig == SIGCONT)
        return sig_default::cont;
    if (sig_kernel_ignore(sig))
        return sig_default::ignore;
    if (sig_kernel_stop(sig))
        return sig_default::stop;
    if (sig_kernel_coredump(sig))
        return sig_default::core;
    // What no mask claims ends here: SIGKILL, SIGTERM and the real-time signals, for example.
    return sig_default::terminate;
}

// The kernel's siginfo: 128 bytes, the ARM EABI layout.
struct kernel_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        // Fixes the size: three ints take 12 bytes and 29 more take 116, making 128. Addresses
        // below are u32, so the layout stays the same on a 64-bit host.
        int _pad[29];
        struct {
            pid_t_k pid;
            u32 uid;
            // These share the same four bytes, so only the member last written is meaningful.
            union {
                int status;   // SIGCHLD
                int int_val;  // sigqueue
                u32 ptr_val;
            };
            s32 utime, stime; // SIGCHLD
        } proc;
        struct {
            u32 addr;
        } fault;
        struct {
            u32 call_addr; // SIGSYS from secure computing
            int syscall;
            u32 arch;
        } sys;
        struct {
            int tid;
            int overrun;
            int int_val;
        } timer;
        struct {
            s32 band; // SIGIO and the F_SETSIG signals
            int fd;
        } poll;
    };
};
static_assert(sizeof(kernel_siginfo) == 128, "siginfo is 128 bytes");

struct k_sigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    sigset_k mask;
};
