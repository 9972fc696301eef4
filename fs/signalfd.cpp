// The signal descriptor. Its readers sleep on their signal handlers'
// queue, which the signal code wakes for every signal it queues; a read
// dequeues the caller's own pending signals that its mask names.
#include <kavro/anon_inodes.h>
#include <kavro/err.h>
#include <kavro/eventpoll.h>
#include <kavro/fdtable.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/signalfd.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

// Lets a task collect its pending signals by reading a descriptor. do_signalfd4 either creates a
// descriptor whose private data holds a signal mask, or replaces the mask of an existing one;
// signalfd_read then dequeues matching signals one at a time and turns each into a user record.
// Read and poll work on current, not on the task that made the descriptor, so a descriptor used by
// another task shows that task's signals. Sleepers wait on the signalfd_wqh of their own sighand,
// which signalfd_notify wakes.
struct signalfd_ctx {
    sigset_k sigmask;
};

int signalfd_release(inode *, file *f)
{
    kfree(f->private_data);
    return 0;
}

// Joins the task's private signals with those sent to its whole thread group. The caller holds
// siglock, so both sets belong to the same moment.
sigset_k pending_of(task_struct *t) { return t->pending.signal | t->signal->shared_pending.signal; }

unsigned int signalfd_poll(file *f, poll_table *wait)
{
    signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
    task_struct *t = current;
    // Registers on the queue before looking at the pending sets, so a signal queued in between
    // still wakes the poller.
    poll_wait(f, &t->sighand->signalfd_wqh, wait);
    spin_lock_irq(&t->sighand->siglock);
    unsigned int events = (pending_of(t) & ctx->sigmask) ? POLLIN : 0;
    spin_unlock_irq(&t->sighand->siglock);
    return events;
}

// One signal of the mask: its number, 0 (none and not waiting) or an error.
int signalfd_dequeue(signalfd_ctx *ctx, kernel_siginfo *info, bool nonblock)
{
    task_struct *t = current;
    // dequeue_signal takes the set of signals to leave alone, hence the complement of the wanted
    // mask.
    sigset_k notmask = ~ctx->sigmask;
    spin_lock_irq(&t->sighand->siglock);
    int sig = dequeue_signal(t, &notmask, info);
    // With nothing pending, a nonblocking caller gets -EAGAIN; any other caller goes on to sleep.
    if (sig || nonblock) {
        spin_unlock_irq(&t->sighand->siglock);
        return sig ? sig : -EAGAIN;
    }
    spin_unlock_irq(&t->sighand->siglock);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    add_wait_queue(&t->sighand->signalfd_wqh, &wait);
    int ret;
    for (;;) {
        // The state is set before the queues are checked: a wake-up arriving after the check makes
        // the task runnable again, and schedule() does not sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        spin_lock_irq(&t->sighand->siglock);
        sig = dequeue_signal(t, &notmask, info);
        spin_unlock_irq(&t->sighand->siglock);
        if (sig) {
            ret = sig;
            break;
        }
        // Tested after the dequeue, so a signal of the mask is delivered as data; one outside it
        // interrupts the wait.
        if (signal_pending(t)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    // The loop can end without schedule(), leaving the task marked as sleeping. The wait entry is
    // on this stack and must leave the queue before the return.
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&t->sighand->signalfd_wqh, &wait);
    return ret;
}

ssize_t_k signalfd_read(file *f, char __user *buf, size_t count, loff_t_k *)
{
    signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
    // From here count is in whole records: with 128-byte records, a 300-byte buffer asks for two.
    count /= sizeof(signalfd_siginfo);
    if (!count)
        return -EINVAL;
    bool nonblock = f->f_flags & O_NONBLOCK;
    ssize_t_k total = 0;
    for (; count; count--) {
        kernel_siginfo info;
        memset(&info, 0, sizeof info);
        int r = signalfd_dequeue(ctx, &info, nonblock);
        if (r <= 0) {
            // Once a record has been delivered, an error or an empty queue just ends the read with
            // the bytes so far.
            if (!total)
                return r;
            break;
        }
        signalfd_siginfo rec;
        signalfd_fill_record(&rec, &info);
        if (copy_to_user(buf + total, &rec, sizeof rec))
            return total ? total : -EFAULT;
        total += sizeof rec;
        nonblock = true; // only the first record is waited for
    }
    return total;
}

void signalfd_show_fdinfo(seq_file *m, file *f)
{
    signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
    spin_lock_irq(&current->sighand->siglock);
    unsigned long long mask = ctx->sigmask;
    spin_unlock_irq(&current->sighand->siglock);
    seq_printf(m, "sigmask:\t%016llx\n", mask);
}

// The address of this table also identifies a signalfd in do_signalfd4.
const file_ops_table signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

long do_signalfd4(int ufd, sigset_k mask, int flags)
{
    if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
        return -EINVAL;
    // Signals reserved to the kernel are dropped from the mask silently, not refused.
    mask &= ~SIG_KERNEL_ONLY_MASK;
    if (ufd == -1) {
        signalfd_ctx *ctx = (signalfd_ctx *)kmalloc(sizeof *ctx, GFP_KERNEL);
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        // The SFD flags are passed on as O_ flags, which relies on both having the same values.
        int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        // The context still belongs to this function if no descriptor was made; otherwise
        // signalfd_release frees it.
        if (fd < 0)
            kfree(ctx);
        return fd;
    }
    file *f = ufd >= 0 ? fget((unsigned int)ufd) : nullptr;
    if (!f)
        return -EBADF;
    // Only with this table is private_data a signalfd_ctx, so the check must precede the cast.
    if (f->f_op != &signalfd_fops) {
        fput(f);
        return -EINVAL;
    }
    signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
    spin_lock_irq(&current->sighand->siglock);
    ctx->sigmask = mask;
    spin_unlock_irq(&current->sighand->siglock);
    // A signal already pending may match the new mask, so pollers have to look again.
    wake_up(&current->sighand->signalfd_wqh);
    fput(f);
    return ufd;
}

long signalfd_common(long ufd, long umask, long sizemask, long flags)
{
    if (flags & ~(long)(SFD_CLOEXEC | SFD_NONBLOCK))
        return -EINVAL;
    if (sizemask != sizeof(sigset_k))
        return -EINVAL;
    sigset_k mask;
    if (copy_from_user(&mask, (const void __user *)umask, sizeof mask))
        return -EFAULT;
    return do_signalfd4((int)ufd, mask, (int)flags);
}

bool is_fault_signal(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

} // namespace

extern "C" {

// Which part of info is valid depends on si_code, so only the matching part is read. A SIGSEGV
// raised by a bad access has a positive code and reports an address; one sent with kill has code 0
// and reports the sender.
void signalfd_fill_record(signalfd_siginfo *out, const kernel_siginfo *info)
{
    memset(out, 0, sizeof *out);
    out->ssi_signo = (u32)info->si_signo;
    out->ssi_errno = info->si_errno;
    out->ssi_code = info->si_code;
    if (info->si_code == SI_TIMER) {
        out->ssi_tid = (u32)info->timer.tid;
        out->ssi_overrun = (u32)info->timer.overrun;
        out->ssi_int = info->timer.int_val;
        out->ssi_ptr = (u32)info->timer.int_val;
    } else if (info->si_code > 0 && info->si_code < SI_KERNEL && is_fault_signal(info->si_signo)) {
        out->ssi_addr = info->fault.addr;
    } else {
        out->ssi_pid = (u32)info->proc.pid;
        out->ssi_uid = info->proc.uid;
        if (info->si_signo == SIGCHLD && info->si_code > 0) {
            out->ssi_status = info->proc.status;
            // Going through u32 keeps the upper half of the 64-bit field zero instead of extending
            // a sign.
            out->ssi_utime = (u64)(u32)info->proc.utime;
            out->ssi_stime = (u64)(u32)info->proc.stime;
        } else {
            out->ssi_int = info->proc.int_val;
            out->ssi_ptr = info->proc.ptr_val;
        }
    }
}

// The queue lies inside the sighand, so epoll entries still on it must be detached before that
// memory goes away.
void signalfd_cleanup(sighand_struct *sh)
{
    if (waitqueue_active(&sh->signalfd_wqh))
        eventpoll_pollfree(&sh->signalfd_wqh);
}

// The signal number is not used: the sleepers are woken and check their own masks.
void signalfd_notify(task_struct *t, int sig)
{
    (void)sig;
    if (t->sighand && waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
}

long sys_signalfd4(long ufd, long umask, long sizemask, long flags, long, long)
{
    return signalfd_common(ufd, umask, sizemask, flags);
}

long sys_signalfd(long ufd, long umask, long sizemask, long, long, long)
{
    return signalfd_common(ufd, umask, sizemask, 0);
}

} // extern "C"
