// Ethernet: the default device set-up, the receive classifier, the header
// operations and the address rules of Ethernet devices.
#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/kernel.h>

// Gives Ethernet devices their defaults, classifies the frames they receive and builds the headers
// of those they send. alloc_etherdev_mqs names ether_setup as the set-up routine, and this hangs
// eth_header_ops on the device, the table through which the header operations are reached. On
// receive, eth_type_trans marks where the MAC header starts before it strips it, and the parse
// operations later read the source address and type through that mark. An address change runs in
// two steps, a check and then a commit, so a refused address leaves the device as it was.
void ether_setup(net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    // Added with |= so that private flags already set survive, while flags above is replaced
    // outright.
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    eth_broadcast_addr(dev->broadcast);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

// Whether the destination differs from the device address in a bit the
// local-address mask does not cover (three 16-bit words).
static bool foreign_destination(const u8 *dest, const net_device *dev)
{
    // Byte 0 of each pair is the low half of its word, and the mask uses the same layout.
    // Addresses ending 00:11 and 00:01 give 0x1100 and 0x0100, which differ in 0x1000; a mask word
    // of 0x1000 hides that.
    for (int i = 0; i < 3; i++) {
        u16 d = (u16)(dest[2 * i] | dest[2 * i + 1] << 8);
        u16 a = (u16)(dev->dev_addr[2 * i] | dev->dev_addr[2 * i + 1] << 8);
        if ((d ^ a) & ~dev->local_addr_mask[i])
            return true;
    }
    return false;
}

// Returns the protocol in network byte order, or 0 for a runt, which keeps all its bytes. pkt_type
// is written only when the destination is not the device address, so a frame for this device keeps
// the value it came with.
u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
    skb->dev = dev;
    // The device's receive hook sees the frame first and may change it.
    if (dev->eth_mangle_rx)
        dev->eth_mangle_rx(dev, skb);
    // Must follow the hook, which may move the data, and precede the pull, after which data points
    // at the payload.
    skb_reset_mac_header(skb);
    const u8 *dest = skb->data;
    unsigned int have = skb_headlen(skb);
    bool whole = have >= ETH_HLEN;
    if (whole)
        __skb_pull(skb, ETH_HLEN);
    // The destination class needs only the 6 destination bytes.
    if (have >= ETH_ALEN) {
        if (!ether_addr_equal(dest, dev->dev_addr)) {
            if (is_multicast_ether_addr(dest))
                skb->pkt_type = ether_addr_equal(dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
            else
                skb->pkt_type = PACKET_OTHERHOST;
        }
        if (foreign_destination(dest, dev))
            skb->foreign_dst = 1;
    }
    // A runt has no type field: it reaches no protocol and counts as a
    // length error.
    if (!whole) {
        __atomic_add_fetch(&dev->rx_length_errors, 1, __ATOMIC_RELAXED);
        return 0;
    }
    const u8 *type = dest + 2 * ETH_ALEN;
    // The high byte alone decides, as the limit 0x0600 has a zero low byte: 0x0600 is a type,
    // 0x05ff a length. The bytes are then joined in wire order, so no swap follows.
    if (type[0] >= (ETH_P_802_3_MIN >> 8))
        return (u16)(type[0] | type[1] << 8);
    // An 802.3 length: raw 802.3 when the payload starts 0xffff, else LLC.
    if (skb_headlen(skb) >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
        return cpu_to_be16(ETH_P_802_3);
    return cpu_to_be16(ETH_P_802_2);
}

int eth_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len)
{
    ethhdr *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
    u8 *proto = (u8 *)eth + 2 * ETH_ALEN;
    // For the two 802.3 kinds the field carries the payload length instead of a type.
    put_unaligned_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : (u16)len, proto);
    if (!saddr)
        saddr = dev->dev_addr;
    memcpy(eth->h_source, saddr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Loop-back and no-ARP devices need no resolution.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        eth_zero_addr(eth->h_dest);
        return ETH_HLEN;
    }
    // The header is in place except for its destination; the negative length tells the caller that
    // this must still be filled in.
    return -ETH_HLEN;
}

int eth_header_parse(const sk_buff *skb, unsigned char *haddr)
{
    memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

u16 eth_header_parse_protocol(const sk_buff *skb)
{
    const u8 *p = skb_mac_header(skb) + 2 * ETH_ALEN;
    return (u16)(p[0] | p[1] << 8);
}

int eth_header_cache(const void *neigh, void *hh, u16 type)
{
    (void)neigh;
    (void)hh;
    (void)type;
    return -1;
}

void eth_header_cache_update(void *hh, const net_device *dev, const unsigned char *haddr)
{
    (void)hh;
    (void)dev;
    (void)haddr;
}

u32 eth_get_headlen(const net_device *dev, const void *data, u32 len)
{
    (void)dev;
    const u8 *p = (const u8 *)data;
    if (len < ETH_HLEN)
        return len;
    u16 proto = get_unaligned_be16(p + 2 * ETH_ALEN);
    u32 hlen = ETH_HLEN;
    // The low four bits of the first IPv4 byte count 32-bit words: 0x45 gives 5 * 4 = 20, so 34
    // bytes with the Ethernet header. The final minimum keeps long options within len.
    if (proto == ETH_P_IP && len >= hlen + 20)
        hlen += (p[hlen] & 15u) * 4;
    else if (proto == ETH_P_IPV6 && len >= hlen + 40)
        hlen += 40;
    return hlen < len ? hlen : len;
}

const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
    .parse_protocol = eth_header_parse_protocol,
};

int eth_prepare_mac_addr_change(net_device *dev, void *p)
{
    const sockaddr_k *addr = (const sockaddr_k *)p;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr((const u8 *)addr->sa_data))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device *dev, void *p)
{
    const sockaddr_k *addr = (const sockaddr_k *)p;
    eth_hw_addr_set(dev, (const u8 *)addr->sa_data);
}

int eth_mac_addr(net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(net_device *dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}

// Needs 3 * len + 1 bytes in buf for a len above zero. The returned length leaves out the final
// NUL: 18 for a 6-byte address.
ssize_t_k sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    static const char hex[] = "0123456789abcdef";
    char *p = buf;
    for (int i = 0; i < len; i++) {
        if (i)
            *p++ = ':';
        *p++ = hex[addr[i] >> 4];
        *p++ = hex[addr[i] & 15];
    }
    *p++ = '\n';
    *p = 0;
    return p - buf;
}
