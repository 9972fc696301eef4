// The network device core on the host: naming, registration, open and
// close, transmit straight to the driver and receive to packet handlers.
#include <gtest/gtest.h>

#include <kavro/etherdevice.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>

// The inter-processor interrupts of the cross-CPU calls: counted, so the
// tests see the kicks of other CPUs' backlogs.
int ipis_sent;
void arch_send_call_function_single_ipi(int) { ipis_sent++; }
void arch_send_call_function_ipi_mask(unsigned long) { ipis_sent++; }

namespace {

struct TestPriv {
    int opened;
    int sent;
    sk_buff_head txq;
};

int test_open(net_device *dev)
{
    ((TestPriv *)netdev_priv(dev))->opened++;
    return 0;
}
int test_stop(net_device *dev)
{
    ((TestPriv *)netdev_priv(dev))->opened--;
    return 0;
}
netdev_tx_t test_xmit(sk_buff *skb, net_device *dev)
{
    TestPriv *p = (TestPriv *)netdev_priv(dev);
    p->sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops test_ops = {
    .ndo_open = test_open,
    .ndo_stop = test_stop,
    .ndo_start_xmit = test_xmit,
};

void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

class NetDev : public ::testing::Test {
protected:
    void SetUp() override { net_dev_init(); }
    net_device *make(const char *name)
    {
        net_device *dev = alloc_netdev(sizeof(TestPriv), name, NET_NAME_USER, test_setup);
        EXPECT_NE(dev, nullptr);
        return dev;
    }
    void drop(net_device *dev)
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

TEST_F(NetDev, TemplateNamesTakeTheLowestFreeNumber)
{
    net_device *a = make("tst%d"), *b = make("tst%d"), *c = make("tst%d");
    ASSERT_EQ(register_netdev(a), 0);
    ASSERT_EQ(register_netdev(b), 0);
    ASSERT_EQ(register_netdev(c), 0);
    EXPECT_STREQ(a->name, "tst0");
    EXPECT_STREQ(b->name, "tst1");
    EXPECT_STREQ(c->name, "tst2");
    EXPECT_NE(a->ifindex, b->ifindex);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "tst1"), b);
    EXPECT_EQ(dev_get_by_index_rcu(&init_net, c->ifindex), c);
    drop(b);
    net_device *d = make("tst%d");
    ASSERT_EQ(register_netdev(d), 0);
    EXPECT_STREQ(d->name, "tst1");
    drop(a);
    drop(c);
    drop(d);
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "tst0"), nullptr);
}

int seen;
int count_rx(sk_buff *skb, net_device *, packet_type_record *, net_device *)
{
    seen++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

TEST_F(NetDev, OpenTransmitAndReceive)
{
    net_device *dev = make("x0");
    ASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    EXPECT_TRUE(dev->flags & IFF_UP);
    EXPECT_EQ(((TestPriv *)netdev_priv(dev))->opened, 1);

    sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(skb, 60);
    skb->dev = dev;
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    EXPECT_EQ(((TestPriv *)netdev_priv(dev))->sent, 1);

    packet_type_record pt = {};
    pt.type = cpu_to_be16(ETH_P_IP);
    pt.func = count_rx;
    dev_add_pack(&pt);
    skb = alloc_skb(64, GFP_KERNEL);
    u8 *f = (u8 *)skb_put_zero(skb, 60);
    memcpy(f, dev->dev_addr, 6);
    f[12] = 0x08;
    skb->protocol = eth_type_trans(skb, dev);
    EXPECT_EQ(skb->pkt_type, PACKET_HOST);
    seen = 0;
    netif_receive_skb(skb);
    EXPECT_EQ(seen, 1);
    dev_remove_pack(&pt);
    drop(dev);
    EXPECT_EQ(skb_records_in_use(), 0);
}

} // namespace
