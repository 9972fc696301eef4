// What the host shim offers unit tests on top of the kernel interfaces.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <vector>

struct task_struct;

// Everything printed through printk since the last clear, record by record,
// each with its level prefix as passed.
std::string host_printk_output();
void host_printk_clear();
// Makes the next n kmalloc-family calls of the shim succeed and every later
// one fail (n < 0: never fail). For tests of out-of-memory paths.
void host_kmalloc_fail_after(long n);

// The last signal sent with send_sig (there are no processes on the host).
int host_last_signal();
void host_last_signal_clear();

// The DMA cache-maintenance calls made since the last clear, in order.
struct host_dma_sync {
    unsigned long long paddr;
    size_t size;
    int dir;
    bool for_device;
};
std::vector<host_dma_sync> host_dma_syncs();
void host_dma_syncs_clear();

// Simulated interrupts: host_raise_irq makes `thread` run the handler set
// with host_set_irq_handler, like an interrupt of its CPU: at once when the
// thread has interrupts on, else when it turns them on again. The handler
// runs with interrupts off (from a signal handler: it may use the kernel's
// spinning primitives, not the host's allocator or locks).
void host_set_irq_handler(void (*handler)());
void host_raise_irq(pthread_t thread);
// The command name that library messages give for the running task
// ("swapper/0" until set).
void host_set_comm(const char *comm);

// The host threads' scheduler (kavro_host_sched): what the kernel code under
// test adds to the scheduling of its tasks, the workqueue's worker
// accounting and the release of a kernel thread's record. A test that links
// that code installs it before its first task starts; without it a task's
// sleep and exit have nothing else to do.
struct host_sched_hooks {
    void (*wq_worker_sleeping)(task_struct *task) = nullptr;
    void (*wq_worker_running)(task_struct *task) = nullptr;
    void (*free_kthread_struct)(task_struct *task) = nullptr;
};
void host_sched_install_hooks(const host_sched_hooks &hooks);
