// UDP round trips for bench/ipv4/run.py:
//
//   ipv4_bench echo PORT                 answers every datagram to PORT with
//                                        itself, until killed
//   ipv4_bench rtt ADDR PORT SECONDS     64-byte datagrams to ADDR:PORT, one
//                                        at a time, each waiting for its echo
//
// "rtt" prints "rtt round-trips/s N (sent N, lost N)".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int echo(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) < 0) {
        std::perror("echo: bind");
        return 1;
    }
    std::printf("echo ready %d\n", port);
    std::fflush(stdout);
    char buf[2048];
    for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, (sockaddr *)&from, &len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("echo: recvfrom");
            return 1;
        }
        sendto(s, buf, (size_t)n, 0, (sockaddr *)&from, len);
    }
}

int rtt(const char *addr, int port, int seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    if (s < 0 || inet_pton(AF_INET, addr, &to.sin_addr) != 1 || connect(s, (sockaddr *)&to, sizeof to) < 0) {
        std::perror("rtt: connect");
        return 1;
    }
    // A lost datagram costs at most this long.
    timeval tv = {0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char out[64], in[128];
    std::memset(out, 'q', sizeof out);
    long sent = 0, done = 0;
    double start = now(), end = start + seconds;
    while (now() < end) {
        std::memcpy(out, &sent, sizeof sent);
        sent++;
        if (send(s, out, sizeof out, 0) != (ssize_t)sizeof out)
            continue;
        // Answers to earlier (timed-out) datagrams are skipped.
        for (;;) {
            ssize_t n = recv(s, in, sizeof in, 0);
            if (n < 0)
                break;
            long seq;
            std::memcpy(&seq, in, sizeof seq);
            if (n == (ssize_t)sizeof out && seq == sent - 1) {
                done++;
                break;
            }
        }
    }
    double took = now() - start;
    std::printf("rtt round-trips/s %ld (sent %ld, lost %ld)\n", (long)(done / took), sent, sent - done);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !std::strcmp(argv[1], "echo"))
        return echo(std::atoi(argv[2]));
    if (argc == 5 && !std::strcmp(argv[1], "rtt"))
        return rtt(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: ipv4_bench echo PORT | rtt ADDR PORT SECONDS\n");
    return 2;
}
