// The per-process directories: /proc/<pid> and /proc/<pid>/task/<tid>,
// generated on lookup from the process table, "self" and "thread-self".
#include <kavro/dumpable.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mm_cpu.h>
#include <kavro/page.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/net_namespace.h>
#include <kavro/nsfs.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/seccomp.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>
#include <kavro/ptrace.h>

#include "format.h"
#include "internal.h"

namespace {

// Answers lookups, listings, reads and writes below a process's directory by asking the live task
// at the moment of the call. An inode holds a reference to a pid, not to a task: handlers turn it
// into a task with get_proc_task, work on it, and drop the reference again, so a process that has
// ended shows up as -ESRCH or -ENOENT. Two tables of pid_entry describe the files of a process and
// of a thread; lookup copies the matching entry into the inode, and the shared open and show
// functions go through that entry. proc_may_inspect is the common gate for private data, with
// hidepid checked on top for whole directories. The root directory reaches its part through a hook
// table that proc_pid_init must install first.
void kfree_fn(void *p) { kfree(p); }

// ---- tasks of inodes ----

task_struct *get_proc_task(const inode *i)
{
    struct pid *p = PROC_I(i)->pid;
    return p ? get_pid_task(p, PIDTYPE_PID) : nullptr;
}

// A reference to the pid numbered nr, or null.
struct pid *get_pid_nr(int nr)
{
    if (nr <= 0)
        return nullptr;
    unsigned long flags;
    // The reference has to be taken before the lock is dropped: the index itself does not keep the
    // pid alive for us, so a pid found here could be released between the lookup and get_pid.
    spin_lock_irqsave(&init_pid_ns.lock, flags);
    struct pid *p = (struct pid *)idr_find(init_pid_ns.idr, (unsigned long)nr);
    if (p)
        get_pid(p);
    spin_unlock_irqrestore(&init_pid_ns.lock, flags);
    return p;
}

// The address space of a task, with a user reference, or null.
mm_struct *task_get_mm(task_struct *t)
{
    // t->mm is read and its user count raised under one lock, so that an exiting task cannot
    // detach and drop the address space in between. The caller owes an mmput. A kernel thread
    // gives null even when its mm pointer is set, as it has no user memory of its own to show.
    spin_lock(&task_alloc_lock);
    mm_struct *mm = t->mm;
    if (mm && !(t->flags & PF_KTHREAD))
        mmget(mm);
    else
        mm = nullptr;
    spin_unlock(&task_alloc_lock);
    return mm;
}

// Whether the caller may look into t closely (its memory, descriptors,
// environment): the same real user as t's effective, saved and real ids, or
// CAP_SYS_PTRACE.
bool proc_may_inspect(task_struct *t)
{
    // Threads of one group share their memory and descriptors, so looking at oneself or a sibling
    // passes before credentials or the dumpable flag are considered.
    if (t->tgid == current->tgid)
        return true;
    const cred *c = current_cred(), *tc = t->real_cred;
    // The caller's real uid and gid must equal all three of the target's ids, and the target must
    // be dumpable. For example, a caller with uid 1000 fails against a program started by uid 1000
    // that runs with effective uid 0, and then needs CAP_SYS_PTRACE. The capability is asked for
    // last, only when the ids did not settle it.
    if (c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
        c->gid == tc->sgid && c->gid == tc->gid && task_dumpable(t))
        return true;
    return capable(CAP_SYS_PTRACE);
}

// The owner of a process's entries: its effective ids, root's while it is
// not dumpable. Set when an entry is made and again whenever one already
// looked up is used (a walk through it, stat, a permission check), so that
// it follows a later change of the identity or of the dumpable flag.
void pid_set_owner(inode *i, task_struct *t)
{
    const cred *c = t->real_cred;
    bool dumpable = task_dumpable(t);
    i->i_uid = dumpable ? c->euid : 0;
    i->i_gid = dumpable ? c->egid : 0;
}

// When the process has ended there is nothing to take ids from, and the inode keeps the owner it
// was last given.
void pid_refresh_owner(inode *i)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return;
    pid_set_owner(i, t);
    put_task_struct(t);
}

// Owner ids are brought up to date before the generic code copies them into the stat result. The
// address of this function also serves as a mark: pid_revalidate recognises per-process inodes by
// it, so an inode table that uses another getattr is not refreshed there.
int pid_getattr(const path *p, kstat *stat, u32, unsigned int)
{
    inode *i = p->dentry->d_inode;
    pid_refresh_owner(i);
    generic_fillattr(i, stat);
    return 0;
}

// The refresh must come before generic_permission, which compares the caller with i_uid and i_gid.
// With the order reversed, a process that has just changed its identity would be judged by its
// former owner.
int pid_permission(inode *i, int mask)
{
    pid_refresh_owner(i);
    return generic_permission(i, mask);
}

// Refreshes the owner as a side effect and reports the entry as valid in either case, even if the
// process has ended. Handlers reached through such an entry find that out themselves when
// get_proc_task returns null.
int pid_revalidate(dentry *d, unsigned int)
{
    inode *i = d->d_inode;
    // Only the process's own entries ("net" is a registered directory).
    if (i && i->i_op && i->i_op->getattr == pid_getattr)
        pid_refresh_owner(i);
    return 1;
}

// The delete hook keeps unused entries from staying in the dentry cache, so a name is normally
// looked up afresh from the process table once nobody holds it.
const dentry_ops_table proc_pid_dentry_ops = {
    .revalidate = pid_revalidate,
    .delete_ = always_delete_dentry,
};

// The files of a process directory.
const inode_ops_table proc_pid_file_inode_operations = {.permission = pid_permission, .getattr = pid_getattr};

// Reduces the task's state to the one letter shown in "status" and "stat". The order of the tests
// matters: an exit state wins over the scheduler state, and a composite state is tested before the
// single bits it contains. Whatever matches no test is reported as 'S'.
char task_state_letter(task_struct *t)
{
    if (t->exit_state & EXIT_ZOMBIE)
        return 'Z';
    if (t->exit_state & EXIT_DEAD)
        return 'X';
    unsigned int s = task_state(t);
    if (s == TASK_RUNNING)
        return 'R';
    // TASK_IDLE is made of several bits, one of them TASK_UNINTERRUPTIBLE, so the whole mask is
    // compared and this test stands before the one for 'D'. After it, an idle kernel thread would
    // be shown as 'D'.
    if ((s & TASK_IDLE) == TASK_IDLE)
        return 'I';
    if (s & TASK_UNINTERRUPTIBLE)
        return 'D';
    if (s & __TASK_STOPPED)
        return 'T';
    if (s & __TASK_TRACED)
        return 't';
    if (s & TASK_PARKED)
        return 'P';
    if (s & TASK_DEAD)
        return 'X';
    return 'S';
}

// Shifts by the difference between a page and 1 KiB; with 4 KiB pages the shift is 12 - 10 = 2, so
// 3 pages give 12.
unsigned long pages_kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Resident pages of the task's address space, those of anonymous and those
// of file mappings, from its page tables.
struct rss_count {
    unsigned long anon, file;
};

// Walks the areas of the address space and asks for each page whether it is present, so the cost
// grows with the mapped size and not with the resident size. Pages are sorted by their area: a
// page of a private file mapping counts as file even after it was written to. A task without user
// memory gives zeros. It takes task_alloc_lock and mmap_lock, so callers must hold neither.
rss_count task_rss(task_struct *t)
{
    rss_count r = {};
    mm_struct *mm = task_get_mm(t);
    if (!mm)
        return r;
    down_read(&mm->mmap_lock);
    vm_area_struct *vma;
    list_for_each_entry(vma, &mm->mmap_list, vm_list) {
        // Areas without any access right, such as guard or reserved ranges, are left out of the
        // count and spare the page-by-page walk.
        if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
            continue;
        unsigned long n = 0;
        for (unsigned long a = vma->vm_start; a < vma->vm_end; a += PAGE_SIZE)
            n += mincore_page(mm, a) ? 1 : 0;
        (vma->vm_file ? r.file : r.anon) += n;
    }
    // mmap_lock lives inside the mm, so it is released before mmput, which may drop the last user
    // reference.
    up_read(&mm->mmap_lock);
    mmput(mm);
    return r;
}

// ---- per-process files ----

} // namespace

// One row of a directory table. A null iop leaves the inode with the plain file operations set by
// proc_pid_make_inode; fop goes to the inode as it is; show is needed only where fop opens the
// file through proc_single_show. The rows must outlive the inodes, since PROC_I(inode)->entry
// points straight at them.
struct pid_entry {
    const char *name;
    umode_t mode;
    const inode_ops_table *iop;
    const file_ops_table *fop;
    int (*show)(seq_file *m, task_struct *t); // for shown files
};

namespace {

// The common show step of the single-record files: the seq_file's private data is the inode, the
// inode names its table row, and the row's show function writes the text. The task is looked up
// again here because open keeps no reference to it, so a read after the process has ended gives
// -ESRCH.
int proc_single_show(seq_file *m, void *)
{
    inode *i = (inode *)m->private_data;
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ESRCH;
    int err = PROC_I(i)->entry->show(m, t);
    put_task_struct(t);
    return err;
}

// The lookup only makes opening a file of an ended process fail early; its reference is dropped at
// once, so an open file does not pin the task.
int proc_single_open(inode *i, file *f)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ESRCH;
    put_task_struct(t);
    return single_open(f, proc_single_show, i);
}

const file_ops_table proc_single_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_single_open,
    .release = single_release,
};

// Files that only their process's inspectors may open.
int proc_private_open(inode *i, file *f)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ESRCH;
    bool ok = proc_may_inspect(t);
    put_task_struct(t);
    if (!ok)
        return -EACCES;
    return single_open(f, proc_single_show, i);
}

// Differs from proc_single_file_operations only in open, which adds the proc_may_inspect check on
// top of the mode bits. A row in the tables picks one or the other through PRIV_E or SHOW_E.
const file_ops_table proc_private_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_private_open,
    .release = single_release,
};

int show_status(seq_file *m, task_struct *t)
{
    proc_status_values v = {};
    // Counted before the spinlocks are taken: task_rss sleeps on mmap_lock and takes
    // task_alloc_lock itself, so calling it further down would sleep with interrupts off and
    // deadlock on that lock.
    rss_count rss = task_rss(t);
    unsigned long flags;
    // Lock order is tasklist_lock, then task_alloc_lock. The first keeps parent, signal and
    // sighand links steady, the second the fs, files and mm pointers, so the values are gathered
    // as one snapshot. Formatting waits until both are released.
    spin_lock_irqsave(&tasklist_lock, flags);
    spin_lock(&task_alloc_lock); // t->fs, t->files, t->mm
    v.name = t->comm;
    v.umask = t->fs ? t->fs->umask : -1;
    v.state = task_state_letter(t);
    v.tgid = t->tgid;
    v.pid = t->pid;
    // The parent is reported by its group id, as a parent thread is not a process of its own. Pid
    // 1 and a task without a parent get 0.
    v.ppid = t->real_parent && t->pid != 1 ? t->real_parent->tgid : 0;
    // While a task is traced its parent field names the tracer and real_parent the process that
    // created it, which is why this line reads a different field from the one above.
    v.tracer_pid = (t->ptrace & PT_PTRACED) && t->parent ? t->parent->tgid : 0;
    const cred *c = t->real_cred;
    v.uid[0] = c->uid, v.uid[1] = c->euid, v.uid[2] = c->suid, v.uid[3] = c->fsuid;
    v.gid[0] = c->gid, v.gid[1] = c->egid, v.gid[2] = c->sgid, v.gid[3] = c->fsgid;
    v.fd_size = t->files && t->files->fdt ? t->files->fdt->max_fds : 0;
    v.groups = (const unsigned int *)c->groups;
    v.ngroups = c->groups ? c->ngroups : 0;
    v.nstgid = t->tgid;
    v.nspid = t->pid;
    v.nspgid = task_pgrp_nr(t);
    v.nssid = task_session_nr(t);
    v.threads = t->signal ? t->signal->nr_threads : 1;
    unsigned int queued = 0;
    sigqueue *q;
    list_for_each_entry(q, &t->pending.list, list)
        queued++;
    v.sigq_queued = queued;
    v.sigq_limit = t->signal ? t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur : 0;
    v.sig_pnd = t->pending.signal;
    v.shd_pnd = t->signal ? t->signal->shared_pending.signal : 0;
    v.sig_blk = t->blocked;
    // Signals count from 1 and mask bits from 0, so signal s lands in bit s - 1: a handler for
    // signal 15 sets bit 14, or 0x4000. SIG_IGN goes to one mask, a real handler to the other, and
    // SIG_DFL to neither.
    if (t->sighand)
        for (int s = 1; s <= _NSIG; s++) {
            unsigned long h = t->sighand->action[s - 1].handler;
            if (h == SIG_IGN)
                v.sig_ign |= 1ull << (s - 1);
            else if (h != SIG_DFL)
                v.sig_cgt |= 1ull << (s - 1);
        }
    v.cap_inh = c->cap_inheritable;
    v.cap_prm = c->cap_permitted;
    v.cap_eff = c->cap_effective;
    v.cap_bnd = c->cap_bset;
    v.cap_amb = c->cap_ambient;
    v.no_new_privs = task_no_new_privs(t);
    v.seccomp = t->seccomp_mode;
    v.seccomp_filters = seccomp_task_filter_count(t);
    v.spec_store_bypass = "not vulnerable";
    v.spec_indirect_branch = "unknown";
    v.cpus_allowed = t->cpus_mask;
    v.nr_cpu_ids = nr_cpu_ids;
    v.voluntary_ctxt_switches = t->nvcsw;
    v.nonvoluntary_ctxt_switches = t->nivcsw;
    mm_struct *mm = t->mm && !(t->flags & PF_KTHREAD) ? t->mm : nullptr;
    if (mm) {
        v.has_mm = true;
        // Only present sizes are available here, so the peak is given the same value as the size,
        // and the resident high mark below is likewise set equal to the present resident size.
        v.vm_size = v.vm_peak = pages_kb(mm->total_vm);
        v.vm_lck = pages_kb(mm->locked_vm);
        v.rss_anon = pages_kb(rss.anon);
        v.rss_file = pages_kb(rss.file);
        v.vm_rss = v.vm_hwm = v.rss_anon + v.rss_file;
        v.vm_pin = pages_kb(mm->pinned_vm);
        v.vm_data = pages_kb(mm->data_vm);
        v.vm_stk = pages_kb(mm->stack_vm);
        v.vm_exe = (mm->end_code - mm->start_code) >> 10;
        unsigned long exec_kb = pages_kb(mm->exec_vm);
        // Library text is what remains of the executable mappings after the program's own code.
        // With 4 KiB pages, 300 executable pages are 1200 kB; less 200 kB of program code that
        // leaves 1000 kB. The comparison keeps the unsigned subtraction from wrapping when the
        // code range is larger than the executable total.
        v.vm_lib = exec_kb > v.vm_exe ? exec_kb - v.vm_exe : 0;
    }
    // Copy the name out of the lock's reach: the task may rename itself.
    char name[TASK_COMM_LEN];
    memcpy(name, t->comm, sizeof name);
    name[TASK_COMM_LEN - 1] = 0;
    v.name = name;
    spin_unlock(&task_alloc_lock);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    proc_status_show(m, &v);
    return 0;
}

int show_stat(seq_file *m, task_struct *t)
{
    proc_stat_values v = {};
    // As in show_status, the page walk must finish before the spinlocks below are taken.
    rss_count rss = task_rss(t);
    char name[TASK_COMM_LEN];
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    spin_lock(&task_alloc_lock); // t->fs, t->files, t->mm
    // A private, terminated copy, because proc_stat_show runs after the locks are dropped and the
    // task may be renamed by then.
    memcpy(name, t->comm, sizeof name);
    name[TASK_COMM_LEN - 1] = 0;
    v.pid = t->pid;
    v.comm = name;
    v.state = task_state_letter(t);
    v.ppid = t->real_parent && t->pid != 1 ? t->real_parent->tgid : 0;
    v.pgrp = task_pgrp_nr(t);
    v.session = task_session_nr(t);
    v.tpgid = -1;
    v.flags = t->flags;
    v.min_flt = (unsigned long)t->min_flt;
    v.maj_flt = (unsigned long)t->maj_flt;
    // Clock ticks of 100 Hz.
    u64 utime, stime;
    // A group leader stands for the whole process, so its times cover the group, and the times of
    // waited-for children are filled in only here. Any other thread reports its own time and
    // leaves the children's fields at zero.
    if (thread_group_leader(t) && t->signal) {
        // The group's: its threads and those that ended.
        thread_group_cputime_adjusted(t, &utime, &stime);
        v.cutime = t->signal->cutime / 10000000ull;
        v.cstime = t->signal->cstime / 10000000ull;
    } else {
        task_cputime_adjusted(t, &utime, &stime);
    }
    // Times are kept in nanoseconds and one tick of 100 Hz is 10,000,000 ns, so 1.5 s of user
    // time, 1,500,000,000 ns, is shown as 150. The remainder is cut off.
    v.utime = utime / 10000000ull;
    v.stime = stime / 10000000ull;
    // Kernel priorities are moved to the user's scale: an ordinary task with prio and static_prio
    // of 120 shows priority 20 and nice 0, while a real-time task with prio 50 shows -50.
    v.priority = t->prio - 100;
    v.nice = t->static_prio - 120;
    v.num_threads = t->signal ? t->signal->nr_threads : 1;
    v.start_time = t->start_time / 10000000ull;
    v.rsslim = t->signal ? t->signal->rlim[RLIMIT_RSS].rlim_cur : RLIM_INFINITY;
    v.signal = (unsigned long)t->pending.signal;
    v.blocked = (unsigned long)t->blocked;
    if (t->sighand)
        for (int s = 1; s <= 32; s++) {
            unsigned long h = t->sighand->action[s - 1].handler;
            if (h == SIG_IGN)
                v.sigignore |= 1ul << (s - 1);
            else if (h != SIG_DFL)
                v.sigcatch |= 1ul << (s - 1);
        }
    v.exit_signal = t->exit_signal;
    v.processor = (int)t->cpu;
    v.policy = t->policy;
    v.rt_priority = t->rt_priority;
    mm_struct *mm = t->mm && !(t->flags & PF_KTHREAD) ? t->mm : nullptr;
    if (mm) {
        v.vsize = mm->total_vm << PAGE_SHIFT;
        // Resident size is given in pages here, while vsize just above is in bytes.
        v.rss = (long)(rss.anon + rss.file);
        v.start_code = mm->start_code;
        v.end_code = mm->end_code;
        v.start_stack = mm->start_stack;
        v.start_data = mm->start_data;
        v.end_data = mm->end_data;
        v.start_brk = mm->start_brk;
        v.arg_start = mm->arg_start;
        v.arg_end = mm->arg_end;
        v.env_start = mm->env_start;
        v.env_end = mm->env_end;
    }
    v.exit_code = t->exit_code;
    spin_unlock(&task_alloc_lock);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    proc_stat_show(m, &v);
    return 0;
}

int show_statm(seq_file *m, task_struct *t)
{
    // task_rss and task_get_mm each take their own reference, one after the other, so a task that
    // drops its memory between them yields a zero size beside the resident count already taken.
    rss_count rss = task_rss(t);
    mm_struct *mm = task_get_mm(t);
    unsigned long size = 0, text = 0, data = 0;
    if (mm) {
        size = mm->total_vm;
        // Whole pages touched by the code: the end is rounded up and the start down before
        // subtracting. With 4 KiB pages, code from 0x10400 to 0x12800 becomes 0x10000 to 0x13000,
        // which is 3 pages.
        text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
        data = mm->data_vm + mm->stack_vm;
        mmput(mm);
    }
    proc_statm_show(m, size, rss.anon + rss.file, rss.file, text, data);
    return 0;
}

int show_limits(seq_file *m, task_struct *t)
{
    rlimit_k rlim[RLIM_NLIMITS];
    unsigned long flags;
    // The limits are copied in one go under the lock, so a soft and a hard value always come from
    // the same state. A task whose signal record is already gone shows zeros. The split into two
    // arrays and the printing need no lock.
    spin_lock_irqsave(&tasklist_lock, flags);
    if (t->signal)
        memcpy(rlim, t->signal->rlim, sizeof rlim);
    else
        memset(rlim, 0, sizeof rlim);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    unsigned long soft[RLIM_NLIMITS], hard[RLIM_NLIMITS];
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        soft[i] = rlim[i].rlim_cur;
        hard[i] = rlim[i].rlim_max;
    }
    proc_limits_show(m, soft, hard);
    return 0;
}

int show_syscall(seq_file *m, task_struct *t)
{
    unsigned long args[6] = {};
    // The saved user registers describe a task only while it is off the CPU. For one running
    // elsewhere -2 is passed with empty registers; the caller itself is exempt, as it sits in this
    // very system call and its frame is valid.
    if (t->on_cpu && t != current) {
        proc_syscall_show(m, -2, args, 0, 0);
        return 0;
    }
    pt_regs *regs = task_pt_regs(t);
    thread_info *ti = (thread_info *)t->stack;
    long nr = -1;
    // Arguments are filled in only for a user task inside a system call; in other cases the number
    // stays -1 and args stays zero, though the stack pointer and program counter are still passed
    // when there is a register frame.
    if (regs && ti && !(t->flags & PF_KTHREAD) && ti->syscall >= 0) {
        nr = ti->syscall;
        // On ARM r0 also carries the return value, so the first argument is taken from the copy
        // saved at entry; the other five are still in r1 to r5.
        args[0] = regs->ARM_ORIG_r0;
        for (int i = 1; i < 6; i++)
            args[i] = regs->uregs[i];
    }
    proc_syscall_show(m, nr, args, regs ? regs->ARM_sp : 0, regs ? regs->ARM_pc : 0);
    return 0;
}

// The bytes [start, end) of the task's memory, as they are.
int show_mem_range(seq_file *m, task_struct *t, bool env)
{
    mm_struct *mm = task_get_mm(t);
    if (!mm)
        return 0;
    unsigned long start = env ? mm->env_start : mm->arg_start, end = env ? mm->env_end : mm->arg_end;
    // At most 128 KiB: the argument area's own limit.
    if (end > start + (128ul << 10))
        end = start + (128ul << 10);
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf) {
        mmput(mm);
        return -ENOMEM;
    }
    // Copies through a one-page buffer: with 4 KiB pages, 5000 bytes go out as 4096 and then 904.
    // A page that cannot be read ends the output early without an error, so the reader gets what
    // came before it. No force flag is passed, so page protections apply, unlike in mem_rw.
    while (start < end) {
        int chunk = (int)(end - start < PAGE_SIZE ? end - start : PAGE_SIZE);
        int got = access_remote_vm(mm, start, buf, chunk, 0);
        if (got <= 0)
            break;
        seq_write(m, buf, (size_t)got);
        start += (unsigned long)got;
    }
    kfree(buf);
    mmput(mm);
    return 0;
}

int show_cmdline(seq_file *m, task_struct *t) { return show_mem_range(m, t, false); }
int show_environ(seq_file *m, task_struct *t) { return show_mem_range(m, t, true); }

int show_auxv(seq_file *m, task_struct *t)
{
    mm_struct *mm = task_get_mm(t);
    if (!mm)
        return 0;
    size_t n = 0;
    while (n + 2 <= sizeof mm->saved_auxv / sizeof mm->saved_auxv[0] && mm->saved_auxv[n])
        n += 2;
    seq_write(m, mm->saved_auxv, (n + 2) * sizeof mm->saved_auxv[0]);
    mmput(mm);
    return 0;
}

int show_comm(seq_file *m, task_struct *t)
{
    char name[TASK_COMM_LEN];
    memcpy(name, t->comm, sizeof name);
    name[TASK_COMM_LEN - 1] = 0;
    seq_printf(m, "%s\n", name);
    return 0;
}

int show_personality(seq_file *m, task_struct *t) { return seq_printf(m, "%08x\n", t->personality), 0; }
int show_cgroup(seq_file *m, task_struct *) { return seq_puts(m, "0::/\n"), 0; }
int show_oom_score(seq_file *m, task_struct *t)
{
    // The points the killer gives: the share of memory in thousandths,
    // moved by the adjustment.
    mm_struct *mm = task_get_mm(t);
    long points = 0;
    if (mm) {
        // The divisor is kept at 1 or more, so a zero page total cannot divide by zero.
        unsigned long total = totalram_pages() ? totalram_pages() : 1;
        points = (long)(mm->total_vm * 1000 / total);
        mmput(mm);
    }
    // A task mapping 50,000 of 200,000 pages has 250 points; an adjustment of 300 makes that 550,
    // one of -500 would give -250, which is raised to 0. The result stays within 0 to 2000.
    points += t->signal ? t->signal->oom_score_adj : 0;
    if (points < 0)
        points = 0;
    if (points > 2000)
        points = 2000;
    seq_printf(m, "%ld\n", points);
    return 0;
}
// Prints a single identity range, id 0 mapped to 0 for 4294967295 ids, whichever task is asked
// about. The same text serves the uid, gid and project maps.
int show_id_map(seq_file *m, task_struct *) { return seq_printf(m, "%10u %10u %10u\n", 0u, 0u, 4294967295u), 0; }
int show_projid_map(seq_file *m, task_struct *t) { return show_id_map(m, t); }
int show_setgroups(seq_file *m, task_struct *) { return seq_puts(m, "allow\n"), 0; }
int show_mountstats(seq_file *m, task_struct *t);
int show_mounts(seq_file *m, task_struct *t);
int show_mountinfo(seq_file *m, task_struct *t);

// Prints one line per mapped area while holding mmap_lock for reading, so the list cannot change
// during the walk. The path buffer is allocated before the lock is taken and reused for each file
// mapping. A task without user memory gives an empty file.
int show_maps(seq_file *m, task_struct *t)
{
    mm_struct *mm = task_get_mm(t);
    if (!mm)
        return 0;
    char *path_buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!path_buf) {
        mmput(mm);
        return -ENOMEM;
    }
    down_read(&mm->mmap_lock);
    vm_area_struct *vma;
    list_for_each_entry(vma, &mm->mmap_list, vm_list) {
        unsigned long f = vma->vm_flags;
        unsigned long long pgoff = 0;
        unsigned int major = 0, minor = 0;
        unsigned long ino = 0;
        if (vma->vm_file) {
            inode *i = file_inode(vma->vm_file);
            major = MAJOR(i->i_sb->s_dev);
            minor = MINOR(i->i_sb->s_dev);
            ino = i->i_ino;
            pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
        }
        // Sets the column to which seq_pad fills up before the name. With 4-byte pointers this is
        // 25 + 24 - 1 = 48, so the names line up however long the inode number is.
        seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
        seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
                   f & VM_READ ? 'r' : '-', f & VM_WRITE ? 'w' : '-', f & VM_EXEC ? 'x' : '-',
                   f & VM_MAYSHARE ? 's' : 'p', pgoff, major, minor, ino);
        const char *name = nullptr;
        if (vma->vm_file) {
            // d_path fills the buffer from its end and returns a pointer into it, so the result,
            // not path_buf, is what gets printed. On failure the line simply has no name.
            char *p = d_path(&vma->vm_file->f_path, path_buf, PATH_MAX);
            name = IS_ERR(p) ? nullptr : p;
            seq_pad(m, ' ');
            // Newlines in a path are escaped, since a file name containing one could otherwise
            // look like an extra line of the table.
            if (name)
                seq_escape(m, name, "\n");
            seq_putc(m, '\n');
            continue;
        }
        if (vma->vm_ops && vma->vm_ops->name)
            name = vma->vm_ops->name(vma);
        if (!name) {
            // The heap test is for overlap with the range from start_brk to brk, not for equality,
            // so every area the heap has been split into gets the label. It comes before the stack
            // test, and a name given by the area's own operations comes before both.
            if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
                name = "[heap]";
            else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
                name = "[stack]";
        }
        if (name) {
            seq_pad(m, ' ');
            seq_puts(m, name);
        }
        seq_putc(m, '\n');
    }
    up_read(&mm->mmap_lock);
    kfree(path_buf);
    mmput(mm);
    return 0;
}

// The root of the task, for the mount tables; false when it has none.
bool task_root(task_struct *t, path *root)
{
    spin_lock(&task_alloc_lock);
    fs_struct *fs = t->fs;
    if (fs) {
        // fs->lock nests inside task_alloc_lock. The path is copied and referenced under it, so a
        // concurrent change of root cannot release the old one between the two steps. The caller
        // must path_put the result when true is returned, and must not touch it otherwise.
        spin_lock(&fs->lock);
        *root = fs->root;
        path_get(root);
        spin_unlock(&fs->lock);
    }
    spin_unlock(&task_alloc_lock);
    return fs != nullptr;
}

// Carries what mounts_visit needs through the single void pointer of the mount iterator: the
// output, the root against which paths are shown, and the line printer that makes one walk serve
// three files.
struct mounts_walk {
    seq_file *m;
    path root;
    bool (*show)(seq_file *, mount *, const path *);
};

// Ignores the printer's result and returns true, so a mount the printer declines does not end the
// walk over the rest.
bool mounts_visit(mount *mnt, void *arg)
{
    mounts_walk *w = (mounts_walk *)arg;
    w->show(w->m, mnt, &w->root);
    return true;
}

int show_mount_table(seq_file *m, task_struct *t, bool (*show)(seq_file *, mount *, const path *))
{
    // The root is borrowed from the inspected task, not from the reader, so mount points appear as
    // that task sees them. Its reference is held for the whole walk and dropped at the end. A task
    // that has no fs record left yields an empty file.
    mounts_walk w = {m, {}, show};
    if (!task_root(t, &w.root))
        return 0;
    // The mounts of the task's own name space.
    mnt_namespace *ns = (mnt_namespace *)mntns_operations.get(t);
    iterate_mounts_of(ns, mounts_visit, &w);
    if (ns)
        put_mnt_ns(ns);
    path_put(&w.root);
    return 0;
}

int show_mounts(seq_file *m, task_struct *t) { return show_mount_table(m, t, show_vfsmnt); }
int show_mountinfo(seq_file *m, task_struct *t) { return show_mount_table(m, t, show_mountinfo_line); }
int show_mountstats(seq_file *m, task_struct *t) { return show_mount_table(m, t, show_vfsstat); }

// ---- writable files ----

ssize_t_k copy_small_write(const char *ubuf, size_t count, char *kbuf, size_t size)
{
    if (count >= size)
        count = size - 1;
    if (copy_from_user(kbuf, ubuf, count))
        return -EFAULT;
    kbuf[count] = 0;
    return (ssize_t_k)count;
}

ssize_t_k comm_write(file *f, const char *ubuf, size_t count, loff_t_k *)
{
    char buf[TASK_COMM_LEN];
    // The full length is remembered, and returned on success even if the name was cut to fit. A
    // short count would make writers that loop send the remainder as a second write, which would
    // replace the name with its tail.
    size_t want = count;
    ssize_t_k n = copy_small_write(ubuf, count, buf, sizeof buf);
    if (n < 0)
        return n;
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    // Only threads of the same group rename each other.
    ssize_t_k ret = (ssize_t_k)want;
    if (t->tgid == current->tgid) {
        // Tools such as echo end their text with a newline, which must not become part of the
        // name.
        char *nl = strchr(buf, '\n');
        if (nl)
            *nl = 0;
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        // Clearing the whole field first and copying at most TASK_COMM_LEN - 1 bytes leaves at
        // least one zero at the end, which readers of comm depend on.
        memset(t->comm, 0, sizeof t->comm);
        memcpy(t->comm, buf, strnlen(buf, TASK_COMM_LEN - 1));
        spin_unlock_irqrestore(&tasklist_lock, flags);
    } else {
        ret = -EINVAL;
    }
    put_task_struct(t);
    return ret;
}

int comm_open(inode *i, file *f) { return proc_single_open(i, f); }

const file_ops_table proc_comm_operations = {
    .llseek = seq_lseek,
    .write = comm_write,
    .read_iter = seq_read_iter,
    .open = comm_open,
    .release = single_release,
};

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MAX 15

// Sets the group's adjustment; lowering it below the present value needs
// CAP_SYS_RESOURCE (otherwise anyone who may write the file could shield a
// process from the killer).
int set_oom_adj(task_struct *t, int adj)
{
    if (!t->signal)
        return -ESRCH;
    // Raising the value is free, lowering it is not, and that includes undoing one's own raise:
    // going from 0 to 500 needs nothing, going back from 500 to 0 needs the capability.
    if (adj < t->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE))
        return -EACCES;
    t->signal->oom_score_adj = adj;
    return 0;
}

// Serves a read from text the caller has just formatted, starting at the file position. For
// "-1000\n", 6 bytes long, a read of 10 bytes at position 4 returns the 2 bytes "0\n", and the
// next one returns 0 as end of file. The text is made anew for each call, so a value changed
// between two partial reads shows in the later part.
ssize_t_k read_number(file *f, char *ubuf, size_t count, loff_t_k *ppos, const char *text)
{
    size_t len = strlen(text);
    if (*ppos < 0)
        return -EINVAL;
    if ((size_t)*ppos >= len)
        return 0;
    size_t n = len - (size_t)*ppos < count ? len - (size_t)*ppos : count;
    if (copy_to_user(ubuf, text + *ppos, n))
        return -EFAULT;
    *ppos += (loff_t_k)n;
    (void)f;
    return (ssize_t_k)n;
}

ssize_t_k oom_score_adj_read(file *f, char *ubuf, size_t count, loff_t_k *ppos)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    char text[24];
    snprintf(text, sizeof text, "%d\n", t->signal ? t->signal->oom_score_adj : 0);
    put_task_struct(t);
    return read_number(f, ubuf, count, ppos, text);
}

ssize_t_k oom_score_adj_write(file *f, const char *ubuf, size_t count, loff_t_k *)
{
    char buf[24];
    ssize_t_k n = copy_small_write(ubuf, count, buf, sizeof buf);
    if (n < 0)
        return n;
    long v;
    // Parsing and the range check come before the task is looked up, so bad input is refused with
    // -EINVAL even when the process is already gone.
    if (proc_parse_int(buf, (size_t)n, OOM_SCORE_ADJ_MIN, OOM_SCORE_ADJ_MAX, &v))
        return -EINVAL;
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    int err = set_oom_adj(t, (int)v);
    put_task_struct(t);
    return err ? err : (ssize_t_k)count;
}

const file_ops_table proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

ssize_t_k oom_adj_read(file *f, char *ubuf, size_t count, loff_t_k *ppos)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    int score = t->signal ? t->signal->oom_score_adj : 0;
    put_task_struct(t);
    // Maps the range of -1000 to 1000 onto the older scale by multiplying with 17/1000 and cutting
    // the fraction: 500 gives 8500 / 1000 = 8, and -1000 gives -17. The top value is handled
    // apart, because the formula would turn 1000 into 17 while the older scale ends at 15.
    short adj = score == OOM_SCORE_ADJ_MAX ? (short)OOM_ADJUST_MAX : (short)(score * -OOM_DISABLE / OOM_SCORE_ADJ_MAX);
    char text[24];
    snprintf(text, sizeof text, "%hd\n", adj);
    return read_number(f, ubuf, count, ppos, text);
}

ssize_t_k oom_adj_write(file *f, const char *ubuf, size_t count, loff_t_k *)
{
    char buf[24];
    ssize_t_k n = copy_small_write(ubuf, count, buf, sizeof buf);
    if (n < 0)
        return n;
    long v;
    if (proc_parse_int(buf, (size_t)n, OOM_DISABLE, OOM_ADJUST_MAX, &v))
        return -EINVAL;
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    // Static, so the notice is logged for the first writer only and not for each write.
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
               current->comm, current->pid, t->pid, t->pid);
    }
    // The reverse of the scaling in oom_adj_read: 8 becomes 8000 / 17 = 470 and -17 becomes -1000.
    // 15 is set to 1000 directly, as the formula would stop at 882.
    int score = v == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : (int)(v * OOM_SCORE_ADJ_MAX / -OOM_DISABLE);
    int err = set_oom_adj(t, score);
    put_task_struct(t);
    return err ? err : (ssize_t_k)count;
}

const file_ops_table proc_oom_adj_operations = {
    .llseek = default_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

ssize_t_k timerslack_read(file *f, char *ubuf, size_t count, loff_t_k *ppos)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    char text[32];
    snprintf(text, sizeof text, "%llu\n", (unsigned long long)t->timer_slack_ns);
    put_task_struct(t);
    return read_number(f, ubuf, count, ppos, text);
}

// Another process's slack changes only with the right to inspect it and
// CAP_SYS_NICE: the file is writable by all.
ssize_t_k timerslack_write(file *f, const char *ubuf, size_t count, loff_t_k *)
{
    char buf[32];
    ssize_t_k n = copy_small_write(ubuf, count, buf, sizeof buf);
    if (n < 0)
        return n;
    unsigned long long v;
    if (proc_parse_u64(buf, (size_t)n, &v))
        return -EINVAL;
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ESRCH;
    int err = 0;
    if (t->tgid != current->tgid && (!proc_may_inspect(t) || !capable(CAP_SYS_NICE)))
        err = -EPERM;
    // Writing 0 does not set a slack of zero: it restores the task's default.
    if (!err)
        t->timer_slack_ns = v ? v : t->default_timer_slack_ns;
    put_task_struct(t);
    return err ? err : (ssize_t_k)count;
}

const file_ops_table proc_timerslack_operations = {
    .llseek = default_llseek,
    .read = timerslack_read,
    .write = timerslack_write,
};

ssize_t_k coredump_filter_read(file *f, char *ubuf, size_t count, loff_t_k *ppos)
{
    return read_number(f, ubuf, count, ppos, "00000033\n");
}

ssize_t_k coredump_filter_write(file *, const char *ubuf, size_t count, loff_t_k *)
{
    char buf[24];
    ssize_t_k n = copy_small_write(ubuf, count, buf, sizeof buf);
    if (n < 0)
        return n;
    unsigned int v;
    char *nl = strchr(buf, '\n');
    if (nl)
        *nl = 0;
    if (kstrtouint(buf, 0, &v))
        return -EINVAL;
    return (ssize_t_k)count;
}

const file_ops_table proc_coredump_filter_operations = {
    .llseek = default_llseek,
    .read = coredump_filter_read,
    .write = coredump_filter_write,
};

// /proc/<pid>/mem: the process's memory at the file position, through
// page-sized copies that may read unreadable and write read-only mappings
// (as a debugger does). The right is checked at open; the file keeps the
// address-space record, not its pages, and reads nothing once the process
// has left it.
int mem_open(inode *i, file *f)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ESRCH;
    bool ok = proc_may_inspect(t);
    // The address space is fetched only after the check has passed. It may still be null for an
    // allowed caller, for a kernel thread or a task that is exiting; the open then succeeds and
    // mem_rw returns 0 for reads and writes.
    mm_struct *mm = ok ? task_get_mm(t) : nullptr;
    put_task_struct(t);
    if (!ok)
        return -EACCES;
    if (mm) {
        // Swaps the user reference for one on the record alone, so an open file does not keep the
        // process's pages alive. The grab has to come first: the mmput might drop the last user,
        // and the record could then be freed before it is stored.
        mmgrab(mm);
        mmput(mm);
    }
    f->private_data = mm;
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    return 0;
}

// Gives back the reference taken by mmgrab in mem_open, hence mmdrop and not mmput.
int mem_release(inode *, file *f)
{
    if (f->private_data)
        mmdrop((mm_struct *)f->private_data);
    return 0;
}

// Serves both directions. For a write, data goes from the user into the page buffer and then to
// the target; for a read, the other way round. The cast in mem_write that removes const is
// harmless because ubuf is written only when write is false.
ssize_t_k mem_rw(file *f, char *ubuf, size_t count, loff_t_k *ppos, bool write)
{
    mm_struct *mm = (mm_struct *)f->private_data;
    if (!mm || !count)
        return 0;
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    // The file holds only the record, so a user reference is needed for the length of the
    // transfer. It cannot be had once the last user has left, and the call then returns 0, which a
    // reader takes as end of file.
    if (!mmget_not_zero(mm)) {
        kfree(page);
        return 0;
    }
    unsigned long addr = (unsigned long)*ppos;
    ssize_t_k copied = 0;
    unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
    while (count) {
        int len = (int)(count < PAGE_SIZE ? count : PAGE_SIZE);
        if (write && copy_from_user(page, ubuf, (unsigned long)len)) {
            copied = -EFAULT;
            break;
        }
        int n = access_remote_vm(mm, addr, page, len, flags);
        if (n <= 0) {
            // A failure after some progress returns the bytes moved so far, and -EIO is reported
            // only if there were none. With 4 KiB pages, a read of 6000 bytes whose second page is
            // unmapped returns 4096; the next read starts at the hole and gets -EIO. A bad user
            // buffer differs: it gives -EFAULT regardless of earlier chunks.
            if (!copied)
                copied = -EIO;
            break;
        }
        if (!write && copy_to_user(ubuf, page, (unsigned long)n)) {
            copied = -EFAULT;
            break;
        }
        // Advances by what was really transferred, which may be less than the chunk asked for; the
        // loop then goes on from there.
        addr += (unsigned long)n;
        ubuf += n;
        copied += n;
        count -= (size_t)n;
    }
    *ppos = (loff_t_k)addr;
    mmput(mm);
    kfree(page);
    return copied;
}

ssize_t_k mem_read(file *f, char *ubuf, size_t count, loff_t_k *ppos) { return mem_rw(f, ubuf, count, ppos, false); }
ssize_t_k mem_write(file *f, const char *ubuf, size_t count, loff_t_k *ppos)
{
    return mem_rw(f, (char *)ubuf, count, ppos, true);
}

// Any address is a position: set or moved, never checked against a size.
loff_t_k mem_lseek(file *f, loff_t_k offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        f->f_pos = offset;
        break;
    case SEEK_CUR:
        f->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return f->f_pos;
}

const file_ops_table proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// ---- links ----

// The path text of the link's target, in memory the delayed call frees.
const char *path_link(const path *p, delayed_call *done)
{
    char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!buf)
        return (const char *)ERR_PTR(-ENOMEM);
    char *s = d_path(p, buf, PATH_MAX);
    if (IS_ERR(s)) {
        kfree(buf);
        return s;
    }
    // d_path leaves the text at the tail of the buffer. It is moved to the front so that the
    // pointer returned is also the one to be freed. Source and target may overlap, which rules out
    // memcpy.
    memmove(buf, s, strlen(s) + 1);
    // From here the buffer belongs to the delayed call, which the path walk runs once it has
    // finished with the text. On the error paths above nothing is registered, so the buffer is
    // freed there by hand.
    done->fn = kfree_fn;
    done->arg = buf;
    return buf;
}

// Fills out with a referenced path for one of the three links and returns 0, or returns -ENOENT
// and leaves out untouched. "exe" comes from the address space, so a kernel thread has none; the
// other two come from the fs record.
int task_link_path(task_struct *t, const char *which, path *out)
{
    int err = -ENOENT;
    if (!strcmp(which, "exe")) {
        mm_struct *mm = task_get_mm(t);
        if (mm) {
            if (mm->exe_file) {
                *out = mm->exe_file->f_path;
                path_get(out);
                err = 0;
            }
            mmput(mm);
        }
        return err;
    }
    spin_lock(&task_alloc_lock);
    fs_struct *fs = t->fs;
    if (fs) {
        spin_lock(&fs->lock);
        *out = which[0] == 'c' ? fs->pwd : fs->root;
        path_get(out);
        spin_unlock(&fs->lock);
        err = 0;
    }
    spin_unlock(&task_alloc_lock);
    return err;
}

const char *proc_pid_get_link(dentry *, inode *i, delayed_call *done)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return (const char *)ERR_PTR(-ENOENT);
    const char *ret;
    path p;
    if (!proc_may_inspect(t))
        ret = (const char *)ERR_PTR(-EACCES);
    else if (task_link_path(t, PROC_I(i)->entry->name, &p))
        ret = (const char *)ERR_PTR(-ENOENT);
    else {
        int j = nd_jump_link(&p);
        // A jump result of 0 means the walk has been moved to the target itself, and null tells it
        // that there is no text to follow. A positive result falls back to the path as text, a
        // negative one is passed on as an error. The jump matters because a target may have no
        // path that could be walked from the caller's root.
        ret = j < 0 ? (const char *)ERR_PTR(j) : j == 0 ? nullptr : path_link(&p, done);
        path_put(&p);
    }
    put_task_struct(t);
    return ret;
}

const inode_ops_table proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .permission = pid_permission,
    .getattr = pid_getattr,
};

// ---- directories ----

inode *proc_pid_make_inode(super_block *sb, task_struct *t, umode_t mode)
{
    inode *i = proc_new_inode(sb, mode);
    if (!i)
        return nullptr;
    PROC_I(i)->pid = get_pid(t->thread_pid);
    // Owned by the process's effective ids: its private files are its own;
    // a process that is not dumpable keeps them root's.
    pid_set_owner(i, t);
    i->i_op = &proc_pid_file_inode_operations;
    return i;
}

// A table with its length, so that one lookup and one listing function serve both the process and
// the thread directory.
struct pid_dir {
    const pid_entry *entries;
    unsigned int n;
};

dentry *pid_dir_lookup(inode *dir, dentry *d, const pid_dir *tbl);
int pid_dir_readdir(file *f, dir_context *ctx, const pid_dir *tbl);

// Declared ahead because the small wrappers below need them, while the tables themselves name
// operations that are defined further down.
extern const pid_dir tgid_base, tid_base;
dentry *tgid_base_lookup(inode *dir, dentry *d, unsigned int) { return pid_dir_lookup(dir, d, &tgid_base); }
int tgid_base_readdir(file *f, dir_context *ctx) { return pid_dir_readdir(f, ctx, &tgid_base); }
dentry *tid_base_lookup(inode *dir, dentry *d, unsigned int) { return pid_dir_lookup(dir, d, &tid_base); }
int tid_base_readdir(file *f, dir_context *ctx) { return pid_dir_readdir(f, ctx, &tid_base); }

// Under hidepid=noaccess the directory of a process one may not inspect is
// there but closed: nothing in it can be looked up or listed.
int proc_pid_permission(inode *i, int mask);

const inode_ops_table proc_tgid_base_inode_operations = {
    .lookup = tgid_base_lookup, .permission = proc_pid_permission, .getattr = pid_getattr};
const file_ops_table proc_tgid_base_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = tgid_base_readdir};
const inode_ops_table proc_tid_base_inode_operations = {
    .lookup = tid_base_lookup, .permission = proc_pid_permission, .getattr = pid_getattr};
const file_ops_table proc_tid_base_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = tid_base_readdir};

// The process of an open /proc/<pid> directory (signals may be sent
// through it as through a pidfd), or null for any other file.
extern "C" struct pid *proc_tgid_dir_pid(const file *f)
{
    // The operations pointer identifies the kind of file. A thread's directory uses a different
    // table and so gives null. The pid is returned without a new reference: it stays valid only as
    // long as the caller holds the file.
    return f->f_op == &proc_tgid_base_operations ? PROC_I(file_inode(f))->pid : nullptr;
}

// map_files: one link per file mapping, named by its range "%lx-%lx";
// reading the directory needs the right to inspect the process, following a
// link CAP_SYS_ADMIN (it opens the file whatever its path now allows).
bool parse_range(const qstr *name, unsigned long *start, unsigned long *end)
{
    char buf[40];
    // The length is checked before copying, with one byte left for the terminator. Two 16-digit
    // numbers and the dash take 33 characters, so a proper name fits.
    if (!name->len || name->len >= sizeof buf)
        return false;
    memcpy(buf, name->name, name->len);
    buf[name->len] = 0;
    char *dash = strchr(buf, '-');
    if (!dash || dash == buf || !dash[1])
        return false;
    *dash = 0;
    unsigned long long a, b;
    if (kstrtoull(buf, 16, &a) || kstrtoull(dash + 1, 16, &b))
        return false;
    // The names are printed without leading zeros: refuse other spellings.
    char canon[40];
    // The numbers are printed back and compared with the input. "8000-9000" passes, while
    // "08000-9000", "0x8000-9000" or capital hex digits do not, so one mapping has exactly one
    // name in the dentry cache. The dash overwritten for parsing is put back before the
    // comparison.
    snprintf(canon, sizeof canon, "%lx-%lx", (unsigned long)a, (unsigned long)b);
    *dash = '-';
    if (strcmp(canon, buf))
        return false;
    *start = (unsigned long)a;
    *end = (unsigned long)b;
    return true;
}

// The file mapped exactly at [start, end), with a reference, or null.
file *mapped_file(task_struct *t, unsigned long start, unsigned long end)
{
    mm_struct *mm = task_get_mm(t);
    if (!mm)
        return nullptr;
    file *f = nullptr;
    down_read(&mm->mmap_lock);
    vm_area_struct *vma;
    list_for_each_entry(vma, &mm->mmap_list, vm_list)
        if (vma->vm_start == start && vma->vm_end == end && vma->vm_file) {
            // The file reference is taken under mmap_lock, because an unmap right after the lock
            // is released could drop the area's own reference.
            f = get_file(vma->vm_file);
            break;
        }
    up_read(&mm->mmap_lock);
    mmput(mm);
    return f;
}

const char *map_files_get_link(dentry *d, inode *i, delayed_call *done)
{
    if (!capable(CAP_SYS_ADMIN))
        return (const char *)ERR_PTR(-EPERM);
    unsigned long start, end;
    if (!d || !parse_range(&d->d_name, &start, &end))
        return (const char *)ERR_PTR(-ENOENT);
    task_struct *t = get_proc_task(i);
    if (!t)
        return (const char *)ERR_PTR(-ENOENT);
    // The range is searched again on each follow and not remembered from lookup. If the area has
    // since been unmapped, split or resized, no exact match is left and the link leads nowhere.
    file *f = mapped_file(t, start, end);
    put_task_struct(t);
    if (!f)
        return (const char *)ERR_PTR(-ENOENT);
    const char *ret = path_link(&f->f_path, done);
    fput(f);
    return ret;
}

const inode_ops_table proc_map_files_link_inode_operations = {.get_link = map_files_get_link, .permission = pid_permission, .getattr = pid_getattr};

dentry *map_files_lookup(inode *dir, dentry *d, unsigned int)
{
    unsigned long start, end;
    if (!parse_range(&d->d_name, &start, &end))
        return (dentry *)ERR_PTR(-ENOENT);
    task_struct *t = get_proc_task(dir);
    if (!t)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *ret = (dentry *)ERR_PTR(-ENOENT);
    if (!proc_may_inspect(t)) {
        ret = (dentry *)ERR_PTR(-EACCES);
    } else if (file *f = mapped_file(t, start, end)) {
        unsigned int fmode = f->f_mode;
        fput(f);
        inode *i = proc_pid_make_inode(dir->i_sb, t, S_IFLNK);
        if (i) {
            // The link's bits mirror how the mapped file was opened: read and write gives 0600,
            // read only 0400. Only the mode was needed, so the file reference is dropped before
            // the inode is made.
            i->i_mode = (umode_t)(S_IFLNK | ((fmode & FMODE_READ) ? 0400 : 0) | ((fmode & FMODE_WRITE) ? 0200 : 0));
            i->i_op = &proc_map_files_link_inode_operations;
            d_set_d_op(d, &proc_pid_dentry_ops);
            d_add(d, i);
            ret = nullptr;
        } else {
            ret = (dentry *)ERR_PTR(-ENOMEM);
        }
    }
    put_task_struct(t);
    return ret;
}

int map_files_readdir(file *f, dir_context *ctx)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ENOENT;
    // A caller without the right to inspect gets just the two dot entries and no error, as mm
    // stays null.
    bool ok = proc_may_inspect(t);
    mm_struct *mm = ok ? task_get_mm(t) : nullptr;
    put_task_struct(t);
    if (!dir_emit_dots(f, ctx))
        goto out;
    if (mm) {
        // The n-th file mapping at position 2 + n. The names are made under
        // the lock and handed out after it.
        constexpr int BATCH = 16;
        for (;;) {
            char names[BATCH][24];
            int n = 0;
            // Each round counts the file mappings from the beginning again and skips those already
            // delivered, since no list position may be kept across the unlock. With 20 mappings
            // the first round delivers positions 2 to 17; the second starts at 18, skips 16 and
            // delivers 4.
            loff_t_k k = 2;
            down_read(&mm->mmap_lock);
            vm_area_struct *vma;
            list_for_each_entry(vma, &mm->mmap_list, vm_list) {
                if (!vma->vm_file)
                    continue;
                if (k++ < ctx->pos)
                    continue;
                // With 32-bit addresses a name takes at most 8 + 1 + 8 characters and the
                // terminator, 18 bytes of the 24.
                snprintf(names[n], sizeof names[n], "%lx-%lx", vma->vm_start, vma->vm_end);
                if (++n == BATCH)
                    break;
            }
            up_read(&mm->mmap_lock);
            for (int j = 0; j < n; j++) {
                // The actor copies to user memory, which may fault and need mmap_lock, so it runs
                // only after the lock was released. If its buffer is full the position is not
                // moved on, and the next call begins with the same entry.
                if (!ctx->actor(ctx, names[j], (int)strlen(names[j]), ctx->pos, 1, 10 /* a link */))
                    goto out;
                ctx->pos++;
            }
            // A batch that was not filled means the list ran out; a full one may have more behind
            // it.
            if (n < BATCH)
                break;
        }
    }
out:
    if (mm)
        mmput(mm);
    return 0;
}

const inode_ops_table proc_map_files_inode_operations = {.lookup = map_files_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_map_files_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = map_files_readdir};

// The name-space directory: one link per kind of name space built,
// reading "<kind>:[<inode>]" and leading to the name space's file.
const proc_ns_operations *const ns_kinds[] = {&netns_operations, &mntns_operations};
// The count follows the array, so a further kind of name space needs only a new element there.
// Lookup and listing both go by it.
const unsigned int ns_kind_count = sizeof ns_kinds / sizeof ns_kinds[0];

const char *ns_get_link(dentry *, inode *i, delayed_call *done)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return (const char *)ERR_PTR(-ENOENT);
    const char *ret;
    // For links in "ns" the fd field holds an index into ns_kinds, stored by ns_dir_lookup, and
    // not a descriptor number.
    const proc_ns_operations *ops = ns_kinds[PROC_I(i)->fd];
    void *ns = proc_may_inspect(t) ? ops->get(t) : nullptr;
    path p;
    if (!ns) {
        // One null stands for two cases, so the right is asked again to tell "not allowed" from
        // "has no such name space".
        ret = (const char *)ERR_PTR(proc_may_inspect(t) ? -ENOENT : -EACCES);
    } else {
        int err = ns_get_path(&p, ops, ns);
        if (err) {
            ret = (const char *)ERR_PTR(err);
        } else {
            int j = nd_jump_link(&p);
            ret = j < 0 ? (const char *)ERR_PTR(j) : j == 0 ? nullptr : path_link(&p, done);
            path_put(&p);
        }
    }
    put_task_struct(t);
    return ret;
}

// Gives readlink the kind-and-number text, while following the link goes through ns_get_link to
// the object itself. The text is cut to the caller's buffer and not terminated; its length is the
// return value.
int ns_readlink(dentry *d, char *buf, int buflen)
{
    inode *i = d->d_inode;
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ENOENT;
    const proc_ns_operations *ops = ns_kinds[PROC_I(i)->fd];
    int ret = -EACCES;
    void *ns = proc_may_inspect(t) ? ops->get(t) : nullptr;
    if (ns) {
        char text[32];
        ret = ns_get_name(text, sizeof text, ops, ns);
        if (ret > buflen)
            ret = buflen;
        memcpy(buf, text, (size_t)ret);
        ops->put(ns);
    } else if (proc_may_inspect(t)) {
        ret = -ENOENT;
    }
    put_task_struct(t);
    return ret;
}

const inode_ops_table proc_ns_link_inode_operations = {
    .get_link = ns_get_link, .permission = pid_permission, .readlink = ns_readlink, .getattr = pid_getattr};

dentry *ns_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *t = get_proc_task(dir);
    if (!t)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *ret = (dentry *)ERR_PTR(-ENOENT);
    for (unsigned int k = 0; k < ns_kind_count; k++) {
        const char *name = ns_kinds[k]->name;
        if (strlen(name) != d->d_name.len || memcmp(name, d->d_name.name, d->d_name.len))
            continue;
        inode *i = proc_pid_make_inode(dir->i_sb, t, S_IFLNK | 0777);
        if (!i) {
            ret = (dentry *)ERR_PTR(-ENOMEM);
            break;
        }
        // The index has to be stored before d_add publishes the inode, because a follow of the
        // link may come right after and would read it.
        PROC_I(i)->fd = k;
        i->i_op = &proc_ns_link_inode_operations;
        d_set_d_op(d, &proc_pid_dentry_ops);
        d_add(d, i);
        ret = nullptr;
        break;
    }
    put_task_struct(t);
    return ret;
}

int ns_dir_readdir(file *f, dir_context *ctx)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ENOENT;
    put_task_struct(t);
    if (!dir_emit_dots(f, ctx))
        return 0;
    for (; ctx->pos - 2 < (loff_t_k)ns_kind_count; ctx->pos++) {
        // Positions 0 and 1 belong to the dot entries, so element k of the array stands at
        // position k + 2.
        const char *name = ns_kinds[ctx->pos - 2]->name;
        if (!ctx->actor(ctx, name, (int)strlen(name), ctx->pos, 1, 10 /* a link */))
            return 0;
    }
    return 0;
}

const inode_ops_table proc_ns_dir_inode_operations = {.lookup = ns_dir_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_ns_dir_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = ns_dir_readdir};

// An empty directory.
dentry *empty_lookup(inode *, dentry *, unsigned int) { return (dentry *)ERR_PTR(-ENOENT); }
int empty_readdir(file *f, dir_context *ctx)
{
    proc_dir_entry none = {};
    INIT_LIST_HEAD(&none.subdir);
    proc_readdir_de(f, ctx, &none, 2);
    return 0;
}
const inode_ops_table proc_empty_inode_operations = {.lookup = empty_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_empty_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = empty_readdir};

// The task directory: one directory per thread.
dentry *task_lookup(inode *dir, dentry *d, unsigned int);
int task_readdir(file *f, dir_context *ctx);
const inode_ops_table proc_task_inode_operations = {.lookup = task_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_task_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = task_readdir};

// Descriptor directories.
dentry *fd_lookup(inode *dir, dentry *d, unsigned int);
int fd_readdir(file *f, dir_context *ctx);
dentry *fdinfo_lookup(inode *dir, dentry *d, unsigned int);
int fdinfo_readdir(file *f, dir_context *ctx);
const inode_ops_table proc_fd_inode_operations = {.lookup = fd_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_fd_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = fd_readdir};
const inode_ops_table proc_fdinfo_inode_operations = {.lookup = fdinfo_lookup, .permission = pid_permission, .getattr = pid_getattr};
const file_ops_table proc_fdinfo_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = fdinfo_readdir};

#define DIR_E(NAME, MODE, IOP, FOP) {NAME, (umode_t)(S_IFDIR | (MODE)), IOP, FOP, nullptr}
// The name of a link row is more than a label: proc_pid_get_link passes it to task_link_path,
// which chooses the target by it.
#define LNK_E(NAME) {NAME, (umode_t)(S_IFLNK | 0777), &proc_pid_link_inode_operations, nullptr, nullptr}
#define SHOW_E(NAME, MODE, SHOW) {NAME, (umode_t)(S_IFREG | (MODE)), nullptr, &proc_single_file_operations, SHOW}
#define PRIV_E(NAME, MODE, SHOW) {NAME, (umode_t)(S_IFREG | (MODE)), nullptr, &proc_private_file_operations, SHOW}
// For files with their own operations. The show argument may be null only if those operations
// never reach proc_single_show; "comm" reads through it and therefore passes show_comm.
#define OPS_E(NAME, MODE, FOP, SHOW) {NAME, (umode_t)(S_IFREG | (MODE)), nullptr, FOP, SHOW}

// "net" is a directory of registered entries (the initial network name
// space): it gets the inode of that entry, not one of this table's.
const pid_entry tgid_base_stuff[] = {
    DIR_E("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    DIR_E("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_E("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
    DIR_E("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_E("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_E("net", 0555, nullptr, nullptr),
    PRIV_E("environ", 0400, show_environ),
    PRIV_E("auxv", 0400, show_auxv),
    SHOW_E("status", 0444, show_status),
    PRIV_E("personality", 0400, show_personality),
    SHOW_E("limits", 0444, show_limits),
    OPS_E("comm", 0644, &proc_comm_operations, show_comm),
    PRIV_E("syscall", 0400, show_syscall),
    SHOW_E("cmdline", 0444, show_cmdline),
    SHOW_E("stat", 0444, show_stat),
    SHOW_E("statm", 0444, show_statm),
    PRIV_E("maps", 0444, show_maps),
    OPS_E("mem", 0600, &proc_mem_operations, nullptr),
    LNK_E("cwd"),
    LNK_E("root"),
    LNK_E("exe"),
    SHOW_E("mounts", 0444, show_mounts),
    SHOW_E("mountinfo", 0444, show_mountinfo),
    PRIV_E("mountstats", 0400, show_mountstats),
    SHOW_E("cgroup", 0444, show_cgroup),
    SHOW_E("oom_score", 0444, show_oom_score),
    OPS_E("oom_adj", 0644, &proc_oom_adj_operations, nullptr),
    OPS_E("oom_score_adj", 0644, &proc_oom_score_adj_operations, nullptr),
    OPS_E("coredump_filter", 0644, &proc_coredump_filter_operations, nullptr),
    SHOW_E("uid_map", 0644, show_id_map),
    SHOW_E("gid_map", 0644, show_id_map),
    SHOW_E("projid_map", 0644, show_projid_map),
    SHOW_E("setgroups", 0644, show_setgroups),
    OPS_E("timerslack_ns", 0666, &proc_timerslack_operations, nullptr),
};

// The table for a single thread. It lacks "task", so thread directories do not nest, and also
// "map_files", "mountstats", "coredump_filter" and "timerslack_ns". A row's index decides its
// position in a listing, here as in the table above.
const pid_entry tid_base_stuff[] = {
    DIR_E("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_E("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_E("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_E("net", 0555, nullptr, nullptr),
    PRIV_E("environ", 0400, show_environ),
    PRIV_E("auxv", 0400, show_auxv),
    SHOW_E("status", 0444, show_status),
    PRIV_E("personality", 0400, show_personality),
    SHOW_E("limits", 0444, show_limits),
    OPS_E("comm", 0644, &proc_comm_operations, show_comm),
    PRIV_E("syscall", 0400, show_syscall),
    SHOW_E("cmdline", 0444, show_cmdline),
    SHOW_E("stat", 0444, show_stat),
    SHOW_E("statm", 0444, show_statm),
    PRIV_E("maps", 0444, show_maps),
    OPS_E("mem", 0600, &proc_mem_operations, nullptr),
    LNK_E("cwd"),
    LNK_E("root"),
    LNK_E("exe"),
    SHOW_E("mounts", 0444, show_mounts),
    SHOW_E("mountinfo", 0444, show_mountinfo),
    SHOW_E("cgroup", 0444, show_cgroup),
    SHOW_E("oom_score", 0444, show_oom_score),
    OPS_E("oom_adj", 0644, &proc_oom_adj_operations, nullptr),
    OPS_E("oom_score_adj", 0644, &proc_oom_score_adj_operations, nullptr),
    SHOW_E("uid_map", 0644, show_id_map),
    SHOW_E("gid_map", 0644, show_id_map),
    SHOW_E("projid_map", 0644, show_projid_map),
    SHOW_E("setgroups", 0644, show_setgroups),
};

const pid_dir tgid_base = {tgid_base_stuff, sizeof tgid_base_stuff / sizeof tgid_base_stuff[0]};
const pid_dir tid_base = {tid_base_stuff, sizeof tid_base_stuff / sizeof tid_base_stuff[0]};

inode *pid_entry_inode(super_block *sb, task_struct *t, const pid_entry *e)
{
    // The "net" row has null operations and serves only as a name in the listing; this branch must
    // catch it before the general path would install them.
    if (!strcmp(e->name, "net") && S_ISDIR(e->mode)) {
        // The directory and what is looked up below it show the task's
        // network name space (proc_net_of): its inode holds a reference.
        net *n = (net *)netns_operations.get(t);
        if (!n)
            return nullptr;
        inode *i = proc_get_inode(sb, &proc_net);
        if (!i) {
            // Ownership of the name space passes to the inode only on success; until then this
            // function has to give back what the get call took.
            put_net_async(n);
            return nullptr;
        }
        PROC_I(i)->pid = get_pid(t->thread_pid);
        i->i_private = n;
        return i;
    }
    inode *i = proc_pid_make_inode(sb, t, e->mode);
    if (!i)
        return nullptr;
    // proc_single_show reads this field to find its show function, so it is set before the caller
    // publishes the inode.
    PROC_I(i)->entry = e;
    // A directory starts with two links, its own name and its dot entry.
    if (S_ISDIR(e->mode))
        set_nlink(i, 2);
    if (e->iop)
        i->i_op = e->iop;
    i->i_fop = e->fop;
    return i;
}

dentry *pid_dir_lookup(inode *dir, dentry *d, const pid_dir *tbl)
{
    task_struct *t = get_proc_task(dir);
    if (!t)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *ret = (dentry *)ERR_PTR(-ENOENT);
    for (unsigned int k = 0; k < tbl->n; k++) {
        const pid_entry *e = &tbl->entries[k];
        // The lengths are compared first, so memcmp stays inside both strings and a mere prefix
        // does not match: "stat" is not taken for "status" or "statm".
        if (strlen(e->name) != d->d_name.len || memcmp(e->name, d->d_name.name, d->d_name.len))
            continue;
        inode *i = pid_entry_inode(dir->i_sb, t, e);
        if (!i) {
            ret = (dentry *)ERR_PTR(-ENOMEM);
            break;
        }
        d_set_d_op(d, &proc_pid_dentry_ops);
        d_add(d, i);
        ret = nullptr;
        break;
    }
    put_task_struct(t);
    return ret;
}

int pid_dir_readdir(file *f, dir_context *ctx, const pid_dir *tbl)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ENOENT;
    put_task_struct(t);
    if (!dir_emit_dots(f, ctx))
        return 0;
    for (; ctx->pos - 2 < (loff_t_k)tbl->n; ctx->pos++) {
        const pid_entry *e = &tbl->entries[ctx->pos - 2];
        // The file type sits in the top four bits of the mode, and shifted down by 12 it equals
        // the directory entry type: a directory 0040000 gives 4, a regular file 0100000 gives 8, a
        // link 0120000 gives 10.
        if (!ctx->actor(ctx, e->name, (int)strlen(e->name), ctx->pos, 1, (e->mode >> 12) & 15))
            return 0;
    }
    return 0;
}

// A group id of 0 means that the mount names no exempt group, so members of group 0 gain nothing
// by it.
bool in_pid_group(proc_fs_info *fsi) { return fsi->pid_gid && in_group_p(fsi->pid_gid); }

// Makes the directory of a process or, with thread set, of a single thread. The two differ in
// their operations, and through these in the entry table that lookups and listings use.
inode *pid_dir_inode(super_block *sb, task_struct *t, bool thread)
{
    inode *i = proc_pid_make_inode(sb, t, S_IFDIR | 0555);
    if (!i)
        return nullptr;
    i->i_op = thread ? &proc_tid_base_inode_operations : &proc_tgid_base_inode_operations;
    i->i_fop = thread ? &proc_tid_base_operations : &proc_tgid_base_operations;
    set_nlink(i, 2);
    return i;
}

// ---- the task directory ----

int parse_pid_name(const qstr *name)
{
    if (!name->len || name->len > 9)
        return -1;
    int v = 0;
    for (unsigned int k = 0; k < name->len; k++) {
        char c = (char)name->name[k];
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    if (name->len > 1 && name->name[0] == '0')
        return -1;
    return v;
}

dentry *task_lookup(inode *dir, dentry *d, unsigned int)
{
    int tid = parse_pid_name(&d->d_name);
    task_struct *leader = get_proc_task(dir);
    if (!leader)
        return (dentry *)ERR_PTR(-ENOENT);
    task_struct *t = tid > 0 ? find_task_by_vpid(tid) : nullptr;
    dentry *ret = (dentry *)ERR_PTR(-ENOENT);
    // A thread that exists but belongs to another process is treated as absent, so a thread id can
    // be reached only below its own process.
    if (t && t->tgid == leader->tgid) {
        inode *i = pid_dir_inode(dir->i_sb, t, true);
        if (i) {
            d_set_d_op(d, &proc_pid_dentry_ops);
            d_add(d, i);
            ret = nullptr;
        } else {
            ret = (dentry *)ERR_PTR(-ENOMEM);
        }
    }
    put_task_struct(leader);
    return ret;
}

int task_readdir(file *f, dir_context *ctx)
{
    task_struct *leader = get_proc_task(file_inode(f));
    if (!leader)
        return -ENOENT;
    if (!dir_emit_dots(f, ctx))
        goto out;
    // Threads by id from pos - 2 on.
    for (;;) {
        // Each round looks for the smallest thread id not below the position, instead of holding a
        // place in a list that may change. With threads 100 and 105, position 2 finds 100 and sets
        // 102; then 103 asks for ids from 101 on and finds 105. Threads that come or go in between
        // do not make others appear twice or vanish. Ids are positive, so 0 can mean none.
        int want = (int)(ctx->pos - 2), best = 0;
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        if (leader->signal && !list_empty(&leader->thread_node)) {
            task_struct *th;
            list_for_each_entry(th, &leader->signal->thread_head, thread_node)
                if (th->pid >= want && (!best || th->pid < best))
                    best = th->pid;
        } else if (leader->pid >= want) {
            best = leader->pid;
        }
        spin_unlock_irqrestore(&tasklist_lock, flags);
        if (!best)
            break;
        char name[12];
        int len = snprintf(name, sizeof name, "%d", best);
        // The position is set to that of the entry found before the actor is called, so an entry
        // that does not fit is offered again by the next read.
        ctx->pos = best + 2;
        if (!ctx->actor(ctx, name, len, ctx->pos, 1, DT_DIR))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(leader);
    return 0;
}

// ---- descriptors ----

// The open file fd of t, with a reference, or null.
file *task_get_file(task_struct *t, unsigned int fd)
{
    file *f = nullptr;
    spin_lock(&task_alloc_lock);
    files_struct *files = t->files;
    if (files) {
        // file_lock nests inside task_alloc_lock, which keeps the table attached to the task
        // meanwhile. Taking the file reference under both means that a close by the process cannot
        // free the file before the caller has its own hold on it.
        spin_lock(&files->file_lock);
        fdtable *fdt = files->fdt;
        if (fd < fdt->max_fds && fdt->fd[fd])
            f = get_file(fdt->fd[fd]);
        spin_unlock(&files->file_lock);
    }
    spin_unlock(&task_alloc_lock);
    return f;
}

// The next open descriptor from `from` on, or -1.
int task_next_fd(task_struct *t, unsigned int from)
{
    int found = -1;
    spin_lock(&task_alloc_lock);
    files_struct *files = t->files;
    if (files) {
        spin_lock(&files->file_lock);
        fdtable *fdt = files->fdt;
        // Holes in the table are skipped, so the listing can resume from any number, even if that
        // descriptor has been closed since. A start beyond the table's size returns -1.
        for (unsigned int fd = from; fd < fdt->max_fds; fd++)
            if (fdt->fd[fd]) {
                found = (int)fd;
                break;
            }
        spin_unlock(&files->file_lock);
    }
    spin_unlock(&task_alloc_lock);
    return found;
}

const char *fd_get_link(dentry *, inode *i, delayed_call *done)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return (const char *)ERR_PTR(-ENOENT);
    const char *ret;
    // The descriptor is resolved at the moment the link is followed, by the number kept in the
    // inode. If the process has closed it and opened another file under the same number, the link
    // leads to the new one.
    file *f = proc_may_inspect(t) ? task_get_file(t, PROC_I(i)->fd) : nullptr;
    if (!f) {
        ret = (const char *)ERR_PTR(proc_may_inspect(t) ? -ENOENT : -EACCES);
    } else {
        int j = nd_jump_link(&f->f_path);
        ret = j < 0 ? (const char *)ERR_PTR(j) : j == 0 ? nullptr : path_link(&f->f_path, done);
        fput(f);
    }
    put_task_struct(t);
    return ret;
}

const inode_ops_table proc_fd_link_inode_operations = {
    .get_link = fd_get_link,
    .permission = pid_permission,
    .getattr = pid_getattr,
};

bool fd_is_cloexec_in(task_struct *t, unsigned int fd)
{
    bool on = false;
    spin_lock(&task_alloc_lock);
    files_struct *files = t->files;
    if (files) {
        spin_lock(&files->file_lock);
        fdtable *fdt = files->fdt;
        // The flags are a bitmap read 32 to a word: descriptor 37 is bit 5 of word 1. The size
        // test comes first, so a number beyond the table reads no memory.
        on = fd < fdt->max_fds && (fdt->close_on_exec[fd / 32] >> (fd % 32) & 1);
        spin_unlock(&files->file_lock);
    }
    spin_unlock(&task_alloc_lock);
    return on;
}

int fdinfo_show(seq_file *m, void *)
{
    inode *i = (inode *)m->private_data;
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ENOENT;
    file *f = task_get_file(t, PROC_I(i)->fd);
    // Close-on-exec belongs to the descriptor and not to the open file, which several descriptors
    // may share, so it is read from the task's table and merged into the printed flags below.
    bool cloexec = f && fd_is_cloexec_in(t, PROC_I(i)->fd);
    put_task_struct(t);
    if (!f)
        return -ENOENT;
    int mnt_id = f->f_path.mnt ? real_mount(f->f_path.mnt)->mnt_id : 0;
    unsigned int flags = f->f_flags;
    if (cloexec)
        flags |= O_CLOEXEC;
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%d\nino:\t%lu\n", (long long)f->f_pos, flags, mnt_id,
               file_inode(f)->i_ino);
    // File kinds with more to tell append their own lines. The reference on the file is still held
    // here and dropped only afterwards.
    if (f->f_op && f->f_op->show_fdinfo)
        f->f_op->show_fdinfo(m, f);
    fput(f);
    return 0;
}

int fdinfo_open(inode *i, file *f)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ENOENT;
    bool ok = proc_may_inspect(t);
    put_task_struct(t);
    return ok ? single_open(f, fdinfo_show, i) : -EACCES;
}

const file_ops_table proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = fdinfo_open,
    .release = single_release,
};

// Serves "fd" and "fdinfo" alike: a name exists if it is the number of a descriptor open right
// now. The info flag chooses between a readable record and a link.
dentry *fd_dir_lookup(inode *dir, dentry *d, bool info)
{
    int fd = parse_pid_name(&d->d_name);
    task_struct *t = get_proc_task(dir);
    if (!t)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *ret = (dentry *)ERR_PTR(-ENOENT);
    file *f = fd >= 0 ? task_get_file(t, (unsigned int)fd) : nullptr;
    if (f) {
        // Only the open mode is kept. The inode remembers the number and not the file, so looking
        // at an entry does not hold the process's file open.
        unsigned int fmode = f->f_mode;
        fput(f);
        inode *i = proc_pid_make_inode(dir->i_sb, t, info ? S_IFREG | 0444 : S_IFLNK | 0);
        if (i) {
            PROC_I(i)->fd = (unsigned int)fd;
            if (info) {
                i->i_fop = &proc_fdinfo_file_operations;
            } else {
                // The link's permission bits tell how the file is open
                // (each open direction also gives the search bit); its
                // size is the usual 64.
                i->i_mode = (umode_t)(S_IFLNK | ((fmode & FMODE_READ) ? 0500 : 0) | ((fmode & FMODE_WRITE) ? 0300 : 0));
                // The mode set above shows a descriptor open for reading and writing as 0700, one
                // open only for reading as 0500, and one only for writing as 0300.
                i->i_size = 64;
                i->i_op = &proc_fd_link_inode_operations;
            }
            d_set_d_op(d, &proc_pid_dentry_ops);
            d_add(d, i);
            ret = nullptr;
        } else {
            ret = (dentry *)ERR_PTR(-ENOMEM);
        }
    }
    put_task_struct(t);
    return ret;
}

int fd_dir_readdir(file *f, dir_context *ctx, bool info)
{
    task_struct *t = get_proc_task(file_inode(f));
    if (!t)
        return -ENOENT;
    // A caller without the right gets an empty listing, without even the dot entries, and no
    // error.
    if (!proc_may_inspect(t))
        goto out;
    if (!dir_emit_dots(f, ctx))
        goto out;
    for (;;) {
        // Descriptor n stands at position n + 2. With 0 and 5 open, position 2 finds 0, then
        // position 3 asks from 1 on, finds 5 and moves to 7.
        int fd = task_next_fd(t, (unsigned int)(ctx->pos - 2));
        if (fd < 0)
            break;
        char name[12];
        int len = snprintf(name, sizeof name, "%d", fd);
        ctx->pos = fd + 2;
        if (!ctx->actor(ctx, name, len, ctx->pos, 1, info ? DT_REG : DT_LNK))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(t);
    return 0;
}

dentry *fd_lookup(inode *dir, dentry *d, unsigned int) { return fd_dir_lookup(dir, d, false); }
int fd_readdir(file *f, dir_context *ctx) { return fd_dir_readdir(f, ctx, false); }
dentry *fdinfo_lookup(inode *dir, dentry *d, unsigned int) { return fd_dir_lookup(dir, d, true); }
int fdinfo_readdir(file *f, dir_context *ctx) { return fd_dir_readdir(f, ctx, true); }

// ---- the root's part: processes, "self", "thread-self" ----

const char *self_get_link(dentry *, inode *, delayed_call *done)
{
    // The number depends on who follows the link, so the text is made per call and handed to the
    // delayed call for freeing. Twelve bytes hold the longest int with its sign and terminator.
    char *buf = (char *)kmalloc(12, GFP_KERNEL);
    if (!buf)
        return (const char *)ERR_PTR(-ENOMEM);
    snprintf(buf, 12, "%d", current->tgid);
    done->fn = kfree_fn;
    done->arg = buf;
    return buf;
}

const char *thread_self_get_link(dentry *, inode *, delayed_call *done)
{
    // Two ten-digit numbers, the six characters of "/task/" and the terminator need 27 bytes, so
    // 32 are enough.
    char *buf = (char *)kmalloc(32, GFP_KERNEL);
    if (!buf)
        return (const char *)ERR_PTR(-ENOMEM);
    snprintf(buf, 32, "%d/task/%d", current->tgid, current->pid);
    done->fn = kfree_fn;
    done->arg = buf;
    return buf;
}

const inode_ops_table proc_self_inode_operations = {.get_link = self_get_link};
const inode_ops_table proc_thread_self_inode_operations = {.get_link = thread_self_get_link};

// Whether the caller sees the process at all under the mount's hidepid.
bool pid_visible(proc_fs_info *fsi, task_struct *t, int hide_min)
{
    // The caller states from which hidepid level on its question applies; a mount with a lower
    // level hides nothing. proc_pid_permission asks with the level that closes directories, lookup
    // and listing of the root with the one that hides them. The group test comes before the
    // inspection of the process.
    if (fsi->hide_pid < hide_min)
        return true;
    if (in_pid_group(fsi))
        return true;
    return proc_may_inspect(t);
}

int proc_pid_permission(inode *i, int mask)
{
    task_struct *t = get_proc_task(i);
    if (!t)
        return -ENOENT;
    // The process directory has its own permission function, so the owner refresh that
    // pid_permission does elsewhere is done here too, ahead of the generic check.
    pid_set_owner(i, t);
    bool ok = pid_visible(proc_sb_info(i->i_sb), t, HIDEPID_NO_ACCESS);
    put_task_struct(t);
    return ok ? generic_permission(i, mask) : -EACCES;
}

dentry *proc_root_pid_lookup(inode *dir, dentry *d, unsigned int)
{
    super_block *sb = dir->i_sb;
    proc_fs_info *fsi = proc_sb_info(sb);
    const inode_ops_table *link_ops = nullptr;
    if (d->d_name.len == 4 && !memcmp(d->d_name.name, "self", 4))
        link_ops = &proc_self_inode_operations;
    else if (d->d_name.len == 11 && !memcmp(d->d_name.name, "thread-self", 11))
        link_ops = &proc_thread_self_inode_operations;
    // The two links are the same inode for everyone, as their target is worked out when they are
    // followed. They carry no pid, so they use the dentry operations of ordinary entries and not
    // the ones that refresh an owner.
    if (link_ops) {
        inode *i = proc_new_inode(sb, S_IFLNK | 0777);
        if (!i)
            return (dentry *)ERR_PTR(-ENOMEM);
        i->i_op = link_ops;
        d_set_d_op(d, &proc_misc_dentry_ops);
        d_add(d, i);
        return nullptr;
    }
    int nr = parse_pid_name(&d->d_name);
    struct pid *p = nr > 0 ? get_pid_nr(nr) : nullptr;
    // Asking by PIDTYPE_TGID finds only numbers that name a thread group, so the id of a plain
    // thread has no directory at this level. The task holds its own reference, and the pid's can
    // be dropped at once.
    task_struct *t = p ? get_pid_task(p, PIDTYPE_TGID) : nullptr;
    if (p)
        put_pid(p);
    if (!t)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *ret;
    // A hidden process gives the same answer as a number not in use, so the lookup does not reveal
    // that it exists.
    if (!pid_visible(fsi, t, HIDEPID_INVISIBLE)) {
        ret = (dentry *)ERR_PTR(-ENOENT);
    } else {
        inode *i = pid_dir_inode(sb, t, false);
        if (i) {
            d_set_d_op(d, &proc_pid_dentry_ops);
            d_add(d, i);
            ret = nullptr;
        } else {
            ret = (dentry *)ERR_PTR(-ENOMEM);
        }
    }
    put_task_struct(t);
    return ret;
}

// From `first`: "self", "thread-self", then the thread-group leaders by id
// at first + 2 + tgid.
int proc_root_pid_readdir(file *f, dir_context *ctx, loff_t_k first)
{
    proc_fs_info *fsi = proc_sb_info(file_inode(f)->i_sb);
    if (ctx->pos == first) {
        if (!ctx->actor(ctx, "self", 4, ctx->pos, 1, 10 /* a link */))
            return 0;
        ctx->pos++;
    }
    if (ctx->pos == first + 1) {
        if (!ctx->actor(ctx, "thread-self", 11, ctx->pos, 1, 10 /* a link */))
            return 0;
        ctx->pos++;
    }
    for (;;) {
        int want = (int)(ctx->pos - first - 2);
        task_struct *t = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&init_pid_ns.lock, flags);
        struct pid *p;
        // idr_get_next moves want forward to the id it found. Ids without a thread group, such as
        // those of plain threads, are stepped over by the increment.
        while ((p = (struct pid *)idr_get_next(init_pid_ns.idr, &want)) != nullptr) {
            t = pid_task(p, PIDTYPE_TGID);
            if (t) {
                // The reference keeps the task valid for the visibility test, which is made after
                // the lock is released.
                get_task_struct(t);
                break;
            }
            want++;
        }
        spin_unlock_irqrestore(&init_pid_ns.lock, flags);
        if (!t)
            return 0;
        // With first at 256, "self" is at 256, "thread-self" at 257 and process 1 at 256 + 2 + 1 =
        // 259. Tying the position to the id lets a listing resume properly although processes
        // start and end between reads.
        ctx->pos = first + 2 + want;
        bool visible = pid_visible(fsi, t, HIDEPID_INVISIBLE);
        put_task_struct(t);
        if (visible) {
            char name[12];
            int len = snprintf(name, sizeof name, "%d", want);
            if (!ctx->actor(ctx, name, len, ctx->pos, 1, DT_DIR))
                return 0;
        }
        // The position moves past a hidden process as well; otherwise the loop would find the same
        // one again without end.
        ctx->pos++;
    }
}

// These two adapt the typed reference functions to the void pointers of the hook table, for the
// name space that pid_entry_inode leaves in i_private of "net" inodes.
void hold_net(void *n) { get_net((net *)n); }
void drop_net(void *n) { put_net_async((net *)n); }

// The functions the rest of proc calls into. Besides lookup and listing it offers put_pid, which
// undoes the pid reference stored in an inode.
const proc_pid_hooks pid_hooks = {
    .lookup = proc_root_pid_lookup,
    .readdir = proc_root_pid_readdir,
    .put_pid = put_pid,
    .hold_net = hold_net,
    .drop_net = drop_net,
};

} // namespace

extern "C" {

// Must run before the proc root is used for processes. The table is constant and lives as long as
// the kernel, so storing its address is enough.
void proc_pid_init(void) { proc_pid_hooks_installed = &pid_hooks; }

} // extern "C"
