// Pty throughput from a user program: raw bytes from the master to a raw
// slave (MB/s), and canonical lines from the master to a canonical slave
// without echo (lines/s). A child writes, the parent reads and times.
// Prints "pty raw MB/s <x>" and "pty canonical lines/s <y>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/kavro/ioctls.h>
#include <uapi/kavro/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool open_pair(int *master, int *slave, bool canonical)
{
    *master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (*master < 0)
        return false;
    int zero = 0;
    unsigned int n = 0;
    if (ioctl(*master, TIOCSPTLCK, &zero) || ioctl(*master, TIOCGPTN, &n))
        return false;
    char name[32];
    std::snprintf(name, sizeof name, "/dev/pts/%u", n);
    *slave = open(name, O_RDWR | O_NOCTTY);
    if (*slave < 0)
        return false;
    termios t;
    ioctl(*slave, TCGETS, &t);
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    if (!canonical) {
        t.c_lflag &= ~ICANON;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    return ioctl(*slave, TCSETS, &t) == 0;
}

// The child writes count chunks of size bytes to the master.
pid_t writer(int master, const char *chunk, size_t size, long count)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (long i = 0; i < count; i++) {
            size_t done = 0;
            while (done < size) {
                ssize_t w = write(master, chunk + done, size - done);
                if (w <= 0)
                    _exit(1);
                done += (size_t)w;
            }
        }
        _exit(0);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    long mbytes = argc > 1 ? std::atol(argv[1]) : 4;
    long lines = argc > 2 ? std::atol(argv[2]) : 20000;
    int m, s;
    if (!open_pair(&m, &s, false)) {
        std::printf("pty bench: no pty\n");
        return 1;
    }
    static char chunk[4096];
    std::memset(chunk, 'x', sizeof chunk);
    long total = mbytes * 1024 * 1024;
    double t0 = now();
    pid_t w = writer(m, chunk, sizeof chunk, total / (long)sizeof chunk);
    static char buf[8192];
    long got = 0;
    while (got < total) {
        ssize_t r = read(s, buf, sizeof buf);
        if (r <= 0)
            break;
        got += r;
    }
    double t1 = now();
    waitpid(w, nullptr, 0);
    std::printf("pty raw MB/s %.2f\n", (double)got / (1024.0 * 1024.0) / (t1 - t0));
    close(s);
    close(m);

    if (!open_pair(&m, &s, true))
        return 1;
    const char line[] = "a line of forty bytes for the benchmark\n";
    t0 = now();
    w = writer(m, line, sizeof line - 1, lines);
    long n = 0;
    while (n < lines) {
        ssize_t r = read(s, buf, sizeof buf);
        if (r <= 0)
            break;
        n++;
    }
    t1 = now();
    waitpid(w, nullptr, 0);
    std::printf("pty canonical lines/s %.0f\n", (double)n / (t1 - t0));
    close(s);
    close(m);
    return 0;
}
