// The soft-interrupt, scheduler and kernel-thread services that interrupts
// and timers use. They belong to the scheduler side of the kernel, which
// installs them when it starts (sched_init, before the interrupt and time
// set-up). The interrupt and time code also runs without them (the
// interrupt and time test kernel, their host tests): for an empty slot the
// callers do the deferred work directly (timers then run at the end of the
// tick) and interrupts get no threads.
#pragma once

#include <kavro/softirq.h>

struct task_struct;

struct irq_sched_ops {
    void (*open_softirq)(int nr, void (*action)(softirq_action *)) = nullptr;
    void (*raise_softirq)(unsigned int nr) = nullptr;
    void (*raise_softirq_irqoff)(unsigned int nr) = nullptr;
    // Whether the caller runs in hard-interrupt context.
    bool (*in_hardirq)() = nullptr;
    // Hard-interrupt accounting around the dispatch; irq_exit runs the
    // pending soft interrupts.
    void (*irq_enter)() = nullptr;
    void (*irq_exit)() = nullptr;
    // The scheduler's per-tick work, and the load average's sampling (on
    // the CPU with the jiffies duty).
    void (*scheduler_tick)() = nullptr;
    void (*calc_global_load)() = nullptr;
    // Kernel threads for threaded interrupt handlers, with the real-time
    // policy, and the interrupt thread's sleep until woken.
    task_struct *(*kthread_create_on_node)(int (*fn)(void *), void *data, int node, const char *namefmt,
                                           ...) = nullptr;
    int (*wake_up_process)(task_struct *p) = nullptr;
    int (*kthread_stop)(task_struct *k) = nullptr;
    bool (*kthread_should_stop)() = nullptr;
    void (*sched_set_fifo)(task_struct *p) = nullptr;
    void (*irq_thread_wait_for_work)() = nullptr;
    // Sleeps for the given number of ticks (uninterruptible); the remaining
    // ticks.
    long (*schedule_timeout_uninterruptible)(long timeout) = nullptr;
};

// The process side's per-tick work (the CPU-time interval timers of the
// running task's process), run after the scheduler's; installed when the
// process code starts, null without it.
extern void (*process_tick_hook)();

// Installs the table (null: none).
void irq_sched_ops_install(const irq_sched_ops *ops);
// The installed table, or an empty one.
const irq_sched_ops &irq_sched();
