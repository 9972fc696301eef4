// The clock and sleep calls from a user program: both time forms of
// clock_gettime/getres, monotonic time advancing across sleeps, the error
// table, a relative sleep cut short by a handled signal (EINTR and the time
// left), a sleep that resumes after a stop and continue, an absolute sleep,
// and gettimeofday against the real-time clock. Prints "N passed, N failed".
#include "check.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" long syscall(long number, ...);

namespace {

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return RAW(syscall(nr, a, b, c, d)); }

struct ts32 {
    int32_t sec, nsec;
};
struct ts64 {
    int64_t sec, nsec;
};

int64_t mono_ns()
{
    ts64 t = {};
    syscall(NR_clock_gettime64, 1, &t);
    return t.sec * 1000000000 + t.nsec;
}

volatile sig_atomic_t hits;
void count(int) { hits = hits + 1; }

void read_clocks()
{
    ts32 a = {};
    ts64 b = {};
    CHECK_EQ("clock_gettime monotonic", sys(NR_clock_gettime, 1, (long)&a), 0);
    CHECK_EQ("clock_gettime64 monotonic", sys(NR_clock_gettime64, 1, (long)&b), 0);
    CHECK_EQ("the two forms agree", b.sec - a.sec <= 1, 1);
    CHECK_EQ("nanoseconds in range", a.nsec >= 0 && a.nsec < 1000000000 && b.nsec < 1000000000, 1);
    for (int clk : {0, 1, 2, 3, 4, 5, 6, 7, 11})
        CHECK_EQ("clock readable", sys(NR_clock_gettime64, clk, (long)&b), 0);
    CHECK_EQ("resolution of the monotonic clock", sys(NR_clock_getres_time64, 1, (long)&b), 0);
    CHECK_EQ("resolution positive, under a tick", b.sec == 0 && b.nsec > 0 && b.nsec <= 10000000, 1);
    CHECK_EQ("resolution without a buffer", sys(NR_clock_getres, 1, 0), 0);
    struct {
        const char *what;
        long nr, clk, arg, want;
    } rows[] = {
        {"unknown clock 10", NR_clock_gettime64, 10, (long)&b, -EINVAL},
        {"unknown clock 100", NR_clock_gettime64, 100, (long)&b, -EINVAL},
        {"bad buffer", NR_clock_gettime64, 1, 16, -EFAULT},
        {"cpu clock of no process", NR_clock_gettime64, (~30000 << 3) | 2, (long)&b, -EINVAL},
        {"setting the monotonic clock", NR_clock_settime64, 1, (long)&b, -EINVAL},
    };
    for (const auto &r : rows)
        CHECK_EQ(r.what, sys(r.nr, r.clk, r.arg), r.want);
    // The caller's own process clock through its pid encoding.
    CHECK_EQ("cpu clock of pid 0", sys(NR_clock_gettime64, (~0 << 3) | 2, (long)&b), 0);
    timeval tv = {};
    ts64 real = {};
    syscall(NR_clock_gettime64, 0, &real);
    CHECK_EQ("gettimeofday", RAW(gettimeofday(&tv, nullptr)), 0);
    CHECK_EQ("gettimeofday follows the real-time clock", tv.tv_sec - real.sec <= 1 && tv.tv_sec >= real.sec, 1);
}

void sleeps()
{
    int64_t t0 = mono_ns();
    ts64 req = {0, 200000000};
    CHECK_EQ("clock_nanosleep64 relative", sys(NR_clock_nanosleep_time64, 1, 0, (long)&req, 0), 0);
    int64_t slept = mono_ns() - t0;
    CHECK_EQ("slept at least the time asked", slept >= 200000000, 1);
    ts32 req32 = {0, 100000000};
    t0 = mono_ns();
    CHECK_EQ("nanosleep", sys(NR_nanosleep, (long)&req32, 0), 0);
    CHECK_EQ("nanosleep slept", mono_ns() - t0 >= 100000000, 1);
    ts64 abs = {};
    syscall(NR_clock_gettime64, 1, &abs);
    abs.nsec += 150000000;
    if (abs.nsec >= 1000000000) {
        abs.sec++;
        abs.nsec -= 1000000000;
    }
    CHECK_EQ("absolute sleep", sys(NR_clock_nanosleep_time64, 1, 1, (long)&abs, 0), 0);
    CHECK_EQ("absolute sleep reached its time", mono_ns() >= abs.sec * 1000000000 + abs.nsec, 1);
    ts64 past = {0, 1};
    CHECK_EQ("absolute time in the past", sys(NR_clock_nanosleep_time64, 1, 1, (long)&past, 0), 0);
    ts64 bad = {0, 1000000000};
    CHECK_EQ("nanoseconds too large", sys(NR_clock_nanosleep_time64, 1, 0, (long)&bad, 0), -EINVAL);
    ts64 neg = {-1, 0};
    CHECK_EQ("negative seconds", sys(NR_clock_nanosleep_time64, 1, 0, (long)&neg, 0), -EINVAL);
    CHECK_EQ("own thread cpu clock", sys(NR_clock_nanosleep_time64, 3, 0, (long)&req, 0), -EOPNOTSUPP);
    CHECK_EQ("raw clock", sys(NR_clock_nanosleep_time64, 4, 0, (long)&req, 0), -EOPNOTSUPP);
    CHECK_EQ("unknown clock", sys(NR_clock_nanosleep_time64, 10, 0, (long)&req, 0), -EINVAL);
    CHECK_EQ("bad request pointer", sys(NR_clock_nanosleep_time64, 1, 0, 16, 0), -EFAULT);
}

void interrupted()
{
    struct sigaction sa = {};
    sa.sa_handler = count;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    hits = 0;
    itimerval it = {{0, 0}, {0, 200000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    ts64 req = {5, 0}, rem = {};
    int64_t t0 = mono_ns();
    CHECK_EQ("sleep cut short by a handler", sys(NR_clock_nanosleep_time64, 1, 0, (long)&req, (long)&rem), -EINTR);
    int64_t took = mono_ns() - t0;
    CHECK_EQ("handler ran", hits, 1);
    CHECK_EQ("woke early", took < 4000000000, 1);
    int64_t left = rem.sec * 1000000000 + rem.nsec;
    CHECK_EQ("time left reported", left > 0 && left <= 5000000000 - took + 50000000, 1);

    // Stopped and continued without a handler: the sleep goes on to its end.
    long pid = fork();
    if (pid == 0) {
        ts64 r = {0, 600000000};
        int64_t s = mono_ns();
        long n = sys(NR_clock_nanosleep_time64, 1, 0, (long)&r, 0);
        _exit(n == 0 && mono_ns() - s >= 600000000 ? 0 : 1);
    }
    ts64 pause_req = {0, 150000000};
    syscall(NR_clock_nanosleep_time64, 1, 0, &pause_req, nullptr);
    kill((int)pid, SIGSTOP);
    int st = 0;
    waitpid((int)pid, &st, WUNTRACED);
    kill((int)pid, SIGCONT);
    CHECK_EQ("stopped sleeper reaped", waitpid((int)pid, &st, 0), pid);
    CHECK_EQ("sleep resumed after continue to its full length", st, 0);
}

} // namespace

int main()
{
    read_clocks();
    sleeps();
    interrupted();
    return check::finish();
}
