// Segmentation and receive offload of TCP over IPv4: one large segment cut
// into MSS-sized ones with their flags and checksums, the rule for merging
// received segments of one flow, and the finish of a merged packet.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/gro.h>
#include <kavro/net/ip.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_offload.h>
#include <uapi/kavro/in.h>

#include <string.h>

sk_buff *tcp4_gso_segment(sk_buff *skb, netdev_features_t features)
{
    if (skb->len < sizeof(tcphdr))
        return (sk_buff *)ERR_PTR(-EINVAL);
    const tcphdr *th = (const tcphdr *)skb->data;
    unsigned int hlen = th->doff * 4u;
    if (hlen < sizeof(tcphdr) || hlen > skb_headlen(skb) || !skb_shinfo(skb)->gso_size)
        return (sk_buff *)ERR_PTR(-EINVAL);
    const iphdr *iph = (const iphdr *)skb_network_header(skb);
    u32 saddr = iph->saddr, daddr = iph->daddr;
    u32 seq = be32_to_cpu(th->seq);
    skb_reset_transport_header(skb);
    __skb_pull(skb, hlen);
    sk_buff *segs = skb_segment(skb, features);
    skb_push(skb, hlen);
    if (IS_ERR(segs))
        return segs;
    for (sk_buff *s = segs; s; s = s->next) {
        unsigned int len = s->len;
        tcphdr *nth = (tcphdr *)skb_push(s, hlen);
        nth->seq = cpu_to_be32(seq);
        seq += len;
        // CWR belongs to the first segment, FIN and PSH to the last.
        if (s != segs)
            nth->flags &= (u8)~TCPHDR_CWR;
        if (s->next)
            nth->flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
        nth->check = 0;
        nth->check = inet_tcp_csum(saddr, daddr, s->data, s->len);
    }
    return segs;
}

enum tcp_gro_verdict tcp_gro_decide(const tcphdr *held, unsigned int held_len, unsigned int held_mss,
                                    const tcphdr *th, unsigned int len)
{
    unsigned int hlen = th->doff * 4u;
    const u8 ignore = TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH;
    // A new congestion signal is never hidden in a merge.
    if (th->flags & TCPHDR_CWR)
        return TCP_GRO_FLUSH;
    bool same = held->ack_seq == th->ack_seq && (held->flags & ~ignore) == (th->flags & ~ignore) &&
                held->doff == th->doff && held->source == th->source && held->dest == th->dest &&
                memcmp(held + 1, th + 1, hlen - sizeof(tcphdr)) == 0 &&
                be32_to_cpu(held->seq) + held_len == be32_to_cpu(th->seq);
    if (!same || len > held_mss || !len)
        return TCP_GRO_FLUSH;
    // Merged, but nothing may follow a short segment or one with these.
    if (len < held_mss || (th->flags & (TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN)))
        return TCP_GRO_MERGE_LAST;
    return TCP_GRO_MERGE;
}

int tcp_gro_complete(sk_buff *skb)
{
    const tcphdr *th = tcp_hdr(skb);
    skb_shared_info *sh = skb_shinfo(skb);
    sh->gso_segs = (u16)NAPI_GRO_CB(skb)->count;
    sh->gso_type |= SKB_GSO_TCPV4;
    if (th->flags & TCPHDR_CWR)
        sh->gso_type |= SKB_GSO_TCP_ECN;
    // Every segment's sum was checked when it was merged.
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return 0;
}
