// The PCI core: configuration access through the host's accessors, the
// scan of a host's root bus (functions, BAR sizes, interrupt pins), BAR
// placement in the host's windows, interrupts through the host's lookup
// with the swizzle across bridges, capability lists, device enabling and
// BAR ownership, and the bus on which drivers bind by id.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/pci.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#ifndef KAVRO_HOST
#include <asm/io.h>
#endif

#include "pci.h"

#ifdef KAVRO_HOST
// Turns a host bridge whose fields are filled in into a populated root bus. pci_host_probe scans
// slots 0 to 31, places the BARs, looks up the interrupts and then adds the devices, in that
// order, because the later steps read what the earlier ones stored in pci_dev. Register accesses
// go through bus_read and bus_write to the ops of the bus. The flags of a resource carry the state
// between the parts: zero is no BAR, and IORESOURCE_UNSET is a sized BAR without an address, which
// enabling and mapping refuse. The scan's reference keeps a device alive until
// pci_remove_host_bridge drops it.
void *(*pci_host_iomap)(u64 cpu, u64 len, bool io);
#endif

namespace {

// The host drivers' bridges, for lookups by address.
LIST_HEAD(host_bridges);
// Ties a bridge to the host_bridges list. pci_host_probe allocates the link and
// pci_remove_host_bridge unlinks and frees it; the bridge itself is not owned by it.
struct bridge_link {
    list_head node;
    pci_host_bridge *bridge;
};

// The alignment must be a power of two, since a - 1 serves as the mask: 0x1120 aligned to 0x100
// gives 0x121f & ~0xff = 0x1200.
u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// An access must be naturally aligned: a 4-byte read at 0x11 fails since 0x11 & 3 is 1, while a
// byte may sit at any offset that is not negative. The size has to be a power of two.
bool bad_register(int where, int size) { return where < 0 || (where & (size - 1)) != 0; }

// Every configuration read in this file ends here. Callers such as size_bar and find_next_cap
// ignore the return code, so a failed read has to leave a defined value in *val.
int bus_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (bad_register(where, size)) {
        *val = ~0u;
        return PCIBIOS_BAD_REGISTER_NUMBER;
    }
    int rc = bus->ops->read(bus, devfn, where, size, val);
    // A failed read looks like an absent device: all ones in the width asked for, so 0xffff for a
    // word. What the accessor may have left in *val is overwritten.
    if (rc != PCIBIOS_SUCCESSFUL)
        *val = size == 4 ? ~0u : size == 2 ? 0xffffu : 0xffu;
    return rc;
}

int bus_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (bad_register(where, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return bus->ops->write(bus, devfn, where, size, val);
}

// Runs when the last reference to the device goes, which may be after its removal from the bus if
// someone still holds it through pci_dev_get.
void pci_release_dev(device *dev)
{
    kfree(to_pci_dev(dev));
}

// The bus has no reference count of its own: it is freed together with its bridge, so the bridge
// must outlive the users of the bus.
void pci_release_host_bridge_dev(device *dev)
{
    pci_host_bridge *bridge = container_of(dev, pci_host_bridge, dev);
    kfree(bridge->bus);
    kfree(bridge);
}

// ---- scanning ----

// Sizes BAR `i` of a type 0 header: returns the number of registers it
// takes (2 for a 64-bit memory BAR, else 1). Decoding is off meanwhile.
int size_bar(pci_dev *dev, int i)
{
    int reg = PCI_BASE_ADDRESS_0 + 4 * i;
    resource *res = &dev->resource[i];
    u32 orig, mask;
    pci_read_config_dword(dev, reg, &orig);
    // Address bits that the device does not decode ignore the write, so reading back ones shows
    // the size. The original value goes back at once, and its low bits tell the kind of BAR.
    pci_write_config_dword(dev, reg, ~0u);
    pci_read_config_dword(dev, reg, &mask);
    pci_write_config_dword(dev, reg, orig);
    *res = resource{};
    res->name = pci_name(dev);
    // Nothing implemented, or nothing answering. The cleared resource, with zero flags, marks the
    // slot as empty for the loops that follow.
    if (mask == 0 || mask == ~0u)
        return 1;
    if (orig & PCI_BASE_ADDRESS_SPACE_IO) {
        // A device may leave the upper 16 bits of an I/O BAR at zero, so just the lower 16 count:
        // a mask of 0xffffffe1 becomes 0xffe0.
        u32 sz = mask & PCI_BASE_ADDRESS_IO_MASK & 0xffff;
        if (!sz)
            return 1;
        // The lowest set bit of the mask is the size: 0xffe0 gives 0x20.
        u64 size = (u64)(sz & -sz);
        // The BAR's own low bits stay in the flags, as readers of the
        // resource table expect.
        res->flags = IORESOURCE_IO | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET | (orig & ~PCI_BASE_ADDRESS_IO_MASK);
        // Until placement start is 0 and end is size - 1, so that end - start + 1 yields the size
        // before and after an address is assigned.
        res->end = (phys_addr_t)(size - 1);
        return 1;
    }
    u64 size_mask = mask & PCI_BASE_ADDRESS_MEM_MASK;
    int regs = 1;
    res->flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET | (orig & ~PCI_BASE_ADDRESS_MEM_MASK);
    if (orig & PCI_BASE_ADDRESS_MEM_PREFETCH)
        res->flags |= IORESOURCE_PREFETCH;
    // A 64-bit BAR takes the next register as its upper half. The last BAR has no next register,
    // hence the check on the index.
    if ((orig & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64 && i < PCI_STD_NUM_BARS - 1) {
        u32 orig_hi, mask_hi;
        pci_read_config_dword(dev, reg + 4, &orig_hi);
        pci_write_config_dword(dev, reg + 4, ~0u);
        pci_read_config_dword(dev, reg + 4, &mask_hi);
        pci_write_config_dword(dev, reg + 4, orig_hi);
        size_mask |= (u64)mask_hi << 32;
        res->flags |= IORESOURCE_MEM_64;
        regs = 2;
    } else {
        // Sets the upper half to ones, as if those bits were decoded, so that the 64-bit
        // arithmetic below serves both widths.
        size_mask |= 0xffffffff00000000ull;
    }
    // Neither half has an address bit, so there is no BAR here. The count of registers is still
    // returned, or the upper half would be sized as a BAR of its own.
    if (!(size_mask & ~0xfull)) {
        res->flags = 0;
        return regs;
    }
    // Again the lowest set bit: a mask of 0xffffffffffffc000 gives a size of 0x4000.
    u64 size = size_mask & -size_mask;
    res->end = (phys_addr_t)(size - 1);
    return regs;
}

// While the sizing has ones in a BAR, a device that decodes would answer at a wrong address.
// Decoding is therefore switched off first, and the command register gets its old value back after
// the last BAR is restored.
void read_bases(pci_dev *dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
        pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    // The step is 1 or 2, so the upper half of a 64-bit BAR is skipped and its resource stays zero
    // from the allocation.
    for (int i = 0; i < PCI_STD_NUM_BARS;)
        i += size_bar(dev, i);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
        pci_write_config_word(dev, PCI_COMMAND, cmd);
}

// The extended space exists for PCI Express functions and also needs a host that reaches it, so
// the capability is checked first and then a read just past the first 256 bytes. An error or all
// ones there means the small size.
int cfg_space_size(pci_dev *dev)
{
    if (!pci_find_capability(dev, PCI_CAP_ID_EXP))
        return PCI_CFG_SPACE_SIZE;
    u32 v;
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &v) != PCIBIOS_SUCCESSFUL || v == ~0u)
        return PCI_CFG_SPACE_SIZE;
    return PCI_CFG_SPACE_EXP_SIZE;
}

// Returns the new device, already on the list of the bus, or null if nothing answers or memory is
// short. The list keeps the reference that device_initialize made.
pci_dev *scan_device(pci_bus *bus, unsigned int devfn)
{
    u32 id;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &id) != PCIBIOS_SUCCESSFUL)
        return nullptr;
    // All ones or zeroes: nothing answers there.
    if (id == ~0u || id == 0 || (id & 0xffff) == 0xffff || (id & 0xffff) == 0)
        return nullptr;
    pci_dev *dev = (pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    // The bus and devfn must be set before the first pci_read_config call on the device, which
    // takes its route from them.
    dev->bus = bus;
    dev->devfn = devfn;
    dev->vendor = (u16)id;
    dev->device = (u16)(id >> 16);
    device_initialize(&dev->dev);
    dev->dev.of_node = -1;
    dev->dev.release = pci_release_dev;
    dev->dev.bus = &pci_bus_type;
    dev->dev.parent = bus->bridge ? &bus->bridge->dev : nullptr;
    // The name must exist before read_bases, because size_bar puts pci_name into each resource it
    // fills.
    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));

    u32 class_rev;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev);
    dev->revision = (u8)class_rev;
    dev->dev_class = class_rev >> 8;
    pci_read_config_byte(dev, PCI_HEADER_TYPE, &dev->hdr_type);
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->pin);
    // Pins 1 to 4 stand for INTA to INTD. Another value counts as no pin, which makes assign_irq
    // skip the lookup.
    if (dev->pin > 4)
        dev->pin = 0;
    // Bridge headers lay out these registers differently, so other header types keep zero
    // subsystem ids and an empty resource table, and placement passes them by.
    if ((dev->hdr_type & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_NORMAL) {
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        read_bases(dev);
    }
    dev->cfg_size = cfg_space_size(dev);
    dev_info(&dev->dev, "[%04x:%04x] type %02x class 0x%06x\n", dev->vendor, dev->device,
             dev->hdr_type & PCI_HEADER_TYPE_MASK, dev->dev_class);
    list_add_tail(&dev->bus_list, &bus->devices);
    return dev;
}

// Functions 1..7 exist only behind a multi-function function 0.
void scan_slot(pci_bus *bus, unsigned int slot)
{
    pci_dev *dev = scan_device(bus, PCI_DEVFN(slot, 0));
    if (!dev || !(dev->hdr_type & PCI_HEADER_TYPE_MFD))
        return;
    // Function numbers may have gaps, so a function that does not answer does not end the loop.
    for (unsigned int fn = 1; fn < 8; fn++)
        scan_device(bus, PCI_DEVFN(slot, fn));
}

// ---- placement ----

pci_host_window *window_for(pci_host_bridge *bridge, const resource *res, bool allow_64)
{
    unsigned long type = res->flags & (IORESOURCE_IO | IORESOURCE_MEM);
    u64 size = (u64)(res->end - res->start + 1);
    for (int i = 0; i < bridge->nr_windows; i++) {
        pci_host_window *w = &bridge->windows[i];
        if ((w->flags & (IORESOURCE_IO | IORESOURCE_MEM)) != type)
            continue;
        // Windows above 4 GiB take only 64-bit BARs.
        if (type == IORESOURCE_MEM && (w->flags & IORESOURCE_MEM_64) != (allow_64 ? IORESOURCE_MEM_64 : 0))
            continue;
        // A BAR decodes by masking address bits, so it has to start at a multiple of its size. The
        // alignment is done on bus addresses, which are what the device sees.
        u64 start = align_up(w->bus_start + w->used, size);
        // The second comparison rejects a sum that wraps around 64 bits.
        if (start + size <= w->bus_start + w->size && start + size > start)
            return w;
    }
    return nullptr;
}

void write_bar(pci_dev *dev, int bar, u64 bus_addr)
{
    int reg = PCI_BASE_ADDRESS_0 + 4 * bar;
    u32 orig;
    pci_read_config_dword(dev, reg, &orig);
    // The low bits of the register describe the BAR, two for I/O and four for memory, and are
    // written back as read: an I/O BAR at 0x1100 becomes 0x1101.
    u32 low = (u32)bus_addr | (orig & (dev->resource[bar].flags & IORESOURCE_IO ? 0x3u : 0xfu));
    pci_write_config_dword(dev, reg, low);
    if (dev->resource[bar].flags & IORESOURCE_MEM_64)
        pci_write_config_dword(dev, reg + 4, (u32)(bus_addr >> 32));
}

// Places one BAR: 32-bit memory windows first (any BAR decodes there),
// then the 64-bit window for 64-bit BARs.
void assign_bar(pci_host_bridge *bridge, pci_dev *dev, int bar)
{
    resource *res = &dev->resource[bar];
    pci_host_window *w = window_for(bridge, res, false);
    if (!w && (res->flags & IORESOURCE_MEM_64))
        w = window_for(bridge, res, true);
    u64 size = (u64)(res->end - res->start + 1);
    if (!w) {
        dev_info(&dev->dev, "BAR %d: no space for %s size 0x%llx\n", bar,
                 res->flags & IORESOURCE_IO ? "io" : "mem", (unsigned long long)size);
        // Without an address the BAR stays marked, and pci_enable_device returns -EINVAL for its
        // device. The other BARs are still placed.
        res->flags |= IORESOURCE_UNSET;
        return;
    }
    u64 bus_addr = align_up(w->bus_start + w->used, size);
    // used counts from the start of the window and takes in the alignment gap before this BAR, so
    // nothing is placed in that gap later.
    w->used = bus_addr + size - w->bus_start;
    write_bar(dev, bar, bus_addr);
    // The register holds the bus address and the resource the processor's: the offset into the
    // window is the same, the base differs.
    res->start = (phys_addr_t)(bus_addr - w->bus_start + w->cpu_start);
    res->end = (phys_addr_t)(res->start + size - 1);
    res->flags &= ~IORESOURCE_UNSET;
}

// Largest BARs first, so that the alignment of each leaves no holes
// before the next.
void assign_bus_resources(pci_host_bridge *bridge, pci_bus *bus)
{
    struct item {
        pci_dev *dev;
        int bar;
        u64 size;
    };
    unsigned int n = 0;
    pci_dev *dev;
    // Counts first so that the array can be allocated in one piece; the second walk must apply the
    // same test on flags to fill exactly n items.
    list_for_each_entry(dev, &bus->devices, bus_list)
        for (int i = 0; i < PCI_STD_NUM_BARS; i++)
            if (dev->resource[i].flags)
                n++;
    if (!n)
        return;
    item *items = (item *)kcalloc(n, sizeof(item), GFP_KERNEL);
    // Without the array no BAR is placed: they keep IORESOURCE_UNSET, and their devices cannot be
    // enabled.
    if (!items)
        return;
    unsigned int k = 0;
    list_for_each_entry(dev, &bus->devices, bus_list)
        for (int i = 0; i < PCI_STD_NUM_BARS; i++)
            if (dev->resource[i].flags)
                items[k++] = {dev, i, (u64)(dev->resource[i].end - dev->resource[i].start + 1)};
    // An insertion sort by falling size. The strict comparison leaves BARs of equal size in scan
    // order, so placement is the same on every run over the same devices.
    for (unsigned int i = 1; i < n; i++)
        for (unsigned int j = i; j > 0 && items[j - 1].size < items[j].size; j--) {
            item t = items[j];
            items[j] = items[j - 1];
            items[j - 1] = t;
        }
    for (unsigned int i = 0; i < n; i++)
        assign_bar(bridge, items[i].dev, items[i].bar);
    kfree(items);
}

void assign_irq(pci_host_bridge *bridge, pci_dev *dev)
{
    dev->irq = 0;
    if (dev->pin && bridge->map_irq) {
        // Works on a copy, as the swizzle changes the pin to the one seen on the root bus while
        // dev->pin keeps the device's own.
        u8 pin = dev->pin;
        u8 slot = pci_common_swizzle(dev, &pin);
        int irq = bridge->map_irq(dev, slot, pin);
        // Zero or a negative result of the lookup leaves irq at 0, meaning no interrupt.
        if (irq > 0)
            dev->irq = (unsigned int)irq;
    }
    // The line register has no effect on routing; it records the number for software that reads
    // it, cut to the low 8 bits.
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
}

} // namespace

// ---- configuration access ----

int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
    u32 v;
    // On failure bus_read has filled v with ones, so the truncated value is 0xff.
    int rc = bus_read(bus, devfn, where, 1, &v);
    *val = (u8)v;
    return rc;
}

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
    u32 v;
    int rc = bus_read(bus, devfn, where, 2, &v);
    *val = (u16)v;
    return rc;
}

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
    return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val)
{
    return bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val)
{
    return bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val)
{
    return bus_write(bus, devfn, where, 4, val);
}

int pci_read_config_byte(const pci_dev *dev, int where, u8 *val)
{
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const pci_dev *dev, int where, u16 *val)
{
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const pci_dev *dev, int where, u32 *val)
{
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const pci_dev *dev, int where, u8 val)
{
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const pci_dev *dev, int where, u16 val)
{
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const pci_dev *dev, int where, u32 val)
{
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// Both the processor and the bus are little-endian.
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    volatile void *addr = bus->ops->map_bus(bus, devfn, where);
    // *val is left alone here; bus_read fills in the ones when it sees the error.
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // The access has exactly the width asked for, since a wider one could touch neighbouring
    // registers with side effects. Sizes other than 1 and 2 are taken as 4.
    if (size == 1)
        *val = *(volatile u8 *)addr;
    else if (size == 2)
        *val = *(volatile u16 *)addr;
    else
        *val = *(volatile u32 *)addr;
    return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    volatile void *addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (size == 1)
        *(volatile u8 *)addr = (u8)val;
    else if (size == 2)
        *(volatile u16 *)addr = (u16)val;
    else
        *(volatile u32 *)addr = val;
    return PCIBIOS_SUCCESSFUL;
}

// ---- capabilities ----

namespace {
// Follows the list from the pointer at `pos`.
u8 find_next_cap(const pci_dev *dev, u8 pos, int cap)
{
    // At most 48 entries fit after the header: a loop in the list ends
    // there.
    int ttl = (PCI_CFG_SPACE_SIZE - PCI_STD_HEADER_SIZEOF) / 4;
    // pos is where a pointer byte is stored, not where a capability starts, so the same walk
    // serves the head of the list and the next field of an entry.
    u8 next;
    pci_read_config_byte(dev, pos, &next);
    while (ttl--) {
        // Pointers below 64 would lead into the header; this also covers 0, the regular end of the
        // list.
        if (next < PCI_STD_HEADER_SIZEOF)
            break;
        // The two low bits of a pointer are reserved and must be masked off before use.
        next &= (u8)~3;
        u16 ent;
        // One word holds both fields: the id in the low byte and the next pointer in the high
        // byte.
        pci_read_config_word(dev, next, &ent);
        u8 id = (u8)ent;
        if (id == 0xff)
            break;
        if (id == cap)
            return next;
        next = (u8)(ent >> 8);
    }
    return 0;
}
} // namespace

u8 pci_find_next_capability(const pci_dev *dev, u8 pos, int cap)
{
    // Starts from the next pointer of the capability at pos, so that entry itself is not found
    // again.
    return find_next_cap(dev, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}

u8 pci_find_capability(const pci_dev *dev, int cap)
{
    u16 status;
    pci_read_config_word(dev, PCI_STATUS, &status);
    // Without the status bit the pointer register has no meaning, so it is not followed.
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    return find_next_cap(dev, PCI_CAPABILITY_LIST, cap);
}

// ---- INTx swizzle ----

u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin)
{
    // Rotates the pin by the slot, counting from 0 for the modulo and from 1 outside: pin 4 in
    // slot 1 gives (3 + 1) % 4 + 1 = 1.
    return (u8)((((pin - 1) + PCI_SLOT(dev->devfn)) % 4) + 1);
}

u8 pci_common_swizzle(const pci_dev *dev, u8 *pinp)
{
    u8 pin = *pinp;
    // self is the bridge leading to a bus and is null on the root bus. The loop climbs until there
    // and returns the slot of the device found on the root bus, with *pinp changed to match.
    while (dev->bus->self) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return (u8)PCI_SLOT(dev->devfn);
}

// ---- host bridges ----

pci_host_bridge *pci_alloc_host_bridge(device *parent)
{
    // The caller gets the first reference, which put_device in pci_remove_host_bridge gives up.
    // The ops, bus number, windows and lookup are to be filled in before pci_host_probe.
    pci_host_bridge *bridge = (pci_host_bridge *)kzalloc(sizeof(*bridge), GFP_KERNEL);
    if (!bridge)
        return nullptr;
    device_initialize(&bridge->dev);
    bridge->dev.of_node = -1;
    bridge->dev.parent = parent;
    bridge->dev.release = pci_release_host_bridge_dev;
    bridge->bus_end = 0xff;
    return bridge;
}

int pci_host_probe(pci_host_bridge *bridge)
{
    pci_bus *bus = (pci_bus *)kzalloc(sizeof(*bus), GFP_KERNEL);
    if (!bus)
        return -ENOMEM;
    INIT_LIST_HEAD(&bus->devices);
    bus->ops = bridge->ops;
    bus->sysdata = bridge->sysdata;
    bus->bridge = bridge;
    bus->number = bridge->busnr;
    // Stored before device_add, so that on an error the bus is freed by the bridge's release
    // function.
    bridge->bus = bus;
    dev_set_name(&bridge->dev, "pci%04x:%02x", bridge->domain_nr, bridge->busnr);
    // The bridge is the parent of the devices scanned below and must be added before them.
    int err = device_add(&bridge->dev);
    if (err)
        return err;
    bridge_link *link = (bridge_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    if (link) {
        link->bridge = bridge;
        list_add_tail(&link->node, &host_bridges);
    }

    for (unsigned int slot = 0; slot < 32; slot++)
        scan_slot(bus, slot);
    // Placement waits for the whole scan, because it sorts the BARs of all devices on the bus by
    // size.
    assign_bus_resources(bridge, bus);
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        assign_irq(bridge, dev);
    // The devices are added last, when their BARs and interrupts are settled, so that whoever
    // learns of them sees final values. One that fails stays on the list with is_added clear.
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (device_add(&dev->dev) == 0)
            dev->is_added = true;
        else
            dev_err(&dev->dev, "failed to add the device\n");
    }
    return 0;
}

void pci_remove_host_bridge(pci_host_bridge *bridge)
{
    bridge_link *link, *n;
    list_for_each_entry_safe(link, n, &host_bridges, node)
        if (link->bridge == bridge) {
            list_del(&link->node);
            kfree(link);
        }
    pci_bus *bus = bridge->bus;
    if (bus) {
        pci_dev *dev, *next;
        // The safe form is needed, as put_device may free the entry. device_del runs just for
        // devices that were added, while the scan's reference is dropped for all of them.
        list_for_each_entry_safe(dev, next, &bus->devices, bus_list) {
            list_del(&dev->bus_list);
            if (dev->is_added)
                device_del(&dev->dev);
            put_device(&dev->dev);
        }
    }
    // The bridge goes after its children, whose parent it is.
    device_del(&bridge->dev);
    put_device(&bridge->dev);
}

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int busnr, unsigned int devfn)
{
    bridge_link *link;
    list_for_each_entry(link, &host_bridges, node) {
        pci_bus *bus = link->bridge->bus;
        if (!bus || link->bridge->domain_nr != domain || bus->number != busnr)
            continue;
        pci_dev *dev;
        list_for_each_entry(dev, &bus->devices, bus_list)
            if (dev->devfn == devfn)
                return pci_dev_get(dev);
    }
    return nullptr;
}

// ---- enabling ----

int pci_enable_device(pci_dev *dev)
{
    // Calls are counted, and the registers are touched by the first one alone. A failure below
    // takes the count back, so that a later call tries again.
    if (dev->enable_cnt++ > 0)
        return 0;
    u16 cmd, want = 0;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        const resource &r = dev->resource[i];
        if (!r.flags)
            continue;
        if (r.flags & IORESOURCE_UNSET) {
            dev_err(&dev->dev, "can't enable device: BAR %d not assigned\n", i);
            dev->enable_cnt--;
            return -EINVAL;
        }
        want |= r.flags & IORESOURCE_IO ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
    }
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    // Adds the decoding bits for the kinds of BAR present and lets the device raise INTx, leaving
    // the other command bits as they are.
    u16 set = (u16)((cmd | want) & ~PCI_COMMAND_INTX_DISABLE);
    if (set != cmd)
        pci_write_config_word(dev, PCI_COMMAND, set);
    return 0;
}

void pci_disable_device(pci_dev *dev)
{
    // Acts when the count falls from 1 to 0; a surplus call changes nothing. Bus mastering stops
    // then, while the decoding bits stay set.
    if (dev->enable_cnt <= 0 || --dev->enable_cnt > 0)
        return;
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MASTER)
        pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MASTER));
    dev->is_busmaster = false;
}

namespace {
void set_master(pci_dev *dev, bool on)
{
    u16 cmd, want;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    want = on ? (u16)(cmd | PCI_COMMAND_MASTER) : (u16)(cmd & ~PCI_COMMAND_MASTER);
    if (want != cmd)
        pci_write_config_word(dev, PCI_COMMAND, want);
    dev->is_busmaster = on;
}
} // namespace

void pci_set_master(pci_dev *dev) { set_master(dev, true); }
void pci_clear_master(pci_dev *dev) { set_master(dev, false); }

// ---- BAR ownership and mapping ----

int pci_request_region(pci_dev *dev, int bar, const char *name)
{
    if (bar < 0 || bar >= PCI_NUM_RESOURCES || !pci_resource_len(dev, bar) || !dev->resource[bar].flags)
        return -EINVAL;
    if (dev->region_owner[bar]) {
        dev_warn(&dev->dev, "BAR %d: can't reserve, in use by %s\n", bar, dev->region_owner[bar]);
        return -EBUSY;
    }
    // The pointer is kept, not the text, so the name must live as long as the claim. A null
    // pointer marks a BAR as free.
    dev->region_owner[bar] = name;
    return 0;
}

void pci_release_region(pci_dev *dev, int bar)
{
    // The owner is not compared, so a caller must release just what it has claimed.
    if (bar >= 0 && bar < PCI_NUM_RESOURCES)
        dev->region_owner[bar] = nullptr;
}

int pci_request_selected_regions(pci_dev *dev, int bars, const char *name)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)))
            continue;
        int err = pci_request_region(dev, i, name);
        if (err) {
            // Gives back the BARs taken before the failure: with bars 0x5 and BAR 2 busy, i falls
            // to 1, which is not selected, and then to 0, which is released.
            while (--i >= 0)
                if (bars & (1 << i))
                    pci_release_region(dev, i);
            return err;
        }
    }
    return 0;
}

void pci_release_selected_regions(pci_dev *dev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(dev, i);
}

void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
    if (bar < 0 || bar >= PCI_NUM_RESOURCES)
        return nullptr;
    const resource &r = dev->resource[bar];
    u64 len = pci_resource_len(dev, bar);
    // An unset BAR has a size but no real address, so it must not be mapped.
    if (!len || !r.flags || (r.flags & IORESOURCE_UNSET) || offset >= len)
        return nullptr;
    // A maxlen of 0 means up to the end: offset 0x1000 in a BAR of 0x4000 bytes maps 0x3000. A
    // larger maxlen than what remains is cut.
    len -= offset;
    if (maxlen && maxlen < len)
        len = maxlen;
    u64 start = (u64)r.start + offset;
#ifdef KAVRO_HOST
    return pci_host_iomap ? pci_host_iomap(start, len, (r.flags & IORESOURCE_IO) != 0) : nullptr;
#else
    if (r.flags & IORESOURCE_IO)
        return ioport_map((unsigned long)start, (unsigned int)len);
    return ioremap((phys_addr_t)start, (size_t)len);
#endif
}

void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen)
{
    return pci_iomap_range(dev, bar, 0, maxlen);
}

#ifdef KAVRO_HOST
void pci_iounmap(void *, void *) {}
#endif

pci_dev *pci_dev_get(pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}
