// Page faults on user addresses, from user mode or from the kernel's user
// copies. A fault the address space can satisfy is resolved through
// handle_mm_fault; one it cannot becomes a signal for a user task, or a jump
// to the exception fix-up of the faulting kernel instruction (the copy then
// returns short); a kernel fault without one ends in the oops report.
#include <asm/ptrace.h>

#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>

extern "C" {
[[noreturn]] void __do_kernel_fault(unsigned long addr, unsigned int fsr, pt_regs *regs);
void force_sig_fault(int sig, int code, void __user *addr);
void force_sig(int sig);
}

namespace {

// Fault status bits as the abort entry passes them.
constexpr unsigned int FSR_WRITE = 1u << 11;
constexpr unsigned int FSR_LNX_PF = 1u << 31; // a prefetch abort
constexpr int SIGBUS_NR = 7, SIGKILL_NR = 9, SIGSEGV_NR = 11;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2;

struct exception_table_entry {
    unsigned long insn, fixup;
};

} // namespace

extern "C" const exception_table_entry __start___ex_table[], __stop___ex_table[];

extern "C" unsigned long search_exception_tables(unsigned long pc)
{
    for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (e->insn == pc)
            return e->fixup;
    return 0;
}

// Resumes at the fix-up of the faulting instruction; false without one.
extern "C" bool fixup_exception(pt_regs *regs)
{
    unsigned long f = search_exception_tables(regs->ARM_pc);
    if (!f)
        return false;
    regs->ARM_pc = f;
    return true;
}

namespace {

bool access_error(unsigned int fsr, const vm_area_struct *v)
{
    unsigned long mask = VM_READ | VM_WRITE | VM_EXEC;
    if (fsr & FSR_LNX_PF)
        mask = VM_EXEC;
    else if (fsr & FSR_WRITE)
        mask = VM_WRITE;
    return !(v->vm_flags & mask);
}

[[noreturn]] void no_context(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    __do_kernel_fault(addr, fsr, regs);
}

} // namespace

extern "C" int do_page_fault(unsigned long addr, unsigned int fsr, pt_regs *regs)
{
    task_struct *tsk = current;
    mm_struct *mm = tsk ? tsk->mm : nullptr;
    bool user = user_mode(regs);
    // A user address reached from the kernel is served only for the user
    // copies (their instructions have fix-ups) and never in interrupt
    // context or without an address space.
    bool kernel_copy = !user && search_exception_tables(regs->ARM_pc);
    if (addr >= TASK_SIZE || !mm || in_interrupt() || (!user && !kernel_copy)) {
        if (user) {
            force_sig_fault(SIGSEGV_NR, SEGV_MAPERR, (void __user *)addr);
            return 0;
        }
        if (fixup_exception(regs))
            return 0;
        no_context(addr, fsr, regs);
    }
    // The abort entry masked interrupts; the interrupted code's setting
    // comes back for the fault handling, which may sleep. A copy made with
    // interrupts off cannot sleep, so its fault is not served: it returns
    // short.
    bool irqs_were_on = !(regs->ARM_cpsr & 0x80);
    if (!irqs_were_on) {
        if (fixup_exception(regs))
            return 0;
        no_context(addr, fsr, regs);
    }
    local_irq_enable();
    unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (user)
        flags |= FAULT_FLAG_USER;
    if (fsr & FSR_LNX_PF)
        flags |= FAULT_FLAG_INSTRUCTION;
    else if (fsr & FSR_WRITE)
        flags |= FAULT_FLAG_WRITE;

    down_read(&mm->mmap_lock);
    vm_area_struct *vma = find_vma(mm, addr);
    int code = SEGV_MAPERR;
    vm_fault_t fault;
    if (!vma)
        goto bad_area;
    if (vma->vm_start > addr) {
        if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, addr))
            goto bad_area;
    }
    code = SEGV_ACCERR;
    if (access_error(fsr, vma))
        goto bad_area;
    fault = handle_mm_fault(vma, addr, flags, regs);
    up_read(&mm->mmap_lock);
    if (!(fault & VM_FAULT_ERROR))
        return 0;
    if (!user) {
        if (fixup_exception(regs))
            return 0;
        no_context(addr, fsr, regs);
    }
    if (fault & VM_FAULT_OOM)
        force_sig(SIGKILL_NR);
    else if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON))
        force_sig_fault(SIGBUS_NR, BUS_ADRERR, (void __user *)addr);
    else
        force_sig_fault(SIGSEGV_NR, SEGV_ACCERR, (void __user *)addr);
    return 0;

bad_area:
    up_read(&mm->mmap_lock);
    if (user) {
        force_sig_fault(SIGSEGV_NR, code, (void __user *)addr);
        return 0;
    }
    if (fixup_exception(regs))
        return 0;
    no_context(addr, fsr, regs);
}

extern "C" void user_bad_area(unsigned long addr)
{
    int code = SEGV_MAPERR;
    mm_struct *mm = current->mm;
    if (mm && addr < TASK_SIZE) {
        down_read(&mm->mmap_lock);
        vm_area_struct *v = find_vma(mm, addr);
        if (v && v->vm_start <= addr)
            code = SEGV_ACCERR;
        up_read(&mm->mmap_lock);
    }
    force_sig_fault(SIGSEGV_NR, code, (void __user *)addr);
}
