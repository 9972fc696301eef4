// IPv4 multicast membership as sockets and the IPv4 layer use it: joins
// and leaves, source filters, the per-socket check on receive, and the
// clean-up of a closing socket.
#pragma once

#include <kavro/types.h>

struct sock;
struct net_device;
struct ip_mreqn;
struct ip_mreq_source;
struct ip_msfilter;

// IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP: 0, or EADDRINUSE (already a
// member), ENOBUFS (igmp_max_memberships reached), EINVAL, ENODEV,
// EADDRNOTAVAIL (not a member).
int ip_mc_join_group(sock *sk, const ip_mreqn *imr);
int ip_mc_leave_group(sock *sk, const ip_mreqn *imr);
// IP_ADD_SOURCE_MEMBERSHIP and friends (add: true for the add options;
// omode: the filter mode they imply, MCAST_INCLUDE or MCAST_EXCLUDE).
int ip_mc_source(int add, int omode, sock *sk, const ip_mreq_source *mreqs, int ifindex);
// Whether a datagram from rmt_addr to loc_addr on dif passes sk's filter.
bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32 rmt_addr, int dif);
// Leaves every group of a closing socket.
void ip_mc_drop_socket(sock *sk);
// Whether dev is a member of group (the receive path's check).
bool ip_check_mc_rcu(net_device *dev, u32 mc_addr, u32 src_addr, u8 proto);

#ifndef MCAST_EXCLUDE
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1
#endif
