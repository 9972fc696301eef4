// The rings against device models that do what a hostile device may: ids
// out of range or naming no buffer, lengths past the buffer, indices that
// wrap their 16 bits; and the notification and interrupt suppression of
// EVENT_IDX, the size formula and the halving of rings that do not fit.
#include "virtio_test_util.h"

#include <kavro/slab.h>

#include <map>

namespace {

struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(16 << 20); }
    mmtest::Arena arena;
};
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

int notifies;
bool notify_ok = true;
bool count_notify(virtqueue *)
{
    notifies++;
    return notify_ok;
}
int callbacks;
void count_callback(virtqueue *) { callbacks++; }

class Ring : public ::testing::Test {
protected:
    vtest::FakeTransport t;
    virtqueue *vq = nullptr;
    std::vector<void *> buffers;

    void SetUp() override
    {
        host_printk_clear();
        notifies = 0;
        callbacks = 0;
        notify_ok = true;
    }
    void TearDown() override
    {
        if (vq)
            vring_del_virtqueue(vq);
        for (void *b : buffers)
            kfree(b);
    }
    void make(unsigned int num, u64 features, bool callback = true)
    {
        t.vdev.features = features;
        vq = vring_create_virtqueue(0, num, 4096, &t.vdev, true, false, false, count_notify,
                                    callback ? count_callback : nullptr, "rq");
        ASSERT_NE(vq, nullptr);
    }
    void *buffer(size_t len)
    {
        void *b = kmalloc(len, GFP_KERNEL);
        buffers.push_back(b);
        return b;
    }
    // One device-writable buffer of `len` bytes, token `token`.
    int add_in(size_t len, void *token)
    {
        scatterlist sg;
        sg_init_one(&sg, buffer(len), (unsigned int)len);
        return virtqueue_add_inbuf(vq, &sg, 1, token, GFP_KERNEL);
    }
    vtest::SplitDevice device() { return vtest::SplitDevice(virtqueue_get_vring(vq)); }
};

void *tok(uintptr_t n) { return (void *)(n * 16); }

TEST(RingLayout, SizeFormula)
{
    struct {
        unsigned int num;
        unsigned long align;
        unsigned int size;
    } rows[] = {
        // 16 * num + 2 * (3 + num) rounded up to align, then 6 + 8 * num.
        {1, 4096, 4096 + 14},
        {8, 4096, 4096 + 70},
        {256, 4096, 8192 + 2054},
        {1024, 4096, 20480 + 8198},
        {4, 16, 80 + 38},
        {2, 4, 44 + 22},
    };
    for (auto &r : rows)
        EXPECT_EQ(vring_size(r.num, r.align), r.size) << r.num << "/" << r.align;
    vring vr;
    alignas(4096) static u8 mem[8192];
    vring_init(&vr, 8, mem, 4096);
    EXPECT_EQ((u8 *)vr.avail - mem, 128);
    EXPECT_EQ((u8 *)vr.used - mem, 4096);
    EXPECT_EQ((u8 *)vring_avail_event(&vr) - mem, 4096 + 4 + 64);
    EXPECT_EQ((u8 *)vring_used_event(&vr) - mem, 128 + 4 + 16);
}

TEST(RingLayout, TransportFeaturesKeepsWhatTheRingsDo)
{
    vtest::FakeTransport t;
    t.vdev.features = 0x3ff0000000ull | (1ull << 5) | (1ull << 40);
    vring_transport_features(&t.vdev);
    u64 kept = (1ull << 28) | (1ull << 29) | (1ull << 32) | (1ull << 33) | (1ull << 34) | (1ull << 36);
    EXPECT_EQ(t.vdev.features, kept | (1ull << 5) | (1ull << 40));
}

TEST_F(Ring, BadLengthIsRefused)
{
    t.vdev.features = 0;
    EXPECT_EQ(vring_create_virtqueue(0, 100, 4096, &t.vdev, true, true, false, count_notify, nullptr, "rq"), nullptr);
    EXPECT_TRUE(vtest::logged("Bad virtqueue length 100\n")) << host_printk_output();
    EXPECT_EQ(vring_create_virtqueue(0, 0, 4096, &t.vdev, true, true, false, count_notify, nullptr, "rq"), nullptr);
}

TEST_F(Ring, BuffersGoAndComeBack)
{
    make(8, 0);
    EXPECT_EQ(virtqueue_get_vring_size(vq), 8u);
    EXPECT_EQ(vq->num_free, 8u);
    auto dev = device();

    // A request with a header the device reads and a reply it writes.
    char *hdr = (char *)buffer(16), *reply = (char *)buffer(64);
    memcpy(hdr, "request", 8);
    scatterlist out, in;
    sg_init_one(&out, hdr, 16);
    sg_init_one(&in, reply, 64);
    scatterlist *sgs[] = {&out, &in};
    ASSERT_EQ(virtqueue_add_sgs(vq, sgs, 1, 1, tok(1), GFP_KERNEL), 0);
    EXPECT_EQ(vq->num_free, 6u);
    EXPECT_TRUE(virtqueue_kick(vq));
    EXPECT_EQ(notifies, 1);

    ASSERT_TRUE(dev.has_avail());
    std::vector<vtest::SplitDevice::Piece> pieces;
    u16 head = dev.take(&pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_STREQ((char *)pieces[0].addr, "request");
    EXPECT_FALSE(pieces[0].write);
    EXPECT_TRUE(pieces[1].write);
    EXPECT_EQ(pieces[1].len, 64u);
    memcpy(pieces[1].addr, "answer", 7);

    unsigned int len = 99;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_NONE);
    dev.put(head, 7);
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(1));
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(reply, "answer");
    EXPECT_EQ(vq->num_free, 8u);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
}

TEST_F(Ring, FullRingIsNoSpaceAndTokensAreRequired)
{
    make(4, 0);
    for (uintptr_t i = 1; i <= 4; i++)
        ASSERT_EQ(add_in(32, tok(i)), 0);
    EXPECT_EQ(add_in(32, tok(5)), -ENOSPC);
    EXPECT_EQ(add_in(32, nullptr), -EINVAL);
    // What the device never used comes back at teardown, each once.
    std::map<void *, int> seen;
    while (void *b = virtqueue_detach_unused_buf(vq))
        seen[b]++;
    EXPECT_EQ(seen.size(), 4u);
    for (auto &s : seen)
        EXPECT_EQ(s.second, 1);
    EXPECT_EQ(vq->num_free, 4u);
}

TEST_F(Ring, IndirectTablesTakeOneDescriptor)
{
    make(4, 1ull << VIRTIO_RING_F_INDIRECT_DESC);
    scatterlist sg[3];
    sg_init_table(sg, 3);
    for (auto &s : sg)
        sg_set_buf(&s, buffer(8), 8);
    auto dev = device();
    for (uintptr_t i = 1; i <= 4; i++)
        ASSERT_EQ(virtqueue_add_inbuf(vq, sg, 3, tok(i), GFP_KERNEL), 0);
    EXPECT_EQ(vq->num_free, 0u);
    std::vector<vtest::SplitDevice::Piece> pieces;
    u16 head = dev.take(&pieces);
    EXPECT_EQ(pieces.size(), 3u);
    dev.put(head, 24);
    unsigned int len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(1));
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(vq->num_free, 1u);
}

// Ids the device may not return: the queue breaks, reports the queue, and
// takes no more buffers.
TEST_F(Ring, BadUsedIdsBreakTheQueue)
{
    struct {
        u32 id;
        const char *text;
    } rows[] = {
        {8, "rq:id 8 out of range\n"},
        {0xffffffffu, "rq:id 4294967295 out of range\n"},
        {3, "rq:id 3 is not a head!\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        host_printk_clear();
        make(8, 0);
        auto dev = device();
        ASSERT_EQ(add_in(32, tok(1)), 0);
        dev.take();
        dev.put(r.id, 4);
        unsigned int len;
        EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
        EXPECT_TRUE(virtqueue_is_broken(vq));
        EXPECT_TRUE(vtest::logged(r.text)) << host_printk_output();
        EXPECT_EQ(add_in(32, tok(2)), -EIO);
        // A broken queue's interrupt is taken without its callback.
        callbacks = 0;
        EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
        EXPECT_EQ(callbacks, 0);
        vring_del_virtqueue(vq);
        vq = nullptr;
    }
}

// An id used twice names no buffer the second time.
TEST_F(Ring, IdReturnedTwiceBreaksTheQueue)
{
    make(8, 0);
    auto dev = device();
    ASSERT_EQ(add_in(32, tok(1)), 0);
    u16 head = dev.take();
    dev.put(head, 4);
    dev.put(head, 4);
    unsigned int len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(1));
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
    EXPECT_TRUE(virtqueue_is_broken(vq));
    EXPECT_TRUE(vtest::logged("is not a head!")) << host_printk_output();
}

TEST_F(Ring, UsedLengthPastTheBufferIsRefused)
{
    make(8, 0);
    auto dev = device();
    ASSERT_EQ(add_in(32, tok(1)), 0);
    ASSERT_EQ(add_in(32, tok(2)), 0);
    ASSERT_EQ(add_in(32, tok(3)), 0);
    dev.put(dev.take(), 33);
    dev.put(dev.take(), 32);
    dev.put(dev.take(), 0xffffffffu);
    unsigned int len = 1;
    // The buffer comes back (so the driver can reuse it) carrying nothing.
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(1));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(2));
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(3));
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(virtqueue_is_broken(vq));
    EXPECT_TRUE(vtest::logged("rq: used len 33 is larger than in buflen 32\n")) << host_printk_output();
    // An out buffer has nothing the device may write.
    scatterlist sg;
    sg_init_one(&sg, buffer(8), 8);
    ASSERT_EQ(virtqueue_add_outbuf(vq, &sg, 1, tok(4), GFP_KERNEL), 0);
    dev.put(dev.take(), 1);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(4));
    EXPECT_EQ(len, 0u);
}

// Far more buffers than 16 bits count pass through a small ring: the
// indices of both sides wrap.
TEST_F(Ring, IndicesWrapTheirSixteenBits)
{
    make(4, 1ull << VIRTIO_RING_F_EVENT_IDX);
    auto dev = device();
    for (uintptr_t i = 1; i <= 70000; i++) {
        ASSERT_EQ(add_in(8, tok(i)), 0);
        virtqueue_kick(vq);
        ASSERT_TRUE(dev.has_avail());
        dev.put(dev.take(), 8);
        unsigned int len;
        ASSERT_EQ(virtqueue_get_buf(vq, &len), tok(i)) << i;
        kfree(buffers.back());
        buffers.pop_back();
    }
    EXPECT_EQ(virtqueue_get_vring(vq)->avail->idx, (u16)70000);
    EXPECT_EQ(vq->num_free, 4u);
    EXPECT_FALSE(virtqueue_is_broken(vq));
}

// With EVENT_IDX the device names the available index it wants to hear
// about; kicks that do not pass it send nothing.
TEST_F(Ring, EventIdxSuppressesNotifications)
{
    make(16, 1ull << VIRTIO_RING_F_EVENT_IDX);
    auto dev = device();
    struct {
        u16 avail_event;
        unsigned int adds;
        bool notify;
    } rows[] = {
        {0, 1, true},    // wants entry 0: the first add passes it
        {5, 2, false},   // idx 1 -> 3: 5 not reached
        {3, 1, true},    // 3 -> 4 passes 3
        {3, 3, false},   // 4 -> 7: 3 was passed before this batch started
        {9, 4, true},    // 7 -> 11 passes 9
    };
    for (auto &r : rows) {
        dev.set_avail_event(r.avail_event);
        for (unsigned int i = 0; i < r.adds; i++)
            ASSERT_EQ(add_in(8, tok(1)), 0);
        EXPECT_EQ(virtqueue_kick_prepare(vq), r.notify) << r.avail_event;
    }
    // Without EVENT_IDX the device's NO_NOTIFY flag decides.
    vring_del_virtqueue(vq);
    make(16, 0);
    auto plain = device();
    ASSERT_EQ(add_in(8, tok(1)), 0);
    EXPECT_TRUE(virtqueue_kick_prepare(vq));
    plain.vr.used->flags = VRING_USED_F_NO_NOTIFY;
    ASSERT_EQ(add_in(8, tok(2)), 0);
    EXPECT_FALSE(virtqueue_kick_prepare(vq));
}

// The index wraps between the device's event and the new index.
TEST_F(Ring, EventIdxAcrossTheWrap)
{
    make(4, 1ull << VIRTIO_RING_F_EVENT_IDX);
    auto dev = device();
    for (unsigned int i = 0; i < 65534; i++) {
        ASSERT_EQ(add_in(8, tok(1)), 0);
        dev.put(dev.take(), 0);
        unsigned int len;
        ASSERT_NE(virtqueue_get_buf(vq, &len), nullptr);
        kfree(buffers.back());
        buffers.pop_back();
    }
    virtqueue_kick_prepare(vq);
    dev.set_avail_event(0xffff);
    ASSERT_EQ(add_in(8, tok(1)), 0);
    EXPECT_FALSE(virtqueue_kick_prepare(vq));  // 65534 -> 65535
    ASSERT_EQ(add_in(8, tok(1)), 0);
    EXPECT_TRUE(virtqueue_kick_prepare(vq));   // 65535 -> 0 passes 65535
}

// The used event tells the device when to interrupt: after each entry
// normally, after three quarters of the outstanding ones when delayed.
TEST_F(Ring, UsedEventAndDelayedCallbacks)
{
    make(16, 1ull << VIRTIO_RING_F_EVENT_IDX);
    auto dev = device();
    for (uintptr_t i = 1; i <= 8; i++)
        ASSERT_EQ(add_in(8, tok(i)), 0);
    virtqueue_disable_cb(vq);
    EXPECT_EQ(virtqueue_enable_cb_prepare(vq), 0u);
    EXPECT_EQ(dev.used_event(), 0);
    EXPECT_TRUE(virtqueue_enable_cb_delayed(vq));
    EXPECT_EQ(dev.used_event(), 6);  // 8 outstanding * 3/4
    for (int i = 0; i < 7; i++)
        dev.put(dev.take(), 8);
    // More than the three quarters are back already.
    EXPECT_FALSE(virtqueue_enable_cb_delayed(vq));
    unsigned int len;
    for (int i = 0; i < 7; i++)
        ASSERT_NE(virtqueue_get_buf(vq, &len), nullptr);
    EXPECT_EQ(dev.used_event(), 7);
    EXPECT_TRUE(virtqueue_enable_cb(vq));
    dev.put(dev.take(), 8);
    EXPECT_FALSE(virtqueue_enable_cb(vq));  // one arrived meanwhile
    EXPECT_TRUE(virtqueue_poll(vq, 7));
}

// Without EVENT_IDX callbacks are switched with the NO_INTERRUPT flag; a
// queue without callback asks for none from the start.
TEST_F(Ring, InterruptFlag)
{
    make(8, 0, false);
    EXPECT_EQ(virtqueue_get_vring(vq)->avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
    vring_del_virtqueue(vq);
    make(8, 0);
    const vring *vr = virtqueue_get_vring(vq);
    EXPECT_EQ(vr->avail->flags, 0);
    virtqueue_disable_cb(vq);
    EXPECT_EQ(vr->avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
    EXPECT_TRUE(virtqueue_enable_cb(vq));
    EXPECT_EQ(vr->avail->flags, 0);
}

TEST_F(Ring, FailedNotifyBreaksTheQueue)
{
    make(8, 0);
    ASSERT_EQ(add_in(8, tok(1)), 0);
    notify_ok = false;
    EXPECT_FALSE(virtqueue_kick(vq));
    EXPECT_TRUE(virtqueue_is_broken(vq));
    EXPECT_EQ(add_in(8, tok(2)), -EIO);
}

// The packed ring: the wrap counters flip each time a side passes the end.
class Packed : public Ring {
protected:
    vtest::PackedDevice dev{};
    void make_packed(unsigned int num, u64 extra = 0)
    {
        make(num, (1ull << VIRTIO_F_RING_PACKED) | extra);
        dev.desc = (vring_packed_desc *)phys_to_virt(virtqueue_get_desc_addr(vq));
        dev.driver = (vring_packed_desc_event *)phys_to_virt(virtqueue_get_avail_addr(vq));
        dev.device = (vring_packed_desc_event *)phys_to_virt(virtqueue_get_used_addr(vq));
        dev.num = num;
    }
};

TEST_F(Packed, BuffersWrapAroundTheRing)
{
    make_packed(5);
    EXPECT_EQ(virtqueue_get_vring(vq), nullptr);
    for (uintptr_t round = 0; round < 40; round++) {
        // Two buffers of one and two pieces each round: 3 descriptors.
        ASSERT_EQ(add_in(8, tok(round * 2 + 1)), 0);
        scatterlist sg[2];
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], buffer(8), 8);
        sg_set_buf(&sg[1], buffer(8), 8);
        ASSERT_EQ(virtqueue_add_inbuf(vq, sg, 2, tok(round * 2 + 2), GFP_KERNEL), 0);
        unsigned int n1, n2;
        ASSERT_TRUE(dev.has_avail()) << round;
        u16 id1 = dev.take(&n1);
        ASSERT_TRUE(dev.has_avail()) << round;
        u16 id2 = dev.take(&n2);
        EXPECT_EQ(n1, 1u);
        EXPECT_EQ(n2, 2u);
        EXPECT_FALSE(dev.has_avail());
        unsigned int len;
        EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
        dev.put(id1, 8, n1);
        dev.put(id2, 16, n2);
        EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
        ASSERT_EQ(virtqueue_get_buf(vq, &len), tok(round * 2 + 1)) << round;
        EXPECT_EQ(len, 8u);
        ASSERT_EQ(virtqueue_get_buf(vq, &len), tok(round * 2 + 2)) << round;
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(vq->num_free, 5u);
    }
}

TEST_F(Packed, BadIdsAndLengths)
{
    make_packed(4);
    ASSERT_EQ(add_in(16, tok(1)), 0);
    ASSERT_EQ(add_in(16, tok(2)), 0);
    unsigned int n;
    u16 id = dev.take(&n);
    dev.put(id, 17, n);
    unsigned int len = 5;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), tok(1));
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(vtest::logged("rq: used len 17 is larger than in buflen 16\n"));
    dev.take(&n);
    dev.put(9, 1, n);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
    EXPECT_TRUE(virtqueue_is_broken(vq));
    EXPECT_TRUE(vtest::logged("rq:id 9 out of range\n"));
    EXPECT_EQ(add_in(16, tok(3)), -EIO);
}

TEST_F(Packed, NotFreeIdIsNoHead)
{
    make_packed(4);
    ASSERT_EQ(add_in(16, tok(1)), 0);
    unsigned int n;
    dev.take(&n);
    dev.put(3, 1, n);
    unsigned int len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
    EXPECT_TRUE(vtest::logged("rq:id 3 is not a head!\n"));
}

// The device's event area: ENABLE always notifies, DISABLE never, DESC
// when the new entries pass the named one (with the wrap bit compared).
TEST_F(Packed, KickFollowsTheDeviceEvent)
{
    make_packed(8, 1ull << VIRTIO_RING_F_EVENT_IDX);
    dev.device->flags = VRING_PACKED_EVENT_FLAG_DISABLE;
    ASSERT_EQ(add_in(8, tok(1)), 0);
    EXPECT_FALSE(virtqueue_kick_prepare(vq));
    dev.device->flags = VRING_PACKED_EVENT_FLAG_ENABLE;
    ASSERT_EQ(add_in(8, tok(2)), 0);
    EXPECT_TRUE(virtqueue_kick_prepare(vq));
    dev.device->flags = VRING_PACKED_EVENT_FLAG_DESC;
    dev.device->off_wrap = (u16)(5 | (1u << 15));
    ASSERT_EQ(add_in(8, tok(3)), 0);  // 2 -> 3
    EXPECT_FALSE(virtqueue_kick_prepare(vq));
    ASSERT_EQ(add_in(8, tok(4)), 0);
    ASSERT_EQ(add_in(8, tok(5)), 0);
    ASSERT_EQ(add_in(8, tok(6)), 0);  // 3 -> 6 passes 5
    EXPECT_TRUE(virtqueue_kick_prepare(vq));
    // An event index of the previous lap (wrap bit 0 while the driver is
    // on lap 1) lies num entries back: long passed, no notification.
    dev.device->off_wrap = 7;
    ASSERT_EQ(add_in(8, tok(7)), 0);
    EXPECT_FALSE(virtqueue_kick_prepare(vq));
    // No callback: the driver's flags say DISABLE from the start.
    vring_del_virtqueue(vq);
    vq = nullptr;
    t.vdev.features = 1ull << VIRTIO_F_RING_PACKED;
    vq = vring_create_virtqueue(0, 8, 4096, &t.vdev, true, false, false, count_notify, nullptr, "rq");
    ASSERT_NE(vq, nullptr);
    auto *drv = (vring_packed_desc_event *)phys_to_virt(virtqueue_get_avail_addr(vq));
    EXPECT_EQ(drv->flags, VRING_PACKED_EVENT_FLAG_DISABLE);
}

TEST_F(Packed, DelayedCallbackEvent)
{
    make_packed(8, 1ull << VIRTIO_RING_F_EVENT_IDX);
    for (uintptr_t i = 1; i <= 8; i++)
        ASSERT_EQ(add_in(8, tok(i)), 0);
    virtqueue_disable_cb(vq);
    EXPECT_EQ(dev.driver->flags, VRING_PACKED_EVENT_FLAG_DISABLE);
    EXPECT_TRUE(virtqueue_enable_cb_delayed(vq));
    EXPECT_EQ(dev.driver->flags, VRING_PACKED_EVENT_FLAG_DESC);
    EXPECT_EQ(dev.driver->off_wrap, (u16)(6 | (1u << 15)));
    unsigned int n;
    dev.put(dev.take(&n), 8, n);
    EXPECT_FALSE(virtqueue_enable_cb_delayed(vq));
}

// A ring that does not fit in the memory left is halved until it does,
// when the transport allows it; otherwise there is no queue.
TEST_F(Ring, HalvesWhenMemoryIsShort)
{
    // Take every page, then give back every other one and a single block
    // of four: no block of eight pages is left anywhere.
    std::vector<page *> taken;
    while (page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY))
        taken.push_back(p);
    ASSERT_GT(taken.size(), 64u);
    std::vector<page *> kept;
    unsigned long quad = 0;
    for (page *p : taken)
        if (page_to_pfn(p) % 8 == 0 && !quad) {
            quad = page_to_pfn(p);
            break;
        }
    ASSERT_NE(quad, 0u);
    for (page *p : taken) {
        unsigned long pfn = page_to_pfn(p);
        if ((pfn >= quad && pfn < quad + 4) || (pfn % 2 == 1 && (pfn < quad || pfn >= quad + 8)))
            __free_page(p);
        else
            kept.push_back(p);
    }
    drain_all_pages(nullptr);
    // Blocks of eight the first pass left below the watermarks go too.
    std::vector<page *> big;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 3))
        big.push_back(p);

    t.vdev.features = 0;
    // 1024 and 512 entries need eight pages, 256 fit in four.
    EXPECT_EQ(vring_create_virtqueue(0, 1024, 4096, &t.vdev, true, false, false, count_notify, nullptr, "rq"),
              nullptr);
    vq = vring_create_virtqueue(0, 1024, 4096, &t.vdev, true, true, false, count_notify, nullptr, "rq");
    ASSERT_NE(vq, nullptr);
    EXPECT_EQ(virtqueue_get_vring_size(vq), 256u);
    EXPECT_EQ(vq->num_free, 256u);
    EXPECT_EQ(page_to_pfn(virt_to_page(phys_to_virt(virtqueue_get_desc_addr(vq)))), quad);
    vring_del_virtqueue(vq);
    vq = nullptr;
    for (page *p : kept)
        __free_page(p);
    for (page *p : big)
        __free_pages(p, 3);
}

} // namespace
