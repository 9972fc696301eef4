// ARP: the IPv4 neighbour table over the generic neighbour core, requests
// with their source address choice, the receiver (answers, table updates,
// proxy answers with their delay), the legacy ioctls, the netlink dump of
// the table and /proc/net/arp.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/inetdevice.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/neighbour.h>
#include <kavro/net/arp.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/route.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/random.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file.h>
#include <kavro/softirq.h>
#include <kavro/skbuff.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/if_arp.h>
#include <uapi/kavro/if_ether.h>
#include <uapi/kavro/sockios.h>

#include "arp_check.h"
#include "proto_internal.h"

namespace {

u32 arp_hash(const void *pkey, const net_device *dev, u32 rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    // The table takes the top bits: mix everything into them.
    u32 h = (key ^ (u32)((uintptr_t)dev >> 4) ^ rnd) * 0x9e3779b1u;
    return h ^ (h >> 15);
}

// Calls fn for every entry of the table, under its lock.
void arp_for_each(void (*fn)(neighbour *nb, void *arg), void *arg)
{
    local_bh_disable();
    spin_lock(&arp_tbl.lock);
    for (unsigned int i = 0; arp_tbl.hash_buckets && i < (1u << arp_tbl.hash_shift); i++)
        for (neighbour *nb = arp_tbl.hash_buckets[i]; nb; nb = nb->next)
            fn(nb, arg);
    spin_unlock(&arp_tbl.lock);
    local_bh_enable();
}

bool arp_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }

int arp_is_multicast(const void *pkey)
{
    u32 a;
    memcpy(&a, pkey, 4);
    return ipv4_is_multicast(a);
}

void arp_solicit(neighbour *n, sk_buff *skb);
void arp_error_report(neighbour *n, sk_buff *skb);
int arp_constructor(neighbour *n);
void arp_proxy_redo(sk_buff *skb);

const neigh_ops arp_generic_ops = {AF_INET, arp_solicit, arp_error_report, neigh_resolve_output,
                                   neigh_connected_output};
const neigh_ops arp_direct_ops = {AF_INET, nullptr, nullptr, neigh_direct_output, neigh_direct_output};

// The per-device copies of the parameters live on the table's list.
neigh_parms *arp_dev_parms(const net_device *dev)
{
    neigh_parms *p;
    list_for_each_entry(p, &arp_tbl.parms_list, list)
    {
        if (p->dev == dev && !p->dead)
            return p;
    }
    return nullptr;
}

int arp_constructor(neighbour *n)
{
    u32 addr;
    memcpy(&addr, n->primary_key, 4);
    net_device *dev = n->dev;
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    n->type = (u8)inet_addr_type_dev_table(dev_net(dev), dev, addr);
    neigh_parms *p = arp_dev_parms(dev);
    if (p) {
        __atomic_sub_fetch(&n->parms->refcnt, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&p->refcnt, 1, __ATOMIC_RELAXED);
        n->parms = p;
    }
    if (!dev_has_header(dev)) {
        n->nud_state = NUD_NOARP;
        n->ops = &arp_direct_ops;
        n->output = neigh_direct_output;
        return 0;
    }
    if (n->type == RTN_MULTICAST) {
        n->nud_state = NUD_NOARP;
        arp_mc_map(addr, n->ha, dev);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->dev_addr, dev->addr_len);
    } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->broadcast, dev->addr_len);
    }
    n->ops = &arp_generic_ops;
    n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
    return 0;
}

void arp_error_report(neighbour *n, sk_buff *skb)
{
    (void)n;
    // The packet could not be resolved: tell its sender.
    if (skb_dst(skb))
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
}

// The source address of a request for target, triggered by skb (may be
// null), by the arp_announce level.
u32 arp_request_source_pick(net_device *dev, u32 target, sk_buff *skb)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    int level = in_dev ? IN_DEV_ARP_ANNOUNCE(in_dev) : 0;
    u32 saddr = 0;
    if (skb && level < 2) {
        const iphdr *iph = ip_hdr(skb);
        u32 src = iph->saddr;
        if (inet_addr_type_dev_table(dev_net(dev), dev, src) == RTN_LOCAL) {
            if (level == 0) {
                saddr = src;
            } else if (in_dev) {
                // Level 1: only when the target is on a subnet of src.
                in_ifaddr *ifa;
                in_dev_for_each_ifa_rcu(ifa, in_dev) {
                    if (ifa->ifa_local == src && inet_ifa_match(target, ifa)) {
                        saddr = src;
                        break;
                    }
                }
            }
        }
    }
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    return saddr;
}

void arp_solicit(neighbour *n, sk_buff *skb)
{
    net_device *dev = n->dev;
    u32 target;
    memcpy(&target, n->primary_key, 4);
    u32 saddr = arp_request_source_pick(dev, target, skb);
    int probes = n->probes;
    const u8 *dst_ha = nullptr;
    u8 ha[MAX_ADDR_LEN];
    neigh_parms *p = n->parms;
    // Unicast probes while the entry still has an address, then the
    // application probes, then broadcasts.
    probes -= NEIGH_VAR(p, UCAST_PROBES);
    if (probes < 0) {
        if (!(n->nud_state & NUD_VALID))
            printk(KERN_DEBUG "ARP: trying to ucast probe in NUD_INVALID\n");
        memcpy(ha, n->ha, dev->addr_len);
        dst_ha = ha;
    } else {
        probes -= NEIGH_VAR(p, APP_PROBES);
        if (probes < 0)
            return; // resolution is user space's now
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->dev_addr, nullptr);
}

// ---------------------------------------------------------------------------
// Proxy answers wait in a queue for a random part of the proxy delay.

struct arp_skb_cb {
    inet_skb_parm ip;
    unsigned long sched_next;
    u8 redo;
};
arp_skb_cb *ARP_CB(sk_buff *skb) { return skb_cb<arp_skb_cb>(skb); }

sk_buff_head proxy_queue;
wheel_timer proxy_timer;
spinlock_t proxy_lock;

void proxy_timer_fn(wheel_timer *)
{
    unsigned long now = jiffies, next = 0;
    sk_buff_head due;
    skb_queue_head_init(&due);
    proto_lock_bh(&proxy_lock);
    sk_buff *skb = skb_peek(&proxy_queue);
    while (skb) {
        sk_buff *nx = skb_peek_next(skb, &proxy_queue);
        long left = (long)(ARP_CB(skb)->sched_next - now);
        if (left <= 0) {
            __skb_unlink(skb, &proxy_queue);
            __skb_queue_tail(&due, skb);
        } else if (!next || time_before(ARP_CB(skb)->sched_next, next)) {
            next = ARP_CB(skb)->sched_next;
        }
        skb = nx;
    }
    if (next)
        mod_timer(&proxy_timer, next);
    proto_unlock_bh(&proxy_lock);
    while ((skb = __skb_dequeue(&due))) {
        ARP_CB(skb)->redo = 1;
        arp_proxy_redo(skb);
    }
}

void arp_proxy_enqueue(neigh_parms *p, sk_buff *skb)
{
    unsigned long delay = (unsigned long)NEIGH_VAR(p, PROXY_DELAY);
    unsigned long sched = jiffies + (delay ? get_random_u32() % delay : 0);
    proto_lock_bh(&proxy_lock);
    if (skb_queue_len(&proxy_queue) > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
        proto_unlock_bh(&proxy_lock);
        kfree_skb(skb);
        return;
    }
    ARP_CB(skb)->sched_next = sched;
    ARP_CB(skb)->redo = 0;
    __skb_queue_tail(&proxy_queue, skb);
    if (!timer_pending(&proxy_timer) || time_before(sched, proxy_timer.expires))
        mod_timer(&proxy_timer, sched);
    proto_unlock_bh(&proxy_lock);
}

// ---------------------------------------------------------------------------
// Receive.

bool arp_ignore(in_device *in_dev, u32 sip, u32 tip)
{
    int level = IN_DEV_ARP_IGNORE(in_dev);
    bool on_dev = false, same_subnet = false;
    in_ifaddr *ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev) {
        if (ifa->ifa_local == tip) {
            on_dev = true;
            if (inet_ifa_match(sip, ifa))
                same_subnet = true;
        }
    }
    bool host_scope = false;
    if (level == 3) {
        // Addresses of host scope are not announced.
        for (net_device *d = nullptr; !d;) {
            d = __ip_dev_find(dev_net(in_dev->dev), tip, false);
            if (!d)
                break;
            in_device *id = __in_dev_get_rcu(d);
            if (!id)
                break;
            in_dev_for_each_ifa_rcu(ifa, id) {
                if (ifa->ifa_local == tip && ifa->ifa_scope >= RT_SCOPE_HOST)
                    host_scope = true;
            }
        }
    }
    return !arp_ignore_allows(level, on_dev, same_subnet, host_scope);
}

// With arp_filter: the answer must leave by the device it came in on.
bool arp_filter(u32 sip, u32 tip, net_device *dev)
{
    net *n = dev_net(dev);
    flowi4 fl4 = {};
    flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, sip, tip, 0, 0, 0);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return true;
    bool refuse = rt->dst.dev != dev;
    if (refuse)
        __NET_INC_STATS(n, TCPEXT_MIB_ARPFILTER);
    ip_rt_put(rt);
    return refuse;
}

// Proxy ARP for another medium: medium_id 0 always, -1 never, else the
// outgoing device must differ and not be -1.
bool arp_fwd_proxy(in_device *in_dev, net_device *dev, rtable *rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!IN_DEV_PROXY_ARP(in_dev))
        return false;
    int imi = IN_DEV_CONF_GET(in_dev, medium_id);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    in_device *out = __in_dev_get_rcu(rt->dst.dev);
    int omi = out ? IN_DEV_CONF_GET(out, medium_id) : 0;
    return omi != imi && omi != -1;
}

bool arp_fwd_pvlan(in_device *in_dev, net_device *dev, rtable *rt, u32 sip, u32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return IN_DEV_PROXY_ARP_PVLAN(in_dev);
}

bool arp_fwd_entry(net_device *dev, u32 tip)
{
    return pneigh_lookup(&arp_tbl, dev_net(dev), &tip, dev, 0) != nullptr;
}

void arp_reply(net_device *dev, u32 sip, u32 tip, const u8 *sha)
{
    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
}

int arp_process(sk_buff *skb)
{
    net_device *dev = skb->dev;
    in_device *in_dev = __in_dev_get_rcu(dev);
    net *n = dev_net(dev);
    if (!in_dev)
        goto drop;
    {
        arp_view v;
        if (arp_hdr_check(dev->type, dev->addr_len, skb->data, skb_headlen(skb), &v))
            goto drop;
        u32 sip = v.sip, tip = v.tip;
        const u8 *sha = v.sha;
        u8 sha_copy[MAX_ADDR_LEN];
        memcpy(sha_copy, sha, dev->addr_len);
        sha = sha_copy;
        if (ipv4_is_multicast(tip))
            goto drop;
        if (ipv4_is_loopback(tip) && !IN_DEV_ROUTE_LOCALNET(in_dev))
            goto drop;
        if (sip == tip && IN_DEV_DROP_GRATUITOUS_ARP(in_dev))
            goto drop;

        // A duplicate-address probe: answer for our own address only.
        if (sip == 0) {
            if (v.op == ARPOP_REQUEST && inet_addr_type_dev_table(n, dev, tip) == RTN_LOCAL &&
                !arp_ignore(in_dev, sip, tip))
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, dev->dev_addr);
            goto consumed;
        }

        bool addr_to_us = skb->pkt_type == PACKET_HOST;
        if (v.op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
            rtable *rt = skb_rtable(skb);
            if (rt->rt_type == RTN_LOCAL) {
                if (arp_ignore(in_dev, sip, tip))
                    goto consumed;
                if (IN_DEV_ARPFILTER(in_dev) && arp_filter(sip, tip, dev))
                    goto consumed;
                neighbour *nb = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
                if (nb) {
                    arp_reply(dev, sip, tip, sha);
                    neigh_release(nb);
                }
                goto consumed;
            }
            if (rt->rt_type == RTN_UNICAST && IN_DEV_FORWARD(in_dev) &&
                (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
                 arp_fwd_entry(dev, tip))) {
                neighbour *nb = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
                if (nb)
                    neigh_release(nb);
                neigh_parms *p = arp_dev_parms(dev);
                if (!p)
                    p = &arp_tbl.parms;
                if (ARP_CB(skb)->redo || addr_to_us == false || NEIGH_VAR(p, PROXY_DELAY) == 0) {
                    arp_reply(dev, sip, tip, sha);
                } else {
                    // The route was attached without a reference.
                    skb_dst_drop(skb);
                    arp_proxy_enqueue(p, skb);
                    return 0;
                }
                goto consumed;
            }
        }

        // Everything else updates the table.
        neighbour *nb = neigh_lookup(&arp_tbl, &sip, dev);
        int accept = IN_DEV_ARP_ACCEPT(in_dev);
        if (nb || accept) {
            bool is_garp = sip == tip && inet_addr_type_dev_table(n, dev, sip) == RTN_UNICAST;
            if (v.op == ARPOP_REPLY && is_garp)
                is_garp = v.tha && !memcmp(v.tha, sha, dev->addr_len);
            if (!nb && accept &&
                (is_garp || (v.op == ARPOP_REPLY && inet_addr_type_dev_table(n, dev, sip) == RTN_UNICAST))) {
                nb = __neigh_create(&arp_tbl, &sip, dev, true);
                if (IS_ERR(nb))
                    nb = nullptr;
            }
        }
        if (nb) {
            u8 state = NUD_REACHABLE;
            bool is_garp = sip == tip && inet_addr_type_dev_table(n, dev, sip) == RTN_UNICAST &&
                           (v.op == ARPOP_REQUEST || (v.tha && !memcmp(v.tha, sha, dev->addr_len)));
            // Of several answers close together the first one stays: the
            // address is replaced only after the lock time, or by a
            // gratuitous packet.
            bool override = time_after(jiffies, nb->updated + (unsigned long)NEIGH_VAR(nb->parms, LOCKTIME)) || is_garp;
            if (v.op != ARPOP_REPLY || skb->pkt_type != PACKET_HOST)
                state = NUD_STALE;
            neigh_update(nb, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
            neigh_release(nb);
        }
    }
consumed:
    consume_skb(skb);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

void arp_proxy_redo(sk_buff *skb) { arp_process(skb); }

int arp_rcv(sk_buff *skb, net_device *dev, packet_type_record *, net_device *)
{
    // Packets for other hosts and from loop-back are not ours to take.
    if (dev->flags & IFF_NOARP || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK)
        goto drop;
    if (!pskb_may_pull(skb, arp_hdr_len(dev->type, dev->addr_len)))
        goto drop;
    {
        arp_view v;
        if (arp_hdr_check(dev->type, dev->addr_len, skb->data, skb_headlen(skb), &v))
            goto drop;
    }
    memset(ARP_CB(skb), 0, sizeof(arp_skb_cb));
    return arp_process(skb);
drop:
    kfree_skb(skb);
    return 0;
}

packet_type_record arp_packet_type;

// ---------------------------------------------------------------------------
// Legacy ioctls.

struct sin {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};

u32 req_addr(const arpreq_sockaddr *a)
{
    sin s;
    memcpy(&s, a, sizeof s);
    return s.addr;
}

int arp_req_set_proxy(net *n, net_device *dev, int on)
{
    if (!dev) {
        ipv4_devconf *all = net_ipv4(n) ? net_ipv4(n)->devconf_all : nullptr;
        if (!all)
            return -ENXIO;
        all->proxy_arp = on;
        return 0;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENXIO;
    in_dev->cnf.proxy_arp = on;
    return 0;
}

int arp_req_set_public(net *n, arpreq *r, net_device *dev)
{
    u32 ip = req_addr(&r->arp_pa);
    u32 mask = req_addr(&r->arp_netmask);
    if (mask && mask != 0xffffffffu)
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(n, r->arp_ha.sa_family, r->arp_ha.sa_data);
        if (!dev)
            return -ENODEV;
    }
    if (mask) {
        if (!pneigh_lookup(&arp_tbl, n, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(n, dev, 1);
}

net_device *arp_route_dev(net *n, u32 ip)
{
    flowi4 fl4 = {};
    flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_LINK, 0, 0, ip, 0, 0, 0, 0);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return nullptr;
    net_device *dev = rt->dst.dev;
    ip_rt_put(rt);
    return dev;
}

int arp_req_set(net *n, arpreq *r, net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(n, r, dev);
    u32 ip = req_addr(&r->arp_pa);
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        dev = arp_route_dev(n, ip);
        if (!dev)
            return -EINVAL;
    }
    switch (dev->type) {
    case ARPHRD_FDDI:
        // Ethernet-format requests are fine on FDDI.
        if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
            r->arp_ha.sa_family != ARPHRD_IEEE802)
            return -EINVAL;
        break;
    default:
        if (r->arp_ha.sa_family != dev->type)
            return -EINVAL;
        break;
    }
    neighbour *nb = __neigh_create(&arp_tbl, &ip, dev, true);
    if (IS_ERR(nb))
        return PTR_ERR(nb);
    u8 state = NUD_STALE;
    if (r->arp_flags & ATF_PERM)
        state = NUD_PERMANENT;
    int err = neigh_update(nb, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(nb);
    return err;
}

unsigned int arp_state_to_flags(const neighbour *nb)
{
    if (nb->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (nb->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

int arp_req_get(arpreq *r, net_device *dev)
{
    u32 ip = req_addr(&r->arp_pa);
    neighbour *nb = neigh_lookup(&arp_tbl, &ip, dev);
    if (!nb)
        return -ENXIO;
    memcpy(r->arp_ha.sa_data, nb->ha, dev->addr_len < 14 ? dev->addr_len : 14);
    r->arp_flags = (int)arp_state_to_flags(nb);
    r->arp_ha.sa_family = dev->type;
    KAVRO_PRINTFN(snprintf)(r->arp_dev, sizeof r->arp_dev, "%s", dev->name);
    neigh_release(nb);
    return 0;
}

int arp_req_delete_public(net *n, arpreq *r, net_device *dev)
{
    u32 ip = req_addr(&r->arp_pa);
    u32 mask = req_addr(&r->arp_netmask);
    if (mask == 0xffffffffu)
        return pneigh_delete(&arp_tbl, n, &ip, dev);
    if (mask)
        return -EINVAL;
    return arp_req_set_proxy(n, dev, 0);
}

int arp_req_delete(net *n, arpreq *r, net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(n, r, dev);
    u32 ip = req_addr(&r->arp_pa);
    if (!dev) {
        dev = arp_route_dev(n, ip);
        if (!dev)
            return -EINVAL;
    }
    neighbour *nb = neigh_lookup(&arp_tbl, &ip, dev);
    if (!nb)
        return -ENXIO;
    int err = -ENXIO;
    if (nb->nud_state & ~NUD_NOARP)
        err = neigh_update(nb, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(nb);
    return err;
}

} // namespace

neigh_table arp_tbl;

// Multicast IPv4 to Ethernet: 01:00:5e and the low 23 bits.
void arp_mc_map(u32 addr, u8 *haddr, const net_device *dev)
{
    if (dev->type == ARPHRD_ETHER || dev->type == ARPHRD_IEEE802 || dev->type == ARPHRD_FDDI) {
        u32 a = be32_to_cpu(addr);
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((a >> 16) & 0x7f);
        haddr[4] = (u8)(a >> 8);
        haddr[5] = (u8)a;
    } else {
        memcpy(haddr, dev->broadcast, dev->addr_len);
    }
}


int arp_ioctl(net *n, unsigned int cmd, void *arg)
{
    arpreq r;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        // Changing the table is an administrator's business; reading is not.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (copy_from_user(&r, arg, sizeof r))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK)) {
        sin m = {AF_INET, 0, 0xffffffffu, {}};
        memcpy(&r.arp_netmask, &m, sizeof m);
    }
    rtnl_lock();
    net_device *dev = nullptr;
    int err = 0;
    r.arp_dev[sizeof r.arp_dev - 1] = 0;
    if (r.arp_dev[0]) {
        dev = __dev_get_by_name(n, r.arp_dev);
        if (!dev) {
            err = -ENODEV;
            goto out;
        }
        // The hardware type follows the device when not given.
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type) {
            err = -EINVAL;
            goto out;
        }
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(n, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(n, &r, dev);
        break;
    case SIOCGARP:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof r))
        err = -EFAULT;
    return err;
}

int arp_create_xmit(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const u8 *dest_hw,
                    const u8 *src_hw, const u8 *target_hw)
{
    sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return -ENOMEM;
    return arp_xmit(skb);
}

sk_buff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const u8 *dest_hw,
                    const u8 *src_hw, const u8 *target_hw)
{
    unsigned int hlen = dev->hard_header_len;
    unsigned int alen = dev->addr_len;
    unsigned int plen = arp_hdr_len(dev->type, alen);
    sk_buff *skb = alloc_skb(hlen + plen + dev->needed_tailroom + 16, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    u8 *p = (u8 *)skb_put(skb, plen);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    u16 hrd = dev->type;
    if (dev->type == ARPHRD_FDDI || dev->type == ARPHRD_IEEE802)
        hrd = ARPHRD_ETHER;
    put_unaligned_be16(hrd, p);
    put_unaligned_be16(dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM ? 0x00cc : ETH_P_IP, p + 2);
    p[4] = (u8)alen;
    p[5] = 4;
    put_unaligned_be16((u16)type, p + 6);
    u8 *q = p + 8;
    memcpy(q, src_hw, alen);
    q += alen;
    memcpy(q, &src_ip, 4);
    q += 4;
    if (dev->type != ARPHRD_IEEE1394) {
        if (target_hw)
            memcpy(q, target_hw, alen);
        else
            memset(q, 0, alen);
        q += alen;
    }
    memcpy(q, &dest_ip, 4);
    return skb;
}

int arp_xmit(sk_buff *skb)
{
    // The packet filter's ARP output hook sits here once it has one.
    return dev_queue_xmit(skb);
}

void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const u8 *dest_hw,
              const u8 *src_hw, const u8 *target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    arp_create_xmit(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
}

// ---------------------------------------------------------------------------
// Device events, the table's listing and start-up.

namespace {

int arp_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER:
        if (!arp_dev_parms(dev)) {
            neigh_parms *p = neigh_parms_alloc(dev, &arp_tbl);
            if (p)
                neigh_sysctl_register(dev, p, "ipv4");
        }
        break;
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        break;
    case NETDEV_CHANGENAME:
        // The settings directory follows the name.
        if (neigh_parms *p = arp_dev_parms(dev)) {
            neigh_sysctl_unregister(p);
            neigh_sysctl_register(dev, p, "ipv4");
        }
        break;
    case NETDEV_DOWN:
        neigh_ifdown(&arp_tbl, dev);
        break;
    case NETDEV_UNREGISTER:
        neigh_ifdown(&arp_tbl, dev);
        neigh_parms_release(&arp_tbl, arp_dev_parms(dev));
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block arp_netdev_notifier = {arp_netdev_event, nullptr, 0};

void arp_format_hw(char *buf, size_t size, const neighbour *nb)
{
    const net_device *dev = nb->dev;
    size_t off = 0;
    buf[0] = 0;
    unsigned int alen = dev->addr_len ? dev->addr_len : 6;
    for (unsigned int i = 0; i < alen && off + 3 < size; i++)
        off += (size_t)KAVRO_PRINTFN(snprintf)(buf + off, size - off, i ? ":%02x" : "%02x",
                                               dev->addr_len ? nb->ha[i] : 0);
}

int arp_seq_show(seq_file *m, void *)
{
    seq_puts(m, "IP address       HW type     Flags       HW address            Mask     Device\n");
    arp_for_each([](neighbour *nb, void *arg) {
        seq_file *sm = (seq_file *)arg;
        if (dev_net(nb->dev) != seq_file_net(sm))
            return;
        char ip[16], hw[3 * MAX_ADDR_LEN + 1];
        const u8 *a = nb->primary_key;
        KAVRO_PRINTFN(snprintf)(ip, sizeof ip, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        if (nb->nud_state & NUD_VALID)
            arp_format_hw(hw, sizeof hw, nb);
        else
            memcpy(hw, "00:00:00:00:00:00", 18);
        seq_printf(sm, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", ip, nb->dev->type, arp_state_to_flags(nb), hw,
                   nb->dev->name);
    }, m);
    // Proxy entries: published, no hardware address.
    for (pneigh_entry *p : arp_tbl.phash_buckets) {
        for (; p; p = p->next) {
            char ip[16];
            const u8 *a = p->key;
            KAVRO_PRINTFN(snprintf)(ip, sizeof ip, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            seq_printf(m, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, p->dev ? p->dev->type : 0, ATF_PUBL | ATF_PERM,
                       "00:00:00:00:00:00", p->dev ? p->dev->name : "*");
        }
    }
    return 0;
}

// RTM_GETNEIGH dumps of the table (family AF_INET).
struct ndmsg_k {
    u8 ndm_family;
    u8 ndm_pad1;
    u16 ndm_pad2;
    s32 ndm_ifindex;
    u16 ndm_state;
    u8 ndm_flags;
    u8 ndm_type;
};
enum { NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES };
struct nda_cacheinfo_k {
    u32 ndm_confirmed;
    u32 ndm_used;
    u32 ndm_updated;
    u32 ndm_refcnt;
};

int arp_fill_neigh(sk_buff *skb, neighbour *nb, u32 portid, u32 seq, int type, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg_k), flags);
    if (!nlh)
        return -EMSGSIZE;
    ndmsg_k *ndm = (ndmsg_k *)nlmsg_data(nlh);
    memset(ndm, 0, sizeof *ndm);
    ndm->ndm_family = AF_INET;
    ndm->ndm_ifindex = nb->dev->ifindex;
    ndm->ndm_state = nb->nud_state;
    ndm->ndm_type = nb->type;
    if (nla_put(skb, NDA_DST, 4, nb->primary_key))
        goto fail;
    if ((nb->nud_state & NUD_VALID) && nb->dev->addr_len && nla_put(skb, NDA_LLADDR, nb->dev->addr_len, nb->ha))
        goto fail;
    {
        unsigned long now = jiffies;
        nda_cacheinfo_k ci = {(u32)jiffies_to_clock_t(now - nb->confirmed), (u32)jiffies_to_clock_t(now - nb->used),
                              (u32)jiffies_to_clock_t(now - nb->updated),
                              (u32)__atomic_load_n(&nb->refcnt, __ATOMIC_RELAXED) - 1};
        if (nla_put(skb, NDA_CACHEINFO, sizeof ci, &ci))
            goto fail;
        u32 probes = (u32)nb->probes;
        if (nla_put(skb, NDA_PROBES, 4, &probes))
            goto fail;
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

struct dump_state {
    sk_buff *skb;
    netlink_callback *cb;
    net *n;
    long idx;
    long skip;
    bool full;
};

int arp_dump(sk_buff *skb, netlink_callback *cb)
{
    dump_state st = {skb, cb, rtnl_request_net(cb->skb), 0, cb->args[0], false};
    arp_for_each([](neighbour *nb, void *arg) {
        dump_state *s = (dump_state *)arg;
        if (s->full || dev_net(nb->dev) != s->n)
            return;
        if (s->idx++ < s->skip)
            return;
        if (arp_fill_neigh(s->skb, nb, NETLINK_CB(s->cb->skb)->portid, s->cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                           NLM_F_MULTI) < 0) {
            s->full = true;
            s->idx--;
        }
    }, &st);
    cb->args[0] = st.idx;
    return (int)skb->len;
}

// RTM_NEWNEIGH and RTM_DELNEIGH for the table (family AF_INET): entries an
// administrator adds, replaces and deletes, permanent ones among them.
constexpr u8 NTF_PROXY_K = 0x08;

const nla_policy nda_policy[NDA_PROBES + 1] = {
    [NDA_UNSPEC] = {},
    [NDA_DST] = {},
    [NDA_LLADDR] = {},
    [NDA_CACHEINFO] = {},
    [NDA_PROBES] = {NLA_U32, 0, 0, {}},
};

// The request's header, destination and device; the link address when
// one is given (nullptr otherwise).
int neigh_request(sk_buff *skb, const nlmsghdr *nlh, netlink_ext_ack *extack, const ndmsg_k **ndm, u32 *dst,
                  net_device **dev, const u8 **lladdr)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg_k))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr *tb[NDA_PROBES + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(ndmsg_k));
    int err = __nla_parse(tb, NDA_PROBES, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, nda_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    *ndm = (const ndmsg_k *)nlmsg_data(nlh);
    if (!tb[NDA_DST]) {
        NL_SET_ERR_MSG(extack, "Network address not specified");
        return -EINVAL;
    }
    if (nla_len(tb[NDA_DST]) < 4) {
        NL_SET_ERR_MSG(extack, "Invalid network address");
        return -EINVAL;
    }
    memcpy(dst, nla_data(tb[NDA_DST]), 4);
    *dev = nullptr;
    if ((*ndm)->ndm_ifindex) {
        *dev = __dev_get_by_index(rtnl_request_net(skb), (*ndm)->ndm_ifindex);
        if (!*dev)
            return -ENODEV;
    }
    *lladdr = nullptr;
    if (tb[NDA_LLADDR]) {
        if (!*dev || nla_len(tb[NDA_LLADDR]) < (int)(*dev)->addr_len) {
            NL_SET_ERR_MSG(extack, "Invalid link address");
            return -EINVAL;
        }
        *lladdr = (const u8 *)nla_data(tb[NDA_LLADDR]);
    }
    return 0;
}

int arp_rtm_newneigh(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    const ndmsg_k *ndm;
    u32 dst;
    net_device *dev;
    const u8 *lladdr;
    int err = neigh_request(skb, nlh, extack, &ndm, &dst, &dev, &lladdr);
    if (err)
        return err;
    net *n = rtnl_request_net(skb);
    if (ndm->ndm_flags & NTF_PROXY_K)
        return pneigh_lookup(&arp_tbl, n, &dst, dev, 1) ? 0 : -ENOBUFS;
    if (!dev)
        return -EINVAL;
    // A multicast or broadcast address maps to its link address by rule.
    if (ipv4_is_multicast(dst) || ipv4_is_lbcast(dst) || ipv4_is_zeronet(dst)) {
        NL_SET_ERR_MSG(extack, "Invalid network address");
        return -EINVAL;
    }
    neighbour *nb = neigh_lookup(&arp_tbl, &dst, dev);
    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    if (nb) {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(nb);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    } else {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        nb = __neigh_create(&arp_tbl, &dst, dev, true);
        if (IS_ERR(nb))
            return PTR_ERR(nb);
    }
    err = neigh_update(nb, lladdr, (u8)ndm->ndm_state, flags, NETLINK_CB(skb)->portid);
    neigh_release(nb);
    return err;
}

int arp_rtm_delneigh(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    const ndmsg_k *ndm;
    u32 dst;
    net_device *dev;
    const u8 *lladdr;
    int err = neigh_request(skb, nlh, extack, &ndm, &dst, &dev, &lladdr);
    if (err)
        return err;
    net *n = rtnl_request_net(skb);
    if (ndm->ndm_flags & NTF_PROXY_K)
        return pneigh_delete(&arp_tbl, n, &dst, dev);
    if (!dev)
        return -EINVAL;
    neighbour *nb = neigh_lookup(&arp_tbl, &dst, dev);
    if (!nb)
        return -ENOENT;
    err = neigh_update(nb, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                       NETLINK_CB(skb)->portid);
    if (!err)
        err = neigh_remove(&arp_tbl, nb);
    neigh_release(nb);
    return err;
}

int arp_init()
{
    arp_tbl.family = AF_INET;
    arp_tbl.key_len = 4;
    arp_tbl.entry_size = sizeof(neighbour) + 4;
    arp_tbl.protocol = cpu_to_be16(ETH_P_IP);
    arp_tbl.hash = arp_hash;
    arp_tbl.key_eq = arp_key_eq;
    arp_tbl.constructor = arp_constructor;
    arp_tbl.proxy_redo = arp_proxy_redo;
    arp_tbl.is_multicast = arp_is_multicast;
    arp_tbl.id = "arp_cache";
    neigh_parms *p = &arp_tbl.parms;
    p->neigh_setup = nullptr;
    NEIGH_VAR(p, MCAST_PROBES) = 3;
    NEIGH_VAR(p, UCAST_PROBES) = 3;
    NEIGH_VAR(p, APP_PROBES) = 0;
    NEIGH_VAR(p, MCAST_REPROBES) = 0;
    NEIGH_VAR(p, RETRANS_TIME) = 1 * HZ;
    NEIGH_VAR(p, BASE_REACHABLE_TIME) = 30 * HZ;
    NEIGH_VAR(p, DELAY_PROBE_TIME) = 5 * HZ;
    NEIGH_VAR(p, GC_STALETIME) = 60 * HZ;
    NEIGH_VAR(p, QUEUE_LEN_BYTES) = 180224;
    NEIGH_VAR(p, PROXY_QLEN) = 64;
    NEIGH_VAR(p, ANYCAST_DELAY) = 1 * HZ;
    NEIGH_VAR(p, PROXY_DELAY) = (8 * HZ) / 10;
    NEIGH_VAR(p, LOCKTIME) = 1 * HZ;
    arp_tbl.gc_interval = 30 * HZ;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
    neigh_table_init(0, &arp_tbl);
    neigh_sysctl_register(nullptr, &arp_tbl.parms, "ipv4");

    skb_queue_head_init(&proxy_queue);
    spin_lock_init(&proxy_lock);
    timer_setup(&proxy_timer, proxy_timer_fn, 0);

    arp_packet_type.type = cpu_to_be16(ETH_P_ARP);
    arp_packet_type.func = arp_rcv;
    dev_add_pack(&arp_packet_type);
    register_netdevice_notifier(&arp_netdev_notifier);
    proc_create_single_data("net/arp", 0444, nullptr, arp_seq_show, nullptr);
    rtnl_register(AF_INET, RTM_GETNEIGH, nullptr, arp_dump, 0);
    rtnl_register(AF_INET, RTM_NEWNEIGH, arp_rtm_newneigh, nullptr, 0);
    rtnl_register(AF_INET, RTM_DELNEIGH, arp_rtm_delneigh, nullptr, 0);
    // ARP is the only neighbour table so far: family 0 dumps are its too.
    rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, arp_dump, 0);
    return 0;
}

} // namespace

int arp_start(void) { return arp_init(); }

namespace {

int arp_stat_show(seq_file *m, void *)
{
    neigh_stat_seq_show(m, &arp_tbl);
    return 0;
}

// The statistics directory belongs to the routing code, which makes it
// at its own start-up: the table's file joins it afterwards.
int arp_stat_initcall()
{
    if (!proc_create_single_data("net/stat/arp_cache", 0444, nullptr, arp_stat_show, nullptr) &&
        (!proc_mkdir("net/stat", nullptr) ||
         !proc_create_single_data("net/stat/arp_cache", 0444, nullptr, arp_stat_show, nullptr)))
        printk(KERN_ERR "ARP: Unable to create /proc/net/stat/arp_cache\n");
    return 0;
}
late_initcall(arp_stat_initcall);

} // namespace

int ipv4_neigh_output(net_device *dev, u32 nexthop, sk_buff *skb)
{
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (!dev_has_header(dev))
        return dev_queue_xmit(skb);
    if (skb_headroom(skb) < dev->hard_header_len &&
        pskb_expand_head(skb, (int)dev->hard_header_len, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return -ENOBUFS;
    }
    neighbour *nb = neigh_lookup(&arp_tbl, &nexthop, dev);
    if (!nb) {
        nb = __neigh_create(&arp_tbl, &nexthop, dev, true);
        if (IS_ERR(nb)) {
            kfree_skb(skb);
            return (int)PTR_ERR(nb);
        }
    }
    int r = nb->output(nb, skb);
    neigh_release(nb);
    return r;
}
