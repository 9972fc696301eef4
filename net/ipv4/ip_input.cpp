// IPv4 receive: header validation in a fixed order with one counter per
// fault, the pre-routing hook, the route lookup, the options of a received
// header, and local delivery through the reassembly, the local-in hook and
// the protocol table.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/netfilter.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <string.h>

#include "ipv4_internal.h"

// ---------------------------------------------------------------------------
// Packet helpers.

int ip_skb_linearize(sk_buff *skb)
{
    if (!skb_is_nonlinear(skb))
        return 0;
    unsigned int paged = skb->data_len, head = skb_headlen(skb);
    if (pskb_expand_head(skb, 0, (int)paged, GFP_ATOMIC))
        return -ENOMEM;
    if (skb_copy_bits(skb, (int)head, skb->tail, (int)paged) < 0)
        return -EFAULT;
    skb_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags; i++)
        skb_page_put(sh->frags[i].page);
    sh->nr_frags = 0;
    if (sh->frag_list) {
        kfree_skb_list(sh->frag_list);
        sh->frag_list = nullptr;
    }
    skb->tail += paged;
    skb->data_len = 0;
    return 0;
}

// Cuts the packet to len bytes; a complete checksum no longer covers it.
int ip_skb_trim_rcsum(sk_buff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (ip_skb_linearize(skb))
        return -ENOMEM;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    __skb_trim(skb, len);
    return 0;
}

int nf_hook_ipv4(unsigned int hook, net *n, sock *sk, sk_buff *skb, net_device *in, net_device *out,
                 int (*okfn)(net *, sock *, sk_buff *))
{
    netns_nf *nf = nf_net_hooks(n);
    const nf_hook_entries *e = nf ? __atomic_load_n(&nf->hooks_ipv4[hook], __ATOMIC_ACQUIRE) : nullptr;
    if (e) {
        nf_hook_state state = {(u8)hook, NFPROTO_IPV4, in, out, sk, n, okfn};
        int ret = nf_hook_slow(skb, &state, e, 0);
        if (ret != 1)
            return ret;
    }
    return okfn(n, sk, skb);
}

// ---------------------------------------------------------------------------
// Local delivery.

void ip_protocol_deliver_rcu(net *n, sk_buff *skb, int protocol)
{
    // Raw sockets of the protocol get their copies first.
    bool raw = raw_local_deliver(skb, protocol);
    const net_protocol *ipprot = inet_protocol_get((unsigned char)protocol);
    if (ipprot) {
        int ret = ipprot->handler(skb);
        if (ret < 0) {
            // A handler asks for the datagram to go round again as another
            // protocol (encapsulations).
            protocol = -ret;
            ipprot = inet_protocol_get((unsigned char)protocol);
            if (ipprot)
                ipprot->handler(skb);
            else
                kfree_skb(skb);
            return;
        }
        __IP_INC_STATS(n, IPSTATS_MIB_INDELIVERS);
        return;
    }
    if (!raw) {
        __IP_INC_STATS(n, IPSTATS_MIB_INUNKNOWNPROTOS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
        kfree_skb(skb);
    } else {
        __IP_INC_STATS(n, IPSTATS_MIB_INDELIVERS);
        consume_skb(skb);
    }
}

namespace {

int ip_local_deliver_finish(net *n, sock *sk, sk_buff *skb)
{
    (void)sk;
    __skb_pull(skb, ip_hdrlen(skb));
    rcu_read_lock();
    ip_protocol_deliver_rcu(n, skb, ip_hdr(skb)->protocol);
    rcu_read_unlock();
    return 0;
}

} // namespace

int ip_local_deliver(sk_buff *skb)
{
    net *n = dev_net(skb->dev);
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(n, skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return nf_hook_ipv4(NF_INET_LOCAL_IN, n, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

// ---------------------------------------------------------------------------
// Options of a received header.

namespace {

// 0 to go on; true drop otherwise.
bool ip_rcv_options(sk_buff *skb, net_device *dev)
{
    const iphdr *iph = ip_hdr(skb);
    ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (u8)(iph->ihl * 4 - sizeof(iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        __IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
        return true;
    }
    if (opt->srr) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        // Source routes are taken only when both "all" and the device
        // allow them.
        if (!in_dev || !IN_DEV_SOURCE_ROUTE(in_dev)) {
            if (in_dev && IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
                printk(KERN_INFO "IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return true;
        }
        if (ip_options_rcv_srr(skb, dev))
            return true;
    }
    return false;
}

int ip_rcv_finish(net *n, sock *sk, sk_buff *skb)
{
    (void)sk;
    net_device *dev = skb->dev;
    const iphdr *iph = ip_hdr(skb);
    netns_ipv4 *v = net_ipv4(n);
    // Early demultiplexing may attach a socket's cached route.
    if (v && v->sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
        const net_protocol *ipprot = inet_protocol_get(iph->protocol);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            iph = ip_hdr(skb);
        }
    }
    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
        if (err) {
            if (err == -EXDEV)
                __NET_INC_STATS(n, TCPEXT_MIB_IPRPFILTER);
            kfree_skb(skb);
            return 0;
        }
    }
    if (iph->ihl > 5 && ip_rcv_options(skb, dev)) {
        kfree_skb(skb);
        return 0;
    }
    rtable *rt = skb_rtable(skb);
    if (rt->rt_type == RTN_MULTICAST)
        __IP_UPD_PO_STATS(n, IPSTATS_MIB_INMCASTPKTS, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        __IP_UPD_PO_STATS(n, IPSTATS_MIB_INBCASTPKTS, skb->len);
    return dst_input(skb);
}

} // namespace

// ---------------------------------------------------------------------------
// Header validation.

// The checks in order; the packet to go on with, or null when dropped
// (with its counter).
sk_buff *ip_rcv_core(sk_buff *skb, net *n)
{
    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return nullptr;
    }
    __IP_UPD_PO_STATS(n, IPSTATS_MIB_INPKTS, skb->len);

    if (skb_shared(skb)) {
        sk_buff *c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!c) {
            __IP_INC_STATS(n, IPSTATS_MIB_INDISCARDS);
            return nullptr;
        }
        skb = c;
    }
    if (skb_is_nonlinear(skb) && ip_skb_linearize(skb)) {
        __IP_INC_STATS(n, IPSTATS_MIB_INDISCARDS);
        kfree_skb(skb);
        return nullptr;
    }
    skb_reset_network_header(skb);

    int counter = -1;
    const iphdr *iph;
    unsigned int len, hlen;
    if (skb->len < sizeof(iphdr)) {
        counter = IPSTATS_MIB_INHDRERRORS;
        goto drop;
    }
    iph = ip_hdr(skb);
    // RFC 1122 3.2.1.2: a bad checksum is silently dropped, as are a
    // version other than 4 and a header shorter than five words.
    if (iph->ihl < 5 || iph->version != 4) {
        counter = IPSTATS_MIB_INHDRERRORS;
        goto drop;
    }
    {
        unsigned int segs = skb_is_gso(skb) && skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        __IP_ADD_STATS(n, IPSTATS_MIB_NOECTPKTS + (iph->tos & INET_ECN_MASK), segs);
    }
    hlen = iph->ihl * 4u;
    if (skb->len < hlen) {
        counter = IPSTATS_MIB_INHDRERRORS;
        goto drop;
    }
    if (ip_fast_csum(iph, iph->ihl)) {
        counter = IPSTATS_MIB_CSUMERRORS;
        goto drop;
    }
    len = be16_to_cpu(iph->tot_len);
    if (skb->len < len) {
        counter = IPSTATS_MIB_INTRUNCATEDPKTS;
        goto drop;
    }
    if (len < hlen) {
        counter = IPSTATS_MIB_INHDRERRORS;
        goto drop;
    }
    if (ip_skb_trim_rcsum(skb, len)) {
        counter = IPSTATS_MIB_INDISCARDS;
        goto drop;
    }
    skb->transport_header = (u16)(skb->network_header + hlen);
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    IPCB(skb)->iif = skb->skb_iif;
    // A socket reference from the device layer is not ours to keep.
    skb_orphan(skb);
    return skb;

drop:
    __IP_INC_STATS(n, counter);
    kfree_skb(skb);
    return nullptr;
}

int ip_rcv(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev)
{
    (void)pt;
    (void)orig_dev;
    net *n = dev_net(dev);
    skb = ip_rcv_core(skb, n);
    if (!skb)
        return NET_RX_DROP;
    return nf_hook_ipv4(NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, ip_rcv_finish);
}

void ip_list_rcv(sk_buff_head *list, packet_type_record *pt, net_device *orig_dev)
{
    sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        ip_rcv(skb, skb->dev, pt, orig_dev);
}

void ip_input_init(void) {}
