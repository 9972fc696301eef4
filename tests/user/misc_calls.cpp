// The process CPU-time interval timers (ITIMER_VIRTUAL, ITIMER_PROF) and
// how they agree with the other CPU-time readings, the split of user and
// system time, directory notification
// through fcntl F_NOTIFY, signals sent through an open /proc/<pid>
// directory, I/O priorities, /proc/locks with its waiting requests, and a
// mount whose propagated copies would pass fs.mount-max, and core dumps to
// a file and to a helper's pipe. Run as root with a writable /tmp.
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

// ---- CPU-time timers ----

volatile sig_atomic_t vtalrm_count, prof_count;
// Adds one to a volatile sig_atomic_t, the type a handler may write while the code it interrupts
// polls it. The conditions passed to burn watch this count.
void on_vtalrm(int) { vtalrm_count = vtalrm_count + 1; }
void on_prof(int) { prof_count = prof_count + 1; }

// The clock sums the CPU time of the whole process, every thread and both modes, and stands still
// while it sleeps. Differences of two readings therefore bound the loops below by work done and
// not by elapsed time.
long long process_cpu_us()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The seconds are widened before the multiplication: 2148 s in microseconds would already pass the
// range of a signed 32-bit integer.
long long tv_us(const timeval &tv) { return (long long)tv.tv_sec * 1000000 + tv.tv_usec; }

// Burns CPU time in user mode until `done` is true or the process has
// used `limit_us` more (the bound keeps a broken timer from hanging).
volatile unsigned long sink;
// The condition and the clock are looked at between stretches of 20000 steps, so the loop may
// overshoot by a stretch. A condition that returns false turns this into a plain "use this much
// CPU time".
template <typename F> void burn(long long limit_us, F done)
{
    long long start = process_cpu_us();
    while (!done() && process_cpu_us() - start < limit_us)
        for (int i = 0; i < 20000; i++)
            sink = sink * 31 + (unsigned long)i;
}

// Splits microseconds into seconds and a remainder, as tv_usec must stay below 1000000: 30000000
// becomes 30 s and 0 us. The interval stands first because it_interval is the first member of
// itimerval. A value of 0 disarms the timer, and an interval of 0 makes it one-shot.
void set_timer(int which, long value_us, long interval_us)
{
    itimerval it = {{interval_us / 1000000, interval_us % 1000000}, {value_us / 1000000, value_us % 1000000}};
    setitimer(which, &it, nullptr);
}

void test_cpu_timers(const char *self)
{
    // The handlers go in before any timer is armed, since the default action of both signals ends
    // the process.
    signal(SIGVTALRM, on_vtalrm);
    signal(SIGPROF, on_prof);

    // Interval timers fire again and again while CPU time is used, and the
    // reading shows the interval and a value within it.
    struct {
        int which;
        // Points at the counter that the timer's own handler raises, so one loop body can serve
        // both timers.
        volatile sig_atomic_t *count;
        const char *name;
    } timers[] = {{ITIMER_VIRTUAL, &vtalrm_count, "virtual"}, {ITIMER_PROF, &prof_count, "prof"}};
    for (auto &t : timers) {
        *t.count = 0;
        // First expiry after 30 ms of CPU time, then one every 20 ms, so the third is due at about
        // 30 + 20 + 20 = 70 ms. The 20 s bound of the burn below is reached only when the timer
        // fails.
        set_timer(t.which, 30000, 20000);
        itimerval now;
        CHECK_EQ((std::string(t.name) + ": getitimer").c_str(), getitimer(t.which, &now), 0);
        CHECK_EQ((std::string(t.name) + ": interval read back").c_str(), tv_us(now.it_interval), 20000);
        // The upper bound lies 10 ms above the 30000 that was set, which leaves room for a value
        // rounded up to a clock tick.
        CHECK_EQ((std::string(t.name) + ": value within the setting").c_str(),
                 tv_us(now.it_value) > 0 && tv_us(now.it_value) <= 40000, 1);
        burn(20000000, [&] { return *t.count >= 3; });
        CHECK_EQ((std::string(t.name) + ": fired three times").c_str(), *t.count >= 3, 1);
        // Disarmed before the next pass, as a repeating timer would otherwise go on sending its
        // signal through the rest of the test.
        set_timer(t.which, 0, 0);
        CHECK_EQ((std::string(t.name) + ": getitimer after disarming").c_str(), getitimer(t.which, &now), 0);
        CHECK_EQ((std::string(t.name) + ": disarmed reads 0").c_str(),
                 tv_us(now.it_value) + tv_us(now.it_interval), 0);
    }

    // A one-shot timer fires once.
    prof_count = 0;
    set_timer(ITIMER_PROF, 20000, 0);
    burn(20000000, [] { return prof_count >= 1; });
    // Uses 100 ms more, five times the timer's value, so a timer that armed itself again would
    // push the count past 1.
    burn(100000, [] { return false; });
    CHECK_EQ("one-shot prof fired once", prof_count, 1);

    // What the timers count agrees with the process's CPU clock, and that
    // with getrusage and times.
    set_timer(ITIMER_PROF, 10000000, 0);
    // Read right after arming, so that the clock and the timer start from nearly the same point.
    // The 10 s value cannot expire during the 200 ms burned here.
    long long c0 = process_cpu_us();
    burn(200000, [] { return false; });
    long long c1 = process_cpu_us();
    itimerval left;
    getitimer(ITIMER_PROF, &left);
    // The timer counts down, so the time charged is what is missing from its value: with 9800000
    // us left, 200000 us were charged.
    long long charged = 10000000 - tv_us(left.it_value);
    CHECK_EQ("prof charge agrees with the process clock (within 30 ms)", llabs(charged - (c1 - c0)) < 30000, 1);
    set_timer(ITIMER_PROF, 0, 0);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long long ru_us = tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
    // Read between getrusage and times, so that one reading lies close to both of them.
    long long clk = process_cpu_us();
    CHECK_EQ("getrusage agrees with the process clock (within 20 ms)", llabs(ru_us - clk) < 20000, 1);
    tms t;
    times(&t);
    // times() counts in clock ticks. At 100 ticks a second, 25 ticks make 250000 us and nothing
    // finer than 10 ms shows, hence the wider tolerance than for getrusage.
    long long ticks_us = (long long)(t.tms_utime + t.tms_stime) * 1000000 / sysconf(_SC_CLK_TCK);
    CHECK_EQ("times agrees with the process clock (within 30 ms)", llabs(ticks_us - clk) < 30000, 1);

    // Sleeping uses no CPU time: a virtual timer does not run down.
    set_timer(ITIMER_VIRTUAL, 2000000, 0);
    // A timer that ran on elapsed time would drop from 2000000 to about 1800000 during this nap
    // and miss the 1900000 limit below.
    timespec nap = {0, 200000000};
    nanosleep(&nap, nullptr);
    getitimer(ITIMER_VIRTUAL, &left);
    CHECK_EQ("virtual timer idle while sleeping", tv_us(left.it_value) > 1900000, 1);

    // Children do not inherit the timers; exec keeps them.
    pid_t pid = fork();
    // The parent's virtual timer is still armed with nearly 2 s, so a reading of 0 in the child
    // shows that fork did not pass it on.
    if (pid == 0) {
        itimerval c;
        getitimer(ITIMER_VIRTUAL, &c);
        _exit(tv_us(c.it_value) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("fork child has no virtual timer", WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);
    set_timer(ITIMER_VIRTUAL, 0, 0);
    pid = fork();
    if (pid == 0) {
        // Armed before the exec, with 30 s to go so that it cannot fire meanwhile. The new image
        // takes the "itimer-after-exec" branch of main, which reads the timer back and reports
        // through its exit status. Status 3 means that the exec itself failed.
        set_timer(ITIMER_PROF, 30000000, 1000000);
        execl("/proc/self/exe", self, "itimer-after-exec", (char *)nullptr);
        _exit(3);
    }
    waitpid(pid, &st, 0);
    // A death by signal is mapped to 100 plus the signal number, so that it cannot pass for
    // success and shows which signal it was.
    CHECK_EQ("exec keeps the prof timer", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);

    // Every thread's time counts for the process.
    prof_count = 0;
    // 150 ms of CPU time, used up by two threads together while the main thread mostly sleeps. If
    // the timer charged the main thread alone, it would hardly run down.
    set_timer(ITIMER_PROF, 150000, 0);
    pthread_t th[2];
    for (auto &h : th)
        pthread_create(&h, nullptr, [](void *) -> void * {
            burn(20000000, [] { return prof_count >= 1; });
            return nullptr;
        }, nullptr);
    long long t0 = process_cpu_us();
    // Bounded by the process clock, which the two burning threads drive, so this loop ends even
    // when the signal never comes.
    while (!prof_count && process_cpu_us() - t0 < 20000000) {
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    for (auto &h : th)
        pthread_join(h, nullptr);
    CHECK_EQ("threads' time runs the process timer down", prof_count, 1);

    // The second brace is the value: 0 s and 1000000 us, one more than the largest tv_usec
    // allowed.
    itimerval bad = {{0, 0}, {0, 1000000}};
    CHECK_EQ("usec 1000000 refused", RAW(setitimer(ITIMER_PROF, &bad, nullptr)), -EINVAL);
    itimerval neg = {{0, 0}, {-1, 0}};
    CHECK_EQ("negative seconds refused", RAW(setitimer(ITIMER_VIRTUAL, &neg, nullptr)), -EINVAL);
    // The known timers are numbered 0 to 2, so 3 is the first number past them.
    CHECK_EQ("unknown timer refused", RAW(syscall(SYS_getitimer, 3, &left)), -EINVAL);
    signal(SIGVTALRM, SIG_DFL);
    signal(SIGPROF, SIG_DFL);
}

// ---- user and system time ----

// Arithmetic until the process has used `limit_us` more CPU time, with few
// system calls (the clock is read once per long stretch).
void user_loop(long long limit_us)
{
    // Each clock reading is followed by 400000 steps, twenty times the stretch of burn, which
    // keeps kernel entries rare. The loop may overshoot by one stretch.
    long long start = process_cpu_us();
    while (process_cpu_us() - start < limit_us)
        for (int i = 0; i < 400000; i++)
            sink = sink * 31 + (unsigned long)i;
}

// Reads from /dev/zero (a copy in the kernel for every call) until the
// process has used `limit_us` more CPU time.
void syscall_loop(long long limit_us)
{
    static char buf[4096];
    int fd = open("/dev/zero", O_RDONLY);
    long long start = process_cpu_us();
    // A failed read leaves only the inner loop. The outer one goes on until the CPU time is used,
    // so the function ends even if the device could not be opened.
    while (process_cpu_us() - start < limit_us)
        for (int i = 0; i < 50; i++)
            if (read(fd, buf, sizeof buf) < 0)
                break;
    close(fd);
}

// The unit depends on the source: microseconds from rusage_split, clock ticks from
// proc_stat_split. Convert before comparing the two.
struct cpu_split {
    long long user, sys;
};

cpu_split rusage_split(int who)
{
    rusage ru;
    getrusage(who, &ru);
    return {tv_us(ru.ru_utime), tv_us(ru.ru_stime)};
}

// utime and stime of /proc/self/stat (fields 14 and 15), in clock ticks.
cpu_split proc_stat_split()
{
    char buf[1024] = {};
    int fd = open("/proc/self/stat", O_RDONLY);
    // One byte less than the buffer is read, so the zeroed last byte still ends the string.
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    // Searches for the last ')' because the command name in the second field may itself hold
    // blanks and parentheses. Counting blanks from the start of the line would then go wrong.
    const char *p = n > 0 ? strrchr(buf, ')') : nullptr;
    // -1 stays in place when the file can't be read or is cut short. The caller tests p0.user >= 0
    // for this.
    cpu_split r = {-1, -1};
    // Fields from the state (3rd) on, each after a blank.
    for (int field = 3; p && *p; field++) {
        // Moves from one blank to the next. In the first pass it finds the blank before field 3,
        // so in the pass for field 14 the text at p + 1 is utime, and one pass later it is stime.
        p = strchr(p + 1, ' ');
        if (!p)
            break;
        if (field == 14)
            r.user = atoll(p + 1);
        if (field == 15) {
            r.sys = atoll(p + 1);
            break;
        }
    }
    return r;
}

// The tick samples the mode it interrupts: arithmetic is user time, a loop
// of system calls mostly system time; the two itimers follow (VIRTUAL user
// time only, PROF both), and so do times(), /proc/<pid>/stat and the
// reaped child's record of wait4.
void test_cpu_split()
{
    // Three sources are read around the same work: a0, t0 and p0 before it, a2, t2 and p2 after
    // it. The reading a1 in between separates the arithmetic from the system calls.
    cpu_split a0 = rusage_split(RUSAGE_SELF);
    tms t0;
    times(&t0);
    cpu_split p0 = proc_stat_split();
    user_loop(400000);
    cpu_split a1 = rusage_split(RUSAGE_SELF);
    long long au = a1.user - a0.user, as = a1.sys - a0.sys;

    // The system-call loop, with both timers armed far off.
    set_timer(ITIMER_VIRTUAL, 100000000, 0);
    // 100 s is far more than the 400 ms used below, so neither timer fires. That matters because
    // the handlers are back at the default action, which would end the process.
    set_timer(ITIMER_PROF, 100000000, 0);
    syscall_loop(400000);
    itimerval v, pr;
    // Both values are read before the timers are disarmed, since disarming sets them to 0.
    getitimer(ITIMER_VIRTUAL, &v);
    getitimer(ITIMER_PROF, &pr);
    set_timer(ITIMER_VIRTUAL, 0, 0);
    set_timer(ITIMER_PROF, 0, 0);
    cpu_split a2 = rusage_split(RUSAGE_SELF);
    tms t2;
    times(&t2);
    cpu_split p2 = proc_stat_split();
    long long su = a2.user - a1.user, ss = a2.sys - a1.sys;
    long long virt = 100000000 - tv_us(v.it_value), prof = 100000000 - tv_us(pr.it_value);
    printf("cpu split: arithmetic user %lld sys %lld us; system calls user %lld sys %lld us; "
           "itimer virtual %lld prof %lld us\n", au, as, su, ss, virt, prof);

    // Which mode a tick lands in is up to the emulator's timing (a loaded
    // host delivers ticks late, after the return to user mode): the split
    // is shown, and only what holds whatever the sampling is checked.
    CHECK_EQ("the arithmetic's time is counted", au + as >= 300000, 1);
    CHECK_EQ("the system calls' time is counted", su + ss >= 300000, 1);
    CHECK_EQ("ITIMER_PROF ran for the system-call loop", prof >= 200000, 1);
    CHECK_EQ("ITIMER_VIRTUAL never runs ahead of ITIMER_PROF", virt <= prof, 1);
    long long hz = sysconf(_SC_CLK_TCK);
    // The tick difference of both modes is added up before the conversion: 80 ticks at 100 a
    // second make 800000 us.
    long long times_us = (long long)(t2.tms_utime - t0.tms_utime + t2.tms_stime - t0.tms_stime) * 1000000 / hz;
    long long stat_us = (p2.user - p0.user + p2.sys - p0.sys) * 1000000 / hz;
    long long ru_us = (a2.user - a0.user) + (a2.sys - a0.sys);
    // Three ticks of tolerance, 30000 us at 100 Hz, since the readings are taken one after the
    // other and the tick counters are coarse.
    CHECK_EQ("times() agrees with getrusage", llabs(times_us - ru_us) <= 3 * 1000000 / hz, 1);
    CHECK_EQ("/proc/self/stat agrees with getrusage", p0.user >= 0 && llabs(stat_us - ru_us) <= 3 * 1000000 / hz, 1);
    cpu_split th = rusage_split(RUSAGE_THREAD);
    // Covers the calling thread's whole life, which includes both loops above, so half of their
    // time is a lenient lower bound.
    CHECK_EQ("RUSAGE_THREAD has the thread's time", th.user + th.sys >= (au + as + su + ss) / 2, 1);

    // A child that does both: wait4's record and RUSAGE_CHILDREN carry it.
    cpu_split c0 = rusage_split(RUSAGE_CHILDREN);
    // c0 was taken first because RUSAGE_CHILDREN already holds the children that earlier tests
    // waited for. A child is added only when it is reaped, so c1 has to be read after wait4.
    pid_t pid = fork();
    if (pid == 0) {
        user_loop(300000);
        syscall_loop(300000);
        _exit(0);
    }
    int st = 0;
    rusage ru = {};
    CHECK_EQ("wait4 reaps the child", wait4(pid, &st, 0, &ru), pid);
    cpu_split c1 = rusage_split(RUSAGE_CHILDREN);
    long long wu = tv_us(ru.ru_utime), ws = tv_us(ru.ru_stime);
    printf("cpu split: child user %lld sys %lld us\n", wu, ws);
    // The child burns 300 ms in each loop, so three quarters of the 600 ms total must show up.
    CHECK_EQ("wait4's record has the child's time", wu + ws >= 450000, 1);
    CHECK_EQ("RUSAGE_CHILDREN adds what wait4 reported",
             llabs(c1.user - c0.user - wu) <= 1 && llabs(c1.sys - c0.sys - ws) <= 1, 1);
}

// ---- directory notification ----

// The signal the caller has pending among `set` (taken), or 0.
int take_signal(int sig, siginfo_t *info)
{
    // The signal must already be blocked by the caller. Otherwise it would be delivered to its
    // handler or default action and never be found pending here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // A timeout of zero makes the wait a poll: with nothing pending, the call fails at once and
    // the result is 0.
    timespec zero = {0, 0};
    return sigtimedwait(&set, info, &zero) == sig ? sig : 0;
}

// Creates the file or empties an existing one. With an empty text no bytes are written, and the
// callers use that to make a file just for its create event. A failed write is printed but does
// not count as a failed check.
void write_file(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (write(fd, text, strlen(text)) < 0)
            perror("write");
        close(fd);
    }
}

void test_dnotify()
{
    const std::string dir = "/tmp/dn", other = "/tmp/dn-other";
    mkdir(dir.c_str(), 0755);
    mkdir(other.c_str(), 0755);
    write_file(dir + "/existing", "x");
    // Real-time signals queue, one entry per event, so the loops below can count them. Pending
    // instances of an ordinary signal such as SIGIO would merge into one.
    int sig = SIGRTMIN + 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, sig);
    sigaddset(&block, SIGIO);
    // Kept blocked for the whole test so that events stay pending until take_signal fetches them.
    // Unblocked, the default action of these signals would end the process.
    sigprocmask(SIG_BLOCK, &block, nullptr);

    // Each event bit hears its kind of change and not the others.
    struct {
        // The cases run in order on one directory and build on each other. "create" makes the file
        // that "delete" removes, and the rename cases pass "existing" back and forth. Moving or
        // dropping a row can break those after it.
        const char *what;
        unsigned long mask;
        void (*act)(const std::string &dir, const std::string &other);
        bool heard;
    } cases[] = {
        {"create", DN_CREATE, [](const std::string &d, const std::string &) { write_file(d + "/new", "1"); }, true},
        {"create by mkdir", DN_CREATE, [](const std::string &d, const std::string &) { mkdir((d + "/sub").c_str(), 0755); }, true},
        {"modify", DN_MODIFY, [](const std::string &d, const std::string &) {
             int fd = open((d + "/existing").c_str(), O_WRONLY | O_APPEND);
             if (write(fd, "y", 1) < 0)
                 perror("write");
             close(fd);
         }, true},
        {"modify does not create", DN_CREATE, [](const std::string &d, const std::string &) {
             // Opened without O_CREAT, so this writes to a file that is already there and a
             // request for creates must stay silent.
             int fd = open((d + "/existing").c_str(), O_WRONLY | O_APPEND);
             if (write(fd, "y", 1) < 0)
                 perror("write");
             close(fd);
         }, false},
        {"access", DN_ACCESS, [](const std::string &d, const std::string &) {
             char c;
             int fd = open((d + "/existing").c_str(), O_RDONLY);
             if (read(fd, &c, 1) < 0)
                 perror("read");
             close(fd);
         }, true},
        {"attrib of an entry", DN_ATTRIB, [](const std::string &d, const std::string &) { chmod((d + "/existing").c_str(), 0600); }, true},
        {"attrib of the directory", DN_ATTRIB, [](const std::string &d, const std::string &) { chmod(d.c_str(), 0750); }, true},
        {"delete", DN_DELETE, [](const std::string &d, const std::string &) { unlink((d + "/new").c_str()); }, true},
        {"delete by rmdir", DN_DELETE, [](const std::string &d, const std::string &) { rmdir((d + "/sub").c_str()); }, true},
        {"rename within", DN_RENAME, [](const std::string &d, const std::string &) {
             // Leaves the file under the name "renamed", which the next case turns back into
             // "existing".
             rename((d + "/existing").c_str(), (d + "/renamed").c_str());
         }, true},
        {"rename within is no create or delete", DN_CREATE | DN_DELETE, [](const std::string &d, const std::string &) {
             rename((d + "/renamed").c_str(), (d + "/existing").c_str());
         }, false},
        {"rename out deletes", DN_DELETE, [](const std::string &d, const std::string &o) {
             rename((d + "/existing").c_str(), (o + "/moved").c_str());
         }, true},
        {"rename in creates", DN_CREATE, [](const std::string &d, const std::string &o) {
             rename((o + "/moved").c_str(), (d + "/existing").c_str());
         }, true},
        {"rename in is no rename", DN_RENAME, [](const std::string &d, const std::string &o) {
             // Both renames cross the border of the directory, so neither counts as a rename
             // within it. The file ends up where it started.
             rename((d + "/existing").c_str(), (o + "/moved").c_str());
             rename((o + "/moved").c_str(), (d + "/existing").c_str());
         }, false},
    };
    for (auto &c : cases) {
        // Each case opens a new descriptor, so no request of an earlier case can answer for this
        // one.
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        CHECK_EQ((std::string(c.what) + ": F_SETSIG").c_str(), fcntl(fd, F_SETSIG, sig), 0);
        CHECK_EQ((std::string(c.what) + ": F_NOTIFY").c_str(), fcntl(fd, F_NOTIFY, c.mask), 0);
        c.act(dir, other);
        siginfo_t info = {};
        int got = take_signal(sig, &info);
        CHECK_EQ(c.what, got == sig, c.heard);
        // F_SETSIG with a real signal number is what makes the kernel fill in si_fd, so the
        // descriptor can be compared here.
        if (c.heard && got == sig)
            CHECK_EQ((std::string(c.what) + ": si_fd").c_str(), info.si_fd, fd);
        // Closing ends the request first, and then the loop takes what is still queued. The next
        // case thus starts with nothing pending.
        close(fd);
        while (take_signal(sig, &info))
            ;
    }

    // Without DN_MULTISHOT one signal only; with it one per event.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    fcntl(fd, F_SETSIG, sig);
    fcntl(fd, F_NOTIFY, DN_CREATE);
    write_file(dir + "/a1", "");
    write_file(dir + "/a2", "");
    siginfo_t info;
    int n = 0;
    while (take_signal(sig, &info))
        n++;
    // The request ends with the event of a1, so the creation of a2 goes unheard.
    CHECK_EQ("one-shot request signals once", n, 1);
    fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
    write_file(dir + "/a3", "");
    write_file(dir + "/a4", "");
    n = 0;
    while (take_signal(sig, &info))
        n++;
    CHECK_EQ("multishot request signals each time", n, 2);
    // A descriptor's requests add up; 0 ends them.
    fcntl(fd, F_NOTIFY, DN_DELETE);
    // The request for creates with DN_MULTISHOT is still active and DN_DELETE was added to it.
    // This create therefore does not use the request up, and the unlink after it is heard as well.
    write_file(dir + "/a5", "");
    CHECK_EQ("added request still hears creates", take_signal(sig, &info), sig);
    unlink((dir + "/a5").c_str());
    CHECK_EQ("added request hears deletes", take_signal(sig, &info), sig);
    fcntl(fd, F_NOTIFY, 0);
    unlink((dir + "/a3").c_str());
    CHECK_EQ("cleared request hears nothing", take_signal(sig, &info), 0);
    // Without F_SETSIG the signal is SIGIO.
    fcntl(fd, F_SETSIG, 0);
    fcntl(fd, F_NOTIFY, DN_DELETE);
    // The signal number was reset to 0 above, so the kernel falls back to SIGIO. That signal was
    // put in the blocked set at the start so that it can be fetched here.
    unlink((dir + "/a4").c_str());
    CHECK_EQ("default signal is SIGIO", take_signal(SIGIO, &info), SIGIO);
    // Closing the descriptor ends its request.
    fcntl(fd, F_SETSIG, sig);
    // Multishot, so the request would still be active for a6 if closing the descriptor did not end
    // it.
    fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
    close(fd);
    write_file(dir + "/a6", "");
    CHECK_EQ("closed descriptor hears nothing", take_signal(sig, &info), 0);
    // Two descriptors of one directory each get their own signal.
    int f1 = open(dir.c_str(), O_RDONLY | O_DIRECTORY), f2 = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    fcntl(f1, F_SETSIG, sig);
    fcntl(f2, F_SETSIG, sig);
    fcntl(f1, F_NOTIFY, DN_CREATE);
    fcntl(f2, F_NOTIFY, DN_CREATE);
    write_file(dir + "/a7", "");
    int fds = 0;
    // One bit for each sender: f1 gives 1, f2 gives 2 and any other descriptor 4. The expected 3
    // means that both were heard and no stranger.
    while (take_signal(sig, &info))
        fds |= info.si_fd == f1 ? 1 : info.si_fd == f2 ? 2 : 4;
    CHECK_EQ("two descriptors, two signals", fds, 3);
    close(f1);
    close(f2);

    int file = open((dir + "/a1").c_str(), O_RDONLY);
    CHECK_EQ("F_NOTIFY on a file", RAW(fcntl(file, F_NOTIFY, DN_CREATE)), -ENOTDIR);
    close(file);
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Without an event bit the flag asks for nothing, and the call is expected to succeed like a
    // mask of 0.
    CHECK_EQ("DN_MULTISHOT alone", RAW(fcntl(fd, F_NOTIFY, DN_MULTISHOT)), 0);
    close(fd);
    // Anything still pending would be delivered at this point with its default action, so the
    // signals have to be taken before.
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
}

// ---- signals through /proc/<pid> ----

long pidfd_send(int fd, int sig) { return RAW(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

void test_proc_pidfd()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked so that the signal stays pending for take_signal and does not end the process.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    std::string self = "/proc/" + std::to_string(getpid());
    int fd = open(self.c_str(), O_RDONLY | O_DIRECTORY);
    CHECK_EQ("signal through /proc/<self>", pidfd_send(fd, SIGUSR1), 0);
    siginfo_t info;
    CHECK_EQ("the signal arrived", take_signal(SIGUSR1, &info), SIGUSR1);
    CHECK_EQ("sent by the caller", info.si_pid, getpid());
    close(fd);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

    pid_t child = fork();
    // It does not matter whether SIGTERM arrives before or during pause, as its default action
    // ends the child in both cases.
    if (child == 0) {
        pause();
        _exit(0);
    }
    fd = open(("/proc/" + std::to_string(child)).c_str(), O_RDONLY | O_DIRECTORY);
    CHECK_EQ("signal a child through its /proc directory", pidfd_send(fd, SIGTERM), 0);
    int st = 0;
    waitpid(child, &st, 0);
    CHECK_EQ("child ended by SIGTERM", WIFSIGNALED(st) ? WTERMSIG(st) : -1, SIGTERM);
    // Signal 0 sends nothing and only tests the target. The open directory still stands for the
    // reaped child, so the answer is ESRCH.
    CHECK_EQ("the process is gone", pidfd_send(fd, 0), -ESRCH);
    close(fd);

    struct {
        const char *path;
    } not_processes[] = {{"/proc/sys"}, {"/proc/self/task"}, {"/proc/self/status"}, {"/tmp"}};
    for (auto &c : not_processes) {
        // Opened without O_DIRECTORY, because /proc/self/status is a plain file. The path also
        // serves as the name of the check.
        int o = open(c.path, O_RDONLY);
        CHECK_EQ(c.path, pidfd_send(o, 0), -EBADF);
        close(o);
    }
    // The main thread's id equals the process id, so the number is that of a live process, yet the
    // directory belongs to a thread and must be refused.
    std::string task = self + "/task/" + std::to_string(getpid());
    int t = open(task.c_str(), O_RDONLY | O_DIRECTORY);
    CHECK_EQ("a thread's directory is no process", pidfd_send(t, 0), -EBADF);
    close(t);
}

// ---- I/O priorities ----

constexpr int who_process = 1, who_pgrp = 2, who_user = 3;
constexpr int cls_none = 0, cls_rt = 1, cls_be = 2, cls_idle = 3;
// The class sits above bit 13 and the level below it: prio(cls_be, 2) is 2 << 13 | 2 = 16386.
constexpr int prio(int cls, int data) { return cls << 13 | data; }
// Called by number because the C library has no wrapper for it.
long ioprio_get(int which, int who) { return RAW(syscall(SYS_ioprio_get, which, who)); }
long ioprio_set(int which, int who, int v) { return RAW(syscall(SYS_ioprio_set, which, who, v)); }

// Runs fn in a forked child and hands its result back as the exit status, so fn must return 0 to
// 255. Changes to priority, user id or mounts' name space end with the child. A death by signal
// comes back as 100 plus its number.
template <typename F> int in_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

void test_ioprio()
{
    // Unset, the priority reads as class none whatever the nice value.
    CHECK_EQ("unset at nice 0", in_child([] { return ioprio_get(who_process, 0) == 0 ? 0 : 1; }), 0);
    CHECK_EQ("unset at nice 19", in_child([] {
                 // nice returns the new value, here a positive one, so a negative result can only
                 // mean failure.
                 if (nice(19) < 0)
                     return 2;
                 return ioprio_get(who_process, 0) == 0 ? 0 : 1;
             }), 0);
    struct {
        const char *what;
        int value;
        // want_set is the result of the call and want_get the value read afterwards. Each row runs
        // in a new child whose priority is unset, so a refused value must leave 0 behind.
        long want_set;
        long want_get;
    } values[] = {
        {"best effort 2", prio(cls_be, 2), 0, prio(cls_be, 2)},
        {"real time 0", prio(cls_rt, 0), 0, prio(cls_rt, 0)},
        {"idle", prio(cls_idle, 0), 0, prio(cls_idle, 0)},
        {"none again", prio(cls_none, 0), 0, 0},
        {"level 8", prio(cls_be, 8), -EINVAL, 0},
        {"class 4", prio(4, 0), -EINVAL, 0},
        {"none with a level", prio(cls_none, 3), -EINVAL, 0},
    };
    for (auto &v : values) {
        int r = in_child([&] {
            // Status 1 means that the set call gave the wrong result, 2 that the value read back
            // was wrong.
            long s = ioprio_set(who_process, 0, v.value);
            if (s != v.want_set)
                return 1;
            return ioprio_get(who_process, 0) == v.want_get ? 0 : 2;
        });
        CHECK_EQ(v.what, r, 0);
    }
    CHECK_EQ("which 0", ioprio_get(0, 0), -EINVAL);
    CHECK_EQ("which 4", ioprio_set(4, 0, prio(cls_be, 1)), -EINVAL);
    CHECK_EQ("no such process", ioprio_get(who_process, 0x3ffffff), -ESRCH);

    // Children inherit the value.
    CHECK_EQ("inherited by a child", in_child([] {
                 // The outer child sets the value and forks again. The inner one only reads, so a
                 // match can come from inheritance alone.
                 ioprio_set(who_process, 0, prio(cls_be, 1));
                 return in_child([] { return ioprio_get(who_process, 0) == prio(cls_be, 1) ? 0 : 1; });
             }), 0);
    // Another's process: a plain user may change only its own, and never
    // take the real-time class; the idle class needs no right.
    CHECK_EQ("unprivileged rules", in_child([] {
                 // The group goes first, since after giving up user 0 the process could no longer
                 // change it. Each later status names the rule that failed.
                 if (setgid(65534) || setuid(65534))
                     return 9;
                 if (ioprio_set(who_process, 0, prio(cls_rt, 0)) != -EPERM)
                     return 1;
                 if (ioprio_set(who_process, 0, prio(cls_idle, 0)) != 0)
                     return 2;
                 if (ioprio_set(who_process, 1, prio(cls_be, 7)) != -EPERM)
                     return 3;
                 if (ioprio_set(who_process, 0, prio(cls_be, 6)) != 0)
                     return 4;
                 return ioprio_get(who_process, 0) == prio(cls_be, 6) ? 0 : 5;
             }), 0);
    // A process group: set for all, the highest reported.
    CHECK_EQ("process group", in_child([] {
                 // A group of its own, so that the calls for the group touch only this process and
                 // the child forked below.
                 setpgid(0, 0);
                 int pipefd[2];
                 if (pipe(pipefd))
                     return 8;
                 pid_t c = fork();
                 if (c == 0) {
                     char b;
                     // The child must close its copy of the write end. Otherwise its read would
                     // never see the end of the pipe, and the parent would wait for it forever.
                     close(pipefd[1]);
                     if (read(pipefd[0], &b, 1) < 0)
                         _exit(1);
                     _exit(0);
                 }
                 close(pipefd[0]);
                 int r = 0;
                 // The steps build on each other: both processes get level 5, then the child gets
                 // 3 and the group reports 3, as a lower level ranks higher. Last, the caller goes
                 // idle, and the group must still report the child's 3.
                 if (ioprio_set(who_pgrp, 0, prio(cls_be, 5)) != 0)
                     r = 1;
                 else if (ioprio_get(who_process, c) != prio(cls_be, 5))
                     r = 2;
                 else if (ioprio_set(who_process, c, prio(cls_be, 3)) != 0 ||
                          ioprio_get(who_pgrp, 0) != prio(cls_be, 3))
                     r = 3;
                 else if (ioprio_set(who_process, 0, prio(cls_idle, 0)) != 0 ||
                          ioprio_get(who_pgrp, getpgrp()) != prio(cls_be, 3))
                     r = 4;
                 // Closing the write end lets the child's read return, so this has to come before
                 // waitpid.
                 close(pipefd[1]);
                 waitpid(c, nullptr, 0);
                 return r;
             }), 0);
    CHECK_EQ("user: the caller's own", in_child([] {
                 if (setgid(65533) || setuid(65533))
                     return 9;
                 // 0 stands for the calling user, and the next call names the same user by number,
                 // so both forms must agree.
                 if (ioprio_set(who_user, 0, prio(cls_be, 2)) != 0)
                     return 1;
                 return ioprio_get(who_user, 65533) == prio(cls_be, 2) ? 0 : 2;
             }), 0);
}

// ---- /proc/locks ----

std::vector<std::string> lock_lines()
{
    // A snapshot of the file, with line ends kept. It is empty when the file can't be opened, and
    // each search then fails.
    std::vector<std::string> out;
    FILE *f = std::fopen("/proc/locks", "r");
    if (!f)
        return out;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        out.emplace_back(line);
    std::fclose(f);
    return out;
}

// The line of /proc/locks that has `middle` after its number, or "".
std::string find_lock(const std::string &middle)
{
    for (auto &l : lock_lines()) {
        // Skips the number, which the tests can't predict: in "3: POSIX ..." the comparison starts
        // at "POSIX". It tests a prefix, so a text that ends in a line feed must match the whole
        // rest of the line.
        size_t colon = l.find(": ");
        if (colon != std::string::npos && l.compare(colon + 2, middle.size(), middle) == 0)
            return l;
    }
    return "";
}

void test_proc_locks()
{
    const char *path = "/tmp/locked";
    write_file(path, "0123456789");
    struct stat sb;
    stat(path, &sb);
    char id[64];
    // Device numbers in hexadecimal with at least two digits, the inode in decimal: major 8, minor
    // 1 and inode 42 give "08:01:42".
    snprintf(id, sizeof id, "%02x:%02x:%lu", major(sb.st_dev), minor(sb.st_dev), (unsigned long)sb.st_ino);
    std::string me = std::to_string(getpid());
    int fd = open(path, O_RDWR);
    struct flock whole = {};
    // l_start and l_len stay 0, and a length of 0 reaches to the end of the file however far it
    // grows, shown as "0 EOF".
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    CHECK_EQ("POSIX lock", fcntl(fd, F_SETLK, &whole), 0);
    std::string want = "POSIX  ADVISORY  WRITE " + me + " " + std::string(id) + " 0 EOF\n";
    CHECK_EQ(("line " + want).c_str(), find_lock(want).empty(), 0);
    whole.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &whole);
    CHECK_EQ("unlocked: gone", find_lock("POSIX  ADVISORY  WRITE " + me + " ").empty(), 1);

    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 2;
    range.l_len = 3;
    fcntl(fd, F_SETLK, &range);
    // The end in the listing is inclusive: start 2 and length 3 cover bytes 2 to 4.
    want = "POSIX  ADVISORY  READ  " + me + " " + std::string(id) + " 2 4\n";
    CHECK_EQ(("line " + want).c_str(), find_lock(want).empty(), 0);
    range.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &range);

    // A second open of the file, made only after the POSIX lock was dropped. Closing any
    // descriptor of a file releases the process's POSIX locks on it, so ofd and ffd are both
    // closed before the whole-file lock is taken again.
    int ofd = open(path, O_RDWR);
    struct flock o = {};
    o.l_type = F_WRLCK;
    o.l_whence = SEEK_SET;
    o.l_start = 5;
    o.l_len = 0;
    CHECK_EQ("OFD lock", fcntl(ofd, F_OFD_SETLK, &o), 0);
    // An OFD lock belongs to the open file and not to a process, so -1 stands in the place of the
    // process id.
    want = "OFDLCK ADVISORY  WRITE -1 " + std::string(id) + " 5 EOF\n";
    CHECK_EQ(("line " + want).c_str(), find_lock(want).empty(), 0);
    close(ofd);
    CHECK_EQ("OFD lock gone with its file", find_lock("OFDLCK ADVISORY  WRITE -1 " + std::string(id)).empty(), 1);

    int ffd = open(path, O_RDONLY);
    CHECK_EQ("flock", flock(ffd, LOCK_SH), 0);
    want = "FLOCK  ADVISORY  READ  " + me + " " + std::string(id) + " 0 EOF\n";
    CHECK_EQ(("line " + want).c_str(), find_lock(want).empty(), 0);
    close(ffd);

    // A request that waits shows as "->" under the lock it waits for.
    whole.l_type = F_WRLCK;
    // The lock is taken again before the fork. POSIX locks are not inherited, so the child's
    // request conflicts with the parent's lock and has to wait.
    fcntl(fd, F_SETLK, &whole);
    pid_t child = fork();
    if (child == 0) {
        int cfd = open(path, O_RDWR);
        struct flock w = {};
        w.l_type = F_WRLCK;
        w.l_whence = SEEK_SET;
        w.l_start = 3;
        w.l_len = 4;
        _exit(fcntl(cfd, F_SETLKW, &w) == 0 ? 0 : 1);
    }
    // The child asks for 4 bytes from 3 on, which gives 3 to 6 in the listing.
    std::string waiter = "-> POSIX  ADVISORY  WRITE " + std::to_string(child) + " " + std::string(id) + " 3 6\n";
    std::string holder = "POSIX  ADVISORY  WRITE " + me + " " + std::string(id) + " 0 EOF\n";
    std::string wline, hline;
    for (int i = 0; i < 6000 && wline.empty(); i++) { // up to 30 s for the child to block
        wline = find_lock(waiter);
        hline = find_lock(holder);
        if (wline.empty()) {
            timespec ms = {0, 5000000};
            nanosleep(&ms, nullptr);
        }
    }
    CHECK_EQ(("line " + waiter).c_str(), wline.empty(), 0);
    // A waiting request is listed under the number of the lock that blocks it, so the text before
    // the first colon must be equal in both lines.
    CHECK_EQ("the waiter has its lock's number", !wline.empty() && !hline.empty() &&
             wline.substr(0, wline.find(':')) == hline.substr(0, hline.find(':')), 1);
    whole.l_type = F_UNLCK;
    // Lets the child's F_SETLKW return. Waiting for the child before this would leave both
    // processes waiting for each other.
    fcntl(fd, F_SETLK, &whole);
    int st = 0;
    waitpid(child, &st, 0);
    CHECK_EQ("the waiter got its lock", WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);
    CHECK_EQ("no waiter left", find_lock("-> ").empty(), 1);
    close(fd);
}

// ---- mount-max and propagation ----

int mount_count()
{
    // mountinfo has a line for each mount in the caller's name space. The result is 0 if it can't
    // be opened.
    FILE *f = std::fopen("/proc/self/mountinfo", "r");
    int n = 0;
    char line[512];
    while (f && std::fgets(line, sizeof line, f))
        n++;
    if (f)
        std::fclose(f);
    return n;
}

bool write_sysctl(const char *path, long v)
{
    FILE *f = std::fopen(path, "w");
    if (!f)
        return false;
    bool ok = std::fprintf(f, "%ld\n", v) > 0;
    // The text is still buffered after fprintf and reaches the kernel on closing, so a refused
    // value shows up only in the result of fclose.
    return std::fclose(f) == 0 && ok;
}

long read_sysctl(const char *path)
{
    FILE *f = std::fopen(path, "r");
    long v = -1;
    if (f) {
        if (std::fscanf(f, "%ld", &v) != 1)
            v = -1;
        std::fclose(f);
    }
    return v;
}

void test_mount_max()
{
    // In a name space of its own, so that the limit counts only ours.
    int r = in_child([] {
        if (unshare(CLONE_NEWNS))
            return 10;
        // A new name space keeps the propagation type of the mounts it copies. Without this step,
        // mounts made here could spread back to the name space of the parent.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        mkdir("/tmp/mm", 0755);
        mkdir("/tmp/mm/a", 0755);
        mkdir("/tmp/mm/b", 0755);
        if (mount("none", "/tmp/mm/a", "ramfs", 0, nullptr))
            return 11;
        // Made after the mount, because the new ramfs is empty and hides what the directory held
        // before.
        mkdir("/tmp/mm/a/x", 0755);
        if (mount(nullptr, "/tmp/mm/a", nullptr, MS_SHARED, nullptr))
            return 12;
        // The bind comes after /tmp/mm/a was made shared, so the mount at /tmp/mm/b joins the same
        // peer group. From then on, a mount on a/x is copied to b/x.
        if (mount("/tmp/mm/a", "/tmp/mm/b", nullptr, MS_BIND, nullptr))
            return 13;
        const char *max = "/proc/sys/fs/mount-max";
        // The limit holds for the whole system, not just this name space, so every path from here
        // on runs through the line that puts it back.
        long saved = read_sysctl(max);
        int before = mount_count();
        // The mount and its copy at /tmp/mm/b would be two more.
        int code = 0;
        // With 30 mounts the limit becomes 31, but the mount and its copy need 32. The call must
        // fail with ENOSPC and leave 30, not half of the pair. At a limit of 32 it must succeed
        // and the count must be exactly 32.
        if (!write_sysctl(max, before + 1))
            code = 14;
        else if (mount("none", "/tmp/mm/a/x", "ramfs", 0, nullptr) != -1 || errno != ENOSPC)
            code = 1;
        else if (mount_count() != before)
            code = 2;
        else if (!write_sysctl(max, before + 2))
            code = 15;
        else if (mount("none", "/tmp/mm/a/x", "ramfs", 0, nullptr) != 0)
            code = 3;
        else if (mount_count() != before + 2)
            code = 4;
        write_sysctl(max, saved);
        return code;
    });
    CHECK_EQ("propagated copies count against mount-max", r, 0);
}

// ---- core dumps ----

// A child that dies of `sig` in /tmp/cores with the core limit `limit`
// (with a second thread still running when `threaded`); its wait status.
void *spin_forever(void *)
{
    for (;;)
        sink = sink + 1;
}

int die_with_core(int sig, rlim_t limit, bool threaded)
{
    pid_t c = fork();
    if (c == 0) {
        // The core file is looked for under /tmp/cores/core, so the child has to die with that as
        // its working directory.
        if (chdir("/tmp/cores"))
            _exit(100);
        rlimit rl = {limit, limit};
        setrlimit(RLIMIT_CORE, &rl);
        pthread_t th;
        if (threaded && pthread_create(&th, nullptr, spin_forever, nullptr))
            _exit(102);
        // Restores the default action, so that the signal ends the process. Statuses 100 to 102
        // are ordinary exits and fail the caller's WIFSIGNALED test.
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
        _exit(101);
    }
    int st = 0;
    waitpid(c, &st, 0);
    return st;
}

// Whether `path` starts with the ELF header of a 32-bit ARM core.
bool is_arm_core(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // 52 bytes is the size of a 32-bit ELF header. The two bytes after the magic are class 1
    // (32-bit) and data 1 (little-endian), bytes 16 and 17 hold type 4 (core), and byte 18 holds
    // machine 40 (ARM). The literal is split after \x7f because the E would otherwise be read as
    // part of the hexadecimal escape.
    unsigned char h[52];
    bool ok = read(fd, h, sizeof h) == (ssize_t)sizeof h && memcmp(h, "\x7f" "ELF\x01\x01", 6) == 0 && h[16] == 4 &&
              h[17] == 0 && h[18] == 40;
    close(fd);
    return ok;
}

bool write_text(const char *path, const char *text)
{
    // No O_CREAT, as this is for kernel settings that exist already. The text goes out in a single
    // write, and a short write counts as failure.
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    return close(fd) == 0 && ok;
}

// The helper of the pipe pattern: the dump from standard input into
// /tmp/cores/piped.<pid>, whole once it has its name.
int core_helper(const char *pid)
{
    // The dump grows under "part.", which the scan in test_coredump ignores. The rename at the end
    // makes the complete file appear under "piped." in one step.
    std::string part = std::string("/tmp/cores/part.") + pid, done = std::string("/tmp/cores/piped.") + pid;
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 1;
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        if (write(fd, buf, (size_t)n) != n)
            return 1;
    close(fd);
    return rename(part.c_str(), done.c_str()) == 0 ? 0 : 1;
}

void test_coredump(const char *self)
{
    mkdir("/tmp/cores", 0755);
    struct case_row {
        const char *what;
        int sig;
        rlim_t limit;
        bool threaded, core;
    } rows[] = {
        {"segfault, no limit", SIGSEGV, RLIM_INFINITY, false, true},
        {"abort with a second thread running", SIGABRT, RLIM_INFINITY, true, true},
        {"quit at limit 0", SIGQUIT, 0, false, false},
        {"a limit below one page", SIGSEGV, 1024, false, false},
    };
    for (auto &r : rows) {
        // Removes the core of the row before, so that a file found afterwards comes from this
        // child.
        unlink("/tmp/cores/core");
        int st = die_with_core(r.sig, r.limit, r.threaded);
        CHECK_EQ((std::string(r.what) + ": signal").c_str(), WIFSIGNALED(st) && WTERMSIG(st) == r.sig, true);
        CHECK_EQ((std::string(r.what) + ": status tells of the core").c_str(), WCOREDUMP(st) != 0, r.core);
        struct stat sb;
        bool file = stat("/tmp/cores/core", &sb) == 0;
        CHECK_EQ((std::string(r.what) + ": core file").c_str(), file, r.core);
        if (r.core && file) {
            CHECK_EQ((std::string(r.what) + ": mode 0600, more than the headers").c_str(),
                     (sb.st_mode & 0777) == 0600 && sb.st_size > 4096, true);
            CHECK_EQ((std::string(r.what) + ": an ARM ELF core").c_str(), is_arm_core("/tmp/cores/core"), true);
        }
    }
    unlink("/tmp/cores/core");

    // A pattern starting with "|" hands the dump to a helper on a pipe,
    // whatever the limit (but 1).
    std::string pattern = std::string("|") + self + " core-helper %p";
    CHECK_EQ("pipe pattern set", write_text("/proc/sys/kernel/core_pattern", pattern.c_str()), true);
    // Limit 0 gave no core in the rows above. Here the same limit must not hold the dump back.
    int st = die_with_core(SIGSEGV, 0, false);
    CHECK_EQ("pipe: status tells of the core", WIFSIGNALED(st) && WCOREDUMP(st) != 0, true);
    bool found = false;
    // The helper is a separate process and may still be writing after the child was reaped, so the
    // directory is polled for up to 400 times 50 ms, or 20 s.
    for (int i = 0; i < 400 && !found; i++) {
        DIR *d = opendir("/tmp/cores");
        for (dirent *e; d && (e = readdir(d));)
            if (strncmp(e->d_name, "piped.", 6) == 0) {
                found = true;
                CHECK_EQ("pipe: the helper got an ARM ELF core",
                         is_arm_core(std::string("/tmp/cores/") + e->d_name), true);
            }
        if (d)
            closedir(d);
        if (!found)
            usleep(50000);
    }
    CHECK_EQ("pipe: the helper ran", found, true);
    CHECK_EQ("pipe: no file in the directory", access("/tmp/cores/core", F_OK) != 0, true);
    // The setting is system-wide and would go on starting the helper for later crashes, so it is
    // set to a plain file name.
    write_text("/proc/sys/kernel/core_pattern", "core");
}


} // namespace

int main(int argc, char **argv)
{
    // The two special modes are tested first. A re-executed image that fell through would run all
    // the tests again.
    if (argc > 1 && std::string(argv[1]) == "itimer-after-exec") {
        itimerval it;
        getitimer(ITIMER_PROF, &it);
        // 30 s were set just before the exec, so more than 20 must be left, and the interval of 1
        // s must have come through unchanged.
        return it.it_value.tv_sec > 20 && it.it_interval.tv_sec == 1 ? 0 : 1;
    }
    if (argc > 2 && std::string(argv[1]) == "core-helper")
        return core_helper(argv[2]);
    test_cpu_timers(argv[0]);
    test_cpu_split();
    test_dnotify();
    test_proc_pidfd();
    test_ioprio();
    test_proc_locks();
    test_mount_max();
    test_coredump(argv[0]);
    return check::finish();
}
