// Secondary CPUs: the CPU map from the device tree, bring-up through the
// firmware's CPU_ON with the secondary start record, and the branch-
// predictor hardening each CPU chooses at set-up. Until the scheduler runs,
// a secondary that comes up parks itself.
#include <asm/cacheflush.h>
#include <asm/early_mmu.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/psci.h>
#include <kavro/string.h>

#include "spectre.h"

extern "C" {
#include <libfdt.h>
}

extern "C" {
extern char secondary_startup[], secondary_data[];
extern u32 cr_alignment;
void cpu_init(unsigned int cpu);
void v7_clean_dcache_area(const void *addr, size_t size);
u32 __cpu_logical_map[NR_CPUS];
}

namespace {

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
};
static_assert(sizeof(secondary_record) == 48, "the record the entry code reads");

// One 8 KiB idle stack per secondary.
char idle_stacks[NR_CPUS][8192] __attribute__((aligned(8192)));
volatile u32 cpu_running[NR_CPUS];
unsigned int possible_cpus = 1;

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

} // namespace

// Reads /cpus: logical CPU 0 is the boot CPU, the others follow in tree
// order.
extern "C" void arm_dt_init_cpu_maps(const void *fdt)
{
    u32 boot = read_mpidr();
    __cpu_logical_map[0] = boot;
    unsigned int n = 1;
    int cpus = fdt_path_offset(fdt, "/cpus");
    if (cpus >= 0) {
        int node;
        fdt_for_each_subnode(node, fdt, cpus) {
            const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
            if (!type || strcmp(type, "cpu"))
                continue;
            int len;
            const u32 *reg = (const u32 *)fdt_getprop(fdt, node, "reg", &len);
            if (!reg || len < 4)
                continue;
            u32 hwid = fdt32_to_cpu(*reg) & 0xffffff;
            if (hwid == boot)
                continue;
            if (n < NR_CPUS)
                __cpu_logical_map[n++] = hwid;
        }
    }
    possible_cpus = n;
    nr_cpu_ids = n;
}

extern "C" [[noreturn]] void secondary_start_kernel(unsigned int cpu)
{
    cpu_init(cpu);
    local_flush_tlb_all();
    printk(KERN_INFO "CPU%u: thread -1, cpu %u, socket %u, mpidr %x\n", cpu, read_mpidr() & 0xff,
           (read_mpidr() >> 8) & 0xff, 0x80000000u | read_mpidr());
    spectre_cpu_setup(cpu, true);
    mm_set_cpu_online(cpu, true);
    __atomic_store_n(&cpu_running[cpu], 1u, __ATOMIC_RELEASE);
    __asm__ volatile("dsb\n\tsev" ::: "memory");
    // No scheduler yet: the CPU waits here with interrupts masked.
    for (;;)
        __asm__ volatile("wfe");
}

namespace {

// Waits about `ms` milliseconds on the generic timer.
void delay_ms(unsigned int ms)
{
    u64 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    u64 end = read_cntpct() + freq * ms / 1000;
    while (read_cntpct() < end)
        __asm__ volatile("yield");
}

int psci_boot_secondary(unsigned int cpu, void *)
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
    int (*smp_boot_secondary)(unsigned int cpu, void *idle);
    void (*cpu_die)(unsigned int cpu);
    int (*cpu_kill)(unsigned int cpu);
};
static smp_ops_record smp_ops;
static const smp_ops_record psci_smp_ops = {psci_boot_secondary, psci_cpu_die, psci_cpu_kill};

extern "C" void arm_cpu_die(unsigned int cpu)
{
    if (smp_ops.cpu_die)
        smp_ops.cpu_die(cpu);
    printk(KERN_ERR "CPU%u: smp_ops.cpu_die() returned, trying to resuscitate\n", cpu);
}

extern "C" int arm_cpu_kill(unsigned int cpu)
{
    if (!smp_ops.cpu_kill)
        return 1;
    int r = smp_ops.cpu_kill(cpu);
    if (!r)
        printk(KERN_ERR "CPU%u: unable to kill\n", cpu);
    return r;
}

// Starts one secondary; 0, -ENOSYS without a boot operation, -EIO when it
// does not come online within a second.
extern "C" int __cpu_up(unsigned int cpu)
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
    rec->stack = (u32)(uintptr_t)(idle_stacks[cpu] + sizeof idle_stacks[cpu] - 8);
    rec->stack_phys = (u32)virt_to_phys(idle_stacks[cpu] + sizeof idle_stacks[cpu] - 8);
    rec->entry = (u32)(uintptr_t)&secondary_start_kernel;
    rec->ttbr0 = ((u64)t0hi << 32) | t0lo;
    rec->ttbr1 = ((u64)t1hi << 32) | t1lo;
    rec->ttbcr = ttbcr;
    rec->mair0 = mair0;
    rec->mair1 = mair1;
    rec->sctlr = cr_alignment;
    rec->cpu = cpu;
    v7_clean_dcache_area(rec, sizeof *rec);
    cpu_running[cpu] = 0;
    v7_clean_dcache_area((const void *)&cpu_running[cpu], sizeof cpu_running[cpu]);

    int ret = smp_ops.smp_boot_secondary(cpu, nullptr);
    if (ret) {
        printk(KERN_ERR "CPU%u: failed to boot: %d\n", cpu, ret);
        memset((void *)rec, 0, sizeof *rec);
        v7_clean_dcache_area(rec, sizeof *rec);
        return ret == PSCI_RET_ALREADY_ON ? -EBUSY : -EIO;
    }
    // Up to one second for the CPU to say it runs.
    u64 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    u64 deadline = read_cntpct() + freq;
    while (!__atomic_load_n(&cpu_running[cpu], __ATOMIC_ACQUIRE) && read_cntpct() < deadline)
        __asm__ volatile("wfe");
    memset((void *)rec, 0, sizeof *rec);
    v7_clean_dcache_area(rec, sizeof *rec);
    if (!mm_cpu_online(cpu)) {
        printk(KERN_CRIT "CPU%u: failed to come online\n", cpu);
        return -EIO;
    }
    return 0;
}

// Brings every possible secondary up and reports the result.
extern "C" void smp_init()
{
    if (psci_smp_ready())
        smp_ops = psci_smp_ops;
    spectre_cpu_setup(0, true);
    unsigned int up = 1;
    for (unsigned int cpu = 1; cpu < possible_cpus; cpu++)
        if (__cpu_up(cpu) == 0)
            up++;
    u32 freq = read_cntfrq() ? read_cntfrq() : 62500000u;
    // The delay loop is the timer: one "BogoMIPS" per 500000 ticks a second.
    unsigned long bogo100 = (unsigned long)((u64)freq * up / 5000u);
    printk(KERN_INFO "SMP: Total of %d processors activated (%lu.%02lu BogoMIPS).\n", (int)up, bogo100 / 100,
           bogo100 % 100);
    printk(KERN_INFO "smp: Brought up %d node%s, %d CPU%s\n", 1, "", (int)up, up > 1 ? "s" : "");
    if (up > 1)
        printk(KERN_INFO "smp: secondary CPUs parked until the scheduler runs\n");
    spectre_report_boot();
}
