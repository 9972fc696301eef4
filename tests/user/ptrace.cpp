// Process tracing from a user program: TRACEME and the exec stop, ATTACH
// and SEIZE with INTERRUPT, syscall stops with register reads and a changed
// or skipped call, PEEK/POKE of the tracee's memory, following a fork,
// signal-delivery stops with a signal injected or suppressed, DETACH,
// EXITKILL, the exit and seccomp events, process_vm_readv/writev, the
// /proc lines of a tracee, and the errors (ESRCH, EPERM, EIO); the VFP
// registers, the USER area, PEEKSIGINFO and the signal mask, group stops
// of traced tasks, seccomp's second look at a changed call, the dumpable
// flag, hardware breakpoints and watchpoints, and /proc owners that follow
// a process's later changes.
// Prints "N passed, N failed".
#include "check.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The interface as the manual page spells it.
constexpr long TRACEME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL_ = 8,
               SINGLESTEP = 9, GETREGS = 12, SETREGS = 13, ATTACH = 16, DETACH = 17, GET_THREAD_AREA = 22,
               SET_SYSCALL = 23, SYSCALL_ = 24, GETVFPREGS = 27, SETVFPREGS = 28, GETHBPREGS = 29, SETHBPREGS = 30,
               SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, GETREGSET = 0x4204,
               SETREGSET = 0x4205, SEIZE = 0x4206, INTERRUPT = 0x4207, LISTEN = 0x4208, PEEKSIGINFO = 0x4209,
               GETSIGMASK = 0x420a, SETSIGMASK = 0x420b, GET_SYSCALL_INFO = 0x420e;
constexpr long O_TRACESYSGOOD = 1, O_TRACEFORK = 2, O_TRACEEXEC = 0x10, O_TRACEEXIT = 0x40, O_TRACESECCOMP = 0x80,
               O_EXITKILL = 0x100000;
constexpr int EVENT_FORK = 1, EVENT_EXEC = 4, EVENT_EXIT = 6, EVENT_SECCOMP = 7, EVENT_STOP = 128;
constexpr int NT_PRSTATUS_ = 1, NT_ARM_VFP_ = 0x400;

struct regs {
    uint32_t r[18];
};

long pt(long req, pid_t pid, long addr = 0, long data = 0) { return RAW(syscall(NR_ptrace, req, pid, addr, data)); }

int wait_for(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, __WALL) != pid)
        return -1;
    return st;
}

// As wait_for, but gives up (-1) after 30 s rather than hanging on a
// stop that is never reported.
int wait_bounded(pid_t pid)
{
    for (int i = 0; i < 3000; i++) {
        int st = 0;
        pid_t r = waitpid(pid, &st, __WALL | WNOHANG);
        if (r == pid)
            return st;
        if (r < 0)
            return -1;
        usleep(10000);
    }
    return -1;
}

// A stop of `pid` with status>>8 == `code`.
bool stopped_with(int st, int code) { return st != -1 && WIFSTOPPED(st) && (st >> 8) == code; }

const char *self_path;
volatile uint32_t word = 0x11223344u;

// TRACEME, then exec: the new image stops with SIGTRAP; with TRACEEXEC
// the stop is the exec event carrying the old thread id.
void test_traceme_exec()
{
    for (bool event : {false, true}) {
        pid_t c = fork();
        if (c == 0) {
            pt(TRACEME, 0);
            if (event)
                raise(SIGSTOP);
            execl(self_path, self_path, "exit7", (char *)nullptr);
            _exit(99);
        }
        int st;
        if (event) {
            st = wait_for(c);
            CHECK_EQ("traceme: the child's SIGSTOP stops it", stopped_with(st, SIGSTOP), 1);
            CHECK_EQ("SETOPTIONS TRACEEXEC", pt(SETOPTIONS, c, 0, O_TRACEEXEC), 0);
            CHECK_EQ("CONT after the SIGSTOP, which is suppressed", pt(CONT, c, 0, 0), 0);
        }
        st = wait_for(c);
        CHECK_EQ(event ? "exec event stop" : "exec SIGTRAP stop",
                 stopped_with(st, event ? (SIGTRAP | EVENT_EXEC << 8) : SIGTRAP), 1);
        if (event) {
            unsigned long msg = 0;
            CHECK_EQ("GETEVENTMSG at exec", pt(GETEVENTMSG, c, 0, (long)&msg), 0);
            CHECK_EQ("the exec event's message is the thread id", (long)msg, c);
        }
        CHECK_EQ("CONT after exec", pt(CONT, c, 0, 0), 0);
        st = wait_for(c);
        CHECK_EQ("the new image runs to its exit", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 7);
    }
}

// A child that stops itself under its parent's tracing and then runs
// `body`, exiting with its result.
template <typename F>
pid_t traced_child(F body)
{
    pid_t c = fork();
    if (c == 0) {
        pt(TRACEME, 0);
        raise(SIGSTOP);
        _exit(body());
    }
    int st = wait_for(c);
    CHECK_EQ("the traced child stops", stopped_with(st, SIGSTOP), 1);
    return c;
}

// Runs a stopped tracee on with PTRACE_SYSCALL until it exits; `at_stop`
// sees every syscall stop (entry or exit by turn).
template <typename F>
int run_syscalls(pid_t c, F at_stop)
{
    bool entry = true;
    for (int i = 0; i < 10000; i++) {
        if (pt(SYSCALL_, c, 0, 0) != 0)
            return -1;
        int st = wait_for(c);
        if (st == -1 || WIFEXITED(st) || WIFSIGNALED(st))
            return st;
        if (stopped_with(st, SIGTRAP | 0x80)) {
            at_stop(entry);
            entry = !entry;
        }
    }
    return -1;
}

// Syscall stops: status SIGTRAP|0x80 with TRACESYSGOOD; r7 and r0 show
// the call at entry and its result at exit; a tracer changes the call
// with SET_SYSCALL (or r7 through SETREGS) and skips it with -1.
void test_syscall_stops()
{
    pid_t c = traced_child([] {
        long a = syscall(NR_getpgid, 4242);
        int e1 = errno;
        long b = syscall(NR_getpgid, 4343);
        int e2 = errno;
        long d = syscall(NR_getpgid, 4444);
        long f = syscall(NR_getpgid, 4545);
        return (a == -1 && e1 == ESRCH ? 1 : 0) | (b == -1 && e2 == ENOSYS ? 2 : 0) | (d == getpid() ? 4 : 0) |
               (f == getppid() ? 8 : 0);
    });
    CHECK_EQ("SETOPTIONS TRACESYSGOOD", pt(SETOPTIONS, c, 0, O_TRACESYSGOOD), 0);
    int entries = 0, exits = 0, info_ok = 0;
    uint32_t last = 0;
    int st = run_syscalls(c, [&](bool entry) {
        regs r;
        if (pt(GETREGS, c, 0, (long)&r) != 0)
            return;
        if (entry) {
            last = r.r[0];
            if (r.r[7] != (uint32_t)NR_getpgid)
                return;
            if (last == 4242) {
                entries++;
                unsigned char info[88];
                long n = pt(GET_SYSCALL_INFO, c, sizeof info, (long)info);
                uint64_t nr, arg0;
                memcpy(&nr, info + 24, 8);
                memcpy(&arg0, info + 32, 8);
                info_ok += n > 0 && info[0] == 1 && nr == (uint64_t)NR_getpgid && arg0 == 4242;
            } else if (last == 4343) {
                pt(SET_SYSCALL, c, 0, -1);
            } else if (last == 4444) {
                pt(SET_SYSCALL, c, 0, NR_getpid);
            } else if (last == 4545) {
                r.r[7] = NR_getppid;
                pt(SETREGS, c, 0, (long)&r);
            }
        } else if (last == 4242 && (int32_t)r.r[0] == -ESRCH) {
            exits++;
        }
    });
    CHECK_EQ("entry stop of getpgid(4242) with r7 and r0", entries, 1);
    CHECK_EQ("exit stop with the result in r0", exits, 1);
    CHECK_EQ("GET_SYSCALL_INFO at entry", info_ok, 1);
    CHECK_EQ("skipped (ENOSYS), changed by SET_SYSCALL and by r7", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 15);
}

// PEEKDATA/POKEDATA, PEEKUSR, GETREGSET, GET_THREAD_AREA, and
// process_vm_readv/writev of a stopped tracee.
void test_memory()
{
    word = 0x11223344u;
    pid_t c = traced_child([] { return word == 0x55667788u ? 0 : 1; });
    uint32_t v = 0;
    CHECK_EQ("PEEKDATA", pt(PEEKDATA, c, (long)&word, (long)&v), 0);
    CHECK_EQ("PEEKDATA reads the word", v, 0x11223344u);
    CHECK_EQ("PEEKDATA of an unmapped address is EIO", pt(PEEKDATA, c, 16, (long)&v), -EIO);
    regs r;
    CHECK_EQ("GETREGS", pt(GETREGS, c, 0, (long)&r), 0);
    uint32_t pc = 0;
    CHECK_EQ("PEEKUSR of pc", pt(PEEKUSR, c, 15 * 4, (long)&pc), 0);
    CHECK_EQ("PEEKUSR agrees with GETREGS", pc, r.r[15]);
    CHECK_EQ("PEEKUSR out of range is EIO", pt(PEEKUSR, c, 4096, (long)&pc), -EIO);
    regs rs;
    struct iovec iov = {&rs, sizeof rs};
    CHECK_EQ("GETREGSET NT_PRSTATUS", pt(GETREGSET, c, NT_PRSTATUS_, (long)&iov), 0);
    CHECK_EQ("GETREGSET's length", (long)iov.iov_len, 72);
    CHECK_EQ("GETREGSET agrees with GETREGS", memcmp(&rs, &r, sizeof r), 0);
    uint32_t tls = 0, mine;
    __asm__ volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(mine));
    CHECK_EQ("GET_THREAD_AREA", pt(GET_THREAD_AREA, c, 0, (long)&tls), 0);
    CHECK_EQ("the forked tracee's thread pointer is ours", tls, mine);
    uint32_t got = 0;
    struct iovec l = {&got, sizeof got}, rv = {(void *)&word, sizeof word};
    CHECK_EQ("process_vm_readv", RAW(process_vm_readv(c, &l, 1, &rv, 1, 0)), 4);
    CHECK_EQ("process_vm_readv reads the word", got, 0x11223344u);
    CHECK_EQ("POKEDATA", pt(POKEDATA, c, (long)&word, 0x55667788), 0);
    CHECK_EQ("process_vm_readv with flags is EINVAL", RAW(process_vm_readv(c, &l, 1, &rv, 1, 1)), -EINVAL);
    CHECK_EQ("CONT", pt(CONT, c, 0, 0), 0);
    int st = wait_for(c);
    CHECK_EQ("the tracee saw the poked word", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    // process_vm_writev into a child that is not traced.
    int p[2];
    if (pipe(p))
        return;
    word = 1;
    c = fork();
    if (c == 0) {
        char b;
        read(p[0], &b, 1);
        _exit(word == 0x0badf00du ? 0 : 1);
    }
    uint32_t nv = 0x0badf00du;
    struct iovec wl = {&nv, sizeof nv};
    CHECK_EQ("process_vm_writev", RAW(process_vm_writev(c, &wl, 1, &rv, 1, 0)), 4);
    write(p[1], "x", 1);
    st = wait_for(c);
    CHECK_EQ("the child saw the written word", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    close(p[0]);
    close(p[1]);
}

// The /proc lines of `pid`: TracerPid and the state letter of stat.
long tracer_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "TracerPid:", 10))
            v = atol(line + 10);
    fclose(f);
    return v;
}
char state_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return '?';
    char buf[512] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *p = strrchr(buf, ')');
    return p && p[1] && p[2] ? p[2] : '?';
}

pid_t sleeper()
{
    pid_t c = fork();
    if (c == 0) {
        for (;;)
            pause();
    }
    return c;
}

// ATTACH stops the task with SIGSTOP, /proc shows the tracer and 't',
// DETACH lets it run on; SEIZE leaves it running until INTERRUPT, whose
// stop is PTRACE_EVENT_STOP.
void test_attach_seize()
{
    pid_t c = sleeper();
    CHECK_EQ("ATTACH", pt(ATTACH, c), 0);
    int st = wait_for(c);
    CHECK_EQ("ATTACH's SIGSTOP stop", stopped_with(st, SIGSTOP), 1);
    CHECK_EQ("TracerPid", tracer_of(c), getpid());
    CHECK_EQ("stat state t", state_of(c), 't');
    CHECK_EQ("a second ATTACH is EPERM", pt(ATTACH, c), -EPERM);
    CHECK_EQ("DETACH", pt(DETACH, c, 0, 0), 0);
    CHECK_EQ("TracerPid after DETACH", tracer_of(c), 0);
    CHECK_EQ("requests after DETACH are ESRCH", pt(CONT, c, 0, 0), -ESRCH);
    CHECK_EQ("SEIZE with a bad option is EIO", pt(SEIZE, c, 0, 0x40000000), -EIO);
    CHECK_EQ("SEIZE", pt(SEIZE, c, 0, O_TRACESYSGOOD), 0);
    CHECK_EQ("a running tracee takes no CONT (ESRCH)", pt(CONT, c, 0, 0), -ESRCH);
    CHECK_EQ("INTERRUPT", pt(INTERRUPT, c), 0);
    st = wait_for(c);
    CHECK_EQ("INTERRUPT's event stop", stopped_with(st, SIGTRAP | EVENT_STOP << 8), 1);
    CHECK_EQ("an unknown request is EIO", pt(0x7777, c), -EIO);
    CHECK_EQ("CONT with a bad signal is EIO", pt(CONT, c, 0, 4096), -EIO);
    CHECK_EQ("DETACH after SEIZE", pt(DETACH, c, 0, 0), 0);
    kill(c, SIGKILL);
    st = wait_for(c);
    CHECK_EQ("the detached task still runs until killed", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
    // A task seized in a group stop is a stopped tracee at once: the
    // tracer's wait reports an event stop with the stop signal, and a
    // resume with SIGCONT delivers it through a signal-delivery stop.
    c = sleeper();
    kill(c, SIGSTOP);
    st = 0;
    waitpid(c, &st, WUNTRACED);
    CHECK_EQ("the group stop", WIFSTOPPED(st) ? WSTOPSIG(st) : -1, SIGSTOP);
    CHECK_EQ("SEIZE in a group stop", pt(SEIZE, c, 0, 0), 0);
    st = wait_for(c);
    CHECK_EQ("reported as an event stop with SIGSTOP", stopped_with(st, SIGSTOP | EVENT_STOP << 8), 1);
    CHECK_EQ("CONT with SIGCONT at once", pt(CONT, c, 0, SIGCONT), 0);
    st = wait_for(c);
    CHECK_EQ("SIGCONT's signal-delivery stop", stopped_with(st, SIGCONT), 1);
    pt(DETACH, c, 0, 0);
    kill(c, SIGKILL);
    st = wait_for(c);
    CHECK_EQ("then killed", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
}

// With TRACEFORK the tracer hears of the fork (GETEVENTMSG: the new pid),
// the new child starts traced and stopped, and its exit reaches the tracer.
void test_fork_follow()
{
    pid_t c = traced_child([] {
        pid_t g = fork();
        if (g == 0)
            _exit(3);
        int st = 0;
        waitpid(g, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 3 ? 0 : 1;
    });
    CHECK_EQ("SETOPTIONS TRACEFORK", pt(SETOPTIONS, c, 0, O_TRACEFORK), 0);
    pt(CONT, c, 0, 0);
    int st = wait_for(c);
    CHECK_EQ("the fork event stop", stopped_with(st, SIGTRAP | EVENT_FORK << 8), 1);
    unsigned long g = 0;
    pt(GETEVENTMSG, c, 0, (long)&g);
    CHECK_EQ("the fork event names a new task", g > 0 && (pid_t)g != c, 1);
    st = wait_for((pid_t)g);
    CHECK_EQ("the new child starts with a SIGSTOP stop", stopped_with(st, SIGSTOP), 1);
    CHECK_EQ("TracerPid of the followed child", tracer_of((pid_t)g), getpid());
    pt(CONT, (pid_t)g, 0, 0);
    st = wait_for((pid_t)g);
    CHECK_EQ("the followed child's exit reaches the tracer", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 3);
    // The parent's SIGCHLD (ignored by default) still stops it for us.
    pt(CONT, c, 0, 0);
    st = wait_for(c);
    CHECK_EQ("the parent's SIGCHLD is reported", stopped_with(st, SIGCHLD), 1);
    pt(CONT, c, 0, 0);
    st = wait_for(c);
    // Its parent collected it afterwards, with its status.
    CHECK_EQ("the parent still reaps its child", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

volatile sig_atomic_t usr1, usr2;

// Signal-delivery stops: the tracer sees the signal and its siginfo, and
// resumes with another one, none, or the same.
void test_signals()
{
    pid_t c = traced_child([] {
        signal(SIGUSR1, [](int) { usr1 = usr1 + 1; });
        signal(SIGUSR2, [](int) { usr2 = usr2 + 1; });
        raise(SIGUSR1);
        raise(SIGUSR1);
        raise(SIGUSR1);
        return usr1 * 10 + usr2;
    });
    pt(CONT, c, 0, 0);
    int inject[3] = {SIGUSR2, 0, SIGUSR1};
    for (int i = 0; i < 3; i++) {
        int st = wait_for(c);
        CHECK_EQ("signal-delivery stop", stopped_with(st, SIGUSR1), 1);
        unsigned char si[128] = {};
        CHECK_EQ("GETSIGINFO", pt(GETSIGINFO, c, 0, (long)si), 0);
        int signo;
        memcpy(&signo, si, 4);
        CHECK_EQ("the siginfo's signal", signo, SIGUSR1);
        pt(CONT, c, 0, inject[i]);
    }
    int st = wait_for(c);
    CHECK_EQ("injected, suppressed, passed", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 11);
}

// EXITKILL: the tracer's exit kills its tracee. The tracee is our
// grandchild; as the subreaper we collect it.
void test_exitkill()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int p[2];
    if (pipe(p))
        return;
    pid_t tracer = fork();
    if (tracer == 0) {
        pid_t s = sleeper();
        if (pt(SEIZE, s, 0, O_EXITKILL) != 0)
            _exit(1);
        write(p[1], &s, sizeof s);
        _exit(0);
    }
    pid_t s = 0;
    read(p[0], &s, sizeof s);
    int st = wait_for(tracer);
    CHECK_EQ("the tracer seized and left", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    st = wait_for(s);
    CHECK_EQ("EXITKILL killed the tracee", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(p[0]);
    close(p[1]);
}

// TRACEEXIT: a stop before the exit with the status as the message; KILL
// ends a tracee.
void test_exit_event_and_kill()
{
    pid_t c = traced_child([] { return 5; });
    pt(SETOPTIONS, c, 0, O_TRACEEXIT);
    pt(CONT, c, 0, 0);
    int st = wait_for(c);
    CHECK_EQ("the exit event stop", stopped_with(st, SIGTRAP | EVENT_EXIT << 8), 1);
    unsigned long msg = 0;
    pt(GETEVENTMSG, c, 0, (long)&msg);
    CHECK_EQ("the exit event's message is the status", (long)msg, 5 << 8);
    pt(CONT, c, 0, 0);
    st = wait_for(c);
    CHECK_EQ("then the exit", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 5);

    c = traced_child([] { return 0; });
    CHECK_EQ("KILL", pt(KILL_, c), 0);
    st = wait_for(c);
    CHECK_EQ("KILL ends the tracee", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
}

// seccomp's RET_TRACE: the tracer with TRACESECCOMP gets the event with
// the filter's data, and may skip the call.
void test_seccomp_event()
{
    pid_t c = traced_child([] {
        struct filt {
            uint16_t code;
            uint8_t jt, jf;
            uint32_t k;
        } insns[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, (uint32_t)NR_getpgid}, {0x06, 0, 0, 0x7ff00000u | 77},
                     {0x06, 0, 0, 0x7fff0000u}};
        struct {
            unsigned short len;
            filt *f;
        } prog = {4, insns};
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (syscall(NR_seccomp, 1, 0, &prog) != 0)
            return 9;
        long r = syscall(NR_getpgid, 0);
        return r == -1 && errno == ENOSYS ? 0 : 1;
    });
    pt(SETOPTIONS, c, 0, O_TRACESECCOMP);
    pt(CONT, c, 0, 0);
    int st = wait_for(c);
    CHECK_EQ("the seccomp event stop", stopped_with(st, SIGTRAP | EVENT_SECCOMP << 8), 1);
    unsigned long msg = 0;
    pt(GETEVENTMSG, c, 0, (long)&msg);
    CHECK_EQ("the seccomp event's message is the filter's data", (long)msg, 77);
    pt(SET_SYSCALL, c, 0, -1);
    pt(CONT, c, 0, 0);
    st = wait_for(c);
    CHECK_EQ("the skipped call failed with ENOSYS", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// The errors: no such task, not our tracee, another user's process, self.
void test_errors()
{
    CHECK_EQ("ATTACH to a missing pid is ESRCH", pt(ATTACH, 999999), -ESRCH);
    pid_t c = sleeper();
    uint32_t v;
    CHECK_EQ("PEEKDATA of an untraced child is ESRCH", pt(PEEKDATA, c, (long)&word, (long)&v), -ESRCH);
    CHECK_EQ("ATTACH to oneself is EPERM", pt(ATTACH, getpid()), -EPERM);
    pid_t u = fork();
    if (u == 0) {
        if (setuid(1000) != 0)
            _exit(10);
        long a = pt(ATTACH, c);
        uint32_t got;
        struct iovec l = {&got, 4}, r = {(void *)&word, 4};
        long b = RAW(process_vm_readv(c, &l, 1, &r, 1, 0));
        _exit((a == -EPERM ? 0 : 1) | (b == -EPERM ? 0 : 2));
    }
    int st = wait_for(u);
    CHECK_EQ("another user's process: ATTACH and process_vm_readv are EPERM", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
             0);
    kill(c, SIGKILL);
    wait_for(c);
    CHECK_EQ("TRACEME twice is EPERM", [] {
        pid_t t = fork();
        if (t == 0)
            _exit(pt(TRACEME, 0) == 0 && pt(TRACEME, 0) == -EPERM ? 0 : 1);
        int s = wait_for(t);
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }(), 0);
}

// The VFP registers (d0..d31 and FPSCR, 260 bytes) of a tracee stopped
// right after it set them: read as it left them though its CPU's unit may
// have held them, and written so that it goes on with the tracer's.
struct vfp_image {
    uint64_t d[32];
    uint32_t fpscr;
} __attribute__((packed));
static_assert(sizeof(vfp_image) == 260, "d0..d31 and FPSCR");

constexpr uint32_t RMODE_MASK = 3u << 22, RMODE_ZERO = 3u << 22, RMODE_PLUS = 1u << 22;

void test_vfp_regs()
{
    pid_t c = fork();
    if (c == 0) {
        pt(TRACEME, 0);
        double a = 1.5, b = -2.25;
        uint32_t f;
        __asm__ volatile("vmrs %0, fpscr" : "=r"(f));
        f = (f & ~RMODE_MASK) | RMODE_ZERO;
        __asm__ volatile("vmov.f64 d8, %P0\n\tvmov.f64 d9, %P1\n\tvmsr fpscr, %2" ::"w"(a), "w"(b), "r"(f)
                         : "d8", "d9");
        raise(SIGSTOP);
        double x, y;
        __asm__ volatile("vmov.f64 %P0, d8\n\tvmov.f64 %P1, d9\n\tvmrs %2, fpscr" : "=w"(x), "=w"(y), "=r"(f));
        _exit((x == 3.75 ? 0 : 1) | (y == 1.5 ? 0 : 2) | ((f & RMODE_MASK) == RMODE_PLUS ? 0 : 4));
    }
    int st = wait_for(c);
    CHECK_EQ("vfp: the tracee stops", stopped_with(st, SIGSTOP), 1);
    vfp_image v;
    memset(&v, 0xa5, sizeof v);
    CHECK_EQ("GETVFPREGS", pt(GETVFPREGS, c, 0, (long)&v), 0);
    double d8, d9;
    memcpy(&d8, &v.d[8], 8);
    memcpy(&d9, &v.d[9], 8);
    CHECK_EQ("GETVFPREGS: d8 as the tracee set it", d8 == 1.5, 1);
    CHECK_EQ("GETVFPREGS: d9 as the tracee set it", d9 == -2.25, 1);
    CHECK_EQ("GETVFPREGS: FPSCR's rounding mode", v.fpscr & RMODE_MASK, RMODE_ZERO);
    vfp_image r;
    memset(&r, 0x5a, sizeof r);
    struct iovec iov = {&r, 512};
    CHECK_EQ("GETREGSET NT_ARM_VFP", pt(GETREGSET, c, NT_ARM_VFP_, (long)&iov), 0);
    CHECK_EQ("GETREGSET NT_ARM_VFP's length", (long)iov.iov_len, 260);
    CHECK_EQ("GETREGSET NT_ARM_VFP agrees with GETVFPREGS", memcmp(&r, &v, sizeof v), 0);
    uint64_t first[2] = {0, 0x1234};
    iov = {first, 8};
    CHECK_EQ("GETREGSET NT_ARM_VFP of 8 bytes", pt(GETREGSET, c, NT_ARM_VFP_, (long)&iov), 0);
    CHECK_EQ("a short GETREGSET gives d0 only", first[0] == v.d[0] && first[1] == 0x1234 && iov.iov_len == 8, 1);
    iov = {&r, 6};
    CHECK_EQ("GETREGSET of a length not of words is EINVAL", pt(GETREGSET, c, NT_ARM_VFP_, (long)&iov), -EINVAL);
    CHECK_EQ("GETREGSET of an unknown set is EINVAL", pt(GETREGSET, c, 0x999, (long)&iov), -EINVAL);
    CHECK_EQ("GETVFPREGS to a bad buffer is EFAULT", pt(GETVFPREGS, c, 0, 16), -EFAULT);
    // d8 through SETVFPREGS, d9 and FPSCR through SETREGSET.
    double n8 = 3.75, n9 = 1.5;
    memcpy(&v.d[8], &n8, 8);
    CHECK_EQ("SETVFPREGS", pt(SETVFPREGS, c, 0, (long)&v), 0);
    memcpy(&v.d[9], &n9, 8);
    v.fpscr = (v.fpscr & ~RMODE_MASK) | RMODE_PLUS;
    iov = {&v, sizeof v};
    CHECK_EQ("SETREGSET NT_ARM_VFP", pt(SETREGSET, c, NT_ARM_VFP_, (long)&iov), 0);
    vfp_image back;
    CHECK_EQ("GETVFPREGS after the writes", pt(GETVFPREGS, c, 0, (long)&back), 0);
    CHECK_EQ("the writes read back", memcmp(&back, &v, sizeof v), 0);
    // 32-bit ARM has no single-step request.
    CHECK_EQ("SINGLESTEP is EIO", pt(SINGLESTEP, c, 0, 0), -EIO);
    CHECK_EQ("CONT", pt(CONT, c, 0, 0), 0);
    st = wait_for(c);
    CHECK_EQ("the tracee ran on with the tracer's d8, d9 and rounding mode", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// Hardware breakpoints and watchpoints through GETHBPREGS/SETHBPREGS: the
// resource word, a breakpoint that stops the tracee on the instruction,
// watchpoints on stores and loads (the access not yet done, and one byte
// of a word), a watchpoint hit by the kernel's copy into user memory, the
// checks of the control word, slots that follow their thread across
// switches and CPUs, and that a fork, a DETACH and an exec leave none.
constexpr int TRAP_HWBKPT_ = 4;
constexpr uint32_t HBP_ENABLE = 1, HBP_USER = 2 << 1, HBP_LOAD = 1 << 3, HBP_STORE = 2 << 3;
constexpr uint32_t hbp_len(uint32_t bas) { return bas << 5; }

long set_hbp(pid_t c, long num, uint32_t v) { return pt(SETHBPREGS, c, num, (long)&v); }
uint32_t get_hbp(pid_t c, long num)
{
    uint32_t v = 0xdeadbeefu;
    pt(GETHBPREGS, c, num, (long)&v);
    return v;
}

volatile int hbp_calls, hbp_calls2;
__attribute__((noinline)) void hbp_target() { hbp_calls = hbp_calls + 1; }
__attribute__((noinline)) void hbp_target2() { hbp_calls2 = hbp_calls2 + 1; }

// A breakpoint on a function: its address (a Thumb function's without the
// mode bit) and a control word covering its first instruction.
uint32_t fn_addr(void (*f)()) { return (uint32_t)(uintptr_t)f & ~1u; }
uint32_t fn_ctrl(void (*f)()) { return HBP_ENABLE | HBP_USER | hbp_len(((uintptr_t)f & 1) ? 0x3 : 0xf); }
uint32_t addr_of(const volatile void *p) { return (uint32_t)(uintptr_t)p; }

struct siginfo_view {
    int signo, err, code;
    uint32_t addr;
};
siginfo_view siginfo_of(pid_t c)
{
    unsigned char si[128] = {};
    siginfo_view v = {0, 0, 0, 0};
    if (pt(GETSIGINFO, c, 0, (long)si) == 0) {
        memcpy(&v.signo, si, 4);
        memcpy(&v.err, si + 4, 4);
        memcpy(&v.code, si + 8, 4);
        memcpy(&v.addr, si + 12, 4);
    }
    return v;
}

// A stop of the tracee by a hit of the slot numbered `reg` at `addr`.
bool hit_stop(pid_t c, int st, int reg, uint32_t addr)
{
    if (!stopped_with(st, SIGTRAP))
        return false;
    siginfo_view si = siginfo_of(c);
    return si.signo == SIGTRAP && si.code == TRAP_HWBKPT_ && si.err == reg && si.addr == addr;
}

void test_hw_breakpoint()
{
    hbp_calls = 0;
    pid_t c = traced_child([] {
        for (int i = 0; i < 3; i++)
            hbp_target();
        return hbp_calls;
    });
    uint32_t w = 0;
    CHECK_EQ("GETHBPREGS's resource word", pt(GETHBPREGS, c, 0, (long)&w), 0);
    CHECK_EQ("a debug architecture of v7 or later", (w >> 24) >= 3, 1);
    CHECK_EQ("watchpoints of four or eight bytes", ((w >> 16) & 0xff) == 4 || ((w >> 16) & 0xff) == 8, 1);
    CHECK_EQ("the unit has watchpoints", (w >> 8) & 0xff ? 1 : 0, 1);
    CHECK_EQ("and breakpoints", w & 0xff ? 1 : 0, 1);
    uint32_t a = fn_addr(hbp_target);
    CHECK_EQ("SETHBPREGS of breakpoint 0's address", set_hbp(c, 1, a), 0);
    CHECK_EQ("SETHBPREGS of its control word", set_hbp(c, 2, fn_ctrl(hbp_target)), 0);
    CHECK_EQ("the address reads back", get_hbp(c, 1), a);
    CHECK_EQ("the control word reads back", get_hbp(c, 2), fn_ctrl(hbp_target));
    CHECK_EQ("another slot reads as unused", get_hbp(c, 4), 0);
    pt(CONT, c, 0, 0);
    int st = wait_bounded(c);
    CHECK_EQ("the breakpoint stops the tracee: SIGTRAP, TRAP_HWBKPT, its address and register", hit_stop(c, st, 1, a),
             1);
    regs r;
    pt(GETREGS, c, 0, (long)&r);
    CHECK_EQ("the PC is on the instruction", r.r[15], a);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("resumed there with the breakpoint on, it stops again", hit_stop(c, st, 1, a), 1);
    CHECK_EQ("the breakpoint turned off", set_hbp(c, 2, fn_ctrl(hbp_target) & ~HBP_ENABLE), 0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("the tracee made all three calls", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 3);
}

volatile uint32_t watched_store = 1, watched_load = 0x5a5a;
alignas(8) volatile unsigned char watched_bytes[8];

void test_hw_watchpoint()
{
    pid_t c = traced_child([] {
        watched_bytes[2] = 1;
        watched_bytes[3] = 2;
        watched_store = 0x1234;
        uint32_t x = watched_load;
        return (watched_store == 0x1234 ? 0 : 1) | (x == 0x5a5a ? 0 : 2) | (watched_bytes[3] == 2 ? 0 : 4);
    });
    uint32_t ws = addr_of(&watched_store), wl = addr_of(&watched_load), wb = addr_of(&watched_bytes[3]);
    CHECK_EQ("watchpoint 0 on word stores", set_hbp(c, -1, ws) | set_hbp(c, -2, HBP_ENABLE | HBP_USER | HBP_STORE | hbp_len(0xf)), 0);
    CHECK_EQ("watchpoint 1 on the fourth byte alone",
             set_hbp(c, -3, wb) | set_hbp(c, -4, HBP_ENABLE | HBP_USER | HBP_STORE | hbp_len(0x1)), 0);
    pt(CONT, c, 0, 0);
    int st = wait_bounded(c);
    CHECK_EQ("the store to the fourth byte stops the tracee", hit_stop(c, st, -3, wb), 1);
    uint32_t v = 0;
    pt(PEEKDATA, c, (long)&watched_bytes[0], (long)&v);
    CHECK_EQ("the byte before was stored, the watched one not yet", (v >> 16) & 0xffff, 0x0001);
    set_hbp(c, -4, 0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("the word store stops it", hit_stop(c, st, -1, ws), 1);
    pt(PEEKDATA, c, (long)&watched_store, (long)&v);
    CHECK_EQ("the watched store has not been done", v, 1);
    // The slot moves to loads of the other word.
    CHECK_EQ("watchpoint 0 on loads of another word",
             set_hbp(c, -2, 0) | set_hbp(c, -1, wl) | set_hbp(c, -2, HBP_ENABLE | HBP_USER | HBP_LOAD | hbp_len(0xf)),
             0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("the load stops it", hit_stop(c, st, -1, wl), 1);
    pt(PEEKDATA, c, (long)&watched_store, (long)&v);
    CHECK_EQ("the store was done on the way", v, 0x1234);
    set_hbp(c, -2, 0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("each access was done once", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// The kernel's copy into user memory (read into a watched buffer) counts
// as the thread's store: the call completes and the tracee stops after it.
alignas(8) char watched_buf[8];

void test_hw_watchpoint_kernel_copy()
{
    int p[2];
    if (pipe(p))
        return;
    write(p[1], "abcd", 4);
    pid_t c = traced_child([&p] {
        long n = read(p[0], watched_buf, 4);
        return (n == 4 ? 0 : 1) | (memcmp(watched_buf, "abcd", 4) == 0 ? 0 : 2);
    });
    uint32_t b = addr_of(watched_buf);
    set_hbp(c, -1, b);
    CHECK_EQ("a store watchpoint on the read buffer", set_hbp(c, -2, HBP_ENABLE | HBP_USER | HBP_STORE | hbp_len(0xf)), 0);
    pt(CONT, c, 0, 0);
    int st = wait_bounded(c);
    siginfo_view si = siginfo_of(c);
    CHECK_EQ("the kernel's copy stops the tracee with TRAP_HWBKPT",
             stopped_with(st, SIGTRAP) && si.code == TRAP_HWBKPT_ && si.err == -1, 1);
    CHECK_EQ("at an address of the buffer", si.addr >= b && si.addr < b + 4, 1);
    uint32_t v = 0;
    pt(PEEKDATA, c, (long)watched_buf, (long)&v);
    CHECK_EQ("the copy went on to the end", memcmp(&v, "abcd", 4), 0);
    set_hbp(c, -2, 0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("the read returned the data", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    close(p[0]);
    close(p[1]);
}

void test_hw_breakpoint_errors()
{
    pid_t c = traced_child([] { return 0; });
    uint32_t w = get_hbp(c, 0);
    long nb = w & 0xff, nw = (w >> 8) & 0xff;
    uint32_t a = fn_addr(hbp_target), good = fn_ctrl(hbp_target);
    struct {
        const char *what;
        long req, num;
        uint32_t value;
        long ret;
    } cases[] = {
        {"the resource word cannot be set", SETHBPREGS, 0, 0, -EINVAL},
        {"past the last breakpoint", SETHBPREGS, 2 * nb + 1, 0, -EINVAL},
        {"past the last watchpoint", SETHBPREGS, -(2 * nw + 2), 0, -EINVAL},
        {"GETHBPREGS past the last breakpoint", GETHBPREGS, 2 * nb + 2, 0, -EINVAL},
        {"GETHBPREGS past the last watchpoint", GETHBPREGS, -(2 * nw + 1), 0, -EINVAL},
        {"the last breakpoint's control word", SETHBPREGS, 2 * nb, 0, 0},
        {"the last watchpoint's address", SETHBPREGS, -(2 * nw - 1), 0x1000, 0},
        {"a breakpoint on loads", SETHBPREGS, 2, HBP_ENABLE | HBP_USER | HBP_LOAD | hbp_len(0xf), -EINVAL},
        {"a breakpoint for kernel mode only", SETHBPREGS, 2, HBP_ENABLE | 1 << 1 | hbp_len(0xf), -EINVAL},
        {"a breakpoint of one byte", SETHBPREGS, 2, HBP_ENABLE | HBP_USER | hbp_len(0x1), -EINVAL},
        {"a mismatch breakpoint", SETHBPREGS, 2, good | 1u << 22, -EINVAL},
        {"a watchpoint of no access", SETHBPREGS, -2, HBP_ENABLE | HBP_USER | hbp_len(0xf), -EINVAL},
        {"a watchpoint of bytes with a gap", SETHBPREGS, -2, HBP_ENABLE | HBP_USER | HBP_STORE | hbp_len(0x5),
         -EINVAL},
        {"a masked watchpoint", SETHBPREGS, -2, HBP_ENABLE | HBP_USER | HBP_STORE | hbp_len(0xf) | 3u << 24, -EINVAL},
        {"a turned-off control word is kept as it is", SETHBPREGS, -2, HBP_USER | hbp_len(0x5) | 1u << 22, 0},
    };
    for (auto &k : cases) {
        uint32_t v = k.value;
        CHECK_EQ(k.what, pt(k.req, c, k.num, (long)&v), k.ret);
    }
    CHECK_EQ("the turned-off word reads back", get_hbp(c, -2), HBP_USER | hbp_len(0x5) | 1u << 22);
    CHECK_EQ("a refused control word leaves the slot", get_hbp(c, 2), 0);
    CHECK_EQ("an enabled breakpoint", set_hbp(c, 1, a) | set_hbp(c, 2, good), 0);
    CHECK_EQ("an odd address for it is EINVAL", set_hbp(c, 1, a + 1), -EINVAL);
    CHECK_EQ("and leaves its address", get_hbp(c, 1), a);
    CHECK_EQ("SETHBPREGS from a bad pointer is EFAULT", pt(SETHBPREGS, c, 1, 16), -EFAULT);
    CHECK_EQ("GETHBPREGS to a bad pointer is EFAULT", pt(GETHBPREGS, c, 1, 16), -EFAULT);
    pt(KILL_, c);
    wait_for(c);
}

// Two breakpoints taking turns over a loop with yields: each hit turns the
// other one on, so every switch and CPU the tracee comes to must load its
// thread's slots as they are; an untraced process running the same code
// meanwhile never stops.
void test_hw_breakpoint_follows_thread()
{
    pid_t other = fork();
    if (other == 0) {
        for (;;) {
            hbp_target();
            hbp_target2();
            sched_yield();
        }
    }
    hbp_calls = 0;
    hbp_calls2 = 0;
    pid_t c = traced_child([] {
        for (int i = 0; i < 20; i++) {
            hbp_target();
            sched_yield();
            hbp_target2();
        }
        return hbp_calls + hbp_calls2;
    });
    set_hbp(c, 1, fn_addr(hbp_target));
    set_hbp(c, 2, fn_ctrl(hbp_target));
    set_hbp(c, 3, fn_addr(hbp_target2));
    set_hbp(c, 4, fn_ctrl(hbp_target2) & ~HBP_ENABLE);
    int hits[2] = {0, 0}, other_stops = 0, st = -1;
    for (int i = 0; i < 100; i++) {
        pt(CONT, c, 0, 0);
        st = wait_bounded(c);
        if (!WIFSTOPPED(st))
            break;
        siginfo_view si = siginfo_of(c);
        int k = si.code == TRAP_HWBKPT_ && si.err == 1 ? 0 : si.code == TRAP_HWBKPT_ && si.err == 3 ? 1 : -1;
        if (k < 0) {
            other_stops++;
            continue;
        }
        hits[k]++;
        set_hbp(c, k ? 4 : 2, fn_ctrl(k ? hbp_target2 : hbp_target) & ~HBP_ENABLE);
        set_hbp(c, k ? 2 : 4, fn_ctrl(k ? hbp_target : hbp_target2));
    }
    CHECK_EQ("the first breakpoint hit on each turn", hits[0], 20);
    CHECK_EQ("the second one too", hits[1], 20);
    CHECK_EQ("no other stops", other_stops, 0);
    CHECK_EQ("the tracee made every call", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 40);
    kill(other, SIGKILL);
    st = wait_for(other);
    CHECK_EQ("the untraced process ran on until killed", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
}

// A child forked by the tracee, a tracee let go and a new program start
// with no slots.
void test_hw_breakpoint_lifetime()
{
    hbp_calls = 0;
    pid_t c = traced_child([] {
        pid_t g = fork();
        if (g == 0) {
            hbp_target();
            _exit(hbp_calls == 1 ? 0 : 1);
        }
        int gs = 0;
        waitpid(g, &gs, 0);
        return WIFEXITED(gs) ? WEXITSTATUS(gs) : 9;
    });
    set_hbp(c, 1, fn_addr(hbp_target));
    set_hbp(c, 2, fn_ctrl(hbp_target));
    int traps = 0, st = -1;
    for (int i = 0; i < 10; i++) {
        pt(CONT, c, 0, 0);
        st = wait_bounded(c);
        if (!WIFSTOPPED(st))
            break;
        traps += WSTOPSIG(st) == SIGTRAP;
    }
    CHECK_EQ("the tracee's fork ran the function freely", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    CHECK_EQ("and the tracee never trapped", traps, 0);

    c = traced_child([] {
        hbp_target();
        return 0;
    });
    set_hbp(c, 1, fn_addr(hbp_target));
    set_hbp(c, 2, fn_ctrl(hbp_target));
    CHECK_EQ("DETACH with a breakpoint set", pt(DETACH, c, 0, 0), 0);
    st = wait_for(c);
    CHECK_EQ("the task let go runs through it", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);

    c = fork();
    if (c == 0) {
        pt(TRACEME, 0);
        raise(SIGSTOP);
        execl(self_path, self_path, "hbp_target", (char *)nullptr);
        _exit(99);
    }
    st = wait_for(c);
    set_hbp(c, 1, fn_addr(hbp_target));
    set_hbp(c, 2, fn_ctrl(hbp_target));
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("exec: the SIGTRAP stop", stopped_with(st, SIGTRAP), 1);
    CHECK_EQ("the new program has no breakpoint", get_hbp(c, 2), 0);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("and runs the function at the old breakpoint's address", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// PEEKUSR/POKEUSR beyond the general registers: the rest of the USER area
// reads as 0 and ignores writes, the words at 0x10000.. give the text and
// data addresses, and anything else is EIO.
void test_user_area()
{
    pid_t c = traced_child([] { return 0; });
    struct {
        const char *what;
        long req, addr, data, ret;
    } cases[] = {
        {"PEEKUSR in the USER area past the registers", PEEKUSR, 72, 0, 0},
        {"PEEKUSR of the USER area's last word", PEEKUSR, 292, 0, 0},
        {"PEEKUSR past the USER area is EIO", PEEKUSR, 296, 0, -EIO},
        {"PEEKUSR unaligned is EIO", PEEKUSR, 2, 0, -EIO},
        {"PEEKUSR past the end words is EIO", PEEKUSR, 0x1000c, 0, -EIO},
        {"POKEUSR past the registers is ignored", POKEUSR, 100, 7, 0},
        {"POKEUSR past the USER area is EIO", POKEUSR, 296, 7, -EIO},
        {"POKEUSR of a privileged cpsr is EINVAL", POKEUSR, 16 * 4, 0x13, -EINVAL},
    };
    for (auto &k : cases) {
        uint32_t v = 0xdeadbeefu;
        long r = pt(k.req, c, k.addr, k.req == PEEKUSR ? (long)&v : k.data);
        CHECK_EQ(k.what, r, k.ret);
        if (k.req == PEEKUSR && r == 0)
            CHECK_EQ(k.what, v, 0);
    }
    uint32_t text = 0, data = 0, end = 0;
    CHECK_EQ("PEEKUSR text start", pt(PEEKUSR, c, 0x10000, (long)&text), 0);
    CHECK_EQ("PEEKUSR data start", pt(PEEKUSR, c, 0x10004, (long)&data), 0);
    CHECK_EQ("PEEKUSR text end", pt(PEEKUSR, c, 0x10008, (long)&end), 0);
    uintptr_t code = (uintptr_t)&test_user_area;
    CHECK_EQ("the program's code lies between text start and end", text <= code && code < end, 1);
    CHECK_EQ("its data lies past the data start", data != 0 && (uintptr_t)&word >= data, 1);
    // The program (linked with its headers, text, read-only data and data
    // in four segments) as its own headers describe it: the text from the
    // lowest executable segment to the end of the highest one's contents,
    // the data from the last segment.
    uint32_t want_text = ~0u, want_end = 0, want_data = 0;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)getauxval(AT_PHDR);
    for (unsigned long i = 0; ph && i < getauxval(AT_PHNUM); i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        if ((ph[i].p_flags & PF_X) && ph[i].p_vaddr < want_text)
            want_text = ph[i].p_vaddr;
        if ((ph[i].p_flags & PF_X) && ph[i].p_vaddr + ph[i].p_filesz > want_end)
            want_end = ph[i].p_vaddr + ph[i].p_filesz;
        if (ph[i].p_vaddr > want_data)
            want_data = ph[i].p_vaddr;
    }
    CHECK_EQ("PEEKUSR text start: the executable segment's", text, want_text);
    CHECK_EQ("PEEKUSR text end: the end of its contents", end, want_end);
    CHECK_EQ("PEEKUSR data start: the last segment's", data, want_data);
    CHECK_EQ("the data starts past the text", data >= end, 1);
    // The same addresses as the process's stat line shows them.
    std::string path = "/proc/" + std::to_string(c) + "/stat";
    char buf[1024] = {};
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
    }
    const char *p = strrchr(buf, ')');
    unsigned long fields[52] = {};
    for (int k = 3; p && k < 52; k++) {
        p = strchr(p + 1, ' ');
        if (p)
            fields[k] = strtoul(p + 1, nullptr, 10);
    }
    CHECK_EQ("stat's startcode agrees", fields[26], text);
    CHECK_EQ("stat's endcode agrees", fields[27], end);
    CHECK_EQ("stat's start_data agrees", fields[45], data);
    pt(CONT, c, 0, 0);
    int st = wait_for(c);
    CHECK_EQ("user area: the tracee exits", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// PEEKSIGINFO: the pending signals' records of the thread's queue or
// (SHARED) the process's, from an offset, a number at a time; and the
// argument rules. GETSIGMASK/SETSIGMASK: the tracee's blocked mask.
void test_peeksiginfo_sigmask()
{
    pid_t c = traced_child([] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        sigaddset(&s, SIGUSR2);
        sigaddset(&s, SIGRTMIN + 1);
        sigprocmask(SIG_BLOCK, &s, nullptr);
        raise(SIGUSR1); // the thread's queue
        kill(getpid(), SIGUSR2);
        sigqueue(getpid(), SIGRTMIN + 1, sigval{42});
        sigqueue(getpid(), SIGRTMIN + 1, sigval{43});
        raise(SIGSTOP);
        // The tracer's mask: SIGUSR2 alone.
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        return (sigismember(&now, SIGUSR2) ? 0 : 1) | (sigismember(&now, SIGUSR1) ? 2 : 0) |
               (sigismember(&now, SIGTERM) ? 4 : 0);
    });
    pt(CONT, c, 0, 0);
    int st = wait_for(c);
    CHECK_EQ("peeksiginfo: the tracee stops with its queues filled", stopped_with(st, SIGSTOP), 1);
    struct args {
        uint64_t off;
        uint32_t flags;
        int32_t nr;
    };
    struct {
        const char *what;
        args a;
        long ret;
        int first_signo, first_value;
    } cases[] = {
        {"the thread's queue", {0, 0, 8}, 1, SIGUSR1, -1},
        {"the process's queue", {0, 1, 8}, 3, SIGUSR2, -1},
        {"from an offset", {1, 1, 8}, 2, SIGRTMIN + 1, 42},
        {"one at an offset", {2, 1, 1}, 1, SIGRTMIN + 1, 43},
        {"past the last", {3, 1, 8}, 0, 0, -1},
        {"none asked for", {0, 1, 0}, 0, 0, -1},
        {"an offset beyond 32 bits", {1ull << 32, 1, 8}, 0, 0, -1},
        {"a negative count is EINVAL", {0, 1, -1}, -EINVAL, 0, -1},
        {"an unknown flag is EINVAL", {0, 2, 8}, -EINVAL, 0, -1},
    };
    for (auto &k : cases) {
        unsigned char buf[8][128];
        memset(buf, 0, sizeof buf);
        std::string what = std::string("PEEKSIGINFO: ") + k.what;
        CHECK_EQ(what.c_str(), pt(PEEKSIGINFO, c, (long)&k.a, (long)buf), k.ret);
        if (k.ret > 0) {
            int signo, value;
            memcpy(&signo, buf[0], 4);
            memcpy(&value, buf[0] + 20, 4);
            CHECK_EQ((what + ": the first record's signal").c_str(), signo, k.first_signo);
            if (k.first_value >= 0)
                CHECK_EQ((what + ": the first record's value").c_str(), value, k.first_value);
        }
    }
    args a = {0, 1, 8};
    CHECK_EQ("PEEKSIGINFO into a bad buffer is EFAULT", pt(PEEKSIGINFO, c, (long)&a, 16), -EFAULT);
    CHECK_EQ("PEEKSIGINFO from bad arguments is EFAULT", pt(PEEKSIGINFO, c, 16, 0), -EFAULT);

    uint64_t m = 0;
    CHECK_EQ("GETSIGMASK", pt(GETSIGMASK, c, 8, (long)&m), 0);
    uint64_t want = 1ull << (SIGUSR1 - 1) | 1ull << (SIGUSR2 - 1) | 1ull << (SIGRTMIN + 1 - 1);
    CHECK_EQ("GETSIGMASK shows the blocked signals", m == want, 1);
    CHECK_EQ("GETSIGMASK of another size is EINVAL", pt(GETSIGMASK, c, 4, (long)&m), -EINVAL);
    m = ~0ull;
    CHECK_EQ("SETSIGMASK of every signal", pt(SETSIGMASK, c, 8, (long)&m), 0);
    pt(GETSIGMASK, c, 8, (long)&m);
    CHECK_EQ("SIGKILL and SIGSTOP stay unblocked", m == ~(1ull << (SIGKILL - 1) | 1ull << (SIGSTOP - 1)), 1);
    CHECK_EQ("SETSIGMASK of another size is EINVAL", pt(SETSIGMASK, c, 16, (long)&m), -EINVAL);
    m = 1ull << (SIGUSR2 - 1);
    CHECK_EQ("SETSIGMASK of SIGUSR2", pt(SETSIGMASK, c, 8, (long)&m), 0);
    // SIGUSR1 and the queued real-time ones are unblocked now: each comes
    // to the tracer first, which suppresses it.
    int stops = 0;
    for (;;) {
        pt(CONT, c, 0, 0);
        st = wait_for(c);
        if (!WIFSTOPPED(st))
            break;
        stops++;
    }
    CHECK_EQ("the unblocked signals were delivered", stops, 3);
    CHECK_EQ("the tracee runs on with the tracer's mask", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// A group stop of a traced task is a trace stop its tracer resumes: an
// event stop (status >> 16 == PTRACE_EVENT_STOP) when seized, which LISTEN
// keeps until SIGCONT; a plain stop, without a siginfo, when attached.
void test_group_stop()
{
    pid_t c = sleeper();
    CHECK_EQ("SEIZE", pt(SEIZE, c, 0, 0), 0);
    kill(c, SIGSTOP);
    int st = wait_bounded(c);
    CHECK_EQ("SIGSTOP's signal-delivery stop", stopped_with(st, SIGSTOP), 1);
    CHECK_EQ("CONT with SIGSTOP", pt(CONT, c, 0, SIGSTOP), 0);
    st = wait_bounded(c);
    CHECK_EQ("the group stop is an event stop", st != -1 && WIFSTOPPED(st) && (st >> 16) == EVENT_STOP, 1);
    CHECK_EQ("with the stop signal", WIFSTOPPED(st) ? WSTOPSIG(st) : -1, SIGSTOP);
    unsigned char si[128];
    CHECK_EQ("a group stop has no siginfo", pt(GETSIGINFO, c, 0, (long)si), -EINVAL);
    CHECK_EQ("the tracee is stopped for us", pt(PEEKUSR, c, 0, (long)si), 0);
    CHECK_EQ("LISTEN", pt(LISTEN, c, 0, 0), 0);
    kill(c, SIGCONT);
    st = wait_bounded(c);
    CHECK_EQ("SIGCONT ends the LISTEN with an event stop", stopped_with(st, SIGTRAP | EVENT_STOP << 8), 1);
    pt(CONT, c, 0, 0);
    st = wait_bounded(c);
    CHECK_EQ("then SIGCONT's signal-delivery stop", stopped_with(st, SIGCONT), 1);
    pt(DETACH, c, 0, 0);
    kill(c, SIGKILL);
    wait_for(c);

    c = sleeper();
    CHECK_EQ("ATTACH", pt(ATTACH, c), 0);
    st = wait_bounded(c);
    CHECK_EQ("ATTACH's SIGSTOP", stopped_with(st, SIGSTOP), 1);
    CHECK_EQ("CONT with SIGSTOP (attached)", pt(CONT, c, 0, SIGSTOP), 0);
    st = wait_bounded(c);
    CHECK_EQ("the group stop of an attached tracee is a plain stop", stopped_with(st, SIGSTOP), 1);
    CHECK_EQ("and has no siginfo", pt(GETSIGINFO, c, 0, (long)si), -EINVAL);
    CHECK_EQ("CONT resumes it", pt(CONT, c, 0, 0), 0);
    CHECK_EQ("it runs (INTERRUPT needs SEIZE)", pt(PEEKUSR, c, 0, (long)si), -ESRCH);
    kill(c, SIGKILL);
    st = wait_bounded(c);
    CHECK_EQ("then killed", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGKILL);
}

// After the tracer's seccomp stop the call it left runs through the
// filters again: one the filter refuses fails, one it allows runs, one it
// would trace again just runs, and a skipped call stays skipped.
void test_seccomp_recheck()
{
    pid_t c = traced_child([] {
        struct filt {
            uint16_t code;
            uint8_t jt, jf;
            uint32_t k;
        } insns[] = {{0x20, 0, 0, 0},
                     {0x15, 0, 1, (uint32_t)NR_getpgid},
                     {0x06, 0, 0, 0x7ff00000u | 77},
                     {0x15, 0, 1, (uint32_t)NR_getppid},
                     {0x06, 0, 0, 0x00050000u | EACCES},
                     {0x15, 0, 1, (uint32_t)NR_getsid},
                     {0x06, 0, 0, 0x7ff00000u | 78},
                     {0x06, 0, 0, 0x7fff0000u}};
        struct {
            unsigned short len;
            filt *f;
        } prog = {8, insns};
        // getsid is traced from now on: its answer is taken before.
        long sid = getsid(0);
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (syscall(NR_seccomp, 1, 0, &prog) != 0)
            return 99;
        long a = syscall(NR_getpgid, 0);
        int ea = errno;
        long b = syscall(NR_getpgid, 0);
        long d = syscall(NR_getpgid, 0);
        long e = syscall(NR_getpgid, 0);
        int ee = errno;
        return (a == -1 && ea == EACCES ? 0 : 1) | (b == getpid() ? 0 : 2) | (d == sid ? 0 : 4) |
               (e == -1 && ee == ENOSYS ? 0 : 8);
    });
    pt(SETOPTIONS, c, 0, O_TRACESECCOMP);
    // The calls the tracer turns the four getpgid calls into.
    long into[] = {NR_getppid, NR_getpid, NR_getsid, -1};
    int events = 0, other = 0;
    for (;;) {
        pt(CONT, c, 0, 0);
        int st = wait_for(c);
        if (!WIFSTOPPED(st)) {
            CHECK_EQ("refused, allowed, traced once, skipped", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
            break;
        }
        if (!stopped_with(st, SIGTRAP | EVENT_SECCOMP << 8))
            continue;
        unsigned long msg = 0;
        pt(GETEVENTMSG, c, 0, (long)&msg);
        if (msg == 77 && events < 4)
            pt(SET_SYSCALL, c, 0, into[events++]);
        else
            other++;
    }
    CHECK_EQ("a seccomp stop for each getpgid", events, 4);
    CHECK_EQ("none for the changed calls", other, 0);
}

// The dumpable flag: PR_SET_DUMPABLE takes 0 and 1 only; it goes with a
// fork, back to 1 on a plain exec, and to 0 when the identity changes. A
// process that is not dumpable has its /proc entries owned by root, is
// open to tracing by CAP_SYS_PTRACE only, and dies without a core.
int child_status(pid_t c)
{
    int st = wait_for(c);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void test_dumpable()
{
    CHECK_EQ("PR_GET_DUMPABLE", RAW(prctl(PR_GET_DUMPABLE)), 1);
    pid_t c = fork();
    if (c == 0) {
        int r = 0;
        if (prctl(PR_SET_DUMPABLE, 2) != -1 || errno != EINVAL)
            r |= 1;
        if (prctl(PR_SET_DUMPABLE, 0) != 0 || prctl(PR_GET_DUMPABLE) != 0)
            r |= 2;
        pid_t g = fork();
        if (g == 0)
            _exit(prctl(PR_GET_DUMPABLE));
        int st;
        waitpid(g, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            r |= 4;
        g = fork();
        if (g == 0) {
            execl(self_path, self_path, "dumpable", (char *)nullptr);
            _exit(99);
        }
        waitpid(g, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 1)
            r |= 8;
        if (prctl(PR_SET_DUMPABLE, 1) != 0 || setresuid(0, 1000, 0) != 0 || prctl(PR_GET_DUMPABLE) != 0)
            r |= 16;
        _exit(r);
    }
    CHECK_EQ("set 2 refused; 0 kept over fork; exec resets; setuid clears", child_status(c), 0);

    // Two processes of user 1000, one made undumpable, and a third of that
    // user that tries to trace them.
    int p[2];
    if (pipe(p))
        return;
    pid_t kids[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
                _exit(1);
            prctl(PR_SET_DUMPABLE, i == 0 ? 1 : 0);
            write(p[1], "x", 1);
            for (;;)
                pause();
        }
    }
    char b[2];
    read(p[0], b, 1);
    read(p[0], b, 1);
    struct stat sa, sb;
    std::string pa = "/proc/" + std::to_string(kids[0]), pb = "/proc/" + std::to_string(kids[1]);
    CHECK_EQ("stat /proc/<dumpable>", stat(pa.c_str(), &sa), 0);
    CHECK_EQ("stat /proc/<not dumpable>", stat(pb.c_str(), &sb), 0);
    CHECK_EQ("a dumpable process's /proc entry is its user's", (long)sa.st_uid, 1000);
    CHECK_EQ("an undumpable process's /proc entry is root's", (long)sb.st_uid, 0);
    CHECK_EQ("and its group is root's", (long)sb.st_gid, 0);
    pid_t t = fork();
    if (t == 0) {
        if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
            _exit(10);
        long a = pt(ATTACH, kids[0]);
        long d = a == 0 ? pt(DETACH, kids[0], 0, 0) : 0;
        long e = pt(ATTACH, kids[1]);
        _exit((a == 0 ? 0 : 1) | (e == -EPERM ? 0 : 2) | (d == 0 || d == -ESRCH ? 0 : 4));
    }
    CHECK_EQ("its user may trace the dumpable one, not the other", child_status(t), 0);
    CHECK_EQ("CAP_SYS_PTRACE may trace the undumpable one", pt(SEIZE, kids[1], 0, 0), 0);
    pt(DETACH, kids[1], 0, 0);
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        wait_for(k);
    }
    close(p[0]);
    close(p[1]);

    // The status of a death by SIGABRT tells of a core only for a dumpable
    // process.
    for (int dumpable : {1, 0}) {
        c = fork();
        if (c == 0) {
            struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &rl);
            prctl(PR_SET_DUMPABLE, dumpable);
            signal(SIGABRT, SIG_DFL);
            raise(SIGABRT);
            _exit(0);
        }
        int st = wait_for(c);
        CHECK_EQ(dumpable ? "a dumpable process dies with a core" : "an undumpable one without",
                 WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && WCOREDUMP(st) != 0, dumpable);
    }
}

// The entries of /proc/<pid> already looked up (held open here) follow the
// process's later changes of its dumpable flag and identity: owned by its
// effective ids while dumpable, by root while not; a stat through the
// held descriptor or the path shows it, and another user's search through
// a held directory is checked against the owner of the moment.
struct owner_step {
    const char *what;
    int (*run)();
    long uid, gid;
    bool others_search; // user 1000 may search /proc/<pid>/fd
};

int step_become_user()
{
    return setresgid(1000, 1000, 0) || setresuid(1000, 1000, 0) || prctl(PR_SET_DUMPABLE, 1);
}
int step_undumpable() { return prctl(PR_SET_DUMPABLE, 0); }
int step_dumpable() { return prctl(PR_SET_DUMPABLE, 1); }
int step_euid_root() { return setresuid(-1, 0, -1) || prctl(PR_GET_DUMPABLE) != 0; }
int step_euid_3000() { return setresuid(-1, 3000, -1) || prctl(PR_GET_DUMPABLE) != 0; }

const owner_step owner_steps[] = {
    {"dumpable as user 1000", step_become_user, 1000, 1000, true},
    {"made undumpable", step_undumpable, 0, 0, false},
    {"dumpable again", step_dumpable, 1000, 1000, true},
    {"effective uid 0: not dumpable", step_euid_root, 0, 0, false},
    {"dumpable with effective uid 0", step_dumpable, 0, 1000, false},
    {"effective uid 3000: not dumpable", step_euid_3000, 0, 0, false},
    {"dumpable with effective uid 3000", step_dumpable, 3000, 1000, false},
};

void test_proc_owner_follows()
{
    int to[2], back[2], hto[2], hback[2];
    if (pipe(to) || pipe(back) || pipe(hto) || pipe(hback))
        return;
    pid_t c = fork();
    if (c == 0) {
        for (const owner_step &k : owner_steps) {
            char b;
            if (read(to[0], &b, 1) != 1)
                _exit(1);
            b = k.run() ? 'n' : 'y';
            write(back[1], &b, 1);
        }
        char b;
        read(to[0], &b, 1);
        _exit(0);
    }
    // User 1000 holds /proc/<pid>/fd open and searches it at each step.
    std::string dir = "/proc/" + std::to_string(c);
    pid_t h = fork();
    if (h == 0) {
        if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
            _exit(1);
        int fdd = -1;
        char b;
        for (size_t i = 0; i < sizeof owner_steps / sizeof owner_steps[0] && read(hto[0], &b, 1) == 1; i++) {
            if (fdd < 0)
                fdd = open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY);
            int r = fdd < 0 ? -1 : openat(fdd, ".", O_RDONLY | O_DIRECTORY);
            b = r >= 0 ? 'y' : errno == EACCES ? 'n' : '?';
            if (r >= 0)
                close(r);
            write(hback[1], &b, 1);
        }
        _exit(0);
    }
    int held[3] = {-1, -1, -1};
    std::string task = dir + "/task/" + std::to_string(c);
    for (const owner_step &k : owner_steps) {
        char b = 'x';
        write(to[1], &b, 1);
        read(back[0], &b, 1);
        std::string what = std::string("/proc owner, ") + k.what;
        CHECK_EQ((what + ": the step ran").c_str(), b, 'y');
        if (held[0] < 0) {
            held[0] = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            held[1] = open((dir + "/status").c_str(), O_RDONLY);
            held[2] = open(task.c_str(), O_RDONLY | O_DIRECTORY);
        }
        const char *names[] = {"the held directory", "the held status file", "the held thread directory"};
        for (int i = 0; i < 3; i++) {
            struct stat sb = {};
            long r = RAW(fstat(held[i], &sb));
            CHECK_EQ((what + ": fstat of " + names[i]).c_str(), r, 0);
            CHECK_EQ((what + ": " + names[i] + "'s owner").c_str(), (long)sb.st_uid, k.uid);
            CHECK_EQ((what + ": " + names[i] + "'s group").c_str(), (long)sb.st_gid, k.gid);
        }
        struct stat sp = {};
        stat(dir.c_str(), &sp);
        CHECK_EQ((what + ": stat of the path's owner").c_str(), (long)sp.st_uid, k.uid);
        stat((dir + "/status").c_str(), &sp);
        CHECK_EQ((what + ": stat of status through the held directory").c_str(), (long)sp.st_gid, k.gid);
        write(hto[1], &b, 1);
        read(hback[0], &b, 1);
        CHECK_EQ((what + ": user 1000's search of the held fd directory").c_str(), b, k.others_search ? 'y' : 'n');
    }
    char b = 'x';
    write(to[1], &b, 1);
    CHECK_EQ("/proc owner: the process ends", child_status(c), 0);
    for (int fd : held)
        close(fd);
    for (int fd : {to[0], to[1], back[0], back[1], hto[0], hto[1], hback[0], hback[1]})
        close(fd);
    CHECK_EQ("/proc owner: user 1000's helper ends", child_status(h), 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "exit7"))
        return 7;
    if (argc > 1 && !strcmp(argv[1], "dumpable"))
        return prctl(PR_GET_DUMPABLE);
    if (argc > 1 && !strcmp(argv[1], "hbp_target")) {
        hbp_target();
        return hbp_calls == 1 ? 0 : 1;
    }
    self_path = "/proc/self/exe";
    static char path[256];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = 0;
        self_path = path;
    }
    test_traceme_exec();
    test_syscall_stops();
    test_memory();
    test_attach_seize();
    test_fork_follow();
    test_signals();
    test_exitkill();
    test_exit_event_and_kill();
    test_seccomp_event();
    test_errors();
    test_vfp_regs();
    test_hw_breakpoint();
    test_hw_watchpoint();
    test_hw_watchpoint_kernel_copy();
    test_hw_breakpoint_errors();
    test_hw_breakpoint_follows_thread();
    test_hw_breakpoint_lifetime();
    test_user_area();
    test_peeksiginfo_sigmask();
    test_group_stop();
    test_seccomp_recheck();
    test_dumpable();
    test_proc_owner_follows();
    return check::finish();
}
