// The name spaces a task works in, shared by tasks that did not ask for
// new ones. Only the network name space is per task so far; a task
// without a record (early kernel threads) works in the initial ones.
#pragma once

#include <kavro/types.h>

struct net;
struct task_struct;

struct nsproxy {
    int count;
    struct net *net_ns;
    rcu_head rcu; // others read a task's record under RCU
};

extern nsproxy init_nsproxy;

// The record of a task (the initial one when it has none).
nsproxy *task_nsproxy(task_struct *tsk);
// For clone, in the parent: with CLONE_NEWNET the new task tsk gets a new
// record with a new network name space, else a reference to the parent's.
// 0 or a negative error (tsk then holds no record).
int copy_namespaces(unsigned long flags, task_struct *tsk);
// For unshare: the current task leaves for a new network name space.
int unshare_net_namespace(unsigned long flags);
// For setns: the current task joins n (the caller's reference moves in).
int switch_net_namespace(struct net *n);
// For setns on a pidfd: the current task joins the name spaces of the
// kinds in flags (CLONE_NEWNET, CLONE_NEWNS, at least one) that the task
// of pid works in, all of them or none. -EINVAL for other flags, -ESRCH
// when the task is gone, -EPERM without the rights to look into it or to
// join.
int setns_to_task_of(struct pid *pid, unsigned long flags);
void get_nsproxy(nsproxy *ns);
void put_nsproxy(nsproxy *ns);
// Drops the task's record (when the task is freed).
void exit_task_namespaces(task_struct *tsk);
// The network name space of the task with this process id, with a
// reference; -ESRCH when there is none.
struct net *get_net_ns_by_pid(int pid);
