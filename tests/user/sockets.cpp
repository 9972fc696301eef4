// Local sockets, the socket calls and netlink on the running kernel: the
// kinds and their boundaries, names and their errors, options, control
// messages (descriptors and credentials), the collector, and generic
// netlink. Prints "N passed, N failed".
#include "check.h"

#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNetlink = 16;
constexpr int kUevent = 15;
constexpr int kGeneric = 16;

volatile sig_atomic_t sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

int open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            n++;
    return n;
}

socklen_t set_path(sockaddr_un *a, const char *path)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    strcpy(a->sun_path, path);
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(path) + 1);
}

socklen_t set_abstract(sockaddr_un *a, const char *name, size_t len)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + 1, name, len);
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// Runs fn in a child as user and group 65534; its result is the exit code.
template <typename F> int as_nobody(F fn)
{
    pid_t p = fork();
    if (p == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(99);
        _exit(fn());
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

int send_fds(int sock, const int *fds, int n, const char *byte = "x")
{
    char buf[CMSG_SPACE(sizeof(int) * 300)] = {};
    iovec iov = {(void *)byte, 1};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = buf;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)n);
    return (int)RAW(sendmsg(sock, &m, 0));
}

// Receives one byte with room for `room` descriptors; the descriptors go
// to fds, their number is returned, flags to *flags.
int recv_fds(int sock, int *fds, int room, int *flags, int rflags = 0)
{
    char buf[CMSG_SPACE(sizeof(int) * 300)] = {};
    char byte;
    iovec iov = {&byte, 1};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = buf;
    m.msg_controllen = room ? CMSG_SPACE(sizeof(int) * (size_t)room) : 0;
    if (room == 1)
        m.msg_controllen = CMSG_LEN(sizeof(int)); // exactly one
    long r = RAW(recvmsg(sock, &m, rflags));
    if (r < 0)
        return (int)r;
    *flags = m.msg_flags;
    int n = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int k = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            memcpy(fds + n, CMSG_DATA(c), sizeof(int) * (size_t)k);
            n += k;
        }
    return n;
}

void test_creation()
{
    CHECK_EQ("socket type 11", RAW(socket(AF_UNIX, 11, 0)), -EINVAL);
    CHECK_EQ("socket family -1", RAW(socket(-1, SOCK_STREAM, 0)), -EAFNOSUPPORT);
    CHECK_EQ("socket family 46", RAW(socket(46, SOCK_STREAM, 0)), -EAFNOSUPPORT);
    CHECK_EQ("socketpair family -5", RAW(syscall(SYS_socketpair, -5, SOCK_STREAM, 0, (int *)nullptr)), -EAFNOSUPPORT);
    CHECK_EQ("socket extra type flag", RAW(socket(AF_UNIX, SOCK_STREAM | 0x100000, 0)), -EINVAL);
    CHECK_EQ("unix protocol 5", RAW(socket(AF_UNIX, SOCK_STREAM, 5)), -EPROTONOSUPPORT);
    CHECK_EQ("netlink protocol 32", RAW(socket(kNetlink, SOCK_RAW, 32)), -EPROTONOSUPPORT);
    CHECK_EQ("netlink stream", RAW(socket(kNetlink, SOCK_STREAM, kGeneric)), -ESOCKTNOSUPPORT);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    CHECK_EQ("cloexec flag", fcntl(s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    CHECK_EQ("nonblock flag", fcntl(s, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    struct stat st;
    fstat(s, &st);
    CHECK_EQ("socket file mode", S_ISSOCK(st.st_mode), 1);
    CHECK_EQ("read on a socket not a file", RAW(lseek(s, 0, SEEK_SET)), -ESPIPE);
    close(s);
    CHECK_EQ("not a socket", RAW(listen(0 + 1000, 1)), -EBADF);
    int p[2];
    pipe(p);
    CHECK_EQ("pipe is not a socket", RAW(listen(p[0], 1)), -ENOTSOCK);
    close(p[0]);
    close(p[1]);
}

void test_options()
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    int v = 1000;
    socklen_t l = sizeof v;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &l);
    CHECK_EQ("SO_SNDBUF 1000", v, 4480);
    v = 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &l);
    CHECK_EQ("SO_RCVBUF 1000", v, 2240);
    v = 100000000;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &l);
    CHECK_EQ("SO_SNDBUF capped", v, 180224 * 2);
    l = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &l);
    CHECK_EQ("SO_TYPE", v, SOCK_STREAM);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &v, &l);
    CHECK_EQ("SO_ERROR", v, 0);
    short sh = 1;
    CHECK_EQ("short option", RAW(setsockopt(s, SOL_SOCKET, SO_PRIORITY, &sh, sizeof sh)), -EINVAL);
    v = 7;
    CHECK_EQ("priority 7 as root", RAW(setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof v)), 0);
    int rc = as_nobody([&] {
        int v7 = 7, v6 = 6, one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v7, sizeof v7) == 0 || errno != EPERM)
            return 1;
        if (setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v6, sizeof v6) != 0)
            return 2;
        if (setsockopt(s, SOL_SOCKET, SO_DEBUG, &one, sizeof one) == 0 || errno != EACCES)
            return 3;
        if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &one, sizeof one) == 0 || errno != EPERM)
            return 4;
        return 0;
    });
    CHECK_EQ("priority 7, debug and forced buffers as nobody refused", rc, 0);
    linger lg = {1, 5};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    lg = {};
    l = sizeof lg;
    getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &l);
    CHECK_EQ("linger on", lg.l_onoff, 1);
    CHECK_EQ("linger time", lg.l_linger, 5);
    timeval tv = {0, 200000};
    CHECK_EQ("SO_RCVTIMEO", RAW(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)), 0);
    tv = {};
    l = sizeof tv;
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
    CHECK_EQ("SO_RCVTIMEO read back", tv.tv_usec, 200000);
    v = -1;
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
    l = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &v, &l);
    CHECK_EQ("RCVLOWAT -1", v, 0x7fffffff);
    v = 0;
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
    getsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &v, &l);
    CHECK_EQ("RCVLOWAT 0", v, 1);
    CHECK_EQ("unknown option", RAW(setsockopt(s, SOL_SOCKET, 9999, &v, sizeof v)), -ENOPROTOOPT);
    close(s);
}

void test_pairs()
{
    int sv[2];
    CHECK_EQ("stream pair", RAW(socketpair(AF_UNIX, SOCK_STREAM, 0, sv)), 0);
    CHECK_EQ("write", RAW(write(sv[0], "hello", 5)), 5);
    CHECK_EQ("write 2", RAW(write(sv[0], "world", 5)), 5);
    char buf[64] = {};
    CHECK_EQ("stream merges", RAW(read(sv[1], buf, sizeof buf)), 10);
    CHECK_EQ("bytes", memcmp(buf, "helloworld", 10), 0);
    ucred cr = {};
    socklen_t l = sizeof cr;
    getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &cr, &l);
    CHECK_EQ("peercred pid", cr.pid, getpid());
    CHECK_EQ("peercred uid", cr.uid, 0);
    CHECK_EQ("peercred len", l, sizeof cr);
    // Peek offsets.
    write(sv[0], "abcdef", 6);
    int off = 0;
    CHECK_EQ("SO_PEEK_OFF", RAW(setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off)), 0);
    CHECK_EQ("peek 1", RAW(recv(sv[1], buf, 2, MSG_PEEK)), 2);
    CHECK_EQ("peek 2", RAW(recv(sv[1], buf + 2, 2, MSG_PEEK)), 2);
    CHECK_EQ("peeks advance", memcmp(buf, "abcd", 4), 0);
    CHECK_EQ("read after peek", RAW(read(sv[1], buf, 3)), 3);
    CHECK_EQ("read starts at the front", memcmp(buf, "abc", 3), 0);
    CHECK_EQ("rest", RAW(read(sv[1], buf, 10)), 3);
    // Non-blocking read of an empty socket.
    CHECK_EQ("dontwait empty", RAW(recv(sv[1], buf, 1, MSG_DONTWAIT)), -EAGAIN);
    // shutdown: the reader sees end of file.
    shutdown(sv[0], SHUT_WR);
    CHECK_EQ("after shutdown", RAW(read(sv[1], buf, 1)), 0);
    pollfd pf = {sv[1], POLLIN | POLLRDHUP, 0};
    CHECK_EQ("poll sees the shutdown", RAW(poll(&pf, 1, 0)), 1);
    CHECK_EQ("poll rdhup", (pf.revents & POLLRDHUP) != 0, 1);
    close(sv[0]);
    close(sv[1]);

    // Datagrams keep their boundaries.
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    send(sv[0], "one", 3, 0);
    send(sv[0], "three", 5, 0);
    CHECK_EQ("dgram 1", RAW(recv(sv[1], buf, sizeof buf, 0)), 3);
    CHECK_EQ("dgram truncated", RAW(recv(sv[1], buf, 2, MSG_TRUNC)), 5);
    send(sv[0], "peek", 4, 0);
    CHECK_EQ("dgram peek", RAW(recv(sv[1], buf, sizeof buf, MSG_PEEK)), 4);
    CHECK_EQ("dgram after peek", RAW(recv(sv[1], buf, sizeof buf, 0)), 4);
    // The queue holds max_dgram_qlen + 1 before it is full.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    int sent = 0;
    long last = 0;
    for (int i = 0; i < 20; i++) {
        last = RAW(send(sv[0], "d", 1, 0));
        if (last < 0)
            break;
        sent++;
    }
    CHECK_EQ("datagrams queued", sent, 11);
    CHECK_EQ("12th datagram", last, -EAGAIN);
    // recvmmsg with wait-for-one returns what is there without blocking.
    mmsghdr mm[16] = {};
    char bufs[16][8];
    iovec iovs[16];
    for (int i = 0; i < 16; i++) {
        iovs[i] = {bufs[i], 8};
        mm[i].msg_hdr.msg_iov = &iovs[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    CHECK_EQ("recvmmsg waitforone", RAW(recvmmsg(sv[1], mm, 16, MSG_WAITFORONE, nullptr)), 11);
    CHECK_EQ("recvmmsg length", mm[0].msg_len, 1);
    close(sv[0]);
    close(sv[1]);

    // Sequenced packets: boundaries, and end of file after the peer goes.
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    send(sv[0], "ab", 2, 0);
    send(sv[0], "cde", 3, 0);
    CHECK_EQ("seqpacket 1", RAW(recv(sv[1], buf, sizeof buf, 0)), 2);
    CHECK_EQ("seqpacket 2", RAW(recv(sv[1], buf, sizeof buf, 0)), 3);
    close(sv[0]);
    CHECK_EQ("seqpacket eof", RAW(recv(sv[1], buf, sizeof buf, 0)), 0);
    sigpipes = 0;
    CHECK_EQ("seqpacket to closed peer", RAW(send(sv[1], "x", 1, 0)), -EPIPE);
    CHECK_EQ("seqpacket SIGPIPE", sigpipes, 1);
    close(sv[1]);

    // EPIPE and SIGPIPE on a stream whose peer is gone.
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    close(sv[1]);
    sigpipes = 0;
    CHECK_EQ("EPIPE", RAW(write(sv[0], "x", 1)), -EPIPE);
    CHECK_EQ("SIGPIPE", sigpipes, 1);
    CHECK_EQ("EPIPE nosignal", RAW(send(sv[0], "x", 1, MSG_NOSIGNAL)), -EPIPE);
    CHECK_EQ("no SIGPIPE with MSG_NOSIGNAL", sigpipes, 1);
    close(sv[0]);

    // sendmmsg caps the batch at 1024.
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    static mmsghdr many[2000];
    memset(many, 0, sizeof many);
    CHECK_EQ("sendmmsg of 2000", RAW(sendmmsg(sv[0], many, 2000, 0)), 1024);
    close(sv[0]);
    close(sv[1]);

    // A large stream transfer through a child.
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t p = fork();
    if (p == 0) {
        close(sv[0]);
        static char big[100000];
        size_t got = 0;
        long r;
        while ((r = read(sv[1], big + got, sizeof big - got)) > 0)
            got += (size_t)r;
        bool ok = got == sizeof big;
        for (size_t i = 0; ok && i < got; i++)
            ok = big[i] == (char)(i * 7);
        _exit(ok ? 0 : 1);
    }
    close(sv[1]);
    static char big[100000];
    for (size_t i = 0; i < sizeof big; i++)
        big[i] = (char)(i * 7);
    CHECK_EQ("100000-byte write", RAW(write(sv[0], big, sizeof big)), (long)sizeof big);
    close(sv[0]);
    int st;
    waitpid(p, &st, 0);
    CHECK_EQ("the child read it all", WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);

    // A peer that writes and closes at once: its data is read before the
    // end, however the reader's wait and the close fall together.
    const int pair_types[] = {SOCK_STREAM, SOCK_SEQPACKET};
    for (int type : pair_types) {
        int early_ends = 0, lost = 0;
        for (int i = 0; i < 300; i++) {
            int pv[2];
            if (socketpair(AF_UNIX, type, 0, pv))
                break;
            pid_t w = fork();
            if (w == 0) {
                close(pv[0]);
                for (int spin = 0; spin < (i % 16) * 200; spin++)
                    __asm__ volatile("" ::: "memory");
                _exit(write(pv[1], "last", 4) == 4 ? 0 : 1);
            }
            close(pv[1]);
            char buf[8];
            long r = recv(pv[0], buf, sizeof buf, 0);
            if (r == 0)
                early_ends++;
            else if (r != 4)
                lost++;
            close(pv[0]);
            waitpid(w, nullptr, 0);
        }
        CHECK_EQ(type == SOCK_STREAM ? "stream: data before an end" : "seqpacket: data before an end", early_ends, 0);
        CHECK_EQ(type == SOCK_STREAM ? "stream: the message whole" : "seqpacket: the message whole", lost, 0);
    }
}

void test_names()
{
    sockaddr_un a, b;
    unlink("/tmp/s1");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t la = set_path(&a, "/tmp/s1");
    CHECK_EQ("bind path", RAW(bind(s, (sockaddr *)&a, la)), 0);
    struct stat st;
    CHECK_EQ("socket inode", stat("/tmp/s1", &st) == 0 && S_ISSOCK(st.st_mode), 1);
    int s2 = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ("EADDRINUSE path", RAW(bind(s2, (sockaddr *)&a, la)), -EADDRINUSE);
    sockaddr_un other;
    socklen_t lo = set_path(&other, "/tmp/s1-other");
    CHECK_EQ("bound twice", RAW(bind(s, (sockaddr *)&other, lo)), -EINVAL);
    CHECK_EQ("no inode left by the refused bind", RAW(access("/tmp/s1-other", F_OK)), -ENOENT);
    CHECK_EQ("ECONNREFUSED not listening", RAW(connect(s2, (sockaddr *)&a, la)), -ECONNREFUSED);
    CHECK_EQ("listen -1", RAW(listen(s, -1)), 0);
    CHECK_EQ("connect", RAW(connect(s2, (sockaddr *)&a, la)), 0);
    CHECK_EQ("connect again", RAW(connect(s2, (sockaddr *)&a, la)), -EISCONN);
    sockaddr_un peer = {};
    socklen_t lp = sizeof peer;
    int c = (int)RAW(accept4(s, (sockaddr *)&peer, &lp, SOCK_CLOEXEC));
    CHECK_EQ("accept", c >= 0, 1);
    CHECK_EQ("accepted peer is unnamed", lp, 2);
    CHECK_EQ("accept4 cloexec", fcntl(c, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    lp = sizeof peer;
    getpeername(s2, (sockaddr *)&peer, &lp);
    CHECK_EQ("getpeername", lp == la && strcmp(peer.sun_path, "/tmp/s1") == 0, 1);
    ucred cr = {};
    socklen_t lc = sizeof cr;
    getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &lc);
    CHECK_EQ("accepted peercred", cr.pid, getpid());
    write(s2, "ping", 4);
    char buf[8];
    CHECK_EQ("through the connection", RAW(read(c, buf, sizeof buf)), 4);
    int lst = 0;
    socklen_t ll = sizeof lst;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &lst, &ll);
    CHECK_EQ("SO_ACCEPTCONN", lst, 1);
    fcntl(s, F_SETFL, O_NONBLOCK);
    CHECK_EQ("accept empty nonblocking", RAW(accept(s, nullptr, nullptr)), -EAGAIN);
    close(c);
    close(s2);

    // Write permission on the socket inode is needed to connect.
    chmod("/tmp/s1", 0700);
    int rc = as_nobody([&] {
        int t = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un x;
        socklen_t lx = set_path(&x, "/tmp/s1");
        return connect(t, (sockaddr *)&x, lx) == -1 && errno == EACCES ? 0 : 1;
    });
    CHECK_EQ("EACCES without write permission", rc, 0);
    close(s);
    unlink("/tmp/s1");

    s = socket(AF_UNIX, SOCK_STREAM, 0);
    la = set_path(&a, "/tmp/missing-socket");
    CHECK_EQ("ENOENT", RAW(connect(s, (sockaddr *)&a, la)), -ENOENT);
    CHECK_EQ("length 1", RAW(bind(s, (sockaddr *)&a, 1)), -EINVAL);
    CHECK_EQ("length 111", RAW(bind(s, (sockaddr *)&a, 111)), -EINVAL);
    a.sun_family = AF_INET;
    CHECK_EQ("wrong family", RAW(bind(s, (sockaddr *)&a, la)), -EINVAL);
    CHECK_EQ("faulting address", RAW(bind(s, (sockaddr *)8, 20)), -EFAULT);
    close(s);

    // Abstract names: one per name and kind.
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    s2 = socket(AF_UNIX, SOCK_STREAM, 0);
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    la = set_abstract(&a, "abc", 3);
    CHECK_EQ("bind abstract", RAW(bind(s, (sockaddr *)&a, la)), 0);
    CHECK_EQ("abstract in use", RAW(bind(s2, (sockaddr *)&a, la)), -EADDRINUSE);
    CHECK_EQ("same name, other kind", RAW(bind(d, (sockaddr *)&a, la)), 0);
    socklen_t lb = set_abstract(&b, "a\0c", 3);
    CHECK_EQ("abstract with a zero", RAW(bind(s2, (sockaddr *)&b, lb)), 0);
    listen(s, 5);
    int t = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ("connect abstract", RAW(connect(t, (sockaddr *)&a, la)), 0);
    int fdp = open("/proc/net/unix", O_RDONLY);
    if (fdp >= 0) {
        static char text[16384];
        long n = read(fdp, text, sizeof text - 1);
        text[n > 0 ? n : 0] = 0;
        close(fdp);
        CHECK_EQ("proc header", strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56), 0);
        CHECK_EQ("proc @abc", strstr(text, " @abc\n") != nullptr, 1);
        CHECK_EQ("proc @a@c", strstr(text, " @a@c\n") != nullptr, 1);
        CHECK_EQ("proc listener flag", strstr(text, " 00010000 0001 01 ") != nullptr, 1);
    } else {
        std::printf("SKIP /proc/net/unix: not mounted\n");
    }
    close(t);
    close(s);
    close(s2);
    close(d);

    // Autobind: distinct names of length 8.
    s = socket(AF_UNIX, SOCK_DGRAM, 0);
    s2 = socket(AF_UNIX, SOCK_DGRAM, 0);
    sa_family_t fam = AF_UNIX;
    CHECK_EQ("autobind 1", RAW(bind(s, (sockaddr *)&fam, sizeof fam)), 0);
    CHECK_EQ("autobind 2", RAW(bind(s2, (sockaddr *)&fam, sizeof fam)), 0);
    la = sizeof a;
    lb = sizeof b;
    getsockname(s, (sockaddr *)&a, &la);
    getsockname(s2, (sockaddr *)&b, &lb);
    CHECK_EQ("autobind length", la, 8);
    CHECK_EQ("autobind abstract", a.sun_path[0], 0);
    CHECK_EQ("autobind names differ", memcmp(a.sun_path, b.sun_path, 6) != 0, 1);
    // Datagrams to a name carry the sender's name.
    CHECK_EQ("sendto", RAW(sendto(s2, "x", 1, 0, (sockaddr *)&a, la)), 1);
    sockaddr_un from = {};
    socklen_t lf = sizeof from;
    char ch;
    CHECK_EQ("recvfrom", RAW(recvfrom(s, &ch, 1, 0, (sockaddr *)&from, &lf)), 1);
    CHECK_EQ("sender name", lf == lb && memcmp(&from, &b, lb) == 0, 1);
    close(s);
    close(s2);
}

void test_rights()
{
    int sv[2], p[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(p);
    CHECK_EQ("send a pipe end", send_fds(sv[0], &p[0], 1), 1);
    int got[300], flags = 0;
    CHECK_EQ("receive it", recv_fds(sv[1], got, 4, &flags), 1);
    write(p[1], "z", 1);
    char c = 0;
    read(got[0], &c, 1);
    CHECK_EQ("the passed end works", c, 'z');
    close(got[0]);

    int base = open_fds();
    int three[3] = {p[0], p[1], p[0]};
    send_fds(sv[0], three, 3);
    int n = recv_fds(sv[1], got, 1, &flags);
    CHECK_EQ("one fits", n, 1);
    CHECK_EQ("MSG_CTRUNC", (flags & MSG_CTRUNC) != 0, 1);
    for (int i = 0; i < n; i++)
        close(got[i]);
    CHECK_EQ("nothing leaked", open_fds(), base);

    int fds[254];
    for (int i = 0; i < 254; i++)
        fds[i] = p[0];
    CHECK_EQ("254 refused", send_fds(sv[0], fds, 254), -EINVAL);
    CHECK_EQ("253 pass", send_fds(sv[0], fds, 253), 1);
    n = recv_fds(sv[1], got, 253, &flags, MSG_CMSG_CLOEXEC);
    CHECK_EQ("253 received", n, 253);
    CHECK_EQ("MSG_CMSG_CLOEXEC", fcntl(got[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (int i = 0; i < n; i++)
        close(got[i]);
    int bad = 999;
    CHECK_EQ("bad descriptor", send_fds(sv[0], &bad, 1), -EBADF);
    // A control message that overruns its buffer.
    {
        char buf[CMSG_SPACE(sizeof(int))] = {};
        iovec iov = {(void *)"x", 1};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = buf;
        m.msg_controllen = sizeof buf;
        cmsghdr *h = (cmsghdr *)buf;
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = sizeof buf + 8;
        CHECK_EQ("overrunning cmsg", RAW(sendmsg(sv[0], &m, 0)), -EINVAL);
        h->cmsg_len = CMSG_LEN(sizeof(int));
        h->cmsg_type = 77;
        CHECK_EQ("unknown cmsg type", RAW(sendmsg(sv[0], &m, 0)), -EINVAL);
        m.msg_control = (void *)8;
        CHECK_EQ("faulting control", RAW(sendmsg(sv[0], &m, 0)), -EFAULT);
    }
    CHECK_EQ("nothing queued by failed sends", RAW(recv(sv[1], &c, 1, MSG_DONTWAIT)), -EAGAIN);
    close(sv[0]);
    close(sv[1]);

    // Credentials.
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int one = 1;
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    send(sv[0], "c", 1, 0);
    {
        char buf[CMSG_SPACE(sizeof(ucred))];
        iovec iov = {&c, 1};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = buf;
        m.msg_controllen = sizeof buf;
        recvmsg(sv[1], &m, 0);
        cmsghdr *h = CMSG_FIRSTHDR(&m);
        bool ok = h && h->cmsg_type == SCM_CREDENTIALS;
        ucred cr = {};
        if (ok)
            memcpy(&cr, CMSG_DATA(h), sizeof cr);
        CHECK_EQ("SCM_CREDENTIALS", ok, 1);
        CHECK_EQ("SCM_CREDENTIALS pid", cr.pid, getpid());
    }
    int rc = as_nobody([&] {
        ucred forged[2] = {{1, 65534, 65534}, {getpid(), 0, 65534}};
        for (ucred &f : forged) {
            char buf[CMSG_SPACE(sizeof(ucred))] = {};
            iovec iov = {(void *)"f", 1};
            msghdr m = {};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = buf;
            m.msg_controllen = sizeof buf;
            cmsghdr *h = CMSG_FIRSTHDR(&m);
            h->cmsg_level = SOL_SOCKET;
            h->cmsg_type = SCM_CREDENTIALS;
            h->cmsg_len = CMSG_LEN(sizeof(ucred));
            memcpy(CMSG_DATA(h), &f, sizeof f);
            if (sendmsg(sv[0], &m, 0) != -1 || errno != EPERM)
                return 1;
        }
        return 0;
    });
    CHECK_EQ("forged credentials EPERM", rc, 0);
    close(sv[0]);
    close(sv[1]);
}

// A cycle of two sockets carrying each other (and a pipe's write end) is
// freed once nothing outside refers to it; the pipe then reads end of file.
bool pipe_reaches_eof(int rd, int ms)
{
    fcntl(rd, F_SETFL, O_NONBLOCK);
    for (int waited = 0; waited < ms; waited += 50) {
        char c;
        long r = read(rd, &c, 1);
        if (r == 0)
            return true;
        // A sleep lets the collector's work item run.
        poll(nullptr, 0, 50);
        // Closing another socket lets the collector run.
        int t[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, t);
        close(t[0]);
        close(t[1]);
    }
    return false;
}

void test_collector()
{
    int a[2], p[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
    pipe(p);
    int carry[2] = {a[0], p[1]};
    send_fds(a[0], carry, 2); // a[0] and the pipe end go into a[1]'s queue
    send_fds(a[1], &a[1], 1); // a[1] into a[0]'s queue
    close(p[1]);
    int keep = dup(a[0]);
    close(a[0]);
    close(a[1]);
    CHECK_EQ("a socket open elsewhere keeps the cycle", pipe_reaches_eof(p[0], 300), false);
    close(keep);
    CHECK_EQ("the cycle is collected", pipe_reaches_eof(p[0], 3000), true);
    close(p[0]);
}

void test_netlink()
{
    int s = socket(kNetlink, SOCK_DGRAM, kUevent);
    CHECK_EQ("uevent socket", s >= 0, 1);
    struct {
        uint16_t family, pad;
        uint32_t pid, groups;
    } nl = {kNetlink, 0, 0, 1};
    CHECK_EQ("bind group 1", RAW(bind(s, (sockaddr *)&nl, sizeof nl)), 0);
    socklen_t l = sizeof nl;
    getsockname(s, (sockaddr *)&nl, &l);
    CHECK_EQ("port id", nl.pid, (uint32_t)getpid());
    CHECK_EQ("groups", nl.groups, 1);
    char buf[4096];
    CHECK_EQ("no uevent yet", RAW(recv(s, buf, sizeof buf, MSG_DONTWAIT)), -EAGAIN);
    // A uevent that root sends to the kernel goes out on group 1.
    int tx = socket(kNetlink, SOCK_DGRAM, kUevent);
    static const char ev[] = "add@/devices/virtual/test\0ACTION=add\0DEVPATH=/devices/virtual/test\0SUBSYSTEM=test";
    decltype(nl) kernel = {kNetlink, 0, 0, 0};
    CHECK_EQ("send a uevent", RAW(sendto(tx, ev, sizeof ev, 0, (sockaddr *)&kernel, sizeof kernel)), (long)sizeof ev);
    CHECK_EQ("the listener receives it", RAW(recv(s, buf, sizeof buf, MSG_DONTWAIT)), (long)sizeof ev);
    CHECK_EQ("the uevent text", memcmp(buf, ev, sizeof ev), 0);
    int rc = as_nobody([&] {
        return sendto(tx, ev, sizeof ev, 0, (sockaddr *)&kernel, sizeof kernel) >= 0 &&
                       recv(s, buf, sizeof buf, MSG_DONTWAIT) == -1 && errno == EAGAIN
                   ? 0
                   : 1;
    });
    CHECK_EQ("an unprivileged uevent is dropped", rc, 0);
    // A device's own event: writing "change" to its uevent file.
    int uf = open("/sys/class/mem/null/uevent", O_WRONLY);
    if (uf >= 0) {
        CHECK_EQ("synthetic change", RAW(write(uf, "change", 6)), 6);
        close(uf);
        long n = RAW(recv(s, buf, sizeof buf - 1, MSG_DONTWAIT));
        buf[n > 0 ? n : 0] = 0;
        CHECK_EQ("device uevent received", strncmp(buf, "change@/devices/virtual/mem/null", 32), 0);
        bool action = false;
        for (long off = 0; off < n; off += (long)strlen(buf + off) + 1)
            action = action || strcmp(buf + off, "ACTION=change") == 0;
        CHECK_EQ("device uevent ACTION", action, 1);
    } else {
        std::printf("SKIP device uevents: no /sys/class/mem/null/uevent\n");
    }
    close(tx);
    close(s);

    // Generic netlink: the controller's own family, then an acknowledgement.
    s = socket(kNetlink, SOCK_RAW, kGeneric);
    struct {
        uint32_t len;
        uint16_t type, flags;
        uint32_t seq, pid;
        uint8_t cmd, version;
        uint16_t reserved;
        uint16_t alen, atype;
        char name[8];
    } req = {sizeof req, 16, 0x1 | 0x4, 7, 0, 3, 1, 0, 4 + 7, 2, "nlctrl"};
    CHECK_EQ("send getfamily", RAW(send(s, &req, sizeof req, 0)), (long)sizeof req);
    long n = RAW(recv(s, buf, sizeof buf, 0));
    CHECK_EQ("family reply", n > 20, 1);
    uint16_t type;
    memcpy(&type, buf + 4, 2);
    CHECK_EQ("reply type", type, 16);
    bool has_id = false;
    for (long off = 20; off + 4 <= n;) {
        uint16_t alen, atype;
        memcpy(&alen, buf + off, 2);
        memcpy(&atype, buf + off + 2, 2);
        if (alen < 4)
            break;
        if (atype == 1) {
            uint16_t id;
            memcpy(&id, buf + off + 4, 2);
            has_id = id == 16;
        }
        off += (alen + 3) & ~3;
    }
    CHECK_EQ("nlctrl id 16", has_id, 1);
    n = RAW(recv(s, buf, sizeof buf, 0));
    CHECK_EQ("ack of 36 bytes", n, 36);
    memcpy(&type, buf + 4, 2);
    CHECK_EQ("ack type", type, 2);
    int32_t err;
    memcpy(&err, buf + 16, 4);
    CHECK_EQ("ack error 0", err, 0);
    // Two requests, the second claiming more than remains: one answer.
    char two[64] = {};
    memcpy(two, &req, sizeof req);
    uint32_t big = 200;
    memcpy(two + sizeof req, &req, 16);
    memcpy(two + sizeof req, &big, 4);
    send(s, two, sizeof req + 16, 0);
    CHECK_EQ("first answered", RAW(recv(s, buf, sizeof buf, 0)) > 20, 1);
    CHECK_EQ("first acked", RAW(recv(s, buf, sizeof buf, 0)), 36);
    CHECK_EQ("second ignored", RAW(recv(s, buf, sizeof buf, MSG_DONTWAIT)), -EAGAIN);
    close(s);
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    signal(SIGPIPE, on_sigpipe);
    std::printf("sockets: creation\n");
    test_creation();
    std::printf("sockets: options\n");
    test_options();
    std::printf("sockets: pairs\n");
    test_pairs();
    std::printf("sockets: names\n");
    test_names();
    std::printf("sockets: rights\n");
    test_rights();
    std::printf("sockets: collector\n");
    test_collector();
    std::printf("sockets: netlink\n");
    test_netlink();
    return check::finish();
}
