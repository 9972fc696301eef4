// The thread-creating daemon and the workqueues for the host tests of one
// binary: started once, whichever test needs them first.
#pragma once

#include <mutex>

#include <host_shim.h>
#include <kavro/kthread.h>
#include <kavro/workqueue.h>

// The workqueue's and the kernel threads' parts of the host scheduler,
// installed before any test starts a task.
inline const bool kthread_test_hooks_installed = [] {
    host_sched_hooks h;
    h.wq_worker_sleeping = wq_worker_sleeping;
    h.wq_worker_running = wq_worker_running;
    h.free_kthread_struct = free_kthread_struct;
    host_sched_install_hooks(h);
    return true;
}();

inline void start_kthreadd()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kernel_thread(kthreadd, nullptr, 0);
        wait_for_kthreadd();
    });
}

inline void start_workqueues()
{
    start_kthreadd();
    static std::once_flag once;
    std::call_once(once, [] {
        workqueue_init_early();
        workqueue_init();
    });
}
