// File calls from a user program: memory files with their seals, O_TMPFILE
// on tmpfs with linkat naming it later, and splice, tee and vmsplice between
// pipes, files and sockets (offsets, positions, round trips and errors); and
// the stack's place after exec as randomize_va_space sets it.
// Prints "N passed, N failed".
#include "check.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <set>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const dir = "/tmp/kt";

std::string read_all(int fd, size_t max = 65536)
{
    std::string out;
    char buf[4096];
    while (out.size() < max) {
        ssize_t n = read(fd, buf, sizeof buf < max - out.size() ? sizeof buf : max - out.size());
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string link_of(int fd)
{
    char path[64], buf[256] = {};
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

bool maps_contain(const char *what)
{
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return false;
    std::string s = read_all(fd, 1 << 20);
    close(fd);
    return s.find(what) != std::string::npos;
}

void memfd_seals()
{
    int fd = memfd_create("kleft", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    CHECK_EQ("memfd_create", fd >= 0, 1);
    CHECK_EQ("close-on-exec", fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    CHECK_EQ("no seals yet", RAW(fcntl(fd, F_GET_SEALS)), 0);
    CHECK_EQ("its name in /proc", link_of(fd) == "/memfd:kleft (deleted)", 1);
    std::string data(8192, 'a');
    CHECK_EQ("write", RAW(write(fd, data.data(), data.size())), 8192);
    struct stat st;
    fstat(fd, &st);
    CHECK_EQ("a regular file of 8192 bytes", S_ISREG(st.st_mode) && st.st_size == 8192, 1);
    char *m = (char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("shared writable map", m != MAP_FAILED, 1);
    CHECK_EQ("its name in maps", maps_contain("/memfd:kleft"), 1);
    CHECK_EQ("write seal waits for no writable map", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE)), -EBUSY);
    munmap(m, 8192);
    CHECK_EQ("shrink seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK)), 0);
    CHECK_EQ("shrinking refused", RAW(ftruncate(fd, 4096)), -EPERM);
    CHECK_EQ("growing allowed", RAW(ftruncate(fd, 16384)), 0);
    CHECK_EQ("grow seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW)), 0);
    CHECK_EQ("growing refused", RAW(ftruncate(fd, 32768)), -EPERM);
    CHECK_EQ("same size allowed", RAW(ftruncate(fd, 16384)), 0);
    CHECK_EQ("write past the end refused", RAW(pwrite(fd, "x", 1, 16384)), -EPERM);
    CHECK_EQ("write inside allowed", RAW(pwrite(fd, "x", 1, 100)), 1);
    CHECK_EQ("write seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE)), 0);
    CHECK_EQ("write refused", RAW(pwrite(fd, "y", 1, 0)), -EPERM);
    void *w = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("shared writable map refused", w == MAP_FAILED ? -errno : 0, -EPERM);
    char *r = (char *)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    CHECK_EQ("shared read-only map", r != MAP_FAILED && r[100] == 'x', 1);
    CHECK_EQ("made writable refused", RAW(mprotect(r, 4096, PROT_READ | PROT_WRITE)), -EACCES);
    munmap(r, 4096);
    char *p = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK_EQ("private writable map", p != MAP_FAILED, 1);
    if (p != MAP_FAILED) {
        p[0] = 'z';
        char c = 0;
        pread(fd, &c, 1, 0);
        CHECK_EQ("private writes stay private", c, 'a');
        munmap(p, 4096);
    }
    CHECK_EQ("seals so far", RAW(fcntl(fd, F_GET_SEALS)), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    // Opened again through /proc, read-only: the same file, but no sealer.
    char procpath[64];
    snprintf(procpath, sizeof procpath, "/proc/self/fd/%d", fd);
    int ro = open(procpath, O_RDONLY);
    CHECK_EQ("reopened through /proc", ro >= 0 && RAW(fcntl(ro, F_GET_SEALS)) == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
             1);
    CHECK_EQ("a reader may not seal", RAW(fcntl(ro, F_ADD_SEALS, F_SEAL_SEAL)), -EPERM);
    close(ro);
    CHECK_EQ("seal seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL)), 0);
    CHECK_EQ("no seal after the seal seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE)), -EPERM);
    close(fd);

    fd = memfd_create("plain", 0);
    CHECK_EQ("without sealing: sealed against seals", RAW(fcntl(fd, F_GET_SEALS)), F_SEAL_SEAL);
    CHECK_EQ("without sealing: no seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK)), -EPERM);
    CHECK_EQ("without close-on-exec", fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    fd = memfd_create("future", MFD_ALLOW_SEALING);
    ftruncate(fd, 4096);
    m = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("unknown seal bit", RAW(fcntl(fd, F_ADD_SEALS, 0x40)), -EINVAL);
    CHECK_EQ("future-write seal with a map", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE)), 0);
    if (m != MAP_FAILED) {
        m[0] = 'm';
        char c = 0;
        pread(fd, &c, 1, 0);
        CHECK_EQ("the older map still writes", c, 'm');
        munmap(m, 4096);
    }
    CHECK_EQ("future-write: write refused", RAW(write(fd, "q", 1)), -EPERM);
    w = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("future-write: new writable map refused", w == MAP_FAILED ? -errno : 0, -EPERM);
    close(fd);

    std::string name249(249, 'n'), name250(250, 'n');
    fd = memfd_create(name249.c_str(), 0);
    CHECK_EQ("249-byte name", fd >= 0, 1);
    close(fd);
    CHECK_EQ("250-byte name", RAW(memfd_create(name250.c_str(), 0)), -EINVAL);
    CHECK_EQ("unknown flag", RAW(memfd_create("x", 0x100)), -EINVAL);
    CHECK_EQ("name fault", RAW(syscall(NR_memfd_create, 16, 0)), -EFAULT);
    int pp[2];
    pipe(pp);
    CHECK_EQ("seals of a pipe", RAW(fcntl(pp[0], F_GET_SEALS)), -EINVAL);
    close(pp[0]);
    close(pp[1]);
}

void tmpfile_calls()
{
    int fd = open(dir, O_TMPFILE | O_RDWR, 0640);
    CHECK_EQ("O_TMPFILE on tmpfs", fd >= 0, 1);
    CHECK_EQ("write", RAW(write(fd, "hello", 5)), 5);
    struct stat st;
    fstat(fd, &st);
    CHECK_EQ("no link, regular, its mode", st.st_nlink == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0640, 1);
    DIR *d = opendir(dir);
    int entries = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            entries++;
    if (d)
        closedir(d);
    CHECK_EQ("not in the directory", entries, 0);
    CHECK_EQ("named by linkat", RAW(linkat(fd, "", AT_FDCWD, "/tmp/kt/named", AT_EMPTY_PATH)), 0);
    CHECK_EQ("one link now", stat("/tmp/kt/named", &st) == 0 && st.st_nlink == 1, 1);
    int r = open("/tmp/kt/named", O_RDONLY);
    CHECK_EQ("its data under the name", read_all(r) == "hello", 1);
    close(r);
    close(fd);
    CHECK_EQ("kept after close", stat("/tmp/kt/named", &st) == 0 && st.st_size == 5, 1);

    // Named through its /proc link, as programs without privileges do.
    fd = open(dir, O_TMPFILE | O_RDWR, 0600);
    write(fd, "viaproc", 7);
    std::string l = link_of(fd);
    CHECK_EQ("its /proc link", l.rfind("/tmp/kt/#", 0) == 0 && l.size() > 19 && l.substr(l.size() - 10) == " (deleted)",
             1);
    char procpath[64];
    snprintf(procpath, sizeof procpath, "/proc/self/fd/%d", fd);
    CHECK_EQ("named through /proc", RAW(linkat(AT_FDCWD, procpath, AT_FDCWD, "/tmp/kt/viaproc", AT_SYMLINK_FOLLOW)), 0);
    close(fd);
    r = open("/tmp/kt/viaproc", O_RDONLY);
    CHECK_EQ("its data under that name", read_all(r) == "viaproc", 1);
    close(r);
    unlink("/tmp/kt/viaproc");

    fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    CHECK_EQ("O_EXCL file", fd >= 0, 1);
    CHECK_EQ("O_EXCL file cannot be named", RAW(linkat(fd, "", AT_FDCWD, "/tmp/kt/excl", AT_EMPTY_PATH)), -ENOENT);
    close(fd);
    fd = open("/tmp/kt/gone", O_CREAT | O_RDWR, 0600);
    unlink("/tmp/kt/gone");
    CHECK_EQ("an unlinked file cannot be named", RAW(linkat(fd, "", AT_FDCWD, "/tmp/kt/gone2", AT_EMPTY_PATH)),
             -ENOENT);
    close(fd);
    CHECK_EQ("read-only O_TMPFILE", RAW(open(dir, O_TMPFILE | O_RDONLY, 0600)), -EINVAL);
    CHECK_EQ("without O_DIRECTORY", RAW(syscall(NR_openat, AT_FDCWD, dir, 0x400000 | O_RDWR, 0600)), -EINVAL);
    CHECK_EQ("a file is no directory", RAW(open("/tmp/kt/named", O_TMPFILE | O_RDWR, 0600)), -ENOTDIR);
    CHECK_EQ("file system without it", RAW(open("/proc", O_TMPFILE | O_RDWR, 0600)), -EOPNOTSUPP);
    unlink("/tmp/kt/named");
}

// A file in the test directory with `content`; open read-write.
int make_file(const char *name, const std::string &content)
{
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0600);
    write(fd, content.data(), content.size());
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string pread_str(int fd, size_t n, off_t off)
{
    std::string s(n, 0);
    ssize_t got = pread(fd, s.data(), n, off);
    return got < 0 ? "" : s.substr(0, (size_t)got);
}

void splice_calls()
{
    std::string data;
    for (int i = 0; i < 20000; i++)
        data += (char)('a' + i % 26);
    int f = make_file("/tmp/kt/data", data);
    int p[2];
    pipe(p);

    loff_t off = 3;
    CHECK_EQ("file to pipe at an offset", RAW(splice(f, &off, p[1], nullptr, 100, 0)), 100);
    CHECK_EQ("offset advanced", off, 103);
    CHECK_EQ("file position kept", lseek(f, 0, SEEK_CUR), 0);
    CHECK_EQ("the bytes", read_all(p[0], 100) == data.substr(3, 100), 1);
    CHECK_EQ("file to pipe at the position", RAW(splice(f, nullptr, p[1], nullptr, 5000, 0)), 5000);
    CHECK_EQ("position advanced", lseek(f, 0, SEEK_CUR), 5000);
    CHECK_EQ("those bytes", read_all(p[0], 5000) == data.substr(0, 5000), 1);

    int g = make_file("/tmp/kt/out", "");
    write(p[1], "abcdef", 6);
    off = 10;
    CHECK_EQ("pipe to file at an offset", RAW(splice(p[0], nullptr, g, &off, 6, 0)), 6);
    CHECK_EQ("output offset advanced", off, 16);
    CHECK_EQ("written there", pread_str(g, 6, 10) == "abcdef", 1);
    struct stat st;
    fstat(g, &st);
    CHECK_EQ("output size", st.st_size, 16);
    write(p[1], "0123456789", 10);
    CHECK_EQ("pipe to file, part of it", RAW(splice(p[0], nullptr, g, nullptr, 4, 0)), 4);
    CHECK_EQ("at the output's position", pread_str(g, 4, 0) == "0123", 1);
    CHECK_EQ("output position advanced", lseek(g, 0, SEEK_CUR), 4);
    CHECK_EQ("the rest stays in the pipe", read_all(p[0], 6) == "456789", 1);

    // A round trip of the whole file through the pipe.
    int h = make_file("/tmp/kt/copy", "");
    lseek(f, 0, SEEK_SET);
    long moved = 0;
    for (;;) {
        long in = RAW(splice(f, nullptr, p[1], nullptr, 7000, 0));
        if (in <= 0)
            break;
        long left = in;
        while (left > 0) {
            long out = RAW(splice(p[0], nullptr, h, nullptr, (size_t)left, 0));
            if (out <= 0)
                break;
            left -= out;
            moved += out;
        }
    }
    CHECK_EQ("round trip length", moved, (long)data.size());
    CHECK_EQ("round trip content", pread_str(h, data.size() + 1, 0) == data, 1);

    // Pipe to pipe and tee.
    int q[2];
    pipe(q);
    write(p[1], "pipe-to-pipe", 12);
    CHECK_EQ("pipe to pipe, part", RAW(splice(p[0], nullptr, q[1], nullptr, 4, 0)), 4);
    CHECK_EQ("moved", read_all(q[0], 4) == "pipe", 1);
    CHECK_EQ("pipe to pipe, the rest", RAW(splice(p[0], nullptr, q[1], nullptr, 100, 0)), 8);
    CHECK_EQ("moved whole", read_all(q[0], 8) == "-to-pipe", 1);
    write(p[1], "teedata", 7);
    CHECK_EQ("tee", RAW(tee(p[0], q[1], 100, 0)), 7);
    CHECK_EQ("copied", read_all(q[0], 7) == "teedata", 1);
    CHECK_EQ("and left in place", read_all(p[0], 7) == "teedata", 1);

    // Sockets.
    int s[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    write(s[1], "sock", 4);
    CHECK_EQ("socket to pipe", RAW(splice(s[0], nullptr, p[1], nullptr, 4, 0)), 4);
    CHECK_EQ("pipe to socket", RAW(splice(p[0], nullptr, s[1], nullptr, 4, 0)), 4);
    CHECK_EQ("through both", read_all(s[0], 4) == "sock", 1);

    // vmsplice.
    char a[] = "ab", b[] = "cd";
    iovec iov[2] = {{a, 2}, {b, 2}};
    CHECK_EQ("vmsplice into a pipe", RAW(vmsplice(p[1], iov, 2, 0)), 4);
    char out1[2], out2[2];
    iovec oiov[2] = {{out1, 2}, {out2, 2}};
    CHECK_EQ("vmsplice out of a pipe", RAW(vmsplice(p[0], oiov, 2, 0)), 4);
    CHECK_EQ("its bytes", !memcmp(out1, "ab", 2) && !memcmp(out2, "cd", 2), 1);
    CHECK_EQ("vmsplice on a file", RAW(vmsplice(f, iov, 2, 0)), -EBADF);

    // Errors.
    loff_t zero = 0;
    CHECK_EQ("file to file", RAW(splice(f, nullptr, g, nullptr, 10, 0)), -EINVAL);
    CHECK_EQ("offset on the pipe side", RAW(splice(p[0], &zero, g, nullptr, 10, SPLICE_F_NONBLOCK)), -ESPIPE);
    CHECK_EQ("pipe to itself", RAW(splice(p[0], nullptr, p[1], nullptr, 10, 0)), -EINVAL);
    CHECK_EQ("tee with a file", RAW(tee(f, p[1], 10, 0)), -EINVAL);
    CHECK_EQ("unknown flag", RAW(splice(f, nullptr, p[1], nullptr, 10, 0x100)), -EINVAL);
    CHECK_EQ("bad descriptor", RAW(splice(999, nullptr, p[1], nullptr, 10, 0)), -EBADF);
    CHECK_EQ("zero length", RAW(splice(f, nullptr, p[1], nullptr, 0, 0)), 0);
    CHECK_EQ("empty pipe, no waiting", RAW(splice(p[0], nullptr, g, nullptr, 10, SPLICE_F_NONBLOCK)), -EAGAIN);
    CHECK_EQ("empty pipe, no waiting (tee)", RAW(tee(p[0], q[1], 10, SPLICE_F_NONBLOCK)), -EAGAIN);
    int ap = open("/tmp/kt/out", O_WRONLY | O_APPEND);
    write(p[1], "zz", 2);
    CHECK_EQ("to an appending file", RAW(splice(p[0], nullptr, ap, nullptr, 2, 0)), -EINVAL);
    read_all(p[0], 2);
    close(ap);
    int ro = open("/tmp/kt/out", O_RDONLY);
    write(p[1], "zz", 2);
    CHECK_EQ("to a read-only descriptor", RAW(splice(p[0], nullptr, ro, nullptr, 2, 0)), -EBADF);
    read_all(p[0], 2);
    close(ro);
    close(p[1]);
    CHECK_EQ("no writer left", RAW(splice(p[0], nullptr, g, nullptr, 10, 0)), 0);
    int r2[2];
    pipe(r2);
    close(r2[0]);
    signal(SIGPIPE, SIG_IGN);
    CHECK_EQ("no reader left", RAW(splice(f, &zero, r2[1], nullptr, 10, 0)), -EPIPE);
    close(r2[1]);
    close(p[0]);
    close(q[0]);
    close(q[1]);
    close(s[0]);
    close(s[1]);
    close(f);
    close(g);
    close(h);
}

// The page of a local variable in a freshly executed copy of this program.
unsigned long stack_page(const char *self)
{
    int p[2];
    if (pipe(p))
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl(self, self, "--stack", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    std::string out = read_all(p[0], 64);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return strtoul(out.c_str(), nullptr, 16) >> 12;
}

bool write_sysctl(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, value, strlen(value)) == (ssize_t)strlen(value);
    close(fd);
    return ok;
}

void stack_placement(const char *self)
{
    std::set<unsigned long> pages;
    for (int i = 0; i < 6; i++)
        pages.insert(stack_page(self));
    // 2048 places: six equal ones would be chance of 2^-55.
    CHECK_EQ("the stack's place varies", pages.size() >= 2 && !pages.count(0), 1);
    // A personality asking for a fixed layout keeps it in place.
    int old = personality(0xffffffff);
    personality(old | ADDR_NO_RANDOMIZE);
    pages.clear();
    for (int i = 0; i < 3; i++)
        pages.insert(stack_page(self));
    personality(old);
    CHECK_EQ("fixed by the personality", pages.size(), 1);
    utsname u;
    if (uname(&u) || strcmp(u.sysname, "Kavro"))
        return; // the setting is the machine's own: only changed on ours
    CHECK_EQ("randomisation off", write_sysctl("/proc/sys/kernel/randomize_va_space", "0"), 1);
    pages.clear();
    for (int i = 0; i < 3; i++)
        pages.insert(stack_page(self));
    CHECK_EQ("the stack stays in place", pages.size(), 1);
    write_sysctl("/proc/sys/kernel/randomize_va_space", "2");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--stack")) {
        int local = 0;
        std::printf("%lx", (unsigned long)&local);
        return local;
    }
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mkdir(dir, 0755);
    bool mounted = mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0;
    if (!mounted)
        std::printf("note: no tmpfs mount on %s (errno %d)\n", dir, errno);
    umask(022);
    memfd_seals();
    tmpfile_calls();
    splice_calls();
    stack_placement(argv[0]);
    if (mounted)
        umount2(dir, MNT_DETACH);
    rmdir(dir);
    return check::finish();
}
