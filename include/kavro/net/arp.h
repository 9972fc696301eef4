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
