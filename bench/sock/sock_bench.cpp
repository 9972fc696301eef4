// Unix-socket figures from user space: round trips of one byte between two
// processes over a socketpair, bytes through a stream socketpair in 64 KiB
// writes, descriptors passed (SCM_RIGHTS) from one process to another, and
// method calls through the bus daemon to another process's echo method.
// Each step prints "sock: <step> <count> in <microseconds> us"; run.py
// runs it in the guest and under qemu-arm-static and compares.
//
//   sock_bench local <round trips> <MiB> <passes>
//   sock_bench qobi <socket> <object> <calls>
#include <qobi/libqobi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void fail(const char *what)
{
    std::printf("sock: failed %s: %s\n", what, strerror(errno));
    std::fflush(stdout);
    _exit(1);
}

void report(const char *step, long count, long long t0)
{
    std::printf("sock: %s %ld in %lld us\n", step, count, now_us() - t0);
    std::fflush(stdout);
}

bool full_io(int fd, void *buf, size_t len, bool out)
{
    char *p = (char *)buf;
    while (len) {
        ssize_t n = out ? write(fd, p, len) : read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void wait_child(pid_t pid, const char *what)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
        fail(what);
}

// One byte there and back, `n` times.
void round_trips(long n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        fail("socketpair");
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char c;
        for (long i = 0; i < n; i++)
            if (!full_io(sv[1], &c, 1, false) || !full_io(sv[1], &c, 1, true))
                _exit(1);
        _exit(0);
    }
    close(sv[1]);
    long long t0 = now_us();
    char c = 'x';
    for (long i = 0; i < n; i++)
        if (!full_io(sv[0], &c, 1, true) || !full_io(sv[0], &c, 1, false))
            fail("round trip");
    report("round-trips", n, t0);
    close(sv[0]);
    wait_child(pid, "round-trip peer");
}

// `mib` MiB from a child in 64 KiB writes; the count reported is KiB.
void stream(long mib)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        fail("socketpair");
    static char buf[65536];
    long long t0 = now_us();
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        memset(buf, 'b', sizeof buf);
        for (long i = 0; i < mib * 16; i++)
            if (!full_io(sv[1], buf, sizeof buf, true))
                _exit(1);
        _exit(0);
    }
    close(sv[1]);
    long long total = 0;
    for (;;) {
        ssize_t r = read(sv[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("stream read");
        if (r == 0)
            break;
        total += r;
    }
    if (total != (long long)mib << 20)
        fail("stream length");
    report("stream-kib", (long)(total >> 10), t0);
    close(sv[0]);
    wait_child(pid, "stream writer");
}

// A descriptor passed `n` times; the receiver closes each and answers one
// byte, so that no more than one is in flight.
void passes(long n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        fail("socketpair");
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        for (long i = 0; i < n; i++) {
            char c;
            alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
            iovec iov = {&c, 1};
            msghdr m = {};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            if (recvmsg(sv[1], &m, 0) != 1)
                _exit(1);
            cmsghdr *cm = CMSG_FIRSTHDR(&m);
            if (!cm || cm->cmsg_type != SCM_RIGHTS)
                _exit(2);
            int fd;
            memcpy(&fd, CMSG_DATA(cm), sizeof fd);
            close(fd);
            if (!full_io(sv[1], &c, 1, true))
                _exit(1);
        }
        _exit(0);
    }
    close(sv[1]);
    int p[2];
    if (pipe(p))
        fail("pipe");
    long long t0 = now_us();
    for (long i = 0; i < n; i++) {
        char c = 'p';
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        iovec iov = {&c, 1};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &p[0], sizeof(int));
        if (sendmsg(sv[0], &m, 0) != 1 || !full_io(sv[0], &c, 1, false))
            fail("descriptor pass");
    }
    report("fd-passes", n, t0);
    close(sv[0]);
    close(p[0]);
    close(p[1]);
    wait_child(pid, "descriptor receiver");
}

// Calls of the object's "echo" method; each answer is checked.
struct reply_check {
    bool ok;
};

void on_reply(qobi_request *req, int, blob_attr *msg)
{
    reply_check *r = (reply_check *)req->priv;
    enum { NAME, MAX };
    static const blobmsg_policy pol[MAX] = {{"name", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[MAX];
    blobmsg_parse(pol, MAX, tb, blob_data(msg), blob_len(msg));
    r->ok = tb[NAME] && strcmp(blobmsg_get_string(tb[NAME]), "bench") == 0;
}

void bus_calls(const char *sock, const char *object, long n)
{
    uloop_init();
    qobi_context *ctx = qobi_connect(sock);
    if (!ctx)
        fail("bus connect");
    uint32_t id;
    if (qobi_lookup_id(ctx, object, &id))
        fail("bus lookup");
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "name", "bench");
    long long t0 = now_us();
    for (long i = 0; i < n; i++) {
        reply_check r = {false};
        if (qobi_invoke(ctx, id, "echo", blob_buf_head(&b), on_reply, &r, 5000) || !r.ok)
            fail("bus call");
    }
    report("bus-calls", n, t0);
    blob_buf_free(&b);
    qobi_free(ctx);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "local") == 0) {
        round_trips(atol(argv[2]));
        stream(atol(argv[3]));
        passes(atol(argv[4]));
    } else if (argc == 5 && strcmp(argv[1], "qobi") == 0) {
        bus_calls(argv[2], argv[3], atol(argv[4]));
    } else {
        std::fprintf(stderr, "usage: sock_bench local ROUNDTRIPS MIB PASSES | qobi SOCKET OBJECT CALLS\n");
        return 2;
    }
    std::printf("sock: done\n");
    return 0;
}
