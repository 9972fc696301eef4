// Streams over a scripted transport and over real socketpairs, and the
// socket openers over loopback and Unix sockets.
#include <vadudevud/flumo.h>
#include <vadudevud/usock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives flumo streams and the usock socket openers and checks the resulting counters, flags and
// bytes. Stream tests run either on Fake, whose write callback takes a scripted number of bytes,
// or on FdStream, which owns one end of a real socketpair. A stream reports back through its
// notify callbacks, and these update counters in the struct that embeds it. Work that the stream
// defers, such as state notifications, happens only while the event loop runs, so those tests call
// run_for before they check the result. The Usock tests need no event loop and talk to real
// listeners on loopback or on a Unix path.
struct Loop : ::testing::Test {
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
    // Runs the loop until uloop_end or ms milliseconds.
    static void run_for(int ms)
    {
        // The timer lives on this stack frame, so it has to be out of the loop before the function
        // returns. The cancel below covers the case where something else ended the loop before the
        // timer fired.
        uloop_timeout guard{};
        guard.cb = [](uloop_timeout *) { uloop_end(); };
        uloop_timeout_set(&guard, ms);
        uloop_run();
        uloop_timeout_cancel(&guard);
    }
};

// A transport that takes at most `accept` bytes, or fails.
struct Fake {
    // Has to stay the first member, because fake_of turns a pointer to it straight into a pointer
    // to the whole Fake.
    flumo s{};
    // A budget that fake_write uses up, not a limit per call. At 0 the transport is stalled: it
    // returns 0, which is different from the -1 of a failure.
    int accept = 0;
    bool fail = false;
    std::string sent;
    // The length offered in each transport call, recorded even when the call takes nothing or
    // fails.
    std::vector<int> calls;
    int notified_write = 0;
    int states = 0;
};

Fake *fake_of(flumo *s) { return reinterpret_cast<Fake *>(s); }  // s is the first member

int fake_write(flumo *s, const char *buf, int len, bool)
{
    Fake *f = fake_of(s);
    f->calls.push_back(len);
    if (f->fail)
        return -1;
    int n = len < f->accept ? len : f->accept;
    // The budget shrinks with each call: with accept at 300, an offer of 256 leaves 44, so a
    // second offer of 256 is cut to 44 and a third gets 0.
    f->accept -= n;
    f->sent.append(buf, size_t(n));
    return n;
}

void init_fake(Fake &f)
{
    // The callbacks are set before flumo_init_defaults, and the tests count on them afterwards, so
    // that call must keep fields that are already filled in.
    f.s.write = fake_write;
    f.s.notify_write = [](flumo *s, int n) { fake_of(s)->notified_write += n; };
    f.s.notify_state = [](flumo *s) { fake_of(s)->states++; };
    flumo_init_defaults(&f.s);
}

// Steps through the alphabet by 7, which shares no factor with 26, so the text repeats only every
// 26 bytes: a, h, o, v, c and so on. Since 256 is not a multiple of 26, a lost or swapped 256-byte
// buffer shows up as a mismatch. The seed shifts the start, so seed 3 begins with d.
std::string pattern(size_t n, int seed = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    return s;
}

TEST_F(Loop, PartialWriteQueuesTheRestIn256ByteBuffers)
{
    Fake f;
    init_fake(f);
    f.accept = 3000;
    std::string data = pattern(10000);
    // The return value counts queued bytes as well as sent ones: 3000 go out at once and 7000 are
    // queued, yet the caller sees 10000.
    EXPECT_EQ(flumo_write(&f.s, data.data(), 10000, false), 10000);
    EXPECT_EQ(f.sent.size(), 3000u);
    EXPECT_EQ(f.s.w.data_bytes, 7000);
    EXPECT_EQ(f.s.w.buffers, 28);  // 7000 / 256 rounded up
    // Later writes queue behind, even when the transport could take them.
    f.accept = 1 << 20;
    EXPECT_EQ(flumo_write(&f.s, "tail", 4, false), 4);
    EXPECT_EQ(f.sent.size(), 3000u);
    EXPECT_TRUE(flumo_write_pending(&f.s));
    // Only bytes that leave the queue are reported: 7000 from the first write plus 4 for the tail.
    // The 3000 that went straight to the transport are not counted.
    EXPECT_EQ(f.notified_write, 7004);
    EXPECT_EQ(f.sent, data + "tail");
    EXPECT_EQ(f.s.w.data_bytes, 0);
    EXPECT_EQ(f.s.w.buffers, 2);  // min_buffers kept for reuse
    flumo_free(&f.s);
}

TEST_F(Loop, WritePendingStopsAtAStalledTransport)
{
    Fake f;
    init_fake(f);
    std::string data = pattern(1000);
    // The budget is still 0 here, so the transport takes nothing and the whole 1000 bytes are
    // queued. That is not an error.
    EXPECT_EQ(flumo_write(&f.s, data.data(), 1000, false), 1000);
    EXPECT_EQ(f.sent, "");
    // 300 ends inside the second 256-byte buffer, 44 bytes in. The next flush therefore has to
    // resume in the middle of a buffer, and the final comparison with data would show any byte
    // repeated or skipped there.
    f.accept = 300;
    EXPECT_FALSE(flumo_write_pending(&f.s));
    EXPECT_EQ(f.notified_write, 300);
    EXPECT_EQ(f.s.w.data_bytes, 700);
    f.accept = 100000;
    EXPECT_TRUE(flumo_write_pending(&f.s));
    EXPECT_EQ(f.sent, data);
    flumo_free(&f.s);
}

TEST_F(Loop, PrintfDirectHeapAndQueued)
{
    Fake f;
    init_fake(f);
    f.accept = 1 << 20;
    // With its terminator the first string needs exactly 256 bytes, while the second needs 301.
    // The different seed keeps the two texts distinguishable in the output.
    std::string t255 = pattern(255), t300 = pattern(300, 3);
    EXPECT_EQ(flumo_printf(&f.s, "%s", t255.c_str()), 255);
    EXPECT_EQ(flumo_printf(&f.s, "%s", t300.c_str()), 300);
    EXPECT_EQ(f.calls, (std::vector<int>{255, 300}));  // each in one transport call
    EXPECT_EQ(f.sent, t255 + t300);

    // With output queued the text goes into the chain, across buffers.
    f.accept = 0;
    f.sent.clear();
    // One stalled byte is enough to make the queue non-empty, which forces the following printf
    // calls to append rather than write directly.
    EXPECT_EQ(flumo_write(&f.s, "x", 1, false), 1);
    // The 5 extra characters are the bracket, 42 and the colon in front, and the closing bracket.
    // The queue ends up with 1 + 305 + 3 = 309 bytes, more than one 256-byte buffer, so the
    // formatted text has to be split.
    EXPECT_EQ(flumo_printf(&f.s, "[%d:%s]", 42, t300.c_str()), int(t300.size()) + 5);
    EXPECT_EQ(flumo_printf(&f.s, "%s", "end"), 3);
    EXPECT_EQ(f.s.w.data_bytes, int(1 + t300.size() + 5 + 3));
    f.accept = 1 << 20;
    EXPECT_TRUE(flumo_write_pending(&f.s));
    EXPECT_EQ(f.sent, "x[42:" + t300 + "]end");
    flumo_free(&f.s);
}

TEST_F(Loop, WriteErrorStopsOutputAndNotifiesOnce)
{
    Fake f;
    init_fake(f);
    f.accept = 0;
    // Queued while the transport is merely stalled, so that the failure below happens during a
    // flush and not in a direct write.
    EXPECT_EQ(flumo_write(&f.s, "queued", 6, false), 6);
    f.fail = true;
    EXPECT_FALSE(flumo_write_pending(&f.s));
    EXPECT_TRUE(f.s.write_error);
    // After the error, writes report 0 bytes taken instead of -1, and nothing more is queued.
    EXPECT_EQ(flumo_write(&f.s, "more", 4, false), 0);
    EXPECT_EQ(flumo_printf(&f.s, "x"), 0);
    EXPECT_FALSE(flumo_write_pending(&f.s));
    // The state notification comes from the loop, not from inside the failing call. The later
    // refused calls must not add a second one.
    run_for(30);
    EXPECT_EQ(f.states, 1);
    EXPECT_EQ(f.s.w.buffers, 0);  // freed by the state-change timer
    EXPECT_EQ(f.s.w.data_bytes, 0);

    Fake g;
    init_fake(g);
    g.fail = true;
    // With nothing queued the write reaches the transport at once, so the caller gets the failure
    // itself as -1. The state notification still follows from the loop.
    EXPECT_EQ(flumo_write(&g.s, "direct", 6, false), -1);
    run_for(30);
    EXPECT_EQ(g.states, 1);
    flumo_free(&f.s);
    flumo_free(&g.s);
}

TEST_F(Loop, ReadChainFillsBlocksAndResumes)
{
    Fake f;
    int blocked_calls = 0;
    // A lambda used as a plain function pointer cannot capture, so the counter is reached through
    // a static pointer that is set anew on each run.
    static int *bc;
    bc = &blocked_calls;
    f.s.set_read_blocked = [](flumo *) { (*bc)++; };
    f.s.string_data = true;
    init_fake(f);
    int room;
    char *p = flumo_reserve(&f.s, 1, &room);
    ASSERT_NE(p, nullptr);
    // The full 4096 bytes are offered although string_data is set, so the terminator checked
    // further down does not come out of this room.
    EXPECT_EQ(room, 4096);
    std::string data = pattern(4096);
    memcpy(p, data.data(), 4096);
    // Reserving only hands out space. The bytes copied into it count as buffered once
    // flumo_fill_read commits them.
    flumo_fill_read(&f.s, 4096);
    EXPECT_EQ(f.s.r.data_bytes, 4096);
    EXPECT_EQ(flumo_reserve(&f.s, 1, &room), nullptr);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(f.s.read_blocked, FLUMO_READ_BLOCKED_FULL);
    EXPECT_EQ(blocked_calls, 1);
    flumo_reserve(&f.s, 1, &room);  // still blocked: no second notification
    EXPECT_EQ(blocked_calls, 1);

    char out[100];
    // Taking 100 bytes leaves 3996 unread and clears the full bit inside the call. The callback
    // reports that change too, which makes the count 2.
    EXPECT_EQ(flumo_read(&f.s, out, 100), 100);
    EXPECT_EQ(std::string(out, 100), data.substr(0, 100));
    EXPECT_EQ(f.s.read_blocked, 0);
    EXPECT_EQ(blocked_calls, 2);
    // The unread bytes move to the front to make room at the end.
    p = flumo_reserve(&f.s, 50, &room);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(room, 100);
    memcpy(p, "NEW", 3);
    flumo_fill_read(&f.s, 3);
    int len;
    char *rd = flumo_get_read_buf(&f.s, &len);
    EXPECT_EQ(len, 3996 + 3);
    EXPECT_EQ(std::string(rd), data.substr(100) + "NEW");  // NUL-terminated
    flumo_consume(&f.s, len);
    EXPECT_EQ(flumo_get_read_buf(&f.s, &len), nullptr);
    EXPECT_EQ(len, 0);
    // Consuming nothing from an empty stream is allowed. Only going past the buffered amount
    // aborts, as the death check below shows.
    flumo_consume(&f.s, 0);

    // User blocking is separate from the full bit.
    flumo_set_read_blocked(&f.s, true);
    EXPECT_EQ(blocked_calls, 3);
    flumo_set_read_blocked(&f.s, false);
    EXPECT_EQ(blocked_calls, 4);
    // The death check runs the call in a child process, so the stream here survives and still has
    // to be freed.
    EXPECT_DEATH(flumo_consume(&f.s, 1), "consumed more than is buffered");
    flumo_free(&f.s);
}

// A descriptor stream on one end of a socketpair; the test holds the other.
struct FdStream {
    flumo_fd sf{};
    int peer = -1;
    std::string got;
    int states = 0;
    // When false, notify_read leaves the data buffered, which lets a test fill the stream up to
    // its read limit.
    bool consume = true;
    int written = 0;
    // The callbacks are in place before flumo_fd_init gets the descriptor. Each one first casts
    // the stream to flumo_fd, which requires stream to be the first member there, and then steps
    // out to the enclosing FdStream with container_of.
    FdStream()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        sf.stream.notify_read = [](flumo *s, int) {
            FdStream *f = container_of(reinterpret_cast<flumo_fd *>(s), FdStream, sf);
            if (!f->consume)
                return;
            int len;
            char *d;
            // The buffered data may lie in several pieces, so this repeats until no piece is left.
            while ((d = flumo_get_read_buf(s, &len))) {
                f->got.append(d, size_t(len));
                flumo_consume(s, len);
            }
        };
        sf.stream.notify_state = [](flumo *s) {
            container_of(reinterpret_cast<flumo_fd *>(s), FdStream, sf)->states++;
        };
        sf.stream.notify_write = [](flumo *s, int n) {
            container_of(reinterpret_cast<flumo_fd *>(s), FdStream, sf)->written += n;
        };
        flumo_fd_init(&sf, sv[0]);
    }
    // The stream is torn down while its descriptor is still open, and the test closes both ends
    // itself. A test that has already closed the peer sets it to -1, so that it is not closed
    // twice.
    ~FdStream()
    {
        flumo_free(&sf.stream);
        close(sf.fd.fd);
        if (peer >= 0)
            close(peer);
    }
};

TEST_F(Loop, FdStreamReadLimitBlocksUntilConsumed)
{
    FdStream f;
    f.consume = false;
    std::string data = pattern(10000);
    ASSERT_EQ(write(f.peer, data.data(), data.size()), ssize_t(data.size()));
    run_for(50);
    // The stream stops at 4096 bytes and the other 5904 wait in the socket. Read interest is
    // dropped as well, since the loop would otherwise keep waking for data that cannot be taken.
    EXPECT_EQ(f.sf.stream.r.data_bytes, 4096);
    EXPECT_TRUE(f.sf.stream.read_blocked & FLUMO_READ_BLOCKED_FULL);
    EXPECT_FALSE(f.sf.fd.flags & ULOOP_READ);
    // Consuming re-enables reading; the rest arrives.
    f.consume = true;
    char buf[4096];
    int n = flumo_read(&f.sf.stream, buf, sizeof(buf));
    f.got.append(buf, size_t(n));
    // Checked before the loop runs again: flumo_read itself turns read interest back on as soon as
    // there is room.
    EXPECT_TRUE(f.sf.fd.flags & ULOOP_READ);
    run_for(50);
    EXPECT_EQ(f.got, data);
    EXPECT_EQ(f.states, 0);
}

TEST_F(Loop, FdStreamPeerCloseGivesEofOnce)
{
    FdStream f;
    ASSERT_EQ(write(f.peer, "bye", 3), 3);
    close(f.peer);
    f.peer = -1;
    // The data sent before the close must be delivered as well as the end of file. Read interest
    // then has to go, because a closed peer leaves the descriptor readable for good.
    run_for(50);
    EXPECT_EQ(f.got, "bye");
    EXPECT_TRUE(f.sf.stream.eof);
    EXPECT_FALSE(f.sf.fd.flags & ULOOP_READ);
    EXPECT_EQ(f.states, 1);
}

TEST_F(Loop, FdStreamLargeWriteThroughASmallSendBuffer)
{
    FdStream f;
    int small = 4096;
    setsockopt(f.sf.fd.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string data = pattern(1 << 20, 5);
    EXPECT_EQ(flumo_write(&f.sf.stream, data.data(), int(data.size()), false), int(data.size()));
    // What the first direct attempt could not send. The check on written further down compares
    // against it, since write notifications cover queued bytes only.
    int queued = f.sf.stream.w.data_bytes;
    EXPECT_GT(queued, 0);
    EXPECT_TRUE(f.sf.fd.flags & ULOOP_WRITE);
    // The peer drains through its own watcher.
    struct Drain {
        uloop_fd fd{};
        std::string got;
    } drain;
    static Drain *dp;
    dp = &drain;
    drain.fd.fd = f.peer;
    drain.fd.cb = [](uloop_fd *u, unsigned) {
        char buf[8192];
        ssize_t n;
        // Stops only when read returns 0 or fails, so the descriptor has to be non-blocking by the
        // time this callback runs.
        while ((n = read(u->fd, buf, sizeof(buf))) > 0)
            dp->got.append(buf, size_t(n));
    };
    uloop_fd_add(&drain.fd, ULOOP_READ);
    // Runs in slices of 10 ms and stops once everything has arrived, with a ceiling of about two
    // seconds so that a stalled stream fails the test rather than hanging it.
    for (int i = 0; i < 200 && drain.got.size() < data.size(); i++)
        run_for(10);
    // The watcher is a local object on f.peer, so it leaves the loop before either of them goes
    // away.
    uloop_fd_delete(&drain.fd);
    EXPECT_EQ(drain.got.size(), data.size());
    // A plain truth check, so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(drain.got == data);
    EXPECT_EQ(f.written, queued);
    EXPECT_EQ(f.sf.stream.w.data_bytes, 0);
    EXPECT_FALSE(f.sf.fd.flags & ULOOP_WRITE);
}

// Both ends of the range 0 to 65535 are valid, and the values just outside give a null pointer.
TEST(Usock, PortText)
{
    struct Case { int port; const char *text; } cases[] = {
        {80, "80"}, {0, "0"}, {65535, "65535"}, {65536, nullptr}, {-1, nullptr},
    };
    for (auto &c : cases) {
        const char *t = usock_port(c.port);
        if (c.text)
            EXPECT_STREQ(t, c.text) << c.port;
        else
            EXPECT_EQ(t, nullptr) << c.port;
    }
}

TEST(Usock, UnixPathLimit)
{
    char tmpl[] = "/tmp/vadudevud-usock-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // A Unix socket address on Linux holds 108 bytes with the terminator, so 107 characters is the
    // longest path. The directory name has 27, so 79 letters follow the slash: 27 + 1 + 79 = 107.
    std::string ok = dir + "/" + std::string(107 - dir.size() - 1, 's');
    ASSERT_EQ(ok.size(), 107u);
    int srv = usock(USOCK_UNIX | USOCK_SERVER, ok.c_str(), nullptr);
    ASSERT_GE(srv, 0) << strerror(errno);
    int cli = usock(USOCK_UNIX, ok.c_str(), nullptr);
    ASSERT_GE(cli, 0);
    int acc = accept(srv, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    EXPECT_EQ(write(cli, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(acc, buf, 2), 2);
    EXPECT_TRUE(fcntl(cli, F_GETFD) & FD_CLOEXEC);
    close(acc);
    close(cli);
    close(srv);
    unlink(ok.c_str());

    std::string too_long = ok + "x";
    // Cleared so that the EINVAL below must come from this call.
    errno = 0;
    EXPECT_EQ(usock(USOCK_UNIX | USOCK_SERVER, too_long.c_str(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    rmdir(dir.c_str());
}

// Finds the port the kernel picked when a listener was bound to port 0, in host byte order. The
// storage is large enough for either address family.
int bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

TEST(Usock, TcpAndUdpOverLoopback)
{
    int srv = usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV4ONLY, "127.0.0.1", "0");
    ASSERT_GE(srv, 0);
    int yes = 0;
    socklen_t len = sizeof(yes);
    getsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &yes, &len);
    EXPECT_EQ(yes, 1);
    std::string port = std::to_string(bound_port(srv));
    sockaddr_storage addr{};
    // The connection completes in the kernel's listen queue, so a single thread can connect first
    // and accept afterwards. The last argument receives the address that was reached.
    int cli = usock_inet(USOCK_TCP | USOCK_NUMERIC, "127.0.0.1", port.c_str(), &addr);
    ASSERT_GE(cli, 0);
    EXPECT_EQ(addr.ss_family, AF_INET);
    EXPECT_FALSE(fcntl(cli, F_GETFL) & O_NONBLOCK);
    int acc = accept(srv, nullptr, nullptr);
    EXPECT_GE(acc, 0);
    close(acc);
    close(cli);
    close(srv);

    int usrv = usock(USOCK_UDP | USOCK_SERVER | USOCK_NUMERIC, "127.0.0.1", "0");
    ASSERT_GE(usrv, 0);
    std::string uport = std::to_string(bound_port(usrv));
    int ucli = usock(USOCK_UDP | USOCK_NUMERIC | USOCK_NONBLOCK, "127.0.0.1", uport.c_str());
    ASSERT_GE(ucli, 0);
    EXPECT_TRUE(fcntl(ucli, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(send(ucli, "dgram", 5, 0), 5);
    char buf[16];
    EXPECT_EQ(recv(usrv, buf, sizeof(buf), 0), 5);
    close(ucli);
    close(usrv);
    // Nothing listens: refused.
    EXPECT_EQ(usock(USOCK_TCP | USOCK_NUMERIC, "127.0.0.1", port.c_str()), -1);
}

// A listener whose accept queue is full drops new SYNs: connects to it
// neither complete nor fail.
struct SilentV6 {
    int srv = -1;
    std::vector<int> fill;
    int port = 0;
    bool ok = false;
    SilentV6()
    {
        srv = socket(AF_INET6, SOCK_STREAM, 0);
        int one = 1;
        // Keeps the listener off IPv4, so the fallback test can bind the same port number on
        // 127.0.0.1.
        setsockopt(srv, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(srv, 0) < 0)
            return;
        port = bound_port(srv);
        a.sin6_port = htons(uint16_t(port));
        // These connections are never accepted and stay open in fill, which keeps the queue full
        // for as long as the object lives.
        for (int i = 0; i < 2; i++) {
            int c = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            fill.push_back(c);
        }
        usleep(50000);
        // Check that a further connect really hangs.
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // Only a time-out proves the listener silent. A completed or refused connect leaves ok
        // false, and the tests that need this listener skip themselves.
        ok = usock_wait_ready(probe, 200) == -ETIMEDOUT;
        close(probe);
    }
    ~SilentV6()
    {
        for (int c : fill)
            close(c);
        if (srv >= 0)
            close(srv);
    }
};

TEST(Usock, WaitReadyTimesOut)
{
    SilentV6 v6;
    if (!v6.ok)
        GTEST_SKIP() << "cannot make a silent IPv6 listener here";
    int fd = usock(USOCK_TCP | USOCK_NUMERIC | USOCK_NONBLOCK, "::1", std::to_string(v6.port).c_str());
    ASSERT_GE(fd, 0);
    // The result is a negated errno, and 110 is ETIMEDOUT on Linux. With USOCK_NONBLOCK the opener
    // returned while the connect was still pending.
    EXPECT_EQ(usock_wait_ready(fd, 100), -110);
    close(fd);
}

TEST(Usock, DualStackFallsBackToIpv4After300ms)
{
    SilentV6 v6;
    if (!v6.ok)
        GTEST_SKIP() << "cannot make a silent IPv6 listener here";
    // The same port on 127.0.0.1 answers.
    int srv4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(uint16_t(v6.port));
    ASSERT_EQ(bind(srv4, reinterpret_cast<sockaddr *>(&a4), sizeof(a4)), 0);
    ASSERT_EQ(listen(srv4, 8), 0);
    // No host: the resolver gives the loopback addresses, ::1 first.
    std::string port = std::to_string(v6.port);
    sockaddr_storage addr{};
    auto t0 = std::chrono::steady_clock::now();
    int fd = usock_inet_timeout(USOCK_TCP, nullptr, port.c_str(), &addr, 1000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(addr.ss_family, AF_INET);
    // IPv6 hangs, so IPv4 is tried only after 300 ms. The lower bound leaves 10 ms of slack, and
    // the upper one stays well under the 1000 ms limit for the whole call.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 800);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);

    // With IPv6 answering at once, IPv6 is taken without waiting.
    int srv6 = usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV6ONLY, "::1", "0");
    ASSERT_GE(srv6, 0);
    std::string p6 = std::to_string(bound_port(srv6));
    t0 = std::chrono::steady_clock::now();
    fd = usock_inet_timeout(USOCK_TCP, nullptr, p6.c_str(), &addr, 1000);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(addr.ss_family, AF_INET6);
    EXPECT_LT(ms, 290);  // before the 300 ms fallback would start
    close(fd);
    close(srv6);
    close(srv4);
}

TEST(Usock, RefusedIpv6DoesNotDelayIpv4)
{
    int srv4 = usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV4ONLY, "127.0.0.1", "0");
    ASSERT_GE(srv4, 0);
    std::string port = std::to_string(bound_port(srv4));  // nothing on ::1 there
    sockaddr_storage addr{};
    auto t0 = std::chrono::steady_clock::now();
    int fd = usock_inet_timeout(USOCK_TCP, nullptr, port.c_str(), &addr, 1000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(addr.ss_family, AF_INET);
    EXPECT_LT(ms, 290);  // the refusal starts IPv4 at once, not after 300 ms
    close(fd);
    close(srv4);
    // Nothing anywhere: a failure, not a hang.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usock_inet_timeout(USOCK_TCP, nullptr, port.c_str(), nullptr, 1000), -1);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 900);  // well before the 1000 ms time-out
}

} // namespace
