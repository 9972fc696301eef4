// The processor side of the scheduler: the current task in TPIDRPRW (a
// register only the kernel can read), the switch (the user thread pointer
// follows the task) and the halt of the idle loop.
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/sched.h>
#include <kavro/string.h>

extern "C" {
task_struct *cpu_switch_to(task_struct *prev, cpu_context_save *prev_ctx, cpu_context_save *next_ctx, task_struct *next);

task_struct *get_current(void)
{
    task_struct *t;
    __asm__ volatile("mrc p15, 0, %0, c13, c0, 4" : "=r"(t));
    // Before the scheduler set it: the initial task.
    return t ? t : &init_task;
}

// The CPU of the running task: a task's CPU changes only while it is off
// every CPU.
unsigned int smp_processor_id(void) { return get_current()->cpu; }

void arch_set_current(task_struct *p) { __asm__ volatile("mcr p15, 0, %0, c13, c0, 4" : : "r"(p) : "memory"); }

void arch_switch_tls(task_struct *prev, task_struct *next);
void vfp_switch_to(task_struct *prev);
void hw_breakpoint_switch(task_struct *next);

task_struct *__switch_to(task_struct *prev, task_struct *next)
{
    arch_switch_tls(prev, next);
    // The VFP unit is off for the next task; prev's registers are saved.
    vfp_switch_to(prev);
    // The debug unit takes the next task's breakpoint slots.
    hw_breakpoint_switch(next);
    return cpu_switch_to(prev, &prev->thread, &next->thread, next);
}

// Waits for an interrupt with interrupts masked (a pending one ends the
// wait), then takes it.
void arch_cpu_idle(void) { __asm__ volatile("dsb\n\twfi\n\tcpsie i" ::: "memory", "cc"); }
}

namespace {

// The warning and oops headers name the CPU and the running task.
void report_current(report_task_info *info)
{
    task_struct *t = get_current();
    info->cpu = (int)t->cpu;
    info->pid = t->pid;
    info->comm = t->comm;
}

int report_task_init()
{
    report_task_info_set(report_current);
    return 0;
}
early_initcall(report_task_init);

} // namespace
