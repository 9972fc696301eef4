// Delivery-rate samples: each sent packet remembers how much had been
// delivered when it left; the ACK that delivers it yields the delivered
// count and interval between the two.
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_rack.h>

#include "tcp_internal.h"

// Measures delivery rate by snapshotting the connection's counters into each packet at send time
// and comparing them when an ACK arrives. For one ACK, tcp_rate_skb_delivered runs on the packets
// it delivers and picks the reference snapshot, then tcp_rate_gen turns that into a count and an
// interval. The functions ending in _sk wrap this core for real sockets: they refresh the
// delivered count from tcp_sock and move the snapshot to or from the skb control block. The packet
// being sent must not yet be in packets_out, or the start of a flight goes unnoticed.
void tcp_rate_skb_sent(tcp_rate_sock *s, tcp_sent_pkt *p, u64 tx_us)
{
    // The start of a flight: both clocks start here.
    if (!s->packets_out) {
        s->first_tx_us = tx_us;
        s->delivered_us = tx_us;
    }
    p->tx_us = tx_us;
    p->first_tx_us = s->first_tx_us;
    p->delivered_us = s->delivered_us;
    p->delivered = s->delivered;
    p->is_app_limited = s->app_limited != 0;
    s->packets_out++;
}

void tcp_rate_skb_delivered(tcp_rate_sock *s, tcp_sent_pkt *p, rate_sample *rs)
{
    // A zero delivered_us means this packet has already given its sample.
    if (!p->delivered_us)
        return;
    // Of the packets one ACK delivers, the last sent wins, with end_seq breaking ties between
    // equal send times. Its snapshot is the newest, so the sample spans the shortest recent
    // period.
    if (!rs->prior_us || p->tx_us > s->first_tx_us ||
        (p->tx_us == s->first_tx_us && after(p->end_seq, rs->last_end_seq))) {
        rs->prior_delivered = p->delivered;
        rs->prior_us = p->delivered_us;
        rs->is_app_limited = p->is_app_limited;
        rs->is_retrans = p->ever_retrans;
        rs->last_end_seq = p->end_seq;
        // Packets sent from now on measure their send interval from this packet's transmission.
        s->first_tx_us = p->tx_us;
        s64 snd = (s64)p->tx_us - (s64)p->first_tx_us;
        rs->snd_interval_us = snd > 0 ? (u32)snd : 0;
    }
    // A SACKed packet is not used again when it is finally acknowledged.
    if (p->sacked)
        p->delivered_us = 0;
}

void tcp_rate_gen(tcp_rate_sock *s, u32 delivered, u32 lost, bool is_sack_reneg, u32 min_rtt_us, u64 now_us,
                  rate_sample *rs)
{
    // The mark holds until delivery passes it: a mark of 105 is cleared once delivered reaches
    // 106.
    if (s->app_limited && after(s->delivered, s->app_limited))
        s->app_limited = 0;
    if (delivered)
        s->delivered_us = now_us;
    rs->acked_sacked = (int)delivered;
    rs->losses = lost;
    // Without a reference packet, or after the peer dropped SACKed data, no rate can be told; -1
    // marks the sample invalid.
    if (!rs->prior_us || is_sack_reneg) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = (int)(s->delivered - rs->prior_delivered);
    u64 ack = now_us - rs->prior_us;
    rs->rcv_interval_us = (u32)ack;
    // The longer interval is used, since ACKs arriving bunched together would otherwise inflate
    // the rate. With 8000 µs of sending and 10000 µs of ACKs, it is 10000.
    rs->interval_us = (long)(rs->snd_interval_us > ack ? rs->snd_interval_us : ack);
    // Shorter than the path's minimum RTT: an artefact, not a rate.
    if (rs->interval_us < (long)min_rtt_us) {
        rs->interval_us = -1;
        return;
    }
    // An application-limited sample may only raise or match the stored rate. Cross-multiplying
    // compares the rates without division: 6 packets in 5000 µs against a stored 10 in 10000 gives
    // 60000 >= 50000, so it replaces it.
    if (!rs->is_app_limited ||
        (u64)rs->delivered * s->rate_interval_us >= (u64)s->rate_delivered * (u64)rs->interval_us) {
        s->rate_delivered = (u32)rs->delivered;
        s->rate_interval_us = (u32)rs->interval_us;
        s->rate_app_limited = rs->is_app_limited;
    }
}

void tcp_rate_check_app_limited(tcp_rate_sock *s, u32 unsent_bytes, u32 mss, u32 wmem_queued, u32 in_flight,
                                u32 cwnd, u32 lost_out, u32 retrans_out)
{
    // The sender ran out of data only if less than one segment waits, the window has room and each
    // lost packet has been retransmitted.
    if (unsent_bytes < mss && wmem_queued < TCP_RATE_APP_LIMITED_WMEM && in_flight < cwnd &&
        lost_out <= retrans_out) {
        u32 v = s->delivered + in_flight;
        // Zero stands for "not limited", so a sum that wraps to 0 is stored as 1.
        s->app_limited = v ? v : 1;
    }
}

// ---- On a connection's packets: the record lives in the control block
// with the low 32 bits of each time.

namespace {

tcp_sent_pkt tcp_sent_pkt_of(const sk_buff *skb, u64 now_us)
{
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    tcp_sent_pkt p = {};
    p.tx_us = tcp_stamp_us(now_us, cb->tx_us);
    p.end_seq = cb->end_seq;
    p.lost = cb->sacked & TCPCB_LOST;
    p.retrans = cb->sacked & TCPCB_SACKED_RETRANS;
    p.ever_retrans = cb->sacked & TCPCB_EVER_RETRANS;
    p.sacked = cb->sacked & TCPCB_SACKED_ACKED;
    p.first_tx_us = tcp_stamp_us(now_us, cb->first_tx_us);
    // Zero is passed through unconverted, because it marks a used record and not a time.
    p.delivered_us = cb->delivered_us ? tcp_stamp_us(now_us, cb->delivered_us) : 0;
    p.delivered = cb->delivered;
    p.is_app_limited = cb->app_limited;
    p.in_list = true;
    return p;
}

} // namespace

void tcp_rate_skb_sent_sk(struct sock *sk, sk_buff *skb, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    // The socket's own counters are authoritative; the copies in rate are overwritten before each
    // use.
    tp->rate.delivered = tp->delivered;
    tp->rate.packets_out = tp->packets_out;
    tcp_sent_pkt p = {};
    tcp_rate_skb_sent(&tp->rate, &p, now_us);
    cb->tx_us = (u32)p.tx_us;
    cb->first_tx_us = (u32)p.first_tx_us;
    // 0 marks a record used up.
    cb->delivered_us = (u32)p.delivered_us ? (u32)p.delivered_us : 1;
    cb->delivered = p.delivered;
    cb->app_limited = p.is_app_limited;
}

void tcp_rate_skb_delivered_sk(struct sock *sk, sk_buff *skb, rate_sample *rs, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->rate.delivered = tp->delivered;
    tcp_sent_pkt p = tcp_sent_pkt_of(skb, now_us);
    tcp_rate_skb_delivered(&tp->rate, &p, rs);
    // p is only a copy, so the used mark has to be written back to the skb. It is set only if the
    // SACKed bit was already in the control block before this call.
    if (!p.delivered_us)
        TCP_SKB_CB(skb)->delivered_us = 0;
}

void tcp_rate_gen_sk(struct sock *sk, u32 delivered, u32 lost, rate_sample *rs, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    // tp->delivered must already include what this ACK delivered, or the sample comes out too
    // small.
    tp->rate.delivered = tp->delivered;
    tcp_rate_gen(&tp->rate, delivered, lost, tp->sack_reneg, tp->min_rtt_us, now_us, rs);
}
