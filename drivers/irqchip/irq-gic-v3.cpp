// The version 3 interrupt controller: distributor, one redistributor per
// CPU and the system-register CPU interface.
#include "irq-gic-common.h"

#include <kavro/bug.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/of_irq.h>
#include <kavro/printk.h>

#include <asm/arch_gicv3.h>
#include <asm/io.h>
#include <asm/mmio.h>
#include <asm/procinfo.h>
#include <asm/ptrace.h>

// Brings up the interrupt controller and handles its interrupts. gic_v3_of_init maps the
// registers, fills gic_data, creates the domain and installs gic_handle_irq before it sets up the
// distributor and the boot CPU; later CPUs enter through gic_starting_cpu. Each CPU finds its own
// redistributor in gic_cpu_init, and the functions for lines below 32 depend on that. At run time
// gic_handle_irq passes the acknowledged number to the domain, whose flow handlers come back
// through gic_chip. supports_deactivate decides whether ending an interrupt takes one register
// write or two.
extern "C" void set_smp_ipi_range(int ipi_base, int n);
extern "C" int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                                   int (*teardown)(unsigned int), bool multi_instance);

namespace {

constexpr u32 GICD_CTLR = 0x0000;
constexpr u32 GICD_TYPER = 0x0004;
constexpr u32 GICD_TYPER2 = 0x000c;
constexpr u32 GICD_IGROUPR = 0x0080;
// The registers ending in nE serve the extended SPIs, which are indexed from 0 in them, not from
// 32.
constexpr u32 GICD_IGROUPRnE = 0x1000;
constexpr u32 GICD_ICENABLERnE = 0x1400;
constexpr u32 GICD_ICACTIVERnE = 0x1c00;
constexpr u32 GICD_IPRIORITYRnE = 0x2000;
constexpr u32 GICD_ICFGRnE = 0x3000;
constexpr u32 GICD_IROUTER = 0x6000;
constexpr u32 GICD_IROUTERnE = 0x8000;
constexpr u32 GICD_PIDR2 = 0xffe8;
constexpr u32 GICD_CTLR_RWP = 1u << 31;
constexpr u32 GICD_CTLR_nASSGIreq = 1u << 8;
constexpr u32 GICD_CTLR_ARE_NS = 1u << 4;
constexpr u32 GICD_CTLR_ENABLE_G1A = 1u << 1;
constexpr u32 GICD_CTLR_ENABLE_G1 = 1u << 0;
constexpr u32 GICD_TYPER_ESPI = 1u << 8;
constexpr u32 GICD_TYPER_MBIS = 1u << 16;
constexpr u32 GICD_TYPER_RSS = 1u << 26;
constexpr u32 GICD_TYPER2_nASSGIcap = 1u << 8;

constexpr u32 GICR_CTLR = 0x0000;
constexpr u32 GICR_TYPER = 0x0008;
constexpr u32 GICR_WAKER = 0x0014;
constexpr u32 GICR_PIDR2 = 0xffe8;
constexpr u32 GICR_CTLR_RWP = 1u << 3;
constexpr u32 GICR_WAKER_ProcessorSleep = 1u << 1;
constexpr u32 GICR_WAKER_ChildrenAsleep = 1u << 2;
constexpr u64 GICR_TYPER_VLPIS = 1u << 1;
constexpr u64 GICR_TYPER_LAST = 1u << 4;
constexpr u32 SZ_64K = 0x10000;

struct redist_region {
    void *redist_base;
    phys_addr_t phys_base;
};

// Filled by gic_v3_of_init, apart from rdist, where each CPU enters its own pointer in
// gic_populate_rdist; an entry is null until then. spi_nr leaves out the 32 per-CPU lines.
struct gic_v3_data {
    void *dist_base;
    redist_region regions[4];
    u32 nr_redist_regions;
    u64 redist_stride;
    u32 typer;
    u32 typer2;
    irq_domain *domain;
    void *rdist[NR_CPUS]; // each CPU's redistributor (RD_base)
    bool has_rss;
    unsigned int ppi_nr;
    unsigned int spi_nr;
    unsigned int espi_nr;
};

gic_v3_data gic_data;
// True when the kernel was entered in HYP mode. An EOIR write then only drops the running
// priority, and a DIR write deactivates the line.
bool supports_deactivate;

inline u8 *dist() { return (u8 *)gic_data.dist_base; }
// The result depends on the CPU that asks, so what is done to a line below 32 affects the calling
// CPU alone.
inline u8 *rdist() { return (u8 *)gic_data.rdist[smp_processor_id()]; }
inline u8 *sgi_base() { return rdist() + SZ_64K; }

// Waits until the hardware has carried out earlier register writes. After a million polls it logs
// and returns, and the caller goes on without being told.
void gic_do_wait_for_rwp(u8 *base, u32 bit)
{
    for (u32 count = 1000000; readl_relaxed(base) & bit; count--) {
        if (!count) {
            printk(KERN_ERR "GICv3: RWP timeout, gone fishing\n");
            return;
        }
        cpu_relax();
    }
}
void gic_dist_wait_for_rwp() { gic_do_wait_for_rwp(dist() + GICD_CTLR, GICD_CTLR_RWP); }
void gic_redist_wait_for_rwp() { gic_do_wait_for_rwp(rdist() + GICR_CTLR, GICR_CTLR_RWP); }

inline bool is_local(irq_data *d) { return d->hwirq < 32; }

// The enable registers act on the bits written as 1 and ignore the zeros, so no read and no lock
// are needed. For hwirq 42 this writes bit 42 % 32 = 10 of the word at offset + 4. The wait
// ensures that a masked line is really off on return.
void gic_poke(irq_data *d, u32 offset)
{
    u32 mask = 1u << (d->hwirq % 32);
    if (is_local(d)) {
        writel_relaxed(mask, sgi_base() + offset);
        gic_redist_wait_for_rwp();
    } else {
        writel_relaxed(mask, dist() + offset + (d->hwirq / 32) * 4);
        gic_dist_wait_for_rwp();
    }
}

void gic_mask_irq(irq_data *d) { gic_poke(d, GIC_DIST_ENABLE_CLEAR); }
void gic_unmask_irq(irq_data *d) { gic_poke(d, GIC_DIST_ENABLE_SET); }
void gic_eoi_irq(irq_data *d)
{
    isb();
    // Without split mode this one write both drops the priority and deactivates the line.
    gic_write_eoir((u32)d->hwirq);
}
// In split mode gic_handle_irq has already written EOIR, so only the deactivation is left.
void gic_eoimode1_eoi_irq(irq_data *d) { gic_write_dir((u32)d->hwirq); }

int gic_set_type(irq_data *d, unsigned int type)
{
    unsigned int irq = (unsigned)d->hwirq;
    // SGIs are edge-triggered by design, so there is nothing to program: the right type succeeds
    // and others are refused.
    if (irq < 16)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    // Shared lines can only be active high or rising edge. PPIs pass this test with any type.
    if (irq >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;
    void *base = is_local(d) ? (void *)sgi_base() : (void *)dist();
    int ret = gic_configure_irq(irq, type, base);
    if (is_local(d))
        gic_redist_wait_for_rwp();
    else
        gic_dist_wait_for_rwp();
    if (ret && irq < 32)
        return 0; // PPIs may be fixed by the implementation
    return ret;
}

// The top byte holds flags, not affinity: 0x80000102 becomes 0x102.
u64 mpidr_to_affinity(u32 mpidr)
{
    // Router format: Aff3 in bits 39..32 (none on 32-bit), Aff2..Aff0 low.
    return mpidr & 0xffffff;
}

// Each CPU stores its own value in gic_cpu_init, so an entry is 0 until that CPU has come up.
u32 cpu_mpidr[NR_CPUS];

int gic_set_affinity(irq_data *d, cpumask_word mask, bool)
{
    // Takes the lowest CPU of the mask, so 0b1100 routes to CPU 2; an empty mask falls back to CPU
    // 0.
    unsigned int cpu = mask ? (unsigned)__builtin_ctzl(mask) : 0;
    if (cpu >= nr_cpu_ids || is_local(d))
        return -EINVAL;
    writeq_relaxed_lohi(mpidr_to_affinity(cpu_mpidr[cpu]), dist() + GICD_IROUTER + d->hwirq * 8);
    // Records the single CPU chosen, not the whole mask asked for.
    d->common->effective_affinity = 1UL << cpu;
    return IRQ_SET_MASK_OK_DONE;
}

void gic_ipi_send_mask(irq_data *d, cpumask_word mask)
{
    // Stores must reach the targets before the SGI does.
    dsb(ishst);
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(mask & (1UL << cpu)))
            continue;
        u32 mpidr = cpu_mpidr[cpu];
        // Aff2 goes to bit 32, the SGI number to bit 24 and Aff1 to bit 16, while Aff0 becomes one
        // bit of a target list. For MPIDR 0x102 and SGI 3 the value is 0x03010004.
        u64 val = ((u64)((mpidr >> 16) & 0xff) << 32) | ((u64)d->hwirq << 24) | (((mpidr >> 8) & 0xff) << 16) |
                  (1u << (mpidr & 0xf));
        gic_write_sgi1r(val);
    }
    isb();
}

// Not const, because gic_v3_of_init replaces irq_eoi and adds a flag in split mode, before any
// line is mapped to this chip.
irq_chip_ops_record gic_chip = {
    .name = "GICv3",
    .irq_mask = gic_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_set_type = gic_set_type,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

void gic_handle_irq(pt_regs *regs)
{
    pt_regs *old = set_irq_regs(regs);
    // Reading the register acknowledges the interrupt, so from here an ordinary number has to be
    // ended on every path.
    u32 irqnr = gic_read_iar() & 0xffffff;
    // These numbers mean that no interrupt was acknowledged, so there must be no EOI for them.
    if (irqnr >= 1020 && irqnr <= 1023) {
        set_irq_regs(old);
        return;
    }
    // In split mode the priority drops before the handler runs, while the line stays active and
    // cannot fire again until it is deactivated.
    if (supports_deactivate)
        gic_write_eoir(irqnr);
    else
        isb();
    if (generic_handle_domain_irq(gic_data.domain, irqnr)) {
        // Nobody is mapped there: drop it at the interface.
        irq_err_count++;
        // No flow handler will end this interrupt, so it is done here; otherwise the line would
        // stay active. Numbers from 8192 up are LPIs, which have no active state to clear.
        if (supports_deactivate) {
            if (irqnr < 8192)
                gic_write_dir(irqnr);
        } else {
            gic_write_eoir(irqnr);
        }
    }
    set_irq_regs(old);
}

int gic_irq_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    return gic_domain_alloc(domain, virq, nr_irqs, arg, &gic_chip);
}

const irq_domain_ops_table gic_irq_domain_ops = {
    .alloc = gic_irq_domain_alloc,
    .free = irq_domain_free_irqs_common,
    .translate = gic_irq_domain_translate,
};

void gic_dist_init()
{
    u8 *base = dist();
    // The distributor is turned off, and the wait confirms it, before its lines are reprogrammed.
    writel_relaxed(0, base + GICD_CTLR);
    gic_dist_wait_for_rwp();
    // Puts the shared lines in group 1, the group enabled below and in gic_cpu_sys_reg_init.
    for (unsigned i = 32; i < gic_data.spi_nr + 32; i += 32)
        writel_relaxed(~0u, base + GICD_IGROUPR + i / 8);
    // gic_dist_config covers the ordinary SPIs only, so the extended ones get their reset here.
    for (unsigned i = 0; i < gic_data.espi_nr; i += 32) {
        writel_relaxed(~0u, base + GICD_IGROUPRnE + i / 8);
        writel_relaxed(~0u, base + GICD_ICENABLERnE + i / 8);
        writel_relaxed(~0u, base + GICD_ICACTIVERnE + i / 8);
    }
    for (unsigned i = 0; i < gic_data.espi_nr; i += 16)
        writel_relaxed(0, base + GICD_ICFGRnE + i / 4);
    for (unsigned i = 0; i < gic_data.espi_nr; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, base + GICD_IPRIORITYRnE + i);
    gic_dist_config(base, (int)gic_data.spi_nr + 32, nullptr);
    gic_dist_wait_for_rwp();
    u32 val = GICD_CTLR_ARE_NS | GICD_CTLR_ENABLE_G1A | GICD_CTLR_ENABLE_G1;
    if (gic_data.typer2 & GICD_TYPER2_nASSGIcap) {
        printk(KERN_INFO "GICv3: Enabling SGIs without active state\n");
        val |= GICD_CTLR_nASSGIreq;
    }
    // Comes after the lines have been disabled and cleared, so nothing left over from before can
    // fire.
    writel_relaxed(val, base + GICD_CTLR);
    gic_dist_wait_for_rwp();
    // Routes the shared lines to the CPU running this. It follows the control write because the
    // router registers only work once affinity routing (ARE) is on.
    u64 affinity = mpidr_to_affinity(read_cpuid_mpidr());
    for (unsigned i = 32; i < gic_data.spi_nr + 32; i++)
        writeq_relaxed_lohi(affinity, base + GICD_IROUTER + i * 8);
    for (unsigned i = 0; i < gic_data.espi_nr; i++)
        writeq_relaxed_lohi(affinity, base + GICD_IROUTERnE + i * 8);
}

// Finds this CPU's redistributor by its affinity in the type registers.
int gic_populate_rdist()
{
    u32 mpidr = read_cpuid_mpidr();
    u32 aff = mpidr & 0xffffff;
    for (u32 r = 0; r < gic_data.nr_redist_regions; r++) {
        u8 *ptr = (u8 *)gic_data.regions[r].redist_base;
        // Bits 7 to 4 give the architecture version; a region that shows neither 3 nor 4 is
        // skipped.
        u32 reg = readl_relaxed(ptr + GICR_PIDR2) & 0xf0;
        if (reg != 0x30 && reg != 0x40)
            continue;
        for (;;) {
            u64 typer = readq_relaxed_lohi(ptr + GICR_TYPER);
            // The upper half of the type register is the affinity of the CPU this redistributor
            // serves.
            if ((u32)(typer >> 32) == aff) {
                gic_data.rdist[smp_processor_id()] = ptr;
                return 0;
            }
            // A stride from the device tree wins. Otherwise a redistributor takes two 64K frames,
            // or four with virtual LPIs, so the step is 0x20000 or 0x40000.
            if (gic_data.redist_stride)
                ptr += gic_data.redist_stride;
            else
                ptr += SZ_64K * ((typer & GICR_TYPER_VLPIS) ? 4 : 2);
            // typer was read before ptr moved on, so this asks whether the redistributor just
            // examined was the last of its region.
            if (typer & GICR_TYPER_LAST)
                break;
        }
    }
    printk(KERN_WARNING "CPU%d: mpidr %lx has no re-distributor!\n", (int)smp_processor_id(), (unsigned long)mpidr);
    return -ENODEV;
}

void gic_enable_redist(bool enable)
{
    u8 *rbase = rdist();
    u32 val = readl_relaxed(rbase + GICR_WAKER);
    if (enable)
        val &= ~GICR_WAKER_ProcessorSleep;
    else
        val |= GICR_WAKER_ProcessorSleep;
    writel_relaxed(val, rbase + GICR_WAKER);
    if (!enable) {
        val = readl_relaxed(rbase + GICR_WAKER);
        if (!(val & GICR_WAKER_ProcessorSleep))
            return; // no power management on this redistributor
    }
    for (u32 count = 1000000; count--;) {
        val = readl_relaxed(rbase + GICR_WAKER);
        // Waking is complete when ChildrenAsleep clears and sleeping when it is set; the exclusive
        // or is true in just those two cases.
        if (enable ^ (bool)(val & GICR_WAKER_ChildrenAsleep))
            return;
        cpu_relax();
    }
    printk(KERN_ERR "GICv3: redistributor failed to %s...\n", enable ? "wakeup" : "sleep");
}

void gic_cpu_sys_reg_init()
{
    u32 sre = gic_read_sre();
    // The ICC registers below need the system-register interface. A higher exception level can
    // forbid it, so the bit is read back after the write.
    if (!(sre & ICC_SRE_EL1_SRE)) {
        gic_write_sre(sre | ICC_SRE_EL1_SRE);
        isb();
        if (!(gic_read_sre() & ICC_SRE_EL1_SRE)) {
            printk(KERN_ERR "GICv3: GIC: unable to set SRE (disabled at EL2), panic ahead\n");
            return;
        }
    }
    // A lower number is more urgent, so the default priority 0xa0 passes the threshold of 0xf0.
    gic_write_pmr(GICC_INT_PRI_THRESHOLD);
    isb();
    gic_write_bpr1(0);
    u32 ctlr = gic_read_ctlr();
    if (supports_deactivate)
        ctlr |= ICC_CTLR_EL1_EOImode_drop;
    else
        ctlr &= ~ICC_CTLR_EL1_EOImode_drop;
    gic_write_ctlr(ctlr);
    // The field holds the number of bits minus one: a value of 4 means 5 bits, and only ap1r0 is
    // cleared. Six bits add ap1r1, and seven add ap1r2 and ap1r3.
    unsigned int pri_bits = ((ctlr & ICC_CTLR_EL1_PRI_BITS_MASK) >> ICC_CTLR_EL1_PRI_BITS_SHIFT) + 1;
    // The active-priority registers the implemented priority bits use.
    switch (pri_bits) {
    case 7:
        gic_write_ap1r3(0);
        gic_write_ap1r2(0);
        [[fallthrough]];
    case 6:
        gic_write_ap1r1(0);
        [[fallthrough]];
    default:
        gic_write_ap1r0(0);
    }
    isb();
    // Comes last, so that no interrupt is delivered before the priority mask and EOI mode are set.
    gic_write_grpen1(1);
    isb();
}

// Must run on the CPU being set up. The redistributor has to be found before rdist() is of use and
// woken before its lines are programmed, and the CPU interface opens only after those lines are
// disabled.
int gic_cpu_init()
{
    unsigned cpu = smp_processor_id();
    cpu_mpidr[cpu] = read_cpuid_mpidr();
    if (gic_populate_rdist())
        return -ENODEV;
    gic_enable_redist(true);
    u8 *rbase = sgi_base();
    writel_relaxed(~0u, rbase + GICD_IGROUPR);
    gic_cpu_config(rbase, 32, gic_redist_wait_for_rwp);
    gic_cpu_sys_reg_init();
    return 0;
}

int gic_starting_cpu(unsigned int) { return gic_cpu_init(); }

} // namespace

int gic_v3_of_init(int node, int)
{
    void *dist_base = of_iomap(node, 0);
    fwnode_handle *fw = of_fwnode(node);
    const char *name = fw ? fw->name : "?";
    if (!dist_base) {
        printk(KERN_ERR "GICv3: %s: unable to map gic dist registers\n", name);
        return -ENXIO;
    }
    u32 reg = readl_relaxed((u8 *)dist_base + GICD_PIDR2) & 0xf0;
    if (reg != 0x30 && reg != 0x40) {
        printk(KERN_ERR "GICv3: %s: no distributor detected, giving up\n", name);
        iounmap(dist_base);
        return -ENODEV;
    }
    u32 nr_regions = 1;
    of_property_read_u32(node, "#redistributor-regions", &nr_regions);
    // regions[] has four entries, so a count outside 1 to 4 becomes 1.
    if (nr_regions < 1 || nr_regions > 4)
        nr_regions = 1;
    for (u32 i = 0; i < nr_regions; i++) {
        phys_addr_t start;
        u64 size;
        // Resource 0 is the distributor, so region i is resource 1 + i. If one fails, those mapped
        // before it and the distributor are unmapped again.
        void *b = of_address_to_resource(node, (int)(1 + i), &start, &size) ? nullptr : ioremap(start, (size_t)size);
        if (!b) {
            printk(KERN_ERR "GICv3: %s: couldn't map region %d\n", name, (int)i);
            for (u32 j = 0; j < i; j++)
                iounmap(gic_data.regions[j].redist_base);
            iounmap(dist_base);
            return -ENODEV;
        }
        gic_data.regions[i].redist_base = b;
        gic_data.regions[i].phys_base = start;
    }
    gic_data.nr_redist_regions = nr_regions;
    // 0 means no stride was given, and gic_populate_rdist then works out the step itself.
    u64 stride = 0;
    of_property_read_u64(node, "redistributor-stride", &stride);
    gic_data.redist_stride = stride;

    supports_deactivate = (__boot_cpu_mode & MODE_MASK) == HYP_MODE;
    if (supports_deactivate) {
        printk(KERN_INFO "GICv3: GIC: Using split EOI/Deactivate mode\n");
        gic_chip.irq_eoi = gic_eoimode1_eoi_irq;
        gic_chip.flags |= IRQCHIP_EOI_THREADED;
    }
    gic_data.dist_base = dist_base;
    gic_data.typer = readl_relaxed((u8 *)dist_base + GICD_TYPER);
    gic_data.typer2 = readl_relaxed((u8 *)dist_base + GICD_TYPER2);
    unsigned int lines = gic_lines_from_typer(gic_data.typer);
    gic_data.spi_nr = lines - 32;
    // The top five bits count blocks of 32, less one: 0 gives 32 lines and 31 gives 1024.
    gic_data.espi_nr = (gic_data.typer & GICD_TYPER_ESPI) ? ((gic_data.typer >> 27) + 1) * 32 : 0;
    gic_data.has_rss = gic_data.typer & GICD_TYPER_RSS;
    printk(KERN_INFO "GICv3: %d SPIs implemented\n", (int)gic_data.spi_nr);
    printk(KERN_INFO "GICv3: %d Extended SPIs implemented\n", (int)gic_data.espi_nr);
    printk(KERN_INFO "GICv3: Distributor has %sRange Selector support\n", gic_data.has_rss ? "" : "no ");
    // Message-based interrupt frames need the MSI layer, which is not built.
    if ((gic_data.typer & GICD_TYPER_MBIS) && of_property_present(node, "msi-controller"))
        printk(KERN_ERR "GICv3: Failed to initialize MBIs\n");
    gic_data.ppi_nr = 16;
    printk(KERN_INFO "GICv3: %d PPIs implemented\n", (int)gic_data.ppi_nr);

    gic_data.domain = irq_domain_create_tree(fw, &gic_irq_domain_ops, &gic_data);
    if (!gic_data.domain) {
        for (u32 j = 0; j < nr_regions; j++)
            iounmap(gic_data.regions[j].redist_base);
        iounmap(dist_base);
        return -ENOMEM;
    }
    // The handler needs the domain, and must be in place before the calls below let interrupts
    // through.
    set_handle_irq(gic_handle_irq);
    gic_dist_init();
    gic_cpu_init();
    // Every secondary sets up its own interface as it comes up.
    __cpuhp_setup_state(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gicv3:starting", false, gic_starting_cpu, nullptr, false);
    // A single cell of 0 takes the one-cell path of the translation, so the eight interrupts
    // become SGIs 0 to 7.
    irq_fwspec sgi = {fw, 1, {0}};
    int base_sgi = __irq_domain_alloc_irqs(gic_data.domain, -1, 8, -1, &sgi, false, nullptr);
    // A failure here only warns: the IPI range stays unset and the controller remains in use.
    if (!WARN(base_sgi <= 0, "failed to allocate IPIs\n"))
        set_smp_ipi_range(base_sgi, 8);
    return 0;
}
