// Data and prefetch aborts: the long-descriptor fault status picks the
// entry; kernel faults without a fix-up end in the oops report.
#include <asm/early_mmu.h>
#include <asm/ptrace.h>

#include <kavro/mm.h>
#include <kavro/printk.h>

extern "C" [[noreturn]] void die(const char *str, pt_regs *regs, int err);

namespace {

struct fsr_info {
    int (*fn)(unsigned long addr, unsigned int fsr, pt_regs *regs);
    int sig;
    int code;
    const char *name;
};

int do_bad(unsigned long, unsigned int, pt_regs *) { return 1; }

void show_pte(const char *lvl, unsigned long addr)
{
    // User addresses are walked in the tables TTBR0 holds (the running
    // address space's); the kernel half in the entry code's.
    u64 *l1 = (u64 *)(uintptr_t)EARLY_TABLES_VIRT;
    if (addr < PAGE_OFFSET) {
        u32 lo, hi;
        __asm__ volatile("mrrc p15, 0, %0, %1, c2" : "=r"(lo), "=r"(hi));
        l1 = (u64 *)phys_to_virt((((u64)hi << 32) | lo) & 0xfffffffe0ull);
    }
    printk("%spgd = %p\n", lvl, (void *)l1);
    u64 pgd = l1[addr >> 30];
    printk("%s[%08lx] *pgd=%08llx", lvl, addr, (unsigned long long)pgd);
    if ((pgd & 3) == 3) {
        u64 *l2 = (u64 *)phys_to_virt(pgd & 0xfffffff000ull);
        u64 pmd = l2[(addr >> 21) & 511];
        printk(KERN_CONT ", *pmd=%08llx", (unsigned long long)pmd);
        if ((pmd & 3) == 3) {
            u64 *l3 = (u64 *)phys_to_virt(pmd & 0xfffffff000ull);
            printk(KERN_CONT ", *pte=%08llx", (unsigned long long)l3[(addr >> 12) & 511]);
        } else if ((pmd & 3) == 0 && pmd) {
            printk(KERN_CONT "(bad)");
        }
    }
    printk(KERN_CONT "\n");
}

} // namespace

extern "C" [[noreturn]] void __do_kernel_fault(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    printk(KERN_ALERT "8<--- cut here ---\n");
    printk(KERN_ALERT "Unable to handle kernel %s at virtual address %08lx\n",
           addr < PAGE_SIZE ? "NULL pointer dereference" : "paging request", addr);
    show_pte(KERN_ALERT, addr);
    die("Oops", regs, (int)fsr);
}

// Page faults: the address-space code (page_fault.cpp).
extern "C" int do_page_fault(unsigned long addr, unsigned int fsr, pt_regs *regs);

namespace {

int do_translation_fault(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    return do_page_fault(addr, fsr, regs);
}

#define UNK(n) {do_bad, 7, 0, "unknown " #n}
const fsr_info fsr_info_table[64] = {
    UNK(0), UNK(1), UNK(2), UNK(3),
    {do_bad, 11, 1, "reserved translation fault"},
    {do_translation_fault, 11, 1, "level 1 translation fault"},
    {do_translation_fault, 11, 1, "level 2 translation fault"},
    {do_page_fault, 11, 1, "level 3 translation fault"},
    {do_bad, 11, 2, "reserved access flag fault"},
    {do_bad, 11, 2, "level 1 access flag fault"},
    {do_page_fault, 11, 2, "level 2 access flag fault"},
    {do_page_fault, 11, 2, "level 3 access flag fault"},
    {do_bad, 11, 2, "reserved permission fault"},
    {do_bad, 11, 2, "level 1 permission fault"},
    {do_page_fault, 11, 2, "level 2 permission fault"},
    {do_page_fault, 11, 2, "level 3 permission fault"},
    {do_bad, 7, 0, "synchronous external abort"},
    {do_bad, 7, 0, "asynchronous external abort"},
    UNK(18), UNK(19),
    {do_bad, 7, 0, "synchronous abort (translation table walk)"},
    {do_bad, 7, 0, "synchronous abort (translation table walk)"},
    {do_bad, 7, 0, "synchronous abort (translation table walk)"},
    {do_bad, 7, 0, "synchronous abort (translation table walk)"},
    {do_bad, 7, 0, "synchronous parity error"},
    {do_bad, 7, 0, "asynchronous parity error"},
    UNK(26), UNK(27),
    {do_bad, 7, 0, "synchronous parity error (translation table walk"},
    {do_bad, 7, 0, "synchronous parity error (translation table walk"},
    {do_bad, 7, 0, "synchronous parity error (translation table walk"},
    {do_bad, 7, 0, "synchronous parity error (translation table walk"},
    UNK(32),
    {do_bad, 7, 1, "alignment fault"},
    {do_bad, 7, 0, "debug event"},
    UNK(35), UNK(36), UNK(37), UNK(38), UNK(39), UNK(40), UNK(41), UNK(42), UNK(43),
    UNK(44), UNK(45), UNK(46), UNK(47), UNK(48), UNK(49), UNK(50), UNK(51),
    {do_bad, 7, 0, "implementation fault (lockdown abort)"},
    UNK(53), UNK(54), UNK(55), UNK(56), UNK(57),
    {do_bad, 7, 0, "implementation fault (coprocessor abort)"},
    UNK(59), UNK(60), UNK(61), UNK(62), UNK(63),
};

} // namespace

extern "C" void do_DataAbort(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    const fsr_info *inf = &fsr_info_table[fsr & 0x3f];
    if (!inf->fn(addr, fsr, regs))
        return;
    printk(KERN_ALERT "8<--- cut here ---\n");
    printk(KERN_ALERT "Unhandled fault: %s (0x%03x) at 0x%08lx\n", inf->name, fsr, addr);
    if (!user_mode(regs))
        die("Oops", regs, (int)fsr);
}

extern "C" void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, pt_regs *regs)
{
    const fsr_info *inf = &fsr_info_table[ifsr & 0x3f];
    if (!inf->fn(addr, ifsr | 0x80000000u, regs))
        return;
    printk(KERN_ALERT "Unhandled prefetch abort: %s (0x%03x) at 0x%08lx\n", inf->name, ifsr, addr);
    if (!user_mode(regs))
        die("Oops", regs, (int)ifsr);
}
