// The processor's debug unit for tracers: the breakpoint and watchpoint
// slots a tracer sets for a thread (GETHBPREGS/SETHBPREGS), loaded into
// the unit of the CPU the thread runs on, and the debug exceptions they
// raise, reported to the thread as SIGTRAP (TRAP_HWBKPT).
//
// The unit runs in monitor debug mode: a breakpoint hit is a prefetch
// abort, a watchpoint hit a data abort, both with the debug-event fault
// status, taken before the instruction (or the access) is done. The slots
// match user mode only; the kernel's unprivileged accesses of user memory
// (the user copies) count as user accesses for the watchpoints.
//
// A thread's record holds its slots as the tracer wrote them and in the
// unit's form. The unit is a cache of the running thread's record: the
// switch loads the next thread's slots (or clears the unit when the last
// one had any), and a hit that the record does not explain comes from a
// unit not yet brought up to date (the record was cleared while the thread
// ran): the unit is reloaded and the instruction runs again.
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/proc.h>
#include <kavro/sched.h>
#include <kavro/signal_defs.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

struct hw_debug_state {
    hbp_slot bp[HBP_MAX_SLOTS], wp[HBP_MAX_SLOTS];
    hbp_hw hw_bp[HBP_MAX_SLOTS], hw_wp[HBP_MAX_SLOTS];
    unsigned int enabled; // slots on in the unit's form
};

namespace {

// The long-descriptor fault status of a debug event.
constexpr int FSR_DEBUG_EVENT = 34;
constexpr int TRAP_HWBKPT = 4;
// DBGDSCR: monitor debug mode.
constexpr u32 DSCR_MDBGEN = 1u << 15;

// The unit as the boot CPU found it: no slots when the debug architecture
// lacks the coprocessor interface or monitor mode could not be turned on.
unsigned int debug_arch, nbrp, nwrp, max_wp_len;
// Whether each CPU's unit may hold slots of the task that runs there.
bool unit_loaded[NR_CPUS];
// Serialises a record's creation and release and the tracer's writes.
DEFINE_SPINLOCK(hbp_lock);

u32 read_didr()
{
    u32 v;
    __asm__ volatile("mrc p14, 0, %0, c0, c0, 0" : "=r"(v));
    return v;
}

u32 read_dscr()
{
    u32 v;
    __asm__ volatile("mrc p14, 0, %0, c0, c2, 2" : "=r"(v));
    return v;
}

void write_dscr(u32 v) { __asm__ volatile("mcr p14, 0, %0, c0, c2, 2\n\tisb" ::"r"(v) : "memory"); }

// The slot registers: value and control of breakpoint n (opc2 4 and 5)
// and of watchpoint n (6 and 7); CRm is the slot's number.
constexpr int BVR = 4, BCR = 5, WVR = 6, WCR = 7;

#define HBP_CASE(OP2, N)                                                                    \
    case (OP2) * 16 + (N):                                                                  \
        if (write)                                                                          \
            __asm__ volatile("mcr p14, 0, %0, c0, c" #N ", " #OP2 ::"r"(v) : "memory");      \
        else                                                                                \
            __asm__ volatile("mrc p14, 0, %0, c0, c" #N ", " #OP2 : "=r"(v));               \
        break;
#define HBP_CASES(OP2)                                                                      \
    HBP_CASE(OP2, 0) HBP_CASE(OP2, 1) HBP_CASE(OP2, 2) HBP_CASE(OP2, 3) HBP_CASE(OP2, 4)     \
    HBP_CASE(OP2, 5) HBP_CASE(OP2, 6) HBP_CASE(OP2, 7) HBP_CASE(OP2, 8) HBP_CASE(OP2, 9)     \
    HBP_CASE(OP2, 10) HBP_CASE(OP2, 11) HBP_CASE(OP2, 12) HBP_CASE(OP2, 13) HBP_CASE(OP2, 14) \
    HBP_CASE(OP2, 15)

u32 slot_reg(int op2, int n, bool write, u32 v)
{
    switch (op2 * 16 + n) {
        HBP_CASES(4)
        HBP_CASES(5)
        HBP_CASES(6)
        HBP_CASES(7)
    default:
        break;
    }
    return v;
}

void write_slot(int op2, int n, u32 v) { slot_reg(op2, n, true, v); }
u32 read_slot(int op2, int n) { return slot_reg(op2, n, false, 0); }

// Turns monitor mode on for this CPU's unit (after a reset the OS lock
// may be set and the slots and vector catches hold anything): true when
// the unit takes it.
bool unit_prepare()
{
    u32 dscr = read_dscr();
    if (dscr & DSCR_MDBGEN)
        return true;
    if (debug_arch >= HBP_ARCH_V7_1)
        __asm__ volatile("mcr p14, 0, %0, c1, c0, 4\n\tisb" ::"r"(0u) : "memory"); // DBGOSLAR: unlock
    __asm__ volatile("mcr p14, 0, %0, c0, c7, 0" ::"r"(0u) : "memory");           // DBGVCR: no catches
    for (unsigned int i = 0; i < nbrp; i++)
        write_slot(BCR, (int)i, 0);
    for (unsigned int i = 0; i < nwrp; i++)
        write_slot(WCR, (int)i, 0);
    write_dscr(dscr | DSCR_MDBGEN);
    return read_dscr() & DSCR_MDBGEN;
}

// Loads a record's slots into this CPU's unit (none: all off). Interrupts
// off.
void unit_load(const hw_debug_state *s)
{
    unit_prepare();
    for (unsigned int i = 0; i < nbrp; i++) {
        const hbp_hw *h = s ? &s->hw_bp[i] : nullptr;
        write_slot(BCR, (int)i, 0);
        if (h && h->ctrl) {
            write_slot(BVR, (int)i, h->value);
            write_slot(BCR, (int)i, h->ctrl);
        }
    }
    for (unsigned int i = 0; i < nwrp; i++) {
        const hbp_hw *h = s ? &s->hw_wp[i] : nullptr;
        write_slot(WCR, (int)i, 0);
        if (h && h->ctrl) {
            write_slot(WVR, (int)i, h->value);
            write_slot(WCR, (int)i, h->ctrl);
        }
    }
    __asm__ volatile("isb" ::: "memory");
    unit_loaded[smp_processor_id()] = s && s->enabled;
}

hw_debug_state *state_of(task_struct *t) { return __atomic_load_n(&t->hw_debug, __ATOMIC_ACQUIRE); }

// Whether an enabled slot of this CPU's unit covers `addr`.
bool unit_covers(bool watch, u32 addr)
{
    unsigned int n = watch ? nwrp : nbrp;
    for (unsigned int i = 0; i < n; i++) {
        hbp_hw h = {read_slot(watch ? WVR : BVR, (int)i), read_slot(watch ? WCR : BCR, (int)i)};
        if (hbp_covers(&h, addr))
            return true;
    }
    return false;
}

bool unit_any_watch()
{
    for (unsigned int i = 0; i < nwrp; i++)
        if (read_slot(WCR, (int)i) & HBP_CTRL_ENABLE)
            return true;
    return false;
}

// The slot of the record that covers `addr`, or -1.
int record_slot(const hw_debug_state *s, bool watch, u32 addr)
{
    if (!s)
        return -1;
    unsigned int n = watch ? nwrp : nbrp;
    for (unsigned int i = 0; i < n; i++)
        if (hbp_covers(watch ? &s->hw_wp[i] : &s->hw_bp[i], addr))
            return (int)i;
    return -1;
}

int first_enabled_watch(const hw_debug_state *s)
{
    for (unsigned int i = 0; s && i < nwrp; i++)
        if (s->hw_wp[i].ctrl)
            return (int)i;
    return -1;
}

// SIGTRAP for a hit: the address, and in si_errno the register number of
// the slot's address (negative for a watchpoint), as the tracer numbers it.
void report_hit(bool watch, int slot, u32 addr)
{
    kernel_siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGTRAP;
    info.si_code = TRAP_HWBKPT;
    info.si_errno = watch ? -(2 * slot + 1) : 2 * slot + 1;
    info.fault.addr = addr;
    force_sig_info(&info);
}

// A prefetch abort with the debug-event status: a breakpoint at the PC.
int breakpoint_fault(unsigned long, unsigned int, pt_regs *regs)
{
    if (!user_mode(regs))
        return 1;
    u32 pc = regs->ARM_pc;
    const hw_debug_state *s = state_of(current);
    int slot = record_slot(s, false, pc);
    if (slot >= 0) {
        report_hit(false, slot, pc);
        return 0;
    }
    // A slot the record no longer has: the unit is reloaded and the
    // instruction runs. Anything else (a BKPT instruction) is not ours.
    if (unit_covers(false, pc)) {
        unit_load(s);
        return 0;
    }
    return 1;
}

// A data abort with the debug-event status: a watchpoint. The fault
// address names the byte accessed; where the unit leaves it unknown and
// the record has a watchpoint, the first one is reported at its address.
int watchpoint_fault(unsigned long addr, unsigned int, pt_regs *regs)
{
    const hw_debug_state *s = state_of(current);
    u32 far = (u32)addr;
    int slot = record_slot(s, true, far);
    u32 at = far;
    if (slot < 0 && unit_any_watch()) {
        slot = unit_covers(true, far) ? -1 : first_enabled_watch(s);
        if (slot >= 0)
            at = s->wp[slot].addr;
    }
    if (slot < 0) {
        if (!unit_any_watch())
            return 1;
        unit_load(s);
        return 0;
    }
    if (!user_mode(regs)) {
        // A user copy of the kernel touched the watched bytes: the copy
        // goes on with this CPU's watchpoints off (the switch at the
        // tracer's stop loads them again) and the thread is told.
        for (unsigned int i = 0; i < nwrp; i++)
            write_slot(WCR, (int)i, 0);
        __asm__ volatile("isb" ::: "memory");
    }
    report_hit(true, slot, at);
    return 0;
}

// The boot CPU's unit: its debug architecture, slot counts and the
// longest watchpoint, and the debug-event rows of the fault tables.
int hw_breakpoint_init()
{
    u32 didr = read_didr();
    unsigned int arch = (didr >> 16) & 0xf;
    // v7 with only the memory-mapped interface, and anything before v7,
    // has no slot registers on the coprocessor.
    if (arch < HBP_ARCH_V7_ECP14 || arch == HBP_ARCH_V7_MM) {
        printk(KERN_INFO "hw-breakpoint: debug architecture %u not supported\n", arch);
        return 0;
    }
    debug_arch = arch;
    nbrp = ((didr >> 24) & 0xf) + 1;
    nwrp = ((didr >> 28) & 0xf) + 1;
    unsigned long flags;
    local_irq_save(flags);
    bool monitor = unit_prepare();
    // Eight-byte watchpoints: the byte-select field keeps all its bits.
    write_slot(WCR, 0, HBP_CTRL_LEN_MASK);
    max_wp_len = ((read_slot(WCR, 0) & HBP_CTRL_LEN_MASK) == HBP_CTRL_LEN_MASK) ? 8 : 4;
    write_slot(WCR, 0, 0);
    unit_loaded[smp_processor_id()] = false;
    local_irq_restore(flags);
    if (!monitor) {
        printk(KERN_INFO "hw-breakpoint: monitor debug mode unavailable\n");
        debug_arch = nbrp = nwrp = max_wp_len = 0;
        return 0;
    }
    hook_fault_code(FSR_DEBUG_EVENT, watchpoint_fault, 0, 0, nullptr);
    hook_ifault_code(FSR_DEBUG_EVENT, breakpoint_fault, 0, 0, nullptr);
    printk(KERN_INFO "hw-breakpoint: found %u breakpoint and %u watchpoint registers.\n", nbrp, nwrp);
    printk(KERN_INFO "hw-breakpoint: maximum watchpoint size is %u bytes.\n", max_wp_len);
    return 0;
}
arch_initcall(hw_breakpoint_init);

} // namespace

extern "C" {

long ptrace_get_hbp_reg(task_struct *t, long num, u32 *val)
{
    if (!num) {
        *val = hbp_resource_word(debug_arch, max_wp_len, nwrp, nbrp);
        return 0;
    }
    hbp_reg r;
    if (!hbp_decode_reg(num, nbrp, nwrp, &r))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&hbp_lock, flags);
    const hw_debug_state *s = t->hw_debug;
    const hbp_slot *slot = s ? (r.watch ? &s->wp[r.slot] : &s->bp[r.slot]) : nullptr;
    *val = !slot ? 0 : r.is_ctrl ? slot->ctrl : slot->addr;
    spin_unlock_irqrestore(&hbp_lock, flags);
    return 0;
}

long ptrace_set_hbp_reg(task_struct *t, long num, u32 val)
{
    hbp_reg r;
    if (!num || !hbp_decode_reg(num, nbrp, nwrp, &r))
        return -EINVAL;
    // The record is made outside the lock; a second one made meanwhile
    // is dropped.
    hw_debug_state *fresh = nullptr;
    if (!__atomic_load_n(&t->hw_debug, __ATOMIC_ACQUIRE)) {
        fresh = (hw_debug_state *)kzalloc(sizeof *fresh, GFP_KERNEL);
        if (!fresh)
            return -ENOMEM;
    }
    unsigned long flags;
    spin_lock_irqsave(&hbp_lock, flags);
    hw_debug_state *s = t->hw_debug;
    if (!s) {
        s = fresh;
        fresh = nullptr;
        __atomic_store_n(&t->hw_debug, s, __ATOMIC_RELEASE);
    }
    hbp_slot *slot = r.watch ? &s->wp[r.slot] : &s->bp[r.slot];
    hbp_hw *hw = r.watch ? &s->hw_wp[r.slot] : &s->hw_bp[r.slot];
    hbp_slot n = *slot;
    (r.is_ctrl ? n.ctrl : n.addr) = val;
    hbp_hw h;
    long err = hbp_encode(r.watch, n.addr, n.ctrl, max_wp_len, &h);
    if (!err) {
        s->enabled += (h.ctrl ? 1 : 0) - (hw->ctrl ? 1 : 0);
        *slot = n;
        *hw = h;
    }
    spin_unlock_irqrestore(&hbp_lock, flags);
    kfree(fresh);
    return err;
}

void hw_breakpoint_switch(task_struct *next)
{
    if (!nbrp && !nwrp)
        return;
    const hw_debug_state *s = state_of(next);
    if ((s && s->enabled) || unit_loaded[smp_processor_id()])
        unit_load(s);
}

void hw_breakpoint_clear(task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&hbp_lock, flags);
    hw_debug_state *s = t->hw_debug;
    if (s)
        memset(s, 0, sizeof *s);
    // The running task's slots leave the unit now; another CPU's unit is
    // brought up to date at its next switch or stale hit.
    if (t == current && (nbrp || nwrp))
        unit_load(s);
    spin_unlock_irqrestore(&hbp_lock, flags);
}

void hw_breakpoint_release(task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&hbp_lock, flags);
    hw_debug_state *s = t->hw_debug;
    __atomic_store_n(&t->hw_debug, (hw_debug_state *)nullptr, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&hbp_lock, flags);
    kfree(s);
}

} // extern "C"
