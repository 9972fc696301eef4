// RACK: a packet is lost when a packet sent after it was delivered and
// more than an RTT plus a reordering window has passed since it was sent.
#include <kavro/jiffies.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_rack.h>

#include "tcp_internal.h"

u32 tcp_rack_reo_wnd(const tcp_rack_state *r, const tcp_rack_conn *c)
{
    if (!c->reord_seen) {
        // No reordering seen: in recovery, or with enough SACKs for the
        // duplicate threshold, no extra wait.
        if (c->in_recovery_or_loss)
            return 0;
        if (c->sacked_out >= c->reordering && !(c->sysctl_recovery & TCP_RACK_NO_DUPTHRESH))
            return 0;
    }
    u32 w = (c->min_rtt_us >> 2) * r->reo_wnd_steps;
    u32 srtt = c->srtt_us >> 3;
    return w < srtt ? w : srtt;
}

void tcp_rack_advance(tcp_rack_state *r, const tcp_rack_conn *c, bool ever_retrans, u32 end_seq, u64 xmit_us,
                      u64 now_us)
{
    u64 rtt_us = now_us - xmit_us;
    // An ACK of a retransmitted packet faster than the path can answer is
    // for the original: it says nothing about this transmission.
    if (ever_retrans && rtt_us < c->min_rtt_us)
        return;
    r->rtt_us = (u32)rtt_us;
    r->advanced = 1;
    if (xmit_us > r->mstamp || (xmit_us == r->mstamp && after(end_seq, r->end_seq))) {
        r->mstamp = xmit_us;
        r->end_seq = end_seq;
    }
}

bool tcp_rack_sent_before(const tcp_rack_state *r, u64 tx_us, u32 end_seq)
{
    return tx_us < r->mstamp || (tx_us == r->mstamp && after(r->end_seq, end_seq));
}

unsigned int tcp_rack_timer_jiffies(u64 timeout_us, unsigned int rto)
{
    // Wait for the rest, plus 2 ms for a delayed ACK of the peer.
    unsigned int j = (unsigned int)usecs_to_jiffies((unsigned int)(timeout_us + 2000));
    if (!j)
        j = 1;
    return j < rto ? j : rto;
}

unsigned int tcp_rack_detect_loss(tcp_rack_state *r, const tcp_rack_conn *c, tcp_sent_pkt *pkts, unsigned int n,
                                  u64 now_us, u64 *reo_timeout_us)
{
    u32 reo_wnd = tcp_rack_reo_wnd(r, c);
    unsigned int lost = 0;
    *reo_timeout_us = 0;
    for (unsigned int i = 0; i < n; i++) {
        tcp_sent_pkt *p = &pkts[i];
        if (!p->in_list)
            continue;
        // Already lost and not sent again: nothing to decide.
        if (p->lost && !p->retrans)
            continue;
        if (!tcp_rack_sent_before(r, p->tx_us, p->end_seq))
            break;
        s64 remaining = tcp_rack_remaining(r, reo_wnd, p->tx_us, now_us);
        if (remaining <= 0) {
            p->lost = true;
            p->retrans = false;
            p->in_list = false;
            lost++;
        } else if ((u64)remaining > *reo_timeout_us) {
            *reo_timeout_us = (u64)remaining;
        }
    }
    return lost;
}

unsigned int tcp_rack_mark_lost(tcp_rack_state *r, const tcp_rack_conn *c, tcp_sent_pkt *pkts, unsigned int n,
                                u64 now_us, unsigned int rto, unsigned int *newly_lost)
{
    *newly_lost = 0;
    if (!r->advanced)
        return 0;
    r->advanced = 0;
    u64 timeout;
    *newly_lost = tcp_rack_detect_loss(r, c, pkts, n, now_us, &timeout);
    if (!timeout)
        return 0;
    return tcp_rack_timer_jiffies(timeout, rto);
}

void tcp_rack_update_reo_wnd(tcp_rack_state *r, const tcp_rack_conn *c, bool have_prior_delivered, bool dsack,
                             u32 srtt_us_x8, u64 now_us, u64 *last_change_us)
{
    if (c->sysctl_recovery & TCP_RACK_STATIC_REO_WND)
        return;
    // One change per RTT: a D-SACK within an RTT of the last change is for
    // the same reordering and is discarded. One that counts stays pending
    // until an ACK brings a sample.
    if (dsack && now_us - *last_change_us >= (u64)(srtt_us_x8 >> 3))
        r->dsack_seen = 1;
    if (!have_prior_delivered)
        return;
    if (r->dsack_seen) {
        if (r->reo_wnd_steps < 255)
            r->reo_wnd_steps++;
        r->dsack_seen = 0;
        *last_change_us = now_us;
        r->last_delivered = c->delivered;
        r->reo_wnd_persist = 16;
    } else if (!r->reo_wnd_persist) {
        r->reo_wnd_steps = 1;
    }
}

// ---- On a connection: the retransmission queue is the list of packets.

namespace {

tcp_rack_conn tcp_rack_conn_of(const struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    tcp_rack_conn c = {};
    c.sysctl_recovery = tcp_settings(sk->sk_net)->sysctl_tcp_recovery;
    c.min_rtt_us = tp->min_rtt_us;
    c.srtt_us = tp->srtt_us;
    c.sacked_out = tp->sacked_out;
    c.reordering = tp->reordering;
    c.reord_seen = tp->reord_seen;
    u8 st = inet_csk(sk)->icsk_ca_state;
    c.in_recovery_or_loss = st == TCP_CA_Recovery || st == TCP_CA_Loss;
    c.delivered = tp->delivered;
    return c;
}

// Marks what RACK finds lost; returns the largest time (µs) still left to
// a packet that may yet arrive, 0 with none. The queue is in sequence
// order, not transmit order: a retransmitted packet left after those
// behind it, so the walk goes on past packets sent after the reference.
u64 tcp_rack_detect_loss_sk(struct sock *sk, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_rack_conn c = tcp_rack_conn_of(sk);
    u32 reo_wnd = tcp_rack_reo_wnd(&tp->rack, &c);
    u64 timeout = 0;
    for (sk_buff *skb = skb_peek(&tp->write_queue); skb && skb != tp->send_head;
         skb = skb_peek_next(skb, &tp->write_queue)) {
        tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (cb->sacked & TCPCB_SACKED_ACKED)
            continue;
        // Already lost and not sent again: nothing to decide.
        if ((cb->sacked & TCPCB_LOST) && !(cb->sacked & TCPCB_SACKED_RETRANS))
            continue;
        u64 tx = tcp_stamp_us(now_us, cb->tx_us);
        if (!tcp_rack_sent_before(&tp->rack, tx, cb->end_seq))
            continue;
        s64 remaining = tcp_rack_remaining(&tp->rack, reo_wnd, tx, now_us);
        if (remaining <= 0)
            tcp_mark_skb_lost(sk, skb);
        else if ((u64)remaining > timeout)
            timeout = (u64)remaining;
    }
    return timeout;
}

} // namespace

void tcp_rack_advance_skb(struct sock *sk, const sk_buff *skb, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcp_skb_cb *cb = TCP_SKB_CB(skb);
    tcp_rack_conn c = tcp_rack_conn_of(sk);
    tcp_rack_advance(&tp->rack, &c, cb->sacked & TCPCB_EVER_RETRANS, cb->end_seq, tcp_stamp_us(now_us, cb->tx_us),
                     now_us);
}

void tcp_rack_mark_lost_sk(struct sock *sk, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->rack.advanced)
        return;
    tp->rack.advanced = 0;
    u64 timeout = tcp_rack_detect_loss_sk(sk, now_us);
    if (timeout)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT,
                                  tcp_rack_timer_jiffies(timeout, inet_csk(sk)->icsk_rto), TCP_RTO_MAX);
}

void tcp_rack_reo_timeout(struct sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    u64 now_us = tcp_clock_us();
    u32 prior_inflight = tcp_packets_in_flight(tp);
    tcp_rack_detect_loss_sk(sk, now_us);
    if (prior_inflight != tcp_packets_in_flight(tp)) {
        if (icsk->icsk_ca_state != TCP_CA_Recovery)
            tcp_enter_recovery(sk);
        tcp_xmit_retransmit_queue(sk);
    }
    if (icsk->icsk_pending != ICSK_TIME_RETRANS) {
        // The retransmission timer runs from the head's transmission.
        icsk->icsk_pending = ICSK_TIME_REO_TIMEOUT;
        tcp_rearm_rto(sk);
    }
}

void tcp_rack_update_reo_wnd_sk(struct sock *sk, const rate_sample *rs, bool dsack, u64 now_us)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_rack_conn c = tcp_rack_conn_of(sk);
    tcp_rack_update_reo_wnd(&tp->rack, &c, rs->prior_delivered != 0, dsack, tp->srtt_us, now_us,
                            &tp->rack_reo_wnd_change_us);
}

void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 state = inet_csk(sk)->icsk_ca_state;
    if (!((state < TCP_CA_Recovery && tp->dup_acks >= tp->reordering) ||
          (state == TCP_CA_Recovery && snd_una_advanced)))
        return;
    // Our segments hold at most one MSS: none needs splitting first.
    sk_buff *head = tcp_first_unsacked(tp);
    if (head && !(TCP_SKB_CB(head)->sacked & TCPCB_LOST))
        tcp_mark_skb_lost(sk, head);
}
