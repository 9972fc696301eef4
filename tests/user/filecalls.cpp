// File calls from a user program: memory files with their seals, O_TMPFILE
// on tmpfs with linkat naming it later, and splice, tee and vmsplice between
// pipes, files and sockets (offsets, positions, round trips and errors);
// msync on shared file mappings; the descriptor-based mount calls; and the
// stack's, mmap base's and heap's places after exec as randomize_va_space
// and the personality set them.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const dir = "/tmp/kt";

// Reads until end of file, an error or max bytes, and returns what it has by then. A pipe whose
// write end is still open has no end of file, so callers reading one pass exactly the number of
// bytes waiting in it; a larger max would block the program.
std::string read_all(int fd, size_t max = 65536)
{
    std::string out;
    char buf[4096];
    while (out.size() < max) {
        // The request is cut to the room left, so bytes beyond max stay in the pipe or file: with
        // max 5000 the first read asks for 4096 and the next for 904 at most.
        ssize_t n = read(fd, buf, sizeof buf < max - out.size() ? sizeof buf : max - out.size());
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, which matches none of the names looked for.
std::string link_of(int fd)
{
    char path[64], buf[256] = {};
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

// The table is read up to 1 MiB, well above read_all's default, so that a late line is still
// found. If it cannot be opened the answer is false.
bool maps_contain(const char *what)
{
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return false;
    std::string s = read_all(fd, 1 << 20);
    close(fd);
    return s.find(what) != std::string::npos;
}

// Seals can be added but not taken away, so the order of the steps is the test: each operation is
// tried while still allowed, then its seal is set, then the refusal is checked. The fresh files
// further down start again without those seals.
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
    // The mapping m must still exist here, as it is what makes the seal fail with EBUSY. It is
    // unmapped next, so that the same seal can succeed later on.
    CHECK_EQ("write seal waits for no writable map", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE)), -EBUSY);
    munmap(m, 8192);
    CHECK_EQ("shrink seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK)), 0);
    CHECK_EQ("shrinking refused", RAW(ftruncate(fd, 4096)), -EPERM);
    CHECK_EQ("growing allowed", RAW(ftruncate(fd, 16384)), 0);
    CHECK_EQ("grow seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW)), 0);
    CHECK_EQ("growing refused", RAW(ftruncate(fd, 32768)), -EPERM);
    CHECK_EQ("same size allowed", RAW(ftruncate(fd, 16384)), 0);
    // The file is 16384 bytes long now, so one byte at offset 16384 would make it grow, which the
    // grow seal forbids. Offset 100 lies inside and needs no growth; the 'x' put there is looked
    // for again through the read-only mapping.
    CHECK_EQ("write past the end refused", RAW(pwrite(fd, "x", 1, 16384)), -EPERM);
    CHECK_EQ("write inside allowed", RAW(pwrite(fd, "x", 1, 100)), 1);
    CHECK_EQ("write seal", RAW(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE)), 0);
    CHECK_EQ("write refused", RAW(pwrite(fd, "y", 1, 0)), -EPERM);
    void *w = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap returns a pointer and not a count, so its error is taken from errno by hand here.
    CHECK_EQ("shared writable map refused", w == MAP_FAILED ? -errno : 0, -EPERM);
    char *r = (char *)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    CHECK_EQ("shared read-only map", r != MAP_FAILED && r[100] == 'x', 1);
    // A shared mapping of a write-sealed file may not gain write permission later either. The
    // refusal is about the mapping's rights, hence EACCES and not the EPERM that mmap gave.
    CHECK_EQ("made writable refused", RAW(mprotect(r, 4096, PROT_READ | PROT_WRITE)), -EACCES);
    munmap(r, 4096);
    // Copy-on-write leaves the file alone, so the write seal does not stand in the way. Byte 0 is
    // still 'a' because the write of "y" above was refused.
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
    // Seals belong to the file and show through any descriptor of it, but adding one takes a
    // descriptor open for writing.
    int ro = open(procpath, O_RDONLY);
    CHECK_EQ("reopened through /proc", ro >= 0 && RAW(fcntl(ro, F_GET_SEALS)) == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
             1);
    CHECK_EQ("a reader may not seal", RAW(fcntl(ro, F_ADD_SEALS, F_SEAL_SEAL)), -EPERM);
    close(ro);
    // This seal closes the set for good, so it has to come after every other seal that is expected
    // to succeed on this file.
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
    // This mapping has to be older than the seal: the future-write seal lets existing writable
    // mappings go on and refuses only write calls and new shared writable mappings. With
    // F_SEAL_WRITE the same mapping would give EBUSY.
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

    // The kernel puts "memfd:" before the name and keeps the whole within 255 bytes: 6 + 249 = 255
    // fits, 6 + 250 = 256 does not.
    std::string name249(249, 'n'), name250(250, 'n');
    fd = memfd_create(name249.c_str(), 0);
    CHECK_EQ("249-byte name", fd >= 0, 1);
    close(fd);
    CHECK_EQ("250-byte name", RAW(memfd_create(name250.c_str(), 0)), -EINVAL);
    CHECK_EQ("unknown flag", RAW(memfd_create("x", 0x100)), -EINVAL);
    // The raw call passes 16 as the name's address, in the unmapped first page, so the kernel's
    // own copy of the string has to fail.
    CHECK_EQ("name fault", RAW(syscall(NR_memfd_create, 16, 0)), -EFAULT);
    int pp[2];
    pipe(pp);
    CHECK_EQ("seals of a pipe", RAW(fcntl(pp[0], F_GET_SEALS)), -EINVAL);
    close(pp[0]);
    close(pp[1]);
}

// Follows files without a name: one named through its descriptor, one through /proc, and those
// that may not be named at all. The directory has to be empty at the start, and /tmp/kt/named
// stays until the end because a later check needs an ordinary file.
void tmpfile_calls()
{
    // The mode passes through the umask of 022 that main sets: 0640 has no bit in common with 022,
    // so it arrives unchanged.
    int fd = open(dir, O_TMPFILE | O_RDWR, 0640);
    CHECK_EQ("O_TMPFILE on tmpfs", fd >= 0, 1);
    CHECK_EQ("write", RAW(write(fd, "hello", 5)), 5);
    struct stat st;
    fstat(fd, &st);
    CHECK_EQ("no link, regular, its mode", st.st_nlink == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0640, 1);
    DIR *d = opendir(dir);
    int entries = 0;
    // If the directory could not be opened, the loop ends at its first test and the count stays 0.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            entries++;
    if (d)
        closedir(d);
    CHECK_EQ("not in the directory", entries, 0);
    // With AT_EMPTY_PATH the empty source path means the descriptor itself. The link count goes
    // from 0 to 1, and from then on the file outlives its descriptor.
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
    // The prefix has 9 characters and " (deleted)" has 10, so a length above 19 means that at
    // least one character stands between them.
    CHECK_EQ("its /proc link", l.rfind("/tmp/kt/#", 0) == 0 && l.size() > 19 && l.substr(l.size() - 10) == " (deleted)",
             1);
    char procpath[64];
    snprintf(procpath, sizeof procpath, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc link to the open file; without it the
    // link itself would be the source, on another file system.
    CHECK_EQ("named through /proc", RAW(linkat(AT_FDCWD, procpath, AT_FDCWD, "/tmp/kt/viaproc", AT_SYMLINK_FOLLOW)), 0);
    close(fd);
    r = open("/tmp/kt/viaproc", O_RDONLY);
    CHECK_EQ("its data under that name", read_all(r) == "viaproc", 1);
    close(r);
    unlink("/tmp/kt/viaproc");

    // Together with O_TMPFILE, O_EXCL means that the file may never be given a name.
    fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    CHECK_EQ("O_EXCL file", fd >= 0, 1);
    CHECK_EQ("O_EXCL file cannot be named", RAW(linkat(fd, "", AT_FDCWD, "/tmp/kt/excl", AT_EMPTY_PATH)), -ENOENT);
    close(fd);
    // This file has no links left either, but it was not made with O_TMPFILE, and only such files
    // may go from no link back to one.
    fd = open("/tmp/kt/gone", O_CREAT | O_RDWR, 0600);
    unlink("/tmp/kt/gone");
    CHECK_EQ("an unlinked file cannot be named", RAW(linkat(fd, "", AT_FDCWD, "/tmp/kt/gone2", AT_EMPTY_PATH)),
             -ENOENT);
    close(fd);
    // A file without a name is of use only to a descriptor that can write to it, so O_TMPFILE
    // requires O_WRONLY or O_RDWR.
    CHECK_EQ("read-only O_TMPFILE", RAW(open(dir, O_TMPFILE | O_RDONLY, 0600)), -EINVAL);
    CHECK_EQ("without O_DIRECTORY", RAW(syscall(NR_openat, AT_FDCWD, dir, 0x400000 | O_RDWR, 0600)), -EINVAL);
    CHECK_EQ("a file is no directory", RAW(open("/tmp/kt/named", O_TMPFILE | O_RDWR, 0600)), -ENOTDIR);
    CHECK_EQ("file system without it", RAW(open("/proc", O_TMPFILE | O_RDWR, 0600)), -EOPNOTSUPP);
    unlink("/tmp/kt/named");
}

// A file in the test directory with `content`; open read-write.
int make_file(const char *name, const std::string &content)
{
    // Old content is cut off and the position goes back to 0 after the write, so that a splice
    // without an offset starts at the first byte.
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0600);
    write(fd, content.data(), content.size());
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Returns fewer than n bytes when the file ends first and an empty string on error; the
// descriptor's position does not move. Asking for one byte more than expected therefore also shows
// a file that is too long.
std::string pread_str(int fd, size_t n, off_t off)
{
    std::string s(n, 0);
    ssize_t got = pread(fd, s.data(), n, off);
    return got < 0 ? "" : s.substr(0, (size_t)got);
}

// The pipes p and q serve many checks in turn. Each check has to leave them empty, or its bytes
// would turn up in the next one; that is why bytes which a call refused to move are read away
// afterwards.
void splice_calls()
{
    std::string data;
    // The letters repeat every 26 bytes, and neither 4096 nor 7000 is a multiple of 26, so pages
    // or pieces exchanged or dropped in the copy change the content.
    for (int i = 0; i < 20000; i++)
        data += (char)('a' + i % 26);
    int f = make_file("/tmp/kt/data", data);
    int p[2];
    pipe(p);

    // With an offset pointer, splice reads from there, moves the variable (3 + 100 = 103) and
    // leaves the file's position alone. Without one, it uses and moves the position.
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
    // Six bytes at offset 10 fill 10 to 15, so the file becomes 16 bytes long. Its own position is
    // still 0, which is where the next splice without an offset writes.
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
    // The earlier splice left the position at 5000; the round trip has to start at 0 for its
    // length and content to match data.
    lseek(f, 0, SEEK_SET);
    long moved = 0;
    for (;;) {
        // With full pieces the 20000 bytes go as 7000, 7000 and 6000, and the next call returns 0
        // at the end of the file. Since 7000 is no multiple of the page size, later pieces start
        // in the middle of a page.
        long in = RAW(splice(f, nullptr, p[1], nullptr, 7000, 0));
        if (in <= 0)
            break;
        long left = in;
        // One splice may move less than asked, so the pipe is emptied before the next piece goes
        // in. This keeps the order, and the writing splice above does not have to wait on a full
        // pipe.
        while (left > 0) {
            long out = RAW(splice(p[0], nullptr, h, nullptr, (size_t)left, 0));
            if (out <= 0)
                break;
            left -= out;
            moved += out;
        }
    }
    CHECK_EQ("round trip length", moved, (long)data.size());
    // One byte more than expected is asked for, so a copy with extra bytes at its end fails the
    // comparison too.
    CHECK_EQ("round trip content", pread_str(h, data.size() + 1, 0) == data, 1);

    // Pipe to pipe and tee.
    int q[2];
    pipe(q);
    write(p[1], "pipe-to-pipe", 12);
    CHECK_EQ("pipe to pipe, part", RAW(splice(p[0], nullptr, q[1], nullptr, 4, 0)), 4);
    CHECK_EQ("moved", read_all(q[0], 4) == "pipe", 1);
    // Eight bytes are left and 100 are asked for: splice returns what was there and does not wait
    // for more, although the pipe still has a writer.
    CHECK_EQ("pipe to pipe, the rest", RAW(splice(p[0], nullptr, q[1], nullptr, 100, 0)), 8);
    CHECK_EQ("moved whole", read_all(q[0], 8) == "-to-pipe", 1);
    write(p[1], "teedata", 7);
    // tee copies to q without taking anything out of p, so the same seven bytes have to be read
    // from both pipes.
    CHECK_EQ("tee", RAW(tee(p[0], q[1], 100, 0)), 7);
    CHECK_EQ("copied", read_all(q[0], 7) == "teedata", 1);
    CHECK_EQ("and left in place", read_all(p[0], 7) == "teedata", 1);

    // Sockets.
    int s[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    write(s[1], "sock", 4);
    // The bytes make a circle: written to s[1] they arrive at s[0], pass through the pipe back
    // into s[1], and are read from s[0] again.
    CHECK_EQ("socket to pipe", RAW(splice(s[0], nullptr, p[1], nullptr, 4, 0)), 4);
    CHECK_EQ("pipe to socket", RAW(splice(p[0], nullptr, s[1], nullptr, 4, 0)), 4);
    CHECK_EQ("through both", read_all(s[0], 4) == "sock", 1);

    // vmsplice.
    char a[] = "ab", b[] = "cd";
    // The end of the pipe decides the direction: on the write end the two buffers are gathered
    // into it, on the read end its bytes are spread over oiov. Two buffers of 2 bytes give 4 each
    // way.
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
    // The pipe is empty here, so SPLICE_F_NONBLOCK makes the call return in any case, even if the
    // offset were not refused first.
    CHECK_EQ("offset on the pipe side", RAW(splice(p[0], &zero, g, nullptr, 10, SPLICE_F_NONBLOCK)), -ESPIPE);
    CHECK_EQ("pipe to itself", RAW(splice(p[0], nullptr, p[1], nullptr, 10, 0)), -EINVAL);
    CHECK_EQ("tee with a file", RAW(tee(f, p[1], 10, 0)), -EINVAL);
    CHECK_EQ("unknown flag", RAW(splice(f, nullptr, p[1], nullptr, 10, 0x100)), -EINVAL);
    CHECK_EQ("bad descriptor", RAW(splice(999, nullptr, p[1], nullptr, 10, 0)), -EBADF);
    CHECK_EQ("zero length", RAW(splice(f, nullptr, p[1], nullptr, 0, 0)), 0);
    // The pipe is empty but p[1] is still open, so data could yet come: that is EAGAIN. Once the
    // writer is closed, the same empty pipe gives 0, its end of file.
    CHECK_EQ("empty pipe, no waiting", RAW(splice(p[0], nullptr, g, nullptr, 10, SPLICE_F_NONBLOCK)), -EAGAIN);
    CHECK_EQ("empty pipe, no waiting (tee)", RAW(tee(p[0], q[1], 10, SPLICE_F_NONBLOCK)), -EAGAIN);
    int ap = open("/tmp/kt/out", O_WRONLY | O_APPEND);
    write(p[1], "zz", 2);
    // splice refuses an output opened with O_APPEND. The two bytes stay in the pipe and are read
    // away next.
    CHECK_EQ("to an appending file", RAW(splice(p[0], nullptr, ap, nullptr, 2, 0)), -EINVAL);
    read_all(p[0], 2);
    close(ap);
    int ro = open("/tmp/kt/out", O_RDONLY);
    write(p[1], "zz", 2);
    CHECK_EQ("to a read-only descriptor", RAW(splice(p[0], nullptr, ro, nullptr, 2, 0)), -EBADF);
    read_all(p[0], 2);
    close(ro);
    // This was the pipe's only write end, so nothing after this point can write to p; the
    // end-of-file check has to come last for it.
    close(p[1]);
    CHECK_EQ("no writer left", RAW(splice(p[0], nullptr, g, nullptr, 10, 0)), 0);
    int r2[2];
    pipe(r2);
    close(r2[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the program before
    // EPIPE can be checked. The signal stays ignored for the rest of the run.
    signal(SIGPIPE, SIG_IGN);
    // The offset supplies data from the start of f; its own position has been at the end since the
    // round trip, where there would be nothing to write. The refused call above left zero at 0.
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

// Where a freshly executed copy of this program finds its stack (a local
// variable), its first anonymous mapping and its heap's end, in pages.
struct layout {
    // Page numbers, not addresses. All three are 0 when a run failed, which no successful run is
    // expected to give.
    unsigned long stack, map, heap;
    bool operator<(const layout &o) const
    {
        return stack != o.stack ? stack < o.stack : map != o.map ? map < o.map : heap < o.heap;
    }
};

// Starts this program again with --layout and reads the three addresses it prints. The exec is
// essential, since the kernel chooses places at exec while a plain fork keeps the parent's. If the
// exec fails the child prints nothing, sscanf finds no three numbers, and the result is all zeros.
layout exec_layout(const char *self)
{
    int p[2];
    if (pipe(p))
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl(self, self, "--layout", (char *)nullptr);
        _exit(127);
    }
    // While the parent holds a write end the pipe has no end of file, and read_all would wait for
    // ever after the child's short output.
    close(p[1]);
    std::string out = read_all(p[0], 128);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    layout l = {};
    if (sscanf(out.c_str(), "%lx %lx %lx", &l.stack, &l.map, &l.heap) != 3)
        return {};
    // Shifting by 12 drops the place within a page: 0xbefff6a4 becomes 0xbefff. Two runs count as
    // different only if the page differs.
    return {l.stack >> 12, l.map >> 12, l.heap >> 12};
}

// How many distinct values each part took over n runs.
struct spread {
    // The size of each set of places: 1 means that the part never moved in the n runs, n that it
    // was elsewhere each time.
    size_t stack, map, heap;
    bool failed;
};

// A failed run puts zeros into the sets and would count as one more place, so failed is kept apart
// and tells whether the counts mean anything.
spread layouts(const char *self, int n)
{
    std::set<unsigned long> st, mp, hp;
    bool failed = false;
    for (int i = 0; i < n; i++) {
        layout l = exec_layout(self);
        failed |= !l.stack || !l.map || !l.heap;
        st.insert(l.stack);
        mp.insert(l.map);
        hp.insert(l.heap);
    }
    return {st.size(), mp.size(), hp.size(), failed};
}

bool write_sysctl(const char *path, const char *value) { return check::write_text(path, value); }

// randomize_va_space 2 moves the stack, the mmap base and the heap; 1 the
// first two; 0 or the personality's ADDR_NO_RANDOMIZE nothing. Six runs
// over 256 or more places each: six equal ones are chance of 2^-40 at most.
void layout_placement(const char *self)
{
    spread s = layouts(self, 6);
    CHECK_EQ("layout printed", s.failed, 0);
    CHECK_EQ("the stack's place varies", s.stack >= 2, 1);
    CHECK_EQ("the mmap base varies", s.map >= 2, 1);
    CHECK_EQ("the heap's start varies", s.heap >= 2, 1);
    // A personality asking for a fixed layout keeps it in place.
    int old = personality(0xffffffff);
    // The call with 0xffffffff only asks for the current personality. The flag set here passes
    // through fork and exec to the copies that layouts starts, and the old value is put back
    // before any other test runs.
    personality(old | ADDR_NO_RANDOMIZE);
    s = layouts(self, 3);
    personality(old);
    CHECK_EQ("stack fixed by the personality", s.stack, 1);
    CHECK_EQ("mmap base fixed by the personality", s.map, 1);
    CHECK_EQ("heap fixed by the personality", s.heap, 1);
    utsname u;
    if (uname(&u) || strcmp(u.sysname, "Kavro"))
        return; // the setting is the machine's own: only changed on ours
    CHECK_EQ("randomisation without the heap", write_sysctl("/proc/sys/kernel/randomize_va_space", "1"), 1);
    s = layouts(self, 6);
    CHECK_EQ("1: the stack's place varies", s.stack >= 2, 1);
    CHECK_EQ("1: the mmap base varies", s.map >= 2, 1);
    CHECK_EQ("1: the heap stays", s.heap, 1);
    CHECK_EQ("randomisation off", write_sysctl("/proc/sys/kernel/randomize_va_space", "0"), 1);
    s = layouts(self, 3);
    CHECK_EQ("0: the stack stays in place", s.stack, 1);
    CHECK_EQ("0: the mmap base stays", s.map, 1);
    CHECK_EQ("0: the heap stays", s.heap, 1);
    // Later programs on this machine get the full randomisation again, not the 0 of the last runs.
    write_sysctl("/proc/sys/kernel/randomize_va_space", "2");
}

// msync on shared file mappings: what was written through the mapping is
// what read() sees through another descriptor, also after a remount; and
// the argument errors.
void msync_calls()
{
    std::string path = std::string(dir) + "/mapped";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK_EQ("open", fd >= 0, 1);
    // Three pages, each with its part: page 0 is left as zeros for the private mapping's check,
    // page 1 holds the text looked for after the remount, and page 2 takes the later writes.
    CHECK_EQ("size", RAW(ftruncate(fd, 3 * 4096)), 0);
    char *m = (char *)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("shared map", m != MAP_FAILED, 1);
    if (m == MAP_FAILED)
        return;
    memcpy(m + 4096 + 10, "through the map", 15);
    CHECK_EQ("MS_SYNC", RAW(msync(m, 3 * 4096, MS_SYNC)), 0);
    int other = open(path.c_str(), O_RDONLY);
    CHECK_EQ("read through another descriptor", pread_str(other, 15, 4096 + 10) == "through the map", 1);
    // The mapping stays writable after the write-back.
    memcpy(m + 2 * 4096, "later", 5);
    // Only the start has to lie on a page boundary; the length of 100 is rounded up to the whole
    // page.
    CHECK_EQ("MS_ASYNC", RAW(msync(m + 2 * 4096, 100, MS_ASYNC)), 0);
    CHECK_EQ("a later write seen", pread_str(other, 5, 2 * 4096) == "later", 1);
    CHECK_EQ("MS_INVALIDATE", RAW(msync(m, 4096, MS_INVALIDATE)), 0);
    CHECK_EQ("length 0", RAW(msync(m, 0, MS_SYNC)), 0);
    // A private copy is not written to the file.
    char *priv = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    memcpy(priv, "private", 7);
    CHECK_EQ("msync of a private map", RAW(msync(priv, 4096, MS_SYNC)), 0);
    // Nothing was written to page 0 of the file, so it still reads as seven zero bytes, built with
    // their length because a plain literal would end at the first one.
    CHECK_EQ("the private write stays private", pread_str(other, 7, 0) == std::string(7, '\0'), 1);
    munmap(priv, 4096);
    close(other);
    // Each row has one thing wrong. In the last, -4096 as a 32-bit size is 0xfffff000, so start
    // plus length wraps round to 4096 below the start, and a range that ends before it begins
    // gives ENOMEM.
    const struct {
        const char *what;
        long off, len;
        int flags, want;
    } errs[] = {
        {"unaligned start", 1, 4096, MS_SYNC, -EINVAL},
        {"sync and async", 0, 4096, MS_SYNC | MS_ASYNC, -EINVAL},
        {"unknown flag", 0, 4096, 8, -EINVAL},
        {"a length that wraps", 0, -4096, MS_ASYNC, -ENOMEM},
    };
    for (const auto &e : errs)
        CHECK_EQ(e.what, RAW(msync(m + e.off, (size_t)e.len, e.flags)), e.want);
    // A hole in the range: ENOMEM, the pages around it still written.
    CHECK_EQ("hole", RAW(munmap(m + 4096, 4096)), 0);
    // Page 2 lies behind the hole and is still mapped. msync goes on past the gap and reports
    // ENOMEM only at the end, so this text has to be in the file in spite of the error.
    memcpy(m + 2 * 4096, "after hole", 10);
    CHECK_EQ("MS_SYNC over a hole", RAW(msync(m, 3 * 4096, MS_SYNC)), -ENOMEM);
    CHECK_EQ("MS_ASYNC over a hole", RAW(msync(m, 3 * 4096, MS_ASYNC)), -ENOMEM);
    CHECK_EQ("written past the hole", pread_str(fd, 10, 2 * 4096) == "after hole", 1);
    CHECK_EQ("only the hole", RAW(msync(m + 4096, 4096, MS_ASYNC)), -ENOMEM);
    // A locked area cannot be invalidated.
    CHECK_EQ("mlock", RAW(mlock(m, 4096)), 0);
    // The same call returned 0 earlier, before mlock; the lock alone makes the difference. MS_SYNC
    // drops no pages and is still allowed.
    CHECK_EQ("invalidate a locked area", RAW(msync(m, 4096, MS_INVALIDATE)), -EBUSY);
    CHECK_EQ("sync a locked area", RAW(msync(m, 4096, MS_SYNC)), 0);
    munlock(m, 4096);
    // The range includes the hole, which munmap accepts: it removes what is mapped there and does
    // not mind gaps.
    munmap(m, 3 * 4096);
    close(fd);
    // The data is the file's: a remount keeps it.
    CHECK_EQ("remount", RAW(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=8M")), 0);
    fd = open(path.c_str(), O_RDONLY);
    // This page was the one unmapped to make the hole, and every earlier descriptor is closed, so
    // the text can only come from the file itself.
    CHECK_EQ("after the remount", pread_str(fd, 15, 4096 + 10) == "through the map", 1);
    close(fd);
    unlink(path.c_str());
}

// The descriptor-based mount calls through the real call numbers: a tmpfs
// made, mounted detached, attached and seen at its place.
void mount_api_calls()
{
    // The steps depend on each other: fsopen gives a context, fsconfig fills it and creates the
    // file system, fsmount turns it into a mount without a place, and move_mount attaches that to
    // a directory, which has to exist already. fspick then opens a context on the mounted file
    // system to change it.
    std::string at = std::string(dir) + "/newapi";
    mkdir(at.c_str(), 0755);
    long fs = RAW(syscall(NR_fsopen, "tmpfs", 0));
    CHECK_EQ("fsopen", fs >= 0, 1);
    CHECK_EQ("fsconfig size", RAW(syscall(NR_fsconfig, fs, 1 /* SET_STRING */, "size", "1M", 0)), 0);
    CHECK_EQ("fsconfig bogus", RAW(syscall(NR_fsconfig, fs, 1, "bogus", "1", 0)), -EINVAL);
    // The context keeps messages about refused settings, and reading its descriptor returns one;
    // "e " marks an error. The last byte stays free so that strstr finds a terminated string.
    char msg[256] = {};
    ssize_t n = read((int)fs, msg, sizeof msg - 1);
    CHECK_EQ("the refusal's message", n > 2 && !strncmp(msg, "e ", 2) && strstr(msg, "bogus"), 1);
    // The refused "bogus" setting does not spoil the context: the create command has to succeed
    // after it with the size set before.
    CHECK_EQ("fsconfig create", RAW(syscall(NR_fsconfig, fs, 6 /* CMD_CREATE */, 0, 0, 0)), 0);
    long mnt = RAW(syscall(NR_fsmount, fs, 0, 0));
    CHECK_EQ("fsmount", mnt >= 0, 1);
    // No path leads to the tree yet; it is reached only relative to the mount descriptor. Finding
    // the same file below the directory later proves that this very tree was attached.
    int f = openat((int)mnt, "made", O_CREAT | O_WRONLY, 0644);
    CHECK_EQ("a file in the detached tree", f >= 0, 1);
    close(f);
    // The empty source path with flag 4 means the mount that the descriptor itself refers to.
    CHECK_EQ("move_mount", RAW(syscall(NR_move_mount, mnt, "", AT_FDCWD, at.c_str(), 4 /* F_EMPTY_PATH */)), 0);
    CHECK_EQ("seen at its place", access((at + "/made").c_str(), F_OK), 0);
    long pick = RAW(syscall(NR_fspick, AT_FDCWD, at.c_str(), 0));
    CHECK_EQ("fspick", pick >= 0, 1);
    // Setting the flag only records it in the context; the file system turns read-only with the
    // reconfigure command that follows.
    CHECK_EQ("flag ro", RAW(syscall(NR_fsconfig, pick, 0 /* SET_FLAG */, "ro", 0, 0)), 0);
    CHECK_EQ("reconfigure", RAW(syscall(NR_fsconfig, pick, 7 /* CMD_RECONFIGURE */, 0, 0, 0)), 0);
    CHECK_EQ("read-only now", RAW(open((at + "/other").c_str(), O_CREAT | O_WRONLY, 0644)), -EROFS);
    // The descriptors go before umount, since the one from fsmount keeps the mount in use and a
    // plain umount would then fail with EBUSY.
    close((int)pick);
    close((int)mnt);
    close((int)fs);
    CHECK_EQ("umount", RAW(umount(at.c_str())), 0);
    rmdir(at.c_str());
}

// The rules every open, seek and transfer passes, as this 32-bit
// processor sees them; and the mount tables' lines.
void file_rules()
{
    std::string f = std::string(dir) + "/rules";
    int fd = open(f.c_str(), O_CREAT | O_RDWR, 0644);
    CHECK_EQ("rules file", fd >= 0, 1);
    // Later checks count on these ten bytes, each digit standing at its own offset: the end is at
    // 10, and offset 3 holds '3'.
    write(fd, "0123456789", 10);
    // The openat2 record: its size, trailing bytes and fields.
    struct How {
        unsigned long long flags, mode, resolve;
    };
    // One byte longer than a 4096-byte page, for the row whose size is just too large. Beyond the
    // 24-byte record it stays zero during the table, as a longer record is accepted only if its
    // extra bytes are zero.
    static unsigned char big[4097];
    memset(big, 0, sizeof big);
    struct Row {
        const char *what;
        unsigned long long flags, mode, resolve;
        size_t size;
        long want; // 0: a descriptor
    } rows[] = {
        {"openat2 size 24", O_RDONLY, 0, 0, 24, 0},
        {"openat2 size 23", O_RDONLY, 0, 0, 23, -EINVAL},
        {"openat2 size 4097", O_RDONLY, 0, 0, 4097, -E2BIG},
        {"openat2 size 32, zero tail", O_RDONLY, 0, 0, 32, 0},
        {"openat2 O_PATH|O_RDWR", O_PATH | O_RDWR, 0, 0, 24, -EINVAL},
        {"openat2 O_PATH|O_CLOEXEC|O_NOFOLLOW", O_PATH | O_CLOEXEC | O_NOFOLLOW, 0, 0, 24, 0},
        {"openat2 mode without O_CREAT", O_RDONLY, 0644, 0, 24, -EINVAL},
        {"openat2 mode above 07777", O_CREAT | O_RDWR, 010000, 0, 24, -EINVAL},
        {"openat2 a flag outside 0x7fffc3", 0x4, 0, 0, 24, -EINVAL},
        {"openat2 an upper flag word", 1ull << 32, 0, 0, 24, -EINVAL},
        {"openat2 resolve 0x40", O_RDONLY, 0, 0x40, 24, -EINVAL},
        {"openat2 beneath and in-root", O_RDONLY, 0, 0x8 | 0x10, 24, -EINVAL},
        {"openat2 cached with O_CREAT", O_CREAT | O_RDWR, 0644, 0x20, 24, -EAGAIN},
        {"openat2 cached with O_TRUNC", O_TRUNC | O_RDWR, 0, 0x20, 24, -EAGAIN},
    };
    // Rows that expect an error compare the result as it is. Rows that expect a descriptor (want
    // 0) turn any descriptor into 0, since its number is not fixed. The O_TRUNC row is refused, so
    // the file keeps its ten bytes.
    for (const Row &r : rows) {
        How how = {r.flags, r.mode, r.resolve};
        memcpy(big, &how, sizeof how);
        long got = RAW(syscall(NR_openat2, AT_FDCWD, f.c_str(), big, r.size));
        if (got >= 0)
            close((int)got);
        CHECK_EQ(r.what, r.want ? got : (got >= 0 ? 0 : got), r.want);
    }
    memset(big, 0, sizeof big);
    // Byte 30 lies behind the 24-byte record and within the size of 32. The record itself is all
    // zeros, the same request that passed above, so only this byte can cause the refusal.
    big[30] = 1;
    CHECK_EQ("openat2 size 32, a non-zero tail", RAW(syscall(NR_openat2, AT_FDCWD, f.c_str(), big, 32)), -E2BIG);
    // open drops what O_PATH does not allow; the descriptor reads nothing.
    int pfd = open(f.c_str(), O_PATH | O_RDWR);
    CHECK_EQ("open O_PATH|O_RDWR", pfd >= 0, 1);
    CHECK_EQ("  its access mode", fcntl(pfd, F_GETFL) & (O_ACCMODE | O_PATH), O_PATH);
    char c;
    CHECK_EQ("  its read", RAW(read(pfd, &c, 1)), -EBADF);
    close(pfd);
    CHECK_EQ("O_TMPFILE without O_DIRECTORY", RAW(open(dir, 0x400000 | O_RDWR, 0600)), -EINVAL);
    CHECK_EQ("O_TMPFILE read-only", RAW(open(dir, O_TMPFILE | O_RDONLY, 0600)), -EINVAL);

    // Seeks: whence, pipes, 32-bit results and the 64-bit call.
    CHECK_EQ("lseek whence 5", RAW(syscall(NR_lseek, fd, 0, 5)), -EINVAL);
    int pp[2];
    pipe(pp);
    CHECK_EQ("lseek on a pipe", RAW(syscall(NR_lseek, pp[0], 0, SEEK_SET)), -ESPIPE);
    // The 64-bit position takes two 32-bit arguments, low half first, and starts at an even
    // register; the 0 after the count fills the gap before it.
    CHECK_EQ("pread on a pipe", RAW(syscall(NR_pread64, pp[0], &c, 1, 0, 0, 0)), -ESPIPE);
    close(pp[0]);
    close(pp[1]);
    CHECK_EQ("lseek to 0x7fffffff", RAW(syscall(NR_lseek, fd, 0x7fffffff, SEEK_SET)), 0x7fffffff);
    // The sum is 0x80000000, one more than a signed 32-bit result can hold.
    CHECK_EQ("lseek past 32 bits", RAW(syscall(NR_lseek, fd, 1, SEEK_CUR)), -EOVERFLOW);
    unsigned long long res = 0;
    // The two numbers are the upper and lower halves: 1 * 2^32 + 2 = 0x100000002. The call returns
    // only 0 or an error, and the position comes back through res.
    CHECK_EQ("_llseek to 4 GiB + 2", RAW(syscall(NR__llseek, fd, 1, 2, &res, SEEK_SET)), 0);
    CHECK_EQ("  its result", res == 0x100000002ull, 1);
    // Offset 10 is the file's size, so no data follows and the seek fails. Looking for a hole from
    // 4 succeeds, because the end of a file counts as one, and gives 10.
    CHECK_EQ("_llseek SEEK_DATA past the end", RAW(syscall(NR__llseek, fd, 0, 10, &res, 3)), -ENXIO);
    CHECK_EQ("_llseek SEEK_HOLE", RAW(syscall(NR__llseek, fd, 0, 4, &res, 4)), 0);
    CHECK_EQ("  at the end", (long)res, 10);
    CHECK_EQ("_llseek to a bad pointer", RAW(syscall(NR__llseek, fd, 0, 0, (void *)0xc0000000, SEEK_SET)), -EFAULT);
    // The user memory before the count: past the user limit is EFAULT, a
    // negative count within it EINVAL.
    CHECK_EQ("read of (size_t)-1 bytes", RAW(syscall(NR_read, fd, &c, (size_t)-1)), -EFAULT);
    CHECK_EQ("read of 0x80000000 bytes", RAW(syscall(NR_read, fd, big, 0x80000000ul)), -EINVAL);
    CHECK_EQ("write to a kernel address", RAW(syscall(NR_write, fd, (void *)0xc0000000, 1)), -EFAULT);
    CHECK_EQ("pread at a negative position", RAW(syscall(NR_pread64, fd, &c, 1, 0, -1, -1)), -EINVAL);
    struct iovec v = {&c, 1};
    CHECK_EQ("preadv2 flags 0x20", RAW(syscall(NR_preadv2, fd, &v, 1, 0, 0, 0x20)), -EOPNOTSUPP);
    // A position of -1 makes preadv2 use the descriptor's own. From 3 it reads the digit '3' and
    // moves the position to 4.
    CHECK_EQ("preadv2 at -1 reads at the position", RAW(syscall(NR_lseek, fd, 3, SEEK_SET)), 3);
    CHECK_EQ("  one byte", RAW(syscall(NR_preadv2, fd, &v, 1, -1, -1, 0)), 1);
    CHECK_EQ("  the fourth", c, '3');
    CHECK_EQ("  and moves it", RAW(syscall(NR_lseek, fd, 0, SEEK_CUR)), 4);

    // sendfile's 32-bit offset stops at 0x7fffffff; sendfile64's goes on.
    int sp[2];
    pipe(sp);
    // The first 0 fills the register gap and the size follows as low and high half. The file has
    // to reach beyond 2 GiB, so that the short sendfile below is due to the 32-bit offset and not
    // to the end of the file.
    CHECK_EQ("a 3 GiB sparse file", RAW(syscall(NR_ftruncate64, fd, 0, 0xc0000000ul, 0)), 0);
    int off32 = 0x7ffffff0;
    // From 0x7ffffff0 to 0x7fffffff there are 15 bytes, so only 15 of the 100 are sent. At the
    // limit itself nothing can be sent, and the next call is an error.
    CHECK_EQ("sendfile up to 2 GiB", RAW(syscall(NR_sendfile, sp[1], fd, &off32, 100)), 15);
    CHECK_EQ("  its offset", off32, 0x7fffffff);
    CHECK_EQ("sendfile at 0x7fffffff", RAW(syscall(NR_sendfile, sp[1], fd, &off32, 100)), -EOVERFLOW);
    long long off64 = 0x7ffffff0;
    // 0x7ffffff0 + 100 = 0x80000054. Nobody reads the pipe, but the 15 + 100 bytes fit into it, so
    // neither call has to wait.
    CHECK_EQ("sendfile64 across 2 GiB", RAW(syscall(NR_sendfile64, sp[1], fd, &off64, 100)), 100);
    CHECK_EQ("  its offset", off64 == 0x80000054ll, 1);
    close(sp[0]);
    close(sp[1]);

    // close_range: its flags and bounds; close-on-exec instead of closing.
    CHECK_EQ("close_range first > last", RAW(syscall(NR_close_range, 5, 4, 0)), -EINVAL);
    CHECK_EQ("close_range flag 1", RAW(syscall(NR_close_range, 100, 200, 1)), -EINVAL);
    // dup gives a descriptor without close-on-exec, so the flag found afterwards was set by
    // close_range. First and last are the same number, which keeps fd and the others out of the
    // range.
    int d = dup(fd);
    CHECK_EQ("close_range cloexec", RAW(syscall(NR_close_range, d, d, 4)), 0);
    CHECK_EQ("  the flag is set", fcntl(d, F_GETFD), FD_CLOEXEC);
    CHECK_EQ("close_range closes", RAW(syscall(NR_close_range, d, d, 0)), 0);
    CHECK_EQ("  closed", RAW(fcntl(d, F_GETFD)), -EBADF);
    close(fd);

    // The mount tables: escapes and the statistics line.
    std::string blank = std::string(dir) + "/a b";
    mkdir(blank.c_str(), 0755);
    CHECK_EQ("a mount on a name with a blank", RAW(mount("my dev", blank.c_str(), "tmpfs", MS_NOSUID, "mode=700")), 0);
    int m = open("/proc/self/mounts", O_RDONLY);
    std::string mounts = read_all(m);
    close(m);
    // Fields are separated by blanks, so a blank inside a name is written as the octal escape
    // \040. The doubled backslash in the source stands for the single one in the line.
    std::string want = "my\\040dev " + std::string(dir) + "/a\\040b tmpfs rw,nosuid,relatime,mode=700 0 0\n";
    CHECK_EQ("its /proc/self/mounts line", mounts.find(want) != std::string::npos, 1);
    m = open("/proc/self/mountstats", O_RDONLY);
    std::string stats = read_all(m);
    close(m);
    want = "device my\\040dev mounted on " + std::string(dir) + "/a\\040b with fstype tmpfs\n";
    CHECK_EQ("its /proc/self/mountstats line", stats.find(want) != std::string::npos, 1);
    m = open("/proc/filesystems", O_RDONLY);
    std::string types = read_all(m);
    close(m);
    CHECK_EQ("tmpfs in /proc/filesystems", types.find("nodev\ttmpfs\n") != std::string::npos, 1);
    CHECK_EQ("umount it", RAW(umount(blank.c_str())), 0);
    rmdir(blank.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // The copy started by exec_layout takes this branch and must print nothing but the three
    // numbers, before any mount or check is made. Mapping and heap end are taken before printf
    // runs, as its buffer could move either.
    if (argc > 1 && !strcmp(argv[1], "--layout")) {
        int local = 0;
        void *map = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::printf("%lx %lx %lx", (unsigned long)&local, (unsigned long)map, (unsigned long)sbrk(0));
        return local;
    }
    // On a machine just started /proc may not be mounted yet, and many checks read links and
    // tables from it.
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mkdir(dir, 0755);
    // The fresh tmpfs gives an empty directory and the O_TMPFILE support that the checks expect.
    // Without it the first four tests still run in the plain directory, while those that remount
    // or mount below it are left out.
    bool mounted = mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0;
    if (!mounted)
        std::printf("note: no tmpfs mount on %s (errno %d)\n", dir, errno);
    // Fixes the permission bits of files made from here on, whatever mask the program was started
    // with.
    umask(022);
    memfd_seals();
    tmpfile_calls();
    splice_calls();
    // argv[0] goes to execl, which searches no PATH, so the program has to be started by a path
    // that is valid from the current directory.
    layout_placement(argv[0]);
    if (mounted) {
        msync_calls();
        mount_api_calls();
        file_rules();
    }
    // MNT_DETACH takes the tmpfs away even if something still uses it. It has to go first, since
    // rmdir cannot remove a directory that is a mount point.
    if (mounted)
        umount2(dir, MNT_DETACH);
    rmdir(dir);
    return check::finish();
}
