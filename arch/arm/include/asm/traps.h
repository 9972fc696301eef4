// Fault and undefined-instruction services of the architecture core: the
// fault-status table's hooks, the undefined-instruction hooks (SWP and VFP
// emulation), and the signals they raise.
#pragma once

#include <asm/ptrace.h>
#include <kavro/elf.h>
#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

// Fault status register bits beyond the status code.
#define FSR_LNX_PF (1u << 31) // prefetch abort (set by the dispatcher)
#define FSR_CM (1u << 13)     // cache maintenance operation
#define FSR_WRITE (1u << 11)  // the access was a write
#define FSR_FS_MASK 0x3fu     // long-descriptor status code

// Signals and codes the traps raise.
#define TRAP_SIGILL 4
#define TRAP_SIGBUS 7
#define TRAP_SIGSEGV 11
#define TRAP_ILL_ILLOPC 1
#define TRAP_BUS_ADRALN 1
#define TRAP_SEGV_MAPERR 1
#define TRAP_SEGV_ACCERR 2

#define FSR_ALIGNMENT 33

typedef int (*fault_fn)(unsigned long addr, unsigned int fsr, pt_regs *regs);

// An undefined-instruction hook: called when (instr & instr_mask) ==
// instr_val and (cpsr & cpsr_mask) == cpsr_val, with the PC at the
// instruction. 0: handled (the hook set the PC), non-zero: not handled.
// Thumb 32-bit instructions are seen as (first half << 16) | second half.
struct undef_hook {
    list_head node;
    u32 instr_mask;
    u32 instr_val;
    u32 cpsr_mask;
    u32 cpsr_val;
    int (*fn)(pt_regs *regs, u32 instr);
};

extern "C" {
// Replaces the handler of a data-abort status code (and its signal, code
// and name when `name` is not null).
void hook_fault_code(int nr, fault_fn fn, int sig, int code, const char *name);
// The same for a prefetch-abort status code.
void hook_ifault_code(int nr, fault_fn fn, int sig, int code, const char *name);
// The kernel-mode fault without a fix-up: the report and the oops.
[[noreturn]] void __do_kernel_fault(unsigned long addr, unsigned int fsr, pt_regs *regs);
[[noreturn]] void die(const char *str, pt_regs *regs, int err);
// The registers of an interrupted or faulting context, with the task, the
// CPU and, for the kernel's own, its stack's words.
void show_regs(const pt_regs *regs);
// Whether the address lies in the kernel's code.
bool kernel_text_address(unsigned long addr);

// The instruction at the PC (Thumb 32-bit ones as first half << 16 |
// second half) and its size in bytes; false when it cannot be read.
bool arm_fetch_insn(const pt_regs *regs, u32 *instr, int *isize);

void register_undef_hook(undef_hook *hook);
void unregister_undef_hook(undef_hook *hook);

// Signals to the current task (process layer).
void force_sig_fault(int sig, int code, void __user *addr);
// Memory-manager page fault: 0 when handled.
int do_page_fault(unsigned long addr, unsigned int fsr, pt_regs *regs);
// SIGSEGV to the current task for an access its address space refuses:
// code 1 where no area is, 2 where one is but forbids the access.
void user_bad_area(unsigned long addr);

// The test-only boot parameter "kavro.traps_selftest" was given (its value
// "oops": ending in an alignment fault the fix-up refuses).
extern bool traps_selftest_on, traps_selftest_oops;

// Hardware capabilities for user space (the auxiliary vector).
extern unsigned long elf_hwcap;
extern unsigned long elf_hwcap2;
}

// The capability bits are the ELF tables' (HWCAP_*).
