// The event loop against real pipes, timers, children and signals.
#include <vadudevud/uloop.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Uloop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
};

struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() { close_read(); close_write(); }
    void close_read() { if (fds[0] >= 0) close(fds[0]); fds[0] = -1; }
    void close_write() { if (fds[1] >= 0) close(fds[1]); fds[1] = -1; }
    void put(const std::string &s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), ssize_t(s.size())); }
};

// A watcher that records what it was given.
struct Watch {
    uloop_fd fd{};
    std::vector<unsigned> events;
    std::string data;
    bool end_on_read = false;
    static void cb(uloop_fd *u, unsigned int ev)
    {
        Watch *w = container_of(u, Watch, fd);
        w->events.push_back(ev);
        char buf[64];
        ssize_t n;
        while ((n = read(u->fd, buf, sizeof(buf))) > 0)
            w->data.append(buf, size_t(n));
        if (w->end_on_read)
            uloop_end();
    }
    explicit Watch(int f) { fd.fd = f; fd.cb = cb; }
};

// A timer that logs its name into a shared trace.
struct Timer {
    uloop_timeout t{};
    std::string name;
    std::vector<std::string> *trace;
    void (*then)(Timer *) = nullptr;
    static void cb(uloop_timeout *t)
    {
        Timer *x = container_of(t, Timer, t);
        x->trace->push_back(x->name);
        if (x->then)
            x->then(x);
    }
    Timer(std::string n, std::vector<std::string> *tr) : name(std::move(n)), trace(tr) { t.cb = cb; }
};

TEST_F(Uloop, PipeReadAndEnd)
{
    Pipe p;
    Watch w(p.fds[0]);
    w.end_on_read = true;
    ASSERT_EQ(uloop_fd_add(&w.fd, ULOOP_READ), 0);
    EXPECT_TRUE(w.fd.registered);
    p.put("hello");
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(w.data, "hello");
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0], unsigned(ULOOP_READ));
    EXPECT_EQ(uloop_fd_delete(&w.fd), 0);
    EXPECT_FALSE(w.fd.registered);
    EXPECT_EQ(uloop_fd_delete(&w.fd), 0);  // not registered: 0
}

TEST_F(Uloop, TimersSameMillisecondKeepOrderAndZeroRunsInSamePass)
{
    std::vector<std::string> trace;
    Timer a("a", &trace), b("b", &trace), c("c", &trace), z("zero", &trace), end("end", &trace);
    static Timer *pb, *pc, *pz, *pend;
    pb = &b; pc = &c; pz = &z; pend = &end;
    a.then = [](Timer *) {
        uloop_timeout_set(&pb->t, 20);
        uloop_timeout_set(&pc->t, 20);
        uloop_timeout_set(&pz->t, 0);
        uloop_timeout_set(&pend->t, 40);
    };
    end.then = [](Timer *) { uloop_end(); };
    uloop_timeout_set(&a.t, 0);
    // One pass: "a" and the 0 ms timer it sets both run now.
    uloop_run_timeout(0);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "zero"}));
    uloop_run();
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "zero", "b", "c", "end"}));
}

TEST_F(Uloop, NegativeDelayFiresOnNextPass)
{
    std::vector<std::string> trace;
    Timer n("neg", &trace);
    EXPECT_EQ(uloop_timeout_set(&n.t, -500), 0);
    EXPECT_EQ(uloop_get_next_timeout(), 0);
    EXPECT_LE(uloop_timeout_remaining(&n.t), -499);
    uloop_run_timeout(0);
    EXPECT_EQ(trace, (std::vector<std::string>{"neg"}));
    EXPECT_FALSE(n.t.pending);
}

TEST_F(Uloop, PendingAddsAreRefused)
{
    std::vector<std::string> trace;
    Timer t("t", &trace);
    EXPECT_EQ(uloop_timeout_remaining(&t.t), -1);
    EXPECT_EQ(uloop_timeout_remaining64(&t.t), -1);
    EXPECT_EQ(uloop_timeout_cancel(&t.t), -1);
    EXPECT_EQ(uloop_get_next_timeout(), -1);
    ASSERT_EQ(uloop_timeout_set(&t.t, 5000), 0);
    uloop_time saved = t.t.time;
    EXPECT_EQ(uloop_timeout_add(&t.t), -1);
    EXPECT_EQ(t.t.time.tv_sec, saved.tv_sec);
    EXPECT_EQ(t.t.time.tv_usec, saved.tv_usec);
    int rem = uloop_timeout_remaining(&t.t);
    EXPECT_GT(rem, 4900);
    EXPECT_LE(rem, 5000);
    EXPECT_GT(uloop_get_next_timeout(), 4900);
    EXPECT_EQ(uloop_timeout_cancel(&t.t), 0);

    // Far-away timers clamp to the 32-bit range; the 64-bit form does not.
    uloop_timeout_set(&t.t, 0);
    t.t.pending = false;
    list_del(&t.t.list);
    t.t.time.tv_sec += 10000000;
    uloop_timeout_add(&t.t);
    EXPECT_EQ(uloop_timeout_remaining(&t.t), 2147483647);
    EXPECT_GT(uloop_timeout_remaining64(&t.t), 2147483647LL);
    EXPECT_EQ(uloop_get_next_timeout(), 2147483647);
    uloop_timeout_cancel(&t.t);

    uloop_process p{};
    p.pid = 12345;
    EXPECT_EQ(uloop_process_delete(&p), -1);
    EXPECT_EQ(uloop_process_add(&p), 0);
    EXPECT_EQ(uloop_process_add(&p), -1);
    EXPECT_EQ(uloop_process_delete(&p), 0);
}

TEST_F(Uloop, HangUpWithoutErrorCallbackUnregisters)
{
    for (bool keep : {false, true}) {
        Pipe p;
        Watch w(p.fds[0]);
        ASSERT_EQ(uloop_fd_add(&w.fd, ULOOP_READ | (keep ? ULOOP_ERROR_CB : 0)), 0);
        p.close_write();
        uloop_run_timeout(100);
        ASSERT_EQ(w.events.size(), 1u) << keep;
        EXPECT_TRUE(w.fd.error);
        EXPECT_EQ(w.fd.registered, keep);
        uloop_fd_delete(&w.fd);
    }
}

TEST_F(Uloop, OnePassDispatchesOneDescriptor)
{
    Pipe p1, p2;
    Watch w1(p1.fds[0]), w2(p2.fds[0]);
    uloop_fd_add(&w1.fd, ULOOP_READ);
    uloop_fd_add(&w2.fd, ULOOP_READ);
    p1.put("1");
    p2.put("2");
    uloop_run_timeout(100);
    EXPECT_EQ(w1.events.size() + w2.events.size(), 1u);
    uloop_run_timeout(100);
    EXPECT_EQ(w1.events.size(), 1u);
    EXPECT_EQ(w2.events.size(), 1u);
    uloop_fd_delete(&w1.fd);
    uloop_fd_delete(&w2.fd);
}

struct Deleter {
    uloop_fd fd{};
    uloop_fd *victim = nullptr;
    int calls = 0;
};

TEST_F(Uloop, DeletingAWatcherDropsItsFetchedEvent)
{
    Pipe p1, p2;
    static Deleter d1, d2;
    d1 = {}; d2 = {};
    d1.fd.fd = p1.fds[0];
    d2.fd.fd = p2.fds[0];
    d1.victim = &d2.fd;
    d2.victim = &d1.fd;
    auto cb = [](uloop_fd *u, unsigned) {
        Deleter *d = container_of(u, Deleter, fd);
        d->calls++;
        uloop_fd_delete(d->victim);
        char c;
        while (read(u->fd, &c, 1) > 0) {}
    };
    d1.fd.cb = cb;
    d2.fd.cb = cb;
    uloop_fd_add(&d1.fd, ULOOP_READ);
    uloop_fd_add(&d2.fd, ULOOP_READ);
    p1.put("x");
    p2.put("y");
    usleep(1000);
    uloop_run_timeout(100);
    uloop_run_timeout(20);
    EXPECT_EQ(d1.calls + d2.calls, 1);
    uloop_fd_delete(&d1.fd);
    uloop_fd_delete(&d2.fd);
}

TEST_F(Uloop, SetHookSeesAddModifyRemove)
{
    static std::vector<unsigned> seen;
    seen.clear();
    uloop_fd_set_cb = [](uloop_fd *, unsigned int flags) { seen.push_back(flags); };
    Pipe p;
    Watch w(p.fds[0]);
    uloop_fd_add(&w.fd, ULOOP_READ);
    uloop_fd_add(&w.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER);
    uloop_fd_add(&w.fd, 0);  // no read or write: removes
    uloop_fd_set_cb = nullptr;
    EXPECT_EQ(seen, (std::vector<unsigned>{ULOOP_READ, ULOOP_READ | ULOOP_EDGE_TRIGGER, 0}));
    EXPECT_FALSE(w.fd.registered);
    EXPECT_EQ(w.fd.flags, 0);
}

TEST_F(Uloop, NonBlockingUnlessAsked)
{
    Pipe p1, p2;
    Watch w1(p1.fds[0]), w2(p2.fds[0]);
    uloop_fd_add(&w1.fd, ULOOP_READ);
    uloop_fd_add(&w2.fd, ULOOP_READ | ULOOP_BLOCKING);
    EXPECT_TRUE(fcntl(p1.fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(p2.fds[0], F_GETFL) & O_NONBLOCK);
    uloop_fd_delete(&w1.fd);
    uloop_fd_delete(&w2.fd);
}

// An edge-triggered watcher whose callback runs a nested loop: its new
// events are buffered and delivered after the callback returns, never by a
// recursive call.
struct Nester {
    uloop_fd fd{};
    int wfd = -1;
    int depth = 0, max_depth = 0, calls = 0;
    std::vector<unsigned> events;
};

TEST_F(Uloop, NestedRunBuffersEdgeTriggeredEvents)
{
    Pipe p;
    static Nester n;
    n = {};
    n.fd.fd = p.fds[0];
    n.wfd = p.fds[1];
    n.fd.cb = [](uloop_fd *u, unsigned ev) {
        n.calls++;
        n.depth++;
        n.max_depth = std::max(n.max_depth, n.depth);
        n.events.push_back(ev);
        char buf[16];
        while (read(u->fd, buf, sizeof(buf)) > 0) {}
        if (n.calls == 1) {
            EXPECT_EQ(write(n.wfd, "more", 4), 4);
            for (int i = 0; i < 5; i++)
                uloop_run_timeout(10);
            EXPECT_FALSE(uloop_cancelling());
        }
        n.depth--;
    };
    uloop_fd_add(&n.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER);
    p.put("x");
    uloop_run_timeout(100);
    EXPECT_EQ(n.max_depth, 1);
    ASSERT_EQ(n.calls, 2);
    EXPECT_EQ(n.events[1], unsigned(ULOOP_READ));
    uloop_fd_delete(&n.fd);
}

TEST_F(Uloop, NestedRunInsideTimer)
{
    std::vector<std::string> trace;
    Timer outer("outer", &trace), inner("inner", &trace), last("last", &trace);
    static Timer *pi, *pl;
    static bool inner_done;
    inner_done = false;
    pi = &inner; pl = &last;
    outer.then = [](Timer *) {
        uloop_timeout_set(&pi->t, 5);
        while (!inner_done)
            uloop_run_timeout(50);
        uloop_timeout_set(&pl->t, 5);
    };
    inner.then = [](Timer *) { inner_done = true; };
    last.then = [](Timer *) { uloop_end(); };
    uloop_timeout_set(&outer.t, 1);
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "last"}));
}

struct Child {
    uloop_process p{};
    std::vector<int> *statuses;
    static void cb(uloop_process *p, int ret)
    {
        Child *c = container_of(p, Child, p);
        EXPECT_FALSE(p->pending);
        c->statuses->push_back(ret);
        if (c->statuses->size() == 3)
            uloop_end();
    }
};

TEST_F(Uloop, ChildrenAreReapedAndReported)
{
    std::vector<int> statuses;
    pid_t a = fork();
    if (a == 0)
        _exit(3);
    pid_t b = fork();
    if (b == 0) {
        pause();
        _exit(0);
    }
    Child ca1{{}, &statuses}, ca2{{}, &statuses}, cb{{}, &statuses};
    ca1.p.pid = a; ca1.p.cb = Child::cb;
    ca2.p.pid = a; ca2.p.cb = Child::cb;
    cb.p.pid = b; cb.p.cb = Child::cb;
    uloop_process_add(&ca1.p);
    uloop_process_add(&cb.p);
    uloop_process_add(&ca2.p);
    std::vector<std::string> trace;
    Timer killer("kill", &trace);
    static pid_t victim;
    victim = b;
    killer.then = [](Timer *) { kill(victim, SIGKILL); };
    uloop_timeout_set(&killer.t, 50);
    uloop_run();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_TRUE(WIFEXITED(statuses[0]));
    EXPECT_EQ(WEXITSTATUS(statuses[0]), 3);
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_TRUE(WIFSIGNALED(statuses[2]));
    EXPECT_EQ(WTERMSIG(statuses[2]), SIGKILL);
}

TEST(UloopSignals, TermAndIntEndTheLoopWithTheirNumber)
{
    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_EQ(uloop_init(), 0);
        std::vector<std::string> trace;
        Timer t("sig", &trace);
        static int which;
        which = sig;
        t.then = [](Timer *) { kill(getpid(), which); };
        uloop_timeout_set(&t.t, 1);
        EXPECT_EQ(uloop_run(), sig);
        EXPECT_TRUE(uloop_cancelled);
        uloop_done();
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    }
}

// A signal that arrives after uloop_init but before the loop runs still
// ends the loop; once reported it is spent.
TEST(UloopSignals, TermBeforeTheRunStillEndsIt)
{
    ASSERT_EQ(uloop_init(), 0);
    std::vector<std::string> trace;
    Timer late("late", &trace);
    late.then = [](Timer *) { uloop_end(); };
    uloop_timeout_set(&late.t, 2000);
    raise(SIGTERM);
    EXPECT_EQ(uloop_run(), SIGTERM);
    EXPECT_TRUE(trace.empty());
    Timer soon("soon", &trace);
    soon.then = [](Timer *) { uloop_end(); };
    uloop_timeout_set(&soon.t, 1);
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(trace, std::vector<std::string>{"soon"});
    uloop_timeout_cancel(&late.t);
    uloop_done();
}

TEST(UloopSignals, ForeignHandlerIsLeftAlone)
{
    struct sigaction mine = {};
    mine.sa_handler = [](int) {};
    struct sigaction old;
    sigaction(SIGTERM, &mine, &old);
    ASSERT_EQ(uloop_init(), 0);
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    uloop_done();
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    sigaction(SIGTERM, &old, nullptr);
}

} // namespace
