// The processor side of processes: the user register frame at the top of
// the kernel stack, a new task's first switch (kernel threads and user
// forks), the start of a user program, and the thread pointer.
#include <asm/ptrace.h>
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/proc.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
void ret_from_fork(void);
void ret_from_kernel_thread(void);

pt_regs *task_pt_regs(task_struct *t)
{
    return (pt_regs *)((char *)t->stack + THREAD_SIZE - 8) - 1;
}

// A user program starts at pc with the stack sp; the task is no longer a
// kernel thread.
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp)
{
    memset(regs->uregs, 0, sizeof regs->uregs);
    regs->ARM_cpsr = USR_MODE;
    if (pc & 1)
        regs->ARM_cpsr |= PSR_T_BIT;
    regs->ARM_pc = pc & ~1ul;
    regs->ARM_sp = sp;
    current->flags &= ~PF_KTHREAD;
}

int copy_thread(task_struct *p, const kernel_clone_args *args)
{
    pt_regs *child = task_pt_regs(p);
    memset(&p->thread, 0, sizeof p->thread);
    thread_info *ti = (thread_info *)p->stack;
    memset(ti, 0, sizeof *ti);
    ti->task = p;
    ti->syscall = -1;
    if (args->fn) {
        // A kernel thread: fn(arg) on the stack below the frame; if it
        // returns 0 after an exec, it leaves through the frame.
        memset(child, 0, sizeof *child);
        p->thread.r4 = (unsigned long)args->fn;
        p->thread.r5 = (unsigned long)args->fn_arg;
        p->thread.pc = (unsigned long)&ret_from_kernel_thread;
    } else {
        *child = *task_pt_regs(current);
        child->uregs[0] = 0; // the child sees 0
        if (args->stack)
            child->ARM_sp = args->stack;
        p->thread.pc = (unsigned long)&ret_from_fork;
        if (args->flags & CLONE_SETTLS)
            p->tp_value = args->tls;
    }
    p->thread.sp = (unsigned long)child;
    return 0;
}

// The first run of a forked child, in its own address space: its thread
// ID goes where CLONE_CHILD_SETTID asked.
void fork_child_first_run(void)
{
    task_struct *t = current;
    if (t->set_child_tid)
        put_user(t->pid, t->set_child_tid);
}

void exit_thread(task_struct *) {}

void set_tsk_sigpending_flag(task_struct *t, bool on)
{
    thread_info *ti = (thread_info *)t->stack;
    if (on)
        __atomic_or_fetch(&ti->flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&ti->flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
}

// The user thread pointer follows the task: the outgoing task's value (it
// may have set it through the ARM-private call) is kept, the incoming one's
// loaded.
void arch_switch_tls(task_struct *prev, task_struct *next)
{
    unsigned long tp;
    __asm__ volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(tp));
    prev->tp_value = tp;
    __asm__ volatile("mcr p15, 0, %0, c13, c0, 3" ::"r"(next->tp_value));
}

} // extern "C"
