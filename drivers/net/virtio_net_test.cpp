// The virtio network driver on the host: bound to a transport without
// registers whose rings a device model serves. Its receive path against
// what a device may return (good frames, runts, lengths past the buffer),
// its transmit path and counters, and what it frees at removal; and the
// table of received lengths.
#include "../virtio/virtio_test_util.h"

// The boot-memory header and the socket buffers both name the cache line
// size (as 64 and 64u).
#undef SMP_CACHE_BYTES

#include <kavro/etherdevice.h>
#include <kavro/hrtimer.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/virtio_net.h>

#include <algorithm>

// The inter-processor interrupts of the cross-CPU calls (one CPU here).
void arch_send_call_function_single_ipi(int) {}
void arch_send_call_function_ipi_mask(unsigned long) {}

// The socket layer's settings (the kernel's base tables are not linked).
int sysctl_wmem_max = 180224, sysctl_rmem_max = 180224, sysctl_wmem_default = 180224, sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240, sysctl_somaxconn = 4096;

namespace {

struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

TEST(VirtioNetRx, FrameLengths)
{
    struct {
        unsigned int len, hdr;
        int verdict;
    } rows[] = {
        {0, 12, VIRTNET_RX_RUNT},
        {12, 12, VIRTNET_RX_RUNT},
        {25, 12, VIRTNET_RX_RUNT},
        {26, 12, 14},
        {24, 10, 14},
        {23, 10, VIRTNET_RX_RUNT},
        {12 + 1518, 12, 1518},
        {12 + 1519, 12, VIRTNET_RX_OVERSIZE},
        {0xffffffffu, 12, VIRTNET_RX_OVERSIZE},
        {10 + 60, 10, 60},
    };
    for (auto &r : rows)
        EXPECT_EQ(virtnet_rx_frame_len(r.len, r.hdr, 1518), r.verdict) << r.len << "/" << r.hdr;
}

// A transport whose queues are rings in host memory.
struct NetTransport : vtest::FakeTransport {
    u8 mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    virtqueue *vqs[2] = {};
    int notifies[2] = {};
    virtio_config_ops net_ops = ops;

    NetTransport()
    {
        net_ops.get = [](virtio_device *v, unsigned int off, void *buf, unsigned int len) {
            auto *t = (NetTransport *)of(v);
            memset(buf, 0, len);
            for (unsigned int i = 0; i < len; i++)
                if (off + i < 6)
                    ((u8 *)buf)[i] = t->mac[off + i];
        };
        net_ops.find_vqs = [](virtio_device *v, unsigned int n, virtqueue *out[], vq_callback_t cbs[],
                              const char *const names[], const bool *, irq_affinity *) -> int {
            auto *t = (NetTransport *)of(v);
            for (unsigned int i = 0; i < n; i++) {
                out[i] = vring_create_virtqueue(i, 64, 4096, v, true, false, false, notify, cbs[i], names[i]);
                if (!out[i])
                    return -ENOMEM;
                t->vqs[i] = out[i];
            }
            return 0;
        };
        net_ops.del_vqs = [](virtio_device *v) {
            virtqueue *vq, *n;
            list_for_each_entry_safe(vq, n, &v->vqs, list)
                vring_del_virtqueue(vq);
        };
        vdev.config = &net_ops;
    }
    static bool notify(virtqueue *vq)
    {
        ((NetTransport *)of(vq->vdev))->notifies[vq->index]++;
        return true;
    }
};

void release_nothing(device *) {}

int frames_seen;
int count_frames(sk_buff *skb, net_device *, packet_type_record *, net_device *)
{
    frames_seen++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

net_device *first_netdev()
{
    for (int i = 1; i < 64; i++)
        if (net_device *d = dev_get_by_index_rcu(&init_net, i))
            if (strncmp(d->name, "eth", 3) == 0)
                return d;
    return nullptr;
}

// The receive and transmit NAPIs, polled by hand where the softirq would.
napi_context *napi_of(net_device *dev, int which)
{
    int i = 0;
    napi_context *n;
    list_for_each_entry(n, &dev->napi_list, dev_list)
        if (i++ == which)
            return n;
    return nullptr;
}

class VirtioNet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vtest::core_up();
        // NAPI's timer needs this CPU's high-resolution timer base.
        hrtimers_init();
        ASSERT_EQ(net_dev_init(), 0);
        ASSERT_EQ(virtio_net_driver_init(), 0);
    }
};

TEST_F(VirtioNet, FramesBothWaysAndBadLengthsCounted)
{
    auto *t = new NetTransport;
    t->vdev.id = {VIRTIO_ID_NET, 0x554d4551};
    t->device_features = (1ull << VIRTIO_NET_F_MAC) | (1ull << VIRTIO_F_VERSION_1);
    t->vdev.dev.release = release_nothing;
    ASSERT_EQ(register_virtio_device(&t->vdev), 0);
    ASSERT_NE(t->vdev.dev.driver, nullptr) << host_printk_output();
    net_device *dev = first_netdev();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(memcmp(dev->dev_addr, t->mac, 6), 0);
    EXPECT_TRUE(netif_carrier_ok(dev));

    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    // The receive ring is full of buffers and the device told.
    EXPECT_EQ(t->vqs[0]->num_free, 0u);
    EXPECT_GE(t->notifies[0], 1);

    packet_type_record pt = {};
    pt.type = cpu_to_be16(ETH_P_ALL);
    pt.func = count_frames;
    dev_add_pack(&pt);

    vtest::SplitDevice rx(virtqueue_get_vring(t->vqs[0]));
    std::vector<vtest::SplitDevice::Piece> pieces;
    // A good frame: the 12-byte header, then 60 bytes to our address.
    u16 id = rx.take(&pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].len, 12u);
    EXPECT_EQ(pieces[1].len, 1518u);
    memset(pieces[0].addr, 0, 12);
    u8 *f = (u8 *)pieces[1].addr;
    memset(f, 0, 60);
    memcpy(f, t->mac, 6);
    f[12] = 0x08;
    rx.put(id, 72);
    // A runt: the header and half an Ethernet header.
    rx.put(rx.take(), 19);
    // A length past the buffer, which the ring refuses.
    rx.put(rx.take(), 12 + 1519);
    frames_seen = 0;
    EXPECT_EQ(vring_interrupt(0, t->vqs[0]), IRQ_HANDLED);
    napi_context *rxn = napi_of(dev, 1);  // added first, listed last
    ASSERT_NE(rxn, nullptr);
    rxn->poll(rxn, 64);
    EXPECT_EQ(frames_seen, 1);
    EXPECT_EQ(dev->stats.rx_packets, 1u);
    EXPECT_EQ(dev->stats.rx_bytes, 60u);
    EXPECT_EQ(dev->stats.rx_length_errors, 2u);
    EXPECT_EQ(dev->stats.rx_errors, 2u);
    // Three buffers came back; the ring is refilled once half is free.
    EXPECT_EQ(t->vqs[0]->num_free, 6u);

    // Transmit: the device sees a zero header and the frame.
    sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *out = (u8 *)skb_put_zero(skb, 60);
    memset(out, 0xff, 6);
    memcpy(out + 6, t->mac, 6);
    out[12] = 0x08;
    out[13] = 0x06;
    skb->dev = dev;
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    vtest::SplitDevice tx(virtqueue_get_vring(t->vqs[1]));
    ASSERT_TRUE(tx.has_avail());
    id = tx.take(&pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].len, 12u);
    EXPECT_EQ(std::string((char *)pieces[0].addr, 12), std::string(12, '\0'));
    EXPECT_EQ(pieces[1].len, 60u);
    EXPECT_EQ(((u8 *)pieces[1].addr)[13], 0x06);
    EXPECT_GE(t->notifies[1], 1);
    tx.put(id, 0);
    EXPECT_EQ(vring_interrupt(0, t->vqs[1]), IRQ_HANDLED);
    napi_context *txn = napi_of(dev, 0);
    ASSERT_NE(txn, nullptr);
    txn->poll(txn, 64);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
    EXPECT_EQ(dev->stats.tx_bytes, 60u);

    dev_remove_pack(&pt);
    // Removal takes the interface down and frees every posted buffer.
    unregister_virtio_device(&t->vdev);
    EXPECT_EQ(first_netdev(), nullptr);
    EXPECT_EQ(skb_records_in_use(), 0);
    // The driver reset the device on its way out.
    auto last_ok = std::find_if(t->status_log.rbegin(), t->status_log.rend(),
                                [](u8 st) { return st & VIRTIO_CONFIG_S_DRIVER_OK; });
    ASSERT_NE(last_ok, t->status_log.rend());
    EXPECT_NE(std::find(t->status_log.rbegin(), last_ok, 0), last_ok);
    delete t;
}

} // namespace
