// The undefined-instruction and alignment paths from a user program: SWP
// and SWPB (which this processor traps) on pages that are there, not yet
// there, shared copy-on-write, read-only and unmapped, with the counts of
// /proc/cpu/swp_emulation; misaligned LDRD, STRD and LDM on pages that are
// not yet there, in the fix-up and the signal modes. Run as root (the
// alignment mode is written to /proc/cpu/alignment).
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "faults.h"

namespace {

const long PAGE = 4096;

using namespace faults_caught;

// ---- SWP and SWPB, encoded by hand (the assembler refuses them for this
// processor): swp r0, r1, [r2]; swpb r0, r1, [r2]; swpne r0, r1, [r2].
// They exist in the ARM instruction set only. ----

#define ARM_CODE __attribute__((target("arm"), noinline))

// The instruction `code` (after `pre`) with r0 = r0_in, r1 = v, r2 = p:
// r0 afterwards.
#define SWAP_INSN(name, pre, code, r0_in)                                                                             \
    ARM_CODE uint32_t name(volatile void *p, uint32_t v)                                                              \
    {                                                                                                                  \
        register uint32_t r0 asm("r0") = r0_in;                                                                       \
        register uint32_t r1 asm("r1") = v;                                                                           \
        register volatile void *r2 asm("r2") = p;                                                                     \
        asm volatile(pre ".inst " code : "+r"(r0) : "r"(r1), "r"(r2) : "memory", "cc");                              \
        return r0;                                                                                                     \
    }

SWAP_INSN(swp, "", "0xe1020091", 0xdeadbeef)
SWAP_INSN(swpb, "", "0xe1420091", 0xdeadbeef)
// With the Z flag set the condition "ne" fails: the instruction is skipped.
SWAP_INSN(swp_not_taken, "cmp r0, r0\n\t", "0x11020091", 0x5a5a5a5a)

struct swp_counts {
    long swp = -1, swpb = -1, aborted = -1, last = -1;
};

long field(const char *buf, const char *name)
{
    const char *p = strstr(buf, name);
    return p ? atol(p + strlen(name)) : -1;
}

swp_counts read_swp_counts()
{
    char buf[512] = {};
    swp_counts c;
    int fd = open("/proc/cpu/swp_emulation", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return c;
    c.swp = field(buf, "Emulated SWP:\t\t");
    c.swpb = field(buf, "Emulated SWPB:\t\t");
    c.aborted = field(buf, "Aborted SWP{B}:\t\t");
    c.last = field(buf, "Last process:\t\t");
    return c;
}

char *fresh(long pages, int prot = PROT_READ | PROT_WRITE)
{
    void *p = mmap(nullptr, pages * PAGE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (char *)p;
}

uint32_t global_word = 0x11111111;

void test_swp()
{
    swp_counts before = read_swp_counts();
    CHECK_EQ("swp_emulation is readable", before.swp >= 0 && before.swpb >= 0 && before.aborted >= 0, 1);

    // A word in the data segment, then pages never touched before.
    CHECK_EQ("SWP returns the old word", swp(&global_word, 0x22222222), 0x11111111);
    CHECK_EQ("SWP stores the new word", global_word, 0x22222222);
    char *p = fresh(2);
    CHECK_EQ("fresh mapping", p != nullptr, 1);
    CHECK_EQ("SWP on a page not yet there reads zero", faults([&] { CHECK_EQ("old", swp(p + 8, 0xa1b2c3d4), 0); }),
             0);
    CHECK_EQ("SWP on a page not yet there stores", *(uint32_t *)(p + 8), 0xa1b2c3d4);
    CHECK_EQ("SWPB on a page not yet there", faults([&] { CHECK_EQ("old byte", swpb(p + PAGE + 3, 0x1ff), 0); }), 0);
    CHECK_EQ("SWPB stores the low byte only", *(uint32_t *)(p + PAGE), 0xff000000);
    CHECK_EQ("SWPB returns the old byte", swpb(p + 10, 0x77), 0xb2);
    CHECK_EQ("SWPB leaves the other bytes", *(uint32_t *)(p + 8), 0xa177c3d4);
    CHECK_EQ("a SWP whose condition fails is skipped", swp_not_taken(p + 8, 0), 0x5a5a5a5a);
    CHECK_EQ("... and stores nothing", *(uint32_t *)(p + 8), 0xa177c3d4);

    // A processor without the swap instructions traps them and the
    // kernel counts each; one that has them (an emulator may) counts none.
    swp_counts mid = read_swp_counts();
    bool emulated = mid.swp != before.swp;
    printf("traps: SWP %s\n", emulated ? "emulated" : "run by the processor");
    CHECK_EQ("SWP counted", mid.swp - before.swp, emulated ? 2 : 0);
    CHECK_EQ("SWPB counted", mid.swpb - before.swpb, emulated ? 2 : 0);
    if (emulated)
        CHECK_EQ("last process", mid.last, getpid());

    // Copy on write: the child's swap stays the child's.
    *(uint32_t *)p = 0x01020304;
    pid_t pid = fork();
    if (pid == 0) {
        uint32_t old = swp(p, 0x0a0b0c0d);
        _exit(old == 0x01020304 && *(uint32_t *)p == 0x0a0b0c0d ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("SWP in a child on a copy-on-write page", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);
    CHECK_EQ("the parent's word is unchanged", *(uint32_t *)p, 0x01020304);
    swp_counts after_child = read_swp_counts();
    if (emulated)
        CHECK_EQ("the child was the last process", after_child.last, pid);

    // Refusals: SIGSEGV, nothing stored, counted as aborted.
    char *ro = fresh(1);
    memset(ro, 0x5c, 16);
    mprotect(ro, PAGE, PROT_READ);
    char *gone = fresh(1);
    munmap(gone, PAGE);
    struct {
        const char *what;
        volatile void *addr;
        bool byte;
        int code;
    } refused[] = {
        {"SWP on a read-only page", ro + 4, false, SEGV_ACCERR},
        {"SWPB on a read-only page", ro + 5, true, SEGV_ACCERR},
        {"SWP on an unmapped page", gone, false, SEGV_MAPERR},
        {"SWP on a kernel address", (void *)0xc0000000, false, SEGV_MAPERR},
        {"SWPB on the last kernel page", (void *)0xfffff000, true, SEGV_MAPERR},
    };
    for (auto &r : refused) {
        int sig = faults([&] { r.byte ? swpb(r.addr, 0) : swp(r.addr, 0); });
        CHECK_EQ(r.what, sig, SIGSEGV);
        CHECK_EQ((std::string(r.what) + ": code").c_str(), fault_code, r.code);
    }
    CHECK_EQ("the read-only page is unchanged", *(uint32_t *)(ro + 4), 0x5c5c5c5c);
    swp_counts end = read_swp_counts();
    CHECK_EQ("refusals counted as aborted", end.aborted - mid.aborted, emulated ? 5 : 0);
    CHECK_EQ("refusals not counted as swaps", end.swp - after_child.swp + end.swpb - after_child.swpb, 0);
    munmap(p, 2 * PAGE);
    munmap(ro, PAGE);
}

// ---- misaligned double-word and multiple transfers on fresh pages ----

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

// A number of /proc/cpu/alignment, after its label.
long alignment_field(const char *label)
{
    char buf[512] = {};
    int fd = open("/proc/cpu/alignment", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    return n > 0 ? field(buf, label) : -1;
}

int alignment_mode() { return (int)alignment_field("User faults:\t"); }

void ldrd(const volatile void *p, uint32_t *a, uint32_t *b)
{
    uint32_t lo, hi;
    asm volatile("ldrd %0, %1, [%2]" : "=&r"(lo), "=&r"(hi) : "r"(p) : "memory");
    *a = lo;
    *b = hi;
}

void strd(volatile void *p, uint32_t a, uint32_t b)
{
    register uint32_t lo asm("r4") = a;
    register uint32_t hi asm("r5") = b;
    asm volatile("strd %0, %1, [%2]" ::"r"(lo), "r"(hi), "r"(p) : "memory");
}

void ldm(const volatile void *p, uint32_t *a, uint32_t *b)
{
    register uint32_t r4 asm("r4");
    register uint32_t r5 asm("r5");
    asm volatile("ldm %2, {%0, %1}" : "=r"(r4), "=r"(r5) : "r"(p) : "memory");
    *a = r4;
    *b = r5;
}

uint32_t bytes_at(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void test_alignment_on_fresh_pages()
{
    int saved = alignment_mode();
    CHECK_EQ("fix-up mode set", set_alignment_mode(2) && alignment_mode() == 2, 1);
    // Offsets within a page and across into the next one; each pair of
    // pages is fresh, so the fix-up's byte accesses meet pages not yet there.
    for (long off : {1L, 6L, PAGE - 3, PAGE - 1}) {
        std::string at = " at offset " + std::to_string(off);
        char *p = fresh(2);
        uint32_t a = 1, b = 1;
        int sig = faults([&] { ldrd(p + off, &a, &b); });
        CHECK_EQ(("LDRD on fresh pages" + at).c_str(), sig, 0);
        CHECK_EQ(("LDRD reads zeros" + at).c_str(), a == 0 && b == 0, 1);
        munmap(p, 2 * PAGE);

        p = fresh(2);
        sig = faults([&] { strd(p + off, 0x04030201, 0x08070605); });
        CHECK_EQ(("STRD on fresh pages" + at).c_str(), sig, 0);
        CHECK_EQ(("STRD stores the words" + at).c_str(),
                 bytes_at(p + off) == 0x04030201 && bytes_at(p + off + 4) == 0x08070605, 1);
        munmap(p, 2 * PAGE);

        p = fresh(2);
        sig = faults([&] { ldm(p + off, &a, &b); });
        CHECK_EQ(("LDM on fresh pages" + at).c_str(), sig, 0);
        munmap(p, 2 * PAGE);
    }

    // A misaligned STRD in a child on pages the parent wrote before the
    // fork: the parent's copy is unchanged.
    char *p = fresh(2);
    memset(p, 0x33, 2 * PAGE);
    pid_t pid = fork();
    if (pid == 0) {
        strd(p + PAGE - 2, 0xaaaaaaaa, 0xbbbbbbbb);
        _exit(bytes_at(p + PAGE - 2) == 0xaaaaaaaa && bytes_at(p + PAGE + 2) == 0xbbbbbbbb ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    CHECK_EQ("misaligned STRD on copy-on-write pages", WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st), 0);
    CHECK_EQ("the parent's pages are unchanged", bytes_at(p + PAGE - 2) == 0x33333333, 1);
    munmap(p, 2 * PAGE);

    // A read-only page takes no misaligned store: the SIGSEGV the store
    // itself would have got, not a hang and not an alignment signal.
    p = fresh(1);
    mprotect(p, PAGE, PROT_READ);
    int sig = faults([&] { strd(p + 1, 1, 2); });
    CHECK_EQ("misaligned STRD on a read-only page: SIGSEGV", sig, SIGSEGV);
    CHECK_EQ("misaligned STRD on a read-only page: SEGV_ACCERR", fault_code, SEGV_ACCERR);
    CHECK_EQ("misaligned STRD on a read-only page: nothing stored", bytes_at(p) | bytes_at(p + 4), 0);
    munmap(p, PAGE);

    // An exclusive load the fix-up does not perform: SIGBUS with
    // BUS_ADRALN, counted as a user fault and as skipped.
    long skipped = alignment_field("Skipped:\t"), user = alignment_field("User:\t\t");
    p = fresh(1);
    p[0] = 1;
    sig = faults([&] {
        uint32_t v;
        asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(p + 2) : "memory");
    });
    CHECK_EQ("misaligned LDREX: SIGBUS", sig, SIGBUS);
    CHECK_EQ("misaligned LDREX: BUS_ADRALN", fault_code, BUS_ADRALN);
    CHECK_EQ("misaligned LDREX: the address", fault_addr == p + 2, 1);
    CHECK_EQ("misaligned LDREX: counted as skipped", alignment_field("Skipped:\t") - skipped, 1);
    CHECK_EQ("misaligned LDREX: counted as a user fault", alignment_field("User:\t\t") - user, 1);
    munmap(p, PAGE);

    // The signal mode: SIGBUS with BUS_ADRALN at the address, on a page
    // not yet there as on any other.
    CHECK_EQ("signal mode set", set_alignment_mode(4) && alignment_mode() == 4, 1);
    p = fresh(1);
    uint32_t a, b;
    sig = faults([&] { ldrd(p + 3, &a, &b); });
    CHECK_EQ("signal mode: SIGBUS", sig, SIGBUS);
    CHECK_EQ("signal mode: BUS_ADRALN", fault_code, BUS_ADRALN);
    CHECK_EQ("signal mode: the address", fault_addr == p + 3, 1);
    munmap(p, PAGE);
    set_alignment_mode(saved >= 0 ? saved : 2);
}

// ---- the ARM-private calls ----

long raw_syscall(long nr, long a0)
{
    long r = syscall(nr, a0);
    return r == -1 ? -errno : r;
}

void test_private_calls()
{
    long tls = raw_syscall(0xf0006, 0);
    CHECK_EQ("get_tls gives the thread pointer", tls == (long)__builtin_thread_pointer(), 1);
    // Numbers past the private range, whatever their low bits, and unused
    // ones inside it.
    for (long nr : {0x1f0005L, 0x10f0005L, 0x7fff0005L, 0xf0007L, 0xf07ffL, 0xffffL + 0xf0000L}) {
        std::string what = "call " + std::to_string(nr) + " is ENOSYS";
        CHECK_EQ(what.c_str(), raw_syscall(nr, 0x12345678), -ENOSYS);
    }
    CHECK_EQ("the thread pointer is unchanged", raw_syscall(0xf0006, 0), tls);
}

} // namespace

int main()
{
    catch_faults();
    printf("traps: swp\n");
    test_swp();
    printf("traps: alignment\n");
    test_alignment_on_fresh_pages();
    printf("traps: private calls\n");
    test_private_calls();
    return check::finish();
}
