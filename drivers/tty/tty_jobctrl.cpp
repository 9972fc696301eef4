// Job control on terminals: the controlling terminal of a session, the
// foreground process group, the stops of background readers and writers,
// and the signals of a hang-up and of the secure attention key.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>

#include "tty_internal.h"

#ifndef CAP_SYS_ADMIN
// Ties processes to terminals through signal->tty on the process side and tty->session and
// tty->pgrp on the terminal side. Writes to these links happen under tasklist_lock, and the
// terminal's two fields also need ctrl_lock, taken inside it. A process's link holds a reference
// on the terminal, and the terminal holds references on its two pids, so clearing a link goes with
// a put. Session leaders gain a terminal by open or TIOCSCTTY; TIOCNOTTY, a hang-up or the final
// release undo it. In between, __tty_check_change decides whether a background caller may go on.
#define CAP_SYS_ADMIN 21
#endif

namespace {

kernel_siginfo kernel_info(int sig)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    return info;
}

void kill_pgrp_kernel(struct pid *pgrp, int sig)
{
    kernel_siginfo info = kernel_info(sig);
    kill_pgrp_info(sig, &info, pgrp);
}

// A blocked signal counts as ignored, since sending it would not stop the caller. Signal numbers
// start at 1 and the action table at 0, hence the minus one.
bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].handler == SIG_IGN;
}

// Whether the terminal belongs to a session that still has members (a
// session whose leader and members all exited leaves it free). Under the
// task-list lock.
bool held_by_live_session(tty_struct *tty)
{
    return tty->session && pid_task(tty->session, PIDTYPE_SID) != nullptr;
}

// Under the task-list lock and ctrl_lock.
void set_tty_locked(task_struct *leader, tty_struct *tty)
{
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pid_type(leader, PIDTYPE_PGID));
    tty->session = get_pid(task_pid_type(leader, PIDTYPE_SID));
    tty_struct *old = leader->signal->tty;
    // The new reference is taken before the old one is dropped; if both are the same terminal, its
    // count can't reach zero in between.
    leader->signal->tty = tty_kref_get(tty);
    if (old && old != tty)
        printk(KERN_DEBUG "%s: %s replaced by %s\n", __func__, tty_name(old), tty_name(tty));
    tty_kref_put(old);
}

// Only a session leader without a terminal can acquire one; a repeat call for the terminal it
// already has succeeds without change. A terminal held by a live session is refused with -EPERM
// unless arg is 1 and the caller has CAP_SYS_ADMIN.
int tiocsctty(tty_struct *tty, file *f, int arg)
{
    task_struct *leader = current->group_leader;
    if (leader->signal->leader && leader->signal->tty == tty && tty->session == task_pid_type(leader, PIDTYPE_SID))
        return 0; // already ours
    if (!leader->signal->leader || leader->signal->tty)
        return -EPERM;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    int r = 0;
    if (held_by_live_session(tty)) {
        // Another session's terminal: only the administrator may steal it.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            list_head *head = proc_task_list();
            for (list_head *it = head->next; it != head; it = it->next) {
                task_struct *t = container_of(it, task_struct, tasks);
                // In a steal every process that points at this terminal loses it, whatever its
                // session, and gives back the reference its link held.
                if (t->signal && t->signal->tty == tty) {
                    t->signal->tty = nullptr;
                    tty_kref_put(tty);
                }
            }
        } else {
            r = -EPERM;
        }
    }
    // A file not open for reading needs the capability as well. After a steal this test doesn't
    // refuse, because the same capability was just required.
    if (!r && (f->f_mode & FMODE_READ) == 0 && !capable(CAP_SYS_ADMIN))
        r = -EPERM;
    if (!r) {
        spin_lock(&tty->ctrl_lock);
        set_tty_locked(leader, tty);
        spin_unlock(&tty->ctrl_lock);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

// The terminal must be the caller's controlling one.
bool is_current_tty(tty_struct *tty)
{
    // Both directions must agree: the process points at the terminal and the terminal names the
    // process's session. After a steal or a hang-up the first no longer holds.
    return current->signal->tty == tty && tty->session == task_pid_type(current, PIDTYPE_SID);
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, int *p)
{
    // The ownership test applies only when the call came through the terminal itself; when tty and
    // real_tty differ, the caller may ask without having it as controlling terminal.
    if (tty == real_tty && !is_current_tty(real_tty))
        return -ENOTTY;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    // The number is read under the lock, which keeps the pid from being released meanwhile, and
    // copied to the user after unlocking. No foreground group is reported as 0.
    int nr = real_tty->pgrp ? real_tty->pgrp->nr : 0;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return put_user(nr, p) ? -EFAULT : 0;
}

// A background caller is normally stopped by SIGTTOU in tty_check_change before it gets further;
// one that blocks or ignores the signal may go on and set the group.
int tiocspgrp(tty_struct *tty, tty_struct *real_tty, const int *p)
{
    int r = tty_check_change(real_tty);
    if (r == -EIO)
        return -ENOTTY;
    if (r)
        return r;
    int pgrp_nr;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    if (!is_current_tty(real_tty))
        return -ENOTTY;
    (void)tty;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    struct pid *pgrp = find_vpid(pgrp_nr);
    // No such pid gives -ESRCH. A pid without a member process, or whose member belongs to another
    // session, gives -EPERM, so the foreground group always comes from the terminal's own session
    // at this point.
    r = -ESRCH;
    if (pgrp) {
        task_struct *member = pid_task(pgrp, PIDTYPE_PGID);
        r = -EPERM;
        if (member && task_pid_type(member, PIDTYPE_SID) == real_tty->session) {
            spin_lock(&real_tty->ctrl_lock);
            put_pid(real_tty->pgrp);
            real_tty->pgrp = get_pid(pgrp);
            spin_unlock(&real_tty->ctrl_lock);
            r = 0;
        }
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, int *p)
{
    if (tty == real_tty && !is_current_tty(real_tty))
        return -ENOTTY;
    if (!real_tty->session)
        return -ENOTTY;
    int nr = real_tty->session->nr;
    return put_user(nr, p) ? -EFAULT : 0;
}

// Drops the caller's session from its terminal (TIOCNOTTY by the leader,
// or the leader's exit): the foreground group gets SIGHUP and SIGCONT.
void disassociate_ctty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    struct pid *pgrp = tty->pgrp;
    if (pgrp) {
        // Signals go out while tty->pgrp is still set. SIGCONT follows SIGHUP because a stopped
        // process has to be resumed before it can act on the hang-up.
        kill_pgrp_kernel(pgrp, SIGHUP);
        kill_pgrp_kernel(pgrp, SIGCONT);
    }
    // The comparison in the loop needs this pid, so the terminal's reference to it is dropped only
    // after the walk.
    struct pid *session = tty->session;
    list_head *head = proc_task_list();
    for (list_head *it = head->next; it != head; it = it->next) {
        task_struct *t = container_of(it, task_struct, tasks);
        if (t->signal && t->signal->tty == tty && task_pid_type(t, PIDTYPE_SID) == session) {
            t->signal->tty = nullptr;
            tty_kref_put(tty);
        }
    }
    spin_lock(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = tty->pgrp = nullptr;
    spin_unlock(&tty->ctrl_lock);
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

} // namespace

extern "C" {

// Returns 0 if the caller may go on. With foreground group 100 and a caller in group 200, sig goes
// to the whole of group 200 and the result is -ERESTARTSYS, so the call is retried once the group
// is continued. A terminal that isn't the caller's own, or one without a foreground group, imposes
// no limit.
int __tty_check_change(tty_struct *tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    struct pid *pgrp = task_pid_type(current, PIDTYPE_PGID);
    struct pid *tty_pgrp = tty->pgrp;
    int r = 0;
    if (tty_pgrp && pgrp != tty_pgrp) {
        if (is_ignored(sig)) {
            // Ignoring SIGTTIN turns the read into an error, whereas ignoring SIGTTOU lets the
            // operation through with 0.
            if (sig == SIGTTIN)
                r = -EIO;
        } else if (is_pgrp_orphaned(pgrp)) {
            // An orphaned group has no parent in its session left to continue it, so it gets an
            // error and is not stopped.
            r = -EIO;
        } else {
            kill_pgrp_kernel(pgrp, sig);
            r = -ERESTARTSYS;
        }
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

void tty_signal_pgrp(tty_struct *tty, int sig)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    struct pid *pgrp = tty->pgrp;
    if (pgrp)
        kill_pgrp_kernel(pgrp, sig);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    // After the unlock pgrp is only tested for null; it must not be dereferenced here, as the
    // reference belongs to the terminal.
    if (!pgrp && sig != 28)
        printk(KERN_DEBUG "%s %s: sig=%d, tty->pgrp == NULL!\n", tty->driver->driver_name, tty_name(tty), sig);
}

tty_struct *get_current_tty(void)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    // Taking the reference under the lock stops the link from being cleared between reading the
    // pointer and counting it. The caller owns the reference and must put it.
    tty_struct *tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return tty;
}

// Detaches this one process only; the terminal keeps its session and foreground group. The
// reference is dropped after the unlock.
void proc_clear_tty(task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    tty_struct *tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    tty_kref_put(tty);
}

// Opening a terminal may make it the controlling one, but nothing is reported if it doesn't.
// Unlike TIOCSCTTY this never takes a terminal from a live session.
void tty_open_proc_set_tty(file *f, tty_struct *tty)
{
    (void)f;
    task_struct *leader = current->group_leader;
    if (!leader->signal->leader || leader->signal->tty)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    if (!held_by_live_session(tty)) {
        spin_lock(&tty->ctrl_lock);
        set_tty_locked(leader, tty);
        spin_unlock(&tty->ctrl_lock);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

// A hang-up: the sessions that have the terminal lose it; their leaders
// get SIGHUP and SIGCONT (the foreground group too).
int tty_signal_session_leader(tty_struct *tty, int exit_session)
{
    (void)exit_session;
    int refs = 0;
    int leader_nr = 0;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    if (tty->session) {
        list_head *head = proc_task_list();
        for (list_head *it = head->next; it != head; it = it->next) {
            task_struct *t = container_of(it, task_struct, tasks);
            if (!t->signal || t->signal->tty != tty)
                continue;
            if (t->signal->leader && task_pid_type(t, PIDTYPE_SID) == tty->session && thread_group_leader(t)) {
                kernel_siginfo info = kernel_info(SIGHUP);
                group_send_sig_info(SIGHUP, &info, t, PIDTYPE_TGID);
                info = kernel_info(SIGCONT);
                group_send_sig_info(SIGCONT, &info, t, PIDTYPE_TGID);
                leader_nr = t->pid;
            }
            // Every process with this terminal is detached, not just the leader. The references
            // are counted here and put after the lock is released.
            t->signal->tty = nullptr;
            refs++;
        }
        if (tty->pgrp)
            kill_pgrp_kernel(tty->pgrp, SIGHUP);
    }
    spin_lock(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = tty->pgrp = nullptr;
    spin_unlock(&tty->ctrl_lock);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    while (refs--)
        tty_kref_put(tty);
    return leader_nr;
}

// The terminal is freed: nobody keeps it as controlling terminal.
void tty_jobctrl_release(tty_struct *tty)
{
    tty_signal_session_leader(tty, 0);
}

int tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *f, unsigned int cmd, unsigned long arg)
{
    void *p = (void *)arg;
    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        // A leader takes the terminal away from its whole session; another process gives up only
        // its own link.
        if (current->signal->leader)
            disassociate_ctty(tty);
        else
            proc_clear_tty(current);
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, f, (int)arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, (int *)p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, (const int *)p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, (int *)p);
    }
    return -ENOIOCTLCMD;
}

// The secure attention key: every process whose controlling terminal this
// is, or that holds it open, is killed.
void do_SAK(tty_struct *tty)
{
    if (!tty)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_head *head = proc_task_list();
    for (list_head *it = head->next; it != head; it = it->next) {
        task_struct *t = container_of(it, task_struct, tasks);
        // One signal per thread group is enough, so other threads are skipped. The init process
        // and tasks without a user address space are spared.
        if (!t->signal || !thread_group_leader(t) || is_global_init(t) || !t->mm)
            continue;
        if (t->signal->tty == tty) {
            printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by controlling tty\n", tty->driver->driver_name,
                   tty_name(tty), t->pid, t->comm);
            kernel_siginfo info = kernel_info(SIGKILL);
            group_send_sig_info(SIGKILL, &info, t, PIDTYPE_TGID);
            continue;
        }
        if (!t->files)
            continue;
        spin_lock(&t->files->file_lock);
        fdtable *fdt = t->files->fdt;
        for (unsigned int fd = 0; fd < fdt->max_fds; fd++) {
            file *fl = fdt->fd[fd];
            // file_tty is asked only once the operations show the file to be a terminal or a
            // hung-up one, as other files don't carry a terminal behind them.
            if (fl && (fl->f_op == &tty_fops || tty_hung_up_p(fl)) && file_tty(fl) == tty) {
                printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by fd#%d\n", tty->driver->driver_name,
                       tty_name(tty), t->pid, t->comm, fd);
                kernel_siginfo info = kernel_info(SIGKILL);
                group_send_sig_info(SIGKILL, &info, t, PIDTYPE_TGID);
                // SIGKILL has been sent to the whole process, so its other descriptors don't
                // matter; the break still passes the unlock below.
                break;
            }
        }
        spin_unlock(&t->files->file_lock);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

} // extern "C"
