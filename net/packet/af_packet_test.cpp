// Packet sockets on a test device: the receive packet-type mask (a new
// socket leaves out looped-back frames, option 24 never lets them in),
// outgoing copies and ignoring them, statistics read and reset, sends
// under the link header and above MTU plus header.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/net.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>
#include <uapi/kavro/socket.h>

#include <vector>

#include "internal.h"

// The cross-CPU calls' interrupts have nothing to kick here.
void arch_send_call_function_single_ipi(int) {}
void arch_send_call_function_ipi_mask(unsigned long) {}
extern "C" void rcu_init(void);

namespace {

int sent;
netdev_tx_t test_xmit(sk_buff *skb, net_device *dev)
{
    sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops test_ops = {.ndo_start_xmit = test_xmit};
void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

class Packet : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        rcu_init();
        net_dev_init();
        af_packet_init();
    }
    void SetUp() override
    {
        dev = alloc_netdev(0, "pk%d", NET_NAME_USER, test_setup);
        ASSERT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        for (socket *s : socks)
            sock_release(s);
        unregister_netdev(dev);
        free_netdev(dev);
    }
    socket *open(int type = SOCK_RAW)
    {
        socket *s = nullptr;
        EXPECT_EQ(__sock_create(&init_net, AF_PACKET, type, cpu_to_be16(0x0003), &s, 1), 0);
        socks.push_back(s);
        return s;
    }
    int setint(socket *s, int opt, int v, unsigned int len = sizeof(int))
    {
        return s->ops->setsockopt(s, SOL_PACKET, opt, &v, len);
    }
    int getint(socket *s, int opt)
    {
        int v = -1, len = sizeof v;
        EXPECT_EQ(s->ops->getsockopt(s, SOL_PACKET, opt, &v, &len), 0);
        return v;
    }
    tpacket_stats stats(socket *s)
    {
        tpacket_stats st{99, 99};
        int len = sizeof st;
        EXPECT_EQ(s->ops->getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &len), 0);
        EXPECT_EQ(len, (int)sizeof st);
        return st;
    }
    // A frame of the given link-layer packet type arriving on the device.
    void arrive(u8 pkt_type)
    {
        sk_buff *skb = alloc_skb(128, GFP_KERNEL);
        u8 *f = (u8 *)skb_put_zero(skb, 60);
        memcpy(f, dev->dev_addr, 6);
        f[12] = 0x88;
        f[13] = 0xb5;
        skb->protocol = eth_type_trans(skb, dev);
        skb->pkt_type = pkt_type;
        netif_receive_skb(skb);
    }
    std::vector<int> received(socket *s)
    {
        std::vector<int> types;
        for (;;) {
            u8 buf[256];
            kvec v{buf, sizeof buf};
            sockaddr_ll from{};
            msghdr_k m{};
            m.msg_name = &from;
            iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof buf);
            if (s->ops->recvmsg(s, &m, sizeof buf, MSG_DONTWAIT) < 0)
                break;
            types.push_back(from.sll_pkttype);
        }
        return types;
    }
    int send(socket *s, size_t len)
    {
        std::vector<u8> data(len, 0);
        kvec v{data.data(), len};
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = dev->ifindex;
        to.sll_protocol = cpu_to_be16(0x88b5);
        msghdr_k m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
        return s->ops->sendmsg(s, &m, len);
    }
    net_device *dev = nullptr;
    std::vector<socket *> socks;
};

TEST_F(Packet, MaskLeavesOutLoopedBackFramesAndOptionTwentyFourCannotAddThem)
{
    socket *all = open(), *host = open(), *every = open();
    EXPECT_EQ((unsigned int)getint(all, PACKET_RECV_TYPE), 0xFFFFFFDFu);
    EXPECT_EQ(setint(host, PACKET_RECV_TYPE, 1), 0);
    EXPECT_EQ(setint(every, PACKET_RECV_TYPE, -1), 0);
    EXPECT_EQ((unsigned int)getint(every, PACKET_RECV_TYPE), 0xFFFFFFDFu);
    EXPECT_EQ(setint(every, PACKET_RECV_TYPE, 1, 8), -EINVAL);
    const u8 types[] = {PACKET_HOST, PACKET_BROADCAST, PACKET_OTHERHOST, PACKET_LOOPBACK, PACKET_MULTICAST};
    for (u8 t : types)
        arrive(t);
    EXPECT_EQ(received(all), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(received(every), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(received(host), (std::vector<int>{0}));
}

TEST_F(Packet, StatisticsCountAndResetOnRead)
{
    socket *s = open();
    arrive(PACKET_HOST);
    arrive(PACKET_HOST);
    // A full receive buffer counts a drop, and packets include drops.
    s->sk->sk_rcvbuf = 0;
    arrive(PACKET_HOST);
    tpacket_stats st = stats(s);
    EXPECT_EQ(st.tp_packets, 3u);
    EXPECT_EQ(st.tp_drops, 1u);
    st = stats(s);
    EXPECT_EQ(st.tp_packets, 0u);
    EXPECT_EQ(st.tp_drops, 0u);
    // Version 3 adds the freeze count; a short buffer cuts the record.
    EXPECT_EQ(setint(s, PACKET_VERSION, TPACKET_V3), 0);
    tpacket_stats_v3 st3{};
    int len = sizeof st3;
    EXPECT_EQ(s->ops->getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st3, &len), 0);
    EXPECT_EQ(len, (int)sizeof st3);
    len = 4;
    EXPECT_EQ(s->ops->getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st3, &len), 0);
    EXPECT_EQ(len, 4);
    received(s);
}

TEST_F(Packet, OutgoingCopiesAndIgnoringThem)
{
    socket *tx = open(), *rx = open(), *quiet = open();
    EXPECT_EQ(setint(quiet, PACKET_IGNORE_OUTGOING, 1), 0);
    EXPECT_EQ(setint(quiet, PACKET_IGNORE_OUTGOING, 2), -EINVAL);
    sent = 0;
    EXPECT_EQ(send(tx, 60), 60);
    EXPECT_EQ(sent, 1); // through the default discipline to the driver
    EXPECT_EQ(received(rx), (std::vector<int>{PACKET_OUTGOING}));
    EXPECT_EQ(received(quiet), (std::vector<int>{}));
    received(tx);
}

TEST_F(Packet, SendsUnderTheLinkHeaderOrAboveMtuPlusHeader)
{
    socket *raw = open(), *dgram = open(SOCK_DGRAM);
    EXPECT_EQ(send(raw, 13), -EINVAL);
    EXPECT_EQ(send(raw, 14), 14);
    EXPECT_EQ(send(raw, 1514), 1514);
    EXPECT_EQ(send(raw, 1515), -EMSGSIZE);
    EXPECT_EQ(send(dgram, 1500), 1500);
    EXPECT_EQ(send(dgram, 1501), -EMSGSIZE);
    received(raw);
    received(dgram);
}

} // namespace

// The net.* settings live with the sysctl tables in the kernel.
extern "C" {
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240;
int sysctl_somaxconn = 4096;
}
