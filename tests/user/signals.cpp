// Signals from a user program: a handler that uses VFP registers leaves the
// interrupted code's ones intact, masks hold signals back, SA_RESTART
// restarts a blocked read, sigaltstack moves the handler's stack, SA_SIGINFO
// reports the sender, SA_RESETHAND and SA_NODEFER, real-time signals queue,
// the interval timer fires, a child is stopped and continued, and a signal
// reaches a thread busy on another CPU at once rather than at that CPU's
// next tick. Prints "N passed, N failed".
#include "check.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t hits, last_sig, depth, max_depth, calls;
volatile int si_pid_seen, si_code_seen;
volatile uintptr_t handler_sp;
volatile double handler_result;

void count(int sig)
{
    hits = hits + 1;
    last_sig = sig;
}

void with_vfp(int)
{
    // Clobbers the VFP registers the interrupted loop keeps its values in.
    volatile double a = 1.5, b = 2.25;
    double r = 0;
    for (int i = 0; i < 100; i++)
        r += a * b + i;
    handler_result = r;
    hits = hits + 1;
}

void info_handler(int, siginfo_t *si, void *)
{
    si_pid_seen = si->si_pid;
    si_code_seen = si->si_code;
    hits = hits + 1;
}

void where(int)
{
    int local;
    handler_sp = (uintptr_t)&local;
    hits = hits + 1;
}

// Raises its own signal until it ran three times: nested with SA_NODEFER,
// one after the other without.
void nested(int sig)
{
    calls = calls + 1;
    depth = depth + 1;
    if (depth > max_depth)
        max_depth = depth;
    if (calls < 3)
        raise(sig);
    depth = depth - 1;
}

void set(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa = {};
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void vfp_preserved()
{
    set(SIGUSR1, with_vfp, 0);
    hits = 0;
    double x = 0.1, y = 0.0;
    for (int i = 0; i < 1000; i++) {
        y += x;
        if (i == 500)
            raise(SIGUSR1);
    }
    CHECK_EQ("VFP handler ran", hits, 1);
    CHECK_EQ("VFP values survive the handler", (long)(y * 1000 + 0.5), 100000);
    // 100 times 1.5 * 2.25 plus 0 + 1 + ... + 99.
    CHECK_EQ("handler computed", (long)handler_result, 5287);
}

void masks()
{
    set(SIGUSR2, count, 0);
    hits = 0;
    sigset_t s, old, pend;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR2);
    sigprocmask(SIG_BLOCK, &s, &old);
    raise(SIGUSR2);
    CHECK_EQ("blocked signal held", hits, 0);
    sigpending(&pend);
    CHECK_EQ("blocked signal pending", sigismember(&pend, SIGUSR2), 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CHECK_EQ("unblocked signal delivered", hits, 1);
    // SIGKILL and SIGSTOP cannot be blocked or caught.
    struct sigaction sa = {};
    sa.sa_handler = count;
    CHECK_EQ("catch SIGKILL", RAW(sigaction(SIGKILL, &sa, nullptr)), -EINVAL);
    CHECK_EQ("signal 65", RAW(kill(getpid(), 65)), -EINVAL);
}

void restart()
{
    int p[2];
    if (pipe(p))
        return;
    set(SIGALRM, count, SA_RESTART);
    long pid = fork();
    if (pid == 0) {
        // Well after the parent's alarm, even on a slow machine.
        usleep(1500000);
        (void)!write(p[1], "x", 1);
        _exit(0);
    }
    hits = 0;
    itimerval it = {{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    char c = 0;
    long n = read(p[0], &c, 1);
    CHECK_EQ("SA_RESTART: read completes", n, 1);
    CHECK_EQ("SA_RESTART: alarm handled", hits, 1);
    waitpid((int)pid, nullptr, 0);
    set(SIGALRM, count, 0);
    setitimer(ITIMER_REAL, &it, nullptr);
    n = read(p[0], &c, 1);
    CHECK_EQ("no SA_RESTART: read interrupted", n == -1 && errno == EINTR, 1);
    close(p[0]);
    close(p[1]);
}

void altstack()
{
    static char stack[16384];
    stack_t ss = {};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    CHECK_EQ("sigaltstack", RAW(sigaltstack(&ss, nullptr)), 0);
    set(SIGUSR1, where, SA_ONSTACK);
    raise(SIGUSR1);
    CHECK_EQ("handler on the alternate stack",
             handler_sp >= (uintptr_t)stack && handler_sp < (uintptr_t)stack + sizeof stack, 1);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    stack_t small = {};
    small.ss_sp = stack;
    small.ss_size = 100;
    CHECK_EQ("sigaltstack too small", RAW(sigaltstack(&small, nullptr)), -ENOMEM);
}

void siginfo_and_flags()
{
    struct sigaction sa = {};
    sa.sa_sigaction = info_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, nullptr);
    kill(getpid(), SIGUSR1);
    CHECK_EQ("si_pid of kill", si_pid_seen, getpid());
    CHECK_EQ("si_code of kill", si_code_seen, SI_USER);

    set(SIGUSR2, count, SA_RESETHAND);
    hits = 0;
    raise(SIGUSR2);
    struct sigaction now;
    sigaction(SIGUSR2, nullptr, &now);
    CHECK_EQ("SA_RESETHAND back to default", now.sa_handler == SIG_DFL, 1);

    set(SIGUSR1, nested, SA_NODEFER);
    depth = 0;
    max_depth = 0;
    calls = 0;
    raise(SIGUSR1);
    CHECK_EQ("SA_NODEFER nests", max_depth, 3);
    set(SIGUSR1, nested, 0);
    depth = 0;
    max_depth = 0;
    calls = 0;
    raise(SIGUSR1);
    CHECK_EQ("without SA_NODEFER one at a time", max_depth, 1);
    CHECK_EQ("without SA_NODEFER all three ran", calls, 3);
}

void queueing()
{
    int rt = SIGRTMIN + 2;
    set(rt, count, 0);
    set(SIGUSR2, count, 0);
    sigset_t s, old;
    sigemptyset(&s);
    sigaddset(&s, rt);
    sigaddset(&s, SIGUSR2);
    sigprocmask(SIG_BLOCK, &s, &old);
    union sigval v = {};
    for (int i = 0; i < 3; i++) {
        sigqueue(getpid(), rt, v);
        kill(getpid(), SIGUSR2);
    }
    hits = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CHECK_EQ("three real-time and one standard delivery", hits, 4);
}

void stop_continue()
{
    long pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    int st = 0;
    kill((int)pid, SIGTSTP);
    CHECK_EQ("child stopped", waitpid((int)pid, &st, WUNTRACED), pid);
    CHECK_EQ("stopped by SIGTSTP", WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP, 1);
    kill((int)pid, SIGCONT);
    CHECK_EQ("child continued", waitpid((int)pid, &st, WCONTINUED), pid);
    CHECK_EQ("continued status", WIFCONTINUED(st), 1);
    kill((int)pid, SIGTERM);
    waitpid((int)pid, &st, 0);
    CHECK_EQ("terminated by SIGTERM", WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM, 1);
}

volatile sig_atomic_t spin_hits;
volatile int spinning, spin_stop, spin_busy;

void spin_count(int) { spin_hits = spin_hits + 1; }

// On CPU 1: busy without entering the kernel, or waiting in pause().
void *spin_on_cpu1(void *)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
    spinning = 1;
    while (!spin_stop)
        if (!spin_busy)
            pause();
    return nullptr;
}

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Sends `count` signals to the thread, each waited for; answers the
// median time one took, or -1 when one did not arrive within a second.
double signal_round(pthread_t t, int count)
{
    static double took[200];
    if (count > 200)
        count = 200;
    spin_hits = 0;
    for (int sent = 0; sent < count; sent++) {
        double t0 = now_s();
        pthread_kill(t, SIGUSR2);
        double give_up = t0 + 1.0;
        while (spin_hits <= sent && now_s() < give_up) {
        }
        if (spin_hits <= sent)
            return -1;
        took[sent] = now_s() - t0;
    }
    std::sort(took, took + count);
    return took[count / 2];
}

// Signals to a thread that never enters the kernel, against the same
// signals to one waiting in pause() (woken at once), in the same run,
// compared by their medians (a loaded host delays some of either kind).
// With a tick of 10 ms a signal noticed only at the busy CPU's next tick
// takes 5 ms in the median; one that interrupts the CPU about as long as a
// wake-up.
void busy_thread()
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return;
    struct sigaction sa = {};
    sa.sa_handler = spin_count;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
    spinning = 0;
    spin_stop = 0;
    spin_busy = 0;
    pthread_t t;
    pthread_create(&t, nullptr, spin_on_cpu1, nullptr);
    while (!spinning) {
    }
    // Up to three rounds of both: a host that stops the busy CPU's thread
    // for a while spoils a round now and then, a signal left for the tick
    // spoils every one.
    double waiting = 0, busy = 0;
    bool prompt = false;
    for (int round = 0; round < 3 && !prompt; round++) {
        spin_busy = 0;
        waiting = signal_round(t, 200);
        spin_busy = 1;
        int before = spin_hits;
        pthread_kill(t, SIGUSR2); // out of its last pause()
        for (double give_up = now_s() + 1.0; spin_hits == before && now_s() < give_up;) {
        }
        busy = signal_round(t, 200);
        if (waiting < 0 || busy < 0)
            break;
        prompt = busy <= 4 * waiting + 0.001;
        if (!prompt)
            std::printf("busy thread: %.6f s, waiting thread: %.6f s (medians)\n", busy, waiting);
    }
    spin_stop = 1;
    pthread_join(t, nullptr);
    CHECK_EQ("200 signals reached the waiting thread", waiting >= 0, 1);
    CHECK_EQ("200 signals reached the busy thread", busy >= 0, 1);
    CHECK_EQ("the busy thread's signals come about as fast as a waiting thread's", prompt, 1);
    CPU_ZERO(&set);
    for (int c = 0; c < 4; c++)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

} // namespace

int main()
{
    vfp_preserved();
    masks();
    restart();
    altstack();
    siginfo_and_flags();
    queueing();
    stop_continue();
    busy_thread();
    return check::finish();
}
