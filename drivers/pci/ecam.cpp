// The ECAM configuration window, and the host node's "ranges" and
// "interrupt-map" decoded from their cells.
#include <kavro/errno.h>
#include <kavro/ioport.h>
#include <kavro/pci-ecam.h>

// Turns a bus, device and register into an address inside the ECAM mapping, and decodes two
// device-tree tables for host drivers. An address is the bus's base plus devfn shifted by 12 plus
// the register: devfn 8, register 0x10 gives offset 0x8010. A bus outside the window, a register
// out of range or an unmapped bus gives null. For interrupts, of_pci_irq_child builds the key that
// of_irq_map_lookup then searches for.
void *pci_ecam_map_bus(pci_bus *bus, unsigned int devfn, int where)
{
    pci_config_window *cfg = (pci_config_window *)bus->sysdata;
    if (!cfg || bus->number < cfg->bus_start || bus->number > cfg->bus_end || devfn > 0xff || where < 0 ||
        where >= PCI_CFG_SPACE_EXP_SIZE)
        return nullptr;
    u8 *base = (u8 *)cfg->bus_map[bus->number - cfg->bus_start];
    if (!base)
        return nullptr;
    return base + (devfn << PCI_ECAM_DEVFN_SHIFT) + where;
}

pci_ops pci_generic_ecam_ops = {
    .map_bus = pci_ecam_map_bus,
    .read = pci_generic_config_read,
    .write = pci_generic_config_write,
};

namespace {
// Joins cells with the most significant first: {0x1, 0x48000000} becomes 0x148000000.
u64 cells_value(const u32 *c, int n)
{
    u64 v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 32) | c[i];
    return v;
}
} // namespace

// An entry is three cells of PCI address, then pna of CPU address and ns of size, so 2 and 2 make
// seven. Returns the number of windows stored; configuration-space entries, empty ones and those
// beyond max are dropped without an error.
int of_pci_parse_ranges(const u32 *cells, int ncells, int pna, int ns, pci_host_window *out, int max)
{
    int stride = 3 + pna + ns;
    if (pna < 1 || pna > 2 || ns < 1 || ns > 2 || ncells % stride)
        return -EINVAL;
    int n = 0;
    for (int at = 0; at + stride <= ncells; at += stride) {
        const u32 *e = cells + at;
        u32 hi = e[0];
        u64 bus = cells_value(e + 1, 2);
        u64 cpu = cells_value(e + 3, pna);
        u64 size = cells_value(e + 3 + pna, ns);
        unsigned long flags;
        switch ((hi >> 24) & 3) {
        case 1: flags = IORESOURCE_IO; break;
        case 2: flags = IORESOURCE_MEM; break;
        case 3: flags = IORESOURCE_MEM | IORESOURCE_MEM_64; break;
        default: continue; // configuration space: not a window
        }
        if (hi & (1u << 30))
            flags |= IORESOURCE_PREFETCH;
        if (!size || n == max)
            continue;
        out[n++] = {flags, cpu, bus, size, 0};
    }
    return n;
}

// Entries vary in length with the parent they name, so the parent's cell counts are needed even to
// step over one that does not match. The first match wins; a truncated entry or unknown parent
// ends the search with -EINVAL.
int of_irq_map_lookup(const u32 *map, int map_cells, const u32 *mask, const u32 *child, int child_addr_cells,
                      int child_intr_cells, bool (*parent_cells)(u32 phandle, int *addr, int *intr, void *ctx),
                      void *ctx, of_imap_result *res)
{
    int child_cells = child_addr_cells + child_intr_cells;
    if (child_cells <= 0 || child_cells > 8)
        return -EINVAL;
    u32 key[8];
    for (int i = 0; i < child_cells; i++)
        key[i] = child[i] & (mask ? mask[i] : ~0u);
    int at = 0;
    while (at < map_cells) {
        if (at + child_cells + 1 > map_cells)
            return -EINVAL;
        const u32 *e = map + at;
        bool match = true;
        for (int i = 0; i < child_cells; i++)
            match &= (e[i] & (mask ? mask[i] : ~0u)) == key[i];
        u32 phandle = e[child_cells];
        int pa, pi;
        if (!parent_cells(phandle, &pa, &pi, ctx) || pa < 0 || pi <= 0 || pi > 16)
            return -EINVAL;
        int len = child_cells + 1 + pa + pi;
        if (at + len > map_cells)
            return -EINVAL;
        if (match) {
            res->phandle = phandle;
            res->count = pi;
            for (int i = 0; i < pi; i++)
                res->spec[i] = e[child_cells + 1 + pa + i];
            return 0;
        }
        at += len;
    }
    return -ENOENT;
}

// Slot 2, function 0 on bus 0 is devfn 0x10, so the first cell is 0x1000.
void of_pci_irq_child(u8 busnr, unsigned int devfn, u8 pin, u32 child[4])
{
    child[0] = ((u32)busnr << 16) | ((devfn & 0xff) << 8);
    child[1] = 0;
    child[2] = 0;
    child[3] = pin;
}
