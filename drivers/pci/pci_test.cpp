// The PCI core on a modelled root bus: which functions the scan finds,
// BAR sizing and placement in the host's windows (largest first, aligned,
// 64-bit BARs in two registers, decoding off while sizing, bus against
// processor addresses), INTx through QEMU's interrupt map and the swizzle
// across a bridge, the capability walk, enabling, BAR ownership, binding
// by id, and the files lspci reads.
#include "pci_test_model.h"

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/pci-ecam.h>

#include "../../mm/test_arena.h"
#include "../base/sysfs_test_files.h"

#include <algorithm>

namespace {

// Builds a modelled bus function by function, probes it and compares the pci_dev fields with the
// registers the model holds afterwards. Tests on the Pci fixture go through the whole core,
// including drivers and sysfs; the PciIrq and PciEcam ones call the lookup, swizzle, window and
// address functions directly on tables and arrays. Functions must be added to the bus before its
// probe, since that is when the scan runs. The memory arena is booted once ahead of the tests,
// because the kernel allocations under test need it.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

using sysfs_test::read_file;
using sysfs_test::read_link;
using sysfs_test::write_file;

// QEMU's "interrupt-map" of its board's ECAM host, as the device tree
// gives it: four slots by four pins onto GIC SPIs 3..6 (phandle 0x8002,
// two address cells, three interrupt cells).
const u32 qemu_map[] = {
    0x00,   0, 0, 1, 0x8002, 0, 0, 0, 3, 4, 0x00,   0, 0, 2, 0x8002, 0, 0, 0, 4, 4,
    0x00,   0, 0, 3, 0x8002, 0, 0, 0, 5, 4, 0x00,   0, 0, 4, 0x8002, 0, 0, 0, 6, 4,
    0x800,  0, 0, 1, 0x8002, 0, 0, 0, 4, 4, 0x800,  0, 0, 2, 0x8002, 0, 0, 0, 5, 4,
    0x800,  0, 0, 3, 0x8002, 0, 0, 0, 6, 4, 0x800,  0, 0, 4, 0x8002, 0, 0, 0, 3, 4,
    0x1000, 0, 0, 1, 0x8002, 0, 0, 0, 5, 4, 0x1000, 0, 0, 2, 0x8002, 0, 0, 0, 6, 4,
    0x1000, 0, 0, 3, 0x8002, 0, 0, 0, 3, 4, 0x1000, 0, 0, 4, 0x8002, 0, 0, 0, 4, 4,
    0x1800, 0, 0, 1, 0x8002, 0, 0, 0, 6, 4, 0x1800, 0, 0, 2, 0x8002, 0, 0, 0, 3, 4,
    0x1800, 0, 0, 3, 0x8002, 0, 0, 0, 4, 4, 0x1800, 0, 0, 4, 0x8002, 0, 0, 0, 5, 4,
};
// Applied to the child cells before the comparison. 0x1800 keeps two slot bits and 7 the pin: slot
// 5 is 0x2800, which masks to 0x800, the entries of slot 1.
const u32 qemu_mask[] = {0x1800, 0, 0, 7};

// Tells the lookup how many cells follow the phandle, which it needs to step through the map: 3
// address, 1 pin, 1 phandle, 2 address and 3 interrupt cells make entries of 10. False means an
// unknown controller.
bool gic_cells(u32 phandle, int *addr, int *intr, void *)
{
    if (phandle != 0x8002)
        return false;
    *addr = 2;
    *intr = 3;
    return true;
}

// The board's lookup: SPI n is interrupt 32 + n here.
int qemu_map_irq(const pci_dev *, u8 slot, u8 pin)
{
    u32 child[4];
    // Function 0 will do for any function of the slot, as the mask drops the function bits.
    of_pci_irq_child(0, PCI_DEVFN(slot, 0), pin, child);
    of_imap_result res;
    // A failed lookup becomes 0, which assign_irq takes as no interrupt.
    if (of_irq_map_lookup(qemu_map, (int)ARRAY_SIZE(qemu_map), qemu_mask, child, 3, 1, gic_cells, nullptr, &res))
        return 0;
    // The second interrupt cell holds the SPI number: slot 1 with pin 1 has SPI 4 and so gives 36.
    return 32 + (int)res.spec[1];
}

class Pci : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcitest::core_up();
        // Cleared after the core is up, so that searches of the log see the output of the test
        // alone.
        host_printk_clear();
    }
};

TEST_F(Pci, ScanFindsFunctionsAndTheirIds)
{
    pcitest::Bus bus;
    auto *net = bus.add(1, 0, 0x1af4, 0x1000, 0x020000);
    net->subsystem(0x1af4, 1);
    // The multi-function bit in function 0 makes the scan try functions 1 to 7. Functions 1 and 2
    // are missing here, and function 3 must still be found.
    auto *mfd = bus.add(2, 0, 0x1234, 0x1111, 0x030000, 2);
    mfd->set8(PCI_HEADER_TYPE, PCI_HEADER_TYPE_MFD);
    bus.add(2, 3, 0x1234, 0x2222, 0x058000);
    // Function 1 of a slot without function 0 is not looked for, nor
    // functions of a single-function device.
    bus.add(3, 1, 0x1234, 0x3333, 0);
    // The header of function 0 in slot 1 lacks the multi-function bit, so this function must stay
    // unseen although it would answer.
    bus.add(1, 2, 0x1234, 0x4444, 0);
    ASSERT_EQ(bus.probe(), 0);

    std::vector<std::string> names;
    pci_dev *d;
    list_for_each_entry(d, &bus.bridge->bus->devices, bus_list)
        names.push_back(pci_name(d));
    // The list keeps the order of the scan: by slot, then by function.
    EXPECT_EQ(names, (std::vector<std::string>{"0000:00:01.0", "0000:00:02.0", "0000:00:02.3"}));
    pci_dev *n = bus.dev(1, 0);
    EXPECT_EQ(n->vendor, 0x1af4);
    EXPECT_EQ(n->device, 0x1000);
    EXPECT_EQ(n->subsystem_vendor, 0x1af4);
    EXPECT_EQ(n->subsystem_device, 1);
    EXPECT_EQ(n->dev_class, 0x020000u);
    EXPECT_EQ(bus.dev(2, 0)->revision, 2);
    EXPECT_EQ(bus.dev(2, 3)->device, 0x2222);
    // No Express capability was added, so the size stays at 256 bytes.
    EXPECT_EQ(n->cfg_size, PCI_CFG_SPACE_SIZE);
    EXPECT_TRUE(host_printk_output().find("pci 0000:00:01.0: [1af4:1000] type 00 class 0x020000") !=
                std::string::npos)
        << host_printk_output();
    // The lookup takes a reference, hence the pci_dev_put after the comparison.
    pci_dev *found = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 3));
    EXPECT_EQ(found, bus.dev(2, 3));
    pci_dev_put(found);
    EXPECT_EQ(pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 1)), nullptr);
}

TEST_F(Pci, BarsAreSizedAndPlacedInTheWindows)
{
    pcitest::Bus bus;
    auto *a = bus.add(1, 0, 0x1af4, 0x1000, 0x020000);
    // The flags after the size mean I/O, 64-bit and prefetchable, in that order.
    a->bar(0, 0x20, true);
    a->bar(1, 0x1000, false);
    a->bar(4, 0x4000, false, true, true);
    // Decoding on at the start: the sizing must switch it off.
    a->set16(PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    auto *b = bus.add(2, 0, 0x1234, 0x5678, 0x010000);
    b->bar(0, 0x100000, false);
    b->bar(2, 0x100, true);
    ASSERT_EQ(bus.probe(), 0);
    pci_dev *da = bus.dev(1, 0), *db = bus.dev(2, 0);

    EXPECT_FALSE(a->sized_while_decoding);
    // The command register must come back as it was, with both decoding bits on.
    EXPECT_EQ(a->get16(PCI_COMMAND), PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    // Largest first: b's megabyte at the window's start, then 16K, then 4K.
    EXPECT_EQ(db->resource[0].start, pcitest::Bus::mem32_cpu);
    EXPECT_EQ(b->get32(PCI_BASE_ADDRESS_0), pcitest::Bus::mem32_bus);
    // The first free address after b's BAR: 0x100000 is a multiple of 0x4000, so no gap arises.
    EXPECT_EQ(da->resource[4].start, pcitest::Bus::mem32_cpu + 0x100000);
    EXPECT_EQ(pci_resource_len(da, 4), 0x4000u);
    // The low bits survive the placement: 0x4 for a 64-bit BAR and 0x8 for prefetchable make 0xc.
    EXPECT_EQ(a->get32(PCI_BASE_ADDRESS_0 + 16), (u32)(pcitest::Bus::mem32_bus + 0x100000) | 0xc);
    // A 64-bit BAR goes to the 32-bit window if it fits, and its upper register is then written as
    // zero.
    EXPECT_EQ(a->get32(PCI_BASE_ADDRESS_0 + 20), 0u);
    EXPECT_EQ(da->resource[4].flags & (IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH),
              IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH);
    // The upper half of a 64-bit BAR is no BAR of its own.
    EXPECT_EQ(da->resource[5].flags, 0u);
    // Follows the 16K BAR: 0x100000 + 0x4000 = 0x104000.
    EXPECT_EQ(da->resource[1].start, pcitest::Bus::mem32_cpu + 0x104000);
    EXPECT_EQ(a->get32(PCI_BASE_ADDRESS_0 + 4), (u32)(pcitest::Bus::mem32_bus + 0x104000));
    // Ports: above the first 4K, aligned to their size.
    EXPECT_EQ(db->resource[2].start, 0x1000u);
    // The port BAR of 0x100 bytes was placed before this smaller one and ends at 0x10ff, so this
    // one starts at 0x1100.
    EXPECT_EQ(da->resource[0].start, 0x1100u);
    EXPECT_EQ(da->resource[0].end, 0x111fu);
    // The address 0x1100 with the I/O bit kept in bit 0.
    EXPECT_EQ(a->get32(PCI_BASE_ADDRESS_0), 0x1101u);
    EXPECT_EQ(da->resource[0].flags & (IORESOURCE_IO | IORESOURCE_MEM), IORESOURCE_IO);
    for (int i : {2, 3})
        EXPECT_EQ(da->resource[i].flags, 0u) << i;
}

TEST_F(Pci, BarWithoutRoomStaysUnsetAndTheDeviceCannotBeEnabled)
{
    pcitest::Bus bus;
    auto *small = bus.add(1, 0, 0x1234, 1, 0);
    small->bar(0, 0x1000, false);
    auto *big = bus.add(2, 0, 0x1234, 2, 0);
    // 2 GiB, more than the 32-bit window has room for, and as a 32-bit BAR it has no other window
    // to go to.
    big->bar(0, 0x80000000ull, false);
    auto *big64 = bus.add(3, 0, 0x1234, 3, 0);
    big64->bar(0, 0x80000000ull, false, true);
    ASSERT_EQ(bus.probe(nullptr, 0x10000), 0);
    EXPECT_TRUE(bus.dev(2, 0)->resource[0].flags & IORESOURCE_UNSET);
    // The refusal comes from IORESOURCE_UNSET; the count checked below must be back at 0, or a
    // later call would succeed without doing anything.
    EXPECT_EQ(pci_enable_device(bus.dev(2, 0)), -EINVAL);
    EXPECT_TRUE(host_printk_output().find("BAR 0: no space for mem size 0x80000000") != std::string::npos)
        << host_printk_output();
    EXPECT_EQ(bus.dev(2, 0)->enable_cnt, 0);
    // A 64-bit BAR that fits no 32-bit window goes above 4 GiB.
    EXPECT_EQ(bus.dev(3, 0)->resource[0].start, pcitest::Bus::mem64_base);
    // The upper register holds bits 32 and up of the bus address: 0x80 there is 512 GiB.
    EXPECT_EQ(big64->get32(PCI_BASE_ADDRESS_0 + 4), 0x80u);
    // The small BAR is tried last but still gets the start of the window, because a failed
    // placement uses up no space.
    EXPECT_EQ(bus.dev(1, 0)->resource[0].start, pcitest::Bus::mem32_cpu);
}

TEST_F(Pci, EnableSetsDecodingByBarKindAndMasterOnRequest)
{
    pcitest::Bus bus;
    auto *io = bus.add(1, 0, 0x1234, 1, 0);
    io->bar(0, 0x20, true);
    // Set beforehand so that the exact comparison after enabling shows the bit being cleared.
    io->set16(PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
    auto *mem = bus.add(2, 0, 0x1234, 2, 0);
    mem->bar(1, 0x1000, false);
    ASSERT_EQ(bus.probe(), 0);
    ASSERT_EQ(pci_enable_device(bus.dev(1, 0)), 0);
    EXPECT_EQ(io->get16(PCI_COMMAND), PCI_COMMAND_IO);
    ASSERT_EQ(pci_enable_device(bus.dev(2, 0)), 0);
    // The device has a memory BAR alone, so the I/O bit must stay off.
    EXPECT_EQ(mem->get16(PCI_COMMAND), PCI_COMMAND_MEMORY);
    pci_set_master(bus.dev(2, 0));
    EXPECT_EQ(mem->get16(PCI_COMMAND), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    // Enabling counts; the last disable stops bus mastering.
    ASSERT_EQ(pci_enable_device(bus.dev(2, 0)), 0);
    // The count falls from 2 to 1, and mastering has to survive.
    pci_disable_device(bus.dev(2, 0));
    EXPECT_TRUE(mem->get16(PCI_COMMAND) & PCI_COMMAND_MASTER);
    // From 1 to 0: this is the call that clears the master bit.
    pci_disable_device(bus.dev(2, 0));
    EXPECT_FALSE(mem->get16(PCI_COMMAND) & PCI_COMMAND_MASTER);

    EXPECT_EQ(pci_request_region(bus.dev(2, 0), 1, "one"), 0);
    EXPECT_EQ(pci_request_region(bus.dev(2, 0), 1, "two"), -EBUSY);
    // BAR 0 of this device does not exist, so asking for it is an invalid argument and not a
    // conflict.
    EXPECT_EQ(pci_request_region(bus.dev(2, 0), 0, "empty"), -EINVAL);
    // A failed selection keeps nothing.
    EXPECT_EQ(pci_request_selected_regions(bus.dev(2, 0), 0x3, "both"), -EINVAL);
    // Gives up the claim of "one"; the failed selection of 0x3 stopped at BAR 0 and did not touch
    // it.
    pci_release_region(bus.dev(2, 0), 1);
    // The value is a bit mask, so 0x2 selects BAR 1.
    EXPECT_EQ(pci_request_selected_regions(bus.dev(2, 0), 0x2, "both"), 0);
    EXPECT_STREQ(bus.dev(2, 0)->region_owner[1], "both");
}

TEST(PciIrq, QemuInterruptMapRoutesSlotsAndPins)
{
    // Slot s, pin p: SPI 3 + (s + p - 1) mod 4; the mask folds slot 4
    // onto slot 0 and ignores the function.
    struct {
        // The cases cover the wrap of the pin, such as slot 1 with pin 4: 3 + (1 + 4 - 1) % 4 = 3.
        // Slots 4, 5 and 31 fold onto 0, 1 and 3.
        unsigned int slot, fn;
        u8 pin;
        u32 spi;
    } cases[] = {
        {0, 0, 1, 3}, {0, 0, 4, 6}, {1, 0, 1, 4}, {1, 0, 4, 3}, {2, 5, 2, 6},
        {3, 0, 1, 6}, {3, 0, 3, 4}, {4, 0, 1, 3}, {5, 7, 2, 5}, {31, 0, 4, 5},
    };
    for (auto &c : cases) {
        u32 child[4];
        of_pci_irq_child(0, PCI_DEVFN(c.slot, c.fn), c.pin, child);
        of_imap_result res;
        ASSERT_EQ(of_irq_map_lookup(qemu_map, (int)ARRAY_SIZE(qemu_map), qemu_mask, child, 3, 1, gic_cells, nullptr,
                                    &res),
                  0)
            << c.slot << "/" << (int)c.pin;
        EXPECT_EQ(res.phandle, 0x8002u);
        // Three cells, as gic_cells reports for this controller: the SPI type 0, the number, and
        // the trigger flags 4.
        ASSERT_EQ(res.count, 3);
        EXPECT_EQ(res.spec[0], 0u);
        EXPECT_EQ(res.spec[1], c.spi) << c.slot << "/" << (int)c.pin;
        EXPECT_EQ(res.spec[2], 4u);
    }
}

TEST(PciIrq, MalformedOrMissingEntries)
{
    u32 child[4];
    // Slot 1, function 0 and pin 1, whose first cell is 0x800.
    of_pci_irq_child(0, PCI_DEVFN(1, 0), 1, child);
    of_imap_result res;
    // Without the mask slot 1 (0x800) has its own entries; pin 5 none.
    EXPECT_EQ(of_irq_map_lookup(qemu_map, (int)ARRAY_SIZE(qemu_map), nullptr, child, 3, 1, gic_cells, nullptr, &res),
              0);
    EXPECT_EQ(res.spec[1], 4u);
    // The fourth cell is the pin; 5 matches no entry, which is reported as not found and not as a
    // malformed map.
    child[3] = 5;
    EXPECT_EQ(of_irq_map_lookup(qemu_map, (int)ARRAY_SIZE(qemu_map), nullptr, child, 3, 1, gic_cells, nullptr, &res),
              -ENOENT);
    // Slot 1 with pin 4 does not match the first entry, so the lookup must step on to the second,
    // which a length of 15 cells cuts in half.
    child[3] = 4;
    // A map cut inside an entry, and one naming an unknown controller.
    EXPECT_EQ(of_irq_map_lookup(qemu_map, 15, qemu_mask, child, 3, 1, gic_cells, nullptr, &res), -EINVAL);
    u32 bad[10];
    memcpy(bad, qemu_map, sizeof bad);
    // Cell 4 is the phandle. With the controller unknown, the length of the entry is unknown too,
    // so the map is malformed even though this entry would not match.
    bad[4] = 0x1234;
    EXPECT_EQ(of_irq_map_lookup(bad, 10, qemu_mask, child, 3, 1, gic_cells, nullptr, &res), -EINVAL);
}

TEST_F(Pci, InterruptsComeFromTheHostLookup)
{
    pcitest::Bus bus;
    bus.add(1, 0, 0x1af4, 0x1000, 0x020000)->set8(PCI_INTERRUPT_PIN, 1);
    // Function 0 has no pin set but needs the multi-function bit, or function 3 would not be
    // scanned.
    auto *m = bus.add(2, 0, 0x1234, 1, 0);
    m->set8(PCI_HEADER_TYPE, PCI_HEADER_TYPE_MFD);
    bus.add(2, 3, 0x1234, 2, 0)->set8(PCI_INTERRUPT_PIN, 2);
    ASSERT_EQ(bus.probe(qemu_map_irq), 0);
    // Slot 1, pin 1: SPI 4, and 32 + 4 = 36.
    EXPECT_EQ(bus.dev(1, 0)->irq, 36u);
    // assign_irq also writes the number to the line register of the device.
    EXPECT_EQ(bus.fns[PCI_DEVFN(1, 0)]->cfg[PCI_INTERRUPT_LINE], 36);
    // Slot 2, pin 2: 3 + (2 + 2 - 1) % 4 = 6, and 32 + 6 = 38. The function number plays no part.
    EXPECT_EQ(bus.dev(2, 3)->irq, 38u);
    // No pin, no interrupt.
    EXPECT_EQ(bus.dev(2, 0)->irq, 0u);
}

TEST(PciIrq, SwizzleAcrossBridges)
{
    // A device in slot 1 behind a bridge in slot 2 of the root bus, which
    // sits behind nothing: INTA becomes INTB of slot 2.
    pci_bus root{}, below{};
    pci_dev bridge{}, dev{};
    bridge.bus = &root;
    bridge.devfn = PCI_DEVFN(2, 0);
    // This link makes below a secondary bus. The root keeps a null self from its initialization,
    // which is where the climb ends.
    below.self = &bridge;
    dev.bus = &below;
    dev.devfn = PCI_DEVFN(1, 0);
    struct {
        u8 pin, want_pin;
    } cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};
    // Slot 1 moves the pins on by one, and pin 4 wraps to 1. The bridge's own slot is not applied,
    // since it sits on the root bus.
    for (auto &c : cases) {
        u8 pin = c.pin;
        // The slot returned is that of the bridge, the device that the root bus sees.
        EXPECT_EQ(pci_common_swizzle(&dev, &pin), 2);
        EXPECT_EQ(pin, c.want_pin);
    }
    // On the root bus nothing changes.
    u8 pin = 3;
    EXPECT_EQ(pci_common_swizzle(&bridge, &pin), 2);
    EXPECT_EQ(pin, 3);
}

TEST_F(Pci, CapabilityWalk)
{
    pcitest::Bus bus;
    auto *f = bus.add(1, 0, 0x1af4, 0x1000, 0);
    f->cap(0x40, PCI_CAP_ID_VNDR);
    f->cap(0x50, PCI_CAP_ID_MSIX);
    f->cap(0x64, PCI_CAP_ID_VNDR);
    auto *loop = bus.add(2, 0, 0x1234, 1, 0);
    loop->cap(0x40, PCI_CAP_ID_PM);
    // The byte after the id is the next pointer, so the entry leads back to itself; the walk has
    // to stop on its limit of 48 steps.
    loop->cfg[0x41] = 0x40;
    auto *none = bus.add(3, 0, 0x1234, 2, 0);
    // Pointer and entry are set by hand, without the capability bit in the status register.
    none->cfg[PCI_CAPABILITY_LIST] = 0x40;
    none->cfg[0x40] = PCI_CAP_ID_VNDR;
    ASSERT_EQ(bus.probe(), 0);
    pci_dev *d = bus.dev(1, 0);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VNDR), 0x40);
    // Passes over the MSI-X entry at 0x50 and must not return the entry at 0x40 that it started
    // from.
    EXPECT_EQ(pci_find_next_capability(d, 0x40, PCI_CAP_ID_VNDR), 0x64);
    EXPECT_EQ(pci_find_next_capability(d, 0x64, PCI_CAP_ID_VNDR), 0);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSIX), 0x50);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_EXP), 0);
    // A list that points at itself ends; one without the status bit is
    // not walked.
    EXPECT_EQ(pci_find_capability(bus.dev(2, 0), PCI_CAP_ID_VNDR), 0);
    EXPECT_EQ(pci_find_capability(bus.dev(3, 0), PCI_CAP_ID_VNDR), 0);
}

// A driver for one vendor's network devices.
struct Recorder {
    // The callbacks are plain function pointers without a context, so the results live in static
    // members and have to be cleared before use.
    static inline std::vector<std::string> probed, removed;
    static inline unsigned long data;
    static int probe(pci_dev *dev, const pci_device_id *id)
    {
        probed.push_back(pci_name(dev));
        data = id->driver_data;
        return 0;
    }
    static void remove(pci_dev *dev) { removed.push_back(pci_name(dev)); }
};

// The first entry wants subsystem device 2 and, with a class mask of 0, takes any class. The
// second takes any device of the vendor whose class is 0x0200xx, as the mask leaves out the lowest
// byte. The zero entry ends the table.
const pci_device_id recorder_ids[] = {
    {0x1af4, 0x1000, PCI_ANY_ID, 2, 0, 0, 7},
    {0x1af4, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x020000, 0xffff00, 9},
    {0, 0, 0, 0, 0, 0, 0},
};

TEST_F(Pci, DriversBindByIdsAndClass)
{
    pcitest::Bus bus;
    // Fails the first entry through its subsystem id 1 and binds by the class in the second.
    bus.add(1, 0, 0x1af4, 0x1000, 0x020000)->subsystem(0x1af4, 1);
    // The class is wrong for the second entry, so the subsystem id 2 in the first has to match.
    bus.add(2, 0, 0x1af4, 0x1000, 0x010000)->subsystem(0x1af4, 2);
    // Right vendor, but neither the device id nor the class fits, so it stays without a driver.
    bus.add(3, 0, 0x1af4, 0x1001, 0x010000);
    // Right device id and class under another vendor: both entries must refuse it.
    bus.add(4, 0, 0x1234, 0x1000, 0x020000);
    ASSERT_EQ(bus.probe(), 0);
    static pci_driver drv = {"recorder", recorder_ids, Recorder::probe, Recorder::remove, {}};
    Recorder::probed.clear();
    Recorder::removed.clear();
    ASSERT_EQ(pci_register_driver(&drv), 0);
    EXPECT_EQ(Recorder::probed, (std::vector<std::string>{"0000:00:01.0", "0000:00:02.0"}));
    // Holds the value of the last probe, which is slot 2 through the first entry; slot 1 had set
    // it to 9 before.
    EXPECT_EQ(Recorder::data, 7u);
    EXPECT_EQ(bus.dev(1, 0)->driver, &drv);
    EXPECT_EQ(bus.dev(3, 0)->driver, nullptr);
    EXPECT_EQ(read_link("/sys/bus/pci/devices/0000:00:02.0/driver"), "../../../bus/pci/drivers/recorder");
    pci_unregister_driver(&drv);
    // Sorted because the order of removal is not part of what is checked.
    std::sort(Recorder::removed.begin(), Recorder::removed.end());
    EXPECT_EQ(Recorder::removed, Recorder::probed);
    EXPECT_EQ(bus.dev(1, 0)->driver, nullptr);
}

TEST_F(Pci, SysfsFilesAsLspciReadsThem)
{
    pcitest::Bus bus;
    auto *f = bus.add(1, 0, 0x1af4, 0x1000, 0x020000);
    f->subsystem(0x1af4, 1);
    f->set8(PCI_INTERRUPT_PIN, 1);
    f->bar(0, 0x20, true);
    f->bar(4, 0x4000, false, true, true);
    ASSERT_EQ(bus.probe(qemu_map_irq), 0);
    std::string dir = "/sys/bus/pci/devices/0000:00:01.0";
    // The device sits below its bridge, whose directory carries the name that pci_host_probe gives
    // it: domain and bus number.
    EXPECT_EQ(read_link(dir), "../../../devices/pci0000:00/0000:00:01.0");
    EXPECT_EQ(read_file(dir + "/vendor"), "0x1af4\n");
    EXPECT_EQ(read_file(dir + "/device"), "0x1000\n");
    EXPECT_EQ(read_file(dir + "/subsystem_vendor"), "0x1af4\n");
    EXPECT_EQ(read_file(dir + "/subsystem_device"), "0x0001\n");
    EXPECT_EQ(read_file(dir + "/class"), "0x020000\n");
    EXPECT_EQ(read_file(dir + "/revision"), "0x00\n");
    EXPECT_EQ(read_file(dir + "/irq"), "36\n");
    // Probing places the BARs but enables nothing, so the count is 0.
    EXPECT_EQ(read_file(dir + "/enable"), "0\n");
    EXPECT_EQ(read_file(dir + "/modalias"), "pci:v00001AF4d00001000sv00001AF4sd00000001bc02sc00i00\n");
    // One line for each resource: start, end and flags. The end is inclusive, so 0x20 ports from
    // 0x1000 end at 0x101f. The low digits of the flags are those of the register: 1 for I/O and c
    // for 64-bit prefetchable memory.
    EXPECT_EQ(read_file(dir + "/resource"),
              "0x0000000000001000 0x000000000000101f 0x0000000000040101\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000050000000 0x0000000050003fff 0x000000000014220c\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    std::string uevent = read_file(dir + "/uevent");
    // These values follow their own format: the class has no leading zero, and the ids are in
    // upper case, unlike the files above.
    for (const char *v : {"PCI_CLASS=20000\n", "PCI_ID=1AF4:1000\n", "PCI_SUBSYS_ID=1AF4:0001\n",
                          "PCI_SLOT_NAME=0000:00:01.0\n",
                          "MODALIAS=pci:v00001AF4d00001000sv00001AF4sd00000001bc02sc00i00\n"})
        EXPECT_NE(uevent.find(v), std::string::npos) << v << uevent;
    // The configuration space: what the device holds, BARs as placed.
    std::string config = read_file(dir + "/config");
    ASSERT_EQ(config.size(), (size_t)PCI_CFG_SPACE_SIZE);
    EXPECT_EQ(memcmp(config.data(), f->cfg, PCI_CFG_SPACE_SIZE), 0);
    // The register holds 0x1001, port 0x1000 with the I/O bit, and its low byte comes first.
    EXPECT_EQ((u8)config[PCI_BASE_ADDRESS_0], 0x01);
    EXPECT_EQ((u8)config[PCI_BASE_ADDRESS_0 + 1], 0x10);
    EXPECT_EQ((u8)config[PCI_INTERRUPT_LINE], 36);
}

TEST_F(Pci, UnprivilegedReadersSeeOnlyTheHeader)
{
    pcitest::Bus bus;
    auto *f = bus.add(1, 0, 0x1af4, 0x1000, 0x020000);
    // Puts bytes just past the 64-byte header, which a reader without rights must not get.
    f->cap(0x40, PCI_CAP_ID_VNDR, {0xaa, 0xbb});
    ASSERT_EQ(bus.probe(), 0);
    std::string dir = "/sys/bus/pci/devices/0000:00:01.0";
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    // The override lasts until it is reset. The read result is stored and the override lifted
    // before anything is checked, so that a failed check cannot leave it in force for later tests.
    override_creds_all(&user);
    std::string config = read_file(dir + "/config");
    override_creds_all(nullptr);
    EXPECT_EQ(config.size(), (size_t)PCI_STD_HEADER_SIZEOF);
    EXPECT_EQ(memcmp(config.data(), f->cfg, PCI_STD_HEADER_SIZEOF), 0);
    // The same file read with the normal credentials gives all 256 bytes.
    EXPECT_EQ(read_file(dir + "/config").size(), (size_t)PCI_CFG_SPACE_SIZE);
}

TEST_F(Pci, EnableFileEnablesAndDisables)
{
    pcitest::Bus bus;
    auto *f = bus.add(1, 0, 0x1af4, 0x1000, 0x020000);
    f->bar(1, 0x1000, false);
    ASSERT_EQ(bus.probe(), 0);
    std::string file = "/sys/bus/pci/devices/0000:00:01.0/enable";
    // A successful write returns the bytes taken, the newline included.
    EXPECT_EQ(write_file(file, "1\n"), 2);
    EXPECT_EQ(read_file(file), "1\n");
    // Writing 1 goes as far as the device: its memory BAR brings in memory decoding.
    EXPECT_EQ(f->get16(PCI_COMMAND), PCI_COMMAND_MEMORY);
    EXPECT_EQ(write_file(file, "0"), 1);
    EXPECT_EQ(read_file(file), "0\n");
    // Disabling what is not enabled, and words that are no number.
    EXPECT_EQ(write_file(file, "0"), -EIO);
    EXPECT_EQ(write_file(file, "on"), -EINVAL);
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    long denied = write_file(file, "1");
    override_creds_all(nullptr);
    // Either error will do, since the refusal may come from the file's mode or from a check on
    // privilege.
    EXPECT_TRUE(denied == -EPERM || denied == -EACCES) << denied;
    // The refused write must not have raised the count.
    EXPECT_EQ(bus.dev(1, 0)->enable_cnt, 0);
}

TEST(PciEcam, MapBusAddressesBusDeviceFunctionAndRegister)
{
    // One bus takes 256 functions of 4096 bytes, which is 1 MiB. The arrays are static because
    // they are too large for a stack.
    static u8 bus0[1 << 20], bus1[1 << 20];
    pci_config_window cfg{};
    cfg.bus_start = 0;
    cfg.bus_end = 1;
    cfg.bus_map[0] = bus0;
    cfg.bus_map[1] = bus1;
    pci_bus bus{};
    bus.sysdata = &cfg;
    bus.ops = &pci_generic_ecam_ops;
    // The function number is shifted by 12: slot 3, function 2 is 0x1a, so register 0x10 lies at
    // 0x1a010.
    EXPECT_EQ(pci_ecam_map_bus(&bus, PCI_DEVFN(3, 2), 0x10), bus0 + (((3 << 3) | 2) << 12) + 0x10);
    bus.number = 1;
    // The last register of the last function, at 0xffffc, still lies within the 1 MiB of its bus.
    EXPECT_EQ(pci_ecam_map_bus(&bus, PCI_DEVFN(31, 7), 0xffc), bus1 + (0xff << 12) + 0xffc);
    // Offset 4096 would fall into the next function and must be refused.
    EXPECT_EQ(pci_ecam_map_bus(&bus, 0, 4096), nullptr);
    bus.number = 2;
    // Bus 2 lies past bus_end, so there is no mapping for it.
    EXPECT_EQ(pci_ecam_map_bus(&bus, 0, 0), nullptr);
    // Accesses of each width go to their bytes; an unreachable bus reads
    // all ones.
    bus.number = 0;
    u32 v;
    ASSERT_EQ(pci_bus_write_config_dword(&bus, PCI_DEVFN(1, 0), 0x10, 0x12345678), PCIBIOS_SUCCESSFUL);
    // Replaces the second lowest byte, 0x56, and must leave the three others alone; the dword then
    // reads 0x1234ab78.
    ASSERT_EQ(pci_bus_write_config_byte(&bus, PCI_DEVFN(1, 0), 0x11, 0xab), PCIBIOS_SUCCESSFUL);
    u16 w;
    pci_bus_read_config_word(&bus, PCI_DEVFN(1, 0), 0x12, &w);
    EXPECT_EQ(w, 0x1234);
    pci_bus_read_config_dword(&bus, PCI_DEVFN(1, 0), 0x10, &v);
    EXPECT_EQ(v, 0x1234ab78u);
    // 0x11 is not a multiple of 4, so the access is refused before the address is mapped.
    EXPECT_EQ(pci_bus_read_config_dword(&bus, PCI_DEVFN(1, 0), 0x11, &v), PCIBIOS_BAD_REGISTER_NUMBER);
    bus.number = 2;
    EXPECT_EQ(pci_bus_read_config_dword(&bus, 0, 0, &v), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, ~0u);
}

TEST(PciEcam, RangesBecomeWindows)
{
    // QEMU's board: I/O at 0x3eff0000, 32-bit memory identity-mapped,
    // 64-bit memory at 512 GiB (marked prefetchable here); a
    // configuration-space entry is no window.
    const u32 ranges[] = {
        0x01000000, 0,    0,          0,    0x3eff0000, 0,    0x10000,
        0x02000000, 0,    0x10000000, 0,    0x10000000, 0,    0x2eff0000,
        0x43000000, 0x80, 0,          0x80, 0,          0x80, 0,
        0x00000000, 0,    0,          0,    0,          0,    0x1000,
    };
    pci_host_window w[8];
    // An entry has 7 cells: three for the bus address, two for the processor's and two for the
    // size. Four entries give three windows, as the one of space type 0 is left out.
    ASSERT_EQ(of_pci_parse_ranges(ranges, (int)ARRAY_SIZE(ranges), 2, 2, w, 8), 3);
    EXPECT_EQ(w[0].flags, IORESOURCE_IO);
    EXPECT_EQ(w[0].cpu_start, 0x3eff0000u);
    EXPECT_EQ(w[0].bus_start, 0u);
    EXPECT_EQ(w[0].size, 0x10000u);
    EXPECT_EQ(w[1].flags, IORESOURCE_MEM);
    EXPECT_EQ(w[1].cpu_start, 0x10000000u);
    EXPECT_EQ(w[1].size, 0x2eff0000u);
    EXPECT_EQ(w[2].flags, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH);
    // Two cells make one number, the high one first: 0x80 and 0 are 0x80 << 32, or 512 GiB.
    EXPECT_EQ(w[2].cpu_start, 0x8000000000ull);
    EXPECT_EQ(w[2].size, 0x8000000000ull);
    // Six cells are less than one entry, so the property is malformed.
    EXPECT_EQ(of_pci_parse_ranges(ranges, 6, 2, 2, w, 8), -EINVAL);
    // With room for a single window the rest is dropped, and the count returned is what was
    // stored.
    EXPECT_EQ(of_pci_parse_ranges(ranges, (int)ARRAY_SIZE(ranges), 2, 2, w, 1), 1);
}

} // namespace
