// Signals on the host: there are no user processes to deliver them to, so
// the shim records the last one sent for the tests to look at.
#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>

namespace {
int last_signal;
}

int host_last_signal() { return last_signal; }
void host_last_signal_clear() { last_signal = 0; }

extern "C" int send_sig(int sig, task_struct *, int)
{
    last_signal = sig;
    return 0;
}

// The signal mask of the waiting calls: host tasks have no signal
// delivery, so the mask is only kept and given back.
extern "C" int set_user_sigmask(const void *umask, unsigned long sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(u64))
        return -EINVAL;
    u64 set;
    if (copy_from_user(&set, umask, sizeof set))
        return -EFAULT;
    task_struct *t = current;
    t->saved_sigmask = t->blocked;
    t->blocked = set & ~((1ull << 8) | (1ull << 18)); // never SIGKILL or SIGSTOP
    t->restore_sigmask = true;
    return 0;
}

extern "C" void restore_saved_sigmask_unless(bool interrupted)
{
    task_struct *t = current;
    if (interrupted || !t->restore_sigmask)
        return;
    t->restore_sigmask = false;
    t->blocked = t->saved_sigmask;
}
