// Secure computing from a user program: strict mode, filters with each
// action (errno, trap with SIGSYS and its siginfo, both kills, trace
// without a tracer, log, allow), filters on arguments, inheritance over
// fork, threads and exec, the no_new_privs rule, the argument checks of
// seccomp() and prctl(), and the /proc status lines. Every filter is
// installed in a child, which reports through its exit status.
// Prints "N passed, N failed".
#include "check.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The interface as a program spells it.
struct sock_filter_u {
    // The four fields take 2 + 1 + 1 + 4 = 8 bytes without padding, the layout the kernel reads; a
    // change of type or order would garble every program.
    uint16_t code;
    // Jump distances count instructions from the one after the jump, so 0 falls through and 1
    // skips a single instruction.
    uint8_t jt, jf;
    uint32_t k;
};
struct sock_fprog_u {
    // Counts instructions, not bytes.
    unsigned short len;
    sock_filter_u *filter;
};
// LD_H_ABS serves only the program that argument_checks() expects to be refused.
constexpr uint16_t LD_W_ABS = 0x20, JEQ_K = 0x15, RET_K = 0x06, LD_H_ABS = 0x28;
// The action sits in the upper 16 bits and the lower 16 carry its data, so the two are joined with
// |: RET_ERRNO | 13 is 0x0005000d.
constexpr uint32_t RET_KILL_PROCESS = 0x80000000u, RET_KILL_THREAD = 0, RET_TRAP = 0x00030000u,
                   RET_ERRNO = 0x00050000u, RET_USER_NOTIF = 0x7fc00000u, RET_TRACE = 0x7ff00000u,
                   RET_LOG = 0x7ffc0000u, RET_ALLOW = 0x7fff0000u;
// Every program built by `filter` compares against this word, so on any other architecture the
// first call after an install would kill the child.
constexpr uint32_t ARCH_ARM = 0x40000028u;
constexpr int PR_GET_SECCOMP_ = 21, PR_SET_SECCOMP_ = 22, PR_SET_NO_NEW_PRIVS_ = 38;
constexpr int SET_MODE_STRICT = 0, SET_MODE_FILTER = 1, GET_ACTION_AVAIL = 2, GET_NOTIF_SIZES = 3;
constexpr unsigned FLAG_TSYNC = 1, FLAG_LOG = 2, FLAG_NEW_LISTENER = 8, FLAG_TSYNC_ESRCH = 16;
// seccomp_data offsets.
constexpr uint32_t OFF_NR = 0, OFF_ARCH = 4, OFF_ARG0 = 16;

// Set by main() before the tests run, because inheritance() executes this path again.
const char *self_path;

// Failures come back as negative error numbers, which the tests compare directly, as in -EACCES.
// Arguments left out are passed as zero, which matters for calls that refuse nonzero unused
// arguments.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return RAW(syscall(nr, a, b, c, d, e));
}

// A filter: `ret` for system call `nr` (and, with `arg0_match`, only when
// the first argument is `arg0`), allow otherwise; the architecture is
// checked first and anything else is killed.
struct filter {
    // The longest program, with an argument match, takes 9 of the 10 slots; the one without takes
    // 7. Further instructions need a larger array.
    sock_filter_u insns[10];
    // Points into insns of this same object, so a copied filter would still refer to the
    // original's array. The object has to live until install() returns; the kernel keeps its own
    // copy after that.
    sock_fprog_u prog;
    // Builds the program in order, and the jump distances below depend on the exact number of
    // instructions that follow each test. Only the low 32 bits of the argument are compared.
    filter(int nr, uint32_t ret, bool arg0_match = false, uint32_t arg0 = 0)
    {
        int n = 0;
        insns[n++] = {LD_W_ABS, 0, 0, OFF_ARCH};
        // A match skips the kill that follows; a mismatch falls into it. The check comes first
        // because call numbers mean something only within one architecture.
        insns[n++] = {JEQ_K, 1, 0, ARCH_ARM};
        insns[n++] = {RET_K, 0, 0, RET_KILL_PROCESS};
        insns[n++] = {LD_W_ABS, 0, 0, OFF_NR};
        if (arg0_match) {
            // Another call number skips 3 instructions (the argument load, its compare and the
            // `ret` return) and lands on allow.
            insns[n++] = {JEQ_K, 0, 3, (uint32_t)nr};
            insns[n++] = {LD_W_ABS, 0, 0, OFF_ARG0};
            // A different argument skips only the `ret` return and lands on allow.
            insns[n++] = {JEQ_K, 0, 1, arg0};
        } else {
            insns[n++] = {JEQ_K, 0, 1, (uint32_t)nr};
        }
        insns[n++] = {RET_K, 0, 0, ret};
        insns[n++] = {RET_K, 0, 0, RET_ALLOW};
        prog = {(unsigned short)n, insns};
    }
};

// The setting cannot be undone and passes to children, so it is made only inside a test's child.
// prctl() refuses this option unless the remaining arguments are zero.
long no_new_privs() { return sys(NR_prctl, PR_SET_NO_NEW_PRIVS_, 1, 0, 0, 0); }
// Gives 0 or a negative error number; with FLAG_TSYNC it can also give a positive thread ID, that
// of a thread that could not be synchronised.
long install(filter &f, unsigned flags = 0) { return sys(NR_seccomp, SET_MODE_FILTER, flags, (long)&f.prog); }

// Runs fn in a child; its wait status.
template <typename F> int in_child(F fn)
{
    // The child leaves through _exit(), so output buffered before the fork is not printed a second
    // time. The result of fn has to fit in 0 to 255, as an exit status keeps only 8 bits.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
// Adding 1000 keeps deaths by signal apart from exit statuses, which end at 255: SIGSYS, 31 on
// ARM, gives 1031, while exit(31) gives 31.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0); }

// Returns the line from the key up to its newline, key included. The failure texts differ from any
// line the tests expect, so a failure shows up as a mismatch. Keys carry their colon so that
// "Seccomp:" does not match "Seccomp_filters:".
std::string status_line(const char *key)
{
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return "no /proc";
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    // The read left one byte free for this terminator, which strstr() and strchr() need.
    buf[n] = 0;
    const char *p = strstr(buf, key);
    if (!p)
        return "missing";
    const char *e = strchr(p, '\n');
    return std::string(p, e ? e : p + strlen(p));
}

void permission_rule()
{
    // An unprivileged caller needs no_new_privs.
    int st = in_child([] {
        // The group goes first: once the user ID is dropped, the process may no longer change its
        // group. Leaving user 0 also drops CAP_SYS_ADMIN, which would otherwise permit the
        // install.
        if (setgid(65534) || setuid(65534))
            return 90;
        filter f(NR_getpid, RET_ERRNO | 1);
        if (install(f) != -EACCES)
            return 1;
        // The older prctl() entry, where mode 2 means filter, has to apply the same rule.
        if (sys(NR_prctl, PR_SET_SECCOMP_, 2, (long)&f.prog) != -EACCES)
            return 2;
        // Getpid still works, so neither refused attempt left a filter behind.
        if (sys(NR_getpid) < 0)
            return 3;
        if (no_new_privs() != 0 || install(f) != 0)
            return 4;
        return sys(NR_getpid) == -EPERM ? 0 : 5;
    });
    CHECK_EQ("unprivileged install needs no_new_privs", exit_code(st), 0);
    // With CAP_SYS_ADMIN no_new_privs is not needed.
    st = in_child([] {
        // This child is forked from the still privileged parent; the drop above happened in a
        // different process.
        filter f(NR_getpid, RET_ERRNO | 1);
        return install(f) == 0 && sys(NR_getpid) == -EPERM ? 0 : 1;
    });
    CHECK_EQ("administrator installs without no_new_privs", exit_code(st), 0);
}

void errno_action()
{
    int st = in_child([] {
        filter f(NR_getpid, RET_ERRNO | 13);
        if (no_new_privs() || install(f))
            return 1;
        if (sys(NR_getpid) != -13)
            return 2;
        // Getppid does not match the filter's number and reaches its allow return.
        if (sys(NR_getppid) <= 0)
            return 3;
        if (sys(NR_prctl, PR_GET_SECCOMP_) != 2)
            return 4;
        if (status_line("Seccomp:") != "Seccomp:\t2")
            return 5;
        if (status_line("Seccomp_filters:") != "Seccomp_filters:\t1")
            return 6;
        // A second filter joins the chain.
        filter g(NR_getppid, RET_ERRNO | 0xffff);
        // Both filters run on each call and the stricter answer wins, so g's error beats f's
        // allow. The kernel caps the error number at 4095, hence -4095 for 0xffff.
        if (install(g) || sys(NR_getppid) != -4095)
            return 7;
        if (status_line("Seccomp_filters:") != "Seccomp_filters:\t2")
            return 8;
        return 0;
    });
    CHECK_EQ("errno action, chain and status lines", exit_code(st), 0);

    // A filter on the first argument: close(12345) refused, close(other) runs.
    st = in_child([] {
        filter f(NR_close, RET_ERRNO | 77, true, 12345);
        if (no_new_privs() || install(f))
            return 1;
        // Error 77 can only come from the filter; a close() that ran on this unopened descriptor
        // would give EBADF, as 12346 does below.
        if (sys(NR_close, 12345) != -77)
            return 2;
        return sys(NR_close, 12346) == -EBADF ? 0 : 3;
    });
    CHECK_EQ("filter on an argument", exit_code(st), 0);
}

// Written by the handler and read after the trapped call returns. They start at zero in each
// child, since the parent never takes the signal.
volatile sig_atomic_t trap_signo, trap_code, trap_syscall, trap_errno;
volatile uint32_t trap_arch;
volatile uintptr_t trap_addr;
// Only records what arrived and returns, so the program goes on after the trapped call.
// kill_actions() installs it too, to show that it cannot rescue the process.
void on_sigsys(int sig, siginfo_t *si, void *)
{
    trap_signo = sig;
    trap_code = si->si_code;
    trap_syscall = si->si_syscall;
    trap_arch = si->si_arch;
    // Carries the low 16 bits of the filter's return value, here 0x42.
    trap_errno = si->si_errno;
    trap_addr = (uintptr_t)si->si_call_addr;
}

void trap_action()
{
    int st = in_child([] {
        struct sigaction sa = {};
        sa.sa_sigaction = on_sigsys;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &sa, nullptr);
        filter f(NR_getppid, RET_TRAP | 0x42);
        if (no_new_privs() || install(f))
            return 1;
        // On ARM the first argument and the result share a register. As the call is skipped and
        // the handler changes nothing, the 555 passed in comes back as the result.
        long r = sys(NR_getppid, 555);
        if (trap_signo != SIGSYS)
            return 2;
        if (trap_code != 1 /* SYS_SECCOMP */)
            return 3;
        if (trap_syscall != NR_getppid)
            return 4;
        if (trap_arch != ARCH_ARM)
            return 5;
        if (trap_errno != 0x42)
            return 6;
        if (trap_addr == 0)
            return 7;
        // The call did not run: its registers are as they were.
        return r == 555 ? 0 : 8;
    });
    CHECK_EQ("trap delivers SIGSYS with its siginfo", exit_code(st), 0);
    // Blocked SIGSYS does not stop the trap: it is forced.
    st = in_child([] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGSYS);
        // A forced signal that is blocked gets its default action, which for SIGSYS ends the
        // process, so the `return 2` below is reached only if the trap is lost.
        sigprocmask(SIG_BLOCK, &s, nullptr);
        filter f(NR_getppid, RET_TRAP);
        if (no_new_privs() || install(f))
            return 1;
        sys(NR_getppid);
        return 2;
    });
    CHECK_EQ("trap with SIGSYS blocked kills", exit_code(st), 1000 + SIGSYS);
}

void kill_actions()
{
    // The child has a single thread, so killing the thread also ends the process, and both actions
    // look the same to the parent.
    for (uint32_t act : {RET_KILL_PROCESS, RET_KILL_THREAD}) {
        int st = in_child([act] {
            // A handler does not save the process.
            struct sigaction sa = {};
            sa.sa_sigaction = on_sigsys;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGSYS, &sa, nullptr);
            filter f(NR_getpid, act);
            if (no_new_privs() || install(f))
                return 1;
            sys(NR_getpid);
            return 2;
        });
        CHECK_EQ(act ? "kill_process ends with SIGSYS" : "kill_thread ends with SIGSYS",
                 WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGSYS);
    }
    // A wrong architecture word in the filter's view kills too (the
    // filter's first check): a filter that wants another architecture.
    int st = in_child([] {
        // The kill is skipped only if the word matches the foreign value. On ARM it never does, so
        // the first call after the install ends the child.
        sock_filter_u insns[] = {{LD_W_ABS, 0, 0, OFF_ARCH}, {JEQ_K, 1, 0, 0xc000003eu}, {RET_K, 0, 0, RET_KILL_PROCESS},
                                 {RET_K, 0, 0, RET_ALLOW}};
        sock_fprog_u prog = {4, insns};
        if (no_new_privs() || sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&prog))
            return 1;
        sys(NR_getpid);
        return 2;
    });
    CHECK_EQ("a foreign architecture check kills", exit_code(st), 1000 + SIGSYS);
}

void other_actions()
{
    struct {
        const char *what;
        uint32_t ret;
        long want; // -1: the real result (positive)
    } cases[] = {
        {"trace without a tracer gives ENOSYS", RET_TRACE | 3, -ENOSYS},
        {"user notification without a listener gives ENOSYS", RET_USER_NOTIF, -ENOSYS},
        {"log allows the call", RET_LOG, -1},
        {"allow", RET_ALLOW, -1},
    };
    for (auto &c : cases) {
        int st = in_child([&c] {
            filter f(NR_getpid, c.ret);
            // FLAG_LOG asks for logging of actions other than allow and must not change any result
            // in the table.
            if (no_new_privs() || install(f, FLAG_LOG))
                return 1;
            long r = sys(NR_getpid);
            if (c.want == -1)
                return r > 0 ? 0 : 2;
            return r == c.want ? 0 : 3;
        });
        CHECK_EQ(c.what, exit_code(st), 0);
    }
}

void inheritance()
{
    // Over fork: the grandchild runs under its parent's filter.
    int st = in_child([] {
        filter f(NR_getpid, RET_ERRNO | 21);
        if (no_new_privs() || install(f))
            return 1;
        // The grandchild's code travels through a second exit status, cut to 8 bits: death by
        // SIGSYS, 1031, arrives as 7, still a failure.
        int gst = in_child([] {
            if (sys(NR_getpid) != -21)
                return 1;
            return status_line("Seccomp_filters:") == "Seccomp_filters:\t1" ? 0 : 2;
        });
        return exit_code(gst);
    });
    CHECK_EQ("filter inherited over fork", exit_code(st), 0);
    // Over exec: the program run anew reports what getpid gives.
    st = in_child([] {
        filter f(NR_getpid, RET_ERRNO | 22);
        if (no_new_privs() || install(f))
            return 1;
        // The new image enters main() with the probe argument and exits with the error number
        // getpid gave, 22 if the filter survived. A failed exec gives 2.
        execl(self_path, self_path, "--probe-getpid", (char *)nullptr);
        return 2;
    });
    CHECK_EQ("filter kept over exec", exit_code(st), 22);
    // Threads made after the filter share it.
    st = in_child([] {
        filter f(NR_getpid, RET_ERRNO | 23);
        if (no_new_privs() || install(f))
            return 1;
        long r = 0;
        pthread_t th;
        pthread_create(&th, nullptr, [](void *p) -> void * { *(long *)p = sys(NR_getpid); return nullptr; }, &r);
        pthread_join(th, nullptr);
        return r == -23 ? 0 : 2;
    });
    CHECK_EQ("filter inherited by a new thread", exit_code(st), 0);
    // TSYNC puts a thread started before the filter under it.
    st = in_child([] {
        static std::atomic<int> phase{0};
        static long seen = 0;
        pthread_t th;
        // Started before the install, so it cannot have inherited the filter; it waits for phase 1
        // so that its getpid comes after TSYNC.
        pthread_create(&th, nullptr, [](void *) -> void * {
            while (phase.load() != 1)
                usleep(1000);
            seen = sys(NR_getpid);
            phase.store(2);
            return nullptr;
        }, nullptr);
        filter f(NR_getpid, RET_ERRNO | 24);
        if (no_new_privs() || install(f, FLAG_TSYNC))
            return 1;
        phase.store(1);
        // The join also makes the thread's plain write to `seen` visible here.
        pthread_join(th, nullptr);
        return seen == -24 ? 0 : 2;
    });
    CHECK_EQ("TSYNC reaches an older thread", exit_code(st), 0);
    // TSYNC fails, naming the thread, when another thread has a chain of
    // its own; with TSYNC_ESRCH it fails with ESRCH.
    st = in_child([] {
        static std::atomic<int> phase{0};
        static std::atomic<long> tid{0};
        pthread_t th;
        pthread_create(&th, nullptr, [](void *) -> void * {
            // No_new_privs is not yet set at this point, so this install relies on the test
            // running with CAP_SYS_ADMIN.
            filter g(NR_getppid, RET_ERRNO | 1);
            install(g);
            // Published after the install, so once the main thread sees a nonzero tid, the two
            // chains already differ.
            tid.store(sys(NR_gettid));
            while (phase.load() != 1)
                usleep(1000);
            return nullptr;
        }, nullptr);
        while (!tid.load())
            usleep(1000);
        // Set only in the calling thread, after the other one has its own filter.
        if (no_new_privs())
            return 1;
        filter f(NR_getpid, RET_ERRNO | 25);
        long r1 = install(f, FLAG_TSYNC);
        long r2 = install(f, FLAG_TSYNC | FLAG_TSYNC_ESRCH);
        // The thread is released before the results are judged, so that the join cannot hang on a
        // failed check.
        phase.store(1);
        pthread_join(th, nullptr);
        if (r1 != tid.load())
            return 2;
        if (r2 != -ESRCH)
            return 3;
        // Nothing was installed.
        return sys(NR_getpid) > 0 ? 0 : 4;
    });
    CHECK_EQ("TSYNC refused by a diverging thread", exit_code(st), 0);
}

void strict_mode()
{
    // Opened before the fork, because strict mode leaves the child no call with which to open
    // anything.
    int fds[2];
    if (pipe(fds))
        return;
    int st = in_child([&fds] {
        if (sys(NR_seccomp, SET_MODE_STRICT, 0, 0))
            return 1;
        // read and write still work; exit ends with its own status.
        long w = syscall(NR_write, fds[1], "ok", 2);
        // The raw exit call is needed: the C library's _exit() uses exit_group, which strict mode
        // kills.
        syscall(NR_exit, w == 2 ? 7 : 8);
        return 9;
    });
    char buf[3] = {};
    CHECK_EQ("strict mode allows write and exit", exit_code(st), 7);
    // The child is already gone, but its two bytes stay in the pipe's buffer.
    CHECK_EQ("strict mode's write arrived", read(fds[0], buf, 2), 2);
    close(fds[0]);
    close(fds[1]);
    st = in_child([] {
        // Strict is mode 1 for prctl(), though it is operation 0 for seccomp().
        if (sys(NR_prctl, PR_SET_SECCOMP_, 1, 0))
            return 1;
        syscall(NR_getpid);
        return 2;
    });
    // Strict mode ends the process with SIGKILL, giving 1009, where a filter's kill uses SIGSYS.
    CHECK_EQ("strict mode kills any other call", exit_code(st), 1000 + SIGKILL);
}

void argument_checks()
{
    int st = in_child([] {
        filter f(NR_getpid, RET_ERRNO | 1);
        // Done first so that the refusals below come from the arguments and not from missing
        // permission.
        if (no_new_privs())
            return 100;
        // The calls run in row order while the array is being built. The last row reads mode 0,
        // which shows that none of the earlier ones took effect.
        struct {
            const char *what;
            long r, want;
        } rows[] = {
            {"unknown op", sys(NR_seccomp, 9, 0, 0), -EINVAL},
            {"strict with flags", sys(NR_seccomp, SET_MODE_STRICT, 1, 0), -EINVAL},
            {"strict with arguments", sys(NR_seccomp, SET_MODE_STRICT, 0, 8), -EINVAL},
            {"unknown filter flag", sys(NR_seccomp, SET_MODE_FILTER, 0x80, (long)&f.prog), -EINVAL},
            {"listener not provided", sys(NR_seccomp, SET_MODE_FILTER, FLAG_NEW_LISTENER, (long)&f.prog), -EINVAL},
            {"program record fault", sys(NR_seccomp, SET_MODE_FILTER, 0, 16), -EFAULT},
            {"prctl strict with a filter", sys(NR_prctl, PR_SET_SECCOMP_, 1, 1), -EINVAL},
            {"prctl unknown mode", sys(NR_prctl, PR_SET_SECCOMP_, 3, 0), -EINVAL},
            {"prctl mode before", sys(NR_prctl, PR_GET_SECCOMP_), 0},
        };
        for (auto &r : rows)
            if (r.r != r.want) {
                std::printf("  %s: %ld\n", r.what, r.r);
                return 1;
            }
        sock_fprog_u empty = {0, f.insns};
        if (sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&empty) != -EINVAL)
            return 2;
        // One more than the limit of 4096 instructions. The length is refused before the program
        // is copied, so the short array behind it is not overrun.
        sock_fprog_u huge = {4097, f.insns};
        if (sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&huge) != -EINVAL)
            return 3;
        // The record itself is readable here; the fault comes from the instruction pointer inside
        // it, unlike the "program record fault" row.
        sock_fprog_u bad_ptr = {2, (sock_filter_u *)16};
        if (sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&bad_ptr) != -EFAULT)
            return 4;
        // Seccomp programs may load only whole 32-bit words.
        sock_filter_u half[] = {{LD_H_ABS, 0, 0, 0}, {RET_K, 0, 0, RET_ALLOW}};
        sock_fprog_u half_prog = {2, half};
        if (sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&half_prog) != -EINVAL)
            return 5;
        // The width is right but offset 2 is not a multiple of 4, which is refused as well.
        sock_filter_u unaligned[] = {{LD_W_ABS, 0, 0, 2}, {RET_K, 0, 0, RET_ALLOW}};
        sock_fprog_u unaligned_prog = {2, unaligned};
        if (sys(NR_seccomp, SET_MODE_FILTER, 0, (long)&unaligned_prog) != -EINVAL)
            return 6;
        for (uint32_t a : {RET_KILL_PROCESS, RET_KILL_THREAD, RET_TRAP, RET_ERRNO, RET_USER_NOTIF, RET_TRACE, RET_LOG,
                           RET_ALLOW})
            if (sys(NR_seccomp, GET_ACTION_AVAIL, 0, (long)&a) != 0)
                return 7;
        uint32_t unknown = 0x7ffe0000u;
        if (sys(NR_seccomp, GET_ACTION_AVAIL, 0, (long)&unknown) != -EOPNOTSUPP)
            return 8;
        // The kernel fills in three 16-bit sizes. The last is that of seccomp_data: 4 for the
        // number, 4 for the architecture, 8 for the instruction pointer and 6 * 8 for the
        // arguments make 64.
        uint16_t sizes[3] = {};
        if (sys(NR_seccomp, GET_NOTIF_SIZES, 0, (long)sizes) != 0 || sizes[2] != 64)
            return 9;
        // Filter mode set: strict mode may not follow.
        if (install(f) || sys(NR_seccomp, SET_MODE_STRICT, 0, 0) != -EINVAL)
            return 10;
        return 0;
    });
    CHECK_EQ("seccomp and prctl argument checks", exit_code(st), 0);
}

void sysctls()
{
    int fd = open("/proc/sys/kernel/seccomp/actions_avail", O_RDONLY);
    char buf[128] = {};
    if (fd >= 0) {
        // One byte of the zeroed buffer is never filled, so the text stays terminated. If the open
        // fails the buffer stays empty and the comparison fails.
        read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    CHECK_EQ("actions_avail", std::string(buf) == "kill_process kill_thread trap errno user_notif trace log allow\n", 1);
    fd = open("/proc/sys/kernel/seccomp/actions_logged", O_RDONLY);
    memset(buf, 0, sizeof buf);
    if (fd >= 0) {
        read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    // The same list without allow, compared exactly, with its order, spaces and newline.
    CHECK_EQ("actions_logged", std::string(buf) == "kill_process kill_thread trap errno user_notif trace log\n", 1);
    fd = open("/proc/sys/kernel/seccomp/actions_logged", O_WRONLY);
    CHECK_EQ("actions_logged refuses allow", RAW(write(fd, "allow", 5)), -EINVAL);
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before the tests, as inheritance() passes it to execl().
    self_path = argv[0];
    // The second run of the program, under the filter inheritance() installed. It ends before any
    // test so that its exit status carries only the result of getpid.
    if (argc > 1 && !strcmp(argv[1], "--probe-getpid")) {
        long r = sys(NR_getpid);
        return r < 0 ? (int)-r : 0;
    }
    // The status lines and the sysctl files are read from /proc, so it is mounted when the system
    // started without it.
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, nullptr);
    // The tests leave this process unfiltered, as each install happens in a child, so one test's
    // filter cannot disturb the next.
    permission_rule();
    errno_action();
    trap_action();
    kill_actions();
    other_actions();
    inheritance();
    strict_mode();
    argument_checks();
    sysctls();
    return check::finish();
}
