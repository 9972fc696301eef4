// The vector page, the per-mode exception stacks, undefined instructions,
// bad modes, the ARM-private system calls and the oops report.
#include <asm/alignment.h>
#include <asm/cacheflush.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/proc.h>
#include <kavro/signal_defs.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>

extern "C" {
// The vector tables and the stubs, as the entry code assembles them.
extern char __vectors_start[], __vectors_end[], __stubs_start[], __stubs_end[];
// The kernel's code, from the linker script.
extern char _text[], _etext[];
void *vectors_page;
}

namespace {

// Each exception mode keeps three words (r0, return address, spsr) here;
// the rest is room for the hardened stubs' scratch word.
struct mode_stack {
    u32 irq[8];
    u32 abt[8];
    u32 und[8];
    u32 fiq[8];
};
mode_stack stacks[NR_CPUS] __attribute__((aligned(8)));

int die_counter;

} // namespace

// Points the banked stack pointers of the exception modes at this CPU's
// words; returns to SVC mode.
extern "C" void cpu_init(unsigned int cpu)
{
    mode_stack *s = &stacks[cpu < NR_CPUS ? cpu : 0];
    __asm__ volatile("msr cpsr_c, %1\n\t"
                     "add sp, %0, %2\n\t"
                     "msr cpsr_c, %3\n\t"
                     "add sp, %0, %4\n\t"
                     "msr cpsr_c, %5\n\t"
                     "add sp, %0, %6\n\t"
                     "msr cpsr_c, %7\n\t"
                     "add sp, %0, %8\n\t"
                     "msr cpsr_c, %9"
                     :
                     : "r"(s), "I"(PSR_F_BIT | PSR_I_BIT | IRQ_MODE), "I"(16),
                       "I"(PSR_F_BIT | PSR_I_BIT | ABT_MODE), "I"(32 + 16),
                       "I"(PSR_F_BIT | PSR_I_BIT | UND_MODE), "I"(64 + 16),
                       "I"(PSR_F_BIT | PSR_I_BIT | FIQ_MODE), "I"(96 + 16),
                       "I"(PSR_F_BIT | PSR_I_BIT | SVC_MODE)
                     : "memory");
}

void arm_vectors_init()
{
    void *page = memblock_alloc(2 * PAGE_SIZE, PAGE_SIZE);
    if (!page) {
        pr_err("vectors: no memory for the vector page\n");
        return;
    }
    vectors_page = page;
    memcpy(page, __vectors_start, (size_t)(__vectors_end - __vectors_start));
    memcpy((char *)page + PAGE_SIZE, __stubs_start, (size_t)(__stubs_end - __stubs_start));
    v7_coherent_kern_range((unsigned long)page, (unsigned long)page + 2 * PAGE_SIZE);
    arm_map_page(VECTORS_BASE, virt_to_phys(page), PTE_NORMAL);
    arm_map_page(VECTORS_BASE + PAGE_SIZE, virt_to_phys((char *)page + PAGE_SIZE), PTE_NORMAL);
    local_flush_tlb_all();
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 0\n\tisb" ::"r"(0) : "memory"); // ICIALLU
    cpu_init(0);
}

// ---------------------------------------------------------------------------
// The oops report.

extern "C" bool kernel_text_address(unsigned long addr)
{
    return addr >= (unsigned long)_text && addr < (unsigned long)_etext;
}

// The words from the interrupted kernel stack pointer to the top of the
// task's stack, eight a line, then those of them that point into the
// kernel's text: without an unwinder these are the return addresses (and
// stale pointers) that the host's symbol lookup sorts out. A stack pointer
// outside the task's stack is not followed: it may point anywhere.
static void dump_kernel_stack(const pt_regs *r)
{
    if (user_mode(r) || !current)
        return;
    unsigned long sp = r->ARM_sp & ~3ul;
    unsigned long base = (unsigned long)current->stack;
    if (!base || sp < base || sp >= base + THREAD_SIZE) {
        printk(KERN_DEFAULT "Stack: sp %08lx is outside the task's stack\n", sp);
        return;
    }
    unsigned long top = base + THREAD_SIZE;
    printk(KERN_DEFAULT "Stack: (0x%08lx to 0x%08lx)\n", sp, top);
    for (unsigned long line = sp & ~31ul; line < top; line += 32) {
        char buf[9 * 8 + 1];
        char *o = buf;
        for (unsigned long a = line; a < line + 32; a += 4) {
            if (a < sp || a >= top)
                o += snprintf(o, buf + sizeof(buf) - o, "         ");
            else
                o += snprintf(o, buf + sizeof(buf) - o, " %08x", *(const u32 *)a);
        }
        printk(KERN_DEFAULT "%04lx:%s\n", line & 0xffff, buf);
    }
    printk(KERN_DEFAULT "Backtrace (text addresses on the stack):\n");
    for (unsigned long a = sp; a < top; a += 4) {
        u32 w = *(const u32 *)a;
        if (kernel_text_address(w))
            printk(KERN_DEFAULT " [<%08x>] at sp+%#lx\n", w, a - sp);
    }
}

// The calling task's kernel stack from here up, for reports that are not
// faults (a task that sleeps where it must not).
extern "C" void dump_stack(void)
{
    pt_regs r = {};
    r.ARM_sp = (unsigned long)__builtin_frame_address(0);
    r.ARM_cpsr = SVC_MODE;
    r.ARM_pc = (unsigned long)__builtin_return_address(0);
    printk(KERN_DEFAULT "CPU: %u PID: %d Comm: %.16s\n", smp_processor_id(), current ? (int)current->pid : 0,
           current ? current->comm : "");
    printk(KERN_DEFAULT "Called from %pS\n", (void *)(uintptr_t)r.ARM_pc);
    dump_kernel_stack(&r);
}

extern "C" void show_regs(const pt_regs *r)
{
    printk(KERN_DEFAULT "CPU: %u PID: %d Comm: %.16s\n", smp_processor_id(), current ? (int)current->pid : 0,
           current ? current->comm : "");
    printk(KERN_DEFAULT "PC is at %pS\n", (void *)(uintptr_t)r->ARM_pc);
    printk(KERN_DEFAULT "LR is at %pS\n", (void *)(uintptr_t)r->ARM_lr);
    printk(KERN_DEFAULT "pc : [<%08lx>]    lr : [<%08lx>]    psr: %08lx\n", (unsigned long)r->ARM_pc,
           (unsigned long)r->ARM_lr, (unsigned long)r->ARM_cpsr);
    printk(KERN_DEFAULT "sp : %08lx  ip : %08lx  fp : %08lx\n", (unsigned long)r->ARM_sp,
           (unsigned long)r->ARM_ip, (unsigned long)r->ARM_fp);
    printk(KERN_DEFAULT "r10: %08lx  r9 : %08lx  r8 : %08lx\n", (unsigned long)r->uregs[10],
           (unsigned long)r->uregs[9], (unsigned long)r->uregs[8]);
    printk(KERN_DEFAULT "r7 : %08lx  r6 : %08lx  r5 : %08lx  r4 : %08lx\n", (unsigned long)r->uregs[7],
           (unsigned long)r->uregs[6], (unsigned long)r->uregs[5], (unsigned long)r->uregs[4]);
    printk(KERN_DEFAULT "r3 : %08lx  r2 : %08lx  r1 : %08lx  r0 : %08lx\n", (unsigned long)r->uregs[3],
           (unsigned long)r->uregs[2], (unsigned long)r->uregs[1], (unsigned long)r->uregs[0]);
    static const char *const modes[16] = {"USER_32", "FIQ_32",  "IRQ_32",  "SVC_32",  "UK4_32",   "UK5_32",
                                          "MON_32",  "ABT_32",  "UK8_32",  "UK9_32",  "HYP_32",   "UND_32",
                                          "UK12_32", "UK13_32", "UK14_32", "SYSTEM_32"};
    printk(KERN_DEFAULT "Flags: %c%c%c%c  IRQs o%s  FIQs o%s  Mode %s\n", r->ARM_cpsr & (1u << 31) ? 'N' : 'n',
           r->ARM_cpsr & (1u << 30) ? 'Z' : 'z', r->ARM_cpsr & (1u << 29) ? 'C' : 'c',
           r->ARM_cpsr & (1u << 28) ? 'V' : 'v', r->ARM_cpsr & PSR_I_BIT ? "ff" : "n",
           r->ARM_cpsr & PSR_F_BIT ? "ff" : "n", modes[r->ARM_cpsr & 0xf]);
    dump_kernel_stack(r);
}

// Prints the report of a fault of the kernel itself and stops.
extern "C" void die(const char *str, pt_regs *regs, int err)
{
    ++die_counter;
    printk(KERN_EMERG "Internal error: %s: %x [#%d] SMP ARM\n", str, err, die_counter);
    printk(KERN_DEFAULT "Modules linked in:\n");
    show_regs(regs);
    panic("Fatal exception");
}

// ---------------------------------------------------------------------------
// Undefined instructions: the emulation hooks (SWP, VFP) get the first
// word; what no hook takes is SIGILL for a user task and an oops for the
// kernel.

namespace {
LIST_HEAD(undef_hooks);
spinlock_t undef_lock = __SPIN_LOCK_UNLOCKED(undef_lock);

int call_undef_hook(pt_regs *regs, u32 instr)
{
    int (*fn)(pt_regs *, u32) = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&undef_lock, flags);
    undef_hook *hook;
    list_for_each_entry(hook, &undef_hooks, node) {
        if ((instr & hook->instr_mask) == hook->instr_val && (regs->ARM_cpsr & hook->cpsr_mask) == hook->cpsr_val) {
            fn = hook->fn;
            break;
        }
    }
    spin_unlock_irqrestore(&undef_lock, flags);
    return fn ? fn(regs, instr) : 1;
}

} // namespace

// The instruction at the PC (Thumb 32-bit ones as first half << 16 |
// second half) and its size; false when it cannot be read.
extern "C" bool arm_fetch_insn(const pt_regs *regs, u32 *instr, int *isize)
{
    unsigned long pc = regs->ARM_pc;
    bool user = user_mode(regs);
    *isize = 4;
    if (!(regs->ARM_cpsr & PSR_T_BIT)) {
        if (!user) {
            *instr = *(const u32 *)pc;
            return true;
        }
        return get_user(*instr, (const u32 __user *)pc) == 0;
    }
    u16 first, second;
    if (user ? get_user(first, (const u16 __user *)pc) : (first = *(const u16 *)pc, 0))
        return false;
    *isize = alignment_thumb_isize(first);
    if (*isize == 2) {
        *instr = first;
        return true;
    }
    if (user ? get_user(second, (const u16 __user *)(pc + 2)) : (second = *(const u16 *)(pc + 2), 0))
        return false;
    *instr = (u32)first << 16 | second;
    return true;
}

extern "C" void register_undef_hook(undef_hook *hook)
{
    unsigned long flags;
    spin_lock_irqsave(&undef_lock, flags);
    list_add(&hook->node, &undef_hooks);
    spin_unlock_irqrestore(&undef_lock, flags);
}

extern "C" void unregister_undef_hook(undef_hook *hook)
{
    unsigned long flags;
    spin_lock_irqsave(&undef_lock, flags);
    list_del(&hook->node);
    spin_unlock_irqrestore(&undef_lock, flags);
}

// The boot self-tests of the fault, alignment and VFP code.
bool traps_selftest_on, traps_selftest_oops;
namespace {
int traps_selftest_setup(char *arg)
{
    traps_selftest_on = true;
    traps_selftest_oops = arg && !strcmp(arg, "=oops");
    return 1;
}
__setup("kavro.traps_selftest", traps_selftest_setup);
} // namespace

extern "C" void do_undefinstr(pt_regs *regs)
{
    // The vector stub took 4 off the return address: in ARM state that is
    // the trapping instruction; in Thumb state the return address is only 2
    // past it.
    if (regs->ARM_cpsr & PSR_T_BIT)
        regs->ARM_pc += 2;
    u32 instr = 0;
    int isize;
    if (arm_fetch_insn(regs, &instr, &isize) && !call_undef_hook(regs, instr))
        return;
    if (!user_mode(regs)) {
        // A trap instruction of a BUG or WARN site.
        switch (bug_report_trap(regs->ARM_pc)) {
        case BUG_TRAP_TYPE_WARN:
            regs->ARM_pc += 4;
            return;
        case BUG_TRAP_TYPE_BUG:
            die("Oops - BUG", regs, 0);
        default:
            die("Oops - undefined instruction", regs, 0);
        }
    }
    force_sig_fault(TRAP_SIGILL, TRAP_ILL_ILLOPC, (void __user *)(uintptr_t)regs->ARM_pc);
}

extern "C" void bad_mode(pt_regs *regs, int reason)
{
    static const char *const handler[] = {"prefetch abort", "data abort", "address exception", "interrupt"};
    printk(KERN_CRIT "Bad mode in %s handler detected\n", handler[reason & 3]);
    die("Oops - bad mode", regs, 0);
}

// The work on the way back to user space (signals, rescheduling): the
// process code installs it; `syscall` says whether a call's result may be
// restarted.
static void (*exit_to_user_fn)(pt_regs *, bool);
extern "C" void arm_exit_to_user_work_set(void (*fn)(pt_regs *regs, bool syscall))
{
    __atomic_store_n(&exit_to_user_fn, fn, __ATOMIC_RELEASE);
}
extern "C" void arm_exit_to_user_work(pt_regs *regs)
{
    if (auto fn = __atomic_load_n(&exit_to_user_fn, __ATOMIC_ACQUIRE))
        fn(regs, false);
}
extern "C" void arm_syscall_exit_work(pt_regs *regs)
{
    if (auto fn = __atomic_load_n(&exit_to_user_fn, __ATOMIC_ACQUIRE))
        fn(regs, true);
}
// The tracer's say on a traced call until the tracing layer exists: the
// boot self-test sets it.
static long (*trace_hook)(long scno);
// Secure computing's check, which the process code installs.
static long (*seccomp_hook)(pt_regs *, long scno);
extern "C" void arm_syscall_seccomp_set(long (*fn)(pt_regs *regs, long scno))
{
    __atomic_store_n(&seccomp_hook, fn, __ATOMIC_RELEASE);
}
// The tracer's stops at entry and exit, which the tracing code installs.
static long (*ptrace_enter_hook)(pt_regs *, long scno);
static void (*ptrace_exit_hook)(pt_regs *);
extern "C" void arm_syscall_trace_set(long (*enter)(pt_regs *regs, long scno), void (*exit)(pt_regs *regs))
{
    __atomic_store_n(&ptrace_exit_hook, exit, __ATOMIC_RELEASE);
    __atomic_store_n(&ptrace_enter_hook, enter, __ATOMIC_RELEASE);
}
// Set by the tracing code on a task that stops at syscall entry and exit.
#define _TIF_SYSCALL_TRACE 0x100000ul
extern "C" long syscall_trace_enter(pt_regs *regs, long scno)
{
    // The thread record at the bottom of the stack the frame sits on.
    auto *ti = (thread_info *)((unsigned long)regs & ~(unsigned long)(THREAD_SIZE - 1));
    // The tracer sees the call first; secure computing checks what runs.
    auto enter = __atomic_load_n(&ptrace_enter_hook, __ATOMIC_ACQUIRE);
    if (enter && (__atomic_load_n(&ti->flags, __ATOMIC_ACQUIRE) & _TIF_SYSCALL_TRACE)) {
        scno = enter(regs, scno);
        if (scno == -1)
            return -1;
    }
    auto check = __atomic_load_n(&seccomp_hook, __ATOMIC_ACQUIRE);
    if (check && (__atomic_load_n(&ti->flags, __ATOMIC_ACQUIRE) & _TIF_SECCOMP)) {
        scno = check(regs, scno);
        if (scno == -1)
            return -1;
    }
    return trace_hook ? trace_hook(scno) : scno;
}
extern "C" void syscall_trace_exit(pt_regs *regs)
{
    auto *ti = (thread_info *)((unsigned long)regs & ~(unsigned long)(THREAD_SIZE - 1));
    auto exit = __atomic_load_n(&ptrace_exit_hook, __ATOMIC_ACQUIRE);
    if (exit && (__atomic_load_n(&ti->flags, __ATOMIC_ACQUIRE) & _TIF_SYSCALL_TRACE))
        exit(regs);
}

// The ARM-private calls, by their low bits.
extern "C" long arm_syscall(int no, pt_regs *regs)
{
    // Only 0xF0000..0xFFFFF are ARM-private; a number past them is no
    // call at all, whatever its low bits say.
    if (((unsigned int)no >> 16) != 0xf) {
        if (!user_mode(regs))
            die("Oops - bad syscall", regs, no);
        return -ENOSYS;
    }
    switch (no & 0xffff) {
    case 1: // breakpoint
        return 0;
    case 2: // cacheflush (start, end, flags)
        if (regs->uregs[1] < regs->uregs[0])
            return -EINVAL;
        v7_coherent_kern_range(regs->uregs[0], regs->uregs[1]);
        return 0;
    case 3: // usr26
    case 4: // usr32
        return 0;
    case 5: // set_tls
        // The task record keeps it too: a fork copies it from there.
        current->tp_value = regs->uregs[0];
        __asm__ volatile("mcr p15, 0, %0, c13, c0, 3" ::"r"(regs->uregs[0]));
        return 0;
    case 6: { // get_tls
        u32 v;
        __asm__ volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(v));
        return (long)v;
    }
    default:
        if (!user_mode(regs))
            die("Oops - bad syscall(2)", regs, no);
        return -ENOSYS;
    }
}

// ---------------------------------------------------------------------------
// The boot-time exception self-test (a test-only parameter).

namespace {
char selftest_kind[16];
int selftest_setup(char *arg)
{
    if (arg)
        strncpy(selftest_kind, arg, sizeof selftest_kind - 1);
    return 1;
}
__setup("kavro.exception_selftest=", selftest_setup);
} // namespace

// A load from a fixed address the compiler cannot see through.
static void read_word(unsigned long addr)
{
    u32 v;
    __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr) : "memory");
    (void)v;
}

extern "C" long arm_selftest_svc(unsigned long nr, unsigned long a0, void *stack_top);

namespace {
char svc_stack[THREAD_SIZE] __attribute__((aligned(THREAD_SIZE)));

// The system-call entry through each of the three vector variants: the
// results must not depend on the prologue.
void syscall_selftest()
{
    long first[4] = {};
    bool agree = true;
    char saved[0x20];
    memcpy(saved, vectors_page, sizeof saved);
    for (int variant = 0; variant < 3; variant++) {
        memcpy(vectors_page, __vectors_start + 0x20 * variant, 0x20);
        v7_coherent_kern_range((unsigned long)vectors_page, (unsigned long)vectors_page + 0x20);
        v7_coherent_kern_range(VECTORS_BASE, VECTORS_BASE + 0x20);
        memset(svc_stack, 0, sizeof(thread_info));
        void *top = svc_stack + sizeof svc_stack;
        long r[4];
        r[0] = arm_selftest_svc(20, 0, top);                          // getpid
        r[1] = arm_selftest_svc(451, 0, top);                         // not implemented
        r[2] = arm_selftest_svc(452, 0, top);                         // out of range
        arm_selftest_svc(0xf0005, 0x12345678u + (u32)variant, top);   // set_tls
        r[3] = arm_selftest_svc(0xf0006, 0, top) - variant;           // get_tls
        int nr = ((thread_info *)svc_stack)->syscall;
        pr_info("syscall self-test: variant %d: getpid=%ld 451=%ld 452=%ld get_tls=%#lx last=%#x\n", variant, r[0],
                r[1], r[2], (unsigned long)r[3], nr);
        for (int i = 0; i < 4; i++) {
            if (variant == 0)
                first[i] = r[i];
            else if (first[i] != r[i])
                agree = false;
        }
    }
    memcpy(vectors_page, saved, sizeof saved);
    v7_coherent_kern_range((unsigned long)vectors_page, (unsigned long)vectors_page + 0x20);
    v7_coherent_kern_range(VECTORS_BASE, VECTORS_BASE + 0x20);
    pr_info("syscall self-test: %s\n", agree ? "all variants agree" : "variants DISAGREE");

    // A traced call: the tracer cancels set_tls (number -1), lets get_tls run.
    void *top = svc_stack + sizeof svc_stack;
    memset(svc_stack, 0, sizeof(thread_info));
    arm_selftest_svc(0xf0005, 0x11111111u, top);
    ((thread_info *)svc_stack)->flags = 0x100000; // traced
    trace_hook = [](long scno) { return scno == 0xf0005 ? -1l : scno; };
    long skipped = arm_selftest_svc(0xf0005, 0x22222222u, top);
    long tls = arm_selftest_svc(0xf0006, 0, top);
    trace_hook = nullptr;
    ((thread_info *)svc_stack)->flags = 0;
    pr_info("syscall self-test: traced: cancelled call returned %#lx, tls %#lx (%s)\n", (unsigned long)skipped,
            (unsigned long)tls, tls == 0x11111111 ? "call skipped" : "call RAN");
}
} // namespace

extern "C" void arm_exception_selftest()
{
    if (!strcmp(selftest_kind, "syscall")) {
        syscall_selftest();
        return;
    }
    if (!strcmp(selftest_kind, "undef")) {
        pr_info("exception self-test: undefined instruction\n");
        __asm__ volatile(".inst 0xe7f000f0" ::: "memory");
    } else if (!strcmp(selftest_kind, "dabt")) {
        pr_info("exception self-test: kernel data abort\n");
        read_word(0x10);
    } else if (!strcmp(selftest_kind, "paging")) {
        pr_info("exception self-test: kernel data abort\n");
        read_word(0x2000);
    } else if (!strcmp(selftest_kind, "warn")) {
        // A warning reports, taints and counts, and the boot goes on.
        bool warned = WARN(selftest_kind[0] == 'w', "exception self-test: %s\n", "warning");
        pr_info("exception self-test: after the warning (%d): %s, warn_count %d\n", warned, print_tainted(),
                warn_count);
    }
}

// ---------------------------------------------------------------------------
// The entry self-test (the test-only parameter "kavro.entry_selftest"):
// interrupts taken where the interrupted code has the stack at 4 mod 8, and
// between an exclusive load and its store. The interrupt handler must run
// on an 8-byte aligned stack and format a 64-bit argument right; the
// interrupted exclusive store must fail after the interrupt has stored to
// the word and, as its last exclusive access, left an exclusive load of its
// own open.

extern "C" {
void entry_selftest_wait_misaligned(volatile u32 *flag);
u32 entry_selftest_exclusive(u32 *word, volatile u32 *flag);
void entry_selftest_load_exclusive(u32 *word);
}

namespace {

bool entry_selftest;
int entry_selftest_setup(char *)
{
    entry_selftest = true;
    return 1;
}
__setup("kavro.entry_selftest", entry_selftest_setup);

constexpr int ENTRY_ROUNDS = 20;
constexpr u32 HANDLER_VALUE = 1000;

// A timer interrupt every millisecond on the test's CPU; the controller's
// handler is wrapped meanwhile, so that the probe runs after every lock of
// the interrupt path, in an interrupt that the timer raised.
struct entry_probe {
    hrtimer_record timer;
    volatile u32 ticks;   // timer callbacks so far
    volatile u32 flag;    // 1: the interrupted code waits in its state; 2: probed
    u32 misaligned;       // probes that found sp not 8-byte aligned
    u32 misformatted;     // and that formatted the 64-bit value wrong
    char bad_text[40];
    u32 *exclusive_word;  // when set, the probe stores to it
    unsigned int cpu;
    void (*handle_irq)(pt_regs *);
};
entry_probe probe;

hrtimer_restart entry_probe_tick(hrtimer_record *t)
{
    probe.ticks = probe.ticks + 1;
    hrtimer_forward(t, hrtimer_cb_get_time(t), ms_to_ktime(1));
    return HRTIMER_RESTART;
}

void entry_probe_irq(pt_regs *regs)
{
    u32 ticks = probe.ticks;
    probe.handle_irq(regs);
    // Only the interrupt that ran the timer callback, once the interrupted
    // code is in its state.
    if (smp_processor_id() != probe.cpu || probe.flag != 1 || probe.ticks == ticks)
        return;
    unsigned long sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    if (sp & 7)
        probe.misaligned++;
    // A 32-bit argument in r3, the 64-bit one on the stack: va_arg finds
    // it at its 8-byte aligned place only on an aligned stack.
    char text[40];
    snprintf(text, sizeof text, "%u %llu", 7u, 0x123456789abcdef0ull);
    if (strcmp(text, "7 1311768467463790320")) {
        probe.misformatted++;
        memcpy(probe.bad_text, text, sizeof text);
    }
    if (probe.exclusive_word) {
        *probe.exclusive_word = HANDLER_VALUE;
        entry_selftest_load_exclusive(probe.exclusive_word);
    }
    probe.flag = 2;
}

int entry_selftest_run()
{
    if (!entry_selftest)
        return 0;
    // The waits never block: nothing moves this task off its CPU.
    probe.cpu = smp_processor_id();
    probe.handle_irq = handle_arch_irq;
    handle_arch_irq = entry_probe_irq;
    hrtimer_init(&probe.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    probe.timer.function = entry_probe_tick;
    hrtimer_start(&probe.timer, ms_to_ktime(1), HRTIMER_MODE_REL_PINNED);

    for (int i = 0; i < ENTRY_ROUNDS; i++) {
        probe.flag = 0;
        entry_selftest_wait_misaligned(&probe.flag);
    }
    printk(KERN_INFO "entry self-test: %d interrupts on a 4 mod 8 stack: %u saw a misaligned stack, %u "
                     "misformatted a 64-bit value%s%s\n",
           ENTRY_ROUNDS, probe.misaligned, probe.misformatted, probe.misformatted ? ": " : "",
           probe.misformatted ? probe.bad_text : "");

    int stored = 0, lost = 0;
    for (int i = 0; i < ENTRY_ROUNDS; i++) {
        static u32 word;
        word = 5;
        probe.flag = 0;
        probe.exclusive_word = &word;
        if (!entry_selftest_exclusive(&word, &probe.flag))
            stored++;
        probe.exclusive_word = nullptr;
        if (word != HANDLER_VALUE)
            lost++;
    }
    hrtimer_cancel(&probe.timer);
    handle_arch_irq = probe.handle_irq;
    printk(KERN_INFO "entry self-test: %d interrupted exclusive stores: %d stored, %d handler stores lost\n",
           ENTRY_ROUNDS, stored, lost);
    return 0;
}
late_initcall(entry_selftest_run);

} // namespace
