// Kernel-thread creation: the task record, its stack and its first run.
// (User processes, signals and wait come with process creation proper.)
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/sched.h>
#include <kavro/string.h>

extern "C" {
extern char init_thread_union[];
// Prepares the register state so that the first switch to p runs fn(arg).
void arch_setup_kthread(task_struct *p, int (*fn)(void *), void *arg);
void free_kthread_struct(task_struct *p);
}
void init_idle_task(task_struct *idle, unsigned int cpu);

task_struct init_task = {
    .__state = TASK_RUNNING,
    .flags = PF_KTHREAD,
    .pi_lock = __SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .stack = init_thread_union,
    .usage = 2,
    .static_prio = DEFAULT_PRIO,
    .cpus_mask = 1,
    .nr_cpus_allowed = 1,
    .comm = "swapper/0",
};

namespace {
spinlock_t tasklist_lock = __SPIN_LOCK_UNLOCKED(tasklist_lock);
LIST_HEAD(task_list);
int last_pid;
bool init_task_listed;
} // namespace

extern "C" {

void __put_task_struct(task_struct *p)
{
    if (p == &init_task)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_del(&p->tasks);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wait_for_owner_spinners(p);
    free_kthread_struct(p);
    free_pages((unsigned long)p->stack, 1);
    kfree(p);
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    task_struct *p = (task_struct *)kzalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    unsigned long stack = __get_free_pages(GFP_KERNEL, 1); // THREAD_SIZE
    if (!stack) {
        kfree(p);
        return -ENOMEM;
    }
    p->stack = (void *)stack;
    *end_of_stack(p) = STACK_END_MAGIC;
    task_struct *parent = current;
    p->flags = PF_KTHREAD;
    // One reference for the task itself, dropped after its last switch.
    p->usage = 1;
    memcpy(p->comm, parent->comm, TASK_COMM_LEN);
    INIT_LIST_HEAD(&p->tasks);
    sched_fork(flags, p);
    arch_setup_kthread(p, fn, arg);

    unsigned long irqflags;
    spin_lock_irqsave(&tasklist_lock, irqflags);
    if (!init_task_listed) {
        INIT_LIST_HEAD(&init_task.tasks);
        list_add_tail(&init_task.tasks, &task_list);
        init_task_listed = true;
    }
    p->pid = p->tgid = ++last_pid;
    list_add_tail(&p->tasks, &task_list);
    spin_unlock_irqrestore(&tasklist_lock, irqflags);
    int pid = p->pid;
    wake_up_new_task(p);
    return pid;
}

// The idle task of a secondary CPU: a task record and stack that the CPU
// starts on, never queued and not in the task list (PID 0, like the boot
// CPU's). Null when memory is short.
task_struct *fork_idle(unsigned int cpu)
{
    task_struct *p = (task_struct *)kzalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return nullptr;
    unsigned long stack = __get_free_pages(GFP_KERNEL, 1); // THREAD_SIZE
    if (!stack) {
        kfree(p);
        return nullptr;
    }
    p->stack = (void *)stack;
    *end_of_stack(p) = STACK_END_MAGIC;
    p->flags = PF_KTHREAD;
    p->usage = 2; // never freed
    p->static_prio = DEFAULT_PRIO;
    spin_lock_init(&p->pi_lock);
    INIT_LIST_HEAD(&p->tasks);
    INIT_LIST_HEAD(&p->timeout_node);
    INIT_LIST_HEAD(&p->se.run_node);
    KAVRO_PRINTFN(snprintf)(p->comm, sizeof p->comm, "swapper/%u", cpu);
    init_idle_task(p, cpu);
    return p;
}

// A kernel thread's function returned: the task ends.
[[noreturn]] void do_exit(long code)
{
    task_struct *p = current;
    p->exit_code = (int)code;
    p->flags |= PF_EXITING;
    do_task_dead();
}

// Calls fn for every task under the task-list lock (reports, tests).
void for_each_task(void (*fn)(task_struct *p, void *arg), void *arg)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    for (list_head *it = task_list.next; it != &task_list; it = it->next)
        fn(container_of(it, task_struct, tasks), arg);
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

} // extern "C"
