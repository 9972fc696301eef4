// Process costs from user space: fork+exec+wait of a small static program
// (this one, run with "child"), a null system call, and a signal round
// trip (kill to itself, handler, return). Prints one line per measure:
// "<name> <count> in <us> us".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

extern "C" long syscall(long number, ...);

namespace {

long long now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

volatile sig_atomic_t caught;
void on_usr1(int) { caught = caught + 1; }

void report(const char *name, long n, long long us) { std::printf("%s %ld in %lld us\n", name, n, us); }

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "child"))
        return 0;
    setvbuf(stdout, nullptr, _IONBF, 0);
    long forks = argc > 1 ? atol(argv[1]) : 200;
    long calls = argc > 2 ? atol(argv[2]) : 200000;
    long sigs = argc > 3 ? atol(argv[3]) : 20000;

    long long t0 = now_us();
    for (long i = 0; i < forks; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(argv[0], argv[0], "child", (char *)nullptr);
            _exit(127);
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || st != 0) {
            std::printf("proc bench: child failed with status %#x\n", st);
            return 1;
        }
    }
    report("fork-exec-wait", forks, now_us() - t0);

    t0 = now_us();
    for (long i = 0; i < calls; i++)
        syscall(20); // getpid, never cached
    report("null-syscall", calls, now_us() - t0);

    signal(SIGUSR1, on_usr1);
    pid_t me = getpid();
    t0 = now_us();
    for (long i = 0; i < sigs; i++)
        kill(me, SIGUSR1);
    report("signal-round-trip", sigs, now_us() - t0);
    if (caught != sigs) {
        std::printf("proc bench: %ld signals sent, %d caught\n", sigs, (int)caught);
        return 1;
    }
    return 0;
}
