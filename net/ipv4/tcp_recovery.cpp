// RACK: a packet is lost when a packet sent after it was delivered and
// more than an RTT plus a reordering window has passed since it was sent.
#include <kavro/jiffies.h>
#include <kavro/net/tcp_rack.h>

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
        if (!(p->tx_us < r->mstamp || (p->tx_us == r->mstamp && after(r->end_seq, p->end_seq))))
            break;
        s64 remaining = (s64)r->rtt_us + reo_wnd - (s64)(now_us - p->tx_us);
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
    // Wait for the rest, plus 2 ms for a delayed ACK of the peer.
    unsigned int j = (unsigned int)usecs_to_jiffies((unsigned int)(timeout + 2000));
    if (!j)
        j = 1;
    return j < rto ? j : rto;
}

void tcp_rack_update_reo_wnd(tcp_rack_state *r, const tcp_rack_conn *c, bool have_prior_delivered, bool dsack,
                             u32 srtt_us_x8, u64 now_us, u64 last_change_us)
{
    if ((c->sysctl_recovery & TCP_RACK_STATIC_REO_WND) || !have_prior_delivered)
        return;
    // One change per RTT: a D-SACK within an RTT of the last change is for
    // the same reordering and is discarded.
    if (dsack && now_us - last_change_us >= (u64)(srtt_us_x8 >> 3))
        r->dsack_seen = 1;
    if (r->dsack_seen) {
        if (r->reo_wnd_steps < 255)
            r->reo_wnd_steps++;
        r->dsack_seen = 0;
        r->last_delivered = c->delivered;
        r->reo_wnd_persist = 16;
    } else if (!r->reo_wnd_persist) {
        r->reo_wnd_steps = 1;
    }
}
