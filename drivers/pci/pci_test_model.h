// Host-test model of a PCI root bus: functions with a configuration space
// whose BARs answer the sizing protocol (all ones written, the size mask
// read back), a command register, and nothing else writable; a host bridge
// over it with I/O, 32-bit and 64-bit memory windows. Shared by the PCI
// core's tests and the virtio transport's.
#pragma once

#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/pci.h>
#include <kavro/string.h>

#include <map>
#include <string>
#include <vector>

extern "C" int vfs_init_small();

namespace pcitest {

inline void core_up()
{
    static bool done;
    if (done)
        return;
    done = true;
    ASSERT_EQ(vfs_init_small(), 0);
    ASSERT_EQ(driver_init(), 0);
    do_mkdirat(AT_FDCWD, getname_kernel("/sys"), 0755);
    ASSERT_EQ(do_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    ASSERT_EQ(pci_driver_init(), 0);
}

struct Function {
    u8 cfg[4096] = {};
    // BAR i: its size (0: none); 64-bit BARs take i and i + 1.
    u64 bar_size[6] = {};
    bool bar_io[6] = {};
    bool bar_64[6] = {};
    bool bar_prefetch[6] = {};
    // Set when a BAR was sized while the command register decoded.
    bool sized_while_decoding = false;

    Function(u16 vendor, u16 device, u32 dev_class, u8 revision = 0)
    {
        set16(PCI_VENDOR_ID, vendor);
        set16(PCI_DEVICE_ID, device);
        set32(PCI_CLASS_REVISION, (dev_class << 8) | revision);
    }
    void set8(int at, u8 v) { cfg[at] = v; }
    void set16(int at, u16 v) { memcpy(&cfg[at], &v, 2); }
    void set32(int at, u32 v) { memcpy(&cfg[at], &v, 4); }
    u16 get16(int at) const
    {
        u16 v;
        memcpy(&v, &cfg[at], 2);
        return v;
    }
    u32 get32(int at) const
    {
        u32 v;
        memcpy(&v, &cfg[at], 4);
        return v;
    }
    void subsystem(u16 vendor, u16 device)
    {
        set16(PCI_SUBSYSTEM_VENDOR_ID, vendor);
        set16(PCI_SUBSYSTEM_ID, device);
    }
    void bar(int i, u64 size, bool io, bool is64 = false, bool prefetch = false)
    {
        bar_size[i] = size;
        bar_io[i] = io;
        bar_64[i] = is64;
        bar_prefetch[i] = prefetch;
        set32(PCI_BASE_ADDRESS_0 + 4 * i, type_bits(i));
    }
    u32 type_bits(int i) const
    {
        if (bar_io[i])
            return PCI_BASE_ADDRESS_SPACE_IO;
        return (bar_64[i] ? PCI_BASE_ADDRESS_MEM_TYPE_64 : 0) | (bar_prefetch[i] ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
    }
    // Appends a capability of `len` bytes at `at` to the list.
    void cap(u8 at, u8 id, const std::vector<u8> &body = {})
    {
        set16(PCI_STATUS, (u16)(get16(PCI_STATUS) | PCI_STATUS_CAP_LIST));
        u8 *link = &cfg[PCI_CAPABILITY_LIST];
        while (*link)
            link = &cfg[*link + 1];
        *link = at;
        cfg[at] = id;
        cfg[at + 1] = 0;
        for (size_t i = 0; i < body.size(); i++)
            cfg[at + 2 + i] = body[i];
    }

    u32 read(int where, int size) const
    {
        u32 v = 0;
        memcpy(&v, &cfg[where], (size_t)size);
        return v;
    }
    void write(int where, int size, u32 v)
    {
        int bar = (where - PCI_BASE_ADDRESS_0) / 4;
        if (where >= PCI_BASE_ADDRESS_0 && where < PCI_BASE_ADDRESS_0 + 24 && size == 4) {
            if (v == ~0u && (get16(PCI_COMMAND) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
                sized_while_decoding = true;
            if (bar > 0 && bar_64[bar - 1] && bar_size[bar - 1]) {
                set32(where, v & (u32)(~(bar_size[bar - 1] - 1) >> 32));
            } else if (bar_size[bar]) {
                u32 low_mask = bar_io[bar] ? ~3u : ~0xfu;
                set32(where, (v & (u32)~(bar_size[bar] - 1) & low_mask) | type_bits(bar));
            }
            return;
        }
        if (where == PCI_COMMAND && size == 2) {
            set16(PCI_COMMAND, (u16)v);
            return;
        }
        if (where == PCI_INTERRUPT_LINE && size == 1)
            cfg[where] = (u8)v;
    }
};

// A root bus of such functions, by devfn, behind a host bridge.
struct Bus {
    std::map<unsigned int, Function *> fns;
    pci_ops ops{};
    pci_host_bridge *bridge = nullptr;
    std::vector<u8 *> owned;

    static inline Bus *active;

    Bus()
    {
        active = this;
        ops.map_bus = nullptr;
        ops.read = [](pci_bus *, unsigned int devfn, int where, int size, u32 *val) -> int {
            auto it = active->fns.find(devfn);
            *val = it == active->fns.end() ? ~0u >> (32 - 8 * size) : it->second->read(where, size);
            return PCIBIOS_SUCCESSFUL;
        };
        ops.write = [](pci_bus *, unsigned int devfn, int where, int size, u32 val) -> int {
            auto it = active->fns.find(devfn);
            if (it != active->fns.end())
                it->second->write(where, size, val);
            return PCIBIOS_SUCCESSFUL;
        };
    }
    ~Bus()
    {
        if (bridge)
            pci_remove_host_bridge(bridge);
        for (auto &f : fns)
            delete f.second;
        active = nullptr;
    }
    Function *add(unsigned int slot, unsigned int fn, u16 vendor, u16 device, u32 dev_class, u8 revision = 0)
    {
        Function *f = new Function(vendor, device, dev_class, revision);
        fns[PCI_DEVFN(slot, fn)] = f;
        return f;
    }
    // The windows QEMU's board gives, with the 32-bit memory window seen
    // by the processor 0x40000000 above its bus addresses.
    static constexpr u64 mem32_cpu = 0x50000000, mem32_bus = 0x10000000, mem32_size = 0x2eff0000;
    static constexpr u64 mem64_base = 0x8000000000ull;
    int probe(int (*map_irq)(const pci_dev *, u8, u8) = nullptr, u64 mem32 = mem32_size)
    {
        bridge = pci_alloc_host_bridge(nullptr);
        bridge->ops = &ops;
        bridge->windows[0] = {IORESOURCE_IO, 0, 0, 0x10000, 0x1000};
        bridge->windows[1] = {IORESOURCE_MEM, mem32_cpu, mem32_bus, mem32, 0};
        bridge->windows[2] = {IORESOURCE_MEM | IORESOURCE_MEM_64, mem64_base, mem64_base, mem64_base, 0};
        bridge->nr_windows = 3;
        bridge->map_irq = map_irq;
        return pci_host_probe(bridge);
    }
    pci_dev *dev(unsigned int slot, unsigned int fn)
    {
        pci_dev *d;
        list_for_each_entry(d, &bridge->bus->devices, bus_list)
            if (d->devfn == PCI_DEVFN(slot, fn))
                return d;
        return nullptr;
    }
};

} // namespace pcitest
