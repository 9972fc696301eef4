// A tiny table-test helper for the static test programs: each check
// prints a line on failure; the program ends with "N passed, N failed".
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace check {
inline int passed, failed;
// Unbuffered, so that what was printed survives a test that hangs or
// kills the program, and no fork copies pending output.
inline const int unbuffered_ = std::setvbuf(stdout, nullptr, _IONBF, 0);
inline void report(const char *what, bool ok, long got, long want)
{
    if (ok) {
        passed++;
        return;
    }
    failed++;
    std::printf("FAIL %s: got %ld (errno %d), want %ld\n", what, got, errno, want);
}
inline int finish()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
} // namespace check

#define CHECK_EQ(what, got, want)                                                                                      \
    do {                                                                                                               \
        long g_ = (long)(got), w_ = (long)(want);                                                                      \
        check::report(what, g_ == w_, g_, w_);                                                                         \
    } while (0)

namespace check {
// Writes value to the file at path in one write (a setting): whether all
// of it was taken.
inline bool write_text(const char *path, const char *value)
{
    int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, value, std::strlen(value)) == (ssize_t)std::strlen(value);
    ::close(fd);
    return ok;
}
} // namespace check

// A raw call's result as -errno. The call runs once: a second run of a
// successful fork would fork again, in the parent and in the child.
inline long raw_result(long r) { return r == -1 ? -(long)errno : r; }
#define RAW(expr) raw_result((long)(expr))

// The system-call numbers, from the kernel's own table.
enum {
#define SYSCALL(nr, name) NR_##name = nr,
#define SYSCALL_NI(nr, name)
#include <kavro/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NI
};
