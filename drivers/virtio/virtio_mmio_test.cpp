// The memory-mapped transport against a register model of both versions:
// probe checks and their texts, feature words through the selectors, queue
// set-up by page number (version 1) or by address with the ready
// handshake (version 2), configuration access widths, the interrupt
// status, and devices given on the command line.
#include "virtio_test_util.h"

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/mount.h>
#include <kavro/platform_device.h>
#include <kavro/virtio_mmio.h>

#include <map>

#include "virtio_mmio_internal.h"
#include "virtio_mmio_io.h"


namespace {

// Runs the real transport against Model, which stands in for one device's registers, including
// what its selectors and resets do. A test fills in a Model and calls add, which gives it a fake
// physical window and registers it through the command-line parser, so that probing happens inside
// that call. Register accesses then go through model_ops, where model_at turns the address back
// into a model and an offset. driver99 binds to the resulting virtio device and leaves what it saw
// in Probed, and the test compares that with the values the Model recorded. Models and their
// windows stay for the whole run.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// One device's registers.
struct Model {
    // The defaults describe a device that works: version 2, with the id driver99 binds to. Its
    // queues have no size yet, so a test that wants the probe to succeed must set num_max for
    // queues 0 and 1.
    u32 magic = VIRTIO_MMIO_MAGIC, version = 2, device_id = 99, vendor = 0x554d4551;
    // Bit 5 is offered but is not in features99, so it must be missing from what the driver writes
    // back.
    u64 device_features = (1ull << 0) | (1ull << 5) | (1ull << VIRTIO_F_VERSION_1);
    u32 dev_sel = 0, drv_sel = 0;
    std::vector<std::pair<u32, u32>> driver_features_writes; // (select, value)
    u32 guest_page_size = 0;
    u32 queue_sel = 0;
    struct Queue {
        u32 num_max = 0, num = 0, align = 0, pfn = 0, ready = 0;
        u64 desc = 0, avail = 0, used = 0;
        // Makes any write to the ready register leave it at 1, like a device that will not stop
        // its queue.
        bool ready_sticks = false;
        bool busy = false;  // in use by someone else
    };
    Queue queues[4];
    std::vector<u32> notifies;
    u32 interrupt_status = 0;
    std::vector<u32> acks;
    u32 status = 0;
    u32 generation = 0;
    u8 config[256] = {};
    std::vector<unsigned int> config_widths;
    u32 shm_sel = 0;

    // Registers without a case read as 0. Configuration accesses are recorded with their width,
    // which is how tests tell the access patterns of the two versions apart.
    u32 read(unsigned int off, unsigned int width)
    {
        if (off >= VIRTIO_MMIO_CONFIG) {
            config_widths.push_back(width);
            u32 v = 0;
            memcpy(&v, &config[off - VIRTIO_MMIO_CONFIG], width);
            return v;
        }
        // The remainder keeps the index inside the array whatever the selector holds.
        Queue &q = queues[queue_sel % 4];
        switch (off) {
        case VIRTIO_MMIO_MAGIC_VALUE: return magic;
        case VIRTIO_MMIO_VERSION: return version;
        case VIRTIO_MMIO_DEVICE_ID: return device_id;
        case VIRTIO_MMIO_VENDOR_ID: return vendor;
        case VIRTIO_MMIO_DEVICE_FEATURES: return dev_sel == 1 ? (u32)(device_features >> 32) : (u32)device_features;
        case VIRTIO_MMIO_QUEUE_NUM_MAX: return q.num_max;
        // Any value other than zero tells the driver that the queue is taken; the number itself is
        // not used.
        case VIRTIO_MMIO_QUEUE_PFN: return q.busy ? 0x1234 : q.pfn;
        case VIRTIO_MMIO_QUEUE_READY: return q.busy ? 1 : q.ready;
        case VIRTIO_MMIO_INTERRUPT_STATUS: return interrupt_status;
        case VIRTIO_MMIO_STATUS: return status;
        case VIRTIO_MMIO_CONFIG_GENERATION: return generation;
        // Only region 1 exists. Both length words read as all ones for other ids, which the driver
        // takes as no region.
        case VIRTIO_MMIO_SHM_LEN_LOW: return shm_sel == 1 ? 0x1000 : 0xffffffff;
        case VIRTIO_MMIO_SHM_LEN_HIGH: return shm_sel == 1 ? 0 : 0xffffffff;
        case VIRTIO_MMIO_SHM_BASE_LOW: return 0x80000000u;
        case VIRTIO_MMIO_SHM_BASE_HIGH: return 1;
        }
        return 0;
    }
    void write(unsigned int off, u32 v, unsigned int width)
    {
        if (off >= VIRTIO_MMIO_CONFIG) {
            memcpy(&config[off - VIRTIO_MMIO_CONFIG], &v, width);
            return;
        }
        Queue &q = queues[queue_sel % 4];
        switch (off) {
        case VIRTIO_MMIO_DEVICE_FEATURES_SEL: dev_sel = v; break;
        case VIRTIO_MMIO_DRIVER_FEATURES_SEL: drv_sel = v; break;
        case VIRTIO_MMIO_DRIVER_FEATURES: driver_features_writes.push_back({drv_sel, v}); break;
        case VIRTIO_MMIO_GUEST_PAGE_SIZE: guest_page_size = v; break;
        case VIRTIO_MMIO_QUEUE_SEL: queue_sel = v; break;
        case VIRTIO_MMIO_QUEUE_NUM: q.num = v; break;
        case VIRTIO_MMIO_QUEUE_ALIGN: q.align = v; break;
        case VIRTIO_MMIO_QUEUE_PFN: q.pfn = v; break;
        case VIRTIO_MMIO_QUEUE_READY: q.ready = q.ready_sticks ? 1 : v; break;
        case VIRTIO_MMIO_QUEUE_NOTIFY: notifies.push_back(v); break;
        // Clears just the acknowledged bits, so an event the handler did not see would stay
        // pending.
        case VIRTIO_MMIO_INTERRUPT_ACK: acks.push_back(v); interrupt_status &= ~v; break;
        case VIRTIO_MMIO_STATUS:
            status = v;
            // A reset deactivates the queues but keeps sizes and addresses, since only pfn and
            // ready say whether a queue is live.
            if (v == 0)
                for (auto &qq : queues)
                    qq.pfn = qq.ready = 0;
            break;
        // Each half keeps the other, so the result does not depend on which of the two is written
        // first.
        case VIRTIO_MMIO_QUEUE_DESC_LOW: q.desc = (q.desc & ~0xffffffffull) | v; break;
        case VIRTIO_MMIO_QUEUE_DESC_HIGH: q.desc = (q.desc & 0xffffffffull) | ((u64)v << 32); break;
        case VIRTIO_MMIO_QUEUE_AVAIL_LOW: q.avail = (q.avail & ~0xffffffffull) | v; break;
        case VIRTIO_MMIO_QUEUE_AVAIL_HIGH: q.avail = (q.avail & 0xffffffffull) | ((u64)v << 32); break;
        case VIRTIO_MMIO_QUEUE_USED_LOW: q.used = (q.used & ~0xffffffffull) | v; break;
        case VIRTIO_MMIO_QUEUE_USED_HIGH: q.used = (q.used & 0xffffffffull) | ((u64)v << 32); break;
        case VIRTIO_MMIO_SHM_SEL: shm_sel = v; break;
        }
    }
};

// Windows at fake physical addresses, 0x200 bytes each: the address a
// register access uses names the model and the offset.
// Kept for the whole run (the models outlive the tests that made them).
std::map<phys_addr_t, Model *> &models = *new std::map<phys_addr_t, Model *>;
// Only the addresses matter; register accesses never touch these bytes. There are sixteen slots
// and none is reused, so a run can add at most sixteen models.
alignas(4096) u8 windows[16][0x200];

// The slot number links both sides: physical base 0x10000400 is slot 2, and an access at windows +
// 0x470 is slot 2 with offset 0x70. Without a model in the slot the result is null; reads then
// give 0 and writes are dropped.
Model *model_at(const volatile void *addr, unsigned int *off)
{
    uintptr_t a = (uintptr_t)addr, base = (uintptr_t)windows;
    size_t slot = (a - base) / 0x200;
    *off = (unsigned int)((a - base) % 0x200);
    for (auto &m : models)
        if ((m.first - 0x10000000) / 0x200 == slot)
            return m.second;
    return nullptr;
}

const vm_host_model model_ops = {
    .map = [](phys_addr_t start, size_t) -> void * {
        // A null window makes the probe return -ENOMEM. Command-line devices at bases without a
        // model, such as 0x1000, are therefore listed but never become virtio devices.
        if (!models.count(start))
            return nullptr;
        return windows[(start - 0x10000000) / 0x200];
    },
    .read = [](const volatile void *a, unsigned int width) -> u32 {
        unsigned int off;
        Model *m = model_at(a, &off);
        return m ? m->read(off, width) : 0;
    },
    .write =
        [](volatile void *a, u32 v, unsigned int width) {
            unsigned int off;
            if (Model *m = model_at(a, &off))
                m->write(off, v, width);
        },
};

// A driver for device 99 that sets up two queues and reads its
// configuration.
struct Probed {
    static inline int result;
    static inline virtqueue *vqs[2];
    static inline u32 config_word;
    static inline u8 config_byte;
    static inline int callbacks[2];
    static inline int config_events;
    static inline virtio_device *vdev;
};
void cb_a(virtqueue *) { Probed::callbacks[0]++; }
void cb_b(virtqueue *) { Probed::callbacks[1]++; }

int probe99(virtio_device *vdev)
{
    vq_callback_t cbs[] = {cb_a, cb_b};
    const char *names[] = {"a", "b"};
    // Stored before the queues are requested, so that a null vdev afterwards means the probe was
    // not reached at all.
    Probed::vdev = vdev;
    Probed::result = virtio_find_vqs(vdev, 2, Probed::vqs, cbs, names, nullptr);
    if (Probed::result)
        return Probed::result;
    // The word is read before the byte; the expected lists of access widths depend on this order.
    Probed::config_word = virtio_cread32(vdev, 4);
    Probed::config_byte = virtio_cread8(vdev, 1);
    return 0;
}
// The reset comes first so that the device has stopped using the rings before their memory is
// released.
void remove99(virtio_device *vdev)
{
    vdev->config->reset(vdev);
    vdev->config->del_vqs(vdev);
}
void config99(virtio_device *) { Probed::config_events++; }

const unsigned int features99[] = {0, VIRTIO_F_VERSION_1};
const virtio_device_id ids99[] = {{99, VIRTIO_DEV_ANY_ID}, {0, 0}};
virtio_driver driver99 = {
    .driver = {.name = "virtio_test99"},
    .id_table = ids99,
    .feature_table = features99,
    .feature_table_size = 2,
    .probe = probe99,
    .remove = remove99,
    .config_changed = config99,
};

class Mmio : public ::testing::Test {
protected:
    static inline unsigned int irq;
    static void SetUpTestSuite()
    {
        vtest::core_up();
        vm_host_regs = &model_ops;
        ASSERT_EQ(virtio_mmio_init(), 0);
        ASSERT_EQ(register_virtio_driver(&driver99), 0);
        // Numbers are searched from 1 up, because the command-line parser refuses interrupt 0.
        int n = irq_alloc_descs(-1, 1, 1, -1);
        ASSERT_GT(n, 0);
        irq = (unsigned int)n;
        // With a dummy chip and a simple flow handler the tests can raise the interrupt themselves
        // through generic_handle_irq.
        irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
        // request_irq turns down a line that carries this flag, and vm_find_vqs would then fail.
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        // The first device of the command line, before any other.
        host_printk_clear();
        // Done before any test so that this device gets number 0. Its messages are saved because
        // SetUp clears the log, and CmdlineParsesAndLists looks at them.
        ASSERT_EQ(virtio_mmio_cmdline_add("0x200@0x1000:5"), 0);
        first_added = host_printk_output();
    }
    static inline std::string first_added;
    // Never set back, so each model of the run gets a window of its own.
    static inline phys_addr_t next_base = 0x10000000;
    void SetUp() override
    {
        host_printk_clear();
        Probed::result = 0;
        Probed::vdev = nullptr;
        Probed::callbacks[0] = Probed::callbacks[1] = 0;
        Probed::config_events = 0;
    }
    // Adds a command-line device over a fresh model; returns its result.
    int add(Model *m, const std::string &extra = "")
    {
        phys_addr_t base = next_base;
        next_base += 0x200;
        models[base] = m;
        char text[96];
        snprintf(text, sizeof text, "0x200@0x%llx:%u%s", (unsigned long long)base, irq, extra.c_str());
        return virtio_mmio_cmdline_add(text);
    }
};

TEST_F(Mmio, ProbeChecksTheWindow)
{
    struct {
        u32 magic, version, device;
        const char *text;
    } rows[] = {
        {0x12345678, 2, 99, "Wrong magic value 0x12345678!\n"},
        {VIRTIO_MMIO_MAGIC, 3, 99, "Version 3 not supported!\n"},
        {VIRTIO_MMIO_MAGIC, 0, 99, "Version 0 not supported!\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        host_printk_clear();
        auto *m = new Model;
        m->magic = r.magic;
        m->version = r.version;
        m->device_id = r.device;
        ASSERT_EQ(add(m), 0);
        EXPECT_TRUE(vtest::logged(r.text)) << host_printk_output();
        // A refused window must not have been written to: no acknowledge and no failed bit.
        EXPECT_EQ(m->status, 0u);
    }
    // An empty slot is passed over silently.
    host_printk_clear();
    auto *m = new Model;
    m->device_id = 0;
    ASSERT_EQ(add(m), 0);
    std::string out = host_printk_output();
    EXPECT_NE(out.find("Registering device"), std::string::npos) << out;
    // The "Registering device" line comes from the parser. A message from the probe itself would
    // carry the driver's and the device's name, and that prefix must be missing.
    EXPECT_EQ(out.find("virtio-mmio virtio-mmio."), std::string::npos) << out;
    EXPECT_EQ(m->status, 0u);
}

TEST_F(Mmio, Version2Device)
{
    auto *m = new Model;
    m->queues[0].num_max = 256;
    m->queues[1].num_max = 64;
    u32 word = 0xa1b2c3d4;
    memcpy(&m->config[4], &word, 4);
    m->config[1] = 0x5e;
    ASSERT_EQ(add(m), 0);
    ASSERT_NE(Probed::vdev, nullptr);
    ASSERT_EQ(Probed::result, 0);
    EXPECT_EQ(m->status, (u32)(VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                             VIRTIO_CONFIG_S_DRIVER_OK));
    // High word first, then the low one.
    std::vector<std::pair<u32, u32>> expect = {{1, 1}, {0, 1}};
    // Each pair is selector and value. Word 1 holds bit 32 as its bit 0, word 0 holds feature 0,
    // and the offered bit 5 is gone.
    EXPECT_EQ(m->driver_features_writes, expect);
    EXPECT_EQ(m->guest_page_size, 0u);
    for (int i = 0; i < 2; i++) {
        virtqueue *vq = Probed::vqs[i];
        EXPECT_EQ(m->queues[i].num, virtqueue_get_vring_size(vq));
        EXPECT_EQ(m->queues[i].ready, 1u);
        EXPECT_EQ(m->queues[i].desc, virtqueue_get_desc_addr(vq));
        EXPECT_EQ(m->queues[i].avail, virtqueue_get_avail_addr(vq));
        EXPECT_EQ(m->queues[i].used, virtqueue_get_used_addr(vq));
        // The page-number register belongs to version 1 and must stay untouched here.
        EXPECT_EQ(m->queues[i].pfn, 0u);
    }
    EXPECT_EQ(virtqueue_get_vring_size(Probed::vqs[0]), 256u);
    EXPECT_EQ(virtqueue_get_vring_size(Probed::vqs[1]), 64u);
    EXPECT_EQ(Probed::config_word, word);
    EXPECT_EQ(Probed::config_byte, 0x5e);
    // Widths of version 2: one word, one byte.
    std::vector<unsigned int> widths = {4, 1};
    EXPECT_EQ(m->config_widths, widths);
    EXPECT_STREQ(Probed::vdev->config->bus_name(Probed::vdev), dev_name(Probed::vdev->dev.parent));

    // The interrupt: used buffers for every queue, then a configuration
    // change; each acknowledged with what was read.
    scatterlist sg;
    static u8 buf[16];
    sg_init_one(&sg, buf, sizeof buf);
    // Only queue 1 gets a buffer, so the notification must carry index 1 and, further down, only
    // cb_b may run.
    ASSERT_EQ(virtqueue_add_inbuf(Probed::vqs[1], &sg, 1, buf, GFP_KERNEL), 0);
    virtqueue_kick(Probed::vqs[1]);
    EXPECT_EQ(m->notifies, std::vector<u32>{1});
    // Plays the device's side of the ring: it takes the buffer and returns it as used with 16
    // bytes written.
    vtest::SplitDevice dev(virtqueue_get_vring(Probed::vqs[1]));
    dev.put(dev.take(), 16);
    m->interrupt_status = VIRTIO_MMIO_INT_VRING;
    EXPECT_EQ(generic_handle_irq(irq), 0);
    // The handler asks both queues, but the first has no used buffer and so its callback stays
    // quiet.
    EXPECT_EQ(Probed::callbacks[0], 0);
    EXPECT_EQ(Probed::callbacks[1], 1);
    m->interrupt_status = VIRTIO_MMIO_INT_CONFIG;
    generic_handle_irq(irq);
    EXPECT_EQ(Probed::config_events, 1);
    EXPECT_EQ(m->acks, (std::vector<u32>{1, 2}));
    unsigned int len;
    EXPECT_EQ(virtqueue_get_buf(Probed::vqs[1], &len), buf);

    virtio_shm_region region;
    EXPECT_FALSE(Probed::vdev->config->get_shm_region(Probed::vdev, &region, 0));
    ASSERT_TRUE(Probed::vdev->config->get_shm_region(Probed::vdev, &region, 1));
    // High word 1 and low word 0x80000000 make 0x180000000.
    EXPECT_EQ(region.addr, 0x180000000ull);
    EXPECT_EQ(region.len, 0x1000u);

    // Unbinding deactivates the queues.
    virtio_device *vdev = Probed::vdev;
    device_release_driver(&vdev->dev);
    EXPECT_EQ(m->queues[0].ready, 0u);
    EXPECT_EQ(m->queues[1].ready, 0u);
}

TEST_F(Mmio, Version2WithoutVersion1IsRefused)
{
    auto *m = new Model;
    // Only feature 0 is offered, so bit 32 cannot be negotiated. vm_finalize_features fails before
    // probe99 runs, which is why Probed::vdev stays null.
    m->device_features = 1;
    m->queues[0].num_max = 8;
    ASSERT_EQ(add(m), 0);
    EXPECT_TRUE(vtest::logged("New virtio-mmio devices (version 2) must provide VIRTIO_F_VERSION_1 feature!\n"))
        << host_printk_output();
    EXPECT_TRUE(m->status & VIRTIO_CONFIG_S_FAILED);
    EXPECT_EQ(Probed::vdev, nullptr);
}

TEST_F(Mmio, Version1Device)
{
    auto *m = new Model;
    m->version = 1;
    // The event index bit is not in features99 but is kept all the same, since it belongs to the
    // transport range that the ring code decides on.
    m->device_features = (1ull << 0) | (1ull << VIRTIO_RING_F_EVENT_IDX);
    m->queues[0].num_max = 128;
    m->queues[1].num_max = 16;
    u32 word = 0x01020304;
    memcpy(&m->config[4], &word, 4);
    ASSERT_EQ(add(m), 0);
    ASSERT_EQ(Probed::result, 0);
    EXPECT_EQ(m->guest_page_size, 4096u);
    // No FEATURES_OK for a legacy device.
    EXPECT_EQ(m->status, (u32)(VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK));
    std::vector<std::pair<u32, u32>> expect = {{1, 0}, {0, (1u << 0) | (1u << VIRTIO_RING_F_EVENT_IDX)}};
    EXPECT_EQ(m->driver_features_writes, expect);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m->queues[i].align, 4096u);
        // The register holds the descriptor address divided by 4096, so shifting it back by 12
        // must give the address exactly.
        EXPECT_EQ((u64)m->queues[i].pfn << 12, virtqueue_get_desc_addr(Probed::vqs[i]));
        EXPECT_EQ(m->queues[i].ready, 0u);
    }
    EXPECT_EQ(Probed::config_word, word);
    // Version 1 reads byte by byte.
    EXPECT_EQ(m->config_widths, (std::vector<unsigned int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(Probed::vdev->config->generation(Probed::vdev), 0u);
    device_release_driver(&Probed::vdev->dev);
    EXPECT_EQ(m->queues[0].pfn, 0u);
}

// A queue the device reports active, or absent, is not set up.
TEST_F(Mmio, QueuesInUseOrAbsent)
{
    auto *m = new Model;
    m->queues[0].num_max = 8;
    // Queue 0 can be set up and queue 1 has no size, so the failure comes after one queue exists
    // and the error path has something to undo.
    m->queues[1].num_max = 0;
    ASSERT_EQ(add(m), 0);
    EXPECT_EQ(Probed::result, -ENOENT);
    EXPECT_TRUE(m->status & VIRTIO_CONFIG_S_FAILED);

    // The busy flag is seen through the page number in version 1 and through the ready register in
    // version 2, so both branches of the check are covered.
    for (u32 version : {1u, 2u}) {
        SCOPED_TRACE(version);
        Probed::result = 0;
        auto *busy = new Model;
        busy->version = version;
        busy->queues[0].num_max = 8;
        busy->queues[1].num_max = 8;
        busy->queues[1].busy = true;
        ASSERT_EQ(add(busy), 0);
        EXPECT_EQ(Probed::result, -ENOENT);
        // The queue set up before it went again.
        EXPECT_EQ(busy->queues[0].pfn, 0u);
        EXPECT_EQ(busy->queues[0].ready, 0u);
        EXPECT_TRUE(busy->status & VIRTIO_CONFIG_S_FAILED);
    }
}

TEST_F(Mmio, QueueThatStaysReadyIsWarnedAbout)
{
    auto *m = new Model;
    m->queues[0].num_max = 8;
    m->queues[1].num_max = 8;
    ASSERT_EQ(add(m), 0);
    ASSERT_EQ(Probed::result, 0);
    // Set only after a normal probe. On release the driver writes 0 to the ready register, the
    // model answers with 1, and the read-back in vm_del_vq warns.
    m->queues[0].ready_sticks = true;
    device_release_driver(&Probed::vdev->dev);
    EXPECT_TRUE(vtest::logged("WARNING")) << host_printk_output();
}

// The parameter's text: size@base:irq[:id], nothing after it, a non-zero
// interrupt.
TEST_F(Mmio, CmdlineParsesAndLists)
{
    // "5x", "5:" and "3z" leave characters behind the last number parsed. "0x200@0x1000" and
    // "0x200" lack the interrupt, ":0" gives an interrupt of zero, and "@0x1000:5" has a size of
    // zero.
    struct {
        const char *text;
        int result;
    } bad[] = {
        {"0x200@0x1000:5x", -EINVAL}, {"0x200@0x1000:0", -EINVAL}, {"0x200@0x1000", -EINVAL},
        {"0x200", -EINVAL},           {"0x200@0x1000:5:", -EINVAL}, {"0x200@0x1000:5:3z", -EINVAL},
        {"@0x1000:5", -EINVAL},
    };
    for (auto &b : bad)
        EXPECT_EQ(virtio_mmio_cmdline_add(b.text), b.result) << b.text;
    EXPECT_NE(first_added.find("virtio-mmio: Registering device virtio-mmio.0 at 0x1000-0x11ff, IRQ 5.\n"),
              std::string::npos) << first_added;
    host_printk_clear();
    // "4K" is 0x1000 bytes, so the range ends at 0x3fff, and the explicit id 77 is used in place
    // of the counter.
    ASSERT_EQ(virtio_mmio_cmdline_add("4K@0x3000:6:77"), 0);
    std::string out = host_printk_output();
    EXPECT_NE(out.find("virtio-mmio: Registering device virtio-mmio.77 at 0x3000-0x3fff, IRQ 6.\n"),
              std::string::npos) << out;
    // virtio_mmio_cmdline_show takes its buffer to be a full page of 4096 bytes.
    char page[4096];
    int n = virtio_mmio_cmdline_show(page);
    std::string listed(page, (size_t)n);
    // Found at position 0, because the device added in SetUpTestSuite is the parent's first child.
    EXPECT_EQ(listed.rfind("0x200@0x1000:5:0\n", 0), 0u) << listed;
    EXPECT_NE(listed.find("0x1000@0x3000:6:77\n"), std::string::npos) << listed;
    // Devices without an id take the next number of the counter.
    EXPECT_NE(listed.find(":1\n"), std::string::npos) << listed;
    // The lookup takes a reference on the device, which the put_device at the end gives back.
    platform_device *pdev = to_platform_device(bus_find_device_by_name(&platform_bus_type, nullptr, "virtio-mmio.0"));
    resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->start, 0x1000u);
    EXPECT_EQ(mem->end, 0x11ffu);
    EXPECT_EQ(platform_get_irq(pdev, 0), 5);
    EXPECT_STREQ(dev_name(pdev->dev.parent), "virtio-mmio-cmdline");
    put_device(&pdev->dev);
}

} // namespace
