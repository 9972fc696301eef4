// The version 2 interrupt controller: distributor plus memory-mapped CPU
// interface; the machine's root controller when the tree names one.
#include "irq-gic-common.h"

#include <kavro/bug.h>
#include <kavro/cpuhotplug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqdesc.h>
#include <kavro/of_irq.h>
#include <kavro/printk.h>

#include <asm/io.h>
#include <asm/mmio.h>
#include <asm/procinfo.h>
#include <asm/ptrace.h>

extern "C" void set_smp_ipi_range(int ipi_base, int n);
extern "C" int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                                   int (*teardown)(unsigned int), bool multi_instance);

namespace {

struct gic_chip_data {
    void *dist_base;
    void *cpu_base;
    void *raw_dist_base;
    void *raw_cpu_base;
    u32 percpu_offset;
    unsigned int gic_irqs;
    irq_domain *domain;
    u32 saved_spi_conf[1020 / 16 + 1];
    u32 saved_spi_target[1020 / 4 + 1];
    u32 saved_spi_enable[1020 / 32 + 1];
    u32 saved_spi_active[1020 / 32 + 1];
    u32 saved_ppi_enable[NR_CPUS];
    u32 saved_ppi_active[NR_CPUS];
    u32 saved_ppi_conf[NR_CPUS][2];
};

gic_chip_data gic_data;
bool gic_probed;
bool supports_deactivate;
u8 gic_cpu_map[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
bool force_probe;

inline u8 *dist(irq_data *) { return (u8 *)gic_data.dist_base; }
inline u8 *cpui() { return (u8 *)gic_data.cpu_base; }
inline u32 bit(irq_data *d) { return 1u << (d->hwirq % 32); }

void gic_poke(irq_data *d, u32 offset) { writel_relaxed(bit(d), dist(d) + offset + (d->hwirq / 32) * 4); }

void gic_mask_irq(irq_data *d) { gic_poke(d, GIC_DIST_ENABLE_CLEAR); }
void gic_unmask_irq(irq_data *d) { gic_poke(d, GIC_DIST_ENABLE_SET); }
// The acknowledged value of the SGI each CPU is handling: its end (and
// deactivation) must name the source CPU as well.
u32 sgi_intid[8];

u32 eoi_value(irq_data *d)
{
    u32 hw = (u32)d->hwirq;
    return hw < 16 ? sgi_intid[smp_processor_id() % 8] : hw;
}

void gic_eoi_irq(irq_data *d) { writel_relaxed(eoi_value(d), cpui() + GIC_CPU_EOI); }
void gic_eoimode1_eoi_irq(irq_data *d) { writel_relaxed(eoi_value(d), cpui() + GIC_CPU_DEACTIVATE); }

int gic_set_type(irq_data *d, unsigned int type)
{
    unsigned int hw = (unsigned)d->hwirq;
    // SGIs are fixed edge; PPIs are left as the implementation made them.
    if (hw < 16)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    if (hw >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;
    int ret = gic_configure_irq(hw, type, gic_data.dist_base);
    if (ret && hw < 32)
        return 0;
    return ret;
}

int gic_set_affinity(irq_data *d, cpumask_word mask, bool force)
{
    unsigned int cpu = mask ? (unsigned)__builtin_ctzl(mask) : 0;
    if (cpu >= 8 || cpu >= nr_cpu_ids)
        return -EINVAL;
    writeb_relaxed(gic_cpu_map[cpu], dist(d) + GIC_DIST_TARGET + d->hwirq);
    d->common->effective_affinity = 1UL << cpu;
    return IRQ_SET_MASK_OK_DONE;
}

int gic_get_state(irq_data *d, irqchip_irq_state which, bool *val)
{
    u32 off;
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        off = GIC_DIST_PENDING_SET;
        break;
    case IRQCHIP_STATE_ACTIVE:
        off = GIC_DIST_ACTIVE_SET;
        break;
    case IRQCHIP_STATE_MASKED:
        off = GIC_DIST_ENABLE_SET;
        *val = !(readl_relaxed(dist(d) + off + (d->hwirq / 32) * 4) & bit(d));
        return 0;
    default:
        return -EINVAL;
    }
    *val = readl_relaxed(dist(d) + off + (d->hwirq / 32) * 4) & bit(d);
    return 0;
}

void gic_ipi_send_mask(irq_data *d, cpumask_word mask)
{
    u32 map = 0;
    for (unsigned cpu = 0; cpu < 8; cpu++)
        if (mask & (1UL << cpu))
            map |= gic_cpu_map[cpu];
    // The targets' view of memory must be current before the SGI.
    dsb(ishst);
    writel_relaxed(map << 16 | (u32)d->hwirq, dist(d) + GIC_DIST_SOFTINT);
}

irq_chip_ops_record gic_chip = {
    .name = "GICv2",
    .irq_mask = gic_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_get_state,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

void gic_handle_irq(pt_regs *regs)
{
    pt_regs *old = set_irq_regs(regs);
    for (;;) {
        u32 irqstat = readl_relaxed(cpui() + GIC_CPU_INTACK);
        u32 irqnr = irqstat & GICC_IAR_INT_ID_MASK;
        if (irqnr >= 1020)
            break;
        if (irqnr < 16) {
            // The source CPU bits stay in the end value of an SGI; the flow
            // handler ends it (or deactivates it in split mode).
            if (supports_deactivate)
                writel_relaxed(irqstat, cpui() + GIC_CPU_EOI);
            sgi_intid[smp_processor_id() % 8] = irqstat;
            // Ordering against the sender's writes.
            dmb(ish);
            irq_desc *desc = nullptr;
            __irq_resolve_mapping(gic_data.domain, irqnr, &desc);
            if (desc) {
                handle_irq_desc(desc);
            } else {
                writel_relaxed(irqstat, cpui() + (supports_deactivate ? GIC_CPU_DEACTIVATE : GIC_CPU_EOI));
            }
            continue;
        }
        if (supports_deactivate)
            writel_relaxed(irqstat, cpui() + GIC_CPU_EOI);
        isb();
        if (generic_handle_domain_irq(gic_data.domain, irqnr))
            irq_err_count++;
    }
    set_irq_regs(old);
}

int gic_irq_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    return gic_domain_alloc(domain, virq, nr_irqs, arg, &gic_chip);
}

const irq_domain_ops_table gic_irq_domain_hierarchy_ops = {
    .alloc = gic_irq_domain_alloc,
    .free = irq_domain_free_irqs_common,
    .translate = gic_irq_domain_translate,
};

u8 gic_get_cpumask()
{
    u32 mask = 0;
    for (int i = 0; i < 32; i += 4) {
        mask = readl_relaxed((u8 *)gic_data.dist_base + GIC_DIST_TARGET + i);
        mask |= mask >> 16;
        mask |= mask >> 8;
        if (mask)
            break;
    }
    if (!mask && nr_cpu_ids > 1)
        printk(KERN_CRIT "GIC CPU mask not found - kernel will fail to boot.\n");
    return (u8)mask;
}

bool gic_check_gicv2(void *base)
{
    u32 val = readl_relaxed((u8 *)base + GIC_CPU_IDENT);
    return (val & GICC_IIDR_MASK) == GICC_IIDR_GIC400;
}

void gic_cpu_if_up()
{
    u8 *base = cpui();
    if (gic_check_gicv2(base))
        for (int i = 0; i < 4; i++)
            writel_relaxed(0, base + GIC_CPU_ACTIVEPRIO + i * 4);
    mb();
    u32 bypass = readl(base + GIC_CPU_CTRL) & GICC_DIS_BYPASS_MASK;
    u32 mode = supports_deactivate ? GIC_CPU_CTRL_EOImodeNS : 0;
    writel_relaxed(bypass | mode | GICC_ENABLE, base + GIC_CPU_CTRL);
}

void gic_dist_init()
{
    u8 *base = (u8 *)gic_data.dist_base;
    unsigned int gic_irqs = gic_data.gic_irqs;
    writel_relaxed(0, base + GIC_DIST_CTRL);
    u32 cpumask = gic_get_cpumask();
    cpumask |= cpumask << 8;
    cpumask |= cpumask << 16;
    for (unsigned i = 32; i < gic_irqs; i += 4)
        writel_relaxed(cpumask, base + GIC_DIST_TARGET + i * 4 / 4);
    gic_dist_config(base, (int)gic_irqs, nullptr);
    writel_relaxed(1, base + GIC_DIST_CTRL);
}

int gic_cpu_init()
{
    unsigned int cpu = smp_processor_id();
    if (WARN(cpu >= 8, "CPU interface number %u out of range\n", cpu))
        return -EINVAL;
    u8 cpu_mask = gic_get_cpumask();
    gic_cpu_map[cpu] = cpu_mask;
    // This CPU's bit leaves every other CPU's entry.
    for (unsigned i = 0; i < 8; i++)
        if (i != cpu)
            gic_cpu_map[i] &= ~cpu_mask;
    gic_cpu_config(gic_data.dist_base, 32, nullptr);
    writel_relaxed(GICC_INT_PRI_THRESHOLD, cpui() + GIC_CPU_PRIMASK);
    gic_cpu_if_up();
    return 0;
}

int gic_starting_cpu(unsigned int) { return gic_cpu_init(); }

// Split EOI/deactivate mode needs hypervisor entry and a usable CPU
// interface region; the region's size decides how far to trust it.
void gic_check_eoimode(int node, void **base)
{
    phys_addr_t cpuif_start;
    u64 cpuif_size;
    if ((__boot_cpu_mode & MODE_MASK) != HYP_MODE) {
        supports_deactivate = false;
        return;
    }
    if (of_address_to_resource(node, 1, &cpuif_start, &cpuif_size)) {
        supports_deactivate = false;
        return;
    }
    if (cpuif_size < 0x2000 && gic_check_gicv2(*base)) {
        if (!force_probe) {
            printk(KERN_WARNING "GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
            supports_deactivate = false;
            return;
        }
        void *alt = ioremap(cpuif_start, 0x2000);
        if (!alt) {
            supports_deactivate = false;
            return;
        }
        if (!gic_check_gicv2((u8 *)alt + 0x1000)) {
            printk(KERN_WARNING "GIC: GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n", &cpuif_start);
            *base = alt;
            return;
        }
        alt = ioremap(cpuif_start, 0x20000);
        if (!alt) {
            supports_deactivate = false;
            return;
        }
        printk(KERN_WARNING "GIC: Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n", &cpuif_start);
        *base = alt;
        cpuif_size = 0x20000;
    }
    if (cpuif_size == 0x20000) {
        if (!gic_check_gicv2(*base) || !gic_check_gicv2((u8 *)*base + 0xf000)) {
            supports_deactivate = false;
            return;
        }
        cpuif_start += 0xf000;
        *base = (u8 *)*base + 0xf000;
        printk(KERN_WARNING "GIC: Adjusting CPU interface base to %pa\n", &cpuif_start);
        return;
    }
    if (cpuif_size < 0x2000)
        supports_deactivate = false;
}

int gicv2_force_probe_cfg(char *str)
{
    force_probe = !str || !*str || *str == '1' || *str == 'y' || *str == 'Y';
    return 1;
}

} // namespace

__setup("irqchip.gicv2_force_probe", gicv2_force_probe_cfg);

int gic_of_init(int node, int parent)
{
    if (WARN_ON(node < 0))
        return -ENODEV;
    if (WARN(gic_probed, "second controller\n"))
        return -EINVAL;
    void *dist_base = of_iomap(node, 0);
    if (!dist_base) {
        printk(KERN_WARNING "unable to map gic dist registers\n");
        return -ENOMEM;
    }
    void *cpu_base = of_iomap(node, 1);
    if (!cpu_base) {
        printk(KERN_WARNING "unable to map gic cpu registers\n");
        iounmap(dist_base);
        return -ENOMEM;
    }
    u32 percpu_offset = 0;
    of_property_read_u32(node, "cpu-offset", &percpu_offset);
    if (percpu_offset)
        printk(KERN_WARNING "GIC_NON_BANKED not enabled, ignoring %08x offset!", percpu_offset);

    supports_deactivate = true;
    gic_check_eoimode(node, &cpu_base);
    if (supports_deactivate)
        printk(KERN_INFO "GIC: Using split EOI/Deactivate mode\n");

    gic_data.dist_base = gic_data.raw_dist_base = dist_base;
    gic_data.cpu_base = gic_data.raw_cpu_base = cpu_base;
    gic_data.gic_irqs = gic_lines_from_typer(readl_relaxed((u8 *)dist_base + GIC_DIST_CTR));
    if (supports_deactivate) {
        gic_chip.irq_eoi = gic_eoimode1_eoi_irq;
        gic_chip.flags |= IRQCHIP_EOI_THREADED;
    }

    fwnode_handle *fw = of_fwnode(node);
    gic_data.domain = irq_domain_create_linear(fw, gic_data.gic_irqs, &gic_irq_domain_hierarchy_ops, &gic_data);
    if (!gic_data.domain) {
        WARN(1, "no domain\n");
        iounmap(cpu_base);
        iounmap(dist_base);
        return -ENODEV;
    }
    gic_probed = true;
    set_handle_irq(gic_handle_irq);
    gic_dist_init();
    gic_cpu_init();
    // Every secondary sets up its own interface as it comes up.
    __cpuhp_setup_state(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gic:starting", false, gic_starting_cpu, nullptr, false);

    // Eight SGIs for the SMP layer.
    irq_fwspec sgi = {fw, 1, {0}};
    int base_sgi = __irq_domain_alloc_irqs(gic_data.domain, -1, 8, -1, &sgi, false, nullptr);
    if (!WARN(base_sgi <= 0, "failed to allocate IPIs\n"))
        set_smp_ipi_range(base_sgi, 8);
    (void)parent;
    return 0;
}
