// Data and prefetch aborts: the long-descriptor fault status picks the
// table entry; page faults go to the memory manager, faults nobody handles
// signal the user task or end in an oops.
#include <asm/early_mmu.h>
#include <asm/fault_table.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>

namespace {

struct fsr_info {
    fault_fn fn;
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

// Level 1 and 2 translation faults: the memory manager's as well (it
// tells user addresses from kernel ones).
int do_translation_fault(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    return do_page_fault(addr, fsr, regs);
}

#define FSR_ROW(fn, sig, code, name) {fn, sig, code, name},
fsr_info fsr_info_table[64] = {FSR_INFO_ROWS(FSR_ROW)};
fsr_info ifsr_info_table[64] = {FSR_INFO_ROWS(FSR_ROW)};
#undef FSR_ROW

// The entry's signal to a user task, an oops in kernel mode.
void notify_die(const fsr_info *inf, unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    if (!user_mode(regs))
        die("Oops", regs, (int)fsr);
    force_sig_fault(inf->sig, inf->code, (void __user *)addr);
}

} // namespace

extern "C" {

[[noreturn]] void __do_kernel_fault(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    printk(KERN_ALERT "8<--- cut here ---\n");
    printk(KERN_ALERT "Unable to handle kernel %s at virtual address %08lx\n",
           addr < PAGE_SIZE ? "NULL pointer dereference" : "paging request", addr);
    show_pte(KERN_ALERT, addr);
    die("Oops", regs, (int)fsr);
}

// Replaces row nr of a status table: its handler, and with a name also
// the signal and code it reports.
static void hook_table_row(fsr_info *table, int nr, fault_fn fn, int sig, int code, const char *name)
{
    if (nr < 0 || nr >= 64)
        return;
    fsr_info *inf = &table[nr];
    inf->fn = fn;
    if (name) {
        inf->sig = sig;
        inf->code = code;
        inf->name = name;
    }
}

void hook_fault_code(int nr, fault_fn fn, int sig, int code, const char *name)
{
    hook_table_row(fsr_info_table, nr, fn, sig, code, name);
}

// The same for a prefetch-abort status code.
void hook_ifault_code(int nr, fault_fn fn, int sig, int code, const char *name)
{
    hook_table_row(ifsr_info_table, nr, fn, sig, code, name);
}

void do_DataAbort(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    const fsr_info *inf = &fsr_info_table[fsr & FSR_FS_MASK];
    if (!inf->fn(addr, fsr, regs))
        return;
    printk(KERN_ALERT "8<--- cut here ---\n");
    printk(KERN_ALERT "Unhandled fault: %s (0x%03x) at 0x%08lx\n", inf->name, fsr, addr);
    notify_die(inf, addr, fsr, regs);
}

void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, pt_regs *regs)
{
    const fsr_info *inf = &ifsr_info_table[ifsr & FSR_FS_MASK];
    if (!inf->fn(addr, ifsr | FSR_LNX_PF, regs))
        return;
    printk(KERN_ALERT "Unhandled prefetch abort: %s (0x%03x) at 0x%08lx\n", inf->name, ifsr, addr);
    notify_die(inf, addr, ifsr, regs);
}

} // extern "C"
