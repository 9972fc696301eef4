// Emulation of SWP and SWPB for user programs: this processor has no swap
// instructions, they trap as undefined and are performed here with an
// exclusive load and store.
#include <asm/alignment.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>

extern "C" int swp_emulation_proc_show(char *buf, size_t len);

namespace {

unsigned long swpcounter, swpbcounter, abtcounter;
pid_t_k previous_pid;

constexpr u32 SWP_TYPE_B = 1u << 22;

// One exclusive pair (suffix "" or "b"): 1 in bad when either access
// faulted, else fail is the store's status.
#define SWAP_PAIR(suffix, addr, val, prev, fail, bad)                                                                  \
    __asm__ volatile("    mov     %[bad], #0\n"                                                                        \
                     "1:  ldrex" suffix " %[prev], [%[a]]\n"                                                           \
                     "2:  strex" suffix " %[fail], %[v], [%[a]]\n"                                                     \
                     "    b       4f\n"                                                                                \
                     "3:  mov     %[bad], #1\n"                                                                        \
                     "    mov     %[fail], #0\n"                                                                       \
                     "4:\n"                                                                                            \
                     "    .pushsection __ex_table, \"a\"\n"                                                           \
                     "    .align  2\n"                                                                                 \
                     "    .long   1b, 3b\n"                                                                            \
                     "    .long   2b, 3b\n"                                                                            \
                     "    .popsection"                                                                                \
                     : [prev] "=&r"(prev), [fail] "=&r"(fail), [bad] "=&r"(bad)                                        \
                     : [a] "r"(addr), [v] "r"(val)                                                                    \
                     : "memory", "cc")

// The swap at a user address, through the exception table: a fault the
// address space cannot satisfy resumes at the fix-up and gives false. A
// page that is not there yet (or is shared copy-on-write) is brought in
// by the page-fault code and the exclusive pair runs again.
bool swap_user(unsigned long addr, u32 val, bool byte, u32 *old)
{
    u32 prev, fail;
    int bad;
    do {
        if (byte)
            SWAP_PAIR("b", addr, val & 0xff, prev, fail, bad);
        else
            SWAP_PAIR("", addr, val, prev, fail, bad);
        if (bad)
            return false;
    } while (fail);
    *old = prev;
    return true;
}

// A swap the address space refuses: SIGSEGV, counted as aborted.
void swp_abort(unsigned long addr)
{
    abtcounter++;
    printk(KERN_DEBUG "%s (%d): Illegal memory access at 0x%08lx\n", current->comm, current->pid, addr);
    user_bad_area(addr);
}

// Whether the area at addr may be read and written by the task: the page
// tables alone do not say it for the kernel's own access.
bool swp_permitted(unsigned long addr)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return false;
    down_read(&mm->mmap_lock);
    vm_area_struct *v = find_vma(mm, addr);
    bool ok = v && v->vm_start <= addr && (v->vm_flags & (VM_READ | VM_WRITE)) == (VM_READ | VM_WRITE);
    up_read(&mm->mmap_lock);
    return ok;
}

int swp_handler(pt_regs *regs, u32 instr)
{
    if (!arm_cond_passed(instr >> 28, regs->ARM_cpsr)) {
        regs->ARM_pc += 4;
        return 0;
    }
    unsigned rn = instr >> 16 & 15, rt = instr >> 12 & 15, rt2 = instr & 15;
    if (rn == 15 || rt == 15 || rt2 == 15)
        return 1;
    bool byte = instr & SWP_TYPE_B;
    unsigned long addr = regs->uregs[rn];
    if (!byte && (addr & 3)) {
        abtcounter++;
        force_sig_fault(TRAP_SIGBUS, TRAP_BUS_ADRALN, (void __user *)addr);
        return 0;
    }
    // A user instruction: the page-fault code may sleep for the swap.
    local_irq_enable();
    u32 old;
    if (!access_ok((const void __user *)addr, byte ? 1 : 4) || !swp_permitted(addr) ||
        !swap_user(addr, regs->uregs[rt2], byte, &old)) {
        swp_abort(addr);
        return 0;
    }
    regs->uregs[rt] = old;
    if (byte)
        swpbcounter++;
    else
        swpcounter++;
    previous_pid = current->pid;
    regs->ARM_pc += 4;
    return 0;
}

undef_hook swp_hook = {
    .node = {},
    .instr_mask = 0x0fb00ff0,
    .instr_val = 0x01000090,
    .cpsr_mask = MODE_MASK | PSR_T_BIT,
    .cpsr_val = USR_MODE,
    .fn = swp_handler,
};

int swp_emulation_init()
{
    printk(KERN_NOTICE "Registering SWP/SWPB emulation handler\n");
    register_undef_hook(&swp_hook);
    return 0;
}
late_initcall(swp_emulation_init);

} // namespace

// The text of "cpu/swp_emulation"; the length it needs.
extern "C" int swp_emulation_proc_show(char *buf, size_t len)
{
    return snprintf(buf, len, "Emulated SWP:\t\t%lu\nEmulated SWPB:\t\t%lu\nAborted SWP{B}:\t\t%lu\nLast process:\t\t%d\n",
                    swpcounter, swpbcounter, abtcounter, previous_pid);
}
