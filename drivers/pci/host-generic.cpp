// The generic ECAM host bridge of the device tree ("pci-host-ecam-generic"):
// configuration space from "reg", the buses of "bus-range", the I/O and
// memory windows of "ranges", and INTx through "interrupt-map" and
// "interrupt-map-mask" onto the interrupt controller the map names.
#include <kavro/errno.h>
#include <kavro/irqdomain.h>
#include <kavro/kernel.h>
#include <kavro/of_irq.h>
#include <kavro/pci-ecam.h>
#include <kavro/platform_device.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <asm/io.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// Turns a matching device-tree node into a PCI host bridge. The probe checks the node, allocates a
// gen_pci and a bridge, maps configuration space, converts the windows, and hands the filled
// bridge to pci_host_probe last. The bridge's sysdata points at cfg, which the ECAM accessors use,
// and its private_data at the whole structure, which the interrupt lookup uses. The structure must
// therefore live as long as the bridge; it is freed only when the probe fails.
struct gen_pci {
    pci_config_window cfg;
    int node;
};

// The domain number for the next bridge, counted from 0. A number is used up even if
// pci_host_probe then fails.
int next_domain;

// A property's cells in processor order; the count, or -1 when absent.
int read_cells(int node, const char *name, u32 *out, int max)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(of_fdt(), node, name, &len);
    if (!p || len % 4)
        return -1;
    int n = len / 4;
    // A property that does not fit is refused whole: a table cut in the middle of an entry would
    // be misread. An empty property gives 0, not -1.
    if (n > max)
        return -1;
    for (int i = 0; i < n; i++)
        out[i] = fdt32_to_cpu(p[i]);
    return n;
}

// Reads one cell, or gives the fallback when the property can't be read.
u32 cells_prop(int node, const char *name, u32 fallback)
{
    u32 v;
    return of_property_read_u32(node, name, &v) ? v : fallback;
}

// Tells of_irq_map_lookup how long a parent's part of an entry is. A parent without
// #interrupt-cells ends the lookup, while a missing #address-cells counts as 0: with three
// interrupt cells, the entry is 3 + 1 + 1 + 0 + 3 = 8 cells.
bool controller_cells(u32 phandle, int *addr, int *intr, void *)
{
    int node = fdt_node_offset_by_phandle(of_fdt(), phandle);
    u32 ic;
    if (node < 0 || !of_property_read_u32(node, "#interrupt-cells", &ic))
        return false;
    *addr = (int)cells_prop(node, "#address-cells", 0);
    *intr = (int)ic;
    return true;
}

// Finds the interrupt for a slot and pin on the root bus by reading the node's map anew on each
// call. Returns 0 for "no interrupt" when the map is absent or has no usable entry.
int gen_pci_map_irq(const pci_dev *dev, u8 slot, u8 pin)
{
    pci_host_bridge *bridge = dev->bus->bridge;
    gen_pci *pci = (gen_pci *)bridge->private_data;
    // 4 cells per PCI unit address and pin; up to 16 cells a parent.
    static u32 map[4 * 8 * 64];
    u32 mask[4];
    int n = read_cells(pci->node, "interrupt-map", map, (int)ARRAY_SIZE(map));
    if (n <= 0)
        return 0;
    // The mask counts only if it has exactly four cells, one for each cell of the key. Otherwise
    // null is passed and all bits are compared.
    bool has_mask = read_cells(pci->node, "interrupt-map-mask", mask, 4) == 4;
    u32 child[4];
    of_pci_irq_child(bridge->busnr, PCI_DEVFN(slot, 0), pin, child);
    of_imap_result res;
    int err = of_irq_map_lookup(map, n, has_mask ? mask : nullptr, child, 3, 1, controller_cells, nullptr, &res);
    if (err) {
        dev_warn(&dev->dev, "no interrupt for slot %u pin %u in interrupt-map (%d)\n", slot, pin, err);
        return 0;
    }
    irq_fwspec spec{};
    // The lookup returns the parent's phandle, so the node is found again here to name the
    // interrupt controller.
    spec.fwnode = of_fwnode(fdt_node_offset_by_phandle(of_fdt(), res.phandle));
    spec.param_count = res.count;
    for (int i = 0; i < res.count; i++)
        spec.param[i] = res.spec[i];
    return (int)irq_create_fwspec_mapping(&spec);
}

const char *window_kind(unsigned long flags)
{
    if (flags & IORESOURCE_IO)
        return "IO";
    return flags & IORESOURCE_MEM_64 ? "MEM64" : "MEM";
}

int gen_pci_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    int node = dev->of_node;
    phys_addr_t start;
    u64 size;
    if (node < 0 || of_address_to_resource(node, 0, &start, &size)) {
        dev_err(dev, "missing \"reg\" property\n");
        return -EINVAL;
    }
    // The default is all 256 buses, restored in full if the property is missing, reversed or
    // beyond 0xff.
    u32 range[2] = {0, 0xff};
    if (read_cells(node, "bus-range", range, 2) != 2 || range[0] > range[1] || range[1] > 0xff) {
        range[0] = 0;
        range[1] = 0xff;
    }
    u64 buses = size >> PCI_ECAM_BUS_SHIFT;
    if (!buses) {
        dev_err(dev, "ECAM area too small\n");
        return -EINVAL;
    }
    // The bus range shrinks to what "reg" can hold at 1 MiB a bus: a 16 MiB area with buses 0 to
    // 0xff ends at bus 0x0f.
    if (range[1] - range[0] + 1 > buses)
        range[1] = (u32)(range[0] + buses - 1);

    gen_pci *pci = (gen_pci *)kzalloc(sizeof(*pci), GFP_KERNEL);
    // One check covers both allocations: the bridge is not tried without pci, and kfree accepts
    // the null pointer in that case.
    pci_host_bridge *bridge = pci ? pci_alloc_host_bridge(dev) : nullptr;
    if (!bridge) {
        kfree(pci);
        return -ENOMEM;
    }
    pci->node = node;
    pci->cfg.res_start = start;
    pci->cfg.bus_start = (u8)range[0];
    pci->cfg.bus_end = (u8)range[1];
    // Only the root bus is scanned: its megabyte is all that is mapped.
    pci->cfg.bus_map[0] = pci_remap_cfgspace(start, 1u << PCI_ECAM_BUS_SHIFT);
    if (!pci->cfg.bus_map[0]) {
        dev_err(dev, "can't map the ECAM window\n");
        // The bridge holds a counted device, so it is given up by dropping the reference, not by
        // kfree.
        put_device(&bridge->dev);
        kfree(pci);
        return -ENOMEM;
    }
    dev_info(dev, "ECAM at [mem 0x%llx-0x%llx] for [bus %02x-%02x]\n", (unsigned long long)start,
             (unsigned long long)(start + size - 1), range[0], range[1]);

    // Seven cells is the longest entry (3 + 2 + 2), with room for twice as many entries as there
    // are windows. Static, to keep the table off the kernel stack.
    static u32 ranges[7 * PCI_HOST_MAX_WINDOWS * 2];
    int n = read_cells(node, "ranges", ranges, (int)ARRAY_SIZE(ranges));
    if (n < 0 && of_property_present(node, "ranges"))
        dev_warn(dev, "\"ranges\" too long: no windows\n");
    // CPU addresses belong to the parent's address space, so their width comes from the parent
    // node; the width of sizes comes from this one.
    int pna = (int)cells_prop(fdt_parent_offset(of_fdt(), node), "#address-cells", 2);
    int ns = (int)cells_prop(node, "#size-cells", 2);
    int windows = n > 0 ? of_pci_parse_ranges(ranges, n, pna, ns, bridge->windows, PCI_HOST_MAX_WINDOWS) : 0;
    if (windows < 0) {
        dev_warn(dev, "malformed \"ranges\": no windows\n");
        windows = 0;
    }
    bool io_mapped = false;
    for (int i = 0; i < windows; i++) {
        pci_host_window *w = &bridge->windows[i];
        dev_info(dev, "  %s 0x%010llx..0x%010llx -> 0x%010llx\n", window_kind(w->flags),
                 (unsigned long long)w->cpu_start, (unsigned long long)(w->cpu_start + w->size - 1),
                 (unsigned long long)w->bus_start);
        // Memory windows need no more work. An I/O window's CPU address was logged above, before
        // it is replaced below.
        if (!(w->flags & IORESOURCE_IO))
            continue;
        // One I/O window, seen as ports 0..64K: drivers reach it through
        // the port mapping.
        if (io_mapped || w->size > 0x10000 || pci_ioremap_io(0, (phys_addr_t)w->cpu_start)) {
            dev_warn(dev, "I/O window 0x%llx not usable\n", (unsigned long long)w->cpu_start);
            // The entry stays in the array with no room in it, so the other windows keep their
            // places. Since io_mapped is still unchanged, a later I/O window can be tried if this
            // one failed first.
            w->size = 0;
            continue;
        }
        io_mapped = true;
        // From here on the window is counted in port numbers, not in physical addresses.
        w->cpu_start = 0;
        // The lowest ports stay free, as on legacy buses.
        if (w->size > 0x1000)
            w->used = 0x1000;
    }
    bridge->nr_windows = windows;
    bridge->ops = &pci_generic_ecam_ops;
    bridge->sysdata = &pci->cfg;
    bridge->domain_nr = next_domain++;
    bridge->busnr = (u8)range[0];
    bridge->bus_end = (u8)range[1];
    bridge->map_irq = gen_pci_map_irq;
    bridge->private_data = pci;
    platform_set_drvdata(pdev, bridge);
    int err = pci_host_probe(bridge);
    if (err) {
        dev_err(dev, "host bridge not added (%d)\n", err);
        // Undone with pci freed last, since the mapping's address is read from it.
        platform_set_drvdata(pdev, nullptr);
        put_device(&bridge->dev);
        iounmap(pci->cfg.bus_map[0]);
        kfree(pci);
    }
    return err;
}

const of_device_id gen_pci_of_match[] = {
    {"", "", "pci-host-ecam-generic", nullptr},
    {"", "", "", nullptr},
};

platform_driver gen_pci_driver = {
    .probe = gen_pci_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .driver = {.name = "pci-host-generic", .of_match_table = gen_pci_of_match},
    .id_table = nullptr,
};

} // namespace

int pci_host_generic_init(void)
{
    return platform_driver_register(&gen_pci_driver);
}
