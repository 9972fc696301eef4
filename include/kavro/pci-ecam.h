// The generic ECAM host: configuration space as one memory window, 1 MiB
// per bus (4 KiB per function), and the device-tree properties of its
// node (address windows, interrupt map) in a form the host driver and the
// tests share. Cells are given in processor order.
#pragma once

#include <kavro/pci.h>

#define PCI_ECAM_BUS_SHIFT 20
#define PCI_ECAM_DEVFN_SHIFT 12

struct pci_config_window {
    phys_addr_t res_start; // the window's physical start (bus `bus_start`)
    u8 bus_start, bus_end;
    // The mapping of each bus's 1 MiB, null where nothing is mapped.
    void *bus_map[256];
};

// map_bus of the ECAM layout; bus->sysdata is the pci_config_window.
void *pci_ecam_map_bus(pci_bus *bus, unsigned int devfn, int where);
extern pci_ops pci_generic_ecam_ops;

// "ranges" of a PCI host node: entries of three PCI address cells
// (phys.hi: space code in bits 24-25, prefetchable bit 30), `pna` parent
// address cells and `ns` size cells, made into windows. Returns the number
// of windows, or -EINVAL for a malformed property.
int of_pci_parse_ranges(const u32 *cells, int ncells, int pna, int ns, pci_host_window *out, int max);

// One "interrupt-map" lookup: `child` is the unit address
// (`child_addr_cells`) followed by the interrupt specifier
// (`child_intr_cells`); `mask` (may be null) covers both. parent_cells
// tells the cell counts of the controller a phandle names (false when the
// phandle names none). 0 with the result, -ENOENT when no entry matches,
// -EINVAL when the map is malformed.
struct of_imap_result {
    u32 phandle;
    int count;
    u32 spec[16];
};
int of_irq_map_lookup(const u32 *map, int map_cells, const u32 *mask, const u32 *child, int child_addr_cells,
                      int child_intr_cells, bool (*parent_cells)(u32 phandle, int *addr, int *intr, void *ctx),
                      void *ctx, of_imap_result *res);

// The unit address and pin of a device on root bus `busnr` at `devfn`,
// in the layout PCI interrupt maps use.
void of_pci_irq_child(u8 busnr, unsigned int devfn, u8 pin, u32 child[4]);
