// Two processes hand a token back and forth through two event counters,
// each waiting for its turn in epoll_wait. Prints
// "pingpong: N round trips in U us". The time comes from a timer
// descriptor's remaining time, so the program needs no clock call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void pass(int wait_ep, int from, int to, long rounds, bool first)
{
    epoll_event ev;
    uint64_t one = 1, got;
    for (long i = 0; i < rounds; i++) {
        if (first && write(to, &one, 8) != 8)
            _exit(2);
        if (epoll_wait(wait_ep, &ev, 1, -1) != 1 || read(from, &got, 8) != 8)
            _exit(3);
        if (!first && write(to, &one, 8) != 8)
            _exit(2);
    }
}

int watcher(int fd)
{
    int ep = epoll_create1(0);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return ep;
}

long long remaining_ns(int t)
{
    itimerspec cur;
    timerfd_gettime(t, &cur);
    return cur.it_value.tv_sec * 1000000000ll + cur.it_value.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    long rounds = argc > 1 ? atol(argv[1]) : 10000;
    if (rounds < 1 || rounds > 10000000) {
        std::printf("pingpong: bad round count\n");
        return 1;
    }
    int ping = eventfd(0, 0), pong = eventfd(0, 0);
    int clock = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec long_time = {};
    long_time.it_value.tv_sec = 100000;
    timerfd_settime(clock, 0, &long_time, nullptr);
    long long start = remaining_ns(clock);
    pid_t kid = fork();
    if (kid == 0) {
        pass(watcher(ping), ping, pong, rounds, false);
        _exit(0);
    }
    pass(watcher(pong), pong, ping, rounds, true);
    int status = 0;
    waitpid(kid, &status, 0);
    long long us = (start - remaining_ns(clock)) / 1000;
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        std::printf("pingpong: the partner failed (%#x)\n", status);
        return 1;
    }
    std::printf("pingpong: %ld round trips in %lld us\n", rounds, us);
    return 0;
}
