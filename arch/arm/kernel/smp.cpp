// Secondary CPUs: bring-up through the firmware's CPU_ON with the secondary
// start record, the secondary's own start (hot-plug starting steps, online,
// the idle loop), the inter-processor interrupts and their dispatch, and
// stopping the other CPUs.
#include <asm/cacheflush.h>
#include <asm/early_mmu.h>
#include <asm/mmu.h>

#include <kavro/clockchips.h>
#include <kavro/completion.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/psci.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>

#include "spectre.h"

extern "C" {
extern char secondary_startup[], secondary_data[];
extern u32 cr_alignment;
extern u32 __cpu_logical_map[NR_CPUS];
extern int system_state;
void cpu_init(unsigned int cpu);
void v7_clean_dcache_area(const void *addr, size_t size);
void arch_set_current(task_struct *p);
int add_cpu(unsigned int cpu);
void scheduler_ipi(void) __attribute__((weak));
void irq_work_run(void) __attribute__((weak));
void dump_stack(void) __attribute__((weak));
}

namespace {

// Written by the boot CPU for one secondary at a time; the entry code
// (head-secondary.S) reads it with the MMU off.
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
    u32 pad;
};
static_assert(sizeof(secondary_record) == 56, "the record the entry code reads");

completion cpu_running;
// Completed by a dying CPU as it leaves its idle loop.
completion cpu_died;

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

[[noreturn]] void ipi_cpu_stop(unsigned int cpu)
{
    if (system_state == 0 || system_state == 2) {
        printk(KERN_CRIT "CPU%u: stopping\n", cpu);
        if (dump_stack)
            dump_stack();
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
        if (scheduler_ipi)
            scheduler_ipi();
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_interrupt();
        break;
    case IPI_CPU_STOP:
        ipi_cpu_stop(cpu);
    case IPI_IRQ_WORK:
        if (irq_work_run)
            irq_work_run();
        break;
    case IPI_COMPLETION: {
        completion *c = cpu_completion[cpu];
        if (c)
            complete(c);
        break;
    }
    case IPI_CPU_BACKTRACE:
        printk(KERN_INFO "CPU%u: back-trace of %s/%d\n", cpu, current->comm, current->pid);
        if (dump_stack)
            dump_stack();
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
    return psci_cpu_on(__cpu_logical_map[cpu], (unsigned long)virt_to_phys(secondary_startup));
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

// The secondary's first C code, on its idle task's stack with the MMU on
// and interrupts masked.
[[noreturn]] void secondary_start_kernel(unsigned int cpu, task_struct *idle)
{
    arch_set_current(idle);
    cpu_init(cpu);
    local_flush_tlb_all();
    printk(KERN_INFO "CPU%u: thread -1, cpu %u, socket %u, mpidr %x\n", cpu, read_mpidr() & 0xff,
           (read_mpidr() >> 8) & 0xff, 0x80000000u | read_mpidr());
    spectre_cpu_setup(cpu, system_state < 2);
    // The interrupt controller's CPU interface and this CPU's timer.
    cpuhp_ap_starting(cpu);
    ipi_setup();
    mm_set_cpu_online(cpu, true);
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
    complete(&cpu_died);
    arm_cpu_die(cpu);
    // Without a way to power off the CPU stays here, masked.
    for (;;)
        __asm__ volatile("wfi");
}

// The control CPU: waits up to five seconds for the dying CPU, then makes
// sure the firmware has it off.
void __cpu_die(unsigned int cpu)
{
    if (!wait_for_completion_timeout(&cpu_died, 500)) {
        printk(KERN_ERR "CPU%u: cpu didn't die\n", cpu);
        return;
    }
    arm_cpu_kill(cpu);
}

// Starts one secondary on its idle task; 0, -ENOSYS without a boot
// operation, -EIO when it does not come online within a second.
int __cpu_up(unsigned int cpu, task_struct *idle)
{
    if (!smp_ops.smp_boot_secondary)
        return -ENOSYS;
    secondary_record *rec = (secondary_record *)secondary_data;
    u32 ttbcr, mair0, mair1;
    u32 t0lo, t0hi, t1lo, t1hi;
    __asm__ volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(ttbcr));
    __asm__ volatile("mrc p15, 0, %0, c10, c2, 0" : "=r"(mair0));
    __asm__ volatile("mrc p15, 0, %0, c10, c2, 1" : "=r"(mair1));
    __asm__ volatile("mrrc p15, 0, %0, %1, c2" : "=r"(t0lo), "=r"(t0hi));
    __asm__ volatile("mrrc p15, 1, %0, %1, c2" : "=r"(t1lo), "=r"(t1hi));
    char *top = (char *)idle->stack + THREAD_SIZE - 8;
    rec->stack = (u32)(uintptr_t)top;
    rec->stack_phys = (u32)virt_to_phys(top);
    rec->entry = (u32)(uintptr_t)&secondary_start_kernel;
    rec->ttbr0 = ((u64)t0hi << 32) | t0lo;
    rec->ttbr1 = ((u64)t1hi << 32) | t1lo;
    rec->ttbcr = ttbcr;
    rec->mair0 = mair0;
    rec->mair1 = mair1;
    rec->sctlr = cr_alignment;
    rec->cpu = cpu;
    rec->task = (u32)(uintptr_t)idle;
    v7_clean_dcache_area(rec, sizeof *rec);
    reinit_completion(&cpu_running);

    int ret = smp_ops.smp_boot_secondary(cpu, idle);
    if (ret) {
        printk(KERN_ERR "CPU%u: failed to boot: %d\n", cpu, ret);
        memset((void *)rec, 0, sizeof *rec);
        v7_clean_dcache_area(rec, sizeof *rec);
        return ret == PSCI_RET_ALREADY_ON ? -EBUSY : -EIO;
    }
    // Up to one second (100 ticks) for the CPU to say it runs.
    wait_for_completion_timeout(&cpu_running, 100);
    memset((void *)rec, 0, sizeof *rec);
    v7_clean_dcache_area(rec, sizeof *rec);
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
    init_completion(&cpu_died);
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
