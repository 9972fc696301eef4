// The IPv4 layer's side of the glue: the IPsec handler lists reach the
// protocol table through their first handler, ESP-in-UDP datagrams turn
// into ESP packets, and a locally made packet that a filter changed is
// routed again.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/net/dst.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/net/udp.h>
#include <kavro/net/route.h>
#include <kavro/netdevice.h>
#include <kavro/skbuff.h>

namespace {

int esp4_rcv(sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_ESP); }
int ah4_rcv(sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_AH); }
int ipcomp4_rcv(sk_buff *skb) { return xfrm4_protocol_rcv(skb, IPPROTO_COMP); }
int esp4_err(sk_buff *skb, u32 info) { return xfrm4_protocol_err(skb, IPPROTO_ESP, info); }
int ah4_err(sk_buff *skb, u32 info) { return xfrm4_protocol_err(skb, IPPROTO_AH, info); }
int ipcomp4_err(sk_buff *skb, u32 info) { return xfrm4_protocol_err(skb, IPPROTO_COMP, info); }

const net_protocol esp4_protocol = {nullptr, esp4_rcv, esp4_err, 1, 1};
const net_protocol ah4_protocol = {nullptr, ah4_rcv, ah4_err, 1, 1};
const net_protocol ipcomp4_protocol = {nullptr, ipcomp4_rcv, ipcomp4_err, 1, 1};

const net_protocol *xfrm4_entry(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_protocol;
    case IPPROTO_AH:
        return &ah4_protocol;
    case IPPROTO_COMP:
        return &ipcomp4_protocol;
    }
    return nullptr;
}

int xfrm4_table_add(u8 protocol)
{
    const net_protocol *p = xfrm4_entry(protocol);
    return p ? inet_add_protocol(p, protocol) : -EINVAL;
}

int xfrm4_table_del(u8 protocol)
{
    const net_protocol *p = xfrm4_entry(protocol);
    return p ? inet_del_protocol(p, protocol) : -EINVAL;
}

void xfrm4_port_unreachable(sk_buff *skb) { icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0); }

const xfrm4_proto_table_ops ipv4_xfrm4_table = {xfrm4_table_add, xfrm4_table_del, xfrm4_port_unreachable};

} // namespace

void xfrm4_protocol_init(void)
{
    xfrm4_table_ops = &ipv4_xfrm4_table;
    udp_encap_rcv_hook = xfrm4_udp_encap_rcv;
}

int xfrm4_udp_encap_rcv(int encap_type, sk_buff *skb)
{
    if (encap_type == 0)
        return 1;
    // The UDP header is at the transport header; look at up to 8 bytes
    // behind it, in the linear part.
    unsigned int uhoff = (unsigned int)skb_transport_offset(skb);
    if (skb->len < uhoff + 8 || !pskb_may_pull(skb, uhoff + 8))
        return 1;
    unsigned int payload = skb->len - uhoff - 8;
    unsigned int look = payload < 8 ? payload : 8;
    if (!pskb_may_pull(skb, uhoff + 8 + look))
        return 1;
    // The rules read at most the first 8 bytes, the length is the whole
    // payload's.
    const u8 *p = skb_transport_header(skb) + 8;
    unsigned int strip;
    enum xfrm4_encap_verdict v = xfrm4_udp_encap_classify(encap_type, p, payload, &strip);
    if (v == XFRM4_ENCAP_UDP)
        return 1;
    if (v == XFRM4_ENCAP_DROP) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_cloned(skb)) {
        sk_buff *own = skb_copy(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!own)
            return 0;
        skb = own;
    }
    iphdr *iph = ip_hdr(skb);
    unsigned int ihl = (unsigned int)iph->ihl * 4;
    if (be16_to_cpu(iph->tot_len) < ihl + strip || !pskb_may_pull(skb, uhoff + strip)) {
        kfree_skb(skb);
        return 0;
    }
    iph->tot_len = cpu_to_be16((u16)(be16_to_cpu(iph->tot_len) - strip));
    // The ESP header follows the IP header at once: the bytes of the UDP
    // header (and marker) leave the packet, the IP header moves up to them.
    u8 *old_net = skb_network_header(skb);
    unsigned int before = (unsigned int)(skb_transport_header(skb) - old_net);
    u8 *new_net = old_net + strip;
    for (unsigned int i = before; i-- > 0;)
        new_net[i] = old_net[i];
    skb->network_header = (u16)(skb->network_header + strip);
    skb_set_transport_header(skb, uhoff + strip);
    __skb_pull(skb, uhoff + strip);
    iph = ip_hdr(skb);
    iph->protocol = IPPROTO_ESP;
    ip_send_check(iph);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
}

int ip_route_me_harder(net *n, struct sock *sk, sk_buff *skb, unsigned int addr_type)
{
    const iphdr *iph = ip_hdr(skb);
    dst_entry *old = skb_dst(skb);
    net_device *dev = old ? old->dev : nullptr;
    // A socket that sends from foreign addresses, or its own headers, may
    // keep any source.
    bool any_src = sk && (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl);
    if (addr_type == RTN_UNSPEC_K)
        addr_type = inet_addr_type_dev_table(n, dev, iph->saddr);
    nf_reroute_key key;
    nf_ip_reroute_key(iph->daddr, iph->saddr, iph->tos, (int)addr_type, sk ? sk->sk_bound_dev_if : 0, 0, skb->mark,
                      any_src, &key);
    flowi4 fl4 = {};
    fl4.daddr = key.daddr;
    fl4.saddr = key.saddr;
    fl4.flowi4_tos = key.tos;
    fl4.flowi4_oif = key.oif;
    fl4.flowi4_mark = key.mark;
    fl4.flowi4_flags = key.any_src ? FLOWI_FLAG_ANYSRC : 0;
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (rt->dst.error)
        return rt->dst.error;
    // The new device may need more room in front of the packet.
    unsigned int hh_len = rt->dst.dev ? rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom : 0;
    hh_len += rt->dst.header_len;
    // (Grown in steps of 16, so that the headers behind stay aligned.)
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

int nf_ip_route(net *n, dst_entry **dst, flowi4 *fl4, bool strict)
{
    (void)strict;
    rtable *rt = ip_route_output_key(n, fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    *dst = &rt->dst;
    return 0;
}
