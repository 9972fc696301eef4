// The thread-creating daemon and the workqueues for the host tests of one
// binary: started once, whichever test needs them first.
#pragma once

#include <mutex>

#include <kavro/kthread.h>
#include <kavro/workqueue.h>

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
