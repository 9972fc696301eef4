// Secure computing on tasks: the strict and filter modes, the check on
// system-call entry and its actions, inheritance at fork, the seccomp()
// call and the kernel.seccomp sysctls.
#include <asm/ptrace.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/seccomp.h>
#include <kavro/signal_defs.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/uaccess.h>

extern "C" int force_sig_info(kernel_siginfo *info);

namespace {

// Which actions reach the kernel log (all but allow by default).
u32 actions_logged = SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_KILL_THREAD | SECCOMP_LOG_TRAP | SECCOMP_LOG_ERRNO |
                     SECCOMP_LOG_USER_NOTIF | SECCOMP_LOG_TRACE | SECCOMP_LOG_LOG;
ratelimit_state log_limit = RATELIMIT_STATE_INIT(5 * 100, 10);

thread_info *task_ti(task_struct *t) { return (thread_info *)t->stack; }

void set_work_bit(task_struct *t)
{
    __atomic_or_fetch(&task_ti(t)->flags, (unsigned long)_TIF_SECCOMP, __ATOMIC_RELEASE);
}

const char *action_text(u32 action)
{
    switch (action) {
    case SECCOMP_RET_KILL_PROCESS: return "kill_process";
    case SECCOMP_RET_KILL_THREAD: return "kill_thread";
    case SECCOMP_RET_TRAP: return "trap";
    case SECCOMP_RET_ERRNO: return "errno";
    case SECCOMP_RET_USER_NOTIF: return "user_notif";
    case SECCOMP_RET_TRACE: return "trace";
    case SECCOMP_RET_LOG: return "log";
    default: return "allow";
    }
}

// Kills and the log action are logged when actions_logged names them;
// the other actions only when their filter asked for it as well.
void seccomp_log(int nr, int sig, u32 action, bool requested)
{
    if (!requested || !(actions_logged & seccomp_action_log_bit(action)))
        return;
    if (!__ratelimit(&log_limit))
        return;
    task_struct *t = current;
    printk(KERN_INFO "seccomp: pid=%d comm=\"%s\" sig=%d syscall=%d action=%s\n", t->pid, t->comm, sig, nr,
           action_text(action));
}

void force_sigsys(pt_regs *regs, int nr, u32 data, bool to_death)
{
    task_struct *t = current;
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSYS;
    info.si_code = SYS_SECCOMP;
    info.si_errno = (int)data;
    info.sys.call_addr = regs->ARM_pc;
    info.sys.syscall = nr;
    info.sys.arch = AUDIT_ARCH_ARM;
    if (to_death) {
        // The default action (a core dump and the group's end) whatever
        // the program installed.
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        t->sighand->action[SIGSYS - 1].handler = SIG_DFL;
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
    }
    force_sig_info(&info);
}

// The filters' verdict on the call `scno`: the number to run or -1. After
// a tracer's stop (`recheck`) the call it left is judged again, and a
// second trace action lets it run.
long run_filters(pt_regs *regs, long scno, bool recheck = false)
{
    task_struct *t = current;
    const seccomp_filter *chain = __atomic_load_n(&t->seccomp_filter, __ATOMIC_ACQUIRE);
    seccomp_data sd;
    sd.nr = (int)scno;
    sd.arch = AUDIT_ARCH_ARM;
    sd.instruction_pointer = regs->ARM_pc;
    for (int i = 0; i < 6; i++)
        sd.args[i] = regs->uregs[i];
    const seccomp_filter *match;
    u32 ret = seccomp_run_filters(chain, &sd, &match);
    u32 data = ret & SECCOMP_RET_DATA;
    u32 action = seccomp_action(ret);
    bool filter_log = match && match->log;
    switch (action) {
    case SECCOMP_RET_ERRNO:
        if (data > MAX_ERRNO)
            data = MAX_ERRNO;
        regs->uregs[0] = (u32)-(s32)data;
        seccomp_log((int)scno, 0, action, filter_log);
        return -1;
    case SECCOMP_RET_TRAP:
        // The registers as the call found them, for the handler to see.
        regs->uregs[0] = regs->ARM_ORIG_r0;
        force_sigsys(regs, (int)scno, data, false);
        seccomp_log((int)scno, SIGSYS, action, filter_log);
        return -1;
    case SECCOMP_RET_TRACE: {
        if (recheck)
            return scno;
        // The tracer decides (without one the call fails with ENOSYS); the
        // call it changed to goes through the filters again, one it
        // skipped stays skipped.
        seccomp_log((int)scno, 0, action, filter_log);
        long n = ptrace_seccomp_trace(regs, scno, data);
        return n < 0 ? -1 : run_filters(regs, n, true);
    }
    case SECCOMP_RET_USER_NOTIF:
        // No tracer and no listener: the call fails.
        regs->uregs[0] = (u32)-ENOSYS;
        seccomp_log((int)scno, 0, action, filter_log);
        return -1;
    case SECCOMP_RET_LOG:
        seccomp_log((int)scno, 0, action, true);
        [[fallthrough]];
    case SECCOMP_RET_ALLOW:
        if (scno == -1)
            regs->uregs[0] = (u32)-ENOSYS;
        return scno;
    default: // the kills
        __atomic_store_n(&t->seccomp_mode, SECCOMP_MODE_DEAD, __ATOMIC_RELAXED);
        seccomp_log((int)scno, SIGSYS, action, true);
        if (action == SECCOMP_RET_KILL_THREAD && t->signal->live > 1)
            do_exit(SIGSYS);
        regs->uregs[0] = regs->ARM_ORIG_r0;
        force_sigsys(regs, (int)scno, data, true);
        return -1;
    }
}

// Both modes' common rule: a mode once set stays.
bool may_assign_mode(task_struct *t, int mode) { return !t->seccomp_mode || t->seccomp_mode == mode; }

long set_mode_strict()
{
    task_struct *t = current;
    long r = -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    if (may_assign_mode(t, SECCOMP_MODE_STRICT)) {
        t->seccomp_mode = SECCOMP_MODE_STRICT;
        set_work_bit(t);
        r = 0;
    }
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return r;
}

// TSYNC: every other thread must be unconfined or run a chain the caller's
// extends. The first that does not is returned (null when all can follow).
task_struct *tsync_blocker(task_struct *t)
{
    for (task_struct *o = next_thread(t); o != t; o = next_thread(o)) {
        if (o->exit_state || (o->flags & PF_EXITING))
            continue;
        if (o->seccomp_mode == SECCOMP_MODE_DISABLED ||
            (o->seccomp_mode == SECCOMP_MODE_FILTER && seccomp_is_ancestor(o->seccomp_filter, t->seccomp_filter)))
            continue;
        return o;
    }
    return nullptr;
}

void tsync_apply(task_struct *t)
{
    for (task_struct *o = next_thread(t); o != t; o = next_thread(o)) {
        if (o->exit_state || (o->flags & PF_EXITING))
            continue;
        seccomp_filter_get(t->seccomp_filter);
        seccomp_filter *old = o->seccomp_filter;
        __atomic_store_n(&o->seccomp_filter, t->seccomp_filter, __ATOMIC_RELEASE);
        // The old chain is part of the new one, so it stays alive for a
        // thread still running it.
        seccomp_filter_put(old);
        if (task_no_new_privs(t))
            __atomic_or_fetch(&o->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_RELAXED);
        o->seccomp_mode = SECCOMP_MODE_FILTER;
        set_work_bit(o);
    }
}

long set_mode_filter(unsigned int flags, const void __user *uargs)
{
    const unsigned int known = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG | SECCOMP_FILTER_FLAG_SPEC_ALLOW |
                               SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC_ESRCH |
                               SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    if (flags & ~known)
        return -EINVAL;
    // User notification is not provided: no listener can be asked for.
    if (flags & (SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV))
        return -EINVAL;
    sock_fprog_user fprog;
    if (copy_from_user(&fprog, uargs, sizeof fprog))
        return -EFAULT;
    if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
        return -EINVAL;
    // Without no_new_privs a filter could mislead a set-ID program it
    // execs: only an administrator may do so.
    if (!task_no_new_privs(current) && !capable(CAP_SYS_ADMIN))
        return -EACCES;
    size_t size = fprog.len * sizeof(sock_filter);
    auto *insns = (sock_filter *)kmalloc(size, GFP_KERNEL);
    if (!insns)
        return -ENOMEM;
    if (copy_from_user(insns, (const void __user *)(uintptr_t)fprog.filter, size)) {
        kfree(insns);
        return -EFAULT;
    }
    int err;
    seccomp_filter *f = seccomp_filter_create(insns, fprog.len, &err);
    kfree(insns);
    if (!f)
        return err;
    f->log = (flags & SECCOMP_FILTER_FLAG_LOG) != 0;

    task_struct *t = current;
    long r = 0;
    unsigned long irqflags;
    spin_lock_irqsave(&t->sighand->siglock, irqflags);
    if (!may_assign_mode(t, SECCOMP_MODE_FILTER)) {
        r = -EINVAL;
    } else if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
        if (task_struct *o = tsync_blocker(t))
            r = (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH) ? -ESRCH : o->pid;
    }
    if (!r)
        r = seccomp_filter_attach(f, t->seccomp_filter);
    if (!r) {
        __atomic_store_n(&t->seccomp_filter, f, __ATOMIC_RELEASE);
        f = nullptr;
        t->seccomp_mode = SECCOMP_MODE_FILTER;
        set_work_bit(t);
        if (flags & SECCOMP_FILTER_FLAG_TSYNC)
            tsync_apply(t);
    }
    spin_unlock_irqrestore(&t->sighand->siglock, irqflags);
    seccomp_filter_put(f);
    return r;
}

int actions_logged_handler(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    (void)table;
    if (write) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        u32 bits;
        int r = seccomp_actions_parse(buffer, *lenp, &bits);
        if (r)
            return r;
        actions_logged = bits;
        *ppos += (loff_t_k)*lenp;
        return 0;
    }
    char text[128];
    int n = seccomp_actions_format(actions_logged, text, (int)sizeof text - 1);
    text[n++] = '\n';
    size_t pos = (size_t)*ppos;
    if (pos >= (size_t)n) {
        *lenp = 0;
        return 0;
    }
    size_t len = (size_t)n - pos < *lenp ? (size_t)n - pos : *lenp;
    memcpy(buffer, text + pos, len);
    *lenp = len;
    *ppos += (loff_t_k)len;
    return 0;
}

ctl_table seccomp_sysctl_table[] = {
    {"actions_avail", (void *)seccomp_actions_avail, 64, 0444, nullptr, proc_dostring,
     nullptr, nullptr, nullptr},
    {"actions_logged", nullptr, 0, 0644, nullptr, actions_logged_handler, nullptr, nullptr, nullptr},
    {},
};

int seccomp_sysctl_init()
{
    if (!register_sysctl("kernel/seccomp", seccomp_sysctl_table))
        printk(KERN_WARNING "seccomp: sysctl registration failed\n");
    return 0;
}

} // namespace

device_initcall(seccomp_sysctl_init);

extern "C" void arm_syscall_seccomp_set(long (*fn)(pt_regs *regs, long scno));

namespace {
int seccomp_hook_init()
{
    arm_syscall_seccomp_set(seccomp_syscall_check);
    return 0;
}
} // namespace

core_initcall(seccomp_hook_init);

extern "C" {

void seccomp_fork_inherit(task_struct *child, task_struct *parent)
{
    child->seccomp_mode = parent->seccomp_mode;
    seccomp_filter_get(parent->seccomp_filter);
    child->seccomp_filter = parent->seccomp_filter;
    if (child->seccomp_mode)
        set_work_bit(child);
}

void seccomp_task_filter_drop(task_struct *t)
{
    seccomp_filter_put(t->seccomp_filter);
    t->seccomp_filter = nullptr;
}

int seccomp_task_filter_count(task_struct *t) { return seccomp_chain_count(t->seccomp_filter); }

long seccomp_syscall_check(pt_regs *regs, long scno)
{
    task_struct *t = current;
    switch (__atomic_load_n(&t->seccomp_mode, __ATOMIC_RELAXED)) {
    case SECCOMP_MODE_STRICT:
        if (seccomp_strict_allowed((int)scno))
            return scno;
        seccomp_log((int)scno, SIGKILL, SECCOMP_RET_KILL_THREAD, true);
        do_exit(SIGKILL);
    case SECCOMP_MODE_FILTER:
        return run_filters(regs, scno);
    case SECCOMP_MODE_DEAD:
        do_exit(SIGKILL);
    default:
        return scno;
    }
}

long seccomp_mode_set(unsigned long mode, unsigned long filter)
{
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        if (filter)
            return -EINVAL;
        return set_mode_strict();
    case SECCOMP_MODE_FILTER:
        return set_mode_filter(0, (const void __user *)filter);
    default:
        return -EINVAL;
    }
}

long sys_seccomp(long op, long flags, long uargs, long, long, long)
{
    switch (op) {
    case SECCOMP_SET_MODE_STRICT:
        if (flags || uargs)
            return -EINVAL;
        return set_mode_strict();
    case SECCOMP_SET_MODE_FILTER:
        return set_mode_filter((unsigned int)flags, (const void __user *)uargs);
    case SECCOMP_GET_ACTION_AVAIL: {
        if (flags)
            return -EINVAL;
        u32 action;
        if (get_user(action, (const u32 __user *)uargs))
            return -EFAULT;
        return seccomp_action_known(action) ? 0 : -EOPNOTSUPP;
    }
    case SECCOMP_GET_NOTIF_SIZES: {
        if (flags)
            return -EINVAL;
        seccomp_notif_sizes sizes = {80, 24, sizeof(seccomp_data)};
        return copy_to_user((void __user *)uargs, &sizes, sizeof sizes) ? -EFAULT : 0;
    }
    default:
        return -EINVAL;
    }
}

} // extern "C"
