// The IPv4 neighbour layer as the output path uses it (the ARP code owns
// the bodies): the ARP table and the send to a next hop.
#pragma once

#include <kavro/neighbour.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>

struct net_device;

// Sends skb (its IP header at data) to the IPv4 next hop nexthop on dev:
// resolves the link-layer address (queueing while it is resolved), builds
// the link-layer header and queues the frame; 0 or a negative error.
int ipv4_neigh_output(net_device *dev, u32 nexthop, sk_buff *skb);

struct net;

// The table itself ("arp_cache").
extern neigh_table arp_tbl;

// Builds an ARP packet (type ARPOP_*, ptype the EtherType of the frame)
// for dev: null hardware addresses mean the device's own (source), its
// broadcast (destination) and zeros (target). Null on failure.
sk_buff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const u8 *dest_hw,
                    const u8 *src_hw, const u8 *target_hw);
int arp_xmit(sk_buff *skb);
void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const u8 *dest_hw, const u8 *src_hw,
              const u8 *target_hw);
// SIOCSARP, SIOCDARP (CAP_NET_ADMIN, else EPERM) and SIOCGARP.
int arp_ioctl(net *n, unsigned int cmd, void *arg);
// The multicast hardware address of a group on dev.
void arp_mc_map(u32 addr, u8 *haddr, const net_device *dev);
// Start-up: the table, the packet type, the device events, the files.
int arp_start(void);
