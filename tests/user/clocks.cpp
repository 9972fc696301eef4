// The clock and sleep calls from a user program: both time forms of
// clock_gettime/getres, monotonic time advancing across sleeps, the error
// table, a relative sleep cut short by a handled signal (EINTR and the time
// left), a sleep that resumes after a stop and continue, an absolute sleep,
// gettimeofday against the real-time clock, and the time-adjust calls
// (adjtimex, clock_adjtime) with their rights and ranges. Prints
// "N passed, N failed".
#include "check.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the kernel's time calls by number and compares each result, as -errno, with the expected
// value. The calls go past the library's wrappers, so each call number has to be paired with a
// time record of the matching width. main runs the groups in turn. Cases that stop a process or
// give up its rights run in forked children, which report through their exit status. The last
// group changes machine-wide clock settings, so it saves the frequency and time constant first and
// puts them back afterwards.
extern "C" long syscall(long number, ...);

namespace {

// Pointers travel as plain longs and unused arguments as zero. RAW turns a -1 into -errno, so a
// check can name the expected error directly.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return RAW(syscall(nr, a, b, c, d)); }

// Takes 8 bytes, where ts64 takes 16. Handing this one to a call of the 64-bit form would let the
// kernel write past its end.
struct ts32 {
    int32_t sec, nsec;
};
struct ts64 {
    int64_t sec, nsec;
};

// The result of the call is not looked at: a failure leaves t zero and yields 0. The arithmetic
// needs 64 bits, since 5 s is already 5000000000 ns.
int64_t mono_ns()
{
    ts64 t = {};
    syscall(NR_clock_gettime64, 1, &t);
    return t.sec * 1000000000 + t.nsec;
}

// Written by the signal handler and read by the main flow, hence volatile and of a type that is
// stored in one piece.
volatile sig_atomic_t hits;
void count(int) { hits = hits + 1; }

void read_clocks()
{
    ts32 a = {};
    ts64 b = {};
    CHECK_EQ("clock_gettime monotonic", sys(NR_clock_gettime, 1, (long)&a), 0);
    CHECK_EQ("clock_gettime64 monotonic", sys(NR_clock_gettime64, 1, (long)&b), 0);
    // a is read before b, so a second boundary between the two calls may add one: 41.9999 and then
    // 42.0001 give a difference of 1, which passes.
    CHECK_EQ("the two forms agree", b.sec - a.sec <= 1, 1);
    CHECK_EQ("nanoseconds in range", a.nsec >= 0 && a.nsec < 1000000000 && b.nsec < 1000000000, 1);
    for (int clk : {0, 1, 2, 3, 4, 5, 6, 7, 11})
        CHECK_EQ("clock readable", sys(NR_clock_gettime64, clk, (long)&b), 0);
    CHECK_EQ("resolution of the monotonic clock", sys(NR_clock_getres_time64, 1, (long)&b), 0);
    CHECK_EQ("resolution positive, under a tick", b.sec == 0 && b.nsec > 0 && b.nsec <= 10000000, 1);
    CHECK_EQ("resolution without a buffer", sys(NR_clock_getres, 1, 0), 0);
    // A process's cpu clock is named by the complement of its pid, shifted left by three, with 2
    // in the low bits. Pid 30000 gives -30001 * 8 + 2 = -240006, and the row relies on no such
    // process running. Pid 0, the caller, gives -6.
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
    // Read before gettimeofday, so the second answer may be equal or one second later but not
    // earlier.
    syscall(NR_clock_gettime64, 0, &real);
    CHECK_EQ("gettimeofday", RAW(gettimeofday(&tv, nullptr)), 0);
    CHECK_EQ("gettimeofday follows the real-time clock", tv.tv_sec - real.sec <= 1 && tv.tv_sec >= real.sec, 1);
}

void sleeps()
{
    int64_t t0 = mono_ns();
    // Used again below for the clocks that cannot be slept on; those calls are refused at once, so
    // the 200 ms are spent only here.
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
    // Nanoseconds must stay below 10^9 or the sleep is refused with EINVAL. One carry is enough,
    // as the sum is at most 1149999999: 900000000 + 150000000 becomes one more second and
    // 50000000.
    if (abs.nsec >= 1000000000) {
        abs.sec++;
        abs.nsec -= 1000000000;
    }
    CHECK_EQ("absolute sleep", sys(NR_clock_nanosleep_time64, 1, 1, (long)&abs, 0), 0);
    CHECK_EQ("absolute sleep reached its time", mono_ns() >= abs.sec * 1000000000 + abs.nsec, 1);
    // One nanosecond after the monotonic clock's zero has long passed, so the call must return 0
    // at once instead of an error.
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
    // The interval is zero, so the alarm fires once, 200 ms into the 5 s sleep.
    itimerval it = {{0, 0}, {0, 200000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    ts64 req = {5, 0}, rem = {};
    int64_t t0 = mono_ns();
    CHECK_EQ("sleep cut short by a handler", sys(NR_clock_nanosleep_time64, 1, 0, (long)&req, (long)&rem), -EINTR);
    int64_t took = mono_ns() - t0;
    CHECK_EQ("handler ran", hits, 1);
    CHECK_EQ("woke early", took < 4000000000, 1);
    int64_t left = rem.sec * 1000000000 + rem.nsec;
    // The remainder should be close to 5 s less the time taken. took also covers the work around
    // the sleep, which makes the difference slightly too small, so 50 ms are allowed: with took at
    // 200 ms the limit is 4.85 s.
    CHECK_EQ("time left reported", left > 0 && left <= 5000000000 - took + 50000000, 1);

    // Stopped and continued without a handler: the sleep goes on to its end.
    long pid = fork();
    // The child exits with 0 only if the call returned 0 and the full 600 ms went by. _exit keeps
    // it from running the parent's remaining checks.
    if (pid == 0) {
        ts64 r = {0, 600000000};
        int64_t s = mono_ns();
        long n = sys(NR_clock_nanosleep_time64, 1, 0, (long)&r, 0);
        _exit(n == 0 && mono_ns() - s >= 600000000 ? 0 : 1);
    }
    // Gives the child time to fall asleep, so that the stop lands inside its 600 ms sleep.
    ts64 pause_req = {0, 150000000};
    syscall(NR_clock_nanosleep_time64, 1, 0, &pause_req, nullptr);
    kill((int)pid, SIGSTOP);
    int st = 0;
    // Waits until the stop is reported, so SIGCONT is not sent to a child that has yet to stop.
    waitpid((int)pid, &st, WUNTRACED);
    kill((int)pid, SIGCONT);
    CHECK_EQ("stopped sleeper reaped", waitpid((int)pid, &st, 0), pid);
    CHECK_EQ("sleep resumed after continue to its full length", st, 0);
}

// The 32-bit time-adjust record: modes, then the fields the checks read.
struct timex32 {
    uint32_t modes;
    int32_t offset, freq, maxerror, esterror, status, constant, precision, tolerance;
    int32_t time_sec, time_usec, tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
    int32_t unused[11];
};
// The layout has 1 + 8 + 12 named words and 11 unused ones: 32 words of 4 bytes make 128.
static_assert(sizeof(timex32) == 128);

// The record goes both ways: the kernel reads the fields that modes selects and then fills in the
// current state. Callers therefore clear it before each new request. The result is the clock
// state, or -errno.
long adj(uint32_t modes, timex32 *t)
{
    t->modes = modes;
    return sys(NR_adjtimex, (long)t);
}

void time_adjust()
{
    timex32 t = {};
    long state = adj(0, &t);
    CHECK_EQ("adjtimex read: a clock state", state >= 0 && state <= 5, 1);
    // Frequencies are in parts per million scaled by 65536, so 500 ppm is 32768000.
    CHECK_EQ("tolerance 500 ppm", t.tolerance, 500 << 16);
    CHECK_EQ("precision", t.precision, 1);
    CHECK_EQ("tick 10000 us", t.tick, 10000);
    int32_t old_freq = t.freq, old_const = t.constant;

    t = {};
    t.freq = 10 << 16;
    CHECK_EQ("set frequency", adj(0x2, &t) >= 0, 1);
    CHECK_EQ("frequency read back", t.freq, 10 << 16);
    // Too large a frequency is not an error: 600 << 16 goes in and 500 << 16 comes back in the
    // same field.
    t = {};
    t.freq = 600 << 16;
    adj(0x2, &t);
    CHECK_EQ("frequency clamped to 500 ppm", t.freq, 500 << 16);
    t = {};
    t.maxerror = 20000000;
    adj(0x4, &t);
    CHECK_EQ("maximum error clamped", t.maxerror, 16000000);
    t = {};
    t.constant = 20;
    adj(0x20, &t);
    CHECK_EQ("time constant at most 10", t.constant, 10);
    t = {};
    t.tick = 5000;
    CHECK_EQ("tick 5000 refused", adj(0x4000, &t), -EINVAL);
    t = {};
    t.time_usec = 1000000;
    CHECK_EQ("offset step with 10^6 us refused", adj(0x100, &t), -EINVAL);

    // A step of +2 s by offset, and back.
    ts64 before = {}, after = {};
    syscall(NR_clock_gettime64, 0, &before);
    t = {};
    t.time_sec = 2;
    CHECK_EQ("step by offset", adj(0x100, &t) >= 0, 1);
    syscall(NR_clock_gettime64, 0, &after);
    // Whole seconds are compared, so a step of 2 s may show as 3 when a second boundary falls
    // between the two reads.
    CHECK_EQ("real time moved by about 2 s", after.sec - before.sec >= 2 && after.sec - before.sec <= 3, 1);
    t = {};
    t.time_sec = -2;
    adj(0x100, &t);

    // The old adjtime: the offset to slew, the old one answered.
    t = {};
    t.offset = 1000;
    CHECK_EQ("adjtime starts", adj(0x8001, &t) >= 0, 1);
    CHECK_EQ("no old adjustment", t.offset, 0);
    t = {};
    // Mode 0xa001 only reads the pending adjustment. Part of the 1000 us may already have been
    // worked off, hence a range and not an exact value.
    adj(0xa001, &t);
    CHECK_EQ("adjustment pending", t.offset > 0 && t.offset <= 1000, 1);
    t = {};
    CHECK_EQ("adjtime mode without the single-shot bits", adj(0x8000, &t), -EINVAL);

    // 0x22 joins the frequency bit 0x2 and the time-constant bit 0x20, so one call restores both
    // saved values.
    t = {};
    t.freq = old_freq;
    t.constant = old_const;
    adj(0x22, &t);

    timex32 c = {};
    CHECK_EQ("clock_adjtime of the real-time clock", sys(NR_clock_adjtime, 0, (long)&c) >= 0, 1);
    CHECK_EQ("clock_adjtime of the monotonic clock", sys(NR_clock_adjtime, 1, (long)&c), -EOPNOTSUPP);
    CHECK_EQ("clock_adjtime of clock 99", sys(NR_clock_adjtime, 99, (long)&c), -EINVAL);
    CHECK_EQ("adjtimex with a bad pointer", sys(NR_adjtimex, 16), -EFAULT);

    // Without the time right: reading only.
    long pid = fork();
    // The rights are dropped in a child because the parent could not get them back. Each failed
    // case sets its own bit, so an exit code of 12 means that both refusals were missing.
    if (pid == 0) {
        syscall(NR_setresuid32, 65534, 65534, 65534);
        timex32 u = {};
        int bad = 0;
        if (adj(0, &u) < 0)
            bad |= 1;
        if (adj(0xa001, &u) < 0)
            bad |= 2;
        if (adj(0x2, &u) != -EPERM)
            bad |= 4;
        if (adj(0x8001, &u) != -EPERM)
            bad |= 8;
        _exit(bad);
    }
    // Starts at -1, so a failed waitpid gives an exit status of 255 and the check fails.
    int st = -1;
    waitpid((int)pid, &st, 0);
    CHECK_EQ("unprivileged adjtimex (1 read, 2 adjtime read, 4 set refused, 8 adjtime refused)", WEXITSTATUS(st), 0);
}

} // namespace

int main()
{
    read_clocks();
    sleeps();
    interrupted();
    time_adjust();
    return check::finish();
}
