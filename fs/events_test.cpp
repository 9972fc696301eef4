// The event descriptors as user space calls them (host pointers; null is
// an unmapped address): the multiplexer's argument rules and readiness
// table, the counter's rules, the timer's records and arithmetic, and the
// per-descriptor information lines.
#include <gtest/gtest.h>

#include <kavro/anon_inodes.h>
#include <kavro/err.h>
#include <kavro/eventfd.h>
#include <kavro/eventpoll.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/hrtimer.h>
#include <kavro/timekeeping.h>
#include <kavro/timerfd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../mm/test_arena.h"

// Drives the system-call entry points directly inside the host process and compares each returned
// number, negative error or buffer with a fixed expectation. A global environment boots the page
// memory first, then the suite set-up starts the file system, the multiplexer and the timers, and
// the tests share that state for the rest of the run. The Events fixture wraps the raw calls, and
// Inotify builds on it with a new directory and instance for each test and a decoder for the
// queued records. Limits and the table of open descriptors are global, so tests close what they
// open and put changed limits back. Blocking behaviour is checked with short-lived threads that
// sleep briefly and are joined before their results are read.
extern "C" int vfs_init_small();

namespace {

// File data lives in page-cache pages: the page allocator runs over a
// block of host memory for the whole program.
struct PageArena : ::testing::Environment {
    // Environments are set up before the set-up of any suite, so the 16 MiB arena exists by the
    // time the file system asks for its first page.
    void SetUp() override { arena.boot(16 << 20); }
    mmtest::Arena arena;
};
// The registration runs during static initialisation, before the tests start. The framework owns
// the object from then on and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// Passes a host pointer as the plain long the entry points take. The pointee must live until the
// call returns; a temporary string inside the call expression does, because it is destroyed only
// at the end of the full expression.
#define L(x) ((long)(x))

// Laid out as poll's user record: a 4-byte descriptor, then the two 2-byte masks, 8 bytes in all.
// The field order must not change.
struct pollfd_rec {
    int fd;
    short events, revents;
};

class Events : public ::testing::Test {
protected:
    // Runs once per suite, and Inotify inherits it, so a full run goes through these initialisers
    // twice in one process. The ones checked here have to return 0 the second time too.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(eventpoll_init(), 0);
        // No memory to size the limit from here: a generous one.
        max_user_watches = 100000;
        timekeeping_init();
        hrtimers_init();
    }
    // Non-blocking unless told otherwise, so that reading an empty counter gives -EAGAIN where a
    // blocking one would hang the test.
    long efd(unsigned int count = 0, long flags = O_NONBLOCK) { return sys_eventfd2(count, flags, 0, 0, 0, 0); }
    long ep() { return sys_epoll_create1(0, 0, 0, 0, 0, 0); }
    // Always passes a readable event record, also for a delete. Tests of a faulting or null event
    // have to call sys_epoll_ctl themselves.
    long ctl(long epfd, long op, long fd, unsigned int events, u64 data = 0)
    {
        epoll_event_user ev = {events, 0, data};
        return sys_epoll_ctl(epfd, op, fd, L(&ev), 0, 0);
    }
    // With the default timeout of 0 this only samples readiness and returns at once; a test that
    // wants to sleep passes a timeout, or -1 for no limit.
    long wait(long epfd, epoll_event_user *out, int max = 8, int timeout = 0)
    {
        return sys_epoll_wait(epfd, L(out), max, timeout, 0, 0);
    }
    // The fatal assertion leaves only this helper: after a failed write the calling test carries
    // on.
    void put(long fd, u64 v) { ASSERT_EQ(sys_write(fd, L(&v), 8), 8); }
    u64 take(long fd)
    {
        u64 v = 0;
        EXPECT_EQ(sys_read(fd, L(&v), 8), 8);
        return v;
    }
    // Calls the file's own information hook with a stack buffer. An empty result means that the
    // hook is absent or printed nothing, which the tests use as the sign that no watch is left.
    std::string fdinfo(long fd)
    {
        file *f = fget((unsigned int)fd);
        EXPECT_NE(f, nullptr);
        if (!f)
            return "";
        char buf[4096];
        seq_file m = {};
        seq_init_buffer(&m, buf, sizeof buf);
        if (f->f_op->show_fdinfo)
            f->f_op->show_fdinfo(&m, f);
        fput(f);
        // The length is capped at the buffer size, so the string never reads past buf whatever
        // count the sequence file reports.
        return std::string(buf, m.count < sizeof buf ? m.count : sizeof buf);
    }
    // The static number makes each path new, since the files are never removed. The file is closed
    // again and only its path is handed back.
    std::string regfile()
    {
        static int n;
        std::string p = "/ev" + std::to_string(++n);
        long fd = sys_openat(AT_FDCWD, L(p.c_str()), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        sys_close(fd);
        return p;
    }
};

TEST_F(Events, EpollCreateRules)
{
    // The size argument is only checked for being positive: 0 and -1 fail, while 1 and the largest
    // int both give a descriptor.
    EXPECT_EQ(sys_epoll_create(0, 0, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_create(-1, 0, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_create1(O_NONBLOCK, 0, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_create1(1, 0, 0, 0, 0, 0), -EINVAL);
    for (long size : {1L, 100L, 0x7fffffffL}) {
        long fd = sys_epoll_create(size, 0, 0, 0, 0, 0);
        ASSERT_GE(fd, 0) << size;
        EXPECT_FALSE(fd_is_cloexec((unsigned int)fd));
        sys_close(fd);
    }
    long fd = sys_epoll_create1(O_CLOEXEC, 0, 0, 0, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fd_is_cloexec((unsigned int)fd));
    // The file: read-write, named in the anonymous-inode file system.
    file *f = fget((unsigned int)fd);
    EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), (unsigned)(FMODE_READ | FMODE_WRITE));
    EXPECT_STREQ((const char *)f->f_path.dentry->d_name.name, "[eventpoll]");
    EXPECT_EQ(f->f_inode, anon_inode_inode());
    char buf[64];
    // The entry's stored name lacks the prefix, so the full text has to come from the dname
    // operation, and d_path must go through it as well.
    ASSERT_TRUE(f->f_path.dentry->d_op && f->f_path.dentry->d_op->dname);
    EXPECT_STREQ(f->f_path.dentry->d_op->dname(f->f_path.dentry, buf, sizeof buf), "anon_inode:[eventpoll]");
    // The descriptor's link text.
    char *link = d_path(&f->f_path, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR(link));
    EXPECT_STREQ(link, "anon_inode:[eventpoll]");
    // The text is 22 characters and a terminator, 23 bytes. With 10 the call must return an error
    // pointer, not a shortened name.
    EXPECT_TRUE(IS_ERR(d_path(&f->f_path, buf, 10))); // too small a buffer
    fput(f);
    sys_close(fd);
}

TEST_F(Events, EpollCtlErrorTable)
{
    long e = ep(), c = efd(), e2 = ep();
    std::string reg = regfile();
    // A regular file serves as the target that cannot be polled, which is what the -EPERM row
    // relies on.
    long r = sys_openat(AT_FDCWD, L(reg.c_str()), O_RDONLY, 0);
    ASSERT_GE(r, 0);
    // The rows run in order on the same descriptors, so each depends on the ones before it.
    // "modify missing" must come before "add", and "exclusive modify" after it, so that -EINVAL
    // there cannot be confused with a watch that is absent.
    struct Row {
        const char *what;
        long epfd, op, fd;
        unsigned int events;
        bool null_event;
        long want;
    } rows[] = {
        {"bad epfd", 999, EPOLL_CTL_ADD, c, EPOLLIN, false, -EBADF},
        {"negative epfd", -1, EPOLL_CTL_ADD, c, EPOLLIN, false, -EBADF},
        {"bad target", e, EPOLL_CTL_ADD, 999, EPOLLIN, false, -EBADF},
        {"unpollable target", e, EPOLL_CTL_ADD, r, EPOLLIN, false, -EPERM},
        {"itself", e, EPOLL_CTL_ADD, e, EPOLLIN, false, -EINVAL},
        {"not a multiplexer", c, EPOLL_CTL_ADD, e, EPOLLIN, false, -EINVAL},
        {"event fault on add", e, EPOLL_CTL_ADD, c, EPOLLIN, true, -EFAULT},
        {"event fault on modify", e, EPOLL_CTL_MOD, c, EPOLLIN, true, -EFAULT},
        {"delete missing (no event read)", e, EPOLL_CTL_DEL, c, 0, true, -ENOENT},
        {"modify missing", e, EPOLL_CTL_MOD, c, EPOLLIN, false, -ENOENT},
        {"exclusive multiplexer", e, EPOLL_CTL_ADD, e2, EPOLLIN | EPOLLEXCLUSIVE, false, -EINVAL},
        {"add", e, EPOLL_CTL_ADD, c, EPOLLIN, false, 0},
        {"add again", e, EPOLL_CTL_ADD, c, EPOLLIN, false, -EEXIST},
        {"exclusive modify", e, EPOLL_CTL_MOD, c, EPOLLIN | EPOLLEXCLUSIVE, false, -EINVAL},
        {"unknown op", e, 4, c, EPOLLIN, false, -EINVAL},
        {"unknown op 0", e, 0, c, EPOLLIN, false, -EINVAL},
        {"modify", e, EPOLL_CTL_MOD, c, EPOLLOUT, false, 0},
        {"delete with a null event", e, EPOLL_CTL_DEL, c, 0, true, 0},
        {"delete again", e, EPOLL_CTL_DEL, c, 0, true, -ENOENT},
    };
    for (const Row &row : rows) {
        epoll_event_user ev = {row.events, 0, 7};
        // A null event becomes address 0. The delete rows pass it and still get -ENOENT or 0,
        // which shows that a delete does not read the event, while add and modify give -EFAULT.
        EXPECT_EQ(sys_epoll_ctl(row.epfd, row.op, row.fd, row.null_event ? 0 : L(&ev), 0, 0), row.want) << row.what;
    }
    for (long fd : {e, c, e2, r})
        sys_close(fd);
}

TEST_F(Events, EpollWaitChecksCountThenArrayThenDescriptor)
{
    long e = ep(), c = efd();
    epoll_event_user out[2];
    // Several rows carry two faults at once, and the error returned tells which check runs first.
    // Descriptor 999 with a count of 0 gives -EINVAL, with a null array -EFAULT, and only with
    // both arguments valid -EBADF.
    struct Row {
        const char *what;
        long epfd;
        long events;
        long max;
        long want;
    } rows[] = {
        {"count 0 before the descriptor", 999, L(out), 0, -EINVAL},
        {"negative count", e, L(out), -1, -EINVAL},
        {"count past the limit", 999, L(out), EP_MAX_EVENTS + 1L, -EINVAL},
        {"array fault before the descriptor", 999, 0, 1, -EFAULT},
        {"bad descriptor", 999, L(out), 2, -EBADF},
        {"not a multiplexer", c, L(out), 2, -EINVAL},
        {"nothing ready", e, L(out), 2, 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(sys_epoll_wait(row.epfd, row.events, row.max, 0, 0, 0), row.want) << row.what;
    // The largest count is accepted (a large array that lies in memory).
    EXPECT_EQ(sys_epoll_wait(e, L(out), EP_MAX_EVENTS, 0, 0, 0), 0);
    // The pwait forms: the mask size, and the timespec of pwait2.
    u64 mask = 0;
    // The last argument is the size of the signal mask. It must be 8, the size of the 64-bit mask,
    // so 4 is refused although the mask itself is readable.
    EXPECT_EQ(sys_epoll_pwait(e, L(out), 2, 0, L(&mask), 4), -EINVAL);
    u64 blocked = current->blocked;
    // Bit n - 1 stands for signal n, so this mask holds signal 2.
    mask = 1u << 1;
    EXPECT_EQ(sys_epoll_pwait(e, L(out), 2, 0, L(&mask), 8), 0);
    EXPECT_EQ(current->blocked, blocked); // given back after the wait
    // Nanoseconds must lie in 0..999999999. The two refused values sit just outside each end, and
    // the 1000 ns below is a valid short wait that ends with nothing ready.
    s64 ts[2] = {0, 1000000000};
    EXPECT_EQ(sys_epoll_pwait2(e, L(out), 2, L(ts), 0, 0), -EINVAL);
    ts[1] = -1;
    EXPECT_EQ(sys_epoll_pwait2(e, L(out), 2, L(ts), 0, 0), -EINVAL);
    ts[1] = 1000;
    EXPECT_EQ(sys_epoll_pwait2(e, L(out), 2, L(ts), 0, 0), 0);
    sys_close(e);
    sys_close(c);
}

// Level, edge and one-shot reporting over the counter's readiness.
TEST_F(Events, ReadinessTable)
{
    // One action on the counter or the multiplexer. The want field is looked at only for WAIT; the
    // other kinds carry a 0 that is ignored.
    struct Step {
        enum { WRITE, READ, WAIT, REARM } what;
        long want; // events reported by WAIT (0: none)
    };
    // In the edge list the second WAIT gives 0 although the count is still 1, because no new write
    // has come; the next write brings one more report. In the one-shot list the second write stays
    // silent, as the first report switched the watch off until REARM.
    struct Mode {
        const char *name;
        unsigned int flags;
        std::vector<Step> steps;
    } modes[] = {
        {"level", 0, {{Step::WAIT, 0}, {Step::WRITE, 0}, {Step::WAIT, 1}, {Step::WAIT, 1}, {Step::READ, 0},
                      {Step::WAIT, 0}}},
        {"edge", EPOLLET, {{Step::WRITE, 0}, {Step::WAIT, 1}, {Step::WAIT, 0}, {Step::WRITE, 0}, {Step::WAIT, 1},
                           {Step::READ, 0}, {Step::WAIT, 0}}},
        {"one-shot", EPOLLONESHOT, {{Step::WRITE, 0}, {Step::WAIT, 1}, {Step::WAIT, 0}, {Step::WRITE, 0},
                                    {Step::WAIT, 0}, {Step::REARM, 0}, {Step::WAIT, 1}, {Step::WAIT, 0}}},
        {"edge one-shot", EPOLLET | EPOLLONESHOT, {{Step::WRITE, 0}, {Step::WAIT, 1}, {Step::WRITE, 0},
                                                   {Step::WAIT, 0}}},
    };
    for (const Mode &m : modes) {
        // Each mode gets a new pair, so a count or a disabled watch left by one list cannot reach
        // the next.
        long e = ep(), c = efd();
        ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN | m.flags, 0x1122334455667788ull), 0);
        int k = 0;
        for (const Step &s : m.steps) {
            k++;
            epoll_event_user out[4] = {};
            switch (s.what) {
            case Step::WRITE:
                put(c, 1);
                break;
            case Step::READ:
                // The counter is not in semaphore mode, so one read empties it however many writes
                // came before.
                take(c);
                break;
            case Step::REARM:
                // Modifying looks at the current readiness again. In the one-shot list the count
                // is 2 and nobody has read it, so the next WAIT reports at once without another
                // write.
                ASSERT_EQ(ctl(e, EPOLL_CTL_MOD, c, EPOLLIN | m.flags, 0x1122334455667788ull), 0);
                break;
            case Step::WAIT: {
                long n = wait(e, out, 4);
                EXPECT_EQ(n, s.want) << m.name << " step " << k;
                if (n == 1) {
                    // Compared for equality, so the mode flags given at the add must not come back
                    // among the reported events.
                    EXPECT_EQ(out[0].events, EPOLLIN) << m.name;
                    EXPECT_EQ(out[0].data, 0x1122334455667788ull) << m.name;
                }
                break;
            }
            }
        }
        sys_close(e);
        sys_close(c);
    }
}

TEST_F(Events, WaitSleepsUntilAWriteAndReportsBoth)
{
    long e = ep(), a = efd(), b = efd();
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, a, EPOLLIN, 1), 0);
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, b, EPOLLIN | EPOLLOUT, 2), 0);
    epoll_event_user out[4];
    // b is writable at once; a only after the other thread's write.
    ASSERT_EQ(wait(e, out, 4, -1), 1);
    EXPECT_EQ(out[0].data, 2u);
    EXPECT_EQ(out[0].events, EPOLLOUT);
    // The empty counter b is always writable. Unless EPOLLOUT is dropped here, the wait below
    // would return at once and never sleep.
    ASSERT_EQ(ctl(e, EPOLL_CTL_MOD, b, EPOLLIN, 2), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(a, 5);
    });
    auto t0 = std::chrono::steady_clock::now();
    // The 10 seconds are only a ceiling against a hang; the write should end the wait after about
    // 20 ms.
    ASSERT_EQ(wait(e, out, 4, 10000), 1);
    // The bound is below the writer's 20 ms because t0 is taken after the thread has started, so
    // part of its sleep may already be over.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
    EXPECT_EQ(out[0].data, 1u);
    writer.join();
    // maxevents 1 hands the others out on the next call.
    put(b, 1);
    // Both counters are ready now, a still holding its 5. Level-triggered watches stay ready after
    // a report, so the second call returns the other one only if the reported watch goes behind
    // it.
    ASSERT_EQ(wait(e, out, 1), 1);
    u64 first = out[0].data;
    ASSERT_EQ(wait(e, out, 1), 1);
    EXPECT_NE(out[0].data, first);
    // A timeout passes when nothing comes.
    take(a);
    take(b);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(e, out, 4, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    for (long fd : {e, a, b})
        sys_close(fd);
}

// Exclusive watches: one wake-up of the source wakes one blocked waiter
// of the multiplexers; without waiters it goes on to every watch.
TEST_F(Events, ExclusiveWakesOneWaiter)
{
    for (bool exclusive : {false, true}) {
        long c = efd(), e1 = ep(), e2 = ep();
        unsigned int ev = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0);
        ASSERT_EQ(ctl(e1, EPOLL_CTL_ADD, c, ev), 0);
        ASSERT_EQ(ctl(e2, EPOLL_CTL_ADD, c, ev), 0);
        // Each thread writes its own element, and the sum is read only after both joins, so no
        // lock is needed.
        long got[2] = {0, 0};
        std::thread w1([&] {
            epoll_event_user o[1];
            // The limit of 300 ms lets the waiter that is not woken come back with 0; without it,
            // the join in the exclusive round would never return.
            got[0] = wait(e1, o, 1, 300);
        });
        std::thread w2([&] {
            epoll_event_user o[1];
            got[1] = wait(e2, o, 1, 300);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60)); // both asleep
        put(c, 1);
        w1.join();
        w2.join();
        // Plain watches wake both waiters, 1 + 1 = 2. Exclusive ones wake a single waiter and the
        // other times out, 1 + 0 = 1; which of the two wins is left open.
        EXPECT_EQ(got[0] + got[1], exclusive ? 1 : 2) << exclusive;
        for (long fd : {c, e1, e2})
            sys_close(fd);
    }
    long c = efd(), e1 = ep(), e2 = ep();
    ASSERT_EQ(ctl(e1, EPOLL_CTL_ADD, c, EPOLLIN | EPOLLEXCLUSIVE), 0);
    ASSERT_EQ(ctl(e2, EPOLL_CTL_ADD, c, EPOLLIN | EPOLLEXCLUSIVE), 0);
    put(c, 1);
    epoll_event_user out[2];
    // Both waits use timeout 0 and start after the write, so nobody was blocked when it came. Each
    // multiplexer must then hold its own report.
    EXPECT_EQ(wait(e1, out, 2) + wait(e2, out, 2), 2);
    for (long fd : {c, e1, e2})
        sys_close(fd);
}

TEST_F(Events, NestingLoopsAndDepth)
{
    long a = ep(), b = ep();
    ASSERT_EQ(ctl(a, EPOLL_CTL_ADD, b, EPOLLIN), 0);
    // a already watches b, so this link would close a circle. It is refused when it is added, not
    // later when events travel.
    EXPECT_EQ(ctl(b, EPOLL_CTL_ADD, a, EPOLLIN), -ELOOP);
    sys_close(a);
    sys_close(b);
    // A chain of five multiplexers is allowed, a sixth level is not.
    long chain[6];
    for (long &fd : chain)
        fd = ep();
    // Four links join chain[0] to chain[4], the five multiplexers allowed. The link refused below
    // would put chain[5] under the fifth.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ctl(chain[i], EPOLL_CTL_ADD, chain[i + 1], EPOLLIN), 0) << i;
    EXPECT_EQ(ctl(chain[4], EPOLL_CTL_ADD, chain[5], EPOLLIN), -ELOOP);
    // Readiness passes up the chain.
    long c = efd();
    // The depth rule counts multiplexers only, so the last one in a full chain can still watch a
    // counter.
    ASSERT_EQ(ctl(chain[4], EPOLL_CTL_ADD, c, EPOLLIN), 0);
    put(c, 1);
    epoll_event_user out[2];
    // The one event is chain[1] being readable, not the counter itself: every level reports only
    // what it watches directly.
    EXPECT_EQ(wait(chain[0], out, 2), 1);
    for (long fd : chain)
        sys_close(fd);
    sys_close(c);
}

TEST_F(Events, WatchLimitPerUser)
{
    EXPECT_EQ(epoll_default_max_user_watches(0), 0);
    // The sum takes a 25th of the pages first, in whole numbers: 262144 / 25 = 10485 pages, times
    // 4096 bytes, divided by 104 bytes per watch, gives 412947.
    EXPECT_EQ(epoll_default_max_user_watches(262144), (262144 / 25) * 4096 / 104); // 1 GiB of low memory
    // The limit is global, so it has to be restored for the later tests. The checks in between are
    // non-fatal, so a failure among them still reaches the restore.
    int saved = max_user_watches;
    long e = ep(), a = efd(), b = efd(), c = efd();
    // The watches of other tests are closed: this user has none left.
    max_user_watches = 2;
    EXPECT_EQ(ctl(e, EPOLL_CTL_ADD, a, EPOLLIN), 0);
    EXPECT_EQ(ctl(e, EPOLL_CTL_ADD, b, EPOLLIN), 0);
    // Two watches are charged and the limit is two, so the third is refused. Deleting one returns
    // its charge, and the same add then succeeds.
    EXPECT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN), -ENOSPC);
    EXPECT_EQ(ctl(e, EPOLL_CTL_DEL, a, 0), 0);
    EXPECT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN), 0);
    max_user_watches = saved;
    for (long fd : {e, a, b, c})
        sys_close(fd);
}

TEST_F(Events, ClosingAWatchedFileDropsItsWatch)
{
    long e = ep(), c = efd();
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN), 0);
    put(c, 1);
    EXPECT_NE(fdinfo(e), "");
    sys_close(c); // the last reference: the watch goes with it
    EXPECT_EQ(fdinfo(e), "");
    epoll_event_user out[2];
    EXPECT_EQ(wait(e, out, 2), 0);
    // A duplicate keeps the file: the watch stays while any descriptor does.
    c = efd();
    // The watch belongs to the open file, not to the descriptor number it was added with: after c
    // is closed, a write through d is still reported.
    long d = sys_dup(c);
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN), 0);
    sys_close(c);
    put(d, 1);
    EXPECT_EQ(wait(e, out, 2), 1);
    sys_close(d);
    // Closing the multiplexer first is as safe.
    long c2 = efd();
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, c2, EPOLLIN), 0);
    sys_close(e);
    put(c2, 1);
    sys_close(c2);
}

// A queue freed under its watchers: they let go on the POLLFREE wake-up,
// so closing the multiplexer afterwards touches nothing freed.
wait_queue_head *dying_wq;
// Hooks the caller onto the test's own queue and reports no events, so the watch depends on that
// queue alone and never becomes ready.
unsigned int dying_poll(file *f, poll_table *pt)
{
    poll_wait(f, dying_wq, pt);
    return 0;
}

TEST_F(Events, QueueFreedUnderAWatch)
{
    dying_wq = new wait_queue_head;
    init_waitqueue_head(dying_wq);
    // Static, since the file points at this table until the real one is put back. Only poll is
    // filled in, so no other operation may be used on the file meanwhile.
    static const file_ops_table fops = {.poll = dying_poll};
    long fd = sys_eventfd2(0, 0, 0, 0, 0, 0);
    file *f = fget((unsigned int)fd);
    const file_ops_table *real = f->f_op;
    // Has to come before the add: the add polls the file through this table, and that is how the
    // watch gets onto dying_wq.
    f->f_op = &fops;
    long e = ep();
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, fd, EPOLLIN), 0);
    EXPECT_TRUE(waitqueue_active(dying_wq));
    // Must come before the delete below. The queue has to be empty of watch entries when its
    // memory goes, and the check after this call confirms it.
    eventpoll_pollfree(dying_wq);
    EXPECT_FALSE(waitqueue_active(dying_wq));
    delete dying_wq;
    dying_wq = nullptr;
    epoll_event_user out[2];
    EXPECT_EQ(wait(e, out, 2), 0); // reported by poll, which now says nothing
    // Letting go of the queue does not remove the watch itself, so the delete still finds it and
    // returns 0.
    EXPECT_EQ(ctl(e, EPOLL_CTL_DEL, fd, 0), 0);
    sys_close(e);
    // The real operations must be back before the last reference is dropped, because the release
    // has to run the counter's own code.
    f->f_op = real;
    fput(f);
    sys_close(fd);
}

TEST_F(Events, EventfdCounterRules)
{
    EXPECT_EQ(sys_eventfd2(0, 2, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_eventfd2(0, O_RDWR | 0x10, 0, 0, 0, 0), -EINVAL);
    long fd = sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC, 0, 0, 0, 0);
    ASSERT_GE(fd, 0); // the semaphore and non-blocking bits together
    EXPECT_TRUE(fd_is_cloexec((unsigned int)fd));
    u64 v = 0;
    EXPECT_EQ(sys_read(fd, L(&v), 7), -EINVAL);
    EXPECT_EQ(sys_write(fd, L(&v), 7), -EINVAL);
    // The read fails while the count is 3, and the loop below still takes three ones: a read that
    // cannot deliver its value must not use any of the count.
    EXPECT_EQ(sys_read(fd, 0, 8), -EFAULT);
    // Semaphore mode: one at a time.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(take(fd), 1u);
    EXPECT_EQ(sys_read(fd, L(&v), 8), -EAGAIN);
    sys_close(fd);

    fd = efd(0);
    v = ~0ull;
    EXPECT_EQ(sys_write(fd, L(&v), 8), -EINVAL); // the largest value is refused
    EXPECT_EQ(sys_write(fd, 0, 8), -EFAULT);
    // This is 2^64 - 3. The add of 1 below brings the count to its largest value, 2^64 - 2, and
    // one more add would pass it, hence -EAGAIN.
    v = ~0ull - 2;
    EXPECT_EQ(sys_write(fd, L(&v), 8), 8);
    v = 1;
    EXPECT_EQ(sys_write(fd, L(&v), 16), 8); // a longer buffer takes 8 bytes
    EXPECT_EQ(sys_write(fd, L(&v), 8), -EAGAIN); // the count stops at 2^64 - 2
    pollfd_rec pfd = {(int)fd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(sys_poll(L(&pfd), 1, 0), 1);
    // POLLOUT is asked for but missing: at the largest count not even a 1 can be added, so the
    // counter is readable but not writable.
    EXPECT_EQ(pfd.revents, POLLIN);
    EXPECT_EQ(take(fd), ~0ull - 1); // all of it, and zero is left
    EXPECT_EQ(sys_read(fd, L(&v), 8), -EAGAIN);
    // Both sides of the limit: 0 + (2^64 - 2) just fits, while starting from 1 the sum would be
    // 2^64 - 1, the value a counter may never hold.
    EXPECT_TRUE(eventfd_write_fits(0, ~0ull - 1));
    EXPECT_FALSE(eventfd_write_fits(1, ~0ull - 1));
    sys_close(fd);

    // A blocking read waits for a write; eventfd(2) takes no flags.
    fd = sys_eventfd(0, 0x7fffffff, 0, 0, 0, 0);
    // The second argument has every flag bit of a positive int set and is still ignored, so this
    // counter blocks and take() below sleeps until the writer's 9 arrives.
    ASSERT_GE(fd, 0);
    std::thread writer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        u64 w = 9;
        sys_write(fd, L(&w), 8);
    });
    EXPECT_EQ(take(fd), 9u);
    writer.join();
    sys_close(fd);
}

TEST_F(Events, FdinfoLines)
{
    long c = sys_eventfd2(0x2a, 0, 0, 0, 0, 0);
    ASSERT_GE(c, 0);
    // The count in 16 columns, then the counter's identifier.
    auto counter_id = [](const std::string &info, const std::string &count) {
        // The number is expected straight after this head, and sscanf must convert both it and the
        // newline. The first newline must sit 13 characters before the head's end, as "eventfd-id:
        // " is 12 characters long. Any mismatch gives -1.
        std::string head = "eventfd-count: " + count + "\neventfd-id: ";
        int id = -1;
        char nl = 0;
        if (info.compare(0, head.size(), head) || sscanf(info.c_str() + head.size(), "%d%c", &id, &nl) != 2 ||
            nl != '\n' || info.back() != '\n' || info.find('\n') != head.size() - 13)
            return -1;
        return id;
    };
    std::string s = fdinfo(c);
    // The count is printed in hexadecimal without a prefix and padded on the left, so 0x2a shows
    // as 14 spaces and "2a".
    int id1 = counter_id(s, "              2a");
    EXPECT_GE(id1, 0) << s;
    long c2 = efd();
    int id2 = counter_id(fdinfo(c2), "               0");
    EXPECT_GE(id2, 0) << fdinfo(c2);
    EXPECT_NE(id1, id2); // each counter has its own identifier

    long e = ep();
    ASSERT_EQ(ctl(e, EPOLL_CTL_ADD, c, EPOLLIN | EPOLLET, 0xabcdefull), 0);
    file *f = fget((unsigned int)c);
    // The inode and device in a watch line are those of the watched file, so they are taken from
    // the counter and not from the multiplexer.
    unsigned long ino = f->f_inode->i_ino;
    unsigned int dev = (unsigned int)f->f_inode->i_sb->s_dev;
    fput(f);
    char want[256];
    // Errors and hang-ups are always watched.
    snprintf(want, sizeof want, "tfd: %8ld events: %8x data: %16llx  pos:0 ino:%lx sdev:%x\n", c,
             EPOLLIN | EPOLLET | EPOLLERR | EPOLLHUP, 0xabcdefull, ino, dev);
    EXPECT_EQ(fdinfo(e), want);

    long t = sys_timerfd_create(CLOCK_MONOTONIC, 0, 0, 0, 0, 0);
    ASSERT_GE(t, 0);
    EXPECT_EQ(fdinfo(t), "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
    s32 spec[4] = {2, 500, 1000, 0}; // interval 2.0000005 s, value 1000 s
    ASSERT_EQ(sys_timerfd_settime(t, 0, L(spec), 0, 0, 0), 0);
    std::string ti = fdinfo(t);
    unsigned long long vs = 0, vn = 0;
    int used = 0;
    // %n stores how many characters were consumed and is not counted in the result, so 2 means
    // that both numbers matched. The interval line is then compared from that offset.
    ASSERT_EQ(sscanf(ti.c_str(), "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (%llu, %llu)\n%n", &vs, &vn, &used), 2)
        << ti;
    // The value is the time left, not the time set, so it may have dropped below 1000 s by the
    // time it is printed.
    EXPECT_TRUE(vs == 1000 || (vs >= 990 && vs < 1000)) << ti;
    EXPECT_LT(vn, 1000000000ull);
    EXPECT_EQ(ti.substr((size_t)used), "it_interval: (2, 500)\n") << ti;
    for (long fd : {c, c2, e, t})
        sys_close(fd);
}

TEST_F(Events, TimerfdCallRules)
{
    struct Row {
        long clock, flags, want;
    } creates[] = {
        {2, 0, -EINVAL}, {3, 0, -EINVAL}, {4, 0, -EINVAL}, {-1, 0, -EINVAL}, {10, 0, -EINVAL},
        {CLOCK_MONOTONIC, 1, -EINVAL}, {CLOCK_MONOTONIC, O_RDWR, -EINVAL},
    };
    for (const Row &r : creates)
        EXPECT_EQ(sys_timerfd_create(r.clock, r.flags, 0, 0, 0, 0), r.want) << r.clock << " " << r.flags;
    for (long clock : {0L, 1L, 7L}) {
        long fd = sys_timerfd_create(clock, O_NONBLOCK | O_CLOEXEC, 0, 0, 0, 0);
        EXPECT_GE(fd, 0) << clock;
        sys_close(fd);
    }
    long t = sys_timerfd_create(CLOCK_REALTIME, O_NONBLOCK, 0, 0, 0, 0);
    ASSERT_GE(t, 0);
    // The order is interval seconds, interval nanoseconds, value seconds, value nanoseconds. This
    // one is a single shot in 100 s; the two after it break the nanosecond range and the sign.
    s32 spec[4] = {0, 0, 100, 0};
    s32 bad_ns[4] = {0, 0, 1, 1000000000};
    s32 neg[4] = {-1, 0, 1, 0};
    long c = efd();
    EXPECT_EQ(sys_timerfd_settime(t, 4, L(spec), 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_timerfd_settime(t, 0, L(bad_ns), 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_timerfd_settime(t, 0, L(neg), 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_timerfd_settime(t, 0, 0, 0, 0, 0), -EFAULT);
    EXPECT_EQ(sys_timerfd_settime(999, 0, L(spec), 0, 0, 0), -EBADF);
    EXPECT_EQ(sys_timerfd_settime(c, 0, L(spec), 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_timerfd_gettime(t, 0, 0, 0, 0, 0), -EFAULT);
    EXPECT_EQ(sys_timerfd_gettime(c, L(spec), 0, 0, 0, 0), -EINVAL);
    // Armed for 100 s: gettime and the old value of the next settime.
    ASSERT_EQ(sys_timerfd_settime(t, 0, L(spec), 0, 0, 0), 0);
    s32 cur[4];
    ASSERT_EQ(sys_timerfd_gettime(t, L(cur), 0, 0, 0, 0), 0);
    EXPECT_EQ(cur[0], 0);
    // The remaining time counts down, so the whole seconds read 99 as soon as any part of the
    // first second has passed.
    EXPECT_TRUE(cur[2] == 99 || cur[2] == 100) << cur[2];
    s64 spec64[4] = {1, 0, 0, 0}, old64[4];
    // Returns the setting being replaced in old64, so it still shows nearly 100 s, and the same
    // call stores the interval of 1 s with a zero value.
    ASSERT_EQ(sys_timerfd_settime64(t, 0, L(spec64), L(old64), 0, 0), 0);
    EXPECT_TRUE(old64[2] == 99 || old64[2] == 100);
    ASSERT_EQ(sys_timerfd_gettime64(t, L(old64), 0, 0, 0, 0), 0);
    EXPECT_EQ(old64[0], 1); // the interval stays; a zero value disarms
    EXPECT_EQ(old64[2], 0);
    EXPECT_EQ(old64[3], 0);
    u64 v;
    EXPECT_EQ(sys_read(t, L(&v), 4), -EINVAL);
    EXPECT_EQ(sys_read(t, L(&v), 8), -EAGAIN);
    // An absolute time in the past fires at once.
    s32 past[4] = {0, 0, 0, 1};
    // One nanosecond after the start of the real-time clock, long gone by any sensible clock
    // setting. With the absolute flag this is a due time and not a delay.
    ASSERT_EQ(sys_timerfd_settime(t, TFD_TIMER_ABSTIME, L(past), 0, 0, 0), 0);
    std::string ti = fdinfo(t);
    EXPECT_NE(ti.find("settime flags: 01\n"), std::string::npos) << ti;
    sys_close(t);
    sys_close(c);
}

TEST(TimerfdArithmetic, ExpirationsAndNextDueTime)
{
    // When due, the count is (now - expires) / interval + 1 and the next time moves on by that
    // many intervals. For 1055 that is 955 / 10 = 95, plus 1 = 96, and 100 + 96 * 10 = 1060. In
    // the last row three steps of nearly half the range would overflow, so the result stops at
    // KTIME_MAX.
    struct Row {
        ktime_t expires, now, interval;
        u64 want;
        ktime_t next;
    } rows[] = {
        {100, 50, 10, 0, 100},           // not yet due
        {100, 100, 0, 1, 100},           // a single shot, due
        {100, 1000, 0, 1, 100},          // a single shot counts once however late
        {100, 100, 10, 1, 110},          // due now: the next period
        {100, 109, 10, 1, 110},
        {100, 110, 10, 2, 120},          // exactly on the next period
        {100, 1055, 10, 96, 1060},       // many periods at once
        {0, KTIME_MAX, KTIME_MAX / 2, 3, KTIME_MAX}, // the next time saturates
    };
    for (const Row &r : rows) {
        // No row expects -1, so a function that leaves next unwritten fails, also in the rows
        // where the time must stay as it was.
        ktime_t next = -1;
        EXPECT_EQ(timerfd_expirations(r.expires, r.now, r.interval, &next), r.want) << r.now;
        EXPECT_EQ(next, r.next) << r.now;
    }
}

TEST_F(Events, PpollAndPselectGiveTheMaskBack)
{
    long c = efd();
    pollfd_rec pfd = {(int)c, POLLOUT, 0};
    u64 blocked = current->blocked;
    // Every signal is blocked for the length of the call, so the comparison below would show a
    // mask that was not restored.
    u64 mask = ~0ull;
    s32 zero[2] = {0, 0};
    EXPECT_EQ(sys_ppoll(L(&pfd), 1, L(zero), L(&mask), 8), 1);
    EXPECT_EQ(current->blocked, blocked);
    EXPECT_EQ(sys_ppoll(L(&pfd), 1, L(zero), L(&mask), 4), -EINVAL);
    // pselect6 has no argument left for the mask size, so its sixth argument points to a pair: the
    // mask's address and its size.
    unsigned long pair[2] = {(unsigned long)&mask, 8};
    // The descriptor set is a bit map with bit c for descriptor c. One 32-bit word is enough only
    // while c is below 32, so this relies on descriptors being closed and their numbers reused.
    u32 out[1] = {1u << (unsigned)c};
    EXPECT_EQ(sys_pselect6(c + 1, 0, L(out), 0, L(zero), L(pair)), 1);
    EXPECT_EQ(current->blocked, blocked);
    pair[1] = 16;
    EXPECT_EQ(sys_pselect6(c + 1, 0, L(out), 0, L(zero), L(pair)), -EINVAL);
    sys_close(c);
}

} // namespace

namespace {

// One decoded record. The name has its zero padding removed, while len keeps the padded length
// from the header so that tests can check both.
struct Rec {
    s32 wd;
    u32 mask;
    u32 cookie;
    std::string name;
    u32 len;
};

class Inotify : public Events {
protected:
    // Directories are left behind after each test, so the static number keeps their names apart.
    // The instance is non-blocking because drain() needs -EAGAIN to know that the queue is empty.
    void SetUp() override
    {
        static int n;
        dir = "/in" + std::to_string(++n);
        ASSERT_EQ(sys_mkdir(L(dir.c_str()), 0755), 0);
        fd = sys_inotify_init1(O_NONBLOCK, 0, 0, 0, 0, 0);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { sys_close(fd); }
    std::string p(const std::string &rel) { return dir + "/" + rel; }
    long watch(const std::string &path, u32 mask) { return sys_inotify_add_watch(fd, L(path.c_str()), mask, 0, 0, 0); }
    std::vector<Rec> drain()
    {
        std::vector<Rec> out;
        char buf[4096];
        for (;;) {
            // One read may return several records. The loop goes on until a read returns an error
            // or nothing, so the queue is empty afterwards.
            long n = sys_read(fd, L(buf), sizeof buf);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                inotify_event_user h;
                // Copied out and not read in place, since a char buffer promises no alignment for
                // the header.
                memcpy(&h, buf + off, sizeof h);
                // The name field is filled up with zeros to len bytes, so strnlen stops at the
                // first zero and never leaves the field. A len of 0 gives an empty name.
                std::string name(buf + off + sizeof h, strnlen(buf + off + sizeof h, h.len));
                out.push_back({h.wd, h.mask, h.cookie, name, h.len});
                // The step uses the padded len and not the name's length; otherwise the next
                // header would be read from the padding.
                off += (long)sizeof h + h.len;
            }
        }
        return out;
    }
    std::string dir;
    long fd = -1;
};

TEST_F(Inotify, CallRules)
{
    EXPECT_EQ(sys_inotify_init1(O_RDWR, 0, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_inotify_init1(1, 0, 0, 0, 0, 0), -EINVAL);
    std::string f = p("file");
    long w = sys_openat(AT_FDCWD, L(f.c_str()), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    sys_close(w);
    long c = efd();
    // A positive want is the watch descriptor. The file gets 1, adding the same inode again
    // returns 1 and not a new number, and the directory gets 2. The rows must keep their order for
    // these numbers to hold.
    struct Row {
        const char *what;
        long fd;
        const char *path;
        u32 mask;
        long want;
    } rows[] = {
        {"no event bit", fd, dir.c_str(), 0, -EINVAL},
        {"only flag bits outside the valid set", fd, dir.c_str(), 0x08000000u, -EINVAL},
        {"an invalid bit 0x1000", fd, dir.c_str(), IN_MODIFY | 0x1000u, -EINVAL},
        {"an invalid bit 0x10000", fd, dir.c_str(), IN_MODIFY | 0x10000u, -EINVAL},
        {"add and create-only together", fd, dir.c_str(), IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE, -EINVAL},
        {"add and create-only before the descriptor", 999, dir.c_str(), IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE,
         -EINVAL},
        {"bad descriptor", 999, dir.c_str(), IN_MODIFY, -EBADF},
        {"not an inotify descriptor", c, dir.c_str(), IN_MODIFY, -EINVAL},
        {"missing path", fd, "/no/such/path", IN_MODIFY, -ENOENT},
        {"bad path pointer", fd, nullptr, IN_MODIFY, -EFAULT},
        {"only-directories on a file", fd, f.c_str(), IN_MODIFY | IN_ONLYDIR, -ENOTDIR},
        {"only-directories alone on a file", fd, f.c_str(), IN_ONLYDIR, -ENOTDIR},
        {"a file", fd, f.c_str(), IN_MODIFY, 1},
        {"the same inode again", fd, f.c_str(), IN_ATTRIB, 1},
        {"create-only on a watched inode", fd, f.c_str(), IN_ATTRIB | IN_MASK_CREATE, -EEXIST},
        {"a directory", fd, dir.c_str(), IN_ALL_EVENTS | IN_ONLYDIR, 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(sys_inotify_add_watch(r.fd, L(r.path), r.mask, 0, 0, 0), r.want) << r.what;
    // Only 1 and 2 were handed out above, so 3 names no watch.
    EXPECT_EQ(sys_inotify_rm_watch(fd, 3, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_inotify_rm_watch(c, 1, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_inotify_rm_watch(999, 1, 0, 0, 0, 0), -EBADF);
    EXPECT_EQ(sys_inotify_rm_watch(fd, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(sys_inotify_rm_watch(fd, 1, 0, 0, 0, 0), -EINVAL);
    std::vector<Rec> r = drain();
    // Removing a watch queues a closing IN_IGNORED record for it, without a name. The failed
    // removals and refused adds must queue nothing, so it is the only one.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].wd, 1);
    EXPECT_EQ(r[0].mask, IN_IGNORED);
    EXPECT_EQ(r[0].len, 0u);
    sys_close(c);
}

TEST_F(Inotify, RecordsOfTheFileCalls)
{
    ASSERT_EQ(watch(dir, IN_ALL_EVENTS), 1);
    // Creating through open yields two records, IN_CREATE and then IN_OPEN, while the mkdir below
    // yields only a create.
    long w = sys_openat(AT_FDCWD, L(p("abc").c_str()), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    char data[4] = "xyz";
    EXPECT_EQ(sys_write(w, L(data), 3), 3);
    EXPECT_EQ(sys_write(w, L(data), 3), 3); // merged with the one before
    sys_close(w);
    ASSERT_EQ(sys_mkdir(L(p("sub").c_str()), 0755), 0);
    ASSERT_EQ(sys_rename(L(p("abc").c_str()), L(p("a-name-of-sixteen").c_str())), 0);
    ASSERT_EQ(sys_unlink(L(p("a-name-of-sixteen").c_str())), 0);
    ASSERT_EQ(sys_rmdir(L(p("sub").c_str())), 0);
    std::vector<Rec> r = drain();
    // Names are padded to multiples of 16 with their terminator: "abc" needs 4 bytes and gets 16,
    // and the 17-character name needs 18 and gets 32.
    struct Want {
        u32 mask;
        const char *name;
        u32 len;
    } want[] = {
        {IN_CREATE, "abc", 16},
        {IN_OPEN, "abc", 16},
        {IN_MODIFY, "abc", 16},
        {IN_CLOSE_WRITE, "abc", 16},
        {IN_CREATE | IN_ISDIR, "sub", 16},
        {IN_MOVED_FROM, "abc", 16},
        {IN_MOVED_TO, "a-name-of-sixteen", 32},
        {IN_DELETE, "a-name-of-sixteen", 32},
        {IN_DELETE | IN_ISDIR, "sub", 16},
    };
    // Fatal on purpose: the checks below index both lists by position and need equal lengths.
    ASSERT_EQ(r.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_EQ(r[i].wd, 1) << i;
        EXPECT_EQ(r[i].mask, want[i].mask) << i;
        EXPECT_EQ(r[i].name, want[i].name) << i;
        EXPECT_EQ(r[i].len, want[i].len) << i;
    }
    EXPECT_NE(r[5].cookie, 0u);
    EXPECT_EQ(r[5].cookie, r[6].cookie); // the two halves of one rename
    EXPECT_EQ(r[0].cookie, 0u);
}

TEST_F(Inotify, SelfEventsOneShotAndMasks)
{
    std::string f = p("f");
    long w = sys_openat(AT_FDCWD, L(f.c_str()), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(w, 0);
    // Closed here so that no open file holds the inode later; the unlink then really ends it and
    // IN_DELETE_SELF can come.
    sys_close(w);
    ASSERT_EQ(watch(f, IN_ATTRIB), 1);
    // Without IN_MASK_ADD a second add replaces the mask. With it the bits are joined, 0x4 for
    // attributes and 0x400 for self-deletion, hence mask:404 below.
    EXPECT_EQ(watch(f, IN_DELETE_SELF | IN_MASK_ADD), 1); // both now
    std::string info = fdinfo(fd);
    EXPECT_NE(info.find(" mask:404 ignored_mask:0 "), std::string::npos) << info;
    EXPECT_EQ(sys_chmod(L(f.c_str()), 0600), 0);
    // Added after the first chmod, so the directory misses that one and its single event is the
    // second chmod.
    ASSERT_EQ(watch(dir, IN_ATTRIB | IN_ONESHOT), 2);
    EXPECT_EQ(sys_chmod(L(f.c_str()), 0644), 0); // the directory hears of its child once
    EXPECT_EQ(sys_chmod(L(f.c_str()), 0640), 0);
    ASSERT_EQ(sys_unlink(L(f.c_str())), 0);
    std::vector<Rec> r = drain();
    std::vector<std::pair<s32, u32>> got;
    for (const Rec &e : r)
        got.push_back({e.wd, e.mask});
    std::vector<std::pair<s32, u32>> want = {
        {1, IN_ATTRIB},
        // The directory's one-shot watch ends after its first event.
        {2, IN_ATTRIB}, {2, IN_IGNORED}, {1, IN_ATTRIB},
        // The third chmod's record is the same as the last one: merged.
        {1, IN_DELETE_SELF}, {1, IN_IGNORED}, // the last link went
    };
    EXPECT_EQ(got, want);
    // Both watches ended by themselves, one after its single event and the other with its inode,
    // so there is no line left to print.
    EXPECT_EQ(fdinfo(fd), "");
}

TEST_F(Inotify, ReadSizesQueueLimitAndFdinfo)
{
    // A record is a 16-byte header plus the name with its terminator, rounded up to 16. Fifteen
    // characters make 16 bytes and a total of 32; sixteen make 17 bytes, which rounds to 32 and a
    // total of 48. No name or an empty one adds nothing.
    EXPECT_EQ(inotify_record_size(nullptr), 16u);
    EXPECT_EQ(inotify_record_size(""), 16u);
    EXPECT_EQ(inotify_record_size("a"), 32u);
    EXPECT_EQ(inotify_record_size("fifteen-chars-x"), 32u);
    EXPECT_EQ(inotify_record_size("sixteen-chars-xy"), 48u);
    // The limits: clamped to 8192..1048576 watches.
    EXPECT_EQ(inotify_default_max_user_watches(0), 8192);
    // A hundredth of the pages is 655, and 655 * 4096 / 864 is 3105, which is raised to the lower
    // limit. The 10000000 pages below give 474074, between the limits, and so pass unchanged.
    EXPECT_EQ(inotify_default_max_user_watches(65536), 8192); // 256 MiB
    EXPECT_EQ(inotify_default_max_user_watches(10000000), (int)(100000ull * 4096 / 864));
    EXPECT_EQ(inotify_default_max_user_watches(~0ul), 1048576);

    ASSERT_EQ(watch(dir, IN_CREATE), 1);
    ASSERT_EQ(sys_mkdir(L(p("d1").c_str()), 0755), 0);
    // Room for the 16-byte header but not for the 16-byte name field: a record is never split, so
    // the read fails and the record stays queued.
    char small[20];
    EXPECT_EQ(sys_read(fd, L(small), sizeof small), -EINVAL); // 32 bytes do not fit
    int avail = 0;
    file *f = fget((unsigned int)fd);
    EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0x541B, (unsigned long)&avail), 0);
    fput(f);
    EXPECT_EQ(avail, 32);
    char buf[64];
    // A read that faults must not lose the record; the next read still returns its 32 bytes.
    EXPECT_EQ(sys_read(fd, 0, sizeof buf), -EFAULT);
    EXPECT_EQ(sys_read(fd, L(buf), sizeof buf), 32); // still there
    EXPECT_EQ(sys_read(fd, L(buf), sizeof buf), -EAGAIN);

    // The file handle: 8 bytes of inode number and generation.
    file *df = nullptr;
    path pp;
    ASSERT_EQ(kern_path(dir.c_str(), LOOKUP_FOLLOW, &pp), 0);
    inode *ino = pp.dentry->d_inode;
    char want[256];
    // The handle is these two 32-bit words printed byte by byte as they lie in memory, so the
    // expected text follows the host's byte order.
    u32 h[2] = {(u32)ino->i_ino, ino->i_generation};
    const u8 *b = (const u8 *)h;
    int n = snprintf(want, sizeof want, "inotify wd:1 ino:%lx sdev:%x mask:100 ignored_mask:0 "
                                        "fhandle-bytes:8 fhandle-type:1 f_handle:", ino->i_ino,
                     (unsigned int)ino->i_sb->s_dev);
    for (int i = 0; i < 8; i++)
        n += snprintf(want + n, sizeof want - (size_t)n, "%02x", b[i]);
    snprintf(want + n, sizeof want - (size_t)n, "\n");
    // The path's reference keeps the inode alive, so it is dropped only after the expected line
    // has been built.
    path_put(&pp);
    (void)df;
    EXPECT_EQ(fdinfo(fd), want);

    // A queue of two: the third event becomes one overflow record.
    int saved = inotify_max_queued_events;
    // The limit is restored right after the instance is made, before any event is queued, so the
    // instance must keep the limit it was created with.
    inotify_max_queued_events = 2;
    long q = sys_inotify_init1(O_NONBLOCK, 0, 0, 0, 0, 0);
    inotify_max_queued_events = saved;
    ASSERT_GE(q, 0);
    ASSERT_EQ(sys_inotify_add_watch(q, L(dir.c_str()), IN_CREATE, 0, 0, 0), 1);
    for (const char *d : {"o1", "o2", "o3", "o4"})
        ASSERT_EQ(sys_mkdir(L(p(d).c_str()), 0755), 0);
    // drain() reads from the fixture's fd, so the second instance is swapped in for it. It must be
    // swapped back before q is closed, or TearDown would close the wrong descriptor.
    std::swap(fd, q);
    std::vector<Rec> r = drain();
    std::swap(fd, q);
    sys_close(q);
    // o1 and o2 fill the queue, o3 turns into the overflow record and o4 adds nothing more. The
    // overflow belongs to no watch, so its descriptor is -1.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].name, "o2");
    EXPECT_EQ(r[2].wd, -1);
    EXPECT_EQ(r[2].mask, IN_Q_OVERFLOW);
}

TEST_F(Inotify, PerUserLimits)
{
    int saved = inotify_max_user_watches;
    inotify_max_user_watches = 1;
    ASSERT_EQ(watch(dir, IN_CREATE), 1);
    EXPECT_EQ(watch("/", IN_CREATE), -ENOSPC);
    inotify_max_user_watches = saved;
    // The refused add used up no number: the next watch that succeeds gets 2, directly after 1.
    EXPECT_EQ(watch("/", IN_CREATE), 2);
    // Instances: this fixture holds one.
    saved = inotify_max_user_instances;
    inotify_max_user_instances = 1;
    // The fixture's own instance already fills the limit of one. The same call succeeds once the
    // old limit is back.
    EXPECT_EQ(sys_inotify_init(0, 0, 0, 0, 0, 0), -EMFILE);
    inotify_max_user_instances = saved;
    long two = sys_inotify_init(0, 0, 0, 0, 0, 0);
    EXPECT_GE(two, 0);
    sys_close(two);
}

} // namespace
