// What both versions of the GIC driver share: specifier translation, line
// type fields, the common distributor and per-CPU set-up.
#pragma once

#include <kavro/irqdomain.h>
#include <kavro/spinlock.h>

#define GIC_DIST_CTRL 0x000
#define GIC_DIST_CTR 0x004
#define GIC_DIST_IIDR 0x008
#define GIC_DIST_IGROUP 0x080
#define GIC_DIST_ENABLE_SET 0x100
#define GIC_DIST_ENABLE_CLEAR 0x180
#define GIC_DIST_PENDING_SET 0x200
#define GIC_DIST_ACTIVE_SET 0x300
#define GIC_DIST_ACTIVE_CLEAR 0x380
#define GIC_DIST_PRI 0x400
#define GIC_DIST_TARGET 0x800
#define GIC_DIST_CONFIG 0xc00
#define GIC_DIST_SOFTINT 0xf00

#define GIC_CPU_CTRL 0x00
#define GIC_CPU_PRIMASK 0x04
#define GIC_CPU_BINPOINT 0x08
#define GIC_CPU_INTACK 0x0c
#define GIC_CPU_EOI 0x10
#define GIC_CPU_ACTIVEPRIO 0xd0
#define GIC_CPU_IDENT 0xfc
#define GIC_CPU_DEACTIVATE 0x1000

#define GICD_INT_DEF_PRI 0xa0
#define GICD_INT_DEF_PRI_X4 0xa0a0a0a0u
#define GICC_INT_PRI_THRESHOLD 0xf0
#define GICD_INT_EN_CLR_X32 0xffffffffu
#define GICC_IAR_INT_ID_MASK 0x3ff
#define GICC_ENABLE 0x1
#define GICC_DIS_BYPASS_MASK 0x1e0
#define GIC_CPU_CTRL_EOImodeNS (1u << 9)
#define GICC_IIDR_GIC400 0x0002043bu
#define GICC_IIDR_MASK 0x00ff0fffu

// Translates a GIC specifier: one cell below 16 (an IPI, edge-rising), at
// least three device-tree cells (SPI 0 / PPI 1, number, type), or a two-cell
// firmware specifier (a number of at least 16).
int gic_irq_domain_translate(irq_domain *d, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type);
// The two-bit configuration field of a line for a new type: the value the
// register should hold, or -EINVAL for a type the field cannot express.
int gic_config_value(u32 oldval, unsigned int hwirq, unsigned int type, u32 *newval);
// Lines from the distributor's type register: ((typer & 0x1f) + 1) * 32,
// at most 1020.
unsigned int gic_lines_from_typer(u32 typer);

#ifdef KAVRO_ARM
// Writes the configuration field and checks that it stuck.
int gic_configure_irq(unsigned int irq, unsigned int type, void *base);
void gic_dist_config(void *base, int gic_irqs, void (*sync_access)());
void gic_cpu_config(void *base, int nr, void (*sync_access)());
// The domain's alloc step: translates the specifier and maps each of the
// nr_irqs consecutive numbers onto the driver's chip.
int gic_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg,
                     irq_chip_ops_record *chip);
#endif
