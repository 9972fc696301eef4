// Secondary CPUs: bring-up through the firmware's CPU_ON with the secondary
// start record, the secondary's own start (hot-plug starting steps, online,
// the idle loop), the inter-processor interrupts and their dispatch, and
// stopping the other CPUs.
#include <asm/pgtable.h>
#include <asm/cacheflush.h>
#include <asm/early_mmu.h>
#include <asm/mmu.h>
#include <asm/traps.h>

#include <kavro/clockchips.h>
#include <kavro/completion.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/nmi.h>
#include <kavro/printk.h>
#include <kavro/psci.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>

#include "spectre.h"

extern "C" {
extern char secondary_startup[], secondary_data[];
extern u32 secondary_hold;
extern u32 cr_alignment;
extern u32 __cpu_logical_map[NR_CPUS];
extern int system_state;
void cpu_init(unsigned int cpu);
void v7_clean_dcache_area(const void *addr, size_t size);
void arch_set_current(task_struct *p);
int add_cpu(unsigned int cpu);
void scheduler_ipi(void);
}

namespace {

// One per CPU, written by the boot CPU before it starts that CPU; the
// entry code (head-secondary.S) reads it with the MMU off. A CPU that the
// boot CPU gave up on may still start late and read its record, so the
// record stays valid until the CPU has taken it (see `start_ticket`).
struct secondary_record {
    u32 stack;
    u32 entry;
    u64 ttbr0;
    u64 ttbr1;
    u32 ttbcr;
    u32 mair0;
    u32 mair1;
    u32 sctlr;
    u32 cpu;
    u32 stack_phys;
    u32 task;
    u32 serial;
};
static_assert(sizeof(secondary_record) == 56, "the record the entry code reads");

secondary_record *start_record(unsigned int cpu) { return (secondary_record *)secondary_data + cpu; }

// The hand-over of a start record. The boot CPU opens a bring-up with its
// serial number; the new CPU, with its MMU on, takes it by setting the
// taken bit. A boot CPU that stops waiting revokes it (0) unless it was
// taken; a CPU that then finds its serial revoked parks itself.
constexpr u32 TICKET_TAKEN = 0x80000000u;
u32 start_ticket;
u32 start_serial;
// The new CPU's result: 0 online, or the error of its starting steps.
int start_result;

completion cpu_running;
// Completed by a dying CPU as it leaves its idle loop. Per CPU, and set up
// again at each bring-up (so for each take-down): a CPU that died late
// must not count for the next take-down, its own or another CPU's.
completion cpu_died[NR_CPUS];

// Test-only parameters: the CPU that the boot CPU gives up on at its first
// bring-up (held before it reads its record until the boot CPU has
// revoked it), and the CPU whose first starting attempt fails.
int selftest_late_cpu = -1;
int selftest_fail_cpu = -1;

inline u64 read_cntpct()
{
    u32 lo, hi;
    __asm__ volatile("isb\n\tmrrc p15, 0, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return ((u64)hi << 32) | lo;
}
inline u32 read_cntfrq()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(v));
    return v;
}
inline u32 read_mpidr()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
    return v & 0xffffff;
}

// The IPI kinds, in number order.
enum ipi_msg_type {
    IPI_WAKEUP,
    IPI_TIMER,
    IPI_RESCHEDULE,
    IPI_CALL_FUNC,
    IPI_CPU_STOP,
    IPI_IRQ_WORK,
    IPI_COMPLETION,
    IPI_CPU_BACKTRACE,
    NR_IPI,
};

int ipi_irq_base;
int nr_ipi;
unsigned int ipi_counts[NR_CPUS][NR_IPI];
completion *cpu_completion[NR_CPUS];
int ipi_cookie;

void smp_cross_call(unsigned long mask, int ipinr)
{
    if (ipinr >= nr_ipi)
        return;
    irq_data *d = irq_get_irq_data((unsigned)(ipi_irq_base + ipinr));
    if (d && d->chip && d->chip->ipi_send_mask)
        d->chip->ipi_send_mask(d, mask);
}

// The CPUs asked for their registers that have not printed them yet.
unsigned long backtrace_pending;

// A CPU's answer to the back-trace IPI: where it was interrupted.
void nmi_cpu_backtrace(pt_regs *regs)
{
    unsigned int cpu = smp_processor_id();
    unsigned long bit = 1ul << cpu;
    if (!(__atomic_load_n(&backtrace_pending, __ATOMIC_ACQUIRE) & bit))
        return;
    printk(KERN_WARNING "NMI backtrace for cpu %u\n", cpu);
    if (regs)
        show_regs(regs);
    __atomic_and_fetch(&backtrace_pending, ~bit, __ATOMIC_RELEASE);
}

[[noreturn]] void ipi_cpu_stop(unsigned int cpu)
{
    if (system_state == 0 || system_state == 2) {
        printk(KERN_CRIT "CPU%u: stopping\n", cpu);
    }
    mm_set_cpu_online(cpu, false);
    __asm__ volatile("cpsid if" ::: "memory");
    for (;;)
        __asm__ volatile("wfe");
}

void do_handle_IPI(int ipinr)
{
    unsigned int cpu = smp_processor_id();
    if ((unsigned)ipinr < NR_IPI)
        ipi_counts[cpu][ipinr]++;
    switch (ipinr) {
    case IPI_WAKEUP:
        break;
    case IPI_TIMER: {
        tick_device *td = tick_get_device(cpu);
        if (td && td->evtdev && td->evtdev->event_handler)
            td->evtdev->event_handler(td->evtdev);
        break;
    }
    case IPI_RESCHEDULE:
        scheduler_ipi();
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_interrupt();
        break;
    case IPI_CPU_STOP:
        ipi_cpu_stop(cpu);
    case IPI_IRQ_WORK:
        // Nothing queues interrupt work yet (irq_work_run here once it can).
        break;
    case IPI_COMPLETION: {
        completion *c = cpu_completion[cpu];
        if (c)
            complete(c);
        break;
    }
    case IPI_CPU_BACKTRACE:
        nmi_cpu_backtrace(get_irq_regs());
        break;
    default:
        printk(KERN_CRIT "CPU%u: Unknown IPI message 0x%x\n", cpu, (unsigned)ipinr);
        break;
    }
}

irqreturn_t ipi_handler(int irq, void *)
{
    do_handle_IPI(irq - ipi_irq_base);
    return IRQ_HANDLED;
}

// Unmasks the IPIs at this CPU's interface.
void ipi_setup()
{
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq((unsigned)(ipi_irq_base + i), 0);
}

// Waits about `ms` milliseconds on the generic timer.
void delay_ms(unsigned int ms)
{
    u64 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    u64 end = read_cntpct() + freq * ms / 1000;
    while (read_cntpct() < end)
        __asm__ volatile("yield");
}

int psci_boot_secondary(unsigned int cpu, task_struct *)
{
    return psci_cpu_on(__cpu_logical_map[cpu], (unsigned long)virt_to_phys(secondary_startup),
                       (unsigned long)virt_to_phys(start_record(cpu)));
}

[[noreturn]] void psci_cpu_die(unsigned int cpu)
{
    psci_cpu_off(PSCI_POWER_STATE_TYPE_POWER_DOWN);
    panic("psci: cpu %d failed to shutdown\n", (int)cpu);
}

// Asks the firmware whether the CPU is off: up to 10 times, 10 ms apart.
int psci_cpu_kill(unsigned int cpu)
{
    int err = 0;
    for (int i = 0; i < 10; i++) {
        err = psci_affinity_info(__cpu_logical_map[cpu], 0);
        if (err == 1) {
            printk(KERN_INFO "CPU%d killed.\n", (int)cpu);
            return 1;
        }
        delay_ms(10);
        printk(KERN_INFO "Retrying again to check for CPU kill\n");
    }
    printk(KERN_WARNING "CPU%d may not have shut down cleanly (AFFINITY_INFO reports %d)\n", (int)cpu, err);
    return 0;
}

} // namespace

// The operations the generic bring-up uses; the PSCI set when the firmware
// offers CPU_ON.
struct smp_ops_record {
    int (*smp_boot_secondary)(unsigned int cpu, task_struct *idle);
    void (*cpu_die)(unsigned int cpu);
    int (*cpu_kill)(unsigned int cpu);
};
static smp_ops_record smp_ops;
static const smp_ops_record psci_smp_ops = {psci_boot_secondary, psci_cpu_die, psci_cpu_kill};

extern "C" {

// A CPU that must not run the kernel: powered off through the firmware,
// so that a later bring-up can start it again.
[[noreturn]] static void secondary_power_off(unsigned int cpu)
{
    if (smp_ops.cpu_die)
        smp_ops.cpu_die(cpu);
    for (;;)
        __asm__ volatile("wfi");
}

// The secondary's first C code, on its idle task's stack with the MMU on
// and interrupts masked.
[[noreturn]] void secondary_start_kernel(unsigned int cpu, task_struct *idle, u32 serial)
{
    arch_set_current(idle);
    u32 open = serial;
    if (!__atomic_compare_exchange_n(&start_ticket, &open, serial | TICKET_TAKEN, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // The boot CPU gave up on this start: it counts the CPU as down.
        printk(KERN_WARNING "CPU%u: started after the boot CPU gave up on it, parking\n", cpu);
        secondary_power_off(cpu);
    }
    cpu_init(cpu);
    local_flush_tlb_all();
    printk(KERN_INFO "CPU%u: thread -1, cpu %u, socket %u, mpidr %x\n", cpu, read_mpidr() & 0xff,
           (read_mpidr() >> 8) & 0xff, 0x80000000u | read_mpidr());
    spectre_cpu_setup(cpu, system_state < 2);
    // The interrupt controller's CPU interface and this CPU's timer.
    int err = cpuhp_ap_starting(cpu);
    if (err) {
        // The steps are taken back: the CPU stays offline and goes off.
        start_result = err;
        complete(&cpu_running);
        secondary_power_off(cpu);
    }
    ipi_setup();
    mm_set_cpu_online(cpu, true);
    start_result = 0;
    complete(&cpu_running);
    local_irq_enable();
    cpu_startup_entry();
}

void arm_cpu_die(unsigned int cpu)
{
    if (smp_ops.cpu_die)
        smp_ops.cpu_die(cpu);
    printk(KERN_ERR "CPU%u: smp_ops.cpu_die() returned, trying to resuscitate\n", cpu);
}

int arm_cpu_kill(unsigned int cpu)
{
    if (!smp_ops.cpu_kill)
        return 1;
    int r = smp_ops.cpu_kill(cpu);
    if (!r)
        printk(KERN_ERR "CPU%u: unable to kill\n", cpu);
    return r;
}

// The idle task of a CPU that went offline: tell the control CPU and
// power the CPU off. It comes back only through a new CPU_ON.
[[noreturn]] void arch_cpu_idle_dead(void)
{
    unsigned int cpu = smp_processor_id();
    local_irq_disable();
    for (int i = 0; i < nr_ipi; i++)
        disable_percpu_irq((unsigned)(ipi_irq_base + i));
    complete(&cpu_died[cpu]);
    arm_cpu_die(cpu);
    // Without a way to power off the CPU stays here, masked.
    for (;;)
        __asm__ volatile("wfi");
}

// The control CPU: waits up to five seconds for the dying CPU, then makes
// sure the firmware has it off.
void __cpu_die(unsigned int cpu)
{
    if (cpu >= NR_CPUS || !wait_for_completion_timeout(&cpu_died[cpu], 500)) {
        printk(KERN_ERR "CPU%u: cpu didn't die\n", cpu);
        return;
    }
    arm_cpu_kill(cpu);
}

// Starts one secondary on its idle task; 0, -ENOSYS without a boot
// operation, -EIO when it does not come online within a second, or the
// error of its failing starting step (the CPU is then off again).
int __cpu_up(unsigned int cpu, task_struct *idle)
{
    if (!smp_ops.smp_boot_secondary)
        return -ENOSYS;
    if (cpu >= NR_CPUS)
        return -EINVAL;
    secondary_record *rec = start_record(cpu);
    u32 ttbcr, mair0, mair1;
    u32 t1lo, t1hi;
    __asm__ volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(ttbcr));
    __asm__ volatile("mrc p15, 0, %0, c10, c2, 0" : "=r"(mair0));
    __asm__ volatile("mrc p15, 0, %0, c10, c2, 1" : "=r"(mair1));
    __asm__ volatile("mrrc p15, 1, %0, %1, c2" : "=r"(t1lo), "=r"(t1hi));
    char *top = (char *)idle->stack + THREAD_SIZE - 8;
    rec->stack = (u32)(uintptr_t)top;
    rec->stack_phys = (u32)virt_to_phys(top);
    rec->entry = (u32)(uintptr_t)&secondary_start_kernel;
    // The kernel's own tables (with the MMU-on code), never the user
    // address space this CPU happens to run.
    rec->ttbr0 = arm_kernel_ttbr0();
    rec->ttbr1 = ((u64)t1hi << 32) | t1lo;
    rec->ttbcr = ttbcr;
    rec->mair0 = mair0;
    rec->mair1 = mair1;
    rec->sctlr = cr_alignment;
    rec->cpu = cpu;
    rec->task = (u32)(uintptr_t)idle;
    u32 serial = ++start_serial & ~TICKET_TAKEN;
    if (!serial)
        serial = start_serial = 1;
    rec->serial = serial;
    v7_clean_dcache_area(rec, sizeof *rec);
    bool hold = (int)cpu == selftest_late_cpu;
    if (hold) {
        selftest_late_cpu = -1;
        secondary_hold = 1;
        v7_clean_dcache_area(&secondary_hold, sizeof secondary_hold);
    }
    reinit_completion(&cpu_running);
    reinit_completion(&cpu_died[cpu]);
    start_result = -EIO;
    __atomic_store_n(&start_ticket, serial, __ATOMIC_RELEASE);

    int ret = smp_ops.smp_boot_secondary(cpu, idle);
    bool taken = false;
    // Up to one second (100 ticks) for the CPU to say it runs.
    if (!ret && !wait_for_completion_timeout(&cpu_running, 100)) {
        u32 open = serial;
        taken = !__atomic_compare_exchange_n(&start_ticket, &open, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        // Taken just now: the CPU runs its starting steps and reports.
        if (taken)
            wait_for_completion(&cpu_running);
    } else {
        taken = !ret;
    }
    if (hold) {
        secondary_hold = 0;
        v7_clean_dcache_area(&secondary_hold, sizeof secondary_hold);
        __asm__ volatile("dsb\n\tsev" ::: "memory");
    }
    if (ret) {
        // Revoked; the record stays, in case an earlier start of this CPU
        // still reads it.
        __atomic_store_n(&start_ticket, 0, __ATOMIC_RELEASE);
        printk(KERN_ERR "CPU%u: failed to boot: %d\n", cpu, ret);
        return ret == PSCI_RET_ALREADY_ON ? -EBUSY : -EIO;
    }
    if (!taken) {
        // The CPU may still start: it finds the ticket revoked and parks.
        printk(KERN_CRIT "CPU%u: failed to come online\n", cpu);
        return -EIO;
    }
    // Taken: no CPU reads the record again.
    memset((void *)rec, 0, sizeof *rec);
    v7_clean_dcache_area(rec, sizeof *rec);
    if (start_result) {
        // Its starting steps failed: it powers itself off.
        arm_cpu_kill(cpu);
        return start_result;
    }
    if (!mm_cpu_online(cpu)) {
        printk(KERN_CRIT "CPU%u: failed to come online\n", cpu);
        return -EIO;
    }
    return 0;
}

// The SMP operations: the firmware's when it can start CPUs.
void smp_prepare_cpus_boot()
{
    init_completion(&cpu_running);
    for (completion &c : cpu_died)
        init_completion(&c);
    if (psci_smp_ready())
        smp_ops = psci_smp_ops;
}

// Brings every possible secondary up through the hot-plug states and
// reports the result.
void smp_init()
{
    cpuhp_threads_init();
    for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++)
        if (!mm_cpu_online(cpu))
            add_cpu(cpu);
    unsigned int up = mm_num_online_cpus();
    u32 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    // The delay loop is the timer: one "BogoMIPS" per 500000 ticks a second.
    unsigned long bogo100 = (unsigned long)((u64)freq * up / 5000u);
    printk(KERN_INFO "SMP: Total of %d processors activated (%lu.%02lu BogoMIPS).\n", (int)up, bogo100 / 100,
           bogo100 % 100);
    printk(KERN_INFO "smp: Brought up %d node%s, %d CPU%s\n", 1, "", (int)up, up > 1 ? "s" : "");
    spectre_report_boot();
}

// The interrupt controller's eight SGIs become the IPIs.
void set_smp_ipi_range(int ipi_base, int n)
{
    if (n > NR_IPI)
        n = NR_IPI;
    for (int i = 0; i < n; i++) {
        int err = __request_percpu_irq((unsigned)(ipi_base + i), ipi_handler, 0, "IPI", &ipi_cookie);
        if (err)
            printk(KERN_WARNING "IPI%d: no interrupt (%d)\n", i, err);
    }
    ipi_irq_base = ipi_base;
    nr_ipi = n;
    ipi_setup();
}

void smp_send_reschedule(int cpu)
{
    if (cpu >= 0 && cpu < NR_CPUS)
        smp_cross_call(1ul << cpu, IPI_RESCHEDULE);
}

void arch_send_call_function_single_ipi(int cpu)
{
    if (cpu >= 0 && cpu < NR_CPUS)
        smp_cross_call(1ul << cpu, IPI_CALL_FUNC);
}

// Asks the CPUs of `mask` for their registers and stacks and waits up to
// ten seconds for them; the caller's own come first, from the interrupt
// it is in (none outside one). The CPUs that did not answer (interrupts
// masked all along) are returned.
unsigned long trigger_cpumask_backtrace(unsigned long mask)
{
    unsigned int self = smp_processor_id();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (!mm_cpu_online(cpu))
            mask &= ~(1ul << cpu);
    // One request at a time: a CPU of a second one is left to the first.
    unsigned long expected = 0;
    if (!mask || !__atomic_compare_exchange_n(&backtrace_pending, &expected, mask, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_RELAXED))
        return mask;
    char list[3 * NR_CPUS + 1];
    int n = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mask & (1ul << cpu))
            n += snprintf(list + n, sizeof(list) - (size_t)n, n ? ",%u" : "%u", cpu);
    printk(KERN_INFO "Sending NMI from CPU %u to CPUs %s:\n", self, list);
    if (mask & (1ul << self))
        nmi_cpu_backtrace(get_irq_regs());
    mask &= ~(1ul << self);
    if (!mask)
        return 0;
    smp_cross_call(mask, IPI_CPU_BACKTRACE);
    for (int i = 0; i < 1000 && __atomic_load_n(&backtrace_pending, __ATOMIC_ACQUIRE); i++)
        delay_ms(10);
    return __atomic_exchange_n(&backtrace_pending, 0ul, __ATOMIC_ACQ_REL);
}

void arch_send_call_function_ipi_mask(unsigned long mask) { smp_cross_call(mask, IPI_CALL_FUNC); }
void arch_send_wakeup_ipi_mask(unsigned long mask) { smp_cross_call(mask, IPI_WAKEUP); }
void tick_broadcast(unsigned long mask) { smp_cross_call(mask, IPI_TIMER); }
void arch_irq_work_raise(void) { smp_cross_call(1ul << smp_processor_id(), IPI_IRQ_WORK); }

// A completion that `cpu` completes when it gets the completion IPI.
void register_ipi_completion(completion *c, int cpu)
{
    if (cpu >= 0 && cpu < NR_CPUS)
        cpu_completion[cpu] = c;
}

// Times this CPU took an IPI of a kind (the interrupt statistics).
unsigned int smp_ipi_count(unsigned int cpu, unsigned int ipinr)
{
    return cpu < NR_CPUS && ipinr < NR_IPI ? ipi_counts[cpu][ipinr] : 0;
}

// Stops every other CPU (panic, halt): the CPU-stop IPI, then up to a
// second for them to go offline.
void smp_send_stop(void)
{
    unsigned int self = smp_processor_id();
    unsigned long mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu != self && mm_cpu_online(cpu))
            mask |= 1ul << cpu;
    if (!mask)
        return;
    smp_cross_call(mask, IPI_CPU_STOP);
    u64 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    u64 deadline = read_cntpct() + freq;
    while (mm_num_online_cpus() > 1 && read_cntpct() < deadline)
        __asm__ volatile("yield");
    if (mm_num_online_cpus() > 1)
        printk(KERN_WARNING "SMP: failed to stop secondary CPUs\n");
}

} // extern "C"

// ---------------------------------------------------------------------------
// The bring-up self-tests (test-only parameters): a CPU that starts after
// the boot CPU gave up on it, and a CPU whose starting step fails. Both
// must stay offline, be off in the firmware, and come up on a retry.

namespace {

int selftest_cpu_param(char *arg, int *cpu)
{
    unsigned int v;
    if (arg && *arg == '=')
        arg++;
    if (!arg || kstrtouint(arg, 10, &v) || v == 0 || v >= NR_CPUS)
        return 0;
    *cpu = (int)v;
    return 1;
}
int selftest_late_setup(char *arg) { return selftest_cpu_param(arg, &selftest_late_cpu); }
__setup("kavro.smp_selftest_late=", selftest_late_setup);
int selftest_fail_setup(char *arg) { return selftest_cpu_param(arg, &selftest_fail_cpu); }
__setup("kavro.smp_selftest_fail=", selftest_fail_setup);

constexpr int SELFTEST_COUNTED = CPUHP_AP_ARM_ARCH_TIMER_STARTING + 10;
constexpr int SELFTEST_FAILS = SELFTEST_COUNTED + 1;
int late_cpu = -1, fail_cpu = -1;
int counted_up, counted_down, fail_armed;

int counted_startup(unsigned int cpu)
{
    if ((int)cpu == fail_cpu)
        counted_up++;
    return 0;
}
int counted_teardown(unsigned int cpu)
{
    if ((int)cpu == fail_cpu)
        counted_down++;
    return 0;
}
int fails_startup(unsigned int cpu)
{
    if ((int)cpu == fail_cpu && fail_armed) {
        fail_armed = 0;
        return -EIO;
    }
    return 0;
}

// Before the secondaries come up.
int smp_selftest_states()
{
    late_cpu = selftest_late_cpu;
    fail_cpu = selftest_fail_cpu;
    if (fail_cpu < 0)
        return 0;
    fail_armed = 1;
    __cpuhp_setup_state(SELFTEST_COUNTED, "selftest:counted", false, counted_startup, counted_teardown, false);
    __cpuhp_setup_state(SELFTEST_FAILS, "selftest:fails", false, fails_startup, nullptr, false);
    return 0;
}
early_initcall(smp_selftest_states);

// The CPU is off in the firmware (up to a second), then a retry.
void selftest_retry(const char *what, int cpu)
{
    int off = 0;
    for (int i = 0; i < 100 && off != 1; i++) {
        off = psci_affinity_info(__cpu_logical_map[cpu], 0);
        if (off != 1)
            delay_ms(10);
    }
    bool was_online = mm_cpu_online((unsigned)cpu);
    int state = cpuhp_cpu_state((unsigned)cpu);
    int ret = add_cpu((unsigned)cpu);
    // Back on line it runs calls through the function-call IPI.
    int ran_on = -1;
    if (!ret)
        smp_call_function_single(
            cpu, [](void *arg) { *(int *)arg = (int)smp_processor_id(); }, &ran_on, 1);
    printk(KERN_INFO "smp self-test: %s CPU%d: online %d, hot-plug state %d, firmware state %d; retry %d, online %d, "
                     "call ran on CPU%d\n",
           what, cpu, was_online, state, off, ret, mm_cpu_online((unsigned)cpu), ran_on);
}

int smp_selftest_run()
{
    if (late_cpu > 0 && (unsigned)late_cpu < nr_cpu_ids)
        selftest_retry("late", late_cpu);
    if (fail_cpu > 0 && (unsigned)fail_cpu < nr_cpu_ids) {
        selftest_retry("failed start", fail_cpu);
        printk(KERN_INFO "smp self-test: starting step ran %d times, taken back %d times\n", counted_up, counted_down);
    }
    return 0;
}
late_initcall(smp_selftest_run);

} // namespace
