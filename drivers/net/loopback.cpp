// The loop-back device "lo": every name space has one, with interface
// index 1. What it sends comes back as received on the same device.
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>

#define LOOPBACK_IFINDEX 1

// Packets and bytes looped (received equals sent).
struct loopback_stats {
    u64 packets;
    u64 bytes;
};

static netdev_tx_t loopback_xmit(sk_buff *skb, net_device *dev)
{
    loopback_stats *st = (loopback_stats *)netdev_priv(dev);
    skb_orphan(skb);
    skb->protocol = eth_type_trans(skb, dev);
    unsigned int len = skb->len;
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        __atomic_add_fetch(&st->packets, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&st->bytes, len, __ATOMIC_RELAXED);
    }
    return NETDEV_TX_OK;
}

static void loopback_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    const loopback_stats *st = (const loopback_stats *)netdev_priv(dev);
    stats->rx_packets = stats->tx_packets = __atomic_load_n(&st->packets, __ATOMIC_RELAXED);
    stats->rx_bytes = stats->tx_bytes = __atomic_load_n(&st->bytes, __ATOMIC_RELAXED);
}

static const net_device_ops loopback_ops = {
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

static void loopback_setup(net_device *dev)
{
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    // Offload packets loop back whole: the receiver takes them as the
    // segments they stand for.
    dev->hw_features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO;
    dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_HIGHDMA |
                    NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_LOOPBACK | NETIF_F_TSO;
    dev->header_ops = &eth_header_ops;
    dev->netdev_ops = &loopback_ops;
    dev->needs_free_netdev = true;
}

static int loopback_net_init(net *n)
{
    net_device *dev = alloc_netdev(sizeof(loopback_stats), "lo", NET_NAME_PREDICTABLE, loopback_setup);
    if (!dev) {
        printk(KERN_ERR "loopback: Failed to register netdevice: %d\n", -ENOMEM);
        return -ENOMEM;
    }
    dev_net_set(dev, n);
    dev->ifindex = LOOPBACK_IFINDEX;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        printk(KERN_ERR "loopback: Failed to register netdevice: %d\n", err);
        return err;
    }
    n->loopback_dev = dev;
    return 0;
}

static void loopback_net_exit(net *n)
{
    net_device *dev = n->loopback_dev;
    if (!dev)
        return;
    n->loopback_dev = nullptr;
    unregister_netdev(dev);
}

static pernet_ops_record loopback_net_ops = {
    .init = loopback_net_init,
    .exit = loopback_net_exit,
};

int loopback_init(void)
{
    net_dev_init();
    return register_pernet_device(&loopback_net_ops);
}
// Before any driver's device: lo takes index 1 in the initial name space.
subsys_initcall(loopback_init);
