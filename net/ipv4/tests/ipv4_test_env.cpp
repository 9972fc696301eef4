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

#include "../../core/rtnl_internal.h"
#include "../../tests/sock_test_env.h"

int loopback_init(void);
void devinet_init();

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

// Adds addr/prefix to dev through the address code's own path.
void add_addr(net_device *dev, u32 addr, int prefix)
{
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    rtnl_unlock();
    ASSERT_NE(in_dev, nullptr) << dev->name;
    in_ifaddr *ifa = (in_ifaddr *)kzalloc(sizeof *ifa, GFP_KERNEL);
    ifa->ifa_local = ifa->ifa_address = addr;
    ifa->ifa_prefixlen = (unsigned char)prefix;
    ifa->ifa_mask = inet_make_mask(prefix);
    ifa->ifa_broadcast = prefix < 31 ? (addr | ~ifa->ifa_mask) : 0;
    ifa->ifa_scope = (dev->flags & IFF_LOOPBACK) ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
    ifa->ifa_flags = IFA_F_PERMANENT;
    ifa->ifa_dev = in_dev;
    strcpy(ifa->ifa_label, dev->name);
    rtnl_lock();
    // Primaries first: a fresh device has none.
    ifa->ifa_next = in_dev->ifa_list;
    in_dev->ifa_list = ifa;
    rtnl_unlock();
}

u32 A(u8 a, u8 b, u8 c, u8 d) { return __builtin_bswap32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

} // namespace

void ipv4_test_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    sock_test_setup();
    hrtimers_init();
    softirq_init();
    net_dev_init();
    ASSERT_EQ(rtnetlink_init(), 0);
    devinet_init();
    loopback_init();
    ASSERT_EQ(inet_init(), 0);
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
