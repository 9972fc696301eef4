// TCP rates for bench/tcp/run.py.
//   tcp_bench serve SINK CONN   a sink on port SINK (reads to the end, then
//                               answers the byte count as 8 bytes) and an
//                               accept-and-close service on port CONN
//   tcp_bench loop MB SECONDS   the same on 127.0.0.1 in one run: MB
//                               through the sink, then connect/close for
//                               SECONDS; prints "bulk MB/s" and "conn/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the monotonic clock, so a change of the wall clock during a run cannot distort a measured
// span. Only differences between two calls mean anything.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Port 0 lets the kernel pick a free port, which loop() then reads back with getsockname. The
// address stays zero, which is INADDR_ANY, so the socket accepts on every IPv4 interface and not
// only on loopback. A failure of bind or listen ends the process, so callers need not check the
// result.
int listen_on(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr *)&a, sizeof a) || listen(s, 128)) {
        std::perror("listen");
        std::exit(1);
    }
    return s;
}

// Serves one connection at a time. read() returns 0 once the peer has shut down its sending side,
// and the count then goes back over the direction that is still open, as 8 bytes in host byte
// order.
void sink(int l)
{
    static char buf[65536];
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0)
            continue;
        uint64_t n = 0;
        ssize_t r;
        while ((r = read(c, buf, sizeof buf)) > 0)
            n += (uint64_t)r;
        if (write(c, &n, sizeof n) != (ssize_t)sizeof n)
            std::perror("answer");
        close(c);
    }
}

void closer(int l)
{
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c >= 0)
            close(c);
    }
}

// The child runs fn on the inherited listening socket. It leaves through _exit, which does not
// flush stdio buffers copied from the parent.
pid_t spawn(void (*fn)(int), int l)
{
    pid_t p = fork();
    if (p == 0) {
        fn(l);
        _exit(0);
    }
    return p;
}

int connect_lo(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a)) {
        close(s);
        return -1;
    }
    return s;
}

int loop(long mb, double seconds)
{
    int ls = listen_on(0), lc = listen_on(0);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(ls, (sockaddr *)&a, &al);
    int sport = ntohs(a.sin_port);
    al = sizeof a;
    getsockname(lc, (sockaddr *)&a, &al);
    int cport = ntohs(a.sin_port);
    // Both sockets are already listening before the forks, so a connect that arrives before a
    // child reaches accept waits in the backlog instead of being refused.
    pid_t p1 = spawn(sink, ls), p2 = spawn(closer, lc);
    static char buf[65536];
    std::memset(buf, 0x5a, sizeof buf);
    int s = connect_lo(sport);
    if (s < 0) {
        std::perror("connect");
        return 1;
    }
    // The shift turns MB into bytes in units of 2^20: 3 gives 3145728, which is 48 full buffers.
    // After a short write the total can end slightly above the target, so later steps use sent and
    // not want.
    uint64_t want = (uint64_t)mb << 20, sent = 0, got = 0;
    double t0 = now();
    while (sent < want) {
        ssize_t w = write(s, buf, sizeof buf);
        if (w <= 0)
            break;
        sent += (uint64_t)w;
    }
    // The half-close gives the sink its end of input while leaving this side able to read. Without
    // it the sink would keep waiting for data and the read below would wait for the sink.
    shutdown(s, SHUT_WR);
    if (read(s, &got, sizeof got) != (ssize_t)sizeof got || got != sent)
        std::printf("sink counted %llu of %llu\n", (unsigned long long)got, (unsigned long long)sent);
    // The clock stops only after the sink's answer, so the rate covers delivery and not just
    // filling the socket buffers. For example, 64 MiB in 0.5 s gives 128.
    double bulk = (double)sent / (1 << 20) / (now() - t0);
    close(s);
    long conns = 0;
    t0 = now();
    while (now() - t0 < seconds) {
        int c = connect_lo(cport);
        if (c < 0)
            break;
        char b;
        (void)!read(c, &b, 1); // the server's close
        // Closing only after the server's end of stream makes each counted round include the
        // accept and close in the child.
        close(c);
        conns++;
    }
    double rate = conns / (now() - t0);
    // Both children loop forever, so they have to be killed; waitpid then reaps them.
    kill(p1, SIGKILL);
    kill(p2, SIGKILL);
    waitpid(p1, nullptr, 0);
    waitpid(p2, nullptr, 0);
    std::printf("bulk MB/s %.2f (%llu bytes)\n", bulk, (unsigned long long)sent);
    std::printf("conn/s %.1f (%ld)\n", rate, conns);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !std::strcmp(argv[1], "serve")) {
        int ls = listen_on(std::atoi(argv[2])), lc = listen_on(std::atoi(argv[3]));
        // The sink runs in a child while this process itself stays in closer(), so both ports are
        // served at once.
        spawn(sink, ls);
        closer(lc);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "loop"))
        return loop(std::atol(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: tcp_bench serve SINK CONN | loop MB SECONDS\n");
    return 2;
}
