// The IPv4 host tests' set-up.
#include <gtest/gtest.h>

#include "ipv4_test_env.h"

#include <kavro/etherdevice.h>
#include <kavro/hrtimer.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/sockios.h>

#include <stdio.h>
#include <string.h>

#include <kavro/neighbour.h>
#include <kavro/net/arp.h>
#include <kavro/net/ip_fib.h>

#include "../../core/rtnl_internal.h"
#include "../../tests/sock_test_env.h"
#include "../proto_internal.h"

int loopback_init(void);
void devinet_init();
extern "C" void rcu_init(void);

namespace {

struct TestPriv {
    int sent;
    unsigned int last_len;
    u8 last[2048];
};

netdev_tx_t count_xmit(sk_buff *skb, net_device *dev)
{
    TestPriv *p = (TestPriv *)netdev_priv(dev);
    p->sent++;
    p->last_len = skb->len < sizeof p->last ? skb->len : (unsigned int)sizeof p->last;
    skb_copy_bits(skb, 0, p->last, (int)p->last_len);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
int ok_open(net_device *) { return 0; }
const net_device_ops test_ops = {
    .ndo_open = ok_open,
    .ndo_stop = ok_open,
    .ndo_start_xmit = count_xmit,
};
void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

net_device *devs[2];

// Gives dev addr/prefix through the address requests, so that the tables
// get its local, broadcast and prefix routes as they would at run time.
void add_addr(net_device *dev, u32 addr, int prefix)
{
    auto set = [&](unsigned int cmd, u32 value) {
        ifreq r = {};
        snprintf(r.ifr_name, IFNAMSIZ, "%s", dev->name);
        r.ifr_addr.sa_family = AF_INET;
        memcpy(r.ifr_addr.sa_data + 2, &value, 4);
        ASSERT_EQ(devinet_ioctl(&init_net, cmd, &r), 0) << dev->name << " " << cmd;
    };
    u32 mask = inet_make_mask(prefix);
    set(SIOCSIFADDR, addr);
    set(SIOCSIFNETMASK, mask);
    if (prefix < 31)
        set(SIOCSIFBRDADDR, addr | ~mask);
}

// A permanent neighbour entry, so that frames to addr leave at once
// instead of waiting for an ARP answer that no test device gives.
void add_neigh(net_device *dev, u32 addr, u8 last)
{
    const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    neighbour *nb = __neigh_create(&arp_tbl, &addr, dev, true);
    ASSERT_FALSE(IS_ERR(nb));
    ASSERT_EQ(neigh_update(nb, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neigh_release(nb);
}

u32 A(u8 a, u8 b, u8 c, u8 d) { return __builtin_bswap32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

} // namespace

void ipv4_test_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    // Routes and tables are freed after a grace period.
    rcu_init();
    sock_test_setup();
    hrtimers_init();
    softirq_init();
    net_dev_init();
    ASSERT_EQ(rtnetlink_init(), 0);
    devinet_init();
    loopback_init();
    ASSERT_EQ(inet_init(), 0);
    // Then, as at boot: the transports in their start order, and the
    // tables, rules and route entries.
    ASSERT_EQ(raw_start(), 0);
    ASSERT_EQ(ping_start(), 0);
    ASSERT_EQ(icmp_start(), 0);
    ASSERT_EQ(udp_start(), 0);
    ASSERT_EQ(igmp_start(), 0);
    ASSERT_EQ(arp_start(), 0);
    fib_start();
    const char *names[2] = {"v4a", "v4b"};
    for (int i = 0; i < 2; i++) {
        devs[i] = alloc_netdev(sizeof(TestPriv), names[i], NET_NAME_USER, test_setup);
        ASSERT_NE(devs[i], nullptr);
        ASSERT_EQ(register_netdev(devs[i]), 0);
        rtnl_lock();
        dev_open(devs[i], nullptr);
        rtnl_unlock();
    }
    rtnl_lock();
    dev_open(init_net.loopback_dev, nullptr);
    rtnl_unlock();
    add_addr(devs[0], A(10, 0, 0, 1), 24);
    add_addr(devs[1], A(10, 0, 1, 1), 24);
    add_addr(init_net.loopback_dev, A(127, 0, 0, 1), 8);
    // The peers the tests send to.
    for (int host : {2, 7, 9, 77})
        add_neigh(devs[0], A(10, 0, 0, (u8)host), (u8)host);
    add_neigh(devs[1], A(10, 0, 1, 2), 2);
}

net_device *ipv4_test_dev() { return devs[0]; }
net_device *ipv4_test_dev2() { return devs[1]; }
ipv4_devconf *ipv4_devconf_all_for_test() { return net_ipv4(&init_net)->devconf_all; }
int ipv4_test_sent(net_device *dev) { return ((TestPriv *)netdev_priv(dev))->sent; }

const u8 *ipv4_test_last_frame(net_device *dev, unsigned int *len)
{
    TestPriv *p = (TestPriv *)netdev_priv(dev);
    *len = p->last_len;
    return p->last;
}
