// Signals: sending (with the permission rules and the default actions that
// take effect at once), queueing per thread and per group, stop and
// continue of a thread group, the parent's notifications, dequeueing for
// delivery, and the signal system calls.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/exit_status.h>
#include <kavro/fsnotify.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/coredump.h>
#include <kavro/dumpable.h>
#include <kavro/ptrace.h>
#include <kavro/signalfd.h>
#include <kavro/slab.h>
#include <kavro/softirq_hooks.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

// Moves signals from sender to receiver under the receiver's siglock. The senders end in
// send_signal_locked, which lets prepare_signal apply stop and continue effects, queues the signal
// for one thread or for the group, and has complete_signal pick and wake a thread. That thread
// collects its signals in get_signal_to_deliver, which returns those with a handler and carries
// out the default actions itself. The sigpending word of a thread caches whether there is anything
// to do and is recomputed when masks or queues change. Where both locks are needed, tasklist_lock
// is taken before siglock.
extern "C" list_head *proc_task_list(void);

namespace {

// Signals count from 1 and the table from 0, so sig must be at least 1.
k_sigaction *sigact(task_struct *t, int sig) { return &t->sighand->action[sig - 1]; }

bool sig_handler_ignored(unsigned long handler, int sig)
{
    // Either an explicit SIG_IGN, or the default handler of a signal whose default is to do
    // nothing.
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Whether the signal would be dropped by `t` at once.
bool sig_task_ignored(task_struct *t, int sig, bool force)
{
    // force comes from force_sig_info alone; the other senders pass false, so their signals are
    // dropped by an unkillable process that has no handler for them.
    unsigned long handler = sigact(t, sig)->handler;
    // A name space's init gets only the signals it handles.
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct *t, int sig, bool force)
{
    // A blocked signal stays pending: the handler may change meanwhile.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    // A tracer sees every signal but SIGKILL, ignored ones too.
    if ((t->ptrace & PT_PTRACED) && sig != SIGKILL)
        return false;
    // real_blocked, tested above, matters while do_sigtimedwait sleeps: the awaited signals are
    // out of blocked then, yet one that is ignored by default must still be queued for the waiter.
    return sig_task_ignored(t, sig, force);
}

// Drops the signals in mask from one queue, both the pending bits and the queued records. If a
// real-time signal is queued several times, all its records go. siglock must be held.
void flush_sigqueue_mask(sigset_k mask, sigpending *s)
{
    if (!(s->signal & mask))
        return;
    s->signal &= ~mask;
    list_head *it = s->list.next;
    while (it != &s->list) {
        sigqueue *q = container_of(it, sigqueue, list);
        // Moves on before the current entry may be freed.
        it = it->next;
        if (mask & sigmask(q->info.si_signo)) {
            list_del(&q->list);
            kfree(q);
        }
    }
}

bool has_pending(const sigpending *s, sigset_k blocked) { return s->signal & ~blocked; }

// Stop and continue act at once, whatever the handler.
bool prepare_signal(int sig, task_struct *p, bool force)
{
    // Applies the side effects of stop and continue signals, then says whether the signal is to be
    // queued. The effects come even if the answer is no, so an ignored SIGCONT still resumes the
    // group.
    signal_struct *sig_s = p->signal;
    // A group already on its way out takes nothing but SIGKILL.
    if (sig_s->flags & SIGNAL_GROUP_EXIT)
        return sig == SIGKILL;
    if (sig_kernel_stop(sig)) {
        // A stop signal and SIGCONT cancel each other: the later one removes the earlier from the
        // shared queue and from each thread's own, so the two are not pending side by side.
        task_struct *t = p;
        do {
            flush_sigqueue_mask(sigmask(SIGCONT), &t->pending);
            t = next_thread(t);
        } while (t != p);
        flush_sigqueue_mask(sigmask(SIGCONT), &sig_s->shared_pending);
    } else if (sig == SIGCONT) {
        sigset_k stops = SIG_KERNEL_STOP_MASK;
        flush_sigqueue_mask(stops, &sig_s->shared_pending);
        task_struct *t = p;
        do {
            flush_sigqueue_mask(stops, &t->pending);
            // Threads that have not stopped yet lose the request; those that have are woken.
            t->jobctl &= ~(JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME);
            wake_up_state(t, __TASK_STOPPED);
            ptrace_listen_wake(t);
            t = next_thread(t);
        } while (t != p);
        // Only a completed stop can be reported as continued. The CLD flag leaves it to
        // get_signal_to_deliver to tell the parent, as the sender holds the siglock here.
        if (sig_s->flags & SIGNAL_STOP_STOPPED) {
            sig_s->flags = SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED;
        } else if (sig_s->group_stop_count) {
            sig_s->flags = SIGNAL_CLD_STOPPED;
        }
        sig_s->group_stop_count = 0;
    }
    return !sig_ignored(p, sig, force);
}

// Whether p is a good thread to wake for sig. A stopped thread will do for SIGKILL only, and a
// thread on another CPU that already has signals pending is passed over in favour of a less busy
// one.
bool wants_signal(int sig, task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_state(p) & __TASK_STOPPED)
        return false;
    return task_cpu(p) == smp_processor_id() || !signal_pending(p);
}

// Whether sig ends the process by default. Stop signals, SIGCONT and those ignored by default do
// not, and for an unkillable process only SIGKILL counts.
bool sig_fatal(task_struct *p, int sig)
{
    unsigned long h = sigact(p, sig)->handler;
    return sig == SIGKILL ||
           (h == SIG_DFL && !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig != SIGCONT &&
            !(p->signal->flags & SIGNAL_UNKILLABLE));
}

// Picks a thread for a signal that was just queued and wakes it. If none is willing, the signal
// stays pending, and recalc_sigpending_tsk brings it up once a thread unblocks it.
void complete_signal(int sig, task_struct *p, pid_type type)
{
    signal_struct *signal = p->signal;
    task_struct *t;
    if (wants_signal(sig, p))
        t = p;
    else if (type == PIDTYPE_PID || thread_group_empty(p))
        return; // the thread will find it when it unblocks
    else {
        // The search starts at the thread chosen last time and goes round the group once.
        // Remembering the choice saves the next search from starting at threads that refused.
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }
    // A fatal signal takes the whole group down at once (unless a tracer
    // is to see it first).
    if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) && !sigismember(&t->real_blocked, sig) &&
        (sig == SIGKILL || (!sigismember(&t->blocked, sig) && !(t->ptrace & PT_PTRACED)))) {
        // Signals that dump core are left to the woken thread, which makes the dump in
        // get_signal_to_deliver before the group ends.
        if (!sig_kernel_coredump(sig)) {
            signal->flags = SIGNAL_GROUP_EXIT;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            t = p;
            do {
                t->jobctl &= ~JOBCTL_STOP_PENDING;
                // Only the bit is set, without a queued record. Together with SIGNAL_GROUP_EXIT it
                // sends each thread to do_group_exit in get_signal_to_deliver.
                sigaddset(&t->pending.signal, SIGKILL);
                signal_wake_up(t, true);
                t = next_thread(t);
            } while (t != p);
            return;
        }
    }
    signal_wake_up(t, sig == SIGKILL);
}

// Called with the handler lock held.
int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, pid_type type, bool force)
{
    // A dropped signal returns 0 as well: to the sender it counts as sent.
    if (!prepare_signal(sig, t, force))
        return 0;
    // PIDTYPE_PID means this thread only; with the other types the signal goes to the shared
    // queue, from which any thread of the group may take it.
    sigpending *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
    // A standard signal is pending once at most.
    if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
        return 0;
    // SIGKILL gets no record, as its bit alone is acted on.
    if (sig != SIGKILL) {
        // A spinlock is held, so the allocation must not sleep.
        sigqueue *q = (sigqueue *)kzalloc(sizeof *q, GFP_ATOMIC);
        if (q) {
            // A null info stands for a plain kill by the current process.
            if (info)
                q->info = *info;
            else {
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                q->info.proc.pid = current->tgid;
                q->info.proc.uid = current_uid();
            }
            // collect_signal and flush_sigqueue_mask find records by this number, so it must agree
            // with the bit set below.
            q->info.si_signo = sig;
            list_add_tail(&q->list, &pending->list);
        } else if (sig >= SIGRTMIN && info && info->si_code != SI_USER) {
            // A queued real-time signal must not be lost silently.
            return -EAGAIN;
        }
    }
    // Without memory for a record, other signals are still sent as a bare bit, for which
    // collect_signal later makes up a plain record.
    sigaddset(&pending->signal, sig);
    signalfd_notify(t, sig);
    complete_signal(sig, t, type);
    return 0;
}

// Codes above 0, such as SI_KERNEL or the CLD codes, mark the kernel's own signals. A null info,
// SI_USER and the negative codes count as sent by a user and lead to the permission check.
bool si_fromuser(const kernel_siginfo *info) { return !info || info->si_code <= 0 || info->si_code == SI_USER; }

// Signal 0 passes the number check, so a caller can use it to ask whether it may signal t. The
// tests run from cheap to costly, and the first that applies decides.
int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t)
{
    if (!valid_signal((unsigned long)sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (t->signal == current->signal)
        return 0;
    if (kill_ok_by_cred(t) || capable(CAP_KILL))
        return 0;
    // SIGCONT within the session.
    if (sig == SIGCONT && task_pid_type(current, PIDTYPE_SID) == task_pid_type(t, PIDTYPE_SID))
        return 0;
    return -EPERM;
}

// Takes the first record of sig out of the queue. The pending bit is cleared only if no second
// record waits: with two copies of a real-time signal queued, the first call leaves the bit set
// and the second clears it.
int collect_signal(int sig, sigpending *list, kernel_siginfo *info)
{
    sigqueue *first = nullptr;
    bool more = false;
    for (list_head *it = list->list.next; it != &list->list; it = it->next) {
        sigqueue *q = container_of(it, sigqueue, list);
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    if (!more)
        sigdelset(&list->signal, sig);
    if (first) {
        list_del(&first->list);
        *info = first->info;
        kfree(first);
    } else {
        // The bit was set without a record, so a plain one with zero fields is made up.
        memset(info, 0, sizeof *info);
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
    return sig;
}

int next_signal(sigpending *pending, const sigset_k *mask)
{
    // mask names the signals to leave alone, not those wanted.
    sigset_k x = pending->signal & ~*mask;
    if (!x)
        return 0;
    // Synchronous faults first.
    if (x & SYNCHRONOUS_MASK)
        x &= SYNCHRONOUS_MASK;
    // Bit n stands for signal n + 1, and the lowest number wins: with bits 9 and 13 set the result
    // is 10. The builtin is undefined for 0, which was ruled out above.
    return __builtin_ctzll(x) + 1;
}

} // namespace

extern "C" {

bool kill_ok_by_cred(task_struct *t)
{
    // The sender's effective or real uid has to match the target's saved or real uid. The target's
    // effective uid plays no part.
    const cred *c = current_cred(), *tc = t->real_cred;
    return c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid;
}

void signal_wake_up(task_struct *t, bool fatal)
{
    // Bit 0 says that something is pending, bit 1 that it is fatal. A fatal wake also reaches
    // stopped tasks and killable sleeps, which an ordinary signal leaves alone.
    __atomic_or_fetch(&t->sigpending, fatal ? 3ul : 1ul, __ATOMIC_RELEASE);
    set_tsk_sigpending_flag(t, true);
    unsigned int state = TASK_INTERRUPTIBLE;
    if (fatal)
        state |= TASK_WAKEKILL | __TASK_STOPPED;
    // A task running on another CPU is interrupted there, so that it takes
    // the signal on its way back to user space rather than at its next tick.
    if (!wake_up_state(t, state))
        kick_process(t);
}

// Rebuilds the cached state from both queues, the stop and trap requests and the group exit, and
// clears it if none applies. It is needed after a change to blocked or to a queue; otherwise the
// thread could overlook a signal or have its sleeps cut short for nothing.
void recalc_sigpending_tsk(task_struct *t)
{
    if ((t->jobctl & JOBCTL_STOP_PENDING) || ptrace_trap_pending(t) || has_pending(&t->pending, t->blocked) ||
        has_pending(&t->signal->shared_pending, t->blocked) || (t->signal->flags & SIGNAL_GROUP_EXIT)) {
        // SIGKILL is looked for in the thread's own set, where complete_signal and
        // zap_other_threads put it for each thread.
        bool fatal = sigismember(&t->pending.signal, SIGKILL);
        __atomic_or_fetch(&t->sigpending, fatal ? 3ul : 1ul, __ATOMIC_RELEASE);
        set_tsk_sigpending_flag(t, true);
        return;
    }
    __atomic_store_n(&t->sigpending, 0ul, __ATOMIC_RELEASE);
    set_tsk_sigpending_flag(t, false);
}

void recalc_sigpending(void) { recalc_sigpending_tsk(current); }

// For the tracing code, which queues with the receiver's siglock held.
int send_signal_siglock_held(int sig, kernel_siginfo *info, task_struct *t, pid_type type)
{
    return send_signal_locked(sig, info, t, type, false);
}

int send_sig_info(int sig, kernel_siginfo *info, task_struct *p)
{
    // Signal 0 succeeds without sending anything, and no permission is checked on this path.
    if (!valid_signal((unsigned long)sig) || !sig)
        return sig ? -EINVAL : 0;
    unsigned long flags;
    if (!p->sighand)
        return -ESRCH;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    int r = send_signal_locked(sig, info, p, PIDTYPE_PID, false);
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    return r;
}

int send_sig(int sig, task_struct *p, int priv)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    // priv picks the origin that the receiver is told: the kernel, or a kill by the current
    // process with its pid and uid.
    info.si_code = priv ? SI_KERNEL : SI_USER;
    if (!priv) {
        info.proc.pid = current->tgid;
        info.proc.uid = current_uid();
    }
    return send_sig_info(sig, &info, p);
}

int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, pid_type type)
{
    int r = check_kill_permission(sig, info, p);
    // For signal 0 the permission result is the whole answer.
    if (r || !sig)
        return r;
    unsigned long flags;
    if (!p->sighand)
        return -ESRCH;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    r = send_signal_locked(sig, info, p, type, false);
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    return r;
}

int kill_pgrp_info(int sig, kernel_siginfo *info, struct pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    int retval = -ESRCH;
    bool success = false;
    task_struct *p;
    // One success is enough for 0. Otherwise the error of the last member is returned, and an
    // empty group keeps -ESRCH.
    list_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
    {
        int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pid_info(int sig, kernel_siginfo *info, struct pid *pid)
{
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p)
        return -ESRCH;
    return group_send_sig_info(sig, info, p, PIDTYPE_TGID);
}

static int kill_something_info(int sig, kernel_siginfo *info, int pid)
{
    unsigned long flags;
    int ret;
    spin_lock_irqsave(&tasklist_lock, flags);
    // 12 names process 12, -12 names process group 12, 0 is the caller's own group, and -1 goes to
    // everybody.
    if (pid > 0) {
        ret = kill_pid_info(sig, info, find_vpid(pid));
    } else if (pid != -1) {
        ret = kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pid_type(current, PIDTYPE_PGID));
    } else {
        // Everybody but init, kernel threads and the caller's own group.
        int count = 0;
        ret = 0;
        list_head *head = proc_task_list();
        for (list_head *it = head->next; it != head; it = it->next) {
            task_struct *t = container_of(it, task_struct, tasks);
            if (!t->pid || !thread_group_leader(t) || is_global_init(t) || t->signal == current->signal ||
                (t->flags & PF_KTHREAD))
                continue;
            int err = group_send_sig_info(sig, info, t, PIDTYPE_MAX);
            count++;
            // A process that the caller may not signal does not spoil the result: -EPERM is passed
            // over, and -ESRCH is left for a round that met no process at all.
            if (err != -EPERM)
                ret = err;
        }
        ret = count ? ret : -ESRCH;
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return ret;
}

int force_sig_info(kernel_siginfo *info)
{
    // Sends the current task a signal that it cannot dodge. If it is blocked or ignored, the
    // default action comes back and the signal is unblocked; otherwise a thread that faulted would
    // return to the same instruction and fault again.
    task_struct *t = current;
    int sig = info->si_signo;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    k_sigaction *ka = sigact(t, sig);
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ka->handler == SIG_IGN) {
        ka->handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_tsk(t);
        }
    }
    // A fault kills even an init that did not handle it.
    if (ka->handler == SIG_DFL)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int r = send_signal_locked(sig, info, t, PIDTYPE_PID, true);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return r;
}

void force_sig(int sig)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_code = SI_KERNEL;
    force_sig_info(&info);
}

void force_sig_fault(int sig, int code, void __user *addr)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_code = code;
    info.fault.addr = (u32)(uintptr_t)addr;
    force_sig_info(&info);
}

// Tells the parent that `tsk` ended; true when nobody will wait for it
// (the parent ignores SIGCHLD or asked for no zombies). Task-list lock held.
bool do_notify_parent(task_struct *tsk, int sig)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.proc.pid = tsk->tgid;
    info.proc.uid = tsk->real_cred ? tsk->real_cred->uid : 0;
    // The group's code wins over the thread's. Both are laid out as a wait status: 0x300 is exit
    // code 3 and gives CLD_EXITED, while 0x8b is signal 11 with the core bit 0x80 and gives
    // CLD_DUMPED.
    int status = tsk->signal->group_exit_code ? tsk->signal->group_exit_code : tsk->exit_code;
    if (status & 0x7f) {
        info.si_code = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
        info.proc.status = status & 0x7f;
    } else {
        info.si_code = CLD_EXITED;
        info.proc.status = (status >> 8) & 0xff;
    }
    task_struct *parent = tsk->parent;
    sighand_struct *psh = parent->sighand;
    bool autoreap = false;
    unsigned long flags;
    spin_lock_irqsave(&psh->siglock, flags);
    k_sigaction *ka = &psh->action[SIGCHLD - 1];
    // SA_NOCLDWAIT still lets the signal through, whereas SIG_IGN suppresses it by turning sig
    // into 0.
    if (ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT)) {
        autoreap = true;
        if (ka->handler == SIG_IGN)
            sig = 0;
    }
    if (sig > 0 && valid_signal((unsigned long)sig))
        send_signal_locked(sig, &info, parent, PIDTYPE_TGID, false);
    spin_unlock_irqrestore(&psh->siglock, flags);
    // Waiters are woken even if no signal was sent, since a parent may wait without a handler.
    wake_up_all(&parent->signal->wait_chldexit);
    // Its pidfds become readable.
    if (tsk->thread_pid)
        wake_up_all(&tsk->thread_pid->wait_pidfd);
    return autoreap;
}

void do_notify_parent_cldstop(task_struct *tsk, bool, int why)
{
    // The news is about the group, so it goes to the real parent of the leader, whichever thread
    // calls. This takes the parent's siglock; callers drop their own first and hold tasklist_lock.
    task_struct *leader = tsk->group_leader;
    task_struct *parent = leader->real_parent;
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGCHLD;
    info.si_code = why;
    info.proc.pid = leader->tgid;
    info.proc.uid = tsk->real_cred->uid;
    // For a stop this is the signal that do_signal_stop stored in jobctl.
    info.proc.status = why == CLD_CONTINUED ? SIGCONT : (int)(tsk->jobctl & JOBCTL_STOP_SIGMASK);
    sighand_struct *psh = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psh->siglock, flags);
    k_sigaction *ka = &psh->action[SIGCHLD - 1];
    if (ka->handler != SIG_IGN && !(ka->flags & SA_NOCLDSTOP))
        send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID, false);
    spin_unlock_irqrestore(&psh->siglock, flags);
    wake_up_all(&parent->signal->wait_chldexit);
}

// Takes the next signal that is not in mask, from the thread's own queue before the shared one.
// info is filled in only if there is a signal. siglock must be held, as both queues and the cached
// state change.
int dequeue_signal(task_struct *t, const sigset_k *mask, kernel_siginfo *info)
{
    int sig = next_signal(&t->pending, mask);
    if (sig)
        collect_signal(sig, &t->pending, info);
    else {
        sig = next_signal(&t->signal->shared_pending, mask);
        if (sig)
            collect_signal(sig, &t->signal->shared_pending, info);
    }
    recalc_sigpending_tsk(t);
    return sig;
}

void flush_signals(task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    flush_sigqueue_mask(~0ull, &t->pending);
    // The shared queue belongs to the group, so the other threads lose these signals too.
    flush_sigqueue_mask(~0ull, &t->signal->shared_pending);
    recalc_sigpending_tsk(t);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void flush_signal_handlers(task_struct *t, int force_default)
{
    for (auto &ka : t->sighand->action) {
        // Without force_default an ignored signal stays ignored, while flags, restorer and mask
        // are reset in either case.
        if (force_default || ka.handler != SIG_IGN)
            ka.handler = SIG_DFL;
        ka.flags = 0;
        ka.restorer = 0;
        ka.mask = 0;
    }
}

void ignore_signals(task_struct *t)
{
    for (auto &ka : t->sighand->action)
        ka.handler = SIG_IGN;
    flush_signals(t);
}

// Marks the other threads of the group for death, leaving out p and those that have already ended.
// siglock must be held, and setting SIGNAL_GROUP_EXIT is left to the caller.
void zap_other_threads(task_struct *p)
{
    p->signal->group_stop_count = 0;
    for (task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
        t->jobctl &= ~JOBCTL_STOP_PENDING;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
}

void exit_signals(task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    // Set under the siglock, so that wants_signal and do_signal_stop, which run under it, see the
    // flag and pass over a thread that is leaving.
    tsk->flags |= PF_EXITING;
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void set_current_blocked(const sigset_k *newset)
{
    task_struct *t = current;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    // The signals that only the kernel handles cannot be blocked, whatever the caller asks for.
    t->blocked = *newset & ~SIG_KERNEL_ONLY_MASK;
    // A signal that was pending and has just been unblocked must show at once.
    recalc_sigpending_tsk(t);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Installs a mask for the length of one system call. The old mask waits in saved_sigmask until
// restore_saved_sigmask_unless brings it back. A null umask changes nothing and returns 0.
int set_user_sigmask(const void __user *umask, unsigned long sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset_k))
        return -EINVAL;
    sigset_k set;
    if (copy_from_user(&set, umask, sizeof set))
        return -EFAULT;
    task_struct *t = current;
    t->saved_sigmask = t->blocked;
    set_current_blocked(&set);
    t->restore_sigmask = true;
    return 0;
}

void restore_saved_sigmask_unless(bool interrupted)
{
    task_struct *t = current;
    // After an interruption the temporary mask stays, with restore_sigmask still set; putting the
    // old mask back here could block the very signal that ended the wait before it is delivered.
    if (interrupted || !t->restore_sigmask)
        return;
    t->restore_sigmask = false;
    sigset_k old = t->saved_sigmask;
    set_current_blocked(&old);
}

// The group stop: each thread stops; the last one tells the parent.
static void do_signal_stop(int signr)
{
    // The first thread to arrive marks and counts the others but not itself. With three threads
    // the count starts at 2, the second thread makes it 1, and the third makes it 0 and notifies.
    // A single thread finds 0 at once.
    task_struct *t = current;
    signal_struct *sig = t->signal;
    sighand_struct *sh = t->sighand;
    // sh->siglock held, irqs off.
    if (!(t->jobctl & JOBCTL_STOP_PENDING)) {
        sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        for (task_struct *o = next_thread(t); o != t; o = next_thread(o)) {
            // A thread that is leaving would not come here to count itself off.
            if (o->exit_state || (o->flags & PF_EXITING))
                continue;
            o->jobctl = (o->jobctl & ~JOBCTL_STOP_SIGMASK) | JOBCTL_STOP_PENDING | (unsigned)signr;
            sig->group_stop_count++;
            signal_wake_up(o, false);
        }
        t->jobctl = (t->jobctl & ~JOBCTL_STOP_SIGMASK) | (unsigned)signr;
    } else {
        t->jobctl &= ~JOBCTL_STOP_PENDING;
        if (sig->group_stop_count)
            sig->group_stop_count--;
    }
    bool notify = sig->group_stop_count == 0;
    if (notify) {
        sig->flags = SIGNAL_STOP_STOPPED | SIGNAL_CLD_STOPPED;
    }
    bool traced = t->ptrace & PT_PTRACED;
    // The state is set before the lock goes. A SIGCONT sent right afterwards then finds the task
    // stopped and wakes it, so that schedule does not sleep through it.
    if (!traced)
        __set_current_state(TASK_WAKEKILL | __TASK_STOPPED);
    // Released before tasklist_lock is taken, because the kill paths take tasklist_lock first and
    // siglock second.
    spin_unlock_irq(&sh->siglock);
    if (notify) {
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        do_notify_parent_cldstop(t, false, CLD_STOPPED);
        spin_unlock_irqrestore(&tasklist_lock, flags);
    }
    if (traced) {
        // A traced task stops for its tracer instead, which resumes it.
        spin_lock_irq(&sh->siglock);
        ptrace_group_stop(signr);
        return;
    }
    schedule();
    // The loop in get_signal_to_deliver goes on under the lock.
    spin_lock_irq(&sh->siglock);
}

// The next signal to deliver to a handler (0: none, the caller goes back
// to user space); default actions happen here.
int get_signal_to_deliver(kernel_siginfo *info, k_sigaction *ka_out)
{
    // Loops until a signal with a handler turns up or nothing is left. Each round starts from the
    // top, because a stop, a trap or a notification releases the lock, and a group exit may have
    // begun meanwhile.
    task_struct *t = current;
    sighand_struct *sh = t->sighand;
    signal_struct *sig = t->signal;
    spin_lock_irq(&sh->siglock);
    for (;;) {
        // The parent hears of a stop or continue that happened.
        if (sig->flags & SIGNAL_CLD_MASK) {
            int why = (sig->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
            // Cleared under the lock, so that one thread alone reports the continue.
            sig->flags &= ~SIGNAL_CLD_MASK;
            if (why == CLD_CONTINUED) {
                spin_unlock_irq(&sh->siglock);
                unsigned long flags;
                spin_lock_irqsave(&tasklist_lock, flags);
                do_notify_parent_cldstop(t, false, why);
                spin_unlock_irqrestore(&tasklist_lock, flags);
                spin_lock_irq(&sh->siglock);
            } else {
                sig->flags |= SIGNAL_CLD_STOPPED;
            }
        }
        // Another thread runs a new program: this one just ends.
        if (sig->group_exec_task && sig->group_exec_task != t && sigismember(&t->pending.signal, SIGKILL)) {
            sigdelset(&t->pending.signal, SIGKILL);
            spin_unlock_irq(&sh->siglock);
            // Ends this thread alone, unlike do_group_exit below, because the process lives on in
            // the thread that runs the new program.
            do_exit(SIGKILL);
        }
        if ((sig->flags & SIGNAL_GROUP_EXIT) && sigismember(&t->pending.signal, SIGKILL)) {
            sigdelset(&t->pending.signal, SIGKILL);
            spin_unlock_irq(&sh->siglock);
            do_group_exit(sig->group_exit_code);
        }
        if (t->jobctl & JOBCTL_STOP_PENDING) {
            // Another thread began a group stop and marked this one.
            do_signal_stop((int)(t->jobctl & JOBCTL_STOP_SIGMASK));
            continue;
        }
        // A tracer asked for a stop (INTERRUPT, a seized new child).
        if (ptrace_trap_pending(t)) {
            ptrace_do_trap();
            continue;
        }
        int signr = dequeue_signal(t, &t->blocked, info);
        if (!signr)
            break;
        // A traced task stops first; the tracer says what is delivered.
        if ((t->ptrace & PT_PTRACED) && signr != SIGKILL) {
            // The tracer may swap the signal for another or suppress it with 0, so the handler is
            // looked up only afterwards.
            signr = ptrace_signal(signr, info);
            if (!signr)
                continue;
        }
        k_sigaction *ka = &sh->action[signr - 1];
        if (ka->handler == SIG_IGN)
            continue;
        if (ka->handler != SIG_DFL) {
            *ka_out = *ka;
            // Reset under the same lock, so a second signal of this kind already meets the default
            // action. ka_out has kept the handler for this one.
            if (ka->flags & SA_RESETHAND)
                ka->handler = SIG_DFL;
            spin_unlock_irq(&sh->siglock);
            return signr;
        }
        if (sig_kernel_ignore(signr))
            continue;
        // Checked again here, because a signal that was blocked when it was sent went past the
        // test in sig_task_ignored.
        if ((sig->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            do_signal_stop(signr);
            continue;
        }
        spin_unlock_irq(&sh->siglock);
        bool core = false;
        if (sig_kernel_coredump(signr)) {
            // The other threads go first, so the dump sees memory no one
            // changes; the status tells of the core only once it is made.
            spin_lock_irq(&sh->siglock);
            // Only the first thread dumps. Another one that gets here with a fatal signal of its
            // own finds the flag set and goes on to the exit below.
            bool first = !(sig->flags & SIGNAL_GROUP_EXIT);
            if (first) {
                // A status without the core flag for the time being; it is replaced after the
                // dump.
                sig->group_exit_code = status_signaled(signr, false);
                sig->flags = SIGNAL_GROUP_EXIT;
                zap_other_threads(t);
            }
            spin_unlock_irq(&sh->siglock);
            if (first) {
                // Waits until this is the only live thread, looking again after each tick. A fatal
                // signal for this thread ends the wait early.
                while (__atomic_load_n(&sig->live, __ATOMIC_ACQUIRE) > 1 && !fatal_signal_pending(t))
                    schedule_timeout_killable(1);
                core = do_coredump(signr, task_pt_regs(t));
                spin_lock_irq(&sh->siglock);
                sig->group_exit_code = status_signaled(signr, core);
                spin_unlock_irq(&sh->siglock);
            }
        }
        // The core path has set all this already, so this is for the signals that simply end the
        // process.
        if (!(sig->flags & SIGNAL_GROUP_EXIT)) {
            spin_lock_irq(&sh->siglock);
            sig->group_exit_code = status_signaled(signr, core);
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(t);
            spin_unlock_irq(&sh->siglock);
        }
        do_group_exit(status_signaled(signr, core));
    }
    spin_unlock_irq(&sh->siglock);
    return 0;
}

} // extern "C"

// The signal system calls.
namespace {

// The layout that user programs pass, in 32-bit words whatever the width of the kernel's own
// fields.
struct user_sigaction {
    u32 handler, flags, restorer;
    u32 mask[2];
};
// The older layout has the mask in second place and room for the first 32 signals only.
struct old_user_sigaction {
    u32 handler, mask, flags, restorer;
};

int do_sigaction(int sig, const k_sigaction *act, k_sigaction *oact)
{
    task_struct *t = current;
    // The signals that only the kernel handles can be asked about but not changed, hence the test
    // of act.
    if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    sighand_struct *sh = t->sighand;
    spin_lock_irq(&sh->siglock);
    k_sigaction *k = &sh->action[sig - 1];
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        k->mask &= ~SIG_KERNEL_ONLY_MASK;
        // Setting a handler to ignore discards what is pending.
        if (sig_handler_ignored(k->handler, sig)) {
            sigset_k m = sigmask(sig);
            flush_sigqueue_mask(m, &t->signal->shared_pending);
            // Goes once round the group, starting with the caller. The cached state is rebuilt for
            // each thread, since the dropped signal may have been the only one it had pending.
            for (task_struct *o = t;;) {
                flush_sigqueue_mask(m, &o->pending);
                recalc_sigpending_tsk(o);
                o = next_thread(o);
                if (o == t)
                    break;
            }
        }
    }
    spin_unlock_irq(&sh->siglock);
    return 0;
}

long sigprocmask_apply(int how, const sigset_k *set, sigset_k *oldset)
{
    task_struct *t = current;
    // Filled in before how is looked at. Without a new set, how does not matter, and even an
    // unknown value returns 0.
    if (oldset)
        *oldset = t->blocked;
    if (!set)
        return 0;
    sigset_k n;
    switch (how) {
    case SIG_BLOCK:
        n = t->blocked | *set;
        break;
    case SIG_UNBLOCK:
        n = t->blocked & ~*set;
        break;
    case SIG_SETMASK:
        n = *set;
        break;
    default:
        return -EINVAL;
    }
    set_current_blocked(&n);
    return 0;
}

int copy_siginfo_from_user_checked(kernel_siginfo *info, const void __user *uinfo, int sig)
{
    if (copy_from_user(info, uinfo, sizeof *info))
        return -EFAULT;
    // The number given to the call overrides the one in the record. Of the codes, negative ones
    // other than SI_TKILL pass the test below, such as SI_QUEUE.
    info->si_signo = sig;
    // Only the kernel may claim to be the kernel or a kill(2).
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && current->tgid != 0)
        return -EPERM;
    return 0;
}

} // namespace

extern "C" {

long sys_rt_sigaction(long sig, long uact, long uoact, long sigsetsize, long, long)
{
    if (sigsetsize != sizeof(sigset_k))
        return -EINVAL;
    k_sigaction act, oact;
    if (uact) {
        user_sigaction ua;
        if (copy_from_user(&ua, (const void __user *)uact, sizeof ua))
            return -EFAULT;
        act.handler = ua.handler;
        act.flags = ua.flags;
        act.restorer = ua.restorer;
        // mask[0] holds signals 1 to 32 and mask[1] holds 33 to 64: signal 34 is bit 1 of mask[1].
        act.mask = (u64)ua.mask[1] << 32 | ua.mask[0];
    }
    int r = do_sigaction((int)sig, uact ? &act : nullptr, uoact ? &oact : nullptr);
    // The change is in effect by now; a bad uoact gives -EFAULT but does not undo it.
    if (!r && uoact) {
        user_sigaction uo = {(u32)oact.handler, (u32)oact.flags, (u32)oact.restorer,
                             {(u32)oact.mask, (u32)(oact.mask >> 32)}};
        if (copy_to_user((void __user *)uoact, &uo, sizeof uo))
            return -EFAULT;
    }
    return r;
}

long sys_sigaction(long sig, long uact, long uoact, long, long, long)
{
    k_sigaction act, oact;
    if (uact) {
        old_user_sigaction ua;
        if (copy_from_user(&ua, (const void __user *)uact, sizeof ua))
            return -EFAULT;
        act.handler = ua.handler;
        act.flags = ua.flags;
        act.restorer = ua.restorer;
        // The upper half becomes 0, so the handler's mask holds none of the signals 33 to 64.
        act.mask = ua.mask;
    }
    int r = do_sigaction((int)sig, uact ? &act : nullptr, uoact ? &oact : nullptr);
    if (!r && uoact) {
        old_user_sigaction uo = {(u32)oact.handler, (u32)oact.mask, (u32)oact.flags, (u32)oact.restorer};
        if (copy_to_user((void __user *)uoact, &uo, sizeof uo))
            return -EFAULT;
    }
    return r;
}

long sys_rt_sigprocmask(long how, long uset, long uoset, long sigsetsize, long, long)
{
    if (sigsetsize != sizeof(sigset_k))
        return -EINVAL;
    sigset_k set, old;
    if (uset && copy_from_user(&set, (const void __user *)uset, sizeof set))
        return -EFAULT;
    // Applied before the old mask is copied out, so an -EFAULT from uoset leaves the new mask in
    // place.
    long r = sigprocmask_apply((int)how, uset ? &set : nullptr, &old);
    if (r)
        return r;
    if (uoset && copy_to_user((void __user *)uoset, &old, sizeof old))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(long how, long uset, long uoset, long, long, long)
{
    u32 s32;
    sigset_k set, old;
    if (uset) {
        if (copy_from_user(&s32, (const void __user *)uset, sizeof s32))
            return -EFAULT;
        // The old call sees the first 32 signals only.
        set = s32;
        // Replacing the mask would unblock signals 33 to 64, so their present state is added.
        // Blocking and unblocking need no such care, as zero bits leave a signal alone.
        if (how == SIG_SETMASK)
            set |= current->blocked & ~0xffffffffull;
    }
    long r = sigprocmask_apply((int)how, uset ? &set : nullptr, &old);
    if (r)
        return r;
    s32 = (u32)old;
    if (uoset && copy_to_user((void __user *)uoset, &s32, sizeof s32))
        return -EFAULT;
    return 0;
}

long sys_rt_sigpending(long uset, long sigsetsize, long, long, long, long)
{
    // A shorter size is accepted, which sys_sigpending uses to fetch 4 bytes. The unsigned
    // comparison turns a negative size into a huge one and refuses it.
    if ((unsigned long)sigsetsize > sizeof(sigset_k))
        return -EINVAL;
    task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    // Pending signals that are not blocked are left out of the answer.
    sigset_k p = (t->pending.signal | t->signal->shared_pending.signal) & t->blocked;
    spin_unlock_irq(&t->sighand->siglock);
    return copy_to_user((void __user *)uset, &p, (unsigned long)sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(long uset, long, long, long, long, long) { return sys_rt_sigpending(uset, 4, 0, 0, 0, 0); }

static long sigsuspend_mask(sigset_k set)
{
    task_struct *t = current;
    t->saved_sigmask = t->blocked;
    set_current_blocked(&set);
    while (!signal_pending(t)) {
        // The state is set before the second check. A signal that arrives between that check and
        // schedule makes the task runnable again, so the wake-up is not lost.
        __set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(t))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // The temporary mask stays for the delivery of the signal; saved_sigmask holds the one to go
    // back to.
    t->restore_sigmask = true;
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(long uset, long sigsetsize, long, long, long, long)
{
    if (sigsetsize != sizeof(sigset_k))
        return -EINVAL;
    sigset_k set;
    if (copy_from_user(&set, (const void __user *)uset, sizeof set))
        return -EFAULT;
    return sigsuspend_mask(set);
}

// The mask is the third argument and covers 32 signals; 33 to 64 are unblocked during the wait.
long sys_sigsuspend(long, long, long mask, long, long, long) { return sigsuspend_mask((u32)mask); }

long sys_pause(long, long, long, long, long, long)
{
    task_struct *t = current;
    // The same order of state and check as in sigsuspend_mask, but with the mask left as it is.
    while (!signal_pending(t)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(t))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return -ERESTARTNOHAND;
}

static long do_sigtimedwait(const sigset_k *which, kernel_siginfo *info, long timeout)
{
    task_struct *t = current;
    // Turned round, since dequeue_signal takes the signals to skip. Those that only the kernel
    // handles cannot be waited for.
    sigset_k mask = ~(*which & ~SIG_KERNEL_ONLY_MASK);
    spin_lock_irq(&t->sighand->siglock);
    // A signal that is already pending is taken without sleeping, and a timeout of 0 makes the
    // call a mere poll.
    int sig = dequeue_signal(t, &mask, info);
    if (!sig && timeout) {
        // Unblock the awaited signals while sleeping.
        t->real_blocked = t->blocked;
        // Takes the awaited signals out of blocked so that they can wake this thread. real_blocked
        // keeps the true mask, by which sig_ignored still queues them and complete_signal does not
        // end the group over one that is fatal by default.
        t->blocked &= mask;
        recalc_sigpending_tsk(t);
        spin_unlock_irq(&t->sighand->siglock);
        __set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(t))
            timeout = schedule_timeout(timeout);
        __set_current_state(TASK_RUNNING);
        spin_lock_irq(&t->sighand->siglock);
        // Restored under the same lock. The dequeue below goes by mask alone, so it finds the
        // awaited signal although that may be blocked again.
        t->blocked = t->real_blocked;
        t->real_blocked = 0;
        sig = dequeue_signal(t, &mask, info);
        recalc_sigpending_tsk(t);
    }
    spin_unlock_irq(&t->sighand->siglock);
    if (sig)
        return sig;
    // Time left over means that some other signal ended the sleep; 0 means that the time ran out
    // or that none was given.
    return timeout ? -EINTR : -EAGAIN;
}

static long sigtimedwait_common(long uthese, long uinfo, long uts, long sigsetsize, bool time64)
{
    if (sigsetsize != sizeof(sigset_k))
        return -EINVAL;
    sigset_k these;
    if (copy_from_user(&these, (const void __user *)uthese, sizeof these))
        return -EFAULT;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (uts) {
        s64 sec, nsec;
        if (time64) {
            s64 ts[2];
            if (copy_from_user(ts, (const void __user *)uts, sizeof ts))
                return -EFAULT;
            sec = ts[0];
            // Only the low 32 bits of the nanosecond field count.
            nsec = (s32)ts[1];
        } else {
            s32 ts[2];
            if (copy_from_user(ts, (const void __user *)uts, sizeof ts))
                return -EFAULT;
            sec = ts[0];
            nsec = ts[1];
        }
        if (sec < 0 || nsec < 0 || nsec >= 1000000000)
            return -EINVAL;
        // Rounded up, so that the wait is not shorter than asked: with HZ at 100, 15 ms become 2
        // ticks, and 1 ns becomes 1.
        u64 j = (u64)sec * HZ + ((u64)nsec * HZ + 999999999) / 1000000000;
        // MAX_SCHEDULE_TIMEOUT itself means no limit, so the largest finite wait is one below it.
        timeout = j > (u64)(MAX_SCHEDULE_TIMEOUT - 1) ? MAX_SCHEDULE_TIMEOUT - 1 : (long)j;
    }
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    long r = do_sigtimedwait(&these, &info, timeout);
    // The signal has been taken from the queue by now, and a failed copy does not put it back.
    if (r > 0 && uinfo && copy_to_user((void __user *)uinfo, &info, sizeof info))
        return -EFAULT;
    return r;
}

long sys_rt_sigtimedwait(long a, long b, long c, long d, long, long) { return sigtimedwait_common(a, b, c, d, false); }
long sys_rt_sigtimedwait_time64(long a, long b, long c, long d, long, long)
{
    return sigtimedwait_common(a, b, c, d, true);
}

long sys_kill(long pid, long sig, long, long, long, long)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = (int)sig;
    info.si_code = SI_USER;
    info.proc.pid = current->tgid;
    info.proc.uid = current_uid();
    // Tested as a long, before the cast to int could cut off high bits. 0 is allowed and only asks
    // for permission.
    if (sig < 0 || sig > _NSIG)
        return -EINVAL;
    return kill_something_info((int)sig, &info, (int)pid);
}

static long do_send_specific(int tgid, int pid, int sig, kernel_siginfo *info)
{
    if (pid <= 0 || (tgid <= 0 && tgid != -1) || sig < 0 || sig > _NSIG)
        return -EINVAL;
    unsigned long flags;
    // Held from the lookup until the signal is queued, so that the task found stays valid.
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *p = find_task_by_vpid(pid);
    long r = -ESRCH;
    // The -1 from sys_tkill matches any group. Otherwise the thread must belong to the group
    // named, so that a pid reused by another process is not hit.
    if (p && (tgid <= 0 || p->tgid == tgid)) {
        r = check_kill_permission(sig, info, p);
        if (!r && sig && p->sighand) {
            // The outer lock has already turned interrupts off.
            spin_lock(&p->sighand->siglock);
            r = send_signal_locked(sig, info, p, PIDTYPE_PID, false);
            spin_unlock(&p->sighand->siglock);
        }
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

static long tkill_common(int tgid, int pid, int sig)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    // A negative code, so check_kill_permission treats it as sent by a user.
    info.si_code = SI_TKILL;
    info.proc.pid = current->tgid;
    info.proc.uid = current_uid();
    return do_send_specific(tgid, pid, sig, &info);
}

long sys_tgkill(long tgid, long pid, long sig, long, long, long) { return tkill_common((int)tgid, (int)pid, (int)sig); }
long sys_tkill(long pid, long sig, long, long, long, long) { return tkill_common(-1, (int)pid, (int)sig); }

long sys_rt_sigqueueinfo(long pid, long sig, long uinfo, long, long, long)
{
    // Signal 0 is refused here, unlike in sys_kill.
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    kernel_siginfo info;
    int r = copy_siginfo_from_user_checked(&info, (const void __user *)uinfo, (int)sig);
    if (r)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    r = kill_pid_info((int)sig, &info, find_vpid((int)pid));
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

long sys_rt_tgsigqueueinfo(long tgid, long pid, long sig, long uinfo, long, long)
{
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    kernel_siginfo info;
    int r = copy_siginfo_from_user_checked(&info, (const void __user *)uinfo, (int)sig);
    if (r)
        return r;
    // Queued for that one thread, where sys_rt_sigqueueinfo queues for the whole process.
    return do_send_specific((int)tgid, (int)pid, (int)sig, &info);
}

long sys_sigaltstack(long uss, long uoss, long, long, long, long)
{
    task_struct *t = current;
    // oss is filled from the task before uss can change it, so one call may set a new stack and
    // read the former one.
    struct {
        u32 ss_sp;
        int ss_flags;
        u32 ss_size;
    } ss, oss = {(u32)t->sas_ss_sp, 0, (u32)t->sas_ss_size};
    extern bool on_sig_stack_current(void);
    bool on = on_sig_stack_current();
    // A size of 0 is how the task records that it has no alternate stack.
    oss.ss_flags = t->sas_ss_size ? (on ? SS_ONSTACK : 0) | (int)(t->sas_ss_flags & SS_AUTODISARM)
                                  : SS_DISABLE;
    if (uss) {
        if (copy_from_user(&ss, (const void __user *)uss, sizeof ss))
            return -EFAULT;
        // The stack must not change while a handler is running on it.
        if (on)
            return -EPERM;
        // SS_AUTODISARM is a modifier and is stored apart; what remains must be one of the three
        // modes below.
        unsigned int mode = (unsigned int)ss.ss_flags & ~SS_AUTODISARM;
        if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0)
            return -EINVAL;
        if (mode == SS_DISABLE) {
            t->sas_ss_sp = t->sas_ss_size = 0;
        } else {
            if (ss.ss_size < MINSIGSTKSZ)
                return -ENOMEM;
            t->sas_ss_sp = ss.ss_sp;
            t->sas_ss_size = ss.ss_size;
        }
        t->sas_ss_flags = (unsigned int)ss.ss_flags & SS_AUTODISARM;
    }
    if (uoss && copy_to_user((void __user *)uoss, &oss, sizeof oss))
        return -EFAULT;
    return 0;
}

long sys_restart_syscall(long, long, long, long, long, long)
{
    restart_block *rb = &current->restart_block;
    if (!rb->fn)
        return -EINTR;
    long (*fn)(restart_block *) = rb->fn;
    // Cleared before the call, so that a block runs once, while fn remains free to set up another.
    rb->fn = nullptr;
    return fn(rb);
}

// The real-time interval timer: SIGALRM to the group at expiry.
void it_real_fn(wheel_timer *timer)
{
    signal_struct *sig = container_of(timer, signal_struct, real_timer);
    task_struct *leader = pid_task(sig->pids[PIDTYPE_TGID], PIDTYPE_PID);
    if (leader) {
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        info.si_signo = SIGALRM;
        info.si_code = SI_KERNEL;
        unsigned long flags;
        spin_lock_irqsave(&leader->sighand->siglock, flags);
        send_signal_locked(SIGALRM, &info, leader, PIDTYPE_TGID, false);
        spin_unlock_irqrestore(&leader->sighand->siglock, flags);
    }
    // With an interval the timer is armed again, counted from now and not from the planned expiry,
    // so a late run shifts the later ones as well.
    if (sig->it_real_incr) {
        sig->it_real_expires = jiffies_now() + sig->it_real_incr;
        mod_timer(&sig->real_timer, sig->it_real_expires);
    } else {
        sig->it_real_expires = 0;
    }
}

static unsigned long tv_to_jiffies(s32 sec, s32 usec)
{
    // Rounded up, so that 1 microsecond gives one tick and only 0 gives 0, which sys_setitimer
    // takes as off.
    u64 j = (u64)(u32)sec * HZ + ((u64)(u32)usec * HZ + 999999) / 1000000;
    return j > 0x3fffffff ? 0x3fffffff : (unsigned long)j;
}

static void jiffies_to_tv(unsigned long j, s32 *tv)
{
    tv[0] = (s32)(j / HZ);
    // With HZ at 100, 250 ticks give 2 seconds and 500000 microseconds.
    tv[1] = (s32)((j % HZ) * (1000000 / HZ));
}

// The real-time timer's reading (jiffies).
static void real_itimer_get(signal_struct *sig, itimerval32 *v)
{
    s32 tv[2];
    jiffies_to_tv(sig->it_real_incr, tv);
    *v = {tv[0], tv[1], 0, 0};
    if (sig->it_real_expires) {
        // The signed difference stays right when the tick counter wraps. An expiry already reached
        // reads as one tick, since 0 would say that the timer is off.
        long left = (long)(sig->it_real_expires - jiffies_now());
        jiffies_to_tv(left > 0 ? (unsigned long)left : 1, tv);
        v->value_sec = tv[0];
        v->value_usec = tv[1];
    }
}

long sys_getitimer(long which, long uval, long, long, long, long)
{
    signal_struct *sig = current->signal;
    itimerval32 v = {};
    if (which == ITIMER_REAL) {
        real_itimer_get(sig, &v);
    } else if (which == ITIMER_VIRTUAL || which == ITIMER_PROF) {
        unsigned long flags;
        spin_lock_irqsave(&current->sighand->siglock, flags);
        // which is 1 or 2 here, for entries 0 and 1. The siglock keeps account_cpu_itimers from
        // charging the entry during the read.
        cpu_itimer_get(&sig->it_cpu[which - 1], &v);
        spin_unlock_irqrestore(&current->sighand->siglock, flags);
    } else {
        return -EINVAL;
    }
    return copy_to_user((void __user *)uval, &v, sizeof v) ? -EFAULT : 0;
}

long sys_setitimer(long which, long unew, long uold, long, long, long)
{
    if (which != ITIMER_REAL && which != ITIMER_VIRTUAL && which != ITIMER_PROF)
        return -EINVAL;
    // Without unew the zeros stand, which turns the timer off.
    itimerval32 v = {};
    if (unew && copy_from_user(&v, (const void __user *)unew, sizeof v))
        return -EFAULT;
    if (!itimerval32_valid(&v))
        return -EINVAL;
    signal_struct *sig = current->signal;
    itimerval32 old = {};
    if (which != ITIMER_REAL) {
        task_struct *t = current;
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        cpu_itimer *it = &sig->it_cpu[which - 1];
        cpu_itimer_get(it, &old);
        bool was_armed = sig->it_cpu_armed;
        cpu_itimer_set(it, &v);
        sig->it_cpu_armed = sig->it_cpu[0].left || sig->it_cpu[1].left;
        // A new generation tells the other threads that the times they last saw date from before
        // the arming; account_cpu_itimers then starts them afresh.
        if (sig->it_cpu_armed && !was_armed)
            sig->it_cpu_gen++;
        // The caller's time counts from now.
        t->it_cpu_gen = sig->it_cpu_gen;
        // Time the caller used before this call is thereby not charged to the new setting.
        task_cputime_adjusted(t, &t->it_seen_utime, &t->it_seen_stime);
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        return uold && copy_to_user((void __user *)uold, &old, sizeof old) ? -EFAULT : 0;
    }
    // Read and copied out before anything changes, so that -EFAULT leaves the timer running as it
    // was.
    real_itimer_get(sig, &old);
    if (uold && copy_to_user((void __user *)uold, &old, sizeof old))
        return -EFAULT;
    // Waits for a running it_real_fn, which could otherwise arm the timer again after the new
    // values are in place.
    del_timer_sync(&sig->real_timer);
    sig->it_real_incr = tv_to_jiffies(v.interval_sec, v.interval_usec);
    unsigned long val = tv_to_jiffies(v.value_sec, v.value_usec);
    if (val) {
        sig->it_real_expires = jiffies_now() + val;
        mod_timer(&sig->real_timer, sig->it_real_expires);
    } else {
        sig->it_real_expires = 0;
    }
    return 0;
}

// Called from the tick on the CPU the task runs on (interrupts off): the
// user and system time it ran since its last charge go to its process's
// timers. Threads charge only while a timer is armed; one that had not
// charged since the arming starts counting from its times now.
void account_cpu_itimers(void)
{
    task_struct *t = current;
    // An exiting task's records may be going on another CPU.
    if (!t || (t->flags & (PF_KTHREAD | PF_EXITING)))
        return;
    signal_struct *sig = t->signal;
    sighand_struct *sh = t->sighand;
    if (!sig || !sh || !__atomic_load_n(&sig->it_cpu_armed, __ATOMIC_RELAXED))
        return;
    unsigned long flags;
    spin_lock_irqsave(&sh->siglock, flags);
    // The exact run time split by the tick's samples: ITIMER_VIRTUAL runs
    // on the user part, ITIMER_PROF on all of it.
    u64 ut, st;
    task_cputime_adjusted(t, &ut, &st);
    // Time used before the arming drops out: the differences below come to 0 on this first charge.
    if (t->it_cpu_gen != sig->it_cpu_gen) {
        t->it_cpu_gen = sig->it_cpu_gen;
        t->it_seen_utime = ut;
        t->it_seen_stime = st;
    }
    // 10 ms in user mode and 4 ms in the kernel charge 10 to the first timer and 14 to the second.
    u64 du = ut - t->it_seen_utime, ds = st - t->it_seen_stime;
    t->it_seen_utime = ut;
    t->it_seen_stime = st;
    const int signo[2] = {SIGVTALRM, SIGPROF};
    bool fired[2] = {cpu_itimer_charge(&sig->it_cpu[0], du), cpu_itimer_charge(&sig->it_cpu[1], du + ds)};
    for (int i = 0; i < 2; i++) {
        if (!fired[i])
            continue;
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        info.si_signo = signo[i];
        info.si_code = SI_KERNEL;
        // The siglock is held already, so the sending functions that take it themselves cannot be
        // used here.
        send_signal_locked(signo[i], &info, t, PIDTYPE_TGID, false);
    }
    // When neither timer has time left, later ticks leave at the check above without taking the
    // lock.
    sig->it_cpu_armed = sig->it_cpu[0].left || sig->it_cpu[1].left;
    spin_unlock_irqrestore(&sh->siglock, flags);
}

} // extern "C"

namespace {

// Directory notification signals the process that asked: SIGIO plainly,
// another signal (F_SETSIG) with the descriptor and band of a message.
void *dnotify_get_owner(void) { return get_pid(task_pid_type(current, PIDTYPE_TGID)); }
// Gives back the reference from dnotify_get_owner, which keeps the pid structure valid even after
// the process has ended.
void dnotify_put_owner(void *owner) { put_pid((struct pid *)owner); }
void dnotify_send(void *owner, int sig, int fd)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    if (!sig) {
        sig = SIGIO;
        info.si_code = SI_KERNEL;
    } else {
        // This code and SI_KERNEL are both above 0, so check_kill_permission lets the signal pass
        // as the kernel's own.
        info.si_code = POLL_MSG;
        info.poll.band = POLLIN | POLLRDNORM | POLLMSG;
        info.poll.fd = fd;
    }
    info.si_signo = sig;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    // If the owner has ended, kill_pid_info finds no task and sends nothing; the result is not
    // needed.
    kill_pid_info(sig, &info, (struct pid *)owner);
    spin_unlock_irqrestore(&tasklist_lock, flags);
}

const dnotify_owner_ops dnotify_signals = {
    .get = dnotify_get_owner,
    .put = dnotify_put_owner,
    .send = dnotify_send,
};

int process_signals_init(void)
{
    void (*tick)() = account_cpu_itimers;
    // Release order, so that a CPU that loads one of these pointers with acquire order also sees
    // what was written before it.
    __atomic_store_n(&process_tick_hook, tick, __ATOMIC_RELEASE);
    __atomic_store_n(&dnotify_owner, &dnotify_signals, __ATOMIC_RELEASE);
    return 0;
}

} // namespace
core_initcall(process_signals_init);
