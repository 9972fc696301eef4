// Interrupt domains: each maps a controller's hardware numbers to kernel
// interrupt numbers.
#pragma once

#include <kavro/irq.h>
#include <kavro/list.h>
#include <kavro/xarray.h>

// Bounds irq_fwspec::param, so param_count must not exceed 16; code that fills a specifier from
// firmware has to check the cell count first.
#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

enum irq_domain_bus_token {
    // Zero, so a domain whose token was only zeroed counts as ANY.
    DOMAIN_BUS_ANY = 0,
    DOMAIN_BUS_WIRED,
    DOMAIN_BUS_GENERIC_MSI,
    DOMAIN_BUS_PCI_MSI,
    DOMAIN_BUS_PLATFORM_MSI,
    DOMAIN_BUS_NEXUS,
    DOMAIN_BUS_IPI,
};

enum fwnode_kind { FWNODE_NONE = 0, FWNODE_OF = 1, FWNODE_NAMED = 2, FWNODE_PHYS = 3 };

// A firmware node: a device-tree node (by its offset and path) or a named
// / address-derived node made by a driver.
struct fwnode_handle {
    // Tells which of the other fields carry the node's identity, so it has to be looked at before
    // of_offset or pa is used.
    fwnode_kind kind;
    int of_offset;
    const char *name;
    int id;
    phys_addr_t pa;
};

// An interrupt as firmware describes it: the controller's node and the raw cells. What the cells
// mean is up to that controller's domain, whose translate or xlate slot turns them into a hardware
// number and a trigger type.
struct irq_fwspec {
    fwnode_handle *fwnode;
    int param_count;
    u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Every slot starts empty: a table names only the slots it fills.
struct irq_domain_ops_table {
    int (*match)(irq_domain *d, fwnode_handle *node, irq_domain_bus_token bus_token) = nullptr;
    // Sees the whole specifier, cells included, where match gets just the node. A domain that
    // shares its node with others can so decide by the cells.
    int (*select)(irq_domain *d, irq_fwspec *fwspec, irq_domain_bus_token bus_token) = nullptr;
    int (*map)(irq_domain *d, unsigned int virq, unsigned long hw) = nullptr;
    void (*unmap)(irq_domain *d, unsigned int virq) = nullptr;
    // Does the same job as translate but takes the cells as a bare array with its length. Both
    // give their results through the two out pointers and keep the return value for the outcome.
    int (*xlate)(irq_domain *d, fwnode_handle *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type) = nullptr;
    // Works on a run of nr_irqs numbers starting at virq, where map handles one. arg is opaque
    // here: caller and domain have to agree on its type.
    int (*alloc)(irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg) = nullptr;
    void (*free)(irq_domain *d, unsigned int virq, unsigned int nr_irqs) = nullptr;
    int (*activate)(irq_domain *d, irq_data *irqd, bool reserve) = nullptr;
    void (*deactivate)(irq_domain *d, irq_data *irq_data) = nullptr;
    int (*translate)(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type) = nullptr;
};

#define IRQ_DOMAIN_FLAG_HIERARCHY (1u << 0)
#define IRQ_DOMAIN_NAME_ALLOCATED (1u << 1)
#define IRQ_DOMAIN_FLAG_IPI_PER_CPU (1u << 2)
#define IRQ_DOMAIN_FLAG_IPI_SINGLE (1u << 3)
#define IRQ_DOMAIN_FLAG_MSI (1u << 4)
#define IRQ_DOMAIN_FLAG_MSI_REMAP (1u << 5)
#define IRQ_DOMAIN_FLAG_NO_MAP (1u << 6)

struct irq_domain {
    list_head link;
    const char *name;
    const irq_domain_ops_table *ops;
    void *host_data;
    unsigned int flags;
    unsigned int mapcount;
    fwnode_handle *fwnode;
    irq_domain_bus_token bus_token;
    void *gc;
    irq_domain *parent;
    // An upper bound one past the last number, as irq_domain_create_linear passes it: 32 lines
    // give 32, not 31.
    unsigned long hwirq_max;
    // The number of entries in revmap. It has to match what was allocated, as the array carries no
    // length of its own; with 0 there is no entry to index and lookups depend on revmap_tree.
    unsigned int revmap_size;
    xarray revmap_tree;
    int revmap_mutex;
    // Room for 47 characters and the terminator.
    char name_buf[48];
    // A flexible array, so it must stay the last member and sizeof(irq_domain) does not count it.
    // A domain with 32 entries needs 32 pointers more, 256 bytes with 8-byte pointers, and a
    // domain cannot be put in an array or copied by assignment with its entries.
    irq_data *revmap[];
};

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max,
                             int direct_max, const irq_domain_ops_table *ops, void *host_data);
static inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size,
                                                   const irq_domain_ops_table *ops, void *host_data)
{
    // size is given twice, as the length of the array and as the limit of hardware numbers, so
    // each number in range has its own slot.
    return __irq_domain_add(fwnode, size, size, 0, ops, host_data);
}
static inline irq_domain *irq_domain_create_tree(fwnode_handle *fwnode, const irq_domain_ops_table *ops,
                                                 void *host_data)
{
    // No array and no practical limit, which suits sparse numbers: a hardware number of 100000
    // does not cost 100000 slots.
    return __irq_domain_add(fwnode, 0, ~0UL, 0, ops, host_data);
}
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops_table *ops, void *host_data);
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops_table *ops, void *host_data);
irq_domain *irq_domain_add_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops_table *ops, void *host_data);
irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_ops_table *ops, void *host_data);
void irq_domain_remove(irq_domain *domain);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
void irq_domain_free_fwnode(fwnode_handle *fwnode);
fwnode_handle *of_node_to_fwnode_k(int of_offset, const char *path);
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token);
void irq_set_default_host(irq_domain *host);
irq_domain *irq_get_default_host();
int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
// Returns nothing, so a caller cannot learn from it that one of the count associations failed;
// irq_domain_associate gives a result for each.
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_mapping_affinity(irq_domain *host, unsigned long hwirq, const void *affinity);
static inline unsigned int irq_create_mapping(irq_domain *host, unsigned long hwirq)
{
    // Asks for no particular affinity. The result is unsigned, so a check for `< 0` would never be
    // true.
    return irq_create_mapping_affinity(host, hwirq, nullptr);
}
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
void irq_dispose_mapping(unsigned int virq);
unsigned int __irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, irq_desc **desc_out);
static inline unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
    // nullptr for desc_out says that just the number is wanted. A caller that needs the descriptor
    // too can get both from one __irq_resolve_mapping call.
    return __irq_resolve_mapping(domain, hwirq, nullptr);
}
// The domain selects the level: in a hierarchy one virq has an irq_data in each domain, and their
// hwirq and chip can differ.
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  irq_chip_ops_record *chip, void *chip_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip_ops_record *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(irq_data *irq_data);
// Takes the same arguments as the alloc slot, so a stacked domain can hand its own range on to its
// parent, with arg in the form the parent expects.
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const void *affinity);
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
bool irq_domain_check_msi_remap();

// The three xlate helpers fit the xlate slot and the two translate helpers below fit the translate
// slot, so a domain with ordinary cells can name them in its table and needs no parser of its own.
int irq_domain_xlate_onecell(irq_domain *d, fwnode_handle *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, fwnode_handle *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, fwnode_handle *ctrlr, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_onecell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type);

// Goes by the flag and not by parent, because the root of a hierarchy has no parent and can still
// belong to one. Code that builds a domain has to set the flag itself or through the flags it
// passes.
static inline bool irq_domain_is_hierarchy(const irq_domain *d) { return d->flags & IRQ_DOMAIN_FLAG_HIERARCHY; }
