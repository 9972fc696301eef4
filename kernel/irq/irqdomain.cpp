// Interrupt domains: naming, the reverse map, mappings from firmware
// specifiers, hierarchies and the standard translators.
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// Maps a controller's own line numbers (hwirq) to the kernel's interrupt numbers (virq) and back.
// A domain is named from its firmware node and put on one global list under irq_domain_lock. A
// firmware specifier is matched against that list and translated to a hwirq and trigger type; the
// line is then either associated with one new descriptor or allocated through a chain of parent
// domains. Both ways record the mapping with set_revmap, which lookups read under the domain's
// tree lock. Teardown clears that entry before the descriptor is freed. Interrupt number 0 stands
// for "no mapping" throughout.
LIST_HEAD(irq_domain_list);
DEFINE_SPINLOCK(irq_domain_lock);
// Used where a caller names no domain: in mapping, lookup and hierarchy allocation with a null
// domain, and for a specifier without a firmware node. irq_domain_remove resets it when the
// default domain itself goes.
irq_domain *irq_default_domain;
// Numbers the domains that get no name from a firmware node: "unknown-0", "unknown-1" and so on.
// It only counts up, so a removed domain's number is not given out again.
int unknown_domains;

// Builds a domain without putting it on the list, so that a caller can finish its fields before
// publish lets searches see it. Returns nullptr when memory runs out.
irq_domain *alloc_domain(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max,
                         const irq_domain_ops_table *ops, void *host_data)
{
    // The linear reverse map is an array of size pointers right behind the structure, in the same
    // allocation. kzalloc clears it, so each slot starts as "not mapped", and size 0 leaves only
    // the tree.
    irq_domain *d = (irq_domain *)kzalloc(sizeof *d + sizeof(irq_data *) * size, GFP_KERNEL);
    if (!d)
        return nullptr;
    if (fwnode) {
        switch (fwnode->kind) {
        case FWNODE_NAMED:
            // An id of 0 counts as an id: name "lin" with id 3 gives "lin-3", with id 0 "lin-0",
            // and with a negative id plain "lin".
            if (fwnode->id >= 0)
                KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "%s-%d", fwnode->name, fwnode->id);
            else
                KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "%s", fwnode->name);
            break;
        case FWNODE_PHYS:
            KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "irqchip@%08llx", (unsigned long long)fwnode->pa);
            break;
        case FWNODE_OF:
            KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "%s", fwnode->name ? fwnode->name : "");
            break;
        default:
            printk(KERN_ERR "irq: Invalid fwnode type for irqdomain\n");
            KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "unknown-%d", unknown_domains++);
        }
    } else {
        KAVRO_PRINTFN(snprintf)(d->name_buf, sizeof d->name_buf, "unknown-%d", unknown_domains++);
    }
    // name points into the domain's own buffer, so it lives as long as the domain and follows
    // later changes of name_buf.
    d->name = d->name_buf;
    d->fwnode = fwnode;
    d->ops = ops;
    d->host_data = host_data;
    d->hwirq_max = hwirq_max;
    d->revmap_size = size;
    xa_init(&d->revmap_tree);
    INIT_LIST_HEAD(&d->link);
    return d;
}

// Must come last when a domain is set up: from here on irq_find_matching_fwspec can return it to
// others.
void publish(irq_domain *d)
{
    unsigned long flags;
    spin_lock_irqsave(&irq_domain_lock, flags);
    list_add(&d->link, &irq_domain_list);
    spin_unlock_irqrestore(&irq_domain_lock, flags);
}

// The reverse map (its linear part and its tree, whose nodes are freed at
// once on removal) is changed and read under the tree's lock, with
// interrupts masked: a lookup takes the line's number before the mapping
// can go and its descriptor with it.
void set_revmap(irq_domain *d, unsigned long hwirq, irq_data *irqd)
{
    unsigned long flags;
    spin_lock_irqsave(&d->revmap_tree.xa_lock, flags);
    // With a revmap_size of 32, hwirq 5 goes to array slot 5 and hwirq 40 to the tree.
    // clear_revmap and lookup_revmap_irq must split at the same bound, or an entry would be stored
    // in one part and looked for in the other.
    if (hwirq < d->revmap_size)
        d->revmap[hwirq] = irqd;
    else
        __xa_store(&d->revmap_tree, hwirq, irqd, GFP_ATOMIC);
    spin_unlock_irqrestore(&d->revmap_tree.xa_lock, flags);
}

// Takes the hwirq, not the virq, so it has to run while the line's irq_data still holds the number
// it was mapped under.
void clear_revmap(irq_domain *d, unsigned long hwirq)
{
    unsigned long flags;
    spin_lock_irqsave(&d->revmap_tree.xa_lock, flags);
    if (hwirq < d->revmap_size)
        d->revmap[hwirq] = nullptr;
    else
        __xa_erase(&d->revmap_tree, hwirq);
    spin_unlock_irqrestore(&d->revmap_tree.xa_lock, flags);
}

// The number of the line mapped to hwirq, 0 for none.
unsigned int lookup_revmap_irq(irq_domain *d, unsigned long hwirq)
{
    unsigned long flags;
    spin_lock_irqsave(&d->revmap_tree.xa_lock, flags);
    irq_data *data = hwirq < d->revmap_size ? d->revmap[hwirq] : (irq_data *)xa_load(&d->revmap_tree, hwirq);
    // The number is copied out while the lock is held. Only the number is returned, so the
    // irq_data isn't touched after the unlock.
    unsigned int irq = data ? data->irq : 0;
    spin_unlock_irqrestore(&d->revmap_tree.xa_lock, flags);
    return irq;
}

// The domain's own data of a line: the top-level data, or the hierarchy's
// entry at this domain's level.
irq_data *domain_data(irq_domain *domain, irq_desc *desc)
{
    for (irq_data *d = &desc->irqd; d; d = d->parent_data)
        if (d->domain == domain)
            return d;
    return nullptr;
}

// Frees the levels below the top one. The top irq_data is embedded in the descriptor and is not
// freed here.
void free_parent_data(irq_desc *desc)
{
    irq_data *p = desc->irqd.parent_data;
    // The chain is cut off first, so the descriptor holds no pointer to the records while they are
    // freed.
    desc->irqd.parent_data = nullptr;
    while (p) {
        // The next pointer is read before kfree, as the record can't be read afterwards.
        irq_data *n = p->parent_data;
        kfree(p);
        p = n;
    }
}

// Turns a specifier into hwirq and type, preferring the translate hook to the older-style xlate.
// With neither, the first cell is the hwirq and *type is left as it was, so the caller must set it
// beforehand.
int translate(irq_domain *d, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    if (d->ops->translate)
        return d->ops->translate(d, fwspec, hwirq, type);
    if (d->ops->xlate)
        return d->ops->xlate(d, fwspec->fwnode, fwspec->param, (unsigned)fwspec->param_count, hwirq, type);
    *hwirq = fwspec->param[0];
    return 0;
}

} // namespace

// Makes a firmware node for a controller that has none. A physical address decides the kind: with
// pa the domain is named by address, without it by name. The name pointer is stored, not copied,
// so the string must outlive the node.
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
    fwnode_handle *f = (fwnode_handle *)kzalloc(sizeof *f, GFP_KERNEL);
    if (!f)
        return nullptr;
    f->kind = pa ? FWNODE_PHYS : FWNODE_NAMED;
    // The id is kept only for type 1; for the others -1 makes alloc_domain leave out the "-<id>"
    // suffix.
    f->id = type == 1 ? id : -1;
    f->name = name;
    f->pa = pa ? *pa : 0;
    f->of_offset = -1;
    return f;
}

// Nodes of kind FWNODE_OF are left alone, so a caller can pass either kind. The domain keeps a
// pointer to its node, so the node should go after the domain.
void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
    if (fwnode && fwnode->kind != FWNODE_OF)
        kfree(fwnode);
}

// Wraps a device-tree node, known by its offset, in a firmware node. The path becomes the domain's
// name, and the string must stay valid as long as the node.
fwnode_handle *of_node_to_fwnode_k(int of_offset, const char *path)
{
    fwnode_handle *f = (fwnode_handle *)kzalloc(sizeof *f, GFP_KERNEL);
    if (!f)
        return nullptr;
    f->kind = FWNODE_OF;
    f->of_offset = of_offset;
    f->name = path;
    f->id = -1;
    return f;
}

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max, int,
                             const irq_domain_ops_table *ops, void *host_data)
{
    irq_domain *d = alloc_domain(fwnode, size, hwirq_max, ops, host_data);
    if (d)
        publish(d);
    return d;
}

// Creates a domain for hwirqs 0 to size - 1, all in the linear map. With a nonzero first_irq the
// lines are mapped at once: first_irq 32 and size 8 give virqs 32 to 39 for hwirqs 0 to 7. With 0
// they are mapped later on request.
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops_table *ops, void *host_data)
{
    irq_domain *d = __irq_domain_add(fwnode, size, size, 0, ops, host_data);
    if (!d)
        return nullptr;
    if (first_irq > 0) {
        int rc = irq_alloc_descs((int)first_irq, first_irq, size, -1);
        // A failed allocation is not fatal, since the descriptors may exist already. If one really
        // is missing, irq_domain_associate reports that line and the others go on.
        if (rc < 0)
            printk(KERN_INFO "irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(d, first_irq, 0, (int)size);
    }
    return d;
}

// Maps a fixed block of virqs to hwirqs that need not start at 0. The linear map is indexed by
// hwirq, so it also covers the numbers below the block: first_hwirq 32 and size 8 give 40 slots,
// of which 0 to 31 stay empty.
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops_table *ops, void *host_data)
{
    irq_domain *d = __irq_domain_add(fwnode, (unsigned)(first_hwirq + size), first_hwirq + size, 0, ops, host_data);
    if (d)
        irq_domain_associate_many(d, first_irq, first_hwirq, (int)size);
    return d;
}

irq_domain *irq_domain_add_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops_table *ops, void *host_data)
{
    return irq_domain_create_legacy(fwnode, size, first_irq, first_hwirq, ops, host_data);
}

irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_ops_table *ops, void *host_data)
{
    // Size 0 means no fixed limit: the linear map is empty, every hwirq goes to the tree, and
    // hwirq_max becomes the largest unsigned long.
    irq_domain *d = alloc_domain(fwnode, size, size ? size : ~0UL, ops, host_data);
    if (!d)
        return nullptr;
    // The parent and flags are set before publish. Otherwise a search on another CPU could find
    // the domain without its parent and allocate lines that lack the lower levels.
    d->parent = parent;
    d->flags |= flags | IRQ_DOMAIN_FLAG_HIERARCHY;
    publish(d);
    return d;
}

// Frees the domain but touches no descriptor, so mappings have to be disposed of first: a line
// still mapped would keep a domain pointer to freed memory.
void irq_domain_remove(irq_domain *domain)
{
    unsigned long flags;
    spin_lock_irqsave(&irq_domain_lock, flags);
    list_del(&domain->link);
    // Without this, callers that pass no domain would go on using the freed one.
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    spin_unlock_irqrestore(&irq_domain_lock, flags);
    xa_destroy(&domain->revmap_tree);
    kfree(domain);
}

// Also appends the token to the name, so that domains sharing one firmware node can be told apart.
// A token equal to the present one changes nothing, which keeps the suffix from being added twice.
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    domain->bus_token = bus_token;
    char old[sizeof domain->name_buf];
    // snprintf must not read from the buffer it writes, so the old name is copied first. The new
    // name is cut off at the buffer's size.
    memcpy(old, domain->name_buf, sizeof old);
    KAVRO_PRINTFN(snprintf)(domain->name_buf, sizeof domain->name_buf, "%s-%d", old, (int)bus_token);
}

// Returns the first match on the list. As publish adds at the head, the domain added last wins
// when several match.
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token)
{
    irq_domain *found = nullptr;
    unsigned long flags;
    // The select and match hooks run with this lock held and interrupts masked, so they must not
    // sleep, nor add or remove a domain.
    spin_lock_irqsave(&irq_domain_lock, flags);
    for (list_head *p = irq_domain_list.next; p != &irq_domain_list; p = p->next) {
        irq_domain *h = list_entry(p, irq_domain, link);
        bool rc;
        // select is asked only when the specifier has cells. A lookup by node alone, with
        // param_count 0, uses match or the plain comparison instead.
        if (h->ops->select && fwspec->param_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, fwspec->fwnode, bus_token);
        else
            rc = fwspec->fwnode && h->fwnode == fwspec->fwnode &&
                 (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc) {
            found = h;
            break;
        }
    }
    spin_unlock_irqrestore(&irq_domain_lock, flags);
    return found;
}

void irq_set_default_host(irq_domain *host) { irq_default_domain = host; }
irq_domain *irq_get_default_host() { return irq_default_domain; }

// Ties an allocated, unused descriptor to a hwirq of a domain. Returns -EINVAL for a hwirq at or
// above hwirq_max, a missing descriptor or one already tied to a domain, each before anything is
// changed.
int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    irq_desc *desc = irq_to_desc(virq);
    if (hwirq >= domain->hwirq_max) {
        printk(KERN_ERR "error: hwirq 0x%x is too large for %s\n", (unsigned)hwirq, domain->name);
        return -EINVAL;
    }
    if (!desc) {
        printk(KERN_ERR "error: virq%i is not allocated", (int)virq);
        return -EINVAL;
    }
    if (desc->irqd.domain) {
        printk(KERN_ERR "error: virq%i is already associated", (int)virq);
        return -EINVAL;
    }
    // hwirq and domain are filled in before the map hook, which may read them through the line's
    // irq_data.
    desc->irqd.hwirq = hwirq;
    desc->irqd.domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // With -EPERM the driver turns a line down quietly; other errors are logged. In both
            // cases the two fields are reset, so the descriptor can be associated again.
            if (ret != -EPERM)
                printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
                       (int)virq, ret);
            desc->irqd.domain = nullptr;
            desc->irqd.hwirq = 0;
            return ret;
        }
    }
    domain->mapcount++;
    // The line enters the reverse map only after map has succeeded, so a lookup can't reach it
    // before its chip and handler are set. After that IRQ_NOREQUEST is cleared and drivers may
    // request it.
    set_revmap(domain, hwirq, &desc->irqd);
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

// Results are not collected: a line that fails is reported by irq_domain_associate and skipped,
// and the rest are still mapped.
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + (unsigned)i, hwirq_base + (unsigned long)i);
}

// Returns the existing number when the hwirq is mapped already, so repeated calls give the same
// virq. Otherwise it takes one new descriptor and associates it; 0 means failure.
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const void *)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        printk(KERN_WARNING "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
        return 0;
    }
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq)
        return virq;
    // The search for a free number starts at 1, since 0 is the value for "no mapping".
    int v = irq_alloc_descs(-1, 1, 1, -1);
    if (v <= 0)
        return 0;
    if (irq_domain_associate(domain, (unsigned)v, hwirq)) {
        // The descriptor was allocated just above for this mapping alone, so it is given back when
        // the association fails.
        irq_free_descs((unsigned)v, 1);
        return 0;
    }
    return (unsigned)v;
}

// Looks up a hwirq, in the default domain if none is given. desc_out may be null; otherwise it is
// cleared first, so a failed lookup leaves nullptr there and not an old value.
unsigned int __irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, irq_desc **desc_out)
{
    if (desc_out)
        *desc_out = nullptr;
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;
    unsigned int irq = lookup_revmap_irq(domain, hwirq);
    if (irq && desc_out)
        *desc_out = irq_to_desc(irq);
    return irq;
}

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
    irq_desc *desc = irq_to_desc(virq);
    return desc ? domain_data(domain, desc) : nullptr;
}

// For alloc hooks: fills in one level of a line's chain. The hwirq stored here is the one
// __irq_domain_alloc_irqs later enters in this domain's reverse map. -ENOENT means the line has no
// level for this domain.
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  irq_chip_ops_record *chip, void *chip_data)
{
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return -ENOENT;
    d->hwirq = hwirq;
    // A null chip becomes no_irq_chip, so code that follows d->chip needs no null check.
    d->chip = chip ? chip : &no_irq_chip;
    d->chip_data = chip_data;
    return 0;
}

// Flow handler and handler data belong to the line as a whole, not to one level, so this suits the
// domain that decides how the line is handled.
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip_ops_record *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
    irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
    __irq_set_handler(virq, handler, 0, handler_name);
    irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *d)
{
    d->hwirq = 0;
    d->chip = &no_irq_chip;
    d->chip_data = nullptr;
}

// Called from a domain's own alloc hook to set up the level below it, with the same virqs. -ENOSYS
// tells the caller that there is no parent or that it can't allocate.
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
    irq_domain *parent = domain->parent;
    if (!parent || !parent->ops->alloc)
        return -ENOSYS;
    return parent->ops->alloc(parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
    irq_domain *parent = domain->parent;
    if (parent && parent->ops->free)
        parent->ops->free(parent, irq_base, nr_irqs);
}

// A ready-made free hook: it resets this domain's level and then calls the parent's hook. If the
// parents use it too, a single call works down to the root.
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_domain_get_irq_data(domain, virq + i);
        if (d)
            irq_domain_reset_irq_data(d);
    }
    irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

// Allocates nr_irqs consecutive lines through all levels of a hierarchy. It gets the descriptors,
// builds one irq_data chain per line, lets the alloc hook fill in hwirqs and chips, and then
// enters every level in its domain's reverse map. Returns the first virq or a negative error.
int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg, bool realloc,
                            const void *)
{
    if (!domain) {
        domain = irq_default_domain;
        if (!domain) {
            printk(KERN_WARNING "domain is NULL; cannot allocate IRQ\n");
            return -EINVAL;
        }
    }
    // With realloc and a given base the caller's existing descriptors are used; they aren't freed
    // on failure either. Otherwise new ones are taken.
    int virq = realloc && irq_base >= 0 ? irq_base : irq_alloc_descs(irq_base, 1, nr_irqs, node);
    if (virq < 0)
        return virq;
    // One data record per hierarchy level below the top.
    for (unsigned i = 0; i < nr_irqs; i++) {
        irq_desc *desc = irq_to_desc((unsigned)virq + i);
        irq_data *prev = &desc->irqd;
        prev->domain = domain;
        prev->hwirq = 0;
        // For a child domain with one parent each line gets one extra record; a domain without a
        // parent gets none. The chain's order is the order of the domains, top level first.
        for (irq_domain *p = domain->parent; p; p = p->parent) {
            irq_data *pd = (irq_data *)kzalloc(sizeof *pd, GFP_KERNEL);
            if (!pd) {
                // Up to and including line i, whose chain may be half built: records already
                // linked hang from its parent_data and are freed with it.
                for (unsigned j = 0; j <= i; j++)
                    free_parent_data(irq_to_desc((unsigned)virq + j));
                if (!realloc)
                    irq_free_descs((unsigned)virq, nr_irqs);
                return -ENOMEM;
            }
            pd->irq = (unsigned)virq + i;
            // All levels share the top level's common data, so state such as the affinity is the
            // same whichever level is looked at.
            pd->common = prev->common;
            pd->domain = p;
            pd->chip = &no_irq_chip;
            prev->parent_data = pd;
            prev = pd;
        }
    }
    int ret = domain->ops->alloc ? domain->ops->alloc(domain, (unsigned)virq, nr_irqs, arg) : -ENOSYS;
    if (ret < 0) {
        // Undoes the chains and the domain pointer, so that the descriptors look unassociated
        // again. The reverse maps need no undoing, as nothing has been entered yet.
        for (unsigned i = 0; i < nr_irqs; i++) {
            irq_desc *desc = irq_to_desc((unsigned)virq + i);
            free_parent_data(desc);
            desc->irqd.domain = nullptr;
        }
        if (!realloc)
            irq_free_descs((unsigned)virq, nr_irqs);
        return ret;
    }
    for (unsigned i = 0; i < nr_irqs; i++) {
        irq_desc *desc = irq_to_desc((unsigned)virq + i);
        for (irq_data *d = &desc->irqd; d; d = d->parent_data) {
            d->domain->mapcount++;
            // Has to follow the alloc hook, because only then does each level hold its own hwirq.
            // In a two-level case the same line may be 7 in the child and 107 in the parent, and
            // can be found through either domain.
            set_revmap(d->domain, d->hwirq, d);
        }
        irq_clear_status_flags((unsigned)virq + i, IRQ_NOREQUEST);
    }
    return virq;
}

// Reverses __irq_domain_alloc_irqs for a range of lines. The top domain is taken from the first
// line and its free hook gets the whole range, so all of them must belong to one domain.
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
    irq_desc *desc = irq_to_desc(virq);
    if (!desc || !desc->irqd.domain) {
        printk(KERN_WARNING "NULL pointer, cannot free irq\n");
        return;
    }
    irq_domain *domain = desc->irqd.domain;
    for (unsigned i = 0; i < nr_irqs; i++) {
        irq_desc *dd = irq_to_desc(virq + i);
        for (irq_data *d = &dd->irqd; d; d = d->parent_data) {
            // Before the free hook: irq_domain_free_irqs_common sets hwirq to 0, after which the
            // entry to remove couldn't be found.
            clear_revmap(d->domain, d->hwirq);
            d->domain->mapcount--;
        }
    }
    if (domain->ops->free)
        domain->ops->free(domain, virq, nr_irqs);
    // After the free hook, which still walks the chains to find each domain's level.
    for (unsigned i = 0; i < nr_irqs; i++)
        free_parent_data(irq_to_desc(virq + i));
    irq_free_descs(virq, nr_irqs);
}

// Entry point for a line described by firmware: finds the domain, translates the cells, and then
// reuses the existing mapping or makes a new one. Returns 0 on any failure.
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec)
{
    irq_domain *domain = nullptr;
    if (fwspec->fwnode) {
        // A domain registered for wired interrupts is preferred; only if there is none will any
        // other domain of the same node do.
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        printk(KERN_WARNING "irq: no irq domain found for %s !\n",
               fwspec->fwnode && fwspec->fwnode->name ? fwspec->fwnode->name : "<no-node>");
        return 0;
    }
    unsigned long hwirq;
    // Set beforehand, because translate leaves the type alone when the domain has no translation
    // hook.
    unsigned int type = IRQ_TYPE_NONE;
    if (translate(domain, fwspec, &hwirq, &type))
        return 0;
    if (type & ~IRQ_TYPE_SENSE_MASK)
        type &= IRQ_TYPE_SENSE_MASK;

    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        // An existing mapping keeps its type; a different one is refused.
        if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
            return virq;
        // The line is mapped but has no type yet, so the first specifier that names one sets it.
        if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
            irq_set_irq_type(virq, type);
            return virq;
        }
        printk(KERN_WARNING "irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
               fwspec->fwnode && fwspec->fwnode->name ? fwspec->fwnode->name : domain->name);
        return 0;
    }

    if (domain->ops->alloc) {
        // Domains with an alloc hook get the specifier itself as the argument and work out the
        // hwirqs of all levels from it.
        int v = __irq_domain_alloc_irqs(domain, -1, 1, -1, fwspec, false, nullptr);
        if (v <= 0)
            return 0;
        virq = (unsigned)v;
    } else {
        virq = irq_create_mapping(domain, hwirq);
        if (!virq)
            return 0;
    }
    // The type may have been set already while the line was being mapped; the chip is then not
    // programmed again.
    if (type != IRQ_TYPE_NONE && type != irqd_get_trigger_type(irq_get_irq_data(virq)))
        irq_set_irq_type(virq, type);
    return virq;
}

// Removes one mapping and frees its descriptor. Lines of a hierarchy, or of a domain with an alloc
// hook, go to irq_domain_free_irqs, since they may have parent levels to undo.
void irq_dispose_mapping(unsigned int virq)
{
    irq_data *d = irq_get_irq_data(virq);
    if (!d || !d->domain) {
        printk(KERN_WARNING "virq%i doesn't exist; cannot disassociate\n", (int)virq);
        return;
    }
    irq_domain *domain = d->domain;
    if (irq_domain_is_hierarchy(domain) || domain->ops->alloc) {
        irq_domain_free_irqs(virq, 1);
        return;
    }
    // First the line is closed to new requests and loses its chip and handler; only then does the
    // driver's unmap hook undo its part.
    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, virq);
    // Uses d->hwirq, so it must come before the fields are reset below.
    clear_revmap(domain, d->hwirq);
    domain->mapcount--;
    d->domain = nullptr;
    d->hwirq = 0;
    irq_free_descs(virq, 1);
}

bool irq_domain_check_msi_remap()
{
    bool ret = false;
    for (list_head *p = irq_domain_list.next; p != &irq_domain_list; p = p->next)
        if (list_entry(p, irq_domain, link)->flags & IRQ_DOMAIN_FLAG_MSI_REMAP)
            ret = true;
    return ret;
}

// For specifiers that carry only a line number. The trigger type is reported as none, which leaves
// an existing type alone in irq_create_fwspec_mapping. Extra cells are ignored.
int irq_domain_xlate_onecell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (intsize < 1)
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

// Number and trigger type. Only the sense bits of the second cell are kept, so {9, 0x14} gives
// hwirq 9 and type 4. With fewer than two cells the outputs are not written.
int irq_domain_xlate_twocell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (intsize < 2)
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// Takes either form: {3} gives type none, {3, 8} gives type 8.
int irq_domain_xlate_onetwocell(irq_domain *, fwnode_handle *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    if (intsize < 1)
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

// The same as the xlate form, for domains that use the translate hook, which gets the whole
// specifier in place of separate cells.
int irq_domain_translate_onecell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type)
{
    return irq_domain_xlate_onecell(d, fwspec->fwnode, fwspec->param, (unsigned)fwspec->param_count, out_hwirq,
                                    out_type);
}

int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type)
{
    return irq_domain_xlate_twocell(d, fwspec->fwnode, fwspec->param, (unsigned)fwspec->param_count, out_hwirq,
                                    out_type);
}
