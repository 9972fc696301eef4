// Process tracing: the ptrace call, the stops a traced task makes (syscall
// entry and exit, signal delivery, events) and their report to the tracer's
// wait, and process_vm_readv/writev.
//
// A traced task has PT_PTRACED in `ptrace`, sits on its tracer's `ptraced`
// list, and has the tracer as `parent` (`real_parent` is unchanged). A stop
// records its status in `exit_code` (the tracer's wait reports it as
// stopped, exit_code << 8 | 0x7f) and sleeps in __TASK_TRACED; the tracer's
// resuming request puts the signal to deliver in `exit_code` and wakes it.
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <kavro/capability.h>
#include <kavro/clone.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/exit_status.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/proc.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/signal_defs.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

extern "C" {
bool ptrace_may_access_realcreds(task_struct *t);
int send_signal_siglock_held(int sig, kernel_siginfo *info, task_struct *t, pid_type type);
void arm_syscall_trace_set(long (*enter)(pt_regs *regs, long scno), void (*exit)(pt_regs *regs));
void wait_task_inactive(task_struct *p);
}

// Internal state bits of task_struct::ptrace beside the options.
#define PT_STOPPED (1u << 25)   // in a trace stop, not yet resumed
#define PT_TRAP_STOP (1u << 26) // a PTRACE_EVENT_STOP is to be made
#define PT_GROUP_STOP (1u << 24) // stopped by a group stop when attached
#define PT_LISTENING (1u << 23)  // LISTEN: stopped until SIGCONT or INTERRUPT
#define PT_STATE_MASK (PT_SYSCALL_ENTRY | PT_SYSCALL_EXIT | PT_SECCOMP_STOP)

// The thread flag that makes a task stop at syscall entry and exit.
#define _TIF_SYSCALL_TRACE 0x100000ul

namespace {

thread_info *ti_of(task_struct *t) { return (thread_info *)t->stack; }

void set_syscall_trace(task_struct *t, bool on)
{
    if (on)
        __atomic_or_fetch(&ti_of(t)->flags, _TIF_SYSCALL_TRACE, __ATOMIC_RELEASE);
    else
        __atomic_and_fetch(&ti_of(t)->flags, ~_TIF_SYSCALL_TRACE, __ATOMIC_RELEASE);
}

bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

// Links `child` to `tracer`. Task-list lock held.
void ptrace_link(task_struct *child, task_struct *tracer, unsigned int flags)
{
    child->ptrace = flags;
    child->parent = tracer;
    list_add_tail(&child->ptrace_node, &tracer->ptraced);
}

// The tracer's wait hears of a stop. Task-list lock held.
void notify_tracer(task_struct *t, int code)
{
    task_struct *tracer = t->parent;
    if (!tracer || !tracer->sighand)
        return;
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGCHLD;
    info.si_code = CLD_TRAPPED;
    info.proc.pid = t->pid;
    info.proc.uid = t->real_cred ? t->real_cred->uid : 0;
    info.proc.status = code & 0x7f;
    sighand_struct *psh = tracer->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psh->siglock, flags);
    k_sigaction *ka = &psh->action[SIGCHLD - 1];
    if (ka->handler != SIG_IGN && !(ka->flags & SA_NOCLDSTOP))
        send_signal_siglock_held(SIGCHLD, &info, tracer, PIDTYPE_TGID);
    spin_unlock_irqrestore(&psh->siglock, flags);
    wake_up_all(&tracer->signal->wait_chldexit);
}

// Whether the caller may trace `t`: same identity and a dumpable process,
// or CAP_SYS_PTRACE (the same rule as the other inspections of a process).
bool may_trace(task_struct *t)
{
    if (same_thread_group(t, current))
        return false;
    if (t->flags & PF_KTHREAD)
        return false;
    return ptrace_may_access_realcreds(t);
}

// The tracee of the caller named by `pid`, stopped for it when `stopped`.
// A reference is taken; ESRCH when it is not the caller's stopped tracee.
task_struct *get_tracee(int pid, bool stopped)
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = find_task_by_vpid(pid);
    if (t && (!(t->ptrace & PT_PTRACED) || t->parent != current))
        t = nullptr;
    if (t && stopped && (!(t->ptrace & PT_STOPPED) || t->exit_state))
        t = nullptr;
    if (t)
        get_task_struct(t);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return t;
}

// Resumes a stopped tracee with `sig` (0: none).
void resume(task_struct *t, int sig)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    // A task caught in a group stop sleeps there, not in a trace stop:
    // the signal is queued rather than handed over.
    bool group = t->ptrace & PT_GROUP_STOP;
    t->exit_code = group ? 0 : sig;
    t->ptrace &= ~(PT_STOPPED | PT_GROUP_STOP);
    t->ptrace_report = 0;
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    wake_up_state(t, __TASK_TRACED);
    if (group && sig)
        send_sig_info(sig, nullptr, t);
}

// A task attached in a group stop becomes a stopped tracee at once, so
// that the tracer's next request finds it stopped; its wait reports the
// stop (an event stop when seized). siglock held.
void trap_group_stop(task_struct *t, bool seize)
{
    unsigned long pflags;
    spin_lock_irqsave(&t->pi_lock, pflags);
    bool stopped = t->__state & __TASK_STOPPED;
    if (stopped)
        t->__state = TASK_WAKEKILL | __TASK_TRACED;
    spin_unlock_irqrestore(&t->pi_lock, pflags);
    if (!stopped)
        return;
    int sig = (int)(t->jobctl & JOBCTL_STOP_SIGMASK);
    if (!sig)
        sig = SIGSTOP;
    t->ptrace |= PT_STOPPED | PT_GROUP_STOP;
    t->ptrace_report = seize ? (sig | PTRACE_EVENT_STOP << 8) : sig;
}

// Lets `child` go with `sig` to deliver. Task-list lock held.
void detach_locked(task_struct *child, int sig)
{
    bool stopped = child->ptrace & PT_STOPPED;
    set_syscall_trace(child, false);
    __ptrace_unlink(child);
    if (stopped) {
        spin_lock(&child->sighand->siglock);
        child->exit_code = sig;
        spin_unlock(&child->sighand->siglock);
        wake_up_state(child, __TASK_TRACED);
    }
}

long attach(int pid, bool seize, unsigned long options)
{
    if (seize && (options & ~(unsigned long)PTRACE_O_MASK))
        return -EIO;
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    task_struct *t = find_task_by_vpid(pid);
    long err = 0;
    if (!t)
        err = -ESRCH;
    else if (t->exit_state || (t->flags & PF_EXITING))
        err = -EPERM;
    else if (!may_trace(t))
        err = -EPERM;
    else if (t->ptrace & PT_PTRACED)
        err = -EPERM;
    if (err) {
        spin_unlock_irqrestore(&tasklist_lock, flags);
        return err;
    }
    ptrace_link(t, current, PT_PTRACED | (seize ? PT_SEIZED | (unsigned)options : 0u));
    spin_lock(&t->sighand->siglock);
    trap_group_stop(t, seize);
    bool trapped = t->ptrace & PT_STOPPED;
    spin_unlock(&t->sighand->siglock);
    if (trapped)
        notify_tracer(t, t->ptrace_report);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    // ATTACH stops the task as SIGSTOP would; SEIZE leaves it running.
    if (!seize && !trapped)
        send_sig_info(SIGSTOP, nullptr, t);
    return 0;
}

long traceme()
{
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    long err = 0;
    task_struct *parent = current->real_parent;
    if (current->ptrace & PT_PTRACED)
        err = -EPERM;
    else if (!parent || (parent->flags & PF_EXITING))
        err = -EPERM;
    else
        ptrace_link(current, parent, PT_PTRACED);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    return err;
}

// The USER area as PEEKUSR/POKEUSR address it: the general registers
// (r0..r15, cpsr, ORIG_r0) first, the rest of the area reads as 0 and
// takes no writes; three words beyond it give the program's text start,
// data start and text end.
#define USER_AREA_SIZE 296
#define PT_TEXT_ADDR 0x10000
#define PT_DATA_ADDR 0x10004
#define PT_TEXT_END_ADDR 0x10008

long peek_user(task_struct *t, unsigned long addr, unsigned long data)
{
    if (addr & 3)
        return -EIO;
    u32 v = 0;
    if (addr >= PT_TEXT_ADDR && addr <= PT_TEXT_END_ADDR) {
        spin_lock(&task_alloc_lock);
        mm_struct *mm = t->mm;
        if (mm)
            v = addr == PT_TEXT_ADDR ? mm->start_code : addr == PT_DATA_ADDR ? mm->start_data : mm->end_code;
        spin_unlock(&task_alloc_lock);
    } else if (addr < sizeof(pt_regs)) {
        v = task_pt_regs(t)->uregs[addr / 4];
    } else if (addr >= USER_AREA_SIZE) {
        return -EIO;
    }
    return put_user(v, (u32 __user *)data) ? -EFAULT : 0;
}

// The registers a tracer may set: the user's condition and state bits of
// cpsr only, the mode stays user.
bool valid_user_regs(const pt_regs *r)
{
    u32 psr = r->ARM_cpsr;
    return (psr & MODE_MASK) == USR_MODE && !(psr & (PSR_I_BIT | PSR_F_BIT));
}

long set_regs(task_struct *t, const pt_regs *n)
{
    if (!valid_user_regs(n))
        return -EINVAL;
    pt_regs *r = task_pt_regs(t);
    *r = *n;
    return 0;
}

long access_mem(task_struct *t, unsigned long addr, void *buf, int len, bool write)
{
    spin_lock(&task_alloc_lock);
    mm_struct *mm = t->mm;
    if (mm && !mmget_not_zero(mm))
        mm = nullptr;
    spin_unlock(&task_alloc_lock);
    if (!mm)
        return -EIO;
    int n = access_remote_vm(mm, addr, buf, len, FOLL_FORCE | (write ? FOLL_WRITE : 0));
    mmput(mm);
    return n;
}

// GETREGSET/SETREGSET's iovec.
struct user_iovec {
    u32 base;
    u32 len;
};

// The VFP registers as a tracer sees them: d0..d31, then FPSCR.
#define VFP_REGS_SIZE (32 * 8 + 4)

// The first `len` bytes (a multiple of 4, at most VFP_REGS_SIZE) of the
// VFP registers out to or in from `buf`; a shorter write keeps the rest.
long vfp_regs(task_struct *t, bool set, void __user *buf, u32 len)
{
    u8 img[VFP_REGS_SIZE];
    u64 regs[32];
    u32 fpscr;
    // The task's unit is saved when it leaves its CPU: wait for that.
    wait_task_inactive(t);
    vfp_get_task_state(t, regs, &fpscr);
    memcpy(img, regs, sizeof regs);
    memcpy(img + sizeof regs, &fpscr, sizeof fpscr);
    if (!set)
        return copy_to_user(buf, img, len) ? -EFAULT : 0;
    if (copy_from_user(img, buf, len))
        return -EFAULT;
    memcpy(regs, img, sizeof regs);
    memcpy(&fpscr, img + sizeof regs, sizeof fpscr);
    vfp_set_task_state(t, regs, fpscr);
    return 0;
}

long regset(task_struct *t, bool set, unsigned long type, unsigned long uiov)
{
    user_iovec iov;
    if (copy_from_user(&iov, (const void __user *)uiov, sizeof iov))
        return -EFAULT;
    if (type != NT_PRSTATUS && type != NT_ARM_VFP)
        return -EINVAL;
    // Both sets are of 32-bit words.
    if (iov.len % 4)
        return -EINVAL;
    if (type == NT_ARM_VFP) {
        u32 len = iov.len < VFP_REGS_SIZE ? iov.len : VFP_REGS_SIZE;
        long r = vfp_regs(t, set, (void __user *)(uintptr_t)iov.base, len);
        if (r)
            return r;
        iov.len = len;
        return copy_to_user((void __user *)uiov, &iov, sizeof iov) ? -EFAULT : 0;
    }
    pt_regs regs = *task_pt_regs(t);
    u32 len = iov.len < sizeof regs ? iov.len : (u32)sizeof regs;
    if (set) {
        if (len != sizeof regs)
            return -EINVAL;
        pt_regs n;
        if (copy_from_user(&n, (const void __user *)(uintptr_t)iov.base, sizeof n))
            return -EFAULT;
        return set_regs(t, &n);
    }
    if (copy_to_user((void __user *)(uintptr_t)iov.base, &regs, len))
        return -EFAULT;
    iov.len = len;
    return copy_to_user((void __user *)uiov, &iov, sizeof iov) ? -EFAULT : 0;
}

// The hardware breakpoint registers (asm/hw_breakpoint.h): GETHBPREGS
// writes register `num` to the word at `data`, SETHBPREGS sets it from
// the word there.
long hbp_regs(task_struct *t, bool set, long num, unsigned long data)
{
    u32 v;
    if (set) {
        if (get_user(v, (const u32 __user *)data))
            return -EFAULT;
        return ptrace_set_hbp_reg(t, num, v);
    }
    long err = ptrace_get_hbp_reg(t, num, &v);
    if (err)
        return err;
    return put_user(v, (u32 __user *)data) ? -EFAULT : 0;
}

// PEEKSIGINFO: up to `nr` of the pending signals' records, from the
// `off`th on, of the task's own queue or (with the SHARED flag) its
// process's; the number copied.
struct peeksiginfo_args {
    u64 off;
    u32 flags;
    s32 nr;
};
#define PTRACE_PEEKSIGINFO_SHARED 1u

long peek_siginfo(task_struct *t, unsigned long uargs, unsigned long data)
{
    peeksiginfo_args a;
    if (copy_from_user(&a, (const void __user *)uargs, sizeof a))
        return -EFAULT;
    if (a.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (a.nr < 0)
        return -EINVAL;
    if (a.off > 0xffffffffull)
        return 0;
    sigpending *q = (a.flags & PTRACE_PEEKSIGINFO_SHARED) ? &t->signal->shared_pending : &t->pending;
    long i;
    for (i = 0; i < a.nr; i++) {
        kernel_siginfo info;
        u64 want = a.off + (u64)i, n = 0;
        bool found = false;
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        list_head *it;
        for (it = q->list.next; it != &q->list; it = it->next, n++)
            if (n == want) {
                info = container_of(it, sigqueue, list)->info;
                found = true;
                break;
            }
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        if (!found)
            break;
        if (copy_to_user((void __user *)(data + (unsigned long)i * sizeof info), &info, sizeof info))
            return i ? i : -EFAULT;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return i;
}

// PTRACE_GET_SYSCALL_INFO's record (the 32-bit layout).
struct syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
        } seccomp;
    };
};
#define AUDIT_ARCH_ARM 0x40000028u

long get_syscall_info(task_struct *t, unsigned long size, unsigned long uaddr)
{
    syscall_info info;
    memset(&info, 0, sizeof info);
    const pt_regs *r = task_pt_regs(t);
    info.arch = AUDIT_ARCH_ARM;
    info.instruction_pointer = r->ARM_pc;
    info.stack_pointer = r->ARM_sp;
    unsigned long actual = offsetof(syscall_info, entry);
    unsigned int st = t->ptrace & PT_STATE_MASK;
    if (st & (PT_SYSCALL_ENTRY | PT_SECCOMP_STOP)) {
        info.op = (st & PT_SECCOMP_STOP) ? PTRACE_SYSCALL_INFO_SECCOMP : PTRACE_SYSCALL_INFO_ENTRY;
        info.entry.nr = (u64)(s64)ti_of(t)->syscall;
        info.entry.args[0] = r->ARM_ORIG_r0;
        for (int i = 1; i < 6; i++)
            info.entry.args[i] = r->uregs[i];
        if (st & PT_SECCOMP_STOP) {
            info.seccomp.ret_data = (u32)t->ptrace_message;
            actual = offsetof(syscall_info, seccomp.ret_data) + sizeof(u32);
        } else {
            actual = offsetof(syscall_info, entry.args) + sizeof info.entry.args;
        }
    } else if (st & PT_SYSCALL_EXIT) {
        info.op = PTRACE_SYSCALL_INFO_EXIT;
        s32 rv = (s32)r->uregs[0];
        info.exit.rval = rv;
        info.exit.is_error = rv < 0 && rv >= -4095;
        actual = offsetof(syscall_info, exit.is_error) + 1;
    }
    unsigned long n = size < actual ? size : actual;
    if (n && copy_to_user((void __user *)uaddr, &info, n))
        return -EFAULT;
    return (long)actual;
}

long resume_request(task_struct *t, long request, unsigned long data)
{
    if (data > _NSIG)
        return -EIO;
    set_syscall_trace(t, request == PTRACE_SYSCALL);
    resume(t, (int)data);
    return 0;
}

long ptrace_request(task_struct *t, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA: {
        u32 word;
        if (access_mem(t, addr, &word, sizeof word, false) != sizeof word)
            return -EIO;
        return put_user(word, (u32 __user *)data) ? -EFAULT : 0;
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA: {
        u32 word = (u32)data;
        return access_mem(t, addr, &word, sizeof word, true) == sizeof word ? 0 : -EIO;
    }
    case PTRACE_PEEKUSR:
        return peek_user(t, addr, data);
    case PTRACE_POKEUSR: {
        if ((addr & 3) || addr >= USER_AREA_SIZE)
            return -EIO;
        if (addr >= sizeof(pt_regs))
            return 0;
        pt_regs n = *task_pt_regs(t);
        n.uregs[addr / 4] = (u32)data;
        return set_regs(t, &n);
    }
    case PTRACE_GETVFPREGS:
    case PTRACE_SETVFPREGS:
        return vfp_regs(t, request == PTRACE_SETVFPREGS, (void __user *)data, VFP_REGS_SIZE);
    case PTRACE_GETHBPREGS:
    case PTRACE_SETHBPREGS:
        return hbp_regs(t, request == PTRACE_SETHBPREGS, (long)addr, data);
    case PTRACE_PEEKSIGINFO:
        return peek_siginfo(t, addr, data);
    case PTRACE_GETSIGMASK: {
        if (addr != sizeof(sigset_k))
            return -EINVAL;
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        // A mask the call in progress replaced is the one it goes back to.
        sigset_k m = t->restore_sigmask ? t->saved_sigmask : t->blocked;
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        return copy_to_user((void __user *)data, &m, sizeof m) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_k))
            return -EINVAL;
        sigset_k m;
        if (copy_from_user(&m, (const void __user *)data, sizeof m))
            return -EFAULT;
        m &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        t->blocked = m;
        // The tracer's mask stays: no call puts a saved one back.
        t->restore_sigmask = false;
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        return 0;
    }
    case PTRACE_GETREGS:
        return copy_to_user((void __user *)data, task_pt_regs(t), sizeof(pt_regs)) ? -EFAULT : 0;
    case PTRACE_SETREGS: {
        pt_regs n;
        if (copy_from_user(&n, (const void __user *)data, sizeof n))
            return -EFAULT;
        return set_regs(t, &n);
    }
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return regset(t, request == PTRACE_SETREGSET, addr, data);
    case PTRACE_GET_THREAD_AREA:
        return put_user((u32)t->tp_value, (u32 __user *)data) ? -EFAULT : 0;
    case PTRACE_SET_SYSCALL:
        ti_of(t)->syscall = (int)data;
        return 0;
    case PTRACE_SETOPTIONS:
        if (data & ~(unsigned long)PTRACE_O_MASK)
            return -EINVAL;
        t->ptrace = (t->ptrace & ~PTRACE_O_MASK) | (unsigned)data;
        return 0;
    case PTRACE_GETEVENTMSG:
        return put_user((u32)t->ptrace_message, (u32 __user *)data) ? -EFAULT : 0;
    case PTRACE_GETSIGINFO:
        if (!t->last_siginfo)
            return -EINVAL;
        return copy_to_user((void __user *)data, t->last_siginfo, sizeof(kernel_siginfo)) ? -EFAULT : 0;
    case PTRACE_SETSIGINFO: {
        kernel_siginfo info;
        if (copy_from_user(&info, (const void __user *)data, sizeof info))
            return -EFAULT;
        if (!t->last_siginfo)
            return -EINVAL;
        *t->last_siginfo = info;
        return 0;
    }
    case PTRACE_GET_SYSCALL_INFO:
        return get_syscall_info(t, addr, data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
        return resume_request(t, request, data);
    case PTRACE_LISTEN: {
        // Only the group stop of a seized task may be listened in: it
        // stays stopped until SIGCONT (or INTERRUPT) makes it trap again.
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        long r = -EIO;
        if ((t->ptrace & (PT_SEIZED | PT_GROUP_STOP)) == (PT_SEIZED | PT_GROUP_STOP)) {
            t->ptrace |= PT_LISTENING;
            t->ptrace_report = 0;
            r = 0;
            // A SIGCONT that came before the LISTEN counts too.
            if (!(t->signal->flags & SIGNAL_STOP_STOPPED))
                ptrace_listen_wake(t);
        }
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        return r;
    }
    default:
        return -EIO;
    }
}

} // namespace

extern "C" {

void __ptrace_unlink(task_struct *child)
{
    if (!(child->ptrace & PT_PTRACED))
        return;
    list_del_init(&child->ptrace_node);
    child->parent = child->real_parent;
    // The tracer's breakpoints and watchpoints go with it.
    hw_breakpoint_clear(child);
    child->ptrace = 0;
    child->ptrace_report = 0;
    child->last_siginfo = nullptr;
}

int ptrace_stop_locked(int exit_code, unsigned long message, kernel_siginfo *info)
{
    task_struct *t = current;
    sighand_struct *sh = t->sighand;
    // A task that dies or lost its tracer does not stop.
    if (!(t->ptrace & PT_PTRACED) || fatal_signal_pending(t))
        return 0;
    t->ptrace_message = message;
    t->last_siginfo = info;
    t->exit_code = exit_code;
    t->ptrace_report = exit_code;
    t->ptrace |= PT_STOPPED;
    __set_current_state(TASK_WAKEKILL | __TASK_TRACED);
    spin_unlock_irq(&sh->siglock);
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    if (t->ptrace & PT_PTRACED)
        notify_tracer(t, exit_code);
    else
        __set_current_state(TASK_RUNNING);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    schedule();
    spin_lock_irq(&sh->siglock);
    __set_current_state(TASK_RUNNING);
    int sig = (t->ptrace & PT_STOPPED) ? 0 : t->exit_code;
    t->ptrace &= ~(PT_STOPPED | PT_STATE_MASK);
    t->ptrace_report = 0;
    t->last_siginfo = nullptr;
    t->exit_code = 0;
    return sig;
}

bool ptrace_event(int event, unsigned long message)
{
    task_struct *t = current;
    unsigned int want = 0;
    switch (event) {
    case PTRACE_EVENT_FORK: want = PTRACE_O_TRACEFORK; break;
    case PTRACE_EVENT_VFORK: want = PTRACE_O_TRACEVFORK; break;
    case PTRACE_EVENT_CLONE: want = PTRACE_O_TRACECLONE; break;
    case PTRACE_EVENT_EXEC: want = PTRACE_O_TRACEEXEC; break;
    case PTRACE_EVENT_VFORK_DONE: want = PTRACE_O_TRACEVFORKDONE; break;
    case PTRACE_EVENT_EXIT: want = PTRACE_O_TRACEEXIT; break;
    default: break;
    }
    if (!(t->ptrace & PT_PTRACED) || !(t->ptrace & want))
        return false;
    spin_lock_irq(&t->sighand->siglock);
    ptrace_stop_locked(SIGTRAP | (event << 8), message, nullptr);
    spin_unlock_irq(&t->sighand->siglock);
    return true;
}

void ptrace_exec_notify(int old_pid)
{
    task_struct *t = current;
    if (!(t->ptrace & PT_PTRACED))
        return;
    // Breakpoints and watchpoints were set in the old program.
    hw_breakpoint_clear(t);
    if (ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_pid))
        return;
    // Without the option (and not seized) a SIGTRAP follows the new image.
    if (!(t->ptrace & PT_SEIZED))
        send_sig_info(SIGTRAP, nullptr, t);
}

int ptrace_fork_event(u64 clone_flags, int exit_signal)
{
    task_struct *t = current;
    if (!(t->ptrace & PT_PTRACED) || (clone_flags & CLONE_UNTRACED))
        return 0;
    int event;
    unsigned int want;
    if (clone_flags & CLONE_VFORK) {
        event = PTRACE_EVENT_VFORK;
        want = PTRACE_O_TRACEVFORK;
    } else if (exit_signal != SIGCHLD) {
        event = PTRACE_EVENT_CLONE;
        want = PTRACE_O_TRACECLONE;
    } else {
        event = PTRACE_EVENT_FORK;
        want = PTRACE_O_TRACEFORK;
    }
    return (t->ptrace & want) ? event : 0;
}

void ptrace_init_child(task_struct *child, int event)
{
    // Task-list lock held by the caller (copy_process links the child).
    child->ptrace = 0;
    child->ptrace_report = 0;
    child->last_siginfo = nullptr;
    child->ptrace_message = 0;
    INIT_LIST_HEAD(&child->ptraced);
    INIT_LIST_HEAD(&child->ptrace_node);
    if (!event)
        return;
    task_struct *tracer = current->parent;
    unsigned int keep = current->ptrace & (PT_SEIZED | PTRACE_O_MASK);
    ptrace_link(child, tracer, PT_PTRACED | keep);
    // The new tracee's first stop: a PTRACE_EVENT_STOP when seized, else
    // a SIGSTOP.
    if (keep & PT_SEIZED) {
        child->ptrace |= PT_TRAP_STOP;
        __atomic_or_fetch(&child->sigpending, 1ul, __ATOMIC_RELEASE);
        set_tsk_sigpending_flag(child, true);
    } else {
        sigaddset(&child->pending.signal, SIGSTOP);
        __atomic_or_fetch(&child->sigpending, 1ul, __ATOMIC_RELEASE);
        set_tsk_sigpending_flag(child, true);
    }
}

void exit_ptrace(task_struct *tracer, list_head *dead)
{
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_node)
    {
        if (p->ptrace & PTRACE_O_EXITKILL)
            send_sig_info(SIGKILL, nullptr, p);
        detach_locked(p, 0);
        // A zombie the tracer did not collect goes to its parent now.
        if (p->exit_state == EXIT_ZOMBIE) {
            bool release = !thread_group_leader(p);
            if (!release && thread_group_empty(p) && do_notify_parent(p, p->exit_signal))
                release = true;
            if (release) {
                p->exit_state = EXIT_DEAD;
                list_add(&p->ptrace_entry, dead);
            }
        }
    }
}

int ptrace_take_report(task_struct *p, bool consume)
{
    spin_lock(&p->sighand->siglock);
    int code = (p->ptrace & PT_STOPPED) ? p->ptrace_report : 0;
    if (code && consume)
        p->ptrace_report = 0;
    spin_unlock(&p->sighand->siglock);
    return code;
}

int ptrace_signal(int signr, kernel_siginfo *info)
{
    task_struct *t = current;
    int sig = ptrace_stop_locked(signr, 0, info);
    if (!sig)
        return 0;
    // The tracer may have changed the signal: the record follows.
    if (sig != info->si_signo) {
        memset(info, 0, sizeof *info);
        info->si_signo = sig;
        info->si_code = SI_USER;
        info->proc.pid = t->parent ? t->parent->tgid : 0;
        info->proc.uid = t->parent && t->parent->real_cred ? t->parent->real_cred->uid : 0;
    }
    // A blocked signal waits in the queue.
    if (sigismember(&t->blocked, sig)) {
        send_signal_siglock_held(sig, info, t, PIDTYPE_PID);
        return 0;
    }
    return sig;
}

void ptrace_listen_wake(task_struct *t)
{
    if (!(t->ptrace & PT_LISTENING))
        return;
    t->ptrace &= ~(PT_LISTENING | PT_GROUP_STOP | PT_STOPPED);
    t->ptrace |= PT_TRAP_STOP;
    t->exit_code = 0;
    __atomic_or_fetch(&t->sigpending, 1ul, __ATOMIC_RELEASE);
    set_tsk_sigpending_flag(t, true);
    wake_up_state(t, __TASK_TRACED);
}

void ptrace_group_stop(int signr)
{
    task_struct *t = current;
    int code = (t->ptrace & PT_SEIZED) ? (signr | PTRACE_EVENT_STOP << 8) : signr;
    t->ptrace |= PT_GROUP_STOP;
    ptrace_stop_locked(code, 0, nullptr);
    t->ptrace &= ~PT_GROUP_STOP;
    // Let go while its process is still stopped: it stops with it again.
    if (!(t->ptrace & PT_PTRACED) && (t->signal->flags & SIGNAL_STOP_STOPPED))
        t->jobctl |= JOBCTL_STOP_PENDING;
}

bool ptrace_trap_pending(task_struct *t) { return (t->ptrace & (PT_PTRACED | PT_TRAP_STOP)) == (PT_PTRACED | PT_TRAP_STOP); }

void ptrace_do_trap(void)
{
    task_struct *t = current;
    t->ptrace &= ~PT_TRAP_STOP;
    ptrace_stop_locked(SIGTRAP | (PTRACE_EVENT_STOP << 8), 0, nullptr);
}

long ptrace_seccomp_trace(pt_regs *regs, long scno, unsigned int data)
{
    task_struct *t = current;
    if (!(t->ptrace & PT_PTRACED) || !(t->ptrace & PTRACE_O_TRACESECCOMP)) {
        regs->uregs[0] = (u32)-ENOSYS;
        return -1;
    }
    ti_of(t)->syscall = (int)scno;
    spin_lock_irq(&t->sighand->siglock);
    t->ptrace |= PT_SECCOMP_STOP;
    ptrace_stop_locked(SIGTRAP | (PTRACE_EVENT_SECCOMP << 8), data, nullptr);
    spin_unlock_irq(&t->sighand->siglock);
    if (fatal_signal_pending(t))
        return -1;
    long n = ti_of(t)->syscall;
    if (n == -1) {
        regs->uregs[0] = (u32)-ENOSYS;
        return -1;
    }
    return n;
}

long sys_ptrace(long request, long pid, long addr, long data, long, long)
{
    if (request == PTRACE_TRACEME)
        return traceme();
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        if (request == PTRACE_SEIZE && addr)
            return -EIO;
        return attach((int)pid, request == PTRACE_SEIZE, (unsigned long)data);
    }
    bool need_stop = request != PTRACE_KILL && request != PTRACE_INTERRUPT && request != PTRACE_DETACH;
    task_struct *t = get_tracee((int)pid, need_stop);
    if (!t)
        return -ESRCH;
    long ret = 0;
    unsigned long flags;
    switch (request) {
    case PTRACE_KILL:
        send_sig_info(SIGKILL, nullptr, t);
        break;
    case PTRACE_INTERRUPT:
        if (!(t->ptrace & PT_SEIZED)) {
            ret = -EIO;
            break;
        }
        spin_lock_irqsave(&t->sighand->siglock, flags);
        if (t->ptrace & PT_LISTENING) {
            ptrace_listen_wake(t);
        } else if (!(t->ptrace & PT_STOPPED)) {
            t->ptrace |= PT_TRAP_STOP;
            signal_wake_up(t, false);
        }
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        break;
    case PTRACE_DETACH:
        if ((unsigned long)data > _NSIG) {
            ret = -EIO;
            break;
        }
        spin_lock_irqsave(&tasklist_lock, flags);
        // Only a stopped tracee is let go; a running one is ESRCH.
        if (!(t->ptrace & PT_STOPPED) && !t->exit_state)
            ret = -ESRCH;
        else
            detach_locked(t, (int)data);
        spin_unlock_irqrestore(&tasklist_lock, flags);
        break;
    default:
        ret = ptrace_request(t, request, (unsigned long)addr, (unsigned long)data);
        break;
    }
    put_task_struct(t);
    return ret;
}

} // extern "C"

// The syscall-entry and exit stops.
namespace {

long trace_enter(pt_regs *regs, long scno)
{
    task_struct *t = current;
    if (!(t->ptrace & PT_PTRACED))
        return scno;
    ti_of(t)->syscall = (int)scno;
    spin_lock_irq(&t->sighand->siglock);
    t->ptrace |= PT_SYSCALL_ENTRY;
    int code = SIGTRAP | ((t->ptrace & PTRACE_O_TRACESYSGOOD) ? 0x80 : 0);
    u32 r7 = regs->uregs[7];
    int sig = ptrace_stop_locked(code, 0, nullptr);
    spin_unlock_irq(&t->sighand->siglock);
    if (sig)
        send_sig_info(sig, nullptr, t);
    if (fatal_signal_pending(t))
        return -1;
    // The tracer changes the number with SET_SYSCALL or in r7.
    long n = ti_of(t)->syscall;
    if (n == scno && regs->uregs[7] != r7)
        n = (long)(s32)regs->uregs[7];
    if (n == -1) {
        regs->uregs[0] = (u32)-ENOSYS;
        return -1;
    }
    return n;
}

void trace_exit(pt_regs *)
{
    task_struct *t = current;
    if (!(t->ptrace & PT_PTRACED) || !(ti_of(t)->flags & _TIF_SYSCALL_TRACE))
        return;
    spin_lock_irq(&t->sighand->siglock);
    t->ptrace |= PT_SYSCALL_EXIT;
    int code = SIGTRAP | ((t->ptrace & PTRACE_O_TRACESYSGOOD) ? 0x80 : 0);
    int sig = ptrace_stop_locked(code, 0, nullptr);
    spin_unlock_irq(&t->sighand->siglock);
    if (sig)
        send_sig_info(sig, nullptr, t);
}

// The breakpoint instructions a debugger writes into a program (ARM, and
// Thumb's 16- and 32-bit ones) trap as undefined: the task gets SIGTRAP
// at the breakpoint's address, the PC left on it.
#define TRAP_BRKPT 1
int break_trap(pt_regs *regs, u32)
{
    force_sig_fault(SIGTRAP, TRAP_BRKPT, (void __user *)(uintptr_t)regs->ARM_pc);
    return 0;
}

undef_hook break_hooks[] = {
    {{}, 0x0fffffff, 0x07f001f0, MODE_MASK | PSR_T_BIT, USR_MODE, break_trap},
    {{}, 0xffff, 0xde01, MODE_MASK | PSR_T_BIT, USR_MODE | PSR_T_BIT, break_trap},
    {{}, 0xffffffff, 0xf7f0a000, MODE_MASK | PSR_T_BIT, USR_MODE | PSR_T_BIT, break_trap},
};

int ptrace_hook_init()
{
    arm_syscall_trace_set(trace_enter, trace_exit);
    for (undef_hook &h : break_hooks)
        register_undef_hook(&h);
    return 0;
}

} // namespace

core_initcall(ptrace_hook_init);

// process_vm_readv / process_vm_writev: the same access rule as tracing.
namespace {

struct user_iov {
    u32 base;
    u32 len;
};
#define UIO_MAXIOV 1024

long process_vm_rw(int pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec, unsigned long riovcnt,
                   unsigned long flags, bool write)
{
    if (flags)
        return -EINVAL;
    if (liovcnt > UIO_MAXIOV || riovcnt > UIO_MAXIOV)
        return -EINVAL;
    unsigned long lf;
    spin_lock_irqsave(&tasklist_lock, lf);
    task_struct *t = find_task_by_vpid(pid);
    if (t)
        get_task_struct(t);
    spin_unlock_irqrestore(&tasklist_lock, lf);
    if (!t)
        return -ESRCH;
    long ret = 0;
    if (!same_thread_group(t, current) && !ptrace_may_access_realcreds(t)) {
        put_task_struct(t);
        return -EPERM;
    }
    spin_lock(&task_alloc_lock);
    mm_struct *mm = t->mm;
    if (mm && !mmget_not_zero(mm))
        mm = nullptr;
    spin_unlock(&task_alloc_lock);
    put_task_struct(t);
    if (!mm)
        return -ESRCH;
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf) {
        mmput(mm);
        return -ENOMEM;
    }
    user_iov l = {0, 0}, r = {0, 0};
    unsigned long li = 0, ri = 0;
    long done = 0;
    for (;;) {
        while (!l.len && li < liovcnt) {
            if (copy_from_user(&l, (const void __user *)(lvec + li * sizeof l), sizeof l)) {
                ret = -EFAULT;
                goto out;
            }
            li++;
        }
        while (!r.len && ri < riovcnt) {
            if (copy_from_user(&r, (const void __user *)(rvec + ri * sizeof r), sizeof r)) {
                ret = -EFAULT;
                goto out;
            }
            ri++;
        }
        if (!l.len || !r.len)
            break;
        u32 n = l.len < r.len ? l.len : r.len;
        if (n > PAGE_SIZE)
            n = PAGE_SIZE;
        int got;
        if (write) {
            if (copy_from_user(buf, (const void __user *)(uintptr_t)l.base, n)) {
                ret = -EFAULT;
                goto out;
            }
            got = access_remote_vm(mm, r.base, buf, (int)n, FOLL_WRITE);
        } else {
            got = access_remote_vm(mm, r.base, buf, (int)n, 0);
            if (got > 0 && copy_to_user((void __user *)(uintptr_t)l.base, buf, (unsigned long)got)) {
                ret = -EFAULT;
                goto out;
            }
        }
        if (got <= 0) {
            ret = -EFAULT;
            goto out;
        }
        done += got;
        if ((u32)got < n)
            break; // a partial transfer ends the call
        l.base += n;
        l.len -= n;
        r.base += n;
        r.len -= n;
    }
out:
    kfree(buf);
    mmput(mm);
    return done ? done : ret;
}

} // namespace

extern "C" long sys_process_vm_readv(long pid, long lvec, long liovcnt, long rvec, long riovcnt, long flags)
{
    return process_vm_rw((int)pid, (unsigned long)lvec, (unsigned long)liovcnt, (unsigned long)rvec,
                         (unsigned long)riovcnt, (unsigned long)flags, false);
}

extern "C" long sys_process_vm_writev(long pid, long lvec, long liovcnt, long rvec, long riovcnt, long flags)
{
    return process_vm_rw((int)pid, (unsigned long)lvec, (unsigned long)liovcnt, (unsigned long)rvec,
                         (unsigned long)riovcnt, (unsigned long)flags, true);
}
