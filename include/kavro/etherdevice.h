// Ethernet devices: the default set-up, the receive classifier, the header
// operations, the address tests and the address sources of a device.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/random.h>
#include <uapi/kavro/if_ether.h>

static inline ethhdr *eth_hdr(const sk_buff *skb) { return (ethhdr *)skb_mac_header(skb); }

void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs(sizeof_priv, 1, 1)
#define alloc_etherdev_mq(sizeof_priv, count) alloc_etherdev_mqs(sizeof_priv, count, count)

// Classifies a received frame (packet type, foreign destination), pulls
// the Ethernet header when the frame holds one, and returns the protocol
// in network order. The device's receive hook runs first.
u16 eth_type_trans(sk_buff *skb, net_device *dev);

int eth_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len);
int eth_header_parse(const sk_buff *skb, unsigned char *haddr);
u16 eth_header_parse_protocol(const sk_buff *skb);
int eth_header_cache(const void *neigh, void *hh, u16 type);
void eth_header_cache_update(void *hh, const net_device *dev, const unsigned char *haddr);
u32 eth_get_headlen(const net_device *dev, const void *data, u32 len);
extern const header_ops eth_header_ops;

int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
int eth_mac_addr(net_device *dev, void *p);
int eth_validate_addr(net_device *dev);
ssize_t_k sysfs_format_mac(char *buf, const unsigned char *addr, int len);

// Address sources: the device tree (with the increment rules), the
// device's non-volatile cells, the platform.
int nvmem_get_mac_address(device *dev, void *addrbuf);
// The device-tree node's address (node offset; -ENODEV for none), with the
// increment rules; the second form writes it into the device.
int of_get_mac_address(int np, u8 *addr);
int of_get_ethdev_address(int np, net_device *dev);
int eth_platform_get_mac_address(device *dev, u8 *mac_addr);

// Address tests.
static inline bool is_zero_ether_addr(const u8 *addr)
{
    return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_local_ether_addr(const u8 *addr) { return addr[0] & 0x02; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
static inline bool is_unicast_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr); }
static inline bool is_valid_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
static inline bool ether_addr_equal(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0, ETH_ALEN); }
// A random locally administered unicast address.
static inline void eth_random_addr(u8 *addr)
{
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
}
static inline void eth_hw_addr_random(net_device *dev)
{
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(dev->dev_addr);
}
static inline u64 ether_addr_to_u64(const u8 *addr)
{
    u64 u = 0;
    for (int i = 0; i < ETH_ALEN; i++)
        u = u << 8 | addr[i];
    return u;
}
static inline void u64_to_ether_addr(u64 u, u8 *addr)
{
    for (int i = ETH_ALEN - 1; i >= 0; i--) {
        addr[i] = (u8)u;
        u >>= 8;
    }
}
