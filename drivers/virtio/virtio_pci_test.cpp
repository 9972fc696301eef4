// The PCI transport on a modelled root bus whose BARs are plain memory:
// modern probe by capabilities (ids, the checks on each area and their
// texts in order), the fall-back to the legacy register set and its
// revision check, virtio_pci.force_legacy, configuration access of both
// sets, notification words, the INTx handler and shared-memory regions.
#include "../pci/pci_test_model.h"

#include <kavro/err.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/virtio_config.h>

#include "../../mm/test_arena.h"
#include "virtio_pci_common.h"
#include "virtio_pci_io.h"

#include <algorithm>

namespace {

// Tests the virtio PCI transport end to end against a modelled bus, with BARs backed by two static
// arrays so that register contents can be read and set directly. The fixture installs the mapping
// hook, builds a function with a chosen capability list and probes it; most tests then inspect the
// driver's state, the memory or the kernel log. Plain memory cannot model registers behind a
// selector, so the queue test routes register accesses through CommonModel, which also records
// their order. The page arena is booted once for the whole program, before the first test, because
// the code under test allocates memory.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// The BARs' memory: ports from 0, and the start of the 32-bit window.
alignas(4096) u8 ports[0x10000];
// The fixture's bar4() turns a bus address into a pointer into this array, so tests can compare
// mapped pointers with exact places in the BAR.
alignas(4096) u8 memory[0x100000];
// One address for which host_iomap fails. The default matches no mapping the tests make.
u64 unmappable = ~0ull;

// Stands in for the kernel's BAR mapping: port addresses index ports directly, memory addresses
// are taken relative to the 32-bit window. A range that leaves its array gives null, like a failed
// mapping.
void *host_iomap(u64 cpu, u64 len, bool io)
{
    if (cpu == unmappable)
        return nullptr;
    if (io)
        return cpu + len <= sizeof ports ? ports + cpu : nullptr;
    // The subtraction may wrap for an address below the window; the comparison in the next line
    // rejects that case before the result is used.
    u64 at = cpu - pcitest::Bus::mem32_cpu;
    return cpu >= pcitest::Bus::mem32_cpu && at + len <= sizeof memory ? memory + at : nullptr;
}

bool logged(const std::string &s) { return host_printk_output().find(s) != std::string::npos; }

// One vendor capability as the tests describe it; add_caps lays it out in configuration space.
// Tests alter single fields of a valid list to build the faulty cases.
struct Cap {
    u8 type, bar;
    u32 offset, length;
    u32 extra = 0; // the notify multiplier
    u8 id = 0;
};

// QEMU's layout of a modern device: four areas in a 16K BAR 4.
std::vector<Cap> qemu_caps()
{
    return {
        {VIRTIO_PCI_CAP_COMMON_CFG, 4, 0x0000, 0x1000},
        {VIRTIO_PCI_CAP_ISR_CFG, 4, 0x1000, 0x1000},
        {VIRTIO_PCI_CAP_DEVICE_CFG, 4, 0x2000, 0x1000},
        {VIRTIO_PCI_CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, 4},
    };
}

// The capabilities from 0x40 on, 24 bytes apart (room for the 64-bit
// halves of shared-memory capabilities).
void add_caps(pcitest::Function *f, const std::vector<Cap> &caps)
{
    // Positions follow from the order in the list: 0x40, 0x58, 0x70, 0x88 and so on. Tests that
    // expect a position in a log text depend on this. Eight entries reach the end of the 256-byte
    // configuration space.
    u8 at = 0x40;
    for (const Cap &c : caps) {
        // The body starts behind the id and next bytes, so index n is capability offset n + 2: the
        // type at 3, the BAR at 4, the id at 5, the area's offset at 8 and its length at 12.
        std::vector<u8> body(22, 0);
        body[0] = c.type == VIRTIO_PCI_CAP_SHARED_MEMORY_CFG ? 24 : c.type == VIRTIO_PCI_CAP_NOTIFY_CFG ? 20 : 16;
        body[1] = c.type;
        body[2] = c.bar;
        body[3] = c.id;
        memcpy(&body[6], &c.offset, 4);
        memcpy(&body[10], &c.length, 4);
        // Offset 16 is the multiplier in a notify capability but the high half of the offset in a
        // shared-memory one, so extra must stay 0 for the latter unless a region above 4G is
        // meant.
        memcpy(&body[14], &c.extra, 4);
        f->cap(at, PCI_CAP_ID_VNDR, body);
        at = (u8)(at + 24);
    }
}

class VirtioPci : public ::testing::Test {
protected:
    pcitest::Bus bus;

    void SetUp() override
    {
        // The drivers are registered once per process and stay registered, while the state set
        // below is put back before each test.
        static bool done;
        pcitest::core_up();
        if (!done) {
            done = true;
            ASSERT_EQ(virtio_init(), 0);
            ASSERT_EQ(virtio_pci_init(), 0);
        }
        pci_host_iomap = host_iomap;
        unmappable = ~0ull;
        virtio_pci_force_legacy = false;
        vp_host_regs = nullptr;
        // Register contents left by an earlier test would otherwise show up as status or feature
        // bits in the next one.
        memset(ports, 0, sizeof ports);
        memset(memory, 0, sizeof memory);
        host_printk_clear();
    }
    void TearDown() override
    {
        // Both switches are globals, so they are also reset here, even when an assertion ended the
        // test early.
        virtio_pci_force_legacy = false;
        vp_host_regs = nullptr;
    }

    // A virtio function in slot 1: BAR 0 the legacy ports, BAR 4 the
    // modern areas.
    pcitest::Function *device(u16 id, u8 revision, const std::vector<Cap> &caps, u16 subsys = VIRTIO_ID_NET)
    {
        // The function only describes the hardware. Nothing is probed until probe() runs, so a
        // test may change the function or the globals in between.
        auto *f = bus.add(1, 0, PCI_VENDOR_ID_REDHAT_QUMRANET, id, 0x020000, revision);
        f->subsystem(PCI_VENDOR_ID_REDHAT_QUMRANET, subsys);
        f->set8(PCI_INTERRUPT_PIN, 1);
        f->bar(0, 0x40, true);
        // The 0x4000 bytes match the four areas of qemu_caps(), which end exactly at 0x3000 +
        // 0x1000. Cases that run past the BAR rely on that size.
        f->bar(4, 0x4000, false, true, true);
        add_caps(f, caps);
        return f;
    }
    // Each device gets interrupt 40, the number the INTx test expects in d->irq.
    static int map_irq(const pci_dev *, u8, u8) { return 40; }
    pci_dev *probe()
    {
        EXPECT_EQ(bus.probe(map_irq), 0);
        return bus.dev(1, 0);
    }
    static virtio_pci_device *vp(pci_dev *d) { return (virtio_pci_device *)pci_get_drvdata(d); }
    // BAR 4's memory and BAR 0's ports as the device placed them.
    u8 *bar4(pci_dev *d) { return memory + (pci_resource_start(d, 4) - pcitest::Bus::mem32_cpu); }
    u8 *bar0(pci_dev *d) { return ports + pci_resource_start(d, 0); }
};

TEST_F(VirtioPci, ModernProbeOfATransitionalDevice)
{
    // Revision 0 and a transitional id would suit the legacy driver as well, so this also shows
    // that the modern set wins when its capabilities are there.
    device(0x1000, 0, qemu_caps());
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    EXPECT_STREQ(d->driver->name, "virtio-pci");
    virtio_pci_device *v = vp(d);
    EXPECT_FALSE(v->is_legacy);
    // Transitional ids take the virtio id from the subsystem.
    EXPECT_EQ(v->vdev.id.device, (u32)VIRTIO_ID_NET);
    EXPECT_EQ(v->vdev.id.vendor, 0x1af4u);
    EXPECT_EQ(v->mdev.common, bar4(d));
    EXPECT_EQ(v->mdev.isr, bar4(d) + 0x1000);
    EXPECT_EQ(v->mdev.device, bar4(d) + 0x2000);
    EXPECT_EQ(v->mdev.device_len, 0x1000u);
    // The area has 0x1000 bytes at a page boundary, which just fits one page, so it is mapped
    // whole and notify_base is set.
    EXPECT_EQ(v->mdev.notify_base, bar4(d) + 0x3000);
    EXPECT_EQ(v->mdev.notify_offset_multiplier, 4u);
    EXPECT_EQ(v->mdev.modern_bars, 1 << 4);
    EXPECT_STREQ(d->region_owner[4], "virtio-pci-modern");
    // BAR 0 holds the legacy ports. No modern capability names it, so it must stay unclaimed.
    EXPECT_EQ(d->region_owner[0], nullptr);
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    EXPECT_EQ(cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
              PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    // Registered: reset, then ACKNOWLEDGE in the common area's status.
    EXPECT_EQ(bar4(d)[VIRTIO_PCI_COMMON_STATUS], VIRTIO_CONFIG_S_ACKNOWLEDGE);
    EXPECT_STREQ(v->vdev.config->bus_name(&v->vdev), "0000:00:01.0");
}

TEST_F(VirtioPci, ModernOnlyIdsGiveTheVirtioIdThemselves)
{
    // The subsystem id 0x99 is a decoy: if the driver took the virtio id from there, the
    // comparison below would fail.
    device(0x1040 + VIRTIO_ID_BLOCK, 1, qemu_caps(), 0x99);
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    EXPECT_EQ(vp(d)->vdev.id.device, (u32)VIRTIO_ID_BLOCK);
}

TEST_F(VirtioPci, NoCommonCapabilityLeavesForTheLegacyDriver)
{
    // With an empty list the modern probe returns -ENODEV before claiming a region, and the legacy
    // probe can then take BAR 0.
    device(0x1000, 0, {});
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    EXPECT_TRUE(logged("virtio-pci 0000:00:01.0: virtio_pci: leaving for legacy driver\n")) << host_printk_output();
    virtio_pci_device *v = vp(d);
    EXPECT_TRUE(v->is_legacy);
    EXPECT_EQ(v->vdev.id.device, (u32)VIRTIO_ID_NET);
    EXPECT_EQ(v->ldev.ioaddr, bar0(d));
    EXPECT_EQ(v->isr, bar0(d) + VIRTIO_PCI_ISR);
    EXPECT_STREQ(d->region_owner[0], "virtio-pci-legacy");
    EXPECT_EQ(bar0(d)[VIRTIO_PCI_STATUS], VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

TEST_F(VirtioPci, LegacyDriverTakesOnlyRevisionZeroAndTransitionalIds)
{
    struct {
        u16 id;
        u8 revision;
        const char *text;
    } cases[] = {
        {0x1000, 1, "virtio_pci: expected ABI version 0, got 1\n"},
        {0x1041, 0, nullptr},
    };
    // Neither device has capabilities, so the modern probe steps aside first and the legacy probe
    // decides. The first is refused for its revision, with a text, the second for its id, without
    // one.
    for (auto &c : cases) {
        // A bus of its own for each case lets the loop use slot 1 again.
        pcitest::Bus local;
        auto *f = local.add(1, 0, PCI_VENDOR_ID_REDHAT_QUMRANET, c.id, 0x020000, c.revision);
        f->bar(0, 0x40, true);
        host_printk_clear();
        ASSERT_EQ(local.probe(), 0);
        pci_dev *d = local.dev(1, 0);
        EXPECT_EQ(d->driver, nullptr) << c.id;
        EXPECT_TRUE(logged("virtio_pci: leaving for legacy driver\n")) << host_printk_output();
        if (c.text)
            EXPECT_TRUE(logged(c.text)) << host_printk_output();
        else
            EXPECT_FALSE(logged("expected ABI version")) << host_printk_output();
        EXPECT_EQ(d->region_owner[0], nullptr);
    }
}

TEST_F(VirtioPci, ForceLegacyTriesTheLegacySetFirst)
{
    virtio_pci_force_legacy = true;
    device(0x1000, 0, qemu_caps());
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr);
    EXPECT_TRUE(vp(d)->is_legacy);
    // The missing text shows that the modern probe did not run first; the capabilities are valid,
    // so it would have succeeded.
    EXPECT_FALSE(logged("leaving for legacy driver"));
}

TEST_F(VirtioPci, ForceLegacyStillProbesModernOnlyDevices)
{
    virtio_pci_force_legacy = true;
    // Id 0x1041 is outside the legacy range, so the legacy attempt fails and the modern probe has
    // to follow even with the switch on.
    device(0x1041, 1, qemu_caps());
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    EXPECT_FALSE(vp(d)->is_legacy);
}

TEST_F(VirtioPci, MissingIsrOrNotifyCapability)
{
    auto caps = qemu_caps();
    caps.erase(caps.begin() + 1); // ISR: the notify capability moves to 0x70
    device(0x1041, 1, caps);
    pci_dev *d = probe();
    EXPECT_EQ(d->driver, nullptr);
    // The numbers are the decimal positions of the common, ISR and notify capabilities: 0x40 is
    // 64, the missing one is 0, and 0x70 is 112.
    EXPECT_TRUE(logged("virtio-pci 0000:00:01.0: virtio_pci: missing capabilities 64/0/112\n"))
        << host_printk_output();
    // The check comes before the regions are requested, so BAR 4 has no owner.
    EXPECT_EQ(d->region_owner[4], nullptr);
}

// One field of one area made wrong per row, and the text it must give.
TEST_F(VirtioPci, EachAreaIsCheckedBeforeItIsMapped)
{
    // cap indexes the list of qemu_caps(): 0 common, 1 ISR, 2 device, 3 notify. field is a pointer
    // to member, which lets one loop spoil a different field in each row.
    struct Row {
        const char *what;
        int cap;
        u32 Cap::*field;
        u32 value;
        const char *text;
        u32 length = 0; // the area's length too, when not 0
    } rows[] = {
        {"common empty", 0, &Cap::length, 0, "virtio_pci: bad capability len 0 (>0 expected)\n"},
        {"common short", 0, &Cap::length, 32, "virtio_pci: bad capability len 32 (>=56 expected)\n"},
        {"common misaligned", 0, &Cap::offset, 2, "virtio_pci: offset 2 not aligned to 4\n"},
        {"common past the BAR", 0, &Cap::offset, 0x3fe0,
         "virtio_pci: map virtio 56@16352 out of range on bar 4 length 16384\n"},
        {"ISR past the BAR", 1, &Cap::offset, 0x4000,
         "virtio_pci: map virtio 1@16384 out of range on bar 4 length 16384\n"},
        // (a small area: one mapped whole)
        {"notify misaligned", 3, &Cap::offset, 0x3001, "virtio_pci: offset 12289 not aligned to 2\n", 0x10},
        {"notify short", 3, &Cap::length, 1, "virtio_pci: bad capability len 1 (>=2 expected)\n"},
        {"device misaligned", 2, &Cap::offset, 0x2002, "virtio_pci: offset 8194 not aligned to 4\n"},
    };
    for (const Row &r : rows) {
        pcitest::Bus local;
        auto caps = qemu_caps();
        // Each row starts from a fresh valid list, so the expected text can come from the changed
        // area alone. Offset 0x3fe0 is 16352, and 56 more bytes end at 16408, past the 16384 of
        // the BAR.
        caps[(size_t)r.cap].*r.field = r.value;
        // The misaligned notify row needs this: 0x1000 bytes at 0x3001 would cross a page and be
        // left for per-queue mapping, and the probe would not see the bad offset. With 0x10 bytes
        // the area is mapped at once.
        if (r.length)
            caps[(size_t)r.cap].length = r.length;
        auto *f = local.add(1, 0, PCI_VENDOR_ID_REDHAT_QUMRANET, 0x1041, 0x020000, 1);
        f->bar(4, 0x4000, false, true, true);
        add_caps(f, caps);
        host_printk_clear();
        // The bus probe itself succeeds; a driver that refuses a device shows up as a null
        // d->driver.
        ASSERT_EQ(local.probe(), 0);
        pci_dev *d = local.dev(1, 0);
        EXPECT_EQ(d->driver, nullptr) << r.what;
        EXPECT_TRUE(logged(r.text)) << r.what << "\n" << host_printk_output();
        // What was claimed is given back.
        EXPECT_EQ(d->region_owner[4], nullptr) << r.what;
    }
}

TEST_F(VirtioPci, CapabilitiesOnReservedOrEmptyBarsAreSkipped)
{
    // BARs 6 and 7 are beyond the six standard ones, and BAR 2 is valid but not implemented here,
    // so its length is 0. In each case the common capability counts as absent.
    for (u8 bar : {6, 7, 2}) {
        pcitest::Bus local;
        auto *f = local.add(1, 0, PCI_VENDOR_ID_REDHAT_QUMRANET, 0x1041, 0x020000, 1);
        f->bar(4, 0x4000, false, true, true);
        std::vector<u8> body(18, 0);
        body[0] = 16;
        body[1] = VIRTIO_PCI_CAP_COMMON_CFG;
        body[2] = bar;
        u32 len = 0x1000;
        memcpy(&body[10], &len, 4);
        f->cap(0x40, PCI_CAP_ID_VNDR, body);
        host_printk_clear();
        ASSERT_EQ(local.probe(), 0);
        EXPECT_EQ(local.dev(1, 0)->driver, nullptr);
        EXPECT_TRUE(logged("virtio_pci: leaving for legacy driver\n")) << (int)bar << host_printk_output();
    }
}

TEST_F(VirtioPci, UnmappableAreaIsReported)
{
    device(0x1041, 1, qemu_caps());
    // The common area sits at offset 0 of BAR 4, which is placed at the window's start, so this
    // makes the first mapping of the probe fail.
    unmappable = pcitest::Bus::mem32_cpu;
    pci_dev *d = probe();
    EXPECT_EQ(d->driver, nullptr);
    // 56 is the size of the common configuration: the length of 0x1000 in the capability has been
    // clipped to what the driver needs.
    EXPECT_TRUE(logged("virtio_pci: unable to map virtio 56@0 on bar 4\n")) << host_printk_output();
}

TEST_F(VirtioPci, ModernFeaturesStatusAndConfiguration)
{
    device(0x1041, 1, qemu_caps());
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr);
    virtio_device *vdev = &vp(d)->vdev;
    u8 *common = bar4(d);
    // Plain memory: the feature word reads whatever select was last.
    u32 df = 0x11;
    memcpy(common + VIRTIO_PCI_COMMON_DF, &df, 4);
    // Both selects return 0x11, so the value appears in the low and in the high half.
    EXPECT_EQ(vdev->config->get_features(vdev), 0x1100000011ull);
    // Without VERSION_1 a modern device is refused.
    vdev->features = 1;
    EXPECT_EQ(vdev->config->finalize_features(vdev), -EINVAL);
    EXPECT_TRUE(logged("virtio: device uses modern interface but does not have VIRTIO_F_VERSION_1\n"));
    // Bit 32 carries VERSION_1 and 0x21 is the low half. Both writes hit the same four bytes in
    // plain memory, so only the second can be seen afterwards.
    vdev->features = (1ull << VIRTIO_F_VERSION_1) | 0x21;
    EXPECT_EQ(vdev->config->finalize_features(vdev), 0);
    u32 gf;
    memcpy(&gf, common + VIRTIO_PCI_COMMON_GF, 4);
    EXPECT_EQ(gf, 1u); // the high word, written last
    // Both halves now read back as 1, hence bits 0 and 32.
    EXPECT_EQ(vp_modern_get_driver_features(&vp(d)->mdev), 0x100000001ull);
    // The device configuration by field width.
    u8 *cfg = bar4(d) + 0x2000;
    const u8 mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    memcpy(cfg, mac, 6);
    cfg[6] = 1;
    u8 got[6];
    // Six bytes take the byte-by-byte path, the status below the 16-bit one.
    vdev->config->get(vdev, 0, got, 6);
    EXPECT_EQ(memcmp(got, mac, 6), 0);
    u16 status;
    vdev->config->get(vdev, 6, &status, 2);
    EXPECT_EQ(status, 1);
    // Past the area reads zeroes.
    u32 past = 0xdead;
    // Four bytes at 0xffe would end at 0x1002, past the 0x1000-byte area. The start value 0xdead
    // shows that the buffer is really overwritten.
    vdev->config->get(vdev, 0xffe, &past, 4);
    EXPECT_EQ(past, 0u);
    common[VIRTIO_PCI_COMMON_CFGGENERATION] = 7;
    EXPECT_EQ(vdev->config->generation(vdev), 7u);
}

TEST_F(VirtioPci, NotificationWordsInsideTheArea)
{
    auto caps = qemu_caps();
    // The short length makes the upper bound easy to reach with small offsets.
    caps[3].length = 16;
    device(0x1041, 1, caps);
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    virtio_pci_modern_device *m = &vp(d)->mdev;
    EXPECT_EQ(m->notify_len, 16u);
    u16 off = 3;
    memcpy(m->common + VIRTIO_PCI_COMMON_Q_NOFF, &off, 2);
    // 3 times the multiplier 4 is 12, and the word ends at 14, inside the 16 bytes. The index
    // passed has no effect on the offset here, since memory ignores the selector.
    EXPECT_EQ(vp_modern_map_vq_notify(m, 0), m->notify_base + 12);
    off = 4;
    memcpy(m->common + VIRTIO_PCI_COMMON_Q_NOFF, &off, 2);
    // 4 times 4 is 16, so the word would end at 18, beyond the area.
    EXPECT_EQ(vp_modern_map_vq_notify(m, 2), nullptr);
    EXPECT_TRUE(logged("bad notification offset 4 (x 4) for queue 2 > 16")) << host_printk_output();
}

TEST_F(VirtioPci, LargeNotificationAreaIsMappedPerQueue)
{
    auto caps = qemu_caps();
    caps[3].offset = 0x1ffe; // straddles a page: mapped per queue
    caps[3].length = 0x2000;
    // A multiplier of one page puts neighbouring queues' words on different pages.
    caps[3].extra = 0x1000;
    caps[1].offset = 0x0100; // ISR out of the way
    device(0x1041, 1, caps);
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    virtio_pci_modern_device *m = &vp(d)->mdev;
    EXPECT_EQ(m->notify_base, nullptr);
    u16 off = 1;
    memcpy(m->common + VIRTIO_PCI_COMMON_Q_NOFF, &off, 2);
    // 0x1ffe plus 1 times 0x1000 is 0x2ffe, aligned to 2 and inside the BAR.
    EXPECT_EQ(vp_modern_map_vq_notify(m, 0), bar4(d) + 0x2ffe);
    // Past the capability's length.
    off = 2;
    memcpy(m->common + VIRTIO_PCI_COMMON_Q_NOFF, &off, 2);
    // The start is now 2 times 0x1000, or 8192, equal to the capability's length, so no byte is
    // left for the word.
    EXPECT_EQ(vp_modern_map_vq_notify(m, 0), nullptr);
    EXPECT_TRUE(logged("virtio_pci: bad capability len 8192 (>8192 expected)\n")) << host_printk_output();
}

TEST_F(VirtioPci, NotifyOffsetThatWrapsIsRefused)
{
    auto caps = qemu_caps();
    // The probe still succeeds: 0x2000 bytes need more than a page, so this offset is not looked
    // at until a queue's word is mapped.
    caps[3].offset = 0xfffff000;
    caps[3].length = 0x2000;
    caps[3].extra = 0x1000;
    device(0x1041, 1, caps);
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    virtio_pci_modern_device *m = &vp(d)->mdev;
    u16 off = 1;
    memcpy(m->common + VIRTIO_PCI_COMMON_Q_NOFF, &off, 2);
    EXPECT_EQ(vp_modern_map_vq_notify(m, 0), nullptr);
    // The start 4096 plus 4294963200 is exactly 2 to the 32nd, which wraps to 0 in 32 bits.
    EXPECT_TRUE(logged("virtio_pci: map wrap-around 4096+4294963200\n")) << host_printk_output();
}

TEST_F(VirtioPci, IntxHandlerReadsTheIsrByte)
{
    device(0x1000, 0, qemu_caps());
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr);
    virtio_pci_device *v = vp(d);
    EXPECT_EQ(d->irq, 40u);
    *v->isr = 0;
    // A zero ISR byte means the interrupt came from another device on the shared line, so the
    // handler must decline it.
    EXPECT_EQ(vp_interrupt(40, v), IRQ_NONE);
    *v->isr = VIRTIO_PCI_ISR_CONFIG;
    EXPECT_EQ(vp_interrupt(40, v), IRQ_HANDLED);
    // No driver yet: the change waits.
    EXPECT_TRUE(v->vdev.config_change_pending);
}

TEST_F(VirtioPci, LegacyFeaturesAndConfiguration)
{
    device(0x1000, 0, {});
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr);
    virtio_device *vdev = &vp(d)->vdev;
    u8 *io = bar0(d);
    u32 host = 0x12345678;
    memcpy(io + VIRTIO_PCI_HOST_FEATURES, &host, 4);
    // The legacy set has a single 32-bit feature word, so the upper half of the result is 0.
    EXPECT_EQ(vdev->config->get_features(vdev), 0x12345678ull);
    vdev->features = 0x21;
    EXPECT_EQ(vdev->config->finalize_features(vdev), 0);
    u32 guest;
    memcpy(&guest, io + VIRTIO_PCI_GUEST_FEATURES, 4);
    EXPECT_EQ(guest, 0x21u);
    io[VIRTIO_PCI_CONFIG_OFF + 2] = 0xab;
    u8 b[3];
    // An odd length is used on purpose: the byte marked with 0xab is the last one, so a copy that
    // stops short would be noticed.
    vdev->config->get(vdev, 0, b, 3);
    EXPECT_EQ(b[2], 0xab);
    const u8 w[2] = {1, 2};
    vdev->config->set(vdev, 4, w, 2);
    EXPECT_EQ(io[VIRTIO_PCI_CONFIG_OFF + 5], 2);
    // The legacy layout has no generation counter, and the operation reports a constant 0.
    EXPECT_EQ(vdev->config->generation(vdev), 0u);
    vdev->config->set_status(vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    EXPECT_EQ(io[VIRTIO_PCI_STATUS], 3);
    vdev->config->reset(vdev);
    EXPECT_EQ(io[VIRTIO_PCI_STATUS], 0);
}

TEST_F(VirtioPci, SharedMemoryRegions)
{
    auto caps = qemu_caps();
    // Region 1 is valid. Region 2 ends at 0x3c00 + 0x800 = 0x4400, past the 0x4000 of the BAR, and
    // region 3 is empty; both are refused when asked for, not at probe time.
    caps.push_back({VIRTIO_PCI_CAP_SHARED_MEMORY_CFG, 4, 0x800, 0x400, 0, 1});
    caps.push_back({VIRTIO_PCI_CAP_SHARED_MEMORY_CFG, 4, 0x3c00, 0x800, 0, 2});
    caps.push_back({VIRTIO_PCI_CAP_SHARED_MEMORY_CFG, 4, 0x100, 0, 0, 3});
    device(0x1041, 1, caps);
    pci_dev *d = probe();
    ASSERT_NE(d->driver, nullptr) << host_printk_output();
    virtio_device *vdev = &vp(d)->vdev;
    virtio_shm_region r{};
    ASSERT_TRUE(vdev->config->get_shm_region(vdev, &r, 1));
    EXPECT_EQ(r.addr, pci_resource_start(d, 4) + 0x800);
    EXPECT_EQ(r.len, 0x400u);
    EXPECT_FALSE(vdev->config->get_shm_region(vdev, &r, 2));
    EXPECT_TRUE(logged("vp_get_shm_region: bar shorter than cap offset+len\n")) << host_printk_output();
    EXPECT_FALSE(vdev->config->get_shm_region(vdev, &r, 3));
    EXPECT_TRUE(logged("vp_get_shm_region: shm cap with bad size offset: 256 size: 0\n")) << host_printk_output();
    // No capability has id 4, so the search itself fails.
    EXPECT_FALSE(vdev->config->get_shm_region(vdev, &r, 4));
}

// The common configuration as a device has it: the queue fields behind
// the selector, and a log of what the driver did in order. Everything else
// in the BAR stays plain memory.
struct CommonModel {
    u8 *base = nullptr;
    u16 select = 0, num_queues = 2;
    u8 status = 0;
    struct Queue {
        u16 size = 256, enable = 0, noff = 0;
        u64 desc = 0, avail = 0, used = 0;
    } q[2];
    std::vector<std::string> log;
    std::vector<std::pair<size_t, u16>> notifies; // (offset in BAR 4, value)
    u8 *notify = nullptr;

    // The access hooks are plain functions without a context argument, so they find the model
    // through this pointer. It must be set before the hooks are installed.
    static inline CommonModel *active;

    // A selector beyond the two queues gives null. Queue registers then read as 0 and writes leave
    // the queues alone.
    Queue *sel() { return select < 2 ? &q[select] : nullptr; }
    u32 read(unsigned int off, unsigned int w)
    {
        Queue *qq = sel();
        switch (off) {
        case VIRTIO_PCI_COMMON_NUMQ: return num_queues;
        case VIRTIO_PCI_COMMON_STATUS: return status;
        case VIRTIO_PCI_COMMON_Q_SIZE: return qq ? qq->size : 0;
        case VIRTIO_PCI_COMMON_Q_ENABLE: return qq ? qq->enable : 0;
        case VIRTIO_PCI_COMMON_Q_NOFF: return qq ? qq->noff : 0;
        }
        // Registers without a model of their own, the feature words among them, fall back to the
        // BAR's memory.
        u32 v = 0;
        memcpy(&v, base + off, w);
        return v;
    }
    void write(unsigned int off, u32 v, unsigned int w)
    {
        Queue *qq = sel();
        // Replaces one half of a 64-bit address and keeps the other, so the halves may arrive in
        // either order. A low write of 0x2000 turns 0x100000000 into 0x100002000.
        auto half = [](u64 &field, bool high, u32 v) {
            field = high ? (field & 0xffffffffull) | ((u64)v << 32) : (field & ~0xffffffffull) | v;
        };
        switch (off) {
        case VIRTIO_PCI_COMMON_Q_SELECT: select = (u16)v; return;
        case VIRTIO_PCI_COMMON_STATUS:
            status = (u8)v;
            log.push_back("status " + std::to_string(v));
            return;
        case VIRTIO_PCI_COMMON_Q_SIZE:
            if (qq)
                qq->size = (u16)v;
            log.push_back("size " + std::to_string(select));
            return;
        case VIRTIO_PCI_COMMON_Q_ENABLE:
            if (qq)
                qq->enable = (u16)v;
            log.push_back("enable " + std::to_string(select));
            return;
        case VIRTIO_PCI_COMMON_Q_DESCLO:
        case VIRTIO_PCI_COMMON_Q_DESCHI:
            if (qq)
                half(qq->desc, off == VIRTIO_PCI_COMMON_Q_DESCHI, v);
            return;
        case VIRTIO_PCI_COMMON_Q_AVAILLO:
        case VIRTIO_PCI_COMMON_Q_AVAILHI:
            if (qq)
                half(qq->avail, off == VIRTIO_PCI_COMMON_Q_AVAILHI, v);
            return;
        case VIRTIO_PCI_COMMON_Q_USEDLO:
        case VIRTIO_PCI_COMMON_Q_USEDHI:
            if (qq)
                half(qq->used, off == VIRTIO_PCI_COMMON_Q_USEDHI, v);
            // The used ring's high half comes last.
            if (off == VIRTIO_PCI_COMMON_Q_USEDHI)
                log.push_back("addresses " + std::to_string(select));
            return;
        }
        memcpy(base + off, &v, w);
    }
    static const vp_host_model ops;
};

const vp_host_model CommonModel::ops = {
    [](const volatile void *a, unsigned int w) -> u32 {
        CommonModel *m = active;
        // An address below base wraps to a very large offset, so one unsigned comparison covers
        // both ends of the common area.
        uintptr_t off = (uintptr_t)a - (uintptr_t)m->base;
        if (off < VIRTIO_PCI_COMMON_CFG_SIZE)
            return m->read((unsigned int)off, w);
        u32 v = 0;
        memcpy(&v, (const void *)a, w);
        return v;
    },
    [](volatile void *a, u32 v, unsigned int w) {
        CommonModel *m = active;
        uintptr_t off = (uintptr_t)a - (uintptr_t)m->base;
        if (off < VIRTIO_PCI_COMMON_CFG_SIZE) {
            m->write((unsigned int)off, v, w);
            return;
        }
        // Writes to the notification page are recorded with their place and value, and still reach
        // memory afterwards.
        if ((u8 *)a >= m->notify && (u8 *)a < m->notify + 0x1000)
            m->notifies.push_back({(size_t)((u8 *)a - m->base), (u16)v});
        memcpy((void *)a, &v, w);
    },
};

struct QueueDriver {
    static inline virtqueue *vqs[2];
    static inline int result;
    static inline int callbacks;
    static void cb(virtqueue *) { callbacks++; }
    static int probe(virtio_device *vdev)
    {
        vq_callback_t cbs[] = {cb, cb};
        const char *names[] = {"rx", "tx"};
        result = virtio_find_vqs(vdev, 2, vqs, cbs, names, nullptr);
        return result;
    }
    static void remove(virtio_device *vdev)
    {
        // The device is reset before the queues are deleted, so it no longer uses ring memory that
        // is about to be freed.
        vdev->config->reset(vdev);
        vdev->config->del_vqs(vdev);
    }
};
const unsigned int queue_driver_features[] = {VIRTIO_F_VERSION_1};
// The table ends with an entry of zeroes. The id matches no device of the other tests, so leaving
// the driver registered does not affect them.
const virtio_device_id queue_driver_ids[] = {{0x3e, VIRTIO_DEV_ANY_ID}, {0, 0}};
virtio_driver queue_driver = {
    .driver = {.name = "virtio_pci_queues"},
    .id_table = queue_driver_ids,
    .feature_table = queue_driver_features,
    .feature_table_size = 1,
    .probe = QueueDriver::probe,
    .remove = QueueDriver::remove,
};

// The queues of a modern device: each set up with its size and ring
// addresses, all enabled only after the last is set up, notified through
// its own word, and called back from the INTx handler.
TEST_F(VirtioPci, ModernQueuesAreSetUpThenEnabledAndNotified)
{
    static unsigned int irq;
    // The interrupt and the driver registration last for the whole process, so a repeated run of
    // this test must not create them again. Numbers are requested from 1 up, which leaves 0 free
    // to mean "not yet done".
    if (!irq) {
        int n = irq_alloc_descs(-1, 1, 1, -1);
        ASSERT_GT(n, 0);
        irq = (unsigned int)n;
        irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        ASSERT_EQ(register_virtio_driver(&queue_driver), 0);
    }
    // The mapping function below is a lambda without captures, as a plain function pointer
    // requires, and such a lambda can still use a static variable.
    static unsigned int line;
    line = irq;
    device(0x1040 + 0x3e, 1, qemu_caps());
    CommonModel model;
    // The address is assumed here, before the bus places the BAR, and is confirmed by the
    // assertion on pci_resource_start after the probe.
    model.base = memory; // BAR 4 is the window's first placement
    model.notify = memory + 0x3000;
    model.q[1].noff = 3;
    CommonModel::active = &model;
    vp_host_regs = &CommonModel::ops;
    // Device features: VERSION_1 in the high word.
    u32 high = 1;
    memcpy(memory + VIRTIO_PCI_COMMON_DF, &high, 4);
    // A value no successful run leaves behind, so that a later 0 proves the driver's probe really
    // ran in this test.
    QueueDriver::result = -1;
    EXPECT_EQ(bus.probe([](const pci_dev *, u8, u8) { return (int)line; }), 0);
    pci_dev *d = bus.dev(1, 0);
    ASSERT_EQ(pci_resource_start(d, 4), pcitest::Bus::mem32_cpu);
    ASSERT_EQ(QueueDriver::result, 0) << host_printk_output();
    virtqueue **vqs = QueueDriver::vqs;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(model.q[i].size, virtqueue_get_vring_size(vqs[i])) << i;
        EXPECT_EQ(model.q[i].desc, virtqueue_get_desc_addr(vqs[i])) << i;
        EXPECT_EQ(model.q[i].avail, virtqueue_get_avail_addr(vqs[i])) << i;
        EXPECT_EQ(model.q[i].used, virtqueue_get_used_addr(vqs[i])) << i;
        EXPECT_EQ(model.q[i].enable, 1) << i;
    }
    std::vector<std::string> order;
    // Status writes are interleaved with the queue steps and are checked separately; rfind with
    // position 0 tests for the prefix only.
    for (auto &e : model.log)
        if (e.rfind("status", 0) != 0)
            order.push_back(e);
    EXPECT_EQ(order, (std::vector<std::string>{"size 0", "addresses 0", "size 1", "addresses 1", "enable 0",
                                               "enable 1"}));
    // ACKNOWLEDGE, DRIVER, FEATURES_OK, then DRIVER_OK after the queues.
    EXPECT_EQ(model.status, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                                VIRTIO_CONFIG_S_DRIVER_OK);
    // Queue 1's word: notify offset 3 times the multiplier 4.
    model.notifies.clear();
    EXPECT_TRUE(virtqueue_notify(vqs[1]));
    EXPECT_TRUE(virtqueue_notify(vqs[0]));
    // Queue 1 is notified first, so the order of the entries also shows that each call wrote its
    // own word. The value written is the queue index, and queue 0 has offset 0.
    EXPECT_EQ(model.notifies, (std::vector<std::pair<size_t, u16>>{{0x3000 + 12, 1}, {0x3000, 0}}));
    // The handler: nothing used yet, so the queues are not called back.
    virtio_pci_device *v = vp(d);
    *v->isr = VIRTIO_PCI_ISR_QUEUE;
    QueueDriver::callbacks = 0;
    EXPECT_EQ(vp_interrupt((int)line, v), IRQ_HANDLED);
    EXPECT_EQ(QueueDriver::callbacks, 0);
    // Removal resets the device and frees the line.
    model.log.clear();
    // Removal has to happen while the local model is alive, since the driver still writes
    // registers through it.
    pci_remove_host_bridge(bus.bridge);
    bus.bridge = nullptr;
    EXPECT_NE(std::find(model.log.begin(), model.log.end(), "status 0"), model.log.end());
    // The line is free again: an exclusive user gets it.
    EXPECT_EQ(request_irq(line, [](int, void *) -> irqreturn_t { return IRQ_NONE; }, 0, "probe", &model), 0);
    free_irq(line, &model);
    vp_host_regs = nullptr;
}

} // namespace
