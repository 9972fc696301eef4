// TCP pacing on the loop-back device: a sender capped by
// SO_MAX_PACING_RATE at 1 MB/s moves 2 MiB in no less than the time its
// rate allows once the first window (ten segments) is out, and without
// stalling; the same transfer uncapped takes a fraction of that. Prints
// both times ("paced: %d ms, unpaced: %d ms").

#include "check.h"
#include "loopback.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Milliseconds from connect to the reader's answer after 2 MiB, sent at
// most at `rate` bytes per second (0: no cap); -1 on failure.
long transfer(int port, unsigned rate)
{
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = lo_port(port);
    if (bind(l, (sockaddr *)&a, sizeof a) || listen(l, 1))
        return -1;
    pid_t child = fork();
    if (child == 0) {
        int c = accept(l, nullptr, nullptr);
        char buf[65536];
        long got = 0;
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0)
            got += n;
        char done = got == 2L << 20 ? 'y' : 'n';
        (void)!write(c, &done, 1);
        _exit(0);
    }
    close(l);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rate)
        setsockopt(s, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
    long t0 = now_ms();
    if (connect(s, (sockaddr *)&a, sizeof a))
        return -1;
    std::vector<char> data(2 << 20, 'p');
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(s, data.data() + off, data.size() - off);
        if (n <= 0)
            return -1;
        off += (size_t)n;
    }
    shutdown(s, SHUT_WR);
    char done = 0;
    long ms = read(s, &done, 1) == 1 && done == 'y' ? now_ms() - t0 : -1;
    close(s);
    waitpid(child, nullptr, 0);
    return ms;
}

} // namespace

int main()
{
    long paced = transfer(7300, 1000000);
    long unpaced = transfer(7301, 0);
    std::printf("paced: %ld ms, unpaced: %ld ms\n", paced, unpaced);
    CHECK_EQ("paced transfer completes", paced >= 0, 1);
    CHECK_EQ("unpaced transfer completes", unpaced >= 0, 1);
    CHECK_EQ("paced no faster than its rate allows", paced >= 700, 1);
    CHECK_EQ("paced without stalls", paced < 20000, 1);
    CHECK_EQ("unpaced faster", unpaced < paced / 2, 1);
    return check::finish();
}
