// IPv4 forwarding: the checks of a datagram routed through this host
// (Router Alert, strict source routes, TTL, the MTU with DF), TTL and
// checksum update, redirects, the forward hook, options and output.
#include <kavro/errno.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/netfilter.h>

#include "ipv4_internal.h"

namespace {

// The MTU a forwarded datagram is held to: the learned path MTU only when
// asked for (or locked), else the route's or the device's.
unsigned int forward_mtu(net *n, const rtable *rt)
{
    const dst_entry *dst = &rt->dst;
    netns_ipv4 *v = net_ipv4(n);
    if ((v && v->sysctl_ip_forward_use_pmtu) || dst_metric_locked(dst, RTAX_MTU))
        return dst_mtu(dst);
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu && dst->dev)
        mtu = dst->dev->mtu;
    return mtu ? (mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU) : 576;
}

bool exceeds_mtu(sk_buff *skb, unsigned int mtu)
{
    // A reassembled datagram whose own fragments were bigger: refused
    // whatever DF says, so the source learns the smaller MTU.
    if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
        return true;
    if (skb->len <= mtu)
        return false;
    if (!(ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)))
        return false;
    if (skb_is_gso(skb) && skb_shinfo(skb)->gso_size + ip_hdrlen(skb) <= mtu)
        return false; // its segments fit
    return true;
}

int ip_forward_finish(net *n, sock *sk, sk_buff *skb)
{
    __IP_INC_STATS(n, IPSTATS_MIB_OUTFORWDATAGRAMS);
    __IP_ADD_STATS(n, IPSTATS_MIB_OUTFORWOCTETS, skb->len);
    if (IPCB(skb)->opt.optlen)
        ip_forward_options(skb);
    skb->tstamp = 0;
    return dst_output(n, sk, skb);
}

} // namespace

int ip_forward(sk_buff *skb)
{
    net *n = dev_net(skb->dev);
    ip_options *opt = &IPCB(skb)->opt;
    if (skb->pkt_type != PACKET_HOST)
        goto drop;
    if (opt->router_alert && ip_call_ra_chain(skb))
        return 0;
    skb->ip_summed = CHECKSUM_NONE;
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    if (ip_hdr(skb)->ttl <= 1)
        goto too_many_hops;
    {
        rtable *rt = skb_rtable(skb);
        if (opt->is_strictroute && rt->rt_uses_gateway)
            goto sr_failed;
        unsigned int mtu = forward_mtu(n, rt);
        if (exceeds_mtu(skb, mtu)) {
            __IP_INC_STATS(n, IPSTATS_MIB_FRAGFAILS);
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
            goto drop;
        }
        // A private, writable header with room for the output device's.
        net_device *out = rt->dst.dev;
        unsigned int need = out ? ((unsigned int)out->hard_header_len + out->needed_headroom + 15u) & ~15u : 0;
        need += rt->dst.header_len;
        if (skb_cloned(skb) || skb_headroom(skb) < need) {
            unsigned int grow = skb_headroom(skb) < need ? need - skb_headroom(skb) : 0;
            if (pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC))
                goto drop;
        }
        iphdr *iph = ip_hdr(skb);
        ip_decrease_ttl(iph);
        if (((rt->rt_flags & RTCF_DOREDIRECT) || (IPCB(skb)->flags & IPSKB_DOREDIRECT)) && !opt->srr)
            ip_rt_send_redirect(skb);
        netns_ipv4 *v = net_ipv4(n);
        if (v && v->sysctl_ip_fwd_update_priority)
            skb->priority = (u32)rt_tos2priority(iph->tos);
        return nf_hook_ipv4(NF_INET_FORWARD, n, nullptr, skb, skb->dev, out, ip_forward_finish);
    }
sr_failed:
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
    goto drop;
too_many_hops:
    __IP_INC_STATS(n, IPSTATS_MIB_INHDRERRORS);
    icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_mr_input(sk_buff *skb)
{
    // No multicast routing here: local listeners already had their copy.
    kfree_skb(skb);
    return 0;
}
