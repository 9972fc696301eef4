// The clone requests: the clone and clone3 argument forms turned into one
// request, and the flag checks that come before any allocation.
#include <kavro/clone.h>
#include <kavro/errno.h>
#include <kavro/signal_defs.h>
#include <kavro/string.h>

extern "C" {

int clone_check_flags(const kernel_clone_args *args, const clone_caller_view *view)
{
    u64 f = args->flags;
    if ((f & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((f & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    // Threads share the handlers, and shared handlers need a shared
    // address space.
    if ((f & CLONE_THREAD) && !(f & CLONE_SIGHAND))
        return -EINVAL;
    if ((f & CLONE_SIGHAND) && !(f & CLONE_VM))
        return -EINVAL;
    // The init process may not create siblings.
    if ((f & CLONE_PARENT) && view->unkillable)
        return -EINVAL;
    if (f & CLONE_THREAD) {
        if ((f & (CLONE_NEWUSER | CLONE_NEWPID)) || view->pid_ns_for_children_differs)
            return -EINVAL;
    }
    if ((f & (CLONE_VM | CLONE_THREAD)) && view->time_ns_for_children_differs)
        return -EINVAL;
    if (f & CLONE_PIDFD) {
        if (f & (CLONE_DETACHED | CLONE_THREAD))
            return -EINVAL;
        if ((f & CLONE_PARENT_SETTID) && args->pidfd == args->parent_tid)
            return -EINVAL;
    }
    // Of the new name spaces the network and mount ones are built.
    if (f & CLONE_NEW_NAMESPACES & ~(CLONE_NEWNET | CLONE_NEWNS))
        return -EINVAL;
    if (!valid_signal((unsigned long)args->exit_signal) && args->exit_signal != -1)
        return -EINVAL;
    return 0;
}

int clone_args_from_legacy(kernel_clone_args *k, unsigned long flags, unsigned long stack, unsigned long parent_tid,
                           unsigned long tls, unsigned long child_tid)
{
    memset(k, 0, sizeof *k);
    k->flags = flags & ~CSIGNAL;
    k->exit_signal = (int)(flags & CSIGNAL);
    // One pointer serves as the pidfd and the parent-ID destination.
    k->pidfd = (int __user *)parent_tid;
    k->parent_tid = (int __user *)parent_tid;
    k->child_tid = (int __user *)child_tid;
    k->stack = stack;
    k->tls = tls;
    if (!valid_signal((unsigned long)k->exit_signal))
        return -EINVAL;
    return 0;
}

int clone3_args_from_user(kernel_clone_args *k, const void __user *uargs, unsigned long size)
{
    if (size > CLONE3_MAX_SIZE)
        return -E2BIG;
    if (size < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    clone_args a;
    memset(&a, 0, sizeof a);
    unsigned long n = size < sizeof a ? size : sizeof a;
    if (copy_from_user(&a, uargs, n))
        return -EFAULT;
    // A longer block from a newer program: what we do not know must be 0.
    for (unsigned long off = sizeof a; off < size;) {
        u8 buf[64];
        unsigned long chunk = size - off < sizeof buf ? size - off : sizeof buf;
        if (copy_from_user(buf, (const u8 __user *)uargs + off, chunk))
            return -EFAULT;
        for (unsigned long i = 0; i < chunk; i++)
            if (buf[i])
                return -E2BIG;
        off += chunk;
    }
    if (a.set_tid_size > MAX_PID_NS_LEVEL || (!a.set_tid && a.set_tid_size) || (a.set_tid && !a.set_tid_size))
        return -EINVAL;
    if ((a.exit_signal & ~CSIGNAL) || !valid_signal(a.exit_signal))
        return -EINVAL;
    if ((a.flags & CLONE_INTO_CGROUP) && (a.cgroup > 0x7fffffffull || size < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;

    memset(k, 0, sizeof *k);
    k->flags = a.flags;
    k->pidfd = (int __user *)(uintptr_t)a.pidfd;
    k->child_tid = (int __user *)(uintptr_t)a.child_tid;
    k->parent_tid = (int __user *)(uintptr_t)a.parent_tid;
    k->exit_signal = (int)a.exit_signal;
    k->stack = (unsigned long)a.stack;
    k->stack_size = (unsigned long)a.stack_size;
    k->tls = (unsigned long)a.tls;
    k->set_tid_size = (unsigned int)a.set_tid_size;
    k->cgroup = (int)a.cgroup;
    // Pointers must fit the 32-bit address space.
    if (sizeof(unsigned long) == 4 && ((a.pidfd | a.child_tid | a.parent_tid | a.set_tid | a.tls) >> 32))
        return -EINVAL;
    if (a.set_tid && copy_from_user(k->set_tid, (const void __user *)(uintptr_t)a.set_tid,
                                    a.set_tid_size * sizeof(pid_t_k)))
        return -EFAULT;

    // The flags clone3 knows.
    if (a.flags & ~(0xffffffffull | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP))
        return -EINVAL;
    if (a.flags & (CLONE_DETACHED | 0x7full))
        return -EINVAL;
    if ((a.flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) == (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
        return -EINVAL;
    if ((a.flags & (CLONE_THREAD | CLONE_PARENT)) && a.exit_signal)
        return -EINVAL;
    if (!a.stack) {
        if (a.stack_size)
            return -EINVAL;
    } else {
        if (!a.stack_size || a.stack + a.stack_size < a.stack || a.stack + a.stack_size > CLONE_USER_LIMIT)
            return -EINVAL;
        k->stack = (unsigned long)(a.stack + a.stack_size);
    }
    return 0;
}

} // extern "C"
