// IPv4's offload record on the device core and the per-protocol table
// behind it: segmentation of an offload packet (the IPv4 header copied to
// every segment with its length, identification and checksum fixed) and
// receive offload (plain datagrams of one address pair and protocol handed
// to the protocol's handlers, the merged packet's header fixed at the end).
#include <kavro/byteorder.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gro.h>
#include <uapi/kavro/if_ether.h>
#include <kavro/net/checksum.h>
#include <kavro/net/ip.h>
#include <kavro/net/tcp_offload.h>
#include <kavro/rcupdate.h>

namespace {

const net_offload *inet_offloads[256];

sk_buff *inet_gso_segment(sk_buff *skb, netdev_features_t features)
{
    if (skb->len < sizeof(iphdr))
        return (sk_buff *)ERR_PTR(-EINVAL);
    const iphdr *iph = (const iphdr *)skb->data;
    unsigned int ihl = iph->ihl * 4u;
    if (iph->version != 4 || ihl < sizeof(iphdr) || ihl > skb_headlen(skb))
        return (sk_buff *)ERR_PTR(-EINVAL);
    const net_offload *ops = inet_offload_get(iph->protocol);
    if (!ops || !ops->callbacks.gso_segment)
        return (sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
    u16 id = be16_to_cpu(iph->id);
    skb_reset_network_header(skb);
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    sk_buff *segs = ops->callbacks.gso_segment(skb, features);
    skb_push(skb, ihl);
    if (IS_ERR(segs))
        return segs;
    // Each segment its own datagram: length, the next identification, sum.
    for (sk_buff *s = segs; s; s = s->next) {
        skb_push(s, ihl);
        iphdr *h = (iphdr *)s->data;
        h->tot_len = cpu_to_be16((u16)s->len);
        h->id = cpu_to_be16(id++);
        ip_send_check(h);
    }
    return segs;
}

// Only plain datagrams merge: no options, no fragments, a good header sum
// and a length that matches the packet.
sk_buff *inet_gro_receive(sk_buff_head *head, sk_buff *skb)
{
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    unsigned int off = cb->data_offset;
    if (skb_headlen(skb) < off + sizeof(iphdr)) {
        cb->flush = 1;
        return nullptr;
    }
    const iphdr *iph = (const iphdr *)(skb->data + off);
    const net_offload *ops = inet_offload_get(iph->protocol);
    if (iph->version != 4 || iph->ihl != 5 || (be16_to_cpu(iph->frag_off) & ~IP_DF) ||
        be16_to_cpu(iph->tot_len) != skb->len - off || ip_fast_csum(iph, 5) || !ops ||
        !ops->callbacks.gro_receive) {
        cb->flush = 1;
        return nullptr;
    }
    sk_buff *p;
    skb_queue_walk(head, p) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const iphdr *h = (const iphdr *)skb_network_header(p);
        if (h->saddr != iph->saddr || h->daddr != iph->daddr || h->protocol != iph->protocol) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        // The same pair with other header values: what is held goes first.
        if (h->tos != iph->tos || h->ttl != iph->ttl || ((h->frag_off ^ iph->frag_off) & cpu_to_be16(IP_DF)))
            NAPI_GRO_CB(p)->flush = 1;
    }
    skb_set_network_header(skb, (int)off);
    cb->data_offset = off + sizeof(iphdr);
    skb_set_transport_header(skb, (int)cb->data_offset);
    return ops->callbacks.gro_receive(head, skb);
}

int inet_gro_complete(sk_buff *skb, int nhoff)
{
    iphdr *iph = (iphdr *)(skb->data + nhoff);
    const net_offload *ops = inet_offload_get(iph->protocol);
    if (!ops || !ops->callbacks.gro_complete)
        return -ENOENT;
    iph->tot_len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
    ip_send_check(iph);
    return ops->callbacks.gro_complete(skb, nhoff + (int)(iph->ihl * 4u));
}

packet_offload ip_packet_offload;

} // namespace

int inet_add_offload(const net_offload *prot, unsigned char protocol)
{
    const net_offload *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)
               ? 0
               : -EEXIST;
}

int inet_del_offload(const net_offload *prot, unsigned char protocol)
{
    const net_offload *expected = prot;
    bool ok = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
    if (ok)
        synchronize_rcu();
    return ok ? 0 : -ENOENT;
}

const net_offload *inet_offload_get(unsigned char protocol)
{
    return __atomic_load_n(&inet_offloads[protocol], __ATOMIC_ACQUIRE);
}

void ipv4_offload_init(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    tcpv4_offload_init();
    ip_packet_offload.type = cpu_to_be16(ETH_P_IP);
    ip_packet_offload.callbacks.gso_segment = inet_gso_segment;
    ip_packet_offload.callbacks.gro_receive = inet_gro_receive;
    ip_packet_offload.callbacks.gro_complete = inet_gro_complete;
    dev_add_offload(&ip_packet_offload);
}
