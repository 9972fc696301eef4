// The soft-interrupt and kernel-thread services that interrupts and timers
// use. They belong to the scheduler side of the kernel; until it is built,
// the weak declarations below are null and the callers fall back to doing
// the deferred work directly (timers run at the end of the tick).
#pragma once

enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ = 1,
    NET_TX_SOFTIRQ = 2,
    NET_RX_SOFTIRQ = 3,
    BLOCK_SOFTIRQ = 4,
    IRQ_POLL_SOFTIRQ = 5,
    TASKLET_SOFTIRQ = 6,
    SCHED_SOFTIRQ = 7,
    HRTIMER_SOFTIRQ = 8,
    RCU_SOFTIRQ = 9,
    NR_SOFTIRQS = 10
};

struct task_struct;

extern "C" {
void open_softirq(int nr, void (*action)()) __attribute__((weak));
void raise_softirq(unsigned int nr) __attribute__((weak));
void raise_softirq_irqoff(unsigned int nr) __attribute__((weak));
// Whether the caller runs in hard-interrupt context.
bool in_hardirq() __attribute__((weak));
// The scheduler's per-tick work and the charge of the tick to the task.
void scheduler_tick() __attribute__((weak));
void update_process_times_sched(int user_tick) __attribute__((weak));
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
