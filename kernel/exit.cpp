// The end of a task: what it holds is released, its children go to a new
// parent, its parent is told, and it waits as a zombie until reaped by
// wait4/waitid (or is released at once when nobody will wait for it).
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/exit_status.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/ktime.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/ptrace.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
void put_signal_struct(signal_struct *sig);
void __cleanup_sighand(sighand_struct *sh);
void vfp_release_thread(task_struct *t);
void exit_robust_list(task_struct *t);
void futex_exit_release(task_struct *t);
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
}

namespace {

// Unlinks a dead task from the lists and drops the tree's reference.
// Called with the task-list lock held.
void __unhash_process(task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_TGID);
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_init(&p->sibling);
    }
    list_del_init(&p->thread_node);
}

void __exit_signal(task_struct *tsk)
{
    signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    sighand_struct *sh = tsk->sighand;
    spin_lock(&sh->siglock);
    if (!group_dead) {
        sig->nr_threads--;
        if (sig->curr_target == tsk)
            sig->curr_target = next_thread(tsk);
    }
    // The exact run time, split: the group's record stays the sum of its
    // threads' run times.
    u64 ut, st;
    task_cputime_adjusted(tsk, &ut, &st);
    sig->utime += ut;
    sig->stime += st;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    __unhash_process(tsk, group_dead);
    // Queued signals of the task go with it.
    while (!list_empty(&tsk->pending.list)) {
        sigqueue *q = container_of(tsk->pending.list.next, sigqueue, list);
        list_del(&q->list);
        kfree(q);
    }
    if (group_dead)
        while (!list_empty(&sig->shared_pending.list)) {
            sigqueue *q = container_of(sig->shared_pending.list.next, sigqueue, list);
            list_del(&q->list);
            kfree(q);
        }
    tsk->sighand = nullptr;
    spin_unlock(&sh->siglock);
    __cleanup_sighand(sh);
}

// The nearest ancestor that reaps orphans: a child subreaper, or the name
// space's init.
task_struct *find_new_reaper(task_struct *father)
{
    // Another live thread of the group.
    for (task_struct *t = next_thread(father); t != father; t = next_thread(t))
        if (!(t->flags & PF_EXITING))
            return t;
    if (father->signal->has_child_subreaper) {
        for (task_struct *r = father->real_parent; r != init_pid_ns.child_reaper && r != &init_task;
             r = r->real_parent) {
            if (r->signal->is_child_subreaper && !(r->signal->flags & SIGNAL_GROUP_EXIT))
                return r;
            if (r == r->real_parent)
                break;
        }
    }
    return init_pid_ns.child_reaper ? init_pid_ns.child_reaper : &init_task;
}

// An orphaned process group with stopped members gets SIGHUP then SIGCONT.
bool will_become_orphaned_pgrp(struct pid *pgrp, task_struct *ignored)
{
    task_struct *p;
    list_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
    {
        if (p == ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            continue;
        if (task_pid_type(p->real_parent, PIDTYPE_PGID) != pgrp &&
            task_pid_type(p->real_parent, PIDTYPE_SID) == task_pid_type(p, PIDTYPE_SID))
            return false;
    }
    return true;
}

bool has_stopped_jobs(struct pid *pgrp)
{
    task_struct *p;
    list_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
    {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    }
    return false;
}

void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent)
{
    struct pid *pgrp = task_pid_type(tsk, PIDTYPE_PGID);
    task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pid_type(parent, PIDTYPE_PGID) != pgrp &&
        task_pid_type(parent, PIDTYPE_SID) == task_pid_type(tsk, PIDTYPE_SID) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        info.si_code = SI_KERNEL;
        info.si_signo = SIGHUP;
        kill_pgrp_info(SIGHUP, &info, pgrp);
        info.si_signo = SIGCONT;
        kill_pgrp_info(SIGCONT, &info, pgrp);
    }
}

// Under the task-list lock: the children go to the new reaper; zombies
// among them are told to it (or released, dead list).
void forget_original_parent(task_struct *father, list_head *dead)
{
    if (list_empty(&father->children))
        return;
    task_struct *reaper = find_new_reaper(father);
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &father->children, sibling)
    {
        for (task_struct *t = p;;) {
            t->real_parent = reaper;
            if (!(t->ptrace & PT_PTRACED)) // a tracer keeps its tracee
                t->parent = reaper;
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, nullptr, t, PIDTYPE_TGID);
            t = next_thread(t);
            if (t == p)
                break;
        }
        p->exit_signal = SIGCHLD;
        list_move_tail(&p->sibling, &reaper->children);
        if (p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
            if (do_notify_parent(p, p->exit_signal)) {
                p->exit_state = EXIT_DEAD;
                list_add(&p->ptrace_entry, dead);
            }
        }
        kill_orphaned_pgrp(p, father);
    }
}

} // namespace

extern "C" {

void release_task(task_struct *p)
{
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        __ptrace_unlink(p);
        __exit_signal(p);
        // A leader zombie whose last thread just went may now be reaped.
        task_struct *leader = p->group_leader;
        task_struct *zap = nullptr;
        if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
            if (do_notify_parent(leader, leader->exit_signal)) {
                leader->exit_state = EXIT_DEAD;
                zap = leader;
            }
        }
        spin_unlock_irqrestore(&tasklist_lock, flags);
        put_pid(p->thread_pid);
        put_task_struct(p);
        if (!zap)
            return;
        p = zap;
    }
}

void mm_release(task_struct *tsk, mm_struct *mm)
{
    futex_exit_release(tsk);
    // The thread-ID word is cleared and a waiter woken (thread joins).
    if (tsk->clear_child_tid) {
        if (mm && mm->mm_users > 1) {
            put_user(0, tsk->clear_child_tid);
            do_futex((u32 __user *)tsk->clear_child_tid, 1 /* wake */, 1, nullptr, nullptr, 0, 0);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_done) {
        unsigned long flags;
        spin_lock_irqsave(&tsk->pi_lock, flags);
        completion *vd = tsk->vfork_done;
        tsk->vfork_done = nullptr;
        if (vd)
            complete(vd);
        spin_unlock_irqrestore(&tsk->pi_lock, flags);
    }
}

namespace {

void exit_mm(task_struct *tsk)
{
    mm_struct *mm = tsk->mm;
    mm_release(tsk, mm);
    if (!mm)
        return;
    // The task runs on these tables until its last switch, which drops the
    // record: it is held across the release of the address space.
    mmgrab(mm);
    spin_lock(&task_alloc_lock);
    tsk->mm = nullptr;
    spin_unlock(&task_alloc_lock);
    mmput(mm);
}

void exit_notify(task_struct *tsk, bool group_dead)
{
    LIST_HEAD(dead);
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    forget_original_parent(tsk, &dead);
    exit_ptrace(tsk, &dead);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);
    tsk->exit_state = EXIT_ZOMBIE;
    bool autoreap;
    if (thread_group_leader(tsk)) {
        // A kernel thread nobody waits for goes at once.
        if ((tsk->flags & PF_KTHREAD) && tsk->exit_signal == 0)
            autoreap = true;
        else
            autoreap = thread_group_empty(tsk) ? do_notify_parent(tsk, tsk->exit_signal) : false;
    } else if (tsk->ptrace & PT_PTRACED) {
        // A traced thread waits for its tracer to collect it.
        autoreap = do_notify_parent(tsk, SIGCHLD);
    } else {
        autoreap = true;
    }
    if (autoreap)
        tsk->exit_state = EXIT_DEAD;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    if (autoreap)
        list_add(&tsk->ptrace_entry, &dead);
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &dead, ptrace_entry)
    {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

} // namespace

[[noreturn]] void do_exit(long code)
{
    task_struct *tsk = current;
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!tsk->pid)
        panic("Attempted to kill the idle task!");
    if (tsk->flags & PF_EXITING) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
        }
    }
    ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);
    exit_signals(tsk); // sets PF_EXITING
    signal_struct *sig = tsk->signal;
    bool group_dead = __atomic_sub_fetch(&sig->live, 1, __ATOMIC_ACQ_REL) == 0;
    if (group_dead) {
        if (is_global_init(tsk))
            panic("Attempted to kill init! exitcode=0x%08x",
                  (sig->flags & SIGNAL_GROUP_EXIT) ? sig->group_exit_code : (int)code);
        del_timer_sync(&sig->real_timer);
    }
    tsk->exit_code = (int)code;
    exit_robust_list(tsk);
    exit_mm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    exit_thread(tsk);
    vfp_release_thread(tsk);
    exit_notify(tsk, group_dead);
    do_task_dead();
}

[[noreturn]] void complete_and_exit(completion *comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}

[[noreturn]] void do_group_exit(int exit_code)
{
    task_struct *tsk = current;
    signal_struct *sig = tsk->signal;
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(tsk)) {
        sighand_struct *sh = tsk->sighand;
        spin_lock_irq(&sh->siglock);
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(tsk);
        }
        spin_unlock_irq(&sh->siglock);
    }
    do_exit(exit_code);
}

long sys_exit(long code, long, long, long, long, long) { do_exit(status_exited(code)); }
long sys_exit_group(long code, long, long, long, long, long) { do_group_exit(status_exited(code)); }

} // extern "C"

// Wait.
namespace {

struct wait_opts {
    pid_type wo_type; // PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_MAX (any)
    unsigned int wo_flags;
    struct pid *wo_pid;
    kernel_siginfo *wo_info; // kernel copy for waitid
    int wo_stat;
    bool want_stat;
    wait_queue_entry child_wait;
    int notask_error;
    // The reaped child's resource usage (its own and its reaped
    // children's), for wait4's and waitid's record.
    bool ru_valid;
    u64 ru_utime, ru_stime;
    unsigned long ru_nvcsw, ru_nivcsw;
};

bool eligible_pid(wait_opts *wo, task_struct *p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(wait_opts *wo, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    if (wo->wo_flags & __WALL)
        return true;
    // Clone children (not reporting SIGCHLD) only with __WCLONE.
    return (p->exit_signal != SIGCHLD) == ((wo->wo_flags & __WCLONE) != 0);
}

void fill_info(wait_opts *wo, task_struct *p, int code, int status)
{
    if (!wo->wo_info)
        return;
    memset(wo->wo_info, 0, sizeof *wo->wo_info);
    wo->wo_info->si_signo = SIGCHLD;
    wo->wo_info->si_code = code;
    wo->wo_info->proc.pid = p->tgid;
    wo->wo_info->proc.uid = p->real_cred ? p->real_cred->uid : 0;
    wo->wo_info->proc.status = status;
}

// Called with the task-list lock held; returns the pid when reaped (the
// lock dropped), 0 to go on.
int wait_task_zombie(wait_opts *wo, task_struct *p, unsigned long flags)
{
    int pid = p->tgid;
    // The group's code counts only for a group exit: a stop leaves its
    // signal number there too.
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    signal_struct *sig = p->signal;
    u64 ut, st;
    task_cputime_adjusted(p, &ut, &st);
    ut += sig->cutime;
    st += sig->cstime;
    unsigned long nv = p->nvcsw + sig->cnvcsw, niv = p->nivcsw + sig->cnivcsw;
    if (thread_group_leader(p)) {
        ut += sig->utime;
        st += sig->stime;
        nv += sig->nvcsw;
        niv += sig->nivcsw;
    }
    wo->ru_valid = true;
    wo->ru_utime = ut;
    wo->ru_stime = st;
    wo->ru_nvcsw = nv;
    wo->ru_nivcsw = niv;
    if (wo->wo_flags & WNOWAIT) {
        spin_unlock_irqrestore(&tasklist_lock, flags);
        wo->wo_stat = status;
        int why = (status & 0x7f) ? ((status & 0x80) ? CLD_DUMPED : CLD_KILLED) : CLD_EXITED;
        fill_info(wo, p, why, why == CLD_EXITED ? (status >> 8) & 0xff : status & 0x7f);
        return pid;
    }
    if (!__sync_bool_compare_and_swap(&p->exit_state, EXIT_ZOMBIE, EXIT_DEAD))
        return 0;
    signal_struct *psig = current->signal;
    psig->cutime += ut;
    psig->cstime += st;
    psig->cnvcsw += nv;
    psig->cnivcsw += niv;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wo->wo_stat = status;
    int why = (status & 0x7f) ? ((status & 0x80) ? CLD_DUMPED : CLD_KILLED) : CLD_EXITED;
    fill_info(wo, p, why, why == CLD_EXITED ? (status >> 8) & 0xff : status & 0x7f);
    release_task(p);
    return pid;
}

int wait_task_stopped(wait_opts *wo, task_struct *p, unsigned long flags)
{
    if (!(wo->wo_flags & WUNTRACED))
        return 0;
    spin_lock(&p->sighand->siglock);
    unsigned int exit_code = p->signal->flags & SIGNAL_STOP_STOPPED ? (p->jobctl & JOBCTL_STOP_SIGMASK) : 0;
    if (!exit_code || !(p->signal->flags & SIGNAL_CLD_STOPPED) || p->exit_state) {
        spin_unlock(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_CLD_STOPPED;
    spin_unlock(&p->sighand->siglock);
    int pid = p->tgid;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wo->wo_stat = status_stopped((int)exit_code);
    fill_info(wo, p, CLD_STOPPED, (int)exit_code);
    return pid;
}

int wait_task_continued(wait_opts *wo, task_struct *p, unsigned long flags)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;
    spin_lock(&p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    spin_unlock(&p->sighand->siglock);
    int pid = p->tgid;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wo->wo_stat = status_continued();
    fill_info(wo, p, CLD_CONTINUED, SIGCONT);
    return pid;
}

bool traced_by_caller(const task_struct *p)
{
    return (p->ptrace & PT_PTRACED) && p->parent && p->parent->signal == current->signal;
}

// A tracee that is not the caller's child ended: the tracer hears of it,
// then the parent (or nobody, for a thread). Task-list lock held.
int wait_traced_zombie(wait_opts *wo, task_struct *p, unsigned long flags)
{
    int pid = p->pid;
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    int why = (status & 0x7f) ? ((status & 0x80) ? CLD_DUMPED : CLD_KILLED) : CLD_EXITED;
    bool release = false;
    if (!(wo->wo_flags & WNOWAIT)) {
        __ptrace_unlink(p);
        if (!thread_group_leader(p))
            release = true;
        else if (do_notify_parent(p, p->exit_signal))
            release = true;
        if (release)
            p->exit_state = EXIT_DEAD;
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wo->wo_stat = status;
    fill_info(wo, p, why, why == CLD_EXITED ? (status >> 8) & 0xff : status & 0x7f);
    if (release)
        release_task(p);
    return pid;
}

// A trace stop the caller has yet to collect.
int wait_trace_stop(wait_opts *wo, task_struct *p, unsigned long flags)
{
    int code = ptrace_take_report(p, !(wo->wo_flags & WNOWAIT));
    if (!code)
        return 0;
    int pid = p->pid;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    wo->wo_stat = 0x7f | (code << 8);
    fill_info(wo, p, CLD_TRAPPED, code & 0xff);
    return pid;
}

int wait_consider_task(wait_opts *wo, task_struct *p, unsigned long flags, bool ptrace = false)
{
    int state = __atomic_load_n(&p->exit_state, __ATOMIC_ACQUIRE);
    if (state == EXIT_DEAD)
        return 0;
    if (ptrace ? !eligible_pid(wo, p) : !eligible_child(wo, p))
        return 0;
    wo->notask_error = 0;
    bool ours = traced_by_caller(p);
    if (state == EXIT_ZOMBIE) {
        // Another tracer hears of it first.
        if (!ptrace && (p->ptrace & PT_PTRACED) && !ours)
            return 0;
        if (!(wo->wo_flags & WEXITED))
            return 0;
        if (ptrace)
            return thread_group_leader(p) && !thread_group_empty(p) ? 0 : wait_traced_zombie(wo, p, flags);
        // A leader whose other threads still run is not reportable yet.
        if (thread_group_empty(p))
            return wait_task_zombie(wo, p, flags);
        return 0;
    }
    if (ours) {
        int r = wait_trace_stop(wo, p, flags);
        if (r)
            return r;
    }
    if (ptrace)
        return 0;
    int r = wait_task_stopped(wo, p, flags);
    if (r)
        return r;
    return wait_task_continued(wo, p, flags);
}

int child_wait_callback(wait_queue_entry *wq, unsigned mode, int sync, void *key)
{
    return default_wake_function(wq, mode, sync, key);
}

long do_wait(wait_opts *wo)
{
    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || list_empty(&wo->wo_pid->tasks[wo->wo_type]))) {
            retval = -ECHILD;
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        retval = 0;
        task_struct *tsk = current;
        do {
            task_struct *p;
            list_for_each_entry(p, &tsk->children, sibling)
            {
                retval = wait_consider_task(wo, p, flags);
                if (retval)
                    goto found; // the lock was dropped
            }
            // Tracees other than the caller's own children.
            list_for_each_entry(p, &tsk->ptraced, ptrace_node)
            {
                if (thread_group_leader(p) && p->real_parent && p->real_parent->signal == current->signal)
                    continue;
                retval = wait_consider_task(wo, p, flags, true);
                if (retval)
                    goto found;
            }
            if (wo->wo_flags & __WNOTHREAD)
                break;
            tsk = next_thread(tsk);
        } while (tsk != current);
        spin_unlock_irqrestore(&tasklist_lock, flags);
        retval = wo->notask_error;
        if (retval || (wo->wo_flags & WNOHANG))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
found:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

} // namespace

extern "C" {

namespace {

// The 32-bit rusage record of a reaped child: two timevals, fourteen
// counters (all zero but the context switches); zero when none was reaped.
int put_wait_rusage(void __user *ru, const wait_opts *wo)
{
    s32 rec[18] = {};
    if (wo->ru_valid) {
        rec[0] = (s32)(wo->ru_utime / 1000000000);
        rec[1] = (s32)(wo->ru_utime % 1000000000 / 1000);
        rec[2] = (s32)(wo->ru_stime / 1000000000);
        rec[3] = (s32)(wo->ru_stime % 1000000000 / 1000);
        rec[16] = (s32)wo->ru_nvcsw;
        rec[17] = (s32)wo->ru_nivcsw;
    }
    return copy_to_user(ru, rec, sizeof rec) ? -EFAULT : 0;
}

long do_wait4_opts(pid_t_k upid, int *stat, int options, wait_opts *wo_out)
{
    long opts = wait4_options((unsigned int)options);
    if (opts < 0)
        return opts;
    // The most negative pid has no process group.
    if (upid == (pid_t_k)0x80000000)
        return -ESRCH;
    wait_opts wo;
    memset(&wo, 0, sizeof wo);
    if (upid == -1) {
        wo.wo_type = PIDTYPE_MAX;
    } else if (upid < 0) {
        wo.wo_type = PIDTYPE_PGID;
        wo.wo_pid = find_vpid(-upid);
    } else if (upid == 0) {
        wo.wo_type = PIDTYPE_PGID;
        wo.wo_pid = task_pid_type(current, PIDTYPE_PGID);
    } else {
        wo.wo_type = PIDTYPE_PID;
        wo.wo_pid = find_vpid(upid);
    }
    wo.wo_flags = (unsigned int)opts;
    long ret = do_wait(&wo);
    if (ret > 0 && stat)
        *stat = wo.wo_stat;
    if (wo_out)
        *wo_out = wo;
    return ret;
}

} // namespace

// wait4 for the kernel: the status lands in *stat (null: not wanted).
long do_wait4(pid_t_k upid, int *stat, int options) { return do_wait4_opts(upid, stat, options, nullptr); }

long kernel_wait4(pid_t_k upid, int __user *stat_addr, int options, void __user *ru)
{
    int stat = 0;
    wait_opts wo;
    memset(&wo, 0, sizeof wo);
    long ret = do_wait4_opts(upid, &stat, options, &wo);
    if (ret > 0 && stat_addr && put_user(stat, stat_addr))
        ret = -EFAULT;
    if (ret > 0 && ru && put_wait_rusage(ru, &wo))
        ret = -EFAULT;
    return ret;
}

long kernel_wait(pid_t_k pid, int *stat)
{
    wait_opts wo;
    memset(&wo, 0, sizeof wo);
    wo.wo_type = PIDTYPE_PID;
    wo.wo_pid = find_vpid(pid);
    wo.wo_flags = WEXITED;
    long ret = do_wait(&wo);
    if (ret > 0 && stat)
        *stat = wo.wo_stat;
    return ret;
}

long sys_wait4(long pid, long stat_addr, long options, long ru, long, long)
{
    return kernel_wait4((pid_t_k)pid, (int __user *)stat_addr, (int)options, (void __user *)ru);
}

long sys_waitid(long which, long upid, long infop, long options, long ru, long)
{
    long opts = waitid_options((unsigned int)options);
    if (opts < 0)
        return opts;
    wait_opts wo;
    memset(&wo, 0, sizeof wo);
    switch (which) {
    case P_ALL:
        wo.wo_type = PIDTYPE_MAX;
        break;
    case P_PID:
        if (upid <= 0)
            return -EINVAL;
        wo.wo_type = PIDTYPE_PID;
        wo.wo_pid = find_vpid((int)upid);
        break;
    case P_PGID:
        if (upid < 0)
            return -EINVAL;
        wo.wo_type = PIDTYPE_PGID;
        wo.wo_pid = upid ? find_vpid((int)upid) : task_pid_type(current, PIDTYPE_PGID);
        break;
    default:
        return -EINVAL;
    }
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    wo.wo_info = &info;
    wo.wo_flags = (unsigned int)opts;
    long ret = do_wait(&wo);
    if (ret > 0)
        ret = 0;
    // Nothing ready with WNOHANG: the record reads as zero.
    if (ret == 0 && infop && copy_to_user((void __user *)infop, &info, sizeof info))
        return -EFAULT;
    if (ret == 0 && ru && put_wait_rusage((void __user *)ru, &wo))
        return -EFAULT;
    return ret;
}

} // extern "C"

extern "C" {

// Exec in a thread group: the other threads end, and the caller becomes
// the leader (taking its ids). 0, or -EAGAIN when the group is exiting
// anyway, -EINTR when the caller is killed meanwhile.
int de_thread(task_struct *tsk)
{
    signal_struct *sig = tsk->signal;
    sighand_struct *sh = tsk->sighand;
    if (thread_group_empty(tsk) && thread_group_leader(tsk))
        return 0;
    spin_lock_irq(&sh->siglock);
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        spin_unlock_irq(&sh->siglock);
        return -EAGAIN;
    }
    sig->group_exec_task = tsk;
    zap_other_threads(tsk);
    spin_unlock_irq(&sh->siglock);

    task_struct *leader = tsk->group_leader;
    bool is_leader = leader == tsk;
    for (;;) {
        // The others are released as they end; a leader that is not the
        // caller stays as a zombie until the ids are taken over.
        int left = __atomic_load_n(&sig->nr_threads, __ATOMIC_ACQUIRE);
        if (is_leader ? left == 1 : (left == 2 && __atomic_load_n(&leader->exit_state, __ATOMIC_ACQUIRE) == EXIT_ZOMBIE))
            break;
        if (fatal_signal_pending(tsk) && (sig->flags & SIGNAL_GROUP_EXIT)) {
            sig->group_exec_task = nullptr;
            return -EINTR;
        }
        schedule_timeout_killable(1);
    }

    if (!is_leader) {
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        // The caller takes the leader's place: its PID number, the group,
        // session and process-group links, its place among its parent's
        // children and its start time.
        struct pid *mine = tsk->thread_pid, *theirs = leader->thread_pid;
        list_del_init(&tsk->pid_links[PIDTYPE_PID]);
        list_del_init(&leader->pid_links[PIDTYPE_PID]);
        tsk->thread_pid = theirs;
        leader->thread_pid = mine;
        list_add_tail(&tsk->pid_links[PIDTYPE_PID], &theirs->tasks[PIDTYPE_PID]);
        list_add_tail(&leader->pid_links[PIDTYPE_PID], &mine->tasks[PIDTYPE_PID]);
        int nr = tsk->pid;
        tsk->pid = leader->pid;
        leader->pid = nr;
        for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++) {
            list_del_init(&leader->pid_links[type]);
            list_add_tail(&tsk->pid_links[type], &sig->pids[type]->tasks[type]);
        }
        tsk->start_time = leader->start_time;
        tsk->real_parent = leader->real_parent;
        tsk->parent = leader->parent;
        list_del_init(&tsk->sibling);
        list_replace(&leader->sibling, &tsk->sibling);
        INIT_LIST_HEAD(&leader->sibling);
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        leader->exit_state = EXIT_DEAD;
        spin_unlock_irqrestore(&tasklist_lock, flags);
        release_task(leader);
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    tsk->exit_signal = SIGCHLD;
    return 0;
}

// Whether pgrp is orphaned: no member has a parent in another group of
// the same session (the terminal's job-control checks). Under the task-list
// lock.
bool is_pgrp_orphaned(struct pid *pgrp) { return will_become_orphaned_pgrp(pgrp, nullptr); }

} // extern "C"
