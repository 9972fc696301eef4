// Process tracing from a user program: TRACEME and the exec stop, ATTACH
// and SEIZE with INTERRUPT, syscall stops with register reads and a changed
// or skipped call, PEEK/POKE of the tracee's memory, following a fork,
// signal-delivery stops with a signal injected or suppressed, DETACH,
// EXITKILL, the exit and seccomp events, process_vm_readv/writev, the
// /proc lines of a tracee, and the errors (ESRCH, EPERM, EIO).
// Prints "N passed, N failed".
#include "check.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The interface as the manual page spells it.
constexpr long TRACEME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, CONT = 7, KILL_ = 8, GETREGS = 12,
               SETREGS = 13, ATTACH = 16, DETACH = 17, GET_THREAD_AREA = 22, SET_SYSCALL = 23, SYSCALL_ = 24,
               SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, GETREGSET = 0x4204, SEIZE = 0x4206,
               INTERRUPT = 0x4207, GET_SYSCALL_INFO = 0x420e;
constexpr long O_TRACESYSGOOD = 1, O_TRACEFORK = 2, O_TRACEEXEC = 0x10, O_TRACEEXIT = 0x40, O_TRACESECCOMP = 0x80,
               O_EXITKILL = 0x100000;
constexpr int EVENT_FORK = 1, EVENT_EXEC = 4, EVENT_EXIT = 6, EVENT_SECCOMP = 7, EVENT_STOP = 128;
constexpr int NT_PRSTATUS_ = 1;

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

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "exit7"))
        return 7;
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
    return check::finish();
}
