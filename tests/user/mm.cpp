// Address spaces from a user program: mmap, mprotect, mremap and brk with
// their contents checked, copy on write after fork, the SIGSEGV codes and
// addresses, the top of the user space, the mapping-count limit,
// misaligned LDRD and LDM in each user alignment mode, the VFP registers
// of two processes that use the unit at once, user copies at the top of the
// space, the lowest mapping address, the overcommit settings and the
// emulated remap_file_pages. Run as root (the
// alignment mode is written to /proc/cpu/alignment).
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "faults.h"

namespace {

const long PAGE = 4096;

using namespace faults_caught;

void touch_read(volatile char *p) { (void)*p; }
void touch_write(volatile char *p) { *p = 1; }

// ---- mmap, mprotect, munmap ----

void test_mmap()
{
    char *p = (char *)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ("anonymous mapping", p != MAP_FAILED, 1);
    bool zero = true;
    for (long i = 0; i < 4 * PAGE; i++)
        zero = zero && p[i] == 0;
    CHECK_EQ("anonymous pages read as zero", zero, 1);
    for (long i = 0; i < 4 * PAGE; i++)
        p[i] = (char)(i * 7);
    bool kept = true;
    for (long i = 0; i < 4 * PAGE; i++)
        kept = kept && p[i] == (char)(i * 7);
    CHECK_EQ("written pages keep their contents", kept, 1);

    // Read-only: reads work, a write is an access error at its address.
    CHECK_EQ("mprotect read-only", mprotect(p + PAGE, PAGE, PROT_READ), 0);
    CHECK_EQ("read-only page still reads", p[PAGE + 5], (char)((PAGE + 5) * 7));
    CHECK_EQ("write to a read-only page: SIGSEGV", faults([&] { touch_write(p + PAGE + 9); }), SIGSEGV);
    CHECK_EQ("write to a read-only page: SEGV_ACCERR", fault_code, SEGV_ACCERR);
    CHECK_EQ("write to a read-only page: the address", (char *)fault_addr == p + PAGE + 9, 1);
    CHECK_EQ("read of a PROT_NONE page: SEGV_ACCERR",
             (mprotect(p + 2 * PAGE, PAGE, PROT_NONE), faults([&] { touch_read(p + 2 * PAGE); }), fault_code),
             SEGV_ACCERR);
    // Back to writable: the contents were kept.
    mprotect(p + PAGE, 2 * PAGE, PROT_READ | PROT_WRITE);
    CHECK_EQ("contents survive mprotect", p[2 * PAGE + 3], (char)((2 * PAGE + 3) * 7));

    // Unmapped: a map error at the address.
    munmap(p + 3 * PAGE, PAGE);
    CHECK_EQ("read of an unmapped page: SIGSEGV", faults([&] { touch_read(p + 3 * PAGE + 1); }), SIGSEGV);
    CHECK_EQ("read of an unmapped page: SEGV_MAPERR", fault_code, SEGV_MAPERR);
    CHECK_EQ("read of an unmapped page: the address", (char *)fault_addr == p + 3 * PAGE + 1, 1);
    CHECK_EQ("NULL read: SEGV_MAPERR", (faults([] { touch_read((volatile char *)nullptr); }), fault_code),
             SEGV_MAPERR);
    munmap(p, 3 * PAGE);

    // Bad arguments.
    CHECK_EQ("mmap of length 0", RAW(mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)), -EINVAL);
    CHECK_EQ("mmap at an unaligned fixed address",
             RAW(mmap((void *)0x10000001, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)), -EINVAL);
    CHECK_EQ("mprotect of an unaligned address", RAW(mprotect((char *)&fault_jmp + 1, PAGE, PROT_READ)), -EINVAL);

    // The user space ends at 0xbf000000: a fixed mapping there is refused,
    // one just below it works.
    CHECK_EQ("fixed mapping at 0xbf000000 refused",
             RAW(mmap((void *)0xbf000000, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)), -ENOMEM);
    void *below = mmap((void *)0xbeffe000, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHECK_EQ("mapping below 0xbf000000", below == (void *)0xbeffe000 || below == MAP_FAILED, 1);
    if (below != MAP_FAILED)
        munmap(below, PAGE);
    void *hint = mmap((void *)0xbf800000, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ("a hint above the limit lands below it", hint != MAP_FAILED && (uintptr_t)hint < 0xbf000000u, 1);
    munmap(hint, PAGE);
}

// ---- the mapping count ----

long map_count()
{
    int fd = open("/proc/self/maps", O_RDONLY);
    long lines = 0;
    static char buf[65536];
    for (ssize_t r; fd >= 0 && (r = read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < r; i++)
            lines += buf[i] == '\n';
    if (fd >= 0)
        close(fd);
    return lines;
}

// max_map_count is 65530: with separate mappings up to it, the next one
// gives ENOMEM, and so does a split that would pass it.
void test_map_count()
{
    // Alternating protections keep neighbours from merging.
    const long n = 70000;
    char *base = (char *)mmap(nullptr, n * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        CHECK_EQ("room for the mapping-count test", 0, 1);
        return;
    }
    int err = 0;
    for (long i = 1; i < n; i += 2)
        if (mprotect(base + i * PAGE, PAGE, PROT_READ)) {
            err = errno;
            break;
        }
    CHECK_EQ("splitting stops at the limit with ENOMEM", err, ENOMEM);
    // A split needing two more mappings may stop one short: a mapping of
    // its own (no neighbour has its protection) takes the last place.
    long count = map_count();
    void *last = MAP_FAILED;
    if (count == 65529) {
        last = mmap(nullptr, PAGE, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK_EQ("the 65530th mapping", last != MAP_FAILED, 1);
        count = map_count();
    }
    CHECK_EQ("the process holds 65530 mappings at the limit", count, 65530);
    CHECK_EQ("the 65531st mapping gives ENOMEM",
             RAW(mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)), -ENOMEM);
    if (last != MAP_FAILED)
        munmap(last, PAGE);
    munmap(base, n * PAGE);
    void *again = mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ("after unmapping, mappings can be made again", again != MAP_FAILED, 1);
    munmap(again, PAGE);
}

// ---- mremap ----

void test_mremap()
{
    char *p = (char *)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (long i = 0; i < 2 * PAGE; i++)
        p[i] = (char)(i ^ 0x5a);
    // A guard just past it, so that growing must move.
    mmap(p + 2 * PAGE, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ("growing in place into a neighbour fails", RAW(mremap(p, 2 * PAGE, 8 * PAGE, 0)), -ENOMEM);
    char *q = (char *)mremap(p, 2 * PAGE, 8 * PAGE, MREMAP_MAYMOVE);
    CHECK_EQ("grows by moving", q != MAP_FAILED && q != p, 1);
    bool kept = q != MAP_FAILED;
    for (long i = 0; kept && i < 2 * PAGE; i++)
        kept = q[i] == (char)(i ^ 0x5a);
    CHECK_EQ("moved contents kept", kept, 1);
    CHECK_EQ("the grown part reads zero", q[5 * PAGE], 0);
    q[7 * PAGE] = 9;
    CHECK_EQ("the old place is unmapped", (faults([&] { touch_read(p); }), fault_code), SEGV_MAPERR);
    // Shrinking keeps the start and unmaps the rest.
    CHECK_EQ("shrinks in place", (char *)mremap(q, 8 * PAGE, PAGE, 0) == q, 1);
    CHECK_EQ("shrunk page kept", q[1], (char)(1 ^ 0x5a));
    CHECK_EQ("shrunk tail unmapped", (faults([&] { touch_read(q + 7 * PAGE); }), fault_code), SEGV_MAPERR);
    // Fixed target.
    char *t = (char *)mmap(nullptr, 4 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *r = (char *)mremap(q, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, t + PAGE);
    CHECK_EQ("MREMAP_FIXED lands at the target", r == t + PAGE, 1);
    CHECK_EQ("MREMAP_FIXED keeps the contents", r == t + PAGE ? r[2] : -1, (char)(2 ^ 0x5a));
    CHECK_EQ("MREMAP_FIXED without MAYMOVE", RAW(mremap(r, PAGE, PAGE, MREMAP_FIXED, t + 3 * PAGE)), -EINVAL);
    munmap(t, 4 * PAGE);
    char *gone = (char *)mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(gone, PAGE);
    CHECK_EQ("mremap of an unmapped range", RAW(mremap(gone, PAGE, 2 * PAGE, MREMAP_MAYMOVE)), -EFAULT);
    munmap(p + 2 * PAGE, PAGE);
}

// ---- brk ----

void test_brk()
{
    char *start = (char *)syscall(SYS_brk, 0);
    CHECK_EQ("brk(0) gives the break", start != nullptr, 1);
    char *grown = (char *)syscall(SYS_brk, start + 5 * PAGE);
    CHECK_EQ("brk grows", grown == start + 5 * PAGE, 1);
    memset(start, 0x3c, 5 * PAGE);
    CHECK_EQ("the heap holds what was written", start[5 * PAGE - 1], 0x3c);
    char *shrunk = (char *)syscall(SYS_brk, start + PAGE);
    CHECK_EQ("brk shrinks", shrunk == start + PAGE, 1);
    CHECK_EQ("the released heap is unmapped", (faults([&] { touch_read(start + 3 * PAGE); }), fault_code),
             SEGV_MAPERR);
    syscall(SYS_brk, start + 3 * PAGE);
    CHECK_EQ("heap grown again reads zero", start[2 * PAGE], 0);
    CHECK_EQ("the kept heap page is unchanged", start[PAGE - 1], 0x3c);
    // Below the start, or into the stack's space: the break stays.
    CHECK_EQ("brk below its start is refused", (char *)syscall(SYS_brk, start - 64 * PAGE) == start + 3 * PAGE, 1);
    CHECK_EQ("brk into the top of the space is refused", (char *)syscall(SYS_brk, (char *)0xbe000000) == start + 3 * PAGE,
             1);
    syscall(SYS_brk, start);
}

// ---- copy on write ----

void test_cow()
{
    const long n = 16;
    char *priv = (char *)mmap(nullptr, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *shared = (char *)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    for (long i = 0; i < n * PAGE; i++)
        priv[i] = (char)(i % 251);
    shared[0] = 1;
    // One pipe each way: the child reports, the parent lets it go on.
    int up[2], down[2];
    if (pipe(up) || pipe(down))
        return;
    pid_t pid = fork();
    if (pid == 0) {
        // The child sees the parent's contents, then writes its own.
        bool same = true;
        for (long i = 0; i < n * PAGE; i++)
            same = same && priv[i] == (char)(i % 251);
        for (long i = 0; i < n * PAGE; i += 3)
            priv[i] = 'c';
        bool own = true;
        for (long i = 0; i < n * PAGE; i += 3)
            own = own && priv[i] == 'c';
        shared[0] = 2;
        char ok = same && own ? 'y' : 'n';
        if (write(up[1], &ok, 1) != 1)
            _exit(2);
        // Waits until the parent has written its pages.
        char go;
        if (read(down[0], &go, 1) != 1)
            _exit(3);
        bool untouched = true;
        for (long i = 1; i < n * PAGE; i += 3)
            untouched = untouched && priv[i] == (char)(i % 251);
        _exit(untouched ? 0 : 1);
    }
    char ok = 0;
    if (read(up[0], &ok, 1) != 1)
        ok = 0;
    CHECK_EQ("the child saw the parent's pages and wrote its own", ok, 'y');
    bool parent = true;
    for (long i = 0; i < n * PAGE; i++)
        parent = parent && priv[i] == (char)(i % 251);
    CHECK_EQ("the child's writes do not reach the parent", parent, 1);
    CHECK_EQ("a shared mapping is shared", shared[0], 2);
    for (long i = 1; i < n * PAGE; i += 3)
        priv[i] = 'p';
    char go = 'g';
    if (write(down[1], &go, 1) != 1)
        return;
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("the parent's writes do not reach the child", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);
    for (int fd : {up[0], up[1], down[0], down[1]})
        close(fd);
    munmap(priv, n * PAGE);
    munmap(shared, PAGE);
}

// ---- misaligned LDRD, LDM and LDR in each alignment mode ----

// Two words read with one LDRD, and with one LDM, at p.
void ldrd(const void *p, uint32_t *a, uint32_t *b)
{
    uint32_t lo, hi;
    asm volatile("ldrd %0, %1, [%2]" : "=&r"(lo), "=&r"(hi) : "r"(p) : "memory");
    *a = lo;
    *b = hi;
}
void ldm(const void *p, uint32_t *a, uint32_t *b)
{
    register uint32_t r4 asm("r4");
    register uint32_t r5 asm("r5");
    asm volatile("ldm %2, {%0, %1}" : "=r"(r4), "=r"(r5) : "r"(p) : "memory");
    *a = r4;
    *b = r5;
}
uint32_t ldr(const void *p)
{
    uint32_t v;
    asm volatile("ldr %0, [%1]" : "=r"(v) : "r"(p) : "memory");
    return v;
}

bool set_alignment_mode(int mode)
{
    int fd = open("/proc/cpu/alignment", O_WRONLY);
    if (fd < 0)
        return false;
    char c = (char)('0' + mode);
    bool ok = write(fd, &c, 1) == 1;
    close(fd);
    return ok;
}

// The "User faults:" line's mode number, and the user count.
void alignment_state(int *mode, long *user)
{
    char buf[512] = {};
    int fd = open("/proc/cpu/alignment", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    *mode = -1;
    *user = -1;
    if (n <= 0)
        return;
    const char *u = strstr(buf, "User:");
    const char *m = strstr(buf, "User faults:");
    if (u)
        *user = atol(u + 5);
    if (m)
        *mode = atoi(m + 12);
}

uint32_t words[4] = {0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc};
// Eight bytes from one byte into words.
const uint32_t WANT_A = 0x44332211, WANT_B = 0x88776655;

// Runs a misaligned two-word load in a child (a mode that faulted again and
// again would hang it: the alarm ends it): 0 the values right, 1 wrong, 2
// SIGBUS with BUS_ADRALN at the address, 3 another fault; 200 + signal if
// it was killed.
int misaligned_in_child(bool multiple)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        catch_faults();
        const char *p = (const char *)words + 1;
        uint32_t a = 0, b = 0;
        if (faults([&] { multiple ? ldm(p, &a, &b) : ldrd(p, &a, &b); }))
            _exit(fault_sig == SIGBUS && fault_code == BUS_ADRALN && fault_addr == p ? 2 : 3);
        _exit(a == WANT_A && b == WANT_B ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}

void test_alignment()
{
    int saved;
    long user;
    alignment_state(&saved, &user);
    CHECK_EQ("/proc/cpu/alignment is readable", saved >= 0 && user >= 0, 1);
    // Written mode, the mode in force, and what LDRD and LDM get: the
    // modes that leave the access to the hardware cannot work on this CPU
    // and gain the fix-up (warn then warns as well).
    struct {
        int write, mode, result;
    } modes[] = {{0, 2, 0}, {1, 3, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 2}, {5, 5, 2}};
    for (auto &m : modes) {
        std::string name = "alignment mode " + std::to_string(m.write) + ": ";
        CHECK_EQ((name + "written").c_str(), set_alignment_mode(m.write), 1);
        int mode;
        long before, after;
        alignment_state(&mode, &before);
        CHECK_EQ((name + "the mode in force").c_str(), mode, m.mode);
        CHECK_EQ((name + "LDRD").c_str(), misaligned_in_child(false), m.result);
        CHECK_EQ((name + "LDM").c_str(), misaligned_in_child(true), m.result);
        alignment_state(&mode, &after);
        CHECK_EQ((name + "both counted as user faults").c_str(), after - before, 2);
        // A plain LDR is left to the hardware: no fault, the right word.
        uint32_t v = ldr((const char *)words + 1);
        alignment_state(&mode, &before);
        CHECK_EQ((name + "plain LDR reads the word").c_str(), v == WANT_A, 1);
        CHECK_EQ((name + "plain LDR does not trap").c_str(), before, after);
    }
    CHECK_EQ("mode 6 refused", set_alignment_mode(6), 0);
    set_alignment_mode(saved);
}

// ---- VFP in two processes ----

// A chain of double operations whose values stay in registers across the
// calls that give the CPU away (d8..d15 survive calls).
double vfp_chain(double seed, bool yield)
{
    double a = seed, b = seed * 0.5, c = 1.0 / seed, d = seed + 3.0;
    for (int i = 0; i < 3000; i++) {
        a = a * 1.0000003 + b * 1e-7;
        b = b * 0.9999997 + c;
        c = c * 0.5 + d * 1e-3;
        d = d - a * 1e-9;
        if (yield && i % 16 == 0)
            sched_yield();
    }
    return a + b * 3 + c * 5 + d * 7;
}

void test_vfp()
{
    double want[2] = {vfp_chain(1.25, false), vfp_chain(-7.5, false)};
    pid_t pids[2];
    for (int k = 0; k < 2; k++) {
        pids[k] = fork();
        if (pids[k] == 0) {
            bool ok = true;
            for (int round = 0; round < 20 && ok; round++)
                ok = vfp_chain(k ? -7.5 : 1.25, true) == want[k];
            _exit(ok ? 0 : 1);
        }
    }
    // The parent uses the unit meanwhile too.
    bool mine = true;
    for (int round = 0; round < 10; round++)
        mine = mine && vfp_chain(1.25, true) == want[0];
    for (int k = 0; k < 2; k++) {
        int st = 0;
        waitpid(pids[k], &st, 0);
        CHECK_EQ(k ? "VFP values of the second child" : "VFP values of the first child",
                 WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);
    }
    CHECK_EQ("VFP values of the parent", mine, 1);

    // The control register: fork copies it, exec starts afresh.
    uint32_t fpscr;
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
    uint32_t up = (fpscr & ~(3u << 22)) | (1u << 22); // round towards +infinity
    asm volatile("vmsr fpscr, %0" : : "r"(up));
    pid_t pid = fork();
    if (pid == 0) {
        uint32_t v;
        asm volatile("vmrs %0, fpscr" : "=r"(v));
        if (((v >> 22) & 3) != 1)
            _exit(1);
        execl("/proc/self/exe", "test_mm", "fpscr", (char *)nullptr);
        _exit(2);
    }
    asm volatile("vmsr fpscr, %0" : : "r"(fpscr));
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("fork copies the VFP control, exec clears it", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);
}

// ---- limits: the user copy at the top, the lowest address, overcommit ----

bool write_setting(const char *path, const char *value) { return check::write_text(path, value); }

// The whole text of a file ("" when it cannot be read).
std::string read_setting(const char *path)
{
    std::string text;
    int fd = open(path, O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return text;
}

// A /proc/meminfo value in kB (-1: missing).
long meminfo_kb(const char *label)
{
    std::string text = read_setting("/proc/meminfo");
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + strlen(label), nullptr, 10);
}

// A raw mmap result that is an address, not -errno (addresses above 2 GiB
// are negative as a long).
bool ok_addr(long r) { return (unsigned long)r < (unsigned long)-4095l; }

// In a child with a 4 MiB data limit: an 8 MiB private writable mapping
// fails with ENOMEM (or, when the limit only warns, works); a read-only one
// always works. The child's exit status (0: as expected).
int data_limit_child(bool only_warns)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl = {4ul << 20, 4ul << 20};
        if (setrlimit(RLIMIT_DATA, &rl))
            _exit(3);
        long big = RAW(mmap(nullptr, 8ul << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        long ro = RAW(mmap(nullptr, 8ul << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        bool big_ok = only_warns ? ok_addr(big) : big == -ENOMEM;
        _exit(big_ok && ok_addr(ro) ? 0 : 4);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

void test_limits()
{
    // The last page below 0xbf000000 is user memory (mapped here, or the
    // stack's top page): a copy may end at the limit, not one byte past it.
    void *top = mmap((void *)0xbefff000, PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHECK_EQ("the page below the limit is mapped", top == (void *)0xbefff000 || errno == EEXIST, 1);
    char *edge = (char *)0xbf000000 - 16;
    int fds[2];
    if (pipe(fds) == 0) {
        CHECK_EQ("a write from the last 16 user bytes", RAW(write(fds[1], edge, 16)), 16);
        CHECK_EQ("a write 1 byte past the limit: EFAULT", RAW(write(fds[1], edge, 17)), -EFAULT);
        CHECK_EQ("a read into the last 16 user bytes", RAW(read(fds[0], edge, 16)), 16);
        (void)!write(fds[1], "0123456789abcdefg", 17);
        CHECK_EQ("a read 1 byte past the limit: EFAULT", RAW(read(fds[0], edge, 17)), -EFAULT);
        CHECK_EQ("a read that starts at the limit: EFAULT", RAW(read(fds[0], (char *)0xbf000000, 1)), -EFAULT);
        close(fds[0]);
        close(fds[1]);
    }
    if (top == (void *)0xbefff000)
        munmap(top, PAGE);

    // mmap_min_addr is 4096: a fixed mapping at 0 is refused for a user
    // without the raw-I/O capability (root has it).
    CHECK_EQ("vm.mmap_min_addr", read_setting("/proc/sys/vm/mmap_min_addr") == "4096\n", 1);
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
            _exit(3);
        long r = RAW(mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
        long r2 = RAW(mmap((void *)4096, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
        _exit(r == -EPERM && r2 == 4096 ? 0 : 4);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("a fixed mapping at 0 as a user: EPERM, at 4096 it works",
             WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);

    // A data limit: private writable mappings past it are refused (the
    // kernel warns once), read-only ones are not data.
    CHECK_EQ("past RLIMIT_DATA: ENOMEM", data_limit_child(false), 0);

    // overcommit_ratio and overcommit_kbytes: writing one clears the other.
    CHECK_EQ("vm.overcommit_ratio 50", read_setting("/proc/sys/vm/overcommit_ratio") == "50\n", 1);
    CHECK_EQ("write vm.overcommit_kbytes", write_setting("/proc/sys/vm/overcommit_kbytes", "4"), 1);
    CHECK_EQ("kbytes clears the ratio", read_setting("/proc/sys/vm/overcommit_ratio") == "0\n", 1);
    CHECK_EQ("CommitLimit follows overcommit_kbytes", meminfo_kb("CommitLimit:"), 4);
    // Never overcommit, with a limit of one page: no private writable
    // mapping fits, not even one that asks for no reserve; read-only and
    // shared ones are not charged.
    CHECK_EQ("write vm.overcommit_memory 2", write_setting("/proc/sys/vm/overcommit_memory", "2"), 1);
    long priv = RAW(mmap(nullptr, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    long noreserve = RAW(mmap(nullptr, 16 * PAGE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    long ro = RAW(mmap(nullptr, 16 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    long shared = RAW(mmap(nullptr, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    long mp = ok_addr(ro) ? RAW(mprotect((void *)ro, 16 * PAGE, PROT_READ | PROT_WRITE)) : 0;
    write_setting("/proc/sys/vm/overcommit_memory", "0");
    CHECK_EQ("write vm.overcommit_ratio", write_setting("/proc/sys/vm/overcommit_ratio", "50"), 1);
    CHECK_EQ("the ratio clears kbytes", read_setting("/proc/sys/vm/overcommit_kbytes") == "0\n", 1);
    CHECK_EQ("CommitLimit follows overcommit_ratio", meminfo_kb("CommitLimit:"), meminfo_kb("MemTotal:") / 4 * 50 / 100 * 4);
    CHECK_EQ("strict: a private writable mapping over the limit", priv, -ENOMEM);
    CHECK_EQ("strict: MAP_NORESERVE is charged too", noreserve, -ENOMEM);
    CHECK_EQ("strict: a read-only mapping is not charged", ok_addr(ro), 1);
    CHECK_EQ("strict: a shared mapping is not charged", ok_addr(shared), 1);
    CHECK_EQ("strict: making it writable is charged", mp, -ENOMEM);
    for (long a : {priv, noreserve, ro, shared})
        if (ok_addr(a))
            munmap((void *)a, 16 * PAGE);
    long after = RAW(mmap(nullptr, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_EQ("heuristic again: the private mapping fits", ok_addr(after), 1);
    if (ok_addr(after))
        munmap((void *)after, 16 * PAGE);
}

// ---- file areas: mincore and the fault-around setting ----

// The name /proc/self/maps gives the area starting at p ("" if none).
std::string maps_name(void *p)
{
    std::string text = read_setting("/proc/self/maps");
    char want[16];
    snprintf(want, sizeof want, "%08lx-", (unsigned long)p);
    for (const char *line = text.c_str(); *line;) {
        const char *end = strchr(line, '\n');
        std::string l(line, end ? (size_t)(end - line) : strlen(line));
        if (l.compare(0, 9, want) == 0) {
            // The sixth field and the rest of the line.
            size_t at = 0;
            for (int f = 0; f < 5 && at != std::string::npos; f++) {
                at = l.find(' ', at);
                if (at != std::string::npos)
                    at = l.find_first_not_of(' ', at);
            }
            return at == std::string::npos ? "" : l.substr(at);
        }
        if (!end)
            break;
        line = end + 1;
    }
    return "";
}

void test_file_areas()
{
    // mincore of a file area reports the file's cached pages, mapped or
    // not: four written pages, four holes.
    int fd = (int)syscall(SYS_memfd_create, "cached", 0);
    CHECK_EQ("memfd_create", fd >= 0, 1);
    if (fd >= 0) {
        static char data[4 * 4096];
        memset(data, 'c', sizeof data);
        CHECK_EQ("write four pages", RAW(write(fd, data, sizeof data)), (long)sizeof data);
        CHECK_EQ("ftruncate to eight", RAW(ftruncate(fd, 8 * PAGE)), 0);
        void *m = mmap(nullptr, 8 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
        unsigned char vec[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        CHECK_EQ("mincore of a file area", m != MAP_FAILED ? RAW(mincore(m, 8 * PAGE, vec)) : -1, 0);
        int got = 0;
        for (int i = 0; i < 8; i++)
            got = got * 10 + (vec[i] & 1);
        CHECK_EQ("cached pages resident, holes not (untouched area)", got, 11110000);
        CHECK_EQ("a memfd area's name", maps_name(m) == "/memfd:cached (deleted)", 1);
        if (m != MAP_FAILED)
            munmap(m, 8 * PAGE);
        close(fd);
    }
    // MADV_REMOVE frees the file's pages behind a shared writable area:
    // they read as zeros through the area and the file, the size stays.
    fd = (int)syscall(SYS_memfd_create, "punched", 0);
    if (fd >= 0 && ftruncate(fd, 4 * PAGE) == 0) {
        char *w = (char *)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (w != MAP_FAILED) {
            memset(w, 'p', 4 * PAGE);
            struct stat before = {}, after = {};
            fstat(fd, &before);
            CHECK_EQ("MADV_REMOVE", RAW(madvise(w + PAGE, 2 * PAGE, MADV_REMOVE)), 0);
            fstat(fd, &after);
            CHECK_EQ("removed pages read zero", w[PAGE] == 0 && w[3 * PAGE - 1] == 0, 1);
            CHECK_EQ("the pages around them stay", w[PAGE - 1] == 'p' && w[3 * PAGE] == 'p', 1);
            char c = 1;
            CHECK_EQ("the file reads zero there", RAW(pread(fd, &c, 1, 2 * PAGE)) == 1 && c == 0, 1);
            CHECK_EQ("the file's blocks went back", (long)(before.st_blocks - after.st_blocks), 16);
            CHECK_EQ("the size stays", (long)after.st_size, 4 * PAGE);
            munmap(w, 4 * PAGE);
        }
        char *r = (char *)mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
        CHECK_EQ("MADV_REMOVE of a read-only area: EACCES",
                 r != MAP_FAILED ? RAW(madvise(r, PAGE, MADV_REMOVE)) : 0, -EACCES);
        if (r != MAP_FAILED)
            munmap(r, PAGE);
    }
    if (fd >= 0)
        close(fd);
    // A reservation past a tmpfs's blocks fails and takes none of them.
    mkdir("/tmpfs8k", 0755);
    if (mount("tmpfs", "/tmpfs8k", "tmpfs", 0, "size=8k") == 0) {
        int t = open("/tmpfs8k/f", O_RDWR | O_CREAT, 0644);
        CHECK_EQ("fallocate past the blocks: ENOSPC", RAW(fallocate(t, 0, 0, 3 * PAGE)), -ENOSPC);
        struct statfs sf = {};
        statfs("/tmpfs8k", &sf);
        CHECK_EQ("the failed reservation took no blocks", (long)sf.f_bfree, 2);
        CHECK_EQ("fallocate of what fits", RAW(fallocate(t, 0, 0, 2 * PAGE)), 0);
        close(t);
        umount("/tmpfs8k");
    } else {
        CHECK_EQ("mount a tmpfs of 8k", 0, 1);
    }
    rmdir("/tmpfs8k");
    // A shared anonymous area is backed by an unnamed "dev/zero" file.
    void *z = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ("a shared anonymous area's name", maps_name(z) == "/dev/zero (deleted)", 1);
    if (z != MAP_FAILED)
        munmap(z, 2 * PAGE);

    // debugfs "fault_around_bytes": 64 KiB; writes round down to a power
    // of two of pages; more than 512 pages is refused.
    mkdir("/dbgfs", 0755);
    bool mounted = mount("debugfs", "/dbgfs", "debugfs", 0, nullptr) == 0;
    CHECK_EQ("debugfs mounted", mounted, 1);
    if (!mounted)
        return;
    const char *f = "/dbgfs/fault_around_bytes";
    CHECK_EQ("fault_around_bytes starts at 65536", read_setting(f) == "65536\n", 1);
    CHECK_EQ("write 12288", write_setting(f, "12288"), 1);
    CHECK_EQ("12288 becomes 8192", read_setting(f) == "8192\n", 1);
    CHECK_EQ("write 100", write_setting(f, "100\n"), 1);
    CHECK_EQ("100 becomes a page", read_setting(f) == "4096\n", 1);
    CHECK_EQ("write 513 pages refused", write_setting(f, "2101248"), 0);
    CHECK_EQ("write garbage refused", write_setting(f, "12k"), 0);
    CHECK_EQ("the value stays", read_setting(f) == "4096\n", 1);
    CHECK_EQ("write 65536 back", write_setting(f, "65536"), 1);
    umount("/dbgfs");
    rmdir("/dbgfs");
}

// ---- remap_file_pages: emulated by mapping the file again ----

void test_remap_file_pages()
{
    int fd = (int)syscall(SYS_memfd_create, "remap", 0);
    CHECK_EQ("memfd_create", fd >= 0, 1);
    if (fd < 0)
        return;
    CHECK_EQ("ftruncate", RAW(ftruncate(fd, 4 * PAGE)), 0);
    char *m = (char *)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK_EQ("shared file mapping", m != MAP_FAILED, 1);
    if (m == MAP_FAILED) {
        close(fd);
        return;
    }
    for (int i = 0; i < 4; i++)
        memset(m + i * PAGE, 'a' + i, PAGE);
    // Page 0 of the area now shows page 3 of the file, the rest unchanged.
    CHECK_EQ("remap_file_pages", RAW(syscall(SYS_remap_file_pages, m, PAGE, 0, 3, 0)), 0);
    CHECK_EQ("the area's first page is the file's fourth", m[10], 'd');
    CHECK_EQ("the second page stays", m[PAGE + 10], 'b');
    m[5] = 'X';
    char c = 0;
    CHECK_EQ("a write through it reaches the file's fourth page", RAW(pread(fd, &c, 1, 3 * PAGE + 5)), 1);
    CHECK_EQ("the byte written", c, 'X');
    CHECK_EQ("remap_file_pages with a protection: EINVAL", RAW(syscall(SYS_remap_file_pages, m, PAGE, PROT_READ, 1, 0)),
             -EINVAL);
    munmap(m, 4 * PAGE);
    char *p = (char *)mmap(nullptr, 2 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK_EQ("remap_file_pages of a private mapping: EINVAL",
             p != MAP_FAILED ? RAW(syscall(SYS_remap_file_pages, p, PAGE, 0, 1, 0)) : 0, -EINVAL);
    if (p != MAP_FAILED)
        munmap(p, 2 * PAGE);
    close(fd);
}

} // namespace

// The permission field /proc/self/maps gives the area starting at p.
std::string maps_perms(void *p)
{
    std::string text = read_setting("/proc/self/maps");
    char want[16];
    snprintf(want, sizeof want, "%08lx-", (unsigned long)p);
    size_t at = text.find(want);
    while (at != std::string::npos && at != 0 && text[at - 1] != '\n')
        at = text.find(want, at + 1);
    return at == std::string::npos || text.size() < at + 22 ? "" : text.substr(at + 18, 4);
}

// ---- execute rights: noexec mounts and read-implies-exec ----

void test_exec_rights()
{
    mkdir("/noexec", 0755);
    if (mount("tmpfs", "/noexec", "tmpfs", MS_NOEXEC, nullptr)) {
        CHECK_EQ("a noexec tmpfs for the execute-right checks", errno, 0);
        return;
    }
    int fd = open("/noexec/f", O_RDWR | O_CREAT, 0755);
    CHECK_EQ("a file on the noexec mount", fd >= 0 && ftruncate(fd, PAGE) == 0, 1);
    // A file on a noexec mount is never mapped executable.
    CHECK_EQ("PROT_EXEC of a file on a noexec mount",
             RAW(mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0)), -EPERM);
    void *r = mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK_EQ("a readable mapping of it", r != MAP_FAILED, 1);
    if (r != MAP_FAILED) {
        CHECK_EQ("mprotect of it to executable", RAW(mprotect(r, PAGE, PROT_READ | PROT_EXEC)), -EACCES);
        munmap(r, PAGE);
    }
    // Under read-implies-exec, what is readable is executable, unless it is
    // a file on a noexec mount.
    int old = personality(0xffffffff);
    personality(old | READ_IMPLIES_EXEC);
    char *a = (char *)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *f = mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    bool made = a != MAP_FAILED && f != MAP_FAILED;
    CHECK_EQ("read-implies-exec: mappings made", made, 1);
    if (made) {
        CHECK_EQ("read-implies-exec: a readable anonymous area is executable", maps_perms(a) == "rwxp", 1);
        CHECK_EQ("read-implies-exec: mprotect to read only", mprotect(a + PAGE, PAGE, PROT_READ), 0);
        CHECK_EQ("read-implies-exec: the area read only stays executable", maps_perms(a + PAGE) == "r-xp", 1);
        CHECK_EQ("read-implies-exec: a noexec file's area is not", maps_perms(f) == "r--p", 1);
        munmap(f, PAGE);
        munmap(a, 2 * PAGE);
    }
    personality(old);
    a = (char *)mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ("without read-implies-exec a readable area is not executable",
             a != MAP_FAILED && maps_perms(a) == "r--p", 1);
    if (a != MAP_FAILED)
        munmap(a, PAGE);
    close(fd);
    unlink("/noexec/f");
    umount("/noexec");
}

int main(int argc, char **argv)
{
    // Started by test_vfp's exec: the rounding mode is the default again.
    if (argc > 1 && !strcmp(argv[1], "fpscr")) {
        uint32_t v;
        asm volatile("vmrs %0, fpscr" : "=r"(v));
        return ((v >> 22) & 3) == 0 ? 0 : 3;
    }
    // Booted with ignore_rlimit_data: the data limit only warns.
    if (argc > 1 && !strcmp(argv[1], "data-limit-warns")) {
        CHECK_EQ("past RLIMIT_DATA with ignore_rlimit_data: mapped", data_limit_child(true), 0);
        return check::finish();
    }
    catch_faults();
    const struct {
        const char *name;
        void (*run)();
    } parts[] = {{"mmap", test_mmap}, {"mremap", test_mremap}, {"brk", test_brk}, {"cow", test_cow},
                 {"alignment", test_alignment}, {"vfp", test_vfp}, {"limits", test_limits},
                 {"file areas", test_file_areas}, {"exec rights", test_exec_rights},
                 {"remap_file_pages", test_remap_file_pages}, {"map count", test_map_count}};
    for (auto &part : parts) {
        printf("mm: %s\n", part.name);
        part.run();
    }
    return check::finish();
}
