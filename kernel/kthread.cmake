# Kernel threads, workqueues, softirqs and CPU hot-plug (portable: tested on
# the host with host threads as tasks).
kavro_library(kavro_kthread kthread.cpp workqueue.cpp softirq.cpp cpu.cpp)
# The hot-plug states call into RCU, which uses kernel threads and softirqs.
target_link_libraries(kavro_kthread PUBLIC kavro_locking kformat kavro_rcu)
kavro_test(kthread_test SOURCES kthread_test.cpp workqueue_test.cpp softirq_test.cpp cpu_test.cpp
    LIBS kavro_kthread kavro_locking kformat kavro_host_sched)
