// Interrupt descriptors: numbers from a bitmap, descriptors in a sparse
// tree allocated on demand, the first ones preallocated at boot.
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/xarray.h>

unsigned int nr_irqs = NR_IRQS;

namespace {

constexpr unsigned BPL = 8 * sizeof(unsigned long);
unsigned long allocated_irqs[(IRQ_BITMAP_BITS + BPL - 1) / BPL];
DEFINE_XARRAY(sparse_irqs);
DEFINE_SPINLOCK(sparse_irq_lock);

bool bit_set(unsigned n) { return (allocated_irqs[n / BPL] >> (n % BPL)) & 1; }
void set_bits(unsigned start, unsigned cnt)
{
    for (unsigned i = start; i < start + cnt; i++)
        allocated_irqs[i / BPL] |= 1UL << (i % BPL);
}
void clear_bits(unsigned start, unsigned cnt)
{
    for (unsigned i = start; i < start + cnt; i++)
        allocated_irqs[i / BPL] &= ~(1UL << (i % BPL));
}

// The first run of cnt free numbers at or after from; -1 if none.
int find_free_area(unsigned from, unsigned cnt)
{
    for (unsigned start = from; start + cnt <= IRQ_BITMAP_BITS; start++) {
        unsigned i = 0;
        while (i < cnt && !bit_set(start + i))
            i++;
        if (i == cnt)
            return (int)start;
        start += i;
    }
    return -1;
}

void desc_set_defaults(unsigned int irq, irq_desc *desc, void *owner)
{
    desc->icommon.handler_data = nullptr;
    desc->icommon.msi_desc = nullptr;
    desc->irqd.common = &desc->icommon;
    desc->irqd.irq = irq;
    desc->irqd.chip = &no_irq_chip;
    desc->irqd.chip_data = nullptr;
    // New lines are disabled, masked and not requestable until a
    // controller maps them.
    desc->status_use_accessors = IRQ_NOREQUEST | IRQ_NOPROBE;
    desc->icommon.state_use_accessors = IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED;
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->tot_count = 0;
    desc->name = nullptr;
    desc->owner = owner;
    for (auto &c : desc->kstat_irqs)
        c = 0;
    desc->icommon.affinity = irq_default_affinity;
    desc->lock = arch_spinlock_t __ARCH_SPIN_LOCK_UNLOCKED;
}

irq_desc *alloc_desc(unsigned int irq, void *owner)
{
    irq_desc *desc = (irq_desc *)kzalloc(sizeof *desc, GFP_KERNEL);
    if (!desc)
        return nullptr;
    desc_set_defaults(irq, desc, owner);
    return desc;
}

} // namespace

// The tree frees its nodes at once when numbers are freed, so the lookup
// walks it under the same lock as the changes (interrupt handlers on other
// CPUs look up descriptors while numbers come and go).
irq_desc *irq_to_desc(unsigned int irq)
{
    unsigned long flags;
    spin_lock_irqsave(&sparse_irq_lock, flags);
    irq_desc *desc = (irq_desc *)xa_load(&sparse_irqs, irq);
    spin_unlock_irqrestore(&sparse_irq_lock, flags);
    return desc;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, void *owner)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned)irq)
            return -EINVAL;
        from = (unsigned)irq;
    }
    if (cnt > IRQ_BITMAP_BITS)
        return -ENOMEM;
    // The descriptors are allocated before the lock (the allocation may
    // sleep) and numbered once their place is known.
    irq_desc **descs = (irq_desc **)kcalloc(cnt, sizeof *descs, GFP_KERNEL);
    if (!descs)
        return -ENOMEM;
    int ret = -ENOMEM;
    for (unsigned i = 0; i < cnt; i++)
        if (!(descs[i] = alloc_desc(0, owner)))
            goto out;
    unsigned long flags;
    spin_lock_irqsave(&sparse_irq_lock, flags);
    {
        int start = find_free_area(from, cnt);
        ret = -EEXIST;
        if (irq >= 0 && start != irq)
            goto unlock;
        ret = -ENOMEM;
        if (start < 0)
            goto unlock;
        for (unsigned i = 0; i < cnt; i++) {
            descs[i]->irqd.irq = (unsigned)start + i;
            if (xa_is_err(xa_store(&sparse_irqs, (unsigned)start + i, descs[i], GFP_ATOMIC))) {
                for (unsigned j = 0; j < i; j++)
                    xa_erase(&sparse_irqs, (unsigned)start + j);
                goto unlock;
            }
        }
        set_bits((unsigned)start, cnt);
        if ((unsigned)start + cnt > nr_irqs)
            nr_irqs = (unsigned)start + cnt;
        ret = start;
    }
unlock:
    spin_unlock_irqrestore(&sparse_irq_lock, flags);
out:
    if (ret < 0)
        for (unsigned i = 0; i < cnt; i++)
            kfree(descs[i]);
    kfree(descs);
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= nr_irqs || from + cnt > nr_irqs)
        return;
    unsigned long flags;
    spin_lock_irqsave(&sparse_irq_lock, flags);
    for (unsigned i = 0; i < cnt; i++)
        kfree(xa_erase(&sparse_irqs, from + i));
    clear_bits(from, cnt);
    spin_unlock_irqrestore(&sparse_irq_lock, flags);
}

int irq_get_next_irq(unsigned int offset)
{
    for (unsigned i = offset; i < IRQ_BITMAP_BITS; i++)
        if (bit_set(i))
            return (int)i;
    return -1;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && cpu >= 0 && cpu < NR_CPUS ? desc->kstat_irqs[cpu] : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return 0;
    unsigned int sum = 0;
    for (unsigned c = 0; c < NR_CPUS; c++)
        sum += desc->kstat_irqs[c];
    return sum;
}

extern "C" void early_irq_init()
{
    // The default affinity always holds the boot CPU.
    irq_default_affinity |= 1;
    // The architecture does not probe a count of its own: all NR_IRQS
    // numbers are preallocated.
    unsigned int initcnt = NR_IRQS;
    if (initcnt > IRQ_BITMAP_BITS)
        initcnt = IRQ_BITMAP_BITS;
    if (initcnt > nr_irqs)
        nr_irqs = initcnt;
    printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
    for (unsigned i = 0; i < initcnt; i++) {
        if (irq_to_desc(i))
            continue;
        irq_desc *desc = alloc_desc(i, nullptr);
        if (!desc || xa_is_err(xa_store(&sparse_irqs, i, desc, GFP_KERNEL))) {
            kfree(desc);
            printk(KERN_ERR "genirq: cannot preallocate irq %u\n", i);
            return;
        }
        set_bits(i, 1);
    }
}
