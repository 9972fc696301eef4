// Process calls at their edges, as tables: clone flags, clone3 sizes,
// wait4 errors and status words, pidfd_open, prctl rows, reboot magic,
// uname, resource limits, the 16-bit uid call, the capabilities left
// after a set-uid, the set-id rules and the address-space layout fields. Run as root; prints "N passed, N failed".
#include "check.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <cstdint>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" long syscall(long number, ...);

namespace {

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return RAW(syscall(nr, a, b, c, d, e));
}

void clone_flags()
{
    struct row {
        const char *what;
        unsigned long flags;
        long want;
    } rows[] = {
        {"clone thread without sighand", 0x10000 | 0x100 | 17, -EINVAL},
        {"clone sighand without vm", 0x800 | 17, -EINVAL},
        {"clone newns with fs", 0x20000 | 0x200 | 17, -EINVAL},
        {"clone newpid", 0x20000000 | 17, -EINVAL},
        {"clone newuser", 0x10000000 | 17, -EINVAL},
        {"clone pidfd with detached", 0x1000 | 0x400000 | 17, -EINVAL},
        {"clone pidfd with parent_settid (one pointer)", 0x1000 | 0x100000 | 17, -EINVAL},
    };
    int slot = 0;
    for (const auto &r : rows)
        CHECK_EQ(r.what, sys(NR_clone, (long)r.flags, 0, (long)&slot, 0, 0), r.want);
    // A plain fork through clone: the child sees 0, the parent its pid.
    long pid = sys(NR_clone, 17, 0, 0, 0, 0);
    if (pid == 0)
        _exit(7);
    int st = 0;
    CHECK_EQ("clone child reaped", waitpid((int)pid, &st, 0), pid);
    CHECK_EQ("clone child status", st, 0x700);
}

void clone3_sizes()
{
    alignas(8) unsigned char buf[4200] = {};
    uint64_t *a = (uint64_t *)buf;
    a[4] = 17; // exit_signal
    CHECK_EQ("clone3 size 63", sys(NR_clone3, (long)buf, 63), -EINVAL);
    CHECK_EQ("clone3 size 4097", sys(NR_clone3, (long)buf, 4097), -E2BIG);
    buf[95] = 1;
    CHECK_EQ("clone3 size 96, tail byte set", sys(NR_clone3, (long)buf, 96), -E2BIG);
    buf[95] = 0;
    a[4] = 65;
    CHECK_EQ("clone3 exit_signal 65", sys(NR_clone3, (long)buf, 88), -EINVAL);
    a[4] = 17;
    a[0] = 1ull << 34;
    CHECK_EQ("clone3 flag bit 34", sys(NR_clone3, (long)buf, 88), -EINVAL);
    a[0] = 0;
    CHECK_EQ("clone3 bad address", sys(NR_clone3, 16, 88), -EFAULT);
    long pid = sys(NR_clone3, (long)buf, 88);
    if (pid == 0)
        _exit(3);
    int st = 0;
    CHECK_EQ("clone3 child reaped", waitpid((int)pid, &st, 0), pid);
    CHECK_EQ("clone3 child status", st, 0x300);
}

void wait_edges()
{
    int st = 0;
    CHECK_EQ("wait4 unknown option", sys(NR_wait4, -1, (long)&st, 0x4, 0), -EINVAL);
    CHECK_EQ("wait4 INT_MIN", sys(NR_wait4, INT_MIN, (long)&st, 0, 0), -ESRCH);
    CHECK_EQ("wait4 no children", sys(NR_wait4, -1, (long)&st, 0, 0), -ECHILD);
    int p[2];
    if (pipe(p))
        return;
    long pid = fork();
    if (pid == 0) {
        char c;
        while (read(p[0], &c, 1) < 0)
            ;
        _exit(0);
    }
    CHECK_EQ("wait4 WNOHANG with a running child", sys(NR_wait4, pid, (long)&st, WNOHANG, 0), 0);
    kill((int)pid, SIGSTOP);
    CHECK_EQ("wait4 stopped", sys(NR_wait4, pid, (long)&st, WUNTRACED, 0), pid);
    CHECK_EQ("stopped status word", st, 0x137f);
    kill((int)pid, SIGCONT);
    CHECK_EQ("wait4 continued", sys(NR_wait4, pid, (long)&st, WCONTINUED, 0), pid);
    CHECK_EQ("continued status word", st, 0xffff);
    kill((int)pid, SIGKILL);
    CHECK_EQ("wait4 killed", sys(NR_wait4, pid, (long)&st, 0, 0), pid);
    CHECK_EQ("killed status word", st, 9);
    close(p[0]);
    close(p[1]);
}

void pidfd_edges()
{
    CHECK_EQ("pidfd_open pid 0", sys(NR_pidfd_open, 0, 0), -EINVAL);
    CHECK_EQ("pidfd_open flag 1", sys(NR_pidfd_open, getpid(), 1), -EINVAL);
    CHECK_EQ("pidfd_open unknown pid", sys(NR_pidfd_open, 30000, 0), -ESRCH);
}

void prctl_rows()
{
    CHECK_EQ("prctl set dumpable 2", sys(NR_prctl, 4, 2), -EINVAL);
    char name[] = "abcdefghijklmnopqrst";
    CHECK_EQ("prctl set name", sys(NR_prctl, 15, (long)name), 0);
    char got[16] = {};
    CHECK_EQ("prctl get name", sys(NR_prctl, 16, (long)got), 0);
    CHECK_EQ("prctl name kept 15 bytes", strcmp(got, "abcdefghijklmno"), 0);
    CHECK_EQ("prctl no_new_privs with third", sys(NR_prctl, 38, 1, 1), -EINVAL);
    CHECK_EQ("prctl no_new_privs still clear", sys(NR_prctl, 39), 0);
    long slack = sys(NR_prctl, 30);
    CHECK_EQ("prctl set slack", sys(NR_prctl, 29, 1234), 0);
    CHECK_EQ("prctl get slack", sys(NR_prctl, 30), 1234);
    CHECK_EQ("prctl slack 0 restores", sys(NR_prctl, 29, 0), 0);
    CHECK_EQ("prctl default slack", sys(NR_prctl, 30), slack);
    CHECK_EQ("prctl speculation", sys(NR_prctl, 52, 0), -EINVAL);
    CHECK_EQ("prctl unknown option", sys(NR_prctl, 9999), -EINVAL);
    CHECK_EQ("prctl pdeathsig 65", sys(NR_prctl, 1, 65), -EINVAL);
}

void reboot_magic()
{
    CHECK_EQ("reboot bad first magic", sys(NR_reboot, 0xfee1deae, 0x28121969, 0), -EINVAL);
    CHECK_EQ("reboot bad second magic", sys(NR_reboot, 0xfee1dead, 0x28121968, 0x01234567), -EINVAL);
    CHECK_EQ("reboot unknown command", sys(NR_reboot, 0xfee1dead, 0x28121969, 0xd000fce2), -EINVAL);
    CHECK_EQ("reboot keyboard reset flag", sys(NR_reboot, 0xfee1dead, 0x28121969, 0x89abcdef), 0);
}

void names_and_limits()
{
    utsname u;
    CHECK_EQ("uname", uname(&u), 0);
    CHECK_EQ("sysname Kavro", strcmp(u.sysname, "Kavro"), 0);
    CHECK_EQ("machine armv7l", strcmp(u.machine, "armv7l"), 0);
    rlimit r;
    getrlimit(RLIMIT_STACK, &r);
    CHECK_EQ("stack limit 8 MiB", r.rlim_cur, 8 << 20);
    getrlimit(RLIMIT_NOFILE, &r);
    CHECK_EQ("descriptors soft 1024", r.rlim_cur, 1024);
    CHECK_EQ("descriptors hard 4096", r.rlim_max, 4096);
    getrlimit(RLIMIT_CORE, &r);
    CHECK_EQ("core limit 0", r.rlim_cur, 0);
}

void after_setuid()
{
    long pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (RAW(syscall(NR_setresuid32, 70000, 70000, 70000)) != 0)
            bad |= 1;
        if (RAW(syscall(NR_getuid)) != 65534) // the 16-bit call
            bad |= 2;
        uint32_t hdr[2] = {0x20080522, 0}, data[6] = {};
        if (RAW(syscall(NR_capget, (long)hdr, (long)data)) != 0 || data[0] || data[1] || data[3] || data[4])
            bad |= 4;
        if (RAW(syscall(NR_reboot, 0xfee1dead, 0x28121969, 0x89abcdef)) != -EPERM)
            bad |= 8;
        rlimit r = {1024, 8192};
        if (setrlimit(RLIMIT_NOFILE, &r) == 0 || errno != EPERM)
            bad |= 16;
        if (RAW(syscall(NR_kill, 1, 0)) != -EPERM)
            bad |= 32;
        _exit(bad);
    }
    int st = -1;
    waitpid((int)pid, &st, 0);
    CHECK_EQ("after setuid 70000: checks (1 setresuid, 2 getuid16, 4 caps, 8 reboot, 16 rlimit, 32 kill)",
             WEXITSTATUS(st), 0);
}

// The set-id rules, one step after another in a child that starts as
// root with every id 0: each row is a call, its result, then the real,
// effective and saved user ids (or group ids) and the file-system id.
void id_rules()
{
    struct row {
        const char *what;
        long nr, a, b, c;
        long want;
        long r, e, s, fs; // expected afterwards; the group rows read the gids
    };
    static const row rows[] = {
        {"setresgid 10 11 12 as root", NR_setresgid32, 10, 11, 12, 0, 10, 11, 12, 11},
        {"setregid -1 10: the real gid, saved kept", NR_setregid32, -1, 10, 0, 0, 10, 10, 12, 10},
        {"setfsgid 12 returns the old one", NR_setfsgid32, 12, 0, 0, 10, 10, 10, 12, 12},
        {"setresuid 100 101 102 as root", NR_setresuid32, 100, 101, 102, 0, 100, 101, 102, 101},
        {"setreuid -1 102: the saved id", NR_setreuid32, -1, 102, 0, 0, 100, 102, 102, 102},
        {"setreuid -1 5 refused", NR_setreuid32, -1, 5, 0, -EPERM, 100, 102, 102, 102},
        {"setreuid 102 -1: the real id set, saved follows", NR_setreuid32, 102, -1, 0, 0, 102, 102, 102, 102},
        {"setuid 7 refused", NR_setuid32, 7, 0, 0, -EPERM, 102, 102, 102, 102},
        {"setresuid 102 -1 -1 keeps the rest", NR_setresuid32, 102, -1, -1, 0, 102, 102, 102, 102},
        {"setfsuid 9 refused, returns the old one", NR_setfsuid32, 9, 0, 0, 102, 102, 102, 102, 102},
        {"setregid 11 -1 refused (an id no longer held)", NR_setregid32, 11, -1, 0, -EPERM, 10, 10, 12, 12},
        {"setgid 10 without the right: effective and fs gid only", NR_setgid32, 10, 0, 0, 0, 10, 10, 12, 10},
    };
    int p[2];
    if (pipe(p) != 0)
        return;
    long pid = fork();
    if (pid == 0) {
        close(p[0]);
        for (const auto &r : rows) {
            long got = RAW(syscall(r.nr, r.a, r.b, r.c));
            bool group = r.nr == NR_setresgid32 || r.nr == NR_setregid32 || r.nr == NR_setgid32 ||
                         r.nr == NR_setfsgid32;
            uint32_t ids[3] = {};
            RAW(syscall(group ? NR_getresgid32 : NR_getresuid32, (long)&ids[0], (long)&ids[1], (long)&ids[2]));
            long fs = RAW(syscall(group ? NR_setfsgid32 : NR_setfsuid32, -1));
            long out[5] = {got, (long)ids[0], (long)ids[1], (long)ids[2], fs};
            if (write(p[1], out, sizeof out) != (long)sizeof out)
                _exit(1);
        }
        _exit(0);
    }
    close(p[1]);
    for (const auto &r : rows) {
        long out[5] = {-999, -1, -1, -1, -1};
        if (read(p[0], out, sizeof out) != (long)sizeof out)
            out[0] = -999;
        long want[5] = {r.want, r.r, r.e, r.s, r.fs};
        bool same = true;
        for (int i = 0; i < 5; i++)
            same = same && out[i] == want[i];
        CHECK_EQ(r.what, same ? 1 : 0, 1);
    }
    close(p[0]);
    int st = -1;
    waitpid((int)pid, &st, 0);
}

// prctl(PR_SET_MM): the layout record's size, one field at a time with
// its checks, the command line moved to a buffer of ours, and the right.
void set_mm()
{
    unsigned int size = 0;
    CHECK_EQ("layout record size", sys(NR_prctl, 35, 15, (long)&size), 0);
    CHECK_EQ("layout record is 104 bytes", size, 104);
    static char line[] = "moved\0line";
    long a = (long)line;
    struct row {
        const char *what;
        long opt, addr, arg4, arg5, want;
    } rows[] = {
        {"fifth argument set", 8, a, 0, 1, -EINVAL},
        {"fourth argument with a field", 8, a, 1, 0, -EINVAL},
        {"unknown sub-operation", 99, a, 0, 0, -EINVAL},
        {"address past the user range", 8, (long)0xbf000000u, 0, 0, -EINVAL},
        {"end of code below its start", 2, 0x1000, 0, 0, -EINVAL},
        {"executable link to no descriptor", 13, 999, 0, 0, -EBADF},
        {"arguments end below their start", 9, a + 11, 0, 0, -EINVAL},
        {"arguments start", 8, a, 0, 0, 0},
        {"arguments end", 9, a + 11, 0, 0, 0},
    };
    for (const auto &r : rows)
        CHECK_EQ(r.what, sys(NR_prctl, 35, r.opt, r.addr, r.arg4, r.arg5), r.want);
    char buf[32] = {};
    int fd = open("/proc/self/cmdline", O_RDONLY);
    long n = read(fd, buf, sizeof buf);
    close(fd);
    CHECK_EQ("command line read from the new bounds", n, 11);
    CHECK_EQ("command line is ours", memcmp(buf, "moved\0line", 11), 0);
    int dir = open("/", O_RDONLY);
    CHECK_EQ("executable link to a directory", sys(NR_prctl, 35, 13, dir), -EACCES);
    close(dir);
    long pid = fork();
    if (pid == 0) {
        syscall(NR_setresuid32, 65534, 65534, 65534);
        _exit(sys(NR_prctl, 35, 8, a) == -EPERM ? 0 : 1);
    }
    int st = -1;
    waitpid((int)pid, &st, 0);
    CHECK_EQ("without the resource right", WEXITSTATUS(st), 0);
}

// The 16-bit group list calls, in a child (the list is its own).
void groups16()
{
    long pid = fork();
    if (pid == 0) {
        uint16_t set[2] = {5, 7}, got[4] = {}, none = 65535;
        int bad = 0;
        if (RAW(syscall(NR_setgroups, 2, set)) != 0)
            bad |= 1;
        if (RAW(syscall(NR_getgroups, 4, got)) != 2 || got[0] != 5 || got[1] != 7)
            bad |= 2;
        if (RAW(syscall(NR_setgroups, 1, &none)) != -EINVAL)
            bad |= 4;
        if (RAW(syscall(NR_setgroups, -1, set)) != -EINVAL)
            bad |= 8;
        _exit(bad);
    }
    int st = -1;
    waitpid((int)pid, &st, 0);
    CHECK_EQ("16-bit group lists (1 set, 2 read back, 4 no-id refused, 8 negative count)", WEXITSTATUS(st), 0);
}

// /proc/<pid>/mem of a child: a word read and written, a read-only page
// written as a debugger writes it, an unmapped address, and the right.
void proc_mem()
{
    static volatile long word = 1234;
    long *ro = (long *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ro[0] = 5;
    mprotect(ro, 4096, PROT_READ);
    int go[2], done[2];
    if (pipe(go) || pipe(done))
        return;
    long pid = fork();
    if (pid == 0) {
        char c;
        read(go[0], &c, 1);
        c = (char)((word == 4321 ? 0 : 1) | (ro[0] == 77 ? 0 : 2));
        write(done[1], &c, 1);
        _exit(0);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/mem", pid);
    int fd = open(path, O_RDWR);
    CHECK_EQ("mem opens", fd >= 0, 1);
    long got = 0;
    CHECK_EQ("mem read of a word", pread64(fd, &got, sizeof got, (off64_t)(uintptr_t)&word), (long)sizeof got);
    CHECK_EQ("the child's word", got, 1234);
    long v = 4321;
    CHECK_EQ("mem write of a word", pwrite64(fd, &v, sizeof v, (off64_t)(uintptr_t)&word), (long)sizeof v);
    v = 77;
    CHECK_EQ("mem write into a read-only page", pwrite64(fd, &v, sizeof v, (off64_t)(uintptr_t)ro), (long)sizeof v);
    CHECK_EQ("mem read of an unmapped address", RAW(pread64(fd, &got, sizeof got, 4096)), -EIO);
    CHECK_EQ("mem seek high", lseek64(fd, 0xb0000000ll, SEEK_SET) == 0xb0000000ll, 1);
    close(fd);
    char c = 0;
    write(go[1], &c, 1);
    c = 9;
    read(done[0], &c, 1);
    CHECK_EQ("the child saw both writes (1 word, 2 read-only page)", c, 0);
    CHECK_EQ("our own read-only page kept its value", ro[0], 5);
    waitpid((int)pid, nullptr, 0);
    long npid = fork();
    if (npid == 0) {
        syscall(NR_setresuid32, 65534, 65534, 65534);
        _exit(open("/proc/1/mem", O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    }
    int st = -1;
    waitpid((int)npid, &st, 0);
    CHECK_EQ("another user's mem refused", WEXITSTATUS(st), 0);
}

} // namespace

int main()
{
    clone_flags();
    clone3_sizes();
    wait_edges();
    pidfd_edges();
    prctl_rows();
    reboot_magic();
    names_and_limits();
    after_setuid();
    id_rules();
    set_mm();
    groups16();
    proc_mem();
    return check::finish();
}
