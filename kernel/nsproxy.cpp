// The name-space records of tasks: shared on clone, replaced when a task
// asks for a new network name space (clone or unshare with CLONE_NEWNET)
// or joins one (setns), and dropped when the last task using them goes.
// The mount name space lives in the task's fs record (the root and working
// directory are places in it). Both kinds have their files in
// /proc/<pid>/ns, which setns takes.
#include <kavro/clone.h>
#include <kavro/capability.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/nsfs.h>
#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/proc.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

extern "C" bool ptrace_may_access_realcreds(task_struct *t);

nsproxy init_nsproxy = {1, &init_net, {}};

nsproxy *task_nsproxy(task_struct *tsk)
{
    nsproxy *ns = tsk ? tsk->nsproxy : nullptr;
    return ns ? ns : &init_nsproxy;
}

void get_nsproxy(nsproxy *ns) { __atomic_add_fetch(&ns->count, 1, __ATOMIC_RELAXED); }

void put_nsproxy(nsproxy *ns)
{
    if (!ns)
        return;
    if (__atomic_sub_fetch(&ns->count, 1, __ATOMIC_ACQ_REL) != 0 || ns == &init_nsproxy)
        return;
    // The last put may come where sleeping is not allowed (a task freed
    // after a grace period): the name space goes from a worker.
    put_net_async(ns->net_ns);
    kvfree_call_rcu(&ns->rcu, ns);
}

static nsproxy *create_nsproxy(net *n)
{
    nsproxy *ns = (nsproxy *)kzalloc(sizeof *ns, GFP_KERNEL);
    if (!ns)
        return nullptr;
    ns->count = 1;
    ns->net_ns = n;
    return ns;
}

int copy_namespaces(unsigned long flags, task_struct *tsk)
{
    nsproxy *old = task_nsproxy(current);
    if (!(flags & CLONE_NEWNET)) {
        get_nsproxy(old);
        tsk->nsproxy = old;
        return 0;
    }
    tsk->nsproxy = nullptr;
    net *n = copy_net_ns(flags, old->net_ns->user_ns, old->net_ns);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    nsproxy *ns = create_nsproxy(n);
    if (!ns) {
        put_net(n);
        return -ENOMEM;
    }
    tsk->nsproxy = ns;
    return 0;
}

static void switch_task_nsproxy(nsproxy *ns)
{
    // Only the task itself reads its record without a reference.
    nsproxy *old = __atomic_exchange_n(&current->nsproxy, ns, __ATOMIC_ACQ_REL);
    put_nsproxy(old);
}

int unshare_net_namespace(unsigned long flags)
{
    if (!(flags & CLONE_NEWNET))
        return 0;
    nsproxy *old = task_nsproxy(current);
    net *n = copy_net_ns(flags, old->net_ns->user_ns, old->net_ns);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    nsproxy *ns = create_nsproxy(n);
    if (!ns) {
        put_net(n);
        return -ENOMEM;
    }
    switch_task_nsproxy(ns);
    return 0;
}

int switch_net_namespace(net *n)
{
    nsproxy *ns = create_nsproxy(n);
    if (!ns) {
        put_net(n);
        return -ENOMEM;
    }
    switch_task_nsproxy(ns);
    return 0;
}

void exit_task_namespaces(task_struct *tsk)
{
    put_nsproxy(__atomic_exchange_n(&tsk->nsproxy, (nsproxy *)nullptr, __ATOMIC_ACQ_REL));
}

net *get_net_ns_by_pid(int pid)
{
    net *n = nullptr;
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(pid);
    if (t) {
        nsproxy *ns = __atomic_load_n(&t->nsproxy, __ATOMIC_ACQUIRE);
        n = maybe_get_net(ns ? ns->net_ns : &init_net);
    }
    rcu_read_unlock();
    return n ? n : (net *)ERR_PTR(-ESRCH);
}

// ---------------------------------------------------------------------------
// The kinds of name-space files.

namespace {

void *netns_get(task_struct *t)
{
    rcu_read_lock();
    nsproxy *ns = __atomic_load_n(&t->nsproxy, __ATOMIC_ACQUIRE);
    net *n = maybe_get_net(ns ? ns->net_ns : &init_net);
    rcu_read_unlock();
    return n;
}

void netns_put(void *ns) { put_net_async((net *)ns); }

unsigned int netns_inum(void *ns) { return ((net *)ns)->ns_inum; }

int netns_may_install(void *) { return capable(CAP_SYS_ADMIN) ? 0 : -EPERM; }

int netns_install(void *ns)
{
    int err = netns_may_install(ns);
    if (err)
        return err;
    net *n = (net *)ns;
    if (n == current_net())
        return 0;
    return switch_net_namespace(get_net(n));
}

void *mntns_get(task_struct *t)
{
    mnt_namespace *ns = nullptr;
    spin_lock(&task_alloc_lock);
    fs_struct *fs = t->fs;
    if (fs) {
        spin_lock(&fs->lock);
        ns = fs->mnt_ns ? fs->mnt_ns : init_mnt_ns();
        if (ns)
            get_mnt_ns(ns);
        spin_unlock(&fs->lock);
    }
    spin_unlock(&task_alloc_lock);
    return ns;
}

void mntns_put(void *ns) { put_mnt_ns((mnt_namespace *)ns); }

unsigned int mntns_inum(void *ns) { return ((mnt_namespace *)ns)->ns_inum; }

// Joining a mount name space changes the root and working directory: a
// caller sharing them (threads, CLONE_FS) may not.
int mntns_may_install(void *ns)
{
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_CHROOT))
        return -EPERM;
    fs_struct *fs = current_fs();
    if (!thread_group_empty(current) || fs == &init_fs || ((mnt_namespace *)ns)->anon)
        return -EINVAL;
    spin_lock(&fs->lock);
    bool shared = fs->users > 1;
    spin_unlock(&fs->lock);
    return shared ? -EINVAL : 0;
}

int mntns_install(void *ns)
{
    int err = mntns_may_install(ns);
    return err ? err : join_mnt_ns(current_fs(), (mnt_namespace *)ns);
}

} // namespace

const proc_ns_operations netns_operations = {"net", (int)CLONE_NEWNET, netns_get, netns_put, netns_inum,
                                             netns_install};
const proc_ns_operations mntns_operations = {"mnt", (int)CLONE_NEWNS, mntns_get, mntns_put, mntns_inum,
                                             mntns_install};

int setns_to_task_of(struct pid *pid, unsigned long flags)
{
    if (!flags || (flags & ~(unsigned long)(CLONE_NEWNET | CLONE_NEWNS)))
        return -EINVAL;
    task_struct *t = get_pid_task(pid, PIDTYPE_PID);
    if (!t)
        return -ESRCH;
    // Every kind is checked before any is joined.
    int err = ptrace_may_access_realcreds(t) ? 0 : -EPERM;
    void *n = nullptr, *m = nullptr;
    if (!err && (flags & CLONE_NEWNET)) {
        // An exited task has given up its name spaces.
        n = __atomic_load_n(&t->nsproxy, __ATOMIC_ACQUIRE) ? netns_get(t) : nullptr;
        if (!n)
            err = -ESRCH;
    }
    if (!err && (flags & CLONE_NEWNS) && !(m = mntns_get(t)))
        err = -ESRCH;
    put_task_struct(t);
    if (!err && n)
        err = netns_may_install(n);
    if (!err && m)
        err = mntns_may_install(m);
    // The network name space first: switching it may run out of memory,
    // joining the mount one cannot fail once checked.
    if (!err && n && (net *)n != current_net())
        err = switch_net_namespace(get_net((net *)n));
    if (!err && m)
        err = join_mnt_ns(current_fs(), (mnt_namespace *)m);
    if (n)
        netns_put(n);
    if (m)
        mntns_put(m);
    return err;
}
