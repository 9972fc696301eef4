// Signal delivery on ARM: the frame on the user stack (siginfo, then the
// ucontext with the registers, the mask and the VFP state), the entry into
// the handler (ARM or Thumb), the return through sigreturn/rt_sigreturn and
// the restart of interrupted calls.
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/proc.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
// These two carry the VFP registers between the CPU and a frame. A nonzero result from the restore
// makes restore_sigcontext reject the whole frame.
void vfp_save_user_state(u64 regs[32], u32 *fpscr, u32 *fpexc, u32 *fpinst, u32 *fpinst2);
int vfp_restore_user_state(const u64 regs[32], u32 fpscr, u32 fpexc, u32 fpinst, u32 fpinst2);
// A result above 0 is a signal whose handler has to run, with `info` and `ka` describing it;
// do_signal takes anything else as no handler to enter.
int get_signal_to_deliver(kernel_siginfo *info, k_sigaction *ka);
void arm_exit_to_user_work_set(void (*fn)(pt_regs *regs, bool syscall));
}

namespace {

// The stack grows down, so its top counts as on it and its base does not: with base 0x1000 and
// size 0x2000, sp 0x3000 is on the stack and 0x1000 is off. A size of 0 means no alternate stack.
bool on_sig_stack(unsigned long sp)
{
    task_struct *t = current;
    return t->sas_ss_size && sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

void setup_sigcontext(ucontext_k *uc, const pt_regs *regs, sigset_k mask)
{
    arm_sigcontext &sc = uc->uc_mcontext;
    memset(&sc, 0, sizeof sc);
    // Indexing from arm_r0 relies on the fields for r0 to r10 lying one after another in
    // arm_sigcontext; restore_sigcontext relies on the same layout.
    u32 *r = &sc.arm_r0;
    for (int i = 0; i < 11; i++)
        r[i] = regs->uregs[i];
    sc.arm_fp = regs->uregs[11];
    sc.arm_ip = regs->uregs[12];
    sc.arm_sp = regs->uregs[13];
    sc.arm_lr = regs->uregs[14];
    sc.arm_pc = regs->uregs[15];
    sc.arm_cpsr = regs->uregs[16];
    sc.oldmask = (u32)mask;
    memset(uc->uc_sigmask, 0, sizeof uc->uc_sigmask);
    // The 64-bit mask is split low word first: 0x100000200 gives 0x200 and 1. do_sigreturn_common
    // joins the words in the same order, while oldmask holds just the low half.
    uc->uc_sigmask[0] = (u32)mask;
    uc->uc_sigmask[1] = (u32)(mask >> 32);
    memset(uc->uc_regspace, 0, sizeof uc->uc_regspace);
    vfp_sigframe *vf = (vfp_sigframe *)uc->uc_regspace;
    vf->magic = VFP_MAGIC;
    vf->size = sizeof *vf;
    vfp_save_user_state(vf->ufp.fpregs, &vf->ufp.fpscr, &vf->ufp_exc.fpexc, &vf->ufp_exc.fpinst,
                        &vf->ufp_exc.fpinst2);
}

// 0, or -1 for a frame that would not return to user mode.
int restore_sigcontext(pt_regs *regs, const ucontext_k *uc)
{
    const arm_sigcontext &sc = uc->uc_mcontext;
    // The registers are collected in a copy, so a rejected frame leaves *regs untouched, and what
    // the frame does not carry, such as ORIG_r0, keeps its present value.
    pt_regs n = *regs;
    const u32 *r = &sc.arm_r0;
    for (int i = 0; i < 11; i++)
        n.uregs[i] = r[i];
    n.uregs[11] = sc.arm_fp;
    n.uregs[12] = sc.arm_ip;
    n.uregs[13] = sc.arm_sp;
    n.uregs[14] = sc.arm_lr;
    n.uregs[15] = sc.arm_pc;
    n.uregs[16] = sc.arm_cpsr;
    // A forged frame may not choose a privileged mode or mask interrupts.
    if ((n.ARM_cpsr & MODE_MASK) != USR_MODE || (n.ARM_cpsr & (PSR_I_BIT | PSR_F_BIT)))
        return -1;
    const vfp_sigframe *vf = (const vfp_sigframe *)uc->uc_regspace;
    // Another magic skips the VFP part and the restore still succeeds; the right magic with a
    // wrong size fails.
    if (vf->magic == VFP_MAGIC) {
        if (vf->size != sizeof *vf)
            return -1;
        if (vfp_restore_user_state(vf->ufp.fpregs, vf->ufp.fpscr, vf->ufp_exc.fpexc, vf->ufp_exc.fpinst,
                                   vf->ufp_exc.fpinst2))
            return -1;
    }
    *regs = n;
    return 0;
}

unsigned long frame_base(const k_sigaction *ka, const pt_regs *regs, unsigned long size)
{
    task_struct *t = current;
    unsigned long sp = regs->ARM_sp;
    // A handler that interrupts code already on the alternate stack continues below the current
    // sp; starting at the top again would overwrite the frames in use.
    if ((ka->flags & SA_ONSTACK) && t->sas_ss_size && !on_sig_stack(sp)) {
        sp = t->sas_ss_sp + t->sas_ss_size;
        if (t->sas_ss_flags & SS_AUTODISARM) {
            t->sas_ss_sp = t->sas_ss_size = 0;
        }
    }
    // Rounds down to the 8-byte alignment that sigreturn checks: sp 0x1014 with size 0x100 gives
    // 0xf14, then 0xf10.
    return (sp - size) & ~7ul;
}

// 0, or -EFAULT when the frame could not be written.
int setup_frame(int sig, const k_sigaction *ka, const kernel_siginfo *info, sigset_k oldmask, pt_regs *regs)
{
    bool rt = ka->flags & SA_SIGINFO;
    // Both frames are built in one kernel buffer and copied out at once.
    static_assert(sizeof(rt_sigframe) >= sizeof(sigframe), "the larger frame");
    rt_sigframe *kf = (rt_sigframe *)__builtin_alloca(sizeof(rt_sigframe));
    memset(kf, 0, sizeof *kf);
    ucontext_k *uc = rt ? &kf->uc : &((sigframe *)kf)->uc;
    unsigned long size = rt ? sizeof(rt_sigframe) : sizeof(sigframe);
    unsigned long frame = frame_base(ka, regs, size);
    if (rt) {
        kf->info = *info;
        uc->uc_stack.ss_sp = (u32)current->sas_ss_sp;
        uc->uc_stack.ss_size = (u32)current->sas_ss_size;
        uc->uc_stack.ss_flags = current->sas_ss_size ? (on_sig_stack(regs->ARM_sp) ? SS_ONSTACK : 0) : SS_DISABLE;
    }
    setup_sigcontext(uc, regs, oldmask);
    // regs is changed only after this copy succeeds, so on -EFAULT the interrupted registers are
    // still whole.
    if (!access_ok((void __user *)frame, size) || copy_to_user((void __user *)frame, kf, size))
        return -EFAULT;
    unsigned long handler = ka->handler;
    u32 cpsr = regs->ARM_cpsr & ~(PSR_T_BIT | 0x0600fc00u); // no Thumb, IT state cleared
    // Bit 0 of the handler address selects the instruction set: 0x8001 sets the T bit and is
    // entered at 0x8000, while 0x8000 is entered in ARM state.
    if (handler & 1)
        cpsr |= PSR_T_BIT;
    cpsr &= ~(1u << 9); // little-endian data
    regs->uregs[0] = (u32)sig;
    if (rt) {
        // The handler gets addresses inside the user's copy of the frame, not in the kernel
        // buffer, so its changes to the ucontext are what sigreturn reads back.
        regs->uregs[1] = (u32)(frame + __builtin_offsetof(rt_sigframe, info));
        regs->uregs[2] = (u32)(frame + __builtin_offsetof(rt_sigframe, uc));
    }
    regs->ARM_sp = (u32)frame;
    // The handler returns through the restorer, which calls sigreturn.
    regs->ARM_lr = (u32)ka->restorer;
    regs->ARM_pc = (u32)(handler & ~1ul);
    regs->ARM_cpsr = cpsr;
    return 0;
}

void do_signal(pt_regs *regs, bool syscall)
{
    task_struct *t = current;
    long ret = (long)(s32)regs->uregs[0];
    thread_info *ti = (thread_info *)t->stack;
    bool restart = syscall && ti->syscall != -1;
    // The saved pc is past the svc instruction, which is 4 bytes in ARM state and 2 in Thumb:
    // 0x8004 in ARM state goes back to 0x8000.
    u32 restart_pc = regs->ARM_pc - ((regs->ARM_cpsr & PSR_T_BIT) ? 2 : 4);
    kernel_siginfo info;
    k_sigaction ka;
    int sig = get_signal_to_deliver(&info, &ka);
    if (sig > 0) {
        // This must come before setup_frame, which saves these registers as the context to resume.
        // A restarted call therefore runs again after the handler has returned.
        if (restart) {
            switch (ret) {
            case -ERESTART_RESTARTBLOCK:
            case -ERESTARTNOHAND:
                regs->uregs[0] = (u32)-EINTR;
                break;
            case -ERESTARTSYS:
                if (!(ka.flags & SA_RESTART)) {
                    regs->uregs[0] = (u32)-EINTR;
                    break;
                }
                [[fallthrough]];
            case -ERESTARTNOINTR:
                regs->uregs[0] = regs->ARM_ORIG_r0;
                regs->ARM_pc = restart_pc;
                break;
            default:
                break;
            }
        }
        // If a call had swapped in a temporary mask, the frame gets the mask from before it, so
        // sigreturn brings that one back.
        sigset_k old = t->restore_sigmask ? t->saved_sigmask : t->blocked;
        t->restore_sigmask = false;
        if (setup_frame(sig, &ka, &info, old, regs)) {
            force_sig(SIGSEGV);
            return;
        }
        // The handler runs under the mask now in force plus its own, not under `old`, which is
        // only for the return.
        sigset_k blocked = t->blocked | ka.mask;
        if (!(ka.flags & SA_NODEFER))
            sigaddset(&blocked, sig);
        set_current_blocked(&blocked);
        return;
    }
    // No handler runs here, so SA_RESTART plays no part and -ERESTARTNOHAND restarts as well.
    if (restart) {
        switch (ret) {
        case -ERESTARTNOHAND:
        case -ERESTARTSYS:
        case -ERESTARTNOINTR:
            regs->uregs[0] = regs->ARM_ORIG_r0;
            regs->ARM_pc = restart_pc;
            break;
        case -ERESTART_RESTARTBLOCK:
            // Through restart_syscall: number 0 in r7.
            regs->uregs[0] = regs->ARM_ORIG_r0;
            regs->uregs[7] = 0;
            regs->ARM_pc = restart_pc;
            break;
        default:
            break;
        }
    }
    if (t->restore_sigmask) {
        t->restore_sigmask = false;
        set_current_blocked(&t->saved_sigmask);
    }
}

void exit_to_user_work(pt_regs *regs, bool syscall)
{
    if (!user_mode(regs))
        return;
    __asm__ volatile("cpsie i" ::: "memory");
    // Each round delivers at most one signal. A second frame saves the entry into the first
    // handler, so the handler set up last runs first.
    for (int i = 0; i < 8; i++) {
        if (need_resched())
            schedule();
        if (!signal_pending(current) && !current->restore_sigmask)
            break;
        do_signal(regs, syscall);
        // After one pass r0 and pc may already belong to a handler or a restart; a second pass
        // must not take r0 for a call's result.
        syscall = false;
    }
    __asm__ volatile("cpsid i" ::: "memory");
}

long do_sigreturn_common(bool rt)
{
    pt_regs *regs = task_pt_regs(current);
    current->restart_block.fn = nullptr;
    // The restored r0 is no call's result to restart.
    ((thread_info *)current->stack)->syscall = -1;
    // The frame starts at the stack pointer the handler returned with.
    unsigned long frame = regs->ARM_sp;
    if (frame & 7)
        goto badframe;
    {
        rt_sigframe *kf = (rt_sigframe *)__builtin_alloca(sizeof(rt_sigframe));
        unsigned long size = rt ? sizeof(rt_sigframe) : sizeof(sigframe);
        if (copy_from_user(kf, (const void __user *)frame, size))
            goto badframe;
        ucontext_k *uc = rt ? &kf->uc : &((sigframe *)kf)->uc;
        sigset_k set = (u64)uc->uc_sigmask[1] << 32 | uc->uc_sigmask[0];
        set_current_blocked(&set);
        if (restore_sigcontext(regs, uc))
            goto badframe;
        if (rt) {
            task_struct *t = current;
            // The alternate stack is put back after the registers, so the test below uses the sp
            // being resumed. A size under MINSIGSTKSZ, or an sp still on the present alternate
            // stack, leaves the setting as it is without failing.
            unsigned int mode = (unsigned int)uc->uc_stack.ss_flags & ~SS_AUTODISARM;
            if (mode == SS_DISABLE) {
                t->sas_ss_sp = t->sas_ss_size = 0;
            } else if (uc->uc_stack.ss_size >= MINSIGSTKSZ && !on_sig_stack(regs->ARM_sp)) {
                t->sas_ss_sp = uc->uc_stack.ss_sp;
                t->sas_ss_size = uc->uc_stack.ss_size;
            }
        }
        // Returning the restored r0 means that storing it as the call's result keeps the
        // interrupted value.
        return (long)(s32)regs->uregs[0];
    }
badframe:
    force_sig(SIGSEGV);
    return 0;
}

int signal_delivery_init()
{
    arm_exit_to_user_work_set(exit_to_user_work);
    return 0;
}
early_initcall(signal_delivery_init);

} // namespace

extern "C" {

// Tests the user sp saved at kernel entry, since the running sp is the kernel's.
bool on_sig_stack_current(void) { return on_sig_stack(task_pt_regs(current)->ARM_sp); }


int kthread_returns_to_user(int result) { return result == 0 && !(current->flags & PF_KTHREAD); }

// The arguments are ignored because the state comes from the user stack. The entry used must match
// the frame kind that SA_SIGINFO chose, as the two layouts differ.
long sys_rt_sigreturn(long, long, long, long, long, long) { return do_sigreturn_common(true); }
long sys_sigreturn(long, long, long, long, long, long) { return do_sigreturn_common(false); }

} // extern "C"
