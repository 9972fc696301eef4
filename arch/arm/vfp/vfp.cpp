// The VFP/NEON unit, run lazily per task. The unit is off whenever a task
// starts running; its first VFP instruction traps as undefined, and the
// handler loads the task's registers (unless this CPU's unit still holds
// them), turns the unit on and runs the instruction again.
//
// Across CPUs: a task switched out with the unit on has its registers saved
// there and then, so memory always holds the newest copy of every task that
// is not running. Each CPU remembers whose registers its unit holds and each
// state the CPU it was last loaded on: the unit's copy is used again only
// when both still agree, so a task that ran on another CPU since (or whose
// saved state was rewritten) is loaded from memory.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vfp.h>

#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timer.h>

extern "C" {
void vfp_switch_to(task_struct *prev);
void vfp_set_fpinst(u32 v);
void vfp_set_fpinst2(u32 v);
}

namespace {

constexpr u32 FPSID_NODOUBLE = 1u << 20;
constexpr u32 CPACR_CP10_CP11 = 0xfu << 20;
constexpr int FPE_FLTDIV = 3, FPE_FLTOVF = 4, FPE_FLTUND = 5, FPE_FLTRES = 6, FPE_FLTINV = 7;
constexpr int SIGFPE = 8;

// The state whose registers each CPU's unit holds (compared, never
// followed: the task may be gone).
vfp_state *vfp_current_hw_state[NR_CPUS];
bool vfp_present;
int vfp_d32;

u32 read_cpacr()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(v));
    return v;
}

void write_cpacr(u32 v) { __asm__ volatile("mcr p15, 0, %0, c1, c0, 2\n\tisb" ::"r"(v) : "memory"); }

// Coprocessor access for this CPU, the unit off and holding nobody.
void vfp_enable_cpu(unsigned int cpu)
{
    write_cpacr(read_cpacr() | CPACR_CP10_CP11);
    vfp_set_fpexc(vfp_get_fpexc() & ~(FPEXC_EN | FPEXC_EX | FPEXC_FP2V));
    if (cpu < NR_CPUS)
        vfp_current_hw_state[cpu] = nullptr;
}

int vfp_starting_cpu(unsigned int cpu)
{
    if (vfp_present)
        vfp_enable_cpu(cpu);
    return 0;
}

int vfp_dying_cpu(unsigned int cpu)
{
    if (cpu < NR_CPUS)
        vfp_current_hw_state[cpu] = nullptr;
    return 0;
}

// The unit's registers into st; the unit stays on. The fpexc value is the
// one read on entry.
void vfp_save_state(vfp_state *st, u32 fpexc)
{
    vfp_save_regs(st->fpregs, vfp_d32);
    st->fpscr = vfp_get_fpscr();
    // FPINST exists only where exceptions are reported asynchronously.
    if ((fpexc & (FPEXC_EX | FPEXC_DEX)) == FPEXC_EX) {
        st->fpinst = vfp_get_fpinst();
        if (fpexc & FPEXC_FP2V)
            st->fpinst2 = vfp_get_fpinst2();
    }
    st->fpexc = fpexc;
}

void vfp_load_state(vfp_state *st)
{
    vfp_set_fpexc(FPEXC_EN);
    vfp_load_regs(st->fpregs, vfp_d32);
    vfp_set_fpscr(st->fpscr);
    if ((st->fpexc & (FPEXC_EX | FPEXC_DEX)) == FPEXC_EX) {
        vfp_set_fpinst(st->fpinst);
        if (st->fpexc & FPEXC_FP2V)
            vfp_set_fpinst2(st->fpinst2);
    }
    vfp_set_fpexc(st->fpexc | FPEXC_EN);
}

// The current task's registers into its record when this CPU's unit holds
// newer ones (interrupts off).
void vfp_sync_current(task_struct *tsk)
{
    unsigned int cpu = smp_processor_id();
    u32 fpexc = vfp_get_fpexc();
    if ((fpexc & FPEXC_EN) && vfp_current_hw_state[cpu] == &tsk->vfp)
        vfp_save_state(&tsk->vfp, fpexc);
}

// The record was rewritten: the unit's copy (if any) is stale.
void vfp_invalidate(task_struct *tsk)
{
    tsk->vfp.cpu = VFP_NO_CPU;
    if (tsk != current)
        return;
    unsigned int cpu = smp_processor_id();
    if (vfp_current_hw_state[cpu] == &tsk->vfp) {
        vfp_current_hw_state[cpu] = nullptr;
        vfp_set_fpexc(vfp_get_fpexc() & ~(FPEXC_EN | FPEXC_EX | FPEXC_FP2V));
    }
}

void vfp_fresh_state(vfp_state *st)
{
    memset(st, 0, sizeof *st);
    st->fpexc = FPEXC_EN;
    st->cpu = VFP_NO_CPU;
}

void vfp_dump(const vfp_state *st, u32 fpexc, u32 inst)
{
    printk(KERN_ERR "VFP: EXC 0x%08x SCR 0x%08x INST 0x%08x\n", fpexc, st->fpscr, inst);
    for (unsigned i = 0; i < 32; i += 2)
        printk(KERN_ERR "VFP: s%2u: 0x%08x s%2u: 0x%08x\n", i, (u32)st->fpregs[i >> 1], i + 1,
               (u32)(st->fpregs[i >> 1] >> 32));
}

// The exceptions the emulation raised whose traps are enabled: SIGFPE.
void vfp_raise_exceptions(u32 raised, u32 fpscr, u32 pc)
{
    u32 trapped = raised & (fpscr >> FPSCR_TRAP_SHIFT);
    if (!trapped)
        return;
    int code = (trapped & FPSCR_IOC)   ? FPE_FLTINV
               : (trapped & FPSCR_DZC) ? FPE_FLTDIV
               : (trapped & FPSCR_OFC) ? FPE_FLTOVF
               : (trapped & FPSCR_UFC) ? FPE_FLTUND
               : (trapped & FPSCR_IXC) ? FPE_FLTRES
                                       : FPE_FLTUND;
    force_sig_fault(SIGFPE, code, (void __user *)(uintptr_t)pc);
}

// An instruction the unit bounced: emulated on the saved registers.
int vfp_bounce(pt_regs *regs, u32 instr, u32 fpexc)
{
    vfp_state *st = &current->vfp;
    vfp_save_state(st, fpexc);
    vfp_set_fpexc(FPEXC_EN); // EX clear: the registers are ours again
    u32 insns[2];
    int n = 0;
    bool synchronous = fpexc & FPEXC_DEX;
    if (synchronous) {
        insns[n++] = instr;
    } else {
        insns[n++] = st->fpinst;
        if (fpexc & FPEXC_FP2V)
            insns[n++] = st->fpinst2;
    }
    for (int i = 0; i < n; i++) {
        u32 raised = vfp_emulate_insn(st, insns[i]);
        if (raised & VFP_EMU_UNHANDLED) {
            if (!synchronous && !(fpexc & FPEXC_EX))
                printk(KERN_ERR "FPEXC == 0x%08x\n", fpexc);
            printk(KERN_ERR "VFP: Error: %s\n", "unhandled bounce");
            vfp_dump(st, fpexc, insns[i]);
            st->fpexc = FPEXC_EN;
            vfp_load_state(st);
            if (user_mode(regs)) // (the boot self-test's frame is not)
                force_sig_fault(TRAP_SIGILL, TRAP_ILL_ILLOPC, (void __user *)(uintptr_t)regs->ARM_pc);
            return 0;
        }
        vfp_raise_exceptions(raised, st->fpscr, regs->ARM_pc);
    }
    st->fpexc = FPEXC_EN;
    vfp_load_state(st);
    // A synchronous bounce was of the trapping instruction itself: done.
    if (synchronous)
        regs->ARM_pc += 4;
    return 0;
}

int vfp_handler(pt_regs *regs, u32 instr)
{
    if (!vfp_present)
        return 1;
    unsigned int cpu = smp_processor_id();
    vfp_state *st = &current->vfp;
    u32 fpexc = vfp_get_fpexc();
    if (!(fpexc & FPEXC_EN)) {
        if (vfp_current_hw_state[cpu] == st && st->cpu == cpu && !(st->fpexc & FPEXC_EX)) {
            vfp_set_fpexc(st->fpexc | FPEXC_EN);
        } else {
            // The unit's previous owner was saved when it was switched out.
            vfp_load_state(st);
            vfp_current_hw_state[cpu] = st;
            st->cpu = cpu;
        }
        return 0; // the instruction runs again
    }
    if (fpexc & FPEXC_EX)
        return vfp_bounce(regs, instr, fpexc);
    return 1; // undefined even with the unit on
}

undef_hook vfp_hooks[] = {
    {{}, 0x0c000e00, 0x0c000a00, MODE_MASK | PSR_T_BIT, USR_MODE, vfp_handler},             // cp10/cp11
    {{}, 0xfe000000, 0xf2000000, MODE_MASK | PSR_T_BIT, USR_MODE, vfp_handler},             // NEON data
    {{}, 0xff100000, 0xf4000000, MODE_MASK | PSR_T_BIT, USR_MODE, vfp_handler},             // NEON load/store
    {{}, 0xec000e00, 0xec000a00, MODE_MASK | PSR_T_BIT, USR_MODE | PSR_T_BIT, vfp_handler}, // Thumb cp10/cp11
    {{}, 0xef000000, 0xef000000, MODE_MASK | PSR_T_BIT, USR_MODE | PSR_T_BIT, vfp_handler}, // Thumb NEON data
    {{}, 0xff100000, 0xf9000000, MODE_MASK | PSR_T_BIT, USR_MODE | PSR_T_BIT, vfp_handler}, // Thumb NEON ld/st
};

int vfp_init()
{
    vfp_report = _printk;
    printk(KERN_INFO "VFP support v0.3: ");
    write_cpacr(read_cpacr() | CPACR_CP10_CP11);
    if ((read_cpacr() & CPACR_CP10_CP11) != CPACR_CP10_CP11) {
        printk(KERN_CONT "not present\n");
        return 0;
    }
    u32 fpsid = vfp_get_fpsid();
    if (fpsid & FPSID_NODOUBLE) {
        printk(KERN_CONT "no double precision support\n");
        write_cpacr(read_cpacr() & ~CPACR_CP10_CP11);
        return 0;
    }
    unsigned arch = fpsid >> 16 & 0x7f;
    printk(KERN_CONT "implementor %02x architecture %d part %02x variant %x rev %x\n", fpsid >> 24, arch,
           fpsid >> 8 & 0xff, fpsid >> 4 & 0xf, fpsid & 0xf);

    u32 mvfr0 = vfp_get_mvfr0(), mvfr1 = vfp_get_mvfr1();
    vfp_d32 = (mvfr0 & 0xf) == 2;
    elf_hwcap |= HWCAP_VFP;
    // Subarchitecture 2 and later: the VFPv3 register model.
    if (arch >= 2) {
        elf_hwcap |= HWCAP_VFPv3;
        elf_hwcap |= vfp_d32 ? HWCAP_VFPD32 : HWCAP_VFPv3D16;
        if ((mvfr1 & 0x000fff00) == 0x00011100)
            elf_hwcap |= HWCAP_NEON;
        if ((mvfr1 & 0xf0000000) == 0x10000000)
            elf_hwcap |= HWCAP_VFPv4;
    }
    vfp_present = true;
    vfp_fresh_state(&current->vfp);
    vfp_enable_cpu(smp_processor_id());
    for (undef_hook &h : vfp_hooks)
        register_undef_hook(&h);
    __cpuhp_setup_state(CPUHP_AP_ARM_VFP_STARTING, "arm/vfp:starting", false, vfp_starting_cpu, vfp_dying_cpu,
                        false);
    return 0;
}
early_initcall(vfp_init);

} // namespace

extern "C" {

// Called on every task switch, before the registers are switched.
void vfp_switch_to(task_struct *prev)
{
    if (!vfp_present)
        return;
    u32 fpexc = vfp_get_fpexc();
    if (!(fpexc & FPEXC_EN))
        return;
    if (vfp_current_hw_state[smp_processor_id()] == &prev->vfp)
        vfp_save_state(&prev->vfp, fpexc);
    vfp_set_fpexc(fpexc & ~(FPEXC_EN | FPEXC_EX | FPEXC_FP2V));
}

// Fork: the child starts with a copy of the parent's registers.
void vfp_copy_thread(task_struct *dst, task_struct *src)
{
    unsigned long flags;
    local_irq_save(flags);
    if (vfp_present && src == current)
        vfp_sync_current(src);
    dst->vfp = src->vfp;
    dst->vfp.cpu = VFP_NO_CPU;
    local_irq_restore(flags);
}

// Exec: the new program starts with cleared registers.
void vfp_flush_thread(task_struct *tsk)
{
    unsigned long flags;
    local_irq_save(flags);
    vfp_fresh_state(&tsk->vfp);
    if (vfp_present)
        vfp_invalidate(tsk);
    local_irq_restore(flags);
}

// Exit: no CPU may take the record for its unit's contents any more.
void vfp_release_thread(task_struct *tsk)
{
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        vfp_state *expected = &tsk->vfp;
        __atomic_compare_exchange_n(&vfp_current_hw_state[cpu], &expected, nullptr, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    }
    if (vfp_present && tsk == current)
        vfp_set_fpexc(vfp_get_fpexc() & ~(FPEXC_EN | FPEXC_EX | FPEXC_FP2V));
    tsk->vfp.cpu = VFP_NO_CPU;
    local_irq_restore(flags);
}

// The current task's registers for a signal frame.
void vfp_save_user_state(u64 regs[32], u32 *fpscr, u32 *fpexc, u32 *fpinst, u32 *fpinst2)
{
    task_struct *tsk = current;
    unsigned long flags;
    local_irq_save(flags);
    if (vfp_present)
        vfp_sync_current(tsk);
    memcpy(regs, tsk->vfp.fpregs, sizeof tsk->vfp.fpregs);
    *fpscr = tsk->vfp.fpscr;
    *fpexc = tsk->vfp.fpexc;
    *fpinst = tsk->vfp.fpinst;
    *fpinst2 = tsk->vfp.fpinst2;
    local_irq_restore(flags);
}

// The registers of a signal frame back into the current task; a pending
// exception in the frame's FPEXC is not taken over (it would bounce an
// instruction the frame does not describe). 0.
int vfp_restore_user_state(const u64 regs[32], u32 fpscr, u32 fpexc, u32 fpinst, u32 fpinst2)
{
    task_struct *tsk = current;
    unsigned long flags;
    local_irq_save(flags);
    memcpy(tsk->vfp.fpregs, regs, sizeof tsk->vfp.fpregs);
    tsk->vfp.fpscr = fpscr;
    tsk->vfp.fpexc = (fpexc & ~VFP_FPEXC_PENDING) | FPEXC_EN;
    tsk->vfp.fpinst = fpinst;
    tsk->vfp.fpinst2 = fpinst2;
    if (vfp_present)
        vfp_invalidate(tsk);
    else
        tsk->vfp.cpu = VFP_NO_CPU;
    local_irq_restore(flags);
    return 0;
}

// Another task's registers for its tracer. The task is off every CPU (its
// tracer waited for that): a task switched out has its registers in its
// record already, so only the current task's unit needs saving first.
void vfp_get_task_state(task_struct *tsk, u64 regs[32], u32 *fpscr)
{
    unsigned long flags;
    local_irq_save(flags);
    if (vfp_present && tsk == current)
        vfp_sync_current(tsk);
    memcpy(regs, tsk->vfp.fpregs, sizeof tsk->vfp.fpregs);
    *fpscr = tsk->vfp.fpscr;
    local_irq_restore(flags);
}

// The tracer's new registers for a task off every CPU: no unit may take
// its old contents for the record's any more, so the task's next VFP
// instruction loads these.
void vfp_set_task_state(task_struct *tsk, const u64 regs[32], u32 fpscr)
{
    unsigned long flags;
    local_irq_save(flags);
    memcpy(tsk->vfp.fpregs, regs, sizeof tsk->vfp.fpregs);
    tsk->vfp.fpscr = fpscr;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        vfp_state *expected = &tsk->vfp;
        __atomic_compare_exchange_n(&vfp_current_hw_state[cpu], &expected, nullptr, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    }
    if (vfp_present)
        vfp_invalidate(tsk);
    else
        tsk->vfp.cpu = VFP_NO_CPU;
    local_irq_restore(flags);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Boot self-test (the test-only parameter "kavro.traps_selftest"): a state
// goes through the unit's registers and back, and survives a task switch
// that saves it and a move to another CPU that must reload it.

namespace {

// What the undefined-instruction trap does for the current task's first
// VFP instruction.
void vfp_selftest_trap()
{
    unsigned long flags;
    local_irq_save(flags);
    pt_regs regs{};
    vfp_handler(&regs, 0);
    local_irq_restore(flags);
}

bool vfp_selftest_check(const u64 *want, u32 want_fpscr)
{
    u64 regs[32];
    u32 fpscr, fpexc, inst, inst2;
    vfp_save_user_state(regs, &fpscr, &fpexc, &inst, &inst2);
    return !memcmp(regs, want, sizeof regs) && fpscr == want_fpscr;
}

int vfp_selftest()
{
    if (!traps_selftest_on || !vfp_present)
        return 0;
    u64 pattern[32];
    for (unsigned i = 0; i < 32; i++)
        pattern[i] = 0x0123456789abcdefull * (i + 1);
    u32 fpscr = FPSCR_ROUND_TOZERO | FPSCR_IXC;
    vfp_restore_user_state(pattern, fpscr, FPEXC_EN, 0, 0);
    vfp_selftest_trap();
    // Memory no longer holds the pattern: only the unit does.
    memset(current->vfp.fpregs, 0, sizeof current->vfp.fpregs);
    current->vfp.fpscr = 0;
    bool through_unit = vfp_selftest_check(pattern, fpscr);
    unsigned int cpu0 = smp_processor_id();
    bool on = vfp_get_fpexc() & FPEXC_EN;

    // A switch away saves the registers and turns the unit off.
    memset(current->vfp.fpregs, 0, sizeof current->vfp.fpregs);
    current->vfp.fpscr = 0;
    msleep(2);
    bool off_after_switch = !(vfp_get_fpexc() & FPEXC_EN);
    bool after_switch = vfp_selftest_check(pattern, fpscr);

    // Loaded on another CPU, changed there, then back: the first CPU's
    // unit still holds the old values and must not be trusted.
    bool migrated = false, moved = false, tried = false;
    unsigned long mask = current->cpus_mask;
    for (unsigned int other = 0; other < NR_CPUS; other++) {
        if (other == cpu0 || !mm_cpu_online(other))
            continue;
        if (set_cpus_allowed_ptr(current, 1ul << other))
            continue;
        msleep(1); // the task moves at its wake-up
        tried = true;
        moved = smp_processor_id() == other;
        vfp_selftest_trap();
        pattern[3] = 0xfeedfacecafebeefull;
        vfp_restore_user_state(pattern, fpscr, FPEXC_EN, 0, 0);
        vfp_selftest_trap();
        msleep(1);
        set_cpus_allowed_ptr(current, 1ul << cpu0);
        msleep(1);
        vfp_selftest_trap();
        migrated = moved && smp_processor_id() == cpu0 && vfp_selftest_check(pattern, fpscr);
        break;
    }
    set_cpus_allowed_ptr(current, mask);
    pr_info("traps self-test: vfp: through the unit %s, unit on %s, off after a switch %s, saved at the switch "
            "%s, moved between CPUs %s\n",
            through_unit ? "ok" : "WRONG", on ? "ok" : "WRONG", off_after_switch ? "ok" : "WRONG",
            after_switch ? "ok" : "WRONG", !tried ? "not tried (one CPU)" : migrated ? "ok" : "WRONG");
    // A bounced instruction (vadd.f32 s0, s1, s2) is emulated on the
    // task's registers and skipped.
    u64 operands[32] = {};
    operands[0] = (u64)0x3fc00000 << 32; // s1 = 1.5
    operands[1] = 0x40100000;            // s2 = 2.25
    vfp_restore_user_state(operands, 0, FPEXC_EN, 0, 0);
    vfp_selftest_trap();
    pt_regs frame{};
    frame.ARM_pc = 0x10000;
    frame.ARM_cpsr = USR_MODE;
    unsigned long flags;
    local_irq_save(flags);
    vfp_bounce(&frame, 0xee300a81, vfp_get_fpexc() | FPEXC_EX | FPEXC_DEX);
    bool ex_clear = !(vfp_get_fpexc() & FPEXC_EX);
    local_irq_restore(flags);
    u64 out[32];
    u32 out_fpscr, out_fpexc, inst, inst2;
    vfp_save_user_state(out, &out_fpscr, &out_fpexc, &inst, &inst2);
    bool sum = (u32)out[0] == 0x40700000 && out[1] == operands[1];
    pr_info("traps self-test: vfp bounce: sum %s, skipped %s, exception cleared %s\n", sum ? "ok" : "WRONG",
            frame.ARM_pc == 0x10004 ? "ok" : "WRONG", ex_clear && !(out_fpexc & FPEXC_EX) ? "ok" : "WRONG");

    // One the support code does not emulate (vmov.f32 s0, #1.0): reported
    // and not skipped (a user task is signalled; this kernel-mode frame not).
    vfp_selftest_trap();
    frame.ARM_pc = 0x10000;
    frame.ARM_cpsr = SVC_MODE;
    local_irq_save(flags);
    vfp_bounce(&frame, 0xeeb70a00, vfp_get_fpexc() | FPEXC_EX | FPEXC_DEX);
    ex_clear = !(vfp_get_fpexc() & FPEXC_EX);
    local_irq_restore(flags);
    pr_info("traps self-test: vfp unhandled bounce: pc %s, exception cleared %s\n",
            frame.ARM_pc == 0x10000 ? "kept" : "MOVED", ex_clear ? "ok" : "WRONG");

    pr_info("traps self-test: hwcap %#lx hwcap2 %#lx\n", elf_hwcap, elf_hwcap2);
    // The initcall thread goes on to exec with a clean state.
    vfp_flush_thread(current);
    return 0;
}
late_initcall(vfp_selftest);

} // namespace
