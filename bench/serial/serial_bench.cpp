// Bytes to the serial console from a program on the kernel: a start line,
// `count` bytes 'x' in 4 KiB writes to /dev/ttyAMA0 (standard output when
// the node is missing), an end line once the output has drained. The
// host times the bytes between the two lines as it receives them
// (bench/serial/run.py); the program prints its own time after the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool put(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? atol(argv[1]) : 1 << 20;
    int fd = open("/dev/ttyAMA0", O_WRONLY | O_NOCTTY);
    if (fd < 0)
        fd = 1;
    static char buf[4096];
    memset(buf, 'x', sizeof buf);
    const char start[] = "serial: start\r\n", end[] = "\r\nserial: end\r\n";
    if (!put(fd, start, sizeof start - 1))
        return 1;
    long long t0 = now_us();
    for (long left = count; left > 0; left -= (long)sizeof buf)
        if (!put(fd, buf, left < (long)sizeof buf ? (size_t)left : sizeof buf))
            return 1;
    tcdrain(fd);
    long long t = now_us() - t0;
    put(fd, end, sizeof end - 1);
    char line[96];
    int n = snprintf(line, sizeof line, "serial: wrote %ld in %lld us\r\n", count, t);
    put(fd, line, (size_t)n);
    return 0;
}
