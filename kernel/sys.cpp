// Process calls: ids and groups (the 32-bit forms), process groups and
// sessions, resource limits and usage, the system name, umask, sysinfo,
// capget/capset, prctl, reboot and the robust-list registration.
#include <kavro/capability.h>
#include <kavro/console.h>
#include <kavro/device.h>
#include <kavro/dumpable.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/loadavg.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/seccomp.h>
#include <kavro/psci.h>
#include <kavro/string.h>
#include <kavro/sys_rules.h>
#include <kavro/sysrq.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/version.h>
#include <kavro/workqueue.h>

extern "C" {
extern int system_state;
void smp_send_stop(void);
[[noreturn]] void arch_halt();
void put_signal_struct(signal_struct *sig);
// prctl(PR_SET_MM): the address-space layout fields (kernel/prctl_mm.cpp).
long prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5);
// The names /proc/sys/kernel shows and sets (the sysctl table's buffers):
// uname reads the same ones.
extern char uts_ostype[65], uts_osrelease[65], uts_hostname[65], uts_domainname[65];
}

namespace {

// The initial UTS name space.
struct new_utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
spinlock_t uts_lock = __SPIN_LOCK_UNLOCKED(uts_lock);

DEFINE_MUTEX(reboot_mutex);
int c_a_d = 1; // the keyboard-reset flag

// The four ids of one kind in a credential set, the capability that lifts
// the rules for them, and whether a change also applies the root rules to
// the capabilities (user ids do, group ids do not).
struct id_kind {
    u32 cred::*real, cred::*eff, cred::*saved, cred::*fs;
    int cap;
    bool fix_caps;
};
const id_kind uid_kind = {&cred::uid, &cred::euid, &cred::suid, &cred::fsuid, CAP_SETUID, true};
const id_kind gid_kind = {&cred::gid, &cred::egid, &cred::sgid, &cred::fsgid, CAP_SETGID, false};
constexpr u32 id_unchanged = (u32)-1;

long commit_ids(const id_kind &k, cred *n, const cred *old, int flags)
{
    if (k.fix_caps)
        cap_task_fix_setuid(n, old, flags);
    return commit_creds(n);
}

bool id_eq_any(const id_kind &k, u32 id, const cred *c)
{
    return id == c->*k.real || id == c->*k.eff || id == c->*k.saved;
}

long set_id(const id_kind &k, u32 id)
{
    if (id == id_unchanged)
        return -EINVAL;
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (has_capability_cred(old, k.cap)) {
        n->*k.real = n->*k.eff = n->*k.saved = n->*k.fs = id;
    } else if (id == old->*k.real || id == old->*k.saved) {
        n->*k.eff = n->*k.fs = id;
    } else {
        abort_creds(n);
        return -EPERM;
    }
    return commit_ids(k, n, old, LSM_SETID_ID);
}

long set_re_ids(const id_kind &k, u32 r, u32 e)
{
    const cred *old = current_cred();
    bool cap = has_capability_cred(old, k.cap);
    if ((r != id_unchanged && r != old->*k.real && r != old->*k.eff && !cap) ||
        (e != id_unchanged && !id_eq_any(k, e, old) && !cap))
        return -EPERM;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (r != id_unchanged)
        n->*k.real = r;
    if (e != id_unchanged)
        n->*k.eff = e;
    // The saved id follows the effective one when the real one was set or
    // the effective one differs from the old real one.
    if (r != id_unchanged || (e != id_unchanged && e != old->*k.real))
        n->*k.saved = n->*k.eff;
    n->*k.fs = n->*k.eff;
    return commit_ids(k, n, old, LSM_SETID_RE);
}

long set_res_ids(const id_kind &k, u32 r, u32 e, u32 s)
{
    const cred *old = current_cred();
    bool cap = has_capability_cred(old, k.cap);
    if (!cap && ((r != id_unchanged && !id_eq_any(k, r, old)) || (e != id_unchanged && !id_eq_any(k, e, old)) ||
                 (s != id_unchanged && !id_eq_any(k, s, old))))
        return -EPERM;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (r != id_unchanged)
        n->*k.real = r;
    if (e != id_unchanged)
        n->*k.eff = e;
    if (s != id_unchanged)
        n->*k.saved = s;
    n->*k.fs = n->*k.eff;
    return commit_ids(k, n, old, LSM_SETID_RES);
}

long get_res_ids(const id_kind &k, long ur, long ue, long us)
{
    const cred *c = current_cred();
    if (put_user(c->*k.real, (u32 __user *)ur) || put_user(c->*k.eff, (u32 __user *)ue) ||
        put_user(c->*k.saved, (u32 __user *)us))
        return -EFAULT;
    return 0;
}

// The old file-system id is returned whatever happens.
long set_fs_id(const id_kind &k, u32 id)
{
    const cred *old = current_cred();
    u32 prev = old->*k.fs;
    if (id == id_unchanged)
        return prev;
    if (id_eq_any(k, id, old) || id == old->*k.fs || has_capability_cred(old, k.cap)) {
        if (id != old->*k.fs) {
            cred *n = prepare_creds();
            if (!n)
                return prev;
            n->*k.fs = id;
            commit_ids(k, n, old, LSM_SETID_FS);
        }
    }
    return prev;
}

} // namespace

extern "C" {

long sys_getpid(long, long, long, long, long, long) { return current->tgid; }
long sys_gettid(long, long, long, long, long, long) { return current->pid; }
long sys_getppid(long, long, long, long, long, long)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    int r = current->real_parent->tgid;
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}
long sys_getuid32(long, long, long, long, long, long) { return current_cred()->uid; }
long sys_geteuid32(long, long, long, long, long, long) { return current_cred()->euid; }
long sys_getgid32(long, long, long, long, long, long) { return current_cred()->gid; }
long sys_getegid32(long, long, long, long, long, long) { return current_cred()->egid; }

long sys_setuid32(long uid, long, long, long, long, long) { return set_id(uid_kind, (u32)uid); }
long sys_setgid32(long gid, long, long, long, long, long) { return set_id(gid_kind, (u32)gid); }
long sys_setreuid32(long r, long e, long, long, long, long) { return set_re_ids(uid_kind, (u32)r, (u32)e); }
long sys_setregid32(long r, long e, long, long, long, long) { return set_re_ids(gid_kind, (u32)r, (u32)e); }

long sys_setresuid32(long r, long e, long s, long, long, long)
{
    return set_res_ids(uid_kind, (u32)r, (u32)e, (u32)s);
}

long sys_setresgid32(long r, long e, long s, long, long, long)
{
    return set_res_ids(gid_kind, (u32)r, (u32)e, (u32)s);
}

long sys_getresuid32(long r, long e, long s, long, long, long) { return get_res_ids(uid_kind, r, e, s); }
long sys_getresgid32(long r, long e, long s, long, long, long) { return get_res_ids(gid_kind, r, e, s); }
long sys_setfsuid32(long uid, long, long, long, long, long) { return set_fs_id(uid_kind, (u32)uid); }
long sys_setfsgid32(long gid, long, long, long, long, long) { return set_fs_id(gid_kind, (u32)gid); }

long sys_getgroups32(long size, long list, long, long, long, long)
{
    const cred *c = current_cred();
    if (size < 0)
        return -EINVAL;
    if (size == 0)
        return c->ngroups;
    if ((unsigned long)size < c->ngroups)
        return -EINVAL;
    if (copy_to_user((void __user *)list, c->groups, c->ngroups * sizeof(kgid_t)))
        return -EFAULT;
    return c->ngroups;
}

// setgroups in both widths: the right, the count, the list (read by
// `fill`, which answers false on a fault), each id checked, then the new
// credentials.
long set_groups_from_user(long size, const void __user *list, bool (*fill)(group_info *gi, const void __user *list))
{
    if (!capable(CAP_SETGID))
        return -EPERM;
    if (size < 0 || (unsigned long)size > 65536)
        return -EINVAL;
    group_info *gi = groups_alloc((unsigned int)size);
    if (!gi)
        return -ENOMEM;
    if (!fill(gi, list)) {
        put_group_info(gi);
        return -EFAULT;
    }
    for (long i = 0; i < size; i++)
        if (!gid_valid(gi->gid[i])) {
            put_group_info(gi);
            return -EINVAL;
        }
    cred *n = prepare_creds();
    if (!n) {
        put_group_info(gi);
        return -ENOMEM;
    }
    set_groups(n, gi);
    put_group_info(gi);
    return commit_creds(n);
}

long sys_setgroups32(long size, long list, long, long, long, long)
{
    return set_groups_from_user(size, (const void __user *)list, [](group_info *gi, const void __user *from) {
        return !copy_from_user(gi->gid, from, gi->ngroups * sizeof(kgid_t));
    });
}

// Process groups and sessions.
long sys_setpgid(long pid, long pgid, long, long, long, long)
{
    task_struct *group_leader = current->group_leader;
    if (!pid)
        pid = group_leader->tgid;
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    long err = -ESRCH;
    task_struct *p = find_task_by_vpid((int)pid);
    if (!p || !thread_group_leader(p))
        goto out;
    err = -EINVAL;
    if (p->real_parent->tgid == group_leader->tgid) {
        err = -EPERM;
        if (task_pid_type(p, PIDTYPE_SID) != task_pid_type(group_leader, PIDTYPE_SID))
            goto out;
        err = -EACCES;
        if (p->did_exec)
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    if (p->signal->leader)
        goto out;
    {
        struct pid *pgrp = task_pid_type(p, PIDTYPE_PID);
        if (pgid != pid) {
            pgrp = find_vpid((int)pgid);
            task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
            if (!g || task_pid_type(g, PIDTYPE_SID) != task_pid_type(group_leader, PIDTYPE_SID))
                goto out;
        }
        if (task_pid_type(p, PIDTYPE_PGID) != pgrp) {
            get_pid(pgrp);
            change_pid(p, PIDTYPE_PGID, pgrp);
            put_pid(pgrp);
        }
    }
    err = 0;
out:
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return err;
}

static long pid_of_type(long pid, pid_type type)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *p = pid ? find_task_by_vpid((int)pid) : current;
    long r = -ESRCH;
    if (p) {
        struct pid *g = task_pid_type(p, type);
        r = g ? g->nr : 0;
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return r;
}

long sys_getpgid(long pid, long, long, long, long, long) { return pid_of_type(pid, PIDTYPE_PGID); }
long sys_getpgrp(long, long, long, long, long, long) { return pid_of_type(0, PIDTYPE_PGID); }
long sys_getsid(long pid, long, long, long, long, long) { return pid_of_type(pid, PIDTYPE_SID); }

long sys_setsid(long, long, long, long, long, long)
{
    task_struct *leader = current->group_leader;
    struct pid *sid = task_pid_type(leader, PIDTYPE_PID);
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    long err = -EPERM;
    // Not a group leader already, and no group of that number exists.
    if (!leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
        leader->signal->leader = 1;
        get_pid(sid);
        get_pid(sid);
        change_pid(leader, PIDTYPE_SID, sid);
        change_pid(leader, PIDTYPE_PGID, sid);
        put_pid(sid);
        put_pid(sid);
        err = sid->nr;
    }
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return err;
}

// Limits.
static long do_prlimit(task_struct *t, unsigned int resource, const rlimit_k *n, rlimit_k *old)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (n) {
        if (n->rlim_cur > n->rlim_max)
            return -EINVAL;
        // No descriptor table grows beyond fs.nr_open.
        if (resource == RLIMIT_NOFILE && n->rlim_max > __atomic_load_n(&sysctl_nr_open, __ATOMIC_RELAXED))
            return -EPERM;
    }
    rlimit_k *r = &t->signal->rlim[resource];
    spin_lock_irq(&t->group_leader->sighand->siglock);
    long err = 0;
    if (n && n->rlim_max > r->rlim_max && !capable(CAP_SYS_RESOURCE))
        err = -EPERM;
    if (!err) {
        if (old)
            *old = *r;
        if (n)
            *r = *n;
    }
    spin_unlock_irq(&t->group_leader->sighand->siglock);
    return err;
}

long sys_ugetrlimit(long resource, long urlim, long, long, long, long)
{
    rlimit_k r;
    long err = do_prlimit(current, (unsigned int)resource, nullptr, &r);
    if (err)
        return err;
    return copy_to_user((void __user *)urlim, &r, sizeof r) ? -EFAULT : 0;
}

long sys_setrlimit(long resource, long urlim, long, long, long, long)
{
    rlimit_k r;
    if (copy_from_user(&r, (const void __user *)urlim, sizeof r))
        return -EFAULT;
    return do_prlimit(current, (unsigned int)resource, &r, nullptr);
}

long sys_prlimit64(long pid, long resource, long unew, long uold, long, long)
{
    u64 v[2];
    rlimit_k n, old;
    if (unew) {
        if (copy_from_user(v, (const void __user *)unew, sizeof v))
            return -EFAULT;
        n.rlim_cur = v[0] >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v[0];
        n.rlim_max = v[1] >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v[1];
    }
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = pid ? find_task_by_vpid((int)pid) : current;
    if (t)
        get_task_struct(t);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    if (!t)
        return -ESRCH;
    long err = 0;
    // Another process's limits: the caller must be able to act for it.
    if (t->signal != current->signal) {
        const cred *c = current_cred(), *tc = t->real_cred;
        if (!(c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
              c->gid == tc->sgid && c->gid == tc->gid) &&
            !capable(CAP_SYS_RESOURCE))
            err = -EPERM;
    }
    if (!err)
        err = do_prlimit(t, (unsigned int)resource, unew ? &n : nullptr, uold ? &old : nullptr);
    put_task_struct(t);
    if (!err && uold) {
        v[0] = old.rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : old.rlim_cur;
        v[1] = old.rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : old.rlim_max;
        if (copy_to_user((void __user *)uold, v, sizeof v))
            return -EFAULT;
    }
    return err;
}

// The descriptor limit of the caller (the file code asks).
unsigned long proc_nofile_limit(void) { return task_rlimit(current, RLIMIT_NOFILE); }

// The user and system time of t's process: its threads' and what those
// that ended left in the group's record.
void thread_group_cputime_adjusted(task_struct *t, u64 *ut, u64 *st)
{
    *ut = t->signal->utime;
    *st = t->signal->stime;
    for (task_struct *o = t;;) {
        u64 u, s;
        task_cputime_adjusted(o, &u, &s);
        *ut += u;
        *st += s;
        o = next_thread(o);
        if (o == t)
            break;
    }
}

long sys_getrusage(long who, long uru, long, long, long, long)
{
    // The 32-bit record: two timevals, fourteen counters.
    s32 ru[18] = {};
    task_struct *t = current;
    u64 ut, st;
    unsigned long nv, niv;
    if (who == 0) { // self
        thread_group_cputime_adjusted(t, &ut, &st);
        nv = t->signal->nvcsw;
        niv = t->signal->nivcsw;
        for (task_struct *o = t;;) {
            nv += o->nvcsw;
            niv += o->nivcsw;
            o = next_thread(o);
            if (o == t)
                break;
        }
    } else if (who == -1) { // children
        ut = t->signal->cutime;
        st = t->signal->cstime;
        nv = t->signal->cnvcsw;
        niv = t->signal->cnivcsw;
    } else if (who == 1) { // this thread
        task_cputime_adjusted(t, &ut, &st);
        nv = t->nvcsw;
        niv = t->nivcsw;
    } else {
        return -EINVAL;
    }
    ru[0] = (s32)(ut / 1000000000);
    ru[1] = (s32)(ut % 1000000000 / 1000);
    ru[2] = (s32)(st / 1000000000);
    ru[3] = (s32)(st % 1000000000 / 1000);
    ru[16] = (s32)nv;
    ru[17] = (s32)niv;
    return copy_to_user((void __user *)uru, ru, sizeof ru) ? -EFAULT : 0;
}

long sys_times(long ubuf, long, long, long, long, long)
{
    signal_struct *sig = current->signal;
    u64 ut, st;
    thread_group_cputime_adjusted(current, &ut, &st);
    // Clock ticks of 1/100 s.
    s32 tms[4] = {(s32)(ut / 10000000), (s32)(st / 10000000), (s32)(sig->cutime / 10000000),
                  (s32)(sig->cstime / 10000000)};
    if (ubuf && copy_to_user((void __user *)ubuf, tms, sizeof tms))
        return -EFAULT;
    // Clock ticks since an arbitrary point (USER_HZ is HZ).
    return (long)(jiffies_now() & 0x7fffffff);
}

long sys_sysinfo(long uinfo, long, long, long, long, long)
{
    struct {
        s32 uptime;
        u32 loads[3];
        u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
        u16 procs, pad;
        u32 totalhigh, freehigh, mem_unit;
        char f[8];
    } info;
    memset(&info, 0, sizeof info);
    ktime_t up = ktime_get_boottime();
    info.uptime = (s32)((up + 999999999) / 1000000000);
    unsigned long loads[3];
    get_avenrun(loads, 0, 16 - 11); // FSHIFT 11 to SI_LOAD_SHIFT 16
    for (int i = 0; i < 3; i++)
        info.loads[i] = (u32)loads[i];
    sysinfo_k m;
    si_meminfo(&m);
    info.totalram = (u32)m.totalram;
    info.freeram = (u32)m.freeram;
    info.sharedram = (u32)m.sharedram;
    info.bufferram = (u32)m.bufferram;
    info.totalhigh = (u32)m.totalhigh;
    info.freehigh = (u32)m.freehigh;
    info.mem_unit = m.mem_unit;
    info.procs = (u16)nr_threads;
    return copy_to_user((void __user *)uinfo, &info, sizeof info) ? -EFAULT : 0;
}

long sys_umask(long mask, long, long, long, long, long)
{
    fs_struct *fs = current->fs;
    if (!fs)
        return 022;
    return __atomic_exchange_n(&fs->umask, (int)(mask & 0777), __ATOMIC_ACQ_REL);
}

// The system's name.
long sys_uname(long ubuf, long, long, long, long, long)
{
    new_utsname copy = {};
    unsigned long flags;
    spin_lock_irqsave(&uts_lock, flags);
    memcpy(copy.sysname, uts_ostype, sizeof copy.sysname);
    memcpy(copy.nodename, uts_hostname, sizeof copy.nodename);
    memcpy(copy.release, uts_osrelease, sizeof copy.release);
    memcpy(copy.version, "#1 SMP", sizeof "#1 SMP");
    memcpy(copy.machine, "armv7l", sizeof "armv7l");
    memcpy(copy.domainname, uts_domainname, sizeof copy.domainname);
    spin_unlock_irqrestore(&uts_lock, flags);
    // A name written through /proc may fill its buffer: end every field.
    copy.sysname[64] = copy.nodename[64] = copy.release[64] = copy.domainname[64] = 0;
    return copy_to_user((void __user *)ubuf, &copy, sizeof copy) ? -EFAULT : 0;
}

static long set_uts_field(char *field, long uname, long len)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (len < 0 || len > 64)
        return -EINVAL;
    char tmp[65] = {};
    if (copy_from_user(tmp, (const void __user *)uname, (unsigned long)len))
        return -EFAULT;
    unsigned long flags;
    spin_lock_irqsave(&uts_lock, flags);
    memcpy(field, tmp, sizeof tmp);
    spin_unlock_irqrestore(&uts_lock, flags);
    return 0;
}

long sys_sethostname(long name, long len, long, long, long, long)
{
    return set_uts_field(uts_hostname, name, len);
}
long sys_setdomainname(long name, long len, long, long, long, long)
{
    return set_uts_field(uts_domainname, name, len);
}

// Capabilities.
long sys_capget(long uheader, long udata, long, long, long, long)
{
    u32 hdr[2];
    if (copy_from_user(hdr, (const void __user *)uheader, sizeof hdr))
        return -EFAULT;
    unsigned int words;
    switch (hdr[0]) {
    case CAPABILITY_VERSION_1:
        words = 1;
        break;
    case CAPABILITY_VERSION_2:
    case CAPABILITY_VERSION_3:
        words = 2;
        break;
    default: {
        // The version this kernel prefers goes back to the caller.
        u32 v = CAPABILITY_VERSION_3;
        if (put_user(v, (u32 __user *)uheader))
            return -EFAULT;
        return udata ? -EINVAL : 0;
    }
    }
    int pid = (int)hdr[1];
    if (pid < 0)
        return -EINVAL;
    const cred *c;
    task_struct *t = nullptr;
    if (pid && pid != current->pid) {
        unsigned long flags;
        spin_lock_irqsave(&tasklist_lock, flags);
        t = find_task_by_vpid(pid);
        if (t)
            get_task_struct(t);
        spin_unlock_irqrestore(&tasklist_lock, flags);
        if (!t)
            return -ESRCH;
        c = t->cred;
    } else {
        c = current_cred();
    }
    u32 data[6] = {(u32)c->cap_effective, (u32)c->cap_permitted, (u32)c->cap_inheritable,
                   (u32)(c->cap_effective >> 32), (u32)(c->cap_permitted >> 32), (u32)(c->cap_inheritable >> 32)};
    if (t)
        put_task_struct(t);
    if (!udata)
        return 0;
    return copy_to_user((void __user *)udata, data, words * 12) ? -EFAULT : 0;
}

long sys_capset(long uheader, long udata, long, long, long, long)
{
    u32 hdr[2];
    if (copy_from_user(hdr, (const void __user *)uheader, sizeof hdr))
        return -EFAULT;
    unsigned int words;
    switch (hdr[0]) {
    case CAPABILITY_VERSION_1:
        words = 1;
        break;
    case CAPABILITY_VERSION_2:
    case CAPABILITY_VERSION_3:
        words = 2;
        break;
    default: {
        u32 v = CAPABILITY_VERSION_3;
        if (put_user(v, (u32 __user *)uheader))
            return -EFAULT;
        return -EINVAL;
    }
    }
    // Only the caller's own sets.
    if (hdr[1] != 0 && (int)hdr[1] != current->pid)
        return -EPERM;
    u32 data[6] = {};
    if (copy_from_user(data, (const void __user *)udata, words * 12))
        return -EFAULT;
    kernel_cap_t e = data[0], p = data[1], i = data[2];
    if (words == 2) {
        e |= (u64)data[3] << 32;
        p |= (u64)data[4] << 32;
        i |= (u64)data[5] << 32;
    }
    const cred *old = current_cred();
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int r = cap_capset(n, old, e, i, p);
    if (r) {
        abort_creds(n);
        return r;
    }
    return commit_creds(n);
}

long sys_prctl(long option, long arg2, long arg3, long arg4, long arg5, long)
{
    task_struct *t = current;
    if (option == PR_SET_SECCOMP)
        return seccomp_mode_set((unsigned long)arg2, (unsigned long)arg3);
    {
        const cred *old = current_cred();
        cred *n = prepare_creds();
        if (!n)
            return -ENOMEM;
        bool commit = false;
        long r = cap_task_prctl(n, old, (int)option, (unsigned long)arg2, (unsigned long)arg3, (unsigned long)arg4,
                                (unsigned long)arg5, &commit);
        if (commit)
            commit_creds(n);
        else
            abort_creds(n);
        if (r != -ENOSYS)
            return r;
    }
    if (option == PR_SET_MM)
        return prctl_set_mm((unsigned long)arg2, (unsigned long)arg3, (unsigned long)arg4, (unsigned long)arg5);
    prctl_state st;
    memset(&st, 0, sizeof st);
    st.pdeath_signal = t->pdeath_signal;
    st.has_mm = t->mm != nullptr;
    st.dumpable = t->mm ? get_dumpable(t->mm) : SUID_DUMP_USER;
    memcpy(st.comm, t->comm, sizeof st.comm);
    st.seccomp_mode = t->seccomp_mode;
    st.timer_slack_ns = t->timer_slack_ns;
    st.default_timer_slack_ns = t->default_timer_slack_ns;
    st.mce_kill = t->mce_kill;
    st.child_subreaper = t->signal->is_child_subreaper;
    st.no_new_privs = task_no_new_privs(t);
    st.io_flusher = (t->flags & (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)) == (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
    st.cap_sys_resource = capable(CAP_SYS_RESOURCE);
    long r = prctl_apply(&st, (int)option, (unsigned long)arg2, (unsigned long)arg3, (unsigned long)arg4,
                         (unsigned long)arg5);
    if (r < 0)
        return r;
    t->pdeath_signal = st.pdeath_signal;
    if (option == PR_SET_DUMPABLE && t->mm)
        set_dumpable(t->mm, st.dumpable);
    set_task_comm(t, st.comm);
    t->timer_slack_ns = st.timer_slack_ns;
    t->mce_kill = st.mce_kill;
    if (st.no_new_privs)
        __atomic_or_fetch(&t->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_RELAXED);
    if (st.io_flusher)
        t->flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
    else if (option == PR_SET_IO_FLUSHER)
        t->flags &= ~(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
    if (option == PR_SET_CHILD_SUBREAPER) {
        t->signal->is_child_subreaper = st.child_subreaper;
        if (st.child_subreaper) {
            // Every descendant learns that a subreaper is above it.
            unsigned long flags;
            spin_lock_irqsave(&tasklist_lock, flags);
            list_head *head = proc_task_list();
            for (list_head *it = head->next; it != head; it = it->next) {
                task_struct *p = container_of(it, task_struct, tasks);
                for (task_struct *a = p->real_parent; a && a != &init_task && a != a->real_parent; a = a->real_parent)
                    if (a->signal == t->signal) {
                        p->signal->has_child_subreaper = 1;
                        break;
                    }
            }
            spin_unlock_irqrestore(&tasklist_lock, flags);
        }
    }
    return r;
}

// Reboot.
// Both end with the machine stopped; neither returns, so a caller never
// sees a halt that did not happen as a success.
[[noreturn]] void kernel_halt(void)
{
    system_state = 3;
    device_shutdown();
    printk(KERN_EMERG "reboot: System halted\n");
    console_flush();
    smp_send_stop();
    arch_halt();
}

[[noreturn]] void kernel_power_off(void)
{
    // Without the firmware's power control, power off is a halt.
    if (arm_smccc_1_1_get_conduit() != SMCCC_CONDUIT_NONE) {
        system_state = 4;
        device_shutdown();
        printk(KERN_EMERG "reboot: Power down\n");
        console_flush();
        smp_send_stop();
        psci_system_off();
    }
    kernel_halt();
}

long sys_reboot(long magic1, long magic2, long cmd, long uarg, long, long)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    if (reboot_check((u32)magic1, (u32)magic2, (u32)cmd))
        return -EINVAL;
    char buf[256];
    mutex_lock(&reboot_mutex);
    long ret = 0;
    switch ((u32)cmd) {
    case REBOOT_CMD_CAD_ON:
        c_a_d = 1;
        break;
    case REBOOT_CMD_CAD_OFF:
        c_a_d = 0;
        break;
    case REBOOT_CMD_RESTART2: {
        long n = strncpy_from_user(buf, (const char __user *)uarg, sizeof buf - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buf[n] = 0;
        system_state = 5;
        device_shutdown();
        printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", buf);
        console_flush();
        psci_system_reset();
    }
    case REBOOT_CMD_RESTART:
        system_state = 5;
        device_shutdown();
        printk(KERN_EMERG "reboot: Restarting system\n");
        console_flush();
        psci_system_reset();
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
    case REBOOT_CMD_HALT:
        kernel_halt();
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}

// Whether the caller may look into `t` as a tracer with its real ids.
bool ptrace_may_access_realcreds(task_struct *t)
{
    if (t->signal == current->signal)
        return true;
    const cred *c = current->real_cred ? current->real_cred : current_cred();
    const cred *tc = t->real_cred;
    bool same = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
                c->gid == tc->sgid && c->gid == tc->gid;
    // A process that is not dumpable is open to CAP_SYS_PTRACE only.
    if (same && task_dumpable(t))
        return true;
    return has_capability_cred(c, CAP_SYS_PTRACE);
}

bool task_dumpable(task_struct *t)
{
    spin_lock(&task_alloc_lock);
    bool ok = !t->mm || (t->flags & PF_KTHREAD) || get_dumpable(t->mm) == SUID_DUMP_USER;
    spin_unlock(&task_alloc_lock);
    return ok;
}

// The task with PID `nr` in the caller's name space, with a reference.
task_struct *find_get_task_by_vpid(pid_t_k nr)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = find_task_by_vpid((int)nr);
    if (t)
        get_task_struct(t);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return t;
}

// The tracing access check, as far as it is built: the real ids.
bool ptrace_may_access(task_struct *task, unsigned int) { return ptrace_may_access_realcreds(task); }

} // extern "C"

namespace {

// The system-request key 'o': the power-off runs in a worker, as the key
// may come from an interrupt.
void do_poweroff(work_struct *) { kernel_power_off(); }
DECLARE_WORK(poweroff_work, do_poweroff);

void sysrq_handle_poweroff(u8) { schedule_work(&poweroff_work); }

const sysrq_key_op sysrq_poweroff_op = {sysrq_handle_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

int pm_sysrq_init()
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}

} // namespace

device_initcall(pm_sysrq_init);
