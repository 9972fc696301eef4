// Alignment faults (status code 33): the access is performed in bytes and
// the instruction skipped. Kernel faults are always fixed up; user faults
// follow the user mode (warn, fix up, signal). With the control register
// the kernel runs (unaligned access allowed), only double-word and multiple
// transfers and the exclusive accesses fault.
#include <asm/alignment.h>
#include <asm/procinfo.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
int alignment_proc_show(char *buf, size_t len);
long alignment_proc_write(const char *buf, size_t len);
int swp_emulation_proc_show(char *buf, size_t len);
}

namespace {

constexpr u32 CR_A = 1u << 1;

unsigned long ai_user, ai_sys, ai_skipped, ai_half, ai_word, ai_dword, ai_multi;
void *ai_sys_last_pc;
int ai_usermode = UM_FIXUP;
spinlock_t ai_lock = __SPIN_LOCK_UNLOCKED(ai_lock);

// "noalign": no alignment checking in the kernel.
bool noalign;
int noalign_setup(char *)
{
    noalign = true;
    return 1;
}
__setup("noalign", noalign_setup);

int kernel_read8(void *, unsigned long addr, u8 *v)
{
    *v = *(volatile u8 *)addr;
    return 0;
}
int kernel_write8(void *, unsigned long addr, u8 v)
{
    *(volatile u8 *)addr = v;
    return 0;
}
int user_read8(void *, unsigned long addr, u8 *v) { return get_user(*v, (const u8 __user *)addr); }
int user_write8(void *, unsigned long addr, u8 v) { return put_user(v, (u8 __user *)addr); }
const align_mem kernel_mem = {nullptr, kernel_read8, kernel_write8};
const align_mem user_mem = {nullptr, user_read8, user_write8};

void count(const align_result &res)
{
    switch (res.type) {
    case ALIGN_TYPE_HALF: ai_half++; break;
    case ALIGN_TYPE_WORD: ai_word++; break;
    case ALIGN_TYPE_DWORD: ai_dword++; break;
    case ALIGN_TYPE_MULTI: ai_multi++; break;
    default: break;
    }
}

// 0: handled; 1: a bad fault for the dispatcher (signal or oops).
int do_alignment(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    u32 instr = 0;
    int isize = 4;
    bool user = user_mode(regs);
    // The byte accesses may fault on a page not yet there: the fault is
    // served only with interrupts on, as the interrupted code had them.
    if (!(regs->ARM_cpsr & PSR_I_BIT))
        local_irq_enable();
    if (!arm_fetch_insn(regs, &instr, &isize))
        return 1;

    if (user) {
        ai_user++;
        int mode = __atomic_load_n(&ai_usermode, __ATOMIC_RELAXED);
        if (mode & UM_WARN)
            printk(KERN_NOTICE "Alignment trap: %s (%d) PC=0x%08lx Instr=0x%0*x Address=0x%08lx FSR 0x%03x\n",
                   current->comm, current->pid, (unsigned long)regs->ARM_pc, isize << 1, instr, addr, fsr);
        if (!(mode & UM_FIXUP) && (mode & UM_SIGNAL)) {
            force_sig_fault(TRAP_SIGBUS, TRAP_BUS_ADRALN, (void __user *)addr);
            return 0;
        }
        // Otherwise fixed up: left to the hardware it would fault again.
    } else {
        ai_sys++;
        ai_sys_last_pc = (void *)(uintptr_t)regs->ARM_pc;
    }

    align_result res;
    u32 pc = regs->ARM_pc;
    align_status st = alignment_emulate(regs->uregs, instr, isize, addr, user ? &user_mem : &kernel_mem, &res);
    switch (st) {
    case ALIGN_DONE:
        count(res);
        if (res.eaddr_mismatch)
            printk(KERN_ERR "LDMSTM: PC = %08lx, instr = %08x, addr = %08lx, eaddr = %08lx\n", (unsigned long)pc,
                   instr, addr, res.eaddr);
        return 0;
    case ALIGN_SKIPPED:
        ai_skipped++;
        return 0;
    case ALIGN_LDM_S:
        printk(KERN_ERR "Alignment trap: not handling ldm with s-bit set\n");
        break;
    case ALIGN_SWP:
        printk(KERN_ERR "Alignment trap: not handling swp instruction\n");
        break;
    case ALIGN_FAULT:
        // The task's own access would have faulted: the signal of a bad
        // area, as if the hardware had made it.
        if (user) {
            user_bad_area(addr);
            return 0;
        }
        return 1;
    case ALIGN_BAD:
    default:
        break;
    }
    // Not an access the fix-up performs: skipped, and a bad fault for the
    // dispatcher.
    printk(KERN_ERR "Alignment trap: not handling instruction %0*x at [<%08lx>]\n", isize << 1, instr,
           (unsigned long)pc);
    ai_skipped++;
    return 1;
}

void set_usermode(int mode, bool announce)
{
    bool unsafe;
    mode = alignment_safe_mode(mode, &unsafe);
    if (unsafe && announce)
        printk(KERN_WARNING "alignment: ignoring faults is unsafe on this CPU.  Defaulting to fixup mode.\n");
    __atomic_store_n(&ai_usermode, mode, __ATOMIC_RELAXED);
}

int alignment_init()
{
    // Kernel accesses that are not aligned are allowed by this control
    // register; "noalign" also keeps alignment checking off should a
    // future value turn it on.
    if (noalign && (cr_alignment & CR_A)) {
        cr_alignment &= ~CR_A;
        u32 sctlr;
        __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
        __asm__ volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" ::"r"(sctlr & ~CR_A) : "memory");
    }
    set_usermode(ai_usermode, false);
    hook_fault_code(FSR_ALIGNMENT, do_alignment, TRAP_SIGBUS, TRAP_BUS_ADRALN, "alignment fault");
    return 0;
}
fs_initcall(alignment_init);

} // namespace

extern "C" {

// The text of "cpu/alignment"; the length it needs.
int alignment_proc_show(char *buf, size_t len)
{
    int mode = __atomic_load_n(&ai_usermode, __ATOMIC_RELAXED);
    return snprintf(buf, len,
                    "User:\t\t%lu\nSystem:\t\t%lu (%pS)\nSkipped:\t%lu\nHalf:\t\t%lu\nWord:\t\t%lu\n"
                    "DWord:\t\t%lu\nMulti:\t\t%lu\nUser faults:\t%i (%s)\n",
                    ai_user, ai_sys, ai_sys_last_pc, ai_skipped, ai_half, ai_word, ai_dword, ai_multi, mode,
                    alignment_mode_name(mode));
}

// A mode digit written to "cpu/alignment": the bytes taken, or -EINVAL.
long alignment_proc_write(const char *buf, size_t len)
{
    int mode = alignment_parse_mode(buf, len);
    if (mode < 0)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&ai_lock, flags);
    set_usermode(mode, true);
    spin_unlock_irqrestore(&ai_lock, flags);
    return (long)len;
}

} // extern "C"

// ---------------------------------------------------------------------------
// The boot self-test of the traps (the test-only parameter
// "kavro.traps_selftest"): misaligned kernel double-word and multiple
// transfers are fixed up and counted, and the user mode follows writes.

namespace {

u8 test_buf[64] __attribute__((aligned(8)));

int alignment_selftest()
{
    if (!traps_selftest_on)
        return 0;
    for (unsigned i = 0; i < sizeof test_buf; i++)
        test_buf[i] = (u8)(i * 7 + 1);
    unsigned long sys0 = ai_sys, dw0 = ai_dword, multi0 = ai_multi;
    u8 *p = test_buf + 1;
    u32 lo, hi, a, b, c;
    u64 pair;
    __asm__ volatile("ldrd %0, %H0, [%1]" : "=&r"(pair) : "r"(p) : "memory");
    lo = (u32)pair, hi = (u32)(pair >> 32);
    u32 want_lo = 0, want_hi = 0;
    memcpy(&want_lo, p, 4);
    memcpy(&want_hi, p + 4, 4);
    bool ldrd_ok = lo == want_lo && hi == want_hi;

    u64 store = 0x1122334455667788ull;
    __asm__ volatile("strd %0, %H0, [%1]" ::"r"(store), "r"(test_buf + 17) : "memory");
    u64 back;
    memcpy(&back, test_buf + 17, 8);
    bool strd_ok = back == store;

    const u8 *q = test_buf + 34;
    u32 base = (u32)(uintptr_t)q;
    __asm__ volatile("mov r4, %3\n\t"
                     "ldmia r4!, {r1, r2, r3}\n\t"
                     "mov %0, r1\n\tmov %1, r2\n\tmov %2, r3\n\tmov %3, r4"
                     : "=r"(a), "=r"(b), "=r"(c), "+r"(base)
                     :
                     : "r1", "r2", "r3", "r4", "memory");
    u32 want[3];
    memcpy(want, q, sizeof want);
    bool ldm_ok = a == want[0] && b == want[1] && c == want[2] && base == (u32)(uintptr_t)q + 12;

    u32 vals[2] = {0xcafef00d, 0x0badbeef};
    u8 *s = test_buf + 51;
    __asm__ volatile("mov r1, %0\n\tmov r2, %1\n\tstmdb %2, {r1, r2}" ::"r"(vals[0]), "r"(vals[1]), "r"(s + 8)
                     : "r1", "r2", "memory");
    u32 got[2];
    memcpy(got, s, sizeof got);
    bool stm_ok = got[0] == vals[0] && got[1] == vals[1];

    pr_info("traps self-test: misaligned ldrd %s, strd %s, ldm %s, stm %s; system %lu, dword %lu, multi %lu\n",
            ldrd_ok ? "ok" : "WRONG", strd_ok ? "ok" : "WRONG", ldm_ok ? "ok" : "WRONG", stm_ok ? "ok" : "WRONG",
            ai_sys - sys0, ai_dword - dw0, ai_multi - multi0);

    // The user modes: 0 and 1 gain fix-up, with the warning.
    static const char *const writes[] = {"4\n", "0\n", "1", "5", "9", "2"};
    for (const char *w : writes) {
        long r = alignment_proc_write(w, strlen(w));
        int mode = __atomic_load_n(&ai_usermode, __ATOMIC_RELAXED);
        pr_info("traps self-test: wrote %c: %ld, mode %d (%s)\n", w[0], (long)r, mode, alignment_mode_name(mode));
    }
    char text[256];
    alignment_proc_show(text, sizeof text);
    printk(KERN_INFO "traps self-test: cpu/alignment:\n%s", text);
    swp_emulation_proc_show(text, sizeof text);
    printk(KERN_INFO "traps self-test: cpu/swp_emulation:\n%s", text);

    if (traps_selftest_oops) {
        // An exclusive load the fix-up does not handle: a bad fault.
        pr_info("traps self-test: misaligned exclusive load\n");
        u32 v;
        __asm__ volatile("ldrex %0, [%1]" : "=r"(v) : "r"(test_buf + 1) : "memory");
        (void)v;
    }
    return 0;
}
late_initcall(alignment_selftest);

} // namespace
