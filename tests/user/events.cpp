// The event descriptors from a user program: the multiplexer's argument
// rules and its level, edge, one-shot and exclusive reporting (over event
// counters and pipes; pipes under poll too), epoll_pwait's and ppoll's signal masks, the event
// counter, the timer and signal descriptors, inotify records, pidfds,
// getrandom and AT_RANDOM, the fdinfo lines when /proc is there,
// fanotify's permission events answered by this process, and a fanotify
// group reporting file handles on a file-system mark (the handles opened
// again with open_by_handle_at).
// Prints "N passed, N failed".
#include "check.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <uapi/kavro/fanotify.h>

namespace {

// Used where the wrapper would hide what is being checked, such as a bad flag, a wrong mask size
// or a faulty pointer. Where the library's own wrapper is called, RAW gives its result the same
// -errno form.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    return RAW(syscall(nr, a, b, c, d, e, f));
}

// An event record is passed for every operation, so the null-event cases have to go through sys
// instead. data is handed back unchanged with each report and tells which registration fired.
long ctl(int ep, int op, int fd, unsigned int events, uint64_t data = 0)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = data;
    return RAW(epoll_ctl(ep, op, fd, &ev));
}

// Polls the multiplexer; the first record goes to *first.
int wait0(int ep, epoll_event *first = nullptr)
{
    // Room for eight records lets the returned count exceed one even though only the first is
    // handed on. With nothing ready, *first keeps its old content.
    epoll_event local[8];
    int n = epoll_wait(ep, local, 8, 0);
    if (n > 0 && first)
        *first = local[0];
    return n;
}

// Sleeps on a timer descriptor of its own (the kernel may not offer
// nanosleep).
void sleep_ms(long ms)
{
    // The descriptor is blocking, so the read below returns only once the timer has expired.
    int t = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec its = {};
    // 55 ms becomes 0 s and 55000000 ns; 1500 ms becomes 1 s and 500000000 ns. A value of 0 would
    // disarm the timer and leave the read waiting forever.
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = (ms % 1000) * 1000000;
    timerfd_settime(t, 0, &its, nullptr);
    uint64_t n;
    (void)!read(t, &n, 8);
    close(t);
}

void put(int fd, uint64_t v) { (void)!write(fd, &v, 8); }
// A failed read leaves v at 0, so an empty non-blocking counter or a timer that is not due reads
// as 0.
uint64_t take(int fd)
{
    uint64_t v = 0;
    (void)!read(fd, &v, 8);
    return v;
}

// The cases on c depend on their order: modify and delete are tried before it is added, a second
// add after it, and the final delete empties the entry again. Descriptor 99 serves as one that is
// not open.
void epoll_rules()
{
    CHECK_EQ("epoll_create(0)", sys(NR_epoll_create, 0), -EINVAL);
    CHECK_EQ("epoll_create(-1)", sys(NR_epoll_create, -1), -EINVAL);
    CHECK_EQ("epoll_create1(O_NONBLOCK)", sys(NR_epoll_create1, O_NONBLOCK), -EINVAL);
    int ep = epoll_create(1), ep2 = epoll_create1(EPOLL_CLOEXEC);
    CHECK_EQ("epoll_create(1)", ep >= 0, 1);
    CHECK_EQ("close-on-exec", fcntl(ep2, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int c = eventfd(0, EFD_NONBLOCK);
    int reg = open("/tmp/events.reg", O_RDWR | O_CREAT, 0600);
    CHECK_EQ("bad epfd", ctl(99, EPOLL_CTL_ADD, c, EPOLLIN), -EBADF);
    CHECK_EQ("bad target", ctl(ep, EPOLL_CTL_ADD, 99, EPOLLIN), -EBADF);
    CHECK_EQ("regular file target", ctl(ep, EPOLL_CTL_ADD, reg, EPOLLIN), -EPERM);
    CHECK_EQ("itself", ctl(ep, EPOLL_CTL_ADD, ep, EPOLLIN), -EINVAL);
    CHECK_EQ("not a multiplexer", ctl(c, EPOLL_CTL_ADD, ep, EPOLLIN), -EINVAL);
    CHECK_EQ("event fault", sys(NR_epoll_ctl, ep, EPOLL_CTL_ADD, c, 0), -EFAULT);
    // ENOENT and not EFAULT shows that a delete does not look at the event pointer.
    CHECK_EQ("delete missing, null event", sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, c, 0), -ENOENT);
    CHECK_EQ("modify missing", ctl(ep, EPOLL_CTL_MOD, c, EPOLLIN), -ENOENT);
    CHECK_EQ("exclusive multiplexer", ctl(ep, EPOLL_CTL_ADD, ep2, EPOLLIN | EPOLLEXCLUSIVE), -EINVAL);
    CHECK_EQ("add", ctl(ep, EPOLL_CTL_ADD, c, EPOLLIN), 0);
    CHECK_EQ("add again", ctl(ep, EPOLL_CTL_ADD, c, EPOLLIN), -EEXIST);
    CHECK_EQ("exclusive modify", ctl(ep, EPOLL_CTL_MOD, c, EPOLLIN | EPOLLEXCLUSIVE), -EINVAL);
    CHECK_EQ("unknown op", ctl(ep, 7, c, EPOLLIN), -EINVAL);
    CHECK_EQ("delete, null event", sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, c, 0), 0);
    // ep now contains ep2, so adding ep to ep2 would close a circle and must be refused.
    CHECK_EQ("loop", ctl(ep, EPOLL_CTL_ADD, ep2, EPOLLIN), 0);
    CHECK_EQ("loop refused", ctl(ep2, EPOLL_CTL_ADD, ep, EPOLLIN), -ELOOP);
    epoll_event out[4];
    // The descriptor is bad as well, so EINVAL and not EBADF proves that the count is checked
    // first.
    CHECK_EQ("maxevents 0 before the descriptor", sys(NR_epoll_wait, 99, (long)out, 0, 0), -EINVAL);
    // With 16-byte records this many take 2^31 bytes, one more than a signed 32-bit size can hold.
    CHECK_EQ("maxevents 134217728", sys(NR_epoll_wait, 99, (long)out, 134217728, 0), -EINVAL);
    // The start lies below 0xbf000000 but 64 records of 16 bytes would end at 0xbf000300. The
    // range has to be refused even though no event is waiting to be copied.
    CHECK_EQ("array above the user limit", sys(NR_epoll_wait, ep, 0xbeffff00L, 64, 0), -EFAULT);
    CHECK_EQ("bad descriptor", sys(NR_epoll_wait, 99, (long)out, 4, 0), -EBADF);
    CHECK_EQ("not a multiplexer (wait)", sys(NR_epoll_wait, c, (long)out, 4, 0), -EINVAL);
    // out doubles as a readable mask, which leaves the size of 4 as the only thing wrong.
    CHECK_EQ("pwait mask size", sys(NR_epoll_pwait, ep, (long)out, 4, 0, (long)out, 4), -EINVAL);
    struct {
        int64_t sec, nsec; // the call's timespec has 64-bit fields
    } bad = {0, 1000000000};
    CHECK_EQ("pwait2 bad timeout", sys(NR_epoll_pwait2, ep, (long)out, 4, (long)&bad, 0, 0), -EINVAL);
    CHECK_EQ("pwait2 timeout fault", sys(NR_epoll_pwait2, ep, (long)out, 4, 8, 0, 0), -EFAULT);
    for (int fd : {ep, ep2, c, reg})
        close(fd);
    unlink("/tmp/events.reg");
}

void epoll_readiness()
{
    // The last two columns are the counts expected from a second poll without a new event and from
    // a poll after another write. The counter is never read, so it stays readable throughout:
    // level reports it every time, edge once per write, and one-shot only the first time.
    struct {
        const char *name;
        unsigned int flags;
        int after_first, after_second_write;
    } modes[] = {
        {"level", 0, 1, 1},
        {"edge", EPOLLET, 0, 1},
        {"one-shot", EPOLLONESHOT, 0, 0},
    };
    for (auto &m : modes) {
        int ep = epoll_create1(0), c = eventfd(0, EFD_NONBLOCK);
        ctl(ep, EPOLL_CTL_ADD, c, EPOLLIN | m.flags, 42);
        std::string n = m.name;
        CHECK_EQ((n + ": nothing yet").c_str(), wait0(ep), 0);
        put(c, 1);
        epoll_event out[2] = {};
        CHECK_EQ((n + ": first").c_str(), wait0(ep, out), 1);
        CHECK_EQ((n + ": datum").c_str(), (long)out[0].data.u64, 42);
        CHECK_EQ((n + ": again").c_str(), wait0(ep), m.after_first);
        put(c, 1);
        CHECK_EQ((n + ": after a write").c_str(), wait0(ep), m.after_second_write);
        close(ep);
        close(c);
    }
    // One-shot re-armed by modify.
    int ep = epoll_create1(0), c = eventfd(1, EFD_NONBLOCK);
    // The counter starts at 1, so it is ready without a write. After the modify below, that same
    // unread value is enough for a new report.
    ctl(ep, EPOLL_CTL_ADD, c, EPOLLIN | EPOLLONESHOT);
    wait0(ep);
    CHECK_EQ("one-shot disarmed", wait0(ep), 0);
    ctl(ep, EPOLL_CTL_MOD, c, EPOLLIN | EPOLLONESHOT);
    CHECK_EQ("one-shot re-armed", wait0(ep), 1);
    close(ep);
    close(c);
    // Exclusive: one wake-up wakes one of two blocked waiters; without the
    // bit both wake.
    for (int excl = 0; excl < 2; excl++) {
        // Each waiter has a multiplexer of its own, both watching cc, so the choice of whom to
        // wake is made on the counter's wait queue.
        int e1 = epoll_create1(0), e2 = epoll_create1(0), cc = eventfd(0, EFD_NONBLOCK);
        unsigned int ev = EPOLLIN | (excl ? (unsigned int)EPOLLEXCLUSIVE : 0u);
        ctl(e1, EPOLL_CTL_ADD, cc, ev);
        ctl(e2, EPOLL_CTL_ADD, cc, ev);
        int got[2] = {0, 0};
        // A waiter that is not woken gives up after 400 ms and stores 0, so the sum of both
        // results counts the wake-ups. The threads write to locals by reference and must be joined
        // before got is read.
        std::thread w1([&] {
            epoll_event o;
            got[0] = epoll_wait(e1, &o, 1, 400);
        });
        std::thread w2([&] {
            epoll_event o;
            got[1] = epoll_wait(e2, &o, 1, 400);
        });
        sleep_ms(100); // both asleep
        put(cc, 1);
        w1.join();
        w2.join();
        CHECK_EQ(excl ? "exclusive wakes one waiter" : "plain wakes both waiters", got[0] + got[1], excl ? 1 : 2);
        for (int fd : {e1, e2, cc})
            close(fd);
    }
    // A child's write to a shared counter wakes a blocked wait.
    int shared = eventfd(0, EFD_NONBLOCK);
    ep = epoll_create1(0);
    ctl(ep, EPOLL_CTL_ADD, shared, EPOLLIN, 7);
    // The child inherits the same open counter, so its write reaches the file that the parent's
    // multiplexer watches.
    pid_t kid = fork();
    if (kid == 0) {
        sleep_ms(20);
        put(shared, 1);
        _exit(0);
    }
    epoll_event out[2] = {};
    CHECK_EQ("a blocked wait woken by another process", epoll_wait(ep, out, 2, 5000), 1);
    CHECK_EQ("its datum", (long)out[0].data.u64, 7);
    // The child must be gone before the parent closes the counter: an entry leaves the set when
    // the last descriptor of its file closes, and the child holds a copy.
    waitpid(kid, nullptr, 0);
    close(shared);
    CHECK_EQ("a closed file leaves the set", epoll_wait(ep, out, 2, 0), 0);
    close(ep);
}

volatile sig_atomic_t usr1_hits;
void on_usr1(int) { usr1_hits = usr1_hits + 1; }

bool usr1_blocked()
{
    sigset_t cur;
    // With a null set nothing is changed and the current mask is only read.
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, SIGUSR1);
}

// SIGUSR1 stays blocked for the whole test and is made pending before each waiting call. Only the
// temporary empty mask lets it in, so the handler count rises by one per call: 1 for epoll_pwait,
// 2 for ppoll, 3 for pselect.
void signal_masks()
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t block, open_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    sigemptyset(&open_mask);
    raise(SIGUSR1); // pending while blocked
    int ep = epoll_create1(0);
    epoll_event out[1];
    usr1_hits = 0;
    // The 5 s limit turns a signal that is not delivered into a failed check and not a hang.
    CHECK_EQ("epoll_pwait's mask lets the signal in", RAW(epoll_pwait(ep, out, 1, 5000, &open_mask)), -EINTR);
    CHECK_EQ("the handler ran", usr1_hits, 1);
    CHECK_EQ("the old mask is back", usr1_blocked(), 1);
    // This covers the other way out of the call: the mask must also come back when no signal
    // arrived and the time ran out.
    CHECK_EQ("epoll_pwait without a signal", RAW(epoll_pwait(ep, out, 1, 0, &open_mask)), 0);
    CHECK_EQ("the mask is back", usr1_blocked(), 1);
    raise(SIGUSR1);
    struct timespec ts = {5, 0};
    CHECK_EQ("ppoll's mask lets the signal in", RAW(ppoll(nullptr, 0, &ts, &open_mask)), -EINTR);
    CHECK_EQ("the handler ran (ppoll)", usr1_hits, 2);
    CHECK_EQ("the old mask is back (ppoll)", usr1_blocked(), 1);
    raise(SIGUSR1);
    CHECK_EQ("pselect's mask lets the signal in", RAW(pselect(0, nullptr, nullptr, nullptr, &ts, &open_mask)), -EINTR);
    CHECK_EQ("the handler ran (pselect)", usr1_hits, 3);
    CHECK_EQ("the old mask is back (pselect)", usr1_blocked(), 1);
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    close(ep);
}

void eventfd_rules()
{
    CHECK_EQ("eventfd2 bad flags", sys(NR_eventfd2, 0, 2), -EINVAL);
    // In semaphore mode each read takes 1 and not the whole count, so the initial 2 lasts for two
    // reads and the third finds the counter empty.
    int c = eventfd(2, EFD_SEMAPHORE | EFD_NONBLOCK);
    CHECK_EQ("semaphore and non-blocking together", c >= 0, 1);
    uint64_t v;
    // The buffer size is refused before anything is taken; the two reads after it still find the
    // full count of 2.
    CHECK_EQ("short read", RAW(read(c, &v, 4)), -EINVAL);
    CHECK_EQ("semaphore: 1", (long)take(c), 1);
    CHECK_EQ("semaphore: 1 again", (long)take(c), 1);
    CHECK_EQ("empty", RAW(read(c, &v, 8)), -EAGAIN);
    v = ~0ull;
    CHECK_EQ("the largest value", RAW(write(c, &v, 8)), -EINVAL);
    // The count may reach 2^64 - 2, and the largest 64-bit value is never accepted. This write
    // fits only because the reads above brought the count to 0; one more would overflow, which a
    // non-blocking descriptor answers with EAGAIN.
    v = ~0ull - 1;
    CHECK_EQ("up to the maximum", RAW(write(c, &v, 8)), 8);
    v = 1;
    CHECK_EQ("past the maximum", RAW(write(c, &v, 8)), -EAGAIN);
    // The count is not zero at this point, so the read has a value to deliver and fails on the
    // buffer alone.
    CHECK_EQ("bad buffer", sys(NR_read, c, 0, 8), -EFAULT);
    close(c);
}

void timerfd_rules()
{
    // Clocks 2 and 3 count processor time of a process and a thread; a timer descriptor cannot run
    // on them.
    CHECK_EQ("clock 2", sys(NR_timerfd_create, 2, 0), -EINVAL);
    CHECK_EQ("clock 3", sys(NR_timerfd_create, 3, 0), -EINVAL);
    CHECK_EQ("bad flags", sys(NR_timerfd_create, CLOCK_MONOTONIC, 1), -EINVAL);
    for (int clock : {0, 1, 7, 8, 9}) {
        int t = timerfd_create(clock, TFD_CLOEXEC);
        CHECK_EQ(("clock " + std::to_string(clock)).c_str(), t >= 0, 1);
        close(t);
    }
    int t = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec its = {}, old = {};
    CHECK_EQ("settime bad flags", RAW(timerfd_settime(t, 4, &its, nullptr)), -EINVAL);
    // The smallest value out of range, as the nanoseconds must be below 10^9.
    its.it_value.tv_nsec = 1000000000;
    CHECK_EQ("settime bad value", RAW(timerfd_settime(t, 0, &its, nullptr)), -EINVAL);
    CHECK_EQ("settime fault", sys(NR_timerfd_settime64, t, 0, 0, 0), -EFAULT);
    int c = eventfd(0, 0);
    // Made valid again, so that the refusal comes from the descriptor being a counter and not from
    // the time.
    its.it_value.tv_nsec = 0;
    CHECK_EQ("settime on a counter", RAW(timerfd_settime(c, 0, &its, nullptr)), -EINVAL);
    close(c);
    // A single shot in 20 ms: not due at once; the read waits for it.
    int nb = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    its.it_value.tv_nsec = 20000000;
    timerfd_settime(nb, 0, &its, nullptr);
    uint64_t v;
    CHECK_EQ("not due yet", RAW(read(nb, &v, 8)), -EAGAIN);
    close(nb);
    // its still holds the 20 ms single shot, but t is a blocking descriptor, so take waits for the
    // expiry and gets a count of 1.
    timerfd_settime(t, 0, &its, nullptr);
    CHECK_EQ("one expiry", (long)take(t), 1);
    // Periodic: 10 ms; after a sleep of 55 ms at least five periods passed.
    its.it_value.tv_nsec = 10000000;
    its.it_interval.tv_nsec = 10000000;
    timerfd_settime(t, 0, &its, nullptr);
    // Expiries at 10, 20, 30, 40 and 50 ms add up in the descriptor and a single read returns
    // their number. A late wake-up only raises it, hence the generous upper bound.
    sleep_ms(55);
    uint64_t n = take(t);
    CHECK_EQ("periods counted (at least 5)", n >= 5 && n <= 1000, 1);
    // The check above reports just 0 or 1, so the real count is printed for diagnosis.
    if (n < 5 || n > 1000)
        std::printf("periods: %llu\n", (unsigned long long)n);
    timerfd_gettime(t, &old);
    CHECK_EQ("gettime interval", old.it_interval.tv_nsec, 10000000);
    CHECK_EQ("gettime value within a period", old.it_value.tv_sec == 0 && old.it_value.tv_nsec <= 10000000, 1);
    // Absolute time on the real-time clock, in the past: due at once.
    int r = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    itimerspec abs = {};
    // It cannot be 0, because an all-zero value disarms the timer instead of setting it to the
    // epoch.
    abs.it_value.tv_nsec = 1; // just after the epoch
    timerfd_settime(r, TFD_TIMER_ABSTIME, &abs, nullptr);
    pollfd pfd = {r, POLLIN, 0};
    CHECK_EQ("absolute time in the past", poll(&pfd, 1, 1000), 1);
    close(r);
    close(t);
}

void signalfd_rules()
{
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    CHECK_EQ("mask size 4", sys(NR_signalfd4, -1, (long)&m, 4, 0), -EINVAL);
    CHECK_EQ("mask fault", sys(NR_signalfd4, -1, 0, 8, 0), -EFAULT);
    CHECK_EQ("bad flags", sys(NR_signalfd4, -1, (long)&m, 8, 1), -EINVAL);
    int c = eventfd(0, 0);
    CHECK_EQ("not a signal descriptor", sys(NR_signalfd4, c, (long)&m, 8, 0), -EINVAL);
    close(c);
    // Must come before the kill below: unblocked, SIGUSR2 would take its default action and end
    // the program instead of waiting for the descriptor.
    sigprocmask(SIG_BLOCK, &m, nullptr);
    int s = signalfd(-1, &m, SFD_NONBLOCK);
    CHECK_EQ("signalfd", s >= 0, 1);
    signalfd_siginfo rec;
    CHECK_EQ("nothing pending", RAW(read(s, &rec, sizeof rec)), -EAGAIN);
    // A record is 128 bytes and is not delivered in part, so a buffer of 100 is refused even with
    // no signal pending.
    CHECK_EQ("short read", RAW(read(s, &rec, 100)), -EINVAL);
    int ep = epoll_create1(0);
    ctl(ep, EPOLL_CTL_ADD, s, EPOLLIN);
    kill(getpid(), SIGUSR2);
    CHECK_EQ("readable through epoll", wait0(ep), 1);
    CHECK_EQ("one record", RAW(read(s, &rec, sizeof rec)), 128);
    CHECK_EQ("its signal", rec.ssi_signo, SIGUSR2);
    CHECK_EQ("its sender", (long)rec.ssi_pid, getpid());
    CHECK_EQ("its code", rec.ssi_code, SI_USER);
    // Reading the record consumed the signal. This also makes the unblocking below harmless, since
    // a SIGUSR2 still pending would then end the program.
    CHECK_EQ("taken, not delivered", wait0(ep), 0);
    close(ep);
    close(s);
    sigprocmask(SIG_UNBLOCK, &m, nullptr);
}

void inotify_rules()
{
    mkdir("/tmp/watched", 0755);
    int f = open("/tmp/watched/file", O_WRONLY | O_CREAT, 0644);
    close(f);
    CHECK_EQ("init1 bad flags", sys(NR_inotify_init1, 1), -EINVAL);
    int in = inotify_init1(IN_NONBLOCK);
    CHECK_EQ("inotify_init1", in >= 0, 1);
    CHECK_EQ("empty mask", RAW(inotify_add_watch(in, "/tmp/watched", 0)), -EINVAL);
    CHECK_EQ("invalid bit", RAW(inotify_add_watch(in, "/tmp/watched", IN_MODIFY | 0x1000)), -EINVAL);
    // The two high bits ask to extend an existing watch and to insist on a new one, which
    // contradict each other.
    CHECK_EQ("add with create-only", RAW(inotify_add_watch(in, "/tmp/watched", IN_MODIFY | 0x30000000)), -EINVAL);
    CHECK_EQ("bad descriptor", RAW(inotify_add_watch(99, "/tmp/watched", IN_MODIFY)), -EBADF);
    CHECK_EQ("only directories", RAW(inotify_add_watch(in, "/tmp/watched/file", IN_MODIFY | IN_ONLYDIR)), -ENOTDIR);
    CHECK_EQ("missing path", RAW(inotify_add_watch(in, "/tmp/nothing-here", IN_MODIFY)), -ENOENT);
    // The first watch of this instance gets number 1; the refused attempts above must not have
    // used one up. Opening is not in the mask, so creating, closing and deleting a file give
    // exactly three records.
    int wd = inotify_add_watch(in, "/tmp/watched", IN_CREATE | IN_DELETE | IN_CLOSE_WRITE);
    CHECK_EQ("watch", wd, 1);
    f = open("/tmp/watched/new-one", O_WRONLY | O_CREAT, 0644);
    close(f);
    unlink("/tmp/watched/new-one");
    alignas(inotify_event) char buf[512];
    long n = RAW(read(in, buf, sizeof buf));
    // Each record has a 16-byte header and a name field padded to a multiple of 16: "new-one" with
    // its terminator needs 8 bytes and gets 16. Three times 32 is 96.
    CHECK_EQ("three records of 32 bytes", n, 96);
    const char *want_names[] = {"new-one", "new-one", "new-one"};
    uint32_t want_masks[] = {IN_CREATE, IN_CLOSE_WRITE, IN_DELETE};
    // The fixed step of 32 bytes holds only for the expected total, so the loop is skipped for any
    // other result, including an error.
    for (int i = 0; i < 3 && n == 96; i++) {
        auto *e = (inotify_event *)(buf + 32 * i);
        CHECK_EQ("record wd", e->wd, wd);
        CHECK_EQ("record mask", (long)e->mask, (long)want_masks[i]);
        CHECK_EQ("record len", (long)e->len, 16);
        CHECK_EQ("record name", strcmp(e->name, want_names[i]), 0);
    }
    CHECK_EQ("rm_watch", RAW(inotify_rm_watch(in, wd)), 0);
    // Removing a watch queues a last record for it. It carries no name, so it is just the 16-byte
    // header.
    n = RAW(read(in, buf, sizeof buf));
    CHECK_EQ("ignored record", n == 16 && ((inotify_event *)buf)->mask == IN_IGNORED, 1);
    CHECK_EQ("rm_watch again", RAW(inotify_rm_watch(in, wd)), -EINVAL);
    close(in);
    unlink("/tmp/watched/file");
    rmdir("/tmp/watched");
}

long fan_mark(int fd, unsigned int flags, uint64_t mask, const char *path)
{
    // The 64-bit mask is passed as two 32-bit halves, the low one first, as the call takes it on a
    // 32-bit machine. The raw syscall does not split it by itself.
    return RAW(syscall(NR_fanotify_mark, fd, flags, (uint32_t)mask, (uint32_t)(mask >> 32), AT_FDCWD, path));
}

// One permission round: a child opens (and reads) the file while this
// process answers the event; the child's exit code says what it got:
// 0 success, 1 EPERM, 2 anything else. Returns the exit code and checks
// the event's record.
int fan_permission_round(int g, const char *path, uint64_t want_mask, unsigned int answer, bool read_too)
{
    // The fork is needed because the opener sleeps until its event is answered; a single thread
    // could not do both.
    pid_t child = fork();
    if (child == 0) {
        close(g); // the group's end is the listener's alone
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            _exit(errno == EPERM ? 1 : 2);
        if (read_too) {
            char c;
            if (read(fd, &c, 1) < 0)
                _exit(errno == EPERM ? 1 : 2);
        }
        _exit(0);
    }
    fanotify_event_metadata rec[4];
    // The time limit keeps a missing event from blocking the read, as the group in use is a
    // blocking one.
    pollfd p = {g, POLLIN, 0};
    bool ready = poll(&p, 1, 5000) == 1;
    long n = ready ? RAW(read(g, rec, sizeof rec)) : -1;
    CHECK_EQ("a permission event read", n >= (long)sizeof rec[0], 1);
    if (n >= (long)sizeof rec[0]) {
        CHECK_EQ("its mask", (long)rec[0].mask, (long)want_mask);
        CHECK_EQ("its process", rec[0].pid, child);
        // The answer names the event by the descriptor delivered with it, so that descriptor may
        // be closed only after both writes below.
        fanotify_response r = {rec[0].fd, answer};
        CHECK_EQ("the answer", RAW(write(g, &r, sizeof r)), (long)sizeof r);
        // The first answer released the waiter, so no event with this descriptor is pending any
        // longer.
        CHECK_EQ("answered once", RAW(write(g, &r, sizeof r)), -ENOENT);
        // Every event brings an open descriptor that the listener owns. Leaving them open would
        // leak one per event.
        for (long i = 0; i < n / (long)sizeof rec[0]; i++)
            close(rec[i].fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which matches none of the expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fanotify's notification events merge per object and process: two opens
// and reads of a file give one record, another process's a record of its
// own.
void fanotify_merging()
{
    mkdir("/tmp/fan", 0755);
    const char *path = "/tmp/fan/merged";
    int f = open(path, O_WRONLY | O_CREAT, 0644);
    (void)!write(f, "data", 4);
    close(f);
    long g = RAW(syscall(NR_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY));
    CHECK_EQ("notification group", g >= 0, 1);
    if (g < 0)
        return;
    CHECK_EQ("mark", fan_mark((int)g, FAN_MARK_ADD, FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE, path), 0);
    // One use raises three events: open, access and close without writing. They all fall on the
    // same file, so they can share one record per process.
    auto use = [&] {
        char c;
        int fd = open(path, O_RDONLY);
        (void)!read(fd, &c, 1);
        close(fd);
    };
    use();
    use();
    pid_t child = fork();
    if (child == 0) {
        use();
        _exit(0);
    }
    // The child has to finish before the read, so that its close is queued too; the group is
    // non-blocking and reports only what is there.
    waitpid(child, nullptr, 0);
    fanotify_event_metadata rec[4];
    long n = RAW(read((int)g, rec, sizeof rec));
    CHECK_EQ("two records", n, 2 * (long)sizeof rec[0]);
    // The second record is filled in only when two arrived, so a shorter result must not be
    // examined.
    if (n == 2 * (long)sizeof rec[0]) {
        CHECK_EQ("merged mask", (long)rec[0].mask, (long)(FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE));
        CHECK_EQ("this process", rec[0].pid, getpid());
        CHECK_EQ("the child's record", rec[1].pid, child);
        CHECK_EQ("the child's mask", (long)rec[1].mask, (long)(FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE));
    }
    // An error makes n negative and the division zero or less, so nothing is closed in that case.
    for (long i = 0; i < n / (long)sizeof rec[0]; i++)
        close(rec[i].fd);
    close((int)g);
    unlink(path);
}

// fanotify's permission events: the opener or reader waits for the answer;
// a denial is EPERM; closing the group lets every waiter through.
void fanotify_permissions()
{
    mkdir("/tmp/fan", 0755);
    const char *path = "/tmp/fan/file";
    int f = open(path, O_WRONLY | O_CREAT, 0644);
    (void)!write(f, "data", 4);
    close(f);
    // Permission events need the content class; a plain notification group, as used for the
    // merging checks, cannot mark them.
    long g = RAW(syscall(NR_fanotify_init, FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    CHECK_EQ("fanotify_init", g >= 0, 1);
    if (g < 0)
        return;
    CHECK_EQ("mark open permission", fan_mark((int)g, FAN_MARK_ADD, FAN_OPEN_PERM, path), 0);
    CHECK_EQ("allowed open", fan_permission_round((int)g, path, FAN_OPEN_PERM, FAN_ALLOW, false), 0);
    CHECK_EQ("denied open", fan_permission_round((int)g, path, FAN_OPEN_PERM, FAN_DENY, false), 1);
    // Without this the child's open in the next round would raise an event of its own, and the
    // read would not be the first thing to wait.
    CHECK_EQ("switch to read permission", fan_mark((int)g, FAN_MARK_REMOVE, FAN_OPEN_PERM, path), 0);
    CHECK_EQ("mark read permission", fan_mark((int)g, FAN_MARK_ADD, FAN_ACCESS_PERM, path), 0);
    CHECK_EQ("denied read", fan_permission_round((int)g, path, FAN_ACCESS_PERM, FAN_DENY, true), 1);
    // Descriptor 0 belongs to no pending event, yet EINVAL and not ENOENT is expected: the
    // answer's value is checked before its event is looked up.
    fanotify_response bad = {0, 7};
    CHECK_EQ("unknown answer", RAW(write((int)g, &bad, sizeof bad)), -EINVAL);
    CHECK_EQ("short answer", RAW(write((int)g, &bad, 4)), -EINVAL);
    // A reader left waiting is let through when the group closes (its
    // last descriptor: the child closes the copy it inherited).
    pid_t child = fork();
    if (child == 0) {
        close((int)g);
        int fd = open(path, O_RDONLY);
        char c;
        _exit(fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 1);
    }
    // Only waits for the event and leaves it unread, so the reader is certainly blocked when the
    // group closes.
    pollfd p = {(int)g, POLLIN, 0};
    CHECK_EQ("the waiting reader's event", poll(&p, 1, 5000), 1);
    close((int)g);
    int status = 0;
    waitpid(child, &status, 0);
    CHECK_EQ("let through at close", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    // Only the administrator makes a group.
    child = fork();
    if (child == 0) {
        // Runs in a child since the change of user cannot be undone. Exit code 2 tells a failed
        // setuid from a group that was wrongly granted, which gives 1.
        if (setuid(65534) != 0)
            _exit(2);
        _exit(syscall(NR_fanotify_init, FAN_CLASS_NOTIF, O_RDONLY) < 0 && errno == EPERM ? 0 : 1);
    }
    waitpid(child, &status, 0);
    CHECK_EQ("unprivileged init refused", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    unlink(path);
    rmdir("/tmp/fan");
}

// Watches on a file system that is unmounted: each gets IN_UNMOUNT, then
// IN_IGNORED, and the file system goes without busy inodes.
void inotify_unmount()
{
    mkdir("/tmp/um", 0755);
    // Without the mount the records cannot be produced, so one failed check is recorded and the
    // rest is left out.
    if (mount("tmpfs", "/tmp/um", "tmpfs", 0, nullptr) != 0) {
        CHECK_EQ("tmpfs mounted for the unmount case", 0, 1);
        return;
    }
    int f = open("/tmp/um/f", O_CREAT | O_WRONLY, 0644);
    close(f);
    int in = inotify_init1(IN_NONBLOCK);
    int wf = inotify_add_watch(in, "/tmp/um/f", IN_MODIFY);
    int wdir = inotify_add_watch(in, "/tmp/um", IN_CREATE);
    // f is closed by now and would otherwise keep the file system busy. The watches alone must not
    // make the call fail.
    CHECK_EQ("unmount: umount with watches", RAW(umount("/tmp/um")), 0);
    alignas(inotify_event) char buf[512];
    long n = RAW(read(in, buf, sizeof buf));
    // Two watches with two records each, all without a name: 4 * 16 = 64 bytes.
    CHECK_EQ("unmount: four records", n, 64);
    int unmounts = 0, ignored = 0;
    // The step is the header plus the name length stored in it, and the condition makes sure a
    // whole header is left. A negative n skips the loop.
    for (long off = 0; off + 16 <= n; off += 16 + ((inotify_event *)(buf + off))->len) {
        auto *e = (inotify_event *)(buf + off);
        if (e->wd != wf && e->wd != wdir)
            continue;
        unmounts += e->mask == IN_UNMOUNT;
        ignored += e->mask == IN_IGNORED;
    }
    CHECK_EQ("unmount: IN_UNMOUNT for both watches", unmounts, 2);
    CHECK_EQ("unmount: IN_IGNORED for both watches", ignored, 2);
    CHECK_EQ("unmount: the watches are gone", RAW(inotify_rm_watch(in, wf)), -EINVAL);
    close(in);
    rmdir("/tmp/um");
}

void pidfd_and_random()
{
    pid_t kid = fork();
    if (kid == 0) {
        sleep_ms(20);
        _exit(3);
    }
    // The pid stays valid even if the child has already ended, because it is reaped only after the
    // poll.
    int pfd = (int)sys(NR_pidfd_open, kid, 0);
    CHECK_EQ("pidfd_open", pfd >= 0, 1);
    pollfd p = {pfd, POLLIN, 0};
    CHECK_EQ("pidfd readable once the child ended", poll(&p, 1, 5000), 1);
    waitpid(kid, nullptr, 0);
    close(pfd);

    unsigned char a[32] = {}, b[32] = {};
    // Bit 8 is no known flag. In the next check 6 joins the random and insecure bits, 2 and 4,
    // which are each valid but exclude one another.
    CHECK_EQ("getrandom bad flags", sys(NR_getrandom, (long)a, 32, 8), -EINVAL);
    CHECK_EQ("getrandom insecure and random", sys(NR_getrandom, (long)a, 32, 6), -EINVAL);
    CHECK_EQ("getrandom fault", sys(NR_getrandom, 0, 32, 0), -EFAULT);
    CHECK_EQ("getrandom", sys(NR_getrandom, (long)a, 32, 0), 32);
    CHECK_EQ("getrandom non-blocking", sys(NR_getrandom, (long)b, 32, 1), 32);
    CHECK_EQ("two draws differ", memcmp(a, b, 32) != 0, 1);
    int u = open("/dev/urandom", O_RDONLY);
    CHECK_EQ("/dev/urandom", RAW(read(u, a, 16)), 16);
    close(u);
    int r = open("/dev/random", O_RDONLY);
    CHECK_EQ("/dev/random", RAW(read(r, b, 16)), 16);
    close(r);
    const unsigned char *at = (const unsigned char *)getauxval(AT_RANDOM);
    bool nonzero = false;
    // A missing entry gives a null pointer, which skips the loop and leaves nonzero false, so the
    // check fails without touching memory.
    for (int i = 0; at && i < 16; i++)
        nonzero |= at[i] != 0;
    CHECK_EQ("AT_RANDOM", nonzero, 1);
}

// Takes what a single read of up to 1024 bytes delivers. A file that cannot be opened and one that
// is empty both give an empty string, so the searches done on the result simply fail.
std::string slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return "";
    char buf[1024];
    long n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

void fdinfo_lines()
{
    if (access("/proc/self/fdinfo", F_OK) != 0) {
        std::printf("fdinfo: no /proc, skipped\n");
        return;
    }
    int c = eventfd(0x2a, 0), ep = epoll_create1(0), t = timerfd_create(CLOCK_MONOTONIC, 0);
    ctl(ep, EPOLL_CTL_ADD, c, EPOLLIN, 0x99);
    auto info = [](int fd) { return slurp(("/proc/self/fdinfo/" + std::to_string(fd)).c_str()); };
    CHECK_EQ("eventfd-count line", info(c).find("eventfd-count:               2a\neventfd-id: ") != std::string::npos, 1);
    char want[128];
    // The events are shown as 0x19 though only EPOLLIN, 1, was asked for: errors, 8, and hang-ups,
    // 0x10, are reported in any case and are added on registration.
    std::snprintf(want, sizeof want, "tfd: %8d events: %8x data: %16llx  pos:0 ino:", c, 0x19, 0x99ull);
    CHECK_EQ("tfd line", info(ep).find(want) != std::string::npos, 1);
    // The timer was never armed, so all its times are zero; clock 1 is the monotonic clock.
    CHECK_EQ("timer lines", info(t).find("clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\n"
                                          "it_interval: (0, 0)\n") != std::string::npos, 1);
    char link[64] = {};
    (void)!readlink(("/proc/self/fd/" + std::to_string(ep)).c_str(), link, sizeof link - 1);
    CHECK_EQ("anon_inode:[eventpoll]", strcmp(link, "anon_inode:[eventpoll]"), 0);
    for (int fd : {c, ep, t})
        close(fd);
}

// One event of a handle group: the mask and its first record, read
// without blocking.
struct fid_record {
    uint64_t mask = 0;
    int fd = 0;
    int type = -1;
    int32_t fsid[2] = {};
    std::string handle; // struct file_handle: size, type, bytes
    std::string name;
};

// Reads one queued event batch and unpacks its first record. On false the mask and descriptor may
// already have been overwritten, and the name changes only for a record that carries one.
bool read_fid_event(int g, fid_record *out)
{
    alignas(8) unsigned char buf[1024];
    long n = RAW(read(g, buf, sizeof buf));
    // The fixed part of the record takes 20 bytes: 4 of header, 8 of file-system id and 8 of
    // handle header. Asking for 28 leaves room for some handle bytes as well; an error is negative
    // and also ends here.
    if (n < (long)FAN_EVENT_METADATA_LEN + 28)
        return false;
    fanotify_event_metadata md;
    memcpy(&md, buf, sizeof md);
    out->mask = md.mask;
    out->fd = md.fd;
    // From here the id is at offset 4, the handle's length at 12, its type at 16, its bytes from
    // 20, and the name right behind them. The fields are copied out, so their alignment does not
    // matter.
    const unsigned char *r = buf + md.metadata_len;
    fanotify_event_info_header h;
    memcpy(&h, r, sizeof h);
    out->type = h.info_type;
    memcpy(out->fsid, r + 4, 8);
    uint32_t bytes;
    memcpy(&bytes, r + 12, 4);
    // The limit of 128 is tested first, so 20 + bytes cannot wrap around. It also keeps the saved
    // handle within the 136-byte buffer that fanotify_handles copies it into.
    if (bytes > 128 || 20 + bytes > h.len)
        return false;
    // Length and type are kept with the bytes, 8 + bytes in all, so the result compares directly
    // with what name_to_handle_at returns.
    out->handle.assign((const char *)r + 12, 8 + bytes);
    if (h.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME)
        out->name = (const char *)r + 20 + bytes;
    return true;
}

// A group reporting directory handles and names on a file-system mark:
// entry events name the directory by the handle name_to_handle_at gives
// and the file system by statfs's f_fsid; the handle opens the directory
// again, and the name in it is the file.
void fanotify_handles()
{
    CHECK_EQ("a name needs its directory",
             RAW(syscall(NR_fanotify_init, FAN_REPORT_FID | FAN_REPORT_NAME, O_RDONLY)), -EINVAL);
    const char *top = "/tmp/fid";
    mkdir(top, 0755);
    CHECK_EQ("a file system to mark", RAW(mount("fid", top, "tmpfs", 0, nullptr)), 0);
    long g = RAW(syscall(NR_fanotify_init, FAN_REPORT_FID | FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY));
    CHECK_EQ("handle group", g >= 0, 1);
    if (g < 0) {
        umount(top);
        return;
    }
    // A mark on a mount cannot carry the create event, while the same event is accepted on the
    // whole file system just below.
    CHECK_EQ("entry events need handles",
             RAW(syscall(NR_fanotify_mark, (int)g, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CREATE, 0, AT_FDCWD, top)),
             -EINVAL);
    CHECK_EQ("file-system mark", fan_mark((int)g, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                          FAN_CREATE | FAN_DELETE | FAN_ONDIR, top), 0);
    alignas(8) unsigned char hbuf[sizeof(file_handle) + 128];
    file_handle *fh = (file_handle *)hbuf;
    // Tells the call how much room there is and holds the real length afterwards, which
    // want_handle relies on.
    fh->handle_bytes = 128;
    int mnt_id = -1;
    CHECK_EQ("name_to_handle_at", RAW(name_to_handle_at(AT_FDCWD, top, fh, &mnt_id, 0)), 0);
    std::string want_handle((const char *)hbuf, 8 + fh->handle_bytes);
    struct statfs sf = {};
    statfs(top, &sf);
    // The file is both opened and closed, but the mark lists only creation and deletion, so one
    // plain create event follows.
    int f = open("/tmp/fid/new", O_CREAT | O_WRONLY, 0644);
    close(f);
    fid_record r;
    CHECK_EQ("create event read", read_fid_event((int)g, &r), 1);
    CHECK_EQ("create mask", (long)r.mask, (long)FAN_CREATE);
    CHECK_EQ("no descriptor", r.fd, FAN_NOFD);
    CHECK_EQ("directory and name record", r.type, FAN_EVENT_INFO_TYPE_DFID_NAME);
    CHECK_EQ("the entry's name", r.name == "new", 1);
    CHECK_EQ("the directory's handle", r.handle == want_handle, 1);
    CHECK_EQ("statfs's f_fsid", memcmp(r.fsid, &sf.f_fsid, 8), 0);
    int mfd = open(top, O_RDONLY | O_DIRECTORY);
    // Overwrites the handle obtained from the path with the one from the event, so the directory
    // is reopened from the event alone. mfd only says which file system it belongs to.
    memcpy(hbuf, r.handle.data(), r.handle.size());
    int dfd = open_by_handle_at(mfd, fh, O_RDONLY | O_DIRECTORY);
    CHECK_EQ("open_by_handle_at", dfd >= 0, 1);
    struct stat st;
    CHECK_EQ("the entry in the directory reopened", RAW(fstatat(dfd, r.name.c_str(), &st, 0)), 0);
    close(dfd);
    close(mfd);
    mkdir("/tmp/fid/sub", 0755);
    CHECK_EQ("mkdir event read", read_fid_event((int)g, &r), 1);
    // The directory bit is added to the event because the mark asked for FAN_ONDIR; without it,
    // events on directories would be left out.
    CHECK_EQ("mkdir mask", (long)r.mask, (long)(FAN_CREATE | FAN_ONDIR));
    unlink("/tmp/fid/new");
    CHECK_EQ("delete event read", read_fid_event((int)g, &r), 1);
    CHECK_EQ("delete mask and name", r.mask == FAN_DELETE && r.name == "new", 1);
    if (access("/proc/self/fdinfo", F_OK) == 0) {
        std::string info = slurp(("/proc/self/fdinfo/" + std::to_string(g)).c_str());
        char want[96];
        // st was filled in by the fstatat above, and any entry of the file system gives the same
        // device number.
        std::snprintf(want, sizeof want, "fanotify sdev:%x mflags:0 mask:%x ignored_mask:0\n", (unsigned int)st.st_dev,
                      FAN_CREATE | FAN_DELETE | FAN_ONDIR);
        CHECK_EQ("file-system mark fdinfo", info.find(want) != std::string::npos, 1);
        // 0xe02 is the sum of non-blocking, 0x002, and the three report bits for object, directory
        // and name: 0x200, 0x400 and 0x800.
        CHECK_EQ("group fdinfo", info.find("fanotify flags:e02 event-flags:0\n") != std::string::npos, 1);
    }
    // The group goes before the unmount, as dfd and mfd did; an open descriptor in the file system
    // would make it busy.
    close((int)g);
    rmdir("/tmp/fid/sub");
    CHECK_EQ("unmount", RAW(umount(top)), 0);
    rmdir(top);
}

} // namespace

// Pipes under poll and epoll: readable with data, hung up once the
// writer is gone, writable while there is room, an error without readers.
void pipe_readiness()
{
    int p[2];
    if (pipe(p)) {
        CHECK_EQ("pipe", -1, 0);
        return;
    }
    int ep = epoll_create1(0);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    CHECK_EQ("a pipe's read end joins epoll", RAW(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev)), 0);
    epoll_event out[2];
    // The writer is still open, so an empty pipe is neither readable nor hung up.
    CHECK_EQ("empty pipe not ready", RAW(epoll_wait(ep, out, 2, 0)), 0);
    (void)!write(p[1], "x", 1);
    CHECK_EQ("data makes it ready", RAW(epoll_wait(ep, out, 2, 0)), 1);
    CHECK_EQ("as readable", out[0].events & EPOLLIN, EPOLLIN);
    pollfd w = {p[1], POLLOUT, 0};
    CHECK_EQ("the write end is writable", RAW(poll(&w, 1, 0)), 1);
    CHECK_EQ("with room", w.revents, POLLOUT);
    // The byte written above has not been read, so closing the last writer must add the hang-up
    // without hiding the data.
    close(p[1]);
    CHECK_EQ("writer gone", RAW(epoll_wait(ep, out, 2, 0)), 1);
    CHECK_EQ("hung up and still readable", out[0].events & (EPOLLIN | EPOLLHUP), EPOLLIN | EPOLLHUP);
    close(ep);
    close(p[0]);
    // A fresh pipe is needed for the opposite case, as both ends of the first are closed. POLLERR
    // is not among the requested events: poll reports it unasked.
    if (pipe(p))
        return;
    close(p[0]);
    w = {p[1], POLLOUT, 0};
    poll(&w, 1, 0);
    CHECK_EQ("no reader left: an error", w.revents & POLLERR, POLLERR);
    close(p[1]);
}

// Runs the parts one after another from a table. Each name is printed before its part starts, and
// output is unbuffered, so the last name shown tells where a hang happened. The two parts using
// /tmp/fan share it: the merging checks leave the directory behind and the permission checks,
// which come later, remove it. The exit status is 1 if any check failed.
int main()
{
    struct {
        const char *name;
        void (*run)();
    } parts[] = {
        {"epoll rules", epoll_rules}, {"epoll readiness", epoll_readiness}, {"signal masks", signal_masks},
        {"eventfd", eventfd_rules},   {"timerfd", timerfd_rules},          {"signalfd", signalfd_rules},
        {"inotify", inotify_rules},   {"inotify at unmount", inotify_unmount}, {"pidfd and random", pidfd_and_random}, {"fdinfo", fdinfo_lines},
        {"pipes", pipe_readiness}, {"fanotify merging", fanotify_merging},
        {"fanotify permissions", fanotify_permissions},
        {"fanotify handles", fanotify_handles},
    };
    for (auto &p : parts) {
        std::printf("events: %s\n", p.name);
        p.run();
    }
    return check::finish();
}
