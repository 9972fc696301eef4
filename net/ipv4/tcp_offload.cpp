// Segmentation and receive offload of TCP over IPv4: one large segment cut
// into MSS-sized ones with their flags and checksums, and the rule for
// merging received segments of one flow.
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_offload.h>

#include <string.h>

int tcp4_gso_segment(const sk_buff *skb, unsigned int mss, u32 saddr, u32 daddr, sk_buff_head *out)
{
    if (skb->len < sizeof(tcphdr) || !mss)
        return -EINVAL;
    const tcphdr *th = (const tcphdr *)skb->data;
    unsigned int hlen = th->doff * 4u;
    if (hlen < sizeof(tcphdr) || hlen > skb->len)
        return -EINVAL;
    unsigned int payload = skb->len - hlen;
    u32 seq = be32_to_cpu(th->seq);
    unsigned int nsegs = payload ? (payload + mss - 1) / mss : 1;
    for (unsigned int i = 0; i < nsegs; i++) {
        unsigned int off = i * mss;
        unsigned int len = payload - off < mss ? payload - off : mss;
        sk_buff *seg = alloc_skb(128 + hlen + len, GFP_ATOMIC);
        if (!seg) {
            skb_queue_purge(out);
            return -ENOMEM;
        }
        skb_reserve(seg, 128);
        tcphdr *nth = (tcphdr *)skb_put_data(seg, skb->data, hlen);
        if (len)
            skb_put_data(seg, skb->data + hlen + off, len);
        skb_reset_transport_header(seg);
        nth->seq = cpu_to_be32(seq + off);
        // CWR belongs to the first segment, FIN and PSH to the last.
        if (i > 0)
            nth->flags &= (u8)~TCPHDR_CWR;
        if (i + 1 < nsegs)
            nth->flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
        nth->check = 0;
        nth->check = inet_tcp_csum(saddr, daddr, seg->data, seg->len);
        __skb_queue_tail(out, seg);
    }
    return (int)nsegs;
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
