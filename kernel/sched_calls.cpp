// The scheduling calls of processes: policies and their priorities, nice
// values (nice, getpriority, setpriority), allowed CPUs, yielding, the
// CPU a caller runs on, the round-robin interval, and the execution
// domain (personality).
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/ioprio.h>
#include <kavro/mm_cpu.h>
#include <kavro/proc.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>

#define SCHED_RESET_ON_FORK 0x40000000
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define MAX_USER_RT_PRIO 100

extern "C" {
extern int sysctl_sched_rr_timeslice;
void schedule(void);
void yield(void);
}

namespace {

bool rt_policy(long policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
bool valid_policy(long policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || rt_policy(policy);
}

// The task a pid names (0: the caller), with a reference; null when none.
task_struct *get_target(long pid)
{
    if (!pid) {
        get_task_struct(current);
        return current;
    }
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *p = find_task_by_vpid((int)pid);
    if (p)
        get_task_struct(p);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return p;
}

// The caller may change a task that runs under its effective user id (as
// effective or real id), or any with the nice right.
bool same_owner(const task_struct *p)
{
    const cred *c = current_cred(), *pc = p->real_cred;
    return c->euid == pc->euid || c->euid == pc->uid;
}

// A nice value `nice` is allowed when the nice limit (20 - nice as a
// limit value) reaches it, or with the nice right.
bool can_nice(int nice) { return rlimit(RLIMIT_NICE) >= (unsigned long)(20 - nice) || capable(CAP_SYS_NICE); }

// The policy rules for a caller without the nice right.
int check_unprivileged(const task_struct *p, long policy, long prio, bool reset_on_fork)
{
    if (capable(CAP_SYS_NICE))
        return 0;
    if (rt_policy(policy)) {
        unsigned long limit = rlimit(RLIMIT_RTPRIO);
        // A real-time priority above both the old one and the limit.
        if (policy != (long)p->policy && !limit)
            return -EPERM;
        if ((unsigned long)prio > p->rt_priority && (unsigned long)prio > limit)
            return -EPERM;
    }
    // Leaving the idle policy needs a nice value the limit allows.
    if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(task_nice(p)))
        return -EPERM;
    if (!same_owner(p))
        return -EPERM;
    // Only the right clears the reset-on-fork flag.
    if (p->sched_reset_on_fork && !reset_on_fork)
        return -EPERM;
    return 0;
}

// sched_setscheduler and sched_setparam; policy -1 keeps the task's own.
long set_scheduler(long pid, long policy, long uparam)
{
    if (pid < 0 || !uparam)
        return -EINVAL;
    int prio;
    if (copy_from_user(&prio, (const void __user *)uparam, sizeof prio))
        return -EFAULT;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    bool reset_on_fork;
    if (policy < 0) {
        policy = p->policy;
        reset_on_fork = p->sched_reset_on_fork;
    } else {
        reset_on_fork = policy & SCHED_RESET_ON_FORK;
        policy &= ~SCHED_RESET_ON_FORK;
    }
    long err = 0;
    if (!valid_policy(policy))
        err = -EINVAL;
    // Real-time policies take 1..99, the others 0.
    else if (prio < 0 || prio > MAX_USER_RT_PRIO - 1 || rt_policy(policy) != (prio != 0))
        err = -EINVAL;
    else
        err = check_unprivileged(p, policy, prio, reset_on_fork);
    if (!err)
        sched_change_policy(p, (unsigned)policy, (unsigned)prio, reset_on_fork);
    put_task_struct(p);
    return err;
}

// The nice value the priority calls report: 20 - nice, so that it is
// never negative (1 for nice 19, 40 for nice -20).
long nice_to_rlimit(int nice) { return 20 - nice; }

// setpriority on one task: EPERM for another owner's task, EACCES for a
// better nice value than the limit allows; the first success clears the
// "no such task" answer.
long set_one_prio(task_struct *p, int nice, long error)
{
    const cred *c = current_cred(), *pc = p->real_cred;
    if (pc->uid != c->euid && pc->euid != c->euid && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (nice < task_nice(p) && !can_nice(nice))
        return -EACCES;
    set_user_nice(p, nice);
    return error == -ESRCH ? 0 : error;
}

// Whether a task is one of those `which`/`who` name (a process's threads
// count one by one, as nice values are per thread).
bool prio_matches(task_struct *t, long which, long who)
{
    if (t->flags & PF_KTHREAD)
        return false;
    if (which == PRIO_PGRP)
        return task_pgrp_nr(t) == who;
    return t->real_cred->uid == (kuid_t)who;
}

// Folds `fn` over the tasks the priority calls name: one process (0: the
// caller), or every task of a process group or user (0: the caller's).
// Nice changes take run-queue locks, which nest inside the list lock (as
// the wake-ups of signals sent under it do).
template <typename F> long for_each_prio_target(long which, long who, long acc, F fn)
{
    if (which == PRIO_PROCESS) {
        task_struct *p = get_target(who);
        if (!p)
            return -ESRCH;
        acc = fn(p, acc);
        put_task_struct(p);
        return acc;
    }
    if (!who)
        who = which == PRIO_PGRP ? task_pgrp_nr(current) : (long)current_uid();
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_head *head = proc_task_list();
    for (list_head *it = head->next; it != head; it = it->next) {
        task_struct *t = container_of(it, task_struct, tasks);
        if (prio_matches(t, which, who))
            acc = fn(t, acc);
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return acc;
}

} // namespace

extern "C" {

long sys_sched_setscheduler(long pid, long policy, long param, long, long, long)
{
    if (policy < 0)
        return -EINVAL;
    return set_scheduler(pid, policy, param);
}

long sys_sched_setparam(long pid, long param, long, long, long, long) { return set_scheduler(pid, -1, param); }

long sys_sched_getscheduler(long pid, long, long, long, long, long)
{
    if (pid < 0)
        return -EINVAL;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    long r = p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    put_task_struct(p);
    return r;
}

long sys_sched_getparam(long pid, long param, long, long, long, long)
{
    if (pid < 0 || !param)
        return -EINVAL;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    int prio = rt_policy(p->policy) ? (int)p->rt_priority : 0;
    put_task_struct(p);
    return copy_to_user((void __user *)param, &prio, sizeof prio) ? -EFAULT : 0;
}

long sys_sched_get_priority_max(long policy, long, long, long, long, long)
{
    if (rt_policy(policy))
        return MAX_USER_RT_PRIO - 1;
    return valid_policy(policy) || policy == SCHED_DEADLINE ? 0 : -EINVAL;
}

long sys_sched_get_priority_min(long policy, long, long, long, long, long)
{
    if (rt_policy(policy))
        return 1;
    return valid_policy(policy) || policy == SCHED_DEADLINE ? 0 : -EINVAL;
}

long sys_sched_yield(long, long, long, long, long, long)
{
    yield();
    return 0;
}

// The allowed CPUs: a mask shorter than the kernel's is taken as zero-
// extended, a longer one is cut; it must leave an active CPU.
long sys_sched_setaffinity(long pid, long len, long umask, long, long, long)
{
    if (len < 0)
        return -EINVAL;
    unsigned long mask = 0;
    size_t n = (size_t)len < sizeof mask ? (size_t)len : sizeof mask;
    if (n && copy_from_user(&mask, (const void __user *)umask, n))
        return -EFAULT;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    long err = 0;
    if (!same_owner(p) && !capable(CAP_SYS_NICE))
        err = -EPERM;
    else if (!(mask & cpu_active_mask_bits))
        err = -EINVAL;
    else
        err = set_cpus_allowed_ptr(p, mask & cpu_active_mask_bits);
    put_task_struct(p);
    return err;
}

// Answers the size of the kernel's mask in bytes; the buffer must hold
// one bit per possible CPU and be a whole number of words.
long sys_sched_getaffinity(long pid, long len, long umask, long, long, long)
{
    if ((unsigned long)len * 8 < nr_cpu_ids || (len & (long)(sizeof(unsigned long) - 1)))
        return -EINVAL;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    unsigned long mask = p->cpus_mask & cpu_active_mask_bits;
    put_task_struct(p);
    return copy_to_user((void __user *)umask, &mask, sizeof mask) ? -EFAULT : (long)sizeof mask;
}

long sys_nice(long inc, long, long, long, long, long)
{
    if (inc < -40)
        inc = -40;
    if (inc > 40)
        inc = 40;
    long nice = task_nice(current) + inc;
    nice = nice < MIN_NICE ? MIN_NICE : nice > MAX_NICE ? MAX_NICE : nice;
    if (inc < 0 && !can_nice((int)nice))
        return -EPERM;
    set_user_nice(current, nice);
    return 0;
}

long sys_getpriority(long which, long who, long, long, long, long)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    return for_each_prio_target(which, who, -ESRCH, [](task_struct *t, long best) {
        long v = nice_to_rlimit(task_nice(t));
        return v > best ? v : best;
    });
}

long sys_setpriority(long which, long who, long niceval, long, long, long)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    int nice = niceval < MIN_NICE ? MIN_NICE : niceval > MAX_NICE ? MAX_NICE : (int)niceval;
    return for_each_prio_target(which, who, -ESRCH,
                                [nice](task_struct *t, long error) { return set_one_prio(t, nice, error); });
}

// I/O priorities: one task (0: the caller), or each task of a process
// group or of a user, as setpriority names them.
long sys_ioprio_set(long which, long who, long ioprio, long, long, long)
{
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER || !ioprio_valid((unsigned long)ioprio))
        return -EINVAL;
    unsigned int v = (unsigned int)ioprio;
    if (ioprio_needs_admin(v) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return for_each_prio_target(which - IOPRIO_WHO_PROCESS, who, -ESRCH, [v](task_struct *t, long error) {
        // The caller's real or effective user id must be the task's real
        // or effective one, or the caller have the nice right.
        const cred *c = current_cred(), *tc = t->real_cred;
        bool owner = tc->uid == c->uid || tc->uid == c->euid || tc->euid == c->uid || tc->euid == c->euid;
        if (!owner && !capable(CAP_SYS_NICE))
            return (long)-EPERM;
        __atomic_store_n(&t->ioprio, (u16)v, __ATOMIC_RELAXED);
        return error == -ESRCH ? 0L : error;
    });
}

long sys_ioprio_get(long which, long who, long, long, long, long)
{
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
        return -EINVAL;
    // The walk carries the best rank above the value it reports.
    long r = for_each_prio_target(which - IOPRIO_WHO_PROCESS, who, -ESRCH, [](task_struct *t, long best) {
        // A task that set none reads as class none; for the ranking it
        // stands at the best-effort level its nice value gives.
        unsigned int v = __atomic_load_n(&t->ioprio, __ATOMIC_RELAXED);
        unsigned int rank = ioprio_effective(v, task_nice(t));
        if (best >= 0 && !ioprio_higher(rank, (unsigned int)(best >> 16)))
            return best;
        return (long)rank << 16 | (long)v;
    });
    return r < 0 ? r : r & 0xffff;
}

long sys_getcpu(long ucpu, long unode, long, long, long, long)
{
    unsigned int cpu = smp_processor_id(), node = 0;
    if (ucpu && copy_to_user((void __user *)ucpu, &cpu, sizeof cpu))
        return -EFAULT;
    if (unode && copy_to_user((void __user *)unode, &node, sizeof node))
        return -EFAULT;
    return 0;
}

// All ones asks without changing.
long sys_personality(long persona, long, long, long, long, long)
{
    unsigned int old = current->personality;
    if ((unsigned int)persona != 0xffffffffu)
        current->personality = (unsigned int)persona;
    return (long)old;
}

// The interval of the round-robin policy; 0 for first-in-first-out; the
// fair class's slice for the others.
int sched_rr_interval(long pid, timespec64 *ts)
{
    if (pid < 0)
        return -EINVAL;
    task_struct *p = get_target(pid);
    if (!p)
        return -ESRCH;
    u64 ns;
    if (p->policy == SCHED_RR)
        ns = (u64)sysctl_sched_rr_timeslice * 1000000ull;
    else if (p->policy == SCHED_FIFO)
        ns = 0;
    else
        ns = sched_slice_ns(p);
    put_task_struct(p);
    ts->tv_sec = (s64)(ns / 1000000000ull);
    ts->tv_nsec = (long)(ns % 1000000000ull);
    return 0;
}

} // extern "C"
