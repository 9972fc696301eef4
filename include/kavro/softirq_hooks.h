// The soft-interrupt and kernel-thread services that interrupts and timers
// use. They belong to the scheduler side of the kernel; declared weak here
// so that the interrupt and time code also runs (and is tested) without
// it: a null service makes the callers do the deferred work directly
// (timers then run at the end of the tick).
#pragma once

#include <kavro/softirq.h>

struct task_struct;

extern "C" {
void open_softirq(int nr, void (*action)(softirq_action *)) __attribute__((weak));
void raise_softirq(unsigned int nr) __attribute__((weak));
void raise_softirq_irqoff(unsigned int nr) __attribute__((weak));
// Whether the caller runs in hard-interrupt context.
bool in_hardirq() __attribute__((weak));
// The scheduler's per-tick work and the charge of the tick to the task.
void scheduler_tick() __attribute__((weak));
// The load average's sampling (on the CPU with the jiffies duty).
void calc_global_load() __attribute__((weak));
// Hard-interrupt accounting around the dispatch; irq_exit runs the
// pending soft interrupts.
void irq_enter() __attribute__((weak));
void irq_exit() __attribute__((weak));
// Kernel threads for threaded interrupt handlers.
task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node, const char *namefmt, ...)
    __attribute__((weak));
int wake_up_process(task_struct *p) __attribute__((weak));
int kthread_stop(task_struct *k) __attribute__((weak));
bool kthread_should_stop() __attribute__((weak));
void sched_set_fifo(task_struct *p) __attribute__((weak));
// Sleeps until woken (the interrupt thread's wait).
void irq_thread_wait_for_work() __attribute__((weak));
// Sleeps for the given number of ticks (uninterruptible); the remaining ticks.
long schedule_timeout_uninterruptible(long timeout) __attribute__((weak));
}
