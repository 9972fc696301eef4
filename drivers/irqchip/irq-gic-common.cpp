// Shared parts of the GIC drivers.
#include "irq-gic-common.h"

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/printk.h>

#ifdef KAVRO_ARM
#include <kavro/irq.h>

#include <asm/mmio.h>
#endif

// Decodes interrupt specifiers, works out line counts and trigger fields, and writes the default
// state of the GIC's lines. On allocation gic_domain_alloc translates the specifier once, then
// gic_domain_map picks the flow handler for each line by its number. A type change goes through
// gic_configure_irq, which leaves the bit arithmetic to gic_config_value and updates the register
// under a lock. The first three functions touch no registers and are built without KAVRO_ARM too.
int gic_irq_domain_translate(irq_domain *, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    // Tested before the fwnode is looked at, so the one-cell form works with a device-tree node,
    // another kind or none.
    if (fwspec->param_count == 1 && fwspec->param[0] < 16) {
        *hwirq = fwspec->param[0];
        *type = IRQ_TYPE_EDGE_RISING;
        return 0;
    }
    if (fwspec->fwnode && fwspec->fwnode->kind == FWNODE_OF) {
        if (fwspec->param_count < 3)
            return -EINVAL;
        switch (fwspec->param[0]) {
        case 0: // SPI
            *hwirq = fwspec->param[1] + 32;
            break;
        case 1: // PPI
            *hwirq = fwspec->param[1] + 16;
            break;
        default:
            return -EINVAL;
        }
        *type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
        WARN(*type == IRQ_TYPE_NONE, "no trigger type for hwirq %lu\n", *hwirq);
        return 0;
    }
    // The first cell is the hwirq itself, with no offset added. Numbers below 16 are SGIs, which
    // come in the one-cell form.
    if (fwspec->fwnode && fwspec->param_count == 2) {
        if (fwspec->param[0] < 16) {
            printk(KERN_ERR "[Firmware Bug]: Illegal GSI%d translation request\n", (int)fwspec->param[0]);
            return -EINVAL;
        }
        *hwirq = fwspec->param[0];
        *type = fwspec->param[1];
        WARN(*type == IRQ_TYPE_NONE, "no trigger type for hwirq %lu\n", *hwirq);
        return 0;
    }
    return -EINVAL;
}

int gic_config_value(u32 oldval, unsigned int hwirq, unsigned int type, u32 *newval)
{
    u32 confmask = 0x2u << ((hwirq % 16) * 2);
    u32 val = oldval;
    if (type & IRQ_TYPE_LEVEL_MASK)
        val &= ~confmask;
    else if (type & IRQ_TYPE_EDGE_BOTH)
        val |= confmask;
    *newval = val;
    return 0;
}

unsigned int gic_lines_from_typer(u32 typer)
{
    unsigned int lines = ((typer & 0x1f) + 1) * 32;
    // A field of 0x1f gives 1024, but the numbers 1020 to 1023 are special and belong to no line.
    return lines > 1020 ? 1020 : lines;
}

#ifdef KAVRO_ARM
namespace {
DEFINE_SPINLOCK(irq_controller_lock);
}

int gic_configure_irq(unsigned int irq, unsigned int type, void *base)
{
    u32 confoff = (irq / 16) * 4;
    unsigned long flags;
    // The register also holds fifteen other lines' fields, so read, change and write must be one
    // step or a neighbour's update could be lost.
    spin_lock_irqsave(&irq_controller_lock, flags);
    u32 oldval = readl_relaxed((u8 *)base + GIC_DIST_CONFIG + confoff), val;
    gic_config_value(oldval, irq, type, &val);
    int ret = 0;
    // A field that already has the wanted value is not written, so asking a fixed line for its own
    // type succeeds.
    if (val != oldval) {
        writel_relaxed(val, (u8 *)base + GIC_DIST_CONFIG + confoff);
        // Some fields are fixed by the implementation: check it stuck.
        if (readl_relaxed((u8 *)base + GIC_DIST_CONFIG + confoff) != val)
            ret = -EINVAL;
    }
    spin_unlock_irqrestore(&irq_controller_lock, flags);
    return ret;
}

void gic_dist_config(void *base, int gic_irqs, void (*sync_access)())
{
    u8 *b = (u8 *)base;
    // Starts at 32 because the lower lines are per-CPU and left to gic_cpu_config. The offsets
    // follow the field widths: two bits a line for the type (i / 4), a byte for the priority (i),
    // one bit for active and enable (i / 8).
    for (int i = 32; i < gic_irqs; i += 16)
        writel_relaxed(0, b + GIC_DIST_CONFIG + i / 4);
    for (int i = 32; i < gic_irqs; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i);
    for (int i = 32; i < gic_irqs; i += 32) {
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
    }
    if (sync_access)
        sync_access();
}

void gic_cpu_config(void *base, int nr, void (*sync_access)())
{
    u8 *b = (u8 *)base;
    for (int i = 0; i < nr; i += 32) {
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
    }
    for (int i = 0; i < nr; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i * 4 / 4);
    if (sync_access)
        sync_access();
}

// Lines below 32 (SGIs and PPIs) are per-CPU; the shared ones take the
// fast-EOI flow and start on the boot CPU.
static void gic_domain_map(irq_domain *d, unsigned int irq, unsigned long hw, irq_chip_ops_record *chip)
{
    if (hw < 32) {
        irq_set_percpu_devid(irq);
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr, nullptr);
    } else {
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
        irq_set_probe(irq);
        irq_get_irq_data(irq)->common->effective_affinity = 1;
    }
}

int gic_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg,
                     irq_chip_ops_record *chip)
{
    unsigned long hwirq;
    unsigned int type;
    int ret = gic_irq_domain_translate(domain, (irq_fwspec *)arg, &hwirq, &type);
    if (ret)
        return ret;
    // With virq 50, hwirq 33 and nr_irqs 2, virq 51 gets hwirq 34.
    for (unsigned i = 0; i < nr_irqs; i++) {
        irq_get_irq_data(virq + i)->hwirq = hwirq + i;
        gic_domain_map(domain, virq + i, hwirq + i, chip);
    }
    return 0;
}
#endif
