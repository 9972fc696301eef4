// TCP's receive-offload handlers for protocol 6 over IPv4 and their
// registration: the flow of a segment found among the held packets, the
// merge rule applied, the merged packet finished for TCP input.
#include <kavro/gro.h>
#include <kavro/net/ip.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_offload.h>
#include <uapi/kavro/in.h>

namespace {

// Payload bytes of a held or new packet (data at the link-level payload).
unsigned int tcp_gro_payload(const sk_buff *skb)
{
    const tcphdr *th = (const tcphdr *)skb_transport_header(skb);
    return (unsigned int)(skb->data + skb->len - (const u8 *)th) - th->doff * 4u;
}

// What cannot be merged into and is not held either: it goes up at once
// (after what is held of its flow).
bool tcp_gro_final(const tcphdr *th, unsigned int len)
{
    return !len || (th->flags & (TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN | TCPHDR_CWR));
}

} // namespace

sk_buff *tcp4_gro_receive(sk_buff_head *head, sk_buff *skb)
{
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    unsigned int off = cb->data_offset;
    const iphdr *iph = (const iphdr *)skb_network_header(skb);
    tcphdr *th = (tcphdr *)(skb->data + off);
    unsigned int hlen;
    if (skb_headlen(skb) < off + sizeof(tcphdr) || (hlen = th->doff * 4u) < sizeof(tcphdr) ||
        skb_headlen(skb) < off + hlen || skb_headlen(skb) != skb->len) {
        cb->flush = 1;
        return nullptr;
    }
    // A damaged segment is not merged: the normal path counts and drops it.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
        if (inet_tcp_csum(iph->saddr, iph->daddr, th, skb->len - off)) {
            cb->flush = 1;
            return nullptr;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    unsigned int len = skb->len - off - hlen;
    sk_buff *p, *held = nullptr;
    skb_queue_walk(head, p) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const tcphdr *pth = (const tcphdr *)skb_transport_header(p);
        if (pth->source != th->source || pth->dest != th->dest) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        held = p;
        break;
    }
    cb->data_offset = off + hlen;
    if (!held) {
        cb->flush = tcp_gro_final(th, len);
        return nullptr;
    }
    tcphdr *pth = (tcphdr *)skb_transport_header(held);
    unsigned int held_len = tcp_gro_payload(held);
    unsigned int mss = NAPI_GRO_CB(held)->count > 1 ? skb_shinfo(held)->gso_size : held_len;
    tcp_gro_verdict v = NAPI_GRO_CB(held)->flush ? TCP_GRO_FLUSH : tcp_gro_decide(pth, held_len, mss, th, len);
    NAPI_GRO_CB(held)->same_flow = 0;
    if (v != TCP_GRO_FLUSH && !skb_gro_receive(held, skb)) {
        skb_shinfo(held)->gso_size = (u16)mss;
        // The merged header says what the last segment said (the held
        // packet's head may have moved to make room).
        pth = (tcphdr *)skb_transport_header(held);
        pth->flags |= th->flags & (TCPHDR_FIN | TCPHDR_PSH);
        pth->window = th->window;
        return v == TCP_GRO_MERGE_LAST ? held : nullptr;
    }
    // Not mergeable: what is held goes up first, this one is held anew.
    cb->same_flow = 0;
    cb->flush = tcp_gro_final(th, len);
    return held;
}

int tcp4_gro_complete(sk_buff *skb, int thoff)
{
    skb_set_transport_header(skb, thoff);
    return tcp_gro_complete(skb);
}

namespace {

const net_offload tcpv4_offload = {{tcp4_gso_segment, tcp4_gro_receive, tcp4_gro_complete}};

} // namespace

int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }
