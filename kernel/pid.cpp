// Process ids: allocation in the (only) PID name space, the links from a
// PID to the tasks that use it by type, and the lookups.
#include <kavro/anon_inodes.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>

namespace {
// A struct pid ties a number to the tasks using it, with one list per pid_type, and carries a
// reference count and a wait queue. alloc_pid takes a number from the IDR, attach_pid and
// detach_pid link and unlink tasks, and the detach that empties the last list calls free_pid,
// which releases the number and wakes pollers. The record itself goes with its last reference, so
// an open pidfd can outlive the process it names. The pidfd system calls start from that record
// and look for the task anew on each use.
DEFINE_IDR(init_pid_idr);
} // namespace

extern "C" {

// pid_max is exclusive, so 32767 is the highest number; level 0 limits alloc_pid to one requested
// number.
pid_namespace init_pid_ns = {
    .lock = __SPIN_LOCK_UNLOCKED(init_pid_ns.lock),
    .idr = &init_pid_idr,
    .last_pid = 0,
    .pid_max = 32768,
    .pid_allocated = 0,
    .child_reaper = nullptr,
    .level = 0,
};

static struct pid *pid_new(pid_namespace *ns)
{
    struct pid *p = (struct pid *)kzalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return nullptr;
    // This first reference belongs to the number's life in the name space; free_pid drops it.
    p->count = 1;
    p->ns = ns;
    for (auto &h : p->tasks)
        INIT_LIST_HEAD(&h);
    init_waitqueue_head(&p->wait_pidfd);
    return p;
}

struct pid *alloc_pid(pid_namespace *ns, const pid_t_k *set_tid, unsigned int set_tid_size)
{
    if (set_tid_size > ns->level + 1)
        return (struct pid *)ERR_PTR(-EINVAL);
    struct pid *p = pid_new(ns);
    if (!p)
        return (struct pid *)ERR_PTR(-ENOMEM);
    unsigned long flags;
    spin_lock_irqsave(&ns->lock, flags);
    int nr;
    if (set_tid_size) {
        int want = set_tid[0];
        if (want < 1 || want >= ns->pid_max)
            nr = -EINVAL;
        else {
            // The range holds a single number, so "no space" here means that it is taken: asking
            // for 500 searches 500 to 501, end excluded. GFP_ATOMIC is needed because the spinlock
            // is held with interrupts off.
            nr = idr_alloc(ns->idr, p, want, want + 1, GFP_ATOMIC);
            if (nr == -ENOSPC)
                nr = -EEXIST;
        }
    } else {
        // PIDs below 300 are reserved once the counter wrapped.
        int start = ns->last_pid >= 300 || ns->pid_allocated < 300 ? 1 : 300;
        nr = idr_alloc_cyclic(ns->idr, p, start, ns->pid_max, GFP_ATOMIC);
        if (nr == -ENOSPC)
            nr = -EAGAIN;
    }
    if (nr >= 0) {
        ns->last_pid = nr;
        ns->pid_allocated++;
    }
    spin_unlock_irqrestore(&ns->lock, flags);
    if (nr < 0) {
        kfree(p);
        return (struct pid *)ERR_PTR(nr);
    }
    p->nr = nr;
    return p;
}

struct pid *get_pid(struct pid *p)
{
    if (p)
        __atomic_add_fetch(&p->count, 1, __ATOMIC_RELAXED);
    return p;
}

void put_pid(struct pid *p)
{
    if (p && __atomic_sub_fetch(&p->count, 1, __ATOMIC_ACQ_REL) == 0)
        kfree(p);
}

// The number goes back to the name space; the record lives on while
// referenced.
void free_pid(struct pid *p)
{
    pid_namespace *ns = p->ns;
    unsigned long flags;
    spin_lock_irqsave(&ns->lock, flags);
    idr_remove(ns->idr, (unsigned long)p->nr);
    ns->pid_allocated--;
    spin_unlock_irqrestore(&ns->lock, flags);
    // Pollers must be woken before put_pid, which may free the record and the wait queue in it.
    wake_up_all(&p->wait_pidfd);
    put_pid(p);
}

struct pid *find_vpid(int nr)
{
    if (nr <= 0)
        return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&init_pid_ns.lock, flags);
    struct pid *p = (struct pid *)idr_find(init_pid_ns.idr, (unsigned long)nr);
    spin_unlock_irqrestore(&init_pid_ns.lock, flags);
    return p;
}

task_struct *pid_task(struct pid *p, pid_type type)
{
    if (!p || list_empty(&p->tasks[type]))
        return nullptr;
    // The link of `type` in the task's array of links.
    char *link = (char *)p->tasks[type].next;
    // Steps back from the link to the start of its task: first by the offset of the array, then by
    // the links before this one. With 8-byte list heads and a type of value 1, that is the offset
    // plus 8.
    return (task_struct *)(link - __builtin_offsetof(task_struct, pid_links) - (size_t)type * sizeof(list_head));
}

task_struct *find_task_by_vpid(int nr) { return pid_task(find_vpid(nr), PIDTYPE_PID); }

// The reference is taken under tasklist_lock, so the task stays valid after the lock is dropped;
// the caller must put it.
task_struct *get_pid_task(struct pid *p, pid_type type)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = pid_task(p, type);
    if (t)
        get_task_struct(t);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return t;
}

// The PID is each thread's own; the other types sit in the signal record, and give null when the
// task has none.
struct pid *task_pid_type(task_struct *t, pid_type type)
{
    if (type == PIDTYPE_PID)
        return t->thread_pid;
    return t->signal ? t->signal->pids[type] : nullptr;
}

// For PIDTYPE_PID only the link is made: thread_pid is not set here, though detach_pid relies on
// it.
void attach_pid(task_struct *t, pid_type type, struct pid *p)
{
    if (type != PIDTYPE_PID)
        t->signal->pids[type] = p;
    list_add_tail(&t->pid_links[type], &p->tasks[type]);
}

void detach_pid(task_struct *t, pid_type type)
{
    struct pid *p = task_pid_type(t, type);
    list_del_init(&t->pid_links[type]);
    if (!p)
        return;
    // The number stays taken while a list of another type has tasks. If a group leader with PID
    // 100 goes while others remain in group 100, the number 100 cannot be given out again.
    for (auto &h : p->tasks)
        if (!list_empty(&h))
            return;
    free_pid(p);
}

void change_pid(task_struct *t, pid_type type, struct pid *p)
{
    // Detaching comes first because it finds the old PID through signal->pids, which the next step
    // overwrites.
    detach_pid(t, type);
    if (type != PIDTYPE_PID)
        t->signal->pids[type] = p;
    attach_pid(t, type, p);
}

int task_pgrp_nr(task_struct *t)
{
    struct pid *p = task_pid_type(t, PIDTYPE_PGID);
    return p ? p->nr : 0;
}

int task_session_nr(task_struct *t)
{
    struct pid *p = task_pid_type(t, PIDTYPE_SID);
    return p ? p->nr : 0;
}

bool is_global_init(const task_struct *t) { return t->tgid == 1; }

} // extern "C"

// Descriptors for PIDs.
namespace {

int pidfd_release(inode *, file *f)
{
    put_pid((struct pid *)f->private_data);
    return 0;
}

// Readable once the process has ended: its thread group is gone, or only
// the leader is left, a zombie.
unsigned int pidfd_poll(file *f, poll_table *pts)
{
    struct pid *p = (struct pid *)f->private_data;
    // Queued before the state is read, so that an exit between the two still wakes the poller.
    poll_wait(f, &p->wait_pidfd, pts);
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = pid_task(p, PIDTYPE_PID);
    unsigned int events = 0;
    // POLLHUP marks that no task is linked to the PID any more; a zombie leader gives only the
    // readable bits.
    if (!t)
        events = POLLIN | POLLRDNORM | POLLHUP;
    else if (t->exit_state && thread_group_empty(t))
        events = POLLIN | POLLRDNORM;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return events;
}

void pidfd_show_fdinfo(seq_file *m, file *f)
{
    struct pid *p = (struct pid *)f->private_data;
    seq_printf(m, "Pid:\t%d\n", pid_task(p, PIDTYPE_PID) ? p->nr : -1);
}

const file_ops_table pidfd_fops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

} // namespace

extern "C" {

// The PID of a pidfd, or null when the file is none.
struct pid *pidfd_pid(file *f) { return f->f_op == &pidfd_fops ? (struct pid *)f->private_data : nullptr; }

// A "[pidfd]" descriptor (read-write, close-on-exec) for `pid`: its number
// with the file in *filep, to be installed by the caller.
int pidfd_create_file(struct pid *pid, unsigned int flags, file **filep)
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    // The file gets a reference of its own, dropped by pidfd_release, or below when no file could
    // be made. The caller keeps its own reference.
    file *f = anon_inode_getfile("[pidfd]", &pidfd_fops, get_pid(pid), O_RDWR | (int)(flags & O_NONBLOCK));
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        put_pid(pid);
        return (int)PTR_ERR(f);
    }
    *filep = f;
    return fd;
}

long sys_pidfd_open(long upid, long flags, long, long, long, long)
{
    if (flags & ~(long)O_NONBLOCK)
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    struct pid *p = find_vpid((int)upid);
    // The number must be in use as a PIDTYPE_TGID; one that is merely a thread's id gives -ESRCH.
    if (!p || !pid_task(p, PIDTYPE_TGID))
        return -ESRCH;
    file *f = nullptr;
    int fd = pidfd_create_file(p, (unsigned int)flags, &f);
    if (fd < 0)
        return fd;
    // Installed last, since from here on other threads can use or close the descriptor.
    fd_install((unsigned int)fd, f);
    return fd;
}

long sys_pidfd_send_signal(long pidfd, long sig, long uinfo, long flags, long, long)
{
    if (flags)
        return -EINVAL;
    file *f = fget((unsigned int)pidfd);
    if (!f)
        return -EBADF;
    // A pidfd, or an open /proc/<pid> directory.
    struct pid *p = pidfd_pid(f);
    if (!p)
        p = proc_tgid_dir_pid(f);
    long r;
    if (!p) {
        r = -EBADF;
    } else if (sig < 0 || sig > _NSIG) {
        r = -EINVAL;
    } else {
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        info.si_signo = (int)sig;
        info.si_code = SI_USER;
        info.proc.pid = current->tgid;
        info.proc.uid = current_uid();
        r = 0;
        if (uinfo) {
            // The caller's record replaces the prepared one whole, so its signal number must agree
            // with `sig`. The copy may sleep on a page fault and therefore comes before the
            // spinlock.
            if (copy_from_user(&info, (const void __user *)uinfo, sizeof info))
                r = -EFAULT;
            else if (info.si_signo != sig)
                r = -EINVAL;
            // Only the kernel may claim to be the kernel or a kill(2).
            else if (info.si_code >= 0 || info.si_code == SI_TKILL)
                r = -EPERM;
        }
        if (!r) {
            unsigned long fl;
            spin_lock_irqsave(&tasklist_lock, fl);
            r = kill_pid_info((int)sig, &info, p);
            spin_unlock_irqrestore(&tasklist_lock, fl);
        }
    }
    // The file keeps `p` alive, so it is released only after the signal has been sent.
    fput(f);
    return r;
}

bool ptrace_may_access_realcreds(task_struct *t);

long sys_pidfd_getfd(long pidfd, long fd, long flags, long, long, long)
{
    if (flags)
        return -EINVAL;
    file *f = fget((unsigned int)pidfd);
    if (!f)
        return -EBADF;
    struct pid *p = pidfd_pid(f);
    task_struct *t = p ? get_pid_task(p, PIDTYPE_TGID) : nullptr;
    // The task has its own reference by now; after this `p` is only compared with null, not
    // followed.
    fput(f);
    if (!p)
        return -EBADF;
    if (!t)
        return -ESRCH;
    // Held for reading from the access check until the file is fetched, so that an exec cannot
    // change the target's credentials in between.
    long r = down_read_killable(&t->signal->exec_update_lock);
    if (r) {
        put_task_struct(t);
        return r;
    }
    if (!ptrace_may_access_realcreds(t)) {
        up_read(&t->signal->exec_update_lock);
        put_task_struct(t);
        return -EPERM;
    }
    // The target's descriptor, looked up in its table.
    file *target = nullptr;
    if (files_struct *files = t->files) {
        spin_lock(&files->file_lock);
        target = files_lookup_fd(files, (unsigned int)fd);
        // A descriptor opened with O_PATH counts as absent and ends in -EBADF.
        if (target && (target->f_mode & FMODE_PATH))
            target = nullptr;
        // The reference must be taken under file_lock: a close in the target could otherwise drop
        // the last one first.
        if (target)
            get_file(target);
        spin_unlock(&files->file_lock);
    }
    up_read(&t->signal->exec_update_lock);
    put_task_struct(t);
    if (!target)
        return -EBADF;
    int nfd = get_unused_fd_flags(O_CLOEXEC);
    if (nfd < 0) {
        fput(target);
        return nfd;
    }
    // The reference from get_file passes to the new descriptor, which shares the target's open
    // file, its position included.
    fd_install((unsigned int)nfd, target);
    return nfd;
}

} // extern "C"
