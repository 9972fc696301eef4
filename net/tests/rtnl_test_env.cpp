// What the routing-netlink tests need around them: the file system for
// socket files, the system workqueues (without workers) and the cross-CPU
// kick the host has no use for.
#include <gtest/gtest.h>

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/net_namespace.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>

#include "sock_test_env.h"

// The process lookup of the name-space id messages: process 4242 is in
// the name space a test puts here.
net *rtnl_test_pid_net;
net *get_net_ns_by_pid(int pid)
{
    if (pid == 4242 && rtnl_test_pid_net)
        return get_net(rtnl_test_pid_net);
    return (net *)ERR_PTR(-ESRCH);
}

void arch_send_call_function_single_ipi(int) {}
void arch_send_call_function_ipi_mask(unsigned long) {}

void sock_test_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    // A released socket is freed after a grace period.
    rcu_init();
    ASSERT_EQ(vfs_init_small(), 0);
    // Work is queued but no worker runs it: the tests run the link watcher
    // and the address lifetimes themselves, at the times they choose.
    workqueue_init_early();
}
