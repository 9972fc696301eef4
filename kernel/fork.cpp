// Process creation: the task record, its stack, and what a new task shares
// with or copies from its parent (credentials, files, file-system context,
// signal handlers, the thread group's signal record, the address space),
// for user processes, threads and kernel threads alike.
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/ptrace.h>
#include <kavro/seccomp.h>
#include <kavro/signalfd.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>
#include <kavro/err.h>
#include <kavro/nsproxy.h>
#include <kavro/nsfs.h>
#include <kavro/mount.h>

extern "C" {
// Stack the boot task is already running on. It is named here only so init_task can point at it,
// and alloc_task plays no part in it.
extern char init_thread_union[];
void free_kthread_struct(task_struct *p);
void vfp_copy_thread(task_struct *dst, task_struct *src);
void hw_breakpoint_release(task_struct *t);
int pidfd_create_file(struct pid *pid, unsigned int flags, file **filep);
}
void init_idle_task(task_struct *idle, unsigned int cpu);

namespace {
// Zeroed statics until proc_init_once fills them in. put_signal_struct and put_sighand compare
// against these two addresses and leave them alone, so they are never handed to kfree.
signal_struct init_signals;
sighand_struct init_sighand;
// The PID 0 record, which fork_idle also hands to the idle tasks of the other CPUs. copy_process
// tests for its address before allocating or freeing a pid.
struct pid init_struct_pid = {.count = 1, .nr = 0, .ns = &init_pid_ns};
} // namespace

// The boot task, and the root of the task tree: it is its own real_parent, parent and group
// leader, so a walk up the parents ends here rather than at null. Only what can be written as a
// constant is set; proc_init_once does the rest.
task_struct init_task = {
    .__state = TASK_RUNNING,
    .flags = PF_KTHREAD,
    .pi_lock = __SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .stack = init_thread_union,
    .usage = 2,
    .static_prio = DEFAULT_PRIO,
    .cpus_mask = 1,
    .nr_cpus_allowed = 1,
    .comm = "swapper/0",
    .real_cred = &init_cred,
    .cred = &init_cred,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .real_parent = &init_task,
    .parent = &init_task,
    .group_leader = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .thread_node = LIST_HEAD_INIT(init_task.thread_node),
    .thread_pid = &init_struct_pid,
    .pending = {LIST_HEAD_INIT(init_task.pending.list), 0},
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .mce_kill = -1,
};

extern "C" {
// Guards task_list, the parent and child links and updates of nr_threads. Where siglock is needed
// as well, copy_process takes this lock first and siglock inside it.
spinlock_t tasklist_lock = __SPIN_LOCK_UNLOCKED(tasklist_lock);
// `threads-max`: computed from memory when the first task is made.
int max_threads;
// Raised in copy_process when a task is linked in. The boot task and the tasks from fork_idle are
// not added to it here.
int nr_threads;
}

namespace {
// Holds tasks from the moment copy_process links them until __put_task_struct drops the last
// reference, so a walk can also meet tasks that have finished running.
LIST_HEAD(task_list);
bool proc_ready;

// The initial records are completed on first use: before the first task
// is created, on the boot CPU.
void proc_init_once()
{
    // The flag is plain, with no lock or barrier, which works because the first call comes before
    // any other task exists.
    if (proc_ready)
        return;
    proc_ready = true;
    // An eighth of memory in kernel stacks at the most.
    if (!max_threads) {
        // A stack is two pages, so the division comes to pages / 16: 262144 pages give 16384
        // threads, and the RLIMIT_NPROC set below becomes 8192. Fewer than 320 pages are raised to
        // the floor of 20. A max_threads that is already non-zero is kept.
        unsigned long threads = totalram_pages() * PAGE_SIZE / (8ul * THREAD_SIZE);
        max_threads = threads < 20 ? 20 : threads > 0x3fffffff ? 0x3fffffff : (int)threads;
    }
    signal_struct *sig = &init_signals;
    sig->sigcnt = 1;
    sig->live = 1;
    sig->nr_threads = 1;
    // The head has to be initialised before init_task is added to it on the next line; the same
    // goes for the pid lists and links further down.
    INIT_LIST_HEAD(&sig->thread_head);
    list_add_tail(&init_task.thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    INIT_LIST_HEAD(&sig->shared_pending.list);
    sig->curr_target = &init_task;
    for (auto &p : init_struct_pid.tasks)
        INIT_LIST_HEAD(&p);
    init_waitqueue_head(&init_struct_pid.wait_pidfd);
    for (auto &l : init_task.pid_links)
        INIT_LIST_HEAD(&l);
    sig->pids[PIDTYPE_PID] = sig->pids[PIDTYPE_TGID] = sig->pids[PIDTYPE_PGID] = sig->pids[PIDTYPE_SID] =
        &init_struct_pid;
    for (int t = 0; t < PIDTYPE_MAX; t++)
        list_add_tail(&init_task.pid_links[t], &init_struct_pid.tasks[t]);
    // Everything starts out unlimited and the lines below narrow single entries. copy_signal
    // copies this table from parent to child, so these are the defaults that user processes start
    // from.
    for (auto &r : sig->rlim)
        r = {RLIM_INFINITY, RLIM_INFINITY};
    sig->rlim[RLIMIT_STACK] = {STACK_RLIMIT_DEFAULT, RLIM_INFINITY};
    sig->rlim[RLIMIT_CORE] = {0, RLIM_INFINITY};
    sig->rlim[RLIMIT_NOFILE] = {INR_OPEN_CUR, INR_OPEN_MAX};
    sig->rlim[RLIMIT_NPROC] = {(unsigned long)max_threads / 2, (unsigned long)max_threads / 2};
    sig->rlim[RLIMIT_SIGPENDING] = sig->rlim[RLIMIT_NPROC];
    sig->rlim[RLIMIT_MEMLOCK] = {8ul << 20, 8ul << 20};
    sig->rlim[RLIMIT_MSGQUEUE] = {819200, 819200};
    sig->rlim[RLIMIT_NICE] = sig->rlim[RLIMIT_RTPRIO] = {0, 0};
    __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
    __init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
    timer_setup(&sig->real_timer, it_real_fn, 0);
    init_sighand.count = 1;
    spin_lock_init(&init_sighand.siglock);
    init_waitqueue_head(&init_sighand.signalfd_wqh);
    INIT_LIST_HEAD(&init_task.tasks);
    INIT_LIST_HEAD(&init_task.ptraced);
    INIT_LIST_HEAD(&init_task.ptrace_node);
    // The boot task goes in first, so for_each_task visits it before any other.
    list_add_tail(&init_task.tasks, &task_list);
}

// Releases what hangs directly on the record, then the stack, then the record. Signal record,
// handlers, files and credentials must have been let go before. It serves both the last put of a
// finished task and the undo path of copy_process, so it has to cope with a task that was only
// partly built.
void free_task(task_struct *p)
{
    hw_breakpoint_release(p);
    exit_task_namespaces(p);
    seccomp_task_filter_drop(p);
    wait_for_owner_spinners(p);
    free_kthread_struct(p);
    // Order 1, matching the allocation in alloc_task; the two must change together.
    free_pages((unsigned long)p->stack, 1);
    kfree(p);
}

// Returns a zeroed record with its own stack, or null with nothing left allocated. Because of the
// zeroing, a field that copy_process does not set reads as 0 or null.
task_struct *alloc_task()
{
    task_struct *p = (task_struct *)kzalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return nullptr;
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 1); // THREAD_SIZE
    if (!stack) {
        kfree(p);
        return nullptr;
    }
    // The magic word goes at the far end of the stack, where an overflow would overwrite it and so
    // can be noticed.
    p->stack = (void *)stack;
    *end_of_stack(p) = STACK_END_MAGIC;
    // Each link points to itself, so list_del_init or list_empty on a task that was never queued
    // works instead of following null pointers.
    INIT_LIST_HEAD(&p->tasks);
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    INIT_LIST_HEAD(&p->thread_node);
    INIT_LIST_HEAD(&p->pending.list);
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_node);
    for (auto &l : p->pid_links)
        INIT_LIST_HEAD(&l);
    return p;
}

// With CLONE_SIGHAND both tasks use one handler table and only the count goes up; otherwise the
// child gets its own copy with a count of 1. On -ENOMEM p->sighand stays unset, and the caller
// skips put_sighand.
int copy_sighand(u64 clone_flags, task_struct *p)
{
    if (clone_flags & CLONE_SIGHAND) {
        __atomic_add_fetch(&current->sighand->count, 1, __ATOMIC_RELAXED);
        p->sighand = current->sighand;
        return 0;
    }
    sighand_struct *sh = (sighand_struct *)kzalloc(sizeof *sh, GFP_KERNEL);
    if (!sh)
        return -ENOMEM;
    sh->count = 1;
    spin_lock_init(&sh->siglock);
    init_waitqueue_head(&sh->signalfd_wqh);
    // Another thread of the parent may be changing a handler right now; siglock keeps the copy
    // from catching an entry half written.
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sh->action, current->sighand->action, sizeof sh->action);
    spin_unlock_irq(&current->sighand->siglock);
    // Caught signals go back to the default while ignored ones stay ignored: a handler for SIGINT
    // becomes SIG_DFL, but a SIGPIPE set to SIG_IGN remains so.
    if (clone_flags & CLONE_CLEAR_SIGHAND)
        for (auto &ka : sh->action)
            if (ka.handler != SIG_IGN)
                ka.handler = SIG_DFL;
    p->sighand = sh;
    return 0;
}

void put_sighand(sighand_struct *sh)
{
    // Acquire-release ordering makes the writes of all earlier holders visible to the one that
    // drops the count to zero and frees the table.
    if (sh != &init_sighand && __atomic_sub_fetch(&sh->count, 1, __ATOMIC_ACQ_REL) == 0) {
        // Must come before the free, since waiters on signalfd_wqh would otherwise be left queued
        // on freed memory.
        signalfd_cleanup(sh);
        kfree(sh);
    }
}

// Builds the record that the threads of a new process will share, counting one thread so far.
// Threads get no record here; copy_process points them at the parent's and raises sigcnt itself.
int copy_signal(u64 clone_flags, task_struct *p)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    signal_struct *sig = (signal_struct *)kzalloc(sizeof *sig, GFP_KERNEL);
    if (!sig)
        return -ENOMEM;
    sig->sigcnt = 1;
    sig->live = 1;
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    INIT_LIST_HEAD(&sig->shared_pending.list);
    sig->curr_target = p;
    timer_setup(&sig->real_timer, it_real_fn, 0);
    // The parent's siglock keeps the limits consistent as a set, so a soft and a hard value from
    // different updates are not mixed.
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->rlim, current->signal->rlim, sizeof sig->rlim);
    spin_unlock_irq(&current->sighand->siglock);
    sig->oom_score_adj = current->signal->oom_score_adj;
    // Set once an ancestor is a subreaper and then passed on down, so a task without the flag need
    // not search its ancestors for one.
    sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    // The controlling terminal is inherited.
    sig->tty = tty_kref_get(current->signal->tty);
    __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
    __init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
    p->signal = sig;
    return 0;
}

// Three outcomes: a caller without an address space gives the child none, CLONE_VM takes one more
// user reference on the same one, and anything else duplicates it. After a failure p->mm is null.
int copy_mm(u64 clone_flags, task_struct *p)
{
    mm_struct *oldmm = current->mm;
    p->mm = p->active_mm = nullptr;
    if (!oldmm)
        return 0;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        p->mm = p->active_mm = oldmm;
        return 0;
    }
    mm_struct *mm = dup_mm(p, oldmm);
    if (!mm)
        return -ENOMEM;
    p->mm = p->active_mm = mm;
    return 0;
}

} // namespace

extern "C" {

// sigcnt counts the tasks that still point at the record, not the running threads (live and
// nr_threads), so the record outlasts threads that have exited but are still referenced.
void put_signal_struct(signal_struct *sig)
{
    if (sig != &init_signals && __atomic_sub_fetch(&sig->sigcnt, 1, __ATOMIC_ACQ_REL) == 0) {
        tty_kref_put(sig->tty);
        kfree(sig);
    }
}

void __cleanup_sighand(sighand_struct *sh) { put_sighand(sh); }

// Runs when the last reference goes. It takes tasklist_lock, so a final put_task_struct must not
// happen while that lock is held. The task leaves task_list before anything is freed, so a walker
// cannot reach a half-released record.
void __put_task_struct(task_struct *p)
{
    if (p == &init_task)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_del_init(&p->tasks);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    if (p->signal)
        put_signal_struct(p->signal);
    exit_creds(p);
    free_task(p);
}

// Builds the new task; nothing of it is visible to others until it is
// linked into the lists at the end. On failure everything is undone.
task_struct *copy_process(struct pid *pid, int trace, int node, kernel_clone_args *args)
{
    // Needed ahead of everything else, as the max_threads test and the list insertions below rely
    // on it.
    proc_init_once();
    task_struct *parent = current;
    u64 clone_flags = args->flags;
    clone_caller_view view = {};
    view.unkillable = parent->signal && (parent->signal->flags & SIGNAL_UNKILLABLE);
    int err = clone_check_flags(args, &view);
    if (err)
        return (task_struct *)ERR_PTR(err);
    // A signal that came in meanwhile is handled first; the call restarts.
    if (!args->fn && signal_pending(parent))
        return (task_struct *)ERR_PTR(-ERESTARTNOINTR);

    task_struct *p = alloc_task();
    if (!p)
        return (task_struct *)ERR_PTR(-ENOMEM);
    memcpy(p->comm, parent->comm, TASK_COMM_LEN);
    // The child starts from the parent's flags, minus those that describe the parent's own state.
    // A non-null args->fn is what marks a kernel thread throughout this function.
    p->flags = (parent->flags & ~(PF_IDLE | PF_EXITING | PF_WQ_WORKER)) | (args->fn ? PF_KTHREAD : 0);
    if (!args->fn && !(parent->flags & PF_KTHREAD))
        p->flags &= ~PF_KTHREAD;
    // One reference for the task itself (dropped after its last switch)
    // and one for its place in the task tree (dropped when reaped).
    p->usage = 2;
    p->blocked = parent->blocked;
    p->timer_slack_ns = parent->timer_slack_ns;
    // The default comes from the parent's current slack, not the parent's default: a child that
    // resets its slack returns to what the parent had at the fork.
    p->default_timer_slack_ns = parent->timer_slack_ns;
    p->mce_kill = parent->mce_kill;
    p->personality = parent->personality;
    p->ioprio = parent->ioprio;
    p->atomic_flags = parent->atomic_flags;
    p->tp_value = parent->tp_value;
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
    // Two tasks running in the same memory would overwrite each other's frames on one alternate
    // signal stack, so the child starts without it. With CLONE_VFORK the parent is suspended
    // meanwhile, and a plain fork has its own copy of the memory, so there the setting is kept.
    if ((clone_flags & CLONE_VM) && !(clone_flags & CLONE_VFORK)) {
        p->sas_ss_sp = p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    } else {
        p->sas_ss_sp = parent->sas_ss_sp;
        p->sas_ss_size = parent->sas_ss_size;
        p->sas_ss_flags = parent->sas_ss_flags;
    }

    err = copy_creds(p, clone_flags);
    if (err)
        goto bad_free;
    {
        const cred *c = p->real_cred;
        // Read through the child's credentials, so it has to follow copy_creds. The limit itself
        // is the parent's; root_user and callers with either capability may go beyond it.
        if ((unsigned long)__atomic_load_n(&c->user->processes, __ATOMIC_RELAXED) >
                task_rlimit(parent, RLIMIT_NPROC) &&
            c->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
            err = -EAGAIN;
            goto bad_creds;
        }
        // Read without tasklist_lock, while the increment comes much later, so this is an
        // approximate cap when many tasks are created at once.
        if (__atomic_load_n(&nr_threads, __ATOMIC_RELAXED) >= max_threads) {
            err = -EAGAIN;
            goto bad_creds;
        }
    }
    sched_fork((unsigned long)clone_flags, p);
    // From here on each step that succeeds adds something to undo. A failing step jumps to the
    // label that releases only what earlier steps acquired, so a new step needs its place in both
    // sequences.
    err = copy_files((unsigned long)clone_flags, p);
    if (err)
        goto bad_creds;
    err = copy_fs((unsigned long)clone_flags, p);
    if (err)
        goto bad_files;
    // A new mount name space: the child's record gets a copy of the tree.
    if (clone_flags & CLONE_NEWNS) {
        // Must follow copy_fs, because it works on the child's own file-system record.
        err = copy_mnt_ns_into(p->fs);
        if (err)
            goto bad_fs;
    }
    err = copy_sighand(clone_flags, p);
    if (err)
        goto bad_fs;
    if (clone_flags & CLONE_THREAD) {
        // Taken early so that the undo path can drop it with put_signal_struct. The thread counts
        // nr_threads and live are raised only at the end, once nothing can fail.
        __atomic_add_fetch(&parent->signal->sigcnt, 1, __ATOMIC_RELAXED);
        p->signal = parent->signal;
    } else {
        err = copy_signal(clone_flags, p);
        if (err)
            goto bad_sighand;
    }
    err = copy_mm(clone_flags, p);
    if (err)
        goto bad_signal;
    err = copy_namespaces((unsigned long)clone_flags, p);
    if (err)
        goto bad_mm;
    err = copy_thread(p, args);
    if (err)
        goto bad_mm;
    if (!args->fn)
        vfp_copy_thread(p, parent);

    // Any value passed in other than the boot record is replaced by a newly allocated pid.
    if (pid != &init_struct_pid) {
        pid = alloc_pid(&init_pid_ns, args->set_tid, args->set_tid_size);
        if (IS_ERR(pid)) {
            err = (int)PTR_ERR(pid);
            goto bad_mm;
        }
        if (args->set_tid_size && !capable(CAP_SYS_ADMIN)) {
            // free_pid is enough here because the task's reference is taken only further down; the
            // bad_pid path has to drop both.
            free_pid(pid);
            err = -EPERM;
            goto bad_mm;
        }
    }
    // The task's own reference, dropped when it is released.
    p->thread_pid = get_pid(pid);
    p->pid = pid->nr;
    // pid is unique to each task while tgid is shared by the group. If a process with tgid 100
    // starts a thread that gets pid 101, the thread has pid 101 and tgid 100; a new process would
    // have 101 for both.
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = parent->group_leader;
        p->tgid = parent->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->start_time = (u64)ktime_get();

    {
        file *pidfile = nullptr;
        int pidfd = -1;
        if (clone_flags & CLONE_PIDFD) {
            pidfd = pidfd_create_file(pid, 0, &pidfile);
            if (pidfd < 0) {
                err = pidfd;
                goto bad_pid;
            }
            // Writing to user memory can fault and sleep, so it is done before the spinlocks are
            // taken. The descriptor number is only reserved at this point; the file is put behind
            // it after the task is linked.
            if (put_user(pidfd, args->pidfd)) {
                put_unused_fd((unsigned int)pidfd);
                fput(pidfile);
                err = -EFAULT;
                goto bad_pid;
            }
        }

        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        // The parent is chosen under tasklist_lock because the caller can be given a new parent at
        // any time. With CLONE_PARENT or CLONE_THREAD the new task becomes the caller's sibling.
        // An exit_signal of -1 means that a thread's end sends no signal to the parent.
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = parent->real_parent;
            p->pdeath_signal = parent->pdeath_signal;
            p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : parent->group_leader->exit_signal;
        } else {
            p->real_parent = parent;
            p->pdeath_signal = 0;
            p->exit_signal = args->exit_signal;
        }
        p->parent = p->real_parent;
        spin_lock(&parent->sighand->siglock);
        // A fatal signal or an exit of the caller meanwhile: give up.
        if (!args->fn && (fatal_signal_pending(parent) || (parent->signal->flags & SIGNAL_GROUP_EXIT))) {
            spin_unlock(&parent->sighand->siglock);
            spin_unlock_irqrestore(&tasklist_lock, flags);
            if (pidfile) {
                put_unused_fd((unsigned int)pidfd);
                fput(pidfile);
            }
            err = -EINTR;
            goto bad_pid;
        }
        seccomp_fork_inherit(p, parent);
        ptrace_init_child(p, trace);
        attach_pid(p, PIDTYPE_PID, pid);
        // Only a group leader stands for the process in the group and session lists and among its
        // parent's children. Further threads are reached through thread_head and just raise the
        // counts.
        if (thread_group_leader(p)) {
            attach_pid(p, PIDTYPE_TGID, pid);
            attach_pid(p, PIDTYPE_PGID, task_pid_type(parent, PIDTYPE_PGID));
            attach_pid(p, PIDTYPE_SID, task_pid_type(parent, PIDTYPE_SID));
            p->signal->pids[PIDTYPE_PID] = pid;
            if (is_global_init(p)) {
                // The first user process adopts orphans, and SIGNAL_UNKILLABLE marks it so.
                // clone_check_flags is told of that mark when this process creates tasks later.
                init_pid_ns.child_reaper = p;
                p->signal->flags |= SIGNAL_UNKILLABLE;
            }
            list_add_tail(&p->sibling, &p->real_parent->children);
        } else {
            parent->signal->nr_threads++;
            parent->signal->live++;
        }
        list_add_tail(&p->thread_node, &p->signal->thread_head);
        list_add_tail(&p->tasks, &task_list);
        nr_threads++;
        spin_unlock(&parent->sighand->siglock);
        spin_unlock_irqrestore(&tasklist_lock, flags);
        if (pidfile)
            fd_install((unsigned int)pidfd, pidfile);
    }
    return p;

// The labels run in reverse order of construction and each falls through to the next. err must be
// set before the jump, as it becomes the returned error pointer.
bad_pid:
    if (pid != &init_struct_pid) {
        free_pid(pid);
        put_pid(pid); // the task's reference
    }
bad_mm:
    // Null when the caller had no address space, as with a kernel thread creating another.
    if (p->mm)
        mmput(p->mm);
bad_signal:
    if (!(clone_flags & CLONE_THREAD))
        kfree(p->signal);
    else
        put_signal_struct(p->signal);
    // Cleared so that nothing later in the clean-up follows a pointer whose reference is gone.
    p->signal = nullptr;
bad_sighand:
    put_sighand(p->sighand);
bad_fs:
    exit_fs(p);
bad_files:
    exit_files(p);
bad_creds:
    exit_creds(p);
bad_free:
    free_task(p);
    return (task_struct *)ERR_PTR(err);
}

// Common end of all the creating system calls and of kernel_thread. Returns the child's pid or a
// negative error; the child does not run before wake_up_new_task.
pid_t_k kernel_clone(kernel_clone_args *args)
{
    u64 clone_flags = args->flags;
    // A traced parent's tracer may follow the child.
    int trace = ptrace_fork_event(clone_flags, args->exit_signal);
    task_struct *p = copy_process(nullptr, trace, 0, args);
    if (IS_ERR(p))
        return (pid_t_k)PTR_ERR(p);
    // Saved now because the child may run, exit and be freed as soon as it is woken; without
    // CLONE_VFORK no reference to p is held after that.
    int nr = p->pid;
    if (clone_flags & CLONE_PARENT_SETTID)
        put_user(nr, args->parent_tid);
    completion vfork;
    // The completion lives on this stack frame and is attached before the wake, so a child that
    // finishes at once still finds it. The extra reference keeps p valid for the code after the
    // wait.
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    wake_up_new_task(p);
    if (trace)
        ptrace_event(trace, (unsigned long)nr);
    if (clone_flags & CLONE_VFORK) {
        // Until the child execs or exits (its address space released).
        wait_for_completion_killable(&vfork);
        unsigned long flags;
        // A fatal signal can end the wait while the child still points at this frame's completion,
        // so the pointer has to be cleared before the function returns.
        spin_lock_irqsave(&p->pi_lock, flags);
        p->vfork_done = nullptr;
        spin_unlock_irqrestore(&p->pi_lock, flags);
        put_task_struct(p);
        ptrace_event(PTRACE_EVENT_VFORK_DONE, (unsigned long)nr);
    }
    return nr;
}

// Splits the old-style flags word: CLONE_FS | SIGCHLD becomes flags CLONE_FS | CLONE_UNTRACED with
// exit_signal SIGCHLD. CLONE_UNTRACED keeps a tracer of the caller from following the new thread.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    kernel_clone_args args;
    memset(&args, 0, sizeof args);
    args.flags = (flags & ~CSIGNAL) | CLONE_UNTRACED;
    args.exit_signal = (int)(flags & CSIGNAL);
    args.fn = fn;
    args.fn_arg = arg;
    return kernel_clone(&args);
}

// The idle task of a secondary CPU: a task record and stack that the CPU
// starts on, never queued and not in the task list (PID 0, like the boot
// CPU's). Null when memory is short.
task_struct *fork_idle(unsigned int cpu)
{
    proc_init_once();
    task_struct *p = alloc_task();
    if (!p)
        return nullptr;
    p->flags = PF_KTHREAD;
    p->usage = 2; // never freed
    p->static_prio = DEFAULT_PRIO;
    spin_lock_init(&p->pi_lock);
    INIT_LIST_HEAD(&p->timeout_node);
    INIT_LIST_HEAD(&p->se.run_node);
    // The boot task's records are borrowed without raising their counts, which holds only because
    // this task is never freed.
    p->real_cred = p->cred = &init_cred;
    p->signal = &init_signals;
    p->sighand = &init_sighand;
    p->real_parent = p->parent = p->group_leader = &init_task;
    p->thread_pid = &init_struct_pid;
    p->mce_kill = -1;
    KAVRO_PRINTFN(snprintf)(p->comm, sizeof p->comm, "swapper/%u", cpu);
    init_idle_task(p, cpu);
    return p;
}

// The list of all tasks (walked under the task-list lock).
list_head *proc_task_list(void) { return &task_list; }

// Calls fn for every task under the task-list lock (reports, tests).
void for_each_task(void (*fn)(task_struct *p, void *arg), void *arg)
{
    // fn runs with interrupts off and a spinlock held, so it must not sleep. Nor may it drop a
    // task's last reference: __put_task_struct would take this same lock, and the loop still needs
    // it->next afterwards.
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    for (list_head *it = task_list.next; it != &task_list; it = it->next)
        fn(container_of(it, task_struct, tasks), arg);
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

// Returns the soft limit in a single atomic load, without siglock. The index is not checked, so
// callers must pass a valid RLIMIT_ number, and t must still have its signal record.
unsigned long task_rlimit(const task_struct *t, unsigned int limit)
{
    return __atomic_load_n(&t->signal->rlim[limit].rlim_cur, __ATOMIC_RELAXED);
}
unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

// The system calls that create processes.
long sys_fork(long, long, long, long, long, long)
{
    // With all flags zero nothing is shared: handlers, signal record and address space are all
    // copied, and the parent gets SIGCHLD at the end.
    kernel_clone_args args;
    memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long sys_vfork(long, long, long, long, long, long)
{
    kernel_clone_args args;
    memset(&args, 0, sizeof args);
    // CLONE_VM lends the child the parent's memory without a copy, and CLONE_VFORK keeps the
    // caller waiting until the child has let go of it.
    args.flags = CLONE_VFORK | CLONE_VM;
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

// Only translates the register arguments; argument errors are returned before any task is built.
long sys_clone(long flags, long stack, long parent_tid, long tls, long child_tid, long)
{
    kernel_clone_args args;
    int err = clone_args_from_legacy(&args, (unsigned long)flags, (unsigned long)stack, (unsigned long)parent_tid,
                                     (unsigned long)tls, (unsigned long)child_tid);
    if (err)
        return err;
    return kernel_clone(&args);
}

// Differs from sys_clone in taking its arguments from a user structure, whose size the caller
// states.
long sys_clone3(long uargs, long size, long, long, long, long)
{
    kernel_clone_args args;
    int err = clone3_args_from_user(&args, (const void __user *)uargs, (unsigned long)size);
    if (err)
        return err;
    return kernel_clone(&args);
}

// Gives the caller private copies of what it shares. Sharing of the
// address space, signal handlers and thread group is only "undone" when
// there is nothing to undo; of the new name spaces the network and mount
// ones are built.
long sys_unshare(long uflags, long, long, long, long, long)
{
    unsigned long flags = (unsigned long)uflags;
    const unsigned long known = CLONE_THREAD | CLONE_FS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES | CLONE_SYSVSEM |
                                CLONE_NEW_NAMESPACES;
    if (flags & ~known)
        return -EINVAL;
    if (flags & CLONE_NEW_NAMESPACES & ~(CLONE_NEWNET | CLONE_NEWNS))
        return -EINVAL;
    // A new mount name space needs a root and working directory of the
    // caller's own.
    if (flags & CLONE_NEWNS)
        flags |= CLONE_FS;
    // These three succeed without doing any work when the caller is alone in its group and, for
    // the last two, its handler table has a single user. Otherwise the call is refused.
    if ((flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(current))
        return -EINVAL;
    if ((flags & (CLONE_SIGHAND | CLONE_VM)) && __atomic_load_n(&current->sighand->count, __ATOMIC_ACQUIRE) > 1)
        return -EINVAL;
    if (flags & CLONE_FS) {
        int err = unshare_fs_struct();
        if (err)
            return err;
    }
    if (flags & CLONE_FILES) {
        int err = unshare_files();
        if (err)
            return err;
    }
    // Comes after the CLONE_FS step, which the flag added above forces, so the copied tree goes
    // into a record no other task uses.
    if (flags & CLONE_NEWNS) {
        int err = copy_mnt_ns_into(current_fs());
        if (err)
            return err;
    }
    return unshare_net_namespace(flags);
}

// Joins the name space of a name-space file (/proc/<pid>/ns/...): nstype
// 0 takes any kind, else it must be the file's. With a process descriptor
// nstype names the kinds to join of that process's name spaces. Other
// files are not taken.
long sys_setns(long fd, long nstype, long, long, long, long)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    void *ns = nullptr;
    const proc_ns_operations *ops = ns_file_ops(f, &ns);
    // Stays in force for a file of neither sort and for an nstype that does not match the file's
    // kind.
    long err = -EINVAL;
    if (ops) {
        if (!nstype || nstype == ops->type)
            err = ops->install(ns);
    } else if (struct pid *p = pidfd_pid(f)) {
        err = setns_to_task_of(p, (unsigned long)nstype);
    }
    // The reference is held until the join is finished, since ns was obtained from the file.
    fput(f);
    return err;
}

// Only stores the address, without checking or touching it, and so cannot fail. Returns the
// caller's own thread id, which in a thread differs from the tgid.
long sys_set_tid_address(long tidptr, long, long, long, long, long)
{
    current->clear_child_tid = (int __user *)tidptr;
    return current->pid;
}

} // extern "C"
