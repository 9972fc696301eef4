// stand-in until route lands (and until proto lands for the ICMP sender, the
// raw-socket copies and the neighbour output): one table of connected
// routes built from the devices' addresses, routes that live as long as the
// kernel, a counter for datagram identifiers and per-source arrival counts.
// Built twice: with KAVRO_STANDIN_ROUTE for the routing calls and with
// KAVRO_STANDIN_PROTO for the protocol calls, so that either side can drop
// its half. The integrator deletes this file when both have merged.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/net/arp.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/route.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <uapi/kavro/if_ether.h>
#include <string.h>

#if defined(KAVRO_STANDIN_ROUTE)

namespace {

// One route per (device, type, gateway-less): found again on each lookup.
struct standin_rt {
    rtable rt;
    standin_rt *next;
    // Part of the lookup key: one device and type can have both an input and an output entry,
    // because rt_iif and, for unicast, the input handler differ between the two.
    bool input;
};
// Head of a singly linked list that grows at the front. Entries are not unlinked or freed, so a
// route pointer stays valid after standin_lock is dropped.
standin_rt *standin_routes;
spinlock_t standin_lock;
bool standin_lock_ready;

// Last step of the dst_mtu chain: the device's own MTU, or 576 for an entry without a device.
unsigned int standin_mtu(const dst_entry *dst) { return dst->dev ? dst->dev->mtu : 576; }

const dst_ops standin_dst_ops = {AF_INET, nullptr, standin_mtu, nullptr, nullptr, nullptr, nullptr, nullptr};

// Input handler for routes that must not take a packet in. It owns the buffer and has to free it,
// and it reports 0 because the packet counts as handled.
int standin_discard(sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}
int standin_discard_out(net *, sock *, sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// Returns the shared route for (dev, type, input), making it on first use. The caller gets a
// reference of its own and must drop it with dst_release; nullptr means that the allocation
// failed.
rtable *standin_get(net_device *dev, u16 type, bool input)
{
    if (!standin_lock_ready) {
        spin_lock_init(&standin_lock);
        standin_lock_ready = true;
    }
    spin_lock(&standin_lock);
    for (standin_rt *r = standin_routes; r; r = r->next)
        if (r->rt.dst.dev == dev && r->rt.rt_type == type && r->input == input) {
            spin_unlock(&standin_lock);
            // Taking the reference after the unlock works because entries stay in the list for
            // good, so r cannot vanish in between.
            dst_hold(&r->rt.dst);
            return &r->rt;
        }
    spin_unlock(&standin_lock);
    // GFP_ATOMIC because the receive path comes through here and must not sleep. The new entry is
    // zeroed, so fields not set below, such as rt_pmtu and the unicast rt_flags, start at 0.
    standin_rt *r = (standin_rt *)kzalloc(sizeof *r, GFP_ATOMIC);
    if (!r)
        return nullptr;
    r->input = input;
    rtable *rt = &r->rt;
    rt->dst.dev = dev;
    rt->dst.ops = &standin_dst_ops;
    rt->dst.__refcnt = 2; // the table's and the caller's
    rt->rt_type = type;
    rt->rt_is_input = input;
    // For forwarded unicast this is only a start value: dev is then the outgoing device, and
    // ip_route_input_noref overwrites the field with the arrival device.
    rt->rt_iif = input ? dev->ifindex : 0;
    switch (type) {
    case RTN_LOCAL:
        rt->rt_flags = RTCF_LOCAL;
        rt->dst.input = ip_local_deliver;
        rt->dst.output = ip_output;
        break;
    case RTN_BROADCAST:
        rt->rt_flags = RTCF_BROADCAST | RTCF_LOCAL;
        rt->dst.input = ip_local_deliver;
        rt->dst.output = ip_output;
        break;
    case RTN_MULTICAST:
        rt->rt_flags = RTCF_MULTICAST;
        rt->dst.input = ip_local_deliver;
        rt->dst.output = ip_mc_output;
        break;
    case RTN_UNICAST:
        // A unicast input route leads to forwarding. The output variant is for packets made here,
        // so a packet that arrives on its input side is dropped.
        rt->dst.input = input ? ip_forward : standin_discard;
        rt->dst.output = ip_output;
        break;
    default:
        rt->dst.input = standin_discard;
        rt->dst.output = standin_discard_out;
        // The error goes with the two discard handlers, so a caller that looks at dst.error learns
        // why the route leads nowhere.
        rt->dst.error = -EHOSTUNREACH;
        break;
    }
    // The entry is linked only once it is filled in, so a walker holding the lock does not meet a
    // half-built route.
    spin_lock(&standin_lock);
    r->next = standin_routes;
    standin_routes = r;
    spin_unlock(&standin_lock);
    return rt;
}

// The address's owner, the subnet it lies in, or neither.
struct standin_match {
    net_device *dev;
    // Set together with dev. Both are null for multicast, limited broadcast and zero addresses,
    // and for a unicast address outside the connected subnets.
    in_ifaddr *ifa;
    unsigned int type;
};

// Sorts an address by the devices' own addresses; a non-null only limits the search to that
// device. RTN_UNICAST with a null dev means that no connected subnet holds the address.
standin_match standin_classify(net *n, u32 addr, const net_device *only)
{
    standin_match m = {nullptr, nullptr, RTN_UNICAST};
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr)) {
        m.type = RTN_BROADCAST;
        return m;
    }
    if (ipv4_is_multicast(addr)) {
        m.type = RTN_MULTICAST;
        return m;
    }
    net_device *dev;
    for_each_netdev(n, dev) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev || (only && dev != only))
            continue;
        in_ifaddr *ifa;
        in_dev_for_each_ifa_rcu(ifa, in_dev) {
            if (ifa->ifa_local == addr || (ipv4_is_loopback(addr) && (dev->flags & IFF_LOOPBACK) &&
                                           inet_ifa_match(addr, ifa))) {
                m = {dev, ifa, RTN_LOCAL};
                return m;
            }
            if (ifa->ifa_broadcast && ifa->ifa_broadcast == addr) {
                m = {dev, ifa, RTN_BROADCAST};
                return m;
            }
            // A subnet match is only remembered and the scan goes on, because a later entry may
            // own the address or have it as its broadcast address. The first subnet found wins;
            // there is no longest-prefix choice.
            if (!m.dev && inet_ifa_match(addr, ifa) && (dev->flags & IFF_UP))
                m = {dev, ifa, RTN_UNICAST};
        }
    }
    return m;
}

} // namespace

// Only lowers the count. Nothing is freed at zero, and the table's own reference keeps a route
// made by standin_get at one or more while callers balance theirs.
void dst_release(dst_entry *dst)
{
    if (dst)
        __atomic_sub_fetch(&dst->__refcnt, 1, __ATOMIC_ACQ_REL);
}

unsigned int dst_mtu(const dst_entry *dst)
{
    // The cast relies on dst being the first member of rtable, so the entry passed in must be one
    // that is embedded in an rtable.
    const rtable *rt = (const rtable *)dst;
    if (rt->rt_pmtu)
        return rt->rt_pmtu;
    // Order of preference: a learned path MTU, then the route's metric, then the device through
    // ops, then 576. A value of 0 means unset at the first two steps.
    u32 m = dst_metric_raw(dst, RTAX_MTU);
    if (m)
        return m;
    return dst->ops && dst->ops->mtu ? dst->ops->mtu(dst) : 576;
}

int ip_route_input_noref(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev)
{
    (void)tos;
    net *n = dev_net(dev);
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        return -EINVAL;
    standin_match m = standin_classify(n, daddr, nullptr);
    if (ipv4_is_lbcast(daddr) || (ipv4_is_zeronet(saddr) && ipv4_is_zeronet(daddr)))
        m.type = RTN_BROADCAST;
    unsigned int type = m.type;
    if (type == RTN_UNICAST) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        // Forwarding is decided by the arrival device's setting, while the route itself leaves
        // through m.dev, the device whose subnet holds the destination.
        if (!in_dev || !IN_DEV_FORWARD(in_dev) || !m.dev)
            return -EHOSTUNREACH;
        rtable *rt = standin_get(m.dev, RTN_UNICAST, true);
        if (!rt)
            return -ENOBUFS;
        rt->rt_iif = dev->ifindex;
        skb_dst_set_noref(skb, &rt->dst);
        // The buffer holds the route without a reference, so the one from standin_get is given
        // back at once. The table's reference keeps the route alive.
        dst_release(&rt->dst);
        return 0;
    }
    if (type == RTN_MULTICAST && !ipv4_is_local_multicast(daddr))
        return -EINVAL;
    rtable *rt = standin_get(dev, (u16)type, true);
    if (!rt)
        return -ENOBUFS;
    skb_dst_set_noref(skb, &rt->dst);
    dst_release(&rt->dst);
    return 0;
}

rtable *ip_route_output_key(net *n, flowi4 *fl4)
{
    if (!fl4->daddr) {
        // An empty destination means this host: the given source address if there is one,
        // otherwise 127.0.0.1.
        fl4->daddr = fl4->saddr ? fl4->saddr : cpu_to_be32(0x7f000001);
    }
    net_device *only = fl4->flowi4_oif ? __dev_get_by_index(n, fl4->flowi4_oif) : nullptr;
    if (fl4->flowi4_oif && !only)
        return (rtable *)ERR_PTR(-ENODEV);
    u32 daddr = fl4->daddr;
    if (ipv4_is_multicast(daddr) || ipv4_is_lbcast(daddr)) {
        // Group and limited broadcast addresses lie in no device's subnet, so the caller has to
        // name the outgoing interface.
        if (!only)
            return (rtable *)ERR_PTR(-ENETUNREACH);
        if (!fl4->saddr)
            fl4->saddr = inet_select_addr(only, 0, RT_SCOPE_LINK);
        return standin_get(only, ipv4_is_multicast(daddr) ? RTN_MULTICAST : RTN_BROADCAST, false);
    }
    standin_match m = standin_classify(n, daddr, nullptr);
    if (m.type == RTN_LOCAL) {
        if (!fl4->saddr)
            fl4->saddr = daddr;
        // Traffic to one of the host's own addresses goes over loop-back, not over the device that
        // owns the address.
        net_device *lo = n->loopback_dev ? n->loopback_dev : m.dev;
        return standin_get(lo, RTN_LOCAL, false);
    }
    if (m.type == RTN_BROADCAST && m.dev) {
        if (!fl4->saddr)
            fl4->saddr = m.ifa->ifa_local;
        return standin_get(m.dev, RTN_BROADCAST, false);
    }
    // Also reached by a zero-net destination, which is classified as broadcast without a device.
    // There is no gateway lookup, so a destination outside the connected subnets is unreachable.
    if (!m.dev || (only && m.dev != only))
        return (rtable *)ERR_PTR(-ENETUNREACH);
    if (!fl4->saddr)
        fl4->saddr = m.ifa->ifa_local;
    fl4->flowi4_oif = m.dev->ifindex;
    return standin_get(m.dev, RTN_UNICAST, false);
}

rtable *ip_route_output_flow(net *n, flowi4 *fl4, const sock *sk)
{
    (void)sk;
    return ip_route_output_key(n, fl4);
}

rtable *ip_route_output_ports(net *n, flowi4 *fl4, const sock *sk, u32 daddr, u32 saddr, u16 dport, u16 sport,
                              u8 proto, u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, sk ? sk->sk_mark : 0, tos, RT_SCOPE_UNIVERSE, proto, 0, daddr, saddr, dport,
                       sport, 0);
    return ip_route_output_flow(n, fl4, sk);
}

void ipv4_update_pmtu(sk_buff *, net *, u32, int, u8) {}
void ipv4_sk_update_pmtu(sk_buff *, sock *, u32) {}
void ipv4_redirect(sk_buff *, net *, int, u8) {}
void ipv4_sk_redirect(sk_buff *, sock *) {}
void ip_rt_send_redirect(sk_buff *) {}

void ip_rt_get_source(u8 *addr, sk_buff *skb, rtable *rt)
{
    u32 src = 0;
    if (rt_is_output_route(rt))
        src = ip_hdr(skb)->saddr;
    else if (rt->dst.dev)
        src = inet_select_addr(rt->dst.dev, ip_hdr(skb)->daddr, RT_SCOPE_UNIVERSE);
    // Copied bytewise because addr is a plain byte pointer, for instance into an IP option, and
    // need not be aligned for a u32.
    memcpy(addr, &src, 4);
}

int fib_validate_source(sk_buff *, u32, u32, u8, int, net_device *, in_device *, u32 *itag)
{
    if (itag)
        *itag = 0;
    return 0;
}

unsigned int inet_addr_type(net *n, u32 addr) { return standin_classify(n, addr, nullptr).type; }
unsigned int inet_dev_addr_type(net *n, const net_device *dev, u32 addr)
{
    return standin_classify(n, addr, dev).type;
}
unsigned int inet_addr_type_dev_table(net *n, const net_device *dev, u32 addr)
{
    (void)dev;
    return inet_addr_type(n, addr);
}

void __ip_select_ident(net *n, iphdr *iph, int segs)
{
    (void)n;
    static u32 ident;
    // Reserves segs identifiers at once: with the counter at 10 and segs 3, this packet gets 10
    // and the next caller 13. The value sent is the low 16 bits, so it wraps after 65535.
    u32 id = __atomic_fetch_add(&ident, (u32)segs, __ATOMIC_RELAXED);
    iph->id = cpu_to_be16((u16)id);
}

// Per-source arrival counts in a small fixed table.
struct inet_peer {
    u32 addr;
    u32 rid;
    int refs;
};

namespace {
inet_peer standin_peers[64];
}

inet_peer *inet_getpeer_v4(net *n, u32 saddr, int create)
{
    (void)n;
    // The upper half of the address is folded into the lower before the slot is picked. Two
    // sources can share a slot; the one that asks with create takes it over and its count restarts
    // at 0.
    inet_peer *p = &standin_peers[(saddr ^ (saddr >> 16)) % 64];
    if (p->addr != saddr) {
        if (!create)
            return nullptr;
        p->addr = saddr;
        p->rid = 0;
    }
    __atomic_add_fetch(&p->refs, 1, __ATOMIC_RELAXED);
    return p;
}

u32 inet_peer_next_rid(inet_peer *peer) { return __atomic_add_fetch(&peer->rid, 1, __ATOMIC_RELAXED); }
void inet_putpeer(inet_peer *peer) { __atomic_sub_fetch(&peer->refs, 1, __ATOMIC_RELAXED); }

// No multicast routing.
int ip_mroute_setsockopt(sock *, int, const void *, unsigned int) { return -ENOPROTOOPT; }
int ip_mroute_getsockopt(sock *, int, void *, int *) { return -ENOPROTOOPT; }

#endif // KAVRO_STANDIN_ROUTE

#if defined(KAVRO_STANDIN_PROTO)

// ICMP errors are not sent until the ICMP code lands.
void __icmp_send(sk_buff *, int, int, u32, const ip_options *) {}
void icmp_send(sk_buff *skb, int type, int code, u32 info) { __icmp_send(skb, type, code, info, nullptr); }

// No raw sockets yet.
bool raw_local_deliver(sk_buff *, int) { return false; }
int raw_rcv(sock *, sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// No group memberships yet.
int ip_mc_setsockopt(sock *, int, const void *, unsigned int) { return -ENOPROTOOPT; }
int ip_mc_getsockopt(sock *, int, void *, int *) { return -ENOPROTOOPT; }

// No ARP yet: loop-back and no-ARP devices take the frame as it is;
// Ethernet frames go to the broadcast address.
int ipv4_neigh_output(net_device *dev, u32 nexthop, sk_buff *skb)
{
    (void)nexthop;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (dev_has_header(dev)) {
        static const u8 bcast[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const u8 *daddr = (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) ? dev->dev_addr : bcast;
        // Makes room in front of the data for the link header. On failure the buffer is freed
        // here, since this function owns it on its error paths too.
        if (skb_headroom(skb) < dev->hard_header_len &&
            pskb_expand_head(skb, (int)dev->hard_header_len, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return -ENOBUFS;
        }
        if (dev_hard_header(skb, dev, ETH_P_IP, daddr, nullptr, skb->len) < 0) {
            kfree_skb(skb);
            return -EINVAL;
        }
    }
    return dev_queue_xmit(skb);
}

#endif // KAVRO_STANDIN_PROTO
