// Interrupt controllers and timers probed from the device tree.
#pragma once

#include <kavro/irqdomain.h>
#include <kavro/types.h>

// The device-tree match record; for interrupt controllers and timers the
// data word is the init function.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

// Init function of an interrupt controller: (node, parent node) -> 0 or a
// negative error; of a timer: (node) -> 0 or a negative error. Nodes are
// offsets in the flattened tree.
typedef int (*of_irq_init_cb_t)(int node, int parent);
typedef int (*of_timer_init_cb_t)(int node);

// The interrupt-controller match table, in its order.
extern const of_device_id irqchip_of_match_table[];
void irqchip_init();
// Probes the timers of the tree (the architected timer).
void timer_probe();

// The device-tree helpers the drivers use.
const void *of_fdt();
// The physical start and size of "reg" entry `index`; 0 or -EINVAL.
int of_address_to_resource(int node, int index, phys_addr_t *start, u64 *size);
// Maps "reg" entry `index`; null on failure.
void *of_iomap(int node, int index);
// A u32 property; false when absent.
bool of_property_read_u32(int node, const char *name, u32 *out);
bool of_property_read_u64(int node, const char *name, u64 *out);
bool of_property_present(int node, const char *name);
bool of_device_is_compatible(int node, const char *compat);
// The node's firmware handle (one per node, kept), named by its path.
fwnode_handle *of_fwnode(int node);
// The interrupt number of "interrupts" entry `index` through the node's
// interrupt parent; 0 on failure.
unsigned int irq_of_parse_and_map(int node, int index);
