// Emulation of SWP and SWPB for user programs: this processor has no swap
// instructions, they trap as undefined and are performed here with an
// exclusive load and store.
#include <asm/alignment.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>

extern "C" int swp_emulation_proc_show(char *buf, size_t len);

namespace {

unsigned long swpcounter, swpbcounter, abtcounter;
pid_t_k previous_pid;

constexpr u32 SWP_TYPE_B = 1u << 22;

// The swap at a user address: the old value.
u32 swap_word(unsigned long addr, u32 val)
{
    u32 old, fail;
    do {
        __asm__ volatile("ldrex %0, [%2]\n\t"
                         "strex %1, %3, [%2]"
                         : "=&r"(old), "=&r"(fail)
                         : "r"(addr), "r"(val)
                         : "memory");
    } while (fail);
    return old;
}

u32 swap_byte(unsigned long addr, u32 val)
{
    u32 old, fail;
    do {
        __asm__ volatile("ldrexb %0, [%2]\n\t"
                         "strexb %1, %3, [%2]"
                         : "=&r"(old), "=&r"(fail)
                         : "r"(addr), "r"(val & 0xff)
                         : "memory");
    } while (fail);
    return old;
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
    if (!access_ok((const void __user *)addr, byte ? 1 : 4)) {
        abtcounter++;
        printk(KERN_DEBUG "%s (%d): Illegal memory access at 0x%08lx\n", current->comm, current->pid, addr);
        force_sig_fault(TRAP_SIGSEGV, TRAP_SEGV_MAPERR, (void __user *)addr);
        return 0;
    }
    if (!byte && (addr & 3)) {
        abtcounter++;
        force_sig_fault(TRAP_SIGBUS, TRAP_BUS_ADRALN, (void __user *)addr);
        return 0;
    }
    u32 val = regs->uregs[rt2];
    regs->uregs[rt] = byte ? swap_byte(addr, val) : swap_word(addr, val);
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
